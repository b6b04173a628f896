/*
 * Conditional jumps: the encoding, the outcome when the operands decide
 * it, the split of the path otherwise, and what each side learns.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

template <typename T> static inline T vmax(T a, T b) { return a > b ? a : b; }
template <typename T> static inline T vmin(T a, T b) { return a < b ? a : b; }

/* The comparison with its operands exchanged, by operation >> 4; 0 for none. */
static constexpr u8 opcode_flip[16] = {
	0,		     /* JA */
	BPF_JEQ,	     /* JEQ */
	BPF_JLT,	     /* JGT */
	BPF_JLE,	     /* JGE */
	BPF_JSET,	     /* JSET */
	BPF_JNE,	     /* JNE */
	BPF_JSLT,	     /* JSGT */
	BPF_JSLE,	     /* JSGE */
	0,		     /* CALL */
	0,		     /* EXIT */
	BPF_JGT,	     /* JLT */
	BPF_JGE,	     /* JLE */
	BPF_JSGT,	     /* JSLT */
	BPF_JSGE,	     /* JSLE */
	0,
	0,
};
// Spot-checks one unsigned and one signed entry, because the rows are placed by position and a
// shift by one would silently flip comparisons wrongly.
static_assert(opcode_flip[BPF_JGT >> 4] == BPF_JLT && opcode_flip[BPF_JSLE >> 4] == BPF_JSGE);


// Used on both operands at once: two packet pointers may be compared even where pointer
// comparisons are otherwise refused.
static bool reg_is_pkt_pointer_any(const struct bpf_reg_state *reg)
{
	u32 t = base_type(reg->type);
	return t == PTR_TO_PACKET || t == PTR_TO_PACKET_META || t == PTR_TO_PACKET_END;
}

// False means "not provably non-null", not "null". Callers may rely on a true result alone; a type
// outside the list falls to false, which just leaves the branch undecided.
static bool reg_not_null(const struct bpf_reg_state *reg)
{
	u32 type = reg->type;
	if (type_may_be_null(type))
		return false;
	switch (base_type(type)) {
	case CONST_PTR_TO_MAP:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MAP_KEY:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_MEM:
		return true;
	case PTR_TO_BTF_ID: {
		// A held reference is enough. Otherwise at least one of the three trust flags must be set
		// and no flag outside them, so PTR_TRUSTED alone passes while PTR_TRUSTED with some
		// further flag does not.
		u32 flags = type_flag(type), trust = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
		return reg->ref_obj_id || ((flags & trust) && !(flags & ~trust));
	}
	default:
		return false;
	}
}

// Decides the comparison from the low 32 bits: 1 when it must hold, 0 when it cannot, -1 when the
// tracked values allow both. For an unsigned range of 5 to 9, "> 4" gives 1, "> 9" gives 0 and ">
// 7" gives -1.
static int is_branch32_taken(const struct bpf_reg_state *reg, u32 val, u8 opcode)
{
	struct tnum subreg = tnum_subreg(reg->var_off);
	s32 sval = (s32)val;

	switch (opcode) {
	case BPF_JEQ:
		// A fully known value settles equality either way. Failing that, the range can still rule
		// equality out, but lying inside the range proves nothing, so that case ends as -1.
		if (tnum_is_const(subreg))
			return subreg.value == val;
		if (val < reg->u32_min_value || val > reg->u32_max_value)
			return 0;
		break;
	case BPF_JNE:
		if (tnum_is_const(subreg))
			return subreg.value != val;
		if (val < reg->u32_min_value || val > reg->u32_max_value)
			return 1;
		break;
	case BPF_JSET:
		// A set mask bit is unknown; elsewhere value holds the known bit. With value 4 and mask 3,
		// testing 4 hits a known one and gives 1, testing 8 meets known zeros and gives 0, and
		// testing 2 stays open.
		if ((~subreg.mask & subreg.value) & val)
			return 1;
		if (!((subreg.mask | subreg.value) & val))
			return 0;
		break;
	case BPF_JGT:
		if (reg->u32_min_value > val)
			return 1;
		if (reg->u32_max_value <= val)
			return 0;
		break;
	case BPF_JSGT:
		// Signed comparisons must use the signed bounds and sval: 0xffffffff is the largest
		// unsigned value but -1 here.
		if (reg->s32_min_value > sval)
			return 1;
		if (reg->s32_max_value <= sval)
			return 0;
		break;
	case BPF_JLT:
		if (reg->u32_max_value < val)
			return 1;
		if (reg->u32_min_value >= val)
			return 0;
		break;
	case BPF_JSLT:
		if (reg->s32_max_value < sval)
			return 1;
		if (reg->s32_min_value >= sval)
			return 0;
		break;
	case BPF_JGE:
		if (reg->u32_min_value >= val)
			return 1;
		if (reg->u32_max_value < val)
			return 0;
		break;
	case BPF_JSGE:
		if (reg->s32_min_value >= sval)
			return 1;
		if (reg->s32_max_value < sval)
			return 0;
		break;
	case BPF_JLE:
		if (reg->u32_max_value <= val)
			return 1;
		if (reg->u32_min_value > val)
			return 0;
		break;
	case BPF_JSLE:
		if (reg->s32_max_value <= sval)
			return 1;
		if (reg->s32_min_value > sval)
			return 0;
		break;
	}
	return -1;
}

