/*
 * Checks the tick counter, the time conversions, the calendar, the cycle counter, timers and the
 * host clock against worked numbers and a second calendar. Time is simulated: ktest_tick drives
 * jiffies and the timers, and ktest_clock_advance_ns moves the clock that ktime_get reads. That
 * state is shared by the whole program, so order matters: the first test needs jiffies as they are
 * before any tick. The expected values rest on 100 ticks a second, or 10 ms a jiffy, and on a
 * 32-bit unsigned long.
 */
#include <random>

#include "ktest.h"
#include "time_reference.h"
#include "support/kboot.h"
#include <zelvo/jiffies.h>
#include <zelvo/time.h>
#include <zelvo/timecounter.h>
#include <zelvo/timer.h>
#include <zelvo/timekeeping.h>

// 0xFFFF8AD0 is 30,000 below 2^32, and 30,000 ticks of 10 ms are 300 seconds. The low word then
// wraps to 0 while the 64-bit count goes on to 0x100000000.
TEST(jiffies, starts_five_minutes_before_the_wrap)
{
	// No tick has run in this program yet.
	EXPECT_EQ(jiffies, 0xFFFF8AD0UL);
	EXPECT_EQ(get_jiffies_64(), 0xFFFF8AD0ULL);
	EXPECT_EQ((u32)(jiffies_64 & 0xffffffff), (u32)jiffies) << "jiffies is the low word";
	unsigned long start = jiffies;
	ktest_tick(30000);
	EXPECT_EQ(jiffies, 0UL) << "wraps 30,000 ticks after boot";
	EXPECT_EQ(get_jiffies_64(), 0x100000000ULL);
	EXPECT_TRUE(time_after(jiffies, start)) << "wrap-safe comparison";
	EXPECT_FALSE(time_before(jiffies, start));
	EXPECT_TRUE(time_after_eq(jiffies, jiffies));
	EXPECT_TRUE(time_in_range(start + 100, start, jiffies));
}

