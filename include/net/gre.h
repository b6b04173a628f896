/*
 * GRE headers on the wire (big-endian) and the GRE offload
 * (net/ipv4/gre_offload.cpp). The base header carries the flags, the
 * version and the payload's Ethernet type; optional 4-byte sections
 * follow in this order: checksum (C), key (K), sequence number (S).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>

struct gre_base_hdr {
	__be16 flags;
	__be16 protocol;
};
static_assert(sizeof(struct gre_base_hdr) == 4);
static_assert(__builtin_offsetof(struct gre_base_hdr, protocol) == 2);

/* Flag and version bits of the first 16-bit word (host order). */
#define GRE_CSUM 0x8000
#define GRE_ROUTING 0x4000
#define GRE_KEY 0x2000
#define GRE_SEQ 0x1000
#define GRE_VERSION 0x0007
#define GRE_HDR_SECTION 4

/* The checksum section: the checksum then 16 reserved bits. */
struct gre_csum_section {
	__sum16 csum;
	__be16 reserved;
};
static_assert(sizeof(struct gre_csum_section) == 4);

static inline u16 gre_flags(const struct gre_base_hdr *h) { return be16_to_cpu(h->flags); }
static inline u16 gre_protocol(const struct gre_base_hdr *h) { return be16_to_cpu(h->protocol); }
static inline void gre_set(struct gre_base_hdr *h, u16 flags, u16 protocol)
{
	h->flags = cpu_to_be16(flags);
	h->protocol = cpu_to_be16(protocol);
}

/* Header length the flags call for: the base and each present section among C, K, S. */
static inline unsigned int gre_hdr_len(u16 flags)
{
	return 4 + ((flags & GRE_CSUM) ? 4 : 0) + ((flags & GRE_KEY) ? 4 : 0) + ((flags & GRE_SEQ) ? 4 : 0);
}

/* The GRE offload record, registered for IPv4 and IPv6 protocol 47. */
struct net_offload;
extern const struct net_offload gre_offload;
/* Device-level start-up: both slots, or neither. */
int gre_offload_setup(void);
