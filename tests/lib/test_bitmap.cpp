/*
 * Compares the word-wise bitmap code with slow bit-at-a-time answers, then pins down edge cases
 * with fixed numbers. Ref keeps each random map twice, as 32-bit words for the code under test and
 * as a vector from which expected results are worked out; the two agree because bits enter both
 * through set(). Many lengths and offsets come from boundaries(), since word-wise code changes its
 * path at the edges of a word. Fixed seeds make a failing round repeat. The allocation test calls
 * ktest_boot() first and ends by checking that no object is left behind.
 */
#include <random>

#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/bitmap.h>
#include <zelvo/byteorder.h>
#include <zelvo/device.h>
#include <zelvo/string.h>
#include <zelvo/gfp.h>
#include <zelvo/errno.h>

namespace {

// The arithmetic here takes unsigned long as 32 bits wide: 160 bits are five words.
const unsigned int MAXBITS = 160;
const unsigned int WORDS = MAXBITS / 32;

// A bitmap and the same bits as a plain vector, the reference.
struct Ref {
	unsigned long w[WORDS];
	std::vector<bool> b;
	Ref() : b(MAXBITS) { memset(w, 0, sizeof(w)); }
	void set(unsigned int i)
	{
		__set_bit(i, w);
		b[i] = true;
	}
	// density is a percentage: rng() % 100 is 0 to 99, so 0 gives an empty map and 100 a full one.
	static Ref random(std::mt19937 &rng, int density)
	{
		Ref r;
		for (unsigned int i = 0; i < MAXBITS; i++)
			if ((int)(rng() % 100) < density)
				r.set(i);
		return r;
	}
};

// The sizes and offsets at and around every word boundary.
std::vector<unsigned int> boundaries()
{
	std::vector<unsigned int> v;
	// k = 0 yields 0, 1 and 2, and k = 160 yields 158, 159 and 160. The signed test comes first so
	// that a negative k + d is rejected before the unsigned sum can wrap.
	for (unsigned int k = 0; k <= MAXBITS; k += 32)
		for (int d = -2; d <= 2; d++)
			if ((int)k + d >= 0 && k + d <= MAXBITS)
				v.push_back(k + d);
	return v;
}

// Returns size when nothing matches, also when off is already past it: size 30 with off 34 gives
// 30, not 34.
unsigned long ref_next(const std::vector<bool> &b, unsigned long size, unsigned long off, bool value)
{
	for (unsigned long i = off; i < size; i++)
		if (b[i] == value)
			return i;
	return size;
}

} // namespace

