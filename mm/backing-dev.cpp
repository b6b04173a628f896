// Backing devices and their write-back contexts: allocation, registration
// under a name and a 64-bit id, shutdown and release, the no-op device of
// instances without storage, and the workqueues the flushers run on. Every
// device has a root context; memory cgroups that dirty its pages get one
// each, made on demand and retired when their memory or block cgroup goes
// offline or the pairing of the two changes.
#include <zelvo/backing-dev.h>
#include <zelvo/blkdev.h>
#include <zelvo/writeback.h>
#include <zelvo/fs.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/printk.h>
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/sched.h>

// Capabilities 0: dirtying on instances without storage moves no
// write-back counter. Set up with bdi_setup at start-up; never registered.
struct backing_dev_info noop_backing_dev_info = {
	.bdi_list = LIST_HEAD_INIT(noop_backing_dev_info.bdi_list),
	.ra_pages = 32,
	.io_pages = 32,
	.refcnt = {REFCOUNT_INIT(1)},
	.capabilities = 0,
	.max_ratio = BDI_RATIO_MAX,
	.max_prop_frac = FPROP_FRAC_BASE,
	.dev_name = "noop",
};

// Null until default_bdi_init and cgwb_init have run. Flusher work goes on the first, the release
// of cgroup contexts on the second.
struct workqueue_struct *bdi_wq;
struct workqueue_struct *cgwb_release_wq;

// The debugfs directory "bdi"; null until start-up made it.
static struct dentry *bdi_debug_root;
// The memory-management directory under /sys/kernel.
struct kobject *mm_kobj;

// Guards the list and the id tree of registered devices, the id counter and
// the device share settings; taken with bottom halves disabled.
DEFINE_SPINLOCK(bdi_lock);
// Changed under bdi_lock, but also walked under RCU alone, as laptop_cancel_timers does. Removal
// therefore has to wait for a grace period before the entry's links are reused.
LIST_HEAD(bdi_list);
static struct rb_root bdi_tree = RB_ROOT;
// The last id given out. It is incremented before use, so the first device gets 1 and ids are not
// handed out again after a device goes.
static u64 bdi_id_cursor;
// Guards the cgroup context trees and the contexts' device links; taken
// with interrupts disabled.
static DEFINE_SPINLOCK(cgwb_lock);

/* ---- Contexts ------------------------------------------------------------- */

static void wb_bandwidth_workfn(struct work_struct *work)
{
	wb_refresh_bandwidth(container_of(to_delayed_work(work), struct bdi_writeback, bw_dwork));
}

// Prepares a context in memory that may hold anything, as cgwb_create passes it an uncleared
// allocation. The state bits end up clear, so wakes do nothing until WB_registered is set. The one
// step that can fail comes last among the set-up steps, so on error the caller just frees the
// memory and must not call wb_teardown.
int wb_setup(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp)
{
	memset(wb, 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);
	atomic_set(&wb->writeback_inodes, 0);
	wb->bw_time_stamp = jiffies;
	// A starting guess until measurements replace it, counted in pages per second: the stats file
	// multiplies write_bandwidth by the page size in kB and prints kBps.
	wb->write_bandwidth = INIT_BW;
	wb->avg_write_bandwidth = INIT_BW;
	wb->dirty_ratelimit = INIT_BW;
	wb->balanced_dirty_ratelimit = INIT_BW;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->dwork, wb_flusher_fn);
	INIT_DELAYED_WORK(&wb->bw_dwork, wb_bandwidth_workfn);
	INIT_LIST_HEAD(&wb->bdi_node);
	INIT_LIST_HEAD(&wb->memcg_node);
	INIT_LIST_HEAD(&wb->blkcg_node);
	INIT_LIST_HEAD(&wb->b_owned);
	INIT_LIST_HEAD(&wb->offline_node);
	int err = prop_local_init(&wb->completions, gfp);
	if (err)
		return err;
	for (s64 &counter : wb->stat)
		counter = 0;
	return 0;
}

// The counterpart of wb_setup, for a context that has been quiesced or was never registered.
// Flusher work still pending here would run on memory about to be freed, hence the warning.
void wb_teardown(struct bdi_writeback *wb)
{
	WARN_ON(delayed_work_pending(&wb->dwork));
	prop_local_destroy(&wb->completions);
}

// Runs the flusher now, pulling forward a delayed run that is already pending. The bit is tested
// under work_lock, the lock under which wb_quiesce clears it, so no work is queued once shutdown
// has passed that point.
void wb_wake(struct bdi_writeback *wb)
{
	unsigned long flags;

	spin_lock_irqsave(&wb->work_lock, flags);
	if (test_bit(WB_registered, &wb->state))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_irqrestore(&wb->work_lock, flags);
}

void wb_wake_delayed(struct bdi_writeback *wb)
{
	// The interval is in hundredths of a second: 500 becomes 5000 ms.
	unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
	unsigned long flags;

	// queue_delayed_work leaves a pending run alone, so repeated calls neither postpone the flush
	// nor hold back one that wb_wake asked for.
	spin_lock_irqsave(&wb->work_lock, flags);
	if (test_bit(WB_registered, &wb->state))
		queue_delayed_work(bdi_wq, &wb->dwork, timeout);
	spin_unlock_irqrestore(&wb->work_lock, flags);
}

