// The "io" control-group controller: a group per cgroup and queue, the
// registry of I/O policies with their per-cgroup and per-group data, the
// charging of bios to their issuer's group, the punt worker, the parsing of
// policy configuration lines, the per-group I/O statistics with io.stat,
// and the delays policies impose on tasks returning to user mode.
#define MODULE_PARAM_PREFIX "blk_cgroup."
#include "blk-throttle.h"
#include <zelvo/backing-dev.h>
#include <zelvo/blk_mq.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kthread.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

// Keeps one group per pair of cgroup and request queue, to which bios are charged and on which the
// I/O policies enabled for the queue hang their data. Groups are found through a per-cgroup radix
// tree keyed by queue id, and are created parents first under the queue lock, then the cgroup's
// lock. Starting a bio counts into per-CPU statistics, which flushes carry up towards the root.
// Teardown unlinks a group at once, but it is freed only after its last reference, an RCU grace
// period and a worker. A policy's index in this table also selects its data in groups and cgroups.
static struct blkcg_policy *blkcg_policy[BLKCG_MAX_POLS];
// Registration takes the register mutex, then the policy mutex; the second
// also guards every cgroup's policy data.
static DEFINE_MUTEX(blkcg_pol_register_mutex);
static DEFINE_MUTEX(blkcg_pol_mutex);
// Guarded by blkcg_pol_mutex. A policy being registered walks it to give existing cgroups their
// data; a cgroup allocated later finds the policy in the table instead.
static LIST_HEAD(all_blkcgs);
static struct workqueue_struct *blkcg_punt_bio_wq;
// Flushes of every cgroup's statistics are serialised by it.
static DEFINE_SPINLOCK(blkg_stat_lock);

// Usable before the controller starts, so that disks made earlier get
// their root groups; the start-up only adds the per-CPU lists.
struct blkcg blkcg_root = {
	.css = {.flags = CSS_STATE_NOREF},
	.lock = {},
	.online_pin = REFCOUNT_INIT(1),
	.blkg_tree = RADIX_TREE_INIT(blkcg_root.blkg_tree, GFP_NOWAIT | __GFP_NOWARN),
	.blkg_hint = nullptr,
	.blkg_list = LIST_HEAD_INIT(blkcg_root.blkg_list),
	.cpd = {},
	.all_blkcgs_node = LIST_HEAD_INIT(blkcg_root.all_blkcgs_node),
	.lhead = nullptr,
	.cgwb_list = LIST_HEAD_INIT(blkcg_root.cgwb_list),
	.congestion_count = ATOMIC_INIT(0),
};
struct cgroup_subsys_state *const blkcg_root_css = &blkcg_root.css;

bool blkcg_debug_stats;
module_param(blkcg_debug_stats, bool, 0644);

// Groups destroyed before the queue lock is let go once.
#define BLKG_DESTROY_BATCH_SIZE 64

bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
	// A null policy counts as not enabled, which lets blkg_alloc pass in empty table slots
	// unchecked.
	return pol && test_bit(pol->plid, q->blkcg_pols);
}

bool blkcg_policy_registered(const struct blkcg_policy *pol)
{
	// The range tests come first because plid indexes the table; the comparison then rejects a
	// policy whose slot is empty or belongs to another.
	return pol->plid >= 0 && pol->plid < BLKCG_MAX_POLS && blkcg_policy[pol->plid] == pol;
}

// The io state the current task issues I/O as: a kernel thread's
// associated one when set, else the task's own (none before its css set).
static struct cgroup_subsys_state *blkcg_css(void)
{
	struct cgroup_subsys_state *css = kthread_current_blkcg_css();

	if (css)
		return css;
	return current->cgroups ? task_css(current, io_cgrp_id) : nullptr;
}

/* ---- Groups ---- */

static void blkg_free_workfn(struct work_struct *work)
{
	struct blkcg_gq *blkg = container_of(work, struct blkcg_gq, work);
	struct request_queue *q = blkg->q;

	// blkcg_deactivate_policy frees policy data under this same mutex while walking the queue's
	// list. The group leaves that list before the mutex is let go, so a deactivation finds either
	// data still to free or no group at all.
	mutex_lock(&q->blkcg_mutex);
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkg->pd[i])
			blkcg_policy[i]->pd_free_fn(blkg->pd[i]);
	// This reference dates from blkg_create and made the ancestors outlive the group. Dropping it
	// may start the parent's own release.
	if (blkg->parent)
		blkg_put(blkg->parent);
	spin_lock_irq(&q->queue_lock);
	list_del_init(&blkg->q_node);
	spin_unlock_irq(&q->queue_lock);
	mutex_unlock(&q->blkcg_mutex);

	// Drops the reference from blkg_alloc, only now that the queue's mutex and lock are no longer
	// needed.
	blk_put_queue(q);
	free_percpu(blkg->iostat_cpu);
	percpu_ref_exit(&blkg->refcnt);
	kfree(blkg);
}

// The policy data's free calls may sleep on the queue's mutex: a worker does it.
void blkg_free(struct blkcg_gq *blkg)
{
	if (!blkg)
		return;
	// The same work item served the punted bios and is given a new function here, so it must no
	// longer be queued for them.
	INIT_WORK(&blkg->work, blkg_free_workfn);
	schedule_work(&blkg->work);
}

static void __blkcg_rstat_flush(struct blkcg *blkcg, int cpu);

static void __blkg_release(struct callback_head *rcu)
{
	struct blkcg_gq *blkg = container_of(rcu, struct blkcg_gq, rcu_head);
	struct blkcg *blkcg = blkg->blkcg;
	int cpu;

	WARN_ON(!bio_queue_empty(&blkg->async_bios));
	// Counts not yet carried up would be lost with the group.
	for_each_possible_cpu(cpu)
		__blkcg_rstat_flush(blkcg, cpu);
	// The cgroup reference from blkg_create has to last until after the flush, which uses the
	// cgroup's per-CPU lists.
	css_put(&blkcg->css);
	blkg_free(blkg);
}

static void blkg_release(struct percpu_ref *ref)
{
	struct blkcg_gq *blkg = container_of(ref, struct blkcg_gq, refcnt);

	// Lookups under RCU may still hold the pointer without a reference; the grace period lets them
	// finish first.
	call_rcu(&blkg->rcu_head, __blkg_release);
}

static void blkg_async_bio_workfn(struct work_struct *work);

// Builds an unlinked group carrying data for the policies enabled on the queue. With a gfp that
// does not sleep it can run under the queue lock, as blkg_create does. The group holds a reference
// on the queue but none yet on the cgroup or a parent; blkg_create takes those. A failure unwinds
// in reverse order through the labels and returns null.
struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct gendisk *disk, gfp_t gfp)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;
	int i, cpu;

	blkg = (struct blkcg_gq *)kzalloc_node(sizeof(*blkg), gfp, q->node);
	if (!blkg)
		return nullptr;
	if (percpu_ref_init(&blkg->refcnt, blkg_release, 0, gfp))
		goto out_free_blkg;
	blkg->iostat_cpu = alloc_percpu_gfp(struct blkg_iostat_set, gfp | __GFP_ZERO);
	if (!blkg->iostat_cpu)
		goto out_exit_refcnt;
	if (!blk_get_queue(q))
		goto out_free_iostat;

	blkg->q = q;
	INIT_LIST_HEAD(&blkg->q_node);
	INIT_LIST_HEAD(&blkg->blkcg_node);
	spin_lock_init(&blkg->async_bio_lock);
	bio_queue_init(&blkg->async_bios);
	INIT_WORK(&blkg->work, blkg_async_bio_workfn);
	blkg->blkcg = blkcg;
	seqcount_init(&blkg->iostat.sync);
	blkg->iostat.blkg = blkg;
	init_llist_node(&blkg->iostat.lnode);
	// A flush meets these sets only through their list nodes, so they need the pointer back to
	// their group.
	for_each_possible_cpu(cpu) {
		struct blkg_iostat_set *bis = per_cpu_ptr(blkg->iostat_cpu, cpu);
		seqcount_init(&bis->sync);
		bis->blkg = blkg;
		init_llist_node(&bis->lnode);
	}

	for (i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		struct blkg_policy_data *pd;

		if (!blkcg_policy_enabled(q, pol))
			continue;
		pd = pol->pd_alloc_fn(disk, blkcg, gfp);
		if (!pd)
			goto out_free_pds;
		blkg->pd[i] = pd;
		pd->blkg = blkg;
		pd->plid = i;
		pd->online = false;
	}
	return blkg;

