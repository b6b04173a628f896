// The spurious-interrupt detector: the stuck-line window, spacing of
// unhandled interrupts, purely threaded lines, bogus results and the poller
// that keeps a disabled line serviced.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/fake_pic.h"

#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/sprintf.h>
#include <zelvo/init.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

#include "../../../kernel/irq/internals.h"

namespace {

// Cookie shared between a test and its handlers: the test sets the results to return, and the
// handlers count their runs. pic is borrowed from the fixture, and hw names the input they drop.
struct device_state {
	fake_pic *pic = nullptr;
	unsigned int hw = 0;
	int runs = 0, thread_runs = 0;
	irqreturn_t ret = IRQ_RET_HANDLED;
	irqreturn_t thread_ret = IRQ_RET_HANDLED;
};

irqreturn_t level_handler(int, void *cookie)
{
	auto *dev = static_cast<device_state *>(cookie);
	dev->runs++;
	// A handler that asks for its thread leaves the input raised; level_thread drops it when it
	// runs.
	if (dev->ret != IRQ_WAKE_THREAD)
		dev->pic->drop(dev->hw);
	return dev->ret;
}

irqreturn_t level_thread(int, void *cookie)
{
	auto *dev = static_cast<device_state *>(cookie);
	dev->thread_runs++;
	dev->pic->drop(dev->hw);
	return dev->thread_ret;
}

class IrqSpurious : public ::testing::Test {
protected:
	std::unique_ptr<fake_pic> pic;
	device_state dev;

	void SetUp() override
	{
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_kthreadd_start();
		pic = std::make_unique<fake_pic>(0xf0300000, 16);
		pic->flow = handle_fasteoi_irq;
		dev.pic = pic.get();
	}
	void TearDown() override
	{
		// Tasks get to finish while the pic still exists. After the reset, rcu_barrier waits for
		// the RCU callbacks queued so far, so that they do not run on into the next test.
		ktest_run_tasks();
		pic.reset();
		rcu_barrier();
	}
	// Maps a pic input and makes it the one the handlers drop. dev.hw holds a single input, so a
	// second call in one test would redirect the drops of the first line.
	unsigned int line(unsigned int hw)
	{
		unsigned int virq = irq_create_mapping(pic->domain, hw);
		EXPECT_GT(virq, 0u);
		pic->type[hw] = 1;
		dev.hw = hw;
		return virq;
	}
	// Feeds the detector n results as the flow handlers would.
	static void note(struct irq_desc *desc, irqreturn_t ret, unsigned int n)
	{
		unsigned long flags;
		// Interrupts stay off across the calls, as they are when a flow handler reports a result.
		// No tick is run in between, so the spacing rule does not restart the count.
		local_irq_save(flags);
		for (unsigned int i = 0; i < n; i++)
			irq_note_result(desc, ret);
		local_irq_restore(flags);
	}
	static std::string text(const char *fmt, unsigned int irq)
	{
		char buf[128];
		snprintf(buf, sizeof(buf), fmt, irq);
		return buf;
	}
};

TEST_F(IrqSpurious, a_line_is_disabled_only_past_99900_unhandled_in_a_window)
{
	unsigned int irq = line(1);
	ASSERT_EQ(request_irq(irq, level_handler, IRQREQ_SHARED, "stuck", &dev), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);

	KlogCapture log;
	// 99900 + 100 = 100000 results fill one window. 99900 unhandled ones are still tolerated, so
	// the line stays on and the count returns to 0.
	note(desc, IRQ_RET_NONE, 99900);
	note(desc, IRQ_RET_HANDLED, 100);
	EXPECT_FALSE(desc->core_state & IRQS_SPURIOUS_OFF);
	EXPECT_EQ(desc->unhandled_count, 0u) << "the window ended and starts afresh";
	EXPECT_FALSE(log.contains("nobody cared"));

	// The limit is passed here already, yet the verdict waits for the end of the window: after
	// 99901 + 98 = 99999 results nothing happens, and the next one, though handled, disables the
	// line.
	note(desc, IRQ_RET_NONE, 99901);
	note(desc, IRQ_RET_HANDLED, 98);
	EXPECT_FALSE(desc->core_state & IRQS_SPURIOUS_OFF) << "one short of the window";
	note(desc, IRQ_RET_HANDLED, 1);
	EXPECT_TRUE(desc->core_state & IRQS_SPURIOUS_OFF);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));

	std::vector<std::string> t = log.texts();
	// Gives the index of the first message containing needle, or -1, so that comparing indexes
	// checks the order of the report.
	auto at = [&](const std::string &needle) {
		for (size_t i = 0; i < t.size(); i++)
			if (t[i].find(needle) != std::string::npos)
				return (int)i;
		return -1;
	};
	int cared = at(text("irq %u: nobody cared (try booting with the \"irqpoll\" option)", irq));
	int handlers = at("handlers:");
	int entry = handlers + 1;
	int disabling = at(text("Disabling IRQ #%u", irq));
	// Once this one is known to be present, the order checks below also catch a missing message,
	// because its index of -1 would be too small.
	ASSERT_GE(cared, 0) << log.joined();
	EXPECT_LT(cared, handlers);
	EXPECT_LT(handlers, entry);
	EXPECT_EQ(t[(size_t)entry].rfind("[<", 0), 0u) << t[(size_t)entry];
	EXPECT_LT(entry, disabling);
	EXPECT_EQ(log.lines()[(size_t)disabling].level, 0) << "emergency level";

	// The poller services the disabled line every 10 ticks (timers never
	// fire early, so each period ends on the tick after).
	pic->raise(1);
	EXPECT_EQ(dev.runs, 0);
	pic->drop(1);
	// The input is low again, so the runs counted from here come from the poller. Its period of 10
	// ends on tick 11: no run after 10 ticks, one after 11, a second after 22.
	ktest_tick(10);
	EXPECT_EQ(dev.runs, 0);
	ktest_tick(1);
	EXPECT_EQ(dev.runs, 1);
	ktest_tick(11);
	EXPECT_EQ(dev.runs, 2);

	// Another shared handler gives the line one more chance.
	device_state other = dev;
	// The copy has its own address, which lets free_irq tell the two shared actions apart. Adding
	// it undoes the disable, so depth goes from 1 back to 0.
	ASSERT_EQ(request_irq(irq, level_handler, IRQREQ_SHARED, "second", &other), 0);
	EXPECT_FALSE(desc->core_state & IRQS_SPURIOUS_OFF);
	EXPECT_EQ(desc->depth, 0u);
	free_irq(irq, &other);
	free_irq(irq, &dev);
}

