// The init thread's last steps before the first program: the console as
// descriptors 0 to 2, and the choice between the unpacked root and a real
// one.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

// Calls the boot steps that open the console and settle the root, then inspects the task's
// descriptor table, the log and the panic text. Each test runs on its own copy of the initial
// descriptor table, so descriptors 0 to 2 start empty and opening them leaves the test process's
// own table alone.
struct init_thread : ::testing::Test {
	struct files_struct *saved = nullptr;
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		init_mkdir("/dev", 0755);
		init_mkdir("/root", 0700);
	}
	void SetUp() override
	{
		saved = current->files;
		current->files = dup_fd(&init_files, nullptr);
		ASSERT_FALSE(IS_ERR(current->files));
	}
	void TearDown() override
	{
		// Dropping the copy closes the files a test opened. Their final release is deferred, so it
		// is flushed before the file system is settled.
		put_files_struct(current->files);
		current->files = saved;
		flush_delayed_fput();
		ktest_vfs_settle();
	}
};

} // namespace

TEST_F(init_thread, the_console_becomes_descriptors_0_1_and_2)
{
	{
		KlogCapture log;
		// The result is ignored: the node may not exist, and only its absence matters.
		init_unlink("/dev/console");
		open_initial_console();
		EXPECT_TRUE(log.contains("Warning: unable to open an initial console.")) << log.joined();
		EXPECT_EQ(task_lookup_fd_rcu(current, 0), nullptr);
	}
	// A node that opens: the terminal layer is not built, so the test gives
	// the node file operations of its own.
	static const struct file_operations console_fops = {};
	// 0x501 is major 5, minor 1.
	ASSERT_EQ(init_mknod("/dev/console", S_IFCHR | 0600, 0x501), 0);
	struct path p;
	ASSERT_EQ(kern_path("/dev/console", 0, &p), 0);
	p.dentry->d_inode->i_fops = &console_fops;
	path_put(&p);
	KlogCapture log;
	open_initial_console();
	EXPECT_FALSE(log.contains("unable to open")) << log.joined();
	struct file *f = task_lookup_fd_rcu(current, 0);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(task_lookup_fd_rcu(current, 1), f);
	EXPECT_EQ(task_lookup_fd_rcu(current, 2), f);
	EXPECT_EQ(task_lookup_fd_rcu(current, 3), nullptr);
	// Opening gives one reference and the three descriptors add three; dropping the first leaves
	// 3.
	EXPECT_EQ(atomic_long_read(&f->f_count), 3) << "the opening reference was dropped";
	EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
	init_unlink("/dev/console");
}

TEST_F(init_thread, a_first_program_keeps_the_unpacked_root_and_none_mounts_a_real_one)
{
	// A FIFO is enough, as the program is only looked up here and not run.
	ASSERT_EQ(init_mknod("/init", S_IFIFO | 0755, 0), 0);
	ramdisk_init_program = "/init";
	{
		KlogCapture log;
		first_root_prepare();
		EXPECT_STREQ(ramdisk_init_program, "/init");
		EXPECT_TRUE(log.texts().empty()) << log.joined();
	}
	ASSERT_EQ(init_unlink("/init"), 0);
	std::string msg;
	KlogCapture log;
	// With the program gone its name is cleared and a real root is tried; no device is set, so
	// that panics.
	EXPECT_TRUE(ktest_catch_panic([] { first_root_prepare(); }, &msg));
	EXPECT_EQ(ramdisk_init_program, nullptr);
	EXPECT_EQ(msg, "VFS: Unable to mount root fs on unknown-block(0,0)");
	EXPECT_TRUE(log.contains("No filesystem could mount root, tried: ")) << log.joined();
	// The failed lookup cleared this global, so it is set again for later tests.
	ramdisk_init_program = "/init";
}
