/*
 * The verifier's records (kernel/bpf/): first the text log that program
 * and BTF loads write their diagnostics into (kernel/bpf/log.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/bpfptr.h>

/* Each message is formatted here before it is copied out; longer ones are cut. */
#define BPF_VERIFIER_TMP_LOG_SIZE 1024

/* Log level bits a load may ask for. */
#define BPF_LOG_LEVEL1 1
#define BPF_LOG_LEVEL2 2
#define BPF_LOG_STATS 4
/* Keep the head of the text instead of the rotating tail. */
#define BPF_LOG_FIXED 8
#define BPF_LOG_LEVEL (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2)
#define BPF_LOG_MASK (BPF_LOG_LEVEL | BPF_LOG_STATS | BPF_LOG_FIXED)
/* Messages go to the kernel log; for loads the kernel makes itself. */
#define BPF_LOG_KERNEL (BPF_LOG_MASK + 1)
/* The largest user buffer a log accepts. */
#define BPF_LOG_MAX_LEN 0x3fffffffU

/*
 * One load's log. The owner zero-fills it, then bpf_vlog_init(). Positions
 * are offsets in the unbounded text; the user buffer holds the head (fixed
 * mode) or, as a ring, the last len_total bytes (rotating mode).
 */
struct bpf_verifier_log {
	/* First position still held; 0 while nothing was dropped. */
	u64 start_pos;
	/* End of the text, its terminating zero not counted. */
	u64 end_pos;
	/* Null once a copy to it failed: later writes only count. */
	char __user *ubuf;
	u32 level;
	u32 len_total;
	/* The buffer size the whole text needs, saturating at 0xffffffff. */
	u32 len_max;
	char kbuf[BPF_VERIFIER_TMP_LOG_SIZE];
};

static inline bool bpf_verifier_log_needed(const struct bpf_verifier_log *log)
{
	return log && log->level;
}

/* Stores the request and checks it: 0 or -EINVAL. */
int bpf_vlog_init(struct bpf_verifier_log *log, u32 log_level, char __user *log_buf, u32 log_size);
/* Appends one message; only for a log that is needed. */
void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args);
/* Appends one message when the log is needed. */
__printf(2, 3) void bpf_log(struct bpf_verifier_log *log, const char *fmt, ...);
/* Withdraws the text after new_pos, an earlier end_pos. */
void bpf_vlog_reset(struct bpf_verifier_log *log, u64 new_pos);
/*
 * Ends the log: the ring is turned so the text starts the buffer, *log_size_actual
 * gets the size the full text needs; 0, -ENOSPC (cut) or -EFAULT (a copy failed).
 */
int bpf_vlog_finalize(struct bpf_verifier_log *log, u32 *log_size_actual);

struct bpf_prog;
union bpf_attr;

/*
 * Checks a program for loading: 0 when it is accepted, else a negative
 * error. *prog may be replaced by the program the check finished with.
 */
int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);

/*
 * The verifier's model of a program path: register records, stack slots,
 * call frames and whole states, and the environment of one load
 * (kernel/bpf/verifier*.cpp).
 */
#include <zelvo/tnum.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>

struct bpf_map;
struct btf;
struct bpf_verifier_env;

#define MAX_CALL_FRAMES 8
#define BPF_REG_SIZE 8
#define MAX_USED_MAPS 64
#define MAX_USED_BTFS 64
#define BPF_MAX_SUBPROGS 256
#define BPF_COMPLEXITY_LIMIT_INSNS 1000000
#define BPF_COMPLEXITY_LIMIT_JMP_SEQ 8192
#define BPF_COMPLEXITY_LIMIT_STATES 64
#define TMP_STR_BUF_LEN 320

/* Register base types (low 8 bits of a register's type). */
enum bpf_reg_type {
	NOT_INIT = 0,
	SCALAR_VALUE,
	PTR_TO_CTX,
	CONST_PTR_TO_MAP,
	PTR_TO_MAP_VALUE,
	PTR_TO_MAP_KEY,
	PTR_TO_STACK,
	PTR_TO_PACKET_META,
	PTR_TO_PACKET,
	PTR_TO_PACKET_END,
	PTR_TO_FLOW_KEYS,
	PTR_TO_SOCKET,
	PTR_TO_SOCK_COMMON,
	PTR_TO_TCP_SOCK,
	PTR_TO_TP_BUFFER,
	PTR_TO_XDP_SOCK,
	PTR_TO_BTF_ID,
	PTR_TO_MEM,
	PTR_TO_BUF,
	PTR_TO_FUNC,
	CONST_PTR_TO_DYNPTR,
	__BPF_REG_TYPE_MAX,
};

/* Flags ORed into a register type above the base type. */
enum bpf_type_flag : u32 {
	PTR_MAYBE_NULL = 0x100,
	MEM_RDONLY = 0x200,
	MEM_RINGBUF = 0x400,
	MEM_USER = 0x800,
	MEM_PERCPU = 0x1000,
	OBJ_RELEASE = 0x2000,
	PTR_UNTRUSTED = 0x4000,
	MEM_UNINIT = 0x8000,
	DYNPTR_TYPE_LOCAL = 0x10000,
	DYNPTR_TYPE_RINGBUF = 0x20000,
	MEM_FIXED_SIZE = 0x40000,
	MEM_ALLOC = 0x80000,
	PTR_TRUSTED = 0x100000,
	MEM_RCU = 0x200000,
	NON_OWN_REF = 0x400000,
	DYNPTR_TYPE_SKB = 0x800000,
	DYNPTR_TYPE_XDP = 0x1000000,
};
#define BPF_BASE_TYPE_MASK 0xffU

