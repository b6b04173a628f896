/*
 * Integer square root, digit by digit in base 4: one trial subtraction per
 * result bit, no multiplication.
 */
#include <zelvo/math.h>

unsigned long int_sqrt(unsigned long x)
{
	unsigned long b, m, y = 0;

	if (x <= 1)
		return x;

	m = 1UL << ((31 - __builtin_clzl(x)) & ~1UL);
	while (m != 0) {
		b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}

u32 int_sqrt64(u64 x)
{
	u64 b, m, y = 0;

	if (!(x >> 32))
		return (u32)int_sqrt((unsigned long)x);

	m = 1ULL << ((63 - __builtin_clzll(x)) & ~1ULL);
	while (m != 0) {
		b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return (u32)y;
}
