/*
 * The program's shape before any path is walked: subprograms, the jumps
 * between them, the control-flow graph (unreachable code, loops, the
 * points where states are compared), function and line records, and the
 * static stack depth of every call chain.
 */
#include <zelvo/bpf_core_relo.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Works out the facts about a program's layout that the path walk relies on. add_subprog_and_kfunc
// gathers function starts into a sorted array closed by an end marker, check_subprogs confines
// jumps to their own function, and check_cfg then walks the graph depth-first and marks the
// instructions where states are compared. The record checks match the loader's function and line
// records against those starts, so they need the array complete. check_max_stack_depth sums the
// frames along call chains; it reads the is_async_cb marks that push_callback_call sets, so it
// gives full results only after the paths have been walked.
#define verbose bpf_verifier_log_write

enum {
	FUNC_TAIL_CALL = 12,
};

// Progress of one instruction in the walk: 0 is unseen, 0x10 on the stack, 0x11 and 0x12 on the
// stack with the fallthrough or the branch edge followed, 0x20 finished. The values rise in this
// order, which lets push_insn skip an edge with a single >= test.
enum {
	DISCOVERED = 0x10,
	EXPLORED = 0x20,
	FALLTHROUGH = 1,
	BRANCH = 2,
};

// Loads the address of a function. It fills two slots, and its imm is a relative target just like
// that of a call.
static bool is_pseudo_func(const struct bpf_insn *insn)
{
	return insn->code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src_reg() == BPF_PSEUDO_FUNC;
}
static bool is_pseudo_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == BPF_PSEUDO_CALL;
}
static bool is_kfunc_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == BPF_PSEUDO_KFUNC_CALL;
}

/* A helper call that runs its callback before it returns. */
bool is_sync_callback_calling_insn(const struct bpf_insn *insn)
{
	// A src_reg of 0 marks a helper call. Only then is imm a helper id and not a distance or a
	// kernel function.
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == 0 &&
	       is_sync_callback_calling_function(insn->imm);
}

// Searches for the last function that starts at or before off, which needs the array sorted with
// its first start at 0. With starts 0, 10 and 25, offset 12 gives the entry for 10. Offsets
// outside the program give null.
struct bpf_subprog_info *bpf_find_containing_subprog(struct bpf_verifier_env *env, int off)
{
	struct bpf_subprog_info *vals = env->subprog_info;
	if (off < 0 || off >= (int)env->prog->insn_count || env->subprog_cnt == 0)
		return nullptr;
	int l = 0, r = (int)env->subprog_cnt - 1;
	while (l < r) {
		// Rounds up so that m is above l. Rounding down with l at 3 and r at 4 would give m = 3,
		// and l = m would then repeat forever.
		int m = l + (r - l + 1) / 2;
		if ((int)vals[m].start <= off)
			l = m;
		else
			r = m - 1;
	}
	return &vals[l];
}

// Accepts only an exact function start; an offset inside a body gives -ENOENT.
int find_subprog(struct bpf_verifier_env *env, int off)
{
	struct bpf_subprog_info *p = bpf_find_containing_subprog(env, off);
	if (!p || (int)p->start != off)
		return -ENOENT;
	return (int)(p - env->subprog_info);
}

// Registers off as a function start; a start already known is not added twice. An insertion moves
// the entries behind it, so indices and pointers into subprog_info are settled only when
// add_subprog_and_kfunc is done.
int add_subprog(struct bpf_verifier_env *env, int off)
{
	if (off < 0 || off >= (int)env->prog->insn_count) {
		verbose(env, "call to invalid destination\n");
		return -EINVAL;
	}
	int ret = find_subprog(env, off);
	if (ret >= 0)
		return ret;
	if (env->subprog_cnt >= BPF_MAX_SUBPROGS) {
		verbose(env, "too many subprograms\n");
		return -E2BIG;
	}
	/* Starts are unique, so an insertion keeps the array sorted. */
	u32 i = env->subprog_cnt;
	// With starts 0, 10 and 30, adding 20 moves the entry for 30 up and leaves slot 2 for the new
	// one.
	while (i > 0 && (int)env->subprog_info[i - 1].start > off) {
		env->subprog_info[i] = env->subprog_info[i - 1];
		i--;
	}
	// The slot may still hold the entry that was just moved up, whose marks must not pass to the
	// new function.
	memset(&env->subprog_info[i], 0, sizeof(env->subprog_info[i]));
	env->subprog_info[i].start = (u32)off;
	env->subprog_cnt++;
	return (int)env->subprog_cnt - 1;
}

