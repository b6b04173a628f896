// Workqueues on real worker threads: concurrency management, idle reaping,
// rescuers, flushing colours, cancelling, creation limits, the sysfs files,
// the diagnostics and asynchronous calls.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "../../kernel/workqueue_internal.h"
#include "support/kwarn.h"
#include <zelvo/async.h>
#include <zelvo/kthread.h>
#include <zelvo/completion.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched/task.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>

#include <algorithm>
#include <vector>

namespace {

class wq_workers : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_workers_boot();
	}
	// Tasks run until they have nothing left to do, so each test starts with the workers settled.
	void SetUp() override { ktest_run_tasks(); }
	void TearDown() override
	{
		// Cleared here and not only in the test that sets it, because a failed ASSERT leaves that
		// test early and later ones could then make no workers.
		wq_worker_spawn_fail = false;
		ktest_run_tasks();
	}
};

// An item that blocks until the test opens its gate.
struct gated {
	struct work_struct work;
	// One complete() lets one run through; complete_all() leaves the gate open for later runs too.
	struct completion gate;
	int runs = 0;
	// Counts the runs between entry and exit. If two ever overlapped, max_inside would reach 2 and
	// stay there.
	int inside = 0;
	int max_inside = 0;
	// Makes the next run queue its own item once.
	bool requeue = false;
	std::vector<struct task_struct *> ran_on;
	std::vector<unsigned long> ran_at;
};

// Records the run before it blocks, so a test can read runs, ran_on and ran_at while the item
// still sleeps at its gate; only inside changes afterwards.
void gated_fn(struct work_struct *w)
{
	auto *g = container_of(w, gated, work);
	g->runs++;
	g->max_inside = std::max(g->max_inside, ++g->inside);
	g->ran_on.push_back(current);
	g->ran_at.push_back((unsigned long)jiffies);
	if (g->requeue) {
		// Cleared before the item is queued, so the second run does not queue a third.
		g->requeue = false;
		EXPECT_TRUE(queue_work(system_wq, w));
	}
	wait_for_completion(&g->gate);
	g->inside--;
}

void gated_init(gated *g)
{
	INIT_WORK(&g->work, gated_fn);
	init_completion(&g->gate);
}

// The pool for ordinary per-CPU work; cpu_pools[1] serves the high-priority queue.
struct worker_pool *normal_pool() { return &cpu_pools[0]; }

} // namespace

TEST_F(wq_workers, a_requeued_item_goes_to_the_worker_running_it)
{
	gated g;
	gated_init(&g);
	g.requeue = true;
	EXPECT_TRUE(schedule_work(&g.work));
	ktest_run_tasks();
	// The run sleeps: concurrency management woke another worker, which
	// found the queued instance running and handed it over.
	EXPECT_EQ(g.runs, 1);
	EXPECT_TRUE(work_pending(&g.work) || !list_empty(&g.work.entry));
	// Bit 0 stands for pending and bit 1 for running, so both together give 3.
	EXPECT_EQ(work_busy(&g.work), 3u) << "pending and running";
	// Ends the first run. The second then starts and blocks at the same gate, which is why the
	// gate is opened once more.
	complete(&g.gate);
	ktest_run_tasks();
	complete(&g.gate);
	ktest_run_tasks();
	EXPECT_EQ(g.runs, 2);
	EXPECT_EQ(g.max_inside, 1) << "never twice at once";
	ASSERT_EQ(g.ran_on.size(), 2u);
	// Both runs were on one worker: the item was handed to the worker already running it instead
	// of being started on the one that picked it up.
	EXPECT_EQ(g.ran_on[0], g.ran_on[1]);
	EXPECT_EQ(work_busy(&g.work), 0u);
}

TEST_F(wq_workers, a_blocked_worker_lets_an_idle_one_run_the_next_item)
{
	gated a, b;
	gated_init(&a);
	gated_init(&b);
	// Opened in advance, so b passes straight through and only a holds its worker.
	complete(&b.gate);
	schedule_work(&a.work);
	schedule_work(&b.work);
	ktest_run_tasks();
	EXPECT_EQ(a.runs, 1);
	EXPECT_EQ(b.runs, 1) << "ran while the first item slept";
	EXPECT_NE(a.ran_on[0], b.ran_on[0]);
	// The second worker was woken because the first went to sleep, and the workqueue's statistics
	// count that wakeup.
	EXPECT_GT(wq_cpu_pwq(system_wq, 0)->stats[PWQ_STAT_CM_WAKEUP], 0u);
	complete(&a.gate);
	ktest_run_tasks();
	EXPECT_EQ(a.inside, 0);
}

