// Alarm timers on the booted system: the queue per clock beside the
// hrtimer, forwarding, the choice of the wake-up RTC among fake RTC chips,
// and suspend handing the next alarm to that chip.
#include <memory>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/alarmtimer.h>
#include <zelvo/rtc.h>
#include <zelvo/platform_device.h>
#include <zelvo/timekeeping.h>
#include <zelvo/hrtimer.h>
#include <zelvo/errno.h>
#include <zelvo/bitops.h>
#include <zelvo/string.h>
#include <zelvo/posix-timers.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/uaccess.h>
#include "support/ktask.h"
#include "time_env.h"
#include "sim/rtc_chip.h"

namespace {

// 2026-03-01 12:00:00 on every chip.
constexpr time64_t CHIP_NOW = 1772366400;

// A chip that stays registered for the rest of the program.
std::vector<std::unique_ptr<rtc_chip>> &kept_chips()
{
	// The vector is allocated on first use and never deleted, so no destructor at program exit
	// frees chips that are still registered with the RTC class.
	static std::vector<std::unique_ptr<rtc_chip>> *chips = new std::vector<std::unique_ptr<rtc_chip>>;
	return *chips;
}

// Returns a chip owned by kept_chips(), so callers must not delete it. Clearing set_alarm has to
// come before register_clock(): registration derives RTC_HAS_ALARM from what the chip can do at
// that moment.
rtc_chip *registered_chip(bool alarm, bool wake)
{
	rtc_chip *c = new rtc_chip(CHIP_NOW, wake);
	kept_chips().emplace_back(c);
	if (!alarm)
		c->ops.set_alarm = nullptr;
	EXPECT_EQ(c->register_clock(), 0);
	return c;
}

// The callback gets back from the alarm to its probe with container_of(), so the alarm must stay
// embedded by value and the probe must outlive any time it is queued.
struct probe {
	struct alarm alarm;
	std::vector<ktime_t> fired_at;
	int restarts = 0;
	ktime_t interval = 0;
};

enum alarmtimer_restart probe_fn(struct alarm *a, ktime_t now)
{
	probe *p = container_of(a, probe, alarm);
	p->fired_at.push_back(now);
	// The count is tested before it drops: with restarts = 1 the first run restarts and leaves 0,
	// the second ends and leaves -1. The expiry has to be moved past now before asking for a
	// restart, or the alarm would go back in the queue already due.
	if (p->restarts-- > 0) {
		alarm_forward(a, now, p->interval);
		return ALARMTIMER_RESTART;
	}
	return ALARMTIMER_NORESTART;
}

// The wake-up RTC once chosen; tests after the choice use it.
rtc_chip *wake_chip;
// Lets a test run on its own or after the test of the choice. Once an RTC is chosen this does
// nothing, because a further chip would not replace it.
void ensure_wakeup_rtc()
{
	if (alarmtimer_get_rtcdev())
		return;
	wake_chip = registered_chip(true, true);
}

class alarms : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		platform_core_init();
		ktest_tick(2);
		posix_timers_cache_init();
		// The alarm timers watch the RTC class, which start-up registers
		// first (here without node numbers: no character devices).
		ASSERT_EQ(class_register(&rtc_class), 0);
		// The first clock's file lives in /proc.
		ktest_proc_root_boot();
		ASSERT_EQ(alarmtimer_init(), 0);
	}
	// Tests put timer ids and remaining times at fixed places from HOST_USER_START, so that memory
	// is reset before each of them.
	void SetUp() override { host_user_reset(); }
};

constexpr s64 MS = 1000000;

// Folds two results into one: a negative errno when creation fails, otherwise the timer id that
// posix_timer_create() wrote to the start of user memory. Ids are not negative, so the sign tells
// them apart.
int alarm_timer(clockid_t clock, int signo)
{
	struct user_sigevent ev = {};
	ev.notify = SIGEV_SIGNAL;
	ev.signo = signo;
	int *id = reinterpret_cast<int *>(HOST_USER_START);
	int err = posix_timer_create(clock, &ev, (int __user *)id);
	return err ? err : *id;
}


} // namespace

