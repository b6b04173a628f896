// The deadline class: its queue and the set-up of a task's deadline entity.
// Deadline tasks are not queued yet, so the class never has a task to pick;
// its slots that the core calls for every class are in place.
#include "sched.h"

#include <zelvo/string.h>

#define BW_UNIT (1u << 20)

void deadline_queue_init(struct deadline_queue *q)
{
	q->timeline = RB_ROOT_CACHED;
	q->nr_running = 0;
	// The admission limit is the global real-time ratio, or none when unlimited.
	u64 runtime = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * 1000;
	u64 period = (u64)sysctl_sched_rt_period * 1000;
	if (runtime == RUNTIME_INF) {
		q->admission.bw = RUNTIME_INF;
		q->bw_ratio = 256;
		q->max_bw = q->extra_bw = BW_UNIT;
	} else {
		q->admission.bw = (runtime << 20) / period;
		// period * 2^8 / runtime, and runtime * 2^20 / period.
		q->bw_ratio = ((period << 20) / runtime) >> 12;
		q->max_bw = q->extra_bw = (runtime << 20) / period;
	}
	q->admission.total_bw = 0;
	q->running_bw = 0;
	q->this_bw = 0;
}

void deadline_entity_init(struct deadline_entity *dl)
{
	RB_CLEAR_NODE(&dl->tree_node);
	// The timers' functions come with the class; nothing arms them before.
	hrtimer_init(&dl->replenish_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
	hrtimer_init(&dl->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
	dl->dl_runtime = dl->dl_deadline = dl->dl_period = 0;
	dl->dl_bw = dl->dl_density = 0;
	dl->runtime = 0;
	dl->deadline = 0;
	dl->flags = 0;
	dl->state_bits = 0;
	dl->donor = dl;
}

void deadline_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags)
{
	(void)wake_flags;
	if ((s64)(p->deadline_entity.deadline - rq->current_task->deadline_entity.deadline) < 0)
		resched_current(rq);
}

struct task_struct *deadline_pick_next_task(struct run_queue *rq)
{
	(void)rq;
	return nullptr;
}

void deadline_put_prev_task(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void deadline_set_next_task(struct run_queue *rq, struct task_struct *p, bool first)
{
	(void)first;
	p->fair_entity.exec_start_ns = rq->task_clock_ns;
}

void deadline_task_tick(struct run_queue *rq, struct task_struct *p, int queued)
{
	(void)rq;
	(void)p;
	(void)queued;
}

void deadline_task_fork(struct task_struct *p) { (void)p; }

void deadline_switched_from(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void deadline_switched_to(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void deadline_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio)
{
	(void)oldprio;
	if (p->queued_state == TASK_ON_RQ_QUEUED)
		resched_current(rq);
}

void deadline_update_curr(struct run_queue *rq) { (void)rq; }
