// Interrupt requests of PCI drivers on the fake controller: the flags a
// request asks for, the name it is made under, and vectors beyond the
// legacy one.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/fake_pic.h"

#include "../../../drivers/pci/pci.h"
#include "../../../kernel/irq/internals.h"
#include "support/kwarn.h"
#include <zelvo/errno.h>
#include <zelvo/irqdesc.h>
#include <zelvo/kthread.h>

#include <cstring>
#include <memory>

namespace {

irqreturn_t primary(int, void *) { return IRQ_RET_HANDLED; }
irqreturn_t threaded(int, void *) { return IRQ_RET_HANDLED; }

// Each test gets a fresh interrupt controller and a bare pci_dev whose only filled field is irq.
// The boot calls come first because a request with a thread function needs the scheduler and
// kthreadd to create its thread.
class PciIrq : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_kthreadd_start();
		pic = std::make_unique<fake_pic>(0xf0300000, 8);
		pic->flow = handle_fasteoi_irq;
		dev.irq = irq_create_mapping(pic->domain, 2);
		ASSERT_GT(dev.irq, 0u);
		// Index 2 is the same hardware line that was mapped into dev.irq above.
		pic->type[2] = 1;
	}
	void TearDown() override
	{
		// Leftover threads run to their end while the controller still exists, and rcu_barrier
		// then waits for callbacks that were queued up to that point.
		ktest_run_tasks();
		pic.reset();
		rcu_barrier();
	}
	std::unique_ptr<fake_pic> pic;
	struct pci_dev dev = {};
	int cookie = 0;
};

TEST_F(PciIrq, requests_are_shared_and_one_shot_without_a_primary_handler)
{
	struct flag_case {
		const char *name;
		irq_handler_t handler;
		u32 flags;
	};
	const flag_case cases[] = {
		{"primary and thread", primary, IRQREQ_SHARED},
		{"thread only", nullptr, IRQREQ_SHARED | IRQREQ_ONESHOT},
	};
	for (const flag_case &c : cases) {
		SCOPED_TRACE(c.name);
		// The name is a printf-style format with its arguments last, so 7 turns it into
		// "pcitest7".
		ASSERT_EQ(pci_request_irq(&dev, 0, c.handler, threaded, &cookie, "pcitest%d", 7), 0);
		struct irq_desc *desc = irq_desc_lookup(dev.irq);
		ASSERT_NE(desc->action, nullptr);
		// Masking leaves just the two flags under test, so other bits in the action cannot fail
		// the comparison.
		EXPECT_EQ(desc->action->flags & (IRQREQ_SHARED | IRQREQ_ONESHOT), c.flags);
		EXPECT_STREQ(desc->action->name, "pcitest7");
		pci_free_irq(&dev, 0, &cookie);
		EXPECT_EQ(desc->action, nullptr);
		// Lets the freed action's thread finish before the next case requests the same line.
		ktest_run_tasks();
	}
}

TEST_F(PciIrq, a_vector_beyond_the_legacy_one_warns_once_and_fails)
{
	ktest_expect_warning("drivers/pci/irq.cpp:");
	KlogCapture log;
	// The same bad request is made twice: both calls must fail, but the warning may appear in the
	// log only once.
	EXPECT_LT(pci_request_irq(&dev, 1, primary, nullptr, &cookie, "pcitest"), 0);
	EXPECT_LT(pci_request_irq(&dev, 1, primary, nullptr, &cookie, "pcitest"), 0);
	unsigned int warnings = 0;
	for (const std::string &t : log.texts())
		warnings += t.find("WARNING") != std::string::npos;
	EXPECT_EQ(warnings, 1u) << log.joined();
	// The refused vector 1 must not have fallen back to the legacy line and left an action there.
	EXPECT_EQ(irq_desc_lookup(dev.irq)->action, nullptr);
}

} // namespace
