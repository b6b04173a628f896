// Task groups and the cpu controller: a tree of groups that mirrors the
// controller's cgroups. Each group shares the processor by its weight
// (shares) and may be limited by a CFS quota per period and, on the legacy
// hierarchy, by a real-time runtime per period. The classes implement what
// the settings mean; here are the records, the controller's operations and
// its files.
#include "sched.h"

#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/mutex.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/math64.h>
#include <zelvo/sched/policy.h>

// Connects the cgroup core to the scheduling classes: the css callbacks build, link, unlink and
// free groups, the attach callbacks check and move tasks, and the file handlers convert user
// values and hand them to the setters. A group is built in cpu_css_alloc, joins the tree in
// cpu_css_online, leaves it in cpu_css_released and is freed a grace period after cpu_css_free.
// Quota, period and burst writes of both hierarchies end in sched_set_cfs_bandwidth, which checks
// the whole tree under cfs_constraints_mutex before it touches the group's pool and queue. Tree
// links change with interrupts off and are walked under RCU.
struct kmem_cache *task_group_cache;
static_assert(sizeof(struct task_group) <= 440, "a task group fits its 440-byte slab object");

// Serialises quota changes and the hierarchy check they make.
static DEFINE_MUTEX(cfs_constraints_mutex);

// ---- The group tree ----

int task_group_nop(struct task_group *tg, void *data)
{
	(void)tg;
	(void)data;
	// Zero lets walk_task_groups go on, so this fits a direction that needs no work, such as the
	// way up in the quota check.
	return 0;
}

// Depth-first walk without recursion, so stack use does not grow with the depth of the tree. down
// runs on a group before its children and up after them; a non-zero result from either ends the
// walk and is returned. For a group A with one child B the order is down A, down B, up B, up A.
// The visitors run inside an RCU read section and must not sleep.
int walk_task_groups(struct task_group *from, task_group_visitor down, task_group_visitor up, void *data)
{
	struct task_group *parent = from, *child;
	int ret;

	rcu_read_lock();
down:
	ret = down(parent, data);
	if (ret)
		goto out;
	// The loop is left by a goto for each child and entered again at the up label, so child and
	// parent together are the whole state of the walk.
	list_for_each_entry_rcu(child, &parent->children, siblings) {
		parent = child;
		goto down;
	up:
		continue;
	}
	ret = up(parent, data);
	// Stopping at from keeps the walk inside its subtree; from may have siblings that must not be
	// visited.
	if (ret || parent == from)
		goto out;
	// The finished group becomes the loop's position in its parent's list, so the continue at the
	// up label steps to its next sibling.
	child = parent;
	parent = parent->parent;
	if (parent)
		goto up;
out:
	rcu_read_unlock();
	return ret;
}

// ---- Controller operations ----

static void task_group_free_parts(struct task_group *tg)
{
	// Also runs on a half-built group: when fair_group_alloc fails, rt_group_alloc was not called
	// at all. Both free functions therefore have to cope with fields that are still zero.
	fair_group_free(tg);
	rt_group_free(tg);
	kmem_cache_free(task_group_cache, tg);
}

struct cgroup_subsys_state *cpu_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct task_group *parent = css_tg(parent_css);
	// The root css has no parent and uses the existing root_task_group instead of an allocation.
	if (!parent)
		return &root_task_group.css;
	// Zeroed memory matters later: fair_group_free tests the array pointers for null, and
	// fair_group_unregister recognises a pool that was not set up by its null list pointer.
	struct task_group *tg = (struct task_group *)kmem_cache_zalloc(task_group_cache, GFP_KERNEL);
	if (!tg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	if (!fair_group_alloc(tg, parent) || !rt_group_alloc(tg, parent)) {
		task_group_free_parts(tg);
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	}
	return &tg->css;
}

