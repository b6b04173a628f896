// SPE floating-point emulation: the instruction layer on synthetic frames,
// and the integer IEEE arithmetic against the host's SSE2 arithmetic (not
// x87, whose extended precision rounds twice) over many operands.
#include <xmmintrin.h>
#include <emmintrin.h>
#include <random>
#include <cmath>
#include "ktest.h"
#include "support/klog.h"
#include "support/ksignal.h"
#include "support/kboot.h"
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <arch/syscall.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/spe_fp.h>
#include <arch/uaccess.h>

namespace {

// The tests store instruction words through a plain pointer at this address and put the same value
// in nip, so one address serves both the host write and the emulator's fetch.
const unsigned long TEXT = 0xbfff4000;

// Packs opcode 4 into the top six bits, then three five-bit register fields and an eleven-bit
// function code. The fields are ORed without masking, so each argument must already fit. For
// example, spe(0x2d0, 3, 1, 2) gives 0x106112d0, the word the unsupported-instruction log is
// checked for below.
u32 spe(u32 func, unsigned int rd, unsigned int ra, unsigned int rb)
{
	return (4U << 26) | (rd << 21) | (ra << 16) | (rb << 11) | func;
}

// Holds the synthetic frame. A 64-bit SPE register is split in two: the low word is in r.gpr[n]
// and the high word in current->thread.evr[n], so vector and double tests have to set both.
struct spe_fixture : ::testing::Test {
	struct pt_regs r;
	void SetUp() override
	{
		host_user_reset();
		memset(&r, 0, sizeof(r));
		r.msr = MSR_PR;
		r.nip = TEXT;
		memset(current->thread.evr, 0, sizeof(current->thread.evr));
		current->thread.fpexc_mode = 0;
		// The emulator compares SPEFSCR with spefscr_last to decide which sticky flags to keep, so
		// a value left by an earlier test would change the flags seen here.
		current->thread.spefscr = current->thread.spefscr_last = 0;
		host_sprs[SPRN_SPEFSCR] = 0;
		// This is a global that the erratum test switches on. Left set, it would turn the -ENOSYS
		// of an unsupported instruction into a 0 with nip moved.
		spe_a005_erratum = false;
	}
	// Runs one instruction on scalar operands in the low words of r1 and r2.
	int run(u32 word, unsigned long a = 0, unsigned long b = 0)
	{
		// PowerPC instructions are big-endian in memory while the host is little-endian, so the
		// word is swapped before it is stored.
		u32 be = __builtin_bswap32(word);
		memcpy((void *)TEXT, &be, 4);
		r.gpr[1] = a;
		r.gpr[2] = b;
		// Returns 0 when done, 1 when a signal is wanted and a negative errno on failure. The
		// frame's nip is not reset here, so a test that moves it must put it back before the next
		// run.
		return spe_fp_emulate(&r);
	}
	unsigned long fscr() const { return host_sprs[SPRN_SPEFSCR]; }
};

} // namespace

