// The real-time class: FIFO and round-robin tasks (and tasks boosted into
// the real-time range) on one first-in first-out list per priority, the
// most urgent first; task groups are entities in their parent's queue.
//
// Throttling: each queue may run for its runtime in each period of its
// group's budget. The run queue's own rt_queue counts in runnable_count
// only while its queued flag is set, so a throttled top queue is invisible
// to the core's fast path and to the fair class.
#include "sched.h"

#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/mutex.h>
#include <zelvo/sysctl.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched/policy.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/slab.h>

// Settings in microseconds; derived budgets in nanoseconds.
unsigned int sysctl_sched_rt_period = 1000000;
// Signed because a negative value means no limit; the default leaves 50000 of every 1000000
// microseconds to other classes.
int sysctl_sched_rt_runtime = 950000;
// In milliseconds; sched_rr_handler converts it into the tick count that the code actually uses,
// so the two must change together.
int sysctl_sched_rr_timeslice = 100;
// The round-robin slice in ticks: 100 ms at 100 Hz.
unsigned int sched_rr_timeslice = 10;

struct rt_budget rt_default_budget;

u64 global_rt_period(void) { return (u64)sysctl_sched_rt_period * NSEC_PER_USEC; }

u64 global_rt_runtime(void)
{
	// The sign is tested before the cast, since -1 cast to u64 would otherwise be multiplied as a
	// huge number instead of meaning unlimited.
	return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

// Valid only for an entity embedded in a task; check rt_entity_is_task first, because a group's
// entity would yield a pointer to no task.
static inline struct task_struct *rt_task_of(struct rt_entity *rt) { return container_of(rt, struct task_struct, rt_entity); }
static inline bool rt_entity_is_task(const struct rt_entity *rt) { return !rt->owned_queue; }

static int rt_entity_prio(struct rt_entity *rt)
{
	// A group is as urgent as the best entity in its queue, so its priority shifts whenever that
	// queue's contents do. The chain functions below are built around this.
	return rt_entity_is_task(rt) ? rt_task_of(rt)->effective_prio : rt->owned_queue->highest_prio;
}

// Counts tasks, not entities: a group with two tasks of its own and a subgroup holding three adds
// five to its parent's nr_running.
static u32 rt_entity_count(struct rt_entity *rt) { return rt_entity_is_task(rt) ? 1 : rt->owned_queue->nr_running; }

static u32 rt_entity_rr_count(struct rt_entity *rt)
{
	if (rt_entity_is_task(rt))
		return rt_task_of(rt)->policy == SCHED_RR;
	return rt->owned_queue->rr_running;
}

static bool rt_entity_boosted(struct rt_entity *rt)
{
	if (rt_entity_is_task(rt)) {
		struct task_struct *p = rt_task_of(rt);
		// Any difference from the priority the policy gives counts as a boost; a group counts as
		// boosted while its queue holds a boosted entity.
		return p->effective_prio != p->policy_prio;
	}
	return rt->owned_queue->nr_boosted != 0;
}

// Throttled and holding no boosted task: such a queue must not run.
static bool rt_queue_throttled(const struct rt_queue *q) { return q->throttled && !q->nr_boosted; }

// Null for a queue without a group; rt_update_curr does not charge such a queue.
static struct rt_budget *rt_queue_budget(struct rt_queue *q) { return q->group ? &q->group->rt_bandwidth : nullptr; }

static unsigned int rt_first_prio(const struct rt_priority_lists *lists)
{
	// The lowest set bit is the most urgent list: list 40 is bit 8 of word 1, giving 1 * 32 + 8. A
	// word is tested first because __builtin_ctz is undefined for zero.
	for (unsigned int w = 0; w < 4; w++)
		if (lists->bitmap[w])
			return w * 32 + (unsigned int)__builtin_ctz(lists->bitmap[w]);
	// Reached only with no bit set at all; the delimiter from rt_queue_init makes an empty queue
	// return RT_PRIO_LISTS instead.
	return 128;
}

static void rt_set_bit(struct rt_priority_lists *l, unsigned int i) { l->bitmap[i / 32] |= 1u << (i % 32); }
static void rt_clear_bit(struct rt_priority_lists *l, unsigned int i) { l->bitmap[i / 32] &= ~(1u << (i % 32)); }

// Sets only part of the queue: highest_prio, nr_boosted, owner and group come from rt_group_link,
// so a group's queue needs both calls before use.
void rt_queue_init(struct rt_queue *q)
{
	for (unsigned int i = 0; i < RT_PRIO_LISTS; i++)
		INIT_LIST_HEAD(&q->active.queue[i]);
	q->active.bitmap[0] = q->active.bitmap[1] = q->active.bitmap[2] = q->active.bitmap[3] = 0;
	// The search delimiter.
	rt_set_bit(&q->active, RT_PRIO_LISTS);
	q->nr_running = 0;
	q->rr_running = 0;
	q->queued = 0;
	q->time_used = 0;
	q->throttled = 0;
	q->runtime = 0;
}

// Prepares the timer without starting it; rt_budget_start does that when an entity is queued or a
// queue is throttled.
void rt_budget_init(struct rt_budget *b, u64 period, u64 runtime)
{
	b->period = (s64)period;
	b->runtime = runtime;
	b->period_active = 0;
	hrtimer_init(&b->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
	b->period_timer.function = sched_rt_period_timer;
}

void rt_group_link(struct task_group *tg, struct rt_queue *q, struct rt_entity *se, struct rt_entity *parent)
{
	// The value for an empty queue, the same one rt_dequeue_one restores when the last task
	// leaves.
	q->highest_prio = MAX_RT_PRIO - 1;
	q->nr_boosted = 0;
	q->owner = &runqueue;
	q->group = tg;
	tg->rt_queues[0] = q;
	tg->rt_entities[0] = se;
	// A group without an entity has no place in a parent's queue, so only its queue and budget are
	// linked.
	if (!se)
		return;
	// A parent without an entity passes null here, which puts the group directly on the run
	// queue's own rt_queue.
	se->queue = parent ? parent->owned_queue : &runqueue.rt_queue;
	// Setting owned_queue is what marks the entity as a group for rt_entity_is_task.
	se->owned_queue = q;
	se->parent = parent;
	INIT_LIST_HEAD(&se->run_list);
}

// ---- The budget timer ----

static void rt_budget_start(struct rt_budget *b)
{
	if (!rt_bandwidth_enabled() || b->runtime == RUNTIME_INF)
		return;
	// The flag keeps a running timer from being started again on every enqueue;
	// sched_rt_period_timer clears it when it finds the group idle.
	if (b->period_active)
		return;
	b->period_active = 1;
	// The smallest step: the timer fires at once and the period restarts from now.
	hrtimer_forward(&b->period_timer, hrtimer_cb_get_time(&b->period_timer), 0);
	hrtimer_start_expires(&b->period_timer, HRTIMER_MODE_ABS_PINNED_HARD);
}

// ---- Queueing ----

static void rt_list_unlink(struct rt_entity *rt, struct rt_queue *q)
{
	// This must still be the priority the entity was linked at, or the wrong list is tested and
	// the wrong bit cleared. For a group that means unlinking it before its own queue changes.
	unsigned int prio = (unsigned int)rt_entity_prio(rt);
	list_del_init(&rt->run_list);
	if (list_empty(&q->active.queue[prio]))
		rt_clear_bit(&q->active, prio);
	rt->on_list = 0;
}

// A list keeps its entities at the priority they were queued with: an entity
// changing priority is always dequeued with the move bit first.
static bool rt_list_kept(int flags) { return (flags & DEQUEUE_SAVE) && !(flags & DEQUEUE_MOVE); }

static void rt_enqueue_one(struct rt_entity *rt, int flags)
{
	struct rt_queue *q = rt->queue;
	struct rt_queue *owned = rt->owned_queue;

	// A group with nothing it may run stays out of its parent's queue and counts. Its tasks remain
	// in its own queue, ready for when the throttle ends.
	if (owned && (rt_queue_throttled(owned) || !owned->nr_running)) {
		// A dequeue that kept the list position leaves the entity linked, so it has to be unlinked
		// here or the pick could descend into a queue that must not run.
		if (rt->on_list)
			rt_list_unlink(rt, q);
		return;
	}
	int prio = rt_entity_prio(rt);
	// After a save without a move the entity is still in its old place; only the counters are
	// redone, so it keeps its turn among equals.
	if (!rt_list_kept(flags)) {
		struct list_head *list = &q->active.queue[prio];
		if (flags & ENQUEUE_HEAD)
			list_add(&rt->run_list, list);
		else
			list_add_tail(&rt->run_list, list);
		rt_set_bit(&q->active, (unsigned int)prio);
		rt->on_list = 1;
	}
	// on_queue means counted in the queue, on_list means linked into a priority list; between a
	// save and its restore only on_list is set.
	rt->on_queue = 1;
	q->nr_running += rt_entity_count(rt);
	q->rr_running += rt_entity_rr_count(rt);
	// Smaller numbers are more urgent.
	if (prio < q->highest_prio)
		q->highest_prio = prio;
	if (rt_entity_boosted(rt))
		q->nr_boosted++;
	// The root group's queue too: its period must already run when the
	// queue first exceeds its runtime, or that throttle would end at once.
	if (q->group)
		rt_budget_start(&q->group->rt_bandwidth);
}

static void rt_dequeue_one(struct rt_entity *rt, int flags)
{
	struct rt_queue *q = rt->queue;
	int prio = rt_entity_prio(rt);
	if (!rt_list_kept(flags) && rt->on_list)
		rt_list_unlink(rt, q);
	rt->on_queue = 0;
	u32 count = rt_entity_count(rt);
	WARN_ON_ONCE(!q->nr_running);
	// Clamped so that a count larger than expected gives zero instead of wrapping the unsigned
	// total.
	q->nr_running -= count < q->nr_running ? count : q->nr_running;
	u32 rr = rt_entity_rr_count(rt);
	q->rr_running -= rr < q->rr_running ? rr : q->rr_running;
	if (!q->nr_running)
		q->highest_prio = MAX_RT_PRIO - 1;
	else if (prio == q->highest_prio)
		q->highest_prio = (int)rt_first_prio(&q->active);
	if (rt_entity_boosted(rt) && q->nr_boosted)
		q->nr_boosted--;
}

static void rt_top_dequeue(struct run_queue *rq)
{
	// Subtracts what rt_top_enqueue added, which works only if nr_running has not changed in
	// between. Every change to the top queue therefore happens with queued clear.
	struct rt_queue *q = &rq->rt_queue;
	if (!q->queued)
		return;
	BUG_ON(!rq->runnable_count);
	rq->runnable_count -= q->nr_running;
	q->queued = 0;
}

static void rt_top_enqueue(struct run_queue *rq)
{
	struct rt_queue *q = &rq->rt_queue;
	// The flag makes repeated calls harmless: the tasks are added to runnable_count once, and not
	// while the queue is throttled or empty.
	if (q->queued || rt_queue_throttled(q) || !q->nr_running)
		return;
	rq->runnable_count += q->nr_running;
	q->queued = 1;
}

// Takes the whole chain off, top first, with back links from the entity up.
static void rt_chain_dequeue(struct rt_entity *rt, int flags)
{
	// Parents must go first because they read their priority and counts from the child queue. If a
	// group held tasks at 10 and 30 and the one at 10 left first, the group would look for itself
	// on list 30 and subtract one task instead of two.
	struct rt_entity *back = nullptr;
	for (; rt; rt = rt->parent) {
		rt->back = back;
		back = rt;
	}
	// Done before any nr_running changes, so that the amount subtracted matches the amount added.
	rt_top_dequeue(&runqueue);
	for (rt = back; rt; rt = rt->back)
		if (rt->on_queue)
			rt_dequeue_one(rt, flags);
}

static void rt_chain_enqueue(struct rt_entity *rt, int flags)
{
	// The ancestors come off even when the entity itself is new, because its arrival may change
	// their priority and will change their counts.
	rt_chain_dequeue(rt, flags);
	// Bottom up, so that each group's queue already has its final priority and counts when the
	// group is added to its parent.
	for (; rt; rt = rt->parent)
		rt_enqueue_one(rt, flags);
	rt_top_enqueue(&runqueue);
}

static void rt_chain_remove(struct rt_entity *rt, int flags)
{
	rt_chain_dequeue(rt, flags);
	// Starts at the parent, so the entity itself stays off; ancestors go back only if they still
	// hold tasks.
	for (rt = rt->parent; rt; rt = rt->parent)
		if (rt->owned_queue->nr_running)
			rt_enqueue_one(rt, flags);
	rt_top_enqueue(&runqueue);
}

void rt_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags)
{
	(void)rq;
	// Having slept, the task starts a new count of ticks against its real-time CPU-time limit.
	if (flags & ENQUEUE_WAKEUP)
		p->rt_entity.timeout = 0;
	rt_chain_enqueue(&p->rt_entity, flags);
}

void rt_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags)
{
	// Charged first, while the chain is intact, so the running task's time up to now reaches the
	// queues it used.
	rt_update_curr(rq);
	rt_chain_remove(&p->rt_entity, flags);
}

