// High-resolution timers: eight queues (monotonic, real time, boot time and
// TAI; hard, then soft) ordered by hard expiry, each keeping its earliest
// timer at hand. In low-resolution mode the tick runs the due hard timers;
// once the clock source and the tick device allow it, the processor
// switches to high resolution for good: the tick device is programmed for
// the earliest expiry and the queues run from its interrupt. Soft timers
// always run from the HRTIMER softirq.
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/kstrtox.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/math64.h>
#include <zelvo/timerfd.h>
#include <arch/barrier.h>
#include "tick-internal.h"
#include <zelvo/init.h>

#define HIGH_RES_NSEC 1
// The longest the hang logic lets the device wait.
#define HRTIMER_HANG_MAX_DELAY (100 * NSEC_PER_MSEC)

unsigned int hrtimer_resolution = TICK_NSEC;
bool hrtimer_hres_enabled = true;

#define HRTIMER_QUEUE(idx, clock, read) {&hrtimer_cpu_record, idx, clock, 0, nullptr, {}, read, 0}

// Valid before start-up, so that timers can be started early.
struct hrtimer_cpu hrtimer_cpu_record = {
	.cpu = 0,
	.active_bases = 0,
	.clock_was_set_seq = 0,
	.flags = HRTIMER_CPU_ONLINE,
	.nr_events = 0,
	.nr_retries = 0,
	.nr_hangs = 0,
	.max_hang_time = 0,
	.expires_next = KTIME_MAX,
	.next_timer = nullptr,
	.softirq_expires_next = KTIME_MAX,
	.softirq_next_timer = nullptr,
	.clock_base = {
		HRTIMER_QUEUE(0, CLOCK_MONOTONIC, ktime_get),
		HRTIMER_QUEUE(1, CLOCK_REALTIME, ktime_get_real),
		HRTIMER_QUEUE(2, CLOCK_BOOTTIME, ktime_get_boottime),
		HRTIMER_QUEUE(3, CLOCK_TAI, ktime_get_clocktai),
		HRTIMER_QUEUE(4, CLOCK_MONOTONIC, ktime_get),
		HRTIMER_QUEUE(5, CLOCK_REALTIME, ktime_get_real),
		HRTIMER_QUEUE(6, CLOCK_BOOTTIME, ktime_get_boottime),
		HRTIMER_QUEUE(7, CLOCK_TAI, ktime_get_clocktai),
	},
};

static inline bool cpu_flag(const struct hrtimer_cpu *c, u8 flag) { return c->flags & flag; }
static inline void cpu_flag_set(struct hrtimer_cpu *c, u8 flag) { c->flags |= flag; }
static inline void cpu_flag_clear(struct hrtimer_cpu *c, u8 flag) { c->flags &= (u8)~flag; }

bool hrtimer_hres_active(void) { return cpu_flag(&hrtimer_cpu_record, HRTIMER_CPU_HRES_ACTIVE); }

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

s64 __ktime_divns(ktime_t kt, s64 div)
{
	s64 dclc = ktime_to_ns(kt);
	u64 tmp = dclc < 0 ? (u64)-dclc : (u64)dclc;
	int sft = 0;

	// A divisor that does not fit 32 bits is scaled down, dividend with it.
	while (div >> 32) {
		sft++;
		div >>= 1;
	}
	tmp >>= sft;
	tmp = div_u64(tmp, (u32)div);
	return dclc < 0 ? -(s64)tmp : (s64)tmp;
}

// Refreshes the offsets of the real-time, boot-time and TAI queues when the
// clock was set, and returns monotonic now.
static ktime_t hrtimer_update_base(struct hrtimer_cpu *c)
{
	ktime_t *offs_real = &c->clock_base[1].offset;
	ktime_t *offs_boot = &c->clock_base[2].offset;
	ktime_t *offs_tai = &c->clock_base[3].offset;
	ktime_t now = timekeeping_offsets_now(&c->clock_was_set_seq, offs_real, offs_boot, offs_tai);

	c->clock_base[5].offset = *offs_real;
	c->clock_base[6].offset = *offs_boot;
	c->clock_base[7].offset = *offs_tai;
	return now;
}

// The earliest hard expiry (monotonic) over the queues in active; remembers
// the timer per kind.
static ktime_t hrtimer_earliest(struct hrtimer_cpu *c, unsigned int active, ktime_t expires_next)
{
	for (unsigned int idx = 0; active; idx++, active >>= 1) {
		if (!(active & 1))
			continue;
		struct hrtimer_queue *base = &c->clock_base[idx];
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		struct hrtimer *timer = container_of(next, struct hrtimer, node);
		ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

		if (expires < expires_next) {
			expires_next = expires;
			if (timer->is_soft)
				c->softirq_next_timer = timer;
			else
				c->next_timer = timer;
		}
	}
	return expires_next < 0 ? 0 : expires_next;
}