TEST_F(spe_fixture, scalar_single_values)
{
	const u32 one = 0x3f800000, two = 0x40000000;
	// Conversions read rB, so their operand is in b; abs, nabs and neg read rA. Fractional results
	// scale by the word size: ctuf 0.5 is 0.5 * 2^32 = 0x80000000, and ctsf -0.5 is -0.5 * 2^31 =
	// 0xc0000000. Out-of-range inputs saturate, as 3e9 does to 0x7fffffff, while a NaN converts to
	// 0.
	struct {
		const char *what;
		u32 func;
		u32 a, b;
		u32 result;
		unsigned long flags;
	} cases[] = {
		{"1 + 2", 0x2c0, one, two, 0x40400000, 0},
		{"1 / 0", 0x2c9, one, 0, 0x7f800000, SPEFSCR_FDBZS},
		{"0 / 0", 0x2c9, 0, 0, 0x7fffffff, SPEFSCR_FINVS},
		{"inf - inf", 0x2c1, 0x7f800000, 0x7f800000, 0x7fffffff, SPEFSCR_FINVS},
		{"0 * inf", 0x2c8, 0, 0x7f800000, 0x7fffffff, SPEFSCR_FINVS},
		{"sNaN + 1", 0x2c0, 0x7fa00000, one, 0x7fe00000, SPEFSCR_FINVS},
		{"qNaN + 1", 0x2c0, 0x7fc00001, one, 0x7fc00001, 0},
		{"1 + qNaN", 0x2c0, one, 0xffc00002, 0xffc00002, 0},
		{"abs keeps NaN bits", 0x2c4, 0xffc01234, 0, 0x7fc01234, 0},
		{"neg of sNaN", 0x2c6, 0x7fa00000, 0, 0xffa00000, SPEFSCR_FINVS},
		{"nabs", 0x2c5, one, 0, 0xbf800000, 0},
		{"1 / 3 inexact", 0x2c9, one, 0x40400000, 0x3eaaaaab, SPEFSCR_FINXS},
		{"max * 2 overflows", 0x2c8, 0x7f7fffff, two, 0x7f800000, SPEFSCR_FOVFS | SPEFSCR_FINXS},
		{"tiny * tiny underflows", 0x2c8, 0x00800000, 0x00800000, 0, SPEFSCR_FUNFS | SPEFSCR_FINXS},
		{"denormal + denormal", 0x2c0, 0x00000001, 0x00000001, 0x00000002, 0},
		{"ctsi 3e9 saturates", 0x2d5, 0, 0x4f32d05e, 0x7fffffff, SPEFSCR_FINVS},
		{"ctsi -3e9 saturates", 0x2d5, 0, 0xcf32d05e, 0x80000000, SPEFSCR_FINVS},
		{"ctui -1", 0x2d4, 0, 0xbf800000, 0, SPEFSCR_FINVS},
		{"ctsi NaN", 0x2d5, 0, 0x7fc00000, 0, SPEFSCR_FINVS},
		{"ctsi 2.5 to even", 0x2d5, 0, 0x40200000, 2, SPEFSCR_FINXS},
		{"ctsiz -2.5", 0x2da, 0, 0xc0200000, 0xfffffffe, SPEFSCR_FINXS},
		{"ctuf 0.5", 0x2d6, 0, 0x3f000000, 0x80000000, 0},
		{"ctsf -0.5", 0x2d7, 0, 0xbf000000, 0xc0000000, 0},
		{"ctsf 1.0 saturates", 0x2d7, 0, one, 0x7fffffff, SPEFSCR_FINVS},
		{"cfsi -7", 0x2d1, 0, 0xfffffff9, 0xc0e00000, 0},
		{"cfsi 0x7fffffff rounds", 0x2d1, 0, 0x7fffffff, 0x4f000000, SPEFSCR_FINXS},
	};
	for (const auto &c : cases) {
		// Flags are sticky, so without this reset one case's flags would show up in the next
		// comparison.
		host_sprs[SPRN_SPEFSCR] = 0;
		current->thread.spefscr_last = 0;
		current->thread.evr[3] = 0x12345678;
		EXPECT_EQ(run(spe(c.func, 3, 1, 2), c.a, c.b), 0) << c.what;
		EXPECT_EQ(r.gpr[3], (unsigned long)c.result) << c.what;
		EXPECT_EQ(fscr(), c.flags) << c.what;
		EXPECT_EQ(current->thread.evr[3], 0x12345678ul) << c.what << ": a scalar keeps the upper word";
		// The emulator records the status it leaves behind, and the next emulation uses that
		// record to tell old flags from new ones.
		EXPECT_EQ(current->thread.spefscr_last, c.flags) << c.what;
		EXPECT_EQ(r.nip, TEXT) << c.what << ": the trap handler advances nip";
	}
}

TEST_F(spe_fixture, enabled_exceptions_ask_for_a_signal)
{
	// Both bits are needed: one names the exception, the other turns on software delivery. The
	// last check drops the second bit and expects 0.
	current->thread.fpexc_mode = PR_FP_EXC_SW_ENABLE | PR_FP_EXC_DIV;
	EXPECT_EQ(run(spe(0x2c9, 3, 1, 2), 0x3f800000, 0), 1) << "1 / 0 with divide by zero enabled";
	EXPECT_EQ(r.gpr[3], 0x7f800000ul) << "the result is in place";
	// SPEFSCR is not cleared after the division, so this shows that the decision to signal rests
	// on what the current instruction raised, not on flags already in the register.
	EXPECT_EQ(run(spe(0x2c0, 3, 1, 2), 0x3f800000, 0x3f800000), 0);
	current->thread.fpexc_mode = PR_FP_EXC_DIV;
	EXPECT_EQ(run(spe(0x2c9, 3, 1, 2), 0x3f800000, 0), 0) << "without software enable nothing is signalled";
}

