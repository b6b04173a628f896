// Keeping a queue still on the RAM model: nested freezes and quiesces,
// the bounded wait for a drained queue, unbalanced releases, and the
// time-out scan (what it times out, what it leaves, the timer it sets
// and the idle marking of shared contexts).
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/ram_mq.h"
#include "support/kwarn.h"
#include <zelvo/blk_mq.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include <zelvo/rcupdate.h>
#include <zelvo/srcu.h>
#include <zelvo/timer.h>

namespace {

struct blk_freeze : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
		// Grace periods of blocking tag sets wait for their readers, as in the running system.
		rcu_scheduler_start();
		srcu_start_up();
	}
	void SetUp() override { clear_warn_once_set(1); }
	void TearDown() override { ktest_run_tasks(); }
};

struct ram_mq_config config(unsigned int flags = 0)
{
	struct ram_mq_config c = {};
	c.nr_maps = 1;
	c.nr_hw_queues = 1;
	c.queue_depth = 8;
	c.flags = TAG_SET_SHOULD_MERGE | flags;
	return c;
}

// A model disk whose completions wait for fire(), torn down with the test.
struct disk {
	struct ram_mq rm;
	int err;
	explicit disk(const struct ram_mq_config &c = config())
	{
		err = ram_mq_setup(&rm, RAM_MQ_CUSTOM, 64, &c);
		if (!err)
			rm.hold = true;
	}
	~disk()
	{
		if (!err) {
			ram_mq_fire(&rm);
			ktest_run_tasks();
			ram_mq_teardown(&rm);
		}
	}
	struct request_queue *q() { return rm.disk->queue; }
	struct blk_mq_hw_ctx *hctx() { return blk_mq_hctx_at(q(), 0); }
	struct request *alloc()
	{
		struct request *rq = blk_mq_alloc_request(q(), BIO_OP_DRV_IN, 0);
		return IS_ERR(rq) ? nullptr : rq;
	}
	// Queued on the context without a run.
	void queue(struct request *rq) { blk_mq_insert_request(rq, 0); }
	bool may_enter()
	{
		if (queue_enter(q(), BLK_MQ_REQ_NOWAIT))
			return false;
		queue_exit(q());
		return true;
	}
};

size_t warnings(const KlogCapture &log)
{
	size_t n = 0;
	for (const auto &t : log.texts())
		n += t.find("WARNING:") != std::string::npos;
	return n;
}

} // namespace

TEST_F(blk_freeze, nested_freezes_need_as_many_unfreezes_and_only_the_first_runs_the_queues)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	struct request *first = d.alloc(), *second = d.alloc();
	ASSERT_TRUE(first && second);
	d.queue(first);
	blk_freeze_queue_start(d.q());
	// The first freeze drains what is queued.
	EXPECT_EQ(d.rm.nr_calls, 1u);
	d.queue(second);
	blk_freeze_queue_start(d.q());
	EXPECT_EQ(d.rm.nr_calls, 1u);
	EXPECT_EQ(d.q()->mq_freeze_depth, 2);
	EXPECT_FALSE(d.may_enter());
	ram_mq_fire(&d.rm);
	blk_mq_unfreeze_queue(d.q());
	EXPECT_FALSE(d.may_enter());
	blk_mq_unfreeze_queue(d.q());
	EXPECT_TRUE(d.may_enter());
	blk_mq_run_hw_queue(d.hctx(), false);
	EXPECT_EQ(d.rm.nr_calls, 2u);
}

TEST_F(blk_freeze, a_submitter_asleep_on_a_frozen_queue_enters_at_the_last_unfreeze)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	blk_freeze_queue_start(d.q());
	blk_freeze_queue_start(d.q());
	int entered = 1;
	struct task_struct *t = ktest_task_create("submitter", [&] {
		entered = queue_enter(d.q(), 0);
		if (!entered)
			queue_exit(d.q());
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "asleep while frozen";
	blk_mq_unfreeze_queue(d.q());
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "one freeze is still held";
	blk_mq_unfreeze_queue(d.q());
	EXPECT_TRUE(ktest_run_until_done(t, 10));
	EXPECT_EQ(entered, 0);
	ktest_task_put(t);
}

TEST_F(blk_freeze, the_bounded_wait_gives_up_on_a_request_stuck_in_the_driver)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	struct request *rq = d.alloc();
	ASSERT_TRUE(rq);
	d.queue(rq);
	blk_freeze_queue_start(d.q());
	ASSERT_EQ(d.rm.nr_calls, 1u);
	// Waits sleep: they run as tasks while the boot task idles to the next tick.
	auto bounded_wait = [&](unsigned long timeout) {
		long left = -1;
		struct task_struct *t =
			ktest_task_create("freezer", [&] { left = blk_mq_freeze_queue_wait_timeout(d.q(), timeout); });
		EXPECT_TRUE(ktest_run_until_done(t, 50));
		ktest_task_put(t);
		return left;
	};
	unsigned long start = jiffies;
	EXPECT_EQ(bounded_wait(5), 0);
	EXPECT_GE(jiffies - start, 5ul);
	ram_mq_fire(&d.rm);
	EXPECT_EQ(bounded_wait(5), 5);
	blk_mq_unfreeze_queue(d.q());
}