namespace {
bool spin_saw_intensive;
// Spins for 60 ms, three times the threshold the test sets, and reads the flag from within the
// item, because the mark is taken back when the item ends. For a worker thread, kthread_data()
// gives its wq_worker.
void spin_fn(struct work_struct *)
{
	ktest_busy_ns(60 * 1000 * 1000ULL);
	auto *worker = (struct wq_worker *)kthread_data(current);
	spin_saw_intensive = worker->flags & WKR_CPU_INTENSIVE;
}
} // namespace

TEST_F(wq_workers, an_item_spinning_past_the_threshold_becomes_cpu_intensive)
{
	struct workqueue_struct *wq = alloc_workqueue("spin", 0, 0);
	ASSERT_NE(wq, nullptr);
	// The threshold is global, so it is put back as soon as the item has run, before anything is
	// checked. 20000 microseconds are 20 ms.
	unsigned long saved = cpu_intensive_threshold_us;
	cpu_intensive_threshold_us = 20000;
	struct work_struct w;
	INIT_WORK(&w, spin_fn);
	spin_saw_intensive = false;
	queue_work(wq, &w);
	ktest_run_tasks();
	cpu_intensive_threshold_us = saved;
	EXPECT_TRUE(spin_saw_intensive);
	struct pool_workqueue *pwq = wq_cpu_pwq(wq, 0);
	EXPECT_EQ(pwq->stats[PWQ_STAT_CPU_INTENSIVE], 1u);
	// The time is added up tick by tick, so the bound of 50 ms leaves some room below the 60 ms
	// spun.
	EXPECT_GE(pwq->stats[PWQ_STAT_CPU_TIME], 50000u) << "ticks counted in microseconds";
	// A CPU-intensive worker is left out of the running count while it spins; a count other than 0
	// here would mislead later wakeup decisions.
	EXPECT_EQ(normal_pool()->nr_running, 0) << "recounted when the item ended";
	destroy_workqueue(wq);
}

TEST_F(wq_workers, the_longest_idle_of_three_exits_after_300_seconds)
{
	struct worker_pool *pool = &cpu_pools[1];
	// All three idle from the same moment: one just ran an item.
	struct work_struct w;
	INIT_WORK(&w, [](struct work_struct *) {});
	queue_work(system_highpri_wq, &w);
	ktest_run_tasks();
	ASSERT_LE(pool->nr_workers, 3);
	// An earlier test may have left fewer workers, so the pool is filled up to exactly three.
	while (pool->nr_workers < 3)
		ASSERT_NE(wq_worker_spawn(pool), nullptr);
	ktest_run_tasks();
	ASSERT_EQ(pool->nr_idle, 3);
	EXPECT_TRUE(timer_pending(&pool->idle_timer));
	// Workers going idle are put at the head of the list, so the tail is the one idle longest.
	struct wq_worker *oldest = list_last_entry(&pool->idle_list, struct wq_worker, entry);
	struct task_struct *oldest_task = oldest->task;
	// The reference keeps the task readable after its worker has exited, for the exit_state check
	// at the end.
	get_task_struct(oldest_task);
	// Copied now, because the worker itself must not be read once it may have exited.
	unsigned long idle_since = oldest->last_active;
	EXPECT_EQ(idle_since, jiffies);

	// Stops ten ticks short of the timeout, where all three must still be there.
	ktest_tick(WQ_IDLE_TIMEOUT - 10);
	ktest_run_tasks();
	EXPECT_EQ(pool->nr_workers, 3) << "not yet";
	// A 300 s timer sits in a coarse wheel level: it fires within one
	// granule (512 ticks) after its expiry, never before.
	for (int i = 0; i < 600 && pool->nr_workers == 3; i++) {
		// One tick at a time, so that the loop ends close to the moment the worker leaves; the
		// limit of 600 covers the ten ticks left and one granule of 512.
		ktest_tick(1);
		ktest_run_tasks();
	}
	EXPECT_GE(jiffies - idle_since, (unsigned long)WQ_IDLE_TIMEOUT);
	// Only one worker goes, and the two that remain stay idle in the pool.
	EXPECT_EQ(pool->nr_workers, 2);
	EXPECT_EQ(pool->nr_idle, 2);
	EXPECT_TRUE(oldest_task->exit_state) << "the longest idle one went";
	put_task_struct(oldest_task);
}

