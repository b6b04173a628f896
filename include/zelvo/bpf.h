/*
 * The BPF runtime (kernel/bpf/): programs and their interpreter.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>
#include <zelvo/atomic.h>

#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/mutex.h>
#include <zelvo/workqueue.h>
#include <zelvo/err.h>
#include <zelvo/spinlock.h>
#include <uapi/bpf.h>
#include <zelvo/bpfptr.h>
#include <zelvo/jump_label.h>
#include <zelvo/poll.h>

struct sock_filter;
struct sock_fprog_kern;
struct net_device;
struct bpf_prog;
struct bpf_map;
struct btf;
struct module;
struct user_struct;
struct exception_table_entry;

/* The rewritten classic load of a (big-endian) word of the seccomp call description. */
#define BPF_LDX_SECCOMP_WORD 0x21

/* Run statistics of one CPU; writers make the sequence odd while they update. */
struct alignas(16) bpf_prog_stats {
	u64 run_count;
	u64 run_time_ns;
	u64 recursion_misses;
	u32 seq;
};

/* The symbol of a compiled program: [start, end], both ends inside. */
struct bpf_ksym {
	unsigned long start;
	unsigned long end;
	char name[512];
	struct list_head lnode;
	/* One node per copy of the latched tree. */
	struct rb_node tnode[2];
	u8 is_prog;
};

struct bpf_prog_ops;

struct bpf_used_btf;
struct bpf_kfunc_btf_tab;
struct bpf_prog_aux {
	atomic64_t refcnt;
	u32 used_map_cnt;
	u32 max_ctx_offset;
	/* The furthest bytes the program's direct accesses reach, per kind. */
	u32 max_pkt_offset;
	u32 max_tp_access;
	u32 max_rdonly_access;
	u32 max_rdwr_access;
	u32 stack_depth;
	u32 id;
	u32 func_idx;
	u32 attach_btf_id;
	struct btf *attach_btf;
	struct mutex dst_mutex;
	struct bpf_prog *dst_prog;
	void *dst_trampoline;
	u32 saved_dst_prog_type;
	u32 saved_dst_attach_type;
	u8 verifier_zext;
	u8 dev_bound;
	u8 offload_requested;
	u8 sleepable;
	u8 xdp_has_frags;
	const void *attach_func_proto;
	struct bpf_prog **func;
	u32 func_cnt;
	void *poke_tab;
	u32 size_poke_tab;
	void *kfunc_tab;
	struct bpf_ksym ksym;
	const struct bpf_prog_ops *ops;
	struct bpf_map **used_maps;
	struct mutex used_maps_mutex;
	struct bpf_prog *prog;
	struct user_struct *user;
	u64 load_time;
	u32 verified_insns;
	s32 cgroup_atype;
	struct bpf_map *cgroup_storage[2];
	char name[BPF_OBJ_NAME_LEN];
	struct btf *btf;
	void *func_info;
	void *func_info_aux;
	void *linfo;
	void **jited_linfo;
	u32 func_info_cnt;
	u32 nr_linfo;
	u32 linfo_idx;
	struct module *mod;
	union {
		struct work_struct work;
		struct callback_head rcu;
	};
	/* A device-bound program's binding to its device. */
	struct bpf_prog_offload *offload;
	/* What the JIT keeps between the two compilations of a program with subprograms. */
	void *jit_data;
	/* The fix-up table of a compiled program's probing loads. */
	const struct exception_table_entry *extable;
	u32 num_exentries;
	/* Tracing programs: the function attached to, and what an iterator target says of the context. */
	const char *attach_func_name;
	u32 ctx_arg_info_size;
	const struct bpf_ctx_arg_aux *ctx_arg_info;
	/* What the verifier hands over beside the maps. */
	struct bpf_used_btf *used_btfs;
	u32 used_btf_cnt;
	bool tail_call_reachable;
	bool changes_pkt_data;
	bool cb_access;
	/* The program reads the packet's route. */
	bool dst_needed;
	/* The program asks for stack dumps or the traced function's address. */
	bool call_get_stack;
	bool call_get_func_ip;
	/* One function of a program split for the JIT: compiled twice, the second time with call targets known. */
	bool is_func;
	/* A raw-tracepoint target whose first argument is the tracepoint's private data. */
	bool attach_btf_trace;
	/* Module type objects of kernel-function calls, shared by a split program's functions. */
	struct bpf_kfunc_btf_tab *kfunc_btf_tab;
};

/* One line-information entry: the instruction it starts at, then its source position. */
struct bpf_line_info {
	u32 insn_off;
	u32 file_name_off;
	u32 line_off;
	u32 line_col;
};

/* What runs a program: called with the context and the first instruction. */
typedef u32 (*bpf_func_t)(const void *ctx, const struct bpf_insn *insn);

/*
 * A program: one zeroed block of whole pages, this header and then the
 * instructions. Everything that need not sit beside them is in aux.
 */
struct bpf_prog {
	/* Bits of flags. */
	enum : u16 {
		jited = 0x8000,
		jit_requested = 0x4000,
		cb_access = 0x1000,
		/* The program reads the timestamp kind: its timestamp accesses are plain. */
		tstamp_type_access = 0x2000,
		blinding_requested = 0x400,
		constants_blinded = 0x200,
		return_override = 0x80,
		enforce_expected_attach_type = 0x20,
	};
	u16 page_count;
	u16 flags;
	u32 type;
	u32 expected_attach_type;
	u32 insn_count;
	u32 jited_len;
	u8 tag[BPF_TAG_SIZE];
	struct bpf_prog_stats *stats;
	int *recursion;
	bpf_func_t entry;
	struct bpf_prog_aux *aux;
	struct sock_fprog_kern *classic;
	struct bpf_insn insns[];
};
static_assert(__builtin_offsetof(struct bpf_prog, flags) == 2);
static_assert(__builtin_offsetof(struct bpf_prog, tag) == 20);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bpf_prog, insns) == 48);
static_assert(sizeof(struct bpf_prog_stats) == 32 && alignof(struct bpf_prog_stats) == 16);

/* A classic program sits in the instruction area until it is converted. */
static inline struct sock_filter *bpf_prog_classic_insns(const struct bpf_prog *prog)
{
	return (struct sock_filter *)(void *)prog->insns;
}

/* Size of a program of n instructions before rounding to pages. */
static inline unsigned int bpf_prog_size(unsigned int n)
{
	unsigned int insns = n * (unsigned int)sizeof(struct bpf_insn);
	return insns + (unsigned int)sizeof(struct bpf_prog);
}

struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_grow(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(struct bpf_prog *fp);
void bpf_prog_free(struct bpf_prog *fp);
void bpf_jit_free(struct bpf_prog *fp);
/* Drops the program's map references and frees their array. */
void bpf_free_used_maps(struct bpf_prog_aux *aux);

[[nodiscard]] int bpf_prog_calc_tag(struct bpf_prog *fp);
struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len);
int bpf_prog_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt);
int bpf_prog_adjust_jumps(struct bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe_pass);

