/*
 * Checks the text parser and the random generators for two 16-byte identifier forms that differ in
 * the byte order of the first three fields. One case compares parsed bytes, one feeds malformed
 * texts and expects untouched outputs, and one inspects the fixed bits of generated values.
 */
#include "ktest.h"
#include <zelvo/string.h>
#include <zelvo/uuid.h>

TEST(uuid, parse_orders)
{
	const char *text = "00112233-4455-6677-8899-aabbccddeeff";
	const u8 want_uuid[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	// The first three groups are stored least significant byte first, so 00112233 becomes 33 22 11
	// 00; the last two keep the text order.
	const u8 want_guid[16] = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
				   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	uuid_t u;
	guid_t g;
	ASSERT_EQ(uuid_parse(text, &u), 0);
	EXPECT_EQ(memcmp(u.b, want_uuid, 16), 0);
	ASSERT_EQ(guid_parse(text, &g), 0);
	EXPECT_EQ(memcmp(g.b, want_guid, 16), 0);
	ASSERT_EQ(uuid_parse("00112233-4455-6677-8899-AABBCCDDEEFF trailing", &u), 0);
	EXPECT_EQ(memcmp(u.b, want_uuid, 16), 0);
	EXPECT_EQ(memcmp(uuid_null.b, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

TEST(uuid, invalid_texts_write_nothing)
{
	const char *bad[] = {
		"00112233-4455-6677-8899-aabbccddeef",	 // short
		"00112233+4455-6677-8899-aabbccddeeff",	 // separator
		"001122334-455-6677-8899-aabbccddeeff",	 // dash moved
		"00112233-4455-6677-8899-aabbccddeefg",	 // not hex
		"",
		"{00112233-4455-6677-8899-aabbccddeeff}",
	};
	for (const char *t : bad) {
		EXPECT_FALSE(uuid_is_valid(t)) << t;
		uuid_t u;
		// The 0x77 fill makes a partial write before the -EINVAL return visible.
		memset(u.b, 0x77, 16);
		EXPECT_EQ(uuid_parse(t, &u), -EINVAL) << t;
		guid_t g;
		memset(g.b, 0x77, 16);
		EXPECT_EQ(guid_parse(t, &g), -EINVAL) << t;
		for (int i = 0; i < 16; i++) {
			ASSERT_EQ(u.b[i], 0x77);
			ASSERT_EQ(g.b[i], 0x77);
		}
	}
	EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeeff"));
}

TEST(uuid, random_version_and_variant)
{
	uuid_t prev = {};
	for (int i = 0; i < 64; i++) {
		uuid_t u;
		guid_t g;
		uuid_gen(&u);
		guid_gen(&g);
		ASSERT_EQ(u.b[6] >> 4, 4) << "version 4";
		ASSERT_EQ(u.b[8] >> 6, 2) << "variant 10xx";
		// The version is the top nibble of the third group, which a GUID stores swapped.
		ASSERT_EQ(g.b[7] >> 4, 4) << "version in byte 7 for a GUID";
		ASSERT_EQ(g.b[8] >> 6, 2);
		ASSERT_NE(memcmp(u.b, prev.b, 16), 0);
		prev = u;
	}
}
