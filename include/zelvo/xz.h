/*
 * The .xz stream decoder (lib/xz_dec.cpp): one decoder per user, created
 * where the caller may sleep, reset before each independent stream and
 * run over input and output windows the caller moves. The decoding itself
 * is liblzma's; this is the interface the kernel's users see.
 */
#pragma once

#include <zelvo/types.h>

/* How the decoder gets its dictionary. */
enum xz_mode {
	/* Dictionary of the stream's own size, allocated on first use. */
	XZ_DYNALLOC = 2,
	/* At most dict_max bytes, fixed when the decoder is made. */
	XZ_PREALLOC = 1,
};

/* What a run reports. */
enum xz_ret {
	XZ_OK = 0,
	XZ_STREAM_END = 1,
	XZ_UNSUPPORTED_CHECK = 2,
	XZ_MEM_ERROR = 3,
	XZ_MEMLIMIT_ERROR = 4,
	XZ_FORMAT_ERROR = 5,
	XZ_OPTIONS_ERROR = 6,
	XZ_DATA_ERROR = 7,
	XZ_BUF_ERROR = 8,
};

/* The windows of one run: the decoder advances in_pos and out_pos. */
struct xz_buf {
	const u8 *in;
	size_t in_pos;
	size_t in_size;
	u8 *out;
	size_t out_pos;
	size_t out_size;
};

struct xz_dec;

/* A decoder for streams whose dictionary is at most dict_max bytes, or null. */
struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max);
/* Forgets the stream in progress: the next run starts a new stream. */
void xz_dec_reset(struct xz_dec *s);
/* Decodes what the windows allow. XZ_OK: more to come; XZ_STREAM_END: done. */
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
/* Frees the decoder; null is ignored. */
void xz_dec_end(struct xz_dec *s);
