/*
 * The helpers programs call (kernel/bpf/helpers.cpp), ring buffers
 * (kernel/bpf/ringbuf.cpp), local storage (kernel/bpf/local_storage.cpp)
 * and program-owned CPU sets (kernel/bpf/cpumask.cpp).
 *
 * Every helper takes five 64-bit arguments and returns one 64-bit value;
 * pointers and 32-bit quantities sit in the low half.
 */
#pragma once

#include <zelvo/bpf.h>
#include <zelvo/hrtimer.h>
#include <zelvo/irq_work.h>
#include <zelvo/wait.h>
#include <zelvo/refcount.h>
#include <zelvo/bpf_mem_alloc.h>

struct task_struct;
struct cgroup;

/* Helper ids of the instruction set's helper namespace that this file hands out. */
enum bpf_func_id {
	BPF_FUNC_map_lookup_elem = 1,
	BPF_FUNC_map_update_elem = 2,
	BPF_FUNC_map_delete_elem = 3,
	BPF_FUNC_ktime_get_ns = 5,
	BPF_FUNC_trace_printk = 6,
	BPF_FUNC_get_prandom_u32 = 7,
	BPF_FUNC_get_smp_processor_id = 8,
	BPF_FUNC_tail_call = 12,
	BPF_FUNC_get_current_task = 35,
	BPF_FUNC_get_numa_node_id = 42,
	BPF_FUNC_get_current_cgroup_id = 80,
	BPF_FUNC_map_push_elem = 87,
	BPF_FUNC_map_pop_elem = 88,
	BPF_FUNC_map_peek_elem = 89,
	BPF_FUNC_spin_lock = 93,
	BPF_FUNC_spin_unlock = 94,
	BPF_FUNC_strtol = 105,
	BPF_FUNC_strtoul = 106,
	BPF_FUNC_probe_read_user = 112,
	BPF_FUNC_probe_read_kernel = 113,
	BPF_FUNC_probe_read_user_str = 114,
	BPF_FUNC_probe_read_kernel_str = 115,
	BPF_FUNC_jiffies64 = 118,
	BPF_FUNC_get_current_ancestor_cgroup_id = 123,
	BPF_FUNC_ktime_get_boot_ns = 125,
	BPF_FUNC_ringbuf_output = 130,
	BPF_FUNC_ringbuf_reserve = 131,
	BPF_FUNC_ringbuf_submit = 132,
	BPF_FUNC_ringbuf_discard = 133,
	BPF_FUNC_ringbuf_query = 134,
	BPF_FUNC_snprintf_btf = 149,
	BPF_FUNC_per_cpu_ptr = 153,
	BPF_FUNC_this_cpu_ptr = 154,
	BPF_FUNC_get_current_task_btf = 158,
	BPF_FUNC_for_each_map_elem = 164,
	BPF_FUNC_snprintf = 165,
	BPF_FUNC_sys_bpf = 166,
	BPF_FUNC_btf_find_by_name_kind = 167,
	BPF_FUNC_sys_close = 168,
	BPF_FUNC_timer_init = 169,
	BPF_FUNC_timer_set_callback = 170,
	BPF_FUNC_timer_start = 171,
	BPF_FUNC_timer_cancel = 172,
	BPF_FUNC_task_pt_regs = 175,
	BPF_FUNC_trace_vprintk = 177,
	BPF_FUNC_kallsyms_lookup_name = 179,
	BPF_FUNC_loop = 181,
	BPF_FUNC_strncmp = 182,
	BPF_FUNC_kptr_xchg = 194,
	BPF_FUNC_map_lookup_percpu_elem = 195,
	BPF_FUNC_dynptr_from_mem = 197,
	BPF_FUNC_ringbuf_reserve_dynptr = 198,
	BPF_FUNC_ringbuf_submit_dynptr = 199,
	BPF_FUNC_ringbuf_discard_dynptr = 200,
	BPF_FUNC_dynptr_read = 201,
	BPF_FUNC_dynptr_write = 202,
	BPF_FUNC_dynptr_data = 203,
	BPF_FUNC_ktime_get_tai_ns = 208,
	BPF_FUNC_user_ringbuf_drain = 209,
	BPF_FUNC_cgrp_storage_get = 210,
	BPF_FUNC_cgrp_storage_delete = 211,
};

/* The prototype of a helper id for any program type, or null (capabilities tested now). */
const struct bpf_func_proto *bpf_base_func_proto(int func_id);

