// The system clock as rtc0 set it at start-up, and a sleep on the
// real-time alarm clock, which works only once a clock with an alarm that
// may wake the system is there. Each step prints its result; the exit
// status is the number of the first step that failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define CLOCK_REALTIME_ALARM 8
// 2030-01-02T03:04:05, what the clock read when it registered.
#define CLOCK_START 1893553445LL

int main(void)
{
	struct timespec before, after, two = {2, 0};
	int failed = 0;

	clock_gettime(CLOCK_REALTIME, &before);
	if (before.tv_sec >= CLOCK_START) {
		printf("rtc: realtime ok\n");
	} else {
		printf("rtc: realtime %lld\n", (long long)before.tv_sec);
		failed = 1;
	}

	int err = clock_nanosleep(CLOCK_REALTIME_ALARM, 0, &two, 0);
	clock_gettime(CLOCK_REALTIME, &after);
	// Differences fit 32 bits: the division stays within what the runtime has.
	long slept_ms = (long)(after.tv_sec - before.tv_sec) * 1000 + (long)(after.tv_nsec - before.tv_nsec) / 1000000;
	if (!err && slept_ms >= 2000) {
		printf("rtc: alarm sleep ok\n");
	} else {
		printf("rtc: alarm sleep %d after %ld ms\n", err, slept_ms);
		if (!failed)
			failed = 2;
	}
	return failed;
}
