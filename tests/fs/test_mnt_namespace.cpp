// Mount namespaces and the unmount paths they need: copies of the tree for
// a new namespace (root and working directory moved onto the copies,
// locked trees for a less privileged owner), the last reference taking the
// tree down, setns, private subtrees, detaching what is mounted on a
// removed directory, expiry passes and shrinkable submounts.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/ns_common.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/mount.h>
#include "../../fs/mount.h"

// Builds mount namespaces directly with copy_mnt_ns and checks how their trees are copied, locked,
// joined and taken down. Tests mount a tmpfs on a directory of its own, find it with mount_at and
// recognise its clone in another namespace with copy_of, which compares super blocks. The active
// count of the super block, taken before and after, shows whether mounts were really released.
// That release may be deferred, so ktest_vfs_settle comes before such a check, and tests unmount
// what they mounted because later ones share the boot tree.
int setns_run(struct namespace_common *ns, struct pid *pid, unsigned int flags);

namespace {

struct mnt_ns_test : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		// Child user namespaces need their caches.
		static bool caches;
		// The caches are created once per program run, even if the suite is set up again.
		if (!caches) {
			caches = true;
			uid_cache_init();
			user_ns_cache_init();
		}
	}
	void TearDown() override { ktest_vfs_settle(); }

	static struct mount *mount_at(const char *name)
	{
		struct vfsmount *m = ktest_mount_root_at(name);
		// Gives null when nothing is mounted at the name. The lookup counts as a use of the mount,
		// which matters to the expiry test.
		return m ? real_mount(m) : nullptr;
	}
	static int tmpfs_on(const char *dir)
	{
		// The result is ignored because the directory may already exist; if it is missing, the
		// mount below fails and reports it.
		init_mkdir(dir, 0755);
		return init_mount("tmpfs", dir, "tmpfs", 0, nullptr);
	}
	// The mount of ns whose instance is sb's, or null.
	static struct mount *copy_of(struct mnt_namespace *ns, struct super_block *sb)
	{
		struct mount *m;
		list_for_each_entry(m, &ns->list, mnt_list)
			if (m->mnt.mnt_sb == sb)
				return m;
		return nullptr;
	}
};

} // namespace

TEST_F(mnt_ns_test, copies_move_root_and_pwd_and_the_last_put_unmounts)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	EXPECT_EQ(init_mnt_ns.seq, 2u) << "the boot namespace takes the first number";
	EXPECT_NE(init_mnt_ns.ns.inum, 0u);
	EXPECT_EQ(copy_mnt_ns(0, ns, ns->user_ns, nullptr), ns) << "without the flag: shared";
	// The call without the flag returned the same namespace with one more reference, which is
	// dropped here.
	put_mnt_ns(ns);

	ASSERT_EQ(tmpfs_on("/cp"), 0);
	struct mount *orig = mount_at("/cp");
	ASSERT_NE(orig, nullptr);
	struct super_block *sb = orig->mnt.mnt_sb;
	int active = atomic_read(&sb->s_active);

	// A separate copy, so that moving root and working directory does not affect the running task.
	struct fs_struct *fs = copy_fs_struct(current->fs);
	ASSERT_NE(fs, nullptr);
	struct path pwd;
	ASSERT_EQ(kern_path("/cp", WALK_FOLLOW, &pwd), 0);
	set_fs_pwd(fs, &pwd);
	// Drops the reference from the lookup; fs keeps its own.
	path_put(&pwd);

	struct mnt_namespace *a = copy_mnt_ns(DUP_NEWNS, ns, ns->user_ns, fs);
	ASSERT_FALSE(IS_ERR(a));
	struct mnt_namespace *b = copy_mnt_ns(DUP_NEWNS, ns, ns->user_ns, nullptr);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_GT(a->seq, 2u);
	EXPECT_GT(b->seq, a->seq) << "newer namespaces get larger numbers";
	EXPECT_FALSE(is_anon_ns(a));
	EXPECT_EQ(a->mounts, ns->mounts);

	struct mount *copy = copy_of(a, sb);
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, orig);
	EXPECT_EQ(copy->mnt_ns, a);
	EXPECT_EQ(fs->root.mnt, &a->root->mnt) << "the root moved onto the copy";
	EXPECT_EQ(fs->pwd.mnt, &copy->mnt) << "the working directory too";
	// One more for the clone in a and one for the clone in b.
	EXPECT_EQ(atomic_read(&sb->s_active), active + 2) << "each copy holds the instance";

	// Freed first, because its root and working directory still hold mounts of a.
	free_fs_struct(fs);
	put_mnt_ns(a);
	put_mnt_ns(b);
	ktest_vfs_settle();
	EXPECT_EQ(atomic_read(&sb->s_active), active) << "the last put took both trees down";
	EXPECT_EQ(mount_at("/cp"), orig) << "the original tree is untouched";
	EXPECT_EQ(init_umount("/cp", 0), 0);
}