TEST_F(IrqSpurious, unhandled_interrupts_more_than_10_ticks_apart_never_accumulate)
{
	unsigned int irq = line(2);
	ASSERT_EQ(request_irq(irq, level_handler, 0, "sparse", &dev), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);
	dev.ret = IRQ_RET_NONE;

	for (int i = 0; i < 3; i++) {
		// The handler drops the input even when it claims nothing, so the line does not stay
		// raised. With 11 ticks in between, each unhandled interrupt restarts the count at 1.
		pic->raise(2);
		EXPECT_EQ(desc->unhandled_count, 1u) << i;
		ktest_tick(11);
	}
	// Ten ticks apart is close enough to count.
	ktest_tick(10);
	// The last 11 ticks of the loop and the 10 above make a gap of 21, so the count restarts at 1.
	// The next interrupt comes after only 10 and makes it 2.
	pic->raise(2);
	EXPECT_EQ(desc->unhandled_count, 1u);
	ktest_tick(10);
	pic->raise(2);
	EXPECT_EQ(desc->unhandled_count, 2u);
	free_irq(irq, &dev);
}

TEST_F(IrqSpurious, a_purely_threaded_line_is_judged_by_its_thread)
{
	unsigned int irq = line(3);
	// Without a primary handler the thread does all the work. Oneshot keeps the level line masked
	// until the thread has dropped it.
	ASSERT_EQ(request_threaded_irq(irq, nullptr, level_thread, IRQREQ_ONESHOT, "threaded", &dev), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);

	for (int i = 0; i < 50; i++) {
		pic->raise(3);
		ktest_run_tasks();
	}
	EXPECT_EQ(dev.thread_runs, 50);
	EXPECT_EQ(desc->unhandled_count, 0u);
	EXPECT_EQ(desc->window_count, 0u);

	// A thread that claims nothing is counted, one interrupt late.
	dev.thread_ret = IRQ_RET_NONE;
	for (int i = 0; i < 5; i++) {
		pic->raise(3);
		ktest_run_tasks();
	}
	// An interrupt is judged by what the thread returned for the one before. The first of the five
	// still sees a handled result, the other four see IRQ_RET_NONE, and the fifth result waits for
	// an interrupt that never comes.
	EXPECT_EQ(desc->unhandled_count, 4u);
	free_irq(irq, &dev);
}

