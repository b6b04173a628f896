// Maps: the type table, creation, references, descriptors and their file
// operations, the element, batch and freeze commands, and the memory
// helpers every map type allocates through.
#include <zelvo/bpf.h>
#include <net/xdp_maps.h>
#include <net/sock_map.h>
#include <net/bpf_sk_storage.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/btf.h>
#include <zelvo/bpfptr.h>
#include <zelvo/capability.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/vmalloc.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/idr.h>
#include <zelvo/spinlock.h>
#include <zelvo/sched.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/bpf-cgroup.h>
#include <uapi/fcntl.h>
#include <uapi/poll.h>

// The built types by number; each type's record lives in its own file.
const struct bpf_map_ops *bpf_map_types[BPF_MAP_TYPE_COUNT] = {
	nullptr,
	&htab_map_ops,
	&array_map_ops,
	&prog_array_map_ops,
	&perf_event_array_map_ops,
	&htab_percpu_map_ops,
	&percpu_array_map_ops,
	nullptr,
	&cgroup_array_map_ops,
	&htab_lru_map_ops,
	&htab_lru_percpu_map_ops,
	&trie_map_ops,
	&array_of_maps_map_ops,
	&htab_of_maps_map_ops,
	&dev_map_ops,
	&sock_map_ops,
	&cpu_map_ops,
	nullptr,
	&sock_hash_ops,
	&cgroup_storage_map_ops,
	&reuseport_array_ops,
	&cgroup_storage_map_ops,
	&queue_map_ops,
	&stack_map_ops,
	&sk_storage_map_ops,
	&dev_map_hash_ops,
	&bpf_struct_ops_map_ops,
	&ringbuf_map_ops,
	nullptr,
	&task_storage_map_ops,
	&bloom_filter_map_ops,
	&user_ringbuf_map_ops,
	&cgrp_storage_map_ops,
};

// Finds maps by id. An entry holds no reference of its own: bpf_map_put takes it out once the last
// reference is gone, and bpf_map_inc_not_zero is the way to turn a found map into a held one.
DEFINE_IDR(map_idr);
// Held while an entry and the map's own id field change, so the two change together.
DEFINE_SPINLOCK(map_idr_lock);

// The highest id handed out. idr_alloc_cyclic takes an exclusive end, so bpf_map_alloc_id passes
// this plus one, 0x7fffffff, which still fits a signed int.
#define BPF_MAP_ID_MAX 0x7ffffffe

// ---- Memory helpers ----

// Areas past this size skip the general allocator: it would need high-order pages.
#define BPF_MAP_SMALL_AREA 32768U

// Memory comes back zeroed on all three paths, or the result is null. Release it with
// bpf_map_area_free whichever path served it.
static void *__bpf_map_area_alloc(u64 size, int numa_node, bool mmapable)
{
	// Sizes that do not fit the 32-bit allocators fail outright.
	if (size >= 0xffffffffULL)
		return nullptr;
	if (mmapable) {
		// An internal error: user mappings cover whole pages.
		if (WARN_ON_ONCE(size & (PAGE_SIZE - 1)))
			return nullptr;
		// vmalloc_user gives zeroed pages marked as fit for mapping into user space, which slab
		// memory is not.
		return vmalloc_user((unsigned long)size);
	}
	if (size <= BPF_MAP_SMALL_AREA) {
		// A cheap first attempt: it neither retries hard nor warns, because a failure just falls
		// through to vmalloc. A request for 20000 bytes starts here, one for 40000 goes straight
		// to vmalloc.
		void *area = kzalloc_node((size_t)size, GFP_USER | __GFP_NOWARN | __GFP_NORETRY, numa_node);
		if (area)
			return area;
	}
	// Tries hard to reclaim memory, yet returns null instead of calling the out-of-memory killer
	// for a large map.
	return __vmalloc((unsigned long)size, GFP_KERNEL | __GFP_ZERO | __GFP_RETRY_MAYFAIL | __GFP_NOWARN);
}

void *bpf_map_area_alloc(u64 size, int numa_node) { return __bpf_map_area_alloc(size, numa_node, false); }
// The size must be a multiple of PAGE_SIZE. With 4096-byte pages 8192 passes, while 6000 leaves
// 1904 under the mask, warns once and yields null.
void *bpf_map_area_mmapable_alloc(u64 size, int numa_node) { return __bpf_map_area_alloc(size, numa_node, true); }
// kvfree tells slab memory from vmalloc memory by the address, so callers need not remember which
// one they got.
void bpf_map_area_free(void *area) { kvfree(area); }

// Accounting is off in this system: the map's own allocators are the plain ones.
void *bpf_map_kmalloc_node(const struct bpf_map *, size_t size, gfp_t flags, int node)
{
	return kmalloc_node(size, flags | __GFP_NOWARN, node);
}
void *bpf_map_kzalloc(const struct bpf_map *, size_t size, gfp_t flags) { return kzalloc(size, flags | __GFP_NOWARN); }
void *bpf_map_kvcalloc(struct bpf_map *, size_t n, size_t size, gfp_t flags)
{
	// kvcalloc returns null when n * size overflows. The memory may come from vmalloc, so it has
	// to be released with kvfree.
	return kvcalloc(n, size, flags | __GFP_NOWARN);
}
void *bpf_map_alloc_percpu(const struct bpf_map *, size_t size, size_t align, gfp_t flags)
{
	return __alloc_percpu_gfp(size, align, flags);
}

// ---- Special-field records ----

