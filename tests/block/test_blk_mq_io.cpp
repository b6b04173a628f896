// The multi-queue I/O path on the RAM model: bios split to the limits,
// merged into plugged requests, requests merged with each other and
// mapped for the device; the plug's limits, direct issue and cloned
// requests; dispatch with the scripted driver's refusals and the restart
// bit; partial and batched completion and one-shot polling.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/ram_mq.h"
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/elevator.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/interrupt.h>
#include <zelvo/iocontext.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/scatterlist.h>
#include <zelvo/sched.h>

namespace {

// The suite boots the shared environment once. A test body's locals, its disk included, are
// destroyed before TearDown runs, so the tick and the task run there work off what a test left
// deferred, after its model is gone and before the next test begins.
struct blk_mq_io : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
	}
	void SetUp() override { clear_warn_once_set(1); }
	void TearDown() override
	{
		ktest_tick(1);
		ktest_run_tasks();
	}
};

// One hardware queue is made per map, so custom(16, 3) gives three maps on three contexts with 16
// tags asked for. Fields not set here stay zero; a test that wants a budget or a poll operation
// sets them on the result before it builds the disk.
struct ram_mq_config custom(unsigned int depth, unsigned int maps = 1)
{
	struct ram_mq_config c = {};
	c.nr_maps = maps;
	c.nr_hw_queues = maps;
	c.queue_depth = depth;
	c.flags = TAG_SET_SHOULD_MERGE;
	return c;
}

// A model disk whose completions wait for fire(), torn down with the test.
struct disk {
	struct ram_mq rm;
	// Zero after a successful setup. The accessors below dereference rm.disk without a check, so a
	// test asserts on err before it uses them.
	int err;
	explicit disk(const struct ram_mq_config &c = custom(64), u64 sectors = 4096)
	{
		err = ram_mq_setup(&rm, RAM_MQ_CUSTOM, sectors, &c);
		if (!err)
			rm.hold = true;
	}
	// Locals go in reverse order: in a test that declares disk, pages and bios in that order, the
	// bios are put first, then the pages are freed, then the queue is torn down. A request still
	// held by the model at that point would refer to bios already put, so fire() has to come
	// earlier.
	~disk()
	{
		if (!err)
			ram_mq_teardown(&rm);
	}
	struct request_queue *q() { return rm.disk->queue; }
	struct block_device *bdev() { return rm.disk->disk_bdev; }
	struct blk_mq_hw_ctx *hctx(unsigned int i = 0) { return blk_mq_hctx_at(q(), i); }
	void fire() { ram_mq_fire(&rm); }
};

// Pages for bios, freed with the test; every other page, so that neighbours are never contiguous.
struct pages {
	std::vector<struct page *> all;
	// Index i is the page at 2 * i. On an empty set get(3) allocates seven pages and returns the
	// last of them; the odd ones are held merely to keep the others apart. The same index gives
	// the same page again, so bios may share pages.
	struct page *get(unsigned int i)
	{
		while (all.size() <= 2 * i)
			all.push_back(alloc_page(GFP_KERNEL | __GFP_ZERO));
		return all[2 * i];
	}
	~pages()
	{
		for (auto *p : all)
			__free_page(p);
	}
};

// A bio that records how it ended.
struct test_bio {
	int ends = 0;
	// Starts at a value that end_io overwrites, so a bio that has not ended cannot pass for one
	// that ended with BLK_STATUS_OK.
	blk_status_t status = 0xff;
	struct bio *bio;
	// Fills the bio with nr_pages whole pages, starting at index first_page of the page set. With
	// nr_pages zero it asks for room for one vector and fills none; tests of operations without
	// data then set cursor.size by hand. A null bdev will do for bios that go to bio_split_rw and
	// are not submitted.
	test_bio(struct block_device *bdev, u32 opf, sector_t sector, unsigned int nr_pages, pages &pg,
		 unsigned int first_page = 0)
	{
		bio = bio_alloc(bdev, (unsigned short)max(nr_pages, 1u), opf, GFP_KERNEL);
		bio->cursor.sector = sector;
		for (unsigned int i = 0; i < nr_pages; i++) {
			// The vectors are written directly, so vec_count and cursor.size have to grow along
			// with them: splitting and segment counting go by all three.
			bio->vecs[i] = { pg.get(first_page + i), PAGE_SIZE, 0 };
			bio->vec_count++;
			bio->cursor.size += PAGE_SIZE;
		}
		bio->private_data = this;
		bio->end_io = [](struct bio *b) {
			auto *t = (test_bio *)b->private_data;
			t->ends++;
			t->status = b->status;
		};
	}
	~test_bio() { bio_put(bio); }
	// The bio's private_data holds this object's address, so the object must stay where it was
	// built. Tests that need a growing set of them keep them in unique_ptr for the same reason.
	test_bio(const test_bio &) = delete;
	test_bio &operator=(const test_bio &) = delete;
};

// A request of the model's queue holding the test bio.
static struct request *request_with_bio(disk &d, test_bio &b)
{
	struct request *rq = blk_mq_alloc_request(d.q(), bio_op(b.bio), 0);
	EXPECT_FALSE(IS_ERR(rq));
	rq->bio = rq->biotail = b.bio;
	rq->sector = b.bio->cursor.sector;
	rq->data_len = b.bio->cursor.size;
	// Set by hand, and right for bios of a single page, which is what the callers pass. A request
	// that is built this way has not gone through submit_bio, so nothing else fills in its
	// position, length or segment count.
	rq->nr_phys_segments = 1;
	return rq;
}

// The bios belong to their test_bio objects, so the request lets go of them before it is freed.
// After a merge this also drops a whole chain at once, since the chain hangs on the first bio.
static void free_request_with_bios(struct request *rq)
{
	rq->bio = rq->biotail = nullptr;
	blk_mq_free_request(rq);
}

// Counts by walking the list itself, independently of the plug's own rq_count.
unsigned int plug_requests(const struct blk_plug &plug)
{
	unsigned int n = 0;
	for (struct request *rq = plug.mq_list; rq; rq = rq->rq_next)
		n++;
	return n;
}

} // namespace

// ---- Splitting ----