// The same three-way answer as the 32-bit version, taken from the full-width bounds and var_off.
// The two must not be mixed, since a range known for the low half says little about the whole
// register.
static int is_branch64_taken(const struct bpf_reg_state *reg, u64 val, u8 opcode)
{
	s64 sval = (s64)val;

	switch (opcode) {
	case BPF_JEQ:
		// var_off has to be constant across all 64 bits here; a known low half alone is not enough
		// to decide equality.
		if (tnum_is_const(reg->var_off))
			return reg->var_off.value == val;
		if (val < reg->umin_value || val > reg->umax_value)
			return 0;
		break;
	case BPF_JNE:
		if (tnum_is_const(reg->var_off))
			return reg->var_off.value != val;
		if (val < reg->umin_value || val > reg->umax_value)
			return 1;
		break;
	case BPF_JSET:
		if ((~reg->var_off.mask & reg->var_off.value) & val)
			return 1;
		if (!((reg->var_off.mask | reg->var_off.value) & val))
			return 0;
		break;
	case BPF_JGT:
		if (reg->umin_value > val)
			return 1;
		if (reg->umax_value <= val)
			return 0;
		break;
	case BPF_JSGT:
		if (reg->smin_value > sval)
			return 1;
		if (reg->smax_value <= sval)
			return 0;
		break;
	case BPF_JLT:
		if (reg->umax_value < val)
			return 1;
		if (reg->umin_value >= val)
			return 0;
		break;
	case BPF_JSLT:
		if (reg->smax_value < sval)
			return 1;
		if (reg->smin_value >= sval)
			return 0;
		break;
	case BPF_JGE:
		if (reg->umin_value >= val)
			return 1;
		if (reg->umax_value < val)
			return 0;
		break;
	case BPF_JSGE:
		if (reg->smin_value >= sval)
			return 1;
		if (reg->smax_value < sval)
			return 0;
		break;
	case BPF_JLE:
		if (reg->umax_value <= val)
			return 1;
		if (reg->umin_value > val)
			return 0;
		break;
	case BPF_JSLE:
		if (reg->smax_value <= sval)
			return 1;
		if (reg->smin_value > sval)
			return 0;
		break;
	}
	return -1;
}

// Answers 1 for taken, 0 for falling through and -1 for undecided, with reg as the left operand. A
// caller holding the constant on the left must swap the operands and pass the flipped opcode.
int is_branch_taken(struct bpf_reg_state *reg, u64 val, u8 opcode, bool is_jmp32)
{
	if (reg->type != SCALAR_VALUE) {
		/* Only a pointer that cannot be null compared with 0 has an outcome. */
		if (!reg_not_null(reg) || val != 0)
			return -1;
		if (opcode == BPF_JEQ)
			return 0;
		if (opcode == BPF_JNE)
			return 1;
		// An ordering or bit test against 0 is left open even for a non-null pointer.
		return -1;
	}
	if (is_jmp32)
		return is_branch32_taken(reg, (u32)val, opcode);
	return is_branch64_taken(reg, val, opcode);
}

