// The lookup3 hash against the values its author published, and the word
// forms against the byte form over the same little-endian bytes.
#include <cstring>
#include "ktest.h"
#include <zelvo/jhash.h>

TEST(jhash, published_vectors)
{
	const char *text = "Four score and seven years ago";
	struct {
		const char *key;
		u32 len, initval, want;
	} cases[] = {
		{"", 0, 0, 0xdeadbeef},
		{"", 0, 0xdeadbeef, 0xbd5b7dde},
		{text, 30, 0, 0x17770551},
		{text, 30, 1, 0xcd628161},
	};
	for (auto &c : cases)
		EXPECT_EQ(jhash(c.key, c.len, c.initval), c.want) << c.len << " " << c.initval;
}

TEST(jhash, word_forms_equal_the_byte_form)
{
	u32 words[7] = {0x01234567, 0x89abcdef, 0xdeadbeef, 0, 0xffffffff, 42, 0x80000000};
	u8 bytes[sizeof(words)];
	for (size_t i = 0; i < 7; i++)
		for (int b = 0; b < 4; b++)
			bytes[4 * i + b] = (u8)(words[i] >> (8 * b));
	for (u32 n = 0; n <= 7; n++)
		for (u32 seed : {0u, 1u, 0x9e3779b9u})
			EXPECT_EQ(jhash2(words, n, seed), jhash(bytes, 4 * n, seed)) << n;
	EXPECT_EQ(jhash_1word(words[0], 7), jhash2(words, 1, 7));
	EXPECT_EQ(jhash_2words(words[0], words[1], 7), jhash2(words, 2, 7));
	EXPECT_EQ(jhash_3words(words[0], words[1], words[2], 7), jhash2(words, 3, 7));
	// Every tail length takes a different path.
	EXPECT_NE(jhash(bytes, 13, 0), jhash(bytes, 12, 0));
}
