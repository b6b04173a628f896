// Interrupt chips over register maps, with the chip's line to the processor
// on the fake controller: checks at creation, everything masked at start,
// masked sources ignored, inverted and cleared acknowledges, two-level
// status, wake passed to the parent once, holes, dispatch from a real
// parent interrupt through the handler thread, and the managed form.
#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "drivers/base/regmap_test.h"
#include "support/ktask.h"
#include "sim/fake_pic.h"

#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/string.h>

using namespace regmaptest;
using sim::regmap_op;

namespace {

// Counts the calls of count_source. Its address is also the cookie given to request_threaded_irq
// and free_irq, which must match. It outlives a test, so tests that count set it to 0 first.
int runs;
// The chip's line to the processor, dropped once a source is serviced.
fake_pic *line_pic;
irqreturn_t count_source(int, void *)
{
	runs++;
	// The parent uses level flow, so a line left high would interrupt again once unmasked. The
	// pointer is null outside a running test.
	if (line_pic)
		line_pic->drop(3);
	return IRQ_RET_HANDLED;
}

// Gives each test a new 16-line controller whose input 3 is the parent interrupt that the
// register-map chips hang from.
class regmap_irqs : public testing::Test {
protected:
	std::unique_ptr<fake_pic> pic;
	unsigned int parent = 0;