out_free_pds:
	// i is the slot that failed: after a failure at 3 the loop visits 2, 1 and 0, where policies
	// not enabled on the queue left null.
	while (--i >= 0)
		if (blkg->pd[i])
			blkcg_policy[i]->pd_free_fn(blkg->pd[i]);
	blk_put_queue(q);
out_free_iostat:
	free_percpu(blkg->iostat_cpu);
out_exit_refcnt:
	percpu_ref_exit(&blkg->refcnt);
out_free_blkg:
	kfree(blkg);
	return nullptr;
}

// Returns null when the cgroup has no group on the queue. No reference is taken, so the caller
// stays under RCU or the queue lock, or follows up with blkg_tryget. The root's group is read from
// the queue and needs neither hint nor tree.
struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
	struct blkcg_gq *blkg;

	if (blkcg == &blkcg_root)
		return q->root_blkg;
	// The hint remembers a single group of the cgroup, possibly one for another queue, hence the
	// comparison before it is used.
	blkg = READ_ONCE(blkcg->blkg_hint);
	if (blkg && blkg->q == q)
		return blkg;
	blkg = (struct blkcg_gq *)radix_tree_lookup(&blkcg->blkg_tree, (unsigned long)q->id);
	if (blkg && blkg->q != q)
		blkg = nullptr;
	return blkg;
}

// Links a group for blkcg to the disk's queue, with the queue lock held; the parent cgroup must
// already have its group there. It takes over new_blkg even when it fails, so the caller must not
// free it afterwards. A null new_blkg asks for an allocation that does not sleep. Failure is
// reported as an ERR_PTR, never as null.
struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct gendisk *disk, struct blkcg_gq *new_blkg)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;
	int i, ret;

	if (blk_queue_dying(q)) {
		ret = -ENODEV;
		goto err_free_blkg;
	}
	// The group holds this reference until __blkg_release. A cgroup already offline is refused, so
	// it gains no groups after its teardown.
	if (!css_tryget_online(&blkcg->css)) {
		ret = -ENODEV;
		goto err_free_blkg;
	}
	if (!new_blkg) {
		new_blkg = blkg_alloc(blkcg, disk, GFP_NOWAIT | __GFP_NOWARN);
		if (!new_blkg) {
			ret = -ENOMEM;
			goto err_put_css;
		}
	}
	blkg = new_blkg;

	// The parent group is pinned so that walks along the parent pointers stay valid for as long as
	// this group exists.
	if (blkcg_parent(blkcg)) {
		blkg->parent = blkg_lookup(blkcg_parent(blkcg), q);
		if (WARN_ON_ONCE(!blkg->parent)) {
			ret = -ENODEV;
			goto err_put_css;
		}
		blkg_get(blkg->parent);
	}

	// pd_init_fn runs while no lookup can find the group yet; pd_online_fn follows once it is
	// linked, under both locks.
	for (i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkg->pd[i] && blkcg_policy[i]->pd_init_fn)
			blkcg_policy[i]->pd_init_fn(blkg->pd[i]);

	// A plain spin_lock is enough, because the callers took the queue lock with interrupts off.
	spin_lock(&blkcg->lock);
	ret = radix_tree_insert(&blkcg->blkg_tree, (unsigned long)q->id, blkg);
	if (!ret) {
		list_add_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
		list_add(&blkg->q_node, &q->blkg_list);
		for (i = 0; i < BLKCG_MAX_POLS; i++) {
			if (!blkg->pd[i])
				continue;
			if (blkcg_policy[i]->pd_online_fn)
				blkcg_policy[i]->pd_online_fn(blkg->pd[i]);
			blkg->pd[i]->online = true;
		}
	}
	blkg->online = true;
	spin_unlock(&blkcg->lock);
	if (!ret)
		return blkg;
	// The release path gives back the cgroup and the parent.
	blkg_put(blkg);
	return (struct blkcg_gq *)ERR_PTR(ret);

err_put_css:
	css_put(&blkcg->css);
err_free_blkg:
	if (new_blkg) {
		// Only a group that got its parent's reference holds one; the free drops it.
		blkg_free(new_blkg);
	}
	return (struct blkcg_gq *)ERR_PTR(ret);
}

// The highest ancestor of blkcg (or blkcg itself) without a group on q;
// *closest gets the nearest ancestor group there is (at worst the root's).
static struct blkcg *blkcg_highest_missing(struct blkcg *blkcg, struct request_queue *q, struct blkcg_gq **closest)
{
	// For nested cgroups a/b/c with a group only at a, the walk from c passes b and stops at a: it
	// returns b, with a's group in *closest. Once b has its group, the next call returns c.
	struct blkcg *pos = blkcg, *parent = blkcg_parent(blkcg);

	*closest = q->root_blkg;
	while (parent) {
		struct blkcg_gq *blkg = blkg_lookup(parent, q);
		if (blkg) {
			*closest = blkg;
			break;
		}
		pos = parent;
		parent = blkcg_parent(parent);
	}
	return pos;
}

// Under RCU. Missing ancestors are made highest first; when a creation
// fails the closest group that exists serves.
static struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;
	unsigned long flags;

	blkg = blkg_lookup(blkcg, q);
	if (blkg)
		return blkg;
	spin_lock_irqsave(&q->queue_lock, flags);
	// Another CPU may have created the group between the first lookup and taking the lock. A group
	// found only now was missed by the hint, so the hint is pointed at it for the next lookup.
	blkg = blkg_lookup(blkcg, q);
	if (blkg) {
		if (blkcg != &blkcg_root && blkg != blkcg->blkg_hint)
			WRITE_ONCE(blkcg->blkg_hint, blkg);
		goto found;
	}
	// A round creates one level, from the top down, until blkcg itself has its group. Settling for
	// closest after a failure means the I/O is charged to an ancestor rather than refused.
	while (true) {
		struct blkcg_gq *closest;
		struct blkcg *pos = blkcg_highest_missing(blkcg, q, &closest);

		blkg = blkg_create(pos, disk, nullptr);
		if (IS_ERR(blkg)) {
			blkg = closest;
			break;
		}
		if (pos == blkcg)
			break;
	}
found:
	spin_unlock_irqrestore(&q->queue_lock, flags);
	return blkg;
}

// With the queue lock and the cgroup's lock held.
static void blkg_destroy(struct blkcg_gq *blkg)
{
	struct blkcg *blkcg = blkg->blkcg;

	// An empty node marks a group destroyed earlier, which blkg_destroy_all can still meet on the
	// queue's list until it is freed.
	if (list_empty(&blkg->blkcg_node))
		return;
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkg_policy_data *pd = blkg->pd[i];
		if (pd && pd->online) {
			pd->online = false;
			if (blkcg_policy[i]->pd_offline_fn)
				blkcg_policy[i]->pd_offline_fn(pd);
		}
	}
	blkg->online = false;
	radix_tree_delete(&blkcg->blkg_tree, (unsigned long)blkg->q->id);
	list_del_rcu(&blkg->blkcg_node);
	INIT_LIST_HEAD(&blkg->blkcg_node);
	// A hint left behind would let blkg_lookup hand out the destroyed group without asking the
	// tree.
	if (READ_ONCE(blkcg->blkg_hint) == blkg)
		WRITE_ONCE(blkcg->blkg_hint, nullptr);
	// It stays on the queue's list until freed.
	percpu_ref_kill(&blkg->refcnt);
}