TEST_F(mnt_ns_test, a_less_privileged_owner_gets_a_locked_tree)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	ASSERT_EQ(tmpfs_on("/lk"), 0);
	// Makes this mount read-only, so that the copy has a set flag to lock; noexec stays clear for
	// the opposite check below.
	ASSERT_EQ(init_mount(nullptr, "/lk", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
	struct super_block *sb = mount_at("/lk")->mnt.mnt_sb;

	struct cred *c = prepare_creds();
	ASSERT_EQ(user_ns_create(c), 0);
	// The credentials exist just to create the user namespace. An own reference is taken before
	// they are dropped.
	struct user_namespace *owner = get_user_ns(c->user_ns);
	abort_creds(c);
	struct mnt_namespace *a = copy_mnt_ns(DUP_NEWNS, ns, owner, nullptr);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a->user_ns, owner);
	// Visits the whole copied tree, root included; next_mnt gives null after the last mount.
	for (struct mount *m = a->root; m; m = next_mnt(m, a->root))
		EXPECT_TRUE(m->mnt.mnt_flags & MNT_LOCKED) << m->mnt_devname;
	struct mount *copy = copy_of(a, sb);
	ASSERT_NE(copy, nullptr);
	EXPECT_TRUE(copy->mnt.mnt_flags & MNT_LOCK_READONLY);
	EXPECT_TRUE(copy->mnt.mnt_flags & MNT_LOCK_ATIME);
	EXPECT_FALSE(copy->mnt.mnt_flags & MNT_LOCK_NOEXEC) << "only flags that are set are locked";
	put_mnt_ns(a);
	put_user_ns(owner);
	ktest_vfs_settle();
	EXPECT_EQ(init_umount("/lk", 0), 0);
}

TEST_F(mnt_ns_test, setns_into_the_own_namespace_resets_root_and_pwd)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	ASSERT_EQ(tmpfs_on("/sn"), 0);
	// Gives the task its own fs_struct before the working directory changes, so no other task
	// sharing the old one is moved.
	ASSERT_EQ(unshare_fs_struct(), 0);
	ASSERT_EQ(init_chdir("/sn"), 0);

	EXPECT_EQ(setns_run(&ns->ns, nullptr, DUP_NEWUTS), -EINVAL) << "flags of another kind";
	{
		as_user u(1000, 1000, 0);
		EXPECT_EQ(setns_run(&ns->ns, nullptr, 0), -EPERM);
	}
	ASSERT_EQ(setns_run(&ns->ns, nullptr, 0), 0);
	EXPECT_EQ(current->nsproxy->mnt_ns, ns);
	// The working directory was /sn and is now the root of the namespace. This also stops it from
	// keeping /sn busy for the unmount at the end.
	EXPECT_EQ(current->fs->pwd.mnt, &ns->root->mnt);
	EXPECT_EQ(current->fs->pwd.dentry, ns->root->mnt.mnt_root);
	EXPECT_EQ(current->fs->root.mnt, &ns->root->mnt);

	struct mnt_namespace *anon = alloc_mnt_ns(&init_user_ns, true);
	ASSERT_FALSE(IS_ERR(anon));
	EXPECT_TRUE(is_anon_ns(anon));
	EXPECT_EQ(setns_run(&anon->ns, nullptr, 0), -EINVAL) << "anonymous namespaces are not joined";
	put_mnt_ns(anon);
	EXPECT_EQ(init_umount("/sn", 0), 0);
}

