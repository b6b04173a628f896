/*
 * What the benchmarked kernel sources reach outside themselves: the memory
 * routines, as simple as the kernel's own, and the warning path, which a
 * benchmark never takes.
 */
#include <zelvo/bug.h>
#include <zelvo/string.h>

extern "C" {

void *memcpy(void *dest, const void *src, size_t n)
{
	char *d = (char *)dest;
	const char *s = (const char *)src;
	while (n--)
		*d++ = *s++;
	return dest;
}

void *memset(void *s, int c, size_t n)
{
	char *p = (char *)s;
	while (n--)
		*p++ = (char)c;
	return s;
}
}

void __warn_printk(const char *fmt, ...) {}
void host_bug_trap(unsigned long addr) {}