TEST(jiffies, wrap_safe_comparisons)
{
	// The order follows from the difference read as a signed 32-bit number. 0 minus 0xffffffff is
	// 1, so 0 is after it; a lead of 0x7fffffff still counts as after, while 0x80000001 reads as
	// negative and counts as before.
	struct {
		unsigned long a, b;
		bool after;
	} cases[] = {
		{1, 0, true}, {0, 1, false}, {0, 0xffffffffUL, true}, {0xffffffffUL, 0, false},
		{0x7fffffffUL, 0, true}, {0x80000001UL, 0, false}, {5, 5, false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(time_after(c.a, c.b), c.after) << c.a << " " << c.b;
		EXPECT_EQ(time_before(c.b, c.a), c.after) << c.a << " " << c.b;
	}
}

TEST(time, conversions_saturate)
{
	EXPECT_EQ(__msecs_to_jiffies(0), 0UL);
	EXPECT_EQ(__msecs_to_jiffies(1), 1UL);
	EXPECT_EQ(__msecs_to_jiffies(10), 1UL);
	// Part of a tick rounds up, so that a wait is not cut short: 11 ms take two ticks.
	EXPECT_EQ(__msecs_to_jiffies(11), 2UL);
	// Division alone would give 214,748,365 ticks, but this value, with its top bit set, yields
	// the cap 0x3FFFFFFE instead.
	EXPECT_EQ(__msecs_to_jiffies(0x80000000u), 0x3FFFFFFEUL);
	// 429,494.7 ticks round up to 429,495; one microsecond more and the result jumps to the cap.
	EXPECT_EQ(__usecs_to_jiffies(4294947296u), 429495UL);
	EXPECT_EQ(__usecs_to_jiffies(4294947297u), 0x3FFFFFFEUL);
	EXPECT_EQ(jiffies_to_msecs(7), 70u);
	EXPECT_EQ(jiffies_to_usecs(7), 70000u);
	// This conversion rounds down, unlike those above: 25 ms are 2.5 ticks and give 2.
	EXPECT_EQ(nsecs_to_jiffies(25000000ULL), 2UL);
	struct timespec64 ts = {0, 1};
	EXPECT_EQ(timespec64_to_jiffies(&ts), 1UL);
	ts = {1, 0};
	EXPECT_EQ(timespec64_to_jiffies(&ts), 100UL);
	// 1,073,741,800 ticks lie just under the cap of 1,073,741,822; another second would pass it.
	ts = {10737418, 0};
	EXPECT_EQ(timespec64_to_jiffies(&ts), 1073741800UL);
	// The nanoseconds stay between 0 and 999,999,999, so a negative time borrows a second: -1 ns
	// is -1 s plus 999,999,999 ns.
	ts = ns_to_timespec64(-1);
	EXPECT_EQ(ts.tv_sec, -1);
	EXPECT_EQ(ts.tv_nsec, 999999999L);
	jiffies_to_timespec64(150, &ts);
	EXPECT_EQ(ts.tv_sec, 1);
	EXPECT_EQ(ts.tv_nsec, 500000000L);
}

TEST(time, calendar_dates)
{
	EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	// Years count from 1900, months and days of the year from 0, and weekdays from Sunday as 0.
	// The first of March 2100 is thus 200, 2, 1 with yday 59, after 31 and 28 days. The offset is
	// added before the split: 22:13:20 with 3600 becomes 23:13:20.
	struct {
		time64_t secs;
		int offset;
		long year;
		int mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
		{-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
		{951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},      // 2000-02-29, a leap day
		{4107542400LL, 0, 200, 2, 1, 0, 0, 0, 1, 59},    // 2100-03-01, 2100 is no leap year
		{1700000000, 3600, 123, 10, 14, 23, 13, 20, 2, 317},
		{-62135596800LL, 0, -1899, 0, 1, 0, 0, 0, 1, 0}, // 0001-01-01
	};
	for (auto &c : cases) {
		struct tm tm;
		time64_to_tm(c.secs, c.offset, &tm);
		EXPECT_EQ(tm.tm_year, c.year) << c.secs;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
		EXPECT_EQ(tm.tm_min, c.min) << c.secs;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
	}
}

TEST(time, calendar_matches_an_independent_calendar)
{
	// The fixed seed gives the same times on each run, so a failure can be repeated.
	std::mt19937_64 rng(1);
	std::vector<long long> secs = {0, -1, 86399, 86400, -86400, 951782400, 951868800, 4107542400LL,
				       -62135596800LL, 253402300799LL, 0x7fffffffLL, 0x80000000LL};
	for (int i = 0; i < 20000; i++)
		secs.push_back((long long)(rng() % 200000000000ULL) - 100000000000LL);
	for (long long t : secs) {
		struct reference_tm ref;
		ASSERT_TRUE(reference_gmtime(t, &ref));
		struct tm tm;
		time64_to_tm(t, 0, &tm);
		ASSERT_EQ(tm.tm_year, ref.year) << t;
		ASSERT_EQ(tm.tm_mon, ref.mon) << t;
		ASSERT_EQ(tm.tm_mday, ref.mday) << t;
		ASSERT_EQ(tm.tm_hour, ref.hour) << t;
		ASSERT_EQ(tm.tm_min, ref.min) << t;
		ASSERT_EQ(tm.tm_sec, ref.sec) << t;
		ASSERT_EQ(tm.tm_wday, ref.wday) << t;
		ASSERT_EQ(tm.tm_yday, ref.yday) << t;
		// mktime64 takes the year unsigned, and the round trip is limited to 1900 and later, where
		// the year of the reference is not negative.
		if (ref.year >= 0)
			ASSERT_EQ(mktime64((unsigned)ref.year + 1900, (unsigned)ref.mon + 1, (unsigned)ref.mday,
					   (unsigned)ref.hour, (unsigned)ref.min, (unsigned)ref.sec),
				  t);
	}
	EXPECT_EQ(mktime64(2000, 2, 29, 23, 59, 60), mktime64(2000, 3, 1, 0, 0, 0)) << "fields carry";
}

TEST(time, saturating_and_user_unit_conversions)
{
	// The seconds alone reach exactly TIME64_MAX; the carry from the nanoseconds pushes the sum
	// past it, so the result is clamped and its nanoseconds are zero.
	struct timespec64 max = {TIME64_MAX - 1, 999999999}, one = {1, 1};
	struct timespec64 r = timespec64_add_saturating(max, one);
	EXPECT_EQ(r.tv_sec, TIME64_MAX);
	EXPECT_EQ(r.tv_nsec, 0);
	r = timespec64_add_saturating({5, 600000000}, {1, 600000000});
	EXPECT_EQ(r.tv_sec, 7);
	EXPECT_EQ(r.tv_nsec, 200000000);
	// -1500 ns is -1 s plus 999,998,500 ns, and the part below a microsecond is dropped, leaving
	// 999,998.
	struct __kernel_old_timeval tv = ns_to_kernel_old_timeval(-1500);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999998);
	EXPECT_EQ(nsecs_to_user_ticks(25000000ULL), 2u);
	EXPECT_EQ(nsecs_to_jiffies64(0x10000000000000ULL), 0x10000000000000ULL / 10000000);
	EXPECT_EQ(jiffies64_to_nsecs(3), 30000000u);
	EXPECT_EQ(jiffies64_to_msecs(3), 30u);
	EXPECT_EQ(jiffies_to_clock_t(1234), 1234u);
	set_normalized_timespec64(&r, 3, -2500000000LL);
	EXPECT_EQ(r.tv_sec, 0);
	EXPECT_EQ(r.tv_nsec, 500000000);
}

namespace {
u64 cc_value;
u64 cc_read(const struct cyclecounter *) { return cc_value; }
} // namespace

TEST(time, timecounter_keeps_the_fraction_and_wraps)
{
	// 3 ns a cycle in 1/4 ns steps would lose a quarter per read without
	// the carried fraction: mult 13, shift 2 is 3.25 ns a cycle.
	struct cyclecounter cc = {cc_read, 0xffff, 13, 2};
	struct timecounter tc;
	cc_value = 0xfff0;
	timecounter_init(&tc, &cc, 1000);
	// The mask covers the two bits that the shift drops, where the fraction is kept between reads.
	EXPECT_EQ(tc.mask, 3u);
	for (int i = 0; i < 4; i++) {
		cc_value = (cc_value + 1) & 0xffff; // wraps at 0x10000
		// Each read adds 13 quarters to the remainder: 13, 14 and 15 give 3 ns each and leave 1, 2
		// and 3, then 16 gives 4 and leaves 0, in total 13 ns.
		timecounter_read(&tc);
	}
	EXPECT_EQ(tc.nsec, 1013u) << "4 x 3.25 ns, nothing lost";
	EXPECT_EQ(timecounter_cyc2time(&tc, (cc_value + 4) & 0xffff), 1013u + 13);
	// The masked distance is 0xfffc, more than half the counter's range, so the stamp is taken as
	// four cycles back. Neither conversion moves the counter, so both start from 1013.
	EXPECT_EQ(timecounter_cyc2time(&tc, (cc_value - 4) & 0xffff), 1013u - 13) << "a stamp from before";
}

static std::vector<unsigned long> fired;
static void timer_fn(struct timer_list *t) { fired.push_back(t->expires); }

TEST(timer, timers_run_when_their_tick_comes)
{
	// The wheel started and the tick past its switch to high resolution,
	// as the earlier tests leave them: one tick is then one jiffy.
	ktest_tick(3);
	struct timer_list a, b;
	timer_setup(&a, timer_fn, 0);
	timer_setup(&b, timer_fn, 0);
	EXPECT_FALSE(timer_pending(&a));
	fired.clear();
	// mod_timer returns 0 if the timer was idle and 1 if it was already pending.
	EXPECT_EQ(mod_timer(&a, jiffies + 2), 0);
	EXPECT_EQ(mod_timer(&b, jiffies + 1), 0);
	EXPECT_EQ(mod_timer(&b, jiffies + 1), 1) << "re-arming a pending timer";
	EXPECT_TRUE(timer_pending(&a));
	unsigned long when_b = b.expires;
	ktest_tick(1);
	EXPECT_TRUE(fired.empty()) << "a timer fires one tick after its expiry at the earliest";
	ktest_tick(1);
	EXPECT_EQ(fired, (std::vector<unsigned long>{when_b}));
	// Two ticks have brought jiffies to the expiry of a, but it would fire one tick later, so it
	// is still pending here and the delete returns 1.
	EXPECT_EQ(timer_delete(&a), 1);
	EXPECT_EQ(timer_delete(&a), 0);
	// Five ticks go well past the old expiry of a; the list staying at one entry shows that the
	// delete held.
	ktest_tick(5);
	EXPECT_EQ(fired.size(), 1u);
	EXPECT_EQ(timer_shutdown(&a), 0);
	EXPECT_EQ(mod_timer(&a, jiffies + 1), 0) << "a shut-down timer cannot be armed";
	EXPECT_FALSE(timer_pending(&a));
}

TEST(ktime, the_host_clock_moves_only_when_told)
{
	ktest_time_boot();
	ktime_t t0 = ktime_get();
	EXPECT_EQ(ktime_get(), t0);
	ktest_clock_advance_ns(1234);
	EXPECT_EQ(ktime_get(), t0 + 1234);
	// 5 microseconds add 5,000 ns to the 1,234 already advanced, which makes 6,234.
	udelay(5);
	EXPECT_EQ(ktime_get(), t0 + 6234) << "a busy-wait lets simulated time pass";
	EXPECT_EQ(local_clock(), (u64)ktime_get());
}
