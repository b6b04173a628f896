// The rtime coder: each literal byte is followed by the length of the run
// that repeats what followed that byte's previous occurrence.
#include <zelvo/string.h>

#include "compr.h"

static int rtime_pack(unsigned char *data_in, unsigned char *cpage_out, u32 *sourcelen, u32 *dstlen)
{
	unsigned short positions[256];
	u32 outpos = 0, pos = 0;

	if (*dstlen <= 3)
		return -1;
	memset(positions, 0, sizeof(positions));

	while (pos < *sourcelen && outpos <= *dstlen - 2) {
		unsigned char value = data_in[pos];
		u32 backpos, runlen = 0;

		cpage_out[outpos++] = data_in[pos++];
		backpos = positions[value];
		positions[value] = (unsigned short)pos;
		while (backpos < pos && pos < *sourcelen && data_in[pos] == data_in[backpos] && runlen < 255) {
			backpos++;
			pos++;
			runlen++;
		}
		cpage_out[outpos++] = (unsigned char)runlen;
	}
	if (outpos >= pos)
		return -1;
	*sourcelen = pos;
	*dstlen = outpos;
	return 0;
}

static int rtime_unpack(unsigned char *data_in, unsigned char *cpage_out, u32 srclen, u32 destlen)
{
	unsigned short positions[256];
	u32 outpos = 0, pos = 0;

	memset(positions, 0, sizeof(positions));
	while (outpos < destlen) {
		// Stored data that ends before the output is full is malformed.
		if (srclen - pos < 2)
			return 1;
		unsigned char value = data_in[pos++];
		u32 repeat = data_in[pos++];

		cpage_out[outpos++] = value;
		u32 backoffs = positions[value];
		positions[value] = (unsigned short)outpos;
		if (repeat) {
			if (outpos + repeat > destlen)
				return 1;
			if (backoffs + repeat >= outpos) {
				// Overlapping: the bytes just written feed the later ones.
				while (repeat) {
					cpage_out[outpos++] = cpage_out[backoffs++];
					repeat--;
				}
			} else {
				memcpy(&cpage_out[outpos], &cpage_out[backoffs], repeat);
				outpos += repeat;
			}
		}
	}
	return 0;
}

struct jffs2_compressor jffs2_rtime_compressor = {
	.priority = JFFS2_PRIORITY_RTIME,
	.name = "rtime",
	.compr = JFFS2_COMPR_RTIME,
	.compress = rtime_pack,
	.decompress = rtime_unpack,
};

int jffs2_rtime_init(void) { return jffs2_register_compressor(&jffs2_rtime_compressor); }

void jffs2_rtime_exit(void) { jffs2_unregister_compressor(&jffs2_rtime_compressor); }
