// The fair class: earliest eligible virtual deadline first. Every queued
// entity has a virtual runtime (execution time divided by its weight) and a
// virtual deadline one weighted slice beyond the start of its slice; among
// the entities not ahead of the queue's weighted average (the eligible
// ones), the earliest deadline runs. A task group is one entity in its
// parent's queue that owns a queue of its own, so most operations walk from
// a task's entity up to the run queue's root queue.
//
// Virtual times are compared through signed differences: every queue starts
// just below wrap-around.
#include "sched.h"

#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/math64.h>
#include <zelvo/bitops.h>
#include <zelvo/rbtree_augmented.h>
#include <zelvo/slab.h>
#include <zelvo/mutex.h>
#include <zelvo/sched/signal.h>

u64 base_slice_ns = 700000ULL;

#define for_each_entity(se) for (; se; se = se->parent)

static inline struct fair_entity *fair_entity_of(struct rb_node *node)
{
	return rb_entry(node, struct fair_entity, tree_node);
}

// ---- Weighted time ----

u64 weighted_delta(u64 delta, struct fair_entity *se)
{
	if (se->weight == NICE_0_WEIGHT)
		return delta;
	if (!se->inverse_weight)
		se->inverse_weight = se->weight ? 0xFFFFFFFFu / se->weight : 0xFFFFFFFFu;

	u64 factor = (u64)NICE_0_WEIGHT * se->inverse_weight;
	unsigned int shift = 32;
	u32 high = (u32)(factor >> 32);
	if (high) {
		unsigned int n = (unsigned int)fls(high);
		factor >>= n;
		shift -= n;
	}
	return mul_u64_u32_shr(delta, (u32)factor, shift);
}

static inline s64 entity_key(const struct fair_queue *q, const struct fair_entity *se)
{
	return (s64)(se->virtual_runtime - q->min_virtual_runtime);
}

static inline bool entity_is_idle(const struct fair_entity *se)
{
	if (fair_entity_is_task(se))
		return fair_task_of(const_cast<struct fair_entity *>(se))->policy == SCHED_IDLE;
	return se->owned_queue->is_idle > 0;
}

// Weighted key sum and weight of the queue, the running entity included.
static void queue_load(const struct fair_queue *q, s64 *avg, s64 *load)
{
	*avg = q->key_sum;
	*load = (s32)q->key_weight;
	const struct fair_entity *curr = q->curr_entity;
	if (curr && curr->on_queue) {
		*avg += entity_key(q, curr) * (s64)curr->weight;
		*load += curr->weight;
	}
}

u64 average_virtual_runtime(struct fair_queue *q)
{
	s64 avg, load;
	queue_load(q, &avg, &load);
	if (load) {
		// Floor towards minus infinity.
		if (avg < 0)
			avg -= load - 1;
		avg = div_s64(avg, (s32)load);
	}
	return q->min_virtual_runtime + (u64)avg;
}

// lag >= 0 without a division: the key scaled by the load against the key sum.
bool entity_is_eligible(struct fair_queue *q, struct fair_entity *se)
{
	s64 avg, load;
	queue_load(q, &avg, &load);
	return avg >= entity_key(q, se) * load;
}

static void update_min_virtual_runtime(struct fair_queue *q)
{
	u64 candidate = q->min_virtual_runtime;
	bool counted = false;
	struct fair_entity *curr = q->curr_entity;
	if (curr && curr->on_queue) {
		candidate = curr->virtual_runtime;
		counted = true;
	}
	struct rb_node *leftmost = rb_first_cached(&q->timeline);
	if (leftmost) {
		u64 vr = fair_entity_of(leftmost)->virtual_runtime;
		if (!counted || (s64)(vr - candidate) < 0)
			candidate = vr;
	}
	s64 delta = (s64)(candidate - q->min_virtual_runtime);
	if (delta > 0) {
		q->key_sum -= (s64)q->key_weight * delta;
		q->min_virtual_runtime = candidate;
	}
}

// ---- The timeline, augmented by the subtree's smallest deadline ----

