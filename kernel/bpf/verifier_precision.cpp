/*
 * Precision backtracking. Checkpoints compare imprecise scalars as equal
 * whatever their bounds; once a scalar's exact range decides something,
 * every register and stack slot it was computed from must be precise in
 * the older states too, or a later path with another range would be cut.
 * The walk follows each state's jump history backwards, then its parent.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <uapi/btf.h>

#define verbose bpf_verifier_log_write

static bool log_verbose(const struct bpf_verifier_env *env) { return env->log.level & BPF_LOG_LEVEL2; }

static void bt_init(struct backtrack_state *bt, u32 frame)
{
	bt->frame = frame;
}

static void bt_reset(struct backtrack_state *bt)
{
	struct bpf_verifier_env *env = bt->env;
	memset(bt, 0, sizeof(*bt));
	bt->env = env;
}

static bool bt_empty(const struct backtrack_state *bt)
{
	u64 mask = 0;
	for (u32 i = 0; i <= bt->frame && i < MAX_CALL_FRAMES; i++)
		mask |= bt->reg_masks[i] | bt->stack_masks[i];
	return mask == 0;
}

static u32 bt_reg_mask(const struct backtrack_state *bt) { return bt->reg_masks[bt->frame]; }
static u64 bt_stack_mask(const struct backtrack_state *bt) { return bt->stack_masks[bt->frame]; }
static bool bt_is_reg_set(const struct backtrack_state *bt, u32 reg) { return bt->reg_masks[bt->frame] & (1U << reg); }
static void bt_set_reg(struct backtrack_state *bt, u32 reg) { bt->reg_masks[bt->frame] |= 1U << reg; }
static void bt_clear_reg(struct backtrack_state *bt, u32 reg) { bt->reg_masks[bt->frame] &= ~(1U << reg); }
static void bt_set_frame_reg(struct backtrack_state *bt, u32 fr, u32 reg) { bt->reg_masks[fr] |= 1U << reg; }
static void bt_clear_frame_reg(struct backtrack_state *bt, u32 fr, u32 reg) { bt->reg_masks[fr] &= ~(1U << reg); }
static bool bt_is_slot_set(const struct backtrack_state *bt, u32 spi) { return bt->stack_masks[bt->frame] & (1ULL << spi); }
static void bt_set_slot(struct backtrack_state *bt, u32 spi) { bt->stack_masks[bt->frame] |= 1ULL << spi; }
static void bt_clear_slot(struct backtrack_state *bt, u32 spi) { bt->stack_masks[bt->frame] &= ~(1ULL << spi); }
static void bt_set_frame_slot(struct backtrack_state *bt, u32 fr, u32 spi) { bt->stack_masks[fr] |= 1ULL << spi; }
static void bt_clear_frame_slot(struct backtrack_state *bt, u32 fr, u32 spi) { bt->stack_masks[fr] &= ~(1ULL << spi); }

/* Each internal-error site warns once. */
#define bt_backtrack_bug() WARN_ONCE(1, "verifier backtracking bug")

static int bt_subprog_enter(struct backtrack_state *bt)
{
	if (bt->frame == MAX_CALL_FRAMES - 1) {
		verbose(bt->env, "BUG subprog enter from frame %d\n", bt->frame);
		bt_backtrack_bug();
		return -EFAULT;
	}
	bt->frame++;
	return 0;
}

static int bt_subprog_exit(struct backtrack_state *bt)
{
	if (bt->frame == 0) {
		verbose(bt->env, "BUG subprog exit from frame 0\n");
		bt_backtrack_bug();
		return -EFAULT;
	}
	bt->frame--;
	return 0;
}

static int bt_regs_bug(struct backtrack_state *bt, u32 mask)
{
	verbose(bt->env, "BUG regs %x\n", mask);
	bt_backtrack_bug();
	return -EFAULT;
}

/* "r1,r3" into the environment's scratch string. */
static const char *fmt_reg_mask(struct bpf_verifier_env *env, u32 mask)
{
	char *buf = env->tmp_str_buf;
	size_t n = 0;
	buf[0] = 0;
	for (u32 i = 0; i < 32 && n < TMP_STR_BUF_LEN; i++)
		if (mask & (1U << i))
			n += (size_t)snprintf(buf + n, TMP_STR_BUF_LEN - n, "%sr%d", n ? "," : "", i);
	return buf;
}

