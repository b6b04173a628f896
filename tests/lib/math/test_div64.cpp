#include <random>

#include "ktest.h"
#include <zelvo/math64.h>

namespace {

// Random 64-bit values of random bit length, so that every magnitude of
// dividend and divisor is exercised, not only the huge ones.
struct wide_rng {
	std::mt19937_64 gen{12345};
	u64 operator()()
	{
		unsigned bits = gen() % 65;
		u64 v = gen();
		return bits == 64 ? v : v & ((1ULL << bits) - 1);
	}
};

// 128-bit reference built from 32-bit limbs (no __int128 under -m32).
struct u128 {
	u64 hi, lo;
};

u128 mul128(u64 a, u64 b)
{
	u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
	u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
	return { p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (u32)p00 };
}

// Floor of n / d by long division; the quotient is assumed to fit in 64 bits.
u64 div128(u128 n, u64 d)
{
	u64 q = 0, r = 0;
	for (int i = 127; i >= 0; i--) {
		bool top = r >> 63;
		u64 bit = i >= 64 ? (n.hi >> (i - 64)) & 1 : (n.lo >> i) & 1;
		r = (r << 1) | bit;
		if (top || r >= d) {
			r -= d;
			if (i < 64)
				q |= 1ULL << i;
		}
	}
	return q;
}

} // namespace

TEST(div64, unsigned_forms_match_native_division)
{
	wide_rng rng;
	for (int i = 0; i < 200000; i++) {
		u64 n = rng(), d = rng();
		if (!d)
			continue;
		u64 rem;
		ASSERT_EQ(div64_u64(n, d), n / d) << n << "/" << d;
		ASSERT_EQ(div64_u64_rem(n, d, &rem), n / d) << n << "/" << d;
		ASSERT_EQ(rem, n % d);
		u32 d32 = (u32)d;
		if (!d32)
			continue;
		u32 rem32;
		ASSERT_EQ(div_u64_rem_32(n, d32, &rem32), n / d32);
		ASSERT_EQ(rem32, n % d32);
		u64 nn = n;
		ASSERT_EQ(__div64_32(&nn, d32), n % d32);
		ASSERT_EQ(nn, n / d32);
	}
}

TEST(div64, edges)
{
	struct {
		u64 n, d;
	} cases[] = {
		{ ~0ULL, (1ULL << 32) + 1 }, // quotient 2^32 - 1 exactly
		{ ~0ULL, ~0ULL },	     { ~0ULL - 1, ~0ULL }, { ~0ULL, 1 },
		{ ~0ULL, 1ULL << 63 },	     { 1ULL << 63, (1ULL << 63) + 1 },
		{ 0, 7 },		     { ~0ULL, 0xffffffffULL }, { (1ULL << 32), (1ULL << 32) },
		{ 0xffffffff00000000ULL, 0x100000001ULL },
	};
	for (auto &c : cases) {
		u64 rem;
		EXPECT_EQ(div64_u64(c.n, c.d), c.n / c.d) << c.n << "/" << c.d;
		EXPECT_EQ(div64_u64_rem(c.n, c.d, &rem), c.n / c.d);
		EXPECT_EQ(rem, c.n % c.d);
	}
	EXPECT_EQ(div64_u64(~0ULL, (1ULL << 32) + 1), 0xffffffffULL);
}

// The 64-by-32 primitive estimates each 16-bit quotient digit from the
// divisor's top half and corrects it: divisors at the normalisation and
// digit boundaries, against dividends whose halves sit just around them,
// are where a wrong correction would show.
TEST(div64, div64_32_digit_boundaries)
{
	const u32 divisors[] = { 1, 2, 3, 0xffff, 0x10000, 0x10001, 0x7fffffff, 0x80000000, 0x80000001,
				 0x8000ffff, 0xfffe0001, 0xffff0000, 0xfffffffe, 0xffffffff, 0x12345678 };
	for (u32 d : divisors) {
		const u64 dividends[] = { 0,
					  d,
					  (u64)d * d,
					  ~0ULL,
					  ((u64)(d - 1) << 32) | 0xffffffff,
					  ((u64)(d - 1) << 32),
					  ((u64)(d >> 1) << 32) | 0xffff0000,
					  ((u64)d << 31) - 1,
					  0x8000000000000000ULL,
					  0x00007fffffffffffULL };
		for (u64 n : dividends) {
			u64 q = n;
			u32 r = __div64_32(&q, d);
			ASSERT_EQ(q, n / d) << n << "/" << d;
			ASSERT_EQ(r, n % d) << n << "/" << d;
		}
	}
}

