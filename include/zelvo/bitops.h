/*
 * Single-bit operations on bitmaps of 32-bit words and bit scans of a word.
 * Bit n of a bitmap is bit n % 32 of word n / 32.
 */
#pragma once

#include <zelvo/types.h>

#define BITS_PER_TYPE(type) (sizeof(type) * 8)
#define BITS_TO_LONGS(nr) (((nr) + 31) / 32)
#define BITS_TO_U32(nr) (((nr) + 31) / 32)
#define BIT_WORD(nr) ((nr) / 32)
#define BIT_MASK(nr) (1UL << ((nr) % 32))

/* Mask of bits h down to l of a word (h >= l). */
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (31 - (h))))

/* Lowest set bit of a nonzero word: isolate it, then count leading zeros. */
static inline unsigned long __ffs(unsigned long word)
{
	return 31 - __builtin_clzl(word & -word);
}

/* Highest set bit of a nonzero word. */
static inline unsigned long __fls(unsigned long word)
{
	return 31 - __builtin_clzl(word);
}

/* Lowest clear bit of a word that is not all ones. */
static inline unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

/* 1-based position of the highest set bit, 0 for 0. */
static inline int fls(unsigned int x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

static inline int fls64(u64 x)
{
	if (x >> 32)
		return 32 + fls((u32)(x >> 32));
	return fls((u32)x);
}

/* Atomic forms: words that other tasks or interrupts change too. */
static inline void set_bit(unsigned long nr, unsigned long *addr)
{
	__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
}

static inline void clear_bit(unsigned long nr, unsigned long *addr)
{
	__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_RELAXED);
}

static inline void change_bit(unsigned long nr, unsigned long *addr)
{
	__atomic_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
}

/* The bit's old value; fully ordered, as a lock word's change must be. */
static inline bool test_and_set_bit(unsigned long nr, unsigned long *addr)
{
	return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static inline bool test_and_clear_bit(unsigned long nr, unsigned long *addr)
{
	return __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static inline void assign_bit(unsigned long nr, unsigned long *addr, bool value)
{
	if (value)
		set_bit(nr, addr);
	else
		clear_bit(nr, addr);
}

/* Non-atomic forms: the caller serialises writers of the word. */
static inline void __set_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void __clear_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static inline void __change_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}

static inline bool __test_and_set_bit(unsigned long nr, unsigned long *addr)
{
	unsigned long mask = BIT_MASK(nr);
	unsigned long old = addr[BIT_WORD(nr)];

	addr[BIT_WORD(nr)] = old | mask;
	return old & mask;
}

static inline bool __test_and_clear_bit(unsigned long nr, unsigned long *addr)
{
	unsigned long mask = BIT_MASK(nr);
	unsigned long old = addr[BIT_WORD(nr)];

	addr[BIT_WORD(nr)] = old & ~mask;
	return old & mask;
}

static inline bool test_bit(unsigned long nr, const unsigned long *addr)
{
	return 1UL & (addr[BIT_WORD(nr)] >> (nr % 32));
}

/* Population counts by shifts, masks and additions (lib/hweight.cpp). */
unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);
