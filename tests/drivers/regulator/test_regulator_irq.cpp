// The error-interrupt helper on a line of the fake interrupt controller:
// events notified and latched, the line kept off while the fault lasts and
// re-checked by recovery work on the test clock, off regulators skipped,
// unreadable status counted up to the rescue or the protective shutdown.
#include <memory>
#include <unistd.h>

#include "regulator_test.h"
#include "sim/fake_pic.h"
#include "support/kboot.h"
#include "support/kwarn.h"

#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/notifier.h>
#include <zelvo/reboot.h>

using namespace regtest;

namespace {

// The line's number within the fake controller; the fixture maps it to the interrupt number that
// the helper is given.
constexpr unsigned int HW = 2;

// What the driver's operations see and answer.
struct chip_state {
	// Shared between the tests, which set the answers, and the callbacks, which read them and
	// count their calls. SetUp replaces the whole object, so nothing carries over.
	fake_pic *pic = nullptr;
	int map_result = 0;
	unsigned long mask = 1;
	int maps = 0, dies = 0, die_result = 0;
	std::vector<int> reenable_answers;
	int reenables = 0;
	std::vector<unsigned long> reenable_at;
};
chip_state chip;

// Stands for a driver's status read. Bit 0 of the mask says that the helper's first regulator is
// affected, and entry 0 carries its error and event. On a map_result other than 0 it leaves mask
// and entry alone.
int map_event(int, struct regulator_irq_state *rid, unsigned long *dev_mask)
{
	chip.maps++;
	// Reading the status clears the chip's request.
	chip.pic->drop(HW);
	if (chip.map_result)
		return chip.map_result;
	*dev_mask = chip.mask;
	rid->entries[0].errors = REGULATOR_ERROR_OVER_CURRENT;
	rid->entries[0].notifications = REGULATOR_EVENT_OVER_CURRENT;
	return 0;
}
// Plays back the prepared answers by call number and reports 0, fault gone, once they run out. The
// time of each call is kept so that a test can check the spacing.
int reenable(struct regulator_irq_state *)
{
	int i = chip.reenables++;
	chip.reenable_at.push_back((unsigned long)jiffies);
	return i < (int)chip.reenable_answers.size() ? chip.reenable_answers[i] : 0;
}
int die(struct regulator_irq_state *)
{
	chip.dies++;
	return chip.die_result;
}

unsigned long events;
// Collects event bits with OR, so a test sees which kinds arrived but not how often.
int note_event(struct notifier_block *, unsigned long ev, void *)
{
	events |= ev;
	return NOTIFY_OK;
}

class RegulatorIrq : public RegulatorTest {
protected:
	std::unique_ptr<fake_pic> pic;
	unsigned int irq = 0;
	consumer_device pmic{"pmic"};
	consumer_device cam{"cam"};
	fake_regulator ldo{"ldo"};
	struct regulator *r = nullptr;
	struct notifier_block nb = {};
	struct regulator_irq_params params = {};

