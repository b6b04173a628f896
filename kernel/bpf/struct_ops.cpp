/*
 * Struct_ops maps and links: a map's one value is an operations record
 * whose function members are programs. An update checks the record,
 * makes a member link and a trampoline for each program and, unless the
 * map waits for a link, registers the kernel copy with the subsystem
 * that owns the type. Without kernel type descriptions no operations
 * type can be found by its value id, so no such map is created here.
 */
#include <zelvo/bpf.h>
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/bpf_test_run.h>
#include <zelvo/bpfptr.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

// Manages operation records whose members call programs, from map creation through registration to
// release. Subsystems enter their types in a table under st_types_mutex, and map creation finds
// the type there by value id. A single successful update fills the map: it builds the trampolines
// in one page and moves the state on from INIT, either to INUSE with immediate registration or to
// READY for a link to register later. After that, the state decides whether a delete, a link
// creation or a link's map swap is accepted. Test runs for the dummy type use no map and build a
// temporary trampoline for one call.
#define PAGE_BYTES 4096U
// Counts the built-in dummy type too, so seven slots are left for subsystems; a registration that
// finds no empty slot gets -E2BIG.
#define MAX_TYPES 8
/* Image flag: the program's return value is the member's. */
#define BPF_TRAMP_F_RET_FENTRY_RET 0x10

extern const struct bpf_struct_ops bpf_bpf_dummy_ops;
// The dummy type is always known; subsystems add theirs.
static const struct bpf_struct_ops *st_types[MAX_TYPES] = { &bpf_bpf_dummy_ops };
static DEFINE_MUTEX(st_types_mutex);
// Serialises the map swaps of struct_ops links.
static DEFINE_MUTEX(update_mutex);

// Takes the first empty slot, including one cleared by unregister_bpf_struct_ops. The table holds
// only the pointer, so the record must outlive its registration.
int register_bpf_struct_ops(const struct bpf_struct_ops *st_ops)
{
	int err = -E2BIG;

	mutex_lock(&st_types_mutex);
	for (auto &slot : st_types)
		if (!slot) {
			slot = st_ops;
			err = 0;
			break;
		}
	mutex_unlock(&st_types_mutex);
	return err;
}

void unregister_bpf_struct_ops(const struct bpf_struct_ops *st_ops)
{
	mutex_lock(&st_types_mutex);
	for (auto &slot : st_types)
		if (slot == st_ops)
			slot = nullptr;
	mutex_unlock(&st_types_mutex);
}

const struct bpf_struct_ops *bpf_struct_ops_find_value(u32 value_id)
{
	const struct bpf_struct_ops *found = nullptr;

	// A type without a kernel description has no value id to be found by.
	if (!value_id)
		return nullptr;
	mutex_lock(&st_types_mutex);
	// The scan does not stop at a match, so if two entries shared a value id the one in the later
	// slot would be returned.
	for (auto *t : st_types)
		if (t && t->value_id == value_id)
			found = t;
	mutex_unlock(&st_types_mutex);
	return found;
}

static struct bpf_struct_ops_map *st_map_of(struct bpf_map *map)
{
	return container_of(map, struct bpf_struct_ops_map, map);
}

// Size of the whole map value: the common header up to BPF_STRUCT_OPS_DATA_OFF, then the
// operations record. For the 12-byte dummy record this is BPF_STRUCT_OPS_DATA_OFF + 12.
static u32 st_value_size(const struct bpf_struct_ops *t) { return BPF_STRUCT_OPS_DATA_OFF + t->size; }

// The acquire load pairs with the release store of INUSE in st_map_update_elem: a caller that sees
// INUSE also sees the value copies written before it.
static u32 state_acquire(const struct bpf_struct_ops_map *st_map)
{
	return __atomic_load_n(&st_map->kvalue->state, __ATOMIC_ACQUIRE);
}

// ---- Member links ----

// A member is detached with its map, not by its link.
static void member_link_release(struct bpf_link *) {}
static void member_link_dealloc(struct bpf_link *link) { kfree(link); }

