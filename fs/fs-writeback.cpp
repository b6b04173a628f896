// Inode write-back: dirty inodes are kept on their write-back context's
// lists in the order they were first dirtied, and each context's flusher
// writes them: queued requests (sync, file systems, reclaim) first, then
// data older than the expiry age, then whatever keeps the dirty pages over
// the background threshold. Also the super block's list of inodes under
// write-back that sync waits on, and the periodic flush of inodes whose
// only dirt is their time stamps.
#include <zelvo/fs.h>
#include <zelvo/writeback.h>
#include <zelvo/backing-dev.h>
#include <zelvo/pagemap.h>
#include <zelvo/memcontrol.h>
#include <zelvo/cgroup.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/xarray.h>
#include <zelvo/blkdev.h>
#include <zelvo/wait_bit.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/irqflags.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/workqueue.h>
#include <zelvo/vmstat.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <zelvo/math64.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <limits.h>

/* The dirt that is written as data or metadata (not the lazy time stamps). */
#define IST_DIRTY_DATA_META (IST_DIRTY_INODE | IST_DIRTY_PAGES)

// One request to a context's flusher; on the heap (freed when done) or on
// the requester's stack.
struct wb_work_item {
	long nr_pages;
	struct super_block *sb;
	enum writeback_sync_modes sync_mode;
	unsigned int tag_first : 1;
	unsigned int periodic : 1;
	unsigned int cyclic : 1;
	unsigned int background : 1;
	unsigned int for_sync : 1;
	unsigned int auto_free : 1;
	enum wb_reason reason;
	struct list_head list;
	struct wb_done_group *done;
};


static inline struct inode *wb_inode(struct list_head *link)
{
	return list_entry(link, struct inode, i_writeback_link);
}

/* ---- Cgroup ownership and switching ------------------------------------------ */

// Foreign detection: I/O time in 1/8192 s, averaged with weight 1/8; a
// history of 16 slots of 1/8 s each; more than half of them foreign
// switches the inode.
#define WB_FRN_TIME_SHIFT 13
#define WB_FRN_TIME_AVG_SHIFT 3
#define WB_FRN_TIME_CUT_DIV 8
#define WB_FRN_TIME_PERIOD (2 * (1 << WB_FRN_TIME_SHIFT))
#define WB_FRN_HIST_SLOTS 16
#define WB_FRN_HIST_UNIT (WB_FRN_TIME_PERIOD / WB_FRN_HIST_SLOTS)
#define WB_FRN_HIST_THR_SLOTS (WB_FRN_HIST_SLOTS / 2)
#define WB_FRN_HIST_MAX_SLOTS (WB_FRN_HIST_THR_SLOTS / 2 + 1)
#define WB_FRN_MAX_IN_FLIGHT 1024
// A retired context empties in records of this many inodes.
#define WB_MAX_INODES_PER_ISW 247

// Inodes moving to one new context, after a grace period.
struct wb_switch_record {
	struct bdi_writeback *new_wb;
	struct rcu_work work;
	struct inode *inodes[];
};

static atomic_t isw_nr_in_flight = ATOMIC_INIT(0);
static struct workqueue_struct *isw_wq;
static void inode_switch_context(struct inode *inode, int new_wb_id);
static bool wb_io_lists_populated(struct bdi_writeback *wb);
static void wb_io_lists_depopulated(struct bdi_writeback *wb);

void wbc_attach_and_unlock_inode(struct writeback_control *wbc, struct inode *inode)
{
	if (!inode_cgwb_enabled(inode))
		return;
	if (!inode_to_wb(inode))
		__inode_attach_wb(inode, nullptr);
	struct bdi_writeback *wb = inode_to_wb(inode);
	wbc->wb = wb;
	wbc->inode = inode;
	wbc->wb_id = wb->memcg_css ? wb->memcg_css->id : 0;
	wbc->wb_lcand_id = inode->i_wb_foreign_winner;
	wbc->wb_tcand_id = 0;
	wbc->wb_bytes = 0;
	wbc->wb_lcand_bytes = 0;
	wbc->wb_tcand_bytes = 0;
	wb_get(wb);
	// A retired context with a live cgroup has a replacement: move now.
	if (!wb_is_root(wb) && percpu_ref_is_dying(&wb->refcnt) && wb->memcg_css &&
	    (wb->memcg_css->flags & CSS_STATE_ONLINE))
		inode_switch_context(inode, wbc->wb_id);
}

void wbc_detach_inode(struct writeback_control *wbc)
{
	struct bdi_writeback *wb = wbc->wb;
	struct inode *inode = wbc->inode;

	if (!wb)
		return;
	int max_id;
	size_t max_bytes;
	if (wbc->wb_bytes >= wbc->wb_lcand_bytes && wbc->wb_bytes >= wbc->wb_tcand_bytes) {
		max_id = wbc->wb_id;
		max_bytes = wbc->wb_bytes;
	} else if (wbc->wb_lcand_bytes >= wbc->wb_tcand_bytes) {
		max_id = wbc->wb_lcand_id;
		max_bytes = wbc->wb_lcand_bytes;
	} else {
		max_id = wbc->wb_tcand_id;
		max_bytes = wbc->wb_tcand_bytes;
	}

	unsigned long bw = wb->avg_write_bandwidth ? wb->avg_write_bandwidth : 1;
	unsigned long long time =
		div64_u64(((unsigned long long)(max_bytes >> PAGE_SHIFT) << WB_FRN_TIME_SHIFT) + bw - 1, bw);
	unsigned long avg_time = inode->i_wb_foreign_avg_time;
	if (avg_time)
		avg_time += (unsigned long)(time >> WB_FRN_TIME_AVG_SHIFT) - (avg_time >> WB_FRN_TIME_AVG_SHIFT);
	else
		avg_time = (unsigned long)time;
	u16 history = inode->i_wb_foreign_history;

	// Tiny writes say nothing about who owns the inode.
	if (time >= avg_time / WB_FRN_TIME_CUT_DIV) {
		unsigned int slots = (unsigned int)min((time + WB_FRN_HIST_UNIT - 1) / WB_FRN_HIST_UNIT,
						       (unsigned long long)WB_FRN_HIST_MAX_SLOTS);
		history = (u16)(history << slots);
		if (wbc->wb_id != max_id)
			history |= (u16)((1U << slots) - 1);
		if (__builtin_popcount(history) > WB_FRN_HIST_THR_SLOTS)
			inode_switch_context(inode, max_id);
	}
	// Concurrent requests may race here: a lost update only delays a switch.
	inode->i_wb_foreign_winner = max_id;
	inode->i_wb_foreign_avg_time = (u16)min(avg_time, 65535UL);
	inode->i_wb_foreign_history = history;

	wb_put(wb);
	wbc->wb = nullptr;
}