static void blkg_destroy_all(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;
	int count;

// After 64 groups the lock is let go, and the walk starts over because the list may have changed
// meanwhile. Groups already destroyed are still listed but are skipped by their empty node and do
// not use up the count, so a new round gets further.
restart:
	count = BLKG_DESTROY_BATCH_SIZE;
	spin_lock_irq(&q->queue_lock);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;

		if (list_empty(&blkg->blkcg_node))
			continue;
		spin_lock(&blkcg->lock);
		blkg_destroy(blkg);
		spin_unlock(&blkcg->lock);
		if (!--count) {
			spin_unlock_irq(&q->queue_lock);
			cond_resched();
			goto restart;
		}
	}
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkcg_policy[i])
			__clear_bit(blkcg_policy[i]->plid, q->blkcg_pols);
	// From here on, root lookups on this queue give null and bio_associate_blkg_from_css leaves
	// bios without a group.
	q->root_blkg = nullptr;
	spin_unlock_irq(&q->queue_lock);
}

/* ---- Cgroup lifecycle ---- */

// Destroys the cgroup's groups once it and all its descendants are offline.
static void blkcg_destroy_blkgs(struct blkcg *blkcg)
{
	spin_lock_irq(&blkcg->lock);
	// The first entry is taken afresh each time, since blkg_destroy unlinks it; no list position
	// has to survive the unlocking below.
	while (!list_empty(&blkcg->blkg_list)) {
		struct blkcg_gq *blkg = list_first_entry(&blkcg->blkg_list, struct blkcg_gq, blkcg_node);
		struct request_queue *q = blkg->q;

		if (need_resched() || !spin_trylock(&q->queue_lock)) {
			// The queue lock comes first in the order: let go and come back.
			spin_unlock_irq(&blkcg->lock);
			cond_resched();
			spin_lock_irq(&blkcg->lock);
			continue;
		}
		blkg_destroy(blkg);
		spin_unlock(&q->queue_lock);
	}
	spin_unlock_irq(&blkcg->lock);
}

void blkcg_pin_online(struct cgroup_subsys_state *blkcg_css) { refcount_inc(&css_to_blkcg(blkcg_css)->online_pin); }

void blkcg_unpin_online(struct cgroup_subsys_state *blkcg_css)
{
	struct blkcg *blkcg = css_to_blkcg(blkcg_css);

	// A child holds a pin on its parent from blkcg_css_online. When a cgroup's last pin goes, its
	// groups are destroyed and the loop drops that pin on the parent. With a and its child b both
	// offline, b's last unpin destroys b's groups, brings a to 0 and then destroys a's, so
	// children go before parents.
	do {
		if (!refcount_dec_and_test(&blkcg->online_pin))
			break;
		blkcg_destroy_blkgs(blkcg);
		blkcg = blkcg_parent(blkcg);
	} while (blkcg);
}

struct list_head *blkcg_cgwb_list_head(struct cgroup_subsys_state *css) { return &css_to_blkcg(css)->cgwb_list; }

static void blkcg_free_cpds(struct blkcg *blkcg)
{
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkcg->cpd[i]) {
			blkcg_policy[i]->cpd_free_fn(blkcg->cpd[i]);
			blkcg->cpd[i] = nullptr;
		}
}

// A null parent asks for the root, which is static and therefore neither allocated nor freed here.
// The policy mutex is held throughout, so a policy registered at the same time either finds the
// cgroup on all_blkcgs or is found in the table by this loop. Failure gives ERR_PTR(-ENOMEM).
struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct blkcg *blkcg;

	mutex_lock(&blkcg_pol_mutex);
	if (!parent_css) {
		blkcg = &blkcg_root;
	} else {
		blkcg = (struct blkcg *)kzalloc(sizeof(*blkcg), GFP_KERNEL);
		if (!blkcg)
			goto unlock;
	}
	blkcg->lhead = alloc_percpu_gfp(struct llist_head, GFP_KERNEL | __GFP_ZERO);
	if (!blkcg->lhead)
		goto free_blkcg;
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		struct blkcg_policy_data *cpd;

		if (!pol || !pol->cpd_alloc_fn)
			continue;
		cpd = pol->cpd_alloc_fn(GFP_KERNEL);
		if (!cpd)
			goto free_pd_blkcg;
		blkcg->cpd[i] = cpd;
		cpd->blkcg = blkcg;
		cpd->plid = i;
	}
	// The root keeps its static initial values: its tree and list may already hold groups of
	// earlier disks, which a second initialisation would lose.
	if (blkcg != &blkcg_root) {
		spin_lock_init(&blkcg->lock);
		refcount_set(&blkcg->online_pin, 1);
		INIT_RADIX_TREE(&blkcg->blkg_tree, GFP_NOWAIT | __GFP_NOWARN);
		INIT_LIST_HEAD(&blkcg->blkg_list);
		INIT_LIST_HEAD(&blkcg->cgwb_list);
	}
	list_add_tail(&blkcg->all_blkcgs_node, &all_blkcgs);
	mutex_unlock(&blkcg_pol_mutex);
	return &blkcg->css;

free_pd_blkcg:
	blkcg_free_cpds(blkcg);
	free_percpu(blkcg->lhead);
	blkcg->lhead = nullptr;
free_blkcg:
	if (blkcg != &blkcg_root)
		kfree(blkcg);
unlock:
	mutex_unlock(&blkcg_pol_mutex);
	return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

int blkcg_css_online(struct cgroup_subsys_state *css)
{
	struct blkcg *parent = blkcg_parent(css_to_blkcg(css));

	if (parent)
		blkcg_pin_online(&parent->css);
	return 0;
}

void blkcg_css_offline(struct cgroup_subsys_state *css)
{
	// Its contexts go now; their pins keep it online until they are released.
	wb_blkcg_going_offline(css);
	blkcg_unpin_online(css);
}

void blkcg_css_free(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);

	// Unlisting the cgroup and freeing its policy data under one hold of the mutex keeps
	// blkcg_free_all_cpd from freeing the same data again.
	mutex_lock(&blkcg_pol_mutex);
	list_del(&blkcg->all_blkcgs_node);
	blkcg_free_cpds(blkcg);
	mutex_unlock(&blkcg_pol_mutex);
	free_percpu(blkcg->lhead);
	blkcg->lhead = nullptr;
	if (blkcg != &blkcg_root)
		kfree(blkcg);
}

void blkcg_exit(struct task_struct *tsk)
{
	// A task that exits with a throttle still pending gives back the disk reference taken by
	// blkcg_schedule_throttle.
	if (tsk->throttle_disk) {
		put_disk(tsk->throttle_disk);
		tsk->throttle_disk = nullptr;
	}
}

/* ---- Disks and queues ---- */

void blkcg_init_queue(struct request_queue *q)
{
	INIT_LIST_HEAD(&q->blkg_list);
	mutex_init(&q->blkcg_mutex);
}

