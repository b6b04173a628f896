// Copying checksums over the simulated user range: the copy goes through
// the host's fault-aware primitive, and a short copy sums to 0.
#include <arch/checksum.h>
#include <zelvo/uaccess.h>

__wsum csum_partial_copy_generic(const void *src, void *dst, int len)
{
	if (__copy_tofrom_user((void __user *)dst, (const void __user *)src, (unsigned long)len))
		return 0;
	return __csum_partial(dst, len, ~0U);
}