int cpu_css_online(struct cgroup_subsys_state *css)
{
	struct task_group *tg = css_tg(css);
	struct task_group *parent = css_tg(css->parent);
	if (!parent)
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	list_add_rcu(&tg->list, &task_groups);
	tg->parent = parent;
	INIT_LIST_HEAD(&tg->children);
	// The parent pointer and the empty child list come first, because a walk can enter the group
	// as soon as it is on this list and uses both.
	list_add_rcu(&tg->siblings, &parent->children);
	local_irq_restore(flags);
	// Copies the parent's throttle_count, so tg->parent must be set by now.
	fair_group_online(tg);
	return 0;
}

void cpu_css_released(struct cgroup_subsys_state *css)
{
	struct task_group *tg = css_tg(css);
	unsigned long flags;
	local_irq_save(flags);
	// Readers under RCU may still be on the links.
	list_del_rcu(&tg->list);
	// The removed entry keeps its forward pointer, so a walk standing on this group still finds
	// the next sibling. That is why the memory has to outlive a grace period.
	list_del_rcu(&tg->siblings);
	local_irq_restore(flags);
}

static void task_group_free_rcu(struct callback_head *rcu)
{
	task_group_free_parts(container_of(rcu, struct task_group, rcu));
}

void cpu_css_free(struct cgroup_subsys_state *css)
{
	struct task_group *tg = css_tg(css);
	// The CFS pool is embedded in the group, so its timers are stopped before the free is queued;
	// one firing later would use freed memory.
	fair_group_unregister(tg);
	rt_group_unregister(tg);
	call_rcu(&tg->rcu, task_group_free_rcu);
}

int cpu_can_attach(struct cgroup_migrate_set *tset)
{
	struct cgroup_subsys_state *css;
	// A single refused task fails the whole set. The refusal has to come here, since cpu_attach
	// returns nothing and cannot report one.
	for (struct task_struct *p = cgroup_migrate_set_first(tset, &css); p; p = cgroup_migrate_set_next(tset, &css))
		if (!rt_group_can_attach(css_tg(css), p))
			return -EINVAL;
	return 0;
}

void cpu_attach(struct cgroup_migrate_set *tset)
{
	struct cgroup_subsys_state *css;
	for (struct task_struct *p = cgroup_migrate_set_first(tset, &css); p; p = cgroup_migrate_set_next(tset, &css))
		task_group_move(p);
}

void task_group_move(struct task_struct *p)
{
	// DEQUEUE_MOVE next to DEQUEUE_SAVE makes fair_dequeue_entity update the old queue's minimum
	// virtual runtime, which it skips for a save alone.
	const int flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	unsigned long irqflags;
	struct run_queue *rq = task_run_queue_lock(p, &irqflags);
	run_queue_clock_update(rq);

	// Two independent facts: a queued task need not be running, and a running one may already be
	// off the queue. Each step taken below is undone under the same condition.
	bool queued = p->queued_state == QUEUED_STATE_QUEUED;
	bool running = p == rq->current_task;
	if (queued && p->sched_class->dequeue_task)
		p->sched_class->dequeue_task(rq, p, flags);
	// After the dequeue the task's own fair entity has on_queue clear, so fair_put_back does not
	// return it to the timeline. Both steps must precede the group change, as they follow the
	// entity's old queue and parents.
	if (running)
		p->sched_class->put_prev_task(rq, p);

	// Read from the task's css, which must already name the destination group.
	p->group = css_tg(task_css(p, cpu_cgrp_id));
	if (p->sched_class->task_change_group)
		p->sched_class->task_change_group(p);
	else
		task_entities_attach(p, p->group);

	if (queued && p->sched_class->enqueue_task)
		p->sched_class->enqueue_task(rq, p, flags);
	if (running) {
		// Follows the enqueue because fair_set_running takes a queued entity out of the timeline,
		// where the enqueue has just put it.
		p->sched_class->set_next_task(rq, p, false);
		// A task moved into a throttled group gives up the processor.
		resched_current(rq);
	}
	task_run_queue_unlock(irqflags);
}

// ---- Quota ----

struct cfs_check {
	// The group whose new settings are on trial; all others are judged by their stored values.
	struct task_group *tg;
	// The units differ: period is in microseconds, quota in nanoseconds.
	u64 period, quota;
};