TEST_F(blk_mq_io, data_bios_split_to_size_segments_and_chunks)
{
	struct queue_limits lim;
	blk_set_default_limits(&lim);
	pages pg;
	unsigned int segs = 0;

	// 1 MiB of single pages: 31 pages and 3584 bytes of the 32nd fit 255 sectors.
	test_bio big(nullptr, BIO_OP_READ, 0, 256, pg);
	struct bio *split = bio_split_rw(big.bio, &lim, &segs, &fs_bio_set, bio_max_io_sectors(big.bio, &lim) << 9);
	ASSERT_FALSE(IS_ERR_OR_NULL(split));
	EXPECT_EQ(split->cursor.size, 130560u);
	EXPECT_EQ(segs, 32u);
	// The returned bio is the front part and the original has become the remainder: it now starts
	// 255 sectors further on. Both have to be put in the end, the original by its test_bio.
	EXPECT_EQ(big.bio->cursor.sector, 255u);
	// The split part is a clone without vectors of its own: a request of it
	// counts and maps its 32 segments, the 32nd page's first 3584 bytes last.
	{
		disk d;
		ASSERT_EQ(d.err, 0);
		struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_READ, 0);
		ASSERT_FALSE(IS_ERR(rq));
		rq->bio = rq->biotail = split;
		rq->data_len = split->cursor.size;
		EXPECT_EQ(request_count_segments(rq), 32u);
		// As a request made from a bio counts them, for the mapping's check.
		rq->nr_phys_segments = (unsigned short)request_count_segments(rq);
		struct scatterlist sg[40];
		sg_init_table(sg, 40);
		struct scatterlist *last = nullptr;
		EXPECT_EQ(__blk_rq_map_sg(d.q(), rq, sg, &last), 32);
		unsigned int mapped = 0;
		for (int i = 0; i < 32; i++)
			mapped += sg[i].length;
		EXPECT_EQ(mapped, 130560u);
		EXPECT_EQ(sg[31].length, 3584u);
		EXPECT_EQ(last, &sg[31]);
		rq->bio = rq->biotail = nullptr;
		blk_mq_free_request(rq);
	}
	// The remainder starts inside a page and splits in turn.
	struct bio *again = bio_split_rw(big.bio, &lim, &segs, &fs_bio_set, bio_max_io_sectors(big.bio, &lim) << 9);
	// The remainder begins 3584 bytes into a page, so its first segment is the 512 bytes left
	// there. Then come 31 whole pages, 126976 bytes, and 3072 bytes of one more: 130560 bytes
	// again, but in 33 segments.
	ASSERT_FALSE(IS_ERR_OR_NULL(again));
	EXPECT_EQ(again->cursor.size, 130560u);
	EXPECT_EQ(segs, 33u);
	bio_put(split);
	bio_put(again);

	// A chunk of 64 from sector 60: 4 sectors left in it.
	lim.chunk_sectors = 64;
	test_bio chunked(nullptr, BIO_OP_READ, 60, 4, pg);
	EXPECT_EQ(bio_max_io_sectors(chunked.bio, &lim), 4u);
	split = bio_split_rw(chunked.bio, &lim, &segs, &fs_bio_set, bio_max_io_sectors(chunked.bio, &lim) << 9);
	ASSERT_FALSE(IS_ERR_OR_NULL(split));
	EXPECT_EQ(split->cursor.size, 4u * 512);
	EXPECT_EQ(chunked.bio->cursor.sector, 64u);
	bio_put(split);

	// A bio that fits is not split and its segments are counted.
	lim.chunk_sectors = 0;
	test_bio small(nullptr, BIO_OP_READ, 0, 3, pg);
	// bio_split_rw has three outcomes: null when the bio fits as it is, the front part when it was
	// split, and an error pointer when it could not be split and has been ended. The segment count
	// is written in the first two.
	EXPECT_EQ(bio_split_rw(small.bio, &lim, &segs, &fs_bio_set, 255 << 9), nullptr);
	EXPECT_EQ(segs, 3u);

	// Pages apart at the segment limit: three fit, a fourth splits off.
	auto max_segments = lim.max_segments;
	lim.max_segments = 3;
	EXPECT_EQ(bio_split_rw(small.bio, &lim, &segs, &fs_bio_set, 255 << 9), nullptr);
	EXPECT_EQ(segs, 3u);
	test_bio four(nullptr, BIO_OP_READ, 0, 4, pg);
	split = bio_split_rw(four.bio, &lim, &segs, &fs_bio_set, 255 << 9);
	ASSERT_FALSE(IS_ERR_OR_NULL(split));
	EXPECT_EQ(split->cursor.size, 3 * PAGE_SIZE);
	EXPECT_EQ(segs, 3u);
	bio_put(split);
	lim.max_segments = max_segments;

	// One that would need a split but may not wait ends with "nonblocking retry".
	test_bio nowait(nullptr, BIO_OP_READ | BIO_NO_WAIT, 0, 64, pg);
	// 64 pages are 512 sectors against the 255 allowed, so a split is unavoidable. The function
	// ends the bio itself before it returns the error, so a caller must not submit or end it
	// again.
	EXPECT_EQ(PTR_ERR(bio_split_rw(nowait.bio, &lim, &segs, &fs_bio_set, 255 << 9)), -EAGAIN);
	EXPECT_EQ(nowait.ends, 1);
	EXPECT_EQ(nowait.status, BLK_STATUS_AGAIN);
}

TEST_F(blk_mq_io, write_zeroes_split_only_past_the_limit)
{
	// The two sizes sit on either side of the limit of 16: the first shows that the limit itself
	// is allowed, the second that one sector more makes a second call.
	for (unsigned int sectors : {16u, 17u}) {
		SCOPED_TRACE(sectors);
		disk d;
		ASSERT_EQ(d.err, 0);
		d.q()->limits.max_write_zeroes_sectors = 16;
		pages pg;
		test_bio wz(d.bdev(), BIO_OP_WRITE_ZEROES, 32, 0, pg);
		// Write zeroes carries no pages, so the length is set here and the bio has no vectors.
		wz.bio->cursor.size = sectors << SECTOR_SHIFT;
		submit_bio(wz.bio);
		d.fire();
		EXPECT_EQ(wz.ends, 1);
		EXPECT_EQ(wz.status, BLK_STATUS_OK);
		// Either way the submitter sees a single end, because the original bio ends once its split
		// part has completed too. The loop checks the bound and the sum, not how 17 sectors are
		// shared between the two calls.
		ASSERT_EQ(d.rm.nr_calls, sectors == 16 ? 1u : 2u);
		unsigned int total = 0;
		for (unsigned int i = 0; i < d.rm.nr_calls; i++) {
			EXPECT_LE(d.rm.calls[i].sectors, 16u);
			total += d.rm.calls[i].sectors;
		}
		EXPECT_EQ(total, sectors);
	}
}

TEST_F(blk_mq_io, a_split_with_no_whole_block_ends_the_bio)
{
	// 2048 bytes fit; a split is cut to whole logical blocks, or for
	// writes to whole zone-write units when the queue has them.
	const struct {
		u32 op;
		unsigned int block, zone_unit;
		bool refused;
	} cases[] = {
		{ BIO_OP_READ, 4096, 0, true },
		{ BIO_OP_READ, 512, 4096, false },
		{ BIO_OP_WRITE, 512, 4096, true },
		{ BIO_OP_WRITE, 512, 0, false },
	};
	// The bio is two pages, 8192 bytes, so each case needs a split at 2048. Cut down to a multiple
	// of 4096 that leaves nothing, and the bio ends with an I/O error; cut to 512 it stays 2048.
	// The second case shows that a read ignores the zone-write unit.
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.block) + " " + std::to_string(c.zone_unit));
		struct queue_limits lim;
		blk_set_default_limits(&lim);
		lim.logical_block_size = c.block;
		lim.zone_write_granularity = c.zone_unit;
		pages pg;
		unsigned int segs;
		test_bio b(nullptr, c.op, 0, 2, pg);
		struct bio *first = bio_split_rw(b.bio, &lim, &segs, &fs_bio_set, 2048);
		if (c.refused) {
			EXPECT_TRUE(IS_ERR(first));
			EXPECT_EQ(b.ends, 1);
			EXPECT_EQ(b.status, BLK_STATUS_IOERR);
			continue;
		}
		ASSERT_FALSE(IS_ERR_OR_NULL(first));
		EXPECT_EQ(first->cursor.size, 2048u);
		EXPECT_EQ(b.bio->cursor.sector, 4u);
		bio_put(first);
	}
}

// The bio covers 100000 sectors from sector 3 with at most 65536 per discard. A full first part
// would end at 65539; cut back to a multiple of 8 it ends at 65536, so it is 65533 sectors long
// and 34467 remain.
TEST_F(blk_mq_io, a_discard_splits_on_a_granularity_boundary)
{
	disk d(custom(64), 131072);
	ASSERT_EQ(d.err, 0);
	blk_queue_max_discard_sectors(d.q(), 65536);
	d.q()->limits.discard_granularity = 8 * 512;
	pages pg;
	test_bio b(d.bdev(), BIO_OP_DISCARD, 3, 0, pg);
	b.bio->cursor.size = 100000u * 512;
	submit_bio(b.bio);
	ASSERT_EQ(d.rm.nr_calls, 2u);
	std::pair<u64, unsigned int> got[2] = { { d.rm.calls[0].sector, d.rm.calls[0].sectors },
						 { d.rm.calls[1].sector, d.rm.calls[1].sectors } };
	// The order in which the two parts reach the driver is not part of what is tested, so they are
	// sorted by sector before the comparison.
	std::sort(got, got + 2);
	EXPECT_EQ(got[0], std::make_pair((u64)3, 65533u));
	EXPECT_EQ(got[1], std::make_pair((u64)65536, 34467u));
	d.fire();
	EXPECT_EQ(b.ends, 1);
	EXPECT_EQ(b.status, BLK_STATUS_OK);
}

