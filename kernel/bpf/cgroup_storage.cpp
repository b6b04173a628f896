// Control-group storage maps: one value per (group, attach type), made when
// a program using the map is attached and gone when it is detached. User
// space reads, overwrites and walks them; it never creates one.
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/btf.h>
#include <zelvo/cgroup.h>
#include <zelvo/kernfs.h>
#include <zelvo/percpu.h>
#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>

// Keeps BPF map values that belong to control groups, found by cgroup id and, with the longer key,
// by attach type as well. Each map files its storages in an rb-tree for lookups and in a list for
// key walks and teardown, both guarded by the map's lock. A storage goes through alloc, link,
// unlink and free in that order, and the free waits for an RCU grace period. Shared values sit in
// a separate buffer that a plain update replaces as a whole, while per-CPU values are written in
// place.
struct bpf_cgroup_storage_map {
	struct bpf_map map;
	spinlock_t lock;
	struct rb_root root;
	struct list_head list;
};

// These limits are themselves still allowed: a shared value of 65471 bytes passes, 65472 gets
// -E2BIG.
#define CGROUP_STORAGE_MAX_VALUE 65471U
#define PERCPU_CGROUP_STORAGE_MAX_VALUE 32768U

// Valid only for maps made by cgroup_storage_map_alloc, since it steps back from the embedded map
// to the record around it.
static struct bpf_cgroup_storage_map *map_to_storage(struct bpf_map *map)
{
	return container_of(map, struct bpf_cgroup_storage_map, map);
}

// The key size fixed at creation decides the sharing: with the full record each attach type of a
// group has its own value, with a bare u64 they all meet in one.
static bool attach_type_isolated(const struct bpf_map *map) { return map->key_size == sizeof(struct bpf_cgroup_storage_key); }

// Display and free go by this to pick buf or percpu_buf, so it must agree with the stype given to
// bpf_cgroup_storage_alloc.
static enum bpf_cgroup_storage_type storage_kind(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE ? BPF_CGROUP_STORAGE_PERCPU
								   : BPF_CGROUP_STORAGE_SHARED;
}

// By id, then (with 16-byte keys) by attach type; the padding never counts.
static int storage_key_cmp(const struct bpf_cgroup_storage_map *map, const struct bpf_cgroup_storage_key *a,
			   const struct bpf_cgroup_storage_key *b)
{
	// Compared rather than subtracted, because a 64-bit difference doesn't fit the int result: 1
	// minus 0x100000001 would truncate to 0 and look equal.
	if (a->cgroup_inode_id != b->cgroup_inode_id)
		return a->cgroup_inode_id < b->cgroup_inode_id ? -1 : 1;
	if (!attach_type_isolated(&map->map))
		return 0;
	if (a->attach_type != b->attach_type)
		return a->attach_type < b->attach_type ? -1 : 1;
	return 0;
}

// A user key of either size as the full record.
static struct bpf_cgroup_storage_key user_key(const struct bpf_map *map, const void *key)
{
	// Starting from zero leaves attach_type at 0 for an 8-byte key; copying sizeof(k) from such a
	// key would read past the caller's buffer.
	struct bpf_cgroup_storage_key k = {};
	memcpy(&k, key, attach_type_isolated(map) ? sizeof(k) : sizeof(u64));
	k.pad = 0;
	return k;
}

// locked says that the caller already holds map->lock; passing false there would deadlock.
// Otherwise the lock covers just the descent, and the result stays valid only while the caller
// holds off the free callback, for instance in an RCU read section.
static struct bpf_cgroup_storage *cgroup_storage_lookup(struct bpf_cgroup_storage_map *map,
							const struct bpf_cgroup_storage_key *key, bool locked)
{
	struct bpf_cgroup_storage *found = nullptr;

	if (!locked)
		spin_lock_bh(&map->lock);
	struct rb_node *node = map->root.node;
	while (node) {
		struct bpf_cgroup_storage *s = container_of(node, struct bpf_cgroup_storage, node);
		int c = storage_key_cmp(map, key, &s->key);
		if (c < 0) {
			node = node->left;
		} else if (c > 0) {
			node = node->right;
		} else {
			found = s;
			break;
		}
	}
	if (!locked)
		spin_unlock_bh(&map->lock);
	return found;
}

struct bpf_cgroup_storage *bpf_cgroup_storage_find(struct bpf_map *map, u64 cgroup_id, u32 attach_type)
{
	struct bpf_cgroup_storage_key key = {cgroup_id, attach_type, 0};
	return cgroup_storage_lookup(map_to_storage(map), &key, false);
}

