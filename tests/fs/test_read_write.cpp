// Reading, writing and seeking: the seek routines, the checks made before
// a file's methods run (counts, user buffers, positions, per-call flags),
// the file-size limit, copies between files, and the system calls that
// reach them through descriptors.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/signal.h>
#include <zelvo/mman.h>
#include <zelvo/mm.h>
#include <zelvo/syscalls.h>
#include "support/kfiles.h"

namespace {

// A file whose read method only records what it was asked.
size_t asked_count;
// Zero after a call means the request was refused before the read method ran.
int asked_calls;
ssize_t recording_read(struct file *, char __user *, size_t count, loff_t *)
{
	// The full count is reported without touching the buffer, so a test can ask for almost 2 GiB
	// with no memory behind the address.
	asked_calls++;
	asked_count = count;
	return (ssize_t)count;
}
const struct file_operations recording_fops = {
	.llseek = default_llseek,
	.read = recording_read,
};

struct rw_test : files_test {
	void SetUp() override
	{
		files_test::SetUp();
		set_nofile(1024);
		// The recorders are globals shared by all tests of this file, so each test starts them
		// from zero.
		asked_count = 0;
		asked_calls = 0;
	}
	struct iovec *user_iov(unsigned long off, unsigned long buf, size_t len)
	{
		// Stores one iovec at user offset off that describes len bytes at user offset buf, and
		// returns its user address. The two areas must not overlap, or a read through the vector
		// would overwrite it.
		struct iovec v = {user(buf), len};
		put_user_bytes(off, std::string((const char *)&v, sizeof(v)));
		return (struct iovec *)user(off);
	}
};

} // namespace

TEST_F(rw_test, seeks_by_whence)
{
	struct dentry *d = make("f", S_IFREG | 0644, std::string(100, 'x'));
	struct file *f = open(d, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	f->f_pos = 10;
	// Any nonzero value serves as a marker: the query must leave it at 5 and a real move must
	// clear it.
	f->f_version = 5;
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_CUR), 10);
	EXPECT_EQ(f->f_version, 5u) << "a position query stores nothing";
	EXPECT_EQ(vfs_llseek(f, 5, SEEK_CUR), 15);
	EXPECT_EQ(f->f_version, 0u) << "a move resets the directory cookie";
	// The file has 100 bytes, so 100 - 10 = 90. For SEEK_DATA and SEEK_HOLE the offset must lie
	// below 100, which is why 100 itself gives -ENXIO.
	EXPECT_EQ(vfs_llseek(f, -10, SEEK_END), 90);
	EXPECT_EQ(vfs_llseek(f, 100, SEEK_DATA), -ENXIO);
	EXPECT_EQ(vfs_llseek(f, 40, SEEK_DATA), 40) << "the whole file is data";
	EXPECT_EQ(vfs_llseek(f, 40, SEEK_HOLE), 100) << "the hole is at the end";
	EXPECT_EQ(vfs_llseek(f, 100, SEEK_HOLE), -ENXIO);
	EXPECT_EQ(vfs_llseek(f, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(fixed_size_llseek(f, 0, SEEK_DATA, 100), -EINVAL);
	EXPECT_EQ(no_seek_end_llseek(f, 0, SEEK_END), -EINVAL);
	// The same kind of negative position that was refused above is accepted once this mode bit is
	// set.
	f->f_mode |= FMODE_UNSIGNED_OFFSET;
	EXPECT_EQ(vfs_setpos(f, -4096, OFFSET_MAX), -4096) << "unsigned positions may look negative";
	f->f_mode &= ~FMODE_LSEEK;
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), -ESPIPE);
	__fput_sync(f);

	int fd = open_fd(d, O_RDONLY);
	loff_t result = 0;
	// The offset comes as a high and a low half, here 0 and 7, and the result goes to user memory.
	// An unknown whence is refused.
	EXPECT_EQ(ksys_llseek((unsigned)fd, 0, 7, (loff_t __user *)user(0), 5), -EINVAL);
	EXPECT_EQ(ksys_llseek((unsigned)fd, 0, 7, (loff_t __user *)user(0), SEEK_SET), 0);
	result = *(loff_t *)get_user_bytes(0, 8).data();
	EXPECT_EQ(result, 7);
	EXPECT_EQ(ksys_llseek(50, 0, 0, (loff_t __user *)user(0), SEEK_SET), -EBADF);
}

