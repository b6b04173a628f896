// Making data durable and setting file times: the checks and ranges of
// sync_file_range, which dirt fsync and fdatasync force out, the write-back
// error syncfs reports once, the emergency sync, and the utime family's
// special values, record checks and descriptor form. Files are ktestfs
// files with a page-cache mapping whose write-back records its requests.
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "support/ksyscall.h"
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/pagemap.h>
#include <zelvo/errseq.h>
#include <zelvo/syscalls.h>
#include <zelvo/mm.h>
#include <zelvo/time.h>
#include <uapi/fcntl.h>

namespace {

// Range and sync mode of one write-back request, copied out of the control as the request arrives.
// The end is inclusive.
struct wb_request {
	loff_t start, end;
	enum writeback_sync_modes mode;
};
std::vector<wb_request> wb_requests;

// Finishes the write-back on the spot, with no I/O. The folio arrives locked and must be marked
// under write-back before it is unlocked; ending it at once means that callers who wait for it do
// not sleep.
int end_at_once(struct folio *folio, struct writeback_control *, void *)
{
	EXPECT_FALSE(__folio_start_writeback(folio, false));
	folio_unlock(folio);
	folio_end_writeback(folio);
	return 0;
}

// The request is recorded even if no page in the range is dirty, so the tests can count requests
// without preparing pages. write_cache_pages then clears the dirty flags.
int record_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	wb_requests.push_back({wbc->range_start, wbc->range_end, wbc->sync_mode});
	return write_cache_pages(mapping, wbc, end_at_once, nullptr);
}

const struct address_space_operations record_aops = [] {
	struct address_space_operations ops = {};
	ops.dirty_folio = filemap_dirty_folio;
	ops.writepages = record_writepages;
	return ops;
}();

// What the file's fsync saw: the datasync flag and whether the inode was
// marked dirty for sync by then.
struct {
	int calls;
	int datasync;
	bool dirty_sync;
} fsync_seen;

int record_fsync(struct file *file, loff_t, loff_t, int datasync)
{
	// The inode state is sampled during the call, because the test wants to know what sys_fsync
	// had prepared before it called the operation.
	fsync_seen.calls++;
	fsync_seen.datasync = datasync;
	fsync_seen.dirty_sync = file_inode(file)->i_state_bits & IST_DIRTY_SYNC;
	return 0;
}

// The in-memory file operations with fsync added. Without it a file cannot be synced, which the
// plain file in the fsync test relies on.
const struct file_operations syncing_fops = [] {
	struct file_operations ops = memfile_fops;
	ops.fsync = record_fsync;
	return ops;
}();

} // namespace

struct sync_test : files_test {
	// One reference for each page made by dirty_page, kept so that a test can still look at a
	// page's flags after the mapping has let go of it.
	std::vector<struct folio *> held;

	void SetUp() override
	{
		files_test::SetUp();
		ASSERT_EQ(super_setup_bdi(sb), 0);
		wb_requests.clear();
		fsync_seen = {};
	}
	void TearDown() override
	{
		// Pages and dirty bits are cleared before the base class takes the inodes down, so nothing
		// is left to be written back through the recording mapping. The test's own page references
		// go last.
		for (auto *d : dentries) {
			truncate_inode_pages(d->d_inode->i_map, 0);
			d->d_inode->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
		}
		files_test::TearDown();
		for (struct folio *f : held)
			put_page(&f->page);
	}
	// A regular file with the recording mapping and fsync.
	int open_syncing(const char *name, int flags = O_RDWR)
	{
		struct dentry *d = make(name);
		// Both operation tables are set before the open, so that the open file gets the fsync that
		// records.
		d->d_inode->i_fops = &syncing_fops;
		d->d_inode->i_map->a_ops = &record_aops;
		return open_fd(d, flags);
	}
	struct folio *dirty_page(int fd, unsigned long index)
	{
		struct file *f = fget((unsigned int)fd);
		struct page *p = alloc_page(GFP_KERNEL);
		struct folio *folio = page_folio(p);
		EXPECT_EQ(filemap_add_folio(f->f_mapping, folio, index, GFP_KERNEL), 0);
		// The folio comes back from filemap_add_folio locked. It is marked up to date and unlocked
		// before it is dirtied, and the true result confirms that it was clean until then.
		page_flag_set(&folio->page, PG_uptodate);
		folio_unlock(folio);
		EXPECT_TRUE(folio_mark_dirty(folio));
		fput(f);
		held.push_back(folio);
		return folio;
	}
	static long range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
	{
		// The flags come before the two register pairs.
		return ksyscall(sys_sync_file_range2, (unsigned long)fd, flags, (unsigned long)((u64)offset >> 32),
				(unsigned long)offset, (unsigned long)((u64)nbytes >> 32), (unsigned long)nbytes);
	}
	static bool dirty(struct folio *f) { return page_flag_test(&f->page, PG_dirty); }
};