// Once due, the overruns are (now - expiry) / interval + 1 and the expiry moves by that many
// intervals. For now = 1250 that is 250 / 100 + 1 = 3, giving 1300.
TEST_F(alarms, forward_moves_by_whole_intervals_past_now)
{
	struct {
		ktime_t expiry, now, interval;
		u64 overruns;
		ktime_t new_expiry;
	} cases[] = {
		{1000, 999, 100, 0, 1000},  // not yet due: untouched
		{1000, 1000, 100, 1, 1100}, // due now: one interval ahead
		{1000, 1050, 100, 1, 1100},
		{1000, 1250, 100, 3, 1300},
		{1000, 1300, 100, 4, 1400}, // on a boundary: strictly after now
		{1000, 1005, 1, 6, 1006},   // no minimum interval
	};
	for (auto &c : cases) {
		struct alarm a;
		alarm_init(&a, ALARM_BOOTTIME, nullptr);
		// The expiry is set directly because the alarm is never started; for the same reason the
		// null callback is never reached.
		a.node.expires = c.expiry;
		EXPECT_EQ(alarm_forward(&a, c.now, c.interval), c.overruns) << c.now;
		EXPECT_EQ(a.node.expires, c.new_expiry) << c.now;
	}
}

TEST_F(alarms, an_alarm_fires_on_its_clock_and_leaves_its_queue)
{
	probe p;
	alarm_init(&p.alarm, ALARM_BOOTTIME, probe_fn);
	p.restarts = 1;
	p.interval = 30 * NSEC_PER_MSEC;
	ktime_t start = ktime_get_boottime();
	alarm_start_relative(&p.alarm, 25 * NSEC_PER_MSEC);
	EXPECT_EQ(p.alarm.state, ALARMTIMER_STATE_ENQUEUED);
	EXPECT_NEAR(alarm_expires_remaining(&p.alarm), 25 * NSEC_PER_MSEC, 1);

	ktest_clock_advance_ns(24 * NSEC_PER_MSEC);
	EXPECT_TRUE(p.fired_at.empty()) << "never early";
	// This reaches 26 ms. The callback moves the expiry from 25 ms to 55 ms, so the next advance
	// of 30 ms, to 56 ms, passes it once more.
	ktest_clock_advance_ns(2 * NSEC_PER_MSEC);
	ASSERT_EQ(p.fired_at.size(), 1u);
	EXPECT_GE(p.fired_at[0], start + 25 * NSEC_PER_MSEC);
	EXPECT_EQ(p.alarm.state, ALARMTIMER_STATE_ENQUEUED) << "restarted: queued again";

	ktest_clock_advance_ns(30 * NSEC_PER_MSEC);
	ASSERT_EQ(p.fired_at.size(), 2u);
	EXPECT_EQ(p.alarm.state, 0) << "done: out of the queue";

	// Cancelling an idle alarm and an armed one.
	EXPECT_EQ(alarm_cancel(&p.alarm), 0);
	alarm_start_relative(&p.alarm, NSEC_PER_SEC);
	EXPECT_EQ(alarm_try_to_cancel(&p.alarm), 1);
	EXPECT_EQ(p.alarm.state, 0);
	// Goes 1 ms beyond the cancelled expiry. Had the alarm still been queued, its callback would
	// have added a third entry.
	ktest_clock_advance_ns(NSEC_PER_SEC + NSEC_PER_MSEC);
	EXPECT_EQ(p.fired_at.size(), 2u);
}

