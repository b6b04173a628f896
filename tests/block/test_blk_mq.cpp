// Multi-queue request pools on the RAM model's tag sets: the tag-set
// checks and depth reductions, pool entries, reserved and fairly shared
// tags, walks, resizing, requests cached in a plug, the fixed-queue
// allocation, freeing, shared-tag mode across queues, the request-count
// attribute and a CPU going down with requests outstanding.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/ram_mq.h"
#include "support/kwarn.h"
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/fault_inject.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>

namespace {

// Disks and their queues make the workqueue start workers that stay: no task count here.
struct blk_mq : ::testing::Test {
	// The RAM models need the disk layer and running workers; both are started once for the suite.
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
	}
	void SetUp() override
	{
		// Lets tasks that are ready to run do so before the test and again after it, so that work
		// left by one test does not run in the middle of the next.
		ktest_run_tasks();
		clear_warn_once_set(1);
	}
	void TearDown() override { ktest_run_tasks(); }
};
using blk_mq_work = blk_mq;

// The smallest useful shape: one map and one hardware queue. Reserved tags are part of the depth
// and not added to it, so custom(64, 4) leaves 60 normal tags.
struct ram_mq_config custom(unsigned int depth, unsigned int reserved = 0)
{
	struct ram_mq_config c = {};
	c.nr_maps = 1;
	c.nr_hw_queues = 1;
	c.queue_depth = depth;
	c.reserved_tags = reserved;
	return c;
}

// A model with its disk, torn down with the test.
struct model {
	struct ram_mq rm;
	int err;
	// A constructor cannot use ASSERT, so the result is kept in err. A test must check it before
	// it calls q() or hctx().
	model(enum ram_mq_shape shape, const struct ram_mq_config &c = custom(64))
	{
		err = ram_mq_setup(&rm, shape, 64, &c);
	}
	~model()
	{
		// A setup that failed has no disk to tear down.
		if (!err)
			ram_mq_teardown(&rm);
	}
	struct request_queue *q() { return rm.disk->queue; }
	struct blk_mq_hw_ctx *hctx(unsigned int i = 0) { return blk_mq_hctx_at(q(), i); }
};

// Further queues on a model's tag set.
struct extra_queue {
	struct request_queue *q;
	// Uses the model's tag set, so it must go before the model does; declaring it after the model
	// gives that order. q may be an error pointer, which the tests check and the destructor skips.
	explicit extra_queue(struct ram_mq &rm) : q(blk_mq_alloc_queue(&rm.set, &rm)) {}
	~extra_queue()
	{
		if (IS_ERR(q))
			return;
		// The queue is shut down first; the put then drops the reference that came with its
		// allocation.
		blk_mq_destroy_queue(q);
		blk_put_queue(q);
	}
};

// Counts both the normal and the reserved bitmap, so 0 after a test means that no tag of either
// kind was left behind.
unsigned int busy_tags(struct blk_mq_tags *tags)
{
	return sbitmap_weight(&tags->bitmap_tags.sb) + sbitmap_weight(&tags->breserved_tags.sb);
}

} // namespace

TEST_F(blk_mq, tag_set_refusals)
{
	// Each row breaks one rule of an otherwise valid set. A depth of 1 with 1 reserved tag would
	// leave no normal tag, and the two budget callbacks are accepted only as a pair.
	static const struct {
		const char *what;
		unsigned int hw, depth, reserved, maps;
		bool queue_rq, get_budget, put_budget;
	} cases[] = {
		{ "no hardware queue", 0, 4, 0, 1, true, false, false },
		{ "depth 0", 1, 0, 0, 1, true, false, false },
		{ "depth 1 with 1 reserved", 1, 1, 1, 1, true, false, false },
		{ "no queue_rq", 1, 4, 0, 1, false, false, false },
		{ "get_budget alone", 1, 4, 0, 1, true, true, false },
		{ "put_budget alone", 1, 4, 0, 1, true, false, true },
		{ "four maps", 1, 4, 0, 4, true, false, false },
	};
	for (const auto &c : cases) {
		struct blk_mq_ops ops = {};
		struct blk_mq_tag_set set = {};

		ops.queue_rq = [](struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *) -> blk_status_t {
			return BLK_STATUS_OK;
		};
		if (!c.queue_rq)
			ops.queue_rq = nullptr;
		if (c.get_budget)
			ops.get_budget = [](struct request_queue *) { return 0; };
		if (c.put_budget)
			ops.put_budget = [](struct request_queue *, int) {};
		set.ops = &ops;
		set.nr_hw_queues = c.hw;
		set.queue_depth = c.depth;
		set.reserved_tags = c.reserved;
		set.nr_maps = c.maps;
		EXPECT_EQ(blk_mq_alloc_tag_set(&set), -EINVAL) << c.what;
	}
	// The last accepted depth against reserved tags.
	struct ram_mq rm = {};
	struct ram_mq_config c = custom(2, 1);
	ASSERT_EQ(ram_mq_tag_set(&rm, RAM_MQ_CUSTOM, &c), 0);
	blk_mq_free_tag_set(&rm.set);
}