// Stops new wakes, takes the context off its device's list and waits for both of its work items.
// It sleeps in the flushes and takes cgwb_lock itself, so callers must not hold that lock. A
// caller that finds the bit clear returns at once, without waiting for the one that is still
// flushing.
void wb_quiesce(struct bdi_writeback *wb)
{
	unsigned long flags;

	spin_lock_irqsave(&wb->work_lock, flags);
	// Only the first caller goes on; the others find the bit clear.
	if (!__test_and_clear_bit(WB_registered, &wb->state)) {
		spin_unlock_irqrestore(&wb->work_lock, flags);
		return;
	}
	spin_unlock_irqrestore(&wb->work_lock, flags);

	spin_lock_irqsave(&cgwb_lock, flags);
	list_del_rcu(&wb->bdi_node);
	INIT_LIST_HEAD(&wb->bdi_node);
	spin_unlock_irqrestore(&cgwb_lock, flags);

	// The flusher drains what was queued before the bit went.
	mod_delayed_work(bdi_wq, &wb->dwork, 0);
	// Waits for the run queued just above. Work items still listed afterwards would have nobody
	// left to complete them, which is what the warning checks.
	flush_delayed_work(&wb->dwork);
	WARN_ON(!list_empty(&wb->work_list));
	flush_delayed_work(&wb->bw_dwork);
}

/* ---- Cgroup contexts ------------------------------------------------------- */

// Retired contexts not yet released, whatever their device.
static LIST_HEAD(offline_cgwbs);
static void cgwb_offline_cleanup_fn(struct work_struct *work);
// A single work item serves every retired context: queueing it while it is pending adds nothing,
// so several cgroups going offline close together can share one pass.
static DECLARE_WORK(cgwb_offline_cleanup_work, cgwb_offline_cleanup_fn);

// A cgroup's list of contexts is marked dead when the cgroup goes offline:
// the head's back link carries a tag bit, so the list still reads as empty.
static void cgwb_list_mark_dead(struct list_head *head)
{
	// List heads are aligned, so bit 0 of their address is free for the tag. Only the back link
	// changes; list_empty looks at the forward link.
	head->prev = (struct list_head *)((unsigned long)head | 1UL);
}
static bool cgwb_list_is_dead(const struct list_head *head) { return (unsigned long)head->prev & 1UL; }

static void cgwb_free_rcu(struct callback_head *rcu)
{
	kfree(container_of(rcu, struct bdi_writeback, rcu));
}

// Final release, run from a workqueue because it sleeps on a mutex and in flushes. It shuts the
// context down, drops the cgroup references, takes it off the offline list and gives back the
// device reference that cgwb_create took.
static void cgwb_release_workfn(struct work_struct *work)
{
	struct bdi_writeback *wb = container_of(work, struct bdi_writeback, release_work);
	struct backing_dev_info *bdi = wb->bdi;
	unsigned long flags;

	// bdi_unregister holds this mutex while it walks the device's contexts. Without it, a context
	// could be freed here while that walk is still using it.
	mutex_lock(&bdi->cgwb_release_mutex);
	wb_quiesce(wb);
	// The pin goes before the reference, which may be the block cgroup's last.
	blkcg_unpin_online(wb->blkcg_css);
	css_put(wb->memcg_css);
	css_put(wb->blkcg_css);
	mutex_unlock(&bdi->cgwb_release_mutex);

	prop_local_destroy(&wb->memcg_completions);
	spin_lock_irqsave(&cgwb_lock, flags);
	// The node may be on offline_cgwbs or on the cleanup worker's private list. Both are guarded
	// by cgwb_lock, so the removal works in either case.
	list_del(&wb->offline_node);
	spin_unlock_irqrestore(&cgwb_lock, flags);
	wb_teardown(wb);
	WARN_ON_ONCE(!list_empty(&wb->b_owned));
	percpu_ref_exit(&wb->refcnt);
	// May drop the last reference and free the device, so nothing below may touch bdi.
	bdi_put(bdi);
	// cgwb_lookup may have found the context just before it was retired and still be reading it
	// under RCU, so the memory goes only after a grace period.
	call_rcu(&wb->rcu, cgwb_free_rcu);
}

// Runs wherever the last reference is dropped, possibly with cgwb_lock held and interrupts off. It
// therefore only queues the release and takes no lock of the context's own.
static void cgwb_refs_gone(struct percpu_ref *ref)
{
	struct bdi_writeback *wb = container_of(ref, struct bdi_writeback, refcnt);

	queue_work(cgwb_release_wq, &wb->release_work);
}

// With the cgroup write-back lock held: lookups fail from now on, holders
// keep it alive, the last put releases it.
static void cgwb_retire(struct bdi_writeback *wb)
{
	// The context must still be in the tree; finding nothing would mean it had been retired twice.
	WARN_ON(!radix_tree_delete(&wb->bdi->cgwb_tree, (unsigned long)wb->memcg_css->id));
	list_del(&wb->memcg_node);
	list_del(&wb->blkcg_node);
	list_add(&wb->offline_node, &offline_cgwbs);
	// Drops the reference the context was born with. The release follows when the remaining
	// holders have put theirs, which may be much later.
	percpu_ref_kill(&wb->refcnt);
}

