// Access control lists: the little-endian attribute format and its id
// mapping, validation, setting and reading through the attribute calls,
// chmod and create masking, and the permission test.
#include <string>
#include <vector>
#include "fs/xattr_env.h"
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/fs.h>
#include "support/kuserns.h"

namespace {

// One plain entry type serves both forms of an ACL. acl_value turns a list of entries into
// attribute bytes and make_acl into a kernel object, while entries_of turns an object back into a
// list that can be compared. The first tests call the conversion, validation and permission
// functions directly; the later ones go through the attribute calls on a file tree and check the
// inode's mode and cached ACLs. Ids in attribute bytes belong to the caller's user namespace, ids
// in objects are kernel ids. Each object that a test obtains has to be released by it.
struct ent {
	u16 tag, perm;
	u32 id;
};

// The attribute value: version 2, then the entries, little-endian.
std::string acl_value(std::vector<ent> entries, u32 version = 2)
{
	std::string v;
	// Low byte first, whatever the host's order: le(0x12345678, 4) appends 78 56 34 12.
	auto le = [&](u32 x, int n) {
		for (int i = 0; i < n; i++)
			v.push_back((char)(x >> (8 * i)));
	};
	// A 4-byte header and 8 bytes per entry, so n entries give 4 + 8n bytes; the sizes expected
	// below, such as 44 for five entries, follow from this.
	le(version, 4);
	for (auto &e : entries) {
		le(e.tag, 2);
		le(e.perm, 2);
		le(e.id, 4);
	}
	return v;
}

// Entries are stored as given, with no check of order, tags or permissions, so that tests can
// build malformed lists. The caller owns the result.
struct posix_acl *make_acl(std::vector<ent> entries)
{
	struct posix_acl *acl = posix_acl_alloc((u32)entries.size(), GFP_KERNEL);
	for (size_t i = 0; i < entries.size(); i++)
		acl->acl_entries[i] = {(s16)entries[i].tag, entries[i].perm, entries[i].id};
	return acl;
}

// The entries are copied, so the list stays usable after the ACL is released.
std::vector<ent> entries_of(const struct posix_acl *acl)
{
	std::vector<ent> v;
	for (u32 i = 0; i < acl->acl_count; i++)
		v.push_back({(u16)acl->acl_entries[i].e_tag, acl->acl_entries[i].e_perm, acl->acl_entries[i].e_id});
	return v;
}

// Lets EXPECT_EQ compare whole vectors of entries.
bool operator==(const ent &a, const ent &b) { return a.tag == b.tag && a.perm == b.perm && a.id == b.id; }

// The undefined id, all bits set, carried by entries that name no particular user or group.
constexpr u32 NOID = 0xffffffff;

struct acl_format : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
};