int blkcg_init_disk(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *new_blkg, *blkg;
	bool preloaded;

	// The allocation and the tree preload may sleep, so both come before the queue lock. A failed
	// preload is not an error: the insert then depends on the tree's own allocation, which does
	// not sleep.
	new_blkg = blkg_alloc(&blkcg_root, disk, GFP_KERNEL);
	if (!new_blkg)
		return -ENOMEM;
	preloaded = !radix_tree_preload(GFP_KERNEL);
	spin_lock_irq(&q->queue_lock);
	blkg = blkg_create(&blkcg_root, disk, new_blkg);
	if (IS_ERR(blkg)) {
		spin_unlock_irq(&q->queue_lock);
		if (preloaded)
			radix_tree_preload_end();
		return (int)PTR_ERR(blkg);
	}
	q->root_blkg = blkg;
	spin_unlock_irq(&q->queue_lock);
	if (preloaded)
		radix_tree_preload_end();
	int ret = blk_throtl_init(disk);
	// The root group is linked by now, so a failed throttle set-up has to tear it down again.
	if (ret)
		blkg_destroy_all(disk);
	return ret;
}

void blkcg_exit_disk(struct gendisk *disk)
{
	blkg_destroy_all(disk);
	blk_throtl_exit(disk);
}

/* ---- Policies ---- */

int blkcg_activate_policy(struct gendisk *disk, const struct blkcg_policy *pol)
{
	struct request_queue *q = disk->queue;
	struct blkg_policy_data *pd_prealloc = nullptr;
	struct blkcg_gq *blkg, *pinned_blkg = nullptr;
	int ret;

	if (blkcg_policy_enabled(q, pol))
		return 0;
	// Freezing drains the requests in flight and holds back new ones while the groups gain the
	// policy's data.
	if (queue_is_mq(q))
		blk_mq_freeze_queue(q);
retry:
	spin_lock_irq(&q->queue_lock);
	// Groups are added at the head: the oldest, parents first, are at the tail.
	list_for_each_entry_reverse(blkg, &q->blkg_list, q_node) {
		struct blkg_policy_data *pd;

		// Groups served before a retry have their data already and are passed over.
		if (blkg->pd[pol->plid])
			continue;
		// The spare was allocated for this group's cgroup, so it goes to this group and no other.
		if (blkg == pinned_blkg) {
			pd = pd_prealloc;
			pd_prealloc = nullptr;
		} else {
			pd = pol->pd_alloc_fn(disk, blkg->blkcg, GFP_NOWAIT | __GFP_NOWARN);
		}
		if (!pd) {
			// Pin the group, so that it is still there after a sleeping allocation.
			if (pinned_blkg)
				blkg_put(pinned_blkg);
			blkg_get(blkg);
			pinned_blkg = blkg;
			spin_unlock_irq(&q->queue_lock);
			// A spare still unused here was made for the group pinned earlier; it is given back
			// before one is made for the newly pinned group.
			if (pd_prealloc)
				pol->pd_free_fn(pd_prealloc);
			pd_prealloc = pol->pd_alloc_fn(disk, blkg->blkcg, GFP_KERNEL);
			if (pd_prealloc)
				goto retry;
			goto enomem;
		}
		spin_lock(&blkg->blkcg->lock);
		pd->blkg = blkg;
		pd->plid = pol->plid;
		blkg->pd[pol->plid] = pd;
		if (pol->pd_init_fn)
			pol->pd_init_fn(pd);
		if (pol->pd_online_fn)
			pol->pd_online_fn(pd);
		pd->online = true;
		spin_unlock(&blkg->blkcg->lock);
	}
	// Set only after the walk has handed out the data, because blkcg_print_blkgs tests this bit
	// and then uses the data without a null check.
	__set_bit(pol->plid, q->blkcg_pols);
	ret = 0;
	spin_unlock_irq(&q->queue_lock);
out:
	if (queue_is_mq(q))
		blk_mq_unfreeze_queue(q);
	if (pinned_blkg)
		blkg_put(pinned_blkg);
	if (pd_prealloc)
		pol->pd_free_fn(pd_prealloc);
	return ret;

enomem:
	// Nothing of the policy stays on any group.
	spin_lock_irq(&q->queue_lock);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;
		struct blkg_policy_data *pd;

		spin_lock(&blkcg->lock);
		pd = blkg->pd[pol->plid];
		if (pd) {
			if (pd->online && pol->pd_offline_fn)
				pol->pd_offline_fn(pd);
			pd->online = false;
			pol->pd_free_fn(pd);
			blkg->pd[pol->plid] = nullptr;
		}
		spin_unlock(&blkcg->lock);
	}
	spin_unlock_irq(&q->queue_lock);
	ret = -ENOMEM;
	goto out;
}

void blkcg_deactivate_policy(struct gendisk *disk, const struct blkcg_policy *pol)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;

	if (!blkcg_policy_enabled(q, pol))
		return;
	if (queue_is_mq(q))
		blk_mq_freeze_queue(q);
	// The mutex comes before the queue lock, the same order as in blkg_free_workfn, which also
	// frees policy data under it.
	mutex_lock(&q->blkcg_mutex);
	spin_lock_irq(&q->queue_lock);
	// Once the bit is cleared, blkg_alloc makes no more data for this policy on the queue.
	__clear_bit(pol->plid, q->blkcg_pols);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;

		spin_lock(&blkcg->lock);
		if (blkg->pd[pol->plid]) {
			if (blkg->pd[pol->plid]->online && pol->pd_offline_fn)
				pol->pd_offline_fn(blkg->pd[pol->plid]);
			pol->pd_free_fn(blkg->pd[pol->plid]);
			blkg->pd[pol->plid] = nullptr;
		}
		spin_unlock(&blkcg->lock);
	}
	spin_unlock_irq(&q->queue_lock);
	mutex_unlock(&q->blkcg_mutex);
	if (queue_is_mq(q))
		blk_mq_unfreeze_queue(q);
}

// Runs with the policy mutex held. The null test also lets it undo a registration that reached
// only some of the cgroups.
static void blkcg_free_all_cpd(struct blkcg_policy *pol)
{
	struct blkcg *blkcg;

	list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
		if (blkcg->cpd[pol->plid]) {
			pol->cpd_free_fn(blkcg->cpd[pol->plid]);
			blkcg->cpd[pol->plid] = nullptr;
		}
	}
}

// Puts the policy in the lowest free slot and gives existing cgroups their data; a full table
// yields -ENOSPC. The policy mutex is let go before the cgroup files are added, while the register
// mutex stays held so that registrations and removals do not overlap.
int blkcg_policy_register(struct blkcg_policy *pol)
{
	struct blkcg *blkcg;
	int i, ret;

	mutex_lock(&blkcg_pol_register_mutex);
	mutex_lock(&blkcg_pol_mutex);
	ret = -ENOSPC;
	for (i = 0; i < BLKCG_MAX_POLS; i++)
		if (!blkcg_policy[i])
			break;
	if (i >= BLKCG_MAX_POLS) {
		pr_warn("blkcg_policy_register: BLKCG_MAX_POLS too small\n");
		goto err_unlock;
	}
	// Data a policy makes it must be able to free, and the other way round.
	if (!pol->cpd_alloc_fn != !pol->cpd_free_fn || !pol->pd_alloc_fn != !pol->pd_free_fn)
		goto err_unlock;

	pol->plid = i;
	blkcg_policy[pol->plid] = pol;
	if (pol->cpd_alloc_fn) {
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
			struct blkcg_policy_data *cpd = pol->cpd_alloc_fn(GFP_KERNEL);
			if (!cpd)
				goto err_free_cpds;
			blkcg->cpd[pol->plid] = cpd;
			cpd->blkcg = blkcg;
			cpd->plid = pol->plid;
		}
	}
	mutex_unlock(&blkcg_pol_mutex);

	if (pol->dfl_cftypes)
		WARN_ON(cgroup_add_v2_files(&io_cgrp_subsys, pol->dfl_cftypes));
	if (pol->legacy_cftypes)
		WARN_ON(cgroup_add_v1_files(&io_cgrp_subsys, pol->legacy_cftypes));
	mutex_unlock(&blkcg_pol_register_mutex);
	return 0;