// Finds functions by looking at what calls or takes the address of them. Code that no such
// instruction names gets no entry of its own and belongs to the function before it.
int add_subprog_and_kfunc(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insns;
	u32 insn_cnt = env->prog->insn_count;
	// The main program goes first into the array and gets index 0, so any other result here is an
	// error.
	int ret = add_subprog(env, 0);
	if (ret)
		return ret;

	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		if (!is_pseudo_func(insn) && !is_pseudo_call(insn) && !is_kfunc_call(insn))
			continue;
		if (!env->bpf_capable) {
			verbose(env, "loading/calling other bpf or kernel functions are allowed for CAP_BPF and "
				     "CAP_SYS_ADMIN\n");
			return -EPERM;
		}
		if (is_pseudo_func(insn) || is_pseudo_call(insn)) {
			// Any immediate may arrive: a target past the int range is simply invalid.
			s64 target = (s64)i + insn->imm + 1;
			// A target that does not fit in an int becomes -1, which add_subprog refuses as an
			// invalid destination. A call at 3 with imm 4 gives 8.
			ret = add_subprog(env, target < 0 || target > S32_MAX ? -1 : (int)target);
		}
		else
			ret = add_kfunc_call(env, (u32)insn->imm, insn->off);
		if (ret < 0)
			return ret;
	}
	// An end marker after the last entry, not counted in subprog_cnt. Code that takes the start of
	// entry i + 1 as the end of function i then needs no special case for the last one, but the
	// array must have room for this extra slot.
	env->subprog_info[env->subprog_cnt].start = insn_cnt;
	if (env->log.level & BPF_LOG_STATS)
		for (u32 i = 0; i < env->subprog_cnt; i++)
			verbose(env, "func#%d @%d\n", i, env->subprog_info[i].start);
	return 0;
}

// Goes through the instructions once, while cur, start and end follow the function that holds
// them. A jump has to land inside its own function; only calls may cross over.
int check_subprogs(struct bpf_verifier_env *env)
{
	struct bpf_subprog_info *subprog = env->subprog_info;
	struct bpf_insn *insn = env->prog->insns;
	int insn_cnt = (int)env->prog->insn_count;
	int cur = 0;
	int start = (int)subprog[0].start, end = (int)subprog[1].start;

	for (int i = 0; i < insn_cnt; i++) {
		u8 code = insn[i].code;
		// Both marks are set on the function that holds the tail call.
		// check_max_stack_depth_subprog later spreads tail_call_reachable to its callers.
		if (code == (BPF_JMP | BPF_CALL) && insn[i].src_reg() == 0 && insn[i].imm == FUNC_TAIL_CALL) {
			subprog[cur].has_tail_call = true;
			subprog[cur].tail_call_reachable = true;
		}
		if (BPF_CLASS(code) == BPF_LD && (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND))
			subprog[cur].has_ld_abs = true;
		if (BPF_CLASS(code) == BPF_JMP || BPF_CLASS(code) == BPF_JMP32) {
			u8 op = BPF_OP(code);
			if (op != BPF_EXIT && op != BPF_CALL) {
				// The 32-bit form of the unconditional jump keeps its distance in imm, the other
				// jumps in off.
				int off = code == (BPF_JMP32 | BPF_JA) ? insn[i].imm : insn[i].off;
				int target = i + off + 1;
				if (target < start || target >= end) {
					verbose(env, "jump out of range from insn %d to %d\n", i, target);
					return -EINVAL;
				}
			}
		}
		// The last instruction of a function must not run on into the next one. A conditional jump
		// is refused here as well, because its untaken path would do just that.
		if (i == end - 1) {
			if (code != (BPF_JMP | BPF_EXIT) && code != (BPF_JMP32 | BPF_JA) && code != (BPF_JMP | BPF_JA)) {
				verbose(env, "last insn is not an exit or jmp\n");
				return -EINVAL;
			}
			cur++;
			start = end;
			if (cur < (int)env->subprog_cnt)
				end = (int)subprog[cur + 1].start;
		}
	}
	return 0;
}

static void mark_prune_point(struct bpf_verifier_env *env, int idx) { env->insn_aux_data[idx].prune_point = true; }
static void mark_jmp_point(struct bpf_verifier_env *env, int idx) { env->insn_aux_data[idx].jmp_point = true; }
static void mark_force_checkpoint(struct bpf_verifier_env *env, int idx)
{
	env->insn_aux_data[idx].force_checkpoint = true;
}
static void mark_calls_callback(struct bpf_verifier_env *env, int idx)
{
	env->insn_aux_data[idx].calls_callback = true;
}

