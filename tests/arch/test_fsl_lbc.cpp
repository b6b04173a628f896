// The local bus controller over its register model: the probe's refusals,
// bank and UPM lookups, pattern runs and the transfer-error interrupt.
#include "drivers/of/of_test.h"
#include "sim/elbc.h"

#include <zelvo/interrupt.h>
#include <zelvo/platform_device.h>
#include <zelvo/wait.h>
#include <arch/fsl_lbc.h>

// Exercises the local bus controller driver against a register model placed at a fixed base
// address. The probe test builds device trees with tree() and lets the driver do its own mapping.
// The other tests call attach(), which fills in the controller by hand and publishes it through
// fsl_lbc_ctrl_dev, the global the lookups depend on. They then set bank or status registers
// directly in the model, call the driver and check both its results and the model.
extern long host_ioremap_live;

using namespace oftest;

namespace {

constexpr unsigned long lbc_base = 0xe0005000;

class FslLbc : public ::testing::Test {
protected:
	Blob board = load(DTB_QEMU);
	// The unflattened tree points into this blob, so it has to stay alive and unchanged until
	// reset_tree().
	Blob live;
	elbc_model model{lbc_base};
	struct platform_device pdev = {};
	struct fsl_lbc_ctrl ctrl = {};

	void SetUp() override
	{
		ktest_boot_irq();
		platform_core_init();
		log_capture();
	}

	void TearDown() override
	{
		// The global may point at this fixture's ctrl, which is about to be destroyed; the next
		// test must start without a controller.
		fsl_lbc_ctrl_dev = nullptr;
		reset_tree();
	}

	// The QEMU tree with a local bus node in the SoC block.
	struct device_node *tree(bool with_reg = true)
	{
		live = edit(board, [&](void *fdt) {
			int off = fdt_add_subnode(fdt, fdt_path_offset(fdt, "/soc@e0000000"), "localbus@5000");
			fdt_setprop_string(fdt, off, "compatible", "fsl,elbc");
			// An offset within the SoC block: 0xe0000000 + 0x5000 is lbc_base, where the model
			// sits.
			u32 reg[] = {cpu_to_be32(0x5000), cpu_to_be32(0x1000)};
			if (with_reg)
				fdt_setprop(fdt, off, "reg", reg, sizeof(reg));
		});
		EXPECT_NE(unflatten_live(live), nullptr);
		return of_find_node_by_path("/soc@e0000000/localbus@5000");
	}