TEST(bitmap_search, every_search_at_every_word_boundary)
{
	std::mt19937 rng(1);
	for (int density : {0, 3, 50, 97, 100}) {
		for (int round = 0; round < 4; round++) {
			// c keeps 50 percent at each density: a full c would leave nothing of a & b & ~c to
			// look for.
			Ref a = Ref::random(rng, density), b = Ref::random(rng, density),
			    c = Ref::random(rng, 50);
			for (unsigned int size : boundaries()) {
				for (unsigned int off : boundaries()) {
					std::vector<bool> andv(MAXBITS), andnot(MAXBITS), orv(MAXBITS);
					for (unsigned int i = 0; i < MAXBITS; i++) {
						andv[i] = a.b[i] && b.b[i];
						andnot[i] = a.b[i] && !b.b[i];
						orv[i] = a.b[i] || b.b[i];
					}
					unsigned long o = off;
					ASSERT_EQ(_find_next_bit(a.w, size, o), ref_next(a.b, size, o, true))
						<< size << " " << off;
					ASSERT_EQ(_find_next_zero_bit(a.w, size, o),
						  ref_next(a.b, size, o, false));
					ASSERT_EQ(_find_next_and_bit(a.w, b.w, size, o),
						  ref_next(andv, size, o, true));
					ASSERT_EQ(_find_next_andnot_bit(a.w, b.w, size, o),
						  ref_next(andnot, size, o, true));
					ASSERT_EQ(_find_next_or_bit(a.w, b.w, size, o),
						  ref_next(orv, size, o, true));

					// The same bits as a little-endian bitmap.
					u8 le[WORDS * 4] = {};
					// Bit i goes into byte i / 8 at place i % 8 whatever the host's byte order:
					// bit 35 is bit 3 of byte 4.
					for (unsigned int i = 0; i < MAXBITS; i++)
						if (a.b[i])
							le[i / 8] |= (u8)(1 << (i % 8));
					ASSERT_EQ(_find_next_bit_le(le, size, o), ref_next(a.b, size, o, true));
					ASSERT_EQ(_find_next_zero_bit_le(le, size, o),
						  ref_next(a.b, size, o, false));
				}
				ASSERT_EQ(_find_first_bit(a.w, size), ref_next(a.b, size, 0, true));
				ASSERT_EQ(_find_first_zero_bit(a.w, size), ref_next(a.b, size, 0, false));
				u8 le[WORDS * 4] = {};
				for (unsigned int i = 0; i < MAXBITS; i++)
					if (a.b[i])
						le[i / 8] |= (u8)(1 << (i % 8));
				ASSERT_EQ(_find_first_zero_bit_le(le, size), ref_next(a.b, size, 0, false));

				unsigned long last = size;
				for (unsigned long i = 0; i < size; i++)
					if (a.b[i])
						last = i;
				ASSERT_EQ(_find_last_bit(a.w, size), last) << size;

				// n-th set bit, for every n up to the count and one past it.
				std::vector<unsigned long> ones, and_ones, andnot_ones, three;
				// Positions are gathered in rising order, so index n is the answer for a
				// zero-based n: bits 3 and 40 under size 64 give 3, 40 and then 64.
				for (unsigned long i = 0; i < size; i++) {
					if (a.b[i])
						ones.push_back(i);
					if (a.b[i] && b.b[i])
						and_ones.push_back(i);
					if (a.b[i] && !b.b[i])
						andnot_ones.push_back(i);
					if (a.b[i] && b.b[i] && !c.b[i])
						three.push_back(i);
				}
				for (unsigned long n = 0; n <= ones.size(); n++)
					ASSERT_EQ(__find_nth_bit(a.w, size, n), n < ones.size() ? ones[n] : size)
						<< size << " n=" << n;
				for (unsigned long n = 0; n <= and_ones.size(); n++)
					ASSERT_EQ(__find_nth_and_bit(a.w, b.w, size, n),
						  n < and_ones.size() ? and_ones[n] : size);
				for (unsigned long n = 0; n <= andnot_ones.size(); n++)
					ASSERT_EQ(__find_nth_andnot_bit(a.w, b.w, size, n),
						  n < andnot_ones.size() ? andnot_ones[n] : size);
				for (unsigned long n = 0; n <= three.size(); n++)
					ASSERT_EQ(__find_nth_and_andnot_bit(a.w, b.w, c.w, size, n),
						  n < three.size() ? three[n] : size);
			}
		}
	}
}

TEST(bitmap_search, edge_cases)
{
	unsigned long w[2] = {0, 0};
	EXPECT_EQ(_find_next_bit(w, 40, 40), 40u);
	EXPECT_EQ(_find_first_bit(w, 0), 0u);
	EXPECT_EQ(_find_first_zero_bit(w, 0), 0u);
	EXPECT_EQ(_find_next_bit(w, 0, 0), 0u);
	EXPECT_EQ(_find_last_bit(w, 0), 0u);
	EXPECT_EQ(_find_last_bit(w, 40), 40u);
	// A bit found in the last word at or above size is reported as size.
	w[1] = 1UL << 20;
	// Bit 20 of the second word is bit 52. A size of 40 ends inside that word, so the scan meets
	// the bit and has to cap its result.
	EXPECT_EQ(_find_next_bit(w, 40, 0), 40u);
	EXPECT_EQ(_find_last_bit(w, 40), 40u);

	unsigned long clump = 0;
	unsigned long c[2] = {0x0000f000, 0x00a50000};
	// The first set bit is 12; its clump starts at 8 and the byte there is 0xf0. From 16 on the
	// next clump is at 48, byte 2 of the second word.
	EXPECT_EQ(find_next_clump8(&clump, c, 64, 0), 8u);
	EXPECT_EQ(clump, 0xf0u);
	EXPECT_EQ(find_next_clump8(&clump, c, 64, 16), 48u);
	EXPECT_EQ(clump, 0xa5u);
	EXPECT_EQ(find_next_clump8(&clump, c, 64, 56), 64u);
}

