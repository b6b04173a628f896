// The time base and the decrementer: the "timebase" clock source, the
// one-shot "decrementer" clock-event device and its interrupt, the
// scheduler clock and time-base to nanosecond scale, busy-wait delays,
// the frequencies from the device tree, and the persistent clock over the
// board's RTC hooks. Also the storage of the tick counter: jiffies is the
// low word of jiffies_64.
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/clocksource.h>
#include <zelvo/clockchips.h>
#include <zelvo/cpumask.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq_regs.h>
#include <zelvo/irq_work.h>
#include <zelvo/platform_device.h>
#include <zelvo/rtc.h>
#include <zelvo/time.h>
#include <arch/machdep.h>
#include <arch/reg.h>
#include <arch/syscall.h>
#include <arch/time.h>
#include <arch/vdso.h>

u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64 + 4");
#else
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64");
#endif

unsigned long ppc_tb_freq = 125000000;
unsigned long ppc_proc_freq = 1000000000;
unsigned long tb_ticks_per_sec;
unsigned long tb_ticks_per_usec;
unsigned long tb_ticks_per_jiffy;
u64 tb_to_ns_scale;
unsigned int tb_to_ns_shift;
u64 boot_tb;

u64 decrementer_max = DECREMENTER_MAX;
u64 decrementers_next_tb = ~0ULL;

// Set while interrupt-context work waits for the next timer interrupt.
u8 irq_work_pending;
// Would make delays return at once; this platform's time base is always good.
u8 tb_invalid;
// Seconds east of UTC, from the board's time hook.
static long timezone_offset;

u64 get_tb(void)
{
	u32 hi, lo, hi2;

	do {
		hi = mfspr(SPRN_TBRU);
		lo = mfspr(SPRN_TBRL);
		hi2 = mfspr(SPRN_TBRU);
	} while (hi != hi2);
	return (u64)hi << 32 | lo;
}

u64 tb_to_ns(u64 ticks) { return mulhdu(ticks, tb_to_ns_scale) << tb_to_ns_shift; }

u64 sched_clock(void) { return tb_to_ns(get_tb() - boot_tb); }

void __delay(unsigned long ticks)
{
	if (tb_invalid)
		return;
	u32 start = (u32)mfspr(SPRN_TBRL);
	// Modulo 2^32: a wrap of the low word does not end the wait early or late.
	while ((u32)mfspr(SPRN_TBRL) - start < ticks)
		__asm__ __volatile__("" ::: "memory");
}

void udelay(unsigned long usecs) { __delay(usecs * tb_ticks_per_usec); }

void ndelay(unsigned long nsecs) { __delay((nsecs * tb_ticks_per_usec + 999) / 1000); }

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

void calibrate_delay(void) { loops_per_jiffy = tb_ticks_per_jiffy; }

/* The decrementer clock-event device. */

static void decrementer_write(u64 ticks)
{
	// Pending irq work wants the interrupt now, whatever is programmed.
	mtspr(SPRN_DEC, READ_ONCE(irq_work_pending) ? 1 : (u32)ticks);
}

int decrementer_set_next_event(unsigned long ticks, struct clock_event_device *dev)
{
	decrementers_next_tb = get_tb() + ticks;
	decrementer_write(ticks);
	return 0;
}

int decrementer_shutdown(struct clock_event_device *dev)
{
	decrementers_next_tb = ~0ULL;
	decrementer_write(decrementer_max);
	return 0;
}

struct clock_event_device decrementer_clockevent = {
	.set_next_event = decrementer_set_next_event,
	.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP,
	.set_state_oneshot_stopped = decrementer_shutdown,
	.set_state_shutdown = decrementer_shutdown,
	.tick_resume = decrementer_shutdown,
	.name = "decrementer",
	.rating = 200,
	.irq = 0,
};

// The registered device of the one processor.
struct clock_event_device decrementers;

void arch_irq_work_raise(void)
{
	WRITE_ONCE(irq_work_pending, 1);
	mtspr(SPRN_DEC, 1);
}