// Works out a group's effective limit from its own ratio and its parent's. With a parent at half a
// processor and a child asking for 80 percent, the default hierarchy stores half for the child,
// while the legacy one fails with -EINVAL. Unlimited is tested by equality and takes over the
// parent's limit.
static int cfs_hierarchy_check(struct task_group *tg, void *data)
{
	struct cfs_check *c = (struct cfs_check *)data;
	s64 quota;
	if (!tg->parent) {
		quota = (s64)RUNTIME_INF;
	} else {
		u64 period_us, quota_ns;
		if (tg == c->tg) {
			period_us = c->period;
			quota_ns = c->quota;
		} else {
			period_us = (u64)tg->cfs_bandwidth.period / NSEC_PER_USEC;
			quota_ns = tg->cfs_bandwidth.quota;
		}
		// Both in microseconds; an unlimited quota stays unlimited.
		u64 quota_us = quota_ns == RUNTIME_INF ? RUNTIME_INF : quota_ns / NSEC_PER_USEC;
		// Ratios make different periods comparable: 50000 of 100000 and 25000 of 50000 are both
		// half a processor.
		quota = quota_us == RUNTIME_INF ? (s64)RUNTIME_INF : (s64)bandwidth_ratio(period_us, quota_us);
		// Already refreshed by this walk, which visits parents before their children.
		s64 parent_quota = tg->parent->cfs_bandwidth.hierarchical_quota;
		if (cpu_on_dfl()) {
			if (quota == (s64)RUNTIME_INF)
				quota = parent_quota;
			else if (parent_quota != (s64)RUNTIME_INF && parent_quota < quota)
				quota = parent_quota;
		} else {
			if (quota == (s64)RUNTIME_INF)
				quota = parent_quota;
			else if (parent_quota != (s64)RUNTIME_INF && quota > parent_quota)
				return -EINVAL;
		}
	}
	tg->cfs_bandwidth.hierarchical_quota = quota;
	return 0;
}

// All three times are in nanoseconds. The arguments are checked alone, then against the tree, and
// only then stored.
int sched_set_cfs_bandwidth(struct task_group *tg, u64 period, u64 quota, u64 burst)
{
	if (tg == &root_task_group)
		return -EINVAL;
	if (quota < CFS_MIN_QUOTA_NS || period < CFS_MIN_PERIOD_NS || period > CFS_MAX_PERIOD_NS)
		return -EINVAL;
	if (quota != RUNTIME_INF && quota > CFS_MAX_QUOTA_NS)
		return -EINVAL;
	// Burst is compared with the quota only when there is one. A burst of 80 ms stored while
	// unlimited therefore makes a later quota write of 50 ms fail, because that write passes the
	// stored burst along.
	if (quota != RUNTIME_INF && (burst > quota || burst + quota > CFS_MAX_QUOTA_NS))
		return -EINVAL;

	// Held from the tree check to the last store, so that no other quota change can invalidate the
	// ratios in between.
	mutex_lock(&cfs_constraints_mutex);
	struct cfs_check check = {tg, period / NSEC_PER_USEC, quota};
	int ret = walk_task_groups(&root_task_group, cfs_hierarchy_check, task_group_nop, &check);
	if (ret) {
		// The walk may have stored new values before it failed: walk again with the old ones.
		struct cfs_check old = {tg, (u64)tg->cfs_bandwidth.period / NSEC_PER_USEC, tg->cfs_bandwidth.quota};
		walk_task_groups(&root_task_group, cfs_hierarchy_check, task_group_nop, &old);
		mutex_unlock(&cfs_constraints_mutex);
		return ret;
	}

	struct cfs_bandwidth_pool *pool = &tg->cfs_bandwidth;
	bool limited = quota != RUNTIME_INF;
	unsigned long flags;
	local_irq_save(flags);
	pool->period = (s64)period;
	pool->quota = quota;
	pool->burst = burst;
	// Comes after the stores, so the refill sees the new period, quota and burst together.
	cfs_bandwidth_refill(pool);
	if (limited)
		cfs_bandwidth_start_timer(pool);
	local_irq_restore(flags);

	struct fair_queue *q = tg->queues[0];
	local_irq_save(flags);
	run_queue_clock_update(q->owner);
	// This flag decides whether fair_update_curr charges run time to the quota. Clearing
	// runtime_remaining drops what the queue held under the old settings.
	q->bandwidth_on = limited;
	q->runtime_remaining = 0;
	// A queue stopped under the old quota is released; if the new one is spent too,
	// cfs_queue_check_throttle can stop it again.
	if (q->throttled)
		cfs_queue_unthrottle(q);
	local_irq_restore(flags);
	mutex_unlock(&cfs_constraints_mutex);
	return 0;
}