// Uses what mark_pkt_end stored on an earlier branch to settle a repeated comparison of the same
// packet pointer with the packet end. Returns 1, 0 or -1 like is_branch_taken.
static int is_pkt_ptr_branch_taken(struct bpf_reg_state *dst_reg, struct bpf_reg_state *src_reg, u8 opcode)
{
	struct bpf_reg_state *pkt;

	if (src_reg->type == PTR_TO_PACKET_END) {
		pkt = dst_reg;
	} else if (dst_reg->type == PTR_TO_PACKET_END) {
		pkt = src_reg;
		// The end pointer is on the left, so the operation is turned round and the switch below
		// can read every case as "pkt op end". For example "end < pkt" becomes "pkt > end".
		opcode = opcode_flip[opcode >> 4];
	} else {
		return -1;
	}
	// A range of zero or more is a count of accessible bytes, and the markers tested below are
	// negative. Such a range says nothing about where the pointer stands against the end.
	if (pkt->range >= 0)
		return -1;
	switch (opcode) {
	// AT_PKT_END stands for pkt >= end, which leaves both "pkt > end" and "pkt <= end" possible.
	// These two operations therefore need the stricter BEYOND_PKT_END, which stands for pkt > end.
	case BPF_JLE:
		if (pkt->range == BEYOND_PKT_END)
			return 0;
		break;
	case BPF_JGT:
		if (pkt->range == BEYOND_PKT_END)
			return 1;
		break;
	// Here pkt >= end is already enough, so either marker decides the outcome.
	case BPF_JLT:
		if (pkt->range == BEYOND_PKT_END || pkt->range == AT_PKT_END)
			return 0;
		break;
	case BPF_JGE:
		if (pkt->range == BEYOND_PKT_END || pkt->range == AT_PKT_END)
			return 1;
		break;
	}
	return -1;
}