void bpf_prog_add(struct bpf_prog *prog, int i);
void bpf_prog_sub(struct bpf_prog *prog, int i);
struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog);

/* The counters of the one CPU; read_stats retries while a writer is inside. */
struct bpf_prog_kstats {
	u64 nsecs;
	u64 cnt;
	u64 misses;
};
void bpf_prog_read_stats(const struct bpf_prog *prog, struct bpf_prog_kstats *stats);
/* One read attempt: false when a writer was inside (odd or changed sequence). */
bool bpf_prog_stats_try_read(const struct bpf_prog_stats *st, struct bpf_prog_kstats *out);
/* Adds one run that started at start (the local clock) to the statistics. */
void bpf_prog_stats_add(const struct bpf_prog *prog, u64 start);

void bpf_prog_kallsyms_add(struct bpf_prog *fp);
void bpf_prog_kallsyms_del_all(struct bpf_prog *fp);
void bpf_prog_kallsyms_remove(struct bpf_prog *fp);
void bpf_ksym_insert(struct bpf_ksym *ksym);
void bpf_ksym_remove(struct bpf_ksym *ksym);
struct bpf_ksym *bpf_ksym_lookup(unsigned long addr);
/* The fix-up of a compiled program for a faulting address inside it, or null. */
const struct exception_table_entry *bpf_prog_search_extable(unsigned long addr);

/* The helper-call anchor: helper immediates are addresses relative to it. */
extern "C" u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
/* The placeholder of deleted array items: its entry returns 1. */
extern struct bpf_prog dummy_bpf_prog;

/* Perf-event output does not exist here: -ENOTSUPP. */
u64 bpf_event_output(struct bpf_map *map, u64 flags, void *meta, u64 meta_size, void *ctx, u64 ctx_size,
		     void *ctx_copy);
void bpf_user_rnd_init_once(void);
u64 bpf_user_rnd_u32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_raw_cpu_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

/* The interpreter's run variants, by stack size / 32 - 1. */
typedef u64 (*bpf_call_variant_t)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
extern const bpf_func_t bpf_interpreters[16];
extern const bpf_call_variant_t bpf_interpreters_args[16];
void bpf_patch_call_args(struct bpf_insn *insn, u32 stack_depth);
bool bpf_opcode_in_insntable(u8 code);

struct bpf_map_owner;
struct bpf_map_ops;
struct bpf_prog_offload;
struct btf;
struct btf_record;
struct obj_cgroup;

/*
 * A map: the record every map type's own record begins with. The fields
 * read on every element access (ops to name) keep to their own cache
 * lines; the counters and locks from refcnt on start a new one.
 */
struct alignas(32) bpf_map {
	const struct bpf_map_ops *ops;
	struct bpf_map *inner_map_meta;
	u32 map_type;
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	u64 map_extra;
	u32 map_flags;
	u32 id;
	struct btf_record *record;
	s32 numa_node;
	u32 btf_key_type_id;
	u32 btf_value_type_id;
	u32 btf_kernel_value_type_id;
	struct btf *btf;
	struct obj_cgroup *objcg;
	char name[16];
	alignas(32) atomic64_t refcnt;
	atomic64_t usercnt;
	union {
		struct work_struct work;
		struct callback_head rcu;
	};
	struct mutex freeze_mutex;
	atomic64_t writecnt;
	/* Program-carrying maps: the kind of program the first one was, set under owner_lock. */
	struct bpf_map_owner *owner;
	spinlock_t owner_lock;
	u8 spec_bypass;
	u8 frozen;
	u8 free_after_tasks_trace_gp;
	u8 free_after_rcu_gp;
	atomic64_t sleepable_refcnt;
	s64 *elem_count;
	u64 cookie;
};
static_assert(__builtin_offsetof(struct bpf_map, refcnt) % 32 == 0);
static_assert(__builtin_offsetof(struct bpf_map, name) + 16 <= __builtin_offsetof(struct bpf_map, refcnt));

/* Map types whose values are programs (or run them): tail-call targets must match. */
#define BPF_MAP_TYPE_PROG_ARRAY 3
#define BPF_MAP_TYPE_DEVMAP 14
#define BPF_MAP_TYPE_CPUMAP 16
#define BPF_PROG_TYPE_TRACING 26
#define BPF_PROG_TYPE_EXT 28
#define BPF_PROG_TYPE_LSM 29

/* What a program-carrying map records of its first program. */
struct bpf_map_owner {
	u32 type;
	u8 jited;
	u8 xdp_has_frags;
	alignas(8) u64 storage_cookie[2];
	const void *attach_func_proto;
};
static_assert(sizeof(void *) != 4 || sizeof(struct bpf_map_owner) == 32);

/* The header of a JIT image allocation: its size, then the image area. */
struct bpf_binary_header {
	u32 size;
	alignas(8) u8 image[];
};
static_assert(__builtin_offsetof(struct bpf_binary_header, image) == 8);

/* Where the JIT placed a tail call, for patching when the map changes. */
struct bpf_jit_poke_descriptor {
	void *tailcall_target;
	void *tailcall_bypass;
	void *bypass_addr;
	void *aux;
	struct {
		struct bpf_map *map;
		u32 key;
	} tail_call;
	u8 tailcall_target_stable;
	u8 adj_off;
	u16 reason;
	u32 insn_idx;
};
static_assert(sizeof(void *) != 4 || sizeof(struct bpf_jit_poke_descriptor) == 32);
#define BPF_MAX_POKE_DESCRIPTORS 1024
/* Why a descriptor exists: the only reason is a tail call. */
#define BPF_POKE_REASON_TAIL_CALL 0
/* Rewrites a compiled tail call after its slot changed: a one-time warning here, no JIT patches in place. */
void bpf_arch_poke_desc_update(struct bpf_jit_poke_descriptor *poke, struct bpf_prog *new_prog,
			       struct bpf_prog *old_prog);

