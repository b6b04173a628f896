// Bit search and the bit operations the XArray and IDA use: the edge cases
// of sizes and offsets, and every search against a bit-by-bit reference.
#include <random>
#include "ktest.h"

#include <zelvo/bitmap.h>
#include <zelvo/find.h>

namespace {

unsigned long naive_next(const unsigned long *a, const unsigned long *b, unsigned long size,
			 unsigned long off, int kind)
{
	for (unsigned long i = off; i < size; i++) {
		bool x = test_bit(i, a), y = b ? test_bit(i, b) : false;
		bool hit = kind == 0 ? x : kind == 1 ? !x : kind == 2 ? (x && y) : kind == 3 ? (x && !y) : (x || y);
		if (hit)
			return i;
	}
	return size;
}

TEST(find_bit, edges)
{
	unsigned long map[3] = {0, 0, 0x80000000};
	EXPECT_EQ(_find_next_bit(map, 96, 96), 96u);
	EXPECT_EQ(_find_next_bit(map, 0, 0), 0u);
	EXPECT_EQ(_find_first_bit(map, 0), 0u);
	EXPECT_EQ(_find_first_zero_bit(map, 0), 0u);
	EXPECT_EQ(_find_last_bit(map, 0), 0u);
	EXPECT_EQ(_find_first_bit(map, 95), 95u) << "a hit at or above size is size";
	EXPECT_EQ(_find_first_bit(map, 96), 95u);
	EXPECT_EQ(_find_last_bit(map, 96), 95u);
	map[2] = 0;
	EXPECT_EQ(_find_last_bit(map, 70), 70u);
	unsigned long full[2] = {~0UL, ~0UL};
	EXPECT_EQ(_find_first_zero_bit(full, 64), 64u);
	EXPECT_EQ(_find_next_zero_bit(full, 40, 3), 40u);
	// The inline forms for one word.
	unsigned long w = 0x00f00000;
	EXPECT_EQ(find_first_bit(&w, 32), 20u);
	EXPECT_EQ(find_next_bit(&w, 22, 21), 21u);
	EXPECT_EQ(find_next_bit(&w, 20, 0), 20u);
	EXPECT_EQ(find_next_zero_bit(&w, 32, 20), 24u);
	EXPECT_EQ(find_last_bit(&w, 32), 23u);
	EXPECT_EQ(__ffs(0x80000000UL), 31u);
	EXPECT_EQ(__fls(1UL), 0u);
	EXPECT_EQ(fls(0), 0);
	EXPECT_EQ(fls(0x80000000u), 32);
	EXPECT_EQ(ffz(0xffffUL), 16u);
}

TEST(find_bit, searches_match_reference)
{
	std::mt19937 rng(5);
	for (int round = 0; round < 300; round++) {
		unsigned long a[8], b[8];
		for (int i = 0; i < 8; i++) {
			a[i] = rng() & rng();
			b[i] = rng() | rng();
			if (rng() % 4 == 0)
				a[i] = 0;
		}
		unsigned long size = rng() % 257;
		for (unsigned long off = 0; off <= size + 1; off += 1 + rng() % 7) {
			ASSERT_EQ(_find_next_bit(a, size, off), naive_next(a, nullptr, size, off, 0));
			ASSERT_EQ(_find_next_zero_bit(a, size, off), naive_next(a, nullptr, size, off, 1));
			ASSERT_EQ(_find_next_and_bit(a, b, size, off), naive_next(a, b, size, off, 2));
			ASSERT_EQ(_find_next_andnot_bit(a, b, size, off), naive_next(a, b, size, off, 3));
			ASSERT_EQ(_find_next_or_bit(a, b, size, off), naive_next(a, b, size, off, 4));
		}
		ASSERT_EQ(_find_first_bit(a, size), naive_next(a, nullptr, size, 0, 0));
		ASSERT_EQ(_find_first_zero_bit(a, size), naive_next(a, nullptr, size, 0, 1));
		ASSERT_EQ(_find_first_and_bit(a, b, size), naive_next(a, b, size, 0, 2));
		unsigned long last = size;
		for (unsigned long i = 0; i < size; i++)
			if (test_bit(i, a))
				last = i;
		ASSERT_EQ(_find_last_bit(a, size), last);
	}
}

TEST(bitmap, set_clear_and_tests)
{
	struct {
		unsigned start, len;
	} runs[] = {{0, 0}, {0, 1}, {5, 27}, {31, 2}, {32, 32}, {3, 100}, {64, 64}, {100, 28}};
	for (auto &r : runs) {
		DECLARE_BITMAP(map, 128);
		bitmap_zero(map, 128);
		bitmap_set(map, r.start, r.len);
		for (unsigned i = 0; i < 128; i++)
			ASSERT_EQ(test_bit(i, map), i >= r.start && i < r.start + r.len) << r.start << "+" << r.len;
		bitmap_fill(map, 128);
		bitmap_clear(map, r.start, r.len);
		for (unsigned i = 0; i < 128; i++)
			ASSERT_EQ(test_bit(i, map), !(i >= r.start && i < r.start + r.len));
	}
	unsigned long a[2] = {0, 0x10}, b[2] = {0, 0x30};
	EXPECT_FALSE(bitmap_equal(a, b, 64));
	EXPECT_TRUE(bitmap_equal(a, b, 37)) << "bits at and above nbits are ignored";
	EXPECT_TRUE(bitmap_empty(a, 36));
	EXPECT_FALSE(bitmap_empty(a, 37));
	unsigned long f[2] = {~0UL, 0x7};
	EXPECT_TRUE(bitmap_full(f, 35));
	EXPECT_FALSE(bitmap_full(f, 36));
	unsigned long x = 0;
	EXPECT_FALSE(__test_and_set_bit(3, &x));
	EXPECT_TRUE(__test_and_set_bit(3, &x));
	EXPECT_TRUE(__test_and_clear_bit(3, &x));
	EXPECT_EQ(x, 0u);
	__change_bit(31, &x);
	EXPECT_EQ(x, 0x80000000u);
}

} // namespace
