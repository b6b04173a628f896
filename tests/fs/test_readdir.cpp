// Directory reading through descriptors: the getdents and getdents64
// records byte for byte, buffers too small or just big enough, names and
// inode numbers a record cannot carry, readdir's one entry per call, and
// removed directories and regular files.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/kmemfs.h"
#include <zelvo/fs.h>
#include <zelvo/fs_types.h>
#include <zelvo/fdtable.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/syscalls.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/uaccess.h>

namespace {

// A directory whose iterator reports a fixed list after "." and "..".
struct table_entry {
	const char *name;
	u64 ino;
};
// Shared by every directory that uses table_iterate; a test fills it and SetUp empties it.
std::vector<table_entry> table;

int table_iterate(struct file *file, struct dir_context *ctx)
{
	// False means the buffer filled up within the dots. Returning 0 is no error: the position
	// tells the next call where to go on.
	if (!dir_emit_dots(file, ctx))
		return 0;
	// Positions 0 and 1 are the dots, so table[i] sits at position i + 2 and a later call resumes
	// at pos - 2.
	for (size_t i = (size_t)ctx->pos - 2; i < table.size(); i++) {
		if (!dir_emit(ctx, table[i].name, (int)strlen(table[i].name), table[i].ino, DT_REG))
			return 0;
		// The position moves only after the entry was accepted, so a refused entry is offered
		// again by the next call.
		ctx->pos++;
	}
	return 0;
}
const struct file_operations table_dir_fops = {
	.iterate_shared = table_iterate,
};

// Holds a decoded record of either format; the inode number and offset are wide enough for the
// 64-bit one.
struct record {
	u64 ino;
	s64 off;
	unsigned int reclen;
	unsigned int type;
	std::string name;
};

struct readdir_calls : ::testing::Test {
	struct vfsmount *mnt = nullptr;
	struct dentry *root = nullptr;
	std::vector<int> fds;
	// All calls write to this same user address, so a result must be copied out before the next
	// call.
	unsigned long ubuf = HOST_USER_START;

	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		host_user_reset();
		table.clear();
		// This switch is a global and could still be set from another test, so it is cleared
		// before the mount.
		kmemfs_offset_dirs = false;
		mnt = kmemfs_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		root = mnt->mnt_root;
	}
	void TearDown() override
	{
		// Open files hold references to the mount, so the descriptors are closed before the
		// fixture's own reference goes.
		for (int fd : fds)
			close_fd((unsigned int)fd);
		mntput(mnt);
		ktest_vfs_settle();
	}
	int open_fd(struct dentry *d)
	{
		int fd = get_unused_fd_flags(0);
		EXPECT_GE(fd, 0);
		// Installing hands the file's reference to the descriptor table, so close_fd in TearDown
		// is what releases it.
		fd_install((unsigned int)fd, kmemfs_open(mnt, d));
		fds.push_back(fd);
		return fd;
	}
	std::string user_bytes(size_t n)
	{
		std::string s(n, '\0');
		// User memory may be read directly only between these two calls, so the window covers
		// nothing but the copy.
		allow_user_access();
		memcpy(s.data(), (const void *)ubuf, n);
		prevent_user_access();
		return s;
	}
	// The records of one getdents64 call of count bytes (its result in *ret).
	std::vector<record> getdents64(int fd, unsigned int count, long *ret)
	{
		*ret = ksys_getdents64((unsigned int)fd, (void __user *)ubuf, count);
		std::vector<record> recs;
		// An error or an end of directory gives an empty string, so the loop does not run and the
		// caller judges by *ret.
		std::string b = user_bytes(*ret > 0 ? (size_t)*ret : 0);
		for (size_t at = 0; at < b.size();) {
			record r = {};
			// The inode number is at byte 0, the offset at 8, the record length at 16, the type at
			// 18 and the terminated name at 19. memcpy avoids any demand on alignment.
			memcpy(&r.ino, &b[at], 8);
			memcpy(&r.off, &b[at + 8], 8);
			u16 reclen;
			memcpy(&reclen, &b[at + 16], 2);
			r.reclen = reclen;
			r.type = (u8)b[at + 18];
			r.name = std::string(&b[at + 19]);
			EXPECT_GT(reclen, 0);
			at += reclen;
			recs.push_back(r);
		}
		return recs;
	}
	std::vector<record> getdents(int fd, unsigned int count, long *ret)
	{
		*ret = ksys_getdents((unsigned int)fd, (void __user *)ubuf, count);
		std::vector<record> recs;
		std::string b = user_bytes(*ret > 0 ? (size_t)*ret : 0);
		for (size_t at = 0; at < b.size();) {
			record r = {};
			u32 ino, off;
			u16 reclen;
			// The older layout has 4-byte numbers at 0 and 4, the length at 8 and the name at 10.
			memcpy(&ino, &b[at], 4);
			memcpy(&off, &b[at + 4], 4);
			memcpy(&reclen, &b[at + 8], 2);
			r.ino = ino;
			r.off = off;
			r.reclen = reclen;
			r.name = std::string(&b[at + 10]);
			// This format has no type field in its header; the type is the last byte of the
			// record, after the name and any padding.
			r.type = (u8)b[at + reclen - 1];
			at += reclen;
			recs.push_back(r);
		}
		return recs;
	}
};

} // namespace