/* "-8,-24": the slots' frame offsets. */
static const char *fmt_stack_mask(struct bpf_verifier_env *env, u64 mask)
{
	char *buf = env->tmp_str_buf;
	size_t n = 0;
	buf[0] = 0;
	for (int i = 0; i < 64 && n < TMP_STR_BUF_LEN; i++)
		if (mask & (1ULL << i))
			n += (size_t)snprintf(buf + n, TMP_STR_BUF_LEN - n, "%s%d", n ? "," : "", -(i + 1) * BPF_REG_SIZE);
	return buf;
}

static __printf(2, 3) void print_to_log(void *private_data, const char *fmt, ...)
{
	struct bpf_verifier_env *env = (struct bpf_verifier_env *)private_data;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

static bool is_spilled_scalar_reg(const struct bpf_stack_state *slot)
{
	return slot->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL && slot->spilled_ptr.type == SCALAR_VALUE;
}

static bool subprog_is_global(const struct bpf_verifier_env *env, int subprog)
{
	const auto *aux = (const struct bpf_func_info_aux *)env->prog->aux->func_info_aux;
	return aux && aux[subprog].linkage == BTF_FUNC_GLOBAL;
}

/* Helpers that run a callback before they return. */
enum {
	FUNC_FOR_EACH_MAP_ELEM = 164,
	FUNC_FIND_VMA = 180,
	FUNC_LOOP = 181,
	FUNC_USER_RINGBUF_DRAIN = 209,
};

static bool is_sync_callback_calling_insn(const struct bpf_insn *insn)
{
	if (insn->code != (BPF_JMP | BPF_CALL) || insn->src_reg() != 0)
		return false;
	return insn->imm == FUNC_FOR_EACH_MAP_ELEM || insn->imm == FUNC_FIND_VMA || insn->imm == FUNC_LOOP ||
	       insn->imm == FUNC_USER_RINGBUF_DRAIN;
}

static bool is_pseudo_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == BPF_PSEUDO_CALL;
}

/* The stack slot of an R10-relative access, or a logged internal error. */
static int backtrack_spi(struct backtrack_state *bt, s16 off, u32 *spi)
{
	int s = (-(int)off - 1) / BPF_REG_SIZE;
	if (s < 0 || s >= 64) {
		verbose(bt->env, "BUG spi %d\n", s);
		bt_backtrack_bug();
		return -EFAULT;
	}
	*spi = (u32)s;
	return 0;
}

/* Leaves a callee's frame backwards at its call: the tracked arguments are the caller's. */
static int backtrack_out_of_callee(struct backtrack_state *bt, bool args_from_caller)
{
	if (bt_reg_mask(bt) & ~BPF_REGMASK_ARGS)
		return bt_regs_bug(bt, bt_reg_mask(bt));
	if (bt_stack_mask(bt))
		return -ENOTSUPP;
	/* Frame 0 has no caller to hand the arguments to. */
	if (bt->frame == 0)
		return bt_subprog_exit(bt);
	for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++) {
		if (!bt_is_reg_set(bt, i))
			continue;
		bt_clear_reg(bt, i);
		if (args_from_caller)
			bt_set_frame_reg(bt, bt->frame - 1, i);
	}
	return bt_subprog_exit(bt);
}

