/*
 * Measures a user string a word at a time from the aligned word that holds
 * its start. The bytes before the start are forced non-zero so that they
 * cannot pass for the terminator.
 */
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/word_at_a_time.h>

long strnlen_user(const char __user *str, long count)
{
	unsigned long s = (unsigned long)str;
	unsigned long max, align, words, addr;
	u32 w;

	if (count <= 0 || s >= TASK_SIZE)
		return 0;

	max = TASK_SIZE - s;
	if ((unsigned long)count < max)
		max = (unsigned long)count;

	align = s % 4;
	addr = s - align;
	words = (align + max + 3) / 4;

	allow_user_access();
	for (unsigned long i = 0; i < words; i++) {
		if (__arch_get_user_u32(&w, (const void __user *)(addr + 4 * i))) {
			prevent_user_access();
			return 0;
		}
		w = be32_to_cpu(w);
		if (i == 0 && align)
			w |= ~(0xffffffffU >> (8 * align));
		if (has_zero(w)) {
			prevent_user_access();
			return (long)(4 * i + find_zero(w) + 1 - align);
		}
	}
	prevent_user_access();

	/* Longer than count, or the end of user space came first. */
	if (4 * words - align >= (unsigned long)count)
		return count + 1;
	return 0;
}
