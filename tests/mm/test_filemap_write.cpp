// Writes through the page cache: buffered writes through write_begin and
// write_end with faulting user buffers, refused short copies and fatal
// signals; direct writes that extend the file, fall back to buffered ones
// or fail; synchronous writes flushing their range. Then writing and
// waiting on ranges: the legacy error bits, skipped waits after -EIO,
// per-opener error sequences, flushes on devices without write-back and
// the keep-errors waits.
#include <vector>

#include "support/kpagewrite.h"
#include <arch/uaccess.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>

struct filemap_write : ktest_pw_file {};

// Bytes land in the cache a page at a time, the size grows, the folios
// are dirty and the position moves on.
TEST_F(filemap_write, buffered_writes_go_through_write_begin_and_write_end)
{
	inode->i_size = 2 * PAGE_SIZE;
	loff_t end = 0;
	EXPECT_EQ(write(PAGE_SIZE + 100, 2 * PAGE_SIZE, 0, nullptr, &end), (ssize_t)(2 * PAGE_SIZE));
	EXPECT_EQ(end, (loff_t)(3 * PAGE_SIZE + 100));
	EXPECT_EQ(ktest_pw.begins, 3);
	EXPECT_EQ(ktest_pw.copied, (std::vector<unsigned int>{ PAGE_SIZE - 100, PAGE_SIZE, 100 }));
	EXPECT_EQ(inode->i_size, (loff_t)(3 * PAGE_SIZE + 100));
	struct folio *f = cached(1);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(flag(f, PG_dirty));
	EXPECT_EQ(byte_at(f, 99), ktest_pc_byte(PAGE_SIZE + 99)) << "the bytes before stay";
	EXPECT_EQ(byte_at(f, 100), 0xa5);
	EXPECT_EQ(byte_at(cached(3), 99), 0xa5);
	EXPECT_EQ(byte_at(cached(3), 100), ktest_pc_byte(3 * PAGE_SIZE + 100)) << "and the bytes after";
}

// A user buffer unmapped at its start is -EFAULT; one unmapped later
// writes the bytes before the hole. A write_end that refuses a short copy
// gets the copied length next, and the loop ends at the hole.
TEST_F(filemap_write, faulting_user_buffers_and_refused_short_copies)
{
	struct {
		unsigned long ubuf;
		int refuse;
		ssize_t ret;
		std::vector<unsigned int> copied;
	} cases[] = {
		{ PAGE_SIZE, 0, -EFAULT, {} },
		{ 0, 0, (ssize_t)PAGE_SIZE, { PAGE_SIZE - 1000, 1000 } },
		{ 0, 1, (ssize_t)PAGE_SIZE, { PAGE_SIZE - 1000, 1000, 1000 } },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.refuse);
		host_user_reset();
		host_user_set_pages(HOST_USER_START + PAGE_SIZE, PAGE_SIZE, HOST_USER_ABSENT);
		ktest_pw.copied.clear();
		ktest_pw.refuse_short = c.refuse;
		struct kiocb iocb = {};
		iocb.ki_filp = &file;
		iocb.ki_pos = 1000;
		struct iov_iter iter;
		ASSERT_EQ(import_ubuf(ITER_SOURCE, (void __user *)(HOST_USER_START + c.ubuf), 3 * PAGE_SIZE, &iter), 0);
		EXPECT_EQ(generic_file_write_iter(&iocb, &iter), c.ret);
		EXPECT_EQ(iocb.ki_pos, 1000 + (c.ret > 0 ? c.ret : 0));
		EXPECT_EQ(ktest_pw.copied, c.copied);
	}
	host_user_reset();
}

// A fatal signal before anything was written is -EINTR.
TEST_F(filemap_write, a_fatal_signal_with_nothing_written)
{
	current->thread_flags |= _TIF_SIGPENDING;
	current->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
	EXPECT_EQ(write(0, 100), -EINTR);
	current->pending.signal.sig[0] &= ~SIGKILL_PENDING_BIT;
	current->thread_flags &= ~_TIF_SIGPENDING;
	EXPECT_EQ(ktest_pw.begins, 0);
}

// Beyond the end a direct write extends a file, not a block device; it
// drops the cached pages it covers first.
TEST_F(filemap_write, direct_writes_extend_files_but_not_devices)
{
	for (umode_t type : { S_IFREG, S_IFBLK }) {
		SCOPED_TRACE(type);
		inode->i_mode = type | 0644;
		inode->i_size = 2 * PAGE_SIZE;
		cache(1);
		loff_t end = 0;
		EXPECT_EQ(write(PAGE_SIZE, 3 * PAGE_SIZE, IOCB_DIRECT, nullptr, &end), (ssize_t)(3 * PAGE_SIZE));
		EXPECT_EQ(end, (loff_t)(4 * PAGE_SIZE));
		EXPECT_EQ(inode->i_size, (loff_t)(type == S_IFREG ? 4 * PAGE_SIZE : 2 * PAGE_SIZE));
		EXPECT_EQ(cached(1), nullptr) << "the cached page went first";
		EXPECT_EQ(ktest_pw.begins, 0);
	}
	inode->i_mode = S_IFREG | 0644;
}

