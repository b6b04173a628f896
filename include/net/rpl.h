/*
 * RPL source routing headers (net/ipv6/rpl.cpp): expanding the compressed
 * address list against the packet's destination and compressing it again.
 * n is the number of addresses minus one.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <uapi/ipv6.h>

/* Bytes of a header listing n + 1 full addresses. */
static inline unsigned int ipv6_rpl_srh_size(unsigned char n, unsigned char cmpri, unsigned char cmpre)
{
	return (n * (16u - cmpri)) + (16u - cmpre);
}

void rpl_addr_decompress(struct in6_addr *dst, const struct in6_addr *daddr, const void *post, unsigned char pfx);
void rpl_addr_compress(void *dst, const struct in6_addr *addr, unsigned char pfx);
/* outhdr receives the expanded form: CmprI = CmprE = Pad = 0, n + 1 whole addresses. */
void rpl_srh_decompress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
			const struct in6_addr *daddr, unsigned char n);
/* outhdr (zeroed by the caller: padding is not written) receives the list compressed against daddr. */
void rpl_srh_compress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
		      const struct in6_addr *daddr, unsigned char n);
