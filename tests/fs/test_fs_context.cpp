// Mount contexts: parameters through the common words, a file system's
// table and the "source" rule; the legacy adapter's option string; copies;
// the message ring; and fsopen, fspick and fsconfig driving a context
// through its descriptor over simulated user memory.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/fs_struct.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/fdtable.h>
#include <zelvo/task_work.h>
#include <zelvo/syscalls.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/fault_inject.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/mount.h>
#include <uapi/fcntl.h>
#include "../../fs/mount.h"
#include <zelvo/dcache.h>
#include <zelvo/namei.h>

namespace {

// Plain arithmetic with no range check: an offset past the simulated user memory gives an address
// outside it.
unsigned long uaddr(unsigned long off) { return HOST_USER_START + off; }

// User memory: the type name at 0, keys at 64K, values at 128K, read buffers at 192K.
constexpr unsigned long U_NAME = 0, U_KEY = 0x10000, U_VALUE = 0x20000, U_READ = 0x30000;

// Each offset is a slot with room for one string, so a second call on the same slot overwrites the
// first and a pointer from an earlier call then reads the new text. The slots lie 64K apart; a
// longer string would run into the next one.
const char __user *ustr(unsigned long off, const char *s)
{
	// Null stays null, so a caller can pass an absent key or value; "" instead gives a valid
	// pointer to an empty string.
	if (!s)
		return nullptr;
	memcpy((char *)uaddr(off), s, strlen(s) + 1);
	return (const char __user *)uaddr(off);
}

// Descriptors opened through the helpers are recorded in fds_, so TearDown can close them even
// when an ASSERT leaves a test early.
struct fs_context_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		// Page states that one test changes, like the absent page in fsopen_checks, must not reach
		// the next.
		host_user_reset();
		ktest_fs_reset();
	}
	void TearDown() override
	{
		for (int fd : fds_)
			close_fd((unsigned int)fd);
		// Settling comes after the closes, so that work they leave behind ends inside this test
		// and not in the counters of the next.
		settle();
	}
	static void settle() { ktest_vfs_settle(); }

	int fsopen(const char *name, unsigned int flags = 0)
	{
		int fd = (int)ksys_fsopen(ustr(U_NAME, name), flags);
		// Errors are returned but not recorded; TearDown would otherwise hand a negative number to
		// close_fd.
		if (fd >= 0)
			fds_.push_back(fd);
		return fd;
	}
	int fspick(int dfd, const char *path, unsigned int flags = 0)
	{
		// The path goes into the same slot as fsopen's type name, which is fine because neither
		// string is needed once its call has returned.
		int fd = (int)ksys_fspick(dfd, ustr(U_NAME, path), flags);
		if (fd >= 0)
			fds_.push_back(fd);
		return fd;
	}
	long fsconfig(int fd, unsigned int cmd, const char *key = nullptr, const char *value = nullptr, int aux = 0)
	{
		return ksys_fsconfig(fd, cmd, ustr(U_KEY, key), ustr(U_VALUE, value), aux);
	}
	void close(int fd)
	{
		EXPECT_EQ(close_fd((unsigned int)fd), 0);
		// Without the erase TearDown would close the number a second time, perhaps after it had
		// been given to another file.
		std::erase(fds_, fd);
		settle();
	}
	// One read of the descriptor: the message, or the error as text.
	std::string read_msg(int fd, size_t len = 4096)
	{
		struct file *f = fget((unsigned int)fd);
		if (!f)
			return "EBADF";
		// The position starts at zero on each call and is thrown away: which message comes next
		// depends on the context's log, not on the file offset.
		loff_t pos = 0;
		ssize_t n = f->f_op->read(f, (char __user *)uaddr(U_READ), len, &pos);
		fput(f);
		if (n < 0)
			return "error " + std::to_string(n);
		// The string is built from the returned length, since bytes of an earlier, longer message
		// may still follow in the buffer.
		return std::string((const char *)uaddr(U_READ), (size_t)n);
	}
	// The returned pointer is borrowed: the file reference is dropped before returning, so it is
	// good only while the descriptor stays open. The descriptor must be an open context, as
	// neither the file nor its kind is checked.
	static struct fs_context *context_of(int fd)
	{
		struct file *f = fget((unsigned int)fd);
		auto *fc = (struct fs_context *)f->private_data;
		fput(f);
		return fc;
	}

	std::vector<int> fds_;
};

