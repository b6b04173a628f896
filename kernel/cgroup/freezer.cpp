// The cgroup freezer as the core calls it. The setting written to
// cgroup.freeze spreads to the subtree as an effective count, so new
// children and forks into a freezing cgroup start frozen; stopping the
// tasks themselves comes with the freezer's own state machine.
#include "cgroup-internal.h"

#include <zelvo/sched.h>
#include <zelvo/spinlock.h>

void cgroup_freezer_set(struct cgroup *cgrp, bool freeze)
{
	struct cgroup_subsys_state *d_css;
	struct cgroup *dsct;

	if (cgrp->freezer.freeze == freeze)
		return;
	cgrp->freezer.freeze = freeze;
	spin_lock_irq(&cgroup_cset_lock);
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		if (freeze)
			dsct->freezer.e_freeze++;
		else
			dsct->freezer.e_freeze--;
		if (dsct->freezer.e_freeze)
			dsct->flags |= CGRP_FLAG_FREEZE;
		else
			dsct->flags &= ~CGRP_FLAG_FREEZE;
	}
	spin_unlock_irq(&cgroup_cset_lock);
}

// A moved task keeps running; no task is counted frozen yet.
void cgroup_freezer_task_moved(struct task_struct *task, struct cgroup *src, struct cgroup *dst)
{
	(void)task;
	(void)src;
	(void)dst;
}

void cgroup_freezer_update_state(struct cgroup *cgrp) { (void)cgrp; }

// No task is ever counted frozen yet: a sleeper has nothing to report.
void cgroup_freezer_enter(void) {}
void cgroup_freezer_leave(void) {}
