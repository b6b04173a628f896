// The MPIC's global timers for drivers: groups of four down-counters, of
// which two neighbours of a Freescale group can be cascaded into one
// 64-bit counter. Timer 3 is handed out first; a request longer than one
// counter can hold takes the first free pair.
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/math64.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "mpic.h"

// One counter holds 31 bits; bit 31 of the base count stops it.
static constexpr u32 MAX_TICKS = 0x7fffffff;
// The high counter of a pair counts in units of this many low ticks, both when a time is split and
// when it is put together again.
static constexpr u32 MAX_TICKS_CASCADE = 0xffffffff;
static constexpr u32 TIMER_STOP = 0x80000000;
// Not part of the count: it is masked off whenever the current count is read as a number.
static constexpr u32 GTCCR_TOG = 0x80000000;

// Group control: the timer clock is the controller clock divided by 64;
// each cascade bit has a roll-over bit 24 places up.
static constexpr u32 MPIC_TIMER_TCR_CLKDIV = 0x00000300;
// Cascading timers 2 and 3 sets 0x4 together with 0x4 << 24 = 0x04000000.
static constexpr unsigned int MPIC_TIMER_TCR_ROVR_OFFSET = 24;
static constexpr unsigned int MPIC_TIMER_CLOCK_DIVIDER = 64;

// The fields are the control bit, the idle bits of both timers and the number of the high timer.
// Idle bits run backwards, so timers 2 and 3 are bits 1 and 0, giving map 0x3. The search follows
// the table, so timers 0 and 1 are tried first.
static struct cascade_priv cascade_timer[] = {
	{ 0x1, 0xc, 0x1 }, // timers 0 and 1
	{ 0x2, 0x6, 0x2 }, // timers 1 and 2
	{ 0x4, 0x3, 0x3 }, // timers 2 and 3
};

LIST_HEAD(timer_group_list);

// Timer 3 is bit 0 and timer 0 is bit 3 (0x8), which makes a search from bit 0 upwards hand out
// timer 3 first.
static u32 timer_idle_bit(unsigned int num) { return 1U << (TIMERS_PER_GROUP - 1 - num); }

static void timer_setbits(volatile u32 *reg, u32 bits) { out_be32(reg, in_be32(reg) | bits); }

static void timer_clrbits(volatile u32 *reg, u32 bits) { out_be32(reg, in_be32(reg) & ~bits); }

// Stepping back by num gives timer[0], from which container_of finds the group. This works only
// while num equals the timer's index in the array, as timer_group_get_irq sets it.
static struct timer_group_priv *timer_group_of(struct mpic_timer *handle)
{
	struct mpic_timer *first = handle - handle->num;

	return container_of(first, struct timer_group_priv, timer[0]);
}

// Takes the first idle timer bits in map (all of them) with interrupts
// off; false when one of them is busy.
static bool timer_group_take(struct timer_group_priv *priv, unsigned int map)
{
	unsigned long flags;
	bool taken = false;

	local_irq_save(flags);
	// All requested bits have to be idle, so a pair is taken whole or not at all.
	if ((priv->idle & map) == map) {
		priv->idle &= ~map;
		taken = true;
	}
	local_irq_restore(flags);
	return taken;
}

static struct mpic_timer *get_cascade_timer(struct timer_group_priv *priv, u64 ticks)
{
	struct cascade_priv *casc = nullptr;
	struct mpic_timer *allocated;
	unsigned int num;
	unsigned long flags;
	u32 rem_ticks;
	u64 hi_ticks;

	// The high counter has 31 usable bits, so this product is the longest time that a pair can
	// represent.
	if (ticks > (u64)MAX_TICKS * MAX_TICKS_CASCADE)
		return nullptr;

	for (struct cascade_priv &c : cascade_timer) {
		if (timer_group_take(priv, c.cascade_map)) {
			casc = &c;
			break;
		}
	}
	if (!casc)
		return nullptr;

	num = casc->timer_num;
	allocated = &priv->timer[num];
	allocated->cascade_handle = casc;