// Needs map->lock held. On a duplicate key it returns before anything has changed, so the storage
// stays out of the tree.
static int cgroup_storage_insert(struct bpf_cgroup_storage_map *map, struct bpf_cgroup_storage *storage)
{
	// pos addresses the link rather than the node, so an empty tree and a missing child are filled
	// in the same way.
	struct rb_node **pos = &map->root.node, *parent = nullptr;

	while (*pos) {
		struct bpf_cgroup_storage *s = container_of(*pos, struct bpf_cgroup_storage, node);
		int c = storage_key_cmp(map, &storage->key, &s->key);
		parent = *pos;
		if (c < 0)
			pos = &(*pos)->left;
		else if (c > 0)
			pos = &(*pos)->right;
		else
			return -EEXIST;
	}
	rb_link_node(&storage->node, parent, pos);
	rb_insert_color(&storage->node, &map->root);
	return 0;
}

// Hands out a pointer straight into the current buffer. A later update swaps in another one, so
// the pointer goes on showing the old value and is good only until the caller's RCU section ends.
static void *cgroup_storage_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_cgroup_storage_key k = user_key(map, key);
	struct bpf_cgroup_storage *storage = cgroup_storage_lookup(map_to_storage(map), &k, false);
	return storage ? &READ_ONCE(storage->buf)->data[0] : nullptr;
}

static void free_shared_buf_rcu(struct callback_head *rcu) { kfree(container_of(rcu, struct bpf_storage_buffer, rcu)); }

// Without BPF_F_LOCK a filled new buffer replaces the old one, so a reader sees either value
// whole; with it the value is copied in place under the spin lock it contains. A missing key gives
// -ENOENT whatever the flags.
static long cgroup_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	if (flags & ~(BPF_F_LOCK | BPF_EXIST))
		return -EINVAL;
	if ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	struct bpf_cgroup_storage_key k = user_key(map, key);
	struct bpf_cgroup_storage *storage = cgroup_storage_lookup(map_to_storage(map), &k, false);
	if (!storage)
		return -ENOENT;
	if (flags & BPF_F_LOCK) {
		copy_map_value_locked(map, storage->buf->data, value, false);
		return 0;
	}
	// A program may hold the old buffer: it goes after a grace period.
	auto *fresh = (struct bpf_storage_buffer *)bpf_map_kmalloc_node(
		map, sizeof(struct bpf_storage_buffer) + map->value_size, GFP_NOWAIT | __GFP_NOWARN | __GFP_ZERO,
		map->numa_node);
	// The allocation may not sleep, so failure is an ordinary outcome; the old buffer is still in
	// place and the value unchanged.
	if (!fresh)
		return -ENOMEM;
	memcpy(fresh->data, value, map->value_size);
	// Has to come after the copy, which may have put caller bytes into special fields such as a
	// spin lock, and before the buffer becomes visible.
	check_and_init_map_value(map, fresh->data);
	// Publishing the new buffer and fetching the old one is a single step, so two updates at once
	// each retire a different buffer.
	struct bpf_storage_buffer *old = __atomic_exchange_n(&storage->buf, fresh, __ATOMIC_SEQ_CST);
	call_rcu(&old->rcu, free_shared_buf_rcu);
	return 0;
}