// ---- Merging ----

TEST_F(blk_mq_io, plugged_bios_merge_at_the_back_and_front)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	blk_queue_write_cache(d.q(), true, true);
	pages pg;
	test_bio mid(d.bdev(), BIO_OP_WRITE, 8, 1, pg, 0), after(d.bdev(), BIO_OP_WRITE, 16, 1, pg, 1),
		before(d.bdev(), BIO_OP_WRITE, 0, 1, pg, 2), fua(d.bdev(), BIO_OP_WRITE | BIO_FUA, 24, 1, pg, 3);
	struct blk_plug plug;
	blk_start_plug(&plug);
	submit_bio(mid.bio);
	submit_bio(after.bio);
	// The pointer stays good for the checks that follow, because a merge grows this request in
	// place instead of replacing it.
	struct request *rq = plug.mq_list;
	ASSERT_NE(rq, nullptr);
	EXPECT_EQ(rq->biotail, after.bio);
	// Sectors 0 to 7 end where the request begins at 8, so this is a front merge: the new bio
	// becomes the head of the chain and the request's position moves down to 0.
	submit_bio(before.bio);
	EXPECT_EQ(rq->bio, before.bio);
	EXPECT_EQ(blk_rq_pos(rq), 0u);
	EXPECT_EQ(blk_rq_bytes(rq), 3 * PAGE_SIZE);
	EXPECT_EQ(plug_requests(plug), 1u);
	// Contiguous, but forced unit access never merges.
	submit_bio(fua.bio);
	EXPECT_EQ(plug_requests(plug), 2u);
	// One back merge and one front merge. The bio that opened the request and the forced unit
	// access one, which got its own, do not count.
	EXPECT_EQ(d.bdev()->stats->merges[STAT_WRITE], 2u);
	blk_finish_plug(&plug);
	d.fire();
	EXPECT_EQ(mid.ends + after.ends + before.ends + fua.ends, 4);
	EXPECT_EQ(d.rm.queued, 2u);
}

TEST_F(blk_mq_io, a_merge_on_a_partition_counts_on_its_disk_too)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	struct bdev_io_stats part_stats = {};
	// A partition made by hand with its own statistics, so that its counts can be told from the
	// disk's. It is not registered anywhere and lives on the stack, so its bios must have ended
	// before the test returns.
	struct block_device part = {};
	part.start_sector = 64;
	part.nr_sectors = 1024;
	part.disk = d.rm.disk;
	part.queue = d.q();
	part.partno = 1;
	part.stats = &part_stats;
	pages pg;
	test_bio a(&part, BIO_OP_WRITE, 0, 1, pg, 0), b(&part, BIO_OP_WRITE, 8, 1, pg, 1);
	struct blk_plug plug;
	blk_start_plug(&plug);
	submit_bio(a.bio);
	submit_bio(b.bio);
	EXPECT_EQ(plug_requests(plug), 1u);
	blk_finish_plug(&plug);
	d.fire();
	EXPECT_EQ(a.ends + b.ends, 2);
	EXPECT_EQ(part_stats.merges[STAT_WRITE], 1u);
	EXPECT_EQ(d.bdev()->stats->merges[STAT_WRITE], 1u);
}

TEST_F(blk_mq_io, a_driver_request_waits_in_the_plug_unless_it_goes_first)
{
	const struct {
		bool plugged, at_head, at_once;
	} cases[] = {
		{ true, false, false },
		{ true, true, true },
		{ false, false, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.plugged) + " " + std::to_string(c.at_head));
		disk d;
		ASSERT_EQ(d.err, 0);
		struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_DRV_IN, 0);
		ASSERT_FALSE(IS_ERR(rq));
		// A lambda without captures is needed for the function pointer, and such a lambda can
		// reach a static but not a local. Being static, the counter outlives a case and is reset
		// for each.
		static int ends;
		ends = 0;
		rq->end_io = [](struct request *, blk_status_t) {
			ends++;
			// This return value hands the request back for freeing on the end path, so the test
			// does not free it.
			return RQ_END_IO_FREE;
		};
		struct blk_plug plug;
		if (c.plugged)
			blk_start_plug(&plug);
		blk_execute_rq_nowait(rq, c.at_head);
		// Checked before the plug is finished, to tell a request that waits in the plug from one
		// that was issued. After the plug is finished and the tasks have run, the count is 1 in
		// all three cases.
		EXPECT_EQ(d.rm.queued, c.at_once ? 1u : 0u);
		if (c.plugged)
			blk_finish_plug(&plug);
		ktest_run_tasks();
		EXPECT_EQ(d.rm.queued, 1u);
		d.fire();
		EXPECT_EQ(ends, 1);
	}
}

TEST_F(blk_mq_io, a_plug_flushed_from_the_scheduler_queues_its_requests_for_a_run_later)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	pages pg;
	// Pages apart: two requests.
	test_bio a(d.bdev(), BIO_OP_WRITE, 0, 1, pg, 0), b(d.bdev(), BIO_OP_WRITE, 64, 1, pg, 1);
	struct blk_plug plug;
	blk_start_plug(&plug);
	submit_bio(a.bio);
	submit_bio(b.bio);
	ASSERT_EQ(plug_requests(plug), 2u);
	// A busy context would hold the requests back as well. Ruling that out leaves the second
	// argument of the flush as the reason for the delay.
	ASSERT_FALSE(d.hctx()->dispatch_busy);
	blk_mq_flush_plug_list(&plug, true);
	EXPECT_EQ(d.rm.queued, 0u) << "not issued from the scheduling context";
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_EQ(d.rm.queued, 2u);
	// The list is empty by now, but the plug was started on this stack frame and still has to be
	// finished before the frame goes away.
	blk_finish_plug(&plug);
	d.fire();
	EXPECT_EQ(a.ends + b.ends, 2);
}

TEST_F(blk_mq_io, a_no_wait_request_of_a_busy_queue_waits_for_a_later_run)
{
	disk d1, d2;
	ASSERT_EQ(d1.err, 0);
	ASSERT_EQ(d2.err, 0);
	pages pg;
	// Two queues in the plug, the first busy: its requests go to the software queue.
	test_bio a(d1.bdev(), BIO_OP_WRITE | BIO_NO_WAIT, 0, 1, pg, 0), b(d2.bdev(), BIO_OP_WRITE, 0, 1, pg, 1);
	// The busy value is set directly, with no refusals from the driver behind it. The other disk
	// stays idle.
	d1.hctx()->dispatch_busy = 8;
	struct blk_plug plug;
	blk_start_plug(&plug);
	submit_bio(a.bio);
	submit_bio(b.bio);
	blk_finish_plug(&plug);
	EXPECT_EQ(d1.rm.queued, 0u) << "a submitter that may not wait is not kept for the issue";
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_EQ(d1.rm.queued, 1u);
	d1.fire();
	d2.fire();
	EXPECT_EQ(a.ends + b.ends, 2);
}

TEST_F(blk_mq_io, a_busy_context_takes_an_unplugged_bio_directly_only_when_sync_on_several_queues)
{
	const struct {
		u32 opf;
		unsigned int hw_queues;
		bool direct;
	} cases[] = {
		{ BIO_OP_READ, 2, true },
		{ BIO_OP_WRITE | BIO_SYNC, 2, true },
		{ BIO_OP_WRITE, 2, false },
		{ BIO_OP_READ, 1, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.opf) + " on " + std::to_string(c.hw_queues));
		disk d(custom(64, c.hw_queues));
		ASSERT_EQ(d.err, 0);
		// With two queues there are also two maps, and a read and a write may land on different
		// contexts. Marking them all busy makes the result independent of which one is picked.
		for (unsigned int i = 0; i < c.hw_queues; i++)
			d.hctx(i)->dispatch_busy = 8;
		pages pg;
		test_bio b(d.bdev(), c.opf, 0, 1, pg);
		submit_bio(b.bio);
		// A plain read counts as synchronous without BIO_SYNC, a write needs the flag. On a single
		// queue a busy context defers even the read, and the bio goes out with the later run.
		EXPECT_EQ(d.rm.queued, c.direct ? 1u : 0u);
		ktest_tick(1);
		ktest_run_tasks();
		EXPECT_EQ(d.rm.queued, 1u);
		d.fire();
		EXPECT_EQ(b.ends, 1);
	}
}

