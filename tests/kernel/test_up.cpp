// Cross-calls on the one processor: run at once with interrupts off, or
// refused for any other processor.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/smp.h>
#include <zelvo/cpumask.h>
#include <zelvo/irqflags.h>

namespace {

struct call_log {
	int calls;
	bool irqs_off;
};

void record(void *info)
{
	auto *l = (call_log *)info;
	l->calls++;
	l->irqs_off = irqs_disabled();
}

TEST(up, calls_run_here_with_interrupts_off)
{
	ktest_boot();
	call_log l = {};

	EXPECT_EQ(smp_call_function_single(1, record, &l, 1), -ENXIO);
	EXPECT_EQ(l.calls, 0);
	EXPECT_EQ(smp_call_function_single(0, record, &l, 0), 0);
	EXPECT_EQ(l.calls, 1);
	EXPECT_TRUE(l.irqs_off);
	EXPECT_FALSE(irqs_disabled());

	call_single_data_t csd = {};
	csd.func = record;
	csd.info = &l;
	EXPECT_EQ(smp_call_function_single_async(0, &csd), 0);
	EXPECT_EQ(l.calls, 2);

	// The previous state comes back: a caller with interrupts off keeps them off.
	unsigned long flags;
	local_irq_save(flags);
	EXPECT_EQ(smp_call_function_single(0, record, &l, 1), 0);
	EXPECT_TRUE(irqs_disabled());
	local_irq_restore(flags);
	EXPECT_EQ(l.calls, 3);
}

TEST(up, each_cpu_calls_follow_the_condition_and_the_mask)
{
	ktest_boot();
	call_log l = {};
	struct cpumask none = {}, only0 = {}, only1 = {};
	cpumask_set_cpu(0, &only0);
	cpumask_set_cpu(1, &only1);
	static int asked_cpu;
	auto yes = [](int cpu, void *) { asked_cpu = cpu; return true; };
	auto no = [](int, void *) { return false; };

	struct {
		smp_cond_func_t cond;
		const struct cpumask *mask;
		int calls;
	} cases[] = {
		{nullptr, &only0, 1}, {yes, &only0, 1}, {no, &only0, 0}, {nullptr, &none, 0}, {yes, &only1, 0},
	};
	for (auto &c : cases) {
		l = {};
		asked_cpu = -1;
		on_each_cpu_cond_mask(c.cond, record, &l, true, c.mask);
		EXPECT_EQ(l.calls, c.calls);
		if (c.calls)
			EXPECT_TRUE(l.irqs_off);
	}
	on_each_cpu_cond_mask(yes, record, &l, true, &only0);
	EXPECT_EQ(asked_cpu, 0);

	// On a processor: in the caller's context, interrupts as they are.
	auto ret_state = [](void *) -> int { return irqs_disabled() ? 1 : 2; };
	EXPECT_EQ(smp_call_on_cpu(0, ret_state, nullptr, false), 2);
	EXPECT_EQ(smp_call_on_cpu(1, ret_state, nullptr, true), -ENXIO);
}

} // namespace
