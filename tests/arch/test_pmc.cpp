// One owner of the performance-monitor hardware at a time.
#include "ktest.h"
#include "support/klog.h"
#include <arch/pmc.h>
#include <arch/reg.h>

static int owner_calls;
static void owner_irq(struct pt_regs *) { owner_calls++; }

TEST(pmc, second_reservation_is_refused_until_release)
{
	KlogCapture log;
	ASSERT_EQ(reserve_pmc_hardware(owner_irq), 0);
	EXPECT_EQ(perf_irq, owner_irq);
	// The refused call passes null on purpose. A granted null request installs the default
	// routine, so a request wrongly accepted here would show up as a changed perf_irq.
	EXPECT_EQ(reserve_pmc_hardware(nullptr), -16);
	EXPECT_TRUE(log.contains("reserve_pmc_hardware: PMC hardware busy (reserved by caller ")) << log.joined();
	EXPECT_EQ(perf_irq, owner_irq) << "the owner keeps the interrupt";

	release_pmc_hardware();
	EXPECT_EQ(perf_irq, perf_irq_default);
	ASSERT_EQ(reserve_pmc_hardware(nullptr), 0);
	EXPECT_EQ(perf_irq, perf_irq_default) << "no routine: the default";
	release_pmc_hardware();
}

TEST(pmc, default_interrupt_switches_the_counters_interrupt_off)
{
	// Two bits are set and 0x40000000 alone must go, so a handler that cleared the whole register
	// would fail.
	host_pmrs[PMRN_PMGC0] = 0xc0000000;
	perf_irq_default(nullptr);
	EXPECT_EQ(host_pmrs[PMRN_PMGC0], 0x80000000ul);
}
