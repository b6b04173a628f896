/*
 * Bounds an index so that even a mispredicted bounds check cannot read
 * past the array: the mask is computed without a branch and is zero for
 * any index at or beyond size.
 */
#pragma once

static inline unsigned long index_clamp_speculative(unsigned long index, unsigned long size)
{
	// All ones when index < size (both index and size - 1 - index keep the top bit clear).
	unsigned long mask = (unsigned long)(~(long)(index | (size - 1 - index)) >> (sizeof(long) * 8 - 1));
	__asm__ volatile("" : "+r"(mask));
	return index & mask;
}