int backtrack_insn(struct bpf_verifier_env *env, int idx, int subseq_idx, struct backtrack_state *bt)
{
	const struct bpf_insn *insn = env->prog->insns + idx;
	u8 cls = BPF_CLASS(insn->code), opcode = BPF_OP(insn->code), mode = BPF_MODE(insn->code);
	u32 dreg = insn->dst_reg(), sreg = insn->src_reg();
	u32 spi;
	int err;

	/* The second half of a 64-bit immediate load. */
	if (insn->code == 0)
		return 0;
	if (log_verbose(env)) {
		verbose(env, "mark_precise: frame%d: regs=%s ", bt->frame, fmt_reg_mask(env, bt_reg_mask(bt)));
		verbose(env, "stack=%s before ", fmt_stack_mask(env, bt_stack_mask(bt)));
		verbose(env, "%d: ", idx);
		const struct bpf_insn_cbs cbs = {print_to_log, nullptr, nullptr, env};
		print_bpf_insn(&cbs, insn, env->allow_ptr_leaks);
	}

	switch (cls) {
	case BPF_ALU:
	case BPF_ALU64:
		if (!bt_is_reg_set(bt, dreg) || opcode == BPF_END || opcode == BPF_NEG)
			return 0;
		if (opcode == BPF_MOV)
			bt_clear_reg(bt, dreg);
		/* dreg of other operations keeps its mark: its old value went into the result. */
		if (BPF_SRC(insn->code) == BPF_X && sreg != BPF_REG_FP)
			bt_set_reg(bt, sreg);
		return 0;
	case BPF_LDX:
		if (!bt_is_reg_set(bt, dreg))
			return 0;
		bt_clear_reg(bt, dreg);
		/* Only a fill from the stack can be followed further. */
		if (sreg != BPF_REG_FP)
			return 0;
		err = backtrack_spi(bt, insn->off, &spi);
		if (err)
			return err;
		bt_set_slot(bt, spi);
		return 0;
	case BPF_STX:
	case BPF_ST:
		/* A tracked scalar as a store address: pointer subtraction was involved. */
		if (bt_is_reg_set(bt, dreg))
			return -ENOTSUPP;
		if (dreg != BPF_REG_FP)
			return 0;
		err = backtrack_spi(bt, insn->off, &spi);
		if (err)
			return err;
		if (!bt_is_slot_set(bt, spi))
			return 0;
		bt_clear_slot(bt, spi);
		if (cls == BPF_STX)
			bt_set_reg(bt, sreg);
		return 0;
	case BPF_JMP:
	case BPF_JMP32:
		if (opcode == BPF_CALL) {
			if (sreg == BPF_PSEUDO_CALL) {
				int subprog = find_subprog(env, idx + insn->imm + 1);
				if (subprog < 0)
					return -EFAULT;
				if (subprog_is_global(env, subprog)) {
					/* Verified on its own: only R0 comes from it. */
					WARN_ONCE(idx + 1 != subseq_idx, "verifier backtracking bug");
					if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
						return bt_regs_bug(bt, bt_reg_mask(bt));
					bt_clear_reg(bt, BPF_REG_0);
					return 0;
				}
				return backtrack_out_of_callee(bt, true);
			}
			if (is_sync_callback_calling_insn(insn) && idx != subseq_idx - 1)
				/* Out of the callback body: its arguments came from the helper. */
				return backtrack_out_of_callee(bt, false);
			if (sreg == BPF_PSEUDO_KFUNC_CALL && insn->imm == 0)
				return -ENOTSUPP;
			bt_clear_reg(bt, BPF_REG_0);
			if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
				return bt_regs_bug(bt, bt_reg_mask(bt));
			return 0;
		}
		if (opcode == BPF_EXIT) {
			/* Into a callee from the instruction after its call. */
			if (subseq_idx >= 0 && env->insn_aux_data[subseq_idx].calls_callback)
				bt->reg_masks[bt->frame] &= ~BPF_REGMASK_ARGS;
			if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
				return bt_regs_bug(bt, bt_reg_mask(bt));
			bool r0_precise = subseq_idx - 1 >= 0 && is_pseudo_call(&env->prog->insns[subseq_idx - 1]) &&
					  bt_is_reg_set(bt, BPF_REG_0);
			bt_clear_reg(bt, BPF_REG_0);
			err = bt_subprog_enter(bt);
			if (err)
				return err;
			if (r0_precise)
				bt_set_reg(bt, BPF_REG_0);
			return 0;
		}
		if (BPF_SRC(insn->code) == BPF_X && (bt_is_reg_set(bt, dreg) || bt_is_reg_set(bt, sreg))) {
			bt_set_reg(bt, dreg);
			bt_set_reg(bt, sreg);
		}
		return 0;
	case BPF_LD:
		if (!bt_is_reg_set(bt, dreg))
			return 0;
		bt_clear_reg(bt, dreg);
		if (mode == BPF_ABS || mode == BPF_IND)
			return -ENOTSUPP;
		return 0;
	default:
		return 0;
	}
}

void mark_all_scalars_precise(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	if (log_verbose(env))
		verbose(env, "mark_precise: frame%d: falling back to forcing all scalars precise\n", st->curframe);
	/* The current state is not compared against; its ancestors are. */
	for (st = st->parent; st; st = st->parent) {
		for (u32 i = 0; i <= st->curframe; i++) {
			struct bpf_func_state *func = st->frame[i];
			for (u32 j = 0; j < BPF_REG_FP; j++) {
				struct bpf_reg_state *reg = &func->regs[j];
				if (reg->type != SCALAR_VALUE || reg->precise)
					continue;
				reg->precise = true;
				if (log_verbose(env))
					verbose(env, "force_precise: frame%d: forcing r%d to be precise\n", i, j);
			}
			for (int j = 0; j < func->allocated_stack / BPF_REG_SIZE; j++) {
				if (!is_spilled_scalar_reg(&func->stack[j]) || func->stack[j].spilled_ptr.precise)
					continue;
				func->stack[j].spilled_ptr.precise = true;
				if (log_verbose(env))
					verbose(env, "force_precise: frame%d: forcing fp%d to be precise\n", i,
						-(j + 1) * BPF_REG_SIZE);
			}
		}
	}
}

