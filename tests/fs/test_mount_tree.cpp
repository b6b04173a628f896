// The mount tree as the mount and unmount calls change it: flag words,
// new, bind, moved and stacked mounts, flag changes, propagation types,
// the mount limit, and busy, expiring and lazy unmounts.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/stat.h>
#include <zelvo/sched.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include <uapi/mount.h>
#include "../../fs/mount.h"

namespace {

struct mount_tree : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void TearDown() override { ktest_vfs_settle(); }

	// The mount whose root name is (its flags and identity), or null.
	static struct mount *mount_at(const char *name)
	{
		struct vfsmount *m = ktest_mount_root_at(name);
		return m ? real_mount(m) : nullptr;
	}
	static bool exists(const char *name)
	{
		struct path p;
		if (kern_path(name, 0, &p))
			return false;
		path_put(&p);
		return true;
	}
	static void make_file(const char *name)
	{
		struct file *f = filp_open(name, O_RDWR | O_CREAT, 0644);
		ASSERT_FALSE(IS_ERR(f)) << name;
		fput(f);
		// The file lets go of its mount on the way back to user space.
		ktest_vfs_settle();
	}
	static int tmpfs_on(const char *dir, unsigned long flags = 0)
	{
		init_mkdir(dir, 0755);
		return init_mount("tmpfs", dir, "tmpfs", flags, nullptr);
	}
};

} // namespace

TEST_F(mount_tree, flag_words_are_decoded)
{
	// The old magic number is dropped: read-only stays.
	ASSERT_EQ(tmpfs_on("/fw", 0xC0ED0000UL | MS_RDONLY), 0);
	struct mount *m = mount_at("/fw");
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(m->mnt.mnt_flags & MNT_READONLY);
	EXPECT_TRUE(m->mnt.mnt_flags & MNT_RELATIME);
	EXPECT_EQ(init_umount("/fw", 0), 0);

	struct {
		unsigned long flags;
		int err;
	} bad[] = {
		{MS_NOUSER, -EINVAL},
		{MS_SHARED | MS_SLAVE, -EINVAL},
		{MS_PRIVATE | MS_NOSUID, -EINVAL},
	};
	init_mkdir("/fw2", 0755);
	for (auto &b : bad)
		EXPECT_EQ(init_mount("tmpfs", "/", "tmpfs", b.flags, nullptr), b.err) << b.flags;
	EXPECT_EQ(init_mount("tmpfs", "/fw2", nullptr, 0, nullptr), -EINVAL) << "no type";
	EXPECT_EQ(init_mount("tmpfs", "/fw2", "nosuchfs", 0, nullptr), -ENODEV);
	{
		as_user u(0, 0, 0);
		EXPECT_EQ(init_mount("tmpfs", "/fw2", "tmpfs", 0, nullptr), -EPERM);
	}
	EXPECT_EQ(mount_at("/fw2"), nullptr) << "no failed request left a mount";
}

TEST_F(mount_tree, stacked_moved_and_misplaced_mounts)
{
	ASSERT_EQ(tmpfs_on("/st"), 0);
	make_file("/st/lower");
	ASSERT_EQ(init_mount("tmpfs", "/st", "tmpfs", 0, nullptr), 0);
	// The second goes on top; the first stays beneath it.
	EXPECT_FALSE(exists("/st/lower"));
	struct mount *top = mount_at("/st");
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(top->mnt_parent->mnt.mnt_root, top->mnt_mountpoint);
	EXPECT_EQ(init_umount("/st", 0), 0);
	EXPECT_TRUE(exists("/st/lower"));

	// Moves: never inside itself; a directory never onto a file.
	ASSERT_EQ(init_mkdir("/st/in", 0755), 0);
	init_mkdir("/mv", 0755);
	EXPECT_EQ(init_mount("/st", "/st/in", nullptr, MS_MOVE, nullptr), -ELOOP);
	make_file("/plainfile");
	EXPECT_EQ(init_mount("/st", "/plainfile", nullptr, MS_MOVE, nullptr), -ENOTDIR);
	EXPECT_EQ(init_mount("/st", "/plainfile", nullptr, MS_BIND, nullptr), -ENOTDIR);
	EXPECT_EQ(init_mount("/st/in", "/mv", nullptr, MS_MOVE, nullptr), -EINVAL) << "not a mount's root";
	EXPECT_EQ(init_mount("/st", "/mv", nullptr, MS_MOVE, nullptr), 0);
	EXPECT_TRUE(exists("/mv/lower"));
	EXPECT_FALSE(exists("/st/lower"));
	EXPECT_EQ(init_umount("/mv", 0), 0);
}