static const struct bpf_link_ops member_link_ops = {
	.release = member_link_release,
	.dealloc = member_link_dealloc,
	.dealloc_deferred = nullptr,
	.detach = nullptr,
	.update_prog = nullptr,
	.show_fdinfo = nullptr,
	.fill_link_info = nullptr,
	.update_map = nullptr,
};

// Clears each slot after dropping its link, so a failed update followed by freeing the map does
// not put the same link twice. Slots of members without a program stay null and are skipped.
static void put_links(struct bpf_struct_ops_map *st_map)
{
	for (u32 i = 0; i < st_map->st_ops->nr_members; i++)
		if (st_map->links[i]) {
			bpf_link_put(st_map->links[i]);
			st_map->links[i] = nullptr;
		}
}

// ---- Map operations ----

static int st_map_alloc_check(union bpf_attr *attr)
{
	// The value type id is required because it is the only way st_map_alloc can find the
	// operations type. BPF_F_LINK is the one flag accepted.
	if (attr->key_size != 4 || attr->max_entries != 1 || (attr->map_flags & ~BPF_F_LINK) ||
	    !attr->btf_kernel_value_type_id)
		return -EINVAL;
	return 0;
}

// Also serves the failure path of st_map_alloc, so links, image and uvalue may each still be null.
// The kernel copy needs no free of its own because it lies in the same area as the map record.
static void st_map_free_parts(struct bpf_struct_ops_map *st_map)
{
	if (st_map->links)
		put_links(st_map);
	kfree(st_map->links);
	if (st_map->image)
		bpf_jit_free_exec(st_map->image);
	kfree(st_map->uvalue);
	bpf_map_area_free(st_map);
}

static struct bpf_map *st_map_alloc(union bpf_attr *attr)
{
	const struct bpf_struct_ops *t = bpf_struct_ops_find_value(attr->btf_kernel_value_type_id);
	if (!t)
		return (struct bpf_map *)ERR_PTR(-ENOTSUPP);
	u32 vsize = st_value_size(t);
	// User space must have been built against the same record layout; any difference in size is
	// refused here, before anything is allocated.
	if (attr->value_size != vsize)
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	// The map record and the kernel copy of the value in one area.
	auto *st_map = (struct bpf_struct_ops_map *)bpf_map_area_alloc(sizeof(struct bpf_struct_ops_map) + vsize, -1);
	if (!st_map)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	// Zeroing also puts the map in its INIT state and leaves the part pointers null, which
	// st_map_free_parts relies on if an allocation below fails.
	memset(st_map, 0, sizeof(*st_map) + vsize);
	st_map->st_ops = t;
	// The value starts directly behind the map record. st_map_of_kdata depends on this placement
	// to get from a record back to its map.
	st_map->kvalue = (struct bpf_struct_ops_common_value *)(st_map + 1);
	st_map->uvalue = kzalloc(vsize, GFP_USER);
	st_map->links = (struct bpf_link **)kcalloc(t->nr_members ? t->nr_members : 1, sizeof(void *), GFP_USER);
	st_map->image = bpf_jit_alloc_exec(PAGE_BYTES);
	if (!st_map->uvalue || !st_map->links || !st_map->image) {
		st_map_free_parts(st_map);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	mutex_init(&st_map->lock);
	bpf_map_init_from_attr(&st_map->map, attr);
	return &st_map->map;
}

static void st_map_free(struct bpf_map *map)
{
	// No task may still be inside a member's trampoline: this system has
	// no tasks flavour of RCU beyond the trace one, so a grace period it is.
	synchronize_rcu();
	st_map_free_parts(st_map_of(map));
}

static u64 st_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_struct_ops *t = container_of(map, struct bpf_struct_ops_map, map)->st_ops;
	// The value size counts twice, once for the kernel copy and once for the user's copy; the page
	// is the trampoline image and the last term is the array of link pointers.
	return sizeof(struct bpf_struct_ops_map) + 2ULL * map->value_size + PAGE_BYTES + 4ULL * t->nr_members;
}