// Makes the context for one pairing of memory and block cgroup and publishes it. Returns 0 when a
// matching context exists afterwards, even one made by somebody else, and does not hand it back:
// the caller looks it up again. A negative error means that retrying is pointless.
static int cgwb_create(struct backing_dev_info *bdi, struct cgroup_subsys_state *memcg_css, gfp_t gfp)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(memcg_css);
	// Takes a reference that lasts for this call only and is dropped at out. A published context
	// takes one of its own.
	struct cgroup_subsys_state *blkcg_css = cgroup_get_e_css(memcg_css->cgroup, &io_cgrp_subsys);
	struct list_head *memcg_list = &memcg->cgwb_list;
	struct list_head *blkcg_list = blkcg_cgwb_list_head(blkcg_css);
	struct bdi_writeback *wb;
	unsigned long flags;
	int ret = 0;

	// Checks again under the lock, since another task may have created the context after the
	// caller's lookup failed.
	spin_lock_irqsave(&cgwb_lock, flags);
	wb = (struct bdi_writeback *)radix_tree_lookup(&bdi->cgwb_tree, (unsigned long)memcg_css->id);
	// The cgroup moved to another block cgroup: its old context goes.
	if (wb && wb->blkcg_css != blkcg_css) {
		cgwb_retire(wb);
		wb = nullptr;
	}
	spin_unlock_irqrestore(&cgwb_lock, flags);
	if (wb)
		goto out;

	wb = (struct bdi_writeback *)kmalloc(sizeof(*wb), gfp);
	if (!wb) {
		ret = -ENOMEM;
		goto out;
	}
	ret = wb_setup(wb, bdi, gfp);
	if (ret)
		goto err_free;
	ret = percpu_ref_init(&wb->refcnt, cgwb_refs_gone, 0, gfp);
	if (ret)
		goto err_teardown;
	ret = prop_local_init(&wb->memcg_completions, gfp);
	if (ret)
		goto err_ref_exit;
	// Everything is filled in before the insertion, because lookups under RCU can see the context
	// as soon as it is in the tree.
	wb->memcg_css = memcg_css;
	wb->blkcg_css = blkcg_css;
	INIT_WORK(&wb->release_work, cgwb_release_workfn);
	__set_bit(WB_registered, &wb->state);
	bdi_get(bdi);

	// Stands if the test below fails: the device is shutting down or one of the two cgroups is
	// already offline.
	ret = -ENODEV;
	spin_lock_irqsave(&cgwb_lock, flags);
	// Tested under cgwb_lock, under which the lists are marked dead and bdi_unregister empties the
	// tree. A context that passes is therefore found and retired by whichever of them comes later.
	if (test_bit(WB_registered, &bdi->wb.state) && !cgwb_list_is_dead(memcg_list) &&
	    !cgwb_list_is_dead(blkcg_list)) {
		ret = radix_tree_insert(&bdi->cgwb_tree, (unsigned long)memcg_css->id, wb);
		if (!ret) {
			list_add_tail_rcu(&wb->bdi_node, &bdi->wb_list);
			list_add(&wb->memcg_node, memcg_list);
			list_add(&wb->blkcg_node, blkcg_list);
			// The published context holds both cgroups and keeps the block cgroup's online part
			// pinned. cgwb_release_workfn undoes these three.
			blkcg_pin_online(blkcg_css);
			css_get(memcg_css);
			css_get(blkcg_css);
		}
	}
	spin_unlock_irqrestore(&cgwb_lock, flags);
	if (!ret)
		goto out;
	// A racing creator inserted first: the next lookup finds its context.
	if (ret == -EEXIST)
		ret = 0;
	// Unwinds in reverse order of set-up. The cgroup references need no undoing, as they are taken
	// only once the insertion has succeeded.
	bdi_put(bdi);
	prop_local_destroy(&wb->memcg_completions);
err_ref_exit:
	percpu_ref_exit(&wb->refcnt);
err_teardown:
	wb_teardown(wb);
err_free:
	kfree(wb);
out:
	css_put(blkcg_css);
	return ret;
}

// Finds the context of a memory cgroup on this device, or null. A cgroup's context comes back with
// a reference the caller must put; for the root cgroup the device's embedded context is returned
// without touching a count.
struct bdi_writeback *cgwb_lookup(struct backing_dev_info *bdi, struct cgroup_subsys_state *memcg_css)
{
	if (!memcg_css->parent)
		return &bdi->wb;
	// Keeps the found context's memory in place until a reference is taken, as contexts are freed
	// through call_rcu.
	rcu_read_lock();
	struct bdi_writeback *wb =
		(struct bdi_writeback *)radix_tree_lookup(&bdi->cgwb_tree, (unsigned long)memcg_css->id);
	if (wb) {
		struct cgroup_subsys_state *blkcg_css = cgroup_get_e_css(memcg_css->cgroup, &io_cgrp_subsys);
		// Paired with another block cgroup by now, or retired: absent.
		if (wb->blkcg_css != blkcg_css || !wb_tryget(wb))
			wb = nullptr;
		css_put(blkcg_css);
	}
	rcu_read_unlock();
	return wb;
}

struct bdi_writeback *cgwb_get_or_create(struct backing_dev_info *bdi, struct cgroup_subsys_state *memcg_css,
					 gfp_t gfp)
{
	// Creation returns no pointer, so success leads back to the lookup. The loop also covers
	// losing the race to another creator, and a context retired between the two steps, which is
	// then made anew. Only a creation error ends it with null.
	do {
		struct bdi_writeback *wb = cgwb_lookup(bdi, memcg_css);
		if (wb)
			return wb;
	} while (!cgwb_create(bdi, memcg_css, gfp));
	return nullptr;
}

// Retires all contexts of a memory cgroup and marks its list dead in one locked section, so
// cgwb_create cannot slip a new context in between the two.
void wb_memcg_going_offline(struct mem_cgroup *memcg)
{
	struct bdi_writeback *wb, *next;

	spin_lock_irq(&cgwb_lock);
	list_for_each_entry_safe(wb, next, &memcg->cgwb_list, memcg_node)
		cgwb_retire(wb);
	cgwb_list_mark_dead(&memcg->cgwb_list);
	spin_unlock_irq(&cgwb_lock);
	// The cleanup moves inodes and may sleep, so it runs from a work item after the lock is
	// dropped.
	queue_work(system_unbound_wq, &cgwb_offline_cleanup_work);
}

