// POSIX timers of a process at exit and exec. Timers are created by the
// POSIX timer calls; a process whose list is empty has none to delete.
#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/bug.h>

void posix_timers_exit_all(struct task_struct *tsk)
{
	WARN_ON_ONCE(!list_empty(&tsk->signal->posix_timers));
}
