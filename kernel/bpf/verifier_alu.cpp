/*
 * Register operands and ALU instructions: encoding checks, pointer-leak
 * refusals, and the abstract value (known bits and the four ranges) of
 * every scalar result.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

// These are the ends of the four ranges. A range reset to its ends claims nothing about the value,
// which is how the helpers below answer whenever an operation may wrap.
#define S64_MIN_V ((s64)0x8000000000000000LL)
#define S64_MAX_V ((s64)0x7fffffffffffffffLL)
#define S32_MIN_V ((s32)0x80000000)
#define S32_MAX_V ((s32)0x7fffffff)
#define U32_MAX_V 0xffffffffU
#define U64_MAX_V (~0ULL)

template <typename T> static inline T vmax(T a, T b) { return a > b ? a : b; }
template <typename T> static inline T vmin(T a, T b) { return a < b ? a : b; }

/* Operator names of messages, by operation >> 4. */
static const char *const alu_op_names[16] = {
	"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian", "", "",
};

// Tells whether the instruction uses the register as a full 64-bit value or only its low half.
// check_reg_arg calls it both for reads and for definitions, so the answer for one instruction can
// differ with t.
bool is_reg64(struct bpf_verifier_env *, const struct bpf_insn *insn, u32, const struct bpf_reg_state *reg,
	      enum reg_arg_type t)
{
	u8 code = insn->code, cls = BPF_CLASS(code), op = BPF_OP(code);

	switch (cls) {
	case BPF_JMP:
		if (op == BPF_EXIT)
			return true;
		// A call reads its arguments at full width, but the register it defines counts as a 32-bit
		// definition. A call to another BPF function answers false for both directions.
		if (op == BPF_CALL) {
			if (insn->src_reg() == BPF_PSEUDO_CALL)
				return false;
			return t == SRC_OP;
		}
		return true;
	case BPF_ALU64:
		// A byte swap to 16 or 32 bits works on the low half alone, even in the 64-bit class.
		if (op == BPF_END && (insn->imm == 16 || insn->imm == 32))
			return false;
		return true;
	case BPF_ALU:
		return op == BPF_END && insn->imm == 64;
	case BPF_JMP32:
		return false;
	case BPF_LDX:
		// The source of a load is an address and so takes all 64 bits. The loaded register is a
		// 64-bit definition only for an eight-byte load or a sign-extending one; a plain one-,
		// two- or four-byte load defines just the low half.
		if (t == SRC_OP)
			return true;
		return BPF_SIZE(code) == BPF_DW || BPF_MODE(code) == BPF_MEMSX;
	case BPF_STX:
		// Both the address and the stored value arrive here as SRC_OP. A pointer is wide whatever
		// the store size, while a scalar is as wide as the store.
		if (t == SRC_OP && reg && reg->type != SCALAR_VALUE)
			return true;
		return BPF_SIZE(code) == BPF_DW;
	case BPF_LD:
		if (BPF_MODE(code) == BPF_IMM)
			return true;
		return t == SRC_OP;
	default:
		return true;
	}
}

// Checks one operand of the instruction at env->insn_idx and records the use. Call it for sources
// before the destination: a definition replaces subreg_def, and DST_OP also discards the value
// that a source check still has to see.
int check_reg_arg(struct bpf_verifier_env *env, u32 regno, enum reg_arg_type t)
{
	if (regno >= MAX_BPF_REG) {
		bpf_verifier_log_write(env, "R%d is invalid\n", regno);
		return -EINVAL;
	}
	mark_reg_scratched(env, regno);

	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	const struct bpf_insn *insn = &env->prog->insns[env->insn_idx];
	bool rw64 = is_reg64(env, insn, regno, reg, t);

	if (t == SRC_OP) {
		if (reg->type == NOT_INIT) {
			bpf_verifier_log_write(env, "R%d !read_ok\n", regno);
			return -EACCES;
		}
		if (regno == BPF_REG_FP)
			return 0;
		/* A 64-bit read of a 32-bit definition needs that definition extended. */
		if (rw64 && reg->subreg_def) {
			// subreg_def holds the index of the defining instruction plus one, so that 0 can mean
			// there is no pending 32-bit definition. A definition at instruction 4 is stored as 5
			// and marks insn_aux_data[4] here. Clearing it afterwards avoids marking the same
			// definition again through this register.
			env->insn_aux_data[reg->subreg_def - 1].zext_dst = true;
			reg->subreg_def = 0;
		}
		return mark_reg_read(env, reg, reg->parent, rw64 ? REG_LIVE_READ64 : REG_LIVE_READ32);
	}
	if (regno == BPF_REG_FP) {
		bpf_verifier_log_write(env, "frame pointer is read only\n");
		return -EACCES;
	}
	// From here the register counts as written. With DST_OP its value is also forgotten;
	// DST_OP_NO_MARK leaves the old value in place for a caller that still needs it to compute the
	// result.
	reg->live |= REG_LIVE_WRITTEN;
	reg->subreg_def = rw64 ? 0 : (s32)env->insn_idx + 1;
	if (t == DST_OP)
		mark_reg_unknown(env, cur_regs(env), regno);
	return 0;
}

/* dst takes src's value but keeps its own links into the parent state. */
static void copy_register_state(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	// The parent link and the liveness marks belong to the register slot and not to the value in
	// it, so they are saved across the whole-structure assignment. All other fields, subreg_def
	// included, come from src, and callers set subreg_def again where it must differ.
	struct bpf_reg_state *parent = dst->parent;
	u32 live = dst->live;
	*dst = *src;
	dst->parent = parent;
	dst->live = live;
}

/* Why a pointer ADD or SUB cannot be masked for the unprivileged. */
enum {
	// The reasons are negative so that callers can test for a result below zero. They never leave
	// adjust_ptr_min_max_vals as they are: sanitize_err turns each into a message and -EACCES.
	REASON_BOUNDS = -1,
	REASON_TYPE = -2,
	REASON_PATHS = -3,
	REASON_LIMIT = -4,
	REASON_STACK = -5,
};

// Carries what the first sanitize_ptr_alu call learned, before the pointer moves, to the second
// call made after the move. The direction and the first limit must survive because the second call
// sees only the moved pointer.
struct bpf_sanitize_info {
	struct {
		u8 alu_state;
		u32 alu_limit;
	} aux;
	bool mask_to_left;
};

// Adds in unsigned arithmetic, where wrapping is defined, and then looks at the direction of the
// result: adding a non-negative b must not make it smaller, and adding a negative b must not make
// it larger. With a = S64_MAX_V and b = 1 the sum wraps to S64_MIN_V, which is below a, so it
// overflowed.
static bool signed_add_overflows(s64 a, s64 b)
{
	s64 res = (s64)((u64)a + (u64)b);
	return b < 0 ? res > a : res < a;
}

// The mirror of signed_add_overflows: taking away a negative b must not make the result smaller,
// and taking away a non-negative b must not make it larger.
static bool signed_sub_overflows(s64 a, s64 b)
{
	s64 res = (s64)((u64)a - (u64)b);
	return b < 0 ? res < a : res > a;
}

/* Offsets beyond 2^29 either way could overflow the later sums of bounds. */
static bool check_reg_sane_offset(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, u32 type)
{
	// Used for the scalar offset, for the pointer before the move and for the result after it. A
	// constant is judged by its exact value first, so that the message can name it.
	bool known = tnum_is_const(reg->var_off);
	s64 val = (s64)reg->var_off.value;
	s64 smin = reg->smin_value;

	if (known && (val >= BPF_MAX_VAR_OFF || val <= -BPF_MAX_VAR_OFF)) {
		bpf_verifier_log_write(env, "math between %s pointer and %lld is not allowed\n", reg_type_str(env, type),
				       (long long)val);
		return false;
	}
	if (reg->off >= BPF_MAX_VAR_OFF || reg->off <= -BPF_MAX_VAR_OFF) {
		bpf_verifier_log_write(env, "%s pointer offset %d is not allowed\n", reg_type_str(env, type), reg->off);
		return false;
	}
	// An unbounded minimum is tested apart from the limit below, which it would also fail, to give
	// the more useful message: the program is missing a lower bound check.
	if (smin == S64_MIN_V) {
		bpf_verifier_log_write(env,
				       "math between %s pointer and register with unbounded min value is not allowed\n",
				       reg_type_str(env, type));
		return false;
	}
	if (smin >= BPF_MAX_VAR_OFF || smin <= -BPF_MAX_VAR_OFF) {
		bpf_verifier_log_write(env, "value %lld makes %s pointer be out of bounds\n", (long long)smin,
				       reg_type_str(env, type));
		return false;
	}
	return true;
}

