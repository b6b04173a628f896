// The DDR controller's error driver over its register model: the ECC
// check, rows from the chip-select bounds and the memory type, the bit a
// single-bit error names, pages outside every row, other errors, both
// byte orders, polling and the interrupt, and what removal restores.
#include "soc_test.h"
#include "sim/fsl_ddr_err.h"
#include "support/kwarn.h"
#include "../../../drivers/edac/fsl_ddr.h"

#include <zelvo/sprintf.h>

using namespace soctest;
using edactest::set_param;

namespace {

// Runs the DDR error driver against fsl_ddr_err_model, which stands in for the controller's
// registers. A test calls model() first and then probe(), which creates the platform device and
// returns the registered controller. Errors go in through hw->inject() and are collected by
// calling edac_check directly, by the periodic poll or by the interrupt. Results are read from the
// controller's counters, the log and the model's registers. The model has to exist for as long as
// the device, since removal writes registers back.
constexpr unsigned long ddr_base = 0xe0002000;
// The node at 2000 under the SoC at e0000000 matches ddr_base. A test that uses another node
// passes that node's address to model().
constexpr const char *ddr_node = "/soc@e0000000/memory-controller@2000";
// These bits are combined into the SDRAM_CFG value: RD turns an Unbuffered type into its
// Registered form, and X32 gives the x32 device width.
constexpr uint32_t ECC_EN = 0x20000000, RD = 0x10000000, DDR3 = 0x07000000, X32 = 0x20;

// The controller's ECC definition, as the hardware computes check bits.
constexpr uint32_t ecc_masks[16] = {0xf00fe11e, 0xc33c0ff7, 0x00ff00ff, 0x00fff0ff, 0x0f0f0f0f, 0x0f0fff00,
				    0x11113333, 0x7777000f, 0x22224444, 0x8888222f, 0x44448888, 0xffff4441,
				    0x8888ffff, 0x11118882, 0xffff1111, 0x22221114};
// Computes the expected check bits separately from the driver, so the driver's decoding is
// compared with an independent result.
uint32_t check_bits(uint32_t high, uint32_t low)
{
	uint32_t c = 0;
	// Check bit i is the parity of the selected bits of both words. For high 1 and low 2, bit 0
	// selects nothing from high and one bit from low; the sum is odd, so the bit is set.
	for (int i = 0; i < 8; i++)
		c |= (uint32_t)((__builtin_popcount(high & ecc_masks[2 * i]) + __builtin_popcount(low & ecc_masks[2 * i + 1])) & 1) << i;
	return c;
}

// The format attribute needs a declaration of its own, since GCC does not accept it after the
// declarator of a definition. It lets the compiler check the arguments.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	// Longer texts are cut to 255 characters by vsnprintf().
	char buf[256];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

struct fsl_ddr : soc_fixture {
	std::unique_ptr<fsl_ddr_err_model> hw;
	struct platform_device *pdev = nullptr;

