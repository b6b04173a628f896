/*
 * Calls of the program's own functions and of callbacks, frame exits, the
 * value a program returns (held to its type's range), and the memory and
 * size arguments that helpers, kernel functions and global functions take.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Checks the points where a walked path crosses a function boundary, and the memory that a callee
// is handed. A direct call either steps over a global function or pushes a frame that
// setup_func_entry builds and prepare_func_exit later pops; both work on the frame array and
// curframe of one state. A callback gets the same kind of frame on a separately queued path, and a
// setter function decides what its argument registers hold. When frame 0 ends, check_return_code
// holds R0 to what the program type allows. The last group proves that a pointer register covers
// the bytes a callee may touch, with the size taken from a register or given as a number.
#define verbose bpf_verifier_log_write

/* Program types whose return value is range-checked here. */
enum {
	PROG_CGROUP_SKB = 8,
	PROG_CGROUP_SOCK = 9,
	PROG_SOCK_OPS = 13,
	PROG_CGROUP_DEVICE = 15,
	PROG_RAW_TRACEPOINT = 17,
	PROG_CGROUP_SOCK_ADDR = 18,
	PROG_CGROUP_SYSCTL = 23,
	PROG_CGROUP_SOCKOPT = 25,
	PROG_TRACING = 26,
	PROG_STRUCT_OPS = 27,
	PROG_EXT = 28,
	PROG_LSM = 29,
	PROG_SK_LOOKUP = 30,
	PROG_NETFILTER = 32,
};

/* Attach types the table tells apart. */
enum {
	ATTACH_CGROUP_INET_EGRESS = 1,
	ATTACH_CGROUP_INET4_BIND = 8,
	ATTACH_CGROUP_INET6_BIND = 9,
	ATTACH_CGROUP_UDP4_RECVMSG = 19,
	ATTACH_CGROUP_UDP6_RECVMSG = 20,
	ATTACH_TRACE_RAW_TP = 23,
	ATTACH_TRACE_FENTRY = 24,
	ATTACH_TRACE_FEXIT = 25,
	ATTACH_MODIFY_RETURN = 26,
	ATTACH_TRACE_ITER = 28,
	ATTACH_CGROUP_INET4_GETPEERNAME = 29,
	ATTACH_CGROUP_INET6_GETSOCKNAME = 32,
	ATTACH_LSM_CGROUP = 43,
};

/*
 * Whether an attach target returns void. Telling needs the kernel's own
 * type information, which this system does not carry: no target is known
 * to be void.
 */
static bool attach_target_returns_void(const struct bpf_prog *) { return false; }

// Logs why a register was refused: its known bits if it has any, then the range it was held to.
// One buffer serves both, since the first text is logged before the second is printed into it.
static void verbose_invalid_scalar(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, struct tnum range,
				   const char *ctx, const char *reg_name)
{
	char tn_buf[48];

	bpf_verifier_log_write(env, "At %s the register %s ", ctx, reg_name);
	if (!tnum_is_unknown(reg->var_off)) {
		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		bpf_verifier_log_write(env, "has value %s", tn_buf);
	} else {
		bpf_verifier_log_write(env, "has unknown scalar value");
	}
	tnum_strn(tn_buf, sizeof(tn_buf), range);
	bpf_verifier_log_write(env, " should have been in %s\n", tn_buf);
}