	local_irq_save(flags);
	// The control register is shared by the pairs of the group, so the read and write must not be
	// split by another update.
	timer_setbits(priv->group_tcr, casc->tcr_value | (casc->tcr_value << MPIC_TIMER_TCR_ROVR_OFFSET));
	local_irq_restore(flags);

	// Example: 10000000000 ticks give a high count of 2 and a remainder of 1410065410, since 2 *
	// 4294967295 is 8589934590.
	hi_ticks = div_u64_rem_32(ticks, MAX_TICKS_CASCADE, &rem_ticks);
	out_be32(&priv->regs[num].gtccr, 0);
	// The high half is left stopped, and mpic_start_timer clears the stop bit on this same timer.
	out_be32(&priv->regs[num].gtbcr, (u32)hi_ticks | TIMER_STOP);
	out_be32(&priv->regs[num - 1].gtccr, 0);
	out_be32(&priv->regs[num - 1].gtbcr, rem_ticks);
	return allocated;
}

// Finds a timer for a time in seconds and leaves it stopped. At 5000000 ticks per second, 429
// seconds make 2145000000 ticks and fit one counter, while 430 seconds make 2150000000 and need a
// pair.
static struct mpic_timer *get_timer(time64_t time)
{
	struct timer_group_priv *priv;

	list_for_each_entry(priv, &timer_group_list, node) {
		u64 ticks;

		// A time beyond what the group's clock can count in 64 bits.
		if ((u64)time > ~0ULL / priv->timerfreq)
			return nullptr;
		ticks = (u64)time * priv->timerfreq;

		if (ticks > MAX_TICKS) {
			struct mpic_timer *timer;

			if (!(priv->flags & TIMER_GROUP_FREESCALE))
				return nullptr;
			timer = get_cascade_timer(priv, ticks);
			if (timer)
				return timer;
			// No free pair in this group, so the next group gets its turn.
			continue;
		}

		for (unsigned int i = 0; i < TIMERS_PER_GROUP; i++) {
			// Converts the idle bit back to a timer number: bit 0 is timer 3.
			unsigned int num = TIMERS_PER_GROUP - 1 - i;

			if (!timer_group_take(priv, 1U << i))
				continue;
			out_be32(&priv->regs[num].gtbcr, (u32)ticks | TIMER_STOP);
			out_be32(&priv->regs[num].gtccr, 0);
			priv->timer[num].cascade_handle = nullptr;
			return &priv->timer[num];
		}
	}
	return nullptr;
}

void mpic_start_timer(struct mpic_timer *handle)
{
	struct timer_group_priv *priv = timer_group_of(handle);

	timer_clrbits(&priv->regs[handle->num].gtbcr, TIMER_STOP);
}

// Counting is halted before the current count is cleared. The timer stays allocated;
// mpic_free_timer is what gives it back.
void mpic_stop_timer(struct mpic_timer *handle)
{
	struct timer_group_priv *priv = timer_group_of(handle);
	unsigned int num = handle->num;

	timer_setbits(&priv->regs[num].gtbcr, TIMER_STOP);
	out_be32(&priv->regs[num].gtccr, 0);
	if (handle->cascade_handle) {
		timer_setbits(&priv->regs[num - 1].gtbcr, TIMER_STOP);
		out_be32(&priv->regs[num - 1].gtccr, 0);
	}
}

void mpic_get_remain_time(struct mpic_timer *handle, time64_t *time)
{
	struct timer_group_priv *priv = timer_group_of(handle);
	unsigned int num = handle->num;
	u64 ticks;

	if (handle->cascade_handle) {
		// Reverses the split made in get_cascade_timer, so it multiplies by the same 0xffffffff.
		// The result is cut to whole seconds, and less than one second left reads as 0.
		ticks = (u64)(in_be32(&priv->regs[num].gtccr) & ~GTCCR_TOG) * MAX_TICKS_CASCADE;
		ticks += in_be32(&priv->regs[num - 1].gtccr);
	} else {
		ticks = in_be32(&priv->regs[num].gtccr) & ~GTCCR_TOG;
	}
	*time = (time64_t)div_u64(ticks, priv->timerfreq);
}