// The same from the block cgroup's side: each context sits on both cgroups' lists, and retiring it
// through one takes it off the other.
void wb_blkcg_going_offline(struct cgroup_subsys_state *blkcg_css)
{
	struct list_head *list = blkcg_cgwb_list_head(blkcg_css);
	struct bdi_writeback *wb, *next;

	spin_lock_irq(&cgwb_lock);
	list_for_each_entry_safe(wb, next, list, blkcg_node)
		cgwb_retire(wb);
	cgwb_list_mark_dead(list);
	spin_unlock_irq(&cgwb_lock);
}

// Retired contexts without dirty I/O hand their clean and time-stamp-only
// inodes to a live context, so they can be released.
static void cgwb_offline_cleanup_fn(struct work_struct *work)
{
	(void)work;
	// Each context moves here before it is examined, so the loop ends even though skipped ones
	// stay unreleased. They are all put back at the end, for a later pass to try again.
	LIST_HEAD(processed);
	struct bdi_writeback *wb;

	spin_lock_irq(&cgwb_lock);
	while (!list_empty(&offline_cgwbs)) {
		wb = list_first_entry(&offline_cgwbs, struct bdi_writeback, offline_node);
		list_move(&wb->offline_node, &processed);
		// Its dirty inodes move when they are written and found foreign.
		if (wb_has_dirty_io(wb))
			continue;
		// Fails when the last reference has already gone; the release is then under way and needs
		// no help.
		if (!percpu_ref_tryget(&wb->refcnt))
			continue;
		// Draining may reschedule, so it cannot run under the spinlock. The reference just taken
		// keeps the context alive meanwhile.
		spin_unlock_irq(&cgwb_lock);
		while (cgwb_drain_retired(wb))
			cond_resched();
		spin_lock_irq(&cgwb_lock);
		// If this is the last reference, cgwb_refs_gone only queues work, so dropping it with
		// cgwb_lock held cannot deadlock.
		percpu_ref_put(&wb->refcnt);
	}
	list_splice_tail(&processed, &offline_cgwbs);
	spin_unlock_irq(&cgwb_lock);
}

// The context of the running task's memory cgroup, or null if that cgroup is on its way out or
// creation failed. The caller then has to fall back, as __inode_attach_wb does to the root
// context.
struct bdi_writeback *cgwb_get_or_create_current(struct backing_dev_info *bdi, gfp_t gfp)
{
	struct bdi_writeback *wb = nullptr;

	rcu_read_lock();
	struct cgroup_subsys_state *memcg_css = task_css(current, memory_cgrp_id);
	// The RCU section only keeps the cgroup's memory readable. Creation comes after it has ended,
	// so a real reference is needed.
	if (memcg_css && !css_tryget(memcg_css))
		memcg_css = nullptr;
	rcu_read_unlock();
	if (memcg_css) {
		wb = cgwb_get_or_create(bdi, memcg_css, gfp);
		css_put(memcg_css);
	}
	return wb;
}

// All conditions must hold: the memory controller is on, both controllers are on the default
// hierarchy, the device does write-back and the file system has opted in. Otherwise the inode uses
// the device's root context.
bool inode_cgwb_enabled(struct inode *inode)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);

	return !mem_cgroup_disabled() && memcg_on_dfl() && READ_ONCE(io_cgrp_subsys_on_dfl_key) > 0 &&
	       bdi_cap_writeback(bdi) && (inode->i_super->s_iflags & SB_I_CGROUPWB);
}

