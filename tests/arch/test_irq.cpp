// External-interrupt dispatch: the static-call trampoline's words for each
// kind of target and the call through them, spurious counting before the
// board's routine is bound, the hard-interrupt stack taken once, and the
// processor's /proc/interrupts rows.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"

#include <arch/code-patching.h>
#include <arch/host_irq.h>
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <arch/static_call.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irq_regs.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/seq_file.h>

namespace {

// Turns a host word into the big-endian byte order in which instructions are stored; this takes a
// little-endian host for granted.
constexpr u32 be(u32 v) { return __builtin_bswap32(v); }

struct tramp_case {
	const char *name;
	long offset; // target - trampoline; LONG_MIN: null, LONG_MAX: the return-0 function
	u32 word0;
	// Used as a flag: nonzero means that the last word must hold the target's address, 0 that it
	// must be empty.
	u32 word7;
};

// A near target becomes a single branch, 0x48000000 with the low 26 bits of the distance: -0x1000
// gives 0x03fff000 and so 0x4bfff000. The reach ends at 0x1fffffc. From 0x2000000 on, word 0 turns
// into a no-op and the address goes into word 7.
TEST(static_call, trampoline_words_for_each_kind_of_target)
{
	static const tramp_case cases[] = {
		{"near forward", 0x100, 0x48000100, 0},
		{"near backward", -0x1000, 0x4bfff000, 0},
		{"last near", 0x1fffffc, 0x49fffffc, 0},
		{"32 MiB ahead: far", 0x2000000, PPC_INST_NOP, 1},
		{"40 MiB behind: far", -0x2800000, PPC_INST_NOP, 1},
		{"null: return", LONG_MIN, PPC_INST_BLR, 0},
		{"return 0: the tail", LONG_MAX, 0x48000014, 0},
	};
	for (const auto &c : cases) {
		// A fresh trampoline: word 0 branches 0x14 bytes ahead to word 5, which loads 0 into r3,
		// and word 6 returns. The return-0 target reuses this tail.
		alignas(32) u32 tramp[8] = {be(0x48000014), 0, 0, 0, 0, be(PPC_INST_LI_R3_0), be(PPC_INST_BLR), 0};
		// The near and far targets are mere addresses at the wanted distance. Nothing is there to
		// run, and the trampoline is only read back.
		void *func = c.offset == LONG_MIN   ? nullptr
			     : c.offset == LONG_MAX ? (void *)__static_call_return0
						    : (void *)((unsigned long)tramp + c.offset);
		arch_static_call_transform(nullptr, tramp, func, false);
		EXPECT_EQ(ppc_inst_read(tramp), c.word0) << c.name;
		EXPECT_EQ(ppc_inst_read(tramp + 7), c.word7 ? (u32)(unsigned long)func : 0u) << c.name;
		EXPECT_EQ(ppc_inst_read(tramp + 5), PPC_INST_LI_R3_0) << c.name << ": the tail stays";
	}
}

unsigned int answer_42(void) { return 42; }

TEST(static_call, the_call_follows_the_patched_words)
{
	// Holds only while nothing has bound the call in this process, so the case restores the
	// return-0 target at its end.
	EXPECT_EQ(ppc_get_irq(), 0u) << "before binding: the return-0 tail";
	static_call_update(ppc_get_irq, answer_42);
	EXPECT_EQ(ppc_get_irq(), 42u);
	static_call_update(ppc_get_irq, __static_call_return0);
	EXPECT_EQ(ppc_get_irq(), 0u);
	EXPECT_EQ(ppc_inst_read(host_tramp_ppc_get_irq), 0x48000014u);
}

// The pending number the controller answers, and what its flow handler saw.
unsigned int pending_irq;
unsigned int get_pending(void) { return pending_irq; }
int handled;
struct pt_regs *handled_regs;
// Notes the frame while the handler runs, since do_IRQ() puts the previous one back before it
// returns.
void count_line(struct irq_desc *desc)
{
	handled++;
	handled_regs = get_irq_regs();
}
int map_count_line(struct irq_domain *, unsigned int virq, unsigned long)
{
	irq_set_chip_and_handler(virq, &dummy_irq_chip, count_line);
	return 0;
}

class Dispatch : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot_irq();
		ktest_sched_boot();
		handled = 0;
		handled_regs = nullptr;
		host_irq_stack_called = nullptr;
		static_call_update(ppc_get_irq, __static_call_return0);
	}
	// The stack pointer may refer to the stack of a task that has since been released, and a
	// target left bound would answer in later cases.
	void TearDown() override
	{
		hardirq_stack = nullptr;
		static_call_update(ppc_get_irq, __static_call_return0);
	}
	struct pt_regs regs = {};
};

