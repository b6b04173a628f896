/*
 * The verifier's entry and main loop: every path of a program is walked
 * over the register and state model, one instruction at a time, pending
 * branches popped until none is left.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/btf.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <net/bpf_net_progs.h>

/* Unprivileged loads are verified one at a time. */
static DEFINE_MUTEX(bpf_verifier_lock);

/*
 * The program types' operations. Each type's record comes with the code
 * of that type; struct_ops and extension programs run with their
 * target's record, so theirs are empty.
 */
static const struct bpf_verifier_ops empty_verifier_ops = {};
// Indexed by program type number, so the order of the entries matters: slot 1 is the socket filter
// and slot 28 the extension type. A null slot is a type with no operations here.
const struct bpf_verifier_ops *const bpf_verifier_ops_table[BPF_PROG_TYPE_MAX] = {
	nullptr, &sk_filter_verifier_ops, nullptr, &tc_cls_act_verifier_ops, &tc_cls_act_verifier_ops,
	nullptr, &xdp_verifier_ops, nullptr, &cg_skb_verifier_ops, &cg_sock_verifier_ops,
	&lwt_in_verifier_ops, &lwt_out_verifier_ops, &lwt_xmit_verifier_ops, &sock_ops_verifier_ops,
	&sk_skb_verifier_ops, &cg_dev_verifier_ops, &sk_msg_verifier_ops, nullptr, &cg_sock_addr_verifier_ops,
	&lwt_seg6local_verifier_ops, nullptr, &sk_reuseport_verifier_ops, &flow_dissector_verifier_ops,
	&cg_sysctl_verifier_ops, nullptr, &cg_sockopt_verifier_ops, nullptr, &empty_verifier_ops, &empty_verifier_ops,
	nullptr, &sk_lookup_verifier_ops, &bpf_syscall_verifier_ops, &netfilter_verifier_ops,
};

#ifdef ZELVO_HOST_BUILD
// bpf_verifier_ops_of() prefers an entry here to the one in the table above.
const struct bpf_verifier_ops *bpf_verifier_test_ops[BPF_PROG_TYPE_MAX];
// bpf_check() calls this just before it resolves map descriptors.
void (*bpf_verifier_test_prepare)(struct bpf_verifier_env *env);
#endif

// These numbers must agree with the slots of bpf_verifier_ops_table, which is indexed by the same
// type values.
#define PROG_SOCKET_FILTER 1
#define PROG_SCHED_CLS 3
#define PROG_SCHED_ACT 4
#define PROG_EXT_TYPE 28
#define SYSCALL_PROG_TYPE 31
#define BPF_PSEUDO_MAP_IDX 5
#define BPF_PSEUDO_MAP_IDX_VALUE 6
#define BPF_MAP_TYPE_INODE_STORAGE 28
#define verbose bpf_verifier_log_write