TEST_F(blk_mq_io, a_back_merge_may_reach_the_segment_limit_and_needs_the_same_priority)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	// The bios follow each other without a gap and stay far below the size limit, so for the
	// fourth one the segment count alone decides.
	d.q()->limits.max_segments = 3;
	pages pg;
	// Pages apart: one segment each.
	test_bio a(d.bdev(), BIO_OP_WRITE, 0, 1, pg, 0), b(d.bdev(), BIO_OP_WRITE, 8, 1, pg, 1),
		c(d.bdev(), BIO_OP_WRITE, 16, 1, pg, 2), e(d.bdev(), BIO_OP_WRITE, 24, 1, pg, 3),
		f(d.bdev(), BIO_OP_WRITE, 32, 1, pg, 4);
	struct blk_plug plug;
	blk_start_plug(&plug);
	submit_bio(a.bio);
	submit_bio(b.bio);
	submit_bio(c.bio);
	EXPECT_EQ(plug_requests(plug), 1u) << "three segments: the limit";
	submit_bio(e.bio);
	EXPECT_EQ(plug_requests(plug), 2u) << "a fourth is one too many";
	// Contiguous with e's request, but of another priority.
	f.bio->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7);
	submit_bio(f.bio);
	EXPECT_EQ(plug_requests(plug), 3u);
	blk_finish_plug(&plug);
	d.fire();
	EXPECT_EQ(a.ends + b.ends + c.ends + e.ends + f.ends, 5);
}

TEST_F(blk_mq_io, a_back_merge_may_reach_the_sector_limit)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	// A page is 8 sectors, so two bios reach 16 exactly and the comparison has to allow equality;
	// the third would make 24.
	d.q()->limits.max_sectors = 16;
	pages pg;
	test_bio a(d.bdev(), BIO_OP_WRITE, 0, 1, pg, 0), b(d.bdev(), BIO_OP_WRITE, 8, 1, pg, 1),
		c(d.bdev(), BIO_OP_WRITE, 16, 1, pg, 2);
	struct blk_plug plug;
	blk_start_plug(&plug);
	submit_bio(a.bio);
	submit_bio(b.bio);
	EXPECT_EQ(plug_requests(plug), 1u) << "16 sectors: the limit";
	submit_bio(c.bio);
	EXPECT_EQ(plug_requests(plug), 2u) << "24 are too many";
	blk_finish_plug(&plug);
	d.fire();
	EXPECT_EQ(a.ends + b.ends + c.ends, 3);
}

TEST_F(blk_mq_io, requests_with_different_fail_fast_bits_merge_as_mixed)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	pages pg;
	test_bio a(d.bdev(), BIO_OP_READ | BIO_FAILFAST_DEV, 0, 1, pg, 0), b(d.bdev(), BIO_OP_READ, 8, 1, pg, 1);
	struct request *r1 = blk_mq_alloc_request(d.q(), BIO_OP_READ | BIO_FAILFAST_DEV, 0);
	struct request *r2 = blk_mq_alloc_request(d.q(), BIO_OP_READ, 0);
	ASSERT_FALSE(IS_ERR(r1));
	ASSERT_FALSE(IS_ERR(r2));
	struct {
		struct request *rq;
		struct bio *bio;
	} pairs[] = { { r1, a.bio }, { r2, b.bio } };
	// The requests are filled as they would be from their bios, priority included, since requests
	// of different priority do not merge.
	for (auto &p : pairs) {
		p.rq->bio = p.rq->biotail = p.bio;
		p.rq->sector = p.bio->cursor.sector;
		p.rq->data_len = p.bio->cursor.size;
		p.rq->nr_phys_segments = 1;
		p.rq->ioprio = p.bio->ioprio;
	}
	ASSERT_TRUE(request_try_merge_next(d.q(), r1, r2));
	// A merged request can no longer speak for all its bios with one set of fail-fast bits. Both
	// requests are marked as mixed, and each bio keeps its own bits: the first BIO_FAILFAST_DEV,
	// the second none.
	EXPECT_TRUE(r1->rq_flags & RQF_MIXED_FAILFAST);
	EXPECT_TRUE(r2->rq_flags & RQF_MIXED_FAILFAST);
	EXPECT_EQ(a.bio->opf & BIO_FAILFAST_MASK, BIO_FAILFAST_DEV);
	EXPECT_EQ(b.bio->opf & BIO_FAILFAST_MASK, 0u);
	EXPECT_EQ(r1->biotail, b.bio);
	EXPECT_EQ(blk_rq_bytes(r1), 2 * PAGE_SIZE);
	// The bios have moved to the first request. The second is left empty but still holds its tag,
	// and freeing it is up to the caller.
	EXPECT_EQ(r2->bio, nullptr);
	// Apart, they do not merge.
	r1->bio = r1->biotail = a.bio;
	// The merge linked the second bio behind the first. Without cutting that link the first
	// request would still lead to a bio that the second one is given again below.
	a.bio->next = nullptr;
	r1->data_len = PAGE_SIZE;
	r2->bio = r2->biotail = b.bio;
	r2->sector = 16;
	r2->data_len = PAGE_SIZE;
	EXPECT_FALSE(request_try_merge_next(d.q(), r1, r2));
	r1->bio = r2->bio = nullptr;
	blk_mq_free_request(r1);
	blk_mq_free_request(r2);
}

TEST_F(blk_mq_io, discard_requests_apart_merge_as_ranges_up_to_the_range_limit)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	blk_queue_max_discard_sectors(d.q(), 65536);
	d.q()->limits.max_discard_segments = 2;
	pages pg;
	test_bio a(d.bdev(), BIO_OP_DISCARD, 0, 1, pg, 0), b(d.bdev(), BIO_OP_DISCARD, 64, 1, pg, 1),
		c(d.bdev(), BIO_OP_DISCARD, 128, 1, pg, 2);
	struct request *rqs[3];
	struct bio *bios[3] = { a.bio, b.bio, c.bio };
	for (int i = 0; i < 3; i++) {
		rqs[i] = blk_mq_alloc_request(d.q(), BIO_OP_DISCARD, 0);
		ASSERT_FALSE(IS_ERR(rqs[i]));
		rqs[i]->bio = rqs[i]->biotail = bios[i];
		rqs[i]->sector = bios[i]->cursor.sector;
		rqs[i]->data_len = bios[i]->cursor.size;
		rqs[i]->nr_phys_segments = 1;
		rqs[i]->ioprio = bios[i]->ioprio;
	}
	// A scheduler hears of merged requests, not of ranges added to a discard.
	test_bio w1(d.bdev(), BIO_OP_WRITE, 0, 1, pg, 3), w2(d.bdev(), BIO_OP_WRITE, 8, 1, pg, 4);
	struct request *r1 = request_with_bio(d, w1), *r2 = request_with_bio(d, w2);
	// Counts the calls of the requests_merged hook; static for the sake of the captureless lambda
	// that stands in for the hook.
	static int told;
	told = 0;
	struct elevator_type type = {};
	type.ops.requests_merged = [](struct request_queue *, struct request *, struct request *) { told++; };
	struct elevator_queue e = { &type };
	// Installed after all requests have been allocated, with a single hook filled in. Both objects
	// are on the stack, so the pointer is taken out again before requests are freed and the queue
	// is torn down.
	d.q()->elevator = &e;
	EXPECT_TRUE(request_try_merge_next(d.q(), rqs[0], rqs[1])) << "ranges need not touch";
	EXPECT_EQ(rqs[0]->nr_phys_segments, 2u);
	EXPECT_EQ(rqs[0]->biotail, b.bio);
	// The first request already covers two ranges, which is the limit set above. It stays as it
	// was, and so does the third request.
	EXPECT_FALSE(request_try_merge_next(d.q(), rqs[0], rqs[2])) << "a third range is one too many";
	EXPECT_EQ(told, 0);
	EXPECT_TRUE(request_try_merge_next(d.q(), r1, r2));
	EXPECT_EQ(told, 1) << "writes on a queue that takes several discard ranges";
	d.q()->elevator = nullptr;
	free_request_with_bios(r1);
	free_request_with_bios(r2);
	// All three are freed, the second too: its range went into the first request, but its tag did
	// not.
	for (auto *rq : rqs) {
		rq->bio = rq->biotail = nullptr;
		blk_mq_free_request(rq);
	}
}