	void SetUp() override
	{
		// Interrupts, the scheduler and the thread creator come up first because chips are
		// serviced in a handler thread.
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_kthreadd_start();
		pic = std::make_unique<fake_pic>(0xf0400000, 16);
		// Level flow fits a chip that holds its line up until its sources are serviced.
		pic->flow = handle_level_irq;
		// The controller keeps no wake state of its own.
		pic->chip.flags |= CHIPF_SKIP_SET_WAKE;
		parent = irq_create_mapping(pic->domain, 3);
		ASSERT_GT(parent, 0u);
		pic->type[3] = 1;
		line_pic = pic.get();
	}
	void TearDown() override
	{
		// Lets pending handler threads finish while the controller still exists, then clears the
		// shared pointer before the object it points to is destroyed.
		ktest_run_tasks();
		line_pic = nullptr;
		pic.reset();
	}
	// The parent line's thread handler, run directly: its verdict.
	irqreturn_t run_handler()
	{
		// A chip must have been added on the parent first, otherwise there is no action to follow.
		// Calling its handler directly skips the controller and the thread, so a test sees the
		// return value at once.
		struct irqaction *a = irq_desc_lookup(parent)->action;
		return a->thread_handler((int)parent, a->cookie);
	}
};

// Two 8-bit registers of sources: status 0x00, mask 0x10, ack 0x20, wake 0x30.
const struct regmap_irq sources8[] = {
	{.reg_offset = 0, .mask = 0x01, .type = {}},
	{.reg_offset = 0, .mask = 0x04, .type = {}},
	{.reg_offset = 0, .mask = 0, .type = {}}, // a hole
	{.reg_offset = 1, .mask = 0x80, .type = {}},
};

// Each base covers two consecutive registers, one per status register. The sources own bits 0x05
// of the first and 0x80 of the second, the values expected in the tests below. Fields left at zero
// are features the chip does not use.
struct regmap_irq_chip chip8()
{
	struct regmap_irq_chip c = {};
	c.name = "pmic";
	c.status_base = 0x00;
	c.mask_base = 0x10;
	c.ack_base = 0x20;
	c.wake_base = 0x30;
	c.num_regs = 2;
	c.irqs = sources8;
	c.num_irqs = 4;
	return c;
}


TEST_F(regmap_irqs, bad_descriptions_are_refused_before_anything_is_made)
{
	// Refused for its alignment: with a stride of 4, offset 2 is not a register boundary.
	static const struct regmap_irq odd[] = {{.reg_offset = 2, .mask = 1, .type = {}}};
	// Refused for its range: with a stride of 1, offset 2 would be a third register, and chip8 has
	// two.
	static const struct regmap_irq beyond[] = {{.reg_offset = 2, .mask = 1, .type = {}}};
	struct {
		const char *what;
		int stride;
		void (*edit)(struct regmap_irq_chip *c);
	} cases[] = {
		{"no registers", 1, [](struct regmap_irq_chip *c) { c->num_regs = 0; }},
		{"mask and unmask", 1, [](struct regmap_irq_chip *c) { c->unmask_base = 0x40; }},
		{"off the stride", 4, [](struct regmap_irq_chip *c) { c->irqs = odd, c->num_irqs = 1; }},
		{"beyond num_regs", 1, [](struct regmap_irq_chip *c) { c->irqs = beyond, c->num_irqs = 1; }},
		{"clear_on_unmask with ack", 1, [](struct regmap_irq_chip *c) { c->clear_on_unmask = 1; }},
		// Main bits naming status registers the chip does not have.
		{"main bits past num_regs", 1, [](struct regmap_irq_chip *c) {
			 // Three main bits would name status registers 0 to 2, but chip8 has only 0 and 1.
			 c->num_main_regs = 1;
			 c->num_main_status_bits = 3;
		 }},
	};
	for (auto &t : cases) {
		// A new map for each case starts with an empty transfer log, so the check for no traffic
		// concerns this case alone.
		Map m;
		m.bus = m.rf.bus();
		struct regmap_config cfg = config_8_8();
		cfg.reg_stride = t.stride;
		ASSERT_EQ(m.make(cfg), 0);
		struct regmap_irq_chip c = chip8();
		// One edit is made to a description that is otherwise accepted, so the refusal can be put
		// down to that edit.
		t.edit(&c);
		struct regmap_irq_chip_data *d = nullptr;
		EXPECT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 0, &c, &d), -EINVAL) << t.what;
		EXPECT_TRUE(m.rf.io().empty()) << t.what;
		EXPECT_FALSE(irq_has_action(parent)) << t.what;
	}
	// Both bases are fine when the chip says so.
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	struct regmap_irq_chip c = chip8();
	c.unmask_base = 0x40;
	c.mask_unmask_non_inverted = 1;
	// Starting from all ones shows which bits the chip touches: 0xff without 0x05 is 0xfa, and
	// 0xff without 0x80 is 0x7f.
	m.rf.regs[0x40] = m.rf.regs[0x41] = 0xff;
	struct regmap_irq_chip_data *d = nullptr;
	ASSERT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 0, &c, &d), 0);
	// Everything starts masked, and wake disabled.
	EXPECT_EQ(m.rf.regs[0x10], 0x05u);
	EXPECT_EQ(m.rf.regs[0x11], 0x80u);
	EXPECT_EQ(m.rf.regs[0x40], 0xfau) << "only the sources' bits clear";
	EXPECT_EQ(m.rf.regs[0x41], 0x7fu);
	// A set bit in the wake registers means wake is off for that source.
	EXPECT_EQ(m.rf.regs[0x30], 0x05u);
	EXPECT_EQ(m.rf.regs[0x31], 0x80u);
	EXPECT_EQ(regmap_irq_get_virq(d, 2), -EINVAL) << "a hole";
	EXPECT_GT(regmap_irq_get_virq(d, 3), 0);
	EXPECT_EQ(regmap_irq_get_domain(nullptr), nullptr);
	regmap_del_irq_chip((int)parent, d);
	EXPECT_FALSE(irq_has_action(parent));
}