	// Two populated rows: 0 over 16 MiB units 0..3, 2 over 4..7.
	void model(uint32_t cfg = ECC_EN | DDR3 | X32, unsigned long base = ddr_base, bool le = false)
	{
		hw = std::make_unique<fsl_ddr_err_model>(base);
		hw->little_endian = le;
		hw->set(fsl_ddr_err_model::SDRAM_CFG, cfg);
		// Bounds are inclusive and count units of 4096 pages, so 0 to 3 is 16384 pages, or 64 MiB.
		hw->set_bounds(0, 0, 3);
		// Equal start and end mark a row as not populated.
		hw->set_bounds(1, 8, 8);
		hw->set_bounds(2, 4, 7);
		// A value other than zero, so that tests can see the driver clear it at probe and restore
		// it at removal.
		hw->set(fsl_ddr_err_model::ERR_DISABLE, 0x0000000d);
		// The upper half holds the threshold that removal restores; the lower bits are extra
		// content that is not written back.
		hw->set(fsl_ddr_err_model::ERR_SBE, 0x00ff0000 | 0x1234);
		// Errors already pending before probe, which setting up has to clear.
		hw->set(fsl_ddr_err_model::ERR_DETECT, 0x8000000c);
	}
	struct mem_ctl_info *probe(const char *node = ddr_node)
	{
		// Returns null when the driver did not bind. The driver data is read only from a bound
		// device, where it is the controller.
		pdev = of_dev(node);
		return bound(pdev) ? (struct mem_ctl_info *)dev_get_drvdata(&pdev->dev) : nullptr;
	}
	void remove()
	{
		of_platform_device_destroy(&pdev->dev, nullptr);
		// The destroyed device leaves the created list too, so that no pointer to it remains
		// there.
		created.erase(std::remove(created.begin(), created.end(), pdev), created.end());
	}
	void TearDown() override
	{
		// The base fixture goes first and the model last, because a device that is still bound
		// writes its saved values to the registers when removed.
		soc_fixture::TearDown();
		hw.reset();
	}
	std::vector<std::string> driver_lines(int mc) const
	{
		// The prefix with the controller number and colon separates the driver's own lines from
		// those of the core, which start with "EDAC MC".
		return lines_with(fmt("EDAC FSL_DDR MC%d: ", mc));
	}
};

TEST_F(fsl_ddr, without_ecc_nothing_registers)
{
	model(DDR3);
	EXPECT_EQ(probe(), nullptr);
	EXPECT_TRUE(log.contains("fsl_mc_err_probe: No ECC DIMMs discovered"));
	EXPECT_EQ(level_of("No ECC DIMMs"), 4);
	EXPECT_FALSE(edac_has_mcs());
	EXPECT_FALSE(log.contains("Giving out device"));
	// The pending bits set by model() must stay as they are when probe gives up for lack of ECC.
	EXPECT_TRUE(hw->detect_writes.empty()) << "nothing set up";
}

TEST_F(fsl_ddr, rows_types_and_set_up)
{
	// Each memory type appears with and without RD, and the last two type values are ones that the
	// driver reports as Unknown.
	struct {
		uint32_t cfg;
		const char *type;
		const char *width;
	} cases[] = {
		{ECC_EN | DDR3 | X32, "Unbuffered-DDR3", "x32"},  {ECC_EN | RD | DDR3, "Registered-DDR3", "Unknown"},
		{ECC_EN | 0x02000000, "Unbuffered-DDR", "Unknown"}, {ECC_EN | RD | 0x02000000, "Registered-DDR", "Unknown"},
		{ECC_EN | 0x03000000, "Unbuffered-DDR2", "Unknown"}, {ECC_EN | RD | 0x03000000, "Registered-DDR2", "Unknown"},
		{ECC_EN | 0x05000000, "Unbuffered-DDR4", "Unknown"}, {ECC_EN | RD | 0x05000000, "Registered-DDR4", "Unknown"},
		{ECC_EN | 0x01000000, "Unknown", "Unknown"},	     {ECC_EN | RD | 0x06000000, "Unknown", "Unknown"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.type);
		model(c.cfg);
		struct mem_ctl_info *mci = probe();
		ASSERT_NE(mci, nullptr);
		EXPECT_TRUE(log.contains("fsl_ddr_edac MC err registered"));
		EXPECT_EQ(std::string(mci->mod_name), "fsl_ddr_edac");
		EXPECT_EQ(std::string(mci->ctl_name), "fsl_mc_err");
		EXPECT_EQ(mci->scrub_mode, SCRUB_SW_SRC);
		EXPECT_EQ(mci->mtype_cap, 0x19ab00ul);
		EXPECT_EQ(mci->edac_ctl_cap, (unsigned long)(EDAC_FLAG(EDAC_NONE) | EDAC_FLAG(EDAC_SECDED)));
		EXPECT_EQ(mci->op_state, OP_RUNNING_POLL);
		EXPECT_EQ(mci->csrows[0]->first_page, 0u);
		// The last page is that of the inclusive end unit: 3 * 4096 + 4095 = 16383.
		EXPECT_EQ(mci->csrows[0]->last_page, 3u * 4096 + 4095);
		EXPECT_EQ(mci->csrows[2]->first_page, 4u * 4096);
		EXPECT_EQ(mci->csrows[2]->last_page, 7u * 4096 + 4095);
		EXPECT_EQ(mci->dimms[0]->nr_pages, 16384u);
		EXPECT_EQ(mci->dimms[1]->nr_pages, 0u) << "start = end: not populated";
		EXPECT_EQ(mci->dimms[3]->nr_pages, 0u);
		EXPECT_EQ(mci->dimms[2]->grain, 8u);
		std::string mc = "devices/system/edac/mc/mc" + std::to_string(mci->mc_idx) + "/";
		EXPECT_EQ(ksysfs_read((mc + "rank2/dimm_mem_type").c_str()), std::string(c.type) + "\n");
		EXPECT_EQ(ksysfs_read((mc + "rank2/dimm_dev_type").c_str()), std::string(c.width) + "\n");
		EXPECT_EQ(ksysfs_read((mc + "rank2/dimm_edac_mode").c_str()), "SECDED\n");
		// Two populated rows of 64 MiB each.
		EXPECT_EQ(ksysfs_read((mc + "size_mb").c_str()), "128\n");
		EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DISABLE), 0u);
		EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DETECT), 0u) << "cleared with all ones";
		EXPECT_EQ(hw->detect_writes, std::vector<uint32_t>{0xffffffff});
		EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_INT_EN), 0u) << "polled: no interrupt";
		// Removed inside the loop so that the restored register can be checked while the model
		// still exists.
		remove();
		EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DISABLE), 0x0000000du) << "restored";
		EXPECT_FALSE(edac_has_mcs());
		// Freed here because model() would otherwise build the next one at the same address before
		// the old one was released.
		hw.reset();
		log.clear();
	}
}