TEST_F(blk_mq, tag_set_lowers_depth_and_queue_count)
{
	KlogCapture log;
	struct ram_mq rm = {};
	struct ram_mq_config c = custom(20000);
	// Four queues are asked for with a single map, and the set comes back with one. Sets with two
	// maps, used further down, keep the two queues they ask for.
	c.nr_hw_queues = 4;
	ASSERT_EQ(ram_mq_tag_set(&rm, RAM_MQ_CUSTOM, &c), 0);
	EXPECT_EQ(rm.set.queue_depth, 10240u);
	EXPECT_TRUE(log.contains("blk-mq: reduced tag depth to 10240"));
	EXPECT_EQ(rm.set.nr_hw_queues, 1u);
	// The pool was built after the depth was lowered, so it has the reduced size as well.
	EXPECT_EQ(rm.set.tags[0]->nr_tags, 10240u);
	blk_mq_free_tag_set(&rm.set);

	// The last depth kept as given.
	struct ram_mq rm2 = {};
	c = custom(10240);
	ASSERT_EQ(ram_mq_tag_set(&rm2, RAM_MQ_CUSTOM, &c), 0);
	EXPECT_EQ(rm2.set.queue_depth, 10240u);
	blk_mq_free_tag_set(&rm2.set);
}

TEST_F(blk_mq, pools_halve_their_depth_when_memory_is_short)
{
	KlogCapture log;
	struct ram_mq rm = {};
	struct ram_mq_config c = custom(64);
	c.init_request = true;
	// Room for half the entries.
	rm.init_request_limit = 40;
	// The attempt with 64 entries runs into the limit of 40 and is undone; the next one, with 32,
	// stays below it. The limit applies to live entries, or the entries of the first attempt would
	// use it up.
	ASSERT_EQ(ram_mq_tag_set(&rm, RAM_MQ_CUSTOM, &c), 0);
	EXPECT_EQ(rm.set.queue_depth, 32u);
	EXPECT_TRUE(log.contains("blk-mq: reduced tag depth (64 -> 32)"));
	// The failed attempt was taken down entry by entry.
	EXPECT_EQ(rm.init_requests - rm.exit_requests, 32u);
	blk_mq_free_tag_set(&rm.set);
	// Freeing the set must run the exit callback for the 32 entries that were left.
	EXPECT_EQ(rm.init_requests, rm.exit_requests);
}

TEST_F(blk_mq, pools_that_never_fit_fail_and_undo_every_entry)
{
	KlogCapture log;
	struct ram_mq rm = {};
	struct ram_mq_config c = custom(8, 3);
	c.init_request = true;
	// 8 and 4 do not fit; 2 is below the reserved tags + 1.
	rm.init_request_limit = 3;
	EXPECT_EQ(ram_mq_tag_set(&rm, RAM_MQ_CUSTOM, &c), -ENOMEM);
	EXPECT_TRUE(log.contains("blk-mq: failed to allocate request map"));
	// Without this check the next one would also hold if no entry had been set up at all.
	EXPECT_GT(rm.init_requests, 0u);
	EXPECT_EQ(rm.init_requests, rm.exit_requests);
	// The failed call leaves no pools behind, so the caller has nothing to free.
	EXPECT_EQ(rm.set.tags, nullptr);
}

// Refuses an allocation only if it spans several pages and also carries __GFP_NORETRY, so single
// pages and other large allocations still succeed. The pool code has to fall back to smaller
// chunks.
bool fail_large_pool_chunks(gfp_t gfp, unsigned int order, void *)
{
	return order > 0 && (gfp & __GFP_NORETRY);
}

TEST_F(blk_mq, pool_entries_of_a_page_each_fit_single_pages_when_larger_chunks_fail)
{
	struct ram_mq rm = {};
	struct ram_mq_config c = custom(4);
	// An entry of exactly one page: order 0 still holds one.
	c.cmd_size = (unsigned int)(PAGE_SIZE - sizeof(struct request));
	alloc_fault_inject_filter(fail_large_pool_chunks, nullptr);
	int err = ram_mq_tag_set(&rm, RAM_MQ_CUSTOM, &c);
	// The count is read before the reset. The reset comes before the first ASSERT, since an early
	// return would leave the filter active for later tests.
	unsigned long refused = alloc_fault_inject_count();
	alloc_fault_inject_reset();
	ASSERT_EQ(err, 0);
	// Shows that larger chunks were really tried and refused; otherwise the fallback was not
	// exercised.
	EXPECT_GT(refused, 0u);
	EXPECT_EQ(blk_mq_rq_entry_size(&rm.set), (size_t)PAGE_SIZE);
	EXPECT_EQ(rm.set.queue_depth, 4u);
	struct blk_mq_tags *tags = rm.set.tags[0];
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ((uintptr_t)tags->static_rqs[i] % PAGE_SIZE, 0u);
	blk_mq_free_tag_set(&rm.set);
}

TEST_F(blk_mq, pool_entries_hold_the_driver_data_on_cache_lines)
{
	struct ram_mq rm = {};
	struct ram_mq_config c = custom(4);
	c.cmd_size = 100;
	ASSERT_EQ(ram_mq_tag_set(&rm, RAM_MQ_CUSTOM, &c), 0);
	// With the 160-byte request that both_driver_shapes checks, 160 + 100 = 260 bytes are rounded
	// up to 288, nine lines of 32.
	size_t entry = round_up(sizeof(struct request) + 100, (size_t)32);
	EXPECT_EQ(blk_mq_rq_entry_size(&rm.set), entry);
	struct blk_mq_tags *tags = rm.set.tags[0];
	// Neighbouring entries lie exactly one entry size apart, with nothing between them.
	EXPECT_EQ((size_t)((u8 *)tags->static_rqs[1] - (u8 *)tags->static_rqs[0]), entry);
	for (unsigned int i = 0; i < 4; i++) {
		EXPECT_EQ((uintptr_t)tags->static_rqs[i] % 32, 0u);
		EXPECT_EQ(tags->static_rqs[i]->state, RQ_STATE_IDLE);
	}
	blk_mq_free_tag_set(&rm.set);
}

