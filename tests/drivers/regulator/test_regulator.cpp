// Regulator registration with its machine constraints, shared enable lines,
// supply lookup through maps, aliases, names and the device tree, supply
// binding with the dummy fallback, and the per-regulator locks.
#include "regulator_test.h"
#include "support/kwarn.h"

#include <zelvo/fault_inject.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/machine.h>

using namespace regtest;

namespace {

class RegulatorRegister : public RegulatorTest {};

TEST_F(RegulatorRegister, numbers_start_at_zero_with_the_dummy_and_are_never_reused)
{
	ASSERT_NE(dummy_regulator, nullptr);
	EXPECT_STREQ(dev_name(&dummy_regulator->dev), "regulator.0");
	EXPECT_STREQ(rdev_get_name(dummy_regulator), "regulator-dummy");

	fake_regulator a("num-a");
	a.with_switch();
	reg(a);
	std::string first = dev_name(&a.rdev->dev);
	unsigned long n = std::stoul(first.substr(strlen("regulator.")));
	EXPECT_GE(n, 1u);
	a.unreg();

	fake_regulator b("num-b");
	b.with_switch();
	reg(b);
	EXPECT_EQ(dev_name(&b.rdev->dev), "regulator." + std::to_string(n + 1));
	b.unreg();
}

// A fake chip's line 0 as the enable line of one or two regulators.
class RegulatorEnableLine : public RegulatorTest {
protected:
	std::unique_ptr<fake_gpio> chip;
	struct gpio_lookup_table *table = nullptr;
	consumer_device user{"pmic-enable"};

