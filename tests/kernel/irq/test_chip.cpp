// Flow handlers and chip binding, driven through a register-level fake
// controller whose output interrupts the processor: level and edge lines
// taken while disabled, resends, oneshot lines, trigger setting, the
// settings word, chained lines and the flows' accounting.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/fake_pic.h"

#include <zelvo/irqdesc.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>

#include "../../../kernel/irq/internals.h"
#include "support/kwarn.h"

namespace {

struct device_state {
	fake_pic *pic = nullptr;
	unsigned int hw = 0;
	int runs = 0;
	// Level devices drop their line once serviced.
	bool drop = true;
	irqreturn_t ret = IRQ_RET_HANDLED;
	std::function<void()> during;
};

irqreturn_t device_handler(int, void *cookie)
{
	auto *dev = static_cast<device_state *>(cookie);
	dev->runs++;
	if (dev->during)
		dev->during();
	if (dev->drop)
		dev->pic->drop(dev->hw);
	return dev->ret;
}

class IrqChip : public ::testing::Test {
protected:
	std::unique_ptr<fake_pic> pic;
	device_state dev;
	struct irqaction action = {};

	void SetUp() override
	{
		ktest_boot_irq();
		pic = std::make_unique<fake_pic>(0xf0100000, 16);
		dev.pic = pic.get();
		ASSERT_FALSE(irqs_disabled());
	}
	void TearDown() override
	{
		pic.reset();
		rcu_barrier();
	}