TEST_F(blk_mq, both_driver_shapes)
{
	model sq(RAM_MQ_BLOCK_TRANSLATION), ubi(RAM_MQ_UBI);
	ASSERT_EQ(sq.err, 0);
	ASSERT_EQ(ubi.err, 0);
	EXPECT_EQ(sq.rm.set.queue_depth, 2u);
	EXPECT_EQ(sq.rm.set.flags, 0x21u);
	EXPECT_EQ(sq.rm.set.nr_hw_queues, 1u);
	EXPECT_EQ(ubi.rm.set.queue_depth, 64u);
	// The image prints the same entry size: the record has one layout on both builds.
	EXPECT_EQ(blk_mq_rq_entry_size(&ubi.rm.set), 1472u);
	// Of the 1472 bytes of an entry, 160 are the request; the other 1312 hold the driver's data
	// and the padding.
	EXPECT_EQ(sizeof(struct request), 160u);
	// Every pool entry and the flush request.
	EXPECT_EQ(ubi.rm.init_requests, 65u);
	// The queue's start-up flags and defaults.
	struct request_queue *q = ubi.q();
	EXPECT_TRUE(test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags));
	EXPECT_TRUE(test_bit(QUEUE_FLAG_IO_STAT, &q->queue_flags));
	EXPECT_TRUE(test_bit(QUEUE_FLAG_NOWAIT, &q->queue_flags));
	EXPECT_FALSE(test_bit(QUEUE_FLAG_POLL, &q->queue_flags));
	EXPECT_EQ(q->rq_timeout, 3000u);
	EXPECT_EQ(q->nr_requests, 64u);
	EXPECT_EQ(q->nr_hw_queues, 1u);
	EXPECT_TRUE(test_bit(GD_OWNS_QUEUE, &ubi.rm.disk->disk_state));
	EXPECT_EQ(ubi.hctx()->nr_ctx, 1);
	EXPECT_EQ(ubi.hctx()->tags, ubi.rm.set.tags[0]);
}

TEST_F(blk_mq, reserved_tags_come_first_and_only_to_reserved_allocations)
{
	model m(RAM_MQ_CUSTOM, custom(64, 4));
	ASSERT_EQ(m.err, 0);
	std::vector<struct request *> held;
	for (int i = 0; i < 4; i++) {
		// The fixed-queue call insists on both flags together, as fixed_queue_allocation_refusals
		// shows.
		struct request *rq =
			blk_mq_alloc_request_hctx(m.q(), BIO_OP_DRV_IN, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED, 0);
		ASSERT_FALSE(IS_ERR(rq));
		EXPECT_LT(rq->tag, 4);
		EXPECT_TRUE(rq->rq_flags & RQF_RESERVED_TAG);
		held.push_back(rq);
	}
	// The fifth reserved allocation fails although the 60 normal tags are free: the two kinds do
	// not borrow from each other here.
	EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(m.q(), BIO_OP_DRV_IN, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED, 0)),
		  -EWOULDBLOCK);
	struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, BLK_MQ_REQ_NOWAIT);
	ASSERT_FALSE(IS_ERR(rq));
	// Tag numbers run through both bitmaps: 0 to 3 are reserved and normal tags start at 4.
	EXPECT_GE(rq->tag, 4);
	EXPECT_EQ(rq->sector, (sector_t)-1);
	EXPECT_EQ(rq->data_len, 0u);
	held.push_back(rq);
	for (auto *r : held)
		blk_mq_free_request(r);
	EXPECT_EQ(busy_tags(m.rm.set.tags[0]), 0u);

	// Every normal tag, the first (number 4) among them, goes back to the normal pool.
	held.clear();
	for (;;) {
		rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, BLK_MQ_REQ_NOWAIT);
		if (IS_ERR(rq))
			break;
		held.push_back(rq);
	}
	// 64 tags less the 4 reserved ones.
	ASSERT_EQ(held.size(), 60u);
	// Tag 4 is the boundary case: it is bit 0 of the normal bitmap. If its free went to the
	// reserved bitmap, a bit would stay set and the count below would not be 0.
	EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](struct request *r) { return r->tag == 4; }));
	for (auto *r : held)
		blk_mq_free_request(r);
	EXPECT_EQ(busy_tags(m.rm.set.tags[0]), 0u);
}

