/*
 * Checks the text side of bitmaps: the parsers for hex masks and range lists, and the printing
 * that mirrors them. Tables pair a text with its return code and the expected bits, which
 * bits_of() renders as a comma list. A random round trip then feeds printed maps back to the
 * parsers, and the last tests cover user-space buffers and page output. A parser must write the
 * whole map itself, so targets are mostly filled with 0xa5 beforehand.
 */
#include <random>

#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/bitmap.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

namespace {

std::string bits_of(const unsigned long *map, unsigned int nbits)
{
	std::string s;
	for (unsigned int i = 0; i < nbits; i++)
		if (test_bit(i, map))
			s += (s.empty() ? "" : ",") + std::to_string(i);
	return s;
}

struct Bits {
	unsigned long w[4];
	Bits() { memset(w, 0xa5, sizeof(w)); } // not zero: parsers must clear
};

} // namespace

TEST(bitmap_parse, hex_masks)
{
	// Groups are comma-separated hex words, the highest first: in 80,00000001 the 0x80 lands in
	// the second word, as bit 39. A row with ret 0 and a null set is only checked for its return
	// code.
	struct {
		const char *text;
		int nbits;
		int ret;
		const char *set; // when ret is 0
	} rows[] = {
		{"", 40, 0, ""},
		{"1,00000000", 64, 0, "32"},
		{"80,00000001", 40, 0, "0,39"},
		{"  ff ,  1 ", 64, 0, "0,32,33,34,35,36,37,38,39"},
		{"F", 4, 0, "0,1,2,3"},
		{"f", 2, -EOVERFLOW, nullptr},
		{"100000000", 64, -EOVERFLOW, nullptr}, // nine digits in a group
		{"12g4", 32, -EINVAL, nullptr},
		{"1,0,0", 64, -EOVERFLOW, nullptr}, // three groups for 64 bits
		{"ffffffff\n1", 64, 0, nullptr},
		{"0000000a", 8, 0, "1,3"},
		{"1,", 33, 0, "0"},
		{"1 2", 64, 0, "1,32"},
		{"g12345678", 32, 0, "3,4,5,6,9,10,12,14,18,20,21,25,28"}, // after eight digits any byte separates
		{"1,00000000", 32, -EOVERFLOW, nullptr},
		{"0,00000001", 32, -EOVERFLOW, nullptr}, // two groups for 32 bits
	};
	for (auto &r : rows) {
		Bits b;
		// UINT_MAX as length leaves the end to the NUL or newline in the text.
		int ret = bitmap_parse(r.text, UINT_MAX, b.w, r.nbits);
		EXPECT_EQ(ret, r.ret) << "'" << r.text << "'";
		if (!r.ret && r.set)
			EXPECT_EQ(bits_of(b.w, r.nbits), r.set) << "'" << r.text << "'";
	}

	// Only the first line counts, and buflen ends the text as well.
	Bits b;
	ASSERT_EQ(bitmap_parse("ffffffff\n1", UINT_MAX, b.w, 64), 0);
	EXPECT_EQ(b.w[0], 0xffffffffUL);
	EXPECT_EQ(b.w[1], 0UL);
	ASSERT_EQ(bitmap_parse("ff123", 2, b.w, 32), 0);
	EXPECT_EQ(b.w[0], 0xffUL);
}

TEST(bitmap_parse, range_lists)
{
	// a-b:used/group sets the first used bits of each group: 7-15:2/4 gives 7,8 then 11,12 then
	// 15, cut off by the range end. N is the last bit, nbits - 1, and is accepted in upper case
	// only, while all is taken in mixed case too.
	struct {
		const char *text;
		int nbits;
		int ret;
		const char *set;
	} rows[] = {
		{"0-3,5,7-15:2/4", 16, 0, "0,1,2,3,5,7,8,11,12,15"},
		{"all", 5, 0, "0,1,2,3,4"},
		{"ALL", 3, 0, "0,1,2"},
		{"aLl:1/2", 5, 0, "0,2,4"},
		{"N", 10, 0, "9"},
		{"2-N", 5, 0, "2,3,4"},
		{"0-9:2/5", 10, 0, "0,1,5,6"},
		{"3-1", 16, -EINVAL, nullptr},
		{"0-16", 16, -ERANGE, nullptr},
		{"16", 16, -ERANGE, nullptr},
		{"1-3:4/2", 16, -EINVAL, nullptr},
		{"0-3:0/2", 16, 0, ""},
		{"0-3:1/0", 16, -EINVAL, nullptr},
		{"1\n2", 16, 0, "1"},
		{"1 \n2", 16, 0, "1,2"},
		{"0-1:1/2\n5", 16, 0, "0,5"}, // after a pattern the newline is whitespace
		{"4294967296", 16, -EOVERFLOW, nullptr},
		{"99999999999999999999", 16, -EOVERFLOW, nullptr},
		{"", 16, 0, ""},
		{"  ,, ", 16, 0, ""},
		{"x", 16, -EINVAL, nullptr},
		{"1x", 16, -EINVAL, nullptr},
		{"1-", 16, -EINVAL, nullptr},
		{"1-3:1", 16, -EINVAL, nullptr},
		{"1-3:1/", 16, -EINVAL, nullptr},
		{"1-3/2", 16, -EINVAL, nullptr},
		{"n", 16, -EINVAL, nullptr},
		{"1,3\t5", 16, 0, "1,3,5"},
		{"30-33", 64, 0, "30,31,32,33"},
	};
	for (auto &r : rows) {
		Bits b;
		int ret = bitmap_parselist(r.text, b.w, r.nbits);
		EXPECT_EQ(ret, r.ret) << "'" << r.text << "'";
		if (!r.ret)
			EXPECT_EQ(bits_of(b.w, r.nbits), r.set) << "'" << r.text << "'";
	}
	Bits b;
	EXPECT_EQ(bitmap_parselist(nullptr, b.w, 40), 0);
	EXPECT_EQ(bits_of(b.w, 40), "");
	// Bits set before an error stay set.
	EXPECT_EQ(bitmap_parselist("1,2,x", b.w, 16), -EINVAL);
	// After an error the map is part-built, so its contents must not be taken for a result.
	EXPECT_EQ(bits_of(b.w, 16), "1,2");
}

