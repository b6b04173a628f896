// Softirqs and tasklets: bottom-half counts, the processing loop's passes
// and its report of a handler that changes the count, running at the exit
// of a hard interrupt, the softirq thread's wake-up; tasklets scheduled
// twice, disabled, killed and set up in both forms.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"

#include <arch/host_irq.h>
#include <zelvo/interrupt.h>
#include <zelvo/bottom_half.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/spinlock.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>

namespace {

// The handlers run inside the softirq loop, so they note what they see here and the tests compare
// it once the loop has returned. SetUp clears runs and nothing else; the other three hold the
// values of the last run.
int runs;
int count_at_run;
bool irqs_off_at_run;
unsigned int memalloc_at_run;
void handler(struct softirq_action *)
{
	runs++;
	count_at_run = preempt_count();
	irqs_off_at_run = irqs_disabled();
	memalloc_at_run = current->flags & PF_MEMALLOC;
}
// Adds 0x200 to the count and returns without giving it back, so 0x100 on entry becomes 0x300 on
// exit.
void leaky_handler(struct softirq_action *) { local_bh_disable(); }
// Sets the vector's bit again while the loop is serving it, so each pass leaves work for the next.
void reraising_handler(struct softirq_action *)
{
	runs++;
	softirq_raise(TIMER_SOFTIRQ);
}

class Softirq : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot();
		runs = 0;
		softirq_set_handler(TIMER_SOFTIRQ, handler);
	}
	// A bit left pending could run a handler in the next test, so each test has to drain what it
	// raises.
	void TearDown() override { EXPECT_EQ(local_softirq_pending(), 0u); }
};

TEST_F(Softirq, bottom_half_forms_count_512_and_run_pending_at_zero)
{
	spinlock_t lock = {};
	spin_lock_bh(&lock);
	EXPECT_EQ(preempt_count(), 0x200);
	local_bh_disable();
	EXPECT_EQ(preempt_count(), 0x400);
	softirq_raise(TIMER_SOFTIRQ);
	local_bh_enable();
	EXPECT_EQ(runs, 0) << "still disabled one level down";
	EXPECT_EQ(preempt_count(), 0x200);
	// This enable does reach zero. It gives back 0x1ff of its 0x200 first, and the remaining 1
	// plus the serving bit 0x100 make the 0x101 that the handler sees.
	spin_unlock_bh(&lock);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(count_at_run, 0x101) << "the serving bit, and the last unit of the enable still held";
	EXPECT_FALSE(irqs_off_at_run);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_EQ(local_softirq_pending(), 0u);

	// Without running anything.
	local_bh_disable();
	softirq_raise(TIMER_SOFTIRQ);
	_local_bh_enable();
	EXPECT_EQ(runs, 1);
	softirq_run_now();
	EXPECT_EQ(runs, 2);
}

TEST_F(Softirq, interrupt_saving_locks_mask_and_restore)
{
	spinlock_t lock = {};
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	local_irq_disable();
	spin_lock_irqsave(&lock, flags);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_TRUE(irqs_disabled()) << "restores the saved state, not 'enabled'";
	local_irq_enable();
	EXPECT_EQ(sizeof(spinlock_t), 0u);
}

