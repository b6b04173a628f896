// The timer wheel on its own: jiffies moved by hand (as the tick moves it)
// and the TIMER softirq's work run where a tick would raise it.
#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "support/kwarn.h"
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/sprintf.h>
#include <arch/host_irq.h>

namespace {

std::vector<std::pair<int, unsigned long>> fired;

struct tagged_timer {
	struct timer_list timer;
	int tag;
};

void record_fn(struct timer_list *t)
{
	fired.push_back({container_of(t, struct tagged_timer, timer)->tag, jiffies});
}

class timer_wheel_test : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		timer_wheel_init();
		local_irq_enable();
	}
	void SetUp() override { fired.clear(); }

	// jiffies moves on to j, then the due buckets run.
	static void run_to(unsigned long j)
	{
		jiffies_tick(j - jiffies);
		timer_wheel_softirq();
	}
	static void pass(unsigned long n) { run_to(jiffies + n); }
	static tagged_timer make(int tag)
	{
		tagged_timer t;
		timer_setup(&t.timer, record_fn, 0);
		t.tag = tag;
		return t;
	}
};

unsigned int level_of(unsigned int idx) { return idx / TIMER_LVL_SIZE; }

} // namespace

TEST_F(timer_wheel_test, buckets_and_firing_ticks_at_every_level_boundary)
{
	struct {
		long distance;
		unsigned int level;
	} cases[] = {
		{0, 0}, {1, 0}, {62, 0},
		{63, 1}, {503, 1},
		{504, 2}, {4031, 2},
		{4032, 3}, {32255, 3},
		{32256, 4}, {258047, 4},
		{258048, 5}, {2064383, 5},
		{2064384, 6}, {16515071, 6},
		{16515072, 7}, {132120575, 7},
		// Clamped to clk + 130,023,424 and queued in level 7.
		{132120576, 7}, {200000000, 7},
		// Already due: the bucket at clk, run at the next expiry run.
		{-5, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.distance);
		fired.clear();
		tagged_timer t = make(1);
		// An expiry run leaves the wheel's clock one past the bucket it
		// ran: one tick on, arming brings it to jiffies.
		jiffies_tick(1);
		unsigned long armed_at = jiffies;
		unsigned long expires = armed_at + (unsigned long)c.distance;
		EXPECT_EQ(mod_timer(&t.timer, expires), 0);
		ASSERT_EQ(timer_wheel.clk, armed_at);

		unsigned int shift = TIMER_LVL_SHIFT(c.level);
		unsigned long e = c.distance >= (long)TIMER_WHEEL_TIMEOUT_CUTOFF ? armed_at + TIMER_WHEEL_TIMEOUT_MAX
										  : expires;
		unsigned long want = c.distance < 0 ? armed_at : ((e >> shift) + 1) << shift;
		unsigned long bucket_expiry;
		unsigned int idx = timer_wheel_bucket(expires, armed_at, &bucket_expiry);
		EXPECT_EQ(level_of(idx), c.level);
		EXPECT_EQ(bucket_expiry, want);
		EXPECT_EQ(timer_get_idx(&t.timer), idx) << "the bucket is recorded in the flags";
		EXPECT_EQ(t.timer.expires, expires) << "the clamp only picks the bucket";
		if (c.distance >= 0 && c.distance < (long)TIMER_WHEEL_TIMEOUT_CUTOFF)
			EXPECT_TRUE(time_after(want, expires)) << "never early";

		if (c.distance > 0) {
			run_to(want - 1);
			EXPECT_TRUE(fired.empty());
			EXPECT_TRUE(timer_pending(&t.timer));
		}
		run_to(c.distance < 0 ? jiffies : want);
		ASSERT_EQ(fired.size(), 1u);
		EXPECT_FALSE(timer_pending(&t.timer));
		EXPECT_EQ(t.timer.entry.next, (struct hlist_node *)LIST_POISON2);
		if (c.distance == 200000000) {
			unsigned long waited = fired[0].second - armed_at;
			EXPECT_GE(waited, 130023424u);
			EXPECT_LE(waited, 132120576u);
		}
	}
}

