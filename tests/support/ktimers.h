/*
 * POSIX timer values in host tests: a setting in nanoseconds and the time
 * left on a timer of the current process.
 */
#pragma once

#include "ktest.h"
#include <zelvo/posix-timers.h>
#include <zelvo/time.h>

static inline struct itimerspec64 ktest_timer_spec(s64 value_ns, s64 interval_ns = 0)
{
	return {ns_to_timespec64(interval_ns), ns_to_timespec64(value_ns)};
}

static inline s64 ktest_timer_value_ns(int id)
{
	struct itimerspec64 cur;
	EXPECT_EQ(posix_timer_gettime(id, &cur), 0);
	return timespec64_to_ns(&cur.it_value);
}
