/*
 * Checks wait queues from two sides. The first tests queue hand-built entries whose wake functions
 * log into the shared calls vector, so a walk can be compared as a list of ids; calls is cleared
 * before each walk that is compared. Later tests prepare the current task for sleep, or start
 * tasks, let ktest_run_tasks run them until they block, wake them and run them again, then check
 * return values, task states and whether the queue is empty.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/wait.h>
#include <zelvo/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>
#include <arch/host_irq.h>
#include <arch/switch_to.h>

#include <chrono>
#include <thread>

class wait : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
	}
};

// Entries whose wake functions record the order they were called in.
static std::vector<int> calls;
// The entry is a member so that record_wake can get from the pointer the walk passes back to the
// whole record. result is what the wake function answers: 1 for woken, 0 for not woken, negative
// to stop the walk.
struct test_entry {
	struct wait_queue_entry e;
	int id;
	int result;
	int wake_flags;
};
static int record_wake(struct wait_queue_entry *e, unsigned int, int wake_flags, void *)
{
	test_entry *t = container_of(e, test_entry, e);
	calls.push_back(t->id);
	t->wake_flags = wake_flags;
	return t->result;
}

// Ids follow the vector index, ordinary entries first. With 3 and 2 the queue reads 2, 1, 0, 3, 4:
// ordinary entries go in at the front, exclusive ones at the tail.
static void add_entries(struct wait_queue_head *h, std::vector<test_entry> &v, int ordinary, int exclusive)
{
	// Sized before anything is queued: the queue's links point into the vector's storage, and
	// growing it later would move the entries.
	v.resize(ordinary + exclusive);
	for (int i = 0; i < ordinary + exclusive; i++) {
		init_waitqueue_func_entry(&v[i].e, record_wake);
		v[i].id = i;
		v[i].result = 1;
		if (i < ordinary)
			add_wait_queue(h, &v[i].e);
		else
			add_wait_queue_exclusive(h, &v[i].e);
	}
}

TEST_F(wait, empty_queue_wakes_nothing)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 1, nullptr), 0);
	EXPECT_TRUE(calls.empty());
}

TEST_F(wait, exclusive_waiters_are_counted)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	std::vector<test_entry> v;
	add_entries(&h, v, 3, 2);
	calls.clear();
	// The three ordinary entries do not use up the count; entry 3 is the first exclusive one,
	// spends it and ends the walk before 4. The result counts exclusive entries woken, so it is 1
	// after four calls.
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 1, nullptr), 1);
	// add_wait_queue inserts at the front: the ordinary entries come newest first.
	EXPECT_EQ(calls, (std::vector<int>{2, 1, 0, 3}));
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 0, nullptr), 2) << "0: every exclusive waiter";
	EXPECT_EQ(calls.size(), 5u);

	// An exclusive entry that reports not woken does not spend the count.
	v[3].result = 0;
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(calls, (std::vector<int>{2, 1, 0, 3, 4}));

	v[1].result = -1;
	calls.clear();
	__wake_up(&h, TASK_NORMAL, 0, nullptr);
	EXPECT_EQ(calls, (std::vector<int>{2, 1})) << "a negative result stops the walk";
}

TEST_F(wait, priority_entries_stay_in_front)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	test_entry p1, p2, o;
	init_waitqueue_func_entry(&p1.e, record_wake);
	init_waitqueue_func_entry(&p2.e, record_wake);
	init_waitqueue_func_entry(&o.e, record_wake);
	p1.id = 1, p2.id = 2, o.id = 3;
	// Since each answers 0, the exclusive p1 does not spend the count of 1 and the walk goes on
	// through all three, showing the whole order.
	p1.result = p2.result = o.result = 0;
	add_wait_queue_priority(&h, &p1.e);
	add_wait_queue_priority(&h, &p2.e);
	add_wait_queue(&h, &o.e);
	EXPECT_EQ(p1.e.flags, (unsigned)(WQ_EXCLUSIVE | WQ_PRIORITY));
	calls.clear();
	__wake_up(&h, TASK_NORMAL, 1, nullptr);
	EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
	remove_wait_queue(&h, &o.e);
	EXPECT_EQ(o.e.link.next, LIST_POISON1);
	remove_wait_queue(&h, &p1.e);
	remove_wait_queue(&h, &p2.e);
}

// An interrupt held while a chunk runs is taken where the walk enables
// interrupts again: its marks split the calls into the chunks.
static struct host_irq_source chunk_irq;
static void chunk_irq_handler(struct host_irq_source *) { calls.push_back(-1); }
// Raises the interrupt on every call, yet one mark is expected per chunk, when interrupts come
// back on. Answering 0 makes __wake_up report 0 for all 200 exclusive entries.
static int chunk_wake(struct wait_queue_entry *e, unsigned int, int, void *)
{
	calls.push_back(irqs_disabled() ? 1 : 0);
	host_irq_inject(&chunk_irq);
	return 0;
}

TEST_F(wait, long_queues_are_walked_in_chunks)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	chunk_irq.handler = chunk_irq_handler;
	chunk_irq.name = "chunk";
	std::vector<struct wait_queue_entry> v(200);
	for (auto &e : v) {
		init_waitqueue_func_entry(&e, chunk_wake);
		add_wait_queue_exclusive(&h, &e);
	}
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 0, nullptr), 0);
	std::vector<int> chunks;
	int n = 0;
	for (int c : calls) {
		if (c < 0) {
			// A mark closes the chunk counted so far. The last comes as the walk ends, so n needs
			// no handling after the loop: 65 + 65 + 65 + 5 = 200.
			chunks.push_back(n);
			n = 0;
			continue;
		}
		EXPECT_EQ(c, 1) << "wake functions run with interrupts disabled";
		n++;
	}
	EXPECT_EQ(chunks, (std::vector<int>{65, 65, 65, 5})) << "a bookmark is never called";
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(h.entries.next, &v[0].link) << "the bookmark is gone, the order kept";
}

TEST_F(wait, walk_variants_pass_their_wake_flags)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	std::vector<test_entry> v;
	add_entries(&h, v, 0, 2);
	struct case_ {
		const char *what;
		std::function<void()> wake;
		int flags;
		size_t called;
	} cases[] = {
		{"sync", [&] { __wake_up_sync_key(&h, TASK_NORMAL, nullptr); }, WF_SYNC, 1},
		{"here", [&] { wait_queue_wake_here(&h, TASK_NORMAL, nullptr); }, WF_CURRENT_CPU, 1},
		{"locked sync", [&] { __wake_up_locked_sync_key(&h, TASK_NORMAL, nullptr); }, WF_SYNC, 1},
		{"locked, all", [&] { __wake_up_locked(&h, TASK_NORMAL, 0); }, 0, 2},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		calls.clear();
		// -1 matches no expected value, so a variant that skips v[0] cannot pass on the flags of
		// the case before.
		v[0].wake_flags = -1;
		c.wake();
		EXPECT_EQ(calls.size(), c.called);
		EXPECT_EQ(v[0].wake_flags, c.flags);
	}
	__wake_up_sync(nullptr, TASK_NORMAL);
}

TEST_F(wait, prepare_and_finish)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	struct wait_queue_entry a, b;
	init_wait_entry(&a, 0);
	init_wait_entry(&b, 0);
	EXPECT_TRUE(prepare_to_wait_exclusive(&h, &a, TASK_UNINTERRUPTIBLE)) << "first on an empty queue";
	EXPECT_FALSE(prepare_to_wait_exclusive(&h, &a, TASK_UNINTERRUPTIBLE)) << "already queued";
	EXPECT_FALSE(prepare_to_wait_exclusive(&h, &b, TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(current->state, (unsigned)TASK_UNINTERRUPTIBLE);
	// Waking the task removes the entry it woke through (autoremove) and sets it running.
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(current->state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(a.link.next, &a.link);
	finish_wait(&h, &a);
	finish_wait(&h, &b);
	EXPECT_FALSE(waitqueue_active(&h));
}

// What prepare_to_wait_event does with each state and pending signal.
TEST_F(wait, a_signal_ends_only_the_sleeps_that_allow_it)
{
	// An interruptible sleep goes by the thread flag, even with no pending bit. A killable one
	// needs both _TIF_SIGPENDING and the signal 9 bit; either alone leaves it asleep.
	struct case_ {
		const char *what;
		unsigned int state;
		unsigned long thread_flags;
		u64 pending;
		bool ends;
	} cases[] = {
		{"interruptible, signal", TASK_INTERRUPTIBLE, _TIF_SIGPENDING, 0x2, true},
		{"interruptible, notify signal", TASK_INTERRUPTIBLE, _TIF_NOTIFY_SIGNAL, 0, true},
		{"interruptible, nothing", TASK_INTERRUPTIBLE, 0, 0, false},
		{"uninterruptible, signal 9", TASK_UNINTERRUPTIBLE, _TIF_SIGPENDING, SIGKILL_PENDING_BIT, false},
		{"killable, non-fatal signal", TASK_KILLABLE, _TIF_SIGPENDING, 0x2, false},
		{"killable, signal 9", TASK_KILLABLE, _TIF_SIGPENDING, SIGKILL_PENDING_BIT | 0x2, true},
		{"killable, signal 9 not flagged", TASK_KILLABLE, 0, SIGKILL_PENDING_BIT, false},
		{"idle, signal 9", TASK_IDLE, _TIF_SIGPENDING, SIGKILL_PENDING_BIT, false},
	};
	DECLARE_WAIT_QUEUE_HEAD(h);
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct wait_queue_entry e;
		init_wait_entry(&e, 0);
		current->thread_flags |= c.thread_flags;
		current->pending.signal.sig[0] = c.pending;
		long r = prepare_to_wait_event(&h, &e, (int)c.state);
		EXPECT_EQ(r, c.ends ? -ERESTARTSYS : 0);
		EXPECT_EQ(current->state, c.ends ? (unsigned)TASK_RUNNING : c.state);
		EXPECT_EQ(waitqueue_active(&h), !c.ends);
		// e lives for one round, so it must leave the queue here. This also sets the task running
		// again, which the TASK_RUNNING check of a later refused sleep relies on.
		finish_wait(&h, &e);
		current->thread_flags &= ~c.thread_flags;
		current->pending.signal.sig[0] = 0;
	}
}

// An interrupt that makes the condition true and wakes the queue right
// after the sleeper tested it, before it called schedule.
static struct wait_queue_head race_wq;
static int race_cond;
static void race_irq_handler(struct host_irq_source *)
{
	hardirq_enter();
	// Stored before the wake-up, as a sleeper woken first could test the old value and sleep
	// again.
	race_cond = 1;
	wake_up(&race_wq);
	hardirq_exit();
}

TEST_F(wait, a_wake_between_the_test_and_the_sleep_is_not_lost)
{
	init_waitqueue_head(&race_wq);
	race_cond = 0;
	struct host_irq_source irq = {};
	irq.handler = race_irq_handler;
	irq.name = "race";
	// wait_event tests once before queueing (1), again once queued with the state set (2), and
	// once more after schedule returns (3), when race_cond is 1 and the wait ends.
	int tests = 0;
	auto cond = [&] {
		tests++;
		// Read before the interrupt is raised, so the second test still answers false although
		// race_cond has just become 1. That places the wake-up between the test and schedule.
		int seen = race_cond;
		// The first test inside the loop: the state is set, the entry queued.
		if (tests == 2)
			host_irq_inject(&irq);
		return seen != 0;
	};
	struct task_struct *t = ktest_task_create("sleeper", [&] { wait_event(race_wq, cond()); });
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t)) << "the sleep returned at once: nobody wakes it again";
	EXPECT_EQ(tests, 3);
	EXPECT_FALSE(waitqueue_active(&race_wq));
	ktest_task_put(t);
}

// On the host nothing wakes a boot task whose condition never comes true:
// the wait panics after the limit instead of spinning until the test's
// time-out. A wait that outlasts the limit while other tasks run, or that
// something keeps waking, is not one.
static void wait_for_nothing()
{
	// Needs no restoring: EXPECT_DEATH runs this in a child process, so the parent keeps its own
	// limit.
	host_boot_wait_limit_ms = 200;
	DECLARE_WAIT_QUEUE_HEAD(h);
	wait_event(h, false);
}

TEST_F(wait, a_boot_task_wait_with_nothing_to_wake_it_panics)
{
	EXPECT_DEATH(wait_for_nothing(), "the boot task waits with nothing left to wake it");
}

static bool after_ms(std::chrono::steady_clock::time_point from, int ms)
{
	return std::chrono::steady_clock::now() - from > std::chrono::milliseconds(ms);
}

TEST_F(wait, a_boot_task_wait_outlasting_the_limit_while_others_run_goes_on)
{
	unsigned int saved = host_boot_wait_limit_ms;
	host_boot_wait_limit_ms = 200;
	DECLARE_WAIT_QUEUE_HEAD(h);
	bool stop = false;
	// Runnable at every wait of the boot task: the wait wakes it each time.
	struct task_struct *t = ktest_task_create("busy", [&] {
		while (!stop) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			set_current_state(TASK_INTERRUPTIBLE);
			// Tested again after the state is set. The boot task stores stop before its wake-up,
			// so either the store is seen here or the wake-up makes schedule return.
			if (!stop)
				schedule();
			__set_current_state(TASK_RUNNING);
		}
	});
	auto from = std::chrono::steady_clock::now();
	// Each test of the condition first wakes the busy task, then gives the time check as its
	// value. The wait lasts 400 ms, twice the limit.
	wait_event(h, (wake_up_process(t), after_ms(from, 400)));
	stop = true;
	wake_up_process(t);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);

	// Woken by work the wait itself runs, each time.
	static struct wait_queue_head *wq;
	static struct work_struct wake_work;
	wq = &h;
	INIT_WORK(&wake_work, [](struct work_struct *) { wake_up(wq); });
	from = std::chrono::steady_clock::now();
	wait_event(h, (schedule_work(&wake_work), after_ms(from, 400)));
	// The last test of the condition may have left the work queued; it must end before h, which it
	// reaches through wq, goes out of scope.
	flush_work(&wake_work);

	// Two waits with nothing to run, each under the limit, apart by more
	// than a spin's gap: not one wait over the limit.
	for (int i = 0; i < 3; i++) {
		auto start = std::chrono::steady_clock::now();
		// Counted as one wait, the second round would end about 390 ms after the first began (120
		// + 150 + 120), over the limit of 200.
		wait_event(h, after_ms(start, 120));
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
	}
	host_boot_wait_limit_ms = saved;
}

TEST_F(wait, wait_event_ends_with_the_signals_its_state_allows)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	int cond = 0;
	int interruptible = 1, killable = 1;
	struct task_struct *a = ktest_task_create("intr", [&] { interruptible = wait_event_interruptible(h, cond); });
	struct task_struct *k = ktest_task_create("kill", [&] { killable = wait_event_killable(h, cond); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(a) || ktest_task_done(k));

	// A non-fatal signal: the interruptible wait ends, the killable one sleeps again.
	for (struct task_struct *t : {a, k}) {
		t->thread_flags |= _TIF_SIGPENDING;
		t->pending.signal.sig[0] = 0x2;
		// The mask matches both sleeps, so the killable task really wakes and has to decide for
		// itself to sleep again.
		wake_up_state(t, TASK_INTERRUPTIBLE | TASK_WAKEKILL);
	}
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(a));
	EXPECT_EQ(interruptible, -ERESTARTSYS);
	EXPECT_FALSE(ktest_task_done(k));
	EXPECT_EQ(k->state, (unsigned)TASK_KILLABLE);

	k->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
	wake_up_state(k, TASK_WAKEKILL);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(k));
	EXPECT_EQ(killable, -ERESTARTSYS);
	EXPECT_FALSE(waitqueue_active(&h));
	ktest_task_put(a);
	ktest_task_put(k);
}

TEST_F(wait, wait_woken_sleeps_only_when_not_marked)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	struct wait_queue_entry e;
	init_waitqueue_func_entry(&e, woken_wake_function);
	e.private_ = current;
	add_wait_queue(&h, &e);
	// The wake-up comes between the caller's condition test and wait_woken.
	__wake_up(&h, TASK_NORMAL, 1, nullptr);
	EXPECT_TRUE(e.flags & WQ_WOKEN);
	u64 switches = sched_nr_switches();
	// The mark stands for a wake-up already received: the call uses it up and hands back the
	// timeout of 77 untouched.
	EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 77), 77);
	EXPECT_EQ(sched_nr_switches(), switches) << "no sleep";
	EXPECT_FALSE(e.flags & WQ_WOKEN);
	EXPECT_EQ(current->state, (unsigned)TASK_RUNNING);
	remove_wait_queue(&h, &e);

	// Unmarked, a task sleeps until the wake function marks and wakes it.
	bool returned = false;
	struct task_struct *t = ktest_task_create("woken", [&] {
		struct wait_queue_entry we;
		init_waitqueue_func_entry(&we, woken_wake_function);
		we.private_ = current;
		add_wait_queue(&h, &we);
		EXPECT_EQ(wait_woken(&we, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
		EXPECT_FALSE(we.flags & WQ_WOKEN);
		remove_wait_queue(&h, &we);
		returned = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(returned);
	wake_up(&h);
	ktest_run_tasks();
	EXPECT_TRUE(returned);
	ktest_task_put(t);
}

TEST_F(wait, do_wait_intr_leaves_the_entry_queued_on_a_signal)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	struct wait_queue_entry e;
	init_wait_entry(&e, 0);
	current->thread_flags |= _TIF_SIGPENDING;
	spin_lock_irq(&h.lock);
	// Takes the queue lock held and returns with it held on the signal path too. Unlike
	// prepare_to_wait_event it leaves the entry queued and the state set, which finish_wait undoes
	// below.
	EXPECT_EQ(do_wait_intr_irq(&h, &e), -ERESTARTSYS);
	EXPECT_TRUE(irqs_disabled()) << "the lock is still held";
	spin_unlock_irq(&h.lock);
	EXPECT_EQ(h.entries.prev, &e.link) << "queued at the tail, for the caller to remove";
	EXPECT_EQ(current->state, (unsigned)TASK_INTERRUPTIBLE);
	current->thread_flags &= ~_TIF_SIGPENDING;
	finish_wait(&h, &e);
	EXPECT_FALSE(waitqueue_active(&h));
}

static int unlink_on_free(struct wait_queue_entry *e, unsigned int, int, void *key)
{
	if ((unsigned long)key & 0x4000)
		list_del_init(&e->link);
	return 0;
}

TEST_F(wait, a_freed_head_tells_its_entries_and_warns_once_if_they_stay)
{
	ktest_expect_warning("kernel/sched/wait.cpp:");
	DECLARE_WAIT_QUEUE_HEAD(h);
	struct wait_queue_entry polite;
	init_waitqueue_func_entry(&polite, unlink_on_free);
	add_wait_queue(&h, &polite);
	unsigned int warnings = ktest_warning_count();
	wait_queue_wake_freeing(&h);
	EXPECT_FALSE(waitqueue_active(&h));
	EXPECT_EQ(ktest_warning_count(), warnings);

	test_entry t;
	init_waitqueue_func_entry(&t.e, record_wake);
	t.result = 0;
	t.id = 9;
	add_wait_queue(&h, &t.e);
	// record_wake does not unlink the entry, so both calls find it still queued, but the count may
	// rise by only one.
	wait_queue_wake_freeing(&h);
	wait_queue_wake_freeing(&h);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	remove_wait_queue(&h, &t.e);
}