TEST_F(timer_wheel_test, rearming_reducing_and_pending_only)
{
	// Level 1 (granule 8): expires + 1 lies in the same bucket unless
	// expires ends a granule.
	tagged_timer a = make(1);
	unsigned long e = jiffies + 100;
	if ((e & 7) == 7)
		e++;
	EXPECT_EQ(mod_timer(&a.timer, e), 0);
	unsigned int idx = timer_get_idx(&a.timer);
	struct hlist_node *next = a.timer.entry.next;
	EXPECT_EQ(mod_timer(&a.timer, e + 1), 1);
	EXPECT_EQ(a.timer.expires, e + 1) << "the new expiry is kept";
	EXPECT_EQ(timer_get_idx(&a.timer), idx);
	EXPECT_EQ(a.timer.entry.next, next) << "left where it was";
	EXPECT_EQ(mod_timer(&a.timer, e + 1), 1) << "unchanged expiry";

	EXPECT_EQ(timer_reduce(&a.timer, e + 500), 1);
	EXPECT_EQ(a.timer.expires, e + 1) << "a pending timer only moves earlier";
	EXPECT_EQ(timer_reduce(&a.timer, e - 50), 1);
	EXPECT_EQ(a.timer.expires, e - 50);

	tagged_timer idle = make(2);
	EXPECT_EQ(mod_timer_pending(&idle.timer, jiffies + 5), 0);
	EXPECT_FALSE(timer_pending(&idle.timer));
	EXPECT_EQ(timer_reduce(&idle.timer, jiffies + 5), 0) << "arms an idle timer";
	EXPECT_TRUE(timer_pending(&idle.timer));
	EXPECT_EQ(mod_timer_pending(&idle.timer, jiffies + 3), 1);

	EXPECT_EQ(timer_shutdown(&idle.timer), 1);
	EXPECT_EQ(mod_timer(&idle.timer, jiffies + 1), 0) << "shut down for good";
	EXPECT_FALSE(timer_pending(&idle.timer));
	add_timer_on(&idle.timer, 0);
	EXPECT_FALSE(timer_pending(&idle.timer));

	pass(200);
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].first, 1);
	EXPECT_FALSE(time_before(fired[0].second, e - 50));
	EXPECT_EQ(timer_delete(&a.timer), 0);
}

TEST_F(timer_wheel_test, a_long_idle_run_fires_everything_due_outer_levels_first)
{
	// Three timers whose buckets, on levels 2, 1 and 0, all expire at B.
	run_to((jiffies + 512) & ~511UL);
	unsigned long b = jiffies + 1024;
	tagged_timer t2 = make(2), t1 = make(1), t0 = make(0), early = make(9);
	mod_timer(&t2.timer, b - 1);
	EXPECT_EQ(level_of(timer_get_idx(&t2.timer)), 2u);
	jiffies_tick(1024 - 100);
	mod_timer(&t1.timer, b - 1);
	EXPECT_EQ(level_of(timer_get_idx(&t1.timer)), 1u);
	jiffies_tick(50);
	mod_timer(&t0.timer, b - 1);
	EXPECT_EQ(level_of(timer_get_idx(&t0.timer)), 0u);
	mod_timer(&early.timer, b - 40);

	// Idle long past all of them: one run catches up.
	jiffies_tick(5000);
	timer_wheel_softirq();
	std::vector<int> order;
	for (auto &f : fired)
		order.push_back(f.first);
	EXPECT_EQ(order, (std::vector<int>{9, 2, 1, 0}));
	EXPECT_FALSE(timer_wheel.timers_pending);
}

namespace {

void leaking_fn(struct timer_list *t)
{
	(void)t;
	preempt_count_add(1);
}

void null_or_pending_fn(struct timer_list *t) { (void)t; }

} // namespace

TEST_F(timer_wheel_test, faults_are_reported_and_survived)
{
	ktest_expect_warning("kernel/time/timer.cpp:");
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();

	// A callback that leaves the preemption count raised.
	struct timer_list leak;
	timer_setup(&leak, leaking_fn, 0);
	mod_timer(&leak, jiffies + 1);
	int before = preempt_count();
	pass(2);
	EXPECT_EQ(preempt_count(), before) << "the count is restored";
	char want[96];
	snprintf(want, sizeof(want), "timer: %pS preempt leak: %08x -> %08x", (void *)leaking_fn, before, before + 1);
	EXPECT_TRUE(log.contains(want)) << log.joined();

	// Arming a pending timer through add_timer leaves it alone.
	struct timer_list t;
	timer_setup(&t, null_or_pending_fn, 0);
	t.expires = jiffies + 10;
	add_timer(&t);
	t.expires = jiffies + 20;
	add_timer(&t);
	EXPECT_EQ(timer_get_idx(&t), (((jiffies + 10) + 1) & 63u)) << "still in its first bucket";

	// A callback that went missing while the timer waited.
	t.function = nullptr;
	pass(30);
	EXPECT_FALSE(timer_pending(&t)) << "dropped";

	// Flags other than deferrable, pinned and irq-safe.
	timer_setup(&t, null_or_pending_fn, TIMER_IRQSAFE | 0x1);
	EXPECT_EQ(t.flags, TIMER_IRQSAFE);
	EXPECT_EQ(ktest_warning_count(), warnings + 4);
}