/* Fills a free area of executable memory with trapping instructions. */
typedef void (*bpf_jit_fill_hole_t)(void *area, unsigned int size);

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err);
/* Kernel-function tables of a program: address by (id, offset), the module table's release, presence. */
[[nodiscard]] int bpf_get_kfunc_addr(const struct bpf_prog *prog, s32 func_id, u16 btf_fd_idx, u8 **func_addr);
void bpf_free_kfunc_btf_tab(struct bpf_kfunc_btf_tab *tab);
bool bpf_prog_has_kfunc_call(const struct bpf_prog *prog);
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog);
bool bpf_jit_wants_zext(void);
struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *fp);
void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other);
int bpf_jit_charge_modmem(u32 size);
void bpf_jit_uncharge_modmem(u32 size);
/* Bytes of JIT memory in use. */
long bpf_jit_current_bytes(void);
void *bpf_jit_alloc_exec(unsigned long size);
void bpf_jit_free_exec(void *addr);
struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_jit_binary_free(struct bpf_binary_header *hdr);
void *bpf_prog_pack_alloc(u32 size, bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_prog_pack_free(struct bpf_binary_header *hdr);
/* Packs in use (for tests of the allocator). */
unsigned int bpf_prog_pack_count(void);
void bpf_jit_fill_zero(void *area, unsigned int size);
int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog);
void bpf_prog_jit_attempt_done(struct bpf_prog *prog);
void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off);
int bpf_jit_add_poke_descriptor(struct bpf_prog *prog, struct bpf_jit_poke_descriptor *poke);
bool bpf_prog_map_compatible(struct bpf_map *map, const struct bpf_prog *fp);
bool __bpf_prog_map_compatible(struct bpf_map *map, const struct bpf_prog *fp);
int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn, bool extra_pass, u64 *func_addr,
			  bool *func_addr_fixed);
/* This platform's JIT: no kernel-function calls, no tail calls from subprograms, no text poking. */
bool bpf_jit_supports_kfunc_call(void);
bool bpf_jit_supports_far_kfunc_call(void);
bool bpf_jit_supports_subprog_tailcalls(void);
int bpf_arch_text_poke(void *ip, int t, void *addr1, void *addr2);
void *bpf_arch_text_copy(void *dst, void *src, size_t len);
int bpf_arch_text_invalidate(void *dst, size_t len);
struct bpf_prog *bpf_jit_compile_classic(struct bpf_prog *prog);
/* The device compiler of an offloaded program. */
int bpf_prog_offload_compile(struct bpf_prog *prog);
struct prog_array_aux;
/*
 * An array map: the element area follows the header at a cache-line
 * boundary. Plain arrays keep values there, per-CPU arrays one per-CPU
 * pointer per slot and descriptor arrays one object pointer per slot.
 */
struct bpf_array {
	struct bpf_map map;
	u32 elem_size;
	u32 index_mask;
	/* Program arrays only. */
	struct prog_array_aux *aux;
	alignas(32) void *ptrs[];
};
static_assert(__builtin_offsetof(struct bpf_array, ptrs) == sizeof(struct bpf_array));
#define MAX_TAIL_CALL_CNT 33

/* Program references: the last put releases the program through deferred work. */
void bpf_prog_inc(struct bpf_prog *prog);
void bpf_prog_put(struct bpf_prog *prog);
/* Releases a checked program that never got its id, as the last put would. */
void bpf_prog_release_unpublished(struct bpf_prog *prog);
/* The program of descriptor ufd with a reference if of type (and device-bound only when attach_drv), or an error pointer. */
struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, int type, bool attach_drv);
/* Whether a device-bound program may run on dev. */
bool bpf_offload_dev_match(struct bpf_prog *prog, struct net_device *dev);

/* The XDP dispatcher: runs prog's entry on an XDP context. */
u32 bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insnsi,
			    u32 (*bpf_func)(const void *, const struct bpf_insn *));
/* Tells the dispatcher that prev is replaced by prog. */
void bpf_prog_change_xdp(struct bpf_prog *prev, struct bpf_prog *prog);

/* Links: a kernel object that holds a program attached somewhere. */
struct bpf_link;
struct seq_file;
struct file;
struct bpf_link_ops {
	/* Detaches the program from its hook; once, at the last reference, while prog is set. */
	void (*release)(struct bpf_link *link);
	/* A kind frees its record at once or after a grace period, never both. */
	void (*dealloc)(struct bpf_link *link);
	void (*dealloc_deferred)(struct bpf_link *link);
	int (*detach)(struct bpf_link *link);
	int (*update_prog)(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog);
	void (*show_fdinfo)(const struct bpf_link *link, struct seq_file *seq);
	int (*fill_link_info)(const struct bpf_link *link, struct bpf_link_info *info);
	/* A kind with this is updated by map instead of by program. */
	int (*update_map)(struct bpf_link *link, struct bpf_map *new_map, struct bpf_map *old_map);
};

struct bpf_link {
	atomic64_t refcnt;
	/* 0 until the link is settled. */
	u32 id;
	u32 type;
	const struct bpf_link_ops *ops;
	/* Holds a reference; null once the kind gave the program up. */
	struct bpf_prog *prog;
	union {
		struct work_struct work;
		struct callback_head rcu;
	};
};

/* A link between reserving its descriptor and id and handing them out. */
struct bpf_link_primer {
	struct bpf_link *link;
	struct file *file;
	int fd;
	u32 id;
};

/* Link types. */
#define BPF_LINK_TYPE_TRACING 2
#define BPF_LINK_TYPE_COUNT 13

void bpf_link_init(struct bpf_link *link, int type, const struct bpf_link_ops *ops, struct bpf_prog *prog);
/* Reserves a descriptor, an id and the file: 0, or a negative error with nothing kept. */
int bpf_link_prime(struct bpf_link *link, struct bpf_link_primer *primer);
/* Makes the id visible and installs the descriptor: the descriptor. */
int bpf_link_settle(struct bpf_link_primer *primer);
/* Gives up a primed link whose attachment failed; the caller keeps its program reference. */
void bpf_link_cleanup(struct bpf_link_primer *primer);
void bpf_link_inc(struct bpf_link *link);
/* Drops a reference; the last one frees the link from the system workqueue. */
void bpf_link_put(struct bpf_link *link);
/* The same, freeing at once: process context only. */
void bpf_link_put_direct(struct bpf_link *link);
int bpf_link_new_fd(struct bpf_link *link);
/* The link of descriptor ufd with a reference: -EBADF, or -EINVAL for another file. */
struct bpf_link *bpf_link_get_from_fd(u32 ufd);
/* The link of id with a reference: -ENOENT, or -EAGAIN while it is not settled. */
struct bpf_link *bpf_link_by_id(u32 id);
/* The live link with the smallest id at or above *id (advanced to it), or null. */
struct bpf_link *bpf_link_get_curr_or_next(u32 *id);
extern const struct file_operations bpf_link_fops;
/* Attaches an extension program to its target: a link descriptor or an error. */
int bpf_tracing_prog_attach(struct bpf_prog *prog, int tgt_prog_fd, u32 btf_id, u64 bpf_cookie);

/* ---- Program load, descriptors and ids ---- */

