#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/interrupt.h>
#include <zelvo/bottom_half.h>
#include <zelvo/spinlock.h>
#include <zelvo/preempt.h>

static int runs;
static int count_at_run;
static void handler(struct softirq_action *) { runs++, count_at_run = preempt_count(); }
static void leaky_handler(struct softirq_action *) { local_bh_disable(); }

TEST(softirq, bottom_half_forms_count_512_and_run_pending_at_zero)
{
	softirq_set_handler(HI_SOFTIRQ, handler);
	runs = 0;
	spinlock_t lock = {};
	spin_lock_bh(&lock);
	EXPECT_EQ(preempt_count(), 0x200);
	local_bh_disable();
	EXPECT_EQ(preempt_count(), 0x400);
	softirq_raise(HI_SOFTIRQ);
	local_bh_enable();
	EXPECT_EQ(runs, 0) << "still disabled one level down";
	EXPECT_EQ(preempt_count(), 0x200);
	spin_unlock_bh(&lock);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(count_at_run, 0x101) << "the serving bit, and the last unit of the enable still held";
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST(softirq, interrupt_saving_locks_mask_and_restore)
{
	spinlock_t lock = {};
	unsigned long flags;
	local_irq_enable();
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

TEST(softirq, a_handler_that_changes_the_count_is_reported)
{
	softirq_set_handler(TASKLET_SOFTIRQ, leaky_handler);
	KlogCapture log;
	softirq_raise(TASKLET_SOFTIRQ);
	softirq_run_now();
	EXPECT_TRUE(log.contains("softirq: huh, entered softirq 6 TASKLET"));
	EXPECT_EQ(preempt_count(), 0) << "the count is restored";
}

TEST(softirq, nothing_runs_in_hard_interrupt_context_until_its_exit)
{
	softirq_set_handler(HI_SOFTIRQ, handler);
	runs = 0;
	hardirq_enter();
	EXPECT_TRUE(in_hardirq());
	softirq_raise(HI_SOFTIRQ);
	softirq_run_now();
	EXPECT_EQ(runs, 0);
	hardirq_exit();
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(in_interrupt());
}
