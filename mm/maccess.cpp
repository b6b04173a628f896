/*
 * Copies that must not fault or sleep (debugging, tracing, printing of
 * registers): a bad address ends the copy with an error instead of an oops.
 * Kernel sources are refused when they are not kernel addresses; the
 * architecture's single loads and stores report a fault as -EFAULT.
 */
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/pagefault.h>
#include <zelvo/string.h>

// Eight bytes at a time, then at most one 4-, 2- and 1-byte step.
template <typename F> static long nofault_steps(char *dst, const char *src, size_t size, F step)
{
	for (unsigned int n = 8; n; n >>= 1) {
		while (size >= n) {
			if (step(dst, src, n))
				return -EFAULT;
			dst += n;
			src += n;
			size -= n;
			if (n < 8)
				break;
		}
	}
	return 0;
}

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	if (!copy_from_kernel_nofault_allowed(src, size))
		return -ERANGE;
	pagefault_disable();
	long ret = nofault_steps((char *)dst, (const char *)src, size, __get_kernel_nofault);
	pagefault_enable();
	return ret;
}

long kernel_copy_to_nofault(void *dst, const void *src, size_t size)
{
	pagefault_disable();
	long ret = nofault_steps((char *)dst, (const char *)src, size, __put_kernel_nofault);
	pagefault_enable();
	return ret;
}

long kernel_strncpy_nofault(char *dst, const void *unsafe_addr, long count)
{
	const char *src = (const char *)unsafe_addr;
	if (count <= 0)
		return 0;
	if (!copy_from_kernel_nofault_allowed(unsafe_addr, count))
		return -ERANGE;
	pagefault_disable();
	long n = 0;
	int err = 0;
	do {
		err = __get_kernel_nofault(dst + n, src + n, 1);
		if (err)
			break;
	} while (dst[n++] && n < count);
	pagefault_enable();
	if (err) {
		dst[n] = '\0';
		return -EFAULT;
	}
	dst[n - 1] = '\0';
	return n;
}

long copy_from_user_nofault(void *dst, const void __user *src, size_t size)
{
	if (!access_ok(src, size))
		return -EFAULT;
	pagefault_disable();
	check_object_size(dst, size, false);
	allow_user_access();
	unsigned long left = __copy_tofrom_user((void __user *)dst, src, size);
	prevent_user_access();
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	if (!access_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	check_object_size(src, size, true);
	allow_user_access();
	unsigned long left = __copy_tofrom_user(dst, (const void __user *)src, size);
	prevent_user_access();
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long user_strncpy_nofault(char *dst, const void __user *unsafe_addr, long count)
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
