/*
 * Checks the run-once helpers in two forms: one runs its section with interrupts off, the other
 * under a mutex. The tests enter both through the DO_ONCE macros and through the start/done pairs
 * underneath, which are given a local flag and key. A finished section sets its flag at once, but
 * its static key is switched off later by queued work. Calling ktest_run_work() therefore moves a
 * test from the first state to the second, and a repeat run must be refused in both.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/once.h>
#include <zelvo/irqflags.h>
#include <zelvo/mutex.h>
#include <zelvo/workqueue.h>

namespace {

int runs;
bool irqs_off_inside, mutex_held_inside;

void section(int add)
{
	runs += add;
	irqs_off_inside = irqs_disabled();
}

void sleepable_section(int add)
{
	runs += add;
	mutex_held_inside = mutex_is_locked(&once_sleepable_mutex);
}

// Repeated calls must go through one expansion of the macro, so it sits in a function that the
// test can call again.
bool site() { return DO_ONCE(section, 1); }
bool sleepable_site() { return DO_ONCE_SLEEPABLE(sleepable_section, 10); }

struct once_fixture : ::testing::Test {
	void SetUp() override
	{
		ktest_boot();
		// Runs work left by an earlier test, so that later return values count only what the test
		// itself queued.
		ktest_run_work();
		static_key_initialized = true;
	}
};

} // namespace

TEST_F(once_fixture, section_runs_once_with_interrupts_off)
{
	runs = 0;
	EXPECT_TRUE(site());
	EXPECT_TRUE(irqs_off_inside);
	EXPECT_FALSE(irqs_disabled()) << "restored after the section";
	EXPECT_FALSE(site()) << "done before the key is off";
	EXPECT_EQ(ktest_run_work(), 1u) << "the switch-off is deferred work";
	EXPECT_FALSE(site());
	EXPECT_EQ(runs, 1);

	EXPECT_TRUE(sleepable_site());
	EXPECT_TRUE(mutex_held_inside);
	EXPECT_FALSE(mutex_is_locked(&once_sleepable_mutex));
	EXPECT_FALSE(sleepable_site());
	ktest_run_work();
	EXPECT_FALSE(sleepable_site());
	// 1 from section() plus 10 from sleepable_section(); a second run of either would give 12 or
	// 21.
	EXPECT_EQ(runs, 11);
}

TEST_F(once_fixture, key_switched_off_by_the_work)
{
	for (bool sleepable : {false, true}) {
		bool done = false;
		struct static_key key = STATIC_KEY_INIT_TRUE;
		unsigned long flags;
		if (sleepable) {
			ASSERT_TRUE(__do_once_sleepable_start(&done));
			__do_once_sleepable_done(&done, &key, nullptr);
			// A start that returns false is not paired with a done call.
			EXPECT_FALSE(__do_once_sleepable_start(&done));
		} else {
			ASSERT_TRUE(__do_once_start(&done, &flags));
			__do_once_done(&done, &key, &flags, nullptr);
			EXPECT_FALSE(__do_once_start(&done, &flags));
		}
		EXPECT_TRUE(done);
		EXPECT_EQ(static_key_count(&key), 1);
		ktest_run_work();
		EXPECT_EQ(static_key_count(&key), 0);
		EXPECT_FALSE(static_key_enabled(&key));
	}
}

TEST_F(once_fixture, allocation_failure_keeps_the_key_on)
{
	bool done = false;
	struct static_key key = STATIC_KEY_INIT_TRUE;
	unsigned long flags;
	ASSERT_TRUE(__do_once_start(&done, &flags));
	{
		// The failure covers only the done call, which then cannot queue its work: nothing runs,
		// and the key stays at 1.
		auto fail = ScopedAllocFailure::all();
		__do_once_done(&done, &key, &flags, nullptr);
	}
	EXPECT_EQ(ktest_run_work(), 0u);
	EXPECT_EQ(static_key_count(&key), 1);
	EXPECT_FALSE(__do_once_start(&done, &flags)) << "done still prevents a second run";
}

TEST_F(once_fixture, switch_off_before_static_keys_warns)
{
	ktest_expect_warning("kernel/jump_label.cpp:");
	KlogCapture log;
	static_key_initialized = false;
	struct static_key key = STATIC_KEY_INIT_TRUE;
	static_key_disable(&key);
	static_key_initialized = true;
	EXPECT_EQ(static_key_count(&key), 0) << "the key is still switched off";
	EXPECT_TRUE(log.contains("static_key_disable(): static key '")) << log.joined();
	EXPECT_TRUE(log.contains("' used before call to jump_label_init()"));

	// A count above 1 is left alone with a warning.
	unsigned int before = ktest_warning_count();
	struct static_key two = {ATOMIC_INIT(2)};
	static_key_disable(&two);
	EXPECT_EQ(static_key_count(&two), 2);
	EXPECT_EQ(ktest_warning_count() - before, 1u);
}

TEST_F(once_fixture, key_already_off_is_fatal)
{
	ktest_expect_warning("lib/once.cpp:");
	bool done = false;
	struct static_key key = STATIC_KEY_INIT_TRUE;
	unsigned long flags;
	ASSERT_TRUE(__do_once_start(&done, &flags));
	__do_once_done(&done, &key, &flags, nullptr);
	// A second record for the same key: the first switches it off.
	done = false;
	// With the flag cleared by hand, start succeeds again and a second work item is queued for the
	// same key. The first item takes the count from 1 to 0, and the second finds the key already
	// off.
	ASSERT_TRUE(__do_once_start(&done, &flags));
	__do_once_done(&done, &key, &flags, nullptr);
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([] { ktest_run_work(); }, &msg));
	local_irq_enable();
	EXPECT_EQ(static_key_count(&key), 0);
}