/* How far a masked offset may move the pointer inside its object. */
static int retrieve_ptr_limit(const struct bpf_reg_state *ptr_reg, u32 *alu_limit, bool mask_to_left)
{
	u32 max, ptr_limit;

	switch (ptr_reg->type) {
	case PTR_TO_STACK:
		// The limit is the distance from the frame pointer down to the pointer, so one at offset
		// -16 gives 16. mask_to_left counts as 1 here: a distance of exactly MAX_BPF_STACK, the
		// lowest byte of the stack, is accepted when moving down and refused when moving up.
		max = MAX_BPF_STACK + mask_to_left;
		ptr_limit = (u32) - (s64)(ptr_reg->var_off.value + (u64)(s64)ptr_reg->off);
		break;
	case PTR_TO_MAP_VALUE:
		max = ptr_reg->map_ptr->value_size;
		// The limit is the pointer's offset from the start of the map value, taken at its lowest
		// possible position when moving left and at its highest when moving right. Reaching
		// value_size or more is refused below.
		ptr_limit = (u32)((mask_to_left ? (u64)ptr_reg->smin_value : ptr_reg->umax_value) + (u64)(s64)ptr_reg->off);
		break;
	default:
		return REASON_TYPE;
	}
	if (ptr_limit >= max)
		return REASON_LIMIT;
	*alu_limit = ptr_limit;
	return 0;
}

// A zero state means that nothing is recorded yet, so the first caller decides. The second pass of
// sanitize_ptr_alu applies this to the instruction's own aux data, which lasts across paths; the
// first pass applies it to the fresh local info, where it cannot conflict.
static int update_alu_sanitation_state(u8 *state, u32 *limit, u8 alu_state, u32 alu_limit)
{
	/* One instruction gets one masking: every path through it must agree. */
	if (*state && (*state != alu_state || *limit != alu_limit))
		return REASON_PATHS;
	*state = alu_state;
	*limit = alu_limit;
	return 0;
}

// Works out how the offset of a pointer ADD or SUB must be masked. It runs twice per instruction:
// with commit_window false before the move, to fix direction and starting limit in info, and with
// commit_window true after it, to store the final limit in the aux data. Returns 0 or one of the
// REASON_ values.
static int sanitize_ptr_alu(struct bpf_verifier_env *env, const struct bpf_insn *insn,
			    const struct bpf_reg_state *ptr_reg, const struct bpf_reg_state *off_reg,
			    struct bpf_reg_state *dst_reg, bool ptr_is_dst_reg, struct bpf_sanitize_info *info,
			    bool commit_window)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];
	bool off_is_imm = tnum_is_const(off_reg->var_off);
	bool off_is_neg = off_reg->smin_value < 0;
	u8 opcode = BPF_OP(insn->code);
	u32 alu_state, alu_limit = 0;
	int err;

	// Immediates need no masking, as their value is part of the instruction and cannot be steered
	// at run time.
	if (env->bypass_spec_v1 || BPF_SRC(insn->code) == BPF_K)
		return 0;
	// A speculative path must not set or dispute the recorded masking; it only goes on to the
	// simulation step.
	if (env->cur_state->speculative)
		goto do_sim;
	if (!commit_window) {
		// Masking works in one direction, so an offset that could be negative on one run and
		// positive on another has no usable limit. A range of -4..8 fails here, while 0..8 and
		// -8..-1 pass.
		if (!off_is_imm && (off_reg->smin_value < 0) != (off_reg->smax_value < 0))
			return REASON_BOUNDS;
		// Adding a negative offset and subtracting a non-negative one both move the pointer
		// towards lower addresses.
		info->mask_to_left = (opcode == BPF_ADD && off_is_neg) || (opcode == BPF_SUB && !off_is_neg);
	}
	err = retrieve_ptr_limit(ptr_reg, &alu_limit, info->mask_to_left);
	if (err < 0)
		return err;
	if (commit_window) {
		/* The window narrows by how far the pointer was seen to move. */
		s64 d = (s64)info->aux.alu_limit - (s64)alu_limit;
		// Take a map value pointer at fixed offset 4 that is moved by a scalar in 0..10. The first
		// call records a limit of 4, the second computes 14 from the moved pointer, and the window
		// stored is 10, the largest step the instruction may make.
		alu_state = info->aux.alu_state;
		alu_limit = (u32)(d < 0 ? -d : d);
		err = update_alu_sanitation_state(&aux->alu_state, &aux->alu_limit, (u8)alu_state, alu_limit);
	} else {
		alu_state = off_is_neg ? BPF_ALU_NEG_VALUE : 0;
		alu_state |= off_is_imm ? BPF_ALU_IMMEDIATE : 0;
		// Records which operand of the instruction holds the offset: the source when the pointer
		// is in dst, otherwise dst itself.
		alu_state |= ptr_is_dst_reg ? BPF_ALU_SANITIZE_SRC : BPF_ALU_SANITIZE_DST;
		if (!off_is_imm)
			env->explore_alu_limits = true;
		err = update_alu_sanitation_state(&info->aux.alu_state, &info->aux.alu_limit, (u8)alu_state, alu_limit);
	}
	if (err < 0)
		return err;
do_sim:
	// The simulated path is pushed once, by the first call. A constant offset needs none, since
	// there is no range from which a wrong value could be taken.
	if (commit_window || off_is_imm)
		return 0;
	{
		/* The masked offset may be zero: the pointer itself is explored as a speculative path. */
		struct bpf_reg_state tmp;
		// The pushed path takes its registers from the current state, so dst must hold the unmoved
		// pointer while it is created. When the pointer already is dst there is nothing to swap.
		if (!ptr_is_dst_reg) {
			tmp = *dst_reg;
			copy_register_state(dst_reg, ptr_reg);
		}
		struct bpf_verifier_state *branch =
			sanitize_speculative_path(env, nullptr, env->insn_idx + 1, env->insn_idx);
		// Puts back dst's real contents for the path now being verified. If no branch was
		// obtained, the caller gives up with REASON_STACK, so the swapped state is not used any
		// further.
		if (!ptr_is_dst_reg && branch)
			*dst_reg = tmp;
		return branch ? 0 : REASON_STACK;
	}
}

// Turns a reason into its message. off_is_dst picks the register to name: the mixed-bounds message
// blames the scalar, and the unsupported-type message blames the pointer, whichever side each is
// on.
static int sanitize_err(struct bpf_verifier_env *env, const struct bpf_insn *insn, int reason, bool off_is_dst)
{
	static const char *const err = "pointer arithmetic with it prohibited for !root";
	const char *op = BPF_OP(insn->code) == BPF_ADD ? "add" : "sub";
	u32 dst = insn->dst_reg(), src = insn->src_reg();

	switch (reason) {
	case REASON_BOUNDS:
		bpf_verifier_log_write(env, "R%d has unknown scalar with mixed signed bounds, %s\n", off_is_dst ? dst : src,
				       err);
		break;
	case REASON_TYPE:
		bpf_verifier_log_write(env, "R%d has pointer with unsupported alu operation, %s\n",
				       off_is_dst ? src : dst, err);
		break;
	case REASON_PATHS:
		bpf_verifier_log_write(env, "R%d tried to %s from different maps, paths or scalars, %s\n", dst, op, err);
		break;
	case REASON_LIMIT:
		bpf_verifier_log_write(env, "R%d tried to %s beyond pointer bounds, %s\n", dst, op, err);
		break;
	case REASON_STACK:
		bpf_verifier_log_write(env, "R%d could not be pushed for speculative verification, %s\n", dst, err);
		break;
	default:
		bpf_verifier_log_write(env, "verifier internal error: unknown reason (%d)\n", reason);
		break;
	}
	return -EACCES;
}

