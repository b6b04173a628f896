// Semaphore undo lists across fork and exit, and the semaphore limits and
// table of a namespace. Tasks that asked to share an undo list share it;
// the undo records in it come with the semaphore calls, so for now exit
// has a list to drop but nothing in it to apply.
#include <zelvo/sem.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

static int get_undo_list(struct sem_undo_list **undo_listp)
{
	struct sem_undo_list *undo_list = current->sysvsem.undo_list;
	if (!undo_list) {
		undo_list = (struct sem_undo_list *)kzalloc(sizeof(struct sem_undo_list), GFP_KERNEL);
		if (!undo_list)
			return -ENOMEM;
		refcount_set(&undo_list->refcnt, 1);
		INIT_LIST_HEAD(&undo_list->list_proc);
		current->sysvsem.undo_list = undo_list;
	}
	*undo_listp = undo_list;
	return 0;
}

int sem_undo_copy_for_fork(u64 clone_flags, struct task_struct *tsk)
{
	if (clone_flags & DUP_SYSVSEM) {
		struct sem_undo_list *undo_list;
		int error = get_undo_list(&undo_list);
		if (error)
			return error;
		refcount_inc(&undo_list->refcnt);
		tsk->sysvsem.undo_list = undo_list;
	} else {
		tsk->sysvsem.undo_list = nullptr;
	}
	return 0;
}

void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem.undo_list;
	if (!ulp)
		return;
	tsk->sysvsem.undo_list = nullptr;
	if (refcount_dec_and_test(&ulp->refcnt))
		kfree(ulp);
}

void sem_init_ns(struct ipc_namespace *ns)
{
	ns->sc_semmsl = 32000;
	ns->sc_semmns = 1024000000;
	ns->sc_semopm = 500;
	ns->sc_semmni = 32000;
	ns->used_sems = 0;
	ipc_init_ids(&ns->ids[IPC_SEM_IDS]);
}

// No set can exist until the semaphore calls come: only the table goes.
void sem_exit_ns(struct ipc_namespace *ns) { ipc_destroy_ids(&ns->ids[IPC_SEM_IDS]); }
