/*
 * Formatted output to a descriptor: %d %i %u %x %X %p %s %c %%, with the
 * l, ll and z sizes, a width, and the '-' and '0' flags. One call's output
 * goes out in as few writes as its length allows (256 bytes each), so a
 * short line reaches the console whole.
 */
#pragma once

#include <ulib/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULIB_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* Return the length the whole output needs; snprintf stores at most size - 1 bytes and a NUL. */
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) ULIB_PRINTF(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) ULIB_PRINTF(3, 4);
/* Return the bytes written, or the first failed write's -errno. */
int vdprintf(int fd, const char *fmt, va_list ap) ULIB_PRINTF(2, 0);
int dprintf(int fd, const char *fmt, ...) ULIB_PRINTF(2, 3);
int printf(const char *fmt, ...) ULIB_PRINTF(1, 2);
/* "<program>: <what>: error -<n>" on descriptor 2, for a call that returned -n. */
void print_error(const char *what, long err);

#ifdef __cplusplus
}
#endif