TEST_F(blk_freeze, a_forced_atomic_unfreeze_keeps_the_counter_shared)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	blk_mq_freeze_queue(d.q());
	__blk_mq_unfreeze_queue(d.q(), true);
	EXPECT_TRUE(d.may_enter());
	// Shared mode: the per-CPU counters are not in use.
	EXPECT_EQ(__percpu_ref_counter(&d.q()->q_usage_counter), nullptr);
}

TEST_F(blk_freeze, nested_quiesces_stop_dispatch_until_the_last_unquiesce_which_runs_the_queues)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	blk_mq_quiesce_queue(d.q());
	blk_mq_quiesce_queue(d.q());
	EXPECT_TRUE(blk_queue_quiesced(d.q()));
	struct request *rq = d.alloc();
	ASSERT_TRUE(rq);
	d.queue(rq);
	blk_mq_run_hw_queue(d.hctx(), false);
	blk_mq_unquiesce_queue(d.q());
	ktest_run_tasks();
	EXPECT_TRUE(blk_queue_quiesced(d.q()));
	EXPECT_EQ(d.rm.nr_calls, 0u);
	blk_mq_unquiesce_queue(d.q());
	EXPECT_FALSE(blk_queue_quiesced(d.q()));
	ktest_run_tasks();
	EXPECT_EQ(d.rm.nr_calls, 1u);
}

TEST_F(blk_freeze, unbalanced_releases_warn_once_and_change_nothing)
{
	ktest_expect_warning("block/blk-mq.cpp:");
	disk d;
	ASSERT_EQ(d.err, 0);
	KlogCapture log;
	blk_mq_unquiesce_queue(d.q());
	blk_mq_unquiesce_queue(d.q());
	EXPECT_EQ(d.q()->quiesce_depth, 0);
	EXPECT_FALSE(blk_queue_quiesced(d.q()));
	EXPECT_EQ(warnings(log), 1u) << log.joined();
	log.clear();
	// An unfreeze without a freeze revives nothing: the counter stays as it was.
	blk_mq_unfreeze_queue(d.q());
	EXPECT_EQ(d.q()->mq_freeze_depth, -1);
	EXPECT_EQ(warnings(log), 1u) << log.joined();
	EXPECT_TRUE(d.may_enter());
	d.q()->mq_freeze_depth = 0;
}

TEST_F(blk_freeze, a_tag_set_quiesce_skips_queues_that_ask_for_it)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	struct request_queue *other = blk_mq_alloc_queue(&d.rm.set, &d.rm);
	ASSERT_FALSE(IS_ERR(other));
	blk_queue_flag_set(QUEUE_FLAG_SKIP_TAGSET_QUIESCE, other);
	blk_mq_quiesce_tagset(&d.rm.set);
	EXPECT_TRUE(blk_queue_quiesced(d.q()));
	EXPECT_FALSE(blk_queue_quiesced(other));
	blk_mq_unquiesce_tagset(&d.rm.set);
	EXPECT_FALSE(blk_queue_quiesced(d.q()));
	EXPECT_EQ(other->quiesce_depth, 0);
	blk_mq_destroy_queue(other);
	blk_put_queue(other);
}

// ---- Time-outs ----

namespace {

// The driver's time-out answer and the requests it was asked about.
int timeout_answer;
std::vector<struct request *> timed_out;
int record_timeout(struct request *rq)
{
	timed_out.push_back(rq);
	return timeout_answer;
}

// A started request outside the model, due at deadline: as dispatch leaves it, in the driver's table.
struct request *started(disk &d, unsigned long deadline)
{
	struct request *rq = d.alloc();
	if (!rq || !blk_mq_get_driver_tag(rq))
		return nullptr;
	blk_mq_start_request(rq);
	rq->deadline = deadline;
	return rq;
}

void scan(struct request_queue *q)
{
	kblockd_schedule_work(&q->timeout_work);
	ktest_run_tasks();
}

} // namespace

