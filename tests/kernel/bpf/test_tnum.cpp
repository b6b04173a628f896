// Tristate numbers: the documented corner results, and an exhaustive
// soundness check over every 4-bit tristate number and every member.
#include "ktest.h"
#include <zelvo/tnum.h>

namespace {

// Every bit set: as a mask it means nothing is known, as a value it is the constant with all ones.
constexpr u64 ALL = ~0ULL;

// Compares both fields exactly, so a result that is sound but wider than expected fails too. The
// exhaustive test further down accepts such results.
bool eq(struct tnum a, u64 v, u64 m) { return a.value == v && a.mask == m; }

TEST(tnum, range)
{
	EXPECT_TRUE(eq(tnum_range(0, ALL), 0, ALL));
	// The ends differ in bit 63, so no leading bit is common and all 64 become unknown.
	EXPECT_TRUE(eq(tnum_range(1, 0x8000000000000000ULL), 0, ALL));
	// The ends share bit 63: the highest differing bit is 62.
	EXPECT_TRUE(eq(tnum_range(0x8000000000000000ULL, 0xc000000000000000ULL), 0x8000000000000000ULL,
		       0x7fffffffffffffffULL));
	EXPECT_TRUE(eq(tnum_range(5, 5), 5, 0));
	// 4 ^ 7 is 3, so bits 0 and 1 are unknown and the common bit 2 stays known.
	EXPECT_TRUE(eq(tnum_range(4, 7), 4, 3));
	// 3 ^ 4 is 7, so all three low bits are unknown. The result covers 0 to 7 although the range
	// holds two numbers.
	EXPECT_TRUE(eq(tnum_range(3, 4), 0, 7));
}

TEST(tnum, arithmetic_corners)
{
	// 1 plus 0 or 1 gives 01 or 10 in binary. Both bits vary, so the mask is 3 and the result also
	// admits 0 and 3.
	EXPECT_TRUE(eq(tnum_add(TNUM(1, 0), TNUM(0, 1)), 0, 3));
	EXPECT_TRUE(eq(tnum_and(tnum_unknown, tnum_const(0)), 0, 0));
	EXPECT_TRUE(eq(tnum_or(TNUM(0x10, 0x3), tnum_const(ALL)), ALL, 0));
	EXPECT_TRUE(eq(tnum_mul(tnum_const(6), tnum_const(7)), 42, 0));
	// The full square is 2^64 + 2^33 + 1, and the top term falls out of 64 bits.
	EXPECT_TRUE(eq(tnum_mul(tnum_const(0x100000001ULL), tnum_const(0x100000001ULL)), 0x200000001ULL, 0));
	EXPECT_TRUE(eq(tnum_mul(tnum_const(0), tnum_unknown), 0, 0));
	EXPECT_TRUE(eq(tnum_mul(tnum_unknown, tnum_const(0)), 0, 0));
	// x * 2 with x in {0, 1}: the low bit stays known zero.
	EXPECT_TRUE(eq(tnum_mul(TNUM(0, 1), tnum_const(2)), 0, 2));
	EXPECT_TRUE(eq(tnum_mul(tnum_const(2), TNUM(0, 1)), 0, 2));
	// An unknown bit of a multiplies the whole of b into the mask.
	EXPECT_TRUE(eq(tnum_mul(TNUM(1, 2), TNUM(1, 0)), 1, 2));
	// {0, 2} times {1, 3} gives 0, 2 or 6, so bits 1 and 2 vary and bit 0 stays known zero.
	EXPECT_TRUE(eq(tnum_mul(TNUM(0, 2), TNUM(1, 2)), 0, 6));
}

TEST(tnum, casts_shifts_and_tests)
{
	EXPECT_TRUE(eq(tnum_cast(tnum_unknown, 8), 0, ALL));
	// The size is in bytes, so 1 keeps the low eight bits.
	EXPECT_TRUE(eq(tnum_cast(tnum_unknown, 1), 0, 0xff));
	EXPECT_TRUE(eq(tnum_cast(tnum_unknown, 4), 0, 0xffffffff));
	EXPECT_TRUE(eq(tnum_arshift(TNUM(0x80000000, 0), 4, 32), 0xf8000000, 0));
	// An unknown sign bit is copied down as unknown: the mask is shifted arithmetically as well as
	// the value.
	EXPECT_TRUE(eq(tnum_arshift(TNUM(0, 0x80000000), 4, 32), 0, 0xf8000000));
	// The 32-bit form reads only the low halves and leaves the upper ones 0.
	EXPECT_TRUE(eq(tnum_arshift(TNUM(0xffffffff00000000ULL, 0), 1, 32), 0, 0));
	EXPECT_TRUE(eq(tnum_arshift(TNUM(0x8000000000000000ULL, 0), 4, 64), 0xf800000000000000ULL, 0));
	// At 64 bits, bit 31 is an ordinary bit, so zeros come in above it.
	EXPECT_TRUE(eq(tnum_arshift(TNUM(0x80000000, 0), 4, 64), 0x08000000, 0));
	EXPECT_TRUE(tnum_is_aligned(tnum_unknown, 0));
	// Value and mask together are 0x38, with the low three bits clear. The 0x34 mask below makes
	// it 0x3c, where bit 2 may be set.
	EXPECT_TRUE(tnum_is_aligned(TNUM(8, 0x30), 8));
	EXPECT_FALSE(tnum_is_aligned(TNUM(8, 0x34), 8));
	EXPECT_FALSE(tnum_is_aligned(TNUM(12, 0), 8));
	EXPECT_TRUE(tnum_in(tnum_unknown, TNUM(0x1234, 0xf0)));
	EXPECT_TRUE(tnum_in(tnum_const(7), tnum_const(7)));
	EXPECT_FALSE(tnum_in(tnum_const(7), tnum_const(6)));
	// The second argument must fit inside the first. TNUM(6, 1) holds 6 and 7, and 6 is outside
	// the constant 7.
	EXPECT_FALSE(tnum_in(tnum_const(7), TNUM(6, 1)));
	EXPECT_TRUE(eq(tnum_subreg(TNUM(0x1234567800000001ULL, 0xff00000000000010ULL)), 1, 0x10));
	EXPECT_TRUE(eq(tnum_clear_subreg(TNUM(0x1234567800000001ULL, 0xff00000000000010ULL)), 0x1234567800000000ULL,
		       0xff00000000000000ULL));
	// The unknown low byte is discarded with the rest of the low half, so the result is fully
	// known.
	EXPECT_TRUE(eq(tnum_const_subreg(TNUM(0x100000000ULL, 0xff), 0xabcd), 0x10000abcdULL, 0));
}

TEST(tnum, strn)
{
	char buf[64];
	EXPECT_EQ(tnum_strn(buf, sizeof(buf), TNUM(0x10, 0x3)), 11);
	EXPECT_STREQ(buf, "(0x10; 0x3)");
	tnum_strn(buf, sizeof(buf), TNUM(0, 0xf));
	EXPECT_STREQ(buf, "(0x0; 0xf)");
	// Bounded by the size, the result still the full length.
	EXPECT_EQ(tnum_strn(buf, 5, tnum_unknown), 25);
	// Size 5 leaves room for four characters and the terminator.
	EXPECT_STREQ(buf, "(0x0");
}

// All 81 four-bit tristate numbers and the concrete members of each.
struct small {
	struct tnum t;
	std::vector<u64> members;
};

std::vector<small> all4()
{
	std::vector<small> out;
	for (u64 m = 0; m < 16; m++)
		for (u64 v = 0; v < 16; v++) {
			// A bit cannot be both known one and unknown. Three states for each of four bits leave
			// 3^4 = 81 pairs.
			if (v & m)
				continue;
			small s{TNUM(v, m), {}};
			for (u64 x = 0; x < 16; x++)
				if ((x & ~m) == v)
					s.members.push_back(x);
			out.push_back(s);
		}
	return out;
}

bool member(struct tnum t, u64 x) { return (x & ~t.mask) == t.value; }

TEST(tnum, exhaustive_soundness)
{
	const auto ts = all4();
	ASSERT_EQ(ts.size(), 81u);
	struct binop {
		const char *name;
		struct tnum (*abs)(struct tnum, struct tnum);
		u64 (*conc)(u64, u64);
	};
	const binop ops[] = {
		{"add", tnum_add, [](u64 a, u64 b) { return a + b; }},
		{"sub", tnum_sub, [](u64 a, u64 b) { return a - b; }},
		{"and", tnum_and, [](u64 a, u64 b) { return a & b; }},
		{"or", tnum_or, [](u64 a, u64 b) { return a | b; }},
		{"xor", tnum_xor, [](u64 a, u64 b) { return a ^ b; }},
		{"mul", tnum_mul, [](u64 a, u64 b) { return a * b; }},
	};
	for (const auto &op : ops)
		for (const auto &a : ts)
			for (const auto &b : ts) {
				struct tnum r = op.abs(a.t, b.t);
				// Must hold before member() is used: a value bit that is also in the mask would
				// make member() false for every x.
				ASSERT_EQ(r.value & r.mask, 0u) << op.name;
				// The concrete results wrap as u64, so 0 - 1 is all ones and the abstract result
				// must contain that.
				for (u64 x : a.members)
					for (u64 y : b.members)
						ASSERT_TRUE(member(r, op.conc(x, y)))
							<< op.name << " " << x << " " << y << " in (" << a.t.value << ";"
							<< a.t.mask << ") (" << b.t.value << ";" << b.t.mask << ")";
			}
	for (const auto &a : ts)
		for (u8 s = 0; s < 8; s++) {
			struct tnum l = tnum_lshift(a.t, s), r = tnum_rshift(a.t, s);
			// The 4-bit number's sign bit moved to bit 31 and bit 63 for the signed shifts.
			struct tnum a32 = tnum_lshift(a.t, 28), a64 = tnum_lshift(a.t, 60);
			struct tnum ar32 = tnum_arshift(a32, s, 32), ar64 = tnum_arshift(a64, s, 64);
			for (u64 x : a.members) {
				ASSERT_TRUE(member(l, x << s));
				ASSERT_TRUE(member(r, x >> s));
				// For x = 8 and s = 4 this is 0x80000000 shifted to 0xf8000000. The outer u32 cast
				// keeps the upper half zero, as the 32-bit form does.
				ASSERT_TRUE(member(ar32, (u32)((s32)(u32)(x << 28) >> s)));
				ASSERT_TRUE(member(ar64, (u64)((s64)(x << 60) >> s)));
			}
		}
	for (const auto &a : ts)
		for (const auto &b : ts) {
			struct tnum r = tnum_intersect(a.t, b.t);
			bool contains = true;
			for (u64 y : b.members)
				if (!member(a.t, y))
					contains = false;
			// Equality checks both directions: tnum_in() may neither miss a containment nor claim
			// a false one.
			ASSERT_EQ(tnum_in(a.t, b.t), contains)
				<< a.t.value << ";" << a.t.mask << " " << b.t.value << ";" << b.t.mask;
			// Only values in both operands are checked, so nothing is asked of the result when
			// they share none.
			for (u64 x : a.members)
				if (member(b.t, x))
					ASSERT_TRUE(member(r, x));
		}
	// Covers every range within a byte, single values included, but only for soundness. How tight
	// the result is gets checked in the range test.
	for (u64 lo = 0; lo < 256; lo++)
		for (u64 hi = lo; hi < 256; hi++) {
			struct tnum r = tnum_range(lo, hi);
			for (u64 x = lo; x <= hi; x++)
				ASSERT_TRUE(member(r, x)) << lo << " " << hi;
		}
}

} // namespace
