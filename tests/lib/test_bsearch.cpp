#include "ktest.h"
#include <zelvo/bsearch.h>

namespace {
int cmp_int(const void *key, const void *elt)
{
	int k = *(const int *)key, e = *(const int *)elt;
	return k < e ? -1 : k > e;
}
} // namespace

TEST(bsearch, finds_and_misses)
{
	const int a[] = { 1, 3, 5 };
	struct {
		int key;
		int index; // -1: not found
	} cases[] = { { 1, 0 }, { 3, 1 }, { 5, 2 }, { 4, -1 }, { 0, -1 }, { 6, -1 }, { 2, -1 } };
	for (auto &c : cases) {
		const int *p = (const int *)bsearch(&c.key, a, 3, sizeof(int), cmp_int);
		if (c.index < 0)
			EXPECT_EQ(p, nullptr) << c.key;
		else
			EXPECT_EQ(p, &a[c.index]) << c.key;
	}
	int k = 1;
	EXPECT_EQ(bsearch(&k, a, 0, sizeof(int), cmp_int), nullptr);
}

// Every length up to 64: each present key is found, each gap is missed.
TEST(bsearch, every_length)
{
	std::vector<int> v;
	for (int n = 0; n <= 64; n++) {
		v.clear();
		for (int i = 0; i < n; i++)
			v.push_back(2 * i + 1);
		for (int key = 0; key <= 2 * n; key++) {
			const int *p = (const int *)bsearch(&key, v.data(), n, sizeof(int), cmp_int);
			if (key & 1)
				ASSERT_EQ(p, &v[key / 2]) << n << " " << key;
			else
				ASSERT_EQ(p, nullptr) << n << " " << key;
		}
	}
	// Runs of equal keys: some matching element comes back.
	const int dup[] = { 1, 2, 2, 2, 2, 3 };
	int key = 2;
	const int *p = (const int *)bsearch(&key, dup, 6, sizeof(int), cmp_int);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(*p, 2);
}