TEST_F(blk_mq, an_allocation_that_may_wait_sleeps_until_a_tag_comes_back)
{
	// With a single tag, one held request is enough to make the next allocation wait.
	model m(RAM_MQ_CUSTOM, custom(1));
	ASSERT_EQ(m.err, 0);
	struct request *held = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(held));
	EXPECT_EQ(PTR_ERR(blk_mq_alloc_request(m.q(), BIO_OP_WRITE, BLK_MQ_REQ_NOWAIT)), -EWOULDBLOCK);
	struct request *got = nullptr;
	// The allocation would block the test itself, so it runs in a task of its own. The lambda
	// writes to got, which must stay in scope until the task is finished.
	struct task_struct *t = ktest_task_create("waiter", [&] { got = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "no tag yet";
	// Read before the free, after which the request may belong to the waiter.
	int tag = held->tag;
	blk_mq_free_request(held);
	ktest_task_finish(t);
	ASSERT_FALSE(IS_ERR_OR_NULL(got));
	EXPECT_EQ(got->tag, tag);
	blk_mq_free_request(got);
	EXPECT_EQ(busy_tags(m.rm.set.tags[0]), 0u);
}

TEST_F(blk_mq, fixed_queue_allocation_refusals)
{
	// The refusals below warn on purpose; this tells the harness to expect warnings from that
	// source file.
	ktest_expect_warning("block/blk-mq.cpp:");
	model m(RAM_MQ_CUSTOM, custom(8, 2));
	ASSERT_EQ(m.err, 0);
	// Neither flag is enough alone. Only the two together get past this check, as the call after
	// the loop does.
	static const unsigned int flag_cases[] = { 0, BLK_MQ_REQ_NOWAIT, BLK_MQ_REQ_RESERVED };
	for (unsigned int flags : flag_cases) {
		// Each round needs its warning armed again, since the previous round may have used it up.
		clear_warn_once_set(1);
		EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(m.q(), BIO_OP_DRV_IN, flags, 0)), -EINVAL) << flags;
	}
	// The index is one past the last hardware queue. With valid flags the answer is -EIO, which
	// tells a bad index from bad flags.
	EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(m.q(), BIO_OP_DRV_IN, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED,
						    m.q()->nr_hw_queues)),
		  -EIO);
}

TEST_F(blk_mq, shared_pools_are_shared_fairly)
{
	// The share is the depth divided by the active queues, rounded up, but at least 4. For 16
	// tags, 3 queues get (16 + 2) / 3 = 6 each; 32 queues would get 1 and are raised to 4.
	static const struct {
		unsigned int queues, each;
	} cases[] = { { 3, 6 }, { 32, 4 } };
	for (const auto &c : cases) {
		model m(RAM_MQ_CUSTOM, custom(16));
		ASSERT_EQ(m.err, 0);
		std::vector<std::unique_ptr<extra_queue>> others;
		// Starts at 1 because the model's own queue is one of the c.queues.
		for (unsigned int i = 1; i < c.queues; i++) {
			others.push_back(std::make_unique<extra_queue>(m.rm));
			ASSERT_FALSE(IS_ERR(others.back()->q));
		}
		ASSERT_TRUE(m.hctx()->flags & TAG_SET_SHARED);
		// Every queue is an active user of the pool.
		for (auto &o : others)
			blk_mq_tag_busy(blk_mq_hctx_at(o->q, 0));
		std::vector<struct request *> held;
		// Takes requests until the share is used up; NOWAIT turns that point into an error instead
		// of a sleep.
		for (;;) {
			struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, BLK_MQ_REQ_NOWAIT);
			if (IS_ERR(rq))
				break;
			ASSERT_TRUE(blk_mq_get_driver_tag(rq));
			held.push_back(rq);
		}
		EXPECT_EQ(held.size(), c.each) << c.queues << " queues";
		// The model's own queue was not marked busy by hand; its allocations did that, which
		// completes the number.
		EXPECT_EQ(m.rm.set.tags[0]->active_queues, c.queues);
		for (auto *r : held)
			blk_mq_free_request(r);
		// The share is measured with this counter, so a request that did not give its part back
		// would shrink later shares.
		EXPECT_EQ(atomic_read(&m.hctx()->nr_active), 0);
	}
}

// Returning true keeps the walk going; data points to the unsigned counter of the calling test.
static bool count_walk(struct request *rq, void *data)
{
	(void)rq;
	(*(unsigned int *)data)++;
	return true;
}