// The order of the checks shows through descriptor 999, which is not open: a bad command gives
// -EOPNOTSUPP, a bad set of arguments -EINVAL, and only a well-formed call gets as far as -EBADF.
TEST_F(fs_context_test, fsconfig_argument_checks)
{
	EXPECT_EQ(fsconfig(999, 9), -EOPNOTSUPP) << "an unknown command before the descriptor";
	EXPECT_EQ(fsconfig(-1, 9), -EINVAL) << "a negative descriptor first";
	EXPECT_EQ(fsconfig(-1, FSCONFIG_CMD_CREATE), -EINVAL);

	// Each row breaks the argument rules of its command: a key or value absent or unwanted, or aux
	// out of place. For SET_BINARY aux is the length, so 0 and 1048577 lie just outside the
	// accepted 1 to 1048576; for SET_PATH it is a directory descriptor, where -2 is negative but
	// not AT_FDCWD.
	struct {
		unsigned int cmd;
		const char *key, *value;
		int aux;
	} const bad[] = {
		{FSCONFIG_SET_FLAG, nullptr, nullptr, 0},  {FSCONFIG_SET_FLAG, "k", "v", 0},
		{FSCONFIG_SET_FLAG, "k", nullptr, 1},	   {FSCONFIG_SET_STRING, "k", nullptr, 0},
		{FSCONFIG_SET_STRING, "k", "v", 1},	   {FSCONFIG_SET_BINARY, "k", "v", 0},
		{FSCONFIG_SET_BINARY, "k", "v", 1048577}, {FSCONFIG_SET_BINARY, "k", nullptr, 1},
		{FSCONFIG_SET_PATH, "k", "v", -2},	   {FSCONFIG_SET_PATH_EMPTY, "k", nullptr, AT_FDCWD},
		{FSCONFIG_SET_FD, "k", "v", 0},		   {FSCONFIG_SET_FD, "k", nullptr, -1},
		{FSCONFIG_CMD_CREATE, "k", nullptr, 0},	   {FSCONFIG_CMD_RECONFIGURE, nullptr, "v", 0},
		{FSCONFIG_CMD_CREATE_EXCL, nullptr, nullptr, 1},
	};
	for (const auto &c : bad)
		EXPECT_EQ(fsconfig(999, c.cmd, c.key, c.value, c.aux), -EINVAL) << c.cmd << " " << c.aux;
	// Good arguments reach the descriptor lookup.
	EXPECT_EQ(fsconfig(999, FSCONFIG_SET_PATH, "k", "v", AT_FDCWD), -EBADF);
	EXPECT_EQ(fsconfig(999, FSCONFIG_SET_BINARY, "k", "v", 1), -EBADF);

	// A descriptor of another kind.
	static const struct file_operations other_fops = {};
	// This descriptor is open, so the lookup succeeds and the -EINVAL below must come from the
	// check of what kind of file it is.
	int other = anon_inode_getfd("[other]", &other_fops, nullptr, O_RDWR);
	ASSERT_GE(other, 0);
	fds_.push_back(other);
	EXPECT_EQ(fsconfig(other, FSCONFIG_CMD_CREATE), -EINVAL);
}

TEST_F(fs_context_test, binary_values_up_to_a_mebibyte)
{
	int fd = fsopen("ktestfs");
	ASSERT_GE(fd, 0);
	// The whole simulated user range as the blob; the key sits at its start.
	ustr(0, "source");
	// The system call is made directly because the helper would put the value at 128K, from where
	// a mebibyte would run past the end of the range. Key and blob may overlap as both are only
	// read. A refused length would also give -EINVAL, so the message read next is what proves the
	// size was accepted.
	EXPECT_EQ(ksys_fsconfig(fd, FSCONFIG_SET_BINARY, (const char __user *)uaddr(0),
				(const void __user *)uaddr(0), 1048576),
		  -EINVAL);
	EXPECT_EQ(read_msg(fd), "e ktestfs: Non-string source\n") << "the blob reached the parser";
}