// Judges R0 when frame 0 ends. Frame 0 may belong to a function other than the main one, and then
// R0 only has to be a scalar, or zero for an async callback. Otherwise the program type and attach
// type pick range, and R0 passes only if the values its known bits allow lie wholly inside it.
// Returns 0 both when the value is accepted and when no rule applies.
int check_return_code(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_func_state *frame = env->cur_state->frame[0];
	const bool is_subprog = frame->subprogno != 0;
	u32 prog_type = prog->type;
	// Unknown means that no attach type has to be enforced. Only the egress case below narrows it.
	struct tnum enforce_attach_type_range = tnum_unknown;
	// The default of 0 or 1 stays in force for the cases below that break without setting range.
	struct tnum range = tnum_range(0, 1);
	int err;

	/* An extension is held to what its target would return. */
	if (prog_type == PROG_EXT && prog->aux->dst_prog)
		prog_type = prog->aux->dst_prog->type;

	if (!is_subprog && (prog_type == PROG_STRUCT_OPS ||
			    (prog_type == PROG_LSM && prog->expected_attach_type != ATTACH_LSM_CGROUP)) &&
	    attach_target_returns_void(prog))
		return 0;

	// The exit reads R0 like a source operand, and the checks below rely on it being readable.
	err = check_reg_arg(env, BPF_REG_0, SRC_OP);
	if (err)
		return err;
	struct bpf_reg_state *reg = &cur_regs(env)[BPF_REG_0];

	// Stands before the switch, so a program without the right to leak pointers cannot return an
	// address even where its type has no range to keep.
	if (!env->allow_ptr_leaks && reg->type != SCALAR_VALUE) {
		bpf_verifier_log_write(env, "R0 leaks addr as return value\n");
		return -EACCES;
	}
	if (frame->in_async_callback_fn) {
		if (reg->type != SCALAR_VALUE) {
			bpf_verifier_log_write(env, "In async callback the register R0 is not a known value (%s)\n",
					       reg_type_str(env, reg->type));
			return -EINVAL;
		}
		// tnum_in asks whether its second argument lies wholly inside the first. Against the
		// constant 0, only an R0 with all bits known to be zero passes; one that may be 0 or 1 is
		// refused.
		if (!tnum_in(tnum_const(0), reg->var_off)) {
			verbose_invalid_scalar(env, reg, tnum_const(0), "async callback", "R0");
			return -EINVAL;
		}
		return 0;
	}
	// This value goes back to program code, so any scalar will do.
	if (is_subprog) {
		if (reg->type != SCALAR_VALUE) {
			bpf_verifier_log_write(env, "At subprogram exit the register R0 is not a scalar value (%s)\n",
					       reg_type_str(env, reg->type));
			return -EINVAL;
		}
		return 0;
	}

	u32 at = prog->expected_attach_type;
	switch (prog_type) {
	case PROG_CGROUP_SKB:
		if (at == ATTACH_CGROUP_INET_EGRESS) {
			// An egress filter may return 0 to 3, other attach types of this program type only 0
			// or 1. If the known bits leave just 2 or 3, the test at the end sets
			// enforce_expected_attach_type on the program, because those values are allowed for
			// egress alone.
			range = tnum_range(0, 3);
			enforce_attach_type_range = tnum_range(2, 3);
		}
		break;
	case PROG_CGROUP_SOCK:
	case PROG_SOCK_OPS:
	case PROG_CGROUP_DEVICE:
	case PROG_CGROUP_SYSCTL:
	case PROG_CGROUP_SOCKOPT:
	case PROG_SK_LOOKUP:
	case PROG_NETFILTER:
		break;
	case PROG_RAW_TRACEPOINT:
		// Without a BTF target there is no rule for R0; with one it must be exactly 0.
		if (!prog->aux->attach_btf_id)
			return 0;
		range = tnum_const(0);
		break;
	case PROG_CGROUP_SOCK_ADDR:
		// These hooks must return exactly 1, the two bind hooks may return 0 to 3, and other
		// address hooks keep the default of 0 or 1. The comparison spans 29 to 32, so the values
		// 30 and 31, which have no name in the enum, fall under the same rule.
		if (at == ATTACH_CGROUP_UDP4_RECVMSG || at == ATTACH_CGROUP_UDP6_RECVMSG ||
		    (at >= ATTACH_CGROUP_INET4_GETPEERNAME && at <= ATTACH_CGROUP_INET6_GETSOCKNAME))
			range = tnum_range(1, 1);
		else if (at == ATTACH_CGROUP_INET4_BIND || at == ATTACH_CGROUP_INET6_BIND)
			range = tnum_range(0, 3);
		break;
	case PROG_TRACING:
		switch (at) {
		case ATTACH_TRACE_FENTRY:
		case ATTACH_TRACE_FEXIT:
			range = tnum_const(0);
			break;
		case ATTACH_TRACE_RAW_TP:
		case ATTACH_MODIFY_RETURN:
			return 0;
		case ATTACH_TRACE_ITER:
			break;
		// An attach type that is not listed refuses the program instead of letting its R0 go
		// unchecked.
		default:
			return -ENOTSUPP;
		}
		break;
	case PROG_LSM:
		if (at != ATTACH_LSM_CGROUP)
			return 0;
		if (attach_target_returns_void(prog))
			range = tnum_range(1, 1);
		break;
	default:
		return 0;
	}

	if (reg->type != SCALAR_VALUE) {
		bpf_verifier_log_write(env, "At program exit the register R0 is not a known value (%s)\n",
				       reg_type_str(env, reg->type));
		return -EINVAL;
	}
	// Only var_off decides, not the minimum and maximum bounds. With a range of 0 to 1, bit 0 may
	// be unknown but the higher bits must be known to be zero, so an R0 known only to fit in a
	// byte fails.
	if (!tnum_in(range, reg->var_off)) {
		verbose_invalid_scalar(env, reg, range, "program exit", "R0");
		if (prog_type == PROG_LSM && at == ATTACH_LSM_CGROUP && attach_target_returns_void(prog))
			bpf_verifier_log_write(env, "Note, BPF_LSM_CGROUP that attach to void LSM hooks can't modify "
						    "return value!\n");
		return -EINVAL;
	}
	if (!tnum_is_unknown(enforce_attach_type_range) && tnum_in(enforce_attach_type_range, reg->var_off))
		prog->flags |= bpf_prog::enforce_expected_attach_type;
	return 0;
}

/* ---- Frames ---- */

static bool subprog_is_global(const struct bpf_verifier_env *env, int subprog)
{
	// func_info_aux is filled by check_btf_func from the loader's function records. Without such
	// records no function counts as global, and calls are walked into.
	const struct bpf_func_info_aux *aux = (const struct bpf_func_info_aux *)env->prog->aux->func_info_aux;

	return aux && aux[subprog].linkage == BTF_FUNC_GLOBAL;
}

