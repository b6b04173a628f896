// Consumer handles on regulators: getting them (normal, exclusive,
// optional, the dummy fallback), counted enabling and disabling up the
// supply chain, enable polling and delays, forced, deferred and bulk
// switching, and the events on the notifier chain.
#include "regulator_test.h"
#include "support/kwarn.h"

#include <zelvo/notifier.h>

using namespace regtest;

namespace {

class RegulatorConsumer : public RegulatorTest {
protected:
	consumer_device cam{"cam"};
	fake_regulator rail{"rail"};

	void SetUp() override
	{
		RegulatorTest::SetUp();
		rail.with_switch().switchable();
		reg(rail);
		fake_regulator::trace().clear();
	}
	void TearDown() override
	{
		if (rail.rdev)
			rail.unreg();
		RegulatorTest::TearDown();
	}
};

TEST_F(RegulatorConsumer, exclusive_handles_shut_out_every_other_get_until_put)
{
	struct regulator *shared = get(&cam.dev, "rail");
	EXPECT_EQ(regulator_get_exclusive(&cam.dev, "rail"), ERR_PTR(-EBUSY)) << "a handle is open";
	regulator_put(shared);

	struct regulator *mine = regulator_get_exclusive(&cam.dev, "rail");
	ASSERT_FALSE(IS_ERR(mine));
	EXPECT_EQ(rail.rdev->exclusive, 1);
	EXPECT_EQ(mine->enable_count, 0u) << "found off";
	EXPECT_EQ(regulator_get(&cam.dev, "rail"), ERR_PTR(-EPERM));
	EXPECT_EQ(regulator_get_exclusive(&cam.dev, "rail"), ERR_PTR(-EPERM));
	EXPECT_EQ(rail.rdev->open_count, 1u);
	regulator_put(mine);
	EXPECT_EQ(rail.rdev->exclusive, 0);

	// Found on, the exclusive owner holds the one enable.
	rail.on = true;
	mine = regulator_get_exclusive(&cam.dev, "rail");
	ASSERT_FALSE(IS_ERR(mine));
	EXPECT_EQ(mine->enable_count, 1u);
	EXPECT_EQ(rail.rdev->use_count, 1u);
	EXPECT_EQ(regulator_disable(mine), 0);
	EXPECT_FALSE(rail.on);
	regulator_put(mine);
	struct regulator *again = get(&cam.dev, "rail");
	regulator_put(again);
}

TEST_F(RegulatorConsumer, missing_supplies_are_errors_or_the_dummy)
{
	EXPECT_EQ(regulator_get(&cam.dev, "vnone"), ERR_PTR(-ENODEV));
	EXPECT_TRUE(logged("incomplete constraints, dummy supplies not allowed")) << log.joined();
	EXPECT_EQ(regulator_get(&cam.dev, nullptr), ERR_PTR(-EINVAL));
	EXPECT_TRUE(logged("get() with no identifier"));
	EXPECT_EQ(_regulator_get(&cam.dev, "rail", (enum regulator_get_type)3), ERR_PTR(-EINVAL));
	EXPECT_TRUE(logged("invalid type 3 in _regulator_get"));

	with_tree();
	log.clear();
	EXPECT_EQ(regulator_get_optional(&cam.dev, "vnone"), ERR_PTR(-ENODEV));
	EXPECT_EQ(log.texts().size(), 0u) << log.joined();
	EXPECT_EQ(regulator_get_exclusive(&cam.dev, "vnone"), ERR_PTR(-ENODEV));
	EXPECT_TRUE(logged("dummy supplies not allowed for exclusive requests"));

	log.clear();
	struct regulator *d1 = get(&cam.dev, "vnone"), *d2 = get(&cam.dev, "vnone");
	ASSERT_NE(d1, nullptr);
	ASSERT_NE(d2, nullptr);
	EXPECT_EQ(d1->rdev, dummy_regulator);
	size_t warnings = 0;
	for (auto &t : log.texts())
		warnings += t.find("supply vnone not found, using dummy regulator") != std::string::npos;
	EXPECT_EQ(warnings, 2u) << "one per get";
	EXPECT_EQ(regulator_is_enabled(d1), 1) << "the dummy is always on";
	EXPECT_EQ(regulator_enable(d1), 0);
	EXPECT_EQ(regulator_disable(d1), 0);
	regulator_put(d1);
	regulator_put(d2);
}

TEST_F(RegulatorConsumer, a_handle_name_longer_than_63_characters_is_refused)
{
	// "cam-" + id: 4 + 59 = 63 fits, one more does not.
	std::string id(59, 'v');
	ASSERT_EQ(regulator_register_supply_alias(&cam.dev, id.c_str(), &cam.dev, "rail"), 0);
	std::string longer = id + "w";
	ASSERT_EQ(regulator_register_supply_alias(&cam.dev, longer.c_str(), &cam.dev, "rail"), 0);
	struct regulator *ok = get(&cam.dev, id.c_str());
	ASSERT_NE(ok, nullptr);
	EXPECT_EQ(strlen(ok->supply_name), 63u);
	EXPECT_EQ(regulator_get(&cam.dev, longer.c_str()), ERR_PTR(-ENOMEM));
	EXPECT_EQ(rail.rdev->open_count, 1u) << "nothing left of the refused get";
	regulator_put(ok);
	regulator_unregister_supply_alias(&cam.dev, id.c_str());
	regulator_unregister_supply_alias(&cam.dev, longer.c_str());
}

TEST_F(RegulatorConsumer, enables_are_counted_per_handle_and_per_regulator)
{
	consumer_device isp("isp");
	struct regulator *h = get(&cam.dev, "rail"), *other = get(&isp.dev, "rail");
	ASSERT_NE(h, nullptr);
	ASSERT_NE(other, nullptr);

	EXPECT_EQ(regulator_enable(h), 0);
	EXPECT_EQ(regulator_enable(h), 0);
	EXPECT_EQ(rail.rdev->use_count, 1u);
	EXPECT_EQ(regulator_disable(h), 0);
	EXPECT_TRUE(rail.on);
	EXPECT_EQ(regulator_disable(h), 0);
	EXPECT_FALSE(rail.on);
	log.clear();
	EXPECT_EQ(regulator_disable(h), -EIO);
	EXPECT_TRUE(logged("unbalanced disables for rail")) << log.joined();
	EXPECT_EQ(fake_regulator::take_trace(), "rail on, rail off");

	EXPECT_EQ(regulator_enable(h), 0);
	EXPECT_EQ(regulator_enable(other), 0);
	EXPECT_EQ(rail.rdev->use_count, 2u);
	EXPECT_EQ(regulator_disable(h), 0);
	EXPECT_TRUE(rail.on);
	EXPECT_EQ(regulator_disable(other), 0);
	EXPECT_FALSE(rail.on);
	EXPECT_EQ(rail.rdev->use_count, 0u);

	// A regulator consumers may not switch refuses, and its counts stay.
	rail.rdev->constraints->allowed_changes = 0;
	EXPECT_EQ(regulator_enable(h), -EPERM);
	EXPECT_EQ(h->enable_count, 0u);
	EXPECT_EQ(rail.rdev->use_count, 0u);
	regulator_put(h);
	regulator_put(other);
}

TEST_F(RegulatorConsumer, a_chain_is_switched_on_from_its_root_and_off_from_its_leaf)
{
	fake_regulator c("C"), b("B"), a("A");
	c.with_switch().switchable();
	b.with_switch().switchable().supplied_by("C");
	a.with_switch().switchable().supplied_by("B");
	reg(a);
	reg(b);
	reg(c);
	ASSERT_NE(a.rdev->supply, nullptr) << "bound once its supply registered";
	ASSERT_NE(b.rdev->supply, nullptr);
	fake_regulator::trace().clear();

	struct regulator *h = get(&cam.dev, "A");
	ASSERT_EQ(regulator_enable(h), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "C on, B on, A on");
	EXPECT_EQ(c.rdev->use_count, 1u);
	ASSERT_EQ(regulator_disable(h), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "A off, B off, C off");

	// Of two consumers of A, one going leaves the whole chain on.
	consumer_device isp("isp");
	struct regulator *other = get(&isp.dev, "A");
	ASSERT_EQ(regulator_enable(h), 0);
	ASSERT_EQ(regulator_enable(other), 0);
	fake_regulator::trace().clear();
	ASSERT_EQ(regulator_disable(other), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "");
	EXPECT_TRUE(a.on && b.on && c.on);
	EXPECT_EQ(b.rdev->use_count, 1u);
	EXPECT_EQ(c.rdev->use_count, 1u);
	ASSERT_EQ(regulator_disable(h), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "A off, B off, C off");
	regulator_put(other);

	// A failure half-way leaves every count as it was.
	a.enable_result = -EIO;
	EXPECT_EQ(regulator_enable(h), -EIO);
	EXPECT_EQ(fake_regulator::take_trace(), "C on, B on, B off, C off");
	for (fake_regulator *f : {&a, &b, &c})
		EXPECT_EQ(f->rdev->use_count, 0u) << f->name;
	regulator_put(h);
	a.unreg();
	b.unreg();
	c.unreg();
}

TEST_F(RegulatorConsumer, delays_split_into_sleeps_and_busy_waits)
{
	struct {
		unsigned int us;
		struct regulator_delay_plan want;
	} cases[] = {
		{25500, {25, 500, 600, 0}}, {1500, {0, 1500, 1600, 0}}, {7, {0, 0, 0, 7}},
		{19999, {0, 19999, 20099, 0}}, {20005, {20, 0, 0, 5}}, {999, {0, 999, 1099, 0}},
		{10, {0, 10, 110, 0}}, {0, {0, 0, 0, 0}},
	};
	for (auto &c : cases) {
		struct regulator_delay_plan p = regulator_delay_plan_for(c.us);
		EXPECT_EQ(p.sleep_ms, c.want.sleep_ms) << c.us;
		EXPECT_EQ(p.sleep_min_us, c.want.sleep_min_us) << c.us;
		EXPECT_EQ(p.sleep_max_us, c.want.sleep_max_us) << c.us;
		EXPECT_EQ(p.busy_us, c.want.busy_us) << c.us;
	}
}

TEST_F(RegulatorConsumer, enable_polling_gives_up_when_the_delay_runs_out)
{
	fake_regulator slow("slow");
	slow.with_switch().switchable().with_status();
	slow.desc.enable_poll_us = 100;
	slow.status_on = REGULATOR_STATUS_OFF;
	reg(slow);
	struct regulator *h = get(&cam.dev, "slow");
	int ret = 1;
	struct task_struct *t;
	// A delay that is a whole number of polls gets no extra read.
	for (unsigned int delay : {350u, 400u}) {
		slow.desc.enable_time = delay;
		slow.status_reads = 0;
		slow.on = false;
		log.clear();
		t = ktest_task_create("enabler", [&] { ret = regulator_enable(h); });
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		EXPECT_EQ(ret, -ETIMEDOUT) << delay;
		EXPECT_EQ(slow.status_reads, 4u) << delay;
		EXPECT_TRUE(logged("slow: Enabled check timed out"));
		EXPECT_EQ(slow.rdev->use_count, 0u);
	}

	// Seen on at the second read.
	slow.status_on = REGULATOR_STATUS_NORMAL;
	slow.status_reads = 0;
	slow.on = false;
	t = ktest_task_create("enabler", [&] { ret = regulator_enable(h); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(slow.status_reads, 1u);
	EXPECT_EQ(regulator_disable(h), 0);
	regulator_put(h);
	slow.unreg();
}

TEST_F(RegulatorConsumer, bulk_disable_that_fails_re_enables_the_ones_it_switched_off)
{
	fake_regulator r0("bulk0"), r1("bulk1"), r2("bulk2");
	for (fake_regulator *f : {&r0, &r1, &r2}) {
		f->with_switch().switchable();
		reg(*f);
	}
	struct regulator_bulk_entry bulk[3] = {{"bulk0"}, {"bulk1"}, {"bulk2"}};
	ASSERT_EQ(regulator_bulk_get(&cam.dev, 3, bulk), 0);
	int ret = 1;
	struct task_struct *t = ktest_task_create("bulk", [&] { ret = regulator_bulk_enable(3, bulk); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	ASSERT_EQ(ret, 0);
	EXPECT_TRUE(r0.on && r1.on && r2.on);

	// An entry that cannot be switched on takes the others back off.
	EXPECT_EQ(regulator_bulk_disable(3, bulk), 0);
	r1.enable_result = -EIO;
	t = ktest_task_create("bulk", [&] { ret = regulator_bulk_enable(3, bulk); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, -EIO);
	EXPECT_TRUE(logged("Failed to enable bulk1: -EIO")) << log.joined();
	EXPECT_FALSE(r0.on || r1.on || r2.on);
	for (auto &b : bulk)
		EXPECT_EQ(b.consumer->enable_count, 0u) << b.supply;
	r1.enable_result = 0;
	t = ktest_task_create("bulk", [&] { ret = regulator_bulk_enable(3, bulk); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	ASSERT_EQ(ret, 0);

	r0.disable_result = -EIO;
	fake_regulator::trace().clear();
	EXPECT_EQ(regulator_bulk_disable(3, bulk), -EIO);
	EXPECT_EQ(fake_regulator::take_trace(), "bulk2 off, bulk1 off, bulk1 on, bulk2 on");
	EXPECT_TRUE(logged("Failed to disable bulk0: -EIO")) << log.joined();
	EXPECT_TRUE(r0.on && r1.on && r2.on);

	r0.disable_result = 0;
	EXPECT_EQ(regulator_bulk_disable(3, bulk), 0);
	EXPECT_FALSE(r0.on || r1.on || r2.on);
	regulator_bulk_free(3, bulk);
	EXPECT_EQ(bulk[0].consumer, nullptr);

	// A get that fails puts what the earlier entries got.
	struct regulator_bulk_entry partial[2] = {{"bulk0"}, {"vnone"}};
	EXPECT_EQ(regulator_bulk_get(&cam.dev, 2, partial), -ENODEV);
	EXPECT_TRUE(logged("Failed to get supply 'vnone'")) << log.joined();
	EXPECT_EQ(r0.rdev->open_count, 0u);
	for (fake_regulator *f : {&r0, &r1, &r2})
		f->unreg();
}

struct event_log {
	struct notifier_block nb = {};
	std::vector<unsigned long> events;
	unsigned long veto = 0;

	event_log()
	{
		nb.notifier_call = [](struct notifier_block *nb, unsigned long event, void *) -> int {
			event_log *e = container_of(nb, event_log, nb);
			e->events.push_back(event);
			return event == e->veto ? NOTIFY_BAD : NOTIFY_OK;
		};
	}
};

TEST_F(RegulatorConsumer, switching_is_announced_and_a_veto_keeps_the_output_on)
{
	struct regulator *h = get(&cam.dev, "rail");
	event_log ev;
	ASSERT_EQ(regulator_register_notifier(h, &ev.nb), 0);
	ASSERT_EQ(regulator_enable(h), 0);
	ASSERT_EQ(regulator_disable(h), 0);
	EXPECT_EQ(ev.events, (std::vector<unsigned long>{REGULATOR_EVENT_ENABLE, REGULATOR_EVENT_PRE_DISABLE,
							  REGULATOR_EVENT_DISABLE}));

	ev.events.clear();
	ev.veto = REGULATOR_EVENT_PRE_DISABLE;
	ASSERT_EQ(regulator_enable(h), 0);
	EXPECT_EQ(regulator_disable(h), -EINVAL);
	EXPECT_TRUE(rail.on);
	EXPECT_EQ(h->enable_count, 1u);

	// A failing switch-off is announced as aborted and leaves the counts.
	ev.veto = 0;
	ev.events.clear();
	rail.disable_result = -EIO;
	EXPECT_EQ(regulator_disable(h), -EIO);
	EXPECT_EQ(ev.events, (std::vector<unsigned long>{REGULATOR_EVENT_PRE_DISABLE, REGULATOR_EVENT_ABORT_DISABLE}));
	EXPECT_EQ(rail.rdev->use_count, 1u);
	rail.disable_result = 0;
	EXPECT_EQ(regulator_disable(h), 0);
	ASSERT_EQ(regulator_unregister_notifier(h, &ev.nb), 0);
	regulator_put(h);
}

TEST_F(RegulatorConsumer, a_forced_disable_switches_off_but_keeps_the_counts)
{
	fake_regulator keep("keep");
	keep.with_switch().switchable();
	keep.init.constraints.always_on = 1;
	reg(keep);
	EXPECT_TRUE(keep.on);
	EXPECT_EQ(keep.rdev->use_count, 1u);
	struct regulator *h = get(&cam.dev, "keep");
	// A consumer's last disable never switches an always-on regulator off.
	ASSERT_EQ(regulator_enable(h), 0);
	ASSERT_EQ(regulator_disable(h), 0);
	EXPECT_TRUE(keep.on);
	EXPECT_EQ(keep.rdev->use_count, 1u);
	// Nor the last disable of an exclusive handle, which took the count over.
	regulator_put(h);
	struct regulator *mine = regulator_get_exclusive(&cam.dev, "keep");
	ASSERT_FALSE(IS_ERR(mine));
	EXPECT_EQ(keep.rdev->use_count, 1u);
	EXPECT_EQ(mine->enable_count, 1u);
	ASSERT_EQ(regulator_disable(mine), 0);
	EXPECT_TRUE(keep.on) << "always on";
	regulator_put(mine);
	h = get(&cam.dev, "keep");

	event_log ev;
	ASSERT_EQ(regulator_register_notifier(h, &ev.nb), 0);
	EXPECT_EQ(regulator_force_disable(h), 0);
	EXPECT_FALSE(keep.on);
	EXPECT_EQ(keep.rdev->use_count, 1u);
	EXPECT_EQ(ev.events, (std::vector<unsigned long>{0x420, 0xa0}));
	regulator_unregister_notifier(h, &ev.nb);
	regulator_put(h);
	keep.unreg();
}

TEST_F(RegulatorConsumer, a_deferred_disable_runs_later_on_the_system_workqueue)
{
	ktest_expect_warning("drivers/regulator/core.cpp:");
	struct regulator *h = get(&cam.dev, "rail");
	ASSERT_EQ(regulator_enable(h), 0);
	ASSERT_EQ(regulator_enable(h), 0);
	EXPECT_EQ(regulator_disable_deferred(h, 30), 0);
	EXPECT_EQ(regulator_disable_deferred(h, 30), 0);
	EXPECT_EQ(h->pending_disables, 2u);
	ktest_run_tasks();
	EXPECT_TRUE(rail.on) << "not yet";
	ktest_tick(5);
	ktest_run_tasks();
	EXPECT_FALSE(rail.on);
	EXPECT_EQ(h->pending_disables, 0u);
	EXPECT_EQ(h->enable_count, 0u);
	regulator_put(h);

	// A regulator that goes while a run is queued takes the run with it.
	fake_regulator brief("brief");
	brief.with_switch().switchable();
	reg(brief);
	h = get(&cam.dev, "brief");
	ASSERT_EQ(regulator_enable(h), 0);
	EXPECT_EQ(regulator_disable_deferred(h, 30), 0);
	regulator_put(h);
	brief.unreg();
	ktest_tick(5);
	ktest_run_tasks();
}

TEST_F(RegulatorConsumer, queries_answer_from_the_descriptor_and_the_supply)
{
	fake_regulator ldo("ldo"), sw("switch");
	ldo.with_switch().switchable().with_selectors({1800000, 3300000});
	ldo.desc.linear_step_uV = 1500000;
	sw.with_switch().switchable().supplied_by("ldo");
	reg(ldo);
	reg(sw);
	struct regulator *h = get(&cam.dev, "switch"), *hl = get(&cam.dev, "ldo");
	EXPECT_EQ(regulator_count_voltages(h), 2) << "a switch has its supply's";
	EXPECT_EQ(regulator_get_linear_step(hl), 1500000u);
	EXPECT_EQ(regulator_get_regmap(hl), ERR_PTR(-EOPNOTSUPP));
	unsigned int vreg, vmask;
	EXPECT_EQ(regulator_get_hardware_vsel_register(hl, &vreg, &vmask), -EOPNOTSUPP);
	EXPECT_EQ(regulator_list_hardware_vsel(hl, 2), -EINVAL);
	EXPECT_EQ(regulator_list_hardware_vsel(hl, 1), -EOPNOTSUPP);
	EXPECT_EQ(regulator_mode_to_status(REGULATOR_MODE_IDLE), REGULATOR_STATUS_IDLE);
	EXPECT_EQ(regulator_mode_to_status(3), REGULATOR_STATUS_UNDEFINED);
	int data;
	regulator_set_drvdata(hl, &data);
	EXPECT_EQ(rdev_get_drvdata(ldo.rdev), &data);
	regulator_set_drvdata(hl, &ldo);
	regulator_put(h);
	regulator_put(hl);
	sw.unreg();
	ldo.unreg();
}

} // namespace
