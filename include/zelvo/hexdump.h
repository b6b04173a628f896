/* Hex dumps of memory, into a buffer or to the kernel log (lib/hexdump.cpp). */
#pragma once

#include <zelvo/types.h>

enum {
	HEXDUMP_PREFIX_NONE = 0,
	HEXDUMP_PREFIX_ADDRESS = 1,
	HEXDUMP_PREFIX_OFFSET = 2,
};

/* One row of 16 or 32 bytes in groups of 1, 2, 4 or 8; returns the length it needs. */
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
