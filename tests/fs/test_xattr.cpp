// Extended attributes through the system calls and the VFS entry points:
// name and size limits, the per-name-space rules, the capability checks,
// listing, and the in-memory store.
#include <algorithm>
#include <string>
#include <vector>
#include "fs/xattr_env.h"
#include <zelvo/file.h>
#include <zelvo/fs.h>

namespace {

using xattr_calls = xattr_tree_test;

// Builds the byte image a listing is compared with: every name is followed by its own NUL, the
// last one too. The NUL is appended as a char because appending the literal "\0" would add
// nothing.
std::string names(std::initializer_list<const char *> list)
{
	std::string s;
	for (const char *n : list)
		s += std::string(n) + '\0';
	return s;
}

TEST_F(xattr_calls, name_and_value_limits)
{
	// One byte longer than the largest accepted value, so the 65537 row still points at a buffer
	// of its full claimed size.
	std::string big(65537, 'v');
	struct {
		std::string name;
		size_t size;
		const char *path;
		int flags;
		long expect;
	} cases[] = {
		{"user." + std::string(250, 'n'), 3, "/file", 0, 0},          // 255 bytes
		{"user." + std::string(251, 'n'), 3, "/file", 0, -ERANGE},    // 256 bytes
		{"", 3, "/file", 0, -ERANGE},
		{"user.big", 65536, "/file", 0, 0},
		{"user.big", 65537, "/nowhere", 0, -E2BIG}, // before the lookup
		{"user.f", 3, "/file", 0x4, -EINVAL},
		{"user.", 3, "/file", 0, -EINVAL},
		{"other.x", 3, "/file", 0, -EOPNOTSUPP},
		{"user.f", 3, "/nowhere", 0, -ENOENT},
	};
	// The rows share one tree and run in order. The two accepted ones stay stored and are read
	// back below; the 65537 row names another path, so it can't disturb the 65536-byte value.
	for (auto &c : cases)
		EXPECT_EQ(set_sized(c.path, c.name, big.data(), c.size, c.flags), c.expect)
			<< c.name.size() << " " << c.size;
	EXPECT_EQ(get("/file", "user.big", 0), 65536);
	EXPECT_EQ(get("/file", "user." + std::string(250, 'n'), 0), 3);
}

TEST_F(xattr_calls, get_sizes_and_empty_values)
{
	// Five bytes, so the sizes 4 and 5 below sit on either side of the exact fit.
	ASSERT_EQ(set("/file", "user.k", "value"), 0);
	std::string out;
	EXPECT_EQ(get("/file", "user.k", 0), 5) << "size 0: the length";
	EXPECT_EQ(get("/file", "user.k", 4), -ERANGE);
	EXPECT_EQ(get("/file", "user.k", 5, &out), 5);
	EXPECT_EQ(out, "value");
	EXPECT_EQ(get("/file", "user.k", 200000, &out), 5) << "a size above the limit is clamped";
	EXPECT_EQ(get("/file", "user.none", 10), -ENODATA);

	// Size 0 makes an empty attribute rather than removing one.
	ASSERT_EQ(set("/file", "user.k", ""), 0);
	// 0 means present but empty, and -ENODATA after the removal means absent. Only this difference
	// tells the two states apart.
	EXPECT_EQ(get("/file", "user.k", 10), 0);
	EXPECT_EQ(remove("/file", "user.k"), 0);
	EXPECT_EQ(get("/file", "user.k", 10), -ENODATA);
	EXPECT_EQ(remove("/file", "user.k"), -ENODATA);

	// XATTR_CREATE needs the name to be absent and XATTR_REPLACE needs it to exist. The
	// replacement is two bytes long, so the length read back differs from that of both one-byte
	// values tried before.
	EXPECT_EQ(set("/file", "user.c", "1", XATTR_CREATE), 0);
	EXPECT_EQ(set("/file", "user.c", "2", XATTR_CREATE), -EEXIST);
	EXPECT_EQ(set("/file", "user.r", "1", XATTR_REPLACE), -ENODATA);
	EXPECT_EQ(set("/file", "user.c", "22", XATTR_REPLACE), 0);
	EXPECT_EQ(get("/file", "user.c", 10, &out), 2);
	EXPECT_EQ(out, "22");
}

TEST_F(xattr_calls, name_space_rules_for_the_unprivileged)
{
	// Both names are stored before the as_user scopes begin, because the unprivileged caller may
	// not write the trusted one.
	ASSERT_EQ(set("/file", "trusted.t", "t"), 0);
	ASSERT_EQ(set("/file", "user.u", "u"), 0);
	struct inode *file = inode_of("/file");
	// The first caller below becomes the owner, so its refusals on this file come from the
	// name-space rules and not from the mode bits.
	file->i_owner_uid = 1000;
	file->i_owner_gid = 1000;
	std::string out;
	{
		as_user u(1000, 1000, 0);
		EXPECT_EQ(get("/file", "trusted.t", 10), -ENODATA);
		EXPECT_EQ(set("/file", "trusted.t", "x"), -EPERM);
		long n = list("/file", 1000, &out);
		EXPECT_EQ(n, (long)out.size());
		EXPECT_EQ(out.find("trusted."), std::string::npos) << "trusted names hidden";
		EXPECT_NE(out.find("user.u"), std::string::npos);

		// Device owners need not be those who may write them.
		EXPECT_EQ(get("/dev/ptmx", "user.u", 10), -ENODATA);
		// The read above gets as far as finding no such name, while the write is refused outright.
		EXPECT_EQ(set("/dev/ptmx", "user.u", "x"), -EPERM);

		// A world-writable sticky directory is still not the caller's.
		EXPECT_EQ(set("/tmp", "user.u", "x"), -EPERM);

		// The capability layer's checks.
		EXPECT_EQ(set("/file", "security.x", "x"), -EPERM);
		// Nothing in this test stored that name, yet the answer is -EPERM and not -ENODATA: the
		// privilege check comes before the search.
		EXPECT_EQ(remove("/file", "security.capability"), -EPERM);
	}
	EXPECT_EQ(get("/file", "trusted.t", 10, &out), 1) << "left as it was";
	// The same listing outside the scope shows the trusted name again, so it was filtered for the
	// caller and not removed.
	long n = list("/file", 1000, &out);
	EXPECT_EQ(n, (long)out.size());
	EXPECT_NE(out.find("trusted.t"), std::string::npos);

	// Only the owner's permission bits decide user names.
	{
		// 2000 is neither owner nor group, so the bits for others apply. The refusal is -EACCES,
		// from the mode, where the name-space rules above gave -EPERM.
		as_user u(2000, 2000, 0);
		EXPECT_EQ(set("/file", "user.u", "x"), -EACCES);
		EXPECT_EQ(get("/file", "user.u", 10), 1) << "0644 lets others read";
	}
}

TEST_F(xattr_calls, append_only_and_immutable_refuse_writes)
{
	// The attribute has to exist first, or the removals below could fail with -ENODATA for the
	// wrong reason.
	ASSERT_EQ(set("/file", "user.a", "1"), 0);
	struct inode *file = inode_of("/file");
	for (unsigned int flag : {IFL_APPEND, IFL_IMMUTABLE}) {
		file->i_attr_flags |= flag;
		EXPECT_EQ(set("/file", "user.a", "2"), -EPERM);
		EXPECT_EQ(remove("/file", "user.a"), -EPERM);
		EXPECT_EQ(get("/file", "user.a", 10), 1) << "reading stays";
		// Cleared before the next pass, so that each flag is shown to refuse writes by itself.
		file->i_attr_flags &= ~flag;
	}
}

TEST_F(xattr_calls, list_sizes_and_order)
{
	// Entries that never went through create keep not-read ACL markers: both names show.
	for (const char *n : {"user.b", "trusted.m", "user.a", "security.z"})
		ASSERT_EQ(set("/file", n, "x"), 0);
	std::string out;
	// The ACL names come first, then the stored ones in byte order whatever order they were set
	// in. With the NULs that is 24 + 25 + 11 + 10 + 7 + 7 = 84 bytes, so a size of 83 must fail.
	std::string want = names({"system.posix_acl_access", "system.posix_acl_default", "security.z", "trusted.m",
				  "user.a", "user.b"});
	EXPECT_EQ(list("/file", 0), (long)want.size());
	EXPECT_EQ(list("/file", want.size() - 1), -ERANGE);
	EXPECT_EQ(list("/file", want.size(), &out), (long)want.size());
	EXPECT_EQ(out, want);
	EXPECT_EQ(list("/file", 1000000, &out), (long)want.size()) << "clamped";
}

TEST_F(xattr_calls, descriptor_calls)
{
	struct pt_regs regs = {};
	// gpr[3] carries the first argument, the descriptor. The other arguments stay zero, and the
	// bad descriptor is still what gets reported.
	regs.gpr[3] = 999;
	EXPECT_EQ(sys_flistxattr(&regs), -EBADF);
	EXPECT_EQ(sys_fgetxattr(&regs), -EBADF);
	EXPECT_EQ(sys_fsetxattr(&regs), -EBADF);
	EXPECT_EQ(sys_fremovexattr(&regs), -EBADF);
}

TEST_F(xattr_calls, acl_names_are_not_reached_through_the_plain_entry_points)
{
	struct path p = tree.walk("/file");
	struct inode *inode = p.dentry->d_inode;
	// The table has exact handlers for both names; only the ACL calls may use them.
	EXPECT_EQ(__vfs_getxattr(p.dentry, inode, "system.posix_acl_access", nullptr, 0), -EOPNOTSUPP);
	EXPECT_EQ(__vfs_setxattr(&nop_mnt_idmap, p.dentry, inode, "system.posix_acl_access", "x", 1, 0), -EOPNOTSUPP);
	EXPECT_EQ(__vfs_removexattr(&nop_mnt_idmap, p.dentry, "system.posix_acl_default"), -EOPNOTSUPP);
	// 0 is the answer for support here; user names are set on this same file in the tests above.
	EXPECT_EQ(xattr_supports_user_prefix(inode), 0);
	// The handlers that only list: generic_listxattr names them.
	char buf[64];
	// 24 + 25 = 49 bytes: this fits buf, while the size of 10 below can't hold even the first
	// name.
	std::string want = names({"system.posix_acl_access", "system.posix_acl_default"});
	EXPECT_EQ(generic_listxattr(p.dentry, buf, sizeof(buf)), (ssize_t)want.size());
	EXPECT_EQ(std::string(buf, want.size()), want);
	EXPECT_EQ(generic_listxattr(p.dentry, buf, 10), -ERANGE);
	path_put(&p);
}

/* ---- The in-memory store ---- */

struct store : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	struct simple_xattrs xs;
	void SetUp() override { simple_xattrs_init(&xs); }
	void TearDown() override
	{
		size_t freed = 0;
		// Frees the records a test leaves behind, so tests may end with names still stored.
		simple_xattrs_free(&xs, &freed);
	}
	// A null value removes the name. Returns 1 if an old record came out, 0 if there was none, or
	// the negative error.
	int put(const char *name, const char *value, int flags = 0)
	{
		struct simple_xattr *old = simple_xattr_set(&xs, name, value, value ? strlen(value) : 0, flags);
		// An error pointer is not null, so it must be sorted out before old is counted as a
		// replaced record or freed.
		if (IS_ERR(old))
			return (int)PTR_ERR(old);
		int replaced = old ? 1 : 0;
		// The displaced record belongs to the caller once simple_xattr_set returns it.
		simple_xattr_free(old);
		return replaced;
	}
	// Errors are turned into text such as "<-61>" for -ENODATA, so one string comparison covers
	// both a value and a failure.
	std::string value(const char *name)
	{
		char buf[32];
		int n = simple_xattr_get(&xs, name, buf, sizeof(buf));
		return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
	}
};

