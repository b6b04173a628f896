/*
 * Drives the timekeeping core with a counter moved by hand and checks what its clocks read after
 * ticks, sets, offsets, a leap second and a suspend. Since the counter stands still between calls,
 * readings can be compared for exact equality. The first test needs timekeeping not yet started;
 * the fixture then boots it once, and its tests share that running system, so they compare
 * differences or set the wall clock first. The latch tests work on a private tk_fast with counters
 * that return a fixed value.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "time_env.h"
#include "support/kwarn.h"
#include <zelvo/timekeeper_internal.h>
#include <zelvo/notifier.h>
#include <zelvo/errno.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

using namespace time_env;

extern u64 host_clock_ns;
// Indexed by the number of bits in the whole seconds slept, with 31 as the highest index.
extern unsigned int sleep_time_bin[32];

// Runs first, before anything starts timekeeping.
TEST(timekeeping_early, fast_readers_run_on_the_scheduler_clock_before_start_up)
{
	host_clock_ns = 123456789;
	EXPECT_EQ(ktime_get_mono_fast_ns(), 123456789u);
	EXPECT_EQ(ktime_get_raw_fast_ns(), 123456789u);
	EXPECT_EQ(ktime_get_real_fast_ns(), 123456789u);
	EXPECT_EQ(random_get_entropy_fallback(), 0u) << "no clock installed yet";
}

class timekeeping : public ::testing::Test {
protected:
	// Runs once for the suite, so wall time, NTP status and uptime carry over from one test to the
	// next.
	static void SetUpTestSuite()
	{
		// Must exist before boot(), or the switch message would be logged outside the capture.
		KlogCapture log;
		boot();
		ASSERT_TRUE(log.contains("clocksource: Switched to clocksource timebase"));
		// Up a few seconds, as any test finds the system: the wall clock's checks
		// against the boot moment need it in the past.
		if (ktime_get() < 3LL * NSEC_PER_SEC)
			run_seconds(3);
	}
};

TEST_F(timekeeping, reads_interpolate_between_ticks)
{
	ktime_t mono = ktime_get(), raw = ktime_get_raw(), real = ktime_get_real();
	ktime_t coarse = ktime_get_coarse_real();
	advance_cycles(400);
	EXPECT_EQ(ktime_get() - mono, 1000) << "2.5 ns a cycle";
	EXPECT_EQ(ktime_get_raw() - raw, 1000);
	EXPECT_EQ(ktime_get_real() - real, 1000);
	EXPECT_EQ(ktime_get_coarse_real(), coarse) << "coarse reads move only with the tick";
	EXPECT_EQ((s64)ktime_get_mono_fast_ns(), ktime_get());
	EXPECT_EQ((s64)ktime_get_real_fast_ns(), ktime_get_real());
	EXPECT_EQ(ktime_get_resolution_ns(), 2u) << "2.5 ns truncated";

	struct timespec64 ts, mts;
	ktime_get_real_ts64(&ts);
	EXPECT_EQ(timespec64_to_ns(&ts), ktime_get_real());
	ktime_get_ts64(&mts);
	EXPECT_EQ(timespec64_to_ns(&mts), ktime_get());
	EXPECT_EQ(ktime_get_real_seconds(), ts.tv_sec);
	// The same call returned 0 before start-up; with a clock installed it has a counter to read.
	EXPECT_NE(random_get_entropy_fallback(), 0u);
	EXPECT_TRUE(timekeeper_clock_valid_for_hres());
}

TEST_F(timekeeping, a_late_tick_catches_up_as_single_ticks)
{
	// Setting the clock also moves the last-update count up to the present counter value. Cycles
	// left over from an earlier test therefore cannot upset the whole-interval check at the end.
	struct timespec64 start = {1000000, 100000000};
	ASSERT_EQ(do_settimeofday64(&start), 0);
	tick();
	ktime_t c0 = ktime_get_coarse_real(), m0 = ktime_get(), r0 = ktime_get_raw();
	tick(5);
	ktime_t c1 = ktime_get_coarse_real(), m1 = ktime_get(), r1 = ktime_get_raw();
	// Five intervals late, one tick: accumulated in chunks of 4 and 1.
	advance_cycles(5 * TB_PER_TICK);
	jiffies_tick(5);
	timekeeping_tick();
	ktime_t c2 = ktime_get_coarse_real(), m2 = ktime_get(), r2 = ktime_get_raw();
	EXPECT_EQ(c1 - c0, 50000000);
	EXPECT_EQ(c2 - c1, 50000000);
	// Compared with what five single ticks gave rather than with a constant, so the chunks must
	// also match them in any rounding.
	EXPECT_EQ(m2 - m1, m1 - m0);
	EXPECT_EQ(r2 - r1, r1 - r0);

	// A delay far beyond one second still lands on the same clock.
	advance_cycles(3600 * TB_HZ + 3 * TB_PER_TICK);
	// One hour plus three 10 ms intervals is 3600.03 s. Jiffies are not moved this time: the tick
	// works out the elapsed time from the counter alone.
	timekeeping_tick();
	EXPECT_EQ(ktime_get_coarse_real() - c2, 3600030000000LL);
	EXPECT_EQ(ktime_get_real() - ktime_get_coarse_real(), 0) << "whole intervals only: nothing left over";
}

TEST_F(timekeeping, setting_the_wall_clock)
{
	// The first two rows bracket the upper limit: 8277292035 s is accepted and one second more is
	// refused. The next two are malformed, with a nanosecond field of a whole second and a
	// negative time; the last has the largest valid nanosecond field.
	struct {
		struct timespec64 ts;
		int want;
	} cases[] = {
		{{8277292035LL, 0}, 0},
		{{8277292036LL, 0}, -EINVAL},
		{{1, 1000000000}, -EINVAL},
		{{-1, 0}, -EINVAL},
		{{1700000000, 999999999}, 0},
	};
	for (auto &c : cases) {
		ktime_t mono = ktime_get();
		EXPECT_EQ(do_settimeofday64(&c.ts), c.want) << c.ts.tv_sec;
		EXPECT_EQ(ktime_get(), mono) << "setting the wall clock never moves monotonic time";
		if (!c.want) {
			struct timespec64 now;
			ktime_get_real_ts64(&now);
			EXPECT_TRUE(timespec64_equal(&now, &c.ts));
		}
	}

	// Before the boot moment (monotonic time would go negative): refused,
	// yet the update runs, NTP state is cleared and the clock counts as set.
	adjtimex_do(ADJ_STATUS, [](struct __kernel_timex &t) { t.status = STA_PLL; });
	// Only the change in this count is meaningful, as each earlier set has already raised it.
	unsigned int cws = 0;
	ktime_t offs[3];
	timekeeping_offsets_now(&cws, &offs[0], &offs[1], &offs[2]);
	unsigned int before = cws;
	ktime_t real = ktime_get_real();
	struct timespec64 zero = {0, 0};
	EXPECT_EQ(do_settimeofday64(&zero), -EINVAL);
	EXPECT_EQ(ktime_get_real(), real);
	timekeeping_offsets_now(&cws, &offs[0], &offs[1], &offs[2]);
	EXPECT_EQ(cws, before + 1);
	struct __kernel_timex tx;
	// The status was just set to STA_PLL alone, so the unsynchronised state seen here can only
	// come from the refused set.
	EXPECT_EQ(adjtimex_read(&tx), TIME_ERROR);
	EXPECT_TRUE(tx.status & STA_UNSYNC);
}

TEST_F(timekeeping, injecting_an_offset)
{
	struct timespec64 start = {100000, 0};
	ASSERT_EQ(do_settimeofday64(&start), 0);
	ktime_t mono = ktime_get(), real = ktime_get_real();
	// After the accepted 5.25 s step, the backward offset would land on 100005.25 - 100004 = 1.25
	// s. That lies before the boot moment only if the system has been up longer than 1.25 s.
	ASSERT_GT(mono, 2 * NSEC_PER_SEC);
	// Back to 1 s after the epoch: earlier than the boot moment.
	struct timespec64 bad = {1, 1000000000}, five = {5, 250000000}, back = {-100004, 0},
			  huge = {8277292100LL - 100000, 0};
	EXPECT_EQ(timekeeper_inject_offset(&bad), -EINVAL);
	EXPECT_EQ(timekeeper_inject_offset(&five), 0);
	EXPECT_EQ(ktime_get_real() - real, 5250000000LL);
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(timekeeper_inject_offset(&back), -EINVAL) << "before the boot moment";
	// 100005.25 s plus this offset is 8277292105.25 s, beyond the last settable second.
	EXPECT_EQ(timekeeper_inject_offset(&huge), -EINVAL) << "past the settable range";
	EXPECT_EQ(ktime_get_real() - real, 5250000000LL);
}

TEST_F(timekeeping, leap_second_inserted_at_midnight)
{
	// 2016-12-31 23:59:50 UTC, with a leap second announced.
	struct timespec64 t = {mktime64(2016, 12, 31, 23, 59, 50), 0};
	ASSERT_EQ(do_settimeofday64(&t), 0);
	ASSERT_EQ(adjtimex_do(ADJ_STATUS | ADJ_MAXERROR | ADJ_TAI,
			      [](struct __kernel_timex &x) {
				      x.status = STA_PLL | STA_INS;
				      x.maxerror = 0;
				      x.constant = 36;
			      }),
		  TIME_OK);
	// 999 ticks of 10 ms reach 23:59:59.990, one tick short of midnight, so the insertion is armed
	// but not yet due.
	tick(999);
	struct __kernel_timex tx;
	EXPECT_EQ(adjtimex_read(&tx), TIME_INS);
	EXPECT_EQ(tx.tai, 36);

	unsigned int cws = 0;
	ktime_t real, boot_offs, tai;
	timekeeping_offsets_now(&cws, &real, &boot_offs, &tai);
	EXPECT_EQ(real, ktime_get_real() - ktime_get());

	// Midnight has passed on the counter but the tick has not run yet.
	advance_cycles(15 * TB_HZ / 1000);
	// Kept because the next call overwrites real.
	ktime_t offset_real = real;
	timekeeping_offsets_now(&cws, &real, &boot_offs, &tai);
	EXPECT_EQ(real, offset_real - NSEC_PER_SEC) << "timers on the wall clock see the inserted second already";
	EXPECT_EQ(adjtimex_read(&tx), TIME_OOP) << "reported as inserted before the tick applies it";
	EXPECT_EQ(tx.tai, 37);
	// 9.990 s of ticks and 15 ms of counter make 10.005 s; less the inserted second that is 9.005
	// s after the start.
	EXPECT_EQ(tx.time.tv_sec, t.tv_sec + 9);

	KlogCapture log;
	timekeeping_tick();
	EXPECT_TRUE(log.contains("Clock: inserting leap second 23:59:60 UTC"));
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, t.tv_sec + 9) << "23:59:59 again";
	EXPECT_EQ(now.tv_nsec, 5000000);
	// TAI does not step: as UTC goes back one second, the offset grows from 36 to 37.
	EXPECT_EQ(ktime_get_clocktai() - ktime_get_real(), 37LL * NSEC_PER_SEC);
	EXPECT_EQ(adjtimex_read(&tx), TIME_OOP);
	EXPECT_EQ(tx.tai, 37);
	unsigned int cws_after = cws;
	timekeeping_offsets_now(&cws_after, &real, &boot_offs, &tai);
	EXPECT_EQ(cws_after, cws + 1) << "the clock counts as set";

	run_seconds(1);
	EXPECT_EQ(adjtimex_read(&tx), TIME_WAIT);
	// The state stays at TIME_WAIT while STA_INS is set. Clearing it lets the next second return
	// to TIME_OK and keeps another leap second from being announced.
	adjtimex_do(ADJ_STATUS, [](struct __kernel_timex &x) { x.status = STA_PLL; });
	run_seconds(1);
	EXPECT_EQ(adjtimex_read(&tx), TIME_OK);
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, t.tv_sec + 11) << "00:00:01";
}

TEST(sleep_time, the_histogram_counts_by_powers_of_two)
{
	// The histogram is shared with the suspend path, so its counts are put back at the end.
	unsigned int saved[32];
	memcpy(saved, sleep_time_bin, sizeof(saved));
	memset(sleep_time_bin, 0, sizeof(sleep_time_bin));
	// Only whole seconds pick the bucket: 0 needs no bits, 4 to 7 need three, and 0x80000000 needs
	// 32 but is held to index 31, the end of the array.
	struct timespec64 slept[] = {{0, 500000000}, {4, 0}, {4, 1}, {7, 999999999}, {0x80000000LL, 0}};
	for (auto &t : slept)
		sleep_time_record(&t);
	EXPECT_EQ(sleep_time_bin[0], 1u) << "0.5 s";
	EXPECT_EQ(sleep_time_bin[3], 3u) << "4 to 7 s";
	EXPECT_EQ(sleep_time_bin[31], 1u) << "bit 31 set: the last bucket";

	char buf[512];
	struct seq_file m = {.buf = buf, .size = sizeof(buf)};
	EXPECT_EQ(sleep_time_show(&m, nullptr), 0);
	// Empty buckets print no row. Bucket 3 is labelled 4 - 8, from 2^2 up to but not including
	// 2^3.
	EXPECT_EQ(std::string(buf, m.count), "      time (secs)        count\n"
					     "------------------------------\n"
					     "         0 - 1             1\n"
					     "         4 - 8             3\n"
					     "1073741824 - 2147483648    1\n");
	memcpy(sleep_time_bin, saved, sizeof(saved));
}

TEST_F(timekeeping, suspend_with_a_nonstop_counter)
{
	ktest_expect_warning("kernel/time/timekeeping.cpp:");
	tick();
	ktime_t mono = ktime_get(), real = ktime_get_real();
	u64 boot_fast = ktime_get_boot_fast_ns();
	// Ten seconds is four bits long, hence bucket 4.
	unsigned int bucket = sleep_time_bin[4];

	EXPECT_EQ(timekeeper_suspend(), 0);
	advance_cycles(10 * TB_HZ);
	EXPECT_EQ((s64)ktime_get_mono_fast_ns(), mono) << "fast readers hold the suspend moment";
	unsigned int warnings = ktest_warning_count();
	ktime_get();
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "exact readers warn while suspended";
	// A tick during suspend must accumulate nothing; otherwise the ten seconds would show up in
	// monotonic time after the resume.
	timekeeping_tick();
	timekeeper_resume();

	EXPECT_EQ(ktime_get(), mono) << "monotonic time does not count the sleep";
	EXPECT_EQ(ktime_get_real() - real, 10LL * NSEC_PER_SEC);
	EXPECT_EQ(ktime_get_boot_fast_ns() - boot_fast, 10ULL * NSEC_PER_SEC);
	// This is the total sleep since boot, so the check holds only if no other suspend came before
	// it in the same process.
	EXPECT_EQ(ktime_get_boottime() - ktime_get(), 10LL * NSEC_PER_SEC);
	EXPECT_EQ(sleep_time_bin[4], bucket + 1) << "8-15 s";
	advance_cycles(400);
	EXPECT_EQ(ktime_get() - mono, 1000);
}

namespace {

struct readout_case {
	u64 cycles;
	ktime_t base;
};

u64 latch_cycles;
u64 latch_read(struct clocksource *) { return latch_cycles; }
// With mult 1 and shift 0 a cycle is one nanosecond, so a reading is simply base plus
// latch_cycles.
struct clocksource latch_clock = {.read = latch_read, .mask = ~0ULL, .mult = 1, .shift = 0};

// Fields not set here are zero, including the shift. The real base is 1000 above the monotonic
// one, so the result shows which base a reader used: 5007 or 6007 for base 5000 and count 7.
struct clock_readout readout(ktime_t base)
{
	struct clock_readout r = {};
	r.clock = &latch_clock;
	r.mask = ~0ULL;
	r.mult = 1;
	r.base = base;
	r.base_real = base + 1000;
	return r;
}

struct tk_fast latch;
struct clock_readout latch_new;
int interrupting_reads;

// A counter read that an update interrupts, once.
u64 interrupted_read(struct clocksource *)
{
	// The post-increment makes only the first read run the update, while later reads are still
	// counted.
	if (!interrupting_reads++)
		fast_timekeeper_update(&latch, &latch_new);
	return latch_cycles;
}
struct clocksource interrupted_clock = {.read = interrupted_read, .mask = ~0ULL, .mult = 1, .shift = 0};

} // namespace

TEST(fast_timekeeper, a_read_inside_an_update_sees_one_whole_copy)
{
	struct clock_readout old_r = readout(5000), new_r = readout(9000);
	latch_cycles = 7;
	fast_timekeeper_update(&latch, &old_r);
	EXPECT_EQ(fast_timekeeper_read_ns(&latch, false), 5007u);

	// The writer's first step: the count is odd and copy[0] is being
	// rewritten, so a reader that interrupts it uses copy[1], the old one.
	latch.seq++;
	// The writer's steps are done by hand to stop halfway through. A reader that picked the
	// half-written copy would return -1 + 7 = 6.
	latch.copy[0] = new_r;
	latch.copy[0].base = -1; // half written
	EXPECT_EQ(fast_timekeeper_read_ns(&latch, false), 5007u);
	EXPECT_EQ(fast_timekeeper_read_ns(&latch, true), 6007u);
	// Second step: copy[0] complete, the count even again: the new copy.
	latch.copy[0] = new_r;
	latch.seq++;
	latch.copy[1].base = -1; // now copy[1] is the one being rewritten
	EXPECT_EQ(fast_timekeeper_read_ns(&latch, false), 9007u);
	latch.copy[1] = latch.copy[0];
}

TEST(fast_timekeeper, a_read_interrupted_by_an_update_retries)
{
	struct clock_readout old_r = readout(5000);
	latch_new = readout(9000);
	old_r.clock = &interrupted_clock;
	// Both readouts use the counting clock, so the retry on the new copy is counted too.
	latch_new.clock = &interrupted_clock;
	latch_cycles = 3;
	fast_timekeeper_update(&latch, &old_r);
	interrupting_reads = 0;
	// The first attempt would give 5000 + 3, but the sequence count changed during it, so the
	// result is dropped and the new base gives 9003.
	EXPECT_EQ(fast_timekeeper_read_ns(&latch, false), 9003u);
	EXPECT_EQ(interrupting_reads, 2) << "read again after the update";
}

namespace {
std::vector<unsigned long> gtod_calls;
int gtod_note(struct notifier_block *, unsigned long was_set, void *tk)
{
	EXPECT_NE(tk, nullptr);
	gtod_calls.push_back(was_set);
	return NOTIFY_OK;
}
struct notifier_block gtod_nb = {gtod_note, nullptr, 0};
} // namespace

TEST_F(timekeeping, update_notifier_and_snapshot)
{
	gtod_calls.clear();
	EXPECT_EQ(pvclock_gtod_register_notifier(&gtod_nb), 0);
	// Registering calls the notifier at once with the set flag, so a new listener need not wait
	// for an update.
	EXPECT_EQ(gtod_calls, (std::vector<unsigned long>{1}));
	tick();
	// The result is not checked. In a full run the late-tick test has added an hour of uptime,
	// which puts 2000 s before the boot moment; even a refused set runs the update and notifies.
	struct timespec64 ts = {2000, 0};
	do_settimeofday64(&ts);
	EXPECT_EQ(gtod_calls, (std::vector<unsigned long>{1, 0, 1}));
	EXPECT_EQ(pvclock_gtod_unregister_notifier(&gtod_nb), 0);
	tick();
	EXPECT_EQ(gtod_calls.size(), 3u);

	struct time_snapshot snap;
	advance_cycles(123);
	ktime_get_snapshot(&snap);
	EXPECT_EQ(snap.cycles, fake_cycles);
	EXPECT_EQ(snap.real, ktime_get_real());
	EXPECT_EQ(snap.raw, ktime_get_raw());
	EXPECT_EQ(snap.cs_id, CSID_GENERIC);
}

namespace {
struct xts_ctx {
	u64 cycles;
	struct clocksource *cs;
	int ret;
};
// Plays the device: it reports the counter value, clock and return code prepared in the context.
int xts_device(ktime_t *device, struct device_counter_value *dcv, void *ctx)
{
	auto *c = (struct xts_ctx *)ctx;
	*device = 42;
	dcv->cycles = c->cycles;
	dcv->cs = c->cs;
	return c->ret;
}
} // namespace

TEST_F(timekeeping, cross_timestamps)
{
	struct device_crosststamp x;
	struct time_snapshot hist;
	ktime_get_snapshot(&hist);

	// A counter value inside the current interval converts directly.
	struct xts_ctx now = {fake_cycles, &fake_timebase, 0};
	EXPECT_EQ(get_device_system_crosststamp(xts_device, &now, nullptr, &x), 0);
	EXPECT_EQ(x.device, 42);
	EXPECT_EQ(x.sys_realtime, hist.real);
	EXPECT_EQ(x.sys_monoraw, hist.raw);

	struct xts_ctx err = {fake_cycles, &fake_timebase, -EIO};
	EXPECT_EQ(get_device_system_crosststamp(xts_device, &err, nullptr, &x), -EIO);
	// The same counter value, but tagged with a clock other than the one timekeeping runs on, so
	// it cannot be converted.
	struct xts_ctx other = {fake_cycles, clocksource_default_clock(), 0};
	EXPECT_EQ(get_device_system_crosststamp(xts_device, &other, nullptr, &x), -ENODEV);

	// An older value, before the interval: placed between the history
	// snapshot and the interval start.
	struct xts_ctx old = {hist.cycles + 1000, &fake_timebase, 0};
	// Two ticks move the interval start past the old value, which lies 1000 cycles, or 2500 ns,
	// after the history snapshot.
	tick(2);
	EXPECT_EQ(get_device_system_crosststamp(xts_device, &old, nullptr, &x), -EINVAL) << "no history";
	EXPECT_EQ(get_device_system_crosststamp(xts_device, &old, &hist, &x), 0);
	EXPECT_NEAR((double)x.sys_monoraw, (double)(hist.raw + 2500), 1);
	EXPECT_NEAR((double)x.sys_realtime, (double)(hist.real + 2500), 1);

	struct time_snapshot late;
	ktime_get_snapshot(&late);
	// Moves the interval start past the late snapshot as well, so the only thing wrong is that
	// this history begins after the value.
	tick(2);
	EXPECT_EQ(get_device_system_crosststamp(xts_device, &old, &late, &x), -EINVAL) << "history after the value";
}