TEST(bitmap_ops, word_logic_matches_the_reference)
{
	std::mt19937 rng(2);
	for (int round = 0; round < 8; round++) {
		Ref a = Ref::random(rng, 50), b = Ref::random(rng, 50), m = Ref::random(rng, 50);
		for (unsigned int nbits : boundaries()) {
			unsigned long d[WORDS];
			unsigned int lim = BITS_TO_LONGS(nbits);
			// For nbits = 33, lim is 2 and last is 1, so only bit 0 of the second word counts.
			// nbits = 0 makes lim 0, and the word loops below do not run.
			unsigned long last = nbits % 32 ? BITMAP_LAST_WORD_MASK(nbits) : ~0UL;
			bool any = false;
			unsigned int wand = 0, wa = 0;
			bool intersects = false, subset = true;
			for (unsigned int i = 0; i < nbits; i++) {
				any |= a.b[i] && !b.b[i];
				wand += a.b[i] && b.b[i];
				wa += a.b[i];
				intersects |= a.b[i] && b.b[i];
				subset &= !a.b[i] || b.b[i];
			}
			EXPECT_EQ(__bitmap_weight(a.w, nbits), wa);
			EXPECT_EQ(__bitmap_weight_and(a.w, b.w, nbits), wand);
			EXPECT_EQ(__bitmap_intersects(a.w, b.w, nbits), intersects);
			EXPECT_EQ(__bitmap_subset(a.w, b.w, nbits), subset);
			EXPECT_TRUE(__bitmap_subset(a.w, a.w, nbits));
			// The result tells whether any bit is left, and the last word is masked: bits past
			// nbits come out zero.
			EXPECT_EQ(__bitmap_and(d, a.w, b.w, nbits), wand != 0);
			for (unsigned int k = 0; k < lim; k++)
				EXPECT_EQ(d[k], a.w[k] & b.w[k] & (k == lim - 1 ? last : ~0UL));
			EXPECT_EQ(__bitmap_andnot(d, a.w, b.w, nbits), any);
			for (unsigned int k = 0; k < lim; k++)
				EXPECT_EQ(d[k], a.w[k] & ~b.w[k] & (k == lim - 1 ? last : ~0UL));
			// The expected values carry no mask from here on: or, xor, complement and replace
			// leave computed bits past nbits in the last word, so a caller cannot count on zeros
			// there.
			__bitmap_or(d, a.w, b.w, nbits);
			for (unsigned int k = 0; k < lim; k++)
				EXPECT_EQ(d[k], a.w[k] | b.w[k]);
			__bitmap_xor(d, a.w, b.w, nbits);
			for (unsigned int k = 0; k < lim; k++)
				EXPECT_EQ(d[k], a.w[k] ^ b.w[k]);
			__bitmap_complement(d, a.w, nbits);
			for (unsigned int k = 0; k < lim; k++)
				EXPECT_EQ(d[k], ~a.w[k]);
			__bitmap_replace(d, a.w, b.w, m.w, nbits);
			for (unsigned int k = 0; k < lim; k++)
				EXPECT_EQ(d[k], (a.w[k] & ~m.w[k]) | (b.w[k] & m.w[k]));
		}
	}
}

