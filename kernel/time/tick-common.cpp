// The tick device: the clock-event device that drives the tick and the mode
// it runs in. Until the clock-event layer installs the decrementer there is
// no device: the tick is periodic and nothing needs suspending.
#include <zelvo/tick.h>
#include <zelvo/irqflags.h>

struct tick_device tick_cpu_device;

// The clock source or the tick device changed since the last check.
static bool tick_check_clocks;

bool tick_oneshot_mode_active(void) { return READ_ONCE(tick_cpu_device.mode) == TICKDEV_MODE_ONESHOT; }

void tick_clock_changed(void) { WRITE_ONCE(tick_check_clocks, true); }

bool tick_check_clock_change(void)
{
	unsigned long flags;
	local_irq_save(flags);
	bool changed = tick_check_clocks;
	tick_check_clocks = false;
	local_irq_restore(flags);
	return changed;
}

void tick_suspend_device(void)
{
	// No tick device is installed yet.
}

void tick_resume_device(void)
{
	// No tick device is installed yet.
}

void clockevents_suspend_all(void)
{
	// The registry is empty until the clock-event layer registers devices.
}

void clockevents_resume_all(void)
{
	// The registry is empty until the clock-event layer registers devices.
}
