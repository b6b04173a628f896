// The deadline class: a constant-bandwidth server per task, earliest
// deadline first. A task that uses up its runtime is throttled until its
// next period, when the replenish timer gives it a fresh instance; a task
// that sleeps keeps its bandwidth counted as active until its zero-lag
// time, when the inactive timer releases it. Admission keeps the reserved
// bandwidths within the global real-time ratio.
//
// Both timers run in hard-interrupt context and each holds a reference on
// its task while armed: the callback drops it, or whoever cancels the timer.
#include "sched.h"

#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/sysctl.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>

// Flags kept by an entity, and the shifts of the reclaim scale and the overflow test.
#define DL_KEPT_FLAGS (SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | SCHED_FLAG_DL_SPECIAL)
// Fixed-point scale of bw_ratio: 1 << 8 = 256 stands for a ratio of exactly one.
#define DL_RATIO_SHIFT 8
// dl_entity_overflow drops this many low bits from each factor. deadline_params_valid therefore
// asks for a runtime of at least 1 << 10 = 1024 ns, so that a valid runtime never shifts down to
// zero.
#define DL_SCALE 10
// The queued_state of a migrating task, as a queue flag.
#define ENQUEUE_MIGRATING 0x100

unsigned int sysctl_sched_dl_period_max = 1 << 22;
unsigned int sysctl_sched_dl_period_min = 100;

static inline struct task_struct *dl_task_of(struct deadline_entity *dl)
{
	return container_of(dl, struct task_struct, deadline_entity);
}
static inline bool dl_task(const struct task_struct *p) { return dl_prio(p->effective_prio); }
// The signed difference keeps the order right when the clock wraps, as long as the two times lie
// less than 2^63 ns apart.
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
static inline bool dl_is_implicit(const struct deadline_entity *dl) { return dl->dl_deadline == dl->dl_period; }
static inline bool dl_on_queue(const struct deadline_entity *dl) { return !RB_EMPTY_NODE(&dl->tree_node); }
static inline bool dl_bit(const struct deadline_entity *dl, u8 bit) { return dl->state_bits & bit; }
static inline void dl_bit_set(struct deadline_entity *dl, u8 bit) { dl->state_bits |= bit; }
static inline void dl_bit_clear(struct deadline_entity *dl, u8 bit) { dl->state_bits &= (u8)~bit; }
// The absolute deadline minus the relative one is the start of the instance. With a deadline at
// 130 ms, dl_deadline 30 ms and dl_period 100 ms, the instance began at 100 ms and the next one
// begins at 200 ms.
static inline u64 dl_next_period(const struct deadline_entity *dl)
{
	return dl->deadline - dl->dl_deadline + dl->dl_period;
}

// Counters never go below zero.
static void bw_sub(u64 *v, u64 bw) { *v = *v > bw ? *v - bw : 0; }

// extra_bw moves opposite to total_bw: it is the share nobody has reserved, which dl_reclaim_scale
// reads. Changing one without the other would skew the reclaimed charge.
static void dl_admitted_sub(struct deadline_queue *q, u64 bw)
{
	bw_sub(&q->admission.total_bw, bw);
	q->extra_bw += bw;
}

static void dl_admitted_add(struct deadline_queue *q, u64 bw)
{
	q->admission.total_bw += bw;
	bw_sub(&q->extra_bw, bw);
}

// The donor must never be left unset, since the instance code reads its parameters through it.
// Pointing it at the entity itself makes the task use its own.
static void dl_params_clear(struct deadline_entity *dl)
{
	dl->dl_runtime = dl->dl_deadline = dl->dl_period = 0;
	dl->flags = 0;
	dl->dl_bw = dl->dl_density = 0;
	dl->state_bits = 0;
	dl->donor = dl;
}

static void dl_reclaim_ratios(struct deadline_queue *q)
{
	u64 runtime = global_rt_runtime(), period = global_rt_period();
	if (runtime == RUNTIME_INF) {
		// No global limit: the ratio is one and the whole processor can be reclaimed.
		q->bw_ratio = 1 << DL_RATIO_SHIFT;
		q->max_bw = q->extra_bw = BW_UNIT;
		return;
	}
	// period * 2^8 / runtime in 64 bits: derived from runtime/period
	// shifted down, it would lose its scale for small runtimes.
	q->bw_ratio = runtime ? (period << DL_RATIO_SHIFT) / runtime : 0;
	// With a runtime of 950000 in a period of 1000000, bw_ratio is 256000000 / 950000 = 269, about
	// 1.05, and max_bw is 95% of the processor.
	q->max_bw = q->extra_bw = bandwidth_ratio(period, runtime);
}