err_free_cpds:
	if (pol->cpd_free_fn)
		blkcg_free_all_cpd(pol);
	blkcg_policy[pol->plid] = nullptr;
err_unlock:
	mutex_unlock(&blkcg_pol_mutex);
	mutex_unlock(&blkcg_pol_register_mutex);
	return ret;
}

// The policy must have no group data left by now: freeing a group calls pd_free_fn through the
// table slot that is emptied here.
void blkcg_policy_unregister(struct blkcg_policy *pol)
{
	mutex_lock(&blkcg_pol_register_mutex);
	if (WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_policy[pol->plid] != pol))
		goto out_unlock;
	// The files go before the per-cgroup data, so that their handlers are gone when the data is
	// freed.
	if (pol->dfl_cftypes)
		cgroup_unregister_files(pol->dfl_cftypes);
	if (pol->legacy_cftypes)
		cgroup_unregister_files(pol->legacy_cftypes);
	mutex_lock(&blkcg_pol_mutex);
	if (pol->cpd_free_fn)
		blkcg_free_all_cpd(pol);
	blkcg_policy[pol->plid] = nullptr;
	mutex_unlock(&blkcg_pol_mutex);
out_unlock:
	mutex_unlock(&blkcg_pol_register_mutex);
}

/* ---- Bios ---- */

static bool bio_is_passthrough(const struct bio *bio)
{
	return bio_op(bio) == BIO_OP_DRV_IN || bio_op(bio) == BIO_OP_DRV_OUT;
}

// The group of css's cgroup on the bio's disk, or the closest ancestor
// group that still takes references, with a reference.
static struct blkcg_gq *blkg_tryget_closest(struct bio *bio, struct cgroup_subsys_state *css)
{
	struct blkcg_gq *blkg, *ret_blkg = nullptr;

	rcu_read_lock();
	blkg = blkg_lookup_create(css_to_blkcg(css), bio->bdev->disk);
	// A group whose teardown has begun refuses new references, so the parent is tried next. Null
	// is returned only if the root group refuses as well.
	while (blkg) {
		if (blkg_tryget(blkg)) {
			ret_blkg = blkg;
			break;
		}
		blkg = blkg->parent;
	}
	rcu_read_unlock();
	return ret_blkg;
}

void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_subsys_state *css)
{
	struct request_queue *q = bio->bdev->queue;

	if (bio->blkg) {
		blkg_put(bio->blkg);
		bio->blkg = nullptr;
	}
	// A disk without groups (being torn down, or not a disk's device) charges none.
	if (!bio->bdev->disk || !q || !q->root_blkg)
		return;
	// A null css and the root's css are both charged to the queue's root group, which needs no
	// lookup.
	if (css && css->parent) {
		bio->blkg = blkg_tryget_closest(bio, css);
	} else {
		blkg_get(q->root_blkg);
		bio->blkg = q->root_blkg;
	}
}

void bio_associate_blkg(struct bio *bio)
{
	struct cgroup_subsys_state *css;

	if (bio_is_passthrough(bio))
		return;
	// css may be kept alive only by the bio's old group, and bio_associate_blkg_from_css drops
	// that group before using css. The RCU section bridges the gap.
	rcu_read_lock();
	// A bio that already has a group stays with that cgroup instead of moving to the current
	// task's; only the group for its present device is looked up again.
	css = bio->blkg ? &bio->blkg->blkcg->css : blkcg_css();
	bio_associate_blkg_from_css(bio, css);
	rcu_read_unlock();
}

void bio_clone_blkg_association(struct bio *dst, struct bio *src)
{
	// dst may sit on a different disk from src, so its group is looked up for its own device
	// rather than copied.
	if (src->blkg)
		bio_associate_blkg_from_css(dst, &src->blkg->blkcg->css);
}

struct cgroup_subsys_state *bio_blkcg_css(struct bio *bio)
{
	return bio && bio->blkg ? &bio->blkg->blkcg->css : nullptr;
}

static void blkg_async_bio_workfn(struct work_struct *work)
{
	struct blkcg_gq *blkg = container_of(work, struct blkcg_gq, work);
	struct bio_queue bios;
	struct blk_plug plug;
	struct bio *bio;
	bool need_plug;

	// The whole list is taken over in one step, so that the lock is not held across submit_bio.
	// Bios punted meanwhile go to the emptied list and queue the work again.
	spin_lock(&blkg->async_bio_lock);
	bios = blkg->async_bios;
	bio_queue_init(&blkg->async_bios);
	spin_unlock(&blkg->async_bio_lock);

	// A lone bio gains nothing from a plug.
	need_plug = bios.head && bios.head->next;
	if (need_plug)
		blk_start_plug(&plug);
	while ((bio = bio_queue_pop(&bios)))
		submit_bio(bio);
	if (need_plug)
		blk_finish_plug(&plug);
}

void blkcg_punt_bio_submit(struct bio *bio)
{
	struct blkcg_gq *blkg = bio->blkg;

	// Groups below the root leave the bio to the worker, which submits it from its own context;
	// bios of the root group, or without a group, are submitted right here. Queueing work that is
	// already pending changes nothing, as a single run takes the whole list.
	if (blkg && blkg->parent) {
		spin_lock(&blkg->async_bio_lock);
		bio_queue_add(&blkg->async_bios, bio);
		spin_unlock(&blkg->async_bio_lock);
		queue_work(blkcg_punt_bio_wq, &blkg->work);
	} else {
		submit_bio(bio);
	}
}

int blkcg_punt_bio_init(void)
{
	// WQ_MEM_RECLAIM gives the queue a rescuer thread, so punted writeback can proceed even when
	// no new worker can be created for lack of memory.
	blkcg_punt_bio_wq = alloc_workqueue("blkcg_punt_bio", WQF_UNBOUND | WQF_FREEZABLE | WQ_MEM_RECLAIM, 0);
	if (!blkcg_punt_bio_wq)
		return -ENOMEM;
	return 0;
}
subsys_initcall_at(blkcg_punt_bio_init, 004);

