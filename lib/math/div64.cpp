/*
 * 64-bit division built from 32-bit operations. The compiler's own 64-bit
 * division helpers are not used here, so these routines are what every
 * 64-bit quotient in the kernel ends up calling.
 */
#include <zelvo/math64.h>
#include <zelvo/bitops.h>

u32 __div64_32(u64 *n, u32 base)
{
	u64 rem = *n;
	u64 b = base;
	u64 res = 0, d = 1;
	u32 high = (u32)(rem >> 32);

	/* The high word first, with one 32-bit divide, keeps the loop short. */
	if (high >= base) {
		high /= base;
		res = (u64)high << 32;
		rem -= (u64)(high * base) << 32;
	}

	while ((s64)b > 0 && b < rem) {
		b <<= 1;
		d <<= 1;
	}

	do {
		if (rem >= b) {
			rem -= b;
			res += d;
		}
		b >>= 1;
		d >>= 1;
	} while (d);

	*n = res;
	return (u32)rem;
}

u64 div_u64_rem_32(u64 dividend, u32 divisor, u32 *remainder)
{
	if (!(dividend >> 32)) {
		u32 n = (u32)dividend;
		*remainder = n % divisor;
		return n / divisor;
	}
	*remainder = __div64_32(&dividend, divisor);
	return dividend;
}

/* Cheaper than a division when the quotient is known to be small. */
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	u64 mag = dividend < 0 ? -(u64)dividend : (u64)dividend;
	u32 dmag = divisor < 0 ? -(u32)divisor : (u32)divisor;
	u32 rem;
	u64 q = div_u64_rem_32(mag, dmag, &rem);

	/* Negated as unsigned: the magnitudes 2^31 and 2^63 have no positive form. */
	*remainder = (s32)(dividend < 0 ? -rem : rem);
	return (s64)((dividend < 0) != (divisor < 0) ? -q : q);
}

/*
 * With a divisor wider than 32 bits, dividing both operands by 2^k gives a
 * quotient estimate that is at most one too large; one decrement and one
 * correction step make it exact.
 */
static u64 div64_u64_estimate(u64 n, u64 d)
{
	u32 high = (u32)(d >> 32);
	int k = fls(high);
	u32 rem;
	u64 q = div_u64_rem_32(n >> k, (u32)(d >> k), &rem);

	if (q)
		q--;
	return q;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u32 rem;

	if (!(divisor >> 32))
		return div_u64_rem_32(dividend, (u32)divisor, &rem);

	u64 q = div64_u64_estimate(dividend, divisor);
	if (dividend - q * divisor >= divisor)
		q++;
	return q;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	if (!(divisor >> 32)) {
		u32 rem;
		u64 q = div_u64_rem_32(dividend, (u32)divisor, &rem);
		*remainder = rem;
		return q;
	}

	u64 q = div64_u64_estimate(dividend, divisor);
	u64 rem = dividend - q * divisor;
	if (rem >= divisor) {
		q++;
		rem -= divisor;
	}
	*remainder = rem;
	return q;
}

s64 div64_s64(s64 dividend, s64 divisor)
{
	u64 n = dividend < 0 ? -(u64)dividend : (u64)dividend;
	u64 d = divisor < 0 ? -(u64)divisor : (u64)divisor;
	u64 q = div64_u64(n, d);

	return (s64)((dividend < 0) != (divisor < 0) ? -q : q);
}

static inline int ilog2_u64(u64 x)
{
	return fls64(x) - 1;
}

/* The full 128-bit product of two 64-bit values, from 32-bit limbs. */
static void mul_u64_u64_128(u64 a, u64 b, u64 *hi, u64 *lo)
{
	u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
	u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;

	*hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
	*lo = (mid << 32) | (u32)p00;
}

/*
 * a * b / c, rounded down. A product that fits in 63 bits takes one 64-bit
 * division. A wider one is divided as a 128-bit value, so the quotient is
 * exact whenever it fits in 64 bits (and keeps its low 64 bits otherwise):
 * dropping low bits of b and c instead, as a cheaper estimate would, can be
 * off by as much as a itself and can even wrap.
 */
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
	if (ilog2_u64(a) + ilog2_u64(b) <= 62)
		return div64_u64(a * b, c);

	u64 hi, lo;
	mul_u64_u64_128(a, b, &hi, &lo);
	if (!hi)
		return div64_u64(lo, c);

	/* Long division, one quotient bit per step, over the low word. */
	u64 r, q = 0;
	div64_u64_rem(hi, c, &r);
	for (int i = 63; i >= 0; i--) {
		bool carry = r >> 63;

		r = (r << 1) | ((lo >> i) & 1);
		if (carry || r >= c) {
			r -= c;
			q |= 1ULL << i;
		}
	}
	return q;
}
