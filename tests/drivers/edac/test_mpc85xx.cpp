// The L2-cache and PCI/PCI Express error drivers over their register
// models: set-up and what removal restores, the capture lines, what is
// reported and what is cleared silently, the injection files, the
// interrupts, and the operating-method parameter.
#include "soc_test.h"
#include "sim/fsl_l2_err.h"
#include "sim/fsl_pci_err.h"
#include "sim/pci_bus.h"

#include <zelvo/pci.h>

using namespace soctest;
using edactest::set_param;

// The host made here is given back with edac_test_host_free(), after the device using it is gone.
void *edac_test_host_for(struct device_node *np, struct pci_ops *ops);
void edac_test_host_free(void *hose);

namespace {

// The error registers lie 0xe00 into the node below: 0xe0000000 + 0x20000 + 0xe00. Model and node
// have to agree.
constexpr unsigned long l2_base = 0xe0020e00;
constexpr const char *l2_node = "/soc@e0000000/l2-cache-controller@20000";
const std::string CPU = "devices/system/edac/cpu/";

// A test puts a register model in place, probes the driver over it, and then either calls
// edac_check by hand or raises the interrupt. pdev is the device probed last, the one remove()
// takes down.
struct mpc85xx : soc_fixture {
	std::unique_ptr<fsl_l2_err_model> l2;
	std::unique_ptr<fsl_pci_err_model> pcie;
	struct platform_device *pdev = nullptr;

	// The base class goes first: unbinding a driver writes saved values back to the registers, so
	// the models have to outlive the devices.
	void TearDown() override
	{
		soc_fixture::TearDown();
		l2.reset();
		pcie.reset();
	}
	// The registers start out non-zero so that the tests can tell a cleared value from one never
	// touched, and can see 0x1d come back on removal. Null means the driver did not bind.
	struct edac_device_ctl_info *probe_l2()
	{
		l2 = std::make_unique<fsl_l2_err_model>(l2_base);
		l2->set(fsl_l2_err_model::ERR_DIS, 0x1d);
		l2->set(fsl_l2_err_model::ERR_DET, 0x4);
		pdev = of_dev(l2_node);
		return bound(pdev) ? (struct edac_device_ctl_info *)dev_get_drvdata(&pdev->dev) : nullptr;
	}
	// Each register starts with a different value, so a restore into the wrong one shows. base has
	// to match node, as 0xe0008e00 does /pci@e0008000.
	struct edac_pci_ctl_info *probe_pci(const char *node, unsigned long base)
	{
		pcie = std::make_unique<fsl_pci_err_model>(base);
		pcie->set(fsl_pci_err_model::ERR_CAP_DR, 0x5);
		pcie->set(fsl_pci_err_model::ERR_EN, 0x7);
		pcie->set(fsl_pci_err_model::ERR_ADDR, 0x9);
		pcie->set(fsl_pci_err_model::ERR_DR, 0x44);
		pdev = pci_err_dev(node);
		return bound(pdev) ? (struct edac_pci_ctl_info *)dev_get_drvdata(&pdev->dev) : nullptr;
	}
	// A device with platform data is unregistered as a plain platform device; the L2 device came
	// from the device tree and goes the matching way. Dropping pdev from created keeps it from
	// being released a second time at tear-down.
	void remove()
	{
		if (pdev->dev.platform_data)
			platform_device_unregister(pdev);
		else
			of_platform_device_destroy(&pdev->dev, nullptr);
		created.erase(std::remove(created.begin(), created.end(), pdev), created.end());
	}
};

TEST_F(mpc85xx, l2_set_up_files_and_removal)
{
	struct edac_device_ctl_info *d = probe_l2();
	ASSERT_NE(d, nullptr);
	EXPECT_TRUE(log.contains("MPC85xx_edac L2 err registered"));
	for (const char *p : {"", "cpu0", "cpu0/L2", "inject_data_hi", "inject_data_lo", "inject_ctrl"})
		EXPECT_NE(ksysfs_node((CPU + p).c_str()), nullptr) << p;
	EXPECT_EQ(std::string(d->mod_name), "MPC85xx_edac");
	EXPECT_EQ(std::string(d->ctl_name), "mpc85xx_l2_err");
	EXPECT_EQ(d->op_state, OP_RUNNING_POLL);
	EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_DET), 0u) << "cleared with all ones";
	EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_DIS), 0u);
	EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_INT_EN), 0u);

	// Injection files: "0x%08x" without a newline; numbers only.
	EXPECT_EQ(ksysfs_read((CPU + "inject_ctrl").c_str()), "0x00000000");
	// The rows build on each other: value is the register after the write, and a refused text
	// leaves the one before it. The text has to start with a digit, so '/' and ':', the characters
	// on either side of '0' to '9', return 0. The base follows the prefix: "017" is octal, 15.
	struct {
		const char *file;
		uint32_t reg;
		const char *text;
		ssize_t ret;
		uint32_t value;
	} writes[] = {
		{"inject_ctrl", fsl_l2_err_model::INJ_CTL, "x", 0, 0},
		{"inject_ctrl", fsl_l2_err_model::INJ_CTL, "0x1", 3, 1},
		{"inject_ctrl", fsl_l2_err_model::INJ_CTL, " 5", 0, 1},
		{"inject_data_hi", fsl_l2_err_model::INJ_HI, "10", 2, 10},
		{"inject_data_hi", fsl_l2_err_model::INJ_HI, "9", 1, 9},
		{"inject_data_hi", fsl_l2_err_model::INJ_HI, ":", 0, 9},
		{"inject_data_hi", fsl_l2_err_model::INJ_HI, "/1", 0, 9},
		{"inject_data_lo", fsl_l2_err_model::INJ_LO, "0xdeadbeef\n", 11, 0xdeadbeef},
		{"inject_data_lo", fsl_l2_err_model::INJ_LO, "017", 3, 15},
		{"inject_data_lo", fsl_l2_err_model::INJ_LO, "", 0, 15},
	};
	for (auto &w : writes) {
		EXPECT_EQ(ksysfs_write((CPU + w.file).c_str(), w.text), w.ret) << w.file << " " << w.text;
		EXPECT_EQ(l2->reg(w.reg), w.value) << w.file << " " << w.text;
	}
	EXPECT_EQ(ksysfs_read((CPU + "inject_data_lo").c_str()), "0x0000000f");

	remove();
	EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_DIS), 0x1du) << "restored";
	EXPECT_EQ(ksysfs_node(CPU.c_str()), nullptr);
}

