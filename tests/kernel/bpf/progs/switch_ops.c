/* A switch on a context scalar picks the operation applied to another. */
#include "ctx.h"

int switch_ops(struct test_ctx *c)
{
	unsigned int x = c->b, r;

	switch (c->a & 7) {
	case 0:
		r = x + 1;
		break;
	case 1:
		r = x * 3;
		break;
	case 2:
		r = x >> 4;
		break;
	case 3:
		r = x ^ 0x5a5a;
		break;
	case 5:
		r = x & 0xff00;
		break;
	default:
		r = 0;
	}
	if (r > 1000)
		r -= 1000;
	c->scratch[1] = r;
	return (int)(r & 0x7fff);
}