// Frees the frame with the two arrays it owns. The slot that pointed to it must be cleared by the
// caller, because setup_func_entry refuses a slot that is not null.
static void free_frame(struct bpf_func_state *frame)
{
	kfree(frame->refs);
	kfree(frame->stack);
	kfree(frame);
}

// The setter for ordinary calls: the callee sees the caller's R1 to R5 as its own arguments. Its
// other registers keep what init_func_state gave them.
int set_callee_state(struct bpf_verifier_env *, struct bpf_func_state *caller, struct bpf_func_state *callee, int)
{
	for (int i = BPF_REG_1; i <= BPF_REG_5; i++)
		callee->regs[i] = caller->regs[i];
	return 0;
}

// Builds the frame for subprog on top of state, which is the current path or a queued callback
// path. curframe moves only at the very end, so after a failure the new frame is freed, its slot
// is null again and state still ends at the caller. The callsite goes into the frame, where
// prepare_func_exit reads it to find the way back.
int setup_func_entry(struct bpf_verifier_env *env, int subprog, int callsite, set_callee_state_fn set_callee_state_cb,
		     struct bpf_verifier_state *state)
{
	u32 next = state->curframe + 1;

	if (next >= MAX_CALL_FRAMES) {
		// curframe counts from 0 and one more frame was asked for: with curframe at 7, the refused
		// depth is 9.
		verbose(env, "the call stack of %d frames is too deep\n", state->curframe + 2);
		return -E2BIG;
	}
	// Slots above curframe must be empty, as prepare_func_exit leaves them. Writing over a used
	// one would lose the frame it owns.
	if (state->frame[next]) {
		verbose(env, "verifier bug. Frame %d already allocated\n", next);
		return -EFAULT;
	}
	struct bpf_func_state *caller = state->frame[state->curframe];
	struct bpf_func_state *callee = (struct bpf_func_state *)kzalloc(sizeof(*callee), GFP_KERNEL);
	if (!callee)
		return -ENOMEM;
	state->frame[next] = callee;
	init_func_state(env, callee, callsite, (int)next, subprog);

	// The callee starts with the references its caller holds. When a function that is no callback
	// ends, the list is copied back, so what it acquired or released counts for the caller.
	int err = copy_reference_state(callee, caller);
	if (!err)
		err = set_callee_state_cb(env, caller, callee, callsite);
	if (err) {
		free_frame(callee);
		state->frame[next] = nullptr;
		return err;
	}
	state->curframe = next;
	return 0;
}

// Handles a direct call at *insn_idx. The distance in imm counts from the following instruction: a
// call at 5 with imm 10 targets 16. A global function is not entered; for others a frame is pushed
// and the walk goes on in the callee, so the body is checked again with the arguments of this very
// call.
int check_func_call(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *state = env->cur_state;
	int target_insn = *insn_idx + insn->imm + 1;
	int subprog = find_subprog(env, target_insn);

	if (subprog < 0) {
		verbose(env, "verifier bug. No program starts at insn %d\n", target_insn);
		return -EFAULT;
	}
	struct bpf_func_state *caller = state->frame[state->curframe];
	int err = btf_check_subprog_call(env, subprog, caller->regs);
	// Only an internal failure stops a call here. Any other mismatch with the declared arguments
	// counts for global functions alone, since a static body is walked with the real registers and
	// shows its own errors.
	if (err == -EFAULT)
		return err;

	if (env->prog->aux->func_info && subprog_is_global(env, subprog)) {
		if (err) {
			verbose(env, "Caller passes invalid args into func#%d\n", subprog);
			return err;
		}
		if (env->log.level & BPF_LOG_LEVEL)
			verbose(env, "Func#%d is global and valid. Skipping.\n", subprog);
		// The body is not walked from here, so its effect on the packet is taken from the mark
		// that the control-flow pass collected. Packet pointers the caller holds may be stale
		// after such a call.
		if (env->subprog_info[subprog].changes_pkt_data)
			clear_all_pkt_pointers(env);
		clear_caller_saved_regs(env, caller->regs);
		/* The global function's body is verified on its own: only its scalar result is known. */
		mark_reg_unknown(env, caller->regs, BPF_REG_0);
		caller->regs[BPF_REG_0].subreg_def = 0;
		return 0;
	}

	err = setup_func_entry(env, subprog, *insn_idx, set_callee_state, state);
	if (err)
		return err;
	// Must follow setup_func_entry, which copies R1 to R5 into the callee; clearing first would
	// hand over empty arguments. The index set next is one short of the entry, so that a step to
	// the next instruction lands on it: a start of 16 gives 15.
	clear_caller_saved_regs(env, caller->regs);
	*insn_idx = (int)env->subprog_info[subprog].start - 1;
	if (env->log.level & BPF_LOG_LEVEL) {
		verbose(env, "caller:\n");
		print_verifier_state(env, caller, true);
		verbose(env, "callee:\n");
		print_verifier_state(env, state->frame[state->curframe], true);
	}
	return 0;
}

/* ---- Callbacks ---- */