TEST_F(Dispatch, unbound_source_counts_every_arrival_as_spurious)
{
	// The counters live on across cases, so the test compares with the value found here and not
	// with 0.
	unsigned int before = irq_stat.spurious_irqs;
	// do_IRQ() is called by hand here, so interrupts are turned off first, as the processor does
	// when it takes one.
	local_irq_disable();
	do_IRQ(&regs);
	do_IRQ(&regs);
	local_irq_enable();
	EXPECT_EQ(irq_stat.spurious_irqs, before + 2);
	EXPECT_EQ(get_irq_regs(), nullptr) << "the previous frame is restored";
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Dispatch, bound_source_reaches_the_handler_on_the_hardirq_stack)
{
	static const struct irq_domain_ops ops = {nullptr, nullptr, map_count_line, nullptr, nullptr};
	struct irq_domain *d = irq_domain_create_linear(nullptr, 64, &ops, nullptr);
	// The controller answers with the mapped number, not with hardware number 7. The domain links
	// the two, and virq_to_hw() leads back.
	pending_irq = irq_create_mapping(d, 7);
	ASSERT_NE(pending_irq, 0u);
	EXPECT_EQ(virq_to_hw(pending_irq), 7ul);

	alignas(8192) static char stack[8192];
	hardirq_stack = stack;
	static_call_update(ppc_get_irq, get_pending);
	unsigned int spurious = irq_stat.spurious_irqs;
	local_irq_disable();
	do_IRQ(&regs);
	local_irq_enable();
	EXPECT_EQ(handled, 1);
	EXPECT_EQ(handled_regs, &regs);
	EXPECT_EQ(host_irq_stack_called, (void *)stack);
	EXPECT_EQ(irq_stat.spurious_irqs, spurious);
}

TEST_F(Dispatch, arrival_already_on_an_interrupt_stack_stays_there)
{
	// A task's 8 KiB stack stands in for the hard-interrupt stack it runs on.
	struct task_struct *t = ktest_task_create("nested", [this] {
		// Names the stack this task is running on as the interrupt stack, so do_IRQ() finds itself
		// there already and must not switch.
		hardirq_stack = current->stack;
		local_irq_disable();
		do_IRQ(&regs);
		local_irq_enable();
	});
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(host_irq_stack_called, nullptr) << "no second switch";
}

TEST(irq, unknown_number_warns_and_has_hardware_number_zero)
{
	ktest_boot();
	KlogCapture log;
	EXPECT_EQ(virq_to_hw(500), 0ul);
	EXPECT_TRUE(log.contains("WARNING:")) << log.joined();
}

TEST(irq, interrupt_rows_in_their_order_with_the_counters)
{
	// The nonzero counters all differ, so a row that shows the wrong one is noticed, even between
	// the two labelled LOC.
	irq_stat.timer_irqs_event = 5;
	irq_stat.broadcast_irqs_event = 0;
	irq_stat.timer_irqs_others = 3;
	irq_stat.spurious_irqs = 2;
	irq_stat.pmu_irqs = 0;
	irq_stat.mce_exceptions = 1;
	irq_stat.sreset_irqs = 0;
	irq_stat.doorbell_irqs = 4;
	char buf[1024];
	// Members not named here start at zero, count among them, so the rows begin at the start of
	// buf.
	struct seq_file m = {.buf = buf, .size = sizeof(buf)};
	arch_show_interrupts(&m, 3);
	EXPECT_EQ(std::string(buf, m.count),
		  "LOC:          5   Local timer interrupts for timer event device\n"
		  "BCT:          0   Broadcast timer interrupts for timer event device\n"
		  "LOC:          3   Local timer interrupts for others\n"
		  "SPU:          2   Spurious interrupts\n"
		  "PMI:          0   Performance monitoring interrupts\n"
		  "MCE:          1   Machine check exceptions\n"
		  "NMI:          0   System Reset interrupts\n");
	// 5 + 3 + 2 + 1 + 4 = 15, where the 4 is the doorbell count that has no row above.
	EXPECT_EQ(arch_irq_stat_cpu(0), 15u) << "every counter, the unlisted one too";
}

} // namespace