// Follows the edge from t to w. Returns 1 if w is new and now lies on the stack, so it has to be
// visited first, 0 if this edge needs no more work, or a negative error. t stays on the stack and
// is visited again, which is why edges already followed are skipped at the top.
int push_insn(int t, int w, int e, struct bpf_verifier_env *env)
{
	int *insn_stack = env->cfg.insn_stack;
	int *insn_state = env->cfg.insn_state;

	if (e == FALLTHROUGH && insn_state[t] >= (DISCOVERED | FALLTHROUGH))
		return 0;
	if (e == BRANCH && insn_state[t] >= (DISCOVERED | BRANCH))
		return 0;
	if (w < 0 || w >= (int)env->prog->insn_count) {
		verbose_linfo(env, (u32)t, "%d: ", t);
		verbose(env, "jump out of range from insn %d to %d\n", t, w);
		return -EINVAL;
	}
	if (e == BRANCH) {
		// Paths can meet at a branch target, so it is marked before the state of w is looked at,
		// whether or not w was seen earlier.
		mark_prune_point(env, w);
		mark_jmp_point(env, w);
	}
	if (insn_state[w] == 0) {
		insn_state[t] = DISCOVERED | e;
		insn_state[w] = DISCOVERED;
		if (env->cfg.cur_stack >= (int)env->prog->insn_count)
			return -E2BIG;
		insn_stack[env->cfg.cur_stack++] = w;
		return 1;
	}
	// The mask drops the edge bits, so 0x11 and 0x12 also count as being on the stack. Reaching
	// such an instruction closes a loop, which is refused unless the program has bpf_capable.
	if ((insn_state[w] & 0xF0) == DISCOVERED) {
		if (env->bpf_capable)
			return 0;
		verbose_linfo(env, (u32)t, "%d: ", t);
		verbose_linfo(env, (u32)w, "%d: ", w);
		verbose(env, "back-edge from insn %d to %d\n", t, w);
		return -EINVAL;
	}
	// w was finished by way of another edge, so this is no loop. The edge is recorded in t so that
	// its next visit skips it.
	if (insn_state[w] == EXPLORED) {
		insn_state[t] = DISCOVERED | e;
		return 0;
	}
	verbose(env, "insn state internal bug\n");
	return -EFAULT;
}

// A call has up to two edges: the instruction after it, explored first, and the callee when
// visit_callee is set. Each time an edge leads somewhere new this returns 1, and check_cfg visits
// t again later for the rest.
static int visit_func_call_insn(int t, struct bpf_insn *insns, struct bpf_verifier_env *env, bool visit_callee)
{
	int insn_sz = is_pseudo_func(&insns[t]) ? 2 : 1;
	int ret = push_insn(t, t + insn_sz, FALLTHROUGH, env);
	if (ret)
		return ret;
	// Reached only once the fallthrough edge is done. A return from the callee lands here, so this
	// counts as a jump target although no jump names it.
	mark_prune_point(env, t + insn_sz);
	mark_jmp_point(env, t + insn_sz);
	if (visit_callee) {
		int w = t + insns[t].imm + 1;
		mark_prune_point(env, t);
		struct bpf_subprog_info *caller = bpf_find_containing_subprog(env, t);
		struct bpf_subprog_info *callee = bpf_find_containing_subprog(env, w);
		// Repeated on each visit of the call. The visit after the callee has been walked picks up
		// the mark set inside it, and in this way it climbs through nested calls up to the main
		// program.
		if (caller && callee)
			caller->changes_pkt_data |= callee->changes_pkt_data;
		ret = push_insn(t, w, BRANCH, env);
	}
	return ret;
}