TEST_F(mpc85xx, l2_errors)
{
	struct edac_device_ctl_info *d = probe_l2();
	ASSERT_NE(d, nullptr);
	// 0x4 counts as corrected, and 0x1, 0x8 and 0x10 as uncorrected, once per check however many
	// are set: 0x1c = 0x4 + 0x8 + 0x10 gives one of each. 0x80000000 alone is printed and cleared
	// without a count.
	struct {
		uint32_t detect;
		unsigned int ce, ue;
		bool printed;
	} cases[] = {
		{0x4, 1, 0, true},  {0x1, 0, 1, true},	{0x8, 0, 1, true},	 {0x10, 0, 1, true},
		{0x1c, 1, 1, true}, {0x80000000, 0, 0, true}, {0x2, 0, 0, false}, {0x60000000, 0, 0, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.detect);
		log.clear();
		u32 ce = d->counters.ce_count, ue = d->counters.ue_count;

		l2->inject(c.detect, 0x11, 0x22, 0x33, 0x44, 0x55);
		d->edac_check(d);
		if (c.printed) {
			char det[64];
			snprintf(det, sizeof(det), "L2 Error Detect Register: 0x%08x", c.detect);
			std::vector<std::string> texts = log.texts();
			// The driver's seven lines come first; what the core adds after them is cut off here
			// and checked separately below.
			texts.resize(7);
			EXPECT_EQ(texts, (std::vector<std::string>{
							    "ECC Error in CPU L2 cache",
							    det,
							    "L2 Error Capture Data High Register: 0x00000011",
							    "L2 Error Capture Data Lo Register: 0x00000022",
							    "L2 Error Syndrome Register: 0x00000033",
							    "L2 Error Attributes Capture Register: 0x00000044",
							    "L2 Error Address Capture Register: 0x00000055",
						    }));
			EXPECT_EQ(level_of("ECC Error in CPU L2"), 3);
			EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_DET), 0u);
		} else {
			EXPECT_TRUE(lines_with("L2").empty());
			EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_DET), c.detect) << "not ours: left alone";
			l2->set(fsl_l2_err_model::ERR_DET, 0);
		}
		EXPECT_EQ(d->counters.ce_count - ce, c.ce);
		EXPECT_EQ(d->counters.ue_count - ue, c.ue);
		std::string dev = "EDAC DEVICE" + std::to_string(d->dev_idx);
		EXPECT_EQ(log.contains(dev + ": UE: mpc85xx_l2_err instance: cpu0 block: L2 count: 1 'mpc85xx_l2_err'"),
			  c.ue != 0);
		EXPECT_EQ(log.contains(dev + ": CE: mpc85xx_l2_err instance: cpu0 block: L2 count: 1 'mpc85xx_l2_err'"),
			  c.ce != 0);
	}
	EXPECT_EQ(d->counters.ue_count, 4u);
	EXPECT_EQ(ksysfs_read((CPU + "cpu0/L2/ce_count").c_str()), "2\n");
}