static void rt_requeue_chain(struct rt_entity *rt)
{
	// Moves the entity behind its equals at every level, since a group left at the head of its
	// list would be picked again at once. Priorities stay the same, so the bitmap needs no change.
	for (; rt; rt = rt->parent)
		if (rt->on_list)
			list_move_tail(&rt->run_list, &rt->queue->active.queue[rt_entity_prio(rt)]);
}

void rt_yield_task(struct run_queue *rq) { rt_requeue_chain(&rq->current_task->rt_entity); }

void rt_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags)
{
	(void)wake_flags;
	// Strictly more urgent only: a task of equal priority waits its turn, which is what makes the
	// lists first-in first-out.
	if (p->effective_prio < rq->current_task->effective_prio)
		resched_current(rq);
}

struct task_struct *rt_pick_next_task(struct run_queue *rq)
{
	// The flag is clear while the top queue is empty or throttled. Without this test an empty
	// queue would reach the delimiter and trip the BUG_ON below.
	if (rq->rt_queue.queued < 1)
		return nullptr;
	struct rt_queue *q = &rq->rt_queue;
	for (;;) {
		unsigned int idx = rt_first_prio(&q->active);
		BUG_ON(idx >= RT_PRIO_LISTS);
		struct rt_entity *rt = list_first_entry(&q->active.queue[idx], struct rt_entity, run_list);
		if (!rt_entity_is_task(rt)) {
			// rt_enqueue_one lists a group only when its queue has something it may run, so the
			// descent goes one level down each time and ends at a task.
			q = rt->owned_queue;
			continue;
		}
		struct task_struct *p = rt_task_of(rt);
		// Charging starts from now, so time spent waiting is not counted as run time.
		p->fair_entity.exec_start_ns = rq->task_clock_ns;
		return p;
	}
}

