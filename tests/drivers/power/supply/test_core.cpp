// The power-supply core: registration and its checks, suppliers from the
// device tree, property access around registration, change notification,
// the charging LED requests, the thermal zone and system-supplied checks.
#include <gtest/gtest.h>

#include "drivers/of/of_test.h"
#include "psy_test.h"
#include "support/kwarn.h"

#include <zelvo/kobject.h>

using namespace psytest;

// The allocation of a formatted text or a managed record that fails: the nth from now (from 1), 0 for none.
static int fail_nth_alloc;
// These names follow the linker's --wrap scheme: calls to the allocator arrive at __wrap_, and
// __real_ reaches the original. The asm labels spell out the symbols because the wrapped name is
// itself a mangled C++ name. Its ending jjim encodes the parameter types (unsigned int twice, int,
// unsigned long), so a change of signature needs new labels here.
extern "C++" void *
__real__Z27__kmalloc_node_track_callerjjim(size_t, gfp_t, int,
					   unsigned long) __asm__("__real__Z27__kmalloc_node_track_callerjjim");
extern "C++" void *
__wrap__Z27__kmalloc_node_track_callerjjim(size_t, gfp_t, int,
					   unsigned long) __asm__("__wrap__Z27__kmalloc_node_track_callerjjim");
void *__wrap__Z27__kmalloc_node_track_callerjjim(size_t size, gfp_t gfp, int node, unsigned long caller)
{
	// Counts down while positive and fails the call that brings it to 0. From 3, two calls pass
	// and the third returns null; after that the counter stays at 0 and later calls go through.
	if (fail_nth_alloc > 0 && --fail_nth_alloc == 0)
		return nullptr;
	return __real__Z27__kmalloc_node_track_callerjjim(size, gfp, node, caller);
}

extern "C++" void *__real__Z12devm_kmallocP6devicejj(struct device *, size_t,
						     gfp_t) __asm__("__real__Z12devm_kmallocP6devicejj");
extern "C++" void *__wrap__Z12devm_kmallocP6devicejj(struct device *, size_t,
						     gfp_t) __asm__("__wrap__Z12devm_kmallocP6devicejj");
void *__wrap__Z12devm_kmallocP6devicejj(struct device *dev, size_t size, gfp_t gfp)
{
	// Shares the counter with the wrapper above, so that n numbers both kinds of allocation in the
	// order in which they happen.
	if (fail_nth_alloc > 0 && --fail_nth_alloc == 0)
		return nullptr;
	return __real__Z12devm_kmallocP6devicejj(dev, size, gfp);
}

