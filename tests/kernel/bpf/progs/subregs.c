/* 32-bit arithmetic and comparisons on the low halves of registers. */
#include "ctx.h"

int subregs(struct test_ctx *c)
{
	unsigned int x = c->a * 2654435761u + (c->b >> 3);
	int s = (int)c->b;

	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	if (s < -5)
		x += 11;
	else if ((int)x > 100)
		x -= (unsigned int)s;
	if (x % 7 == 3)
		x /= 3;
	return (int)(x & 0x3ff);
}