TEST_F(sync_test, sync_file_range_checks_flags_range_and_file_type_in_order)
{
	int fd = open_syncing("data");
	int fifo = open_fd(make("fifo", S_IFIFO | 0644), O_RDONLY);
	// The order of the checks shows in the fifo rows: a bad flag beats the file type, and so does
	// an offset past the last page. With 4 KiB pages 1 << 44 is page 2^32, one more than a 32-bit
	// index can hold. Flag 8 is the first bit above the three valid ones.
	struct {
		int fd;
		loff_t offset, nbytes;
		unsigned int flags;
		long want;
	} cases[] = {
		{fd, 0, 0, 8, -EINVAL},
		{fifo, 0, 0, 8, -EINVAL},		      // flags first, before the file type
		{fd, -1, 10, 2, -EINVAL},
		{fd, LLONG_MAX - 4, 10, 2, -EINVAL},	      // the end wraps
		{fifo, 1LL << 44, 0, 7, 0},		      // beyond any page index: nothing to do
		{fifo, 0, 0, 2, -ESPIPE},
		{fd, 0, 4096, 7, 0},
		{99, 0, 0, 2, -EBADF},
	};
	for (auto &c : cases)
		EXPECT_EQ(range(c.fd, c.offset, c.nbytes, c.flags), c.want)
			<< "offset " << c.offset << " nbytes " << c.nbytes << " flags " << c.flags;
}

TEST_F(sync_test, sync_file_range_writes_the_range_asked_and_zero_bytes_means_to_the_end)
{
	int fd = open_syncing("data");
	// Page 100 starts at byte 409600, far outside the first range asked for, so it must stay dirty
	// until the range is open-ended.
	struct folio *far = dirty_page(fd, 100);

	EXPECT_EQ(range(fd, 4096, 4096, SYNC_FILE_RANGE_WRITE), 0);
	ASSERT_EQ(wb_requests.size(), 1U);
	EXPECT_EQ(wb_requests[0].start, 4096);
	// The end is inclusive: 4096 + 4096 - 1 = 8191.
	EXPECT_EQ(wb_requests[0].end, 8191);
	EXPECT_EQ(wb_requests[0].mode, WB_SYNC_NONE) << "write alone does not ask for integrity";
	EXPECT_TRUE(dirty(far));

	EXPECT_EQ(range(fd, 4096, 0, SYNC_FILE_RANGE_WRITE_AND_WAIT), 0);
	ASSERT_EQ(wb_requests.size(), 2U);
	EXPECT_EQ(wb_requests[1].end, LLONG_MAX);
	EXPECT_EQ(wb_requests[1].mode, WB_SYNC_ALL);
	EXPECT_FALSE(dirty(far)) << "nbytes 0 reaches the end of the file";

	// Waiting alone starts nothing.
	dirty_page(fd, 3);
	// The dirty page gives write-back something to do, so the unchanged count of 2 proves that the
	// wait flags do not start any.
	EXPECT_EQ(range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER), 0);
	EXPECT_EQ(wb_requests.size(), 2U);
}

