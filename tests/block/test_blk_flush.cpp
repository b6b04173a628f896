// Pre-flush and FUA writes on the RAM model with and without a write
// cache and FUA: what the driver is handed and in which order, when the
// bios end, the sharing of one flush by the requests waiting for it, the
// hold while data steps are in flight, and a flush error reaching every
// request that waited for it.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "sim/ram_mq.h"
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>

namespace {

struct blk_flush : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
	}
	void SetUp() override { clear_warn_once_set(1); }
	void TearDown() override { ktest_run_tasks(); }
};

// A model disk whose completions wait for step(), torn down with the test.
struct disk {
	struct ram_mq rm;
	int err;
	disk(bool write_cache, bool fua)
	{
		struct ram_mq_config c = {};
		c.nr_maps = 1;
		c.nr_hw_queues = 1;
		c.queue_depth = 16;
		c.flags = TAG_SET_SHOULD_MERGE;
		c.write_cache = write_cache;
		c.fua = fua;
		err = ram_mq_setup(&rm, RAM_MQ_CUSTOM, 64, &c);
		if (!err)
			rm.hold = true;
	}
	~disk()
	{
		if (err)
			return;
		// A test that failed may leave steps behind: the device finishes them, or the freeze would wait.
		for (int i = 0; i < 8; i++)
			step();
		ram_mq_teardown(&rm);
	}
	struct request_queue *q() { return rm.disk->queue; }
	struct block_device *bdev() { return rm.disk->disk_bdev; }
	// The device completes what it holds; the requeue work runs what follows.
	void step()
	{
		ram_mq_fire(&rm);
		ktest_run_tasks();
	}
	// What the driver was handed, in order: F flush, W write, W+ write with FUA.
	std::string order() const
	{
		std::string s;
		for (unsigned int i = 0; i < rm.nr_calls; i++) {
			u32 opf = rm.calls[i].opf;
			if (!s.empty())
				s += ' ';
			s += (opf & BIO_OP_MASK) == BIO_OP_FLUSH ? "F" : (opf & BIO_FUA) ? "W+" : "W";
		}
		return s;
	}
	unsigned int busy_tags() { return sbitmap_weight(&rm.set.tags[0]->bitmap_tags.sb); }
};

// A write bio of one page (or none) that records how it ended.
struct write_bio {
	int ends = 0;
	blk_status_t status = 0xff;
	struct page *page = nullptr;
	struct bio *bio;
	write_bio(struct block_device *bdev, u32 flags, sector_t sector, bool data = true)
	{
		bio = bio_alloc(bdev, 1, BIO_OP_WRITE | flags, GFP_KERNEL);
		bio->cursor.sector = sector;
		if (data) {
			page = alloc_page(GFP_KERNEL | __GFP_ZERO);
			bio_add_page(bio, page, PAGE_SIZE, 0);
		}
		bio->private_data = this;
		bio->end_io = [](struct bio *b) {
			auto *w = (write_bio *)b->private_data;
			w->ends++;
			w->status = b->status;
		};
	}
	void submit()
	{
		submit_bio(bio);
		ktest_run_tasks();
	}
	~write_bio()
	{
		bio_put(bio);
		if (page)
			__free_page(page);
	}
	write_bio(const write_bio &) = delete;
	write_bio &operator=(const write_bio &) = delete;
};

} // namespace

// What one write becomes on each kind of device, and after how many device completions it ends.
TEST_F(blk_flush, a_write_becomes_the_steps_its_device_needs)
{
	struct row {
		bool write_cache, fua;
		u32 flags;
		bool data;
		const char *order;
		int completions;
	} rows[] = {
		// FUA support: one write with FUA, no flush.
		{ true, true, BIO_FUA, true, "W+", 1 },
		// A cache without FUA: the write, then a flush; the bio ends after the flush.
		{ true, false, BIO_FUA, true, "W F", 2 },
		{ true, false, BIO_PREFLUSH | BIO_FUA, true, "F W F", 3 },
		{ true, true, BIO_PREFLUSH | BIO_FUA, true, "F W+", 2 },
		{ true, false, BIO_PREFLUSH, false, "F", 1 },
		// Without a cache there is nothing to flush and nothing to force.
		{ false, false, BIO_PREFLUSH | BIO_FUA, true, "W", 1 },
		{ false, false, BIO_PREFLUSH, false, "", 0 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.order);
		disk d(r.write_cache, r.fua);
		ASSERT_EQ(d.err, 0);
		write_bio w(d.bdev(), r.flags, 8, r.data);
		w.submit();
		for (int i = 0; i < r.completions; i++) {
			EXPECT_EQ(w.ends, 0) << "ended before step " << i;
			d.step();
		}
		EXPECT_EQ(d.order(), r.order);
		EXPECT_EQ(w.ends, 1);
		EXPECT_EQ(w.status, BLK_STATUS_OK);
		EXPECT_EQ(d.busy_tags(), 0u);
	}
}

// The sequencer's own answer for a request with nothing to do, however it arrives.
TEST_F(blk_flush, an_empty_pre_flush_without_a_cache_ends_at_once)
{
	disk d(false, false);
	ASSERT_EQ(d.err, 0);
	struct request *rq = blk_mq_alloc_request(d.q(), BIO_OP_WRITE | BIO_PREFLUSH, 0);
	ASSERT_FALSE(IS_ERR(rq));
	write_bio w(d.bdev(), BIO_PREFLUSH, 0, false);
	rq->bio = rq->biotail = w.bio;
	rq->cmd_flags = w.bio->opf;
	EXPECT_TRUE(flush_insert_request(rq));
	EXPECT_EQ(w.ends, 1);
	EXPECT_EQ(w.status, BLK_STATUS_OK);
	EXPECT_EQ(d.rm.nr_calls, 0u);
	EXPECT_EQ(d.busy_tags(), 0u);
}

