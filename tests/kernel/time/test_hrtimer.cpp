// High-resolution timers on the booted system: the tick device is the fake
// one-shot device over the test clock, and the first tick switches to high
// resolution, so timers run from its interrupt at their expiry.
#include <algorithm>

#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "../../../kernel/time/tick-internal.h"
#include "support/kwarn.h"
#include <zelvo/hrtimer.h>
#include <zelvo/tick.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timex.h>
#include <zelvo/jiffies.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/workqueue.h>

// The fake persistent clock: the first is the result its write function returns, the second the
// time last written. The synchronisation test sets the result to 0 so that writes succeed, and
// back to -ENODEV afterwards.
extern int host_persistent_clock_write_result;
extern struct timespec64 host_persistent_clock_written;

namespace {

// Records what a callback sees of its own context. The timer is embedded by value, because the
// callback finds its probe from the timer's address.
struct probe {
	struct hrtimer timer;
	ktime_t run_at[8];
	unsigned int nruns = 0;
	// Not a value hrtimer_try_to_cancel() returns, so it marks a callback that has not run.
	int try_cancel = 99;
	bool active = false, irqs_off = false, hardirq = false, softirq = false;
	int restarts = 0;
};

enum hrtimer_restart probe_fn(struct hrtimer *t)
{
	probe *p = container_of(t, probe, timer);
	// Runs beyond the eighth are still counted but their times are dropped, which is why runs()
	// clips the count to 8.
	if (p->nruns < 8)
		p->run_at[p->nruns] = ktime_get();
	p->nruns++;
	p->try_cancel = hrtimer_try_to_cancel(t);
	p->active = hrtimer_active(t);
	p->irqs_off = irqs_disabled();
	p->hardirq = in_hardirq();
	p->softirq = in_softirq();
	if (p->restarts > 0) {
		p->restarts--;
		// Moves the expiry in 10 ms steps until it is past the current time; a restart with the
		// old expiry would be due again at once.
		hrtimer_forward(t, ktime_get(), 10 * NSEC_PER_MSEC);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

class hrtimers : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_boot();
		// The first tick switches to high resolution; the ones after it
		// run on the high-resolution tick, a jiffy per 10 ms.
		ktest_tick(2);
		ktest_tick(2);
	}
	static void init(probe &p, clockid_t clock, enum hrtimer_mode mode)
	{
		hrtimer_init(&p.timer, clock, mode);
		p.timer.function = probe_fn;
	}
	static unsigned int queue_of(const struct hrtimer *t) { return t->base->index; }
	static std::vector<ktime_t> runs(const probe &p)
	{
		return std::vector<ktime_t>(p.run_at, p.run_at + std::min(p.nruns, 8u));
	}
	static void pass_ns(u64 ns) { ktest_clock_advance_ns(ns); }
};

} // namespace

TEST_F(hrtimers, the_first_tick_switched_to_high_resolution)
{
	EXPECT_TRUE(hrtimer_hres_active());
	EXPECT_EQ(hrtimer_resolution, 1u);
	EXPECT_EQ(tick_cpu_device.mode, TICKDEV_MODE_ONESHOT);
	EXPECT_EQ(tick_cpu_device.evtdev->event_handler, hrtimer_interrupt);
	EXPECT_TRUE(hrtimer_is_queued(&hres_tick_record.sched_timer)) << "the tick is an hrtimer";
}