/* The unprivileged may not move a pointer out of its object even where nothing is read. */
static int sanitize_check_bounds(struct bpf_verifier_env *env, const struct bpf_insn *insn,
				 const struct bpf_reg_state *dst_reg)
{
	u32 dst = insn->dst_reg();

	if (env->bypass_spec_v1)
		return 0;
	switch (dst_reg->type) {
	case PTR_TO_STACK: {
		// A stack position that is not a single known offset cannot be checked against the frame,
		// so it is refused before the range test below, which relies on var_off being constant.
		if (!tnum_is_const(dst_reg->var_off)) {
			char tn_buf[48];
			tnum_strn(tn_buf, sizeof(tn_buf), dst_reg->var_off);
			bpf_verifier_log_write(env, "R%d variable stack access prohibited for !root, var_off=%s off=%d\n",
					       dst, tn_buf, (int)(dst_reg->off + (s64)dst_reg->var_off.value));
			return -EACCES;
		}
		s64 off = dst_reg->off + (s64)dst_reg->var_off.value;
		// Valid stack offsets run from -MAX_BPF_STACK to -1. Offset 0, the frame pointer itself,
		// is refused as the result of arithmetic.
		if (off >= 0 || off < -MAX_BPF_STACK) {
			bpf_verifier_log_write(env,
					       "R%d stack pointer arithmetic goes out of range, prohibited for !root; off=%d\n",
					       dst, (int)off);
			return -EACCES;
		}
		break;
	}
	case PTR_TO_MAP_VALUE:
		// Asks for one byte at the new position, the smallest access that shows whether the
		// pointer is still inside the value.
		if (check_map_access(env, dst, dst_reg->off, 1, false, ACCESS_HELPER)) {
			bpf_verifier_log_write(env,
					       "R%d pointer arithmetic of map value goes out of range, prohibited for !root\n",
					       dst);
			return -EACCES;
		}
		break;
	default:
		break;
	}
	return 0;
}

/* The type-specific union of a register, copied or cleared as one. */
#define REG_UNION_OFF __builtin_offsetof(struct bpf_reg_state, range)
// The span runs from range up to var_off. This depends on the member order in bpf_reg_state: a
// field put between the two would be copied and cleared along with the union.
#define REG_UNION_SIZE (__builtin_offsetof(struct bpf_reg_state, var_off) - REG_UNION_OFF)

static void copy_reg_union(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	memcpy((char *)dst + REG_UNION_OFF, (const char *)src + REG_UNION_OFF, REG_UNION_SIZE);
}

static void clear_reg_union(struct bpf_reg_state *dst) { memset((char *)dst + REG_UNION_OFF, 0, REG_UNION_SIZE); }

/*
 * dst = ptr op off, ptr a pointer and off a scalar (either may be dst).
 * The result keeps the pointer's kind; a constant folds into the fixed
 * offset, anything else into the variable part.
 */
static int adjust_ptr_min_max_vals(struct bpf_verifier_env *env, const struct bpf_insn *insn,
				   const struct bpf_reg_state *ptr_reg, const struct bpf_reg_state *off_reg)
{
	struct bpf_reg_state *dst_reg = &cur_regs(env)[insn->dst_reg()];
	/* Either operand may be dst: work from copies taken before it changes. */
	const struct bpf_reg_state ptr = *ptr_reg, offr = *off_reg;
	bool known = tnum_is_const(offr.var_off);
	s64 smin_val = offr.smin_value, smax_val = offr.smax_value;
	u64 umin_val = offr.umin_value, umax_val = offr.umax_value;
	s64 smin_ptr = ptr.smin_value, smax_ptr = ptr.smax_value;
	u64 umin_ptr = ptr.umin_value, umax_ptr = ptr.umax_value;
	// Compared as addresses while the original arguments are at hand. The operands themselves are
	// read from the ptr and offr copies, because dst is overwritten step by step below.
	bool ptr_is_dst = ptr_reg == dst_reg, off_is_dst = off_reg == dst_reg;
	struct bpf_sanitize_info info = {};
	u8 opcode = BPF_OP(insn->code);
	u32 dst = insn->dst_reg();
	int ret;

	if ((known && (smin_val != smax_val || umin_val != umax_val)) || smin_val > smax_val || umin_val > umax_val) {
		/* Impossible offset bounds come from a dead branch. */
		__mark_reg_unknown(env, dst_reg);
		return 0;
	}
	// Half of a pointer is not a usable pointer. Only a subtraction by a program that may see
	// pointer values passes, and it yields an unknown scalar.
	if (BPF_CLASS(insn->code) != BPF_ALU64) {
		if (opcode == BPF_SUB && env->allow_ptr_leaks) {
			__mark_reg_unknown(env, dst_reg);
			return 0;
		}
		bpf_verifier_log_write(env, "R%d 32-bit pointer arithmetic prohibited\n", dst);
		return -EACCES;
	}
	if (ptr.type & PTR_MAYBE_NULL) {
		bpf_verifier_log_write(env, "R%d pointer arithmetic on %s prohibited, null-check it first\n", dst,
				       reg_type_str(env, ptr.type));
		return -EACCES;
	}
	switch (base_type(ptr.type)) {
	case PTR_TO_PACKET_END:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
		goto prohibited;
	case PTR_TO_FLOW_KEYS:
		// Flow keys accept only constant offsets, and a map pointer only the addition of 0, which
		// leaves it unchanged.
		if (known)
			break;
		goto prohibited;
	case CONST_PTR_TO_MAP:
		if (known && smin_val == 0 && opcode == BPF_ADD)
			break;
		goto prohibited;
	default:
		break;
	}

	// When the scalar is in dst, this is where dst becomes a pointer. The type has to be set
	// before reg_bounds_sync and sanitize_check_bounds look at the result.
	dst_reg->type = ptr.type;
	dst_reg->id = ptr.id;
	if (!check_reg_sane_offset(env, &offr, ptr.type) || !check_reg_sane_offset(env, &ptr, ptr.type))
		return -EINVAL;
	/* Pointers carry no 32-bit bounds. */
	__mark_reg32_unbounded(dst_reg);

	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		// This must come before the switch, because the starting limit is read from the pointer's
		// position before the move. Its partner call after the switch measures the new position.
		ret = sanitize_ptr_alu(env, insn, ptr_reg, &offr, dst_reg, ptr_is_dst, &info, false);
		if (ret < 0)
			return sanitize_err(env, insn, ret, off_is_dst);
	}

	switch (opcode) {
	case BPF_ADD:
		// A constant goes into the fixed offset as long as the sum fits in 32 bits. A pointer with
		// off 8 plus 4 gets off 12, and its ranges, var_off and union stay as they were. A sum
		// that does not fit is handled as a variable offset below.
		if (known && (s64)(s32)(ptr.off + smin_val) == ptr.off + smin_val) {
			dst_reg->smin_value = smin_ptr;
			dst_reg->smax_value = smax_ptr;
			dst_reg->umin_value = umin_ptr;
			dst_reg->umax_value = umax_ptr;
			dst_reg->var_off = ptr.var_off;
			dst_reg->off = ptr.off + (s32)smin_val;
			copy_reg_union(dst_reg, &ptr);
			break;
		}
		// The minimum and maximum are added pairwise: a pointer range of 0..10 and an offset of
		// 2..5 give 2..15. If either end overflows, both are dropped, since the possible values
		// then no longer form one interval.
		if (signed_add_overflows(smin_ptr, smin_val) || signed_add_overflows(smax_ptr, smax_val)) {
			dst_reg->smin_value = S64_MIN_V;
			dst_reg->smax_value = S64_MAX_V;
		} else {
			dst_reg->smin_value = smin_ptr + smin_val;
			dst_reg->smax_value = smax_ptr + smax_val;
		}
		if (umin_ptr + umin_val < umin_ptr || umax_ptr + umax_val < umax_ptr) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX_V;
		} else {
			dst_reg->umin_value = umin_ptr + umin_val;
			dst_reg->umax_value = umax_ptr + umax_val;
		}
		dst_reg->var_off = tnum_add(ptr.var_off, offr.var_off);
		dst_reg->off = ptr.off;
		copy_reg_union(dst_reg, &ptr);
		if (base_type(ptr.type) == PTR_TO_PACKET || base_type(ptr.type) == PTR_TO_PACKET_META) {
			/* Nothing past the moved pointer is known accessible any more. */
			dst_reg->id = ++env->id_gen;
			clear_reg_union(dst_reg);
		}
		break;
	case BPF_SUB:
		// Only pointer minus scalar has a meaning as a pointer; scalar minus pointer would yield a
		// negated address.
		if (off_is_dst) {
			bpf_verifier_log_write(env, "R%d tried to subtract pointer from scalar\n", dst);
			return -EACCES;
		}
		if (base_type(ptr.type) == PTR_TO_STACK) {
			bpf_verifier_log_write(env, "R%d subtraction from stack pointer prohibited\n", dst);
			return -EACCES;
		}
		if (known && (s64)(s32)(ptr.off - smin_val) == ptr.off - smin_val) {
			dst_reg->smin_value = smin_ptr;
			dst_reg->smax_value = smax_ptr;
			dst_reg->umin_value = umin_ptr;
			dst_reg->umax_value = umax_ptr;
			dst_reg->var_off = ptr.var_off;
			dst_reg->id = ptr.id;
			dst_reg->off = ptr.off - (s32)smin_val;
			copy_reg_union(dst_reg, &ptr);
			break;
		}
		// Subtraction crosses the ends: the smallest result takes away the largest offset. A
		// pointer range of 10..20 less 2..5 gives 5..18.
		if (signed_sub_overflows(smin_ptr, smax_val) || signed_sub_overflows(smax_ptr, smin_val)) {
			dst_reg->smin_value = S64_MIN_V;
			dst_reg->smax_value = S64_MAX_V;
		} else {
			dst_reg->smin_value = smin_ptr - smax_val;
			dst_reg->smax_value = smax_ptr - smin_val;
		}
		if (umin_ptr < umax_val) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX_V;
		} else {
			dst_reg->umin_value = umin_ptr - umax_val;
			dst_reg->umax_value = umax_ptr - umin_val;
		}
		dst_reg->var_off = tnum_sub(ptr.var_off, offr.var_off);
		dst_reg->off = ptr.off;
		copy_reg_union(dst_reg, &ptr);
		if (base_type(ptr.type) == PTR_TO_PACKET || base_type(ptr.type) == PTR_TO_PACKET_META) {
			// The new id separates this pointer from those derived from the old one, whose
			// variable part is no longer the same.
			dst_reg->id = ++env->id_gen;
			/* Subtracting a non-negative amount keeps what is known ahead. */
			if (smin_val < 0)
				clear_reg_union(dst_reg);
		}
		break;
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR:
		bpf_verifier_log_write(env, "R%d bitwise operator %s on pointer prohibited\n", dst,
				       alu_op_names[opcode >> 4]);
		return -EACCES;
	default:
		bpf_verifier_log_write(env, "R%d pointer arithmetic with %s operator prohibited\n", dst,
				       alu_op_names[opcode >> 4]);
		return -EACCES;
	}

	// The operands were each within the limit, but their sum may not be, so the result is checked
	// again before anything builds on it.
	if (!check_reg_sane_offset(env, dst_reg, ptr.type))
		return -EINVAL;
	reg_bounds_sync(dst_reg);
	if (sanitize_check_bounds(env, insn, dst_reg) < 0)
		return -EACCES;
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		ret = sanitize_ptr_alu(env, insn, dst_reg, &offr, dst_reg, true, &info, true);
		if (ret < 0)
			return sanitize_err(env, insn, ret, off_is_dst);
	}
	return 0;
