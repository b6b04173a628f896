// Register maps over the fake register file: formats and creation checks,
// locks, paged ranges, single, raw, bulk, no-increment, sequence, field and
// asynchronous access, and the memory-mapped bus glue.
#include <map>
#include <string>
#include <vector>

#include "drivers/base/regmap_test.h"
#include "support/ktask.h"

#include <arch/io.h>
#include <zelvo/fwnode.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

using namespace regmaptest;
using sim::regmap_op;
using bytes = std::vector<uint8_t>;

namespace {

// The fixture lets a test prove that its maps were freed: the live slab object count is taken
// before the body runs and compared for equality afterwards. A map that is still in scope counts
// as a leak, so a test has to reset it, or let its scope end, before it makes that check.
class regmaps : public testing::Test {
protected:
	// Runs once before the first test, so scheduler and timer state is shared by the tests that
	// follow and is not started afresh for each one.
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		// High-resolution timers, so that short sleeps are short.
		ktest_tick(6);
	}
	// The baseline is taken anew for each test, so objects an earlier test left behind are part of
	// it and are not blamed on the current one.
	void SetUp() override { live_ = ktest_slab_live_objects(); }
	// Everything the test's maps made is freed again.
	void expect_no_leak() { EXPECT_EQ(ktest_slab_live_objects(), live_); }

	unsigned long live_ = 0;
};

// Registers 0x100 to 0x1ff form 16 pages of 16, seen through the window 0x10 to 0x1f. For 0x123
// the offset is 0x23, which gives page 2 and window offset 3: the selector at 0x00 receives 2 and
// the access itself goes to 0x13.
struct regmap_range_cfg paged_range()
{
	struct regmap_range_cfg r = {};
	r.name = "paged";
	r.range_min = 0x100;
	r.range_max = 0x1ff;
	r.selector_reg = 0x00;
	r.selector_mask = 0xff;
	r.selector_shift = 0;
	r.window_start = 0x10;
	r.window_len = 0x10;
	return r;
}

// 16-bit addresses, 8-bit values, the paged range above.
struct regmap_config paged_config(const struct regmap_range_cfg *range)
{
	struct regmap_config c = {};
	c.reg_bits = 16;
	c.val_bits = 8;
	c.max_register = 0x1ff;
	// Only the pointer is stored here, so the caller's range must still exist when the map is
	// created. A caller that passes an array of ranges has to raise num_ranges itself.
	c.ranges = range;
	c.num_ranges = 1;
	return c;
}

// Two address bytes match the 16 reg_bits of paged_config; model and map must agree on the frame
// layout, or the model would take address bytes for values.
sim::RegFile::Geometry geo16_8()
{
	sim::RegFile::Geometry g;
	g.reg_bytes = 2;
	return g;
}

// Runs body as a task of its own, the processor idling while it sleeps;
// returns how often it idled.
unsigned int run_as_task(std::function<void()> body)
{
	struct task_struct *t = ktest_task_create("regmap", std::move(body));
	unsigned int idled = 0;
	// Running ready tasks and idling alternate until the body has finished. The bound turns a body
	// that never ends into a failed check below instead of a hung test run.
	for (int n = 0; n < 100000 && !ktest_task_done(t); n++) {
		ktest_run_tasks();
		if (!ktest_task_done(t)) {
			// Idling happens only when the task is still unfinished after a run, so a body that
			// never sleeps yields a count of 0. The checks in this helper are EXPECT because
			// gtest's fatal ASSERT forms need a function returning void.
			EXPECT_TRUE(ktest_idle_wait());
			idled++;
		}
	}
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	return idled;
}

} // namespace

/* ---- Formats and creation ------------------------------------------------------ */

TEST_F(regmaps, format_table)
{
	struct row {
		const char *what;
		int reg_bits, val_bits, pad_bits;
		regmap_endian reg_endian, val_endian;
		int result;
		// Address, padding and value bytes added up, each part rounded to whole bytes unless the
		// format packs them into one word: 24/8 gives 3 + 1 = 4, pad 8 with 8/8 gives 1 + 1 + 1 =
		// 3, and packed 7/9 gives 16 bits or 2. Rows that expect an error put 0 here and it is not
		// compared.
		size_t buf_size;
	};
	const row rows[] = {
		{"8/8", 8, 8, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 2},
		{"7/9 packed", 7, 9, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 2},
		{"7/9 little value", 7, 9, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE, -EINVAL, 0},
		{"4/12 packed", 4, 12, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 2},
		{"2/6 packed", 2, 6, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 1},
		{"4/8 no packed format", 4, 8, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, -EINVAL, 0},
		{"16 little address", 16, 8, 0, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT, 0, 3},
		{"24 little address", 24, 8, 0, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT, -EINVAL, 0},
		{"24 big address", 24, 8, 0, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_DEFAULT, 0, 4},
		{"24-bit native value", 8, 24, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_NATIVE, -EINVAL, 0},
		{"24-bit big value", 8, 24, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_BIG, 0, 4},
		{"pad 12 with 8/8", 8, 8, 12, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, -EINVAL, 0},
		{"pad 8 with 8/8", 8, 8, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 3},
		{"12-bit value", 8, 12, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, -EINVAL, 0},
		{"32/32 little", 32, 32, 0, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_LITTLE, 0, 8},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		Map m;
		m.bus = m.rf.bus();
		struct regmap_config c = {};
		c.reg_bits = r.reg_bits;
		c.val_bits = r.val_bits;
		c.pad_bits = r.pad_bits;
		c.reg_format_endian = r.reg_endian;
		c.val_format_endian = r.val_endian;
		// This must be fatal: after an unexpected result the map pointer may not be usable, and
		// the format is read through it next.
		ASSERT_EQ(m.make(c), r.result);
		if (r.result == 0)
			EXPECT_EQ(m.map->format.buf_size, r.buf_size);
	}
	// Each row's Map ended with its loop pass, so by now the accepted and the refused
	// configurations alike must have given back their memory.
	expect_no_leak();
}

TEST_F(regmaps, frames_on_the_wire)
{
	// 8/8: a 2-byte frame, one value byte.
	Map a;
	a.bus = a.rf.bus();
	ASSERT_EQ(a.make(config_8_8()), 0);
	EXPECT_EQ(regmap_get_val_bytes(a.map), 1);
	ASSERT_EQ(regmap_write(a.map, 0x12, 0x34), 0);
	ASSERT_EQ(a.rf.io().size(), 1u);
	EXPECT_EQ(a.rf.io()[0].bytes, (bytes{0x12, 0x34}));

	// 7/9: one big-endian 16-bit word, single writes forced, no raw writes.
	Map b;
	b.bus = b.rf.bus();
	struct regmap_config c = {};
	c.reg_bits = 7;
	c.val_bits = 9;
	ASSERT_EQ(b.make(c), 0);
	EXPECT_TRUE(b.map->use_single_write);
	// Nine value bits share a word with the address, so there is no whole number of bytes per
	// value to report.
	EXPECT_EQ(regmap_get_val_bytes(b.map), -EINVAL);
	EXPECT_FALSE(regmap_can_raw_write(b.map));
	ASSERT_EQ(regmap_write(b.map, 0x05, 0x1ab), 0);
	// The address moves above the nine value bits: 0x05 << 9 is 0x0a00, and with 0x1ab added the
	// word is 0x0bab, sent high byte first.
	EXPECT_EQ(b.rf.io()[0].bytes, (bytes{0x0b, 0xab}));
	unsigned int v;
	EXPECT_EQ(regmap_read(b.map, 0x05, &v), -EIO) << "packed maps are write-only";

	// 16-bit little-endian addresses: 0x1234 goes out as 0x34, 0x12.
	Map d;
	d.bus = d.rf.bus();
	c = {};
	c.reg_bits = 16;
	c.val_bits = 8;
	c.reg_format_endian = REGMAP_ENDIAN_LITTLE;
	ASSERT_EQ(d.make(c), 0);
	ASSERT_EQ(regmap_write(d.map, 0x1234, 0x56), 0);
	EXPECT_EQ(d.rf.io()[0].bytes, (bytes{0x34, 0x12, 0x56}));

	// The configuration's own byte-frame callbacks use native order,
	// whatever the configured orders say.
	Map e;
	c = {};
	c.reg_bits = 8;
	c.val_bits = 16;
	c.val_format_endian = REGMAP_ENDIAN_BIG;
	c.reg_format_endian = REGMAP_ENDIAN_LITTLE;
	e.rf.config_frames(&c);
	ASSERT_EQ(e.make(c, false), 0);
	ASSERT_EQ(regmap_write(e.map, 0x02, 0x1234), 0);
	u16 native = 0x1234;
	bytes expect{0x02, 0, 0};
	// Copying the host's own representation keeps the expectation right on either kind of host:
	// 0x34, 0x12 on a little-endian one and 0x12, 0x34 on a big-endian one.
	memcpy(&expect[1], &native, 2);
	EXPECT_EQ(e.rf.io()[0].bytes, expect);

	// Pad bits: pad 8 puts a zero byte between address and value.
	Map f;
	f.bus = f.rf.bus();
	c = config_8_8();
	c.pad_bits = 8;
	ASSERT_EQ(f.make(c), 0);
	ASSERT_EQ(regmap_write(f.map, 0x07, 0x99), 0);
	EXPECT_EQ(f.rf.io()[0].bytes, (bytes{0x07, 0x00, 0x99}));
}

