/*
 * Drives the scheduler core on one run queue and checks what it leaves in the task records, in
 * runqueue and in the log. The test body itself runs as init_task, the boot task, which is also
 * the idle task. Tasks from ktest_task_create are runnable at once but get the processor only when
 * the body calls ktest_run_tasks or schedule; they report through variables captured by reference,
 * which the body reads once it runs again. The fixture's reference to a task is given back with
 * ktest_task_put. Settings and boot-task fields are globals, so tests that alter them by hand put
 * them back.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include "support/kwarn.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/preempt.h>
#include <zelvo/panic.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/bitops.h>
#include <zelvo/wait.h>
#include <zelvo/mm_types.h>
#include <zelvo/sysctl.h>

class sched_core : public ::testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
};

// Sleeps until woken, as every sleeping primitive does: state, then schedule.
static void sleep_in(unsigned int state)
{
	// The state must come first: a wake-up arriving between the two lines sets it back to
	// TASK_RUNNING, and schedule then returns without sleeping. There is no loop here, so a single
	// wake-up ends the sleep.
	set_current_state(state);
	schedule();
}

TEST_F(sched_core, two_tasks_hand_over_through_wake_up_and_schedule)
{
	std::vector<std::string> log;
	struct task_struct *a = nullptr, *b = nullptr;
	int turn = 0;
	u64 switches = runqueue.switch_count;
	auto wait_turn = [&turn](int me) {
		for (;;) {
			// Set before turn is read, so that a wake-up sent after the other task changed turn
			// cannot be lost. After each wake-up the loop sets the state again and looks at turn
			// again.
			set_current_state(TASK_INTERRUPTIBLE);
			if (turn == me)
				break;
			schedule();
		}
		// The loop is left with the state still TASK_INTERRUPTIBLE; without this line the next
		// schedule would put a task to sleep that has work to do.
		__set_current_state(TASK_RUNNING);
	};

	a = ktest_task_create("ping", [&] {
		for (int i = 0; i < 3; i++) {
			wait_turn(0);
			log.push_back("ping " + std::to_string(i));
			turn = 1;
			wake_up_process(b);
		}
	});
	b = ktest_task_create("pong", [&] {
		for (int i = 0; i < 3; i++) {
			wait_turn(1);
			log.push_back("pong " + std::to_string(i));
			turn = 0;
			wake_up_process(a);
		}
	});
	// Both tasks are queued by their creation, before either has run.
	EXPECT_EQ(runqueue.runnable_count, 2u);
	EXPECT_EQ(a->state, (unsigned)TASK_RUNNING);
	ktest_run_tasks();

	EXPECT_EQ(log, (std::vector<std::string>{"ping 0", "pong 0", "ping 1", "pong 1", "ping 2", "pong 2"}));
	EXPECT_TRUE(ktest_task_done(a) && ktest_task_done(b));
	// The boot task is running here and yet the count is 0, so the idle task is not part of
	// runnable_count.
	EXPECT_EQ(runqueue.runnable_count, 0u);
	EXPECT_EQ(runqueue.current_task, &init_task);
	EXPECT_EQ(current, &init_task);
	EXPECT_GE(b->voluntary_switches, 3u);
	// Six alternating log lines need five hand-overs, and the switches from and back to the boot
	// task make seven, so 6 is a lower bound that holds whichever task runs first.
	EXPECT_GE(runqueue.switch_count - switches, 6u);
	ktest_task_put(a);
	ktest_task_put(b);
}

// What schedule does with the state a task set before calling it.
struct sleep_case {
	const char *what;
	unsigned int state;
	// Set in the task's own thread_flags just before the sleep and cleared again after it.
	unsigned long thread_flags;
	// Goes into the first word of the task's private pending set; it decides the outcome for
	// killable sleeps only.
	u64 pending;
	bool sleeps;
	// Change in runqueue.uninterruptible_count while the task sleeps; 0 also for sleeps that are
	// deliberately not counted, such as TASK_IDLE.
	int uninterruptible_delta;
};

TEST_F(sched_core, the_state_before_schedule_decides_the_sleep)
{
	// An interruptible sleep is cancelled by either signal flag, a killable one only if the
	// SIGKILL bit is pending as well, and an uninterruptible one by neither, even with that bit
	// set. The idle and frozen rows do sleep but leave the uninterruptible count alone.
	const sleep_case cases[] = {
		{"interruptible, signal pending", TASK_INTERRUPTIBLE, _TIF_SIGPENDING, 0, false, 0},
		{"interruptible, notify signal", TASK_INTERRUPTIBLE, _TIF_NOTIFY_SIGNAL, 0, false, 0},
		{"interruptible, nothing pending", TASK_INTERRUPTIBLE, 0, 0, true, 0},
		{"killable, non-fatal signal", TASK_KILLABLE, _TIF_SIGPENDING, 0x2, true, 1},
		{"killable, signal 9", TASK_KILLABLE, _TIF_SIGPENDING, SIGKILL_PENDING_BIT, false, 0},
		{"uninterruptible", TASK_UNINTERRUPTIBLE, 0, 0, true, 1},
		{"uninterruptible, signal pending", TASK_UNINTERRUPTIBLE, _TIF_SIGPENDING, SIGKILL_PENDING_BIT, true, 1},
		{"idle state", TASK_IDLE, 0, 0, true, 0},
		{"frozen uninterruptible", TASK_UNINTERRUPTIBLE | TASK_FROZEN, 0, 0, true, 0},
	};
	for (const sleep_case &c : cases) {
		SCOPED_TRACE(c.what);
		bool returned = false;
		// A value that is no task state, so TASK_RUNNING can only have been stored by the task
		// after its schedule returned.
		unsigned int state_after = ~0u;
		u32 voluntary = 0, uninterruptible = runqueue.uninterruptible_count;
		struct task_struct *t = ktest_task_create("sleeper", [&] {
			current->thread_flags |= c.thread_flags;
			current->pending.signal.sig[0] = c.pending;
			voluntary = current->voluntary_switches;
			sleep_in(c.state);
			state_after = current->state;
			returned = true;
			// Turns the earlier reading into the number of voluntary switches made during the
			// sleep. It is checked only for a cancelled sleep.
			voluntary = current->voluntary_switches - voluntary;
			// The made-up signal state is removed before the task goes on to its end.
			current->thread_flags &= ~c.thread_flags;
			current->pending.signal.sig[0] = 0;
		});
		ktest_run_tasks();
		// ktest_run_tasks comes back when nothing is runnable, so a task that is still asleep has
		// not reached the line that sets returned.
		EXPECT_EQ(!returned, c.sleeps);
		// The unsigned difference is cast to int, which gives the right small number even if the
		// counter wrapped in between.
		EXPECT_EQ((int)(runqueue.uninterruptible_count - uninterruptible), c.uninterruptible_delta);
		if (c.sleeps) {
			EXPECT_EQ(t->queued_state, 0) << "dequeued";
			// The task itself records whether its sleep was counted, 1 or 0, in step with the
			// change of the run queue's counter.
			EXPECT_EQ(t->load_contrib, (unsigned)c.uninterruptible_delta);
			EXPECT_EQ(wake_up_process(t), 1);
			ktest_run_tasks();
			EXPECT_TRUE(returned);
			EXPECT_EQ(runqueue.uninterruptible_count, uninterruptible) << "the wake-up takes it back";
		} else {
			EXPECT_EQ(state_after, (unsigned)TASK_RUNNING) << "the sleep is cancelled";
			// Nobody else ran: switching to itself counts nothing.
			EXPECT_EQ(voluntary, 0u);
		}
		EXPECT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
	}
}

TEST_F(sched_core, choosing_the_same_task_again_counts_no_switch)
{
	u32 invol = 0, vol = 0;
	u64 switches = 0;
	struct task_struct *t = ktest_task_create("alone", [&] {
		switches = runqueue.switch_count;
		vol = current->voluntary_switches;
		invol = current->involuntary_switches;
		// With no other task runnable, the request still sends __cond_resched into the scheduler,
		// hence the result 1. The scheduler clears the request and picks the same task, so neither
		// the run queue's counter nor the task's two counters move.
		set_tsk_need_resched(current);
		EXPECT_EQ(__cond_resched(), 1);
		EXPECT_FALSE(need_resched());
		schedule();
		EXPECT_EQ(runqueue.switch_count, switches);
		EXPECT_EQ(current->voluntary_switches, vol);
		EXPECT_EQ(current->involuntary_switches, invol);
	});
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
}

TEST_F(sched_core, a_dead_task_is_released_by_the_task_switched_to)
{
	void *stack = nullptr;
	struct mm_struct *borrowed = nullptr;
	struct task_struct *t = ktest_task_create("short", [&] {
		// Both are read while the task runs, because its end clears them in the record.
		stack = current->stack;
		borrowed = current->loaded_mm;
	});
	// One reference is the fixture's; the other is dropped only after the task has ended and a
	// grace period has passed.
	EXPECT_EQ(refcount_read(&t->refs), 2u);
	// The body calls schedule itself and stays TASK_RUNNING, so the checks below see the state
	// right after the switch back.
	set_tsk_need_resched(current);
	schedule();
	// The switch back to the boot task finished it: stack gone, the RCU-user reference dropped.
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_NE(stack, nullptr);
	EXPECT_EQ(borrowed, &kernel_mm) << "a kernel thread runs on the address space before it";
	EXPECT_EQ(init_task.loaded_mm, &kernel_mm) << "and hands it on";
	EXPECT_EQ(t->loaded_mm, nullptr);
	EXPECT_EQ(t->stack, nullptr);
	EXPECT_EQ(refcount_read(&t->stack_refs), 0u);
	// When rcu_refs reaches 0 the drop of refs is only put off to the end of the grace period,
	// which is why refs is still 2 below and then 1.
	EXPECT_EQ(refcount_read(&t->rcu_refs), 0u);
	EXPECT_EQ(refcount_read(&t->refs), 2u) << "the record itself waits for a grace period";
	rcu_test_end_grace_period();
	EXPECT_EQ(refcount_read(&t->refs), 1u) << "only the fixture's reference is left";
	ktest_task_put(t);
}

TEST_F(sched_core, a_corrupted_stack_end_panics)
{
	std::string msg;
	// The word at index 0 of the boot task's stack holds the magic that the scheduler checks on
	// entry; any other value there counts as an overflow.
	init_stack[0] = 0;
	EXPECT_TRUE(ktest_catch_panic([] { schedule_core(SCHED_MODE_PREEMPT); }, &msg));
	// The magic goes back first, since the next schedule on this stack would panic again without
	// it. The caught panic cut the call short, so interrupts are turned on by hand.
	init_stack[0] = STACK_END_MAGIC;
	local_irq_enable();
	EXPECT_EQ(msg, "corrupted stack end detected inside scheduler");
}

TEST_F(sched_core, scheduling_while_atomic_is_reported_and_the_count_reset)
{
	ktest_expect_warning("BUG: scheduling while atomic");
	{
		KlogCapture log;
		current->preempt_count = HARDIRQ_OFFSET;
		schedule_core(SCHED_MODE_PREEMPT);
		EXPECT_EQ(current->preempt_count, 0);
		// The three parts are name, pid and the count found: swapper, 0 and 0x00010000, which is
		// HARDIRQ_OFFSET.
		EXPECT_TRUE(log.contains("BUG: scheduling while atomic: swapper/0/0x00010000"));
		EXPECT_TRUE(log.contains("Modules linked in:"));
		EXPECT_TRUE(test_taint(TAINT_WARN));
	}
	{
		// A fresh capture, so the report from the block above cannot be found by the check for its
		// absence.
		KlogCapture log;
		oops_in_progress = 1;
		current->preempt_count = SOFTIRQ_OFFSET;
		schedule_core(SCHED_MODE_PREEMPT);
		oops_in_progress = 0;
		EXPECT_EQ(current->preempt_count, 0) << "still reset during an oops";
		EXPECT_FALSE(log.contains("scheduling while atomic"));
	}
	{
		std::string msg;
		// Now the report ends in a panic. That leaves the call early, so the test itself clears
		// the count and turns interrupts on before the message is compared.
		panic_on_warn = 1;
		current->preempt_count = SOFTIRQ_OFFSET;
		EXPECT_TRUE(ktest_catch_panic([] { schedule_core(SCHED_MODE_PREEMPT); }, &msg));
		panic_on_warn = 0;
		current->preempt_count = 0;
		local_irq_enable();
		EXPECT_EQ(msg, "scheduling while atomic: panic_on_warn set ...");
	}
}

TEST_F(sched_core, a_count_left_on_a_switched_out_task_is_repaired_with_a_warning)
{
	struct task_struct *t = ktest_task_create("victim", [] { sleep_in(TASK_UNINTERRUPTIBLE); });
	ktest_run_tasks();
	// Written while the task is off the processor, so the value is met when the task is switched
	// in again; the capture therefore starts before the wake-up.
	t->preempt_count = 0x200;
	KlogCapture log;
	wake_up_process(t);
	ktest_run_tasks();
	// The log shows the count as it was found, 0x200, and the task still runs to its end
	// afterwards.
	EXPECT_TRUE(log.contains("corrupted preempt_count: victim/" + std::to_string(t->pid) + "/0x200"));
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
}

TEST_F(sched_core, the_boot_task_waits_by_running_the_others)
{
	// A sleep of the boot task lets the runnable tasks run first.
	bool ran = false;
	struct task_struct *t = ktest_task_create("helper", [&] {
		ran = true;
		// The boot task set TASK_UNINTERRUPTIBLE before it gave up the processor; this wake-up is
		// what returns its state to TASK_RUNNING.
		wake_up_process(&init_task);
	});
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	EXPECT_TRUE(ran);
	EXPECT_EQ(current->state, (unsigned)TASK_RUNNING) << "woken by the helper";
	EXPECT_EQ(init_task.queued_state, QUEUED_STATE_QUEUED) << "the idle task never leaves the queue";
	// Lets the ended helper's delayed reference go, so that the put below gives back the last one.
	rcu_test_end_grace_period();
	ktest_task_put(t);
}

// ---- Wake-ups ----

TEST_F(sched_core, wake_up_results_follow_state_and_held_state)
{
	struct task_struct *t = ktest_task_create("waiter", [] { sleep_in(TASK_INTERRUPTIBLE); });
	ktest_run_tasks();
	ASSERT_EQ(t->queued_state, 0);

	// Stopped: an ordinary wake-up does not apply.
	t->state = __TASK_STOPPED;
	EXPECT_EQ(wake_up_process(t), 0);
	EXPECT_EQ(t->state, (unsigned)__TASK_STOPPED);
	EXPECT_EQ(t->queued_state, 0);

	// Its state parked in held_state: the wake-up counts, the task stays asleep.
	t->held_state = TASK_INTERRUPTIBLE;
	t->state = TASK_FROZEN;
	EXPECT_EQ(wake_up_process(t), 1);
	EXPECT_EQ(t->held_state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(t->state, (unsigned)TASK_FROZEN);
	EXPECT_EQ(t->queued_state, 0);
	EXPECT_EQ(runqueue.runnable_count, 0u);

	// Back to a plain sleep. A wake-up whose mask lacks this state returns 0 and changes nothing,
	// so the one after it can still succeed.
	t->state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(wake_up_state(t, TASK_UNINTERRUPTIBLE), 0) << "the mask must match";
	EXPECT_EQ(wake_up_process(t), 1);
	EXPECT_EQ(t->queued_state, QUEUED_STATE_QUEUED);
	EXPECT_EQ(wake_up_process(t), 0) << "already running";
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
}

TEST_F(sched_core, waking_the_current_task_before_it_schedules_keeps_it_running)
{
	u32 voluntary = 0;
	bool still_queued = false;
	struct task_struct *t = ktest_task_create("self", [&] {
		voluntary = current->voluntary_switches;
		set_current_state(TASK_INTERRUPTIBLE);
		// The task has never left the queue, so the wake-up only has to reset its state. It still
		// returns 1, and the schedule below finds a running task and neither dequeues nor switches
		// it.
		EXPECT_EQ(wake_up_process(current), 1);
		EXPECT_EQ(current->state, (unsigned)TASK_RUNNING);
		schedule();
		still_queued = current->queued_state == QUEUED_STATE_QUEUED;
		voluntary = current->voluntary_switches - voluntary;
	});
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_TRUE(still_queued);
	EXPECT_EQ(voluntary, 0u);
	ktest_task_put(t);
}

TEST_F(sched_core, deferred_wake_lists_hold_references_until_they_run)
{
	std::vector<std::string> order;
	auto sleeper = [&](const char *name) {
		// name is captured by value because the task runs after this lambda has returned; order
		// outlives the tasks and is captured by reference.
		return ktest_task_create(name, [&order, name] {
			sleep_in(TASK_UNINTERRUPTIBLE);
			order.push_back(name);
		});
	};
	struct task_struct *a = sleeper("a"), *b = sleeper("b");
	ktest_run_tasks();

	DEFINE_DEFERRED_WAKE_LIST(list);
	DEFINE_DEFERRED_WAKE_LIST(other);
	deferred_wake_list_add(&list, b);
	deferred_wake_list_add(&list, a);
	// Two references from creation plus the one the list holds.
	EXPECT_EQ(refcount_read(&a->refs), 3u);
	// a is on a list already: neither linked again nor referenced.
	deferred_wake_list_add(&other, a);
	EXPECT_EQ(refcount_read(&a->refs), 3u);
	EXPECT_EQ(other.first, DEFERRED_WAKE_END);
	// Handing over a reference for a task already listed drops it at once.
	get_task_struct(a);
	deferred_wake_list_add_ref(&other, a);
	EXPECT_EQ(refcount_read(&a->refs), 3u);
	EXPECT_EQ(other.first, DEFERRED_WAKE_END);

	// Linked in the order added, ended by the marker.
	EXPECT_EQ(list.first, &b->wake_node);
	EXPECT_EQ(b->wake_node.next, &a->wake_node);
	// The end marker is not null, because a null next means that the task is on no list. This is
	// how the second add above could tell that a was taken, although it was the last node.
	EXPECT_EQ(a->wake_node.next, DEFERRED_WAKE_END);
	// last is the address of the final next field, the place where a further node would be linked.
	EXPECT_EQ(list.last, &a->wake_node.next);
	EXPECT_EQ(a->queued_state, 0) << "nothing is woken before the list runs";
	// For each node the run clears next, wakes the task and drops the list's reference, so both
	// counts go from 3 to 2.
	deferred_wake_list_run(&list);
	EXPECT_EQ(a->queued_state, QUEUED_STATE_QUEUED);
	EXPECT_EQ(b->queued_state, QUEUED_STATE_QUEUED);
	EXPECT_EQ(a->wake_node.next, nullptr);
	EXPECT_EQ(b->wake_node.next, nullptr);
	EXPECT_EQ(refcount_read(&a->refs), 2u);
	EXPECT_EQ(refcount_read(&b->refs), 2u);
	ktest_run_tasks();
	EXPECT_EQ(order.size(), 2u);

	// A task that left its list may be queued again.
	struct task_struct *c = sleeper("c");
	ktest_run_tasks();
	DEFINE_DEFERRED_WAKE_LIST(again);
	// Here the task is on no list, so the reference taken is handed over and kept: 3 while listed,
	// not 4, and 2 after the run.
	get_task_struct(c);
	deferred_wake_list_add_ref(&again, c);
	EXPECT_EQ(refcount_read(&c->refs), 3u);
	deferred_wake_list_run(&again);
	EXPECT_EQ(refcount_read(&c->refs), 2u);
	ktest_run_tasks();
	for (struct task_struct *t : {a, b, c}) {
		EXPECT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
	}
}

struct fork_case {
	const char *what;
	unsigned int policy;
	// 120 plus the nice value, so 115 is nice -5 and 125 is nice 5.
	int nice_prio;
	int policy_prio;
	unsigned int want_policy;
	int want_prio;
	u32 want_weight;
	// 2^32 divided by the weight, rounded down: 1024 gives 0x400000, 335 gives 12820798 and 3
	// gives 0x55555555.
	u32 want_wmult;
	const struct sched_class *want_class;
};

TEST_F(sched_core, reset_on_fork_puts_the_child_back_to_normal)
{
	// Real-time and deadline policies fall back to SCHED_NORMAL at nice 0, and a negative nice
	// value is raised to 0. Batch with a positive nice value and the idle policy are kept; the
	// idle policy has weight 3 whatever its priority of 120 would give.
	const fork_case cases[] = {
		{"FIFO", SCHED_FIFO, 120, 49, SCHED_NORMAL, 120, 1024, 0x400000, fair_sched_class},
		{"round-robin", SCHED_RR, 110, 0, SCHED_NORMAL, 120, 1024, 0x400000, fair_sched_class},
		{"deadline", SCHED_DEADLINE, 120, -1, SCHED_NORMAL, 120, 1024, 0x400000, fair_sched_class},
		{"normal, nice -5", SCHED_NORMAL, 115, 115, SCHED_NORMAL, 120, 1024, 0x400000, fair_sched_class},
		{"batch, nice 5", SCHED_BATCH, 125, 125, SCHED_BATCH, 125, 335, 12820798, fair_sched_class},
		{"idle policy", SCHED_IDLE, 120, 120, SCHED_IDLE, 120, 3, 0x55555555, fair_sched_class},
	};
	for (const fork_case &c : cases) {
		SCOPED_TRACE(c.what);
		auto *p = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
		p->policy = c.policy;
		p->nice_prio = c.nice_prio;
		p->policy_prio = c.policy_prio;
		p->rt_prio_level = 50;
		p->reset_on_fork = 1;
		p->preempt_count = 0x100;
		EXPECT_EQ(sched_fork_init(0, p), 0);
		EXPECT_EQ(p->policy, c.want_policy);
		EXPECT_EQ(p->effective_prio, c.want_prio);
		EXPECT_EQ(p->policy_prio, c.want_prio);
		EXPECT_EQ(p->fair_entity.weight, c.want_weight);
		EXPECT_EQ(p->fair_entity.inverse_weight, c.want_wmult);
		EXPECT_EQ(p->sched_class, c.want_class);
		// The flag is used up by this fork, so it does not act again when the child itself forks.
		EXPECT_EQ(p->reset_on_fork, 0u);
		// TASK_NEW keeps the child from being woken by ordinary wake-ups before its creation is
		// complete.
		EXPECT_EQ(p->state, (unsigned)TASK_NEW);
		EXPECT_EQ(p->preempt_count, 0);
		EXPECT_EQ(p->fair_entity.slice_ns, 700000u);
		EXPECT_EQ(p->rt_entity.time_slice, 10u);
		free(p);
	}

	// Without reset-on-fork the child takes the creator's policy priority; a
	// deadline priority without the deadline class to run it is refused.
	auto *p = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
	int saved = current->policy_prio;
	current->policy_prio = 40;
	EXPECT_EQ(sched_fork_init(0, p), 0);
	// Real-time priorities run from 0 to 99, so 40 selects the real-time class; -1 lies below them
	// and means deadline.
	EXPECT_EQ(p->effective_prio, 40);
	EXPECT_EQ(p->sched_class, rt_sched_class);
	current->policy_prio = -1;
	EXPECT_EQ(sched_fork_init(0, p), -EAGAIN);
	current->policy_prio = saved;
	free(p);
}

TEST_F(sched_core, waiting_for_a_queued_task_to_go_inactive_sleeps_in_ticks)
{
	struct task_struct *sleeper = nullptr, *waiter = nullptr;
	u32 result = 0;
	unsigned long ticks_slept = 0;
	// Time an earlier test let pass without ticks (a panic's wait) is
	// caught up by a tick of its own first; run first, the program's first
	// ticks switch to high resolution, after which a tick is a jiffy.
	ktest_tick(3);
	// The sleeper sets its state, then is preempted before it schedules: it
	// stays queued in a sleeping state while the waiter runs.
	sleeper = ktest_task_create("sleeper", [&] {
		// The waiter is created only after this, so it always finds a task that is queued although
		// its state already says asleep.
		set_current_state(TASK_INTERRUPTIBLE);
		waiter = ktest_task_create("waiter", [&] {
			unsigned long start = jiffies;
			result = task_wait_inactive(sleeper, TASK_INTERRUPTIBLE);
			ticks_slept = jiffies - start;
		});
		// Past its slice: the waiter is the earlier deadline.
		ktest_clock_advance_ns(1000000);
		set_tsk_need_resched(current);
		// A preemption, unlike schedule, does not take the task off the queue for its sleeping
		// state. The waiter runs here, and the schedule below does the real dequeue later.
		__cond_resched();
		schedule();
	});
	ktest_run_tasks();
	ASSERT_NE(waiter, nullptr);
	// The waiter found its target still queued and went to sleep for a tick, so it has not stored
	// a result yet.
	EXPECT_EQ(result, 0u);
	EXPECT_FALSE(ktest_task_done(waiter)) << "it sleeps while the sleeper is queued";
	EXPECT_EQ(sleeper->queued_state, 0);
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(waiter));
	// The top bit keeps a successful result different from 0 even for a task with no voluntary
	// switches, since 0 means that the state did not match.
	EXPECT_EQ(result, sleeper->voluntary_switches | 0x80000000u);
	EXPECT_EQ(ticks_slept, 1u);
	EXPECT_EQ(task_wait_inactive(sleeper, TASK_UNINTERRUPTIBLE), 0u) << "no longer in a matching state";
	wake_up_process(sleeper);
	ktest_run_tasks();
	ktest_task_put(sleeper);
	ktest_task_put(waiter);
}

TEST_F(sched_core, a_pinned_call_sees_the_task_off_the_processor)
{
	struct task_struct *t = ktest_task_create("pinned", [] { sleep_in(TASK_INTERRUPTIBLE); });
	ktest_run_tasks();
	struct seen {
		unsigned long flags;
		unsigned int state;
	} s = {};
	// The callback runs with interrupts off and its return value is passed through. It copies what
	// it sees into s, and the checks are made after the call.
	int ret = task_call_pinned(
		t,
		[](struct task_struct *p, void *arg) {
			auto *s = static_cast<seen *>(arg);
			local_save_flags(s->flags);
			s->state = p->state;
			return 7;
		},
		&s);
	EXPECT_EQ(ret, 7);
	EXPECT_TRUE(irqs_disabled_flags(s.flags));
	EXPECT_EQ(s.state, (unsigned)TASK_INTERRUPTIBLE);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(current_task_snapshot(0), &init_task);
	wake_up_process(t);
	ktest_run_tasks();
	ktest_task_put(t);
}

// ---- The tick, the precise tick and the runtime query ----

TEST_F(sched_core, the_runtime_query_adds_what_the_running_task_has_not_been_charged)
{
	u64 before = 0, during = 0;
	struct task_struct *other = ktest_task_create("other", [] { sleep_in(TASK_INTERRUPTIBLE); });
	ktest_run_tasks();
	u64 stored = other->fair_entity.total_runtime_ns;
	struct task_struct *t = ktest_task_create("busy", [&] {
		// Between the two queries the clock moves 3 ms without a tick, so the stored total lags
		// behind. The query has to add the uncharged time for the difference to come out as
		// exactly 3000000.
		before = task_sched_runtime_get(current);
		ktest_clock_advance_ns(3000000);
		during = task_sched_runtime_get(current);
	});
	ktest_run_tasks();
	EXPECT_EQ(during - before, 3000000u);
	EXPECT_EQ(task_sched_runtime_get(other), stored) << "a task that is not running: the stored total";
	wake_up_process(other);
	ktest_run_tasks();
	ktest_task_put(t);
	ktest_task_put(other);
}

TEST_F(sched_core, a_tick_with_the_skip_active_skips_only_the_clock)
{
	unsigned long flags;
	u64 clock = runqueue.clock_ns;
	// sched_tick is called by hand here, so interrupts are turned off around it as they are in a
	// timer interrupt.
	local_irq_save(flags);
	runqueue.clock_flags = RQCF_ACT_SKIP;
	ktest_clock_advance_ns(1000000);
	sched_tick();
	EXPECT_EQ(runqueue.clock_ns, clock);
	// Replaces the skip flag, so the next tick brings the clock to the present, including the
	// millisecond left out before.
	runqueue.clock_flags = RQCF_UPDATED;
	sched_tick();
	EXPECT_EQ(runqueue.clock_ns, ktest_clock_ns());
	local_irq_restore(flags);
}

TEST_F(sched_core, the_precise_tick_reschedules_the_running_fair_task)
{
	EXPECT_EQ(runqueue.precise_tick_timer.function, precise_tick_expire);
	EXPECT_EQ(runqueue.precise_tick_timer.is_hard, 1);
	EXPECT_EQ(runqueue.precise_tick_timer.is_soft, 0);
	EXPECT_FALSE(hrtimer_is_queued(&runqueue.precise_tick_timer)) << "nothing arms it";
	int ret = -1;
	bool resched = false;
	struct task_struct *t = ktest_task_create("ticked", [&] {
		unsigned long flags;
		local_irq_save(flags);
		// Called by hand from inside a task, because the handler acts on whichever task is
		// running. need_resched is read straight after it, before the request can be acted on and
		// cleared.
		ret = precise_tick_expire(&runqueue.precise_tick_timer);
		resched = need_resched();
		local_irq_restore(flags);
	});
	ktest_run_tasks();
	// The handler does not arm its timer again.
	EXPECT_EQ(ret, HRTIMER_NORESTART);
	EXPECT_TRUE(resched) << "one queued fair task: only the precise tick asks for a reschedule";
	ktest_task_put(t);
}

// ---- Start-up and boot switches ----

TEST_F(sched_core, start_up_makes_the_boot_task_the_idle_task)
{
	// Neighbouring entries are one struct apart, so this fixes the size of a class at 17 * 4 = 68
	// bytes.
	for (int i = 1; i < SCHED_CLASS_COUNT; i++)
		EXPECT_EQ((const char *)&sched_classes[i] - (const char *)&sched_classes[i - 1], 17 * 4);
	EXPECT_TRUE(sched_class_above(deadline_sched_class, rt_sched_class));
	EXPECT_TRUE(sched_class_above(fair_sched_class, idle_sched_class));
	EXPECT_EQ(runqueue.idle_task, &init_task);
	EXPECT_EQ(init_task.sched_class, idle_sched_class);
	EXPECT_EQ(init_task.flags & (TASKF_KTHREAD | TASKF_NO_SETAFFINITY), (unsigned)(TASKF_KTHREAD | TASKF_NO_SETAFFINITY));
	EXPECT_EQ(init_task.fair_entity.weight, 1024u);
	EXPECT_EQ(init_task.fair_entity.queue, &runqueue.fair_queue);

	EXPECT_EQ(root_task_group.shares, 1024u);
	EXPECT_EQ(root_task_group.queues[0], &runqueue.fair_queue);
	EXPECT_EQ(root_task_group.entities[0], nullptr);
	EXPECT_EQ(root_task_group.rt_queues[0], &runqueue.rt_queue);
	EXPECT_EQ(runqueue.fair_queue.group, &root_task_group);
	EXPECT_EQ(root_task_group.cfs_bandwidth.quota, RUNTIME_INF);
	EXPECT_EQ(root_task_group.cfs_bandwidth.period, 100000000);
	EXPECT_EQ(root_task_group.rt_bandwidth.period, 1000000000);
	EXPECT_EQ(root_task_group.rt_bandwidth.runtime, 950000000u);
	EXPECT_EQ(runqueue.rt_queue.runtime, 950000000u);
	EXPECT_EQ(runqueue.rt_queue.highest_prio, 99);
	// Priorities use bits 0 to 99; bit 100 stays set so that a search for the first set bit also
	// ends on an empty queue.
	EXPECT_TRUE(test_bit(100, (unsigned long *)runqueue.rt_queue.active.bitmap)) << "the search delimiter";
	// The share of 0.95 as a fixed-point number with 20 fraction bits, 996147 after rounding down.
	EXPECT_EQ(runqueue.deadline_queue.admission.bw, (950000ULL << 20) / 1000000);
	EXPECT_EQ(task_groups.next, &root_task_group.list);
	EXPECT_TRUE(list_empty(&root_task_group.children));
	for (unsigned int i = 0; i < 256; i++)
		ASSERT_TRUE(list_empty(&bit_wait_table_head(i)->entries));
}

TEST_F(sched_core, a_failed_root_group_allocation_panics)
{
	std::string msg;
	auto fail = ScopedAllocFailure::all();
	EXPECT_TRUE(ktest_catch_panic([] { sched_init_boot(); }, &msg));
	local_irq_enable();
	EXPECT_EQ(msg, "sched_init_boot: Failed to allocate 16 bytes");
}

TEST_F(sched_core, the_thermal_decay_switch_is_clamped)
{
	const struct {
		const char *text;
		int stored;
		bool warns;
	} cases[] = {
		{"abc", 0, true}, {"25", 10, false}, {"-3", 0, false}, {"0x4", 4, false}, {"7", 7, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		KlogCapture log;
		// A value that no case expects, so a stored 0 must come from the setup function.
		sched_thermal_decay_shift = -1;
		// The result is 1 even for text that is no number: the option counts as handled, the shift
		// becomes 0 and a warning is logged. Numbers are limited to 0 to 10, so 25 becomes 10 and
		// -3 becomes 0.
		EXPECT_EQ(sched_thermal_decay_shift_setup(c.text), 1);
		EXPECT_EQ(sched_thermal_decay_shift, c.stored);
		EXPECT_EQ(log.contains("Unable to set scheduler thermal pressure decay shift parameter"), c.warns);
	}
}

// Writes text to a setting through its handler, as a write to its /proc/sys file does.
static int sysctl_write(struct ctl_table *t, const char *text)
{
	// The handler takes a writable buffer, so the text is copied first.
	std::string buf(text);
	size_t len = buf.size();
	loff_t pos = 0;
	return t->proc_handler(t, 1, buf.data(), &len, &pos);
}

static std::string sysctl_read(struct ctl_table *t)
{
	char buf[32] = {};
	// Holds the buffer size going in and the number of bytes produced coming out, which is the
	// length of the returned string, newline included.
	size_t len = sizeof(buf);
	loff_t pos = 0;
	EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

TEST_F(sched_core, the_fair_settings_keep_their_defaults_and_bounds)
{
	struct ctl_table *child = &sched_fair_sysctls[0], *slice = &sched_fair_sysctls[1];
	// The settings are picked by index, so their names are confirmed before any value is checked.
	EXPECT_STREQ(child->procname, "sched_child_runs_first");
	EXPECT_STREQ(slice->procname, "sched_cfs_bandwidth_slice_us");
	EXPECT_EQ(child->mode, 0644);
	EXPECT_EQ(slice->mode, 0644);
	EXPECT_EQ(sysctl_read(child), "0\n");
	EXPECT_EQ(sysctl_read(slice), "5000\n");
	EXPECT_EQ(sysctl_write(slice, "0"), -EINVAL) << "at least 1";
	EXPECT_EQ(sysctl_sched_cfs_bandwidth_slice, 5000u);
	EXPECT_EQ(sysctl_write(slice, "7000"), 0);
	EXPECT_EQ(sysctl_sched_cfs_bandwidth_slice, 7000u);
	// Restored directly, since the variable is shared with the rest of the program.
	sysctl_sched_cfs_bandwidth_slice = 5000;
	EXPECT_EQ(sysctl_write(child, "-3"), 0) << "any int";
	EXPECT_EQ(sysctl_sched_child_runs_first, -3);
	sysctl_sched_child_runs_first = 0;
	EXPECT_EQ(sched_core_sysctl_init(), 0);
	EXPECT_EQ(sched_fair_sysctl_init(), 0);
}