TEST_F(mpc85xx, l2_interrupt)
{
	// Has to be set before the probe, which chooses there between a poll function and an
	// interrupt.
	edac_op_state = EDAC_OPSTATE_INT;
	struct edac_device_ctl_info *d = probe_l2();
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->edac_check, nullptr);
	EXPECT_EQ(d->op_state, OP_RUNNING_INTERRUPT);
	// 0x1d is 0x1 + 0x4 + 0x8 + 0x10, the same bits that l2_errors sees counted.
	EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_INT_EN), 0x1du);
	EXPECT_TRUE(lines_with("MPC85xx_edac acquired irq ").size() == 1);
	l2->raise = line(18);
	l2->inject(0x4, 1, 2, 3, 4, 5);
	// The raised line is taken once interrupts are enabled. edac_check is null, so the count can
	// come only from the handler.
	local_irq_enable();
	EXPECT_EQ(d->counters.ce_count, 1u);
	remove();
	EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_INT_EN), 0u);
}

TEST_F(mpc85xx, pci_set_up_and_checks)
{
	struct edac_pci_ctl_info *pci = probe_pci("/pci@e0008000", 0xe0008e00);
	ASSERT_NE(pci, nullptr);
	EXPECT_TRUE(log.contains("MPC85xx_edac PCI err registered"));
	std::string dir = "devices/system/edac/pci/pci" + std::to_string(pci->pci_idx) + "/";
	EXPECT_EQ(ksysfs_read((dir + "pe_count").c_str()), "0\n");
	// The new value replaces the 0x5 and is not merged with it. ERR_EN gets the complement, so the
	// one bit disabled for capture is also the one not enabled.
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_CAP_DR), 0x40u);
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_EN), ~0x40u);
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_DR), 0u);
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_CAP_STAT), 1u);
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_ADDR), 0x9u) << "PCI: the address register is left alone";
	EXPECT_EQ(pci->op_state, OP_RUNNING_POLL);

	// 0x80, 0x100 and 0x400 are parity errors, and each kind adds at most one per check:
	// 0x80000441 holds 0x400 and 0x1, so it gives one of each. 0x40 and 0x80000000, alone or
	// together, are cleared without a line or a count.
	struct {
		uint32_t detect;
		bool printed;
		int pe, npe;
	} cases[] = {
		{0x80000040, false, 0, 0}, {0x40, false, 0, 0},	     {0x80000000, false, 0, 0},
		{0x400, true, 1, 0},	   {0x100, true, 1, 0},	     {0x80, true, 1, 0},
		{0x1, true, 0, 1},	   {0x80000441, true, 1, 1}, {0x200, true, 0, 1},
		{0x140, true, 1, 1}, // a master abort beside a parity error is a non-parity error too
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.detect);
		log.clear();
		int pe = atomic_read(&pci->counters.pe_count), npe = atomic_read(&pci->counters.npe_count);
		pcie->inject(c.detect, {0xa, 0xb, 0xc, 0xd, 0xe});
		pci->edac_check(pci);
		EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_DR), 0u) << "cleared";
		if (c.printed) {
			char det[64];
			// The width of 8 includes the "0x", so 0x400 prints as 0x000400, while 0x80000441
			// needs ten characters and gets them.
			snprintf(det, sizeof(det), "PCI/X ERR_DR register: %#08x", c.detect);
			EXPECT_EQ(log.texts().front(), "PCI error(s) detected");
			EXPECT_EQ(lines_with("PCI/X"), (std::vector<std::string>{
							     det,
							     "PCI/X ERR_ATTRIB register: 0x00000a",
							     "PCI/X ERR_ADDR register: 0x00000b",
							     "PCI/X ERR_EXT_ADDR register: 0x00000c",
							     "PCI/X ERR_DL register: 0x00000d",
							     "PCI/X ERR_DH register: 0x00000e",
						     }));
			if (c.pe)
				EXPECT_TRUE(log.contains("EDAC PCI" + std::to_string(pci->pci_idx) +
							 ": Parity Error ctl: mpc85xx_pci_err " +
							 std::to_string(pci->pci_idx) + ": mpc85xx_pci_err"));
			if (c.npe)
				EXPECT_TRUE(log.contains("EDAC PCI" + std::to_string(pci->pci_idx) +
							 ": Non-Parity Error ctl: mpc85xx_pci_err "));
		} else {
			EXPECT_TRUE(log.texts().empty()) << "cleared silently";
		}
		EXPECT_EQ(atomic_read(&pci->counters.pe_count) - pe, c.pe);
		EXPECT_EQ(atomic_read(&pci->counters.npe_count) - npe, c.npe);
	}
	remove();
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_CAP_DR), 0x5u);
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_EN), 0x7u);
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci"), nullptr);
}

