// Calendar conversions of the RTC class.
#include <zelvo/rtc.h>

void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	struct tm t;

	time64_to_tm(time, 0, &t);
	tm->tm_sec = t.tm_sec;
	tm->tm_min = t.tm_min;
	tm->tm_hour = t.tm_hour;
	tm->tm_mday = t.tm_mday;
	tm->tm_mon = t.tm_mon;
	tm->tm_year = (int)t.tm_year;
	tm->tm_wday = t.tm_wday;
	tm->tm_yday = t.tm_yday;
	tm->tm_isdst = 0;
}

time64_t rtc_tm_to_time64(const struct rtc_time *tm)
{
	return mktime64((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday,
			(unsigned int)tm->tm_hour, (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
}

ktime_t rtc_tm_to_ktime(struct rtc_time tm) { return ktime_set(rtc_tm_to_time64(&tm), 0); }

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct rtc_time tm;
	struct timespec64 ts = ktime_to_timespec64(kt);
	// The chip counts whole seconds: a part second rounds down.
	rtc_time64_to_tm(ts.tv_sec, &tm);
	return tm;
}
