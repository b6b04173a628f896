/*
 * Checks a reference counter that counts per CPU while it is live and in one atomic counter once
 * it is switched or killed. In per-CPU mode the atomic count carries a bias of 0x80000000, which
 * keeps it from reaching zero early. A switch to atomic takes a reference of its own; when the
 * grace period ends, the per-CPU sum is added, the bias removed and that reference dropped. The
 * tests trigger this step with rcu_test_end_grace_period() and read the mode from the low two bits
 * of percpu_count_ptr. The callbacks record into globals that the fixture resets.
 */
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/percpu-refcount.h>
#include <zelvo/gfp.h>
#include <zelvo/irqflags.h>

namespace {

int releases, confirms;
// Keeps the order of the callbacks, which the two counters cannot show.
std::vector<std::string> events;

void release_fn(struct percpu_ref *ref)
{
	releases++;
	events.push_back("release");
}

void confirm_fn(struct percpu_ref *ref)
{
	confirms++;
	events.push_back("confirm");
}

struct pref : ::testing::Test {
	struct percpu_ref ref = {};
	void SetUp() override
	{
		ktest_boot();
		releases = confirms = 0;
		events.clear();
	}
	void TearDown() override
	{
		// A pending switch still uses the counter, so it has to finish before exit frees it.
		rcu_test_end_grace_period();
		percpu_ref_exit(&ref);
	}
	// Valid only while ref.data exists; percpu_ref_exit() sets it to null.
	int count() const { return atomic_read(&ref.data->count); }
	unsigned long mode() const { return ref.percpu_count_ptr & 3; }
	// Clears the mode bits to get the address, so it must not be called once the per-CPU counter
	// has been freed.
	unsigned long percpu() const { return *(unsigned long *)(ref.percpu_count_ptr & ~3UL); }
};

} // namespace

TEST_F(pref, kill_switches_after_a_grace_period_and_releases_once)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
	EXPECT_EQ((u32)count(), 0x80000001u);
	EXPECT_EQ(mode(), 0u);

	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_put(&ref);
	EXPECT_EQ(percpu(), 2u) << "per-CPU mode counts in the per-CPU counter";
	EXPECT_EQ((u32)count(), 0x80000001u);

	percpu_ref_kill_and_confirm(&ref, confirm_fn);
	EXPECT_EQ(mode(), PERCPU_REF_MODE_ATOMIC_DEAD);
	EXPECT_EQ(confirms, 0) << "confirmation waits for the grace period";
	// The kill drops the initial reference and the switch adds its own, so the number is the same
	// as before.
	EXPECT_EQ((u32)count(), 0x80000001u) << "bias + the switch's own reference";
	EXPECT_FALSE(percpu_ref_is_zero(&ref));

	rcu_test_end_grace_period();
	EXPECT_EQ(confirms, 1);
	// 0x80000001 plus 2 from the per-CPU counter, less the bias, is 3; dropping the switch's own
	// reference leaves 2.
	EXPECT_EQ(count(), 2) << "the two outstanding references";
	// The address part is gone and only the two mode bits, atomic and dead, remain.
	EXPECT_EQ(ref.percpu_count_ptr, 3u) << "without reinit the per-CPU counter is freed";
	EXPECT_TRUE(percpu_ref_is_dying(&ref));
	EXPECT_EQ(releases, 0);

	percpu_ref_put(&ref);
	EXPECT_EQ(releases, 0);
	percpu_ref_put(&ref);
	EXPECT_EQ(releases, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	EXPECT_EQ(events, (std::vector<std::string>{"confirm", "release"}));
}

TEST_F(pref, release_from_the_grace_period_when_no_reference_is_left)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
	percpu_ref_kill(&ref);
	EXPECT_EQ(releases, 0);
	// Here the switch's own reference is the last one, so dropping it runs the release.
	rcu_test_end_grace_period();
	EXPECT_EQ(releases, 1);
	rcu_test_end_grace_period();
	EXPECT_EQ(releases, 1);
}

TEST_F(pref, is_zero_is_false_in_percpu_mode)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
	percpu_ref_put(&ref); // the initial reference, counted per-CPU
	// No reference is left, but the per-CPU counter alone cannot show that; the total is known
	// only after a switch to atomic.
	EXPECT_FALSE(percpu_ref_is_zero(&ref));
	EXPECT_EQ(releases, 0);
	percpu_ref_get(&ref);
}

