/*
 * String helpers beyond the C primitives: escaping and unescaping, quotable
 * copies, human-readable sizes, string arrays and the fortified-copy report
 * (lib/string_helpers.cpp).
 */
#pragma once

#include <zelvo/types.h>

#ifndef __user
#define __user
#endif

struct device;

/* string_unescape: which escapes are decoded. */
#define UNESC_SPACE 0x01   /* \f \n \r \t \v */
#define UNESC_OCTAL 0x02   /* \ and one to three octal digits */
#define UNESC_HEX 0x04	   /* \x and one or two hex digits */
#define UNESC_SPECIAL 0x08 /* \" \\ \a \e */

/* string_escape_mem: how bytes are escaped, and which pass through. */
#define ESC_SPACE 0x01
#define ESC_SPECIAL 0x02
#define ESC_NULL 0x04
#define ESC_OCTAL 0x08
#define ESC_NP 0x10	 /* printable bytes pass */
#define ESC_HEX 0x20
#define ESC_NA 0x40	 /* ASCII bytes pass */
#define ESC_NAP 0x80	 /* printable ASCII bytes pass */
#define ESC_APPEND 0x100 /* the only-set adds to the escaped bytes */

enum string_size_units {
	SIZE_UNITS_DECIMAL = 0, /* powers of 1000: kB, MB ... */
	SIZE_UNITS_BINARY = 1,	/* powers of 1024: KiB, MiB ... */
};

/* The bytes written before the terminating NUL; size 0 means no limit. */
int string_unescape(const char *src, char *dst, size_t size, unsigned int flags);
/* The full length of the escaped text, which may exceed dst_len; no NUL is written. */
int string_escape_mem(const char *src, size_t src_len, char *dst, size_t dst_len,
		      unsigned int flags, const char *only);

char *kstrdup_quotable(const char *src, gfp_t gfp);
struct task_struct;
/* The task's command line, its arguments separated by spaces, quoted; null without memory. */
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
struct file;
/* The file's path, quoted; "<unknown>" for none, "<too_long>" when it has no text. */
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);
char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp);

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);

int parse_int_array_user(const char __user *from, size_t count, int **array);

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
struct device;
/* kasprintf_strarray(prefix-0 ... prefix-(n-1)) freed with dev's managed resources; ERR_PTR(-ENOMEM). */
char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n);

/* A fortified routine found an overflow at run time: logged, then fatal. */
[[noreturn]] void fortify_panic(const char *name);
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);