TEST_F(blk_mq_io, contiguous_bios_map_onto_one_entry)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	// One allocation of order 1 gives two physically adjacent pages. The page set of the other
	// tests is built to avoid just that.
	struct page *two = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(two, nullptr);
	struct bio *b1 = bio_alloc(d.bdev(), 1, BIO_OP_WRITE, GFP_KERNEL);
	struct bio *b2 = bio_alloc(d.bdev(), 1, BIO_OP_WRITE, GFP_KERNEL);
	ASSERT_EQ(bio_add_page(b1, two, PAGE_SIZE, 0), (int)PAGE_SIZE);
	ASSERT_EQ(bio_add_page(b2, two + 1, PAGE_SIZE, 0), (int)PAGE_SIZE);
	struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	rq->bio = b1;
	b1->next = b2;
	rq->biotail = b2;
	rq->data_len = 2 * PAGE_SIZE;
	rq->nr_phys_segments = (u16)request_count_segments(rq);
	// Counting goes bio by bio and finds two segments, while mapping joins neighbours across the
	// bio boundary and needs one entry. The count is thus an upper bound, and a table sized by it
	// is large enough.
	EXPECT_EQ(rq->nr_phys_segments, 2u);
	struct scatterlist sg[4];
	sg_init_table(sg, 4);
	struct scatterlist *last = nullptr;
	EXPECT_EQ(__blk_rq_map_sg(d.q(), rq, sg, &last), 1);
	EXPECT_EQ(last, &sg[0]);
	EXPECT_EQ(sg[0].length, 2 * PAGE_SIZE);
	EXPECT_TRUE(sg_is_last(&sg[0]));
	// A segment limit of one page keeps them apart.
	d.q()->limits.max_segment_size = PAGE_SIZE;
	// The first mapping put the end mark on entry 0. The table is initialised again so that the
	// second one, which fills two entries, starts from a clean state.
	sg_init_table(sg, 4);
	last = nullptr;
	EXPECT_EQ(__blk_rq_map_sg(d.q(), rq, sg, &last), 2);
	EXPECT_EQ(last, &sg[1]);
	rq->bio = nullptr;
	blk_mq_free_request(rq);
	bio_put(b1);
	bio_put(b2);
	__free_pages(two, 1);
}

// ---- Submission ----

TEST_F(blk_mq_io, a_plug_holds_32_requests_of_one_queue_and_64_of_several)
{
	disk d1, d2;
	ASSERT_EQ(d1.err, 0);
	ASSERT_EQ(d2.err, 0);
	pages pg;
	std::vector<std::unique_ptr<test_bio>> bios;
	// Start sectors are 16 apart and each bio covers 8, so no two of them touch and each
	// submission makes a request of its own.
	auto submit = [&](disk &d, unsigned int i) {
		bios.push_back(std::make_unique<test_bio>(d.bdev(), BIO_OP_WRITE, (sector_t)i * 16, 1, pg, i));
		submit_bio(bios.back()->bio);
	};
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (unsigned int i = 0; i < 32; i++)
		submit(d1, i);
	EXPECT_EQ(plug.rq_count, 32u);
	EXPECT_EQ(d1.rm.nr_calls, 0u);
	// The limit is noticed on the way in: the 33rd request finds the plug full, the 32 waiting
	// ones are issued, and it then becomes the first of a new list.
	submit(d1, 32);
	EXPECT_EQ(d1.rm.nr_calls, 32u);
	EXPECT_EQ(plug.rq_count, 1u);
	// The flush handed the batch over with its end marked once.
	EXPECT_TRUE(d1.rm.calls[31].last);
	EXPECT_FALSE(d1.rm.calls[30].last);
	blk_finish_plug(&plug);
	d1.fire();

	// Still at 33 from the first half. The sum below needs both disks to start from zero, and the
	// second has not been used yet.
	d1.rm.nr_calls = 0;
	blk_start_plug(&plug);
	for (unsigned int i = 0; i < 64; i++)
		submit(i & 1 ? d2 : d1, 40 + i);
	// Twice the limit for one queue and nothing issued so far, because the requests alternate
	// between two disks. The next one pushes out all 64.
	EXPECT_EQ(plug.rq_count, 64u);
	submit(d1, 104);
	EXPECT_EQ(plug.rq_count, 1u);
	EXPECT_EQ(d1.rm.nr_calls + d2.rm.nr_calls, 64u);
	blk_finish_plug(&plug);
	d1.fire();
	d2.fire();
}

TEST_F(blk_mq_io, a_large_newest_request_flushes_the_plug_unless_merging_is_off)
{
	for (bool nomerges : { false, true }) {
		disk d;
		ASSERT_EQ(d.err, 0);
		// The first bio is 32 pages, or 256 sectors. The limit is raised so that it stays one
		// request of 131072 bytes and is not split on submission.
		blk_queue_max_hw_sectors(d.q(), 1024);
		if (nomerges)
			blk_queue_flag_set(QUEUE_FLAG_NOMERGES, d.q());
		pages pg;
		test_bio big(d.bdev(), BIO_OP_WRITE, 0, 32, pg, 0), next(d.bdev(), BIO_OP_WRITE, 1000, 1, pg, 40);
		struct blk_plug plug;
		blk_start_plug(&plug);
		submit_bio(big.bio);
		ASSERT_EQ(blk_rq_bytes(plug.mq_list), 131072u);
		// The second bio starts at sector 1000, far from the end of the first at 256, so it cannot
		// merge. It finds a large newest request in the plug, and that one is issued before it is
		// added. With merging off, size is no reason to flush.
		submit_bio(next.bio);
		EXPECT_EQ(plug.rq_count, nomerges ? 2u : 1u) << nomerges;
		EXPECT_EQ(d.rm.nr_calls, nomerges ? 0u : 1u) << nomerges;
		blk_finish_plug(&plug);
		d.fire();
	}
}

TEST_F(blk_mq_io, a_no_wait_bio_without_a_tag_ends_with_nonblocking_retry)
{
	disk d(custom(2));
	ASSERT_EQ(d.err, 0);
	struct request *held[2];
	for (auto &rq : held) {
		rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
		ASSERT_FALSE(IS_ERR(rq));
	}
	pages pg;
	test_bio b(d.bdev(), BIO_OP_WRITE | BIO_NO_WAIT, 0, 1, pg);
	// Both tags are held by the test itself. A bio that was allowed to wait would sleep here for a
	// tag that nobody gives back.
	submit_bio(b.bio);
	EXPECT_EQ(b.ends, 1);
	EXPECT_EQ(b.status, BLK_STATUS_AGAIN);
	for (auto *rq : held)
		blk_mq_free_request(rq);
}