TEST_F(regmap_irqs, a_source_runs_from_the_parent_interrupt_and_is_acknowledged)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	struct regmap_irq_chip c = chip8();
	struct regmap_irq_chip_data *d = nullptr;
	ASSERT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 0, &c, &d), 0);
	// Source 1 is bit 0x04 of the first status register.
	int virq = regmap_irq_get_virq(d, 1);
	ASSERT_GT(virq, 0);
	runs = 0;
	// With no primary handler the request needs the one-shot flag, which keeps the line masked
	// until the threaded handler is done.
	ASSERT_EQ(request_threaded_irq((unsigned int)virq, nullptr, count_source, IRQREQ_ONESHOT, "button", &runs),
		  0);
	// Clearing source 1's bit from 0x05 leaves 0x01, so source 0 stays masked.
	EXPECT_EQ(m.rf.regs[0x10], 0x01u) << "unmasked at sync";

	// The device latches its status and raises the line; the source's
	// handler drops it.
	m.rf.regs[0x00] = 0x04;
	// Empties the transfer log but keeps the register contents, so the writes checked below come
	// from the handler.
	m.rf.clear();
	pic->raise(3);
	// Raising the line only wakes the handler thread; the status read, the dispatch and the
	// acknowledge happen when tasks run.
	ktest_run_tasks();
	EXPECT_EQ(runs, 1);
	// The second status register has nothing pending, so no write to 0x21 is expected.
	std::vector<std::pair<unsigned int, unsigned int>> ack = {{0x20, 0x04}};
	EXPECT_EQ(m.rf.writes, ack);
	EXPECT_FALSE(pic->output());

	// A pending source that is masked: nothing dispatched or acknowledged.
	m.rf.regs[0x00] = 0x01;
	m.rf.clear();
	// Status 0x01 is source 0, whose mask bit is still set. Nothing is left after masking, so the
	// handler reports that the interrupt was not its own.
	EXPECT_EQ(run_handler(), IRQ_RET_NONE);
	EXPECT_TRUE(m.rf.writes.empty());
	EXPECT_EQ(runs, 1);
	// A pending source that was never mapped is handled without a handler.
	m.rf.regs[0x00] = 0x04;
	// Bit 0x04 is source 1, which is still requested, so this direct call reaches count_source and
	// the total becomes 2.
	EXPECT_EQ(run_handler(), IRQ_RET_HANDLED);
	EXPECT_EQ(runs, 2);

	// The source is freed before the chip is deleted, since its interrupt number belongs to the
	// chip's domain.
	free_irq((unsigned int)virq, &runs);
	EXPECT_EQ(m.rf.regs[0x10], 0x05u) << "masked again";
	regmap_del_irq_chip((int)parent, d);
}

TEST_F(regmap_irqs, inverted_acknowledge_is_cleared_back_to_all_ones)
{
	// Values are 32 bits wide, so the inverted acknowledge shows in the upper bits too.
	Map m(sim::RegFile::Geometry{.reg_bytes = 1, .val_bytes = 4});
	m.bus = m.rf.bus();
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 32;
	ASSERT_EQ(m.make(cfg), 0);
	static const struct regmap_irq two[] = {{.reg_offset = 0, .mask = 0x1, .type = {}},
						{.reg_offset = 0, .mask = 0x4, .type = {}}};
	struct regmap_irq_chip c = {};
	c.name = "inv";
	c.status_base = 0x00;
	c.mask_base = 0x10;
	c.ack_base = 0x20;
	c.ack_invert = 1;
	c.clear_ack = 1;
	c.num_regs = 1;
	c.irqs = two;
	c.num_irqs = 2;
	struct regmap_irq_chip_data *d = nullptr;
	ASSERT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 0, &c, &d), 0);
	int a = regmap_irq_get_virq(d, 0), b = regmap_irq_get_virq(d, 1);
	runs = 0;
	ASSERT_EQ(request_threaded_irq((unsigned int)a, nullptr, count_source, IRQREQ_ONESHOT, "a", &runs), 0);
	ASSERT_EQ(request_threaded_irq((unsigned int)b, nullptr, count_source, IRQREQ_ONESHOT, "b", &runs), 0);
	// Both sources are pending at once: one handler pass runs count_source twice but acknowledges
	// them together.
	m.rf.regs[0x00] = 0x05;
	m.rf.clear();
	EXPECT_EQ(run_handler(), IRQ_RET_HANDLED);
	EXPECT_EQ(runs, 2);
	// The inverse of 0x05 is 0xfffffffa. The second write puts the register back to its idle
	// value, which is all ones under inversion.
	std::vector<std::pair<unsigned int, unsigned int>> want = {{0x20, 0xfffffffa}, {0x20, 0xffffffff}};
	EXPECT_EQ(m.rf.writes, want);
	free_irq((unsigned int)a, &runs);
	free_irq((unsigned int)b, &runs);
	regmap_del_irq_chip((int)parent, d);
}