struct btf_field *btf_record_find(const struct btf_record *rec, u32 offset, u32 field_mask)
{
	// The record's mask sums up the field types it holds, so a search for an absent type ends
	// without looking at the fields.
	if (!rec || !(rec->field_mask & field_mask))
		return nullptr;
	// Binary search, which needs the fields sorted by offset. With offsets 0, 8 and 24 and a
	// search for 24, mid is 1 first, 8 is too small, lo becomes 2 and the next probe hits.
	u32 lo = 0, hi = rec->cnt;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		const struct btf_field *f = &rec->fields[mid];
		// A field at the right offset but of another type is a miss. The search ends there, since
		// offsets are taken to be unique.
		if (f->offset == offset)
			return (f->type & field_mask) ? (struct btf_field *)f : nullptr;
		if (f->offset < offset)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

// The fields trail the header in one allocation. Copying and comparing both depend on this size
// covering header and fields together.
static size_t btf_record_size(const struct btf_record *rec) { return sizeof(*rec) + rec->cnt * sizeof(rec->fields[0]); }

void btf_record_free(struct btf_record *rec)
{
	// Error pointers are accepted as well as null, because map_check_btf leaves the error of a
	// failed parse in map->record and bpf_map_free passes it on to here.
	if (IS_ERR_OR_NULL(rec))
		return;
	// Kernel-pointer fields hold a reference on the object their struct is in.
	for (u32 i = 0; i < rec->cnt; i++)
		if (rec->fields[i].type & (BPF_KPTR_UNREF | BPF_KPTR_REF))
			btf_put(btf_field_kptr(&rec->fields[i])->btf);
	kfree(rec);
}

struct btf_record *btf_record_dup(const struct btf_record *rec)
{
	// Having no record is not a failure: the caller gets null for that and an error pointer for
	// lack of memory, and must tell the two apart.
	if (IS_ERR_OR_NULL(rec))
		return nullptr;
	// A flat copy: the btf pointers inside are the same as in the source until the loop below
	// takes references on them.
	struct btf_record *copy = (struct btf_record *)kmemdup(rec, btf_record_size(rec), GFP_KERNEL | __GFP_NOWARN);
	if (!copy)
		return (struct btf_record *)ERR_PTR(-ENOMEM);
	// The copy is freed on its own: its kernel pointers need references of their own.
	for (u32 i = 0; i < copy->cnt; i++)
		if ((copy->fields[i].type & (BPF_KPTR_UNREF | BPF_KPTR_REF)) && btf_field_kptr(&copy->fields[i])->btf)
			btf_get(btf_field_kptr(&copy->fields[i])->btf);
	return copy;
}

bool btf_record_equal(const struct btf_record *a, const struct btf_record *b)
{
	// An error pointer counts as having no record, so it equals null.
	bool a_has = !IS_ERR_OR_NULL(a), b_has = !IS_ERR_OR_NULL(b);
	if (!a_has && !b_has)
		return true;
	if (a_has != b_has || a->cnt != b->cnt)
		return false;
	// The counts match by now, so the size taken from one fits both. Pointers inside the fields
	// compare by address, not by what they point to.
	return !memcmp(a, b, btf_record_size(a));
}

void bpf_map_free_record(struct bpf_map *map)
{
	btf_record_free(map->record);
	// Cleared so that a later bpf_map_free finds nothing to free a second time.
	map->record = nullptr;
}

void bpf_obj_free_fields(const struct btf_record *rec, void *obj)
{
	if (IS_ERR_OR_NULL(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		// Field offsets count from the start of the value, so obj must point at the value itself
		// and not at an element that contains it.
		void *field = (char *)obj + f->offset;
		switch (f->type) {
		case BPF_TIMER:
			bpf_timer_slot_free(field);
			break;
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
			// No kernel object can be stored without type information: clearing is the release.
			*(void **)field = nullptr;
			break;
		default:
			break;
		}
	}
}

// Copies a value for user space: the special fields are neither read nor written.
static void copy_map_value_skipping(const struct bpf_map *map, void *dst, const void *src)
{
	const struct btf_record *rec = map->record;
	u32 pos = 0;

	if (!IS_ERR_OR_NULL(rec)) {
		// Copies the gaps between fields, which needs them sorted and not overlapping, or the
		// unsigned length would wrap. With value_size 32 and one 16-byte field at offset 8, this
		// copies bytes 0 to 7, pos becomes 24, and the last memcpy copies bytes 24 to 31.
		for (u32 i = 0; i < rec->cnt; i++) {
			const struct btf_field *f = &rec->fields[i];
			memcpy((char *)dst + pos, (const char *)src + pos, f->offset - pos);
			pos = f->offset + f->size;
		}
	}
	// Copies the tail after the last field. Without a record pos is still 0, so this is the whole
	// value.
	memcpy((char *)dst + pos, (const char *)src + pos, map->value_size - pos);
}

// Fills the holes that copy_map_value_skipping leaves. The command buffers come from kvmalloc
// unzeroed, so without this step old kernel memory would reach user space in those bytes.
static void zero_map_value_fields(const struct bpf_map *map, void *dst)
{
	const struct btf_record *rec = map->record;
	if (IS_ERR_OR_NULL(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++)
		memset((char *)dst + rec->fields[i].offset, 0, rec->fields[i].size);
}

// ---- Attributes, names and sizes ----

void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr)
{
	map->map_type = attr->map_type;
	map->key_size = attr->key_size;
	map->value_size = attr->value_size;
	map->max_entries = attr->max_entries;
	// The two masked flags describe the access mode of the descriptor, not the map. map_create
	// hands them to bpf_get_file_flag instead.
	map->map_flags = attr->map_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY);
	// The node in the attributes counts only with BPF_F_NUMA_NODE set; otherwise -1 stands for no
	// preference.
	map->numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (s32)(u32)attr->numa_node : -1;
	map->map_extra = attr->map_extra;
}

// Returns the length of the name, 0 for an empty one, or -EINVAL. Letters, digits, '_' and '.' are
// accepted. With size 16 a name may have 15 characters, since the sixteenth byte must be the
// terminator.
int bpf_obj_name_cpy(char *dst, const char *src, unsigned int size)
{
	const char *end = src + size;
	const char *orig_src = src;

	// Zeroing the whole buffer first supplies the terminator and leaves no stale bytes behind a
	// short name.
	memset(dst, 0, size);
	while (src < end && *src) {
		if (!isalnum(*src) && *src != '_' && *src != '.')
			return -EINVAL;
		*dst++ = *src++;
	}
	// No terminator within the buffer: the name is too long.
	if (src == end)
		return -EINVAL;
	return (int)(src - orig_src);
}

int bpf_get_file_flag(int flags)
{
	// Asking for both restrictions at once is a contradiction, while asking for neither gives read
	// and write access.
	if ((flags & BPF_F_RDONLY) && (flags & BPF_F_WRONLY))
		return -EINVAL;
	// O_RDONLY is 0, so callers must test the result for a negative error and not for zero.
	if (flags & BPF_F_RDONLY)
		return O_RDONLY;
	if (flags & BPF_F_WRONLY)
		return O_WRONLY;
	return O_RDWR;
}

void bpf_map_percpu_value_seq_show(const struct bpf_map *map, void *pptr, struct seq_file *m)
{
	int cpu;

	// Walks possible processors rather than online ones, so values left by a processor that has
	// gone offline are shown too.
	for_each_possible_cpu(cpu) {
		seq_printf(m, "\tcpu%d: ", cpu);
		btf_type_seq_show(map->btf, map->btf_value_type_id, per_cpu_ptr(pptr, cpu), m);
		seq_puts(m, "\n");
	}
	// Closes a brace that is not opened here: the caller has to print the opening one before the
	// call.
	seq_puts(m, "}\n");
}

u32 bpf_map_value_size(const struct bpf_map *map)
{
	switch (map->map_type) {
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_PERCPU_ARRAY:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
		// One slot per possible processor, each a multiple of 8 bytes.
		{
		u32 size = map->value_size;
		return round_up(size, 8U);
	}
	case BPF_MAP_TYPE_PROG_ARRAY:
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		// For these types user space exchanges a 32-bit number in place of the stored object, so
		// the map's value_size plays no part.
		return sizeof(u32);
	default:
		return map->value_size;
	}
}

// The count covers commands that change the map as well as writable mappings. map_freeze refuses
// with -EBUSY while it is not zero.
bool bpf_map_write_active(const struct bpf_map *map) { return atomic64_read(&map->writecnt) != 0; }

static void map_writer_enter(struct bpf_map *map) { atomic64_inc(&map->writecnt); }
static void map_writer_leave(struct bpf_map *map) { atomic64_dec(&map->writecnt); }

// ---- Ids ----

int bpf_map_alloc_id(struct bpf_map *map)
{
	int id;

	// Sets memory aside while sleeping is still allowed. Under the spin lock only GFP_ATOMIC may
	// be used, which could otherwise fail more easily.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&map_idr_lock);
	// Ids start at 1 so that 0 can mean "no id". Cyclic allocation moves on past freed ids, so a
	// stale id does not soon name another map.
	id = idr_alloc_cyclic(&map_idr, map, 1, BPF_MAP_ID_MAX + 1, GFP_ATOMIC);
	if (id > 0)
		map->id = (u32)id;
	spin_unlock_bh(&map_idr_lock);
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	// The allocator returns the id itself on success, while callers expect 0 or a negative error.
	return id > 0 ? 0 : id;
}

void bpf_map_free_id(struct bpf_map *map)
{
	unsigned long flags;

	// A map whose creation failed before publication has no id.
	if (!map->id)
		return;
	// Saves the interrupt state, unlike bpf_map_alloc_id, so that a last reference may also be
	// dropped with interrupts disabled.
	spin_lock_irqsave(&map_idr_lock, flags);
	idr_remove(&map_idr, map->id);
	// A second call then returns at the check above instead of removing an entry that may belong
	// to a newer map.
	map->id = 0;
	spin_unlock_irqrestore(&map_idr_lock, flags);
}

// ---- References and release ----

void bpf_map_inc(struct bpf_map *map) { atomic64_inc(&map->refcnt); }

// refcnt keeps the map in memory, usercnt counts the holders on the user space side. Such a holder
// is in both counts and must leave through bpf_map_put_with_uref.
void bpf_map_inc_with_uref(struct bpf_map *map)
{
	atomic64_inc(&map->refcnt);
	atomic64_inc(&map->usercnt);
}

struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map)
{
	spin_lock_bh(&map_idr_lock);
	// A count of zero means the map is already on its way out, though its entry may still be there
	// until bpf_map_free_id runs. A plain increment would revive a map that is about to be freed.
	bool got = atomic64_fetch_add_unless(&map->refcnt, 1, 0) != 0;
	spin_unlock_bh(&map_idr_lock);
	return got ? map : (struct bpf_map *)ERR_PTR(-ENOENT);
}