void wbc_account_cgroup_owner(struct writeback_control *wbc, struct page *page, size_t bytes)
{
	if (!wbc->wb || (wbc->flags & WBC_NO_CGROUP_OWNER))
		return;
	struct mem_cgroup *memcg = folio_memcg_or_root(page_folio(page));
	// A cgroup going away cannot own the inode.
	if (!memcg || !(memcg->css.flags & CSS_STATE_ONLINE))
		return;
	int id = memcg->css.id;
	if (id == wbc->wb_id) {
		wbc->wb_bytes += bytes;
		return;
	}
	if (id == wbc->wb_lcand_id)
		wbc->wb_lcand_bytes += bytes;
	// A majority vote over the request for the foreign cgroup that wrote most.
	if (!wbc->wb_tcand_bytes)
		wbc->wb_tcand_id = id;
	if (id == wbc->wb_tcand_id)
		wbc->wb_tcand_bytes += bytes;
	else
		wbc->wb_tcand_bytes -= min(bytes, wbc->wb_tcand_bytes);
}

void wbc_associate_bio(struct writeback_control *wbc, struct bio *bio)
{
	if (wbc->wb)
		bio_associate_blkg_from_css(bio, wbc->wb->blkcg_css);
}

// Marks the inode as switching and holds it, unless it cannot or need not move.
static bool inode_prepare_wbs_switch(struct inode *inode, struct bdi_writeback *new_wb)
{
	// Lock-free counter updates that saw the bit clear have finished by
	// the time the grace period before the work ends.
	if (!(inode->i_super->s_flags & SB_ACTIVE) ||
	    (inode->i_state_bits & (IST_WB_SWITCH | IST_FREEING | IST_WILL_FREE)) || inode_to_wb(inode) == new_wb)
		return false;
	inode->i_state_bits |= IST_WB_SWITCH;
	ihold(inode);
	return true;
}

// Moves one inode's counters and list place; both list locks held.
static bool inode_do_switch_wbs(struct inode *inode, struct bdi_writeback *old_wb, struct bdi_writeback *new_wb)
{
	struct address_space *mapping = inode->i_map;
	bool switched = false;
	unsigned long flags;

	xa_lock_irqsave(&mapping->i_pages, flags);
	if (!(inode->i_state_bits & (IST_FREEING | IST_WILL_FREE))) {
		XA_STATE(xas, &mapping->i_pages, 0);
		void *entry;

		xas_for_each_marked(&xas, entry, ULONG_MAX, PAGECACHE_TAG_DIRTY) {
			struct folio *folio = (struct folio *)entry;
			if (page_flag_test(&folio->page, PG_dirty)) {
				long nr = (long)folio_nr_pages(folio);
				__wb_stat_mod(old_wb, WB_RECLAIMABLE, -nr);
				__wb_stat_mod(new_wb, WB_RECLAIMABLE, nr);
			}
		}
		xas_set(&xas, 0);
		xas_for_each_marked(&xas, entry, ULONG_MAX, PAGECACHE_TAG_WRITEBACK) {
			struct folio *folio = (struct folio *)entry;
			long nr = (long)folio_nr_pages(folio);
			WARN_ON_ONCE(!page_flag_test(&folio->page, PG_writeback));
			__wb_stat_mod(old_wb, WB_WRITEBACK, -nr);
			__wb_stat_mod(new_wb, WB_WRITEBACK, nr);
		}
		if (xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK)) {
			atomic_dec(&old_wb->writeback_inodes);
			atomic_inc(&new_wb->writeback_inodes);
		}
		wb_get(new_wb);

		if (!list_empty(&inode->i_writeback_link)) {
			inode->i_wb_ctx = new_wb;
			if (inode->i_state_bits & IST_DIRTY_ALL) {
				// Keeps new_wb's b_dirty in time order (newest at the head).
				struct list_head *prev = &new_wb->b_dirty;
				struct inode *pos;
				list_for_each_entry(pos, &new_wb->b_dirty, i_writeback_link) {
					if (time_after_eq(inode->i_dirtied_at, pos->i_dirtied_at))
						break;
					prev = &pos->i_writeback_link;
				}
				list_del_init(&inode->i_writeback_link);
				list_add(&inode->i_writeback_link, prev);
				wb_io_lists_populated(new_wb);
			} else {
				list_move(&inode->i_writeback_link, &new_wb->b_owned);
			}
			wb_io_lists_depopulated(old_wb);
		} else {
			inode->i_wb_ctx = new_wb;
		}
		inode->i_wb_foreign_winner = 0;
		inode->i_wb_foreign_avg_time = 0;
		inode->i_wb_foreign_history = 0;
		switched = true;
	}
	// Paired with the lock-free readers of the context pointer.
	__atomic_fetch_and(&inode->i_state_bits, ~(unsigned long)IST_WB_SWITCH, __ATOMIC_RELEASE);
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	return switched;
}

static void inode_switch_wbs_work_fn(struct work_struct *work)
{
	struct wb_switch_record *isw = container_of(work, struct wb_switch_record, work.work);
	struct backing_dev_info *bdi = inode_to_bdi(isw->inodes[0]);
	struct bdi_writeback *old_wb = isw->inodes[0]->i_wb_ctx;
	struct bdi_writeback *new_wb = isw->new_wb;
	unsigned long nr_switched = 0;

	// No sync spreads work over the contexts meanwhile.
	down_read(&bdi->wb_switch_rwsem);
	// Address order: two switches in opposite directions cannot deadlock.
	if (old_wb < new_wb) {
		spin_lock(&old_wb->list_lock);
		spin_lock(&new_wb->list_lock);
	} else {
		spin_lock(&new_wb->list_lock);
		spin_lock(&old_wb->list_lock);
	}
	for (struct inode **p = isw->inodes; *p; p++) {
		WARN_ON_ONCE((*p)->i_wb_ctx != old_wb);
		if (inode_do_switch_wbs(*p, old_wb, new_wb))
			nr_switched++;
	}
	spin_unlock(&new_wb->list_lock);
	spin_unlock(&old_wb->list_lock);
	up_read(&bdi->wb_switch_rwsem);

	if (nr_switched) {
		wb_wake(new_wb);
		wb_put_many(old_wb, nr_switched);
	}
	for (struct inode **p = isw->inodes; *p; p++)
		iput(*p);
	wb_put(new_wb);
	kfree(isw);
	atomic_dec(&isw_nr_in_flight);
}