TEST(div64, signed_forms_truncate_towards_zero)
{
	struct {
		s64 n;
		s32 d;
		s64 q;
		s32 r;
	} cases[] = {
		{ -7, 2, -3, -1 },
		{ 7, -2, -3, 1 },
		{ -7, -2, 3, -1 },
		{ 7, 2, 3, 1 },
		{ S64_MIN, 1, S64_MIN, 0 },
		{ S64_MIN, S32_MIN, 1LL << 32, 0 },
		{ S64_MAX, S32_MIN, -(S64_MAX / (1LL << 31)), (s32)(S64_MAX % (1LL << 31)) },
	};
	for (auto &c : cases) {
		s32 r;
		EXPECT_EQ(div_s64_rem(c.n, c.d, &r), c.q) << c.n << "/" << c.d;
		EXPECT_EQ(r, c.r) << c.n << "/" << c.d;
	}

	std::mt19937_64 gen(7);
	for (int i = 0; i < 100000; i++) {
		s64 n = (s64)gen() >> (gen() % 64);
		s64 d = (s64)gen() >> (gen() % 64);
		s32 d32 = (s32)d;
		if (d32 && !(n == S64_MIN && d32 == -1)) {
			s32 r;
			ASSERT_EQ(div_s64_rem(n, d32, &r), n / d32);
			ASSERT_EQ(r, n % d32);
		}
		if (d && !(n == S64_MIN && d == -1))
			ASSERT_EQ(div64_s64(n, d), n / d) << n << "/" << d;
	}
}

TEST(div64, iterative_division)
{
	u64 rem;
	EXPECT_EQ(iter_div_u64_rem(3999999999ULL + 2000000000ULL * 3, 1000000000, &rem), 9u);
	EXPECT_EQ(rem, 999999999u);
	EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
	EXPECT_EQ(rem, 5u);
	for (u64 n : { 0ULL, 1ULL, 999ULL, 12345678ULL }) {
		ASSERT_EQ(iter_div_u64_rem(n, 1000, &rem), n / 1000);
		ASSERT_EQ(rem, n % 1000);
	}
}

TEST(div64, mul_div_exact_while_product_fits_63_bits)
{
	wide_rng rng;
	int checked = 0;
	for (int i = 0; i < 200000; i++) {
		u64 a = rng(), b = rng(), c = rng();
		if (!c)
			continue;
		u128 p = mul128(a, b);
		if (p.hi || p.lo >> 63)
			continue;
		ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), p.lo / c) << a << "*" << b << "/" << c;
		checked++;
	}
	EXPECT_GT(checked, 10000);
}

// Products beyond 63 bits are divided as 128-bit values: exact whenever the
// quotient fits in 64 bits, for every magnitude of the operands.
TEST(div64, mul_div_wide_products_exact)
{
	struct {
		u64 a, b, c;
	} cases[] = {
		{ 1ULL << 40, 1ULL << 40, 1ULL << 20 },
		{ 3000000000ULL, 1000000000000ULL * 7, 1000000000000ULL },
		{ ~0ULL, 5, 5 },
		{ ~0ULL, ~0ULL, ~0ULL },
		{ ~0ULL, ~0ULL - 1, ~0ULL },
		{ 1000000007ULL, 1ULL << 62, 1ULL << 31 },
		// An estimate that drops low bits of b and c wraps here.
		{ 4822767867937576441ULL, 746884813754939887ULL, 199488603455441786ULL },
	};
	for (auto &c : cases)
		EXPECT_EQ(mul_u64_u64_div_u64(c.a, c.b, c.c), div128(mul128(c.a, c.b), c.c))
			<< c.a << "*" << c.b << "/" << c.c;

	wide_rng rng;
	int checked = 0;
	for (int i = 0; i < 100000; i++) {
		u64 a = rng(), b = rng(), c = rng();
		if (!c)
			continue;
		u128 p = mul128(a, b);
		if (p.hi >= c) // the quotient does not fit in 64 bits
			continue;
		ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), div128(p, c)) << a << "*" << b << "/" << c;
		checked += p.hi != 0 || p.lo >> 63;
	}
	EXPECT_GT(checked, 10000);
}