// Gives an inode its write-back context on first need: that of the folio's memory cgroup when a
// folio is given, else that of the running task. Devices without write-back leave the inode
// unattached. Allocations are atomic, so creation may fail under memory pressure.
void __inode_attach_wb(struct inode *inode, struct folio *folio)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	struct bdi_writeback *wb = nullptr;

	if (!bdi_cap_writeback(bdi) || inode->i_wb_ctx)
		return;
	if (inode_cgwb_enabled(inode)) {
		if (folio) {
			struct mem_cgroup *memcg = folio_memcg_or_root(folio);
			if (memcg)
				wb = cgwb_get_or_create(bdi, &memcg->css, GFP_ATOMIC);
		} else {
			wb = cgwb_get_or_create_current(bdi, GFP_ATOMIC);
		}
	}
	// Covers cgroup write-back being off as well as a failed creation, so an inode on a write-back
	// device always ends up with a context.
	if (!wb)
		wb = &bdi->wb;
	// The exchange succeeds only while the field is still null. On success the reference passes to
	// the inode, and inode_detach_wb puts it later.
	struct bdi_writeback *expected = nullptr;
	// Another attach got there first: its context stays.
	if (!__atomic_compare_exchange_n(&inode->i_wb_ctx, &expected, wb, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		wb_put(wb);
}

struct bdi_writeback *inode_to_wb(const struct inode *inode) { return inode->i_wb_ctx; }

void inode_detach_wb(struct inode *inode)
{
	if (!inode->i_wb_ctx)
		return;
	// Expected only while the inode is being torn down; on a live inode, others could still be
	// using the context whose reference is dropped here.
	WARN_ON_ONCE(!(inode->i_state_bits & IST_CLEAR));
	wb_put(inode->i_wb_ctx);
	inode->i_wb_ctx = nullptr;
}

/* ---- Devices -------------------------------------------------------------- */

int bdi_setup(struct backing_dev_info *bdi)
{
	// Sets the fields that static and allocated devices share. Capabilities and read-ahead sizes
	// are left alone, so the no-op device keeps the values of its initialiser.
	bdi->dev = nullptr;
	kref_init(&bdi->refcnt);
	bdi->min_ratio = 0;
	bdi->max_ratio = BDI_RATIO_MAX;
	bdi->max_prop_frac = FPROP_FRAC_BASE;
	INIT_LIST_HEAD(&bdi->bdi_list);
	RB_CLEAR_NODE(&bdi->rb_node);
	INIT_LIST_HEAD(&bdi->wb_list);
	__init_waitqueue_head(&bdi->wb_waitq, "&bdi->wb_waitq", nullptr);
	bdi->last_bdp_sleep = jiffies;
	// Insertions happen under cgwb_lock with interrupts off, so the tree's nodes must be allocated
	// without sleeping.
	INIT_RADIX_TREE(&bdi->cgwb_tree, GFP_ATOMIC);
	__mutex_init(&bdi->cgwb_release_mutex, "&bdi->cgwb_release_mutex", nullptr);
	__init_rwsem(&bdi->wb_switch_rwsem, "&bdi->wb_switch_rwsem", nullptr);
	int err = wb_setup(&bdi->wb, bdi, GFP_KERNEL);
	if (err)
		return err;
	// A device set up before the memory controller started has no root
	// memory cgroup to name.
	bdi->wb.memcg_css = root_mem_cgroup ? &root_mem_cgroup->css : nullptr;
	bdi->wb.blkcg_css = blkcg_root_css;
	return 0;
}

// Returns a device with one reference, which the caller drops with bdi_put, or null. It is not yet
// visible to lookups by id: that takes bdi_register.
struct backing_dev_info *bdi_alloc(int node_id)
{
	struct backing_dev_info *bdi =
		(struct backing_dev_info *)kzalloc_node(sizeof(*bdi), GFP_KERNEL, node_id);
	if (!bdi)
		return nullptr;
	if (bdi_setup(bdi)) {
		// A plain free is enough: when bdi_setup fails, the context has nothing that needs tearing
		// down.
		kfree(bdi);
		return nullptr;
	}
	bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
	// With 4 KiB pages this is 128 KiB, the value read_ahead_kb shows at first.
	bdi->ra_pages = 32;
	bdi->io_pages = 32;
	timer_setup(&bdi->laptop_mode_wb_timer, laptop_flush_timer_fn, 0);
	return bdi;
}

// A device of class "bdi", named like the backing device, with its files.
static struct device *bdi_class_dev_create(struct backing_dev_info *bdi)
{
	if (!class_is_registered(&bdi_class))
		return (struct device *)ERR_PTR(-ENODEV);
	return device_create(&bdi_class, nullptr, 0, bdi, "%s", bdi->dev_name);
}

static void bdi_class_dev_destroy(struct device *dev) { device_unregister(dev); }

/* ---- Files: /sys/class/bdi/<name>/ and debugfs bdi/<name>/stats ---------- */

static struct backing_dev_info *dev_bdi(struct device *dev)
{
	return (struct backing_dev_info *)dev_get_drvdata(dev);
}

static ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%lld\n", (long long)dev_bdi(dev)->ra_pages * (PAGE_SIZE / 1024));
}

static ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *attr, const char *buf,
				   size_t count)
{
	(void)attr;
	unsigned long kb;
	int err = _kstrtoul(buf, 10, &kb);
	if (err)
		return err;
	// Rounds down to whole pages. With 4 KiB pages, writing 130 stores 32 and reads back as 128,
	// while writing 3 stores 0.
	dev_bdi(dev)->ra_pages = kb / (PAGE_SIZE / 1024);
	return (ssize_t)count;
}

// Show and store of a share setting kept in millionths, read in units of div.
#define BDI_SHARE_ATTR(name, value, div, setter)                                                        \
	static ssize_t name##_show(struct device *dev, struct device_attribute *attr, char *buf)       \
	{                                                                                              \
		(void)attr;                                                                            \
		return sysfs_emit(buf, "%lld\n", (long long)(dev_bdi(dev)->value / (div)));          \
	}                                                                                              \
	static ssize_t name##_store(struct device *dev, struct device_attribute *attr, const char *buf, \
				    size_t count)                                                      \
	{                                                                                              \
		(void)attr;                                                                            \
		unsigned int v;                                                                        \
		int err = kstrtouint(buf, 10, &v);                                                     \
		if (err)                                                                               \
			return err;                                                                    \
		err = setter(dev_bdi(dev), v);                                                         \
		return err ? err : (ssize_t)count;                                                     \
	}

// The plain and the _fine files are two views of one field. The plain ones divide by
// BDI_RATIO_SCALE and drop the remainder, so a fine value below that scale reads as 0 there.
BDI_SHARE_ATTR(min_ratio, min_ratio, BDI_RATIO_SCALE, bdi_set_min_share)
BDI_SHARE_ATTR(min_ratio_fine, min_ratio, 1, bdi_set_min_share_fine)
BDI_SHARE_ATTR(max_ratio, max_ratio, BDI_RATIO_SCALE, bdi_set_max_ratio)
BDI_SHARE_ATTR(max_ratio_fine, max_ratio, 1, bdi_set_max_share_fine)

#define BDI_BYTES_ATTR(name, getter, setter)                                                            \
	static ssize_t name##_show(struct device *dev, struct device_attribute *attr, char *buf)       \
	{                                                                                              \
		(void)attr;                                                                            \
		return sysfs_emit(buf, "%llu\n", (unsigned long long)getter(dev_bdi(dev)));          \
	}                                                                                              \
	static ssize_t name##_store(struct device *dev, struct device_attribute *attr, const char *buf, \
				    size_t count)                                                      \
	{                                                                                              \
		(void)attr;                                                                            \
		unsigned long long v;                                                                  \
		int err = kstrtoull(buf, 10, &v);                                                      \
		if (err)                                                                               \
			return err;                                                                    \
		err = setter(dev_bdi(dev), v);                                                         \
		return err ? err : (ssize_t)count;                                                     \
	}