static void inode_switch_context(struct inode *inode, int new_wb_id)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);

	if (inode->i_state_bits & IST_WB_SWITCH)
		return;
	if (atomic_read(&isw_nr_in_flight) > WB_FRN_MAX_IN_FLIGHT)
		return;
	struct wb_switch_record *isw =
		(struct wb_switch_record *)kzalloc(sizeof(*isw) + 2 * sizeof(struct inode *), GFP_ATOMIC);
	if (!isw)
		return;
	atomic_inc(&isw_nr_in_flight);

	rcu_read_lock();
	struct cgroup_subsys_state *memcg_css = css_from_subsys_id(new_wb_id, &memory_cgrp_subsys);
	if (memcg_css && !css_tryget(memcg_css))
		memcg_css = nullptr;
	rcu_read_unlock();
	if (memcg_css) {
		isw->new_wb = cgwb_get_or_create(bdi, memcg_css, GFP_ATOMIC);
		css_put(memcg_css);
	}
	if (!isw->new_wb || !inode_prepare_wbs_switch(inode, isw->new_wb)) {
		if (isw->new_wb)
			wb_put(isw->new_wb);
		kfree(isw);
		atomic_dec(&isw_nr_in_flight);
		return;
	}
	isw->inodes[0] = inode;
	INIT_WORK(&isw->work.work, inode_switch_wbs_work_fn);
	queue_rcu_work(isw_wq, &isw->work);
}

// The nearest ancestor of the context's cgroup with a context on the
// device, else the device's root context.
static struct bdi_writeback *cgwb_live_ancestor(struct bdi_writeback *wb)
{
	for (struct cgroup_subsys_state *css = wb->memcg_css->parent; css; css = css->parent) {
		struct bdi_writeback *found = cgwb_get_or_create(wb->bdi, css, GFP_KERNEL);
		if (found)
			return found;
	}
	return &wb->bdi->wb;
}

static unsigned int isw_prepare_list(struct list_head *list, struct wb_switch_record *isw, unsigned int nr)
{
	struct inode *inode;

	list_for_each_entry(inode, list, i_writeback_link) {
		if (!inode_prepare_wbs_switch(inode, isw->new_wb))
			continue;
		isw->inodes[nr++] = inode;
		if (nr >= WB_MAX_INODES_PER_ISW)
			break;
	}
	return nr;
}

bool cgwb_drain_retired(struct bdi_writeback *wb)
{
	struct wb_switch_record *isw = (struct wb_switch_record *)kzalloc(
		sizeof(*isw) + (WB_MAX_INODES_PER_ISW + 1) * sizeof(struct inode *), GFP_KERNEL);
	if (!isw)
		return false;
	atomic_inc(&isw_nr_in_flight);
	isw->new_wb = cgwb_live_ancestor(wb);

	spin_lock(&wb->list_lock);
	unsigned int nr = isw_prepare_list(&wb->b_owned, isw, 0);
	// Time-stamp-only inodes would pin the retired context for a long time.
	if (nr < WB_MAX_INODES_PER_ISW)
		nr = isw_prepare_list(&wb->b_dirty_time, isw, nr);
	spin_unlock(&wb->list_lock);
	bool restart = nr >= WB_MAX_INODES_PER_ISW;

	if (!nr) {
		wb_put(isw->new_wb);
		kfree(isw);
		atomic_dec(&isw_nr_in_flight);
		return restart;
	}
	INIT_WORK(&isw->work.work, inode_switch_wbs_work_fn);
	queue_rcu_work(isw_wq, &isw->work);
	return restart;
}

void cgwb_umount_drain(void)
{
	if (!atomic_read(&isw_nr_in_flight))
		return;
	// Records wait for a grace period before their work is queued.
	rcu_barrier();
	flush_workqueue(isw_wq);
}

int __init cgroup_writeback_init(void)
{
	isw_wq = alloc_workqueue("inode_switch_wbs", 0, 0);
	return isw_wq ? 0 : -ENOMEM;
}
fs_initcall(cgroup_writeback_init);

/* ---- The lists ------------------------------------------------------------ */

// The context's dirty-I/O bit follows b_dirty, b_io and b_more_io; while
// set its bandwidth counts in the device total the shares are cut from.
static bool wb_io_lists_populated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb))
		return false;
	set_bit(WB_has_dirty_io, &wb->state);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	atomic_long_add((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth);
	return true;
}

static void wb_io_lists_depopulated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) &&
	    list_empty(&wb->b_more_io)) {
		clear_bit(WB_has_dirty_io, &wb->state);
		WARN_ON_ONCE(atomic_long_sub_return((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth) <
			     0);
	}
}

bool inode_move_to_wb_list(struct inode *inode, struct bdi_writeback *wb, struct list_head *head)
{
	WARN_ON_ONCE(inode->i_state_bits & IST_FREEING);
	list_move(&inode->i_writeback_link, head);
	if (head != &wb->b_dirty_time)
		return wb_io_lists_populated(wb);
	wb_io_lists_depopulated(wb);
	return false;
}

void inode_redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
	inode->i_state_bits &= ~(unsigned long)IST_SYNC_QUEUED;
	if (inode->i_state_bits & IST_FREEING) {
		list_del_init(&inode->i_writeback_link);
		wb_io_lists_depopulated(wb);
		return;
	}
	// Keeps b_dirty ordered by dirtied time, newest at the head.
	if (!list_empty(&wb->b_dirty)) {
		struct inode *newest = wb_inode(wb->b_dirty.next);
		if (time_before(inode->i_dirtied_at, newest->i_dirtied_at))
			inode->i_dirtied_at = jiffies;
	}
	inode_move_to_wb_list(inode, wb, &wb->b_dirty);
}

void inode_requeue_more_io(struct inode *inode, struct bdi_writeback *wb)
{
	inode_move_to_wb_list(inode, wb, &wb->b_more_io);
}

void inode_park_clean(struct inode *inode, struct bdi_writeback *wb)
{
	WARN_ON_ONCE(inode->i_state_bits & IST_FREEING);
	inode->i_state_bits &= ~(unsigned long)IST_SYNC_QUEUED;
	if (wb != &wb->bdi->wb)
		list_move(&inode->i_writeback_link, &wb->b_owned);
	else
		list_del_init(&inode->i_writeback_link);
	wb_io_lists_depopulated(wb);
}

