// Per-cgroup CPU time. Updates land in the running processor's counters
// and link the cgroup into an updated tree; a flush folds only what is
// pending, leaves first, so that each delta climbs one level per fold and
// a cgroup's totals include its descendants' without walking the whole
// hierarchy on every tick.
#include "cgroup-internal.h"

#include <zelvo/percpu.h>
#include <zelvo/seq_file.h>
#include <zelvo/cputime.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/rcupdate.h>
#include <arch/irqflags.h>

static struct cgroup_stat_percpu *rstat_of(struct cgroup *cgrp, int cpu) { return per_cpu_ptr(cgrp->rstat_cpu, cpu); }

int cgroup_rstat_setup(struct cgroup *cgrp)
{
	int cpu;

	if (!cgrp->rstat_cpu) {
		cgrp->rstat_cpu = alloc_percpu(struct cgroup_stat_percpu);
		if (!cgrp->rstat_cpu)
			return -ENOMEM;
	}
	for_each_possible_cpu(cpu) {
		struct cgroup_stat_percpu *rs = rstat_of(cgrp, cpu);
		rs->updated_children = cgrp;
		seqcount_init(&rs->sync);
	}
	return 0;
}

void cgroup_rstat_teardown(struct cgroup *cgrp)
{
	int cpu;

	if (!cgrp->rstat_cpu)
		return;
	cgroup_rstat_flush(cgrp);
	for_each_possible_cpu(cpu) {
		struct cgroup_stat_percpu *rs = rstat_of(cgrp, cpu);
		// Freeing a record still on the tree would leave its parent's list dangling.
		if (WARN_ON_ONCE(rs->updated_children != cgrp) || WARN_ON_ONCE(rs->updated_next))
			return;
	}
	free_percpu(cgrp->rstat_cpu);
	cgrp->rstat_cpu = nullptr;
}

static void cputime_totals_add(struct cgroup_cpu_time_totals *dst, const struct cgroup_cpu_time_totals *src)
{
	dst->stime += src->stime;
	dst->utime += src->utime;
	dst->sum_exec_runtime += src->sum_exec_runtime;
}

static void cputime_totals_sub(struct cgroup_cpu_time_totals *dst, const struct cgroup_cpu_time_totals *src)
{
	dst->stime -= src->stime;
	dst->utime -= src->utime;
	dst->sum_exec_runtime -= src->sum_exec_runtime;
}

// Returns the totals to change inside the sequence bracket, with interrupts masked.
static struct cgroup_cpu_time_totals *cputime_update_begin(struct cgroup *cgrp, unsigned long *flags)
{
	struct cgroup_stat_percpu *rs = rstat_of(cgrp, smp_processor_id());
	local_irq_save(*flags);
	write_seqcount_begin(&rs->sync);
	return &rs->bstat;
}

static void cputime_update_end(struct cgroup *cgrp, unsigned long flags)
{
	int cpu = smp_processor_id();
	write_seqcount_end(&rstat_of(cgrp, cpu)->sync);
	local_irq_restore(flags);
	cgroup_rstat_mark_updated(cgrp, cpu);
}

void cgroup_account_runtime(struct cgroup *cgrp, u64 delta_ns)
{
	unsigned long flags;

	if (!cgrp->rstat_cpu)
		return;
	cputime_update_begin(cgrp, &flags)->sum_exec_runtime += delta_ns;
	cputime_update_end(cgrp, flags);
}

void cgroup_account_cputime_field(struct cgroup *cgrp, int category, u64 delta_ns)
{
	unsigned long flags;

	if (!cgrp->rstat_cpu)
		return;
	struct cgroup_cpu_time_totals *bstat = cputime_update_begin(cgrp, &flags);
	switch (category) {
	case CPUTIME_USER:
	case CPUTIME_NICE:
		bstat->utime += delta_ns;
		break;
	case CPUTIME_SYSTEM:
	case CPUTIME_SOFTIRQ:
	case CPUTIME_IRQ:
		bstat->stime += delta_ns;
		break;
	default:
		break;
	}
	cputime_update_end(cgrp, flags);
}

// A task being made may not have a set yet, nor its set a cgroup.
static struct cgroup *task_stat_cgroup(struct task_struct *task)
{
	struct css_set *cset = rcu_dereference_raw(task->cgroups);
	return cset ? cset->dfl_cgrp : nullptr;
}

void cgroup_account_runtime(struct task_struct *task, u64 delta_ns)
{
	struct cgroup *cgrp = task_stat_cgroup(task);
	if (cgrp)
		cgroup_account_runtime(cgrp, delta_ns);
}

void cgroup_account_task_cputime(struct task_struct *task, int category, u64 delta_ns)
{
	struct cgroup *cgrp = task_stat_cgroup(task);
	if (cgrp)
		cgroup_account_cputime_field(cgrp, category, delta_ns);
}

