#include "ktest.h"
#include <zelvo/kstrtox.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

namespace {
constexpr unsigned long long SENT = 0x5a5a5a5a5a5a5a5aULL;
}

// Accepted forms and the error of every refused one; a refusal leaves the
// result as it was.
TEST(kstrtox, kstrtoull)
{
	struct {
		const char *s;
		unsigned int base;
		int ret;
		unsigned long long v;
	} cases[] = {
		{ "0x1f", 0, 0, 31 },
		{ "0X1F", 0, 0, 31 },
		{ "017", 0, 0, 15 },
		{ "0", 0, 0, 0 },
		{ "08", 0, -EINVAL, 0 },
		{ "0x", 0, -EINVAL, 0 }, // base 8, digit 0, then junk
		{ "0x", 16, -EINVAL, 0 }, // no digits after the prefix
		{ "0x1f", 16, 0, 31 },
		{ "1f", 16, 0, 31 },
		{ "0xg", 16, -EINVAL, 0 },
		{ "777", 8, 0, 511 },
		{ "8", 8, -EINVAL, 0 },
		{ "12\n", 10, 0, 12 },
		{ "12\n\n", 10, -EINVAL, 0 },
		{ " 12", 10, -EINVAL, 0 },
		{ "12 ", 10, -EINVAL, 0 },
		{ "", 10, -EINVAL, 0 },
		{ "\n", 10, -EINVAL, 0 },
		{ "1a", 10, -EINVAL, 0 },
		{ "18446744073709551615", 10, 0, ~0ULL },
		{ "18446744073709551616", 10, -ERANGE, 0 },
		{ "18446744073709551616abc", 10, -ERANGE, 0 }, // overflow is tested first
		{ "99999999999999999999", 10, -ERANGE, 0 },
		{ "0xffffffffffffffff", 0, 0, ~0ULL },
		{ "0x10000000000000000", 0, -ERANGE, 0 },
		{ "01777777777777777777777", 0, 0, ~0ULL },
		{ "02000000000000000000000", 0, -ERANGE, 0 },
		{ "+5", 10, 0, 5 },
		{ "-5", 10, -EINVAL, 0 },
		{ "+-5", 10, -EINVAL, 0 },
		{ "++5", 10, -EINVAL, 0 },
		{ "+", 10, -EINVAL, 0 },
	};
	for (auto &c : cases) {
		unsigned long long v = SENT;
		EXPECT_EQ(kstrtoull(c.s, c.base, &v), c.ret) << c.s << " base " << c.base;
		EXPECT_EQ(v, c.ret ? SENT : c.v) << c.s;
	}
}

TEST(kstrtox, kstrtoll)
{
	struct {
		const char *s;
		int ret;
		long long v;
	} cases[] = {
		{ "-9223372036854775808", 0, INT64_MIN },
		{ "-9223372036854775809", -ERANGE, 0 },
		{ "9223372036854775807", 0, INT64_MAX },
		{ "9223372036854775808", -ERANGE, 0 },
		{ "-18446744073709551615", -ERANGE, 0 },
		{ "-18446744073709551616", -ERANGE, 0 },
		{ "-0", 0, 0 },
		{ "-0x10", 0, -16 },
		{ "-+1", -EINVAL, 0 },
		{ "--1", -EINVAL, 0 },
		{ "+1", 0, 1 },
		{ "-", -EINVAL, 0 },
		{ "-1\n", 0, -1 },
		{ "- 1", -EINVAL, 0 },
	};
	for (auto &c : cases) {
		long long v = (long long)SENT;
		EXPECT_EQ(kstrtoll(c.s, 0, &v), c.ret) << c.s;
		EXPECT_EQ(v, c.ret ? (long long)SENT : c.v) << c.s;
	}
}