TEST_F(blk_mq_io, a_stopped_queue_keeps_issued_requests_until_started)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	pages pg;
	test_bio b(d.bdev(), BIO_OP_WRITE, 0, 1, pg);
	blk_mq_stop_hw_queue(d.hctx());
	submit_bio(b.bio);
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_EQ(d.rm.nr_calls, 0u);
	// Starting a context that runs already does nothing.
	blk_mq_start_hw_queue(d.hctx());
	// Starting the context has issued the request directly: no tick and no task run lies between
	// the start and this check.
	EXPECT_EQ(d.rm.nr_calls, 1u);
	// The context was started above, so this call finds nothing to restart and schedules no run,
	// which the idle run_work confirms.
	blk_mq_start_stopped_hw_queue(d.hctx(), false);
	EXPECT_FALSE(delayed_work_pending(&d.hctx()->run_work));
	d.fire();
	EXPECT_EQ(b.ends, 1);
}

TEST_F(blk_mq_io, cached_requests_serve_reads_from_the_default_context_only)
{
	for (unsigned int maps : { 1u, 2u }) {
		disk d(custom(64, maps));
		ASSERT_EQ(d.err, 0);
		pages pg;
		// The first bio decides the type of the cached requests. With one map a write and a read
		// share the default type; with two maps a read has its own type, and a request allocated
		// for it sits on a context a write must not use.
		test_bio first(d.bdev(), maps == 1 ? BIO_OP_WRITE : BIO_OP_READ, 0, 1, pg, 0);
		test_bio second(d.bdev(), maps == 1 ? BIO_OP_READ : BIO_OP_WRITE, 100, 1, pg, 1);
		struct blk_plug plug;
		blk_start_plug(&plug);
		// Announces four I/Os, so the first submission allocates several requests at once, uses
		// one and leaves the others in cached_rq.
		plug.nr_ios = 4;
		submit_bio(first.bio);
		struct request *cached = plug.cached_rq;
		ASSERT_NE(cached, nullptr);
		submit_bio(second.bio);
		// The newest request is at the head of the list. The second bio is at sector 100, so it
		// could not have merged into the first request.
		struct request *used = plug.mq_list;
		if (maps == 1)
			EXPECT_EQ(used, cached) << "a default-type request serves a read";
		else
			EXPECT_NE(used, cached) << "a read-type request does not serve a write";
		blk_finish_plug(&plug);
		d.fire();
	}
}

TEST_F(blk_mq_io, cloned_requests_are_measured_against_the_lower_queue)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	pages pg;
	// Each request covers 16 sectors. A discard is held to the discard limits for both size and
	// segments, so three segments pass with max_segs at 2. A secure erase takes its size limit
	// from the discard sectors but its segment limit from the ordinary one.
	static const struct {
		const char *what;
		u32 op;
		unsigned int max_discard, discard_segs, max_segs, bios;
		blk_status_t status;
		const char *message;
	} cases[] = {
		{ "discard past a zero limit", BIO_OP_DISCARD, 0, 1, 128, 1, BLK_STATUS_NOTSUPP, nullptr },
		{ "discard past a limit", BIO_OP_DISCARD, 8, 1, 128, 1, BLK_STATUS_IOERR,
		  "blk_insert_cloned_request: over max size limit. (16 > 8)" },
		{ "discard within the discard segments", BIO_OP_DISCARD, 64, 4, 2, 3, BLK_STATUS_OK, nullptr },
		{ "secure erase past the ordinary segments", BIO_OP_SECURE_ERASE, 64, 4, 2, 3, BLK_STATUS_IOERR,
		  "blk_insert_cloned_request: over max segments limit. (3 > 2)" },
		{ "secure erase past the discard sectors", BIO_OP_SECURE_ERASE, 8, 4, 128, 1, BLK_STATUS_IOERR,
		  "blk_insert_cloned_request: over max size limit. (16 > 8)" },
	};
	for (const auto &c : cases) {
		d.q()->limits.max_discard_sectors = c.max_discard;
		d.q()->limits.max_discard_segments = (u16)c.discard_segs;
		d.q()->limits.max_segments = (u16)c.max_segs;
		struct request *rq = blk_mq_alloc_request(d.q(), c.op, 0);
		ASSERT_FALSE(IS_ERR(rq));
		std::vector<std::unique_ptr<test_bio>> bios;
		for (unsigned int i = 0; i < c.bios; i++) {
			// Integer division places three bios at sectors 0, 5 and 10, and a single one at 0.
			// The request's own position and length are set separately below.
			bios.push_back(std::make_unique<test_bio>(d.bdev(), c.op, i * 16 / c.bios, 0, pg));
			bios.back()->bio->cursor.size = 16 * 512 / c.bios;
			if (i)
				rq->biotail->next = bios.back()->bio;
			else
				rq->bio = bios.back()->bio;
			rq->biotail = bios.back()->bio;
		}
		rq->sector = 0;
		// The segment count is not set here. The insertion counts the bios of the clone itself, as
		// the 3 in the segment message shows.
		rq->data_len = 16 * 512;
		KlogCapture log;
		blk_status_t status = blk_insert_cloned_request(rq);
		EXPECT_EQ(status, c.status) << c.what;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << c.what;
		else
			EXPECT_TRUE(log.texts().empty()) << c.what;
		// An accepted request belongs to the driver and is freed when it completes. A refused one
		// is still the caller's, which takes the bios off and frees it.
		if (status == BLK_STATUS_OK) {
			d.fire();
		} else {
			rq->bio = nullptr;
			blk_mq_free_request(rq);
		}
	}
}

// ---- Dispatch ----

static void insert_to_ctx(struct request *rq)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	// Queues the request in its software queue, on the list for the context's type, without
	// starting a run, so that a test decides when dispatch happens.
	list_add_tail(&rq->link, &ctx->rq_lists[hctx->type]);
	// A run finds its software queues through this mark; a request that was listed without it
	// would be passed over.
	blk_mq_hctx_mark_pending(hctx, ctx);
}

TEST_F(blk_mq_io, a_resource_refusal_runs_again_at_once_or_after_3_ms_with_the_restart_bit)
{
	for (bool restart : { false, true }) {
		disk d;
		ASSERT_EQ(d.err, 0);
		struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
		ASSERT_FALSE(IS_ERR(rq));
		insert_to_ctx(rq);
		// The script answers the driver calls in order. Calls past script_len are accepted, so the
		// retry goes through.
		d.rm.script[0] = BLK_STATUS_RESOURCE;
		d.rm.script_len = 1;
		if (restart)
			set_bit(HCTX_STATE_RESTART, &d.hctx()->state);
		blk_mq_run_hw_queue(d.hctx(), false);
		// nr_calls counts attempts and queued counts accepted requests. The refused one goes back
		// to idle and is kept on the context's dispatch list for the next run.
		EXPECT_EQ(d.rm.nr_calls, 1u);
		EXPECT_EQ(d.rm.queued, 0u);
		EXPECT_FALSE(list_empty(&d.hctx()->dispatch));
		EXPECT_EQ(rq->state, RQ_STATE_IDLE);
		EXPECT_TRUE(delayed_work_pending(&d.hctx()->run_work));
		// Work is pending either way; the timer makes the difference. Without the restart bit the
		// work is queued directly, with it the work waits behind a 3 ms timer, in case no
		// completion comes to restart the queue earlier.
		EXPECT_EQ(timer_pending(&d.hctx()->run_work.timer), restart) << restart;
		if (restart)
			EXPECT_EQ(d.hctx()->run_work.timer.expires, jiffies + msecs_to_jiffies(3));
		ktest_tick(2);
		ktest_run_tasks();
		EXPECT_EQ(d.rm.queued, 1u) << restart;
		d.fire();
	}
}

TEST_F(blk_mq_io, a_device_refusal_with_the_restart_bit_waits_for_the_next_free)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	// Holds a tag and is not dispatched. Freeing it later plays the part of a completion.
	struct request *other = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
	struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(other));
	ASSERT_FALSE(IS_ERR(rq));
	insert_to_ctx(rq);
	d.rm.script[0] = BLK_STATUS_DEV_RESOURCE;
	d.rm.script_len = 1;
	set_bit(HCTX_STATE_RESTART, &d.hctx()->state);
	blk_mq_run_hw_queue(d.hctx(), false);
	EXPECT_EQ(d.rm.nr_calls, 1u);
	// With this status and the restart bit set, the next freed request is relied on to run the
	// queue, so no timer is armed. The free below clears the bit and queues the run.
	EXPECT_FALSE(delayed_work_pending(&d.hctx()->run_work));
	blk_mq_free_request(other);
	EXPECT_FALSE(test_bit(HCTX_STATE_RESTART, &d.hctx()->state));
	EXPECT_TRUE(delayed_work_pending(&d.hctx()->run_work));
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_EQ(d.rm.queued, 1u);
	d.fire();
}

