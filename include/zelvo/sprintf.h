/*
 * Formatted output into buffers (lib/vsprintf.cpp), the binary printf
 * (lib/vsprintf_binary.cpp) and formatted scanning (lib/vsscanf.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/siphash.h>

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);

/*
 * Binary printf: vbin_printf packs a format's arguments into 32-bit words
 * (returning the words needed, which may exceed size), bstr_printf renders
 * the same format from them later, with vsnprintf's result.
 */
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

/* The number of conversions stored. */
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...);

/* Newly allocated output, or null when the allocation fails. */
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
/* May return a string in read-only data; release with kfree_const. */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

/* Decimal digits of num, right-aligned in width; no NUL. 0 when they do not fit. */
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

/* A format and its arguments, printed in place by %pV. */
struct va_format {
	const char *fmt;
	va_list *va;
};

/*
 * Plain %p prints a keyed hash of the address: "(ptrval)" until the key is
 * filled (init_pointer_hash_key, once the random generator is ready), the
 * real value with the "no_hash_pointers" switch, a weak multiplicative hash
 * with "debug_boot_weak_hash".
 */
extern bool no_hash_pointers;
extern bool pointer_hash_key_ready;
extern siphash_key_t pointer_hash_key;
extern int debug_boot_weak_hash;
int init_pointer_hash_key(void);
/* Handlers of the early boot switches of the same names; neither takes a value. */
int no_hash_pointers_enable(char *str);
int debug_boot_weak_hash_enable(char *str);