void rt_put_prev_task(struct run_queue *rq, struct task_struct *p)
{
	(void)p;
	// Charges the last stretch before the task gives up the processor.
	rt_update_curr(rq);
}

void rt_set_next_task(struct run_queue *rq, struct task_struct *p, bool first)
{
	(void)first;
	p->fair_entity.exec_start_ns = rq->task_clock_ns;
}

// ---- Charging and throttling ----

s64 sched_charge_common(struct run_queue *rq)
{
	struct fair_entity *se = &rq->current_task->fair_entity;
	s64 delta = (s64)(rq->task_clock_ns - se->exec_start_ns);
	// Nothing is stored when the clock has not advanced; callers treat zero or less as nothing to
	// charge.
	if (delta <= 0)
		return delta;
	se->exec_start_ns = rq->task_clock_ns;
	se->total_runtime_ns += (u64)delta;
	return delta;
}

// Takes a queue that has used up its runtime off the processor.
static void rt_queue_take_off(struct rt_queue *q)
{
	// The top queue has no entity to remove, so it is only withdrawn from runnable_count. A
	// group's entity leaves its parent while the group's tasks stay queued inside it.
	if (q == &runqueue.rt_queue)
		rt_top_dequeue(&runqueue);
	else
		rt_chain_remove(q->group->rt_entities[0], 0);
}

