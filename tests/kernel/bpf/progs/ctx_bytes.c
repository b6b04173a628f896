/* Folds every byte of the context's scalar words into a checksum. */
#include "ctx.h"

int ctx_bytes(struct test_ctx *c)
{
	unsigned int h = 0;
	unsigned int w[6] = {c->a, c->b, c->scratch[0], c->scratch[1], c->scratch[2], c->scratch[3]};

	for (int i = 0; i < 6; i++)
		for (int k = 0; k < 4; k++)
			h = (h << 3 | h >> 29) ^ ((w[i] >> (8 * k)) & 0xff);
	c->scratch[0] = h;
	return (int)(h & 0xffff);
}