static inline u64 compute_min_deadline(struct fair_entity *se)
{
	u64 min = se->virtual_deadline;
	struct rb_node *children[2] = {se->tree_node.left, se->tree_node.right};
	for (struct rb_node *child : children) {
		if (!child)
			continue;
		u64 m = fair_entity_of(child)->min_virtual_deadline;
		if ((s64)(m - min) < 0)
			min = m;
	}
	return min;
}

RB_DECLARE_CALLBACKS(static, min_deadline_cb, struct fair_entity, tree_node, min_virtual_deadline,
		     compute_min_deadline)

static void timeline_insert(struct fair_queue *q, struct fair_entity *se)
{
	q->key_sum += entity_key(q, se) * (s64)se->weight;
	q->key_weight += se->weight;
	se->min_virtual_deadline = se->virtual_deadline;

	struct rb_node **link = &q->timeline.root.node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		// Equal keys go right, after the existing ones.
		if ((s64)(se->virtual_runtime - fair_entity_of(parent)->virtual_runtime) < 0) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&se->tree_node, parent, link);
	if (parent)
		min_deadline_cb_propagate(parent, nullptr);
	rb_insert_augmented_cached(&se->tree_node, &q->timeline, leftmost, &min_deadline_cb);
}

static void timeline_remove(struct fair_queue *q, struct fair_entity *se)
{
	rb_erase_augmented_cached(&se->tree_node, &q->timeline, &min_deadline_cb);
	q->key_sum -= entity_key(q, se) * (s64)se->weight;
	q->key_weight -= se->weight;
}

// ---- Picking ----

struct fair_entity *eevdf_pick(struct fair_queue *q)
{
	struct fair_entity *curr = q->curr_entity;
	if (curr && (!curr->on_queue || !entity_is_eligible(q, curr)))
		curr = nullptr;
	struct fair_entity *best = curr, *best_left = nullptr;

	// Run to parity: the running entity keeps the processor until its slice ends.
	if (curr && curr->lag == (s64)curr->virtual_deadline)
		return curr;

	struct rb_node *node = q->timeline.root.node;
	while (node) {
		struct fair_entity *se = fair_entity_of(node);
		if (!entity_is_eligible(q, se)) {
			node = node->left;
			continue;
		}
		if (!best || (s64)(best->virtual_deadline - se->virtual_deadline) > 0)
			best = se;
		// A left subtree of an eligible entity is eligible throughout.
		if (node->left) {
			struct fair_entity *left = fair_entity_of(node->left);
			if (!best_left || (s64)(best_left->min_virtual_deadline - left->min_virtual_deadline) > 0)
				best_left = left;
			if (left->min_virtual_deadline == se->min_virtual_deadline)
				break;
		}
		if (se->virtual_deadline == se->min_virtual_deadline)
			break;
		node = node->right;
	}

	if (!best_left || (s64)(best_left->min_virtual_deadline - best->virtual_deadline) > 0)
		return best;

	// The best deadline lies in best_left's subtree: follow its minimum down.
	node = &best_left->tree_node;
	while (node) {
		struct fair_entity *se = fair_entity_of(node);
		if (se->virtual_deadline == se->min_virtual_deadline)
			return se;
		if (node->left && fair_entity_of(node->left)->min_virtual_deadline == se->min_virtual_deadline)
			node = node->left;
		else
			node = node->right;
	}
	return nullptr;
}

static struct fair_entity *pick_with_fallback(struct fair_queue *q)
{
	struct fair_entity *se = eevdf_pick(q);
	struct rb_node *leftmost = rb_first_cached(&q->timeline);
	if (!se && leftmost) {
		pr_err("EEVDF scheduling fail, picking leftmost\n");
		se = fair_entity_of(leftmost);
	}
	return se;
}

// ---- Charging, placement, queueing of one entity ----