// Final teardown with no waiting. The deferred work calls it after bpf_map_put, and map_create
// calls it directly for a map that was not yet published.
static void bpf_map_free(struct bpf_map *map)
{
	struct btf_record *rec = map->record;
	struct btf *btf = map->btf;

	// The type frees the map record itself: keep what is released after it.
	map->ops->map_free(map);
	btf_record_free(rec);
	btf_put(btf);
}

// Last step of the deferred release. It runs in process context, where a type's map_free may
// sleep. The owner record goes first, because the map that points to it is gone after
// bpf_map_free.
static void bpf_map_free_work(struct work_struct *work)
{
	struct bpf_map *map = container_of(work, struct bpf_map, work);

	kfree(map->owner);
	map->owner = nullptr;
	bpf_map_free(map);
}

static void bpf_map_free_after_gp(struct callback_head *rcu)
{
	struct bpf_map *map = container_of(rcu, struct bpf_map, rcu);

	// RCU callbacks may not sleep, so the teardown itself is handed to a work queue.
	INIT_WORK(&map->work, bpf_map_free_work);
	queue_work(system_unbound_wq, &map->work);
}

static void bpf_map_free_after_trace_gp(struct callback_head *rcu)
{
	struct bpf_map *map = container_of(rcu, struct bpf_map, rcu);

	// A tasks-trace grace period that is not also a normal one waits for that too.
	call_rcu(&map->rcu, bpf_map_free_after_gp);
}

// Drops one reference and, with the last one, starts the release. The memory goes later from a
// work item, after whatever grace periods the map asked for, so callers need not be able to sleep.
void bpf_map_put(struct bpf_map *map)
{
	if (!atomic64_dec_and_test(&map->refcnt))
		return;
	// The id goes first, so that no new lookup by id can find a map whose release has begun.
	bpf_map_free_id(map);
	WARN_ON_ONCE(atomic64_read(&map->sleepable_refcnt));
	// Tested before the plain RCU flag because this path covers both waits: its callback starts a
	// normal grace period in turn. With neither flag set the work is queued at once.
	if (READ_ONCE(map->free_after_tasks_trace_gp)) {
		call_rcu_tasks_trace(&map->rcu, bpf_map_free_after_trace_gp);
	} else if (READ_ONCE(map->free_after_rcu_gp)) {
		call_rcu(&map->rcu, bpf_map_free_after_gp);
	} else {
		INIT_WORK(&map->work, bpf_map_free_work);
		queue_work(system_unbound_wq, &map->work);
	}
}

void bpf_map_put_with_uref(struct bpf_map *map)
{
	// The user count drops before the reference does, so map_release_uref still runs on a live
	// map. It runs when the last user space holder leaves, even if others keep the map alive.
	if (atomic64_dec_and_test(&map->usercnt) && map->ops->map_release_uref)
		map->ops->map_release_uref(map);
	bpf_map_put(map);
}

// ---- Descriptors ----

static int map_file_release(struct inode *, struct file *filp)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;

	// The type's hook must run before the reference is dropped, since that one may be the last.
	if (map->ops->map_release)
		map->ops->map_release(map, filp);
	bpf_map_put_with_uref(map);
	return 0;
}

// Starts from the mode the descriptor was opened with, as chosen by bpf_get_file_flag, so two
// descriptors of one map may allow different things.
static fmode_t map_user_mode(struct bpf_map *map, struct fd f)
{
	fmode_t mode = fd_file(f)->f_mode;

	// A frozen map is never writable from user space.
	if (READ_ONCE(map->frozen))
		mode &= ~FMODE_WRITE;
	return mode;
}

static u64 map_memlock(const struct bpf_map *map) { return map->ops->map_mem_usage(map); }

static void map_file_fdinfo(struct seq_file *m, struct file *filp)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;
	u32 type = 0, jited = 0;

	// The owner can change, so its two numbers are copied under the lock and printed after the
	// lock is released.
	spin_lock(&map->owner_lock);
	if (map->owner) {
		type = map->owner->type;
		jited = map->owner->jited;
	}
	spin_unlock(&map->owner_lock);

	seq_printf(m,
		   "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\n"
		   "map_extra:\t%#llx\nmemlock:\t%llu\nmap_id:\t%u\nfrozen:\t%u\n",
		   map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags,
		   (unsigned long long)map->map_extra, (unsigned long long)map_memlock(map), map->id,
		   (unsigned int)READ_ONCE(map->frozen));
	// Type 0 stands for no owner, and the two owner lines are then left out.
	if (type) {
		seq_printf(m, "owner_prog_type:\t%u\n", type);
		seq_printf(m, "owner_jited:\t%u\n", jited);
	}
}

