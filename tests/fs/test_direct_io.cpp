// Direct I/O of block-mapped files on the RAM disk model: reads at and
// across the end of the file, I/O blocks finer than the file system's,
// writes meeting holes, zeroing around writes into new blocks, the
// asynchronous completions (in the bio's end, on the direct-I/O work queue
// after a flush), zeroes for pages that could not be fetched, and reaping
// of completed bios in long requests.
#include <climits>
#include <cstring>
#include <vector>

#include "support/kblockfs.h"
#include "support/kmm.h"
#include "../../fs/internal.h"
#include <arch/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/workqueue.h>

namespace {

constexpr loff_t K4 = 4096;

struct completion_log {
	std::vector<long> results;
	bool flushed_first = false;
};
completion_log done_log;
bool fsynced;

void record_completion(struct kiocb *, long ret) { done_log.results.push_back(ret); }
int record_fsync(struct file *, loff_t, loff_t, int)
{
	fsynced = true;
	return 0;
}
const struct file_operations dio_test_fops = { .fsync = record_fsync };

struct direct_io : kblk_file {
	struct file file = {};
	std::vector<unsigned char> buf;

	void SetUp() override
	{
		kblk_file::SetUp();
		ASSERT_EQ(dio_cache_init(), 0);
		inode->i_block_bits = 12;
		file.f_mapping = mapping;
		file.f_inode = inode;
		file.f_op = &dio_test_fops;
		done_log = {};
		fsynced = false;
		buf.assign(80 * K4, 0xa5);
	}
	// A direct read or write of len bytes at pos from the buffer at boff (aligned to 4096 from its start).
	ssize_t io(bool write, loff_t pos, size_t len, size_t boff = 0, int flags = 0, bool async = false,
		   struct kiocb *out = nullptr, int iocb_flags = 0)
	{
		static struct kiocb iocb;
		iocb = {};
		iocb.ki_filp = &file;
		iocb.ki_pos = pos;
		iocb.ki_flags = iocb_flags;
		if (async)
			iocb.ki_complete = record_completion;
		struct kvec vec = { data() + boff, len };
		struct iov_iter iter;
		iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &vec, 1, len);
		ssize_t r = __blockdev_direct_IO(&iocb, inode, &rd->bdev, &iter, kblk_map, nullptr, flags);
		if (out)
			*out = iocb;
		return r;
	}
	unsigned char *data() { return (unsigned char *)(((unsigned long)buf.data() + 4095) & ~4095ul); }
	bool disk_is(u64 at, u64 len, int v) const { return rd->bytes_are(at, len, v, disk_byte); }
};

TEST_F(direct_io, reads_end_at_the_size_sampled_at_the_start)
{
	kblk_map_run(0, 4, 10);
	inode->i_size = 5000;
	EXPECT_EQ(io(false, 8192, 4096), 0);
	EXPECT_EQ(io(false, 5000, 512), 0) << "at the end, before any alignment check";
	EXPECT_TRUE(rd->log.empty());

	memset(data(), 0, 8192);
	EXPECT_EQ(io(false, 0, 8192), 5000);
	bool same = true;
	for (u64 i = 0; i < 5000; i++)
		same &= data()[i] == disk_byte(10 * K4 + i);
	EXPECT_TRUE(same);
}

TEST_F(direct_io, finer_alignment_falls_back_to_device_blocks_and_misalignment_is_refused)
{
	kblk_map_run(0, 4, 10);
	struct {
		loff_t pos;
		size_t boff;
		ssize_t want;
	} cases[] = {
		{ 512, 0, 512 },
		{ 512, 512, 512 },
		{ 256, 0, -EINVAL },
		{ 512, 256, -EINVAL },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pos * 10000 + (loff_t)c.boff);
		rd->log.clear();
		EXPECT_EQ(io(false, c.pos, 512, c.boff), c.want);
		if (c.want < 0) {
			EXPECT_TRUE(rd->log.empty());
			continue;
		}
		ASSERT_EQ(rd->log.size(), 1u);
		EXPECT_EQ(rd->log[0].sector, (u64)(10 * K4 + c.pos) / 512) << "a 512-byte I/O block inside block 10";
		EXPECT_EQ(rd->log[0].bytes, 512u);
	}
}

TEST_F(direct_io, write_meeting_a_hole_returns_what_came_before_it)
{
	kblk_map_run(0, 1, 10);
	EXPECT_EQ(io(true, 0, 8192, 0, DIO_NO_HOLE_FILL), K4) << "block 1 is a hole the callback does not fill";
	EXPECT_EQ(io(true, K4, 4096, 0, DIO_NO_HOLE_FILL), 0);
	EXPECT_EQ(kblk.create_calls, 0u);
	EXPECT_TRUE(disk_is(10 * K4, K4, 0xa5));
	EXPECT_TRUE(disk_is(11 * K4, K4, -1));
}

TEST_F(direct_io, write_into_a_new_block_zeroes_the_rest_of_it_on_the_device)
{
	kblk.next_alloc = 20;
	EXPECT_EQ(io(true, 1024, 512), 512);
	ASSERT_EQ(kblk.create_calls, 1u);
	EXPECT_TRUE(disk_is(20 * K4, 1024, 0));
	EXPECT_TRUE(disk_is(20 * K4 + 1024, 512, 0xa5));
	EXPECT_TRUE(disk_is(20 * K4 + 1536, K4 - 1536, 0));
	EXPECT_TRUE(disk_is(21 * K4, 16, -1));
}

