/* Clocks and the 64-bit time record that clock_gettime (403) fills. */
#pragma once

#include <ulib/types.h>

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1

#define TIMER_ABSTIME 1

struct timespec {
	int64_t tv_sec;
	int64_t tv_nsec;
};
_Static_assert(sizeof(struct timespec) == 16, "timespec layout");
_Static_assert(offsetof(struct timespec, tv_nsec) == 8, "timespec layout");

/* The older record with 32-bit seconds (recvmmsg, 343). */
struct timespec32 {
	int32_t tv_sec;
	int32_t tv_nsec;
};
_Static_assert(sizeof(struct timespec32) == 8, "timespec32 layout");

/* A timer setting: the period (0: once), then the first expiry. */
struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};
_Static_assert(sizeof(struct itimerspec) == 32, "itimerspec layout");