void fair_update_curr(struct fair_queue *q)
{
	struct fair_entity *curr = q->curr_entity;
	if (!curr)
		return;
	u64 now = q->owner->task_clock_ns;
	s64 delta = (s64)(now - curr->exec_start_ns);
	if (delta <= 0)
		return;

	curr->exec_start_ns = now;
	curr->total_runtime_ns += (u64)delta;
	curr->virtual_runtime += weighted_delta((u64)delta, curr);

	// The slice is used up: a new one, and the others get their turn.
	if ((s64)(curr->virtual_runtime - curr->virtual_deadline) >= 0) {
		curr->slice_ns = base_slice_ns;
		curr->virtual_deadline = curr->virtual_runtime + weighted_delta(curr->slice_ns, curr);
		if (q->nr_queued > 1)
			resched_current(q->owner);
	}
	update_min_virtual_runtime(q);

	if (fair_entity_is_task(curr)) {
		struct task_struct *p = fair_task_of(curr);
		struct signal_struct *sig = p->signal;
		if (sig && READ_ONCE(sig->cpu_timers.timers_active))
			atomic64_add((s64)delta, &sig->group_runtime);
		cpu_acct_charge(p, (u64)delta);
		cgroup_account_runtime(p, (u64)delta);
	}
	if (q->bandwidth_on)
		cfs_queue_account_runtime(q, (u64)delta);
}

void fair_place_entity(struct fair_queue *q, struct fair_entity *se, int flags)
{
	u64 vruntime = average_virtual_runtime(q);
	s64 lag = 0;

	se->slice_ns = base_slice_ns;
	u64 vslice = weighted_delta(se->slice_ns, se);

	// Keep the lag the entity had: placing it into the queue would dilute it
	// by the entity's own weight, so it is inflated by that much first.
	if (q->nr_queued) {
		lag = se->lag;
		s64 load = (s64)q->key_weight;
		struct fair_entity *curr = q->curr_entity;
		if (curr && curr->on_queue)
			load += curr->weight;
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = div64_s64(lag * (load + (s64)se->weight), load);
	}

	se->virtual_runtime = vruntime - (u64)lag;
	if (flags & ENQUEUE_INITIAL)
		vslice /= 2;
	se->virtual_deadline = se->virtual_runtime + vslice;
}

static s64 lag_limit(struct fair_entity *se)
{
	u64 span = 2 * se->slice_ns;
	if (span < TICK_NSEC_SCHED)
		span = TICK_NSEC_SCHED;
	return (s64)weighted_delta(span, se);
}

static s64 clamp_lag(s64 lag, struct fair_entity *se)
{
	s64 limit = lag_limit(se);
	return clamp(lag, -limit, limit);
}

static void update_entity_lag(struct fair_queue *q, struct fair_entity *se)
{
	se->lag = clamp_lag((s64)(average_virtual_runtime(q) - se->virtual_runtime), se);
}

static void account_enqueue(struct fair_queue *q, struct fair_entity *se)
{
	q->weight += se->weight;
	q->inverse_weight = 0;
	q->nr_queued++;
	if (entity_is_idle(se))
		q->nr_idle_queued++;
}

static void account_dequeue(struct fair_queue *q, struct fair_entity *se)
{
	q->weight -= se->weight;
	q->inverse_weight = 0;
	q->nr_queued--;
	if (entity_is_idle(se))
		q->nr_idle_queued--;
}

// A group entity takes its group's shares, unless its hierarchy is throttled.
static void group_weight_refresh(struct fair_entity *se)
{
	struct fair_queue *own = se->owned_queue;
	if (!own || own->throttle_count || se->weight == own->group->shares)
		return;
	fair_reweight_entity(se->queue, se, own->group->shares);
}

void fair_enqueue_entity(struct fair_queue *q, struct fair_entity *se, int flags)
{
	bool running = q->curr_entity == se;
	if (running)
		fair_place_entity(q, se, flags);
	fair_update_curr(q);
	if (!fair_entity_is_task(se))
		group_weight_refresh(se);
	if (!running)
		fair_place_entity(q, se, flags);
	account_enqueue(q, se);
	if (!running)
		timeline_insert(q, se);
	se->on_queue = 1;
	if (q->nr_queued == 1)
		cfs_queue_enqueue_check(q);
}

