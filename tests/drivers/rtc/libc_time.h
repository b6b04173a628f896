// The C library's UTC conversions with a 64-bit time_t, compiled apart from
// the kernel's headers (whose off_t and struct tm differ from the library's).
#pragma once

struct libc_tm {
	int year, mon, mday, hour, min, sec, wday, yday;
};

// gmtime_r of t (year since 1900, month 0-11, day of year from 0); false when
// it fails.
bool libc_gmtime(long long t, struct libc_tm *out);
// timegm of the fields.
long long libc_timegm(const struct libc_tm *in);