/* The map pointer state of a helper call as the fixups read it. */
#define CALL_MAP_PTR_POISON 0x1D73EUL
// A flag in bit 0 of the stored state. The poison value is even, so it still compares equal once
// this bit has been masked off.
#define CALL_MAP_PTR_UNPRIV 1UL

// A helper that takes a callback must be listed here and in one of the two predicates below;
// push_callback_call refuses an id that neither of them knows.
enum {
	FUNC_FOR_EACH_MAP_ELEM = 164,
	FUNC_TIMER_SET_CALLBACK = 170,
	FUNC_FIND_VMA = 180,
	FUNC_LOOP = 181,
	FUNC_USER_RINGBUF_DRAIN = 209,
};

// Marks the frame as a synchronous callback. prepare_func_exit then holds R0 to this range and
// returns to the call itself rather than to the instruction after it.
static void mark_callback_frame(struct bpf_func_state *callee)
{
	callee->in_callback_fn = true;
	callee->callback_ret_range = tnum_range(0, 1);
}

// Both ends are included. Argument registers that a callback is not given are made uninitialised,
// so it cannot read leftovers as if they had been passed.
static void mark_regs_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 from, u32 to)
{
	for (u32 r = from; r <= to; r++)
		__mark_reg_not_init(env, &regs[r]);
}

/* A zero-offset pointer of type into map. */
static void mark_map_ptr(struct bpf_reg_state *reg, u32 type, struct bpf_map *map)
{
	// The register is zeroed before type and map_ptr are filled in; in the other order the reset
	// could wipe them.
	__mark_reg_known_zero(reg);
	reg->type = type;
	reg->map_ptr = map;
}

// Lays out the arguments for a walk over map elements: the map, a key, a value and the context.
// Key and value carry the caller's map, so that later accesses are measured against that map's
// sizes.
int map_set_for_each_callback_args(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				   struct bpf_func_state *callee)
{
	struct bpf_map *map = caller->regs[BPF_REG_1].map_ptr;

	callee->regs[BPF_REG_1] = caller->regs[BPF_REG_1];
	mark_map_ptr(&callee->regs[BPF_REG_2], PTR_TO_MAP_KEY, map);
	mark_map_ptr(&callee->regs[BPF_REG_3], PTR_TO_MAP_VALUE, map);
	/* The callback's context: what the program passed, a pointer or null. */
	callee->regs[BPF_REG_4] = caller->regs[BPF_REG_3];
	__mark_reg_not_init(env, &callee->regs[BPF_REG_5]);
	return 0;
}

int set_map_elem_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int insn_idx)
{
	// The map comes from what was recorded for this call, not from a register. The poison test has
	// to come before the cast, since poison is no pointer.
	unsigned long state = env->insn_aux_data[insn_idx].map_ptr_state & ~CALL_MAP_PTR_UNPRIV;

	if (state == CALL_MAP_PTR_POISON) {
		verbose(env, "tail_call abusing map_ptr\n");
		return -EINVAL;
	}
	struct bpf_map *map = (struct bpf_map *)state;
	// A map type takes part only with both hooks present, one to describe the callback's arguments
	// and one to run the walk.
	if (!map || !map->ops->map_set_for_each_callback_args || !map->ops->map_for_each_callback) {
		verbose(env, "callback function not allowed for map\n");
		return -ENOTSUPP;
	}
	int err = map->ops->map_set_for_each_callback_args(env, caller, callee);
	if (err)
		return err;
	mark_callback_frame(callee);
	return 0;
}

// The index arrives as a scalar with no bounds, even if the loop count is known, so the callback
// has to bound it before using it as an offset. The context is the caller's R3.
int set_loop_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
			    struct bpf_func_state *callee, int)
{
	/* The iteration index. */
	__mark_reg_unknown(env, &callee->regs[BPF_REG_1]);
	callee->regs[BPF_REG_2] = caller->regs[BPF_REG_3];
	mark_regs_not_init(env, callee->regs, BPF_REG_3, BPF_REG_5);
	mark_callback_frame(callee);
	return 0;
}

// Fills a frame that stands alone on its path, as push_async_cb made it. It sets
// in_async_callback_fn and not in_callback_fn, so the end is judged by check_return_code, which
// accepts only 0 there.
int set_timer_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
			     struct bpf_func_state *callee, int)
{
	/* The timer's value is in the map of the caller's R1. */
	struct bpf_map *map = caller->regs[BPF_REG_1].map_ptr;

	mark_map_ptr(&callee->regs[BPF_REG_1], CONST_PTR_TO_MAP, map);
	mark_map_ptr(&callee->regs[BPF_REG_2], PTR_TO_MAP_KEY, map);
	mark_map_ptr(&callee->regs[BPF_REG_3], PTR_TO_MAP_VALUE, map);
	mark_regs_not_init(env, callee->regs, BPF_REG_4, BPF_REG_5);
	callee->in_async_callback_fn = true;
	callee->callback_ret_range = tnum_range(0, 1);
	return 0;
}