TEST_F(sync_test, fsync_forces_time_stamp_dirt_out_and_fdatasync_leaves_it)
{
	int fd = open_syncing("data");
	struct inode *inode = dentries.back()->d_inode;

	// Nothing but the time stamps is dirty, which is the one kind of dirt on which the two calls
	// differ.
	__mark_inode_dirty(inode, IST_DIRTY_TIME);
	ASSERT_TRUE(inode->i_state_bits & IST_DIRTY_TIME);
	EXPECT_EQ(ksyscall(sys_fdatasync, (unsigned long)fd), 0);
	EXPECT_EQ(fsync_seen.calls, 1);
	EXPECT_EQ(fsync_seen.datasync, 1);
	// fdatasync promises the data and not the times, so the time dirt is not turned into a reason
	// to write the inode.
	EXPECT_FALSE(fsync_seen.dirty_sync);

	EXPECT_EQ(ksyscall(sys_fsync, (unsigned long)fd), 0);
	EXPECT_EQ(fsync_seen.calls, 2);
	EXPECT_EQ(fsync_seen.datasync, 0);
	// sys_fsync marks the inode dirty for sync before it calls the file's operation, which would
	// otherwise see nothing to write.
	EXPECT_TRUE(fsync_seen.dirty_sync) << "the times must reach the inode's write";

	EXPECT_EQ(ksyscall(sys_fsync, 77), -EBADF);
	// A file without an fsync operation cannot be synced.
	int plain = open_fd(make("plain"), O_RDWR);
	EXPECT_EQ(ksyscall(sys_fsync, (unsigned long)plain), -EINVAL);
}

TEST_F(sync_test, syncfs_reports_a_write_back_error_once_per_descriptor)
{
	int fd = open_syncing("data");
	// A clean call first, so that the -EIO below can only come from the error set in between.
	EXPECT_EQ(ksyscall(sys_syncfs, (unsigned long)fd), 0);
	errseq_set(&sb->s_wb_err, -EIO);
	// The descriptor remembers how far it has seen the super block's error record. The new error
	// lies past that point; reporting it moves the point on, so the next call gives 0.
	EXPECT_EQ(ksyscall(sys_syncfs, (unsigned long)fd), -EIO);
	EXPECT_EQ(ksyscall(sys_syncfs, (unsigned long)fd), 0) << "seen once, then forgotten";
	EXPECT_EQ(ksyscall(sys_syncfs, 77), -EBADF);
}

TEST_F(sync_test, syncfs_stops_at_the_first_failing_step)
{
	// These are static because the sync_fs lambda must be a plain function pointer and cannot
	// capture them.
	static std::vector<int> waits;
	static int fail_wait;
	waits.clear();
	// A copy of the file system's operations with sync_fs replaced. It lives on this stack frame,
	// so the old table has to be back in place before the test returns.
	struct super_operations sops = *sb->s_op;
	sops.sync_fs = [](struct super_block *, int wait) {
		waits.push_back(wait);
		return wait == fail_wait ? -EIO : 0;
	};
	const struct super_operations *saved = sb->s_op;
	sb->s_op = &sops;
	int fd = open_syncing("data");

	// syncfs makes two passes, the first with wait 0 to start the work and the second with wait 1
	// to see it through. Failing the first must keep the second from running.
	fail_wait = 0;
	EXPECT_EQ(ksyscall(sys_syncfs, (unsigned long)fd), -EIO);
	EXPECT_EQ(waits, std::vector<int>{0}) << "nothing after the failing pass";

	waits.clear();
	fail_wait = 1;
	EXPECT_EQ(ksyscall(sys_syncfs, (unsigned long)fd), -EIO);
	// Both passes ran, and the error of the second one is still reported.
	EXPECT_EQ(waits, (std::vector<int>{0, 1}));
	// sync itself ignores the error.
	EXPECT_EQ(ksyscall(sys_sync), 0);
	sb->s_op = saved;
}

TEST_F(sync_test, sync_writes_every_dirty_file_back_and_always_gives_0)
{
	int fd = open_syncing("data");
	struct folio *page = dirty_page(fd, 2);
	// No descriptor is passed: the file is reached through its super block's dirty inodes.
	EXPECT_EQ(ksyscall(sys_sync), 0);
	EXPECT_FALSE(dirty(page));
	EXPECT_FALSE(wb_requests.empty());
}