static bool rt_runtime_exceeded(struct rt_queue *q, struct rt_budget *b)
{
	// An already throttled queue runs only on behalf of boosted tasks; once none is left, the
	// caller must reschedule.
	if (q->throttled)
		return q->nr_boosted == 0;
	// A runtime as long as the period cannot be exceeded within it, so such a queue is never newly
	// throttled.
	if (q->runtime >= (u64)b->period)
		return false;
	// Using exactly the runtime is allowed: at 950 ms, the throttle comes with the first
	// nanosecond beyond.
	if (q->time_used <= q->runtime)
		return false;
	if (b->runtime) {
		static bool reported;
		q->throttled = 1;
		if (!reported) {
			reported = true;
			printk_sched_deferred("sched: RT throttling activated\n");
		}
	} else {
		// No budget of its own: it ran only because a boost lent it
		// priority, and is forgiven.
		q->time_used = 0;
	}
	// With a boosted task inside, the queue is marked throttled but keeps running, so that the
	// boosted task can proceed.
	if (rt_queue_throttled(q)) {
		rt_queue_take_off(q);
		return true;
	}
	return false;
}

void rt_update_curr(struct run_queue *rq)
{
	struct task_struct *curr = rq->current_task;
	// Callers may be handling a task that is not running, so the current one can belong to another
	// class and is then not charged here.
	if (curr->sched_class != rt_sched_class)
		return;
	s64 delta = sched_charge_common(rq);
	if (delta <= 0 || !rt_bandwidth_enabled())
		return;
	// The same time is charged at every level, because a task uses up its ancestors' budgets too.
	// A group within its own budget can thus be stopped by a parent's.
	for (struct rt_entity *rt = &curr->rt_entity; rt; rt = rt->parent) {
		struct rt_queue *q = rt->queue;
		struct rt_budget *b = rt_queue_budget(q);
		if (q->runtime == RUNTIME_INF || !b)
			continue;
		q->time_used += (u64)delta;
		if (rt_runtime_exceeded(q, b)) {
			resched_current(rq);
			// Only the period timer lifts a throttle, so it must be running from here on.
			rt_budget_start(b);
		}
	}
}

