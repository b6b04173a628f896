// Test image: a CPU quota holds a spinning thread to its share. A test-only
// initcall makes a task group limited to 20 ms per 100 ms and a thread that
// joins it and spins; a sampling thread outside the group measures how much
// of one second the spinner got.
#include <zelvo/bug.h>
#include <zelvo/cgroup.h>
#include <zelvo/completion.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include "../../../kernel/sched/sched.h"

static struct task_group *quota_group;
static struct css_set *quota_cset;
static struct task_struct *spinner;
static DECLARE_COMPLETION(spinner_in_group);
static DECLARE_COMPLETION(sampled);

static int spin(void *arg)
{
	(void)arg;
	spinner = current;
	// Joins the group as a migration would move it.
	spin_lock_irq(&cgroup_cset_lock);
	struct css_set *from = current->cgroups;
	get_css_set(quota_cset);
	quota_cset->nr_tasks++;
	cgroup_task_move(current, from, quota_cset, false);
	from->nr_tasks--;
	cgroup_cset_put_locked(from);
	spin_unlock_irq(&cgroup_cset_lock);
	task_group_move(current);
	complete(&spinner_in_group);
	for (;;) {
		udelay(100);
		cond_resched();
	}
	return 0;
}

static int sample(void *arg)
{
	(void)arg;
	wait_for_completion(&spinner_in_group);
	msleep(300);
	u64 before = task_sched_runtime_get(spinner);
	msleep(1000);
	u64 ran_ms = (task_sched_runtime_get(spinner) - before) / 1000000;
	struct cfs_bandwidth_pool *pool = &quota_group->cfs_bandwidth;
	pr_info("test quota: the spinner ran %llu ms of 1000, throttled in %d of %d periods\n",
		(unsigned long long)ran_ms, pool->nr_throttled, pool->nr_periods);
	pr_info("test quota: %s\n", ran_ms >= 170 && ran_ms <= 240 && pool->nr_throttled >= 10 ? "PASSED" : "FAILED");
	complete(&sampled);
	// Stays asleep: ending a thread comes with task exit.
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

static int cpu_quota_test(void)
{
	struct cgroup_subsys_state *css = cpu_cgrp_subsys.css_alloc(&root_task_group.css);
	BUG_ON(IS_ERR_OR_NULL(css));
	css->parent = &root_task_group.css;
	css->ss = &cpu_cgrp_subsys;
	css->cgroup = &cgrp_dfl_root.cgrp;
	BUG_ON(cpu_cgrp_subsys.css_online(css));
	quota_group = css_tg(css);
	BUG_ON(sched_set_cfs_bandwidth(quota_group, 100000000, 20000000, 0));

	quota_cset = (struct css_set *)kzalloc(sizeof(*quota_cset), GFP_KERNEL);
	BUG_ON(!quota_cset);
	refcount_set(&quota_cset->refcount, 1);
	quota_cset->dom_cset = quota_cset;
	INIT_LIST_HEAD(&quota_cset->tasks);
	INIT_LIST_HEAD(&quota_cset->mg_tasks);
	INIT_LIST_HEAD(&quota_cset->dying_tasks);
	INIT_LIST_HEAD(&quota_cset->task_iters);
	INIT_LIST_HEAD(&quota_cset->cgrp_links);
	quota_cset->dfl_cgrp = &cgrp_dfl_root.cgrp;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		quota_cset->subsys[i] = cgroup_boot_cset.subsys[i];
	quota_cset->subsys[cpu_cgrp_id] = css;

	BUG_ON(kernel_thread_fork(spin, nullptr, "spinner", DUP_FS | DUP_FILES) < 0);
	BUG_ON(kernel_thread_fork(sample, nullptr, "sampler", DUP_FS | DUP_FILES) < 0);
	wait_for_completion(&sampled);
	return 0;
}
late_initcall(cpu_quota_test);