// Makes a stopped timer (or its pair) idle again.
static void mpic_release_timer(struct mpic_timer *handle)
{
	struct timer_group_priv *priv = timer_group_of(handle);
	struct cascade_priv *casc = handle->cascade_handle;
	unsigned long flags;

	local_irq_save(flags);
	if (casc) {
		// The cascade is undone before the idle bits are set, so that neither timer can be handed
		// out on its own while still linked.
		timer_clrbits(priv->group_tcr, casc->tcr_value | (casc->tcr_value << MPIC_TIMER_TCR_ROVR_OFFSET));
		priv->idle |= casc->cascade_map;
		handle->cascade_handle = nullptr;
	} else {
		priv->idle |= timer_idle_bit(handle->num);
	}
	local_irq_restore(flags);
}

void mpic_free_timer(struct mpic_timer *handle)
{
	// The order matters: the counter is stopped first, then the handler is removed, and only then
	// is the timer made idle. Released earlier, it could be given to another driver while the old
	// handler was still installed.
	mpic_stop_timer(handle);
	free_irq(handle->irq, handle->dev);
	mpic_release_timer(handle);
}

// Returns a stopped timer with its handler installed, or nullptr; the caller starts it with
// mpic_start_timer. A negative time is refused because get_timer would read it as a huge unsigned
// one.
struct mpic_timer *mpic_request_timer(irq_handler_t fn, void *dev, time64_t time)
{
	struct mpic_timer *allocated;

	if (list_empty(&timer_group_list) || time < 0)
		return nullptr;
	allocated = get_timer(time);
	if (!allocated)
		return nullptr;

	// No handler was installed: the timer goes back without a free_irq.
	if (request_irq(allocated->irq, fn, IRQ_TYPE_LEVEL_LOW, "global-timer", dev)) {
		mpic_stop_timer(allocated);
		mpic_release_timer(allocated);
		return nullptr;
	}
	// free_irq needs the same dev pointer later to identify the handler.
	allocated->dev = dev;
	return allocated;
}

/* Group creation at start-up. */

static int timer_group_get_freq(struct device_node *np, struct timer_group_priv *priv)
{
	u32 freq = 0;

	if (priv->flags & TIMER_GROUP_FREESCALE) {
		struct device_node *dn = of_find_compatible_node(nullptr, nullptr, "fsl,mpic");

		if (dn) {
			of_property_read_u32(dn, "clock-frequency", &freq);
			of_node_put(dn);
		}
		// A 400000000 Hz controller clock gives 6250000 timer ticks per second. A missing property
		// leaves freq at 0, which is refused below.
		freq /= MPIC_TIMER_CLOCK_DIVIDER;
	}
	// A clock too slow to give one tick per second counts as none.
	if (!freq) {
		pr_err("%pOF: cannot get timer frequency.\n", np);
		return -EINVAL;
	}
	priv->timerfreq = freq;
	return 0;
}

// Gives back the interrupt mappings a refused group made.
static void timer_group_dispose_irqs(struct timer_group_priv *priv)
{
	for (unsigned int num = 0; num < TIMERS_PER_GROUP; num++) {
		// Zero means that the slot has no mapping, either because it was not listed or because the
		// failure came before it.
		if (priv->timer[num].irq)
			irq_dispose_mapping(priv->timer[num].irq);
		priv->timer[num].irq = 0;
	}
}