TEST_F(regmaps, geometry_stride_base_shift_and_limits)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	ASSERT_EQ(m.make(c), 0);
	EXPECT_EQ(regmap_get_reg_stride(m.map), 1);
	// The order is the base-2 logarithm of the stride when it is a power of two and -1 otherwise:
	// stride 1 gives 0, stride 4 gives 2, stride 3 gives -1.
	EXPECT_EQ(m.map->reg_stride_order, 0);
	EXPECT_EQ(regmap_get_max_register(m.map), -EINVAL) << "max_register 0";

	c.reg_stride = 3;
	c.max_register = 0x30;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_EQ(regmap_get_reg_stride(m.map), 3);
	EXPECT_EQ(m.map->reg_stride_order, -1);
	EXPECT_EQ(regmap_get_max_register(m.map), 0x30);

	c = config_8_8();
	c.reg_stride = 4;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_EQ(m.map->reg_stride_order, 2);

	// Base, then shift: (0x10 + 0x20) >> 2, and << 1 for a negative shift.
	c = config_8_8();
	c.reg_base = 0x20;
	c.reg_shift = 2;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_EQ(regmap_reg_addr(m.map, 0x10), 0x0cu);
	ASSERT_EQ(regmap_write(m.map, 0x10, 1), 0);
	// Entry 0 is this write because creating the earlier maps on the same register file caused no
	// register traffic.
	EXPECT_EQ(m.rf.io()[0].bytes[0], 0x0c);
	c.reg_shift = -1;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_EQ(regmap_reg_addr(m.map, 0x10), 0x60u);

	// Raw limits: a bus's own; without one only when both are given.
	Map n;
	c = config_8_8();
	n.rf.config_per_reg(&c);
	c.max_raw_read = 32;
	ASSERT_EQ(n.make(c, false), 0);
	// A read limit alone is not enough: until max_raw_write is set as well, both limits read as 0,
	// even the one that was given.
	EXPECT_EQ(regmap_get_raw_read_max(n.map), 0u);
	EXPECT_EQ(regmap_get_raw_write_max(n.map), 0u);
	c.max_raw_write = 64;
	ASSERT_EQ(n.make(c, false), 0);
	EXPECT_EQ(regmap_get_raw_read_max(n.map), 32u);
	EXPECT_EQ(regmap_get_raw_write_max(n.map), 64u);
	m.bus.max_raw_read = 8;
	ASSERT_EQ(m.make(config_8_8()), 0);
	EXPECT_EQ(regmap_get_raw_read_max(m.map), 8u);

	// With no configuration there is nothing to build from, so the call has to return an error
	// pointer rather than dereference one of its null arguments.
	EXPECT_EQ(__regmap_init(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERR_PTR(-EINVAL));
}

TEST_F(regmaps, range_checks)
{
	struct regmap_range_cfg r[2] = {paged_range(), paged_range()};
	struct row {
		const char *what;
		// Edits change the shared array r through a reference capture. The loop restores both
		// entries first, so an edit states only how its case departs from paged_range().
		std::function<void()> edit;
		const char *message;
	};
	const row rows[] = {
		{"reversed", [&] { r[0].range_max = 0x0ff; }, "Invalid range 0: 255 < 256"},
		{"beyond max_register", [&] { r[0].range_max = 0x200; }, "Invalid range 0: 512 > 511"},
		{"selector beyond", [&] { r[0].selector_reg = 0x300; }, "Invalid range 0: selector out of map"},
		{"no window", [&] { r[0].window_len = 0; }, "Invalid range 0: window_len 0"},
		{"selector in another range",
		 [&] {
			 // Splitting the registers into 0x100 to 0x17f and 0x180 to 0x1ff removes the overlap.
			 // What remains wrong is the second selector, 0x150, which lies inside range 0 and
			 // would itself be paged.
			 r[0].range_max = 0x17f;
			 r[1].range_min = 0x180;
			 r[1].selector_reg = 0x150;
			 r[1].window_start = 0x20;
		 },
		 "Range 0: selector for 1 in window"},
		{"window in another range",
		 [&] {
			 r[0].range_max = 0x17f;
			 r[1].range_min = 0x180;
			 r[1].selector_reg = 0x01;
			 // A 16-register window from 0x170 covers 0x170 to 0x17f, the last page of range 0, so
			 // reaching range 1 would need range 0's page switched first.
			 r[1].window_start = 0x170;
		 },
		 "Range 0: window for 1 in window"},
		{"overlapping ranges",
		 [&] {
			 // Range 0 still ends at 0x1ff, so the two ranges share 0x180 to 0x1ff. Selector 0x01
			 // and window 0x20 to 0x2f lie clear of both, which leaves the overlap as the only
			 // reason for refusal.
			 r[1].range_min = 0x180;
			 r[1].selector_reg = 0x01;
			 r[1].window_start = 0x20;
		 },
		 "Failed to add range 1"},
	};
	for (const row &rw : rows) {
		SCOPED_TRACE(rw.what);
		// Unedited, the two entries are identical and therefore overlap. The first four rows thus
		// also show that a range's own limits are checked before the overlap is reported.
		r[0] = r[1] = paged_range();
		rw.edit();
		Map m(geo16_8());
		m.bus = m.rf.bus();
		struct regmap_config c = paged_config(r);
		c.num_ranges = 2;
		// The capture belongs to one row, so a message logged by an earlier row cannot satisfy
		// this one. The text matters because every row returns the same -EINVAL.
		KlogCapture log;
		EXPECT_EQ(m.make(c), -EINVAL);
		EXPECT_TRUE(log.contains(rw.message)) << log.joined();
	}
	// Its own window may lie inside the range.
	r[0] = paged_range();
	// The window becomes 0x1f0 to 0x1ff, the last page of its own range. This is accepted, unlike
	// a window that lies in a different range.
	r[0].window_start = 0x1f0;
	Map m(geo16_8());
	m.bus = m.rf.bus();
	EXPECT_EQ(m.make(paged_config(r)), 0);
	// The map is still in scope here, so it has to be destroyed by hand before objects are
	// counted.
	m.reset();
	expect_no_leak();
}

TEST_F(regmaps, access_tables_and_predicates)
{
	const struct regmap_range no[] = {{4, 7}};
	const struct regmap_range yes[] = {{0x10, 0x1f}};
	// An empty list of allowed ranges permits whatever the refused list does not name, so 9 passes
	// and 5, inside 4 to 7, does not. Once an allowed list exists, as in some_yes, a register must
	// be on it: 0x12 is, 9 is not.
	struct regmap_access_table none_yes = {nullptr, 0, no, 1};
	struct regmap_access_table some_yes = {yes, 1, no, 1};
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.wr_table = &none_yes;
	c.rd_table = &some_yes;
	c.max_register = 0x30;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_FALSE(regmap_writeable(m.map, 5));
	EXPECT_TRUE(regmap_writeable(m.map, 9));
	EXPECT_FALSE(regmap_writeable(m.map, 0x31)) << "above max_register";
	EXPECT_FALSE(regmap_readable(m.map, 9));
	EXPECT_TRUE(regmap_readable(m.map, 0x12));
	EXPECT_TRUE(regmap_volatile(m.map, 0x12)) << "no cache: readable registers are volatile";
	EXPECT_FALSE(regmap_volatile(m.map, 9)) << "not readable";
	EXPECT_FALSE(regmap_precious(m.map, 0x12));
	EXPECT_TRUE(regmap_writeable_noinc(m.map, 5)) << "no table: allowed";
	EXPECT_FALSE(regmap_cached(m.map, 0x12));

	EXPECT_EQ(regmap_write(m.map, 5, 1), -EIO);
	unsigned int v;
	EXPECT_EQ(regmap_read(m.map, 9, &v), -EIO);
	EXPECT_TRUE(m.rf.io().empty()) << "refused before the bus";
}

