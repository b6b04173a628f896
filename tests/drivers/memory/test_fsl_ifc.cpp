// The integrated flash controller's core on its register model: the
// version, bank count and run-time block of each revision, the chip
// select that decodes an address, an access no bank decodes reported and
// cleared, byte-swapped registers exactly when the tree says so, NAND
// events on a controller wired with one interrupt, the controller's
// children, and the probe's refusals with their unwinding.
#include <memory>
#include <string>

#include "drivers/mtd/mtd_test.h"
#include "support/klog.h"
#include "sim/ifc.h"
#include "sim/mpic.h"
#include "arch/mpic_board.h"

#include <arch/host_irq.h>
#include <zelvo/fsl_ifc.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/of.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>

// Each test builds a register model, creates the platform device from the tree node at the same
// address, and checks what the driver leaves in fsl_ifc_ctrl_dev, the model and the log.
// Interrupts take a full path: the model calls raise(), which queues a source on the interrupt
// controller model and injects the CPU interrupt, and take_mpic() passes it to the driver's
// handler. The interrupt controller is booted once for the suite, while the flash controller is
// new for each probe(). A test that probes again calls TearDown() first, since the device has to
// go before its model.
int fsl_ifc_init(void);

namespace {

constexpr unsigned long mpic_base = 0xe0040000;
// Interrupt source numbers, which must agree with the tree: the refusal test looks up mappings by
// the first two, and the third belongs to the node wired with a single interrupt.
constexpr unsigned int common_source = 16, nand_source = 19, one_irq_source = 17;

struct fsl_ifc : ::testing::Test {
	// Shared by the whole suite. A blob that is set also marks the boot as done.
	static inline oftree::Blob *blob;
	static inline std::unique_ptr<mpic_model> pic;
	static inline struct host_irq_source cpu_irq;
	KlogCapture log;
	// The controller model keeps a plain pointer to this chip, so the chip is declared first and
	// destroyed last.
	std::unique_ptr<nand_chip_model> chip = std::make_unique<nand_chip_model>(nand_chip_model::config{});
	std::unique_ptr<ifc_model> ifc;
	struct platform_device *pdev = nullptr;

	static void take_mpic(struct host_irq_source *)
	{
		// Handlers run by generic_handle_irq() expect interrupt context, which this and
		// hardirq_exit() mark out.
		hardirq_enter();
		while (!pic->pending.empty()) {
			unsigned int virq = mpicboard::next_irq();
			// Zero stands for no interrupt to handle, and the loop goes on with what is still
			// pending.
			if (virq)
				generic_handle_irq(virq);
		}
		hardirq_exit();
	}
	static void SetUpTestSuite()
	{
		if (blob)
			return;
		mtd_test_boot(DTB_FSL_IFC, blob);
		platform_core_init();
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_time_boot();
		pic = std::make_unique<mpic_model>(mpic_base, 0x0200);
		ASSERT_TRUE(mpicboard::start());
		cpu_irq.handler = take_mpic;
		cpu_irq.name = "mpic";
		ASSERT_EQ(fsl_ifc_init(), 0);
	}
	// Tests also call this midway, and the framework calls it once more at the end. The cleared
	// pointers make the second call do nothing.
	void TearDown() override
	{
		// The device goes before the model, because removing the driver may still touch its
		// registers.
		if (pdev)
			of_platform_device_destroy(&pdev->dev, nullptr);
		pdev = nullptr;
		ifc.reset();
	}
	static void raise(unsigned int source)
	{
		// Queued before the interrupt is injected, since the handler looks for its source in this
		// list.
		pic->pending.push_back(source);
		host_irq_inject(&cpu_irq);
		// Interrupts are switched on whatever their state was, so that one held back is taken
		// before the test reads its results.
		local_irq_enable();
	}
	// The controller node at base over a fresh model of that revision.
	void probe(unsigned long base, uint32_t rev, bool little_endian = false, bool one_irq = false)
	{
		// The model has to be there before the device is created, as the driver probes during that
		// call and reads the version.
		ifc = std::make_unique<ifc_model>(base, 0xff800000, 0x10000, rev, chip.get(), 1);
		ifc->little_endian = little_endian;
		ifc->nand_on_common = one_irq;
		// one_irq is captured by value because the function outlives this call.
		ifc->raise_common = [one_irq] { raise(one_irq ? one_irq_source : common_source); };
		ifc->raise_nand = [] { raise(nand_source); };
		pdev = of_platform_device_create(oftest::node_at(node_of(base).c_str()), nullptr, nullptr);
		// A device exists even when the driver refused it, so tests ask bound() about the probe. A
		// failure here only leaves this function, which is why callers wrap it in
		// ASSERT_NO_FATAL_FAILURE.
		ASSERT_NE(pdev, nullptr);
	}
	static std::string node_of(unsigned long base)
	{
		char path[32];
		snprintf(path, sizeof(path), "/ifc@%lx", base);
		return path;
	}
	bool bound() const { return pdev && pdev->dev.driver; }
};

} // namespace