void fair_dequeue_entity(struct fair_queue *q, struct fair_entity *se, int flags)
{
	fair_update_curr(q);
	update_entity_lag(q, se);
	if (se != q->curr_entity)
		timeline_remove(q, se);
	se->on_queue = 0;
	account_dequeue(q, se);
	if (!q->nr_queued && q->bandwidth_on)
		cfs_queue_return_runtime(q);
	if (!fair_entity_is_task(se))
		group_weight_refresh(se);
	// A save for a change puts the entity straight back: the base stays.
	if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
		update_min_virtual_runtime(q);
}

void fair_set_running(struct fair_queue *q, struct fair_entity *se)
{
	if (se->on_queue) {
		timeline_remove(q, se);
		// The pick-time marker of run to parity.
		se->lag = (s64)se->virtual_deadline;
	}
	se->exec_start_ns = q->owner->task_clock_ns;
	q->curr_entity = se;
}

void fair_put_back(struct fair_queue *q, struct fair_entity *se)
{
	if (se->on_queue)
		fair_update_curr(q);
	// Spent quota throttles the queue here; the entity itself stays queued in it.
	cfs_queue_check_throttle(q);
	if (se->on_queue)
		timeline_insert(q, se);
	q->curr_entity = nullptr;
}

void fair_reweight_entity(struct fair_queue *q, struct fair_entity *se, u32 weight)
{
	u32 old = se->weight;
	u64 avg = 0;
	bool running = q->curr_entity == se;

	if (se->on_queue) {
		fair_update_curr(q);
		avg = average_virtual_runtime(q);
		if (!running)
			timeline_remove(q, se);
		q->weight -= se->weight;
		q->inverse_weight = 0;
	}

	// Keep the lag and the distance to the deadline in real time: scale both
	// by old / new weight.
	if (se->on_queue) {
		if (avg != se->virtual_runtime) {
			s64 lag = clamp_lag((s64)(avg - se->virtual_runtime), se);
			lag = div64_s64(lag * (s64)old, (s64)weight);
			se->virtual_runtime = avg - (u64)lag;
		}
		s64 to_deadline = div64_s64((s64)(se->virtual_deadline - avg) * (s64)old, (s64)weight);
		se->virtual_deadline = avg + (u64)to_deadline;
	} else {
		se->lag = div64_s64(se->lag * (s64)old, (s64)weight);
	}

	se->weight = weight;
	se->inverse_weight = 0;

	if (se->on_queue) {
		q->weight += weight;
		q->inverse_weight = 0;
		if (!running)
			timeline_insert(q, se);
		update_min_virtual_runtime(q);
	}
}

// ---- The class ----

// Counts a task coming (+1) or going (-1) at one level; an idle queue makes
// the task count as idle above it. True when the queue is throttled: the
// levels above do not see the task.
static bool count_task_at(struct fair_queue *q, int delta, int *idle)
{
	q->nr_tasks += delta;
	q->nr_idle_tasks += delta * *idle;
	if (q->is_idle)
		*idle = 1;
	return q->throttled;
}

void fair_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags)
{
	struct fair_entity *se = &p->fair_entity;
	int idle = p->policy == SCHED_IDLE;

	for_each_entity(se) {
		if (se->on_queue)
			break;
		fair_enqueue_entity(se->queue, se, flags);
		if (count_task_at(se->queue, 1, &idle))
			return;
		flags = ENQUEUE_WAKEUP;
	}
	for_each_entity(se) {
		group_weight_refresh(se);
		if (count_task_at(se->queue, 1, &idle))
			return;
	}
	rq->runnable_count++;
}

void fair_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags)
{
	struct fair_entity *se = &p->fair_entity;
	int idle = p->policy == SCHED_IDLE;

	while (se) {
		struct fair_queue *q = se->queue;
		fair_dequeue_entity(q, se, flags);
		if (count_task_at(q, -1, &idle))
			return;
		se = se->parent;
		// Others are still queued here: the levels above only count.
		if (q->weight)
			break;
		flags |= DEQUEUE_SLEEP;
	}
	for_each_entity(se) {
		group_weight_refresh(se);
		if (count_task_at(se->queue, -1, &idle))
			return;
	}
	rq->runnable_count--;
}

