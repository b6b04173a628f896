/*
 * The verifier's state in its log: one compact line per frame with the
 * registers and stack slots that changed, appended to the instruction's
 * own line, and the program's source lines echoed from its line records.
 * Loaders and people read this text, so its form is fixed.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// Writes verifier state into env->log as short text tokens. print_insn_state picks the line to
// write on and calls print_verifier_state, which sends the registers to print_reg and the stack to
// print_stack. The scratched_regs and scratched_stack_slots masks in env choose what a partial
// print shows, and that print clears them afterwards. verbose_linfo works apart from this path and
// uses env->prev_linfo to avoid echoing the same source record twice in a row.
#define verbose bpf_verifier_log_write

// Indexed by the value of a slot type byte, so the letters have to stay in the order of the STACK_
// constants.
static const char slot_type_char[] = "?rm0di";

const char *dynptr_type_str(u32 type)
{
	static const char *const names[] = {"<invalid>", "local", "ringbuf", "skb", "xdp"};
	if (type < ARRAY_SIZE(names))
		return names[type];
	WARN_ONCE(1, "unknown dynptr type %d\n", type);
	return "<unknown>";
}

const char *iter_state_str(u32 state)
{
	// print_stack passes the top two bits of state_depth, so 3 can arrive as well and takes the
	// fallback below.
	static const char *const names[] = {"<invalid>", "active", "drained"};
	if (state < ARRAY_SIZE(names))
		return names[state];
	WARN_ONCE(1, "unknown iter state %d\n", state);
	return "<unknown>";
}

// The underscore comes once, ahead of the letters: read plus written gives _rw, and no flag gives
// nothing.
void print_liveness(struct bpf_verifier_env *env, u32 live)
{
	if (live & (REG_LIVE_READ | REG_LIVE_WRITTEN | REG_LIVE_DONE))
		verbose(env, "_");
	if (live & REG_LIVE_READ)
		verbose(env, "r");
	if (live & REG_LIVE_WRITTEN)
		verbose(env, "w");
	if (live & REG_LIVE_DONE)
		verbose(env, "D");
}

static const char *btf_type_name(const struct btf *btf, u32 id)
{
	const struct btf_type *t = btf ? btf_type_by_id(btf, id) : nullptr;
	const char *name = t ? btf_name_by_offset(btf, t->name_off) : nullptr;
	return name ? name : "";
}

/* Separators of the bound list: none before the first element. */
struct elem_list {
	struct bpf_verifier_env *env;
	bool first = true;
	// The comma goes out before an element, not after it, because print_reg cannot know which of
	// the later fields will be shown.
	__printf(2, 3) void add(const char *fmt, ...)
	{
		if (!first)
			verbose(env, ",");
		first = false;
		va_list args;
		va_start(args, fmt);
		bpf_verifier_vlog(&env->log, fmt, args);
		va_end(args);
	}
};

#define S64_MIN_V ((s64)0x8000000000000000LL)
#define S64_MAX_V ((s64)0x7fffffffffffffffLL)
#define S32_MIN_V ((s32)0x80000000)
#define S32_MAX_V ((s32)0x7fffffff)

static bool type_has_map(u32 t) { return t == CONST_PTR_TO_MAP || t == PTR_TO_MAP_VALUE || t == PTR_TO_MAP_KEY; }

