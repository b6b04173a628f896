// Signal state of a task, as far as the scheduler reads it so far: the
// pending set and the signal-pending thread flag. Blocked masks and
// delivery come with the signal code.
#include <zelvo/sched/task.h>

void signal_pending_recalc(struct task_struct *t)
{
	if (!READ_ONCE(t->pending_signals))
		__atomic_fetch_and(&t->thread_flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
}