TEST_F(Softirq, a_handler_that_changes_the_count_is_reported_and_the_count_restored)
{
	softirq_set_handler(BLOCK_SOFTIRQ, leaky_handler);
	KlogCapture log;
	softirq_raise(BLOCK_SOFTIRQ);
	softirq_run_now();
	EXPECT_TRUE(log.contains("softirq: huh, entered softirq 4 BLOCK ")) << log.joined();
	EXPECT_TRUE(log.contains(" with preempt_count 00000100, exited with 00000300?"));
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Softirq, a_vector_raised_by_its_handler_runs_again_up_to_ten_passes)
{
	// With a sleeping task as the softirq thread, a wake-up shows as a change of its state.
	struct task_struct *thread = ktest_sleeping_task("ksoftirqd");
	ksoftirqd = thread;
	softirq_set_handler(TIMER_SOFTIRQ, reraising_handler);
	u32 counted = kstat.softirqs[TIMER_SOFTIRQ];

	local_irq_disable();
	// Sets the bit and no more. softirq_raise from task context would wake the thread at once, and
	// the state check below would then say nothing about the loop.
	softirq_mark_pending(TIMER_SOFTIRQ);
	local_irq_enable();
	softirq_run_now();
	EXPECT_EQ(runs, 10);
	EXPECT_EQ(kstat.softirqs[TIMER_SOFTIRQ], counted + 10);
	// The rest is the softirq thread's.
	EXPECT_EQ(local_softirq_pending(), 1u << TIMER_SOFTIRQ);
	EXPECT_EQ(thread->state, (unsigned int)TASK_RUNNING);

	// With the re-raising handler still in place the vector would not drain, and TearDown requires
	// that nothing is pending.
	softirq_set_handler(TIMER_SOFTIRQ, handler);
	softirq_run_now();
	EXPECT_EQ(runs, 11);
	ksoftirqd = nullptr;
	ktest_task_finish(thread);
}

TEST_F(Softirq, raising_wakes_the_thread_only_from_task_context)
{
	struct task_struct *thread = ktest_sleeping_task("ksoftirqd");
	ksoftirqd = thread;

	local_irq_disable();
	// Inside a hard interrupt softirq_raise can rely on hardirq_exit to look for pending work, so
	// it leaves the thread asleep.
	hardirq_enter();
	softirq_raise(TIMER_SOFTIRQ);
	EXPECT_EQ(thread->state, (unsigned int)TASK_INTERRUPTIBLE) << "the interrupt's exit runs it";
	hardirq_exit();
	local_irq_enable();
	EXPECT_EQ(runs, 1);

	// In task context no interrupt exit follows, so the thread is woken. The wake-up alone serves
	// nothing, and runs stays at 1 until softirq_run_now.
	softirq_raise(TIMER_SOFTIRQ);
	EXPECT_EQ(thread->state, (unsigned int)TASK_RUNNING);
	EXPECT_EQ(runs, 1);
	softirq_run_now();
	ksoftirqd = nullptr;
	ktest_task_finish(thread);
}

// An interrupt whose handler raises the vector; it runs at the interrupt's
// exit, with interrupts enabled again and the memory reserve flag off.
void raising_interrupt(struct host_irq_source *)
{
	hardirq_enter();
	EXPECT_TRUE(in_hardirq());
	softirq_raise(TIMER_SOFTIRQ);
	softirq_run_now();
	EXPECT_EQ(runs, 0) << "not inside the hard interrupt";
	hardirq_exit();
	EXPECT_EQ(runs, 1);
}

TEST_F(Softirq, pending_vectors_run_at_hard_interrupt_exit)
{
	struct host_irq_source src = {};
	src.handler = raising_interrupt;
	// Set beforehand so that a zero in memalloc_at_run shows the flag was hidden from the handler,
	// not merely absent.
	current->flags |= PF_MEMALLOC;
	host_irq_inject(&src);
	current->flags &= ~PF_MEMALLOC;
	EXPECT_EQ(runs, 1);
	// There is no extra 1 here, as there is in the 0x101 of the enable path: the interrupt's exit
	// holds just the serving bit.
	EXPECT_EQ(count_at_run, 0x100);
	EXPECT_FALSE(irqs_off_at_run);
	EXPECT_EQ(memalloc_at_run, 0u);
	EXPECT_FALSE(in_interrupt());
}

/* ---- Tasklets ------------------------------------------------------------ */

std::vector<std::string> order;
struct tasklet_struct *seen;
void record_callback(struct tasklet_struct *t)
{
	seen = t;
	order.push_back("callback");
}
void record_func(unsigned long data) { order.push_back("func " + std::to_string(data)); }

class Tasklet : public Softirq {
protected:
	void SetUp() override
	{
		Softirq::SetUp();
		order.clear();
	}
};

