/* The C library's calendar (tests/kernel/time_reference.cpp). */
#pragma once

struct reference_tm {
	int sec, min, hour, mday, mon;
	long year;
	int wday, yday;
};

bool reference_gmtime(long long secs, struct reference_tm *out);
