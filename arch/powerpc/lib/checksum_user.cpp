/*
 * Checksumming copies to and from user memory: the range rule, then the
 * architecture's copying checksum with the user-access window open. A sum of
 * 0 reports a fault (the copying checksum starts its sums at 0xffffffff, so
 * valid data never sums to 0). Shared by the image and the host build.
 */
#include <arch/checksum.h>
#include <zelvo/uaccess.h>

__wsum csum_copy_from_user(const void __user *src, void *dst, int len)
{
	__wsum sum;

	if (!access_ok(src, len))
		return 0;
	allow_user_access();
	sum = csum_partial_copy_generic(src, dst, len);
	prevent_user_access();
	return sum;
}

__wsum csum_copy_to_user(const void *src, void __user *dst, int len)
{
	__wsum sum;

	if (!access_ok(dst, len))
		return 0;
	allow_user_access();
	sum = csum_partial_copy_generic(src, dst, len);
	prevent_user_access();
	return sum;
}
