// The ready-made regulator operations: selector and voltage conversions of
// linear, fixed, pickable-range and table descriptors, and the register
// fields they drive through a map over memory; then one regulator built
// from them alone, driven by a consumer through the core.
#include <memory>

#include "regulator_test.h"
#include "support/kboot.h"
#include "regmap_mem.h"
#include "support/kwarn.h"

#include <zelvo/regulator/machine.h>

using namespace regtest;

namespace {

// A regulator as the helpers see it: a descriptor and a register map.
struct bare_rdev {
	regmap_mem mem;
	struct regulator_ops ops = {};
	struct regulator_desc desc = {};
	// Allocated zeroed and never registered: the helpers are called on it directly, without the
	// core's locking, constraints or supply lookup.
	std::unique_ptr<struct regulator_dev> rdev{new regulator_dev()};

	// Fills in just what the helpers reach through the rdev: descriptor, operations and register
	// map, plus a named device for messages. Each test then sets the descriptor fields its helper
	// reads.
	bare_rdev()
	{
		desc.name = "ldo";
		desc.ops = &ops;
		rdev->desc = &desc;
		rdev->regmap = mem.map;
		device_initialize(&rdev->dev);
		dev_set_name(&rdev->dev, "ldo");
	}
	struct regulator_dev *r() { return rdev.get(); }
};

class RegulatorHelpers : public RegulatorTest {};

TEST_F(RegulatorHelpers, linear_and_fixed_descriptors_list_and_map)
{
	bare_rdev b;
	// The iterating map helper asks this operation for each selector's voltage, so it must be set
	// even though the linear helpers are called by name.
	b.ops.list_voltage = regulator_list_voltage_linear;
	b.desc.min_uV = 800000;
	b.desc.linear_step_uV = 12500;
	b.desc.voltage_count = 64;

	// 800000 + 4 * 12500 = 850000. The last selector, 63, gives 1587500, and 64 equals
	// voltage_count, one past the end.
	EXPECT_EQ(regulator_list_voltage_linear(b.r(), 4), 850000);
	EXPECT_EQ(regulator_list_voltage_linear(b.r(), 63), 1587500);
	EXPECT_EQ(regulator_list_voltage_linear(b.r(), 64), -EINVAL);
	// First row: 51000 above the minimum is 4.08 steps, rounded up to 5, which is 862500 and fits.
	// In the fourth row the same 862500 lies above 855000, so rounding up is not enough and the
	// result must be checked against the maximum. The last row gives exactly 64, outside the
	// count.
	struct {
		int min, max, want;
	} windows[] = {
		{851000, 900000, 5},   // rounds up to the next step
		{850000, 850000, 4},   // exact
		{700000, 800000, 0},   // raised to the minimum
		{851000, 855000, -EINVAL}, // between two steps
		{1600000, 1700000, -EINVAL}, // above the last selector
	};
	// One helper computes the selector and the other searches through the listed voltages; on a
	// linear descriptor they must agree for every window.
	for (auto &w : windows) {
		EXPECT_EQ(regulator_map_voltage_linear(b.r(), w.min, w.max), w.want) << w.min << ".." << w.max;
		EXPECT_EQ(regulator_map_voltage_iterate(b.r(), w.min, w.max), w.want) << w.min << ".." << w.max;
	}
	// Selectors below the first linear one list as 0 and are never picked.
	b.desc.linear_first_selector = 2;
	EXPECT_EQ(regulator_list_voltage_linear(b.r(), 1), 0);
	EXPECT_EQ(regulator_list_voltage_linear(b.r(), 2), 800000);
	EXPECT_EQ(regulator_map_voltage_linear(b.r(), 850000, 850000), 6);

	// A fixed regulator has one voltage and no step, so mapping is a plain question of whether
	// 3300000 lies in the window: selector 0 or -EINVAL.
	bare_rdev f;
	f.ops.list_voltage = regulator_list_voltage_linear;
	f.desc.min_uV = 3300000;
	f.desc.voltage_count = 1;
	EXPECT_EQ(regulator_map_voltage_linear(f.r(), 3000000, 3600000), 0);
	EXPECT_EQ(regulator_map_voltage_linear(f.r(), 1800000, 1900000), -EINVAL);
}

TEST_F(RegulatorHelpers, a_voltage_table_maps_to_its_lowest_fitting_entry)
{
	// Deliberately unsorted. The window 1400000 to 2000000 holds entries 0 and 3, and a search
	// that stopped at the first match would return 0.
	static const unsigned int table[] = {1800000, 1200000, 3300000, 1500000};
	bare_rdev b;
	b.ops.list_voltage = regulator_list_voltage_table;
	b.desc.voltage_table = table;
	b.desc.voltage_count = 4;

	EXPECT_EQ(regulator_list_voltage_table(b.r(), 2), 3300000);
	EXPECT_EQ(regulator_list_voltage_table(b.r(), 4), -EINVAL);
	EXPECT_EQ(regulator_map_voltage_iterate(b.r(), 1400000, 2000000), 3) << "1.5 V beats 1.8 V";
	EXPECT_EQ(regulator_map_voltage_iterate(b.r(), 2000000, 3000000), -EINVAL);

	// The ascending helper can stop at the first entry not below the minimum, which is right only
	// for a sorted table. For 1900000 to 2000000 that entry is 3300000, above the maximum, so it
	// fails.
	static const unsigned int ascending[] = {1200000, 1500000, 1800000, 3300000};
	b.desc.voltage_table = ascending;
	EXPECT_EQ(regulator_map_voltage_ascend(b.r(), 1400000, 2000000), 1);
	EXPECT_EQ(regulator_map_voltage_ascend(b.r(), 1900000, 2000000), -EINVAL);
}

// Range 0: 500000 + 10000 * n, range 1: 1000000 + 50000 * n, 10 values each;
// the range is chosen in register 2 (bits 6-7), the value in register 1.
struct pickable : bare_rdev {
	static inline const struct linear_range ranges[] = {
		{.min = 500000, .min_sel = 0, .max_sel = 9, .step = 10000},
		{.min = 1000000, .min_sel = 0, .max_sel = 9, .step = 50000},
	};
	// Field values before shifting, in the order of ranges: under the mask 0xc0, 0x1 is written as
	// 0x40 and 0x2 as 0x80.
	static inline const unsigned int range_sel[] = {0x1, 0x2};

