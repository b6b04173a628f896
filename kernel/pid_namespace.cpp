// The end of a pid namespace whose reaper exits: no new pids, and every
// other task of it is killed. Child namespaces, and the reaper's wait for
// their tasks to be reaped, come with the pid-namespace code; the initial
// namespace's reaper is init, whose exit stops the system first.
#include <zelvo/pid_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>

static int kill_one(int id, void *p, void *data)
{
	(void)id;
	struct task_struct *task = pid_task((struct pid *)p, PIDTYPE_PID);
	if (task && !same_thread_group(task, current))
		group_send_signal(SIGKILL, SEND_SIG_PRIV, task, PIDTYPE_MAX);
	(void)data;
	return 0;
}

void pid_ns_kill_all(struct pid_namespace *ns)
{
	pid_disable_allocation(ns);
	read_lock(&tasklist_lock);
	idr_for_each(&ns->idr, kill_one, nullptr);
	read_unlock(&tasklist_lock);
}
