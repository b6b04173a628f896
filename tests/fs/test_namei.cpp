// Path names copied in from user space and from the kernel, the name hash
// and the filename's reference count.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

namespace {

struct namei : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override { host_user_reset(); }
	void TearDown() override { host_user_reset(); }
	// A user string of n characters (and its NUL) at the start of the user range.
	static const char __user *user_name(size_t n)
	{
		char *u = (char *)HOST_USER_START;
		memset(u, 'n', n);
		u[n] = 0;
		return u;
	}
};

} // namespace

TEST_F(namei, user_names_inline_long_and_too_long)
{
	struct {
		size_t len;
		bool inline_form;
		long error;
	} cases[] = {
		{1, true, 0},
		{4079, true, 0},   // 4080 bytes with the NUL: the inline area exactly
		{4080, false, 0},  // the long form
		{4095, false, 0},  // the longest name
		{4096, false, -ENAMETOOLONG},
		{5000, false, -ENAMETOOLONG},
	};
	for (auto &c : cases) {
		const char __user *u = user_name(c.len);
		struct filename *f = getname(u);
		if (c.error) {
			EXPECT_EQ(PTR_ERR(f), c.error) << c.len;
			continue;
		}
		ASSERT_FALSE(IS_ERR(f)) << c.len << ": " << PTR_ERR(f);
		EXPECT_EQ(strlen(f->name), c.len);
		EXPECT_EQ(f->name[c.len - 1], 'n');
		EXPECT_EQ(f->name == f->inline_name, c.inline_form) << c.len;
		EXPECT_EQ(f->user_ptr, u);
		EXPECT_EQ(f->audit_slot, nullptr);
		EXPECT_EQ(atomic_read(&f->refcount), 1);
		putname(f);
	}
	// A name the user copy cannot read.
	EXPECT_EQ(PTR_ERR(getname((const char __user *)TASK_SIZE)), -EFAULT);
}

TEST_F(namei, kernel_names)
{
	std::string s(4095, 'k');
	struct filename *f = getname_kernel(s.c_str());
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(std::string(f->name), s);
	EXPECT_NE(f->name, f->inline_name) << "4096 bytes with the NUL: the long form";
	EXPECT_EQ(f->user_ptr, nullptr);
	putname(f);

	f = getname_kernel("etc/passwd");
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_STREQ(f->name, "etc/passwd");
	EXPECT_EQ(f->name, f->inline_name);
	putname(f);

	s.push_back('k');
	EXPECT_EQ(PTR_ERR(getname_kernel(s.c_str())), -ENAMETOOLONG);
}

TEST_F(namei, empty_names)
{
	const char __user *u = user_name(0);
	int empty = 0;
	EXPECT_EQ(PTR_ERR(getname_with_flags(u, 0, &empty)), -ENOENT);
	EXPECT_EQ(empty, 1) << "refused, but the caller learns it was empty";

	empty = 0;
	struct filename *f = getname_with_flags(u, WALK_EMPTY, &empty);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(empty, 1);
	EXPECT_STREQ(f->name, "");
	putname(f);

	EXPECT_EQ(PTR_ERR(getname(u)), -ENOENT);
	EXPECT_EQ(PTR_ERR(getname_at_flags(u, 0)), -ENOENT);
	f = getname_at_flags(u, AT_EMPTY_PATH);
	ASSERT_FALSE(IS_ERR(f));
	putname(f);
}

TEST_F(namei, putname_of_errors_and_spent_names)
{
	putname((struct filename *)ERR_PTR(-ENOENT));

	unsigned int warnings = ktest_warning_count();
	struct filename *f = getname_kernel("x");
	ASSERT_FALSE(IS_ERR(f));
	atomic_inc(&f->refcount);
	putname(f);
	EXPECT_EQ(ktest_warning_count(), warnings) << "one reference left";
	EXPECT_STREQ(f->name, "x");

	// A record whose count is already spent is never freed again, and warns once.
	atomic_set(&f->refcount, 0);
	putname(f);
	putname(f);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_STREQ(f->name, "x") << "not freed";
	atomic_set(&f->refcount, 1);
	putname(f);
}

TEST(name_hash, values)
{
	const void *salt = (const void *)0x12345678UL;
	EXPECT_EQ(full_name_hash(salt, "", 0), (u32)(0x12345678U * 0x61C88647U));
	EXPECT_EQ(full_name_hash(nullptr, "a", 1), 0x222d3d1eU);
	EXPECT_NE(full_name_hash((void *)0xc1000000UL, "etc", 3), full_name_hash((void *)0xc1000100UL, "etc", 3))
		<< "the same name under two parents";

	// Bytes are taken unsigned, and the NUL-terminated form agrees.
	const char *names[] = {"", "a", "passwd", "\xff\x80z", "a_name_longer_than_the_inline_area_of_a_dentry"};
	for (const char *n : names) {
		u64 hl = hashlen_string(salt, n);
		EXPECT_EQ(hashlen_len(hl), strlen(n));
		EXPECT_EQ(hashlen_hash(hl), full_name_hash(salt, n, (unsigned int)strlen(n))) << n;
	}
	// Each byte steps the hash as the walk steps it.
	unsigned long h = init_name_hash(nullptr);
	h = partial_name_hash(0xff, h);
	EXPECT_EQ(end_name_hash(h), full_name_hash(nullptr, "\xff", 1));
	EXPECT_EQ((u32)h, ((0xffU << 4) + (0xffU >> 4)) * 11);
}

TEST(name_hash, qstr_keeps_the_length_in_the_upper_half)
{
	struct qstr q = qstr_init("abc", 3);
	q.hash = 0x11223344;
	EXPECT_EQ(q.hash_len, 0x0000000311223344ULL);
	EXPECT_EQ(hashlen_create(0x11223344, 3), q.hash_len);
}
