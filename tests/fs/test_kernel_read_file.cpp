// Whole-file reads for the kernel: writes held off for the read's length,
// the size limits, the buffer allocated only when the caller has none and
// freed again on failure, and a whole read that comes up short.
#include <functional>
#include <string>

#include "support/kfiles.h"
#include <zelvo/kernel_read_file.h>
#include <zelvo/vmalloc.h>

namespace {

// A memory file whose reads can run a step of the test first.
std::function<void(struct file *)> on_read;

ssize_t hooked_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	if (on_read) {
		// The hook is moved out and on_read cleared before it runs, so it fires once even if it
		// causes another read. The explicit null is needed because a moved-from std::function has
		// no defined content.
		auto hook = std::move(on_read);
		on_read = nullptr;
		hook(iocb->ki_filp);
	}
	// Looked up after the hook has run, so that a size changed by the hook already applies to this
	// read.
	std::string &data = memfile_data[file_inode(iocb->ki_filp)];
	if (iocb->ki_pos >= (loff_t)data.size())
		return 0;
	size_t n = std::min(iov_iter_count(to), data.size() - (size_t)iocb->ki_pos);
	size_t copied = _copy_to_iter(data.data() + iocb->ki_pos, n, to);
	// Advances by what was really copied, which can be less than n if the copy stops early.
	iocb->ki_pos += (loff_t)copied;
	return (ssize_t)copied;
}

struct file_operations hooked_fops;

struct kernel_read_file_test : files_test {
	void SetUp() override
	{
		files_test::SetUp();
		// Starts from the memory file's table so that open, release and the rest stay as they are,
		// and replaces the read alone.
		hooked_fops = memfile_fops;
		hooked_fops.read_iter = hooked_read_iter;
		// Hooks capture locals of a test by reference, so one that never ran must not survive into
		// the next test.
		on_read = nullptr;
	}
	struct dentry *file_of(const char *name, const std::string &data)
	{
		struct dentry *d = make(name, S_IFREG | 0644, data);
		d->d_inode->i_fops = &hooked_fops;
		return d;
	}
};

const std::string twenty = "0123456789abcdefghij";

