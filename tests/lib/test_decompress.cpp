/*
 * Checks that compression formats are named from their first two bytes.
 */
#include "ktest.h"
#include <zelvo/decompress.h>

TEST(decompress, names_by_magic)
{
	struct {
		std::vector<unsigned char> bytes;
		const char *name;
	} cases[] = {
		{ { 0x1f, 0x8b }, "gzip" }, { { 0x1f, 0x9e }, "gzip" }, { { 0x42, 0x5a, 0x68 }, "bzip2" },
		{ { 0x5d, 0x00 }, "lzma" }, { { 0x6d, 0x00 }, "lzma-farsimo" }, { { 0xfd, 0x37 }, "xz" },
		{ { 0x89, 0x4c }, "lzo" },  { { 0x02, 0x21 }, "lz4" },	{ { 0x28, 0xb5 }, "zstd" },
		{ { 0x00, 0x00 }, nullptr }, { { 0x1f, 0x00 }, nullptr }, { { 0x37, 0xfd }, nullptr },
	};
	for (auto &c : cases) {
		// A starting value that is not null proves that a failed lookup clears the name.
		const char *name = "unset";
		// The function returned is null even for a recognised format, so a name alone does not
		// mean the data can be unpacked.
		EXPECT_EQ(find_decompressor(c.bytes.data(), (long)c.bytes.size(), &name), nullptr);
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_EQ(name, nullptr);
	}
	const unsigned char one[] = { 0x1f };
	const char *name = "unset";
	EXPECT_EQ(find_decompressor(one, 1, &name), nullptr);
	EXPECT_EQ(name, nullptr) << "too short to hold a magic";
	// The name pointer is optional.
	EXPECT_EQ(find_decompressor(one, 0, nullptr), nullptr);
}