TEST_F(fsl_ddr, single_bit_errors_name_the_bit)
{
	model();
	struct mem_ctl_info *mci = probe();
	ASSERT_NE(mci, nullptr);
	int mc = mci->mc_idx;
	const uint32_t high = 0x12345678, low = 0x9abcdef0;
	const uint32_t ecc = check_bits(high, low);
	// Page 0x4010 with offset 0x128. Row 2 starts at page 4 * 4096 = 0x4000.
	const uint64_t addr = (uint64_t)(4u * 4096 + 0x10) << 12 | 0x128; // row 2
	// Bits 0 to 31 lie in the low word and 32 to 63 in the high word, so flipping bit 3 of high
	// (0x8) is data bit 35. The expected line shows the original values in each case. With nothing
	// flipped no faulty bit is named, but the error is still counted.
	struct {
		const char *name;
		uint32_t cap_high, cap_low, cap_ecc;
		std::vector<std::string> decode;
	} cases[] = {
		{"data bit 35", high ^ 0x8, low, ecc,
		 {"Faulty Data bit: 35", fmt("Expected Data / ECC:\t%#8.8x_%08x / %#2.2x", high, low, ecc)}},
		{"data bit 0", high, low ^ 1, ecc,
		 {"Faulty Data bit: 0", fmt("Expected Data / ECC:\t%#8.8x_%08x / %#2.2x", high, low, ecc)}},
		{"data bit 31", high, low ^ 0x80000000, ecc,
		 {"Faulty Data bit: 31", fmt("Expected Data / ECC:\t%#8.8x_%08x / %#2.2x", high, low, ecc)}},
		{"data bit 32", high ^ 1, low, ecc,
		 {"Faulty Data bit: 32", fmt("Expected Data / ECC:\t%#8.8x_%08x / %#2.2x", high, low, ecc)}},
		{"data bit 63", high ^ 0x80000000, low, ecc,
		 {"Faulty Data bit: 63", fmt("Expected Data / ECC:\t%#8.8x_%08x / %#2.2x", high, low, ecc)}},
		{"check bit 5", high, low, ecc ^ 0x20,
		 {"Faulty ECC bit: 5", fmt("Expected Data / ECC:\t%#8.8x_%08x / %#2.2x", high, low, ecc)}},
		{"nothing wrong", high, low, ecc, {fmt("Expected Data / ECC:\t%#8.8x_%08x / %#2.2x", high, low, ecc)}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		log.clear();
		u32 ce = mci->ce_mc;
		// The extra 0xff00 must not reach the log or the syndrome, since only eight check bits are
		// used with this configuration.
		hw->inject(0x4, addr, c.cap_high, c.cap_low, c.cap_ecc | 0xff00);
		mci->edac_check(mci);
		// The driver's lines are compared as a full list, so their order and number matter too.
		std::vector<std::string> want = {"Err Detect Register: 0x00000004"};
		want.insert(want.end(), c.decode.begin(), c.decode.end());
		want.push_back(fmt("Captured Data / ECC:\t%#8.8x_%08x / %#2.2x", c.cap_high, c.cap_low, c.cap_ecc));
		want.push_back(fmt("Err addr: %#8.8llx", (unsigned long long)addr));
		want.push_back(fmt("PFN: %#8.8x", (unsigned int)(addr >> 12)));
		for (auto &w : want)
			w = fmt("EDAC FSL_DDR MC%d: ", mc) + w;
		EXPECT_EQ(driver_lines(mc), want);
		EXPECT_EQ(level_of("Err Detect Register"), 3);
		EXPECT_EQ(lines_with(" CE "),
			  std::vector<std::string>{fmt("EDAC MC%d: 1 CE fsl_mc_err on mc#%dcsrow#2channel#0 (csrow:2 "
						       "channel:0 page:0x%x offset:0x128 grain:8 syndrome:0x%x)",
						       mc, mc, (unsigned int)(addr >> 12), c.cap_ecc)});
		EXPECT_EQ(mci->ce_mc, ce + 1);
		EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DETECT), 0u);
	}
	// All injected errors fell in row 2, including the one with no flipped bit.
	EXPECT_EQ(mci->dimms[2]->ce_count, std::size(cases));
}