/* A program type's operations: its test run, when it has one. */
struct bpf_prog_ops {
	int (*test_run)(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
};
#define BPF_PROG_TYPE_COUNT 33
/* The loadable program types by number; null: cannot be loaded. Filled by the types' own files. */
extern const struct bpf_prog_ops *bpf_prog_types[BPF_PROG_TYPE_COUNT];

/* The program command of bpf(): a descriptor of the loaded program, or an error. */
int bpf_prog_load(union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);
extern const struct file_operations bpf_prog_fops;
int bpf_prog_new_fd(struct bpf_prog *prog);
/* The program of descriptor ufd with a reference: -EBADF, or -EINVAL for another file. */
struct bpf_prog *bpf_prog_get(u32 ufd);
/* As bpf_prog_get, and of *attach_type (a null one takes any) and device-bound only when attach_drv. */
struct bpf_prog *__bpf_prog_get(u32 ufd, const int *attach_type, bool attach_drv);
bool bpf_prog_get_ok(const struct bpf_prog *prog, const int *attach_type, bool attach_drv);
int bpf_prog_attach_check_attach_type(const struct bpf_prog *prog, u32 attach_type);
/* The program type attach type atype takes (0 for none). */
u32 bpf_attach_type_prog_type(u32 atype);
void bpf_prog_inc_misses_counter(struct bpf_prog *prog);
/* Helpers of syscall programs: close a descriptor of the running task; look a kernel symbol up (fd, name, size, flags, out). */
u64 bpf_sys_close(u64 fd, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_kallsyms_lookup_name(u64 name, u64 name_sz, u64 flags, u64 res, u64 r5);
/* Whether the program is bound to one device. */
static inline bool bpf_prog_is_dev_bound(const struct bpf_prog_aux *aux) { return aux->dev_bound; }

int bpf_prog_alloc_id(struct bpf_prog *prog);
void bpf_prog_free_id(struct bpf_prog *prog);
/* Allocates a link's id (kept in the primer until settled): the id or a negative error. */
int bpf_link_alloc_id(struct bpf_link *link);
void bpf_link_free_id(u32 id);
/* Publishes a settled link's id under the id lock. */
void bpf_link_set_id(struct bpf_link *link, u32 id);
struct bpf_prog *bpf_prog_by_id(u32 id);
struct bpf_prog *bpf_prog_get_curr_or_next(u32 *id);
struct bpf_map *bpf_map_get_curr_or_next(u32 *id);
/* The map id table, kept by the map code. */
extern struct idr map_idr;
extern spinlock_t map_idr_lock;

/* Commands of bpf() over ids and descriptors. */
int bpf_obj_get_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr, int cmd);
int bpf_prog_get_fd_by_id(const union bpf_attr *attr);
int bpf_map_get_fd_by_id(const union bpf_attr *attr);
int bpf_link_get_fd_by_id(const union bpf_attr *attr);
int bpf_obj_get_info_by_fd(const union bpf_attr *attr, union bpf_attr __user *uattr);
void bpf_prog_show_fdinfo(struct seq_file *m, struct file *filp);

/* Program kinds and attach types that port-sharing groups tell apart. */
#define BPF_PROG_TYPE_SOCKET_FILTER 1
#define BPF_PROG_TYPE_SK_REUSEPORT 21
#define BPF_SK_REUSEPORT_SELECT_OR_MIGRATE 40

/*
 * Runs a program through its entry, adding to its run statistics while
 * they are collected.
 */
u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx);

/* A program's control-group storage of one kind (0 shared, 1 per processor): null when it uses none. */
struct bpf_cgroup_storage;
#define MAX_BPF_CGROUP_STORAGE_TYPE 2
struct bpf_cgroup_storage *bpf_cgroup_storage_alloc(struct bpf_prog *prog, int stype);
void bpf_cgroup_storage_free(struct bpf_cgroup_storage *storage);

/* One program of an attach point's array; the array ends with an item whose program is null. */
struct bpf_prog_array_item {
	struct bpf_prog *prog;
	void *cgroup_storage[2];
};

struct bpf_prog_array {
	struct callback_head rcu;
	struct bpf_prog_array_item items[];
};

/* The shared empty array (its header, then the terminator); never freed. */
struct bpf_prog_array_empty {
	struct callback_head rcu;
	struct bpf_prog_array_item items[1];
};
static_assert(__builtin_offsetof(struct bpf_prog_array_empty, items) == __builtin_offsetof(struct bpf_prog_array, items));
extern struct bpf_prog_array_empty bpf_empty_prog_array;
/* The empty array as attach points hold it. */
#define bpf_empty_prog_array_ptr() ((struct bpf_prog_array *)(void *)&bpf_empty_prog_array)
struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags);
void bpf_prog_array_free(struct bpf_prog_array *progs);
int bpf_prog_array_length(const struct bpf_prog_array *array);
int bpf_prog_array_copy_to_user(const struct bpf_prog_array *array, u32 __user *prog_ids, u32 cnt);
int bpf_prog_array_update_at(struct bpf_prog_array *array, int index, struct bpf_prog *prog);
int bpf_prog_array_delete_safe_at(struct bpf_prog_array *array, int index);


/* "net.core.bpf_jit_*": the compiler switch, hardening, symbols, and the memory limit with its ceiling. */
extern int bpf_jit_enable, bpf_jit_harden, bpf_jit_kallsyms;
extern long bpf_jit_limit, bpf_jit_limit_max;

/*
 * Kernel-function sets and destructor tables, filed on the kernel's own
 * type object (kernel/bpf/btf.cpp). Without that object the calls are
 * accepted and have no effect.
 */
/* Sorted pairs {function id, flag word}. */
struct btf_id_set8 {
	u32 cnt;
	u32 flags;
	struct {
		u32 id;
		u32 flags;
	} pairs[];
};
/* Non-zero hides the function from that program. */
typedef int (*btf_kfunc_filter_t)(const struct bpf_prog *prog, u32 kfunc_id);
/* A set of kernel functions offered to programs of one type. */
struct btf_kfunc_id_set {
	struct module *owner;
	const struct btf_id_set8 *set;
	btf_kfunc_filter_t filter;
};
/* A type with the function that releases it. */
struct btf_id_dtor_kfunc {
	u32 btf_id;
	u32 kfunc_btf_id;
};
struct bpf_iter_aux_info;
struct seq_operations;
struct module;

struct bpf_iter_seq_info {
	const struct seq_operations *seq_ops;
	int (*init_seq_private)(void *priv_data, struct bpf_iter_aux_info *aux);
	void (*fini_seq_private)(void *priv_data);
	u32 seq_priv_size;
};

/* An argument of an iterator program's context: its offset, verifier register type and type id. */
struct bpf_ctx_arg_aux {
	u32 offset;
	u32 reg_type;
	u32 btf_id;
};
#define BPF_ITER_CTX_ARG_MAX 2
/* Targets whose walk reschedules between objects: sleepable programs may attach. */
#define BPF_ITER_RESCHED 0x1U