void fair_yield_task(struct run_queue *rq)
{
	if (rq->runnable_count == 1)
		return;
	struct fair_entity *se = &rq->current_task->fair_entity;
	run_queue_clock_update(rq);
	fair_update_curr(se->queue);
	rq->clock_flags |= RQCF_REQ_SKIP;
	se->virtual_deadline += weighted_delta(se->slice_ns, se);
}

bool fair_yield_to_task(struct run_queue *rq, struct task_struct *p)
{
	struct fair_entity *se = &p->fair_entity;
	if (!se->on_queue || se->queue->throttle_count)
		return false;
	fair_yield_task(rq);
	return true;
}

void fair_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags)
{
	(void)wake_flags;
	struct task_struct *curr = rq->current_task;
	struct fair_entity *se = &curr->fair_entity, *pse = &p->fair_entity;

	if (p == curr || pse->queue->throttle_count || test_tsk_need_resched(curr))
		return;

	// The two entities that meet on one queue.
	while (se->depth > pse->depth)
		se = se->parent;
	while (pse->depth > se->depth)
		pse = pse->parent;
	while (se && pse && se->queue != pse->queue) {
		se = se->parent;
		pse = pse->parent;
	}
	if (WARN_ON_ONCE(!pse || !se))
		return;

	bool se_idle = entity_is_idle(se), pse_idle = entity_is_idle(pse);
	if (se_idle && !pse_idle) {
		resched_current(rq);
		return;
	}
	if (pse_idle && !se_idle)
		return;
	// Batch and idle-policy tasks never preempt on wake-up.
	if (p->policy != SCHED_NORMAL)
		return;

	fair_update_curr(se->queue);
	if (pick_with_fallback(se->queue) == pse)
		resched_current(rq);
}

struct task_struct *fair_pick_next_task(struct run_queue *rq)
{
	struct fair_queue *q = &rq->fair_queue;
	if (!q->nr_queued)
		return nullptr;
	for (;;) {
		struct fair_entity *se = pick_with_fallback(q);
		if (!se)
			return nullptr;
		fair_set_running(q, se);
		if (fair_entity_is_task(se))
			return fair_task_of(se);
		q = se->owned_queue;
	}
}

struct task_struct *fair_pick_next(struct run_queue *rq, struct task_struct *prev, int flags)
{
	(void)flags;
	struct fair_queue *q = &rq->fair_queue;
	if (!q->nr_queued)
		return nullptr;
	if (!prev)
		return fair_pick_next_task(rq);
	if (prev->sched_class != fair_sched_class) {
		WARN_ON_ONCE(prev != rq->current_task);
		prev->sched_class->put_prev_task(rq, prev);
		return fair_pick_next_task(rq);
	}

	// prev's entities are the running ones of their queues: pick level by
	// level, then switch only the levels that differ.
	struct fair_entity *se;
	do {
		struct fair_entity *curr = q->curr_entity;
		if (curr) {
			if (curr->on_queue)
				fair_update_curr(q);
			if (cfs_queue_check_throttle(q)) {
				if (!rq->fair_queue.nr_queued)
					return nullptr;
				prev->sched_class->put_prev_task(rq, prev);
				return fair_pick_next_task(rq);
			}
		}
		se = pick_with_fallback(q);
		if (!se) {
			prev->sched_class->put_prev_task(rq, prev);
			return fair_pick_next_task(rq);
		}
		q = se->owned_queue;
	} while (q);

	struct task_struct *p = fair_task_of(se);
	if (p == prev)
		return p;