TEST_F(IrqSpurious, bogus_results_are_reported_a_hundred_times_and_not_counted)
{
	unsigned int irq = line(4);
	ASSERT_EQ(request_irq(irq, level_handler, 0, "bogus", &dev), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);

	std::string want = text("irq event %u: bogus return value 4", irq);
	{
		KlogCapture log;
		note(desc, 4, 1);
		EXPECT_TRUE(log.contains(want)) << log.joined();
	}
	// 1 + 99 = 100 reports use up the budget, so the 50 results noted under the new capture must
	// be silent.
	note(desc, 4, 99);
	KlogCapture log;
	note(desc, 4, 50);
	EXPECT_FALSE(log.contains("bogus")) << "the budget of 100 is spent";
	EXPECT_EQ(desc->unhandled_count, 0u);
	free_irq(irq, &dev);
}

TEST_F(IrqSpurious, with_noirqdebug_a_new_line_is_never_judged)
{
	unsigned int irq = line(5);
	noirqdebug = true;
	ASSERT_EQ(request_irq(irq, level_handler, 0, "quiet", &dev), 0);
	// Restored before the first interrupt, which shows that the choice was taken over into the
	// descriptor as IRQ_NODEBUG at request time and that the global no longer matters to this
	// line.
	noirqdebug = false;
	struct irq_desc *desc = irq_desc_lookup(irq);
	EXPECT_TRUE(desc->status & IRQ_NODEBUG);
	dev.ret = IRQ_RET_NONE;
	for (int i = 0; i < 20; i++)
		pic->raise(5);
	EXPECT_EQ(desc->unhandled_count, 0u);
	free_irq(irq, &dev);
	// Cleared by hand so that the flag does not outlast the test on this descriptor.
	desc->status &= ~(u32)IRQ_NODEBUG;
}

const struct setup_switch *find_switch(const char *name)
{
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, name))
			return &setup_switch_table()[i];
	return nullptr;
}

TEST(spurious_switches, each_switch_sets_its_mode_and_says_so)
{
	ktest_boot();
	struct {
		const char *name;
		int irqfixup;
		bool noirqdebug;
		std::vector<std::string> lines;
	} cases[] = {
		{"irqfixup", 1, false, {"Misrouted IRQ fixup support enabled.", "This may impact system performance."}},
		{"irqpoll", 2, false,
		 {"Misrouted IRQ fixup and polling support enabled", "This may significantly impact system performance"}},
		{"noirqdebug", 0, true, {"IRQ lockup detection disabled"}},
	};
	for (auto &tc : cases) {
		// Each row starts from the defaults; otherwise the 2 left by irqpoll would fail the
		// noirqdebug row, which expects 0.
		irqfixup = 0;
		noirqdebug = false;
		const struct setup_switch *sw = find_switch(tc.name);
		ASSERT_NE(sw, nullptr) << tc.name;
		KlogCapture log;
		EXPECT_EQ(sw->setup_func(nullptr), 1) << tc.name;
		EXPECT_EQ(irqfixup, tc.irqfixup) << tc.name;
		EXPECT_EQ(noirqdebug, tc.noirqdebug) << tc.name;
		// Comparing whole lists also fails on an extra message or a changed order.
		EXPECT_EQ(log.texts(), tc.lines) << tc.name;
	}
	irqfixup = 0;
	noirqdebug = false;

	// "threadirqs" is an early switch; the parameters carry the file's prefix.
	const struct setup_switch *sw = find_switch("threadirqs");
	ASSERT_NE(sw, nullptr);
	EXPECT_EQ(sw->early, 1);
	int params = 0;
	for (unsigned int i = 0; i < builtin_param_count(); i++) {
		const char *name = builtin_param_table()[i].name;
		if (!strcmp(name, "spurious.irqfixup") || !strcmp(name, "spurious.noirqdebug")) {
			EXPECT_EQ(builtin_param_table()[i].perm, 0644) << name;
			params++;
		}
	}
	EXPECT_EQ(params, 2);
}

} // namespace
