/*
 * Checksumming copies to and from user memory: the range rule, then the
 * architecture's copying checksum with the user-access window open. A sum of
 * 0 reports a fault (the copying checksum starts its sums at 0xffffffff, so
 * valid data never sums to 0). And the IPv6 pseudo-header sum. Shared by
 * the image and the host build.
 */
#include <arch/checksum.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <uapi/in6.h>

__wsum csum_copy_from_user_checked(const void __user *src, void *dst, int len)
{
	__wsum sum;

	if (!access_ok(src, len))
		return 0;
	allow_user_access();
	sum = csum_partial_copy_generic(src, dst, len);
	prevent_user_access();
	return sum;
}

__wsum csum_copy_to_user_checked(const void *src, void __user *dst, int len)
{
	__wsum sum;

	if (!access_ok(dst, len))
		return 0;
	allow_user_access();
	sum = csum_partial_copy_generic(src, dst, len);
	prevent_user_access();
	return sum;
}

static u32 add32_carry(u32 a, u32 b)
{
	u32 s = a + b;
	return s + (s < a);
}

__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, u8 proto, __wsum sum)
{
	u32 s = sum, w[4];
	__builtin_memcpy(w, saddr, 16);
	for (u32 v : w)
		s = add32_carry(s, v);
	__builtin_memcpy(w, daddr, 16);
	for (u32 v : w)
		s = add32_carry(s, v);
	// The last words as they lie in memory: the 32-bit length, three zero bytes and the protocol.
	s = add32_carry(s, cpu_to_be32(len + proto));
	// Fold: the upper half of s plus s rotated by 16 carries both halves' sum.
	s = s + ((s >> 16) | (s << 16));
	return (__sum16)(~s >> 16);
}
