// The core schedule routine while the boot task is the only task. A task
// switch is a quiescent state for RCU; a task that goes to sleep leaves the
// processor to what the idle loop would run (softirqs and queued work), and
// its wait loop then tests its condition again.
#include <zelvo/sched.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/rcupdate.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>

void schedule(void)
{
	struct task_struct *prev = current;
	clear_tsk_need_resched(prev);
	rcu_quiescent_state();
	if (READ_ONCE(prev->__state) != TASK_RUNNING) {
		softirq_run_now();
		workqueue_run_pending();
	}
}

int __cond_resched(void)
{
	if (preempt_count() || !need_resched() || irqs_disabled())
		return 0;
	while (need_resched())
		schedule();
	return 1;
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	if (!(READ_ONCE(p->__state) & state))
		return 0;
	WRITE_ONCE(p->__state, TASK_RUNNING);
	return 1;
}

int wake_up_process(struct task_struct *p) { return wake_up_state(p, TASK_NORMAL); }
