#include "ktest.h"
#include "support/kboot.h"
#include "support/kwarn.h"
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

namespace {

class usercopy : public ::testing::Test {
protected:
	void SetUp() override { host_user_reset(); }
	void TearDown() override { host_user_reset(); }

	static char *u(unsigned long off) { return (char *)(HOST_USER_START + off); }
	static char *top(unsigned long back) { return (char *)(TASK_SIZE - back); }

	// Every entry point must leave the window closed, whatever the path.
	static void window_poison() { mtspr(SPRN_PID, 0x55); }
	static void expect_window_closed() { EXPECT_EQ(mfspr(SPRN_PID), 0u); }
};

constexpr unsigned long PG = 4096;

} // namespace

TEST_F(usercopy, copy_from_user_range_rule)
{
	struct {
		unsigned long addr, n, want;
	} cases[] = {
		{ TASK_SIZE - 16, 16, 0 },	      // ends exactly at the limit
		{ TASK_SIZE - 15, 16, 16 },	      // one byte beyond
		{ TASK_SIZE, 0, 0 },		      // empty range at the limit
		{ HOST_USER_START, 0, 0 },
		{ 0xfffffff0UL, 0x20, 0x20 },	      // wraps
		{ TASK_SIZE + 4096, 8, 8 },	      // kernel address
		{ HOST_USER_START, TASK_SIZE + 1, TASK_SIZE + 1 }, // too large a size
	};
	for (int i = 0; i < 16; i++)
		top(16)[i] = (char)('A' + i);
	for (auto &c : cases) {
		static char dst[64];
		unsigned long n = c.n <= sizeof(dst) ? c.n : 0;
		if (c.n > sizeof(dst)) { // only the result matters, nothing may be touched
			EXPECT_EQ(_copy_to_user((void *)c.addr, dst, c.n), c.n);
			continue;
		}
		memset(dst, 0xaa, sizeof(dst));
		window_poison();
		EXPECT_EQ(_copy_from_user(dst, (const void *)c.addr, n), c.want) << std::hex << c.addr;
		// A refused range never opens the window; an accepted one closes it.
		EXPECT_EQ(mfspr(SPRN_PID), c.want ? 0x55u : 0u);
		for (unsigned long j = 0; j < n; j++) {
			if (c.want)
				ASSERT_EQ(dst[j], 0) << "uncopied bytes are zero-filled";
			else
				ASSERT_EQ(dst[j], 'A' + (char)j);
		}
		EXPECT_EQ((unsigned char)dst[n], 0xaa) << "nothing past n";
	}
}

// A missing page ends the copy: the head is copied, the rest reported and
// zero-filled.
TEST_F(usercopy, copy_from_user_stops_at_missing_page)
{
	for (unsigned long i = 0; i < 3 * PG; i++)
		u(i)[0] = (char)(i * 7 + 1);
	host_user_set_pages(HOST_USER_START + PG, 1, HOST_USER_ABSENT);

	for (unsigned long start : { 0UL, 100UL, PG - 1, PG - 4 }) {
		std::vector<char> dst(2 * PG, (char)0xaa);
		unsigned long n = 2 * PG;
		unsigned long before = PG - start;
		window_poison();
		EXPECT_EQ(_copy_from_user(dst.data(), u(start), n), n - before) << start;
		expect_window_closed();
		for (unsigned long j = 0; j < before; j++)
			ASSERT_EQ(dst[j], (char)((start + j) * 7 + 1));
		for (unsigned long j = before; j < n; j++)
			ASSERT_EQ(dst[j], 0);
	}
	// The window is part of the contract: with it closed every user byte faults.
	char d[4] = { 1, 2, 3, 4 };
	host_user_set_pages(HOST_USER_START + PG, 1, HOST_USER_RW);
	EXPECT_EQ(__copy_tofrom_user(d, u(0), 4), 4u);
	allow_user_access();
	EXPECT_EQ(__copy_tofrom_user(d, u(0), 4), 0u);
	prevent_user_access();
	EXPECT_GT(host_user_faults, 0u);
}

