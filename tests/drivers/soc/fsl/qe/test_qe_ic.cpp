// The QE interrupt controller on the register model, cascaded onto a
// stand-in for the MPIC whose chip counts end-of-interrupts: probing, the
// domain's map refusals, masking, and the cascades serving the pending
// source of each output.
#include "qe_test.h"

#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/platform_device.h>

// Builds a parent interrupt domain and a platform device for the QEIC node, probes the driver
// directly or through registration, and plays the hardware by writing pending sources into the
// vector registers. deliver() raises a parent line, the driver's cascade reads the vector and runs
// the mapped source's handler, and record() notes which one it was. The served list and the EOI
// count are shared globals that setup() clears, so they are meaningful only after it has run.
// Requested lines are freed by the test that took them, while TearDown() removes the device and
// domains.
extern unsigned int host_ioremap_fail_count;

using namespace qetest;

namespace {

unsigned int parent_eois;
void parent_eoi(struct irq_data *) { parent_eois++; }
const struct irq_chip parent_chip = {.name = "parent", .irq_eoi = parent_eoi};
// Gives a newly mapped parent line the counting chip, so an EOI sent through that line's chip
// shows up in parent_eois.
int parent_map(struct irq_domain *, unsigned int virq, unsigned long)
{
	irq_set_chip_and_handler(virq, &parent_chip, handle_fasteoi_irq);
	return 0;
}
const struct irq_domain_ops parent_ops = {.map = parent_map, .xlate = irq_domain_xlate_twocell};

// Virtual interrupt numbers in the order their handlers ran, which is how the tests see priority.
std::vector<unsigned int> served;

// An interrupt arrives with interrupts masked, as the processor delivers it.
void deliver(unsigned int virq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(virq);
	local_irq_restore(flags);
}
irqreturn_t record(int irq, void *)
{
	served.push_back((unsigned int)irq);
	return IRQ_RET_HANDLED;
}

constexpr unsigned long QEIC = qe_model::QEIC_OFFSET;
// The two vector registers hold the pending source in their top six bits, so source 33 is written
// as 33 << 26. A value of 0 means nothing is pending.
constexpr unsigned long CIVEC = QEIC + 0x04, CIMR = QEIC + 0x20, CRIMR = QEIC + 0x24, CHIVEC = QEIC + 0x60;

struct QeIc : QeTest {
	struct irq_domain *parent = nullptr;
	struct platform_device *pdev = nullptr;

