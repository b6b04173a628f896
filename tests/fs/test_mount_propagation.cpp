// Mount propagation: peer groups and their ids, slaves and their masters,
// the copies a mount gets under peers and slaves (in other namespaces too),
// what an unmount takes along or leaves, busy copies and the mount limit.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/mount.h>
#include "../../fs/mount.h"

namespace {

struct propagation : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void TearDown() override { ktest_vfs_settle(); }

	static struct mount *mount_at(const char *name)
	{
		struct vfsmount *m = ktest_mount_root_at(name);
		return m ? real_mount(m) : nullptr;
	}
	static int tmpfs_on(const char *dir)
	{
		init_mkdir(dir, 0755);
		return init_mount("tmpfs", dir, "tmpfs", 0, nullptr);
	}
	static int bind(const char *from, const char *to)
	{
		init_mkdir(to, 0755);
		return init_mount(from, to, nullptr, MS_BIND, nullptr);
	}
	static int make(const char *dir, unsigned long type) { return init_mount(nullptr, dir, nullptr, type, nullptr); }
	// The mount of ns (by its list) whose instance is sb's, or null.
	static struct mount *in_ns(struct mnt_namespace *ns, struct super_block *sb)
	{
		struct mount *m;
		list_for_each_entry(m, &ns->list, mnt_list)
			if (m->mnt.mnt_sb == sb)
				return m;
		return nullptr;
	}
	// The mount on (parent, name below parent's root), or null.
	static struct mount *child_at(struct mount *parent, const char *name)
	{
		struct mount *c;
		list_for_each_entry(c, &parent->mnt_mounts, mnt_child)
			if (!strcmp((const char *)c->mnt_mountpoint->d_name.name, name))
				return c;
		return nullptr;
	}
};

} // namespace

TEST_F(propagation, group_ids_are_freed_only_with_the_last_member)
{
	ASSERT_EQ(tmpfs_on("/gi"), 0);
	ASSERT_EQ(make("/gi", MS_SHARED), 0);
	struct mount *a = mount_at("/gi");
	int id = a->mnt_group_id;
	ASSERT_GT(id, 0);
	// The only member: its id is free again and the next group gets it.
	ASSERT_EQ(make("/gi", MS_PRIVATE), 0);
	EXPECT_EQ(a->mnt_group_id, 0);
	EXPECT_FALSE(IS_MNT_SHARED(a));
	ASSERT_EQ(make("/gi", MS_SHARED), 0);
	EXPECT_EQ(a->mnt_group_id, id);

	// One of two: the other keeps the group.
	ASSERT_EQ(bind("/gi", "/gib"), 0);
	struct mount *b = mount_at("/gib");
	EXPECT_EQ(b->mnt_group_id, id);
	ASSERT_EQ(make("/gi", MS_PRIVATE), 0);
	EXPECT_EQ(a->mnt_group_id, 0);
	EXPECT_EQ(b->mnt_group_id, id);
	EXPECT_TRUE(IS_MNT_SHARED(b));
	ASSERT_EQ(make("/gi", MS_SHARED), 0);
	EXPECT_NE(a->mnt_group_id, id) << "the id is still in use";
	EXPECT_EQ(init_umount("/gib", 0), 0);
	EXPECT_EQ(init_umount("/gi", 0), 0);
}

TEST_F(propagation, a_new_slave_hands_its_slaves_to_its_master)
{
	ASSERT_EQ(tmpfs_on("/ms"), 0);
	ASSERT_EQ(make("/ms", MS_SHARED), 0);
	ASSERT_EQ(bind("/ms", "/mss"), 0);
	ASSERT_EQ(make("/mss", MS_SLAVE), 0);
	struct mount *a = mount_at("/ms"), *s = mount_at("/mss");
	ASSERT_EQ(s->mnt_master, a);
	ASSERT_EQ(bind("/ms", "/msb"), 0);
	struct mount *b = mount_at("/msb");
	ASSERT_TRUE(mnt_peers(a, b));

	ASSERT_EQ(make("/ms", MS_SLAVE), 0);
	EXPECT_EQ(a->mnt_master, b) << "the peer with the same root";
	EXPECT_EQ(s->mnt_master, b);
	EXPECT_TRUE(list_empty(&a->mnt_slave_list));
	EXPECT_FALSE(IS_MNT_SHARED(a));
	EXPECT_EQ(a->mnt_group_id, 0);
	// Private leaves the master too.
	ASSERT_EQ(make("/ms", MS_PRIVATE), 0);
	EXPECT_EQ(a->mnt_master, nullptr);
	EXPECT_EQ(s->mnt_master, b);
	EXPECT_EQ(init_umount("/mss", 0), 0);
	EXPECT_EQ(init_umount("/msb", 0), 0);
	EXPECT_EQ(init_umount("/ms", 0), 0);
}