bool blkcg_is_congested(void)
{
	struct cgroup_subsys_state *css;
	bool ret = false;

	rcu_read_lock();
	// Congestion in an ancestor counts as well, so the walk goes up until it meets a nonzero
	// count.
	for (css = blkcg_css(); css; css = css->parent) {
		if (atomic_read(&css_to_blkcg(css)->congestion_count)) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

/* ---- Configuration lines ---- */

void blkg_conf_init(struct blkg_conf_ctx *ctx, char *input)
{
	// The context records what is held: bdev stands for a device reference and rq_qos_mutex, blkg
	// for the queue lock on top. blkg_conf_exit undoes exactly what is recorded, so it can follow
	// a failure at either step.
	ctx->input = input;
	ctx->body = nullptr;
	ctx->bdev = nullptr;
	ctx->blkg = nullptr;
}

static bool blkg_conf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal number that fits 32 bits; *pos moves past it. False without digits or on overflow.
static bool blkg_conf_number(const char **pos, unsigned int *out)
{
	const char *p = *pos;
	u64 v = 0;

	if (*p < '0' || *p > '9')
		return false;
	while (*p >= '0' && *p <= '9') {
		// The sum is 64 bits wide and tested after each digit: 4294967295 passes, while 4294967296
		// is refused long before v itself could overflow.
		v = v * 10 + (u64)(*p - '0');
		if (v > 0xffffffffull)
			return false;
		p++;
	}
	*out = (unsigned int)v;
	*pos = p;
	return true;
}

// Reads "major:minor" and the blanks after it, and leaves ctx->body at the rest of the line: for
// "8:16 rbps=1048576" that is "rbps=1048576". On success the device reference and rq_qos_mutex are
// held until blkg_conf_exit. A second call on the same context returns 0 at once, without parsing
// again.
int blkg_conf_open_bdev(struct blkg_conf_ctx *ctx)
{
	const char *p = ctx->input;
	unsigned int major, minor;
	struct block_device *bdev;

	if (ctx->bdev)
		return 0;
	while (blkg_conf_space(*p))
		p++;
	if (!blkg_conf_number(&p, &major) || *p++ != ':' || !blkg_conf_number(&p, &minor))
		return -EINVAL;
	if (!blkg_conf_space(*p))
		return -EINVAL;
	while (blkg_conf_space(*p))
		p++;
	ctx->body = (char *)p;

	bdev = blkdev_get_no_open(MKDEV(major, minor));
	if (!bdev)
		return -ENODEV;
	// Groups belong to the queue of a whole disk, so a partition is refused just like a missing
	// device.
	if (bdev_is_partition(bdev)) {
		blkdev_put_no_open(bdev);
		return -ENODEV;
	}
	mutex_lock(&bdev->queue->rq_qos_mutex);
	// The disk may have been removed while the mutex was awaited, so it is tested only once the
	// mutex is held.
	if (!disk_live(bdev->disk)) {
		mutex_unlock(&bdev->queue->rq_qos_mutex);
		blkdev_put_no_open(bdev);
		return -ENODEV;
	}
	ctx->bdev = bdev;
	return 0;
}

// Success returns with the queue lock held and interrupts off, so that ctx->blkg stays linked
// while the caller applies its settings; the caller must not sleep until blkg_conf_exit. After a
// failure that lock is free, but the device may still be open in ctx, so blkg_conf_exit is needed
// either way.
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, struct blkg_conf_ctx *ctx)
{
	struct gendisk *disk;
	struct request_queue *q;
	struct blkcg_gq *blkg;
	int ret;

	ret = blkg_conf_open_bdev(ctx);
	if (ret)
		return ret;
	disk = ctx->bdev->disk;
	q = disk->queue;
	ret = queue_enter(q, 0);
	if (ret)
		goto fail;

	spin_lock_irq(&q->queue_lock);
	if (!blkcg_policy_enabled(q, pol)) {
		ret = -EOPNOTSUPP;
		goto fail_unlock;
	}
	blkg = blkg_lookup(blkcg, q);
	if (blkg)
		goto success;

	while (true) {
		struct blkcg_gq *closest, *new_blkg;
		struct blkcg *pos = blkcg_highest_missing(blkcg, q, &closest);

		spin_unlock_irq(&q->queue_lock);
		new_blkg = blkg_alloc(pos, disk, GFP_KERNEL);
		if (!new_blkg) {
			ret = -ENOMEM;
			goto fail_exit_queue;
		}
		// Tree nodes are set aside here, where sleeping is allowed, so that the insert under the
		// queue lock does not depend on an allocation at that point.
		if (radix_tree_preload(GFP_KERNEL)) {
			blkg_free(new_blkg);
			ret = -ENOMEM;
			goto fail_exit_queue;
		}
		spin_lock_irq(&q->queue_lock);
		// The lock was let go for the allocations, so both the policy's state and the group's
		// absence have to be checked anew.
		if (!blkcg_policy_enabled(q, pol)) {
			blkg_free(new_blkg);
			ret = -EOPNOTSUPP;
			goto fail_preloaded;
		}
		blkg = blkg_lookup(pos, q);
		if (blkg) {
			// Another writer made it meanwhile.
			blkg_free(new_blkg);
		} else {
			blkg = blkg_create(pos, disk, new_blkg);
			if (IS_ERR(blkg)) {
				ret = (int)PTR_ERR(blkg);
				goto fail_preloaded;
			}
		}
		radix_tree_preload_end();
		if (pos == blkcg)
			goto success;
	}
success:
	queue_exit(q);
	ctx->blkg = blkg;
	return 0;

fail_preloaded:
	radix_tree_preload_end();
fail_unlock:
	spin_unlock_irq(&q->queue_lock);
fail_exit_queue:
	queue_exit(q);
fail:
	// The group may be on its way out: the write is tried again from the start.
	if (ret == -EBUSY) {
		// After a short wait, the pending-signal flag and -ERESTARTNOINTR make the system call
		// start again, so user space does not see -EBUSY.
		msleep(10);
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
		ret = -ERESTARTNOINTR;
	}
	return ret;
}

void blkg_conf_exit(struct blkg_conf_ctx *ctx)
{
	// The queue lock goes before the mutex, and the device reference last, because both locks are
	// reached through the device.
	if (ctx->blkg) {
		spin_unlock_irq(&ctx->bdev->queue->queue_lock);
		ctx->blkg = nullptr;
	}
	if (ctx->bdev) {
		mutex_unlock(&ctx->bdev->queue->rq_qos_mutex);
		blkdev_put_no_open(ctx->bdev);
		ctx->body = nullptr;
		ctx->bdev = nullptr;
	}
}

/* ---- Statistics ---- */

static void blkg_iostat_add(struct blkg_iostat *dst, const struct blkg_iostat *src)
{
	for (int i = 0; i < BLKG_IOSTAT_NR; i++) {
		dst->bytes[i] += src->bytes[i];
		dst->ios[i] += src->ios[i];
	}
}

static void blkg_iostat_sub(struct blkg_iostat *dst, const struct blkg_iostat *src)
{
	for (int i = 0; i < BLKG_IOSTAT_NR; i++) {
		dst->bytes[i] -= src->bytes[i];
		dst->ios[i] -= src->ios[i];
	}
}

static void blkg_iostat_read(struct blkg_iostat_set *bis, struct blkg_iostat *out)
{
	unsigned int seq;

	do {
		// The copy is repeated if a writer was active during it, so bytes and I/O counts belong to
		// the same moment.
		seq = read_seqcount_begin(&bis->sync);
		*out = bis->cur;
	} while (read_seqcount_retry(&bis->sync, seq));
}

// Adds cur - last to the total, and to last, under the total's counter.
static void blkg_iostat_carry(struct blkg_iostat_set *to, const struct blkg_iostat *cur, struct blkg_iostat *last)
{
	// With cur at 700 and last at 500, the total grows by 200 and last becomes 700; carrying the
	// same figures again adds 0.
	struct blkg_iostat delta = *cur;
	unsigned long flags;

	blkg_iostat_sub(&delta, last);
	// If an interrupt on this CPU read the set in the middle of the write, it would retry forever,
	// as the writer could not go on.
	local_irq_save(flags);
	write_seqcount_begin(&to->sync);
	blkg_iostat_add(&to->cur, &delta);
	write_seqcount_end(&to->sync);
	local_irq_restore(flags);
	blkg_iostat_add(last, &delta);
}

// Empties one CPU's list of a cgroup. A listed per-CPU set passes its growth to the group's total,
// and the total's growth goes to the parent group, whose total is then queued on the parent
// cgroup's list for that cgroup's own flush. Children must therefore be flushed first: a 4096-byte
// write in a/b reaches the totals of b and a in b's flush, and a's flush stops below the root.
static void __blkcg_rstat_flush(struct blkcg *blkcg, int cpu)
{
	struct llist_head *lhead = per_cpu_ptr(blkcg->lhead, cpu);
	struct blkg_iostat_set *bisc, *next;
	struct llist_node *lnode;
	unsigned long flags;

	if (!lhead || llist_empty(lhead))
		return;
	lnode = llist_del_all(lhead);
	spin_lock_irqsave(&blkg_stat_lock, flags);
	llist_for_each_entry_safe(bisc, next, lnode, lnode) {
		struct blkcg_gq *blkg = bisc->blkg;
		struct blkcg_gq *parent = blkg->parent;
		struct blkg_iostat cur;

		// Cleared before the counters are read, so that an update arriving after the read queues
		// the set again instead of going unnoticed.
		WRITE_ONCE(bisc->lqueued, false);
		init_llist_node(&bisc->lnode);
		// A group's total queued by a child's flush only goes on up.
		if (bisc != &blkg->iostat) {
			blkg_iostat_read(bisc, &cur);
			blkg_iostat_carry(&blkg->iostat, &cur, &bisc->last);
		}
		// The root's figures come from the disks themselves.
		if (parent && parent->parent) {
			blkg_iostat_carry(&parent->iostat, &blkg->iostat.cur, &blkg->iostat.last);
			if (!parent->iostat.lqueued) {
				llist_add(&parent->iostat.lnode, per_cpu_ptr(parent->blkcg->lhead, cpu));
				WRITE_ONCE(parent->iostat.lqueued, true);
			}
		}
	}
	spin_unlock_irqrestore(&blkg_stat_lock, flags);
}

void blkcg_rstat_flush(struct cgroup_subsys_state *css, int cpu)
{
	if (css->parent)
		__blkcg_rstat_flush(css_to_blkcg(css), cpu);
}

void blk_cgroup_bio_start(struct bio *bio)
{
	struct blkcg_gq *blkg = bio->blkg;
	struct blkg_iostat_set *bis;
	struct blkcg *blkcg;
	unsigned long flags;
	int rwd, cpu;

	if (!blkg || io_cgrp_subsys_on_dfl_key <= 0)
		return;
	blkcg = blkg->blkcg;
	// The root cgroup's figures come from the disks' own statistics.
	if (!blkcg->css.parent)
		return;
	if (bio_op(bio) == BIO_OP_DISCARD)
		rwd = BLKG_IOSTAT_DISCARD;
	else if (bio_op(bio) & 1)
		rwd = BLKG_IOSTAT_WRITE;
	else
		rwd = BLKG_IOSTAT_READ;

	cpu = 0;
	bis = per_cpu_ptr(blkg->iostat_cpu, cpu);
	local_irq_save(flags);
	write_seqcount_begin(&bis->sync);
	// The remainders of a split bio come back here: bytes once, an I/O each.
	if (!bio_flagged(bio, BIO_STATE_CGROUP_ACCOUNTED)) {
		bio_set_flag(bio, BIO_STATE_CGROUP_ACCOUNTED);
		bis->cur.bytes[rwd] += bio->cursor.size;
	}
	// A bio of 1048576 bytes that passes here twice adds 1048576 to bytes at the first pass and 1
	// to ios at both.
	bis->cur.ios[rwd]++;
	// A node can be on only one list at a time; lqueued stays set until a flush has taken the set
	// off.
	if (!READ_ONCE(bis->lqueued)) {
		llist_add(&bis->lnode, per_cpu_ptr(blkcg->lhead, cpu));
		WRITE_ONCE(bis->lqueued, true);
	}
	write_seqcount_end(&bis->sync);
	local_irq_restore(flags);
	// Marks the cgroup as having something to flush; without it, cgroup_rstat_flush would pass
	// over these counts.
	cgroup_rstat_mark_updated(blkcg->css.cgroup, cpu);
}

const char *blkg_dev_name(struct blkcg_gq *blkg)
{
	struct gendisk *disk = blkg->q->disk;

	if (!disk || !disk->bdi || !disk->bdi->dev)
		return nullptr;
	return bdi_dev_name(disk->bdi);
}

extern const struct device_type disk_type;

// The root groups' totals from every disk's own counters, in 64 bits.
static void blkcg_fill_root_iostats(void)
{
	struct class_dev_iter iter;
	struct device *dev;

	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct block_device *bdev = dev_to_bdev(dev);
		struct blkcg_gq *blkg = bdev->queue ? bdev->queue->root_blkg : nullptr;
		struct blkg_iostat tmp = {};
		unsigned long flags;
		int cpu;

		if (!blkg || !bdev->stats)
			continue;
		for_each_possible_cpu(cpu) {
			struct bdev_io_stats *s = per_cpu_ptr(bdev->stats, cpu);
			static const int groups[BLKG_IOSTAT_NR] = {STAT_READ, STAT_WRITE, STAT_DISCARD};

			for (int i = 0; i < BLKG_IOSTAT_NR; i++) {
				tmp.ios[i] += s->ios[groups[i]];
				// Widened before the shift, so that a narrower sector count cannot lose its upper
				// bits; 8 sectors give 4096 bytes.
				tmp.bytes[i] += (u64)s->sectors[groups[i]] << SECTOR_SHIFT;
			}
		}
		local_irq_save(flags);
		write_seqcount_begin(&blkg->iostat.sync);
		// Replaced rather than added to, because the disks' counters are running totals already.
		blkg->iostat.cur = tmp;
		write_seqcount_end(&blkg->iostat.sync);
		local_irq_restore(flags);
	}
	class_dev_iter_exit(&iter);
}