TEST(bitmap_ops, shifts_and_cuts)
{
	std::mt19937 rng(3);
	for (int round = 0; round < 4; round++) {
		Ref a = Ref::random(rng, 50);
		for (unsigned int nbits : {1u, 31u, 32u, 33u, 64u, 100u, 160u}) {
			for (unsigned int shift : {0u, 1u, 5u, 31u, 32u, 33u, 64u, 99u, 200u}) {
				unsigned long d[WORDS];
				// The fill shows up any word the shift fails to write.
				memset(d, 0xee, sizeof(d));
				__bitmap_shift_right(d, a.w, shift, nbits);
				// The right shift is checked to the end of its last word: bits past nbits must be
				// zero and source bits past nbits must not move in. With nbits 33 and shift 1, bit
				// 32 is 0 whatever source bit 33 holds. The left shift below is checked up to
				// nbits only.
				for (unsigned int i = 0; i < BITS_TO_LONGS(nbits) * 32; i++) {
					bool expect = i < nbits && i + shift < nbits && a.b[i + shift];
					ASSERT_EQ(test_bit(i, d), expect) << nbits << " >> " << shift << " bit " << i;
				}
				memset(d, 0xee, sizeof(d));
				__bitmap_shift_left(d, a.w, shift, nbits);
				for (unsigned int i = 0; i < nbits; i++) {
					bool expect = i >= shift && a.b[i - shift];
					ASSERT_EQ(test_bit(i, d), expect) << nbits << " << " << shift << " bit " << i;
				}
				// In place.
				Ref c = a;
				__bitmap_shift_left(c.w, c.w, shift, nbits);
				EXPECT_TRUE(bitmap_equal(c.w, d, nbits));
			}
			for (unsigned int first : {0u, 3u, 31u, 32u, 40u}) {
				for (unsigned int cut : {1u, 7u, 32u, 33u}) {
					if (first >= nbits)
						continue;
					unsigned long d[WORDS];
					bitmap_cut(d, a.w, first, cut, nbits);
					for (unsigned int i = 0; i < nbits; i++) {
						// Bits below first stay and the rest move down by cut. The limit is the
						// last whole word, not nbits: with nbits 33, first 3 and cut 7, bits 26 to
						// 32 take source bits 33 to 39 from its tail.
						bool expect = i < first ? a.b[i]
									: (i + cut < BITS_TO_LONGS(nbits) * 32 &&
									   test_bit(i + cut, a.w));
						ASSERT_EQ(test_bit(i, d), expect)
							<< "cut " << first << "+" << cut << " of " << nbits << " bit " << i;
					}
				}
			}
		}
	}
}

TEST(bitmap_ops, conversions)
{
	u64 in[3] = {0x1122334455667788ULL, 0x99aabbccddeeff00ULL, 0xffffffffffffffffULL};
	unsigned long bm[6];
	memset(bm, 0xee, sizeof(bm));
	bitmap_from_arr64(bm, in, 140);
	EXPECT_EQ(bm[0], 0x55667788UL);
	EXPECT_EQ(bm[1], 0x11223344UL);
	EXPECT_EQ(bm[2], 0xddeeff00UL);
	EXPECT_EQ(bm[3], 0x99aabbccUL);
	EXPECT_EQ(bm[4], 0xfffUL) << "the last word is masked";
	EXPECT_EQ(bm[5], 0xeeeeeeeeUL) << "ceil(140 / 32) words only";

	u64 out[3];
	memset(out, 0xee, sizeof(out));
	// Sets bits past 140 too, so the 0xfff below shows that the conversion masks them itself.
	bm[4] = 0xffffffff;
	bitmap_to_arr64(out, bm, 140);
	EXPECT_EQ(out[0], in[0]);
	EXPECT_EQ(out[1], in[1]);
	EXPECT_EQ(out[2], 0xfffULL) << "odd last word: high half 0, masked to 140 mod 64 bits";
	memset(out, 0xee, sizeof(out));
	bitmap_to_arr64(out, bm, 0);
	EXPECT_EQ(out[0], 0xeeeeeeeeeeeeeeeeULL);

	// Little-endian copy: bit n lands in bit n % 8 of byte n / 8, the partial
	// last word included.
	unsigned long src[2] = {0x80000001, 0xffffff81};
	unsigned long dst[2] = {0xeeeeeeee, 0xeeeeeeee};
	bitmap_copy_le(dst, src, 40);
	const u8 *bytes = (const u8 *)dst;
	EXPECT_EQ(bytes[0], 0x01);
	EXPECT_EQ(bytes[3], 0x80);
	EXPECT_EQ(bytes[4], 0x81) << "bits 32-39 are kept";
	EXPECT_EQ(bytes[5], 0x00) << "bits past nbits are not copied";
	EXPECT_EQ(_find_next_bit_le(dst, 40, 1), 31u);
	EXPECT_EQ(_find_next_bit_le(dst, 40, 32), 32u);
	EXPECT_EQ(_find_next_bit_le(dst, 40, 33), 39u);
}