/* Helper prototypes other program types hand out through their own lookups. */
extern const struct bpf_func_proto bpf_get_current_pid_tgid_proto;
extern const struct bpf_func_proto bpf_get_current_uid_gid_proto;
extern const struct bpf_func_proto bpf_get_current_comm_proto;
extern const struct bpf_func_proto bpf_ktime_get_coarse_ns_proto;
extern const struct bpf_func_proto bpf_get_smp_processor_id_proto;
extern const struct bpf_func_proto bpf_perf_event_output_proto;

/* ---- Helpers ---- */

#define BPF_HELPER(name) u64 name(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
BPF_HELPER(bpf_map_lookup_elem);
BPF_HELPER(bpf_map_update_elem);
BPF_HELPER(bpf_map_delete_elem);
BPF_HELPER(bpf_map_push_elem);
BPF_HELPER(bpf_map_pop_elem);
BPF_HELPER(bpf_map_peek_elem);
BPF_HELPER(bpf_map_lookup_percpu_elem);
BPF_HELPER(bpf_ktime_get_ns);
BPF_HELPER(bpf_ktime_get_boot_ns);
BPF_HELPER(bpf_ktime_get_tai_ns);
BPF_HELPER(bpf_ktime_get_coarse_ns);
BPF_HELPER(bpf_jiffies64);
BPF_HELPER(bpf_get_smp_processor_id);
BPF_HELPER(bpf_get_numa_node_id);
BPF_HELPER(bpf_get_current_pid_tgid);
BPF_HELPER(bpf_get_current_uid_gid);
BPF_HELPER(bpf_get_current_comm);
BPF_HELPER(bpf_get_current_cgroup_id);
BPF_HELPER(bpf_get_current_ancestor_cgroup_id);
BPF_HELPER(bpf_per_cpu_ptr);
BPF_HELPER(bpf_this_cpu_ptr);
BPF_HELPER(bpf_kptr_xchg);
BPF_HELPER(bpf_strtol);
BPF_HELPER(bpf_strtoul);
BPF_HELPER(bpf_strncmp);
BPF_HELPER(bpf_snprintf);
BPF_HELPER(bpf_spin_lock);
BPF_HELPER(bpf_spin_unlock);
BPF_HELPER(bpf_timer_init);
BPF_HELPER(bpf_timer_set_callback);
BPF_HELPER(bpf_timer_start);
BPF_HELPER(bpf_timer_cancel);
BPF_HELPER(bpf_loop);
BPF_HELPER(bpf_for_each_map_elem);
BPF_HELPER(bpf_dynptr_from_mem);
BPF_HELPER(bpf_dynptr_read);
BPF_HELPER(bpf_dynptr_write);
BPF_HELPER(bpf_dynptr_data);
BPF_HELPER(bpf_perf_event_output);
BPF_HELPER(bpf_ringbuf_output);
BPF_HELPER(bpf_ringbuf_reserve);
BPF_HELPER(bpf_ringbuf_submit);
BPF_HELPER(bpf_ringbuf_discard);
BPF_HELPER(bpf_ringbuf_query);
BPF_HELPER(bpf_ringbuf_reserve_dynptr);
BPF_HELPER(bpf_ringbuf_submit_dynptr);
BPF_HELPER(bpf_ringbuf_discard_dynptr);
BPF_HELPER(bpf_user_ringbuf_drain);
BPF_HELPER(bpf_cgrp_storage_get);
BPF_HELPER(bpf_cgrp_storage_delete);

/* Base bits of the string-to-integer flags. */
#define BPF_STRTOX_BASE_MASK 0x1FU

/* ---- Formatted output ---- */

#define MAX_BPRINTF_VARARGS 12
#define MAX_BPRINTF_BIN_ARGS 512
#define MAX_BPRINTF_BUF 1024
#define MAX_BPRINTF_NEST_LEVEL 3

/* What a preparation asks for and what it hands out. */
struct bpf_bprintf_data {
	u32 *bin_args;
	char *buf;
	bool get_bin_args;
	bool get_buf;
};
/* Checks a format and converts its raw arguments: 0 or a negative error. */
int bpf_bprintf_prepare(const char *fmt, u32 fmt_size, const u64 *raw_args, u32 num_args,
			struct bpf_bprintf_data *data);
void bpf_bprintf_release(struct bpf_bprintf_data *data);

/* ---- Spin locks and timers inside map values ---- */

struct bpf_spin_lock {
	u32 val;
};
static_assert(sizeof(struct bpf_spin_lock) == 4);

/* Copies a map value under the spin lock of the source (lock_src) or of the destination. */
void copy_map_value_locked(struct bpf_map *map, void *dst, void *src, bool lock_src);

