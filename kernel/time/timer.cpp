// The timer wheel. A timer goes into one bucket of one of 8 levels; the
// level's granularity (8^n ticks) grows with the distance to the expiry, so
// arming and deleting cost constant time and far timers are coarse. Buckets
// expire at the next granule strictly above a timer's expiry: timers never
// fire early. The TIMER softirq runs the due buckets, jumping the wheel's
// clock straight to the next non-empty one.
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/find.h>
#include <zelvo/bug.h>
#include <arch/barrier.h>

#define LVL_MASK (TIMER_LVL_SIZE - 1)
#define LVL_CLK_MASK ((1UL << TIMER_LVL_CLK_SHIFT) - 1)

// Valid before start-up: the empty wheel at the boot value of jiffies.
struct timer_wheel_base timer_wheel = {
	.clk = INITIAL_JIFFIES,
	.next_expiry = INITIAL_JIFFIES + TIMER_NEXT_MAX_DELTA,
};

// Options of the shared modification routine.
enum {
	MOD_TIMER_PENDING_ONLY = 0x01,
	MOD_TIMER_REDUCE = 0x02,
	MOD_TIMER_NOTPENDING = 0x04,
};

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key)
{
	(void)name;
	(void)key;
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags;
}

// The base lock is the disabling of interrupts; a timer being moved between
// wheels (never here) would have to be waited for.
static struct timer_wheel_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		local_irq_save(*flags);
		if (!(READ_ONCE(timer->flags) & TIMER_MIGRATING))
			return &timer_wheel;
		local_irq_restore(*flags);
		cpu_relax();
	}
}

static inline void unlock_timer_base(unsigned long flags) { local_irq_restore(flags); }

static unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
	// The next granule strictly above expires: a timer never fires early.
	expires = (expires >> TIMER_LVL_SHIFT(lvl)) + 1;
	*bucket_expiry = expires << TIMER_LVL_SHIFT(lvl);
	return lvl * TIMER_LVL_SIZE + (expires & LVL_MASK);
}

unsigned int timer_wheel_bucket(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
	unsigned long delta = expires - clk;

	if ((long)delta < 0) {
		// Already due: the bucket the next expiry run looks at first.
		*bucket_expiry = clk;
		return clk & LVL_MASK;
	}
	if (delta >= TIMER_WHEEL_TIMEOUT_CUTOFF) {
		expires = clk + TIMER_WHEEL_TIMEOUT_MAX;
		delta = TIMER_WHEEL_TIMEOUT_MAX;
	}
	unsigned int lvl = 0;
	while (lvl < TIMER_LVL_DEPTH - 1 && delta >= TIMER_LVL_START(lvl + 1))
		lvl++;
	return calc_index(expires, lvl, bucket_expiry);
}

static void enqueue_timer(struct timer_wheel_base *base, struct timer_list *timer, unsigned int idx,
			  unsigned long bucket_expiry)
{
	hlist_add_head(&timer->entry, base->vectors + idx);
	__set_bit(idx, base->pending_map);
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
	if (time_before(bucket_expiry, base->next_expiry)) {
		base->next_expiry = bucket_expiry;
		base->timers_pending = true;
		base->next_expiry_recalc = false;
	}
}

static void internal_add_timer(struct timer_wheel_base *base, struct timer_list *timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = timer_wheel_bucket(timer->expires, base->clk, &bucket_expiry);

	enqueue_timer(base, timer, idx, bucket_expiry);
}

static void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct hlist_node *entry = &timer->entry;

	__hlist_del(entry);
	if (clear_pending)
		entry->pprev = nullptr;
	entry->next = (struct hlist_node *)LIST_POISON2;
}

static int detach_if_pending(struct timer_list *timer, struct timer_wheel_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	// The only entry of its bucket: the bucket empties, and next_expiry
	// may now be early.
	if (timer->entry.pprev == &base->vectors[idx].first && !timer->entry.next) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	detach_timer(timer, clear_pending);
	return 1;
}