BDI_BYTES_ATTR(min_bytes, bdi_min_share_bytes, bdi_set_min_share_bytes)
BDI_BYTES_ATTR(max_bytes, bdi_max_share_bytes, bdi_set_max_share_bytes)

static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	static bool warned;
	if (!warned) {
		// The notice is printed on the first read only, for whichever device that happens to be.
		// The file itself always reads 0.
		warned = true;
		pr_warn("the stable_pages_required attribute has been removed. Use the stable_writes queue attribute instead.\n");
	}
	return sysfs_emit(buf, "%d\n", 0);
}

static ssize_t strict_limit_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// The double negation turns the flag bit into 0 or 1.
	return sysfs_emit(buf, "%d\n", !!(dev_bdi(dev)->capabilities & BDI_CAP_STRICTLIMIT));
}

static ssize_t strict_limit_store(struct device *dev, struct device_attribute *attr, const char *buf,
				  size_t count)
{
	(void)attr;
	unsigned int v;
	int err = kstrtouint(buf, 10, &v);
	if (err)
		return err;
	err = bdi_set_strict(dev_bdi(dev), v);
	return err ? err : (ssize_t)count;
}

static struct device_attribute bdi_dev_attrs[] = {
	__ATTR_RW(read_ahead_kb),  __ATTR_RW(min_ratio), __ATTR_RW(min_ratio_fine),
	__ATTR_RW(max_ratio),	   __ATTR_RW(max_ratio_fine), __ATTR_RW(min_bytes),
	__ATTR_RW(max_bytes),	   __ATTR_RO(stable_pages_required), __ATTR_RW(strict_limit),
};
// Refers to the records above by index. A new attribute needs an entry in both arrays, before the
// closing null that ends the list.
static struct attribute *bdi_dev_attr_list[] = {
	&bdi_dev_attrs[0].attr, &bdi_dev_attrs[1].attr, &bdi_dev_attrs[2].attr, &bdi_dev_attrs[3].attr,
	&bdi_dev_attrs[4].attr, &bdi_dev_attrs[5].attr, &bdi_dev_attrs[6].attr, &bdi_dev_attrs[7].attr,
	&bdi_dev_attrs[8].attr, nullptr,
};
static const struct attribute_group bdi_dev_group = {.attrs = bdi_dev_attr_list};
static const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// Ready once bdi_class_init ran; registering before that fails.
struct device_class bdi_class = {.name = "bdi", .dev_groups = bdi_dev_groups};

// Walks the whole list, so the caller must hold the list_lock of the context that owns it. With
// dirty_time_only set, inodes without the time-stamp flag are skipped.
static unsigned long list_length(struct list_head *head, bool dirty_time_only)
{
	unsigned long n = 0;
	struct list_head *pos;
	list_for_each(pos, head) {
		struct inode *inode = list_entry(pos, struct inode, i_writeback_link);
		if (!dirty_time_only || (inode->i_state_bits & IST_DIRTY_TIME))
			n++;
	}
	return n;
}

int bdi_debug_stats_show(struct seq_file *m, void *v)
{
	(void)v;
	struct backing_dev_info *bdi = (struct backing_dev_info *)m->private_;
	// The list lengths and counters are those of the root context. Inodes attached to cgroup
	// contexts of the same device are not counted here.
	struct bdi_writeback *wb = &bdi->wb;

	// One locked section for all four lists, so an inode moving between them is not counted twice
	// or missed.
	spin_lock(&wb->list_lock);
	unsigned long nr_dirty = list_length(&wb->b_dirty, false);
	unsigned long nr_io = list_length(&wb->b_io, false);
	unsigned long nr_more_io = list_length(&wb->b_more_io, false);
	unsigned long nr_dirty_time = list_length(&wb->b_dirty_time, true);
	spin_unlock(&wb->list_lock);

	unsigned long background_thresh, dirty_thresh;
	compute_global_dirty_limits(&background_thresh, &dirty_thresh);
	unsigned long wb_thresh = wb_calc_threshold(wb, dirty_thresh);
	// Kilobytes per page: 4 with 4 KiB pages. Page counts are multiplied by it, while the four
	// list lengths are printed as plain inode counts.
	const unsigned long kb = PAGE_SIZE / 1024;

	seq_printf(m,
		   "BdiWriteback:       %10lu kB\n"
		   "BdiReclaimable:     %10lu kB\n"
		   "BdiDirtyThresh:     %10lu kB\n"
		   "DirtyThresh:        %10lu kB\n"
		   "BackgroundThresh:   %10lu kB\n"
		   "BdiDirtied:         %10lu kB\n"
		   "BdiWritten:         %10lu kB\n"
		   "BdiWriteBandwidth:  %10lu kBps\n"
		   "b_dirty:            %10lu\n"
		   "b_io:               %10lu\n"
		   "b_more_io:          %10lu\n"
		   "b_dirty_time:       %10lu\n"
		   "bdi_list:           %10u\n"
		   "state:              %10lx\n",
		   (unsigned long)wb_stat(wb, WB_WRITEBACK) * kb, (unsigned long)wb_stat(wb, WB_RECLAIMABLE) * kb,
		   wb_thresh * kb, dirty_thresh * kb, background_thresh * kb,
		   (unsigned long)wb_stat(wb, WB_DIRTIED) * kb, (unsigned long)wb_stat(wb, WB_WRITTEN) * kb,
		   wb->write_bandwidth * kb, nr_dirty, nr_io, nr_more_io, nr_dirty_time,
		   (unsigned int)!list_empty(&bdi->bdi_list), wb->state);
	return 0;
}