// One program, one choice: the wake-up RTC is never given back, so the
// whole life of the choice is one test.
TEST_F(alarms, the_first_wake_capable_rtc_with_alarms_wakes_the_system_and_suspend_programs_it)
{
	// Holds only while no wake-capable chip with alarms has been registered, so this test has to
	// run before those that call ensure_wakeup_rtc().
	EXPECT_EQ(alarmtimer_get_rtcdev(), nullptr);
	struct timespec64 ts = {1, 0};
	EXPECT_EQ(alarm_timer(CLOCK_REALTIME_ALARM, SIGUSR1), -EOPNOTSUPP) << "no wake-up RTC: no alarm timers";
	EXPECT_EQ(posix_clock_getres(CLOCK_BOOTTIME_ALARM, &ts), -EINVAL);
	EXPECT_EQ(posix_clock_gettime(CLOCK_BOOTTIME_ALARM, &ts), -EINVAL);
	EXPECT_EQ(posix_clock_nanosleep(CLOCK_BOOTTIME_ALARM, 0, &ts, nullptr, TT_NONE), -EOPNOTSUPP);

	// They stay registered: the chosen one for good.
	static rtc_chip *no_alarm, *no_wake, *second;
	// Each of these two chips lacks one half of what is needed: the first can wake but has no
	// set_alarm, the second has alarms but cannot wake.
	no_alarm = registered_chip(false, true);
	no_wake = registered_chip(true, false);
	EXPECT_EQ(alarmtimer_get_rtcdev(), nullptr) << "an RTC without alarms or wake-up is no use";
	EXPECT_EQ(alarmtimer_pdev, nullptr);
	EXPECT_FALSE(test_bit(RTC_HAS_ALARM, &no_alarm->rtc->features));
	EXPECT_TRUE(test_bit(RTC_HAS_ALARM, &no_wake->rtc->features));

	wake_chip = registered_chip(true, true);
	rtc_chip &good = *wake_chip;
	EXPECT_EQ(alarmtimer_get_rtcdev(), good.rtc);
	ASSERT_NE(alarmtimer_pdev, nullptr);
	EXPECT_STREQ(alarmtimer_pdev->name, "alarmtimer");
	EXPECT_EQ(alarmtimer_pdev->dev.parent, &good.rtc->dev);
	EXPECT_TRUE(device_may_wakeup(&alarmtimer_pdev->dev));
	ASSERT_NE(alarmtimer_pdev->dev.driver, nullptr) << "the alarmtimer driver took it";
	// The suspend and resume callbacks are called straight from the driver's table, so the
	// hand-over to the chip is tested without suspending the system.
	const struct dev_pm_ops *pm = alarmtimer_pdev->dev.driver->pm;
	ASSERT_NE(pm, nullptr);

	second = registered_chip(true, true);
	EXPECT_EQ(alarmtimer_get_rtcdev(), good.rtc) << "a second RTC is not used";

	struct device *dev = &alarmtimer_pdev->dev;
	EXPECT_EQ(pm->suspend(dev), 0) << "no alarm: nothing to program";
	EXPECT_TRUE(good.alarms_set.empty());

	// The two alarms sit in queues of different clocks, so suspend has to compare across queues:
	// the real-time one at 1.5 s decides first, and after its cancellation the boot-time one at 10
	// s.
	struct alarm soon, later;
	alarm_init(&soon, ALARM_REALTIME, nullptr);
	alarm_init(&later, ALARM_BOOTTIME, nullptr);
	alarm_start_relative(&later, 10LL * NSEC_PER_SEC);
	alarm_start_relative(&soon, 1500 * NSEC_PER_MSEC);
	EXPECT_EQ(pm->suspend(dev), -EBUSY) << "an alarm 1.5 s away is served awake";
	EXPECT_TRUE(good.alarms_set.empty());

	alarm_cancel(&soon);
	EXPECT_EQ(pm->suspend(dev), 0);
	ASSERT_EQ(good.alarms_set.size(), 1u);
	// The chip's clock and the boot-time clock have different origins, so only the distance
	// carries over: 10 s left on the alarm becomes the chip's reading plus 10.
	EXPECT_EQ(good.alarms_set[0] - good.now(), 10) << "10 s ahead of the chip's own reading";
	EXPECT_EQ(pm->resume(dev), 0);
	EXPECT_EQ(good.irq_off, 1) << "resume takes the alarm back";
	EXPECT_TRUE(second->alarms_set.empty());
	alarm_cancel(&later);

	ASSERT_EQ(posix_clock_getres(CLOCK_BOOTTIME_ALARM, &ts), 0);
	EXPECT_EQ(ts.tv_nsec, (long)hrtimer_resolution);
	ASSERT_EQ(posix_clock_gettime(CLOCK_REALTIME_ALARM, &ts), 0);
	EXPECT_NEAR(timespec64_to_ns(&ts), ktime_get_real(), 1);
	{
		// Capabilities are missing only while this guard lives; the block ends it so that the
		// check below is not answered with -EPERM.
		time_env::WithoutCaps nocap;
		EXPECT_EQ(alarm_timer(CLOCK_REALTIME_ALARM, SIGUSR1), -EPERM) << "wake alarms need capability 35";
		EXPECT_EQ(posix_clock_nanosleep(CLOCK_REALTIME_ALARM, 0, &ts, nullptr, TT_NONE), -EPERM);
	}
	// The flag value 2 is not TIMER_ABSTIME, which is 1, and is refused.
	EXPECT_EQ(posix_clock_nanosleep(CLOCK_REALTIME_ALARM, 2, &ts, nullptr, TT_NONE), -EINVAL);
}