int set_find_vma_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int)
{
	callee->regs[BPF_REG_1] = caller->regs[BPF_REG_1];
	/* The VMA's type is the kernel's own, which this system does not describe. */
	__mark_reg_known_zero(&callee->regs[BPF_REG_2]);
	callee->regs[BPF_REG_2].type = PTR_TO_BTF_ID;
	callee->regs[BPF_REG_2].btf = bpf_get_kernel_btf();
	// Type id 0 is void in BTF, so the pointer names no structure whose fields could be looked up.
	callee->regs[BPF_REG_2].btf_id = 0;
	// This helper takes the context in R4, where the loop and the map walk take it in R3.
	callee->regs[BPF_REG_3] = caller->regs[BPF_REG_4];
	mark_regs_not_init(env, callee->regs, BPF_REG_4, BPF_REG_5);
	mark_callback_frame(callee);
	return 0;
}

int set_user_ringbuf_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				    struct bpf_func_state *callee, int)
{
	__mark_reg_not_init(env, &callee->regs[BPF_REG_0]);
	__mark_reg_known_zero(&callee->regs[BPF_REG_1]);
	callee->regs[BPF_REG_1].type = CONST_PTR_TO_DYNPTR;
	callee->regs[BPF_REG_1].dynptr.type = DYNPTR_TYPE_LOCAL;
	callee->regs[BPF_REG_1].dynptr.first_slot = true;
	// A new id, so that this dynptr is not taken for one the path already knows.
	callee->regs[BPF_REG_1].id = ++env->id_gen;
	callee->regs[BPF_REG_2] = caller->regs[BPF_REG_3];
	mark_regs_not_init(env, callee->regs, BPF_REG_3, BPF_REG_5);
	mark_callback_frame(callee);
	return 0;
}

/* A node of the tree the graph root names: a non-owning pointer to its containing object. */
static void mark_graph_node(struct bpf_reg_state *reg, const struct btf_field_graph_root *root)
{
	__mark_reg_known_zero(reg);
	reg->type = (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF;
	reg->btf = root->btf;
	reg->btf_id = root->value_btf_id;
	// The type names the whole object, but the pointer addresses the node inside it: a node_offset
	// of 16 gives off 16, and the object starts 16 bytes below.
	reg->off = (s32)root->node_offset;
}

/* The tree-insert kernel function's comparison callback, given two nodes of the caller's tree. */
int set_rbtree_add_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				  struct bpf_func_state *callee, int)
{
	const struct bpf_reg_state *root = &caller->regs[BPF_REG_1];
	const struct btf_record *rec = nullptr;

	if (base_type(root->type) == PTR_TO_MAP_VALUE && root->map_ptr)
		rec = root->map_ptr->record;
	// The fixed and the variable part of the offset together say which root in the map value is
	// meant: off 8 with a var_off of 16 looks up byte 24. If there is no record, no root at that
	// byte or no node type for it, the call ends with -EFAULT.
	struct btf_field *field =
		IS_ERR_OR_NULL(rec) ? nullptr
				    : btf_record_find(rec, (u32)(root->off + (s32)root->var_off.value), BPF_RB_ROOT);
	if (!field || !btf_field_graph_root(field)->value_btf_id)
		return -EFAULT;
	mark_graph_node(&callee->regs[BPF_REG_1], btf_field_graph_root(field));
	mark_graph_node(&callee->regs[BPF_REG_2], btf_field_graph_root(field));
	mark_regs_not_init(env, callee->regs, BPF_REG_3, BPF_REG_5);
	mark_callback_frame(callee);
	return 0;
}

// Helpers that run their callback before they return. visit_insn relies on this answer to set
// calls_callback on the call, and prepare_func_exit fails when a callback's call lacks that mark.
bool is_sync_callback_calling_function(s32 func_id)
{
	return func_id == FUNC_FOR_EACH_MAP_ELEM || func_id == FUNC_FIND_VMA || func_id == FUNC_LOOP ||
	       func_id == FUNC_USER_RINGBUF_DRAIN;
}

// Here the callback runs later and never returns to the call, so visit_insn gives such a call a
// prune point but no calls_callback mark.
bool is_async_callback_calling_function(s32 func_id)
{
	return func_id == FUNC_TIMER_SET_CALLBACK;
}

static bool is_callback_calling_helper(int func_id)
{
	return is_sync_callback_calling_function(func_id) || is_async_callback_calling_function(func_id);
}

/* Ends the run: the current state and every pending path go. */
static void drop_all_paths(struct bpf_verifier_env *env)
{
	// cur_state is set to null once freed, so nothing can use it again. pop_stack then discards
	// queued states until it reports that none is left.
	free_verifier_state(env->cur_state, true);
	env->cur_state = nullptr;
	while (!pop_stack(env, nullptr, nullptr, false))
		;
}

