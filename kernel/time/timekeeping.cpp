// The monotonic clock, until the timekeeping core takes over: the
// architecture's nanosecond clock since boot. The wall clock starts at the
// epoch until something sets it.
#include <zelvo/timekeeping.h>

static s64 wall_offset_ns;

ktime_t ktime_get(void) { return (ktime_t)arch_clock_ns(); }
u64 ktime_get_ns(void) { return arch_clock_ns(); }
ktime_t ktime_get_real(void) { return ktime_get() + wall_offset_ns; }
time64_t ktime_get_seconds(void) { return ktime_get() / NSEC_PER_SEC; }
time64_t ktime_get_real_seconds(void) { return ktime_get_real() / NSEC_PER_SEC; }
u64 local_clock(void) { return arch_clock_ns(); }
