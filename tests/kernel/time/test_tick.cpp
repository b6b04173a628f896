// The tick and the clock-event layer on the booted system, in the order the
// system lives through: periodic on the fake one-shot device while
// "highres=off" holds, the switch to high resolution, the high-resolution
// tick, and last the registry of devices, which hands the tick over.
#include <algorithm>

#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "sim/fake_clockevent.h"
#include "../../../kernel/time/tick-internal.h"
#include "support/kwarn.h"
#include <zelvo/tick.h>
#include <zelvo/clockchips.h>
#include <zelvo/clocksource.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/cputime.h>
#include <zelvo/cpumask.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/preempt.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>

namespace {

class tick : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Periodic until a test allows the switch.
		ASSERT_EQ(setup_hrtimer_hres("off"), 1);
		ktest_boot();
		// The next tick looks at the boot's change of clock source: let it
		// pass while the switch is off, whichever test comes first.
		ktest_tick(1);
	}
	static struct clock_event_device *dev() { return &fake_tick_device.dev; }
	// The tests past the switch find the tick in high resolution, whether
	// the switch's own test ran before them or not.
	static void high_resolution()
	{
		if (hrtimer_hres_active())
			return;
		ASSERT_EQ(setup_hrtimer_hres("on"), 1);
		tick_clock_changed();
		ktest_tick(1);
		ASSERT_TRUE(hrtimer_hres_active());
		// Past the hand-over, as the switch's own test leaves it.
		ktest_tick(3);
	}
	// The next tick comes late: the clock moves on with interrupts
	// disabled, and the held interrupt is taken when they are enabled.
	static void late_tick(u64 ns)
	{
		local_irq_disable();
		ktest_clock_advance_ns(ns);
		local_irq_enable();
	}
	static void set_clocksource(const char *name)
	{
		char buf[32];
		snprintf(buf, sizeof(buf), "%s\n", name);
		ASSERT_EQ(current_clocksource_store(nullptr, nullptr, buf, strlen(buf)), (ssize_t)strlen(buf));
	}
};

struct probe {
	struct hrtimer timer;
	unsigned long fired_at_jiffy = 0;
	bool fired = false, hardirq = false, softirq = false;
};

enum hrtimer_restart probe_fn(struct hrtimer *t)
{
	probe *p = container_of(t, probe, timer);
	p->fired = true;
	p->fired_at_jiffy = jiffies;
	p->hardirq = in_hardirq();
	p->softirq = in_softirq();
	return HRTIMER_NORESTART;
}

} // namespace

TEST_F(tick, a_one_shot_device_gives_a_periodic_tick)
{
	EXPECT_EQ(tick_cpu_device.evtdev, dev());
	EXPECT_EQ(tick_cpu_device.mode, TICKDEV_MODE_PERIODIC);
	EXPECT_EQ(tick_jiffies_cpu, 0);
	EXPECT_EQ(clockevent_get_state(dev()), CLOCK_EVT_STATE_ONESHOT) << "periodic by one-shot programming";
	EXPECT_EQ(dev()->event_handler, tick_handle_periodic);

	ktest_tick(1);
	ktime_t last = dev()->next_event;
	for (int i = 0; i < 5; i++) {
		unsigned long j = jiffies;
		unsigned long programmed = fake_tick_device.programmed;
		ktest_clock_advance_ns(TICK_NSEC);
		EXPECT_EQ(jiffies, j + 1);
		EXPECT_EQ(fake_tick_device.programmed, programmed + 1) << "one programming per tick";
		EXPECT_EQ(dev()->next_event, last + (ktime_t)TICK_NSEC) << "10 ms apart";
		last = dev()->next_event;
	}
	EXPECT_FALSE(hrtimer_hres_active()) << "highres=off";
	EXPECT_EQ(hrtimer_resolution, TICK_NSEC);
}

