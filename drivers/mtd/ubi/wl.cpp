/*
 * Wear levelling: the record of every good PEB and where it is now. Erased
 * PEBs wait in "free" for writers; a PEB just handed out sits in the
 * protection queue for ten erasures so the mover leaves fresh data alone;
 * then it is "used". PEBs given back are erased by queued jobs, which the
 * background thread (or a writer short of PEBs, or a flush) runs. When the
 * free PEBs are much more worn than the least worn used one, or a read saw
 * bit-flips, the mover copies a LEB to a fresh PEB. PEBs that go bad are
 * retired against the bad-PEB reserve.
 */
#include "ubi.h"

#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/timer.h>
#include <zelvo/byteorder.h>

/* Consecutive failed jobs the background thread puts up with. */
#define WL_MAX_FAILURES 32
/* Protected entries released before the processor is offered. */
#define WL_PROT_BATCH 34

static inline struct ubi_wl_entry *wl_of(struct rb_node *rb) { return rb_entry(rb, struct ubi_wl_entry, link.rb); }

/* Trees are ordered by erase counter, then PEB number. */
static void wl_tree_add(struct ubi_wl_entry *e, struct rb_root *root)
{
	struct rb_node **p = &root->node, *parent = nullptr;

	while (*p) {
		parent = *p;
		struct ubi_wl_entry *e1 = wl_of(parent);
		bool left;
		if (e->ec != e1->ec)
			left = e->ec < e1->ec;
		else {
			ubi_assert_check(e->pnum != e1->pnum);
			left = e->pnum < e1->pnum;
		}
		p = left ? &(*p)->left : &(*p)->right;
	}
	rb_link_node(&e->link.rb, parent, p);
	rb_insert_color(&e->link.rb, root);
}

static int in_wl_tree(const struct ubi_wl_entry *e, const struct rb_root *root)
{
	struct rb_node *p = root->node;

	while (p) {
		struct ubi_wl_entry *e1 = wl_of(p);
		if (e1 == e)
			return 1;
		if (e->ec != e1->ec)
			p = e->ec < e1->ec ? p->left : p->right;
		else if (e->pnum != e1->pnum)
			p = e->pnum < e1->pnum ? p->left : p->right;
		else
			return 0;
	}
	return 0;
}

static bool in_prot_queue(const struct ubi_device *ubi, const struct ubi_wl_entry *e)
{
	for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) {
		const struct ubi_wl_entry *p;
		list_for_each_entry(p, &ubi->prot_queue[i], link.list)
			if (p == e)
				return true;
	}
	return false;
}

/* Queued behind every other list: protected until the tenth erasure from now. */
static void prot_queue_add(struct ubi_device *ubi, struct ubi_wl_entry *e)
{
	int pq_tail = ubi->prot_queue_head - 1;

	if (pq_tail < 0)
		pq_tail = UBI_PROT_QUEUE_LEN - 1;
	list_add_tail(&e->link.list, &ubi->prot_queue[pq_tail]);
}

/* Under wl_guard. */
static int prot_queue_remove(struct ubi_device *ubi, int pnum)
{
	struct ubi_wl_entry *e = ubi->peb_entries[pnum];
	if (!e)
		return -ENODEV;
	if (ubi_dbg_chk_gen(ubi) && !in_prot_queue(ubi, e)) {
		ubi_err(ubi, "self-check failed for PEB %d, EC %d, Protect queue", e->pnum, e->ec);
		dump_stack();
		return -ENODEV;
	}
	list_del(&e->link.list);
	return 0;
}

/* Under wl_guard, after a successful erasure: the oldest protected PEBs become used. */
static void serve_prot_queue(struct ubi_device *ubi)
{
	struct ubi_wl_entry *e, *tmp;
	int count;

repeat:
	count = 0;
	spin_lock(&ubi->wl_guard);
	list_for_each_entry_safe(e, tmp, &ubi->prot_queue[ubi->prot_queue_head], link.list) {
		list_del(&e->link.list);
		wl_tree_add(e, &ubi->used);
		if (++count == WL_PROT_BATCH) {
			spin_unlock(&ubi->wl_guard);
			cond_resched();
			goto repeat;
		}
	}
	ubi->prot_queue_head += 1;
	if (ubi->prot_queue_head == UBI_PROT_QUEUE_LEN)
		ubi->prot_queue_head = 0;
	spin_unlock(&ubi->wl_guard);
}

/* The most worn entry whose erase counter is below the least worn one's plus diff. */
static struct ubi_wl_entry *find_wl_entry(struct rb_root *root, int diff)
{
	struct ubi_wl_entry *e = wl_of(rb_first(root));
	int max = e->ec + diff;

	for (struct rb_node *p = root->node; p;) {
		struct ubi_wl_entry *e1 = wl_of(p);
		if (e1->ec >= max)
			p = p->left;
		else {
			p = p->right;
			e = e1;
		}
	}
	return e;
}

