/*
 * Steers the wall clock through adjtimex and measures how far it moves against the raw clock, then
 * follows the disciplined time out to a hardware clock. The tests share one booted clock, so
 * settings carry over: synchronise() or set_now() first steps the time and then marks it
 * synchronised, and a test that changes the tick length or a global puts it back. The ntp_rtc
 * suite adds a fake RTC that records the times written to it. There the sync timer's callback is
 * called by hand and the work it queues is run at once, so a test sees a single sync attempt at a
 * time.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/core_boot.h"
#include "time_env.h"
#include "../../../kernel/time/ntp_internal.h"
#include <zelvo/rtc.h>
#include <zelvo/errno.h>

using namespace time_env;

// What the platform's own clock answers to a write, and the time it was last given. With -ENODEV
// the sync turns to the RTC instead.
extern int host_persistent_clock_write_result;
extern struct timespec64 host_persistent_clock_written;

namespace {

class ntp : public ::testing::Test {
protected:
	static void SetUpTestSuite() { boot(); }

	// A synchronised clock at a known time, with no correction pending.
	static void synchronise(time64_t sec = 1500000000, long nsec = 0)
	{
		struct timespec64 ts = {sec, nsec};
		ASSERT_EQ(do_settimeofday64(&ts), 0);
		// This has to follow the step, because setting the time marks the clock unsynchronised.
		// The tick length is not among the modes, so a test that changes it must restore it.
		ASSERT_EQ(adjtimex_do(ADJ_STATUS | ADJ_MAXERROR | ADJ_FREQUENCY | ADJ_TIMECONST | ADJ_NANO,
				      [](struct __kernel_timex &t) {
					      t.status = STA_PLL;
					      t.maxerror = 0;
					      t.freq = 0;
					      t.constant = 0;
				      }),
			  TIME_OK);
		// The calls above may have queued the RTC sync, and running that work can arm the timer
		// again. Cancelling on both sides leaves no sync waiting inside a test.
		hrtimer_cancel(&ntp_sync_hrtimer);
		ktest_run_work();
		hrtimer_cancel(&ntp_sync_hrtimer);
	}

	// How far the wall clock ran ahead of the raw clock during fn.
	template <typename F> static s64 drift_over(F &&fn)
	{
		// Time that passes moves both clocks alike and cancels out, which leaves the correction
		// alone: positive when the wall clock ran fast.
		s64 d0 = ktime_get_real() - ktime_get_raw();
		fn();
		return ktime_get_real() - ktime_get_raw() - d0;
	}

	// Microseconds of the one-shot adjustment still to be applied, read without changing it.
	static long remaining_slew()
	{
		struct __kernel_timex t;
		adjtimex_do(ADJ_OFFSET_SS_READ, [](struct __kernel_timex &) {}, &t);
		return (long)t.offset;
	}
};

} // namespace

// Without privilege a caller may read, with no modes or ADJ_OFFSET_SS_READ, but not change
// anything. With it, values are still checked: a tick must lie within 10% of 10000 µs, so 8999 and
// 11001 are refused, and the fraction of a step must stay below one second in the unit that
// ADJ_NANO selects.
TEST_F(ntp, who_may_do_what)
{
	struct {
		unsigned int modes;
		bool privileged;
		long long tick, usec;
		int want;
	} cases[] = {
		{0, false, 0, 0, TIME_OK},
		{ADJ_OFFSET_SS_READ, false, 0, 0, TIME_OK},
		{ADJ_OFFSET_SINGLESHOT, false, 0, 0, -EPERM},
		{ADJ_ADJTIME, true, 0, 0, -EINVAL},
		{ADJ_FREQUENCY, false, 0, 0, -EPERM},
		{ADJ_TICK, true, 8999, 0, -EINVAL},
		{ADJ_TICK, true, 11001, 0, -EINVAL},
		{ADJ_TICK, true, 9000, 0, TIME_OK},
		{ADJ_TICK, true, 10000, 0, TIME_OK},
		{ADJ_SETOFFSET, false, 0, 0, -EPERM},
		{ADJ_SETOFFSET, true, 0, -1, -EINVAL},
		{ADJ_SETOFFSET, true, 0, 1000000, -EINVAL},
		{ADJ_SETOFFSET | ADJ_NANO, true, 0, 1000000000, -EINVAL},
		{ADJ_SETOFFSET | ADJ_NANO, true, 0, 999999999, TIME_ERROR}, // stepped: unsynchronised
	};
	synchronise();
	for (auto &c : cases) {
		struct __kernel_timex t = timex_with(c.modes);
		t.tick = c.tick;
		t.time.tv_usec = c.usec;
		int ret;
		if (c.privileged) {
			ret = adjtimex_apply(&t);
		} else {
			// The capabilities are gone only inside this block, so the next case starts with them
			// again.
			WithoutCaps nocaps;
			ret = adjtimex_apply(&t);
		}
		EXPECT_EQ(ret, c.want) << std::hex << c.modes << std::dec << " tick " << c.tick << " usec " << c.usec;
		// A step leaves the clock unsynchronised, which would turn the TIME_OK wanted by a later
		// case into TIME_ERROR.
		if (c.modes & ADJ_SETOFFSET)
			synchronise();
	}
	struct __kernel_timex t;
	adjtimex_read(&t);
	// The last accepted tick in the table is 10000, which also undoes the 9000 before it.
	EXPECT_EQ(t.tick, 10000);
	EXPECT_EQ(t.precision, 1);
	// 500 times 65536, since frequencies carry 16 fractional bits.
	EXPECT_EQ(t.tolerance, 32768000) << "500 ppm in the freq unit";
	EXPECT_EQ(t.ppsfreq + t.jitter + t.shift + t.stabil + t.jitcnt + t.calcnt + t.errcnt + t.stbcnt, 0);
}

TEST_F(ntp, adjtime_slews_500_us_a_second)
{
	// At most 500 µs are used up in each second: 1250 leaves 750, then 250, and the third second
	// takes the last 250 and stops at 0 without overshooting.
	const struct {
		long offset;
		std::vector<long> left;
	} cases[] = {
		{1250, {750, 250, 0, 0}},
		{-1250, {-750, -250, 0, 0}},
	};
	for (auto &c : cases) {
		// Wall seconds fall between ticks: however far the slew moves the
		// clock, each step of either sign starts at the same tick.
		synchronise(1500000000, 305000000);
		struct __kernel_timex t;
		long offset = c.offset;
		ASSERT_EQ(adjtimex_do(ADJ_OFFSET_SINGLESHOT, [offset](struct __kernel_timex &x) { x.offset = offset; }, &t),
			  TIME_OK);
		// The call answers with what was left of the slew before it, so the new one has to be read
		// back separately.
		EXPECT_EQ(t.offset, 0) << "the old slew";
		EXPECT_EQ(remaining_slew(), c.offset);
		std::vector<long> left;
		s64 drift = drift_over([&] {
			for (int s = 0; s < 4; s++) {
				run_seconds(1);
				left.push_back(remaining_slew());
			}
		});
		EXPECT_EQ(left, c.left) << c.offset;
		EXPECT_NEAR((double)drift, c.offset * 1000.0, 10.0) << c.offset;
	}
}

TEST_F(ntp, frequency_is_clamped_to_500_ppm)
{
	synchronise();
	struct __kernel_timex t;
	s64 drift = drift_over([&] {
		ASSERT_EQ(adjtimex_do(ADJ_FREQUENCY, [](struct __kernel_timex &x) { x.freq = 600LL << 16; }, &t),
			  TIME_OK);
		run_seconds(2);
	});
	// 600 ppm was asked for and 500 is stored; the call reports the value in force, not the
	// request.
	EXPECT_EQ(t.freq, 32768000);
	EXPECT_NEAR((double)drift, 1000000.0, 10.0) << "2 s at 500 ppm";

	drift = drift_over([] {
		// The frequency goes back to 0 in the same call, so the drift comes from the tick alone: 1
		// µs in 10,000 is 100,000 ns over a second.
		adjtimex_do(ADJ_FREQUENCY | ADJ_TICK, [](struct __kernel_timex &x) {
			x.freq = 0;
			x.tick = 10001;
		});
		run_seconds(1);
	});
	EXPECT_NEAR((double)drift, 100000.0, 10.0) << "a 10,001 us tick is 100 ppm fast";
	adjtimex_do(ADJ_TICK, [](struct __kernel_timex &x) { x.tick = 10000; });
}

TEST_F(ntp, time_constant_and_resolution_mode)
{
	synchronise();
	// Microsecond mode adds 4 to the constant, and the result is kept between 0 and 10: 2 becomes
	// 6, 8 becomes 12 and is cut to 10. Nanosecond mode adds nothing, so 8 stays 8 and -3 is
	// raised to 0.
	struct {
		unsigned int modes;
		long long constant, want;
	} cases[] = {
		{ADJ_TIMECONST | ADJ_MICRO, 8, 10},
		{ADJ_TIMECONST | ADJ_MICRO, 2, 6},
		{ADJ_TIMECONST | ADJ_NANO, 8, 8},
		{ADJ_TIMECONST | ADJ_NANO, -3, 0},
		{ADJ_TIMECONST | ADJ_NANO | ADJ_MICRO, 8, 10}, // micro wins
	};
	for (auto &c : cases) {
		struct __kernel_timex t;
		adjtimex_do(c.modes, [&](struct __kernel_timex &x) { x.constant = c.constant; }, &t);
		EXPECT_EQ(t.constant, c.want) << c.constant;
	}
	struct __kernel_timex t;
	adjtimex_read(&t);
	EXPECT_FALSE(t.status & STA_NANO);
	EXPECT_EQ(t.time.tv_usec, 0) << "microseconds in micro mode";
}

TEST_F(ntp, phase_offsets)
{
	synchronise();
	struct __kernel_timex t;
	// Clears STA_PLL and selects microseconds, the unit of the offsets below.
	adjtimex_do(ADJ_STATUS | ADJ_MICRO, [](struct __kernel_timex &x) { x.status = 0; });
	adjtimex_do(ADJ_OFFSET, [](struct __kernel_timex &x) { x.offset = -500; }, &t);
	EXPECT_EQ(t.offset, 0) << "without the phase-locked loop an offset changes nothing";
	EXPECT_EQ(t.freq, 0);

	adjtimex_do(ADJ_STATUS, [](struct __kernel_timex &x) { x.status = STA_PLL; });
	adjtimex_do(ADJ_OFFSET, [](struct __kernel_timex &x) { x.offset = -500; }, &t);
	EXPECT_EQ(t.offset, -500) << "a negative phase reads back negative in microseconds";
	s64 drift = drift_over([] { run_seconds(2); });
	adjtimex_read(&t);
	EXPECT_GT(t.offset, -500);
	// A quarter of 500 µs is 125,000 ns, so the first second's share alone is enough to pass this
	// bound.
	EXPECT_LT(drift, -100000) << "the clock slews toward the phase, a quarter a second";
}

TEST_F(ntp, tai_offset_and_set_offset)
{
	synchronise();
	struct __kernel_timex t;
	// The valid offset goes first, so the 37 read after the last call shows that neither later
	// value replaced it.
	for (long long c : {37LL, -1LL, 100001LL})
		adjtimex_do(ADJ_TAI, [&](struct __kernel_timex &x) { x.constant = c; }, &t);
	EXPECT_EQ(t.tai, 37) << "out-of-range offsets are ignored";
	EXPECT_EQ(ktime_get_clocktai() - ktime_get_real(), 37LL * NSEC_PER_SEC);

	s64 real = ktime_get_real();
	// Without ADJ_NANO in this call the fraction is in microseconds, although the clock is in
	// nanosecond mode: 2 s and 500000 µs make 2.5 s. The result is a clock state, so success need
	// not be 0.
	EXPECT_GE(adjtimex_do(ADJ_SETOFFSET, [](struct __kernel_timex &x) { x.time = {2, 500000}; }), 0);
	EXPECT_EQ(ktime_get_real() - real, 2500000000LL);
	adjtimex_read(&t);
	EXPECT_TRUE(t.status & STA_UNSYNC) << "stepping the clock unsynchronises it";
}

TEST_F(ntp, maxerror_grows_until_the_clock_is_unsynchronised)
{
	// Starting in mid-second makes the jump cross exactly 32,000 second boundaries and end in
	// mid-second again.
	synchronise(1500000000, 500000000);
	// One late tick carries the clock 32,000 s forward at once.
	advance_cycles(32000 * TB_HZ);
	timekeeping_tick();
	struct __kernel_timex t;
	EXPECT_EQ(adjtimex_read(&t), TIME_OK);
	// The error grows by 500 µs a second, and 32,000 seconds bring it to 16 s. That is the limit
	// and still counts as synchronised; the next second goes past it.
	EXPECT_EQ(t.maxerror, 16000000);
	EXPECT_EQ(t.time.tv_sec, 1500032000);
	run_seconds(1);
	EXPECT_EQ(adjtimex_read(&t), TIME_ERROR);
	EXPECT_TRUE(t.status & STA_UNSYNC);
}

namespace {

std::vector<struct rtc_time> rtc_writes;
int fake_rtc_set(struct device *, struct rtc_time *tm)
{
	rtc_writes.push_back(*tm);
	return 0;
}
// A clock that can only be set: nothing reads it at registration.
struct rtc_driver_ops fake_rtc_ops;
struct device fake_rtc_parent;
struct rtc_device *fake_rtc;

class ntp_rtc : public ntp {
protected:
	// The RTC registers as a device, which allocates. Timekeeping first, as
	// in the other suite: the clock the tests move must be the one in use.
	// So the memory core alone, not ktest_boot, whose own clocks would
	// register "jiffies" a second time.
	static void SetUpTestSuite()
	{
		ntp::SetUpTestSuite();
		// The memory core may be booted once per program, but this function runs again when the
		// tests are repeated.
		static bool core;
		if (!core) {
			core = true;
			core_boot(nullptr);
			core_boot_running();
		}
		// /proc for rtc0's file, the class without node numbers: no
		// character devices here.
		ktest_proc_root_boot();
		if (!class_is_registered(&rtc_class))
			ASSERT_EQ(class_register(&rtc_class), 0);
		fake_rtc_ops.set_time = fake_rtc_set;
	}
	// A fresh parent each time; the clock goes with its managed resources.
	static void register_fake_rtc()
	{
		// The parent is static storage used again by each test, so traces of its last life must go
		// before it is initialised. For the same reason its release function has nothing to free.
		memset(&fake_rtc_parent, 0, sizeof(fake_rtc_parent));
		device_initialize(&fake_rtc_parent);
		fake_rtc_parent.release = [](struct device *) {};
		ASSERT_EQ(dev_set_name(&fake_rtc_parent, "ntp-rtc"), 0);
		fake_rtc = devm_rtc_device_register(&fake_rtc_parent, "ntp-rtc", &fake_rtc_ops, nullptr);
		ASSERT_FALSE(IS_ERR(fake_rtc));
		// The same lead as the offset that TearDown restores, so a first attempt is already timed
		// for this device.
		fake_rtc->set_time_lead_ns = 500 * NSEC_PER_MSEC;
		ASSERT_STREQ(dev_name(&fake_rtc->dev), "rtc0");
	}
	static void unregister_fake_rtc()
	{
		// The managed clock goes first, while its parent is still held. Clearing the pointer
		// afterwards tells TearDown that there is nothing left to unregister.
		devres_release_everything(&fake_rtc_parent);
		put_device(&fake_rtc_parent);
		fake_rtc = nullptr;
	}
	void SetUp() override
	{
		register_fake_rtc();
		// Cleared after registration, so a test counts only its own writes.
		rtc_writes.clear();
	}
	void TearDown() override
	{
		if (fake_rtc)
			unregister_fake_rtc();
		hrtimer_cancel(&ntp_sync_hrtimer);
		host_persistent_clock_write_result = -ENODEV;
		ntp_rtc_set_offset = 500 * NSEC_PER_MSEC;
	}

	// The sync timer expires: its callback queues the work, which runs.
	static void timer_fires()
	{
		ASSERT_TRUE(hrtimer_is_queued(&ntp_sync_hrtimer));
		// Taken off the queue before the callback runs, so a timer found queued afterwards was
		// armed by the work.
		hrtimer_cancel(&ntp_sync_hrtimer);
		ntp_sync_hrtimer.function(&ntp_sync_hrtimer);
		ktest_run_work();
	}
	static ktime_t armed_at() { return hrtimer_get_expires(&ntp_sync_hrtimer); }
	// Unlike synchronise(), this leaves the sync it triggers queued, and the caller runs it with
	// ktest_run_work().
	static void set_now(time64_t sec, long nsec)
	{
		struct timespec64 ts = {sec, nsec};
		do_settimeofday64(&ts);
		// The step unsynchronised the clock: synchronise it at this time.
		adjtimex_do(ADJ_STATUS | ADJ_MAXERROR, [](struct __kernel_timex &t) {
			t.status = STA_PLL;
			t.maxerror = 0;
		});
	}
};

} // namespace

TEST_F(ntp_rtc, writes_the_rtc_every_11_minutes)
{
	// The sync opens the RTC for the write, so an unchanged count proves that it also let go of
	// it.
	unsigned int refs = kref_read(&fake_rtc->dev.kobj.kref);
	// A sync timer that is still waiting would keep set_now() from queuing the work.
	hrtimer_cancel(&ntp_sync_hrtimer);
	set_now(1600000000, 500 * NSEC_PER_MSEC);
	ktest_run_work();
	// Half a second before the next boundary: the RTC gets that second.
	ASSERT_EQ(rtc_writes.size(), 1u);
	struct tm want;
	time64_to_tm(1600000000, 0, &want);
	EXPECT_EQ(rtc_writes[0].tm_year, (int)want.tm_year);
	EXPECT_EQ(rtc_writes[0].tm_mday, want.tm_mday);
	EXPECT_EQ(rtc_writes[0].tm_hour, want.tm_hour);
	EXPECT_EQ(rtc_writes[0].tm_sec, want.tm_sec);
	// 660 seconds on, less the lead: the next attempt is due at 1600000659.5.
	EXPECT_EQ(armed_at(), ktime_set(1600000000 + 660, 0) - 500 * NSEC_PER_MSEC);
	EXPECT_EQ(kref_read(&fake_rtc->dev.kobj.kref), refs) << "closed again";

	// Not while the timer waits, not while unsynchronised.
	ntp_notify_rtc_sync();
	EXPECT_EQ(ktest_run_work(), 0u);
	advance_ns(660ULL * NSEC_PER_SEC - 1);
	adjtimex_do(ADJ_STATUS, [](struct __kernel_timex &t) { t.status = STA_UNSYNC | STA_PLL; });
	timer_fires();
	EXPECT_EQ(rtc_writes.size(), 1u);
	EXPECT_FALSE(hrtimer_is_queued(&ntp_sync_hrtimer)) << "the cycle stops until the clock is synchronised";
}

TEST_F(ntp_rtc, retries_outside_the_window_and_learns_the_offset)
{
	set_now(1600000100, 200 * NSEC_PER_MSEC);
	ktest_run_work();
	EXPECT_TRUE(rtc_writes.empty()) << "0.7 s from the boundary";
	// The attempt came at .2 instead of .5, so it is aimed afresh at 1600000101.5, half a second
	// before a boundary.
	EXPECT_EQ(armed_at(), ktime_set(1600000100 + 2, 0) - 500 * NSEC_PER_MSEC);

	// The device wants 10 ms: the attempt is given up and timed anew.
	fake_rtc->set_time_lead_ns = 10 * NSEC_PER_MSEC;
	// 130 ticks of 10 ms take the clock from 100.20 to 101.50, just when the attempt is due.
	tick(130);
	timer_fires();
	EXPECT_TRUE(rtc_writes.empty());
	EXPECT_EQ(ntp_rtc_set_offset, 10 * NSEC_PER_MSEC);
	// The new lead is used at once: 103 less 10 ms is 1600000102.99.
	EXPECT_EQ(armed_at(), ktime_set(1600000101 + 2, 0) - 10 * NSEC_PER_MSEC);

	tick(149); // 1600000102.99
	timer_fires();
	ASSERT_EQ(rtc_writes.size(), 1u);
	struct tm want;
	time64_to_tm(1600000102, 0, &want); // shown from 1600000103.00 on
	EXPECT_EQ(rtc_writes[0].tm_sec, want.tm_sec);
}

TEST_F(ntp_rtc, the_platform_clock_goes_first_and_a_local_rtc_is_shifted)
{
	// The platform clock accepts the write, so the RTC is left alone, yet the cycle of 660 seconds
	// goes on as before.
	host_persistent_clock_write_result = 0;
	set_now(1600000200, 500 * NSEC_PER_MSEC);
	ktest_run_work();
	EXPECT_TRUE(rtc_writes.empty());
	EXPECT_EQ(host_persistent_clock_written.tv_sec, 1600000200);
	EXPECT_EQ(armed_at(), ktime_set(1600000200 + 660, 0) - 500 * NSEC_PER_MSEC);

	// A clock that keeps local time, one hour east of Greenwich.
	hrtimer_cancel(&ntp_sync_hrtimer);
	host_persistent_clock_write_result = -ENODEV;
	// Minutes are counted westward, so -60 lies east and adds 3600 s to the time written.
	sys_tz.tz_minuteswest = -60;
	persistent_clock_is_local = 1;
	set_now(1600000300, 500 * NSEC_PER_MSEC);
	ktest_run_work();
	// Put back before the assertion, which returns from the test when it fails and would leave the
	// shift in place for later tests.
	sys_tz.tz_minuteswest = 0;
	persistent_clock_is_local = 0;
	ASSERT_EQ(rtc_writes.size(), 1u);
	struct tm want;
	time64_to_tm(1600000300 + 3600, 0, &want);
	EXPECT_EQ(rtc_writes[0].tm_hour, want.tm_hour);
}

TEST_F(ntp_rtc, without_an_rtc_the_cycle_stops)
{
	// With the platform clock answering -ENODEV as well, there is nothing to write to, so the work
	// must not arm the timer again.
	unregister_fake_rtc();
	hrtimer_cancel(&ntp_sync_hrtimer);
	set_now(1600000400, 500 * NSEC_PER_MSEC);
	ktest_run_work();
	EXPECT_FALSE(hrtimer_is_queued(&ntp_sync_hrtimer));
}

TEST_F(ntp, tick_adjustment_switch)
{
	// Nanoseconds a second, in any radix; applied when NTP state is reset.
	EXPECT_EQ(ntp_tick_adj_setup("0x3e8"), 1);
	// A refused string leaves the earlier setting alone: 0x3e8 is 1000 ns a second, and the ten
	// seconds below still gain 10,000 ns.
	EXPECT_EQ(ntp_tick_adj_setup("12zz"), -EINVAL);
	synchronise();
	EXPECT_NEAR((double)drift_over([] { run_seconds(10); }), 10000.0, 10.0);
	EXPECT_EQ(ntp_tick_adj_setup("-01750"), 1) << "octal 1000";
	synchronise();
	EXPECT_NEAR((double)drift_over([] { run_seconds(10); }), -10000.0, 10.0);
	// Zero takes effect only with the reset inside synchronise(), so both calls are needed to
	// leave later tests an unadjusted clock.
	ntp_tick_adj_setup("0");
	synchronise();
}