static void fallback(struct bpf_verifier_env *env)
{
	mark_all_scalars_precise(env, env->cur_state);
	bt_reset(&env->bt);
}

static int idset_add(struct bpf_idset *s, u32 id)
{
	for (u32 i = 0; i < s->count; i++)
		if (s->ids[i] == id)
			return 0;
	if (s->count == BPF_ID_MAP_SIZE) {
		bt_backtrack_bug();
		return -EFAULT;
	}
	s->ids[s->count++] = id;
	return 0;
}

static bool idset_contains(const struct bpf_idset *s, u32 id)
{
	for (u32 i = 0; i < s->count; i++)
		if (s->ids[i] == id)
			return true;
	return false;
}

/* Scalars that were equal (share an id) at this point must all be precise. */
static int mark_precise_scalar_ids(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	struct bpf_idset *precise_ids = &env->idset_scratch;
	struct backtrack_state *bt = &env->bt;
	int err;

	precise_ids->count = 0;
	for (int fr = (int)bt->frame; fr >= 0; fr--) {
		struct bpf_func_state *func = st->frame[fr];
		for (u32 i = 0; i < MAX_BPF_REG; i++) {
			const struct bpf_reg_state *reg = &func->regs[i];
			if (!(bt->reg_masks[fr] & (1U << i)) || reg->type != SCALAR_VALUE || !reg->id)
				continue;
			err = idset_add(precise_ids, reg->id);
			if (err)
				return err;
		}
		for (int i = 0; i < 64 && i < func->allocated_stack / BPF_REG_SIZE; i++) {
			const struct bpf_stack_state *slot = &func->stack[i];
			if (!(bt->stack_masks[fr] & (1ULL << i)) || !is_spilled_scalar_reg(slot) || !slot->spilled_ptr.id)
				continue;
			err = idset_add(precise_ids, slot->spilled_ptr.id);
			if (err)
				return err;
		}
	}
	if (!precise_ids->count)
		return 0;
	for (u32 fr = 0; fr <= st->curframe; fr++) {
		struct bpf_func_state *func = st->frame[fr];
		for (u32 i = 0; i < BPF_REG_FP; i++) {
			const struct bpf_reg_state *reg = &func->regs[i];
			if (reg->type == SCALAR_VALUE && reg->id && idset_contains(precise_ids, reg->id))
				bt_set_frame_reg(bt, fr, i);
		}
		for (int i = 0; i < 64 && i < func->allocated_stack / BPF_REG_SIZE; i++) {
			const struct bpf_stack_state *slot = &func->stack[i];
			if (is_spilled_scalar_reg(slot) && slot->spilled_ptr.id &&
			    idset_contains(precise_ids, slot->spilled_ptr.id))
				bt_set_frame_slot(bt, fr, (u32)i);
		}
	}
	return 0;
}

/* The instruction before i on st's path, or -ENOENT at the state's start. */
static int get_prev_insn_idx(const struct bpf_verifier_state *st, int i, u32 *history)
{
	u32 cnt = *history;
	/* At the state's first instruction, unless a jump within the state leads back to it. */
	if ((u32)i == st->first_insn_idx && (cnt == 0 || (cnt == 1 && st->jmp_history[0].idx == (u32)i)))
		return -ENOENT;
	if (cnt && st->jmp_history[cnt - 1].idx == (u32)i) {
		i = (int)st->jmp_history[cnt - 1].prev_idx;
		(*history)--;
	} else {
		i--;
	}
	return i;
}

