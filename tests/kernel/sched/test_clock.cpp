#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/jump_label.h>
#include <zelvo/irqflags.h>
#include <zelvo/timekeeping.h>

// One program: the clock starts once, so the test before it sees it stopped.
TEST(sched_clock, reads_zero_until_started_and_never_moves_back)
{
	ktest_boot();
	unsigned long flags;

	ktest_clock_advance_ns(5000000);
	ASSERT_GT(sched_clock(), 0u);
	local_irq_save(flags);
	run_queue_clock_update(&runqueue);
	local_irq_restore(flags);
	EXPECT_EQ(sched_clock_gated(), 0u);
	EXPECT_EQ(runqueue.clock_ns, 0u);
	EXPECT_EQ(runqueue.task_clock_ns, 0u);

	{
		// Started before the static-key machinery is declared ready: warned, and it still starts.
		KlogCapture log;
		static_key_initialized = false;
		sched_clock_start();
		EXPECT_TRUE(log.contains("static_key_fast_inc_not_disabled(): static key '"));
		EXPECT_TRUE(log.contains("used before call to jump_label_init()"));
		EXPECT_FALSE(irqs_disabled());
	}
	EXPECT_EQ(sched_clock_gated(), sched_clock());

	local_irq_save(flags);
	run_queue_clock_update(&runqueue);
	u64 clock = runqueue.clock_ns, task_clock = runqueue.task_clock_ns;
	EXPECT_EQ(clock, sched_clock());
	EXPECT_EQ(task_clock, sched_clock()) << "both advance by the same deltas";
	// A clock that reads smaller than the stored value changes nothing.
	runqueue.clock_ns = clock + 1000;
	run_queue_clock_update(&runqueue);
	EXPECT_EQ(runqueue.clock_ns, clock + 1000);
	EXPECT_EQ(runqueue.task_clock_ns, task_clock);
	runqueue.clock_ns = clock;
	ktest_clock_advance_ns(2000);
	run_queue_clock_update(&runqueue);
	EXPECT_EQ(runqueue.task_clock_ns - task_clock, 2000u);
	local_irq_restore(flags);
}