/* A PEB for a writer: a middle one, unless the free PEBs' wear spreads far. */
static struct ubi_wl_entry *find_mean_wl_entry(struct rb_root *root)
{
	struct ubi_wl_entry *first = wl_of(rb_first(root));
	struct ubi_wl_entry *last = wl_of(rb_last(root));

	if (last->ec - first->ec < UBI_WL_FREE_MAX_DIFF)
		return wl_of(root->node);
	return find_wl_entry(root, UBI_WL_THRESHOLD);
}

static void self_check_in_tree(struct ubi_device *ubi, struct ubi_wl_entry *e, struct rb_root *root)
{
	if (!ubi_dbg_chk_gen(ubi) || in_wl_tree(e, root))
		return;
	ubi_err(ubi, "self-check failed for PEB %d, EC %d, RB-tree %p ", e->pnum, e->ec, (void *)root);
	dump_stack();
}

/* Under wl_guard, free not empty: the move target, taken out of free. */
static struct ubi_wl_entry *get_peb_for_wl(struct ubi_device *ubi)
{
	struct ubi_wl_entry *e = find_wl_entry(&ubi->free, UBI_WL_FREE_MAX_DIFF);
	self_check_in_tree(ubi, e, &ubi->free);
	ubi->free_count -= 1;
	ubi_assert_check(ubi->free_count >= 0);
	rb_erase(&e->link.rb, &ubi->free);
	return e;
}

static void wl_entry_destroy(struct ubi_device *ubi, struct ubi_wl_entry *e)
{
	ubi->peb_entries[e->pnum] = nullptr;
	kmem_cache_free(ubi_wl_entry_slab, e);
}

/* The caller holds work_sem for reading (or for writing). */
static void queue_work_nested(struct ubi_device *ubi, struct ubi_work *wrk)
{
	spin_lock(&ubi->wl_guard);
	list_add_tail(&wrk->link, &ubi->work_list);
	ubi->work_count += 1;
	ubi_assert_check(ubi->work_count >= 0);
	if (ubi->thread_enabled && !ubi->dbg.tst_disable_bgt && ubi->bgt_thread)
		wake_up_process(ubi->bgt_thread);
	spin_unlock(&ubi->wl_guard);
}

static void queue_work(struct ubi_device *ubi, struct ubi_work *wrk, bool nested)
{
	if (nested) {
		queue_work_nested(ubi, wrk);
		return;
	}
	down_read(&ubi->work_sem);
	queue_work_nested(ubi, wrk);
	up_read(&ubi->work_sem);
}

static int erase_job(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown);
static int wear_leveling_worker(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown);

static int schedule_erase(struct ubi_device *ubi, struct ubi_wl_entry *e, int vol_id, int lnum, int torture,
			  bool nested)
{
	ubi_assert_check(e);
	auto *wrk = (struct ubi_work *)kmalloc(sizeof(struct ubi_work), GFP_NOFS);
	if (!wrk)
		return -ENOMEM;
	wrk->handler = erase_job;
	wrk->entry = e;
	wrk->vol_id = vol_id;
	wrk->lnum = lnum;
	wrk->torture = torture;
	queue_work(ubi, wrk, nested);
	return 0;
}

/* Runs the first queued job in this thread. */
static int do_work(struct ubi_device *ubi)
{
	cond_resched();
	down_read(&ubi->work_sem);
	spin_lock(&ubi->wl_guard);
	if (list_empty(&ubi->work_list)) {
		spin_unlock(&ubi->wl_guard);
		up_read(&ubi->work_sem);
		return 0;
	}
	struct ubi_work *wrk = list_first_entry(&ubi->work_list, struct ubi_work, link);
	list_del(&wrk->link);
	ubi->work_count -= 1;
	ubi_assert_check(ubi->work_count >= 0);
	spin_unlock(&ubi->wl_guard);

	int err = wrk->handler(ubi, wrk, 0);
	if (err)
		ubi_err(ubi, "work failed with error code %d", err);
	up_read(&ubi->work_sem);
	return err;
}

/* With general checks on: the counter on flash may exceed the entry's by one at most. */
static int self_check_ec(struct ubi_device *ubi, int pnum, int ec)
{
	if (!ubi_dbg_chk_gen(ubi))
		return 0;
	auto *ec_hdr = (struct ubi_ec_hdr *)kzalloc((size_t)ubi->ec_hdr_alsize, GFP_NOFS);
	if (!ec_hdr)
		return -EINVAL;
	int err = ubi_io_read_ec_hdr(ubi, pnum, ec_hdr, 0);
	if (err && err != UBI_IO_FIXED_BITFLIPS) {
		err = 0;
		goto out;
	}
	err = 0;
	{
		long long read_ec = (long long)be64_to_cpu(ec_hdr->ec);
		if (read_ec - ec > 1) {
			ubi_err(ubi, "self-check failed for PEB %d", pnum);
			ubi_err(ubi, "read EC is %lld, should be %d", read_ec, ec);
			dump_stack();
			err = -EINVAL;
		}
	}
out:
	kfree(ec_hdr);
	return err;
}

