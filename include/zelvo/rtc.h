/* Real-time clocks (drivers/rtc/): the broken-down calendar time. */
#pragma once

/* Month 0-11, year since 1900. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

static_assert(sizeof(struct rtc_time) == 36, "rtc_time: nine ints");