/* The timer callback as a path of its own, of one frame, entered at subprog's first instruction. */
static struct bpf_verifier_state *push_async_cb(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx,
						int subprog)
{
	struct bpf_verifier_stack_elem *elem = push_stack_elem(env, insn_idx, prev_insn_idx);
	if (!elem)
		goto err;
	if (env->stack_size > BPF_COMPLEXITY_LIMIT_JMP_SEQ) {
		verbose(env, "The sequence of %d jumps is too complex for async cb.\n", env->stack_size);
		goto err;
	}
	// Unlike push_stack in the synchronous case, nothing is taken over from the current state: the
	// path gets one fresh frame, its own first instruction and a single open branch.
	elem->st.branches = 1;
	elem->st.first_insn_idx = (u32)insn_idx;
	elem->st.frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
	if (!elem->st.frame[0])
		goto err;
	// A callsite of -1 in frame 0 means there is no call to go back to: the end of the callback
	// ends the path.
	init_func_state(env, elem->st.frame[0], -1, 0, subprog);
	return &elem->st;
err:
	// This leaves env->cur_state null, so whoever receives the null result must stop, as
	// push_callback_call does with -EFAULT.
	drop_all_paths(env);
	return nullptr;
}

// Queues a run of the callback instead of entering it; the current path stays where it is. A timer
// callback becomes an independent path with a single frame, while a synchronous callback is a
// frame on top of a queued state taken at this call. set_callee_state_cb fills the argument
// registers in both cases.
int push_callback_call(struct bpf_verifier_env *env, const struct bpf_insn *insn, int insn_idx, int subprog,
		       set_callee_state_fn set_callee_state_cb)
{
	struct bpf_verifier_state *state = env->cur_state;
	struct bpf_func_state *caller = state->frame[state->curframe];

	int err = btf_check_subprog_call(env, subprog, caller->regs);
	if (err == -EFAULT)
		return err;
	/* No kernel function calls back synchronously here: none can be called. */
	if (insn->src_reg() == BPF_PSEUDO_KFUNC_CALL) {
		verbose(env, "verifier bug: kfunc %s#%d not marked as callback-calling\n", func_id_name(insn->imm),
			(int)insn->imm);
		return -EFAULT;
	}
	if (!is_callback_calling_helper(insn->imm)) {
		verbose(env, "verifier bug: helper %s#%d not marked as callback-calling\n", func_id_name(insn->imm),
			(int)insn->imm);
		return -EFAULT;
	}

	if (insn->imm == FUNC_TIMER_SET_CALLBACK) {
		// Read by check_max_stack_depth, which measures such a callback as a chain of its own.
		env->subprog_info[subprog].is_async_cb = true;
		struct bpf_verifier_state *async_cb =
			push_async_cb(env, (int)env->subprog_info[subprog].start, insn_idx, subprog);
		if (!async_cb)
			return -EFAULT;
		struct bpf_func_state *callee = async_cb->frame[0];
		// One more than in the frame that armed the timer, so a callback that arms itself again
		// counts upward with each round.
		callee->async_entry_cnt = caller->async_entry_cnt + 1;
		return set_callee_state_cb(env, caller, callee, insn_idx);
	}

	/* One run of the callback, ending back at the call: repeated until its state repeats. */
	struct bpf_verifier_state *callback_state =
		push_stack(env, (int)env->subprog_info[subprog].start, insn_idx, false);
	if (!callback_state)
		return -ENOMEM;
	// The frame is built on callback_state, so the arguments come from the caller frame in the
	// queued state and not from caller.
	err = setup_func_entry(env, subprog, insn_idx, set_callee_state_cb, callback_state);
	if (err)
		return err;
	// The queued run counts one deeper than the path it came from, while the count of the current
	// path starts again from zero.
	callback_state->callback_unroll_depth++;
	callback_state->frame[callback_state->curframe - 1]->callback_depth++;
	caller->callback_depth = 0;
	return 0;
}

// Pops the top frame, so curframe must be at least 1. An ordinary function passes R0 and its
// references to the caller. A callback passes neither: its R0 is only checked, and the caller's
// registers stay as they were at the call.
int prepare_func_exit(struct bpf_verifier_env *env, int *insn_idx)
{
	struct bpf_verifier_state *state = env->cur_state;
	struct bpf_func_state *callee = state->frame[state->curframe];
	struct bpf_func_state *caller = state->frame[state->curframe - 1];
	struct bpf_reg_state *r0 = &callee->regs[BPF_REG_0];
	int err;

	if (r0->type == PTR_TO_STACK) {
		/* The callee's stack is gone once it returns. */
		verbose(env, "cannot return stack pointer to the caller\n");
		return -EINVAL;
	}
	if (callee->in_callback_fn) {
		if (r0->type != SCALAR_VALUE) {
			verbose(env, "R0 not a scalar value\n");
			return -EACCES;
		}
		// The range check below rests on the exact value of R0. Without the read and precision
		// marks, a state with a different return value could be pruned as equal to this one.
		err = mark_reg_read(env, r0, r0->parent, REG_LIVE_READ64);
		if (!err)
			err = mark_chain_precision(env, BPF_REG_0);
		if (err)
			return err;
		if (!tnum_in(callee->callback_ret_range, r0->var_off)) {
			verbose_invalid_scalar(env, r0, callee->callback_ret_range, "callback return", "R0");
			return -EINVAL;
		}
		if (!env->insn_aux_data[callee->callsite].calls_callback) {
			verbose(env, "BUG: in callback at %d, callsite %d !calls_callback\n", *insn_idx, callee->callsite);
			return -EFAULT;
		}
	} else {
		caller->regs[BPF_REG_0] = *r0;
		err = copy_reference_state(caller, callee);
		if (err)
			return err;
	}

	/* A callback returns to its call, which runs it again; a function to the instruction after. */
	bool in_callback_fn = callee->in_callback_fn;
	*insn_idx = in_callback_fn ? callee->callsite : callee->callsite + 1;
	if (env->log.level & BPF_LOG_LEVEL) {
		verbose(env, "returning from callee:\n");
		print_verifier_state(env, callee, true);
		verbose(env, "to caller at %d:\n", *insn_idx);
		print_verifier_state(env, caller, true);
	}
	// From here on callee and r0 point into freed memory, which is why in_callback_fn was saved
	// above. The slot is cleared before curframe drops, as the next setup_func_entry expects it to
	// be null.
	free_frame(callee);
	state->frame[state->curframe--] = nullptr;

	/* Scalars that differ from the previous run at the call would keep every run distinct. */
	if (in_callback_fn) {
		// Looks up the earlier state at the same call. A scalar that no check relies on and that
		// differs, such as a counter that went from 1 to 2, is widened, so a later run can match a
		// stored state and the repetition ends.
		struct bpf_verifier_state *prev_st = find_prev_entry(env, state, *insn_idx);
		if (prev_st) {
			err = widen_imprecise_scalars(env, prev_st, state);
			if (err)
				return err;
		}
	}
	return 0;
}