/* Erase the PEB and write its raised erase counter. */
static int wl_sync_erase(struct ubi_device *ubi, struct ubi_wl_entry *e, int torture)
{
	int err = self_check_ec(ubi, e->pnum, e->ec);
	if (err)
		return -EINVAL;
	auto *ec_hdr = (struct ubi_ec_hdr *)kzalloc((size_t)ubi->ec_hdr_alsize, GFP_NOFS);
	if (!ec_hdr)
		return -ENOMEM;
	err = ubi_io_sync_erase(ubi, e->pnum, torture);
	if (err < 0)
		goto out;
	{
		unsigned long long ec = (unsigned long long)e->ec + (unsigned int)err;
		if (ec > UBI_MAX_ERASECOUNTER) {
			ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, ec);
			err = -EINVAL;
			goto out;
		}
		ec_hdr->ec = cpu_to_be64(ec);
		err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
		if (err)
			goto out;
		e->ec = (int)ec;
		spin_lock(&ubi->wl_guard);
		if (e->ec > ubi->max_ec)
			ubi->max_ec = e->ec;
		spin_unlock(&ubi->wl_guard);
	}
out:
	kfree(ec_hdr);
	return err;
}

void ubi_beb_level_compute(struct ubi_device *ubi)
{
	ubi->beb_rsvd_level = ubi->bad_peb_limit - ubi->bad_peb_count;
	if (ubi->beb_rsvd_level < 0) {
		ubi->beb_rsvd_level = 0;
		ubi_warn(ubi,
			 "number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB handling, will use available PEBs (if any)",
			 ubi->bad_peb_count, ubi->bad_peb_limit);
	}
}

void ubi_beb_reserve_grow(struct ubi_device *ubi)
{
	int need = ubi->beb_rsvd_level - ubi->beb_rsvd_pebs;
	if (need <= 0 || ubi->avail_pebs <= 0)
		return;
	if (need > ubi->avail_pebs)
		need = ubi->avail_pebs;
	ubi->avail_pebs -= need;
	ubi->rsvd_pebs += need;
	ubi->beb_rsvd_pebs += need;
	ubi_msg(ubi, "reserved more %d PEBs for bad PEB handling", need);
}

static int wl_check_needed(struct ubi_device *ubi, bool nested);

/* An erase PEB went bad (-EIO): retire it against the reserve, or an available PEB. */
static int retire_bad_peb(struct ubi_device *ubi, int pnum)
{
	bool available_consumed = false;
	int err;

	if (!ubi->bad_allowed) {
		ubi_err(ubi, "bad physical eraseblock %d detected", pnum);
		return -EIO;
	}
	spin_lock(&ubi->volumes_lock);
	if (ubi->beb_rsvd_pebs == 0) {
		if (ubi->avail_pebs == 0) {
			spin_unlock(&ubi->volumes_lock);
			ubi_err(ubi, "no reserved/available physical eraseblocks");
			return -EIO;
		}
		ubi->avail_pebs -= 1;
		available_consumed = true;
	}
	spin_unlock(&ubi->volumes_lock);

	ubi_msg(ubi, "mark PEB %d as bad", pnum);
	err = ubi_io_mark_bad(ubi, pnum);
	if (err) {
		if (available_consumed) {
			spin_lock(&ubi->volumes_lock);
			ubi->avail_pebs += 1;
			spin_unlock(&ubi->volumes_lock);
		}
		return err;
	}

	spin_lock(&ubi->volumes_lock);
	if (ubi->beb_rsvd_pebs > 0) {
		if (available_consumed) {
			/* The reserve was refilled meanwhile: it pays, the available PEB goes back. */
			ubi->avail_pebs += 1;
			available_consumed = false;
		}
		ubi->beb_rsvd_pebs -= 1;
	}
	ubi->bad_peb_count += 1;
	ubi->good_peb_count -= 1;
	ubi_beb_level_compute(ubi);
	if (available_consumed)
		ubi_warn(ubi, "no PEBs in the reserved pool, used an available PEB");
	else if (ubi->beb_rsvd_pebs)
		ubi_msg(ubi, "%d PEBs left in the reserve", ubi->beb_rsvd_pebs);
	else
		ubi_warn(ubi, "last PEB from the reserve was used");
	spin_unlock(&ubi->volumes_lock);
	return 0;
}

/* Erases the job's PEB; the caller frees the job. */
static int erase_peb_of(struct ubi_device *ubi, const struct ubi_work *wrk)
{
	struct ubi_wl_entry *e = wrk->entry;
	int pnum = e->pnum;

	int err = wl_sync_erase(ubi, e, wrk->torture);
	if (!err) {
		spin_lock(&ubi->wl_guard);
		wl_tree_add(e, &ubi->free);
		ubi->free_count += 1;
		spin_unlock(&ubi->wl_guard);
		serve_prot_queue(ubi);
		return wl_check_needed(ubi, true);
	}

	ubi_err(ubi, "failed to erase PEB %d, error %d", pnum, err);
	if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
		/* Passing trouble: try again later. */
		int err1 = schedule_erase(ubi, e, wrk->vol_id, wrk->lnum, 0, true);
		if (!err1)
			return err;
		wl_entry_destroy(ubi, e);
		err = err1;
	} else {
		wl_entry_destroy(ubi, e);
		if (err == -EIO)
			err = retire_bad_peb(ubi, pnum);
		if (!err)
			return 0;
	}
	ubi_set_ro_mode(ubi);
	return err;
}