// A new mount's place is locked on the top of its stack, and checked
// there before anything is attached.
TEST_F(mount_tree, the_place_of_a_mount_is_locked_on_the_top_of_its_stack)
{
	ASSERT_EQ(tmpfs_on("/lk"), 0);
	struct mount *lower = mount_at("/lk");
	ASSERT_EQ(init_mount("tmpfs", "/lk", "tmpfs", 0, nullptr), 0);
	struct mount *upper = mount_at("/lk");
	ASSERT_NE(lower, upper);
	ASSERT_EQ(init_mkdir("/lk/sub", 0755), 0);
	make_file("/lk/file");
	ASSERT_EQ(init_symlink("sub", "/lk/link"), 0);
	struct inode *top_dir = d_inode(upper->mnt.mnt_root);

	struct path p = {mntget(&lower->mnt), dget(lower->mnt.mnt_root)};
	struct mountpoint *mp = lock_mount(&p);
	ASSERT_FALSE(IS_ERR(mp));
	EXPECT_EQ(p.mnt, &upper->mnt) << "moved to the top";
	EXPECT_EQ(mp->m_dentry, upper->mnt.mnt_root);
	EXPECT_FALSE(down_write_trylock(&top_dir->i_rwsem)) << "the directory is locked";
	struct mount *same = clone_mnt(upper, upper->mnt.mnt_root, 0);
	ASSERT_FALSE(IS_ERR(same));
	EXPECT_EQ(do_add_mount(same, mp, &p, 0), -EBUSY) << "its own instance on its root";
	drop_copy(same);
	unlock_mount(mp);
	ASSERT_TRUE(down_write_trylock(&top_dir->i_rwsem)) << "let go";
	up_write(&top_dir->i_rwsem);
	path_put(&p);

	// Below the root: a symbolic link or a file as the new root is refused.
	ASSERT_EQ(kern_path("/lk/sub", 0, &p), 0);
	struct path link, file;
	ASSERT_EQ(kern_path("/lk/link", 0, &link), 0);
	ASSERT_EQ(kern_path("/lk/file", 0, &file), 0);
	mp = lock_mount(&p);
	ASSERT_FALSE(IS_ERR(mp));
	const struct {
		struct dentry *root;
		int err;
	} refused[] = {{link.dentry, -EINVAL}, {file.dentry, -ENOTDIR}};
	for (auto &r : refused) {
		struct mount *copy = clone_mnt(upper, r.root, 0);
		ASSERT_FALSE(IS_ERR(copy));
		EXPECT_EQ(do_add_mount(copy, mp, &p, 0), r.err);
		drop_copy(copy);
	}
	unlock_mount(mp);
	path_put(&link);
	path_put(&file);

	// A place on its way out gives -ENOENT and holds no lock.
	struct inode *sub = d_inode(p.dentry);
	p.dentry->d_flags |= DCACHE_CANT_MOUNT;
	EXPECT_EQ(lock_mount(&p), ERR_PTR(-ENOENT));
	p.dentry->d_flags &= ~DCACHE_CANT_MOUNT;
	ASSERT_TRUE(down_write_trylock(&sub->i_rwsem));
	up_write(&sub->i_rwsem);
	path_put(&p);
	EXPECT_EQ(init_umount("/lk", 0), 0);
	EXPECT_EQ(init_umount("/lk", 0), 0);
}

