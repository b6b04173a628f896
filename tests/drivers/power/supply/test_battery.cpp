// Battery descriptions: "simple-battery" nodes, the properties answered
// from them, capacity and resistance tables and their interpolation, the
// battery-voltage to internal-resistance lookup (with 64-bit products) and
// the resistance identification range.
#include <gtest/gtest.h>

#include "drivers/of/of_test.h"
#include "psy_test.h"

using namespace psytest;

namespace {

// Runs its tests against a device tree unflattened from a blob of battery nodes. A test either
// registers a battery with battery(), whose registration leaves the parsed description in
// psy->battery_info, or probes a node with info_of(), which hands back the parser's own result.
// Several lookup tests work on tables of their own instead. The tree is built after the base setup
// and dropped after the base teardown, because the supplies were registered with pointers to its
// nodes.
class power_supply_battery : public PsyTest {
protected:
	oftest::Blob blob = oftest::load(DTB_BATTERIES);
	// A deque, because info_of() hands out c_str() pointers that the driver keeps as desc.name.
	// push_back on a deque leaves existing strings where they are; a vector would move them on
	// growth and leave short names dangling.
	std::deque<std::string> names_;
	void SetUp() override
	{
		PsyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(blob), nullptr);
	}
	void TearDown() override
	{
		// Supplies go first, while the nodes they were registered with still exist; resetting the
		// tree before this would leave them pointing at freed nodes.
		PsyTest::TearDown();
		oftest::reset_tree();
	}
	// A battery supply for the node, registered.
	struct power_supply *battery(const char *name, const char *node)
	{
		test_supply &bat = driver(name, POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
		struct power_supply_config cfg = {};
		cfg.of_node = oftest::node_at(node);
		// reg() takes the config by value and fills in drv_data itself, so just the node has to be
		// set here.
		return reg(bat, cfg);
	}
	// The description's registration result for the node.
	int info_of(const char *node, struct power_supply_battery_info **info = nullptr)
	{
		// Static, so that each probe gets a fresh name (probe-0, probe-1, ...). Probed supplies
		// stay registered until TearDown, and a second one of the same name would collide in the
		// class directory.
		static int n;
		names_.push_back("probe-" + std::to_string(n++));
		// A mains supply, since its registration does not parse the battery description. A broken
		// node therefore registers without trouble, and its error comes from the explicit call
		// below.
		test_supply &m = driver(names_.back().c_str(), POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
		struct power_supply_config cfg = {};
		cfg.of_node = oftest::node_at(node);
		struct power_supply *psy = reg(m, cfg);
		struct power_supply_battery_info *got = nullptr;
		// If registration itself failed the result is -1, which none of the callers expects, so
		// the failure can't pass for a parser result.
		int ret = psy ? power_supply_get_battery_info(psy, &got) : -1;
		// Stored on failure too, so that a caller can check that an error left no half-built
		// description behind.
		if (info)
			*info = got;
		return ret;
	}
};

TEST_F(power_supply_battery, description_from_the_tree)
{
	struct power_supply *psy = battery("liion", "/psy-liion");
	ASSERT_NE(psy, nullptr);
	// Registration of a battery parses the node and keeps the result here; no explicit call is
	// needed.
	struct power_supply_battery_info *info = psy->battery_info;
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->technology, POWER_SUPPLY_TECHNOLOGY_LION);
	EXPECT_EQ(info->charge_full_design_uah, 1000000);
	EXPECT_EQ(info->temp_min, -10);
	EXPECT_EQ(info->temp_max, 60);
	EXPECT_EQ(info->tricklecharge_current_ua, -EINVAL) << "absent: unset";
	// This field's unset value is 0, not -EINVAL like the trickle current above;
	// power_supply_vbat2ri() relies on that and treats a charging figure of 0 as none.
	EXPECT_EQ(info->factory_internal_resistance_charging_uohm, 0);
	// The node lists three temperatures. Slots after the last one hold -EINVAL and have no table,
	// which is how the end of the list is found without a count.
	EXPECT_EQ(info->ocv_temp[2], 40);
	EXPECT_EQ(info->ocv_temp[3], -EINVAL);
	EXPECT_EQ(info->ocv_table_size[1], 3);
	// First index is the temperature, second the pair within its table: the third pair of the
	// second temperature.
	EXPECT_EQ(info->ocv_table[1][2].ocv, 3450000);
	EXPECT_EQ(info->ocv_table[3], nullptr);
	EXPECT_EQ(info->resist_table_size, 3);
	EXPECT_EQ(info->resist_table[2].resistance, 150);
	EXPECT_EQ(info->maintenance_charge, nullptr);
	// Without a maintenance table even index 0 is out of range.
	EXPECT_EQ(power_supply_get_maintenance_charging_setting(info, 0), nullptr);