static int erase_job(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown)
{
	int err = 0;

	if (shutdown)
		wl_entry_destroy(ubi, wrk->entry);
	else
		err = erase_peb_of(ubi, wrk);
	kfree(wrk);
	return err;
}

/* The erase job's work, done now by the mover. */
static int erase_now(struct ubi_device *ubi, struct ubi_wl_entry *e, int vol_id, int lnum, int torture)
{
	struct ubi_work wrk = {};
	wrk.entry = e;
	wrk.vol_id = vol_id;
	wrk.lnum = lnum;
	wrk.torture = torture;
	return erase_peb_of(ubi, &wrk);
}

/* Queues a move when bit-flips wait to be scrubbed or the wear spread calls for one. */
static int wl_check_needed(struct ubi_device *ubi, bool nested)
{
	spin_lock(&ubi->wl_guard);
	if (ubi->wl_work_queued)
		goto out_unlock;
	if (!ubi->scrub.node) {
		if (!ubi->used.node || !ubi->free.node)
			goto out_unlock;
		struct ubi_wl_entry *e1 = wl_of(rb_first(&ubi->used));
		struct ubi_wl_entry *e2 = find_wl_entry(&ubi->free, UBI_WL_FREE_MAX_DIFF);
		if (e2->ec - e1->ec < UBI_WL_THRESHOLD)
			goto out_unlock;
	}
	ubi->wl_work_queued = 1;
	spin_unlock(&ubi->wl_guard);
	{
		auto *wrk = (struct ubi_work *)kmalloc(sizeof(struct ubi_work), GFP_NOFS);
		if (!wrk) {
			spin_lock(&ubi->wl_guard);
			ubi->wl_work_queued = 0;
			spin_unlock(&ubi->wl_guard);
			return -ENOMEM;
		}
		wrk->handler = wear_leveling_worker;
		wrk->entry = nullptr;
		wrk->vol_id = UBI_UNKNOWN;
		wrk->lnum = UBI_UNKNOWN;
		wrk->torture = 0;
		queue_work(ubi, wrk, nested);
	}
	return 0;

out_unlock:
	spin_unlock(&ubi->wl_guard);
	return 0;
}