TEST_F(propagation, mounts_spread_to_peers_and_slaves_but_not_back)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	ASSERT_EQ(tmpfs_on("/pr"), 0);
	init_mkdir("/pr/x", 0755);
	init_mkdir("/pr/y", 0755);
	init_mkdir("/pr/d", 0755);
	init_mkdir("/pr/d/e", 0755);
	ASSERT_EQ(make("/pr", MS_SHARED), 0);
	ASSERT_EQ(bind("/pr", "/prs"), 0);
	ASSERT_EQ(make("/prs", MS_SLAVE), 0);
	// A peer showing only d.
	ASSERT_EQ(bind("/pr/d", "/prd"), 0);
	struct mount *a = mount_at("/pr"), *s = mount_at("/prs"), *d = mount_at("/prd");
	struct super_block *asb = a->mnt.mnt_sb;
	struct mnt_namespace *other = copy_mnt_ns(DUP_NEWNS, ns, ns->user_ns, nullptr);
	ASSERT_FALSE(IS_ERR(other));
	struct mount *peer = in_ns(other, asb);
	ASSERT_NE(peer, nullptr);
	ASSERT_TRUE(mnt_peers(a, peer));
	unsigned int other_before = other->mounts;

	ASSERT_EQ(init_mount("tmpfs", "/pr/x", "tmpfs", 0, nullptr), 0);
	struct super_block *xsb = mount_at("/pr/x")->mnt.mnt_sb;
	struct mount *in_other = child_at(peer, "x");
	ASSERT_NE(in_other, nullptr);
	EXPECT_EQ(in_other->mnt.mnt_sb, xsb);
	EXPECT_EQ(in_other->mnt_ns, other);
	// The peer and the copy of the slave there.
	EXPECT_EQ(other->mounts, other_before + 2);
	ASSERT_NE(child_at(s, "x"), nullptr);
	EXPECT_EQ(child_at(s, "x")->mnt.mnt_sb, xsb);
	EXPECT_TRUE(mnt_peers(child_at(s, "x")->mnt_master, mount_at("/pr/x"))) << "the slave's copy receives from x's group";
	EXPECT_EQ(child_at(d, "x"), nullptr) << "outside the peer's root";

	// Inside d's root: d gets it at its own place.
	ASSERT_EQ(init_mount("tmpfs", "/pr/d/e", "tmpfs", 0, nullptr), 0);
	ASSERT_NE(child_at(d, "e"), nullptr);
	EXPECT_EQ(child_at(d, "e")->mnt.mnt_sb, mount_at("/pr/d/e")->mnt.mnt_sb);

	// Nothing goes from the slave back to the master.
	ASSERT_EQ(init_mount("tmpfs", "/prs/y", "tmpfs", 0, nullptr), 0);
	EXPECT_EQ(child_at(a, "y"), nullptr);
	EXPECT_EQ(child_at(peer, "y"), nullptr);

	// An unmount spreads the same way.
	EXPECT_EQ(init_umount("/pr/x", 0), 0);
	EXPECT_EQ(child_at(peer, "x"), nullptr);
	EXPECT_EQ(child_at(s, "x"), nullptr);
	EXPECT_EQ(other->mounts, other_before + 3) << "only e's copies are left there";
	put_mnt_ns(other);
	EXPECT_EQ(init_umount("/prd", MNT_DETACH), 0);
	EXPECT_EQ(init_umount("/prs", MNT_DETACH), 0);
	EXPECT_EQ(init_umount("/pr", MNT_DETACH), 0);
}