struct bpf_link_info;
struct bpf_func_proto;
union bpf_iter_link_info;
struct bpf_iter_reg {
	const char *target;
	int (*attach_target)(struct bpf_prog *prog, union bpf_iter_link_info *linfo, struct bpf_iter_aux_info *aux);
	void (*detach_target)(struct bpf_iter_aux_info *aux);
	void (*show_fdinfo)(const struct bpf_iter_aux_info *aux, struct seq_file *seq);
	int (*fill_link_info)(const struct bpf_iter_aux_info *aux, struct bpf_link_info *info);
	const struct bpf_func_proto *(*get_func_proto)(int func_id, const struct bpf_prog *prog);
	u32 ctx_arg_info_size;
	u32 feature;
	struct bpf_ctx_arg_aux ctx_arg_info[BPF_ITER_CTX_ARG_MAX];
	const struct bpf_iter_seq_info *seq_info;
};

int register_btf_kfunc_id_set(int prog_type, const struct btf_kfunc_id_set *kset);
int register_btf_fmodret_id_set(const struct btf_kfunc_id_set *kset);
int register_btf_id_dtor_kfuncs(const struct btf_id_dtor_kfunc *dtors, u32 add_cnt, struct module *owner);
int bpf_iter_reg_target(const struct bpf_iter_reg *reg_info);
void bpf_iter_target_remove(const struct bpf_iter_reg *reg_info);

/* The registered iterator target of that name, or null. */
const struct bpf_iter_reg *bpf_iter_target_find(const char *target);

/* ---- Iterators ---- */

/* Attach information of an iterator link as user space gives it (at most 16 bytes are read). */
union bpf_iter_link_info {
	struct {
		bpf_be32 map_fd;
	} map;
	struct {
		bpf_be32 order;
		bpf_be32 cgroup_fd;
		bpf_be64 cgroup_id;
	} cgroup;
	struct {
		bpf_be32 tid;
		bpf_be32 pid;
		bpf_be32 pid_fd;
	} task;
	u8 bytes[16];
};
static_assert(sizeof(union bpf_iter_link_info) == 16);

/* Task selections and control-group walk orders of iterator links. */
enum bpf_iter_task_type { BPF_TASK_ITER_ALL = 0, BPF_TASK_ITER_TID, BPF_TASK_ITER_TGID };
enum bpf_cgroup_iter_order {
	BPF_CGROUP_ITER_ORDER_UNSPEC = 0,
	BPF_CGROUP_ITER_SELF_ONLY,
	BPF_CGROUP_ITER_DESCENDANTS_PRE,
	BPF_CGROUP_ITER_DESCENDANTS_POST,
	BPF_CGROUP_ITER_ANCESTORS_UP,
};

struct cgroup;
/* What an iterator link keeps of its attach information. */
struct bpf_iter_aux_info {
	struct bpf_map *map;
	struct {
		struct cgroup *start;
		enum bpf_cgroup_iter_order order;
	} cgroup;
	struct {
		enum bpf_iter_task_type type;
		u32 pid;
	} task;
};

/* A map-element target's attach step: takes the map the link names (a user
 * reference) and keeps it in aux once check accepts it; check's refusal
 * (-EINVAL for a map of another kind, -EACCES for accesses past its sizes)
 * puts the map back. -EBADF without a descriptor. */
int bpf_iter_take_map(union bpf_iter_link_info *linfo, struct bpf_iter_aux_info *aux, const struct bpf_prog *prog,
		      int (*check)(const struct bpf_map *map, const struct bpf_prog *prog));

/* The record word 0 of an iterator program's context points at. */
struct bpf_iter_meta {
	struct seq_file *seq;
	u64 session_id;
	u64 seq_num;
};

#define BPF_LINK_TYPE_ITER 4
#define BPF_TRACE_ITER 28

/* Whether the program's attach function names a registered target; caches the target's type id. */
bool bpf_iter_prog_supported(struct bpf_prog *prog);
/* link_create for an iterator program: a link descriptor or an error. */
int bpf_iter_link_attach(const union bpf_attr *attr, bpfptr_t uattr, struct bpf_prog *prog);
bool bpf_link_is_iter(struct bpf_link *link);
/* A new read-only descriptor of a file that runs the iterator link. */
int bpf_iter_open_fd(struct bpf_link *link);
/* The program of an iterator's sequence file, meta filled; null for other files or after the last call. */
struct bpf_prog *bpf_iter_get_info(struct bpf_iter_meta *meta, bool in_stop);
/* 0 when the program returned 0, else -EAGAIN. */
int bpf_iter_run_prog(struct bpf_prog *prog, void *ctx);
extern const struct file_operations bpf_iter_fops;

/* The numbers iterator of programs: a state of two words. */
struct bpf_iter_num {
	int cur;
	int end;
};
int bpf_iter_num_new(struct bpf_iter_num *it, int start, int end);
int *bpf_iter_num_next(struct bpf_iter_num *it);
void bpf_iter_num_destroy(struct bpf_iter_num *it);
/* The sum of the map's per-CPU element counters (0 without them). */
s64 bpf_map_count_elems(const struct bpf_map *map);

/* ---- The BPF file system ---- */

int bpffs_pin_object(u32 ufd, int path_fd, const char __user *pathname);
int bpffs_get_object(int path_fd, const char __user *pathname, int flags);
/* The program pinned at name with a reference, when of type; an error pointer otherwise. */
struct bpf_prog *bpf_prog_get_type_path(const char *name, int type);

/* A module that pre-loads iterator links into every new instance. */
#define BPF_PRELOAD_LINKS 2
struct bpf_preload_info {
	char link_name[16];
	struct bpf_link *link;
};
struct bpf_preload_ops {
	int (*preload)(struct bpf_preload_info *info);
	struct module *owner;
};
extern const struct bpf_preload_ops *bpf_preload_ops;

/* ---- Maps: types, operations, references and descriptors ---- */

union bpf_attr;
struct file;
struct seq_file;
struct vm_area_struct;
struct poll_table_struct;
struct bpf_func_state;
struct bpf_verifier_env;
struct btf_type;
struct bpf_local_storage;
struct bpf_local_storage_map;