static ktime_t hrtimer_next_soft(struct hrtimer_cpu *c)
{
	c->softirq_next_timer = nullptr;
	return hrtimer_earliest(c, c->active_bases & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
}

// The expiry the device should be programmed for, with next_timer.
static ktime_t hrtimer_update_next_event(struct hrtimer_cpu *c)
{
	ktime_t soft = KTIME_MAX;

	// A raised soft run takes care of the soft queues itself.
	if (!cpu_flag(c, HRTIMER_CPU_SOFTIRQ_ACTIVATED)) {
		soft = hrtimer_next_soft(c);
		c->softirq_expires_next = soft;
	}
	c->next_timer = nullptr;
	ktime_t expires_next = hrtimer_earliest(c, c->active_bases & HRTIMER_ACTIVE_HARD, KTIME_MAX);
	if (expires_next > soft) {
		c->next_timer = c->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

static void __hrtimer_reprogram(struct hrtimer_cpu *c, ktime_t expires_next)
{
	c->expires_next = expires_next;
	// After a hang the device keeps the breathing room it was given.
	if (!cpu_flag(c, HRTIMER_CPU_HRES_ACTIVE) || cpu_flag(c, HRTIMER_CPU_HANG_DETECTED))
		return;
	tick_device_program(expires_next, true);
}

static void hrtimer_force_reprogram(struct hrtimer_cpu *c, bool skip_equal)
{
	ktime_t expires_next = hrtimer_update_next_event(c);

	if (skip_equal && expires_next == c->expires_next)
		return;
	__hrtimer_reprogram(c, expires_next);
}

// A timer became the earliest of its queue: program the device if it is
// now the earliest of all.
static void hrtimer_reprogram(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_queue *base = timer->base;
	struct hrtimer_cpu *c = base->owner;
	ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;
	if (timer->is_soft) {
		if (cpu_flag(c, HRTIMER_CPU_SOFTIRQ_ACTIVATED))
			return;
		if (!ktime_before(expires, c->softirq_expires_next))
			return;
		c->softirq_next_timer = timer;
		c->softirq_expires_next = expires;
		if (!ktime_before(expires, c->expires_next) || !reprogram)
			return;
	}
	if (expires >= c->expires_next)
		return;
	// The interrupt reprograms once at its end.
	if (cpu_flag(c, HRTIMER_CPU_IN_HRTIRQ))
		return;
	c->next_timer = timer;
	__hrtimer_reprogram(c, expires);
}

static bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_queue *base)
{
	WARN_ON_ONCE(!cpu_flag(base->owner, HRTIMER_CPU_ONLINE));
	base->owner->active_bases |= 1u << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_queue *base, u8 newstate, bool reprogram)
{
	struct hrtimer_cpu *c = base->owner;
	u8 state = timer->state;

	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		c->active_bases &= ~(1u << base->index);
	if (reprogram && timer == c->next_timer)
		hrtimer_force_reprogram(c, true);
}

// A timer that is put back at once keeps its queued state meanwhile.
static bool remove_hrtimer(struct hrtimer *timer, struct hrtimer_queue *base, bool restart, bool keep_local)
{
	if (!(timer->state & HRTIMER_STATE_ENQUEUED))
		return false;
	u8 state = restart ? (u8)HRTIMER_STATE_ENQUEUED : (u8)HRTIMER_STATE_INACTIVE;
	__remove_hrtimer(timer, base, state, !(restart && keep_local));
	return true;
}

static unsigned int hrtimer_clockid_to_queue(clockid_t clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return 1;
	case CLOCK_MONOTONIC:
		return 0;
	case CLOCK_BOOTTIME:
		return 2;
	case CLOCK_TAI:
		return 3;
	default:
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		return 0;
	}
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	bool soft = mode & HRTIMER_MODE_SOFT;

	memset(timer, 0, sizeof(*timer));
	// A relative real-time timer measures an interval: it must not follow
	// changes of the wall clock.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	timer->base = &hrtimer_cpu_record.clock_base[hrtimer_clockid_to_queue(clock_id) + (soft ? 4 : 0)];
	timer->is_soft = soft;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timerqueue_init(&timer->node);
}

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = current;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
{
	if (WARN_ON_ONCE(!timer->function))
		return;
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) != !timer->is_soft);

	unsigned long flags;
	local_irq_save(flags);
	struct hrtimer_queue *base = timer->base;
	struct hrtimer_cpu *c = base->owner;
	// The timer the device is programmed for goes back in at once: the
	// device is reprogrammed once, for the new earliest timer.
	bool force_local = c->next_timer == timer;

	remove_hrtimer(timer, base, true, force_local);
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);
	bool first = enqueue_hrtimer(timer, base);
	if (force_local)
		hrtimer_force_reprogram(c, true);
	else if (first)
		hrtimer_reprogram(timer, true);
	local_irq_restore(flags);
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	hrtimer_start_expires(&sl->timer, mode);
}

bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_queue *base;
	u32 seq;

	do {
		base = READ_ONCE(timer->base);
		while ((seq = READ_ONCE(base->running_seq)) & 1)
			cpu_relax();
		smp_rmb();
		if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
			return true;
		smp_rmb();
	} while (READ_ONCE(base->running_seq) != seq || base != READ_ONCE(timer->base));
	return false;
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	int ret = -1;

	if (!hrtimer_active(timer))
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, timer->base, false, false);
	local_irq_restore(flags);
	return ret;
}

// With one processor a running callback is the caller or what it
// interrupted: the wait can only end if neither is the case.
int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;

	while ((ret = hrtimer_try_to_cancel(timer)) < 0)
		cpu_relax();
	return ret;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));

	if (delta < 0)
		return 0;
	// Moving a queued timer would corrupt the order of its queue.
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;
	if (delta >= interval) {
		s64 incr = ktime_to_ns(interval);

		orun = (u64)ktime_divns(delta, incr);
		hrtimer_add_expires_ns(timer, (u64)incr * orun);
		if (hrtimer_get_expires(timer) > now)
			return orun;
		// Exactly on a multiple: one more interval puts it in the future.
		orun++;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	(void)adjust;
	unsigned long flags;

	local_irq_save(flags);
	ktime_t rem = ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
	local_irq_restore(flags);
	return rem;
}

ktime_t hrtimer_cb_get_time(const struct hrtimer *timer) { return timer->base->get_time(); }

// Expiry.

static void running_seq_bump(struct hrtimer_queue *base)
{
	WRITE_ONCE(base->running_seq, base->running_seq + 1);
	smp_wmb();
	WRITE_ONCE(base->running_seq, base->running_seq + 1);
}

static void __run_hrtimer(struct hrtimer_queue *base, struct hrtimer *timer, unsigned long flags)
{
	base->running = timer;
	// Readers of hrtimer_active see the timer running before it leaves the queue.
	running_seq_bump(base);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
	enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

	// Hard timers keep interrupts off (the interrupt's state), soft ones on.
	local_irq_restore(flags);
	enum hrtimer_restart restart = fn(timer);
	local_irq_disable();

	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base);
	running_seq_bump(base);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
}

static void __hrtimer_run_queues(struct hrtimer_cpu *c, ktime_t now, unsigned long flags, unsigned int active_mask)
{
	unsigned int active = c->active_bases & active_mask;

	for (unsigned int idx = 0; active; idx++, active >>= 1) {
		if (!(active & 1))
			continue;
		struct hrtimer_queue *base = &c->clock_base[idx];
		ktime_t basenow = ktime_add(now, base->offset);
		struct timerqueue_node *node;

		// The tree is ordered by hard expiry; the soft expiry decides.
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(base, timer, flags);
		}
	}
}

static void hrtimer_raise_soft_run(struct hrtimer_cpu *c, ktime_t now)
{
	if (ktime_before(now, c->softirq_expires_next))
		return;
	c->softirq_expires_next = KTIME_MAX;
	cpu_flag_set(c, HRTIMER_CPU_SOFTIRQ_ACTIVATED);
	softirq_raise_irqoff(HRTIMER_SOFTIRQ);
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu *c = &hrtimer_cpu_record;
	unsigned long flags;
	int retries = 0;

	BUG_ON(!cpu_flag(c, HRTIMER_CPU_HRES_ACTIVE));
	c->nr_events++;
	dev->next_event = KTIME_MAX;

	local_irq_save(flags);
	ktime_t now = hrtimer_update_base(c);
	ktime_t entry_time = now;
	for (;;) {
		cpu_flag_set(c, HRTIMER_CPU_IN_HRTIRQ);
		c->expires_next = KTIME_MAX;
		hrtimer_raise_soft_run(c, now);
		__hrtimer_run_queues(c, now, flags, HRTIMER_ACTIVE_HARD);
		ktime_t expires_next = hrtimer_update_next_event(c);
		c->expires_next = expires_next;
		cpu_flag_clear(c, HRTIMER_CPU_IN_HRTIRQ);
		local_irq_restore(flags);

		if (!tick_device_program(expires_next, false)) {
			cpu_flag_clear(c, HRTIMER_CPU_HANG_DETECTED);
			return;
		}
		// The next expiry passed while the callbacks ran: run again.
		local_irq_save(flags);
		now = hrtimer_update_base(c);
		c->nr_retries++;
		if (++retries == 3)
			break;
	}

	// Three tries in a row: give the system room to breathe before the
	// next interrupt instead of spinning here.
	c->nr_hangs++;
	cpu_flag_set(c, HRTIMER_CPU_HANG_DETECTED);
	local_irq_restore(flags);
	ktime_t delta = ktime_sub(now, entry_time);
	if ((u32)delta > c->max_hang_time)
		c->max_hang_time = (u32)delta;
	ktime_t expires_next = delta > HRTIMER_HANG_MAX_DELAY ? ktime_add_ns(now, HRTIMER_HANG_MAX_DELAY)
							      : ktime_add(now, delta);
	tick_device_program(expires_next, true);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)ktime_to_ns(delta));
}