TEST_F(alarms, an_ignored_periodic_alarm_timer_fires_at_most_once_per_tick)
{
	ensure_wakeup_rtc();
	// The signal action belongs to the current task, which later tests share, so it is saved here
	// and put back at the end.
	struct k_sigaction saved = current->sighand->actions[SIGUSR1 - 1];
	current->sighand->actions[SIGUSR1 - 1].handler = SIGHANDLER_IGNORE;
	int id = alarm_timer(CLOCK_BOOTTIME_ALARM, SIGUSR1);
	ASSERT_GE(id, 0);
	struct itimerspec64 its = {{0, MS}, {0, MS}};
	ASSERT_EQ(posix_timer_settime(id, 0, &its, nullptr), 0);

	// Looks the timer up by id and reads the expiry under its lock, since the callback rewrites
	// that field each time the timer fires.
	auto expiry = [&] {
		unsigned long flags;
		struct posix_timer *t = posix_timer_lock(id, &flags);
		ktime_t e = t->it.alarm.node.expires;
		posix_timer_unlock(t, flags);
		return e;
	};
	ktime_t first = expiry();
	for (int i = 1; i <= 3; i++) {
		// Advances exactly to the expiry. With 1 ms periods, now + 10 ms lies 10 whole periods
		// past it, and forwarding goes strictly beyond: 10 + 1 = 11.
		ktest_clock_advance_ns((u64)(expiry() - ktime_get_boottime()));
		// Forwarded past now + 10 ms: 11 periods on.
		EXPECT_EQ(expiry(), first + i * 11 * MS) << i;
	}
	unsigned long flags;
	struct posix_timer *t = posix_timer_lock(id, &flags);
	// The count starts at -1 because the first expiry is no overrun. Three firings of 11 periods
	// each make it 32.
	EXPECT_EQ(t->overrun, -1 + 3 * 11);
	posix_timer_unlock(t, flags);
	ASSERT_EQ(posix_timer_delete(id), 0);
	current->sighand->actions[SIGUSR1 - 1] = saved;
}

