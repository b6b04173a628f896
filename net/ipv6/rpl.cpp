// RPL source routing header compression. Each listed address drops the
// leading bytes it shares with the destination; a router expands the list
// against the current destination, swaps in the next hop and compresses
// again, as the shared prefix may have changed.
#include <net/rpl.h>
#include <zelvo/string.h>

// One byte of every address is always carried, so 15 is the most that is dropped.
#define RPL_MAX_CMPR 15

void rpl_addr_decompress(struct in6_addr *dst, const struct in6_addr *daddr, const void *post, unsigned char pfx)
{
	memcpy(dst, daddr, pfx);
	memcpy(&dst->s6_addr[pfx], post, 16u - pfx);
}

void rpl_addr_compress(void *dst, const struct in6_addr *addr, unsigned char pfx)
{
	memcpy(dst, &addr->s6_addr[pfx], 16u - pfx);
}

static const u8 *rpl_segment(const struct ipv6_rpl_sr_hdr *hdr, unsigned int i, unsigned int cmpri)
{
	return hdr->addrs + i * (16u - cmpri);
}

void rpl_srh_decompress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
			const struct in6_addr *daddr, unsigned char n)
{
	struct in6_addr *out = (struct in6_addr *)outhdr->addrs;
	u8 cmpri = rpl_cmpri(inhdr), cmpre = rpl_cmpre(inhdr);

	outhdr->nexthdr = inhdr->nexthdr;
	outhdr->hdrlen = (u8)((n + 1) << 1);
	outhdr->type = inhdr->type;
	outhdr->segments_left = inhdr->segments_left;
	rpl_set_pad(outhdr, 0);
	outhdr->cmpr = 0;

	for (unsigned int i = 0; i < n; i++)
		rpl_addr_decompress(&out[i], daddr, rpl_segment(inhdr, i, cmpri), cmpri);
	rpl_addr_decompress(&out[n], daddr, rpl_segment(inhdr, n, cmpri), cmpre);
}

// The first byte position at which addr differs from daddr, or 15.
static unsigned char rpl_common_prefix(const struct in6_addr *addr, const struct in6_addr *daddr,
				       unsigned char limit)
{
	for (unsigned char i = 0; i < limit; i++)
		if (addr->s6_addr[i] != daddr->s6_addr[i])
			return i;
	return limit;
}

void rpl_srh_compress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
		      const struct in6_addr *daddr, unsigned char n)
{
	const struct in6_addr *in = (const struct in6_addr *)inhdr->addrs;
	unsigned char cmpri = RPL_MAX_CMPR, cmpre;
	unsigned int plen;

	// The earliest difference of any of the first n addresses.
	for (unsigned int i = 0; i < n; i++) {
		unsigned char c = rpl_common_prefix(&in[i], daddr, cmpri);
		if (c < cmpri)
			cmpri = c;
	}
	cmpre = rpl_common_prefix(&in[n], daddr, RPL_MAX_CMPR);

	plen = ipv6_rpl_srh_size(n, cmpri, cmpre);
	outhdr->hdrlen = (u8)((plen >> 3) + ((plen & 7) ? 1 : 0));
	rpl_set_pad(outhdr, (u8)((plen & 7) ? 8 - (plen & 7) : 0));
	outhdr->nexthdr = inhdr->nexthdr;
	outhdr->type = inhdr->type;
	outhdr->segments_left = inhdr->segments_left;
	rpl_set_cmpri(outhdr, cmpri);
	rpl_set_cmpre(outhdr, cmpre);

	for (unsigned int i = 0; i < n; i++)
		rpl_addr_compress(outhdr->addrs + i * (16u - cmpri), &in[i], cmpri);
	rpl_addr_compress(outhdr->addrs + n * (16u - cmpri), &in[n], cmpre);
}
