// Character-set tables and the UTF conversions: malformed and overlong
// UTF-8, surrogates in both directions, running out of room, the registry
// and its module requests, and round trips through every form.
#include <algorithm>
#include <vector>

#include "ktest.h"
#include "support/kmodule_requests.h"
#include <zelvo/nls.h>
#include <zelvo/module.h>
#include <zelvo/errno.h>
#include <zelvo/byteorder.h>

TEST(nls_utf8, decoding_refuses_malformed_forms)
{
	const struct {
		std::vector<u8> bytes;
		int result;
		unicode_t cp;
	} cases[] = {
		{{'/'}, 1, '/'},
		{{0xc3, 0xa9}, 2, 0xe9},
		{{0xe2, 0x82, 0xac}, 3, 0x20ac},
		{{0xf0, 0x9f, 0x98, 0x80}, 4, 0x1f600},
		{{0xc0, 0xaf}, -1, 0},		      // overlong "/"
		{{0xe0, 0x80, 0xaf}, -1, 0},	      // overlong in three bytes
		{{0xed, 0xa0, 0x80}, -1, 0},	      // a surrogate
		{{0xf4, 0x90, 0x80, 0x80}, -1, 0},    // above U+10FFFF
		{{0xc3, 0x28}, -1, 0},		      // not a continuation byte
		{{0xe2, 0x82}, -1, 0},		      // cut short
		{{0x80}, -1, 0},		      // a lone continuation byte
		{{0xf8, 0x88, 0x80, 0x80, 0x80}, -1, 0}, // five bytes never decode
	};
	for (const auto &c : cases) {
		unicode_t cp = 0xdead;
		EXPECT_EQ(utf8_to_utf32(c.bytes.data(), (int)c.bytes.size(), &cp), c.result) << c.bytes.size();
		if (c.result > 0)
			EXPECT_EQ(cp, c.cp);
	}
}

TEST(nls_utf8, encoding_checks_room_and_range)
{
	u8 out[8] = {};
	EXPECT_EQ(utf32_to_utf8(0x20ac, nullptr, 8), 0);
	EXPECT_EQ(utf32_to_utf8(0xd800, out, 8), -1);
	EXPECT_EQ(utf32_to_utf8(0x110000, out, 8), -1);
	EXPECT_EQ(utf32_to_utf8(0x20ac, out, 2), -1) << "three bytes need room for three";
	ASSERT_EQ(utf32_to_utf8(0x20ac, out, 3), 3);
	EXPECT_EQ(std::vector<u8>(out, out + 3), (std::vector<u8>{0xe2, 0x82, 0xac}));
}

TEST(nls_utf16, conversion_edges)
{
	u16 units[4] = {};
	const u8 four[] = {0xf0, 0x9f, 0x98, 0x80, 'a'};
	// A pair does not fit in one unit: the conversion stops before it.
	EXPECT_EQ(utf8s_to_utf16s(four, 5, UTF16_HOST_ENDIAN, units, 1), 0);
	EXPECT_EQ(utf8s_to_utf16s(four, 5, UTF16_HOST_ENDIAN, units, 4), 3);
	EXPECT_EQ(units[0], 0xd83d);
	EXPECT_EQ(units[1], 0xde00);
	EXPECT_EQ(units[2], 'a');
	const u8 bad[] = {'a', 0xc0, 0xaf};
	EXPECT_EQ(utf8s_to_utf16s(bad, 3, UTF16_HOST_ENDIAN, units, 4), -EINVAL);
	const u8 nul[] = {'a', 0, 'b'};
	EXPECT_EQ(utf8s_to_utf16s(nul, 3, UTF16_HOST_ENDIAN, units, 4), 1) << "a NUL ends the input";

	u8 out[16] = {};
	// A low half alone is dropped; a high half before an ordinary unit
	// is dropped and the unit kept; a high half at the end stops.
	const u16 lone_low[] = {'a', 0xdc00, 'b'};
	EXPECT_EQ(utf16s_to_utf8s(lone_low, 3, UTF16_HOST_ENDIAN, out, 16), 2);
	EXPECT_EQ(std::string((char *)out, 2), "ab");
	const u16 lone_high[] = {0xd800, 'c', 0xd800};
	EXPECT_EQ(utf16s_to_utf8s(lone_high, 3, UTF16_HOST_ENDIAN, out, 16), 1);
	EXPECT_EQ(out[0], 'c');
	// A code point too long for the room left is skipped.
	const u16 euro[] = {0x20ac, 'x'};
	EXPECT_EQ(utf16s_to_utf8s(euro, 2, UTF16_HOST_ENDIAN, out, 2), 1);
	EXPECT_EQ(out[0], 'x');
	const u16 zero[] = {'q', 0, 'r'};
	EXPECT_EQ(utf16s_to_utf8s(zero, 3, UTF16_HOST_ENDIAN, out, 16), 1);
}