TEST_F(Tasklet, scheduled_twice_runs_once_with_its_argument)
{
	struct tasklet_struct a, b;
	tasklet_setup(&a, record_callback);
	tasklet_init(&b, record_func, 42);

	tasklet_schedule(&a);
	// The first call set the scheduled bit, so this one finds it set and queues nothing; linking
	// the same node twice would corrupt the list.
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	EXPECT_EQ(local_softirq_pending(), 1u << TASKLET_SOFTIRQ);
	softirq_run_now();
	EXPECT_EQ(order, (std::vector<std::string>{"callback", "func 42"}));
	EXPECT_EQ(seen, &a) << "a callback receives its tasklet";
	EXPECT_EQ(a.state, 0ul);

	// The high-priority list is served first.
	order.clear();
	tasklet_schedule(&b);
	tasklet_hi_schedule(&a);
	softirq_run_now();
	EXPECT_EQ(order, (std::vector<std::string>{"callback", "func 42"}));
}

struct tasklet_struct again;
int again_runs;
void reschedules_itself(struct tasklet_struct *t)
{
	// The scheduled bit is cleared before the callback is called, so scheduling from inside queues
	// the tasklet again for a later pass. The counter stops it after the second run.
	if (++again_runs == 1)
		tasklet_schedule(t);
}

TEST_F(Tasklet, scheduled_while_running_runs_once_more)
{
	tasklet_setup(&again, reschedules_itself);
	again_runs = 0;
	tasklet_schedule(&again);
	softirq_run_now();
	EXPECT_EQ(again_runs, 2);
	EXPECT_EQ(again.state, 0ul);
}

TEST_F(Tasklet, a_disabled_tasklet_stays_queued_until_enabled)
{
	struct tasklet_struct t;
	tasklet_init(&t, record_func, 7);
	tasklet_disable(&t);
	tasklet_schedule(&t);
	// Each pass finds the tasklet disabled, puts it back and raises the vector again, until the
	// pass limit ends the loop.
	softirq_run_now();
	EXPECT_TRUE(order.empty());
	EXPECT_EQ(local_softirq_pending(), 1u << TASKLET_SOFTIRQ) << "ten passes, then left pending";
	EXPECT_EQ(t.state, TASKLET_STATE_SCHED);

	tasklet_enable(&t);
	// t is on the stack and the list still points to it, so it has to run before the test returns.
	softirq_run_now();
	EXPECT_EQ(order, (std::vector<std::string>{"func 7"}));
}

TEST_F(Tasklet, kill_waits_for_a_scheduled_tasklet_and_leaves_it_unscheduled)
{
	struct tasklet_struct t;
	tasklet_init(&t, record_func, 1);
	tasklet_kill(&t);
	EXPECT_EQ(t.state, 0ul);
	EXPECT_TRUE(order.empty());

	tasklet_schedule(&t);
	// Returns once the callback has run: a pending run is completed, not cancelled.
	tasklet_kill(&t);
	EXPECT_EQ(order, (std::vector<std::string>{"func 1"}));
	EXPECT_EQ(t.state, 0ul);
	tasklet_schedule(&t);
	softirq_run_now();
	EXPECT_EQ(order.size(), 2u) << "it may be scheduled again";

	KlogCapture log;
	local_irq_disable();
	hardirq_enter();
	tasklet_kill(&t);
	hardirq_exit();
	local_irq_enable();
	EXPECT_TRUE(log.contains("softirq: Attempt to kill tasklet from interrupt"));
}

TEST_F(Tasklet, a_queued_tasklet_without_its_scheduled_bit_is_reported_and_skipped)
{
	struct tasklet_struct t;
	tasklet_init(&t, record_func, 3);
	KlogCapture log;
	local_bh_disable();
	tasklet_schedule(&t);
	// Leaves t linked on the list but without its bit. Bottom halves stay off until the next line,
	// so the tasklet cannot run before this takes effect.
	t.state = 0;
	local_bh_enable();
	EXPECT_TRUE(order.empty());
	EXPECT_TRUE(log.contains("tasklet SCHED state not set: func ")) << log.joined();
}

} // namespace