TEST(bitmap_ops, remapping)
{
	// old = {2, 5, 9}, new = {1, 4}: the n-th bit of old goes to the (n mod 2)-th of new.
	unsigned long old[1] = {(1UL << 2) | (1UL << 5) | (1UL << 9)};
	unsigned long nw[1] = {(1UL << 1) | (1UL << 4)};
	unsigned long src[1] = {(1UL << 2) | (1UL << 9) | (1UL << 7)};
	unsigned long dst[1] = {0xffffffff};
	bitmap_remap(dst, src, old, nw, 16);
	EXPECT_EQ(dst[0], (1UL << 1) | (1UL << 7)) << "2->1, 9->1, 7 not in old stays";
	EXPECT_EQ(bitmap_bitremap(5, old, nw, 16), 4);
	EXPECT_EQ(bitmap_bitremap(9, old, nw, 16), 1);
	EXPECT_EQ(bitmap_bitremap(3, old, nw, 16), 3);
	unsigned long empty[1] = {0};
	// With no bits in the new map there is no target, and the position comes back unchanged.
	EXPECT_EQ(bitmap_bitremap(5, old, empty, 16), 5);

	unsigned long same[1] = {0x5};
	bitmap_remap(same, same, old, nw, 16);
	EXPECT_EQ(same[0], 0x5UL) << "dst equal to src is left alone";
}

TEST(bitmap_ops, free_areas_and_regions)
{
	unsigned long map[2] = {0x0000ff0f, 0};
	EXPECT_EQ(bitmap_find_next_zero_area_off(map, 64, 0, 4, 0, 0), 4u);
	EXPECT_EQ(bitmap_find_next_zero_area_off(map, 64, 0, 5, 0, 0), 16u);
	EXPECT_EQ(bitmap_find_next_zero_area_off(map, 64, 0, 4, 7, 0), 16u) << "aligned to 8";
	EXPECT_EQ(bitmap_find_next_zero_area_off(map, 64, 0, 4, 7, 3), 21u) << "starts at 8k - 3; 5-8 is taken";
	unsigned long full[2] = {~0UL, ~0UL};
	// Failure shows as a value above size. In the second call 8 bits from 60 would end at 68, so
	// they do not fit either.
	EXPECT_GT(bitmap_find_next_zero_area_off(full, 64, 0, 1, 0, 0), 64u);
	EXPECT_GT(bitmap_find_next_zero_area_off(map, 64, 60, 8, 0, 0), 64u);

	unsigned long r[4] = {};
	// An order n region is 2^n bits at a multiple of 2^n. The two order 2 calls take 0-3 and 4-7,
	// so order 6 cannot start at 0 and takes 64-127; a second one finds no room.
	EXPECT_EQ(bitmap_find_free_region(r, 128, 2), 0);
	EXPECT_EQ(bitmap_find_free_region(r, 128, 2), 4);
	EXPECT_EQ(bitmap_find_free_region(r, 128, 6), 64);
	EXPECT_EQ(r[0], 0xffUL);
	EXPECT_EQ(r[2], ~0UL);
	EXPECT_EQ(r[3], ~0UL);
	EXPECT_EQ(bitmap_find_free_region(r, 128, 6), -ENOMEM);
	EXPECT_EQ(bitmap_find_free_region(r, 100, 5), 32);
	EXPECT_EQ(bitmap_allocate_region(r, 8, 3), 0);
	EXPECT_EQ(bitmap_allocate_region(r, 8, 2), -EBUSY);
	EXPECT_EQ(r[0], 0xffffUL) << "a refused region changes nothing";
	bitmap_release_region(r, 64, 6);
	EXPECT_EQ(r[2], 0UL);
	EXPECT_EQ(r[3], 0UL);
	bitmap_release_region(r, 4, 2);
	EXPECT_EQ(r[0], 0xff0fUL);
	EXPECT_EQ(bitmap_find_free_region(r, 128, 2), 4);
}