TEST_F(store, set_replace_and_remove)
{
	EXPECT_EQ(put("user.a", "1", XATTR_REPLACE), -ENODATA);
	EXPECT_EQ(value("user.a"), "<-61>") << "store unchanged";
	EXPECT_EQ(put("user.a", nullptr), 0) << "removing a missing name: nothing, no error";
	EXPECT_EQ(put("user.a", "1"), 0);
	EXPECT_EQ(put("user.a", "2", XATTR_CREATE), -EEXIST);
	EXPECT_EQ(value("user.a"), "1");
	EXPECT_EQ(put("user.a", "22"), 1) << "the old record comes back";
	EXPECT_EQ(value("user.a"), "22");
	char small[1];
	EXPECT_EQ(simple_xattr_get(&xs, "user.a", small, 1), -ERANGE);
	EXPECT_EQ(simple_xattr_get(&xs, "user.a", nullptr, 0), 2);
	EXPECT_EQ(put("user.a", nullptr), 1);
	EXPECT_EQ(value("user.a"), "<-61>");
	// 10 is the value size and 6 the length of "user.a" without its NUL; the 40 does not depend on
	// either.
	EXPECT_EQ(simple_xattr_space("user.a", 10), 40u + 10 + 6);
}

TEST_F(store, many_names_stay_in_byte_order)
{
	std::vector<std::string> all;
	// 37 is odd and so shares no factor with 64: the numbers 0 to 63 each turn up once, in the
	// scattered order 0, 37, 10, 47 and so on.
	for (int i = 0; i < 64; i++)
		all.push_back("user.k" + std::to_string((i * 37) % 64));
	for (auto &n : all)
		ASSERT_EQ(put(n.c_str(), "v"), 0);
	// Replacing in place and erasing keep the tree whole.
	for (int i = 0; i < 64; i += 3)
		ASSERT_EQ(put(all[(size_t)i].c_str(), i % 2 ? nullptr : "w"), 1);
	// The loop above removed the odd multiples of 3 (3, 9, ... 63, eleven in all) and gave the
	// even ones a new value, so 53 names remain.
	std::vector<std::string> kept;
	for (int i = 0; i < 64; i++)
		if (i % 3 || i % 2 == 0)
			kept.push_back(all[(size_t)i]);
	// Byte order is not number order: "user.k10" sorts before "user.k2".
	std::sort(kept.begin(), kept.end());

	// With a zeroed inode and super block no ACL names join the listing, which then holds just the
	// store's records.
	struct inode inode = {};
	struct super_block sb = {};
	inode.i_super = &sb;
	char buf[2048];
	ssize_t n = simple_xattr_list(&inode, &xs, buf, sizeof(buf));
	ASSERT_GT(n, 0);
	std::vector<std::string> listed;
	for (ssize_t at = 0; at < n; at += (ssize_t)strlen(buf + at) + 1)
		listed.push_back(buf + at);
	EXPECT_EQ(listed, kept);
	EXPECT_EQ(simple_xattr_list(&inode, &xs, nullptr, 0), n);
	EXPECT_EQ(simple_xattr_list(&inode, &xs, buf, (size_t)n - 1), -ERANGE);
}

} // namespace
