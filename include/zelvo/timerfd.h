/*
 * timerfd (fs/timerfd.cpp): a file around one high-resolution or alarm
 * timer; reads return how often it expired. Timers on the wall clock may
 * ask to be told when that clock is set.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/hrtimer.h>
#include <zelvo/alarmtimer.h>
#include <zelvo/wait.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <uapi/timerfd.h>


struct timerfd_context {
	union {
		struct hrtimer hr;
		struct alarm alarm;
	} timer;
	ktime_t interval;
	/* Monotonic to real time as last seen; KTIME_MAX once the clock was set. */
	ktime_t real_offset;
	/* Its lock, taken with interrupts disabled, guards what follows and the timer. */
	struct wait_queue_head wqh;
	u64 ticks;
	int clockid;
	u16 expired;
	u16 settime_flags;
	struct rcu_head rcu;
	struct list_head cancel_link;
	spinlock_t cancel_lock;
	bool on_cancel_list;
};

/* The wall clock was set: wakes the descriptors that asked to hear of it. */
void timerfd_clock_changed(void);
/* The same from the system work queue, for callers that cannot sleep or walk lists (resume). */
void timerfd_schedule_recheck(void);