/* Moves one LEB from a worn-little or bit-flipping PEB to a free one. */
static int wear_leveling_worker(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown)
{
	int err, scrubbing = 0, torture = 0, protect = 0, erroneous = 0, busy = 0;
	int dst_leb_clean = 0, vol_id = UBI_UNKNOWN, lnum = UBI_UNKNOWN;
	struct ubi_wl_entry *e1, *e2;
	struct ubi_vid_buf *vidb;

	kfree(wrk);
	if (shutdown)
		return 0;
	vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
	if (!vidb)
		return -ENOMEM;

	down_read(&ubi->fm_eba_sem);
	mutex_lock(&ubi->move_mutex);
	spin_lock(&ubi->wl_guard);
	ubi_assert_check(!ubi->moving_from && !ubi->moving_to);
	ubi_assert_check(!ubi->moving_to_put);

	if (!ubi->free.node || (!ubi->used.node && !ubi->scrub.node))
		goto out_cancel;

	if (!ubi->scrub.node) {
		e1 = wl_of(rb_first(&ubi->used));
		e2 = get_peb_for_wl(ubi);
		if (e2->ec - e1->ec < UBI_WL_THRESHOLD) {
			wl_tree_add(e2, &ubi->free);
			ubi->free_count += 1;
			goto out_cancel;
		}
		self_check_in_tree(ubi, e1, &ubi->used);
		rb_erase(&e1->link.rb, &ubi->used);
	} else {
		scrubbing = 1;
		e1 = wl_of(rb_first(&ubi->scrub));
		e2 = get_peb_for_wl(ubi);
		self_check_in_tree(ubi, e1, &ubi->scrub);
		rb_erase(&e1->link.rb, &ubi->scrub);
	}
	ubi->moving_from = e1;
	ubi->moving_to = e2;
	spin_unlock(&ubi->wl_guard);

	err = ubi_io_read_vid_hdr(ubi, e1->pnum, vidb, 0);
	if (err && err != UBI_IO_FIXED_BITFLIPS) {
		dst_leb_clean = 1;
		if (err == UBI_IO_ALL_FF) {
			/* Handed out a moment ago, its header not written yet: leave it to its writer. */
			protect = 1;
			goto out_not_moved;
		}
		if (err == UBI_IO_ALL_FF_BITFLIPS) {
			scrubbing = 1;
			goto out_not_moved;
		}
		ubi_err(ubi, "error %d while reading VID header from PEB %d", err, e1->pnum);
		goto out_error;
	}
	vol_id = (int)be32_to_cpu(vidb->hdr->vol_id);
	lnum = (int)be32_to_cpu(vidb->hdr->lnum);

	err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vidb);
	if (err) {
		switch (err) {
		case MOVE_CANCEL_RACE:
			protect = 1;
			dst_leb_clean = 1;
			goto out_not_moved;
		case MOVE_RETRY:
			dst_leb_clean = 1;
			busy = 1;
			goto out_not_moved;
		case MOVE_TARGET_BITFLIPS:
		case MOVE_TARGET_WR_ERR:
		case MOVE_TARGET_RD_ERR:
			torture = 1;
			goto out_not_moved;
		case MOVE_SOURCE_RD_ERR:
			if (ubi->erroneous_peb_count > ubi->max_erroneous) {
				ubi_err(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
				goto out_error;
			}
			erroneous = 1;
			dst_leb_clean = 1;
			goto out_not_moved;
		default:
			if (err < 0)
				goto out_error;
			ubi_assert_check(0);
			break;
		}
	}

	if (scrubbing)
		ubi_msg(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
	ubi_vid_buf_free(vidb);

	spin_lock(&ubi->wl_guard);
	if (!ubi->moving_to_put) {
		wl_tree_add(e2, &ubi->used);
		e2 = nullptr;
	}
	ubi->moving_from = ubi->moving_to = nullptr;
	ubi->moving_to_put = 0;
	ubi->wl_work_queued = 0;
	spin_unlock(&ubi->wl_guard);

	err = erase_now(ubi, e1, vol_id, lnum, 0);
	if (err) {
		if (e2)
			wl_entry_destroy(ubi, e2);
		goto out_ro;
	}
	if (e2) {
		/* Its user gave the target back during the move. */
		err = erase_now(ubi, e2, vol_id, lnum, 0);
		if (err)
			goto out_ro;
	}
	mutex_unlock(&ubi->move_mutex);
	up_read(&ubi->fm_eba_sem);
	return 0;

out_not_moved:
	spin_lock(&ubi->wl_guard);
	if (protect)
		prot_queue_add(ubi, e1);
	else if (erroneous) {
		wl_tree_add(e1, &ubi->erroneous);
		ubi->erroneous_peb_count += 1;
	} else if (scrubbing)
		wl_tree_add(e1, &ubi->scrub);
	else
		wl_tree_add(e1, &ubi->used);
	if (dst_leb_clean) {
		wl_tree_add(e2, &ubi->free);
		ubi->free_count += 1;
	}
	ubi_assert_check(!ubi->moving_to_put);
	ubi->moving_from = ubi->moving_to = nullptr;
	ubi->wl_work_queued = 0;
	spin_unlock(&ubi->wl_guard);
	ubi_vid_buf_free(vidb);
	if (dst_leb_clean)
		wl_check_needed(ubi, true);
	else {
		err = erase_now(ubi, e2, vol_id, lnum, torture);
		if (err)
			goto out_ro;
	}
	mutex_unlock(&ubi->move_mutex);
	up_read(&ubi->fm_eba_sem);
	/*
	 * The LEB's holder may be waiting for this move to end (giving the
	 * source back) or may be a task that runs only when nothing else can:
	 * wait a tick before the move queued again is tried, or the retries
	 * would keep the holder off the processor for good.
	 */
	if (busy)
		schedule_timeout_uninterruptible(1);
	return 0;

out_error:
	if (vol_id != UBI_UNKNOWN)
		ubi_err(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum,
			e2->pnum);
	else
		ubi_err(ubi, "error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
	spin_lock(&ubi->wl_guard);
	ubi->moving_from = ubi->moving_to = nullptr;
	ubi->moving_to_put = 0;
	ubi->wl_work_queued = 0;
	spin_unlock(&ubi->wl_guard);
	ubi_vid_buf_free(vidb);
	wl_entry_destroy(ubi, e1);
	wl_entry_destroy(ubi, e2);
out_ro:
	ubi_set_ro_mode(ubi);
	mutex_unlock(&ubi->move_mutex);
	up_read(&ubi->fm_eba_sem);
	ubi_assert_check(err != 0);
	return err < 0 ? err : -EIO;

out_cancel:
	ubi->wl_work_queued = 0;
	spin_unlock(&ubi->wl_guard);
	mutex_unlock(&ubi->move_mutex);
	up_read(&ubi->fm_eba_sem);
	ubi_vid_buf_free(vidb);
	return 0;
}

/*
 * An erased PEB for a writer, now protected. fm_eba_sem is held for
 * reading on return, success or failure: the caller releases it once its
 * table records the PEB.
 */
int ubi_wl_get_peb(struct ubi_device *ubi)
{
	struct ubi_wl_entry *e;

retry:
	down_read(&ubi->fm_eba_sem);
	spin_lock(&ubi->wl_guard);
	if (!ubi->free.node) {
		if (ubi->work_count == 0) {
			spin_unlock(&ubi->wl_guard);
			ubi_err(ubi, "no free eraseblocks");
			ubi_assert_check(list_empty(&ubi->work_list));
			return -ENOSPC;
		}
		spin_unlock(&ubi->wl_guard);
		/* Pending erasures will give PEBs back: run them here. */
		for (;;) {
			int err = do_work(ubi);
			if (err < 0)
				return err;
			spin_lock(&ubi->wl_guard);
			bool again = !ubi->free.node && ubi->work_count;
			spin_unlock(&ubi->wl_guard);
			if (!again)
				break;
		}
		up_read(&ubi->fm_eba_sem);
		goto retry;
	}
	e = find_mean_wl_entry(&ubi->free);
	self_check_in_tree(ubi, e, &ubi->free);
	rb_erase(&e->link.rb, &ubi->free);
	ubi->free_count -= 1;
	prot_queue_add(ubi, e);
	spin_unlock(&ubi->wl_guard);

	int err = ubi_chk_region_ff(ubi, e->pnum, ubi->vid_hdr_aloffset, ubi->peb_size - ubi->vid_hdr_aloffset);
	if (err) {
		ubi_err(ubi, "new PEB %d does not contain all 0xFF bytes", e->pnum);
		return err;
	}
	return e->pnum;
}

/* A PEB its user no longer needs: its erasure is queued. */
int ubi_wl_put_peb(struct ubi_device *ubi, int vol_id, int lnum, int pnum, int torture)
{
	struct ubi_wl_entry *e;
	int err;

	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);
	down_read(&ubi->fm_protect);
retry:
	spin_lock(&ubi->wl_guard);
	e = ubi->peb_entries[pnum];
	if (!e) {
		/* Retired after an error. */
		spin_unlock(&ubi->wl_guard);
		up_read(&ubi->fm_protect);
		return 0;
	}
	if (e == ubi->moving_from) {
		/* Wait for the move to end; the mover left it in place or the copy won. */
		spin_unlock(&ubi->wl_guard);
		mutex_lock(&ubi->move_mutex);
		mutex_unlock(&ubi->move_mutex);
		goto retry;
	}
	if (e == ubi->moving_to) {
		/* The mover erases it after the copy. */
		ubi_assert_check(!ubi->moving_to_put);
		ubi->moving_to_put = 1;
		spin_unlock(&ubi->wl_guard);
		up_read(&ubi->fm_protect);
		return 0;
	}
	if (in_wl_tree(e, &ubi->used))
		rb_erase(&e->link.rb, &ubi->used);
	else if (in_wl_tree(e, &ubi->scrub))
		rb_erase(&e->link.rb, &ubi->scrub);
	else if (in_wl_tree(e, &ubi->erroneous)) {
		rb_erase(&e->link.rb, &ubi->erroneous);
		ubi->erroneous_peb_count -= 1;
		ubi_assert_check(ubi->erroneous_peb_count >= 0);
		torture = 1;
	} else {
		err = prot_queue_remove(ubi, e->pnum);
		if (err) {
			ubi_err(ubi, "PEB %d not found", pnum);
			ubi_set_ro_mode(ubi);
			spin_unlock(&ubi->wl_guard);
			up_read(&ubi->fm_protect);
			return err;
		}
	}
	spin_unlock(&ubi->wl_guard);

	err = schedule_erase(ubi, e, vol_id, lnum, torture, false);
	if (err) {
		spin_lock(&ubi->wl_guard);
		wl_tree_add(e, &ubi->used);
		spin_unlock(&ubi->wl_guard);
	}
	up_read(&ubi->fm_protect);
	return err;
}

int wl_scrub_peb(struct ubi_device *ubi, int pnum)
{
	struct ubi_wl_entry *e;

	ubi_msg(ubi, "schedule PEB %d for scrubbing", pnum);
retry:
	spin_lock(&ubi->wl_guard);
	e = ubi->peb_entries[pnum];
	if (!e || e == ubi->moving_from || in_wl_tree(e, &ubi->scrub) || in_wl_tree(e, &ubi->erroneous)) {
		spin_unlock(&ubi->wl_guard);
		return 0;
	}
	if (e == ubi->moving_to) {
		/* The mover is about to put it in used: wait a moment and look again. */
		spin_unlock(&ubi->wl_guard);
		yield();
		goto retry;
	}
	if (in_wl_tree(e, &ubi->used))
		rb_erase(&e->link.rb, &ubi->used);
	else {
		int err = prot_queue_remove(ubi, pnum);
		if (err) {
			ubi_err(ubi, "PEB %d not found", pnum);
			ubi_set_ro_mode(ubi);
			spin_unlock(&ubi->wl_guard);
			return err;
		}
	}
	wl_tree_add(e, &ubi->scrub);
	spin_unlock(&ubi->wl_guard);
	return wl_check_needed(ubi, false);
}

/* Runs every queued job of that LEB (-1: any) now, then waits for jobs running elsewhere. */
int ubi_wl_flush(struct ubi_device *ubi, int vol_id, int lnum)
{
	bool found = true;

	while (found) {
		struct ubi_work *wrk, *tmp;
		found = false;
		down_read(&ubi->work_sem);
		spin_lock(&ubi->wl_guard);
		list_for_each_entry_safe(wrk, tmp, &ubi->work_list, link) {
			if ((vol_id == UBI_UNKNOWN || wrk->vol_id == vol_id) &&
			    (lnum == UBI_UNKNOWN || wrk->lnum == lnum)) {
				list_del(&wrk->link);
				ubi->work_count -= 1;
				ubi_assert_check(ubi->work_count >= 0);
				spin_unlock(&ubi->wl_guard);
				int err = wrk->handler(ubi, wrk, 0);
				if (err) {
					up_read(&ubi->work_sem);
					return err;
				}
				spin_lock(&ubi->wl_guard);
				found = true;
				break;
			}
		}
		spin_unlock(&ubi->wl_guard);
		up_read(&ubi->work_sem);
	}
	down_write(&ubi->work_sem);
	up_write(&ubi->work_sem);
	return 0;
}

/* Under wl_guard: -2 without an entry, -16 while it is moved, scrubbed or parked. */
static int bitflip_check_state(struct ubi_device *ubi, int pnum, struct ubi_wl_entry **ep)
{
	struct ubi_wl_entry *e = ubi->peb_entries[pnum];
	if (!e)
		return -ENOENT;
	if (e == ubi->moving_from || e == ubi->moving_to || in_wl_tree(e, &ubi->scrub) ||
	    in_wl_tree(e, &ubi->erroneous))
		return -EBUSY;
	*ep = e;
	return 0;
}

int wl_bitflip_check(struct ubi_device *ubi, int pnum, int force)
{
	struct ubi_wl_entry *e = nullptr;
	int err;

	if (pnum < 0 || pnum >= ubi->peb_count)
		return -EINVAL;
	down_write(&ubi->work_sem);
	spin_lock(&ubi->wl_guard);
	err = bitflip_check_state(ubi, pnum, &e);
	spin_unlock(&ubi->wl_guard);
	if (err)
		goto out;

	if (!force) {
		mutex_lock(&ubi->buf_mutex);
		err = ubi_io_read(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
		mutex_unlock(&ubi->buf_mutex);
	}
	if (!force && err != UBI_IO_FIXED_BITFLIPS) {
		err = 0;
		goto out;
	}

	spin_lock(&ubi->wl_guard);
	err = bitflip_check_state(ubi, pnum, &e);
	if (err) {
		spin_unlock(&ubi->wl_guard);
		goto out;
	}
	if (in_prot_queue(ubi, e) || in_wl_tree(e, &ubi->used)) {
		if (in_wl_tree(e, &ubi->used))
			rb_erase(&e->link.rb, &ubi->used);
		else
			list_del(&e->link.list);
		wl_tree_add(e, &ubi->scrub);
		spin_unlock(&ubi->wl_guard);
		err = wl_check_needed(ubi, true);
	} else if (in_wl_tree(e, &ubi->free)) {
		rb_erase(&e->link.rb, &ubi->free);
		ubi->free_count -= 1;
		spin_unlock(&ubi->wl_guard);
		err = schedule_erase(ubi, e, UBI_UNKNOWN, UBI_UNKNOWN, force ? 0 : 1, true);
	} else {
		spin_unlock(&ubi->wl_guard);
		err = -EAGAIN;
	}
	if (!err && !force)
		err = -EUCLEAN;
out:
	up_write(&ubi->work_sem);
	return err;
}

int ubi_bg_thread(void *u)
{
	auto *ubi = (struct ubi_device *)u;
	int failures = 0;

	ubi_msg(ubi, "background thread \"%s\" started, PID %d", ubi->bgt_name, task_pid_nr(current));
	while (!kthread_should_stop()) {
		spin_lock(&ubi->wl_guard);
		if (list_empty(&ubi->work_list) || ubi->ro_mode || !ubi->thread_enabled || ubi->dbg.tst_disable_bgt) {
			set_current_state(TASK_INTERRUPTIBLE);
			spin_unlock(&ubi->wl_guard);
			if (kthread_should_stop()) {
				set_current_state(TASK_RUNNING);
				break;
			}
			schedule();
			continue;
		}
		spin_unlock(&ubi->wl_guard);

		int err = do_work(ubi);
		if (err) {
			ubi_err(ubi, "%s: work failed with error code %d", ubi->bgt_name, err);
			if (failures++ > WL_MAX_FAILURES) {
				ubi_msg(ubi, "%s: %d consecutive failures", ubi->bgt_name, WL_MAX_FAILURES);
				ubi_set_ro_mode(ubi);
				ubi->thread_enabled = 0;
				continue;
			}
		} else
			failures = 0;
		cond_resched();
	}
	ubi->thread_enabled = 0;
	return 0;
}

static struct ubi_wl_entry *wl_entry_new(struct ubi_device *ubi, int pnum, int ec)
{
	auto *e = (struct ubi_wl_entry *)kmem_cache_zalloc(ubi_wl_entry_slab, GFP_KERNEL);
	if (!e)
		return nullptr;
	e->pnum = pnum;
	e->ec = ec;
	ubi->peb_entries[pnum] = e;
	return e;
}

/* Cancels every queued job; each frees itself (an erase job, its entry too). */
static void shutdown_work(struct ubi_device *ubi)
{
	while (!list_empty(&ubi->work_list)) {
		struct ubi_work *wrk = list_first_entry(&ubi->work_list, struct ubi_work, link);
		list_del(&wrk->link);
		wrk->handler(ubi, wrk, 1);
		ubi->work_count -= 1;
		ubi_assert_check(ubi->work_count >= 0);
	}
}

static void wl_free_entries(struct ubi_device *ubi)
{
	if (!ubi->peb_entries)
		return;
	shutdown_work(ubi);
	/* Every entry left is in a tree or the protection queue, and still in the array. */
	for (int pnum = 0; pnum < ubi->peb_count; pnum++)
		if (ubi->peb_entries[pnum])
			kmem_cache_free(ubi_wl_entry_slab, ubi->peb_entries[pnum]);
	kfree(ubi->peb_entries);
	ubi->peb_entries = nullptr;
	ubi->used = ubi->erroneous = ubi->free = ubi->scrub = RB_ROOT;
	ubi->free_count = 0;
	for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++)
		INIT_LIST_HEAD(&ubi->prot_queue[i]);
}

int ubi_wl_init(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	struct ubi_aeb *aeb;
	struct ubi_wl_entry *e;
	int err, found_pebs = 0;

	ubi->used = ubi->erroneous = ubi->free = ubi->scrub = RB_ROOT;
	mutex_init(&ubi->move_mutex);
	init_rwsem(&ubi->work_sem);
	ubi->max_ec = ai->max_ec;
	INIT_LIST_HEAD(&ubi->work_list);
	ubi->work_count = 0;
	ubi->wl_work_queued = 0;
	ubi->moving_from = ubi->moving_to = nullptr;
	ubi->moving_to_put = 0;
	snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);
	ubi->peb_entries = (struct ubi_wl_entry **)kcalloc((size_t)ubi->peb_count, sizeof(e), GFP_KERNEL);
	if (!ubi->peb_entries)
		return -ENOMEM;
	for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++)
		INIT_LIST_HEAD(&ubi->prot_queue[i]);
	ubi->prot_queue_head = 0;
	ubi->free_count = 0;

	list_for_each_entry(aeb, &ai->erase, link.list) {
		cond_resched();
		e = wl_entry_new(ubi, aeb->pnum, aeb->ec);
		if (!e)
			goto out_nomem;
		err = schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false);
		if (err) {
			wl_entry_destroy(ubi, e);
			goto out_free;
		}
		found_pebs += 1;
	}
	list_for_each_entry(aeb, &ai->free, link.list) {
		cond_resched();
		ubi_assert_check(aeb->ec >= 0);
		e = wl_entry_new(ubi, aeb->pnum, aeb->ec);
		if (!e)
			goto out_nomem;
		wl_tree_add(e, &ubi->free);
		ubi->free_count += 1;
		found_pebs += 1;
	}
	for (struct rb_node *v = rb_first(&ai->volumes); v; v = rb_next(v)) {
		auto *av = rb_entry(v, struct ubi_attach_volume, rb);
		for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l)) {
			cond_resched();
			aeb = rb_entry(l, struct ubi_aeb, link.rb);
			e = wl_entry_new(ubi, aeb->pnum, aeb->ec);
			if (!e)
				goto out_nomem;
			wl_tree_add(e, aeb->scrub ? &ubi->scrub : &ubi->used);
			found_pebs += 1;
		}
	}
	list_for_each_entry(aeb, &ai->fastmap_pebs, link.list) {
		cond_resched();
		if (ubi->peb_entries[aeb->pnum])
			continue;
		e = wl_entry_new(ubi, aeb->pnum, aeb->ec);
		if (!e)
			goto out_nomem;
		found_pebs += 1;
		if (aeb->vol_id == UBI_FM_SB_VOLUME_ID) {
			err = wl_sync_erase(ubi, e, 0);
			if (err)
				goto out_free;
			wl_tree_add(e, &ubi->free);
			ubi->free_count += 1;
		} else {
			err = schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false);
			if (err) {
				wl_entry_destroy(ubi, e);
				goto out_free;
			}
		}
	}
	/* Corrupted and preserved PEBs are good PEBs nobody may touch: they get no entry. */
	ubi_assert_check(ubi->good_peb_count == found_pebs + ai->corrupted_count + ai->preserved_count);

	err = ubi_reserve_one_peb(ubi);
	if (err)
		goto out_free;
	err = wl_check_needed(ubi, false);
	if (err)
		goto out_free;
	return 0;

out_nomem:
	err = -ENOMEM;
out_free:
	wl_free_entries(ubi);
	return err;
}

void wl_close(struct ubi_device *ubi) { wl_free_entries(ubi); }
