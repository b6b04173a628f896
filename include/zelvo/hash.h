/*
 * Multiplicative hashing of integers: the product with a constant near
 * 2^32 divided by the golden ratio, keeping its top bits.
 */
#pragma once

#include <zelvo/types.h>

#define GOLDEN_RATIO_32 0x61C88647u

static inline u32 __hash_32(u32 val) { return val * GOLDEN_RATIO_32; }

/* The top bits of the product: a hash of bits bits (1 to 32). */
static inline u32 hash_32(u32 val, unsigned int bits) { return __hash_32(val) >> (32 - bits); }