// Follows the next open edge of t and answers as push_insn does. check_cfg calls it for the same t
// until it returns 0, so marks set on the way must be harmless to set twice.
int visit_insn(int t, struct bpf_verifier_env *env)
{
	struct bpf_insn *insns = env->prog->insns, *insn = &insns[t];

	if (is_pseudo_func(insn))
		return visit_func_call_insn(t, insns, env, true);
	if (BPF_CLASS(insn->code) != BPF_JMP && BPF_CLASS(insn->code) != BPF_JMP32) {
		// A 64-bit immediate load fills two slots, and the second is not an instruction to be
		// visited.
		int insn_sz = insn->code == (BPF_LD | BPF_IMM | BPF_DW) ? 2 : 1;
		return push_insn(t, t + insn_sz, FALLTHROUGH, env);
	}

	switch (BPF_OP(insn->code)) {
	case BPF_EXIT:
		return 0;
	case BPF_CALL:
		if (insn->src_reg() == 0 && is_async_callback_calling_function(insn->imm))
			mark_prune_point(env, t);
		// After each run prepare_func_exit goes back to the call itself, so the call is a jump
		// target too. The forced checkpoint stores a state there, which find_prev_entry can find
		// and a later run can match to end the repetition.
		if (is_sync_callback_calling_insn(insn)) {
			mark_calls_callback(env, t);
			mark_force_checkpoint(env, t);
			mark_prune_point(env, t);
			mark_jmp_point(env, t);
		}
		if (insn->src_reg() == 0 && bpf_helper_changes_pkt_data(insn->imm)) {
			struct bpf_subprog_info *sp = bpf_find_containing_subprog(env, t);
			if (sp)
				sp->changes_pkt_data = true;
		}
		/* Kernel functions were refused at discovery: none reaches this walk. */
		return visit_func_call_insn(t, insns, env, insn->src_reg() == BPF_PSEUDO_CALL);
	case BPF_JA: {
		// Only a jump with an immediate distance is accepted.
		if (BPF_SRC(insn->code) != BPF_K)
			return -EINVAL;
		int off = BPF_CLASS(insn->code) == BPF_JMP ? insn->off : insn->imm;
		// There is just one way on, so the edge counts as FALLTHROUGH however far it leads.
		// push_insn marks targets only for BRANCH, hence the marks set below.
		int ret = push_insn(t, t + off + 1, FALLTHROUGH, env);
		if (ret == 0) {
			mark_prune_point(env, t + off + 1);
			mark_jmp_point(env, t + off + 1);
		}
		return ret;
	}
	// The conditional jumps. The untaken side is explored to its end before the taken one is
	// pushed.
	default: {
		mark_prune_point(env, t);
		int ret = push_insn(t, t + 1, FALLTHROUGH, env);
		if (ret)
			return ret;
		return push_insn(t, t + insn->off + 1, BRANCH, env);
	}
	}
}

// Walks the graph from instruction 0 with a stack of its own instead of recursion, then demands
// that each instruction was explored. The two arrays belong to env->cfg only during this call, and
// both are freed and set to null on success as well as on failure.
int check_cfg(struct bpf_verifier_env *env)
{
	int insn_cnt = (int)env->prog->insn_count;
	int ret = 0;

	env->cfg.insn_state = (int *)kcalloc((size_t)insn_cnt, sizeof(int), GFP_KERNEL);
	if (!env->cfg.insn_state)
		return -ENOMEM;
	env->cfg.insn_stack = (int *)kcalloc((size_t)insn_cnt, sizeof(int), GFP_KERNEL);
	if (!env->cfg.insn_stack) {
		kfree(env->cfg.insn_state);
		env->cfg.insn_state = nullptr;
		return -ENOMEM;
	}
	int *insn_state = env->cfg.insn_state;
	int *insn_stack = env->cfg.insn_stack;
	insn_state[0] = DISCOVERED;
	insn_stack[0] = 0;
	env->cfg.cur_stack = 1;

	while (env->cfg.cur_stack > 0) {
		int t = insn_stack[env->cfg.cur_stack - 1];
		ret = visit_insn(t, env);
		// 0 means t has no open edge left; only now does it leave the stack and count as finished.
		// With 1, the new instruction on top is visited next.
		if (ret == 0) {
			insn_state[t] = EXPLORED;
			env->cfg.cur_stack--;
		} else if (ret == 1) {
			continue;
		} else if (ret < 0) {
			goto out;
		} else {
			verbose(env, "visit_insn internal bug\n");
			ret = -EFAULT;
			goto out;
		}
	}
	if (env->cfg.cur_stack < 0) {
		verbose(env, "pop stack internal bug\n");
		ret = -EFAULT;
		goto out;
	}
	for (int i = 0; i < insn_cnt; i++) {
		struct bpf_insn *insn = &env->prog->insns[i];
		if (insn_state[i] != EXPLORED) {
			verbose(env, "unreachable insn %d\n", i);
			ret = -EINVAL;
			goto out;
		}
		if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
			// The second slot must still be unseen, for a jump to it would run half of a constant
			// as an instruction. Skipping it with i++ keeps it from being reported as unreachable.
			if (i + 1 < insn_cnt && insn_state[i + 1] != 0) {
				verbose(env, "jump into the middle of ldimm64 insn %d\n", i);
				ret = -EINVAL;
				goto out;
			}
			i++;
		}
	}
	ret = 0;