// Contents are reached through the element and batch commands or a mapping, not by read and write
// on the descriptor.
static ssize_t map_file_read(struct file *, char __user *, size_t, loff_t *) { return -EINVAL; }
static ssize_t map_file_write(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

// Called when a mapping is duplicated, as by fork or a split, and not for the first one, which
// map_file_mmap counts itself.
static void map_mapping_open(struct vm_area_struct *vma)
{
	struct bpf_map *map = (struct bpf_map *)vma->file->private_data;

	// Tests VM_MAYWRITE rather than VM_WRITE: a mapping made read-only by mprotect can be made
	// writable again, so it stays counted as a writer. Open and close must use the same test to
	// keep the count balanced.
	if (vma->vm_flags & VM_MAYWRITE)
		map_writer_enter(map);
}

static void map_mapping_close(struct vm_area_struct *vma)
{
	struct bpf_map *map = (struct bpf_map *)vma->file->private_data;

	if (vma->vm_flags & VM_MAYWRITE)
		map_writer_leave(map);
}

static const struct vm_operations_struct map_mapping_ops = {
	.open = map_mapping_open,
	.close = map_mapping_close,
};

static int map_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;
	int err = 0;

	// Values with special fields cannot be mapped: user space would reach locks, timers and kernel
	// pointers directly.
	if (!map->ops->map_mmap || !IS_ERR_OR_NULL(map->record))
		return -ENOTSUPP;
	// A private mapping would write to copies of the pages that the map itself does not see.
	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;

	// map_freeze checks the writer count and sets frozen under this mutex. Testing frozen and
	// counting the new writer in one section means a freeze and a writable mapping cannot both
	// succeed.
	mutex_lock(&map->freeze_mutex);
	if (vma->vm_flags & VM_WRITE) {
		if (map->frozen) {
			err = -EPERM;
			goto out;
		}
		// Programs may not write this map, so user space may not either.
		if (map->map_flags & BPF_F_RDONLY_PROG) {
			err = -EACCES;
			goto out;
		}
		map_writer_enter(map);
	}
out:
	mutex_unlock(&map->freeze_mutex);
	if (err)
		return err;

	vma->ops = &map_mapping_ops;
	vma->private_data = map;
	// Never executable; a read-only mapping is never made writable later.
	vma->vm_flags &= ~VM_MAYEXEC;
	// Otherwise mprotect could add write access later without the checks above. It also makes the
	// open and close handlers ignore this mapping.
	if (!(vma->vm_flags & VM_WRITE))
		vma->vm_flags &= ~VM_MAYWRITE;

	err = map->ops->map_mmap(map, vma);
	// The type refused the mapping, so the writer counted above is taken back here.
	if (err && (vma->vm_flags & VM_WRITE))
		map_writer_leave(map);
	return err;
}

static __poll_t map_file_poll(struct file *filp, struct poll_table_struct *pts)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;

	// A type without a poll operation reports an error condition instead of blocking the caller.
	if (map->ops->map_poll)
		return map->ops->map_poll(map, filp, pts);
	return EPOLLERR;
}

const struct file_operations bpf_map_fops = {
	.read = map_file_read,
	.write = map_file_write,
	.poll = map_file_poll,
	.mmap = map_file_mmap,
	.release = map_file_release,
	.show_fdinfo = map_file_fdinfo,
};

// On success the descriptor takes over the caller's reference and user count, which
// map_file_release drops. On failure they stay with the caller.
int bpf_map_new_fd(struct bpf_map *map, int flags)
{
	return anon_inode_getfd("bpf-map", &bpf_map_fops, map, flags | O_CLOEXEC);
}

// Takes no reference: the result is good only as long as the caller holds the file.
struct bpf_map *__bpf_map_get(struct file *f)
{
	if (!f)
		return (struct bpf_map *)ERR_PTR(-EBADF);
	// The address of the operations table is what marks a file as a map. Without this test
	// private_data of some other file would be taken for one.
	if (f->f_op != &bpf_map_fops)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	return (struct bpf_map *)f->private_data;
}

struct bpf_map *bpf_map_get(u32 ufd)
{
	struct fd f = fdget(ufd);
	struct bpf_map *map = __bpf_map_get(fd_file(f));
	// The reference must be taken before fdput. Otherwise another thread could close the
	// descriptor and free the map in between.
	if (!IS_ERR(map))
		bpf_map_inc(map);
	fdput(f);
	return map;
}

struct bpf_map *bpf_map_get_with_uref(u32 ufd)
{
	struct fd f = fdget(ufd);
	struct bpf_map *map = __bpf_map_get(fd_file(f));
	if (!IS_ERR(map))
		bpf_map_inc_with_uref(map);
	fdput(f);
	return map;
}

// ---- Creation ----

static atomic64_t map_cookie;