TEST_F(readdir_calls, getdents64_records)
{
	kmemfs_create(root, "hello", S_IFREG | 0644, 77);
	kmemfs_create(root, "sub", S_IFDIR | 0755, 78);
	int fd = open_fd(root);
	long ret;
	auto recs = getdents64(fd, 4096, &ret);
	ASSERT_EQ(recs.size(), 4u);
	// Each length is (name length + 27) rounded down to 8: 28, 29 and 30 give 24 for ".", ".." and
	// "sub", and 32 stays 32 for "hello".
	EXPECT_EQ(ret, 24 + 24 + 32 + 24);
	EXPECT_EQ(recs[0].name, ".");
	EXPECT_EQ(recs[0].ino, 1u);
	EXPECT_EQ(recs[0].type, (unsigned)DT_DIR);
	EXPECT_EQ(recs[0].reclen, 24u);
	EXPECT_EQ(recs[1].name, "..");
	// The newest entry comes first in the child list.
	EXPECT_EQ(recs[2].name, "sub");
	EXPECT_EQ(recs[2].ino, 78u);
	EXPECT_EQ(recs[2].type, (unsigned)DT_DIR);
	EXPECT_EQ(recs[3].name, "hello");
	EXPECT_EQ(recs[3].reclen, 32u) << "(5 + 27) rounded down to 8";
	EXPECT_EQ(recs[3].type, (unsigned)DT_REG);
	// Each d_off is the position of the entry after it.
	for (size_t i = 0; i < recs.size(); i++)
		EXPECT_EQ(recs[i].off, (s64)i + 1);
	EXPECT_EQ(getdents64(fd, 4096, &ret).size(), 0u);
	EXPECT_EQ(ret, 0);
}

TEST_F(readdir_calls, getdents_records)
{
	kmemfs_create(root, "abcd", S_IFREG | 0644, 9);
	int fd = open_fd(root);
	long ret;
	auto recs = getdents(fd, 4096, &ret);
	ASSERT_EQ(recs.size(), 3u);
	// "abcd" needs 10 header bytes, 4 letters, a terminator and the type byte, exactly 16; the
	// shorter names are padded to the same size.
	EXPECT_EQ(ret, 16 + 16 + 16);
	EXPECT_EQ(recs[0].reclen, 16u) << "(1 + 15) rounded down to 4";
	EXPECT_EQ(recs[0].type, (unsigned)DT_DIR);
	EXPECT_EQ(recs[2].name, "abcd");
	EXPECT_EQ(recs[2].reclen, 16u);
	EXPECT_EQ(recs[2].type, (unsigned)DT_REG);
	EXPECT_EQ(recs[2].off, 3);
}

TEST_F(readdir_calls, small_buffers)
{
	kmemfs_create(root, "x", S_IFREG | 0644);
	int fd = open_fd(root);
	long ret;
	// Even "." needs 24 bytes, and with nothing stored the call has to fail, since 0 would look
	// like the end of the directory.
	getdents64(fd, 10, &ret);
	EXPECT_EQ(ret, -EINVAL) << "no room for one record";
	// Exactly one record, then the next call goes on after it.
	auto one = getdents64(fd, 24, &ret);
	ASSERT_EQ(one.size(), 1u);
	EXPECT_EQ(one[0].name, ".");
	EXPECT_EQ(one[0].off, 1);
	// The entry that did not fit was not consumed: the open file's position stayed at 1, so ".."
	// comes next.
	auto two = getdents64(fd, 24, &ret);
	ASSERT_EQ(two.size(), 1u);
	EXPECT_EQ(two[0].name, "..");
	EXPECT_EQ(two[0].off, 2);
	auto three = getdents64(fd, 24, &ret);
	ASSERT_EQ(three.size(), 1u);
	EXPECT_EQ(three[0].name, "x");
	EXPECT_EQ(three[0].off, 3);
	getdents64(fd, 24, &ret);
	EXPECT_EQ(ret, 0);
	getdents(fd, 10, &ret);
	EXPECT_EQ(ret, 0) << "at the end nothing is too big";
}

