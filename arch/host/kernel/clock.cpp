// The test's clocks, apart from the time code that reads them, so that a
// test program can run the processor's own time code in its place.
#include <zelvo/errno.h>
#include <zelvo/time.h>
#include <zelvo/types.h>

// The scheduler clock's nanoseconds, moved only by tests and busy-waits.
u64 host_clock_ns;

// The battery-backed clock: what it reads, and what a write does (-ENODEV:
// the board has none); the last value written is kept.
struct timespec64 host_persistent_clock;
int host_persistent_clock_write_result = -ENODEV;
struct timespec64 host_persistent_clock_written;
