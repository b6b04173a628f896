/*
 * Time records, conversions and the copies of time records to and from user
 * space (kernel/time/time.cpp, kernel/time/timeconv.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ktime.h>

#ifndef __user
#define __user
#endif

typedef int clockid_t;

/* Clock ids of the user interface. */
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11
#define MAX_CLOCKS 16

#define TIME64_MAX ((s64)~((u64)1 << 63))
#define TIME64_MIN (-TIME64_MAX - 1)
/*
 * The latest wall-clock second that may be set: the last whole ktime second
 * less thirty 365-day years, so that monotonic time cannot overflow during
 * any plausible uptime.
 */
#define TIME_UPTIME_SEC_MAX (30LL * 365 * 24 * 3600)
#define TIME_SETTOD_SEC_MAX (KTIME_SEC_MAX - TIME_UPTIME_SEC_MAX)

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

/* User layouts (big-endian on the target, in the processor's order). */
struct __kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};
struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct __kernel_itimerspec {
	struct __kernel_timespec it_interval;
	struct __kernel_timespec it_value;
};
struct old_itimerspec32 {
	struct old_timespec32 it_interval;
	struct old_timespec32 it_value;
};
struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
struct __kernel_old_timeval {
	long tv_sec;
	long tv_usec;
};
struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

static_assert(sizeof(struct __kernel_timespec) == 16, "64-bit timespec");
static_assert(sizeof(struct old_timespec32) == 8, "32-bit timespec");
static_assert(sizeof(struct __kernel_itimerspec) == 32, "64-bit itimerspec");
static_assert(sizeof(struct old_itimerspec32) == 16, "32-bit itimerspec");
static_assert(sizeof(struct old_timeval32) == 8, "timeval");
static_assert(sizeof(struct timezone) == 8, "timezone");

/* The wall clock's time zone, set by settimeofday. */
extern struct timezone sys_tz;

/* Broken-down calendar time: month 0-11, year since 1900, Sunday is day 0. */
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	long tm_year;
	int tm_wday;
	int tm_yday;
};

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 timespec64_add_saturating(struct timespec64 lhs, struct timespec64 rhs);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(unsigned long jiffies, struct timespec64 *value);

static inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* Negative, zero or positive as a is before, at or after b (both normalised). */
static inline int timespec64_compare(const struct timespec64 *a, const struct timespec64 *b)
{
	if (a->tv_sec < b->tv_sec)
		return -1;
	if (a->tv_sec > b->tv_sec)
		return 1;
	return a->tv_nsec < b->tv_nsec ? -1 : a->tv_nsec > b->tv_nsec ? 1 : 0;
}

static inline struct timespec64 timespec64_add(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
	return r;
}

static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
	return r;
}

static inline bool timespec64_valid(const struct timespec64 *ts)
{
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < NSEC_PER_SEC;
}

/* Valid and representable as a ktime. */
static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

/* Valid as a wall-clock time to set. */
static inline bool timespec64_valid_settable(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}

/* Nanoseconds, saturating where a ktime cannot hold the seconds. */
static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	if (ts->tv_sec <= KTIME_MIN / NSEC_PER_SEC)
		return KTIME_MIN;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline ktime_t timespec64_to_ktime(struct timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline struct timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }

/* User copies: 0, or -EFAULT when a user access faults. */
int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec __user *uts);
int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec __user *uts);
int get_old_timespec32(struct timespec64 *ts, const void __user *uts);
int put_old_timespec32(const struct timespec64 *ts, void __user *uts);
int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec __user *uit);
int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec __user *uit);
int get_old_itimerspec32(struct itimerspec64 *its, const struct old_itimerspec32 __user *uits);
int put_old_itimerspec32(const struct itimerspec64 *its, struct old_itimerspec32 __user *uits);

/* Sets the time zone and, when given, the wall clock (settimeofday's core). */
int do_settimeofday_tz(const struct timespec64 *tv, const struct timezone *tz);