TEST_F(blk_mq_io, a_zone_refusal_lets_the_others_through_and_waits_at_the_tail)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	std::vector<struct request *> rqs;
	for (int i = 0; i < 3; i++) {
		rqs.push_back(blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0));
		ASSERT_FALSE(IS_ERR(rqs.back()));
		insert_to_ctx(rqs.back());
	}
	d.rm.script[0] = BLK_STATUS_ZONE_RESOURCE;
	d.rm.script_len = 1;
	set_bit(HCTX_STATE_RESTART, &d.hctx()->state);
	blk_mq_run_hw_queue(d.hctx(), false);
	// A zone refusal does not end the pass as a resource refusal does: the other two are still
	// offered, and the last of them carries the end mark. The refused one is put at the tail of
	// the dispatch list, behind anything already waiting there.
	ASSERT_EQ(d.rm.nr_calls, 3u);
	EXPECT_EQ(d.rm.queued, 2u);
	EXPECT_EQ(d.rm.calls[1].rq, rqs[1]);
	EXPECT_TRUE(d.rm.calls[2].last);
	EXPECT_EQ(list_last_entry(&d.hctx()->dispatch, struct request, link), rqs[0]);
	d.fire();
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_EQ(d.rm.queued, 3u);
	d.fire();
}

TEST_F(blk_mq_io, dispatch_stops_when_the_budget_runs_out)
{
	struct ram_mq_config c = custom(64);
	c.budget = true;
	disk d(c);
	ASSERT_EQ(d.err, 0);
	// Two budgets for three requests: the pass ends without offering the third to the driver, and
	// it stays queued. The budgets counter holds what is taken and not yet given back.
	d.rm.budget_limit = 2;
	for (int i = 0; i < 3; i++) {
		struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
		ASSERT_FALSE(IS_ERR(rq));
		insert_to_ctx(rq);
	}
	blk_mq_run_hw_queue(d.hctx(), false);
	EXPECT_EQ(d.rm.queued, 2u);
	EXPECT_EQ(d.rm.budgets, 2);
	// Completions give the budget back; the next run takes the last one.
	d.fire();
	EXPECT_EQ(d.rm.budgets, 0);
	blk_mq_run_hw_queue(d.hctx(), false);
	EXPECT_EQ(d.rm.queued, 3u);
	d.fire();
}

// ---- Completion ----

TEST_F(blk_mq_io, partial_completion_advances_the_first_bio)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	pages pg;
	test_bio a(d.bdev(), BIO_OP_WRITE, 8, 1, pg, 0), b(d.bdev(), BIO_OP_WRITE, 16, 1, pg, 1);
	struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	rq->bio = a.bio;
	a.bio->next = b.bio;
	rq->biotail = b.bio;
	rq->sector = 8;
	rq->data_len = 2 * PAGE_SIZE;
	// The return value is true while the request has bytes left. Completing zero bytes is allowed
	// and changes nothing.
	EXPECT_TRUE(blk_update_request(rq, BLK_STATUS_OK, 0));
	EXPECT_EQ(a.ends, 0);
	EXPECT_EQ(blk_rq_bytes(rq), 2 * PAGE_SIZE);
	// 1024 bytes are 2 sectors: the position moves from 8 to 10, and the first bio shrinks to 3072
	// bytes but does not end, since a bio ends when its last byte is done.
	EXPECT_TRUE(blk_update_request(rq, BLK_STATUS_OK, 1024));
	EXPECT_EQ(rq->bio, a.bio);
	EXPECT_EQ(a.bio->cursor.size, PAGE_SIZE - 1024);
	EXPECT_EQ(a.ends, 0);
	EXPECT_EQ(blk_rq_pos(rq), 10u);
	EXPECT_EQ(blk_rq_bytes(rq), 2 * PAGE_SIZE - 1024);
	// The rest of the first bio and a failure on the second, reported once.
	KlogCapture log;
	EXPECT_TRUE(blk_update_request(rq, BLK_STATUS_OK, PAGE_SIZE - 1024));
	EXPECT_EQ(a.ends, 1);
	EXPECT_EQ(rq->bio, b.bio);
	// Ends whatever is left. The first bio took the position from 8 to 16, which is the sector in
	// the message, and the segment count there is that of the one remaining page, worked out anew
	// because the test did not set it.
	blk_mq_end_request(rq, BLK_STATUS_IOERR);
	EXPECT_EQ(b.ends, 1);
	EXPECT_EQ(b.status, BLK_STATUS_IOERR);
	EXPECT_TRUE(log.contains("I/O error, dev rammq0, sector 16 op 0x1:(WRITE) flags 0x0 phys_seg 1 prio class 0"));
}

struct batch_owner {
	// The callbacks have no private data to count into, so the counters are static, and the test
	// resets them before use.
	static int kept, ended;
	static enum rq_end_io_ret keep(struct request *, blk_status_t)
	{
		kept++;
		return RQ_END_IO_KEEP;
	}
	static enum rq_end_io_ret done(struct request *, blk_status_t)
	{
		ended++;
		return RQ_END_IO_FREE;
	}
};
int batch_owner::kept, batch_owner::ended;

TEST_F(blk_mq_io, a_polled_batch_gives_its_tags_back_except_kept_ones)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	struct io_comp_batch iob = {};
	struct request *keep = nullptr;
	batch_owner::kept = batch_owner::ended = 0;
	// Each request is pushed at the front, so the kept one, added last, is the first in the batch.
	// The 40 behind it must still be ended and have their tags returned.
	for (int i = 0; i < 41; i++) {
		struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_DRV_IN, 0);
		ASSERT_FALSE(IS_ERR(rq));
		rq->end_io = i == 40 ? batch_owner::keep : batch_owner::done;
		if (i == 40)
			keep = rq;
		rq->rq_next = iob.req_list;
		iob.req_list = rq;
	}
	blk_mq_end_request_batch(&iob);
	EXPECT_EQ(batch_owner::ended, 40);
	EXPECT_EQ(batch_owner::kept, 1);
	// Only the kept request still holds its tag.
	EXPECT_EQ(sbitmap_weight(&d.rm.set.tags[0]->bitmap_tags.sb), 1u);
	// A kept request has been completed and is idle, but one reference remains with its owner, who
	// has to free it.
	EXPECT_EQ(keep->state, RQ_STATE_IDLE);
	EXPECT_EQ(atomic_read(&keep->ref), 1);
	keep->end_io = nullptr;
	blk_mq_free_request(keep);
	// Freezing waits until the queue's users are gone, so this would hang if the batch had not
	// returned the queue reference of each request it freed.
	blk_mq_freeze_queue(d.q());
	blk_mq_unfreeze_queue(d.q());
}

TEST_F(blk_mq_io, one_shot_polling_asks_the_driver_once)
{
	struct ram_mq_config c = custom(16, 3);
	// Set before the disk is built, because the queue gets its poll flag during setup.
	c.poll_op = true;
	disk d(c);
	ASSERT_EQ(d.err, 0);
	EXPECT_TRUE(test_bit(QUEUE_FLAG_POLL, &d.q()->queue_flags));
	struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_READ | BIO_POLLED, 0);
	ASSERT_FALSE(IS_ERR(rq));
	ASSERT_TRUE(blk_rq_is_poll(rq));
	// A waiter sets its state before it polls. The call must come back with the task running even
	// though nothing was found, or the next schedule would put it to sleep.
	set_current_state(TASK_UNINTERRUPTIBLE);
	// Zero means that no completion was found. Without the one-shot flag the poll could go on
	// asking, while the driver's counter shows a single call here.
	EXPECT_EQ(blk_rq_poll(rq, nullptr, BLK_POLL_ONESHOT), 0);
	EXPECT_EQ(current->state, TASK_RUNNING);
	EXPECT_EQ(d.rm.polls, 1u);
	blk_mq_free_request(rq);
}