extern "C" void timer_interrupt(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	hardirq_enter();
	struct pt_regs *old_regs = set_irq_regs(regs);

	if (READ_ONCE(irq_work_pending)) {
		WRITE_ONCE(irq_work_pending, 0);
		irq_work_run();
	}

	u64 now = get_tb();
	if (now >= decrementers_next_tb) {
		// The handler programs the next event; until it does, none is due.
		decrementers_next_tb = ~0ULL;
		if (decrementers.event_handler)
			decrementers.event_handler(&decrementers);
		irq_stat.timer_irqs_event++;
	} else {
		u64 left = decrementers_next_tb - now;
		// An event beyond the decrementer's reach is re-armed on the way.
		decrementer_write(left < decrementer_max ? left : decrementer_max);
		irq_stat.timer_irqs_others++;
	}

	set_irq_regs(old_regs);
	hardirq_exit();
}

void register_decrementer_clockevent(int cpu)
{
	struct clock_event_device *dec = &decrementers;

	*dec = decrementer_clockevent;
	dec->cpumask = cpumask_of(cpu);
	clockevents_config_and_register(dec, (u32)ppc_tb_freq, 2, (unsigned long)decrementer_max);
	printk_once(KERN_DEBUG "clockevent: %s mult[%x] shift[%d] cpu[%d]\n", dec->name, dec->mult, dec->shift,
		    cpu);
	decrementer_clockevent.mult = dec->mult;
	decrementer_clockevent.shift = dec->shift;
}

/* The clock source and the start-up step. */

static u64 timebase_read(struct clocksource *cs) { return get_tb(); }

