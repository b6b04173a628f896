// Opening: the open request built from flags, mode and resolve bits, the
// openat2 record's size rules, opening on a dentry and undoing it,
// truncation through a descriptor, space allocation's order of checks and
// the access check on a found path.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/syscalls.h>
#include <zelvo/fs_struct.h>
#include "support/kfiles.h"

namespace {

// Checks opening from the request down to the opened file: build_open_flags alone, ksys_openat2 on
// records placed in user memory, and files opened straight on a dentry. The later tests go on to
// what an open descriptor or found path then permits. Most checks pair a refusal with the state it
// must leave behind, read from the inode's reader and writer counts, the mount's writer count and
// the memfile call counters. Those counters add up within a test, so the order of the opens and
// closes matters to the expected numbers.
struct open_test : files_test {
	void SetUp() override
	{
		files_test::SetUp();
		set_nofile(1024);
	}
};

// Fills the record raw, without the masking of build_open_how, so that build_open_flags gets to
// see the invalid bits itself.
struct open_how how(u64 flags, u64 mode = 0, u64 resolve = 0) { return {flags, mode, resolve}; }

} // namespace

TEST_F(open_test, openat2_refuses_what_open_masks)
{
	// The two RESOLVE_CACHED rows want -EAGAIN, not -EINVAL: the request is valid and may be
	// repeated without that bit.
	struct {
		struct open_how how;
		int want;
		const char *why;
	} cases[] = {
		{how(O_CREAT, 0x1000), -EINVAL, "a mode beyond the permission bits"},
		{how(O_RDONLY, 0644), -EINVAL, "a mode without creation"},
		{how(O_DIRECTORY | O_CREAT, 0644), -EINVAL, "a directory is not created by open"},
		{how(O_CREAT, 0644, RESOLVE_CACHED), -EAGAIN, "a cached walk cannot create"},
		{how(O_TRUNC, 0, RESOLVE_CACHED), -EAGAIN, "nor truncate"},
		{how(0, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT), -EINVAL, "two scopes at once"},
		{how(0, 0, 0x40), -EINVAL, "an unknown resolve bit"},
		{how(1ULL << 32), -EINVAL, "a flag beyond 32 bits"},
		{how(0x4), -EINVAL, "an undefined flag"},
		{how(O_TMPFILE | O_RDONLY, 0600), -EINVAL, "a nameless file that cannot be written"},
		{how(__O_TMPFILE | O_RDWR, 0600), -EINVAL, "a nameless file without a directory"},
		{how(O_PATH | O_RDWR), -EINVAL, "a path file takes no access mode"},
		{how(O_RDONLY | O_CLOEXEC | (unsigned)__FMODE_NONOTIFY), 0, "the internal flag is dropped"},
		{how(O_TMPFILE | O_RDWR, 0600), 0, "a nameless writable file"},
		{how(O_PATH | O_DIRECTORY | O_NOFOLLOW), 0, "a path file"},
	};
	for (auto &c : cases) {
		struct open_flags op = {};
		EXPECT_EQ(build_open_flags(&c.how, &op), c.want) << c.why;
	}

	// open masks the same requests instead: the mode to its permission
	// bits, a stray mode to nothing, unknown flags away.
	struct open_flags op = {};
	// 0x1000 is the first bit above 07777 (0xfff), so masking leaves 0 and creation adds only the
	// S_IFREG type.
	struct open_how h = build_open_how(O_CREAT, 0x1000);
	EXPECT_EQ(build_open_flags(&h, &op), 0);
	EXPECT_EQ(op.mode, S_IFREG);
	// Without O_CREAT the 0644 has no use and becomes 0. The unknown 0x4 is dropped too, and as
	// O_RDONLY is 0 the resulting flags are 0.
	h = build_open_how(O_RDONLY | 0x4, 0644);
	EXPECT_EQ(build_open_flags(&h, &op), 0);
	EXPECT_EQ(op.mode, 0);
	EXPECT_EQ(op.open_flag, 0);
}