static void rt_queue_requeue(struct run_queue *rq, struct rt_queue *q)
{
	if (!q->nr_running)
		return;
	if (q == &rq->rt_queue) {
		rt_top_enqueue(rq);
	} else {
		struct rt_entity *rt = q->group->rt_entities[0];
		// An entity already queued is left where it is, so it does not lose its place to its
		// equals.
		if (!rt->on_queue)
			rt_chain_enqueue(rt, 0);
	}
	if (q->highest_prio < rq->current_task->effective_prio)
		resched_current(rq);
}

// One step of a budget's period timer for its group's queue; 1 when idle.
static int rt_period_step(struct rt_budget *b, struct task_group *tg, u64 overrun)
{
	struct run_queue *rq = &runqueue;
	struct rt_queue *q = tg->rt_queues[0];
	int idle = 1, throttled_seen = 0;

	// Takes up a changed budget, but leaves an unlimited queue unlimited.
	if (q->runtime != RUNTIME_INF)
		q->runtime = b->runtime;
	if (q->time_used || q->nr_running) {
		bool requeue = false;
		unsigned long flags;
		local_irq_save(flags);
		run_queue_clock_update(rq);
		if (q->time_used) {
			// One runtime is given back per elapsed period: two periods at 950 ms forgive 1900 ms.
			// If dividing the product back does not return overrun, it overflowed, and the largest
			// value is used instead.
			u64 give = overrun * q->runtime;
			if (q->runtime && give / q->runtime != overrun)
				give = RUNTIME_INF;
			q->time_used -= min(q->time_used, give);
			// With 950 ms of runtime and 954 ms used, one period leaves 4 ms and lifts the
			// throttle; with 3000 ms used, 2050 ms remain and it stays. A runtime of zero gives
			// nothing back and never passes this test.
			if (q->throttled && q->time_used < q->runtime) {
				q->throttled = 0;
				requeue = true;
				// Lets the clock be updated at the coming switch from idle, so that idle time is
				// not charged to the task picked next.
				if (q->nr_running && rq->current_task == rq->idle_task)
					rq->clock_flags &= ~RQCF_REQ_SKIP;
			}
			if (q->time_used || q->nr_running)
				idle = 0;
		} else {
			// No time used means tasks are queued, or this block would not have been entered;
			// putting the queue back is harmless if it is already there.
			idle = 0;
			if (!rt_queue_throttled(q))
				requeue = true;
		}
		if (q->throttled)
			throttled_seen = 1;
		if (requeue)
			rt_queue_requeue(rq, q);
		local_irq_restore(flags);
	}
	// Without a limit the timer has no work left, unless a queue is still throttled and depends on
	// it for release.
	if (!throttled_seen && (!rt_bandwidth_enabled() || b->runtime == RUNTIME_INF))
		idle = 1;
	return idle;
}

enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
	struct rt_budget *b = container_of(timer, struct rt_budget, period_timer);
	// Only group budgets run their timer; the global default is a setting.
	struct task_group *tg = container_of(b, struct task_group, rt_bandwidth);
	int idle = 0;
	for (;;) {
		// Returns how many periods have passed and moves the expiry beyond now. The loop repeats
		// in case another period ended during the step, and the last step decides whether the
		// timer goes on.
		u64 overrun = hrtimer_forward(timer, hrtimer_cb_get_time(timer), b->period);
		if (!overrun)
			break;
		idle = rt_period_step(b, tg, overrun);
	}
	// Cleared so that the next rt_budget_start can start the timer again.
	if (idle)
		b->period_active = 0;
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// ---- The tick ----

