// Extent-mapped direct I/O on the RAM disk model: reads at and across the
// end of the file, zeroing around a write into an unwritten block, the
// completion paths (caller, inline, the kiocb owner's, the worker), the
// refusals (overwrite only, delayed extents) and an error stopping the
// request.
#include <cstring>
#include <string>
#include <vector>

#include "support/kiomapfs.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/workqueue.h>

namespace {

// Sends direct requests through iomap_dio_rw and checks the return value, the requests that reach
// the RAM disk and the way each one is completed. Tests set kio.extents and often i_size, then
// call io(), which wraps an aligned kernel buffer in an iterator and starts one request. A
// synchronous request returns its byte count, while an asynchronous one returns -EIOCBQUEUED and
// reports later through record_completion, which appends to a global list. SetUp empties that list
// and the fsync counter for each test.
constexpr loff_t K1 = 1024, K4 = 4096;
constexpr u64 DEV = 0x10000;

kio_extent mapped(loff_t off, u64 len, u16 flags = 0) { return { off, len, IOMAP_MAPPED, flags, DEV + (u64)off }; }

// The task is kept with the result so that a test can tell a completion in its own context from
// one in the worker.
struct completion {
	long ret;
	struct task_struct *task;
};
std::vector<completion> completions;
void record_completion(struct kiocb *, long ret) { completions.push_back({ ret, current }); }
int fsync_calls;
// Stands in for the file's sync, so that a data-sync write shows whether it needed one.
int count_fsync(struct file *, loff_t, loff_t, int)
{
	fsync_calls++;
	return 0;
}
const struct file_operations dio_fops = { .fsync = count_fsync };

struct iomap_dio_test : kiomap_file {
	std::vector<unsigned char> buf;
	struct kiocb iocb = {};
	void SetUp() override
	{
		kiomap_file::SetUp();
		// Aligning can skip up to 4095 bytes of these 32768, which still leaves far more than the
		// 8192 bytes of the largest request here. The 0xa5 fill is what writes carry.
		buf.assign(8 * K4, 0xa5);
		completions.clear();
		fsync_calls = 0;
		file.f_op = &dio_fops;
	}
	// Rounds the start of the vector up to a 4096-byte boundary, so 0x1010 becomes 0x2000 and
	// 0x2000 stays as it is.
	unsigned char *data() { return (unsigned char *)(((unsigned long)buf.data() + 4095) & ~4095ul); }
	ssize_t io(bool write, loff_t pos, size_t len, bool async = false, int iocb_flags = 0, unsigned int dio_flags = 0)
	{
		// The kiocb is a member because an asynchronous request still uses it after io() has
		// returned. It is wiped here so that nothing carries over from the request before.
		iocb = {};
		iocb.ki_filp = &file;
		iocb.ki_pos = pos;
		iocb.ki_flags = iocb_flags;
		// The completion callback makes the request asynchronous. Without it the caller waits for
		// the result.
		if (async)
			iocb.ki_complete = record_completion;
		struct kvec vec = { data(), len };
		struct iov_iter iter;
		iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &vec, 1, len);
		ssize_t ret = iomap_dio_rw(&iocb, &iter, &kio_ops, nullptr, dio_flags, nullptr, 0);
		left = iov_iter_count(&iter);
		return ret;
	}
	// What the last request left of its iterator.
	size_t left = 0;
};

TEST_F(iomap_dio_test, reads_stop_at_the_sampled_size_and_past_it_issue_nothing)
{
	kio.extents = { mapped(0, 16 * K4) };
	inode->i_size = 5000;
	memset(data(), 0, 2 * K4);
	// The read is cut from 8192 to 5000 bytes, and the 3192 bytes beyond the size stay in the
	// iterator.
	EXPECT_EQ(io(false, 0, 2 * K4), 5000) << "completed in the caller";
	EXPECT_EQ(iocb.ki_pos, 5000);
	EXPECT_EQ(left, 2 * K4 - 5000) << "what lies past the size is handed back";
	bool same = true;
	for (u64 i = 0; i < 5000; i++)
		same &= data()[i] == disk_byte(DEV + i);
	EXPECT_TRUE(same);

	rd->submitted.clear();
	kio.begins.clear();
	EXPECT_EQ(io(false, 5120, 512), 0);
	// 5000 is not a multiple of 512, yet the result is 0 and not an error, because a read starting
	// at the end of the file is answered first.
	EXPECT_EQ(io(false, 5000, 512), 0);
	EXPECT_TRUE(rd->submitted.empty());
	EXPECT_TRUE(kio.begins.empty());
}