TEST_F(pref, kill_twice_warns_once)
{
	ktest_expect_warning("lib/percpu-refcount.cpp:");
	KlogCapture log;
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, PERCPU_REF_REINIT_ALLOWED, GFP_KERNEL), 0);
	// Two gets and the initial reference make three, and each of the three kills drops one, so the
	// release runs on the last.
	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_kill(&ref);
	percpu_ref_kill(&ref); // waits for the first switch, then drops another reference
	percpu_ref_kill(&ref);
	std::string text = log.joined();
	size_t first = text.find("percpu_ref_kill_and_confirm called more than once on ");
	EXPECT_NE(first, std::string::npos) << text;
	// In the first message the phrase starts at offset 28, so searching from 40 cannot find the
	// same one again.
	EXPECT_EQ(text.find("called more than once", first + 40), std::string::npos) << "once only";
	EXPECT_EQ(releases, 1);
}

TEST_F(pref, start_flags)
{
	struct sf_case {
		unsigned int flags;
		u32 count;
		unsigned long mode;
	};
	// A dead start holds no initial reference, so its count is 0 even when the atomic flag is set
	// too.
	const sf_case cases[] = {
		{0, 0x80000001u, 0},
		{PERCPU_REF_START_ATOMIC, 1, PERCPU_REF_MODE_ATOMIC},
		{PERCPU_REF_START_DEAD, 0, PERCPU_REF_MODE_ATOMIC_DEAD},
		{PERCPU_REF_START_ATOMIC | PERCPU_REF_START_DEAD, 0, PERCPU_REF_MODE_ATOMIC_DEAD},
	};
	for (const sf_case &c : cases) {
		struct percpu_ref r;
		ASSERT_EQ(percpu_ref_init(&r, release_fn, c.flags, GFP_KERNEL), 0);
		EXPECT_EQ((u32)atomic_read(&r.data->count), c.count);
		EXPECT_EQ(r.percpu_count_ptr & 3, c.mode);
		EXPECT_EQ(r.data->confirm_switch, nullptr);
		EXPECT_EQ(r.data->ref, &r);
		EXPECT_EQ(!!(r.data->flags & PERCPU_REF_FLAG_ALLOW_REINIT), c.flags != 0)
			<< "starting atomic or dead forces reinit on";
		EXPECT_EQ(!!(r.data->flags & PERCPU_REF_FLAG_FORCE_ATOMIC), !!(c.flags & PERCPU_REF_START_ATOMIC));
		percpu_ref_exit(&r);
	}

	// Atomic start: switching to per-CPU moves the references under the bias.
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, PERCPU_REF_START_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	EXPECT_EQ(count(), 2);
	percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(mode(), 0u);
	EXPECT_EQ((u32)count(), 0x80000002u);
	EXPECT_EQ(percpu(), 0u);
	percpu_ref_put(&ref);
	// The put wraps a per-CPU counter of 0 to all ones. That is valid, because only the sum with
	// the atomic count matters: 2 - 1 leaves the one reference that the kill drops.
	EXPECT_EQ(percpu(), (unsigned long)-1);
	percpu_ref_kill(&ref);
	rcu_test_end_grace_period();
	EXPECT_EQ(releases, 1);
}

TEST_F(pref, dead_start_resurrects)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, PERCPU_REF_START_DEAD, GFP_KERNEL), 0);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	// Reinit starts from a zero count and puts the initial reference back under the bias.
	percpu_ref_reinit(&ref);
	EXPECT_EQ(mode(), 0u);
	EXPECT_EQ((u32)count(), 0x80000001u);
	percpu_ref_kill(&ref);
	rcu_test_end_grace_period();
	EXPECT_EQ(releases, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	// Reinit after release; allow_reinit kept the per-CPU counter.
	percpu_ref_reinit(&ref);
	EXPECT_EQ(mode(), 0u);
	percpu_ref_kill(&ref);
	rcu_test_end_grace_period();
	EXPECT_EQ(releases, 2);
}