TEST_F(hrtimers, clock_ids_and_modes_pick_the_queue)
{
	// Queues 0 to 3 are monotonic, real time, boot time and TAI, and the soft modes add 4, so soft
	// TAI is 7. A relative real-time timer goes to the monotonic queue, 0 or 4, so that setting
	// the clock does not move it.
	struct {
		clockid_t clock;
		enum hrtimer_mode mode;
		unsigned int queue;
	} cases[] = {
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS, 0}, {CLOCK_REALTIME, HRTIMER_MODE_ABS, 1},
		{CLOCK_BOOTTIME, HRTIMER_MODE_ABS, 2}, {CLOCK_TAI, HRTIMER_MODE_ABS, 3},
		{CLOCK_REALTIME, HRTIMER_MODE_REL, 0}, {CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT, 4},
		{CLOCK_REALTIME, HRTIMER_MODE_REL_SOFT, 4}, {CLOCK_REALTIME, HRTIMER_MODE_ABS_SOFT, 5},
		{CLOCK_TAI, HRTIMER_MODE_ABS_SOFT, 7},
	};
	for (auto &c : cases) {
		probe p;
		init(p, c.clock, c.mode);
		EXPECT_EQ(queue_of(&p.timer), c.queue) << c.clock << " " << c.mode;
		EXPECT_FALSE(hrtimer_active(&p.timer));
	}

	KlogCapture log;
	probe raw;
	// The raw clock has no queue of its own; initialisation logs that and falls back to queue 0.
	init(raw, CLOCK_MONOTONIC_RAW, HRTIMER_MODE_ABS);
	EXPECT_EQ(queue_of(&raw.timer), 0u);
	EXPECT_TRUE(log.contains("Invalid clockid 4. Using MONOTONIC")) << log.joined();
}

