/*
 * Character-set tables found by name, and conversions between UTF-8,
 * UTF-16 and UTF-32 (fs/nls/nls_base.cpp), for file systems that store
 * names in a foreign set.
 */
#pragma once

#include <zelvo/types.h>

struct module;

/* A Unicode code point. */
typedef u32 unicode_t;

struct nls_table {
	const char *charset;
	const char *alias;
	/* Bytes written (at least 1); -ENAMETOOLONG for no room, -EINVAL for no mapping. */
	int (*uni2char)(u16 uni, unsigned char *out, int boundlen);
	/* Bytes consumed, or -EINVAL. */
	int (*char2uni)(const unsigned char *rawstring, int boundlen, u16 *uni);
	const unsigned char *charset2lower;
	const unsigned char *charset2upper;
	struct module *owner;
	struct nls_table *next;
};

/* UTF-16 byte orders. */
enum utf16_endian {
	UTF16_HOST_ENDIAN = 0,
	UTF16_LITTLE_ENDIAN = 1,
	UTF16_BIG_ENDIAN = 2,
};

/* The longest UTF-8 form of one code point, in bytes. */
#define UTF8_MAX_BYTES 6

int __register_nls(struct nls_table *nls, struct module *owner);
#define register_nls(nls) __register_nls((nls), THIS_MODULE)
int unregister_nls(struct nls_table *nls);
/* The table with a reference on its module, loading "nls_<name>" if needed; or null. */
struct nls_table *load_nls(const char *charset);
void unload_nls(struct nls_table *nls);
/* "iso8859-1" if it can be had, else the built-in table: never null. */
struct nls_table *load_nls_default(void);

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu);
int utf32_to_utf8(unicode_t u, u8 *s, int maxout);
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, u16 *pwcs, int maxout);
int utf16s_to_utf8s(const u16 *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout);