	pickable()
	{
		ops.list_voltage = regulator_list_voltage_pickable_linear_range;
		desc.linear_ranges = ranges;
		desc.linear_range_count = 2;
		desc.linear_range_selectors = range_sel;
		// The sum over both ranges. Selectors run on from one range to the next: 0 to 9 are range
		// 0 and 10 to 19 are range 1, although min_sel starts at 0 in both.
		desc.voltage_count = 20;
		desc.vsel_reg = 1;
		desc.vsel_mask = 0x0f;
		desc.vsel_range_reg = 2;
		desc.vsel_range_mask = 0xc0;
	}
};

TEST_F(RegulatorHelpers, pickable_ranges_list_map_and_round_trip_through_the_registers)
{
	pickable b;
	EXPECT_EQ(regulator_list_voltage_pickable_linear_range(b.r(), 12), 1000000 + 2 * 50000);
	EXPECT_EQ(regulator_list_voltage_pickable_linear_range(b.r(), 9), 590000);
	EXPECT_EQ(regulator_list_voltage_pickable_linear_range(b.r(), 20), -EINVAL);
	// Range 0 ends at 590000, so only range 1 can serve. 80000 above its start rounds up to 2
	// steps, 1100000, and 10 + 2 gives 12. The next window falls in the gap between the ranges.
	EXPECT_EQ(regulator_map_voltage_pickable_linear_range(b.r(), 1080000, 1120000), 12);
	EXPECT_EQ(regulator_map_voltage_pickable_linear_range(b.r(), 600000, 990000), -EINVAL);

	// Selector 12 splits into range 1, written as 0x80, and value 2.
	ASSERT_EQ(regulator_set_voltage_sel_pickable_regmap(b.r(), 12), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 2 0x80, w 1 0x02") << "the range register goes first";
	EXPECT_EQ(regulator_get_voltage_sel_pickable_regmap(b.r()), 12);

	// The same value in the other range: without the range taking effect
	// through the voltage register, the unchanged value is not rewritten.
	ASSERT_EQ(regulator_set_voltage_sel_pickable_regmap(b.r(), 2), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 2 0x40");
	// For a chip that takes a new range only when the voltage register is written, the second
	// write must happen even with an equal value. The repeated call below shows that it is tied to
	// a range change.
	b.desc.range_applied_by_vsel = true;
	ASSERT_EQ(regulator_set_voltage_sel_pickable_regmap(b.r(), 12), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 2 0x80, w 1 0x02") << "forced: the range changed";
	ASSERT_EQ(regulator_set_voltage_sel_pickable_regmap(b.r(), 12), 0);
	EXPECT_EQ(b.mem.take_writes(), "") << "nothing changed, nothing forced";

	// One register for both fields: one write of both.
	b.desc.vsel_range_reg = 1;
	ASSERT_EQ(regulator_set_voltage_sel_pickable_regmap(b.r(), 3), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 1 0x43");
	EXPECT_EQ(regulator_get_voltage_sel_pickable_regmap(b.r()), 3);

	// A range value no range has, and a failing map.
	b.mem.regs[1] = 0xc3;
	EXPECT_EQ(regulator_get_voltage_sel_pickable_regmap(b.r()), -EINVAL);
	EXPECT_EQ(regulator_set_voltage_sel_pickable_regmap(b.r(), 20), -EINVAL);
	// Names the register whose access fails, here the one holding both fields.
	b.mem.failing = 1;
	EXPECT_EQ(regulator_get_voltage_sel_pickable_regmap(b.r()), -EIO);
	EXPECT_EQ(regulator_set_voltage_sel_pickable_regmap(b.r(), 3), -EIO);
}

TEST_F(RegulatorHelpers, the_voltage_register_is_shifted_and_applied)
{
	bare_rdev b;
	b.desc.vsel_reg = 3;
	// The lowest set bit gives the shift, 2, so selector 5 becomes 0x14. Together with the 0x81
	// already in the register, outside the mask, that makes 0x95.
	b.desc.vsel_mask = 0x3c;
	b.desc.apply_reg = 4;
	b.desc.apply_bit = 0x01;
	b.mem.regs[3] = 0x81;

	ASSERT_EQ(regulator_set_voltage_sel_regmap(b.r(), 5), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 3 0x95, w 4 0x01") << "other bits kept, then applied";
	EXPECT_EQ(regulator_get_voltage_sel_regmap(b.r()), 5);
	// Only the voltage register fails; the apply register would still accept a write, so an empty
	// trace means the helper stopped by itself.
	b.mem.failing = 3;
	EXPECT_EQ(regulator_get_voltage_sel_regmap(b.r()), -EIO);
	EXPECT_EQ(regulator_set_voltage_sel_regmap(b.r(), 1), -EIO);
	EXPECT_EQ(b.mem.take_writes(), "") << "no apply after a failed write";
}

TEST_F(RegulatorHelpers, enable_fields_follow_their_sense_and_values)
{
	// An enable_value of 0 stands for the whole mask. Inversion swaps the two values: the last row
	// enables by writing 0x02, its disable_value. In the plain row 0x02 is only part of the mask,
	// yet it reads as enabled, because without an explicit value any set bit counts.
	struct {
		const char *what;
		bool inverted;
		unsigned int enable_value, disable_value;
		const char *enable_writes, *disable_writes;
		unsigned int on_reg; // a register value that reads as enabled
		unsigned int off_reg;
	} cases[] = {
		{"plain", false, 0, 0, "w 0 0x06", "w 0 0x00", 0x02, 0x00},
		{"values", false, 0x04, 0x02, "w 0 0x04", "w 0 0x02", 0x04, 0x02},
		{"inverted", true, 0, 0, "w 0 0x00", "w 0 0x06", 0x00, 0x04},
		{"inverted values", true, 0x04, 0x02, "w 0 0x02", "w 0 0x04", 0x02, 0x04},
	};
	for (auto &c : cases) {
		bare_rdev b;
		b.desc.enable_mask = 0x06;
		b.desc.enable_inverted = c.inverted;
		b.desc.enable_value = c.enable_value;
		b.desc.disable_value = c.disable_value;
		// Gives 0x00 for the normal rows and 0x06 for the inverted ones. A write that changes
		// nothing is skipped, and would be missing from the trace compared below.
		b.mem.regs[0] = c.inverted ? 0x00 : 0x06;
		b.mem.regs[0] ^= 0x06; // start in the other state so that each switch writes

		ASSERT_EQ(regulator_enable_regmap(b.r()), 0) << c.what;
		ASSERT_EQ(regulator_disable_regmap(b.r()), 0) << c.what;
		EXPECT_EQ(b.mem.take_writes(), std::string(c.enable_writes) + ", " + c.disable_writes) << c.what;
		b.mem.regs[0] = c.on_reg | 0x01;
		EXPECT_EQ(regulator_is_enabled_regmap(b.r()), 1) << c.what << ": bits outside the mask ignored";
		b.mem.regs[0] = c.off_reg;
		EXPECT_EQ(regulator_is_enabled_regmap(b.r()), 0) << c.what;
	}
	bare_rdev b;
	b.desc.enable_mask = 1;
	// Register 0, where enable_reg points by default; it does not mean that failures are off.
	b.mem.failing = 0;
	EXPECT_EQ(regulator_is_enabled_regmap(b.r()), -EIO);
}

TEST_F(RegulatorHelpers, bypass_soft_start_pull_down_and_discharge_fields)
{
	bare_rdev b;
	b.desc.bypass_reg = 5;
	b.desc.bypass_mask = 0x30;
	b.desc.soft_start_reg = 6;
	b.desc.soft_start_mask = 0x08;
	// Shares register 6 with soft start, so the later write must keep the earlier bit: 0x08 | 0x04
	// = 0x0c in the trace.
	b.desc.pull_down_reg = 6;
	b.desc.pull_down_mask = 0x04;
	b.desc.pull_down_on_value = 0x04;
	b.desc.discharge_reg = 7;
	b.desc.discharge_mask = 0x03;
	b.desc.discharge_on_value = 0x01;
	b.desc.discharge_off_value = 0x02;
	bool on = true;

	ASSERT_EQ(regulator_set_bypass_regmap(b.r(), true), 0);
	ASSERT_EQ(regulator_get_bypass_regmap(b.r(), &on), 0);
	EXPECT_TRUE(on) << "an on value of 0 means the whole mask";
	// Set behind the helpers' back, so it leaves no trace entry. Unlike the enable field, bypass
	// compares the masked value with the full on value, and 0x10 is not 0x30.
	b.mem.regs[5] = 0x10;
	ASSERT_EQ(regulator_get_bypass_regmap(b.r(), &on), 0);
	EXPECT_FALSE(on) << "part of the mask is not on";
	ASSERT_EQ(regulator_set_bypass_regmap(b.r(), false), 0);
	ASSERT_EQ(regulator_set_soft_start_regmap(b.r()), 0);
	ASSERT_EQ(regulator_set_pull_down_regmap(b.r()), 0);
	ASSERT_EQ(regulator_set_active_discharge_regmap(b.r(), true), 0);
	// Off has a value of its own, 0x02, rather than a cleared field.
	ASSERT_EQ(regulator_set_active_discharge_regmap(b.r(), false), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 5 0x30, w 5 0x00, w 6 0x08, w 6 0x0c, w 7 0x01, w 7 0x02");
	b.mem.failing = 5;
	EXPECT_EQ(regulator_get_bypass_regmap(b.r(), &on), -EIO);
}

TEST_F(RegulatorHelpers, current_limits_take_the_highest_entry_in_the_window)
{
	static const unsigned int descending[] = {3000, 2000, 1000};
	static const unsigned int ascending[] = {100, 200, 300, 400};
	bare_rdev b;
	b.desc.current_sel_reg = 8;
	b.desc.current_sel_mask = 0x30;
	b.desc.curr_table = descending;
	b.desc.current_limit_count = 3;

	// Only 2000 lies in the window; it is entry 1, and under the mask 0x30 that is written as
	// 0x10.
	ASSERT_EQ(regulator_set_current_limit_regmap(b.r(), 1500, 2500), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 8 0x10");
	EXPECT_EQ(regulator_get_current_limit_regmap(b.r()), 2000);
	EXPECT_EQ(regulator_set_current_limit_regmap(b.r(), 3500, 4000), -EINVAL);
	// With every entry in the window the largest wins, which is entry 0 in a descending table.
	EXPECT_EQ(regulator_set_current_limit_regmap(b.r(), 0, 5000), 0);
	EXPECT_EQ(regulator_get_current_limit_regmap(b.r()), 3000);

	b.desc.curr_table = ascending;
	b.desc.current_limit_count = 4;
	// Both 200 and 300 fit. The larger is entry 2, so the choice goes by value whichever way the
	// table is sorted.
	ASSERT_EQ(regulator_set_current_limit_regmap(b.r(), 150, 350), 0);
	EXPECT_EQ(regulator_get_current_limit_regmap(b.r()), 300) << "scanned from the top";

	// A field value beyond the table, and no table at all.
	b.desc.current_limit_count = 2;
	// The field still holds 2 from the call before, while the table now counts as two entries, 0
	// and 1.
	EXPECT_EQ(regulator_get_current_limit_regmap(b.r()), -EINVAL);
	b.desc.curr_table = nullptr;
	EXPECT_EQ(regulator_set_current_limit_regmap(b.r(), 0, 5000), -EINVAL);
	EXPECT_EQ(regulator_get_current_limit_regmap(b.r()), -EINVAL);
}

TEST_F(RegulatorHelpers, closest_bigger_and_the_ramp_field)
{
	ktest_expect_warning("drivers/regulator/helpers.cpp:");
	static const unsigned int table[] = {1, 4, 7, 6};
	struct {
		unsigned int target;
		int ret;
		unsigned int sel;
	} cases[] = {{5, 0, 3}, {9, -EINVAL, 2}, {4, 0, 1}, {0, 0, 0}};
	for (auto &c : cases) {
		// A value outside the table, so a call that left sel unset would be noticed.
		unsigned int sel = 99;
		EXPECT_EQ(regulator_find_closest_bigger(c.target, table, 4, &sel), c.ret) << c.target;
		EXPECT_EQ(sel, c.sel) << c.target;
	}

	static const unsigned int ramps[] = {5000, 10000, 40000, 20000};
	bare_rdev b;
	b.desc.ramp_reg = 9;
	b.desc.ramp_mask = 0x0c;
	b.desc.ramp_table = ramps;
	b.desc.ramp_count = 4;
	ASSERT_EQ(regulator_set_ramp_delay_regmap(b.r(), 15000), 0);
	EXPECT_EQ(b.mem.take_writes(), "w 9 0x0c") << "20000, the fourth entry";
	// Beyond the table the helper settles for the largest ramp, 40000 at entry 2, and still
	// returns 0; the message is the only sign that the request was not met.
	ASSERT_EQ(regulator_set_ramp_delay_regmap(b.r(), 50000), 0);
	EXPECT_TRUE(logged("Can't set ramp-delay 50000, setting 40000")) << log.joined();
	EXPECT_EQ(b.mem.take_writes(), "w 9 0x08");

	unsigned int warnings = ktest_warning_count();
	// Without a table there is nothing to choose from: the helper warns and returns before
	// touching the register.
	b.desc.ramp_table = nullptr;
	EXPECT_EQ(regulator_set_ramp_delay_regmap(b.r(), 5000), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(b.mem.take_writes(), "");
}

// A buck made of helpers only: a consumer's request reaches the register
// through the core, which maps with the linear helper.
TEST_F(RegulatorHelpers, a_regulator_of_helpers_serves_a_consumer)
{
	regmap_mem mem;
	struct regulator_ops ops = {};
	ops.list_voltage = regulator_list_voltage_linear;
	ops.get_voltage_sel = regulator_get_voltage_sel_regmap;
	ops.set_voltage_sel = regulator_set_voltage_sel_regmap;
	ops.enable = regulator_enable_regmap;
	ops.disable = regulator_disable_regmap;
	ops.is_enabled = regulator_is_enabled_regmap;
	struct regulator_desc desc = {};
	desc.name = "buck1";
	desc.ops = &ops;
	desc.type = REGULATOR_VOLTAGE;
	desc.min_uV = 800000;
	desc.linear_step_uV = 12500;
	desc.voltage_count = 64;
	desc.vsel_reg = 1;
	desc.vsel_mask = 0x3f;
	desc.enable_reg = 0;
	desc.enable_mask = 0x80;
	// Ties the supply name vdd of the device cam to this regulator, which is how the get below
	// finds it.
	static const struct regulator_consumer_supply supplies[] = {{"cam", "vdd"}};
	struct regulator_init_data init = {};
	// The board limits are narrower than the descriptor, which reaches 1587500. Voltage and status
	// changes must be allowed as well, or the consumer's calls would be refused.
	init.constraints.min_uV = 800000;
	init.constraints.max_uV = 1000000;
	init.constraints.allowed_changes = REGULATOR_CHANGE_VOLTAGE | REGULATOR_CHANGE_STATUS;
	init.num_consumer_supplies = 1;
	init.consumer_supplies = supplies;
	struct regulator_config config = {};
	config.dev = &provider->dev;
	config.init_data = &init;
	config.regmap = mem.map;
	// 800000 + 8 * 12500 = 900000. Set before registration, so the core finds the chip already at
	// a valid voltage.
	mem.regs[1] = 8; // 900000 at reset

	struct regulator_dev *rdev = regulator_register(&provider->dev, &desc, &config);
	ASSERT_FALSE(IS_ERR(rdev)) << PTR_ERR(rdev);
	consumer_device cam("cam");
	struct regulator *r = get(&cam.dev, "vdd");
	ASSERT_NE(r, nullptr);
	// Drops whatever registration wrote, so the trace further down holds the consumer's requests
	// alone.
	mem.take_writes();

	EXPECT_EQ(regulator_get_voltage(r), 900000);
	// The present 900000 would fit too, but the core takes the lowest fitting voltage: selector 5,
	// 862500.
	ASSERT_EQ(regulator_set_voltage(r, 851000, 900000), 0);
	EXPECT_EQ(mem.regs[1], 5u);
	EXPECT_EQ(regulator_get_voltage(r), 862500);
	ASSERT_EQ(regulator_enable(r), 0);
	EXPECT_EQ(regulator_is_enabled(r), 1);
	EXPECT_EQ(mem.take_writes(), "w 1 0x05, w 0 0x80");
	// The enable has to be balanced before the handle is put, and the handle put before the
	// regulator is unregistered; ops, desc and mem live on this stack frame until then.
	ASSERT_EQ(regulator_disable(r), 0);
	regulator_put(r);
	regulator_unregister(rdev);
}

} // namespace