TEST_F(sync_test, emergency_sync_runs_from_a_work_item_and_says_so)
{
	KlogCapture log;
	emergency_sync();
	EXPECT_FALSE(log.contains("Emergency Sync complete")) << "the caller does not wait";
	// The work item runs first, and then any tasks it has woken, before the message is looked for.
	ktest_run_work();
	ktest_run_tasks();
	EXPECT_TRUE(log.contains("Emergency Sync complete")) << log.joined();
}

/* ---- File times ---------------------------------------------------------- */

struct utimes_test : files_test {
	// Special nanosecond values: NOW asks for the current time and OMIT leaves the stamp alone.
	// Both lie above 999999999, so they cannot be mistaken for real nanoseconds.
	static constexpr long NOW = (1L << 30) - 1, OMIT = (1L << 30) - 2;
	struct inode *inode = nullptr;
	int fd = -1;

	void SetUp() override
	{
		files_test::SetUp();
		// Nanoseconds are kept as given.
		sb->s_time_gran = 1;
		struct dentry *d = make("stamped");
		inode = d->d_inode;
		// Small, distinct starting stamps, so an unchanged time is easy to recognise and a current
		// one is clearly later.
		inode->i_atime_ts = {11, 1};
		inode->i_mtime_ts = {22, 2};
		fd = open_fd(d, O_RDWR);
	}
	// Two 64-bit records at user offset 0x300.
	static unsigned long times64(s64 as, s64 ans, s64 ms, s64 mns)
	{
		struct __kernel_timespec ts[2] = {{as, ans}, {ms, mns}};
		put_user_bytes(0x300, std::string((const char *)ts, sizeof(ts)));
		return HOST_USER_START + 0x300;
	}
	static unsigned long timevals(s32 as, s32 aus, s32 ms, s32 mus)
	{
		struct old_timeval32 tv[2] = {{as, aus}, {ms, mus}};
		put_user_bytes(0x300, std::string((const char *)tv, sizeof(tv)));
		return HOST_USER_START + 0x300;
	}
	static unsigned long name(const char *s)
	{
		// The name is stored at 0x400, clear of the time records at 0x300, so one call can use
		// both helpers in whichever order its arguments are evaluated.
		put_user_bytes(0x400, std::string(s) + '\0');
		return HOST_USER_START + 0x400;
	}
	long utimensat_fd(unsigned long times, int flags)
	{
		// The null path selects the descriptor form, where the times go to the open file itself.
		return ksyscall(sys_utimensat_time64, (unsigned long)fd, 0, times, (unsigned long)flags);
	}
};

TEST_F(utimes_test, utimensat_on_a_descriptor_sets_that_files_times)
{
	EXPECT_EQ(utimensat_fd(times64(100, 5, 200, 7), 0), 0);
	EXPECT_EQ(inode->i_atime_ts.tv_sec, 100);
	EXPECT_EQ(inode->i_atime_ts.tv_nsec, 5);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, 200);
	EXPECT_EQ(inode->i_mtime_ts.tv_nsec, 7);

	// The descriptor form takes no flags; a bad descriptor is -EBADF.
	EXPECT_EQ(utimensat_fd(times64(1, 0, 1, 0), AT_SYMLINK_NOFOLLOW), -EINVAL);
	// Still 100: the flag was refused before any time was set.
	EXPECT_EQ(inode->i_atime_ts.tv_sec, 100);
	EXPECT_EQ(ksyscall(sys_utimensat_time64, 77, 0, times64(1, 0, 1, 0), 0), -EBADF);
}

TEST_F(utimes_test, omit_leaves_a_time_alone_and_both_omitted_is_no_request_at_all)
{
	EXPECT_EQ(utimensat_fd(times64(300, 3, 0, OMIT), 0), 0);
	EXPECT_EQ(inode->i_atime_ts.tv_sec, 300);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, 22);
	EXPECT_EQ(inode->i_mtime_ts.tv_nsec, 2);

	// Not even the name is looked up; with one time asked the lookup fails.
	EXPECT_EQ(ksyscall(sys_utimensat_time64, (unsigned long)AT_FDCWD, name("no/such/file"),
			   times64(0, OMIT, 0, OMIT), 0),
		  0);
	EXPECT_EQ(ksyscall(sys_utimensat_time64, (unsigned long)AT_FDCWD, name("no/such/file"),
			   times64(0, NOW, 0, OMIT), 0),
		  -ENOENT);
}

