// The histogram of suspend lengths: bucket 0 counts suspends under one
// second, bucket i those of 2^(i-1) to 2^i - 1 seconds, the last also all
// longer ones. Its debugfs file comes with debugfs.
#include <zelvo/timekeeper_internal.h>
#include <zelvo/bitops.h>

#define NUM_BINS 32

unsigned int sleep_time_bin[NUM_BINS];

void sleep_time_record(const struct timespec64 *t)
{
	u32 secs = (u32)t->tv_sec;
	sleep_time_bin[fls(secs) > NUM_BINS - 1 ? NUM_BINS - 1 : fls(secs)]++;
}
