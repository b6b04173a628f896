// Interrupt descriptors: the preallocated lines, range allocation and its
// errors, freeing after a grace period, the entry points into the flow
// handler, the default flow handler's report and the action loop.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"

#include <zelvo/irqdesc.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/gfp.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>

#include "../../../kernel/irq/internals.h"

namespace {

std::string early_log;

class IrqDesc : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Only the first call in the process boots; later ones return here, so early_log keeps the
		// text of that one start-up.
		static bool booted;
		if (booted)
			return;
		booted = true;
		ktest_boot();
		// Capturing begins after the general boot, so early_log holds just what the interrupt
		// start-up prints.
		KlogCapture log;
		ktest_boot_irq();
		early_log = log.joined();
	}
};

// Counts matching lines, not matches: a line holding the needle twice adds one.
int count_lines(const KlogCapture &log, const std::string &needle)
{
	int n = 0;
	for (const auto &t : log.texts())
		n += t.find(needle) != std::string::npos;
	return n;
}

TEST_F(IrqDesc, start_up_preallocates_sixteen_disabled_lines)
{
	EXPECT_NE(early_log.find("NR_IRQS: 512, nr_irqs: 512, preallocated irqs: 16"), std::string::npos);
	EXPECT_EQ(nr_irqs, 512u);
	for (unsigned int irq = 0; irq < 16; irq++)
		ASSERT_NE(irq_desc_lookup(irq), nullptr) << irq;
	EXPECT_EQ(irq_desc_lookup(16), nullptr);
	// An allocated number is its own answer; with nothing allocated at or above the start, the
	// result is nr_irqs, which serves as the end mark.
	EXPECT_EQ(irq_next_allocated(3), 3u);
	EXPECT_EQ(irq_next_allocated(16), nr_irqs);

	struct irq_desc *d = irq_desc_lookup(5);
	EXPECT_EQ(d->irq_data.irq, 5u);
	EXPECT_EQ(d->irq_data.common, &d->common);
	EXPECT_EQ(irq_data_to_desc(&d->irq_data), d);
	EXPECT_STREQ(d->irq_data.chip->name, "none");
	EXPECT_EQ(d->handle_irq, handle_bad_irq);
	EXPECT_EQ(d->depth, 1u);
	EXPECT_EQ(d->status, (u32)IRQ_NOREQUEST);
	EXPECT_EQ(d->common.line_state, (u32)(IRQLS_DISABLED | IRQLS_MASKED));
	EXPECT_EQ(d->owner, nullptr);
}

TEST_F(IrqDesc, range_allocation_results)
{
	// The rows run in order on one table: the first leaves 16 to 19 allocated, and the second
	// needs 18 taken to get -EEXIST.
	struct {
		int irq;
		unsigned int from, cnt;
		int want;
	} cases[] = {
		{-1, 1, 4, 16},                   // the first gap of four above 0..15
		{18, 18, 1, -EEXIST},             // inside the range just made
		{3, 4, 1, -EINVAL},               // a fixed number below from
		{-1, 1, 0, -EINVAL},              // nothing asked
		{-1, 0x7ffffff0, 0x20, -ENOSPC},  // beyond the number space
		{0x7fffffff, 0, 1, -ENOMEM},      // the range end overflows
	};
	for (auto &c : cases)
		EXPECT_EQ(__irq_alloc_descs(c.irq, c.from, c.cnt, NUMA_NO_NODE, nullptr, nullptr), c.want)
			<< c.irq << " " << c.from << " " << c.cnt;
	EXPECT_EQ(nr_irqs, 512u) << "20 does not exceed it";
	EXPECT_EQ(irq_next_allocated(16), 16u);
	irq_free_descs(16, 4);
	EXPECT_EQ(irq_desc_lookup(16), nullptr);
	EXPECT_EQ(irq_desc_lookup(19), nullptr);

	// Numbers beyond nr_irqs raise it, and it never shrinks.
	ASSERT_EQ(irq_alloc_descs(600, 600, 2, NUMA_NO_NODE), 600);
	EXPECT_EQ(nr_irqs, 602u);
	irq_free_descs(601, 2); // ends beyond nr_irqs: nothing is freed
	EXPECT_NE(irq_desc_lookup(601), nullptr);
	irq_free_descs(600, 2);
	EXPECT_EQ(irq_desc_lookup(600), nullptr);
	EXPECT_EQ(nr_irqs, 602u);
	EXPECT_EQ(irq_next_allocated(20), nr_irqs);
	rcu_barrier();
}

