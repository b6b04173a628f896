/*
 * Internet-checksum arithmetic over the processor layer's primitives
 * (<arch/checksum.h>). A 32-bit sum is an unfolded ones'-complement
 * accumulation of the data's 16-bit words in native order; a block that
 * starts at an odd position of the summed stream has its bytes in the
 * other halves of those words, so its sum is rotated by 8 bits before it
 * is added. A folded checksum is the 16-bit fold, inverted: 0 means the
 * covered data (with its stored checksum) is good.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <arch/checksum.h>

/* Ones'-complement addition: the carry out of bit 31 comes back in at bit 0. */
static inline __wsum csum_add(__wsum a, __wsum b)
{
	u32 r = a + b;

	return r + (r < b);
}

static inline __wsum csum_sub(__wsum a, __wsum b) { return csum_add(a, ~b); }

/* A block's sum as it counts at position offset of the stream. */
static inline __wsum csum_block_position(__wsum sum, unsigned int offset)
{
	return (offset & 1) ? (sum << 8) | (sum >> 24) : sum;
}

static inline __wsum csum_block_add(__wsum sum, __wsum block, unsigned int offset)
{
	return csum_add(sum, csum_block_position(block, offset));
}

static inline __wsum csum_block_sub(__wsum sum, __wsum block, unsigned int offset)
{
	return csum_sub(sum, csum_block_position(block, offset));
}

/* The two halves added and the carries folded back: a 16-bit sum, not inverted. */
static inline u16 csum_fold_32(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

/* The checksum of data whose 32-bit sum is sum. */
static inline __sum16 csum_fold(__wsum sum) { return (__sum16)~csum_fold_32(sum); }

/* A stored 16-bit checksum as a 32-bit sum to continue from. */
static inline __wsum csum_unfold(__sum16 sum) { return sum; }

/*
 * The IPv4 pseudo-header (source, destination, a zero byte, protocol,
 * 16-bit length) added to sum: unfolded, or folded and inverted. Its words
 * are summed as they lie in memory, as the data's are.
 */
static inline __wsum csum_ipv4_pseudo_sum(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	sum = csum_add(sum, saddr);
	sum = csum_add(sum, daddr);
	return csum_add(sum, cpu_to_be32(len + proto));
}
static inline __sum16 csum_ipv4_pseudo_header(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_fold(csum_ipv4_pseudo_sum(saddr, daddr, len, proto, sum));
}

/* The checksum of an IPv4 header of ihl 32-bit words: 0 when the header's own is right. */
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	return csum_fold(__csum_partial(iph, (int)(ihl * 4), 0));
}

/* A stored checksum over data in which one 32-bit (or 16-bit) word went from from to to. */
static inline void csum_replace4(__sum16 *sum, __be32 from, __be32 to)
{
	*sum = csum_fold(csum_add(csum_sub(~csum_unfold(*sum), from), to));
}
static inline void csum_replace2(__sum16 *sum, __be16 from, __be16 to) { csum_replace4(sum, from, to); }
