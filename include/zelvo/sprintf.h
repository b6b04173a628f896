/* Formatted output into buffers (lib/vsprintf.cpp). */
#pragma once

#include <zelvo/types.h>

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);

/* Newly allocated output, or null when the allocation fails. */
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
/* May return a string in read-only data; release with kfree_const. */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

/* Decimal digits of num, right-aligned in width; no NUL. 0 when they do not fit. */
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);
