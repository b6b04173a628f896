/*
 * Byte order. Network order is big-endian, which is this system's own, so
 * the conversions are no-ops on the target; a little-endian build (the
 * host's unit tests of the runtime) swaps. The be*_get and be*_put helpers
 * read and write big-endian values at any byte address.
 */
#pragma once

#include <ulib/types.h>

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ULIB_BE16(x) ((uint16_t)(x))
#define ULIB_BE32(x) ((uint32_t)(x))
#define ULIB_BE64(x) ((uint64_t)(x))
#else
#define ULIB_BE16(x) __builtin_bswap16(x)
#define ULIB_BE32(x) __builtin_bswap32(x)
#define ULIB_BE64(x) __builtin_bswap64(x)
#endif

static inline uint16_t htons(uint16_t v) { return ULIB_BE16(v); }
static inline uint32_t htonl(uint32_t v) { return ULIB_BE32(v); }
static inline uint16_t ntohs(uint16_t v) { return ULIB_BE16(v); }
static inline uint32_t ntohl(uint32_t v) { return ULIB_BE32(v); }
static inline uint64_t htonll(uint64_t v) { return ULIB_BE64(v); }
static inline uint64_t ntohll(uint64_t v) { return ULIB_BE64(v); }

static inline uint16_t be16_get(const void *p)
{
	const uint8_t *b = (const uint8_t *)p;
	return (uint16_t)(b[0] << 8 | b[1]);
}

static inline uint32_t be32_get(const void *p)
{
	const uint8_t *b = (const uint8_t *)p;
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

static inline void be16_put(void *p, uint16_t v)
{
	uint8_t *b = (uint8_t *)p;
	b[0] = (uint8_t)(v >> 8);
	b[1] = (uint8_t)v;
}

static inline void be32_put(void *p, uint32_t v)
{
	uint8_t *b = (uint8_t *)p;
	b[0] = (uint8_t)(v >> 24);
	b[1] = (uint8_t)(v >> 16);
	b[2] = (uint8_t)(v >> 8);
	b[3] = (uint8_t)v;
}