static void blkcg_print_one_stat(struct blkcg_gq *blkg, struct seq_file *s)
{
	struct blkg_iostat cur;
	const char *dname;

	if (!blkg->online)
		return;
	dname = blkg_dev_name(blkg);
	if (!dname)
		return;
	seq_printf(s, "%s ", dname);
	blkg_iostat_read(&blkg->iostat, &cur);
	if (cur.bytes[BLKG_IOSTAT_READ] || cur.bytes[BLKG_IOSTAT_WRITE] || cur.ios[BLKG_IOSTAT_READ] ||
	    cur.ios[BLKG_IOSTAT_WRITE])
		seq_printf(s, "rbytes=%llu wbytes=%llu rios=%llu wios=%llu dbytes=%llu dios=%llu",
			   (unsigned long long)cur.bytes[BLKG_IOSTAT_READ],
			   (unsigned long long)cur.bytes[BLKG_IOSTAT_WRITE],
			   (unsigned long long)cur.ios[BLKG_IOSTAT_READ], (unsigned long long)cur.ios[BLKG_IOSTAT_WRITE],
			   (unsigned long long)cur.bytes[BLKG_IOSTAT_DISCARD],
			   (unsigned long long)cur.ios[BLKG_IOSTAT_DISCARD]);
	if (blkcg_debug_stats && atomic_read(&blkg->use_delay))
		seq_printf(s, " use_delay=%d delay_nsec=%llu", atomic_read(&blkg->use_delay),
			   (unsigned long long)atomic64_read(&blkg->delay_nsec));
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		if (pol && blkg->pd[i] && pol->pd_stat_fn)
			pol->pd_stat_fn(blkg->pd[i], s);
	}
	seq_puts(s, "\n");
}

static int blkcg_print_stat(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;

	// The root's totals are copied from the disks; other cgroups first need their pending per-CPU
	// counts carried up.
	if (!css->parent)
		blkcg_fill_root_iostats();
	else
		cgroup_rstat_flush(css->cgroup);
	rcu_read_lock();
	list_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		// blkcg_deactivate_policy frees policy data under this lock, so the data stays in place
		// while its pd_stat_fn prints.
		spin_lock_irq(&blkg->q->queue_lock);
		blkcg_print_one_stat(blkg, sf);
		spin_unlock_irq(&blkg->q->queue_lock);
	}
	rcu_read_unlock();
	return 0;
}

