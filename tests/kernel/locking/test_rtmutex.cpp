/*
 * Checks the priority-inheriting mutex: who gets the lock, how a blocked real-time task lends its
 * priority to the holder, and how a failed wait is undone. A holder task usually takes the lock,
 * creates its rivals and calls let_others_run, which returns once they have blocked or ended, so
 * their effect can be read from the holder's effective_prio and the owner word. Results leave the
 * tasks through captured locals that the test body checks after ktest_run_tasks. Bit 0 of the
 * owner word marks waiters, and a smaller effective_prio is more urgent.
 */
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/rtmutex.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>

namespace {

class rtmutex : public testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
	// Puts the global limit back even when a test stops before doing so itself.
	void TearDown() override { max_lock_depth = 1024; }
};

// Creates a normal task and then turns it into a SCHED_FIFO one. The expected values in the tests
// follow 99 - prio, so 30 gives an effective_prio of 69. The caller owns the returned task and has
// to put it.
struct task_struct *rt_task(const char *name, int prio, std::function<void()> body)
{
	struct task_struct *t = ktest_task_create(name, std::move(body));
	struct sched_param_word sp = {prio};
	EXPECT_EQ(sched_setscheduler_kernel(t, SCHED_FIFO, &sp), 0);
	return t;
}

// Lets the others run until they block or end.
void let_others_run()
{
	// The caller counts as runnable itself, so a count of 1 means that the others sleep or are
	// done. A task that neither blocks nor ends would keep this loop going forever.
	while (runqueue.runnable_count > 1)
		yield();
}

} // namespace

TEST_F(rtmutex, uncontended_lock_and_trylock_use_the_owner_word)
{
	DEFINE_RT_MUTEX(m);
	struct task_struct *t = ktest_task_create("t", [&] {
		rt_mutex_lock(&m);
		EXPECT_EQ(rt_mutex_owner(&m), current);
		EXPECT_EQ((unsigned long)atomic_long_read(&m.owner), (unsigned long)current) << "no waiter bit";
		EXPECT_EQ(rt_mutex_trylock(&m), 0);
		rt_mutex_unlock(&m);
		EXPECT_EQ(atomic_long_read(&m.owner), 0);
		EXPECT_EQ(rt_mutex_trylock(&m), 1);
		rt_mutex_unlock(&m);
		EXPECT_EQ(rt_mutex_lock_interruptible(&m), 0);
		rt_mutex_unlock(&m);
	});
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
}

TEST_F(rtmutex, normal_waiters_are_served_in_arrival_order_and_cannot_be_overtaken)
{
	DEFINE_RT_MUTEX(m);
	std::vector<std::string> log;
	std::vector<struct task_struct *> tasks;
	tasks.push_back(ktest_task_create("holder", [&] {
		rt_mutex_lock(&m);
		let_others_run();
		rt_mutex_unlock(&m);
		// The word is 1 because there is no owner pointer while the waiter bit stays set for the
		// queue. This is the state in which a normal and a real-time trylock are told apart.
		EXPECT_EQ(atomic_long_read(&m.owner), 1) << "released to the woken waiter";
		// A normal task cannot take it ahead of the woken waiter, a real-time one can.
		log.push_back(rt_mutex_trylock(&m) ? "normal stole it" : "normal refused");
		struct task_struct *rt = rt_task("rt", 10, [&] {
			log.push_back(rt_mutex_trylock(&m) ? "rt took it" : "rt refused");
			rt_mutex_unlock(&m);
		});
		let_others_run();
		EXPECT_TRUE(ktest_task_done(rt));
		tasks.push_back(rt);
	}));
	for (const char *name : {"first", "second", "third"})
		tasks.push_back(ktest_task_create(name, [&log, name, &m] {
			rt_mutex_lock(&m);
			log.push_back(name);
			rt_mutex_unlock(&m);
		}));
	ktest_run_tasks();
	// The real-time task slips in once; its unlock leaves the queue as it was, and the three then
	// follow in the order they blocked.
	EXPECT_EQ(log, (std::vector<std::string>{"normal refused", "rt took it", "first", "second", "third"}));
	EXPECT_EQ(atomic_long_read(&m.owner), 0);
	for (auto *t : tasks) {
		EXPECT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
	}
}

