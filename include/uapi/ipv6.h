/*
 * The IPv6 header on the wire (40 bytes, big-endian) and the numbers of
 * the hop-by-hop options that the packet path reads.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <uapi/in6.h>

struct ipv6_header {
	/* Version (4 bits), traffic class (8) and flow label (20). */
	__be32 vtc_flow;
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
};
static_assert(sizeof(struct ipv6_header) == 40);
static_assert(__builtin_offsetof(struct ipv6_header, payload_len) == 4);
static_assert(__builtin_offsetof(struct ipv6_header, saddr) == 8);
static_assert(__builtin_offsetof(struct ipv6_header, daddr) == 24);

/* The hop-by-hop options header: next header, length in 8-byte units beyond the first, options. */
#define IPV6_TLV_PAD1 0
#define IPV6_TLV_JUMBO 0xc2
/* Payloads above this need the jumbo option. */
#define IPV6_MAXPLEN 65535
