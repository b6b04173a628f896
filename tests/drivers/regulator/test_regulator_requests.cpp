// Consumers' voltage, suspend-voltage, mode and load requests: how they are
// aggregated, clamped, refused and applied to the hardware.
#include "regulator_test.h"

#include <zelvo/notifier.h>

using namespace regtest;

namespace {

std::vector<unsigned int> steps(unsigned int from, unsigned int step, unsigned int n)
{
	std::vector<unsigned int> v;
	for (unsigned int i = 0; i < n; i++)
		v.push_back(from + i * step);
	return v;
}

// Counts the voltage events and keeps the announced change.
struct voltage_listener {
	struct notifier_block nb = {};
	int pre = 0, done = 0;
	struct pre_voltage_change_data announced = {};

	static int call(struct notifier_block *nb, unsigned long event, void *data)
	{
		auto *self = (voltage_listener *)nb;
		if (event == REGULATOR_EVENT_PRE_VOLTAGE_CHANGE) {
			self->pre++;
			self->announced = *(struct pre_voltage_change_data *)data;
		} else if (event == REGULATOR_EVENT_VOLTAGE_CHANGE) {
			self->done++;
		}
		return NOTIFY_OK;
	}
	voltage_listener() { nb.notifier_call = call; }
};

class RegulatorRequests : public RegulatorTest {
protected:
	consumer_device cam{"cam"}, mic{"mic"}, dsp{"dsp"};
	// 800000 .. 1400000 in steps of 50000.
	fake_regulator rail{"rail"};

