// Calendar conversions of the RTC class: broken-down time to and from
// seconds since 1970-01-01 00:00:00 UTC and nanosecond time values, and the
// check of a calendar time a clock may hold.
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/rtc.h>

static const unsigned char rtc_days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static const unsigned short rtc_ydays[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static bool rtc_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (rtc_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[rtc_leap_year(year)][month] + (int)day - 1;
}

// Days from 1970-01-01 to 0000-03-01, where the March-based calendar starts.
#define RTC_DAYS_TO_MARCH_0 719468
// Days of a 400-year cycle.
#define RTC_DAYS_PER_ERA 146097

void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	s32 secs;
	s64 days = div_s64_rem(time, 86400, &secs);

	if (secs < 0) {
		days -= 1;
		secs += 86400;
	}
	int wday = (int)((days + 4) % 7);
	tm->tm_wday = wday < 0 ? wday + 7 : wday;

	// The unsigned day number below counts from 0000-03-01: days before it
	// are moved on by whole 400-year cycles first and the years taken back
	// at the end, so that earlier times convert too.
	s64 eras = 0;
	if (days < -RTC_DAYS_TO_MARCH_0) {
		eras = (-RTC_DAYS_TO_MARCH_0 - days + RTC_DAYS_PER_ERA - 1) / RTC_DAYS_PER_ERA;
		days += eras * RTC_DAYS_PER_ERA;
	}

	u32 u = (u32)days + RTC_DAYS_TO_MARCH_0;
	u32 t = 4 * u + 3;
	u32 century = t / RTC_DAYS_PER_ERA;
	u32 day_of_century = (t % RTC_DAYS_PER_ERA) | 3;
	u64 p = (u64)2939745 * day_of_century;
	u32 year_of_century = (u32)(p >> 32);
	u32 day_of_year = (u32)p / 2939745 / 4;
	bool leap = year_of_century ? !(year_of_century % 4) : !(century % 4);

	u32 m = 2141 * day_of_year + 132377;
	u32 month = m >> 16;
	u32 mday = (m & 0xffff) / 2141 + 1;
	u32 year = 100 * century + year_of_century;
	u32 yday;

	if (day_of_year >= 306) {
		year++;
		month -= 12;
		yday = day_of_year - 306;
	} else {
		yday = day_of_year + 59 + leap;
	}

	tm->tm_year = (int)((s64)year - 400 * eras - 1900);
	tm->tm_mon = (int)month;
	tm->tm_mday = (int)mday;
	tm->tm_yday = (int)yday + 1;
	tm->tm_hour = secs / 3600;
	tm->tm_min = secs % 3600 / 60;
	tm->tm_sec = secs % 60;
	tm->tm_isdst = 0;
}

time64_t rtc_tm_to_time64(const struct rtc_time *tm)
{
	s64 year = (s64)tm->tm_year + 1900;
	s64 eras = 0;

	// The year goes unsigned to mktime64: one before year 1 is moved on by
	// whole 400-year cycles, and their seconds taken back.
	if (year < 1) {
		eras = (1 - year + 399) / 400;
		year += 400 * eras;
	}
	time64_t secs = mktime64((unsigned int)year, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday,
				 (unsigned int)tm->tm_hour, (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
	return secs - eras * RTC_DAYS_PER_ERA * 86400;
}

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct rtc_time tm;
	struct timespec64 ts = ns_to_timespec64(kt);

	// The clock holds whole seconds: a part second goes to the next one.
	if (ts.tv_nsec)
		ts.tv_sec++;
	rtc_time64_to_tm(ts.tv_sec, &tm);
	return tm;
}

// The first second whose nanoseconds no longer fit in a ktime_t.
#define RTC_KTIME_SECS_MAX 9223372036LL

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	time64_t secs = rtc_tm_to_time64(&tm);

	if (secs >= RTC_KTIME_SECS_MAX)
		return KTIME_MAX;
	// Not a time a clock holds, but its product must not overflow either.
	if (secs < -RTC_KTIME_SECS_MAX)
		return KTIME_MIN;
	return (ktime_t)secs * NSEC_PER_SEC;
}

int rtc_valid_tm(const struct rtc_time *tm)
{
	if (tm->tm_year < 70 || tm->tm_year > INT_MAX - 1900 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 || (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}