TEST_F(regmap_irqs, two_level_status_reads_only_what_main_bits_name)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	// Each source has its own status register, so the registers read show exactly which main bits
	// were followed.
	static struct regmap_irq twelve[12];
	for (unsigned int i = 0; i < 12; i++)
		twelve[i] = {.reg_offset = i, .mask = 0x01, .type = {}};
	struct regmap_irq_chip c = {};
	c.name = "two-level";
	c.main_status = 0x00;
	c.num_main_regs = 2;
	// Twelve bits take two main registers of 8 bits: all of the first and the low four of the
	// second.
	c.num_main_status_bits = 12;
	c.status_base = 0x10;
	c.mask_base = 0x30;
	c.num_regs = 12;
	c.irqs = twelve;
	c.num_irqs = 12;
	struct regmap_irq_chip_data *d = nullptr;
	ASSERT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 0, &c, &d), 0);
	// Bits 0 and 7 name status registers 0x10 and 0x17; the low four bits of the second main
	// register name 0x18 to 0x1b.
	m.rf.regs[0x00] = 0x81;
	m.rf.regs[0x01] = 0xff; // bits past the twelfth are not looked at
	// Every status register has its source pending, so the ones left unread were skipped because
	// of the main bits.
	for (unsigned int r = 0x10; r < 0x1c; r++)
		m.rf.regs[r] = 0x01;
	m.rf.clear();
	run_handler();
	std::set<unsigned int> read;
	// The first byte of a transfer is the register number, as registers are 8 bits wide here. The
	// set ignores order and repeats.
	for (auto &e : m.rf.io())
		if (e.op == regmap_op::read)
			read.insert(e.bytes[0]);
	EXPECT_EQ(read, (std::set<unsigned int>{0x00, 0x01, 0x10, 0x17, 0x18, 0x19, 0x1a, 0x1b}));
	EXPECT_EQ(d->status_buf[7], 0u) << "read, then masked";
	regmap_del_irq_chip((int)parent, d);

	// Active-low status: registers no main bit names stay clear rather
	// than turning into all ones.
	c.status_invert = 1;
	ASSERT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 0, &c, &d), 0);
	// Unmasks the twelve sources in the chip's own buffer without requesting them, so the status
	// values are not hidden by the mask.
	memset(d->mask_buf, 0, 12 * sizeof(unsigned int));
	m.rf.regs[0x00] = 0x01;
	m.rf.regs[0x01] = 0x00;
	m.rf.regs[0x10] = 0xfe;
	EXPECT_EQ(run_handler(), IRQ_RET_HANDLED);
	// Inversion works on the whole unsigned int, so 0xfe becomes 0x01 with the upper bits set;
	// only the low byte belongs to the device.
	EXPECT_EQ(d->status_buf[0] & 0xff, 0x01u);
	for (int i = 1; i < 12; i++)
		EXPECT_EQ(d->status_buf[i], 0u) << i;
	regmap_del_irq_chip((int)parent, d);
}

TEST_F(regmap_irqs, wake_changes_reach_the_parent_as_a_net_count)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	struct regmap_irq_chip c = chip8();
	struct regmap_irq_chip_data *d = nullptr;
	ASSERT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 0, &c, &d), 0);
	unsigned int a = (unsigned int)regmap_irq_get_virq(d, 0), b = (unsigned int)regmap_irq_get_virq(d, 3);
	// Two enables and one disable leave a net count of 1 on the parent, even though the source
	// first enabled is no longer the one that wakes.
	EXPECT_EQ(irq_set_irq_wake(a, 1), 0);
	EXPECT_EQ(irq_set_irq_wake(b, 1), 0);
	EXPECT_EQ(irq_set_irq_wake(a, 0), 0);
	struct irq_desc *pd = irq_desc_lookup(parent);
	EXPECT_EQ(pd->wake_nesting, 1u) << "enabled on the parent once";
	EXPECT_TRUE(pd->common.line_state & IRQLS_WAKEUP);
	EXPECT_EQ(m.rf.regs[0x30], 0x05u) << "source 0 back to no wake";
	EXPECT_EQ(m.rf.regs[0x31], 0x00u) << "source 3 wakes";
	// Turning off the last source brings the parent's count back to 0, so the calls stay balanced.
	EXPECT_EQ(irq_set_irq_wake(b, 0), 0);
	EXPECT_EQ(pd->wake_nesting, 0u);
	regmap_del_irq_chip((int)parent, d);
}