TEST(bitmap_ops, population_counts)
{
	std::mt19937 rng(4);
	for (int i = 0; i < 1000; i++) {
		u32 v = rng();
		u64 v64 = ((u64)rng() << 32) | rng();
		// v is passed unmasked: the 16 and 8 bit counts must ignore the bits above.
		EXPECT_EQ(__sw_hweight32(v), (unsigned int)__builtin_popcount(v));
		EXPECT_EQ(__sw_hweight16(v), (unsigned int)__builtin_popcount(v & 0xffff));
		EXPECT_EQ(__sw_hweight8(v), (unsigned int)__builtin_popcount(v & 0xff));
		EXPECT_EQ(__sw_hweight64(v64), (unsigned long)__builtin_popcountll(v64));
	}
	EXPECT_EQ(__sw_hweight32(0xffffffff), 32u);

	alignas(8) u8 bytes[64];
	for (int i = 0; i < 64; i++)
		bytes[i] = (u8)rng();
	// The buffer is aligned, so starts 0 to 4 cover each offset within a word, and the lengths run
	// from 0 to the end of the buffer.
	for (int start = 0; start < 5; start++) {
		for (int len = 0; len + start <= 64; len++) {
			size_t expect = 0;
			for (int k = start; k < start + len; k++)
				expect += __builtin_popcount(bytes[k]);
			ASSERT_EQ(memweight(bytes + start, len), expect) << start << "+" << len;
		}
	}
}

TEST(bitmap_ops, allocation)
{
	ktest_boot();
	unsigned long live = ktest_slab_live_objects();

	unsigned long *z = bitmap_zalloc(100, GFP_KERNEL);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(_find_first_bit(z, 100), 100u);
	bitmap_free(z);
	unsigned long *n = bitmap_zalloc_node(33, GFP_KERNEL, NUMA_NO_NODE);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n[0] | n[1], 0UL);
	bitmap_free(n);
	bitmap_free(nullptr);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(bitmap_alloc(64, GFP_KERNEL), nullptr);
	}

	struct device dev = {};
	device_initialize(&dev);
	// Owned by dev: devres_release_everything() frees it, not bitmap_free().
	unsigned long *m = devm_bitmap_zalloc(&dev, 64, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m[0] | m[1], 0UL);
	{
		// The action record cannot be allocated: the bitmap goes at once.
		auto fail = ScopedAllocFailure::nth(2);
		EXPECT_EQ(devm_bitmap_alloc(&dev, 64, GFP_KERNEL), nullptr);
	}
	// One release only, that of m: the failed call left nothing registered.
	EXPECT_EQ(devres_release_everything(&dev), 1);
	EXPECT_EQ(ktest_slab_live_objects(), live);
}
