// The tick counter. Only the tick advances it, under the jiffies sequence
// counter (odd while an update is in progress), so that 64-bit readers on
// this 32-bit processor never see a torn value.
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <zelvo/timer.h>
#include <arch/barrier.h>

static volatile u32 jiffies_seq;

u64 get_jiffies_64(void)
{
	u32 seq;
	u64 ret;
	do {
		seq = jiffies_seq;
		smp_rmb();
		ret = READ_ONCE(jiffies_64);
		smp_rmb();
	} while ((seq & 1) || seq != jiffies_seq);
	return ret;
}

void jiffies_tick(unsigned long ticks)
{
	while (ticks--) {
		unsigned long flags;
		local_irq_save(flags);
		jiffies_seq = jiffies_seq + 1;
		smp_wmb();
		jiffies_64 = jiffies_64 + 1;
		smp_wmb();
		jiffies_seq = jiffies_seq + 1;
		local_irq_restore(flags);
		timer_run_expired();
	}
}
