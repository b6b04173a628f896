// The "pids" controller: counts the tasks of each cgroup subtree and
// refuses forks that would take any level past its limit. Migration is
// never refused: only new tasks are limited.
#include "cgroup-internal.h"

#include <zelvo/atomic.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <zelvo/kstrtox.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

// One more than the most tasks there can be: no limit.
#define PIDS_MAX 32769LL
#define PIDS_MAX_STR "max"

// Per-cgroup state of the controller. Below the root, counter covers the tasks of this cgroup and
// of everything beneath it, since a charge is added at each level on the way up. It may exceed
// limit, because neither migration nor a write of a lower limit is held back by the count.
struct pids_state {
	struct cgroup_subsys_state css;
	atomic64_t counter;
	atomic64_t limit;
	s64 watermark;
	struct cgroup_notify_file events_file;
	// Refused forks whose charge started at this state, whichever level's limit was hit; the
	// ancestors do not count them.
	atomic64_t events_limit;
};

// Null maps to null, which is how the walks over parent_pids notice that they have reached the
// root.
static struct pids_state *css_pids(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct pids_state, css) : nullptr;
}

static struct pids_state *parent_pids(struct pids_state *pids) { return css_pids(pids->css.parent); }

struct cgroup_subsys_state *pids_state_alloc(struct cgroup_subsys_state *parent)
{
	(void)parent;
	struct pids_state *pids = (struct pids_state *)kzalloc(sizeof(*pids), GFP_KERNEL);
	if (!pids)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	// watermark needs no store here, as kzalloc has zeroed it.
	atomic64_set(&pids->counter, 0);
	atomic64_set(&pids->limit, PIDS_MAX);
	atomic64_set(&pids->events_limit, 0);
	return &pids->css;
}

void pids_state_free(struct cgroup_subsys_state *css) { kfree(css_pids(css)); }

static void pids_update_watermark(struct pids_state *p, s64 nr)
{
	// Racy, but a peak only ever needs to be approximately the highest.
	if (nr > READ_ONCE(p->watermark))
		WRITE_ONCE(p->watermark, nr);
}

// The root cgroup is never charged or limited.
static void pids_discharge(struct pids_state *pids, int num)
{
	// The walk ends at the state without a parent and leaves it untouched. For a task in a/b, both
	// b and a lose num while the root keeps its 0.
	for (struct pids_state *p = pids; parent_pids(p); p = parent_pids(p))
		WARN_ON_ONCE(atomic64_sub_return(num, &p->counter) < 0);
}

static void pids_charge(struct pids_state *pids, int num)
{
	for (struct pids_state *p = pids; parent_pids(p); p = parent_pids(p)) {
		s64 nr = atomic64_add_return(num, &p->counter);
		pids_update_watermark(p, nr);
	}
}

// Adds first and compares afterwards, so two racing forks cannot both take the last place. With
// limit 10 and counter 10 the add yields 11, the walk stops and the revert brings the counter back
// to 10; with counter 9 it yields 10 and the walk goes on to the parent.
static int pids_charge_limited(struct pids_state *pids, int num)
{
	struct pids_state *p, *q;

	for (p = pids; parent_pids(p); p = parent_pids(p)) {
		s64 nr = atomic64_add_return(num, &p->counter);
		if (nr > atomic64_read(&p->limit))
			goto revert;
		pids_update_watermark(p, nr);
	}
	return 0;

revert:
	// Every level up to the one that refused, that one included.
	for (q = pids; q != parent_pids(p); q = parent_pids(q))
		WARN_ON_ONCE(atomic64_sub_return(num, &q->counter) < 0);
	return -EAGAIN;
}

// Moves the charges ahead of the tasks themselves: task_css still has to give the old state here.
int pids_attach_check(struct cgroup_migrate_set *tset)
{
	struct cgroup_subsys_state *dst_css;
	struct task_struct *task;

	for (task = cgroup_migrate_set_first(tset, &dst_css); task; task = cgroup_migrate_set_next(tset, &dst_css)) {
		struct pids_state *pids = css_pids(dst_css);
		struct pids_state *old_pids = css_pids(task_css(task, pids_cgrp_id));
		// Charging first leaves a shared ancestor one too high for a moment instead of one too
		// low, so a fork checked in between cannot slip past its limit. That ancestor's count ends
		// unchanged.
		pids_charge(pids, 1);
		pids_discharge(old_pids, 1);
	}
	return 0;
}