TEST_F(fs_context_test, fsopen_checks)
{
	// 0x2 is a flag bit that fsopen does not know.
	EXPECT_EQ(fsopen("ktestfs", 0x2), -EINVAL);
	EXPECT_EQ(fsopen("kt_nosuchfs"), -ENODEV);
	// The page lies above the slots for names, keys, values and reads, so making it absent
	// disturbs none of them.
	host_user_set_pages(uaddr(0x40000), 4096, HOST_USER_ABSENT);
	EXPECT_EQ(ksys_fsopen((const char __user *)uaddr(0x40000), 0), -EFAULT);
	host_user_reset();

	// The capability set is emptied in a private copy of the credentials. The old ones must be
	// back in force before put_cred drops that copy.
	struct cred *c = prepare_creds();
	c->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(c);
	EXPECT_EQ(fsopen("ktestfs"), -EPERM);
	EXPECT_EQ(fspick(AT_FDCWD, "/"), -EPERM);
	revert_creds(old);
	put_cred(c);

	int fd = fsopen("ktestfs", FSOPEN_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(test_bit((unsigned int)fd, current->files->fdt->close_on_exec));
	struct file *f = fget((unsigned int)fd);
	EXPECT_STREQ((const char *)f->f_path.dentry->d_name.name, "[fscontext]");
	EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
	fput(f);
	// A new context has an empty log, and reading that is an error rather than an end of file.
	EXPECT_EQ(read_msg(fd), "error " + std::to_string(-ENODATA));
}

TEST_F(fs_context_test, sources)
{
	int fd = fsopen("ktestfs");
	ASSERT_GE(fd, 0);
	// Each refusal is followed by a read that takes its message out, so the next read cannot
	// return an older one.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "source"), -EINVAL);
	EXPECT_EQ(read_msg(fd), "e ktestfs: Non-string source\n");
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "source", "dev0"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "source", "dev1"), -EINVAL);
	EXPECT_EQ(read_msg(fd), "e ktestfs: Multiple sources\n");
	// The refused second source leaves the first in place.
	EXPECT_STREQ(context_of(fd)->source, "dev0");
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "nosuchkey", "1"), -EINVAL);
	EXPECT_EQ(read_msg(fd), "e ktestfs: Unknown parameter 'nosuchkey'\n");
	// 9 is not an octal digit, and "mode" is read in base 8.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "mode", "9"), -EINVAL);
	EXPECT_EQ(read_msg(fd), "e ktestfs: Bad value for 'mode'\n");

	// Path and file values reach the parser as their own kinds.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_PATH, "source", "/dev/x", AT_FDCWD), -EINVAL);
	EXPECT_EQ(read_msg(fd), "e ktestfs: Non-string source\n");
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_PATH, "source", "", AT_FDCWD), -ENOENT) << "empty only with SET_PATH_EMPTY";
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_PATH_EMPTY, "source", "", AT_FDCWD), -EINVAL);
	// A descriptor that is not open fails before the parser runs and so leaves no message, like
	// the empty path above.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FD, "source", nullptr, 999), -EBADF);
	// The context's own descriptor serves as an open file, so the value is valid and it is the
	// parser that refuses it.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FD, "source", nullptr, fd), -EINVAL);
	EXPECT_EQ(read_msg(fd), "e ktestfs: Non-string source\n");
	// Two messages are waiting here, one from the empty path and one from the file value.
	EXPECT_EQ(read_msg(fd), "e ktestfs: Non-string source\n");
}

