// The host's clocks are the test's: the scheduler clock stands still until a
// test moves it, so that time stamps and time-outs are reproducible, and the
// persistent clock reads and writes what a test sets. jiffies is the low
// word of jiffies_64, which on the little-endian host is the first word.
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/clocksource.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64");

extern u64 host_clock_ns;

// The processor layer's clock rates: the host's time base counts nanoseconds.
unsigned long tb_ticks_per_sec = 1000000000;
unsigned long ppc_tb_freq = 1000000000;
unsigned long ppc_proc_freq = 1000000000;

extern struct timespec64 host_persistent_clock;
extern int host_persistent_clock_write_result;
extern struct timespec64 host_persistent_clock_written;

u64 sched_clock(void) { return __atomic_load_n(&host_clock_ns, __ATOMIC_RELAXED); }

void read_persistent_clock64(struct timespec64 *ts) { *ts = host_persistent_clock; }

int update_persistent_clock64(struct timespec64 now)
{
	if (host_persistent_clock_write_result != -ENODEV)
		host_persistent_clock_written = now;
	return host_persistent_clock_write_result;
}

// The host's time base counts the scheduler clock's nanoseconds.
static u64 host_timebase_read(struct clocksource *cs) { return sched_clock(); }

static struct clocksource clocksource_host_timebase = {
	.read = host_timebase_read,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "timebase",
	.rating = 400,
	.vdso_clock_mode = VDSO_CLOCKMODE_TIMEBASE,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

void time_init(void) { __clocksource_register_scale(&clocksource_host_timebase, 1, 1000000000); }

// A busy-wait lets the simulated time pass.
void ndelay(unsigned long nsecs) { __atomic_fetch_add(&host_clock_ns, (u64)nsecs, __ATOMIC_RELAXED); }
void udelay(unsigned long usecs) { ndelay(usecs * 1000UL); }
// Delays count the time base's ticks: nanoseconds here.
void calibrate_delay(void) { loops_per_jiffy = 1000000000 / HZ; }

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}