TEST_F(IrqDesc, affinity_marks_the_lines)
{
	// One entry per line, in order: the first goes to 40, the second, managed one to 41. A managed
	// line also starts out marked as shut down.
	struct irq_affinity_desc aff[2] = {{1, 0}, {1, IRQ_AFFINITY_MANAGED}};
	int irq = __irq_alloc_descs(-1, 40, 2, NUMA_NO_NODE, nullptr, aff);
	ASSERT_EQ(irq, 40);
	EXPECT_EQ(irq_desc_lookup(40)->common.line_state & ~(u32)(IRQLS_DISABLED | IRQLS_MASKED),
		  (u32)IRQLS_AFFINITY_SET);
	EXPECT_EQ(irq_desc_lookup(41)->common.line_state & ~(u32)(IRQLS_DISABLED | IRQLS_MASKED),
		  (u32)(IRQLS_AFFINITY_SET | IRQLS_MANAGED | IRQLS_MANAGED_SHUTDOWN));
	irq_free_descs(40, 2);

	// This mask has only bit 1 set, where the accepted ones had bit 0. The refusal must leave no
	// descriptor behind.
	struct irq_affinity_desc elsewhere = {2, 0};
	EXPECT_EQ(__irq_alloc_descs(-1, 40, 1, NUMA_NO_NODE, nullptr, &elsewhere), -EINVAL);
	EXPECT_EQ(irq_desc_lookup(40), nullptr);
	rcu_barrier();
}

TEST_F(IrqDesc, allocation_failures_take_back_the_whole_range)
{
	// Frees the boot left waiting for a grace period are not this test's.
	rcu_barrier();
	unsigned long live = ktest_slab_live_objects();
	bool failed = false;

	// Each round fails a later allocation. Once n passes the number of allocations the call makes,
	// it succeeds and returns 100, so the loop needs no exact count of them.
	for (unsigned long n = 1; n < 40; n++) {
		int irq;
		{
			// The inner scope ends the injected failure before the lookups and the freeing below.
			auto fail = ScopedAllocFailure::nth(n);
			irq = __irq_alloc_descs(-1, 100, 4, NUMA_NO_NODE, nullptr, nullptr);
		}
		if (irq == -ENOMEM) {
			failed = true;
			for (unsigned int i = 100; i < 104; i++)
				EXPECT_EQ(irq_desc_lookup(i), nullptr) << "failure " << n << " left " << i;
		} else {
			ASSERT_EQ(irq, 100) << n;
			irq_free_descs(100, 4);
		}
		// Descriptors are freed only after a grace period; waiting each round lets the next one
		// start from the same state.
		rcu_barrier();
	}
	// Guards against a loop in which no allocation failed, which would prove nothing about the
	// undo path.
	EXPECT_TRUE(failed);
	EXPECT_EQ(ktest_slab_live_objects(), live);
}

TEST_F(IrqDesc, a_freed_descriptor_outlives_lookups_until_the_grace_period)
{
	int irq = irq_alloc_desc_from(50, NUMA_NO_NODE);
	ASSERT_GE(irq, 50);
	struct irq_desc *d = irq_desc_lookup(irq);
	unsigned long live = ktest_slab_live_objects();
	irq_free_desc(irq);
	EXPECT_EQ(irq_desc_lookup(irq), nullptr);
	// A reader that found it before the free may still use it: nothing
	// went back to the allocator (the tree may have taken a node).
	EXPECT_GE(ktest_slab_live_objects(), live);
	// Reading d is valid only until the barrier below, which lets the descriptor's memory go.
	EXPECT_EQ(d->irq_data.irq, (u32)irq);
	rcu_barrier();
	EXPECT_LT(ktest_slab_live_objects(), live);
}