namespace {
// Entry i here and entry i of rescued_by_rescuer describe the same run.
std::vector<unsigned long> rescued_at;
std::vector<bool> rescued_by_rescuer;
void rescued_fn(struct work_struct *)
{
	rescued_at.push_back((unsigned long)jiffies);
	rescued_by_rescuer.push_back(wq_current_is_rescuer());
}
} // namespace

TEST_F(wq_workers, without_new_workers_a_reclaim_item_runs_on_the_rescuer)
{
	struct workqueue_struct *wq = alloc_workqueue("reclaim", WQF_UNBOUND | WQ_MEM_RECLAIM, 0);
	ASSERT_NE(wq, nullptr);
	ASSERT_NE(wq->rescuer, nullptr);
	EXPECT_STREQ(wq->rescuer->task->command_name, "kworker/R-recla") << "\"kworker/R-reclaim\" cut to a command name";
	// A pool of its own: one worker, which will find no idle peer.
	struct wq_attrs *attrs = wq_attrs_alloc();
	// A nice value no other workqueue here uses, so no existing pool matches and a new one is
	// made.
	attrs->nice = 7;
	// The attributes are applied with wq_config_mutex held.
	mutex_lock(&wq_config_mutex);
	ASSERT_EQ(wq_attrs_apply(wq, attrs), 0);
	mutex_unlock(&wq_config_mutex);
	wq_attrs_free(attrs);
	ktest_run_tasks();
	struct worker_pool *pool = wq_cpu_pwq(wq, 0)->pool;
	ASSERT_EQ(pool->nr_workers, 1);

	// From here each attempt to make a worker fails. The pool's one worker keeps trying to make a
	// second before it runs anything, so only the rescuer can run the item.
	wq_worker_spawn_fail = true;
	rescued_at.clear();
	rescued_by_rescuer.clear();
	struct work_struct x, y;
	INIT_WORK(&x, rescued_fn);
	INIT_WORK(&y, rescued_fn);
	unsigned long t0 = jiffies;
	queue_work(wq, &x);
	ktest_run_tasks();
	EXPECT_TRUE(rescued_at.empty()) << "the manager is still trying";
	// The timer is armed from the moment the manager starts, which is the jiffy in which x was
	// queued.
	EXPECT_EQ(pool->mayday_timer.expires, t0 + WQ_MAYDAY_INITIAL);
	// A timer runs on the tick after its expiry.
	for (int i = 0; i < 5; i++) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	ASSERT_EQ(rescued_at.size(), 1u);
	// With an initial delay of 2 and the late tick, x runs at t0 + 3.
	EXPECT_EQ(rescued_at[0] - t0, WQ_MAYDAY_INITIAL + 1u) << "first mayday 2 jiffies after the manager started";
	// Having fired, the timer is armed again for a full interval, which is what brings the rescuer
	// back for y.
	EXPECT_EQ(pool->mayday_timer.expires, rescued_at[0] + WQ_MAYDAY_INTERVAL);
	queue_work(wq, &y);
	// The loop before ended at t0 + 5 and y is due at t0 + 14, that is 3 + 10 + 1, so nine ticks
	// are enough and twelve leave a margin.
	for (int i = 0; i < 12 && rescued_at.size() < 2; i++) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	ASSERT_EQ(rescued_at.size(), 2u);
	EXPECT_EQ(rescued_at[1] - rescued_at[0], WQ_MAYDAY_INTERVAL + 1u) << "then every 10";
	EXPECT_EQ(rescued_by_rescuer, (std::vector<bool>{true, true}));
	EXPECT_EQ(wq_cpu_pwq(wq, 0)->stats[PWQ_STAT_RESCUED], 2u);

	// Creation works again: the next item gets an ordinary worker.
	wq_worker_spawn_fail = false;
	// After a failure the manager pauses before it tries again; going one tick past the cooldown
	// lets that attempt happen.
	ktest_tick(WQ_CREATE_COOLDOWN + 1);
	ktest_run_tasks();
	queue_work(wq, &x);
	ktest_run_tasks();
	// The first worker and the one that could now be made.
	EXPECT_EQ(pool->nr_workers, 2);
	EXPECT_EQ(rescued_by_rescuer, (std::vector<bool>{true, true, false}));
	destroy_workqueue(wq);
	ktest_run_tasks();
}

