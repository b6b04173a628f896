// Seconds since 1970 to a calendar date in the proleptic Gregorian calendar,
// by Euclidean affine functions on a day count. The count starts on 1 March
// of a year far before 1970 (a whole number of 400-year cycles back), so
// every intermediate value is non-negative and the leap day ends the year.
#include <zelvo/time.h>

// Days from 0000-03-01 to 1970-01-01, and the shift of 2^30 cycles.
#define DAYS_0000_03_01_TO_EPOCH 719468LL
#define DAYS_PER_400_YEARS 146097LL
#define CYCLE_SHIFT (1LL << 30)

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s64 days = totalsecs / 86400;
	s64 rem = totalsecs % 86400;
	rem += offset;
	while (rem < 0) {
		rem += 86400;
		--days;
	}
	while (rem >= 86400) {
		rem -= 86400;
		++days;
	}

	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	// 1970-01-01 was a Thursday.
	result->tm_wday = (int)((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	u64 n = (u64)(days + DAYS_0000_03_01_TO_EPOCH + DAYS_PER_400_YEARS * CYCLE_SHIFT);

	// Century and day of the century.
	u64 n1 = 4 * n + 3;
	u64 century = n1 / DAYS_PER_400_YEARS;
	u32 day_of_century = (u32)(n1 % DAYS_PER_400_YEARS / 4);

	// Year of the century and day of the (March-based) year.
	u32 n2 = 4 * day_of_century + 3;
	u64 p2 = 2939745ULL * n2;
	u32 year_of_century = (u32)(p2 >> 32);
	u32 day_of_year = (u32)p2 / 2939745 / 4;

	u64 year = 100 * century + year_of_century;
	bool is_leap = year_of_century ? !(year_of_century % 4) : !(century % 4);

	// Month in the high half (March = 2), day in the low half.
	u32 n3 = 2141 * day_of_year + 132377;
	u32 month = n3 >> 16;
	u32 day = (n3 & 0xffff) / 2141;

	// January and February belong to the next calendar year.
	bool jan_or_feb = day_of_year >= 306;
	if (jan_or_feb) {
		year++;
		month -= 12;
	}

	result->tm_year = (long)((s64)year - 400 * CYCLE_SHIFT - 1900);
	result->tm_mon = (int)month;
	result->tm_mday = (int)(day + 1);
	result->tm_yday = (int)(jan_or_feb ? day_of_year - 306 : day_of_year + 59 + is_leap);
}
