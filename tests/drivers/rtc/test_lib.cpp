// The RTC class's calendar conversions: fixed dates across leap days and
// centuries, nanosecond values rounded and saturated, the validity check at
// each of its limits, and a million random times against the C library.
#include <random>

#include "ktest.h"
#include "libc_time.h"
#include <zelvo/rtc.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

struct rtc_time tm_of(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0)
{
	struct rtc_time tm = {};
	tm.tm_year = year - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = mday;
	tm.tm_hour = hour;
	tm.tm_min = min;
	tm.tm_sec = sec;
	return tm;
}

TEST(rtc_lib, seconds_to_calendar_across_leap_days_and_centuries)
{
	struct {
		time64_t secs;
		int year, mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{0, 1970, 0, 1, 0, 0, 0, 4, 1},
		{-1, 1969, 11, 31, 23, 59, 59, 3, 365},
		{-86400, 1969, 11, 31, 0, 0, 0, 3, 365},
		{951782400, 2000, 1, 29, 0, 0, 0, 2, 60}, // 2000 is leap (divisible by 400)
		{951868800, 2000, 2, 1, 0, 0, 0, 3, 61},
		{4107456000, 2100, 1, 28, 0, 0, 0, 0, 59}, // 2100 is not leap
		{4107542400, 2100, 2, 1, 0, 0, 0, 1, 60},
		{1704067199, 2023, 11, 31, 23, 59, 59, 0, 365},
		{1735603200, 2024, 11, 31, 0, 0, 0, 2, 366},
		{1709164800, 2024, 1, 29, 0, 0, 0, 4, 60},
		{2147483647, 2038, 0, 19, 3, 14, 7, 2, 19},
		{-62135596800LL, 1, 0, 1, 0, 0, 0, 1, 1},
		{-62167219200LL, 0, 0, 1, 0, 0, 0, 6, 1}, // year 0 is leap
		{-62172230400LL, -1, 10, 4, 0, 0, 0, 4, 308},
	};
	for (auto &c : cases) {
		struct rtc_time tm;
		memset(&tm, 0x5a, sizeof(tm));
		rtc_time64_to_tm(c.secs, &tm);
		EXPECT_EQ(tm.tm_year, c.year - 1900) << c.secs;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
		EXPECT_EQ(tm.tm_min, c.min) << c.secs;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.secs << ": day of the year counts from 1";
		EXPECT_EQ(tm.tm_isdst, 0) << c.secs;
		EXPECT_EQ(rtc_tm_to_time64(&tm), c.secs) << "and back";
	}
}

TEST(rtc_lib, month_and_year_days)
{
	EXPECT_EQ(rtc_month_days(1, 2024), 29);
	EXPECT_EQ(rtc_month_days(1, 2023), 28);
	EXPECT_EQ(rtc_month_days(1, 2000), 29);
	EXPECT_EQ(rtc_month_days(1, 2100), 28);
	EXPECT_EQ(rtc_month_days(0, 2100), 31);
	EXPECT_EQ(rtc_month_days(3, 2024), 30);
	EXPECT_EQ(rtc_month_days(11, 2023), 31);
	EXPECT_EQ(rtc_year_days(1, 0, 2023), 0);
	EXPECT_EQ(rtc_year_days(31, 11, 2024), 365);
	EXPECT_EQ(rtc_year_days(31, 11, 2023), 364);
	EXPECT_EQ(rtc_year_days(1, 2, 2024), 60);
	EXPECT_EQ(rtc_year_days(1, 2, 2100), 59);
}