static void print_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg)
{
	u32 t = reg->type, base = base_type(t);
	bool is_const = tnum_is_const(reg->var_off);

	if (t == SCALAR_VALUE && reg->precise)
		verbose(env, "P");
	// A known scalar or plain stack pointer is shown as one number: value 16 with off -24 gives
	// -8. The sum is done in u64, so it wraps instead of overflowing a signed type.
	if ((t == SCALAR_VALUE || t == PTR_TO_STACK) && is_const) {
		verbose(env, "%s%lld", t == SCALAR_VALUE ? "" : reg_type_str(env, t),
			(long long)(reg->var_off.value + (u64)(s64)reg->off));
		return;
	}
	verbose(env, "%s", reg_type_str(env, t));
	if (base == PTR_TO_BTF_ID)
		verbose(env, "%s", btf_type_name(reg->btf, reg->btf_id));
	verbose(env, "(");
	elem_list l{env};
	if (reg->id)
		l.add("id=%d", reg->id);
	if (reg->ref_obj_id)
		l.add("ref_obj_id=%d", reg->ref_obj_id);
	if (type_flag(t) & NON_OWN_REF)
		l.add("non_own_ref");
	if (t != SCALAR_VALUE) {
		l.add("off=%d", reg->off);
		if (base == PTR_TO_PACKET || base == PTR_TO_PACKET_META)
			l.add("r=%d", reg->range);
		else if (type_has_map(base) && reg->map_ptr)
			l.add("ks=%d,vs=%d", reg->map_ptr->key_size, reg->map_ptr->value_size);
	}
	// Known scalars have returned above, so a constant here is the fixed offset of some other
	// pointer type.
	if (is_const) {
		l.add("imm=%llx", (unsigned long long)reg->var_off.value);
	} else {
		/* Each bound only when its neighbours do not already say it. */
		if (reg->smin_value != (s64)reg->umin_value && reg->smin_value != S64_MIN_V)
			l.add("smin=%lld", (long long)reg->smin_value);
		if (reg->smax_value != (s64)reg->umax_value && reg->smax_value != S64_MAX_V)
			l.add("smax=%lld", (long long)reg->smax_value);
		// For a value known to lie in 0..255 with mask 0xff, the signed and 32-bit bounds equal
		// their neighbours and umin is 0, so only umax=255 and var_off are printed.
		if (reg->umin_value != 0)
			l.add("umin=%llu", (unsigned long long)reg->umin_value);
		if (reg->umax_value != ~0ULL)
			l.add("umax=%llu", (unsigned long long)reg->umax_value);
		if (!tnum_is_unknown(reg->var_off)) {
			char tn_buf[48];
			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			l.add("var_off=%s", tn_buf);
		}
		if ((s64)reg->s32_min_value != reg->smin_value && reg->s32_min_value != S32_MIN_V)
			l.add("s32_min=%d", reg->s32_min_value);
		if ((s64)reg->s32_max_value != reg->smax_value && reg->s32_max_value != S32_MAX_V)
			l.add("s32_max=%d", reg->s32_max_value);
		if ((u64)reg->u32_min_value != reg->umin_value && reg->u32_min_value != 0)
			l.add("u32_min=%d", (int)reg->u32_min_value);
		if ((u64)reg->u32_max_value != reg->umax_value && reg->u32_max_value != 0xffffffffU)
			l.add("u32_max=%d", (int)reg->u32_max_value);
	}
	verbose(env, ")");
}

static bool slot_used(const struct bpf_stack_state *slot)
{
	for (int j = 0; j < BPF_REG_SIZE; j++)
		if (slot->slot_type[j] != STACK_INVALID)
			return true;
	return false;
}

static void print_stack(struct bpf_verifier_env *env, const struct bpf_func_state *state, bool print_all)
{
	// Slot i begins at fp-(i+1)*8: slot 0 is fp-8 and slot 2 is fp-24.
	for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
		const struct bpf_stack_state *slot = &state->stack[i];
		if (!slot_used(slot) || !(print_all || (env->scratched_stack_slots & (1ULL << i))))
			continue;
		const struct bpf_reg_state *reg = &slot->spilled_ptr;
		// The last byte's type decides the form for the whole slot. Slots that end in plain data
		// fall to the default, which prints a letter for each byte.
		switch (slot->slot_type[BPF_REG_SIZE - 1]) {
		case STACK_SPILL:
			verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
			print_liveness(env, reg->live);
			verbose(env, "=%s", reg->type == SCALAR_VALUE ? "" : reg_type_str(env, reg->type));
			if (reg->type == SCALAR_VALUE && reg->precise)
				verbose(env, "P");
			if (reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off))
				verbose(env, "%lld", (long long)(reg->var_off.value + (u64)(s64)reg->off));
			break;
		case STACK_DYNPTR:
			/* One entry for the pair, named by its upper slot. */
			if (i + 1 < state->allocated_stack / BPF_REG_SIZE)
				i++;
			// i has moved on, so reg is taken again from the upper slot, and the loop will not
			// print that slot a second time.
			reg = &state->stack[i].spilled_ptr;
			verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
			print_liveness(env, reg->live);
			verbose(env, "=dynptr_%s", dynptr_type_str(reg->dynptr.type));
			if (reg->ref_obj_id)
				verbose(env, "(ref_id=%d)", reg->ref_obj_id);
			break;
		case STACK_ITER: {
			// An iterator spread over several slots gives one entry when only one of them carries
			// the reference id.
			if (!reg->ref_obj_id)
				continue;
			const struct btf_type *t = reg->iter.btf ? btf_type_by_id(reg->iter.btf, reg->iter.btf_id) : nullptr;
			const char *name = t ? btf_name_by_offset(reg->iter.btf, t->name_off) : nullptr;
			verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
			print_liveness(env, reg->live);
			// Nine characters are cut from the type name, the length of a prefix such as
			// bpf_iter_. state_depth holds the state in its top two bits and the depth in the
			// rest: 0x40000003 prints state=active,depth=3.
			verbose(env, "=iter_%s(ref_id=%d,state=%s,depth=%u)",
				name && strlen(name) >= 9 && reg->iter.btf_id ? name + 9 : "<invalid>", reg->ref_obj_id,
				iter_state_str(reg->iter.state_depth >> 30), reg->iter.state_depth & 0x3fffffffU);
			break;
		}
		default: {
			char types[BPF_REG_SIZE + 1];
			for (int j = 0; j < BPF_REG_SIZE; j++) {
				u8 st = slot->slot_type[j];
				types[j] = st < sizeof(slot_type_char) - 1 ? slot_type_char[st] : '?';
			}
			types[BPF_REG_SIZE] = 0;
			verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
			print_liveness(env, reg->live);
			verbose(env, "=%s", types);
			break;
		}
		}
	}
}