TEST_F(mpc85xx, pci_express)
{
	// The bus model and the host are in place before the probe and stay until after remove().
	// active points at this local object, so it is reset before the test returns.
	pci_bus_model bus;
	pci_bus_model::active = &bus;
	pci_function_model &root = bus.add(0, 0, pci_function_model(0x1957, 0x0100, 0x060400, 1));
	root.add_pcie_cap(0x4c, 2, 4);
	void *hose = edac_test_host_for(oftest::node_at("/pcie@e0009000"), &pci_bus_model::ops);
	ASSERT_NE(hose, nullptr);

	struct edac_pci_ctl_info *pci = probe_pci("/pcie@e0009000", 0xe0009e00);
	ASSERT_NE(pci, nullptr);
	// The set-up's last step: everything but inbound configuration errors.
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_EN), 0xfffdffffu);
	// The bit held here is the one missing from ERR_EN: 0xfffdffff is the complement of
	// 0x00020000.
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_ADDR), 0x00020000u);
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_CAP_DR), 0x5u) << "PCI Express: the PCI capture disable stays";
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_CAP_STAT), 1u);

	log.clear();
	pcie->inject(0x400, {}, {0x1, 0x2, 0x3, 0x4});
	// Gives the dump a known 0x6; the 7 read after the check is that value with bit 0 added.
	pcie->set(fsl_pci_err_model::ERR_CAP_STAT, 0x6);
	pci->edac_check(pci);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{
				       "PCIe error(s) detected",
				       "PCIe ERR_DR register: 0x00000400",
				       "PCIe ERR_CAP_STAT register: 0x00000006",
				       "PCIe ERR_CAP_R0 register: 0x00000001",
				       "PCIe ERR_CAP_R1 register: 0x00000002",
				       "PCIe ERR_CAP_R2 register: 0x00000003",
				       "PCIe ERR_CAP_R3 register: 0x00000004",
			       }));
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_DR), 0u);
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_CAP_STAT), 7u);
	EXPECT_EQ(atomic_read(&pci->counters.pe_count) + atomic_read(&pci->counters.npe_count), 0)
		<< "nothing reported to the core";

	remove();
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_ADDR), 0x9u) << "the saved disable, where it was saved from";
	EXPECT_EQ(pcie->reg(fsl_pci_err_model::ERR_EN), 0x7u);
	edac_test_host_free(hose);
	pci_bus_model::active = nullptr;
}

TEST_F(mpc85xx, pci_without_platform_data)
{
	// The device itself registers and only the driver refuses it, so it still goes on created for
	// the clean-up.
	struct platform_device *p = platform_device_register_simple("mpc85xx-pci-edac", 77, nullptr, 0);
	ASSERT_FALSE(IS_ERR(p));
	created.push_back(p);
	EXPECT_FALSE(bound(p));
	EXPECT_TRUE(log.contains("no platform data"));
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci"), nullptr);
}

