/*
 * 64-bit division built from 32-bit operations. The compiler's own 64-bit
 * division helpers are not used here, so these routines are what every
 * 64-bit quotient in the kernel ends up calling.
 */
#include <zelvo/math64.h>
#include <zelvo/bitops.h>

/*
 * (hi:lo) / v with hi < v, so that the quotient fits in 32 bits: long
 * division in base 2^16 with the divisor normalised to its top bit, each
 * quotient digit estimated by one 32-bit divide and corrected at most twice
 * (Knuth's algorithm D). Some forty instructions where a loop over the
 * quotient's bits took several hundred.
 */
static u32 div_u64_by_u32_norm(u32 hi, u32 lo, u32 v, u32 *rem)
{
	const u32 b = 1U << 16;
	int s = __builtin_clz(v);

	v <<= s;
	u32 vn1 = v >> 16, vn0 = v & 0xffff;
	u32 un32 = s ? (hi << s) | (lo >> (32 - s)) : hi;
	u32 un10 = lo << s;
	u32 un1 = un10 >> 16, un0 = un10 & 0xffff;

	u32 q1 = un32 / vn1, rhat = un32 - q1 * vn1;
	while (q1 >= b || q1 * vn0 > b * rhat + un1) {
		q1--;
		rhat += vn1;
		if (rhat >= b)
			break;
	}
	u32 un21 = un32 * b + un1 - q1 * v;

	u32 q0 = un21 / vn1;
	rhat = un21 - q0 * vn1;
	while (q0 >= b || q0 * vn0 > b * rhat + un0) {
		q0--;
		rhat += vn1;
		if (rhat >= b)
			break;
	}
	*rem = (un21 * b + un0 - q0 * v) >> s;
	return q1 * b + q0;
}

u32 __div64_32(u64 *n, u32 base)
{
	u32 high = (u32)(*n >> 32), low = (u32)*n;
	u32 qhigh = 0, rem;

	/* The high word first, with one 32-bit divide; what is left is below base. */
	if (high >= base) {
		qhigh = high / base;
		high -= qhigh * base;
	}
	u32 qlow = high ? div_u64_by_u32_norm(high, low, base, &rem) : low / base;
	if (!high)
		rem = low - qlow * base;
	*n = ((u64)qhigh << 32) | qlow;
	return rem;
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
