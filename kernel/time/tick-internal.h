// What the tick, clock-event and timer-list code share among themselves.
#pragma once

#include <zelvo/tick.h>
#include <zelvo/clockchips.h>
#include <zelvo/hrtimer.h>

// The high-resolution tick; the fields after sched_timer serve tick-less
// idle, which this system does not do, and are only printed.
struct hres_tick {
	u8 flags;
	unsigned int stalled_jiffies;
	unsigned long last_tick_jiffies;
	struct hrtimer sched_timer;
	ktime_t last_tick;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	unsigned long last_jiffies;
	u64 timer_expires;
	ktime_t idle_expires;
	int nohz_mode;
};
extern struct hres_tick hres_tick_record;

// Ticks in a row without jiffies moving before the tick forces an update.
#define TICK_MAX_STALLED_JIFFIES 5

// Time of the last jiffies advance in high-resolution mode.
extern ktime_t last_jiffies_update;

// Offers a newly registered or released device to the tick.
void tick_check_new_device(struct clock_event_device *newdev);
// Whether a device may replace the tick device.
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
// Installs a device as the tick device, keeping the old one's handler.
void tick_install_replacement(struct clock_event_device *newdev);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev);
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t next_event);
// Set when the tick device changed, like a change of clock source.
void tick_device_changed(void);
// Written by "highres=": whether the switch to high resolution may happen.
extern bool hrtimer_hres_enabled;

// A sysfs name without its newline: the length consumed, or -EINVAL.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

// The iterator of /proc/timer_list, one per open file (the sequence file's
// private data); registration waits for /proc.
struct seq_operations;
struct timer_list_iter {
	int cpu;
	bool second_pass;
	s64 now;
};
extern const struct seq_operations timer_list_sops;
