/*
 * Compares formatted output with expected texts, from literals, numbers, strings and pointers to
 * truncation, digit writers, directive decoding, once-only warnings and allocating forms. Table
 * rows go through ROW, which formats by way of fmt and checks both the text and the returned
 * length. Cases that provoke warnings announce them first with ktest_expect_warning. The pointer
 * case expects the placeholder printed while the hash key is unset, so it depends on that state.
 */
#include <random>
#include <sstream>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/sprintf.h>
#include <zelvo/printf_directive.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

struct formatted {
	std::string text;
	int ret;
};

// The buffer is static and reused, but the result holds a std::string copy, so a later call does
// not change it. The return value is kept apart from the text so that ROW can check each on its
// own.
formatted fmt(const char *f, ...)
{
	static char buf[512];
	va_list ap;
	va_start(ap, f);
	int ret = vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return {buf, ret};
}

// The expected text, and a length equal to it, for every table row.
#define ROW(expect, ...)                                                   \
	do {                                                               \
		formatted r = fmt(__VA_ARGS__);                            \
		EXPECT_EQ(r.text, std::string(expect)) << "format " << #__VA_ARGS__; \
		EXPECT_EQ(r.ret, (int)std::string(expect).size()) << "format " << #__VA_ARGS__; \
	} while (0)

} // namespace

TEST(format, characters_and_literals)
{
	ROW("", "");
	ROW("plain text", "plain text");
	ROW("100%", "100%%");
	// Flags, width, precision and length before a closing % are parsed and dropped, leaving one
	// bare %.
	ROW("%", "%5%");
	ROW("%", "%-05.3l%");
	ROW("A", "%c", 'A');
	ROW("    x", "%5c", 'x');
	ROW("x    |", "%-5c|", 'x');
	ROW("    x", "%05c", 'x');
	ROW("x", "%lc", 0x178); // the int's low byte
	ROW("a-b", "%c-%c", 'a', 'b');
}

TEST(format, integers)
{
	ROW("0", "%d", 0);
	ROW("0", "%.0d", 0);
	ROW("-2147483648 2147483647", "%d %i", INT_MIN, INT_MAX);
	ROW("4294967295", "%u", -1);
	ROW("+5", "%+d", 5);
	ROW(" 5", "% d", 5);
	ROW("+5", "%+ d", 5);
	ROW("-5", "%+d", -5);
	ROW("5", "%+u", 5); // sign flags only for signed conversions
	ROW("deadbeef DEADBEEF 37777777777", "%x %X %o", 0xdeadbeef, 0xdeadbeef, 0xffffffff);
	ROW("0x0", "%#x", 0);
	ROW("0", "%#o", 0);
	ROW("010", "%#o", 8);
	ROW("0XFF", "%#X", 255);
	// The width counts the prefix: two characters of 0x, four zeros and two digits make 8.
	ROW("0x0000ff", "%#08x", 255);
	ROW("0xff    |", "%-#8x|", 255);
	ROW("  010", "%#5o", 8);
	ROW("-0000042", "%08d", -42);
	ROW("+0000042", "%+08d", 42);
	ROW("-42     |", "%-08d|", -42);
	ROW("00042", "%.5d", 42);
	ROW("   00042", "%8.5d", 42);
	ROW("00042   |", "%-8.5d|", 42);
	// The 0 flag still counts when a precision is given, so zeros fill all 8 columns; ISO C would
	// ignore the flag and pad with spaces.
	ROW("00000042", "%08.5d", 42);
	ROW("-00042", "%.5d", -42);
	ROW("       0", "%8d", 0);
	ROW("4294967295 -2147483648", "%lu %ld", ULONG_MAX, LONG_MIN);
	ROW("-9223372036854775808", "%lld", LLONG_MIN);
	ROW("18446744073709551615", "%llu", ULLONG_MAX);
	ROW("ffffffffffffffff", "%llx", ULLONG_MAX);
	ROW("1000000000000", "%Lu", 1000000000000ULL);
	// size_t and long are 32 bits here, yet a negative ptrdiff_t is widened with its sign to 64
	// bits, hence sixteen hex digits.
	ROW("fffffffffffffffe", "%tx", (ptrdiff_t)-2);
	ROW("-2", "%td", (ptrdiff_t)-2);
	ROW("-1 4294967295", "%zd %zu", (size_t)-1, (size_t)-1);
	// The int is cut to its low byte: 300 - 256 = 44, and 200 read as signed is 200 - 256 = -56.
	ROW("44 44 -56", "%hhd %hhu %hhd", 300, 300, 200);
	ROW("4464 65535 -1", "%hd %hu %hd", 70000, -1, 65535);
	// A 64-bit argument between two ints shows that argument fetching stays in step.
	ROW("1 2 3", "%d %lld %d", 1, 2LL, 3);
}