TEST_F(pref, second_switch_waits_for_the_first)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, PERCPU_REF_REINIT_ALLOWED, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_switch_to_atomic(&ref, confirm_fn);
	EXPECT_NE(ref.data->confirm_switch, nullptr);
	EXPECT_EQ(mode(), PERCPU_REF_MODE_ATOMIC);
	percpu_ref_get(&ref); // atomic now
	// Bias, the initial reference, the switch's own and the new get; the earlier get is still in
	// the per-CPU counter.
	EXPECT_EQ((u32)count(), 0x80000003u);

	// Sleeps until the pending switch is confirmed, then goes back.
	percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(confirms, 1);
	EXPECT_EQ(ref.data->confirm_switch, nullptr);
	EXPECT_EQ(mode(), 0u);
	// The same number as before from a different sum: the switch's own reference is gone and the
	// first get has been added from the per-CPU counter.
	EXPECT_EQ((u32)count(), 0x80000003u) << "bias + initial + two gets";
	EXPECT_EQ(percpu(), 0u);

	// A synchronous switch returns only when it is complete.
	percpu_ref_switch_to_atomic_sync(&ref);
	EXPECT_EQ(ref.data->confirm_switch, nullptr);
	EXPECT_EQ(count(), 3);
	// Forced atomic: a resurrect-free kill leaves it atomic; switching to per-CPU when dead stays atomic.
	percpu_ref_switch_to_atomic(&ref, confirm_fn);
	EXPECT_EQ(confirms, 2) << "already atomic: confirmed at once";
	percpu_ref_put(&ref);
	percpu_ref_put(&ref);
	// The two puts left only the initial reference. The counter is already atomic, so the kill
	// releases at once, with no grace period.
	percpu_ref_kill(&ref);
	EXPECT_EQ(releases, 1);
	percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(mode(), PERCPU_REF_MODE_ATOMIC_DEAD) << "a dead counter stays atomic";
}

TEST_F(pref, no_reinit_frees_the_counter_and_switch_back_is_fatal)
{
	ktest_expect_warning("lib/percpu-refcount.cpp:");
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
	percpu_ref_switch_to_atomic(&ref, nullptr);
	rcu_test_end_grace_period();
	// Freed, but still live: atomic without the dead bit.
	EXPECT_EQ(ref.percpu_count_ptr, PERCPU_REF_MODE_ATOMIC);
	EXPECT_FALSE(percpu_ref_is_dying(&ref));
	EXPECT_EQ(count(), 1);
	percpu_ref_get(&ref);
	percpu_ref_put(&ref);
	EXPECT_EQ(count(), 1);
	// Going back needs the per-CPU counter, which was freed when the first switch completed
	// because reinit was not allowed.
	EXPECT_TRUE(ktest_catch_panic([&] { percpu_ref_switch_to_percpu(&ref); }));
	local_irq_enable();
	EXPECT_EQ(count(), 1);

	// Killing it is its first kill: no warning, and the release runs.
	unsigned int before = ktest_warning_count();
	percpu_ref_kill(&ref);
	EXPECT_EQ(ktest_warning_count(), before);
	EXPECT_EQ(releases, 1);
	EXPECT_EQ(ref.percpu_count_ptr, 3u);
}

TEST_F(pref, exit_keeps_the_final_count)
{
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, PERCPU_REF_START_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_exit(&ref);
	EXPECT_EQ(ref.data, nullptr);
	// With the data gone, the final count is kept above the two mode bits: 2 << 2 | 3 is 11.
	// percpu_ref_is_zero() still works from it, and a final count of 0 gives plain 3, as for z
	// below.
	EXPECT_EQ(ref.percpu_count_ptr, (2u << 2) | 3);
	EXPECT_FALSE(percpu_ref_is_zero(&ref));

	struct percpu_ref z;
	ASSERT_EQ(percpu_ref_init(&z, release_fn, PERCPU_REF_START_DEAD, GFP_KERNEL), 0);
	percpu_ref_exit(&z);
	EXPECT_EQ(z.percpu_count_ptr, 3u);
	EXPECT_TRUE(percpu_ref_is_zero(&z));
	percpu_ref_exit(&z); // a second exit finds nothing to free
}