TEST_F(fs_context_test, lookup_param)
{
	struct fs_context *fc = fs_context_for_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(fc));
	KlogCapture klog;
	struct fs_parameter param = {};
	struct path path;
	// The names are writable arrays because param.string is a plain char pointer, which a string
	// literal cannot initialise.
	char root[] = "/", missing[] = "nosuchname";
	param.key = "dev";
	param.type = fs_value_is_string;
	param.string = root;
	// On success the path carries references that the caller must drop with path_put.
	ASSERT_EQ(fs_lookup_param(fc, &param, false, 0, &path), 0);
	EXPECT_TRUE(path_equal(&path, &current->fs->root));
	path_put(&path);
	// With the third argument true the result must be a block device. The root is a directory, so
	// the lookup itself works but the call still fails, leaving path.mnt null and nothing for the
	// caller to put.
	EXPECT_EQ(fs_lookup_param(fc, &param, true, 0, &path), -ENOTBLK);
	EXPECT_EQ(path.mnt, nullptr);
	EXPECT_TRUE(klog.contains("dev: Non-blockdev passed as '/'")) << klog.joined();
	param.string = missing;
	EXPECT_EQ(fs_lookup_param(fc, &param, false, 0, &path), -ENOENT);
	EXPECT_TRUE(klog.contains("dev: Lookup failure for 'nosuchname'"));
	param.type = fs_value_is_flag;
	EXPECT_EQ(fs_lookup_param(fc, &param, false, 0, &path), -EINVAL);
	EXPECT_TRUE(klog.contains("dev: not usable as path"));
	EXPECT_FALSE(klog.contains("ktestfs: dev:")) << "these messages carry no prefix";

	// A path name relative to a descriptor's file.
	param.type = fs_value_is_filename;
	// The lookup does not consume the name: it is still the caller's afterwards and is released
	// with putname below.
	param.name = getname_kernel(".");
	param.dirfd = AT_FDCWD;
	ASSERT_EQ(fs_lookup_param(fc, &param, false, 0, &path), 0);
	EXPECT_TRUE(path_equal(&path, &current->fs->pwd));
	path_put(&path);
	putname(param.name);
	put_fs_context(fc);
}

TEST_F(fs_context_test, create_then_busy)
{
	int fd = fsopen("ktestfs");
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "mode", "0700"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "noacl"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "cache", "strict"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "ro"), 0);
	// The later word wins: "rw" clears the flag again, but its bit stays in sb_flags_mask to
	// record that the caller chose a value.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "rw"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), 0);
	EXPECT_EQ(ktest_fs.mode, 0700U);
	EXPECT_FALSE(ktest_fs.acl);
	// The options are applied when the instance is created; acl_given tells an explicit "noacl"
	// from an acl that was not mentioned.
	EXPECT_EQ(ktest_fs.acl_given, 1);
	EXPECT_EQ(ktest_fs.cache, ktest_cache_strict);
	struct fs_context *fc = context_of(fd);
	EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_MOUNT);
	struct super_block *sb = fc->root->d_sb;
	EXPECT_FALSE(sb_rdonly(sb)) << "\"ro\" then \"rw\"";
	EXPECT_EQ(fc->sb_flags & SB_RDONLY, 0U);
	EXPECT_EQ(fc->sb_flags_mask & SB_RDONLY, (unsigned int)SB_RDONLY);
	// The trylock succeeds only if no one holds the semaphore; it is then held here and must be
	// released.
	EXPECT_TRUE(down_write_trylock(&sb->s_umount)) << "create lets s_umount go";
	up_write(&sb->s_umount);

	// Once the instance exists, both parameters and commands are turned away until the context
	// leaves this phase.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "mode", "0755"), -EBUSY);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), -EBUSY);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_RECONFIGURE), -EBUSY);
	// The count is taken before the close and compared as a difference, since close() also settles
	// and so lets the final put happen.
	int put_supers = ktest_fs.put_super;
	close(fd);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1) << "closing the descriptor puts the context and its instance";
}

TEST_F(fs_context_test, failed_create_stays_failed)
{
	int fd = fsopen("ktestfs");
	ASSERT_GE(fd, 0);
	ktest_fs.fill_error = -EIO;
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE_EXCL), -EIO);
	// The injected error is cleared first, so the refusals below come from the context's phase and
	// not from a second failing fill.
	ktest_fs.fill_error = 0;
	EXPECT_EQ(context_of(fd)->phase, FS_CONTEXT_FAILED);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "ro"), -EBUSY);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), -EBUSY);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_RECONFIGURE), -EBUSY);
}