// Mirrors pids_attach_check with the two roles swapped. The tasks must not have changed css yet,
// as task_css has to name the state that was discharged.
void pids_attach_abort(struct cgroup_migrate_set *tset)
{
	struct cgroup_subsys_state *dst_css;
	struct task_struct *task;

	for (task = cgroup_migrate_set_first(tset, &dst_css); task; task = cgroup_migrate_set_next(tset, &dst_css)) {
		struct pids_state *pids = css_pids(dst_css);
		struct pids_state *old_pids = css_pids(task_css(task, pids_cgrp_id));
		pids_charge(old_pids, 1);
		pids_discharge(pids, 1);
	}
}

// The state of the set the child joins, or the forking task's.
static struct pids_state *pids_of_fork(struct css_set *cset)
{
	return css_pids(cset ? cset->subsys[pids_cgrp_id] : task_css(current, pids_cgrp_id));
}

static void pids_report_rejection(struct pids_state *pids)
{
	struct cgroup *cgrp = pids->css.cgroup;
	char path[256];

	int len = kernfs_path_from_node(cgrp->kn, cgrp->root->cgrp.kn, path, sizeof(path));
	pr_info("cgroup: fork rejected by pids controller in %s\n", len >= 0 ? path : "(unknown)");
}

int pids_fork_check(struct task_struct *task, struct css_set *cset)
{
	(void)task;
	struct pids_state *pids = pids_of_fork(cset);
	int err = pids_charge_limited(pids, 1);
	if (err) {
		// Once per cgroup, so that a fork bomb cannot flood the log.
		if (atomic64_add_return(1, &pids->events_limit) == 1)
			pids_report_rejection(pids);
		// Unlike the log line, the notification goes out on every refusal.
		cgroup_file_notify(&pids->events_file);
	}
	return err;
}

// cset has to be the one given to pids_fork_check, so that the same chain of states gets its
// charge back.
void pids_fork_abort(struct task_struct *task, struct css_set *cset)
{
	(void)task;
	pids_discharge(pids_of_fork(cset), 1);
}

void pids_task_released(struct task_struct *task) { pids_discharge(css_pids(task_css(task, pids_cgrp_id)), 1); }

static ssize_t pids_limit_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct pids_state *pids = css_pids(of_css(of));
	long long limit;

	buf = strim(buf);
	if (!strcmp(buf, PIDS_MAX_STR)) {
		limit = PIDS_MAX;
	} else {
		// Base 0 lets the prefix pick the base: 0x20 is read as 32 and 020 as 16.
		int err = kstrtoll(buf, 0, &limit);
		if (err)
			return err;
		// Accepts 0 to 32768. A typed 32769 is refused although it is the stored form of no limit,
		// which has to be spelled max. With 0, every fork charged here fails.
		if (limit < 0 || limit >= PIDS_MAX)
			return -EINVAL;
	}
	// A limit below the current count only stops further forks.
	atomic64_set(&pids->limit, limit);
	return (ssize_t)nbytes;
}

static int pids_max_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	s64 limit = atomic64_read(&css_pids(css)->limit);
	if (limit >= PIDS_MAX)
		seq_printf(sf, "%s\n", PIDS_MAX_STR);
	else
		seq_printf(sf, "%lld\n", (long long)limit);
	return 0;
}

static s64 pids_current_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return atomic64_read(&css_pids(css)->counter);
}

static s64 pids_peak_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return READ_ONCE(css_pids(css)->watermark);
}

static int pids_events_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	seq_printf(sf, "max %lld\n", (long long)atomic64_read(&css_pids(css)->events_limit));
	return 0;
}

// The same files serve both hierarchies.
struct cgroup_file_type pids_files[] = {
	{.name = "max", .flags = CGF_NOT_ON_ROOT, .seq_show = pids_max_show, .write = pids_limit_write},
	{.name = "current", .flags = CGF_NOT_ON_ROOT, .read_s64 = pids_current_read},
	{.name = "peak", .flags = CGF_NOT_ON_ROOT, .read_s64 = pids_peak_read},
	{.name = "events",
	 .flags = CGF_NOT_ON_ROOT,
	 .file_offset = offsetof(struct pids_state, events_file),
	 .seq_show = pids_events_show},
	{},
};