TEST_F(pref, init_failure_leaves_nothing)
{
	unsigned long live = ktest_slab_live_objects();
	// Fails the first and then the second allocation, so that each cleanup path in init is taken.
	for (unsigned long n : {1ul, 2ul}) {
		// The junk value proves that a failed init clears the field rather than leaving it as it
		// was.
		struct percpu_ref r = {0xdead, nullptr};
		{
			auto fail = ScopedAllocFailure::nth(n);
			EXPECT_EQ(percpu_ref_init(&r, release_fn, 0, GFP_KERNEL), -ENOMEM) << n;
		}
		EXPECT_EQ(r.percpu_count_ptr, 0u);
		EXPECT_EQ(ktest_slab_live_objects(), live) << "allocation " << n << " failing frees the rest";
	}
	// TearDown() exits the fixture's ref, which this test has not used so far, so it is
	// initialised here.
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
}

TEST_F(pref, underflow_is_reported)
{
	ktest_expect_warning("lib/percpu-refcount.cpp:");
	KlogCapture log;
	// Four counters give one underflow more than the three that are printed. The vector is sized
	// up front because the data of each counter points back to it, so the elements must not move.
	std::vector<struct percpu_ref> refs(4);
	for (auto &r : refs) {
		ASSERT_EQ(percpu_ref_init(&r, release_fn, 0, GFP_KERNEL), 0);
		percpu_ref_put(&r);
		percpu_ref_put(&r); // one put too many
		percpu_ref_kill(&r);
	}
	rcu_test_end_grace_period();
	std::string text = log.joined();
	EXPECT_NE(text.find("percpu ref ("), std::string::npos) << text;
	// The initial 1, plus 1 for the switch, less 1 for the kill and 2 for the puts, is -1. This is
	// read before the switch drops its own reference.
	EXPECT_NE(text.find(") <= 0 (-1) after switching to atomic"), std::string::npos) << text;
	size_t n = 0, at = 0;
	const std::string line = "percpu_ref_switch_to_atomic_rcu: percpu_ref_switch_to_atomic_rcu(): percpu_ref underflow";
	while ((at = text.find(line, at)) != std::string::npos) {
		n++;
		at++;
	}
	EXPECT_EQ(n, 3u) << "printed for the first three underflows only";
	// The count passes from -1 to -2 without landing on zero, so the release does not run.
	EXPECT_EQ(releases, 0);
	for (auto &r : refs)
		percpu_ref_exit(&r);
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
}

TEST_F(pref, randomised_modes_release_exactly_once)
{
	// A fixed seed repeats the same steps on every run.
	std::mt19937 rng(1126);
	for (int round = 0; round < 20; round++) {
		struct percpu_ref r;
		releases = 0;
		// Reinit has to be allowed: without it the first completed switch to atomic would free the
		// per-CPU counter, and case 4 would then be fatal.
		ASSERT_EQ(percpu_ref_init(&r, release_fn, PERCPU_REF_REINIT_ALLOWED, GFP_KERNEL), 0);
		int held = 0; // references beyond the initial one
		for (int step = 0; step < 200; step++) {
			switch (rng() % 6) {
			case 0:
			case 1:
				percpu_ref_get(&r);
				held++;
				break;
			case 2:
				// Only references taken here are put, never the initial one, so no release may
				// happen before the kill.
				if (held) {
					percpu_ref_put(&r);
					held--;
				}
				break;
			case 3:
				percpu_ref_switch_to_atomic(&r, rng() % 2 ? confirm_fn : nullptr);
				break;
			case 4:
				percpu_ref_switch_to_percpu(&r);
				break;
			case 5:
				rcu_test_end_grace_period();
				break;
			}
			ASSERT_EQ(releases, 0);
		}
		percpu_ref_kill(&r);
		while (held--) {
			// Ending the grace period at random points lets the remaining puts fall on either side
			// of the switch.
			if (rng() % 3 == 0)
				rcu_test_end_grace_period();
			percpu_ref_put(&r);
		}
		// Completes a switch that is still pending, for example when held was 0 and the loop did
		// not run.
		rcu_test_end_grace_period();
		EXPECT_EQ(releases, 1) << "round " << round;
		EXPECT_TRUE(percpu_ref_is_zero(&r));
		percpu_ref_exit(&r);
	}
	ASSERT_EQ(percpu_ref_init(&ref, release_fn, 0, GFP_KERNEL), 0);
}