	union power_supply_propval v;
	// has_prop and get_prop must agree: a property the description lacks is refused with -EINVAL
	// by the getter. Technology is compared as a plain number, 2 being the Li-ion value checked
	// above. Capacity and present voltage are live readings, which a static description doesn't
	// answer.
	struct {
		enum power_supply_property psp;
		bool has;
		int value;
	} props[] = {
		{POWER_SUPPLY_PROP_TECHNOLOGY, true, 2},
		{POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN, true, 1000000},
		{POWER_SUPPLY_PROP_TEMP_MIN, true, -10},
		{POWER_SUPPLY_PROP_TEMP_MAX, true, 60},
		{POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN, true, -5},
		{POWER_SUPPLY_PROP_CAPACITY, false, 0},
		{POWER_SUPPLY_PROP_VOLTAGE_NOW, false, 0},
	};
	for (auto &p : props) {
		EXPECT_EQ(power_supply_battery_info_has_prop(info, p.psp), p.has) << p.psp;
		int ret = power_supply_battery_info_get_prop(info, p.psp, &v);
		EXPECT_EQ(ret, p.has ? 0 : -EINVAL) << p.psp;
		if (p.has)
			EXPECT_EQ(v.intval, p.value) << p.psp;
	}
	// A supply without a description passes a null pointer here; both functions take it as
	// "nothing set".
	EXPECT_FALSE(power_supply_battery_info_has_prop(nullptr, POWER_SUPPLY_PROP_TECHNOLOGY));
	EXPECT_EQ(power_supply_battery_info_get_prop(nullptr, POWER_SUPPLY_PROP_TECHNOLOGY, &v), -EINVAL);
}

TEST_F(power_supply_battery, unset_values_report_nothing)
{
	struct power_supply *psy = battery("nochem", "/psy-nochem");
	ASSERT_NE(psy, nullptr);
	struct power_supply_battery_info *info = psy->battery_info;
	ASSERT_NE(info, nullptr);
	EXPECT_FALSE(power_supply_battery_info_has_prop(info, POWER_SUPPLY_PROP_TECHNOLOGY));
	// "(none)" is what the read helper gives for a file that isn't there: a property the
	// description leaves unset gets no sysfs file.
	EXPECT_EQ(read("nochem", "technology"), "(none)");
	// The driver lists just the status property, so this file and its value come from the
	// description alone.
	EXPECT_EQ(read("nochem", "charge_full_design"), "2000000\n");
	for (auto psp : {POWER_SUPPLY_PROP_TEMP_MIN, POWER_SUPPLY_PROP_TEMP_MAX, POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
			 POWER_SUPPLY_PROP_TEMP_ALERT_MAX, POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
			 POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX, POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN})
		EXPECT_FALSE(power_supply_battery_info_has_prop(info, psp)) << psp;
	// Negative temperatures are valid, so the limits can't use a negative number as the unset mark
	// as the other fields do. The far ends of int serve instead, and they also work as "no limit"
	// in a comparison.
	EXPECT_EQ(info->temp_min, INT_MIN);
	EXPECT_EQ(info->temp_max, INT_MAX);
	// A field of 0 counts as set; only negatives are unset.
	struct {
		int *field;
		enum power_supply_property psp;
	} fields[] = {
		{&info->energy_full_design_uwh, POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN},
		{&info->charge_full_design_uah, POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN},
		{&info->voltage_min_design_uv, POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN},
		{&info->voltage_max_design_uv, POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN},
		{&info->precharge_current_ua, POWER_SUPPLY_PROP_PRECHARGE_CURRENT},
		{&info->charge_term_current_ua, POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT},
		{&info->constant_charge_current_max_ua, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX},
		{&info->constant_charge_voltage_max_uv, POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX},
	};
	// Writes straight into the registered supply's description, as has_prop looks at the current
	// field each time.
	for (auto &f : fields) {
		*f.field = 0;
		EXPECT_TRUE(power_supply_battery_info_has_prop(info, f.psp)) << f.psp;
		*f.field = -1;
		EXPECT_FALSE(power_supply_battery_info_has_prop(info, f.psp)) << f.psp;
	}
	// One step away from the unset mark is already a real limit; the comparison is with the exact
	// extreme, not with a range.
	info->temp_min = INT_MIN + 1;
	EXPECT_TRUE(power_supply_battery_info_has_prop(info, POWER_SUPPLY_PROP_TEMP_MIN));
	info->temp_max = INT_MAX - 1;
	EXPECT_TRUE(power_supply_battery_info_has_prop(info, POWER_SUPPLY_PROP_TEMP_MAX));
}

TEST_F(power_supply_battery, description_errors)
{
	// -ENODEV means there is no usable battery node, -EINVAL a node that is malformed. An unknown
	// chemistry is merely logged: the result is 0 and the description stands.
	struct {
		const char *node;
		int result;
		const char *message;
	} cases[] = {
		{"/psy-none", -ENODEV, nullptr},
		{"/psy-other", -ENODEV, nullptr},
		{"/psy-toomany", -EINVAL, "Too many temperature values"},
		{"/psy-missing", -EINVAL, "failed to get ocv-capacity-table-1"},
		{"/psy-unknown", 0, "plutonium unknown battery type"},
		// A table of less than one pair is no table.
		{"/psy-short", -EINVAL, "failed to get ocv-capacity-table-0"},
	};
	for (auto &c : cases) {
		// Emptied for each case, so that a message logged for an earlier node can't satisfy a
		// later one.
		log.clear();
		struct power_supply_battery_info *info = nullptr;
		EXPECT_EQ(info_of(c.node, &info), c.result) << c.node;
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << c.node << ": " << log.joined();
		if (c.result)
			EXPECT_EQ(info, nullptr);
	}
	// A battery supply fails to register only for errors other than a missing node.
	test_supply &bad = driver("toomany", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	struct power_supply_config cfg = {};
	cfg.of_node = oftest::node_at("/psy-toomany");
	cfg.drv_data = &bad;
	// Called directly, because reg() records a test failure when registration fails. Unlike the
	// mains supplies of info_of(), a battery parses its node while registering, and so the
	// parser's error becomes the registration's.
	EXPECT_EQ(PTR_ERR(power_supply_register(&parent, &bad.desc, &cfg)), -EINVAL);
	EXPECT_NE(battery("none", "/psy-none"), nullptr);
	EXPECT_NE(battery("nonode", "/psy-other"), nullptr);
}

TEST_F(power_supply_battery, short_resistance_table_is_absent)
{
	struct power_supply_battery_info *info = nullptr;
	ASSERT_EQ(info_of("/psy-short-resist", &info), 0);
	// A resistance table of less than one pair is dropped silently, whereas a capacity table that
	// short makes the whole description fail with -EINVAL.
	EXPECT_EQ(info->resist_table, nullptr);
	EXPECT_EQ(info->resist_table_size, 0);
	// One pair is a table, also after an empty list of temperatures.
	ASSERT_EQ(info_of("/psy-one-resist", &info), 0);
	// An empty temperature list gives no capacity tables but doesn't end the parsing: the
	// resistance table that follows is still read.
	EXPECT_EQ(info->ocv_table[0], nullptr);
	ASSERT_EQ(info->resist_table_size, 1);
	ASSERT_NE(info->resist_table, nullptr);
	EXPECT_EQ(info->resist_table[0].temp, 25);
	EXPECT_EQ(info->resist_table[0].resistance, 100);
}

// Whichever allocation fails, the description is refused whole: never one
// that lacks a table its node has.
TEST_F(power_supply_battery, a_description_without_memory_is_refused)
{
	// A mains supply again, so that the description is first allocated inside the loop, under the
	// injected failure.
	test_supply &m = driver("nomem", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	struct power_supply_config cfg = {};
	cfg.of_node = oftest::node_at("/psy-liion");
	struct power_supply *psy = reg(m, cfg);
	ASSERT_NE(psy, nullptr);
	// Fails the first allocation, then the second and so on, until a round gets through without
	// reaching the failing one. That round proves that every allocation before it was tried.
	for (unsigned long n = 1;; n++) {
		ASSERT_LT(n, 64u) << "never made";
		struct power_supply_battery_info *info = nullptr;
		int ret;
		unsigned long failed;
		{
			// The scope limits the injection to this one call. The count of failures has to be
			// read before it ends, as the object is gone afterwards.
			auto fail = ScopedAllocFailure::nth(n);
			ret = power_supply_get_battery_info(psy, &info);
			failed = fail.failures();
		}
		if (failed) {
			EXPECT_EQ(ret, -ENOMEM) << "allocation " << n;
			EXPECT_EQ(info, nullptr) << "allocation " << n;
			continue;
		}
		ASSERT_EQ(ret, 0);
		EXPECT_NE(info->ocv_table[2], nullptr);
		EXPECT_NE(info->resist_table, nullptr);
		// A failed round returned no description, so the successful one alone has something to
		// give back.
		power_supply_put_battery_info(psy, info);
		break;
	}
}

// The limits of the capacity tables: one pair is a table, twenty
// temperatures are the most.
TEST_F(power_supply_battery, capacity_table_limits)
{
	struct power_supply_battery_info *info = nullptr;
	ASSERT_EQ(info_of("/psy-one-ocv", &info), 0);
	EXPECT_EQ(info->ocv_table_size[0], 1);
	ASSERT_NE(info->ocv_table[0], nullptr);
	EXPECT_EQ(info->ocv_table[0][0].ocv, 4200000);
	ASSERT_EQ(info_of("/psy-twenty", &info), 0);
	// Index 19 is the twentieth temperature, the last that fits. Its table must be the one stored
	// beside it, not one shifted by an off-by-one.
	EXPECT_EQ(info->ocv_temp[19], 95);
	ASSERT_NE(info->ocv_table[19], nullptr);
	EXPECT_EQ(info->ocv_table[19][0].capacity, 81);
}

TEST_F(power_supply_battery, description_from_the_parents_node)
{
	// No node of its own: the parent's reference, scalars only, no tables.
	parent.of_node = oftest::node_at("/psy-liion");
	test_supply &bat = driver("by-parent", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	ASSERT_NE(reg(bat), nullptr);
	ASSERT_NE(bat.psy->battery_info, nullptr);
	EXPECT_EQ(bat.psy->battery_info->charge_full_design_uah, 1000000);
	// The same node gives tables when it is the supply's own, as in the first test; reached
	// through the parent it yields the scalar values and leaves the table pointers null.
	EXPECT_EQ(bat.psy->battery_info->ocv_table[0], nullptr);
	EXPECT_EQ(bat.psy->battery_info->resist_table, nullptr);
	parent.of_node = nullptr;
	test_supply &none = driver("no-parent-node", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	// A battery with no node anywhere still registers. The missing description shows up when it is
	// asked for, as -ENOENT rather than the -ENODEV of a node without a battery.
	ASSERT_NE(reg(none), nullptr);
	struct power_supply_battery_info *info = nullptr;
	EXPECT_EQ(power_supply_get_battery_info(none.psy, &info), -ENOENT);
	// Nor a parent at all.
	test_supply &orphan = driver("no-parent", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	struct power_supply_config cfg = {};
	cfg.drv_data = &orphan;
	// Registered by hand, since reg() passes the fixture's parent. It is then added to supplies so
	// that TearDown unregisters it.
	orphan.psy = power_supply_register(nullptr, &orphan.desc, &cfg);
	ASSERT_FALSE(IS_ERR(orphan.psy));
	supplies.push_back(orphan.psy);
	EXPECT_EQ(power_supply_get_battery_info(orphan.psy, &info), -ENOENT);
}

TEST_F(power_supply_battery, capacity_from_voltage)
{
	static const struct power_supply_battery_ocv_table table[] = {{4200000, 100}, {3800000, 50}, {3400000, 0}};
	// Tables run from high to low and values beyond either end are clamped. Between entries the
	// result is interpolated from the lower one: 4000000 lies halfway between 3800000 and 4200000,
	// so 50 + 50 * 200000 / 400000 = 75. At 3799999 the exact value is just below 50 and truncates
	// to 49.
	struct {
		int ocv, capacity;
	} cases[] = {{4300000, 100}, {4200000, 100}, {4000000, 75}, {3800000, 50},
		     {3799999, 49},  {3400001, 0},   {3400000, 0},  {3000000, 0}};
	for (auto &c : cases)
		EXPECT_EQ(power_supply_ocv2cap_simple(table, 3, c.ocv), c.capacity) << c.ocv;
	// Two entries of one voltage: the first entry below the input sets the pair.
	static const struct power_supply_battery_ocv_table twice[] = {
		{4200000, 100}, {3800000, 60}, {3800000, 50}, {3400000, 0}};
	// The first entry below 3800000 is the last one, so the pair is entries 2 and 3 and the answer
	// is 50; stopping at the first equal entry would give 60.
	EXPECT_EQ(power_supply_ocv2cap_simple(twice, 4, 3800000), 50);

	static const struct power_supply_resistance_temp_table resist[] = {{40, 80}, {25, 100}, {0, 150}};
	// 30 degrees lies between 25 (100) and 40 (80): 100 + (-20 * 5) / 15 = 100 - 6 = 94. Rounding
	// down instead of toward zero, or starting from the upper entry, would give 93.
	struct {
		int temp, resistance;
	} rcases[] = {{50, 80}, {40, 80}, {30, 94}, {25, 100}, {10, 130}, {0, 150}, {-20, 150}};
	for (auto &c : rcases)
		EXPECT_EQ(power_supply_temp2resist_simple(resist, 3, c.temp), c.resistance) << c.temp;
	static const struct power_supply_resistance_temp_table twice_t[] = {{40, 80}, {25, 90}, {25, 100}, {0, 150}};
	EXPECT_EQ(power_supply_temp2resist_simple(twice_t, 4, 25), 100);
}

TEST_F(power_supply_battery, nearest_table)
{
	struct power_supply *psy = battery("tables", "/psy-liion");
	ASSERT_NE(psy, nullptr);
	struct power_supply_battery_info *info = psy->battery_info;
	// The first voltage of a table identifies which one was picked. The choice flips between 12
	// and 13 degrees, and at 33 the third table, at 40, is nearest with a distance of 7. Requests
	// outside the listed range get the table at that end.
	struct {
		int temp;
		int first_ocv;
	} cases[] = {{12, 4200000}, {13, 4250000}, {30, 4250000}, {33, 4300000}, {-40, 4200000}, {99, 4300000}};
	for (auto &c : cases) {
		int len = 0;
		struct power_supply_battery_ocv_table *t = power_supply_find_ocv2cap_table(info, c.temp, &len);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t[0].ocv, c.first_ocv) << c.temp;
		EXPECT_EQ(len, 3);
	}
	// Equal distances: tables at 20 and 30 degrees, a request at 25.
	info->ocv_temp[0] = 20;
	info->ocv_temp[1] = 30;
	int len;
	EXPECT_EQ(power_supply_find_ocv2cap_table(info, 25, &len)[0].ocv, 4200000) << "the first of equal distances";
	// Distances beyond an int's range still compare as distances.
	info->ocv_temp[0] = INT_MIN + 1;
	// For a request of INT_MIN the distance to 0 is 2^31, one more than an int holds. Wrapped, it
	// would turn negative and look like the smallest, picking the second table over the first,
	// whose distance is 1.
	info->ocv_temp[1] = 0;
	info->ocv_temp[2] = INT_MAX;
	EXPECT_EQ(power_supply_find_ocv2cap_table(info, INT_MAX, &len)[0].ocv, 4300000);
	EXPECT_EQ(power_supply_find_ocv2cap_table(info, INT_MIN, &len)[0].ocv, 4200000);
	// Puts ordinary temperatures back, so that 20 degrees picks the first table and 4000000 gives
	// 75 from it.
	info->ocv_temp[0] = 20;
	info->ocv_temp[1] = 30;
	EXPECT_EQ(power_supply_batinfo_ocv2cap(info, 4000000, 20), 75);
	struct power_supply *none = battery("no-tables", "/psy-nochem");
	EXPECT_EQ(power_supply_find_ocv2cap_table(none->battery_info, 25, &len), nullptr);
	EXPECT_EQ(power_supply_batinfo_ocv2cap(none->battery_info, 4000000, 25), -EINVAL);
}

TEST_F(power_supply_battery, internal_resistance)
{
	// Micro-ohms times microvolts: the products pass 2^31.
	static const struct power_supply_vbat_ri_table discharging[] = {
		{4200000, 150000}, {3800000, 250000}, {3400000, 450000}, {3000000, 900000}};
	static const struct power_supply_vbat_ri_table charging[] = {{4200000, 100000}, {3400000, 300000}};
	// Built by hand with all fields zero: the lookup needs no registered supply, just the tables,
	// their sizes and the factory figures.
	struct power_supply_battery_info info = {};
	info.factory_internal_resistance_uohm = 120000;
	info.factory_internal_resistance_charging_uohm = 0;

	EXPECT_EQ(power_supply_vbat2ri(&info, 3900000, false), 120000) << "no table: the factory figure";
	info.vbat2ri_discharging = discharging;
	info.vbat2ri_discharging_size = 4;
	// Above the first entry the factory figure applies; at or below the second-to-last entry the
	// last one applies without interpolation, so 3200000 gives 900000 rather than 675000. In
	// between, 3900000 gives 250000 + (-100000 * 100000) / 400000 = 225000.
	struct {
		int vbat;
		int ri;
	} cases[] = {
		{4300000, 120000}, // above the table
		{4200000, 150000},
		{4000000, 200000},
		{3900000, 225000}, // (250000 - 150000) * (3900000 - 3800000) = 10^10
		{3600000, 350000},
		{3400000, 900000}, // at the second-to-last entry's voltage: none is below, the last entry
		{3200000, 900000},
		{2900000, 900000},
	};
	for (auto &c : cases)
		EXPECT_EQ(power_supply_vbat2ri(&info, c.vbat, false), c.ri) << c.vbat;
	// Charging: its own table; without one the discharging table, the charging factory figure above.
	EXPECT_EQ(power_supply_vbat2ri(&info, 4000000, true), 200000);
	EXPECT_EQ(power_supply_vbat2ri(&info, 4300000, true), 120000) << "a charging figure of 0 is none";
	info.factory_internal_resistance_charging_uohm = 110000;
	EXPECT_EQ(power_supply_vbat2ri(&info, 4300000, true), 110000);
	EXPECT_EQ(power_supply_vbat2ri(&info, 4300000, false), 120000);
	info.vbat2ri_charging = charging;
	info.vbat2ri_charging_size = 2;
	// With two entries the second-to-last is the first, so no voltage is left to interpolate:
	// 3800000 gives the last entry's 300000, not the midpoint 200000.
	EXPECT_EQ(power_supply_vbat2ri(&info, 3800000, true), 300000) << "a two-entry table: its entries alone";
	// A size of 0 means no table even though the pointer is still set, and the charging table
	// doesn't stand in for a discharging lookup.
	info.vbat2ri_discharging_size = 0;
	EXPECT_EQ(power_supply_vbat2ri(&info, 3800000, false), 120000);

	// The truncation goes toward zero, as before where 32 bits sufficed.
	static const struct power_supply_resistance_temp_table small[] = {{3, 10}, {0, 0}};
	// 10 * 1 / 3 truncates to 3. The falling table below has a negative product: 10 + (-10 * 1) /
	// 3 = 10 - 3 = 7, where rounding down would give 6.
	EXPECT_EQ(power_supply_temp2resist_simple(small, 2, 1), 3);
	static const struct power_supply_battery_ocv_table falling[] = {{3, 0}, {0, 10}};
	EXPECT_EQ(power_supply_ocv2cap_simple(falling, 2, 1), 7);
}

TEST_F(power_supply_battery, resistance_identification)
{
	struct power_supply_battery_info info = {};
	info.bti_resistance_ohm = 10000;
	info.bti_resistance_tolerance = 10;
	// The tolerance is a percentage of the nominal value: 10 percent of 10000 is 1000, so 9000 to
	// 11000 match, both ends included.
	struct {
		int resistance;
		bool in;
	} cases[] = {{8999, false}, {9000, true}, {10000, true}, {11000, true}, {11001, false}};
	for (auto &c : cases)
		EXPECT_EQ(power_supply_battery_bti_in_range(&info, c.resistance), c.in) << c.resistance;
	info.bti_resistance_tolerance = 0;
	EXPECT_TRUE(power_supply_battery_bti_in_range(&info, 10000));
	EXPECT_FALSE(power_supply_battery_bti_in_range(&info, 10001));
	// A nominal value of 0 means no identification resistor is described. It must not match even a
	// reading of 0, which plain range arithmetic would accept.
	info.bti_resistance_ohm = 0;
	EXPECT_FALSE(power_supply_battery_bti_in_range(&info, 0));
	info.bti_resistance_ohm = 1;
	EXPECT_TRUE(power_supply_battery_bti_in_range(&info, 1));
}

TEST_F(power_supply_battery, maintenance_settings)
{
	static const struct power_supply_maintenance_charge_table m[] = {{100, 4100000, 60}, {50, 4000000, 120}};
	struct power_supply_battery_info info = {};
	info.maintenance_charge = m;
	info.maintenance_charge_size = 2;
	// Returns a pointer into the caller's table, not a copy; an index equal to the size is already
	// outside.
	EXPECT_EQ(power_supply_get_maintenance_charging_setting(&info, 1), &m[1]);
	EXPECT_EQ(power_supply_get_maintenance_charging_setting(&info, 2), nullptr);
}

TEST_F(power_supply_battery, put_frees_the_tables)
{
	struct power_supply *psy = battery("put", "/psy-liion");
	ASSERT_NE(psy, nullptr);
	struct power_supply_battery_info *info = nullptr;
	ASSERT_EQ(power_supply_get_battery_info(psy, &info), 0);
	// Counted after the description was made, so that a drop below this number can come from the
	// put alone.
	unsigned long objects = ktest_slab_live_objects();
	power_supply_put_battery_info(psy, info);
	EXPECT_LT(ktest_slab_live_objects(), objects);
}

} // namespace