void rt_task_tick(struct run_queue *rq, struct task_struct *p, int queued)
{
	(void)queued;
	struct rt_entity *rt = &p->rt_entity;

	rt_update_curr(rq);

	// Ticks run since the last wake-up, for the real-time CPU-time limit;
	// past the lower limit the CPU-timer check of this tick enforces it.
	unsigned long soft = p->signal ? task_rlimit(p, RLIMIT_RTTIME) : RLIM_INFINITY;
	if (soft != RLIM_INFINITY) {
		if (rt->watchdog_stamp != jiffies) {
			rt->timeout++;
			rt->watchdog_stamp = (u32)jiffies;
		}
		unsigned long hard = READ_ONCE(p->signal->limits[RLIMIT_RTTIME].rlim_max);
		// The limit is in microseconds and is rounded up to ticks: at 100 Hz a tick is 10000, so a
		// limit of 25000 becomes 3 ticks.
		unsigned long next = DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ);
		if (rt->timeout > next)
			p->cpu_timers[CPUCLOCK_SCHED].nextevt = p->fair_entity.total_runtime_ns;
	}

	// FIFO tasks have no slice and run until they block, yield or are preempted.
	if (p->policy != SCHED_RR)
		return;
	if (--rt->time_slice)
		return;
	rt->time_slice = sched_rr_timeslice;
	for (struct rt_entity *e = rt; e; e = e->parent) {
		// In a list of one, both links point at the list head and are equal; they differ once
		// there is company. Every level is checked, since a task alone in its group may still
		// share its turn with another group. Alone at all levels, it just runs on with a new
		// slice.
		if (e->run_list.prev != e->run_list.next) {
			rt_requeue_chain(rt);
			resched_current(rq);
			return;
		}
	}
}

void rt_switched_to(struct run_queue *rq, struct task_struct *p)
{
	if (p->queued_state == QUEUED_STATE_QUEUED && p != rq->current_task &&
	    p->effective_prio < rq->current_task->effective_prio)
		resched_current(rq);
}

void rt_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio)
{
	if (p->queued_state != QUEUED_STATE_QUEUED)
		return;
	if (p == rq->current_task) {
		// The running task became less urgent, so a waiting task may now come before it.
		if (oldprio < p->effective_prio)
			resched_current(rq);
	} else if (p->effective_prio < rq->current_task->effective_prio) {
		resched_current(rq);
	}
}

unsigned int rt_get_rr_interval(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	return p->policy == SCHED_RR ? sched_rr_timeslice : 0;
}

// ---- Group budgets and the schedulability walk ----

static bool rt_group_has_rt_tasks(struct task_group *g)
{
	// Looks at the effective priority, so boosted tasks count too, but only at direct members of
	// the group, not those of its subgroups.
	struct task_struct *leader, *t;
	bool found = false;
	rcu_read_lock();
	for_each_process(leader) {
		for_each_thread(leader, t) {
			if (t->group == g && rt_prio(t->effective_prio)) {
				found = true;
				goto out;
			}
		}
	}
out:
	rcu_read_unlock();
	return found;
}

static int rt_group_schedulable(struct task_group *g, struct task_group *changed, u64 period, u64 runtime)
{
	// The proposed values stand in for those of the changed group throughout the walk, so a
	// rejected change leaves nothing to undo.
	u64 g_period = (u64)g->rt_bandwidth.period, g_runtime = g->rt_bandwidth.runtime;
	if (g == changed) {
		g_period = period;
		g_runtime = runtime;
	}
	if (g_runtime > g_period && g_runtime != RUNTIME_INF)
		return -EINVAL;
	// A group losing all its runtime while it holds real-time tasks would starve them.
	if (rt_bandwidth_enabled() && g == changed && !runtime && g->rt_bandwidth.runtime && rt_group_has_rt_tasks(g))
		return -EBUSY;
	u64 total = bandwidth_ratio(g_period, g_runtime);
	if (total > bandwidth_ratio(global_rt_period(), global_rt_runtime()))
		return -EINVAL;
	// Children together may not claim more than their parent's share: two children at 30% each
	// fail under a parent at 50%. Starting from the root also tests the changed group against its
	// siblings.
	u64 sum = 0;
	struct task_group *child;
	list_for_each_entry(child, &g->children, siblings) {
		u64 p = (u64)child->rt_bandwidth.period, r = child->rt_bandwidth.runtime;
		if (child == changed) {
			p = period;
			r = runtime;
		}
		sum += bandwidth_ratio(p, r);
	}
	if (sum > total)
		return -EINVAL;
	list_for_each_entry(child, &g->children, siblings) {
		int err = rt_group_schedulable(child, changed, period, runtime);
		if (err)
			return err;
	}
	return 0;
}

