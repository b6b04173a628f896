// CFS bandwidth control: a group's quota per period lives in its pool; the
// group's queue draws runtime from it in slices and spends it as its
// entities run. A queue whose runtime is spent while the pool is empty is
// throttled: its group entity leaves the parent queue until the period
// timer refills the pool and hands runtime back. A slack timer passes
// runtime that idle queues returned on to throttled ones early.
#include "sched.h"

#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/random.h>

// What a queue keeps of its runtime when it goes idle.
#define CFS_MIN_RUNTIME_KEPT_NS 1000000LL
// Runtime returned within this delay is handed out by a single slack run, because slack_started
// stops a second start.
#define CFS_SLACK_DELAY_NS 5000000LL
// No slack timer when the period ends within the delay plus 2 ms.
#define CFS_SLACK_MIN_LEFT_NS (CFS_SLACK_DELAY_NS + 2000000LL)
#define CFS_SLACK_GIVE_UP_NS 2000000LL

// The cast widens the value before the multiplication; the default setting of 5000 us gives
// 5,000,000 ns.
static u64 bandwidth_slice_ns(void) { return (u64)sysctl_sched_cfs_bandwidth_slice * NSEC_PER_USEC; }

// A new pool is unlimited until a quota is set. The period_active and idle flags and the snapshot
// are not set here, so the memory must arrive zeroed.
void cfs_bandwidth_pool_init(struct cfs_bandwidth_pool *pool, struct cfs_bandwidth_pool *parent)
{
	pool->runtime = 0;
	pool->quota = RUNTIME_INF;
	pool->period = CFS_DEFAULT_PERIOD_NS;
	pool->burst = 0;
	pool->hierarchical_quota = parent ? parent->hierarchical_quota : (s64)RUNTIME_INF;
	INIT_LIST_HEAD(&pool->throttled_queues);
	hrtimer_init(&pool->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD);
	pool->period_timer.function = sched_cfs_period_timer;
	// Spread over one period, so that groups' timers interleave.
	hrtimer_set_expires(&pool->period_timer, (ktime_t)get_random_u32_below((u32)pool->period));
	hrtimer_init(&pool->slack_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
	pool->slack_timer.function = cfs_slack_timer;
	pool->slack_started = 0;
}

void cfs_bandwidth_start_timer(struct cfs_bandwidth_pool *pool)
{
	// Once active, the timer rearms itself until a step finds the pool idle, so repeated calls
	// from assign_runtime cost only this test.
	if (pool->period_active)
		return;
	pool->period_active = 1;
	// A stopped timer holds an old expiry. Forwarding moves it past now in whole periods, which
	// keeps the pool's phase.
	hrtimer_forward(&pool->period_timer, hrtimer_cb_get_time(&pool->period_timer), (ktime_t)pool->period);
	hrtimer_start_expires(&pool->period_timer, HRTIMER_MODE_ABS_PINNED_HARD);
}

// Both callbacks reach the pool through container_of, so this must run before the pool's memory
// goes away. It leaves period_active as it was, so a later cfs_bandwidth_start_timer may do
// nothing.
void cfs_bandwidth_stop_timers(struct cfs_bandwidth_pool *pool)
{
	hrtimer_cancel(&pool->period_timer);
	hrtimer_cancel(&pool->slack_timer);
}

void cfs_bandwidth_refill(struct cfs_bandwidth_pool *pool)
{
	if (pool->quota == RUNTIME_INF)
		return;
	// With a quota of 10 ms, a burst of 5 ms and a snapshot of 15 ms, a pool with 2 ms left has
	// spent 13 ms. It rises to 12 ms, and the 3 ms missing from the snapshot are counted as burst.
	pool->runtime += pool->quota;
	// More than a quota was spent since the last refill: burst runtime was used.
	s64 over = (s64)(pool->runtime_snapshot - pool->runtime);
	if (over > 0) {
		pool->burst_time += (u64)over;
		pool->nr_bursts++;
	}
	// Unspent runtime carries over only up to the burst allowance; with a burst of 0 nothing above
	// one quota is kept.
	pool->runtime = min(pool->runtime, pool->quota + pool->burst);
	pool->runtime_snapshot = pool->runtime;
}

// Tops the queue's runtime up towards target from the pool.
static void assign_runtime(struct cfs_bandwidth_pool *pool, struct fair_queue *q, u64 target)
{
	// The debt is paid as well: at -2 ms with a target of 5 ms the queue wants 7 ms. If the pool
	// holds only 4 ms, it ends at 2 ms.
	u64 wanted = (u64)((s64)target - q->runtime_remaining), amount = 0;
	if (pool->quota == RUNTIME_INF) {
		amount = wanted;
	} else {
		cfs_bandwidth_start_timer(pool);
		if (pool->runtime) {
			amount = min(pool->runtime, wanted);
			pool->runtime -= amount;
			// Drawing runtime marks the pool as used, which keeps period_step from stopping the
			// timer at the next period.
			pool->idle = 0;
		}
	}
	q->runtime_remaining += (s64)amount;
}

void cfs_queue_account_runtime(struct fair_queue *q, u64 delta)
{
	q->runtime_remaining -= (s64)delta;
	// A throttled queue still goes into debt here but draws nothing; distribute_runtime settles
	// that debt later.
	if (q->runtime_remaining > 0 || q->throttled)
		return;
	assign_runtime(queue_pool(q), q, bandwidth_slice_ns());
	// The put of the running entity throttles the queue.
	if (q->runtime_remaining <= 0 && q->curr_entity)
		resched_current(q->owner);
}

// True means that the queue must not run. A queue out of runtime gets one last try at the pool
// inside cfs_queue_throttle.
bool cfs_queue_check_throttle(struct fair_queue *q)
{
	if (!q->bandwidth_on || q->runtime_remaining > 0)
		return false;
	if (q->throttled)
		return true;
	return cfs_queue_throttle(q);
}

void cfs_queue_enqueue_check(struct fair_queue *q)
{
	if (q->bandwidth_on && !q->curr_entity && !q->throttled) {
		// A delta of 0 charges nothing and serves only to draw a slice when the runtime is spent.
		cfs_queue_account_runtime(q, 0);
		if (q->runtime_remaining <= 0)
			cfs_queue_throttle(q);
	}
	if (q->throttle_count) {
		u64 now = q->owner->clock_ns;
		// A queue throttled while empty has no start stamp, so its throttled time begins with the
		// first entity that arrives.
		if (q->throttled && !q->throttled_since)
			q->throttled_since = now;
		if (!q->throttled_self_since)
			q->throttled_self_since = now;
	}
}

static void slack_timer_start(struct cfs_bandwidth_pool *pool)
{
	struct hrtimer *period = &pool->period_timer;
	if (hrtimer_callback_running(period))
		return;
	// The slack run would come too close to the refill: with 6 ms left, less than the required 7
	// ms, the period timer does the work instead.
	if (hrtimer_get_expires(period) - hrtimer_cb_get_time(period) < CFS_SLACK_MIN_LEFT_NS)
		return;
	if (pool->slack_started)
		return;
	pool->slack_started = 1;
	hrtimer_start(&pool->slack_timer, CFS_SLACK_DELAY_NS, HRTIMER_MODE_REL_HARD_SCHED);
}

void cfs_queue_return_runtime(struct fair_queue *q)
{
	// A queue holding 3.5 ms gives back 2.5 ms and keeps 1 ms, so a quick wake-up need not go to
	// the pool.
	s64 slack = q->runtime_remaining - CFS_MIN_RUNTIME_KEPT_NS;
	if (slack <= 0)
		return;
	struct cfs_bandwidth_pool *pool = queue_pool(q);
	if (pool->quota != RUNTIME_INF) {
		pool->runtime += (u64)slack;
		if (pool->runtime > bandwidth_slice_ns() && !list_empty(&pool->throttled_queues))
			slack_timer_start(pool);
	}
	q->runtime_remaining -= slack;
}

static int throttle_down(struct task_group *tg, void *data)
{
	(void)data;
	struct fair_queue *q = tg->queues[0];
	// Only the step from 0 to 1 starts the clock. The count nests, so a queue below two throttled
	// groups holds 2 and is free only after both are released.
	if (!q->throttle_count && q->nr_queued)
		q->throttled_self_since = q->owner->clock_ns;
	q->throttle_count++;
	return 0;
}

static int unthrottle_up(struct task_group *tg, void *data)
{
	(void)data;
	struct fair_queue *q = tg->queues[0];
	if (!--q->throttle_count && q->throttled_self_since) {
		q->throttled_self_ns += q->owner->clock_ns - q->throttled_self_since;
		q->throttled_self_since = 0;
	}
	return 0;
}

bool cfs_queue_throttle(struct fair_queue *q)
{
	struct cfs_bandwidth_pool *pool = queue_pool(q);
	struct run_queue *rq = q->owner;

	// Asks for just enough to reach 1 ns: a queue at -3 wants 4. The pool may have gained runtime
	// since the last draw, and then no throttling is needed.
	assign_runtime(pool, q, 1);
	if (q->runtime_remaining > 0)
		return false;
	list_add_tail_rcu(&q->throttled_link, &pool->throttled_queues);
	walk_task_groups(q->group, throttle_down, task_group_nop, nullptr);

	u32 n = q->nr_tasks, idle = q->nr_idle_tasks;
	struct fair_entity *se = q->group->entities[0];
	bool dequeuing = true;
	for (; se; se = se->parent) {
		// An entity already off its queue means that the levels above no longer count these tasks,
		// so the run-queue total must not be reduced again.
		if (!se->on_queue)
			goto done;
		struct fair_queue *parent_q = se->queue;
		if (dequeuing)
			fair_dequeue_entity(parent_q, se, DEQUEUE_SLEEP);
		// Below an idle group all tasks count as idle for the levels above, whatever their own
		// policy.
		if (se->owned_queue->is_idle)
			idle = n;
		parent_q->nr_tasks -= n;
		parent_q->nr_idle_tasks -= idle;
		// Others still run here: the levels above only count.
		if (parent_q->weight)
			dequeuing = false;
	}
	rq->runnable_count -= n;
done:
	q->throttled = 1;
	if (q->nr_queued)
		q->throttled_since = rq->clock_ns;
	return true;
}

void cfs_queue_unthrottle(struct fair_queue *q)
{
	struct cfs_bandwidth_pool *pool = queue_pool(q);
	struct run_queue *rq = q->owner;

	q->throttled = 0;
	// The clock must be fresh before the throttled time is measured, here and in unthrottle_up.
	run_queue_clock_update(rq);
	if (q->throttled_since) {
		pool->throttled_time += rq->clock_ns - q->throttled_since;
		q->throttled_since = 0;
	}
	list_del_rcu(&q->throttled_link);
	INIT_LIST_HEAD(&q->throttled_link);
	walk_task_groups(q->group, task_group_nop, unthrottle_up, nullptr);
	// Nothing is queued, so there is no entity to put back and no count to raise.
	if (!q->weight)
		return;

	u32 n = q->nr_tasks, idle = q->nr_idle_tasks;
	struct fair_entity *se = q->group->entities[0];
	bool enqueuing = true;
	for (; se; se = se->parent) {
		struct fair_queue *parent_q = se->queue;
		// The first ancestor still queued was kept there by other entities; from here up only the
		// counts change.
		if (enqueuing && se->on_queue)
			enqueuing = false;
		if (enqueuing)
			fair_enqueue_entity(parent_q, se, ENQUEUE_WAKEUP);
		if (se->owned_queue->is_idle)
			idle = n;
		parent_q->nr_tasks += n;
		parent_q->nr_idle_tasks += idle;
		// This ancestor is itself throttled, so the tasks stay out of the totals above it. Its own
		// unthrottle adds them through its nr_tasks.
		if (parent_q->throttled)
			goto out;
	}
	rq->runnable_count += n;
out:
	if (rq->current_task == rq->idle_task && rq->fair_queue.nr_queued)
		resched_current(rq);
}

// Hands the pool's runtime to its throttled queues; true while one stays throttled.
static bool distribute_runtime(struct cfs_bandwidth_pool *pool)
{
	bool throttled = false;
	struct fair_queue *q, *ready = nullptr;
	unsigned long flags;

	rcu_read_lock();
	list_for_each_entry_rcu(q, &pool->throttled_queues, throttled_link) {
		if (!pool->runtime) {
			throttled = true;
			break;
		}
		local_irq_save(flags);
		if (q->throttled) {
			// Gives just enough to leave the queue at 1 ns: a debt of 300 ns takes 301. Further
			// runtime is drawn by slices once it runs.
			u64 give = min((u64)(1 - q->runtime_remaining), pool->runtime);
			pool->runtime -= give;
			q->runtime_remaining += (s64)give;
			if (q->runtime_remaining > 0)
				ready = q;
			else
				throttled = true;
		}
		local_irq_restore(flags);
	}
	rcu_read_unlock();

	local_irq_save(flags);
	// Unthrottling waits until the walk is over because it unlinks the queue from the list being
	// walked.
	if (ready && ready->throttled)
		cfs_queue_unthrottle(ready);
	local_irq_restore(flags);
	return throttled;
}

// One period step over overrun periods; 1 when the timer may stop.
static int period_step(struct cfs_bandwidth_pool *pool, u64 overrun, unsigned long flags)
{
	if (pool->quota == RUNTIME_INF)
		return 1;
	bool throttled = !list_empty(&pool->throttled_queues);
	// The statistics count each elapsed period, but the refill below adds one quota however many
	// were missed.
	pool->nr_periods += (s32)overrun;
	cfs_bandwidth_refill(pool);
	// A whole period passed without a draw and nobody waits, so the timer can stop; the next draw
	// starts it again.
	if (pool->idle && !throttled)
		return 1;
	if (!throttled) {
		// Presumed idle until a queue asks for runtime.
		pool->idle = 1;
		return 0;
	}
	pool->nr_throttled += (s32)overrun;
	// A pass that leaves a queue throttled has emptied the pool, so the loop ends. Interrupts are
	// restored around it because distribute_runtime masks them itself.
	while (throttled && pool->runtime > 0) {
		local_irq_restore(flags);
		throttled = distribute_runtime(pool);
		local_irq_save(flags);
	}
	pool->idle = 0;
	return 0;
}

static DEFINE_RATELIMIT_STATE(period_scale_rs, 500, 10);
static DEFINE_RATELIMIT_STATE(period_noscale_rs, 500, 10);

// A callback that had to forward more than three times is starved by its period.
static void period_scale_up(struct cfs_bandwidth_pool *pool)
{
	s64 old = pool->period, period = 2 * old;
	if (period < (s64)CFS_MAX_PERIOD_NS) {
		// Quota and burst double with the period, so the group's share stays equal: 0.5 ms in 1 ms
		// becomes 1 ms in 2 ms.
		pool->period = period;
		pool->quota *= 2;
		pool->burst *= 2;
		if (__ratelimit(&period_scale_rs))
			printk_sched_deferred(KERN_WARNING "cfs_period_timer[cpu%d]: period too short, scaling up "
							   "(new cfs_period_us = %lld, cfs_quota_us = %lld)\n",
					      0, (long long)(period / 1000), (long long)(pool->quota / 1000));
	} else if (__ratelimit(&period_noscale_rs)) {
		printk_sched_deferred(KERN_WARNING "cfs_period_timer[cpu%d]: period too short, but cannot scale up "
						   "without losing precision (cfs_period_us = %lld, cfs_quota_us = %lld)\n",
				      0, (long long)(old / 1000), (long long)(pool->quota / 1000));
	}
}

enum hrtimer_restart sched_cfs_period_timer(struct hrtimer *timer)
{
	struct cfs_bandwidth_pool *pool = container_of(timer, struct cfs_bandwidth_pool, period_timer);
	unsigned long flags;
	int idle = 0, count = 0;

	local_irq_save(flags);
	for (;;) {
		// Handling a step takes time, so the loop repeats until the expiry lies in the future and
		// no period is left over.
		u64 overrun = hrtimer_forward(timer, hrtimer_cb_get_time(timer), (ktime_t)pool->period);
		if (!overrun)
			break;
		idle = period_step(pool, overrun, flags);
		if (++count > 3) {
			period_scale_up(pool);
			count = 0;
		}
	}
	// Cleared with interrupts still masked, so that a later draw finds the timer inactive and
	// starts it again.
	if (idle)
		pool->period_active = 0;
	local_irq_restore(flags);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

enum hrtimer_restart cfs_slack_timer(struct hrtimer *timer)
{
	struct cfs_bandwidth_pool *pool = container_of(timer, struct cfs_bandwidth_pool, slack_timer);
	struct hrtimer *period = &pool->period_timer;
	unsigned long flags;

	local_irq_save(flags);
	// Cleared before the early return too, or no later return of runtime could start the slack
	// timer again.
	pool->slack_started = 0;
	if (hrtimer_callback_running(period) ||
	    hrtimer_get_expires(period) - hrtimer_cb_get_time(period) < CFS_SLACK_GIVE_UP_NS) {
		local_irq_restore(flags);
		return HRTIMER_NORESTART;
	}
	// Up to one slice stays in the pool for queues that are still running.
	bool take = pool->quota != RUNTIME_INF && pool->runtime > bandwidth_slice_ns();
	local_irq_restore(flags);
	if (take)
		distribute_runtime(pool);
	return HRTIMER_NORESTART;
}