TEST_F(regmaps, value_order_from_config_firmware_node_and_bus)
{
	// A firmware node with exactly one property, whose name is in prop. The callback gets only the
	// embedded handle and finds the enclosing record with container_of, so changing prop between
	// calls changes what the node claims to have.
	struct fake_node {
		struct fwnode_handle fwnode;
		const char *prop;
	};
	static const struct fwnode_operations ops = [] {
		struct fwnode_operations o = {};
		o.property_present = [](const struct fwnode_handle *fw, const char *name) {
			return !strcmp(container_of(fw, fake_node, fwnode)->prop, name);
		};
		return o;
	}();
	fake_node node = {};
	fwnode_init(&node.fwnode, &ops);
	TestDevice d;
	d.dev.fwnode = &node.fwnode;
	struct regmap_config c = config_8_8();
	struct regmap_bus bus = {};

	// The checks follow the order of precedence: the configuration, then a property of the
	// firmware node, then the bus default, and big-endian when none of these decides.
	node.prop = "little-endian";
	EXPECT_EQ(regmap_get_val_endian(&d.dev, &bus, &c), REGMAP_ENDIAN_LITTLE);
	node.prop = "native-endian";
	EXPECT_EQ(regmap_get_val_endian(&d.dev, &bus, &c), REGMAP_ENDIAN_NATIVE);
	c.val_format_endian = REGMAP_ENDIAN_BIG;
	EXPECT_EQ(regmap_get_val_endian(&d.dev, &bus, &c), REGMAP_ENDIAN_BIG) << "configuration first";
	c.val_format_endian = REGMAP_ENDIAN_DEFAULT;
	// This matches none of the byte-order property names, so the node no longer decides and the
	// lookup has to go on to the bus.
	node.prop = "none";
	bus.val_format_endian_default = REGMAP_ENDIAN_LITTLE;
	EXPECT_EQ(regmap_get_val_endian(&d.dev, &bus, &c), REGMAP_ENDIAN_LITTLE) << "then the bus";
	EXPECT_EQ(regmap_get_val_endian(nullptr, nullptr, &c), REGMAP_ENDIAN_BIG);
	// A property the node lacks may come from its secondary node.
	fake_node second = {};
	fwnode_init(&second.fwnode, &ops);
	second.prop = "big-endian";
	// The bus default is still little-endian, so an answer of big-endian can only have come from
	// the secondary node.
	node.fwnode.secondary = &second.fwnode;
	EXPECT_EQ(regmap_get_val_endian(&d.dev, &bus, &c), REGMAP_ENDIAN_BIG);
	// Detached so that the primary node's property alone decides the order of the map made below.
	node.fwnode.secondary = nullptr;

	// A 16-bit value of a little-endian node goes out low byte first.
	sim::RegFile::Geometry g;
	g.val_bytes = 2;
	// The model has to use the same byte order as the map; otherwise the frame check could pass
	// while the value read back came out swapped.
	g.val_little = true;
	Map m(g);
	m.bus = m.rf.bus();
	c = config_8_8();
	c.val_bits = 16;
	node.prop = "little-endian";
	ASSERT_EQ(m.make(c, true, &d.dev), 0);
	ASSERT_EQ(regmap_write(m.map, 1, 0xbeef), 0);
	EXPECT_EQ(m.rf.io()[0].bytes, (bytes{0x01, 0xef, 0xbe}));
	unsigned int v;
	ASSERT_EQ(regmap_read(m.map, 1, &v), 0);
	EXPECT_EQ(v, 0xbeefu);
}

TEST_F(regmaps, attached_maps_found_newest_first_or_by_name)
{
	TestDevice d;
	Map a, b, n;
	// Only lookup is tested and no register is accessed, so a single bus record can serve the
	// three maps.
	a.bus = b.bus = n.bus = a.rf.bus();
	struct regmap_config c = config_8_8();
	c.name = "alpha";
	ASSERT_EQ(a.make(c, true, &d.dev), 0);
	c.name = "beta";
	ASSERT_EQ(b.make(c, true, &d.dev), 0);
	EXPECT_EQ(dev_get_regmap(&d.dev, nullptr), b.map);
	EXPECT_EQ(dev_get_regmap(&d.dev, "alpha"), a.map);
	EXPECT_EQ(dev_get_regmap(&d.dev, "gamma"), nullptr);
	EXPECT_EQ(regmap_get_device(a.map), &d.dev);

	// An unnamed map never matches a name; destroying a map forgets it.
	c.name = nullptr;
	ASSERT_EQ(n.make(c, true, &d.dev), 0);
	EXPECT_EQ(dev_get_regmap(&d.dev, nullptr), n.map);
	EXPECT_EQ(dev_get_regmap(&d.dev, "beta"), b.map);
	b.reset();
	EXPECT_EQ(dev_get_regmap(&d.dev, "beta"), nullptr);
	n.reset();
	// With beta and the unnamed map gone, alpha is the newest one left, so a lookup without a name
	// falls back to it.
	EXPECT_EQ(dev_get_regmap(&d.dev, nullptr), a.map);
}

// Destroying the older of two unnamed maps forgets that one, not the newer.
TEST_F(regmaps, exit_forgets_its_own_attachment)
{
	TestDevice d;
	Map older, newer;
	older.bus = newer.bus = older.rf.bus();
	ASSERT_EQ(older.make(config_8_8(), true, &d.dev), 0);
	ASSERT_EQ(newer.make(config_8_8(), true, &d.dev), 0);
	// A name cannot tell these two apart, and a newest-first search would hit the wrong one. The
	// attachment has to be matched by the map it refers to, or the device would keep a pointer to
	// a destroyed map.
	older.reset();
	EXPECT_EQ(dev_get_regmap(&d.dev, nullptr), newer.map);
	newer.reset();
	EXPECT_EQ(dev_get_regmap(&d.dev, nullptr), nullptr);
}

TEST_F(regmaps, managed_maps_and_freed_bus_records)
{
	{
		sim::RegFile rf;
		struct regmap_bus bus = rf.bus();
		// Declared after the register file and the bus record, the device is destroyed before
		// them, so its managed map is released while both still exist.
		TestDevice d;
		const struct regmap_config c8 = config_8_8();
		struct regmap *map = __devm_regmap_init(&d.dev, &bus, &rf, &c8, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(map));
		EXPECT_EQ(dev_get_regmap(&d.dev, nullptr), map);
		struct regmap_config bad = config_8_8();
		bad.val_bits = 12;
		EXPECT_EQ(__devm_regmap_init(&d.dev, &bus, &rf, &bad, nullptr, nullptr), ERR_PTR(-EINVAL));
	}
	// A bus record the map owns goes with the map, and with a failed creation.
	sim::RegFile rf;
	const struct regmap_bus plain = rf.bus();
	const struct regmap_config c8 = config_8_8();
	// The record must be its own slab allocation because the map takes over freeing it; a record
	// on the stack could not be handed over this way.
	struct regmap_bus *owned = (struct regmap_bus *)kmemdup(&plain, sizeof(plain), GFP_KERNEL);
	owned->free_on_exit = true;
	struct regmap_config bad = config_8_8();
	bad.reg_bits = 5;
	EXPECT_EQ(__regmap_init(nullptr, owned, &rf, &bad, nullptr, nullptr), ERR_PTR(-EINVAL));
	// The failed creation has already consumed the first record, so the successful one needs a new
	// copy.
	owned = (struct regmap_bus *)kmemdup(&plain, sizeof(plain), GFP_KERNEL);
	owned->free_on_exit = true;
	struct regmap *map = __regmap_init(nullptr, owned, &rf, &c8, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(map));
	regmap_exit(map);
	expect_no_leak();

	// Allocation failures leave nothing behind.
	// (A missing debugfs entry is no failure.)
	struct regmap_bus bus = rf.bus();
	for (unsigned long nth = 1; nth < 8; nth++) {
		TestDevice d;
		// Made after the device, so building the device is not what fails, and destroyed before
		// it, so the device's cleanup runs with allocations working again.
		ScopedAllocFailure fail = ScopedAllocFailure::nth(nth);
		map = __devm_regmap_init(&d.dev, &bus, &rf, &c8, nullptr, nullptr);
		// Success is allowed too, since the nth allocation may be an optional one or may never be
		// reached. When creation does fail, the error must be -ENOMEM.
		if (IS_ERR(map))
			EXPECT_EQ(map, ERR_PTR(-ENOMEM)) << nth;
	}
	expect_no_leak();
}