TEST(bitmap_parse, round_trips_through_the_printed_forms)
{
	std::mt19937 rng(7);
	char text[256];
	for (unsigned int nbits : {1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 128u}) {
		for (int round = 0; round < 20; round++) {
			unsigned long map[4] = {}, back[4];
			for (unsigned int i = 0; i < nbits; i++)
				if (rng() % 3 == 0)
					__set_bit(i, map);
			// The field width carries the number of bits: %*pb prints a hex mask and %*pbl a range
			// list.
			snprintf(text, sizeof(text), "%*pb", nbits, map);
			memset(back, 0xa5, sizeof(back));
			ASSERT_EQ(bitmap_parse(text, UINT_MAX, back, nbits), 0) << text;
			EXPECT_TRUE(bitmap_equal(map, back, nbits)) << text;

			snprintf(text, sizeof(text), "%*pbl", nbits, map);
			memset(back, 0xa5, sizeof(back));
			ASSERT_EQ(bitmap_parselist(text, back, nbits), 0) << text;
			EXPECT_TRUE(bitmap_equal(map, back, nbits)) << text;
		}
	}
}

TEST(bitmap_parse, user_buffers)
{
	ktest_boot();
	host_user_reset();
	const char mask[] = "f0,0000000f";
	const char list[] = "1-3,40";
	char __user *u = (char __user *)(HOST_USER_START + 0x800);
	unsigned long map[2];

	// The NUL is left out, so the length passed to the parser has to end the text.
	ASSERT_EQ(_copy_to_user(u, mask, sizeof(mask) - 1), 0u);
	EXPECT_EQ(bitmap_parse_user(u, sizeof(mask) - 1, map, 64), 0);
	EXPECT_EQ(map[0], 0xfUL);
	EXPECT_EQ(map[1], 0xf0UL);
	ASSERT_EQ(_copy_to_user(u, list, sizeof(list) - 1), 0u);
	EXPECT_EQ(bitmap_parselist_user(u, sizeof(list) - 1, map, 64), 0);
	EXPECT_EQ(bits_of(map, 64), "1,2,3,40");

	unsigned long page = HOST_USER_START + 0x3000;
	host_user_set_pages(page, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(bitmap_parse_user((char __user *)page, 4, map, 64), -EFAULT);
	EXPECT_EQ(bitmap_parselist_user((char __user *)page, 4, map, 64), -EFAULT);
	{
		auto fail = ScopedAllocFailure::all();
		// The parser needs memory of its own for this, and reports a failed allocation as -ENOMEM.
		EXPECT_EQ(bitmap_parse_user(u, 4, map, 64), -ENOMEM);
	}
	host_user_reset();
}

TEST(bitmap_print, page_buffers_and_pieces)
{
	ktest_boot();
	unsigned long map[2] = {0x1, 0x80};
	// Aligned because the printer works out its room from the address: at page + 4090 six bytes
	// remain, enough for 80,00 and the NUL.
	alignas(4096) static char page[4096];

	EXPECT_EQ(bitmap_print_to_pagebuf(true, page, map, 40), 5);
	EXPECT_EQ(std::string(page), "0,39\n");
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page, map, 40), 12);
	EXPECT_EQ(std::string(page), "80,00000001\n");
	// Only the rest of the page is used.
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page + 4090, map, 40), 5);
	EXPECT_EQ(std::string(page + 4090), "80,00");

	char buf[32];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 40, 0, 100), 6) << "the NUL is included";
	EXPECT_EQ(std::string(buf, 6), std::string("0,39\n\0", 6));
	// Offset and count select a window of the finished text, as for a file read: 2 and 2 pick 39.
	// An offset at or past the end gives 0.
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 40, 2, 2), 2);
	EXPECT_EQ(std::string(buf, 2), "39");
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 40, 6, 10), 0);
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 40, 7, 10), 0);
	// The mask text is 13 bytes with its NUL, so offset 9 leaves four.
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, map, 40, 9, 10), 4);
	EXPECT_EQ(std::string(buf, 4), std::string("01\n\0", 4));
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, map, 40, -1, 10), -EINVAL);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 40, 0, 10), -ENOMEM);
	}
}