namespace {

struct timer_list victim;
int irq_delete_result = 99;
int own_try_result = 99;

void irq_delete(struct host_irq_source *src)
{
	(void)src;
	hardirq_enter();
	irq_delete_result = timer_delete_sync(&victim);
	hardirq_exit();
}

struct host_irq_source delete_irq = {irq_delete, "timer-delete", nullptr, false};

void victim_fn(struct timer_list *t)
{
	own_try_result = try_to_del_timer_sync(t);
	mod_timer(t, jiffies + 10);
	// An interrupt arrives while the callback runs; its handler deletes
	// the timer synchronously, which on one processor can never wait for
	// the callback it interrupted.
	host_irq_inject(&delete_irq);
}

} // namespace

TEST_F(timer_wheel_test, deleting_synchronously_from_an_interrupt_over_the_callback_returns)
{
	ktest_expect_warning("kernel/time/timer.cpp:");
	unsigned int warnings = ktest_warning_count();

	timer_setup(&victim, victim_fn, 0);
	mod_timer(&victim, jiffies + 1);
	pass(2);
	EXPECT_EQ(own_try_result, -1) << "the callback runs";
	EXPECT_EQ(irq_delete_result, 1) << "the re-armed timer was removed";
	EXPECT_FALSE(timer_pending(&victim));
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(timer_delete_sync(&victim), 0);
	EXPECT_EQ(timer_shutdown_sync(&victim), 0);
	EXPECT_EQ(mod_timer(&victim, jiffies + 1), 0);
}

TEST_F(timer_wheel_test, rounding_to_whole_seconds)
{
	run_to(1000);
	ASSERT_EQ(jiffies, 1000UL);
	EXPECT_EQ(round_jiffies(1024), 1024UL) << "1,000 is not in the future";
	EXPECT_EQ(round_jiffies(1030), 1100UL);
	EXPECT_EQ(round_jiffies(1124), 1100UL);
	EXPECT_EQ(round_jiffies_up(1100), 1200UL) << "a whole second moves to the next";
	EXPECT_EQ(round_jiffies_up(1001), 1100UL);
	EXPECT_EQ(round_jiffies_relative(30), 100UL);
	EXPECT_EQ(round_jiffies_relative(10), 10UL);
	EXPECT_EQ(round_jiffies_up_relative(0), 100UL);
	EXPECT_EQ(__round_jiffies(1030, 1), 1097UL) << "skewed by three ticks per processor";
}

namespace {

// A wheel started afresh at a chosen tick: earlier tests leave jiffies
// wherever they ran it to, even behind the wheel's clock.
class timer_wheel_fresh : public timer_wheel_test {
protected:
	static void start_at(unsigned long j)
	{
		jiffies_tick(j - jiffies);
		timer_wheel_init();
	}
	void TearDown() override { timer_wheel_init(); }
};

} // namespace

// A coarse bucket whose slot lies behind the level's current slot (its
// ring wrapped, as it does across the wrap of the low jiffies word) must
// still be found when the next expiry is recomputed, here after an
// earlier level-0 timer ran.
TEST_F(timer_wheel_fresh, coarse_timers_across_the_jiffies_wrap_fire_in_their_bucket)
{
	struct wrap_case {
		unsigned long start, distance;
	};
	// The boot value: a 300 s timer ends exactly at the wrap.
	std::vector<wrap_case> all = {{INITIAL_JIFFIES, 30000}};
	// Then one per coarse level, half its distance on either side.
	for (unsigned int lvl = 1; lvl < TIMER_LVL_DEPTH; lvl++) {
		unsigned long d = 2 * TIMER_LVL_START(lvl);
		all.push_back({0UL - d / 2, d});
	}
	for (auto &c : all) {
		SCOPED_TRACE(testing::Message() << "start " << std::hex << c.start << " distance " << c.distance);
		fired.clear();
		start_at(c.start);
		tagged_timer early = make(1), far = make(2);
		mod_timer(&early.timer, c.start + 1);
		mod_timer(&far.timer, c.start + c.distance);
		unsigned long bucket_expiry;
		unsigned int idx = timer_wheel_bucket(c.start + c.distance, c.start, &bucket_expiry);
		ASSERT_GT(level_of(idx), 0u);
		ASSERT_LT(bucket_expiry, c.start) << "the bucket lies past the wrap";

		pass(2);
		ASSERT_EQ(fired.size(), 1u) << "the level-0 timer ran and the next expiry was recomputed";
		EXPECT_EQ(timer_wheel.next_expiry, bucket_expiry);
		run_to(bucket_expiry - 1);
		EXPECT_EQ(fired.size(), 1u) << "never early";
		run_to(bucket_expiry);
		ASSERT_EQ(fired.size(), 2u);
		EXPECT_EQ(fired[1].first, 2);
		EXPECT_EQ(fired[1].second, bucket_expiry);
	}
}