	void TearDown() override
	{
		// The domain is looked up before the device goes away, then removed ahead of the parent it
		// cascades onto. Tests that fail early may have no domain, device or parent, hence the
		// checks.
		struct irq_domain *qeic = qe_domain();
		if (pdev)
			platform_device_unregister(pdev);
		if (qeic)
			ktest_irq_domain_remove(qeic);
		if (parent)
			ktest_irq_domain_remove(parent);
		QeTest::TearDown();
	}
	// The tree with the QEIC outputs given, the parent domain, a device for the node.
	void setup(std::vector<u32> interrupts)
	{
		tree([&](void *fdt) {
			int n = fdt_path_offset(fdt, "/qe@e0100000/interrupt-controller@e0100080");
			// The cells are made big-endian in place. The vector was passed by value, so the
			// caller's copy is unaffected.
			for (u32 &c : interrupts)
				c = cpu_to_fdt32(c);
			fdt_setprop(fdt, n, "interrupts", interrupts.data(), (int)(4 * interrupts.size()));
		});
		parent = irq_domain_create_linear(of_fwnode_handle(of_find_node_by_path("/pic")), 128, &parent_ops,
						  nullptr);
		ASSERT_NE(parent, nullptr);
		pdev = platform_device_register_simple("qeic", PLATFORM_DEVID_NONE, nullptr, 0);
		ASSERT_FALSE(IS_ERR(pdev));
		// The simple registration creates a device without a node, so both the node and its fwnode
		// handle are attached by hand.
		pdev->dev.of_node = of_find_node_by_path("/qe@e0100000/interrupt-controller@e0100080");
		pdev->dev.fwnode = of_fwnode_handle(pdev->dev.of_node);
		parent_eois = 0;
		served.clear();
	}
	// Returns null when the node or its domain does not exist, which the failure test uses to show
	// that nothing was registered.
	struct irq_domain *qe_domain()
	{
		struct device_node *np = of_find_node_by_path("/qe@e0100000/interrupt-controller@e0100080");
		return np ? irq_find_matching_fwnode(of_fwnode_handle(np), IRQ_BUS_ANY) : nullptr;
	}
	// Maps a source and requests it with record(); requesting also unmasks it in the controller.
	// The caller must free the line again.
	unsigned int line(unsigned int src)
	{
		unsigned int virq = irq_create_mapping(qe_domain(), src);
		EXPECT_NE(virq, 0u) << src;
		EXPECT_EQ(request_irq(virq, record, 0, "qe", nullptr), 0);
		return virq;
	}
};

TEST_F(QeIc, separate_outputs_serve_their_own_vector)
{
	setup({63, 2, 62, 2});
	ASSERT_EQ(qe_ic_probe(pdev), 0);
	EXPECT_EQ(model->reg32(QEIC), 0u);
	// The first interrupt in the node is the high output and the second the low one.
	unsigned int high = irq_find_mapping(parent, 63), low = irq_find_mapping(parent, 62);
	ASSERT_NE(high, 0u);
	ASSERT_NE(low, 0u);
	unsigned int src20 = line(20), src33 = line(33);
	EXPECT_EQ(model->reg32(CRIMR), 0x10000000u) << "source 20 unmasked in the RISC mask";
	EXPECT_EQ(model->reg32(CIMR), 0x40000000u);

	// The low output reads CIVEC and the high output CHIVEC. Delivering low first must therefore
	// serve 33 and then 20.
	model->set32(CIVEC, 33u << 26);
	model->set32(CHIVEC, 20u << 26);
	deliver(low);
	deliver(high);
	EXPECT_EQ(served, (std::vector<unsigned int>{src33, src20}));
	EXPECT_EQ(parent_eois, 2u);

	// Nothing pending, or a source without a mapping: only the EOI.
	model->set32(CIVEC, 0);
	model->set32(CHIVEC, 12u << 26);
	deliver(low);
	deliver(high);
	EXPECT_EQ(served.size(), 2u);
	EXPECT_EQ(parent_eois, 4u);

	// Masking touches only the source's own register and bit.
	model->set32(CIMR, 0xffffffff);
	// The chip callbacks are called directly. CIMR was filled with ones so that a stray write to
	// it would show.
	struct irq_data *d = irq_get_irq_data(src20);
	d->chip->irq_mask(d);
	EXPECT_EQ(model->reg32(CRIMR), 0u);
	EXPECT_EQ(model->reg32(CIMR), 0xffffffffu);
	d->chip->irq_unmask(d);
	EXPECT_EQ(model->reg32(CRIMR), 0x10000000u);
	free_irq(src20, nullptr);
	free_irq(src33, nullptr);
}

TEST_F(QeIc, one_input_for_both_outputs_serves_high_first)
{
	setup({63, 2, 63, 2});
	ASSERT_EQ(qe_ic_probe(pdev), 0);
	unsigned int input = irq_find_mapping(parent, 63);
	ASSERT_NE(input, 0u);
	unsigned int src20 = line(20), src33 = line(33);

	model->set32(CIVEC, 33u << 26);
	model->set32(CHIVEC, 20u << 26);
	// Both vectors are pending, yet one delivery serves one source, the high one. Source 33 gets
	// its turn once CHIVEC reads 0.
	deliver(input);
	EXPECT_EQ(served, std::vector<unsigned int>{src20});
	model->set32(CHIVEC, 0);
	deliver(input);
	EXPECT_EQ(served, (std::vector<unsigned int>{src20, src33}));
	EXPECT_EQ(parent_eois, 2u);
	free_irq(src20, nullptr);
	free_irq(src33, nullptr);
}

TEST_F(QeIc, reserved_and_out_of_range_sources_are_not_mapped)
{
	setup({63, 2, 62, 2});
	ASSERT_EQ(qe_ic_probe(pdev), 0);
	log_capture();
	EXPECT_EQ(irq_create_mapping(qe_domain(), 4), 0u);
	EXPECT_TRUE(log_has("Can't map reserved IRQ\n"));
	EXPECT_EQ(irq_create_mapping(qe_domain(), 44), 0u);
	EXPECT_TRUE(log_has("qe_ic_host_map: Invalid hw irq number for QEIC\n"));
	// 43 is the last valid source, directly below the refused 44.
	EXPECT_NE(irq_create_mapping(qe_domain(), 43), 0u);
}

TEST_F(QeIc, probe_failures)
{
	setup({63, 2});
	log_capture();
	EXPECT_EQ(qe_ic_probe(pdev), -ENODEV) << "no low output";
	EXPECT_EQ(qe_domain(), nullptr);

	host_ioremap_fail_count = 1;
	EXPECT_EQ(qe_ic_probe(pdev), -ENODEV);
	EXPECT_TRUE(log_has("failed to ioremap() registers\n"));
	// The probe was called directly, not by the driver core, so what the failed attempts left on
	// the device is released here.
	devres_release_everything(&pdev->dev);

	pdev->dev.of_node = of_find_node_by_path("/pic");
	log_capture();
	EXPECT_EQ(qe_ic_probe(pdev), -ENODEV);
	EXPECT_TRUE(log_has("no memory resource defined\n"));
	pdev->dev.of_node = nullptr;
}

TEST_F(QeIc, driver_probes_the_node_it_matches)
{
	setup({63, 2, 62, 2});
	ASSERT_EQ(qe_ic_register(), 0);
	EXPECT_NE(qe_domain(), nullptr);
	EXPECT_NE(pdev->dev.driver, nullptr);
}

} // namespace