	void SetUp() override
	{
		RegulatorTest::SetUp();
		rail.with_selectors(steps(800000, 50000, 13));
	}
	void TearDown() override
	{
		if (rail.rdev)
			rail.unreg();
		RegulatorTest::TearDown();
	}
	void start()
	{
		reg(rail);
		fake_regulator::trace().clear();
	}
	int balance()
	{
		struct ww_context ww_ctx;
		rdev_lock_group(rail.rdev, &ww_ctx);
		int ret = rdev_balance_voltage(rail.rdev, REGULATOR_STATE_RUNNING);
		rdev_unlock_group(rail.rdev, &ww_ctx);
		return ret;
	}
};

TEST_F(RegulatorRequests, overlapping_requests_meet_at_the_lowest_common_voltage)
{
	rail.voltage_range(800000, 1400000);
	start();
	struct regulator *a = get(&cam.dev, "rail");
	struct regulator *b = get(&mic.dev, "rail");
	struct regulator *silent = get(&dsp.dev, "rail");

	EXPECT_EQ(regulator_set_voltage(a, 1000000, 1200000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail sel 4");
	EXPECT_EQ(regulator_set_voltage(b, 1100000, 1300000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail sel 6") << "a silent consumer restricts nothing";
	EXPECT_EQ(regulator_get_voltage(silent), 1100000);

	EXPECT_EQ(regulator_set_voltage(b, 1100000, 1300000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "") << "the same range again touches no hardware";

	regulator_put(a);
	regulator_put(b);
	EXPECT_EQ(balance(), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail sel 0") << "nobody asks: the constraints' minimum";
	regulator_put(silent);
}

TEST_F(RegulatorRequests, a_disjoint_request_is_refused_and_the_earlier_one_stays)
{
	rail.voltage_range(800000, 1400000);
	start();
	struct regulator *a = get(&cam.dev, "rail");
	struct regulator *b = get(&mic.dev, "rail");

	EXPECT_EQ(regulator_set_voltage(a, 1000000, 1050000), 0);
	fake_regulator::trace().clear();
	EXPECT_EQ(regulator_set_voltage(b, 1100000, 1200000), -EINVAL);
	EXPECT_TRUE(logged("rail: Restricting voltage, 1100000-1050000uV"));
	EXPECT_EQ(b->voltage[REGULATOR_STATE_RUNNING].min_uV, 0);
	EXPECT_EQ(b->voltage[REGULATOR_STATE_RUNNING].max_uV, 0);
	EXPECT_EQ(fake_regulator::take_trace(), "");
	EXPECT_EQ(regulator_get_voltage(a), 1000000);

	// Outside the constraints altogether.
	EXPECT_EQ(regulator_set_voltage(b, 1500000, 1600000), -EINVAL);
	EXPECT_TRUE(logged("rail: unsupportable voltage range: 1500000-1400000uV"));
	regulator_put(a);
	regulator_put(b);
}

TEST_F(RegulatorRequests, a_fixed_setting_accepts_only_requests_that_contain_it)
{
	rail.sel = 4; // 1000000, and consumers may not change it
	start();
	struct regulator *a = get(&cam.dev, "rail");

	EXPECT_EQ(regulator_set_voltage(a, 900000, 1100000), 0);
	EXPECT_EQ(a->voltage[REGULATOR_STATE_RUNNING].min_uV, 900000);
	EXPECT_EQ(a->voltage[REGULATOR_STATE_RUNNING].max_uV, 1100000);
	EXPECT_EQ(regulator_set_voltage(a, 1200000, 1300000), -EPERM);
	EXPECT_TRUE(logged("rail: voltage operation not allowed"));
	EXPECT_EQ(a->voltage[REGULATOR_STATE_RUNNING].min_uV, 900000);
	EXPECT_EQ(fake_regulator::take_trace(), "");
	EXPECT_EQ(regulator_sync_voltage(a), 0) << "nothing to re-apply";
	regulator_put(a);
}

TEST_F(RegulatorRequests, an_enabled_rail_steps_through_selectors_and_announces_only_the_last)
{
	// 800000 .. 1000000 in steps of 10000.
	rail.with_switch().with_selectors(steps(800000, 10000, 21)).voltage_range(800000, 1000000);
	rail.desc.vsel_step = 2;
	rail.sel = 10;
	rail.on = true;
	start();
	struct regulator *a = get(&cam.dev, "rail");
	voltage_listener listener;
	ASSERT_EQ(regulator_register_notifier(a, &listener.nb), 0);

	EXPECT_EQ(regulator_set_voltage(a, 970000, 970000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail sel 12, rail sel 14, rail sel 16, rail sel 17");
	EXPECT_EQ(listener.pre, 1);
	EXPECT_EQ(listener.done, 1);
	EXPECT_EQ(listener.announced.old_uV, 900000u);
	EXPECT_EQ(listener.announced.min_uV, 970000u);
	EXPECT_EQ(listener.announced.max_uV, 970000u);

	EXPECT_EQ(regulator_set_voltage(a, 900000, 900000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail sel 15, rail sel 13, rail sel 11, rail sel 10");
	EXPECT_EQ(listener.pre, 2);

	// Off, it goes straight there.
	rail.on = false;
	EXPECT_EQ(regulator_set_voltage(a, 950000, 950000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail sel 15");
	regulator_unregister_notifier(a, &listener.nb);
	regulator_put(a);
}

TEST_F(RegulatorRequests, a_vetoed_change_writes_nothing)
{
	rail.voltage_range(800000, 1400000);
	start();
	struct regulator *a = get(&cam.dev, "rail");
	struct notifier_block veto = {};
	veto.notifier_call = [](struct notifier_block *, unsigned long event, void *) {
		return event == REGULATOR_EVENT_PRE_VOLTAGE_CHANGE ? NOTIFY_BAD : NOTIFY_OK;
	};
	ASSERT_EQ(regulator_register_notifier(a, &veto), 0);
	EXPECT_EQ(regulator_set_voltage(a, 1000000, 1000000), -EINVAL);
	EXPECT_EQ(fake_regulator::take_trace(), "");
	EXPECT_EQ(a->voltage[REGULATOR_STATE_RUNNING].min_uV, 0) << "the failed request is not kept";
	regulator_unregister_notifier(a, &veto);
	regulator_put(a);
}

TEST_F(RegulatorRequests, settling_time_comes_from_the_first_rate_or_fixed_time_given)
{
	start();
	struct regulator_constraints *c = rail.rdev->constraints;
	struct regulator_desc *d = &rail.desc;
	struct {
		unsigned int c_rate, d_rate, settle, up, down;
		int old_uV, new_uV, want_us;
	} cases[] = {
		{12500, 30000, 5, 0, 0, 900000, 1000000, 8},
		{0, 30000, 5, 0, 0, 900000, 1000000, 4}, // rounded up
		{0, 0, 50, 20, 30, 1000000, 900000, 50},
		{0, 0, 0, 20, 30, 900000, 1000000, 20},
		{0, 0, 0, 20, 30, 1000000, 900000, 30},
		{0, 0, 0, 20, 0, 1000000, 900000, 0},
	};
	for (auto &t : cases) {
		c->ramp_delay = t.c_rate;
		d->ramp_delay = t.d_rate;
		c->settle_time_us = t.settle;
		c->settle_up_us = t.up;
		c->settle_down_us = t.down;
		struct regulator *a = get(&cam.dev, "rail");
		EXPECT_EQ(regulator_set_voltage_time(a, t.old_uV, t.new_uV), t.want_us)
			<< t.c_rate << " " << t.d_rate << " " << t.old_uV << "->" << t.new_uV;
		regulator_put(a);
	}
}

TEST_F(RegulatorRequests, modes_fall_back_to_the_next_allowed_hungrier_one)
{
	rail.with_modes();
	rail.init.constraints.allowed_modes = REGULATOR_MODE_FAST | REGULATOR_MODE_NORMAL;
	rail.init.constraints.allowed_changes |= REGULATOR_CHANGE_MODE;
	rail.mode = REGULATOR_MODE_FAST;
	start();
	struct regulator *a = get(&cam.dev, "rail");
	struct {
		unsigned int ask;
		int ret;
		const char *trace;
	} cases[] = {
		{REGULATOR_MODE_STANDBY, 0, "rail mode 2"},
		{REGULATOR_MODE_NORMAL, 0, ""}, // already there
		{REGULATOR_MODE_FAST, 0, "rail mode 1"},
		{REGULATOR_MODE_IDLE, 0, "rail mode 2"},
		{3, -EINVAL, ""},
	};
	for (auto &t : cases) {
		EXPECT_EQ(regulator_set_mode(a, t.ask), t.ret) << t.ask;
		EXPECT_EQ(fake_regulator::take_trace(), t.trace) << t.ask;
	}
	EXPECT_TRUE(logged("rail: invalid mode 3 specified"));
	EXPECT_EQ(regulator_get_mode(a), (unsigned int)REGULATOR_MODE_NORMAL);

	rail.rdev->constraints->allowed_changes &= ~REGULATOR_CHANGE_MODE;
	EXPECT_EQ(regulator_set_mode(a, REGULATOR_MODE_FAST), -EPERM);
	EXPECT_TRUE(logged("rail: mode operation not allowed"));
	regulator_put(a);
}

TEST_F(RegulatorRequests, suspend_voltages_are_recorded_for_sleep_states_only)
{
	rail.voltage_range(800000, 1400000);
	rail.init.constraints.suspend_mem = {.uV = 0, .min_uV = 900000, .max_uV = 1100000};
	rail.init.constraints.suspend_standby = {.uV = 0, .min_uV = 1000000, .max_uV = 1000000};
	start();
	struct regulator *a = get(&cam.dev, "rail");

	for (int state : {REGULATOR_STATE_RUNNING, REGULATOR_STATE_TO_IDLE, REGULATOR_STATES})
		EXPECT_EQ(regulator_set_suspend_voltage(a, 900000, 1000000, state), -EINVAL) << state;
	EXPECT_EQ(regulator_set_suspend_voltage(a, 900000, 1000000, REGULATOR_STATE_STANDBY), -EPERM);
	EXPECT_TRUE(logged("rail: The suspend voltage can't be changed!"));

	EXPECT_EQ(regulator_set_suspend_voltage(a, 950000, 1200000, REGULATOR_STATE_MEM), 0);
	EXPECT_EQ(rail.rdev->constraints->suspend_mem.uV, 950000);
	EXPECT_EQ(a->voltage[REGULATOR_STATE_MEM].min_uV, 950000);
	EXPECT_EQ(fake_regulator::take_trace(), "") << "programmed on entering the state only";
	regulator_put(a);
}

TEST_F(RegulatorRequests, the_load_of_enabled_consumers_reaches_the_hardware)
{
	rail.with_switch().with_load().switchable();
	rail.init.constraints.allowed_changes |= REGULATOR_CHANGE_DRMS;
	rail.init.constraints.base_load_uA = 100;
	start();
	EXPECT_EQ(rail.load_uA, 100) << "the base load at registration";
	struct regulator *a = get(&cam.dev, "rail");
	struct regulator *b = get(&mic.dev, "rail");

	ASSERT_EQ(regulator_enable(a), 0);
	EXPECT_EQ(regulator_set_load(a, 5000), 0);
	EXPECT_EQ(rail.load_uA, 5100);
	EXPECT_EQ(regulator_set_load(b, 3000), 0);
	EXPECT_EQ(rail.load_uA, 5100) << "a disabled consumer draws nothing";
	ASSERT_EQ(regulator_enable(b), 0);
	EXPECT_EQ(rail.load_uA, 8100);
	ASSERT_EQ(regulator_disable(a), 0);
	EXPECT_EQ(rail.load_uA, 3100);
	ASSERT_EQ(regulator_disable(b), 0);
	EXPECT_EQ(rail.load_uA, 100);
	regulator_put(a);
	regulator_put(b);
}

TEST_F(RegulatorRequests, a_rail_with_dropout_moves_its_supply_first_up_and_last_down)
{
	fake_regulator vin{"vin"};
	vin.with_selectors(steps(1000000, 100000, 11)).voltage_range(1000000, 2000000);
	reg(vin);
	rail.voltage_range(800000, 1400000).supplied_by("vin");
	rail.desc.dropout_uV = 200000;
	start();
	struct regulator *a = get(&cam.dev, "rail");

	EXPECT_EQ(regulator_set_voltage(a, 1200000, 1200000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "vin sel 4, rail sel 8") << "1400000 on the supply for 1200000";
	EXPECT_EQ(regulator_set_voltage(a, 900000, 900000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail sel 2, vin sel 1");
	regulator_put(a);
	rail.unreg();
	vin.unreg();
}

TEST_F(RegulatorRequests, current_limits_are_clamped_to_the_constraints)
{
	rail.with_current_limit(100000, 500000);
	start();
	struct regulator *a = get(&cam.dev, "rail");
	struct {
		int min_uA, max_uA, ret;
		const char *trace;
	} cases[] = {
		{200000, 300000, 0, "rail limit 200000-300000"},
		{0, 900000, 0, "rail limit 100000-500000"},
		{600000, 700000, -EINVAL, ""},
	};
	for (auto &t : cases) {
		EXPECT_EQ(regulator_set_current_limit(a, t.min_uA, t.max_uA), t.ret) << t.min_uA;
		EXPECT_EQ(fake_regulator::take_trace(), t.trace) << t.min_uA;
	}
	EXPECT_TRUE(logged("rail: unsupportable current range: 600000-500000uA"));
	EXPECT_EQ(regulator_get_current_limit(a), 500000);

	rail.rdev->constraints->allowed_changes &= ~REGULATOR_CHANGE_CURRENT;
	EXPECT_EQ(regulator_set_current_limit(a, 200000, 300000), -EPERM);
	EXPECT_TRUE(logged("rail: current operation not allowed"));
	regulator_put(a);
}

TEST_F(RegulatorRequests, bypass_needs_every_handle_to_allow_it)
{
	fake_regulator vin{"vin"};
	vin.with_voltage_reader(3300000);
	reg(vin);
	rail.with_bypass().supplied_by("vin");
	rail.sel = 4;
	start();
	struct regulator *a = get(&cam.dev, "rail");
	struct regulator *b = get(&mic.dev, "rail");

	EXPECT_EQ(regulator_allow_bypass(a, true), 0);
	EXPECT_EQ(regulator_allow_bypass(a, true), 0) << "counted once per handle";
	EXPECT_EQ(fake_regulator::take_trace(), "");
	EXPECT_EQ(regulator_get_voltage(a), 1000000);
	EXPECT_EQ(regulator_allow_bypass(b, true), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail bypass");
	EXPECT_EQ(regulator_get_voltage(a), 3300000) << "bypassed: the supply's voltage";
	EXPECT_EQ(regulator_allow_bypass(a, false), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rail regulate");
	EXPECT_EQ(rail.rdev->bypass_count, 1u);
	regulator_put(a);
	regulator_put(b);
	rail.unreg();
	vin.unreg();
}

} // namespace