static int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	(void)cft;
	(void)val;
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;
	int cpu;

	// Keeps the policy table unchanged while the reset functions are called through it.
	mutex_lock(&blkcg_pol_mutex);
	spin_lock_irq(&blkcg->lock);
	// Updates racing with the reset may survive it; nothing guards against that.
	list_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		for_each_possible_cpu(cpu) {
			struct blkg_iostat_set *bis = per_cpu_ptr(blkg->iostat_cpu, cpu);
			write_seqcount_begin(&bis->sync);
			// cur and last must be cleared together: with last still at 700 and cur at 0, the next
			// flush would carry 0 - 700 upwards.
			bis->cur = {};
			bis->last = {};
			write_seqcount_end(&bis->sync);
		}
		write_seqcount_begin(&blkg->iostat.sync);
		blkg->iostat.cur = {};
		blkg->iostat.last = {};
		write_seqcount_end(&blkg->iostat.sync);
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];
			if (blkg->pd[i] && pol->pd_reset_stats_fn)
				pol->pd_reset_stats_fn(blkg->pd[i]);
		}
	}
	spin_unlock_irq(&blkcg->lock);
	mutex_unlock(&blkcg_pol_mutex);
	return 0;
}

// prfill prints a group's line and returns the value to add to the total; data is handed to it as
// given, for instance the record offset that blkg_prfill_rwstat takes. It runs under the queue
// lock with interrupts off, so it must not sleep.
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total)
{
	struct blkcg_gq *blkg;
	u64 total = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		spin_lock_irq(&blkg->q->queue_lock);
		if (blkcg_policy_enabled(blkg->q, pol))
			total += prfill(sf, blkg->pd[pol->plid], data);
		spin_unlock_irq(&blkg->q->queue_lock);
	}
	rcu_read_unlock();
	if (show_total)
		seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
	const char *dname = blkg_dev_name(pd->blkg);

	if (!dname)
		return 0;
	seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
	return v;
}

struct cgroup_file_type blkcg_files[] = {
	{.name = "stat", .seq_show = blkcg_print_stat},
	{},
};

struct cgroup_file_type blkcg_legacy_files[] = {
	{.name = "reset_stats", .write_u64 = blkcg_reset_stats},
	{},
};

/* ---- Delays ---- */

#define BLKCG_DELAY_WINDOW_NS 1000000000ull
#define BLKCG_MAX_DELAY_NS 250000000ull

// Once per one-second window the accumulated delay shrinks by what the
// last window owed, faster when the policy has eased off.
static void blkcg_scale_delay(struct blkcg_gq *blkg, u64 now)
{
	u64 old = (u64)atomic64_read(&blkg->delay_start);

	// A negative use_delay sets the group apart from accumulated delay: blkcg_add_delay refuses
	// it, it does not shrink here, and it is slept without the cap.
	if (atomic_read(&blkg->use_delay) < 0)
		return;
	if (now <= old + BLKCG_DELAY_WINDOW_NS)
		return;
	// Of several callers racing at the end of a window, the exchange lets one do the shrinking;
	// the others find delay_start moved and leave.
	if ((u64)atomic64_cmpxchg(&blkg->delay_start, (s64)old, (s64)now) != old)
		return;

	u64 cur = (u64)atomic64_read(&blkg->delay_nsec);
	// With last_delay at 300 ms and 1.2 s gone by, sub is 300 ms: a delay_nsec of 500 ms falls to
	// 200 ms, which also becomes the new last_delay. If use_delay has dropped since the last
	// window, sub is at least half of last_delay.
	u64 sub = blkg->last_delay < now - old ? blkg->last_delay : now - old;
	int cur_use = atomic_read(&blkg->use_delay);

	if (cur_use < blkg->last_use && sub < blkg->last_delay / 2)
		sub = blkg->last_delay / 2;
	if (cur < sub) {
		atomic64_set(&blkg->delay_nsec, 0);
		blkg->last_delay = 0;
	} else {
		atomic64_sub((s64)sub, &blkg->delay_nsec);
		blkg->last_delay = cur - sub;
	}
	blkg->last_use = cur_use;
}

void blkcg_add_delay(struct blkcg_gq *blkg, u64 now, u64 delta)
{
	if (WARN_ON_ONCE(atomic_read(&blkg->use_delay) < 0))
		return;
	blkcg_scale_delay(blkg, now);
	atomic64_add((s64)delta, &blkg->delay_nsec);
}

// The largest delay of the group and its ancestors below the root, capped
// when that group's policy asked for the cap, slept killably as I/O wait.
static void blkcg_maybe_throttle_blkg(struct blkcg_gq *blkg)
{
	u64 now = ktime_get_ns();
	u64 delay_nsec = 0;
	bool clamp = false;

	// The delays are not summed: 40 ms in a/b and 90 ms in a give 90 ms. The root group has no
	// parent, which ends the loop before its delay is looked at.
	while (blkg->parent) {
		int use_delay = atomic_read(&blkg->use_delay);

		if (use_delay) {
			blkcg_scale_delay(blkg, now);
			u64 this_delay = (u64)atomic64_read(&blkg->delay_nsec);
			if (this_delay > delay_nsec) {
				delay_nsec = this_delay;
				clamp = use_delay > 0;
			}
		}
		blkg = blkg->parent;
	}
	if (!delay_nsec)
		return;
	// A delay of 900 ms is cut to 250 ms when the group that set it has a positive use_delay; with
	// a negative one the task sleeps the full 900 ms.
	if (clamp && delay_nsec > BLKCG_MAX_DELAY_NS)
		delay_nsec = BLKCG_MAX_DELAY_NS;

	// The deadline is absolute, so a task woken early sleeps only for what remains and not for the
	// whole delay again.
	ktime_t exp = (ktime_t)(now + delay_nsec);
	int token = io_wait_prepare();
	do {
		__set_current_state(TASK_KILLABLE);
		if (!schedule_hrtimeout(&exp, HRTIMER_MODE_ABS))
			break;
	} while (!fatal_signal_pending(current));
	__set_current_state(TASK_RUNNING);
	io_wait_finish(token);
}

void blkcg_maybe_throttle_current(void)
{
	struct gendisk *disk = current->throttle_disk;
	struct blkcg_gq *blkg;
	struct blkcg *blkcg;

	if (!disk)
		return;
	// Cleared first, so that one request is served once. The disk reference from
	// blkcg_schedule_throttle now belongs to this function, which drops it on both ways out.
	current->throttle_disk = nullptr;
	current->use_memdelay = 0;

	rcu_read_lock();
	blkcg = css_to_blkcg(blkcg_css());
	if (!blkcg)
		goto out;
	blkg = blkg_lookup(blkcg, disk->queue);
	// The sleep comes after the RCU section has ended, so the group needs a real reference by
	// then.
	if (!blkg || !blkg_tryget(blkg))
		goto out;
	rcu_read_unlock();

	blkcg_maybe_throttle_blkg(blkg);
	blkg_put(blkg);
	put_disk(disk);
	return;
out:
	rcu_read_unlock();
	put_disk(disk);
}

void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay)
{
	// Kernel threads do not return to user mode, which is where the delay would be served.
	if (current->flags & TASKF_KTHREAD)
		return;
	// A task remembers one disk: naming it again takes no second reference, while another disk
	// replaces it and the old reference is dropped.
	if (current->throttle_disk != disk) {
		if (test_bit(GD_DEAD, &disk->disk_state))
			return;
		get_device(disk_to_dev(disk));
		if (current->throttle_disk)
			put_disk(current->throttle_disk);
		current->throttle_disk = disk;
	}
	if (use_memdelay)
		current->use_memdelay = 1;
	// Sends the task through its resume work before it reaches user mode, so throttle_disk has to
	// be set by this point.
	set_tsk_thread_flag(current, _TIF_NOTIFY_RESUME);
}