// ---- Files ----

static struct task_group *file_tg(struct cgroup_subsys_state *css) { return css_tg(css); }

static u64 quota_us_of(struct task_group *tg)
{
	// The unlimited marker is passed through undivided so that callers can still compare against
	// it.
	return tg->cfs_bandwidth.quota == RUNTIME_INF ? RUNTIME_INF : tg->cfs_bandwidth.quota / NSEC_PER_USEC;
}

static u64 cpu_shares_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return file_tg(css)->shares;
}

static int cpu_shares_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 shares)
{
	(void)cft;
	// Tested before the cast: with a 32-bit unsigned long, 4294967296 + 1024 would otherwise
	// become 1024 shares.
	if (shares > 0xFFFFFFFFULL)
		shares = MAX_SHARES;
	// Fails with -EINVAL for an idle group, whose weight is fixed by its idle setting; other
	// values are clamped to the allowed range.
	return sched_group_set_shares(file_tg(css), (unsigned long)shares);
}

static s64 cpu_idle_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return file_tg(css)->idle;
}

static int cpu_idle_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 idle)
{
	(void)cft;
	return sched_group_set_idle(file_tg(css), (long)idle);
}

static s64 cpu_cfs_quota_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	u64 q = quota_us_of(file_tg(css));
	// Unlimited reads as -1, and any negative value written means unlimited.
	return q == RUNTIME_INF ? -1 : (s64)q;
}

/*
 * The legacy values are taken as signed 64-bit numbers: a value that does
 * not fit in 32 bits then meets the range checks instead of being cut to
 * its low half (4294967296 + 50000 would otherwise be a 50 ms quota).
 */
static int cpu_cfs_quota_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 quota_us)
{
	(void)cft;
	struct task_group *tg = file_tg(css);
	u64 quota;
	if (quota_us < 0)
		quota = RUNTIME_INF;
	else if ((u64)quota_us <= CFS_MAX_QUOTA_NS / NSEC_PER_USEC)
		quota = (u64)quota_us * NSEC_PER_USEC;
	else
		return -EINVAL;
	return sched_set_cfs_bandwidth(tg, (u64)tg->cfs_bandwidth.period, quota, tg->cfs_bandwidth.burst);
}

static u64 cpu_cfs_period_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return (u64)file_tg(css)->cfs_bandwidth.period / NSEC_PER_USEC;
}

static int cpu_cfs_period_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 period_us)
{
	(void)cft;
	struct task_group *tg = file_tg(css);
	// The upper bound keeps the multiplication below from overflowing; the lower bound is left to
	// sched_set_cfs_bandwidth.
	if (period_us < 0 || (u64)period_us > CFS_MAX_PERIOD_NS / NSEC_PER_USEC)
		return -EINVAL;
	return sched_set_cfs_bandwidth(tg, (u64)period_us * NSEC_PER_USEC, tg->cfs_bandwidth.quota,
				       tg->cfs_bandwidth.burst);
}

static u64 cpu_cfs_burst_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return file_tg(css)->cfs_bandwidth.burst / NSEC_PER_USEC;
}

static int cpu_cfs_burst_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 burst_us)
{
	(void)cft;
	struct task_group *tg = file_tg(css);
	if (burst_us < 0 || (u64)burst_us > CFS_MAX_QUOTA_NS / NSEC_PER_USEC)
		return -EINVAL;
	return sched_set_cfs_bandwidth(tg, (u64)tg->cfs_bandwidth.period, tg->cfs_bandwidth.quota,
				       (u64)burst_us * NSEC_PER_USEC);
}