namespace {

// Adds nothing to the fixture but a suite name; all state and cleanup come from PsyTest.
class power_supply_core : public PsyTest {};

TEST_F(power_supply_core, registration_checks)
{
	// Each of the following refusals breaks one thing in an otherwise valid description and
	// restores it before the next, so that -EINVAL has a single cause.
	test_supply &t = driver("bad", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	EXPECT_EQ(PTR_ERR(power_supply_register(&parent, nullptr, nullptr)), -EINVAL);
	t.desc.name = nullptr;
	EXPECT_EQ(PTR_ERR(power_supply_register(&parent, &t.desc, nullptr)), -EINVAL);
	t.desc.name = "bad";
	t.desc.num_properties = 0;
	EXPECT_EQ(PTR_ERR(power_supply_register(&parent, &t.desc, nullptr)), -EINVAL);
	test_supply &usb = driver("usb", POWER_SUPPLY_TYPE_USB, {POWER_SUPPLY_PROP_USB_TYPE});
	EXPECT_EQ(PTR_ERR(power_supply_register(&parent, &usb.desc, nullptr)), -EINVAL) << "no USB type list";
	// The refused supply must leave no device behind; "(none)" is the read helper's answer for a
	// missing file.
	EXPECT_EQ(read("usb", "type"), "(none)");

	test_supply &orphan = driver("orphan", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	struct power_supply_config cfg = {};
	cfg.drv_data = &orphan;
	// A supply without a parent is accepted and merely logged. It is registered directly, as reg()
	// passes the fixture's parent, and so must be added to supplies by hand.
	struct power_supply *psy = power_supply_register(nullptr, &orphan.desc, &cfg);
	ASSERT_FALSE(IS_ERR(psy));
	supplies.push_back(psy);
	EXPECT_TRUE(logged("__power_supply_register: Expected proper parent device for 'orphan'"));
	EXPECT_TRUE(device_can_wakeup(&psy->dev));

	test_supply &quiet = driver("quiet", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	cfg.drv_data = &quiet;
	psy = power_supply_register_no_ws(&parent, &quiet.desc, &cfg);
	ASSERT_FALSE(IS_ERR(psy));
	supplies.push_back(psy);
	// The _no_ws variant differs in this: the device isn't marked as able to wake the system,
	// while the plain registration above does so.
	EXPECT_FALSE(device_can_wakeup(&psy->dev));
}

TEST_F(power_supply_core, property_access_around_registration)
{
	test_supply &bat = driver("bat0", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	ASSERT_NE(reg(bat), nullptr);
	// The driver's property_is_writeable callback reads the status while psy->initialized is still
	// false and keeps the result. The field starts at 1, which a property read doesn't return, so
	// -EAGAIN also proves that the callback ran during registration.
	EXPECT_EQ(bat.seen_during_registration, -EAGAIN) << "before registration completes";
	union power_supply_propval v;
	bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_FULL;
	EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_STATUS, &v), 0);
	EXPECT_EQ(v.intval, POWER_SUPPLY_STATUS_FULL);
	EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), -EINVAL) << "not listed";
	// The core's setter passes the value on without asking whether the property is writable; the
	// next line shows that this driver says it isn't.
	EXPECT_EQ(power_supply_set_property(bat.psy, POWER_SUPPLY_PROP_STATUS, &v), 0);
	EXPECT_EQ(power_supply_property_is_writeable(bat.psy, POWER_SUPPLY_PROP_STATUS), 0);
	EXPECT_EQ(power_supply_set_battery_charged(bat.psy), -EINVAL) << "no set_charged";

	// Static, because the callback is a plain function pointer and its lambda can't capture a
	// local.
	static int charged;
	bat.desc.set_charged = [](struct power_supply *) { charged++; };
	EXPECT_EQ(power_supply_set_battery_charged(bat.psy), 0);
	EXPECT_EQ(charged, 1);
	test_supply &ac = driver("not-bat", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	// Same callback on a mains supply: the refusal below must come from the type, not from a
	// missing set_charged.
	ac.desc.set_charged = bat.desc.set_charged;
	ASSERT_NE(reg(ac), nullptr);
	EXPECT_EQ(power_supply_set_battery_charged(ac.psy), -EINVAL) << "not a battery";

	struct power_supply *psy = bat.psy;
	// Keeps the structure alive past unregistration, so that the calls below work on valid memory
	// and meet a supply whose use count is 0.
	get_device(&psy->dev);
	unreg(bat);
	EXPECT_EQ(power_supply_set_battery_charged(psy), 0) << "a count of 0 is not negative";
	EXPECT_EQ(charged, 2);
	// Once the use count has dropped to 0 the property calls stop at -ENODEV and don't reach the
	// driver, whose data may already be gone.
	EXPECT_EQ(power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v), -ENODEV);
	EXPECT_EQ(power_supply_set_property(psy, POWER_SUPPLY_PROP_STATUS, &v), -ENODEV);
	EXPECT_EQ(power_supply_property_is_writeable(psy, POWER_SUPPLY_PROP_STATUS), -ENODEV);
	put_device(&psy->dev);
}

TEST_F(power_supply_core, holders_and_lookups)
{
	// Announces the warning that the unregistration below raises on purpose.
	ktest_expect_warning("drivers/power/supply/core.cpp:");
	test_supply &ac = driver("ac0", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	ASSERT_NE(reg(ac), nullptr);
	struct power_supply *got = power_supply_get_by_name("ac0");
	ASSERT_EQ(got, ac.psy);
	// One count from the registration and one from the lookup, which the caller has to give back
	// with power_supply_put().
	EXPECT_EQ(atomic_read(&got->use_cnt), 2);
	EXPECT_EQ(power_supply_get_by_name("ac1"), nullptr);
	power_supply_put(got);
	EXPECT_EQ(atomic_read(&ac.psy->use_cnt), 1);
	EXPECT_EQ(power_supply_get_drvdata(ac.psy), &ac);

	// Unregistering with a holder left warns.
	got = power_supply_get_by_name("ac0");
	// Unregistering gives up the registration's own count, and the second lookup's is still there,
	// hence exactly one new warning. The extra device reference keeps the structure valid for the
	// late put.
	unsigned int warnings = ktest_warning_count();
	get_device(&got->dev);
	unreg(ac);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	power_supply_put(got);
	put_device(&got->dev);
}

TEST_F(power_supply_core, system_supplied)
{
	// Needs an empty class, which each test's TearDown provides. With nothing registered the
	// system must be running from something unknown, so the answer is yes.
	EXPECT_EQ(power_supply_is_system_supplied(), 1) << "no supplies";
	test_supply &dev_ac =
		driver("dev-ac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_SCOPE});
	dev_ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
	dev_ac.values[POWER_SUPPLY_PROP_SCOPE] = POWER_SUPPLY_SCOPE_DEVICE;
	ASSERT_NE(reg(dev_ac), nullptr);
	// The result stays 1 because skipped supplies aren't counted, not because this one is online.
	// A battery next to it turns the answer to 0.
	EXPECT_EQ(power_supply_is_system_supplied(), 1) << "device-scope supplies are skipped";

	test_supply &bat = driver("sys-bat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	ASSERT_NE(reg(bat), nullptr);
	EXPECT_EQ(power_supply_is_system_supplied(), 0) << "a battery counts, but is not online";
	test_supply &ac = driver("sys-ac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	ASSERT_NE(reg(ac), nullptr);
	EXPECT_EQ(power_supply_is_system_supplied(), 0);
	ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
	// One online supply that isn't a battery is enough, whatever else is registered.
	EXPECT_EQ(power_supply_is_system_supplied(), 1);
}

TEST_F(power_supply_core, suppliers_by_name)
{
	test_supply &ac = driver("feed-ac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	test_supply &bat = driver("fed-bat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	// Static, so that the name list outlives the supply that refers to it; the cast is there
	// because the field takes non-const strings.
	static char *to[] = {(char *)"fed-bat"};
	struct power_supply_config cfg = {};
	cfg.supplied_to = to;
	cfg.num_supplicants = 1;
	ASSERT_NE(reg(bat), nullptr);
	// -ENODEV tells "no supplier at all" from 0, "suppliers, but none online". The link appears as
	// soon as the adapter naming this battery registers, although the battery was there first.
	EXPECT_EQ(power_supply_am_i_supplied(bat.psy), -ENODEV) << "nothing feeds it";
	ASSERT_NE(reg(ac, cfg), nullptr);
	EXPECT_EQ(power_supply_am_i_supplied(bat.psy), 0);
	ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
	EXPECT_EQ(power_supply_am_i_supplied(bat.psy), 1);
	union power_supply_propval v;
	EXPECT_EQ(power_supply_get_property_from_supplier(bat.psy, POWER_SUPPLY_PROP_ONLINE, &v), 0);
	EXPECT_EQ(v.intval, 1);
	// The supplier exists but doesn't list this property. The caller gets -ENODEV, the same as
	// without a supplier, not the -EINVAL of a direct read.
	EXPECT_EQ(power_supply_get_property_from_supplier(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), -ENODEV);
	EXPECT_EQ(power_supply_get_property_from_supplier(ac.psy, POWER_SUPPLY_PROP_ONLINE, &v), -ENODEV);

	// A change of the supplier reaches the supply it feeds.
	settle();
	int before = bat.external_changes;
	power_supply_changed(ac.psy);
	settle();
	EXPECT_EQ(bat.external_changes, before + 1);
	before = ac.external_changes;
	power_supply_changed(bat.psy);
	settle();
	EXPECT_EQ(ac.external_changes, before) << "not the other way round";
}

TEST_F(power_supply_core, external_power_changed_needs_a_registered_supply)
{
	test_supply &ac = driver("ext", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	ASSERT_NE(reg(ac), nullptr);
	// Calls the driver's callback directly rather than through queued work, so the count is
	// checked without settle().
	power_supply_external_power_changed(ac.psy);
	EXPECT_EQ(ac.external_changes, 1);
	struct power_supply *psy = ac.psy;
	get_device(&psy->dev);
	unreg(ac);
	power_supply_external_power_changed(psy);
	EXPECT_EQ(ac.external_changes, 1) << "unregistered";
	put_device(&psy->dev);
	test_supply &none = driver("no-ext", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	// The callback is optional: a registered supply without one must get through the call below
	// unharmed.
	none.desc.external_power_changed = nullptr;
	ASSERT_NE(reg(none), nullptr);
	power_supply_external_power_changed(none.psy);
}

TEST_F(power_supply_core, changed_work_runs_once_for_two_calls)
{
	// Static, like the notifier block, because the callback can't capture; the block must also
	// stay valid for as long as it sits in the chain.
	static int events;
	static struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long, void *) { return events++, NOTIFY_DONE; };
	ASSERT_EQ(power_supply_reg_notifier(&nb), 0);
	test_supply &ac = driver("twice", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	ASSERT_NE(reg(ac), nullptr);
	EXPECT_EQ(events, 0) << "the first notification waits for the probe";
	settle();
	EXPECT_EQ(events, 1) << "deferred first notification";
	u64 seq = uevent_seqnum;
	// Both calls come before any queued work runs, so they collapse into one pass: one notifier
	// event, taking the count from 1 to 2, and one uevent.
	power_supply_changed(ac.psy);
	power_supply_changed(ac.psy);
	settle();
	EXPECT_EQ(events, 2);
	EXPECT_EQ(uevent_seqnum, seq + 1) << "one change uevent";
	// Takes the block off the shared chain, so that supplies of later tests don't call into it.
	power_supply_unreg_notifier(&nb);
}

TEST_F(power_supply_core, deferred_notification_waits_for_the_parent)
{
	test_supply &ac = driver("locked", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
	// Stands for a parent whose probe is still running, as the driver core holds the device lock
	// during a probe.
	device_lock(&parent);
	ASSERT_NE(reg(ac), nullptr);
	settle();
	ASSERT_NE(ac.psy->online_trig.trigger, nullptr);
	// The supply is online, so a notification that had run would have set the level to 255. At 0
	// it is shown to be still waiting.
	EXPECT_EQ(ac.psy->online_trig.trigger->last_level, 0u) << "the parent's lock is held";
	device_unlock(&parent);
	// The deferred work has to try again after the lock is released. Two rounds of settle() give
	// it 12 ticks for that.
	settle();
	settle();
	EXPECT_EQ(ac.psy->online_trig.trigger->last_level, 255u);
}

TEST_F(power_supply_core, battery_leds)
{
	// The LEDs come first: each takes its trigger when the supply registers it.
	test_led &any = follow("leds-bat-charging-or-full"), &charging = follow("leds-bat-charging"),
		 &full = follow("leds-bat-full"), &solid = follow("leds-bat-charging-blink-full-solid");
	test_supply &bat = driver("leds-bat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	ASSERT_NE(reg(bat), nullptr);
	struct power_supply *psy = bat.psy;
	EXPECT_STREQ(psy->charging_full_trig.name, "leds-bat-charging-or-full");
	EXPECT_STREQ(psy->charging_trig.name, "leds-bat-charging");
	EXPECT_STREQ(psy->full_trig.name, "leds-bat-full");
	EXPECT_STREQ(psy->charging_blink_full_solid_trig.name, "leds-bat-charging-blink-full-solid");
	// A battery gets the four charging triggers and no online trigger; a mains supply gets the
	// reverse, as online_led checks.
	EXPECT_EQ(psy->online_trig.name, nullptr);
	for (test_led *l : {&any, &charging, &full, &solid})
		EXPECT_EQ(l->cdev.trigger, l == &any ? psy->charging_full_trig.trigger
					   : l == &charging ? psy->charging_trig.trigger
					   : l == &full	    ? psy->full_trig.trigger
							    : psy->charging_blink_full_solid_trig.trigger);
	// Lets the first, deferred notification pass, so that its LED requests don't count toward the
	// first step.
	settle();

	// Charging asks the combined LED for one blink and writes no brightness, as the test LED
	// accepts the hardware blink. Full writes 0 and then 255, and discharging a single 0.
	struct {
		int status;
		u32 charging_or_full, charging, full;
		int blinks;
		std::vector<u32> solid_writes;
	} steps[] = {
		{POWER_SUPPLY_STATUS_CHARGING, 255, 255, 0, 1, {}},
		{POWER_SUPPLY_STATUS_FULL, 255, 0, 255, 0, {0, 255}}, // off, then on: a blink stops
		{POWER_SUPPLY_STATUS_DISCHARGING, 0, 0, 0, 0, {0}},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(s.status);
		bat.values[POWER_SUPPLY_PROP_STATUS] = s.status;
		// The blink count runs on across the steps, so each step compares the difference; the list
		// of writes is simply emptied.
		int blinks = solid.blinks;
		solid.writes.clear();
		power_supply_changed(psy);
		settle();
		EXPECT_EQ(any.cdev.brightness, s.charging_or_full);
		EXPECT_EQ(charging.cdev.brightness, s.charging);
		EXPECT_EQ(full.cdev.brightness, s.full);
		EXPECT_EQ(solid.blinks - blinks, s.blinks);
		EXPECT_EQ(solid.writes, s.solid_writes);
	}
	// A failed status read changes nothing.
	bat.errors[POWER_SUPPLY_PROP_STATUS] = -EIO;
	// The value is set to charging as well, so that a core which ignored the error would light the
	// LED and be noticed.
	bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_CHARGING;
	charging.writes.clear();
	power_supply_changed(psy);
	settle();
	EXPECT_TRUE(charging.writes.empty());

	// Unregistering takes the triggers away from their LEDs.
	unreg(bat);
	// The LED outlives the supply here; a trigger pointer left in place would refer to a freed
	// trigger.
	EXPECT_EQ(charging.cdev.trigger, nullptr);
}

TEST_F(power_supply_core, online_led)
{
	test_supply &ac = driver("leds-ac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	// Supply first and LED second, the opposite order to battery_leds: both ways of matching a
	// default trigger name have to work.
	ASSERT_NE(reg(ac), nullptr);
	EXPECT_STREQ(ac.psy->online_trig.name, "leds-ac-online");
	EXPECT_EQ(ac.psy->charging_trig.name, nullptr);
	// Registered after its trigger: it takes the trigger at once.
	test_led &online = follow("leds-ac-online");
	EXPECT_EQ(online.cdev.trigger, ac.psy->online_trig.trigger);
	ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
	power_supply_changed(ac.psy);
	settle();
	EXPECT_EQ(online.cdev.brightness, 255u);
	ac.values[POWER_SUPPLY_PROP_ONLINE] = 0;
	power_supply_changed(ac.psy);
	settle();
	EXPECT_EQ(online.cdev.brightness, 0u);
}

TEST_F(power_supply_core, thermal_zone_of_a_temperature)
{
	test_supply &bat =
		driver("hot-bat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_TEMP});
	// Supplies report tenths of a degree and thermal zones thousandths, so 253 must come back as
	// 253 * 100 = 25300.
	bat.values[POWER_SUPPLY_PROP_TEMP] = 253;
	ASSERT_NE(reg(bat), nullptr);
	ASSERT_NE(bat.psy->tzd, nullptr);
	EXPECT_STREQ(bat.psy->tzd->type, "hot-bat");
	EXPECT_EQ(bat.psy->tzd->mode, THERMAL_DEVICE_ENABLED);
	int t = 0;
	EXPECT_EQ(thermal_zone_get_temp(bat.psy->tzd, &t), 0);
	EXPECT_EQ(t, 25300);
	bat.errors[POWER_SUPPLY_PROP_TEMP] = -ENODATA;
	// The driver's error reaches the reader of the zone unchanged.
	EXPECT_EQ(thermal_zone_get_temp(bat.psy->tzd, &t), -ENODATA);
	unreg(bat);
	// The zone must go along with its supply, or a later read would call into a driver that has
	// left.
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("hot-bat")), -ENODEV);

	test_supply &cool = driver("no-zone", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_TEMP});
	// The temperature property alone would create a zone; this flag holds it back.
	cool.desc.no_thermal = true;
	ASSERT_NE(reg(cool), nullptr);
	EXPECT_EQ(cool.psy->tzd, nullptr);
	test_supply &plain = driver("no-temp", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	ASSERT_NE(reg(plain), nullptr);
	EXPECT_EQ(plain.psy->tzd, nullptr);
}

TEST_F(power_supply_core, zone_of_a_taken_name_fails_registration)
{
	// The zone takes its type from the supply's name, and these 21 characters are more than a type
	// can hold. The zone's error fails the whole registration, and the device already added has to
	// be removed again.
	test_supply &a = driver("abcdefghijklmnopqrstu", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_TEMP});
	EXPECT_EQ(PTR_ERR(power_supply_register(&parent, &a.desc, nullptr)), -EINVAL) << "a zone type too long";
	EXPECT_EQ(read("abcdefghijklmnopqrstu", "type"), "(none)") << "the device went again";
}

TEST_F(power_supply_core, powers_link)
{
	test_supply &ac = driver("powering", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	ASSERT_NE(reg(ac), nullptr);
	struct device other = {};
	device_initialize(&other);
	other.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&other, "powered"), 0);
	ASSERT_EQ(device_add(&other), 0);
	EXPECT_EQ(power_supply_powers(ac.psy, &other), 0);
	EXPECT_NE(ksysfs_node("class/power_supply/powering/powers"), nullptr);
	// The supply goes first, while the device its "powers" link points to still exists. It can't
	// wait for TearDown, because that device is a local of this test.
	unreg(ac);
	device_del(&other);
	put_device(&other);
}

// Supplies with device-tree nodes: "power-supplies" references.
class power_supply_tree : public PsyTest {
protected:
	oftest::Blob blob = oftest::load(DTB_BATTERIES);
	void SetUp() override
	{
		PsyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(blob), nullptr);
	}
	void TearDown() override
	{
		// Same order as in the battery tests: supplies before the tree whose nodes they were
		// registered with.
		PsyTest::TearDown();
		oftest::reset_tree();
	}
	struct power_supply_config node(const char *path)
	{
		// Leaves drv_data unset. reg() fills it in; a test that calls the core directly has to do
		// it itself.
		struct power_supply_config cfg = {};
		cfg.of_node = oftest::node_at(path);
		return cfg;
	}
};

TEST_F(power_supply_tree, supplied_from_in_reference_order)
{
	test_supply &usb = driver("usb-in", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	test_supply &ac = driver("ac-in", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	test_supply &bat = driver("fed", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	// The adapter registers before the USB supply, yet ends up second in supplied_from below: the
	// order is that of the node's references, not of registration.
	ASSERT_NE(reg(ac, node("/ac")), nullptr);
	struct power_supply_config cfg = node("/charger");
	cfg.drv_data = &bat;
	// One of the two referenced supplies is missing, so registration asks to be tried again later
	// instead of going on with a partial list. Direct call, as reg() expects success.
	EXPECT_EQ(PTR_ERR(power_supply_register(&parent, &bat.desc, &cfg)), -EPROBE_DEFER) << "usb-in is not there";
	ASSERT_NE(reg(usb, node("/usb")), nullptr);
	ASSERT_NE(reg(bat, node("/charger")), nullptr);
	ASSERT_EQ(bat.psy->num_supplies, 2u);
	EXPECT_STREQ(bat.psy->supplied_from[0], "usb-in");
	EXPECT_STREQ(bat.psy->supplied_from[1], "ac-in");
	usb.values[POWER_SUPPLY_PROP_ONLINE] = 1;
	EXPECT_EQ(power_supply_am_i_supplied(bat.psy), 1);
}

// Short of memory, a supply fed by others registers with all of them or
// not at all.
TEST_F(power_supply_tree, supplied_from_without_memory)
{
	test_supply &usb = driver("usb-in", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	test_supply &ac = driver("ac-in", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	test_supply &bat = driver("fed", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	// Both suppliers are present, so a missing one can't cause the failure and -ENOMEM is the one
	// error to expect.
	ASSERT_NE(reg(usb, node("/usb")), nullptr);
	ASSERT_NE(reg(ac, node("/ac")), nullptr);
	unsigned int failed = 0;
	// Runs through all 39 positions instead of stopping at the first success, because some
	// allocations may fail without failing the registration. Such a supply must then still have
	// both suppliers.
	for (unsigned long n = 1; n < 40; n++) {
		struct power_supply_config cfg = node("/charger");
		cfg.drv_data = &bat;
		struct power_supply *psy;
		{
			auto fail = ScopedAllocFailure::nth(n);
			psy = power_supply_register(&parent, &bat.desc, &cfg);
		}
		if (IS_ERR(psy)) {
			EXPECT_EQ(PTR_ERR(psy), -ENOMEM) << n;
			failed++;
			continue;
		}
		EXPECT_EQ(psy->num_supplies, 2u) << n;
		// Frees the name for the next round, which registers the same driver again; work queued
		// for this supply is then run before that.
		power_supply_unregister(psy);
		ktest_run_work();
	}
	// Guards the test itself: if the injection no longer hit the registration, the loop would pass
	// without having checked anything.
	EXPECT_GT(failed, 3u);
}

TEST_F(power_supply_tree, lookup_by_reference)
{
	struct device holder = {};
	device_initialize(&holder);
	holder.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&holder, "ac-holder"), 0);
	// The node belongs to the holder, the supply's parent, and the supply gets none of its own.
	// The lookup can therefore succeed only through the parent.
	holder.of_node = oftest::node_at("/ac");
	test_supply &ac = driver("ref-ac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	struct power_supply_config cfg = {};
	cfg.drv_data = &ac;
	ac.psy = power_supply_register(&holder, &ac.desc, &cfg);
	ASSERT_FALSE(IS_ERR(ac.psy));
	supplies.push_back(ac.psy);

	struct device_node *charger = oftest::node_at("/charger");
	// A missing property is an error pointer, while a reference that resolves to a node without a
	// registered supply gives null, as below. Callers have to test for both.
	EXPECT_EQ(PTR_ERR(power_supply_get_by_phandle(oftest::node_at("/ac"), "power-supplies")), -ENODEV);
	struct power_supply *got = power_supply_get_by_phandle(charger, "ac-supply");
	ASSERT_EQ(got, ac.psy) << "the supply whose parent has the node";
	power_supply_put(got);
	EXPECT_EQ(power_supply_get_by_phandle(charger, "power-supplies"), nullptr) << "usb's parent has no node";

	struct device user = {};
	device_initialize(&user);
	user.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&user, "psy-user"), 0);
	EXPECT_EQ(PTR_ERR(devm_power_supply_get_by_phandle(&user, "ac-supply")), -ENODEV) << "no node";
	user.of_node = charger;
	got = devm_power_supply_get_by_phandle(&user, "ac-supply");
	ASSERT_EQ(got, ac.psy);
	EXPECT_EQ(atomic_read(&ac.psy->use_cnt), 2);
	// Releasing the user's managed resources gives the use count back, from 2 to 1, without an
	// explicit put.
	devres_release_everything(&user);
	EXPECT_EQ(atomic_read(&ac.psy->use_cnt), 1);
	put_device(&user);
	// Unregistered here and not in TearDown, because its parent is a local device that ends with
	// this test.
	unreg(ac);
	put_device(&holder);
}

TEST_F(power_supply_tree, a_registration_that_succeeds_is_whole)
{
	// Each formatted name and managed record the registration makes fails once in turn: it
	// fails with -ENOMEM and leaves nothing, or (a failure it may shrug
	// off, such as an event's text) ends with the whole supply.
	for (int nth = 1; nth < 40; nth++) {
		// Both types, since each creates different triggers and the battery also parses a
		// description with tables, which adds allocations of its own.
		for (auto type : {POWER_SUPPLY_TYPE_BATTERY, POWER_SUPPLY_TYPE_MAINS}) {
			test_supply &t = driver("nomem", type, {POWER_SUPPLY_PROP_STATUS});
			struct power_supply_config cfg = node("/psy-liion");
			cfg.drv_data = &t;
			fail_nth_alloc = nth;
			struct power_supply *psy = power_supply_register(&parent, &t.desc, &cfg);
			// 0 means the chosen allocation was reached and refused. A position beyond the last
			// allocation leaves the counter positive, and then the registration has no excuse to
			// fail.
			bool injected = fail_nth_alloc == 0;
			// Disarms a counter that didn't run out, so that the checks and the cleanup aren't hit
			// by it.
			fail_nth_alloc = 0;
			if (IS_ERR(psy)) {
				EXPECT_TRUE(injected) << nth;
				EXPECT_EQ(PTR_ERR(psy), -ENOMEM) << nth;
				EXPECT_EQ(ksysfs_node("class/power_supply/nomem"), nullptr) << nth;
				continue;
			}
			// An allocation failure that registration survived must not show up as a missing part:
			// trigger names, description and its third table are checked as far as the type has
			// them.
			if (type == POWER_SUPPLY_TYPE_BATTERY) {
				EXPECT_NE(psy->charging_blink_full_solid_trig.name, nullptr) << nth;
				ASSERT_NE(psy->battery_info, nullptr) << nth;
				EXPECT_NE(psy->battery_info->ocv_table[2], nullptr) << nth;
			} else {
				EXPECT_NE(psy->online_trig.name, nullptr) << nth;
			}
			power_supply_unregister(psy);
			settle();
		}
	}
}

TEST_F(power_supply_tree, managed_registration)
{
	test_supply &ac = driver("devm-ac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
	struct power_supply_config cfg = {};
	cfg.drv_data = &ac;
	// Not added to supplies: the parent's managed resources own this one, and TearDown would
	// otherwise unregister it a second time.
	struct power_supply *psy = devm_power_supply_register(&parent, &ac.desc, &cfg);
	ASSERT_FALSE(IS_ERR(psy));
	EXPECT_NE(ksysfs_node("class/power_supply/devm-ac"), nullptr);
	devres_release_everything(&parent);
	EXPECT_EQ(ksysfs_node("class/power_supply/devm-ac"), nullptr);
	// The same name registers again, which shows that the release above removed the first supply
	// completely. This one is left to TearDown, which releases the parent's resources.
	psy = devm_power_supply_register_no_ws(&parent, &ac.desc, &cfg);
	ASSERT_FALSE(IS_ERR(psy));
	EXPECT_FALSE(device_can_wakeup(&psy->dev));
}

} // namespace
