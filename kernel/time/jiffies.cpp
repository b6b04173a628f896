// The tick counter and the clock source built on it. Only the tick advances
// jiffies_64, under the jiffies sequence counter (odd while an update is in
// progress), so that 64-bit readers on this 32-bit processor never see a
// torn value.
#include <zelvo/jiffies.h>
#include <zelvo/clocksource.h>
#include <zelvo/ktime.h>
#include <zelvo/irqflags.h>
#include <zelvo/init.h>
#include <zelvo/sched.h>
#include <arch/barrier.h>

static volatile u32 jiffies_seq;

u32 jiffies_seq_read_begin(void)
{
	u32 seq;
	while ((seq = jiffies_seq) & 1)
		cpu_relax();
	smp_rmb();
	return seq;
}

bool jiffies_seq_read_retry(u32 seq)
{
	smp_rmb();
	return seq != jiffies_seq;
}

void jiffies_seq_write_begin(void)
{
	jiffies_seq = jiffies_seq + 1;
	smp_wmb();
}

void jiffies_seq_write_end(void)
{
	smp_wmb();
	jiffies_seq = jiffies_seq + 1;
}

u64 get_jiffies_64(void)
{
	u32 seq;
	u64 ret;
	do {
		seq = jiffies_seq_read_begin();
		ret = READ_ONCE(jiffies_64);
	} while (jiffies_seq_read_retry(seq));
	return ret;
}

void jiffies_tick(unsigned long ticks)
{
	unsigned long flags;
	local_irq_save(flags);
	jiffies_seq_write_begin();
	jiffies_64 = jiffies_64 + ticks;
	jiffies_seq_write_end();
	local_irq_restore(flags);
	load_average_sample();
}

static u64 jiffies_read(struct clocksource *cs) { return (u64)jiffies; }

// One cycle is one tick: 10,000,000 ns, as mult 10,000,000 << 8 with shift
// 8. Timekeeping starts on it and falls back to it; being tick-driven it is
// not fit for high resolution.
static struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = TICK_NSEC << 8,
	.shift = 8,
	.uncertainty_margin = 32 * NSEC_PER_MSEC,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};

struct clocksource *clocksource_default_clock(void) { return &clocksource_jiffies; }

int init_jiffies_clocksource(void) { return __clocksource_register(&clocksource_jiffies); }
core_initcall(init_jiffies_clocksource);