// Tracing programs may hook each fold; none can attach in this build.
void cgroup_rstat_flush_hook(struct cgroup *cgrp, struct cgroup *parent, int cpu)
{
	(void)cgrp;
	(void)parent;
	(void)cpu;
}

// Removes pos from its parent's list of updated children.
static void rstat_unlink(struct cgroup *pos, int cpu)
{
	struct cgroup_stat_percpu *rs = rstat_of(pos, cpu);
	struct cgroup *parent = cgroup_parent(pos);

	if (parent) {
		struct cgroup **nextp = &rstat_of(parent, cpu)->updated_children;
		while (*nextp != pos) {
			struct cgroup *c = *nextp;
			if (WARN_ON_ONCE(c == parent))
				break;
			nextp = &rstat_of(c, cpu)->updated_next;
		}
		if (*nextp == pos)
			*nextp = rs->updated_next;
	}
	rs->updated_next = nullptr;
}

static void rstat_fold_cputime(struct cgroup *cgrp, struct cgroup *parent, int cpu)
{
	struct cgroup_stat_percpu *rs = rstat_of(cgrp, cpu);
	struct cgroup_cpu_time_totals cur, delta;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&rs->sync);
		cur = rs->bstat;
	} while (read_seqcount_retry(&rs->sync, seq));

	delta = cur;
	cputime_totals_sub(&delta, &rs->last_bstat);
	cputime_totals_add(&cgrp->bstat, &delta);
	cputime_totals_add(&rs->last_bstat, &delta);
	cputime_totals_add(&rs->subtree_bstat, &delta);

	// A root's totals come from the system-wide counters instead.
	if (!cgroup_parent(parent))
		return;
	delta = cgrp->bstat;
	cputime_totals_sub(&delta, &cgrp->last_bstat);
	cputime_totals_add(&parent->bstat, &delta);
	cputime_totals_add(&cgrp->last_bstat, &delta);
	delta = rs->subtree_bstat;
	cputime_totals_sub(&delta, &rs->last_subtree_bstat);
	cputime_totals_add(&rstat_of(parent, cpu)->subtree_bstat, &delta);
	cputime_totals_add(&rs->last_subtree_bstat, &delta);
}

void cgroup_rstat_flush_tree(struct cgroup *root)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		if (rstat_of(root, cpu)->updated_next) {
			struct cgroup *pos = root;
			while (true) {
				while (rstat_of(pos, cpu)->updated_children != pos)
					pos = rstat_of(pos, cpu)->updated_children;
				struct cgroup *parent = cgroup_parent(pos);
				rstat_unlink(pos, cpu);
				if (parent)
					rstat_fold_cputime(pos, parent, cpu);
				cgroup_rstat_flush_hook(pos, parent, cpu);
				struct cgroup_subsys_state *css;
				list_for_each_entry_rcu(css, &pos->rstat_css_list, rstat_css_node)
					css->ss->css_rstat_flush(css, cpu);
				if (pos == root)
					break;
				pos = parent;
			}
		}
		if (need_resched()) {
			local_irq_enable();
			__cond_resched();
			local_irq_disable();
		}
	}
}

void cgroup_rstat_flush(struct cgroup *cgrp)
{
	unsigned long flags;

	if (!cgrp->rstat_cpu)
		return;
	local_irq_save(flags);
	cgroup_rstat_flush_tree(cgrp);
	local_irq_restore(flags);
}

int cgroup_cputime_stat_show(struct seq_file *seq, struct cgroup *cgrp)
{
	u64 usage, utime, stime;

	if (cgroup_parent(cgrp)) {
		unsigned long flags;
		local_irq_save(flags);
		if (cgrp->rstat_cpu)
			cgroup_rstat_flush_tree(cgrp);
		usage = cgrp->bstat.sum_exec_runtime;
		struct cputime_sample sample = {cgrp->bstat.stime, cgrp->bstat.utime, usage};
		cputime_adjust_scaled(&sample, &cgrp->prev_cputime, &utime, &stime);
		local_irq_restore(flags);
	} else {
		const u64 *c = cpu_times.cpustat;
		utime = c[CPUTIME_USER] + c[CPUTIME_NICE];
		stime = c[CPUTIME_SYSTEM] + c[CPUTIME_SOFTIRQ] + c[CPUTIME_IRQ];
		usage = utime + stime;
	}
	seq_printf(seq, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\n", (unsigned long long)(usage / 1000),
		   (unsigned long long)(utime / 1000), (unsigned long long)(stime / 1000));
	return 0;
}

// Offering the flush and the update mark to tracing programs needs kernel
// type information, which this build does not carry: nothing to register.
static int cgroup_rstat_kfuncs_register(void) { return 0; }
late_initcall(cgroup_rstat_kfuncs_register);
