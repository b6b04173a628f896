/*
 * Base64 with the standard alphabet. Bits go through a 32-bit accumulator;
 * only its low bits matter, so it may overflow freely.
 */
#include <zelvo/base64.h>
#include <zelvo/string.h>

static const char base64_table[65] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_encode(const u8 *src, int srclen, char *dst)
{
	u32 ac = 0;
	int bits = 0;
	char *cp = dst;

	for (int i = 0; i < srclen; i++) {
		ac = (ac << 8) | src[i];
		bits += 8;
		do {
			bits -= 6;
			*cp++ = base64_table[(ac >> bits) & 0x3f];
		} while (bits >= 6);
	}
	if (bits) {
		*cp++ = base64_table[(ac << (6 - bits)) & 0x3f];
		bits -= 6;
	}
	/* One '=' for each two missing bits. */
	while (bits < 0) {
		*cp++ = '=';
		bits += 2;
	}
	return (int)(cp - dst);
}

/*
 * '=' shifts in zero bits and drops a completed byte without output, so it
 * is accepted anywhere; bits left over at the end must be zero.
 */
int base64_decode(const char *src, int srclen, u8 *dst)
{
	u32 ac = 0;
	int bits = 0;
	u8 *bp = dst;

	for (int i = 0; i < srclen; i++) {
		const char *p;

		if (src[i] == '=') {
			ac = ac << 6;
			bits += 6;
			if (bits >= 8)
				bits -= 8;
			continue;
		}
		p = src[i] ? strchr(base64_table, src[i]) : nullptr;
		if (!p)
			return -1;
		ac = (ac << 6) | (u32)(p - base64_table);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			*bp++ = (u8)(ac >> bits);
		}
	}
	if (ac & ((1U << bits) - 1))
		return -1;
	return (int)(bp - dst);
}