TEST_F(propagation, unmount_leaves_copies_in_use_and_slides_toppers_down)
{
	ASSERT_EQ(tmpfs_on("/pu"), 0);
	init_mkdir("/pu/m", 0755);
	init_mkdir("/pu/n", 0755);
	ASSERT_EQ(make("/pu", MS_SHARED), 0);
	ASSERT_EQ(bind("/pu", "/pub"), 0);
	struct mount *b = mount_at("/pub");

	// m's copy under the peer gets a child of its own: it stays.
	ASSERT_EQ(init_mount("tmpfs", "/pu/m", "tmpfs", 0, nullptr), 0);
	struct mount *mcopy = child_at(b, "m");
	ASSERT_NE(mcopy, nullptr);
	ASSERT_EQ(make("/pub/m", MS_PRIVATE), 0);
	init_mkdir("/pub/m/c", 0755);
	ASSERT_EQ(init_mount("tmpfs", "/pub/m/c", "tmpfs", 0, nullptr), 0);
	EXPECT_EQ(init_umount("/pu/m", 0), 0);
	EXPECT_EQ(child_at(b, "m"), mcopy);
	EXPECT_EQ(child_at(mount_at("/pu"), "m"), nullptr);

	// n's copy is covered by a topper only: the copy goes, the topper takes its place.
	ASSERT_EQ(init_mount("tmpfs", "/pu/n", "tmpfs", 0, nullptr), 0);
	ASSERT_EQ(make("/pub/n", MS_PRIVATE), 0);
	ASSERT_EQ(init_mount("tmpfs", "/pub/n", "tmpfs", 0, nullptr), 0);
	struct mount *topper = mount_at("/pub/n");
	ASSERT_NE(topper->mnt_parent, b);
	EXPECT_EQ(init_umount("/pu/n", 0), 0);
	EXPECT_EQ(child_at(b, "n"), topper);
	EXPECT_EQ(topper->mnt_parent, b);
	EXPECT_EQ(mount_at("/pub/n"), topper);

	EXPECT_EQ(init_umount("/pub", MNT_DETACH), 0);
	EXPECT_EQ(init_umount("/pu", MNT_DETACH), 0);
}

TEST_F(propagation, a_working_directory_in_a_slave_copy_keeps_the_mount_busy)
{
	ASSERT_EQ(tmpfs_on("/pw"), 0);
	init_mkdir("/pw/m", 0755);
	ASSERT_EQ(make("/pw", MS_SHARED), 0);
	ASSERT_EQ(bind("/pw", "/pws"), 0);
	ASSERT_EQ(make("/pws", MS_SLAVE), 0);
	ASSERT_EQ(init_mount("tmpfs", "/pw/m", "tmpfs", 0, nullptr), 0);
	ASSERT_NE(child_at(mount_at("/pws"), "m"), nullptr);

	ASSERT_EQ(init_chdir("/pws/m"), 0);
	EXPECT_EQ(init_umount("/pw/m", 0), -EBUSY);
	ASSERT_EQ(init_chdir("/"), 0);
	EXPECT_EQ(init_umount("/pw/m", 0), 0);
	EXPECT_EQ(child_at(mount_at("/pws"), "m"), nullptr);
	EXPECT_EQ(init_umount("/pws", 0), 0);
	EXPECT_EQ(init_umount("/pw", 0), 0);
}

TEST_F(propagation, a_full_namespace_fails_the_whole_mount)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	ASSERT_EQ(tmpfs_on("/pn"), 0);
	init_mkdir("/pn/x", 0755);
	ASSERT_EQ(make("/pn", MS_SHARED), 0);
	ASSERT_EQ(bind("/pn", "/pnb"), 0);
	ASSERT_EQ(bind("/pn", "/pnc"), 0);
	ASSERT_TRUE(mnt_peers(mount_at("/pn"), mount_at("/pnc")));
	// The lowest free group id, learnt by taking it and giving it back.
	ASSERT_EQ(tmpfs_on("/pn/x"), 0);
	ASSERT_EQ(make("/pn/x", MS_SHARED), 0);
	int next_id = mount_at("/pn/x")->mnt_group_id;
	ASSERT_EQ(init_umount("/pn/x", MNT_DETACH), 0);
	ASSERT_EQ(child_at(mount_at("/pnb"), "x"), nullptr);
	unsigned int saved = sysctl_mount_max, before = ns->mounts;

	// Room for the mount and one copy, not for the second copy.
	sysctl_mount_max = before + 2;
	EXPECT_EQ(init_mount("tmpfs", "/pn/x", "tmpfs", 0, nullptr), -ENOSPC);
	sysctl_mount_max = saved;
	EXPECT_EQ(ns->mounts, before);
	EXPECT_EQ(ns->pending_mounts, 0u);
	for (const char *p : {"/pn", "/pnb", "/pnc"})
		EXPECT_EQ(child_at(mount_at(p), "x"), nullptr) << p;
	// Nothing of the failed attempt holds a group id.
	ASSERT_EQ(init_mount("tmpfs", "/pn/x", "tmpfs", 0, nullptr), 0);
	EXPECT_EQ(mount_at("/pn/x")->mnt_group_id, next_id);
	EXPECT_EQ(init_umount("/pn/x", 0), 0);
	EXPECT_EQ(init_umount("/pnc", 0), 0);
	EXPECT_EQ(init_umount("/pnb", 0), 0);
	EXPECT_EQ(init_umount("/pn", 0), 0);
}