// Each narrow type at and beyond both ends of its range.
TEST(kstrtox, narrow_ranges)
{
	struct {
		const char *s;
		int u8r, s8r, u16r, s16r, uintr, intr;
	} cases[] = {
		{ "0", 0, 0, 0, 0, 0, 0 },
		{ "127", 0, 0, 0, 0, 0, 0 },
		{ "128", 0, -ERANGE, 0, 0, 0, 0 },
		{ "255", 0, -ERANGE, 0, 0, 0, 0 },
		{ "256", -ERANGE, -ERANGE, 0, 0, 0, 0 },
		{ "-128", -EINVAL, 0, -EINVAL, 0, -EINVAL, 0 },
		{ "-129", -EINVAL, -ERANGE, -EINVAL, 0, -EINVAL, 0 },
		{ "32767", -ERANGE, -ERANGE, 0, 0, 0, 0 },
		{ "32768", -ERANGE, -ERANGE, 0, -ERANGE, 0, 0 },
		{ "65535", -ERANGE, -ERANGE, 0, -ERANGE, 0, 0 },
		{ "65536", -ERANGE, -ERANGE, -ERANGE, -ERANGE, 0, 0 },
		{ "-32768", -EINVAL, -ERANGE, -EINVAL, 0, -EINVAL, 0 },
		{ "-32769", -EINVAL, -ERANGE, -EINVAL, -ERANGE, -EINVAL, 0 },
		{ "2147483647", -ERANGE, -ERANGE, -ERANGE, -ERANGE, 0, 0 },
		{ "2147483648", -ERANGE, -ERANGE, -ERANGE, -ERANGE, 0, -ERANGE },
		{ "4294967295", -ERANGE, -ERANGE, -ERANGE, -ERANGE, 0, -ERANGE },
		{ "4294967296", -ERANGE, -ERANGE, -ERANGE, -ERANGE, -ERANGE, -ERANGE },
		{ "-2147483648", -EINVAL, -ERANGE, -EINVAL, -ERANGE, -EINVAL, 0 },
		{ "-2147483649", -EINVAL, -ERANGE, -EINVAL, -ERANGE, -EINVAL, -ERANGE },
		{ "x", -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL },
	};
	for (auto &c : cases) {
		long long want = strtoll(c.s, nullptr, 10);
		u8 a = 0x5a;
		s8 b = 0x5a;
		u16 d = 0x5a5a;
		s16 e = 0x5a5a;
		unsigned int f = 0x5a5a5a5a;
		int g = 0x5a5a5a5a;
		unsigned long h = 0x5a5a5a5a;
		long k = 0x5a5a5a5a;
		EXPECT_EQ(kstrtou8(c.s, 0, &a), c.u8r) << c.s;
		EXPECT_EQ(a, c.u8r ? 0x5a : (u8)want);
		EXPECT_EQ(kstrtos8(c.s, 0, &b), c.s8r) << c.s;
		EXPECT_EQ(b, c.s8r ? 0x5a : (s8)want);
		EXPECT_EQ(kstrtou16(c.s, 0, &d), c.u16r) << c.s;
		EXPECT_EQ(d, c.u16r ? 0x5a5a : (u16)want);
		EXPECT_EQ(kstrtos16(c.s, 0, &e), c.s16r) << c.s;
		EXPECT_EQ(e, c.s16r ? 0x5a5a : (s16)want);
		EXPECT_EQ(kstrtouint(c.s, 0, &f), c.uintr) << c.s;
		EXPECT_EQ(f, c.uintr ? 0x5a5a5a5au : (unsigned int)want);
		EXPECT_EQ(kstrtoint(c.s, 0, &g), c.intr) << c.s;
		EXPECT_EQ(g, c.intr ? 0x5a5a5a5a : (int)want);
		EXPECT_EQ(kstrtoul(c.s, 0, &h), c.uintr) << c.s;
		EXPECT_EQ(h, c.uintr ? 0x5a5a5a5aul : (unsigned long)want);
		EXPECT_EQ(kstrtol(c.s, 0, &k), c.intr) << c.s;
		EXPECT_EQ(k, c.intr ? 0x5a5a5a5al : (long)want);
	}
}