void print_verifier_state(struct bpf_verifier_env *env, const struct bpf_func_state *state, bool print_all)
{
	if (state->frameno)
		verbose(env, " frame%d:", state->frameno);
	for (u32 i = 0; i < MAX_BPF_REG; i++) {
		const struct bpf_reg_state *reg = &state->regs[i];
		if (reg->type == NOT_INIT || !(print_all || (env->scratched_regs & (1U << i))))
			continue;
		verbose(env, " R%d", i);
		print_liveness(env, reg->live);
		verbose(env, "=");
		print_reg(env, reg);
	}
	print_stack(env, state, print_all);
	if (state->acquired_refs && state->refs[0].id) {
		verbose(env, " refs=%d", state->refs[0].id);
		for (int i = 1; i < state->acquired_refs; i++)
			if (state->refs[i].id)
				verbose(env, ",%d", state->refs[i].id);
	}
	if (state->in_callback_fn)
		verbose(env, " cb");
	if (state->in_async_callback_fn)
		verbose(env, " async_cb");
	verbose(env, "\n");
	// A full print leaves the marks alone, so the next partial print still shows what changed
	// since the last partial one.
	if (!print_all) {
		env->scratched_regs = 0;
		env->scratched_stack_slots = 0;
	}
}

/* Width of the padding that puts the ';' at column 40, or the next multiple of 8. */
static int vlog_alignment(u32 pos)
{
	// With pos 20, want is 40 and the padding 19 wide, which makes ';' the 40th character. With
	// pos 38, want is 42, rounded up to 48, and the padding is 9.
	u32 want = pos + 4 > 40 ? pos + 4 : 40;
	return (int)((want + 7) / 8 * 8 - pos - 1);
}

void print_insn_state(struct bpf_verifier_env *env, const struct bpf_func_state *state)
{
	// An end_pos equal to prev_log_pos shows that the log has not grown since the instruction was
	// printed. Stepping back by one character drops the line break.
	if (env->prev_log_pos && env->prev_log_pos == env->log.end_pos) {
		/* Nothing came after the instruction: the state goes on its line. */
		bpf_vlog_reset(&env->log, env->prev_log_pos - 1);
		verbose(env, "%*c;", vlog_alignment((u32)env->prev_insn_print_pos), ' ');
	} else {
		verbose(env, "%d:", env->insn_idx);
	}
	print_verifier_state(env, state, false);
}

void verbose_linfo(struct bpf_verifier_env *env, u32 insn_off, const char *prefix_fmt, ...)
{
	const struct bpf_prog_aux *aux = env->prog->aux;
	if (!bpf_verifier_log_needed(&env->log) || !aux->nr_linfo || !aux->linfo || insn_off >= env->prog->insn_count)
		return;
	const struct bpf_line_info *linfo = (const struct bpf_line_info *)aux->linfo;
	const struct bpf_line_info *hit = nullptr;
	// The scan relies on records in rising insn_off order and keeps the last one not past
	// insn_off: with records at 0, 4 and 9, instruction 6 gets the one at 4.
	for (u32 i = 0; i < aux->nr_linfo && linfo[i].insn_off <= insn_off; i++)
		hit = &linfo[i];
	if (!hit || hit == env->prev_linfo)
		return;
	va_list args;
	va_start(args, prefix_fmt);
	bpf_verifier_vlog(&env->log, prefix_fmt, args);
	va_end(args);
	const char *line = aux->btf ? btf_name_by_offset(aux->btf, hit->line_off) : nullptr;
	line = line ? line : "";
	while (isspace(*line))
		line++;
	verbose(env, "%s\n", line);
	env->prev_linfo = hit;
}