prohibited:
	bpf_verifier_log_write(env, "R%d pointer arithmetic on %s prohibited\n", dst, reg_type_str(env, ptr.type));
	return -EACCES;
}

static void scalar32_min_max_add(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	s32 smin, smax;
	// Unsigned overflow shows as a sum smaller than one of its operands, which is tested further
	// down against the old dst bounds. They must therefore stay untouched until that test.
	u32 umin = dst->u32_min_value + src->u32_min_value, umax = dst->u32_max_value + src->u32_max_value;

	if (__builtin_add_overflow(dst->s32_min_value, src->s32_min_value, &smin) ||
	    __builtin_add_overflow(dst->s32_max_value, src->s32_max_value, &smax)) {
		dst->s32_min_value = S32_MIN_V;
		dst->s32_max_value = S32_MAX_V;
	} else {
		dst->s32_min_value = smin;
		dst->s32_max_value = smax;
	}
	if (umin < dst->u32_min_value || umax < dst->u32_max_value) {
		dst->u32_min_value = 0;
		dst->u32_max_value = U32_MAX_V;
	} else {
		dst->u32_min_value = umin;
		dst->u32_max_value = umax;
	}
}

// The 64-bit twin of scalar32_min_max_add. Each width is computed from its own bounds, so a wrap
// in the low half costs only the 32-bit ranges.
static void scalar_min_max_add(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	s64 smin, smax;
	u64 umin = dst->umin_value + src->umin_value, umax = dst->umax_value + src->umax_value;

	if (__builtin_add_overflow(dst->smin_value, src->smin_value, &smin) ||
	    __builtin_add_overflow(dst->smax_value, src->smax_value, &smax)) {
		dst->smin_value = S64_MIN_V;
		dst->smax_value = S64_MAX_V;
	} else {
		dst->smin_value = smin;
		dst->smax_value = smax;
	}
	if (umin < dst->umin_value || umax < dst->umax_value) {
		dst->umin_value = 0;
		dst->umax_value = U64_MAX_V;
	} else {
		dst->umin_value = umin;
		dst->umax_value = umax;
	}
}

static void scalar32_min_max_sub(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	s32 smin, smax;

	// The lowest result is the lowest dst less the highest src: 10..20 less 3..5 gives 5..17.
	if (__builtin_sub_overflow(dst->s32_min_value, src->s32_max_value, &smin) ||
	    __builtin_sub_overflow(dst->s32_max_value, src->s32_min_value, &smax)) {
		dst->s32_min_value = S32_MIN_V;
		dst->s32_max_value = S32_MAX_V;
	} else {
		dst->s32_min_value = smin;
		dst->s32_max_value = smax;
	}
	// If the smallest dst is below the largest src, some pair of values wraps below zero, and both
	// unsigned ends are given up. With dst 2..20 and src 3, the value 2 would wrap to a huge
	// number.
	if (dst->u32_min_value < src->u32_max_value) {
		dst->u32_min_value = 0;
		dst->u32_max_value = U32_MAX_V;
	} else {
		dst->u32_min_value -= src->u32_max_value;
		dst->u32_max_value -= src->u32_min_value;
	}
}

static void scalar_min_max_sub(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	s64 smin, smax;

	if (__builtin_sub_overflow(dst->smin_value, src->smax_value, &smin) ||
	    __builtin_sub_overflow(dst->smax_value, src->smin_value, &smax)) {
		dst->smin_value = S64_MIN_V;
		dst->smax_value = S64_MAX_V;
	} else {
		dst->smin_value = smin;
		dst->smax_value = smax;
	}
	if (dst->umin_value < src->umax_value) {
		dst->umin_value = 0;
		dst->umax_value = U64_MAX_V;
	} else {
		dst->umin_value -= src->umax_value;
		dst->umax_value -= src->umin_value;
	}
}

