/*
 * Checks the kernel's string routines by running them next to something that is right by
 * construction: std::string, a byte-by-byte copy, or a table of expected results. Most tests fill
 * the destination with a marker byte first, so that both the bytes written and the bytes left
 * alone can be compared. Loops over start offsets and lengths drive the copies through their word,
 * tail and alignment paths. Two tests rely on outside help to notice stray accesses: one on
 * AddressSanitizer's report, the other on a page with no access rights. The tests share no data of
 * their own, so each builds its buffers afresh.
 */
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/string.h>

// The kernel's own routines (renamed on the host; the C library's names are
// not reachable here) checked against std::string on a table of cases.
TEST(string, compare_and_search)
{
	// "abc" and "abd" differ at the third byte, so strncmp with a limit of 2 must call them equal
	// while strcmp does not. "\xff" against "\x01" gives the wrong sign if characters are compared
	// as signed.
	const char *cases[][2] = { { "", "" }, { "a", "" }, { "abc", "abd" }, { "abc", "ab" },
				   { "\xff", "\x01" }, { "same", "same" } };
	// The routines promise a sign and not a particular value, so both results are reduced to -1, 0
	// or 1 before they are compared.
	auto sign = [](int v) { return (v > 0) - (v < 0); };
	for (auto &c : cases) {
		std::string a = c[0], b = c[1];
		EXPECT_EQ(sign(strcmp(c[0], c[1])), sign(a.compare(b))) << a << "|" << b;
		EXPECT_EQ(sign(strncmp(c[0], c[1], 2)), sign(a.substr(0, 2).compare(b.substr(0, 2))));
		EXPECT_EQ(strlen(c[0]), a.size());
	}
	const char *s = "hello, world";
	EXPECT_EQ(strchr(s, 'o'), s + 4);
	EXPECT_EQ(strrchr(s, 'o'), s + 8);
	// The terminator counts as part of the string: searching for it gives the end, at index 12.
	EXPECT_EQ(strchr(s, '\0'), s + 12);
	EXPECT_EQ(strchr(s, 'z'), nullptr);
	EXPECT_EQ(strstr(s, "o, w"), s + 4);
	EXPECT_EQ(strstr(s, "world!"), nullptr);
	// An empty needle matches at the very start, whereas an empty haystack holds no non-empty
	// needle.
	EXPECT_EQ(strstr(s, ""), s);
	EXPECT_EQ(strstr("", "a"), nullptr);
	EXPECT_EQ(strnlen(s, 5), 5u);
	EXPECT_EQ(memchr(s, 'w', 12), s + 7);
	// The 'w' is at index 7, so a 7-byte area (indexes 0 to 6) ends just before it.
	EXPECT_EQ(memchr(s, 'w', 7), nullptr);
	EXPECT_LT(memcmp("\x01", "\x80", 1), 0) << "bytes compare unsigned";
}

TEST(string, memmove_handles_overlap_both_ways)
{
	// The source is bytes 4 to 11. Shift -3 writes 1 to 8, which needs a copy from the front;
	// shift 3 writes 7 to 14, which needs one from the back. The wrong direction would overwrite
	// source bytes before they are read.
	for (int shift : { -3, 3 }) {
		char buf[17] = "abcdefghijklmnop";
		std::string ref = buf;
		std::string moved = ref.substr(4, 8);
		ref.replace(4 + shift, 8, moved);
		memmove(buf + 4 + shift, buf + 4, 8);
		EXPECT_EQ(std::string(buf, 16), ref) << "shift " << shift;
	}
	char z[8];
	memset(z, 0xa5, sizeof(z));
	// The cast matters where char is signed: 0xa5 would otherwise be widened to a negative number
	// and never equal the constant.
	for (char c : z)
		EXPECT_EQ((unsigned char)c, 0xa5);
	char d[4] = {};
	memcpy(d, "xyz", 4);
	EXPECT_STREQ(d, "xyz");
}

