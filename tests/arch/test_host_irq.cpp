// The host's simulated interrupts: held while interrupts are disabled,
// taken in order where they become enabled, once per raise, with the
// processor's interrupt state as the hardware would set it; a device line
// reaches its flow handler through its domain.
#include "ktest.h"
#include "support/kboot.h"

#include <arch/host_irq.h>
#include <arch/reg.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>

namespace {

std::vector<std::string> taken;

struct named_source {
	struct host_irq_source src = {};
	explicit named_source(const char *name, void (*handler)(struct host_irq_source *) = nullptr)
	{
		src.name = name;
		src.handler = handler ? handler : record;
	}
	static void record(struct host_irq_source *s)
	{
		taken.push_back(std::string(s->name) + (irqs_disabled() ? "" : " with interrupts on"));
	}
};

class HostIrq : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot();
		taken.clear();
	}
};

TEST_F(HostIrq, held_while_disabled_and_taken_in_order_once)
{
	named_source a("a"), b("b"), c("c");

	host_irq_inject(&a.src);
	EXPECT_EQ(taken, (std::vector<std::string>{"a"})) << "enabled: taken at once";

	taken.clear();
	local_irq_disable();
	host_irq_inject(&b.src);
	host_irq_inject(&a.src);
	host_irq_inject(&b.src);
	EXPECT_TRUE(taken.empty());
	EXPECT_EQ(host_irq_held_count(), 2u) << "a held source raised again is still one";
	local_irq_enable();
	EXPECT_EQ(taken, (std::vector<std::string>{"b", "a"}));
	EXPECT_FALSE(irqs_disabled());

	// Restoring a disabled state holds; restoring the enabled one delivers.
	taken.clear();
	unsigned long outer, inner;
	local_irq_save(outer);
	local_irq_save(inner);
	host_irq_inject(&c.src);
	local_irq_restore(inner);
	EXPECT_TRUE(taken.empty());
	local_irq_restore(outer);
	EXPECT_EQ(taken, (std::vector<std::string>{"c"}));
}

// The machine state is read and written whole, as the e500 MSR word;
// masking and restoring interrupts change MSR[EE] alone and leave every
// other bit as it is now, not as it was when the state was saved.
TEST_F(HostIrq, machine_state_word_and_interrupt_mask)
{
	unsigned long was = mfmsr();
	mtmsr(MSR_EE | MSR_IS | MSR_DS);
	EXPECT_EQ(mfmsr(), (unsigned long)(MSR_EE | MSR_IS | MSR_DS));
	EXPECT_FALSE(irqs_disabled());

	unsigned long flags;
	local_irq_save(flags);
	EXPECT_EQ(flags, (unsigned long)(MSR_EE | MSR_IS | MSR_DS)) << "the whole word is saved";
	EXPECT_EQ(mfmsr(), (unsigned long)(MSR_IS | MSR_DS));
	EXPECT_TRUE(irqs_disabled());
	mtmsr(mfmsr() & ~(unsigned long)MSR_DS);
	local_irq_restore(flags);
	EXPECT_EQ(mfmsr(), (unsigned long)(MSR_EE | MSR_IS)) << "only EE comes back from the saved word";

	mtmsr(MSR_IS);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();
	EXPECT_EQ(mfmsr(), (unsigned long)(MSR_EE | MSR_IS));
	mtmsr(was);
}

void raise_again_once(struct host_irq_source *s)
{
	named_source::record(s);
	if (taken.size() == 1)
		host_irq_inject(s);
}

TEST_F(HostIrq, a_source_raised_by_its_own_handler_is_taken_after_it)
{
	named_source s("self", raise_again_once);
	host_irq_inject(&s.src);
	EXPECT_EQ(taken, (std::vector<std::string>{"self", "self"}));
	EXPECT_EQ(host_irq_held_count(), 0u);
}

// An interrupt that raises a softirq, and one that arrives while the
// softirq runs: it interrupts the softirq, with interrupts enabled there.
named_source *late;
void late_softirq(struct softirq_action *)
{
	taken.push_back("softirq");
	host_irq_inject(&late->src);
	taken.push_back("softirq done");
}
void raising(struct host_irq_source *s)
{
	hardirq_enter();
	named_source::record(s);
	softirq_raise(NET_RX_SOFTIRQ);
	hardirq_exit();
}

TEST_F(HostIrq, softirqs_at_the_exit_can_themselves_be_interrupted)
{
	named_source first("first", raising), second("second");
	late = &second;
	softirq_set_handler(NET_RX_SOFTIRQ, late_softirq);
	host_irq_inject(&first.src);
	EXPECT_EQ(taken, (std::vector<std::string>{"first", "softirq", "second", "softirq done"}));
	EXPECT_EQ(preempt_count(), 0);
}

int line_runs;
unsigned long line_hw;
void count_line(struct irq_desc *desc)
{
	line_runs++;
	line_hw = desc->irq_data.hwirq;
	EXPECT_TRUE(in_hardirq());
}
int map_count_line(struct irq_domain *, unsigned int virq, unsigned long)
{
	irq_set_chip_and_handler(virq, &dummy_irq_chip, count_line);
	return 0;
}

TEST_F(HostIrq, a_device_line_reaches_its_flow_handler_through_the_domain)
{
	ktest_boot_irq();
	static const struct irq_domain_ops ops = {nullptr, nullptr, map_count_line, nullptr, nullptr};
	struct irq_domain *d = irq_domain_create_linear(nullptr, 64, &ops, nullptr);
	unsigned int virq = irq_create_mapping(d, 42);
	ASSERT_EQ(virq, 42u);

	struct host_irq_line line;
	host_irq_line_init(&line, d, 42);
	local_irq_disable();
	host_irq_line_raise(&line);
	EXPECT_EQ(line_runs, 0);
	local_irq_enable();
	EXPECT_EQ(line_runs, 1);
	EXPECT_EQ(line_hw, 42ul);
	EXPECT_FALSE(in_interrupt());

	irq_dispose_mapping(virq);
	irq_domain_remove(d);
	rcu_barrier();
}

} // namespace