	void SetUp() override
	{
		RegulatorTest::SetUp();
		chip = std::make_unique<fake_gpio>("reg-en", 4);
		chip->gc.base = -1;
		chip->gc.parent = &provider->dev;
		ASSERT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
		table = (struct gpio_lookup_table *)calloc(1, sizeof(*table) + 2 * sizeof(struct gpio_lookup_entry));
		table->consumer_name = "pmic-enable";
		table->table[0] = {"reg-en", 0, "enable", 0, 0};
		gpiod_add_lookup_table(table);
	}
	void TearDown() override
	{
		gpiod_remove_lookup_table(table);
		free(table);
		gpiochip_remove(&chip->gc);
		RegulatorTest::TearDown();
	}
	struct gpio_desc *line()
	{
		struct gpio_desc *d = gpiod_get(&user.dev, "enable", GPIOD_DRIVE_LOW);
		EXPECT_FALSE(IS_ERR(d)) << PTR_ERR(d);
		return IS_ERR(d) ? nullptr : d;
	}
	bool line_free()
	{
		struct gpio_desc *d = gpiod_get(&user.dev, "enable", GPIOD_DRIVE_LOW);
		if (IS_ERR(d))
			return false;
		gpiod_put(d);
		return true;
	}
	bool level() const { return chip->driven & 1; }
};

TEST_F(RegulatorEnableLine, bad_descriptors_are_refused_and_release_the_callers_gpio)
{
	static const struct regulator_ops no_list = {.get_voltage_sel = [](struct regulator_dev *) { return 0; }};
	struct {
		const char *what;
		void (*spoil)(fake_regulator &f);
	} cases[] = {
		{"type 2", [](fake_regulator &f) { f.desc.type = 2; }},
		{"no ops", [](fake_regulator &f) { f.desc.ops = nullptr; }},
		{"no name", [](fake_regulator &f) { f.desc.name = nullptr; }},
		{"selector read without listing", [](fake_regulator &f) { f.desc.ops = &no_list; }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake_regulator f("bad");
		f.with_switch();
		c.spoil(f);
		f.config.enable_gpiod = line();
		EXPECT_EQ(f.reg(&provider->dev), -EINVAL);
		EXPECT_TRUE(line_free());
	}
}

TEST_F(RegulatorEnableLine, a_shared_line_is_high_while_either_regulator_is_on)
{
	consumer_device dev("two-rails");
	fake_regulator a("rail-a"), b("rail-b");
	struct gpio_desc *d = line();
	for (fake_regulator *f : {&a, &b}) {
		f->switchable();
		f->config.enable_gpiod = d;
		reg(*f);
	}
	ASSERT_EQ(a.rdev->enable_pin, b.rdev->enable_pin);
	EXPECT_EQ(a.rdev->enable_pin->user_count, 2u);
	EXPECT_FALSE(a.rdev->constraints->always_on) << "the line switches it";

	struct regulator *ha = regulator_get(&dev.dev, "rail-a"), *hb = regulator_get(&dev.dev, "rail-b");
	ASSERT_FALSE(IS_ERR(ha));
	ASSERT_FALSE(IS_ERR(hb));
	EXPECT_FALSE(level());
	ASSERT_EQ(regulator_enable(ha), 0);
	EXPECT_TRUE(level());
	ASSERT_EQ(regulator_enable(hb), 0);
	EXPECT_EQ(regulator_is_enabled(ha), 1);
	ASSERT_EQ(regulator_disable(ha), 0);
	EXPECT_TRUE(level()) << "rail-b still asserts it";
	EXPECT_EQ(regulator_is_enabled(ha), 0);
	ASSERT_EQ(regulator_disable(hb), 0);
	EXPECT_FALSE(level());
	regulator_put(ha);
	regulator_put(hb);

	a.unreg();
	EXPECT_FALSE(line_free()) << "rail-b keeps the line";
	EXPECT_EQ(b.rdev->enable_pin->user_count, 1u);
	b.unreg();
	EXPECT_TRUE(line_free());
}

TEST_F(RegulatorRegister, voltage_constraints_are_narrowed_to_what_the_selectors_give)
{
	struct {
		const char *what;
		std::vector<unsigned int> table;
		int min_uV, max_uV;
		int ret, want_min, want_max;
		const char *message;
		bool continuous = false;
	} cases[] = {
		// A fixed regulator accepts any request, down to what it can give.
		{"one selector, no limits", {3300000}, 0, 0, 0, 3300000, 3300000, nullptr},
		{"one selector, continuous", {3300000}, 0, 0, 0, 1, INT_MAX, nullptr, true},
		{"narrowed", {900000, 1050000, 1200000}, 1000000, 1100000, 0, 1050000, 1050000, nullptr},
		{"unusable selectors skipped", {0, 1050000, 1200000}, 900000, 1300000, 0, 1050000, 1200000, nullptr},
		{"none inside", {900000, 1050000, 1200000}, 1060000, 1100000, -EINVAL, 0, 0,
		 "nothing: unsupportable voltage constraints 1200000-1050000uV"},
		{"inverted", {900000, 1050000}, 1050000, 900000, -EINVAL, 0, 0, "nothing: invalid voltage constraints"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.clear();
		fake_regulator f(c.ret ? "nothing" : "narrow");
		f.with_switch().with_selectors(c.table);
		f.desc.continuous_range = c.continuous;
		f.init.constraints.min_uV = c.min_uV;
		f.init.constraints.max_uV = c.max_uV;
		EXPECT_EQ(f.reg(&provider->dev), c.ret);
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << log.joined();
		if (!f.rdev)
			continue;
		EXPECT_EQ(f.rdev->constraints->min_uV, c.want_min);
		EXPECT_EQ(f.rdev->constraints->max_uV, c.want_max);
		EXPECT_EQ(f.init.constraints.min_uV, c.min_uV) << "the machine's data is not changed";
		f.unreg();
	}
}

TEST_F(RegulatorRegister, apply_uV_brings_the_output_into_range)
{
	fake_regulator f("vcore");
	f.with_switch().with_voltage_reader(1300000);
	f.init.constraints.min_uV = 1000000;
	f.init.constraints.max_uV = 1200000;
	f.init.constraints.apply_uV = 1;
	reg(f);
	EXPECT_EQ(f.voltage_uV, 1200000);
	EXPECT_EQ(fake_regulator::take_trace(), "vcore set 1200000-1200000");
	EXPECT_TRUE(logged("vcore: Bringing 1300000uV into 1200000-1200000uV")) << log.joined();
	f.unreg();

	// Already inside: nothing is written.
	fake_regulator g("vmid");
	g.with_switch().with_voltage_reader(1100000);
	g.init.constraints = f.init.constraints;
	reg(g);
	EXPECT_EQ(fake_regulator::take_trace(), "");
	g.unreg();
}

TEST_F(RegulatorRegister, a_regulator_nothing_can_switch_is_always_on)
{
	fake_regulator fixed("fixed"), switched("switched");
	switched.with_switch();
	reg(fixed);
	reg(switched);
	EXPECT_TRUE(fixed.rdev->constraints->always_on);
	EXPECT_EQ(fixed.rdev->use_count, 1u);
	EXPECT_TRUE(fixed.rdev->follows_supply);
	EXPECT_FALSE(switched.rdev->constraints->always_on);
	EXPECT_EQ(switched.rdev->use_count, 0u);
	EXPECT_FALSE(switched.on);
	fixed.unreg();
	switched.unreg();
}

TEST_F(RegulatorRegister, a_failed_registration_gives_back_what_it_took_from_its_supply)
{
	static const struct regulator_consumer_supply vdd[] = {{"board", "vdd"}};
	fake_regulator top("top"), first("first"), second("second");
	top.with_switch().switchable();
	reg(top);
	for (fake_regulator *f : {&first, &second}) {
		f->with_switch().supplied_by("top");
		f->init.constraints.always_on = 1;
		f->init.consumer_supplies = vdd;
		f->init.num_consumer_supplies = 1;
	}
	reg(first);
	EXPECT_EQ(top.rdev->use_count, 1u);
	EXPECT_EQ(top.rdev->open_count, 1u);

	log.clear();
	EXPECT_EQ(second.reg(&provider->dev), -EBUSY);
	EXPECT_TRUE(logged("Failed to set supply vdd")) << log.joined();
	EXPECT_EQ(top.rdev->use_count, 1u) << "the second one's enable is undone";
	EXPECT_EQ(top.rdev->open_count, 1u);
	EXPECT_TRUE(top.on);

	first.unreg();
	EXPECT_EQ(top.rdev->use_count, 0u);
	EXPECT_EQ(top.rdev->open_count, 0u);
	EXPECT_FALSE(top.on);
	top.unreg();
}

TEST_F(RegulatorRegister, running_out_of_memory_at_any_step_leaves_nothing_behind)
{
	static const struct regulator_consumer_supply vdd[] = {{"board", "vsweep"}};
	fake_regulator top("sweep-top");
	top.with_switch().switchable();
	reg(top);
	for (unsigned long nth = 1;; nth++) {
		SCOPED_TRACE(nth);
		fake_regulator f("sweep");
		f.with_switch().supplied_by("sweep-top");
		f.init.constraints.always_on = 1;
		f.init.consumer_supplies = vdd;
		f.init.num_consumer_supplies = 1;
		alloc_fault_inject_nth(nth);
		int ret = f.reg(&provider->dev);
		alloc_fault_inject_reset();
		struct device *found = class_find_device(&regulator_class, nullptr, "sweep", rdev_match_name);
		if (ret == 0) {
			EXPECT_GT(nth, 5u) << "each allocation failed once";
			EXPECT_EQ(found, &f.rdev->dev);
			put_device(found);
			f.unreg();
			break;
		}
		// A supply that could not be bound is retried later, like one not there yet.
		EXPECT_TRUE(ret == -ENOMEM || ret == -EPROBE_DEFER) << ret;
		EXPECT_EQ(found, nullptr);
		EXPECT_EQ(top.rdev->use_count, 0u);
		EXPECT_EQ(top.rdev->open_count, 0u);
		struct regulator_dev *mapped = rdev_lookup_supply(nullptr, "vsweep");
		EXPECT_EQ(mapped, ERR_PTR(-ENODEV)) << "no map entry is left";
	}
	EXPECT_FALSE(top.on);
	top.unreg();
}

class RegulatorSupply : public RegulatorTest {};

TEST_F(RegulatorSupply, the_map_prefers_the_newest_entry_and_a_nameless_one_serves_all)
{
	static const struct regulator_consumer_supply any[] = {{nullptr, "vmap"}};
	static const struct regulator_consumer_supply only[] = {{"cam", "vmap"}};
	consumer_device cam("cam"), other("other");
	fake_regulator general("general"), special("special");
	general.init.consumer_supplies = any;
	general.init.num_consumer_supplies = 1;
	special.init.consumer_supplies = only;
	special.init.num_consumer_supplies = 1;
	reg(general);
	EXPECT_EQ(rdev_lookup_supply(&cam.dev, "vmap"), general.rdev);
	put_device(&general.rdev->dev);
	reg(special);

	struct {
		struct device *dev;
		struct regulator_dev *want;
	} cases[] = {{&cam.dev, special.rdev}, {&other.dev, general.rdev}, {nullptr, general.rdev}};
	for (auto &c : cases) {
		struct regulator_dev *r = rdev_lookup_supply(c.dev, "vmap");
		EXPECT_EQ(r, c.want) << (c.dev ? dev_name(c.dev) : "no device");
		if (!IS_ERR(r))
			put_device(&r->dev);
	}
	special.unreg();
	EXPECT_EQ(rdev_lookup_supply(&cam.dev, "vmap"), general.rdev);
	put_device(&general.rdev->dev);
	general.unreg();
	EXPECT_EQ(rdev_lookup_supply(&cam.dev, "vmap"), ERR_PTR(-ENODEV));
}

TEST_F(RegulatorSupply, an_alias_resolves_as_the_other_devices_supply)
{
	static const struct regulator_consumer_supply y[] = {{"codec", "y"}};
	consumer_device a("board-a"), b("codec");
	fake_regulator f("for-codec");
	f.init.consumer_supplies = y;
	f.init.num_consumer_supplies = 1;
	reg(f);

	ASSERT_EQ(regulator_register_supply_alias(&a.dev, "x", &b.dev, "y"), 0);
	EXPECT_TRUE(logged("Adding alias for supply x,board-a -> y,codec"));
	EXPECT_EQ(regulator_register_supply_alias(&a.dev, "x", &b.dev, "z"), -EEXIST);
	struct regulator *h = get(&a.dev, "x");
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->rdev, f.rdev);
	EXPECT_STREQ(h->supply_name, "board-a-x") << "named for the asking device";
	regulator_put(h);

	// A bulk registration that meets an existing alias takes back what it made.
	static const char *const ids[] = {"p", "x"}, *const to[] = {"y", "y"};
	log.clear();
	EXPECT_EQ(regulator_bulk_register_supply_alias(&a.dev, ids, &b.dev, to, 2), -EEXIST);
	EXPECT_TRUE(logged("Failed to create supply alias x,board-a -> y,codec")) << log.joined();
	EXPECT_EQ(regulator_get_optional(&a.dev, "p"), ERR_PTR(-ENODEV));

	regulator_unregister_supply_alias(&a.dev, "x");
	EXPECT_EQ(regulator_get_optional(&a.dev, "x"), ERR_PTR(-ENODEV));
	f.unreg();
}

TEST_F(RegulatorSupply, a_tree_supply_waits_for_its_regulator_then_is_found)
{
	with_tree();
	consumer_device direct("direct", node("/consumer")), below("below", node("/hub"));
	EXPECT_EQ(rdev_lookup_supply(&direct.dev, "vin"), ERR_PTR(-EPROBE_DEFER));
	EXPECT_EQ(rdev_lookup_supply(&below.dev, "vin"), ERR_PTR(-EPROBE_DEFER));

	fake_regulator a("tree-a"), b("tree-b");
	a.config.of_node = node("/pmic/reg-a");
	b.config.of_node = node("/pmic/reg-b");
	reg(a);
	reg(b);
	struct {
		consumer_device *dev;
		struct regulator_dev *want;
	} cases[] = {{&direct, a.rdev}, {&below, b.rdev}};
	for (auto &c : cases) {
		struct regulator_dev *r = rdev_lookup_supply(&c.dev->dev, "vin");
		EXPECT_EQ(r, c.want) << dev_name(&c.dev->dev);
		if (!IS_ERR(r))
			put_device(&r->dev);
	}
	a.unreg();
	b.unreg();
}

TEST_F(RegulatorSupply, an_always_on_regulator_defers_until_its_tree_supply_registers)
{
	with_tree();
	fake_regulator top("tree-top"), sub("tree-sub");
	top.with_switch().switchable();
	top.config.of_node = node("/pmic/reg-a");
	// The regulator's provider names its supply in the tree.
	sub.with_switch().supplied_by("vin");
	sub.init.constraints.always_on = 1;
	struct platform_device *pmic2 = platform_device_register_simple("fake-pmic2", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pmic2));
	pmic2->dev.of_node = node("/consumer");
	pmic2->dev.driver = &bound;

	EXPECT_EQ(sub.reg(&pmic2->dev), -EPROBE_DEFER);
	reg(top);
	ASSERT_EQ(sub.reg(&pmic2->dev), 0);
	ASSERT_NE(sub.rdev->supply, nullptr);
	EXPECT_EQ(sub.rdev->supply->rdev, top.rdev);
	EXPECT_TRUE(top.on) << "the always-on regulator's supply is on";
	EXPECT_EQ(fake_regulator::take_trace(), "tree-top on, tree-sub on");
	sub.unreg();
	EXPECT_FALSE(top.on);
	top.unreg();
	pmic2->dev.driver = nullptr;
	platform_device_unregister(pmic2);
}

TEST_F(RegulatorSupply, unknown_and_self_supplies_fall_back_to_the_dummy_only_with_full_constraints)
{
	fake_regulator lost("lost"), self("self");
	lost.with_switch().supplied_by("nowhere");
	self.with_switch().supplied_by("self");
	reg(lost);
	EXPECT_TRUE(logged("Failed to resolve nowhere-supply for lost")) << log.joined();
	EXPECT_EQ(rdev_bind_supply(lost.rdev), -EPROBE_DEFER);
	EXPECT_EQ(lost.rdev->supply, nullptr);
	reg(self);
	log.clear();
	EXPECT_EQ(rdev_bind_supply(self.rdev), -EINVAL);
	EXPECT_TRUE(logged("Supply for self (self) resolved to itself")) << log.joined();
	EXPECT_EQ(self.rdev->supply, nullptr);

	with_tree();
	unsigned int dummy_open = dummy_regulator->open_count;
	for (fake_regulator *f : {&lost, &self}) {
		ASSERT_EQ(rdev_bind_supply(f->rdev), 0) << f->name;
		ASSERT_NE(f->rdev->supply, nullptr);
		EXPECT_EQ(f->rdev->supply->rdev, dummy_regulator);
	}
	EXPECT_EQ(dummy_regulator->open_count, dummy_open + 2);
	lost.unreg();
	self.unreg();
	EXPECT_EQ(dummy_regulator->open_count, dummy_open);
}

TEST_F(RegulatorSupply, a_supply_whose_provider_has_not_probed_is_not_bound)
{
	struct platform_device *late = platform_device_register_simple("late-pmic", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(late));
	fake_regulator sup("late-rail"), user("early-user");
	sup.with_switch();
	ASSERT_EQ(sup.reg(&late->dev), 0);
	user.with_switch().supplied_by("late-rail");
	reg(user);
	EXPECT_EQ(rdev_bind_supply(user.rdev), -EPROBE_DEFER);
	EXPECT_EQ(user.rdev->supply, nullptr);
	EXPECT_EQ(sup.rdev->open_count, 0u);

	late->dev.driver = &bound;
	ASSERT_EQ(rdev_bind_supply(user.rdev), 0);
	EXPECT_EQ(user.rdev->supply->rdev, sup.rdev);
	EXPECT_STREQ(user.rdev->supply->supply_name, (std::string(dev_name(&user.rdev->dev)) + "-SUPPLY").c_str());
	user.unreg();
	sup.unreg();
	late->dev.driver = nullptr;
	platform_device_unregister(late);
}

class RegulatorLocks : public RegulatorTest {};

TEST_F(RegulatorLocks, re_entry_counts_and_a_release_too_many_warns_once)
{
	ktest_expect_warning("drivers/regulator/core.cpp:");
	fake_regulator f("locked");
	reg(f);
	struct regulator_dev *r = f.rdev;
	EXPECT_EQ(rdev_lock_nested(r, nullptr), 0);
	EXPECT_EQ(rdev_lock_nested(r, nullptr), 0);
	EXPECT_EQ(r->lock_depth, 2);
	EXPECT_EQ(r->lock_owner, current);
	rdev_unlock(r);
	EXPECT_TRUE(ww_mutex_is_locked(&r->mutex));
	rdev_unlock(r);
	EXPECT_FALSE(ww_mutex_is_locked(&r->mutex));
	EXPECT_EQ(r->lock_owner, nullptr);

	unsigned int warnings = ktest_warning_count();
	rdev_unlock(r);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	rdev_unlock(r);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "once";
	EXPECT_EQ(r->lock_depth, 0);
	EXPECT_EQ(rdev_lock_nested(r, nullptr), 0) << "still usable";
	rdev_unlock(r);
	f.unreg();
}

TEST_F(RegulatorLocks, pair_locks_in_opposite_orders_both_complete)
{
	fake_regulator fa("pair-a"), fb("pair-b");
	reg(fa);
	reg(fb);
	struct regulator_dev *a = fa.rdev, *b = fb.rdev;
	std::vector<std::string> order;

	// The older task waits for a with nothing held; the younger takes b and
	// waits for a too. Once a is free the older one wants b: the younger backs off.
	ASSERT_EQ(rdev_lock_nested(a, nullptr), 0);
	struct task_struct *older = ktest_task_create("older", [&] {
		struct ww_context ctx;
		rdev_lock_pair(a, b, &ctx);
		order.push_back("older");
		rdev_unlock_pair(a, b, &ctx);
	});
	ktest_run_tasks();
	struct task_struct *younger = ktest_task_create("younger", [&] {
		struct ww_context ctx;
		rdev_lock_pair(b, a, &ctx);
		order.push_back("younger");
		rdev_unlock_pair(b, a, &ctx);
	});
	ktest_run_tasks();
	EXPECT_TRUE(order.empty());
	EXPECT_EQ(b->lock_owner, younger);
	rdev_unlock(a);
	EXPECT_TRUE(ktest_run_until_done(older));
	EXPECT_TRUE(ktest_run_until_done(younger));
	EXPECT_EQ(order, (std::vector<std::string>{"older", "younger"}));
	for (struct regulator_dev *r : {a, b}) {
		EXPECT_FALSE(ww_mutex_is_locked(&r->mutex));
		EXPECT_EQ(r->lock_depth, 0);
	}
	ktest_task_put(older);
	ktest_task_put(younger);
	fa.unreg();
	fb.unreg();
}

} // namespace