static inline u32 base_type(u32 type) { return type & BPF_BASE_TYPE_MASK; }
static inline u32 type_flag(u32 type) { return type & ~BPF_BASE_TYPE_MASK; }
static inline bool type_may_be_null(u32 type) { return type & PTR_MAYBE_NULL; }

/* Liveness bits of a register record. */
enum bpf_reg_liveness : u32 {
	REG_LIVE_NONE = 0,
	REG_LIVE_READ32 = 1,
	REG_LIVE_READ64 = 2,
	REG_LIVE_READ = REG_LIVE_READ32 | REG_LIVE_READ64,
	REG_LIVE_WRITTEN = 4,
	REG_LIVE_DONE = 8,
};

/*
 * One register, or the register spilled into a stack slot. The bytes from
 * type up to id are compared raw when states are matched, so the unused
 * union bytes and the padding before var_off are zero whenever a value starts.
 */
struct bpf_reg_state {
	u32 type;
	s32 off;
	union {
		/* Packet pointers: bytes known accessible, or the end markers below. */
		s32 range;
		struct {
			struct bpf_map *map_ptr;
			u32 map_uid;
		};
		struct {
			struct btf *btf;
			u32 btf_id;
		};
		struct {
			u32 mem_size;
			u32 dynptr_id;
		};
		struct {
			u32 type;
			bool first_slot;
		} dynptr;
		struct {
			struct btf *btf;
			u32 btf_id;
			/* State in the top two bits, depth in the low thirty. */
			u32 state_depth;
		} iter;
		/* PTR_TO_FUNC: the subprogram it names. */
		u32 subprogno;
		struct {
			unsigned long raw1;
			unsigned long raw2;
		} raw;
	};
	alignas(8) struct tnum var_off;
	alignas(8) s64 smin_value;
	alignas(8) s64 smax_value;
	alignas(8) u64 umin_value;
	alignas(8) u64 umax_value;
	s32 s32_min_value;
	s32 s32_max_value;
	u32 u32_min_value;
	u32 u32_max_value;
	u32 id;
	u32 ref_obj_id;
	struct bpf_reg_state *parent;
	u32 frameno;
	s32 subreg_def;
	u32 live;
	bool precise;
};
static_assert(__builtin_offsetof(struct bpf_reg_state, off) == 4);
static_assert(__builtin_offsetof(struct bpf_reg_state, range) == 8);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bpf_reg_state, var_off) == 24);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bpf_reg_state, smin_value) == 40);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bpf_reg_state, s32_min_value) == 72);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bpf_reg_state, id) == 88);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bpf_reg_state, parent) == 96);
static_assert(sizeof(void *) != 4 || sizeof(struct bpf_reg_state) == 120);

/* Packet-pointer range markers against the packet end. */
#define AT_PKT_END (-1)
#define BEYOND_PKT_END (-2)
#define MAX_PACKET_OFF 0xffff

enum bpf_stack_slot_type : u8 {
	STACK_INVALID,
	STACK_SPILL,
	STACK_MISC,
	STACK_ZERO,
	STACK_DYNPTR,
	STACK_ITER,
};

struct bpf_stack_state {
	struct bpf_reg_state spilled_ptr;
	u8 slot_type[BPF_REG_SIZE];
};

struct bpf_reference_state {
	int id;
	int insn_idx;
	int callback_ref;
};

struct bpf_func_state {
	struct bpf_reg_state regs[MAX_BPF_REG];
	int callsite;
	u32 frameno;
	u32 subprogno;
	u32 async_entry_cnt;
	bool in_callback_fn;
	struct tnum callback_ret_range;
	bool in_async_callback_fn;
	u32 callback_depth;
	/* Everything above is copied as one block; the arrays below one by one. */
	int acquired_refs;
	struct bpf_reference_state *refs;
	int allocated_stack;
	struct bpf_stack_state *stack;
};

struct bpf_idx_pair {
	u32 prev_idx;
	u32 idx;
};

struct bpf_active_lock {
	void *ptr;
	u32 id;
};

struct bpf_verifier_state {
	struct bpf_func_state *frame[MAX_CALL_FRAMES];
	struct bpf_verifier_state *parent;
	u32 branches;
	u32 insn_idx;
	u32 curframe;
	struct bpf_active_lock active_lock;
	bool speculative;
	bool active_rcu_lock;
	bool used_as_loop_entry;
	u32 first_insn_idx;
	u32 last_insn_idx;
	struct bpf_verifier_state *loop_entry;
	struct bpf_idx_pair *jmp_history;
	u32 jmp_history_cnt;
	u32 dfs_depth;
	u32 callback_unroll_depth;
};

/* A path still to explore: the branch stack is a list, newest on top. */
struct bpf_verifier_stack_elem {
	struct bpf_verifier_state st;
	int insn_idx;
	int prev_insn_idx;
	struct bpf_verifier_stack_elem *next;
	u32 log_pos;
};