// A cached page that cannot be dropped makes the whole request buffered;
// a short direct write continues buffered, and that part is written back
// and dropped; a failing one is its error with nothing consumed.
TEST_F(filemap_write, direct_writes_fall_back_to_buffered_ones)
{
	struct folio *busy = cache(2);
	page_flag_set(&busy->page, PG_private);
	ktest_pw.refuse_release = true;
	EXPECT_EQ(write(PAGE_SIZE, 2 * PAGE_SIZE, IOCB_DIRECT), (ssize_t)(2 * PAGE_SIZE));
	EXPECT_EQ(ktest_pw.dio_calls, 0);
	EXPECT_EQ(ktest_pw.begins, 2) << "all of it through the cache";
	EXPECT_EQ(ktest_pw.written, (std::vector<unsigned long>{ 1, 2 })) << "and written back";
	EXPECT_EQ(cached(1), nullptr) << "then dropped";
	ASSERT_NE(cached(2), nullptr) << "but for the page that would not go";
	EXPECT_FALSE(flag(cached(2), PG_dirty));
	ktest_pw.refuse_release = false;
	page_flag_clear(&busy->page, PG_private);

	ktest_pw = {};
	ktest_pw.dio_max = PAGE_SIZE;
	EXPECT_EQ(write(8 * PAGE_SIZE, 3 * PAGE_SIZE, IOCB_DIRECT), (ssize_t)(3 * PAGE_SIZE));
	EXPECT_EQ(ktest_pw.dio_writes.size(), 1u);
	EXPECT_EQ(ktest_pw.begins, 2);
	EXPECT_EQ(ktest_pw.written, (std::vector<unsigned long>{ 9, 10 }));
	EXPECT_EQ(cached(9), nullptr);
	EXPECT_EQ(cached(10), nullptr);

	ktest_pw = {};
	ktest_pw.dio_max = -EIO;
	std::vector<unsigned char> data(PAGE_SIZE);
	struct kiocb iocb = {};
	iocb.ki_filp = &file;
	iocb.ki_flags = IOCB_DIRECT;
	struct kvec vec = { data.data(), data.size() };
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_SOURCE, &vec, 1, data.size());
	EXPECT_EQ(generic_file_write_iter(&iocb, &iter), -EIO);
	EXPECT_EQ(iov_iter_count(&iter), data.size()) << "nothing consumed";
	EXPECT_EQ(ktest_pw.begins, 0);
}

// A no-wait direct write over cached pages is -EAGAIN.
TEST_F(filemap_write, no_wait_direct_writes_over_cached_pages)
{
	cache(0);
	EXPECT_EQ(write(0, 100, IOCB_DIRECT | IOCB_NOWAIT), -EAGAIN);
	EXPECT_EQ(write(PAGE_SIZE, 100, IOCB_DIRECT | IOCB_NOWAIT), 100);
}

// Synchronous writes flush exactly what they wrote: data only unless the
// full sync flag is set; a synchronous instance makes every write so.
TEST_F(filemap_write, synchronous_writes_flush_the_written_range)
{
	EXPECT_EQ(write(5000, 3000), 3000);
	EXPECT_TRUE(ktest_pw.fsyncs.empty());
	EXPECT_EQ(write(5000, 3000, IOCB_DSYNC), 3000);
	EXPECT_EQ(write(100, 10, IOCB_SYNC), 10);
	sb->s_flags |= SB_SYNCHRONOUS;
	EXPECT_EQ(write(0, 1), 1);
	sb->s_flags &= ~SB_SYNCHRONOUS;
	using r = std::tuple<loff_t, loff_t, int>;
	EXPECT_EQ(ktest_pw.fsyncs, (std::vector<r>{ r{ 5000, 7999, 1 }, r{ 100, 109, 0 }, r{ 0, 0, 1 } }));
	EXPECT_EQ(ktest_pw.written, (std::vector<unsigned long>{ 1, 0, 0 })) << "the range's pages, written back";
	EXPECT_FALSE(flag(cached(1), PG_dirty));
}

/* ---- Writing and waiting on ranges ---------------------------------------- */

// An empty range checks nothing; a mapping without pages still reports
// and clears a legacy error; with both bits set -EIO wins.
TEST_F(filemap_write, write_and_wait_and_the_legacy_bits)
{
	set_bit(AS_EIO, &mapping->flags);
	EXPECT_EQ(filemap_write_and_wait_range(mapping, 10, 9), 0);
	EXPECT_TRUE(test_bit(AS_EIO, &mapping->flags)) << "not checked";
	set_bit(AS_ENOSPC, &mapping->flags);
	EXPECT_EQ(mapping->nrpages, 0u);
	EXPECT_EQ(filemap_write_and_wait_range(mapping, 0, LLONG_MAX), -EIO);
	EXPECT_FALSE(test_bit(AS_EIO, &mapping->flags));
	EXPECT_FALSE(test_bit(AS_ENOSPC, &mapping->flags));
	set_bit(AS_ENOSPC, &mapping->flags);
	EXPECT_EQ(filemap_write_and_wait_range(mapping, 0, 0), -ENOSPC);
	EXPECT_EQ(filemap_write_and_wait_range(mapping, 0, 0), 0) << "reported once";
}