struct bdi_writeback *inode_lock_wb_list(struct inode *inode)
{
	for (;;) {
		struct bdi_writeback *wb = inode_to_wb(inode);
		if (!wb)
			return nullptr;
		spin_lock(&wb->list_lock);
		// A switch between contexts may have moved it meanwhile.
		if (wb == inode_to_wb(inode))
			return wb;
		spin_unlock(&wb->list_lock);
	}
}

void inode_io_list_del(struct inode *inode)
{
	struct bdi_writeback *wb = inode_lock_wb_list(inode);
	inode->i_state_bits &= ~(unsigned long)IST_SYNC_QUEUED;
	list_del_init(&inode->i_writeback_link);
	if (wb) {
		wb_io_lists_depopulated(wb);
		spin_unlock(&wb->list_lock);
	}
}

/* ---- Dirtying -------------------------------------------------------------- */

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_super;
	unsigned long dirty = (unsigned long)flags;
	unsigned long dirty_time = 0;

	if (dirty & IST_DIRTY_INODE) {
		// The file system writes the lazy times with this change.
		if (inode->i_state_bits & IST_DIRTY_TIME) {
			inode->i_state_bits &= ~(unsigned long)IST_DIRTY_TIME;
			dirty |= IST_DIRTY_TIME;
		}
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, (int)(dirty & (IST_DIRTY_INODE | IST_DIRTY_TIME)));
		dirty &= ~(unsigned long)IST_DIRTY_TIME;
	} else {
		dirty_time = dirty & IST_DIRTY_TIME;
		WARN_ON_ONCE(dirty_time && dirty_time != dirty);
	}

	if ((inode->i_state_bits & dirty) == dirty)
		return;

	unsigned long was_dirty = inode->i_state_bits & IST_DIRTY_DATA_META;
	if (!inode_to_wb(inode))
		__inode_attach_wb(inode, nullptr);
	inode->i_state_bits |= dirty;
	if (was_dirty)
		return;
	struct bdi_writeback *wb = inode_lock_wb_list(inode);
	if (!wb)
		return;
	// The flusher places a queued inode itself; an unhashed one is being
	// torn down; a dirty one keeps its place so b_dirty stays in time order.
	if ((inode->i_state_bits & (IST_SYNC_QUEUED | IST_FREEING)) ||
	    (!S_ISBLK(inode->i_mode) && inode_unhashed(inode))) {
		spin_unlock(&wb->list_lock);
		return;
	}
	inode->i_dirtied_at = jiffies;
	if (dirty_time)
		inode->i_dirtied_time_at = jiffies;
	struct list_head *head = (inode->i_state_bits & IST_DIRTY_DATA_META) ? &wb->b_dirty : &wb->b_dirty_time;
	bool wakeup = inode_move_to_wb_list(inode, wb, head);
	spin_unlock(&wb->list_lock);
	// The first dirty inode starts the periodic flush, not an immediate one.
	if (wakeup && bdi_cap_writeback(wb->bdi))
		wb_wake_delayed(wb);
}

/* ---- Writing one inode ------------------------------------------------------ */

void inode_wait_writeback_done(struct inode *inode)
{
	while (inode->i_state_bits & IST_SYNC)
		(void)wait_on_bit(&inode->i_state_bits, 7, TASK_UNINTERRUPTIBLE);
}

void inode_sleep_until_synced(struct inode *inode, struct bdi_writeback *wb)
{
	struct wait_queue_head *wq = bit_waitqueue(&inode->i_state_bits, 7);
	struct bit_wait_entry wait;

	init_wait_var_entry(&wait, &inode->i_state_bits, 0);
	wait.key.bit = 7;
	wait.wq_entry.wake_fn = wake_bit_function;
	// Queued before the list lock goes, so the end of write-back and the
	// inode's release cannot slip in between.
	prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
	bool busy = inode->i_state_bits & IST_SYNC;
	spin_unlock(&wb->list_lock);
	if (busy)
		schedule();
	finish_wait(wq, &wait.wq_entry);
}

// The sync bit goes: waiters run, and a clean unused inode may be cached.
static void inode_sync_complete(struct inode *inode)
{
	inode->i_state_bits &= ~(unsigned long)IST_SYNC;
	if (!(inode->i_state_bits & IST_FREEING))
		inode_add_lru(inode);
	wake_up_bit(&inode->i_state_bits, 7);
}

int write_inode_pages_and_meta(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_map;
	struct super_block *sb = inode->i_super;

	WARN_ON(!(inode->i_state_bits & IST_SYNC));
	int ret = write_mapping_pages(mapping, wbc);
	// Sync waits for the whole super block later, not inode by inode.
	if (wbc->sync_mode == WB_SYNC_ALL && !(wbc->flags & WBC_FOR_SYNC)) {
		int err = filemap_fdatawait_range(mapping, 0, LLONG_MAX);
		if (!ret)
			ret = err;
	}
	if ((inode->i_state_bits & IST_DIRTY_TIME) &&
	    (wbc->sync_mode == WB_SYNC_ALL ||
	     time_after(jiffies, inode->i_dirtied_time_at + (unsigned long)dirtytime_expire_interval * HZ)))
		__mark_inode_dirty(inode, IST_DIRTY_SYNC);

	// Cleared before the mapping is looked at: a racing dirtier either
	// sets the bits again or its dirty mark is seen here.
	unsigned long dirty = inode->i_state_bits & IST_DIRTY_DATA_META;
	inode->i_state_bits &= ~dirty;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY)) {
		inode->i_state_bits |= IST_DIRTY_PAGES;
	} else if ((inode->i_state_bits & IST_PINNING_WB) && !(inode->i_state_bits & IST_DIRTY_PAGES)) {
		inode->i_state_bits &= ~(unsigned long)IST_PINNING_WB;
		wbc->flags |= WBC_UNPINNED;
		dirty |= IST_DIRTY_SYNC;
	}
	if ((dirty & ~(unsigned long)IST_DIRTY_PAGES) && sb->s_op->write_inode && !is_bad_inode(inode)) {
		int err = sb->s_op->write_inode(inode, wbc);
		if (!ret)
			ret = err;
	}
	wbc->flags &= ~WBC_UNPINNED;
	return ret;
}

