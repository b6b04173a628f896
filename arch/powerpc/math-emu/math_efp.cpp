// The SPE's embedded floating-point instructions redone in software when
// the core hands them back (the data exception), and the correction of its
// truncated results in the directed rounding modes (the round exception).
// The caller has saved the live SPE state: upper halves come from the
// thread, lower halves from the frame.
#include <arch/spe_fp.h>
#include <arch/sstep.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

// Both entry points, spe_fp_emulate and spe_fp_round, fetch the user instruction, split it into
// class, operation and registers, and work on the saved register image. Emulation looks the code
// up in spe_forms, computes with single_op per 32-bit element or double_op on the whole pair, then
// stores rD or a condition field and folds the raised flags into SPEFSCR. Rounding computes
// nothing afresh: it moves the result already in rD by one unit. Both return a negative errno, 0,
// or 1 when the task enabled the exception. spefscr_last carries the sticky bits from one
// emulation to the next.
bool spe_a005_erratum;

bool spe_a005_erratum_pvr(u32 pvr)
{
	u32 version = pvr >> 16, major = (pvr >> 4) & 0xf, minor = pvr & 0xf;
	// Only these two core versions can match. For example 0x80210022 is major 2, minor 2 and
	// matches, while 0x80210023 does not.
	if (version != 0x8020 && version != 0x8021)
		return false;
	if (major == 2)
		return minor < 3;
	return minor == 0 && (major == 1 || major == 3 || major == 4 || major == 5);
}

int spe_emulation_init(void)
{
	// Cached once for spe_fp_emulate; until this initcall has run the flag is false and an
	// unlisted code is reported as unsupported.
	spe_a005_erratum = spe_a005_erratum_pvr((u32)mfspr(SPRN_PVR));
	return 0;
}
late_initcall(spe_emulation_init);