// Copies, moves and fills of every length from 0 to 64 at every start
// alignment of source and destination, against a byte-by-byte reference:
// the bytes around the area stay as they were and each returns its
// destination.
TEST(string, copy_move_fill_every_shape)
{
	// The furthest write ends at 7 + 64 = 71 of 80 bytes, so at least 9 bytes behind the area
	// remain to show an overrun.
	constexpr size_t N = 64, PAD = 16;
	// A step of 7 gives all 80 positions a different byte, so data taken from a wrong offset
	// cannot look right. The filler 0xee is not among these values.
	auto pattern = [](size_t i) { return (unsigned char)(i * 7 + 1); };
	for (size_t soff = 0; soff < 8; soff++)
		for (size_t doff = 0; doff < 8; doff++)
			for (size_t len = 0; len <= N; len++) {
				alignas(8) unsigned char src[N + PAD], dst[N + PAD], ref[N + PAD];
				for (size_t i = 0; i < sizeof(src); i++) {
					src[i] = pattern(i);
					dst[i] = ref[i] = 0xee;
				}
				for (size_t i = 0; i < len; i++)
					ref[doff + i] = src[soff + i];
				ASSERT_EQ(memcpy(dst + doff, src + soff, len), dst + doff);
				// The whole buffers are compared, with explicit sizes, so bytes in front of and
				// behind the area are checked too and a zero byte does not end the comparison.
				ASSERT_EQ(std::string((char *)dst, sizeof(dst)), std::string((char *)ref, sizeof(ref)))
					<< "memcpy " << soff << " " << doff << " " << len;

				// The memcpy round left its data in both buffers. Without the refill a memmove
				// that did nothing would pass.
				for (size_t i = 0; i < sizeof(dst); i++)
					dst[i] = ref[i] = 0xee;
				ASSERT_EQ(memmove(dst + doff, src + soff, len), dst + doff);
				for (size_t i = 0; i < len; i++)
					ref[doff + i] = src[soff + i];
				ASSERT_EQ(std::string((char *)dst, sizeof(dst)), std::string((char *)ref, sizeof(ref)))
					<< "memmove " << soff << " " << doff << " " << len;

				for (size_t i = 0; i < sizeof(dst); i++)
					dst[i] = ref[i] = 0xee;
				for (size_t i = 0; i < len; i++)
					ref[doff + i] = (unsigned char)(0x80 + soff);
				// Only the low byte of the value counts.
				ASSERT_EQ(memset(dst + doff, 0x7700 + 0x80 + (int)soff, len), dst + doff);
				ASSERT_EQ(std::string((char *)dst, sizeof(dst)), std::string((char *)ref, sizeof(ref)))
					<< "memset " << soff << " " << doff << " " << len;
			}
}