TEST_F(direct_io, asynchronous_read_completes_the_kiocb_from_the_bio)
{
	kblk_map_run(0, 4, 10);
	rd->hold = true;
	struct kiocb iocb;
	EXPECT_EQ(io(false, 0, 8192, 0, 0, true, &iocb), -EIOCBQUEUED);
	EXPECT_TRUE(done_log.results.empty());
	rd->hold = false;
	rd->fire();
	ASSERT_EQ(done_log.results.size(), 1u);
	EXPECT_EQ(done_log.results[0], 8192);
}

TEST_F(direct_io, asynchronous_write_that_extends_the_file_waits_for_its_bios)
{
	inode->i_size = K4;
	kblk.next_alloc = 30;
	EXPECT_EQ(io(true, K4, 4096, 0, 0, true), 4096);
	EXPECT_TRUE(done_log.results.empty()) << "finished in the call, not through the kiocb";
	EXPECT_TRUE(disk_is(30 * K4, K4, 0xa5));
	EXPECT_EQ(sb->s_dio_done_wq, nullptr) << "no asynchronous completion was prepared";

	// Ending exactly at the size extends nothing: it goes the asynchronous way
	// (its completion queue is made; the completion beats the return here).
	kblk_map_run(1, 1, 30);
	inode->i_size = 2 * K4;
	EXPECT_EQ(io(true, K4, 4096, 0, 0, true), 4096);
	EXPECT_NE(sb->s_dio_done_wq, nullptr);
}

TEST_F(direct_io, a_failed_bio_fails_the_read_or_write)
{
	kblk_map_run(0, 2, 10);
	inode->i_size = 2 * K4;
	rd->bad_sectors = { 10 * K4 / 512 };
	for (bool write : { false, true }) {
		SCOPED_TRACE(write ? "write" : "read");
		EXPECT_EQ(io(write, 0, 4096), -EIO);
	}
}

TEST_F(direct_io, data_sync_asynchronous_write_completes_on_the_work_queue_after_a_flush)
{
	kblk_map_run(0, 4, 10);
	rd->hold = true;
	struct kiocb iocb;
	EXPECT_EQ(io(true, 0, 4096, 0, 0, true, &iocb, IOCB_DSYNC), -EIOCBQUEUED);
	ASSERT_NE(sb->s_dio_done_wq, nullptr);
	rd->hold = false;
	rd->fire();
	EXPECT_TRUE(done_log.results.empty()) << "not in the bio's completion";
	__flush_workqueue(sb->s_dio_done_wq);
	ASSERT_EQ(done_log.results.size(), 1u);
	EXPECT_EQ(done_log.results[0], 4096);
	EXPECT_TRUE(fsynced);
}

TEST_F(direct_io, more_than_64_bios_reap_the_completed_ones_on_the_way)
{
	// Blocks mapped apart: one bio each. The first fails; opening the 65th
	// reaps the 64 done, meets the error and stops the request there.
	for (u64 b = 0; b < 66; b++)
		kblk_map_run(b, 1, 100 + 2 * b);
	inode->i_size = 66 * K4;
	rd->bad_sectors = { 100 * K4 / 512 };
	EXPECT_EQ(io(false, 0, 66 * 4096), -EIO);
	EXPECT_EQ(rd->submitted.size(), 64u);

	// Without the error all of them go, the last ones reaped at the end.
	rd->bad_sectors.clear();
	rd->submitted.clear();
	EXPECT_EQ(io(false, 0, 66 * 4096), 66 * K4);
	EXPECT_EQ(rd->submitted.size(), 66u);
	bool same = true;
	for (u64 b = 0; b < 66; b++)
		same &= data()[b * K4] == disk_byte((100 + 2 * b) * K4);
	EXPECT_TRUE(same);
}

// A user buffer whose second page is not mapped: the pages cannot all be fetched.
struct direct_io_user : direct_io {
	struct mm_struct *mm = nullptr, *saved = nullptr;
	void SetUp() override
	{
		direct_io::SetUp();
		ktest_process_boot();
		saved = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		mm->map_base = 0x40000000;
		current->mm = mm;
		host_user_soft_mmu(true);
		ktest_map_fixed(mm, HOST_USER_START, PAGE_SIZE, PROT_READ | PROT_WRITE);
	}
	void TearDown() override
	{
		host_user_reset();
		current->mm = saved;
		mmput(mm);
		rcu_test_end_grace_period();
		direct_io::TearDown();
	}
};

TEST_F(direct_io_user, pages_that_cannot_be_fetched_are_written_as_zeroes_and_the_error_reported)
{
	kblk_map_run(0, 2, 10);
	struct iov_iter iter;
	ASSERT_EQ(import_ubuf(ITER_SOURCE, (void __user *)HOST_USER_START, 2 * PAGE_SIZE, &iter), 0);
	struct kiocb iocb = {};
	iocb.ki_filp = &file;
	EXPECT_EQ(__blockdev_direct_IO(&iocb, inode, &rd->bdev, &iter, kblk_map, nullptr, 0), -EFAULT);
	EXPECT_TRUE(disk_is(10 * K4, K4, 0)) << "the fetched page: the fresh area's zeroes";
	EXPECT_TRUE(disk_is(11 * K4, K4, 0)) << "the missing page: zeroes, not the old data";
}

} // namespace
