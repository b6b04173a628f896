// Version-1 hierarchies. Their mounts and legacy files come with the cgroup
// core; the queue that destroys their pid lists is made at start-up.
#include <zelvo/cgroup.h>
#include <zelvo/workqueue.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>

struct workqueue_struct *cgroup_pidlist_destroy_wq;

static int cgroup1_workqueue_init(void)
{
	cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
	BUG_ON(!cgroup_pidlist_destroy_wq);
	return 0;
}
core_initcall_at(cgroup1_workqueue_init, 007);