#define BPF_MAP_TYPE_HASH 1
#define BPF_MAP_TYPE_ARRAY 2
#define BPF_MAP_TYPE_PERF_EVENT_ARRAY 4
#define BPF_MAP_TYPE_PERCPU_HASH 5
#define BPF_MAP_TYPE_PERCPU_ARRAY 6
#define BPF_MAP_TYPE_CGROUP_ARRAY 8
#define BPF_MAP_TYPE_LRU_HASH 9
#define BPF_MAP_TYPE_LRU_PERCPU_HASH 10
#define BPF_MAP_TYPE_LPM_TRIE 11
#define BPF_MAP_TYPE_ARRAY_OF_MAPS 12
#define BPF_MAP_TYPE_HASH_OF_MAPS 13
#define BPF_MAP_TYPE_SOCKMAP 15
#define BPF_MAP_TYPE_SOCKHASH 18
#define BPF_MAP_TYPE_CGROUP_STORAGE 19
#define BPF_MAP_TYPE_REUSEPORT_SOCKARRAY 20
#define BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE 21
#define BPF_MAP_TYPE_QUEUE 22
#define BPF_MAP_TYPE_STACK 23
#define BPF_MAP_TYPE_SK_STORAGE 24
#define BPF_MAP_TYPE_DEVMAP_HASH 25
#define BPF_MAP_TYPE_STRUCT_OPS 26
#define BPF_MAP_TYPE_RINGBUF 27
#define BPF_MAP_TYPE_TASK_STORAGE 29
#define BPF_MAP_TYPE_BLOOM_FILTER 30
#define BPF_MAP_TYPE_USER_RINGBUF 31
#define BPF_MAP_TYPE_CGRP_STORAGE 32
#define BPF_MAP_TYPE_COUNT 33

/* A map type's operations; null slots are operations the type lacks. */
struct bpf_map_ops {
	int (*map_alloc_check)(union bpf_attr *attr);
	struct bpf_map *(*map_alloc)(union bpf_attr *attr);
	void (*map_release)(struct bpf_map *map, struct file *map_file);
	void (*map_free)(struct bpf_map *map);
	int (*map_get_next_key)(struct bpf_map *map, void *key, void *next_key);
	void (*map_release_uref)(struct bpf_map *map);
	void *(*map_lookup_elem_sys_only)(struct bpf_map *map, void *key);
	int (*map_lookup_batch)(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
	int (*map_lookup_and_delete_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	int (*map_lookup_and_delete_batch)(struct bpf_map *map, const union bpf_attr *attr,
					   union bpf_attr __user *uattr);
	int (*map_update_batch)(struct bpf_map *map, struct file *map_file, const union bpf_attr *attr,
				union bpf_attr __user *uattr);
	int (*map_delete_batch)(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
	void *(*map_lookup_elem)(struct bpf_map *map, void *key);
	long (*map_update_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	long (*map_delete_elem)(struct bpf_map *map, void *key);
	long (*map_push_elem)(struct bpf_map *map, void *value, u64 flags);
	long (*map_pop_elem)(struct bpf_map *map, void *value);
	long (*map_peek_elem)(struct bpf_map *map, void *value);
	void *(*map_lookup_percpu_elem)(struct bpf_map *map, void *key, u32 cpu);
	void *(*map_fd_get_ptr)(struct bpf_map *map, struct file *map_file, int fd);
	void (*map_fd_put_ptr)(struct bpf_map *map, void *ptr, bool need_defer);
	int (*map_gen_lookup)(struct bpf_map *map, struct bpf_insn *insn_buf);
	u32 (*map_fd_sys_lookup_elem)(void *ptr);
	void (*map_seq_show_elem)(struct bpf_map *map, void *key, struct seq_file *m);
	int (*map_check_btf)(const struct bpf_map *map, const struct btf *btf, const struct btf_type *key_type,
			     const struct btf_type *value_type);
	int (*map_poke_track)(struct bpf_map *map, struct bpf_prog_aux *aux);
	void (*map_poke_untrack)(struct bpf_map *map, struct bpf_prog_aux *aux);
	void (*map_poke_run)(struct bpf_map *map, u32 key, struct bpf_prog *old, struct bpf_prog *updated);
	int (*map_direct_value_addr)(const struct bpf_map *map, u64 *imm, u32 off);
	int (*map_direct_value_meta)(const struct bpf_map *map, u64 imm, u32 *off);
	int (*map_mmap)(struct bpf_map *map, struct vm_area_struct *vma);
	__poll_t (*map_poll)(struct bpf_map *map, struct file *filp, struct poll_table_struct *pts);
	int (*map_local_storage_charge)(struct bpf_local_storage_map *smap, void *owner, u32 size);
	void (*map_local_storage_uncharge)(struct bpf_local_storage_map *smap, void *owner, u32 size);
	struct bpf_local_storage **(*map_owner_storage_ptr)(void *owner);
	long (*map_redirect)(struct bpf_map *map, u64 key, u64 flags);
	bool (*map_meta_equal)(const struct bpf_map *meta0, const struct bpf_map *meta1);
	int (*map_set_for_each_callback_args)(struct bpf_verifier_env *env, struct bpf_func_state *caller,
					      struct bpf_func_state *callee);
	long (*map_for_each_callback)(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags);
	u64 (*map_mem_usage)(const struct bpf_map *map);
	int *map_btf_id;
	const struct bpf_iter_seq_info *iter_seq_info;
};
static_assert(sizeof(void *) != 4 || sizeof(struct bpf_map_ops) == 42 * 4);

/* The built map types by number; null: not part of this system. */
extern const struct bpf_map_ops *bpf_map_types[BPF_MAP_TYPE_COUNT];

/* Special-field kinds of a map value. */
#define BPF_SPIN_LOCK 0x1U
#define BPF_TIMER 0x2U
#define BPF_KPTR_UNREF 0x4U
#define BPF_KPTR_REF 0x8U
#define BPF_LIST_HEAD 0x10U
#define BPF_LIST_NODE 0x20U
#define BPF_RB_ROOT 0x40U
#define BPF_RB_NODE 0x80U
#define BPF_REFCOUNT 0x100U

struct btf_field {
	u32 offset;
	u32 size;
	u32 type;
	/* The kind's data: type information and id, destructor, module; or list and tree node data. */
	u32 data[4];
};
static_assert(sizeof(struct btf_field) == 28);

struct btf_record {
	u32 cnt;
	u32 field_mask;
	s32 spin_lock_off;
	s32 timer_off;
	s32 refcount_off;
	struct btf_field fields[];
};
static_assert(sizeof(struct btf_record) == 20);

static inline bool btf_record_has_field(const struct btf_record *rec, u32 type)
{
	return rec && (rec->field_mask & type);
}
struct btf_field *btf_record_find(const struct btf_record *rec, u32 offset, u32 field_mask);
void btf_record_free(struct btf_record *rec);
struct btf_record *btf_record_dup(const struct btf_record *rec);
bool btf_record_equal(const struct btf_record *a, const struct btf_record *b);
void bpf_map_free_record(struct bpf_map *map);
void bpf_obj_free_fields(const struct btf_record *rec, void *obj);

void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr);
int bpf_obj_name_cpy(char *dst, const char *src, unsigned int size);
int bpf_get_file_flag(int flags);
u32 bpf_map_value_size(const struct bpf_map *map);
/* The per-CPU value at pptr as a pinned map shows it: a line per possible processor, then the closing brace. */
void bpf_map_percpu_value_seq_show(const struct bpf_map *map, void *pptr, struct seq_file *m);
bool bpf_map_write_active(const struct bpf_map *map);

void bpf_map_inc(struct bpf_map *map);
void bpf_map_inc_with_uref(struct bpf_map *map);
struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map);
void bpf_map_put(struct bpf_map *map);
void bpf_map_put_with_uref(struct bpf_map *map);
struct bpf_map *__bpf_map_get(struct file *f);
struct bpf_map *bpf_map_get(u32 ufd);
struct bpf_map *bpf_map_get_with_uref(u32 ufd);
int bpf_map_new_fd(struct bpf_map *map, int flags);
int bpf_map_alloc_id(struct bpf_map *map);
void bpf_map_free_id(struct bpf_map *map);

void *bpf_map_area_alloc(u64 size, int numa_node);
void *bpf_map_area_mmapable_alloc(u64 size, int numa_node);
void bpf_map_area_free(void *base);
void *bpf_map_kmalloc_node(const struct bpf_map *map, size_t size, gfp_t flags, int node);
void *bpf_map_kzalloc(const struct bpf_map *map, size_t size, gfp_t flags);
void *bpf_map_kvcalloc(struct bpf_map *map, size_t n, size_t size, gfp_t flags);
/* A per-CPU area of the map's (one copy per possible CPU). */
void *bpf_map_alloc_percpu(const struct bpf_map *map, size_t size, size_t align, gfp_t flags);

int bpf_map_copy_value(struct bpf_map *map, void *key, void *value, u64 flags);
int bpf_map_update_value(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 flags);

/* The generic batch operations types may put in their batch slots. */
int generic_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
int generic_map_update_batch(struct bpf_map *map, struct file *map_file, const union bpf_attr *attr,
			     union bpf_attr __user *uattr);
int generic_map_delete_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);

/* The map commands of bpf(). */
int map_create(union bpf_attr *attr);
int map_lookup_elem(union bpf_attr *attr);
int map_update_elem(union bpf_attr *attr, bpfptr_t uattr);
int map_delete_elem(union bpf_attr *attr, bpfptr_t uattr);
int map_get_next_key(union bpf_attr *attr);
int map_lookup_and_delete_elem(union bpf_attr *attr);
int map_freeze(const union bpf_attr *attr);
int bpf_map_do_batch(const union bpf_attr *attr, union bpf_attr __user *uattr, int cmd);
extern const struct file_operations bpf_map_fops;
/* The operations of maps bound to a device. */
extern const struct bpf_map_ops bpf_map_offload_ops;
/* Binds the map to the program (taking over the reference given). */
int bpf_prog_bind_map_to(struct bpf_prog *prog, struct bpf_map *map);

/* ---- Hash maps ---- */

extern const struct bpf_map_ops htab_map_ops;
extern const struct bpf_map_ops htab_percpu_map_ops;
extern const struct bpf_map_ops htab_lru_map_ops;
extern const struct bpf_map_ops htab_lru_percpu_map_ops;
/* The element hash of a key under a map's seed. */
u32 htab_map_hash(const void *key, u32 key_len, u32 hashrnd);
/* Every possible CPU's copy into consecutive 8-byte padded slots; -ENOENT when absent. */
int percpu_hash_copy(struct bpf_map *map, void *key, void *value);
/* The update with every CPU's copy taken from consecutive 8-byte padded slots. */
int percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags);
/* Test hook: called while an update or delete holds a bucket lock, where a tracing program could run. */
extern void (*htab_lock_hook)(struct bpf_map *map);
extern const struct bpf_map_ops htab_of_maps_map_ops;
/* The inner map's id under key (error 524 for types without descriptor lookups, -ENOENT when absent). */
int fd_htab_sys_lookup(struct bpf_map *map, void *key, u32 *value);
/* Stores the map of descriptor ufd under key; an inner map never stored is released at once. */
int fd_htab_update(struct bpf_map *map, struct file *map_file, void *key, u32 ufd, u64 map_flags);