TEST_F(regmap_irqs, the_managed_form_goes_with_the_device)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	struct regmap_irq_chip c = chip8();
	struct regmap_irq_chip_data *d = nullptr;
	{
		// The inner scope ends the device's life, which releases the chip. The map is declared
		// outside, so it still exists during that release.
		TestDevice dev("pmic0");
		ASSERT_EQ(devm_regmap_add_irq_chip(&dev.dev, m.map, (int)parent, 0, 0, &c, &d), 0);
		EXPECT_TRUE(irq_has_action(parent));
	}
	EXPECT_FALSE(irq_has_action(parent));

	// A failed add leaves no resource behind.
	TestDevice dev("pmic1");
	// Makes the description invalid, so the add fails and the device's resource list must stay
	// empty.
	c.num_regs = 0;
	EXPECT_EQ(devm_regmap_add_irq_chip(&dev.dev, m.map, (int)parent, 0, 0, &c, &d), -EINVAL);
	EXPECT_TRUE(list_empty(&dev.dev.devres_head));
}

TEST_F(regmap_irqs, preallocated_numbers_start_at_the_base)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	struct regmap_irq_chip c = chip8();
	struct regmap_irq_chip_data *d = nullptr;
	ASSERT_EQ(regmap_add_irq_chip(m.map, (int)parent, 0, 300, &c, &d), 0);
	EXPECT_EQ(regmap_irq_chip_get_base(d), 300);
	// A source's number is the base plus its index. The hole at index 2 keeps its place, so source
	// 3 is 303.
	EXPECT_EQ(regmap_irq_get_virq(d, 3), 303);
	regmap_del_irq_chip((int)parent, d);
}

// Uses no fixture, because the function works on plain buffers and needs neither a map nor a
// controller.
TEST(regmap_irq_type, simple_configuration_replaces_the_type_bits)
{
	struct regmap_irq src = {};
	// From 0xff, clearing mask 0x0c leaves 0xf3 and the type's value is then added: rising 0x04
	// gives 0xf7, falling 0x08 gives 0xfb, both edges 0xff. IRQ_TYPE_NONE is refused but still
	// ends at 0xf3, since the clearing comes first.
	src.type = {.type_reg_offset = 0, .type_reg_mask = 0x0c, .type_rising_val = 0x04, .type_falling_val = 0x08,
		    .type_level_low_val = 0x00, .type_level_high_val = 0x0c, .types_supported = 0xf};
	struct {
		unsigned int type;
		int ret;
		unsigned int after;
	} cases[] = {
		{IRQ_TYPE_EDGE_RISING, 0, 0xf7},  {IRQ_TYPE_EDGE_FALLING, 0, 0xfb}, {IRQ_TYPE_EDGE_BOTH, 0, 0xff},
		{IRQ_TYPE_LEVEL_HIGH, 0, 0xff},   {IRQ_TYPE_LEVEL_LOW, 0, 0xf3},    {IRQ_TYPE_NONE, -EINVAL, 0xf3},
	};
	for (auto &t : cases) {
		unsigned int row[2] = {0x00, 0xff};
		unsigned int *buf[1] = {row};
		EXPECT_EQ(regmap_irq_set_type_config_simple(buf, t.type, &src, 1, nullptr), t.ret) << t.type;
		EXPECT_EQ(row[1], t.after) << t.type;
		EXPECT_EQ(row[0], 0u) << "other columns stay";
	}
	// Without a mask the union of the values is cleared.
	src.type.type_reg_mask = 0;
	src.type.type_level_high_val = 0x40;
	unsigned int row[1] = {0xff};
	unsigned int *buf[1] = {row};
	EXPECT_EQ(regmap_irq_set_type_config_simple(buf, IRQ_TYPE_EDGE_RISING, &src, 0, nullptr), 0);
	// The values 0x04, 0x08, 0x00 and 0x40 join to 0x4c; 0xff without it is 0xb3, and the rising
	// value makes that 0xb7.
	EXPECT_EQ(row[0], 0xb7u);
}

} // namespace