// -EIO from the write skips the wait; -ENOSPC waits for the write-back in
// flight. The bits the failure set are consumed either way.
TEST_F(filemap_write, a_write_error_of_eio_skips_the_wait)
{
	ktest_sched_boot();
	for (int err : { -EIO, -ENOSPC }) {
		SCOPED_TRACE(err);
		dirty(0);
		dirty(1);
		ktest_pw.errors = { { 0, err } };
		ktest_pw.keep_in_flight = true;
		int ret = 1;
		struct task_struct *t = ktest_task_create("syncer", [&] {
			ret = filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
		});
		ktest_run_tasks();
		EXPECT_EQ(ktest_task_done(t), err == -EIO) << "waits only after -ENOSPC";
		ktest_pw_end_in_flight();
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_EQ(ret, err);
		EXPECT_FALSE(test_bit(AS_EIO, &mapping->flags));
		EXPECT_FALSE(test_bit(AS_ENOSPC, &mapping->flags));
		ktest_pw.errors.clear();
		ktest_pw.keep_in_flight = false;
		truncate_inode_pages(mapping, 0);
	}
}

// A write-back error reaches each file opened before it once, and no file
// opened after it was first reported; the legacy bits go with the first
// report.
TEST_F(filemap_write, each_opener_sees_a_write_back_error_once)
{
	struct file other, later;
	open(&other, FMODE_READ | FMODE_WRITE);
	other.f_wb_err = errseq_sample(&mapping->wb_err);
	file.f_wb_err = errseq_sample(&mapping->wb_err);
	dirty(3);
	ktest_pw.errors = { { 3, -EIO } };
	EXPECT_EQ(filemap_fdatawrite(mapping), -EIO);
	EXPECT_TRUE(test_bit(AS_EIO, &mapping->flags));

	EXPECT_EQ(file_write_and_wait_range(&file, 0, LLONG_MAX), -EIO);
	// Once seen, the error is behind what a new opener samples.
	open(&later, FMODE_READ);
	later.f_wb_err = errseq_sample(&mapping->wb_err);
	EXPECT_FALSE(test_bit(AS_EIO, &mapping->flags)) << "legacy checkers do not see it again";
	EXPECT_EQ(file_write_and_wait_range(&file, 0, LLONG_MAX), 0) << "once";
	EXPECT_EQ(file_fdatawait_range(&other, 0, LLONG_MAX), -EIO);
	EXPECT_EQ(file_fdatawait_range(&other, 0, LLONG_MAX), 0);
	EXPECT_EQ(file_write_and_wait_range(&later, 0, LLONG_MAX), 0) << "opened after the error";
	EXPECT_EQ(file_write_and_wait_range(&later, 5, 4), 0);
	ktest_pw.errors.clear();
	truncate_inode_pages(mapping, 0);
}

// A device that does not write back: nothing is started.
TEST_F(filemap_write, flushing_on_a_device_without_write_back)
{
	dirty(0);
	struct backing_dev_info *own = sb->s_bdi;
	sb->s_bdi = &noop_backing_dev_info;
	EXPECT_EQ(filemap_flush(mapping), 0);
	EXPECT_EQ(filemap_fdatawrite_range(mapping, 0, LLONG_MAX), 0);
	EXPECT_TRUE(ktest_pw.written.empty());
	sb->s_bdi = own;
	EXPECT_EQ(filemap_flush(mapping), 0);
	EXPECT_EQ(ktest_pw.written, (std::vector<unsigned long>{ 0 }));
}

// The keep-errors waits report the bits and leave them for fsync callers.
TEST_F(filemap_write, keep_errors_waits_leave_the_bits_set)
{
	struct {
		bool eio, enospc;
		int ret;
	} cases[] = { { false, false, 0 }, { false, true, -ENOSPC }, { true, true, -EIO } };
	for (auto &c : cases) {
		if (c.eio)
			set_bit(AS_EIO, &mapping->flags);
		if (c.enospc)
			set_bit(AS_ENOSPC, &mapping->flags);
		EXPECT_EQ(filemap_fdatawait_keep_errors(mapping), c.ret);
		EXPECT_EQ(filemap_fdatawait_range_keep_errors(mapping, 0, 100), c.ret);
		EXPECT_EQ(test_bit(AS_EIO, &mapping->flags), c.eio);
		EXPECT_EQ(test_bit(AS_ENOSPC, &mapping->flags), c.enospc);
		EXPECT_EQ(filemap_fdatawait_range(mapping, 0, 100), c.ret) << "the consuming form";
		EXPECT_FALSE(test_bit(AS_EIO, &mapping->flags) || test_bit(AS_ENOSPC, &mapping->flags));
	}
}