TEST_F(regmaps, lock_choices)
{
	// A mutex: calls may sleep, interrupts stay on around the bus.
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	EXPECT_TRUE(regmap_might_sleep(m.map));
	ASSERT_EQ(regmap_write(m.map, 1, 1), 0);
	EXPECT_FALSE(m.rf.io().back().irqs_off);

	// fast_io (configuration or bus): a spinning lock with interrupts off.
	for (bool raw : {false, true}) {
		struct regmap_config c = config_8_8();
		c.fast_io = true;
		c.use_raw_spinlock = raw;
		ASSERT_EQ(m.make(c), 0);
		EXPECT_FALSE(regmap_might_sleep(m.map));
		ASSERT_EQ(regmap_write(m.map, 1, 1), 0);
		EXPECT_TRUE(m.rf.io().back().irqs_off);
		EXPECT_FALSE(irqs_disabled()) << "restored by unlock";
	}
	m.bus.fast_io = true;
	ASSERT_EQ(m.make(config_8_8()), 0);
	EXPECT_FALSE(regmap_might_sleep(m.map));
	// Cleared again so that the configuration alone picks the lock in the cases that follow.
	m.bus.fast_io = false;

	// The caller's lock around every access, its can_sleep reported.
	struct regmap_config c = config_8_8();
	m.rf.config_lock(&c);
	c.can_sleep = true;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_TRUE(regmap_might_sleep(m.map));
	// Clearing the log leaves just the next two accesses to count. Each one logs lock, transfer
	// and unlock, which makes 2 * 3 = 6 events.
	m.rf.clear();
	unsigned int v;
	ASSERT_EQ(regmap_write(m.map, 2, 7), 0);
	ASSERT_EQ(regmap_read(m.map, 2, &v), 0);
	ASSERT_EQ(m.rf.log.size(), 6u);
	for (const sim::regmap_event &e : m.rf.io())
		EXPECT_TRUE(e.under_lock);
	EXPECT_EQ(m.rf.count(regmap_op::lock), 2u);

	// No locking: no debugfs entry either; a hardware lock has no provider.
	c = config_8_8();
	c.disable_locking = true;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_FALSE(regmap_might_sleep(m.map));
	EXPECT_TRUE(m.map->debugfs_disable);
	c = config_8_8();
	c.use_hwlock = true;
	ASSERT_EQ(m.make(c), 0);
	// Creation succeeds even so: the map keeps the lookup error in hwlock, and the write below
	// still has to work with that error pointer in place.
	EXPECT_EQ(PTR_ERR(m.map->hwlock), -ENODEV);
	EXPECT_FALSE(regmap_might_sleep(m.map));
	ASSERT_EQ(regmap_write(m.map, 3, 3), 0);
}

/* ---- Access paths -------------------------------------------------------------- */

TEST_F(regmaps, stride_checks)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.reg_stride = 4;
	ASSERT_EQ(m.make(c), 0);
	unsigned int v;
	EXPECT_EQ(regmap_read(m.map, 6, &v), -EINVAL);
	EXPECT_EQ(regmap_write(m.map, 6, 1), -EINVAL);
	EXPECT_EQ(regmap_read(m.map, 8, &v), 0);
	u8 buf[2];
	EXPECT_EQ(regmap_raw_read(m.map, 6, buf, 2), -EINVAL);
	// Register 8 fits the stride, so it is the zero length that gets refused here and in the bulk
	// call.
	EXPECT_EQ(regmap_raw_read(m.map, 8, buf, 0), -EINVAL);
	EXPECT_EQ(regmap_bulk_read(m.map, 8, buf, 0), -EINVAL);
	// Three is not a power of two, so testing low address bits cannot decide alignment: 6 is a
	// multiple and passes, 7 is not.
	c.reg_stride = 3;
	ASSERT_EQ(m.make(c), 0);
	EXPECT_EQ(regmap_read(m.map, 6, &v), 0);
	EXPECT_EQ(regmap_read(m.map, 7, &v), -EINVAL);
}

TEST_F(regmaps, update_bits_writes_only_changes)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	// The low nibble already holds 0xa, so the first update finds nothing to change and skips the
	// write. The second passes true as its last argument, which forces the write and reports a
	// change although the value is the same.
	m.rf.regs[4] = 0x5a;
	bool changed = true;
	ASSERT_EQ(regmap_update_bits_base(m.map, 4, 0x0f, 0x0a, &changed, false, false), 0);
	EXPECT_FALSE(changed);
	EXPECT_EQ(m.rf.count(regmap_op::write), 0u);
	ASSERT_EQ(regmap_update_bits_base(m.map, 4, 0x0f, 0x0a, &changed, false, true), 0);
	EXPECT_TRUE(changed);
	ASSERT_EQ(m.rf.count(regmap_op::write), 1u);
	ASSERT_EQ(regmap_update_bits_base(m.map, 4, 0xf0, 0x30, &changed, false, false), 0);
	EXPECT_TRUE(changed);
	// The bits outside the mask survive: 0x5a keeps its low nibble 0xa and takes 0x30 above it.
	// The result 0x3a holds both nibbles' bits of 0x32 and none of 0x41, as the next two checks
	// show.
	EXPECT_EQ(m.rf.regs[4], 0x3au);
	EXPECT_EQ(regmap_test_bits(m.map, 4, 0x32), 1);
	EXPECT_EQ(regmap_test_bits(m.map, 4, 0x41), 0);

	// A volatile register with a bus update operation: one call, translated.
	m.bus.reg_update_bits = sim::RegFile::cb_update_bits;
	struct regmap_config c = config_8_8();
	c.reg_base = 0x40;
	ASSERT_EQ(m.make(c), 0);
	m.rf.clear();
	ASSERT_EQ(regmap_update_bits_base(m.map, 4, 0x0f, 0x01, &changed, false, false), 0);
	EXPECT_TRUE(changed);
	ASSERT_EQ(m.rf.io().size(), 1u);
	EXPECT_EQ(m.rf.io()[0].op, regmap_op::update_bits);
	// The bus gets the translated address, 0x04 + 0x40. A path that skipped the base would update
	// register 0x04 instead, and the single logged event shows that no separate read or write took
	// place.
	EXPECT_EQ(m.rf.io()[0].reg, 0x44u);
}