TEST_F(open_test, the_request_carries_access_intent_and_walk_flags)
{
	struct open_flags op = {};
	struct open_how h = how(O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_CLOEXEC | __O_SYNC, 0640,
				RESOLVE_NO_XDEV | RESOLVE_BENEATH);
	ASSERT_EQ(build_open_flags(&h, &op), 0);
	EXPECT_EQ(op.mode, S_IFREG | 0640);
	// Appending is asked for as a permission of its own beside writing, so that a check can tell
	// an append-only writer from a plain one.
	EXPECT_EQ(op.acc_mode, PERM_WRITE | PERM_APPEND);
	EXPECT_EQ(op.intent, WALK_OPEN | WALK_CREATE | WALK_EXCL);
	EXPECT_EQ(op.lookup_flags, WALK_NO_XDEV | WALK_BENEATH) << "exclusive creation follows no link";
	// Only __O_SYNC was passed in; the data-sync bit it implies is added. O_CLOEXEC is gone
	// because it belongs to the descriptor, not to the open file.
	EXPECT_EQ(op.open_flag & (O_CLOEXEC | O_DSYNC | __O_SYNC), O_DSYNC | __O_SYNC);

	// A path-only open asks for no access and carries no open intent. WALK_FOLLOW is present
	// because O_NOFOLLOW was not given.
	h = how(O_PATH | O_DIRECTORY);
	ASSERT_EQ(build_open_flags(&h, &op), 0);
	EXPECT_EQ(op.acc_mode, 0);
	EXPECT_EQ(op.intent, 0);
	EXPECT_EQ(op.lookup_flags, WALK_DIRECTORY | WALK_FOLLOW);
}

TEST_F(open_test, openat2_record_sizes)
{
	struct open_how h = how(O_RDONLY);
	put_user_bytes(0, "name");
	// The std::string made from "name" has no terminator, so the zero byte is written separately
	// at offset 4.
	put_user_bytes(4, std::string(1, '\0'));
	// The record is three 64-bit fields, 24 bytes; the eight zero bytes behind it act as the tail
	// of a longer, 32-byte record.
	put_user_bytes(0x100, std::string((const char *)&h, sizeof(h)) + std::string(8, '\0'));
	const void __user *uhow = user(0x100);

	// 16 bytes cannot hold the 24-byte record, and the 4097 below is one more than a 4096-byte
	// page.
	EXPECT_EQ(ksys_openat2(AT_FDCWD, user(0), uhow, 16), -EINVAL);
	EXPECT_EQ(ksys_openat2(AT_FDCWD, user(0), uhow, 4097), -E2BIG);
	// Only the very last tail byte is nonzero, so the size check has to look at the whole tail and
	// not just its start.
	put_user_bytes(0x100 + 24, std::string(7, '\0') + "x");
	EXPECT_EQ(ksys_openat2(AT_FDCWD, user(0), uhow, 32), -E2BIG);
	put_user_bytes(0x100 + 24, std::string(8, '\0'));
	// A zero tail is accepted: the request goes on to the walk, which
	// finds no root here, and the reserved descriptor is given back.
	EXPECT_EQ(ksys_openat2(AT_FDCWD, user(0), uhow, 32), -ENOENT);
	// The 24 bytes begin 16 below 0xc0000000 and end 8 beyond it, so copying the record in must
	// fail.
	EXPECT_EQ(ksys_openat2(AT_FDCWD, user(0), (const void __user *)0xbffffff0, 24), -EFAULT);
	// Getting the lowest descriptor, 0, shows that none of the failed calls kept a reservation.
	EXPECT_EQ(get_unused_fd_flags(0), 0);
}