	// The controller as a probe leaves it, without its interrupt.
	void attach()
	{
		pdev.name = "localbus";
		ctrl.dev = &pdev.dev;
		ctrl.regs = (struct fsl_lbc_regs *)lbc_base;
		// The interrupt handler wakes this queue, so its head must be initialised before a waiter
		// is added.
		init_waitqueue_head(&ctrl.irq_wait);
		fsl_lbc_ctrl_dev = &ctrl;
	}
};

TEST_F(FslLbc, probe_refusals_leave_nothing)
{
	long maps = host_ioremap_live;
	pdev.name = "localbus";
	// pdev starts zeroed, so of_node is still null here.
	EXPECT_EQ(fsl_lbc_ctrl_probe(&pdev), -EFAULT);
	EXPECT_TRUE(log_has("Device OF-Node is NULL")) << log_text();

	pdev.dev.of_node = tree(false);
	EXPECT_EQ(fsl_lbc_ctrl_probe(&pdev), -ENODEV);
	EXPECT_TRUE(log_has("failed to get memory region"));
	EXPECT_EQ(fsl_lbc_ctrl_dev, nullptr);

	// Registers but no interrupt: mapped, then unmapped again.
	reset_tree();
	pdev.dev.of_node = tree();
	EXPECT_EQ(fsl_lbc_ctrl_probe(&pdev), -ENODEV);
	EXPECT_TRUE(log_has("failed to get irq resource"));
	EXPECT_EQ(fsl_lbc_ctrl_dev, nullptr);
	EXPECT_EQ(platform_get_drvdata(&pdev), nullptr);
	EXPECT_EQ(host_ioremap_live, maps);
	// -ENODEV means no controller at all; a controller without a matching bank gives -ENOENT
	// instead.
	EXPECT_EQ(fsl_lbc_find(0xff800000), -ENODEV) << "no controller";
}

TEST_F(FslLbc, banks_by_base_address)
{
	attach();
	struct Row {
		const char *what;
		std::vector<std::tuple<int, u32, u32>> banks; // (bank, BR, OR)
		phys_addr_t base;
		int found;
	} rows[] = {
		{"lower of two equal banks", {{3, 0xff800001, 0xff800000}, {1, 0xff800001, 0xff800000}}, 0xff800000, 1},
		{"invalid bank skipped", {{0, 0xff800000, 0xff800000}, {2, 0xff800001, 0xff800000}}, 0xff800000, 2},
		{"only an invalid bank", {{0, 0xff800000, 0xff800000}}, 0xff800000, -ENOENT},
		{"base bits outside the mask ignored", {{4, 0xfd000001, 0xfc000000}}, 0xfc000000, 4},
		{"low bits of the base ignored", {{5, 0xe8000001, 0xffff8000}}, 0xe8007fff, 5},
	};
	// A bank matches on the bits its OR mask keeps: 0xfd000001 & 0xfc000000 is 0xfc000000, and
	// 0xe8007fff & 0xffff8000 is 0xe8000000. The first row fills bank 3 before bank 1 to show that
	// the bank number decides, not the order of writing.
	for (const Row &r : rows) {
		for (int i = 0; i < 12; i++)
			model.br[i] = model.orr[i] = 0;
		for (auto [bank, br, orr] : r.banks) {
			model.br[bank] = br;
			model.orr[bank] = orr;
		}
		EXPECT_EQ(fsl_lbc_find(r.base), r.found) << r.what;
	}
}

TEST_F(FslLbc, upm_of_a_bank_and_its_pattern)
{
	attach();
	struct fsl_upm upm = {};
	struct Row {
		u32 br;
		int result;
		volatile u32 *mxmr;
		int width;
	} rows[] = {
		{0xff800000 | BR_MS_UPMB | BR_PS_16 | BR_V, 0, &ctrl.regs->mbmr, 16},
		{0xff800000 | BR_MS_UPMA | BR_PS_8 | BR_V, 0, &ctrl.regs->mamr, 8},
		{0xff800000 | BR_MS_UPMC | BR_PS_32 | BR_V, 0, &ctrl.regs->mcmr, 32},
		{0xff800000 | 0x20 | BR_PS_8 | BR_V, -EINVAL, nullptr, 0},      // flash control machine
		{0xff800000 | BR_MS_UPMA | BR_V, -EINVAL, nullptr, 0},          // no port size
		{0xff000000 | BR_MS_UPMA | BR_PS_8 | BR_V, -ENOENT, nullptr, 0}, // elsewhere
	};
	for (const Row &r : rows) {
		model.br[6] = r.br;
		model.orr[6] = 0xffff8000;
		// Cleared so that a result left by the previous row cannot satisfy the checks.
		upm = {};
		EXPECT_EQ(fsl_upm_find(0xff800000, &upm), r.result) << std::hex << r.br;
		if (r.result)
			continue;
		EXPECT_EQ(upm.mxmr, r.mxmr);
		EXPECT_EQ(upm.width, r.width);
	}

	// The pattern starts with the address register, then one access of
	// the bank's width.
	static u8 window[8];
	// The pattern run writes zeros, so a nonzero fill shows exactly which bytes it touched.
	memset(window, 0xaa, sizeof(window));
	upm = {&ctrl.regs->mbmr, 16};
	EXPECT_EQ(fsl_upm_run_pattern(&upm, window, 0x1234), 0);
	EXPECT_EQ(model.mar, 0x1234u);
	EXPECT_EQ(window[0], 0);
	EXPECT_EQ(window[1], 0);
	EXPECT_EQ(window[2], 0xaa) << "16 bits only";
	upm.width = 12;
	EXPECT_EQ(fsl_upm_run_pattern(&upm, window, 0), -EINVAL);
	// The width is still the refused 12, so -ENODEV also shows that the missing controller is
	// noticed before the width is looked at.
	fsl_lbc_ctrl_dev = nullptr;
	EXPECT_EQ(fsl_upm_run_pattern(&upm, window, 0), -ENODEV);
}

// Kept outside the fixture because the wake callback is a plain function; each row resets it.
unsigned int wakes;
int count_wake(struct wait_queue_entry *, unsigned int, int, void *)
{
	wakes++;
	return 1;
}

TEST_F(FslLbc, transfer_errors_are_reported_and_cleared)
{
	attach();
	struct wait_queue_entry waiter;
	init_waitqueue_func_entry(&waiter, count_wake);
	add_wait_queue(&ctrl.irq_wait, &waiter);

	// Wakes and messages are counted separately: 0x40000001 logs one message but wakes twice.
	// Messages follow the handler's own order, not the bit order: for 0x24000000 write protect
	// comes before parity.
	struct Row {
		u32 ltesr;
		std::vector<std::string> messages; // in order
		unsigned int wakes;
	} rows[] = {
		{0x40000001, {"FCM command time-out: LTESR 0x40000001"}, 2},
		{0x00000002, {"Unknown error: LTESR 0x00000002"}, 0},
		{0x80080000, {"Local bus monitor time-out: LTESR 0x80080000", "Chip select error: LTESR 0x80080000"}, 0},
		{0x24000000,
		 {"Write protect error: LTESR 0x24000000", "Parity or Uncorrectable ECC error: LTESR 0x24000000"},
		 1},
		{0x00c00000, {"Atomic write error: LTESR 0x00C00000", "Atomic read error: LTESR 0x00C00000"}, 0},
	};
	for (const Row &r : rows) {
		log_capture();
		wakes = 0;
		model.ltesr = r.ltesr;
		// Nonzero, so that the handler's clearing of both registers is visible.
		model.lteatr = model.ltear = 0x55;
		EXPECT_EQ(fsl_lbc_ctrl_irq(19, &ctrl), IRQ_RET_HANDLED);
		// The status is saved in the controller because the register itself is cleared.
		EXPECT_EQ(ctrl.irq_status, r.ltesr);
		EXPECT_EQ(model.ltesr, 0u) << "cleared";
		EXPECT_EQ(model.lteatr, 0u);
		EXPECT_EQ(model.ltear, 0u);
		EXPECT_EQ(wakes, r.wakes) << std::hex << r.ltesr;
		auto texts = log_capture_state().texts();
		// Stops before the loop on a mismatch, since the loop indexes r.messages by the number of
		// captured texts.
		ASSERT_EQ(texts.size(), r.messages.size()) << log_text();
		for (size_t i = 0; i < texts.size(); i++)
			EXPECT_NE(texts[i].find(r.messages[i]), std::string::npos) << texts[i];
	}
	// Nothing pending: not this controller's interrupt.
	log_capture();
	model.ltesr = 0;
	EXPECT_EQ(fsl_lbc_ctrl_irq(19, &ctrl), IRQ_RET_NONE);
	EXPECT_TRUE(log_text().empty());
	remove_wait_queue(&ctrl.irq_wait, &waiter);
}

} // namespace
