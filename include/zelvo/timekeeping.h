/*
 * The monotonic clock (kernel/time/timekeeping.cpp). Until the timekeeping
 * core exists it reads the architecture's clock: the time base in the image,
 * a test-controlled clock on the host.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ktime.h>

ktime_t ktime_get(void);
u64 ktime_get_ns(void);
ktime_t ktime_get_real(void);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
/* Nanoseconds since boot, as the log's time stamps and schedulers read them. */
u64 local_clock(void);

/* The architecture's free-running nanosecond clock. */
u64 arch_clock_ns(void);

/* Busy-waits; the caller may not sleep. */
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
void ndelay(unsigned long nsecs);