TEST_F(acl_format, byte_exact_vectors_through_a_user_namespace)
{
	// The first namespace shifts ids by 100000, so its id 5 is kernel id 100005; the second starts
	// elsewhere and has no name for that id.
	mapped_ns ns(100000), other(200000);
	// The user-obj id is ignored on input and written back as undefined.
	std::string in = acl_value({{ACL_USER_OBJ, 7, 0x12345678}, {ACL_USER, 6, 5}, {ACL_GROUP_OBJ, 5, NOID},
				    {ACL_GROUP, 4, 7}, {ACL_MASK, 6, NOID}, {ACL_OTHER, 4, NOID}});
	// Written by hand to check acl_value itself: 4 bytes of version and two entries of 8 bytes
	// make 20.
	const unsigned char head[] = {0x02, 0, 0, 0, 0x01, 0, 0x07, 0, 0x78, 0x56, 0x34, 0x12, 0x02, 0, 0x06, 0, 0x05, 0, 0, 0};
	ASSERT_EQ(in.substr(0, sizeof(head)), std::string((const char *)head, sizeof(head)));

	struct posix_acl *acl = posix_acl_from_xattr(&ns.ns, in.data(), in.size());
	ASSERT_FALSE(IS_ERR_OR_NULL(acl));
	std::vector<ent> want = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 100005}, {ACL_GROUP_OBJ, 5, NOID},
				 {ACL_GROUP, 4, 100007}, {ACL_MASK, 6, NOID}, {ACL_OTHER, 4, NOID}};
	EXPECT_EQ(entries_of(acl), want);

	char out[64];
	// A null buffer with size 0 asks for the space needed: 4 + 6 * 8 = 52.
	ASSERT_EQ(posix_acl_to_xattr(&ns.ns, acl, nullptr, 0), 52);
	ASSERT_EQ(posix_acl_to_xattr(&ns.ns, acl, out, sizeof(out)), 52);
	EXPECT_EQ(std::string(out, 52), acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 5}, {ACL_GROUP_OBJ, 5, NOID},
						   {ACL_GROUP, 4, 7}, {ACL_MASK, 6, NOID}, {ACL_OTHER, 4, NOID}}));
	ASSERT_EQ(posix_acl_to_xattr(&init_user_ns, acl, out, sizeof(out)), 52);
	// Bytes 12 to 19 are the second entry, after the header and the first one. The id bytes a5 86
	// 01 00 are 0x186a5, which is 100005. The length is given because the literal contains zero
	// bytes.
	EXPECT_EQ(std::string(out + 12, 8), std::string("\x02\x00\x06\x00\xa5\x86\x01\x00", 8)) << "kernel id 100005";
	ASSERT_EQ(posix_acl_to_xattr(&other.ns, acl, out, sizeof(out)), 52);
	// Offset 16 is the id field of the second entry, past its tag and permissions.
	EXPECT_EQ(std::string(out + 16, 4), std::string(4, '\xff')) << "unmapped there";
	// One byte too few is an error, not a shortened value.
	EXPECT_EQ(posix_acl_to_xattr(&ns.ns, acl, out, 51), -ERANGE);
	posix_acl_release(acl);
}

TEST_F(acl_format, parse_errors)
{
	mapped_ns ns(100000);
	// One entry makes 12 bytes. The cases cut it inside the entry (8), add a byte (13) and cut it
	// inside the header (3); a header with no entries is valid and means no ACL.
	std::string one = acl_value({{ACL_USER_OBJ, 7, 0}});
	struct {
		std::string value;
		long expect; // 0: an ACL, 1: none
	} cases[] = {
		{one, 0},
		{acl_value({}), 1},
		{one.substr(0, 8), -EINVAL},
		{one + "x", -EINVAL},
		{one.substr(0, 3), -EINVAL},
		{acl_value({{ACL_USER_OBJ, 7, 0}}, 1), -EOPNOTSUPP},
		{acl_value({{0x40, 7, 0}}), -EINVAL},
		{acl_value({{ACL_GROUP, 7, 5000}}), -EINVAL}, // no mapping in the namespace
	};
	for (auto &c : cases) {
		struct posix_acl *acl = posix_acl_from_xattr(&ns.ns, c.value.data(), c.value.size());
		// Folds the three possible results into one number: the error code, 0 for an ACL, or 1 for
		// a null pointer.
		long got = IS_ERR(acl) ? PTR_ERR(acl) : acl ? 0 : 1;
		EXPECT_EQ(got, c.expect) << c.value.size();
		if (!IS_ERR_OR_NULL(acl))
			posix_acl_release(acl);
	}
	EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(&ns.ns, nullptr, 12)), -EINVAL);
}

TEST_F(acl_format, validation)
{
	mapped_ns ns(100000);
	// The rows vary one valid list. Entries must come in the order owner, named users, owning
	// group, named groups, mask, other; a named entry requires a mask; the owner entry may not
	// repeat; permissions stay within 7; and the entry for others must be present. Ids are kernel
	// ids here, so 100001 is mapped in the namespace and 5 is not.
	struct {
		std::vector<ent> acl;
		int expect;
	} cases[] = {
		{{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}}, 0},
		{{{ACL_USER_OBJ, 7, 0}, {ACL_USER, 7, 100001}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}}, -EINVAL},
		{{{ACL_USER_OBJ, 7, 0}, {ACL_USER, 7, 100001}, {ACL_GROUP_OBJ, 5, 0}, {ACL_MASK, 7, 0}, {ACL_OTHER, 0, 0}},
		 0},
		{{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_GROUP, 5, 100002}, {ACL_MASK, 7, 0}, {ACL_OTHER, 0, 0}},
		 0},
		{{{ACL_USER_OBJ, 7, 0}, {ACL_USER, 7, 5}, {ACL_GROUP_OBJ, 5, 0}, {ACL_MASK, 7, 0}, {ACL_OTHER, 0, 0}},
		 -EINVAL}, // kernel id 5 has no mapping in ns
		{{{ACL_GROUP_OBJ, 5, 0}, {ACL_USER_OBJ, 7, 0}, {ACL_OTHER, 0, 0}}, -EINVAL},
		{{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}, {ACL_MASK, 7, 0}}, -EINVAL},
		{{{ACL_USER_OBJ, 7, 0}, {ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}}, -EINVAL},
		{{{ACL_USER_OBJ, 8, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}}, -EINVAL},
		{{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}}, -EINVAL},
		{{}, -EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct posix_acl *acl = make_acl(cases[i].acl);
		EXPECT_EQ(posix_acl_valid(&ns.ns, acl), cases[i].expect) << "case " << i;
		posix_acl_release(acl);
	}
}