TEST_F(mpc85xx, pci_interrupt)
{
	edac_op_state = EDAC_OPSTATE_INT;
	struct edac_pci_ctl_info *pci = probe_pci("/pci@e0008000", 0xe0008e00);
	ASSERT_NE(pci, nullptr);
	EXPECT_EQ(pci->edac_check, nullptr);
	EXPECT_EQ(lines_with("MPC85xx_edac acquired irq ").size(), 1u);
	pcie->raise = line(24);
	pcie->inject(0x400);
	local_irq_enable();
	EXPECT_EQ(atomic_read(&pci->counters.pe_count), 1);
}

// Probes that run out of memory at any step leave nothing registered;
// the device is probed again with the failure injected.
TEST_F(mpc85xx, probe_allocation_failures)
{
	struct edac_device_ctl_info *d = probe_l2();
	ASSERT_NE(d, nullptr);
	// Saved now, since the next probe helper overwrites pdev.
	struct platform_device *l2dev = pdev;
	struct edac_pci_ctl_info *pci = probe_pci("/pci@e0008000", 0xe0008e00);
	ASSERT_NE(pci, nullptr);
	struct platform_device *pcidev = pdev;
	unsigned int unbound = 0;
	// Fails the n-th allocation of a probe, for each device in turn. A device left unbound must
	// have taken its directory with it, and must then bind again with memory available, which also
	// restores the starting point for the next n.
	for (unsigned long n = 1; n < 40; n++) {
		for (struct platform_device *p : {l2dev, pcidev}) {
			int r;
			{
				auto f = ScopedAllocFailure::nth(n);
				// The result is not judged; whether the device ends up bound decides what is
				// checked next.
				r = device_reprobe(&p->dev);
			}
			(void)r;
			if (!bound(p)) {
				unbound++;
				EXPECT_EQ(ksysfs_node(p == l2dev ? CPU.c_str() : "devices/system/edac/pci"), nullptr) << n;
				EXPECT_EQ(device_reprobe(&p->dev), 0);
			}
			ASSERT_TRUE(bound(p)) << n;
			EXPECT_NE(dev_get_drvdata(&p->dev), nullptr) << n;
		}
	}
	// Shows that failures were really met; otherwise the unbound branch would not have been
	// tested.
	EXPECT_GT(unbound, 6u);
	EXPECT_NE(ksysfs_node((CPU + "cpu0/L2").c_str()), nullptr);
	EXPECT_NE(ksysfs_node("devices/system/edac/pci"), nullptr);
}

// "mpc85xx_edac_mod.edac_op_state": 0 and 2 stand, anything else is 2.
TEST_F(mpc85xx, operating_method_parameter)
{
	struct {
		const char *word;
		int state;
	} cases[] = {{"0", 0}, {"2", 2}, {"1", 2}, {"-1", 2}, {"3", 2}};
	for (auto &c : cases) {
		ASSERT_EQ(set_param(std::string("mpc85xx_edac_mod.edac_op_state=") + c.word), 0);
		log.clear();
		// Called directly although the driver is registered already: the parameter is still
		// settled, the registration fails with a warning, and the call returns 0 all the same.
		EXPECT_EQ(mpc85xx_mc_init(), 0);
		EXPECT_EQ(edac_op_state, c.state) << c.word;
		EXPECT_TRUE(log.contains("MPC85xx_edacdrivers fail to register")) << "registered already";
		EXPECT_EQ(level_of("fail to register"), 4);
	}
	// Polled: no interrupt, a check every second.
	ASSERT_EQ(set_param("mpc85xx_edac_mod.edac_op_state=0"), 0);
	struct edac_device_ctl_info *d = probe_l2();
	ASSERT_NE(d, nullptr);
	EXPECT_FALSE(log.contains("acquired irq"));
	EXPECT_EQ(l2->reg(fsl_l2_err_model::ERR_INT_EN), 0u);
	// Here the poll timer makes the check, not the test. A check clears the bit it reports, so a
	// further one within the 176 ticks would count nothing.
	l2->inject(0x4, 0, 0, 0, 0, 0);
	run_ticks(100 + 76);
	EXPECT_EQ(d->counters.ce_count, 1u);
}

} // namespace