/* ---- Memory and size arguments ---- */

static bool register_is_null(const struct bpf_reg_state *reg)
{
	// True only for a scalar known to be 0. A pointer that may be null does not count.
	return reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0);
}

static int refuse_write(struct bpf_verifier_env *env, int regno, const struct bpf_reg_state *reg)
{
	verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
	return -EACCES;
}

// Decides by the kind of pointer whether access_size bytes from reg->off may be used. base_type
// drops the flag bits, so a pointer that may be null is not refused for that here; check_mem_reg
// and check_kfunc_mem_size_reg lift the null case before they call.
int check_helper_mem_access(struct bpf_verifier_env *env, int regno, int access_size,
			    enum bpf_access_type access_type, bool zero_size_allowed, struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *regs = cur_regs(env), *reg = &regs[regno];
	u32 *max_access;
	const char *buf_info;

	switch (base_type(reg->type)) {
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
		return check_packet_access(env, (u32)regno, reg->off, access_size, zero_size_allowed);
	case PTR_TO_MAP_KEY:
		if (access_type == BPF_WRITE)
			return refuse_write(env, regno, reg);
		// The region is one key of key_size bytes. The final false refuses an access of size zero
		// whatever the caller allows.
		return check_mem_region_access(env, (u32)regno, reg->off, access_size, reg->map_ptr->key_size, false);
	case PTR_TO_MAP_VALUE:
		if (check_map_access_type(env, (u32)regno, reg->off, access_size, access_type))
			return -EACCES;
		return check_map_access(env, (u32)regno, reg->off, access_size, zero_size_allowed, ACCESS_HELPER);
	case PTR_TO_MEM:
		if ((reg->type & MEM_RDONLY) && access_type == BPF_WRITE)
			return refuse_write(env, regno, reg);
		return check_mem_region_access(env, (u32)regno, reg->off, access_size, reg->mem_size,
					       zero_size_allowed);
	case PTR_TO_BUF:
		if (reg->type & MEM_RDONLY) {
			if (access_type == BPF_WRITE)
				return refuse_write(env, regno, reg);
			buf_info = "rdonly";
			// A buffer's size is not known here. The furthest access is tracked in the program
			// instead, separately for read-only and for writable buffers.
			max_access = &env->prog->aux->max_rdonly_access;
		} else {
			buf_info = "rdwr";
			max_access = &env->prog->aux->max_rdwr_access;
		}
		return check_buffer_access(env, reg, regno, reg->off, access_size, buf_info, max_access);
	case PTR_TO_STACK:
		return check_stack_range_initialized(env, regno, reg->off, access_size, zero_size_allowed,
						     ACCESS_HELPER, meta);
	case PTR_TO_BTF_ID:
		return check_ptr_to_btf_access(env, regs, regno, reg->off, access_size, BPF_READ, -1);
	case PTR_TO_CTX:
		/* A context that is never rewritten is plain memory: its last byte proves its size. */
		if (!env->ops || !env->ops->convert_ctx_access) {
			if (access_size == 0)
				return zero_size_allowed ? 0 : -EACCES;
			// Tests only the last byte: a size of 16 becomes a one-byte access at offset 15. Size
			// 0 had to be settled above, as it would give offset -1.
			return check_mem_access(env, (int)env->insn_idx, (u32)regno, access_size - 1, BPF_B,
						access_type, -1, false, false);
		}
		// A context whose accesses are rewritten ends in the error below, since it is no null
		// scalar.
		fallthrough;
	default:
		/* Nothing to access through a null pointer. */
		if (zero_size_allowed && access_size == 0 && register_is_null(reg))
			return 0;
		verbose(env, "R%d type=%s ", regno, reg_type_str(env, reg->type));
		verbose(env, "expected=%s\n", reg_type_str(env, PTR_TO_STACK));
		return -EACCES;
	}
}