int writeback_one_inode(struct inode *inode, struct writeback_control *wbc)
{
	int count = atomic_read(&inode->i_count);
	bool going = inode->i_state_bits & (IST_WILL_FREE | IST_FREEING);
	WARN_ON((!count && !going) || (count && (inode->i_state_bits & IST_WILL_FREE)));

	if (inode->i_state_bits & IST_SYNC) {
		// The write-back under way does for a no-wait request.
		if (wbc->sync_mode != WB_SYNC_ALL)
			return 0;
		inode_wait_writeback_done(inode);
	}
	if (!(inode->i_state_bits & IST_DIRTY_ALL) &&
	    (wbc->sync_mode != WB_SYNC_ALL || !xa_marked(&inode->i_map->i_pages, PAGECACHE_TAG_WRITEBACK)))
		return 0;

	inode->i_state_bits |= IST_SYNC;
	wbc_attach_and_unlock_inode(wbc, inode);
	int ret = write_inode_pages_and_meta(inode, wbc);
	wbc_detach_inode(wbc);

	struct bdi_writeback *wb = inode_lock_wb_list(inode);
	if (wb && !(inode->i_state_bits & IST_FREEING)) {
		if (!(inode->i_state_bits & IST_DIRTY_ALL)) {
			inode_park_clean(inode, wb);
		} else if (!(inode->i_state_bits & IST_SYNC_QUEUED)) {
			if (inode->i_state_bits & IST_DIRTY_DATA_META) {
				inode_redirty_tail(inode, wb);
			} else {
				inode->i_dirtied_at = jiffies;
				inode_move_to_wb_list(inode, wb, &wb->b_dirty_time);
			}
		}
	}
	if (wb)
		spin_unlock(&wb->list_lock);
	inode_sync_complete(inode);
	return ret;
}

int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {};

	wbc.nr_to_write = WBC_ALL_PAGES;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	if (!bdi_cap_writeback(inode_to_bdi(inode)))
		wbc.nr_to_write = 0;
	return writeback_one_inode(inode, &wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {};

	wbc.nr_to_write = 0;
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	return writeback_one_inode(inode, &wbc);
}

// Called with the mapping's index lock held and interrupts off; the list
// is looked at once without and once with its guard.
void sb_add_writeback_inode(struct super_block *sb, struct inode *inode)
{
	if (!list_empty(&inode->i_wb_wait_link))
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (list_empty(&inode->i_wb_wait_link))
		list_add_tail(&inode->i_wb_wait_link, &sb->s_inodes_wb);
	local_irq_restore(flags);
}

void sb_del_writeback_inode(struct super_block *sb, struct inode *inode)
{
	(void)sb;
	if (list_empty(&inode->i_wb_wait_link))
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (!list_empty(&inode->i_wb_wait_link))
		list_del_init(&inode->i_wb_wait_link);
	local_irq_restore(flags);
}

/* ---- Work items ------------------------------------------------------------- */

static void wb_work_done(struct wb_work_item *work)
{
	struct wb_done_group *done = work->done;

	if (work->auto_free)
		kfree(work);
	if (done && atomic_dec_and_test(&done->cnt))
		wake_up_all(done->waitq);
}

static void wb_queue_work_item(struct bdi_writeback *wb, struct wb_work_item *work)
{
	unsigned long flags;

	if (work->done)
		atomic_inc(&work->done->cnt);
	spin_lock_irqsave(&wb->work_lock, flags);
	if (test_bit(WB_registered, &wb->state)) {
		list_add_tail(&work->list, &wb->work_list);
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	} else {
		// Shut down: nothing will run it, so its waiter is released now.
		wb_work_done(work);
	}
	spin_unlock_irqrestore(&wb->work_lock, flags);
}

static void wb_done_group_wait(struct wb_done_group *done)
{
	atomic_dec(&done->cnt);
	wait_event(*done->waitq, !atomic_read(&done->cnt));
}

int wb_start_foreign_by_id(u64 bdi_id, int memcg_id, enum wb_reason reason, struct wb_done_group *done)
{
	struct backing_dev_info *bdi = bdi_find_by_id(bdi_id);
	if (!bdi)
		return -ENOENT;
	int ret = -ENOENT;
	rcu_read_lock();
	struct cgroup_subsys_state *memcg_css = css_from_subsys_id(memcg_id, &memory_cgrp_subsys);
	if (memcg_css && !css_tryget(memcg_css))
		memcg_css = nullptr;
	rcu_read_unlock();
	if (!memcg_css)
		goto out_bdi;
	{
		// Only a context that exists is flushed: none is made for this.
		struct bdi_writeback *wb = cgwb_lookup(bdi, memcg_css);
		if (!wb)
			goto out_css;
		// A quarter more than is dirty now covers concurrent dirtying
		// without letting it run on for ever.
		unsigned long dirty = memcg_page_state(mem_cgroup_from_css(memcg_css), NR_FILE_DIRTY) * 10 / 8;
		struct wb_work_item *work =
			(struct wb_work_item *)kzalloc(sizeof(*work), GFP_NOWAIT | __GFP_NOWARN);
		if (work) {
			work->nr_pages = (long)dirty;
			work->sync_mode = WB_SYNC_NONE;
			work->cyclic = 1;
			work->auto_free = 1;
			work->reason = reason;
			work->done = done;
			wb_queue_work_item(wb, work);
			ret = 0;
		} else {
			ret = -ENOMEM;
		}
		wb_put(wb);
	}
out_css:
	css_put(memcg_css);
out_bdi:
	bdi_put(bdi);
	return ret;
}

static struct wb_work_item *wb_next_work_item(struct bdi_writeback *wb)
{
	struct wb_work_item *work = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&wb->work_lock, flags);
	if (!list_empty(&wb->work_list)) {
		work = list_first_entry(&wb->work_list, struct wb_work_item, list);
		list_del_init(&work->list);
	}
	spin_unlock_irqrestore(&wb->work_lock, flags);
	return work;
}

// A context's part of a device-wide page budget, by its share of the
// device's bandwidth.
static long wb_share_of_pages(struct bdi_writeback *wb, long nr_pages)
{
	if (nr_pages == WBC_ALL_PAGES)
		return nr_pages;
	unsigned long total = (unsigned long)atomic_long_read(&wb->bdi->tot_write_bandwidth);
	unsigned long bw = wb->avg_write_bandwidth;
	if (!total || bw >= total)
		return nr_pages;
	return (long)div64_u64((u64)nr_pages * bw + total - 1, total);
}


