// The scheduler clock as the scheduler reads it: 0 until start-up declares
// the clock running, then sched_clock.
#include "sched.h"

#include <zelvo/timekeeping.h>

#include <zelvo/jump_label.h>
#include <zelvo/irqflags.h>

// Raised to 1 by sched_clock_start; not positive means the clock reads 0.
static struct static_key sched_clock_running_key = STATIC_KEY_INIT_FALSE;

u64 sched_clock_gated(void)
{
	if (atomic_read(&sched_clock_running_key.enabled) <= 0)
		return 0;
	return sched_clock();
}

void sched_clock_start(void)
{
	static_key_fast_inc_not_disabled(&sched_clock_running_key);
	// The time base needs no clock-source work: an interrupt window is all.
	local_irq_disable();
	local_irq_enable();
}