/* Marks the set registers and slots precise in a parent; 1 when the walk must fall back. */
static int mark_parent_precise(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	struct backtrack_state *bt = &env->bt;

	for (int fr = (int)bt->frame; fr >= 0; fr--) {
		if ((u32)fr > st->curframe)
			continue;
		struct bpf_func_state *func = st->frame[fr];
		for (u32 i = 0; i < MAX_BPF_REG; i++) {
			if (!(bt->reg_masks[fr] & (1U << i)))
				continue;
			struct bpf_reg_state *reg = &func->regs[i];
			if (reg->type != SCALAR_VALUE || reg->precise)
				bt_clear_frame_reg(bt, (u32)fr, i);
			else
				reg->precise = true;
		}
		for (u32 i = 0; i < 64; i++) {
			if (!(bt->stack_masks[fr] & (1ULL << i)))
				continue;
			/* The slot is gone in the older state: cannot follow. */
			if (i >= (u32)func->allocated_stack / BPF_REG_SIZE)
				return 1;
			struct bpf_stack_state *slot = &func->stack[i];
			if (!is_spilled_scalar_reg(slot) || slot->spilled_ptr.precise)
				bt_clear_frame_slot(bt, (u32)fr, i);
			else
				slot->spilled_ptr.precise = true;
		}
		if (log_verbose(env)) {
			verbose(env, "mark_precise: frame%d: parent state regs=%s ", fr,
				fmt_reg_mask(env, bt->reg_masks[fr]));
			verbose(env, "stack=%s: ", fmt_stack_mask(env, bt->stack_masks[fr]));
			print_verifier_state(env, func, true);
		}
	}
	return 0;
}

/*
 * regno >= 0: that register of the current frame; -1: the masks the caller
 * set. The current state is not marked: only states pruning compares
 * against need precision.
 */
static int __mark_chain_precision(struct bpf_verifier_env *env, int regno)
{
	struct backtrack_state *bt = &env->bt;
	struct bpf_verifier_state *st = env->cur_state;
	int first_idx = (int)st->first_insn_idx, last_idx = (int)env->insn_idx, subseq_idx = -1;
	bool skip_first = true;
	int err;

	if (!env->bpf_capable)
		return 0;
	bt->env = env;
	bt_init(bt, st->curframe);
	if (regno >= 0) {
		const struct bpf_reg_state *reg = &st->frame[bt->frame]->regs[regno];
		if (reg->type != SCALAR_VALUE) {
			WARN_ONCE(1, "backtracing misuse");
			return -EFAULT;
		}
		bt_set_reg(bt, (u32)regno);
	}
	if (bt_empty(bt))
		return 0;

	for (;;) {
		u32 history = st->jmp_history_cnt;

		if (log_verbose(env))
			verbose(env, "mark_precise: frame%d: last_idx %d first_idx %d subseq_idx %d \n", bt->frame,
				last_idx, first_idx, subseq_idx);
		err = mark_precise_scalar_ids(env, st);
		if (err)
			return err;

		if (last_idx < 0) {
			/* The entry of a global function verified alone: its arguments are where it starts. */
			const struct bpf_func_state *func = st->frame[0];
			if (st->curframe == 0 && func->subprogno > 0 && func->callsite == -1 &&
			    bt_stack_mask(bt) == 0 && (bt_reg_mask(bt) & ~BPF_REGMASK_ARGS) == 0) {
				u32 mask = bt_reg_mask(bt);
				for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++) {
					if (!(mask & (1U << i)))
						continue;
					bt_clear_reg(bt, i);
					if (st->frame[0]->regs[i].type == SCALAR_VALUE)
						st->frame[0]->regs[i].precise = true;
				}
				return 0;
			}
			verbose(env, "BUG backtracking func entry subprog %d reg_mask %x stack_mask %llx\n",
				func->subprogno, bt_reg_mask(bt), (unsigned long long)bt_stack_mask(bt));
			bt_backtrack_bug();
			return -EFAULT;
		}

		for (int i = last_idx;;) {
			if (skip_first) {
				skip_first = false;
			} else {
				err = backtrack_insn(env, i, subseq_idx, bt);
				if (err == -ENOTSUPP) {
					fallback(env);
					return 0;
				}
				if (err)
					return err;
			}
			/* Everything asked for was produced inside this state. */
			if (bt_empty(bt))
				return 0;
			subseq_idx = i;
			i = get_prev_insn_idx(st, i, &history);
			if (i == -ENOENT)
				break;
			if (i < 0 || (u32)i >= env->prog->insn_count) {
				verbose(env, "BUG backtracking idx %d\n", i);
				bt_backtrack_bug();
				return -EFAULT;
			}
		}

		st = st->parent;
		if (!st || mark_parent_precise(env, st)) {
			fallback(env);
			return 0;
		}
		if (bt_empty(bt))
			return 0;
		subseq_idx = first_idx;
		last_idx = (int)st->last_insn_idx;
		first_idx = (int)st->first_insn_idx;
	}
}

int mark_chain_precision(struct bpf_verifier_env *env, int regno)
{
	/* The batch form (-1) walks the masks its caller filled. */
	if (regno >= 0) {
		env->bt.env = env;
		bt_reset(&env->bt);
	}
	return __mark_chain_precision(env, regno);
}
