// Memory and string routines, byte by byte: test programs move little data.
#include <ulib/string.h>

// Plain byte loops; memmove leaves the forward copies to memcpy, and strcmp is strncmp with the
// largest size_t as its limit.
void *memcpy(void *dst, const void *src, size_t n)
{
	unsigned char *d = dst;
	const unsigned char *s = src;

	while (n--)
		*d++ = *s++;
	return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
	unsigned char *d = dst;
	const unsigned char *s = src;

	// A forward copy spoils the source only when dst starts inside it: with s = 100 and n = 8, d =
	// 104 must run backwards, d = 108 need not.
	if (d <= s || d >= s + n)
		return memcpy(dst, src, n);
	while (n--)
		d[n] = s[n];
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	unsigned char *d = dst;

	while (n--)
		*d++ = (unsigned char)c;
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = a, *y = b;

	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}

size_t strlen(const char *s)
{
	const char *p = s;

	while (*p)
		p++;
	return (size_t)(p - s);
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		// Unsigned, so 0x80 sorts above 0x7f even where char is signed.
		unsigned char x = (unsigned char)*a, y = (unsigned char)*b;

		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			break;
	}
	return 0;
}

int strcmp(const char *a, const char *b) { return strncmp(a, b, (size_t)-1); }

char *strchr(const char *s, int c)
{
	for (;; s++) {
		// Tested before the end check, so c == 0 finds the terminator, not NULL.
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			return NULL;
	}
}