TEST_F(spe_fixture, sticky_invalid_and_underflow_of_the_core_are_dropped)
{
	// The core set FINVS and FUNFS for this instruction; the emulation raises neither.
	host_sprs[SPRN_SPEFSCR] = SPEFSCR_FINVS | SPEFSCR_FUNFS | SPEFSCR_FOVFS;
	EXPECT_EQ(run(spe(0x2c0, 3, 1, 2), 0x3f800000, 0x40000000), 0);
	EXPECT_EQ(fscr(), (unsigned long)SPEFSCR_FOVFS) << "overflow sticks, the others go";
	// Set after the previous emulation, they stay.
	current->thread.spefscr_last = SPEFSCR_FINVS;
	// FINVS is in both the register and spefscr_last, FUNFS in the register alone, so one run
	// shows a flag that is kept and one that is dropped.
	host_sprs[SPRN_SPEFSCR] = SPEFSCR_FINVS | SPEFSCR_FUNFS;
	EXPECT_EQ(run(spe(0x2c0, 3, 1, 2), 0x3f800000, 0x40000000), 0);
	EXPECT_EQ(fscr(), (unsigned long)SPEFSCR_FINVS);
}

TEST_F(spe_fixture, rounding_mode_comes_from_frmc)
{
	// 1 + 2^-24 lies halfway between 1 and its successor.
	const u32 one = 0x3f800000, tiny = 0x33800000;
	// Indexed by the two FRMC bits: nearest, toward zero, up, down. On the exact tie, nearest
	// picks the even significand, which is 1 itself, and only rounding up moves to the successor.
	u32 expect[4] = {one, one, one + 1, one};
	for (int rm = 0; rm < 4; rm++) {
		host_sprs[SPRN_SPEFSCR] = (unsigned long)rm;
		// Adding 0x10 to the bits puts the operand slightly above 2^-24, so the sum is past the
		// tie and nearest must go up.
		run(spe(0x2c0, 3, 1, 2), one, tiny + 0x10);
		if (rm == 0)
			EXPECT_EQ(r.gpr[3], (unsigned long)one + 1) << "above half rounds up";
		// SPEFSCR is not rewritten between the two runs, so this also relies on the first one
		// leaving the mode bits alone.
		run(spe(0x2c0, 3, 1, 2), one, tiny);
		EXPECT_EQ(r.gpr[3], (unsigned long)expect[rm]) << "mode " << rm;
	}
}