TEST(format, decimal_digits_match_every_range)
{
	// These values sit on both sides of changes in digit count and of 2^32 and 2^48.
	std::vector<unsigned long long> values = {9, 10, 99, 100, 9999, 10000, 99999999, 100000000,
						  4294967295ULL, 4294967296ULL, 281474976710655ULL,
						  281474976710656ULL, 999999999999ULL, 1000000000000ULL,
						  10000000000000000000ULL, ULLONG_MAX};
	// The last p used is 10^18. The step to 10^19 still fits in 64 bits and ends the loop, so p
	// never wraps.
	for (unsigned long long p = 10; p < ULLONG_MAX / 10; p *= 10) {
		values.push_back(p - 1);
		values.push_back(p);
		values.push_back(p + 1);
	}
	// The fixed seed makes a failure repeatable.
	std::mt19937_64 rng(12345);
	for (int i = 0; i < 20000; i++) {
		unsigned long long v = rng();
		// The random shift of 0 to 63 bits spreads the values over all lengths; unshifted draws
		// would nearly all have 19 or 20 digits.
		values.push_back(v >> (rng() % 64));
	}
	for (unsigned long long v : values) {
		formatted r = fmt("%llu", v);
		ASSERT_EQ(r.text, std::to_string(v));
		std::ostringstream hex, oct;
		hex << std::hex << v;
		oct << std::oct << v;
		ASSERT_EQ(fmt("%llx", v).text, hex.str());
		ASSERT_EQ(fmt("%llo", v).text, oct.str());
		if (v <= UINT_MAX)
			ASSERT_EQ(fmt("%u", (unsigned)v).text, std::to_string(v));
	}
}

TEST(format, strings)
{
	ROW("abc", "%s", "abc");
	ROW("   ab", "%5s", "ab");
	ROW("ab   |", "%-5s|", "ab");
	ROW("   ab", "%05s", "ab"); // strings are never zero-padded
	ROW("ab", "%.2s", "abcdef");
	ROW("", "%.0s", "abc");
	ROW("abc", "%.s", "abc");
	// A negative precision argument acts as 0 and prints nothing, whereas ISO C would treat it as
	// absent.
	ROW("", "%.*s", -1, "abc");
	ROW("ab", "%.*s", 2, "abc");
	ROW("    ab", "%6.2s", "abcdef");
	ROW("(null)", "%s", (char *)nullptr);
	// Pointers in the first page and error pointers are replaced by a text instead of being read.
	ROW("(efault)", "%s", (char *)16);
	ROW("(efault)", "%s", (char *)4095);
	ROW("(efault)", "%s", (char *)ERR_PTR(-12));
	ROW("(null)", "%3s", (char *)nullptr);
	// Precision and width apply to the replacement text as to an ordinary string.
	ROW("(nu", "%.3s", (char *)nullptr);
	ROW("    (null)", "%10s", (char *)nullptr);
	ROW("(null)    |", "%-10s|", (char *)nullptr);
}

TEST(format, width_and_precision_arguments)
{
	// A negative width argument means left-justified in its absolute value.
	ROW("42   |", "%*d|", -5, 42);
	ROW("   42", "%*d", 5, 42);
	ROW("  00042", "%*.*d", 7, 5, 42);
	ROW("42", "%.*d", -3, 42);
	ROW("ab   |", "%-*s|", 5, "ab");
	ROW("ab   |", "%*s|", -5, "ab");
	ROW("    x", "%*c", 5, 'x');
}

TEST(format, pointers_before_the_hash_key)
{
	int x;
	ROW("00001234", "%px", (void *)0x1234);
	// Without a width %px gives eight zero-padded digits; an explicit width pads with spaces
	// unless the 0 flag is there too.
	ROW("        1234", "%12px", (void *)0x1234);
	ROW("000000001234", "%012px", (void *)0x1234);
	ROW("00000000", "%p", nullptr);
	// Null and error pointers are printed as plain values, not hidden: -12 is fffffff4.
	ROW("fffffff4", "%p", ERR_PTR(-12));
	ROW("(ptrval)", "%p", (void *)&x);
	ROW("(ptrval)", "%10p", (void *)&x); // the width is forced to 8
	ROW("0xc0001234", "%pS", (void *)0xc0001234);
	ROW("0xc0001234 0xc0001234", "%ps %pB", (void *)0xc0001234, (void *)0xc0001234);
	ROW("(ptrval)!", "%pKabc9!", (void *)&x); // the letters belong to the directive
	ROW("(ptrval)", "%pZ", (void *)&x);
	ROW("00001234 7", "%px %d", (void *)0x1234, 7);
}

