// Regulator properties of device-tree nodes: constraints and their
// conflicts, protection limits, modes and suspend states; the node of a
// descriptor and of a driver's name table; a node's supplies; and the
// coupling check between two nodes.
#include "regulator_test.h"

#include <zelvo/regulator/of_regulator.h>
#include <zelvo/slab.h>

using namespace regtest;

namespace {

unsigned int map_mode(unsigned int mode)
{
	switch (mode) {
	case 1:
		return REGULATOR_MODE_FAST;
	case 2:
		return REGULATOR_MODE_NORMAL;
	default:
		return REGULATOR_MODE_INVALID;
	}
}

class RegulatorProps : public RegulatorTest {
protected:
	oftest::Blob props = oftest::load(DTB_REGULATOR_PROPS);
	consumer_device cam{"cam"};

	void SetUp() override
	{
		RegulatorTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(props), nullptr);
	}
	void TearDown() override
	{
		provider->dev.of_node = nullptr;
		RegulatorTest::TearDown();
	}
	struct regulator_constraints *read(const char *path, const struct regulator_desc *desc = nullptr)
	{
		struct regulator_init_data *init = of_get_regulator_init_data(&cam.dev, node(path), desc);
		EXPECT_NE(init, nullptr) << path;
		static struct regulator_constraints none;
		return init ? &init->constraints : &none;
	}
};

TEST_F(RegulatorProps, voltage_ramp_and_settling_constraints)
{
	struct regulator_constraints *c = read("/pmic/fixed");
	EXPECT_EQ(c->min_uV, 3300000);
	EXPECT_EQ(c->max_uV, 3300000);
	EXPECT_TRUE(c->apply_uV);
	EXPECT_FALSE(c->allowed_changes & REGULATOR_CHANGE_VOLTAGE) << "one voltage: nothing to change";
	EXPECT_TRUE(c->allowed_changes & REGULATOR_CHANGE_STATUS) << "not always on";
	EXPECT_TRUE(c->ramp_disable);
	EXPECT_EQ(c->ramp_delay, 0u);

	c = read("/pmic/settle");
	EXPECT_EQ(c->settle_time_us, 100u);
	EXPECT_EQ(c->settle_up_us, 0u);
	EXPECT_TRUE(logged("settle: ambiguous configuration for settling time, ignoring "
			   "'regulator-settling-time-up-us'"))
		<< log.joined();
	EXPECT_FALSE(logged("ignoring 'regulator-settling-time-down-us'"));
	EXPECT_TRUE(c->always_on);
	EXPECT_FALSE(c->allowed_changes & REGULATOR_CHANGE_STATUS);

	EXPECT_EQ(of_get_regulator_init_data(&cam.dev, nullptr, nullptr), nullptr);
}

TEST_F(RegulatorProps, protection_limits_and_their_groups)
{
	struct regulator_constraints *c = read("/pmic/prot");
	EXPECT_EQ(c->over_curr_limits.warn_limit, REGULATOR_NOTIF_LIMIT_ENABLE) << "<1>: on, at the chip's limit";
	EXPECT_EQ(c->over_curr_limits.err_limit, 0);
	EXPECT_EQ(c->over_voltage_limits.err_limit, REGULATOR_NOTIF_LIMIT_DISABLE) << "<0>: off";
	EXPECT_EQ(c->temp_limits.prot_limit, 400);
	EXPECT_TRUE(c->detect_over_current);
	EXPECT_TRUE(c->detect_over_voltage);
	EXPECT_TRUE(c->detect_over_temp);
	EXPECT_FALSE(c->detect_under_voltage);
}

TEST_F(RegulatorProps, suspend_states_and_modes)
{
	struct regulator_constraints *c = read("/pmic/susp");
	EXPECT_EQ(c->suspend_mem.min_uV, 900000);
	EXPECT_EQ(c->suspend_mem.uV, 900000) << "the minimum when no voltage is given";
	EXPECT_EQ(c->initial_suspend_state, REGULATOR_STATE_MEM);
	EXPECT_EQ(c->suspend_standby.min_uV, 0);

	struct regulator_desc desc = {};
	desc.of_map_mode = map_mode;
	c = read("/pmic/modes", &desc);
	EXPECT_TRUE(logged("modes: invalid mode 7")) << log.joined();
	EXPECT_EQ(c->initial_mode, 0u);
	EXPECT_TRUE(logged("modes: invalid regulator-allowed-modes element 7"));
	EXPECT_EQ(c->allowed_modes, (unsigned int)(REGULATOR_MODE_FAST | REGULATOR_MODE_NORMAL));
	EXPECT_TRUE(c->allowed_changes & REGULATOR_CHANGE_MODE);

	log.clear();
	c = read("/pmic/modes");
	EXPECT_TRUE(logged("modes: mapping for mode 7 not defined")) << log.joined();
	EXPECT_TRUE(logged("modes: mode mapping not defined"));
	EXPECT_EQ(c->allowed_modes, 0u);
	EXPECT_FALSE(c->allowed_changes & REGULATOR_CHANGE_MODE);
}