out:
	kfree(env->cfg.insn_state);
	kfree(env->cfg.insn_stack);
	env->cfg.insn_state = nullptr;
	env->cfg.insn_stack = nullptr;
	return ret;
}

// Used when the loader gave no function records, so no return type can be looked up. The loop
// starts at 1 because the main program may use both kinds of instruction.
int check_abnormal_return(struct bpf_verifier_env *env)
{
	for (u32 i = 1; i < env->subprog_cnt; i++) {
		if (env->subprog_info[i].has_ld_abs) {
			verbose(env, "LD_ABS is not allowed in subprogs without BTF\n");
			return -EINVAL;
		}
		if (env->subprog_info[i].has_tail_call) {
			verbose(env, "tail_call is not allowed in subprogs without BTF\n");
			return -EINVAL;
		}
	}
	return 0;
}

// The error paths write a record size back into the loader's attributes at offsets in this union,
// so the layout is pinned at compile time.
static_assert(__builtin_offsetof(union bpf_attr, func_info_rec_size) == 0x4c &&
	      __builtin_offsetof(union bpf_attr, line_info_rec_size) == 0x5c);

// Limits in bytes for the size of one record as the loader states it. Records longer than the part
// known here are taken as long as the rest is zero.
#define MIN_BPF_FUNCINFO_SIZE 8U
#define MAX_FUNCINFO_REC_SIZE 252U
#define MIN_BPF_LINEINFO_SIZE 16U
#define MAX_LINEINFO_REC_SIZE MAX_FUNCINFO_REC_SIZE
#define MIN_CORE_RELO_SIZE 16U
#define MAX_CORE_RELO_SIZE MAX_FUNCINFO_REC_SIZE

/*
 * Whether the bytes of a record beyond the size this system knows are
 * zero: 0 yes, -E2BIG no, -EFAULT when they cannot be read.
 */
static int record_tail_zero(bpfptr_t rec, u32 known, u32 rec_size)
{
	// Goes in steps of four bytes, so known and rec_size must be multiples of 4, as the callers
	// make sure. For a record of 16 bytes with 8 known, the words at 8 and 12 are tested.
	for (u32 off = known; off < rec_size; off += 4) {
		u32 word;
		if (copy_from_bpfptr_offset(&word, rec, off, sizeof(word)))
			return -EFAULT;
		if (word)
			return -E2BIG;
	}
	return 0;
}

static u32 attr_u32(u32 v) { return v; }

/* The first n words of a loader's record, in the loader's byte order. */
static int read_record(bpfptr_t rec, u32 *out, u32 n)
{
	// Room for four words, so n must not exceed 4. Some callers pass the address of a structure's
	// first field, which requires its first n fields to be consecutive u32 values.
	bpf_be32 words[4];
	if (copy_from_bpfptr(words, rec, n * sizeof(words[0])))
		return -EFAULT;
	for (u32 i = 0; i < n; i++)
		out[i] = words[i];
	return 0;
}

// Looks through modifiers such as const and typedef first. An integer of up to 8 bytes and both
// kinds of enum count as scalar; pointers and structures do not.
static bool btf_type_is_scalar_return(const struct btf *btf, u32 type_id)
{
	const struct btf_type *t = btf_type_skip_modifiers(btf, type_id, nullptr);
	if (!t)
		return false;
	u32 kind = btf_kind(t);
	return (kind == BTF_KIND_INT && t->size <= 8) || kind == BTF_KIND_ENUM || kind == BTF_KIND_ENUM64;
}