// Writes one slot per possible CPU, each value_size rounded up to 8 bytes, and value must have
// room for them all: 12-byte values on 4 possible CPUs take 4 * 16 = 64 bytes.
int percpu_cgroup_storage_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_cgroup_storage_key k = user_key(map, key);
	u32 size = round_up(map->value_size, 8U), off = 0;
	int cpu;

	// The lookup drops the map lock before returning, so from there on only RCU keeps the storage
	// alive against a detach.
	rcu_read_lock();
	struct bpf_cgroup_storage *storage = cgroup_storage_lookup(map_to_storage(map), &k, false);
	if (!storage) {
		rcu_read_unlock();
		return -ENOENT;
	}
	for_each_possible_cpu(cpu) {
		const u64 *src = (const u64 *)per_cpu_ptr(storage->percpu_buf, cpu);
		u64 *dst = (u64 *)((char *)value + off);
		for (u32 i = 0; i < size / 8; i++)
			dst[i] = src[i];
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

// Takes the same layout that percpu_cgroup_storage_copy produces and overwrites the slot of every
// possible CPU. BPF_ANY behaves like BPF_EXIST here, as a missing storage is an error in both
// cases.
int percpu_cgroup_storage_update(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct bpf_cgroup_storage_key k = user_key(map, key);
	u32 size = round_up(map->value_size, 8U), off = 0;
	int cpu;

	if (flags != BPF_ANY && flags != BPF_EXIST)
		return -EINVAL;
	rcu_read_lock();
	struct bpf_cgroup_storage *storage = cgroup_storage_lookup(map_to_storage(map), &k, false);
	if (!storage) {
		rcu_read_unlock();
		return -ENOENT;
	}
	for_each_possible_cpu(cpu) {
		u64 *dst = (u64 *)per_cpu_ptr(storage->percpu_buf, cpu);
		const u64 *src = (const u64 *)((const char *)value + off);
		for (u32 i = 0; i < size / 8; i++)
			dst[i] = src[i];
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

// Follows the list, not the tree, so keys come most recently linked first. A null key starts the
// walk; the last key, or one detached meanwhile, ends it with -ENOENT.
static int cgroup_storage_get_next_key(struct bpf_map *_map, void *key, void *next_key)
{
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	struct bpf_cgroup_storage *storage;

	spin_lock_bh(&map->lock);
	if (list_empty(&map->list))
		goto enoent;
	if (key) {
		struct bpf_cgroup_storage_key k = user_key(_map, key);
		// Finding the entry and stepping to its neighbour must happen under one hold of the lock,
		// or the entry could be unlinked in between.
		storage = cgroup_storage_lookup(map, &k, true);
		if (!storage || list_is_last(&storage->list_map, &map->list))
			goto enoent;
		storage = list_next_entry(storage, list_map);
	} else {
		storage = list_first_entry(&map->list, struct bpf_cgroup_storage, list_map);
	}
	spin_unlock_bh(&map->lock);
	memcpy(next_key, &storage->key, attach_type_isolated(_map) ? sizeof(storage->key) : sizeof(u64));
	return 0;
enoent:
	spin_unlock_bh(&map->lock);
	return -ENOENT;
}

static int cgroup_storage_map_alloc_check(union bpf_attr *attr)
{
	u32 max_value = attr->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE ? PERCPU_CGROUP_STORAGE_MAX_VALUE
									    : CGROUP_STORAGE_MAX_VALUE;
	const u32 allowed = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

	if (attr->key_size != sizeof(struct bpf_cgroup_storage_key) && attr->key_size != sizeof(u64))
		return -EINVAL;
	if (attr->value_size == 0)
		return -EINVAL;
	if (attr->value_size > max_value)
		return -E2BIG;
	// Read-only and write-only for programs would together leave them no access, so either flag
	// passes alone but not the pair.
	if ((attr->map_flags & ~allowed) ||
	    (attr->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) == (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EINVAL;
	// The number of entries follows from the attachments, so a caller may not set one.
	if (attr->max_entries)
		return -EINVAL;
	return 0;
}

static struct bpf_map *cgroup_storage_map_alloc(union bpf_attr *attr)
{
	int err = cgroup_storage_map_alloc_check(attr);
	if (err)
		return (struct bpf_map *)ERR_PTR(err);
	auto *map = (struct bpf_cgroup_storage_map *)bpf_map_area_alloc(sizeof(struct bpf_cgroup_storage_map),
									   (int)attr->numa_node);
	if (!map)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&map->map, attr);
	spin_lock_init(&map->lock);
	map->root = RB_ROOT;
	INIT_LIST_HEAD(&map->list);
	return &map->map;
}

static void cgroup_storage_map_free(struct bpf_map *_map)
{
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	struct bpf_cgroup_storage *storage, *stmp;

	// The list is walked without map->lock, which each unlink takes for itself, so this mutex has
	// to cover the whole walk.
	mutex_lock(&cgroup_config_mutex);
	list_for_each_entry_safe(storage, stmp, &map->list, list_map) {
		bpf_cgroup_storage_unlink(storage);
		bpf_cgroup_storage_free(storage);
	}
	mutex_unlock(&cgroup_config_mutex);
	WARN_ON(!RB_EMPTY_ROOT(&map->root));
	WARN_ON(!list_empty(&map->list));
	// The callbacks queued above use only the storage and its buffer, not the map, so the map may
	// go before they have run.
	bpf_map_area_free(map);
}

// A value lives as long as its attachment; removing it here would pull it from under an attached
// program.
static long cgroup_storage_delete_elem(struct bpf_map *, void *) { return -EINVAL; }

// The key as {u64 id, u32 attach type} or one 64-bit integer, nothing else.
static int cgroup_storage_check_btf(const struct bpf_map *map, const struct btf *btf,
				    const struct btf_type *key_type, const struct btf_type *)
{
	if (attach_type_isolated(map)) {
		// Exactly two members, at byte 0 with 8 bytes and at byte 8 with 4; the trailing padding
		// may not be declared as a third.
		if (!btf_type_is_struct(key_type) || btf_type_vlen(key_type) != 2)
			return -EINVAL;
		const struct btf_member *m = btf_type_member(key_type);
		if (!btf_member_is_reg_int(btf, key_type, m, 0, 8))
			return -EINVAL;
		if (!btf_member_is_reg_int(btf, key_type, m + 1, 8, 4))
			return -EINVAL;
		return 0;
	}
	if (!btf_type_is_int(key_type) || btf_int_bits(key_type) != 64 || btf_int_offset(key_type))
		return -EINVAL;
	return 0;
}

// Prints nothing if the key has been detached since the caller obtained it. The read section spans
// the output because values are formatted from live memory, not from a copy.
static void cgroup_storage_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	struct bpf_cgroup_storage_key k = user_key(map, key);
	int cpu;

	rcu_read_lock();
	struct bpf_cgroup_storage *storage = cgroup_storage_lookup(map_to_storage(map), &k, false);
	if (!storage) {
		rcu_read_unlock();
		return;
	}
	btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
	if (storage_kind(map) == BPF_CGROUP_STORAGE_SHARED) {
		seq_puts(m, ": ");
		btf_type_seq_show(map->btf, map->btf_value_type_id, &READ_ONCE(storage->buf)->data[0], m);
		seq_putc(m, '\n');
	} else {
		seq_puts(m, ": {\n");
		for_each_possible_cpu(cpu) {
			seq_printf(m, "\tcpu%d: ", cpu);
			btf_type_seq_show(map->btf, map->btf_value_type_id, per_cpu_ptr(storage->percpu_buf, cpu), m);
			seq_putc(m, '\n');
		}
		seq_puts(m, "}\n");
	}
	rcu_read_unlock();
}

// Storages are charged to the map's owner but not counted here.
static u64 cgroup_storage_map_usage(const struct bpf_map *) { return sizeof(struct bpf_cgroup_storage_map); }

const struct bpf_map_ops cgroup_storage_map_ops = {
	.map_alloc_check = nullptr,
	.map_alloc = cgroup_storage_map_alloc,
	.map_release = nullptr,
	.map_free = cgroup_storage_map_free,
	.map_get_next_key = cgroup_storage_get_next_key,
	.map_release_uref = nullptr,
	.map_lookup_elem_sys_only = nullptr,
	.map_lookup_batch = nullptr,
	.map_lookup_and_delete_elem = nullptr,
	.map_lookup_and_delete_batch = nullptr,
	.map_update_batch = nullptr,
	.map_delete_batch = nullptr,
	.map_lookup_elem = cgroup_storage_lookup_elem,
	.map_update_elem = cgroup_storage_update_elem,
	.map_delete_elem = cgroup_storage_delete_elem,
	.map_push_elem = nullptr,
	.map_pop_elem = nullptr,
	.map_peek_elem = nullptr,
	.map_lookup_percpu_elem = nullptr,
	.map_fd_get_ptr = nullptr,
	.map_fd_put_ptr = nullptr,
	.map_gen_lookup = nullptr,
	.map_fd_sys_lookup_elem = nullptr,
	.map_seq_show_elem = cgroup_storage_seq_show_elem,
	.map_check_btf = cgroup_storage_check_btf,
	.map_poke_track = nullptr,
	.map_poke_untrack = nullptr,
	.map_poke_run = nullptr,
	.map_direct_value_addr = nullptr,
	.map_direct_value_meta = nullptr,
	.map_mmap = nullptr,
	.map_poll = nullptr,
	.map_local_storage_charge = nullptr,
	.map_local_storage_uncharge = nullptr,
	.map_owner_storage_ptr = nullptr,
	.map_redirect = nullptr,
	.map_meta_equal = nullptr,
	.map_set_for_each_callback_args = nullptr,
	.map_for_each_callback = nullptr,
	.map_mem_usage = cgroup_storage_map_usage,
	.map_btf_id = nullptr,
	.iter_seq_info = nullptr,
};

// A program can use one shared and one per-CPU map. Assigning the same map again succeeds; a
// different one of the same kind gets -EBUSY.
int bpf_cgroup_storage_assign(struct bpf_prog_aux *aux, struct bpf_map *map)
{
	enum bpf_cgroup_storage_type stype = storage_kind(map);
	if (aux->cgroup_storage[stype] && aux->cgroup_storage[stype] != map)
		return -EBUSY;
	aux->cgroup_storage[stype] = map;
	return 0;
}

// Returns null if the program uses no map of this kind, an ERR_PTR if memory runs out, and
// otherwise a storage with no key yet. Link and free accept null, but an ERR_PTR must be caught
// before either.
struct bpf_cgroup_storage *bpf_cgroup_storage_alloc(struct bpf_prog *prog, int stype)
{
	struct bpf_map *map = prog->aux->cgroup_storage[stype];
	if (!map)
		return nullptr;
	auto *storage = (struct bpf_cgroup_storage *)bpf_map_kmalloc_node(
		map, sizeof(struct bpf_cgroup_storage), GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, map->numa_node);
	if (!storage)
		return (struct bpf_cgroup_storage *)ERR_PTR(-ENOMEM);
	if (stype == BPF_CGROUP_STORAGE_SHARED) {
		storage->buf = (struct bpf_storage_buffer *)bpf_map_kmalloc_node(
			map, sizeof(struct bpf_storage_buffer) + map->value_size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN,
			map->numa_node);
		if (!storage->buf)
			goto enomem;
		check_and_init_map_value(map, storage->buf->data);
	} else {
		// The size is rounded up because per-CPU copy and update move whole u64 words: a 12-byte
		// value is accessed as 16 bytes.
		storage->percpu_buf = bpf_map_alloc_percpu(map, round_up(map->value_size, 8U), 8,
							   GFP_KERNEL | __GFP_NOWARN);
		if (!storage->percpu_buf)
			goto enomem;
	}
	storage->map = map_to_storage(map);
	return storage;
enomem:
	kfree(storage);
	return (struct bpf_cgroup_storage *)ERR_PTR(-ENOMEM);
}

// Reads storage->buf only after the grace period, so it frees the buffer of the last update;
// earlier ones went through their own callbacks.
static void free_shared_cgroup_storage_rcu(struct callback_head *rcu)
{
	struct bpf_cgroup_storage *storage = container_of(rcu, struct bpf_cgroup_storage, rcu);
	kfree(storage->buf);
	kfree(storage);
}

static void free_percpu_cgroup_storage_rcu(struct callback_head *rcu)
{
	struct bpf_cgroup_storage *storage = container_of(rcu, struct bpf_cgroup_storage, rcu);
	free_percpu(storage->percpu_buf);
	kfree(storage);
}

// The storage must be unlinked already, as neither the tree nor the lists are touched here.
void bpf_cgroup_storage_free(struct bpf_cgroup_storage *storage)
{
	if (!storage)
		return;
	if (storage_kind(&storage->map->map) == BPF_CGROUP_STORAGE_SHARED)
		call_rcu(&storage->rcu, free_shared_cgroup_storage_rcu);
	else
		call_rcu(&storage->rcu, free_percpu_cgroup_storage_rcu);
}

void bpf_cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgroup, u32 type)
{
	if (!storage)
		return;
	struct bpf_cgroup_storage_map *map = storage->map;
	// The key decides the place in the tree, so it must be complete before the insert and stay
	// unchanged while linked.
	storage->key.attach_type = type;
	storage->key.cgroup_inode_id = cgroup->kn ? cgroup->kn->id : 0;

	spin_lock_bh(&map->lock);
	// After a duplicate key the storage still goes on both lists, so unlink and map teardown find
	// it like any other.
	WARN_ON(cgroup_storage_insert(map, storage));
	list_add(&storage->list_map, &map->list);
	list_add(&storage->list_cg, &cgroup->bpf.storages);
	spin_unlock_bh(&map->lock);
}

// Must run once for each linked storage. The tree lookup compares pointers because another storage
// may hold the same key, and erasing a node that was never inserted would corrupt the tree.
void bpf_cgroup_storage_unlink(struct bpf_cgroup_storage *storage)
{
	struct bpf_cgroup_storage_map *map = storage->map;

	spin_lock_bh(&map->lock);
	// A storage whose key was already present never entered the tree.
	if (cgroup_storage_lookup(map, &storage->key, true) == storage)
		rb_erase(&storage->node, &map->root);
	list_del(&storage->list_map);
	list_del(&storage->list_cg);
	spin_unlock_bh(&map->lock);
}