static void scalar32_min_max_mul(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	// Only non-negative factors of at most 16 bits are multiplied. The largest product, 0xffff *
	// 0xffff = 0xfffe0001, still fits in 32 bits, so the unsigned bounds cannot wrap.
	if (src->s32_min_value < 0 || dst->s32_min_value < 0 || src->u32_max_value > 0xffff ||
	    dst->u32_max_value > 0xffff) {
		__mark_reg32_unbounded(dst);
		return;
	}
	dst->u32_min_value *= src->u32_min_value;
	dst->u32_max_value *= src->u32_max_value;
	// The product may fit as unsigned and still have the sign bit set. The signed range then has
	// to be given up, while the unsigned one stays.
	if (dst->u32_max_value > (u32)S32_MAX_V) {
		dst->s32_min_value = S32_MIN_V;
		dst->s32_max_value = S32_MAX_V;
	} else {
		dst->s32_min_value = (s32)dst->u32_min_value;
		dst->s32_max_value = (s32)dst->u32_max_value;
	}
}

static void scalar_min_max_mul(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	// The same scheme as the 32-bit version, with factors of at most 32 bits so that the product
	// fits in 64.
	if (src->smin_value < 0 || dst->smin_value < 0 || src->umax_value > U32_MAX_V || dst->umax_value > U32_MAX_V) {
		__mark_reg64_unbounded(dst);
		return;
	}
	dst->umin_value *= src->umin_value;
	dst->umax_value *= src->umax_value;
	if (dst->umax_value > (u64)S64_MAX_V) {
		dst->smin_value = S64_MIN_V;
		dst->smax_value = S64_MAX_V;
	} else {
		dst->smin_value = (s64)dst->umin_value;
		dst->smax_value = (s64)dst->umax_value;
	}
}

/* AND and OR: the signed range is the unsigned one when neither operand can be negative. */
static void signed32_from_unsigned(struct bpf_reg_state *dst, bool nonneg)
{
	if (nonneg) {
		dst->s32_min_value = (s32)dst->u32_min_value;
		dst->s32_max_value = (s32)dst->u32_max_value;
	} else {
		dst->s32_min_value = S32_MIN_V;
		dst->s32_max_value = S32_MAX_V;
	}
}

static void signed64_from_unsigned(struct bpf_reg_state *dst, bool nonneg)
{
	if (nonneg) {
		dst->smin_value = (s64)dst->umin_value;
		dst->smax_value = (s64)dst->umax_value;
	} else {
		dst->smin_value = S64_MIN_V;
		dst->smax_value = S64_MAX_V;
	}
}

// var_off must already hold the result of the AND, while the ranges in dst are still those of the
// old operand. The three bitwise helpers and their 64-bit twins all rely on this mix.
static void scalar32_min_max_and(struct bpf_reg_state *dst, const struct bpf_reg_state *src, bool both_known)
{
	struct tnum var32_off = tnum_subreg(dst->var_off);
	if (both_known) {
		__mark_reg32_known(dst, var32_off.value);
		return;
	}
	bool nonneg = dst->s32_min_value >= 0 && src->s32_min_value >= 0;
	// The bits known to be one give the smallest possible result, and an AND cannot exceed either
	// operand. A value in 0..255 with no known bits, masked with 0x0f, gets 0..15.
	dst->u32_min_value = (u32)var32_off.value;
	dst->u32_max_value = vmin(dst->u32_max_value, src->u32_max_value);
	signed32_from_unsigned(dst, nonneg);
}

static void scalar_min_max_and(struct bpf_reg_state *dst, const struct bpf_reg_state *src, bool both_known)
{
	if (both_known) {
		__mark_reg_known(dst, dst->var_off.value);
		return;
	}
	bool nonneg = dst->smin_value >= 0 && src->smin_value >= 0;
	dst->umin_value = dst->var_off.value;
	dst->umax_value = vmin(dst->umax_value, src->umax_value);
	signed64_from_unsigned(dst, nonneg);
	__update_reg_bounds(dst);
}

static void scalar32_min_max_or(struct bpf_reg_state *dst, const struct bpf_reg_state *src, bool both_known)
{
	struct tnum var32_off = tnum_subreg(dst->var_off);
	if (both_known) {
		__mark_reg32_known(dst, var32_off.value);
		return;
	}
	bool nonneg = dst->s32_min_value >= 0 && src->s32_min_value >= 0;
	dst->u32_min_value = vmax(dst->u32_min_value, src->u32_min_value);
	dst->u32_max_value = (u32)(var32_off.value | var32_off.mask);
	signed32_from_unsigned(dst, nonneg);
}

static void scalar_min_max_or(struct bpf_reg_state *dst, const struct bpf_reg_state *src, bool both_known)
{
	if (both_known) {
		__mark_reg_known(dst, dst->var_off.value);
		return;
	}
	bool nonneg = dst->smin_value >= 0 && src->smin_value >= 0;
	// OR only sets bits, so the result is at least as large as either operand; its maximum has
	// every bit set that is not known to be zero. A value with four unknown low bits OR 0x10 gets
	// 16..31.
	dst->umin_value = vmax(dst->umin_value, src->umin_value);
	dst->umax_value = dst->var_off.value | dst->var_off.mask;
	signed64_from_unsigned(dst, nonneg);
	__update_reg_bounds(dst);
}

static void scalar32_min_max_xor(struct bpf_reg_state *dst, const struct bpf_reg_state *src, bool both_known)
{
	struct tnum var32_off = tnum_subreg(dst->var_off);
	if (both_known) {
		__mark_reg32_known(dst, var32_off.value);
		return;
	}
	bool nonneg = dst->s32_min_value >= 0 && src->s32_min_value >= 0;
	dst->u32_min_value = (u32)var32_off.value;
	dst->u32_max_value = (u32)(var32_off.value | var32_off.mask);
	signed32_from_unsigned(dst, nonneg);
}

static void scalar_min_max_xor(struct bpf_reg_state *dst, const struct bpf_reg_state *src, bool both_known)
{
	if (both_known) {
		__mark_reg_known(dst, dst->var_off.value);
		return;
	}
	bool nonneg = dst->smin_value >= 0 && src->smin_value >= 0;
	// XOR can clear bits as well as set them, so neither operand's range bounds the result and
	// both ends come from the known bits alone. The sign bit stays clear if it was clear in both
	// operands.
	dst->umin_value = dst->var_off.value;
	dst->umax_value = dst->var_off.value | dst->var_off.mask;
	signed64_from_unsigned(dst, nonneg);
	__update_reg_bounds(dst);
}

/* The unsigned 32-bit bounds of a left shift; the signed ones are lost. */
static void lsh32_bounds(struct bpf_reg_state *dst, u64 umin_val, u64 umax_val)
{
	dst->s32_min_value = S32_MIN_V;
	dst->s32_max_value = S32_MAX_V;
	// The largest value may be at most 2^(31 - shift), so that no set bit is pushed out. 5 shifted
	// by 2 passes and gives 20. Counts above 31, which come from 64-bit shifts, are caught first,
	// as 31 - umax_val would wrap.
	if (umax_val > 31 || dst->u32_max_value > 1ULL << (31 - umax_val)) {
		dst->u32_min_value = 0;
		dst->u32_max_value = U32_MAX_V;
	} else {
		dst->u32_min_value <<= umin_val;
		dst->u32_max_value <<= umax_val;
	}
}

static void scalar32_min_max_lsh(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	u32 umin_val = src->u32_min_value, umax_val = src->u32_max_value;
	struct tnum subreg = tnum_subreg(dst->var_off);

	lsh32_bounds(dst, umin_val, umax_val);
	dst->var_off = tnum_subreg(tnum_lshift(subreg, (u8)umin_val));
	// The 64-bit ranges still describe the value before the shift and must not survive it.
	// adjust_scalar_min_max_vals calls zext_32_to_64 afterwards for every 32-bit operation.
	__mark_reg64_unbounded(dst);
	__update_reg32_bounds(dst);
}