TEST_F(acl_format, permission_test_with_groups)
{
	// Built by hand with just the fields this test sets: owner 0, group 50 and a super block that
	// supplies the user namespace.
	struct inode inode = {};
	struct super_block sb = {};
	sb.s_user_ns = &init_user_ns;
	inode.i_super = &sb;
	inode.i_owner_uid = 0;
	inode.i_owner_gid = 50;
	struct posix_acl *acl = make_acl({{ACL_USER_OBJ, 0, NOID}, {ACL_USER, 4, 1001}, {ACL_GROUP_OBJ, 4, NOID},
					  {ACL_GROUP, 6, 60}, {ACL_MASK, 6, NOID}, {ACL_OTHER, 6, NOID}});
	// User 1001 shows that the first matching class decides: its own entry has 4, so writing fails
	// although group 60 has 6. In the same way the owner, uid 0, is refused by its empty entry
	// despite being in group 60.
	struct {
		kuid_t uid;
		std::vector<kgid_t> groups;
		int want;
		int expect;
	} cases[] = {
		{1000, {50, 60}, PERM_WRITE, 0},	    // the second matching group grants
		{1000, {50}, PERM_WRITE, -EACCES},	    // matched, none grants: other is not asked
		{1000, {50}, PERM_READ, 0},
		{1000, {}, PERM_WRITE | PERM_READ, 0},	    // no group matches: other
		{1001, {60}, PERM_READ, 0},		    // the named user decides first
		{1001, {60}, PERM_WRITE, -EACCES},
		{0, {60}, PERM_READ, -EACCES},		    // the owner entry grants nothing
	};
	for (auto &c : cases) {
		// Group 7777 appears in no entry, so a group match can come only from the list installed
		// below.
		as_user u(c.uid, 7777, 0);
		struct group_info *gi = groups_alloc((int)c.groups.size());
		for (size_t i = 0; i < c.groups.size(); i++)
			gi->gid[i] = c.groups[i];
		// Group lookup is a binary search, so an unsorted list could miss a member.
		groups_sort(gi);
		// The credentials' reference to the old list is dropped before the pointer is replaced;
		// the new list then belongs to the credentials.
		put_group_info(u.c->group_info);
		u.c->group_info = gi;
		EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &inode, acl, c.want), c.expect)
			<< c.uid << " " << c.groups.size() << " " << c.want;
	}
	posix_acl_release(acl);
	acl = make_acl({{ACL_USER_OBJ, 7, NOID}, {0x40, 7, NOID}});
	{
		as_user u(1000, 7777, 0);
		// Uid 1000 is not the owner, so the walk goes past the first entry and reaches the unknown
		// tag.
		EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &inode, acl, PERM_READ), -EIO);
	}
	posix_acl_release(acl);
}

/* ---- Through the attribute calls ---- */

using acl_calls = xattr_tree_test;

const char ACCESS[] = "system.posix_acl_access", DEFAULT[] = "system.posix_acl_default";

TEST_F(acl_calls, mode_equivalent_acl_sets_the_mode_only)
{
	struct inode *file = inode_of("/file");
	// Owner 6, group 4 and other 0 say no more than mode 0640 does.
	ASSERT_EQ(set("/file", ACCESS, acl_value({{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_OTHER, 0, NOID}})),
		  0);
	EXPECT_EQ(file->i_mode, S_IFREG | 0640);
	EXPECT_EQ(file->i_acl_access, nullptr) << "nothing stored";
	EXPECT_EQ(get("/file", ACCESS, 100), -ENODATA);
}

