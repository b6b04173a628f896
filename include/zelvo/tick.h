/*
 * The tick (kernel/time/tick-common.cpp, kernel/time/tick-sched.cpp): the
 * clock-event device that drives it, periodic at 100 per second until
 * high-resolution timers take over, then an hrtimer every 10 ms. Each tick
 * advances jiffies and the wall clock and runs the per-tick update.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ktime.h>

struct clock_event_device;

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC,
	TICKDEV_MODE_ONESHOT,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

extern struct tick_device tick_cpu_device;

/* The processor that advances jiffies: -2 until the first device is installed. */
#define TICK_JIFFIES_CPU_BOOT (-2)
#define TICK_JIFFIES_CPU_NONE (-1)
extern int tick_jiffies_cpu;
/* When the next jiffy is due; written inside the jiffies sequence counter. */
extern ktime_t tick_next_period;

/* Whether the tick runs in one-shot mode (after the switch to high resolution). */
bool tick_oneshot_mode_active(void);
/* Timekeeping changed the clock source: the tick re-checks one-shot fitness. */
void tick_clock_changed(void);
/* Reports and clears the request left by tick_clock_changed. */
bool tick_check_clock_change(void);
/*
 * Asked on every low-resolution tick: true once the clock source and the
 * tick device are fit for high resolution after a change, and "highres="
 * allows it.
 */
bool tick_check_oneshot_change(void);
/* Puts the tick device in one-shot mode with handler: 0 or -EINVAL. */
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *dev));
/* Programs the tick device; KTIME_MAX stops it. */
int tick_device_program(ktime_t expires, bool force);
/* Starts the tick as an hrtimer every 10 ms (at the switch to high resolution). */
void tick_setup_sched_timer(void);
/* The per-tick work: CPU time, timers, RCU, lazy work, the scheduler. */
void tick_process_update(bool user_tick);

/* Entering deep idle: -EBUSY when the tick device would stop there, else 0. */
int tick_broadcast_oneshot_control(int state);

void tick_suspend_device(void);
void tick_resume_device(void);

/* "skew_tick" on the command line: stored; the offset is zero on one processor. */
int setup_skew_tick(const char *str);

/* The /proc/timer_list text, printed to the log (SysRq dump, panic). */
void timer_list_show_all(void);
