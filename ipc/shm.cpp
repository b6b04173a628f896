// Shared-memory segments a task created: at exit the task leaves each
// segment's creator link. Segments come with the shared-memory calls.
#include <zelvo/sem.h>
#include <zelvo/sched.h>
#include <zelvo/list.h>

void exit_shm(struct task_struct *tsk)
{
	struct list_head *pos, *n;
	list_for_each_safe(pos, n, &tsk->sysvshm.shm_clist)
		list_del_init(pos);
}
