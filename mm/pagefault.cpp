/*
 * Page-fault-disabled sections and the user copy that must not fault
 * pages in: the caller may hold locks or run where sleeping is not
 * allowed.
 */
#include <zelvo/pagefault.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>

int pagefault_disable_count;

long copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	long ret = -EFAULT;

	if (access_ok(dst, size)) {
		pagefault_disable();
		if (!copy_to_user(dst, src, size))
			ret = 0;
		pagefault_enable();
	}
	return ret;
}
