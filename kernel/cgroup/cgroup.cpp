// Control groups as process duplication and exit meet them. The hierarchy,
// the controllers and migration come with the cgroup core; until then every
// task is in the one boot css set, whose default cgroup is the root, and the
// hooks keep its task lists, counts and references as the core will.
#include <zelvo/cgroup.h>
#include <zelvo/init.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/spinlock.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

struct cgroup cgroup_root_default = {
	.flags = 0,
	.kill_seq = 0,
};

struct css_set cgroup_boot_cset = {
	.refcount = REFCOUNT_INIT(1),
	.tasks = LIST_HEAD_INIT(cgroup_boot_cset.tasks),
	.mg_tasks = LIST_HEAD_INIT(cgroup_boot_cset.mg_tasks),
	.dying_tasks = LIST_HEAD_INIT(cgroup_boot_cset.dying_tasks),
	.nr_tasks = 0,
	.dfl_cgrp = &cgroup_root_default,
};

DECLARE_RWSEM(cgroup_threadgroup_sem);
// Guards the css sets' task lists and counts.
static DEFINE_SPINLOCK(cgroup_cset_lock);

void put_css_set(struct css_set *cset)
{
	// The boot set is part of the image and always has the boot task.
	if (refcount_dec_and_test(&cset->refcount))
		WARN_ON_ONCE(cset == &cgroup_boot_cset);
}

void cgroup_fork_init(struct task_struct *child)
{
	child->cgroups = &cgroup_boot_cset;
	INIT_LIST_HEAD(&child->cg_list);
}

static void cgroup_fork_unwind(struct clone_request *args)
{
	up_read(&cgroup_threadgroup_sem);
	if (args->target_css_set) {
		put_css_set(args->target_css_set);
		args->target_css_set = nullptr;
	}
}

int cgroup_fork_prepare(struct task_struct *child, struct clone_request *args)
{
	(void)child;
	// No cgroup directory exists for a descriptor to name.
	if (args->flags & DUP_INTO_CGROUP)
		return -EBADF;
	down_read(&cgroup_threadgroup_sem);
	spin_lock_irq(&cgroup_cset_lock);
	struct css_set *cset = current->cgroups;
	get_css_set(cset);
	args->kill_sequence = cset->dfl_cgrp->kill_seq;
	spin_unlock_irq(&cgroup_cset_lock);
	args->target_css_set = cset;
	return 0;
}

void cgroup_fork_cancel(struct task_struct *child, struct clone_request *args)
{
	(void)child;
	cgroup_fork_unwind(args);
}

void cgroup_fork_commit(struct task_struct *child, struct clone_request *args)
{
	struct css_set *cset = args->target_css_set;
	unsigned long cgrp_flags = 0;
	bool kill = false;

	args->target_css_set = nullptr;
	spin_lock_irq(&cgroup_cset_lock);
	// Idle tasks built at start-up stay out of the lists.
	if (child->pid) {
		struct cgroup *cgrp = args->target_cgroup ? args->target_cgroup : cset->dfl_cgrp;
		cgrp_flags = cgrp->flags;
		kill = args->kill_sequence != cgrp->kill_seq;
		WARN_ON_ONCE(!list_empty(&child->cg_list));
		cset->nr_tasks++;
		child->cgroups = cset;
		list_add_tail(&child->cg_list, &cset->tasks);
	} else {
		put_css_set(cset);
	}
	spin_unlock_irq(&cgroup_cset_lock);

	if (child->flags & TASKF_KTHREAD) {
		kill = false;
	} else if (cgrp_flags & CGRP_FLAG_FREEZE) {
		// It stops on its way to user space.
		spin_lock_irq(&child->sighand->siglock);
		WARN_ON_ONCE(child->state & TASK_FROZEN);
		child->job_control |= JC_TRAP_FREEZE;
		spin_unlock_irq(&child->sighand->siglock);
	}
	// A cgroup.kill ran while the child was being made: it missed the child.
	if (kill)
		task_send_signal(SIGKILL, SEND_SIG_NOINFO, child, PIDTYPE_TGID);
	cgroup_fork_unwind(args);
}

void cgroup_task_exit(struct task_struct *tsk)
{
	spin_lock_irq(&cgroup_cset_lock);
	WARN_ON_ONCE(list_empty(&tsk->cg_list));
	struct css_set *cset = tsk->cgroups;
	list_move_tail(&tsk->cg_list, &cset->dying_tasks);
	cset->nr_tasks--;
	WARN_ON_ONCE(tsk->state & TASK_FROZEN);
	spin_unlock_irq(&cgroup_cset_lock);
}

void cgroup_task_release(struct task_struct *tsk)
{
	spin_lock_irq(&cgroup_cset_lock);
	if (!list_empty(&tsk->cg_list))
		list_del_init(&tsk->cg_list);
	spin_unlock_irq(&cgroup_cset_lock);
}

void cgroup_task_free(struct task_struct *tsk) { put_css_set(tsk->cgroups); }

// No cgroup can be frozen before the freezer exists: a sleeper has nothing to report.
void cgroup_freezer_enter(void) {}
void cgroup_freezer_leave(void) {}

// Set by "cgroup_debug": the debug controller is shown.
bool cgroup_debug;

static int cgroup_debug_setup(char *str)
{
	cgroup_debug = true;
	return 1;
}
boot_switch(cgroup_debug, cgroup_debug_setup);

// The controllers "cgroup_disable=" turns off.
const char *cgroup_disable_text;

static int cgroup_disable_text_setup(char *str)
{
	cgroup_disable_text = str;
	return 1;
}
boot_switch(cgroup_disable, cgroup_disable_text_setup);

// The controllers "cgroup_no_v1=" keeps off the first hierarchy version.
const char *cgroup_no_v1_text;

static int cgroup_no_v1_text_setup(char *str)
{
	cgroup_no_v1_text = str;
	return 1;
}
boot_switch(cgroup_no_v1, cgroup_no_v1_text_setup);