static int st_map_get_next_key(struct bpf_map *, void *key, void *next_key)
{
	// Key 0 is the only key, so it has no successor. A null key or any other key restarts the walk
	// at 0.
	if (key && *(u32 *)key == 0)
		return -ENOENT;
	*(u32 *)next_key = 0;
	return 0;
}

// Refuses plain lookups with an error pointer; the value is read as a copy through
// bpf_struct_ops_value_read instead.
static void *st_map_lookup_elem(struct bpf_map *, void *) { return ERR_PTR(-EINVAL); }

// Fills value, which must have room for map->value_size bytes, from the user's copy, where program
// members hold ids rather than kernel addresses. State and refcnt are then overwritten, since the
// stored copy has zero in both.
int bpf_struct_ops_value_read(struct bpf_map *map, void *key, void *value)
{
	struct bpf_struct_ops_map *st_map = st_map_of(map);

	if (*(u32 *)key != 0)
		return -ENOENT;
	u32 state = state_acquire(st_map);
	// Before a successful update the reader gets all zeros, so the stored copy is not read while
	// an update may still be filling it.
	if (state == BPF_STRUCT_OPS_STATE_INIT) {
		memset(value, 0, map->value_size);
		return 0;
	}
	memcpy(value, st_map->uvalue, map->value_size);
	auto *uv = (struct bpf_struct_ops_common_value *)value;
	uv->state = state;
	// References not held by user space: with refcnt 3 and usercnt 1 the reader sees 2. The two
	// counters are read one after the other, so a negative difference is possible and is reported
	// as 0.
	s64 refs = atomic64_read(&map->refcnt) - atomic64_read(&map->usercnt);
	uv->refcnt = refs > 0 ? (u32)refs : 0;
	return 0;
}

// Bytes of the record no member covers must be zero.
static bool holes_zero(const struct bpf_struct_ops *t, const u8 *data)
{
	// Walks the gaps between members, then the tail. With 4-byte members at offsets 0 and 8 in a
	// 16-byte record, bytes 4 to 7 and 12 to 15 are checked. The members must be listed by
	// ascending offset for this to work.
	u32 at = 0;
	for (u32 i = 0; i < t->nr_members; i++) {
		for (; at < t->members[i].offset; at++)
			if (data[at])
				return false;
		at = t->members[i].offset + t->members[i].size;
	}
	for (; at < t->size; at++)
		if (data[at])
			return false;
	return true;
}