void bpf_verifier_log_write(struct bpf_verifier_env *env, const char *fmt, ...)
{
	// Returns before touching the arguments when nobody reads the log, so callers need no test of
	// their own.
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

static __printf(2, 3) void print_insn_to_log(void *private_data, const char *fmt, ...)
{
	// Adapter for the instruction printer, whose callback gets an untyped pointer. It does not
	// test whether a log is wanted, so do_check() uses it inside its own log level test.
	struct bpf_verifier_env *env = (struct bpf_verifier_env *)private_data;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

static u32 resolve_prog_type(const struct bpf_prog *prog)
{
	// An extension follows the rules of the program it extends, so the target's type counts once a
	// target is known.
	if (prog->type == PROG_EXT_TYPE && prog->aux->dst_prog)
		return prog->aux->dst_prog->type;
	return prog->type;
}

/*
 * The first path through a load or store fixes the pointer type it may
 * use; later paths must agree, except where any pointer kind is rewritten
 * the same way.
 */
static bool reg_type_mismatch_ok(u32 type)
{
	switch (base_type(type)) {
	// Accesses through these kinds are rewritten to suit the exact pointer type, so one
	// instruction cannot serve two of them.
	case PTR_TO_CTX:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
	case PTR_TO_BTF_ID:
		return false;
	default:
		return true;
	}
}

// Records the pointer type of the current instruction for the later rewriting pass. One path using
// a context pointer and another a socket pointer at the same instruction ends in -EINVAL, whereas
// two differing kinds that both pass reg_type_mismatch_ok() are accepted and the first stays
// recorded.
static int save_aux_ptr_type(struct bpf_verifier_env *env, u32 type, bool allow_trust_mismatch)
{
	u32 *prev_type = &env->insn_aux_data[env->insn_idx].ptr_type;

	if (*prev_type == NOT_INIT) {
		*prev_type = type;
		return 0;
	}
	if (*prev_type != type && (!reg_type_mismatch_ok(type) || !reg_type_mismatch_ok(*prev_type))) {
		// Loads may mix trusted and untrusted BTF pointers. The record then falls back to the
		// untrusted form, which suits both paths.
		if (allow_trust_mismatch && base_type(type) == PTR_TO_BTF_ID &&
		    base_type(*prev_type) == PTR_TO_BTF_ID) {
			*prev_type = (u32)PTR_TO_BTF_ID | PTR_UNTRUSTED;
			return 0;
		}
		bpf_verifier_log_write(env, "same insn cannot be used with different pointers\n");
		return -EINVAL;
	}
	return 0;
}

static int check_load(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	int err = check_reg_arg(env, insn->src_reg(), SRC_OP);
	if (err)
		return err;
	// DST_OP_NO_MARK because check_mem_access() decides what the destination holds after the load.
	err = check_reg_arg(env, insn->dst_reg(), DST_OP_NO_MARK);
	if (err)
		return err;
	// Read before the access check, since a load such as r1 = *(r1 + 0) overwrites the pointer's
	// own register.
	u32 src_reg_type = cur_regs(env)[insn->src_reg()].type;
	err = check_mem_access(env, (int)env->insn_idx, insn->src_reg(), insn->off, BPF_SIZE(insn->code), BPF_READ,
			       insn->dst_reg(), false, BPF_MODE(insn->code) == BPF_MEMSX);
	if (err)
		return err;
	return save_aux_ptr_type(env, src_reg_type, true);
}

static int check_store(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	int err;
	if (BPF_CLASS(insn->code) == BPF_STX) {
		if (BPF_MODE(insn->code) == BPF_ATOMIC) {
			// Atomic operations both read and write memory, and check_atomic() handles their
			// operands and accesses in full.
			return check_atomic(env, (int)env->insn_idx, insn);
		}
		if (BPF_MODE(insn->code) != BPF_MEM || insn->imm != 0) {
			bpf_verifier_log_write(env, "BPF_STX uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->src_reg(), SRC_OP);
		if (err)
			return err;
	} else if (BPF_MODE(insn->code) != BPF_MEM || insn->src_reg() != BPF_REG_0) {
		bpf_verifier_log_write(env, "BPF_ST uses reserved fields\n");
		return -EINVAL;
	}
	// The destination register holds the address, so a store reads it and does not write it.
	err = check_reg_arg(env, insn->dst_reg(), SRC_OP);
	if (err)
		return err;
	u32 dst_reg_type = cur_regs(env)[insn->dst_reg()].type;
	// The value register is -1 for an immediate store, which has no source register.
	err = check_mem_access(env, (int)env->insn_idx, insn->dst_reg(), insn->off, BPF_SIZE(insn->code), BPF_WRITE,
			       BPF_CLASS(insn->code) == BPF_STX ? (int)insn->src_reg() : -1, false, false);
	if (err)
		return err;
	// A store gets no leniency for mixed trust, unlike a load.
	return save_aux_ptr_type(env, dst_reg_type, false);
}

// Checks the legacy packet loads. They act like a call with hidden operands: R6 must hold the
// context, R0 receives the data and R1 to R5 are lost.
static int check_ld_abs(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	u32 prog_type = resolve_prog_type(env->prog);
	u8 mode = BPF_MODE(insn->code);
	int err;

	if (prog_type != PROG_SOCKET_FILTER && prog_type != PROG_SCHED_CLS && prog_type != PROG_SCHED_ACT) {
		bpf_verifier_log_write(env, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
		return -EINVAL;
	}
	// These instructions are later replaced by code from gen_ld_abs, so a type without it cannot
	// support them.
	if (!env->ops || !env->ops->gen_ld_abs) {
		bpf_verifier_log_write(env, "bpf verifier is misconfigured\n");
		return -EINVAL;
	}
	if (insn->dst_reg() != BPF_REG_0 || insn->off != 0 || BPF_SIZE(insn->code) == BPF_DW ||
	    (mode == BPF_ABS && insn->src_reg() != BPF_REG_0)) {
		bpf_verifier_log_write(env, "BPF_LD_[ABS|IND] uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_arg(env, BPF_REG_6, SRC_OP);
	if (err)
		return err;
	// A packet load that runs past the data ends the program on the spot, so a reference or a lock
	// held here would never be given back.
	err = check_reference_leak(env);
	if (err) {
		bpf_verifier_log_write(env, "BPF_LD_[ABS|IND] cannot be mixed with socket references\n");
		return err;
	}
	if (env->cur_state->active_lock.ptr) {
		bpf_verifier_log_write(env, "BPF_LD_[ABS|IND] cannot be used inside bpf_spin_lock-ed region\n");
		return -EINVAL;
	}
	if (env->cur_state->active_rcu_lock) {
		bpf_verifier_log_write(env, "BPF_LD_[ABS|IND] cannot be used inside bpf_rcu_read_lock-ed region\n");
		return -EINVAL;
	}
	if (regs[BPF_REG_6].type != PTR_TO_CTX) {
		bpf_verifier_log_write(env, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
		return -EINVAL;
	}
	if (mode == BPF_IND) {
		err = check_reg_arg(env, insn->src_reg(), SRC_OP);
		if (err)
			return err;
	}
	/* The context pointer must be the context itself, not moved. */
	if (regs[BPF_REG_6].off || !tnum_equals_const(regs[BPF_REG_6].var_off, 0)) {
		bpf_verifier_log_write(env, "dereference of modified ctx ptr R%d off=%d disallowed\n", BPF_REG_6,
				       regs[BPF_REG_6].off);
		return -EACCES;
	}
	// Clobbers R0 to R5 as a call would. Marking them written stops later reads from being traced
	// to values set before this instruction.
	for (u32 i = 0; i <= BPF_REG_5; i++) {
		mark_reg_not_init(env, regs, i);
		regs[i].live |= REG_LIVE_WRITTEN;
		regs[i].subreg_def = 0;
	}
	mark_reg_unknown(env, regs, BPF_REG_0);
	// The load yields at most 32 bits. The index is stored plus one so that zero can mean that no
	// 32-bit definition is tracked.
	regs[BPF_REG_0].subreg_def = (s32)env->insn_idx + 1;
	return 0;
}

// Gives the destination register its type for a 64-bit immediate load, which takes up two
// instructions. resolve_pseudo_ldimm64() has already recorded the map's index and offset, so the
// immediates are not looked at for maps.
static int check_ld_imm(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];
	struct bpf_reg_state *regs = cur_regs(env);
	int err;

	if (BPF_SIZE(insn->code) != BPF_DW) {
		bpf_verifier_log_write(env, "invalid BPF_LD_IMM insn\n");
		return -EINVAL;
	}
	if (insn->off != 0) {
		bpf_verifier_log_write(env, "BPF_LD_IMM64 uses reserved fields\n");
		return -EINVAL;
	}
	// The upper half lies in the next instruction, so the last instruction of a program cannot
	// start such a load.
	if (env->insn_idx + 1 >= env->prog->insn_count) {
		bpf_verifier_log_write(env, "invalid bpf_ld_imm64 insn\n");
		return -EINVAL;
	}
	err = check_reg_arg(env, insn->dst_reg(), DST_OP);
	if (err)
		return err;

	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg()];
	if (insn->src_reg() == 0) {
		// The casts to u32 keep a negative low half from spreading into the high one: halves 1 and
		// -1 give 0x1ffffffff.
		u64 imm = ((u64)(u32)insn[1].imm << 32) | (u32)insn->imm;
		dst_reg->type = SCALAR_VALUE;
		__mark_reg_known(dst_reg, imm);
		return 0;
	}
	mark_reg_known_zero(env, regs, insn->dst_reg());
	switch (insn->src_reg()) {
	case BPF_PSEUDO_BTF_ID:
		dst_reg->type = aux->btf_var.reg_type;
		switch (base_type(dst_reg->type)) {
		case PTR_TO_MEM:
			dst_reg->mem_size = aux->btf_var.mem_size;
			return 0;
		case PTR_TO_BTF_ID:
			dst_reg->btf = aux->btf_var.btf;
			dst_reg->btf_id = aux->btf_var.btf_id;
			return 0;
		default:
			bpf_verifier_log_write(env, "bpf verifier is misconfigured\n");
			return -EFAULT;
		}
	case BPF_PSEUDO_FUNC:
		/* Function records come with the program's type information. */
		if (!env->prog->aux->func_info) {
			bpf_verifier_log_write(env, "missing btf func_info\n");
			return -EINVAL;
		}
		{
			// The immediate counts from the following instruction: at index 10 an immediate of 4
			// means the subprogram starting at 15.
			int subprogno = find_subprog(env, env->insn_idx + insn->imm + 1);
			auto *fia = (const struct bpf_func_info_aux *)env->prog->aux->func_info_aux;
			if (subprogno < 0 || !fia || fia[subprogno].linkage != BTF_FUNC_STATIC) {
				bpf_verifier_log_write(env, "callback function not static\n");
				return -EINVAL;
			}
			dst_reg->type = PTR_TO_FUNC;
			dst_reg->subprogno = (u32)subprogno;
		}
		return 0;
	case BPF_PSEUDO_MAP_FD:
	case 5:
	case BPF_PSEUDO_MAP_VALUE:
	case 6: {
		if (aux->map_index >= env->used_map_cnt) {
			bpf_verifier_log_write(env, "bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		struct bpf_map *map = env->used_maps[aux->map_index];
		// The register either points at the map object or, for the value forms, into the value at
		// the recorded offset. A direct value address names no key, so it expects a map with a
		// single entry.
		dst_reg->map_ptr = map;
		if (insn->src_reg() == BPF_PSEUDO_MAP_VALUE || insn->src_reg() == 6) {
			dst_reg->type = PTR_TO_MAP_VALUE;
			dst_reg->off = (s32)aux->map_off;
			WARN_ON_ONCE(map->max_entries != 1);
		} else {
			dst_reg->type = CONST_PTR_TO_MAP;
		}
		return 0;
	}
	default:
		bpf_verifier_log_write(env, "bpf verifier is misconfigured\n");
		return -EINVAL;
	}
}

/*
 * Calls. Helpers are checked by their prototypes; subprogram frames and
 * kernel functions are refused until their checks exist.
 */
static int check_call(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	switch (insn->src_reg()) {
	case BPF_PSEUDO_CALL: {
		// The callee may move the index, for example to enter a subprogram, so it goes through a
		// signed copy and back. do_check() still adds one to the result.
		int idx = (int)env->insn_idx;
		int err = check_func_call(env, insn, &idx);
		env->insn_idx = (u32)idx;
		return err;
	}
	case BPF_PSEUDO_KFUNC_CALL: {
		int idx = (int)env->insn_idx;
		return check_kfunc_call(env, (struct bpf_insn *)insn, &idx);
	}
	default: {
		int idx = (int)env->insn_idx;
		int err = check_helper_call(env, (struct bpf_insn *)insn, &idx);
		env->insn_idx = (u32)idx;
		return err;
	}
	}
}

/* The topmost state of st's loop, shortening the links on the way. */
static struct bpf_verifier_state *get_loop_entry(struct bpf_verifier_state *st)
{
	struct bpf_verifier_state *topmost = st->loop_entry;

	// A state that is its own loop entry ends the climb, as does one without an entry.
	while (topmost && topmost->loop_entry && topmost != topmost->loop_entry)
		topmost = topmost->loop_entry;
	// Points the states passed on the way straight at the top, so the next lookup takes one step.
	while (st && st->loop_entry != topmost) {
		struct bpf_verifier_state *old = st->loop_entry;
		st->loop_entry = topmost;
		st = old;
	}
	return topmost;
}

// Records that cur lies in a loop headed by hdr. A state without a loop entry stands in for its
// own topmost one in the comparison.
static void update_loop_entry(struct bpf_verifier_state *cur, struct bpf_verifier_state *hdr)
{
	struct bpf_verifier_state *cur1 = get_loop_entry(cur), *hdr1 = get_loop_entry(hdr);

	if (!cur1)
		cur1 = cur;
	if (!hdr1)
		hdr1 = hdr;
	/* Only a loop still being explored, and no deeper than cur, encloses it. */
	if (hdr1->branches && hdr1->dfs_depth <= cur1->dfs_depth) {
		cur->loop_entry = hdr;
		hdr->used_as_loop_entry = true;
	}
}

// Called when a path ends. A state's count covers the paths still open below it, so reaching zero
// completes the state and takes one from its parent. The climb stops at the first ancestor that
// still has open paths.
static void update_branch_counts(struct bpf_verifier_state *st)
{
	while (st) {
		u32 br = --st->branches;
		// A finished state hands its loop on to its parent, which lies on the same cycle.
		if (br == 0 && st->parent && st->loop_entry)
			update_loop_entry(st->parent, st->loop_entry);
		WARN_ONCE((int)br < 0, "BUG update_branch_counts:branches_to_explore=%d\n", br);
		if (br)
			break;
		st = st->parent;
	}
}

// The bucket mixes the instruction with the call site of the current frame, so the same subprogram
// reached from different places tends to spread out. Different instructions can share a bucket, so
// users must compare insn_idx themselves.
static struct bpf_verifier_state_list **explored_state(struct bpf_verifier_env *env, int idx)
{
	struct bpf_verifier_state *cur = env->cur_state;
	struct bpf_func_state *state = cur->frame[cur->curframe];

	return &env->explored_states[((u32)idx ^ (u32)state->callsite) % env->prog->insn_count];
}

// Compares the whole call chain, not just the innermost frame.
static bool same_callsites(const struct bpf_verifier_state *a, const struct bpf_verifier_state *b)
{
	if (a->curframe != b->curframe)
		return false;
	for (int fr = (int)a->curframe; fr >= 0; fr--)
		if (a->frame[fr]->callsite != b->frame[fr]->callsite)
			return false;
	return true;
}

/* What a stored state never read cannot tell it apart from another. */
static void clean_func_state(struct bpf_verifier_env *env, struct bpf_func_state *st)
{
	// Unread registers are forgotten, so a later comparison accepts whatever the other state holds
	// there. REG_LIVE_DONE marks the liveness as final.
	for (int i = 0; i < MAX_BPF_REG; i++) {
		u32 live = st->regs[i].live;
		st->regs[i].live |= REG_LIVE_DONE;
		if (!(live & REG_LIVE_READ))
			__mark_reg_not_init(env, &st->regs[i]);
	}
	for (int i = 0; i < st->allocated_stack / BPF_REG_SIZE; i++) {
		u32 live = st->stack[i].spilled_ptr.live;
		st->stack[i].spilled_ptr.live |= REG_LIVE_DONE;
		// The slot types are cleared along with the register record, or an unread slot would still
		// demand matching stack contents.
		if (!(live & REG_LIVE_READ)) {
			__mark_reg_not_init(env, &st->stack[i].spilled_ptr);
			for (int j = 0; j < BPF_REG_SIZE; j++)
				st->stack[i].slot_type[j] = STACK_INVALID;
		}
	}
}

// Simplifies stored states whose liveness can no longer change. It runs before the comparisons in
// is_state_visited() to give them the best chance to match.
static void clean_live_states(struct bpf_verifier_env *env, int insn, struct bpf_verifier_state *cur)
{
	for (struct bpf_verifier_state_list *sl = *explored_state(env, insn); sl; sl = sl->next) {
		if (sl->state.branches)
			continue;
		// A state inside a loop still being explored may yet gain reads through the loop, so its
		// marks are not final even with no branches of its own.
		struct bpf_verifier_state *loop_entry = get_loop_entry(&sl->state);
		if (loop_entry && loop_entry->branches)
			continue;
		if (sl->state.insn_idx != (u32)insn || !same_callsites(&sl->state, cur))
			continue;
		/* Cleaned once: frame 0's R0 carries the mark. */
		if (sl->state.frame[0]->regs[0].live & REG_LIVE_DONE)
			continue;
		for (u32 i = 0; i <= sl->state.curframe; i++)
			clean_func_state(env, sl->state.frame[i]);
	}
}

/* An open-coded iterator's state and depth, from its stack slot. */
static u32 iter_state(const struct bpf_reg_state *slot) { return slot->iter.state_depth >> 30; }
// The top two bits hold the state and the low thirty the depth: 0x40000005 is state 1 at depth 5.
static u32 iter_depth(const struct bpf_reg_state *slot) { return slot->iter.state_depth & 0x3fffffff; }
#define ITER_ACTIVE 1

// Tells whether an active iterator has moved on between the states. If so, equal registers do not
// mean that the loop is stuck.
static bool iter_active_depths_differ(const struct bpf_verifier_state *old, const struct bpf_verifier_state *cur)
{
	for (u32 fr = 0; fr <= old->curframe; fr++) {
		const struct bpf_func_state *state = old->frame[fr], *cstate = cur->frame[fr];
		// Only slots present in both stacks can be compared.
		int n = state->allocated_stack < cstate->allocated_stack ? state->allocated_stack : cstate->allocated_stack;
		for (int i = 0; i < n / BPF_REG_SIZE; i++) {
			if (state->stack[i].slot_type[0] != STACK_ITER)
				continue;
			const struct bpf_reg_state *slot = &state->stack[i].spilled_ptr;
			if (iter_state(slot) != ITER_ACTIVE)
				continue;
			if (iter_depth(slot) != iter_depth(&cstate->stack[i].spilled_ptr))
				return true;
		}
	}
	return false;
}

/* Is the iterator that R1 of the current frame addresses active? */
static bool cur_iter_active(struct bpf_verifier_state *cur)
{
	struct bpf_func_state *frame = cur->frame[cur->curframe];
	const struct bpf_reg_state *r1 = &frame->regs[BPF_REG_1];
	// The address must be one known stack location in a frame that exists. Otherwise there is no
	// slot to look at.
	if (r1->type != PTR_TO_STACK || !tnum_is_const(r1->var_off) || r1->frameno > cur->curframe)
		return false;
	s64 off = r1->off + (s64)r1->var_off.value;
	if (off >= 0)
		return false;
	// Slot 0 covers offsets -8 to -1. Offset -24 gives (24 - 1) / 8 = 2, the third slot down.
	int spi = (int)((-off - 1) / BPF_REG_SIZE);
	struct bpf_func_state *owner = cur->frame[r1->frameno];
	if (spi >= owner->allocated_stack / BPF_REG_SIZE || owner->stack[spi].slot_type[0] != STACK_ITER)
		return false;
	return iter_state(&owner->stack[spi].spilled_ptr) == ITER_ACTIVE;
}

// A cheap test before the full comparison: the registers of the innermost frame must be identical
// byte for byte up to the parent field. The fields from there on differ between states as a matter
// of course.
static bool states_maybe_looping(const struct bpf_verifier_state *old, const struct bpf_verifier_state *cur)
{
	if (old->curframe != cur->curframe)
		return false;
	const struct bpf_func_state *fold = old->frame[old->curframe], *fcur = cur->frame[cur->curframe];
	for (int i = 0; i < MAX_BPF_REG; i++)
		if (memcmp(&fold->regs[i], &fcur->regs[i], __builtin_offsetof(struct bpf_reg_state, parent)))
			return false;
	return true;
}

static int propagate_liveness_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *old,
				  struct bpf_reg_state *reg)
{
	u8 want = old->live & REG_LIVE_READ, have = reg->live & REG_LIVE_READ;

	// Nothing to do when the old state did not read the register, or when this one is already
	// marked at least as strongly.
	if (!want || want == have || have == REG_LIVE_READ64)
		return 0;
	// Starts at the parent, since the current state is about to be dropped and it is its stored
	// ancestors that need the mark.
	int err = mark_reg_read(env, reg, reg->parent, want);
	if (err)
		return err;
	// The rest of the program reads all 64 bits, so the instruction that defined the lower 32 must
	// be zero-extended. Clearing subreg_def avoids marking it again.
	if ((want & REG_LIVE_READ64) && reg->subreg_def) {
		env->insn_aux_data[reg->subreg_def - 1].zext_dst = true;
		reg->subreg_def = 0;
	}
	return 0;
}

/* What the matched state read, the current one must be seen to read too. */
static int propagate_liveness(struct bpf_verifier_env *env, const struct bpf_verifier_state *old,
			      struct bpf_verifier_state *cur)
{
	if (old->curframe != cur->curframe) {
		WARN(1, "propagate_live: parent frame %d current frame %d\n", old->curframe, cur->curframe);
		return -EFAULT;
	}
	for (u32 fr = 0; fr <= old->curframe; fr++) {
		const struct bpf_func_state *ostate = old->frame[fr];
		struct bpf_func_state *state = cur->frame[fr];
		// In the calling frames R0 to R5 did not survive the call, so their liveness does not
		// matter. The frame pointer is read-only and is left out.
		for (int i = fr < old->curframe ? BPF_REG_6 : 0; i < BPF_REG_FP; i++) {
			int err = propagate_liveness_reg(env, &ostate->regs[i], &state->regs[i]);
			if (err)
				return err;
		}
		int n = ostate->allocated_stack < state->allocated_stack ? ostate->allocated_stack : state->allocated_stack;
		for (int i = 0; i < n / BPF_REG_SIZE; i++) {
			int err = propagate_liveness_reg(env, &ostate->stack[i].spilled_ptr, &state->stack[i].spilled_ptr);
			if (err)
				return err;
		}
	}
	return 0;
}

/* Scalars the matched state needed exact are needed exact on this path too. */
static int propagate_precision(struct bpf_verifier_env *env, const struct bpf_verifier_state *old)
{
	bool any = false;

	// The masks are shared scratch space in the environment and may hold bits from an earlier
	// backtrack.
	memset(env->bt.reg_masks, 0, sizeof(env->bt.reg_masks));
	memset(env->bt.stack_masks, 0, sizeof(env->bt.stack_masks));
	for (int fr = (int)old->curframe; fr >= 0; fr--) {
		const struct bpf_func_state *state = old->frame[fr];
		bool first = true;
		for (int i = 0; i < BPF_REG_FP; i++) {
			const struct bpf_reg_state *reg = &state->regs[i];
			// A scalar that was not marked precise or not read did not influence the stored
			// state's outcome, so it asks nothing of this path.
			if (reg->type != SCALAR_VALUE || !reg->precise || !(reg->live & REG_LIVE_READ))
				continue;
			any = true;
			env->bt.reg_masks[fr] |= 1U << i;
			if (env->log.level & BPF_LOG_LEVEL2) {
				if (first)
					bpf_verifier_log_write(env, "frame %d: propagating r%d", fr, i);
				else
					bpf_verifier_log_write(env, ",r%d", i);
			}
			first = false;
		}
		for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
			if (state->stack[i].slot_type[0] != STACK_SPILL)
				continue;
			const struct bpf_reg_state *reg = &state->stack[i].spilled_ptr;
			if (reg->type != SCALAR_VALUE || !reg->precise || !(reg->live & REG_LIVE_READ))
				continue;
			any = true;
			env->bt.stack_masks[fr] |= 1ULL << i;
			if (env->log.level & BPF_LOG_LEVEL2) {
				if (first)
					bpf_verifier_log_write(env, "frame %d: propagating fp%d", fr, (-i - 1) * BPF_REG_SIZE);
				else
					bpf_verifier_log_write(env, ",fp%d", (-i - 1) * BPF_REG_SIZE);
			}
			first = false;
		}
		if (!first && (env->log.level & BPF_LOG_LEVEL2))
			bpf_verifier_log_write(env, "\n");
	}
	// The masks gathered over the frames are traced back in one pass. The register argument of -1
	// says that they are already filled in.
	return any ? mark_chain_precision(env, -1) : 0;
}

// Drops inherited precision so that the next stretch starts undemanding. mark_chain_precision()
// puts a mark back where a later check turns out to need it.
static void mark_all_scalars_imprecise(struct bpf_verifier_state *st)
{
	bpf_for_each_reg_in_vstate(st, [](struct bpf_func_state *, struct bpf_reg_state *reg) {
		if (reg->type == SCALAR_VALUE)
			reg->precise = false;
	});
}

/*
 * At a prune point: 1 when a stored state covers the current one (the
 * path ends), 0 to go on (maybe after storing the current state), or an
 * error.
 */
static int is_state_visited(struct bpf_verifier_env *env, int insn_idx)
{
	struct bpf_verifier_state *cur = env->cur_state, *new_state;
	struct bpf_verifier_state_list *new_sl, *sl, **pprev;
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[insn_idx];
	// A new state is forced for testing, at instructions marked as checkpoints, and when the jump
	// history passes 40 entries, which keeps that history from growing without bound.
	bool force_new_state = env->test_state_freq || aux->force_checkpoint || cur->jmp_history_cnt > 40;
	bool add_new_state = force_new_state;
	int states_cnt = 0, err;

	// Otherwise a state is worth storing after at least 2 jumps and 8 instructions since the last
	// one. Storing at each prune point would cost more memory and comparisons than it saves.
	if (env->jmps_processed - env->prev_jmps_processed >= 2 && env->insn_processed - env->prev_insn_processed >= 8)
		add_new_state = true;

	pprev = explored_state(env, insn_idx);
	sl = *pprev;
	clean_live_states(env, insn_idx, cur);

	while (sl) {
		struct bpf_verifier_state *loop_entry;
		bool force_exact;

		states_cnt++;
		// A neighbour from the same hash bucket, stored for another instruction.
		if (sl->state.insn_idx != (u32)insn_idx)
			goto next;
		// Open branches mean that the stored state is an ancestor on the path being walked: the
		// program has come back to this instruction without finishing, so it is in a loop.
		if (sl->state.branches) {
			struct bpf_func_state *frame = sl->state.frame[sl->state.curframe];
			// Another entry into an asynchronous callback is a fresh run, not a loop.
			if (frame->in_async_callback_fn &&
			    frame->async_entry_cnt != cur->frame[cur->curframe]->async_entry_cnt)
				goto skip_inf_loop_check;
			if (aux->is_iter_next) {
				// At an iterator's next call, a state that matches exactly while the iterator is
				// active shows that another round adds nothing new. The match must be exact
				// because the ancestor's precision and liveness marks are not complete yet.
				if (states_equal(env, &sl->state, cur, true) && cur_iter_active(cur)) {
					update_loop_entry(cur, &sl->state);
					goto hit;
				}
				goto skip_inf_loop_check;
			}
			// A callback may run many times, so meeting an equal state again means the rounds have
			// converged, not that the loop is endless.
			if (aux->calls_callback) {
				if (states_equal(env, &sl->state, cur, true))
					goto hit;
				goto skip_inf_loop_check;
			}
			// Same registers, same stack, no iterator progress and the same callback depth: the
			// program would go round forever, so it is refused now instead of at the instruction
			// limit.
			if (states_maybe_looping(&sl->state, cur) && states_equal(env, &sl->state, cur, false) &&
			    !iter_active_depths_differ(&sl->state, cur) &&
			    sl->state.callback_unroll_depth == cur->callback_unroll_depth) {
				verbose_linfo(env, (u32)insn_idx, "; ");
				bpf_verifier_log_write(env, "infinite loop detected at insn %d\n", insn_idx);
				bpf_verifier_log_write(env, "cur state:");
				print_verifier_state(env, cur->frame[cur->curframe], true);
				bpf_verifier_log_write(env, "old state:");
				print_verifier_state(env, sl->state.frame[cur->curframe], true);
				return -EINVAL;
			}
skip_inf_loop_check:
			/* Inside a loop, store fewer states: the loop's own ones rarely match. */
			if (!force_new_state && env->jmps_processed - env->prev_jmps_processed < 20 &&
			    env->insn_processed - env->prev_insn_processed < 100)
				add_new_state = false;
			goto miss;
		}
		loop_entry = get_loop_entry(&sl->state);
		// If the stored state belongs to a loop still open, its marks may be incomplete, so only
		// an exact match will do.
		force_exact = loop_entry && loop_entry->branches > 0;
		if (states_equal(env, &sl->state, cur, force_exact)) {
			if (force_exact)
				update_loop_entry(cur, loop_entry);
hit:
			// Reached by the exact loop matches above as well. The current path ends here and
			// borrows the stored state's outcome, so it must also take over what that outcome
			// depended on.
			sl->hit_cnt++;
			err = propagate_liveness(env, &sl->state, cur);
			// The precision walk goes backwards over the jump history, so the step that led here
			// must be recorded first.
			if (!err)
				err = push_jmp_history(env, cur);
			if (!err)
				err = propagate_precision(env, &sl->state);
			if (err)
				return err;
			return 1;
		}
miss:
		// A miss counts only when a new state is going to be stored, so a loop that stores nothing
		// does not wear out useful states.
		if (add_new_state)
			sl->miss_cnt++;
		{
			// With no hits a state goes at its 4th miss, and with 2 hits at its 10th, as 2 * 3 + 3
			// is 9. Forced checkpoints with open branches last until the 65th, since loops need
			// them to converge.
			u32 n = aux->force_checkpoint && sl->state.branches > 0 ? 64 : 3;
			if (sl->miss_cnt > sl->hit_cnt * n + n) {
				/* Rarely matched: drop it, or keep it aside while states still link to it. */
				*pprev = sl->next;
				// Parent and loop links from other states may still lead to this one unless it is
				// finished and heads no loop. If in use, it waits on free_list for free_states().
				if ((sl->state.frame[0]->regs[0].live & REG_LIVE_DONE) && !sl->state.used_as_loop_entry) {
					u32 br = sl->state.branches;
					WARN_ONCE(br, "BUG live_done but branches_to_explore %d\n", br);
					free_verifier_state(&sl->state, false);
					kfree(sl);
					env->peak_states--;
				} else {
					sl->next = env->free_list;
					env->free_list = sl;
				}
				// pprev stays where it is, because it already points at the successor of the
				// removed element.
				sl = *pprev;
				continue;
			}
		}
next:
		pprev = &sl->next;
		sl = *pprev;
	}

	if (env->max_states_per_insn < (u32)states_cnt)
		env->max_states_per_insn = (u32)states_cnt;
	// Without the capability the states per instruction are capped. Verification goes on past the
	// cap, just without storing more.
	if (!env->bpf_capable && states_cnt > BPF_COMPLEXITY_LIMIT_STATES)
		return 0;
	if (!add_new_state)
		return 0;

	new_sl = (struct bpf_verifier_state_list *)kzalloc(sizeof(*new_sl), GFP_KERNEL);
	if (!new_sl)
		return -ENOMEM;
	env->total_states++;
	env->peak_states++;
	// Restarts the distances measured at the top of this function.
	env->prev_jmps_processed = env->jmps_processed;
	env->prev_insn_processed = env->insn_processed;
	// Done before the copy, so both the stored state and the continuing one start without
	// precision marks.
	if (env->bpf_capable)
		mark_all_scalars_imprecise(cur);

	new_state = &new_sl->state;
	err = copy_verifier_state(new_state, cur);
	if (err) {
		// The copy may have failed halfway. The state was zeroed, so what was not copied is null.
		free_verifier_state(new_state, false);
		kfree(new_sl);
		return err;
	}
	new_state->insn_idx = (u32)insn_idx;
	// The stored state has one open path at first, the current one. Branches pushed later add to
	// it.
	WARN_ONCE(new_state->branches != 1, "BUG is_state_visited:branches_to_explore=%d insn %d\n",
		  new_state->branches, insn_idx);

	// The stored state is now the parent. The history starts afresh because backtracking crosses
	// into the parent with the parent's own history.
	cur->parent = new_state;
	cur->first_insn_idx = (u32)insn_idx;
	cur->dfs_depth = new_state->dfs_depth + 1;
	kfree(cur->jmp_history);
	cur->jmp_history = nullptr;
	cur->jmp_history_cnt = 0;
	new_sl->next = *explored_state(env, insn_idx);
	*explored_state(env, insn_idx) = new_sl;

	/* Reads on this path from now on are reads of the stored state. */
	for (u32 j = 0; j <= cur->curframe; j++) {
		// Links each register to its copy in the stored state, which is how mark_reg_read() later
		// finds its way up. The caller-saved registers of outer frames are dead and get no link.
		for (int i = j < cur->curframe ? BPF_REG_6 : 0; i < BPF_REG_FP; i++)
			cur->frame[j]->regs[i].parent = &new_state->frame[j]->regs[i];
		for (int i = 0; i < BPF_REG_FP; i++)
			cur->frame[j]->regs[i].live = REG_LIVE_NONE;
	}
	// A callee can reach the stack of each outer frame through pointers, so the slots of all
	// frames are linked.
	for (u32 j = 0; j <= cur->curframe; j++) {
		struct bpf_func_state *frame = cur->frame[j], *newframe = new_state->frame[j];
		for (int i = 0; i < frame->allocated_stack / BPF_REG_SIZE; i++) {
			frame->stack[i].spilled_ptr.live = REG_LIVE_NONE;
			frame->stack[i].spilled_ptr.parent = &newframe->stack[i].spilled_ptr;
		}
	}
	return 0;
}

// Walks one path until it ends and then takes up the next pending branch from the stack. Returns 0
// when none is left and a negative error at the first rule broken. env->insn_idx is the position
// throughout, and most instruction kinds fall through to the increment at the bottom.
static int do_check(struct bpf_verifier_env *env)
{
	bool pop_log = !(env->log.level & BPF_LOG_LEVEL2);
	struct bpf_verifier_state *state = env->cur_state;
	struct bpf_insn *insns = env->prog->insns;
	int insn_cnt = (int)env->prog->insn_count;
	bool do_print_state = false;
	int prev_insn_idx = -1;

	for (;;) {
		env->prev_insn_idx = (u32)prev_insn_idx;
		if ((int)env->insn_idx >= insn_cnt) {
			bpf_verifier_log_write(env, "invalid insn idx %d insn_cnt %d\n", env->insn_idx, insn_cnt);
			return -EFAULT;
		}
		struct bpf_insn *insn = &insns[env->insn_idx];
		u8 cls = BPF_CLASS(insn->code);
		bool path_end = false;
		int err;

		// Counts instructions over all paths together, so this bounds the work of the whole
		// verification and not the length of the program.
		if (++env->insn_processed > BPF_COMPLEXITY_LIMIT_INSNS) {
			bpf_verifier_log_write(env, "BPF program is too large. Processed %d insn\n",
					       env->insn_processed);
			return -E2BIG;
		}
		state->last_insn_idx = env->prev_insn_idx;

		// States are compared at prune points alone, since doing it at each instruction would be
		// too slow. A result of 1 ends the path just like an exit.
		if (env->insn_aux_data[env->insn_idx].prune_point) {
			err = is_state_visited(env, (int)env->insn_idx);
			if (err < 0)
				return err;
			if (err == 1) {
				if (env->log.level & BPF_LOG_LEVEL) {
					if (do_print_state)
						bpf_verifier_log_write(env, "\nfrom %d to %d%s: safe\n", env->prev_insn_idx,
								       env->insn_idx,
								       state->speculative ? " (speculative execution)" : "");
					else
						bpf_verifier_log_write(env, "%d: safe\n", env->insn_idx);
				}
				goto process_bpf_exit;
			}
		}
		// Recorded after the prune check, because storing a state there clears the history.
		err = push_jmp_history(env, state);
		if (err)
			return err;

		// Verification can take long, so a pending signal can stop it and other tasks get their
		// turn.
		if (signal_pending(current))
			return -EAGAIN;
		if (need_resched())
			cond_resched();

		if ((env->log.level & BPF_LOG_LEVEL2) && do_print_state) {
			bpf_verifier_log_write(env, "\nfrom %d to %d%s:", env->prev_insn_idx, env->insn_idx,
					       env->cur_state->speculative ? " (speculative execution)" : "");
			print_verifier_state(env, state->frame[state->curframe], true);
			do_print_state = false;
		}
		if (env->log.level & BPF_LOG_LEVEL) {
			const struct bpf_insn_cbs cbs = {
				.cb_print = print_insn_to_log,
				.cb_call = disasm_kfunc_name,
				.cb_imm = nullptr,
				.private_data = env,
			};
			if (env->scratched_regs || env->scratched_stack_slots)
				print_insn_state(env, state->frame[state->curframe]);
			verbose_linfo(env, env->insn_idx, "; ");
			env->prev_log_pos = env->log.end_pos;
			// The position before and after printing gives the length of the text, which lets the
			// state printed later be aligned with it.
			bpf_verifier_log_write(env, "%d: ", env->insn_idx);
			print_bpf_insn(&cbs, insn, env->allow_ptr_leaks);
			env->prev_insn_print_pos = env->log.end_pos - env->prev_log_pos;
			env->prev_log_pos = env->log.end_pos;
		}

		// A device that runs the program checks each instruction as well.
		if (env->prog->aux->offload_requested) {
			err = bpf_prog_offload_verify_insn(env, (int)env->insn_idx, (int)env->prev_insn_idx);
			if (err)
				return err;
		}
		// Instructions reached only under speculation stay unmarked, so later passes treat them as
		// dead code.
		if (!state->speculative)
			env->insn_aux_data[env->insn_idx].seen = env->pass_cnt;
		prev_insn_idx = (int)env->insn_idx;

		if (cls == BPF_ALU || cls == BPF_ALU64) {
			err = check_alu_op(env, insn);
			if (err)
				return err;
		} else if (cls == BPF_LDX) {
			err = check_load(env, insn);
			if (err)
				return err;
		} else if (cls == BPF_STX || cls == BPF_ST) {
			err = check_store(env, insn);
			if (err)
				return err;
		} else if (cls == BPF_JMP || cls == BPF_JMP32) {
			u8 opcode = BPF_OP(insn->code);
			env->jmps_processed++;
			if (opcode == BPF_CALL) {
				if (BPF_SRC(insn->code) != BPF_K ||
				    (insn->src_reg() != BPF_PSEUDO_KFUNC_CALL && insn->off != 0) ||
				    (insn->src_reg() != BPF_REG_0 && insn->src_reg() != BPF_PSEUDO_CALL &&
				     insn->src_reg() != BPF_PSEUDO_KFUNC_CALL) ||
				    insn->dst_reg() != BPF_REG_0 || cls == BPF_JMP32) {
					bpf_verifier_log_write(env, "BPF_CALL uses reserved fields\n");
					return -EINVAL;
				}
				// With a lock held, the one call let through is the helper numbered 94.
				// Subprograms and kernel functions are refused outright.
				if (env->cur_state->active_lock.ptr &&
				    (insn->src_reg() == BPF_PSEUDO_CALL ||
				     (insn->src_reg() == BPF_REG_0 && insn->imm != 94) ||
				     insn->src_reg() == BPF_PSEUDO_KFUNC_CALL)) {
					bpf_verifier_log_write(env,
							       "function calls are not allowed while holding a lock\n");
					return -EINVAL;
				}
				err = check_call(env, insn);
				if (err)
					return err;
				mark_reg_scratched(env, BPF_REG_0);
			} else if (opcode == BPF_JA) {
				if (BPF_SRC(insn->code) != BPF_K || insn->src_reg() != BPF_REG_0 ||
				    insn->dst_reg() != BPF_REG_0 || (cls == BPF_JMP && insn->imm != 0) ||
				    (cls == BPF_JMP32 && insn->off != 0)) {
					bpf_verifier_log_write(env, "BPF_JA uses reserved fields\n");
					return -EINVAL;
				}
				// The distance counts from the next instruction: at index 5 an offset of 3 leads
				// to 9. The 32-bit class keeps its distance in imm, which reaches further than
				// off. continue avoids the increment at the bottom.
				env->insn_idx += (cls == BPF_JMP ? insn->off : insn->imm) + 1;
				continue;
			} else if (opcode == BPF_EXIT) {
				if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg() != BPF_REG_0 ||
				    insn->dst_reg() != BPF_REG_0 || cls == BPF_JMP32) {
					bpf_verifier_log_write(env, "BPF_EXIT uses reserved fields\n");
					return -EINVAL;
				}
				if (env->cur_state->active_lock.ptr) {
					bpf_verifier_log_write(env, "bpf_spin_unlock is missing\n");
					return -EINVAL;
				}
				if (env->cur_state->active_rcu_lock) {
					bpf_verifier_log_write(env, "bpf_rcu_read_unlock is missing\n");
					return -EINVAL;
				}
				// Checked before a frame is left, so this applies to an exit from a subprogram as
				// well as from the main program.
				err = check_reference_leak(env);
				if (err)
					return err;
				if (state->curframe) {
					/* Back in the caller: the path goes on there. */
					int idx = (int)env->insn_idx;
					err = prepare_func_exit(env, &idx);
					if (err)
						return err;
					env->insn_idx = (u32)idx;
					do_print_state = true;
					continue;
				}
				err = check_return_code(env);
				if (err)
					return err;
				path_end = true;
			} else {
				// The branch check may follow one side and leave the other on the stack. It
				// reports where to go on through idx, to which the increment below still applies.
				int idx = (int)env->insn_idx;
				err = check_cond_jmp_op(env, insn, &idx);
				if (err)
					return err;
				env->insn_idx = (u32)idx;
			}
		} else if (cls == BPF_LD) {
			u8 mode = BPF_MODE(insn->code);
			if (mode == BPF_ABS || mode == BPF_IND) {
				err = check_ld_abs(env, insn);
				if (err)
					return err;
			} else if (mode == BPF_IMM) {
				err = check_ld_imm(env, insn);
				if (err)
					return err;
				// Steps onto the second half of the load, which is not an instruction to check by
				// itself. It is marked as seen all the same, or it would look dead.
				env->insn_idx++;
				if (!state->speculative)
					env->insn_aux_data[env->insn_idx].seen = env->pass_cnt;
			} else {
				bpf_verifier_log_write(env, "invalid BPF_LD mode\n");
				return -EINVAL;
			}
		} else {
			bpf_verifier_log_write(env, "unknown insn class %d\n", cls);
			return -EINVAL;
		}

		if (path_end) {
process_bpf_exit:
			mark_verifier_state_scratched(env);
			// Comes before the pop, which replaces the current state. Otherwise the finished path
			// would stay counted in its ancestors.
			update_branch_counts(env->cur_state);
			int pi = 0, ii = 0;
			err = pop_stack(env, &pi, &ii, pop_log);
			// An empty stack means that all paths have been walked and the program passed.
			if (err == -ENOENT)
				return 0;
			if (err)
				return err;
			// The popped branch brings its own origin, so the jump history and the log show where
			// it really came from.
			prev_insn_idx = pi;
			env->insn_idx = (u32)ii;
			do_print_state = true;
			continue;
		}
		env->insn_idx++;
	}
}

// Frees the states set aside by is_state_visited() as well as those still in the table, and leaves
// both empty for the next subprogram's run.
static void free_states(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state_list *sl = env->free_list;
	while (sl) {
		struct bpf_verifier_state_list *next = sl->next;
		free_verifier_state(&sl->state, false);
		kfree(sl);
		sl = next;
	}
	env->free_list = nullptr;
	if (!env->explored_states)
		return;
	for (u32 i = 0; i < env->prog->insn_count; i++) {
		sl = env->explored_states[i];
		while (sl) {
			struct bpf_verifier_state_list *next = sl->next;
			free_verifier_state(&sl->state, false);
			kfree(sl);
			sl = next;
		}
		env->explored_states[i] = nullptr;
	}
}

// Verifies one subprogram, or the main program when subprog is 0, from a fresh state. Whatever the
// outcome, its states and pending branches are gone afterwards.
int do_check_common(struct bpf_verifier_env *env, int subprog)
{
	bool pop_log = !(env->log.level & BPF_LOG_LEVEL2);
	int ret;

	env->prev_linfo = nullptr;
	// A new pass number lets the marks left by this run be told from those of earlier runs.
	env->pass_cnt++;

	struct bpf_verifier_state *state = (struct bpf_verifier_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return -ENOMEM;
	state->curframe = 0;
	state->speculative = false;
	// The path about to be walked is the state's first open branch.
	state->branches = 1;
	state->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
	if (!state->frame[0]) {
		kfree(state);
		return -ENOMEM;
	}
	env->cur_state = state;
	init_func_state(env, state->frame[0], -1, 0, subprog);
	state->first_insn_idx = env->subprog_info[subprog].start;
	state->last_insn_idx = (u32)-1;

	struct bpf_reg_state *regs = state->frame[state->curframe]->regs;
	if (subprog || env->prog->type == PROG_EXT_TYPE) {
		/* Arguments come from the subprogram's prototype. */
		ret = btf_prepare_func_args(env, subprog, regs);
		if (ret)
			goto out;
		for (int i = BPF_REG_1; i <= BPF_REG_5; i++) {
			if (regs[i].type == PTR_TO_CTX) {
				mark_reg_known_zero(env, regs, (u32)i);
			} else if (regs[i].type == SCALAR_VALUE) {
				mark_reg_unknown(env, regs, (u32)i);
			} else if (base_type(regs[i].type) == PTR_TO_MEM) {
				// Resetting the register wipes the size that came from the prototype, so it is
				// saved across the call. The new id lets a null check on one copy of the pointer
				// reach the others.
				const u32 mem_size = regs[i].mem_size;
				mark_reg_known_zero(env, regs, (u32)i);
				regs[i].mem_size = mem_size;
				regs[i].id = ++env->id_gen;
			}
		}
	} else {
		// The main program starts with the context in R1 alone.
		regs[BPF_REG_1].type = PTR_TO_CTX;
		mark_reg_known_zero(env, regs, BPF_REG_1);
		/* The main function's prototype binds nothing: only a broken record ends the run. */
		ret = btf_check_subprog_arg_match(env, subprog, regs);
		if (ret == -EFAULT)
			goto out;
	}

	ret = do_check(env);
out:
	// Success and failure both come through here. The current state goes first, then the branches
	// still pending.
	if (env->cur_state) {
		free_verifier_state(env->cur_state, true);
		env->cur_state = nullptr;
	}
	// Null index pointers mean that the popped branches are discarded, not resumed.
	while (!pop_stack(env, nullptr, nullptr, false))
		;
	// Below the second log level a successful run leaves no trace of its paths. After a failure
	// the log is kept, as it explains the refusal.
	if (!ret && pop_log)
		bpf_vlog_reset(&env->log, 0);
	free_states(env);
	return ret;
}

static void print_verification_stats(struct bpf_verifier_env *env)
{
	// The time is kept in nanoseconds and printed in microseconds. The depths come out as one
	// figure per subprogram, such as 32+8.
	if (env->log.level & BPF_LOG_STATS) {
		bpf_verifier_log_write(env, "verification time %lld usec\n",
				       (long long)(env->verification_time / 1000));
		bpf_verifier_log_write(env, "stack depth ");
		for (u32 i = 0; i < env->subprog_cnt; i++) {
			u32 depth = env->subprog_info[i].stack_depth;
			bpf_verifier_log_write(env, "%d", depth);
			if (i + 1 < env->subprog_cnt)
				bpf_verifier_log_write(env, "+");
		}
		bpf_verifier_log_write(env, "\n");
	}
	bpf_verifier_log_write(env,
			       "processed %d insns (limit %d) max_states_per_insn %d "
			       "total_states %d peak_states %d mark_read %d\n",
			       env->insn_processed, BPF_COMPLEXITY_LIMIT_INSNS, env->max_states_per_insn,
			       env->total_states, env->peak_states, env->longest_mark_read_walk);
}


// Further program type numbers, on the same numbering as the ops table's slots.
enum {
	PROG_KPROBE = 2,
	PROG_TRACEPOINT = 5,
	PROG_PERF_EVENT = 7,
	PROG_RAW_TRACEPOINT = 17,
	PROG_RAW_TRACEPOINT_WRITABLE = 24,
	PROG_STRUCT_OPS_TYPE = 27,
};

// These programs can fire almost anywhere in the kernel, even while a lock they would want is
// already held. Some map features are refused to them for that reason.
static bool is_tracing_prog_type(u32 type)
{
	return type == PROG_KPROBE || type == PROG_TRACEPOINT || type == PROG_PERF_EVENT ||
	       type == PROG_RAW_TRACEPOINT || type == PROG_RAW_TRACEPOINT_WRITABLE;
}

// The operations table identifies an offloaded map, so no separate flag is needed.
static bool map_is_offloaded(const struct bpf_map *map) { return map->ops == &bpf_map_offload_ops; }

int check_map_prog_compatibility(struct bpf_verifier_env *env, struct bpf_map *map, struct bpf_prog *prog)
{
	// An extension is judged by the type of the program it was made for, which is saved apart from
	// the pointer to that program.
	u32 prog_type = prog->type == PROG_EXT_TYPE ? prog->aux->saved_dst_prog_type : prog->type;

	if (btf_record_has_field(map->record, BPF_LIST_HEAD | BPF_RB_ROOT) && is_tracing_prog_type(prog_type)) {
		verbose(env, "tracing progs cannot use bpf_{list_head,rb_root} yet\n");
		return -EINVAL;
	}
	if (btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		if (prog_type == PROG_SOCKET_FILTER) {
			verbose(env, "socket filter progs cannot use bpf_spin_lock yet\n");
			return -EINVAL;
		}
		if (is_tracing_prog_type(prog_type)) {
			verbose(env, "tracing progs cannot use bpf_spin_lock yet\n");
			return -EINVAL;
		}
	}
	if (btf_record_has_field(map->record, BPF_TIMER) && is_tracing_prog_type(prog_type)) {
		verbose(env, "tracing progs cannot use bpf_timer yet\n");
		return -EINVAL;
	}
	/* No device exposes its maps to programs here: only a plain program uses a plain map. */
	if (prog->aux->offload_requested || map_is_offloaded(map)) {
		verbose(env, "offload device mismatch between prog and map\n");
		return -EINVAL;
	}
	if (map->map_type == BPF_MAP_TYPE_STRUCT_OPS) {
		verbose(env, "bpf_struct_ops map cannot be used in prog\n");
		return -EINVAL;
	}
	// A sleepable program does not hold the ordinary RCU read lock throughout, so the map types
	// open to it are listed one by one and an unknown type is refused.
	if (prog->aux->sleepable) {
		switch (map->map_type) {
		case BPF_MAP_TYPE_HASH:
		case BPF_MAP_TYPE_LRU_HASH:
		case BPF_MAP_TYPE_ARRAY:
		case BPF_MAP_TYPE_PERCPU_HASH:
		case BPF_MAP_TYPE_PERCPU_ARRAY:
		case BPF_MAP_TYPE_LRU_PERCPU_HASH:
		case BPF_MAP_TYPE_ARRAY_OF_MAPS:
		case BPF_MAP_TYPE_HASH_OF_MAPS:
		case BPF_MAP_TYPE_RINGBUF:
		case BPF_MAP_TYPE_USER_RINGBUF:
		case BPF_MAP_TYPE_INODE_STORAGE:
		case BPF_MAP_TYPE_SK_STORAGE:
		case BPF_MAP_TYPE_TASK_STORAGE:
		case BPF_MAP_TYPE_CGRP_STORAGE:
			break;
		default:
			verbose(env, "Sleepable programs can only use array, hash, ringbuf and local storage maps\n");
			return -EINVAL;
		}
	}
	return 0;
}

/* A program holds at most one cgroup storage of each kind. */
static int assign_cgroup_storage(struct bpf_prog_aux *aux, struct bpf_map *map)
{
	return bpf_cgroup_storage_assign(aux, map);
}

// Looks the id up in the named module's type information, or in the kernel's when the second
// immediate is zero. Each outcome is an error: the checks just decide which message and code the
// caller gets.
static int check_pseudo_btf_id(struct bpf_verifier_env *env, struct bpf_insn *insn, struct bpf_insn_aux_data *)
{
	u32 id = (u32)insn[0].imm;
	int btf_fd = insn[1].imm;
	struct btf *btf;

	if (btf_fd) {
		btf = btf_get_by_fd(btf_fd);
		if (IS_ERR(btf)) {
			verbose(env, "invalid module BTF object FD specified.\n");
			return -EINVAL;
		}
	} else {
		btf = bpf_get_kernel_btf();
		if (!btf) {
			verbose(env, "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig.\n");
			return -EINVAL;
		}
	}
	int err;
	const struct btf_type *t = btf_type_by_id(btf, id);
	if (!t) {
		verbose(env, "ldimm64 insn specifies invalid btf_id %d.\n", id);
		err = -ENOENT;
	} else if (btf_kind(t) != BTF_KIND_VAR && btf_kind(t) != BTF_KIND_FUNC) {
		verbose(env, "pseudo btf_id %d in ldimm64 isn't KIND_VAR or KIND_FUNC\n", id);
		err = -EINVAL;
	} else {
		/* No symbol table resolves kernel names to addresses. */
		const char *name = btf_name_by_offset(btf, t->name_off);
		verbose(env, "ldimm64 failed to find the address for kernel symbol '%s'.\n", name ? name : "");
		err = -ENOENT;
	}
	btf_put(btf);
	return err;
}

// Checks the encoding of each instruction and turns map descriptors into addresses. The
// environment holds one reference for each distinct map in used_maps, and the instruction's aux
// record says which map it means.
int resolve_pseudo_ldimm64(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insns;
	int insn_cnt = (int)env->prog->insn_count;
	// The tag must be taken before map addresses are written into the instructions, or the same
	// program would get another tag at each load.
	int err = bpf_prog_calc_tag(env->prog);
	if (err)
		return err;

	for (int i = 0; i < insn_cnt; i++, insn++) {
		if (BPF_CLASS(insn->code) == BPF_LDX &&
		    ((BPF_MODE(insn->code) != BPF_MEM && BPF_MODE(insn->code) != BPF_MEMSX) || insn->imm != 0)) {
			verbose(env, "BPF_LDX uses reserved fields\n");
			return -EINVAL;
		}
		if (insn[0].code != (BPF_LD | BPF_IMM | BPF_DW)) {
			if (!bpf_opcode_in_insntable(insn->code)) {
				verbose(env, "unknown opcode %02x\n", insn->code);
				return -EINVAL;
			}
			continue;
		}
		// The second half carries an immediate and nothing else, so its other fields must be zero.
		// The index test comes first because insn[1] would lie past the end for the last
		// instruction.
		if (i == insn_cnt - 1 || insn[1].code != 0 || insn[1].regs != 0 || insn[1].off != 0) {
			verbose(env, "invalid bpf_ld_imm64 insn\n");
			return -EINVAL;
		}
		struct bpf_insn_aux_data *aux = &env->insn_aux_data[i];
		u8 src = insn[0].src_reg();
		if (src == 0)
			goto next_insn;
		if (src == BPF_PSEUDO_BTF_ID) {
			err = check_pseudo_btf_id(env, insn, aux);
			if (err)
				return err;
			goto next_insn;
		}
		if (src == BPF_PSEUDO_FUNC) {
			// No lookup is needed for a function: check_ld_imm() finds the subprogram from the
			// immediate.
			aux->ptr_type = PTR_TO_FUNC;
			goto next_insn;
		}
		switch (src) {
		case BPF_PSEUDO_MAP_VALUE:
		case BPF_PSEUDO_MAP_IDX_VALUE:
			break;
		case BPF_PSEUDO_MAP_FD:
		case BPF_PSEUDO_MAP_IDX:
			// These forms load the map's own address, so an offset in the second half makes no
			// sense and is refused.
			if (insn[1].imm == 0)
				break;
			fallthrough;
		default:
			verbose(env, "unrecognized bpf_ld_imm64 insn\n");
			return -EINVAL;
		}

		{
			int fd;
			if (src == BPF_PSEUDO_MAP_IDX_VALUE || src == BPF_PSEUDO_MAP_IDX) {
				// The index forms pick a descriptor from an array given at load time: index 2
				// reads the four bytes at offset 8.
				if (bpfptr_is_null(env->fd_array)) {
					verbose(env, "fd_idx without fd_array is invalid\n");
					return -EPROTO;
				}
				bpf_be32 word;
				if (copy_from_bpfptr_offset(&word, env->fd_array, (size_t)(u32)insn[0].imm * sizeof(word),
							    sizeof(word)))
					return -EFAULT;
				fd = (s32)(u32)word;
			} else {
				fd = insn[0].imm;
			}

			// Takes a reference. Each way out from here must put it or leave it in used_maps.
			struct bpf_map *map = bpf_map_get((u32)fd);
			if (IS_ERR(map)) {
				verbose(env, "fd %d is not pointing to valid bpf_map\n", fd);
				return (int)PTR_ERR(map);
			}
			err = check_map_prog_compatibility(env, map, env->prog);
			if (err) {
				bpf_map_put(map);
				return err;
			}
			u64 addr;
			if (src == BPF_PSEUDO_MAP_FD || src == BPF_PSEUDO_MAP_IDX) {
				addr = (u64)(unsigned long)map;
			} else {
				u32 off = (u32)insn[1].imm;
				// The limit keeps the offset within what a register's offset can track. The map's
				// own check below is the tighter one.
				if (off >= BPF_MAX_VAR_OFF) {
					verbose(env, "direct value offset of %u is not allowed\n", off);
					bpf_map_put(map);
					return -EINVAL;
				}
				if (!map->ops->map_direct_value_addr) {
					verbose(env, "no direct value access support for this map type\n");
					bpf_map_put(map);
					return -EINVAL;
				}
				err = map->ops->map_direct_value_addr(map, &addr, off);
				if (err) {
					verbose(env, "invalid access to map value pointer, value_size=%u off=%u\n",
						map->value_size, off);
					bpf_map_put(map);
					return err;
				}
				// The offset is kept for check_ld_imm(), which needs it apart from the address.
				aux->map_off = off;
				addr += off;
			}
			// Splits the address over the two immediates: 0x1122334455667788 becomes 0x55667788 in
			// the first and 0x11223344 in the second.
			insn[0].imm = (s32)(u32)addr;
			insn[1].imm = (s32)(u32)(addr >> 32);

			u32 j;
			// A map used by several instructions is recorded once, so the extra reference from
			// this lookup is given back.
			for (j = 0; j < env->used_map_cnt; j++) {
				if (env->used_maps[j] == map) {
					aux->map_index = j;
					bpf_map_put(map);
					goto next_insn;
				}
			}
			if (env->used_map_cnt >= MAX_USED_MAPS) {
				bpf_map_put(map);
				return -E2BIG;
			}
			// Counted once per map and program, and release_maps() takes it back for programs that
			// are refused.
			if (env->prog->aux->sleepable)
				atomic64_inc(&map->sleepable_refcnt);
			/* The reference the lookup took is the environment's now. */
			aux->map_index = env->used_map_cnt;
			env->used_maps[env->used_map_cnt++] = map;
			// The map is already in used_maps here, so the general cleanup puts it when this
			// fails.
			if ((map->map_type == BPF_MAP_TYPE_CGROUP_STORAGE ||
			     map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE) &&
			    assign_cgroup_storage(env->prog->aux, map)) {
				verbose(env, "only one cgroup storage of each type is allowed\n");
				return -EBUSY;
			}
		}
next_insn:
		// Skips the second half. The loop's own step then moves on to the next real instruction.
		insn++;
		i++;
	}
	return 0;
}

// Gives back what resolve_pseudo_ldimm64() took. It must not run once the program has taken over
// the references.
static void release_maps(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->used_map_cnt; i++) {
		struct bpf_map *map = env->used_maps[i];
		if (env->prog->aux->sleepable)
			atomic64_dec(&map->sleepable_refcnt);
		bpf_map_put(map);
	}
}

static void release_btfs(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->used_btf_cnt; i++)
		btf_put(env->used_btfs[i].btf);
}

/* Immediate loads of maps become plain constants once the program owns the maps. */
static void convert_pseudo_ld_imm64(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insns;
	for (u32 i = 0; i < env->prog->insn_count; i++, insn++) {
		// The second half of a load has code zero, so it fails this test and needs no special
		// step.
		if (insn->code != (BPF_LD | BPF_IMM | BPF_DW))
			continue;
		// Function loads keep their mark, as their immediate is not yet a plain constant.
		if (insn->src_reg() == BPF_PSEUDO_FUNC)
			continue;
		insn->set_src_reg(0);
	}
}

static void adjust_btf_func(struct bpf_verifier_env *env)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	if (!aux->func_info)
		return;
	// The passes that add and remove instructions move the subprograms, so the recorded offsets
	// are brought up to date at the end. Entry i of both arrays describes the same subprogram.
	auto *fi = (struct bpf_func_info *)aux->func_info;
	for (u32 i = 0; i < env->subprog_cnt && i < aux->func_info_cnt; i++)
		fi[i].insn_off = env->subprog_info[i].start;
}

static int check_btf_info(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	if (!(u32)attr->func_info_cnt && !(u32)attr->line_info_cnt) {
		// Without function records some ways of leaving a subprogram cannot be supported, and this
		// check looks for them.
		if (check_abnormal_return(env))
			return -EINVAL;
		return 0;
	}
	struct btf *btf = btf_get_by_fd((s32)(u32)attr->prog_btf_fd);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	// A program has to describe itself with type information of its own, not with the kernel's.
	if (btf_is_kernel(btf)) {
		btf_put(btf);
		return -EACCES;
	}
	// The reference now belongs to the program, which is why the error returns below do not put
	// it.
	env->prog->aux->btf = btf;
	int err = check_btf_func(env, attr, uattr);
	if (err)
		return err;
	err = check_btf_line(env, attr, uattr);
	if (err)
		return err;
	return check_core_relo(env, attr, uattr);
}

// Global functions are verified on their own, for whatever arguments their prototype allows.
// Static ones are followed from their callers and skipped here.
static int do_check_subprogs(struct bpf_verifier_env *env)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	if (!aux->func_info)
		return 0;
	auto *fia = (struct bpf_func_info_aux *)aux->func_info_aux;
	// Starts at 1 because subprogram 0 is the main program, which bpf_check() verifies last.
	for (u32 i = 1; i < env->subprog_cnt; i++) {
		if (!fia || fia[i].linkage != BTF_FUNC_GLOBAL)
			continue;
		env->insn_idx = env->subprog_info[i].start;
		WARN_ON_ONCE(env->insn_idx == 0);
		int ret = do_check_common(env, (int)i);
		if (ret)
			return ret;
		if (env->log.level & BPF_LOG_LEVEL)
			verbose(env, "Func#%d is safe for any args that match its prototype\n", i);
	}
	return 0;
}

const struct bpf_verifier_ops *bpf_verifier_ops_of(u32 prog_type)
{
	if (prog_type >= BPF_PROG_TYPE_MAX)
		return nullptr;
#ifdef ZELVO_HOST_BUILD
	// A test's own record stands in for the type's.
	if (bpf_verifier_test_ops[prog_type])
		return bpf_verifier_test_ops[prog_type];
#endif
	return bpf_verifier_ops_table[prog_type];
}

// Runs a load through its stages: set up the environment, check the structure, walk the paths,
// rewrite the instructions, and hand maps and type information over to the program. Rewriting may
// replace the program, so the caller gets it back through prog even after an error in a later
// stage.
int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	u64 start_time = ktime_get_ns();
	u32 len = (*prog)->insn_count;
	u32 log_true_size;
	bool is_priv;
	int ret;

	struct bpf_verifier_env *env = (struct bpf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	env->bt.env = env;
	env->insn_aux_data = (struct bpf_insn_aux_data *)kcalloc(len, sizeof(struct bpf_insn_aux_data), GFP_KERNEL);
	if (!env->insn_aux_data) {
		kfree(env);
		return -ENOMEM;
	}
	// Rewriting moves instructions around, so each record keeps the position its instruction had
	// at load time.
	for (u32 i = 0; i < len; i++)
		env->insn_aux_data[i].orig_idx = i;
	env->prog = *prog;
	env->ops = bpf_verifier_ops_of((*prog)->type);
	env->fd_array = make_bpfptr(attr->fd_array, uattr.is_kernel);

	// Decided once, so that the lock taken here and the release at the end cannot disagree.
	is_priv = capable(CAP_BPF) || capable(CAP_SYS_ADMIN);
	if (!is_priv)
		mutex_lock(&bpf_verifier_lock);

	ret = bpf_vlog_init(&env->log, attr->log_level, (char __user *)u64_to_uptr(attr->log_buf), attr->log_size);
	if (ret)
		goto err_unlock;

	env->scratched_regs = 0;
	env->scratched_stack_slots = 0;

	u32 prog_flags;
	prog_flags = attr->prog_flags;
	// Flag 1 asks for strict alignment and flag 2 overrides it, so both together mean not strict.
	env->strict_alignment = (prog_flags & 1) && !(prog_flags & 2);
	// Pointer leaks, uninitialised stack reads and the two speculation bypasses share one
	// requirement, while bpf_capable depends on a different capability.
	env->allow_ptr_leaks = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
	env->allow_uninit_stack = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
	env->bypass_spec_v1 = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
	env->bypass_spec_v4 = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
	env->bpf_capable = capable(CAP_BPF) || capable(CAP_SYS_ADMIN);
	// Storing states more often costs memory, so the request is ignored without privilege.
	if (is_priv)
		env->test_state_freq = prog_flags & 8;

	env->explored_states = (struct bpf_verifier_state_list **)kcalloc(
		len, sizeof(struct bpf_verifier_state_list *), GFP_KERNEL);
	// Set in advance for the failed allocation. The next step overwrites it.
	ret = -ENOMEM;
	if (!env->explored_states)
		goto skip_full_check;

	ret = add_subprog_and_kfunc(env);
	if (ret < 0)
		goto skip_full_check;
	ret = check_subprogs(env);
	if (ret < 0)
		goto skip_full_check;
	ret = check_btf_info(env, attr, uattr);
	if (ret < 0)
		goto skip_full_check;
#ifdef ZELVO_HOST_BUILD
	// Host tests turn their hand-made maps into descriptors here.
	if (bpf_verifier_test_prepare)
		bpf_verifier_test_prepare(env);
#endif
	// Has to come before the path walk, which reads map indexes from the aux records and does not
	// look at descriptors.
	ret = resolve_pseudo_ldimm64(env);
	if (ret < 0)
		goto skip_full_check;
	if (env->prog->aux->offload_requested) {
		/* The device's driver prepares its own checks first. */
		ret = bpf_prog_offload_verifier_prep(env->prog);
		if (ret)
			goto skip_full_check;
	}
	ret = check_cfg(env);
	if (ret < 0)
		goto skip_full_check;
	env->prog->aux->changes_pkt_data = env->subprog_info[0].changes_pkt_data;
	ret = check_attach_btf_id(env);
	if (ret)
		goto skip_full_check;
	ret = do_check_subprogs(env);
	if (ret)
		goto skip_full_check;
	// The subprogram runs left the index wherever they ended.
	env->insn_idx = 0;
	ret = do_check_common(env, 0);
	if (!ret)
		env->prog->aux->stack_depth = env->subprog_info[0].stack_depth;
	if (!ret && env->prog->aux->offload_requested)
		ret = bpf_prog_offload_finalize(env);

skip_full_check:
	// Only the array is left: do_check_common() has freed the states hanging from it.
	kfree(env->explored_states);
	env->explored_states = nullptr;

	// From here each step runs only while ret is still zero, so a failure skips ahead to the
	// statistics and the log. The order counts, as each pass works on the instructions the
	// previous one left.
	if (ret == 0)
		ret = check_max_stack_depth(env);
	if (ret == 0)
		ret = optimize_bpf_loop(env);
	// Privileged programs get their dead code removed. Others keep its length, and the unreachable
	// instructions are overwritten in place.
	if (is_priv) {
		if (ret == 0)
			opt_hard_wire_dead_code_branches(env);
		if (ret == 0)
			ret = opt_remove_dead_code(env);
		if (ret == 0)
			ret = opt_remove_nops(env);
	} else if (ret == 0) {
		sanitize_dead_code(env);
	}
	if (ret == 0)
		ret = convert_ctx_accesses(env);
	if (ret == 0)
		ret = do_misc_fixups(env);
	// Zero extension follows the other patching so that it covers the instructions those passes
	// inserted. verifier_zext tells the code generator that the extensions are already in the
	// program.
	if (ret == 0 && !env->prog->aux->offload_requested) {
		ret = opt_subreg_zext_lo32_rnd_hi32(env, attr);
		env->prog->aux->verifier_zext = bpf_jit_wants_zext() ? !ret : 0;
	}
	if (ret == 0)
		ret = fixup_call_args(env);

	env->verification_time = ktime_get_ns() - start_time;
	print_verification_stats(env);
	env->prog->aux->verified_insns = env->insn_processed;

	{
		// A log that could not be delivered in full turns even a successful verification into an
		// error.
		int err = bpf_vlog_finalize(&env->log, &log_true_size);
		if (err)
			ret = err;
	}
	// A caller built with a shorter attribute structure has no such field, so nothing is written
	// past its end.
	if (uattr_size >= BPF_ATTR_SIZE) {
		bpf_be32 be;
		be = log_true_size;
		if (copy_to_bpfptr_offset(uattr, __builtin_offsetof(union bpf_attr, log_true_size), &be, sizeof(be))) {
			ret = -EFAULT;
			goto err_release_maps;
		}
	}
	if (ret)
		goto err_release_maps;

	// The program gets an array of exactly the needed size, and setting used_maps passes the
	// references on to it. The cleanup below uses that pointer to tell who owns them.
	if (env->used_map_cnt) {
		env->prog->aux->used_maps =
			(struct bpf_map **)kmalloc_array(env->used_map_cnt, sizeof(env->used_maps[0]), GFP_KERNEL);
		if (!env->prog->aux->used_maps) {
			ret = -ENOMEM;
			goto err_release_maps;
		}
		memcpy(env->prog->aux->used_maps, env->used_maps, sizeof(env->used_maps[0]) * env->used_map_cnt);
		env->prog->aux->used_map_cnt = env->used_map_cnt;
	}
	if (env->used_btf_cnt) {
		env->prog->aux->used_btfs = (struct bpf_used_btf *)kmalloc_array(
			env->used_btf_cnt, sizeof(struct bpf_used_btf), GFP_KERNEL);
		if (!env->prog->aux->used_btfs) {
			ret = -ENOMEM;
			goto err_release_maps;
		}
		for (u32 i = 0; i < env->used_btf_cnt; i++) {
			env->prog->aux->used_btfs[i].btf = env->used_btfs[i].btf;
			env->prog->aux->used_btfs[i].module = env->used_btfs[i].module;
		}
		env->prog->aux->used_btf_cnt = env->used_btf_cnt;
	}
	if (env->used_map_cnt || env->used_btf_cnt)
		convert_pseudo_ld_imm64(env);
	adjust_btf_func(env);

err_release_maps:
	// Reached on success too. A null array means that the references were not passed on and must
	// be put here, and with no maps or type information the loops do nothing.
	if (!env->prog->aux->used_maps)
		release_maps(env);
	if (!env->prog->aux->used_btfs)
		release_btfs(env);
	// An extension borrows its target's attach type during verification and must not keep it.
	if (env->prog->type == PROG_EXT_TYPE)
		env->prog->expected_attach_type = 0;

	*prog = env->prog;
err_unlock:
	// Failures before this label's callers reach the main work come straight here, with nothing
	// but the lock and the two allocations to undo.
	if (!is_priv)
		mutex_unlock(&bpf_verifier_lock);
	kfree(env->insn_aux_data);
	kfree(env);
	return ret;
}
// The size is written into the user's structure by offset, so this position is part of the binary
// interface and must not move.
static_assert(__builtin_offsetof(union bpf_attr, log_true_size) == 0x8c);