// Overlapping moves in both directions, by every distance up to two words
// and beyond, at every alignment: the result is that of a copy through a
// separate buffer.
TEST(string, memmove_overlap_every_distance)
{
	constexpr size_t SIZE = 128;
	// The lengths sit on and next to multiples of the word size, where a copy switches between its
	// word loop and its tail.
	for (size_t len : { 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 90 })
		for (size_t from = 0; from < 8; from++)
			for (int shift = -19; shift <= 19; shift++) {
				// The sign test has to come first: from + shift + len is computed in size_t, where
				// a negative shift wraps round and comes out right only if from + shift is not
				// negative. Shift 0 moves nothing. The largest end in this table is 7 + 19 + 90 =
				// 116, within the 128 bytes.
				if (!shift || (int)from + shift < 0 || from + shift + len > SIZE || from + len > SIZE)
					continue;
				alignas(8) unsigned char buf[SIZE];
				for (size_t i = 0; i < SIZE; i++)
					buf[i] = (unsigned char)(i + 1);
				std::string ref((char *)buf, SIZE);
				// The expected result is built before the move, while the source bytes are still
				// intact; the temporary string is the separate buffer.
				ref.replace(from + shift, len, std::string((char *)buf + from, len));
				memmove(buf + from + shift, buf + from, len);
				ASSERT_EQ(std::string((char *)buf, SIZE), ref) << len << " " << from << " " << shift;
			}
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. Testing
// __has_feature in a nested #if keeps compilers without it from having to parse the call.
#define STRING_TEST_ASAN 1
#endif
#endif
#if !defined(STRING_TEST_ASAN) && defined(__SANITIZE_ADDRESS__)
#define STRING_TEST_ASAN 1
#endif

// The host's block copy and fill run outside the sanitizer's instrumentation:
// an overrun through them is still reported.
TEST(string, copy_and_fill_overruns_are_reported)
{
#ifndef STRING_TEST_ASAN
	// Without the sanitizer nothing promises that a one-byte overrun ends the process, so the
	// death tests would have no defined outcome.
	GTEST_SKIP() << "built without AddressSanitizer";
#else
	// In this style the child runs the test binary again from the start instead of going on from a
	// bare fork, which matters if the process has other threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// A heap block of exactly 24 bytes puts the sanitizer's guard zone directly behind the last
	// one, so one byte too many is enough.
	std::vector<char> *v = new std::vector<char>(24);
	char *heap = v->data();
	// With 32 bytes this side has room for 25, so the heap block is the one that overruns in each
	// case.
	char other[32] = {};
	EXPECT_DEATH(memcpy(other, heap, 25), "heap-buffer-overflow.*READ of size 25");
	EXPECT_DEATH(memcpy(heap + 1, other, 24), "heap-buffer-overflow.*WRITE of size 24");
	EXPECT_DEATH(memset(heap, 0, 25), "heap-buffer-overflow.*WRITE of size 25");
	// Exactly 24 bytes must pass without a report; these calls run in the parent, where a false
	// alarm would end the test.
	memcpy(heap, other, 24);
	memset(heap, 1, 24);
	delete v;
#endif
}

#include <sys/mman.h>

TEST(string, strscpy_table)
{
	// The expected bytes are std::string with an explicit length because they contain NULs. At the
	// edge, "abc" with count 4 just fits and returns 3, while "abcd" with count 4 keeps "abc",
	// adds the NUL and returns -E2BIG.
	struct {
		const char *src;
		size_t count;
		ssize_t ret;
		std::string dst; // the count bytes written ('.' untouched)
	} cases[] = {
		{ "abc", 1, -E2BIG, std::string("\0", 1) },
		{ "", 1, 0, std::string("\0", 1) },
		{ "0123456789", 8, -E2BIG, std::string("0123456\0", 8) },
		{ "0123456", 8, 7, std::string("0123456\0", 8) },
		{ "ab", 8, 2, std::string("ab\0\0", 4) + "...." }, // the NUL's word is zeroed
		{ "abcde", 8, 5, std::string("abcde\0\0\0", 8) },
		{ "abcd", 4, -E2BIG, std::string("abc\0", 4) },
		{ "abc", 4, 3, std::string("abc\0", 4) },
	};
	for (auto &c : cases) {
		// Both buffers are aligned to 4 because the table counts on whole-word copying: "ab" then
		// ends in the word 'a' 'b' 0 0 and leaves the next word's dots alone.
		alignas(4) char src[32];
		memcpy(src, c.src, strlen(c.src) + 1);
		alignas(4) char dst[16];
		memset(dst, '.', sizeof(dst));
		EXPECT_EQ(strscpy(dst, src, c.count), c.ret) << c.src << " " << c.count;
		EXPECT_EQ(std::string(dst, c.dst.size()), c.dst) << c.src << " " << c.count;
		for (size_t i = c.count; i < sizeof(dst); i++)
			EXPECT_EQ(dst[i], '.') << "written past count";
	}
	char d[4] = "xyz";
	// With count 0 there is no room even for a terminator, so the old contents must stay.
	EXPECT_EQ(strscpy(d, "abc", 0), -E2BIG);
	EXPECT_STREQ(d, "xyz") << "count 0 writes nothing";
}

// Every alignment of source and destination, every length, against the
// definition: count - 1 characters at most, always terminated.
TEST(string, strscpy_all_shapes)
{
	for (size_t soff = 0; soff < 4; soff++)
		for (size_t doff = 0; doff < 4; doff++)
			for (size_t len = 0; len < 20; len++)
				for (size_t count = 1; count < 24; count++) {
					char src[40], dst[40];
					// The 'Q's around the string would show up in the destination if the copy
					// started too early or missed the terminator.
					memset(src, 'Q', sizeof(src));
					for (size_t i = 0; i < len; i++)
						src[soff + i] = (char)('a' + i);
					src[soff + len] = 0;
					memset(dst, '.', sizeof(dst));
					ssize_t r = strscpy(dst + doff, src + soff, count);
					// Length 3 with count 4 fits: n is 3 and so is the result. Length 4 with count
					// 4 does not: n is again 3, but the result is -E2BIG.
					size_t n = len < count ? len : count - 1;
					ASSERT_EQ(r, len < count ? (ssize_t)len : -E2BIG) << soff << doff << len << count;
					ASSERT_EQ(std::string(dst + doff, n), std::string(src + soff, n));
					ASSERT_EQ(dst[doff + n], 0);
					// The check starts at count and not right behind the NUL, since a word-wise
					// copy may zero the rest of the terminator's word.
					for (size_t i = doff + count; i < sizeof(dst); i++)
						ASSERT_EQ(dst[i], '.');
				}
}

// An unaligned string that ends just before an inaccessible page is copied
// without touching that page.
TEST(string, strscpy_stops_at_page_end)
{
	// Two pages, of which the second loses all access, so a single byte read beyond the string
	// faults.
	char *map = (char *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + 4096, 4096, PROT_NONE), 0);
	for (size_t len = 0; len < 12; len++) {
		// The NUL lands on the first page's last byte: for length 3 the string starts at offset
		// 4092 and its NUL is at 4095. The varying length also varies the start alignment.
		char *src = map + 4096 - len - 1;
		memset(src, 'z', len);
		src[len] = 0;
		char dst[32];
		ASSERT_EQ(strscpy(dst, src, sizeof(dst)), (ssize_t)len);
		ASSERT_EQ(std::string(dst), std::string(len, 'z'));
	}
	munmap(map, 8192);
}