TEST_F(blk_mq, walks_take_only_live_requests)
{
	model m(RAM_MQ_CUSTOM, custom(8));
	ASSERT_EQ(m.err, 0);
	m.rm.hold = true;
	struct request *a = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	struct request *b = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	// Having a driver tag and being started are separate steps. Both requests get a tag, but only
	// a is started, and the three walks below differ on exactly that.
	blk_mq_get_driver_tag(a);
	blk_mq_get_driver_tag(b);
	EXPECT_FALSE(blk_mq_queue_inflight(m.q())) << "tagged, not started";
	blk_mq_start_request(a);
	EXPECT_TRUE(blk_mq_queue_inflight(m.q()));

	// The walk of the queue and the walk of the pool count both tagged requests; the walk of the
	// tag set counts only the started one.
	unsigned int queue_walk = 0, started_walk = 0, all = 0;
	blk_mq_queue_tag_busy_iter(m.q(), count_walk, &queue_walk);
	blk_mq_tagset_busy_iter(&m.rm.set, count_walk, &started_walk);
	blk_mq_all_tag_iter(m.rm.set.tags[0], count_walk, &all);
	EXPECT_EQ(queue_walk, 2u);
	EXPECT_EQ(started_walk, 1u);
	EXPECT_EQ(all, 2u);
	// The walks' references are given back.
	EXPECT_EQ(atomic_read(&a->ref), 1);

	// Nothing complete: returns at once.
	blk_mq_tagset_wait_completed_request(&m.rm.set);

	// A queue whose usage counter reached zero is not walked.
	blk_freeze_queue_start(m.q());
	// The two live requests each hold a queue reference. Dropping both by hand brings the counter
	// to zero while the requests still exist, a state the walk has to notice by itself.
	percpu_ref_put_many(&m.q()->q_usage_counter, 2);
	EXPECT_TRUE(percpu_ref_is_zero(&m.q()->q_usage_counter));
	queue_walk = 0;
	blk_mq_queue_tag_busy_iter(m.q(), count_walk, &queue_walk);
	EXPECT_EQ(queue_walk, 0u);
	// Given back before the unfreeze, because freeing the two requests drops these references
	// again.
	percpu_ref_get_many(&m.q()->q_usage_counter, 2);
	blk_mq_unfreeze_queue(m.q());

	// A request whose count already dropped to zero is skipped.
	atomic_set(&b->ref, 0);
	queue_walk = 0;
	blk_mq_queue_tag_busy_iter(m.q(), count_walk, &queue_walk);
	EXPECT_EQ(queue_walk, 1u);
	// Restored so that the free below finds the one reference it is going to drop.
	atomic_set(&b->ref, 1);

	// b was never started and is simply freed; a was started and is ended like a completed
	// request.
	blk_mq_free_request(b);
	blk_mq_end_request(a, BLK_STATUS_OK);

	// A queue's walk of a pool shared by all passes over another queue's requests.
	struct ram_mq_config one_pool = custom(8);
	one_pool.flags = TAG_SET_ONE_POOL;
	model shared(RAM_MQ_CUSTOM, one_pool);
	ASSERT_EQ(shared.err, 0);
	extra_queue other(shared.rm);
	ASSERT_FALSE(IS_ERR(other.q));
	struct request *mine = blk_mq_alloc_request(shared.q(), BIO_OP_WRITE, 0);
	struct request *theirs = blk_mq_alloc_request(other.q, BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(mine));
	ASSERT_FALSE(IS_ERR(theirs));
	ASSERT_TRUE(blk_mq_get_driver_tag(mine));
	ASSERT_TRUE(blk_mq_get_driver_tag(theirs));
	queue_walk = 0;
	blk_mq_queue_tag_busy_iter(shared.q(), count_walk, &queue_walk);
	EXPECT_EQ(queue_walk, 1u);
	blk_mq_free_request(theirs);
	blk_mq_free_request(mine);
}

TEST_F(blk_mq, resizing_keeps_the_reserved_tags)
{
	model m(RAM_MQ_CUSTOM, custom(128, 4));
	ASSERT_EQ(m.err, 0);
	struct blk_mq_hw_ctx *h = m.hctx();
	// The new depth counts the reserved tags too: 64 becomes 60 normal and 4 reserved.
	EXPECT_EQ(blk_mq_tag_update_depth(h, &h->tags, 64, false), 0);
	EXPECT_EQ(h->tags->bitmap_tags.sb.depth, 60u);
	EXPECT_EQ(h->tags->breserved_tags.sb.depth, 4u);
	// The smallest depth that works, with one normal tag beside the 4 reserved ones; a depth of 4
	// would leave none.
	EXPECT_EQ(blk_mq_tag_update_depth(h, &h->tags, 5, false), 0);
	EXPECT_EQ(blk_mq_tag_update_depth(h, &h->tags, 4, false), -EINVAL);
	// One more than the 128 tags the pool was built with, while growing is not allowed. The last
	// call allows growing, but 2049 is still too many.
	EXPECT_EQ(blk_mq_tag_update_depth(h, &h->tags, 129, false), -EINVAL);
	EXPECT_EQ(blk_mq_tag_update_depth(h, &h->tags, 2049, true), -EINVAL);
}

TEST_F(blk_mq, request_count_attribute)
{
	model m(RAM_MQ_CUSTOM, custom(64));
	ASSERT_EQ(m.err, 0);
	struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	// The same value returns without freezing: a freeze would wait for rq.
	int ret = -1;
	// Runs in its own task, so a call that did wait for rq would fail the check below instead of
	// hanging the test.
	struct task_struct *t = ktest_task_create("nr_requests", [&] { ret = blk_mq_update_nr_requests(m.q(), 64); });
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	// Freed before the task is finished, so that the task can end even if it was waiting.
	blk_mq_free_request(rq);
	ktest_task_finish(t);
	EXPECT_EQ(ret, 0);

	// No request is outstanding now, so a change of the value can go through. Shrinking resizes
	// the existing bitmap.
	EXPECT_EQ(blk_mq_update_nr_requests(m.q(), 32), 0);
	EXPECT_EQ(m.q()->nr_requests, 32u);
	EXPECT_EQ(m.hctx()->tags->bitmap_tags.sb.depth, 32u);
	// Growing without a scheduler is refused and changes nothing.
	EXPECT_EQ(blk_mq_update_nr_requests(m.q(), 65), -EINVAL);
	EXPECT_EQ(m.q()->nr_requests, 32u);
}

