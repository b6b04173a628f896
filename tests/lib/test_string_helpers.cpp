/*
 * Checks the string helpers by table and by forced failure: decoding and encoding of escapes,
 * readable sizes, duplicating helpers, and the parser for integer lists in user memory. The pure
 * conversions write into marked stack buffers, which shows both the result and any write past the
 * limit. The allocating helpers hand their result to the test, which frees it. Failure cases
 * inject allocation errors or remove user pages, then check that the output pointer was not
 * changed and that the count of live slab objects is back where it was. The last test catches a
 * panic and reads the kernel log.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/uaccess.h>

namespace {
class string_helpers : public testing::Test {
protected:
	// Runs once before the first test of the suite; the allocating helpers need the kernel
	// environment it sets up.
	static void SetUpTestSuite() { ktest_boot(); }
};

const unsigned int UNESC_ALL = UNESC_SPACE | UNESC_OCTAL | UNESC_HEX | UNESC_SPECIAL;
}

TEST_F(string_helpers, unescape)
{
	// Size 0 sets no limit; any other size includes the terminator, so "abc" with size 3 gives
	// "ab". An octal escape takes up to three digits while the value fits a byte: \123 is 83, 'S',
	// and the 4 stays text. In \400 the value is 32 after two digits and a third would make it
	// 256, so the 0 is left over.
	struct {
		const char *src;
		size_t size;
		unsigned int flags;
		std::string want;
	} cases[] = {
		{ "\\n", 0, UNESC_ALL, "\n" },
		{ "\\101", 0, UNESC_ALL, "A" },
		{ "\\400", 0, UNESC_ALL, " 0" }, // the value reached 32 after two digits
		{ "\\1234", 0, UNESC_ALL, "S4" },
		{ "\\0x", 0, UNESC_ALL, std::string("\0x", 2) },
		{ "\\x4g", 0, UNESC_ALL, "\x04g" },
		{ "\\x41", 0, UNESC_ALL, "A" },
		{ "\\x414", 0, UNESC_ALL, "A4" },
		{ "\\xg", 0, UNESC_ALL, "\\xg" }, // no hex digit: not an escape
		{ "\\q", 0, UNESC_ALL, "\\q" },
		{ "abc\\", 0, UNESC_ALL, "abc\\" },
		{ "\\\\\\\"\\a\\e", 0, UNESC_ALL, "\\\"\a\x1b" },
		{ "\\f\\r\\t\\v", 0, UNESC_ALL, "\f\r\t\v" },
		{ "\\n\\101", 0, UNESC_OCTAL, "\\nA" }, // only the enabled decoders
		{ "\\n\\101", 0, UNESC_SPACE, "\n\\101" },
		{ "\\e\\x41", 0, UNESC_HEX, "\\eA" },
		{ "\\e\\x41", 0, 0, "\\e\\x41" },
		{ "abc", 4, UNESC_ALL, "abc" },
		{ "abc", 3, UNESC_ALL, "ab" },
		{ "abc", 1, UNESC_ALL, "" },
		{ "\\n", 2, UNESC_ALL, "\\" }, // no room for an escape: copied as is
		{ "\\nx", 3, UNESC_ALL, "\n" },
	};
	for (auto &c : cases) {
		char dst[32];
		memset(dst, '#', sizeof(dst));
		int n = string_unescape(c.src, dst, c.size, c.flags);
		EXPECT_EQ(std::string(dst, n), c.want) << c.src << " size " << c.size;
		// The result is terminated at n, and n does not count the terminator, which is why it must
		// be below a non-zero size.
		EXPECT_EQ(dst[n], 0) << c.src;
		if (c.size)
			EXPECT_LT((size_t)n, c.size);
	}
}

TEST_F(string_helpers, escape)
{
	// The last string narrows or widens the choice. With "ab" and ESC_HEX alone just those members
	// are escaped. Adding ESC_NP lets printable members through, and ESC_APPEND on top escapes the
	// members as well as the unprintable bytes. The sources are std::string because some contain a
	// NUL.
	struct {
		std::string src;
		unsigned int flags;
		const char *only;
		std::string want;
	} cases[] = {
		{ "\xff", ESC_OCTAL, nullptr, "\\377" },
		{ "\xff", ESC_HEX, nullptr, "\\xff" },
		{ "\t\x01", ESC_SPACE | ESC_OCTAL, nullptr, "\\t\\001" },
		{ "\t\n\v\f\r", ESC_SPACE, nullptr, "\\t\\n\\v\\f\\r" },
		{ std::string("a\nb\0", 4), ESC_HEX, "\n", "a\\x0ab\\x00" }, // NUL always a member
		{ "\\\a\x1b\"x", ESC_SPECIAL, nullptr, "\\\\\\a\\e\\\"x" },
		{ std::string("\0", 1), ESC_NULL, nullptr, "\\0" },
		{ std::string("\0", 1), ESC_NULL | ESC_OCTAL, nullptr, "\\0" },
		{ "a\x01", ESC_OCTAL | ESC_NP, nullptr, "a\\001" },
		{ "\xa0\xe9", ESC_OCTAL | ESC_NP, nullptr, "\xa0\xe9" }, // printable Latin-1
		{ "\xa0\x41", ESC_HEX | ESC_NAP, nullptr, "\\xa0A" },
		{ "\x7f\x80", ESC_HEX | ESC_NA, nullptr, "\x7f\\x80" },
		{ "abc\x01", ESC_HEX | ESC_NP | ESC_APPEND, "ab", "\\x61\\x62c\\x01" },
		{ "abc\x01", ESC_HEX | ESC_NP, "ab", "abc\x01" }, // members still pass as printable
		{ "abc\x01", ESC_HEX, "ab", "\\x61\\x62c\x01" },	  // only members escaped
		{ "plain\x01", 0, nullptr, "plain\x01" },
		{ "q", ESC_HEX, "", "\\x71" }, // an empty only-set is not in use
	};
	for (auto &c : cases) {
		char dst[64];
		memset(dst, '#', sizeof(dst));
		int n = string_escape_mem(c.src.data(), c.src.size(), dst, sizeof(dst), c.flags, c.only);
		EXPECT_EQ(std::string(dst, n), c.want) << c.flags;
		// Since no terminator is written, the marker right behind the result must survive. This
		// needs results shorter than the 64-byte buffer, which all of them are.
		EXPECT_EQ(dst[n], '#') << "no NUL is written";
		// Measuring: the same length with no room, and a prefix with a little.
		EXPECT_EQ(string_escape_mem(c.src.data(), c.src.size(), nullptr, 0, c.flags, c.only), n);
		memset(dst, '#', sizeof(dst));
		EXPECT_EQ(string_escape_mem(c.src.data(), c.src.size(), dst, 2, c.flags, c.only), n);
		// The output is cut at the byte limit even inside an escape: "\\377" with room for 2
		// leaves a backslash and a 3, while the call still returns 4.
		EXPECT_EQ(std::string(dst, std::min(n, 2)), c.want.substr(0, 2));
		EXPECT_EQ(dst[2], '#');
	}
}

TEST_F(string_helpers, get_size)
{
	// The value is size times block size, shown with three significant digits: 8192 blocks of 512
	// bytes are 4.00 MiB. The product may pass 64 bits, as 2^40 times 2^40 is 2^80, 1.00 YiB.
	// Rounding happens after the unit is chosen, so 999999 becomes "1000 kB" and not "1.00 MB".
	struct {
		u64 size, blk;
		enum string_size_units units;
		const char *want;
	} cases[] = {
		{ 8192, 512, SIZE_UNITS_BINARY, "4.00 MiB" },
		{ 1000000, 1, SIZE_UNITS_DECIMAL, "1.00 MB" },
		{ 999, 1, SIZE_UNITS_DECIMAL, "999 B" },
		{ 1048166, 1, SIZE_UNITS_BINARY, "1024 KiB" },
		{ 12345, 0, SIZE_UNITS_DECIMAL, "0 B" },
		{ 0, 512, SIZE_UNITS_BINARY, "0 B" },
		{ 1, 1, SIZE_UNITS_DECIMAL, "1.00 B" },
		{ 12345, 1, SIZE_UNITS_DECIMAL, "12.3 kB" },
		{ 1536, 1, SIZE_UNITS_BINARY, "1.50 KiB" },
		{ 999999, 1, SIZE_UNITS_DECIMAL, "1000 kB" },
		{ ~0ULL, 1, SIZE_UNITS_DECIMAL, "18.4 EB" },
		{ ~0ULL, ~0ULL, SIZE_UNITS_DECIMAL, "340 UNK" }, // past YB
		{ 1ULL << 40, 1ULL << 40, SIZE_UNITS_BINARY, "1.00 YiB" },
	};
	for (auto &c : cases) {
		char buf[32];
		string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
		EXPECT_STREQ(buf, c.want) << c.size << " x " << c.blk;
	}
	char small[5];
	memset(small, '#', sizeof(small));
	// The stated length of 4 includes the NUL, which leaves three characters. The fifth byte
	// exists to prove that the limit was kept.
	string_get_size(8192, 512, SIZE_UNITS_BINARY, small, 4);
	EXPECT_STREQ(small, "4.0");
	EXPECT_EQ(small[4], '#');
}

TEST_F(string_helpers, quotable_and_replace)
{
	char *q = kstrdup_quotable("a\tb\"c\\d\x1b\x7fz\n", GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	// Control characters, the double quote and the backslash become hex escapes; 0x7f passes
	// unchanged.
	EXPECT_STREQ(q, "a\\x09b\\x22c\\x5cd\\x1b\x7fz\\x0a");
	kfree(q);
	EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);

	char *r = kstrdup_and_replace("a-b-c", '-', '_', GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r, "a_b_c");
	kfree(r);

	char pad[8];
	memcpy_and_pad(pad, sizeof(pad), "abc", 3, '*');
	EXPECT_EQ(std::string(pad, 8), "abc*****");
	// Here the count exceeds the destination, so the copy is cut to 4 bytes and nothing is padded.
	// The stars behind it are left from the call before.
	memcpy_and_pad(pad, 4, "0123456789", 10, '*');
	EXPECT_EQ(std::string(pad, 8), "0123****");
}

TEST_F(string_helpers, strarray)
{
	char **a = kasprintf_strarray(GFP_KERNEL, "gpio", 3);
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a[0], "gpio-0");
	EXPECT_STREQ(a[2], "gpio-2");
	// The array has one more slot than strings, holding a null that marks its end.
	EXPECT_EQ(a[3], nullptr);
	kfree_strarray(a, 3);
	kfree_strarray(nullptr, 3);
	EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", (1u << 30) - 1), nullptr) << "size overflow";
}

// The integers of a user buffer: a validation pass sizes the array, so a
// huge range is refused (the array cannot be allocated) instead of
// overrunning or miscounting.
TEST_F(string_helpers, parse_int_array_user)
{
	host_user_reset();
	char *u = (char *)HOST_USER_START;
	struct {
		const char *text;
		int want;
		// Element 0 holds the number of integers that follow: "1,3-5,9" expands to 1, 3, 4, 5, 9,
		// so it is 5.
		std::vector<int> ints;
	} cases[] = {
		{ "1,3-5,9", 0, { 5, 1, 3, 4, 5, 9 } },
		{ "7", 0, { 1, 7 } },
		{ "-2,0x10", 0, { 2, -2, 16 } },
		{ "", -ENOENT, {} },
		{ "x", -ENOENT, {} },
		{ "0-2000000000", -ENOMEM, {} },
		{ "0-2147483647,0-2147483647", -ENOMEM, {} },
	};
	for (auto &c : cases) {
		size_t n = strlen(c.text);
		// No terminator is copied, so the parser has to stop at n: after the first case, "7" is
		// followed in memory by the old ",3-5,9". The two full ranges in the table hold 2^31
		// values each, and their sum, 2^32, would be 0 in 32 bits.
		memcpy(u, c.text, n);
		// A recognisable non-null value, so that a failing call that stores even null is noticed.
		int *arr = (int *)0x1;
		EXPECT_EQ(parse_int_array_user(u, n, &arr), c.want) << c.text;
		if (c.want) {
			EXPECT_EQ(arr, (int *)0x1) << "nothing stored on failure";
			continue;
		}
		ASSERT_NE(arr, nullptr);
		EXPECT_EQ(std::vector<int>(arr, arr + arr[0] + 1), c.ints) << c.text;
		kfree(arr);
	}
	int *arr = nullptr;
	// The range begins 2 bytes below the end of user space and runs 2 bytes past it, so it is
	// refused although its start is valid.
	EXPECT_EQ(parse_int_array_user((const char *)(TASK_SIZE - 2), 4, &arr), -EFAULT);
	host_user_set_pages(HOST_USER_START, 1, HOST_USER_ABSENT);
	EXPECT_EQ(parse_int_array_user(u, 4, &arr), -EFAULT);
	EXPECT_EQ(arr, nullptr);
	// Brings back the page removed above, which later tests write to.
	host_user_reset();
}

TEST_F(string_helpers, allocation_failures)
{
	{
		// The failure lasts as long as this object, so the braces decide which calls it hits.
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(kstrdup_quotable("abc", GFP_KERNEL), nullptr);
		EXPECT_EQ(kstrdup_and_replace("abc", 'a', 'b', GFP_KERNEL), nullptr);
		EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "p", 2), nullptr);
	}
	// A string of the array fails: what was made is freed, nothing leaks.
	unsigned long live = ktest_slab_live_objects();
	{
		// Failing the third allocation and not the first means there is earlier work to undo; the
		// live count below would show a leftover.
		auto f = ScopedAllocFailure::nth(3);
		EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "p", 4), nullptr);
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);

	host_user_reset();
	memcpy((char *)HOST_USER_START, "1,2", 3);
	int *arr = nullptr;
	{
		auto f = ScopedAllocFailure::nth(2); // the array, after the copy
		EXPECT_EQ(parse_int_array_user((const char *)HOST_USER_START, 3, &arr), -ENOMEM);
	}
	{
		auto f = ScopedAllocFailure::nth(1); // the copy of the user buffer
		EXPECT_EQ(parse_int_array_user((const char *)HOST_USER_START, 3, &arr), -ENOMEM);
	}
	EXPECT_EQ(arr, nullptr);
	EXPECT_EQ(ktest_slab_live_objects(), live);
}

TEST_F(string_helpers, fortify_panic_reports_and_stops)
{
	ktest_expect_warning("lib/string_helpers.cpp:");
	KlogCapture log;
	std::string msg;
	// The panic is caught here so that the test can go on and look at what was logged.
	EXPECT_TRUE(ktest_catch_panic([] { fortify_panic("memcpy"); }, &msg));
	EXPECT_TRUE(log.contains("detected buffer overflow in memcpy")) << log.joined();
	auto lines = log.lines();
	// Must be an ASSERT: with no lines captured, the access to lines[0] below would be out of
	// bounds.
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0].level, 0) << "logged at emergency level";
}