/* The record a timer slot points to. */
struct bpf_hrtimer {
	struct bpf_map *map;
	/* Holds a reference while a callback is armed. */
	struct bpf_prog *prog;
	void *callback_fn;
	/* The map value that holds the slot. */
	void *value;
	struct callback_head rcu;
	struct hrtimer timer;
	/* Cancellations of this timer in progress. */
	atomic_t cancelling;
};
/*
 * The timer slot of a map value: the record, then the lock guarding the
 * pointer (16 bytes in the value; values of allocated elements are only
 * 4-byte aligned).
 */
struct bpf_timer_kern {
	struct bpf_hrtimer *timer;
	struct bpf_spin_lock lock;
};
static_assert(sizeof(struct bpf_timer_kern) <= 16);
/* Detaches and frees the timer of a value being deleted or a map being freed. */
void bpf_timer_slot_free(void *slot);

/* ---- Dynamic pointers ---- */

#define DYNPTR_MAX_SIZE 0xffffffU
#define DYNPTR_SIZE_MASK 0xffffffU
#define DYNPTR_TYPE_SHIFT 28
#define DYNPTR_TYPE_MASK 0x7U
#define DYNPTR_RDONLY_BIT (1U << 31)

struct alignas(8) bpf_dynptr_kern {
	void *data;
	u32 size;
	u32 offset;
};
static_assert(sizeof(struct bpf_dynptr_kern) == 16 || sizeof(void *) != 4);

void bpf_dynptr_init(struct bpf_dynptr_kern *ptr, void *data, enum bpf_dynptr_type type, u32 offset, u32 size);
void bpf_dynptr_set_null(struct bpf_dynptr_kern *ptr);
void bpf_dynptr_set_rdonly(struct bpf_dynptr_kern *ptr);
u32 __bpf_dynptr_size(const struct bpf_dynptr_kern *ptr);
/* 0 when len bytes at offset lie inside, else -E2BIG. */
int bpf_dynptr_check_off_len(const struct bpf_dynptr_kern *ptr, u32 offset, u32 len);

/* ---- Kernel functions ---- */

/* The kernel side of the list and tree fields of program-allocated objects. */
struct bpf_list_head_kern {
	struct list_head head;
};
struct bpf_list_node_kern {
	struct list_head list_head;
	void *owner;
};
struct bpf_rb_root_kern {
	struct rb_root_cached root;
};
struct bpf_rb_node_kern {
	struct rb_node rb_node;
	void *owner;
};

void *bpf_obj_new(u32 size, const struct btf_record *rec);
void bpf_obj_free_ref(void *obj, const struct btf_record *rec);
void *bpf_obj_ref_get(void *obj, const struct btf_record *rec);
int bpf_list_add_first(struct bpf_list_head_kern *head, struct bpf_list_node_kern *node);
int bpf_list_add_last(struct bpf_list_head_kern *head, struct bpf_list_node_kern *node);
struct bpf_list_node_kern *bpf_list_take_first(struct bpf_list_head_kern *head);
struct bpf_list_node_kern *bpf_list_take_last(struct bpf_list_head_kern *head);
struct bpf_rb_node_kern *bpf_tree_remove(struct bpf_rb_root_kern *root, struct bpf_rb_node_kern *node);
typedef bool (*bpf_tree_less_t)(struct bpf_rb_node_kern *a, const struct bpf_rb_node_kern *b);
int bpf_tree_insert(struct bpf_rb_root_kern *root, struct bpf_rb_node_kern *node, bpf_tree_less_t less);
struct bpf_rb_node_kern *bpf_tree_leftmost(struct bpf_rb_root_kern *root);
struct task_struct *bpf_task_ref_get(struct task_struct *p);
void bpf_task_ref_put(struct task_struct *p);
struct task_struct *bpf_task_by_pid(s32 pid);
struct cgroup *bpf_cgroup_ref_get(struct cgroup *cgrp);
void bpf_cgroup_ref_put(struct cgroup *cgrp);
struct cgroup *bpf_cgroup_ref_ancestor(struct cgroup *cgrp, int level);
struct cgroup *bpf_cgroup_by_id(u64 cgid);
bool bpf_task_in_cgroup(struct task_struct *task, struct cgroup *ancestor);
void *bpf_dynptr_view(const struct bpf_dynptr_kern *ptr, u32 offset, void *buffer, u32 buffer_sz);
void *bpf_dynptr_view_rw(const struct bpf_dynptr_kern *ptr, u32 offset, void *buffer, u32 buffer_sz);
int bpf_dynptr_narrow(struct bpf_dynptr_kern *ptr, u32 start, u32 end);
bool bpf_dynptr_null_test(const struct bpf_dynptr_kern *ptr);
bool bpf_dynptr_rdonly_test(const struct bpf_dynptr_kern *ptr);
s64 bpf_dynptr_length(const struct bpf_dynptr_kern *ptr);
int bpf_dynptr_copy_rec(const struct bpf_dynptr_kern *ptr, struct bpf_dynptr_kern *clone);
void *bpf_ctx_as_kernel(void *obj);
void *bpf_cast_readonly(void *obj);
void bpf_rcu_read_lock(void);
void bpf_rcu_read_unlock(void);

