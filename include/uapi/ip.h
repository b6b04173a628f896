/*
 * The IPv4 header on the wire (big-endian, 20 bytes, then up to 40 bytes
 * of options) and the numbers of its options. Multi-byte fields are kept
 * in network order and read through the byte-order accessors; only the
 * version/length byte is split in place, its nibble order chosen by the
 * processor's byte order.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>

struct ipv4_header {
#if ZELVO_CPU_BIG_ENDIAN
	u8 version : 4;
	u8 ihl : 4;
#else
	u8 ihl : 4;
	u8 version : 4;
#endif
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	u8 ttl;
	u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};
static_assert(sizeof(struct ipv4_header) == 20);
static_assert(__builtin_offsetof(struct ipv4_header, tos) == 1);
static_assert(__builtin_offsetof(struct ipv4_header, tot_len) == 2);
static_assert(__builtin_offsetof(struct ipv4_header, id) == 4);
static_assert(__builtin_offsetof(struct ipv4_header, frag_off) == 6);
static_assert(__builtin_offsetof(struct ipv4_header, ttl) == 8);
static_assert(__builtin_offsetof(struct ipv4_header, protocol) == 9);
static_assert(__builtin_offsetof(struct ipv4_header, check) == 10);
static_assert(__builtin_offsetof(struct ipv4_header, saddr) == 12);
static_assert(__builtin_offsetof(struct ipv4_header, daddr) == 16);

#define IPV4_VERSION 4
/* Header length in 32-bit words: 5 (no options) to 15. */
#define IPV4_IHL_MIN 5
#define IPV4_IHL_MAX 15

/* frag_off, in host order: reserved, don't fragment, more fragments, offset in 8-byte units. */
#define IP_FRAG_RESERVED 0x8000
#define IP_FRAG_DF 0x4000
#define IP_FRAG_MF 0x2000
#define IP_FRAG_OFFSET 0x1FFF

/* The option bytes after the fixed header: at most 40. */
#define IP_OPTIONS_MAX_LEN 40

/* Option kinds (the type byte). */
#define IP_OPT_END 0
#define IP_OPT_NOOP 1
#define IP_OPT_RECORD_ROUTE 7
#define IP_OPT_TIMESTAMP 68
#define IP_OPT_LOOSE_ROUTE 131
#define IP_OPT_CIPSO 134
#define IP_OPT_STRICT_ROUTE 137
#define IP_OPT_ROUTER_ALERT 148

/* An option with this bit in its type byte is repeated in every fragment. */
#define IP_OPT_COPIED 0x80

/* Timestamp flags (the low nibble of the option's fourth byte). */
#define IP_OPT_TS_TIMES 0
#define IP_OPT_TS_ADDR_TIME 1
#define IP_OPT_TS_PRESPEC 3