TEST_F(acl_calls, set_read_and_remove)
{
	struct inode *file = inode_of("/file");
	// The named user has 6 but the mask is 4, so its effective permission is 6 & 4 = 4, read
	// alone.
	std::string v = acl_value({{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 4, NOID},
				   {ACL_MASK, 4, NOID}, {ACL_OTHER, 0, NOID}});
	EXPECT_EQ(set("/file", ACCESS, acl_value({{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 4, NOID},
						 {ACL_OTHER, 0, NOID}})),
		  -EINVAL)
		<< "a named user needs a mask";
	ASSERT_EQ(set("/file", ACCESS, v), 0);
	EXPECT_EQ(file->i_mode, S_IFREG | 0640) << "the group bits show the mask";
	std::string out;
	// Size 0 returns the length needed, 4 + 5 * 8 = 44, and a buffer one byte shorter fails.
	EXPECT_EQ(get("/file", ACCESS, 0), 44);
	EXPECT_EQ(get("/file", ACCESS, 43), -ERANGE);
	EXPECT_EQ(get("/file", ACCESS, 44, &out), 44);
	EXPECT_EQ(out, v);

	// The ACL is in force: the named user reads through the mask, never writes.
	{
		as_user u(1000, 1000, 0);
		EXPECT_EQ(inode_permission(&nop_mnt_idmap, file, PERM_READ), 0);
		EXPECT_EQ(inode_permission(&nop_mnt_idmap, file, PERM_WRITE), -EACCES);
	}
	{
		// Uid 1001 has no entry of its own and falls to the last one, which grants nothing.
		as_user u(1001, 1001, 0);
		EXPECT_EQ(inode_permission(&nop_mnt_idmap, file, PERM_READ), -EACCES);
	}

	// Only the owner may change it.
	{
		as_user u(1000, 1000, 0);
		EXPECT_EQ(set("/file", ACCESS, v), -EPERM);
	}
	ASSERT_EQ(set("/file", ACCESS, acl_value({})), 0) << "no entries: removal";
	EXPECT_EQ(get("/file", ACCESS, 100), -ENODATA);
	// Set again so that the removal call below has an ACL to remove.
	ASSERT_EQ(set("/file", ACCESS, v), 0);
	EXPECT_EQ(remove("/file", ACCESS), 0);
	EXPECT_EQ(get("/file", ACCESS, 100), -ENODATA);
	EXPECT_EQ(set("/file", ACCESS, acl_value({{ACL_USER_OBJ, 6, NOID}}, 1)), -EOPNOTSUPP);
}

TEST_F(acl_calls, default_acls_belong_to_directories)
{
	// The same kind of three-entry list that becomes a plain mode as an access ACL is stored as it
	// is when set as a default.
	std::string d = acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_OTHER, 5, NOID}});
	EXPECT_EQ(set("/file", DEFAULT, d), -EACCES);
	EXPECT_EQ(remove("/file", DEFAULT), 0) << "nothing to remove";
	ASSERT_EQ(set("/dir", DEFAULT, d), 0);
	std::string out;
	EXPECT_EQ(get("/dir", DEFAULT, 100, &out), (long)d.size());
	EXPECT_EQ(out, d);
	ASSERT_EQ(set("/dir", DEFAULT, acl_value({})), 0);
	EXPECT_EQ(get("/dir", DEFAULT, 100), -ENODATA);
}

TEST_F(acl_calls, chmod_moves_the_group_bits_into_the_mask)
{
	ASSERT_EQ(set("/file", ACCESS,
		      acl_value({{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_MASK, 6, NOID},
				 {ACL_OTHER, 4, NOID}})),
		  0);
	struct path p = tree.walk("/file");
	// Mode 0750 gives the owner 7, the mask 5 and others 0. The owning group keeps 4 and the named
	// user keeps 6, though the new mask leaves that user 6 & 5 = 4.
	ASSERT_EQ(chmod_common(&p, 0750), 0);
	// Returns a reference of its own, so it is released separately from the path.
	struct posix_acl *acl = get_cached_acl(p.dentry->d_inode, ACL_TYPE_ACCESS);
	ASSERT_FALSE(IS_ERR_OR_NULL(acl));
	std::vector<ent> want = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 4, NOID},
				 {ACL_MASK, 5, NOID}, {ACL_OTHER, 0, NOID}};
	EXPECT_EQ(entries_of(acl), want);
	EXPECT_EQ(p.dentry->d_inode->i_mode, S_IFREG | 0750);
	posix_acl_release(acl);
	path_put(&p);
}