TEST_F(fs_context_test, message_ring)
{
	int fd = fsopen("ktestfs");
	ASSERT_GE(fd, 0);
	// Nine messages go into a ring of eight, so "k1" is lost and "k2" becomes the oldest.
	for (int i = 1; i <= 9; i++) {
		std::string key = "k" + std::to_string(i);
		EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, key.c_str()), -EINVAL);
	}
	EXPECT_EQ(read_msg(fd), "e ktestfs: Unknown parameter 'k2'\n") << "the ninth overwrote the first";
	// Ten bytes cannot hold the message for "k3". The read fails but still takes it out, which is
	// why the next one returns "k4".
	EXPECT_EQ(read_msg(fd, 10), "error " + std::to_string(-EMSGSIZE));
	EXPECT_EQ(read_msg(fd), "e ktestfs: Unknown parameter 'k4'\n") << "the message too long was lost";
	for (int i = 5; i <= 9; i++)
		EXPECT_EQ(read_msg(fd), "e ktestfs: Unknown parameter 'k" + std::to_string(i) + "'\n");
	EXPECT_EQ(read_msg(fd), "error " + std::to_string(-ENODATA));

	// A message that cannot be stored leaves a constant in its place.
	struct fs_context *fc = context_of(fd);
	// The next allocation fails, which is the one infof needs for its formatted text.
	alloc_fault_inject_nth(1);
	infof(fc, "lost");
	alloc_fault_inject_reset();
	// need_free is a bit mask over the slots. The ring was empty before, so the whole mask must be
	// zero; a set bit would pass a constant to kfree.
	EXPECT_EQ(fc->log.log->need_free, 0) << "the constant is not freed";
	EXPECT_EQ(read_msg(fd), "OOM: Can't store error string");
	warnf(fc, "w%d", 1);
	EXPECT_EQ(read_msg(fd), "w ktestfs: w1\n");

	// Without a log, messages go to the kernel log.
	KlogCapture klog;
	// A context made this way, without fsopen, has no log attached.
	struct fs_context *plain = fs_context_for_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(plain));
	errorf(plain, "to the kernel log");
	put_fs_context(plain);
	EXPECT_TRUE(klog.contains("ktestfs: to the kernel log")) << klog.joined();
}

TEST_F(fs_context_test, monolithic_options)
{
	struct fs_context *fc = fs_context_for_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(fc));
	// Parsing splits the string in place, hence a writable array. "ro" sets the flag and "rw"
	// clears it; the empty option and the one with an empty key are passed over without an error.
	char opts[] = "ro,,mode=0711,=skipped,acl,rw,cache=loose";
	EXPECT_EQ(parse_monolithic_mount_data(fc, opts), 0);
	EXPECT_EQ(fc->sb_flags & SB_RDONLY, 0U);
	EXPECT_EQ(fc->sb_flags_mask, (unsigned int)SB_RDONLY);
	// "sync" takes effect before "nosuch" fails, so an error does not undo the options ahead of
	// it.
	char bad[] = "sync,nosuch=1,mode=0700";
	EXPECT_EQ(parse_monolithic_mount_data(fc, bad), -EINVAL) << "stops at the first error";
	EXPECT_EQ(fc->sb_flags, (unsigned int)SB_SYNCHRONOUS);
	EXPECT_EQ(vfs_get_tree(fc), 0);
	EXPECT_EQ(ktest_fs.mode, 0711U) << "the option after the error was not parsed";
	EXPECT_TRUE(ktest_fs.acl);
	EXPECT_EQ(ktest_fs.cache, ktest_cache_loose);
	// vfs_get_tree returns with s_umount held for writing, and the caller has to let it go.
	up_write(&fc->root->d_sb->s_umount);
	// No data at all counts as no options.
	EXPECT_EQ(parse_monolithic_mount_data(fc, nullptr), 0);

	// A copy parses on its own and shares the log.
	struct fs_context *copy = vfs_dup_fs_context(fc);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(copy->root, fc->root);
	EXPECT_EQ(vfs_parse_fs_string(copy, "mode", "0700", 4), 0);
	put_fs_context(copy);
	// Had the copy dropped the instance without a reference of its own, put_super would have run
	// before this point and the difference below would be zero.
	int put_supers = ktest_fs.put_super;
	put_fs_context(fc);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1) << "the copy held references of its own";
}