TEST(format, measuring_and_truncation)
{
	EXPECT_EQ(snprintf(nullptr, 0, "abc%d", 12345), 8);

	char b[16];
	memset(b, '#', sizeof(b));
	// Size 1 has room for the NUL alone, while the result is still the full length of 3.
	EXPECT_EQ(snprintf(b, 1, "abc"), 3);
	EXPECT_EQ(b[0], '\0');
	EXPECT_EQ(b[1], '#');

	memset(b, '#', sizeof(b));
	EXPECT_EQ(snprintf(b, 4, "%d", 123456), 6);
	EXPECT_EQ(std::string(b), "123");
	EXPECT_EQ(b[4], '#');

	// A right-justified string whose padding and text only partly fit.
	memset(b, '#', sizeof(b));
	EXPECT_EQ(snprintf(b, 4, "%6s", "abcd"), 6);
	EXPECT_EQ(std::string(b), "  a");
	memset(b, '#', sizeof(b));
	// The two stored characters are both padding, so the text itself is cut off entirely.
	EXPECT_EQ(snprintf(b, 3, "%6s", "abcd"), 6);
	EXPECT_EQ(std::string(b), "  ");
	memset(b, '#', sizeof(b));
	EXPECT_EQ(snprintf(b, 8, "x%6s", "abcd"), 7);
	EXPECT_EQ(std::string(b), "x  abcd");

	memset(b, '#', sizeof(b));
	// scnprintf returns the characters stored, not the length needed: 3 for size 4, and 0 for size
	// 0.
	EXPECT_EQ(scnprintf(b, 4, "abcdef"), 3);
	EXPECT_EQ(std::string(b), "abc");
	EXPECT_EQ(scnprintf(b, 16, "abcdef"), 6);
	memset(b, '#', sizeof(b));
	EXPECT_EQ(scnprintf(b, 0, "abcdef"), 0);
	EXPECT_EQ(b[0], '#');

	EXPECT_EQ(sprintf(b, "%s-%d", "ab", 7), 4);
	EXPECT_EQ(std::string(b), "ab-7");
}

TEST(format, width_and_precision_are_clamped)
{
	ktest_expect_warning("lib/vsprintf.cpp:");
	// Measuring only: the clamped field width is the length.
	EXPECT_EQ(snprintf(nullptr, 0, "%*d", 10000000, 1), 8388607);
	EXPECT_EQ(snprintf(nullptr, 0, "%*d", -10000000, 1), 8388607);
	// The limit itself, 2^23 - 1, passes unchanged.
	EXPECT_EQ(snprintf(nullptr, 0, "%*d", 8388607, 1), 8388607);
	EXPECT_EQ(snprintf(nullptr, 0, "%.*d", 40000, 1), 32767);
	// A negative precision becomes 0, not a large positive one, so the single digit remains.
	EXPECT_EQ(snprintf(nullptr, 0, "%.*d", -40000, 1), 1);
	EXPECT_EQ(snprintf(nullptr, 0, "%.*d", 32767, 1), 32767);
	// A width written in the format is stored as it is read.
	EXPECT_EQ(snprintf(nullptr, 0, "%100d", 1), 100);
}

TEST(format, unsupported_conversion_ends_the_output)
{
	ktest_expect_warning("lib/vsprintf.cpp:");
	char b[32];
	memset(b, '#', sizeof(b));
	// Output stops at the %n, so the result counts just "ab" and the later %d is not rendered.
	EXPECT_EQ(snprintf(b, sizeof(b), "ab%ncd%d", (int *)nullptr, 5), 2);
	EXPECT_EQ(std::string(b), "ab");
	EXPECT_EQ(snprintf(b, sizeof(b), "x%5.3lqy"), 1);
	EXPECT_EQ(std::string(b), "x");
	EXPECT_EQ(snprintf(b, sizeof(b), "abc%"), 3);
	EXPECT_EQ(std::string(b), "abc");
	// A doubled L is not a valid length, unlike ll.
	EXPECT_EQ(snprintf(b, sizeof(b), "%LLd", 1LL), 0);
	EXPECT_EQ(std::string(b), "");
}

