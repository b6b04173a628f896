// The compiler's 64-bit arithmetic helpers, which a 32-bit PowerPC calls
// for divisions and variable shifts of 64-bit values.
#include <zelvo/types.h>

namespace {

// Quotient and remainder by shift and subtract, starting from the divisor's
// highest useful position.
u64 udivmod64(u64 n, u64 d, u64 *rem)
{
	if (d == 0) {
		// Division by zero is undefined; give all ones as the hardware
		// divide instruction does for 32-bit operands.
		if (rem)
			*rem = n;
		return ~0ULL;
	}
	if ((n >> 32) == 0 && (d >> 32) == 0) {
		u32 q32 = (u32)n / (u32)d;
		if (rem)
			*rem = (u32)n - q32 * (u32)d;
		return q32;
	}
	u64 q = 0;
	if (d <= n) {
		int shift = __builtin_clzll(d) - __builtin_clzll(n);
		d <<= shift;
		for (; shift >= 0; shift--) {
			q <<= 1;
			if (n >= d) {
				n -= d;
				q |= 1;
			}
			d >>= 1;
		}
	}
	if (rem)
		*rem = n;
	return q;
}

} // namespace

extern "C" {

u64 __udivdi3(u64 n, u64 d) { return udivmod64(n, d, nullptr); }

u64 __umoddi3(u64 n, u64 d)
{
	u64 r;
	udivmod64(n, d, &r);
	return r;
}

u64 __udivmoddi4(u64 n, u64 d, u64 *rem) { return udivmod64(n, d, rem); }

s64 __divdi3(s64 n, s64 d)
{
	bool neg = (n < 0) != (d < 0);
	u64 q = udivmod64(n < 0 ? 0 - (u64)n : (u64)n, d < 0 ? 0 - (u64)d : (u64)d, nullptr);
	return neg ? (s64)(0 - q) : (s64)q;
}

s64 __moddi3(s64 n, s64 d)
{
	u64 r;
	udivmod64(n < 0 ? 0 - (u64)n : (u64)n, d < 0 ? 0 - (u64)d : (u64)d, &r);
	return n < 0 ? (s64)(0 - r) : (s64)r;
}

s64 __divmoddi4(s64 n, s64 d, s64 *rem)
{
	s64 q = __divdi3(n, d);
	if (rem)
		*rem = n - q * d;
	return q;
}

u64 __ashldi3(u64 v, int shift)
{
	u32 lo = (u32)v, hi = (u32)(v >> 32);
	if (shift >= 32)
		return (u64)(lo << (shift - 32)) << 32;
	if (shift == 0)
		return v;
	return (u64)((hi << shift) | (lo >> (32 - shift))) << 32 | (u32)(lo << shift);
}

u64 __lshrdi3(u64 v, int shift)
{
	u32 lo = (u32)v, hi = (u32)(v >> 32);
	if (shift >= 32)
		return hi >> (shift - 32);
	if (shift == 0)
		return v;
	return (u64)(hi >> shift) << 32 | ((lo >> shift) | (hi << (32 - shift)));
}

s64 __ashrdi3(s64 v, int shift)
{
	u32 lo = (u32)(u64)v;
	s32 hi = (s32)((u64)v >> 32);
	if (shift >= 32)
		return (s64)(hi >> (shift - 32));
	if (shift == 0)
		return v;
	return (s64)((u64)(u32)(hi >> shift) << 32 | ((lo >> shift) | ((u32)hi << (32 - shift))));
}

int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : a > b ? 2 : 1; }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : a > b ? 2 : 1; }

u64 __muldi3(u64 a, u64 b)
{
	u32 al = (u32)a, ah = (u32)(a >> 32), bl = (u32)b, bh = (u32)(b >> 32);
	u64 lo = (u64)al * bl;
	return lo + ((u64)(al * bh + ah * bl) << 32);
}

} // extern "C"
