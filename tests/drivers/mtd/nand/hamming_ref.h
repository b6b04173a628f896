// An independent, bit-serial form of the Hamming code's parity definitions:
// every bit of the step is visited and XORed into the parities its byte
// address and bit number select. Slow on purpose; the tests and the
// benchmark compare the kernel's word-wise calculation with it.
#pragma once

#include <cstdint>

inline void hamming_ref_calculate(const uint8_t *buf, unsigned int n, uint8_t code[3], bool sm_order)
{
	const unsigned int abits = n == 512 ? 9 : 8;
	unsigned int p[9][2] = {}, c[6] = {};
	// Column groups: C0 even bits, C1 odd, C2 bits 0,1,4,5, C3 2,3,6,7, C4 0-3, C5 4-7.
	const unsigned int cmask[6] = {0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0};

	for (unsigned int a = 0; a < n; a++)
		for (unsigned int b = 0; b < 8; b++) {
			unsigned int bit = (buf[a] >> b) & 1;
			for (unsigned int k = 0; k < abits; k++)
				p[k][(a >> k) & 1] ^= bit;
			for (unsigned int j = 0; j < 6; j++)
				if ((cmask[j] >> b) & 1)
					c[j] ^= bit;
		}
	unsigned int lo = 0, hi = 0, col = 0;
	for (unsigned int k = 0; k < 4; k++) {
		lo |= (!p[k][0]) << (2 * k) | (!p[k][1]) << (2 * k + 1);
		hi |= (!p[k + 4][0]) << (2 * k) | (!p[k + 4][1]) << (2 * k + 1);
	}
	for (unsigned int j = 0; j < 6; j++)
		col |= (unsigned int)(!c[j]) << (j + 2);
	col |= n == 512 ? ((!p[8][1]) << 1 | (!p[8][0])) : 3u;
	code[0] = (uint8_t)(sm_order ? lo : hi);
	code[1] = (uint8_t)(sm_order ? hi : lo);
	code[2] = (uint8_t)col;
}
