/*
 * Compressed-image formats known by their first two bytes, for the initial
 * RAM file system unpacker (lib/decompress.cpp).
 */
#pragma once

#include <zelvo/types.h>

typedef int (*decompress_fn)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
			     void (*error)(char *x));

struct compress_format_entry {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

/* The decompressor for the format of buf (null when none is built), and its name. */
decompress_fn find_decompressor(const unsigned char *inbuf, long len, const char **name);
