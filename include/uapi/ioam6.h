/*
 * In-situ OAM in a hop-by-hop option: the pre-allocated trace that passing
 * nodes fill, read through the accessors below (its bit fields span byte
 * boundaries).
 */
#pragma once

#ifdef __cplusplus
#include <zelvo/types.h>
#endif

#define IOAM6_TRACE_PREALLOCATED 0

/* The option from its type byte: 12 fixed bytes, then RemLen * 4 free bytes and the written data. */
struct ioam6_opt {
	u8 opt_type;
	u8 opt_len;
	u8 reserved;
	u8 ioam_type;
	__be16 namespace_id;
	u8 nodelen_flags;  /* NodeLen in the top 5 bits, Overflow at 0x04 */
	u8 remlen_byte;    /* RemLen in the low 7 bits */
	u8 trace_type[3];  /* bit 0 is the top bit of the first byte */
	u8 reserved2;
	u8 data[];
};
static_assert(sizeof(struct ioam6_opt) == 12);
static_assert(offsetof(struct ioam6_opt, namespace_id) == 4);
static_assert(offsetof(struct ioam6_opt, trace_type) == 8);

#define IOAM6_OVERFLOW 0x04

static inline unsigned int ioam6_nodelen(const struct ioam6_opt *o) { return o->nodelen_flags >> 3; }
static inline bool ioam6_overflow(const struct ioam6_opt *o) { return o->nodelen_flags & IOAM6_OVERFLOW; }
static inline void ioam6_set_overflow(struct ioam6_opt *o) { o->nodelen_flags |= IOAM6_OVERFLOW; }
static inline unsigned int ioam6_remlen(const struct ioam6_opt *o) { return o->remlen_byte & 0x7f; }
static inline void ioam6_set_remlen(struct ioam6_opt *o, unsigned int v)
{
	o->remlen_byte = (u8)((o->remlen_byte & 0x80) | (v & 0x7f));
}
static inline u32 ioam6_trace_type(const struct ioam6_opt *o)
{
	return (u32)o->trace_type[0] << 16 | (u32)o->trace_type[1] << 8 | o->trace_type[2];
}
/* Whether trace-type bit n (0 the most significant) is set. */
static inline bool ioam6_bit(u32 type, unsigned int n) { return type & (1u << (23 - n)); }

#define IOAM6_NONE16 0xffffu
#define IOAM6_NONE32 0xffffffffu
#define IOAM6_NONE64 0xffffffffffffffffULL
#define IOAM6_EMPTY_SNAPSHOT 0x00ffffffu

/* Generic netlink family "IOAM6". */
#define IOAM6_FAMILY_NAME "IOAM6"
#define IOAM6_FAMILY_VERSION 1

enum {
	IOAM6_A_NONE,
	IOAM6_A_NS_ID = 1,
	IOAM6_A_NS_DATA = 2,
	IOAM6_A_NS_WIDE = 3,
	IOAM6_A_SCHEMA_ID = 4,
	IOAM6_A_SCHEMA_DATA = 5,
	IOAM6_A_DETACH = 6,
	IOAM6_A_PAD = 7,
	IOAM6_A_LAST = 7,
};

#define IOAM6_SCHEMA_DATA_MAX 1020

enum {
	IOAM6_C_NONE,
	IOAM6_C_ADD_NS = 1,
	IOAM6_C_DEL_NS = 2,
	IOAM6_C_DUMP_NS = 3,
	IOAM6_C_ADD_SCHEMA = 4,
	IOAM6_C_DEL_SCHEMA = 5,
	IOAM6_C_DUMP_SCHEMAS = 6,
	IOAM6_C_ATTACH = 7,
	IOAM6_C_LAST = 7,
};