static struct clocksource clocksource_timebase = {
	.read = timebase_read,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "timebase",
	.rating = 400,
	.vdso_clock_mode = VDSO_CLOCKMODE_TIMEBASE,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

void div128_by_32(u32 dividend_high, u32 dividend_mid_high, u32 dividend_mid_low, u32 dividend_low, u32 divisor,
		  u32 quotient[4])
{
	const u32 words[4] = {dividend_high, dividend_mid_high, dividend_mid_low, dividend_low};
	u64 rem = 0;

	for (int i = 0; i < 4; i++) {
		u64 part = rem << 32 | words[i];
		quotient[i] = (u32)(part / divisor);
		rem = part % divisor;
	}
}

// Frequencies of the processor node, as the boards without a calibration hook give them.
static void generic_calibrate_decr(void)
{
	ppc_tb_freq = 125000000;
	if (!cpu_freq_property_read("ibm,extended-timebase-frequency", 2, &ppc_tb_freq) &&
	    !cpu_freq_property_read("timebase-frequency", 1, &ppc_tb_freq))
		pr_err("WARNING: Estimating decrementer frequency (not found)\n");

	ppc_proc_freq = 1000000000;
	if (!cpu_freq_property_read("ibm,extended-clock-frequency", 2, &ppc_proc_freq) &&
	    !cpu_freq_property_read("clock-frequency", 1, &ppc_proc_freq))
		pr_err("WARNING: Estimating processor frequency (not found)\n");
}

void time_init(void)
{
	if (ppc_md.calibrate_decr)
		ppc_md.calibrate_decr();
	else
		generic_calibrate_decr();

	printk(KERN_DEBUG "time_init: decrementer frequency = %lu.%.6lu MHz\n", ppc_tb_freq / 1000000,
	       ppc_tb_freq % 1000000);
	printk(KERN_DEBUG "time_init: processor frequency   = %lu.%.6lu MHz\n", ppc_proc_freq / 1000000,
	       ppc_proc_freq % 1000000);

	tb_ticks_per_jiffy = ppc_tb_freq / HZ;
	tb_ticks_per_sec = ppc_tb_freq;
	tb_ticks_per_usec = ppc_tb_freq / 1000000;

	// scale = 10^9 * 2^64 / freq, kept to 64 bits and the shift that restores it.
	u32 q[4];
	div128_by_32(0, 1000000000, 0, 0, (u32)tb_ticks_per_sec, q);
	u64 high = (u64)q[0] << 32 | q[1];
	u64 scale = (u64)q[2] << 32 | q[3];
	unsigned int shift = 0;
	while (high) {
		scale = scale >> 1 | high << 63;
		high >>= 1;
		shift++;
	}
	tb_to_ns_scale = scale;
	tb_to_ns_shift = shift;

	boot_tb = get_tb();

	if (timezone_offset) {
		sys_tz.tz_minuteswest = (int)(-timezone_offset / 60);
		sys_tz.tz_dsttime = 0;
	}

	vdso_arch_data()->tb_ticks_per_sec = cpu_to_be64((u64)tb_ticks_per_sec);

	// Clear pending watchdog, decrementer and fixed-interval status; keep
	// only the boot loader's watchdog period and enable the decrementer.
	mtspr(SPRN_TSR, TSR_ENW | TSR_WIS | TSR_DIS | TSR_FIS);
	mtspr(SPRN_TCR, (mfspr(SPRN_TCR) & TCR_WP_MASK) | TCR_DIE);

	if (__clocksource_register_scale(&clocksource_timebase, 1, (u32)tb_ticks_per_sec))
		pr_err("clocksource: %s is already registered\n", clocksource_timebase.name);
	else
		pr_info("clocksource: %s mult[%x] shift[%d] registered\n", clocksource_timebase.name,
			clocksource_timebase.mult, clocksource_timebase.shift);

	register_decrementer_clockevent(0);
}

/* The persistent clock over the board's RTC hooks. */

void read_persistent_clock64(struct timespec64 *ts)
{
	static bool first = true;
	struct rtc_time tm;
	time64_t secs = 0;

	ts->tv_nsec = 0;
	if (first) {
		first = false;
		if (ppc_md.time_init)
			timezone_offset = ppc_md.time_init();
		if (ppc_md.get_boot_time) {
			secs = ppc_md.get_boot_time() - timezone_offset;
			ts->tv_sec = secs < 0 ? 0 : secs;
			return;
		}
	}
	if (ppc_md.get_rtc_time) {
		ppc_md.get_rtc_time(&tm);
		secs = mktime64(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	}
	ts->tv_sec = secs < 0 ? 0 : secs;
}

int update_persistent_clock64(struct timespec64 now)
{
	struct rtc_time tm;

	if (!ppc_md.set_rtc_time)
		return -ENODEV;
	rtc_time64_to_tm(now.tv_sec + 1 + timezone_offset, &tm);
	return ppc_md.set_rtc_time(&tm);
}

static int rtc_generic_get_time(struct device *dev, struct rtc_time *tm)
{
	ppc_md.get_rtc_time(tm);
	return 0;
}

static int rtc_generic_set_time(struct device *dev, struct rtc_time *tm)
{
	if (!ppc_md.set_rtc_time || ppc_md.set_rtc_time(tm) < 0)
		return -EOPNOTSUPP;
	return 0;
}

static const struct rtc_driver_ops rtc_generic_ops = {
	.read_time = rtc_generic_get_time,
	.set_time = rtc_generic_set_time,
};

int rtc_init(void)
{
	if (!ppc_md.get_rtc_time)
		return -ENODEV;
	struct platform_device_desc desc = {};

	desc.name = "rtc-generic";
	desc.id = PLATFORM_DEVID_NONE;
	desc.data = &rtc_generic_ops;
	desc.data_size = sizeof(rtc_generic_ops);
	struct platform_device *pdev = platform_device_register_full(&desc);
	return IS_ERR(pdev) ? (int)PTR_ERR(pdev) : 0;
}
device_initcall(rtc_init);

/* Chip ids of the device tree, for the processor topology. */

int of_get_ibm_chip_id(struct device_node *np)
{
	for (; np; np = np->parent) {
		u32 id;
		if (!of_property_read_u32(np, "ibm,chip-id", &id))
			return (int)id;
	}
	return -1;
}

// One processor: its chip id, found once (-1 until then and when there is none).
static int chip_id_lookup_table[1] = {-1};

int cpu_to_chip_id(int cpu)
{
	if (WARN_ON(cpu < 0 || cpu >= (int)ARRAY_SIZE(chip_id_lookup_table)))
		return -1;
	if (chip_id_lookup_table[cpu] != -1)
		return chip_id_lookup_table[cpu];
	struct device_node *np = of_find_node_by_type(nullptr, "cpu");
	if (!np)
		return -1;
	int id = of_get_ibm_chip_id(np);
	of_node_put(np);
	chip_id_lookup_table[cpu] = id;
	return id;
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id) { return phys_id == (u64)boot_cpuid_phys; }