struct bpf_verifier_state_list {
	struct bpf_verifier_state state;
	struct bpf_verifier_state_list *next;
	u32 miss_cnt;
	u32 hit_cnt;
};

/* Sanitation states of an ADD or SUB (alu_state of the per-instruction record). */
#define BPF_ALU_SANITIZE_SRC (1U << 0)
#define BPF_ALU_SANITIZE_DST (1U << 1)
#define BPF_ALU_NEG_VALUE (1U << 2)
#define BPF_ALU_NON_POINTER (1U << 3)
#define BPF_ALU_IMMEDIATE (1U << 4)
#define BPF_ALU_SANITIZE (BPF_ALU_SANITIZE_SRC | BPF_ALU_SANITIZE_DST)

/* What the verifier learns of one instruction. */
struct bpf_insn_aux_data {
	union {
		u32 ptr_type;
		unsigned long map_ptr_state;
		s32 call_imm;
		u32 alu_limit;
		struct {
			u32 map_index;
			u32 map_off;
		};
		struct {
			u32 reg_type;
			struct btf *btf;
			union {
				u32 btf_id;
				u32 mem_size;
			};
		} btf_var;
		struct {
			u32 initialized : 1;
			u32 fit_for_inline : 1;
			u32 callback_subprogno;
		} loop_inline_state;
	};
	union {
		u64 obj_new_size;
		u64 insert_off;
	};
	void *kptr_struct_meta;
	u64 map_key_state;
	int ctx_field_size;
	u32 seen;
	bool sanitize_stack_spill;
	bool zext_dst;
	bool storage_get_func_atomic;
	bool is_iter_next;
	bool call_with_percpu_alloc_ptr;
	u8 alu_state;
	u32 orig_idx;
	bool jmp_point;
	bool prune_point;
	bool force_checkpoint;
	bool calls_callback;
};

/* One subprogram: where it starts and what the walk records of it. */
struct bpf_subprog_info {
	u32 start;
	u32 linfo_idx;
	u16 stack_depth;
	bool has_tail_call;
	bool tail_call_reachable;
	bool has_ld_abs;
	bool is_async_cb;
	bool changes_pkt_data;
};

/* Precision-backtracking scratch: the frame, and per frame register and slot masks. */
struct backtrack_state {
	struct bpf_verifier_env *env;
	u32 frame;
	u32 reg_masks[MAX_CALL_FRAMES];
	u64 stack_masks[MAX_CALL_FRAMES];
};

struct bpf_id_pair {
	u32 old;
	u32 cur;
};
#define BPF_ID_MAP_SIZE ((MAX_BPF_REG + MAX_BPF_STACK / BPF_REG_SIZE) * MAX_CALL_FRAMES)

/* Ids of scalars that must become precise together (one per register or slot at most). */
struct bpf_idset {
	u32 count;
	u32 ids[BPF_ID_MAP_SIZE];
};

struct bpf_idmap {
	u32 tmp_id_gen;
	struct bpf_id_pair map[BPF_ID_MAP_SIZE];
};

struct bpf_verifier_env {
	u32 insn_idx;
	u32 prev_insn_idx;
	struct bpf_prog *prog;
	const struct bpf_verifier_ops *ops;
	struct bpf_verifier_stack_elem *head;
	int stack_size;
	bool strict_alignment;
	bool test_state_freq;
	struct bpf_verifier_state *cur_state;
	struct bpf_verifier_state_list **explored_states;
	struct bpf_verifier_state_list *free_list;
	struct bpf_map *used_maps[MAX_USED_MAPS];
	struct {
		struct btf *btf;
		struct module *module;
	} used_btfs[MAX_USED_BTFS];
	u32 used_map_cnt;
	u32 used_btf_cnt;
	u32 id_gen;
	bool explore_alu_limits;
	bool allow_ptr_leaks;
	bool allow_uninit_stack;
	bool bpf_capable;
	bool bypass_spec_v1;
	bool bypass_spec_v4;
	bool seen_direct_write;
	struct bpf_insn_aux_data *insn_aux_data;
	const void *prev_linfo;
	struct bpf_verifier_log log;
	struct bpf_subprog_info subprog_info[BPF_MAX_SUBPROGS + 1];
	struct bpf_idmap idmap_scratch;
	struct {
		int *insn_state;
		int *insn_stack;
		int cur_stack;
	} cfg;
	struct backtrack_state bt;
	struct bpf_idset idset_scratch;
	u32 pass_cnt;
	u32 subprog_cnt;
	u32 prev_insn_processed, insn_processed;
	u32 prev_jmps_processed, jmps_processed;
	u64 verification_time;
	u32 max_states_per_insn;
	u32 total_states;
	u32 peak_states;
	u32 longest_mark_read_walk;
	bpfptr_t fd_array;
	u32 scratched_regs;
	u64 scratched_stack_slots;
	u64 prev_log_pos, prev_insn_print_pos;
	char tmp_str_buf[TMP_STR_BUF_LEN];
};

__printf(2, 3) void bpf_verifier_log_write(struct bpf_verifier_env *env, const char *fmt, ...);