TEST_F(fs_context_test, legacy_adapter)
{
	struct fs_context *fc = fs_context_for_mount(&ktest_legacy_fs_type, 0);
	ASSERT_FALSE(IS_ERR(fc));
	EXPECT_EQ(vfs_parse_fs_string(fc, "a", "1", 1), 0);
	// A null value with length zero makes a flag, which enters the string as the bare word "b".
	EXPECT_EQ(vfs_parse_fs_string(fc, "b", nullptr, 0), 0);
	EXPECT_EQ(vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
	EXPECT_EQ(vfs_parse_fs_string(fc, "source", "disk", 4), 0);

	KlogCapture klog;
	// Commas separate the options in the legacy string, so one inside a key or a value would later
	// read as two options.
	EXPECT_EQ(vfs_parse_fs_string(fc, "c,d", nullptr, 0), -EINVAL);
	EXPECT_EQ(vfs_parse_fs_string(fc, "e", "1,2", 3), -EINVAL);
	EXPECT_TRUE(klog.contains("ktestoldfs: VFS: Legacy: Option 'c,d' contained comma")) << klog.joined();
	EXPECT_TRUE(klog.contains("ktestoldfs: VFS: Legacy: Option 'e' contained comma"));
	char mono[] = "x=1";
	// Single options have already been collected, and one data block cannot be merged with them.
	EXPECT_EQ(parse_monolithic_mount_data(fc, mono), -EINVAL);
	EXPECT_TRUE(klog.contains("fs_context: VFS: Can't mix monolithic and individual options"));

	// A copy gets a buffer of its own that later options extend.
	struct fs_context *copy = vfs_dup_fs_context(fc);
	ASSERT_FALSE(IS_ERR(copy));
	// The copy's string becomes "a=1,b,c=3" while the original keeps "a=1,b"; the two mounts below
	// check both.
	EXPECT_EQ(vfs_parse_fs_string(copy, "c", "3", 1), 0);

	EXPECT_EQ(vfs_get_tree(fc), 0);
	EXPECT_STREQ(ktest_fs.legacy_data, "a=1,b") << "the words the VFS knows stay out";
	struct super_block *sb = fc->root->d_sb;
	EXPECT_TRUE(sb_rdonly(sb));
	up_write(&sb->s_umount);

	// Reconfiguring hands the new string to remount_fs.
	struct fs_context *re = fs_context_for_reconfigure(fc->root, 0, SB_RDONLY);
	ASSERT_FALSE(IS_ERR(re));
	char remount[] = "y=2";
	EXPECT_EQ(parse_monolithic_mount_data(re, remount), 0);
	// reconfigure_super runs with s_umount held for writing, taken and released by the caller.
	down_write(&sb->s_umount);
	EXPECT_EQ(reconfigure_super(re), 0);
	up_write(&sb->s_umount);
	EXPECT_EQ(ktest_fs.remount_fs, 1);
	EXPECT_STREQ(ktest_fs.legacy_data, "y=2");
	EXPECT_FALSE(sb_rdonly(sb));
	put_fs_context(re);
	put_fs_context(fc);

	EXPECT_EQ(vfs_get_tree(copy), 0);
	EXPECT_STREQ(ktest_fs.legacy_data, "a=1,b,c=3");
	up_write(&copy->root->d_sb->s_umount);
	put_fs_context(copy);
}

TEST_F(fs_context_test, legacy_options_limit)
{
	struct fs_context *fc = fs_context_for_mount(&ktest_legacy_fs_type, 0);
	ASSERT_FALSE(IS_ERR(fc));
	std::string value(200, 'v');
	// Options "kNN=" and 200 bytes: one more fits while the string, its
	// comma, the option and a NUL stay within a page.
	KlogCapture klog;
	size_t used = 0;
	int i;
	for (i = 0;; i++) {
		// Two digits keep each key at three characters, so each option needs 3 + 1 + 200 = 204
		// bytes.
		std::string key = std::string("k") + char('0' + i / 10) + char('0' + i % 10);
		size_t need = key.size() + 1 + value.size();
		int ret = vfs_parse_fs_string(fc, key.c_str(), value.c_str(), value.size());
		// Nineteen options with eighteen commas take 19 * 204 + 18 = 3894 bytes. Another would
		// need 3894 + 204 + 2 = 4100, over the page, so index 19 is refused; index 18 still fitted
		// with 3689 + 206 = 3895.
		if (used + need + 2 > 4096) {
			EXPECT_EQ(ret, -EINVAL) << i;
			break;
		}
		ASSERT_EQ(ret, 0) << i;
		used += (used ? 1 : 0) + need;
	}
	EXPECT_EQ(i, 19);
	EXPECT_EQ(used, 3894U);
	EXPECT_TRUE(klog.contains("ktestoldfs: VFS: Legacy: Cumulative options too large")) << klog.joined();
	// The refused option left the length unchanged: "k=v" needs 3894 + 3 + 2 = 3899 bytes.
	EXPECT_EQ(vfs_parse_fs_string(fc, "k", "v", 1), 0) << "a short one still fits";
	put_fs_context(fc);

	// fsconfig refuses what the legacy entry cannot take.
	int fd = fsopen("ktestoldfs");
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_BINARY, "k", "v", 1), -EOPNOTSUPP);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FD, "k", nullptr, 0), -EOPNOTSUPP);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE_EXCL), -EOPNOTSUPP);
	// The refusals above do not spoil the context, which still takes a parameter and creates the
	// mount.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "opt", "1"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), 0);
	EXPECT_EQ(ktest_fs.legacy_mount, 1);
	EXPECT_STREQ(ktest_fs.legacy_data, "opt=1");
}