	void SetUp() override
	{
		RegulatorTest::SetUp();
		pic = std::make_unique<fake_pic>(0xf0600000, 8);
		// Level flow: the line must be dropped by the status read, or it would be pending again as
		// soon as it is unmasked.
		pic->flow = handle_level_irq;
		irq = irq_create_mapping(pic->domain, HW);
		ASSERT_GT(irq, 0u);
		pic->type[HW] = 1;
		chip = chip_state();
		chip.pic = pic.get();
		events = 0;

		ldo.with_switch().switchable();
		// The regulator counts as on, so tests using skip_off have to turn it off themselves.
		ldo.on = true;
		reg(ldo);
		r = get(&cam.dev, "ldo");
		nb.notifier_call = note_event;
		ASSERT_EQ(regulator_register_notifier(r, &nb), 0);

		params.name = "ldo-fault";
		params.map_event = map_event;
		params.data = &chip;
	}
	void TearDown() override
	{
		// The helper goes first because it holds the interrupt and the regulator. Queued work then
		// gets a chance to finish, the notifier leaves before its handle is put, and the
		// controller is destroyed last.
		devres_release_everything(&pmic.dev);
		ktest_run_tasks();
		regulator_unregister_notifier(r, &nb);
		regulator_put(r);
		ldo.unreg();
		pic.reset();
		RegulatorTest::TearDown();
	}
	// Registers on the device's resource list, so TearDown cancels it. The regulator array is a
	// local and is only needed during the call.
	void *helper(int common_errs = REGULATOR_ERROR_OVER_CURRENT)
	{
		struct regulator_dev *rdevs[] = {ldo.rdev};
		void *h = devm_regulator_irq_helper(&pmic.dev, &params, (int)irq, 0, common_errs, nullptr, rdevs, 1);
		EXPECT_FALSE(IS_ERR(h)) << PTR_ERR(h);
		return h;
	}
	// The chip raises its line; the handler thread runs.
	void interrupt()
	{
		// Raising alone only queues the threaded part; its effects can be checked after the tasks
		// have run.
		pic->raise(HW);
		ktest_run_tasks();
	}
	unsigned int error_flags()
	{
		unsigned int flags = 0;
		regulator_get_error_flags(r, &flags);
		return flags;
	}
	// The descriptor's depth counts nested disables, so 0 means that the line is enabled.
	bool line_disabled() { return irq_desc_lookup(irq)->depth > 0; }
};

TEST_F(RegulatorIrq, a_lasting_fault_keeps_the_line_off_until_recovery_sees_it_gone)
{
	params.irq_off_ms = 1000;
	params.reenable = reenable;
	// Any answer other than 0 keeps the fault alive, so the third check, which runs past the list,
	// is the one that ends it.
	chip.reenable_answers = {2, 2}; // present at the first two checks
	helper();
	EXPECT_TRUE(ldo.rdev->errors_latched);

	unsigned long raised = jiffies;
	interrupt();
	EXPECT_EQ(chip.maps, 1);
	EXPECT_EQ(events, (unsigned long)REGULATOR_EVENT_OVER_CURRENT);
	EXPECT_EQ(error_flags(), (unsigned int)REGULATOR_ERROR_OVER_CURRENT);
	EXPECT_TRUE(line_disabled());

	// The clock in 100 ms steps until the line is on again (6 s at most).
	unsigned long enabled_at = 0;
	// Ten ticks are 100 ms, so 1000 ms are 100 ticks. The bound of 60 steps makes a line that
	// stays off fail the test instead of hanging it.
	for (int step = 0; step < 60 && !enabled_at; step++) {
		ktest_tick(10);
		ktest_run_tasks();
		// Up to the third check neither the line nor the latched error may change; the step in
		// which recovery succeeds is left out.
		if (chip.reenables < 3) {
			EXPECT_TRUE(line_disabled()) << "the fault is still there";
			EXPECT_EQ(error_flags(), (unsigned int)REGULATOR_ERROR_OVER_CURRENT)
				<< "the reported error stays latched";
		}
		if (!line_disabled())
			enabled_at = jiffies;
	}
	ASSERT_NE(enabled_at, 0ul) << "never enabled again";
	EXPECT_EQ(chip.reenables, 3);
	for (size_t i = 1; i < chip.reenable_at.size(); i++)
		EXPECT_GE(chip.reenable_at[i] - chip.reenable_at[i - 1], 100ul) << "rechecked after irq_off_ms";
	// Three checks, 100 ticks apart, put the earliest re-enable at 300 ticks; a fourth period
	// would reach 400.
	EXPECT_GE(enabled_at - raised, 300ul);
	EXPECT_LT(enabled_at - raised, 400ul) << "on again after about 3 s";
	// Recovery clears the latched error together with enabling the line.
	EXPECT_EQ(error_flags(), 0u);

	// The line works again.
	events = 0;
	interrupt();
	EXPECT_EQ(chip.maps, 2);
	EXPECT_EQ(events, (unsigned long)REGULATOR_EVENT_OVER_CURRENT);
}

TEST_F(RegulatorIrq, events_of_regulators_that_are_off_are_skipped)
{
	params.skip_off = true;
	helper();
	// The thread handler is called directly with its own cookie, because its return value is what
	// this test checks and interrupt() does not show it.
	struct irqaction *action = irq_desc_lookup(irq)->action;
	ASSERT_NE(action, nullptr);
	EXPECT_TRUE(action->flags & IRQREQ_ONESHOT);
	EXPECT_STREQ(action->name, "ldo-fault");

	ldo.on = false;
	// The map reports a fault, yet nothing is notified or latched, and the interrupt is reported
	// as not ours.
	EXPECT_EQ(action->thread_handler((int)irq, action->cookie), IRQ_RET_NONE);
	EXPECT_EQ(events, 0ul);
	EXPECT_EQ(error_flags(), 0u);

	ldo.on = true;
	EXPECT_EQ(action->thread_handler((int)irq, action->cookie), IRQ_RET_HANDLED);
	EXPECT_EQ(events, (unsigned long)REGULATOR_EVENT_OVER_CURRENT);
	EXPECT_FALSE(line_disabled()) << "without irq_off_ms the line stays on";

	// Neither an empty mask nor a map error is handled.
	chip.mask = 0;
	EXPECT_EQ(action->thread_handler((int)irq, action->cookie), IRQ_RET_NONE);
	chip.map_result = -EIO;
	EXPECT_EQ(action->thread_handler((int)irq, action->cookie), IRQ_RET_NONE);
}

TEST_F(RegulatorIrq, unreadable_status_beyond_the_fatal_count_calls_die)
{
	// Up to three failed reads in a row are tolerated; the callback runs when the count exceeds
	// the limit, so on the fourth.
	params.fatal_count = 3;
	params.die = die;
	chip.map_result = REGULATOR_ERROR_RETRY;
	helper();
	for (int i = 0; i < 3; i++)
		interrupt();
	EXPECT_EQ(chip.maps, 3);
	EXPECT_EQ(chip.dies, 0);
	interrupt();
	EXPECT_EQ(chip.dies, 1) << "the fourth failed read";

	// A good read starts the count again.
	chip.map_result = 0;
	// The three failures that follow would pass the limit if the earlier ones still counted.
	interrupt();
	chip.map_result = REGULATOR_ERROR_RETRY;
	for (int i = 0; i < 3; i++)
		interrupt();
	EXPECT_EQ(chip.dies, 1);
}

// A lambda that captures nothing is needed for the C callback, so the fixture's log is reached
// through this pointer.
KlogCapture *shutdown_log;

TEST_F(RegulatorIrq, without_die_the_system_is_shut_down)
{
	// This style starts the test binary afresh for the child instead of only forking, which
	// matters when the parent may have other threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// No die callback is set, so the fourth failed read falls through to the shutdown. The child
	// exits with 0 on either path, whether or not the notifier runs, so the message on stderr
	// decides the result.
	EXPECT_EXIT(
		{
			// The fixture's provider has no platform driver to shut down.
			provider->dev.driver = nullptr;
			static struct notifier_block on_power_off = {};
			shutdown_log = &log;
			on_power_off.notifier_call = [](struct notifier_block *, unsigned long, void *) {
				// Before the machine step: a worker's exit would upset the leak check.
				fprintf(stderr, "%s\n", shutdown_log->joined().c_str());
				fflush(stderr);
				// Ends the child at once, without destructors or exit handlers, so the return
				// below is not reached.
				_exit(0);
				return NOTIFY_DONE;
			};
			register_reboot_notifier(&on_power_off);
			params.fatal_count = 3;
			chip.map_result = REGULATOR_ERROR_RETRY;
			helper();
			for (int i = 0; i < 4; i++)
				interrupt();
			fprintf(stderr, "%s\n", log.joined().c_str());
			fflush(stderr);
			_exit(0);
		},
		testing::ExitedWithCode(0),
		"HARDWARE PROTECTION shutdown \\(Regulator failure. Retry count exceeded\\)");
}

TEST_F(RegulatorIrq, bad_requests_are_refused)
{
	struct regulator_dev *rdevs[] = {ldo.rdev};
	struct regulator_irq_params p = params;
	// An empty regulator list is refused; the cases after it each break one other requirement: the
	// parameters, the map callback and the name.
	EXPECT_EQ(regulator_irq_helper(&pmic.dev, &p, (int)irq, 0, 1, nullptr, rdevs, 0), ERR_PTR(-EINVAL));
	EXPECT_EQ(regulator_irq_helper(&pmic.dev, nullptr, (int)irq, 0, 1, nullptr, rdevs, 1), ERR_PTR(-EINVAL));
	p.map_event = nullptr;
	EXPECT_EQ(regulator_irq_helper(&pmic.dev, &p, (int)irq, 0, 1, nullptr, rdevs, 1), ERR_PTR(-EINVAL));
	// Starts again from good parameters, so that the missing name is the only thing wrong.
	p = params;
	p.name = nullptr;
	EXPECT_EQ(regulator_irq_helper(&pmic.dev, &p, (int)irq, 0, 1, nullptr, rdevs, 1), ERR_PTR(-EINVAL));

	// A line nobody can have.
	void *h = regulator_irq_helper(&pmic.dev, &params, 4000, 0, 1, nullptr, rdevs, 1);
	EXPECT_TRUE(IS_ERR(h));
	EXPECT_TRUE(logged("Failed to request IRQ 4000")) << log.joined();
	// Cancelling accepts both no handle pointer and a pointer to an empty handle, and does
	// nothing.
	regulator_irq_helper_cancel(nullptr);
	void *none = nullptr;
	regulator_irq_helper_cancel(&none);
}

TEST_F(RegulatorIrq, the_simple_map_takes_one_regulator_with_one_error)
{
	ktest_expect_warning("drivers/regulator/irq_helpers.cpp:");
	struct {
		int possible;
		unsigned long errors, notifications;
	} cases[] = {
		{REGULATOR_ERROR_OVER_TEMP, 0x20, 0x10},
		{REGULATOR_ERROR_UNDER_VOLTAGE, 0x2, 0x1},
		{REGULATOR_ERROR_OVER_TEMP_WARN, 0x200, 0x10000},
	};
	// With one regulator and one possible error there is nothing to read from the chip: the helper
	// marks bit 0 and translates the error to its event, for example 0x20 to 0x10.
	for (auto &c : cases) {
		struct regulator_err_entry e = {};
		e.possible_errors = c.possible;
		struct regulator_irq_state rid = {&e, 1, nullptr};
		unsigned long mask = 0;
		EXPECT_EQ(regulator_irq_map_event_simple(0, &rid, &mask), 0);
		EXPECT_EQ(mask, 1ul);
		EXPECT_EQ(e.errors, c.errors);
		EXPECT_EQ(e.notifications, c.notifications);
	}
	struct regulator_err_entry e = {};
	e.possible_errors = REGULATOR_ERROR_OVER_TEMP | REGULATOR_ERROR_FAIL;
	struct regulator_irq_state rid = {&e, 1, nullptr};
	unsigned long mask = 0;
	unsigned int warnings = ktest_warning_count();
	// The call still returns 0, so the warning and the empty error field are what tells a caller
	// that nothing was mapped.
	EXPECT_EQ(regulator_irq_map_event_simple(0, &rid, &mask), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "two errors cannot be told apart";
	EXPECT_EQ(e.errors, 0ul);
}

} // namespace