/* ---- Ring buffers ---- */

#define BPF_RB_NO_WAKEUP 1ULL
#define BPF_RB_FORCE_WAKEUP 2ULL
#define BPF_RB_AVAIL_DATA 0
#define BPF_RB_RING_SIZE 1
#define BPF_RB_CONS_POS 2
#define BPF_RB_PROD_POS 3
#define BPF_RINGBUF_BUSY_BIT (1U << 31)
#define BPF_RINGBUF_DISCARD_BIT (1U << 30)
#define BPF_RINGBUF_HDR_SZ 8
#define RINGBUF_MAX_RECORD_SZ 0x3fffffffU
/* Page 0 is the kernel's own; user mappings start at page 1, the data at page 3. */
#define RINGBUF_PGOFF 1
#define RINGBUF_NR_META_PAGES 3

/* A record's header in the data area. */
struct bpf_ringbuf_hdr {
	u32 len;
	u32 pg_off;
};
static_assert(sizeof(struct bpf_ringbuf_hdr) == 8);

struct page;
struct bpf_ringbuf {
	struct wait_queue_head waitq;
	struct irq_work work;
	u64 mask;
	struct page **pages;
	int nr_pages;
	atomic_t busy;
	/* Page 1, page 2, then the data area twice. */
	alignas(4096) unsigned long consumer_pos;
	alignas(4096) unsigned long producer_pos;
	unsigned long pending_pos;
	alignas(4096) char data[];
};

extern const struct bpf_map_ops ringbuf_map_ops;
extern const struct bpf_map_ops user_ringbuf_map_ops;
/* The ring buffer of a ring-buffer map (for tests and the memory-mapping code). */
struct bpf_ringbuf *bpf_ringbuf_of(struct bpf_map *map);

/* ---- Local storage ---- */

#define BPF_LOCAL_STORAGE_CACHE_SIZE 16

struct bpf_local_storage_map_bucket {
	struct hlist_head list;
	raw_spinlock_t lock;
};

struct bpf_local_storage_map {
	struct bpf_map map;
	struct bpf_local_storage_map_bucket *buckets;
	u32 bucket_log;
	u16 elem_size;
	u16 cache_idx;
	struct bpf_mem_alloc selem_ma;
	struct bpf_mem_alloc storage_ma;
	bool bpf_ma;
};

/*
 * The value sits 8 bytes into the record; the object allocator's one-word
 * header leaves the elements themselves only 4-byte aligned.
 */
struct bpf_local_storage_data {
	struct bpf_local_storage_map *smap;
	u32 pad;
	u8 data[];
};
static_assert(__builtin_offsetof(struct bpf_local_storage_data, data) == 8);

struct bpf_local_storage;
struct bpf_local_storage_elem {
	struct hlist_node map_node;
	struct hlist_node snode;
	struct bpf_local_storage *local_storage;
	struct callback_head rcu;
	/* Starts a 32-byte line of its own, after the links. */
	u32 line_pad;
	struct bpf_local_storage_data sdata;
};
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bpf_local_storage_elem, sdata) == 32);
/* The element header: the record rounded to whole 32-byte lines. */
#define BPF_LOCAL_STORAGE_ELEM_HDR_SIZE ((u32)(sizeof(struct bpf_local_storage_elem) + 31) & ~31U)

struct bpf_local_storage {
	struct bpf_local_storage_data *cache[BPF_LOCAL_STORAGE_CACHE_SIZE];
	struct bpf_local_storage_map *smap;
	struct hlist_head list;
	void *owner;
	struct callback_head rcu;
	raw_spinlock_t lock;
};

struct bpf_local_storage_cache {
	spinlock_t idx_lock;
	u64 idx_usage_counts[BPF_LOCAL_STORAGE_CACHE_SIZE];
};

/* The largest value: the 16-bit element size less the element header. */
#define BPF_LOCAL_STORAGE_MAX_VALUE_SIZE (0xffffU - BPF_LOCAL_STORAGE_ELEM_HDR_SIZE)