TEST_F(wq_workers, queueing_pending_items_delays_and_modifying)
{
	gated g;
	gated_init(&g);
	// Opens the gate for good, so the item never blocks in this test.
	complete_all(&g.gate);
	EXPECT_TRUE(schedule_work(&g.work));
	EXPECT_FALSE(schedule_work(&g.work));
	ktest_run_tasks();
	EXPECT_EQ(g.runs, 1);

	struct delayed_work d;
	// Static, because a lambda used as a work function cannot capture.
	static int druns;
	druns = 0;
	INIT_DELAYED_WORK(&d, [](struct work_struct *) { druns++; });
	EXPECT_TRUE(queue_delayed_work(system_wq, &d, 0));
	EXPECT_FALSE(timer_pending(&d.timer)) << "no timer for delay 0";
	ktest_run_tasks();
	EXPECT_EQ(druns, 1);

	EXPECT_FALSE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &d, 5)) << "was idle";
	EXPECT_TRUE(timer_pending(&d.timer));
	// The return value tells whether the item was pending before the call, not whether the change
	// worked: the item is armed after both calls.
	EXPECT_TRUE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &d, 50)) << "was armed";
	// Seven ticks are enough for the old delay of 5 and its late tick, so a run here would mean
	// the first timer had survived.
	ktest_tick(7);
	ktest_run_tasks();
	EXPECT_EQ(druns, 1) << "re-armed with the new delay";
	// The item is on the stack, so its timer must be stopped before the test returns.
	EXPECT_TRUE(cancel_delayed_work_sync(&d));
	EXPECT_EQ((unsigned long)d.work.data.counter, WDATA_NO_POOL);
}

namespace {
struct flusher_arg {
	struct work_struct *work;
	int *runs_at_return;
	int *src;
};
} // namespace

TEST_F(wq_workers, flush_work_waits_for_the_run_and_a_queued_instance)
{
	// The first round flushes an item that is only running, the second one that is running and
	// queued again.
	for (bool requeued : {false, true}) {
		gated g;
		gated_init(&g);
		schedule_work(&g.work);
		ktest_run_tasks();
		ASSERT_EQ(g.runs, 1);
		if (requeued)
			EXPECT_TRUE(schedule_work(&g.work));
		// Stays -1 until flush_work() returns, then holds the number of runs finished or begun by
		// that time.
		int seen = -1;
		struct task_struct *t = ktest_task_create("flusher", [&] {
			EXPECT_TRUE(flush_work(&g.work));
			seen = g.runs;
		});
		ktest_run_tasks();
		EXPECT_EQ(seen, -1);
		// Ends the run in progress. In the second round the queued instance then starts and blocks
		// at the gate, so the flusher must go on waiting.
		complete(&g.gate);
		ktest_run_tasks();
		if (requeued) {
			EXPECT_EQ(seen, -1) << "waits for the queued instance too";
			complete(&g.gate);
			ktest_run_tasks();
			EXPECT_EQ(seen, 2);
		} else {
			EXPECT_EQ(seen, 1) << "that run only";
		}
		ktest_task_finish(t);
	}
}

TEST_F(wq_workers, two_cancellers_and_no_requeue_while_cancelling)
{
	gated g;
	gated_init(&g);
	schedule_work(&g.work);
	ktest_run_tasks();
	EXPECT_TRUE(schedule_work(&g.work)) << "queued again behind the run";
	// Integers and not bools: -1 means the call has not returned, 0 and 1 are its results.
	int first = -1, second = -1;
	// Takes the queued instance off the queue and then sleeps until the run in progress ends, with
	// the item marked as being cancelled all the while.
	struct task_struct *t1 = ktest_task_create("cancel1", [&] { first = cancel_work_sync(&g.work); });
	ktest_run_tasks();
	struct task_struct *t2 = ktest_task_create("cancel2", [&] { second = cancel_work_sync(&g.work); });
	ktest_run_tasks();
	EXPECT_EQ(first, -1);
	EXPECT_EQ(second, -1) << "sleeps while the first cancels";
	EXPECT_TRUE((unsigned long)g.work.data.counter & WDATA_CANCELING);
	EXPECT_FALSE(schedule_work(&g.work)) << "cannot be queued while cancelled";
	complete(&g.gate);
	ktest_run_tasks();
	// The first canceller found a pending instance and returns true; when the second gets its turn
	// nothing is pending, so it returns false.
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 0);
	EXPECT_EQ(g.runs, 1) << "the queued instance was taken away";
	EXPECT_EQ((unsigned long)g.work.data.counter, WDATA_NO_POOL);
	ktest_task_finish(t1);
	ktest_task_finish(t2);
	// With the gate open for good, the last run shows that a cancelled item can be queued again
	// and does not block.
	complete_all(&g.gate);
	EXPECT_TRUE(schedule_work(&g.work));
	ktest_run_tasks();
	EXPECT_EQ(g.runs, 2);
}