TEST_F(fsl_ddr, pages_outside_every_row)
{
	// No DIMM matches these pages, so the reports have no grain and the core warns.
	ktest_expect_warning("drivers/edac/edac_mc.cpp:");
	model();
	struct mem_ctl_info *mci = probe();
	ASSERT_NE(mci, nullptr);
	int mc = mci->mc_idx;
	// Page 0x20000 lies above both rows; the high address word counts too.
	for (uint64_t addr : {(uint64_t)0x20000000, (uint64_t)0x100000000ull}) {
		log.clear();
		// The rows end at page 0x7fff. The second address is page 0x100000; if its high word were
		// lost it would become page 0 and be charged to row 0.
		hw->inject(0x4, addr, 1, 2, check_bits(1, 2));
		mci->edac_check(mci);
		EXPECT_TRUE(log.contains(fmt("EDAC FSL_DDR MC%d: PFN out of range!", mc)));
		// A page without a row is reported with row 4, one past the last, which the core then
		// rejects as out of range.
		EXPECT_TRUE(log.contains(fmt("EDAC MC%d: INTERNAL ERROR: csrow value is out of range (4 >= 4)", mc)));
		EXPECT_TRUE(log.contains("CE fsl_mc_err on unknown memory (channel:0 "));
	}
	EXPECT_EQ(mci->ce_noinfo_count, 2u);
	// The log is cleared in each pass, so these two lines belong to the second address.
	EXPECT_TRUE(log.contains(fmt("EDAC FSL_DDR MC%d: Err addr: 0x100000000", mc)));
	EXPECT_TRUE(log.contains(fmt("EDAC FSL_DDR MC%d: PFN: 0x00100000", mc)));
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(mci->dimms[i]->ce_count, 0u);
	// Row 0's last page is in range.
	log.clear();
	// Page 16383 equals row 0's last_page, so the comparison has to include the upper bound.
	hw->inject(0x4, (uint64_t)(3u * 4096 + 4095) << 12, 1, 2, check_bits(1, 2));
	mci->edac_check(mci);
	EXPECT_FALSE(log.contains("PFN out of range!"));
	EXPECT_EQ(mci->dimms[0]->ce_count, 1u);
}