static void scalar_min_max_lsh(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	u64 umin_val = src->umin_value, umax_val = src->umax_value;

	/* A shift by exactly 32 keeps the low half's signed range: the sign-extension idiom. */
	if (umin_val == 32 && umax_val == 32 && dst->s32_max_value >= 0)
		dst->smax_value = (s64)dst->s32_max_value << 32;
	else
		dst->smax_value = S64_MAX_V;
	if (umin_val == 32 && umax_val == 32 && dst->s32_min_value >= 0)
		dst->smin_value = (s64)dst->s32_min_value << 32;
	else
		dst->smin_value = S64_MIN_V;
	if (dst->umax_value > 1ULL << (63 - umax_val)) {
		dst->umin_value = 0;
		dst->umax_value = U64_MAX_V;
	} else {
		dst->umin_value <<= umin_val;
		dst->umax_value <<= umax_val;
	}
	// This has to come after the 64-bit signed bounds above, which read the 32-bit signed bounds
	// before the shift; lsh32_bounds overwrites them.
	lsh32_bounds(dst, umin_val, umax_val);
	dst->var_off = tnum_lshift(dst->var_off, (u8)umin_val);
	__update_reg_bounds(dst);
}

static void scalar32_min_max_rsh(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	u32 umin_val = src->u32_min_value, umax_val = src->u32_max_value;
	struct tnum subreg = tnum_subreg(dst->var_off);

	// A logical shift brings zeros into the sign bit, so a negative value turns positive and the
	// old signed range says nothing about the result.
	dst->s32_min_value = S32_MIN_V;
	dst->s32_max_value = S32_MAX_V;
	dst->var_off = tnum_rshift(subreg, (u8)umin_val);
	dst->u32_min_value >>= umax_val;
	dst->u32_max_value >>= umin_val;
	__mark_reg64_unbounded(dst);
	__update_reg32_bounds(dst);
}

static void scalar_min_max_rsh(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	u64 umin_val = src->umin_value, umax_val = src->umax_value;

	dst->smin_value = S64_MIN_V;
	dst->smax_value = S64_MAX_V;
	dst->var_off = tnum_rshift(dst->var_off, (u8)umin_val);
	// The smallest result comes from the smallest value and the largest count, the largest from
	// the opposite pair. 16..64 shifted right by 2 gives 4..16.
	dst->umin_value >>= umax_val;
	dst->umax_value >>= umin_val;
	// Bits of the upper half move into the lower one, so the earlier 32-bit bounds do not apply to
	// the result.
	__mark_reg32_unbounded(dst);
	__update_reg_bounds(dst);
}

static void scalar32_min_max_arsh(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	// One count serves both ends, because adjust_scalar_min_max_vals lets only constant shift
	// counts get this far.
	u64 umin_val = src->u32_min_value;

	dst->s32_min_value = (s32)(dst->s32_min_value >> umin_val);
	dst->s32_max_value = (s32)(dst->s32_max_value >> umin_val);
	dst->var_off = tnum_arshift(tnum_subreg(dst->var_off), (u8)umin_val, 32);
	dst->u32_min_value = 0;
	dst->u32_max_value = U32_MAX_V;
	__mark_reg64_unbounded(dst);
	__update_reg32_bounds(dst);
}

static void scalar_min_max_arsh(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	u64 umin_val = src->umin_value;

	// An arithmetic shift keeps the signed order, so both ends shift alike: -8..16 by 2 gives
	// -2..4. The unsigned range is dropped and then narrowed again from var_off.
	dst->smin_value >>= umin_val;
	dst->smax_value >>= umin_val;
	dst->var_off = tnum_arshift(dst->var_off, (u8)umin_val, 64);
	dst->umin_value = 0;
	dst->umax_value = U64_MAX_V;
	__mark_reg32_unbounded(dst);
	__update_reg_bounds(dst);
}

/* Value ADD and SUB: every path through the instruction must agree that no pointer is involved. */
static int sanitize_val_alu(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];

	if (env->bypass_spec_v1 || BPF_SRC(insn->code) == BPF_K)
		return 0;
	// The same aux fields hold the masking that sanitize_ptr_alu commits. If another path used
	// this instruction on a pointer, a plain value here is a conflict, and the reverse order is
	// refused in update_alu_sanitation_state.
	if (aux->alu_state && (aux->alu_state != BPF_ALU_NON_POINTER || aux->alu_limit != 0)) {
		bpf_verifier_log_write(env,
				       "R%d tried to %s from different maps, paths or scalars, "
				       "pointer arithmetic with it prohibited for !root\n",
				       insn->dst_reg(), BPF_OP(insn->code) == BPF_ADD ? "add" : "sub");
		return -EACCES;
	}
	aux->alu_state = BPF_ALU_NON_POINTER;
	aux->alu_limit = 0;
	return 0;
}

// src_reg is passed by value on purpose. Source and destination may be the same register, and the
// helpers change dst's bounds one by one while still reading src's.
static int adjust_scalar_min_max_vals(struct bpf_verifier_env *env, const struct bpf_insn *insn,
				      struct bpf_reg_state *dst_reg, struct bpf_reg_state src_reg)
{
	u8 opcode = BPF_OP(insn->code);
	bool alu32 = BPF_CLASS(insn->code) != BPF_ALU64;
	bool src_known, dst_known;

