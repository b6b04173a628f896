/*
 * Checks int_pow() against fixed values, with 0^0 taken as 1, and then against a plain
 * multiplication loop.
 */
#include <random>

#include "ktest.h"
#include <zelvo/math.h>

TEST(int_pow, table_and_wrap)
{
	struct {
		u64 base;
		unsigned exp;
		u64 want;
	} cases[] = {
		{ 3, 0, 1 },	      { 0, 0, 1 },	      { 0, 5, 0 },	     { 2, 10, 1024 },
		{ 10, 19, 10000000000000000000ULL }, { 2, 63, 1ULL << 63 }, { 2, 64, 0 },
	};
	for (auto &c : cases)
		EXPECT_EQ(int_pow(c.base, c.exp), c.want) << c.base << "^" << c.exp;

	// Against repeated multiplication, which wraps the same way.
	std::mt19937_64 gen(4);
	for (int i = 0; i < 20000; i++) {
		u64 base = gen() >> (gen() % 64);
		// Exponents run to 79, past the 64 at which any even base has wrapped to 0.
		unsigned exp = gen() % 80;
		u64 want = 1;
		for (unsigned e = 0; e < exp; e++)
			want *= base;
		ASSERT_EQ(int_pow(base, exp), want) << base << "^" << exp;
	}
}