void deadline_queue_init(struct deadline_queue *q)
{
	q->timeline = RB_ROOT_CACHED;
	q->nr_running = 0;
	u64 runtime = global_rt_runtime();
	q->admission.bw = runtime == RUNTIME_INF ? RUNTIME_INF : bandwidth_ratio(global_rt_period(), runtime);
	q->admission.total_bw = 0;
	q->running_bw = 0;
	q->this_bw = 0;
	dl_reclaim_ratios(q);
}

static enum hrtimer_restart dl_task_timer(struct hrtimer *timer);
static enum hrtimer_restart dl_inactive_timer(struct hrtimer *timer);

// The callbacks must be set before anything can arm the timers. The zero deadline lies in the
// past, so the first wake-up gets a fresh instance from dl_wakeup_update.
void deadline_entity_init(struct deadline_entity *dl)
{
	RB_CLEAR_NODE(&dl->tree_node);
	hrtimer_init(&dl->replenish_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
	dl->replenish_timer.function = dl_task_timer;
	hrtimer_init(&dl->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
	dl->inactive_timer.function = dl_inactive_timer;
	dl_params_clear(dl);
	dl->runtime = 0;
	dl->deadline = 0;
}

// ---- The timeline ----

static void dl_timeline_insert(struct run_queue *rq, struct deadline_entity *dl)
{
	struct deadline_queue *q = &rq->deadline_queue;
	struct rb_node **link = &q->timeline.root.node, *parent = nullptr;
	// Stays true only if the walk never turns right; the cached tree needs it to keep its pointer
	// to the earliest deadline. Equal deadlines go right, so tasks with the same deadline run in
	// the order they were queued.
	bool leftmost = true;
	while (*link) {
		parent = *link;
		struct deadline_entity *e = rb_entry(parent, struct deadline_entity, tree_node);
		if (dl_time_before(dl->deadline, e->deadline)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&dl->tree_node, parent, link);
	rb_insert_color_cached(&dl->tree_node, &q->timeline, leftmost);
	q->nr_running++;
	rq->runnable_count++;
}

static void dl_timeline_remove(struct run_queue *rq, struct deadline_entity *dl)
{
	struct deadline_queue *q = &rq->deadline_queue;
	// A throttled task has already left the tree but is still dequeued later by the core, so a
	// second removal must leave the counters alone.
	if (!dl_on_queue(dl))
		return;
	rb_erase_cached(&dl->tree_node, &q->timeline);
	// dl_on_queue reads this mark; without it an erased entity would still look queued.
	RB_CLEAR_NODE(&dl->tree_node);
	WARN_ON_ONCE(!q->nr_running);
	if (q->nr_running)
		q->nr_running--;
	rq->runnable_count--;
}

// ---- Instances ----

static void dl_replenish(struct run_queue *rq, struct deadline_entity *dl)
{
	struct deadline_entity *d = dl->donor;

	// With a zero runtime the loop below would add nothing and never end.
	if (WARN_ON_ONCE(!d->dl_runtime)) {
		dl_bit_clear(dl, DL_YIELDED | DL_THROTTLED);
		return;
	}
	// Boosted without parameters of its own: a fresh instance of the donor's.
	if (!dl->dl_deadline) {
		dl->deadline = rq->clock_ns + d->dl_deadline;
		dl->runtime = (s64)d->dl_runtime;
	}
	// A task that yielded gives up what is left, so that the loop moves it on to its next period.
	if (dl_bit(dl, DL_YIELDED) && dl->runtime > 0)
		dl->runtime = 0;
	// An overrun is paid back out of later periods. With 3 ms overrun, a runtime of 2 ms and a
	// period of 10 ms, the runtime goes from -3 to -1 to 1 ms and the deadline moves 20 ms ahead.
	while (dl->runtime <= 0) {
		dl->deadline += d->dl_period;
		dl->runtime += (s64)d->dl_runtime;
	}
	// Still behind the clock after the catch-up: the old sequence of periods is abandoned and a
	// new one starts now. The message is printed once only.
	if (dl_time_before(dl->deadline, rq->clock_ns)) {
		static bool reported;
		if (!reported) {
			reported = true;
			printk_sched_deferred("sched: DL replenish lagged too much\n");
		}
		dl->deadline = rq->clock_ns + d->dl_deadline;
		dl->runtime = (s64)d->dl_runtime;
	}
	dl_bit_clear(dl, DL_YIELDED | DL_THROTTLED);
}

// Whether the remaining runtime, used by the deadline, would exceed the reserved bandwidth.
static bool dl_entity_overflow(struct deadline_entity *dl, u64 now)
{
	struct deadline_entity *d = dl->donor;
	// Compares runtime / (deadline - now) with dl_runtime / dl_deadline by cross-multiplying,
	// without a division. For 10 ms in 100 ms, 5 ms left with 20 ms to go gives 500 against 200:
	// too much. The deadline must not be past, because the difference is unsigned;
	// dl_wakeup_update tests that first.
	u64 left = (d->dl_deadline >> DL_SCALE) * ((u64)dl->runtime >> DL_SCALE);
	u64 right = ((dl->deadline - now) >> DL_SCALE) * (d->dl_runtime >> DL_SCALE);
	return dl_time_before(right, left);
}

static void dl_new_instance(struct run_queue *rq, struct deadline_entity *dl)
{
	dl->deadline = rq->clock_ns + dl->donor->dl_deadline;
	dl->runtime = (s64)dl->donor->dl_runtime;
}

static void dl_wakeup_update(struct run_queue *rq, struct deadline_entity *dl)
{
	// A short sleep changes nothing: while the deadline is ahead and the remaining runtime fits
	// the reserved bandwidth, the task continues its old instance. Otherwise sleeping and waking
	// could gain it more than its share.
	u64 now = rq->clock_ns;
	if (!dl_time_before(dl->deadline, now) && !dl_entity_overflow(dl, now))
		return;
	if (!dl_is_implicit(dl) && !dl_time_before(dl->deadline, now) && !dl_entity_boosted(dl)) {
		// A constrained task keeps its deadline with runtime density x laxity.
		dl->runtime = (s64)((dl->dl_density * (dl->deadline - now)) >> BW_SHIFT);
		return;
	}
	dl_new_instance(rq, dl);
}

// Arms the replenish timer for the next period; false when that is already past.
static bool dl_replenish_timer_start(struct run_queue *rq, struct deadline_entity *dl)
{
	struct hrtimer *timer = &dl->replenish_timer;
	ktime_t now = hrtimer_cb_get_time(timer);
	// The deadline is in run-queue clock time but the timer has its own clock; adding the
	// difference between the two converts it.
	ktime_t expiry = (ktime_t)(dl_next_period(dl) + (u64)(now - (ktime_t)rq->clock_ns));
	// Division truncates toward zero, so an expiry missed by less than a microsecond still counts
	// as on time.
	if ((expiry - now) / 1000 < 0)
		return false;
	// A queued timer already holds its reference; taking another would leak the task. The
	// reference comes before the start because the callback, which drops it, may run at once.
	if (!hrtimer_is_queued(timer)) {
		get_task_struct(dl_task_of(dl));
		hrtimer_start(timer, expiry, HRTIMER_MODE_ABS_HARD);
	}
	return true;
}

// ---- Active utilisation ----

static void dl_contending(struct run_queue *rq, struct deadline_entity *dl)
{
	// A task woken before its zero-lag time is still counted in running_bw, so adding its
	// bandwidth again would count it twice; only the mark and the timer go. If the callback is
	// already running, the cancel does not return 1, and the callback finds the mark cleared and
	// drops the reference itself.
	struct deadline_queue *q = &rq->deadline_queue;
	if (!dl->dl_runtime)
		return;
	if (dl_bit(dl, DL_NON_CONTENDING)) {
		dl_bit_clear(dl, DL_NON_CONTENDING);
		if (hrtimer_try_to_cancel(&dl->inactive_timer) == 1)
			put_task_struct(dl_task_of(dl));
	} else {
		q->running_bw += dl->dl_bw;
	}
}

static void dl_non_contending(struct run_queue *rq, struct deadline_entity *dl)
{
	struct deadline_queue *q = &rq->deadline_queue;
	struct task_struct *p = dl_task_of(dl);
	if (!dl->dl_runtime)
		return;
	if (WARN_ON_ONCE(dl_bit(dl, DL_NON_CONTENDING)))
		return;
	// The zero-lag time is when the remaining runtime, spent at the reserved rate, would just last
	// to the deadline. With a deadline at 100 ms, 4 ms left of 10 ms and a period of 100 ms it is
	// 100 - 40 = 60 ms; a task that sleeps at 30 ms arms the timer for 30 ms.
	s64 zerolag = (s64)(dl->deadline - (u64)(dl->runtime * (s64)dl->donor->dl_period / (s64)dl->donor->dl_runtime) -
			    rq->clock_ns);
	// Nothing to wait for, or the timer is already in use: the bandwidth is released here rather
	// than in the callback.
	if (zerolag < 0 || hrtimer_active(&dl->inactive_timer)) {
		if (dl_task(p))
			bw_sub(&q->running_bw, dl->dl_bw);
		// A task that has left the class or died gives back its admitted bandwidth too.
		// dl_params_clear comes last, since the subtractions need dl_bw.
		if (!dl_task(p) || READ_ONCE(p->state) == TASK_DEAD) {
			if (READ_ONCE(p->state) == TASK_DEAD)
				bw_sub(&q->this_bw, dl->dl_bw);
			dl_admitted_sub(q, dl->dl_bw);
			dl_params_clear(dl);
		}
		return;
	}
	dl_bit_set(dl, DL_NON_CONTENDING);
	get_task_struct(p);
	hrtimer_start(&dl->inactive_timer, zerolag, HRTIMER_MODE_REL_HARD);
}

static enum hrtimer_restart dl_inactive_timer(struct hrtimer *timer)
{
	struct deadline_entity *dl = container_of(timer, struct deadline_entity, inactive_timer);
	struct task_struct *p = dl_task_of(dl);
	struct run_queue *rq = &runqueue;
	struct deadline_queue *q = &rq->deadline_queue;
	unsigned long flags;

	// The task may have woken, changed class or died since the timer was armed, so everything is
	// decided again under the lock.
	task_run_queue_lock(p, &flags);
	run_queue_clock_update(rq);
	if (!dl_task(p) || READ_ONCE(p->state) == TASK_DEAD) {
		if (READ_ONCE(p->state) == TASK_DEAD && dl_bit(dl, DL_NON_CONTENDING)) {
			bw_sub(&q->running_bw, dl->dl_bw);
			bw_sub(&q->this_bw, dl->dl_bw);
			dl_bit_clear(dl, DL_NON_CONTENDING);
		}
		dl_admitted_sub(q, dl->dl_bw);
		dl_params_clear(dl);
	} else if (dl_bit(dl, DL_NON_CONTENDING)) {
		// A task that merely sleeps stays in this_bw. The gap between this_bw and running_bw is
		// what dl_reclaim_scale lets running tasks use.
		bw_sub(&q->running_bw, dl->dl_bw);
		dl_bit_clear(dl, DL_NON_CONTENDING);
	}
	task_run_queue_unlock(flags);
	// May drop the last reference, so p and the timer inside it must not be touched after this.
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

// ---- Queueing ----

static void dl_entity_enqueue(struct run_queue *rq, struct deadline_entity *dl, int flags)
{
	struct deadline_queue *q = &rq->deadline_queue;
	u64 now = rq->clock_ns;

	if (WARN_ON_ONCE(dl_on_queue(dl)))
		return;
	// A constrained task woken between its deadline and its next period waits for that period.
	if (!dl_bit(dl, DL_THROTTLED) && !dl_is_implicit(dl) && dl_time_before(dl->deadline, now) &&
	    dl_time_before(now, dl_next_period(dl))) {
		// A boosted task is not held back, and if the next period has already begun the task is
		// queued normally.
		if (!dl_entity_boosted(dl) && dl_replenish_timer_start(rq, dl)) {
			dl_bit_set(dl, DL_THROTTLED);
			// With runtime left, dl_replenish would not enter its loop and would keep the old
			// deadline. Zero makes it add one period: a deadline at 30 ms with a period of 100 ms
			// becomes 130 ms.
			if (dl->runtime > 0)
				dl->runtime = 0;
		}
	}
	// Undoes the subtraction in deadline_dequeue_task. It must come before the throttled return
	// below, because throttled tasks are subtracted there as well.
	if (flags & (ENQUEUE_RESTORE | ENQUEUE_MIGRATING)) {
		q->this_bw += dl->dl_bw;
		q->running_bw += dl->dl_bw;
	}
	// A throttled task stays off the tree until its replenishment, but its wake-up already makes
	// its bandwidth active again.
	if (dl_bit(dl, DL_THROTTLED) && !(flags & ENQUEUE_REPLENISH)) {
		if (flags & ENQUEUE_WAKEUP)
			dl_contending(rq, dl);
		return;
	}
	if (flags & ENQUEUE_WAKEUP) {
		dl_contending(rq, dl);
		dl_wakeup_update(rq, dl);
	} else if (flags & ENQUEUE_REPLENISH) {
		dl_replenish(rq, dl);
	} else if ((flags & ENQUEUE_RESTORE) && !dl_entity_boosted(dl) && dl_time_before(dl->deadline, now)) {
		dl_new_instance(rq, dl);
	}
	dl_timeline_insert(rq, dl);
}

void deadline_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags)
{
	struct deadline_entity *dl = &p->deadline_entity;

	// A boosted task must run even if its own budget is spent, so its throttling ends here, along
	// with the timer and the timer's reference.
	if (dl_entity_boosted(dl)) {
		if (dl_bit(dl, DL_THROTTLED)) {
			if (hrtimer_try_to_cancel(&dl->replenish_timer) == 1)
				put_task_struct(p);
			dl_bit_clear(dl, DL_THROTTLED);
		}
	} else if (!dl_prio(p->policy_prio)) {
		// Being de-boosted: the core re-queues it in its own class.
		dl_bit_clear(dl, DL_THROTTLED);
		if (!(flags & ENQUEUE_REPLENISH)) {
			static bool reported;
			if (!reported) {
				reported = true;
				printk_sched_deferred("sched: DL de-boosted task PID %d: REPLENISH flag missing\n", p->pid);
			}
		}
		return;
	}
	if (p->queued_state == QUEUED_STATE_MIGRATING)
		flags |= ENQUEUE_MIGRATING;
	dl_entity_enqueue(rq, dl, flags);
}

void deadline_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags)
{
	struct deadline_entity *dl = &p->deadline_entity;
	struct deadline_queue *q = &rq->deadline_queue;

	// Charge first: deadline_update_curr ignores an entity that is no longer in the tree, so time
	// run since the last charge would be lost after the removal. The charge may itself throttle
	// the task and remove it.
	deadline_update_curr(rq);
	if (p->queued_state == QUEUED_STATE_MIGRATING)
		flags |= ENQUEUE_MIGRATING;
	dl_timeline_remove(rq, dl);
	if (flags & (DEQUEUE_SAVE | ENQUEUE_MIGRATING)) {
		bw_sub(&q->running_bw, dl->dl_bw);
		bw_sub(&q->this_bw, dl->dl_bw);
	}
	if (flags & DEQUEUE_SLEEP)
		dl_non_contending(rq, dl);
}

void deadline_yield_task(struct run_queue *rq)
{
	// Set before the charge, so that deadline_update_curr throttles the task although it has
	// runtime left.
	dl_bit_set(&rq->current_task->deadline_entity, DL_YIELDED);
	run_queue_clock_update(rq);
	deadline_update_curr(rq);
	rq->clock_flags |= RQCF_REQ_SKIP;
}

void deadline_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags)
{
	(void)wake_flags;
	// Both tasks must be deadline tasks, which the callers here check first. An equal deadline
	// does not preempt.
	if (dl_time_before(p->deadline_entity.deadline, rq->current_task->deadline_entity.deadline))
		resched_current(rq);
}

struct task_struct *deadline_pick_next_task(struct run_queue *rq)
{
	if (!rq->deadline_queue.nr_running)
		return nullptr;
	struct rb_node *left = rb_first_cached(&rq->deadline_queue.timeline);
	if (WARN_ON_ONCE(!left))
		return nullptr;
	struct task_struct *p = dl_task_of(rb_entry(left, struct deadline_entity, tree_node));
	// The picked task stays in the timeline while it runs. Its charge starts from this moment, so
	// time spent waiting is not billed.
	p->fair_entity.exec_start_ns = rq->task_clock_ns;
	return p;
}

void deadline_put_prev_task(struct run_queue *rq, struct task_struct *p)
{
	(void)p;
	deadline_update_curr(rq);
}

void deadline_set_next_task(struct run_queue *rq, struct task_struct *p, bool first)
{
	(void)first;
	p->fair_entity.exec_start_ns = rq->task_clock_ns;
}

void deadline_task_tick(struct run_queue *rq, struct task_struct *p, int queued)
{
	(void)p;
	(void)queued;
	// Here the tick is what notices a used-up budget, so a task can overrun until the next one;
	// dl_replenish takes the excess from later periods.
	deadline_update_curr(rq);
}

// A deadline task cannot fork another one: the fork hook refuses it.
void deadline_task_fork(struct task_struct *p) { (void)p; }

// ---- Charging ----

// The time charged under reclaiming: scaled by the bandwidth others leave idle.
static u64 dl_reclaim_scale(struct deadline_queue *q, struct deadline_entity *dl, u64 delta)
{
	u64 inactive = q->this_bw - q->running_bw;
	u64 u;
	// Picks the larger of the task's own bandwidth and what remains of max_bw, written as sums so
	// that the unsigned subtraction cannot wrap. With max_bw 0.95, inactive 0.20, extra 0.35 and
	// dl_bw 0.30, u is 0.40; times 1.05 that is 0.42, so 10 ms of running costs about 4.2 ms.
	if (inactive + q->extra_bw > q->max_bw - dl->dl_bw)
		u = dl->dl_bw;
	else
		u = q->max_bw - inactive - q->extra_bw;
	u = (u * q->bw_ratio) >> DL_RATIO_SHIFT;
	return (delta * u) >> BW_SHIFT;
}

void deadline_update_curr(struct run_queue *rq)
{
	struct task_struct *curr = rq->current_task;
	struct deadline_entity *dl = &curr->deadline_entity;
	// A throttled task may run on briefly until the switch; being off the tree, it is not charged
	// or throttled again.
	if (!dl_task(curr) || !dl_on_queue(dl))
		return;

	s64 delta = sched_charge_common(rq);
	// A yield has to throttle the task even when no time has passed since the last charge.
	if (delta <= 0) {
		if (!dl_bit(dl, DL_YIELDED))
			return;
		delta = 0;
	} else {
		u64 scaled = (dl->flags & SCHED_FLAG_RECLAIM) ? dl_reclaim_scale(&rq->deadline_queue, dl, (u64)delta)
							       : (u64)delta;
		dl->runtime -= (s64)scaled;
	}

	if (dl->runtime <= 0 || dl_bit(dl, DL_YIELDED)) {
		dl_bit_set(dl, DL_THROTTLED);
		// Only a spent budget counts as an overrun, not a yield with runtime left.
		if (dl->runtime <= 0 && (dl->flags & SCHED_FLAG_DL_OVERRUN))
			dl_bit_set(dl, DL_OVERRUN);
		dl_timeline_remove(rq, dl);
		// A boosted task never waits for its period, and a period that has already begun needs no
		// timer: both are replenished and queued again at once.
		if (dl_entity_boosted(dl) || !dl_replenish_timer_start(rq, dl))
			dl_entity_enqueue(rq, dl, ENQUEUE_REPLENISH);
		// Covers both outcomes: a task waiting for its timer is not in the tree, and a requeued
		// one may no longer have the earliest deadline.
		if (rb_first_cached(&rq->deadline_queue.timeline) != &dl->tree_node)
			resched_current(rq);
	}

	// Deadline time counts against the real-time budget too.
	struct rt_budget *root = &root_task_group.rt_bandwidth;
	// The budget gets the real time, not the time scaled for reclaiming.
	if (rt_bandwidth_enabled() && (root->period_active || rq->rt_queue.time_used < root->runtime))
		rq->rt_queue.time_used += (u64)delta;
}

static enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
	struct deadline_entity *dl = container_of(timer, struct deadline_entity, replenish_timer);
	struct task_struct *p = dl_task_of(dl);
	struct run_queue *rq = &runqueue;
	unsigned long flags;

	task_run_queue_lock(p, &flags);
	// The task may have been boosted, unthrottled or moved to another class before the lock was
	// taken; then only the reference is dropped.
	if (dl_task(p) && !dl_entity_boosted(dl) && dl_bit(dl, DL_THROTTLED)) {
		run_queue_clock_update(rq);
		// Asleep while throttled: it gets its runtime and loses the mark now, and its wake-up
		// queues it.
		if (p->queued_state != QUEUED_STATE_QUEUED) {
			dl_replenish(rq, dl);
		} else {
			deadline_enqueue_task(rq, p, ENQUEUE_REPLENISH);
			if (dl_task(rq->current_task))
				deadline_check_preempt(rq, p, 0);
			else
				resched_current(rq);
		}
	}
	task_run_queue_unlock(flags);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

// ---- Class changes ----

void deadline_switched_from(struct run_queue *rq, struct task_struct *p)
{
	struct deadline_entity *dl = &p->deadline_entity;
	struct deadline_queue *q = &rq->deadline_queue;
	bool queued = p->queued_state == QUEUED_STATE_QUEUED;
	// A task that leaves while runnable is treated like one going to sleep: its admitted bandwidth
	// stays reserved until its zero-lag time.
	if (queued && dl->dl_runtime)
		dl_non_contending(rq, dl);
	if (!queued) {
		if (dl_bit(dl, DL_NON_CONTENDING))
			bw_sub(&q->running_bw, dl->dl_bw);
		bw_sub(&q->this_bw, dl->dl_bw);
		// Past its zero-lag time (no inactive timer to do it later): the
		// admitted bandwidth goes now, or it would stay reserved for good.
		if (!hrtimer_active(&dl->inactive_timer) && !dl_prio(p->effective_prio)) {
			dl_admitted_sub(q, dl->dl_bw);
			dl_params_clear(dl);
		}
	}
	// An inactive timer still armed then returns only the admitted bandwidth; with the mark set,
	// running_bw could be reduced twice.
	dl_bit_clear(dl, DL_NON_CONTENDING);
}

void deadline_switched_to(struct run_queue *rq, struct task_struct *p)
{
	struct deadline_entity *dl = &p->deadline_entity;
	// Back in the class before its old zero-lag time: the pending timer must not release bandwidth
	// that is in use again.
	if (hrtimer_try_to_cancel(&dl->inactive_timer) == 1)
		put_task_struct(p);
	// A sleeping task counts in this_bw at once; running_bw follows in dl_contending when it
	// wakes.
	if (p->queued_state != QUEUED_STATE_QUEUED) {
		rq->deadline_queue.this_bw += dl->dl_bw;
		return;
	}
	if (p == rq->current_task)
		return;
	if (dl_task(rq->current_task))
		deadline_check_preempt(rq, p, 0);
	else
		resched_current(rq);
}

void deadline_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio)
{
	(void)oldprio;
	if (p->queued_state == QUEUED_STATE_QUEUED)
		resched_current(rq);
}