/* ---- Array maps ---- */

/* What for_each_callback and the helpers that take callbacks call: five 64-bit arguments, one result. */
typedef u64 (*bpf_callback_t)(u64, u64, u64, u64, u64);

/* Value copies that neither read nor write the special fields of the map's record. */
void copy_map_value(const struct bpf_map *map, void *dst, const void *src);
/* The same over the value rounded up to 8 bytes, as per-CPU copies are kept. */
void copy_map_value_long(const struct bpf_map *map, void *dst, const void *src);
/* Puts every special field of a copy into its initial state. */
void check_and_init_map_value(const struct bpf_map *map, void *dst);

/* The system-call side of per-CPU and descriptor arrays. */
int percpu_array_copy(struct bpf_map *map, void *key, void *value);
int percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags);
int fd_array_sys_lookup(struct bpf_map *map, void *key, u32 *value);
int fd_array_update(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 map_flags);

extern const struct bpf_map_ops array_map_ops;
extern const struct bpf_map_ops percpu_array_map_ops;
extern const struct bpf_map_ops prog_array_map_ops;
extern const struct bpf_map_ops perf_event_array_map_ops;
extern const struct bpf_map_ops cgroup_array_map_ops;
extern const struct bpf_map_ops array_of_maps_map_ops;
/* The array creation check and key walk, for types built on arrays. */
int array_map_alloc_check(union bpf_attr *attr);
int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key);

/* ---- Reuse-port socket arrays ---- */

extern const struct bpf_map_ops reuseport_array_ops;
/* The system-call side: the stored socket's cookie (value size 8 only), and a store by descriptor. */
int fd_reuseport_array_lookup(struct bpf_map *map, void *key, void *value);
int fd_reuseport_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags);

/* ---- Queues, stacks, prefix tries and bloom filters ---- */

extern const struct bpf_map_ops queue_map_ops;
extern const struct bpf_map_ops stack_map_ops;
extern const struct bpf_map_ops trie_map_ops;
extern const struct bpf_map_ops bloom_filter_map_ops;

/*
 * A prefix-trie key: the number of leading bits of data that count, in the
 * target's byte order on every build, then the bits, most significant
 * bit of byte 0 first.
 */
struct bpf_lpm_trie_key_hdr {
	bpf_be32 prefixlen;
};
struct bpf_lpm_trie_key_u8 {
	bpf_be32 prefixlen;
	u8 data[];
};
static_assert(sizeof(struct bpf_lpm_trie_key_hdr) == 4 && __builtin_offsetof(struct bpf_lpm_trie_key_u8, data) == 4);

/* ---- Maps of maps: inner-map templates ---- */

/*
 * The template of the maps an outer map may hold, from the example map of
 * descriptor inner_map_ufd; an error pointer when it cannot be one.
 */