TEST_F(blk_mq, plug_batches_fill_the_cache)
{
	model m(RAM_MQ_CUSTOM, custom(64));
	ASSERT_EQ(m.err, 0);
	struct blk_plug plug;

	// A count of 1 never refills.
	blk_start_plug(&plug);
	struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	EXPECT_EQ(plug.cached_rq, nullptr);
	blk_mq_free_request(rq);
	blk_finish_plug(&plug);

	blk_start_plug(&plug);
	// Set by hand to announce eight requests, which makes the next allocation fetch them in one
	// batch.
	plug.nr_ios = 8;
	rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	// The batch has used up the announcement, so later allocations do not fetch another one.
	EXPECT_EQ(plug.nr_ios, 1);
	unsigned int cached = 0;
	for (struct request *c = plug.cached_rq; c; c = c->rq_next)
		cached++;
	// Eight were fetched and one was handed out.
	EXPECT_EQ(cached, 7u);
	// Last in, first out: the taken one had the highest tag.
	EXPECT_GT(rq->tag, plug.cached_rq->tag);
	// Cached requests already own their tags, so the pool counts them as busy before anyone uses
	// them.
	EXPECT_EQ(busy_tags(m.rm.set.tags[0]), 8u);
	blk_mq_free_request(rq);
	blk_finish_plug(&plug);
	// The cached requests went with their queue references.
	EXPECT_EQ(busy_tags(m.rm.set.tags[0]), 0u);
	// Freezing waits until the queue's references are gone, so a reference left by a cached
	// request would hang here.
	blk_mq_freeze_queue(m.q());
	blk_mq_unfreeze_queue(m.q());
}

TEST_F(blk_mq, cached_requests_serve_only_their_queue_context_and_flush_kind)
{
	struct ram_mq_config c = custom(64);
	// Two maps with two hardware queues give reads a context of their own, which the case with
	// another context type needs.
	c.nr_maps = 2;
	c.nr_hw_queues = 2;
	model m(RAM_MQ_CUSTOM, c), other(RAM_MQ_CUSTOM, c);
	ASSERT_EQ(m.err, 0);
	ASSERT_EQ(other.err, 0);
	ASSERT_EQ(m.hctx(1)->type, BLK_MQ_TYPE_READ);
	struct blk_plug plug;
	blk_start_plug(&plug);
	// One request is handed out and three stay cached, all of them for reads on this queue.
	plug.nr_ios = 4;
	struct request *first = blk_mq_alloc_request(m.q(), BIO_OP_READ, 0);
	ASSERT_FALSE(IS_ERR(first));
	struct request *head = plug.cached_rq;
	ASSERT_NE(head, nullptr);
	// Each row differs from the cached reads in one respect. Such an allocation must get a fresh
	// request and leave the cache as it was.
	static const struct {
		const char *what;
		bool other_queue;
		u32 opf;
	} misses[] = {
		{ "another queue", true, BIO_OP_READ },
		{ "another context type", false, BIO_OP_WRITE },
		{ "forced unit access", false, BIO_OP_READ | BIO_FUA },
		{ "a pre-flush", false, BIO_OP_READ | BIO_PREFLUSH },
	};
	for (const auto &miss : misses) {
		struct request *rq = blk_mq_alloc_request(miss.other_queue ? other.q() : m.q(), miss.opf, 0);
		ASSERT_FALSE(IS_ERR(rq)) << miss.what;
		EXPECT_NE(rq, head) << miss.what;
		EXPECT_EQ(plug.cached_rq, head) << miss.what;
		blk_mq_free_request(rq);
	}
	// A plain read on the same queue matches and takes the head of the cache.
	struct request *hit = blk_mq_alloc_request(m.q(), BIO_OP_READ, 0);
	EXPECT_EQ(hit, head);
	blk_mq_free_request(hit);
	blk_mq_free_request(first);
	// Two cached requests are still unused at this point, and finishing the plug releases them.
	blk_finish_plug(&plug);
}

// The elevator hook is a plain function pointer with no argument for test data, so the count is
// static and the test sets it to zero before use.
struct finish_counter {
	static int finishes;
	static void finish(struct request *) { finishes++; }
};
int finish_counter::finishes;

TEST_F(blk_mq, scheduler_finishes_a_request_once)
{
	model m(RAM_MQ_CUSTOM, custom(8));
	ASSERT_EQ(m.err, 0);
	struct elevator_type type = {};
	type.ops.finish_request = finish_counter::finish;
	// A scheduler with nothing but the finish hook. It lives on the stack and is destroyed before
	// the model, so the queue must let go of it before the test ends.
	struct elevator_queue e = { &type };
	struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	finish_counter::finishes = 0;
	// Installed only after the allocation, so that the request is taken without a scheduler. The
	// flag set next marks it as scheduled by hand.
	m.q()->elevator = &e;
	rq->rq_flags |= RQF_SCHEDULED;
	// A second path holds the request too and frees it later.
	atomic_inc(&rq->ref);
	// The first free takes the count from 2 to 1 and the second to 0. The hook must run for only
	// one of them, and the tag must be back after the second.
	blk_mq_free_request(rq);
	blk_mq_free_request(rq);
	m.q()->elevator = nullptr;
	EXPECT_EQ(finish_counter::finishes, 1);
	EXPECT_EQ(busy_tags(m.rm.set.tags[0]), 0u);
}

TEST_F(blk_mq, small_accessors)
{
	struct blk_mq_hw_ctx hctx = {};
	struct request rq = {};
	hctx.queue_num = 2;
	rq.mq_hctx = &hctx;
	rq.tag = 5;
	// The queue number goes into the upper 16 bits and the tag into the lower: (2 << 16) | 5.
	EXPECT_EQ(blk_mq_unique_tag(&rq), 0x20005u);

	struct bio b1 = {};
	struct bio_chain_list list = { &b1, &b1 };
	rq.data_len = 4096;
	// The request has no bio here, so the list must stay as it is, while the length is still
	// cleared.
	blk_steal_bios(&list, &rq);
	EXPECT_EQ(list.head, &b1);
	EXPECT_EQ(list.tail, &b1);
	EXPECT_EQ(rq.data_len, 0u);

	struct bio b2 = {};
	rq.bio = rq.biotail = &b2;
	// Now there is a bio to take: it is linked behind b1, becomes the new tail and is removed from
	// the request.
	blk_steal_bios(&list, &rq);
	EXPECT_EQ(b1.next, &b2);
	EXPECT_EQ(list.tail, &b2);
	EXPECT_EQ(rq.bio, nullptr);
}

