// Debugfs: start-up by the switch, creation and its errors, the mount
// options on the shared super block, rename, recursive removal that waits
// for a read in progress (on kernel threads) and fails later operations of
// the open file, and the value files' formats, tables and writes.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"

#include <zelvo/debugfs.h>
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/sysfs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <zelvo/seq_file.h>
#include <zelvo/completion.h>
#include <zelvo/stat.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <arch/uaccess.h>

namespace {

// One scratch area serves both reads and writes, so each call of the helpers below overwrites what
// the last one left there.
char __user *ubuf() { return (char __user *)HOST_USER_START; }

// The suite shares one mount, so entries outlive a test unless it removes them. Tests therefore
// use different top-level names and put global settings back when done.
class debugfs : public ::testing::Test {
protected:
	static struct vfsmount *mnt;
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		if (!kernel_kobj)
			ASSERT_EQ(kernel_sysfs_init(), 0);
		// The refused set-up can be tried just once per process, before the successful one,
		// because debugfs stays registered afterwards.
		if (!debugfs_initialized()) {
			// Without the mount permit nothing is registered.
			debugfs_permits = DBGFS_PERMIT_API;
			EXPECT_EQ(debugfs_fs_setup(), -EPERM);
			EXPECT_TRUE(IS_ERR(debugfs_create_dir("early", nullptr)));
			// The API permit is set, so creation isn't refused with -EPERM; it fails with -ENOENT
			// because no file system is registered yet.
			EXPECT_EQ(PTR_ERR(debugfs_create_dir("early", nullptr)), -ENOENT);
			debugfs_permits = DBGFS_PERMIT_API | DBGFS_PERMIT_MOUNT;
			ASSERT_EQ(debugfs_fs_setup(), 0);
		}
		struct kernfs_node *kn = kernfs_find_and_get_ns(kernel_kobj->sd, "debug", nullptr);
		ASSERT_NE(kn, nullptr) << "the mount point under /sys/kernel";
		EXPECT_TRUE(kn->flags & KERNFS_NODE_EMPTY_DIR);
		kernfs_put(kn);
		mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void SetUp() override { host_user_reset(); }
	void TearDown() override { ktest_vfs_settle(); }

	static struct file *open(struct dentry *d, int flags = O_RDWR)
	{
		struct path p = {mnt, d};
		return dentry_open(&p, flags, current_cred());
	}
	// Settling after fput lets the release method finish before this returns, which the removal
	// test relies on when it counts releases.
	static void close(struct file *f)
	{
		fput(f);
		ktest_vfs_settle();
	}
	// Calls the file's own read method with a fresh position, so every call starts at offset 0 and
	// a file can be read again after a write. A failure becomes text such as "error -5", which
	// then shows up in the failed comparison.
	static std::string read(struct file *f, size_t n = 256)
	{
		loff_t pos = 0;
		ssize_t r = f->f_op->read(f, ubuf(), n, &pos);
		if (r < 0)
			return "error " + std::to_string(r);
		// The user range may be touched directly only between these two calls, so the bytes are
		// copied into a string before access is closed again.
		allow_user_access();
		std::string s((const char *)ubuf(), (size_t)r);
		prevent_user_access();
		return s;
	}
	// The position is passed by value: the caller picks the offset, and the advance made by the
	// write method is dropped.
	static ssize_t write(struct file *f, const std::string &s, loff_t pos = 0)
	{
		allow_user_access();
		memcpy((void *)ubuf(), s.data(), s.size());
		prevent_user_access();
		return f->f_op->write(f, ubuf(), s.size(), &pos);
	}
	static std::string read_file(struct dentry *d)
	{
		struct file *f = open(d, O_RDONLY);
		if (IS_ERR(f))
			return "open error";
		std::string s = read(f);
		close(f);
		return s;
	}
	// Drops the reference that the lookup took, so the result is borrowed. It stays usable only
	// while the entry exists in debugfs; after a removal it must not be followed.
	static struct dentry *lookup(struct dentry *dir, const char *name)
	{
		struct dentry *d = debugfs_lookup(name, dir);
		if (d)
			dput(d);
		return d;
	}
};
struct vfsmount *debugfs::mnt;

TEST_F(debugfs, the_switch_words)
{
	struct {
		const char *text;
		unsigned int permits;
	} cases[] = {{"off", 0}, {"on", 3}, {"no-mount", 1}, {"maybe", 1}, {nullptr, 1}, {"on", 3}};
	// Order matters: "maybe" and the missing word come right after "no-mount" and must leave its 1
	// standing, where a fall back to off or on would show 0 or 3.
	for (auto &c : cases) {
		char buf[16] = {};
		if (c.text)
			strscpy(buf, c.text, sizeof(buf));
		debugfs_switch_setup(c.text ? buf : nullptr);
		EXPECT_EQ(debugfs_permits, c.permits) << (c.text ? c.text : "(none)");
	}

	// Even with debugfs registered, clearing the permits refuses both creation and mounting. The
	// variable is global, so it has to be restored for the tests that follow.
	debugfs_permits = 0;
	EXPECT_EQ(PTR_ERR(debugfs_create_dir("off", nullptr)), -EPERM);
	EXPECT_EQ(PTR_ERR(vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr)), -EPERM);
	debugfs_permits = DBGFS_PERMIT_API | DBGFS_PERMIT_MOUNT;
}

