// Coupled regulators: couplers accepting or refusing a set, the set
// forming as its members register and coming apart as they go, and
// balancing that moves the set without exceeding its spread.
#include "regulator_test.h"

using namespace regtest;

namespace {

// Takes regulators that may be off, when a test asks it to.
bool permissive_on;
// attach answers 0 to take a regulator and 1 to pass on it. While permissive_on is false it
// passes, so the default coupler gives the verdict, as the messages in the first test show.
struct regulator_coupler permissive = {
	.list = LIST_HEAD_INIT(permissive.list),
	.attach = [](struct regulator_coupler *, struct regulator_dev *) { return permissive_on ? 0 : 1; },
	.detach = nullptr,
	.balance = nullptr,
};

class RegulatorCoupling : public RegulatorTest {
protected:
	oftest::Blob coupled = oftest::load(DTB_COUPLED);
	consumer_device cam{"cam"};
	// One spread per coupling: rt, ru and rv each have two partners.
	int spread[2] = {100000, 100000};
	fake_regulator a{"ra"}, b{"rb"};

	static void SetUpTestSuite()
	{
		RegulatorTest::SetUpTestSuite();
		static bool added;
		// Suite set-up can run again in one process, for instance under gtest's repeat option; the
		// flag keeps the same static list node from being added twice.
		if (!added)
			regulator_coupler_add(&permissive);
		added = true;
	}
	void SetUp() override
	{
		RegulatorTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(coupled), nullptr);
		// A global outlives the fixture: without this, a test that turns it on would change which
		// coupler later tests get.
		permissive_on = false;
	}
	void TearDown() override
	{
		for (fake_regulator *f : {&a, &b})
			if (f->rdev)
				f->unreg();
		RegulatorTest::TearDown();
	}
	// An always-on rail of 800000 .. 1400000 in steps of 50000, on at 1000000.
	void rail(fake_regulator &f, const char *path)
	{
		f.with_switch().with_selectors({800000, 850000, 900000, 950000, 1000000, 1050000, 1100000, 1150000,
						1200000, 1250000, 1300000, 1350000, 1400000});
		f.voltage_range(800000, 1400000);
		f.init.constraints.always_on = 1;
		f.init.constraints.max_spread = spread;
		f.config.of_node = node(path);
		// Index into the list above: 800000 + 4 * 50000 = 1000000.
		f.sel = 4;
		f.on = true;
	}
	// Calls the balancing step directly rather than through a consumer, so the group's locks have
	// to be taken here and dropped again before returning the result.
	static int balance(fake_regulator &f)
	{
		struct ww_context ww_ctx;
		rdev_lock_group(f.rdev, &ww_ctx);
		int ret = rdev_balance_voltage(f.rdev, REGULATOR_STATE_RUNNING);
		rdev_unlock_group(f.rdev, &ww_ctx);
		return ret;
	}
};

TEST_F(RegulatorCoupling, the_default_coupler_takes_only_pairs_of_always_on_rails)
{
	fake_regulator t{"rt"};
	rail(t, "/rt");
	EXPECT_EQ(t.reg(&provider->dev), -EPERM);
	EXPECT_TRUE(logged("rt: Voltage balancing for multiple regulator couples is unimplemented"));

	rail(a, "/ra");
	// Overrides what rail() has just set. A pair is an acceptable size, so the refusal comes from
	// this change.
	a.init.constraints.always_on = 0;
	a.switchable();
	EXPECT_EQ(a.reg(&provider->dev), -ENOTSUPP);
	EXPECT_TRUE(logged("ra: Coupling of a non always-on regulator is unimplemented"));
	EXPECT_EQ(a.rdev, nullptr);
}

TEST_F(RegulatorCoupling, a_set_forms_as_its_members_register_and_parts_as_they_go)
{
	rail(a, "/ra");
	rail(b, "/rb");
	reg(a);
	EXPECT_EQ(a.rdev->coupling.member_count, 2);
	// The count includes the rail itself: two members are described, one is resolved.
	EXPECT_EQ(a.rdev->coupling.resolved_count, 1);
	EXPECT_EQ(regulator_get(&cam.dev, "ra"), ERR_PTR(-EPROBE_DEFER)) << "its partner is missing";
	EXPECT_EQ(balance(a), -EPERM);
	EXPECT_TRUE(logged("ra: Not all coupled regulators registered"));

	reg(b);
	EXPECT_EQ(a.rdev->coupling.resolved_count, 2);
	EXPECT_EQ(b.rdev->coupling.resolved_count, 2);
	EXPECT_EQ(a.rdev->coupling.members[1], b.rdev);
	EXPECT_EQ(b.rdev->coupling.members[1], a.rdev);
	struct regulator *r = get(&cam.dev, "ra");
	regulator_put(r);

	b.unreg();
	EXPECT_EQ(a.rdev->coupling.resolved_count, 1);
	EXPECT_EQ(a.rdev->coupling.members[1], nullptr);
	// The same message was logged before rb registered; without clearing, the last check would
	// pass on the old line.
	log.clear();
	EXPECT_EQ(balance(a), -EPERM);
	EXPECT_TRUE(logged("ra: Not all coupled regulators registered"));
}

TEST_F(RegulatorCoupling, a_rising_set_alternates_within_its_spread)
{
	rail(a, "/ra");
	rail(b, "/rb");
	reg(a);
	reg(b);
	fake_regulator::trace().clear();
	struct regulator *r = get(&cam.dev, "ra");

	// Both rails start at 1000000 and may differ by 100000, so ra cannot jump by 300000. rb leads
	// by one spread, the rails take turns, and rb stops at 1200000, one spread below the request.
	EXPECT_EQ(regulator_set_voltage(r, 1300000, 1300000), 0);
	// 1100000, 1200000, 1200000, 1300000.
	EXPECT_EQ(fake_regulator::take_trace(), "rb sel 6, ra sel 8, rb sel 8, ra sel 10");
	EXPECT_EQ(regulator_get_voltage(r), 1300000);

	// Beyond what the partner can follow within the spread.
	EXPECT_EQ(regulator_set_voltage(r, 1400000, 1400000), 0);
	// From ra 1300000 and rb 1200000, rb rises to 1300000 and then ra to 1400000: the gap is 0,
	// then 100000.
	EXPECT_EQ(fake_regulator::take_trace(), "rb sel 10, ra sel 12");
	regulator_put(r);
}

TEST_F(RegulatorCoupling, a_partner_that_is_off_does_not_hold_a_request_back)
{
	// Has to be set before the rails register, since the coupler is already chosen when reg()
	// returns.
	permissive_on = true;
	fake_regulator c{"rc"}, d{"rd"};
	rail(c, "/rc");
	rail(d, "/rd");
	c.init.constraints.always_on = 0;
	d.init.constraints.always_on = 0;
	d.on = false;
	reg(c);
	reg(d);
	EXPECT_EQ(c.rdev->coupling.coupler, &permissive);
	fake_regulator::trace().clear();
	struct regulator *r = get(&cam.dev, "rc");

	// A jump of 300000, three times the spread, which the trace shows as a single write.
	EXPECT_EQ(regulator_set_voltage(r, 1300000, 1300000), 0);
	EXPECT_EQ(fake_regulator::take_trace(), "rc sel 10") << "in one step; the partner that is off stays";
	regulator_put(r);
	// c and d are local to this test, so TearDown does not reach them.
	d.unreg();
	c.unreg();
}

} // namespace