// Narrows both copies of one register after a comparison with a constant on its right: true_reg
// belongs to the taken path, false_reg to the fall-through. Bounds are tightened in place, while
// the known bits are gathered in locals and written back at the end.
static void reg_set_min_max(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, u64 val, u32 val32,
			    u8 opcode, bool is_jmp32)
{
	struct tnum false_32off = tnum_subreg(false_reg->var_off), false_64off = false_reg->var_off;
	struct tnum true_32off = tnum_subreg(true_reg->var_off), true_64off = true_reg->var_off;
	s64 sval = (s64)val;
	s32 sval32 = (s32)val32;

	/* Pointers are not refined here: only their null tests tell anything. */
	if (false_reg->type != SCALAR_VALUE)
		return;

	switch (opcode) {
	case BPF_JEQ:
	case BPF_JNE: {
		// Equality holds on the taken side of JEQ but on the fall-through side of JNE. The
		// opposite side learns just that one value is excluded, which is not recorded here.
		struct bpf_reg_state *reg = opcode == BPF_JEQ ? true_reg : false_reg;
		u32 id = reg->id;
		/* Equality makes the register the constant; it still equals its copies. */
		if (is_jmp32) {
			__mark_reg32_known(reg, val32);
			(opcode == BPF_JEQ ? true_32off : false_32off) = tnum_subreg(reg->var_off);
		} else {
			__mark_reg_known(reg, val);
			// The id saved above is put back because check_cond_jmp_op compares the ids of the two
			// sides before passing the result on to copies. A lost id would trip its warning and
			// leave the copies unrefined.
			reg->id = id;
			(opcode == BPF_JEQ ? true_64off : false_64off) = reg->var_off;
		}
		break;
	}
	case BPF_JSET:
		if (is_jmp32) {
			// Falling through means that all the tested bits are zero, so they become known zeros.
			false_32off = tnum_and(false_32off, tnum_const(~(u64)val32));
			// Being taken proves a particular bit just when the mask has a single one. Testing 8
			// proves bit 3, but testing 6 may have matched bit 1 or bit 2, so nothing is recorded.
			if (val32 && !(val32 & (val32 - 1)))
				true_32off = tnum_or(true_32off, tnum_const(val32));
		} else {
			false_64off = tnum_and(false_64off, tnum_const(~val));
			if (val && !(val & (val - 1)))
				true_64off = tnum_or(true_64off, tnum_const(val));
		}
		break;
	case BPF_JGE:
	case BPF_JGT:
		if (is_jmp32) {
			// For "r > 10" the fall-through has a maximum of 10 and the taken side a minimum of
			// 11; for "r >= 10" these are 9 and 10. The -1 and +1 cannot wrap as long as
			// is_branch_taken ran first: "r >= 0" and "r > U32_MAX" are decided there and do not
			// get this far.
			u32 false_umax = opcode == BPF_JGT ? val32 : val32 - 1;
			u32 true_umin = opcode == BPF_JGT ? val32 + 1 : val32;
			false_reg->u32_max_value = vmin(false_reg->u32_max_value, false_umax);
			true_reg->u32_min_value = vmax(true_reg->u32_min_value, true_umin);
		} else {
			u64 false_umax = opcode == BPF_JGT ? val : val - 1;
			u64 true_umin = opcode == BPF_JGT ? val + 1 : val;
			false_reg->umax_value = vmin(false_reg->umax_value, false_umax);
			true_reg->umin_value = vmax(true_reg->umin_value, true_umin);
		}
		break;
	case BPF_JSGE:
	case BPF_JSGT:
		if (is_jmp32) {
			// The signed limits are equally protected: "r >= S32_MIN" and "r > S32_MAX" have a
			// certain outcome and are settled before any narrowing.
			s32 false_smax = opcode == BPF_JSGT ? sval32 : sval32 - 1;
			s32 true_smin = opcode == BPF_JSGT ? sval32 + 1 : sval32;
			false_reg->s32_max_value = vmin(false_reg->s32_max_value, false_smax);
			true_reg->s32_min_value = vmax(true_reg->s32_min_value, true_smin);
		} else {
			s64 false_smax = opcode == BPF_JSGT ? sval : sval - 1;
			s64 true_smin = opcode == BPF_JSGT ? sval + 1 : sval;
			false_reg->smax_value = vmin(false_reg->smax_value, false_smax);
			true_reg->smin_value = vmax(true_reg->smin_value, true_smin);
		}
		break;
	case BPF_JLE:
	case BPF_JLT:
		if (is_jmp32) {
			// Mirror of the greater-than case: "r < 10" gives the taken side a maximum of 9 and
			// the fall-through a minimum of 10. The vmax and vmin keep a tighter bound that was
			// known before.
			u32 false_umin = opcode == BPF_JLT ? val32 : val32 + 1;
			u32 true_umax = opcode == BPF_JLT ? val32 - 1 : val32;
			false_reg->u32_min_value = vmax(false_reg->u32_min_value, false_umin);
			true_reg->u32_max_value = vmin(true_reg->u32_max_value, true_umax);
		} else {
			u64 false_umin = opcode == BPF_JLT ? val : val + 1;
			u64 true_umax = opcode == BPF_JLT ? val - 1 : val;
			false_reg->umin_value = vmax(false_reg->umin_value, false_umin);
			true_reg->umax_value = vmin(true_reg->umax_value, true_umax);
		}
		break;
	case BPF_JSLE:
	case BPF_JSLT:
		if (is_jmp32) {
			s32 false_smin = opcode == BPF_JSLT ? sval32 : sval32 + 1;
			s32 true_smax = opcode == BPF_JSLT ? sval32 - 1 : sval32;
			false_reg->s32_min_value = vmax(false_reg->s32_min_value, false_smin);
			true_reg->s32_max_value = vmin(true_reg->s32_max_value, true_smax);
		} else {
			s64 false_smin = opcode == BPF_JSLT ? sval : sval + 1;
			s64 true_smax = opcode == BPF_JSLT ? sval - 1 : sval;
			false_reg->smin_value = vmax(false_reg->smin_value, false_smin);
			true_reg->smax_value = vmin(true_reg->smax_value, true_smax);
		}
		break;
	default:
		return;
	}

	// A 32-bit comparison says nothing directly about the upper half, so its known bits are kept
	// and just the lower half is replaced. The combine calls come last because they work from the
	// bounds and var_off updated above.
	if (is_jmp32) {
		false_reg->var_off = tnum_or(tnum_clear_subreg(false_64off), tnum_subreg(false_32off));
		true_reg->var_off = tnum_or(tnum_clear_subreg(true_64off), tnum_subreg(true_32off));
		__reg_combine_32_into_64(false_reg);
		__reg_combine_32_into_64(true_reg);
	} else {
		false_reg->var_off = false_64off;
		true_reg->var_off = true_64off;
		__reg_combine_64_into_32(false_reg);
		__reg_combine_64_into_32(true_reg);
	}
}

/* The same with the operands exchanged: the constant was the destination. */
static void reg_set_min_max_inv(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, u64 val, u32 val32,
				u8 opcode, bool is_jmp32)
{
	// "5 > r" is handled as "r < 5": taken gives r a maximum of 4, falling through a minimum of 5.
	// The sides keep their roles, since exchanging operands does not change when the jump is
	// taken.
	opcode = opcode_flip[opcode >> 4];
	if (opcode)
		reg_set_min_max(true_reg, false_reg, val, val32, opcode, is_jmp32);
}

