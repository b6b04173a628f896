/*
 * LZO1X-1 compression, plain and with the LZO-RLE zero-run extension
 * (lib/lzo/lzo1x_compress.cpp), and checked LZO1X decompression of either
 * (lib/lzo/lzo1x_decompress_safe.cpp).
 */
#pragma once

#include <zelvo/types.h>

/* Work memory of the compressors: 8192 16-bit dictionary positions. */
#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(unsigned short))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS

/*
 * Output room the unchecked compressors need for x input bytes: every 16
 * incompressible bytes cost at most one instruction byte, plus the stream's
 * fixed parts and the slack of the 16-byte literal copies.
 */
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

/* Result codes, those of the LZO library. */
#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)

/*
 * The output must hold lzo1x_worst_compress(in_len) bytes; *out_len is set
 * to the stream's length. Always 0.
 */
int lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
		     void *wrkmem);
int lzorle1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			size_t *out_len, void *wrkmem);

/*
 * *out_len holds the output capacity on entry and the stream's length on
 * return: 0, or LZO_E_OUTPUT_OVERRUN (*out_len then unset) when the stream
 * does not fit.
 */
int lzo1x_1_compress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			  size_t *out_len, void *wrkmem);
int lzorle1x_1_compress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			     size_t *out_len, void *wrkmem);

/*
 * Decodes a plain or LZO-RLE stream. *out_len holds the capacity on entry and
 * the bytes produced on return, also after an error. Never reads outside the
 * input or writes outside the capacity, whatever the stream holds.
 */
int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			  size_t *out_len);