namespace {

enum spe_form : u8 { NOTEMU = 0, AB, A, B, CR };

// Operand forms by function code - 0x280.
constexpr struct spe_form_table {
	// Covers 0x280 to 0x2fa, the last listed code, so a new code above that needs a larger array.
	u8 form[123];
	// Zeroing the array first makes every code absent from the list NOTEMU.
	constexpr spe_form_table() : form()
	{
		const struct {
			u16 code;
			u8 form;
		} list[] = {
			{0x280, AB}, {0x281, AB}, {0x284, A},  {0x285, A},  {0x286, A},  {0x288, AB}, {0x289, AB},
			{0x28c, CR}, {0x28d, CR}, {0x28e, CR}, {0x294, B},  {0x295, B},  {0x296, B},  {0x297, B},
			{0x298, B},  {0x29a, B},  {0x2c0, AB}, {0x2c1, AB}, {0x2c4, A},  {0x2c5, A},  {0x2c6, A},
			{0x2c8, AB}, {0x2c9, AB}, {0x2cc, CR}, {0x2cd, CR}, {0x2ce, CR}, {0x2cf, B},  {0x2d1, B},
			{0x2d4, B},  {0x2d5, B},  {0x2d6, B},  {0x2d7, B},  {0x2d8, B},  {0x2da, B},  {0x2e0, AB},
			{0x2e1, AB}, {0x2e4, A},  {0x2e5, A},  {0x2e6, A},  {0x2e8, AB}, {0x2e9, AB}, {0x2ea, B},
			{0x2eb, B},  {0x2ec, CR}, {0x2ed, CR}, {0x2ee, CR}, {0x2ef, B},  {0x2f4, B},  {0x2f5, B},
			{0x2f6, B},  {0x2f7, B},  {0x2f8, B},  {0x2fa, B},
		};
		for (const auto &e : list)
			form[e.code - 0x280] = e.form;
	}
} spe_forms;

// Bits 5 to 7 of the instruction word. Code 0x2cf gives class 6 (SINGLE) and operation 0x0f
// (OP_CVT); code 0x2e0 gives class 7 and operation 0.
enum spe_class { VECTOR = 4, SINGLE = 6, DOUBLE = 7 };

// Function codes within a class (the low five bits).
enum spe_op {
	OP_ADD = 0x00,
	OP_SUB = 0x01,
	OP_ABS = 0x04,
	OP_NABS = 0x05,
	OP_NEG = 0x06,
	OP_MUL = 0x08,
	OP_DIV = 0x09,
	OP_CTUIDZ = 0x0a,
	OP_CTSIDZ = 0x0b,
	OP_CMPGT = 0x0c,
	OP_CMPLT = 0x0d,
	OP_CMPEQ = 0x0e,
	OP_CVT = 0x0f, // efscfd, efdcfs
	OP_CFSI = 0x11,
	OP_CTUI = 0x14,
	OP_CTSI = 0x15,
	OP_CTUF = 0x16,
	OP_CTSF = 0x17,
	OP_CTUIZ = 0x18,
	OP_CTSIZ = 0x1a,
};

// Exponent all ones, fraction nonzero, quiet bit clear: 0x7f800001 is signaling, 0x7fc00000 is
// quiet and 0x7f800000 is infinity.
bool f32_snan(u32 v) { return (v & 0x7f800000U) == 0x7f800000U && (v & 0x7fffff) && !(v & 0x400000); }
bool f64_snan(u64 v)
{
	return (v & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (v & 0xfffffffffffffULL) &&
	       !(v & 0x8000000000000ULL);
}

bool compare_holds(int op, int r)
{
	// A result that is none of the three, as for unordered operands, makes every comparison false.
	return (op == OP_CMPGT && r == FP_CMP_GT) || (op == OP_CMPLT && r == FP_CMP_LT) || (op == OP_CMPEQ && r == FP_CMP_EQ);
}

// One single-precision element; false for a code the class does not have.
bool single_op(int op, u32 a, u32 b, int rm, unsigned int *ex, u32 *out, bool *holds)
{
	switch (op) {
	case OP_ADD: *out = fp32_add(a, b, rm, ex); return true;
	case OP_SUB: *out = fp32_sub(a, b, rm, ex); return true;
	case OP_MUL: *out = fp32_mul(a, b, rm, ex); return true;
	case OP_DIV: *out = fp32_div(a, b, rm, ex); return true;
	case OP_ABS:
	case OP_NABS:
	case OP_NEG:
		// Sign operations are pure bit changes, so a NaN passes through with its payload and only
		// the flag records it.
		if (f32_snan(a))
			*ex |= FP_EX_INVALID;
		*out = op == OP_ABS ? a & 0x7fffffffU : op == OP_NABS ? a | 0x80000000U : a ^ 0x80000000U;
		return true;
	// Comparisons set *holds and leave *out as the caller preset it.
	case OP_CMPGT:
	case OP_CMPLT:
	case OP_CMPEQ:
		*holds = compare_holds(op, fp32_compare(a, b, ex));
		return true;
	case OP_CFSI: *out = fp32_from_int((s32)b, rm, ex); return true;
	case OP_CTUI: *out = fp32_to_int(b, rm, false, 0, ex); return true;
	case OP_CTSI: *out = fp32_to_int(b, rm, true, 0, ex); return true;
	case OP_CTUF: *out = fp32_to_int(b, rm, false, 32, ex); return true;
	case OP_CTSF: *out = fp32_to_int(b, rm, true, 31, ex); return true;
	// The Z forms round toward zero whatever mode SPEFSCR selects, so rm is not passed on.
	case OP_CTUIZ: *out = fp32_to_int(b, FP_RND_ZERO, false, 0, ex); return true;
	case OP_CTSIZ: *out = fp32_to_int(b, FP_RND_ZERO, true, 0, ex); return true;
	default: return false;
	}
}

// *out is an input too: the caller must preload it with the old rD, because the 32-bit conversions
// merge into it.
bool double_op(int op, u64 a, u64 b, int rm, unsigned int *ex, u64 *out, bool *holds)
{
	u64 low_only = *out & 0xffffffff00000000ULL; // 32-bit results keep rD's upper word
	switch (op) {
	case OP_ADD: *out = fp64_add(a, b, rm, ex); return true;
	case OP_SUB: *out = fp64_sub(a, b, rm, ex); return true;
	case OP_MUL: *out = fp64_mul(a, b, rm, ex); return true;
	case OP_DIV: *out = fp64_div(a, b, rm, ex); return true;
	case OP_ABS:
	case OP_NABS:
	case OP_NEG: {
		const u64 s = 1ULL << 63;
		if (f64_snan(a))
			*ex |= FP_EX_INVALID;
		*out = op == OP_ABS ? a & ~s : op == OP_NABS ? a | s : a ^ s;
		return true;
	}
	case OP_CMPGT:
	case OP_CMPLT:
	case OP_CMPEQ:
		*holds = compare_holds(op, fp64_compare(a, b, ex));
		return true;
	// The source is a single in the lower word; the upper half of b is ignored.
	case OP_CVT: *out = fp32_to_fp64((u32)b, ex); return true;
	case OP_CTUIDZ: *out = fp64_to_int64(b, false, ex); return true;
	case OP_CTSIDZ: *out = fp64_to_int64(b, true, ex); return true;
	case OP_CTUI: *out = low_only | fp64_to_int(b, rm, false, 0, ex); return true;
	case OP_CTSI: *out = low_only | fp64_to_int(b, rm, true, 0, ex); return true;
	case OP_CTUF: *out = low_only | fp64_to_int(b, rm, false, 32, ex); return true;
	case OP_CTSF: *out = low_only | fp64_to_int(b, rm, true, 31, ex); return true;
	case OP_CTUIZ: *out = low_only | fp64_to_int(b, FP_RND_ZERO, false, 0, ex); return true;
	case OP_CTSIZ: *out = low_only | fp64_to_int(b, FP_RND_ZERO, true, 0, ex); return true;
	default: return false;
	}
}

u64 spe_reg(const struct pt_regs *regs, unsigned int n)
{
	// The halves live in different places, and the upper one belongs to current, so regs must be
	// the current task's frame.
	return ((u64)current->thread.evr[n] << 32) | (u32)regs->gpr[n];
}

void spe_reg_set(struct pt_regs *regs, unsigned int n, u64 v)
{
	current->thread.evr[n] = (unsigned long)(v >> 32);
	regs->gpr[n] = (unsigned long)(u32)v;
}

unsigned int sticky_of(unsigned int ex)
{
	// Vector operations gather both elements' flags in one ex, so a sticky bit does not tell which
	// element raised it.
	return ((ex & FP_EX_INEXACT) ? SPEFSCR_FINXS : 0) | ((ex & FP_EX_INVALID) ? SPEFSCR_FINVS : 0) |
	       ((ex & FP_EX_DIVZERO) ? SPEFSCR_FDBZS : 0) | ((ex & FP_EX_UNDERFLOW) ? SPEFSCR_FUNFS : 0) |
	       ((ex & FP_EX_OVERFLOW) ? SPEFSCR_FOVFS : 0);
}

// Whether the task enabled an exception this instruction raised.
int enabled_exception(unsigned int ex)
{
	unsigned long mode = current->thread.fpexc_mode;
	// Without software enabling, the individual enable bits are ignored and nothing is reported.
	if (!(mode & PR_FP_EXC_SW_ENABLE))
		return 0;
	if (((ex & FP_EX_DIVZERO) && (mode & PR_FP_EXC_DIV)) || ((ex & FP_EX_OVERFLOW) && (mode & PR_FP_EXC_OVF)) ||
	    ((ex & FP_EX_UNDERFLOW) && (mode & PR_FP_EXC_UND)) || ((ex & FP_EX_INEXACT) && (mode & PR_FP_EXC_RES)) ||
	    ((ex & FP_EX_INVALID) && (mode & PR_FP_EXC_INV)))
		return 1;
	return 0;
}

void set_cr_field(struct pt_regs *regs, unsigned int crf, u32 value)
{
	// Field 0 is the most significant nibble: crf 0 shifts by 28, crf 7 by 0. The value must fit
	// in four bits.
	unsigned int shift = (7 - crf) * 4;
	regs->ccr = (regs->ccr & ~(0xfUL << shift)) | ((unsigned long)value << shift);
}

int read_spe_insn(struct pt_regs *regs, u32 *word)
{
	if (user_insn_read(regs, word))
		return -EFAULT;
	// The primary opcode must be 4; any other instruction is refused before its fields are
	// interpreted.
	return (*word >> 26) == 4 ? 0 : -EINVAL;
}

} // namespace

int spe_fp_emulate(struct pt_regs *regs)
{
	u32 word;
	int err = read_spe_insn(regs, &word);
	if (err)
		return err;
	u32 func = word & 0x7ff;
	// The range test must come before the lookup, since func can be anything from 0 to 0x7ff.
	u8 form = func >= 0x280 && func < 0x280 + sizeof(spe_forms.form) ? spe_forms.form[func - 0x280] : (u8)NOTEMU;
	if (form == NOTEMU) {
		// On affected cores an unlisted instruction is not an error: nip is moved back one
		// instruction and success returned.
		if (spe_a005_erratum) {
			regs->nip -= 4;
			return 0;
		}
		printk(KERN_ERR "\nOoops! IEEE-754 compliance handler encountered un-supported instruction.\ninst code: %08lx\n",
		       (unsigned long)word);
		return -ENOSYS;
	}
	unsigned int rd = (word >> 21) & 0x1f, ra = (word >> 16) & 0x1f, rb = (word >> 11) & 0x1f;
	struct thread_struct *t = &current->thread;
	u64 vd = spe_reg(regs, rd), va = spe_reg(regs, ra), vb = spe_reg(regs, rb);
	t->spefscr = mfspr(SPRN_SPEFSCR);
	// The mode field is used unshifted as the FP_RND_* value, so the two encodings must agree.
	int rm = (int)(t->spefscr & SPEFSCR_FRMC);
	int op = (int)(func & 0x1f);
	unsigned int ex = 0;
	bool known, holds = false, holds_hi = false;

	switch ((word >> 5) & 7) {
	case SINGLE: {
		u32 out = (u32)vd;
		// Handled here because the source is the full 64-bit rB, which single_op cannot take.
		if (op == OP_CVT) {
			out = fp64_to_fp32(vb, rm, &ex);
			known = true;
		} else {
			known = single_op(op, (u32)va, (u32)vb, rm, &ex, &out, &holds);
		}
		// Scalar single results replace only the lower word; the upper half of rD survives.
		vd = (vd & 0xffffffff00000000ULL) | out;
		if (form == CR)
			set_cr_field(regs, (word >> 23) & 7, holds ? 4 : 0);
		break;
	}
	case VECTOR: {
		u32 hi = (u32)(vd >> 32), lo = (u32)vd;
		// Both elements run the same operation, so if the first is unknown the second need not be
		// tried.
		known = single_op(op, (u32)(va >> 32), (u32)(vb >> 32), rm, &ex, &hi, &holds_hi) &&
			single_op(op, (u32)va, (u32)vb, rm, &ex, &lo, &holds);
		vd = ((u64)hi << 32) | lo;
		// The bits are high, low, either, both: a comparison true only in the high element gives 8
		// + 2 = 10.
		if (form == CR)
			set_cr_field(regs, (word >> 23) & 7,
				     ((u32)holds_hi << 3) | ((u32)holds << 2) | ((u32)(holds_hi || holds) << 1) |
					     (u32)(holds_hi && holds));
		break;
	}
	case DOUBLE:
		known = double_op(op, va, vb, rm, &ex, &vd, &holds);
		if (form == CR)
			set_cr_field(regs, (word >> 23) & 7, holds ? 4 : 0);
		break;
	default:
		return -EINVAL;
	}
	if (!known)
		return -EINVAL;

	// An invalid or underflow bit the core set for this instruction alone is
	// dropped unless the emulation raised it too or it stood after the last one.
	unsigned long fscr = (t->spefscr & (t->spefscr_last | ~(unsigned long)(SPEFSCR_FINVS | SPEFSCR_FUNFS))) | sticky_of(ex);
	mtspr(SPRN_SPEFSCR, fscr);
	// The saved value and spefscr_last must equal what was written to the register, or the next
	// emulation would misjudge which sticky bits are old.
	t->spefscr = t->spefscr_last = fscr;
	// In a comparison the rD bits hold the condition field number, so writing rD would overwrite
	// an unrelated register.
	if (form != CR)
		spe_reg_set(regs, rd, vd);
	return enabled_exception(ex);
}

// One unit in the last place toward the rounding mode, on a 32-bit word.
static u32 round_word(u32 w, bool negative, bool is_float, bool up)
{
	// The word was truncated toward zero, so going up changes only non-negative values; a negative
	// one is already the upper neighbour.
	if (up)
		return negative ? w : w + 1;
	if (!negative)
		return w;
	// Floats are sign and magnitude, so more negative means w + 1. Integers are two's complement:
	// -2.5 truncated to 0xfffffffe becomes 0xfffffffd, which is -3.
	return is_float ? w + 1 : w - 1;
}

int spe_fp_round(struct pt_regs *regs)
{
	u32 word;
	int err = read_spe_insn(regs, &word);
	if (err)
		return err;
	u32 func = word & 0x7ff;
	int op = (int)(func & 0x1f);
	unsigned int cls = (word >> 5) & 7;
	unsigned int rd = (word >> 21) & 0x1f, rb = (word >> 11) & 0x1f;
	struct thread_struct *t = &current->thread;

	// Comparisons have no rounded result to adjust.
	if (op == OP_CMPGT || op == OP_CMPLT || op == OP_CMPEQ)
		return -ENOSYS;
	t->spefscr = mfspr(SPRN_SPEFSCR);
	// Guard and sticky bits record what truncation discarded; when both are clear the element is
	// exact and must not be moved.
	bool lo_inexact = t->spefscr & (SPEFSCR_FG | SPEFSCR_FX), hi_inexact = t->spefscr & (SPEFSCR_FGH | SPEFSCR_FXH);
	if (!lo_inexact && (!hi_inexact || cls != VECTOR))
		return 0;

	u32 lo = (u32)regs->gpr[rd], hi = (u32)t->evr[rd];
	bool s_lo = lo >> 31, s_hi = hi >> 31, is_float = false;
	switch (op) {
	// Truncation is the result these forms ask for, so it stands in every mode.
	case OP_CTUIZ:
	case OP_CTSIZ:
		return 0;
	case OP_CTUIDZ:
	case OP_CTSIDZ:
		if (cls == DOUBLE)
			return 0;
		is_float = true;
		break;
	case OP_CTUI:
	case OP_CTUF:
		// Bit 31 of an unsigned result is magnitude: 0x80000000 is 2^31, not a negative number.
		s_lo = s_hi = false;
		break;
	case OP_CTSI:
	case OP_CTSF:
		// A zero result keeps the sign of the value it came from.
		if (cls == DOUBLE) {
			// The double branch below takes its sign from s_hi even for a 32-bit result. With
			// -0.25 rounded down, lo is 0, the sign comes from rB's upper word, and the result
			// becomes 0xffffffff, or -1.
			s_hi = s_lo;
			if (!lo)
				s_hi = (u32)t->evr[rb] >> 31;
		} else {
			if (!lo)
				s_lo = (u32)regs->gpr[rb] >> 31;
			if (cls == VECTOR && !hi)
				s_hi = (u32)t->evr[rb] >> 31;
		}
		break;
	default:
		is_float = true;
		break;
	}
	// The core rounds to nearest and toward zero itself; this is +inf (2) or -inf.
	bool up = (t->spefscr & SPEFSCR_FRMC) == FP_RND_UP;
	switch (cls) {
	case SINGLE:
		lo = round_word(lo, s_lo, is_float, up);
		break;
	case DOUBLE:
		if (is_float) {
			// The pair is stepped as one number so the carry crosses the halves:
			// 0x3fefffffffffffff becomes 0x3ff0000000000000, exactly 1.0.
			u64 v = ((u64)hi << 32) | lo;
			if (up != s_hi)
				v++;
			hi = (u32)(v >> 32);
			lo = (u32)v;
		} else {
			lo = round_word(lo, s_hi, false, up);
		}
		break;
	case VECTOR:
		// Each element is moved only if it was itself inexact; its neighbour may be exact.
		if (lo_inexact)
			lo = round_word(lo, s_lo, is_float, up);
		if (hi_inexact)
			hi = round_word(hi, s_hi, is_float, up);
		break;
	default:
		return -EINVAL;
	}
	t->evr[rd] = hi;
	regs->gpr[rd] = lo;
	unsigned long mode = t->fpexc_mode;
	// Getting here already means the result was inexact, so only the task's enable bits decide.
	return (mode & PR_FP_EXC_SW_ENABLE) && (mode & PR_FP_EXC_RES) ? 1 : 0;
}