// Holds the loader's function records to subprog_info: one for each function, in the same order
// and with the same starts, so entry i describes function i. On success both arrays pass to
// prog->aux, where subprog_is_global reads the linkage. On failure they are freed and prog->aux is
// left untouched.
int check_btf_func(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	u32 nfuncs = attr_u32(attr->func_info_cnt);
	if (!nfuncs)
		return check_abnormal_return(env);
	if (nfuncs != env->subprog_cnt) {
		verbose(env, "number of funcs in func_info doesn't match number of subprogs\n");
		return -EINVAL;
	}
	u32 urec_size = attr_u32(attr->func_info_rec_size);
	if (urec_size < MIN_BPF_FUNCINFO_SIZE || urec_size > MAX_FUNCINFO_REC_SIZE ||
	    urec_size % sizeof(u32)) {
		verbose(env, "invalid func info rec size %u\n", urec_size);
		return -EINVAL;
	}
	struct bpf_prog *prog = env->prog;
	const struct btf *btf = prog->aux->btf;
	bpfptr_t urecord = make_bpfptr(attr->func_info, uattr.is_kernel);
	auto *krecord = (struct bpf_func_info *)kcalloc(nfuncs, sizeof(struct bpf_func_info), GFP_KERNEL);
	auto *info_aux = (struct bpf_func_info_aux *)kcalloc(nfuncs, sizeof(struct bpf_func_info_aux), GFP_KERNEL);
	int ret = -ENOMEM;
	u32 prev_offset = 0;
	if (!krecord || !info_aux)
		goto err_free;

	for (u32 i = 0; i < nfuncs; i++) {
		ret = record_tail_zero(urecord, MIN_BPF_FUNCINFO_SIZE, urec_size);
		if (ret) {
			// Writes the size understood here over the one the loader passed in, so the loader can
			// learn it and retry.
			if (ret == -E2BIG) {
				verbose(env, "nonzero tailing record in func info");
				bpf_be32 size;
				size = MIN_BPF_FUNCINFO_SIZE;
				if (copy_to_bpfptr_offset(uattr, __builtin_offsetof(union bpf_attr, func_info_rec_size),
							  &size, sizeof(size)))
					ret = -EFAULT;
			}
			goto err_free;
		}
		if (read_record(urecord, &krecord[i].insn_off, 2)) {
			ret = -EFAULT;
			goto err_free;
		}
		// Preset for the checks below, which leave without choosing a code of their own.
		ret = -EINVAL;
		if (i == 0 && krecord[i].insn_off) {
			verbose(env, "nonzero insn_off %u for the first func info record", krecord[i].insn_off);
			goto err_free;
		}
		if (i > 0 && krecord[i].insn_off <= prev_offset) {
			verbose(env, "same or smaller insn offset (%u) than previous func info record (%u)",
				krecord[i].insn_off, prev_offset);
			goto err_free;
		}
		if (env->subprog_info[i].start != krecord[i].insn_off) {
			verbose(env, "func_info BTF section doesn't match subprog layout in BPF program\n");
			goto err_free;
		}
		const struct btf_type *type = btf_type_by_id(btf, krecord[i].type_id);
		if (!type || btf_kind(type) != BTF_KIND_FUNC) {
			verbose(env, "invalid type id %d in func info", krecord[i].type_id);
			goto err_free;
		}
		// For a BTF function the vlen bits hold the linkage, not a number of members.
		info_aux[i].linkage = (u16)btf_type_vlen(type);
		const struct btf_type *proto = btf_type_by_id(btf, type->type);
		if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO)
			goto err_free;
		// Both instructions can end a function early with a plain number as its result, so such a
		// function must return a scalar. Index 0, the main program, is exempt.
		if (i && !btf_type_is_scalar_return(btf, proto->type)) {
			if (env->subprog_info[i].has_ld_abs) {
				verbose(env, "LD_ABS is only allowed in functions that return 'int'.\n");
				goto err_free;
			}
			if (env->subprog_info[i].has_tail_call) {
				verbose(env, "tail_call is only allowed in functions that return 'int'.\n");
				goto err_free;
			}
		}
		prev_offset = krecord[i].insn_off;
		bpfptr_add(&urecord, urec_size);
	}
	prog->aux->func_info = krecord;
	prog->aux->func_info_cnt = nfuncs;
	prog->aux->func_info_aux = info_aux;
	return 0;
err_free:
	kfree(krecord);
	kfree(info_aux);
	return ret;
}