// CAP_SYS_ADMIN is accepted in place of the narrower CAP_BPF.
static bool bpf_capable_now(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// Checks that the described key and value types have the map's sizes, then finds the special
// fields in the value and decides whether this map type may hold them. On success map->record is
// set, or null if the value has no such fields.
static int map_check_btf(struct bpf_map *map, const struct btf *btf, u32 btf_key_id, u32 btf_value_id)
{
	const struct btf_type *key_type, *value_type;
	u32 key_size, value_size;

	// Without a key id the key is void: only a type's own check may allow that.
	key_type = btf_key_id ? btf_type_id_size(btf, &btf_key_id, &key_size) : btf_type_by_id(btf, 0);
	if (btf_key_id && (!key_type || key_size != map->key_size))
		return -EINVAL;
	if (!btf_key_id && !map->ops->map_check_btf)
		return -EINVAL;
	value_type = btf_type_id_size(btf, &btf_value_id, &value_size);
	if (!value_type || value_size != map->value_size)
		return -EINVAL;
	// Only a struct or a data section can hold special fields.
	if (btf_kind(value_type) == BTF_KIND_STRUCT || btf_kind(value_type) == BTF_KIND_DATASEC)
		map->record = btf_parse_fields(btf, value_type, 0x15f, map->value_size);
	// The error pointer stays in map->record. map_create then calls bpf_map_free, whose
	// btf_record_free skips error pointers.
	if (IS_ERR(map->record))
		return -EINVAL;
	int ret = 0;
	if (!IS_ERR_OR_NULL(map->record)) {
		// Plain hash and array maps can otherwise be created without a capability, so special
		// fields need a check of their own.
		if (!bpf_capable_now()) {
			ret = -EPERM;
			goto free_record;
		}
		// Programs must both read and write the map to work with such fields, which either flag
		// rules out.
		if (map->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) {
			ret = -EACCES;
			goto free_record;
		}
		// One field the type does not support refuses the whole map. The numbers are positions in
		// bpf_map_types: a timer is accepted in 1, 2 and 9, the hash, array and LRU hash entries.
		for (u32 i = 0; i < map->record->cnt; i++) {
			u32 t = map->map_type;
			bool ok;
			switch (map->record->fields[i].type) {
			case BPF_SPIN_LOCK:
				ok = t == 1 || t == 2 || t == 19 || t == 24 || t == 29 || t == 32;
				break;
			case BPF_TIMER:
			case BPF_LIST_HEAD:
			case BPF_RB_ROOT:
				ok = t == 1 || t == 2 || t == 9;
				break;
			case BPF_KPTR_UNREF:
			case BPF_KPTR_REF:
			case BPF_REFCOUNT:
				ok = t == 1 || t == 2 || t == 5 || t == 6 || t == 9 || t == 10 || t == 24 || t == 29 ||
				     t == 32;
				break;
			default:
				ok = false;
				break;
			}
			if (!ok) {
				ret = -EOPNOTSUPP;
				goto free_record;
			}
		}
	}
	ret = btf_check_and_fixup_fields(btf, map->record);
	if (ret < 0)
		goto free_record;
	if (map->ops->map_check_btf) {
		// The type's own check comes last and can still refuse. For a map without a key id this is
		// the check that has to accept the void key.
		ret = map->ops->map_check_btf(map, btf, key_type, value_type);
		if (ret < 0)
			goto free_record;
	}
	return 0;
free_record:
	bpf_map_free_record(map);
	return ret;
}

// Who may create a map of each type (beyond the system-wide switch).
enum map_priv_class { MAP_PRIV_NONE, MAP_PRIV_BPF, MAP_PRIV_NET_ADMIN, MAP_PRIV_UNKNOWN };

// Keyed by position in bpf_map_types. A type added to that table must be listed here too, or
// map_create warns and answers -EPERM.
static enum map_priv_class map_type_priv_class(u32 type)
{
	switch (type) {
	case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 12: case 13: case 19: case 21: case 27: case 31:
		return MAP_PRIV_NONE;
	case 9: case 10: case 11: case 16: case 20: case 22: case 23: case 24: case 26: case 29: case 30: case 32:
		return MAP_PRIV_BPF;
	case 14: case 15: case 18: case 25:
		return MAP_PRIV_NET_ADMIN;
	default:
		return MAP_PRIV_UNKNOWN;
	}
}

// Checks the attributes, then the caller's privileges, and only then allocates. The map next gets
// its name, counts and type information, and last its id and descriptor. Returns the new
// descriptor or a negative error.
int map_create(union bpf_attr *attr)
{
	const struct bpf_map_ops *ops;
	struct bpf_map *map;
	u32 map_type = attr->map_type;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)(u32)attr->numa_node : -1;
	int f_flags, err;

	// A kernel value type belongs to struct_ops maps alone and excludes the other type ids. For
	// the rest, a key type without a value type is refused, while a value type without a key is
	// left to map_check_btf.
	if (attr->btf_kernel_value_type_id) {
		if (map_type != BPF_MAP_TYPE_STRUCT_OPS || attr->btf_key_type_id || attr->btf_value_type_id ||
		    attr->map_extra)
			return -EINVAL;
	} else if (attr->btf_key_type_id && !attr->btf_value_type_id) {
		return -EINVAL;
	}
	if (map_type != BPF_MAP_TYPE_BLOOM_FILTER && attr->map_extra != 0)
		return -EINVAL;

	f_flags = bpf_get_file_flag((int)(u32)attr->map_flags);
	if (f_flags < 0)
		return f_flags;
	// Without the NUMA flag the node is -1 and passes; with it, node 0 is the one accepted.
	if (numa_node != -1 && numa_node != 0)
		return -EINVAL;
	// Must come before the table is indexed, since the number is the caller's. Gaps in the table
	// are null and caught next.
	if (map_type >= BPF_MAP_TYPE_COUNT)
		return -EINVAL;
	ops = bpf_map_types[map_type];
	if (!ops)
		return -EINVAL;
	// The type judges the attributes before privileges are looked at, so malformed ones give its
	// error rather than -EPERM.
	if (ops->map_alloc_check) {
		err = ops->map_alloc_check(attr);
		if (err)
			return err;
	}
	// Device-bound maps take the offload operations once devices can hold maps.
	if (attr->map_ifindex)
		ops = &bpf_map_offload_ops;
	// The operation is required up front because map_file_fdinfo calls it without a test.
	if (!ops->map_mem_usage)
		return -EINVAL;

	// With the switch on, even types open to everybody need the capability. The per-type rule
	// below applies on top.
	if (sysctl_unprivileged_bpf_disabled && !bpf_capable_now())
		return -EPERM;
	switch (map_type_priv_class(map_type)) {
	case MAP_PRIV_NONE:
		break;
	case MAP_PRIV_BPF:
		if (!bpf_capable_now())
			return -EPERM;
		break;
	case MAP_PRIV_NET_ADMIN:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		break;
	default:
		WARN(1, "unsupported map type %d", map_type);
		return -EPERM;
	}

	map = ops->map_alloc(attr);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	// Set right after allocation, because each failure below ends in bpf_map_free, which calls
	// through map->ops.
	map->ops = ops;
	map->map_type = map_type;

	err = bpf_obj_name_cpy(map->name, attr->map_name, sizeof(attr->map_name));
	if (err < 0)
		goto free_map;

	// Cookies count up from 1 and are not handed out again, unlike ids, which can return after the
	// range wraps.
	map->cookie = (u64)atomic64_inc_return(&map_cookie);
	// One reference and one user count, both meant for the descriptor made at the end.
	atomic64_set(&map->refcnt, 1);
	atomic64_set(&map->usercnt, 1);
	mutex_init(&map->freeze_mutex);
	spin_lock_init(&map->owner_lock);

	if (attr->btf_key_type_id || attr->btf_value_type_id || attr->btf_kernel_value_type_id) {
		struct btf *btf = btf_get_by_fd((int)(u32)attr->btf_fd);
		if (IS_ERR(btf)) {
			err = (int)PTR_ERR(btf);
			goto free_map;
		}
		// Type information of the kernel itself is refused. It is not stored in the map yet, so
		// its reference must be dropped here.
		if (btf_is_kernel(btf)) {
			btf_put(btf);
			err = -EACCES;
			goto free_map;
		}
		// From here on the map owns the reference and bpf_map_free drops it.
		map->btf = btf;
		if (attr->btf_value_type_id) {
			err = map_check_btf(map, btf, attr->btf_key_type_id, attr->btf_value_type_id);
			if (err)
				goto free_map;
		}
		map->btf_key_type_id = attr->btf_key_type_id;
		map->btf_value_type_id = attr->btf_value_type_id;
		map->btf_kernel_value_type_id = attr->btf_kernel_value_type_id;
	}

	// Once this succeeds others can find the map by id and take references, so a later failure
	// must drop a reference instead of freeing directly.
	err = bpf_map_alloc_id(map);
	if (err)
		goto free_map;

	err = bpf_map_new_fd(map, f_flags);
	if (err < 0) {
		// Published already: the id goes with the last reference.
		bpf_map_put_with_uref(map);
		return err;
	}
	return err;

free_map:
	// Nobody else has seen the map yet, so it can be freed without a grace period.
	bpf_map_free(map);
	return err;
}

// ---- Element commands ----

static void *copy_key_in(bpfptr_t ukey, u64 key_size)
{
	if (key_size) {
		void *key = kvmalloc((size_t)key_size, GFP_USER | __GFP_NOWARN);
		if (!key)
			return ERR_PTR(-ENOMEM);
		if (copy_from_bpfptr(key, ukey, (size_t)key_size)) {
			kvfree(key);
			return ERR_PTR(-EFAULT);
		}
		return key;
	}
	// A map without keys, such as a queue, must be given a null key pointer. The null returned
	// then means success, which is why callers test with IS_ERR and not for null.
	if (!bpfptr_is_null(ukey))
		return ERR_PTR(-EINVAL);
	return nullptr;
}

static void *copy_key_from_attr(u64 ukey, u64 key_size, bool is_kernel) { return copy_key_in(make_bpfptr(ukey, is_kernel), key_size); }

// Types that need every user copy to leave the map after a grace period.
static bool map_holds_maps(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS || map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS;
}

