// Interrupt-context work: queueing twice, running from the work interrupt
// in hard-interrupt context, self-requeueing, lazy items waiting for the
// tick, and waiting for an item with interrupts enabled or disabled.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <arch/host_irq.h>
#include <zelvo/irq_work.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>

namespace {

int runs;
bool hard_at_run, irqs_off_at_run;
void count(struct irq_work *)
{
	runs++;
	hard_at_run = in_hardirq();
	irqs_off_at_run = irqs_disabled();
}

class IrqWork : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot();
		runs = 0;
	}
	void TearDown() override { EXPECT_EQ(host_irq_held_count(), 0u); }
};

TEST_F(IrqWork, queued_twice_before_the_interrupt_runs_once)
{
	struct irq_work w = IRQ_WORK_INIT(count);

	local_irq_disable();
	EXPECT_TRUE(irq_work_queue(&w));
	EXPECT_FALSE(irq_work_queue(&w));
	EXPECT_EQ(atomic_read(&w.flags), IRQW_PENDING | IRQW_BUSY | IRQW_TYPE_IRQ_WORK);
	EXPECT_TRUE(host_irq_is_held(&host_irq_work_source)) << "the work interrupt waits for the enable";
	EXPECT_EQ(runs, 0);
	local_irq_enable();
	EXPECT_EQ(runs, 1);
	EXPECT_TRUE(hard_at_run);
	EXPECT_TRUE(irqs_off_at_run);
	EXPECT_FALSE(irq_work_is_busy(&w));

	// With interrupts enabled the interrupt comes at once.
	EXPECT_TRUE(irq_work_queue(&w));
	EXPECT_EQ(runs, 2);
}

struct irq_work requeue;
int requeue_runs;
void requeue_once(struct irq_work *w)
{
	if (++requeue_runs == 1)
		irq_work_queue(w);
}

TEST_F(IrqWork, an_item_that_requeues_itself_runs_at_the_next_interrupt)
{
	init_irq_work(&requeue, requeue_once);
	requeue_runs = 0;

	local_irq_disable();
	irq_work_queue(&requeue);
	// The work interrupt, as the processor would take it.
	hardirq_enter();
	irq_work_run();
	hardirq_exit();
	EXPECT_EQ(requeue_runs, 1);
	EXPECT_TRUE(irq_work_is_pending(&requeue));
	EXPECT_TRUE(irq_work_is_busy(&requeue)) << "queued again by itself: still busy";
	local_irq_enable();
	EXPECT_EQ(requeue_runs, 2);
	EXPECT_FALSE(irq_work_is_busy(&requeue));
}

TEST_F(IrqWork, a_lazy_item_raises_nothing_and_runs_at_the_tick)
{
	struct irq_work w = IRQ_WORK_INIT_LAZY(count);

	EXPECT_TRUE(irq_work_queue(&w));
	EXPECT_EQ(host_irq_held_count(), 0u);
	EXPECT_EQ(runs, 0);
	local_irq_disable();
	local_irq_enable();
	EXPECT_EQ(runs, 0);
	ktest_tick(1);
	EXPECT_EQ(runs, 1);
	EXPECT_TRUE(hard_at_run);
	EXPECT_FALSE(irq_work_is_busy(&w));
}

struct irq_work self_sync;
void syncs_itself(struct irq_work *w)
{
	runs++;
	irq_work_sync(w);
}

TEST_F(IrqWork, sync_never_spins_with_interrupts_disabled)
{
	ktest_expect_warning("kernel/irq_work.cpp:");
	struct irq_work w = IRQ_WORK_INIT(count);
	irq_work_sync(&w);

	// Pending while the interrupt cannot come: the lists are run here.
	local_irq_disable();
	irq_work_queue(&w);
	irq_work_sync(&w);
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(irq_work_is_busy(&w));
	local_irq_enable();
	EXPECT_EQ(runs, 1) << "the interrupt finds nothing left";

	// Waiting for itself from inside: warned once, and it returns.
	init_irq_work(&self_sync, syncs_itself);
	KlogCapture log;
	irq_work_queue(&self_sync);
	irq_work_queue(&self_sync);
	EXPECT_EQ(runs, 3);
	size_t reports = 0;
	for (const auto &t : log.texts())
		reports += t.find("busy, and cannot be waited for here") != std::string::npos;
	EXPECT_EQ(reports, 1u) << log.joined();
}

TEST_F(IrqWork, running_a_list_with_interrupts_enabled_is_a_bug)
{
	ktest_expect_warning("kernel/irq_work.cpp:");
	struct irq_work w = IRQ_WORK_INIT_LAZY(count);
	irq_work_queue(&w);
	EXPECT_TRUE(ktest_catch_panic([] { irq_work_run_lazy(); }));
	local_irq_enable();
	ktest_tick(1);
	EXPECT_EQ(runs, 1);
}

} // namespace