// Line records need not cover each instruction, but a function's first instruction must have one.
// s is the next function still waiting for its record, and since both lists are sorted a single
// pass matches them. The record's index goes into linfo_idx.
int check_btf_line(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	u32 nr_linfo = attr_u32(attr->line_info_cnt);
	if (!nr_linfo)
		return 0;
	// Keeps the array allocated below within INT_MAX bytes.
	if (nr_linfo > INT_MAX / sizeof(struct bpf_line_info))
		return -EINVAL;
	u32 rec_size = attr_u32(attr->line_info_rec_size);
	if (rec_size < MIN_BPF_LINEINFO_SIZE || rec_size > MAX_LINEINFO_REC_SIZE || rec_size & (sizeof(u32) - 1))
		return -EINVAL;

	struct bpf_prog *prog = env->prog;
	const struct btf *btf = prog->aux->btf;
	auto *linfo = (struct bpf_line_info *)kcalloc(nr_linfo, sizeof(struct bpf_line_info), GFP_KERNEL);
	if (!linfo)
		return -ENOMEM;
	struct bpf_subprog_info *sub = env->subprog_info;
	bpfptr_t ulinfo = make_bpfptr(attr->line_info, uattr.is_kernel);
	u32 s = 0, prev_offset = 0, ncopy = sizeof(struct bpf_line_info);
	int err = 0;

	for (u32 i = 0; i < nr_linfo; i++) {
		err = record_tail_zero(ulinfo, ncopy, rec_size);
		if (err) {
			if (err == -E2BIG) {
				verbose(env, "nonzero tailing record in line_info");
				bpf_be32 size;
				size = ncopy;
				if (copy_to_bpfptr_offset(uattr, __builtin_offsetof(union bpf_attr, line_info_rec_size),
							  &size, sizeof(size)))
					err = -EFAULT;
			}
			goto err_free;
		}
		if (read_record(ulinfo, &linfo[i].insn_off, 4)) {
			err = -EFAULT;
			goto err_free;
		}
		if ((i && linfo[i].insn_off <= prev_offset) || linfo[i].insn_off >= prog->insn_count) {
			verbose(env, "Invalid line_info[%u].insn_off:%u (prev_offset:%u prog->len:%u)\n", i,
				linfo[i].insn_off, prev_offset, prog->insn_count);
			err = -EINVAL;
			goto err_free;
		}
		// A code of 0 marks the second slot of a 64-bit immediate load, where no source line can
		// begin.
		if (!prog->insns[linfo[i].insn_off].code) {
			verbose(env, "Invalid insn code at line_info[%u].insn_off\n", i);
			err = -EINVAL;
			goto err_free;
		}
		if (!btf_name_by_offset(btf, linfo[i].line_off) || !btf_name_by_offset(btf, linfo[i].file_name_off)) {
			verbose(env, "Invalid line_info[%u].line_off or .file_name_off\n", i);
			err = -EINVAL;
			goto err_free;
		}
		// With functions at 0 and 10, records at 0, 4 and 10 match both. Records at 0, 4 and 12
		// fail at 12, since 10 was passed over. A first record beyond 0 fails in the same way, so
		// it needs no test of its own.
		if (s != env->subprog_cnt) {
			if (linfo[i].insn_off == sub[s].start) {
				sub[s].linfo_idx = i;
				s++;
			} else if (sub[s].start < linfo[i].insn_off) {
				verbose(env, "missing bpf_line_info for func#%u\n", s);
				err = -EINVAL;
				goto err_free;
			}
		}
		prev_offset = linfo[i].insn_off;
		bpfptr_add(&ulinfo, rec_size);
	}
	if (s != env->subprog_cnt) {
		verbose(env, "missing bpf_line_info for %u funcs starting from func#%u\n", env->subprog_cnt - s, s);
		err = -EINVAL;
		goto err_free;
	}
	prog->aux->linfo = linfo;
	prog->aux->nr_linfo = nr_linfo;
	return 0;
err_free:
	kfree(linfo);
	return err;
}

// Passes each relocation record with the instruction array to bpf_core_apply. When a later record
// fails, those before it have already been applied and are not undone here.
int check_core_relo(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	u32 nr_core_relo = attr_u32(attr->core_relo_cnt);
	if (!nr_core_relo)
		return 0;
	if (nr_core_relo > INT_MAX / MIN_CORE_RELO_SIZE)
		return -EINVAL;
	u32 rec_size = attr_u32(attr->core_relo_rec_size);
	if (rec_size < MIN_CORE_RELO_SIZE || rec_size > MAX_CORE_RELO_SIZE || rec_size % sizeof(u32))
		return -EINVAL;
	bpfptr_t u_core_relo = make_bpfptr(attr->core_relos, uattr.is_kernel);
	struct bpf_core_ctx ctx = {&env->log, env->prog->aux->btf};
	// Records are taken one at a time; the first that fails ends the walk.
	for (u32 i = 0; i < nr_core_relo; i++) {
		int err = record_tail_zero(u_core_relo, MIN_CORE_RELO_SIZE, rec_size);
		if (err) {
			if (err == -E2BIG) {
				verbose(env, "nonzero tailing record in core_relo");
				bpf_be32 size;
				size = MIN_CORE_RELO_SIZE;
				if (copy_to_bpfptr_offset(uattr, __builtin_offsetof(union bpf_attr, core_relo_rec_size),
							  &size, sizeof(size)))
					err = -EFAULT;
			}
			return err;
		}
		u32 words[4];
		if (read_record(u_core_relo, words, 4))
			return -EFAULT;
		struct bpf_core_relo core_relo = {words[0], words[1], words[2], words[3]};
		// Here insn_off counts bytes, and an instruction has 8: 24 means instruction 3, while 20
		// is refused. The function and line records count whole instructions instead.
		if (core_relo.insn_off % 8 || core_relo.insn_off / 8 >= env->prog->insn_count) {
			verbose(env, "Invalid core_relo[%u].insn_off:%u prog->len:%u\n", i, core_relo.insn_off,
				env->prog->insn_count);
			return -EINVAL;
		}
		err = bpf_core_apply(&ctx, &core_relo, (int)i, env->prog->insns, (int)env->prog->insn_count);
		if (err)
			return err;
		bpfptr_add(&u_core_relo, rec_size);
	}
	return 0;
}