TEST_F(blk_mq_io, the_soft_interrupt_completes_in_push_order)
{
	disk d(custom(8, 1));
	ASSERT_EQ(d.err, 0);
	static std::vector<struct request *> order;
	order.clear();
	// Replaces the completion callback of this model alone. The callback has to end the request
	// itself, as nothing after it does.
	d.rm.ops.complete = [](struct request *rq) {
		order.push_back(rq);
		blk_mq_end_request(rq, BLK_STATUS_OK);
	};
	struct request *a = blk_mq_alloc_request(d.q(), BIO_OP_DRV_IN, 0);
	struct request *b = blk_mq_alloc_request(d.q(), BIO_OP_DRV_IN, 0);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	// One queue on one CPU: the caller's context completes it.
	blk_mq_complete_request(a);
	ASSERT_EQ(order.size(), 1u);
	// A context of several software contexts would defer: pretend so.
	d.hctx()->nr_ctx = 2;
	// True means that the completion was deferred. The request is marked complete at this point,
	// but the callback has not run and does so in softirq_run_now().
	EXPECT_TRUE(blk_mq_complete_request_remote(b));
	EXPECT_EQ(b->state, RQ_STATE_COMPLETE);
	// Put back before anything else looks at the context, which in truth serves a single software
	// queue.
	d.hctx()->nr_ctx = 1;
	softirq_run_now();
	ASSERT_EQ(order.size(), 2u);
	EXPECT_EQ(order[1], b);
}

// A scheduler of the test's requests that takes 600 ms to hand out each.
struct slow_scheduler {
	static std::vector<struct request *> queue;
	static bool has_work(struct blk_mq_hw_ctx *) { return !queue.empty(); }
	// Must not be called on an empty queue; has_work is what tells dispatch to stop. The clock is
	// moved forward instead of waiting, so the time limit is reached without real delay.
	static struct request *dispatch(struct blk_mq_hw_ctx *)
	{
		struct request *rq = queue.front();
		queue.erase(queue.begin());
		ktest_clock_advance_ns(600ull * 1000 * 1000);
		return rq;
	}
};
std::vector<struct request *> slow_scheduler::queue;

TEST_F(blk_mq_io, a_scheduler_that_keeps_dispatching_yields_after_a_second)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	for (int i = 0; i < 4; i++) {
		struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE, 0);
		ASSERT_FALSE(IS_ERR(rq));
		slow_scheduler::queue.push_back(rq);
	}
	struct elevator_type type = {};
	type.ops.has_work = slow_scheduler::has_work;
	type.ops.dispatch_request = slow_scheduler::dispatch;
	struct elevator_queue e = { &type };
	d.q()->elevator = &e;
	// A busy driver: one request per pass.
	d.hctx()->dispatch_busy = 8;
	// The first request leaves the clock at 600 ms, still within the second, so another pass
	// follows. The second brings it to 1200 ms, and the loop stops with two requests left and a
	// run queued for them.
	blk_mq_run_hw_queue(d.hctx(), false);
	EXPECT_EQ(d.rm.queued, 2u);
	EXPECT_TRUE(delayed_work_pending(&d.hctx()->run_work));
	EXPECT_EQ(slow_scheduler::queue.size(), 2u);
	d.fire();
	// The queued run takes the rest.
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_EQ(d.rm.queued, 4u);
	// The scheduler's objects are on this stack frame, so they are taken off the queue before the
	// last completions and the teardown.
	d.q()->elevator = nullptr;
	d.fire();
}

TEST_F(blk_mq_io, the_software_queue_merge_looks_at_the_last_8_requests)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	pages pg;
	std::vector<std::unique_ptr<test_bio>> bios;
	std::vector<struct request *> rqs;
	LIST_HEAD(list);
	for (unsigned int i = 0; i < 9; i++) {
		bios.push_back(std::make_unique<test_bio>(d.bdev(), BIO_OP_WRITE, i * 100, 1, pg, i));
		rqs.push_back(request_with_bio(d, *bios.back()));
		list_add_tail(&rqs.back()->link, &list);
	}
	test_bio oldest(d.bdev(), BIO_OP_WRITE, 8, 1, pg, 20), ninth(d.bdev(), BIO_OP_WRITE, 108, 1, pg, 21);
	// The nine requests start at 0, 100 and so on up to 800, each 8 sectors long. Sector 8
	// continues the first of them, but that is the ninth from the tail and is not looked at.
	EXPECT_FALSE(blk_bio_list_merge(d.q(), &list, oldest.bio, 1));
	// Sector 108 continues the request at 100, the eighth from the tail and so the last one within
	// reach.
	EXPECT_TRUE(blk_bio_list_merge(d.q(), &list, ninth.bio, 1));
	EXPECT_EQ(rqs[1]->biotail, ninth.bio);
	for (auto *rq : rqs) {
		// The list head is a local, and a request must be off it before it is freed.
		list_del_init(&rq->link);
		free_request_with_bios(rq);
	}
}

// A scheduler with fixed answers: it proposes the candidate for a back merge without looking at
// the bio, names the successor, and permits or refuses as told. Whether the sectors really fit is
// up to the test's setup.
struct lookup_scheduler {
	static struct request *candidate, *successor;
	static bool allow;
	static int request_merge(struct request_queue *, struct request **rq, struct bio *)
	{
		*rq = candidate;
		return MERGE_KIND_BACK;
	}
	static struct request *next(struct request_queue *, struct request *) { return successor; }
	static bool allow_merge(struct request_queue *, struct request *, struct bio *) { return allow; }
};
struct request *lookup_scheduler::candidate, *lookup_scheduler::successor;
bool lookup_scheduler::allow;

TEST_F(blk_mq_io, a_scheduler_merge_joins_the_grown_request_to_its_successor)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	pages pg;
	test_bio first(d.bdev(), BIO_OP_WRITE, 0, 1, pg, 0), second(d.bdev(), BIO_OP_WRITE, 16, 1, pg, 1),
		gap(d.bdev(), BIO_OP_WRITE, 8, 1, pg, 2);
	struct request *r1 = request_with_bio(d, first), *r2 = request_with_bio(d, second);
	struct elevator_type type = {};
	type.ops.request_merge = lookup_scheduler::request_merge;
	type.ops.next_request = lookup_scheduler::next;
	type.ops.allow_merge = lookup_scheduler::allow_merge;
	struct elevator_queue e = { &type };
	lookup_scheduler::candidate = r1;
	lookup_scheduler::successor = r2;
	d.q()->elevator = &e;
	struct request *freed = nullptr;
	// Set for the two attempts, while the scheduler is installed, and cleared again before the
	// request is freed.
	r1->rq_flags |= RQF_SCHEDULED;
	lookup_scheduler::allow = false;
	EXPECT_FALSE(blk_mq_sched_try_merge(d.q(), gap.bio, 1, &freed));
	lookup_scheduler::allow = true;
	// The bio fills sectors 8 to 15, so the first request now ends where the second begins and the
	// two are joined: 8 + 8 + 8 = 24 sectors. The emptied request is handed back through the last
	// argument instead of being freed, which leaves that to the caller.
	EXPECT_TRUE(blk_mq_sched_try_merge(d.q(), gap.bio, 1, &freed));
	d.q()->elevator = nullptr;
	r1->rq_flags &= ~RQF_SCHEDULED;
	EXPECT_EQ(freed, r2);
	EXPECT_EQ(blk_rq_sectors(r1), 24u);
	EXPECT_EQ(r1->biotail, second.bio);
	EXPECT_EQ(r2->bio, nullptr);
	free_request_with_bios(r1);
	free_request_with_bios(r2);
}