TEST_F(spe_fixture, compares_into_the_cr_field)
{
	struct {
		u32 func, a, b;
		unsigned long field;
	} cases[] = {
		{0x2cc, 0x40000000, 0x3f800000, 4}, // efscmpgt 2 > 1
		{0x2cd, 0x40000000, 0x3f800000, 0}, // efscmplt
		{0x2ce, 0x80000000, 0x00000000, 4}, // -0 == +0
		{0x2ce, 0x7fc00000, 0x7fc00000, 0}, // NaNs are unordered, quietly
	};
	for (const auto &c : cases) {
		// Starting from all ones shows that the compare clears the other three bits of its field
		// and leaves the other seven fields alone. Field 5 occupies bits 8 to 11, so a true result
		// gives 0xfffff4ff.
		r.ccr = 0xffffffff;
		host_sprs[SPRN_SPEFSCR] = 0;
		r.gpr[5] = 0x5555;
		// The CR field number takes the upper three bits of the five-bit rd slot, hence the shift
		// by 2.
		EXPECT_EQ(run(spe(c.func, 5 << 2, 1, 2), c.a, c.b), 0); // crfD 5
		EXPECT_EQ(r.ccr, (0xffffffffUL & ~(0xfUL << 8)) | (c.field << 8)) << std::hex << c.func << " " << c.a;
		EXPECT_EQ(fscr(), 0ul);
	}
	EXPECT_EQ(run(spe(0x2ce, 0, 1, 2), 0x7fa00000, 0), 0);
	EXPECT_EQ(fscr(), (unsigned long)SPEFSCR_FINVS) << "a signalling NaN raises invalid";

	// evfscmpgt: high element in evr, low element in the frame.
	struct {
		u32 ahi, alo;
		// The four bits are, from the top, high element true, low element true, either true, both
		// true. High only gives 8 + 2 = 0xa, low only 4 + 2 = 0x6, and both give 0xf.
		unsigned long field;
	} vec[] = {{0x40000000, 0x40000000, 0xf}, {0x40000000, 0, 0xa}, {0, 0x40000000, 0x6}, {0, 0, 0x0}};
	for (const auto &v : vec) {
		current->thread.evr[1] = v.ahi;
		current->thread.evr[2] = 0x3f800000;
		r.ccr = 0;
		EXPECT_EQ(run(spe(0x28c, 0, 1, 2), v.alo, 0x3f800000), 0);
		EXPECT_EQ(r.ccr >> 28, v.field) << std::hex << v.ahi << " " << v.alo;
	}
}

TEST_F(spe_fixture, vector_and_double_operands)
{
	// evfsmul: both elements, flags united.
	current->thread.evr[1] = 0x40000000;
	current->thread.evr[2] = 0x40400000;
	EXPECT_EQ(run(spe(0x288, 3, 1, 2), 0x3f800000, 0), 0);
	EXPECT_EQ(current->thread.evr[3], 0x40c00000ul) << "2 * 3";
	EXPECT_EQ(r.gpr[3], 0ul) << "1 * 0";

	// efdadd: 1.5 + 0.25 across both halves.
	current->thread.evr[1] = 0x3ff80000;
	current->thread.evr[2] = 0x3fd00000;
	EXPECT_EQ(run(spe(0x2e0, 3, 1, 2), 0, 0), 0);
	EXPECT_EQ(current->thread.evr[3], 0x3ffc0000ul);
	EXPECT_EQ(r.gpr[3], 0ul);

	// efdctsi writes only the low word; efdctuidz the whole register.
	current->thread.evr[3] = 0xabcd;
	current->thread.evr[2] = 0xc0140000; // -5.0
	EXPECT_EQ(run(spe(0x2f5, 3, 0, 2), 0, 0), 0);
	EXPECT_EQ(r.gpr[3], 0xfffffffbul);
	// The marker stored before the conversion must survive, since a 32-bit result belongs to the
	// low word alone.
	EXPECT_EQ(current->thread.evr[3], 0xabcdul);
	current->thread.evr[2] = 0x43f00000; // 2^64: too big for 64 bits
	EXPECT_EQ(run(spe(0x2ea, 3, 0, 2), 0, 0), 0);
	EXPECT_EQ(current->thread.evr[3], 0xfffffffful);
	EXPECT_EQ(r.gpr[3], 0xfffffffful);
	EXPECT_EQ(fscr(), (unsigned long)SPEFSCR_FINVS);

	// efscfd and efdcfs.
	current->thread.evr[2] = 0x3fd55555;
	// The double's significand is cut in the middle of a repeating pattern whose discarded part is
	// above half, so nearest rounds the last digit up to b.
	EXPECT_EQ(run(spe(0x2cf, 3, 0, 2), 0, 0x55555555), 0); // 1/3 as a double
	EXPECT_EQ(r.gpr[3], 0x3eaaaaabul);
	EXPECT_EQ(run(spe(0x2ef, 3, 0, 2), 0, 0x3f800000), 0);
	EXPECT_EQ(current->thread.evr[3], 0x3ff00000ul);
	EXPECT_EQ(r.gpr[3], 0ul);
}

