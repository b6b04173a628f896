// The MPIC driven over its register model: creation from the board tree,
// reset and programming, the domain's translation and mapping, the chip
// operations, acknowledge, and a cascaded second controller.
#include "arch/mpic_test.h"
#include "support/kwarn.h"

#include <arch/reg.h>

using namespace mpictest;

namespace {

// Builds an MPIC from the board tree over a register model and compares the driver's results with
// the model's registers and write log. Most setups go through start(); a case that must change
// something in between calls tree(), creates the model, then alloc() and mpic_init() itself, in
// that order. restart() gives each row of a table a fresh controller. Interrupts are raised by
// putting source numbers in model->pending before an acknowledge, and handlers registered with
// record() leave their numbers in the static calls vector, which SetUp() empties.
struct MpicCore : Mpic {
	static std::vector<int> calls;
	static irqreturn_t record(int irq, void *cookie)
	{
		calls.push_back(irq);
		EXPECT_EQ(cookie, (void *)&calls);
		return IRQ_RET_HANDLED;
	}
	void SetUp() override
	{
		Mpic::SetUp();
		calls.clear();
	}
	// Position of the text in the captured log, npos if absent, so that two messages can be
	// compared for order.
	static size_t at(const std::string &text)
	{
		return log_text().find(text);
	}
};
std::vector<int> MpicCore::calls;

TEST_F(MpicCore, qemu_controller_as_the_boards_set_it_up)
{
	ASSERT_NE(start(0x0200), nullptr);

	std::string setup = "mpic: Setting up MPIC \" OpenPIC  \" version 1.2 at e0040000, max 1 CPUs\n";
	std::string isu = "mpic: ISU size: 256, shift: 8, mask: ff\n";
	std::string init = "mpic: Initializing for 256 sources\n";
	ASSERT_NE(at(setup), std::string::npos) << log_text();
	EXPECT_LT(at(setup), at(isu));
	EXPECT_LT(at(isu), at(init));

	// Creation adds the two flags itself, from the node it found; the caller passed only
	// board_flags.
	EXPECT_EQ(mpic->flags, board_flags | MPIC_CFG_FREESCALE | MPIC_CFG_WIDE_VECTORS);
	EXPECT_EQ(fsl_mpic_get_version(mpic), 0x0200u);
	EXPECT_EQ(mpic->num_sources, 256u);
	// The internal vectors fill the top of the 11-bit vector space: timers 2035 to 2042, IPIs 2043
	// to 2046, spurious 2047. Device sources use their own number as vector and stay below them.
	for (unsigned int t = 0; t < 8; t++)
		EXPECT_EQ(mpic->timer_vectors[t], 2035 + t);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(mpic->ipi_vectors[i], 2043 + i);
	EXPECT_EQ(mpic->spurious_vector, 2047u);
	EXPECT_EQ(mpic_primary, mpic);
	EXPECT_EQ(irq_get_default_host(), mpic->domain_handle);
	EXPECT_EQ(irq_find_matching_fwnode(of_fwnode_handle(node(pic_path)), IRQ_BUS_ANY),
		  mpic->domain_handle);

	// Reset once; sources masked at priority 8 towards CPU 0, timers at 9,
	// IPIs at 10; group B does not exist before version 3.1.
	EXPECT_EQ(model->resets, 1u);
	for (unsigned int s = 0; s < 256; s++) {
		// Mask bit on top, priority 8 in bits 16 to 19, vector in the low bits: source 42 reads
		// 0x8008002a.
		ASSERT_EQ(model->src_vpr[s], 0x80080000u | s) << s;
		ASSERT_EQ(model->src_dest[s], 1u) << s;
	}
	for (unsigned int t = 0; t < 4; t++) {
		EXPECT_EQ(model->tm_vpr[t], 0x80090000u | (2035 + t));
		EXPECT_EQ(model->tm_dr[t], 1u);
	}
	EXPECT_TRUE(model->writes_to(0x2120).empty()) << "no timer 4 in group A-only controllers";
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(model->ipi_vpr[i], 0x800a0000u | (2043 + i));
	EXPECT_EQ(model->spurious, 2047u);
	EXPECT_EQ(model->gcr0, 0x20000000u) << "8259 pass-through disabled, nothing else";

	// Delivery is held off from the first step to the last but one.
	EXPECT_EQ(model->writes_to(cpu0_ctpr), (std::vector<uint32_t>{0xf, 0}));
	// Positions in the model's write log, which keeps the order of the writes. The two writes to
	// the task priority are told apart by their value: the nonzero one is the hold, the zero one
	// the release.
	size_t first_hold = 0, release = 0, first_src = 0, spurious = 0;
	for (size_t i = 0; i < model->writes.size(); i++) {
		uint32_t off = model->writes[i].first;
		if (off == cpu0_ctpr)
			(model->writes[i].second ? first_hold : release) = i;
		// Keeps the first write only; the hold must come before even that one.
		if (off == src_vpr(0) && !first_src)
			first_src = i;
		if (off == 0x10e0)
			spurious = i;
	}
	EXPECT_LT(first_hold, first_src);
	EXPECT_LT(spurious, release);
}

TEST_F(MpicCore, version_decides_timers_and_error_vectors)
{
	struct {
		uint32_t version;
		unsigned int timers;
		bool errors;
	} cases[] = {
		{0x0200, 4, false}, {0x0301, 8, false}, {0x0400, 8, false}, {0x0401, 8, true}, {0x0402, 8, true},
	};
	for (auto &c : cases) {
		restart();
		ASSERT_NE(start(c.version), nullptr) << std::hex << c.version;
		unsigned int timers = 0;
		// Counts the timers the driver programmed; one it left alone keeps its reset value and
		// does not match.
		for (unsigned int t = 0; t < 8; t++)
			timers += model->tm_vpr[t] == (0x80090000u | (2035 + t));
		EXPECT_EQ(timers, c.timers) << std::hex << c.version;
		EXPECT_EQ(!!(mpic->flags & MPIC_CFG_ERR_MASK_REG), c.errors) << std::hex << c.version;
		// The error source is mapped during set-up only where the controller has an error mask
		// register, so a mapping of 0 is the expected result for the older versions.
		unsigned int err_virq = irq_find_mapping(mpic->domain_handle, MPIC_ERROR_INT_SOURCE);
		if (!c.errors) {
			EXPECT_EQ(err_virq, 0u);
			continue;
		}
		// 32 error vectors lie directly below the timers: 2003 + 31 = 2034, and the first timer
		// has 2035.
		EXPECT_EQ(mpic->error_vectors[0], 2003u);
		EXPECT_EQ(mpic->error_vectors[31], 2034u);
		EXPECT_EQ(model->eimr, 0xffffffffu) << "every error starts masked";
		ASSERT_NE(err_virq, 0u);
		struct irq_desc *desc = irq_desc_lookup(err_virq);
		ASSERT_NE(desc->action, nullptr);
		EXPECT_STREQ(desc->action->name, "mpic-error-int");
		EXPECT_EQ(desc->action->flags & IRQREQ_NO_THREAD, (u32)IRQREQ_NO_THREAD);
		// The shared line is open while the mask register above still holds back each single
		// error.
		EXPECT_FALSE(model->src_vpr[MPIC_ERROR_INT_SOURCE] & 0x80000000) << "source 16 unmasked";
	}
}

TEST_F(MpicCore, plain_openpic_uses_the_low_vectors)
{
	struct {
		uint32_t code;
		const char *text;
	} versions[] = {{1, "1.0"}, {3, "1.3"}, {7, "<unknown>"}};
	for (auto &v : versions) {
		restart();
		tree([](void *fdt) {
			fdt_setprop_string(fdt, fdt_node(fdt, pic_path), "compatible", "chrp,open-pic");
		});
		// The model has a Freescale revision all the same, so the version 0 expected below shows
		// that the driver does not take it for a plain controller.
		model = std::make_unique<mpic_model>(mpic_base, 0x0402);
		model->version_code = v.code;
		ASSERT_NE(alloc(0x0402, board_flags, 0, 0), nullptr);
		mpic_init(mpic);
		EXPECT_TRUE(log_has(std::string("version ") + v.text + " at e0040000")) << log_text();
	}
	// From here on the checks look at the controller of the last row.
	EXPECT_FALSE(mpic->flags & (MPIC_CFG_FREESCALE | MPIC_CFG_WIDE_VECTORS | MPIC_CFG_ERR_MASK_REG));
	EXPECT_EQ(fsl_mpic_get_version(mpic), 0u) << "the revision register is Freescale's";
	EXPECT_EQ(mpic->num_sources, 80u) << "the feature register's last source";
	// The same layout as with wide vectors, moved down to an 8-bit space: timers 243 to 250, IPIs
	// 251 to 254, spurious 255.
	for (unsigned int t = 0; t < 8; t++)
		EXPECT_EQ(mpic->timer_vectors[t], 243 + t);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(mpic->ipi_vectors[i], 251 + i);
	EXPECT_EQ(mpic->spurious_vector, 255u);
	// Timer 4 still has its reset value: masked, with priority and vector 0.
	EXPECT_EQ(model->tm_vpr[4], 0x80000000u) << "four timers only";
	EXPECT_EQ(mpic->source_chip.flags & CHIPF_SKIP_SET_WAKE, 0u);
}

TEST_F(MpicCore, source_units_and_numbering)
{
	ktest_expect_warning("arch/powerpc/sysdev/mpic.cpp:");
	// The source count comes from irq_count if given, else from "last-interrupt-source" plus one,
	// else from the feature register. With no unit size given, one unit covers all sources, and
	// the shift is the smallest that spans it: property 99 gives 100 sources, and 2^7 = 128 is the
	// first power of two to hold them, so shift 7 and mask 0x7f. A given unit size starts with 0
	// sources, as units are assigned later.
	struct {
		unsigned int isu_size, irq_count;
		int last_prop; // "last-interrupt-source", or -1
		unsigned int sources, size, shift, mask;
	} cases[] = {
		{0, 256, -1, 256, 256, 8, 0xff},
		{0, 0, -1, 80, 80, 7, 0x7f},
		{0, 0, 99, 100, 100, 7, 0x7f},
		{0, 16, 99, 16, 16, 4, 0xf},
		{0, 2, -1, 2, 2, 1, 0x1},
		{0, 1, -1, 1, 1, 0, 0x0},
		{1, 0, -1, 0, 1, 0, 0x0},
		{2, 0, -1, 0, 2, 1, 0x1},
	};
	for (auto &c : cases) {
		restart();
		int last = c.last_prop;
		tree([last](void *fdt) {
			if (last >= 0)
				fdt_setprop_u32(fdt, fdt_node(fdt, pic_path), "last-interrupt-source", (u32)last);
		});
		ASSERT_NE(alloc(0x0200, board_flags, c.isu_size, c.irq_count), nullptr);
		EXPECT_EQ(mpic->num_sources, c.sources) << c.isu_size << "/" << c.irq_count;
		EXPECT_EQ(mpic->source_bank_size, c.size);
		EXPECT_EQ(mpic->source_bank_shift, c.shift);
		EXPECT_EQ(mpic->source_bank_mask, c.mask);
		EXPECT_TRUE(log_has("mpic: ISU size: " + std::to_string(c.size) + ", shift: " +
				    std::to_string(c.shift) + ", mask: "));
	}

	// One-source units, assigned one by one: source s is unit s, index 0.
	EXPECT_TRUE(ktest_catch_panic([&] { mpic_init(mpic); })) << "no sources yet";
	restart();
	ASSERT_NE(alloc(0x0200, board_flags, 1, 0), nullptr);
	// Each assigned unit raises the source count to the end of that unit, so four units of one
	// source make 4.
	for (unsigned int k = 0; k < 4; k++)
		mpic_assign_isu(mpic, k, mpic_base + src_vpr(k));
	EXPECT_EQ(mpic->num_sources, 4u);
	mpic_init(mpic);
	for (unsigned int k = 0; k < 4; k++)
		EXPECT_EQ(model->src_vpr[k], 0x80080000u | k);
	// No unit covers source 4, so it keeps its reset value.
	EXPECT_EQ(model->src_vpr[4], 0x80000000u);
	EXPECT_TRUE(ktest_catch_panic([&] { mpic_assign_isu(mpic, 32, mpic_base); }));
}

TEST_F(MpicCore, allocation_refused)
{
	struct {
		const char *what;
		std::function<void(void *)> edit;
		const char *message;
	} cases[] = {
		{"no controller node",
		 [](void *fdt) {
			 int n = fdt_node(fdt, pic_path);
			 fdt_setprop_string(fdt, n, "compatible", "fsl,mpic");
			 fdt_delprop(fdt, n, "device_type");
		 },
		 nullptr},
		{"no reg", [](void *fdt) { fdt_delprop(fdt, fdt_node(fdt, pic_path), "reg"); }, nullptr},
		{"registers on the DCR bus",
		 [](void *fdt) { fdt_setprop_u32(fdt, fdt_node(fdt, pic_path), "dcr-reg", 0); },
		 "device-control-register access is not supported"},
	};
	for (auto &c : cases) {
		restart();
		tree(c.edit);
		EXPECT_EQ(alloc(0x0200), nullptr) << c.what;
		// A null message means that only the refusal itself is checked.
		if (c.message)
			EXPECT_TRUE(log_has(c.message)) << log_text();
		// A refused controller must not stay behind as the primary, which the acknowledge
		// functions read.
		EXPECT_EQ(mpic_primary, nullptr);
	}
}

TEST_F(MpicCore, reset_wait_is_bounded)
{
	tree();
	model = std::make_unique<mpic_model>(mpic_base, 0x0200);
	// With 0 the model never finishes its reset, so only the driver's own limit ends the wait.
	model->reset_reads = 0;
	EXPECT_EQ(alloc(0x0200), nullptr);
	EXPECT_TRUE(log_has("mpic: Reset did not complete\n")) << log_text();
	// The additional read belongs to the read-modify-write that sets the reset bit.
	EXPECT_EQ(model->read_counts[0x1020], 1 + 100000u) << "the set, then the bounded wait";
	EXPECT_EQ(mpic_primary, nullptr);

	restart();
	tree();
	model = std::make_unique<mpic_model>(mpic_base, 0x0200);
	model->reset_reads = 5;
	EXPECT_NE(alloc(0x0200), nullptr) << "a reset that takes a few reads";
}

TEST_F(MpicCore, reversed_ipi_registers)
{
	struct {
		// What IPI register 0 returns after the mask bit 0x80000000 was written to it. Only its
		// exact byte-swapped form, 0x00000080, counts as reversed; 0x80000080 has that bit too,
		// but also the one in the right place.
		uint32_t readback;
		bool little_endian;
		bool swapped;
	} cases[] = {
		{0x00000080, false, true},  {0x80000000, false, false}, {0x80000080, false, false},
		{0x00800000, false, false}, {0x00000000, false, false},
		// A little-endian controller whose IPI registers are big-endian.
		{0, true, true},
	};
	for (auto &c : cases) {
		restart();
		tree();
		model = std::make_unique<mpic_model>(mpic_base, 0x0200);
		if (c.little_endian) {
			model->little_endian = true;
			model->ipi_reversed = true;
		} else {
			model->ipi0_readback = c.readback;
		}
		// Leaving out the big-endian flag makes the driver use little-endian access, which the
		// check after the loop confirms for the last row.
		ASSERT_NE(alloc(0x0200, c.little_endian ? MPIC_CFG_ONE_DEST_CPU : board_flags), nullptr);
		mpic_init(mpic);
		EXPECT_EQ(!!(mpic->flags & MPIC_CFG_IPI_SWAPPED), c.swapped) << std::hex << c.readback;
		EXPECT_EQ(log_has("mpic: Detected reversed IPI registers\n"), c.swapped);
		// Either way the controller was programmed in its own byte order.
		EXPECT_EQ(model->src_vpr[42], 0x8008002au);
		EXPECT_EQ(model->ipi_vpr[1], 0x800a0000u | 2044);
	}
	EXPECT_EQ(mpic->access_type, mpic_access_mmio_le);
}

TEST_F(MpicCore, protected_sources)
{
	tree([](void *fdt) {
		// 2047 is the highest vector there is; 3000 lies beyond it, and set-up must still succeed
		// with such an entry in the list.
		u32 cells[] = {cpu_to_be32(5), cpu_to_be32(42), cpu_to_be32(2047), cpu_to_be32(3000)};
		fdt_setprop(fdt, fdt_node(fdt, pic_path), "protected-sources", cells, sizeof(cells));
	});
	ASSERT_NE(start(0x0200), nullptr);
	ASSERT_NE(mpic->protected_sources, nullptr);
	EXPECT_TRUE(test_bit(5, mpic->protected_sources));
	EXPECT_TRUE(test_bit(2047, mpic->protected_sources));

	// Firmware's sources are left as the reset left them.
	EXPECT_EQ(model->src_vpr[5], 0x80000000u);
	EXPECT_EQ(model->src_dest[42], 0u);
	EXPECT_EQ(model->src_vpr[6], 0x80080006u);

	// A refused mapping gives interrupt number 0.
	EXPECT_EQ(map_spec({5, 2, 0, 0}), 0u);
	EXPECT_TRUE(log_has("mpic: Mapping of source 0x5 failed, source protected by firmware !\n"));
	EXPECT_FALSE(log_has("didn't like")) << "the refusal is the firmware's, not an error";

	// Acknowledged anyway: dropped, and ended on the controller.
	model->pending = {42};
	// No handler will run for a protected source, so the acknowledge has to end it itself;
	// otherwise it would stay in service.
	EXPECT_EQ(mpic_get_irq(), 0u);
	EXPECT_TRUE(log_has(" OpenPIC  : Got protected source 42 !\n")) << log_text();
	EXPECT_EQ(model->eoi_count, 1u);

	// Through the core's proxy register there is nothing to end.
	host_sprs[SPRN_EPR] = 42;
	EXPECT_EQ(mpic_get_coreint_irq(), 0u);
	EXPECT_EQ(model->eoi_count, 1u);
}

TEST_F(MpicCore, acknowledge)
{
	ktest_expect_warning("arch/powerpc/sysdev/mpic.cpp:");
	ASSERT_NE(start(0x0200), nullptr);
	unsigned int virq = map_spec({42, 2, 0, 0});
	ASSERT_NE(virq, 0u);

	model->pending = {42};
	EXPECT_EQ(mpic_get_irq(), virq);
	EXPECT_EQ(model->eoi_count, 0u) << "the flow handler ends it";

	// Spurious: nothing, and ended only when the controller needs it.
	EXPECT_EQ(mpic_get_irq(), 0u);
	EXPECT_EQ(model->eoi_count, 0u);
	mpic->flags |= MPIC_CFG_SPURIOUS_NEEDS_EOI;
	EXPECT_EQ(mpic_get_irq(), 0u);
	EXPECT_EQ(model->eoi_count, 1u);

	// A vector nobody mapped is neither handled nor ended.
	model->pending = {7};
	EXPECT_EQ(mpic_get_irq(), 0u);
	EXPECT_EQ(model->eoi_count, 1u);

	model->pending = {42};
	EXPECT_EQ(mpic_get_mcirq(), virq);
	EXPECT_EQ(model->read_counts[0x200c0], 1u) << "through the machine-check acknowledge";
	// The core has already acknowledged in this mode and left the vector in EPR; the driver only
	// reads and translates it.
	host_sprs[SPRN_EPR] = 42;
	EXPECT_EQ(mpic_get_coreint_irq(), virq);

	// Without a primary controller there is nothing to acknowledge from, and both entry points
	// panic.
	mpic_primary = nullptr;
	EXPECT_TRUE(ktest_catch_panic([] { mpic_get_irq(); }));
	EXPECT_TRUE(ktest_catch_panic([] { mpic_get_coreint_irq(); }));
}

TEST_F(MpicCore, device_interrupt_runs_the_fasteoi_road)
{
	ASSERT_NE(start(0x0200), nullptr);
	// The UART's specifier: source 42, level high.
	unsigned int virq = irq_of_parse_and_map(node("/soc@e0000000/serial@4500"), 0);
	ASSERT_NE(virq, 0u);
	struct irq_data *d = irq_get_irq_data(virq);
	EXPECT_EQ(d->chip, &mpic->source_chip);
	EXPECT_STREQ(d->chip->name, board_name);
	EXPECT_EQ(irq_desc_lookup(virq)->handle_irq, handle_fasteoi_irq);
	EXPECT_EQ(irqd_get_trigger_type(d), (u32)IRQ_TYPE_LEVEL_HIGH);

	ASSERT_EQ(request_irq(virq, record, 0, "serial", &calls), 0);
	// 0x00800000 for positive polarity, 0x00400000 for level, 0x00080000 for priority 8, and 0x2a
	// for vector 42; the mask bit is gone.
	EXPECT_EQ(model->src_vpr[42], 0x00c8002au) << "positive level, unmasked";

	model->pending = {42};
	// Takes the whole way: acknowledge, flow handler, record(), then the end of interrupt that the
	// flow handler sends.
	EXPECT_EQ(dispatch(), virq);
	EXPECT_EQ(calls, std::vector<int>{(int)virq});
	EXPECT_EQ(model->eoi_count, 1u);

	EXPECT_STREQ(free_irq(virq, &calls), "serial");
	EXPECT_TRUE(model->src_vpr[42] & 0x80000000) << "masked again";
}

TEST_F(MpicCore, mask_waits_for_the_hardware)
{
	ASSERT_NE(start(0x0200), nullptr);
	unsigned int virq = map_spec({42, 2, 0, 0});
	struct irq_data *d = irq_get_irq_data(virq);

	mpic_unmask_irq(d);
	EXPECT_FALSE(model->src_vpr[42] & 0x80000000);
	mpic_mask_irq(d);
	EXPECT_TRUE(model->src_vpr[42] & 0x80000000);
	EXPECT_FALSE(log_has("timeout"));

	// A mask bit that never follows: bounded, reported, and the call returns.
	model->stuck_mask = {42};
	// Cleared so that the count below covers this one call: one read to change the register, then
	// 100000 polls.
	model->read_counts.clear();
	mpic_unmask_irq(d);
	EXPECT_TRUE(log_has("mpic_unmask_irq: timeout on hwirq 42\n")) << log_text();
	EXPECT_EQ(model->read_counts[src_vpr(42)], 1 + 100000u);
	// The order matters: the source must really be unmasked before its bit is frozen again, or the
	// mask call would find the bit already set and never time out.
	model->stuck_mask.clear();
	mpic_unmask_irq(d);
	model->stuck_mask = {42};
	mpic_mask_irq(d);
	EXPECT_TRUE(log_has("mpic_mask_irq: timeout on hwirq 42\n"));
}

TEST_F(MpicCore, translate_specifiers)
{
	// This version has the error mask register, which the kind 1 rows need; a row that must do
	// without a feature clears its flag.
	ASSERT_NE(start(0x0402), nullptr);
	const u32 fsl = MPIC_CFG_FREESCALE, err = MPIC_CFG_ERR_MASK_REG;
	// The cells are source, sense, kind and detail. Kind 1 adds the detail to the first error
	// vector, 2003 + 5 = 2008; kind 2 adds the first cell to the first IPI vector, 2043 + 3 =
	// 2046; kind 3 adds it to the first timer vector, 2035 + 7 = 2042. An index past the end of
	// its group is refused, as is kind 4. With fewer than four cells no kind is looked at, so {9,
	// 1, 7} is plain source 9.
	struct {
		std::vector<u32> cells;
		u32 clear; // flags the row takes away from the controller
		int ret;
		unsigned long hw;
		unsigned int type;
	} cases[] = {
		{{42, 2, 0, 0}, 0, 0, 42, IRQ_TYPE_LEVEL_HIGH},
		{{42, 0, 0, 0}, 0, 0, 42, IRQ_TYPE_EDGE_RISING},
		{{42, 1, 0, 0}, 0, 0, 42, IRQ_TYPE_LEVEL_LOW},
		{{42, 7, 0, 0}, 0, 0, 42, IRQ_TYPE_EDGE_FALLING}, // sense cell 3 (low bits)
		{{16, 0, 1, 5}, 0, 0, 2008, IRQ_TYPE_EDGE_RISING},
		{{16, 0, 1, 31}, 0, 0, 2034, IRQ_TYPE_EDGE_RISING},
		{{16, 0, 1, 32}, 0, -EINVAL, 0, 0},
		{{16, 0, 1, 5}, err, 0, 16, IRQ_TYPE_EDGE_RISING}, // no mask register: ordinary
		{{3, 1, 2, 0}, 0, 0, 2046, IRQ_TYPE_LEVEL_LOW},
		{{4, 1, 2, 0}, 0, -EINVAL, 0, 0},
		{{7, 3, 3, 0}, 0, 0, 2042, IRQ_TYPE_EDGE_FALLING},
		{{8, 0, 3, 0}, 0, -EINVAL, 0, 0},
		{{1, 0, 4, 0}, 0, -EINVAL, 0, 0},
		{{9, 2, 3, 0}, fsl, 0, 9, IRQ_TYPE_LEVEL_HIGH}, // kinds are Freescale's
		{{9, 1, 7}, 0, 0, 9, IRQ_TYPE_LEVEL_LOW},
		{{9, 2}, 0, 0, 9, IRQ_TYPE_LEVEL_HIGH},
		{{9}, 0, 0, 9, IRQ_TYPE_NONE},
		{{}, 0, -EINVAL, 0, 0},
	};
	u32 flags = mpic->flags;
	for (auto &c : cases) {
		mpic->flags = flags & ~c.clear;
		// Values no row expects, so a result the function failed to store is noticed.
		unsigned long hw = 0xdead;
		unsigned int type = 0xdead;
		std::string row = ::testing::PrintToString(c.cells);
		int ret = mpic_host_xlate(mpic->domain_handle, mpic->node, c.cells.data(),
					  (unsigned int)c.cells.size(), &hw, &type);
		EXPECT_EQ(ret, c.ret) << row;
		// After an error the two outputs have no meaning and are not looked at.
		if (ret)
			continue;
		EXPECT_EQ(hw, c.hw) << row;
		EXPECT_EQ(type, c.type) << row;
	}
	// Later calls, teardown included, must see the controller's real flags.
	mpic->flags = flags;
}

TEST_F(MpicCore, trigger_types)
{
	ASSERT_NE(start(0x0200), nullptr);
	unsigned int virq = map_spec({42, 2, 0, 0});
	struct irq_data *d = irq_get_irq_data(virq);
	const u32 pos = 0x00800000, level = 0x00400000;
	struct {
		u32 hw;            // polarity and sense before
		unsigned int type; // asked for
		u32 want;          // polarity and sense after
		u32 trigger;       // line's trigger type after
	} cases[] = {
		{0, IRQ_TYPE_EDGE_RISING, pos, IRQ_TYPE_EDGE_RISING},
		{0, IRQ_TYPE_EDGE_FALLING, 0, IRQ_TYPE_EDGE_FALLING},
		{pos, IRQ_TYPE_EDGE_BOTH, 0, IRQ_TYPE_EDGE_BOTH},
		{0, IRQ_TYPE_LEVEL_HIGH, pos | level, IRQ_TYPE_LEVEL_HIGH},
		{pos, IRQ_TYPE_LEVEL_LOW, level, IRQ_TYPE_LEVEL_LOW},
		// No type, or the default: whatever the hardware is set to.
		{pos | level, IRQ_TYPE_NONE, pos | level, IRQ_TYPE_LEVEL_HIGH},
		{level, IRQ_TYPE_SENSE_MASK, level, IRQ_TYPE_LEVEL_LOW},
		{pos, IRQ_TYPE_NONE, pos, IRQ_TYPE_EDGE_RISING},
		{0, IRQ_TYPE_NONE, 0, IRQ_TYPE_EDGE_FALLING},
	};
	for (auto &c : cases) {
		model->src_vpr[42] = 0x8008002a | c.hw;
		// The line must look as if no type had been set; otherwise the rows without a type would
		// meet the trigger left by the row before.
		d->common->line_state &= ~(u32)(IRQLS_TRIGGER_MASK | IRQLS_TRIGGER_SET);
		size_t writes = model->writes_to(src_vpr(42)).size();
		// The result tells the interrupt core that the callback has recorded the trigger itself
		// and that it must not copy its own over it.
		EXPECT_EQ(mpic_set_irq_type(d, c.type), IRQ_TYPE_SET_OK_NOCOPY);
		EXPECT_EQ(model->src_vpr[42], 0x8008002a | c.want) << std::hex << c.hw << " " << c.type;
		EXPECT_EQ(irqd_get_trigger_type(d), c.trigger);
		EXPECT_TRUE(d->common->line_state & IRQLS_TRIGGER_SET);
		// Only a change is written.
		EXPECT_EQ(model->writes_to(src_vpr(42)).size() - writes, c.hw == c.want ? 0u : 1u);
	}

	// Through the interrupt core, which keeps the line's level setting.
	EXPECT_EQ(irq_set_irq_type(virq, IRQ_TYPE_LEVEL_LOW), 0);
	EXPECT_TRUE(irq_desc_lookup(virq)->status & IRQ_LEVEL);

	struct irq_line_common common = {};
	struct irq_data beyond = {};
	// The first number past the 256 sources. It must be refused before the line's state is
	// touched, hence the check that line_state is still 0.
	beyond.hwirq = 256;
	beyond.common = &common;
	beyond.chip_private = mpic;
	EXPECT_EQ(mpic_set_irq_type(&beyond, IRQ_TYPE_LEVEL_LOW), -EINVAL);
	EXPECT_EQ(common.line_state, 0u);
}

TEST_F(MpicCore, mapping_by_vector_class)
{
	ASSERT_NE(start(0x0200), nullptr);

	EXPECT_EQ(mpic_host_map(mpic->domain_handle, 20, 2047), -EINVAL) << "the spurious vector";
	EXPECT_EQ(map_spec({300, 0, 0, 0}), 0u);
	EXPECT_TRUE(log_has("mpic: Mapping of source 0x12c failed, source out of range !\n"));
	// No IPIs on one processor, and no error lines below version 4.1.
	log_capture();
	// IPI 1 translates to 2043 + 1 = 2044, which is 0x7fc: the specifier is valid, and it is the
	// mapping that refuses it.
	EXPECT_EQ(map_spec({1, 0, 2, 0}), 0u);
	EXPECT_TRUE(log_has("mpic: Mapping of source 0x7fc failed, source out of range !\n"));
	EXPECT_EQ(map_spec({16, 0, 1, 0}), map_spec({16, 0, 0, 0})) << "kind 1 is an ordinary source";

	unsigned int tm = map_spec({2, 0, 3, 0});
	ASSERT_NE(tm, 0u);
	struct irq_data *d = irq_get_irq_data(tm);
	// Timer 2 has vector 2035 + 2.
	EXPECT_EQ(d->hwirq, 2037u);
	EXPECT_EQ(d->chip, &mpic->timer_chip);
	EXPECT_STREQ(d->chip->name, board_name);
	EXPECT_EQ(d->chip_private, mpic);
	EXPECT_EQ(irq_desc_lookup(tm)->handle_irq, handle_fasteoi_irq);
	EXPECT_TRUE(d->chip->flags & CHIPF_SKIP_SET_WAKE);
	mpic_unmask_tm(d);
	// Only the mask bit changes; priority 9 and the vector stay as set-up wrote them.
	EXPECT_EQ(model->tm_vpr[2], 0x00090000u | 2037);
	mpic_mask_tm(d);
	EXPECT_EQ(model->tm_vpr[2], 0x80090000u | 2037);

	unsigned int src = map_spec({42, 2, 0, 0});
	d = irq_get_irq_data(src);
	EXPECT_EQ(d->chip, &mpic->source_chip);
	EXPECT_EQ(d->chip->irq_set_affinity, mpic_set_affinity);
	EXPECT_EQ(d->chip->irq_eoi, mpic_end_irq);
	EXPECT_TRUE(d->chip->flags & CHIPF_SKIP_SET_WAKE);
}

TEST_F(MpicCore, skip_reset_programs_sources_when_mapped)
{
	tree([](void *fdt) { fdt_setprop(fdt, fdt_node(fdt, pic_path), "pic-no-reset", nullptr, 0); });
	model = std::make_unique<mpic_model>(mpic_base, 0x0200);
	// Set before start(), as firmware would have done, so that any touch by the driver shows.
	model->src_vpr[42] = 0x80000005; // firmware's vector, priority 0
	ASSERT_NE(start(0x0200), nullptr);
	EXPECT_TRUE(mpic->flags & MPIC_CFG_SKIP_RESET);
	EXPECT_EQ(model->resets, 0u);
	EXPECT_TRUE(model->writes_to(src_vpr(42)).empty()) << "start-up leaves the sources alone";
	EXPECT_EQ(model->ipi_vpr[0], 0x800a0000u | 2043) << "IPIs and timers are programmed still";

	unsigned int virq = map_spec({42, 2, 0, 0});
	// Numbers below 16 are kept for the legacy interrupts.
	ASSERT_GE(virq, 16u);
	// Mapping is the first moment the driver may program this source, as start-up has skipped it;
	// it replaces the firmware's vector 5 and gives a priority above 0, at which nothing would be
	// delivered.
	EXPECT_EQ(model->src_vpr[42], 0x8008002au) << "vector = source, priority 8";
	EXPECT_EQ(model->src_dest[42], 1u);
}

TEST_F(MpicCore, affinity_and_priorities)
{
	ASSERT_NE(start(0x0200), nullptr);
	unsigned int src = map_spec({42, 2, 0, 0});
	struct irq_data *d = irq_get_irq_data(src);
	struct {
		bool one_cpu;
		unsigned long mask;
		u32 dest;
	} cases[] = {{true, 1, 1}, {true, 0, 1}, {false, 1, 1}, {false, 0, 0}};
	u32 flags = mpic->flags;
	for (auto &c : cases) {
		mpic->flags = c.one_cpu ? flags : flags & ~MPIC_CFG_ONE_DEST_CPU;
		// A value no row expects, so the result proves that the register was written.
		model->src_dest[42] = 0xff;
		EXPECT_EQ(mpic_set_affinity(d, &c.mask, false), 0);
		EXPECT_EQ(model->src_dest[42], c.dest) << c.one_cpu << " " << c.mask;
	}
	mpic->flags = flags;

	unsigned int tm = map_spec({1, 0, 3, 0});
	// Replaces bits 16 to 19 only: 9 becomes 3, while the mask bit and vector 2036 stay.
	mpic_irq_set_priority(tm, 3);
	EXPECT_EQ(model->tm_vpr[1], 0x80030000u | 2036);
	mpic_irq_set_priority(src, 15);
	EXPECT_EQ(model->src_vpr[42] & 0x000f0000, 0x000f0000u);
	mpic_set_vector(src, 0x123);
	EXPECT_EQ(model->src_vpr[42] & 0x7ff, 0x123u);

	// The legacy numbers have no controller behind them.
	struct irq_data *legacy = irq_get_irq_data(5);
	// The line gets a valid source and controller, so only its low interrupt number can be the
	// reason that nothing is written.
	legacy->hwirq = 43;
	legacy->chip_private = mpic;
	size_t writes = model->writes.size();
	mpic_irq_set_priority(5, 7);
	EXPECT_EQ(model->writes.size(), writes);
	// The descriptor outlives this case, so the borrowed fields are put back.
	legacy->hwirq = 0;
	legacy->chip_private = nullptr;
}

TEST_F(MpicCore, teardown_withdraws_the_processor)
{
	ASSERT_NE(start(0x0200), nullptr);
	mpic_teardown_this_cpu(0);
	// Set-up had pointed each source at CPU 0 with a 1; with that bit gone no source has a
	// destination left.
	for (unsigned int s = 0; s < 256; s++)
		ASSERT_EQ(model->src_dest[s], 0u) << s;
	EXPECT_EQ(model->ctpr, 0xfu);
	EXPECT_EQ(model->eoi_count, 1u);
}

TEST_F(MpicCore, cascaded_controller_hooks_to_its_parent_line)
{
	constexpr unsigned long cascade_base = 0xe0080000;
	const char *cascade_path = "/soc@e0000000/cascade@80000";
	tree([cascade_path](void *fdt) {
		int n = fdt_add_subnode(fdt, fdt_node(fdt, "/soc@e0000000"), "cascade@80000");
		ASSERT_GE(n, 0);
		fdt_setprop_string(fdt, n, "compatible", "chrp,open-pic");
		fdt_setprop(fdt, n, "interrupt-controller", nullptr, 0);
		fdt_setprop_u32(fdt, n, "#interrupt-cells", 2);
		// Relative to the SoC node: 0xe0000000 + 0x80000 is cascade_base, where the second model
		// sits.
		u32 reg[] = {cpu_to_be32(0x80000), cpu_to_be32(0x40000)};
		fdt_setprop(fdt, n, "reg", reg, sizeof(reg));
		// Four cells, because this specifier is read by the parent: its source 50, level high. The
		// cascade's own children use the two cells declared above.
		u32 intr[] = {cpu_to_be32(50), cpu_to_be32(2), 0, 0};
		fdt_setprop(fdt, n, "interrupts", intr, sizeof(intr));
	});
	ASSERT_NE(start(0x0200), nullptr);
	mpic_model second(cascade_base, 0);
	second.last_source = 15;

	struct device_node *np = node(cascade_path);
	struct mpic *sec = track(mpic_alloc(np, 0, MPIC_CFG_CASCADED | MPIC_CFG_BIG_ENDIAN_REGS, 0, 16,
					    "cascade"));
	ASSERT_NE(sec, nullptr);
	EXPECT_EQ(mpic_primary, mpic) << "a cascaded controller is never the primary";
	EXPECT_EQ(sec->source_chip.irq_set_affinity, nullptr);
	// Needs the primary to be running already, since set-up maps the cascade's line in the
	// parent's domain and installs the chained handler there.
	mpic_init(sec);
	EXPECT_EQ(second.writes_to(cpu0_ctpr), (std::vector<uint32_t>{0xf, 0}));

	unsigned int parent = irq_find_mapping(mpic->domain_handle, 50);
	ASSERT_NE(parent, 0u);
	EXPECT_TRUE(log_has(node_text(np) + ": hooking up to IRQ " + std::to_string(parent) + "\n"))
		<< log_text();
	EXPECT_EQ(irq_desc_lookup(parent)->handle_irq, mpic_cascade);
	EXPECT_FALSE(model->src_vpr[50] & 0x80000000) << "the parent line is started";

	// A device on the second controller: its specifiers reach its domain.
	unsigned int child = map_spec({3, 2}, sec);
	ASSERT_NE(child, 0u);
	EXPECT_EQ(irq_get_irq_data(child)->domain, sec->domain_handle);
	ASSERT_EQ(request_irq(child, record, 0, "child", &calls), 0);

	// Both are pending: the parent's acknowledge yields 50, whose handler mpic_cascade
	// acknowledges the second controller, gets 3 and runs the child.
	model->pending = {50};
	second.pending = {3};
	EXPECT_EQ(dispatch(), parent);
	EXPECT_EQ(calls, std::vector<int>{(int)child});
	EXPECT_EQ(second.eoi_count, 1u) << "the child ends on its own controller";
	EXPECT_EQ(model->eoi_count, 1u) << "and the cascade line on the parent";
}

} // namespace