// Brings clk up to jiffies before a bucket is chosen, but never past a
// bucket that still holds due timers.
static void forward_timer_base(struct timer_wheel_base *base)
{
	unsigned long jnow = READ_ONCE(jiffies);

	if ((long)(jnow - base->clk) < 1)
		return;
	if (time_after(base->next_expiry, jnow)) {
		base->clk = jnow;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

static int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long bucket_expiry = 0, clk = 0, flags;
	unsigned int idx = ~0u;
	int ret = 0;

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		long diff = (long)(timer->expires - expires);

		if (!diff)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && diff <= 0)
			return 1;
	}

	struct timer_wheel_base *base = lock_timer_base(timer, &flags);
	if (!timer->function)
		goto out_unlock;
	forward_timer_base(base);

	// The pending test above was made without the lock.
	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		if ((options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}
		clk = base->clk;
		idx = timer_wheel_bucket(expires, clk, &bucket_expiry);
		// Same bucket: leave the timer where it is, as networking code
		// re-arming a timer again and again would otherwise relink it.
		if (idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE) || time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	timer->expires = expires;
	if (idx != ~0u && clk == base->clk)
		enqueue_timer(base, timer, idx, bucket_expiry);
	else
		internal_add_timer(base, timer);

out_unlock:
	unlock_timer_base(flags);
	return ret;
}

int mod_timer(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	(void)cpu;
	unsigned long flags;

	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	struct timer_wheel_base *base = lock_timer_base(timer, &flags);
	if (timer->function) {
		forward_timer_base(base);
		internal_add_timer(base, timer);
	}
	unlock_timer_base(flags);
}

int timer_delete(struct timer_list *timer)
{
	unsigned long flags;
	int ret = 0;

	if (timer_pending(timer)) {
		struct timer_wheel_base *base = lock_timer_base(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		unlock_timer_base(flags);
	}
	return ret;
}

int timer_shutdown(struct timer_list *timer)
{
	unsigned long flags;
	struct timer_wheel_base *base = lock_timer_base(timer, &flags);
	int ret = detach_if_pending(timer, base, true);

	timer->function = nullptr;
	unlock_timer_base(flags);
	return ret;
}

static int __try_to_del_timer_sync(struct timer_list *timer, bool shutdown)
{
	unsigned long flags;
	int ret = -1;
	struct timer_wheel_base *base = lock_timer_base(timer, &flags);

	if (base->running_timer != timer)
		ret = detach_if_pending(timer, base, true);
	if (shutdown)
		timer->function = nullptr;
	unlock_timer_base(flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer) { return __try_to_del_timer_sync(timer, false); }

static int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
	int ret;

	if (in_hardirq() && !(timer->flags & TIMER_IRQSAFE)) {
		// The callback may be running underneath this interrupt: waiting
		// for it would never end on one processor.
		WARN_ON(1);
		unsigned long flags;
		struct timer_wheel_base *base = lock_timer_base(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
		unlock_timer_base(flags);
		return ret;
	}
	while ((ret = __try_to_del_timer_sync(timer, shutdown)) < 0)
		cpu_relax();
	return ret;
}

int timer_delete_sync(struct timer_list *timer) { return __timer_delete_sync(timer, false); }
int timer_shutdown_sync(struct timer_list *timer) { return __timer_delete_sync(timer, true); }

// Expiry.

static void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *))
{
	int count = preempt_count();

	fn(timer);
	if (count != preempt_count()) {
		WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", (void *)fn, count, preempt_count());
		// Restore the count, so that the rest of the system keeps working.
		current->preempt_count = count;
	}
}

static void expire_timers(struct timer_wheel_base *base, struct hlist_head *head)
{
	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);

		base->running_timer = timer;
		detach_timer(timer, true);
		void (*fn)(struct timer_list *) = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		if (timer->flags & TIMER_IRQSAFE) {
			call_timer_fn(timer, fn);
		} else {
			local_irq_enable();
			call_timer_fn(timer, fn);
			local_irq_disable();
		}
		base->running_timer = nullptr;
	}
}

// Moves every bucket due at next_expiry to heads; the clock jumps there.
static unsigned int collect_expired_timers(struct timer_wheel_base *base, struct hlist_head *heads)
{
	unsigned long clk = base->clk = base->next_expiry;
	unsigned int levels = 0;

	for (unsigned int i = 0; i < TIMER_LVL_DEPTH; i++) {
		unsigned int idx = (clk & LVL_MASK) + i * TIMER_LVL_SIZE;

		if (__test_and_clear_bit(idx, base->pending_map)) {
			hlist_move_list(base->vectors + idx, heads++);
			levels++;
		}
		// A level is only due when every level below it wrapped.
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= TIMER_LVL_CLK_SHIFT;
	}
	return levels;
}