TEST_F(fsl_ddr, other_errors_are_printed_and_cleared)
{
	model();
	struct mem_ctl_info *mci = probe();
	ASSERT_NE(mci, nullptr);
	int mc = mci->mc_idx;
	// Probe has already written all ones to the register, and that entry would hide whether the
	// check writes anything.
	hw->detect_writes.clear();
	mci->edac_check(mci);
	EXPECT_TRUE(driver_lines(mc).empty()) << "nothing detected: nothing printed";
	EXPECT_TRUE(hw->detect_writes.empty());
	// Neither the single-bit flag (0x4) nor the multi-bit flag (0x8) is set, so just the register
	// is printed and no error is counted.
	hw->inject(0x80000001, 0x1000, 1, 2, 3);
	mci->edac_check(mci);
	EXPECT_EQ(driver_lines(mc), std::vector<std::string>{fmt("EDAC FSL_DDR MC%d: Err Detect Register: 0x80000001", mc)});
	// The bits that were read are written back to clear them, rather than all ones as at probe.
	EXPECT_EQ(hw->detect_writes, std::vector<uint32_t>{0x80000001});
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DETECT), 0u);
	EXPECT_EQ(mci->ce_mc + mci->ue_mc, 0u);

	// Single- and multi-bit at once: both reported.
	log.clear();
	// 0xc sets both flags, and one capture gives one corrected and one uncorrected report.
	hw->inject(0xc, (uint64_t)0x10 << 12, 1, 2, check_bits(1, 2));
	mci->edac_check(mci);
	EXPECT_EQ(mci->ce_mc, 1u);
	EXPECT_EQ(mci->ue_mc, 1u);
	EXPECT_EQ(mci->dimms[0]->ue_count, 1u);
	EXPECT_TRUE(log.contains(fmt("EDAC MC%d: 1 UE fsl_mc_err on mc#%dcsrow#0channel#0 (csrow:0 channel:0 page:0x10 "
				     "offset:0x0 grain:8)", mc, mc)));
	// Multi-bit alone: no bit decoding.
	log.clear();
	hw->inject(0x8, (uint64_t)0x10 << 12, 1, 2, 0x77);
	mci->edac_check(mci);
	EXPECT_FALSE(log.contains("Faulty"));
	EXPECT_FALSE(log.contains("Expected"));
	EXPECT_EQ(mci->ue_mc, 2u);
}

TEST_F(fsl_ddr, narrow_bus_syndromes)
{
	// Without X32 and with 0x00080000 the driver keeps 16 bits of ECC instead of eight and does
	// not decode: 0x12345 becomes 0x2345.
	model(ECC_EN | DDR3 | 0x00080000);
	struct mem_ctl_info *mci = probe();
	ASSERT_NE(mci, nullptr);
	hw->inject(0x4, 0x5000, 1, 2, 0x12345);
	mci->edac_check(mci);
	EXPECT_FALSE(log.contains("Faulty"));
	EXPECT_FALSE(log.contains("Expected"));
	EXPECT_TRUE(log.contains("Captured Data / ECC:\t0x00000001_00000002 / 0x2345"));
	EXPECT_TRUE(log.contains("syndrome:0x2345)"));
}

TEST_F(fsl_ddr, byte_swapped_block)
{
	model(ECC_EN | DDR3 | X32, 0xe0005000, true);
	struct mem_ctl_info *mci = probe("/soc@e0000000/memory-controller@5000");
	ASSERT_NE(mci, nullptr);
	// The row size comes from a bounds register, so it is right only if the register was read in
	// the swapped order.
	EXPECT_EQ(mci->dimms[2]->nr_pages, 16384u);
	// The check bits of two zero words are 0, so the 2 in the low word can only be a flip of data
	// bit 1.
	hw->inject(0x4, (uint64_t)(4u * 4096) << 12, 0x0, 0x2, check_bits(0, 0));
	mci->edac_check(mci);
	EXPECT_TRUE(log.contains("Faulty Data bit: 1"));
	EXPECT_EQ(mci->dimms[2]->ce_count, 1u);
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DETECT), 0u);
}