// Copies of a scalar share its id, so what a branch proved about one holds for all of them. The
// caller must make sure the id is not 0; otherwise unrelated scalars without an id would match and
// be overwritten.
static void find_equal_scalars(struct bpf_verifier_state *vstate, struct bpf_reg_state *known_reg)
{
	bpf_for_each_reg_in_vstate(vstate, [known_reg](struct bpf_func_state *, struct bpf_reg_state *reg) {
		if (reg != known_reg && reg->type == SCALAR_VALUE && reg->id == known_reg->id) {
			// These three fields describe the individual register rather than its value, so they
			// are saved across the whole-struct copy. Without that, the copy would take over the
			// liveness links and subregister definition of known_reg.
			struct bpf_reg_state *parent = reg->parent;
			u32 live = reg->live;
			s32 subreg_def = reg->subreg_def;
			*reg = *known_reg;
			reg->parent = parent;
			reg->live = live;
			reg->subreg_def = subreg_def;
		}
	});
}

// Turns a passed bounds check into a number of accessible bytes for the packet pointers that share
// the id of dst_reg. range_right_open says that the pointer was proved strictly below the end.
static void find_good_pkt_pointers(struct bpf_verifier_state *vstate, struct bpf_reg_state *dst_reg, u32 type,
				   bool range_right_open)
{
	// A negative offset, or offset 0 with an open bound, yields no range. The pointers then keep
	// what they had.
	if (dst_reg->off < 0 || (dst_reg->off == 0 && range_right_open))
		return;
	// The variable part is tested alone first so that the sum in the second test cannot wrap. The
	// cast of off relies on the check above having excluded negative values.
	if (dst_reg->umax_value > MAX_PACKET_OFF || dst_reg->umax_value + (u64)dst_reg->off > MAX_PACKET_OFF)
		return;
	// With a pointer at offset 8, "pkt <= end" proves 8 bytes, while "pkt < end" also proves the
	// byte at offset 8 and gives 9.
	int new_range = dst_reg->off + (range_right_open ? 1 : 0);
	u32 id = dst_reg->id;
	bpf_for_each_reg_in_vstate(vstate, [=](struct bpf_func_state *, struct bpf_reg_state *reg) {
		// A shared id means a shared variable part, so the range applies to pointers with other
		// fixed offsets too. The maximum keeps a longer range proved by an earlier check.
		if (reg->type == type && reg->id == id)
			reg->range = vmax(reg->range, new_range);
	});
}

// Records on the failing side of a bounds check that the register is at or past the end. The
// negative marker replaces its range and is later read by is_pkt_ptr_branch_taken. Copies in other
// registers are not marked.
static void mark_pkt_end(struct bpf_verifier_state *vstate, int regn, bool range_open)
{
	struct bpf_func_state *state = vstate->frame[vstate->curframe];
	struct bpf_reg_state *reg = &state->regs[regn];
	if (reg->type != PTR_TO_PACKET)
		return;
	reg->range = range_open ? BEYOND_PKT_END : AT_PKT_END;
}

// True for the untouched start of the packet, with no fixed or variable offset. Metadata ends
// there, so this register can serve as the end bound for a PTR_TO_PACKET_META pointer.
static bool is_plain_data(const struct bpf_reg_state *reg)
{
	return reg->type == PTR_TO_PACKET && !reg->id && !reg->off && tnum_equals_const(reg->var_off, 0);
}

// Recognises a bounds check and gives one path the proven range and the other the end marker.
// Returns false without changing either state when the instruction is not such a check.
static bool try_match_pkt_pointers(const struct bpf_insn *insn, struct bpf_reg_state *dst_reg,
				   struct bpf_reg_state *src_reg, struct bpf_verifier_state *this_branch,
				   struct bpf_verifier_state *other_branch)
{
	// A 32-bit comparison sees just half of each address and proves nothing about the distance to
	// the end.
	if (BPF_SRC(insn->code) != BPF_X || BPF_CLASS(insn->code) == BPF_JMP32)
		return false;
	bool a = (dst_reg->type == PTR_TO_PACKET && src_reg->type == PTR_TO_PACKET_END) ||
		 (dst_reg->type == PTR_TO_PACKET_META && is_plain_data(src_reg));
	bool b = (dst_reg->type == PTR_TO_PACKET_END && src_reg->type == PTR_TO_PACKET) ||
		 (is_plain_data(dst_reg) && src_reg->type == PTR_TO_PACKET_META);
	if (!a && !b)
		return false;

	/* Pattern A learns from the destination, B from the source. */
	struct bpf_reg_state *ptr = a ? dst_reg : src_reg;
	int regn = a ? insn->dst_reg() : insn->src_reg();
	struct bpf_verifier_state *good, *end;
	bool good_open, end_open;

