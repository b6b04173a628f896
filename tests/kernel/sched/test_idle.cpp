/*
 * Runs single passes of the idle loop, and timed idle injection, against a wait hook that the
 * tests install in ppc_md.power_save. The hooks enable interrupts, let one arrive, disable them
 * again and leave what they saw in file-level statics. make_sleeper parks a task that the
 * wake_source interrupt wakes, so sleeper_runs tells whether the same pass also ran the woken
 * task. The statics outlive a test, so a test resets the counters it uses before it starts the
 * loop.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include "support/kwarn.h"
#include <zelvo/sched.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <arch/machdep.h>
#include <arch/host_irq.h>

class sched_idle : public ::testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
	// The hook and the polling count are globals; left set, they would change how the idle loop
	// waits in the next test.
	void TearDown() override
	{
		ppc_md.power_save = nullptr;
		cpu_idle_force_poll = 0;
	}
};

static struct task_struct *sleeper;
static int sleeper_runs;
static unsigned long idle_flags_seen;

// A device interrupt whose handler wakes the sleeper.
static void wake_sleeper_irq(struct host_irq_source *)
{
	hardirq_enter();
	// Sampled before the wake-up, so it holds the flags the waker finds, not those left after it.
	idle_flags_seen = init_task.thread_flags;
	wake_up_process(sleeper);
	hardirq_exit();
}
static struct host_irq_source wake_source = {wake_sleeper_irq, "wake", nullptr, false};

// Runs the new task up to its first schedule(), where it leaves the run queue; queued_state 0
// confirms that. One wake-up takes sleeper_runs to 1 and ends the task.
static void make_sleeper()
{
	sleeper_runs = 0;
	sleeper = ktest_task_create("sleeper", [] {
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
			if (++sleeper_runs == 1)
				break;
		}
	});
	ktest_run_tasks();
	ASSERT_EQ(sleeper->queued_state, 0);
}

static int power_save_calls;
static bool polling_in_wait;
// Waits for an interrupt: the one that comes wakes the sleeper.
static void power_save_wakes()
{
	power_save_calls++;
	// Read on entry, before the interrupt can change the idle task's flags.
	polling_in_wait = init_task.thread_flags & _TIF_POLLING_NRFLAG;
	// The injected interrupt needs interrupts enabled to be taken here; the hook then returns with
	// them disabled again.
	local_irq_enable();
	host_irq_inject(&wake_source);
	local_irq_disable();
}

TEST_F(sched_idle, the_power_save_wait_ends_with_the_interrupt_that_wakes_a_task)
{
	make_sleeper();
	power_save_calls = 0;
	ppc_md.power_save = power_save_wakes;
	idle_loop_once();
	EXPECT_EQ(power_save_calls, 1);
	EXPECT_FALSE(polling_in_wait) << "the polling flag is off in the wait";
	EXPECT_EQ(sleeper_runs, 1) << "the woken task ran in the same pass";
	EXPECT_EQ(current, &init_task);
	EXPECT_FALSE(init_task.thread_flags & _TIF_POLLING_NRFLAG);
	EXPECT_FALSE(irqs_disabled());
	ktest_task_put(sleeper);
}

TEST_F(sched_idle, forced_polling_never_enters_the_power_save_wait)
{
	make_sleeper();
	power_save_calls = 0;
	ppc_md.power_save = power_save_wakes;
	cpu_idle_poll_ctrl(true);
	// The interrupt is pending before the loop: taken once the poll enables interrupts.
	local_irq_disable();
	host_irq_inject(&wake_source);
	idle_loop_once();
	cpu_idle_poll_ctrl(false);
	EXPECT_EQ(power_save_calls, 0);
	EXPECT_TRUE(idle_flags_seen & _TIF_POLLING_NRFLAG) << "the waker saw the idle task polling";
	EXPECT_EQ(sleeper_runs, 1);
	EXPECT_FALSE(irqs_disabled());
	ktest_task_put(sleeper);
}

TEST_F(sched_idle, a_reschedule_already_asked_for_skips_the_wait)
{
	power_save_calls = 0;
	ppc_md.power_save = power_save_wakes;
	// The request is pending before the pass begins, so the loop has to go straight to the
	// scheduler, which clears it.
	set_tsk_need_resched(current);
	idle_loop_once();
	EXPECT_EQ(power_save_calls, 0);
	EXPECT_FALSE(need_resched());
}

TEST_F(sched_idle, the_idle_task_going_to_sleep_is_reported_and_survived)
{
	KlogCapture log;
	// A sleeping state makes the scheduler try to take the idle task off the queue. The state and
	// the queued mark are put back by hand at the end, as init_task is the context the test itself
	// runs in.
	set_current_state(TASK_INTERRUPTIBLE);
	schedule_core(SCHED_MODE_PLAIN);
	EXPECT_TRUE(log.contains("bad: scheduling from the idle thread!"));
	EXPECT_EQ(current, &init_task) << "the idle class's pick is always the idle task";
	EXPECT_FALSE(irqs_disabled());
	__set_current_state(TASK_RUNNING);
	init_task.queued_state = QUEUED_STATE_QUEUED;
}

TEST_F(sched_idle, polling_requests_count_and_an_extra_release_warns)
{
	ktest_expect_warning("kernel/sched/idle.cpp:");
	// Baseline for the count: two requests and two releases go 1, 2, 1, 0 without a warning, and
	// the third release goes to -1 with one.
	unsigned int warnings = ktest_warning_count();
	cpu_idle_poll_ctrl(true);
	cpu_idle_poll_ctrl(true);
	EXPECT_EQ(cpu_idle_force_poll, 2);
	cpu_idle_poll_ctrl(false);
	cpu_idle_poll_ctrl(false);
	EXPECT_EQ(ktest_warning_count(), warnings);
	cpu_idle_poll_ctrl(false);
	EXPECT_EQ(cpu_idle_force_poll, -1) << "negative still asks for polling";
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	// Brings the count from -1 back to 0 before the two setup handlers are tried.
	cpu_idle_poll_ctrl(true);

	EXPECT_EQ(cpu_idle_nohlt_setup(""), 1);
	EXPECT_EQ(cpu_idle_force_poll, 1);
	EXPECT_EQ(cpu_idle_hlt_setup(""), 1);
	EXPECT_EQ(cpu_idle_force_poll, 0);
}

static int injected_waits, waits_marked_idle;
// The wait moves the clock to the next programmed event, whose interrupt ends it.
static void power_save_until_next_event()
{
	injected_waits++;
	// Adds 1 only when the flag is set, so the two counters stay equal only if each wait was
	// marked.
	waits_marked_idle += !!(current->flags & TASKF_IDLE);
	local_irq_enable();
	ktest_idle_wait();
	local_irq_disable();
}

// From a FIFO kernel thread whose affinity is fixed the call is silent;
// from a normal thread each unmet condition warns once and the call still runs.
TEST_F(sched_idle, idle_injection_runs_the_loop_for_the_asked_time_marked_idle)
{
	ktest_expect_warning("kernel/sched/idle.cpp:");
	struct {
		unsigned int policy;
		bool fixed_affinity;
		unsigned int warnings;
	} cases[] = {{SCHED_FIFO, true, 0}, {SCHED_NORMAL, false, 2}};
	// Past the first tick the timers run in high resolution.
	ktest_tick(2);
	for (auto &c : cases) {
		injected_waits = waits_marked_idle = 0;
		ppc_md.power_save = power_save_until_next_event;
		unsigned long long elapsed = 0;
		unsigned int warnings = ktest_warning_count();
		bool fixed = c.fixed_affinity;
		// Starts with each bit set, so the check for a cleared TASKF_IDLE fails if the body does
		// not get as far as storing the flags.
		unsigned int flags_after = ~0u;
		ktest_task_spec spec;
		spec.name = "injector";
		spec.policy = c.policy;
		struct task_struct *t = ktest_task_create(spec, [&] {
			if (fixed)
				current->flags |= TASKF_NO_SETAFFINITY;
			unsigned long long start = ktest_clock_ns();
			// Asks for 2 ms, a fifth of a 10 ms tick. The bounds of 2.0 and 2.1 ms below would
			// catch an end rounded to the tick.
			play_idle_precise(2000000, 0);
			elapsed = ktest_clock_ns() - start;
			flags_after = current->flags;
		});
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_GE(elapsed, 2000000ULL) << c.policy;
		EXPECT_LT(elapsed, 2100000ULL) << c.policy;
		EXPECT_GT(injected_waits, 0);
		EXPECT_EQ(waits_marked_idle, injected_waits) << "the idle flag is set through every wait";
		EXPECT_FALSE(flags_after & TASKF_IDLE) << "and cleared at the end";
		EXPECT_EQ(ktest_warning_count() - warnings, c.warnings) << c.policy;
	}
}