TEST_F(blk_mq, dump_prints_three_lines)
{
	model m(RAM_MQ_CUSTOM, custom(8));
	ASSERT_EQ(m.err, 0);
	struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE | BIO_SYNC, 0);
	ASSERT_FALSE(IS_ERR(rq));
	rq->sector = 8;
	rq->data_len = 2048;
	// Capturing starts here, so messages from the setup do not count towards the three lines.
	KlogCapture log;
	blk_dump_rq_flags(rq, "check");
	auto lines = log.texts();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], "check: dev rammq0: flags=801");
	// 2048 bytes are 4 sectors.
	EXPECT_EQ(lines[1], "  sector 8, nr/cnr 4/0");
	// The rest of this line is not fixed by the test, so only its start and the length are
	// compared.
	EXPECT_EQ(lines[2].rfind("  bio ", 0), 0u);
	EXPECT_NE(lines[2].find("len 2048"), std::string::npos);
	blk_mq_free_request(rq);
}

TEST_F(blk_mq, second_queue_switches_the_tag_set_to_shared_mode)
{
	model m(RAM_MQ_CUSTOM, custom(16));
	ASSERT_EQ(m.err, 0);
	EXPECT_FALSE(m.hctx()->flags & TAG_SET_SHARED);
	{
		extra_queue other(m.rm);
		ASSERT_FALSE(IS_ERR(other.q));
		// The flag has to reach the set, the context that existed before and the context of the
		// new queue.
		EXPECT_TRUE(m.rm.set.flags & TAG_SET_SHARED);
		EXPECT_TRUE(m.hctx()->flags & TAG_SET_SHARED);
		EXPECT_TRUE(blk_mq_hctx_at(other.q, 0)->flags & TAG_SET_SHARED);
		// An allocation makes the context a user of the pool.
		struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
		ASSERT_FALSE(IS_ERR(rq));
		EXPECT_TRUE(test_bit(HCTX_STATE_TAG_ACTIVE, &m.hctx()->state));
		EXPECT_EQ(m.rm.set.tags[0]->active_queues, 1u);
		blk_mq_free_request(rq);
	}
	// With the second queue destroyed, the set and the remaining context return to unshared mode,
	// and the context no longer counts as a user of the pool.
	EXPECT_FALSE(m.rm.set.flags & TAG_SET_SHARED);
	EXPECT_FALSE(m.hctx()->flags & TAG_SET_SHARED);
	EXPECT_FALSE(test_bit(HCTX_STATE_TAG_ACTIVE, &m.hctx()->state));
	EXPECT_EQ(m.rm.set.tags[0]->active_queues, 0u);
}

TEST_F(blk_mq, a_queue_short_of_memory_fails_or_has_its_hardware_contexts)
{
	model m(RAM_MQ_CUSTOM, custom(8));
	ASSERT_EQ(m.err, 0);
	bool whole = false;
	// Fails the first allocation, then the second and so on, until n is beyond the last one and
	// nothing fails. The bound of 200 only stops a loop that would never get there.
	for (unsigned long n = 1; n < 200 && !whole; n++) {
		SCOPED_TRACE(n);
		bool failed;
		// Declared outside the block so that the queue outlives the failure injection; it is
		// examined and destroyed with allocations working again.
		std::unique_ptr<extra_queue> e;
		{
			auto fail = ScopedAllocFailure::nth(n);
			e = std::make_unique<extra_queue>(m.rm);
			failed = fail.failures() != 0;
		}
		// A failed allocation need not fail the queue, but a queue that is returned must have its
		// hardware context. An error, in turn, is accepted only if an allocation really failed.
		if (!IS_ERR(e->q))
			EXPECT_EQ(e->q->nr_hw_queues, 1u);
		else
			EXPECT_TRUE(failed);
		whole = !failed;
	}
	EXPECT_TRUE(whole);
}

TEST_F(blk_mq, hardware_queue_count_of_a_one_map_set_stays)
{
	model m(RAM_MQ_CUSTOM, custom(16));
	ASSERT_EQ(m.err, 0);
	struct blk_mq_hw_ctx *before = m.hctx();
	for (int n : { 4, 1, 0 }) {
		blk_mq_update_nr_hw_queues(&m.rm.set, n);
		EXPECT_EQ(m.rm.set.nr_hw_queues, 1u) << n;
		EXPECT_EQ(m.q()->nr_hw_queues, 1u) << n;
		// The same pointer means that the context was kept and not rebuilt.
		EXPECT_EQ(m.hctx(), before) << n;
	}
}

