/*
 * Character classes of ISO 8859-1 and the hexadecimal digit helpers.
 */
#include <zelvo/ctype.h>
#include <zelvo/errno.h>

// Indexed by byte value, so a row must keep its place. Codes 128 to 159 belong to no class, and
// 160 counts as a space.
const unsigned char _ctype[256] = {
	_C, _C, _C, _C, _C, _C, _C, _C,				/* 0-7 */
	_C, _C | _S, _C | _S, _C | _S, _C | _S, _C | _S, _C, _C,	/* 8-15 */
	_C, _C, _C, _C, _C, _C, _C, _C,				/* 16-23 */
	_C, _C, _C, _C, _C, _C, _C, _C,				/* 24-31 */
	_S | _SP, _P, _P, _P, _P, _P, _P, _P,			/* 32-39 */
	_P, _P, _P, _P, _P, _P, _P, _P,				/* 40-47 */
	_D, _D, _D, _D, _D, _D, _D, _D,				/* 48-55 */
	_D, _D, _P, _P, _P, _P, _P, _P,				/* 56-63 */
	_P, _U | _X, _U | _X, _U | _X, _U | _X, _U | _X, _U | _X, _U,	/* 64-71 */
	_U, _U, _U, _U, _U, _U, _U, _U,				/* 72-79 */
	_U, _U, _U, _U, _U, _U, _U, _U,				/* 80-87 */
	_U, _U, _U, _P, _P, _P, _P, _P,				/* 88-95 */
	_P, _L | _X, _L | _X, _L | _X, _L | _X, _L | _X, _L | _X, _L,	/* 96-103 */
	_L, _L, _L, _L, _L, _L, _L, _L,				/* 104-111 */
	_L, _L, _L, _L, _L, _L, _L, _L,				/* 112-119 */
	_L, _L, _L, _P, _P, _P, _P, _C,				/* 120-127 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,		/* 128-143 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,		/* 144-159 */
	_S | _SP, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, /* 160-175 */
	_P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, /* 176-191 */
	_U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, /* 192-207 */
	_U, _U, _U, _U, _U, _U, _U, _P, _U, _U, _U, _U, _U, _U, _U, _L, /* 208-223 */
	_L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, /* 224-239 */
	_L, _L, _L, _L, _L, _L, _L, _P, _L, _L, _L, _L, _L, _L, _L, _L, /* 240-255 */
};

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// Ends at the terminator at the latest, since entry 0 of the table has no space bit.
char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return (char *)str;
}

// Returns the first match, else the terminator or s + count, and so never null for a valid s. In
// "a=b" with count 3, '=' gives s + 1 and ',' gives s + 3.
char *strnchr_or_nul(const char *s, size_t count, int c)
{
	// count is tested first, so no byte beyond the limit is read.
	for (; count-- && *s != '\0'; ++s)
		if (*s == (char)c)
			break;
	return (char *)s;
}

// Reads two digits per output byte: "1f" gives hi 1 and lo 15, stored as 0x1f. On failure the
// bytes already converted remain in dst.
int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi, lo;

		hi = hex_to_bin(*src++);
		// Checked before the second digit is fetched, so a string that ends early is not read past
		// its terminator.
		if (unlikely(hi < 0))
			return -EINVAL;
		lo = hex_to_bin(*src++);
		if (unlikely(lo < 0))
			return -EINVAL;

		*dst++ = (hi << 4) | lo;
	}
	return 0;
}

// Writes 2 * count characters without a terminator and returns the position after them, where the
// caller can continue or end the string.
char *bin2hex(char *dst, const void *src, size_t count)
{
	const unsigned char *_src = (const unsigned char *)src;

	while (count--)
		dst = hex_byte_pack(dst, *_src++);
	return dst;
}