TEST_F(kernel_read_file_test, allocates_a_buffer_of_the_file_size_and_reads_it_whole)
{
	struct file *f = open(file_of("fw", twenty), O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	void *buf = nullptr;
	size_t size = 0;
	// Without a buffer of the caller's, 0x7fffffff is only an upper limit. The allocation follows
	// the file's 20 bytes, and the caller has to free it.
	EXPECT_EQ(kernel_read_file(f, 0, &buf, 0x7fffffff, &size, READING_FIRMWARE), 20);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(std::string((char *)buf, 20), twenty);
	EXPECT_EQ(size, 20u);
	vfree(buf);
	fput(f);
}

TEST_F(kernel_read_file_test, refusals_leave_the_caller_buffer_and_write_access_alone)
{
	struct dentry *empty = file_of("empty", "");
	struct dentry *big = file_of("big", twenty);
	struct dentry *dir = make("dir", S_IFDIR | 0755);
	char mine[10] = "untouched";
	// Each row breaks one rule. The third has 20 bytes for a buffer of 10 and no size pointer
	// through which a partial read could be noticed, hence -EFBIG.
	const struct {
		struct dentry *d;
		loff_t offset;
		bool own_buffer;
		size_t buf_size;
		bool size_ptr;
		int result;
	} cases[] = {
		{empty, 0, false, 100, true, -EINVAL},
		{dir, 0, false, 100, true, -EINVAL},
		{big, 0, true, 10, false, -EFBIG},
		// An offset is for reading into an existing buffer, with the size reported.
		{big, 5, false, 10, true, -EINVAL},
		{big, 5, true, 10, false, -EINVAL},
	};
	for (const auto &c : cases) {
		struct file *f = open(c.d, O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		void *buf = c.own_buffer ? (void *)mine : nullptr;
		size_t size = 1234;
		EXPECT_EQ(kernel_read_file(f, c.offset, &buf, c.buf_size, c.size_ptr ? &size : nullptr, READING_MODULE),
			  c.result)
			<< c.d->d_name.name << " at " << c.offset;
		// A refusal must not leave an allocated buffer behind or replace the caller's pointer, so
		// buf is compared with what was passed in.
		EXPECT_EQ(buf, c.own_buffer ? (void *)mine : nullptr);
		EXPECT_EQ(atomic_read(&c.d->d_inode->i_writers), 0) << "write access given back";
		fput(f);
	}
	EXPECT_STREQ(mine, "untouched");
}

TEST_F(kernel_read_file_test, a_small_buffer_with_a_size_pointer_gets_a_partial_read)
{
	struct file *f = open(file_of("fw", twenty), O_RDONLY);
	char mine[10];
	void *buf = mine;
	size_t size = 0;
	EXPECT_EQ(kernel_read_file(f, 0, &buf, sizeof(mine), &size, READING_FIRMWARE), 10);
	// The size reported is that of the file, not the number of bytes read, so the caller can see
	// that 10 of 20 are still to come.
	EXPECT_EQ(size, 20u);
	EXPECT_EQ(std::string(mine, 10), "0123456789");
	// The rest from an offset into the same buffer.
	EXPECT_EQ(kernel_read_file(f, 15, &buf, sizeof(mine), &size, READING_FIRMWARE), 5);
	// The offset applies to the file and not to the buffer: the 5 bytes from position 15 land at
	// the start of mine.
	EXPECT_EQ(std::string(mine, 5), "fghij");
	fput(f);
}

TEST_F(kernel_read_file_test, writers_and_the_read_exclude_each_other)
{
	struct dentry *d = file_of("fw", twenty);
	struct file *writer = open(d, O_WRONLY);
	ASSERT_FALSE(IS_ERR(writer));
	struct file *reader = open(d, O_RDONLY);
	void *buf = nullptr;
	EXPECT_EQ(kernel_read_file(reader, 0, &buf, 0x7fffffff, nullptr, READING_FIRMWARE), -ETXTBSY);
	EXPECT_EQ(buf, nullptr);
	// The writer's write access must be gone before the next read, so settle() runs after the put.
	fput(writer);
	settle();

	long opened_during = 0;
	// The hook runs inside the read, while writers are held off, so the error it records is what
	// another opener would get at that moment.
	on_read = [&](struct file *) {
		struct file *w = open(d, O_WRONLY);
		opened_during = IS_ERR(w) ? PTR_ERR(w) : 0;
		if (!IS_ERR(w))
			fput(w);
	};
	EXPECT_EQ(kernel_read_file(reader, 0, &buf, 0x7fffffff, nullptr, READING_FIRMWARE), 20);
	EXPECT_EQ(opened_during, -ETXTBSY);
	vfree(buf);

	writer = open(d, O_WRONLY);
	EXPECT_FALSE(IS_ERR(writer)) << "writable again after the read";
	if (!IS_ERR(writer))
		fput(writer);
	fput(reader);
}

TEST_F(kernel_read_file_test, a_file_that_shrinks_during_a_whole_read_fails_and_frees_the_buffer)
{
	struct dentry *d = file_of("fw", twenty);
	struct file *f = open(d, O_RDONLY);
	// The size of 20 has been taken by the time this runs. The read then finds 12 bytes and the
	// end of the file, and 12 is not the 20 a whole read needs.
	on_read = [&](struct file *) { memfile_data[d->d_inode].resize(12); };
	// The program's first virtually mapped buffer maps a page table for good.
	vfree(vmalloc(20));
	// Taken after the warm-up allocation, so the comparison below sees just the pages this read
	// took and should have returned.
	unsigned long pages = ktest_pages_in_use();
	void *buf = nullptr;
	EXPECT_EQ(kernel_read_file(f, 0, &buf, 0x7fffffff, nullptr, READING_FIRMWARE), -EIO);
	EXPECT_EQ(buf, nullptr);
	EXPECT_EQ(ktest_pages_in_use(), pages);
	fput(f);
}

TEST_F(kernel_read_file_test, a_descriptor_must_be_open_for_reading)
{
	int wfd = open_fd(file_of("written", twenty), O_WRONLY);
	int rfd = open_fd(file_of("fw", twenty), O_RDONLY);
	void *buf = nullptr;
	// The descriptor exists but is open for writing only, and gets the same -EBADF as number 999,
	// which is not open at all.
	EXPECT_EQ(kernel_read_file_from_fd(wfd, 0, &buf, 0x7fffffff, nullptr, READING_MODULE), -EBADF);
	EXPECT_EQ(kernel_read_file_from_fd(999, 0, &buf, 0x7fffffff, nullptr, READING_MODULE), -EBADF);
	EXPECT_EQ(kernel_read_file_from_fd(rfd, 0, &buf, 0x7fffffff, nullptr, READING_MODULE), 20);
	vfree(buf);
	buf = nullptr;
	// A null path and an empty one are both refused as invalid arguments, not reported as a file
	// that was not found.
	EXPECT_EQ(kernel_read_file_from_path(nullptr, 0, &buf, 10, nullptr, READING_MODULE), -EINVAL);
	EXPECT_EQ(kernel_read_file_from_path_initns("", 0, &buf, 10, nullptr, READING_MODULE), -EINVAL);
}

} // namespace