static inline struct bpf_func_state *cur_func(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *cur = env->cur_state;
	return cur->frame[cur->curframe];
}
static inline struct bpf_reg_state *cur_regs(struct bpf_verifier_env *env) { return cur_func(env)->regs; }

/* Register and state model (verifier_state.cpp). */
void __mark_reg_unknown(const struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void mark_reg_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void __mark_reg_not_init(const struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void mark_reg_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void mark_reg_invalid(const struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void __mark_reg_known(struct bpf_reg_state *reg, u64 imm);
void __mark_reg_known_zero(struct bpf_reg_state *reg);
void mark_reg_known_zero(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void __mark_reg32_known(struct bpf_reg_state *reg, u64 imm);
void __mark_reg_unbounded(struct bpf_reg_state *reg);
void __mark_reg64_unbounded(struct bpf_reg_state *reg);
void __mark_reg32_unbounded(struct bpf_reg_state *reg);
void __update_reg32_bounds(struct bpf_reg_state *reg);
void __update_reg64_bounds(struct bpf_reg_state *reg);
void __update_reg_bounds(struct bpf_reg_state *reg);
void __reg32_deduce_bounds(struct bpf_reg_state *reg);
void __reg64_deduce_bounds(struct bpf_reg_state *reg);
void __reg_bound_offset(struct bpf_reg_state *reg);
void reg_bounds_sync(struct bpf_reg_state *reg);
void __reg_combine_64_into_32(struct bpf_reg_state *reg);
void __reg_combine_32_into_64(struct bpf_reg_state *reg);
void zext_32_to_64(struct bpf_reg_state *reg);
void coerce_reg_to_size_sx(struct bpf_reg_state *reg, int size);
void __reg_combine_min_max(struct bpf_reg_state *src, struct bpf_reg_state *dst);
void mark_ptr_not_null_reg(struct bpf_reg_state *reg);
const char *reg_type_str(struct bpf_verifier_env *env, u32 type);
void init_func_state(struct bpf_verifier_env *env, struct bpf_func_state *state, int callsite, int frameno,
		     int subprogno);
[[nodiscard]] int copy_verifier_state(struct bpf_verifier_state *dst, const struct bpf_verifier_state *src);
void free_verifier_state(struct bpf_verifier_state *state, bool free_self);
[[nodiscard]] int push_jmp_history(struct bpf_verifier_env *env, struct bpf_verifier_state *cur);
void *realloc_array(void *arr, size_t old_n, size_t new_n, size_t size);
void *copy_array(void *dst, const void *src, size_t n, size_t size, gfp_t flags);
void clear_caller_saved_regs(struct bpf_verifier_env *env, struct bpf_reg_state *regs);
void clear_all_pkt_pointers(struct bpf_verifier_env *env);
void mark_verifier_state_scratched(struct bpf_verifier_env *env);
static inline void mark_reg_scratched(struct bpf_verifier_env *env, u32 regno) { env->scratched_regs |= 1U << regno; }

/* Visits R0-R10 of every frame up to the current one, then its full 8-byte spills. */
template <typename F> void bpf_for_each_reg_in_vstate(struct bpf_verifier_state *vstate, F &&visit)
{
	for (u32 i = 0; i <= vstate->curframe; i++) {
		struct bpf_func_state *state = vstate->frame[i];
		for (int r = 0; r < MAX_BPF_REG; r++)
			visit(state, &state->regs[r]);
		for (int s = 0; s < state->allocated_stack / BPF_REG_SIZE; s++)
			if (state->stack[s].slot_type[0] == STACK_SPILL)
				visit(state, &state->stack[s].spilled_ptr);
	}
}

/* Branch stack and liveness (verifier_state.cpp). */
struct bpf_verifier_state *push_stack(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx, bool speculative);
/* A new pending element with an empty state on top of the branch stack, or null when out of memory. */
struct bpf_verifier_stack_elem *push_stack_elem(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx);
/* dst's reference records become src's. */
[[nodiscard]] int copy_reference_state(struct bpf_func_state *dst, const struct bpf_func_state *src);
[[nodiscard]] int pop_stack(struct bpf_verifier_env *env, int *prev_insn_idx, int *insn_idx, bool pop_log);
bool states_equal(struct bpf_verifier_env *env, struct bpf_verifier_state *old, struct bpf_verifier_state *cur,
		  bool exact);
int mark_reg_read(struct bpf_verifier_env *env, const struct bpf_reg_state *state, struct bpf_reg_state *parent,
		  u8 flag);
int mark_chain_precision(struct bpf_verifier_env *env, int regno);
void print_verifier_state(struct bpf_verifier_env *env, const struct bpf_func_state *state, bool print_all);

/* State equivalence (verifier_state.cpp): does a checkpoint cover the current state? */
bool check_ids(u32 old_id, u32 cur_id, struct bpf_idmap *idmap);
bool check_scalar_ids(u32 old_id, u32 cur_id, struct bpf_idmap *idmap);
void reset_idmap_scratch(struct bpf_verifier_env *env);
bool range_within(const struct bpf_reg_state *old, const struct bpf_reg_state *cur);
bool regs_exact(const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur, struct bpf_idmap *idmap);
bool regsafe(struct bpf_verifier_env *env, const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur,
	     struct bpf_idmap *idmap, bool exact);
bool stacksafe(struct bpf_verifier_env *env, const struct bpf_func_state *old, const struct bpf_func_state *cur,
	       struct bpf_idmap *idmap, bool exact);
bool refsafe(const struct bpf_func_state *old, const struct bpf_func_state *cur, struct bpf_idmap *idmap);
bool func_states_equal(struct bpf_verifier_env *env, const struct bpf_func_state *old,
		       const struct bpf_func_state *cur, bool exact);
int widen_imprecise_scalars(struct bpf_verifier_env *env, struct bpf_verifier_state *old,
			    struct bpf_verifier_state *cur);
struct bpf_verifier_state *find_prev_entry(struct bpf_verifier_env *env, struct bpf_verifier_state *cur,
					   int insn_idx);

/* Precision backtracking (verifier_precision.cpp). */
#define BPF_REGMASK_ARGS ((1U << BPF_REG_1) | (1U << BPF_REG_2) | (1U << BPF_REG_3) | (1U << BPF_REG_4) | (1U << BPF_REG_5))
int backtrack_insn(struct bpf_verifier_env *env, int idx, int subseq_idx, struct backtrack_state *bt);
void mark_all_scalars_precise(struct bpf_verifier_env *env, struct bpf_verifier_state *st);

/* State dumps and source lines in the log (verifier_dump.cpp). */
void print_insn_state(struct bpf_verifier_env *env, const struct bpf_func_state *state);
void print_liveness(struct bpf_verifier_env *env, u32 live);
__printf(3, 4) void verbose_linfo(struct bpf_verifier_env *env, u32 insn_off, const char *prefix_fmt, ...);
const char *dynptr_type_str(u32 type);
const char *iter_state_str(u32 state);

/* Register operands, ALU and jumps (verifier_alu.cpp, verifier_jmp.cpp). */
enum reg_arg_type { SRC_OP, DST_OP, DST_OP_NO_MARK };
[[nodiscard]] int check_reg_arg(struct bpf_verifier_env *env, u32 regno, enum reg_arg_type t);
bool is_reg64(struct bpf_verifier_env *env, const struct bpf_insn *insn, u32 regno, const struct bpf_reg_state *reg,
	      enum reg_arg_type t);
[[nodiscard]] int check_alu_op(struct bpf_verifier_env *env, const struct bpf_insn *insn);
[[nodiscard]] int check_cond_jmp_op(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx);
int is_branch_taken(struct bpf_reg_state *reg, u64 val, u8 opcode, bool is_jmp32);
struct bpf_verifier_state *sanitize_speculative_path(struct bpf_verifier_env *env, const struct bpf_insn *insn,
						     u32 next_idx, u32 curr_idx);

/* Memory accesses (verifier_mem.cpp). */
enum bpf_access_type { BPF_READ = 1, BPF_WRITE = 2 };
/* A load or store instruction, or memory handed to a helper or kernel function. */
enum bpf_access_src { ACCESS_DIRECT = 1, ACCESS_HELPER = 2 };
/* The bound on any pointer offset: sums of bounds below it cannot overflow. */
#define BPF_MAX_VAR_OFF (1 << 29)
/* The largest size a helper's size register may reach. */
#define BPF_MAX_VAR_SIZ (1 << 29)

/* What a helper call's argument checks learn, zeroed for every call. */
struct btf_field;
struct bpf_call_arg_meta {
	struct bpf_map *map_ptr;
	/* The helper writes the memory without reading it. */
	bool raw_mode;
	/* The helper may take packet pointers. */
	bool pkt_access;
	/* The argument register whose reference the helper releases; 0: none. */
	u8 release_regno;
	int regno;
	int access_size;
	int mem_size;
	/* The size register's umax: bounds what the helper may return. */
	u64 msize_max_value;
	int ref_obj_id;
	int dynptr_id;
	int map_uid;
	int func_id;
	struct btf *btf;
	u32 btf_id;
	struct btf *ret_btf;
	u32 ret_btf_id;
	u32 subprogno;
	struct btf_field *kptr_field;
};
static inline bool bpf_call_arg_meta_raw_mode(const struct bpf_call_arg_meta *meta) { return meta->raw_mode; }
static inline bool bpf_call_arg_meta_pkt_access(const struct bpf_call_arg_meta *meta) { return meta->pkt_access; }
static inline void bpf_call_arg_meta_set_raw(struct bpf_call_arg_meta *meta, int access_size, int regno)
{
	meta->access_size = access_size;
	meta->regno = regno;
}

int bpf_size_to_bytes(int bpf_size);
[[nodiscard]] int check_mem_access(struct bpf_verifier_env *env, int insn_idx, u32 regno, int off, int bpf_size,
				   enum bpf_access_type t, int value_regno, bool strict_alignment_once, bool is_ldsx);
[[nodiscard]] int check_map_access(struct bpf_verifier_env *env, u32 regno, int off, int size,
				   bool zero_size_allowed, enum bpf_access_src src);
[[nodiscard]] int __check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno,
				      bool fixed_off_ok);
[[nodiscard]] int check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno);
bool may_access_direct_pkt_data(struct bpf_verifier_env *env, const struct bpf_call_arg_meta *meta,
				enum bpf_access_type t);
[[nodiscard]] int check_stack_access_within_bounds(struct bpf_verifier_env *env, int regno, int off, int access_size,
						   enum bpf_access_src src, enum bpf_access_type type);
[[nodiscard]] int check_stack_range_initialized(struct bpf_verifier_env *env, int regno, int off, int access_size,
						bool zero_size_allowed, enum bpf_access_src type,
						struct bpf_call_arg_meta *meta);
[[nodiscard]] int check_atomic(struct bpf_verifier_env *env, int insn_idx, const struct bpf_insn *insn);
[[nodiscard]] int check_ptr_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int off, int size,
				      bool strict_alignment_once);
[[nodiscard]] int check_mem_region_access(struct bpf_verifier_env *env, u32 regno, int off, int size, u32 mem_size,
					  bool zero_size_allowed);
[[nodiscard]] int check_map_access_type(struct bpf_verifier_env *env, u32 regno, int off, int size,
					enum bpf_access_type type);
[[nodiscard]] int check_packet_access(struct bpf_verifier_env *env, u32 regno, int off, int size,
				      bool zero_size_allowed);
[[nodiscard]] int check_buffer_access(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno,
				      int off, int size, const char *buf_info, u32 *max_access);
[[nodiscard]] int check_ptr_to_btf_access(struct bpf_verifier_env *env, struct bpf_reg_state *regs, int regno,
					  int off, int size, enum bpf_access_type atype, int value_regno);

#ifdef ZELVO_HOST_BUILD
/*
 * Host tests only: operations for program types whose own are not built
 * yet, and a hook run on the environment before the walk starts.
 */
extern const struct bpf_verifier_ops *bpf_verifier_test_ops[BPF_PROG_TYPE_MAX];
extern void (*bpf_verifier_test_prepare)(struct bpf_verifier_env *env);
#endif

/* Exits (verifier_call.cpp). */
[[nodiscard]] int check_return_code(struct bpf_verifier_env *env);

/* Calls of the program's own functions and callbacks (verifier_call.cpp). */
#define BPF_MAX_VAR_SIZ (1 << 29)
/* Fills a callee frame's registers from its caller's at call instruction insn_idx. */
typedef int (*set_callee_state_fn)(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				   struct bpf_func_state *callee, int insn_idx);
[[nodiscard]] int check_func_call(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx);
[[nodiscard]] int setup_func_entry(struct bpf_verifier_env *env, int subprog, int callsite,
				   set_callee_state_fn set_callee_state_cb, struct bpf_verifier_state *state);
[[nodiscard]] int push_callback_call(struct bpf_verifier_env *env, const struct bpf_insn *insn, int insn_idx,
				     int subprog, set_callee_state_fn set_callee_state_cb);
/* Helpers that run a callback before they return; the one that schedules a callback for later. */
bool is_sync_callback_calling_function(s32 func_id);
bool is_async_callback_calling_function(s32 func_id);
[[nodiscard]] int prepare_func_exit(struct bpf_verifier_env *env, int *insn_idx);
int set_callee_state(struct bpf_verifier_env *env, struct bpf_func_state *caller, struct bpf_func_state *callee,
		     int insn_idx);
int set_map_elem_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int insn_idx);
int set_loop_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
			    struct bpf_func_state *callee, int insn_idx);