TEST_F(usercopy, copy_to_user_faults_and_range)
{
	const char src[] = "0123456789abcdef";
	memset(u(PG - 8), 'x', 16);
	host_user_set_pages(HOST_USER_START + PG, PG, HOST_USER_RO);

	window_poison();
	EXPECT_EQ(_copy_to_user(u(PG - 6), src, 16), 10u);
	expect_window_closed();
	EXPECT_EQ(std::string(u(PG - 8), 16), "xx012345xxxxxxxx");

	EXPECT_EQ(_copy_to_user(u(0), src, 0), 0u);
	EXPECT_EQ(_copy_to_user(top(8), src, 8), 0u);
	EXPECT_EQ(std::string(top(8), 8), "01234567");
	window_poison();
	EXPECT_EQ(_copy_to_user(top(7), src, 8), 8u);
	EXPECT_EQ(mfspr(SPRN_PID), 0x55u) << "a refused range does not open the window";
	EXPECT_EQ(std::string(top(8), 8), "01234567") << "a refused range touches nothing";
	EXPECT_EQ(_copy_to_user((void *)0xfffffff8UL, src, 16), 16u);

	// The persistent-memory form: no range check of its own, faults still shorten it.
	char fl[8];
	host_user_set_pages(HOST_USER_START + 2 * PG, 1, HOST_USER_ABSENT);
	window_poison();
	EXPECT_EQ(user_copy_flushcache(fl, u(2 * PG - 4), 8), 4u);
	expect_window_closed();

	EXPECT_EQ(copy_to_user(u(0), src, 4), 0u);
	char back[4];
	EXPECT_EQ(copy_from_user(back, u(0), 4), 0u);
	EXPECT_EQ(std::string(back, 4), "0123");
	allow_user_access();
	EXPECT_EQ(__arch_clear_user(u(PG - 2), 4), 2u);
	prevent_user_access();
	EXPECT_EQ(u(PG - 2)[0], 0);
	EXPECT_EQ(u(PG - 1)[0], 0);
}

TEST_F(usercopy, check_zeroed_user)
{
	// Non-zero bytes at both ends just outside [0x101, 0x10a).
	u(0x100)[0] = 1;
	u(0x10a)[0] = 1;
	u(0x10b)[0] = 1;
	struct {
		unsigned long off, size;
		int want;
	} cases[] = {
		{ 0x101, 9, 1 },  { 0x100, 9, 0 }, { 0x101, 10, 0 }, { 0x101, 0, 1 },
		{ 0x102, 1, 1 },  { 0x103, 4, 1 }, { 0x109, 1, 1 },  { 0x10a, 1, 0 },
		{ 0x104, 6, 1 },  { 0x0f0, 16, 1 }, { 0x0f0, 17, 0 },
	};
	for (auto &c : cases) {
		window_poison();
		EXPECT_EQ(check_zeroed_user(u(c.off), c.size), c.want) << std::hex << c.off << " " << c.size;
		EXPECT_EQ(mfspr(SPRN_PID), c.size ? 0u : 0x55u) << "an empty range reads nothing";
	}
	EXPECT_EQ(check_zeroed_user(top(4), 4), 1);
	EXPECT_EQ(check_zeroed_user(top(3), 4), -EFAULT);
	EXPECT_EQ(check_zeroed_user((void *)TASK_SIZE, 1), -EFAULT);
	EXPECT_EQ(check_zeroed_user(u(1), 0xffffffffUL), -EFAULT);

	// Stops at the first non-zero word: a missing page beyond it is never read.
	host_user_set_pages(HOST_USER_START + 2 * PG, PG, HOST_USER_ABSENT);
	u(PG + 8)[0] = 5;
	EXPECT_EQ(check_zeroed_user(u(PG), 2 * PG), 0);
	u(PG + 8)[0] = 0;
	window_poison();
	EXPECT_EQ(check_zeroed_user(u(PG), 2 * PG), -EFAULT);
	expect_window_closed();
}

TEST_F(usercopy, strncpy_from_user_results)
{
	memcpy(u(0x200), "abc", 4);
	struct {
		long count;
		long want;
		std::string dst; // the destination afterwards ('.' untouched)
	} cases[] = {
		{ 10, 3, std::string("abc\0", 4) + "......" },
		{ 4, 3, std::string("abc\0", 4) + "......" },
		{ 3, 3, "abc......." },
		{ 2, 2, "ab........" },
		{ 0, 0, ".........." },
		{ -1, 0, ".........." },
	};
	for (auto &c : cases) {
		char dst[11] = "..........";
		window_poison();
		EXPECT_EQ(strncpy_from_user(dst, u(0x200), c.count), c.want) << c.count;
		EXPECT_EQ(mfspr(SPRN_PID), c.count > 0 ? 0u : 0x55u);
		EXPECT_EQ(std::string(dst, 10), c.dst) << c.count;
	}
	char dst[16];
	EXPECT_EQ(strncpy_from_user(dst, (const char *)TASK_SIZE, 4), -EFAULT);
	// The end of user space before the NUL: cut at count, or a fault.
	memcpy(top(4), "wxyz", 4);
	EXPECT_EQ(strncpy_from_user(dst, top(4), 4), 4);
	EXPECT_EQ(strncpy_from_user(dst, top(4), 10), -EFAULT);
	EXPECT_EQ(strncpy_from_user(dst, top(3), 10), -EFAULT);
}