namespace {
// One complete() lets one item end, whichever item is active at that time.
struct completion step;
void step_fn(struct work_struct *) { wait_for_completion(&step); }
} // namespace

// Flushers of a workqueue are told apart by colours, and there are only so many at once. The test
// blocks the queue, piles up more flushers than there are colours, then lets the items end one by
// one and checks who returns after each.
TEST_F(wq_workers, twenty_flushers_fifteen_colours_then_the_overflow_in_order)
{
	// One active item at a time, each waiting for the test's step.
	struct workqueue_struct *wq = alloc_workqueue("colours", 0, 1);
	ASSERT_NE(wq, nullptr);
	init_completion(&step);
	static struct work_struct blocker, items[20];
	INIT_WORK(&blocker, step_fn);
	// Takes the only active slot, so the items queued by the flushers cannot start while they pile
	// up.
	queue_work(wq, &blocker);
	ktest_run_tasks();
	std::vector<int> done;
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < 20; i++) {
		INIT_WORK(&items[i], step_fn);
		// The index is captured by value, because the task goes on using it after the loop has
		// moved on.
		tasks.push_back(ktest_task_create("flush", [&, i] {
			queue_work(wq, &items[i]);
			flush_workqueue(wq);
			done.push_back(i);
		}));
		// Lets this flusher queue its item and take its place before the next one is made, so
		// flusher number and item number agree.
		ktest_run_tasks();
	}
	EXPECT_TRUE(done.empty());
	// The twenty are one first flusher, fourteen queued with a colour of their own, and five for
	// whom no colour was left.
	EXPECT_EQ(list_count_nodes(&wq->flusher_overflow), 5u);
	EXPECT_EQ(list_count_nodes(&wq->flusher_queue), 14u) << "and the first flusher";
	// Ends the blocker; item 0 takes the slot and waits for a step of its own.
	complete(&step);
	ktest_run_tasks();
	EXPECT_TRUE(done.empty()) << "item 0 still runs";
	// Flusher i of the first fifteen returns once item i has run. The
	// overflow ones got the colour that followed, with items 15 to 19 in
	// it: they return together after the last.
	std::vector<int> expect;
	for (int i = 0; i < 20; i++) {
		complete(&step);
		ktest_run_tasks();
		// After item 3, flushers 0 to 3 must have returned. Items 15 to 18 add nobody, and item 19
		// adds the last five at once.
		if (i < 15 || i == 19)
			for (int j = (int)expect.size(); j <= i; j++)
				expect.push_back(j);
		std::vector<int> sorted = done;
		// The first fifteen must return in exact order. The last five may return in any order
		// among themselves, so only the part from index 15 on is sorted; the minimum keeps the
		// start within a shorter list.
		std::sort(sorted.begin() + std::min<size_t>(15, sorted.size()), sorted.end());
		ASSERT_EQ(sorted, expect) << "after item " << i;
	}
	EXPECT_EQ(wq->first_flusher, nullptr);
	// Equal colours mean that no flush is outstanding, as it must be before the queue is
	// destroyed.
	EXPECT_EQ(wq->flush_color, wq->work_color);
	for (auto *t : tasks)
		ktest_task_finish(t);
	destroy_workqueue(wq);
}

namespace {
// Global, so that the work function can queue its item again on the same workqueue.
struct workqueue_struct *drain_wq;
int drain_runs;
// Queues itself from its own run, which a draining workqueue still accepts, until it has run three
// times.
void drain_fn(struct work_struct *w)
{
	if (++drain_runs < 3)
		queue_work(drain_wq, w);
}
} // namespace