static int bdi_debug_stats_open(struct inode *inode, struct file *file)
{
	return single_open(file, bdi_debug_stats_show, inode->i_fs_private);
}

static const struct file_operations bdi_debug_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bdi_debug_stats_open,
	.release = single_release,
};

static void bdi_debug_register(struct backing_dev_info *bdi)
{
	// The directory is optional: it may not exist yet or its creation may have failed.
	// Registration goes on regardless, and debug_dir stays null.
	if (!bdi_debug_root || IS_ERR(bdi_debug_root))
		return;
	struct dentry *dir = debugfs_create_dir(bdi->dev_name, bdi_debug_root);
	if (IS_ERR_OR_NULL(dir))
		return;
	bdi->debug_dir = dir;
	debugfs_create_file("stats", 0444, dir, bdi, &bdi_debug_stats_fops);
}

static void bdi_debug_unregister(struct backing_dev_info *bdi)
{
	if (bdi->debug_dir)
		debugfs_remove_recursive(bdi->debug_dir);
	bdi->debug_dir = nullptr;
}

int bdi_register_formatted(struct backing_dev_info *bdi, const char *fmt, va_list args)
{
	// A repeated registration succeeds without doing anything; the first name and id stay.
	if (bdi->dev)
		return 0;
	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	struct device *dev = bdi_class_dev_create(bdi);
	if (IS_ERR(dev)) {
		// Leaves the device as it was before the call, so registering can be tried again under
		// another name.
		bdi->dev_name[0] = '\0';
		return (int)PTR_ERR(dev);
	}

	unsigned long flags;
	spin_lock_irqsave(&cgwb_lock, flags);
	list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
	spin_unlock_irqrestore(&cgwb_lock, flags);
	bdi->dev = dev;
	bdi_debug_register(bdi);

	// From here on wakes queue the flusher and cgwb_create accepts the device. The bit is set
	// under work_lock, the lock wb_wake tests it under.
	spin_lock_irqsave(&bdi->wb.work_lock, flags);
	__set_bit(WB_registered, &bdi->wb.state);
	spin_unlock_irqrestore(&bdi->wb.work_lock, flags);

	// Publishing comes last, so whoever finds the device by id or on the list finds it with its
	// name, class device and root context ready.
	spin_lock_bh(&bdi_lock);
	bdi->id = ++bdi_id_cursor;
	struct rb_node **link = &bdi_tree.node;
	struct rb_node *parent = nullptr;
	while (*link) {
		parent = *link;
		// Ids only grow: the new one always goes right.
		link = &parent->right;
	}
	rb_link_node(&bdi->rb_node, parent, link);
	rb_insert_color(&bdi->rb_node, &bdi_tree);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);
	return 0;
}

int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = bdi_register_formatted(bdi, fmt, args);
	va_end(args);
	return ret;
}

// The first owner stays until bdi_unregister clears the field; a second call before that warns and
// changes nothing.
void bdi_set_owner_device(struct backing_dev_info *bdi, struct device *owner)
{
	if (WARN_ON_ONCE(bdi->owner))
		return;
	// Device references come with the device model; the pointer is kept.
	bdi->owner = owner;
}

// Returns the device with a reference the caller must put, or null for an id that is not
// registered.
struct backing_dev_info *bdi_find_by_id(u64 id)
{
	struct backing_dev_info *found = nullptr;

