/*
 * Freestanding stand-in for <string.h>, seen only by the third-party
 * libraries built into the image. Their memory and string calls go to the
 * kernel's own routines (lib/string.cpp); keep the list in step with
 * <zelvo/string.h>.
 */
#ifndef ZELVO_DEPS_STRING_H
#define ZELVO_DEPS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);

#ifdef __cplusplus
}
#endif

#endif