TEST_F(wq_workers, drain_follows_chained_work_and_refuses_outsiders)
{
	ktest_expect_warning("kernel/workqueue.cpp:");
	drain_wq = alloc_workqueue("drain", 0, 0);
	ASSERT_NE(drain_wq, nullptr);
	struct work_struct w, outsider;
	static int outsider_runs;
	outsider_runs = 0;
	INIT_WORK(&w, drain_fn);
	INIT_WORK(&outsider, [](struct work_struct *) { outsider_runs++; });
	drain_runs = 0;
	queue_work(drain_wq, &w);
	unsigned int warnings = ktest_warning_count();
	// Only made here: the outsider gets to run once drain_workqueue() sleeps, so its item arrives
	// from outside while the drain is on.
	struct task_struct *t = ktest_task_create("outsider", [&] { queue_work(drain_wq, &outsider); });
	drain_workqueue(drain_wq);
	EXPECT_EQ(drain_runs, 3);
	ktest_run_tasks();
	EXPECT_EQ(outsider_runs, 0);
	// The refused item gives exactly one warning; the chained ones give none.
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	ktest_task_finish(t);
	// Dropped, it stays pending: the owner must cancel it.
	EXPECT_TRUE(work_pending(&outsider));
	outsider.data.counter = (int)WDATA_NO_POOL;
	destroy_workqueue(drain_wq);
}

TEST_F(wq_workers, creation_limits_ordering_and_shared_pools)
{
	KlogCapture log;
	struct workqueue_struct *a = alloc_workqueue("dfl", 0, 0);
	struct workqueue_struct *b = alloc_workqueue("big", 0, 1000);
	struct workqueue_struct *c = alloc_workqueue("neg", 0, -1);
	ASSERT_TRUE(a && b && c);
	// A limit of 0 asks for the default of 256. Others are clamped to 1 to 512, so 1000 becomes
	// 512 and -1 becomes 1.
	EXPECT_EQ(a->saved_max_active, 256);
	EXPECT_EQ(b->saved_max_active, 512);
	EXPECT_EQ(c->saved_max_active, 1);
	EXPECT_TRUE(log.contains("workqueue: max_active 1000 requested for big is out of range, clamping between 1 and 512"));
	EXPECT_TRUE(log.contains("workqueue: max_active -1 requested for neg is out of range, clamping between 1 and 512"));

	struct workqueue_struct *o = alloc_workqueue("one", WQF_UNBOUND, 1);
	struct workqueue_struct *u = alloc_workqueue("shared", WQF_UNBOUND, 0);
	ASSERT_TRUE(o && u);
	// An unbound workqueue with a limit of 1 is made ordered without asking for it; with the
	// default limit it is not.
	EXPECT_TRUE(o->flags & WQF_ORDERED);
	EXPECT_FALSE(u->flags & WQF_ORDERED);
	EXPECT_EQ(wq_cpu_pwq(u, 0)->pool, wq_cpu_pwq(system_unbound_wq, 0)->pool) << "equal attributes, one pool";
	EXPECT_EQ(wq_cpu_pwq(o, 0)->pool, wq_cpu_pwq(system_unbound_wq, 0)->pool);
	EXPECT_EQ(wq_cpu_pwq(system_unbound_wq, 0)->pool->id, 2);

	// Its items run one after another in queueing order, even while the
	// one running sleeps.
	gated items[3];
	for (auto &g : items) {
		gated_init(&g);
		EXPECT_TRUE(queue_work(o, &g.work));
	}
	// The item after the last opened gate is the one running. With one gate open, item 0 has
	// ended, item 1 has started and item 2 has not.
	for (int open = 0; open <= 3; open++) {
		ktest_run_tasks();
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(items[i].runs, i <= open ? 1 : 0) << "item " << i << " with " << open << " gates open";
		if (open < 3)
			complete(&items[open].gate);
	}

	struct cpumask none = {};
	EXPECT_EQ(wq_unbound_cpus_set(&none), -EINVAL);
	// Bit 1 alone names CPU 1, which cannot exist here, so nothing usable is left and the mask is
	// refused like the empty one.
	struct cpumask only_impossible = {{0x2}};
	EXPECT_EQ(wq_unbound_cpus_set(&only_impossible), -EINVAL);
	for (auto *wq : {a, b, c, o, u})
		destroy_workqueue(wq);
	ktest_run_tasks();
}

