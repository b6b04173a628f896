/* Powers of two: tests, rounding, logarithms and page orders. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/pfn.h>

static inline constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

/* The index of the highest set bit; n must not be 0. */
static inline constexpr int ilog2(unsigned long n) { return 31 - __builtin_clzl(n); }

/* The smallest power of two at or above n (n from 1 to 2^31). */
static inline constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1UL : 1UL << (ilog2(n - 1) + 1);
}

/* The order of the smallest block of 2^order pages that holds size bytes. */
static inline constexpr int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	return ilog2((size - 1) >> PAGE_SHIFT) + 1;
}

static_assert(get_order(1) == 0 && get_order(4096) == 0 && get_order(4097) == 1 && get_order(16384) == 2);
static_assert(roundup_pow_of_two(3) == 4 && roundup_pow_of_two(1024) == 1024);