// What the driver's answer does to a request that is due; the timer follows the earliest deadline left.
TEST_F(blk_freeze, the_scan_hands_due_requests_to_the_driver_and_rearms_for_the_next)
{
	ktest_expect_warning("block/blk-mq.cpp:");
	struct row {
		int answer;
		bool rearmed;
		size_t warns;
	} rows[] = { { 0, false, 0 }, { 1, true, 0 }, { 7, true, 1 } };
	for (const auto &r : rows) {
		SCOPED_TRACE(r.answer);
		disk d;
		ASSERT_EQ(d.err, 0);
		d.rm.ops.timeout = record_timeout;
		timeout_answer = r.answer;
		timed_out.clear();
		KlogCapture log;
		unsigned long now = jiffies;
		struct request *due = started(d, now), *soon = started(d, now + 40), *later = started(d, now + 90);
		ASSERT_TRUE(due && soon && later);
		scan(d.q());
		ASSERT_EQ(timed_out.size(), 1u);
		EXPECT_EQ(timed_out[0], due);
		EXPECT_EQ(!(due->rq_flags & RQF_TIMED_OUT), r.rearmed);
		EXPECT_EQ(due->deadline == now + d.q()->rq_timeout, r.rearmed);
		EXPECT_EQ(warnings(log), r.warns) << log.joined();
		EXPECT_TRUE(timer_pending(&d.q()->timeout));
		EXPECT_EQ(d.q()->timeout.expires, now + 40);
		// Left to the driver or given a new deadline: either way not due again at once.
		scan(d.q());
		EXPECT_EQ(timed_out.size(), 1u);
		for (auto *rq : { due, soon, later })
			blk_mq_free_request(rq);
	}
}

TEST_F(blk_freeze, a_scan_with_nothing_in_flight_leaves_the_timer_off_and_shared_contexts_idle)
{
	disk d;
	ASSERT_EQ(d.err, 0);
	struct request_queue *other = blk_mq_alloc_queue(&d.rm.set, &d.rm);
	ASSERT_FALSE(IS_ERR(other));
	ASSERT_TRUE(d.hctx()->flags & TAG_SET_SHARED);
	blk_mq_tag_busy(d.hctx());
	ASSERT_TRUE(test_bit(HCTX_STATE_TAG_ACTIVE, &d.hctx()->state));
	scan(d.q());
	EXPECT_FALSE(timer_pending(&d.q()->timeout));
	EXPECT_FALSE(test_bit(HCTX_STATE_TAG_ACTIVE, &d.hctx()->state));
	blk_mq_destroy_queue(other);
	blk_put_queue(other);
}

// A dispatch section open in the boot task holds the scan between its passes; the driver
// completes one of the two due requests meanwhile, and only the other times out.
TEST_F(blk_freeze, a_request_completed_between_the_passes_is_not_timed_out)
{
	disk d(config(TAG_SET_BLOCKING));
	ASSERT_EQ(d.err, 0);
	d.rm.ops.timeout = record_timeout;
	timeout_answer = 0;
	timed_out.clear();
	struct request *completed = d.alloc();
	ASSERT_TRUE(completed);
	d.queue(completed);
	blk_mq_run_hw_queue(d.hctx(), false);
	ASSERT_EQ(d.rm.queued, 1u);
	completed->deadline = jiffies;
	struct request *stuck = started(d, jiffies);
	ASSERT_TRUE(stuck);

	struct srcu_struct *srcu = d.rm.set.srcu;
	struct callback_head head;
	static struct ram_mq *device;
	device = &d.rm;
	int idx = srcu_read_lock(srcu);
	// Runs in the grace period the scan waits for, before the scan goes on.
	call_srcu(srcu, &head, [](struct callback_head *) { ram_mq_fire(device); });
	scan(d.q());
	EXPECT_TRUE(timed_out.empty());
	EXPECT_EQ(READ_ONCE(completed->state), RQ_STATE_IN_FLIGHT);
	srcu_read_unlock(srcu, idx);
	ktest_run_tasks();
	ASSERT_EQ(timed_out.size(), 1u);
	EXPECT_EQ(timed_out[0], stuck);
	blk_mq_free_request(stuck);
}