TEST_F(iomap_dio_test, inline_data_reaching_its_page_end_is_read_whole)
{
	// The second page of an 8 KiB-aligned buffer: an address whose page-number bits are not all clear.
	alignas(8192) static char buf[8192];
	char *inl = buf + 4096;
	memset(inl, 0x6b, 4096);
	kio.extents = { { 0, (u64)K4, IOMAP_INLINE, 0, IOMAP_NULL_ADDR, inl } };
	// 4096 bytes from a page-aligned address end exactly at the page end, the most that a page of
	// inline data can hold.
	inode->i_size = K4;
	memset(data(), 0, K4);
	EXPECT_EQ(io(false, 0, K4), K4);
	EXPECT_EQ(data()[0], 0x6b);
	EXPECT_EQ(data()[K4 - 1], 0x6b);
	EXPECT_TRUE(rd->submitted.empty());
}

TEST_F(iomap_dio_test, a_write_mapped_to_a_hole_fails_with_eio)
{
	ktest_expect_warning("fs/iomap/direct-io.cpp:");
	// No extent at all: the mapper answers a hole, which a write cannot use.
	kio.extents = {};
	inode->i_size = 16 * K4;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(io(true, 0, K4), -EIO);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(rd->submitted.empty());
}

TEST_F(iomap_dio_test, a_write_past_the_size_consumes_its_whole_iterator)
{
	kio.extents = { mapped(0, 16 * K4) };
	inode->i_size = 5000;
	// Unlike a read, a write is not cut at the size of 5000, so all 8192 bytes go out and nothing
	// is left over.
	EXPECT_EQ(io(true, 0, 2 * K4), (ssize_t)(2 * K4));
	EXPECT_EQ(left, 0u);
}

TEST_F(iomap_dio_test, sub_block_write_into_an_unwritten_block_zeroes_around_it)
{
	// With 4 KiB blocks a 512-byte write covers only part of one, though the device accepts it.
	inode->i_block_bits = 12;
	kio.extents = { { 0, (u64)(4 * K4), IOMAP_UNWRITTEN, 0, DEV } };
	EXPECT_EQ(io(true, K1, 512), 512);
	// The write goes out with zeroes on both sides: 1024 bytes at sector 128, the 512 data bytes
	// at sector 130 and 2560 bytes at sector 131. Without them the block would expose old device
	// contents once it counts as written.
	ASSERT_EQ(rd->log.size(), 3u);
	struct {
		u64 sector;
		u32 bytes;
	} want[] = { { DEV / 512, (u32)K1 }, { (DEV + K1) / 512, 512 }, { (DEV + K1 + 512) / 512, (u32)(K4 - K1 - 512) } };
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(rd->log[i].sector, want[i].sector) << i;
		EXPECT_EQ(rd->log[i].bytes, want[i].bytes) << i;
	}
	EXPECT_TRUE(disk_is(DEV, K1, 0));
	EXPECT_TRUE(disk_is(DEV + K1, 512, 0xa5));
	EXPECT_TRUE(disk_is(DEV + K1 + 512, K4 - K1 - 512, 0));
}

TEST_F(iomap_dio_test, asynchronous_requests_complete_by_the_path_their_flags_allow)
{
	kio.extents = { mapped(0, 16 * K4) };
	struct task_struct *me = current;

	// A read completes in the bio's completion.
	rd->hold = true;
	EXPECT_EQ(io(false, 0, K4, true), -EIOCBQUEUED);
	EXPECT_TRUE(completions.empty());
	// Bios are held until fire(), so the check above sees the request while it is still pending.
	// Firing runs the completion in this task.
	rd->fire();
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].ret, K4);
	EXPECT_EQ(completions[0].task, me);

	// A write whose owner completes it: the kiocb is told 0 and finishes it itself.
	completions.clear();
	EXPECT_EQ(io(true, 0, K4, true, IOCB_DIO_CALLER_COMP), -EIOCBQUEUED);
	rd->fire();
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].ret, 0);
	ASSERT_NE(iocb.dio_complete, nullptr);
	// The owner's call does the finishing: it returns the byte count and moves ki_pos forward.
	EXPECT_EQ(iocb.dio_complete(iocb.private_), K4);
	EXPECT_EQ(iocb.ki_pos, K4);

	// A data-sync write goes to the worker, which flushes.
	completions.clear();
	// The data sync overrides the owner's offer to complete, as flushing may have to sleep and
	// cannot run in the bio's completion.
	EXPECT_EQ(io(true, 0, K4, true, IOCB_DIO_CALLER_COMP | IOCB_DSYNC | IOCB_SYNC), -EIOCBQUEUED);
	ASSERT_NE(sb->s_dio_done_wq, nullptr);
	rd->fire();
	EXPECT_TRUE(completions.empty()) << "not in the bio's completion";
	// Waits for the worker, without which the checks below would race with it.
	__flush_workqueue(sb->s_dio_done_wq);
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].ret, K4);
	EXPECT_NE(completions[0].task, me);
	EXPECT_EQ(fsync_calls, 1);
	rd->hold = false;
}

