// CPU-accounting groups: per group, the run time and the user and system
// time of its tasks, charged up the group hierarchy. The root group's
// counters are the processor's own time counters.
#include "sched.h"

#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/seq_file.h>
#include <zelvo/cputime.h>

// Usage and stats are separate per-processor allocations owned by the group. The embedded css is
// what the cgroup core holds, and css_ca gets from it back to the group.
struct cpu_acct_group {
	struct cgroup_subsys_state css;
	/* Per processor: run time in ns, and the ten time counters. */
	u64 *usage;
	struct cpu_time_counters *stats;
	/* The times "stat" last reported. */
	struct cputime_reported reported;
};

// TOTAL selects the usage counter. It is neither a count of the entries nor the sum of the other
// two.
enum cpu_acct_stat_index {
	CPUACCT_STAT_USER,
	CPUACCT_STAT_SYSTEM,
	CPUACCT_STAT_TOTAL,
};

static u64 root_cpu_acct_usage;
static struct cpu_acct_group root_cpu_acct = {
	.css = {},
	.usage = &root_cpu_acct_usage,
	.stats = &cpu_times,
	.reported = {},
};

static struct cpu_acct_group *css_ca(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cpu_acct_group, css) : nullptr;
}

// The root has no parent, so this gives null there and ends the upward walks.
static struct cpu_acct_group *parent_ca(struct cpu_acct_group *ca) { return css_ca(ca->css.parent); }

static struct cpu_acct_group *task_ca(struct task_struct *p)
{
	// Tasks made before the controller's root state are in no group.
	return p->cgroups ? css_ca(task_css(p, cpuacct_cgrp_id)) : nullptr;
}

struct cgroup_subsys_state *cpu_acct_css_alloc(struct cgroup_subsys_state *parent)
{
	// A null parent means the root is being set up. It gets the static group, so nothing is
	// allocated.
	if (!parent)
		return &root_cpu_acct.css;
	struct cpu_acct_group *ca = (struct cpu_acct_group *)kzalloc(sizeof(*ca), GFP_KERNEL);
	if (!ca)
		goto fail;
	ca->usage = (u64 *)__alloc_percpu_gfp(sizeof(u64), 8, GFP_KERNEL | __GFP_ZERO);
	if (!ca->usage)
		goto fail;
	ca->stats = (struct cpu_time_counters *)__alloc_percpu_gfp(sizeof(struct cpu_time_counters), 8,
								   GFP_KERNEL | __GFP_ZERO);
	if (!ca->stats)
		goto fail;
	return &ca->css;
fail:
	// The group was zeroed on allocation, so usage is null here if its own allocation failed.
	// Stats is the last allocation, so it never needs freeing on this path.
	if (ca) {
		free_percpu(ca->usage);
		kfree(ca);
	}
	return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

// Only for groups that cpu_acct_css_alloc allocated: the root's storage is static and must not
// reach kfree.
void cpu_acct_css_free(struct cgroup_subsys_state *css)
{
	struct cpu_acct_group *ca = css_ca(css);
	free_percpu(ca->stats);
	free_percpu(ca->usage);
	kfree(ca);
}

// Adds ns to the task's group and every ancestor, root included, so a group's usage already covers
// its descendants. The time goes to the processor running this code, and the addition is not
// atomic, so the caller must stay on that processor throughout.
void cpu_acct_charge(struct task_struct *p, u64 ns)
{
	for (struct cpu_acct_group *ca = task_ca(p); ca; ca = parent_ca(ca))
		*this_cpu_ptr(ca->usage) += ns;
}

// Unlike cpu_acct_charge, the walk stops below the root. The root's stats are cpu_times itself, so
// adding here would change the processor's own counters.
void cpu_acct_account(struct task_struct *p, int index, u64 val)
{
	for (struct cpu_acct_group *ca = task_ca(p); ca && ca != &root_cpu_acct; ca = parent_ca(ca))
		this_cpu_ptr(ca->stats)->cpustat[index] += val;
}

static u64 cpu_acct_read(struct cpu_acct_group *ca, int cpu, enum cpu_acct_stat_index index)
{
	const u64 *c = per_cpu_ptr(ca->stats, cpu)->cpustat;
	unsigned long flags;
	// The run-queue lock: a consistent 64-bit read.
	local_irq_save(flags);
	u64 v;
	// Nice time counts as user time, and both interrupt kinds count as system time: user 5 and
	// nice 2 read as 7. Total comes from the separately charged usage, so it can differ from user
	// plus system.
	if (index == CPUACCT_STAT_USER)
		v = c[CPUTIME_USER] + c[CPUTIME_NICE];
	else if (index == CPUACCT_STAT_SYSTEM)
		v = c[CPUTIME_SYSTEM] + c[CPUTIME_SOFTIRQ] + c[CPUTIME_IRQ];
	else
		v = *per_cpu_ptr(ca->usage, cpu);
	local_irq_restore(flags);
	return v;
}

static u64 cpu_acct_sum(struct cgroup_subsys_state *css, enum cpu_acct_stat_index index)
{
	u64 total = 0;
	int cpu;
	// Goes over possible processors, not just online ones, so time charged on a processor that
	// later went offline still counts. Processors are read one after another, so the sum is no
	// single-instant snapshot.
	for_each_possible_cpu(cpu)
		total += cpu_acct_read(css_ca(css), cpu, index);
	return total;
}

static u64 usage_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return cpu_acct_sum(css, CPUACCT_STAT_TOTAL);
}