TEST_F(rw_test, counts_and_buffers_are_checked_before_the_file)
{
	struct dentry *d = make("f");
	// The methods are replaced before the open, because a file takes its method table from the
	// inode when it is opened.
	d->d_inode->i_fops = &recording_fops;
	int fd = open_fd(d, O_RDONLY);

	EXPECT_EQ(ksys_read((unsigned)fd, (char __user *)0x10000000UL, 0x80000000UL), -EINVAL)
		<< "negative as a signed count";
	// This range would end at 0xc0001000 and is refused by its addresses alone, before the method
	// runs.
	EXPECT_EQ(ksys_read((unsigned)fd, (char __user *)0xbffff000UL, 0x2000), -EFAULT);
	EXPECT_EQ(asked_calls, 0) << "the file was not touched";
	// 0x7fffffff rounded down to a multiple of 4096 is 0x7ffff000, and both the method and the
	// caller see that count.
	EXPECT_EQ(ksys_read((unsigned)fd, (char __user *)0x10000000UL, 0x7fffffff), 0x7ffff000);
	EXPECT_EQ(asked_count, 0x7ffff000u) << "one transfer is cut to the largest page-aligned int";
	EXPECT_EQ(ksys_write((unsigned)fd, user(0), 1), -EBADF) << "not open for writing";
	EXPECT_EQ(ksys_read(60, user(0), 1), -EBADF);
}

TEST_F(rw_test, read_write_and_positional_io_through_descriptors)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDWR);
	put_user_bytes(0, "hello world");
	EXPECT_EQ(ksys_write((unsigned)fd, user(0), 11), 11);
	EXPECT_EQ(memfile_data[d->d_inode], "hello world");
	// Only the first five user bytes, "hello", are written at offset 6, so they replace "world".
	EXPECT_EQ(ksys_pwrite64((unsigned)fd, user(0), 5, 6), 5);
	EXPECT_EQ(memfile_data[d->d_inode], "hello hello");
	EXPECT_EQ(ksys_pread64((unsigned)fd, user(0x100), 5, 0), 5);
	EXPECT_EQ(get_user_bytes(0x100, 5), "hello");
	EXPECT_EQ(ksys_pread64((unsigned)fd, user(0x100), 5, -1), -EINVAL);
	struct file *f = fget((unsigned)fd);
	EXPECT_EQ(f->f_pos, 11) << "positional calls leave the position";
	// The position is still 11, the end of the file, so a plain read finds nothing.
	EXPECT_EQ(ksys_read((unsigned)fd, user(0x100), 5), 0);

	// A stream has no position: positional calls are refused.
	stream_open(d->d_inode, f);
	EXPECT_EQ(ksys_pread64((unsigned)fd, user(0x100), 5, 0), -ESPIPE);
	EXPECT_EQ(ksys_pwrite64((unsigned)fd, user(0), 5, 0), -ESPIPE);
	fput(f);
}

TEST_F(rw_test, vector_calls_and_their_flags)
{
	struct dentry *d = make("f", S_IFREG | 0644, "abcdef");
	int fd = open_fd(d, O_RDWR);
	const struct iovec __user *iov = user_iov(0x200, 0x300, 4);

	// A flag the call does not support is refused, not ignored.
	EXPECT_EQ(ksys_preadv2((unsigned)fd, iov, 1, 0, 0x20), -EOPNOTSUPP);
	EXPECT_EQ(ksys_preadv2((unsigned)fd, iov, 1, 0, RWF_NOWAIT), -EOPNOTSUPP) << "the file cannot avoid waiting";
	// The explicit position 2 leaves the file's own at 0, which is why the call with -1 below
	// reads from the start.
	EXPECT_EQ(ksys_preadv2((unsigned)fd, iov, 1, 2, 0), 4);
	EXPECT_EQ(get_user_bytes(0x300, 4), "cdef");
	// A position of -1 uses and moves the file's own.
	EXPECT_EQ(ksys_preadv2((unsigned)fd, iov, 1, -1, RWF_HIPRI), 4);
	EXPECT_EQ(get_user_bytes(0x300, 4), "abcd");
	struct file *f = fget((unsigned)fd);
	EXPECT_EQ(f->f_pos, 4);
	fput(f);
	// The user buffer still holds "abcd" from the last read; written at offset 6, the end of the
	// file, it extends the contents.
	EXPECT_EQ(ksys_pwritev2((unsigned)fd, iov, 1, 6, 0), 4);
	EXPECT_EQ(memfile_data[d->d_inode], "abcdefabcd");
}