int bpf_map_copy_value(struct bpf_map *map, void *key, void *value, u64 flags)
{
	int err = 0;
	void *ptr;

	if (bpf_map_is_offloaded(map))
		return bpf_map_offload_lookup_elem(map, key, value);

	switch (map->map_type) {
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
		err = percpu_hash_copy(map, key, value);
		break;
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		err = fd_htab_sys_lookup(map, key, (u32 *)value);
		break;
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
	case BPF_MAP_TYPE_BLOOM_FILTER:
		err = (int)map->ops->map_peek_elem(map, value);
		break;
	case BPF_MAP_TYPE_PERCPU_ARRAY:
		err = percpu_array_copy(map, key, value);
		break;
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
		err = percpu_cgroup_storage_copy(map, key, value);
		break;
	case BPF_MAP_TYPE_STRUCT_OPS:
		err = bpf_struct_ops_value_read(map, key, value);
		break;
	case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
		err = fd_reuseport_array_lookup(map, key, value);
		break;
	case BPF_MAP_TYPE_PROG_ARRAY:
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
		err = fd_array_sys_lookup(map, key, (u32 *)value);
		break;
	default:
		// The remaining per-processor, descriptor-holding and struct_ops types come with their own copies.
		rcu_read_lock();
		// A type may offer a separate lookup for commands, which is preferred over the one
		// programs use.
		if (map->ops->map_lookup_elem_sys_only)
			ptr = map->ops->map_lookup_elem_sys_only(map, key);
		else
			ptr = map->ops->map_lookup_elem(map, key);
		// The lookup has three outcomes: an error pointer, null for a missing key, or a pointer
		// into the map. That pointer is good only inside the RCU section, so the copy is made
		// before leaving it.
		if (IS_ERR(ptr)) {
			err = (int)PTR_ERR(ptr);
		} else if (!ptr) {
			err = -ENOENT;
		} else {
			// Locked copies run under the value's spin lock once values can hold one.
			copy_map_value_skipping(map, value, ptr);
			zero_map_value_fields(map, value);
		}
		rcu_read_unlock();
		break;
	}
	if (map_holds_maps(map))
		synchronize_rcu();
	(void)flags;
	return err;
}