static bool all_zero(const u8 *p, u32 n)
{
	for (u32 i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// Works in one pass under the map's lock: each member is checked and written to the kernel copy,
// and the first error undoes everything at reset. Only key 0 and flags 0 are accepted.
static long st_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct bpf_struct_ops_map *st_map = st_map_of(map);
	const struct bpf_struct_ops *t = st_map->st_ops;
	auto *uvalue = (struct bpf_struct_ops_common_value *)value;
	const u8 *udata = (const u8 *)value + BPF_STRUCT_OPS_DATA_OFF;
	u8 *kdata = (u8 *)st_map->kvalue + BPF_STRUCT_OPS_DATA_OFF;
	u8 *image = (u8 *)st_map->image, *image_end = image + PAGE_BYTES;
	int err = 0;

	if (flags)
		return -EINVAL;
	if (*(u32 *)key != 0)
		return -E2BIG;
	// The header's refcnt and state are filled in by the kernel when the value is read, so the
	// caller must pass them as zero.
	if (!holes_zero(t, udata) || uvalue->refcnt || uvalue->state)
		return -EINVAL;

	mutex_lock(&st_map->lock);
	// A map can be filled only once. A failed update returns it to INIT and may be retried, but
	// after a success each later update gets -EBUSY, even once the entry has been deleted.
	if (st_map->kvalue->state != BPF_STRUCT_OPS_STATE_INIT) {
		mutex_unlock(&st_map->lock);
		return -EBUSY;
	}
	memcpy(st_map->uvalue, value, map->value_size);
	u8 *ustore = (u8 *)st_map->uvalue + BPF_STRUCT_OPS_DATA_OFF;

	for (u32 i = 0; i < t->nr_members; i++) {
		const struct bpf_struct_ops_member *m = &t->members[i];
		if (m->kind == SO_MEMBER_OWNER) {
			// The owner is set by the kernel, so the user's bytes for it must be zero.
			if (!all_zero(udata + m->offset, m->size)) {
				err = -EINVAL;
				goto reset;
			}
			*(void **)(kdata + m->offset) = BPF_MODULE_OWNER;
			continue;
		}
		// The type gets the first say on each member other than the owner: a negative result fails
		// the update, a positive one means the member has been dealt with, and zero leaves it to
		// the default handling below.
		if (t->init_member) {
			err = t->init_member(m, kdata, udata);
			if (err < 0)
				goto reset;
			if (err > 0) {
				err = 0;
				continue;
			}
		}
		if (m->kind != SO_MEMBER_FUNC) {
			// A data member that init_member did not take must be zero, so that a setting the type
			// does not handle is refused instead of silently dropped.
			if (!all_zero(udata + m->offset, m->size)) {
				err = -EINVAL;
				goto reset;
			}
			continue;
		}
		u32 prog_fd;
		memcpy(&prog_fd, udata + m->offset, sizeof(prog_fd));
		// Descriptor 0 means the member is left unset: its pointer in the kernel copy stays null,
		// and whether that is acceptable is up to the type's validate or reg.
		if (!prog_fd)
			continue;
		struct bpf_prog *prog = bpf_prog_get(prog_fd);
		if (IS_ERR(prog)) {
			err = (int)PTR_ERR(prog);
			goto reset;
		}
		// The program must be of the struct_ops kind, made for this type and for this very member.
		// expected_attach_type holds the member's index, so a program with the value 2 fits
		// members[2] only.
		if (prog->type != BPF_PROG_TYPE_STRUCT_OPS || prog->aux->attach_btf_id != t->type_id ||
		    prog->expected_attach_type != i) {
			bpf_prog_put(prog);
			err = -EINVAL;
			goto reset;
		}
		auto *link = (struct bpf_tramp_link *)kzalloc(sizeof(struct bpf_tramp_link), GFP_USER);
		if (!link) {
			bpf_prog_put(prog);
			err = -ENOMEM;
			goto reset;
		}
		// From here the link carries the program reference taken by bpf_prog_get, so later
		// failures do not put the program themselves.
		bpf_link_init(&link->link, BPF_LINK_TYPE_STRUCT_OPS, &member_link_ops, prog);
		// Stored before the trampoline is built, so that a failure there releases the link through
		// put_links.
		st_map->links[i] = &link->link;

		struct bpf_tramp_links tlinks[BPF_TRAMP_MAX] = {};
		tlinks[BPF_TRAMP_FENTRY].links[0] = link;
		tlinks[BPF_TRAMP_FENTRY].nr_links = 1;
		// A member that returns a value needs the program's result passed on to its caller; one
		// with ret_size 0 has nothing to pass on.
		u32 tflags = m->model.ret_size ? BPF_TRAMP_F_RET_FENTRY_RET : 0;
		int size = arch_prepare_bpf_trampoline(nullptr, image, image_end, &m->model, tflags, tlinks, nullptr);
		if (size < 0) {
			err = size;
			goto reset;
		}
		*(void **)(kdata + m->offset) = image;
		// Trampolines are packed one after another in the page. If the first two take 200 and 180
		// bytes, they start at offsets 0 and 200 and the third starts at 380. image_end stays
		// fixed and bounds them all.
		image += size;
		// The user's copy shows the program by id.
		u32 id = prog->aux->id;
		// Replaces the descriptor, which means something only in the process that passed it. The
		// whole member is cleared first because the id may be narrower than the member.
		memset(ustore + m->offset, 0, m->size);
		memcpy(ustore + m->offset, &id, sizeof(id));
	}

	// A map meant for a link stops here without calling reg; bpf_struct_ops_link_create does that
	// later, and only for a map in the READY state.
	if (map->map_flags & BPF_F_LINK) {
		if (t->validate) {
			err = t->validate(kdata);
			if (err)
				goto reset;
		}
		st_map->kvalue->state = BPF_STRUCT_OPS_STATE_READY;
		goto unlock;
	}
	err = t->reg(kdata);
	if (!err) {
		// The registration holds the map.
		bpf_map_inc(map);
		// Published last, after the copies, the registration and the extra map reference, because
		// st_map_delete_elem takes no lock and may unregister and drop that reference as soon as
		// it sees INUSE.
		__atomic_store_n(&st_map->kvalue->state, (u32)BPF_STRUCT_OPS_STATE_INUSE, __ATOMIC_RELEASE);
		goto unlock;
	}
reset:
	// Clearing the kernel copy also returns its state to INIT. The image needs no clearing, since
	// the next attempt builds again from the start of the page.
	put_links(st_map);
	memset(st_map->uvalue, 0, map->value_size);
	memset(st_map->kvalue, 0, map->value_size);
unlock:
	mutex_unlock(&st_map->lock);
	return err;
}

// Undoes the registration made by st_map_update_elem. A map with BPF_F_LINK is refused because its
// registration belongs to the link.
static long st_map_delete_elem(struct bpf_map *map, void *)
{
	struct bpf_struct_ops_map *st_map = st_map_of(map);

	if (map->map_flags & BPF_F_LINK)
		return -EOPNOTSUPP;
	u32 expected = BPF_STRUCT_OPS_STATE_INUSE;
	// Of several concurrent deletes only one can move INUSE to TOBEFREE, so unreg and the put of
	// the registration's reference happen once. On failure the exchange stores the state it found
	// in expected, which picks the error: -EINPROGRESS after an earlier delete, -ENOENT if nothing
	// was registered.
	if (__atomic_compare_exchange_n(&st_map->kvalue->state, &expected, (u32)BPF_STRUCT_OPS_STATE_TOBEFREE,
					false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		st_map->st_ops->unreg((u8 *)st_map->kvalue + BPF_STRUCT_OPS_DATA_OFF);
		bpf_map_put(map);
		return 0;
	}
	return expected == BPF_STRUCT_OPS_STATE_TOBEFREE ? -EINPROGRESS : -ENOENT;
}

static void st_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	// Printing needs the kernel's description of the value type.
	(void)map, (void)key;
	seq_puts(m, "\n");
}

const struct bpf_map_ops bpf_struct_ops_map_ops = {
	.map_alloc_check = st_map_alloc_check,
	.map_alloc = st_map_alloc,
	.map_free = st_map_free,
	.map_get_next_key = st_map_get_next_key,
	.map_lookup_elem = st_map_lookup_elem,
	.map_update_elem = st_map_update_elem,
	.map_delete_elem = st_map_delete_elem,
	.map_seq_show_elem = st_map_seq_show_elem,
	.map_mem_usage = st_map_mem_usage,
};

// ---- References held by the owning subsystem ----

static struct bpf_struct_ops_map *st_map_of_kdata(const void *kdata)
{
	// Reverses the layout set up in st_map_alloc: back over the value header, then back over one
	// map record. It is valid only for a pointer to a kernel copy inside a struct_ops map.
	auto *kvalue = (struct bpf_struct_ops_common_value *)((u8 *)kdata - BPF_STRUCT_OPS_DATA_OFF);
	// The kernel copy sits right after the map record.
	return (struct bpf_struct_ops_map *)kvalue - 1;
}

// Lets a subsystem that holds only the record pin the map, and with it the trampolines. Returns
// false if the map's count has already reached zero, in which case the record must not be used. A
// successful call is paired with bpf_struct_ops_put.
bool bpf_struct_ops_get(const void *kdata)
{
	return !IS_ERR(bpf_map_inc_not_zero(&st_map_of_kdata(kdata)->map));
}

void bpf_struct_ops_put(const void *kdata) { bpf_map_put(&st_map_of_kdata(kdata)->map); }

// ---- The struct_ops link ----

struct bpf_struct_ops_link {
	struct bpf_link link;
	// The link holds one reference on this map. It stays null until reg has succeeded, and
	// update_map replaces it under update_mutex.
	struct bpf_map *map;
};

// The map type is tested first because st_map_of is meaningful only for a map embedded in a
// struct_ops map record.
static bool link_ready_map(struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_STRUCT_OPS && (map->map_flags & BPF_F_LINK) &&
	       state_acquire(st_map_of(map)) == BPF_STRUCT_OPS_STATE_READY;
}

static void st_link_dealloc(struct bpf_link *link)
{
	auto *st_link = container_of(link, struct bpf_struct_ops_link, link);
	// A null map means registration never succeeded, so there is nothing to unregister or put.
	// Otherwise unreg comes before the put, which may free the record and the trampolines it
	// points to.
	if (st_link->map) {
		struct bpf_struct_ops_map *st_map = st_map_of(st_link->map);
		st_map->st_ops->unreg((u8 *)st_map->kvalue + BPF_STRUCT_OPS_DATA_OFF);
		bpf_map_put(st_link->map);
	}
	kfree(st_link);
}

static void st_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	auto *st_link = container_of(link, struct bpf_struct_ops_link, link);
	seq_printf(seq, "map_id:\t%d\n", st_link->map ? (int)st_link->map->id : 0);
}

