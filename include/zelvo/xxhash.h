/*
 * xxHash: the published XXH32 and XXH64 (lib/xxhash.cpp). Input words are
 * read little-endian, so every machine computes the same hashes.
 */
#pragma once

#include <zelvo/types.h>

/* Streaming state of XXH32; plain data, may be copied or embedded. */
struct xxh32_state {
	u32 total_len;  /* bytes fed so far, modulo 2^32 */
	u32 long_input; /* set once 16 bytes have been fed, cleared only by reset */
	u32 acc1;
	u32 acc2;
	u32 acc3;
	u32 acc4;
	u32 mem32[4];   /* bytes of an incomplete stripe */
	u32 memsize;    /* valid bytes in mem32 */
};

/* Streaming state of XXH64. */
struct xxh64_state {
	u64 total_len;
	u64 acc1;
	u64 acc2;
	u64 acc3;
	u64 acc4;
	u64 mem64[4];
	u32 memsize;
};

u32 xxh32(const void *input, size_t length, u32 seed);
u64 xxh64(const void *input, size_t length, u64 seed);

void xxh32_reset(struct xxh32_state *state, u32 seed);
void xxh64_reset(struct xxh64_state *state, u64 seed);
/* 0, or -EINVAL for a null input pointer (the state is then unchanged). */
int xxh32_update(struct xxh32_state *state, const void *input, size_t length);
int xxh64_update(struct xxh64_state *state, const void *input, size_t length);
/* The hash of everything fed since reset; the state is left as it was. */
u32 xxh32_digest(const struct xxh32_state *state);
u64 xxh64_digest(const struct xxh64_state *state);

void xxh32_copy_state(struct xxh32_state *dst, const struct xxh32_state *src);
void xxh64_copy_state(struct xxh64_state *dst, const struct xxh64_state *src);
