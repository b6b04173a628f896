// The C library's side of the conversion tests (libc_time.h).
#include <ctime>

#include "libc_time.h"

// Converts between a 64-bit count of seconds and broken-down UTC fields with gmtime_r and timegm,
// passing values in libc_tm so that callers need not see the library's struct tm.
static_assert(sizeof(time_t) == 8, "built with a 64-bit time_t");

bool libc_gmtime(long long t, struct libc_tm *out)
{
	time_t tt = (time_t)t;
	struct tm tm;

	if (!gmtime_r(&tt, &tm))
		return false;
	*out = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday};
	return true;
}

long long libc_timegm(const struct libc_tm *in)
{
	// Zeroed because in->wday and in->yday are not passed on and tm_isdst would otherwise be
	// indeterminate.
	struct tm tm = {};

	tm.tm_year = in->year;
	tm.tm_mon = in->mon;
	tm.tm_mday = in->mday;
	tm.tm_hour = in->hour;
	tm.tm_min = in->min;
	tm.tm_sec = in->sec;
	return (long long)timegm(&tm);
}