TEST_F(regmaps, paged_window_selects_page_once)
{
	struct regmap_range_cfg r = paged_range();
	Map m(geo16_8());
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(paged_config(&r)), 0);
	ASSERT_EQ(regmap_write(m.map, 0x123, 0xaa), 0);
	ASSERT_EQ(regmap_write(m.map, 0x125, 0xbb), 0);
	using w = std::pair<unsigned int, unsigned int>;
	// Both registers are in page 2, so the selector is written once, ahead of the first access,
	// and the second write goes straight to window address 0x15.
	EXPECT_EQ(m.rf.writes, (std::vector<w>{{0x00, 2}, {0x13, 0xaa}, {0x15, 0xbb}}));
	unsigned int v;
	ASSERT_EQ(regmap_read(m.map, 0x113, &v), 0);
	EXPECT_EQ(m.rf.regs[0], 1u) << "page 1 selected for the read";

	// Raw writes split at page ends: 4 values, page switch, 16 values.
	m.rf.regs[0] = 7;
	m.rf.clear();
	u8 vals[20];
	for (int i = 0; i < 20; i++)
		vals[i] = i;
	ASSERT_EQ(regmap_raw_write(m.map, 0x10c, vals, sizeof(vals)), 0);
	// Register 0x10c is entry 12 of page 0, which leaves room for four values at 0x1c to 0x1f. The
	// other 16 fill page 1 from the start of the window.
	std::vector<w> expect = {{0x00, 0}};
	for (int i = 0; i < 4; i++)
		expect.push_back({0x1c + i, i});
	expect.push_back({0x00, 1});
	for (int i = 0; i < 16; i++)
		expect.push_back({0x10 + i, 4 + i});
	EXPECT_EQ(m.rf.writes, expect);
	// Four bus writes carry the 20 values: two selector writes and two data frames.
	EXPECT_EQ(m.rf.count(regmap_op::write), 4u);

	// Reads never split; a write past the range end stops there.
	u8 two[2];
	// Two values from 0x1ff would run past the range, and two from 0x10f would cross from page 0
	// into page 1. From 0x10e they end exactly at the page's last register, so that read is
	// accepted.
	EXPECT_EQ(regmap_raw_read(m.map, 0x1ff, two, 2), -EINVAL);
	EXPECT_EQ(regmap_raw_read(m.map, 0x10f, two, 2), -EINVAL);
	EXPECT_EQ(regmap_raw_read(m.map, 0x10e, two, 2), 0);
	m.rf.clear();
	EXPECT_EQ(regmap_raw_write(m.map, 0x1ff, two, 2), -EINVAL);
	EXPECT_TRUE(m.rf.writes.empty()) << "refused before anything is written";

	// A range ending inside its last page: the end stops a transfer that
	// the page would still hold.
	struct regmap_range_cfg short_r = paged_range();
	// Register 0x1f7 appears at window address 0x17, so a second value would still fit in the
	// window at 0x18. It would belong to 0x1f8, though, which is outside the range, so the range
	// end has to be checked apart from the page end.
	short_r.range_max = 0x1f7;
	Map s(geo16_8());
	s.bus = s.rf.bus();
	ASSERT_EQ(s.make(paged_config(&short_r)), 0);
	EXPECT_EQ(regmap_raw_read(s.map, 0x1f7, two, 2), -EINVAL);
	EXPECT_EQ(regmap_bulk_read(s.map, 0x1f7, two, 2), -EINVAL);
	EXPECT_EQ(regmap_raw_read(s.map, 0x1f6, two, 2), 0);
	s.rf.clear();
	EXPECT_EQ(regmap_raw_write(s.map, 0x1f7, two, 2), -EINVAL);
	EXPECT_TRUE(s.rf.writes.empty());

	// A bus of per-register callbacks pages the same way.
	Map p;
	p.bus = p.rf.bus(false, false, false, true);
	ASSERT_EQ(p.make(paged_config(&r)), 0);
	ASSERT_EQ(regmap_write(p.map, 0x133, 0x11), 0);
	EXPECT_EQ(p.rf.writes, (std::vector<w>{{0x00, 3}, {0x13, 0x11}}));
}

TEST_F(regmaps, flag_masks_go_into_the_first_address_byte)
{
	Map m(geo16_8());
	// The write flag 0x80 ends up as bit 15 of the 16-bit address. The model strips that bit, so
	// the write lands on register 0x0102 and not on 0x8102.
	m.rf.geo.addr_mask = 0x7fff;
	m.bus = m.rf.bus();
	struct regmap_config c = {};
	c.reg_bits = 16;
	c.val_bits = 8;
	c.write_flag_mask = 0x80;
	c.read_flag_mask = 0x40;
	ASSERT_EQ(m.make(c), 0);
	ASSERT_EQ(regmap_write(m.map, 0x0102, 0x33), 0);
	// Only the high address byte carries the flag: 0x01 | 0x80 is 0x81. The read below uses its
	// own mask in the same way, 0x01 | 0x40 = 0x41.
	EXPECT_EQ(m.rf.io()[0].bytes, (bytes{0x81, 0x02, 0x33}));
	unsigned int v;
	ASSERT_EQ(regmap_read(m.map, 0x0102, &v), 0);
	EXPECT_EQ(m.rf.io()[1].bytes, (bytes{0x41, 0x02}));

	// Without masks in the configuration, the bus's read mask applies.
	m.bus.read_flag_mask = 0x20;
	c.write_flag_mask = c.read_flag_mask = 0;
	ASSERT_EQ(m.make(c), 0);
	m.rf.clear();
	ASSERT_EQ(regmap_read(m.map, 0x0102, &v), 0);
	ASSERT_EQ(regmap_write(m.map, 0x0102, 0x33), 0);
	EXPECT_EQ(m.rf.io()[0].bytes, (bytes{0x21, 0x02}));
	EXPECT_EQ(m.rf.io()[1].bytes, (bytes{0x01, 0x02, 0x33}));
	// Zero masks alone mean that none were given, which lets the bus default in. This flag is how
	// a configuration says that it really wants zero.
	c.zero_flag_mask = true;
	ASSERT_EQ(m.make(c), 0);
	m.rf.clear();
	ASSERT_EQ(regmap_read(m.map, 0x0102, &v), 0);
	EXPECT_EQ(m.rf.io()[0].bytes, (bytes{0x01, 0x02})) << "zero masks taken as given";
}