// An absolute sleep can simply be issued again with the same arguments, so it needs no saved
// state. A relative one must continue with the time left, so it reports that time and leaves a
// restart function behind.
TEST_F(alarms, an_interrupted_alarm_sleep_restarts_by_its_kind)
{
	ensure_wakeup_rtc();
	ktest_sched_boot();
	for (bool absolute : {true, false}) {
		long ret = 0;
		bool restart_fn_set = false;
		auto *rem = reinterpret_cast<struct __kernel_timespec *>(HOST_USER_START + 64);
		// The pattern makes an untouched structure distinguishable from a written one, even if
		// zero were written.
		memset(rem, 0xaa, sizeof(*rem));
		// The task body uses this iteration's locals by reference, so the task must be finished
		// before the iteration ends, which the second ktest_task_done() check ensures.
		struct task_struct *t = ktest_task_create("sleeper", [&] {
			struct timespec64 req = {5, 0};
			if (absolute)
				req = ktime_to_timespec64(ktime_get_real() + 5LL * NSEC_PER_SEC);
			ret = posix_clock_nanosleep(CLOCK_REALTIME_ALARM, absolute ? TIMER_ABSTIME : 0, &req,
						    (void __user *)rem, TT_NATIVE);
			// Has to be read inside the task, where current is the sleeper.
			restart_fn_set = current->restart_block.fn != no_restart_syscall;
		});
		ktest_run_tasks();
		ktest_clock_advance_ns(1000 * MS);
		ASSERT_FALSE(ktest_task_done(t));
		// The signal only makes the sleeper runnable; it returns from the sleep in the next
		// ktest_run_tasks(). One of its 5 s has passed by then, so 4 s remain.
		send_sig(SIGUSR1, t, 1);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		if (absolute) {
			EXPECT_EQ(ret, -ERESTARTNOHAND);
			EXPECT_EQ(rem->tv_sec, (s64)0xaaaaaaaaaaaaaaaaULL) << "no remaining time written";
			EXPECT_FALSE(restart_fn_set);
		} else {
			EXPECT_EQ(ret, -ERESTART_RESTARTBLOCK);
			EXPECT_EQ(rem->tv_sec, 4);
			EXPECT_TRUE(restart_fn_set);
		}
	}
}

// The timers the alarm timers arm on the wake-up RTC: the earliest is the
// chip's alarm, and one already due fires from the clock's work at once.
TEST_F(alarms, rtc_timers_program_the_earliest_and_fire_the_past_from_the_work)
{
	rtc_chip c(CHIP_NOW);
	ASSERT_EQ(c.register_clock(), 0);
	ktime_t now = (ktime_t)c.now() * NSEC_PER_SEC;
	int fired = 0;
	// The callback is a plain function pointer, so its lambda can capture nothing and reaches the
	// local counter through this static pointer.
	static int *fired_count;
	fired_count = &fired;
	struct rtc_timer a, b;
	rtc_timer_setup(&a, [](struct rtc_device *) { ++*fired_count; }, c.rtc);
	rtc_timer_setup(&b, nullptr, c.rtc);

	EXPECT_EQ(rtc_timer_arm(c.rtc, &a, now, 0), 0) << "the chip's current second is due";
	EXPECT_TRUE(c.alarms_set.empty()) << "a time already reached never goes to the chip";
	ktest_run_work();
	EXPECT_EQ(fired, 1);
	EXPECT_FALSE(a.enabled);
	EXPECT_EQ(c.irq_off, 1) << "nothing left in the queue: the alarm interrupt goes off";

	ASSERT_EQ(rtc_timer_arm(c.rtc, &a, now + 60LL * NSEC_PER_SEC, 0), 0);
	ASSERT_EQ(rtc_timer_arm(c.rtc, &b, now + 30LL * NSEC_PER_SEC, 0), 0);
	ASSERT_EQ(c.alarms_set.size(), 2u);
	EXPECT_EQ(c.alarms_set[1], c.now() + 30);
	// The timer at 30 s was the head of the queue. Removing it programs the one at 60 s as the
	// third alarm, and removing that one leaves the queue empty, so the interrupt goes off a
	// second time.
	rtc_timer_cancel(c.rtc, &b);
	ASSERT_EQ(c.alarms_set.size(), 3u) << "the next one becomes the chip's alarm";
	EXPECT_EQ(c.alarms_set[2], c.now() + 60);
	rtc_timer_cancel(c.rtc, &a);
	EXPECT_EQ(c.irq_off, 2);

	// Without the feature, arming must fail and also leave the timer out of the queue, hence the
	// check of enabled.
	clear_bit(RTC_HAS_ALARM, &c.rtc->features);
	EXPECT_EQ(rtc_timer_arm(c.rtc, &a, now + 60LL * NSEC_PER_SEC, 0), -EINVAL) << "no alarm feature";
	EXPECT_FALSE(a.enabled);
}
