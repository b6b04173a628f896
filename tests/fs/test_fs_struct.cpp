// The per-task root and working directory: a private copy after unsharing,
// the replacement of an old root everywhere, and a shared record's end.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/spinlock.h>
#include <zelvo/errno.h>
#include "../../fs/mount.h"

namespace {

struct fs_struct_test : ktest_tree_test {
	// The count is kept in the private mount around the vfsmount, which real_mount finds.
	static int mnt_count(struct vfsmount *m) { return real_mount(m)->mnt_count; }
};

} // namespace

TEST_F(fs_struct_test, unshare_leaves_the_former_sharers_alone)
{
	// Each walk returns a path with references of its own, dropped at the end; set_fs_pwd takes
	// further ones for the record.
	struct path dir = tree.walk("/dir"), sub = tree.walk("/dir/sub");
	set_fs_pwd(current->fs, &dir);
	EXPECT_TRUE(ktest_as_process([&] {
		// Another thread of the process shares the record.
		static struct task_struct other;
		struct fs_struct *shared = current->fs;
		other.fs = shared;
		// The use is counted by hand because the second task was not created by a fork. Without it
		// the record would not look shared and there would be nothing to separate.
		int users = ++shared->users;
		ASSERT_EQ(unshare_fs_struct(), 0);
		EXPECT_NE(current->fs, shared);
		EXPECT_EQ(shared->users, users - 1);
		EXPECT_EQ(current->fs->users, 1);
		EXPECT_EQ(current->fs->umask, shared->umask);
		// Moving the directory after the split shows that the two records no longer affect each
		// other.
		set_fs_pwd(current->fs, &sub);
		EXPECT_TRUE(path_equal(&shared->pwd, &dir)) << "the other thread's working directory";
		EXPECT_TRUE(path_equal(&current->fs->pwd, &sub));
		// This gives back the use added by hand; shared must not be touched afterwards.
		exit_fs(&other);
	}));
	path_put(&dir);
	path_put(&sub);
}

TEST_F(fs_struct_test, chroot_fs_refs_moves_roots_and_working_directories)
{
	struct path old_root = tree.walk("/dir"), new_root = tree.walk("/dir/sub"), other = tree.walk("/tmp");
	set_fs_root(current->fs, &old_root);
	set_fs_pwd(current->fs, &old_root);
	// The counts are taken after root and working directory were set, so they already include the
	// two references about to move.
	int old_count = d_count(old_root.dentry), new_count = d_count(new_root.dentry);
	int mounts = mnt_count(tree.a);
	u32 seq = current->fs->seq;

	chroot_fs_refs(&old_root, &new_root);
	EXPECT_TRUE(path_equal(&current->fs->root, &new_root));
	EXPECT_TRUE(path_equal(&current->fs->pwd, &new_root));
	EXPECT_EQ(d_count(new_root.dentry), new_count + 2);
	EXPECT_EQ(d_count(old_root.dentry), old_count - 2);
	// Both paths lie on the same mount, so the references gained and lost cancel out.
	EXPECT_EQ(mnt_count(tree.a), mounts);
	// An odd sequence means a writer is at work; even and larger means a finished change that
	// makes readers retry.
	EXPECT_EQ(current->fs->seq % 2, 0u);
	EXPECT_GT(current->fs->seq, seq) << "readers see the change";

	// Only what equals the old root moves.
	set_fs_pwd(current->fs, &other);
	// The arguments are swapped: the root equals the first path and moves back, while the working
	// directory at /tmp does not match and stays.
	chroot_fs_refs(&new_root, &old_root);
	EXPECT_TRUE(path_equal(&current->fs->root, &old_root));
	EXPECT_TRUE(path_equal(&current->fs->pwd, &other));
	path_put(&old_root);
	path_put(&new_root);
	path_put(&other);
}

TEST_F(fs_struct_test, a_shared_record_lives_until_both_threads_exit)
{
	struct path dir = tree.walk("/dir");
	struct fs_struct *fs = copy_fs_struct(current->fs);
	ASSERT_NE(fs, nullptr);
	set_fs_pwd(fs, &dir);
	// Taken after set_fs_pwd, so it includes the record's reference as well as the one from the
	// walk.
	int held = d_count(dir.dentry);
	static struct task_struct t1, t2;
	t1.fs = t2.fs = fs;
	// The copy is handed to two tasks, so its use count has to be set to match before either
	// exits.
	fs->users = 2;
	exit_fs(&t1);
	EXPECT_EQ(t1.fs, nullptr);
	EXPECT_EQ(fs->users, 1);
	EXPECT_EQ(d_count(dir.dentry), held) << "still held by the second thread";
	// The last exit frees the record and drops its directory reference, so only the dentry count,
	// held up by dir, can still be checked.
	exit_fs(&t2);
	EXPECT_EQ(d_count(dir.dentry), held - 1) << "freed with the last user";
	path_put(&dir);
}