// Distance in slots from clk to the next pending bucket of the level at
// offset, wrapping; -1 when the level is empty.
static int next_pending_bucket(struct timer_wheel_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int start = offset + clk;
	unsigned int end = offset + TIMER_LVL_SIZE;
	unsigned int pos = (unsigned int)find_next_bit(base->pending_map, end, start);

	if (pos < end)
		return (int)(pos - start);
	// pos is a bit number of the whole map: the distance counts from start.
	pos = (unsigned int)find_next_bit(base->pending_map, start, offset);
	return pos < start ? (int)(pos + TIMER_LVL_SIZE - start) : -1;
}

// The bucket expiry of the earliest non-empty bucket.
static unsigned long next_timer_interrupt(struct timer_wheel_base *base)
{
	unsigned long clk = base->clk, next = clk + TIMER_NEXT_MAX_DELTA;
	unsigned int offset = 0;

	for (unsigned int lvl = 0; lvl < TIMER_LVL_DEPTH; lvl++, offset += TIMER_LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, clk & LVL_MASK);
		unsigned long lvl_clk = clk & LVL_CLK_MASK;

		if (pos >= 0) {
			unsigned long tmp = (clk + (unsigned long)pos) << TIMER_LVL_SHIFT(lvl);

			if (time_before(tmp, next))
				next = tmp;
			// Nothing in a coarser level can come before this bucket.
			if ((unsigned long)pos <= ((8 - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		clk = (clk >> TIMER_LVL_CLK_SHIFT) + (lvl_clk ? 1 : 0);
	}
	return next;
}

static void timer_recalc_next_expiry(struct timer_wheel_base *base)
{
	base->next_expiry = next_timer_interrupt(base);
	base->next_expiry_recalc = false;
	base->timers_pending = base->next_expiry != base->clk + TIMER_NEXT_MAX_DELTA;
}

void timer_wheel_softirq(void)
{
	struct timer_wheel_base *base = &timer_wheel;
	struct hlist_head heads[TIMER_LVL_DEPTH];

	if (time_before(READ_ONCE(jiffies), READ_ONCE(base->next_expiry)))
		return;
	local_irq_disable();
	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		unsigned int levels = collect_expired_timers(base, heads);

		// No bucket at clk: every timer of it was removed, or nothing
		// was queued since next_expiry was last pushed out.
		WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
		base->clk++;
		timer_recalc_next_expiry(base);
		// Outer levels first: they hold the timers that waited longest.
		while (levels--)
			expire_timers(base, heads + levels);
	}
	local_irq_enable();
}

static void timer_softirq_action(struct softirq_action *h)
{
	(void)h;
	timer_wheel_softirq();
}

void timer_wheel_tick(void)
{
	if (time_after_eq(jiffies, READ_ONCE(timer_wheel.next_expiry)))
		softirq_raise(TIMER_SOFTIRQ);
}

void timer_wheel_init(void)
{
	struct timer_wheel_base *base = &timer_wheel;

	base->running_timer = nullptr;
	base->clk = jiffies;
	base->next_expiry = base->clk + TIMER_NEXT_MAX_DELTA;
	base->next_expiry_recalc = false;
	base->timers_pending = false;
	for (unsigned int i = 0; i < TIMER_WHEEL_SIZE; i++) {
		INIT_HLIST_HEAD(&base->vectors[i]);
		if (i % 32 == 0)
			base->pending_map[i / 32] = 0;
	}
	softirq_set_handler(TIMER_SOFTIRQ, timer_softirq_action);
}

// Rounding to whole seconds.

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;

	// A per-processor skew keeps processors from rounding onto the same
	// tick; with one processor it is zero.
	j += (unsigned long)cpu * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= (unsigned long)cpu * 3;
	// Rounding down into the past would make the timer fire at once.
	return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, 0); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, 0); }
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, 0); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, 0); }