TEST_F(blk_mq, a_hardware_queue_count_that_cannot_grow_falls_back_to_the_old_one)
{
	struct ram_mq_config c = custom(8);
	c.nr_maps = 2;
	c.nr_hw_queues = 2;
	// Each allocation of a growth to a third context fails in turn, on a fresh model.
	bool fell_back = false, whole = false;
	for (unsigned long n = 1; n < 200 && !whole; n++) {
		SCOPED_TRACE(n);
		model m(RAM_MQ_CUSTOM, c);
		ASSERT_EQ(m.err, 0);
		KlogCapture log;
		{
			auto fail = ScopedAllocFailure::nth(n);
			blk_mq_update_nr_hw_queues(&m.rm.set, 3);
			// No failure means that n went past the last allocation, so this growth ran
			// undisturbed.
			whole = fail.failures() == 0;
		}
		// Whatever the outcome, the set and its queue must agree on the number of contexts.
		EXPECT_EQ(m.rm.set.nr_hw_queues, m.q()->nr_hw_queues);
		if (log.contains("Increasing nr_hw_queues to 3 fails, fallback to 2")) {
			fell_back = true;
			EXPECT_EQ(m.q()->nr_hw_queues, 2u);
			// Index 2 is the pool for the third context, which must not stay allocated after the
			// fallback.
			EXPECT_EQ(m.rm.set.tags[2], nullptr) << "the new pool goes again";
		}
		// The queue must still serve requests after a fallback as well as after a successful
		// growth.
		struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
		ASSERT_FALSE(IS_ERR(rq));
		blk_mq_free_request(rq);
		if (whole)
			EXPECT_EQ(m.q()->nr_hw_queues, 3u);
	}
	EXPECT_TRUE(whole);
	// Not every failed allocation has to end in the fallback, so the loop only records that one
	// did.
	EXPECT_TRUE(fell_back);
}

TEST_F(blk_mq, cpu_going_down_waits_for_outstanding_requests)
{
	model m(RAM_MQ_CUSTOM, custom(8));
	ASSERT_EQ(m.err, 0);
	struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	struct blk_mq_hw_ctx *h = m.hctx();
	// Taking the CPU down waits for rq, which the test itself frees later, so it has to run in
	// another task.
	struct task_struct *t =
		ktest_task_create("offline", [&] { hctx_cpu_offline(0, &h->cpuhp_online); });
	ktest_run_tasks();
	EXPECT_TRUE(test_bit(HCTX_STATE_INACTIVE, &h->state));
	// Gives the waiting task time to look again; it must not give up while rq is outstanding.
	ktest_tick(3);
	EXPECT_FALSE(ktest_task_done(t));
	// No new tag on the inactive context.
	EXPECT_TRUE(IS_ERR(blk_mq_alloc_request(m.q(), BIO_OP_WRITE, BLK_MQ_REQ_NOWAIT)));
	blk_mq_free_request(rq);
	// The waiter sleeps between its checks, so time has to pass before it sees that the request is
	// gone.
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_finish(t);
	hctx_cpu_online(0, &h->cpuhp_online);
	EXPECT_FALSE(test_bit(HCTX_STATE_INACTIVE, &h->state));
}

TEST_F(blk_mq_work, requeued_requests_go_back_through_the_requeue_work)
{
	model m(RAM_MQ_CUSTOM, custom(8));
	ASSERT_EQ(m.err, 0);
	// Makes the model keep a dispatched request on its inflight list until ram_mq_fire() is
	// called.
	m.rm.hold = true;
	struct request *rq = blk_mq_alloc_request(m.q(), BIO_OP_WRITE, 0);
	ASSERT_FALSE(IS_ERR(rq));
	blk_mq_start_request(rq);
	EXPECT_EQ(rq->state, RQ_STATE_IN_FLIGHT);
	// The driver gives it back.
	m.rm.inflight = nullptr;
	// An empty list has its tail pointing at its own head pointer, so both are reset together.
	m.rm.inflight_tail = &m.rm.inflight;
	blk_mq_requeue_request(rq, true);
	EXPECT_EQ(rq->state, RQ_STATE_IDLE);
	// The reinsertion is left to deferred work, which needs the clock to move and the workers to
	// run.
	ktest_tick(1);
	ktest_run_tasks();
	// Reinserted and dispatched again.
	EXPECT_EQ(m.rm.queued, 1u);
	EXPECT_EQ(m.rm.inflight, rq);
	// With hold off, firing completes the kept request, and its tag goes back to the pool.
	m.rm.hold = false;
	ram_mq_fire(&m.rm);
	EXPECT_EQ(busy_tags(m.rm.set.tags[0]), 0u);
}

TEST_F(blk_mq_work, a_pattern_goes_out_merged_and_comes_back)
{
	struct ram_mq rm;
	ASSERT_EQ(ram_mq_setup(&rm, RAM_MQ_BLOCK_TRANSLATION, 4096, nullptr), 0);
	int good = -1;
	unsigned int requests = 0, merges = 0;
	// The round trip waits for its own I/O, so it runs as a task while the loop below moves the
	// clock.
	struct task_struct *t = ktest_task_create("round trip", [&] { good = ram_mq_pattern_round_trip(&rm, &requests, &merges); });
	// Bounded, so that a request that never completes fails the check after the loop instead of
	// hanging the run.
	for (int i = 0; i < 2000 && !ktest_task_done(t); i++) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_finish(t);
	// 1048576 bytes are 256 bios of 8 sectors. 31 of them make 248 sectors and a 32nd would make
	// 256, above the limit of 255. So eight writes carry 31 bios each and a ninth the last 8,
	// which takes 256 - 9 = 247 merges; with the 256 reads that makes 265 requests.
	EXPECT_EQ(good, 1048576);
	// 31 bios of 8 sectors fit the 255-sector limit: 9 writes take 247 merges; 256 reads go alone.
	EXPECT_EQ(requests, 265u);
	EXPECT_EQ(merges, 247u);
	ram_mq_teardown(&rm);
}
