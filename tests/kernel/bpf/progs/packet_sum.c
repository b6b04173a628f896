/* Adds the first 32 bytes of the packet, checking the end before each. */
#include "ctx.h"

int packet_sum(struct test_ctx *c)
{
	unsigned char *p = PKT(c, data), *end = PKT(c, data_end);
	unsigned int sum = 0;

#pragma clang loop unroll(disable)
	for (int i = 0; i < 32; i++) {
		if (p + i + 1 > end)
			break;
		sum += p[i];
	}
	return (int)sum;
}