TEST_F(spe_fixture, unsupported_codes_and_the_erratum)
{
	KlogCapture cap;
	EXPECT_EQ(run(spe(0x2d0, 3, 1, 2)), -ENOSYS) << "efscfui is not emulated";
	EXPECT_TRUE(cap.contains("Ooops! IEEE-754 compliance handler encountered un-supported instruction.\ninst code: 106112d0"))
		<< cap.joined();
	// The mask clears all eleven function bits, so the word that runs is opcode 4 with function
	// code 0.
	EXPECT_EQ(run(spe(0x2a0 | 0x40, 3, 1, 2) & ~0x7ffU), -ENOSYS) << "a function code below the table";
	spe_a005_erratum = true;
	EXPECT_EQ(run(spe(0x2d0, 3, 1, 2)), 0);
	// The trap handler adds 4 after a return of 0, so stepping back by 4 makes the same
	// instruction execute again.
	EXPECT_EQ(r.nip, TEXT - 4) << "re-issued";
	// The emulator fetches from nip while run() stores at TEXT, so nip must return there or the
	// new word would not be the one read.
	r.nip = TEXT;
	EXPECT_EQ(run(0x7c642a14), -EINVAL) << "not opcode 4";
	// A four-byte fetch from here would cross 0xc0000000, and the emulator must report the failed
	// read instead of decoding anything.
	r.nip = 0xbffffffe;
	EXPECT_EQ(spe_fp_emulate(&r), -EFAULT);

	// The answer depends on the low half as well as the high one, and not in simple order:
	// 0x80210022 is affected, 0x80210023 is not, and 0x80210050 is again.
	struct {
		u32 pvr;
		bool erratum;
	} pvrs[] = {
		{0x80210022, true},  {0x80210023, false}, {0x80200010, true}, {0x80200030, true},
		{0x80210050, true},  {0x80210051, false}, {0x80210060, false}, {0x80230020, false},
	};
	for (const auto &p : pvrs)
		EXPECT_EQ(spe_a005_erratum_pvr(p.pvr), p.erratum) << std::hex << p.pvr;
	// The flag is still true from the checks above, so init has to write false, not merely leave
	// it alone.
	host_sprs[SPRN_PVR] = 0x80210023;
	spe_emulation_init();
	EXPECT_FALSE(spe_a005_erratum);
}

TEST_F(spe_fixture, round_fixes_directed_modes)
{
	// Unlike run(), this preloads r3 with the result the core has already truncated, because
	// spe_fp_round corrects a finished result. The low bits of fscr_in give the rounding mode, and
	// the FG and FX bits say that something was lost in truncation.
	auto round = [&](u32 word, unsigned long fscr_in, unsigned long lo, unsigned long hi = 0) {
		u32 be = __builtin_bswap32(word);
		memcpy((void *)TEXT, &be, 4);
		host_sprs[SPRN_SPEFSCR] = fscr_in;
		r.gpr[3] = lo;
		current->thread.evr[3] = hi;
		return spe_fp_round(&r);
	};
	// efsadd truncated to a positive result: toward +inf adds one unit.
	EXPECT_EQ(round(spe(0x2c0, 3, 1, 2), FP_RND_UP | SPEFSCR_FG, 0x3f800000), 0);
	EXPECT_EQ(r.gpr[3], 0x3f800001ul);
	EXPECT_EQ(round(spe(0x2c0, 3, 1, 2), FP_RND_DOWN | SPEFSCR_FX, 0xbf800000), 0);
	EXPECT_EQ(r.gpr[3], 0xbf800001ul) << "a negative float grows in magnitude";
	EXPECT_EQ(round(spe(0x2c0, 3, 1, 2), FP_RND_UP | SPEFSCR_FX, 0xbf800000), 0);
	EXPECT_EQ(r.gpr[3], 0xbf800000ul) << "a negative float toward +inf is already right";
	EXPECT_EQ(round(spe(0x2d5, 3, 1, 2), FP_RND_DOWN | SPEFSCR_FG, 0xfffffffe), 0);
	EXPECT_EQ(r.gpr[3], 0xfffffffdul) << "efsctsi: a negative integer goes down";
	// A truncated 0 has lost its sign, so the direction has to come from the source operand: -0.5
	// rounded down is -1.
	r.gpr[2] = 0xbf000000; // -0.5 truncated to 0
	EXPECT_EQ(round(spe(0x2d5, 3, 1, 2), FP_RND_DOWN | SPEFSCR_FG, 0), 0);
	EXPECT_EQ(r.gpr[3], 0xfffffffful) << "a zero result takes rB's sign";
	EXPECT_EQ(round(spe(0x2da, 3, 1, 2), FP_RND_DOWN | SPEFSCR_FG, 5), 0);
	EXPECT_EQ(r.gpr[3], 5ul) << "ctsiz rounds toward zero anyway";
	EXPECT_EQ(round(spe(0x2c0, 3, 1, 2), FP_RND_UP, 0x3f800000), 0);
	EXPECT_EQ(r.gpr[3], 0x3f800000ul) << "nothing inexact";
	// efdadd: the carry runs into the upper word.
	EXPECT_EQ(round(spe(0x2e0, 3, 1, 2), FP_RND_UP | SPEFSCR_FG, 0xffffffff, 0x3ff00000), 0);
	EXPECT_EQ(r.gpr[3], 0ul);
	// The pair is incremented as one 64-bit number: 0x3ff00000ffffffff + 1 = 0x3ff0000100000000.
	EXPECT_EQ(current->thread.evr[3], 0x3ff00001ul);
	// Vector: only the inexact element moves.
	EXPECT_EQ(round(spe(0x280, 3, 1, 2), FP_RND_UP | SPEFSCR_FGH, 0x3f800000, 0x40000000), 0);
	EXPECT_EQ(current->thread.evr[3], 0x40000001ul);
	EXPECT_EQ(r.gpr[3], 0x3f800000ul);
	EXPECT_EQ(round(spe(0x2cc, 3, 1, 2), FP_RND_UP | SPEFSCR_FG, 0), -ENOSYS) << "a compare";
	// With inexact results enabled for software, a successful fix-up returns 1 to ask for a
	// signal.
	current->thread.fpexc_mode = PR_FP_EXC_SW_ENABLE | PR_FP_EXC_RES;
	EXPECT_EQ(round(spe(0x2c0, 3, 1, 2), FP_RND_UP | SPEFSCR_FG, 0x3f800000), 1);
}