static void bdi_queue_work_to_contexts(struct backing_dev_info *bdi, struct wb_work_item *base, bool skip_if_busy)
{
	struct bdi_writeback *held = nullptr;
	struct bdi_writeback *wb = list_entry(&bdi->wb_list, struct bdi_writeback, bdi_node);

	rcu_read_lock();
restart:
	list_for_each_entry_continue(wb, &bdi->wb_list, bdi_node) {
		if (held) {
			wb_put(held);
			held = nullptr;
		}
		// Integrity work also writes time-stamp-only inodes.
		if (!wb_has_dirty_io(wb) && (base->sync_mode == WB_SYNC_NONE || list_empty(&wb->b_dirty_time)))
			continue;
		if (skip_if_busy && writeback_in_progress(wb))
			continue;
		long nr_pages = wb_share_of_pages(wb, base->nr_pages);
		struct wb_work_item *work = (struct wb_work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
		if (work) {
			*work = *base;
			work->nr_pages = nr_pages;
			work->auto_free = 1;
			wb_queue_work_item(wb, work);
			continue;
		}
		// Out of memory: run it on the stack and wait here, so a sync
		// never fails for lack of memory.
		if (!wb_tryget(wb))
			continue;
		struct wb_done_group fallback_done = {ATOMIC_INIT(1), &bdi->wb_waitq};
		struct wb_work_item fallback = *base;
		fallback.nr_pages = nr_pages;
		fallback.auto_free = 0;
		fallback.done = &fallback_done;
		wb_queue_work_item(wb, &fallback);
		held = wb;
		rcu_read_unlock();
		wb_done_group_wait(&fallback_done);
		rcu_read_lock();
		goto restart;
	}
	rcu_read_unlock();
	if (held)
		wb_put(held);
}

/* ---- The flusher's passes ---------------------------------------------------- */

// Dirtied after t; a time stamp ahead of now has wrapped and counts as old.
static bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
	return time_after(inode->i_dirtied_at, t) && !time_after(inode->i_dirtied_at, jiffies);
}

static int move_expired_inodes(struct list_head *delaying, struct list_head *dispatch, unsigned long dirtied_before)
{
	LIST_HEAD(tmp);
	struct super_block *sb = nullptr;
	bool sort = false;
	int moved = 0;

	while (!list_empty(delaying)) {
		struct inode *inode = wb_inode(delaying->prev);
		if (inode_dirtied_after(inode, dirtied_before))
			break;
		list_move(&inode->i_writeback_link, &tmp);
		moved++;
		inode->i_state_bits |= IST_SYNC_QUEUED;
		if (S_ISBLK(inode->i_mode))
			continue;
		if (sb && sb != inode->i_super)
			sort = true;
		sb = inode->i_super;
	}
	if (!sort) {
		list_splice(&tmp, dispatch);
		return moved;
	}
	// Keep the inodes of one super block together, oldest group first.
	while (!list_empty(&tmp)) {
		sb = wb_inode(tmp.prev)->i_super;
		struct list_head *pos, *prev;
		for (pos = tmp.prev, prev = pos->prev; pos != &tmp; pos = prev, prev = pos->prev) {
			struct inode *inode = wb_inode(pos);
			if (inode->i_super == sb)
				list_move(&inode->i_writeback_link, dispatch);
		}
	}
	return moved;
}

// b_io is taken from its tail: what was on it, then b_more_io, then the
// expired inodes of b_dirty, then those of b_dirty_time.
static void wb_queue_expired(struct bdi_writeback *wb, struct wb_work_item *work, unsigned long dirtied_before)
{
	list_splice_init(&wb->b_more_io, &wb->b_io);
	int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, dirtied_before);
	unsigned long time_expire =
		work->for_sync ? dirtied_before : jiffies - (unsigned long)dirtytime_expire_interval * HZ;
	moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, time_expire);
	if (moved)
		wb_io_lists_populated(wb);
}

static long wb_chunk_size(struct bdi_writeback *wb, struct wb_work_item *work)
{
	if (work->sync_mode == WB_SYNC_ALL || work->tag_first)
		return WBC_ALL_PAGES;
	unsigned long pages = min(wb->avg_write_bandwidth / 2, global_wb_domain.dirty_limit / 8);
	pages = min(pages, (unsigned long)work->nr_pages);
	return (long)round_down(pages + 1024, 1024UL);
}

// Where an inode goes after the flusher wrote it; list lock held.
static void wb_requeue_written(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
	unsigned long state = inode->i_state_bits;

	if (state & IST_FREEING)
		return;
	// Written in one go: this sync does not pick it up again.
	if ((state & IST_DIRTY_DATA_META) && (wbc->sync_mode == WB_SYNC_ALL || (wbc->flags & WBC_TAG_FIRST)))
		inode->i_dirtied_at = jiffies;
	if (wbc->pages_skipped) {
		// Blocked: delay it rather than spin on it.
		if (state & IST_DIRTY_ALL)
			inode_redirty_tail(inode, wb);
		else
			inode_park_clean(inode, wb);
		return;
	}
	if (xa_marked(&inode->i_map->i_pages, PAGECACHE_TAG_DIRTY)) {
		if (wbc->nr_to_write <= 0)
			inode_requeue_more_io(inode, wb);
		else
			inode_redirty_tail(inode, wb);
	} else if (state & IST_DIRTY_DATA_META) {
		inode_redirty_tail(inode, wb);
	} else if (state & IST_DIRTY_TIME) {
		inode->i_dirtied_at = jiffies;
		inode_move_to_wb_list(inode, wb, &wb->b_dirty_time);
		inode->i_state_bits &= ~(unsigned long)IST_SYNC_QUEUED;
	} else {
		inode_park_clean(inode, wb);
	}
}

