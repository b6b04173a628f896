// The start-up code's path operations on the initial root (tmpfs): names
// made, changed and removed relative to the working directory, mounts on
// names, and the working and root directory changes.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/stat.h>
#include <zelvo/time.h>
#include <zelvo/sched.h>
#include <zelvo/kdev_t.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include <uapi/mount.h>

namespace {

// The tests change the root and working directory of the running task, which later tests share;
// both are saved with a reference and put back. Names made in tmpfs are not all removed, so each
// test uses names of its own.
struct init_paths : ::testing::Test {
	struct path saved_root{}, saved_pwd{};
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
	}
	// The fs struct takes references of its own when the paths are set, so the ones taken in SetUp
	// are dropped afterwards, not before.
	void TearDown() override
	{
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		ktest_vfs_settle();
	}
	static struct vfs_kstat stat_of(const char *name, int flags = AT_SYMLINK_NOFOLLOW)
	{
		struct vfs_kstat st = {};
		EXPECT_EQ(init_stat(name, &st, flags), 0) << name;
		return st;
	}
};

} // namespace

TEST_F(init_paths, names_are_made_changed_and_removed_relative_to_the_working_directory)
{
	ASSERT_EQ(init_mkdir("/ip", 0755), 0);
	ASSERT_EQ(init_chdir("/ip"), 0);
	EXPECT_EQ(init_mkdir("sub", 0750), 0);
	EXPECT_EQ(stat_of("/ip/sub").mode, S_IFDIR | 0750);
	EXPECT_EQ(init_mkdir("sub", 0750), -EEXIST);

	// Nodes only: a regular file or directory mode is refused, nothing made.
	EXPECT_EQ(init_mknod("file", S_IFREG | 0644, 0), -EINVAL);
	EXPECT_EQ(init_mknod("dir", S_IFDIR | 0755, 0), -EINVAL);
	struct vfs_kstat st;
	EXPECT_EQ(init_stat("file", &st, 0), -ENOENT);
	EXPECT_EQ(init_stat("dir", &st, 0), -ENOENT);
	// Devices decode the 32-bit user encoding; FIFOs get no number.
	EXPECT_EQ(init_mknod("con", S_IFCHR | 0600, 0x501), 0);
	EXPECT_EQ(stat_of("con").rdev, MKDEV(5, 1));
	// Bits 0 to 7 hold the low byte of the minor, bits 8 to 19 the major and the bits above the
	// rest of the minor. 0x45, 300 << 8 and 0x12300 << 12 make 0x12312c45; likewise 0x501 above is
	// major 5, minor 1.
	EXPECT_EQ(init_mknod("big", S_IFBLK | 0600, (0x12345 & 0xff) | (300 << 8) | ((0x12345 & ~0xff) << 12)), 0);
	EXPECT_EQ(stat_of("big").rdev, MKDEV(300, 0x12345));
	EXPECT_EQ(init_mknod("fifo", S_IFIFO | 0644, 0x501), 0);
	EXPECT_EQ(stat_of("fifo").rdev, 0u);

	// Links: a hard link counts, a symbolic one is followed unless asked not to.
	EXPECT_EQ(init_link("fifo", "sub/fifo2"), 0);
	EXPECT_EQ(stat_of("fifo").nlink, 2u);
	EXPECT_EQ(init_symlink("con", "lnk"), 0);
	EXPECT_EQ(stat_of("lnk").mode & S_IFMT, S_IFLNK);
	EXPECT_EQ(stat_of("lnk", 0).mode, S_IFCHR | 0600);

	// Owners and modes: through the link, or of the link itself.
	EXPECT_EQ(init_chown("lnk", 5, 6, 0), 0);
	EXPECT_EQ(stat_of("con").uid, 5u);
	// con keeps uid 5 below, which shows that the call reached the link and did not follow it.
	EXPECT_EQ(init_chown("lnk", 7, 8, AT_SYMLINK_NOFOLLOW), 0);
	EXPECT_EQ(stat_of("lnk").uid, 7u);
	EXPECT_EQ(stat_of("con").uid, 5u);
	EXPECT_EQ(init_chmod("lnk", 0640), 0);
	EXPECT_EQ(stat_of("con").mode, S_IFCHR | 0640);

	// The first entry is the access time and the second the modification time.
	struct timespec64 ts[2] = {{1000, 5}, {2000, 7}};
	EXPECT_EQ(init_utimes("fifo", ts), 0);
	EXPECT_EQ(stat_of("fifo").mtime.tv_sec, 2000);
	EXPECT_EQ(stat_of("fifo").atime.tv_sec, 1000);
	EXPECT_EQ(init_eaccess("fifo"), 0);
	EXPECT_EQ(init_eaccess("nothing"), -ENOENT);

	// sub still holds fifo2; removing that also takes the link count of fifo from 2 back to 1.
	EXPECT_EQ(init_rmdir("sub"), -ENOTEMPTY);
	EXPECT_EQ(init_unlink("sub/fifo2"), 0);
	EXPECT_EQ(stat_of("fifo").nlink, 1u);
	EXPECT_EQ(init_rmdir("sub"), 0);
	EXPECT_EQ(init_unlink("sub"), -ENOENT);
	EXPECT_EQ(init_chdir("con"), -ENOTDIR);
}