	// Maps hw with the given flow and trigger and starts the line with one
	// action, as installing the first handler does.
	struct irq_desc *line(unsigned int hw, irq_flow_handler_t flow, unsigned int type)
	{
		pic->flow = flow;
		unsigned int virq = irq_create_mapping(pic->domain, hw);
		EXPECT_GT(virq, 0u);
		struct irq_desc *desc = irq_desc_lookup(virq);
		if (type)
			EXPECT_EQ(irq_set_irq_type(virq, type), 0);
		dev.hw = hw;
		action.handler = device_handler;
		action.cookie = &dev;
		action.name = "dev";
		desc->action = &action;
		unsigned long flags;
		local_irq_save(flags);
		irq_mark_activated(desc);
		irq_line_startup(desc, true, false);
		local_irq_restore(flags);
		pic->take_ops();
		return desc;
	}
	static void with_irqs_off(const std::function<void()> &fn)
	{
		unsigned long flags;
		local_irq_save(flags);
		fn();
		local_irq_restore(flags);
	}
};

TEST_F(IrqChip, a_level_interrupt_on_a_disabled_line_stays_masked_and_is_never_resent)
{
	struct irq_desc *desc = line(3, handle_level_irq, IRQ_TYPE_LEVEL_HIGH);
	EXPECT_TRUE(desc->status & IRQ_LEVEL);

	// Disabling is lazy: the line stays unmasked until an interrupt comes.
	with_irqs_off([&] { irq_line_disable(desc); });
	EXPECT_EQ(pic->take_ops(), "");
	pic->raise(3);
	EXPECT_EQ(pic->take_ops(), "mask 3, ack 3");
	EXPECT_EQ(dev.runs, 0);
	EXPECT_TRUE(desc->core_state & IRQS_PENDING);
	EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	EXPECT_EQ(desc->total_count, 0u);

	// Enabling unmasks; the line, still asserted, interrupts again by itself.
	with_irqs_off([&] {
		irq_line_enable(desc);
		EXPECT_EQ(irq_resend_check(desc, false), -EINVAL);
		EXPECT_FALSE(desc->core_state & IRQS_PENDING);
	});
	EXPECT_EQ(pic->take_ops(), "unmask 3, mask 3, ack 3, unmask 3");
	EXPECT_EQ(dev.runs, 1);
	EXPECT_EQ(desc->total_count, 1u);
	EXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
}

TEST_F(IrqChip, an_edge_on_a_disabled_line_is_resent_only_through_retrigger)
{
	struct irq_desc *desc = line(4, handle_edge_irq, IRQ_TYPE_EDGE_RISING);

	with_irqs_off([&] { irq_line_disable(desc); });
	pic->raise(4);
	EXPECT_EQ(pic->take_ops(), "mask 4, ack 4");
	EXPECT_EQ(dev.runs, 0);
	EXPECT_TRUE(desc->core_state & IRQS_PENDING);

	with_irqs_off([&] {
		irq_line_enable(desc);
		EXPECT_EQ(irq_resend_check(desc, false), 0);
		EXPECT_TRUE(desc->core_state & IRQS_REPLAY);
		EXPECT_EQ(irq_resend_check(desc, true), -EBUSY) << "one replay at a time";
	});
	EXPECT_EQ(pic->take_ops(), "unmask 4, retrigger 4, ack 4");
	EXPECT_EQ(dev.runs, 1);
	EXPECT_FALSE(desc->core_state & (IRQS_PENDING | IRQS_REPLAY));

	// Without a retrigger operation the pending edge is simply dropped.
	pic->chip.irq_retrigger = nullptr;
	with_irqs_off([&] { irq_line_disable(desc); });
	pic->raise(4);
	with_irqs_off([&] {
		irq_line_enable(desc);
		EXPECT_EQ(irq_resend_check(desc, false), -EINVAL);
	});
	EXPECT_EQ(pic->take_ops(), "mask 4, ack 4, unmask 4");
	EXPECT_EQ(dev.runs, 1);
	EXPECT_FALSE(desc->core_state & IRQS_PENDING);
}

TEST_F(IrqChip, a_second_edge_during_the_first_is_handled_in_the_same_call)
{
	struct irq_desc *desc = line(5, handle_edge_irq, IRQ_TYPE_EDGE_RISING);
	// The second edge reaches the flow handler while the first one runs.
	dev.during = [&] {
		if (dev.runs == 1)
			generic_handle_domain_irq(pic->domain, 5);
	};

	pic->raise(5);
	EXPECT_EQ(dev.runs, 2);
	EXPECT_EQ(pic->take_ops(), "ack 5, mask 5, ack 5, unmask 5");
	EXPECT_EQ(desc->total_count, 1u) << "one interrupt taken, one edge replayed inside it";
	EXPECT_FALSE(desc->core_state & IRQS_PENDING);
	EXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
}

TEST_F(IrqChip, a_oneshot_line_stays_masked_until_its_thread_has_run)
{
	struct task_struct thread = {};
	struct irq_desc *desc = line(6, handle_fasteoi_irq, IRQ_TYPE_LEVEL_HIGH);
	desc->core_state |= IRQS_ONESHOT_ACTIVE;
	action.thread_handler = device_handler;
	action.thread = &thread;
	action.oneshot_bit = 1;
	dev.ret = IRQ_WAKE_THREAD;
	dev.drop = false; // the thread deals with the device

	pic->raise(6);
	EXPECT_EQ(pic->take_ops(), "mask 6, eoi 6");
	EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	EXPECT_EQ(desc->oneshot_mask, 1ul);
	EXPECT_TRUE(action.thread_bits & IRQTHR_RUN);

	// The thread has run: the line is unmasked again.
	pic->drop(6);
	with_irqs_off([&] {
		desc->oneshot_mask = 0;
		irq_line_unmask_threaded(desc);
	});
	EXPECT_EQ(pic->take_ops(), "unmask 6");

	// A chip whose end of interrupt belongs to the thread gets none here.
	pic->chip.flags |= CHIPF_EOI_THREADED;
	action.thread_bits = 0;
	pic->raise(6);
	EXPECT_EQ(pic->take_ops(), "mask 6");
	pic->drop(6);
	with_irqs_off([&] {
		desc->oneshot_mask = 0;
		irq_line_unmask_threaded(desc);
	});
	EXPECT_EQ(pic->take_ops(), "eoi 6, unmask 6");
	atomic_set(&desc->active_threads, 0);
}

TEST_F(IrqChip, fasteoi_ends_refused_interrupts_by_the_chip_flags)
{
	struct irq_desc *desc = line(7, handle_fasteoi_irq, IRQ_TYPE_LEVEL_HIGH);
	// Entering the flow while its handlers run: refused.
	auto busy = [&] {
		with_irqs_off([&] {
			irq_line_state_set(desc, IRQLS_INPROGRESS);
			handle_fasteoi_irq(desc);
			irq_line_state_clear(desc, IRQLS_INPROGRESS);
		});
	};
	busy();
	EXPECT_EQ(pic->take_ops(), "eoi 7");
	EXPECT_FALSE(desc->core_state & IRQS_PENDING);

	irq_line_state_set(desc, IRQLS_RESEND_IF_BUSY);
	pic->chip.flags |= CHIPF_EOI_IF_HANDLED;
	busy();
	EXPECT_EQ(pic->take_ops(), "");
	EXPECT_TRUE(desc->core_state & IRQS_PENDING);
	EXPECT_EQ(dev.runs, 0);
	desc->core_state &= ~IRQS_PENDING;
}

TEST_F(IrqChip, trigger_setting_masks_around_the_chip_and_reports_failure)
{
	struct irq_desc *desc = line(8, handle_level_irq, IRQ_TYPE_NONE);
	unsigned int virq = irq_desc_get_irq(desc);

	pic->chip.flags |= CHIPF_SET_TYPE_MASKED;
	EXPECT_EQ(irq_set_irq_type(virq, IRQ_TYPE_LEVEL_LOW | 0x30), 0);
	EXPECT_EQ(pic->take_ops(), "mask 8, type 8 8, unmask 8");
	EXPECT_EQ(desc->status & IRQ_TYPE_SENSE_MASK, (u32)IRQ_TYPE_LEVEL_LOW);
	EXPECT_TRUE(desc->status & IRQ_LEVEL);
	EXPECT_TRUE(irqd_is_level_type(&desc->irq_data));
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_LEVEL_LOW);