// Replaces the registered record through the type's update callback, without an unregister in
// between. On any error the link keeps its old map and the reference counts are unchanged.
static int st_link_update_map(struct bpf_link *link, struct bpf_map *new_map, struct bpf_map *expected_old)
{
	auto *st_link = container_of(link, struct bpf_struct_ops_link, link);
	int err = 0;

	if (!link_ready_map(new_map))
		return -EINVAL;
	struct bpf_struct_ops_map *st_new = st_map_of(new_map);
	if (!st_new->st_ops->update)
		return -EOPNOTSUPP;
	mutex_lock(&update_mutex);
	struct bpf_map *old_map = st_link->map;
	// A null expected_old accepts whatever map is current; otherwise the swap happens only if the
	// caller's idea of the current map still holds.
	if (expected_old && old_map != expected_old) {
		err = -EPERM;
		goto out;
	}
	// Both records go to the same callback, so they must be of the same operations type.
	if (st_map_of(old_map)->st_ops != st_new->st_ops) {
		err = -EINVAL;
		goto out;
	}
	err = st_new->st_ops->update((u8 *)st_new->kvalue + BPF_STRUCT_OPS_DATA_OFF,
				     (u8 *)st_map_of(old_map)->kvalue + BPF_STRUCT_OPS_DATA_OFF);
	if (err)
		goto out;
	// The new map is taken before the old one is dropped, so the count cannot reach zero in
	// between when both are the same map.
	bpf_map_inc(new_map);
	st_link->map = new_map;
	bpf_map_put(old_map);
out:
	mutex_unlock(&update_mutex);
	return err;
}

