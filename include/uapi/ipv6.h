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

/* Every extension header starts with these two bytes; its size is (hdrlen + 1) * 8 (Authentication: (hdrlen + 2) * 4). */
struct ipv6_opt_hdr {
	u8 nexthdr;
	u8 hdrlen;
};
static_assert(sizeof(struct ipv6_opt_hdr) == 2);
#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)

/* Option types of hop-by-hop and destination options. */
#define IPV6_TLV_PADN 1
#define IPV6_TLV_ROUTERALERT 5
#define IPV6_TLV_CALIPSO 7
#define IPV6_TLV_IOAM 49

/* The routing header's fixed part: type-specific data follows. */
struct ipv6_rt_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
};
static_assert(sizeof(struct ipv6_rt_hdr) == 4);
#define IPV6_SRCRT_TYPE_0 0
#define IPV6_SRCRT_TYPE_2 2
#define IPV6_SRCRT_TYPE_3 3
#define IPV6_SRCRT_TYPE_4 4

/* Types 0, 1 and 2: four reserved bytes, then 16-byte addresses. */
struct rt0_hdr {
	struct ipv6_rt_hdr rt_hdr;
	__be32 reserved;
	struct in6_addr addr[];
};
static_assert(sizeof(struct rt0_hdr) == 8);

/* The segment routing header (type 4) is `struct seg6_srh` of uapi/seg6.h. */

/*
 * The RPL source routing header (type 3): byte 4 holds CmprI (high nibble)
 * and CmprE (low), byte 5 Pad (high) and reserved bits, then 2 reserved
 * bytes and the compressed addresses. The nibbles go through the accessors.
 */
struct ipv6_rpl_sr_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
	u8 cmpr;
	u8 pad_rsv;
	__be16 reserved;
	u8 addrs[];
};
static_assert(sizeof(struct ipv6_rpl_sr_hdr) == 8);
static inline u8 rpl_cmpri(const struct ipv6_rpl_sr_hdr *h) { return h->cmpr >> 4; }
static inline u8 rpl_cmpre(const struct ipv6_rpl_sr_hdr *h) { return h->cmpr & 0x0f; }
static inline u8 rpl_pad(const struct ipv6_rpl_sr_hdr *h) { return h->pad_rsv >> 4; }
static inline void rpl_set_cmpri(struct ipv6_rpl_sr_hdr *h, u8 v) { h->cmpr = (u8)((h->cmpr & 0x0f) | (v << 4)); }
static inline void rpl_set_cmpre(struct ipv6_rpl_sr_hdr *h, u8 v) { h->cmpr = (u8)((h->cmpr & 0xf0) | (v & 0x0f)); }
static inline void rpl_set_pad(struct ipv6_rpl_sr_hdr *h, u8 v) { h->pad_rsv = (u8)((h->pad_rsv & 0x0f) | (v << 4)); }
