// The time base: the scheduler clock and the "timebase" clock source, and
// the storage of the tick counter: jiffies is the low word of jiffies_64,
// which on this big-endian processor is the word at the higher address.
// Frequency discovery from the device tree, the decrementer and the board's
// RTC hooks come with the platform time code; until then the time base runs
// at the board's 400 MHz and there is no persistent clock. Also the request
// for the work interrupt, which the decrementer carries.
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/clocksource.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/irq_work.h>
#include <arch/reg.h>
#include <arch/time.h>

u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64 + 4");

// Time-base ticks per second; the board's device tree may say otherwise.
unsigned long tb_ticks_per_sec = 400000000;
// Processor clock; until the tree is read, the default the time code starts from.
unsigned long ppc_proc_freq = 1000000000;

static u64 get_tb(void)
{
	u32 hi, lo, hi2;
	do {
		__asm__ __volatile__("mfspr %0, 269" : "=r"(hi));
		__asm__ __volatile__("mfspr %0, 268" : "=r"(lo));
		__asm__ __volatile__("mfspr %0, 269" : "=r"(hi2));
	} while (hi != hi2);
	return (u64)hi << 32 | lo;
}

u64 sched_clock(void)
{
	u64 tb = get_tb();
	u64 secs = tb / tb_ticks_per_sec;
	u64 rem = tb % tb_ticks_per_sec;
	return secs * 1000000000ULL + rem * 1000000000ULL / tb_ticks_per_sec;
}

void read_persistent_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

int update_persistent_clock64(struct timespec64 now) { return -ENODEV; }

static u64 timebase_read(struct clocksource *cs) { return get_tb(); }

static struct clocksource clocksource_timebase = {
	.read = timebase_read,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "timebase",
	.rating = 400,
	.vdso_clock_mode = VDSO_CLOCKMODE_TIMEBASE,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

void time_init(void)
{
	if (__clocksource_register_scale(&clocksource_timebase, 1, tb_ticks_per_sec))
		pr_err("clocksource: %s is already registered\n", clocksource_timebase.name);
	else
		pr_info("clocksource: %s mult[%x] shift[%d] registered\n", clocksource_timebase.name,
			clocksource_timebase.mult, clocksource_timebase.shift);
}

void ndelay(unsigned long nsecs)
{
	u64 end = sched_clock() + nsecs;
	while (sched_clock() < end)
		__asm__ __volatile__("" ::: "memory");
}

void udelay(unsigned long usecs) { ndelay(usecs * 1000UL); }

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

// Set while interrupt-context work waits for the decrementer interrupt,
// whose handler runs the work and clears it.
bool irq_work_raised;

void irq_work_arch_raise(void)
{
	WRITE_ONCE(irq_work_raised, true);
	// The decrementer interrupt follows at once.
	mtspr(SPRN_DEC, 1);
}

#include <arch/syscall.h>

// The decrementer's clock-event handler comes with the decrementer code; it
// is not enabled before then, so an interrupt is reported as unknown.
extern "C" void timer_interrupt(struct pt_regs *regs) { unknown_exception(regs); }