TEST_F(RegulatorProps, a_name_table_takes_available_children_by_compatible_or_name)
{
	struct of_regulator_match_entry table[] = {
		{"ldo9", nullptr, nullptr, nullptr, nullptr},
		{"fixed", nullptr, nullptr, nullptr, nullptr},
		{"absent", nullptr, nullptr, nullptr, nullptr},
	};
	EXPECT_EQ(of_regulator_match(&cam.dev, node("/pmic"), table, 3), 2);
	EXPECT_EQ(table[0].of_node, node("/pmic/renamed")) << "the disabled ldo9 is skipped";
	ASSERT_NE(table[0].init_data, nullptr);
	EXPECT_STREQ(table[0].init_data->constraints.name, "vcc-io");
	EXPECT_EQ(table[1].of_node, node("/pmic/fixed"));
	EXPECT_EQ(table[2].of_node, nullptr);
	EXPECT_EQ(table[2].init_data, nullptr);
	EXPECT_EQ(of_regulator_match(&cam.dev, nullptr, table, 3), -EINVAL);
	EXPECT_EQ(of_regulator_match(nullptr, node("/pmic"), table, 3), -EINVAL);
}

int parse_result;
int parse_cb(struct device_node *, const struct regulator_desc *, struct regulator_config *) { return parse_result; }

TEST_F(RegulatorProps, a_registered_descriptor_finds_its_node)
{
	provider->dev.of_node = node("/pmic");
	fake_regulator f{"ldo"};
	f.with_switch();
	f.desc.dt_match_name = "ldo9";
	f.desc.of_parse_cb = parse_cb;
	parse_result = 0;
	reg(f);
	EXPECT_EQ(f.rdev->dev.of_node, node("/pmic/renamed"));
	EXPECT_STREQ(rdev_get_name(f.rdev), "vcc-io") << "the constraints came from the node";
	EXPECT_EQ(of_regulator_by_node(node("/pmic/renamed")), f.rdev);
	put_device(&f.rdev->dev);
	f.unreg();

	parse_result = -EPROBE_DEFER;
	EXPECT_EQ(f.reg(&provider->dev), -EPROBE_DEFER);
	parse_result = -EIO;
	reg(f);
	EXPECT_TRUE(logged("driver callback failed to parse DT for regulator renamed")) << log.joined();
	EXPECT_STREQ(rdev_get_name(f.rdev), "ldo") << "the driver's own data instead";
	f.unreg();

	// Under a container that does not exist: not in the tree.
	f.desc.of_parse_cb = nullptr;
	f.desc.dt_container_name = "regulators";
	reg(f);
	EXPECT_EQ(f.rdev->dev.of_node, nullptr);
	f.unreg();
}

TEST_F(RegulatorProps, every_supply_property_gives_a_consumer)
{
	fake_regulator s1{"s1"}, s2{"s2"};
	s1.config.of_node = node("/pmic/s1");
	s2.config.of_node = node("/pmic/s2");
	reg(s1);
	reg(s2);
	consumer_device user("user", node("/consumer"));
	struct regulator_bulk_entry *got = nullptr;

	ASSERT_EQ(of_regulator_bulk_get_all(&user.dev, node("/consumer"), &got), 2) << "not -supply nor vdd-supplyx";
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got[0].consumer->rdev, s1.rdev);
	EXPECT_STREQ(got[0].consumer->supply_name, "user-vdd");
	EXPECT_EQ(got[1].consumer->rdev, s2.rdev);
	EXPECT_STREQ(got[1].consumer->supply_name, "user-vddio");
	regulator_bulk_free(2, got);
	kfree(got);

	// A supply not registered yet: the first is given back.
	s2.unreg();
	EXPECT_EQ(of_regulator_bulk_get_all(&user.dev, node("/consumer"), &got), -EPROBE_DEFER);
	EXPECT_EQ(s1.rdev->open_count, 0u);
	kfree(got);

	EXPECT_EQ(of_regulator_bulk_get_all(&user.dev, node("/pmic/s1"), &got), 0);
	EXPECT_EQ(got, nullptr);
	s1.unreg();
}

TEST_F(RegulatorProps, coupled_nodes_must_agree_on_the_spread)
{
	struct regulator_desc desc = {};
	desc.name = "ca";
	struct regulator_dev rdev = {};
	rdev.desc = &desc;
	rdev.dev.of_node = node("/pmic/ca");
	rdev.constraints = read("/pmic/ca");
	ASSERT_NE(rdev.constraints->max_spread, nullptr);
	EXPECT_EQ(rdev.constraints->max_spread[0], 100000);
	EXPECT_EQ(of_regulator_coupled_count(&rdev), 1);
	EXPECT_EQ(of_regulator_coupled_at(&rdev, 0), nullptr) << "cb is not registered";

	EXPECT_FALSE(of_regulator_check_coupling(&rdev));
	EXPECT_TRUE(logged("ca: coupled regulators max_spread mismatch")) << log.joined();

	// Both sides alike: consistent.
	rdev.constraints->max_spread[0] = 50000;
	EXPECT_TRUE(of_regulator_check_coupling(&rdev));
	rdev.constraints->max_spread[0] = 0;
	EXPECT_FALSE(of_regulator_check_coupling(&rdev));
	EXPECT_TRUE(logged("ca: max_spread value invalid"));
}

} // namespace