// ---- Parameters and admission ----

bool deadline_params_valid(const struct sched_attributes *attr)
{
	if (attr->flags & SCHED_FLAG_DL_SPECIAL)
		return true;
	if (!attr->deadline || attr->runtime < (1ULL << DL_SCALE))
		return false;
	// The top bit must stay free, because times are compared by signed differences.
	if ((attr->deadline | attr->period) & (1ULL << 63))
		return false;
	u64 period = attr->period ? attr->period : attr->deadline;
	// Requires runtime <= deadline <= period; a period of zero means the same as the deadline.
	if (period < attr->deadline || attr->deadline < attr->runtime)
		return false;
	u64 min = (u64)READ_ONCE(sysctl_sched_dl_period_min) * NSEC_PER_USEC;
	u64 max = (u64)READ_ONCE(sysctl_sched_dl_period_max) * NSEC_PER_USEC;
	return period >= min && period <= max;
}

void deadline_params_set(struct task_struct *p, const struct sched_attributes *attr)
{
	// Must run after dl_admission_check, which still needs the old dl_bw. Only the parameters
	// change, not the current instance. For 10 ms in a deadline of 50 ms and a period of 100 ms,
	// dl_bw is 0.1 and dl_density 0.2.
	struct deadline_entity *dl = &p->deadline_entity;
	dl->dl_runtime = attr->runtime;
	dl->dl_deadline = attr->deadline;
	dl->dl_period = attr->period ? attr->period : attr->deadline;
	dl->flags = (u32)(attr->flags & DL_KEPT_FLAGS);
	dl->dl_bw = bandwidth_ratio(dl->dl_period, dl->dl_runtime);
	dl->dl_density = bandwidth_ratio(dl->dl_deadline, dl->dl_runtime);
}