TEST_F(mount_tree, bind_copies_skip_unbindable_subtrees)
{
	ASSERT_EQ(tmpfs_on("/src"), 0);
	ASSERT_EQ(init_mkdir("/src/sub", 0755), 0);
	make_file("/src/top");
	ASSERT_EQ(init_mount("tmpfs", "/src/sub", "tmpfs", 0, nullptr), 0);
	make_file("/src/sub/inner");
	ASSERT_EQ(init_mkdir("/src/sub/deep", 0755), 0);
	ASSERT_EQ(init_mount("tmpfs", "/src/sub/deep", "tmpfs", 0, nullptr), 0);

	init_mkdir("/rb", 0755);
	init_mkdir("/nb", 0755);
	unsigned int before = current->nsproxy->mnt_ns->mounts;
	ASSERT_EQ(init_mount("/src", "/rb", nullptr, MS_BIND | MS_REC, nullptr), 0);
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before + 3);
	EXPECT_TRUE(exists("/rb/top"));
	EXPECT_TRUE(exists("/rb/sub/inner"));
	EXPECT_NE(mount_at("/rb/sub/deep"), nullptr);
	// Without MS_REC only the top is copied.
	ASSERT_EQ(init_mount("/src", "/nb", nullptr, MS_BIND, nullptr), 0);
	EXPECT_TRUE(exists("/nb/top"));
	EXPECT_FALSE(exists("/nb/sub/inner"));
	EXPECT_EQ(init_umount("/nb", 0), 0);
	EXPECT_EQ(init_umount("/rb", MNT_DETACH), 0);
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before);

	// An unbindable mount is left out with what hangs below it, and binds
	// of it are refused.
	ASSERT_EQ(init_mount(nullptr, "/src/sub", nullptr, MS_UNBINDABLE, nullptr), 0);
	EXPECT_EQ(init_mount("/src/sub", "/nb", nullptr, MS_BIND, nullptr), -EINVAL);
	ASSERT_EQ(init_mount("/src", "/rb", nullptr, MS_BIND | MS_REC, nullptr), 0);
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before + 1);
	EXPECT_TRUE(exists("/rb/sub"));
	EXPECT_FALSE(exists("/rb/sub/inner"));
	// Locked there, the whole copy is refused.
	struct mount *sub = mount_at("/src/sub");
	ASSERT_NE(sub, nullptr);
	sub->mnt.mnt_flags |= MNT_LOCKED;
	EXPECT_EQ(init_mount("/src", "/nb", nullptr, MS_BIND | MS_REC, nullptr), -EPERM);
	sub->mnt.mnt_flags &= ~MNT_LOCKED;
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before + 1);
	EXPECT_EQ(init_umount("/rb", 0), 0);
	EXPECT_EQ(init_umount("/src", MNT_DETACH), 0);
}

TEST_F(mount_tree, mount_max_refuses_and_leaves_nothing_pending)
{
	init_mkdir("/mm", 0755);
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	unsigned int saved = sysctl_mount_max;
	sysctl_mount_max = ns->mounts;
	EXPECT_EQ(init_mount("tmpfs", "/mm", "tmpfs", 0, nullptr), -ENOSPC);
	EXPECT_EQ(ns->pending_mounts, 0u);
	EXPECT_EQ(mount_at("/mm"), nullptr);
	sysctl_mount_max = ns->mounts + 1;
	EXPECT_EQ(init_mount("tmpfs", "/mm", "tmpfs", 0, nullptr), 0);
	EXPECT_EQ(ns->pending_mounts, 0u);
	sysctl_mount_max = saved;
	EXPECT_EQ(init_umount("/mm", 0), 0);
}