TEST(format, oversized_buffer_is_refused)
{
	ktest_expect_warning("lib/vsprintf.cpp:");
	char b[4] = {'#', '#', '#', '#'};
	// 0x80000000 is the first size above INT_MAX. The claimed size is far beyond the real 4 bytes,
	// so the refusal must come before any write, even of a NUL.
	EXPECT_EQ(snprintf(b, 0x80000000u, "abc"), 0);
	EXPECT_EQ(b[0], '#');
	EXPECT_EQ(snprintf(b, 0xffffffffu, "abc"), 0);
	EXPECT_EQ(b[0], '#');
}

TEST(format, num_to_str)
{
	char b[32];
	memset(b, '#', sizeof(b));
	// The digits are written without a NUL, which the surviving # shows, so a buffer of exactly
	// the digit count is enough.
	EXPECT_EQ(num_to_str(b, 1, 7, 0), 1);
	EXPECT_EQ(std::string(b, 2), "7#");
	EXPECT_EQ(num_to_str(b, 5, 123, 5), 5);
	EXPECT_EQ(std::string(b, 6), "  123#");
	// A width larger than the buffer gives 0, as do too many digits for it and a negative size.
	EXPECT_EQ(num_to_str(b, 5, 123, 6), 0);
	EXPECT_EQ(num_to_str(b, 2, 123, 0), 0);
	EXPECT_EQ(num_to_str(b, 20, ULLONG_MAX, 0), 20);
	EXPECT_EQ(std::string(b, 20), "18446744073709551615");
	EXPECT_EQ(num_to_str(b, -1, 1, 0), 0);
}

TEST(format, decimal_writers)
{
	char b[24];
	// Least significant first.
	EXPECT_EQ(emit_dec_upto8(b, 1234567) - b, 7);
	EXPECT_EQ(std::string(b, 7), "7654321");
	// The four low digits 0045 are written in reverse, and the quotient 1230045 / 10000 = 123 is
	// returned for the next step.
	EXPECT_EQ(emit_dec4(b, 1230045), 123u);
	EXPECT_EQ(std::string(b, 4), "5400");
	// One digit past eight: the zeros of the low part must all be written before the leading 1.
	EXPECT_EQ(emit_dec64(b, 100000000) - b, 9);
	EXPECT_EQ(std::string(b, 9), "000000001");
}

TEST(format, format_spec_decoding)
{
	struct format_spec spec = {};
	const char *f = "%-+#08.3llx";
	// The result is the number of format characters consumed, here the whole directive. The
	// lower-case x sets FMT_SMALL.
	EXPECT_EQ(parse_format_spec(f, &spec), 11);
	EXPECT_EQ(spec.kind, (unsigned)SPEC_LONG_LONG);
	EXPECT_EQ(spec.flags, (unsigned)(FMT_LEFT | FMT_PLUS | FMT_SPECIAL | FMT_ZEROPAD | FMT_SMALL));
	EXPECT_EQ(spec.field_width, 8);
	EXPECT_EQ(spec.precision, 3);
	EXPECT_EQ(spec.base, 16u);

	spec = {};
	// Parsing pauses after each *. The caller stores the argument in the spec and calls again from
	// the next character, and that call normalizes the stored value.
	EXPECT_EQ(parse_format_spec("%*.*hd", &spec), 2);
	EXPECT_EQ(spec.kind, (unsigned)SPEC_WIDTH_ARG);
	// The next call turns -4 into width 4 with FMT_LEFT, and the one after that turns precision -2
	// into 0.
	spec.field_width = -4;
	EXPECT_EQ(parse_format_spec("%*.*hd" + 2, &spec), 2);
	EXPECT_EQ(spec.kind, (unsigned)SPEC_PRECISION_ARG);
	EXPECT_EQ(spec.field_width, 4);
	EXPECT_TRUE(spec.flags & FMT_LEFT);
	spec.precision = -2;
	EXPECT_EQ(parse_format_spec("%*.*hd" + 4, &spec), 2);
	EXPECT_EQ(spec.kind, (unsigned)SPEC_SHORT);
	EXPECT_EQ(spec.precision, 0);

	spec = {};
	// A run of literal text is consumed up to the next %.
	EXPECT_EQ(parse_format_spec("abc%d", &spec), 3);
	EXPECT_EQ(spec.kind, (unsigned)SPEC_LITERAL);
	EXPECT_EQ(parse_format_spec("%zu", &spec), 3);
	EXPECT_EQ(spec.kind, (unsigned)SPEC_SIZE);
	EXPECT_EQ(parse_format_spec("%.xyz", &spec), 3); // "." without digits: precision unset
	EXPECT_EQ(spec.precision, -1);
	EXPECT_EQ(spec.kind, (unsigned)SPEC_UINT);
}