TEST_F(acl_calls, creation_inherits_the_default_acl)
{
	auto mknod = [](const char *name, umode_t mode) { return mknod_by_name(AT_FDCWD, getname_kernel(name), mode, 0); };
	// Without a default ACL the umask applies.
	ASSERT_EQ(mknod("/dir/plain", S_IFREG | 0666), 0);
	// 0666 with the bits of umask 022 removed is 0644.
	EXPECT_EQ(inode_of("/dir/plain")->i_mode, S_IFREG | 0644);

	ASSERT_EQ(set("/dir", DEFAULT, acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_OTHER, 5, NOID}})),
		  0);
	// With this umask the file would end up as 0600. The 0644 below comes from the default ACL
	// instead: 7, 5 and 5 each limited by the requested 6 give 6, 4 and 4.
	current->fs->umask = 077; // a default ACL takes the umask's place
	ASSERT_EQ(mknod("/dir/a", S_IFREG | 0666), 0);
	struct inode *a = inode_of("/dir/a");
	EXPECT_EQ(a->i_mode, S_IFREG | 0644);
	EXPECT_EQ(a->i_acl_access, nullptr) << "said by the mode: no ACL";
	// A regular file cannot hold a default ACL, so none is inherited.
	EXPECT_EQ(a->i_acl_default, nullptr);

	std::string d = acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 7, NOID},
				   {ACL_MASK, 5, NOID}, {ACL_OTHER, 5, NOID}});
	ASSERT_EQ(set("/dir", DEFAULT, d), 0);
	ASSERT_EQ(mknod("/dir/b", S_IFREG | 0666), 0);
	struct inode *b = inode_of("/dir/b");
	EXPECT_EQ(b->i_mode, S_IFREG | 0644) << "the mask limits the group bits";
	struct posix_acl *acl = get_cached_acl(b, ACL_TYPE_ACCESS);
	ASSERT_FALSE(IS_ERR_OR_NULL(acl));
	// The requested 0666 limits the owner (7 to 6), the mask (5 to 4) and others (5 to 4). The
	// group entry and the named user keep 7, since the mask already restricts them.
	std::vector<ent> want = {{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 7, NOID},
				 {ACL_MASK, 4, NOID}, {ACL_OTHER, 4, NOID}};
	EXPECT_EQ(entries_of(acl), want);
	posix_acl_release(acl);

	ASSERT_EQ(mkdir_by_name(AT_FDCWD, getname_kernel("/dir/sub2"), 0777), 0);
	std::string out;
	EXPECT_EQ(get("/dir/sub2", DEFAULT, 100, &out), (long)d.size());
	EXPECT_EQ(out, d) << "a new directory inherits the default itself";
	// Requested 0777 limited by owner 7, mask 5 and other 5 gives 0755; the umask of 077 is still
	// set and plays no part.
	EXPECT_EQ(inode_of("/dir/sub2")->i_mode, S_IFDIR | 0755);
}

TEST_F(acl_calls, acls_need_the_super_block_flag)
{
	struct path p = tree.walk("/file");
	struct super_block *sb = p.dentry->d_inode->i_super;
	// Clears the flag on the whole file system, not just this file, which is why it is set again
	// before the test ends.
	sb->s_flags &= ~SB_POSIXACL;
	EXPECT_EQ(set("/file", ACCESS, acl_value({{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_OTHER, 0, NOID}})),
		  -EOPNOTSUPP);
	EXPECT_EQ(get("/file", ACCESS, 100), -EOPNOTSUPP);
	std::string out;
	EXPECT_EQ(list("/file", 100, &out), 0) << "no ACL names listed";
	sb->s_flags |= SB_POSIXACL;
	path_put(&p);
}

} // namespace
