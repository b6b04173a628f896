// Task exit. So far only the waker of a single-task wait, which readers of
// the per-CPU reader-writer lock and the RCU grace-period threads use.
#include <zelvo/rcuwait.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>

bool rcuwait_wake_up(struct rcuwait *w)
{
	bool woken = false;
	rcu_read_lock();
	struct task_struct *task = rcu_dereference(w->task);
	if (task)
		woken = wake_up_process(task);
	rcu_read_unlock();
	return woken;
}