int set_timer_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
			     struct bpf_func_state *callee, int insn_idx);
int set_find_vma_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int insn_idx);
int set_user_ringbuf_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				    struct bpf_func_state *callee, int insn_idx);

/* Helper calls (verifier_helper.cpp). */
/* Map pointer state of a call instruction: several maps were seen there. */
#define BPF_MAP_PTR_POISON ((unsigned long)0x1d73eUL)
/* Bit 0 of the state: some map seen there does not bypass speculation checks. */
#define BPF_MAP_PTR_UNPRIV 1UL
#define BPF_MAP_KEY_POISON (1ULL << 63)
#define BPF_MAP_KEY_SEEN (1ULL << 62)
[[nodiscard]] int check_helper_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p);

/* References, locks, kernel-pointer fields, dynptrs and iterators (verifier_ref.cpp). */
#define DYNPTR_TYPE_FLAG_MASK ((u32)DYNPTR_TYPE_LOCAL | DYNPTR_TYPE_RINGBUF | DYNPTR_TYPE_SKB | DYNPTR_TYPE_XDP)
#define BPF_ITER_STATE_ACTIVE 1U
/* Flag words of kernel functions. */
#define KF_RELEASE 0x2U
#define KF_TRUSTED_ARGS 0x10U
#define KF_SLEEPABLE 0x20U
#define KF_DESTRUCTIVE 0x40U
#define KF_RCU 0x80U
#define KF_ITER_NEW 0x100U
#define KF_ITER_NEXT 0x200U
#define KF_ITER_DESTROY 0x400U
/* What an iterator argument of a kernel-function call needs and records. */
struct bpf_kfunc_call_arg_meta {
	struct btf *btf;
	const struct btf_type *func_proto;
	u32 kfunc_flags;
	u32 func_id;
	const char *func_name;
	u32 ref_obj_id;
	struct {
		/* Taken from the kernel function's first parameter. */
		u32 btf_id;
		u32 nr_slots;
		u8 spi;
		u8 frameno;
	} iter;
};
[[nodiscard]] int acquire_reference_state(struct bpf_verifier_env *env, int insn_idx);
[[nodiscard]] int release_reference_state(struct bpf_func_state *state, int id);
[[nodiscard]] int release_reference(struct bpf_verifier_env *env, int ref_obj_id);
[[nodiscard]] int check_reference_leak(struct bpf_verifier_env *env);
void mark_ptr_or_null_regs(struct bpf_verifier_state *vstate, u32 regno, bool is_null);
const struct btf_record *reg_btf_record(const struct bpf_reg_state *reg);
[[nodiscard]] int process_spin_lock(struct bpf_verifier_env *env, int regno, bool is_lock);
void ref_set_non_owning(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
bool in_rbtree_lock_required_cb(struct bpf_verifier_env *env);
[[nodiscard]] int map_kptr_match_type(struct bpf_verifier_env *env, const struct btf_field *kptr_field,
				      struct bpf_reg_state *reg, u32 regno);
[[nodiscard]] int destroy_if_dynptr_stack_slot(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi);
void invalidate_dynptr(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi);
[[nodiscard]] int stack_slot_obj_get_spi(struct bpf_verifier_env *env, const struct bpf_reg_state *reg,
					 const char *obj_kind, int nr_slots);
u32 arg_to_dynptr_type(u32 arg_type);
const struct bpf_reg_state *dynptr_reg_state(struct bpf_verifier_env *env, const struct bpf_reg_state *reg);
[[nodiscard]] int process_dynptr_func(struct bpf_verifier_env *env, int regno, int insn_idx, u32 arg_type,
				      int clone_ref_obj_id);
[[nodiscard]] int unmark_stack_slots_dynptr(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
[[nodiscard]] int process_iter_arg(struct bpf_verifier_env *env, int regno, int insn_idx,
				   struct bpf_kfunc_call_arg_meta *meta);
int set_rbtree_add_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				  struct bpf_func_state *callee, int insn_idx);
/* The element-iteration callback's arguments, for the hash and array maps' operations. */
int map_set_for_each_callback_args(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				   struct bpf_func_state *callee);

/* Memory and size arguments of helpers, kernel functions and global functions (verifier_call.cpp). */
[[nodiscard]] int check_helper_mem_access(struct bpf_verifier_env *env, int regno, int access_size,
					  enum bpf_access_type access_type, bool zero_size_allowed,
					  struct bpf_call_arg_meta *meta);
[[nodiscard]] int check_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno,
				     enum bpf_access_type access_type, bool zero_size_allowed,
				     struct bpf_call_arg_meta *meta);
