/*
 * Internet-checksum primitives of the processor layer. Sums are 32-bit
 * ones'-complement accumulations of the data's 16-bit words in native
 * order, so a folded sum stored natively has the right bytes on the wire.
 * The copying forms start from ~0, so a finished copy never sums to 0 and
 * 0 can mean that a fault stopped it. The host builds the processor
 * layer's summing code and supplies its own copies, so both architecture
 * layers' <arch/checksum.h> declare the primitives from here.
 */
#pragma once

#include <zelvo/types.h>

#ifndef __user
#define __user
#endif

/* The partial checksum of buff added to sum (the image's checksum_32.S, the host's lib/checksum.cpp). */
extern "C" __wsum __csum_partial(const void *buff, int len, __wsum sum);

/* Copies len bytes while summing; 0 when a fault stopped the copy. */
extern "C" __wsum csum_partial_copy_generic(const void *src, void *dst, int len);
/* The same with the user range checked and the access window open; 0 for a bad range or fault. */
__wsum csum_copy_from_user_checked(const void __user *src, void *dst, int len);
__wsum csum_copy_to_user_checked(const void *src, void __user *dst, int len);

struct in6_addr;
/* The IPv6 pseudo-header sum folded and complemented: a 16-bit value. */
__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, u8 proto, __wsum sum);