TEST_F(iomap_dio_test, a_data_sync_write_uses_fua_only_where_no_metadata_is_dirty)
{
	blk_queue_write_cache(rd->queue, true, true);
	for (u16 flags : { (u16)0, (u16)IOMAP_F_DIRTY }) {
		SCOPED_TRACE(flags);
		kio.extents = { mapped(0, 16 * K4, flags) };
		rd->submitted.clear();
		fsync_calls = 0;
		EXPECT_EQ(io(true, 0, K4, false, IOCB_DSYNC), K4);
		ASSERT_FALSE(rd->submitted.empty());
		bool fua = (rd->submitted[0].first & BIO_FUA) != 0;
		// With flags 0 the write carries FUA and needs no sync. With IOMAP_F_DIRTY it carries no
		// FUA and syncs once, as FUA covers the data alone.
		EXPECT_EQ(fua, !flags);
		EXPECT_EQ(fsync_calls, flags ? 1 : 0) << "dirty metadata needs the sync";
	}
}

TEST_F(iomap_dio_test, overwrite_only_past_the_end_is_refused_before_mapping)
{
	kio.extents = { mapped(0, 16 * K4) };
	inode->i_size = 2 * K4;
	// The size is 8192. The first write runs from 4096 across it to 12288, and the next one starts
	// right at it. The last write in this test ends exactly at 8192 and is allowed.
	EXPECT_EQ(io(true, K4, 2 * K4, false, 0, IOMAP_DIO_OVERWRITE_ONLY), -EAGAIN);
	EXPECT_EQ(io(true, 2 * K4, K4, false, 0, IOMAP_DIO_OVERWRITE_ONLY), -EAGAIN);
	EXPECT_TRUE(kio.begins.empty());
	EXPECT_EQ(io(true, K4, K4, false, 0, IOMAP_DIO_OVERWRITE_ONLY), K4);
	ASSERT_EQ(kio.begins.size(), 1u);
	EXPECT_EQ(kio.begins[0].flags, IOMAP_DIRECT | IOMAP_WRITE | IOMAP_OVERWRITE_ONLY);
}

TEST_F(iomap_dio_test, delayed_extent_logs_the_collision_and_fails)
{
	kio.extents = { { 0, (u64)(16 * K4), IOMAP_DELALLOC } };
	KlogCapture log;
	EXPECT_EQ(io(true, 0, K4), -EIO);
	EXPECT_TRUE(rd->submitted.empty());
	unsigned int n = 0;
	// Counts the lines that begin with the message and also name the task, so a second report of
	// the same collision would fail the test.
	for (const auto &l : log.lines())
		n += l.level == 4 && l.text.find("Direct I/O collision with buffered writes! File: ") == 0 &&
		     l.text.find(" Comm: ") != std::string::npos;
	EXPECT_EQ(n, 1u) << log.joined();
}

TEST_F(iomap_dio_test, bio_error_stops_the_extents_after_it)
{
	kio.extents = { mapped(0, K4), { K4, (u64)K4, IOMAP_MAPPED, 0, 0x80000 } };
	rd->bad_sectors = { DEV / 512 };
	EXPECT_EQ(io(false, 0, 2 * K4), -EIO);
	// Bios are not held here, so the first one has already failed when the second extent's turn
	// comes.
	EXPECT_EQ(rd->submitted.size(), 1u) << "the second extent issues nothing";
}

} // namespace