[[nodiscard]] int check_kfunc_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno);
[[nodiscard]] int check_mem_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno, u32 mem_size);
[[nodiscard]] int check_func_arg_reg_off(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno,
					 u32 arg_type);

/* Memory-kind checks the argument checks share with loads and stores (verifier_mem.cpp). */
[[nodiscard]] int check_mem_region_access(struct bpf_verifier_env *env, u32 regno, int off, int size, u32 mem_size,
					  bool zero_size_allowed);
[[nodiscard]] int check_map_access_type(struct bpf_verifier_env *env, u32 regno, int off, int size,
					enum bpf_access_type type);
[[nodiscard]] int check_packet_access(struct bpf_verifier_env *env, u32 regno, int off, int size,
				      bool zero_size_allowed);
[[nodiscard]] int check_buffer_access(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno,
				      int off, int size, const char *buf_info, u32 *max_access);
[[nodiscard]] int check_ptr_to_btf_access(struct bpf_verifier_env *env, struct bpf_reg_state *regs, int regno,
					  int off, int size, enum bpf_access_type atype, int value_regno);

/* The main loop and the entry (verifier.cpp). */
[[nodiscard]] int do_check_common(struct bpf_verifier_env *env, int subprog);
/* The verifier operations of a program type, or null. */
const struct bpf_verifier_ops *bpf_verifier_ops_of(u32 prog_type);