void deadline_params_get(struct task_struct *p, struct sched_attributes *attr)
{
	struct deadline_entity *dl = &p->deadline_entity;
	attr->priority = p->rt_prio_level;
	attr->runtime = dl->dl_runtime;
	attr->deadline = dl->dl_deadline;
	attr->period = dl->dl_period;
	attr->flags = (attr->flags & ~(u64)DL_KEPT_FLAGS) | dl->flags;
}

bool deadline_params_changed(struct task_struct *p, const struct sched_attributes *attr)
{
	struct deadline_entity *dl = &p->deadline_entity;
	return dl->dl_runtime != attr->runtime || dl->dl_deadline != attr->deadline ||
	       dl->dl_period != attr->period || dl->flags != (attr->flags & DL_KEPT_FLAGS);
}

static bool dl_overflow(struct deadline_queue *q, u64 old_bw, u64 new_bw)
{
	// The task's old share is exchanged for the new one. With a limit of 0.95 and 0.80 admitted,
	// going from 0.30 to 0.40 gives 0.90 and fits; going to 0.50 gives 1.00 and is refused.
	return q->admission.bw != RUNTIME_INF &&
	       ((q->admission.bw * 1024) >> 10) < q->admission.total_bw - old_bw + new_bw;
}

int dl_admission_check(struct task_struct *p, int policy, const struct sched_attributes *attr)
{
	// Does more than check: on success the new bandwidth is already booked in total_bw, so the
	// caller has to go through with the change.
	struct run_queue *rq = &runqueue;
	struct deadline_queue *q = &rq->deadline_queue;
	struct deadline_entity *dl = &p->deadline_entity;
	u64 period = attr->period ? attr->period : attr->deadline;
	u64 new_bw = policy == SCHED_DEADLINE ? bandwidth_ratio(period, attr->runtime) : 0;
	bool has_dl = p->policy == SCHED_DEADLINE;

	if (attr->flags & SCHED_FLAG_DL_SPECIAL)
		return 0;
	// Same share, nothing to book: 10 ms in 100 ms may become 20 ms in 200 ms.
	if (new_bw == dl->dl_bw && has_dl)
		return 0;
	if (policy == SCHED_DEADLINE && !has_dl && !dl_overflow(q, 0, new_bw)) {
		// The task left the class recently and its old reservation is still waiting for the
		// zero-lag time; it is replaced here, or it would be counted twice.
		if (hrtimer_active(&dl->inactive_timer))
			dl_admitted_sub(q, dl->dl_bw);
		dl_admitted_add(q, new_bw);
		return 0;
	}
	if (policy == SCHED_DEADLINE && has_dl && !dl_overflow(q, dl->dl_bw, new_bw)) {
		u64 old_bw = dl->dl_bw;
		dl_admitted_sub(q, old_bw);
		dl_admitted_add(q, new_bw);
		WARN_ON_ONCE(dl->flags & SCHED_FLAG_DL_SPECIAL);
		// A sleeping task is in no queue whose dequeue and enqueue would carry the change, so
		// this_bw is corrected here. Its share of running_bw goes too; the wake-up adds the new
		// one.
		if (p->queued_state != QUEUED_STATE_QUEUED) {
			if (dl_bit(dl, DL_NON_CONTENDING)) {
				bw_sub(&q->running_bw, old_bw);
				dl_bit_clear(dl, DL_NON_CONTENDING);
				if (hrtimer_try_to_cancel(&dl->inactive_timer) == 1)
					put_task_struct(p);
			}
			bw_sub(&q->this_bw, old_bw);
			q->this_bw += new_bw;
		}
		return 0;
	}
	// Leaving the policy: the bandwidth goes at the task's zero-lag time.
	if (policy != SCHED_DEADLINE && has_dl)
		return 0;
	// Also reached when neither the old nor the new policy is the deadline one, so this is to be
	// asked only for tasks that enter, change within or leave the class.
	return -1;
}