	switch (BPF_OP(insn->code)) {
	case BPF_JGT:
		// Take "pkt > end", pattern A: falling through means pkt <= end, a closed bound, so
		// this_branch gets the range and other_branch is strictly beyond. For "end > pkt", pattern
		// B, the taken side has pkt < end, an open bound, and the fall-through is at or beyond the
		// end. The other operations follow by the same reasoning.
		good = a ? this_branch : other_branch;
		end = a ? other_branch : this_branch;
		good_open = !a;
		end_open = a;
		break;
	case BPF_JLT:
		good = a ? other_branch : this_branch;
		end = a ? this_branch : other_branch;
		good_open = a;
		end_open = !a;
		break;
	case BPF_JGE:
		good = a ? this_branch : other_branch;
		end = a ? other_branch : this_branch;
		good_open = a;
		end_open = !a;
		break;
	case BPF_JLE:
		good = a ? other_branch : this_branch;
		end = a ? this_branch : other_branch;
		good_open = !a;
		end_open = a;
		break;
	default:
		// Equality and the remaining operations give no usable bound, so the caller goes on to its
		// pointer comparison check.
		return false;
	}
	find_good_pkt_pointers(good, ptr, ptr->type, good_open);
	mark_pkt_end(end, regn, end_open);
	return true;
}

/* A null test: every copy of the maybe-null pointer becomes valid, or the constant 0. */
static void mark_ptr_or_null_regs(struct bpf_verifier_state *vstate, u32 regno, bool is_null)
{
	struct bpf_reg_state *regs = vstate->frame[vstate->curframe]->regs;
	// The id is copied before the walk because the walk also rewrites this register, and the
	// remaining copies must still be matched against the old value.
	u32 id = regs[regno].id;
	if (!id)
		return;
	bpf_for_each_reg_in_vstate(vstate, [=](struct bpf_func_state *, struct bpf_reg_state *reg) {
		if (!type_may_be_null(reg->type) || reg->id != id)
			return;
		if (is_null) {
			reg->type = SCALAR_VALUE;
			__mark_reg_known_zero(reg);
		} else {
			mark_ptr_not_null_reg(reg);
		}
	});
}

// Queues the side that is architecturally not taken so that it is verified as a speculative path.
// Returns null when it cannot be queued, which callers must treat as failure. With a null insn the
// registers of the queued state are left as they are.
struct bpf_verifier_state *sanitize_speculative_path(struct bpf_verifier_env *env, const struct bpf_insn *insn,
						     u32 next_idx, u32 curr_idx)
{
	struct bpf_verifier_state *branch = push_stack(env, (int)next_idx, (int)curr_idx, true);
	if (branch && insn) {
		/* On a mispredicted path the comparison tells nothing of its operands. */
		struct bpf_reg_state *regs = branch->frame[branch->curframe]->regs;
		if (BPF_SRC(insn->code) == BPF_K) {
			mark_reg_unknown(env, regs, insn->dst_reg());
		} else {
			mark_reg_unknown(env, regs, insn->dst_reg());
			mark_reg_unknown(env, regs, insn->src_reg());
		}
	}
	return branch;
}