TEST_F(wq_workers, sysfs_files)
{
	struct workqueue_struct *wq = alloc_workqueue("files", WQF_UNBOUND | WQF_SYSFS, 0);
	ASSERT_NE(wq, nullptr);
	// A whole page aligned to its size, the form in which sysfs hands a buffer to a show function.
	alignas(4096) static char buf[4096];
	EXPECT_EQ(wq_per_cpu_show(wq, buf), 2);
	EXPECT_STREQ(buf, "0\n");
	struct {
		const char *text;
		ssize_t ret;
		// The cases build on each other: after a refused write the limit must still be the one
		// before. "1024" is accepted with its 4 bytes but clamped to 512.
		int max_active;
	} max_cases[] = {{"0", -EINVAL, 256}, {"x", -EINVAL, 256}, {"1024", 4, 512}, {"7\n", 2, 7}};
	for (auto &c : max_cases) {
		EXPECT_EQ(wq_max_active_store(wq, c.text, strlen(c.text)), c.ret) << c.text;
		wq_max_active_show(wq, buf);
		EXPECT_EQ(atoi(buf), c.max_active) << c.text;
	}
	EXPECT_EQ(wq_affn_scope_show(wq, buf), (ssize_t)strlen("default (cache)\n"));
	EXPECT_STREQ(buf, "default (cache)\n");
	// Scope names are matched without regard to case and with a trailing newline allowed. Once
	// set, the scope is shown without the word default.
	EXPECT_EQ(wq_affn_scope_store(wq, "CACHE\n", 6), 6);
	wq_affn_scope_show(wq, buf);
	EXPECT_STREQ(buf, "cache\n");
	EXPECT_EQ(wq_affn_scope_store(wq, "galaxy", 6), -EINVAL);
	struct {
		const char *text;
		// A name must match in full: "systemwide" is known, its beginning "sys" is not.
		int scope;
	} scope_cases[] = {{"default", WQ_AFFN_DFL}, {"Numa\n", WQ_AFFN_NUMA}, {"systemwide", WQ_AFFN_SYSTEM},
			   {"sys", -EINVAL}, {"", -EINVAL}};
	for (auto &c : scope_cases)
		EXPECT_EQ(wq_affinity_scope_parse(c.text), c.scope) << c.text;
	struct {
		const char *text;
		ssize_t ret;
		// What the file shows after the write. 20 and -21 lie just outside the range and leave 0;
		// "x" comes after -20 and must leave that.
		const char *shown;
	} nice_cases[] = {{"20", -EINVAL, "0\n"}, {"-21", -EINVAL, "0\n"}, {"-20", 3, "-20\n"}, {"x", -EINVAL, "-20\n"}};
	for (auto &c : nice_cases) {
		EXPECT_EQ(wq_nice_store(wq, c.text, strlen(c.text)), c.ret) << c.text;
		wq_nice_show(wq, buf);
		EXPECT_STREQ(buf, c.shown) << c.text;
	}
	EXPECT_EQ(wq_cpu_pwq(wq, 0)->pool->attrs->nice, -20) << "applied to a pool of its own";
	EXPECT_EQ(wq_affinity_strict_store(wq, "1", 1), 1);
	wq_affinity_strict_show(wq, buf);
	EXPECT_STREQ(buf, "1\n");
	wq_cpumask_show(wq, buf);
	EXPECT_STREQ(buf, "1\n");
	EXPECT_EQ(wq_unbound_cpumask_show(buf), 2);
	// An empty mask is refused; a mask with CPU 0 is taken.
	EXPECT_EQ(wq_unbound_cpumask_store("0", 1), -EINVAL);
	EXPECT_EQ(wq_unbound_cpumask_store("1", 1), 1);
	destroy_workqueue(wq);
	ktest_run_tasks();
}

namespace {
std::string comm_inside;
bool info_printed;
struct task_struct *ran_on;
// Runs on the worker itself, so current is the worker whose name and details are asked for while
// it is busy. The results go into globals that the test checks after the run.
void comm_fn(struct work_struct *)
{
	char buf[64];
	ran_on = current;
	workqueue_worker_comm(buf, sizeof(buf), current);
	comm_inside = buf;
	// Captures only the lines printed from here to the end of the function.
	KlogCapture log;
	workqueue_print_worker_info(KERN_INFO, current);
	info_printed = log.contains("Workqueue: events ");
}
void dump_fn(struct work_struct *) {}
} // namespace

