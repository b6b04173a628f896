// Id-mapped mounts: the identity mapping, translations through a user
// namespace's maps both ways, unmapped ids, reference counts and the
// owner check; with the capability rules on inode owners built on them.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/fs.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/user_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "support/kuserns.h"

namespace {

struct idmap : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
};

TEST_F(idmap, identity)
{
	mapped_ns fs(100000);
	for (struct user_namespace *fs_ns : {&init_user_ns, &fs.ns}) {
		EXPECT_EQ(make_vfsuid(&nop_mnt_idmap, fs_ns, 1234), 1234U);
		EXPECT_EQ(make_vfsgid(&nop_mnt_idmap, fs_ns, 99), 99U);
		EXPECT_EQ(from_vfsuid(&nop_mnt_idmap, fs_ns, 5), 5U);
		EXPECT_EQ(from_vfsgid(&nop_mnt_idmap, fs_ns, 6), 6U);
	}
	mnt_idmap_put(&nop_mnt_idmap);
	EXPECT_EQ(mnt_idmap_get(&nop_mnt_idmap), &nop_mnt_idmap);
	EXPECT_EQ(nop_mnt_idmap.owner, &init_user_ns) << "never counted, never freed";
	EXPECT_EQ(refcount_read(&nop_mnt_idmap.count), 1);
}

TEST_F(idmap, translations)
{
	mapped_ns owner(200000);
	struct mnt_idmap *m = alloc_mnt_idmap(&owner.ns);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_EQ(atomic_read(&owner.ns.ns.count), 2);

	// A file system of the initial namespace shown through the mapping.
	EXPECT_EQ(make_vfsuid(m, &init_user_ns, 7), 200007U);
	EXPECT_EQ(from_vfsuid(m, &init_user_ns, 200007), 7U);
	EXPECT_EQ(make_vfsgid(m, &init_user_ns, 8), 200008U);
	EXPECT_EQ(from_vfsgid(m, &init_user_ns, 200008), 8U);
	// Ids outside the owner's map have no mapping either way.
	EXPECT_EQ(make_vfsuid(m, &init_user_ns, 5000), INVALID_VFSUID);
	EXPECT_EQ(from_vfsuid(m, &init_user_ns, 5), INVALID_UID);
	EXPECT_EQ(make_vfsgid(m, &init_user_ns, 5000), INVALID_VFSGID);
	EXPECT_EQ(from_vfsgid(m, &init_user_ns, 5), INVALID_GID);

	// A file system of its own namespace: its ids first go up to the initial one.
	mapped_ns fs(300000);
	EXPECT_EQ(make_vfsuid(m, &fs.ns, 300010), 200010U);
	EXPECT_EQ(from_vfsuid(m, &fs.ns, 200010), 300010U);
	EXPECT_EQ(make_vfsuid(m, &fs.ns, 10), INVALID_VFSUID) << "not a kernel id of the fs namespace";
	// The mapping's own namespace as the file system's: identity.
	EXPECT_EQ(make_vfsuid(m, &owner.ns, 10), 10U);

	struct super_block sb = {};
	sb.s_user_ns = &owner.ns;
	EXPECT_FALSE(check_fsmapping(m, &sb)) << "the owner's own map is refused";
	sb.s_user_ns = &init_user_ns;
	EXPECT_TRUE(check_fsmapping(m, &sb));

	EXPECT_EQ(mnt_idmap_get(m), m);
	mnt_idmap_put(m);
	EXPECT_EQ(atomic_read(&owner.ns.ns.count), 2);
	mnt_idmap_put(m);
	EXPECT_EQ(atomic_read(&owner.ns.ns.count), 1) << "the last put drops the namespace";
}

TEST_F(idmap, inode_owners_for_the_capability_rules)
{
	struct super_block *sb = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(sb));
	struct inode *inode = new_inode(sb);
	mapped_ns ns(0);

	inode->i_owner_uid = 10;
	inode->i_owner_gid = 20;
	EXPECT_TRUE(cap_inode_owner_mapped(&ns.ns, &nop_mnt_idmap, inode));
	inode->i_owner_gid = 5000;
	EXPECT_FALSE(cap_inode_owner_mapped(&ns.ns, &nop_mnt_idmap, inode)) << "only the group lacks a mapping";

	struct cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(set_create_files_as(c, inode), 0);
	EXPECT_EQ(c->fsuid, 10U);
	EXPECT_EQ(c->fsgid, 5000U);
	inode->i_owner_uid = INVALID_UID;
	c->fsuid = 1;
	EXPECT_EQ(set_create_files_as(c, inode), -EINVAL);
	EXPECT_EQ(c->fsuid, 1U) << "unchanged";
	abort_creds(c);

	iput(inode);
	ktest_fs_umount(sb);
	ktest_run_tasks();
	rcu_test_end_grace_period();
	ktest_run_tasks();
}

} // namespace
