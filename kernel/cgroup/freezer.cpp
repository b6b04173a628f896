// The freezer of the unified hierarchy. Writing cgroup.freeze raises an
// effective count down the subtree and kicks each user task into the
// signal code's freeze trap; tasks report themselves parked, and a cgroup
// is frozen once all its own tasks are parked and all its descendants are
// frozen. "frozen" in cgroup.events follows that state.
#include "cgroup-internal.h"

#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/spinlock.h>
#include <zelvo/bug.h>

// Passes a frozen change of cgrp up: an ancestor becomes frozen once all its
// descendants are, and a thawed descendant thaws every frozen ancestor.
static void cgroup_freezer_propagate(struct cgroup *cgrp, bool frozen)
{
	int d = 1;

	for (struct cgroup *a = cgroup_parent(cgrp); a; a = cgroup_parent(a)) {
		if (frozen) {
			a->freezer.nr_frozen_descendants += d;
			if (!(a->flags & CGRP_FLAG_FROZEN) && (a->flags & CGRP_FLAG_FREEZE) &&
			    a->freezer.nr_frozen_descendants == a->nr_descendants) {
				a->flags |= CGRP_FLAG_FROZEN;
				cgroup_file_notify(&a->events_file);
				d++;
			}
		} else {
			a->freezer.nr_frozen_descendants -= d;
			if (a->flags & CGRP_FLAG_FROZEN) {
				a->flags &= ~CGRP_FLAG_FROZEN;
				cgroup_file_notify(&a->events_file);
				d++;
			}
		}
	}
}

void cgroup_freezer_update_state(struct cgroup *cgrp)
{
	bool frozen = (cgrp->flags & CGRP_FLAG_FREEZE) &&
		      cgrp->freezer.nr_frozen_tasks == cgroup_own_task_count(cgrp);

	if (!!(cgrp->flags & CGRP_FLAG_FROZEN) == frozen)
		return;
	if (frozen)
		cgrp->flags |= CGRP_FLAG_FROZEN;
	else
		cgrp->flags &= ~CGRP_FLAG_FROZEN;
	cgroup_file_notify(&cgrp->events_file);
	cgroup_freezer_propagate(cgrp, frozen);
}

void cgroup_freezer_task_parked(void)
{
	struct task_struct *t = current;
	unsigned long flags;

	if (t->frozen)
		return;
	spin_lock_irqsave(&cgroup_cset_lock, flags);
	struct cgroup *cgrp = task_dfl_cgroup(t);
	t->frozen = 1;
	cgrp->freezer.nr_frozen_tasks++;
	cgroup_freezer_update_state(cgrp);
	spin_unlock_irqrestore(&cgroup_cset_lock, flags);
}

void cgroup_freezer_task_unparked(bool always_leave)
{
	struct task_struct *t = current;
	unsigned long flags;

	spin_lock_irqsave(&cgroup_cset_lock, flags);
	struct cgroup *cgrp = task_dfl_cgroup(t);
	if (always_leave || !(cgrp->flags & CGRP_FLAG_FREEZE)) {
		cgrp->freezer.nr_frozen_tasks--;
		WARN_ON_ONCE(cgrp->freezer.nr_frozen_tasks < 0);
		cgroup_freezer_update_state(cgrp);
		WARN_ON_ONCE(!t->frozen);
		t->frozen = 0;
	} else if (!(t->job_control & JC_TRAP_FREEZE)) {
		// Still freezing: go back into the trap.
		t->job_control |= JC_TRAP_FREEZE;
		set_tsk_thread_flag(t, _TIF_SIGPENDING);
	}
	spin_unlock_irqrestore(&cgroup_cset_lock, flags);
}

void cgroup_freezer_kick_task(struct task_struct *task, bool freeze)
{
	unsigned long flags;

	local_irq_save(flags);
	// An exiting task may have dropped its handler table already.
	struct sighand_struct *sighand = READ_ONCE(task->sighand);
	if (!sighand) {
		local_irq_restore(flags);
		return;
	}
	spin_lock(&sighand->siglock);
	if (freeze) {
		task->job_control |= JC_TRAP_FREEZE;
		// Stopped tasks stay stopped: they already count as parked.
		signal_wake_task(task, false);
	} else {
		task->job_control &= ~JC_TRAP_FREEZE;
		wake_up_process(task);
	}
	spin_unlock(&sighand->siglock);
	local_irq_restore(flags);
}

void cgroup_freezer_task_moved(struct task_struct *task, struct cgroup *src, struct cgroup *dst)
{
	if (task->flags & TASKF_KTHREAD)
		return;
	if (!(src->flags & CGRP_FLAG_FREEZE) && !(dst->flags & CGRP_FLAG_FREEZE) && !task->frozen)
		return;
	if (task->frozen) {
		dst->freezer.nr_frozen_tasks++;
		src->freezer.nr_frozen_tasks--;
		WARN_ON_ONCE(src->freezer.nr_frozen_tasks < 0);
	}
	cgroup_freezer_update_state(dst);
	cgroup_freezer_update_state(src);
	cgroup_freezer_kick_task(task, dst->flags & CGRP_FLAG_FREEZE);
}

static void cgroup_freezer_kick_own_tasks(struct cgroup *cgrp, bool freeze)
{
	struct css_task_iterator it;
	struct task_struct *task;

	css_task_iter_begin(&cgrp->self, 0, &it);
	while ((task = css_task_iter_next_task(&it))) {
		if (task->flags & TASKF_KTHREAD)
			continue;
		cgroup_freezer_kick_task(task, freeze);
	}
	css_task_iter_finish(&it);
}

void cgroup_freezer_set(struct cgroup *cgrp, bool freeze)
{
	struct cgroup_subsys_state *d_css;
	struct cgroup *dsct;
	bool applied = false;

	if (cgrp->freezer.freeze == freeze)
		return;
	cgrp->freezer.freeze = freeze;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		if (freeze) {
			// An ancestor already freezes it.
			if (++dsct->freezer.e_freeze > 1)
				continue;
		} else {
			if (--dsct->freezer.e_freeze > 0)
				continue;
			WARN_ON_ONCE(dsct->freezer.e_freeze < 0);
		}
		spin_lock_irq(&cgroup_cset_lock);
		if (freeze)
			dsct->flags |= CGRP_FLAG_FREEZE;
		else
			dsct->flags &= ~CGRP_FLAG_FREEZE;
		spin_unlock_irq(&cgroup_cset_lock);
		cgroup_freezer_kick_own_tasks(dsct, freeze);
		// Settles empty cgroups and those whose descendants already are in the target state.
		spin_lock_irq(&cgroup_cset_lock);
		if (dsct->nr_descendants == dsct->freezer.nr_frozen_descendants)
			cgroup_freezer_update_state(dsct);
		spin_unlock_irq(&cgroup_cset_lock);
		applied = true;
	}
	// The state is held by an ancestor: nothing to wait for, but pollers hear the change.
	if (!applied)
		cgroup_file_notify(&cgrp->events_file);
}
