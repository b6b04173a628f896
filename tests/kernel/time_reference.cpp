// The C library's calendar with a 64-bit time_t, as the independent check of
// the kernel's date conversions. Built apart from every kernel header.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <ctime>

#include "time_reference.h"

static_assert(sizeof(time_t) == 8, "64-bit time_t for the reference calendar");

bool reference_gmtime(long long secs, struct reference_tm *out)
{
	time_t t = (time_t)secs;
	std::tm tm;
	if (!gmtime_r(&t, &tm))
		return false;
	*out = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, (long)tm.tm_year, tm.tm_wday, tm.tm_yday};
	return true;
}