TEST_F(rtmutex, a_real_time_waiter_boosts_the_holder_until_the_unlock)
{
	DEFINE_RT_MUTEX(m);
	int prio_while_held = 0, prio_after = 0, holder_prio_at_wake = 0;
	struct task_struct *holder = nullptr;
	holder = ktest_task_create("holder", [&] {
		rt_mutex_lock(&m);
		struct task_struct *waiter = rt_task("waiter", 30, [&] {
			rt_mutex_lock(&m);
			// The holder was de-boosted before this task was woken.
			holder_prio_at_wake = holder->effective_prio;
			rt_mutex_unlock(&m);
		});
		let_others_run();
		// Read while the waiter is blocked on the lock: 99 - 30 = 69. The loan also moves the
		// holder into the real-time class, and boost_task names the lender.
		prio_while_held = current->effective_prio;
		EXPECT_EQ(current->sched_class, rt_sched_class);
		EXPECT_EQ(current->boost_task, waiter);
		rt_mutex_unlock(&m);
		// Read before yielding, so it shows that the unlock itself ends the loan, whether or not
		// the waiter has run.
		prio_after = current->effective_prio;
		let_others_run();
		EXPECT_TRUE(ktest_task_done(waiter)) << "the woken waiter runs first";
		ktest_task_put(waiter);
	});
	ktest_run_tasks();
	EXPECT_EQ(prio_while_held, 69);
	EXPECT_EQ(holder_prio_at_wake, DEFAULT_PRIO);
	EXPECT_EQ(prio_after, DEFAULT_PRIO);
	EXPECT_EQ(holder->boost_task, nullptr);
	ktest_task_put(holder);
}

TEST_F(rtmutex, a_boost_travels_along_a_chain_and_back)
{
	DEFINE_RT_MUTEX(a);
	DEFINE_RT_MUTEX(b);
	int low_prio = 0, mid_prio = 0;
	struct task_struct *low = nullptr, *mid = nullptr, *high = nullptr;
	low = ktest_task_create("low", [&] {
		rt_mutex_lock(&a);
		mid = ktest_task_create("mid", [&] {
			rt_mutex_lock(&b);
			rt_mutex_lock(&a);
			rt_mutex_unlock(&a);
			rt_mutex_unlock(&b);
		});
		// mid must hold b and be blocked on a before high arrives, otherwise there is no chain for
		// the boost to follow.
		let_others_run();
		high = rt_task("high", 60, [&] {
			rt_mutex_lock(&b);
			rt_mutex_unlock(&b);
		});
		let_others_run();
		// high waits for b, so mid gets 99 - 60 = 39; mid waits for a, so the same 39 is passed on
		// to low, which shares no lock with high.
		low_prio = current->effective_prio;
		mid_prio = mid->effective_prio;
		rt_mutex_unlock(&a);
	});
	ktest_run_tasks();
	EXPECT_EQ(low_prio, 39) << "lent through mid";
	EXPECT_EQ(mid_prio, 39);
	for (auto *t : {low, mid, high}) {
		EXPECT_TRUE(ktest_task_done(t));
		EXPECT_EQ(t->effective_prio, t->policy_prio);
		ktest_task_put(t);
	}
}

