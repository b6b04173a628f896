/*
 * Bit search over bitmaps of 32-bit words. Every search returns a bit number
 * below size, or size when there is no such bit.
 */
#pragma once

#include <zelvo/bitops.h>

/* The inline wrappers further down choose between two paths. When the compiler can see a constant
   size from 1 to 32, the single-bitmap searches mask one word and scan it in place. Otherwise they
   call the underscore functions declared here with the same arguments. Both paths must give the
   same answer, so a change to the result on one side has to be made on the other. The loop macros
   are built on the inline wrappers and get the short path too. */
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long offset);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long offset);
unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size,
				  unsigned long offset);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);

/*
 * A search that fits in one word needs no call: mask the word and scan it.
 * The size must then be a constant no larger than 32.
 */
#define __FIND_SMALL(size) (__builtin_constant_p(size) && (size) <= 32 && (size) > 0)

/* Builds a mask of bits offset to size - 1. For size 10 and offset 3, 0xfffffff8 & 0x3ff gives
   0x3f8, bits 3 to 9. Size must be 1 to 32 and offset below 32, because shifting a 32-bit word by
   32 is undefined. */
static inline unsigned long __find_word_mask(unsigned long size, unsigned long offset)
{
	return (~0UL << offset) & (~0UL >> (32 - size));
}

static inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
					  unsigned long offset)
{
	if (__FIND_SMALL(size)) {
		unsigned long val;

		/* Must come before the mask: a loop that has just handled bit 31 of a 32-bit map asks
		   again with offset 32, which would be an undefined shift. */
		if (offset >= size)
			return size;
		val = *addr & __find_word_mask(size, offset);
		/* __ffs has no defined result for 0, so an empty masked word is answered with size here. */
		return val ? __ffs(val) : size;
	}
	return _find_next_bit(addr, size, offset);
}

/* Has no one-word path: even a small constant size makes the call. */
static inline unsigned long find_next_and_bit(const unsigned long *addr1,
					      const unsigned long *addr2, unsigned long size,
					      unsigned long offset)
{
	return _find_next_and_bit(addr1, addr2, size, offset);
}

static inline unsigned long find_next_andnot_bit(const unsigned long *addr1,
						 const unsigned long *addr2, unsigned long size,
						 unsigned long offset)
{
	return _find_next_andnot_bit(addr1, addr2, size, offset);
}

static inline unsigned long find_next_or_bit(const unsigned long *addr1,
					     const unsigned long *addr2, unsigned long size,
					     unsigned long offset)
{
	return _find_next_or_bit(addr1, addr2, size, offset);
}

static inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
					       unsigned long offset)
{
	if (__FIND_SMALL(size)) {
		unsigned long val;

		if (offset >= size)
			return size;
		/* Inverting turns clear bits into set ones, including those past the end, so the mask must
		   be applied afterwards. With size 4 and a word of 0xf, the inverse 0xfffffff0 masked by
		   0xf is 0, and the result is 4. */
		val = ~*addr & __find_word_mask(size, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_zero_bit(addr, size, offset);
}

/* The short path needs no offset check, since the search starts at 0 and __FIND_SMALL has already
   ruled out size 0. */
static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	if (__FIND_SMALL(size)) {
		unsigned long val = *addr & __find_word_mask(size, 0);

		return val ? __ffs(val) : size;
	}
	return _find_first_bit(addr, size);
}

static inline unsigned long find_first_and_bit(const unsigned long *addr1,
					       const unsigned long *addr2, unsigned long size)
{
	return _find_first_and_bit(addr1, addr2, size);
}

static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	if (__FIND_SMALL(size)) {
		unsigned long val = ~*addr & __find_word_mask(size, 0);

		return val ? __ffs(val) : size;
	}
	return _find_first_zero_bit(addr, size);
}

static inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (__FIND_SMALL(size)) {
		/* Bits at size and above must go first, or __fls would report one of them. With size 8,
		   0x112 becomes 0x12 and the result is 4. */
		unsigned long val = *addr & __find_word_mask(size, 0);

		return val ? __fls(val) : size;
	}
	return _find_last_bit(addr, size);
}

/* The condition both moves bit to the next match and tests it. With bits 1 and 4 set and size 8,
   searches from 0, 2 and 5 give 1, 4 and 8, and 8 ends the loop. The addr and size arguments are
   evaluated again on each pass, so they should have no side effects. */
#define for_each_set_bit(bit, addr, size)                                          \
	for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); \
	     (bit)++)

/* After a full run bit equals size; after a break it keeps the clear bit where the loop stopped,
   so comparing it with size tells the two apart. */
#define for_each_clear_bit(bit, addr, size)                                             \
	for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); \
	     (bit)++)

/* The set bit with exactly n set bits below it; size when there is none. */
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n);
/* Searches of little-endian bitmaps. */
unsigned long _find_first_zero_bit_le(const void *addr, unsigned long size);
unsigned long _find_next_zero_bit_le(const void *addr, unsigned long size, unsigned long offset);
unsigned long _find_next_bit_le(const void *addr, unsigned long size, unsigned long offset);
/* The next set bit's 8-bit group: stores it in *clump and returns its first bit, or size. */
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset);