TEST_F(fsl_ddr, interrupt_mode)
{
	// Set before probe(), which chooses between polling and the interrupt.
	edac_op_state = EDAC_OPSTATE_INT;
	model();
	struct mem_ctl_info *mci = probe();
	ASSERT_NE(mci, nullptr);
	EXPECT_EQ(mci->edac_check, nullptr);
	EXPECT_EQ(mci->op_state, OP_RUNNING_INTERRUPT);
	// Interrupts are enabled for exactly the two ECC flags, 0x4 and 0x8.
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_INT_EN), 0xcu);
	// The threshold becomes 1, so the first single-bit error already raises the interrupt.
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_SBE), 0x10000u);
	int irq = platform_get_irq(pdev, 0);
	EXPECT_TRUE(log.contains(fmt("fsl_ddr_edac acquired irq %d for MC", irq)));
	// Connects the model to the interrupt line, so the injection on the next line makes it
	// pending.
	hw->raise = line(16);
	hw->inject(0x4, (uint64_t)0x10 << 12, 1, 2, check_bits(1, 2) ^ 1);
	// The pending interrupt is handled once interrupts are on; nothing here calls the check
	// itself.
	local_irq_enable();
	EXPECT_EQ(mci->ce_mc, 1u);
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DETECT), 0u);
	remove();
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_INT_EN), 0u);
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_SBE), 0x00ff0000u) << "the saved threshold";
	EXPECT_EQ(hw->reg(fsl_ddr_err_model::ERR_DISABLE), 0x0000000du);
}

TEST_F(fsl_ddr, interrupt_mode_without_an_interrupt_fails)
{
	edac_op_state = EDAC_OPSTATE_INT;
	model(ECC_EN | DDR3 | X32, 0xe0006000);
	struct platform_device *p = of_dev("/soc@e0000000/memory-controller@6000");
	ASSERT_NE(p, nullptr);
	EXPECT_FALSE(bound(p));
	EXPECT_FALSE(edac_has_mcs());
	EXPECT_TRUE(log.contains("fsl_mc_err_probe: Unable to request irq")) << log.joined();
	// Binding shows only that probe failed, so it is called directly to see the error code.
	EXPECT_EQ(mpc85xx_mc_err_driver.probe(p), -ENODEV);
	EXPECT_FALSE(edac_has_mcs());
}

TEST_F(fsl_ddr, polled_every_second)
{
	model();
	struct mem_ctl_info *mci = probe();
	ASSERT_NE(mci, nullptr);
	hw->inject(0x4, (uint64_t)0x10 << 12, 1, 2, check_bits(1, 2) ^ 1);
	// One second is 100 ticks; the other 12 allow for a timer that fires late.
	run_ticks(112);
	EXPECT_EQ(mci->ce_mc, 1u);
}

// A probe that runs out of memory at any step registers nothing and
// leaves the device unbound; the device is probed again with the failure
// injected.
TEST_F(fsl_ddr, probe_allocation_failures)
{
	model();
	// The first probe runs without a failure, so the loop starts from a device known to bind.
	ASSERT_NE(probe(), nullptr);
	unsigned int unbound = 0;
	for (unsigned long n = 1; n < 40; n++) {
		{
			// The inner block ends the failure injection before the device is probed again for
			// recovery.
			auto f = ScopedAllocFailure::nth(n);
			(void)device_reprobe(&pdev->dev);
		}
		// The device may still be bound if n is beyond the probe's allocations or the failed one
		// was not essential, so the loop accepts both outcomes.
		if (!bound(pdev)) {
			unbound++;
			EXPECT_FALSE(edac_has_mcs()) << n;
			EXPECT_EQ(device_reprobe(&pdev->dev), 0);
		}
		ASSERT_TRUE(bound(pdev)) << n;
		EXPECT_NE(dev_get_drvdata(&pdev->dev), nullptr) << n;
		EXPECT_TRUE(edac_has_mcs());
	}
	// Shows that the injected failures really hit the probe at several steps; otherwise the loop
	// could pass without testing any unwinding.
	EXPECT_GT(unbound, 3u);
}

} // namespace