TEST_F(open_test, open_takes_and_gives_back_access_counts)
{
	struct dentry *d = make("f");
	struct inode *inode = d->d_inode;

	struct file *r = open(d, O_RDONLY);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(atomic_read(&inode->i_readers), 1);
	EXPECT_EQ(r->f_mode & (FMODE_READ | FMODE_CAN_READ | FMODE_LSEEK | FMODE_PREAD | FMODE_ATOMIC_POS | FMODE_OPENED),
		  FMODE_READ | FMODE_CAN_READ | FMODE_LSEEK | FMODE_PREAD | FMODE_ATOMIC_POS | FMODE_OPENED);
	EXPECT_EQ(memfile.open, 1);

	struct file *w = open(d, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_TRUE(w->f_mode & FMODE_WRITER);
	EXPECT_EQ(atomic_read(&inode->i_writers), 1);
	EXPECT_EQ(ktest_mount_writers(mnt), 1);
	EXPECT_EQ(w->f_flags & (O_CREAT | O_TRUNC), 0u) << "creation-time flags are not kept";
	EXPECT_EQ(w->f_iocb_flags, (unsigned)IOCB_APPEND);

	// A denied inode refuses writers and the mount keeps no count.
	__fput_sync(w);
	// A negative writer count means that writing is denied, as for a file being executed; a
	// positive one counts the writers.
	atomic_set(&inode->i_writers, -1);
	EXPECT_EQ(PTR_ERR(open(d, O_RDWR)), -ETXTBSY);
	// Write access to the mount has to be returned when the inode refuses, or the mount would look
	// busy with a writer that does not exist.
	EXPECT_EQ(ktest_mount_writers(mnt), 0);
	atomic_set(&inode->i_writers, 0);

	// A failing open method undoes everything it was given.
	memfile.open_result = -EIO;
	EXPECT_EQ(PTR_ERR(open(d, O_RDWR)), -EIO);
	EXPECT_EQ(atomic_read(&inode->i_writers), 0);
	EXPECT_EQ(ktest_mount_writers(mnt), 0);
	EXPECT_EQ(memfile.release, 1) << "only the opened writer was released";
	__fput_sync(r);
	EXPECT_EQ(atomic_read(&inode->i_readers), 0);
}

TEST_F(open_test, ftruncate_and_its_32_bit_limit)
{
	struct dentry *d = make("f", S_IFREG | 0644, "0123456789");
	int fd = open_fd(d, O_RDWR);
	int ro = open_fd(d, O_RDONLY);
	int large = open_fd(d, O_RDWR | O_LARGEFILE);
	// Large sizes are the file system's to allow; the call's own limit is tested here.
	d->d_inode->i_super->s_maxbytes = OFFSET_MAX;

	// 0x80000000 is one above 0x7fffffff, the largest signed 32-bit offset. A last argument of 1
	// asks for the 32-bit call's limit.
	EXPECT_EQ(do_sys_ftruncate((unsigned)fd, 0x80000000LL, 1), -EINVAL);
	EXPECT_EQ(do_sys_ftruncate((unsigned)fd, 0x80000000LL, 0), 0) << "the 64-bit call has no such limit";
	EXPECT_EQ(do_sys_ftruncate((unsigned)large, 0x80000000LL, 1), 0) << "nor a large file";
	EXPECT_EQ(do_sys_ftruncate((unsigned)fd, -1, 0), -EINVAL);
	// A descriptor that exists but is not open for writing gives -EINVAL; -EBADF is left for a
	// number with no file, such as 40 below.
	EXPECT_EQ(do_sys_ftruncate((unsigned)ro, 4, 0), -EINVAL);
	EXPECT_EQ(do_sys_ftruncate(40, 4, 0), -EBADF);
	d->d_inode->i_attr_flags |= IFL_APPEND;
	EXPECT_EQ(do_sys_ftruncate((unsigned)fd, 4, 0), -EPERM);
	d->d_inode->i_attr_flags &= ~IFL_APPEND;
}

TEST_F(open_test, fallocate_checks_in_order)
{
	struct dentry *reg = make("f"), *fifo = make("p", S_IFIFO | 0644), *dir = make("d", S_IFDIR | 0755);
	struct file *w = open(reg, O_RDWR), *r = open(reg, O_RDONLY), *pw = open(fifo, O_WRONLY);
	struct file *dr = open(dir, O_RDONLY);
	ASSERT_FALSE(IS_ERR(w) || IS_ERR(r) || IS_ERR(pw) || IS_ERR(dr));
	dr->f_mode |= FMODE_WRITE; // past the access check to the type check
	struct {
		struct file *f;
		int mode;
		loff_t off, len;
		int want;
		const char *why;
	} cases[] = {
		{w, 0, -1, 1, -EINVAL, "a negative offset"},
		{w, 0, 0, 0, -EINVAL, "an empty range"},
		{w, 0x4, 0, 1, -EOPNOTSUPP, "an unknown mode bit"},
		{w, FALLOC_FL_PUNCH_HOLE, 0, 1, -EOPNOTSUPP, "a hole without keeping the size"},
		{w, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 1, -EOPNOTSUPP, "hole and zeroes"},
		{w, FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_KEEP_SIZE, 0, 1, -EINVAL, "collapse with another bit"},
		{w, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_ZERO_RANGE, 0, 1, -EINVAL, "unshare with zeroes"},
		{r, 0, 0, 1, -EBADF, "not open for writing"},
		{pw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1, -ESPIPE, "a FIFO"},
		{dr, 0, 0, 1, -EISDIR, "a directory"},
		{w, 0, OFFSET_MAX, 2, -EFBIG, "past the largest size"},
		{w, FALLOC_FL_KEEP_SIZE, 0, 4096, 0, "a valid request reaches the method"},
	};
	// In the -EFBIG row OFFSET_MAX + 2 does not fit a signed loff_t, so a sum that wrapped
	// negative has to be refused as well.
	for (auto &c : cases)
		EXPECT_EQ(vfs_fallocate(c.f, c.mode, c.off, c.len), c.want) << c.why;
	// Only the last row passes the checks, so a count of 1 shows that no refused request reached
	// the file system.
	EXPECT_EQ(memfile.fallocate, 1);
	// The forced write bit comes off again so that the close sees the mode the file was really
	// opened with.
	dr->f_mode &= ~FMODE_WRITE;
	for (auto *f : {w, r, pw, dr})
		__fput_sync(f);
	EXPECT_EQ(ksys_fallocate(9, 0, 0, 1), -EBADF);
}

TEST_F(open_test, access_for_writing_on_a_read_only_mount)
{
	// A second mount of the same super block: the dentry reg is refused for writing through ro yet
	// allowed through mnt, so the answer depends on the path's mount and not on the inode.
	struct vfsmount *ro = ktest_mount_new(sb, MNT_READONLY);
	struct dentry *reg = make("f", S_IFREG | 0666), *dev = make("c", S_IFCHR | 0666);
	struct path preg = {ro, reg}, pdev = {ro, dev}, rw = {mnt, reg};

	EXPECT_EQ(faccess_path_check(&preg, W_OK), -EROFS) << "even with the permission bits";
	EXPECT_EQ(faccess_path_check(&preg, R_OK), 0);
	EXPECT_EQ(faccess_path_check(&pdev, W_OK), 0) << "a device node is written elsewhere";
	EXPECT_EQ(faccess_path_check(&rw, W_OK), 0);
	struct vfsmount *noexec = ktest_mount_new(sb, MNT_NOEXEC);
	struct path pexec = {noexec, reg};
	EXPECT_EQ(faccess_path_check(&pexec, X_OK), -EACCES);

	// 8 lies outside R_OK, W_OK and X_OK, which together make 7.
	EXPECT_EQ(do_faccessat(AT_FDCWD, user(0), 8, 0), -EINVAL);
	EXPECT_EQ(do_faccessat(AT_FDCWD, user(0), R_OK, 0x1), -EINVAL);
	ktest_mount_free(noexec);
	ktest_mount_free(ro);
}

TEST_F(open_test, fchdir_takes_a_directory_descriptor)
{
	struct dentry *dir = make("d", S_IFDIR | 0755), *reg = make("f");
	struct path saved = current->fs->pwd;
	// saved is a plain copy of the path, so it takes its own reference to outlive the change of
	// directory; path_put at the end returns it.
	path_get(&saved);
	int dfd = open_fd(dir, O_PATH | O_DIRECTORY), ffd = open_fd(reg, O_RDONLY);

	EXPECT_EQ(ksys_fchdir((unsigned)ffd), -ENOTDIR);
	EXPECT_EQ(ksys_fchdir(50), -EBADF);
	EXPECT_EQ(ksys_fchdir((unsigned)dfd), 0) << "a path-only descriptor is enough";
	EXPECT_EQ(current->fs->pwd.dentry, dir);
	EXPECT_EQ(current->fs->pwd.mnt, mnt);

	set_fs_pwd(current->fs, &saved);
	path_put(&saved);
}