TEST_F(regmaps, raw_and_bulk_transfers)
{
	sim::RegFile::Geometry g;
	g.val_bytes = 2;
	Map m(g);
	m.bus = m.rf.bus(true, true);
	struct regmap_config c = config_8_8();
	c.val_bits = 16;
	ASSERT_EQ(m.make(c), 0);

	// Bulk writes convert to device order and gather address and values.
	const u16 vals[3] = {0x1122, 0x3344, 0x5566};
	ASSERT_EQ(regmap_bulk_write(m.map, 0x10, vals, 3), 0);
	ASSERT_EQ(m.rf.io().size(), 1u);
	EXPECT_EQ(m.rf.io()[0].op, regmap_op::gather_write);
	EXPECT_EQ(m.rf.io()[0].vals, (bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
	u16 back[3] = {};
	ASSERT_EQ(regmap_bulk_read(m.map, 0x10, back, 3), 0);
	EXPECT_EQ(back[0], 0x1122);
	EXPECT_EQ(back[2], 0x5566);
	u8 raw[4];
	ASSERT_EQ(regmap_raw_read(m.map, 0x11, raw, 4), 0);
	// Raw reads hand over the bytes in device order, high byte first here, whereas the bulk read
	// above returned the same registers as host integers.
	EXPECT_EQ(bytes(raw, raw + 4), (bytes{0x33, 0x44, 0x55, 0x66}));
	EXPECT_EQ(regmap_raw_read(m.map, 0x11, raw, 3), -EINVAL) << "not whole values";
	EXPECT_EQ(regmap_raw_write(m.map, 0x11, raw, 3), -EINVAL);

	// Without gather_write the frame is made linear.
	m.rf.gather_unsupported = true;
	m.rf.clear();
	ASSERT_EQ(regmap_bulk_write(m.map, 0x20, vals, 2), 0);
	ASSERT_EQ(m.rf.io().size(), 1u);
	EXPECT_EQ(m.rf.io()[0].bytes, (bytes{0x20, 0x11, 0x22, 0x33, 0x44}));

	// Chunks of max_raw_write bytes, or single values.
	m.bus.max_raw_write = 4;
	m.bus.max_raw_read = 2;
	ASSERT_EQ(m.make(c), 0);
	m.rf.clear();
	ASSERT_EQ(regmap_bulk_write(m.map, 0x30, vals, 3), 0);
	// Either write operation may carry a chunk, so the two counts are added and only the number of
	// transfers is fixed.
	EXPECT_EQ(m.rf.count(regmap_op::write) + m.rf.count(regmap_op::gather_write), 2u);
	EXPECT_EQ(m.rf.regs[0x32], 0x5566u);
	ASSERT_EQ(regmap_bulk_read(m.map, 0x30, back, 3), 0);
	EXPECT_EQ(m.rf.count(regmap_op::read), 3u);
	c.use_single_write = true;
	ASSERT_EQ(m.make(c), 0);
	m.rf.clear();
	ASSERT_EQ(regmap_bulk_write(m.map, 0x30, vals, 3), 0);
	EXPECT_EQ(m.rf.count(regmap_op::write), 3u);

	// Bus-less maps move bulk values one register at a time.
	Map n;
	c = config_8_8();
	n.rf.config_per_reg(&c);
	ASSERT_EQ(n.make(c, false), 0);
	const u8 b8[2] = {7, 9};
	ASSERT_EQ(regmap_bulk_write(n.map, 3, b8, 2), 0);
	EXPECT_EQ(n.rf.count(regmap_op::reg_write), 2u);
	EXPECT_EQ(n.rf.regs[4], 9u);
	EXPECT_EQ(regmap_raw_write(n.map, 3, b8, 2), -EINVAL) << "no byte frames";
	EXPECT_EQ(regmap_raw_read(n.map, 3, raw, 2), -ENOTSUPP);
}

// A failed write does not leave the cache claiming what the device never got.
TEST_F(regmaps, failed_raw_write_drops_every_value_it_cached)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	ASSERT_EQ(m.make(c), 0);
	const u8 vals[4] = {1, 2, 3, 4};
	// A single failure is set up, so the same write repeated below succeeds and shows that the
	// dropped registers can be cached again.
	m.rf.fail_next_write = -EIO;
	EXPECT_EQ(regmap_raw_write(m.map, 0x10, vals, 4), -EIO);
	// All four registers are checked, not just the first: an entry left behind would let later
	// reads return a value the device never accepted.
	for (unsigned int r = 0x10; r < 0x14; r++)
		EXPECT_FALSE(regcache_reg_cached(m.map, r)) << r;
	ASSERT_EQ(regmap_raw_write(m.map, 0x10, vals, 4), 0);
	EXPECT_TRUE(regcache_reg_cached(m.map, 0x13));
}

TEST_F(regmaps, noinc_transfers)
{
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	// Only 0x20 is volatile. The same map can therefore show that a no-increment read is refused
	// on 0x21, although the two registers differ in nothing else.
	c.volatile_reg = [](struct device *, unsigned int reg) { return reg == 0x20; };
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(c), 0);
	u8 buf[4];
	EXPECT_EQ(regmap_noinc_read(m.map, 0x21, buf, 4), -EINVAL) << "not volatile";
	EXPECT_EQ(regmap_noinc_read(m.map, 0x20, buf, 0), -EINVAL);
	// Marked this way, the model keeps successive values on one address, so a four-byte read
	// returns the same register four times instead of 0x20 to 0x23.
	m.rf.fifo.insert(0x20);
	m.rf.regs[0x20] = 0x77;
	ASSERT_EQ(regmap_noinc_read(m.map, 0x20, buf, 4), 0);
	EXPECT_EQ(bytes(buf, buf + 4), bytes(4, 0x77));
	regcache_cache_only(m.map, true);
	EXPECT_EQ(regmap_noinc_read(m.map, 0x20, buf, 4), -EBUSY) << "a FIFO is never read from the cache";
	regcache_cache_only(m.map, false);

	// A bus with FIFO callbacks gets one call with the count.
	m.bus = m.rf.bus(true, false, false, false, true);
	ASSERT_EQ(m.make(c), 0);
	m.rf.clear();
	ASSERT_EQ(regmap_noinc_write(m.map, 0x20, buf, 4), 0);
	ASSERT_EQ(regmap_noinc_read(m.map, 0x20, buf, 3), 0);
	// Seven values moved in two calls, one for each direction, with the number of values passed
	// along instead of one call per value.
	ASSERT_EQ(m.rf.io().size(), 2u);
	EXPECT_EQ(m.rf.io()[0].op, regmap_op::noinc_write);
	EXPECT_EQ(m.rf.io()[0].count, 4u);
	EXPECT_EQ(m.rf.io()[1].count, 3u);

	// Single writes keep every value on the FIFO register.
	c.use_single_write = true;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(c), 0);
	m.rf.clear();
	const u8 out[3] = {1, 2, 3};
	ASSERT_EQ(regmap_noinc_write(m.map, 0x20, out, 3), 0);
	ASSERT_EQ(m.rf.count(regmap_op::write), 3u);
	// Splitting a transfer into single writes normally advances the address for each one. Here it
	// must stay at 0x20, or the second and third values would land in 0x21 and 0x22.
	for (const sim::regmap_event &e : m.rf.io())
		EXPECT_EQ(e.bytes[0], 0x20);
}

// A FIFO register in a paged window takes all its values in one frame.
TEST_F(regmaps, paged_noinc_write_stays_on_its_register)
{
	struct regmap_range_cfg r = paged_range();
	Map m(geo16_8());
	m.bus = m.rf.bus();
	// Register 0x11f shows up at 0x1f, the last address of the window. A write that treated the
	// values as consecutive registers would have to switch pages after the first one, so this is
	// the position where the two behaviours differ most.
	m.rf.fifo.insert(0x1f);
	ASSERT_EQ(m.make(paged_config(&r)), 0);
	const u8 vals[3] = {0xa, 0xb, 0xc};
	ASSERT_EQ(regmap_noinc_write(m.map, 0x11f, vals, 3), 0);
	using w = std::pair<unsigned int, unsigned int>;
	EXPECT_EQ(m.rf.writes, (std::vector<w>{{0x00, 1}, {0x1f, 0xa}, {0x1f, 0xb}, {0x1f, 0xc}}));
}

TEST_F(regmaps, cache_only_writes_stay_in_the_cache)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_MAPLE;
	ASSERT_EQ(m.make(c), 0);
	regcache_cache_only(m.map, true);
	ASSERT_EQ(regmap_write(m.map, 5, 0x22), 0);
	EXPECT_TRUE(m.rf.io().empty());
	// The dirty mark records that the cache now holds a value the device lacks.
	EXPECT_TRUE(m.map->cache_dirty);
	unsigned int v;
	// Register 6 was never cached and the device may not be asked, so the read fails; register 5
	// can be answered from the cache.
	EXPECT_EQ(regmap_read(m.map, 6, &v), -EBUSY);
	ASSERT_EQ(regmap_read(m.map, 5, &v), 0);
	EXPECT_EQ(v, 0x22u);
	// The value is placed in the device only, so a result of 0x66 proves that the bypassed read
	// reached the hardware in spite of cache-only mode.
	m.rf.regs[6] = 0x66;
	ASSERT_EQ(regmap_read_bypassed(m.map, 6, &v), 0);
	EXPECT_EQ(v, 0x66u);
	EXPECT_TRUE(m.map->cache_only) << "restored";
	EXPECT_EQ(regmap_read(m.map, 6, &v), -EBUSY) << "a bypassed read is not cached";
}

TEST_F(regmaps, multi_register_writes)
{
	// Without multi-write support: one write per entry.
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	const struct reg_sequence seq[] = {{1, 0xa, 0}, {2, 0xb, 0}, {3, 0xc, 0}};
	ASSERT_EQ(regmap_multi_reg_write(m.map, seq, 3), 0);
	EXPECT_EQ(m.rf.count(regmap_op::write), 3u);

	// With it: one frame of pairs, the write mask in its first byte.
	sim::RegFile::Geometry g;
	g.pairs = true;
	g.addr_mask = 0x7f;
	Map p(g);
	p.bus = p.rf.bus();
	struct regmap_config c = config_8_8();
	c.can_multi_write = true;
	c.write_flag_mask = 0x80;
	ASSERT_EQ(p.make(c), 0);
	ASSERT_EQ(regmap_multi_reg_write(p.map, seq, 3), 0);
	ASSERT_EQ(p.rf.io().size(), 1u);
	// The write mask goes into the first byte of the whole frame, not into each pair: 0x01 becomes
	// 0x81 while 0x02 and 0x03 stay as they are.
	EXPECT_EQ(p.rf.io()[0].bytes, (bytes{0x81, 0xa, 0x02, 0xb, 0x03, 0xc}));
	EXPECT_EQ(regmap_multi_reg_write(p.map, seq, 0), -EINVAL);

	// The bypassed form leaves the cache alone.
	c.cache_type = REGCACHE_FLAT;
	c.max_register = 0x10;
	ASSERT_EQ(p.make(c), 0);
	ASSERT_EQ(regmap_multi_reg_write_bypassed(p.map, seq, 3), 0);
	unsigned int v;
	ASSERT_EQ(regmap_read(p.map, 2, &v), 0);
	// The device itself holds 0xb by now. The 0 shows that the read was answered by the cache,
	// which the bypassed sequence had not updated.
	EXPECT_EQ(v, 0u) << "the flat cache never saw it";
	ASSERT_EQ(regmap_multi_reg_write(p.map, seq, 3), 0);
	ASSERT_EQ(regmap_read(p.map, 2, &v), 0);
	EXPECT_EQ(v, 0xbu);
}