static void st_link_release(struct bpf_link *) {}

static const struct bpf_link_ops st_link_ops = {
	.release = st_link_release,
	.dealloc = st_link_dealloc,
	.dealloc_deferred = nullptr,
	.detach = nullptr,
	.update_prog = nullptr,
	.show_fdinfo = st_link_show_fdinfo,
	.fill_link_info = nullptr,
	.update_map = st_link_update_map,
};

// Registers a READY map and returns a descriptor for the link that keeps it registered. The
// reference from bpf_map_get passes to the link on success; every failure after it was taken drops
// it at out_put.
int bpf_struct_ops_link_create(union bpf_attr *attr)
{
	struct bpf_link_primer primer;
	struct bpf_map *map = bpf_map_get(attr->link_create.map_fd);
	int err;

	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!link_ready_map(map)) {
		err = -EINVAL;
		goto out_put;
	}
	{
		auto *st_link = (struct bpf_struct_ops_link *)kzalloc(sizeof(struct bpf_struct_ops_link), GFP_USER);
		if (!st_link) {
			err = -ENOMEM;
			goto out_put;
		}
		bpf_link_init(&st_link->link, BPF_LINK_TYPE_STRUCT_OPS, &st_link_ops, nullptr);
		err = bpf_link_prime(&st_link->link, &primer);
		if (err) {
			kfree(st_link);
			goto out_put;
		}
		struct bpf_struct_ops_map *st_map = st_map_of(map);
		err = st_map->st_ops->reg((u8 *)st_map->kvalue + BPF_STRUCT_OPS_DATA_OFF);
		if (err) {
			// st_link->map is still null here, so st_link_dealloc would neither unregister nor put
			// the map; the put at out_put is the only one.
			bpf_link_cleanup(&primer);
			goto out_put;
		}
		// Hands over both the map reference and the duty to unregister. It must be set before
		// bpf_link_settle makes the link reachable through its descriptor.
		st_link->map = map;
		return bpf_link_settle(&primer);
	}