	if (alu32) {
		// A 32-bit operation looks only at the low half, so an operand counts as known even when
		// its upper bits are not.
		src_known = tnum_subreg_is_const(src_reg.var_off);
		dst_known = tnum_subreg_is_const(dst_reg->var_off);
		if ((src_known && (src_reg.s32_min_value != src_reg.s32_max_value ||
				   src_reg.u32_min_value != src_reg.u32_max_value)) ||
		    src_reg.s32_min_value > src_reg.s32_max_value || src_reg.u32_min_value > src_reg.u32_max_value) {
			/* Impossible bounds come from a dead branch: nothing is known. */
			__mark_reg_unknown(env, dst_reg);
			return 0;
		}
	} else {
		src_known = tnum_is_const(src_reg.var_off);
		dst_known = tnum_is_const(dst_reg->var_off);
		if ((src_known &&
		     (src_reg.smin_value != src_reg.smax_value || src_reg.umin_value != src_reg.umax_value)) ||
		    src_reg.smin_value > src_reg.smax_value || src_reg.umin_value > src_reg.umax_value) {
			__mark_reg_unknown(env, dst_reg);
			return 0;
		}
	}
	// Only ADD, SUB and AND can work with a source that is a range. For the other operations an
	// unknown source makes the result unknown, so the helpers for OR, XOR and the shifts are
	// reached with a constant source.
	if (!src_known && opcode != BPF_ADD && opcode != BPF_SUB && opcode != BPF_AND) {
		__mark_reg_unknown(env, dst_reg);
		return 0;
	}
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		int err = sanitize_val_alu(env, insn);
		if (err)
			return err;
	}

	bool both_known = src_known && dst_known;
	switch (opcode) {
	case BPF_ADD:
		scalar32_min_max_add(dst_reg, &src_reg);
		scalar_min_max_add(dst_reg, &src_reg);
		dst_reg->var_off = tnum_add(dst_reg->var_off, src_reg.var_off);
		break;
	case BPF_SUB:
		scalar32_min_max_sub(dst_reg, &src_reg);
		scalar_min_max_sub(dst_reg, &src_reg);
		dst_reg->var_off = tnum_sub(dst_reg->var_off, src_reg.var_off);
		break;
	case BPF_MUL:
		dst_reg->var_off = tnum_mul(dst_reg->var_off, src_reg.var_off);
		scalar32_min_max_mul(dst_reg, &src_reg);
		scalar_min_max_mul(dst_reg, &src_reg);
		break;
	// Here var_off comes first, unlike for ADD and SUB, because the bitwise helpers derive their
	// bounds from the new known bits.
	case BPF_AND:
		dst_reg->var_off = tnum_and(dst_reg->var_off, src_reg.var_off);
		scalar32_min_max_and(dst_reg, &src_reg, both_known);
		scalar_min_max_and(dst_reg, &src_reg, both_known);
		break;
	case BPF_OR:
		dst_reg->var_off = tnum_or(dst_reg->var_off, src_reg.var_off);
		scalar32_min_max_or(dst_reg, &src_reg, both_known);
		scalar_min_max_or(dst_reg, &src_reg, both_known);
		break;
	case BPF_XOR:
		dst_reg->var_off = tnum_xor(dst_reg->var_off, src_reg.var_off);
		scalar32_min_max_xor(dst_reg, &src_reg, both_known);
		scalar_min_max_xor(dst_reg, &src_reg, both_known);
		break;
	case BPF_LSH:
	case BPF_RSH:
	case BPF_ARSH: {
		u64 width = alu32 ? 32 : 64;
		// For a 32-bit shift only the low half of the count is known constant; unknown upper bits
		// can still make umax_value large and end here. Past this test the count is below the
		// width, which the helpers need for expressions such as 63 - umax_val.
		if (src_reg.umax_value >= width) {
			/* Such a shift is defined only by the runtime: nothing is known. */
			mark_reg_unknown(env, cur_regs(env), insn->dst_reg());
			break;
		}
		if (opcode == BPF_LSH)
			alu32 ? scalar32_min_max_lsh(dst_reg, &src_reg) : scalar_min_max_lsh(dst_reg, &src_reg);
		else if (opcode == BPF_RSH)
			alu32 ? scalar32_min_max_rsh(dst_reg, &src_reg) : scalar_min_max_rsh(dst_reg, &src_reg);
		else
			alu32 ? scalar32_min_max_arsh(dst_reg, &src_reg) : scalar_min_max_arsh(dst_reg, &src_reg);
		break;
	}
	default:
		mark_reg_unknown(env, cur_regs(env), insn->dst_reg());
		break;
	}
	if (alu32)
		zext_32_to_64(dst_reg);
	// The helpers narrow the ranges and the known bits separately. This last step lets each
	// tighten the others, so it must follow the width change above.
	reg_bounds_sync(dst_reg);
	return 0;
}

// Sorts the operands into pointer and scalar and passes them on: one pointer goes to
// adjust_ptr_min_max_vals with the pointer first, two scalars go to adjust_scalar_min_max_vals.
// Two pointers are refused, except for a subtraction where pointer leaks are allowed, which yields
// an unknown scalar.
static int adjust_reg_min_max_vals(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg()], *src_reg = nullptr, off_reg;
	const struct bpf_reg_state *ptr_reg = nullptr;
	u8 opcode = BPF_OP(insn->code);

	if (dst_reg->type != SCALAR_VALUE)
		ptr_reg = dst_reg;
	else
		/* The result is no longer the value other registers share. */
		dst_reg->id = 0;

	if (BPF_SRC(insn->code) == BPF_X) {
		src_reg = &regs[insn->src_reg()];
		if (src_reg->type != SCALAR_VALUE) {
			if (dst_reg->type != SCALAR_VALUE) {
				if (opcode == BPF_SUB && env->allow_ptr_leaks) {
					mark_reg_unknown(env, regs, insn->dst_reg());
					return 0;
				}
				bpf_verifier_log_write(env, "R%d pointer %s pointer prohibited\n", insn->dst_reg(),
						       alu_op_names[opcode >> 4]);
				return -EACCES;
			}
			// The bounds of the moved pointer follow from this scalar, so its exact range matters
			// and it is marked precise. The same is done below when the scalar is the source.
			int err = mark_chain_precision(env, insn->dst_reg());
			if (err)
				return err;
			return adjust_ptr_min_max_vals(env, insn, src_reg, dst_reg);
		}
		if (ptr_reg) {
			int err = mark_chain_precision(env, insn->src_reg());
			if (err)
				return err;
			return adjust_ptr_min_max_vals(env, insn, dst_reg, src_reg);
		}
		// If the old destination had to be precise, the result depends just as much on the source,
		// which must then be precise too.
		if (dst_reg->precise) {
			int err = mark_chain_precision(env, insn->src_reg());
			if (err)
				return err;
		}
	} else {
		// An immediate is wrapped in a temporary scalar register so that both kinds of source
		// share one path. It is sign-extended to 64 bits: -1 becomes all ones.
		memset(&off_reg, 0, sizeof(off_reg));
		off_reg.type = SCALAR_VALUE;
		__mark_reg_known(&off_reg, (u64)(s64)insn->imm);
		src_reg = &off_reg;
		if (ptr_reg)
			return adjust_ptr_min_max_vals(env, insn, ptr_reg, src_reg);
	}
	if (WARN_ON_ONCE(!src_reg)) {
		bpf_verifier_log_write(env, "verifier internal error: no src_reg\n");
		return -EINVAL;
	}
	return adjust_scalar_min_max_vals(env, insn, dst_reg, *src_reg);
}

/* A scalar without an id whose value is not known gets one before it is shared. */
static bool needs_id(const struct bpf_reg_state *src)
{
	// Constants need no id, as their value is already known exactly and a later comparison could
	// teach nothing about a copy.
	return src->type == SCALAR_VALUE && !src->id && !tnum_is_const(src->var_off);
}

/* The 32-bit sign-extending move: the low size bytes, sign-extended within 32 bits. */
static void coerce_subreg_to_size_sx(struct bpf_reg_state *reg, int size)
{
	// With size 1, the constant 0x180 keeps only 0x80, which sign-extends to -128, so var_off
	// becomes 0xffffff80.
	if (tnum_is_const(reg->var_off)) {
		u64 v = reg->var_off.value;
		s32 s = size == 1 ? (s8)v : (s16)v;
		reg->var_off = tnum_const((u32)s);
		reg->s32_min_value = reg->s32_max_value = s;
		reg->u32_min_value = reg->u32_max_value = (u32)s;
		return;
	}
	int bits = size * 8;
	s32 smax = reg->s32_max_value, smin = reg->s32_min_value;
	s32 a = size == 1 ? (s8)smin : (s16)smin, b = size == 1 ? (s8)smax : (s16)smax;
	// The range survives only if the bits above the kept part are equal at both ends and both
	// truncated ends have the same sign. For size 1, 0x101..0x105 becomes 1..5. But 0x7e..0x81
	// would run from 126 across to -127, so it falls through to the full range below.
	if ((smax >> bits) == (smin >> bits) && (a >= 0) == (b >= 0)) {
		s32 lo = vmin(a, b), hi = vmax(a, b);
		reg->s32_min_value = lo;
		reg->s32_max_value = hi;
		reg->u32_min_value = (u32)lo;
		reg->u32_max_value = (u32)hi;
		reg->var_off = tnum_subreg(tnum_range((u64)(s64)lo, (u64)(s64)hi));
		return;
	}
	reg->s32_min_value = size == 1 ? -128 : -32768;
	reg->s32_max_value = size == 1 ? 127 : 32767;
	reg->u32_min_value = 0;
	reg->u32_max_value = U32_MAX_V;
	reg->var_off = tnum_subreg(tnum_unknown);
}