TEST_F(mnt_ns_test, mount_subtree_finds_a_name_and_leaves_no_mount)
{
	ASSERT_EQ(tmpfs_on("/ms"), 0);
	ASSERT_EQ(init_mkdir("/ms/inner", 0755), 0);
	struct mount *src = mount_at("/ms");
	struct super_block *sb = src->mnt.mnt_sb;
	int active = atomic_read(&sb->s_active);

	struct mount *m = clone_mnt(src, src->mnt.mnt_root, 0);
	ASSERT_FALSE(IS_ERR(m));
	// The clone is consumed even when the name is not found, so there is nothing to put here and
	// the next call needs a new clone.
	EXPECT_EQ(mount_subtree(&m->mnt, "nowhere"), ERR_PTR(-ENOENT));
	ktest_vfs_settle();
	EXPECT_EQ(atomic_read(&sb->s_active), active) << "the private tree is gone";

	m = clone_mnt(src, src->mnt.mnt_root, 0);
	ASSERT_FALSE(IS_ERR(m));
	struct dentry *d = mount_subtree(&m->mnt, "inner");
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_STREQ((const char *)d->d_name.name, "inner");
	ktest_vfs_settle();
	EXPECT_EQ(atomic_read(&sb->s_active), active + 1) << "the caller holds the instance";
	// On success the super block comes back with s_umount held for writing and one active
	// reference. The lock is released first, then the dentry, and the active reference last.
	up_write(&sb->s_umount);
	dput(d);
	deactivate_super(sb);
	EXPECT_EQ(init_umount("/ms", 0), 0);
}

TEST_F(mnt_ns_test, removing_a_mount_point_detaches_the_copies_elsewhere)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	ASSERT_EQ(tmpfs_on("/dm"), 0);
	struct super_block *sb = mount_at("/dm")->mnt.mnt_sb;
	// Made while /dm is mounted, so the other namespace has a mount of its own on the same
	// directory.
	struct mnt_namespace *other = copy_mnt_ns(DUP_NEWNS, ns, ns->user_ns, nullptr);
	ASSERT_FALSE(IS_ERR(other));
	unsigned int before = other->mounts;
	ASSERT_NE(copy_of(other, sb), nullptr);

	// Gone here; the directory is free to remove, and its copy elsewhere leaves with it.
	ASSERT_EQ(init_umount("/dm", 0), 0);
	// Removing the directory detaches the mount still on it in the other namespace, which
	// therefore has exactly one fewer.
	ASSERT_EQ(init_rmdir("/dm"), 0);
	EXPECT_EQ(other->mounts, before - 1);
	EXPECT_EQ(copy_of(other, sb), nullptr);
	put_mnt_ns(other);
}

TEST_F(mnt_ns_test, expiry_takes_two_unused_passes_and_shrinkable_submounts_go)
{
	LIST_HEAD(expiring);
	ASSERT_EQ(tmpfs_on("/ex"), 0);
	struct mount *m = mount_at("/ex");
	mnt_set_expiry(&m->mnt, &expiring);

	mark_mounts_for_expiry(&expiring);
	EXPECT_EQ(mount_at("/ex"), m) << "the first pass only marks";
	// The lookup above used it: the mark is gone again.
	mark_mounts_for_expiry(&expiring);
	EXPECT_EQ(mount_at("/ex"), m);
	// Clears the mark by hand so that the next two passes start from an unmarked mount. No lookup
	// may come between them, since it would count as a use.
	m->mnt_expiry_mark = 0;
	mark_mounts_for_expiry(&expiring);
	mark_mounts_for_expiry(&expiring);
	ktest_vfs_settle();
	EXPECT_EQ(mount_at("/ex"), nullptr) << "two passes without a use";
	EXPECT_TRUE(list_empty(&expiring));

	// An unused shrinkable child does not keep its parent busy.
	ASSERT_EQ(tmpfs_on("/sh"), 0);
	ASSERT_EQ(tmpfs_on("/sh/auto"), 0);
	ASSERT_EQ(tmpfs_on("/sh/pinned"), 0);
	// The flag is set directly on the mount, so /sh has one shrinkable child and one plain one.
	mount_at("/sh/auto")->mnt.mnt_flags |= MNT_SHRINKABLE;
	// The call fails and still has an effect: the unused shrinkable child is already gone, and
	// only the plain one keeps /sh busy.
	EXPECT_EQ(init_umount("/sh", 0), -EBUSY) << "a plain child still counts";
	EXPECT_EQ(mount_at("/sh/auto"), nullptr) << "the shrinkable one went before the test";
	EXPECT_EQ(init_umount("/sh/pinned", 0), 0);
	EXPECT_EQ(init_umount("/sh", 0), 0);
}