	struct fair_entity *pse = &prev->fair_entity;
	while (se->queue != pse->queue) {
		int se_depth = se->depth, pse_depth = pse->depth;
		if (se_depth <= pse_depth) {
			fair_put_back(pse->queue, pse);
			pse = pse->parent;
		}
		if (se_depth >= pse_depth) {
			fair_set_running(se->queue, se);
			se = se->parent;
		}
	}
	fair_put_back(pse->queue, pse);
	fair_set_running(se->queue, se);
	return p;
}

void fair_put_prev_task(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	struct fair_entity *se = &p->fair_entity;
	for_each_entity(se)
		fair_put_back(se->queue, se);
}

void fair_set_next_task(struct run_queue *rq, struct task_struct *p, bool first)
{
	(void)rq;
	(void)first;
	struct fair_entity *se = &p->fair_entity;
	for_each_entity(se) {
		fair_set_running(se->queue, se);
		if (se->queue->bandwidth_on)
			cfs_queue_account_runtime(se->queue, 0);
	}
}

void fair_task_tick(struct run_queue *rq, struct task_struct *curr, int queued)
{
	struct fair_entity *se = &curr->fair_entity;
	for_each_entity(se) {
		fair_update_curr(se->queue);
		group_weight_refresh(se);
	}
	// Slice ends are noticed by the charge itself; the precise tick always reschedules.
	if (queued)
		resched_current(rq);
}

void fair_task_fork(struct task_struct *p)
{
	struct run_queue *rq = &runqueue;
	struct fair_queue *q = current->fair_entity.queue;
	if (!q)
		q = p->fair_entity.queue;
	run_queue_clock_update(rq);
	if (q->curr_entity)
		fair_update_curr(q);
	fair_place_entity(q, &p->fair_entity, ENQUEUE_INITIAL);
}

void fair_switched_from(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void fair_switched_to(struct run_queue *rq, struct task_struct *p)
{
	if (p->queued_state != QUEUED_STATE_QUEUED)
		return;
	if (p == rq->current_task)
		resched_current(rq);
	else
		check_preempt_current(rq, p, 0);
}

void fair_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio)
{
	if (p->queued_state != QUEUED_STATE_QUEUED || rq->fair_queue.nr_queued == 1)
		return;
	if (p == rq->current_task) {
		if (p->effective_prio > oldprio)
			resched_current(rq);
	} else {
		check_preempt_current(rq, p, 0);
	}
}

unsigned int fair_get_rr_interval(struct run_queue *rq, struct task_struct *p)
{
	if (!rq->fair_queue.weight)
		return 0;
	return (u32)p->fair_entity.slice_ns / (u32)TICK_NSEC_SCHED;
}

void fair_update_curr_slot(struct run_queue *rq) { fair_update_curr(rq->current_task->fair_entity.queue); }

void fair_task_change_group(struct task_struct *p)
{
	// A new task is placed when first woken.
	if (READ_ONCE(p->state) == TASK_NEW)
		return;
	task_entities_attach(p, p->group);
}

// ---- Queues and groups ----

void fair_queue_init(struct fair_queue *q)
{
	q->timeline = RB_ROOT_CACHED;
	q->min_virtual_runtime = FAIR_MIN_VRUNTIME_INIT;
	INIT_LIST_HEAD(&q->throttled_link);
}

void fair_group_link(struct task_group *tg, struct fair_queue *q, struct fair_entity *se, struct fair_entity *parent)
{
	q->group = tg;
	q->owner = &runqueue;
	q->bandwidth_on = 0;
	INIT_LIST_HEAD(&q->throttled_link);
	tg->queues[0] = q;
	tg->entities[0] = se;
	if (!se)
		return;
	se->queue = parent ? parent->owned_queue : &runqueue.fair_queue;
	se->depth = parent ? parent->depth + 1 : 0;
	se->owned_queue = q;
	se->weight = NICE_0_WEIGHT;
	se->inverse_weight = 0;
	se->parent = parent;
}

// ---- Task groups ----

// Serialises shares and idle changes.
static DEFINE_MUTEX(shares_mutex);

