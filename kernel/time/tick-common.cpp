// The tick device: which clock-event device drives the tick, the periodic
// tick (emulated by one-shot programming on a device without a periodic
// mode), the per-tick work, and the hand-over to one-shot mode when
// high-resolution timers take the device.
#include <zelvo/tick.h>
#include <zelvo/clockchips.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/cpumask.h>
#include <zelvo/module_ref.h>
#include <zelvo/irqflags.h>
#include <zelvo/irq_regs.h>
#include <zelvo/irq_work.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/posix-timers.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/ptrace.h>
#include "tick-internal.h"

struct tick_device tick_cpu_device;
// Set by the interrupt entry; the tick is its reader.
struct pt_regs *__irq_regs;
int tick_jiffies_cpu = TICK_JIFFIES_CPU_BOOT;
ktime_t tick_next_period;

// The clock source or the tick device changed since the last check.
static bool tick_check_clocks;

bool tick_oneshot_mode_active(void) { return READ_ONCE(tick_cpu_device.mode) == TICKDEV_MODE_ONESHOT; }

void tick_clock_changed(void) { WRITE_ONCE(tick_check_clocks, true); }
void tick_device_changed(void) { tick_clock_changed(); }

bool tick_check_clock_change(void)
{
	unsigned long flags;
	local_irq_save(flags);
	bool changed = tick_check_clocks;
	tick_check_clocks = false;
	local_irq_restore(flags);
	return changed;
}

static bool tick_device_is_functional(const struct clock_event_device *dev)
{
	return !(dev->features & CLOCK_EVT_FEAT_DUMMY);
}

bool tick_check_oneshot_change(void)
{
	if (!tick_check_clock_change())
		return false;
	struct clock_event_device *dev = tick_cpu_device.evtdev;
	if (!timekeeper_clock_valid_for_hres() || !dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return false;
	return hrtimer_hres_enabled;
}

// The per-tick work.

void tick_process_update(bool user_tick)
{
	struct task_struct *p = current;

	account_process_tick(p, user_tick);
	// Also where the switch to high resolution happens.
	hrtimer_run_queues();
	timer_wheel_tick();
	rcu_tick(user_tick);
	if (in_hardirq())
		irq_work_run_lazy();
	sched_tick();
	cpu_timers_tick(p);
}

static bool tick_from_user(void)
{
	struct pt_regs *regs = get_irq_regs();

	return regs && user_mode(regs);
}

static void tick_periodic(void)
{
	if (tick_jiffies_cpu == 0) {
		jiffies_seq_write_begin();
		tick_next_period = ktime_add_ns(tick_next_period, TICK_NSEC);
		jiffies_seq_write_end();
		jiffies_tick(1);
		timekeeping_tick();
	}
	tick_process_update(tick_from_user());
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	ktime_t next = dev->next_event;

	tick_periodic();
	// The handler changed: high resolution took over during the tick.
	if (dev->event_handler != tick_handle_periodic || !clockevent_state_oneshot(dev))
		return;
	for (;;) {
		next = ktime_add_ns(next, TICK_NSEC);
		if (!clockevents_program_event(dev, next, false))
			return;
		// The period passed meanwhile. A clock source that counts on its
		// own lets the missed ticks be run; on the tick-based one they
		// are skipped, as counting them would feed back into time itself.
		if (timekeeper_clock_valid_for_hres())
			tick_periodic();
	}
}

void tick_setup_periodic(struct clock_event_device *dev)
{
	dev->event_handler = tick_handle_periodic;
	if (!tick_device_is_functional(dev))
		return;
	if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}
	ktime_t next;
	u32 seq;
	do {
		seq = jiffies_seq_read_begin();
		next = tick_next_period;
	} while (jiffies_seq_read_retry(seq));
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	while (clockevents_program_event(dev, next, false))
		next = ktime_add_ns(next, TICK_NSEC);
}

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		// The first device: the boot processor advances jiffies from now.
		if (tick_jiffies_cpu == TICK_JIFFIES_CPU_BOOT) {
			tick_jiffies_cpu = 0;
			tick_next_period = ktime_get();
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		// A replacement carries on where the old device was.
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}
	td->evtdev = newdev;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!cpumask_test_cpu(0, newdev->cpumask))
		return false;
	// A device without one-shot mode would end high resolution.
	if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	return !curdev || newdev->rating > curdev->rating;
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	struct tick_device *td = &tick_cpu_device;

	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev);
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_device_changed();
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	if (!tick_check_replacement(tick_cpu_device.evtdev, newdev))
		return;
	if (!try_module_get(newdev->owner))
		return;
	tick_install_replacement(newdev);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *dev))
{
	struct tick_device *td = &tick_cpu_device;
	struct clock_event_device *dev = td->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || !tick_device_is_functional(dev)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (!tick_device_is_functional(dev))
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	return 0;
}

int tick_device_program(ktime_t expires, bool force)
{
	struct clock_event_device *dev = tick_cpu_device.evtdev;

	if (expires == KTIME_MAX) {
		// Nothing to wait for: stop the device.
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}
	if (clockevent_state_oneshot_stopped(dev))
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	return clockevents_program_event(dev, expires, force);
}

int tick_broadcast_oneshot_control(int state)
{
	(void)state;
	struct clock_event_device *dev = tick_cpu_device.evtdev;

	// No other device can stand in while this one sleeps.
	return dev && (dev->features & CLOCK_EVT_FEAT_C3STOP) ? -EBUSY : 0;
}

void tick_suspend_device(void)
{
	if (tick_cpu_device.evtdev)
		clockevents_shutdown(tick_cpu_device.evtdev);
}

void tick_resume_device(void)
{
	struct tick_device *td = &tick_cpu_device;
	struct clock_event_device *dev = td->evtdev;

	if (dev) {
		if (dev->tick_resume)
			dev->tick_resume(dev);
		if (td->mode == TICKDEV_MODE_PERIODIC) {
			tick_setup_periodic(dev);
		} else {
			clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
			clockevents_program_event(dev, ktime_get(), true);
		}
	}
	hrtimer_reevaluate();
}
