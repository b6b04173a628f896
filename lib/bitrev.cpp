// Bit reversal by swapping ever smaller groups: halves, bytes, nibbles,
// pairs, then single bits.
#include <zelvo/bitrev.h>

u8 bitrev8(u8 x)
{
	x = (u8)((x >> 4) | (x << 4));
	x = (u8)(((x & 0xcc) >> 2) | ((x & 0x33) << 2));
	return (u8)(((x & 0xaa) >> 1) | ((x & 0x55) << 1));
}

u32 bitrev32(u32 x)
{
	x = (x >> 16) | (x << 16);
	x = ((x & 0xff00ff00u) >> 8) | ((x & 0x00ff00ffu) << 8);
	x = ((x & 0xf0f0f0f0u) >> 4) | ((x & 0x0f0f0f0fu) << 4);
	x = ((x & 0xccccccccu) >> 2) | ((x & 0x33333333u) << 2);
	return ((x & 0xaaaaaaaau) >> 1) | ((x & 0x55555555u) << 1);
}
