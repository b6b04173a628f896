/*
 * Freestanding stand-in for <stdlib.h>, seen only by the third-party
 * libraries built into the image.
 *
 * The kernel hands these libraries an allocator with every stream or
 * context. They fall back on the C library's allocator for a caller that
 * passes none; in the image there is no such allocator, so that fallback
 * fails as an allocation failure would (as zlib's Z_SOLO build does), and
 * no object of theirs needs a malloc from the kernel.
 */
#ifndef ZELVO_DEPS_STDLIB_H
#define ZELVO_DEPS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline void *malloc(size_t size)
{
	(void)size;
	return NULL;
}

static inline void *calloc(size_t nmemb, size_t size)
{
	(void)nmemb;
	(void)size;
	return NULL;
}

/* Only what the fallback allocated, which is nothing, comes back here. */
static inline void free(void *ptr)
{
	(void)ptr;
}

/* libfdt's overlay code parses fixup offsets with it. */
unsigned long strtoul(const char *nptr, char **endptr, int base);

#ifdef __cplusplus
}
#endif

#endif