// Held across both the walk and the store or between competing walks; otherwise two changes could
// each fit alone and together exceed the parent's share.
static DEFINE_MUTEX(rt_constraints_mutex);

int rt_group_set_budget(struct task_group *tg, u64 period, u64 runtime)
{
	// The root group may not lose its whole runtime, and a zero period has no meaningful ratio.
	if ((tg == &root_task_group && !runtime) || !period ||
	    (runtime != RUNTIME_INF && runtime > RT_MAX_RUNTIME))
		return -EINVAL;
	mutex_lock(&rt_constraints_mutex);
	int err = rt_group_schedulable(&root_task_group, tg, period, runtime);
	if (!err) {
		unsigned long flags;
		// Interrupts are off so that the period timer on this processor cannot see the new period
		// with the old runtime.
		local_irq_save(flags);
		tg->rt_bandwidth.period = (s64)period;
		tg->rt_bandwidth.runtime = runtime;
		tg->rt_queues[0]->runtime = runtime;
		local_irq_restore(flags);
	}
	mutex_unlock(&rt_constraints_mutex);
	return err;
}

// The control-group files' view of a group's budget, in microseconds.
int sched_group_set_rt_runtime(struct task_group *tg, long runtime_us)
{
	u64 runtime = runtime_us < 0 ? RUNTIME_INF : (u64)runtime_us * NSEC_PER_USEC;
	return rt_group_set_budget(tg, (u64)tg->rt_bandwidth.period, runtime);
}

int sched_group_set_rt_period(struct task_group *tg, u64 period_us)
{
	// Checked before multiplying, since a wrapped product could pass as a short, valid period.
	if (period_us > ~0ULL / NSEC_PER_USEC)
		return -EINVAL;
	return rt_group_set_budget(tg, period_us * NSEC_PER_USEC, tg->rt_bandwidth.runtime);
}

s64 sched_group_rt_runtime(struct task_group *tg)
{
	// Mirrors the setter, where a negative value means unlimited.
	if (tg->rt_bandwidth.runtime == RUNTIME_INF)
		return -1;
	return (s64)(tg->rt_bandwidth.runtime / NSEC_PER_USEC);
}

s64 sched_group_rt_period(struct task_group *tg) { return tg->rt_bandwidth.period / (s64)NSEC_PER_USEC; }

int rt_group_can_attach(struct task_group *tg, struct task_struct *p)
{
	// A real-time task in a group without runtime would not get to run, so it is refused; other
	// tasks may join.
	return !(rt_prio(p->effective_prio) && tg->rt_bandwidth.runtime == 0);
}

// ---- Settings ----

static DEFINE_MUTEX(rt_handler_mutex);
static DEFINE_MUTEX(rr_handler_mutex);

int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rt_handler_mutex);
	// The proc handler writes straight into the settings, so both old values are kept for the undo
	// path.
	unsigned int old_period = sysctl_sched_rt_period;
	int old_runtime = sysctl_sched_rt_runtime;

	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		goto out;
	{
		int runtime = sysctl_sched_rt_runtime;
		u64 period_ns = global_rt_period(), runtime_ns = global_rt_runtime();
		// Unlimited is tested first, because -1 cast to u64 would exceed any period. A runtime of
		// 1200000 against a period of 1000000 is refused.
		if (runtime != -1 && ((u64)runtime > sysctl_sched_rt_period || runtime_ns > RT_MAX_RUNTIME)) {
			ret = -EINVAL;
			goto undo;
		}
		ret = deadline_global_validate(period_ns, runtime_ns);
		if (ret)
			goto undo;
		// The root group follows the global setting.
		mutex_lock(&rt_constraints_mutex);
		// The walk's global limit already reflects the new settings, as the proc handler has
		// stored them; only the groups' budgets are still the old ones.
		ret = rt_group_schedulable(&root_task_group, &root_task_group, period_ns, runtime_ns);
		mutex_unlock(&rt_constraints_mutex);
		if (ret)
			goto undo;

		unsigned long flags;
		// Past this point nothing can fail, so the default, the root group and its queue change
		// together.
		local_irq_save(flags);
		rt_default_budget.period = (s64)period_ns;
		rt_default_budget.runtime = runtime_ns;
		root_task_group.rt_bandwidth.period = (s64)period_ns;
		root_task_group.rt_bandwidth.runtime = runtime_ns;
		runqueue.rt_queue.runtime = runtime_ns;
		local_irq_restore(flags);
		deadline_global_apply();
		goto out;
	}
