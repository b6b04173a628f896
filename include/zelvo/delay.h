/*
 * Sleeps of the current task for a time (kernel/time/sleep_timeout.cpp);
 * the busy-waits udelay and mdelay are in <zelvo/timekeeping.h>.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

/* Sleeps uninterruptibly for at least msecs. */
void msleep(unsigned int msecs);
/* The milliseconds left when a signal cut the sleep short, else 0. */
unsigned long msleep_interruptible(unsigned int msecs);
/* Sleeps at least min µs and ends anywhere up to max µs, in the given task state. */
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
static inline void usleep_range(unsigned long min, unsigned long max)
{
	usleep_range_state(min, max, TASK_UNINTERRUPTIBLE);
}
