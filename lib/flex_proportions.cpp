/*
 * Floating proportions. A period change is written inside a sequence count
 * so that a reader never pairs an aged global count with an unaged local
 * one; on this uniprocessor the updates themselves only need interrupts
 * masked.
 */
#include <zelvo/flex_proportions.h>
#include <zelvo/compiler.h>
#include <zelvo/irqflags.h>
#include <zelvo/math64.h>
#include <arch/barrier.h>

int prop_global_init(struct prop_global *p, gfp_t gfp)
{
	p->period = 0;
	p->sequence = 0;
	/* One event, so that the first fractions have a non-zero denominator. */
	p->events = 1;
	return 0;
}

void prop_global_destroy(struct prop_global *p) {}

bool prop_new_period(struct prop_global *p, int periods)
{
	s64 events = p->events;
	unsigned long flags;

	if (events <= 1)
		return false;

	local_irq_save(flags);
	WRITE_ONCE(p->sequence, p->sequence + 1);
	smp_wmb();
	/* What the halvings take away; with 64 periods or more everything goes. */
	if (periods < 64)
		events -= events >> periods;
	p->events -= events;
	p->period += periods;
	smp_wmb();
	WRITE_ONCE(p->sequence, p->sequence + 1);
	local_irq_restore(flags);
	return true;
}

int prop_local_init(struct prop_local *pl, gfp_t gfp)
{
	pl->events = 0;
	pl->period = 0;
	return 0;
}

void prop_local_destroy(struct prop_local *pl) {}

/* Ages a local count by the periods that passed since it was last touched. */
static void prop_local_reflect_period(struct prop_global *p, struct prop_local *pl)
{
	u32 period = READ_ONCE(p->period);
	unsigned long flags;

	if (pl->period == period)
		return;
	local_irq_save(flags);
	if (pl->period < period) {
		u32 diff = period - pl->period;

		if (diff < 32)
			pl->events >>= diff;
		else
			pl->events = 0;
		pl->period = period;
	}
	local_irq_restore(flags);
}

void prop_local_fraction(struct prop_global *p, struct prop_local *pl, unsigned long *numerator,
			 unsigned long *denominator)
{
	u32 seq;
	s64 num, den;

	do {
		while ((seq = READ_ONCE(p->sequence)) & 1)
			barrier();
		smp_rmb();
		prop_local_reflect_period(p, pl);
		num = pl->events;
		den = p->events;
		smp_rmb();
	} while (READ_ONCE(p->sequence) != seq);

	/* Counts aged at different moments may put the local count above the global one. */
	if (den <= num) {
		if (num)
			den = num;
		else
			den = 1;
	}
	*denominator = (unsigned long)den;
	*numerator = (unsigned long)num;
}

void prop_local_add_capped(struct prop_global *p, struct prop_local *pl, int max_frac, long nr)
{
	unsigned long flags;

	if ((u32)max_frac < FPROP_FRAC_BASE) {
		unsigned long numerator, denominator;
		s64 tmp;

		prop_local_fraction(p, pl, &numerator, &denominator);
		tmp = (s64)denominator * max_frac - ((s64)numerator << FPROP_FRAC_SHIFT);
		if (tmp < 0)
			return;
		/* Add only as much as keeps the share at the cap. */
		u32 room = (u32)nr * (FPROP_FRAC_BASE - (u32)max_frac);
		if (tmp < (s64)room)
			nr = (long)div_u64((u64)tmp + FPROP_FRAC_BASE - max_frac - 1, FPROP_FRAC_BASE - max_frac);
	}

	prop_local_reflect_period(p, pl);
	local_irq_save(flags);
	pl->events += nr;
	local_irq_restore(flags);
	local_irq_save(flags);
	p->events += nr;
	local_irq_restore(flags);
}