// Checks a pair of arguments: the size in regno and its pointer in regno - 1. The largest possible
// size has to fit, so a size between 4 and 64 needs 64 accessible bytes.
int check_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno,
		       enum bpf_access_type access_type, bool zero_size_allowed, struct bpf_call_arg_meta *meta)
{
	// Recorded before meta may be dropped below, so the upper bound is kept for a variable size
	// too.
	if (meta)
		meta->msize_max_value = reg->umax_value;
	/* A variable size may write less than it claims: the memory must be initialised in full. */
	if (!tnum_is_const(reg->var_off))
		meta = nullptr;
	// Taken as unsigned, a negative size would be a huge one.
	if (reg->smin_value < 0) {
		verbose(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
		return -EACCES;
	}
	if (reg->umin_value == 0 && !zero_size_allowed) {
		verbose(env, "R%d invalid zero-sized read: u64=[%lld,%lld]\n", regno, (long long)reg->umin_value,
			(long long)reg->umax_value);
		return -EACCES;
	}
	if (reg->umax_value >= BPF_MAX_VAR_SIZ) {
		verbose(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
		return -EACCES;
	}
	int err = check_helper_mem_access(env, (int)regno - 1, (int)reg->umax_value, access_type, zero_size_allowed,
					  meta);
	// The verdict rests on the bounds of the size, so the size must be compared exactly when
	// states are pruned.
	if (!err)
		err = mark_chain_precision(env, (int)regno);
	return err;
}

// The callee may read and write the memory, so the pair must pass once for each. A pointer that
// may be null is checked as if it were not, then restored, so the code after this still sees that
// it may be null.
int check_kfunc_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno)
{
	// The pointer sits in the register before the size, so R1 can never be a size.
	WARN_ON_ONCE(regno < BPF_REG_2 || regno > BPF_REG_5);
	struct bpf_reg_state *mem_reg = &cur_regs(env)[regno - 1];
	bool may_be_null = type_may_be_null(mem_reg->type);
	struct bpf_reg_state saved_reg;
	struct bpf_call_arg_meta meta;

	memset(&meta, 0, sizeof(meta));
	if (may_be_null) {
		saved_reg = *mem_reg;
		mark_ptr_not_null_reg(mem_reg);
	}
	int err = check_mem_size_reg(env, reg, regno, BPF_READ, true, &meta);
	if (!err)
		err = check_mem_size_reg(env, reg, regno, BPF_WRITE, true, &meta);
	if (may_be_null)
		*mem_reg = saved_reg;
	return err;
}

// The same double check for a size given as a number. A register known to be null passes at once,
// as there is no memory to prove.
int check_mem_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno, u32 mem_size)
{
	if (register_is_null(reg))
		return 0;
	bool may_be_null = type_may_be_null(reg->type);
	struct bpf_reg_state saved_reg;

	if (may_be_null) {
		saved_reg = *reg;
		mark_ptr_not_null_reg(reg);
	}
	int err = check_helper_mem_access(env, (int)regno, (int)mem_size, BPF_READ, true, nullptr);
	if (!err)
		err = check_helper_mem_access(env, (int)regno, (int)mem_size, BPF_WRITE, true, nullptr);
	if (may_be_null)
		*reg = saved_reg;
	return err;
}

// Decides what offset a pointer argument may carry. Plain memory passes with any, typed objects
// may have a fixed one, and the remaining kinds must come unmodified. An argument to be released
// follows the stricter rules of the first branch.
int check_func_arg_reg_off(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, u32 arg_type)
{
	u32 type = reg->type;

	if (arg_type & OBJ_RELEASE) {
		/* A dynptr is released through its stack slots, wherever they are. */
		if (base_type(arg_type) == ARG_PTR_TO_DYNPTR && type == PTR_TO_STACK)
			return 0;
		/* What is released must be what was acquired: the object's start. */
		if (reg->off) {
			verbose(env, "R%d must have zero offset when passed to release func or trusted arg to kfunc\n",
				regno);
			return -EINVAL;
		}
		return __check_ptr_off_reg(env, reg, regno, false);
	}
	// Compares the full type with its flags, so a listed kind that carries an unlisted flag falls
	// to the strict rule in the default case.
	switch (type) {
	case PTR_TO_STACK:
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
	case PTR_TO_MAP_KEY:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MEM:
	case (u32)PTR_TO_MEM | MEM_RDONLY:
	case (u32)PTR_TO_MEM | MEM_RINGBUF:
	case PTR_TO_BUF:
	case (u32)PTR_TO_BUF | MEM_RDONLY:
	case SCALAR_VALUE:
		return 0;
	case PTR_TO_BTF_ID:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC:
	case (u32)PTR_TO_BTF_ID | PTR_TRUSTED:
	case (u32)PTR_TO_BTF_ID | MEM_RCU:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF | MEM_RCU:
		/* A field inside the object is still the object's type. */
		return __check_ptr_off_reg(env, reg, regno, true);
	default:
		return __check_ptr_off_reg(env, reg, regno, false);
	}
}
