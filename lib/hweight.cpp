/*
 * Population counts by shifts, masks and additions: pairwise sums, then
 * nibble sums, then byte sums, folded into the low byte.
 */
#include <zelvo/bitmap.h>

unsigned int __sw_hweight32(unsigned int w)
{
	w = w - ((w >> 1) & 0x55555555);
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	w = w + (w >> 8);
	w = w + (w >> 16);
	return w & 0xff;
}

unsigned int __sw_hweight16(unsigned int w)
{
	w &= 0xffff;
	w = w - ((w >> 1) & 0x5555);
	w = (w & 0x3333) + ((w >> 2) & 0x3333);
	w = (w + (w >> 4)) & 0x0f0f;
	return (w + (w >> 8)) & 0xff;
}

unsigned int __sw_hweight8(unsigned int w)
{
	w &= 0xff;
	w = w - ((w >> 1) & 0x55);
	w = (w & 0x33) + ((w >> 2) & 0x33);
	return (w + (w >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w)
{
	return __sw_hweight32((unsigned int)(w >> 32)) + __sw_hweight32((unsigned int)w);
}