TEST_F(readdir_calls, names_and_numbers_a_record_cannot_carry)
{
	struct dentry *d = kmemfs_create(root, "t", S_IFDIR | 0755);
	d->d_inode->i_fops = &table_dir_fops;
	// 0x100000001 needs 33 bits; cut to 32 it would turn into inode 1, so the narrow calls must
	// refuse it.
	table = {{"fine", 5}, {"big", 0x100000001ULL}, {"a/b", 6}};
	// Each open has its own position, so the 32-bit pass does not use up entries of the 64-bit
	// one.
	int fd32 = open_fd(d), fd64 = open_fd(d);
	long ret;

	// The dots and "fine" fit; "big" stops the 32-bit call and then fails it.
	auto recs = getdents(fd32, 4096, &ret);
	ASSERT_EQ(recs.size(), 3u);
	EXPECT_EQ(recs.back().off, 3) << "the last d_off is where the next call starts";
	// The first call had records to return, so the error had to wait. This one starts at "big",
	// position 3, and has nothing else to report.
	getdents(fd32, 4096, &ret);
	EXPECT_EQ(ret, -EOVERFLOW);

	auto wide = getdents64(fd64, 4096, &ret);
	// The wide format carries "big", so the pass gets one entry further and stops at "a/b", which
	// fails the next call.
	ASSERT_EQ(wide.size(), 4u);
	EXPECT_EQ(wide[3].ino, 0x100000001ULL);
	getdents64(fd64, 4096, &ret);
	EXPECT_EQ(ret, -EIO) << "a name with '/'";

	// readdir: one entry per call, the 64-bit number refused the same way.
	int fd_old = open_fd(d);
	std::vector<std::string> names;
	for (int i = 0; i < 3; i++) {
		// The count is 0 here and 1 in the next test, and one entry comes back either way.
		EXPECT_EQ(ksys_readdir((unsigned int)fd_old, (void __user *)ubuf, 0), 1);
		std::string b = user_bytes(64);
		u16 namlen;
		memcpy(&namlen, &b[8], 2);
		// The name is taken by the length in the record, so the terminator behind it can be
		// checked separately.
		names.emplace_back(&b[10], namlen);
		EXPECT_EQ(b[10 + namlen], '\0');
	}
	EXPECT_EQ(names, (std::vector<std::string>{".", "..", "fine"}));
	EXPECT_EQ(ksys_readdir((unsigned int)fd_old, (void __user *)ubuf, 0), -EOVERFLOW);
}

TEST_F(readdir_calls, readdir_ends_with_zero)
{
	kmemfs_create(root, "only", S_IFREG | 0644, 33);
	int fd = open_fd(root);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ksys_readdir((unsigned int)fd, (void __user *)ubuf, 1), 1);
	// Each call overwrote the buffer, so what is left is the third entry, after the two dots.
	std::string b = user_bytes(16);
	u32 ino, off;
	memcpy(&ino, &b[0], 4);
	memcpy(&off, &b[4], 4);
	EXPECT_EQ(ino, 33u);
	// getdents would store 3 here, the position of the entry that follows.
	EXPECT_EQ(off, 2u) << "the entry's own position";
	EXPECT_EQ(std::string(&b[10]), "only");
	EXPECT_EQ(ksys_readdir((unsigned int)fd, (void __user *)ubuf, 1), 0);
}

TEST_F(readdir_calls, removed_directories_files_and_bad_descriptors)
{
	struct dentry *gone = kmemfs_create(root, "gone", S_IFDIR | 0755);
	struct dentry *file = kmemfs_create(root, "file", S_IFREG | 0644);
	// Both descriptors are opened before the removal, so fd_dir still refers to a directory that
	// has lost its name.
	int fd_dir = open_fd(gone), fd_file = open_fd(file);
	kmemfs_remove(gone);
	long ret;
	getdents64(fd_dir, 4096, &ret);
	EXPECT_EQ(ret, -ENOENT);
	getdents64(fd_file, 4096, &ret);
	EXPECT_EQ(ret, -ENOTDIR);
	EXPECT_EQ(ksys_readdir((unsigned int)fd_file, (void __user *)ubuf, 1), -ENOTDIR);
	EXPECT_EQ(ksys_getdents64(999, (void __user *)ubuf, 4096), -EBADF);
	EXPECT_EQ(ksys_getdents(30, (void __user *)ubuf, 4096), -EBADF);
	// A buffer the task cannot write.
	int fd = open_fd(root);
	// The address is an ordinary user one, but its page is absent, so the failure comes from
	// storing a record there.
	host_user_set_pages(ubuf + 8192, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(ksys_getdents64((unsigned int)fd, (void __user *)(ubuf + 8192), 4096), -EFAULT);
}