TEST_F(utimes_test, nanoseconds_outside_the_range_and_unreadable_records_are_refused)
{
	// Either record can fail the call. OMIT + 2 is 1 << 30, one past NOW, so just the two special
	// values are let through above 999999999. NOW next to an ordinary 5 is accepted as well.
	struct {
		long ans, mns;
		long want;
	} cases[] = {
		{1000000000, 0, -EINVAL}, {0, -1, -EINVAL}, {999999999, 0, 0}, {NOW, 5, 0}, {OMIT + 2, 0, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(utimensat_fd(times64(400, c.ans, 500, c.mns), 0), c.want) << c.ans << " " << c.mns;
	// The address is outside the user range, so the records cannot be read.
	EXPECT_EQ(utimensat_fd(0xfffff000, 0), -EFAULT);

	// The 32-bit form reads 8-byte records.
	struct old_timespec32 ts32[2] = {{600, 6}, {700, 70}};
	put_user_bytes(0x500, std::string((const char *)ts32, sizeof(ts32)));
	EXPECT_EQ(ksyscall(sys_utimensat, (unsigned long)fd, 0, HOST_USER_START + 0x500, 0), 0);
	EXPECT_EQ(inode->i_atime_ts.tv_sec, 600);
	EXPECT_EQ(inode->i_mtime_ts.tv_nsec, 70);
}

TEST_F(utimes_test, both_now_or_no_times_touch_the_file_with_the_current_time)
{
	// Taken before the calls, so a stamp set by them cannot be earlier, while the starting stamps
	// of 11 and 22 seconds would fail the comparison.
	struct timespec64 before = current_time(inode);
	EXPECT_EQ(utimensat_fd(times64(0, NOW, 0, NOW), 0), 0);
	EXPECT_GE(timespec64_compare(&inode->i_atime_ts, &before), 0);
	EXPECT_GE(timespec64_compare(&inode->i_mtime_ts, &before), 0);
	// Put back to an old value, or the check after the next call would pass on the stamp from the
	// previous one.
	inode->i_atime_ts = {11, 1};
	EXPECT_EQ(utimensat_fd(0, 0), 0);
	EXPECT_GE(timespec64_compare(&inode->i_atime_ts, &before), 0);
}

TEST_F(utimes_test, microsecond_forms_cannot_express_the_special_values)
{
	// futimesat with a null name acts on the descriptor itself.
	EXPECT_EQ(ksyscall(sys_futimesat, (unsigned long)fd, 0, timevals(800, 999999, 900, 1)), 0);
	// Microseconds are scaled by 1000: 999999 becomes 999999000 ns and 1 becomes 1000.
	EXPECT_EQ(inode->i_atime_ts.tv_nsec, 999999000);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, 900);
	EXPECT_EQ(inode->i_mtime_ts.tv_nsec, 1000);
	// One past the largest microsecond count. As anything from 1000000 up is refused before
	// scaling, NOW and OMIT cannot be reached through these calls.
	EXPECT_EQ(ksyscall(sys_futimesat, (unsigned long)fd, 0, timevals(1, 1000000, 1, 0)), -EINVAL);
	EXPECT_EQ(ksyscall(sys_futimesat, (unsigned long)fd, 0, timevals(1, 0, 1, -1)), -EINVAL);
	// No file called x was made, yet the answer is -EINVAL and not -ENOENT: the times are checked
	// before the name is looked up.
	EXPECT_EQ(ksyscall(sys_utimes, name("x"), timevals(1, 1000000, 1, 0)), -EINVAL);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, 900);

	// utime's whole seconds, by name (the name is looked up).
	EXPECT_EQ(ksyscall(sys_utime, name("no/such/file"), 0), -ENOENT);
}