TEST_F(wq_workers, worker_names_and_the_busy_dump)
{
	struct work_struct w;
	INIT_WORK(&w, comm_fn);
	schedule_work(&w);
	ktest_run_tasks();
	// The name starts with the CPU and ends with the workqueue, joined by "+" while the worker is
	// busy with an item and by "-" once it is idle.
	EXPECT_EQ(comm_inside.substr(0, 10), "kworker/0:");
	EXPECT_EQ(comm_inside.substr(comm_inside.size() - 7), "+events");
	EXPECT_TRUE(info_printed) << "the task dump's line";
	// Idle again, the worker that ran it still names the workqueue it last served.
	ASSERT_NE(ran_on, nullptr);
	char buf[64];
	workqueue_worker_comm(buf, sizeof(buf), ran_on);
	std::string after = buf;
	EXPECT_EQ(after.substr(after.size() - 7), "-events");

	// Three items of one function behind a blocked one print as one run.
	struct workqueue_struct *wq = alloc_workqueue("dump", 0, 1);
	// With a limit of one active item, this blocked one keeps the next three inactive.
	gated g;
	gated_init(&g);
	queue_work(wq, &g.work);
	ktest_run_tasks();
	static struct work_struct items[3];
	for (auto &i : items) {
		INIT_WORK(&i, dump_fn);
		queue_work(wq, &i);
	}
	KlogCapture log;
	workqueue_show_all_busy();
	EXPECT_TRUE(log.contains("Showing busy workqueues and worker pools:"));
	EXPECT_TRUE(log.contains("workqueue dump: flags=0x0"));
	EXPECT_TRUE(log.contains("active=1/1"));
	// Host symbols print as addresses: one run of three, no list of three.
	EXPECT_TRUE(log.contains("    inactive: 3*")) << log.joined();
	EXPECT_FALSE(log.contains("inactive: 3*0x") && log.contains(", 0x")) << log.joined();
	EXPECT_TRUE(log.contains("    in-flight: ")) << log.joined();
	// Opens the gate before the workqueue is destroyed, as draining it would otherwise wait for
	// the blocked item forever.
	complete(&g.gate);
	ktest_run_tasks();
	destroy_workqueue(wq);
}

namespace {
std::vector<int> async_done;
struct completion async_gate;
// The id travels in the pointer value itself. Only call 1 waits at the gate, so async_done lists
// the calls in the order they ended, not the order they were scheduled.
void async_fn(void *data, async_cookie_t)
{
	int id = (int)(long)data;
	if (id == 1)
		wait_for_completion(&async_gate);
	async_done.push_back(id);
}
} // namespace

TEST_F(wq_workers, async_calls)
{
	async_done.clear();
	init_completion(&async_gate);
	async_cookie_t c1 = async_schedule(async_fn, (void *)1);
	async_cookie_t c2 = async_schedule(async_fn, (void *)2);
	EXPECT_EQ(c2, c1 + 1);
	ktest_run_tasks();
	EXPECT_EQ(async_done, (std::vector<int>{2})) << "calls run in any order";

	// Waiting on c2 waits for call 1 only, and not for call 2 itself.
	bool synced = false;
	struct task_struct *t = ktest_task_create("sync", [&] {
		async_synchronize_cookie(c2);
		synced = true;
	});
	// Lets the waiting task reach its sleep; call 2 has ended and call 1 still holds it back.
	ktest_run_tasks();
	EXPECT_FALSE(synced);
	complete(&async_gate);
	ktest_run_tasks();
	EXPECT_TRUE(synced);
	ktest_task_finish(t);

	{
		// While allocations fail, no entry can be made for the call, so it runs at once in the
		// caller. It uses id 3 because id 1 would block the test itself.
		auto fail = ScopedAllocFailure::all();
		async_done.clear();
		async_cookie_t c3 = async_schedule(async_fn, (void *)3);
		EXPECT_EQ(c3, c2 + 1) << "a fresh cookie";
		EXPECT_EQ(async_done, (std::vector<int>{3})) << "ran before the call returned";
	}

	// A call in an unregistered domain is not waited for by the full sync.
	static ASYNC_DOMAIN_EXCLUSIVE(lonely);
	init_completion(&async_gate);
	async_done.clear();
	async_schedule_domain(async_fn, (void *)1, &lonely);
	// Must return while call 1 of the other domain is still blocked. The gate is opened only
	// afterwards, so waiting for that call would never end.
	async_synchronize_full();
	EXPECT_TRUE(async_done.empty());
	complete(&async_gate);
	// Waiting on the domain itself does cover the call.
	async_synchronize_full_domain(&lonely);
	EXPECT_EQ(async_done, (std::vector<int>{1}));
}