static int timer_group_get_irq(struct device_node *np, struct timer_group_priv *priv)
{
	// Used when the property is absent: one range from timer 0 covering four timers.
	static const __be32 all_timer[] = { cpu_to_be32(0), cpu_to_be32(TIMERS_PER_GROUP) };
	const __be32 *p;
	int len;
	unsigned int irq_index = 0;

	p = (const __be32 *)of_get_property(np, "fsl,available-ranges", &len);
	// The property is a list of pairs, offset and count, of 8 bytes each.
	if (p && len % (2 * sizeof(u32)) != 0) {
		pr_err("%pOF: malformed available-ranges property.\n", np);
		return -EINVAL;
	}
	if (!p) {
		p = all_timer;
		len = sizeof(all_timer);
	}

	for (int i = 0; i < len / (int)(2 * sizeof(u32)); i++) {
		u32 offset = be32_to_cpu(*p++);
		u32 count = be32_to_cpu(*p++);

		// A group has four timer slots; a range beyond them is refused.
		if (offset >= TIMERS_PER_GROUP || count > TIMERS_PER_GROUP - offset) {
			pr_err("%pOF: malformed available-ranges property.\n", np);
			timer_group_dispose_irqs(priv);
			return -EINVAL;
		}
		for (u32 j = 0; j < count; j++) {
			unsigned int num = offset + j;
			// The index runs on across ranges, since the node lists interrupts only for available
			// timers. Ranges 0 1 and 2 2 give interrupts 0, 1 and 2 to timers 0, 2 and 3.
			unsigned int irq = irq_of_parse_and_map(np, (int)irq_index);

			if (!irq) {
				pr_err("%pOF: irq parse and map failed.\n", np);
				timer_group_dispose_irqs(priv);
				return -EINVAL;
			}
			// The group starts with no idle bits, so a timer not listed here looks busy for good
			// and is never handed out.
			priv->idle |= timer_idle_bit(num);
			priv->timer[num].irq = irq;
			priv->timer[num].num = num;
			irq_index++;
		}
	}
	return 0;
}

// Sets up one group. A failure drops just this group, and mpic_timer_init goes on with the next
// node.
static void timer_group_init(struct device_node *np)
{
	struct timer_group_priv *priv;
	int index = 0;

	priv = (struct timer_group_priv *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv) {
		pr_err("%pOF: cannot allocate memory for group.\n", np);
		return;
	}

	if (of_device_is_compatible(np, "fsl,mpic-global-timer"))
		priv->flags |= TIMER_GROUP_FREESCALE;

	priv->regs = (volatile struct timer_regs *)of_iomap(np, index++);
	if (!priv->regs) {
		pr_err("%pOF: cannot ioremap timer register address.\n", np);
		goto out;
	}
	if (priv->flags & TIMER_GROUP_FREESCALE) {
		priv->group_tcr = (volatile u32 *)of_iomap(np, index++);
		if (!priv->group_tcr) {
			pr_err("%pOF: cannot ioremap tcr address.\n", np);
			goto out;
		}
	}

	if (timer_group_get_freq(np, priv) < 0)
		goto out;
	if (timer_group_get_irq(np, priv) < 0) {
		pr_err("%pOF: cannot get timer irqs.\n", np);
		goto out;
	}

	if (priv->flags & TIMER_GROUP_FREESCALE)
		timer_setbits(priv->group_tcr, MPIC_TIMER_TCR_CLKDIV);
	// The group joins the list last, because allocation divides by timerfreq and uses the
	// registers without checking them.
	list_add_tail(&priv->node, &timer_group_list);
	return;

out:
	iounmap(priv->group_tcr);
	iounmap(priv->regs);
	kfree(priv);
}

// Sets the clock divider again after a suspend; without it the ticks would no longer match
// timerfreq.
static void mpic_timer_resume(void)
{
	struct timer_group_priv *priv;

	list_for_each_entry(priv, &timer_group_list, node)
		if (priv->flags & TIMER_GROUP_FREESCALE)
			timer_setbits(priv->group_tcr, MPIC_TIMER_TCR_CLKDIV);
}

struct syscore_ops mpic_timer_syscore_ops = {
	.node = {},
	.suspend = nullptr,
	.resume = mpic_timer_resume,
	.shutdown = nullptr,
};

int mpic_timer_init(void)
{
	struct device_node *np = nullptr;

	// Each search continues after the previous node, so groups enter the list in tree order.
	while ((np = of_find_compatible_node(np, nullptr, "fsl,mpic-global-timer")))
		timer_group_init(np);

	register_syscore_ops(&mpic_timer_syscore_ops);
	return list_empty(&timer_group_list) ? -ENODEV : 0;
}
// Runs at subsystem level, ahead of ordinary device drivers, so the groups exist when those ask
// for a timer.
subsys_initcall(mpic_timer_init);