TEST_F(hrtimers, a_relative_real_time_timer_ignores_the_clock_being_set)
{
	probe rel, abs;
	init(rel, CLOCK_REALTIME, HRTIMER_MODE_REL);
	init(abs, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	ktime_t start = ktime_get();
	hrtimer_start(&rel.timer, 100 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	// An hour away on the wall clock, so only setting the clock can make it due within this test.
	hrtimer_start(&abs.timer, ktime_get_real() + 3600LL * NSEC_PER_SEC, HRTIMER_MODE_ABS);

	// The wall clock jumps an hour ahead: the absolute timer is due.
	struct timespec64 ts = ktime_to_timespec64(ktime_get_real() + 3601LL * NSEC_PER_SEC);
	// Jumps 3601 s, one second past the absolute expiry. The relative timer waits on monotonic
	// time, which the jump leaves alone.
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	pass_ns(10 * NSEC_PER_MSEC);
	EXPECT_EQ(abs.nruns, 1u) << "within a tick of the change";
	EXPECT_TRUE(rel.nruns == 0);

	// Together with the 10 ms above this passes the relative expiry at 100 ms.
	pass_ns(100 * NSEC_PER_MSEC);
	ASSERT_EQ(rel.nruns, 1u);
	EXPECT_EQ(rel.run_at[0], start + 100 * NSEC_PER_MSEC) << "at its expiry, to the nanosecond";
}

TEST_F(hrtimers, hard_timers_run_in_the_interrupt_soft_ones_in_the_softirq)
{
	probe hard, soft;
	init(hard, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	init(soft, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	// Both expire at the same moment, so the recorded differences come from the mode alone: the
	// hard callback runs with interrupts off, the soft one later with them on.
	hrtimer_start(&hard.timer, 1000000, HRTIMER_MODE_REL_HARD);
	hrtimer_start(&soft.timer, 1000000, HRTIMER_MODE_REL_SOFT);
	pass_ns(2000000);
	ASSERT_EQ(hard.nruns, 1u);
	ASSERT_EQ(soft.nruns, 1u);
	EXPECT_TRUE(hard.irqs_off && hard.hardirq);
	EXPECT_TRUE(!soft.irqs_off && soft.softirq && !soft.hardirq);
	EXPECT_EQ(hard.try_cancel, -1) << "cancelling from its own callback";
	EXPECT_TRUE(hard.active) << "active while the callback runs";
	EXPECT_FALSE(hrtimer_active(&hard.timer));
	EXPECT_EQ(hrtimer_try_to_cancel(&hard.timer), 0);

	hrtimer_start(&hard.timer, 1000000, HRTIMER_MODE_REL_HARD);
	EXPECT_TRUE(hrtimer_active(&hard.timer));
	EXPECT_EQ(hrtimer_cancel(&hard.timer), 1);
	EXPECT_EQ(hrtimer_cancel(&hard.timer), 0);
	pass_ns(2000000);
	EXPECT_EQ(hard.nruns, 1u) << "cancelled";
}

TEST_F(hrtimers, a_restarting_timer_runs_each_period)
{
	probe p;
	init(p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	// Two restarts make three runs, at 5, 15 and 25 ms from now. Advancing 40 ms leaves room for a
	// fourth at 35 ms, which must not happen.
	p.restarts = 2;
	ktime_t start = ktime_get() + 5 * NSEC_PER_MSEC;
	hrtimer_start(&p.timer, start, HRTIMER_MODE_ABS);
	pass_ns(40 * NSEC_PER_MSEC);
	EXPECT_EQ(runs(p), (std::vector<ktime_t>{start, start + 10 * NSEC_PER_MSEC, start + 20 * NSEC_PER_MSEC}));
	EXPECT_FALSE(hrtimer_is_queued(&p.timer));
}

TEST_F(hrtimers, slack_lets_a_timer_share_an_earlier_interrupt)
{
	probe a, b;
	init(a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	init(b, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ktime_t t = ktime_get() + NSEC_PER_MSEC;
	// With 50 µs of slack the timer may run from t on, but the device is programmed for t + 50 µs
	// at the latest. The second timer's interrupt at t + 30 µs falls between, so both run there.
	hrtimer_start_range_ns(&a.timer, t, 50000, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_softexpires(&a.timer), t);
	EXPECT_EQ(hrtimer_get_expires(&a.timer), t + 50000);
	hrtimer_start(&b.timer, t + 30000, HRTIMER_MODE_ABS);
	pass_ns(2 * NSEC_PER_MSEC);
	ASSERT_EQ(a.nruns, 1u);
	ASSERT_EQ(b.nruns, 1u);
	EXPECT_EQ(a.run_at[0], t + 30000) << "in b's interrupt, past its soft expiry";

	// A relative expiry that would overflow saturates.
	hrtimer_start(&a.timer, KTIME_MAX, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_softexpires(&a.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_get_expires(&a.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_cancel(&a.timer), 1);
}

TEST_F(hrtimers, forward_counts_the_whole_intervals_passed)
{
	// The forward of a queued timer at the end warns on purpose, so the warning is announced
	// beforehand.
	ktest_expect_warning("kernel/time/hrtimer.cpp:");
	probe p;
	init(p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ktime_t e = ktime_get();
	// Overruns are late / interval + 1 once due: 35 / 10 + 1 = 4, moving the expiry by 40 ms. A 1
	// ns interval is taken as it is, because the high-resolution tick has a resolution of 1 ns.
	struct {
		ktime_t late, interval;
		u64 overruns;
		ktime_t new_expiry;
	} cases[] = {
		{35 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC, 4, 40 * NSEC_PER_MSEC},
		{30 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC, 4, 40 * NSEC_PER_MSEC},
		{5 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC, 1, 10 * NSEC_PER_MSEC},
		{-1, 10 * NSEC_PER_MSEC, 0, 0},
		{35, 1, 36, 36},
	};
	for (auto &c : cases) {
		// Each case starts again from the same expiry, as the previous one has moved it.
		hrtimer_set_expires(&p.timer, e);
		EXPECT_EQ(hrtimer_forward(&p.timer, e + c.late, c.interval), c.overruns) << c.late;
		EXPECT_EQ(hrtimer_get_expires(&p.timer), e + c.new_expiry) << c.late;
	}

	unsigned int warnings = ktest_warning_count();
	hrtimer_start(&p.timer, e + NSEC_PER_SEC, HRTIMER_MODE_ABS);
	// The queue is ordered by expiry, so changing it in place would break that order. The call
	// refuses with 0 and a warning although the given time is 2 s past the expiry.
	EXPECT_EQ(hrtimer_forward(&p.timer, e + 3LL * NSEC_PER_SEC, NSEC_PER_SEC), 0u) << "queued";
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	hrtimer_cancel(&p.timer);
}

namespace {

int hog_runs;

// Each run takes 5 µs and wants to run again 1 µs after it started: the
// interrupt can never catch up.
enum hrtimer_restart hog_fn(struct hrtimer *t)
{
	// Six runs ask for a restart and the seventh ends the timer, so the test terminates.
	if (++hog_runs > 6)
		return HRTIMER_NORESTART;
	hrtimer_set_expires(t, ktime_get() + 1000);
	// The clock moves inside the callback: the new expiry is 1 µs after the start of the run,
	// which is 4 µs in the past when the run is over.
	ktest_clock_advance_ns(5000);
	return HRTIMER_RESTART;
}

} // namespace

TEST_F(hrtimers, three_failed_programmings_are_a_hang_reported_once)
{
	struct hrtimer_cpu *c = &hrtimer_cpu_record;
	KlogCapture log;
	// The counters are never reset between tests, so only their increase is compared.
	u16 hangs = c->nr_hangs, retries = c->nr_retries;
	struct hrtimer hog;

	hrtimer_init(&hog, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	hog.function = hog_fn;
	hrtimer_start(&hog, ktime_get() + 100000, HRTIMER_MODE_ABS_HARD);
	pass_ns(NSEC_PER_MSEC);

	EXPECT_EQ(hog_runs, 7);
	// Each interrupt runs the callback three times before giving up: 3 + 3 runs make two hangs and
	// six retries, and the seventh run falls in a third interrupt that ends normally.
	EXPECT_EQ(c->nr_hangs, hangs + 2) << "two interrupts gave up";
	EXPECT_EQ(c->nr_retries, retries + 6);
	EXPECT_EQ(c->max_hang_time, 15000u) << "three runs of 5 µs";
	EXPECT_FALSE(c->flags & HRTIMER_CPU_HANG_DETECTED) << "the next interrupt programmed the device";
	// Two hangs happened, but the message must appear a single time.
	int reports = 0;
	for (auto &t : log.texts())
		reports += t.find("hrtimer: interrupt took") != std::string::npos;
	EXPECT_EQ(reports, 1);
	EXPECT_TRUE(log.contains("hrtimer: interrupt took 15000 ns")) << log.joined();
	ktest_tick(2);
	EXPECT_TRUE(hrtimer_is_queued(&hres_tick_record.sched_timer)) << "the tick goes on";
}

TEST_F(hrtimers, the_rtc_synchronisation_timer_fires_from_the_queues)
{
	host_persistent_clock_write_result = 0;
	// 0.7 s past a second boundary is outside the window for writing the
	// clock: the attempt is timed anew, 1.3 s later.
	struct timespec64 ts = {1600000100, 200 * NSEC_PER_MSEC};
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	struct __kernel_timex tx = {};
	tx.modes = ADJ_STATUS | ADJ_MAXERROR;
	// Writing a status without STA_UNSYNC marks the clock as synchronised, which is what starts
	// the regular writing of the persistent clock.
	tx.status = STA_PLL;
	tx.maxerror = 0;
	ASSERT_GE(adjtimex_apply(&tx), 0);
	// Runs the first attempt, which only arms the timer: nothing may be written yet.
	ktest_run_work();
	EXPECT_EQ(host_persistent_clock_written.tv_sec, 0);

	// The work the timer queues runs within the tick it fired in.
	unsigned int ticks = 0;
	// A tick is 10 ms, so a timer 1.3 s away needs 130 of them. The limit of 200 ends the loop if
	// nothing is ever written.
	while (!host_persistent_clock_written.tv_sec && ticks++ < 200) {
		ktest_tick(1);
		ktest_run_work();
	}
	EXPECT_EQ(host_persistent_clock_written.tv_sec, 1600000101) << "written from the timer's work";
	EXPECT_GE(ticks, 130u) << "not before the timer";
	host_persistent_clock_write_result = -ENODEV;
}

namespace {

// Walks the seq_file operations by hand as a reader of the file would, from the given position
// until next() returns null. The iterator lives in private_, where the operations keep their
// place.
std::string render_timer_list(loff_t from = 0)
{
	std::vector<char> buf(64 * 1024);
	struct timer_list_iter iter;
	struct seq_file m = {.buf = buf.data(), .size = buf.size(), .private_ = &iter};
	loff_t pos = from;
	void *v = timer_list_sops.start(&m, &pos);
	while (v) {
		timer_list_sops.show(&m, v);
		v = timer_list_sops.next(&m, v, &pos);
	}
	timer_list_sops.stop(&m, v);
	// A full buffer would cut the text silently and look like missing lines, so overflow is
	// checked separately.
	EXPECT_FALSE(seq_has_overflowed(&m));
	return std::string(m.buf, m.count);
}

// Keeps empty lines, which are part of the expected text, and drops anything after the last
// newline.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0, nl;
	while ((nl = text.find('\n', start)) != std::string::npos) {
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return lines;
}

// Expected pointers and symbol names go through the same %p and %ps formats as the list itself, so
// no address or name is written out in the test.
std::string fmt(const char *f, const void *p)
{
	char b[64];
	snprintf(b, sizeof(b), f, p);
	return b;
}

} // namespace

TEST_F(hrtimers, the_timer_list_text)
{
	std::vector<std::string> l = lines_of(render_timer_list());
	ASSERT_GT(l.size(), 100u);
	EXPECT_EQ(l[0], "Timer List Version: v0.9");
	EXPECT_EQ(l[1], "HRTIMER_MAX_CLOCK_BASES: 8");
	EXPECT_EQ(l[2].rfind("now at ", 0), 0u);
	EXPECT_EQ(l[3], "");
	EXPECT_EQ(l[4], "cpu: 0");

	// The soft monotonic queue is empty: its "active timers:" line is
	// followed at once by the next queue.
	struct hrtimer_queue *q4 = &hrtimer_cpu_record.clock_base[4];
	auto at = std::find(l.begin(), l.end(), " clock 4:");
	ASSERT_NE(at, l.end());
	std::vector<std::string> want = {
		" clock 4:",
		fmt("  .base:       %p", q4),
		"  .index:      4",
		"  .resolution: 1 nsecs",
		fmt("  .get_time:   %ps", (void *)q4->get_time),
		"  .offset:     0 nsecs",
		"active timers:",
		" clock 5:",
	};
	// Compares a run of consecutive lines, so an extra line inside the empty queue's block fails
	// as well.
	EXPECT_EQ(std::vector<std::string>(at, at + (long)want.size()), want);

	// The tick's own timer waits in the hard monotonic queue.
	at = std::find(l.begin(), l.end(), " clock 0:");
	ASSERT_NE(at, l.end());
	// Seven heading lines, from the clock number to "active timers:", come before the first timer,
	// hence index 7. The state 01 means queued.
	EXPECT_EQ(at[7], fmt(" #0: <%p>, ", &hres_tick_record.sched_timer) +
				 fmt("%ps, S:01", (void *)hres_tick_record.sched_timer.function));
	EXPECT_EQ(at[8].rfind(" # expires at ", 0), 0u);

	// Matches whole lines, so the spacing before and after the colons counts too.
	auto has = [&](const std::string &s) { return std::find(l.begin(), l.end(), s) != l.end(); };
	EXPECT_TRUE(has("  .hres_active    : 1"));
	EXPECT_TRUE(has("  .nohz_mode      : 0"));
	EXPECT_TRUE(has("  .idle_expires   : 0 nsecs"));
	EXPECT_TRUE(has("Tick Device: mode:     1"));
	EXPECT_TRUE(has("Per CPU device: 0"));
	EXPECT_TRUE(has("Clock Event Device: fake-oneshot"));
	EXPECT_TRUE(has(" mode:           3"));
	EXPECT_TRUE(has(fmt(" event_handler:  %ps", (void *)hrtimer_interrupt)));
	EXPECT_FALSE(has(fmt(" periodic:       %ps", nullptr))) << "only callbacks that are set";
	EXPECT_EQ(l.back(), "");

	// From the start of the second pass only the tick device is left.
	std::vector<std::string> tail = lines_of(render_timer_list(2));
	ASSERT_FALSE(tail.empty());
	EXPECT_EQ(tail[0], "Tick Device: mode:     1");

	// The log gets the same lines.
	KlogCapture log;
	timer_list_show_all();
	EXPECT_EQ(log.texts(), l) << "the clock did not move in between";
	for (auto &line : log.lines())
		EXPECT_EQ(line.level, 4) << "the default level";
}