/* Attach targets (verifier_attach.cpp). */
struct bpf_attach_target_info;
[[nodiscard]] int check_attach_btf_id(struct bpf_verifier_env *env);
/* Resolves btf_id in the target program (or the attach object) for prog; messages go to log. */
[[nodiscard]] int bpf_check_attach_target(struct bpf_verifier_log *log, const struct bpf_prog *prog,
					  const struct bpf_prog *tgt_prog, u32 btf_id,
					  struct bpf_attach_target_info *tgt_info);

/* Kernel-function calls (verifier_kfunc.cpp). */
struct btf_id_set;
struct btf_param;
[[nodiscard]] int add_kfunc_call(struct bpf_verifier_env *env, u32 func_id, s16 offset);
struct btf *find_kfunc_desc_btf(struct bpf_verifier_env *env, s16 offset);
[[nodiscard]] int fetch_kfunc_meta(struct bpf_verifier_env *env, const struct bpf_insn *insn,
				   struct bpf_kfunc_call_arg_meta *meta, const char **kfunc_name);
const char *disasm_kfunc_name(void *data, const struct bpf_insn *insn);
[[nodiscard]] int check_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p);
bool btf_id_set_contains(const struct btf_id_set *set, u32 id);
/* Orders of the descriptor tables: by (func_id, offset), by (imm, offset); module objects by offset. */
int kfunc_desc_cmp_by_id_off(const void *a, const void *b);
int kfunc_desc_cmp_by_imm_off(const void *a, const void *b);
int kfunc_btf_cmp_by_off(const void *a, const void *b);
/* Parameter-name and parameter-type tests of kernel-function arguments. */
bool __kfunc_param_match_suffix(const struct btf *btf, const struct btf_param *arg, const char *suffix);
bool is_kfunc_arg_scalar_with_name(const struct btf *btf, const struct btf_param *arg, const char *name);
bool is_kfunc_arg_const_mem_size(const struct btf *btf, const struct btf_param *arg,
				 const struct bpf_reg_state *reg);