static u64 usage_user_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return cpu_acct_sum(css, CPUACCT_STAT_USER);
}

static u64 usage_sys_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return cpu_acct_sum(css, CPUACCT_STAT_SYSTEM);
}

static int usage_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	(void)cft;
	// Zero, meaning reset, is the only value accepted. This check comes first, so a nonzero write
	// fails on the root too.
	if (val)
		return -EINVAL;
	struct cpu_acct_group *ca = css_ca(css);
	// The root's counters are the processor's: they are never reset.
	if (ca == &root_cpu_acct)
		return 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long flags;
		local_irq_save(flags);
		*per_cpu_ptr(ca->usage, cpu) = 0;
		u64 *c = per_cpu_ptr(ca->stats, cpu)->cpustat;
		// Relies on the user to irq indexes being contiguous and covering each counter that
		// cpu_acct_read adds up.
		for (int i = CPUTIME_USER; i <= CPUTIME_IRQ; i++)
			c[i] = 0;
		local_irq_restore(flags);
	}
	return 0;
}

// Prints bare values in processor order, each followed by a space: 10 and 20 give "10 20 " and
// then the newline.
static void percpu_show(struct seq_file *sf, struct cgroup_subsys_state *css, enum cpu_acct_stat_index index)
{
	int cpu;
	for_each_possible_cpu(cpu)
		seq_printf(sf, "%llu ", (unsigned long long)cpu_acct_read(css_ca(css), cpu, index));
	seq_puts(sf, "\n");
}

static int usage_percpu_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	percpu_show(sf, css, CPUACCT_STAT_TOTAL);
	return 0;
}

static int usage_percpu_user_show(struct seq_file *sf, struct cgroup_subsys_state *css,
				  struct cgroup_file_type *cft)
{
	(void)cft;
	percpu_show(sf, css, CPUACCT_STAT_USER);
	return 0;
}

static int usage_percpu_sys_show(struct seq_file *sf, struct cgroup_subsys_state *css,
				 struct cgroup_file_type *cft)
{
	(void)cft;
	percpu_show(sf, css, CPUACCT_STAT_SYSTEM);
	return 0;
}

// One header row, then one row per possible processor: processor 0 with user 7 and system 3 prints
// as "0 7 3".
static int usage_all_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	seq_puts(sf, "cpu");
	seq_printf(sf, " %s", "user");
	seq_printf(sf, " %s", "system");
	seq_puts(sf, "\n");
	int cpu;
	for_each_possible_cpu(cpu) {
		seq_printf(sf, "%d", cpu);
		seq_printf(sf, " %llu", (unsigned long long)cpu_acct_read(css_ca(css), cpu, CPUACCT_STAT_USER));
		seq_printf(sf, " %llu", (unsigned long long)cpu_acct_read(css_ca(css), cpu, CPUACCT_STAT_SYSTEM));
		seq_puts(sf, "\n");
	}
	return 0;
}

// Rounds down: two and a half ticks give 2, and anything shorter than one tick gives 0.
static u64 ns_to_clock_ticks(u64 ns) { return ns / TICK_NSEC_SCHED; }

static int stat_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	// The initializer is positional, system before user, so it must follow the field order of
	// cputime_sample. The three sums are taken in turn, so a charge landing between them may show
	// up in only some.
	struct cputime_sample sample = {cpu_acct_sum(css, CPUACCT_STAT_SYSTEM), cpu_acct_sum(css, CPUACCT_STAT_USER),
					cpu_acct_sum(css, CPUACCT_STAT_TOTAL)};
	u64 ut, st;
	cputime_adjust_scaled(&sample, &css_ca(css)->reported, &ut, &st);
	seq_printf(sf, "%s %llu\n", "user", (unsigned long long)ns_to_clock_ticks(ut));
	seq_printf(sf, "%s %llu\n", "system", (unsigned long long)ns_to_clock_ticks(st));
	return 0;
}

// The empty last entry ends the table. Only "usage" can be written, which is how a group is reset.
struct cgroup_file_type cpu_acct_files[] = {
	{.name = "usage", .read_u64 = usage_read, .write_u64 = usage_write},
	{.name = "usage_user", .read_u64 = usage_user_read},
	{.name = "usage_sys", .read_u64 = usage_sys_read},
	{.name = "usage_percpu", .seq_show = usage_percpu_show},
	{.name = "usage_percpu_user", .seq_show = usage_percpu_user_show},
	{.name = "usage_percpu_sys", .seq_show = usage_percpu_sys_show},
	{.name = "usage_all", .seq_show = usage_all_show},
	{.name = "stat", .seq_show = stat_show},
	{},
};
