/* The kernel's string and memory routines (lib/string.cpp). */
#pragma once

#include <zelvo/types.h>

extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
size_t strlcpy(char *dest, const char *src, size_t size);
void *memscan(void *addr, int c, size_t size);
}

/* Bounded copies: count-1 characters at most, always terminated; -E2BIG when cut. */
ssize_t strscpy(char *dest, const char *src, size_t count);
ssize_t strscpy_pad(char *dest, const char *src, size_t count);

void *memset32(u32 *s, u32 v, size_t count);
void *memset64(u64 *s, u64 v, size_t count);
/* The first byte that differs from c, or null when all equal it. */
void *memchr_inv(const void *start, int c, size_t bytes);

char *strim(char *s);
char *strreplace(char *str, char old, char new_);
bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
#define sysfs_match_string(a, s) __sysfs_match_string(a, ARRAY_SIZE(a), s)

#ifndef __user
#define __user
#endif
/* A copy of len bytes of user memory (an error pointer: -ENOMEM, -EFAULT) (mm/memdup_user.cpp). */
void *memdup_user(const void __user *src, size_t len);
/* The same through kvmalloc, for copies that may be large; free with kvfree. */
void *vmemdup_user(const void __user *src, size_t len);
/* A copy of a user string of at most n bytes with its NUL: -EFAULT, -EINVAL, -ENOMEM as error pointers. */
char *strndup_user(const char __user *s, long n);
/* A new block of len + 1 bytes: len bytes from user memory and a NUL (mm/memdup_user.cpp). */
void *memdup_user_nul(const void __user *src, size_t len);
