// The device-managed regulator calls: what they obtain is on the device's
// resource list and goes when the list is released; failures leave
// nothing; early release finds its own record and warns about others.
#include "regulator_test.h"
#include "support/kboot.h"
#include "support/kwarn.h"

#include <zelvo/notifier.h>

using namespace regtest;

namespace {

class RegulatorDevres : public RegulatorTest {
protected:
	consumer_device cam{"cam"};
	fake_regulator a{"ra"}, b{"rb"}, c{"rc"};

	void SetUp() override
	{
		RegulatorTest::SetUp();
		for (fake_regulator *f : {&a, &b, &c}) {
			f->with_switch().switchable();
			reg(*f);
		}
		// Registration may have switched or set the fakes; clearing here lets a test compare the
		// trace with its own calls alone.
		fake_regulator::trace().clear();
	}
	void TearDown() override
	{
		// Managed handles must be given back before the regulators they point to are unregistered.
		// Tests that already released the list leave nothing here, and the call is then harmless.
		devres_release_everything(&cam.dev);
		for (fake_regulator *f : {&a, &b, &c})
			if (f->rdev)
				f->unreg();
		RegulatorTest::TearDown();
	}
	// Counts the nodes on the device's resource list without looking at their kind, so a test
	// compares totals: a call that failed must leave the number as it was.
	static size_t records(struct device *dev)
	{
		size_t n = 0;
		struct list_head *p;
		list_for_each(p, &dev->devres_head)
			n++;
		return n;
	}
};

TEST_F(RegulatorDevres, managed_consumers_go_with_the_device_or_early)
{
	// Announces the warning that putting an unmanaged handle raises further down.
	ktest_expect_warning("drivers/regulator/devres.cpp:");
	EXPECT_TRUE(IS_ERR(devm_regulator_get_optional(&cam.dev, "nowhere")));
	EXPECT_EQ(records(&cam.dev), 0u) << "a failed get leaves no record";

	struct regulator *r = devm_regulator_get(&cam.dev, "ra");
	ASSERT_FALSE(IS_ERR(r));
	struct regulator *x = devm_regulator_get_exclusive(&cam.dev, "rb");
	ASSERT_FALSE(IS_ERR(x));
	EXPECT_EQ(b.rdev->exclusive, 1);
	EXPECT_EQ(records(&cam.dev), 2u);
	// Drops both the handle and its record, so the later release of the list does not put it a
	// second time.
	devm_regulator_put(r);
	EXPECT_EQ(a.rdev->open_count, 0u) << "put early";
	EXPECT_EQ(records(&cam.dev), 1u);

	// A handle the wrappers did not make is not theirs to put.
	struct regulator *plain = get(&cam.dev, "rc");
	unsigned int warnings = ktest_warning_count();
	devm_regulator_put(plain);
	// The refused put warns once and leaves the handle open, which is why the plain regulator_put
	// below is still needed.
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(c.rdev->open_count, 1u);
	regulator_put(plain);

	// Only the exclusive handle on rb is left by now; releasing it also clears the exclusive mark
	// on the regulator.
	devres_release_everything(&cam.dev);
	EXPECT_EQ(b.rdev->open_count, 0u);
	EXPECT_EQ(b.rdev->exclusive, 0);
}

TEST_F(RegulatorDevres, get_enable_is_undone_disable_first)
{
	// Records two things in order, the consumer and then an action that disables it. Release runs
	// newest first, so the supply is switched off before its handle is put.
	ASSERT_EQ(devm_regulator_get_enable(&cam.dev, "ra"), 0);
	EXPECT_TRUE(a.on);
	EXPECT_EQ(devm_regulator_get_enable_optional(&cam.dev, "nowhere"), -ENODEV);
	// The get succeeds here and the enable fails, so the wrapper has to take back a handle it
	// already recorded. The total of 2 below belongs to ra alone.
	b.enable_result = -EIO;
	EXPECT_EQ(devm_regulator_get_enable(&cam.dev, "rb"), -EIO);
	EXPECT_EQ(b.rdev->open_count, 0u) << "put again after the failed enable";
	EXPECT_EQ(records(&cam.dev), 2u) << "the consumer and its disable action";

	devres_release_everything(&cam.dev);
	EXPECT_FALSE(a.on);
	EXPECT_EQ(a.rdev->open_count, 0u);
}

TEST_F(RegulatorDevres, bulk_get_enable_unwinds_a_failed_enable)
{
	static const char *const ids[] = {"ra", "rb", "rc"};
	// Failing the middle supply shows both sides of the unwinding: ra, enabled before it, is
	// switched off again, and rc never appears in the trace.
	b.enable_result = -EIO;
	EXPECT_EQ(devm_regulator_bulk_get_enable(&cam.dev, 3, ids), -EIO);
	EXPECT_EQ(fake_regulator::take_trace(), "ra on, ra off");
	for (fake_regulator *f : {&a, &b, &c})
		EXPECT_EQ(f->rdev->open_count, 0u) << f->name;

	// The same call now succeeds, which it could not do properly if the failed attempt had left
	// handles or enables behind.
	b.enable_result = 0;
	ASSERT_EQ(devm_regulator_bulk_get_enable(&cam.dev, 3, ids), 0);
	EXPECT_TRUE(a.on && b.on && c.on);
	devres_release_everything(&cam.dev);
	EXPECT_FALSE(a.on || b.on || c.on);
	for (fake_regulator *f : {&a, &b, &c})
		EXPECT_EQ(f->rdev->open_count, 0u) << f->name;
}

TEST_F(RegulatorDevres, bulk_records_are_found_by_their_array)
{
	static const struct regulator_bulk_entry wanted[] = {{"ra", 0, nullptr, 0}, {"rb", 0, nullptr, 0}};
	struct regulator_bulk_entry *got = nullptr;
	// The wrapper hands back a writable copy through got, because the consumer pointers have to be
	// stored somewhere and the template is const.
	ASSERT_EQ(devm_regulator_bulk_get_const(&cam.dev, 2, wanted, &got), 0);
	ASSERT_NE(got, wanted);
	EXPECT_EQ(wanted[0].consumer, nullptr) << "the constant array is not written";
	EXPECT_EQ(got[1].consumer->rdev, b.rdev);

	struct regulator_bulk_entry other[] = {{"rc", 0, nullptr, 0}};
	ASSERT_EQ(devm_regulator_bulk_get(&cam.dev, 1, other), 0);
	// The array's address is the key that selects the record. The copy itself is still readable
	// afterwards, with its consumer pointers cleared.
	devm_regulator_bulk_put(got);
	EXPECT_EQ(a.rdev->open_count, 0u);
	EXPECT_EQ(b.rdev->open_count, 0u);
	EXPECT_EQ(got[0].consumer, nullptr);
	EXPECT_EQ(c.rdev->open_count, 1u) << "the other array's record stays";

	struct regulator_bulk_entry failing[] = {{"ra", 0, nullptr, 0}, {"nowhere", 0, nullptr, 0}};
	// The record for other is still on the list, so the check compares with this count rather than
	// with zero.
	size_t before = records(&cam.dev);
	// The first entry is obtained and the second is not found, so ra has to be put again before
	// the error is returned.
	EXPECT_EQ(devm_regulator_bulk_get_exclusive(&cam.dev, 2, failing), -ENODEV);
	EXPECT_EQ(records(&cam.dev), before);
	EXPECT_EQ(a.rdev->open_count, 0u);
}

TEST_F(RegulatorDevres, a_failed_alias_of_a_set_leaves_none_of_it)
{
	consumer_device codec("codec");
	static const char *const ids[] = {"v1", "v2", "v3", "v4"};
	static const char *const to[] = {"ra", "rb", "rc", "ra"};
	// Taken by hand beforehand so that the third of the four aliases collides, after v1 and v2
	// have been made.
	ASSERT_EQ(regulator_register_supply_alias(&cam.dev, "v3", &codec.dev, "rc"), 0);

	EXPECT_EQ(devm_regulator_bulk_register_supply_alias(&cam.dev, ids, &codec.dev, to, 4), -EEXIST);
	EXPECT_TRUE(logged("Failed to create supply alias v3,cam -> rc,codec")) << log.joined();
	EXPECT_EQ(records(&cam.dev), 0u);
	// v1 and v2 are free again.
	ASSERT_EQ(regulator_register_supply_alias(&cam.dev, "v1", &codec.dev, "ra"), 0);
	ASSERT_EQ(regulator_register_supply_alias(&cam.dev, "v2", &codec.dev, "ra"), 0);
	// Clears v3, the blocker, along with the two probes, so that the whole set can be registered
	// next.
	for (const char *id : {"v1", "v2", "v3"})
		regulator_unregister_supply_alias(&cam.dev, id);

	ASSERT_EQ(devm_regulator_bulk_register_supply_alias(&cam.dev, ids, &codec.dev, to, 4), 0);
	// A refused duplicate proves that the managed alias is in place; the same call succeeding
	// after the release proves that it is gone.
	EXPECT_EQ(regulator_register_supply_alias(&cam.dev, "v4", &codec.dev, "ra"), -EEXIST);
	devres_release_everything(&cam.dev);
	EXPECT_EQ(regulator_register_supply_alias(&cam.dev, "v4", &codec.dev, "ra"), 0) << "released with the device";
	regulator_unregister_supply_alias(&cam.dev, "v4");
}

int events_seen;
int count_event(struct notifier_block *, unsigned long, void *)
{
	events_seen++;
	return NOTIFY_OK;
}

TEST_F(RegulatorDevres, notifiers_and_registrations_are_undone)
{
	ktest_expect_warning("drivers/regulator/devres.cpp:");
	struct notifier_block nb = {};
	nb.notifier_call = count_event;
	struct regulator *r = devm_regulator_get(&cam.dev, "ra");
	ASSERT_FALSE(IS_ERR(r));
	ASSERT_EQ(devm_regulator_register_notifier(r, &nb), 0);
	// Reset just before the step under test, so the count covers only events from this enable.
	events_seen = 0;
	ASSERT_EQ(regulator_enable(r), 0);
	EXPECT_GT(events_seen, 0);
	devm_regulator_unregister_notifier(r, &nb);
	events_seen = 0;
	ASSERT_EQ(regulator_disable(r), 0);
	EXPECT_EQ(events_seen, 0);
	unsigned int warnings = ktest_warning_count();
	// The record went with the first call, so this one finds no match and warns instead of
	// touching the notifier chain.
	devm_regulator_unregister_notifier(r, &nb);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "nothing left to unregister";

	// A managed regulator leaves the class with its provider's resources.
	consumer_device chip("chip"), other("other");
	chip.dev.driver = &bound;
	fake_regulator d{"rd"};
	d.config.dev = &chip.dev;
	// Registers through the managed call instead of the fixture's reg(), so the regulator belongs
	// to the resource list of chip.
	struct regulator_dev *rdev = devm_regulator_register(&chip.dev, &d.desc, &d.config);
	ASSERT_FALSE(IS_ERR(rdev));
	struct regulator *h = regulator_get_optional(&other.dev, "rd");
	ASSERT_FALSE(IS_ERR(h));
	// The handle has to go first: the release below unregisters the regulator, which must not be
	// open then.
	regulator_put(h);
	devres_release_everything(&chip.dev);
	// The optional get reports a missing supply as an error, so it can serve as a test for
	// presence.
	EXPECT_TRUE(IS_ERR(regulator_get_optional(&other.dev, "rd")));
	chip.dev.driver = nullptr;
}

} // namespace
