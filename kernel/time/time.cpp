// Conversions between ticks (100 a second), nanoseconds, microseconds,
// milliseconds and second/nanosecond pairs. Durations too large for a
// relative tick offset saturate to MAX_JIFFY_OFFSET.
#include <zelvo/jiffies.h>
#include <zelvo/time.h>
#include <zelvo/kernel.h>

unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (USEC_PER_SEC / HZ)); }
u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }
u64 jiffies64_to_msecs(u64 j) { return j * (MSEC_PER_SEC / HZ); }

unsigned long __msecs_to_jiffies(unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return (m + 9) / 10;
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	if (u > 0xFFFFB1E0u)
		return MAX_JIFFY_OFFSET;
	return (u + 9999) / 10000;
}

unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)(n / TICK_NSEC); }
u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	u64 sec = (u64)value->tv_sec;
	if (value->tv_sec < 0 || sec >= 10737418ULL)
		return 1073741800UL;
	u64 a = sec * 3355443200ULL;
	u64 b = ((u64)(value->tv_nsec + 9999999) * 1801439851ULL) >> 29;
	return (unsigned long)((a + b) >> 25);
}

void jiffies_to_timespec64(unsigned long j, struct timespec64 *value)
{
	u64 ns = (u64)j * TICK_NSEC;
	value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = {0, 0};
	if (!nsec)
		return ts;
	s64 sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_sec = sec;
	ts.tv_nsec = (long)rem;
	return ts;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec)
{
	// March is the first month, so that the leap day ends the year.
	if ((int)(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	u64 days = (u64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (u64)year * 365 - 719499;
	return (time64_t)(((days * 24 + hour) * 60 + min) * 60 + sec);
}
