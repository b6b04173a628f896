/*
 * Reads of user memory that may be attempted from any context (the
 * formatter's user-string form among them): the range is checked first
 * and, with page faults disabled, a missing page ends the copy through the
 * exception table instead of sleeping to bring it in.
 */
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/pagefault.h>

long strncpy_from_user_nofault(char *dst, const void __user *unsafe_addr, long count)
{
	long ret;

	if (count <= 0)
		return 0;
	if (!access_ok(unsafe_addr, 1))
		return -EFAULT;

	pagefault_disable();
	ret = strncpy_from_user(dst, (const char __user *)unsafe_addr, count);
	pagefault_enable();
	if (ret >= count) {
		ret = count;
		dst[ret - 1] = '\0';
	} else if (ret >= 0) {
		ret++;
	}
	return ret;
}