static int cpu_cfs_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	struct cfs_bandwidth_pool *b = &file_tg(css)->cfs_bandwidth;
	seq_printf(sf, "nr_periods %d\n", b->nr_periods);
	seq_printf(sf, "nr_throttled %d\n", b->nr_throttled);
	// Nanoseconds here, while cpu_extra_stat_show prints the same counter in microseconds.
	seq_printf(sf, "throttled_time %llu\n", (unsigned long long)b->throttled_time);
	seq_printf(sf, "nr_bursts %d\n", b->nr_bursts);
	seq_printf(sf, "burst_time %llu\n", (unsigned long long)b->burst_time);
	return 0;
}

static int cpu_cfs_local_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css,
				   struct cgroup_file_type *cft)
{
	(void)cft;
	seq_printf(sf, "throttled_time %llu\n", (unsigned long long)file_tg(css)->queues[0]->throttled_self_ns);
	return 0;
}

static s64 cpu_rt_runtime_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return sched_group_rt_runtime(file_tg(css));
}

static int cpu_rt_runtime_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 val)
{
	(void)cft;
	// Whole 64 bits, as the quota files: a value beyond the limit is refused, not cut.
	if (val >= 0 && (u64)val > ~0ULL / NSEC_PER_USEC)
		return -EINVAL;
	struct task_group *tg = file_tg(css);
	// The check above guarantees that this product fits in 64 bits.
	u64 runtime = val < 0 ? RUNTIME_INF : (u64)val * NSEC_PER_USEC;
	return rt_group_set_budget(tg, (u64)tg->rt_bandwidth.period, runtime);
}

static u64 cpu_rt_period_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return (u64)sched_group_rt_period(file_tg(css));
}

static int cpu_rt_period_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	(void)cft;
	return sched_group_set_rt_period(file_tg(css), val);
}

static u64 cpu_weight_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	// 1024 shares are weight 100, and adding 512 rounds to the nearest. The cast widens the
	// product, which could exceed 32 bits.
	return ((u64)file_tg(css)->shares * 100 + 512) / 1024;
}

static int cpu_weight_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 weight)
{
	(void)cft;
	if (weight < 1 || weight > 10000)
		return -ERANGE;
	// Rounded so that a weight reads back unchanged: 1 becomes 1074 / 100 = 10 shares, and 10
	// shares give 1512 / 1024 = 1.
	return sched_group_set_shares(file_tg(css), (unsigned long)((weight * 1024 + 50) / 100));
}

static s64 cpu_weight_nice_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	u32 shares = file_tg(css)->shares;
	u32 best = 0xFFFFFFFFu;
	int i;
	// Finds the nearest table weight, relying on the table being sorted: the distance shrinks up
	// to the best entry and the loop stops at the first that is no nearer. If shares equals entry
	// 20, the loop breaks at i = 21 and the result is nice 0. Running off the end gives 40 - 1 -
	// 20 = 19.
	for (i = 0; i < 40; i++) {
		u32 w = sched_prio_to_weight[i];
		u32 dist = w > shares ? w - shares : shares - w;
		if (dist >= best)
			break;
		best = dist;
	}
	return i - 1 - 20;
}

static int cpu_weight_nice_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 nice)
{
	(void)cft;
	if (nice < -20 || nice > 19)
		return -ERANGE;
	// The range check keeps the index within 0 to 39.
	return sched_group_set_shares(file_tg(css), sched_prio_to_weight[nice + 20]);
}

static int cpu_max_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	struct task_group *tg = file_tg(css);
	u64 quota = quota_us_of(tg);
	if (quota == RUNTIME_INF)
		seq_puts(sf, "max");
	else
		seq_printf(sf, "%ld", (long)quota);
	// A quota of 50 ms in 100 ms shows as "50000 100000", a form cpu_max_write accepts.
	seq_printf(sf, " %ld\n", (long)((u64)tg->cfs_bandwidth.period / NSEC_PER_USEC));
	return 0;
}