int fair_group_alloc(struct task_group *tg, struct task_group *parent)
{
	tg->queues = (struct fair_queue **)kzalloc(sizeof(*tg->queues), GFP_KERNEL);
	if (!tg->queues)
		return 0;
	tg->entities = (struct fair_entity **)kzalloc(sizeof(*tg->entities), GFP_KERNEL);
	if (!tg->entities)
		return 0;
	tg->shares = NICE_0_WEIGHT;
	cfs_bandwidth_pool_init(&tg->cfs_bandwidth, &parent->cfs_bandwidth);

	struct fair_queue *q = (struct fair_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
	if (!q)
		return 0;
	struct fair_entity *se = (struct fair_entity *)kzalloc(sizeof(*se), GFP_KERNEL);
	if (!se) {
		kfree(q);
		return 0;
	}
	fair_queue_init(q);
	fair_group_link(tg, q, se, parent->entities[0]);
	return 1;
}

void fair_group_online(struct task_group *tg)
{
	unsigned long flags;
	local_irq_save(flags);
	run_queue_clock_update(&runqueue);
	// A group made below a throttled one starts out counted as throttled.
	if (tg->parent)
		tg->queues[0]->throttle_count = tg->parent->queues[0]->throttle_count;
	local_irq_restore(flags);
}

void fair_group_unregister(struct task_group *tg)
{
	// A pool never initialised has a throttled list never linked.
	if (tg->cfs_bandwidth.throttled_queues.next)
		cfs_bandwidth_stop_timers(&tg->cfs_bandwidth);
}

void fair_group_free(struct task_group *tg)
{
	if (tg->queues)
		kfree(tg->queues[0]);
	if (tg->entities)
		kfree(tg->entities[0]);
	kfree(tg->queues);
	kfree(tg->entities);
}

// Under the shares mutex.
static int group_shares_update(struct task_group *tg, unsigned long shares)
{
	if (!tg->entities[0])
		return -EINVAL;
	shares = clamp(shares, (unsigned long)MIN_SHARES, (unsigned long)MAX_SHARES);
	if (tg->shares == shares)
		return 0;
	tg->shares = (u32)shares;
	unsigned long flags;
	local_irq_save(flags);
	run_queue_clock_update(&runqueue);
	for (struct fair_entity *se = tg->entities[0]; se; se = se->parent)
		group_weight_refresh(se);
	local_irq_restore(flags);
	return 0;
}

int sched_group_set_shares(struct task_group *tg, unsigned long shares)
{
	mutex_lock(&shares_mutex);
	int ret = tg->idle ? -EINVAL : group_shares_update(tg, shares);
	mutex_unlock(&shares_mutex);
	return ret;
}

int sched_group_set_idle(struct task_group *tg, long idle)
{
	if (tg == &root_task_group || (idle != 0 && idle != 1))
		return -EINVAL;
	mutex_lock(&shares_mutex);
	if (tg->idle == idle) {
		mutex_unlock(&shares_mutex);
		return 0;
	}
	tg->idle = (s32)idle;

	unsigned long flags;
	local_irq_save(flags);
	struct fair_queue *q = tg->queues[0];
	bool was = q->is_idle > 0;
	q->is_idle = (s32)idle;
	if (WARN_ON_ONCE(was == (idle != 0))) {
		local_irq_restore(flags);
		goto shares;
	}
	{
		struct fair_entity *se = tg->entities[0];
		if (se->on_queue) {
			if (idle)
				se->queue->nr_idle_queued++;
			else
				se->queue->nr_idle_queued--;
		}
		// The group's non-idle tasks count as idle above it, up to the first idle queue.
		s32 delta = (s32)(q->nr_tasks - q->nr_idle_tasks);
		if (!idle)
			delta = -delta;
		for (; se; se = se->parent) {
			if (!se->on_queue)
				break;
			se->queue->nr_idle_tasks += (u32)delta;
			if (se->queue->is_idle)
				break;
		}
	}
	local_irq_restore(flags);
shares:
	group_shares_update(tg, idle ? WEIGHT_IDLEPRIO : NICE_0_WEIGHT);
	mutex_unlock(&shares_mutex);
	return 0;
}
