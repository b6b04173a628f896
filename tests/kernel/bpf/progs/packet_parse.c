/* Walks length-prefixed records in the packet, at most eight of them. */
#include "ctx.h"

int packet_parse(struct test_ctx *c)
{
	unsigned char *p = PKT(c, data), *end = PKT(c, data_end);
	unsigned int count = 0, bytes = 0;

#pragma clang loop unroll(disable)
	for (int i = 0; i < 8; i++) {
		if (p + 2 > end)
			break;
		unsigned int len = p[1] & 7;
		if (p + 2 + len > end)
			break;
		if (p[0] == 0x17)
			count++;
		bytes += len;
		p += 2 + len;
	}
	return (int)(count << 8 | bytes);
}
