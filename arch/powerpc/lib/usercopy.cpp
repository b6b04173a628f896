/*
 * The image's user-copy primitives: plain copies. The window is opened by
 * the callers; faults are not yet recovered (that needs the exception-table
 * fix-ups of the exception entry code), so for now a bad user page stops
 * the kernel instead of shortening the copy.
 */
#include <arch/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

unsigned long __copy_tofrom_user(void __user *to, const void __user *from, unsigned long size)
{
	memcpy((void *)to, (const void *)from, size);
	return 0;
}

unsigned long __arch_clear_user(void __user *addr, unsigned long size)
{
	memset((void *)addr, 0, size);
	return 0;
}

void memcpy_flushcache(void *dst, const void *src, size_t size)
{
	memcpy(dst, src, size);
}

unsigned long user_copy_flushcache(void *to, const void __user *from, unsigned long size)
{
	unsigned long ret;

	check_object_size(to, size, false);
	allow_user_access();
	ret = __copy_tofrom_user((void __user *)to, from, size);
	prevent_user_access();
	return ret;
}