TEST(string, strscpy_pad_and_strlcpy)
{
	char d[8];
	memset(d, 'x', sizeof(d));
	// Unlike plain strscpy, the rest of the buffer is zeroed in full: two characters, then six
	// zero bytes. The result still counts just the characters.
	EXPECT_EQ(strscpy_pad(d, "hi", sizeof(d)), 2);
	EXPECT_EQ(std::string(d, 8), std::string("hi\0\0\0\0\0\0", 8));
	memset(d, 'x', sizeof(d));
	EXPECT_EQ(strscpy_pad(d, "toolongtext", sizeof(d)), -E2BIG);
	EXPECT_EQ(std::string(d, 8), std::string("toolong\0", 8));
	memset(d, 'x', sizeof(d));
	EXPECT_EQ(strscpy_pad(d, "1234567", sizeof(d)), 7);
	EXPECT_EQ(std::string(d, 8), std::string("1234567\0", 8));

	memset(d, 'x', sizeof(d));
	// strlcpy returns the length of the source, here 11. A result not below the size given (6) is
	// how a caller sees the truncation.
	EXPECT_EQ(strlcpy(d, "hello world", 6), 11u);
	EXPECT_EQ(std::string(d, 6), std::string("hello\0", 6));
	EXPECT_EQ(d[6], 'x');
	EXPECT_EQ(strlcpy(d, "abc", 0), 3u);
	EXPECT_EQ(d[0], 'h') << "size 0 writes nothing";
}