// Paged entries of a sequence reach the device at their window addresses,
// and a delay is spent after its own entry.
TEST_F(regmaps, paged_sequence_with_delays)
{
	struct regmap_range_cfg r = paged_range();
	sim::RegFile::Geometry g = geo16_8();
	g.pairs = true;
	Map m(g);
	m.bus = m.rf.bus();
	struct regmap_config c = paged_config(&r);
	c.can_multi_write = true;
	// With a spinning lock the delay is a busy wait, so the sequence can run straight from the
	// test body. A map with a mutex would sleep and need a task of its own.
	c.fast_io = true;
	ASSERT_EQ(m.make(c), 0);
	// A delay or a page change ends the current frame. 0x123 and 0x124 share page 2 and go out
	// together, the delay closes that frame, and 0x135 needs page 3. Register 0x05 is not paged,
	// so it can ride along in the last frame.
	const struct reg_sequence seq[] = {
		{0x123, 1, 0}, {0x124, 2, 15}, {0x135, 3, 0}, {0x05, 4, 0},
	};
	ASSERT_EQ(regmap_multi_reg_write(m.map, seq, 4), 0);
	using w = std::pair<unsigned int, unsigned int>;
	EXPECT_EQ(m.rf.writes, (std::vector<w>{{0x00, 2}, {0x13, 1}, {0x14, 2}, {0x00, 3}, {0x15, 3}, {0x05, 4}}));
	// Frames: selector, [0x13 0x14], 15 us, selector, [0x15 0x05].
	std::vector<sim::regmap_event> io = m.rf.io();
	std::vector<size_t> frames;
	// The log may hold more than write frames, so their positions are kept, and the event right
	// after a frame can be looked up whatever its kind.
	for (size_t i = 0; i < io.size(); i++)
		if (io[i].op == regmap_op::write)
			frames.push_back(i);
	ASSERT_EQ(frames.size(), 4u);
	// Each pair is two address bytes and one value byte, so a frame of two entries has 6 bytes.
	EXPECT_EQ(io[frames[1]].bytes.size(), 6u);
	EXPECT_EQ(io[frames[3]].bytes.size(), 6u);
	ASSERT_LT(frames[1] + 1, io.size());
	// The next event of any kind comes exactly 15 us after the first data frame. The wait is thus
	// neither put off to the end of the sequence nor spent after the page has been switched.
	EXPECT_EQ(io[frames[1] + 1].t_ns - io[frames[1]].t_ns, 15000u) << "busy-waited after 0x124";
}

TEST_F(regmaps, sequence_delays_sleep_or_spin)
{
	const struct reg_sequence seq[] = {{1, 1, 15}, {2, 2, 0}};
	// A mutex map sleeps 15 to 30 us; a spin-lock map busy-waits 15 us.
	for (bool fast : {false, true}) {
		SCOPED_TRACE(fast ? "spin lock" : "mutex");
		Map m;
		m.bus = m.rf.bus();
		struct regmap_config c = config_8_8();
		c.fast_io = fast;
		ASSERT_EQ(m.make(c), 0);
		// Starting from -1 keeps a body that never ran from passing as a success.
		int ret = -1;
		unsigned int idled = run_as_task([&] { ret = regmap_multi_reg_write(m.map, seq, 2); });
		ASSERT_EQ(ret, 0);
		ASSERT_EQ(m.rf.io().size(), 2u);
		unsigned long long gap = m.rf.io()[1].t_ns - m.rf.io()[0].t_ns;
		if (fast) {
			EXPECT_EQ(gap, 15000u);
			// Spinning never gives up the processor, so the helper had no reason to idle; this is
			// what tells the wait apart from a sleep of equal length.
			EXPECT_EQ(idled, 0u);
			EXPECT_TRUE(m.rf.io()[1].irqs_off);
		} else {
			EXPECT_GE(gap, 15000u);
			EXPECT_LE(gap, 30000u);
			EXPECT_GE(idled, 1u) << "it slept";
		}
	}
}

TEST_F(regmaps, register_patch)
{
	Map m;
	m.bus = m.rf.bus();
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	ASSERT_EQ(m.make(c), 0);
	const struct reg_sequence seq[] = {{1, 0xa, 0}, {2, 0xb, 0}};
	unsigned int warnings = ktest_warning_count();
	KlogCapture log;
	EXPECT_EQ(regmap_register_patch(m.map, seq, 0), 0);
	// Both counts are refused without an error: the call returns 0 and stores nothing. The two
	// calls share one warning, whose text shows the count of the first.
	EXPECT_EQ(regmap_register_patch(m.map, seq, -1), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "warned once";
	EXPECT_TRUE(log.contains("invalid registers number (0)"));
	EXPECT_EQ(m.map->patch_regs, 0);

	ASSERT_EQ(regmap_register_patch(m.map, seq, 2), 0);
	ASSERT_EQ(regmap_register_patch(m.map, seq + 1, 1), 0);
	// A second patch is appended to the first, 2 + 1 = 3 entries, and does not replace it even
	// though register 2 appears in both. Each registration also writes its own entries at once,
	// hence three writes.
	EXPECT_EQ(m.map->patch_regs, 3);
	EXPECT_EQ(m.rf.count(regmap_op::write), 3u);
	EXPECT_FALSE(regcache_reg_cached(m.map, 1)) << "patches bypass the cache";
}

TEST_F(regmaps, fields)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(config_8_8()), 0);
	// The field is bits 4 to 6 of register 0x08, with two instances 0x10 apart, so instance 1 lies
	// in 0x18. Instance numbers from 2 up are refused.
	struct regmap_field *f = regmap_field_alloc(m.map, {0x08, 4, 6, 2, 0x10});
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(f->mask, 0x70u);
	m.rf.regs[0x08] = 0x5a;
	m.rf.regs[0x18] = 0x20;
	unsigned int v;
	ASSERT_EQ(regmap_field_read(f, &v), 0);
	// Masking gives 0x5a & 0x70 = 0x50, and shifting down by the field's lowest bit, 4, gives 5.
	// Instance 1 yields 0x20 >> 4 = 2 in the same way.
	EXPECT_EQ(v, 5u);
	ASSERT_EQ(regmap_fields_read(f, 1, &v), 0);
	EXPECT_EQ(v, 2u);
	EXPECT_EQ(regmap_fields_read(f, 2, &v), -EINVAL);
	EXPECT_EQ(regmap_field_test_bits(f, 0x5), 1);
	EXPECT_EQ(regmap_field_test_bits(f, 0x2), 0);
	bool changed;
	// The mask is wider than the field and is cut to it after shifting, leaving 0x70. The value
	// becomes 0x30, so 0x5a turns into 0x0a | 0x30 = 0x3a.
	ASSERT_EQ(regmap_field_update_bits_base(f, 0xff, 0x3, &changed, false, false), 0);
	EXPECT_TRUE(changed);
	EXPECT_EQ(m.rf.regs[0x08], 0x3au) << "only the field's bits change";
	ASSERT_EQ(regmap_fields_update_bits_base(f, 1, 0x7, 0x7, &changed, false, false), 0);
	EXPECT_EQ(m.rf.regs[0x18], 0x70u);
	EXPECT_EQ(regmap_fields_update_bits_base(f, 5, 1, 1, nullptr, false, false), -EINVAL);
	regmap_field_free(f);

	unsigned int warnings = ktest_warning_count();
	KlogCapture log;
	// The lowest bit lies above the highest, so no bits are selected. Allocation still succeeds
	// with a mask of 0, and the second such field adds no further warning.
	struct regmap_field *empty = regmap_field_alloc(m.map, {0x08, 6, 4, 0, 0});
	struct regmap_field *again = regmap_field_alloc(m.map, {0x08, 3, 1, 0, 0});
	ASSERT_FALSE(IS_ERR(empty));
	EXPECT_EQ(empty->mask, 0u);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(log.contains("invalid empty mask defined"));
	regmap_field_free(empty);
	regmap_field_free(again);

	// Bulk and managed fields.
	const struct reg_field descs[2] = {{1, 0, 3, 0, 0}, {1, 4, 7, 0, 0}};
	struct regmap_field *fs[2];
	ASSERT_EQ(regmap_field_bulk_alloc(m.map, fs, descs, 2), 0);
	m.rf.regs[1] = 0xc3;
	ASSERT_EQ(regmap_field_read(fs[1], &v), 0);
	EXPECT_EQ(v, 0xcu);
	// Bulk fields share one allocation, so freeing the first pointer releases them all; fs[1] must
	// not be freed or used separately.
	regmap_field_bulk_free(fs[0]);
	// The arrays hold two entries, so the call has to fail on the size calculation before it reads
	// a description or stores a pointer.
	EXPECT_EQ(regmap_field_bulk_alloc(m.map, fs, descs, 0x10000000), -ENOMEM) << "byte size overflows";
	{
		TestDevice d;
		ASSERT_EQ(devm_regmap_field_bulk_alloc(&d.dev, m.map, fs, descs, 2), 0);
		struct regmap_field *mf = devm_regmap_field_alloc(&d.dev, m.map, descs[0]);
		ASSERT_FALSE(IS_ERR(mf));
		// Counted after the managed field exists, so the drop below is due to that field alone.
		// The bulk fields stay with the device until the end of this scope.
		unsigned long held = ktest_slab_live_objects();
		warnings = ktest_warning_count();
		devm_regmap_field_free(&d.dev, mf);
		EXPECT_LT(ktest_slab_live_objects(), held) << "freed at once";
		EXPECT_EQ(ktest_warning_count(), warnings);
	}
	m.reset();
	expect_no_leak();
}

