/*
 * Pointer extensions for times: RTC times and 64-bit seconds (%ptR, %ptT).
 */
#include "vsprintf_internal.h"
#include <zelvo/rtc.h>
#include <zelvo/time.h>

/* ---- Times ----------------------------------------------------------------------- */

static char *render_rtc_time(char *buf, char *end, const struct rtc_time *tm, const char *fmt)
{
	bool have_t = true, have_d = true, raw = false, iso8601_separator = true;
	bool found = true;
	int year, mon;

	// Stepping over the d or t lets the option loop below start at fmt + 2 in all three cases.
	switch (fmt[2]) {
	case 'd':
		have_t = false;
		fmt++;
		break;
	case 't':
		have_d = false;
		fmt++;
		break;
	default:
		break;
	}
	// r and s may come in either order; the first other character, the NUL included, ends the
	// loop.
	for (const char *f = fmt + 2; found; f++) {
		switch (*f) {
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		default:
			found = false;
			break;
		}
	}

	// struct rtc_time counts years from 1900 and months from 0. A tm_year of 70 with a tm_mon of 0
	// prints as 1970-01, or as 0070-00 when raw.
	year = tm->tm_year + (raw ? 0 : 1900);
	mon = tm->tm_mon + (raw ? 0 : 1);
	if (have_d) {
		buf = render_number(buf, end, (unsigned int)year, decimal4_spec);
		put(buf, end, '-');
		buf = render_number(buf, end, (unsigned int)mon, decimal2_spec);
		put(buf, end, '-');
		buf = render_number(buf, end, (unsigned int)tm->tm_mday, decimal2_spec);
	}
	if (have_d && have_t)
		put(buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t) {
		buf = render_number(buf, end, (unsigned int)tm->tm_hour, decimal2_spec);
		put(buf, end, ':');
		buf = render_number(buf, end, (unsigned int)tm->tm_min, decimal2_spec);
		put(buf, end, ':');
		buf = render_number(buf, end, (unsigned int)tm->tm_sec, decimal2_spec);
	}
	return buf;
}

// Both forms end in render_rtc_time, so they take the same options. spec reaches the pointer check
// and the error text but not the time itself, which therefore ignores a field width.
char *render_time(char *buf, char *end, const void *ptr, struct format_spec spec, const char *fmt)
{
	switch (fmt[1]) {
	case 'R':
		if (check_pointer_text(&buf, end, ptr, spec))
			return buf;
		return render_rtc_time(buf, end, (const struct rtc_time *)ptr, fmt);
	case 'T': {
		struct rtc_time rtc;
		time64_t t;

		if (check_pointer_text(&buf, end, ptr, spec))
			return buf;
		__builtin_memcpy(&t, ptr, sizeof(t));
		rtc_time64_to_tm(t, &rtc);
		return render_rtc_time(buf, end, &rtc, fmt);
	}
	default:
		return render_error_string(buf, end, "(%pt?)", spec);
	}
}