TEST_F(IrqDesc, handle_bad_irq_counts_and_reports)
{
	struct irq_desc *d = irq_desc_lookup(7);
	u32 sum = kstat.irqs_sum;
	KlogCapture log;

	EXPECT_EQ(generic_handle_irq(7), 0);
	EXPECT_EQ(d->total_count, 1u);
	EXPECT_EQ(irq_total_count(7), 1u);
	EXPECT_EQ(kstat.irqs_sum, sum + 1);
	auto lines = log.lines();
	ASSERT_GE(lines.size(), 6u);
	// rfind with position 0 matches only at the start of the text, so this is a prefix test that
	// leaves the rest of the line open.
	EXPECT_EQ(lines[0].text.rfind("irq 7, desc: ", 0), 0u) << lines[0].text;
	EXPECT_NE(lines[0].text.find(", depth: 1, count: 0, unhandled: 0"), std::string::npos);
	EXPECT_EQ(lines[1].text.rfind("->handle_irq():  ", 0), 0u);
	EXPECT_EQ(lines[2].text.rfind("->irq_data.chip(): ", 0), 0u);
	EXPECT_EQ(lines[3].text.rfind("->action(): ", 0), 0u);
	EXPECT_EQ(lines[4].text, " IRQ_NOREQUEST set");
	EXPECT_EQ(lines.back().text, "unexpected IRQ trap at vector 07");
	EXPECT_EQ(lines.back().level, 2);

	// The report is limited to five in five seconds; the count is not.
	for (int i = 0; i < 6; i++)
		generic_handle_irq(7);
	// One call above and six here make seven: five full reports, but seven trap messages and a
	// total of seven.
	EXPECT_EQ(count_lines(log, "irq 7, desc: "), 5);
	EXPECT_EQ(count_lines(log, "unexpected IRQ trap at vector 07"), 7);
	EXPECT_EQ(d->total_count, 7u);

	// No line, nothing counted.
	sum = kstat.irqs_sum;
	EXPECT_EQ(generic_handle_irq(300), -EINVAL);
	EXPECT_EQ(irq_total_count(300), 0u);
	EXPECT_EQ(kstat.irqs_sum, sum);
}

// Actions on a preallocated line with the dummy chip and the simple flow.
int runs;
// Written by handled() on entry, so a test can see in what state the action loop called it.
bool irqs_were_disabled;
irqreturn_t handled(int, void *) { runs++; irqs_were_disabled = irqs_disabled(); return IRQ_RET_HANDLED; }
irqreturn_t wakes(int, void *) { return IRQ_WAKE_THREAD; }
irqreturn_t enables(int, void *) { local_irq_enable(); return IRQ_RET_NONE; }

// Zeroed fields mean no next action and no thread. The result is a copy, so callers link and
// attach it only once it sits in its own variable.
struct irqaction make_action(irq_handler_t handler, const char *name)
{
	struct irqaction a = {};
	a.handler = handler;
	a.name = name;
	return a;
}

class IrqActions : public IrqDesc {
protected:
	struct irq_desc *d = nullptr;
	void SetUp() override
	{
		IrqDesc::SetUp();
		irq_set_chip_and_handler(9, &dummy_irq_chip, handle_simple_irq);
		d = irq_desc_lookup(9);
		unsigned long flags;
		local_irq_save(flags);
		// Activation comes before start-up, and both run with interrupts disabled.
		irq_mark_activated(d);
		irq_line_startup(d, false, false);
		local_irq_restore(flags);
		runs = 0;
	}
	void TearDown() override
	{
		// The test's actions were locals and are gone by now, so the line must drop its pointer to
		// them.
		d->action = nullptr;
		irq_set_chip_and_handler(9, nullptr, nullptr);
	}
};