int deadline_global_validate(u64 period, u64 runtime)
{
	unsigned long flags;
	local_irq_save(flags);
	// A limit below what is already admitted is refused, since existing reservations are not
	// withdrawn.
	int ret = bandwidth_ratio(period, runtime) < runqueue.deadline_queue.admission.total_bw ? -EBUSY : 0;
	local_irq_restore(flags);
	return ret;
}

void deadline_global_apply(void)
{
	struct deadline_queue *q = &runqueue.deadline_queue;
	unsigned long flags;
	// Interrupts stay off so that no charge or admission sees the new limit with the old reclaim
	// ratios.
	local_irq_save(flags);
	u64 runtime = global_rt_runtime();
	q->admission.bw = runtime == RUNTIME_INF ? RUNTIME_INF : bandwidth_ratio(global_rt_period(), runtime);
	dl_reclaim_ratios(q);
	local_irq_restore(flags);
}

// Each limit is the other's bound, so a write cannot push the minimum above the maximum.
struct ctl_table sched_dl_sysctls[2] = {
	{
		.procname = "sched_deadline_period_max_us",
		.data = &sysctl_sched_dl_period_max,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.type = 0,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = (void *)&sysctl_sched_dl_period_min,
		.extra2 = nullptr,
	},
	{
		.procname = "sched_deadline_period_min_us",
		.data = &sysctl_sched_dl_period_min,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.type = 0,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = (void *)&sysctl_sched_dl_period_max,
	},
};

static int sched_dl_sysctl_init(void)
{
	register_sysctl_sz("kernel", sched_dl_sysctls, ARRAY_SIZE(sched_dl_sysctls));
	return 0;
}
late_initcall(sched_dl_sysctl_init);