// Requests that arrive while a flush runs wait for the next one, and all of them share it;
// that flush waits for the data step the first one started.
TEST_F(blk_flush, waiters_during_a_running_flush_share_the_next_one)
{
	disk d(true, false);
	ASSERT_EQ(d.err, 0);
	write_bio a(d.bdev(), BIO_PREFLUSH, 8), b(d.bdev(), BIO_PREFLUSH, 16), c(d.bdev(), BIO_PREFLUSH, 24);
	a.submit();
	EXPECT_EQ(d.order(), "F");
	b.submit();
	c.submit();
	EXPECT_EQ(d.order(), "F");
	d.step();
	// a's data is out; b and c wait for it before their flush.
	EXPECT_EQ(d.order(), "F W");
	d.step();
	EXPECT_EQ(a.ends, 1);
	EXPECT_EQ(d.order(), "F W F");
	d.step();
	d.step();
	EXPECT_EQ(d.order(), "F W F W W");
	EXPECT_EQ(b.ends + c.ends, 2);
	EXPECT_EQ(d.busy_tags(), 0u);
}

TEST_F(blk_flush, a_pending_flush_waits_for_data_steps_at_most_500_jiffies)
{
	disk d(true, false);
	ASSERT_EQ(d.err, 0);
	write_bio data(d.bdev(), BIO_FUA, 8), first(d.bdev(), BIO_PREFLUSH, 0, false);
	write_bio early(d.bdev(), BIO_PREFLUSH, 0, false), late(d.bdev(), BIO_PREFLUSH, 0, false);
	// The FUA write's data step stays with the device throughout.
	data.submit();
	first.submit();
	EXPECT_EQ(d.order(), "W");
	ktest_tick(499);
	early.submit();
	EXPECT_EQ(d.order(), "W");
	ktest_tick(1);
	late.submit();
	EXPECT_EQ(d.order(), "W F");
	d.step();
	EXPECT_EQ(first.ends + early.ends + late.ends, 3);
	// The data write's post-flush comes next.
	EXPECT_EQ(data.ends, 0);
	d.step();
	EXPECT_EQ(d.order(), "W F F");
	EXPECT_EQ(data.ends, 1);
}

TEST_F(blk_flush, a_flush_error_ends_every_waiter_with_it)
{
	disk d(true, false);
	ASSERT_EQ(d.err, 0);
	// The first flush and a's data pass; the flush b and c share fails.
	d.rm.script[2] = BLK_STATUS_IOERR;
	d.rm.script_len = 3;
	write_bio a(d.bdev(), BIO_PREFLUSH, 8), b(d.bdev(), BIO_PREFLUSH | BIO_FUA, 16), c(d.bdev(), BIO_PREFLUSH, 24);
	a.submit();
	b.submit();
	c.submit();
	d.step();
	d.step();
	d.step();
	EXPECT_EQ(d.order(), "F W F");
	EXPECT_EQ(a.status, BLK_STATUS_OK);
	EXPECT_EQ(b.ends, 1);
	EXPECT_EQ(c.ends, 1);
	EXPECT_EQ(b.status, BLK_STATUS_IOERR);
	EXPECT_EQ(c.status, BLK_STATUS_IOERR);
	EXPECT_EQ(d.busy_tags(), 0u);
}

// blkdev_issue_flush waits: it runs as a task while the boot task plays the device.
TEST_F(blk_flush, issuing_a_flush_waits_for_the_device_and_returns_its_error)
{
	for (blk_status_t answer : { BLK_STATUS_OK, BLK_STATUS_IOERR }) {
		disk d(true, false);
		ASSERT_EQ(d.err, 0);
		d.rm.script[0] = answer;
		d.rm.script_len = 1;
		int ret = 1;
		struct task_struct *t = ktest_task_create("flusher", [&] { ret = blkdev_issue_flush(d.bdev()); });
		ktest_run_tasks();
		d.step();
		ASSERT_TRUE(ktest_run_until_done(t, 100));
		ktest_task_put(t);
		EXPECT_EQ(ret, answer ? -EIO : 0);
		EXPECT_EQ(d.order(), "F");
	}
}

// A tag walk holds the flush request while the device fails it: the waiters end only when the
// walk lets go, and with the device's error, not the walk's success.
TEST_F(blk_flush, the_second_completion_of_the_flush_ends_it_with_the_first_status)
{
	disk d(true, false);
	ASSERT_EQ(d.err, 0);
	struct request *flush_rq = blk_mq_hctx_at(d.q(), 0)->fq->flush_rq;
	write_bio a(d.bdev(), BIO_PREFLUSH, 8);
	d.rm.script[0] = BLK_STATUS_IOERR;
	d.rm.script_len = 1;
	submit_bio(a.bio);
	ASSERT_TRUE(is_flush_request(flush_rq));
	ASSERT_TRUE(req_ref_inc_not_zero(flush_rq));
	ktest_run_tasks();
	EXPECT_EQ(d.order(), "F");
	EXPECT_EQ(a.ends, 0);
	blk_mq_put_rq_ref(flush_rq);
	EXPECT_EQ(a.ends, 1);
	EXPECT_EQ(a.status, BLK_STATUS_IOERR);
	EXPECT_EQ(d.busy_tags(), 0u);
}