bool __btf_type_is_scalar_struct(struct bpf_verifier_env *env, const struct btf *btf, const struct btf_type *t,
				 int rec);

/* A type object the program refers to, with the module that holds it. */
struct bpf_used_btf {
	struct btf *btf;
	struct module *module;
};

/* A function record as the loader supplies it, and what the verifier keeps beside it. */
struct bpf_func_info {
	u32 insn_off;
	u32 type_id;
};
static_assert(sizeof(struct bpf_func_info) == 8);
static_assert(sizeof(struct bpf_line_info) == 16);

/* Linkage of a function record's type (BTF_FUNC_STATIC, BTF_FUNC_GLOBAL). */
#include <uapi/btf.h>
struct bpf_func_info_aux {
	u16 linkage;
	bool unreliable;
};

/* Subprograms, the control-flow graph and the records (verifier_cfg.cpp). */
struct bpf_subprog_info *bpf_find_containing_subprog(struct bpf_verifier_env *env, int off);
int find_subprog(struct bpf_verifier_env *env, int off);
int add_subprog(struct bpf_verifier_env *env, int off);
[[nodiscard]] int add_subprog_and_kfunc(struct bpf_verifier_env *env);
[[nodiscard]] int check_subprogs(struct bpf_verifier_env *env);
int push_insn(int t, int w, int e, struct bpf_verifier_env *env);
int visit_insn(int t, struct bpf_verifier_env *env);
bool is_sync_callback_calling_insn(const struct bpf_insn *insn);
[[nodiscard]] int check_cfg(struct bpf_verifier_env *env);
[[nodiscard]] int check_abnormal_return(struct bpf_verifier_env *env);
[[nodiscard]] int check_btf_func(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr);
[[nodiscard]] int check_btf_line(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr);
[[nodiscard]] int check_core_relo(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr);
[[nodiscard]] int check_max_stack_depth(struct bpf_verifier_env *env);

/* Map references of immediate loads (verifier.cpp). */
[[nodiscard]] int resolve_pseudo_ldimm64(struct bpf_verifier_env *env);
[[nodiscard]] int check_map_prog_compatibility(struct bpf_verifier_env *env, struct bpf_map *map,
					       struct bpf_prog *prog);

/* Rewriting after the walk (verifier_fixup.cpp). */
struct bpf_prog *bpf_patch_insn_data(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *patch, u32 len);
[[nodiscard]] int verifier_remove_insns(struct bpf_verifier_env *env, u32 off, u32 cnt);
void sanitize_dead_code(struct bpf_verifier_env *env);
void opt_hard_wire_dead_code_branches(struct bpf_verifier_env *env);
[[nodiscard]] int opt_remove_dead_code(struct bpf_verifier_env *env);
[[nodiscard]] int opt_remove_nops(struct bpf_verifier_env *env);
[[nodiscard]] int convert_ctx_accesses(struct bpf_verifier_env *env);
[[nodiscard]] int do_misc_fixups(struct bpf_verifier_env *env);
[[nodiscard]] int opt_subreg_zext_lo32_rnd_hi32(struct bpf_verifier_env *env, const union bpf_attr *attr);
[[nodiscard]] int optimize_bpf_loop(struct bpf_verifier_env *env);
[[nodiscard]] int fixup_call_args(struct bpf_verifier_env *env);

/* Kernel-function tables of a program: what the calls resolve to, and the module objects they name. */
#include <zelvo/bpf_trampoline.h>
#define MAX_KFUNC_DESCS 256
#define MAX_KFUNC_BTFS 256
struct bpf_kfunc_desc {
	struct btf_func_model func_model;
	u32 func_id;
	s32 imm;
	u16 offset;
	unsigned long addr;
};
struct bpf_kfunc_desc_tab {
	/* Sorted by (imm, offset) once the calls are rewritten. */
	struct bpf_kfunc_desc descs[MAX_KFUNC_DESCS];
	u32 nr_descs;
};
struct bpf_kfunc_btf {
	struct btf *btf;
	struct module *module;
	u16 offset;
};
struct bpf_kfunc_btf_tab {
	struct bpf_kfunc_btf descs[MAX_KFUNC_BTFS];
	u32 nr_descs;
};

#ifdef ZELVO_HOST_BUILD
/* Host tests only: compiles each function object in place of the JIT when set. */
extern struct bpf_prog *(*bpf_verifier_test_jit)(struct bpf_prog *prog);
#endif
