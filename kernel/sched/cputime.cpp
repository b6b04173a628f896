// CPU time: each tick charges its 10 ms to the task it interrupted, as user
// or system time (for the idle task, to the processor's idle or I/O-wait
// counter). The classes measure each task's exact run time besides; reports
// scale the sampled split so that user and system add up to the run time
// and never go backwards.
#include "sched.h"

#include <zelvo/jiffies.h>
#include <zelvo/math64.h>
#include <zelvo/preempt.h>
#include <zelvo/sched/signal.h>
#include <zelvo/cputime.h>

struct cpu_time_counters cpu_times;

static int task_nice_value(const struct task_struct *p) { return p->nice_prio - DEFAULT_PRIO; }

static bool group_timer_armed(struct task_struct *p)
{
	return p->signal && READ_ONCE(p->signal->cpu_timers.timers_active);
}

static void counter_add(struct task_struct *p, int index, u64 ns)
{
	cpu_times.cpustat[index] += ns;
	cpu_acct_account(p, index, ns);
	cgroup_account_task_cputime(p, index, ns);
}

void account_user_time(struct task_struct *p, u64 ns)
{
	p->utime += ns;
	if (group_timer_armed(p))
		atomic64_add((s64)ns, &p->signal->group_utime);
	counter_add(p, task_nice_value(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, ns);
}

void account_guest_time(struct task_struct *p, u64 ns)
{
	p->utime += ns;
	if (group_timer_armed(p))
		atomic64_add((s64)ns, &p->signal->group_utime);
	p->gtime += ns;
	if (task_nice_value(p) > 0) {
		counter_add(p, CPUTIME_NICE, ns);
		cpu_times.cpustat[CPUTIME_GUEST_NICE] += ns;
	} else {
		counter_add(p, CPUTIME_USER, ns);
		cpu_times.cpustat[CPUTIME_GUEST] += ns;
	}
}

void account_system_index_time(struct task_struct *p, u64 ns, int index)
{
	p->stime += ns;
	if (group_timer_armed(p))
		atomic64_add((s64)ns, &p->signal->group_stime);
	counter_add(p, index, ns);
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 ns)
{
	// The interrupted context's counts: the running task's first word.
	int count = preempt_count();
	if ((p->flags & TASKF_VCPU) && (count & IRQ_CONTEXT_MASK) == hardirq_offset) {
		account_guest_time(p, ns);
		return;
	}
	int index;
	if ((count & HARDIRQ_MASK) != hardirq_offset)
		index = CPUTIME_IRQ;
	else if (count & SOFTIRQ_OFFSET)
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, ns, index);
}

void account_process_tick(struct task_struct *p, bool user_tick)
{
	struct run_queue *rq = &runqueue;
	u64 ns = TICK_NSEC;
	if (user_tick)
		account_user_time(p, ns);
	else if (p != rq->idle_task || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, ns);
	else if (atomic_read(&rq->iowait_count) > 0)
		cpu_times.cpustat[CPUTIME_IOWAIT] += ns;
	else
		cpu_times.cpustat[CPUTIME_IDLE] += ns;
}

void thread_group_cputime_sum(struct task_struct *t, struct cputime_sample *out)
{
	struct signal_struct *sig = t->signal;
	// The running thread's time since its last charge counts too.
	if (same_thread_group(t, current))
		(void)task_sched_runtime_get(current);

	// One pass with interrupts off: nothing changes the group's sums then.
	unsigned long flags;
	local_irq_save(flags);
	out->system_ns = sig->stime;
	out->user_ns = sig->utime;
	out->runtime_ns = sig->sum_sched_runtime;
	struct task_struct *p;
	for_each_thread(t, p) {
		out->system_ns += p->stime;
		out->user_ns += p->utime;
		out->runtime_ns += p->fair_entity.total_runtime_ns;
	}
	local_irq_restore(flags);
}

void cputime_adjust_scaled(const struct cputime_sample *sample, struct cputime_reported *reported, u64 *ut,
			   u64 *st)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 rtime = sample->runtime_ns;
	if (reported->system_ns + reported->user_ns < rtime) {
		u64 stime;
		if (sample->system_ns == 0)
			stime = 0;
		else if (sample->user_ns == 0)
			stime = rtime;
		else
			stime = min(mul_u64_u64_div_u64(sample->system_ns, rtime, sample->system_ns + sample->user_ns),
				    rtime);
		// Neither part may go below what was reported before.
		stime = max(stime, reported->system_ns);
		u64 utime = rtime - stime;
		if (utime < reported->user_ns) {
			utime = reported->user_ns;
			stime = rtime - utime;
		}
		reported->system_ns = stime;
		reported->user_ns = utime;
	}
	*ut = reported->user_ns;
	*st = reported->system_ns;
	local_irq_restore(flags);
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct cputime_sample sample = {p->stime, p->utime, p->fair_entity.total_runtime_ns};
	cputime_adjust_scaled(&sample, &p->cputime_reported, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct cputime_sample sample;
	thread_group_cputime_sum(p, &sample);
	cputime_adjust_scaled(&sample, &p->signal->cputime_reported, ut, st);
}