TEST_F(fsl_ifc, each_revision_has_its_banks_and_run_time_block)
{
	struct {
		uint32_t rev;
		const char *line;
		int banks;
		long runtime;
	} cases[] = {
		{0x01000000, "IFC version 1.0, 4 banks", 4, 0x1000},
		{0x01010000, "IFC version 1.1, 8 banks", 8, 0x1000},
		{0x02000000, "IFC version 2.0, 8 banks", 8, 0x10000},
		// Only bits 27-24 and 19-16 are the version.
		{0xf1f1ffff, "IFC version 1.1, 8 banks", 8, 0x1000},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		// Without this a line logged for the revision before could satisfy the checks.
		log.clear();
		ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, c.rev));
		ASSERT_TRUE(bound()) << log.joined();
		EXPECT_TRUE(log.contains("Freescale Integrated Flash Controller"));
		EXPECT_TRUE(log.contains(c.line)) << log.joined();
		// For the last row 0xf1f1ffff & 0x0f0f0000 is 0x01010000, which is version 1.1.
		EXPECT_EQ(fsl_ifc_ctrl_dev->version, c.rev & 0x0f0f0000u);
		EXPECT_EQ(fsl_ifc_ctrl_dev->bank_count, c.banks);
		EXPECT_EQ(fsl_ifc_ctrl_dev->runtime_regs - fsl_ifc_ctrl_dev->global_regs, c.runtime);
		// The chip-select error event enabled with its interrupt, the attributes zeroed.
		EXPECT_EQ(ifc->cm_evter_en, 0x80000000u);
		EXPECT_EQ(ifc->cm_evter_intr_en, 0x80000000u);
		// Ends this revision's probe so that the next row starts afresh, and shows that removal
		// clears the global pointer.
		TearDown();
		EXPECT_EQ(fsl_ifc_ctrl_dev, nullptr);
	}
}

TEST_F(fsl_ifc, the_first_valid_chip_select_of_the_address_decodes_it)
{
	// No controller gives -ENODEV, while a controller with no matching bank gives -ENOENT.
	EXPECT_EQ(fsl_ifc_find(0xff800000u), -ENODEV) << "before a probe";
	// The low 16 bits are dropped, so 0xff80fffe and 0xff801234 both compare as 0xff800000.
	EXPECT_EQ(convert_ifc_address(0xff80fffeu), 0xff800000u);
	ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, 0x02000000));
	ifc->cspr[0] = 0xfe000000u | CSPR_V;
	ifc->cspr[1] = 0xff800000u | CSPR_V;
	EXPECT_EQ(fsl_ifc_find(0xff801234u), 1) << "chip select 0 decodes another base";
	// The base still matches; only the valid bit is gone, and that is enough to skip the bank.
	ifc->cspr[1] &= ~CSPR_V;
	EXPECT_EQ(fsl_ifc_find(0xff800000u), -ENOENT);
	ifc->cspr[0] = 0xff800000u | CSPR_V;
	ifc->cspr[1] = 0xff800000u | CSPR_V;
	EXPECT_EQ(fsl_ifc_find(0xff800000u), 0) << "the lowest of two";
	// Version 1.0 has four banks: chip select 4 is never looked at.
	TearDown();
	ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, 0x01000000));
	// Finding bank 3 shows that the search reaches the last of the four, so the miss on bank 4
	// comes from the bank count.
	ifc->cspr[3] = 0xff000000u | CSPR_V;
	ifc->cspr[4] = 0xff800000u | CSPR_V;
	EXPECT_EQ(fsl_ifc_find(0xff000000u), 3);
	EXPECT_EQ(fsl_ifc_find(0xff800000u), -ENOENT);
}

TEST_F(fsl_ifc, an_access_no_bank_decodes_is_reported_and_cleared)
{
	ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, 0x02000000));
	struct {
		bool read;
		// The attribute word is put together from the access: 0x0a shifted left by 20 is
		// 0x00A00000, 0x12 shifted by 8 is 0x1200, and a read adds the top bit, giving 0x80A01200.
		const char *kind;
	} cases[] = {{true, "Read transaction error CM_ERATTR0 0x80A01200"},
		     {false, "Write transaction error CM_ERATTR0 0x00A01200"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.kind);
		log.clear();
		ifc->undecoded_access(c.read, 0x0a, 0x12, 0xfd000010u);
		EXPECT_TRUE(log.contains("transaction sent to IFC is not mapped to any memory bank 0x80000000"));
		EXPECT_TRUE(log.contains(c.kind)) << log.joined();
		EXPECT_TRUE(log.contains("AXI ID of the error transaction 0x0000000A"));
		EXPECT_TRUE(log.contains("SRC ID of the error transaction 0x00000012"));
		EXPECT_TRUE(log.contains("Transaction Address corresponding to error ERADDR 0xFD000010"));
		// The handler has to clear the event it reported, or it would stay pending.
		EXPECT_EQ(ifc->cm_evter_stat, 0u);
	}
}