TEST_F(fs_context_test, fspick_reconfigures_the_root_of_a_mount)
{
	struct fs_context *fc = ktest_fs_context(&ktest_fs_type, 0);
	ASSERT_NE(fc, nullptr);
	struct vfsmount *mnt = fc_mount(fc);
	// The mount holds references of its own, so the context can go right after it.
	put_fs_context(fc);
	ASSERT_FALSE(IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	EXPECT_EQ(fspick(AT_FDCWD, "/", 0x10), -EINVAL);
	EXPECT_EQ(fspick(AT_FDCWD, "nosuchdir"), -ENOENT);
	EXPECT_EQ(fspick(AT_FDCWD, ""), -ENOENT) << "an empty path needs FSPICK_EMPTY_PATH";

	// The working directory on the new mount's root.
	struct path saved = current->fs->pwd, here = {mnt, mnt->mnt_root};
	// The saved path is a bare copy. set_fs_pwd drops the reference of the directory it replaces,
	// so this extra one keeps the old directory alive until it is restored.
	path_get(&saved);
	set_fs_pwd(current->fs, &here);
	// The mount has not been attached anywhere and so has no path name; an empty path from the
	// working directory reaches its root.
	int fd = fspick(AT_FDCWD, "", FSPICK_EMPTY_PATH | FSPICK_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(context_of(fd)->phase, FS_CONTEXT_RECONF_PARAMS);
	EXPECT_EQ(context_of(fd)->root, mnt->mnt_root);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), -EBUSY) << "not a context for a new instance";
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "ro"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "mode", "0700"), 0);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_RECONFIGURE), 0);
	EXPECT_TRUE(sb_rdonly(sb));
	EXPECT_EQ(ktest_fs.reconfigure, 1);
	EXPECT_EQ(ktest_fs.mode, 0700U);
	EXPECT_EQ(context_of(fd)->phase, FS_CONTEXT_AWAITING_RECONF);
	// The next command starts a fresh set of parameters.
	EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "rw"), 0);
	EXPECT_EQ(context_of(fd)->phase, FS_CONTEXT_RECONF_PARAMS);
	EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_RECONFIGURE), 0);
	EXPECT_FALSE(sb_rdonly(sb));
	// The second round gives no mode, so the file system falls back to 0755 instead of keeping
	// 0700.
	EXPECT_EQ(ktest_fs.mode, 0755U) << "the parameters of the first round are gone";
	EXPECT_EQ(ktest_fs.reconfigure, 2);
	close(fd);

	set_fs_pwd(current->fs, &saved);
	path_put(&saved);
	int put_supers = ktest_fs.put_super;
	// The descriptor and the working directory have already let go of the mount, so this put is
	// the last one and ends the instance.
	mntput(mnt);
	settle();
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1);
}

} // namespace