	spin_lock_bh(&bdi_lock);
	struct rb_node *node = bdi_tree.node;
	while (node) {
		struct backing_dev_info *bdi = container_of(node, struct backing_dev_info, rb_node);
		if (id < bdi->id) {
			node = node->left;
		} else if (id > bdi->id) {
			node = node->right;
		} else {
			// Taken before the lock is dropped. bdi_unregister removes the device under the same
			// lock, so a device still in the tree cannot slip away in between.
			found = bdi_get(bdi);
			break;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return found;
}

// Hides the device from lookups first, then stops its contexts, then removes its files. It sleeps
// in several places. The memory stays until the last bdi_put, which retired contexts may delay.
void bdi_unregister(struct backing_dev_info *bdi)
{
	timer_delete_sync(&bdi->laptop_mode_wb_timer);

	spin_lock_bh(&bdi_lock);
	// A node cleared by bdi_setup and never linked reads as empty, so a device that was set up but
	// not registered passes through without harm.
	bool listed = !RB_EMPTY_NODE(&bdi->rb_node);
	if (listed) {
		rb_erase(&bdi->rb_node, &bdi_tree);
		RB_CLEAR_NODE(&bdi->rb_node);
		list_del_rcu(&bdi->bdi_list);
	}
	spin_unlock_bh(&bdi_lock);
	if (listed) {
		// RCU walkers may still stand on the entry and follow its link to the next device. The
		// link may be reset only after they have left.
		synchronize_rcu();
		INIT_LIST_HEAD(&bdi->bdi_list);
	}

	// The root context goes first: with its bit clear, cgwb_create refuses the device, so the tree
	// emptied below cannot fill up again.
	wb_quiesce(&bdi->wb);
	WARN_ON(test_bit(WB_registered, &bdi->wb.state));
	unsigned long flags;
	spin_lock_irqsave(&cgwb_lock, flags);
	void *found;
	// Retiring takes each out of the tree: the first left is the next.
	while (radix_tree_gang_lookup(&bdi->cgwb_tree, &found, 0, 1) == 1)
		cgwb_retire((struct bdi_writeback *)found);
	spin_unlock_irqrestore(&cgwb_lock, flags);
	// Retired contexts still listed are shut down here, their release later.
	mutex_lock(&bdi->cgwb_release_mutex);
	spin_lock_irqsave(&cgwb_lock, flags);
	while (!list_empty(&bdi->wb_list)) {
		struct bdi_writeback *wb = list_first_entry(&bdi->wb_list, struct bdi_writeback, bdi_node);
		// wb_quiesce takes this lock itself and sleeps. The release mutex held around the loop
		// keeps the context from being freed meanwhile, and quiescing takes it off the list, so
		// the loop ends.
		spin_unlock_irqrestore(&cgwb_lock, flags);
		wb_quiesce(wb);
		spin_lock_irqsave(&cgwb_lock, flags);
	}
	spin_unlock_irqrestore(&cgwb_lock, flags);
	mutex_unlock(&bdi->cgwb_release_mutex);

	// Gives the reserved share back to the other devices.
	if (bdi->min_ratio)
		bdi_set_min_share(bdi, 0);

	bdi_debug_unregister(bdi);
	if (bdi->dev) {
		bdi_class_dev_destroy(bdi->dev);
		// bdi_dev_name reports "(unknown)" from here on, and bdi_release expects to find null.
		bdi->dev = nullptr;
	}
	bdi->owner = nullptr;
}

// Runs when the last reference goes. Each cgroup context holds one, so a device outlives all its
// contexts. It frees the structure, so it suits devices from bdi_alloc; a static one must keep its
// initial reference.
static void bdi_release(struct kref *ref)
{
	struct backing_dev_info *bdi = container_of(ref, struct backing_dev_info, refcnt);

	WARN_ON_ONCE(test_bit(WB_registered, &bdi->wb.state));
	WARN_ON_ONCE(bdi->dev);
	wb_teardown(&bdi->wb);
	kfree(bdi);
}

void bdi_put(struct backing_dev_info *bdi) { kref_put(&bdi->refcnt, bdi_release); }

// Always returns a device, never null: the no-op one stands in for a missing inode and for a file
// system that has none. No reference is taken.
struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode)
		return &noop_backing_dev_info;
	// A device inode's cache is written back to its own disk, not to the device file system's.
	if (inode->i_super == blockdev_superblock) {
		struct block_device *bdev = I_BDEV(inode);
		// A block device without a disk or whose disk has no backing device falls through to the
		// device file system's own.
		if (bdev->disk && bdev->disk->bdi)
			return bdev->disk->bdi;
	}
	if (!inode->i_super->s_bdi)
		return &noop_backing_dev_info;
	return inode->i_super->s_bdi;
}

// Sync writes everything anyway: no laptop-mode flush is due afterwards.
void laptop_cancel_timers(void)
{
	struct backing_dev_info *bdi;

	// timer_delete does not wait for a running handler, so it may be called inside the read
	// section.
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		timer_delete(&bdi->laptop_mode_wb_timer);
	rcu_read_unlock();
}

const char *bdi_dev_name(const struct backing_dev_info *bdi)
{
	// Covers the time before registration and after unregistering. The no-op device also reads
	// "(unknown)", because its dev stays null although it has a name.
	if (!bdi || !bdi->dev)
		return "(unknown)";
	return bdi->dev_name;
}

/* ---- Start-up ------------------------------------------------------------- */

int __init bdi_class_init(void)
{
	int err = class_register(&bdi_class);
	if (err)
		return err;
	// The result is not checked here: bdi_debug_register tests for null and error pointers, so
	// without debugfs only the stats files are absent.
	bdi_debug_root = debugfs_create_dir("bdi", nullptr);
	return 0;
}
postcore_initcall(bdi_class_init);

static void mm_kobj_release(struct kobject *kobj) { kfree(kobj); }
// Its files (the reclaim and swap groups) are kobj_attribute records.
static const struct kobj_type mm_kobj_type = {.release = mm_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

int __init mm_sysfs_init(void)
{
	struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return -ENOMEM;
	kobject_init(kobj, &mm_kobj_type);
	// /sys/kernel/mm: the kernel's directory is made at core level.
	if (kobject_add(kobj, kernel_kobj, "mm")) {
		// Once kobject_init has run, the object must go through its reference count: the put calls
		// mm_kobj_release, which frees it. Any failure to add is reported as -ENOMEM.
		kobject_put(kobj);
		return -ENOMEM;
	}
	mm_kobj = kobj;
	return 0;
}
postcore_initcall(mm_sysfs_init);

int __init cgwb_init(void)
{
	// Releases sleep on a mutex and in flushes. A queue of their own, limited to one active item,
	// keeps a burst of dying cgroups from crowding a shared queue.
	cgwb_release_wq = alloc_workqueue("cgwb_release", 0, 1);
	return cgwb_release_wq ? 0 : -ENOMEM;
}
subsys_initcall(cgwb_init);

int noop_backing_dev_init(void)
{
	static bool done;

	// The device model's start-up sets it up first; later callers find it ready.
	if (done)
		return 0;
	// Its capabilities stay 0: nothing on it is ever written back.
	int err = bdi_setup(&noop_backing_dev_info);
	// Set only on success, so a failed set-up is tried again by the next caller.
	done = !err;
	return err;
}

int __init default_bdi_init(void)
{
	// WQ_MEM_RECLAIM gives the queue a rescuer thread. Writing dirty pages back is a way to free
	// memory, so it must make progress even when no new worker can be created.
	bdi_wq = alloc_workqueue("writeback", WQF_UNBOUND | WQ_MEM_RECLAIM | WQF_SYSFS, 0);
	if (!bdi_wq)
		return -ENOMEM;
	return noop_backing_dev_init();
}
subsys_initcall(default_bdi_init);