TEST_F(IrqActions, results_are_ored_and_a_missing_thread_is_reported_once)
{
	struct irqaction first = make_action(wakes, "waker");
	struct irqaction second = make_action(handled, "second");
	first.next = &second;
	d->action = &first;
	KlogCapture log;

	unsigned long flags;
	// Calling the action loop directly skips the entry points, so the test itself must disable
	// interrupts, which the loop expects to find off after each handler.
	local_irq_save(flags);
	EXPECT_EQ(irq_run_actions(d), IRQ_WAKE_THREAD | IRQ_RET_HANDLED);
	EXPECT_EQ(irq_run_actions(d), IRQ_WAKE_THREAD | IRQ_RET_HANDLED);
	local_irq_restore(flags);
	EXPECT_EQ(runs, 2);
	EXPECT_EQ(count_lines(log, "IRQ 9 device waker returned IRQ_WAKE_THREAD but no thread function available."), 1);
	// This bit in the action is what keeps the second pass from repeating the message.
	EXPECT_TRUE(first.thread_bits & IRQTHR_WARNED);
}

TEST_F(IrqActions, waking_a_thread_marks_it_once_and_skips_an_exiting_one)
{
	struct task_struct *thread = ktest_sleeping_task("irq/9");
	struct irqaction a = make_action(wakes, "threaded");
	a.thread_handler = wakes;
	a.thread = thread;
	// Waking the thread ORs this bit into the line's oneshot_mask, which is how 0x4 turns up there
	// below.
	a.oneshot_bit = 0x4;
	d->action = &a;

	EXPECT_EQ(generic_handle_irq_safe(9), 0);
	EXPECT_EQ(thread->state, (unsigned int)TASK_RUNNING);
	EXPECT_TRUE(a.thread_bits & IRQTHR_RUN);
	EXPECT_EQ(d->oneshot_mask, 0x4ul);
	EXPECT_EQ(atomic_read(&d->active_threads), 1);
	// Still marked to run: no second count.
	EXPECT_EQ(generic_handle_irq_safe(9), 0);
	EXPECT_EQ(atomic_read(&d->active_threads), 1);

	// With the run mark left set, the next call would skip the wake for that reason alone;
	// clearing it leaves the exiting flag as the only cause.
	a.thread_bits = 0;
	thread->flags |= TASKF_EXITING;
	EXPECT_EQ(generic_handle_irq_safe(9), 0);
	EXPECT_EQ(a.thread_bits, 0ul);
	EXPECT_EQ(atomic_read(&d->active_threads), 1);
	// No real thread runs here to lower the count or clear the mask, so both are reset by hand.
	atomic_set(&d->active_threads, 0);
	d->oneshot_mask = 0;
	thread->flags &= ~TASKF_EXITING;
	ktest_task_finish(thread);
}

TEST_F(IrqActions, a_handler_that_enables_interrupts_is_warned_and_they_go_off_again)
{
	struct irqaction first = make_action(enables, "rude");
	struct irqaction second = make_action(handled, "after");
	first.next = &second;
	d->action = &first;
	KlogCapture log;

	EXPECT_EQ(generic_handle_irq_safe(9), 0);
	EXPECT_EQ(runs, 1);
	// The first action left interrupts enabled, so the loop must have disabled them again before
	// calling the second.
	EXPECT_TRUE(irqs_were_disabled) << "the next action runs with interrupts disabled";
	EXPECT_FALSE(irqs_disabled()) << "the caller's state is restored";
	EXPECT_TRUE(log.contains("irq 9 handler ")) << log.joined();
	EXPECT_TRUE(log.contains(" enabled interrupts"));
}

TEST_F(IrqActions, a_hard_interrupt_only_line_refuses_other_contexts)
{
	struct irqaction a = make_action(handled, "hard");
	d->action = &a;
	irq_line_state_set(d, IRQLS_HARDIRQ_ONLY);
	KlogCapture log;

	// Called from the test's task context, not from a hard interrupt, so the flow is refused
	// before any action runs.
	EXPECT_EQ(generic_handle_irq(9), -1);
	EXPECT_EQ(runs, 0);
	EXPECT_EQ(ktest_warning_count() > 0, true);
	EXPECT_TRUE(log.contains("WARNING:"));

	unsigned long flags;
	local_irq_save(flags);
	// Marks the context as a hard interrupt, which is what the same call needs to be accepted.
	hardirq_enter();
	EXPECT_EQ(generic_handle_irq(9), 0);
	hardirq_exit();
	local_irq_restore(flags);
	EXPECT_EQ(runs, 1);
	irq_line_state_clear(d, IRQLS_HARDIRQ_ONLY);
}

} // namespace