TEST(rtc_lib, nanoseconds_round_a_part_second_up_and_saturate)
{
	struct {
		ktime_t ns;
		int sec;
	} up[] = {{1500000000, 2}, {2000000000, 2}, {1, 1}, {0, 0}, {-1, 0}, {-1000000001, 59}};
	for (auto &c : up) {
		struct rtc_time tm = rtc_ktime_to_tm(c.ns);
		EXPECT_EQ(tm.tm_sec, c.sec) << c.ns;
	}
	EXPECT_EQ(rtc_ktime_to_tm(-1000000001).tm_year, 69);

	struct rtc_time last = tm_of(2262, 4, 11, 23, 47, 15);
	EXPECT_EQ(rtc_tm_to_ktime(last), 9223372035LL * NSEC_PER_SEC) << "one second before the limit is exact";
	struct rtc_time limit = tm_of(2262, 4, 11, 23, 47, 16);
	EXPECT_EQ(rtc_tm_to_ktime(limit), KTIME_MAX);
	struct rtc_time later = tm_of(3000, 1, 1);
	EXPECT_EQ(rtc_tm_to_ktime(later), KTIME_MAX);
	struct rtc_time early = tm_of(1677, 9, 21, 0, 12, 44);
	EXPECT_EQ(rtc_tm_to_ktime(early), -9223372036LL * NSEC_PER_SEC) << "the earliest second that fits";
	struct rtc_time earlier = tm_of(1677, 9, 21, 0, 12, 43);
	EXPECT_EQ(rtc_tm_to_ktime(earlier), KTIME_MIN);
	EXPECT_EQ(rtc_tm_to_ktime(tm_of(1970, 1, 1, 0, 0, 7)), 7LL * NSEC_PER_SEC);
}

TEST(rtc_lib, validity_at_each_limit)
{
	struct {
		struct rtc_time tm;
		int want;
	} cases[] = {
		{tm_of(2024, 2, 29), 0},
		{tm_of(2023, 2, 29), -EINVAL},
		{tm_of(2023, 2, 28), 0},
		{tm_of(1970, 1, 1), 0},
		{tm_of(1969, 12, 31, 23, 59, 59), -EINVAL},
		{tm_of(2023, 12, 31, 23, 59, 59), 0},
		{tm_of(2023, 13, 1), -EINVAL},
		{tm_of(2023, 0, 1), -EINVAL},
		{tm_of(2023, 1, 0), -EINVAL},
		{tm_of(2023, 1, 31), 0},
		{tm_of(2023, 1, 32), -EINVAL},
		{tm_of(2023, 4, 31), -EINVAL},
		{tm_of(2023, 1, 1, 24), -EINVAL},
		{tm_of(2023, 1, 1, -1), -EINVAL},
		{tm_of(2023, 1, 1, 0, 60), -EINVAL},
		{tm_of(2023, 1, 1, 0, -1), -EINVAL},
		{tm_of(2023, 1, 1, 0, 0, 60), -EINVAL},
		{tm_of(2023, 1, 1, 0, 0, -1), -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(rtc_valid_tm(&c.tm), c.want)
			<< c.tm.tm_year << "-" << c.tm.tm_mon << "-" << c.tm.tm_mday << " " << c.tm.tm_hour << ":"
			<< c.tm.tm_min << ":" << c.tm.tm_sec;

	struct rtc_time top = tm_of(2024, 1, 1);
	top.tm_year = INT_MAX - 1900;
	EXPECT_EQ(rtc_valid_tm(&top), 0) << "the last year an int holds";
	top.tm_year = INT_MAX - 1899;
	EXPECT_EQ(rtc_valid_tm(&top), -EINVAL);
	struct rtc_time ignored = tm_of(2024, 1, 1);
	ignored.tm_wday = 99;
	ignored.tm_yday = -5;
	ignored.tm_isdst = 7;
	EXPECT_EQ(rtc_valid_tm(&ignored), 0) << "weekday, day of year and daylight flag are not checked";
}

// Both directions against the C library's 64-bit time, over +-2^40 s.
TEST(rtc_lib, random_times_agree_with_the_c_library)
{
	std::mt19937_64 rng(20240229);
	std::uniform_int_distribution<long long> secs(-(1LL << 40), 1LL << 40);
	for (int i = 0; i < 1000000; i++) {
		long long t = secs(rng);
		struct libc_tm want;
		ASSERT_TRUE(libc_gmtime(t, &want)) << t;
		struct rtc_time got;
		rtc_time64_to_tm(t, &got);
		ASSERT_TRUE(got.tm_year == want.year && got.tm_mon == want.mon && got.tm_mday == want.mday &&
			    got.tm_hour == want.hour && got.tm_min == want.min && got.tm_sec == want.sec &&
			    got.tm_wday == want.wday && got.tm_yday == want.yday + 1)
			<< t;
		ASSERT_EQ(rtc_tm_to_time64(&got), libc_timegm(&want)) << t;
	}
}

} // namespace