	// A disabled line is not unmasked afterwards.
	with_irqs_off([&] { irq_line_disable(desc); });
	EXPECT_EQ(irq_set_irq_type(virq, IRQ_TYPE_EDGE_FALLING), 0);
	EXPECT_EQ(pic->take_ops(), "mask 8, type 8 2");
	EXPECT_FALSE(desc->status & IRQ_LEVEL);

	// A failing chip leaves the previous type and says so.
	KlogCapture log;
	pic->set_type_result = -EINVAL;
	EXPECT_EQ(irq_set_irq_type(virq, IRQ_TYPE_LEVEL_HIGH), -EINVAL);
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_EDGE_FALLING);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	std::string want = "genirq: Setting trigger mode 4 for irq " + std::to_string(virq) + " failed (";
	EXPECT_EQ(lines[0].text.rfind(want, 0), 0u) << lines[0].text;
	EXPECT_EQ(lines[0].level, 3);

	// "Done" results count as success; "no copy" keeps what the chip wrote.
	pic->set_type_result = IRQ_TYPE_SET_OK_DONE;
	EXPECT_EQ(irq_set_irq_type(virq, IRQ_TYPE_LEVEL_HIGH), 0);
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_LEVEL_HIGH);
	pic->set_type_result = IRQ_TYPE_SET_OK_NOCOPY;
	EXPECT_EQ(irq_set_irq_type(virq, IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_EQ(desc->status & IRQ_TYPE_SENSE_MASK, (u32)IRQ_TYPE_LEVEL_HIGH);
}

TEST_F(IrqChip, modify_status_changes_only_the_settable_bits)
{
	struct irq_desc *desc = irq_desc_lookup(11);
	u32 fixed = desc->status & ~IRQ_MODIFY_MASK;

	irq_modify_status(11, 0, ~0ul);
	EXPECT_EQ(desc->status, fixed | IRQ_MODIFY_MASK);
	EXPECT_FALSE(desc->status & IRQ_NODEBUG) << "0x200000 is outside the mask";
	u32 mirrors = IRQLS_NOBALANCE | IRQLS_PER_CPU | IRQLS_MOVE_INCONTEXT | IRQLS_LEVEL;
	EXPECT_EQ(desc->common.line_state & (mirrors | IRQLS_TRIGGER_MASK), mirrors | 0xf);

	// Cleared again: the mirrors go, the last trigger stays.
	irq_modify_status(11, ~0ul, 0);
	EXPECT_EQ(desc->status, fixed);
	EXPECT_EQ(desc->common.line_state & (mirrors | IRQLS_TRIGGER_MASK), 0xfu);
	irq_modify_status(11, 0, (unsigned long)IRQ_NOREQUEST | IRQ_TYPE_EDGE_RISING);
	EXPECT_EQ(desc->common.line_state & IRQLS_TRIGGER_MASK, (u32)IRQ_TYPE_EDGE_RISING);
	irq_modify_status(11, IRQ_TYPE_SENSE_MASK, 0);
}

TEST_F(IrqChip, binding_calls_on_missing_lines_and_the_none_chip)
{
	ktest_expect_warning("kernel/irq/chip.cpp:");
	KlogCapture log;
	EXPECT_EQ(irq_set_chip(300, &dummy_irq_chip), -EINVAL);
	EXPECT_EQ(irq_set_chip_data(300, nullptr), -EINVAL);
	EXPECT_EQ(irq_set_handler_data(300, nullptr), -EINVAL);
	EXPECT_EQ(irq_set_irq_type(300, IRQ_TYPE_EDGE_RISING), -EINVAL);
	EXPECT_EQ(irq_get_irq_data(300), nullptr);

	// Per-CPU-cookie lines take no trigger through the global call.
	irq_set_status_flags(12, IRQ_PERCPU_COOKIE);
	EXPECT_EQ(irq_set_irq_type(12, IRQ_TYPE_EDGE_RISING), -EINVAL);
	irq_clear_status_flags(12, IRQ_PERCPU_COOKIE);

	// A null chip is the none chip, and a flow on it is refused.
	EXPECT_EQ(irq_set_chip(12, nullptr), 0);
	EXPECT_STREQ(irq_get_irq_data(12)->chip->name, "none");
	unsigned int warnings = ktest_warning_count();
	irq_set_handler(12, handle_level_irq);
	EXPECT_EQ(irq_desc_lookup(12)->handle_irq, handle_bad_irq);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

TEST_F(IrqChip, flows_never_call_an_absent_chip_slot)
{
	ktest_expect_warning("kernel/irq/chip.cpp:");
	// A chip without eoi under the fasteoi flow, without ack under the edge flow.
	pic->chip.irq_eoi = nullptr;
	pic->chip.irq_ack = nullptr;
	KlogCapture log;
	struct irq_desc *eoi_line = line(9, handle_fasteoi_irq, IRQ_TYPE_LEVEL_HIGH);
	EXPECT_TRUE(log.contains("has no eoi for the fasteoi flow")) << log.joined();
	struct irq_desc *edge_line = line(10, handle_edge_irq, IRQ_TYPE_EDGE_RISING);
	EXPECT_TRUE(log.contains("has no ack for the edge flow"));
	edge_line->action = eoi_line->action;

	dev.hw = 9;
	pic->raise(9);
	EXPECT_EQ(dev.runs, 1);
	dev.hw = 10;
	pic->raise(10);
	EXPECT_EQ(dev.runs, 2);
	EXPECT_EQ(pic->take_ops(), "");
	edge_line->action = nullptr;

	// Per-CPU enabling falls back to unmask, and without it does nothing.
	pic->chip.irq_unmask = nullptr;
	unsigned int warnings = ktest_warning_count();
	with_irqs_off([&] { irq_line_percpu_enable(eoi_line, 0); });
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

void cascade_flow(struct irq_desc *desc) { (void)desc; }

TEST_F(IrqChip, a_chained_line_is_busy_started_and_not_requestable)
{
	pic->flow = handle_level_irq;
	unsigned int virq = irq_create_mapping(pic->domain, 11);
	ASSERT_GT(virq, 0u);
	struct irq_desc *desc = irq_desc_lookup(virq);
	int cookie;
	pic->take_ops();

	irq_set_chained_handler_and_data(virq, cascade_flow, &cookie);
	EXPECT_EQ(desc->handle_irq, cascade_flow);
	EXPECT_EQ(irq_desc_get_handler_data(desc), &cookie);
	ASSERT_NE(desc->action, nullptr);
	EXPECT_STREQ(desc->action->name, "chained-irq");
	EXPECT_EQ(desc->status & (IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD),
		  (u32)(IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD));
	EXPECT_TRUE(irq_line_state(desc, IRQLS_STARTED));
	EXPECT_TRUE(irq_line_state(desc, IRQLS_ACTIVATED));
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_EQ(pic->take_ops(), "unmask 11");

	// Removing the flow masks the line and empties its actions.
	irq_set_chained_handler_and_data(virq, nullptr, nullptr);
	EXPECT_EQ(desc->handle_irq, handle_bad_irq);
	EXPECT_EQ(desc->action, nullptr);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(pic->take_ops(), "mask 11, ack 11");
}

TEST_F(IrqChip, what_each_flow_counts)
{
	struct irq_desc *desc = line(12, handle_simple_irq, IRQ_TYPE_NONE);
	unsigned int virq = irq_desc_get_irq(desc);
	auto run = [&](irq_flow_handler_t flow) {
		desc->handle_irq = flow;
		u32 sum = kstat.irqs_sum, total = desc->total_count, cpu = *desc->per_cpu_counts;
		with_irqs_off([&] { generic_handle_irq(virq); });
		return std::vector<u32>{kstat.irqs_sum - sum, desc->total_count - total, *desc->per_cpu_counts - cpu};
	};
	dev.drop = false;

	EXPECT_EQ(run(handle_simple_irq), (std::vector<u32>{1, 1, 1}));
	EXPECT_EQ(run(handle_untracked_irq), (std::vector<u32>{0, 0, 0}));
	EXPECT_EQ(run(handle_fasteoi_nmi), (std::vector<u32>{1, 0, 1}));
	EXPECT_EQ(dev.runs, 3);
	EXPECT_EQ(pic->take_ops(), "eoi 12") << "no chip calls but the NMI flow's end";

	// Lines whose handlers run in a parent's thread: the thread functions run.
	action.thread_handler = device_handler;
	handle_nested_irq(virq);
	EXPECT_EQ(dev.runs, 4);
	EXPECT_EQ(atomic_read(&desc->active_threads), 0);

	// Disabled: remembered, nothing runs.
	with_irqs_off([&] { irq_line_disable(desc); });
	handle_nested_irq(virq);
	EXPECT_EQ(run(handle_simple_irq), (std::vector<u32>{0, 0, 0}));
	EXPECT_EQ(dev.runs, 4);
	EXPECT_TRUE(desc->core_state & IRQS_PENDING);
}

} // namespace