// Runs after check_alu_op has checked the encoding and both operands. dst was marked written
// without losing its value, which matters when a register is moved onto itself.
static int check_mov(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg()];
	bool alu64 = BPF_CLASS(insn->code) == BPF_ALU64;
	s16 off = insn->off;

	if (BPF_SRC(insn->code) == BPF_K) {
		// This wipes whatever dst held, such as a pointer's type-specific state, before the
		// constant is set.
		__mark_reg_unknown(env, dst_reg);
		dst_reg->type = SCALAR_VALUE;
		__mark_reg_known(dst_reg, alu64 ? (u64)(s64)insn->imm : (u64)(u32)insn->imm);
		return 0;
	}

	struct bpf_reg_state *src_reg = &regs[insn->src_reg()];
	if (alu64) {
		// A full copy gives both registers the same id, so that what is learned about one of them
		// later can be applied to the other.
		if (off == 0) {
			if (needs_id(src_reg))
				src_reg->id = ++env->id_gen;
			copy_register_state(dst_reg, src_reg);
			dst_reg->live |= REG_LIVE_WRITTEN;
			dst_reg->subreg_def = 0;
			return 0;
		}
		if (src_reg->type != SCALAR_VALUE) {
			if (!env->allow_ptr_leaks) {
				bpf_verifier_log_write(env, "R%d sign-extension part of pointer\n", insn->src_reg());
				return -EACCES;
			}
			mark_reg_unknown(env, regs, insn->dst_reg());
			return 0;
		}
		// If the sign bit of the kept part is certainly clear, the extension changes nothing and
		// the copy may share the id. For off 8 the largest such value is 127; 128 would become
		// -128.
		bool no_sext = src_reg->umax_value < (1ULL << (off - 1));
		if (no_sext && needs_id(src_reg))
			src_reg->id = ++env->id_gen;
		copy_register_state(dst_reg, src_reg);
		if (!no_sext)
			dst_reg->id = 0;
		coerce_reg_to_size_sx(dst_reg, off / 8);
		dst_reg->live |= REG_LIVE_WRITTEN;
		dst_reg->subreg_def = 0;
		return 0;
	}

	if (src_reg->type != SCALAR_VALUE) {
		if (!env->allow_ptr_leaks) {
			bpf_verifier_log_write(env, "R%d partial copy of pointer\n", insn->src_reg());
			return -EACCES;
		}
		mark_reg_unknown(env, regs, insn->dst_reg());
	} else if (off == 0) {
		// A 32-bit move zeroes the upper half, which leaves the value unchanged only if it already
		// fits in 32 bits. Only then may source and copy share an id.
		bool is_src_reg_u32 = src_reg->umax_value <= U32_MAX_V;
		if (is_src_reg_u32 && needs_id(src_reg))
			src_reg->id = ++env->id_gen;
		copy_register_state(dst_reg, src_reg);
		/* Upper bits go: the copy no longer equals the source. */
		if (!is_src_reg_u32)
			dst_reg->id = 0;
		dst_reg->live |= REG_LIVE_WRITTEN;
		// The copy brought src's subreg_def along, so the mark of this instruction as a 32-bit
		// definition has to be written again.
		dst_reg->subreg_def = (s32)env->insn_idx + 1;
	} else {
		bool no_sext = src_reg->umax_value < (1ULL << (off - 1));
		if (no_sext && needs_id(src_reg))
			src_reg->id = ++env->id_gen;
		copy_register_state(dst_reg, src_reg);
		if (!no_sext)
			dst_reg->id = 0;
		dst_reg->live |= REG_LIVE_WRITTEN;
		dst_reg->subreg_def = (s32)env->insn_idx + 1;
		coerce_subreg_to_size_sx(dst_reg, off / 8);
	}
	// Every 32-bit register move ends here, the partial pointer copy included, so the result is
	// always treated as zero-extended.
	zext_32_to_64(dst_reg);
	reg_bounds_sync(dst_reg);
	return 0;
}

// Checks that unused encoding fields are zero, then the source operands, then the destination, and
// only then computes the result. Returns 0 or a negative error, with the message already logged.
int check_alu_op(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	u8 opcode = BPF_OP(insn->code);
	bool alu64 = BPF_CLASS(insn->code) == BPF_ALU64;
	int err;

	if (opcode == BPF_END || opcode == BPF_NEG) {
		if (opcode == BPF_NEG) {
			if (BPF_SRC(insn->code) != BPF_K || insn->src_reg() != BPF_REG_0 || insn->off != 0 ||
			    insn->imm != 0) {
				bpf_verifier_log_write(env, "BPF_NEG uses reserved fields\n");
				return -EINVAL;
			}
		} else if (insn->src_reg() != BPF_REG_0 || insn->off != 0 ||
			   (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) ||
			   (alu64 && BPF_SRC(insn->code) != BPF_TO_LE)) {
			bpf_verifier_log_write(env, "BPF_END uses reserved fields\n");
			return -EINVAL;
		}
		// The operand is both read and written. The read check comes first, since the DST_OP check
		// at the end makes the register an unknown scalar: the values of negation and byte swaps
		// are not tracked.
		err = check_reg_arg(env, insn->dst_reg(), SRC_OP);
		if (err)
			return err;
		if (!env->allow_ptr_leaks && cur_regs(env)[insn->dst_reg()].type != SCALAR_VALUE) {
			bpf_verifier_log_write(env, "R%d pointer arithmetic prohibited\n", insn->dst_reg());
			return -EACCES;
		}
		return check_reg_arg(env, insn->dst_reg(), DST_OP);
	}
	if (opcode == BPF_MOV) {
		if (BPF_SRC(insn->code) == BPF_X) {
			s16 off = insn->off;
			// For a register move off is the number of low bits to sign-extend, and 0 means a
			// plain move. Extending from 32 bits makes sense only for a 64-bit destination.
			bool off_ok = off == 0 || off == 8 || off == 16 || (alu64 && off == 32);
			if (insn->imm != 0 || !off_ok) {
				bpf_verifier_log_write(env, "BPF_MOV uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(env, insn->src_reg(), SRC_OP);
			if (err)
				return err;
		} else if (insn->src_reg() != BPF_REG_0 || insn->off != 0) {
			bpf_verifier_log_write(env, "BPF_MOV uses reserved fields\n");
			return -EINVAL;
		}
		// The value is kept at this point because src and dst may be the same register; marking it
		// unknown would destroy the source before check_mov copies it.
		err = check_reg_arg(env, insn->dst_reg(), DST_OP_NO_MARK);
		if (err)
			return err;
		return check_mov(env, insn);
	}
	if (opcode > BPF_END) {
		bpf_verifier_log_write(env, "invalid BPF_ALU opcode %x\n", opcode);
		return -EINVAL;
	}

	/* Offset 1 selects the signed division and remainder; nothing else uses it. */
	bool bad_off = insn->off > 1 || (insn->off == 1 && opcode != BPF_DIV && opcode != BPF_MOD);
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0 || bad_off) {
			bpf_verifier_log_write(env, "BPF_ALU uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->src_reg(), SRC_OP);
		if (err)
			return err;
	} else if (insn->src_reg() != BPF_REG_0 || bad_off) {
		bpf_verifier_log_write(env, "BPF_ALU uses reserved fields\n");
		return -EINVAL;
	}
	// In these two-operand operations the destination is also an input, so it must be readable
	// before it is marked as written.
	err = check_reg_arg(env, insn->dst_reg(), SRC_OP);
	if (err)
		return err;
	if ((opcode == BPF_MOD || opcode == BPF_DIV) && BPF_SRC(insn->code) == BPF_K && insn->imm == 0) {
		bpf_verifier_log_write(env, "div by zero\n");
		return -EINVAL;
	}
	if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) && BPF_SRC(insn->code) == BPF_K) {
		u32 size = alu64 ? 64 : 32;
		// The unsigned cast lets one comparison catch negative counts as well: -1 becomes
		// 0xffffffff, far above 64.
		if ((u32)insn->imm >= size) {
			bpf_verifier_log_write(env, "invalid shift %d\n", (int)insn->imm);
			return -EINVAL;
		}
	}
	// The old value of dst is still the left operand, so it is left in place for
	// adjust_reg_min_max_vals to replace.
	err = check_reg_arg(env, insn->dst_reg(), DST_OP_NO_MARK);
	if (err)
		return err;
	return adjust_reg_min_max_vals(env, insn);
}