TEST_F(init_paths, mounts_on_names_and_links_stay_within_one_mount)
{
	ASSERT_EQ(init_mkdir("/mnt_a", 0755), 0);
	ASSERT_EQ(init_mknod("/outside", S_IFIFO | 0644, 0), 0);
	EXPECT_EQ(init_mount("none", "/mnt_a", "nosuchfs", 0, nullptr), -ENODEV);
	ASSERT_EQ(init_mount("none", "/mnt_a", "tmpfs", 0, nullptr), 0);
	ASSERT_EQ(init_mknod("/mnt_a/inside", S_IFIFO | 0644, 0), 0);
	// Both names are on tmpfs, but on two mounts, and a hard link cannot cross from one to the
	// other in either direction.
	EXPECT_EQ(init_link("/mnt_a/inside", "/again"), -EXDEV);
	EXPECT_EQ(init_link("/outside", "/mnt_a/again"), -EXDEV);
	EXPECT_EQ(init_link("/mnt_a/inside", "/mnt_a/again"), 0);

	// Only a mount's root unmounts; afterwards the directory shows through.
	EXPECT_EQ(init_umount("/outside", 0), -EINVAL);
	EXPECT_EQ(init_umount("/mnt_a", 0), 0);
	struct vfs_kstat st;
	EXPECT_EQ(init_stat("/mnt_a/inside", &st, 0), -ENOENT);
	// /mnt_a is a plain directory of the root mount again, so a second unmount is refused like the
	// one of /outside.
	EXPECT_EQ(init_umount("/mnt_a", 0), -EINVAL);
}

TEST_F(init_paths, changing_root_needs_the_capability)
{
	ASSERT_EQ(init_mkdir("/jail", 0755), 0);
	ASSERT_EQ(init_mkdir("/jail/in", 0755), 0);
	{
		as_user nobody(0, 0, 0);
		EXPECT_EQ(init_chroot("/jail"), -EPERM);
		// The name is looked up before the capability is checked, so a missing one gives -ENOENT
		// even here.
		EXPECT_EQ(init_chroot("/nowhere"), -ENOENT);
	}
	ASSERT_EQ(init_chroot("/jail"), 0);
	// Absolute names now start in the new root.
	struct vfs_kstat st;
	EXPECT_EQ(init_stat("/in", &st, 0), 0);
	EXPECT_EQ(init_stat("/jail", &st, 0), -ENOENT);
}

TEST_F(init_paths, three_dups_give_descriptors_0_1_and_2)
{
	struct files_struct *saved = current->files;
	// A copy of the initial table, where 0 to 2 are expected to be free, so the descriptors
	// installed here do not touch the task's own table.
	current->files = dup_fd(&init_files, nullptr);
	ASSERT_FALSE(IS_ERR(current->files));
	ASSERT_EQ(init_mknod("/dupme", S_IFIFO | 0600, 0), 0);
	struct file *f = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(init_dup(f), 0);
	for (unsigned int fd = 0; fd < 3; fd++)
		EXPECT_EQ(task_lookup_fd_rcu(current, fd), f) << fd;
	EXPECT_EQ(task_lookup_fd_rcu(current, 3), nullptr);
	// Each init_dup took a reference of its own. This drops the opener's, and putting the table
	// closes the three descriptors.
	fput(f);
	put_files_struct(current->files);
	current->files = saved;
	flush_delayed_fput();
}
