/*
 * Copies a NUL-terminated string from user memory a word at a time. A word
 * that cannot be read as a whole (it may straddle into a missing page
 * after the terminator) is no error: the copy goes on byte by byte, and
 * only a byte that cannot be read fails it.
 */
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/unaligned.h>
#include <zelvo/word_at_a_time.h>
#include <zelvo/errno.h>

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	unsigned long s = (unsigned long)src;
	unsigned long max;
	long res = 0;

	if (count <= 0)
		return 0;
	if (s >= TASK_SIZE)
		return -EFAULT;

	max = TASK_SIZE - s;
	if ((unsigned long)count < max)
		max = (unsigned long)count;

	check_object_size(dst, (unsigned long)count, false);

	allow_user_access();
	while (max >= 4) {
		u32 w;

		if (__arch_get_user_u32(&w, (const void __user *)(s + res)))
			break;
		w = be32_to_cpu(w);
		if (has_zero(w)) {
			unsigned int k = find_zero(w);

			/* The NUL and the rest of its word go out as zeros, within count. */
			put_unaligned_be32(keep_leading_bytes(w, k), dst + res);
			prevent_user_access();
			return res + k;
		}
		put_unaligned_be32(w, dst + res);
		res += 4;
		max -= 4;
	}

	while (max) {
		u8 c;

		if (__arch_get_user_u8(&c, (const void __user *)(s + res))) {
			prevent_user_access();
			return -EFAULT;
		}
		dst[res] = (char)c;
		if (!c) {
			prevent_user_access();
			return res;
		}
		res++;
		max--;
	}
	prevent_user_access();

	/* Cut at count, or stopped by the end of user space first. */
	if (res >= count)
		return res;
	return -EFAULT;
}