// Checks the operands, tries to decide the outcome, and otherwise splits the state: cur_state
// continues with the fall-through and a pushed copy takes the jump. Returns 0 or a negative error.
// *insn_idx moves just when the jump is certain to be taken.
int check_cond_jmp_op(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *this_branch = env->cur_state, *other_branch;
	struct bpf_reg_state *regs = this_branch->frame[this_branch->curframe]->regs;
	struct bpf_reg_state *dst_reg, *other_branch_regs, *src_reg = nullptr;
	u8 opcode = BPF_OP(insn->code);
	bool is_jmp32 = BPF_CLASS(insn->code) == BPF_JMP32;
	int pred = -1, err;

	if (opcode == BPF_JA || opcode > BPF_JSLE) {
		bpf_verifier_log_write(env, "invalid BPF_JMP/JMP32 opcode %x\n", opcode);
		return -EINVAL;
	}
	err = check_reg_arg(env, insn->dst_reg(), SRC_OP);
	if (err)
		return err;
	dst_reg = &regs[insn->dst_reg()];
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0) {
			bpf_verifier_log_write(env, "BPF_JMP/JMP32 uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->src_reg(), SRC_OP);
		if (err)
			return err;
		src_reg = &regs[insn->src_reg()];
		// Comparing a pointer can reveal its address, so it needs allow_ptr_leaks. Two packet
		// pointers are let through here and must match a bounds-check pattern later.
		if (!(reg_is_pkt_pointer_any(dst_reg) && reg_is_pkt_pointer_any(src_reg)) &&
		    src_reg->type != SCALAR_VALUE && !env->allow_ptr_leaks) {
			bpf_verifier_log_write(env, "R%d pointer comparison prohibited\n", insn->src_reg());
			return -EACCES;
		}
	} else if (insn->src_reg() != BPF_REG_0) {
		bpf_verifier_log_write(env, "BPF_JMP/JMP32 uses reserved fields\n");
		return -EINVAL;
	}

	if (BPF_SRC(insn->code) == BPF_K) {
		// The immediate is sign-extended, so -1 compares as 0xffffffffffffffff in a 64-bit jump; a
		// 32-bit jump uses its low half.
		pred = is_branch_taken(dst_reg, (u64)(s64)insn->imm, opcode, is_jmp32);
	} else if (src_reg->type == SCALAR_VALUE && is_jmp32 && tnum_subreg_is_const(src_reg->var_off)) {
		pred = is_branch_taken(dst_reg, tnum_subreg(src_reg->var_off).value, opcode, is_jmp32);
	} else if (src_reg->type == SCALAR_VALUE && !is_jmp32 && tnum_is_const(src_reg->var_off)) {
		pred = is_branch_taken(dst_reg, src_reg->var_off.value, opcode, is_jmp32);
	} else if (dst_reg->type == SCALAR_VALUE && is_jmp32 && tnum_subreg_is_const(dst_reg->var_off)) {
		// The constant is the destination here, so the source is evaluated with the flipped
		// operation: "5 < r" is asked as "r > 5".
		pred = is_branch_taken(src_reg, tnum_subreg(dst_reg->var_off).value, opcode_flip[opcode >> 4],
				       is_jmp32);
	} else if (dst_reg->type == SCALAR_VALUE && !is_jmp32 && tnum_is_const(dst_reg->var_off)) {
		pred = is_branch_taken(src_reg, dst_reg->var_off.value, opcode_flip[opcode >> 4], is_jmp32);
	} else if (reg_is_pkt_pointer_any(dst_reg) && reg_is_pkt_pointer_any(src_reg) && !is_jmp32) {
		pred = is_pkt_ptr_branch_taken(dst_reg, src_reg, opcode);
	}

	if (pred >= 0) {
		/* The outcome rests on the exact values: they matter for safety now. */
		if (dst_reg->type == SCALAR_VALUE) {
			err = mark_chain_precision(env, insn->dst_reg());
			if (err)
				return err;
		}
		if (BPF_SRC(insn->code) == BPF_X && src_reg->type == SCALAR_VALUE) {
			err = mark_chain_precision(env, insn->src_reg());
			if (err)
				return err;
		}
	}
	if (pred == 1) {
		/* A processor may still run the fall-through speculatively. */
		if (!env->bypass_spec_v1 && !sanitize_speculative_path(env, insn, (u32)*insn_idx + 1, (u32)*insn_idx))
			return -EFAULT;
		if (env->log.level & BPF_LOG_LEVEL)
			print_insn_state(env, this_branch->frame[this_branch->curframe]);
		*insn_idx += insn->off;
		// Just off has been added, although the target is off + 1 away. The last step is left to
		// the caller, as it is on the fall-through path where the index is unchanged.
		return 0;
	}
	if (pred == 0) {
		// Now the jump target is the side that a mispredicting processor could run.
		if (!env->bypass_spec_v1 &&
		    !sanitize_speculative_path(env, insn, (u32)(*insn_idx + insn->off + 1), (u32)*insn_idx))
			return -EFAULT;
		if (env->log.level & BPF_LOG_LEVEL)
			print_insn_state(env, this_branch->frame[this_branch->curframe]);
		return 0;
	}

	// Both outcomes are possible. The copy must be pushed before any narrowing, so that the two
	// sides start from the same state and each then learns its own facts.
	other_branch = push_stack(env, *insn_idx + insn->off + 1, *insn_idx, false);
	if (!other_branch)
		return -EFAULT;
	other_branch_regs = other_branch->frame[other_branch->curframe]->regs;

	if (BPF_SRC(insn->code) == BPF_X) {
		struct bpf_reg_state *src = &regs[insn->src_reg()];
		if (dst_reg->type == SCALAR_VALUE && src->type == SCALAR_VALUE) {
			// For a 32-bit jump a known low half counts as a constant, because the comparison does
			// not look at the upper bits. Where neither operand is constant, just 64-bit equality
			// is used, on the side where the two values are equal.
			if (tnum_is_const(src->var_off) || (is_jmp32 && tnum_subreg_is_const(src->var_off)))
				reg_set_min_max(&other_branch_regs[insn->dst_reg()], dst_reg, src->var_off.value,
						(u32)tnum_subreg(src->var_off).value, opcode, is_jmp32);
			else if (tnum_is_const(dst_reg->var_off) ||
				 (is_jmp32 && tnum_subreg_is_const(dst_reg->var_off)))
				reg_set_min_max_inv(&other_branch_regs[insn->src_reg()], src, dst_reg->var_off.value,
						    (u32)tnum_subreg(dst_reg->var_off).value, opcode, is_jmp32);
			else if (!is_jmp32 && opcode == BPF_JEQ)
				__reg_combine_min_max(&other_branch_regs[insn->src_reg()],
						      &other_branch_regs[insn->dst_reg()]);
			else if (!is_jmp32 && opcode == BPF_JNE)
				__reg_combine_min_max(src, dst_reg);
			// The source may have been narrowed too, so its copies are updated separately in each
			// state. The id test skips scalars without known copies.
			if (src->id && !WARN_ON_ONCE(src->id != other_branch_regs[insn->src_reg()].id)) {
				find_equal_scalars(this_branch, src);
				find_equal_scalars(other_branch, &other_branch_regs[insn->src_reg()]);
			}
		}
	} else if (dst_reg->type == SCALAR_VALUE) {
		reg_set_min_max(&other_branch_regs[insn->dst_reg()], dst_reg, (u64)(s64)insn->imm, (u32)insn->imm,
				opcode, is_jmp32);
	}
	if (dst_reg->type == SCALAR_VALUE && dst_reg->id &&
	    !WARN_ON_ONCE(dst_reg->id != other_branch_regs[insn->dst_reg()].id)) {
		// Runs after all scalar narrowing of the destination, for register and immediate forms
		// alike, so the copies receive the final bounds of their own path.
		find_equal_scalars(this_branch, dst_reg);
		find_equal_scalars(other_branch, &other_branch_regs[insn->dst_reg()]);
	}

	/* Two pointers found equal: the one that may be null is not. */
	if (!is_jmp32 && BPF_SRC(insn->code) == BPF_X && src_reg->type != SCALAR_VALUE &&
	    dst_reg->type != SCALAR_VALUE && type_may_be_null(src_reg->type) != type_may_be_null(dst_reg->type) &&
	    base_type(src_reg->type) != PTR_TO_BTF_ID && base_type(dst_reg->type) != PTR_TO_BTF_ID) {
		// Equality holds on the taken path for JEQ and on the fall-through for JNE, so the
		// register is updated in that state alone. Other comparisons leave it maybe-null.
		u32 maybe_null = type_may_be_null(src_reg->type) ? insn->src_reg() : insn->dst_reg();
		if (opcode == BPF_JEQ)
			mark_ptr_not_null_reg(&other_branch_regs[maybe_null]);
		else if (opcode == BPF_JNE)
			mark_ptr_not_null_reg(&regs[maybe_null]);
	}

	if (!is_jmp32 && BPF_SRC(insn->code) == BPF_K && insn->imm == 0 && (opcode == BPF_JEQ || opcode == BPF_JNE) &&
	    type_may_be_null(dst_reg->type)) {
		/* r == 0 is taken with null; r != 0 falls through with null. */
		mark_ptr_or_null_regs(this_branch, insn->dst_reg(), opcode == BPF_JNE);
		mark_ptr_or_null_regs(other_branch, insn->dst_reg(), opcode == BPF_JEQ);
	} else if (!try_match_pkt_pointers(insn, dst_reg, &regs[insn->src_reg()], this_branch, other_branch) &&
		   dst_reg->type != SCALAR_VALUE && !env->allow_ptr_leaks) {
		// What arrives here is a pointer comparison that is neither a null test of a maybe-null
		// pointer nor a recognised packet bounds check.
		bpf_verifier_log_write(env, "R%d pointer comparison prohibited\n", insn->dst_reg());
		return -EACCES;
	}
	if (env->log.level & BPF_LOG_LEVEL)
		print_insn_state(env, this_branch->frame[this_branch->curframe]);
	return 0;
}