// Writes inodes of sb from the tail of b_io; list lock held on entry and
// exit. Returns pages written plus inodes cleaned.
static long wb_write_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_work_item *work)
{
	struct writeback_control wbc = {};
	unsigned long start = jiffies;
	long total = 0;

	wbc.sync_mode = work->sync_mode;
	wbc.flags = (work->tag_first ? WBC_TAG_FIRST : 0) | (work->periodic ? WBC_PERIODIC : 0) |
		    (work->background ? WBC_BACKGROUND : 0) | (work->for_sync ? WBC_FOR_SYNC : 0) |
		    (work->cyclic ? WBC_CYCLIC : 0);
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		if (inode->i_super != sb) {
			if (work->sb) {
				inode_redirty_tail(inode, wb);
				continue;
			}
			// The caller moves on to that inode's super block.
			break;
		}
		if (inode->i_state_bits & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
			inode_redirty_tail(inode, wb);
			continue;
		}
		if (inode->i_state_bits & IST_SYNC) {
			if (wbc.sync_mode != WB_SYNC_ALL) {
				inode_requeue_more_io(inode, wb);
				continue;
			}
			// Integrity: its write-back in flight must end first.
			inode_sleep_until_synced(inode, wb);
			spin_lock(&wb->list_lock);
			continue;
		}
		inode->i_state_bits |= IST_SYNC;
		spin_unlock(&wb->list_lock);
		wbc_attach_and_unlock_inode(&wbc, inode);

		long chunk = wb_chunk_size(wb, work);
		wbc.nr_to_write = chunk;
		wbc.pages_skipped = 0;
		(void)write_inode_pages_and_meta(inode, &wbc);
		wbc_detach_inode(&wbc);
		work->nr_pages -= chunk - wbc.nr_to_write;
		long wrote = chunk - wbc.nr_to_write - wbc.pages_skipped;
		total += wrote > 0 ? wrote : 0;

		if (need_resched()) {
			if (current->block_plug)
				blk_plug_flush(current->block_plug, true);
			cond_resched();
		}

		struct bdi_writeback *now_wb = inode_lock_wb_list(inode);
		if (!(inode->i_state_bits & IST_DIRTY_ALL))
			total++;
		wb_requeue_written(inode, now_wb, &wbc);
		inode_sync_complete(inode);
		if (now_wb != wb) {
			spin_unlock(&now_wb->list_lock);
			spin_lock(&wb->list_lock);
		}
		// Back to the caller every 100 ms to look at thresholds and work.
		if (total && (time_after(jiffies, start + HZ / 10) || work->nr_pages <= 0))
			break;
	}
	return total;
}

static long wb_write_inodes_all_sbs(struct bdi_writeback *wb, struct wb_work_item *work)
{
	unsigned long start = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct super_block *sb = inode->i_super;
		if (!super_trylock_shared(sb)) {
			// Being unmounted or set up: try it again later.
			inode_redirty_tail(inode, wb);
			continue;
		}
		wrote += wb_write_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);
		if (wrote && (time_after(jiffies, start + HZ / 10) || work->nr_pages <= 0))
			break;
	}
	return wrote;
}

static long wb_run_work(struct bdi_writeback *wb, struct wb_work_item *work)
{
	long nr_pages = work->nr_pages;
	unsigned long dirtied_before = jiffies;
	bool queued = false;
	struct blk_plug plug;

	blk_start_plug(&plug);
	for (;;) {
		if (work->nr_pages <= 0)
			break;
		// Queued requests are not starved by periodic or background work.
		if ((work->periodic || work->background) && !list_empty(&wb->work_list))
			break;
		if (work->background && !wb_over_background_threshold(wb))
			break;

		spin_lock(&wb->list_lock);
		if (work->periodic)
			dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		else if (work->background)
			dirtied_before = jiffies;
		if (list_empty(&wb->b_io)) {
			wb_queue_expired(wb, work, dirtied_before);
			queued = true;
		}
		long progress =
			work->sb ? wb_write_sb_inodes(work->sb, wb, work) : wb_write_inodes_all_sbs(wb, work);
		if (progress) {
			spin_unlock(&wb->list_lock);
			continue;
		}
		if (!queued) {
			spin_unlock(&wb->list_lock);
			continue;
		}
		if (list_empty(&wb->b_more_io)) {
			spin_unlock(&wb->list_lock);
			break;
		}
		// Only busy inodes are left: wait for one instead of spinning.
		inode_sleep_until_synced(wb_inode(wb->b_more_io.prev), wb);
	}
	blk_finish_plug(&plug);
	return nr_pages - work->nr_pages;
}

static long wb_dirty_pages_estimate(void)
{
	return (long)global_node_page_state(NR_FILE_DIRTY) + get_nr_dirty_inodes();
}

// The flusher's own passes: no-wait, cyclic over every super block.
static struct wb_work_item wb_own_work(long nr_pages, enum wb_reason reason)
{
	struct wb_work_item work = {};
	work.nr_pages = nr_pages;
	work.sync_mode = WB_SYNC_NONE;
	work.cyclic = 1;
	work.reason = reason;
	return work;
}

static long wb_check_start_all(struct bdi_writeback *wb)
{
	long wrote = 0;

	if (!test_bit(WB_start_all, &wb->state))
		return 0;
	long nr = wb_dirty_pages_estimate();
	if (nr) {
		struct wb_work_item work = wb_own_work(wb_share_of_pages(wb, nr), (enum wb_reason)wb->start_all_reason);
		wrote = wb_run_work(wb, &work);
	}
	clear_bit(WB_start_all, &wb->state);
	return wrote;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
	if (!dirty_writeback_interval)
		return 0;
	unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
	if (time_before(jiffies, expired))
		return 0;
	wb->last_old_flush = jiffies;
	long nr = wb_dirty_pages_estimate();
	if (!nr)
		return 0;
	struct wb_work_item work = wb_own_work(nr, WB_REASON_PERIODIC);
	work.periodic = 1;
	return wb_run_work(wb, &work);
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
	if (!wb_over_background_threshold(wb))
		return 0;
	struct wb_work_item work = wb_own_work(WBC_ALL_PAGES, WB_REASON_BACKGROUND);
	work.background = 1;
	return wb_run_work(wb, &work);
}

static long wb_do_cycle(struct bdi_writeback *wb)
{
	long wrote = 0;

	set_bit(WB_writeback_running, &wb->state);
	struct wb_work_item *work;
	while ((work = wb_next_work_item(wb)) != nullptr) {
		wrote += wb_run_work(wb, work);
		wb_work_done(work);
	}
	wrote += wb_check_start_all(wb);
	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(WB_writeback_running, &wb->state);
	return wrote;
}

void wb_flusher_fn(struct work_struct *w)
{
	struct bdi_writeback *wb = container_of(to_delayed_work(w), struct bdi_writeback, dwork);

	set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
	if (!wq_current_is_rescuer() || !test_bit(WB_registered, &wb->state)) {
		// A shut-down context drains what was queued before it went.
		do {
			(void)wb_do_cycle(wb);
		} while (!list_empty(&wb->work_list));
	} else {
		// The rescuer writes a little and leaves the rest to a worker.
		struct wb_work_item work = wb_own_work(1024, WB_REASON_RESCUER);
		struct blk_plug plug;
		blk_start_plug(&plug);
		spin_lock(&wb->list_lock);
		if (list_empty(&wb->b_io))
			wb_queue_expired(wb, &work, jiffies);
		(void)wb_write_inodes_all_sbs(wb, &work);
		spin_unlock(&wb->list_lock);
		blk_finish_plug(&plug);
	}
	if (!list_empty(&wb->work_list))
		wb_wake(wb);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wake_delayed(wb);
}

