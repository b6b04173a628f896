/*
 * Internet checksums: the processor layer's partial sums (<arch/checksum.h>)
 * and the folding and header sums built on them.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/checksum.h>

/* A 32-bit partial sum folded to 16 bits and complemented: the value stored in a header. */
static inline __sum16 csum_fold(__wsum sum)
{
	u32 s = (sum & 0xffff) + (sum >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (__sum16)~s;
}

/* The checksum of an IPv4 header of ihl 32-bit words: 0 when the header's own is right. */
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	return csum_fold(__csum_partial(iph, (int)(ihl * 4), 0));
}
