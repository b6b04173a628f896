/*
 * Alarm timers (kernel/time/alarmtimer.cpp): hrtimers on the real-time or
 * boot-time clock that are also queued per clock, so that on suspend the
 * earliest can be handed to a wake-up RTC.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timerqueue.h>
#include <zelvo/ktime.h>

enum alarmtimer_type {
	ALARM_REALTIME,
	ALARM_BOOTTIME,
	ALARM_NUMTYPE,
};

enum alarmtimer_restart {
	ALARMTIMER_NORESTART,
	ALARMTIMER_RESTART,
};

/* alarm.state: in its clock's queue. */
#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
	struct timerqueue_node node;
	struct hrtimer timer;
	enum alarmtimer_restart (*function)(struct alarm *alarm, ktime_t now);
	enum alarmtimer_type type;
	int state;
	/* A sleep's task, cleared by the alarm when it wakes it. */
	void *data;
};

struct timespec64;

/* One per type: the queue and how the clock is read. */
struct alarm_clock_base {
	struct timerqueue_head timerqueue;
	ktime_t (*get_ktime)(void);
	void (*get_timespec)(struct timespec64 *tp);
	clockid_t base_clockid;
};

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
/* The hrtimer result: 1 cancelled, 0 was idle, -1 its callback runs. */
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
/* Moves the alarm's expiry by whole intervals past now; the number of intervals. */
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);

struct rtc_device;
/* The RTC that wakes the system for alarms, or null. */
struct rtc_device *alarmtimer_get_rtcdev(void);
/* The "alarmtimer" device made for it (its driver's suspend hands the next alarm to the RTC), or null. */
struct platform_device;
extern struct platform_device *alarmtimer_pdev;

/* Device initcall: the clock bases, the RTC class interface, the "alarmtimer" driver. */
int alarmtimer_init(void);