out_put:
	bpf_map_put(map);
	return err;
}

// ---- The dummy type, for test runs ----

struct bpf_dummy_ops_state {
	int val;
};

/* test_1(state), test_2(state, a1, a2, a3, a4), test_sleepable(state). */
static const struct bpf_struct_ops_member dummy_members[] = {
	{ "test_1", 0, 4, SO_MEMBER_FUNC, { 4, 0, 1, { 4 }, {} } },
	{ "test_2", 4, 4, SO_MEMBER_FUNC, { 4, 0, 5, { 4, 4, 4, 4, 4 }, {} } },
	{ "test_sleepable", 8, 4, SO_MEMBER_FUNC, { 4, 0, 1, { 4 }, {} } },
};

static int dummy_init(struct btf *) { return 0; }

static int dummy_check_member(const struct bpf_struct_ops_member *member, const struct bpf_prog *prog)
{
	// Only the member meant for them may hold sleepable programs.
	if (prog->aux->sleepable && member->offset != 8)
		return -EINVAL;
	return 0;
}

// Fails for every member, so a map of this type could never be filled; its programs run through
// bpf_struct_ops_test_run.
static int dummy_init_member(const struct bpf_struct_ops_member *, void *, const void *) { return -EOPNOTSUPP; }
static int dummy_reg(void *) { return -EOPNOTSUPP; }
static void dummy_unreg(void *) {}

// Accepts aligned reads only. With size 8, offsets 0 to 88 in steps of 8 pass, 92 fails because 92
// % 8 is 4, and 96 is out of range.
static bool dummy_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *)
{
	// Arguments are read as tracing programs read theirs.
	return type == BPF_READ && off >= 0 && off < 96 && size > 0 && off % size == 0;
}

static int dummy_btf_struct_access(struct bpf_verifier_log *, const struct bpf_reg_state *, int, int)
{
	// Writes go only to the state record, which needs the kernel's type description.
	return -EINVAL;
}

static const struct bpf_verifier_ops dummy_verifier_ops = {
	.get_func_proto = nullptr,
	.is_valid_access = dummy_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
	.btf_struct_access = dummy_btf_struct_access,
};

const struct bpf_struct_ops bpf_bpf_dummy_ops = {
	.verifier_ops = &dummy_verifier_ops,
	.init = dummy_init,
	.check_member = dummy_check_member,
	.init_member = dummy_init_member,
	.reg = dummy_reg,
	.unreg = dummy_unreg,
	.update = nullptr,
	.validate = nullptr,
	.name = "bpf_dummy_ops",
	.size = 12,
	.members = dummy_members,
	.nr_members = ARRAY_SIZE(dummy_members),
	.type_id = 0,
	.value_id = 0,
};

