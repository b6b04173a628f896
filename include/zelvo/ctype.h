/*
 * Character classes (ISO 8859-1) and hexadecimal digits (lib/ctype.cpp).
 * Pure table look-ups and arithmetic: callable from any context.
 */
#pragma once

#include <zelvo/types.h>

#define _U 0x01  /* upper case */
#define _L 0x02  /* lower case */
#define _D 0x04  /* decimal digit */
#define _C 0x08  /* control */
#define _P 0x10  /* punctuation */
#define _S 0x20  /* white space */
#define _X 0x40  /* hexadecimal letter */
#define _SP 0x80 /* hard space (0x20 and 0xA0) */

extern const unsigned char _ctype[256];

#define __ismask(x) (_ctype[(int)(unsigned char)(x)])

static inline bool isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline bool isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline bool iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline bool isdigit(int c) { return (unsigned)(c - '0') < 10; }
static inline bool isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline bool islower(int c) { return (__ismask(c) & _L) != 0; }
static inline bool isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline bool ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline bool isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline bool isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline bool isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
static inline bool isascii(int c) { return (unsigned char)c < 0x80; }
static inline int toascii(int c) { return (unsigned char)c & 0x7f; }
static inline bool isodigit(int c) { return c >= '0' && c <= '7'; }

static inline unsigned char __tolower(unsigned char c)
{
	if (isupper(c))
		c -= 'A' - 'a';
	return c;
}

static inline unsigned char __toupper(unsigned char c)
{
	if (islower(c))
		c -= 'a' - 'A';
	return c;
}

static inline int tolower(int c) { return __tolower((unsigned char)c); }
static inline int toupper(int c) { return __toupper((unsigned char)c); }

/* Lower-cases an ASCII letter quickly; other characters may change too. */
static inline char _tolower(const char c) { return c | 0x20; }

extern const char hex_asc[];
extern const char hex_asc_upper[];

#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]

/* Appends the two digits of a byte, high nibble first. */
static inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}

char *skip_spaces(const char *str);
char *strnchr_or_nul(const char *s, size_t count, int c);
/*
 * Branch-free and table-free, so that converting secret hex text takes the
 * same time whatever the digits are; inline, since archive headers and
 * addresses convert it a character at a time.
 */
static inline int hex_to_bin(unsigned char ch)
{
	unsigned char cu = ch & 0xdf;
	return -1 + ((ch - '0' + 1) & (unsigned)((ch - '9' - 1) & ('0' - 1 - ch)) >> 8) +
	       ((cu - 'A' + 11) & (unsigned)((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);
