// Version-1 hierarchies. Their mounts, release agent and pid lists come
// with the legacy interface; the core already asks here whether an emptied
// cgroup is due a release notification, and a legacy root gets this array
// of core files. The queue that destroys pid lists is made at start-up.
#include <zelvo/cgroup.h>
#include <zelvo/workqueue.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>

struct workqueue_struct *cgroup_pidlist_destroy_wq;

// No legacy hierarchy can be mounted yet, so none carries these files.
struct cgroup_file_type cgroup1_base_files[] = {
	{},
};

// Only legacy hierarchies notify on release; the unified one never does.
void cgroup1_queue_release_check(struct cgroup *cgrp)
{
	if (cgroup_on_dfl(cgrp))
		return;
	if (!(cgrp->flags & CGRP_FLAG_NOTIFY_ON_RELEASE))
		return;
	// Without a release agent nothing is there to run.
}

static int cgroup1_workqueue_init(void)
{
	cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
	BUG_ON(!cgroup_pidlist_destroy_wq);
	return 0;
}
core_initcall_at(cgroup1_workqueue_init, 007);