/* The record a dummy member's trampoline is called with. */
struct bpf_dummy_ops_test_args {
	// Slot 0 arrives as a user pointer to the state, or zero for none; the other slots are passed
	// to the program as plain values.
	u64 args[MAX_BPF_FUNC_ARGS];
	struct bpf_dummy_ops_state state;
};

// Calls one dummy member the way a subsystem would, through a trampoline built for this run. The
// program's return value goes to test.retval, while the function itself returns 0 or a negative
// error.
int bpf_struct_ops_test_run(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	const struct bpf_struct_ops *t = &bpf_bpf_dummy_ops;

	// Only programs for the dummy type run here.
	if (prog->aux->attach_btf_id != t->type_id)
		return -EOPNOTSUPP;
	u32 member = prog->expected_attach_type;
	if (member >= t->nr_members)
		return -EINVAL;
	const struct btf_func_model *m = &t->members[member].model;
	// The context must hold exactly one 8-byte slot per argument: 8 bytes for test_1, 40 for
	// test_2. This also keeps the copy below within args.
	if (kattr->test.ctx_size_in != m->nr_args * sizeof(u64))
		return -EINVAL;
	auto *args = (struct bpf_dummy_ops_test_args *)kzalloc(sizeof(struct bpf_dummy_ops_test_args), GFP_KERNEL);
	if (!args)
		return -ENOMEM;
	int err = 0;
	void __user *ustate = nullptr;
	if (copy_from_user(args->args, u64_to_uptr(kattr->test.ctx_in), kattr->test.ctx_size_in)) {
		err = -EFAULT;
		goto out;
	}
	ustate = u64_to_uptr(args->args[0]);
	if (ustate && copy_from_user(&args->state, ustate, sizeof(args->state))) {
		err = -EFAULT;
		goto out;
	}
	{
		void *image = bpf_jit_alloc_exec(PAGE_BYTES);
		auto *link = (struct bpf_tramp_link *)kzalloc(sizeof(struct bpf_tramp_link), GFP_USER);
		if (!image || !link) {
			if (image)
				bpf_jit_free_exec(image);
			kfree(link);
			err = -ENOMEM;
			goto out;
		}
		// The link needs a program reference of its own, which the bpf_link_put below gives back;
		// the caller's reference is untouched.
		bpf_prog_inc(prog);
		bpf_link_init(&link->link, BPF_LINK_TYPE_STRUCT_OPS, &member_link_ops, prog);
		struct bpf_tramp_links tlinks[BPF_TRAMP_MAX] = {};
		tlinks[BPF_TRAMP_FENTRY].links[0] = link;
		tlinks[BPF_TRAMP_FENTRY].nr_links = 1;
		int size = arch_prepare_bpf_trampoline(nullptr, image, (u8 *)image + PAGE_BYTES, m,
						       BPF_TRAMP_F_RET_FENTRY_RET, tlinks, nullptr);
		if (size < 0) {
			err = size;
		} else {
			typedef int (*member_fn)(void *, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64);
			u64 *a = args->args;
			// The program gets the kernel copy of the state instead of the user pointer in slot 0.
			// All twelve arguments are passed whatever the member takes; unused slots are zero
			// from kzalloc.
			int ret = ((member_fn)image)(ustate ? &args->state : nullptr, a[1], a[2], a[3], a[4], a[5], a[6],
						     a[7], a[8], a[9], a[10], a[11]);
			// The state goes back first, with any changes the program made. If that copy fails,
			// retval is not written.
			if (ustate && copy_to_user(ustate, &args->state, sizeof(args->state)))
				err = -EFAULT;
			bpf_be32 be;
			be = (u32)ret;
			if (!err && copy_to_user(&uattr->test.retval, &be, sizeof(be)))
				err = -EFAULT;
		}
		// The call has returned by now, so the link and the image are no longer in use. This also
		// runs when the trampoline could not be built.
		bpf_link_put(&link->link);
		bpf_jit_free_exec(image);
	}
out:
	kfree(args);
	return err;
}