int bpf_map_update_value(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 flags)
{
	int err;

	if (bpf_map_is_offloaded(map))
		return bpf_map_offload_update_elem(map, key, value, flags);

	switch (map->map_type) {
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
		err = percpu_hash_update(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		rcu_read_lock();
		// The value is a descriptor number for the inner map, not the data to store.
		err = fd_htab_update(map, map_file, key, *(u32 *)value, flags);
		rcu_read_unlock();
		break;
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
	case BPF_MAP_TYPE_BLOOM_FILTER:
		err = (int)map->ops->map_push_elem(map, value, flags);
		break;
	case BPF_MAP_TYPE_STRUCT_OPS:
		// Registration may sleep: no RCU read section.
		err = (int)map->ops->map_update_elem(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_PERCPU_ARRAY:
		err = percpu_array_update(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
		err = fd_reuseport_array_update(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_SOCKMAP:
	case BPF_MAP_TYPE_SOCKHASH:
		// Takes the socket's lock: no RCU read section around it.
		err = sock_map_update_elem_sys(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
		err = percpu_cgroup_storage_update(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_PROG_ARRAY:
		// Program slots change under a sleeping lock: no RCU read section.
		err = fd_array_update(map, map_file, key, value, flags);
		break;
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
		rcu_read_lock();
		err = fd_array_update(map, map_file, key, value, flags);
		rcu_read_unlock();
		break;
	default:
		rcu_read_lock();
		err = (int)map->ops->map_update_elem(map, key, value, flags);
		rcu_read_unlock();
		break;
	}
	// A program may still be using the inner map that was just replaced. After this wait the
	// caller knows that programs running at the time of the change have finished with it.
	if (map_holds_maps(map))
		synchronize_rcu();
	return err;
}

// The map of a descriptor with the mode it may be used in; an error pointer otherwise.
static struct bpf_map *map_from_fd(u32 ufd, struct fd *f, fmode_t *mode)
{
	*f = fdget(ufd);
	// On success the caller holds the descriptor and must call fdput on each way out. On failure
	// it is already released and the caller just returns the error.
	struct bpf_map *map = __bpf_map_get(fd_file(*f));
	if (IS_ERR(map)) {
		fdput(*f);
		return map;
	}
	*mode = map_user_mode(map, *f);
	return map;
}

int map_lookup_elem(union bpf_attr *attr)
{
	u64 flags = attr->flags;
	struct fd f;
	fmode_t mode;
	void *key, *value;
	u32 value_size;
	int err;

	// BPF_F_LOCK is the one flag a lookup knows, and further down it is accepted only if the value
	// has a spin lock.
	if (flags & ~BPF_F_LOCK)
		return -EINVAL;
	struct bpf_map *map = map_from_fd(attr->map_fd, &f, &mode);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!(mode & FMODE_READ)) {
		err = -EPERM;
		goto err_put;
	}
	if ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		err = -EINVAL;
		goto err_put;
	}
	key = copy_key_from_attr(attr->key, map->key_size, false);
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	value_size = bpf_map_value_size(map);
	value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!value) {
		err = -ENOMEM;
		goto free_key;
	}
	if (map->map_type == BPF_MAP_TYPE_BLOOM_FILTER) {
		// A membership test: the value given is the element looked for.
		if (copy_from_user(value, u64_to_uptr(attr->value), value_size))
			err = -EFAULT;
		else
			err = bpf_map_copy_value(map, key, value, flags);
		goto free_value;
	}
	err = bpf_map_copy_value(map, key, value, flags);
	if (err)
		goto free_value;
	// The value goes to user space only after a successful copy, so a missing key leaves the
	// user's buffer untouched.
	err = copy_to_user(u64_to_uptr(attr->value), value, value_size) ? -EFAULT : 0;
free_value:
	kvfree(value);
free_key:
	kvfree(key);
err_put:
	fdput(f);
	return err;
}

int map_update_elem(union bpf_attr *attr, bpfptr_t uattr)
{
	struct fd f;
	fmode_t mode;
	void *key, *value;
	int err;

	struct bpf_map *map = map_from_fd(attr->map_fd, &f, &mode);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	map_writer_enter(map);
	if (!(mode & FMODE_WRITE)) {
		err = -EPERM;
		goto err_put;
	}
	// Unlike the lookup, other flag bits are not refused here but passed on to the type's update.
	if ((attr->flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		err = -EINVAL;
		goto err_put;
	}
	// Key and value are read from the same side, user or kernel, that the attributes came from.
	key = copy_key_from_attr(attr->key, map->key_size, uattr.is_kernel);
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	{
		u32 value_size = bpf_map_value_size(map);
		value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
		if (!value) {
			err = -ENOMEM;
			goto free_key;
		}
		if (copy_from_bpfptr(value, make_bpfptr(attr->value, uattr.is_kernel), value_size))
			err = -EFAULT;
		else
			err = bpf_map_update_value(map, fd_file(f), key, value, attr->flags);
		kvfree(value);
	}
free_key:
	kvfree(key);
err_put:
	map_writer_leave(map);
	fdput(f);
	return err;
}

int map_delete_elem(union bpf_attr *attr, bpfptr_t uattr)
{
	struct fd f;
	fmode_t mode;
	void *key;
	int err;

	struct bpf_map *map = map_from_fd(attr->map_fd, &f, &mode);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	map_writer_enter(map);
	if (!(mode & FMODE_WRITE)) {
		err = -EPERM;
		goto err_put;
	}
	key = copy_key_from_attr(attr->key, map->key_size, uattr.is_kernel);
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY) {
		// Program slots change under a sleeping lock: no RCU read section.
		err = (int)map->ops->map_delete_elem(map, key);
	} else {
		rcu_read_lock();
		err = (int)map->ops->map_delete_elem(map, key);
		rcu_read_unlock();
	}
	if (map_holds_maps(map))
		synchronize_rcu();
	kvfree(key);
err_put:
	map_writer_leave(map);
	fdput(f);
	return err;
}

int map_get_next_key(union bpf_attr *attr)
{
	struct fd f;
	fmode_t mode;
	void *key = nullptr, *next_key;
	int err;

	struct bpf_map *map = map_from_fd(attr->map_fd, &f, &mode);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!(mode & FMODE_READ)) {
		err = -EPERM;
		goto err_put;
	}
	// A null key pointer asks for the first key: key stays null and is passed on that way.
	if (attr->key) {
		key = copy_key_from_attr(attr->key, map->key_size, false);
		if (IS_ERR(key)) {
			err = (int)PTR_ERR(key);
			goto err_put;
		}
	}
	// A map without keys still gets one byte, so the type is handed a pointer to real memory.
	next_key = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER);
	if (!next_key) {
		err = -ENOMEM;
		goto free_key;
	}
	rcu_read_lock();
	err = map->ops->map_get_next_key(map, key, next_key);
	rcu_read_unlock();
	if (!err && copy_to_user(u64_to_uptr(attr->next_key), next_key, map->key_size))
		err = -EFAULT;
	kvfree(next_key);
free_key:
	kvfree(key);
err_put:
	fdput(f);
	return err;
}

int map_lookup_and_delete_elem(union bpf_attr *attr)
{
	u64 flags = attr->flags;
	struct fd f;
	fmode_t mode;
	void *key, *value;
	u32 value_size;
	int err;

	if (flags & ~BPF_F_LOCK)
		return -EINVAL;
	struct bpf_map *map = map_from_fd(attr->map_fd, &f, &mode);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	map_writer_enter(map);
	// The command both reads and removes, so a descriptor limited to either is refused.
	if (!(mode & FMODE_READ) || !(mode & FMODE_WRITE)) {
		err = -EPERM;
		goto err_put;
	}
	// Queues and stacks take no flags here, not even the BPF_F_LOCK that passed the first test.
	if (attr->flags && (map->map_type == BPF_MAP_TYPE_QUEUE || map->map_type == BPF_MAP_TYPE_STACK)) {
		err = -EINVAL;
		goto err_put;
	}
	if ((attr->flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		err = -EINVAL;
		goto err_put;
	}
	key = copy_key_from_attr(attr->key, map->key_size, false);
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	value_size = bpf_map_value_size(map);
	value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!value) {
		err = -ENOMEM;
		goto free_key;
	}
	// The answer for types outside both branches, and for a hash type that lacks the operation.
	err = -ENOTSUPP;
	if (map->map_type == BPF_MAP_TYPE_QUEUE || map->map_type == BPF_MAP_TYPE_STACK) {
		err = (int)map->ops->map_pop_elem(map, value);
	} else if (map->map_type == BPF_MAP_TYPE_HASH || map->map_type == BPF_MAP_TYPE_PERCPU_HASH ||
		   map->map_type == BPF_MAP_TYPE_LRU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH) {
		if (map->ops->map_lookup_and_delete_elem) {
			rcu_read_lock();
			err = map->ops->map_lookup_and_delete_elem(map, key, value, attr->flags);
			rcu_read_unlock();
		}
	}
	// The element has left the map by this point; a failed copy does not put it back.
	if (!err && copy_to_user(u64_to_uptr(attr->value), value, value_size))
		err = -EFAULT;
	kvfree(value);
free_key:
	kvfree(key);
err_put:
	map_writer_leave(map);
	fdput(f);
	return err;
}

int map_freeze(const union bpf_attr *attr)
{
	struct fd f;
	fmode_t mode;
	int err = 0;

	struct bpf_map *map = map_from_fd(attr->map_fd, &f, &mode);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	// Struct_ops maps and maps whose values hold special fields cannot be frozen, whatever the
	// descriptor's mode.
	if (map->map_type == BPF_MAP_TYPE_STRUCT_OPS || !IS_ERR_OR_NULL(map->record)) {
		fdput(f);
		return -ENOTSUPP;
	}
	if (!(mode & FMODE_WRITE)) {
		fdput(f);
		return -EPERM;
	}
	mutex_lock(&map->freeze_mutex);
	// A writable mapping counts as an active writer, so it must be unmapped first. Freezing twice
	// normally ends at -EPERM above, as map_user_mode drops write access for a frozen map; the
	// frozen test here catches a freeze that got in between.
	if (bpf_map_write_active(map) || READ_ONCE(map->frozen))
		err = -EBUSY;
	else
		WRITE_ONCE(map->frozen, 1);
	mutex_unlock(&map->freeze_mutex);
	fdput(f);
	return err;
}

// ---- Batch commands ----

static int batch_put_count(union bpf_attr __user *uattr, size_t off, u32 v)
{
	bpf_be32 raw;
	raw = v;
	return copy_to_user((char __user *)uattr + off, &raw, sizeof(raw)) ? -EFAULT : 0;
}

// Lets the batch commands write the count alone and leave the rest of the user's attributes as
// they were.
#define BATCH_COUNT_OFF __builtin_offsetof(union bpf_attr, batch.count)

int generic_map_delete_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	void __user *keys = u64_to_uptr(attr->batch.keys);
	u32 cp, max_count;
	int err = 0;
	void *key;

	if (attr->batch.elem_flags & ~BPF_F_LOCK)
		return -EINVAL;
	if ((attr->batch.elem_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	max_count = attr->batch.count;
	// An empty batch succeeds without touching the user's count.
	if (!max_count)
		return 0;
	// Written as zero first, so an early failure does not leave the requested number looking like
	// progress. It also finds an unwritable attribute block before any element is removed.
	if (batch_put_count(uattr, BATCH_COUNT_OFF, 0))
		return -EFAULT;
	key = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
	if (!key)
		return -ENOMEM;
	for (cp = 0; cp < max_count; cp++) {
		// Keys lie packed one after another: with 8-byte keys the third, cp 2, is read at offset
		// 16.
		if (copy_from_user(key, (char __user *)keys + cp * map->key_size, map->key_size)) {
			err = -EFAULT;
			break;
		}
		rcu_read_lock();
		err = (int)map->ops->map_delete_elem(map, key);
		rcu_read_unlock();
		if (err)
			break;
		cond_resched();
	}
	// cp is the number of elements done and also the index of the one that failed. If the fourth
	// key fails, the user sees 3.
	if (batch_put_count(uattr, BATCH_COUNT_OFF, cp))
		err = -EFAULT;
	kvfree(key);
	// One wait covers the whole batch, as the loop itself does not wait after each removal.
	if (map_holds_maps(map))
		synchronize_rcu();
	return err;
}

int generic_map_update_batch(struct bpf_map *map, struct file *map_file, const union bpf_attr *attr,
			     union bpf_attr __user *uattr)
{
	void __user *values = u64_to_uptr(attr->batch.values);
	void __user *keys = u64_to_uptr(attr->batch.keys);
	u32 value_size, cp, max_count;
	void *key, *value;
	int err = 0;

	if (attr->batch.elem_flags & ~BPF_F_LOCK)
		return -EINVAL;
	if ((attr->batch.elem_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	value_size = bpf_map_value_size(map);
	max_count = attr->batch.count;
	if (!max_count)
		return 0;
	if (batch_put_count(uattr, BATCH_COUNT_OFF, 0))
		return -EFAULT;
	key = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
	if (!key)
		return -ENOMEM;
	value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!value) {
		kvfree(key);
		return -ENOMEM;
	}
	for (cp = 0; cp < max_count; cp++) {
		// Set in advance for the two copies below, which share one exit. The update then
		// overwrites it.
		err = -EFAULT;
		if (copy_from_user(key, (char __user *)keys + cp * map->key_size, map->key_size) ||
		    copy_from_user(value, (char __user *)values + cp * value_size, value_size))
			break;
		err = bpf_map_update_value(map, map_file, key, value, attr->batch.elem_flags);
		if (err)
			break;
		cond_resched();
	}
	// Reported after success and failure alike, so the caller knows where to resume.
	if (batch_put_count(uattr, BATCH_COUNT_OFF, cp))
		err = -EFAULT;
	kvfree(value);
	kvfree(key);
	return err;
}

// Reads a map in portions. in_batch holds the last key of the previous call, or is null to start
// at the beginning; out_batch receives the key to pass next time. Elements changed between calls
// are not held still.
int generic_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	void __user *uobatch = u64_to_uptr(attr->batch.out_batch);
	void __user *ubatch = u64_to_uptr(attr->batch.in_batch);
	void __user *values = u64_to_uptr(attr->batch.values);
	void __user *keys = u64_to_uptr(attr->batch.keys);
	void *buf, *buf_prevkey, *prev_key, *key, *value;
	u32 value_size, cp, max_count;
	int err;

	if (attr->batch.elem_flags & ~BPF_F_LOCK)
		return -EINVAL;
	if ((attr->batch.elem_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	value_size = bpf_map_value_size(map);
	max_count = attr->batch.count;
	if (!max_count)
		return 0;
	if (batch_put_count(uattr, BATCH_COUNT_OFF, 0))
		return -EFAULT;
	buf_prevkey = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
	if (!buf_prevkey)
		return -ENOMEM;
	// One buffer for a key with its value behind it: a 4-byte key and an 8-byte value take 12
	// bytes, with the value at offset 4.
	buf = kvmalloc(map->key_size + value_size, GFP_USER | __GFP_NOWARN);
	if (!buf) {
		kvfree(buf_prevkey);
		return -ENOMEM;
	}
	err = -EFAULT;
	prev_key = nullptr;
	if (ubatch && copy_from_user(buf_prevkey, ubatch, map->key_size))
		goto free_buf;
	key = buf;
	value = (char *)key + map->key_size;
	if (ubatch)
		prev_key = buf_prevkey;

	// The header does not advance cp, because elements that are skipped must not use up a slot in
	// the user's arrays.
	for (cp = 0; cp < max_count;) {
		rcu_read_lock();
		// Past the last key the type returns -ENOENT, which ends the loop and is also the result.
		// The caller must therefore still take the elements counted when it sees that error.
		err = map->ops->map_get_next_key(map, prev_key, key);
		rcu_read_unlock();
		if (err)
			break;
		err = bpf_map_copy_value(map, key, value, attr->batch.elem_flags);
		// The element was removed between finding its key and copying its value. It is skipped and
		// the walk goes on from its key.
		if (err == -ENOENT)
			goto next_key;
		if (err)
			goto free_buf;
		if (copy_to_user((char __user *)keys + cp * map->key_size, key, map->key_size) ||
		    copy_to_user((char __user *)values + cp * value_size, value, value_size)) {
			err = -EFAULT;
			goto free_buf;
		}
		cp++;
next_key:
		// On a first pass without in_batch there is no previous key yet, so the second buffer
		// joins in here. After the swap prev_key is buf and key is buf_prevkey, and they trade
		// places each round. value is not swapped and stays behind the key area of buf.
		if (!prev_key)
			prev_key = buf_prevkey;
		// The key just visited is where the next search starts.
		{
			void *t = prev_key;
			prev_key = key;
			key = t;
		}
		cond_resched();
	}
	// A fault leaves the count at the zero written at the start.
	if (err == -EFAULT)
		goto free_buf;
	// The cursor is written only if something was returned, which also guarantees that prev_key is
	// set.
	if (batch_put_count(uattr, BATCH_COUNT_OFF, cp) ||
	    (cp && copy_to_user(uobatch, prev_key, map->key_size)))
		err = -EFAULT;
free_buf:
	kvfree(buf_prevkey);
	kvfree(buf);
	return err;
}

int bpf_map_do_batch(const union bpf_attr *attr, union bpf_attr __user *uattr, int cmd)
{
	// Lookup-and-delete is in both groups, so it needs a descriptor that allows reading and
	// writing.
	bool has_read = cmd == BPF_MAP_LOOKUP_BATCH || cmd == BPF_MAP_LOOKUP_AND_DELETE_BATCH;
	bool has_write = cmd != BPF_MAP_LOOKUP_BATCH;
	struct fd f;
	fmode_t mode;
	int err;

	struct bpf_map *map = map_from_fd(attr->batch.map_fd, &f, &mode);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (has_write)
		map_writer_enter(map);
	if ((has_read && !(mode & FMODE_READ)) || (has_write && !(mode & FMODE_WRITE))) {
		err = -EPERM;
		goto err_put;
	}
	// The answer when the map type does not offer the requested batch operation.
	err = -ENOTSUPP;
	switch (cmd) {
	case BPF_MAP_LOOKUP_BATCH:
		if (map->ops->map_lookup_batch)
			err = map->ops->map_lookup_batch(map, attr, uattr);
		break;
	case BPF_MAP_LOOKUP_AND_DELETE_BATCH:
		if (map->ops->map_lookup_and_delete_batch)
			err = map->ops->map_lookup_and_delete_batch(map, attr, uattr);
		break;
	case BPF_MAP_UPDATE_BATCH:
		if (map->ops->map_update_batch)
			err = map->ops->map_update_batch(map, fd_file(f), attr, uattr);
		break;
	// Deletion is the default branch, so a command other than the three above ends up here, and
	// has_write already treats it as a writer.
	default:
		if (map->ops->map_delete_batch)
			err = map->ops->map_delete_batch(map, attr, uattr);
		break;
	}
err_put:
	// Uses the same condition as the entry above, so the writer count stays balanced on the -EPERM
	// path too.
	if (has_write)
		map_writer_leave(map);
	fdput(f);
	return err;
}