TEST_F(regmaps, asynchronous_writes)
{
	Map m;
	m.bus = m.rf.bus(true, false, true);
	struct regmap_config c = config_8_8();
	c.cache_type = REGCACHE_RBTREE;
	ASSERT_EQ(m.make(c), 0);
	// Held writes stay pending until the test completes them, which lets it look at the queue
	// first and then choose the result they end with.
	m.rf.hold_async = true;
	ASSERT_EQ(regmap_write_async(m.map, 3, 0x33), 0);
	const u8 vals[2] = {4, 5};
	ASSERT_EQ(regmap_raw_write_async(m.map, 4, vals, 2), 0);
	EXPECT_FALSE(m.map->async) << "cleared before the lock is released";
	EXPECT_EQ(m.rf.pending_async(), 2u);
	EXPECT_EQ(m.rf.io()[0].bytes, (bytes{0x03, 0x33}));
	// The single value above went out as one frame with its address, whereas a raw write passes
	// the address and the caller's values as separate pieces.
	EXPECT_EQ(m.rf.io()[1].bytes, (bytes{0x04}));
	EXPECT_EQ(m.rf.io()[1].vals, (bytes{4, 5}));
	// Both pending writes were submitted with a result of 0, so this error can reach the caller
	// only through the completion call that follows.
	m.rf.complete_async(-EIO);
	EXPECT_EQ(regmap_async_complete(m.map), -EIO);
	EXPECT_EQ(regmap_async_complete(m.map), 0) << "the error is reported once";

	// Records are reused; a synchronous write never goes the async way.
	m.rf.hold_async = false;
	ASSERT_EQ(regmap_write_async(m.map, 3, 0x34), 0);
	ASSERT_EQ(regmap_write(m.map, 3, 0x35), 0);
	EXPECT_EQ(m.rf.io().back().op, regmap_op::write);
	EXPECT_EQ(regmap_async_complete(m.map), 0);
	m.reset();
	expect_no_leak();
}

/* ---- Memory-mapped registers ------------------------------------------------------------ */

namespace {

// A block of registers seen through the host's device-register accessors.
struct mmio_block {
	host_mmio_model mmio{};
	// Keyed by byte offset from the base. Reading an offset that was never written creates an
	// entry of 0.
	std::map<unsigned long, u32> regs;
	std::vector<std::pair<unsigned long, int>> accesses;
	explicit mmio_block(unsigned long base)
	{
		mmio.base = base;
		mmio.size = 0x100;
		// The callback has no captures and gets back to its block through priv. Each access is
		// logged with its width, so a test can tell one 4-byte access from several narrower ones.
		mmio.read = [](host_mmio_model *m, unsigned long off, int width) -> u32 {
			mmio_block *b = static_cast<mmio_block *>(m->priv);
			b->accesses.push_back({off, width});
			return b->regs[off];
		};
		mmio.write = [](host_mmio_model *m, unsigned long off, int width, u32 v) {
			mmio_block *b = static_cast<mmio_block *>(m->priv);
			b->accesses.push_back({off, width});
			b->regs[off] = v;
		};
		// The model points back at this object, so a block must not be copied or moved once built.
		// Registration comes last, when both callbacks and this pointer are in place.
		mmio.priv = this;
		host_mmio_register(&mmio);
	}
	// Registration ends with the object, since later accesses would otherwise call back into a
	// destroyed block.
	~mmio_block() { host_mmio_unregister(&mmio); }
	void *addr() const { return (void *)mmio.base; }
};

} // namespace

TEST_F(regmaps, mmio_registers)
{
	mmio_block blk(0xfe000000);
	struct regmap_config c = {};
	c.reg_bits = 32;
	c.val_bits = 32;
	c.reg_stride = 4;
	c.max_register = 0xfc;
	struct regmap *map = regmap_mmio_init(nullptr, blk.addr(), &c);
	ASSERT_FALSE(IS_ERR(map));
	EXPECT_FALSE(regmap_might_sleep(map)) << "a spinning lock";
	ASSERT_EQ(regmap_write(map, 0x08, 0x12345678), 0);
	EXPECT_EQ(blk.regs[0x08], 0x12345678u) << "big-endian by default";
	EXPECT_EQ(blk.accesses.back(), (std::pair<unsigned long, int>{0x08, 4}));
	blk.regs[0x0c] = 0xcafe0001;
	unsigned int v;
	ASSERT_EQ(regmap_read(map, 0x0c, &v), 0);
	EXPECT_EQ(v, 0xcafe0001u);
	ASSERT_EQ(regmap_update_bits_base(map, 0x0c, 0xff, 0x10, nullptr, false, false), 0);
	// Only the low byte is replaced: 0xcafe0001 keeps its upper 24 bits and takes 0x10. The null
	// argument shows that a caller may leave out the changed result.
	EXPECT_EQ(blk.regs[0x0c], 0xcafe0010u);
	EXPECT_EQ(regmap_write(map, 0x0a, 1), -EINVAL);
	u32 fifo[3];
	ASSERT_EQ(regmap_noinc_read(map, 0x0c, fifo, sizeof(fifo)), -ENOTSUPP) << "no byte frames";
	regmap_exit(map);

	// Little-endian 16-bit registers; a reg_base moves every offset.
	c.val_bits = 16;
	c.reg_stride = 2;
	c.reg_base = 0x40;
	c.val_format_endian = REGMAP_ENDIAN_LITTLE;
	{
		// The device is the inner object, so its managed map is released while the register block
		// is still registered.
		TestDevice d;
		map = devm_regmap_mmio_init(&d.dev, blk.addr(), &c);
		ASSERT_FALSE(IS_ERR(map));
		ASSERT_EQ(regmap_write(map, 0x02, 0x1234), 0);
		// Register 0x02 moves to 0x42 through reg_base. The value 0x1234 is stored low byte first,
		// 0x34 then 0x12, which a big-endian view reads as 0x3412.
		EXPECT_EQ(blk.regs[0x42], 0x3412u) << "the model sees big-endian lanes";
		EXPECT_EQ(blk.accesses.back(), (std::pair<unsigned long, int>{0x42, 2}));
	}

	// Widths and strides that would split or straddle registers are refused.
	c.val_bits = 24;
	EXPECT_EQ(regmap_mmio_init(nullptr, blk.addr(), &c), ERR_PTR(-EINVAL));
	c.val_bits = 32;
	// A 32-bit register takes 4 bytes, so with a stride of 2 neighbouring registers would overlap.
	c.reg_stride = 2;
	EXPECT_EQ(regmap_mmio_init(nullptr, blk.addr(), &c), ERR_PTR(-EINVAL));
	c.reg_stride = 4;
	c.cache_type = REGCACHE_FLAT;
	// The count promises one default, but the configuration has no table of defaults. Width and
	// stride are valid again, so it is the cache setup that makes creation fail, and the leak
	// check then covers what had been allocated by that point.
	c.num_reg_defaults = 1;
	EXPECT_EQ(regmap_mmio_init(nullptr, blk.addr(), &c), ERR_PTR(-EINVAL)) << "the context is freed";
	expect_no_leak();
}