undo:
	// Either file may have been written, so both values are restored.
	sysctl_sched_rt_period = old_period;
	sysctl_sched_rt_runtime = old_runtime;
out:
	mutex_unlock(&rt_handler_mutex);
	return ret;
}

int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rr_handler_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		if (sysctl_sched_rr_timeslice <= 0) {
			sched_rr_timeslice = 10;
			sysctl_sched_rr_timeslice = 100;
		} else {
			// Rounds up so that a short slice never becomes zero ticks: at 100 Hz, 15 ms gives
			// (1500 + 999) / 1000 = 2 and 1 ms gives 1.
			sched_rr_timeslice = (unsigned int)(((u64)sysctl_sched_rr_timeslice * HZ + 999) / 1000);
		}
	}
	mutex_unlock(&rr_handler_mutex);
	return ret;
}

static const int rt_period_min = 1;
static const int rt_runtime_min = -1;

// The period and runtime entries share one handler because each is valid only in relation to the
// other. The time slice needs no bounds, as its handler turns zero or less into the default.
struct ctl_table sched_rt_sysctls[3] = {
	{
		.procname = "sched_rt_period_us",
		.data = &sysctl_sched_rt_period,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.type = 0,
		.proc_handler = sched_rt_handler,
		.poll = nullptr,
		.extra1 = (void *)&rt_period_min,
		.extra2 = SYSCTL_INT_MAX,
	},
	{
		.procname = "sched_rt_runtime_us",
		.data = &sysctl_sched_rt_runtime,
		.maxlen = sizeof(int),
		.mode = 0644,
		.type = 0,
		.proc_handler = sched_rt_handler,
		.poll = nullptr,
		.extra1 = (void *)&rt_runtime_min,
		.extra2 = SYSCTL_INT_MAX,
	},
	{
		.procname = "sched_rr_timeslice_ms",
		.data = &sysctl_sched_rr_timeslice,
		.maxlen = sizeof(int),
		.mode = 0644,
		.type = 0,
		.proc_handler = sched_rr_handler,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
};

static int sched_rt_sysctl_init(void)
{
	register_sysctl_sz("kernel", sched_rt_sysctls, ARRAY_SIZE(sched_rt_sysctls));
	return 0;
}
late_initcall(sched_rt_sysctl_init);

// ---- Groups ----

int rt_group_alloc(struct task_group *tg, struct task_group *parent)
{
	// Returns 1 on success and 0 on failure. Arrays allocated before a failure stay attached to
	// the group for rt_group_free to release.
	tg->rt_queues = (struct rt_queue **)kzalloc(sizeof(*tg->rt_queues), GFP_KERNEL);
	if (!tg->rt_queues)
		return 0;
	tg->rt_entities = (struct rt_entity **)kzalloc(sizeof(*tg->rt_entities), GFP_KERNEL);
	if (!tg->rt_entities)
		return 0;
	// A new group may run no real-time task until it is given runtime.
	rt_budget_init(&tg->rt_bandwidth, global_rt_period(), 0);

	struct rt_queue *q = (struct rt_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
	if (!q)
		return 0;
	struct rt_entity *se = (struct rt_entity *)kzalloc(sizeof(*se), GFP_KERNEL);
	if (!se) {
		// Freed here because the group does not point to the queue until rt_group_link, so
		// rt_group_free would not find it.
		kfree(q);
		return 0;
	}
	rt_queue_init(q);
	q->runtime = 0;
	rt_group_link(tg, q, se, parent->rt_entities[0]);
	return 1;
}

void rt_group_unregister(struct task_group *tg)
{
	// The entity is linked last in rt_group_alloc, so its presence shows that the timer was
	// initialised. Cancel before freeing, because the timer callback uses the group's queue.
	if (tg->rt_entities && tg->rt_entities[0])
		hrtimer_cancel(&tg->rt_bandwidth.period_timer);
}

void rt_group_free(struct task_group *tg)
{
	// The arrays may be missing after a partial allocation; what they point to has to be freed
	// before they are.
	if (tg->rt_queues)
		kfree(tg->rt_queues[0]);
	if (tg->rt_entities)
		kfree(tg->rt_entities[0]);
	kfree(tg->rt_queues);
	kfree(tg->rt_entities);
}