namespace {

// Operands that reach the edges: denormals, huge and tiny exponents, near-equal pairs.
u32 random_f32(std::mt19937 &g)
{
	u32 bits = g();
	// Remainders 3 to 7 fall to the default, so five operands in eight are ordinary and each edge
	// class gets one in eight.
	switch (g() % 8) {
	case 0: return bits & 0x807fffff; // denormal or zero
	// Biased exponent 252 or 253, so products of two such values overflow, yet no operand is
	// itself an infinity or NaN.
	case 1: return (bits & 0x80ffffff) | 0x7e000000; // huge
	case 2: return (bits & 0x80ffffff) | 0x01000000; // tiny normal
	// Biased exponents 120 to 127, magnitudes from 2^-7 to just under 2, close enough that sums
	// and differences often cancel or need alignment.
	default: return (bits & 0x83ffffff) | 0x3c000000; // ordinary
	}
}

u64 random_f64(std::mt19937 &g)
{
	u64 bits = ((u64)g() << 32) | g();
	// The same four classes as random_f32, with the exponents moved to the double format: 0, 2044
	// to 2045, 2 to 3, and 1016 to 1023.
	switch (g() % 8) {
	case 0: return bits & 0x800fffffffffffffULL;
	case 1: return (bits & 0x801fffffffffffffULL) | 0x7fc0000000000000ULL;
	case 2: return (bits & 0x801fffffffffffffULL) | 0x0020000000000000ULL;
	default: return (bits & 0x807fffffffffffffULL) | 0x3f80000000000000ULL;
	}
}

template <typename T> T bits_of(float f) { T v; memcpy(&v, &f, sizeof(v)); return v; }

// Indexed by FRMC value. MXCSR numbers its rounding modes differently, so the mode cannot simply
// be shifted into place.
const unsigned int sse_modes[4] = {_MM_ROUND_NEAREST, _MM_ROUND_TOWARD_ZERO, _MM_ROUND_UP, _MM_ROUND_DOWN};

__attribute__((target("sse2"))) u32 host_f32(int op, u32 a, u32 b, int rm)
{
	unsigned int saved = _mm_getcsr();
	// Clearing 0xe000 removes the old rounding mode and flush-to-zero, which would turn denormal
	// results into 0. Setting 0x1f80 masks all the SSE exceptions, so 1 / 0 yields an infinity
	// instead of trapping.
	_mm_setcsr((saved & ~0xe000U) | sse_modes[rm] | 0x1f80);
	// The operands travel as raw integer bits, so no float conversion can alter them on the way
	// in.
	__m128 x = _mm_castsi128_ps(_mm_cvtsi32_si128((int)a)), y = _mm_castsi128_ps(_mm_cvtsi32_si128((int)b)), z;
	switch (op) {
	case 0: z = _mm_add_ss(x, y); break;
	case 1: z = _mm_sub_ss(x, y); break;
	case 2: z = _mm_mul_ss(x, y); break;
	default: z = _mm_div_ss(x, y); break;
	}
	u32 out = (u32)_mm_cvtsi128_si32(_mm_castps_si128(z));
	// The rounding mode belongs to the whole thread; left changed, it would affect later host
	// arithmetic, including the nearest-mode conversions tested below.
	_mm_setcsr(saved);
	return out;
}

__attribute__((target("sse2"))) u64 host_f64(int op, u64 a, u64 b, int rm)
{
	unsigned int saved = _mm_getcsr();
	_mm_setcsr((saved & ~0xe000U) | sse_modes[rm] | 0x1f80);
	// Loading from memory also works on a 32-bit host, where the direct 64-bit integer move
	// intrinsic is not available.
	__m128d x = _mm_castsi128_pd(_mm_loadl_epi64((const __m128i *)&a));
	__m128d y = _mm_castsi128_pd(_mm_loadl_epi64((const __m128i *)&b)), z;
	switch (op) {
	case 0: z = _mm_add_sd(x, y); break;
	case 1: z = _mm_sub_sd(x, y); break;
	case 2: z = _mm_mul_sd(x, y); break;
	default: z = _mm_div_sd(x, y); break;
	}
	u64 out;
	_mm_storel_epi64((__m128i *)&out, _mm_castpd_si128(z));
	_mm_setcsr(saved);
	return out;
}

// Strictly greater, because 0x7f800000 itself is infinity.
bool nan32(u32 v) { return (v & 0x7fffffff) > 0x7f800000; }
bool nan64(u64 v) { return (v & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL; }

} // namespace

TEST(spe_fp_arith, agrees_with_sse2_in_every_rounding_mode)
{
	typedef u32 (*op32)(u32, u32, int, unsigned int *);
	typedef u64 (*op64)(u64, u64, int, unsigned int *);
	const op32 ops32[4] = {fp32_add, fp32_sub, fp32_mul, fp32_div};
	const op64 ops64[4] = {fp64_add, fp64_sub, fp64_mul, fp64_div};
	// A fixed seed makes a failing operand pair come up again on the next run.
	std::mt19937 g(43);
	int bad = 0;
	for (int i = 0; i < 40000 && bad < 10; i++) {
		// The low two bits choose the operation and the next two the mode, so all 16 pairs come
		// round every 16 passes, 2500 times each. For i = 6 that is multiplication toward zero.
		int op = i & 3, rm = (i >> 2) & 3;
		unsigned int ex = 0;
		u32 a = random_f32(g), b = random_f32(g);
		u32 want = host_f32(op, a, b, rm), got = ops32[op](a, b, rm, &ex);
		// Any NaN matches any NaN, since the default patterns differ: x86 produces 0xffc00000 for
		// 0 / 0, while the emulated division gives 0x7fffffff. Everything else must match bit for
		// bit, including the sign of zero.
		if (!(nan32(want) ? nan32(got) : want == got)) {
			ADD_FAILURE() << "single op " << op << " mode " << rm << std::hex << ": " << a << ", " << b << " -> "
				      << got << ", want " << want;
			bad++;
		}
		u64 c = random_f64(g), d = random_f64(g);
		ex = 0;
		u64 want64 = host_f64(op, c, d, rm), got64 = ops64[op](c, d, rm, &ex);
		if (!(nan64(want64) ? nan64(got64) : want64 == got64)) {
			ADD_FAILURE() << "double op " << op << " mode " << rm << std::hex << ": " << c << ", " << d << " -> "
				      << got64 << ", want " << want64;
			bad++;
		}
	}
}

TEST(spe_fp_arith, conversions_agree_with_the_host)
{
	std::mt19937 g(7);
	for (int i = 0; i < 20000; i++) {
		u64 d = random_f64(g);
		unsigned int ex = 0;
		double dv;
		memcpy(&dv, &d, 8);
		float fv = (float)dv; // SSE2 conversion in nearest mode
		u32 want;
		memcpy(&want, &fv, 4);
		u32 got = fp64_to_fp32(d, FP_RND_NEAREST, &ex);
		ASSERT_TRUE(nan64(d) ? nan32(got) : got == want) << std::hex << d << " -> " << got << ", want " << want;
		u32 f = random_f32(g);
		memcpy(&fv, &f, 4);
		dv = fv;
		u64 want64;
		memcpy(&want64, &dv, 8);
		// Widening is exact, which is why the call takes no rounding mode.
		ASSERT_EQ(fp32_to_fp64(f, &ex), want64) << std::hex << f;
		s32 n = (s32)g();
		fv = (float)n;
		memcpy(&want, &fv, 4);
		ASSERT_EQ(fp32_from_int(n, FP_RND_NEAREST, &ex), want) << n;
		double t = std::nearbyint((double)fv);
		// An n near the top rounds up to 2147483648.0f, which does not fit an s32, and casting it
		// on the host would be undefined. The test also skips -2^31.
		if (std::fabs(t) < 2147483647.0) {
			ex = 0;
			ASSERT_EQ((s32)fp32_to_int(want, FP_RND_NEAREST, true, 0, &ex), (s32)t) << n;
		}
	}
}

TEST_F(spe_fixture, trap_handlers_signal_and_advance)
{
	auto place = [&](u32 word) {
		u32 be = __builtin_bswap32(word);
		memcpy((void *)TEXT, &be, 4);
	};
	ktest_user_faults_begin();
	sigset_clear(&current->blocked);
	current->thread.regs = &r;
	r.gpr[1] = 0x3f800000;
	r.gpr[2] = 0x40000000;
	place(spe(0x2c0, 3, 1, 2));
	spe_fp_data_exception(&r);
	EXPECT_EQ(r.gpr[3], 0x40400000ul);
	EXPECT_EQ(r.nip, TEXT + 4) << "done: past the instruction";

	// 1 / 0 with divide by zero enabled: SIGFPE with the code the core's status names.
	r.nip = TEXT;
	r.gpr[2] = 0;
	current->thread.fpexc_mode = PR_FP_EXC_SW_ENABLE | PR_FP_EXC_DIV;
	current->thread.spefscr = 0x400;
	place(spe(0x2c9, 3, 1, 2));
	spe_fp_data_exception(&r);
	EXPECT_TRUE(sigset_has(&current->pending.signal, SIGFPE));
	EXPECT_EQ(ktest_fault_siginfo(SIGFPE).si_code, 3);
	// When a signal is sent, nip stays on the faulting instruction instead of moving past it.
	EXPECT_EQ(r.nip, TEXT);

	KlogCapture cap;
	place(0x7c642a14);
	spe_fp_data_exception(&r);
	EXPECT_TRUE(cap.contains("unrecognized spe instruction in ")) << cap.joined();

	// The round interrupt reports the next instruction: nip steps back, and forward again when done.
	current->thread.fpexc_mode = 0;
	place(spe(0x2c0, 3, 1, 2));
	// The handler must step back to TEXT to find the efsadd, correct r3 and then return nip to
	// this value.
	r.nip = TEXT + 4;
	r.gpr[3] = 0x3f800000;
	host_sprs[SPRN_SPEFSCR] = FP_RND_UP | SPEFSCR_FG;
	spe_fp_round_exception(&r);
	EXPECT_EQ(r.gpr[3], 0x3f800001ul);
	EXPECT_EQ(r.nip, TEXT + 4);
	// The frame is a member of the fixture and dies with it, so current must not keep pointing at
	// it.
	current->thread.regs = nullptr;
	ktest_user_faults_end();
}
