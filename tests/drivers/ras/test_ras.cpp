// RAS consumer tracking: the debugfs file's open count, its empty content
// and mode, and the start-up's results without the directory or the file.
#include "support/kdebugfs.h"
#include "support/kboot.h"
#include "support/ktask.h"

#include <zelvo/fs.h>
#include <zelvo/ras.h>

namespace {

TEST(ras, daemon_active_counts_its_openers)
{
	ktest_vfs_boot();
	ktest_seq_boot();
	// Before debugfs is up there is no directory to make.
	EXPECT_EQ(ras_debugfs_init(), -ENOENT);
	EXPECT_EQ(ras_get_debugfs_root(), nullptr);
	EXPECT_EQ(ras_userspace_consumers(), 0);

	ktest_debugfs_start();
	ASSERT_EQ(ras_debugfs_init(), 0);
	ASSERT_NE(ras_get_debugfs_root(), nullptr);
	// The file exists already: a second one cannot be made.
	EXPECT_EQ(ras_add_daemon_trace(), -ENODEV);

	struct vfsmount *mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(mnt));
	struct dentry *d = debugfs_lookup("daemon_active", ras_get_debugfs_root());
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->d_inode->i_mode & 07777, 0400);

	struct path p = {mnt, d};
	struct file *a = dentry_open(&p, O_RDONLY, current_cred());
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(ras_userspace_consumers(), 1);
	struct file *b = dentry_open(&p, O_RDONLY, current_cred());
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(ras_userspace_consumers(), 2);

	loff_t pos = 0;
	EXPECT_EQ(a->f_op->read(a, (char __user *)HOST_USER_START, 4096, &pos), 0);
	EXPECT_EQ(ktest_debugfs_read(mnt, d), "");
	flush_delayed_fput();
	EXPECT_EQ(ras_userspace_consumers(), 2) << "the read's own open is closed again";

	fput(b);
	flush_delayed_fput();
	EXPECT_EQ(ras_userspace_consumers(), 1);
	fput(a);
	flush_delayed_fput();
	EXPECT_EQ(ras_userspace_consumers(), 0);
	dput(d);
}

} // namespace
