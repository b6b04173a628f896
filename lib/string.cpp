/*
 * Memory and string routines. The block copy and move go a word at a time
 * once the destination is aligned; the rest are byte-wise and simple. An
 * architecture may supply its own block copy and fill (<arch/string.h>).
 */
#include <zelvo/string.h>
#include <zelvo/ctype.h>
#include <arch/string.h>

namespace {

using mem_word = unsigned long;
constexpr size_t MEM_WORD = sizeof(mem_word);
// Below this, aligning costs more than the words gain.
constexpr size_t MEM_WORDWISE_MIN = 2 * MEM_WORD;

inline bool mem_word_aligned(const void *p) { return ((uintptr_t)p & (MEM_WORD - 1)) == 0; }

// A word from any address: one load where the processor allows unaligned
// ones, byte loads elsewhere (the compiler chooses).
inline mem_word mem_load_word(const unsigned char *p)
{
	mem_word w;
	__builtin_memcpy(&w, p, MEM_WORD);
	return w;
}

inline void mem_store_word(unsigned char *p, mem_word w) { __builtin_memcpy(p, &w, MEM_WORD); }

/*
 * Whole words from s to d, first to last, d aligned: four words are loaded
 * before any is stored, so a destination below an overlapping source (a
 * forward move) reads every byte before overwriting it. Returns the bytes
 * left over (fewer than a word).
 */
inline size_t mem_copy_words_up(unsigned char *&d, const unsigned char *&s, size_t n)
{
	if (mem_word_aligned(s)) {
		for (; n >= 4 * MEM_WORD; n -= 4 * MEM_WORD, d += 4 * MEM_WORD, s += 4 * MEM_WORD) {
			mem_word a = ((const mem_word *)s)[0], b = ((const mem_word *)s)[1];
			mem_word c = ((const mem_word *)s)[2], e = ((const mem_word *)s)[3];
			((mem_word *)d)[0] = a;
			((mem_word *)d)[1] = b;
			((mem_word *)d)[2] = c;
			((mem_word *)d)[3] = e;
		}
	} else {
		for (; n >= 4 * MEM_WORD; n -= 4 * MEM_WORD, d += 4 * MEM_WORD, s += 4 * MEM_WORD) {
			mem_word a = mem_load_word(s), b = mem_load_word(s + MEM_WORD);
			mem_word c = mem_load_word(s + 2 * MEM_WORD), e = mem_load_word(s + 3 * MEM_WORD);
			((mem_word *)d)[0] = a;
			((mem_word *)d)[1] = b;
			((mem_word *)d)[2] = c;
			((mem_word *)d)[3] = e;
		}
	}
	for (; n >= MEM_WORD; n -= MEM_WORD, d += MEM_WORD, s += MEM_WORD)
		*(mem_word *)d = mem_load_word(s);
	return n;
}

inline void mem_copy_up(unsigned char *d, const unsigned char *s, size_t n)
{
	if (n >= MEM_WORDWISE_MIN) {
		for (; !mem_word_aligned(d); n--)
			*d++ = *s++;
		n = mem_copy_words_up(d, s, n);
	}
	while (n--)
		*d++ = *s++;
}

// The mirror of mem_copy_up, last byte first, for a destination above an
// overlapping source; d and s point past the ends.
inline void mem_copy_down(unsigned char *d, const unsigned char *s, size_t n)
{
	if (n >= MEM_WORDWISE_MIN) {
		for (; !mem_word_aligned(d); n--)
			*--d = *--s;
		for (; n >= 4 * MEM_WORD; n -= 4 * MEM_WORD) {
			d -= 4 * MEM_WORD;
			s -= 4 * MEM_WORD;
			mem_word e = mem_load_word(s + 3 * MEM_WORD), c = mem_load_word(s + 2 * MEM_WORD);
			mem_word b = mem_load_word(s + MEM_WORD), a = mem_load_word(s);
			((mem_word *)d)[3] = e;
			((mem_word *)d)[2] = c;
			((mem_word *)d)[1] = b;
			((mem_word *)d)[0] = a;
		}
		for (; n >= MEM_WORD; n -= MEM_WORD) {
			d -= MEM_WORD;
			s -= MEM_WORD;
			mem_store_word(d, mem_load_word(s));
		}
	}
	while (n--)
		*--d = *--s;
}

} // namespace

extern "C" {

#ifndef __HAVE_ARCH_MEMCPY
void *memcpy(void *dest, const void *src, size_t n)
{
	mem_copy_up((unsigned char *)dest, (const unsigned char *)src, n);
	return dest;
}
#endif

void *memmove(void *dest, const void *src, size_t n)
{
	unsigned char *d = (unsigned char *)dest;
	const unsigned char *s = (const unsigned char *)src;

	if (d <= s || d >= s + n)
		mem_copy_up(d, s, n);
	else
		mem_copy_down(d + n, s + n, n);
	return dest;
}

#ifndef __HAVE_ARCH_MEMSET
void *memset(void *s, int c, size_t n)
{
	unsigned char *p = (unsigned char *)s;
	while (n--)
		*p++ = (unsigned char)c;
	return s;
}
#endif

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return nullptr;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t max)
{
	const char *p = s;
	while (max-- && *p)
		p++;
	return (size_t)(p - s);
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			return 0;
	}
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			break;
	}
	return 0;
}