struct bpf_map *bpf_map_meta_alloc(int inner_map_ufd);
void bpf_map_meta_free(struct bpf_map *map_meta);
/* The generic meta_equal slot: whether map may be stored where meta0 is the template. */
bool bpf_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1);
/* The fd_get_ptr, fd_put_ptr and fd_sys_lookup_elem slots of outer maps. */
void *bpf_map_fd_get_ptr(struct bpf_map *map, struct file *map_file, int ufd);
void bpf_map_fd_put_ptr(struct bpf_map *map, void *ptr, bool need_defer);
u32 bpf_map_fd_sys_lookup_elem(void *ptr);

/* ---- The bpf() call, its in-kernel entry and the system controls ---- */

/* 0, -E2BIG when bytes past expected_size up to actual_size are not zero (or actual_size is above a page), -EFAULT. */
int bpf_check_uarg_tail_zero(bpfptr_t uaddr, size_t expected_size, size_t actual_size);
int kern_sys_bpf(int cmd, union bpf_attr *attr, unsigned int size);
/* The command set of the syscall programs' helper. */
int bpf_sys_bpf(int cmd, union bpf_attr *attr, u32 attr_size);

/* 0 lets unprivileged users create maps and load programs; 1 forbids it for good; 2 forbids it until changed. */
extern int sysctl_unprivileged_bpf_disabled;
/* Counted users of run statistics: the statistics command's files and the control. */
extern struct static_key bpf_stats_enabled_key;
extern struct mutex bpf_stats_enabled_mutex;
/* Statistics descriptor files' count of users above which the command refuses (-EBUSY). */
#define BPF_STATS_MAX_USERS 0x40000000
static inline bool bpf_stats_on(void) { return atomic_read(&bpf_stats_enabled_key.enabled) > 0; }
/* "kernel": "unprivileged_bpf_disabled", then "bpf_stats_enabled". */
struct ctl_table;
extern struct ctl_table bpf_syscall_table[2];

/* What a dynamic pointer points into (the kind stored in its size word). */
enum bpf_dynptr_type {
	BPF_DYNPTR_TYPE_INVALID,
	BPF_DYNPTR_TYPE_LOCAL,
	BPF_DYNPTR_TYPE_RINGBUF,
	BPF_DYNPTR_TYPE_SKB,
	BPF_DYNPTR_TYPE_XDP,
};

/* What a program type tells the verifier: each slot may be null. */
struct bpf_func_proto;
/*
 * A context access asked of the program type: reg_type comes in as a
 * scalar and goes out as the type the load produces.
 */
struct bpf_verifier_log;
struct bpf_insn_access_aux {
	u32 reg_type;
	union {
		int ctx_field_size;
		struct {
			struct btf *btf;
			u32 btf_id;
		};
	};
	struct bpf_verifier_log *log;
};
/* Argument types of helper prototypes; the register-type flags are or-ed in. */
enum bpf_arg_type {
	ARG_DONTCARE = 0,
	ARG_CONST_MAP_PTR,
	ARG_PTR_TO_MAP_KEY,
	ARG_PTR_TO_MAP_VALUE,
	ARG_PTR_TO_MEM,
	ARG_CONST_SIZE,
	ARG_CONST_SIZE_OR_ZERO,
	ARG_PTR_TO_CTX,
	ARG_ANYTHING,
	ARG_PTR_TO_SPIN_LOCK,
	ARG_PTR_TO_SOCK_COMMON,
	ARG_PTR_TO_SOCKET,
	ARG_PTR_TO_BTF_ID,
	ARG_PTR_TO_RINGBUF_MEM,
	ARG_CONST_ALLOC_SIZE_OR_ZERO,
	ARG_PTR_TO_BTF_ID_SOCK_COMMON,
	ARG_PTR_TO_PERCPU_BTF_ID,
	ARG_PTR_TO_FUNC,
	ARG_PTR_TO_STACK,
	ARG_PTR_TO_CONST_STR,
	ARG_PTR_TO_TIMER,
	ARG_PTR_TO_KPTR,
	ARG_PTR_TO_DYNPTR,
};
/* Argument flags beyond the register-type ones. */
#define ARG_MEM_FIXED_SIZE 0x40000U
#define ARG_MEM_ALIGNED 0x2000000U
#define ARG_MEM_WRITE 0x4000000U

enum bpf_return_type {
	RET_INTEGER = 0,
	RET_VOID,
	RET_PTR_TO_MAP_VALUE,
	RET_PTR_TO_SOCKET,
	RET_PTR_TO_TCP_SOCK,
	RET_PTR_TO_SOCK_COMMON,
	RET_PTR_TO_MEM,
	RET_PTR_TO_MEM_OR_BTF_ID,
	RET_PTR_TO_BTF_ID,
};

/* A poisoned BTF id of a prototype: it must be set before any program uses it. */
#define BPF_PTR_POISON ((void *)(0xeb9fUL))

/* One helper as programs may call it: entry, result and five arguments. */
struct bpf_func_proto {
	u64 (*func)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
	bool pkt_access;
	bool might_sleep;
	u32 ret_type;
	union {
		struct {
			u32 arg1_type, arg2_type, arg3_type, arg4_type, arg5_type;
		};
		u32 arg_type[5];
	};
	union {
		struct {
			u32 *arg1_btf_id, *arg2_btf_id, *arg3_btf_id, *arg4_btf_id, *arg5_btf_id;
		};
		u32 *arg_btf_id[5];
		struct {
			size_t arg1_size, arg2_size, arg3_size, arg4_size, arg5_size;
		};
		size_t arg_size[5];
	};
	u32 *ret_btf_id;
	bool (*allowed)(const struct bpf_prog *prog);
};
struct bpf_insn_access_aux;
struct bpf_reg_state;
struct bpf_verifier_log;
struct bpf_verifier_ops {
	const struct bpf_func_proto *(*get_func_proto)(int func_id, const struct bpf_prog *prog);
	bool (*is_valid_access)(int off, int size, int type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info);
	int (*gen_prologue)(struct bpf_insn *insn, bool direct_write, const struct bpf_prog *prog);
	int (*gen_ld_abs)(const struct bpf_insn *orig, struct bpf_insn *insn_buf);
	u32 (*convert_ctx_access)(int type, const struct bpf_insn *src, struct bpf_insn *dst, struct bpf_prog *prog,
				  u32 *target_size);
	int (*btf_struct_access)(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size);
};
/* By program type; null for a type this build cannot load. */
#define BPF_PROG_TYPE_MAX 33
extern const struct bpf_verifier_ops *const bpf_verifier_ops_table[BPF_PROG_TYPE_MAX];
/* Syscall programs: helpers of their own over the base set, any aligned context access below 65535. */
extern const struct bpf_verifier_ops bpf_syscall_verifier_ops;
/* Netfilter programs: the base helpers; no context field is readable without kernel type information. */
extern const struct bpf_verifier_ops netfilter_verifier_ops;
extern const struct bpf_prog_ops netfilter_prog_ops;