// Every alignment and length against the plain definition.
TEST_F(usercopy, strncpy_from_user_all_shapes)
{
	for (unsigned long off = 0; off < 4; off++) {
		for (size_t len = 0; len < 20; len++) {
			for (long count = 1; count < 24; count++) {
				std::string s(len, 'q');
				for (size_t i = 0; i < len; i++)
					s[i] = (char)('a' + (i + off) % 26);
				memset(u(0x300), 'Z', 64);
				memcpy(u(0x300 + off), s.c_str(), len + 1);
				char dst[40];
				memset(dst, '.', sizeof(dst));
				long r = strncpy_from_user(dst, u(0x300 + off), count);
				long want = (long)len < count ? (long)len : count;
				ASSERT_EQ(r, want) << off << " " << len << " " << count;
				ASSERT_EQ(std::string(dst, want), s.substr(0, want));
				if ((long)len < count)
					ASSERT_EQ(dst[len], 0);
				for (long i = count; i < 40; i++)
					ASSERT_EQ(dst[i], '.') << "written past count";
			}
		}
	}
}

// A string whose NUL lies just before a missing page is still read (byte by
// byte once the word straddling the gap faults); one that runs into the
// missing page first is a fault.
TEST_F(usercopy, strncpy_from_user_near_missing_page)
{
	host_user_set_pages(HOST_USER_START + PG, PG, HOST_USER_ABSENT);
	char dst[32];
	for (unsigned long back = 1; back <= 8; back++) {
		memset(u(PG - 16), 'k', 16);
		u(PG - 1)[0] = 0; // NUL in the last byte before the gap
		long want = (long)back - 1;
		ASSERT_EQ(strncpy_from_user(dst, u(PG - back), 32), want) << back;
		ASSERT_EQ(dst[want], 0);
		u(PG - 1)[0] = 'k';
		window_poison();
		ASSERT_EQ(strncpy_from_user(dst, u(PG - back), 32), -EFAULT) << back;
		expect_window_closed();
	}
}

TEST_F(usercopy, strnlen_user_results)
{
	memcpy(u(0x400), "abc", 4);
	EXPECT_EQ(strnlen_user(u(0x400), 10), 4);
	EXPECT_EQ(strnlen_user(u(0x400), 4), 4);
	EXPECT_GT(strnlen_user(u(0x400), 2), 2);
	EXPECT_EQ(strnlen_user(u(0x400), 0), 0);
	EXPECT_EQ(strnlen_user(u(0x400), -5), 0);
	EXPECT_EQ(strnlen_user((const char *)TASK_SIZE, 5), 0);

	// Up to the end of user space without a NUL.
	memset(top(12), 'n', 12);
	EXPECT_EQ(strnlen_user(top(12), 100), 0);
	EXPECT_EQ(strnlen_user(top(11), 100), 0);
	EXPECT_GT(strnlen_user(top(12), 12), 12);
	EXPECT_GT(strnlen_user(top(12), 5), 5);

	// A fault before the NUL gives 0, and closes the window.
	host_user_set_pages(HOST_USER_START + PG, PG, HOST_USER_ABSENT);
	memset(u(PG - 8), 'm', 8);
	window_poison();
	EXPECT_EQ(strnlen_user(u(PG - 7), 100), 0);
	expect_window_closed();
	u(PG - 2)[0] = 0;
	EXPECT_EQ(strnlen_user(u(PG - 7), 100), 6);

	for (unsigned long off = 0; off < 4; off++)
		for (long len = 0; len < 20; len++)
			for (long count = 1; count < 24; count++) {
				memset(u(0x500), 'Z', 64);
				memset(u(0x500 + off), 'y', len);
				u(0x500 + off + len)[0] = 0;
				long r = strnlen_user(u(0x500 + off), count);
				if (len + 1 <= count)
					ASSERT_EQ(r, len + 1) << off << " " << len << " " << count;
				else
					ASSERT_GT(r, count) << off << " " << len << " " << count;
			}
}

// The kernel side of a copy is checked first: a null or wrapping buffer is a
// bug and stops the kernel.
TEST_F(usercopy, hardened_check_stops_bad_kernel_buffers)
{
	ktest_expect_warning("mm/usercopy.cpp:");
	char ok[8];
	volatile unsigned long n = 8;
	EXPECT_FALSE(ktest_catch_panic([&] { EXPECT_EQ(copy_from_user(ok, u(0), n), 0u); }));
	EXPECT_TRUE(ktest_catch_panic([&] { (void)copy_from_user(nullptr, u(0), n); }));
	EXPECT_TRUE(ktest_catch_panic([&] { (void)copy_to_user(u(0), (const void *)0xfffffff0UL, n + 16); }));
	EXPECT_TRUE(ktest_catch_panic([&] { (void)strncpy_from_user(nullptr, u(0), 4); }));
}