static void hrtimer_run_softirq(struct softirq_action *h)
{
	(void)h;
	struct hrtimer_cpu *c = &hrtimer_cpu_record;
	unsigned long flags;

	local_irq_save(flags);
	ktime_t now = hrtimer_update_base(c);
	__hrtimer_run_queues(c, now, flags, HRTIMER_ACTIVE_SOFT);
	cpu_flag_clear(c, HRTIMER_CPU_SOFTIRQ_ACTIVATED);
	if (hrtimer_next_soft(c) != KTIME_MAX)
		hrtimer_reprogram(c->softirq_next_timer, true);
	local_irq_restore(flags);
}

void hrtimer_reevaluate(void)
{
	struct hrtimer_cpu *c = &hrtimer_cpu_record;
	unsigned long flags;

	local_irq_save(flags);
	hrtimer_update_base(c);
	if (cpu_flag(c, HRTIMER_CPU_HRES_ACTIVE))
		hrtimer_force_reprogram(c, false);
	else
		hrtimer_update_next_event(c);
	local_irq_restore(flags);
}

static void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu *c = &hrtimer_cpu_record;

	if (tick_switch_to_oneshot(hrtimer_interrupt)) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", c->cpu);
		return;
	}
	cpu_flag_set(c, HRTIMER_CPU_HRES_ACTIVE);
	hrtimer_resolution = HIGH_RES_NSEC;
	tick_setup_sched_timer();
	hrtimer_reevaluate();
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu *c = &hrtimer_cpu_record;
	unsigned long flags;

	if (cpu_flag(c, HRTIMER_CPU_HRES_ACTIVE))
		return;
	if (tick_check_oneshot_change()) {
		hrtimer_switch_to_hres();
		return;
	}
	local_irq_save(flags);
	ktime_t now = hrtimer_update_base(c);
	hrtimer_raise_soft_run(c, now);
	__hrtimer_run_queues(c, now, flags, HRTIMER_ACTIVE_HARD);
	local_irq_restore(flags);
}

void hrtimer_clock_changed(unsigned int bases)
{
	(void)bases;
	// The queues of the changed clocks use the new offset from now on; a
	// timer the change made due runs at the next timer interrupt, at most
	// a tick away. In low-resolution mode every run reads the offsets.
	if (hrtimer_hres_active()) {
		unsigned long flags;

		local_irq_save(flags);
		hrtimer_update_base(&hrtimer_cpu_record);
		local_irq_restore(flags);
	}
	timerfd_clock_changed();
}

static void hrtimer_clock_changed_work(struct work_struct *work)
{
	(void)work;
	hrtimer_clock_changed(HRTIMER_BASES_CLOCK_WAS_SET);
}

static DECLARE_WORK(hrtimer_clock_changed_item, hrtimer_clock_changed_work);

void hrtimer_clock_changed_deferred(void) { schedule_work(&hrtimer_clock_changed_item); }

void hrtimer_queues_init(void)
{
	struct hrtimer_cpu *c = &hrtimer_cpu_record;

	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_queue *base = &c->clock_base[i];

		base->owner = c;
		base->running_seq = 0;
		base->running = nullptr;
		timerqueue_init_head(&base->active);
	}
	c->cpu = 0;
	c->active_bases = 0;
	c->next_timer = nullptr;
	c->softirq_next_timer = nullptr;
	c->expires_next = KTIME_MAX;
	c->softirq_expires_next = KTIME_MAX;
	cpu_flag_clear(c, HRTIMER_CPU_HRES_ACTIVE | HRTIMER_CPU_HANG_DETECTED);
	cpu_flag_set(c, HRTIMER_CPU_ONLINE);
	softirq_set_handler(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

int setup_hrtimer_hres(const char *str) { return kstrtobool(str, &hrtimer_hres_enabled) == 0; }

// Start-up switches.
boot_switch(highres, setup_hrtimer_hres);
