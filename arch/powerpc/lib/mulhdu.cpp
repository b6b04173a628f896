// The upper half of a 64 x 64-bit product, from four 32 x 32 partial
// products (each a single mulhwu/mullw pair on this processor).
#include <arch/time.h>

u64 mulhdu(u64 a, u64 b)
{
	u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
	u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;

	return p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}