// The stack charged for one frame: at least one byte, rounded up to a multiple of 32. A depth of 0
// gives 32, and 33 gives 64.
static int subprog_rounded_depth(const struct bpf_subprog_info *s)
{
	int d = s->stack_depth > 1 ? s->stack_depth : 1;
	return (d + 31) / 32 * 32;
}

// Follows the call chains that begin at idx without recursion. ret_insn and ret_prog remember for
// each open frame where to resume and in which function, and depth is the sum over the open
// frames. process_func enters a function and charges its stack; continue_func scans on, also after
// a callee is done. A program that calls itself ends at the frame or stack limit.
static int check_max_stack_depth_subprog(struct bpf_verifier_env *env, int idx)
{
	struct bpf_subprog_info *subprog = env->subprog_info;
	struct bpf_insn *insn = env->prog->insns;
	int depth = 0, frame = 0, i, subprog_end;
	bool tail_call_reachable = false;
	int ret_insn[MAX_CALL_FRAMES];
	int ret_prog[MAX_CALL_FRAMES];
	int j;

	i = (int)subprog[idx].start;
process_func:
	// A tail call replaces the running function but leaves the frames below it in place, so a
	// series of them can pile up stack. The frames before such a function are therefore held under
	// 256 bytes.
	if (idx && subprog[idx].has_tail_call && depth >= 256) {
		verbose(env, "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n",
			depth);
		return -EACCES;
	}
	depth += subprog_rounded_depth(&subprog[idx]);
	if (depth > MAX_BPF_STACK) {
		verbose(env, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
		return -EACCES;
	}
continue_func:
	subprog_end = (int)subprog[idx + 1].start;
	for (; i < subprog_end; i++) {
		// Taking a function's address is charged like a call, since a helper may run it on top of
		// this stack.
		if (!is_pseudo_call(&insn[i]) && !is_pseudo_func(&insn[i]))
			continue;
		int next_insn = i + insn[i].imm + 1;
		int sidx = find_subprog(env, next_insn);
		if (sidx < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", next_insn);
			return -EFAULT;
		}
		// An async callback runs later and not on top of this chain, so taking its address adds
		// nothing here. A direct call to the same function is still charged.
		if (subprog[sidx].is_async_cb) {
			if (subprog[sidx].has_tail_call) {
				verbose(env, "verifier bug. subprog has tail_call and async cb\n");
				return -EFAULT;
			}
			if (!is_pseudo_call(&insn[i]))
				continue;
		}
		ret_insn[frame] = i + 1;
		ret_prog[frame] = idx;
		idx = sidx;
		if (subprog[idx].has_tail_call)
			tail_call_reachable = true;
		frame++;
		// Tested before the next call writes ret_insn[frame], so the index stays inside both
		// arrays.
		if (frame >= MAX_CALL_FRAMES) {
			verbose(env, "the call stack of %d frames is too deep !\n", frame);
			return -E2BIG;
		}
		i = (int)subprog[idx].start;
		goto process_func;
	}
	// Runs whenever a function has been scanned to its end and marks the functions still open
	// below it. The flag is not reset, so functions open at later ends are marked as well.
	if (tail_call_reachable)
		for (j = 0; j < frame; j++)
			subprog[ret_prog[j]].tail_call_reachable = true;
	if (subprog[0].tail_call_reachable)
		env->prog->aux->tail_call_reachable = true;
	if (frame == 0)
		return 0;
	// Takes off the same rounded amount that was added on entry, so depth is again the sum for the
	// caller's chain.
	depth -= subprog_rounded_depth(&subprog[idx]);
	frame--;
	i = ret_insn[frame];
	idx = ret_prog[frame];
	goto continue_func;
}

// Starts one chain at the main program and one at each async callback. Any other function is
// measured within the chains that reach it.
int check_max_stack_depth(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->subprog_cnt; i++) {
		if (i && !env->subprog_info[i].is_async_cb)
			continue;
		int ret = check_max_stack_depth_subprog(env, (int)i);
		if (ret < 0)
			return ret;
	}
	return 0;
}
