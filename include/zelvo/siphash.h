/*
 * SipHash-2-4 (128-bit key, 64-bit result) and HalfSipHash-1-3 (64-bit key,
 * 32-bit result), keyed functions for values an outside party must neither
 * predict nor steer into collisions (lib/siphash.cpp). They keep no state:
 * callers draw their keys at random and pass them on every call.
 */
#pragma once

#include <zelvo/types.h>

typedef struct {
	u64 key[2];
} siphash_key_t;

typedef struct {
	u32 key[2];
} hsiphash_key_t;

static_assert(sizeof(siphash_key_t) == 16 && sizeof(hsiphash_key_t) == 8);

/*
 * The fixed-arity forms equal the buffer form over their arguments stored
 * one after another in little-endian byte order.
 */
u64 siphash_1u64(u64 first, const siphash_key_t *key);
u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key);
u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key);
u64 siphash_4u64(u64 first, u64 second, u64 third, u64 fourth, const siphash_key_t *key);
u64 siphash_1u32(u32 first, const siphash_key_t *key);
u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key);
/* Any length and any alignment. */
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);

u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 fourth, const hsiphash_key_t *key);
u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);

