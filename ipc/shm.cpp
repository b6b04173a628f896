// Shared-memory segments a task created: at exit the task leaves each
// segment's creator link. And the segment limits and table of a namespace;
// segments themselves come with the shared-memory calls.
#include <zelvo/sem.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/list.h>

void exit_shm(struct task_struct *tsk)
{
	struct list_head *pos, *n;
	list_for_each_safe(pos, n, &tsk->sysvshm.shm_clist)
		list_del_init(pos);
}

void shm_init_ns(struct ipc_namespace *ns)
{
	ns->shm_ctlmax = 0xfeffffffu;
	ns->shm_ctlall = 0xfeffffffu;
	ns->shm_tot = 0;
	ns->shm_ctlmni = 4096;
	ns->shm_rmid_forced = 0;
	ipc_init_ids(&ns->ids[IPC_SHM_IDS]);
}

void shm_exit_ns(struct ipc_namespace *ns) { ipc_destroy_ids(&ns->ids[IPC_SHM_IDS]); }

// Without segments there are no orphans to remove.
void shm_destroy_orphaned(struct ipc_namespace *ns) {}
