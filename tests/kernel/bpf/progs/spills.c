/* More values live at once than registers: some go to the stack and back. */
#include "ctx.h"

int spills(struct test_ctx *c)
{
	unsigned long a = c->a, b = c->b, s0 = c->scratch[0], s1 = c->scratch[1];
	unsigned long v0 = a * 3, v1 = b ^ s0, v2 = s1 + a, v3 = a | b, v4 = s0 - s1, v5 = b * 7, v6 = a ^ s1,
		      v7 = s0 + b, v8 = a - b, v9 = s1 * 5, v10 = b | s0, v11 = a + s0 + s1;
	unsigned long t = 0;

	if (a & 1)
		t = v0 + v1 + v2;
	else
		t = v3 ^ v4;
	if (b & 2)
		t += v5 * v6;
	t ^= v7 + v8 + v9 + v10 + v11;
	t += v0 ^ v2 ^ v4 ^ v6 ^ v8 ^ v10;
	c->scratch[2] = (unsigned int)t;
	return (int)(t & 0xffff);
}