TEST(nls_utf16, round_trips_in_every_byte_order)
{
	const unicode_t points[] = {0x1, 0x41, 0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfffd, 0xffff,
				    0x10000, 0x1f600, 0x10ffff};
	for (unicode_t cp : points) {
		u8 utf8[UTF8_MAX_BYTES];
		int n = utf32_to_utf8(cp, utf8, sizeof(utf8));
		ASSERT_GT(n, 0) << std::hex << cp;
		unicode_t back = 0;
		EXPECT_EQ(utf8_to_utf32(utf8, n, &back), n);
		EXPECT_EQ(back, cp);

		for (auto order : {UTF16_HOST_ENDIAN, UTF16_LITTLE_ENDIAN, UTF16_BIG_ENDIAN}) {
			u16 units[2] = {};
			int nu = utf8s_to_utf16s(utf8, n, order, units, 2);
			ASSERT_EQ(nu, cp >= 0x10000 ? 2 : 1) << std::hex << cp << " order " << order;
			// The stored bytes are in the order asked for.
			u16 first = order == UTF16_LITTLE_ENDIAN ? le16_to_cpu(units[0])
				    : order == UTF16_BIG_ENDIAN	 ? be16_to_cpu(units[0])
								 : units[0];
			EXPECT_EQ(first, cp >= 0x10000 ? 0xd800 | ((cp - 0x10000) >> 10) : cp);
			u8 again[8] = {};
			EXPECT_EQ(utf16s_to_utf8s(units, nu, order, again, sizeof(again)), n);
			EXPECT_EQ(std::vector<u8>(again, again + n), std::vector<u8>(utf8, utf8 + n));
		}
	}
}

namespace {
int test_uni2char(u16 uni, unsigned char *out, int boundlen)
{
	*out = (unsigned char)uni;
	return boundlen > 0 ? 1 : -ENAMETOOLONG;
}
int test_char2uni(const unsigned char *raw, int boundlen, u16 *uni)
{
	*uni = raw[0];
	return 1;
}
} // namespace

TEST(nls_tables, registry_lookup_and_default)
{
	struct nls_table *def = load_nls_default();
	ASSERT_NE(def, nullptr);
	EXPECT_STREQ(def->charset, "default");
	EXPECT_NE(std::find(ktest_module_requests.begin(), ktest_module_requests.end(), "nls_iso8859-1"),
		  ktest_module_requests.end());
	// ISO 8859-1 both ways; 0 and anything above 0xff map to nothing.
	unsigned char c = 0;
	u16 uni = 0;
	EXPECT_EQ(def->uni2char(0xe9, &c, 1), 1);
	EXPECT_EQ(c, 0xe9);
	EXPECT_EQ(def->uni2char(0x100, &c, 1), -EINVAL);
	EXPECT_EQ(def->uni2char(0, &c, 1), -EINVAL);
	EXPECT_EQ(def->uni2char(0x41, &c, 0), -ENAMETOOLONG);
	const unsigned char raw[] = {0xff, 0};
	EXPECT_EQ(def->char2uni(raw, 1, &uni), 1);
	EXPECT_EQ(uni, 0xff);
	EXPECT_EQ(def->char2uni(raw + 1, 1, &uni), -EINVAL);
	EXPECT_EQ(def->charset2lower['Q'], 'q');
	EXPECT_EQ(def->charset2upper['q'], 'Q');
	EXPECT_EQ(def->charset2lower[0xc9], 0xc9) << "only ASCII letters change case";
	unload_nls(def);
	unload_nls(nullptr);

	static unsigned char ident[256];
	static struct nls_table koi = {"koi8-r", "cp878", test_uni2char, test_char2uni, ident, ident, nullptr, nullptr};
	ASSERT_EQ(register_nls(&koi), 0);
	EXPECT_EQ(register_nls(&koi), -EBUSY);
	EXPECT_EQ(load_nls("koi8-r"), &koi);
	EXPECT_EQ(load_nls("cp878"), &koi) << "found by its alias";
	ktest_module_requests.clear();
	EXPECT_EQ(load_nls("cp1251"), nullptr);
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"nls_cp1251"});
	EXPECT_EQ(unregister_nls(&koi), 0);
	EXPECT_EQ(unregister_nls(&koi), -EINVAL);
	EXPECT_EQ(load_nls("koi8-r"), nullptr);
	EXPECT_EQ(register_nls(&koi), 0) << "an unregistered table may come back";
	EXPECT_EQ(unregister_nls(&koi), 0);
}
