/*
 * Checks base64 encoding and decoding against known pairs, and then how the decoder treats
 * padding, stray bits and foreign characters; both calls return a length that bounds the output.
 */
#include "ktest.h"
#include <zelvo/base64.h>
#include <zelvo/string.h>

TEST(base64, rfc4648_vectors)
{
	struct {
		const char *raw, *enc;
	} cases[] = { { "", "" },	  { "f", "Zg==" },	 { "fo", "Zm8=" },     { "foo", "Zm9v" },
		      { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
		      { "abc", "YWJj" },   { "a", "YQ==" },	 { "\xff\xfe\xfd", "//79" } };
	for (auto &c : cases) {
		char out[32];
		int n = base64_encode((const u8 *)c.raw, (int)strlen(c.raw), out);
		EXPECT_EQ(std::string(out, n), c.enc) << c.raw;
		u8 back[32];
		int m = base64_decode(c.enc, (int)strlen(c.enc), back);
		EXPECT_EQ(m, (int)strlen(c.raw)) << c.enc;
		// A failed decode gives -1, which would turn into a huge length in the string constructor.
		if (m >= 0)
			EXPECT_EQ(std::string((char *)back, m), c.raw);
	}
	char out[4] = { 'x', 'x', 'x', 'x' };
	// A zero or negative length encodes nothing and leaves the buffer untouched.
	EXPECT_EQ(base64_encode((const u8 *)"abc", 0, out), 0);
	EXPECT_EQ(base64_encode((const u8 *)"abc", -3, out), 0);
	EXPECT_EQ(out[0], 'x');
}

TEST(base64, decode_edges)
{
	// YR is 011000 010001 in bits: the first eight make 'a', and 0001 is left over.
	struct {
		// Carries its own length, so the row with an embedded NUL stays four characters long.
		std::string in;
		int want; // -1 or the byte count
		std::string bytes;
	} cases[] = {
		{ "YQ", 1, "a" },
		{ "YQ==", 1, "a" },
		{ "YR", -1, "" },    // four stray bits that are not zero
		{ "YR==", 1, "a" },  // each '=' drops completed bytes: nothing left to test
		{ "Y", -1, "" },
		{ "Zm9v\n", -1, "" }, // white space is not skipped
		{ "Zm 9v", -1, "" },
		{ std::string("Zm\0v", 4), -1, "" },
		{ "Zm9v=", 3, "foo" },
		{ "Zm*v", -1, "" },
		{ "", 0, "" },
	};
	for (auto &c : cases) {
		u8 out[16];
		int m = base64_decode(c.in.data(), (int)c.in.size(), out);
		EXPECT_EQ(m, c.want) << c.in;
		if (m > 0)
			EXPECT_EQ(std::string((char *)out, m), c.bytes) << c.in;
	}
}