TEST(string, memscan_memchr_inv_memset32_64)
{
	char a[1000];
	memset(a, 7, sizeof(a));
	EXPECT_EQ(memchr_inv(a, 7, sizeof(a)), nullptr);
	EXPECT_EQ(memscan(a, 9, sizeof(a)), a + sizeof(a)) << "not found: the end, not null";
	a[500] = 9;
	EXPECT_EQ(memscan(a, 9, sizeof(a)), a + 500);
	// The first differing byte at every position and alignment, short and long areas.
	for (size_t start = 0; start < 9; start++)
		for (size_t len : { 1, 5, 16, 17, 31, 64, 100 })
			for (size_t pos = 0; pos < len; pos++) {
				char b[128];
				memset(b, 0x5a, sizeof(b));
				// One byte differs at pos and, where there is room, another three bytes later, so
				// a search that notices a difference but not the first one fails. The area that
				// stops at pos is still uniform and must give null.
				b[start + pos] = 0x5b;
				if (pos + 3 < len)
					b[start + pos + 3] = 0;
				ASSERT_EQ(memchr_inv(b + start, 0x5a, len), b + start + pos) << start << " " << len;
				ASSERT_EQ(memchr_inv(b + start, 0x5a, pos), nullptr);
			}

	u32 w[5] = {};
	// The count is in elements, not bytes: w[1] to w[3] are set, and w[0] and w[4] stand guard on
	// both sides.
	EXPECT_EQ(memset32(w + 1, 0xdeadbeef, 3), w + 1);
	EXPECT_EQ(w[0], 0u);
	EXPECT_EQ(w[3], 0xdeadbeefu);
	EXPECT_EQ(w[4], 0u);
	u64 q[3] = {};
	memset64(q, 0x0123456789abcdefULL, 2);
	EXPECT_EQ(q[1], 0x0123456789abcdefULL);
	EXPECT_EQ(q[2], 0u);
}

TEST(string, strim_strreplace_sysfs_streq_match_string)
{
	// The byte 0xa0, the Latin-1 no-break space, counts as white space here, so it is stripped
	// from both ends.
	struct {
		const char *in, *out;
	} trims[] = { { "   ", "" }, { "", "" }, { "  a b \t\n", "a b" }, { "x", "x" }, { "\xa0y\xa0", "y" } };
	for (auto &c : trims) {
		char buf[32];
		// strim cuts the tail by writing into its argument, so it gets a copy and not the literal.
		// The pointer it returns may lie past the start of the buffer.
		memcpy(buf, c.in, strlen(c.in) + 1);
		EXPECT_EQ(std::string(strim(buf)), c.out) << c.in;
	}

	char r[] = "a/b/c";
	EXPECT_EQ(strreplace(r, '/', '!'), r);
	EXPECT_STREQ(r, "a!b!c");

	// One trailing newline is forgiven on either side. Two are not, and a newline in the middle
	// does not end the string.
	struct {
		const char *a, *b;
		bool eq;
	} streqs[] = {
		{ "abc", "abc", true },	   { "abc", "abc\n", true }, { "abc\n", "abc", true },
		{ "abc\n\n", "abc", false }, { "", "\n", true },	     { "\n", "", true },
		{ "abc", "abd", false },   { "ab", "abc", false },   { "abc\n", "abc\n", true },
		{ "a\nb", "a", false },
	};
	for (auto &c : streqs)
		EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << c.a << "|" << c.b;

	const char *const modes[] = { "off", "on", "auto", nullptr, "hidden" };
	EXPECT_EQ(match_string(modes, 5, "auto"), 2);
	EXPECT_EQ(match_string(modes, 5, "hidden"), -EINVAL) << "a null entry ends the scan";
	EXPECT_EQ(match_string(modes, 2, "auto"), -EINVAL);
	EXPECT_EQ(match_string(modes, 5, "auto\n"), -EINVAL);
	// The sysfs variant forgives the newline that made match_string fail above, but a mere prefix
	// such as "au" is still no match.
	EXPECT_EQ(__sysfs_match_string(modes, 5, "auto\n"), 2);
	EXPECT_EQ(__sysfs_match_string(modes, 5, "au"), -EINVAL);
}

// A count above INT_MAX is a caller's bug: refused, with a warning once.
TEST(string, strscpy_huge_count_warns_once)
{
	ktest_expect_warning("lib/string.cpp:");
	char d[4] = "xyz";
	// The difference is checked, so warnings counted before this test do not matter.
	unsigned int before = ktest_warning_count();
	EXPECT_EQ(strscpy(d, "a", 0x80000000u), -E2BIG);
	EXPECT_EQ(strscpy(d, "a", 0xffffffffu), -E2BIG);
	EXPECT_STREQ(d, "xyz");
	EXPECT_EQ(ktest_warning_count() - before, 1u);
	// The count far exceeds the 4-byte buffer, but the copy ends with the short source string, so
	// nothing beyond the buffer is reached.
	EXPECT_EQ(strscpy(d, "a", 0x7fffffffu), 1) << "INT_MAX itself is allowed";
}