TEST_F(fsl_ifc, registers_are_byte_swapped_exactly_when_the_tree_says_little_endian)
{
	// The little-endian node over a little-endian model reads its version.
	ASSERT_NO_FATAL_FAILURE(probe(0xffd00000, 0x01010000, true, true));
	ASSERT_TRUE(bound()) << log.joined();
	EXPECT_TRUE(fsl_ifc_ctrl_dev->regs_le);
	EXPECT_TRUE(log.contains("IFC version 1.1, 8 banks")) << log.joined();
	EXPECT_EQ(ifc->cm_evter_en, 0x80000000u) << "written swapped, stored right";
	ifc->cspr[2] = 0xff800000u | CSPR_V;
	EXPECT_EQ(fsl_ifc_find(0xff800000u), 2);
	TearDown();
	// A big-endian node over the same swapped registers reads them swapped.
	log.clear();
	ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, 0x01010000, true));
	EXPECT_FALSE(fsl_ifc_ctrl_dev->regs_le);
	// The version 0x01010000 read swapped is 0x00000101. The mask 0x0f0f0000 leaves 0 of it, hence
	// 0.0, and as that is not 1.0 the bank count is 8.
	EXPECT_TRUE(log.contains("IFC version 0.0, 8 banks")) << log.joined();
}

TEST_F(fsl_ifc, one_interrupt_brings_the_nand_events_too)
{
	ASSERT_NO_FATAL_FAILURE(probe(0xffd00000, 0x02000000, true, true));
	ASSERT_TRUE(bound());
	// Zero means that no second interrupt was mapped, so NAND events can only come through the
	// common handler.
	EXPECT_EQ(fsl_ifc_ctrl_dev->nand_irq, 0u);
	// The event needs both its enable and its status bit set before the interrupt is raised.
	ifc->evter_intr_en = 0x80000000u;
	ifc->evter_stat = 0x80000000u;
	ifc->raise_common();
	// The handler keeps the status here because it clears the register, so a later reader would
	// find nothing there.
	EXPECT_EQ(fsl_ifc_ctrl_dev->nand_status, 0x80000000u);
	EXPECT_EQ(ifc->evter_stat, 0u) << "written back to clear";
	EXPECT_EQ(ifc_nand_event_check(fsl_ifc_ctrl_dev), 0u) << "nothing left";
}

TEST_F(fsl_ifc, the_controllers_children_become_devices)
{
	ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, 0x02000000));
	struct platform_device *child = of_find_device_by_node(oftest::node_at("/ifc@ffe00000/flash@0,0"));
	ASSERT_NE(child, nullptr);
	EXPECT_EQ(child->dev.parent, &pdev->dev);
	TearDown();
	// The children are removed together with the controller.
	EXPECT_EQ(of_find_device_by_node(oftest::node_at("/ifc@ffe00000/flash@0,0")), nullptr);
}

TEST_F(fsl_ifc, refusals_unwind_the_probe)
{
	// No registers, no interrupt.
	ASSERT_NO_FATAL_FAILURE(probe(0xffc00000, 0x02000000));
	EXPECT_FALSE(bound());
	EXPECT_TRUE(log.contains("failed to get memory region")) << log.joined();
	TearDown();
	log.clear();
	ASSERT_NO_FATAL_FAILURE(probe(0xffb00000, 0x02000000));
	EXPECT_FALSE(bound());
	EXPECT_TRUE(log.contains("failed to get irq resource for IFC")) << log.joined();
	TearDown();

	// An interrupt that cannot be requested, the first and then the second:
	// both mappings go, and the common interrupt is freed.
	struct device_node *np = oftest::node_at("/ifc@ffe00000");
	// The index picks the interrupt in the node: 0 is the common one, 1 the NAND one.
	for (int refused : {0, 1}) {
		SCOPED_TRACE(refused);
		// Mapping it beforehand gives the test the number to spoil. The probe maps the same source
		// and gets this same number back.
		unsigned int virq = irq_of_parse_and_map(np, refused);
		ASSERT_NE(virq, 0u);
		// Fetched now, because the mapping is gone after the failed probe.
		struct irq_domain *domain = irq_get_irq_data(virq)->domain;
		// With this flag the interrupt can still be mapped but any request for it fails, which
		// takes the probe to its late error paths.
		irq_set_status_flags(virq, IRQ_NOREQUEST);
		log.clear();
		ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, 0x02000000));
		EXPECT_FALSE(bound());
		EXPECT_TRUE(log.contains("failed to install irq (" + std::to_string(virq) + ")")) << log.joined();
		EXPECT_EQ(irq_find_mapping(domain, common_source), 0u);
		EXPECT_EQ(irq_find_mapping(domain, nand_source), 0u);
		TearDown();
	}
	// Nothing was left behind: the controller probes again.
	log.clear();
	// The flag set above must have gone with the old mappings, or this probe would be refused as
	// well.
	ASSERT_NO_FATAL_FAILURE(probe(0xffe00000, 0x02000000));
	EXPECT_TRUE(bound()) << log.joined();
}