TEST_F(rw_test, file_size_limit_cuts_a_write_then_refuses_it)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_WRONLY);
	put_user_bytes(0, std::string(20, 'z'));
	// The limit belongs to the running task, which later tests share, so it is put back and the
	// pending signal flushed.
	struct rlimit saved = current->signal->limits[RLIMIT_FSIZE];
	current->signal->limits[RLIMIT_FSIZE].rlim_cur = 10;

	// From position 0 only 10 of the 20 bytes fit, and a shortened write raises no signal. The
	// next one starts at the limit with no room at all, so it fails and SIGXFSZ becomes pending.
	EXPECT_EQ(ksys_write((unsigned)fd, user(0), 20), 10);
	EXPECT_FALSE(sigset_has(&current->pending.signal, SIGXFSZ));
	EXPECT_EQ(ksys_write((unsigned)fd, user(0), 20), -EFBIG);
	EXPECT_TRUE(sigset_has(&current->pending.signal, SIGXFSZ));
	current->signal->limits[RLIMIT_FSIZE] = saved;
	flush_signals(current);

	// Without O_LARGEFILE the 2 GiB limit applies in the same way.
	EXPECT_EQ(ksys_pwrite64((unsigned)fd, user(0), 20, 0x7ffffff0), 15);
	EXPECT_EQ(ksys_pwrite64((unsigned)fd, user(0), 20, 0x7fffffff), -EFBIG);
}

TEST_F(rw_test, copy_file_range_rules_and_the_copy)
{
	struct dentry *a = make("a", S_IFREG | 0644, "0123456789"), *b = make("b");
	int in = open_fd(a, O_RDWR), out = open_fd(b, O_WRONLY);
	struct file *fa = fget((unsigned)in);

	// Bytes 0 to 5 would go to 4 to 9, so 4 and 5 are in both ranges. With length 5 the ranges 0
	// to 4 and 5 to 9 only touch.
	EXPECT_EQ(vfs_copy_file_range(fa, 0, fa, 4, 6, 0), -EINVAL) << "overlapping ranges of one file";
	EXPECT_EQ(vfs_copy_file_range(fa, 0, fa, 5, 5, 0), 5) << "adjacent ranges are fine";
	EXPECT_EQ(memfile_data[a->d_inode], "0123401234");
	EXPECT_EQ(ksys_copy_file_range(in, nullptr, out, nullptr, 4, COPY_FILE_SPLICE), -EINVAL)
		<< "the splice flag is not the caller's";
	EXPECT_EQ(ksys_copy_file_range(in, nullptr, 70, nullptr, 4, 0), -EBADF);

	loff_t off_in = 2;
	put_user_bytes(0, std::string((const char *)&off_in, 8));
	// The input offset comes from user memory and is written back as 2 + 8 = 10. The null output
	// offset means that the output file's own position is used and moved to 8.
	EXPECT_EQ(ksys_copy_file_range(in, (loff_t __user *)user(0), out, nullptr, 100, 0), 8)
		<< "cut to the end of the input";
	EXPECT_EQ(memfile_data[b->d_inode], "23401234");
	EXPECT_EQ(*(const loff_t *)get_user_bytes(0, 8).data(), 10);
	struct file *fb = fget((unsigned)out);
	EXPECT_EQ(fb->f_pos, 8);
	EXPECT_EQ(vfs_copy_file_range(fb, 0, fa, 0, 1, 0), -EBADF) << "the input is not readable";
	fput(fb);
	fput(fa);
}

TEST_F(rw_test, closed_descriptors_and_files_without_mmap)
{
	// The mmap calls work on the current task's address space, so a fresh one is swapped in for
	// the test.
	struct mm_struct *saved = current->mm, *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	mm->map_base = 0x40000000;
	current->mm = mm;
	EXPECT_EQ(ksys_write(1, user(0), 1), -EBADF);
	EXPECT_EQ((long)mmap_syscall_common(0, 4096, PROT_READ, MAP_PRIVATE, 3, 0), -EBADF);
	int fd = open_fd(make("f"), O_RDONLY);
	EXPECT_EQ((long)mmap_syscall_common(0, 4096, PROT_READ, MAP_PRIVATE, (unsigned long)fd, 0), -ENODEV)
		<< "the file has no mmap method";
	struct file *f = fget((unsigned)fd);
	// The two references are the descriptor table's and the one fget just took; one left behind by
	// the failed mmap would make three.
	EXPECT_EQ(atomic_long_read(&f->f_count), 2) << "the call's reference went";
	fput(f);
	// The old address space is put back before mmput, so current never points to a released one.
	current->mm = saved;
	mmput(mm);
}