static ssize_t cpu_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct task_group *tg = file_tg(of_css(of));
	// Twenty characters and the terminator, enough for the largest 64-bit decimal number.
	char tok[21];
	// Preset to the current period, which sscanf leaves alone when the second field is absent:
	// "max" by itself keeps the period.
	unsigned long long period_us = (u64)tg->cfs_bandwidth.period / NSEC_PER_USEC, quota_us;
	// A token of at most 20 characters, then an optional period.
	int n = sscanf(buf, "%20s %llu", tok, &period_us);
	if (n < 1)
		return -EINVAL;
	u64 period = period_us * NSEC_PER_USEC, quota;
	if (sscanf(tok, "%llu", &quota_us) == 1)
		quota = quota_us * NSEC_PER_USEC;
	else if (!strcmp(tok, "max"))
		quota = RUNTIME_INF;
	else
		return -EINVAL;
	int ret = sched_set_cfs_bandwidth(tg, period, quota, tg->cfs_bandwidth.burst);
	// Success is reported as the whole input consumed.
	return ret ? ret : (ssize_t)nbytes;
}

int cpu_extra_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css)
{
	struct cfs_bandwidth_pool *b = &css_tg(css)->cfs_bandwidth;
	seq_printf(sf, "nr_periods %d\nnr_throttled %d\nthrottled_usec %llu\nnr_bursts %d\nburst_usec %llu\n",
		   b->nr_periods, b->nr_throttled, (unsigned long long)(b->throttled_time / NSEC_PER_USEC),
		   b->nr_bursts, (unsigned long long)(b->burst_time / NSEC_PER_USEC));
	return 0;
}

int cpu_local_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css)
{
	seq_printf(sf, "throttled_usec %llu\n",
		   (unsigned long long)(css_tg(css)->queues[0]->throttled_self_ns / NSEC_PER_USEC));
	return 0;
}

// The empty last entry marks the end of the table.
struct cgroup_file_type cpu_legacy_files[] = {
	{.name = "shares", .read_u64 = cpu_shares_read, .write_u64 = cpu_shares_write},
	{.name = "idle", .read_s64 = cpu_idle_read, .write_s64 = cpu_idle_write},
	{.name = "cfs_quota_us", .read_s64 = cpu_cfs_quota_read, .write_s64 = cpu_cfs_quota_write},
	{.name = "cfs_period_us", .read_u64 = cpu_cfs_period_read, .write_s64 = cpu_cfs_period_write},
	{.name = "cfs_burst_us", .read_u64 = cpu_cfs_burst_read, .write_s64 = cpu_cfs_burst_write},
	{.name = "stat", .seq_show = cpu_cfs_stat_show},
	{.name = "stat.local", .seq_show = cpu_cfs_local_stat_show},
	{.name = "rt_runtime_us", .read_s64 = cpu_rt_runtime_read, .write_s64 = cpu_rt_runtime_write},
	{.name = "rt_period_us", .read_u64 = cpu_rt_period_read, .write_u64 = cpu_rt_period_write},
	{},
};

// "max" uses the raw write callback because its input is a word or number with an optional second
// field, which the single-number callbacks cannot carry.
struct cgroup_file_type cpu_dfl_files[] = {
	{.name = "weight", .flags = CGF_NOT_ON_ROOT, .read_u64 = cpu_weight_read, .write_u64 = cpu_weight_write},
	{.name = "weight.nice",
	 .flags = CGF_NOT_ON_ROOT,
	 .read_s64 = cpu_weight_nice_read,
	 .write_s64 = cpu_weight_nice_write},
	{.name = "idle", .flags = CGF_NOT_ON_ROOT, .read_s64 = cpu_idle_read, .write_s64 = cpu_idle_write},
	{.name = "max", .flags = CGF_NOT_ON_ROOT, .seq_show = cpu_max_show, .write = cpu_max_write},
	{.name = "max.burst", .flags = CGF_NOT_ON_ROOT, .read_u64 = cpu_cfs_burst_read, .write_s64 = cpu_cfs_burst_write},
	{},
};