/* ---- Waking flushers --------------------------------------------------------- */

void wb_kick_background(struct bdi_writeback *wb) { wb_wake(wb); }

void bdi_wake_flushers(struct backing_dev_info *bdi, enum wb_reason reason)
{
	if (!atomic_long_read(&bdi->tot_write_bandwidth))
		return;
	struct bdi_writeback *wb;
	rcu_read_lock();
	list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node) {
		if (!wb_has_dirty_io(wb) || test_bit(WB_start_all, &wb->state))
			continue;
		// One start-all request per context at a time.
		if (test_and_set_bit(WB_start_all, &wb->state))
			continue;
		wb->start_all_reason = reason;
		wb_wake(wb);
	}
	rcu_read_unlock();
}

void wb_wake_all_flushers(enum wb_reason reason)
{
	if (current->block_plug)
		blk_plug_flush(current->block_plug, true);
	struct backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		bdi_wake_flushers(bdi, reason);
	rcu_read_unlock();
}

/* ---- Sync of a super block ---------------------------------------------------- */

static void wb_sync_request(struct super_block *sb, unsigned long nr, enum wb_reason reason, bool skip_if_busy)
{
	struct backing_dev_info *bdi = sb->s_bdi;

	if (!bdi || bdi == &noop_backing_dev_info || !atomic_long_read(&bdi->tot_write_bandwidth))
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	struct wb_done_group done = {ATOMIC_INIT(1), &bdi->wb_waitq};
	struct wb_work_item work = {};
	work.nr_pages = (long)min(nr, (unsigned long)WBC_ALL_PAGES);
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.tag_first = 1;
	work.reason = reason;
	work.done = &done;
	bdi_queue_work_to_contexts(bdi, &work, skip_if_busy);
	wb_done_group_wait(&done);
}

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	wb_sync_request(sb, nr, reason, false);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	wb_sync_request(sb, (unsigned long)wb_dirty_pages_estimate(), reason, false);
}

void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	if (!down_read_trylock(&sb->s_umount))
		return;
	wb_sync_request(sb, (unsigned long)wb_dirty_pages_estimate(), reason, true);
	up_read(&sb->s_umount);
}

// Waits for every page of sb under write-back, whether the flusher wrote
// it or someone before the sync did.
static void wait_sb_inodes(struct super_block *sb)
{
	LIST_HEAD(sync_list);
	unsigned long flags;

	mutex_lock(&sb->s_sync_lock);
	local_irq_save(flags);
	list_splice_init(&sb->s_inodes_wb, &sync_list);
	while (!list_empty(&sync_list)) {
		struct inode *inode = list_first_entry(&sync_list, struct inode, i_wb_wait_link);
		struct address_space *mapping = inode->i_map;
		// Back on the super block's list: its write-back end takes it off.
		list_move_tail(&inode->i_wb_wait_link, &sb->s_inodes_wb);
		if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
			continue;
		if (inode->i_state_bits & (IST_NEW | IST_FREEING | IST_WILL_FREE))
			continue;
		inode_get_ref(inode);
		local_irq_restore(flags);
		// The error stays for the fsync of whoever wrote it.
		(void)filemap_fdatawait_keep_errors(mapping);
		cond_resched();
		iput(inode);
		local_irq_save(flags);
	}
	local_irq_restore(flags);
	mutex_unlock(&sb->s_sync_lock);
}

void sync_inodes_sb(struct super_block *sb)
{
	struct backing_dev_info *bdi = sb->s_bdi;

	// A device without dirty I/O still has pages under write-back and
	// time-stamp-dirty inodes to handle.
	if (!bdi || bdi == &noop_backing_dev_info)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	struct wb_done_group done = {ATOMIC_INIT(1), &bdi->wb_waitq};
	struct wb_work_item work = {};
	work.nr_pages = WBC_ALL_PAGES;
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.for_sync = 1;
	work.reason = WB_REASON_SYNC;
	work.done = &done;

	// No inode switches contexts while the work is spread over them.
	down_write(&bdi->wb_switch_rwsem);
	bdi_queue_work_to_contexts(bdi, &work, false);
	wb_done_group_wait(&done);
	up_write(&bdi->wb_switch_rwsem);
	wait_sb_inodes(sb);
}

/* ---- Settings and the time-stamp flush ---------------------------------------- */

int dirtytime_expire_interval = 12 * 60 * 60;

static struct delayed_work dirtytime_work;
static void wb_dirtytime_workfn(struct work_struct *w);

// With an expiry of 0 the job is not re-armed: it would run without
// pause, and the flusher's passes then take time-stamp inodes anyway.
static void dirtytime_work_arm(struct delayed_work *work)
{
	if (dirtytime_expire_interval > 0)
		schedule_delayed_work(work, (unsigned long)dirtytime_expire_interval * HZ);
}

static struct delayed_work *dirtytime_work_item(void)
{
	static bool ready;
	if (!ready) {
		INIT_DELAYED_WORK(&dirtytime_work, wb_dirtytime_workfn);
		ready = true;
	}
	return &dirtytime_work;
}

// Wakes every context holding time-stamp-only inodes; queuing them picks
// those past the expiry age.
static void wb_dirtytime_workfn(struct work_struct *w)
{
	(void)w;
	struct backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		struct bdi_writeback *wb;
		list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
			if (!list_empty(&wb->b_dirty_time))
				wb_wake(wb);
	}
	rcu_read_unlock();
	dirtytime_work_arm(&dirtytime_work);
}

int __init start_dirtytime_writeback(void)
{
	dirtytime_work_arm(dirtytime_work_item());
	return 0;
}
device_initcall(start_dirtytime_writeback);

int vm_dirtytime_expire_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		mod_delayed_work(system_wq, dirtytime_work_item(), 0);
	return ret;
}

int dirty_writeback_centisecs_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	unsigned int old = dirty_writeback_interval;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// Waiting flushers keep their delay; a new nonzero period starts now.
	if (!ret && write && dirty_writeback_interval && dirty_writeback_interval != old)
		wb_wake_all_flushers(WB_REASON_PERIODIC);
	return ret;
}