// Case-insensitive compares in the ASCII sense, as device-tree names need.
int strncasecmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		int x = tolower((unsigned char)*a), y = tolower((unsigned char)*b);
		if (x != y)
			return x - y;
		if (!x)
			break;
	}
	return 0;
}

int strcasecmp(const char *a, const char *b) { return strncasecmp(a, b, (size_t)-1); }

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (!*s)
			return nullptr;
	return (char *)s;
}

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);

	for (; *haystack; haystack++)
		if (!strncmp(haystack, needle, n))
			return (char *)haystack;
	return n ? nullptr : (char *)haystack;
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

} // extern "C"

#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/unaligned.h>
#include <zelvo/word_at_a_time.h>

#define STRSCPY_PAGE_SIZE 4096UL

size_t strlcpy(char *dest, const char *src, size_t size)
{
	size_t ret = strlen(src);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src, len);
		dest[len] = '\0';
	}
	return ret;
}

/*
 * Word at a time. An unaligned source reads words only up to the end of
 * its page, so no load can touch a page the string does not reach; aligned
 * words never cross a page anyway. The rest goes byte by byte.
 */
ssize_t strscpy(char *dest, const char *src, size_t count)
{
	size_t max = count;
	ssize_t res = 0;

	if (count == 0 || WARN_ON_ONCE(count > INT_MAX))
		return -E2BIG;

	if ((unsigned long)src & 3) {
		size_t limit = STRSCPY_PAGE_SIZE - ((unsigned long)src & (STRSCPY_PAGE_SIZE - 1));
		if (limit < max)
			max = limit;
	}

	while (max >= 4) {
		u32 c = be32_to_cpu(read_word_at_a_time(src + res));

		if (has_zero(c)) {
			unsigned int k = find_zero(c);
			put_unaligned_be32(keep_leading_bytes(c, k), dest + res);
			return res + k;
		}
		put_unaligned_be32(c, dest + res);
		res += 4;
		max -= 4;
	}

	while ((size_t)res < count) {
		char c = src[res];

		dest[res] = c;
		if (!c)
			return res;
		res++;
	}

	/* Cut: the last byte stored gives way to the terminator. */
	dest[res - 1] = '\0';
	return -E2BIG;
}

ssize_t strscpy_pad(char *dest, const char *src, size_t count)
{
	ssize_t written = strscpy(dest, src, count);

	if (written < 0 || (size_t)written == count - 1)
		return written;
	memset(dest + written + 1, 0, count - (size_t)written - 1);
	return written;
}

void *memset32(u32 *s, u32 v, size_t count)
{
	u32 *xs = s;

	while (count--)
		*xs++ = v;
	return s;
}

void *memset64(u64 *s, u64 v, size_t count)
{
	u64 *xs = s;

	while (count--)
		*xs++ = v;
	return s;
}

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = (unsigned char *)addr;

	while (size) {
		if (*p == (unsigned char)c)
			return p;
		p++;
		size--;
	}
	return p;
}

static void *check_bytes8(const u8 *start, u8 value, size_t bytes)
{
	while (bytes) {
		if (*start != value)
			return (void *)start;
		start++;
		bytes--;
	}
	return nullptr;
}

/* Long areas go 8 bytes at a time once aligned; a differing block is rescanned bytewise. */
void *memchr_inv(const void *start, int c, size_t bytes)
{
	const u8 *p = (const u8 *)start;
	u8 value = (u8)c;
	u32 value32;
	size_t prefix;

	if (bytes <= 16)
		return check_bytes8(p, value, bytes);

	value32 = value * 0x01010101U;
	prefix = (unsigned long)p % 8;
	if (prefix) {
		void *r;

		prefix = 8 - prefix;
		r = check_bytes8(p, value, prefix);
		if (r)
			return r;
		p += prefix;
		bytes -= prefix;
	}

	for (size_t words = bytes / 8; words; words--, p += 8) {
		u32 w0, w1;

		__builtin_memcpy(&w0, p, 4);
		__builtin_memcpy(&w1, p + 4, 4);
		if (w0 != value32 || w1 != value32)
			return check_bytes8(p, value, 8);
	}
	return check_bytes8(p, value, bytes % 8);
}

char *strim(char *s)
{
	size_t size = strlen(s);

	if (!size)
		return s;
	while (size && isspace(s[size - 1]))
		size--;
	s[size] = '\0';
	return skip_spaces(s);
}

char *strreplace(char *str, char old, char new_)
{
	for (char *s = str; *s; s++)
		if (*s == old)
			*s = new_;
	return str;
}

/* Equal, or equal but for one trailing newline on either side (sysfs writes end in one). */
bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];
		if (!item)
			break;
		if (!strcmp(item, string))
			return (int)index;
	}
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];
		if (!item)
			break;
		if (sysfs_streq(item, str))
			return (int)index;
	}
	return -EINVAL;
}