TEST_F(tick, a_late_tick_runs_the_missed_ones_only_on_a_source_of_its_own)
{
	struct {
		const char *clocksource;
		unsigned long jiffies_added;
	} cases[] = {
		{"timebase", 4},
		// Counting the missed ticks would feed back into the time that
		// jiffies itself makes.
		{"jiffies", 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.clocksource);
		set_clocksource(c.clocksource);
		ktest_tick(2);
		unsigned long j = jiffies;
		ktime_t due = dev()->next_event;
		// The handler runs 35 ms after the tick was due.
		late_tick(fake_tick_device.expiry_ns + 35 * NSEC_PER_MSEC - ktest_clock_ns());
		EXPECT_EQ(jiffies, j + c.jiffies_added);
		if (!strcmp(c.clocksource, "timebase"))
			EXPECT_EQ(dev()->next_event, due + 40 * NSEC_PER_MSEC) << "back on the 10 ms grid";
	}
	set_clocksource("");
	ktest_tick(2);
}

TEST_F(tick, low_resolution_hrtimers_run_from_the_tick)
{
	probe hard, soft, early;
	hrtimer_init(&hard.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hrtimer_init(&soft.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	hard.timer.function = soft.timer.function = probe_fn;
	unsigned long j = jiffies;
	hrtimer_start(&hard.timer, 15 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
	hrtimer_start(&soft.timer, 15 * NSEC_PER_MSEC, HRTIMER_MODE_REL_SOFT);
	ktest_tick(1);
	EXPECT_FALSE(hard.fired || soft.fired);
	ktest_tick(2);
	ASSERT_TRUE(hard.fired && soft.fired);
	EXPECT_TRUE(hard.hardirq && !hard.softirq) << "from the tick";
	EXPECT_TRUE(soft.softirq && !soft.hardirq) << "from the HRTIMER softirq";
	EXPECT_LE(hard.fired_at_jiffy - j, 2u) << "at the first tick past the expiry";

	// Before the switch no interval is shorter than a tick.
	hrtimer_init(&early.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ktime_t e = ktime_get();
	hrtimer_set_expires(&early.timer, e);
	EXPECT_EQ(hrtimer_forward(&early.timer, e + 35 * NSEC_PER_MSEC, 1), 4u);
	EXPECT_EQ(hrtimer_get_expires(&early.timer), e + 40 * NSEC_PER_MSEC);
}

TEST_F(tick, the_tick_charges_user_or_system_time)
{
	struct task_struct *p = current;
	u64 utime = p->utime, stime = p->stime, idle = cpu_times.cpustat[CPUTIME_IDLE];
	fake_tick_device.from_user = true;
	ktest_tick(3);
	fake_tick_device.from_user = false;
	ktest_tick(2);
	EXPECT_EQ(p->utime - utime, 3 * TICK_NSEC);
	// The test body is the idle task: its kernel-mode ticks are idle time.
	EXPECT_EQ(p->stime - stime, 0u);
	EXPECT_EQ(cpu_times.cpustat[CPUTIME_IDLE] - idle, 2 * TICK_NSEC);
}

TEST_F(tick, switching_to_high_resolution)
{
	EXPECT_EQ(setup_hrtimer_hres("maybe"), 0) << "not a boolean: left as it was";
	EXPECT_FALSE(hrtimer_hres_enabled);
	ASSERT_EQ(setup_hrtimer_hres("on"), 1);

	// Only a change of clock source or tick device makes the tick look again.
	ktest_tick(2);
	EXPECT_FALSE(hrtimer_hres_active());
	tick_clock_changed();
	ktest_tick(1);
	EXPECT_TRUE(hrtimer_hres_active());
	EXPECT_EQ(hrtimer_resolution, 1u);
	EXPECT_EQ(tick_cpu_device.mode, TICKDEV_MODE_ONESHOT);
	EXPECT_EQ(dev()->event_handler, hrtimer_interrupt);
	EXPECT_EQ(hrtimer_get_expires(&hres_tick_record.sched_timer) % TICK_NSEC, 0) << "on whole ticks";

	// Past the hand-over the tick goes on as the hrtimer: a jiffy every 10 ms.
	ktest_tick(3);
	for (int i = 0; i < 3; i++) {
		unsigned long j = jiffies;
		ktime_t now = ktime_get();
		ktest_idle_wait();
		EXPECT_EQ(jiffies, j + 1);
		EXPECT_EQ(ktime_get() % TICK_NSEC, 0);
		EXPECT_LE(ktime_get() - now, (ktime_t)TICK_NSEC);
	}
}

TEST_F(tick, in_one_shot_mode_a_tick_based_source_is_refused)
{
	high_resolution();
	KlogCapture log;
	set_clocksource("jiffies");
	EXPECT_TRUE(log.contains("clocksource: Override clocksource jiffies is not currently HRT compatible - deferring"))
		<< log.joined();
	EXPECT_FALSE(log.contains("Switched to clocksource jiffies"));
	set_clocksource("");
}

TEST_F(tick, one_interrupt_after_a_second_without_ticks_catches_up)
{
	high_resolution();
	ktest_tick(1);
	unsigned long j = jiffies;
	late_tick(NSEC_PER_SEC);
	EXPECT_EQ(jiffies, j + 100);
	ktest_idle_wait();
	EXPECT_EQ(jiffies, j + 101) << "and goes on from there";
}

TEST_F(tick, five_ticks_without_jiffies_moving_force_an_update)
{
	// Whoever advances jiffies stopped doing it.
	high_resolution();
	ktest_tick(1);
	tick_jiffies_cpu = TICK_JIFFIES_CPU_NONE;
	unsigned long j = jiffies;
	for (int i = 0; i < 4; i++) {
		ktest_idle_wait();
		EXPECT_EQ(jiffies, j);
	}
	ktest_idle_wait();
	EXPECT_EQ(jiffies, j + 5) << "the fifth stalled tick catches up";
	tick_jiffies_cpu = 0;
	ktest_idle_wait();
	EXPECT_EQ(jiffies, j + 6);
}

TEST_F(tick, switching_to_one_shot_needs_a_capable_device)
{
	struct clock_event_device periodic = {}, dummy = {};
	periodic.name = "pit";
	periodic.features = CLOCK_EVT_FEAT_PERIODIC;
	dummy.name = "dummy";
	dummy.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_DUMMY;
	struct {
		struct clock_event_device *evtdev;
		const char *reason;
	} cases[] = {
		{nullptr, " no tick device"},
		{&periodic, " pit does not support one-shot mode."},
		{&dummy, " dummy is not functional."},
	};
	struct tick_device saved = tick_cpu_device;
	for (auto &c : cases) {
		KlogCapture log;
		unsigned long flags;
		local_irq_save(flags);
		tick_cpu_device.evtdev = c.evtdev;
		int ret = tick_switch_to_oneshot(hrtimer_interrupt);
		tick_cpu_device = saved;
		local_irq_restore(flags);
		EXPECT_EQ(ret, -EINVAL);
		ASSERT_FALSE(log.texts().empty());
		EXPECT_EQ(log.texts()[0], std::string("Clockevents: could not switch to one-shot mode:") + c.reason);
		EXPECT_EQ(log.lines()[0].level, 6);
	}

	EXPECT_EQ(tick_broadcast_oneshot_control(1), 0);
	dev()->features |= CLOCK_EVT_FEAT_C3STOP;
	EXPECT_EQ(tick_broadcast_oneshot_control(1), -EBUSY) << "it would stop in deep idle";
	dev()->features &= ~CLOCK_EVT_FEAT_C3STOP;
}

TEST_F(tick, delta_conversion_rounds_up_to_a_microsecond)
{
	ktest_expect_warning("kernel/time/clockevents.cpp:");
	struct clock_event_device d = {};
	d.features = CLOCK_EVT_FEAT_ONESHOT;
	clocks_calc_mult_shift(&d.mult, &d.shift, NSEC_PER_SEC, 25000000, 85);
	EXPECT_EQ(clockevent_delta2ns(1, &d), 1000u) << "not 40";
	// 40 ns a tick, rounded up.
	EXPECT_GE(clockevent_delta2ns(1000, &d), 40000u);
	EXPECT_LE(clockevent_delta2ns(1000, &d), 40001u);

	unsigned int warnings = ktest_warning_count();
	d.mult = 0;
	EXPECT_EQ(clockevent_delta2ns(5000, &d), (u64)5000 << d.shift);
	EXPECT_EQ(d.mult, 1u) << "a zero factor is mended";
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

namespace {

struct fake_clockevent second = {};

void make_second(const char *name, int rating)
{
	second = fake_tick_device;
	second.dev.name = name;
	second.dev.rating = rating;
	second.dev.cpumask = nullptr;
	second.irq.name = name;
	second.armed = false;
	second.programmed = 0;
}

std::string current_device()
{
	char buf[64];
	ssize_t n = current_device_show(nullptr, nullptr, buf);
	return std::string(buf, n > 0 ? (size_t)n : 0);
}

ssize_t unbind(const char *text) { return unbind_device_store(nullptr, nullptr, text, strlen(text)); }

} // namespace

// Last: it hands the tick to another device for good.
TEST_F(tick, the_registry_keeps_the_best_device_and_hands_the_tick_over)
{
	ktest_expect_warning("kernel/time/clockevents.cpp:");
	high_resolution();
	EXPECT_EQ(current_device(), "fake-oneshot\n");
	EXPECT_EQ(unbind("fake-oneshot\n"), -EBUSY) << "nothing to replace it";
	EXPECT_EQ(unbind("nosuch\n"), -ENODEV);
	EXPECT_EQ(unbind(""), -EINVAL);
	EXPECT_EQ(unbind("0123456789012345678901234567890\n"), -EINVAL) << "32 bytes with the newline";
	EXPECT_EQ(unbind("012345678901234567890123456789\n"), -ENODEV) << "31 fit";

	// Equal rating: the first keeps the tick; the newcomer waits detached.
	make_second("fake-second", 200);
	fake_clockevent_register(&second);
	EXPECT_EQ(current_device(), "fake-oneshot\n");
	EXPECT_EQ(clockevent_get_state(&second.dev), CLOCK_EVT_STATE_DETACHED);
	EXPECT_EQ(second.dev.cpumask, cpumask_of(0));
	EXPECT_EQ(unbind("fake-second\n"), (ssize_t)strlen("fake-second\n")) << "an unused device just leaves";
	EXPECT_TRUE(list_empty(&second.dev.list));

	// A device for all processors is narrowed, with a warning.
	unsigned int warnings = ktest_warning_count();
	make_second("fake-second", 100);
	second.dev.cpumask = cpu_all_mask;
	fake_clockevent_register(&second);
	EXPECT_EQ(second.dev.cpumask, cpu_possible_mask);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(second.dev.min_delta_ns, 1000u);
	EXPECT_EQ(second.dev.max_delta_ns, 0x7fffffffu);

	// Taking the tick device off duty hands the tick to the other one,
	// which carries on in one-shot mode with the same handler.
	ASSERT_EQ(unbind("fake-oneshot\n"), (ssize_t)strlen("fake-oneshot\n"));
	EXPECT_EQ(current_device(), "fake-second\n");
	EXPECT_EQ(clockevent_get_state(&second.dev), CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(second.dev.event_handler, hrtimer_interrupt);
	EXPECT_EQ(dev()->event_handler, clockevents_handle_noop);
	EXPECT_EQ(clockevent_get_state(dev()), CLOCK_EVT_STATE_DETACHED);
	EXPECT_TRUE(second.armed);
	EXPECT_FALSE(fake_tick_device.armed);
	unsigned long j = jiffies;
	ktest_tick(3);
	EXPECT_EQ(jiffies, j + 3);
	EXPECT_GE(second.programmed, 3u) << "the new device ticks";

	// The device taken off duty has left the registry.
	EXPECT_EQ(unbind("fake-oneshot\n"), -ENODEV);
	EXPECT_TRUE(list_empty(&dev()->list));
}