TEST_F(mount_tree, flag_changes_and_remounts)
{
	ASSERT_EQ(tmpfs_on("/fl", MS_NOATIME), 0);
	struct mount *m = mount_at("/fl");
	ASSERT_NE(m, nullptr);
	// A writer keeps a flag-only change to read-only off.
	struct file *f = filp_open("/fl/w", O_RDWR | O_CREAT, 0644);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(init_mount(nullptr, "/fl", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), -EBUSY);
	EXPECT_FALSE(m->mnt.mnt_flags & MNT_READONLY);
	EXPECT_FALSE(m->mnt.mnt_flags & MNT_WRITE_HOLD);
	fput(f);
	ktest_vfs_settle();
	ASSERT_EQ(init_mount(nullptr, "/fl", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
	EXPECT_TRUE(m->mnt.mnt_flags & MNT_READONLY);
	EXPECT_TRUE(m->mnt.mnt_flags & MNT_NOATIME) << "the access-time bits stay";
	EXPECT_TRUE(IS_ERR(filp_open("/fl/x", O_RDWR | O_CREAT, 0644)));
	// A remount of the instance with no access-time rule keeps the mount's.
	ASSERT_EQ(init_mount(nullptr, "/fl", nullptr, MS_REMOUNT, nullptr), 0);
	EXPECT_FALSE(m->mnt.mnt_flags & MNT_READONLY);
	EXPECT_TRUE(m->mnt.mnt_flags & MNT_NOATIME);
	ASSERT_EQ(init_mount(nullptr, "/fl", nullptr, MS_REMOUNT | MS_STRICTATIME, nullptr), 0);
	EXPECT_FALSE(m->mnt.mnt_flags & MNT_ATIME_MASK);
	EXPECT_EQ(init_mount(nullptr, "/fl/w", nullptr, MS_REMOUNT, nullptr), -EINVAL) << "not a mount's root";
	EXPECT_EQ(init_umount("/fl", 0), 0);
}

TEST_F(mount_tree, unmounting_busy_expiring_and_lazy)
{
	ASSERT_EQ(tmpfs_on("/um"), 0);
	EXPECT_EQ(init_umount("/um", 0x10), -EINVAL);
	EXPECT_EQ(init_umount("/um", MNT_EXPIRE | MNT_DETACH), -EINVAL);
	// Expiry: the first request marks, the second unmounts; a use between re-arms.
	EXPECT_EQ(init_umount("/um", MNT_EXPIRE), -EAGAIN);
	struct path p;
	ASSERT_EQ(kern_path("/um", WALK_FOLLOW, &p), 0);
	path_put(&p);
	EXPECT_EQ(init_umount("/um", MNT_EXPIRE), -EAGAIN);
	EXPECT_EQ(init_umount("/um", MNT_EXPIRE), 0);
	EXPECT_EQ(mount_at("/um"), nullptr);

	// A working directory inside keeps it busy, for expiry too.
	ASSERT_EQ(tmpfs_on("/um"), 0);
	struct path pwd;
	get_fs_pwd(current->fs, &pwd);
	ASSERT_EQ(init_chdir("/um"), 0);
	EXPECT_EQ(init_umount("/um", 0), -EBUSY);
	EXPECT_EQ(init_umount("/um", MNT_EXPIRE), -EBUSY);
	set_fs_pwd(current->fs, &pwd);
	path_put(&pwd);
	EXPECT_EQ(init_umount("/um", 0), 0);

	// Lazy: a tree with a submount goes at once; a user inside keeps it
	// until it lets go.
	ASSERT_EQ(tmpfs_on("/lz"), 0);
	ASSERT_EQ(init_mkdir("/lz/sub", 0755), 0);
	ASSERT_EQ(init_mount("tmpfs", "/lz/sub", "tmpfs", 0, nullptr), 0);
	make_file("/lz/sub/kept");
	struct file *f = filp_open("/lz/sub/kept", O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	struct super_block *sb = f->f_path.mnt->mnt_sb;
	EXPECT_EQ(init_umount("/lz", 0), -EBUSY);
	unsigned int before = current->nsproxy->mnt_ns->mounts;
	EXPECT_EQ(init_umount("/lz", MNT_DETACH), 0);
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before - 2);
	EXPECT_EQ(mount_at("/lz"), nullptr);
	EXPECT_FALSE(exists("/lz/sub/kept"));
	ktest_vfs_settle();
	EXPECT_GT(atomic_read(&sb->s_active), 0) << "the open file keeps its mount";
	EXPECT_EQ(file_inode(f)->i_super, sb);
	fput(f);
	ktest_vfs_settle();
	EXPECT_EQ(init_umount("/lz", 0), -EINVAL) << "the directory is no mount point any more";
}

TEST_F(mount_tree, pivot_root_swaps_the_root_mount)
{
	ASSERT_EQ(tmpfs_on("/pr"), 0);
	ASSERT_EQ(init_mkdir("/pr/new", 0755), 0);
	make_file("/pr/marker");
	ASSERT_EQ(init_mount("tmpfs", "/pr/new", "tmpfs", 0, nullptr), 0);
	ASSERT_EQ(init_mkdir("/pr/new/old", 0755), 0);

	struct path saved_root, saved_pwd, pr, nr, od;
	get_fs_root(current->fs, &saved_root);
	get_fs_pwd(current->fs, &saved_pwd);
	ASSERT_EQ(kern_path("/pr", WALK_FOLLOW, &pr), 0);
	set_fs_root(current->fs, &pr);
	set_fs_pwd(current->fs, &pr);
	path_put(&pr);

	// The root itself as the new root: busy, or refused when locked.
	ASSERT_EQ(kern_path("/", WALK_FOLLOW, &nr), 0);
	ASSERT_EQ(kern_path("/new/old", WALK_FOLLOW, &od), 0);
	EXPECT_EQ(path_pivot_root(&nr, &od), -EBUSY);
	real_mount(nr.mnt)->mnt.mnt_flags |= MNT_LOCKED;
	EXPECT_EQ(path_pivot_root(&nr, &od), -EINVAL);
	real_mount(nr.mnt)->mnt.mnt_flags &= ~MNT_LOCKED;
	path_put(&nr);
	path_put(&od);
	struct path sub;
	ASSERT_EQ(kern_path("/new/old", WALK_FOLLOW, &sub), 0);
	ASSERT_EQ(kern_path("/new/old", WALK_FOLLOW, &od), 0);
	EXPECT_EQ(path_pivot_root(&sub, &od), -EINVAL) << "the new root is no mount's root";
	path_put(&sub);

	ASSERT_EQ(kern_path("/new", WALK_FOLLOW, &nr), 0);
	EXPECT_EQ(path_pivot_root(&nr, &od), 0);
	path_put(&nr);
	path_put(&od);
	// Root and working directory moved to the new root; the old one is at /old.
	struct path r;
	get_fs_root(current->fs, &r);
	EXPECT_EQ(r.dentry, r.mnt->mnt_root);
	EXPECT_TRUE(exists("/old/marker"));
	EXPECT_FALSE(exists("/marker"));
	EXPECT_NE(mount_at("/old"), nullptr);
	EXPECT_TRUE(exists("/old/new"));
	EXPECT_EQ(mount_at("/old/new"), nullptr) << "the new root's old place is a plain directory again";
	struct path pwd;
	get_fs_pwd(current->fs, &pwd);
	EXPECT_TRUE(path_equal(&pwd, &r));
	path_put(&pwd);
	path_put(&r);

	set_fs_root(current->fs, &saved_root);
	set_fs_pwd(current->fs, &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
	EXPECT_EQ(init_umount("/pr", MNT_DETACH), 0);
}