int bpf_local_storage_map_alloc_check(union bpf_attr *attr);
struct bpf_map *bpf_local_storage_map_alloc(union bpf_attr *attr, struct bpf_local_storage_cache *cache,
					    bool bpf_ma);
void bpf_local_storage_map_free(struct bpf_map *map, struct bpf_local_storage_cache *cache, int *busy_counter);
int bpf_local_storage_map_check_btf(const struct bpf_map *map, const struct btf *btf,
				    const struct btf_type *key_type, const struct btf_type *value_type);
u64 bpf_local_storage_map_mem_usage(const struct bpf_map *map);
struct bpf_local_storage_data *bpf_local_storage_lookup(struct bpf_local_storage *local_storage,
							struct bpf_local_storage_map *smap, bool cacheit_lockit);
struct bpf_local_storage_data *bpf_local_storage_update(void *owner, struct bpf_local_storage_map *smap,
							void *value, u64 map_flags, gfp_t gfp_flags);
void bpf_selem_unlink(struct bpf_local_storage_elem *selem, bool reuse_now);
void bpf_local_storage_destroy(struct bpf_local_storage *local_storage);
struct bpf_local_storage_elem *bpf_selem_alloc(struct bpf_local_storage_map *smap, void *owner, void *value,
					       bool charge_mem, gfp_t gfp_flags);
void bpf_selem_free(struct bpf_local_storage_elem *selem, struct bpf_local_storage_map *smap, bool reuse_now);
/* Links an element into its map, and (storage lock held or storage unpublished) into a storage. */
void bpf_selem_link_map(struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *selem);
void bpf_selem_link_storage_nolock(struct bpf_local_storage *local_storage, struct bpf_local_storage_elem *selem);
int bpf_local_storage_alloc(void *owner, struct bpf_local_storage_map *smap,
			    struct bpf_local_storage_elem *first_selem, gfp_t gfp_flags);
void bpf_local_storage_free(struct bpf_local_storage *local_storage, struct bpf_local_storage_map *smap,
			    bool bpf_ma, bool reuse_now);

extern const struct bpf_map_ops task_storage_map_ops;
extern const struct bpf_map_ops cgrp_storage_map_ops;
/* Cgroup storage operations running on this processor: a second one is a re-entry. */
extern int bpf_cgrp_storage_busy;
/* Called when a task or a cgroup is freed. */
void bpf_task_storage_free(struct task_struct *task);
void bpf_cgrp_storage_free(struct cgroup *cgroup);

/* ---- Program-owned CPU sets ---- */

struct bpf_cpus {
	u32 mask;
	refcount_t usage;
};

/* Start-up: the sets' allocator and the kernel-function registrations (late level). */
int bpf_cpus_kfunc_init(void);
/* Start-up: the generic kernel-function sets and their destructors (late level). */
int bpf_kfunc_sets_init(void);

struct bpf_cpus *bpf_cpus_new(void);
struct bpf_cpus *bpf_cpus_get(struct bpf_cpus *cpus);
void bpf_cpus_put(struct bpf_cpus *cpus);
u32 bpf_cpus_first(const u32 *mask);
u32 bpf_cpus_first_unset(const u32 *mask);
u32 bpf_cpus_first_common(const u32 *a, const u32 *b);
void bpf_cpus_add(u32 cpu, struct bpf_cpus *cpus);
void bpf_cpus_remove(u32 cpu, struct bpf_cpus *cpus);
bool bpf_cpus_has(u32 cpu, const u32 *mask);
bool bpf_cpus_test_add(u32 cpu, struct bpf_cpus *cpus);
bool bpf_cpus_test_remove(u32 cpu, struct bpf_cpus *cpus);
void bpf_cpus_fill(struct bpf_cpus *cpus);
void bpf_cpus_reset(struct bpf_cpus *cpus);
bool bpf_cpus_intersect(struct bpf_cpus *dst, const u32 *a, const u32 *b);
void bpf_cpus_union(struct bpf_cpus *dst, const u32 *a, const u32 *b);
void bpf_cpus_symdiff(struct bpf_cpus *dst, const u32 *a, const u32 *b);
bool bpf_cpus_same(const u32 *a, const u32 *b);
bool bpf_cpus_overlap(const u32 *a, const u32 *b);
bool bpf_cpus_within(const u32 *a, const u32 *b);
bool bpf_cpus_none(const u32 *mask);
bool bpf_cpus_all(const u32 *mask);
void bpf_cpus_assign(struct bpf_cpus *dst, const u32 *src);
u32 bpf_cpus_pick(const u32 *mask);
u32 bpf_cpus_pick_common(const u32 *a, const u32 *b);
