#include <algorithm>
#include <cmath>
#include <random>

#include "ktest.h"
#include <zelvo/sort.h>
#include <zelvo/string.h>

namespace {

// Elements of any size: a 32-bit key at a chosen offset, the rest filler
// derived from the key so that a torn swap shows up.
struct layout {
	size_t size, key_off;
};

u32 key_at(const void *p, size_t off)
{
	u32 k;
	memcpy(&k, (const char *)p + off, 4);
	return k;
}

unsigned long compares;
size_t key_offset;

int cmp_key(const void *a, const void *b)
{
	compares++;
	u32 x = key_at(a, key_offset), y = key_at(b, key_offset);
	return x < y ? -1 : x > y;
}

int cmp_key_r(const void *a, const void *b, const void *priv)
{
	compares++;
	size_t off = *(const size_t *)priv;
	u32 x = key_at(a, off), y = key_at(b, off);
	return x < y ? -1 : x > y;
}

void fill(std::vector<unsigned char> &buf, size_t start, const layout &l, const std::vector<u32> &keys)
{
	for (size_t i = 0; i < keys.size(); i++) {
		unsigned char *e = &buf[start + i * l.size];
		for (size_t j = 0; j < l.size; j++)
			e[j] = (unsigned char)(keys[i] * 31 + j);
		memcpy(e + l.key_off, &keys[i], 4);
	}
}

// Sorted keys, and every element intact (filler matches its key).
void check(const std::vector<unsigned char> &buf, size_t start, const layout &l, std::vector<u32> keys)
{
	std::sort(keys.begin(), keys.end());
	for (size_t i = 0; i < keys.size(); i++) {
		const unsigned char *e = &buf[start + i * l.size];
		u32 k = key_at(e, l.key_off);
		ASSERT_EQ(k, keys[i]) << "size " << l.size << " index " << i;
		for (size_t j = 0; j < l.size; j++)
			if (j < l.key_off || j >= l.key_off + 4)
				ASSERT_EQ(e[j], (unsigned char)(k * 31 + j)) << "size " << l.size;
	}
}

std::vector<u32> pattern(int kind, size_t n, std::mt19937 &gen)
{
	std::vector<u32> v(n);
	for (size_t i = 0; i < n; i++) {
		switch (kind) {
		case 0: v[i] = gen(); break;		  // random
		case 1: v[i] = (u32)i; break;		  // sorted
		case 2: v[i] = (u32)(n - i); break;	  // reversed
		case 3: v[i] = 7; break;		  // all equal
		case 4: v[i] = gen() % 4; break;	  // few distinct
		default: v[i] = (u32)std::min(i, n - i); // organ pipe
		}
	}
	return v;
}

} // namespace

// Every element size from 4 to 40 bytes (words of 8, words of 4, bytes),
// at every misalignment of the base, with both entry points.
TEST(sort, any_size_any_alignment)
{
	std::mt19937 gen(1);
	for (size_t size = 4; size <= 40; size++) {
		for (size_t misalign = 0; misalign < 8; misalign++) {
			layout l = { size, size - 4 - (size - 4) / 2 };
			std::vector<u32> keys = pattern(gen() % 6, 1 + gen() % 70, gen);
			std::vector<unsigned char> buf(misalign + keys.size() * size);
			fill(buf, misalign, l, keys);
			key_offset = l.key_off;
			if (misalign & 1)
				sort(&buf[misalign], keys.size(), size, cmp_key, nullptr);
			else
				sort_r(&buf[misalign], keys.size(), size, cmp_key_r, nullptr, &l.key_off);
			check(buf, misalign, l, keys);
		}
	}
}

TEST(sort, trivial_inputs_never_compare)
{
	u32 v[2] = { 2, 1 };
	key_offset = 0;
	compares = 0;
	sort(v, 0, 4, cmp_key, nullptr);
	sort(v, 1, 4, cmp_key, nullptr);
	sort(v, 2, 0, cmp_key, nullptr);
	EXPECT_EQ(compares, 0u);
	EXPECT_EQ(v[0], 2u);
	sort(v, 2, 4, cmp_key, nullptr);
	EXPECT_EQ(v[0], 1u);
}

// A swap function given to sort is called with (a, b, size) for every move.
TEST(sort, custom_swap_is_used)
{
	static int swaps;
	static int bad_size;
	auto swap_fn = [](void *a, void *b, int size) {
		swaps++;
		if (size != 12)
			bad_size++;
		unsigned char t[12];
		memcpy(t, a, 12);
		memcpy(a, b, 12);
		memcpy(b, t, 12);
	};
	std::mt19937 gen(2);
	std::vector<u32> keys = pattern(0, 100, gen);
	layout l = { 12, 4 };
	std::vector<unsigned char> buf(keys.size() * 12);
	fill(buf, 0, l, keys);
	key_offset = 4;
	sort(buf.data(), keys.size(), 12, cmp_key, swap_fn);
	check(buf, 0, l, keys);
	EXPECT_GT(swaps, 0);
	EXPECT_EQ(bad_size, 0);

	// A context-taking swap in sort_r's slot is called with the context.
	static const void *seen_priv;
	auto swap_r = [](void *a, void *b, int size, const void *priv) {
		seen_priv = priv;
		unsigned char t[64];
		memcpy(t, a, size);
		memcpy(a, b, size);
		memcpy(b, t, size);
	};
	fill(buf, 0, l, keys);
	sort_r(buf.data(), keys.size(), 12, cmp_key_r, swap_r, &l.key_off);
	check(buf, 0, l, keys);
	EXPECT_EQ(seen_priv, &l.key_off);
}

// Bottom-up heapsort: about n log2 n comparisons, and never more than
// 2 n log2 n for any input shape.
TEST(sort, comparisons_bounded_by_n_log_n)
{
	std::mt19937 gen(3);
	for (size_t n : { 2, 3, 10, 100, 1000, 10000 }) {
		for (int kind = 0; kind < 6; kind++) {
			std::vector<u32> keys = pattern(kind, n, gen);
			std::vector<u32> v = keys;
			key_offset = 0;
			compares = 0;
			sort(v.data(), n, 4, cmp_key, nullptr);
			std::sort(keys.begin(), keys.end());
			ASSERT_EQ(v, keys) << "n " << n << " kind " << kind;
			double bound = 2.0 * n * std::log2((double)n) + 2;
			EXPECT_LE(compares, bound) << "n " << n << " kind " << kind;
		}
	}
}

// Elements narrower than a word: 1, 2 and 3 bytes, swapped byte by byte.
TEST(sort, tiny_elements)
{
	std::mt19937 gen(5);
	for (size_t size = 1; size <= 3; size++) {
		size_t n = 257;
		std::vector<unsigned char> buf(n * size);
		for (auto &b : buf)
			b = (unsigned char)gen();
		std::vector<std::vector<unsigned char>> want;
		for (size_t i = 0; i < n; i++)
			want.emplace_back(buf.begin() + i * size, buf.begin() + (i + 1) * size);
		std::sort(want.begin(), want.end());
		static size_t esize;
		esize = size;
		sort(buf.data(), n, size, [](const void *a, const void *b) { return memcmp(a, b, esize); }, nullptr);
		for (size_t i = 0; i < n; i++)
			ASSERT_EQ(std::vector<unsigned char>(buf.begin() + i * size, buf.begin() + (i + 1) * size), want[i])
				<< "size " << size << " index " << i;
	}
}
