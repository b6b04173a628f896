// The image's 64-bit arithmetic helpers, built here under other names and
// checked against the host compiler's own arithmetic.
#include <random>

#include "ktest.h"

// Runs the image's helpers beside the host's native 64-bit operators, on edge values and on seeded
// random ones that repeat from run to run. The renames must come before the include of libgcc.cpp,
// or its definitions would carry the names of the host runtime's own functions. mulhdu has a
// separate bit-by-bit reference.
#define __udivdi3 test_udivdi3
#define __umoddi3 test_umoddi3
#define __udivmoddi4 test_udivmoddi4
#define __divdi3 test_divdi3
#define __moddi3 test_moddi3
#define __divmoddi4 test_divmoddi4
#define __ashldi3 test_ashldi3
#define __lshrdi3 test_lshrdi3
#define __ashrdi3 test_ashrdi3
#define __cmpdi2 test_cmpdi2
#define __ucmpdi2 test_ucmpdi2
#define __muldi3 test_muldi3
#include "../../arch/powerpc/lib/libgcc.cpp"

TEST(libgcc, division_and_shifts_match_the_compiler)
{
	std::mt19937_64 rng(1234);
	const u64 edge[] = {0, 1, 2, 3, 0xffffffffULL, 0x100000000ULL, 0x7fffffffffffffffULL, 0x8000000000000000ULL,
			    0xffffffffffffffffULL, 10, 1000000000ULL};
	auto check = [](u64 n, u64 d) {
		if (d) {
			EXPECT_EQ(test_udivdi3(n, d), n / d) << n << "/" << d;
			EXPECT_EQ(test_umoddi3(n, d), n % d) << n << "%" << d;
			s64 sn = (s64)n, sd = (s64)d;
			// This one quotient, 2^63, does not fit s64, so the host's own division would be
			// undefined.
			if (!(sn == INT64_MIN && sd == -1)) {
				EXPECT_EQ(test_divdi3(sn, sd), sn / sd) << sn << "/" << sd;
				EXPECT_EQ(test_moddi3(sn, sd), sn % sd) << sn << "%" << sd;
			}
		}
	};
	for (u64 n : edge)
		for (u64 d : edge)
			check(n, d);
	for (int i = 0; i < 20000; i++) {
		// The random shift spreads divisors over all widths; a zero divisor is skipped by check.
		u64 n = rng(), d = rng() >> (rng() % 64);
		check(n, d);
		int s = (int)(rng() % 64);
		EXPECT_EQ(test_ashldi3(n, s), n << s);
		EXPECT_EQ(test_lshrdi3(n, s), n >> s);
		EXPECT_EQ(test_ashrdi3((s64)n, s), (s64)n >> s);
		EXPECT_EQ(test_muldi3(n, d), n * d);
	}
	// The result is 0 for less, 1 for equal and 2 for greater.
	EXPECT_EQ(test_cmpdi2(-1, 1), 0);
	EXPECT_EQ(test_ucmpdi2(~0ULL, 1), 2);
	EXPECT_EQ(test_cmpdi2(5, 5), 1);
}

#include <arch/time.h>

TEST(libgcc, mulhdu_is_the_upper_half_of_the_product)
{
	std::mt19937_64 rng(99);
	const u64 edge[] = { 0, 1, 0xffffffffULL, 0x100000000ULL, 0xffffffffffffffffULL, 0x8000000000000000ULL };
	// Shift and add over a 128-bit (hi, lo) pair: slow, but independent.
	auto reference = [](u64 a, u64 b) {
		u64 hi = 0, lo = 0;
		for (int i = 0; i < 64; i++) {
			if (!(b >> i & 1))
				continue;
			// Bit 0 is handled apart because a shift by 64 is undefined.
			u64 add_lo = i ? a << i : a, add_hi = i ? a >> (64 - i) : 0;
			u64 old = lo;
			lo += add_lo;
			// The low sum wrapped exactly when it is below its old value.
			hi += add_hi + (lo < old);
		}
		return hi;
	};
	auto check = [&](u64 a, u64 b) { EXPECT_EQ(mulhdu(a, b), reference(a, b)) << a << "*" << b; };
	for (u64 a : edge)
		for (u64 b : edge)
			check(a, b);
	for (int i = 0; i < 2000; i++)
		check(rng(), rng());
}