namespace {
long count_texts(const KlogCapture &log, const std::string &text)
{
	auto t = log.texts();
	return std::count(t.begin(), t.end(), text);
}
long count_warnings_at(const KlogCapture &log, const std::string &file)
{
	auto t = log.texts();
	return std::count_if(t.begin(), t.end(), [&](const std::string &s) {
		// The match is anchored at the start and stops at the colon, so the line number that
		// follows does not matter.
		return s.rfind("WARNING: CPU: 0 PID: 0 at " + file + ":", 0) == 0;
	});
}
} // namespace

TEST(format, warnings_are_given_once)
{
	ktest_expect_warning("lib/vsprintf.cpp:");
	char b[8];
	// Both sets of marks are cleared because earlier cases in the same process may already have
	// used up the warnings.
	clear_once_marks();
	bug_clear_once_marks();
	KlogCapture log;

	EXPECT_EQ(snprintf(b, 0x80000000u, "abc"), 0);
	EXPECT_EQ(snprintf(b, 0x80000000u, "abc"), 0);
	EXPECT_EQ(count_warnings_at(log, "lib/vsprintf.cpp"), 1);

	log.clear();
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(snprintf(nullptr, 0, "%*d", 10000000, 1), 8388607);
		EXPECT_EQ(snprintf(nullptr, 0, "%.*d", 40000, 1), 32767);
		EXPECT_EQ(snprintf(b, sizeof(b), "a%nb", (int *)nullptr), 1);
		// %n and %q share one mark: the %n above has used it, so %q still ends the output but logs
		// nothing.
		EXPECT_EQ(snprintf(b, sizeof(b), "a%qb"), 1);
	}
	EXPECT_EQ(count_texts(log, "field width 10000000 too large"), 1);
	EXPECT_EQ(count_texts(log, "precision 40000 too large"), 1);
	EXPECT_EQ(count_texts(log, "Please remove unsupported %n in format string"), 1);
	EXPECT_EQ(count_texts(log, "Please remove unsupported %q in format string"), 0);
	// One each for width, precision and unsupported conversion; the oversized-buffer warning was
	// dropped by log.clear().
	EXPECT_EQ(count_warnings_at(log, "lib/vsprintf.cpp"), 3);

	// Re-armed, each warns again.
	clear_once_marks();
	log.clear();
	EXPECT_EQ(snprintf(b, sizeof(b), "a%qb"), 1);
	// INT_MIN has no positive counterpart in int, yet it must clamp like other large widths, and
	// the message shows the original value.
	EXPECT_EQ(snprintf(nullptr, 0, "%*d", INT_MIN, 1), 8388607);
	EXPECT_EQ(count_texts(log, "Please remove unsupported %q in format string"), 1);
	EXPECT_EQ(count_texts(log, "field width -2147483648 too large"), 1);
}

TEST(format, allocating_forms)
{
	ktest_boot();
	char *p = kasprintf(GFP_KERNEL, "%s-%05d", "node", 42);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(std::string(p), "node-00042");
	kfree(p);

	{
		// The braces limit the forced failure to this one call; a failed allocation comes back as
		// null.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
	}

	// Constant formats come back as they are when they lie in read-only data.
	static const char plain[] = "no directives";
	va_list none = {};
	const char *c = kvasprintf_const(GFP_KERNEL, plain, none);
	EXPECT_EQ(c, plain);
	// kfree_const is used for both kinds of result, so the caller need not know whether the text
	// was allocated.
	kfree_const(c);

	// Builds a real va_list, which the forms with arguments need.
	auto via = [](const char *f, ...) {
		va_list ap;
		va_start(ap, f);
		const char *r = kvasprintf_const(GFP_KERNEL, f, ap);
		va_end(ap);
		return r;
	};
	static const char lit[] = "literal";
	c = via("%s", lit);
	EXPECT_EQ(c, lit);
	kfree_const(c);

	char onstack[] = "copied";
	// An array on the stack may change or go out of scope, so its text is copied instead of being
	// returned as it is.
	c = via("%s", onstack);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, onstack);
	EXPECT_EQ(std::string(c), "copied");
	kfree_const(c);

	// A format with more than a bare %s has to be rendered into new memory.
	c = via("%s!", onstack);
	EXPECT_EQ(std::string(c), "copied!");
	kfree_const(c);
}