TEST(kstrtox, kstrtobool)
{
	struct {
		const char *s;
		int ret;
		bool v;
	} cases[] = {
		{ "yes", 0, true },   { "true", 0, true },   { "1", 0, true },	   { "on", 0, true },
		{ "ON", 0, true },    { "oN", 0, true },     { "Y", 0, true },	   { "T\n", 0, true },
		{ "no", 0, false },   { "off", 0, false },   { "Off", 0, false },  { "0", 0, false },
		{ "false", 0, false }, { "N", 0, false },    { "F", 0, false },	   { "nope", 0, false },
		{ "o", -EINVAL, false }, { "ox", -EINVAL, false }, { "", -EINVAL, false },
		{ "2", -EINVAL, false }, { " y", -EINVAL, false },
	};
	for (auto &c : cases) {
		bool v = true, w = false;
		EXPECT_EQ(kstrtobool(c.s, &v), c.ret) << c.s;
		EXPECT_EQ(kstrtobool(c.s, &w), c.ret) << c.s;
		if (c.ret) {
			EXPECT_TRUE(v) << "left unchanged";
			EXPECT_FALSE(w) << "left unchanged";
		} else {
			EXPECT_EQ(v, c.v) << c.s;
			EXPECT_EQ(w, c.v) << c.s;
		}
	}
	bool v = true;
	EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

// The user-buffer forms: input longer than the type's buffer is refused,
// never cut into a different number.
TEST(kstrtox, from_user)
{
	host_user_reset();
	char *u = (char *)HOST_USER_START;
	auto put = [&](const std::string &s) { memcpy(u, s.data(), s.size()); return s.size(); };

	u8 a = 0x5a;
	size_t n = put("0000000000012");
	EXPECT_EQ(kstrtou8_from_user(u, n, 10, &a), -EINVAL);
	EXPECT_EQ(a, 0x5a);
	EXPECT_EQ(kstrtou8_from_user(u, 10, 10, &a), 0) << "ten characters fit";
	EXPECT_EQ(a, 0);
	EXPECT_EQ(kstrtou8_from_user(u, 0, 10, &a), -EINVAL);
	n = put("255\n");
	EXPECT_EQ(kstrtou8_from_user(u, n, 10, &a), 0);
	EXPECT_EQ(a, 255);
	n = put("256");
	EXPECT_EQ(kstrtou8_from_user(u, n, 10, &a), -ERANGE);
	EXPECT_EQ(a, 255);

	s8 b = 0;
	n = put("-128");
	EXPECT_EQ(kstrtos8_from_user(u, n, 10, &b), 0);
	EXPECT_EQ(b, -128);

	struct {
		size_t cap;
		int (*parse)(const char *, size_t, unsigned long long *);
	} caps[] = {
		{ 66, [](const char *p, size_t c, unsigned long long *r) { return kstrtoull_from_user(p, c, 10, r); } },
		{ 66, [](const char *p, size_t c, unsigned long long *r) {
			  long long v;
			  int e = kstrtoll_from_user(p, c, 10, &v);
			  *r = (unsigned long long)v;
			  return e;
		  } },
		{ 34, [](const char *p, size_t c, unsigned long long *r) {
			  unsigned int v;
			  int e = kstrtouint_from_user(p, c, 10, &v);
			  *r = v;
			  return e;
		  } },
		{ 34, [](const char *p, size_t c, unsigned long long *r) {
			  unsigned long v;
			  int e = kstrtoul_from_user(p, c, 10, &v);
			  *r = v;
			  return e;
		  } },
		{ 34, [](const char *p, size_t c, unsigned long long *r) {
			  long v;
			  int e = kstrtol_from_user(p, c, 10, &v);
			  *r = (unsigned long long)v;
			  return e;
		  } },
		{ 34, [](const char *p, size_t c, unsigned long long *r) {
			  int v;
			  int e = kstrtoint_from_user(p, c, 10, &v);
			  *r = (unsigned long long)v;
			  return e;
		  } },
		{ 18, [](const char *p, size_t c, unsigned long long *r) {
			  u16 v;
			  int e = kstrtou16_from_user(p, c, 10, &v);
			  *r = v;
			  return e;
		  } },
		{ 18, [](const char *p, size_t c, unsigned long long *r) {
			  s16 v;
			  int e = kstrtos16_from_user(p, c, 10, &v);
			  *r = (unsigned long long)v;
			  return e;
		  } },
	};
	for (auto &c : caps) {
		unsigned long long r = 0;
		n = put(std::string(c.cap - 2, '0') + "7\n");
		EXPECT_EQ(c.parse(u, n, &r), 0) << c.cap;
		EXPECT_EQ(r, 7u);
		n = put(std::string(c.cap - 1, '0') + "7\n");
		EXPECT_EQ(c.parse(u, n, &r), -EINVAL) << c.cap;
		// A read that faults.
		EXPECT_EQ(c.parse((const char *)(TASK_SIZE - 1), 2, &r), -EFAULT);
	}
	host_user_set_pages(HOST_USER_START, 1, HOST_USER_ABSENT);
	EXPECT_EQ(kstrtou8_from_user(u, 2, 10, &a), -EFAULT);
	host_user_reset();

	// A boolean is decided by its first characters: longer input is fine.
	bool v = false;
	n = put("yes\n");
	EXPECT_EQ(kstrtobool_from_user(u, n, &v), 0);
	EXPECT_TRUE(v);
	n = put("offline");
	EXPECT_EQ(kstrtobool_from_user(u, n, &v), 0);
	EXPECT_FALSE(v);
	EXPECT_EQ(kstrtobool_from_user(u, 0, &v), -EINVAL);
}