TEST_F(debugfs, creation_errors_and_lookups)
{
	struct dentry *dir = debugfs_create_dir("create", nullptr);
	ASSERT_FALSE(IS_ERR(dir));
	EXPECT_EQ(d_inode(dir)->i_mode, S_IFDIR | 0755);
	// Taken once "create" exists, since a new subdirectory raises its parent's link count. The
	// failed creations below must leave this number alone.
	unsigned int root_links = d_inode(mnt->mnt_root)->i_nlink;
	struct dentry *f = debugfs_create_file("f", 0600, dir, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(d_inode(f)->i_mode, S_IFREG | 0600);

	KlogCapture log;
	EXPECT_EQ(PTR_ERR(debugfs_create_file("f", 0600, dir, nullptr, nullptr)), -EEXIST);
	EXPECT_TRUE(log.contains("debugfs: File 'f' in directory 'create' already present!")) << log.joined();
	EXPECT_EQ(PTR_ERR(debugfs_create_dir("create", nullptr)), -EEXIST);
	EXPECT_TRUE(log.contains("debugfs: Directory 'create' with parent '/' already present!")) << log.joined();

	log.clear();
	// An error pointer given as parent comes back unchanged and unlogged, so callers can chain
	// creations without checking each one.
	struct dentry *bad = (struct dentry *)ERR_PTR(-EPERM);
	EXPECT_EQ(debugfs_create_file("g", 0600, bad, nullptr, nullptr), bad);
	EXPECT_EQ(debugfs_create_dir("g", bad), bad);
	EXPECT_TRUE(log.texts().empty()) << log.joined();
	EXPECT_EQ(d_inode(mnt->mnt_root)->i_nlink, root_links);

	struct dentry *sized = debugfs_create_file_size("sized", 0444, dir, nullptr, nullptr, 4096);
	EXPECT_EQ(d_inode(sized)->i_size, 4096);
	struct dentry *link = debugfs_create_symlink("link", dir, "f");
	ASSERT_FALSE(IS_ERR(link));
	EXPECT_STREQ(d_inode(link)->i_special.i_link, "f");

	// No operations given: empty reads, whole writes.
	struct file *nf = open(f);
	ASSERT_FALSE(IS_ERR(nf));
	EXPECT_EQ(read(nf), "");
	EXPECT_EQ(write(nf, "abc"), 3);
	close(nf);

	EXPECT_EQ(lookup(dir, "f"), f);
	EXPECT_EQ(lookup(dir, "nothing"), nullptr);
	EXPECT_EQ(lookup(nullptr, "create"), dir);
	EXPECT_EQ(debugfs_lookup(nullptr, dir), nullptr);
	debugfs_lookup_and_remove("create", nullptr);
	EXPECT_EQ(lookup(nullptr, "create"), nullptr);
}

TEST_F(debugfs, mount_options_on_the_shared_super_block)
{
	// The value 4294967295 is the 32-bit form of -1, which is no valid user id, so that mount must
	// fail. The unknown word "junk" is merely skipped.
	char opts1[] = "uid=1000,mode=750,junk", opts2[] = "mode=700", bad[] = "uid=4294967295", root_uid[] = "uid=0";
	struct vfsmount *m = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", opts1);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_EQ(m->mnt_sb, mnt->mnt_sb);
	struct inode *root = d_inode(m->mnt_root);
	EXPECT_EQ(root->i_owner_uid, 1000u);
	EXPECT_EQ(root->i_owner_gid, 0u);
	EXPECT_EQ(root->i_mode, S_IFDIR | 0750);
	// A hand-made seq_file needs just a buffer and its size here; the text is cut at count. The
	// group was never given, so it isn't listed.
	char text[128] = {};
	struct seq_file sf = {};
	sf.buf = text;
	sf.size = sizeof(text);
	m->mnt_sb->s_op->show_options(&sf, m->mnt_root);
	EXPECT_EQ(std::string(text, sf.count), ",uid=1000,mode=750");

	struct vfsmount *again = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", opts2);
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(root->i_owner_uid, 1000u) << "not given, kept";
	EXPECT_EQ(root->i_mode, S_IFDIR | 0700);
	EXPECT_TRUE(IS_ERR(vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", bad)));
	mntput(again);
	mntput(m);
	// The owner lives on the shared super block and would otherwise stay 1000 for later tests.
	ASSERT_FALSE(IS_ERR(vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", root_uid)));
}

TEST_F(debugfs, rename_onto_an_existing_name_changes_nothing)
{
	struct dentry *a = debugfs_create_dir("ren_a", nullptr), *b = debugfs_create_dir("ren_b", nullptr);
	struct dentry *x = debugfs_create_file("x", 0644, a, nullptr, nullptr);
	struct dentry *y = debugfs_create_file("y", 0644, b, nullptr, nullptr);
	EXPECT_EQ(PTR_ERR(debugfs_rename(a, x, b, "y")), -EINVAL);
	EXPECT_EQ(lookup(a, "x"), x);
	EXPECT_EQ(lookup(b, "y"), y);

	// A successful rename moves the same dentry, so x remains valid under its new parent and goes
	// away with b.
	EXPECT_EQ(debugfs_rename(a, x, b, "z"), x);
	EXPECT_EQ(lookup(b, "z"), x);
	EXPECT_EQ(lookup(a, "x"), nullptr);
	debugfs_remove(a);
	debugfs_remove(b);
}

// Handshake between test and reader: the reader signals inside once it is in the read method, then
// sleeps until the test completes go.
struct blocking {
	struct completion inside, go;
	std::string text = "slow\n";
};

ssize_t blocking_read(struct file *f, char __user *buf, size_t n, loff_t *pos)
{
	// simple_open copied the data pointer given at creation into private_data, so blocking_fops
	// needs it as its open method.
	auto *b = (blocking *)f->private_data;
	complete(&b->inside);
	wait_for_completion(&b->go);
	return simple_read_from_buffer(buf, n, pos, b->text.data(), b->text.size());
}

int released;
int blocking_release(struct inode *, struct file *)
{
	released++;
	return 0;
}

const struct file_operations blocking_fops = {
	.read = blocking_read, .open = simple_open, .release = blocking_release};

TEST_F(debugfs, removal_waits_for_a_read_in_progress_and_fails_what_follows)
{
	blocking b;
	init_completion(&b.inside);
	init_completion(&b.go);
	struct dentry *dir = debugfs_create_dir("rm", nullptr);
	struct dentry *sub = debugfs_create_dir("sub", dir);
	debugfs_create_file("other", 0444, sub, nullptr, nullptr);
	struct dentry *slow = debugfs_create_file("slow", 0444, dir, &b, &blocking_fops);
	struct file *f = open(slow, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_NE(f->f_op, &blocking_fops) << "the full proxy stands in front";

	std::string got;
	bool removed = false;
	// Both tasks capture locals by reference, so they must have finished before the test returns.
	struct task_struct *reader = ktest_task_create("reader", [&] {
		loff_t pos = 0;
		ssize_t r = f->f_op->read(f, ubuf(), 16, &pos);
		allow_user_access();
		got = r < 0 ? "error" : std::string((const char *)ubuf(), (size_t)r);
		prevent_user_access();
	});
	ktest_run_tasks();
	// Trying instead of waiting makes the test fail, not hang, if the reader never got into the
	// method.
	ASSERT_TRUE(try_wait_for_completion(&b.inside));
	struct task_struct *remover = ktest_task_create("remover", [&] {
		debugfs_remove(dir);
		removed = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(removed) << "a read is inside the file";
	// Frees the reader first; its return from the read is what lets the remover finish in the same
	// run.
	complete(&b.go);
	ktest_run_tasks();
	EXPECT_TRUE(removed);
	EXPECT_EQ(got, "slow\n");
	ktest_task_put(reader);
	ktest_task_put(remover);

	EXPECT_EQ(lookup(nullptr, "rm"), nullptr);
	loff_t pos = 0;
	// The single completion of go is used up, so reaching blocking_read again would sleep forever.
	// The -EIO must come from the proxy in front of it.
	EXPECT_EQ(f->f_op->read(f, ubuf(), 16, &pos), -EIO) << "after the removal";
	released = 0;
	close(f);
	EXPECT_EQ(released, 1) << "the real release still runs";
}

TEST_F(debugfs, value_files)
{
	struct dentry *dir = debugfs_create_dir("values", nullptr);
	u16 x16 = 0x1f;
	u8 u8v = 7;
	atomic_t at = ATOMIC_INIT(-3);
	u64 big = 18446744073709551615ULL;
	u32 arr[] = {1, 2, 3};
	struct debugfs_u32_array array = {arr, 3};
	bool flag = false;
	char blob_data[] = "blob";
	struct debugfs_blob_wrapper blob = {blob_data, 4};

	debugfs_create_x16("x16", 0644, dir, &x16);
	debugfs_create_u8("u8_ro", 0444, dir, &u8v);
	debugfs_create_u8("u8_wo", 0200, dir, &u8v);
	debugfs_create_atomic_t("atomic", 0644, dir, &at);
	debugfs_create_u64("u64", 0644, dir, &big);
	debugfs_create_u32_array("array", 0444, dir, &array);
	debugfs_create_bool("bool", 0644, dir, &flag);
	struct dentry *bd = debugfs_create_blob("blob", 0644, dir, &blob);

	EXPECT_EQ(read_file(lookup(dir, "x16")), "0x001f\n");
	struct file *f = open(lookup(dir, "x16"));
	// 70000 is 0x11170; storing it in 16 bits drops the leading 1 and leaves 0x1170. The write
	// still reports all 5 bytes as taken.
	EXPECT_EQ(write(f, "70000"), 5);
	EXPECT_EQ(x16, 0x1170) << "the low 16 bits";
	close(f);
	EXPECT_EQ(read_file(lookup(dir, "u64")), "18446744073709551615\n");
	EXPECT_EQ(read_file(lookup(dir, "atomic")), "-3\n");
	f = open(lookup(dir, "atomic"));
	EXPECT_EQ(write(f, "-12"), 3);
	EXPECT_EQ(atomic_read(&at), -12);
	close(f);

	// The mode at creation picks the operations: without write bits there is no write method, and
	// without read bits no read method.
	f = open(lookup(dir, "u8_ro"));
	EXPECT_EQ(f->f_op->write, nullptr);
	EXPECT_EQ(read(f), "7\n");
	close(f);
	f = open(lookup(dir, "u8_wo"));
	EXPECT_EQ(f->f_op->read, nullptr);
	// 300 does not fit in 8 bits, so 300 - 256 = 44 is stored.
	EXPECT_EQ(write(f, "300"), 3);
	EXPECT_EQ(u8v, 44);
	close(f);

	EXPECT_EQ(read_file(lookup(dir, "array")), "1 2 3\n");
	// The count is taken from the wrapper after creation, so a later open sees the change; zero
	// elements give no newline either.
	array.n_elements = 0;
	EXPECT_EQ(read_file(lookup(dir, "array")), "");

	f = open(lookup(dir, "bool"));
	// An unparsable word is consumed in full yet leaves the flag as it was.
	EXPECT_EQ(write(f, "maybe"), 5);
	EXPECT_FALSE(flag);
	EXPECT_EQ(write(f, "1"), 1);
	EXPECT_TRUE(flag);
	EXPECT_EQ(read(f), "Y\n");
	close(f);

	// Created with 0644, but blob files lose their write bits.
	EXPECT_EQ(d_inode(bd)->i_mode, S_IFREG | 0444);
	EXPECT_EQ(read_file(bd), "blob");
	debugfs_remove(dir);
}

TEST_F(debugfs, string_files_only_append)
{
	// The string must come from kmalloc: appending outgrows these 3 bytes, so the write puts a new
	// buffer in str, and the test frees whichever one is there at the end.
	char *str = (char *)kmalloc(3, GFP_KERNEL);
	strscpy(str, "ab", 3);
	debugfs_create_str("str", 0644, nullptr, &str);
	struct dentry *sd = lookup(nullptr, "str");
	EXPECT_EQ(read_file(sd), "ab\n");

	struct file *f = open(sd);
	// Offset 2 equals the length of "ab", so this appends. All 5 bytes count as written, though
	// only "cd" is kept.
	EXPECT_EQ(write(f, "cd  \n", 2), 5);
	EXPECT_STREQ(str, "abcd") << "trailing blanks stripped";
	// The string is now 4 long, and offset 1 is neither its start nor its end.
	EXPECT_EQ(write(f, "x", 1), -EINVAL);
	// 4 + 4092 = 4096 characters leave no room for the terminator within 4096 bytes. The refusal
	// keeps the old string.
	EXPECT_EQ(write(f, std::string(4092, 'y'), 4), -E2BIG) << "4096 bytes long is too long";
	EXPECT_STREQ(str, "abcd");
	// Offset 0 replaces the whole string, so the length is 4091, not 4095.
	EXPECT_EQ(write(f, std::string(4091, 'y'), 0), 4091);
	EXPECT_EQ(strlen(str), 4091u);
	close(f);
	// The file refers to the local str, so it goes before the buffer is freed.
	debugfs_remove(sd);
	kfree(str);
}

} // namespace
