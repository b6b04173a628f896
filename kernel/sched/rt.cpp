// The real-time class: its queue with one run list per priority, the
// real-time budgets and the group linking. Real-time tasks are not queued
// yet, so the class never has a task to pick; its slots that the core calls
// for every class are in place.
#include "sched.h"

#include <zelvo/bitops.h>

// Settings in microseconds; derived budgets in nanoseconds (start-up).
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
// The round-robin slice in ticks: 100 ms at 100 Hz.
unsigned int sched_rr_timeslice = 10;

struct rt_budget rt_default_budget;

void rt_queue_init(struct rt_queue *q)
{
	for (unsigned int i = 0; i < RT_PRIO_LISTS; i++) {
		INIT_LIST_HEAD(&q->active.queue[i]);
		__clear_bit(i, (unsigned long *)q->active.bitmap);
	}
	// The search delimiter.
	__set_bit(RT_PRIO_LISTS, (unsigned long *)q->active.bitmap);
	q->queued = 0;
	q->time_used = 0;
	q->throttled = 0;
	q->runtime = 0;
}

void rt_budget_init(struct rt_budget *b, u64 period, u64 runtime)
{
	b->period = (s64)period;
	b->runtime = runtime;
	// The period timer's function comes with throttling; nothing arms it before.
	hrtimer_init(&b->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
}

void rt_group_link(struct task_group *tg, struct rt_queue *q, struct rt_entity *se, struct rt_entity *parent)
{
	q->highest_prio = MAX_RT_PRIO - 1;
	q->nr_boosted = 0;
	q->owner = &runqueue;
	q->group = tg;
	tg->rt_queues[0] = q;
	tg->rt_entities[0] = se;
	if (!se)
		return;
	se->queue = parent ? parent->owned_queue : &runqueue.rt_queue;
	se->owned_queue = q;
	se->parent = parent;
	INIT_LIST_HEAD(&se->run_list);
}

void rt_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags)
{
	(void)wake_flags;
	if (p->effective_prio < rq->current_task->effective_prio)
		resched_current(rq);
}

struct task_struct *rt_pick_next_task(struct run_queue *rq)
{
	(void)rq;
	return nullptr;
}

void rt_put_prev_task(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void rt_set_next_task(struct run_queue *rq, struct task_struct *p, bool first)
{
	(void)first;
	p->fair_entity.exec_start_ns = rq->task_clock_ns;
}

void rt_task_tick(struct run_queue *rq, struct task_struct *p, int queued)
{
	(void)rq;
	(void)p;
	(void)queued;
}

void rt_switched_to(struct run_queue *rq, struct task_struct *p)
{
	if (p->queued_state == TASK_ON_RQ_QUEUED && p != rq->current_task &&
	    p->effective_prio < rq->current_task->effective_prio)
		resched_current(rq);
}

void rt_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio)
{
	if (p->queued_state != TASK_ON_RQ_QUEUED)
		return;
	if (p == rq->current_task) {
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

void rt_update_curr(struct run_queue *rq) { (void)rq; }