TEST_F(rtmutex, an_interrupted_wait_leaves_no_waiter_behind)
{
	DEFINE_RT_MUTEX(m);
	int ret = 0;
	struct task_struct *holder = ktest_task_create("holder", [&] {
		rt_mutex_lock(&m);
		struct task_struct *w = rt_task("waiter", 20, [&] {
			// The signal is pending before the lock is tried, so the wait ends with -EINTR without
			// anyone waking the task. The atomic OR changes this one bit and keeps the others.
			__atomic_fetch_or(&current->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
			ret = rt_mutex_lock_interruptible(&m);
			__atomic_fetch_and(&current->thread_flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
		});
		let_others_run();
		EXPECT_TRUE(ktest_task_done(w));
		EXPECT_EQ(current->effective_prio, DEFAULT_PRIO) << "the boost is undone";
		EXPECT_EQ((unsigned long)atomic_long_read(&m.owner), (unsigned long)current) << "waiter bit cleared";
		rt_mutex_unlock(&m);
		ktest_task_put(w);
	});
	ktest_run_tasks();
	EXPECT_EQ(ret, -EINTR);
	// An entry left in the tree would point to a waiter whose wait is already over.
	EXPECT_TRUE(RB_EMPTY_ROOT(&m.waiters.root));
	ktest_task_put(holder);
}

TEST_F(rtmutex, a_chain_deeper_than_the_limit_fails_and_is_reported_once_per_limit)
{
	// Task i holds lock i and waits for lock i - 1; the last one holds lock 3.
	struct rt_mutex locks[4];
	for (auto &l : locks)
		rt_mutex_init(&l);
	struct {
		int limit;
		int want;
		int messages;
	} cases[] = {{0, -EDEADLK, 0}, {2, -EDEADLK, 1}, {2, -EDEADLK, 0}, {3, 0, 0}, {1, -EDEADLK, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.limit);
		KlogCapture log;
		std::vector<struct task_struct *> chain;
		int ret = 1;
		struct task_struct *top = nullptr;
		chain.push_back(ktest_task_create("c0", [&] {
			rt_mutex_lock(&locks[0]);
			for (int i = 1; i < 4; i++) {
				// i is captured by value because each task resumes to release its locks after the
				// loop has ended.
				chain.push_back(ktest_task_create("ci", [&locks, i] {
					rt_mutex_lock(&locks[i]);
					rt_mutex_lock(&locks[i - 1]);
					rt_mutex_unlock(&locks[i - 1]);
					rt_mutex_unlock(&locks[i]);
				}));
				let_others_run();
			}
			// Lowered only once the chain stands, so that top is the one task to meet the limit;
			// it is raised again before the unlock below sets the chain moving.
			max_lock_depth = c.limit;
			top = rt_task("top", 50, [&] {
				ret = rt_mutex_lock_interruptible(&locks[3]);
				if (!ret)
					rt_mutex_unlock(&locks[3]);
			});
			let_others_run();
			if (c.want == 0)
				EXPECT_EQ(current->effective_prio, 49) << "lent along the whole chain";
			max_lock_depth = 1024;
			// Lets c1 take lock 0, after which it frees locks 0 and 1 and so releases the next
			// task, up to the end of the chain.
			rt_mutex_unlock(&locks[0]);
		}));
		ktest_run_tasks();
		EXPECT_EQ(ret, c.want);
		int messages = 0;
		// The comparison counts as 0 or 1, so the sum is the number of exact matches, task name
		// and pid included.
		for (auto &t : log.texts())
			messages += t == "Maximum lock depth " + std::to_string(c.limit) + " reached task: top (" +
						 std::to_string(top->pid) + ")";
		EXPECT_EQ(messages, c.messages);
		for (auto *t : chain) {
			EXPECT_TRUE(ktest_task_done(t));
			EXPECT_EQ(t->effective_prio, t->policy_prio);
			ktest_task_put(t);
		}
		ktest_task_put(top);
	}
}

TEST_F(rtmutex, a_lock_taken_again_by_its_owner_is_a_deadlock)
{
	DEFINE_RT_MUTEX(m);
	int ret = 0;
	struct task_struct *t = ktest_task_create("t", [&] {
		rt_mutex_lock(&m);
		// Sleeping here would last forever, as only this task could release the lock. The refusal
		// leaves the first acquisition in place, so a single unlock frees the mutex.
		ret = rt_mutex_lock_interruptible(&m);
		rt_mutex_unlock(&m);
	});
	ktest_run_tasks();
	EXPECT_EQ(ret, -EDEADLK);
	EXPECT_EQ(atomic_long_read(&m.owner), 0);
	ktest_task_put(t);
}

TEST_F(rtmutex, proxy_waiters_are_queued_handed_the_lock_and_cleaned_up)
{
	DEFINE_RT_MUTEX(m);
	// The start values differ from the expected results, so a step that never ran cannot pass as a
	// success.
	int started = -1, waited = -1, interrupted = 0;
	bool removed = false;
	struct task_struct *waiter = nullptr;
	struct task_struct *holder = ktest_task_create("holder", [&] {
		struct rt_mutex_waiter w;
		rt_mutex_init_waiter(&w);
		EXPECT_EQ(rt_mutex_start_proxy_lock(&m, &w, current), 1) << "free: taken for the task";
		waiter = rt_task("waiter", 20, [&] {
			struct rt_mutex_waiter pw;
			rt_mutex_init_waiter(&pw);
			// Queues the waiter without sleeping and returns 0, against 1 when the lock was free.
			// The sleep is a separate call, and pw lives on this task's stack, so it must be out
			// of the queue before the lambda returns.
			started = rt_mutex_start_proxy_lock(&m, &pw, current);
			waited = rt_mutex_wait_proxy_lock(&m, nullptr, &pw);
			EXPECT_EQ(rt_mutex_owner(&m), current);
			rt_mutex_futex_unlock(&m);
		});
		let_others_run();
		EXPECT_EQ(current->effective_prio, 79) << "a proxy waiter boosts too";
		rt_mutex_futex_unlock(&m);
		EXPECT_EQ(current->effective_prio, DEFAULT_PRIO);
		let_others_run();
		EXPECT_TRUE(ktest_task_done(waiter));

		// A wait that a signal ends: the waiter is taken out again.
		ASSERT_EQ(rt_mutex_trylock(&m), 1);
		struct task_struct *quitter = rt_task("quitter", 20, [&] {
			struct rt_mutex_waiter pw;
			rt_mutex_init_waiter(&pw);
			EXPECT_EQ(rt_mutex_start_proxy_lock(&m, &pw, current), 0);
			__atomic_fetch_or(&current->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
			interrupted = rt_mutex_wait_proxy_lock(&m, nullptr, &pw);
			// A failed wait is finished by this call, while pw still exists. True means that the
			// waiter was taken out without having got the lock, so the quitter has nothing to
			// unlock.
			removed = rt_mutex_cleanup_proxy_lock(&m, &pw);
			__atomic_fetch_and(&current->thread_flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
		});
		let_others_run();
		EXPECT_EQ(current->effective_prio, DEFAULT_PRIO);
		rt_mutex_unlock(&m);
		ktest_task_put(quitter);
	});
	ktest_run_tasks();
	EXPECT_EQ(started, 0);
	EXPECT_EQ(waited, 0);
	EXPECT_EQ(interrupted, -EINTR);
	EXPECT_TRUE(removed);
	EXPECT_EQ(atomic_long_read(&m.owner), 0);
	ktest_task_put(waiter);
	ktest_task_put(holder);
}
