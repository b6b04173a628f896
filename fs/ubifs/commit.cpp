/*
 * The commit driver: the commit states, the order in which the index,
 * properties tree, orphans, garbage collection and log are told to start
 * and end a commit, the master node it fills, and the background thread
 * that syncs expired write-buffers and runs background commits.
 */
#include <zelvo/kthread.h>
#include <zelvo/sched.h>

#include "misc.h"

void ubifs_request_bg_commit(struct ubifs_info *c)
{
	spin_lock(&c->cs_lock);
	if (c->cmt_state == COMMIT_RESTING) {
		c->cmt_state = COMMIT_BACKGROUND;
		spin_unlock(&c->cs_lock);
		if (c->bgt && !c->need_bgt) {
			c->need_bgt = 1;
			wake_up_process(c->bgt);
		}
		return;
	}
	spin_unlock(&c->cs_lock);
}

void ubifs_commit_required(struct ubifs_info *c)
{
	spin_lock(&c->cs_lock);
	switch (c->cmt_state) {
	case COMMIT_RESTING:
	case COMMIT_BACKGROUND:
		c->cmt_state = COMMIT_REQUIRED;
		break;
	case COMMIT_RUNNING_BACKGROUND:
		c->cmt_state = COMMIT_RUNNING_REQUIRED;
		break;
	default:
		break;
	}
	spin_unlock(&c->cs_lock);
}

int ubifs_gc_should_commit(struct ubifs_info *c)
{
	int ret = 0;

	spin_lock(&c->cs_lock);
	if (c->cmt_state == COMMIT_BACKGROUND)
		c->cmt_state = COMMIT_REQUIRED;
	if (c->cmt_state == COMMIT_REQUIRED)
		ret = 1;
	spin_unlock(&c->cs_lock);
	return ret;
}

/* Whether neither the index nor the properties tree has anything to write. */
static int nothing_to_commit(struct ubifs_info *c)
{
	if (c->zroot.znode && ubifs_zn_dirty(c->zroot.znode))
		return 0;
	if (c->nroot && test_bit(DIRTY_CNODE, &c->nroot->flags))
		return 0;
	ubifs_assert(c, atomic_long_read(&c->dirty_zn_cnt) == 0);
	ubifs_assert(c, c->dirty_pn_cnt == 0);
	ubifs_assert(c, c->dirty_nn_cnt == 0);
	return 1;
}

static void commit_rest(struct ubifs_info *c, int state)
{
	spin_lock(&c->cs_lock);
	c->cmt_state = state;
	wake_up_all(&c->cmt_wq);
	spin_unlock(&c->cs_lock);
}

/* Fills the in-memory master node with what the commit made durable. */
static void fill_master(struct ubifs_info *c, int new_ltail_lnum, const struct zbranch *zroot,
			const struct ubifs_lp_stats *lst)
{
	struct ubifs_mst_node *mst = c->mst_node;

	mst->cmt_no = cpu_to_le64(c->cmt_no);
	mst->log_lnum = cpu_to_le32((u32)new_ltail_lnum);
	mst->root_lnum = cpu_to_le32((u32)zroot->lnum);
	mst->root_offs = cpu_to_le32((u32)zroot->offs);
	mst->root_len = cpu_to_le32((u32)zroot->len);
	mst->ihead_lnum = cpu_to_le32((u32)c->ihead_lnum);
	mst->ihead_offs = cpu_to_le32((u32)c->ihead_offs);
	mst->index_size = cpu_to_le64(c->bi.old_idx_sz);
	ubifs_mst_set_lpt_pos(c, mst);
	mst->lscan_lnum = cpu_to_le32((u32)c->lscan_lnum);
	mst->empty_lebs = cpu_to_le32((u32)lst->empty_lebs);
	mst->idx_lebs = cpu_to_le32((u32)lst->idx_lebs);
	mst->total_free = cpu_to_le64((u64)lst->total_free);
	mst->total_dirty = cpu_to_le64((u64)lst->total_dirty);
	mst->total_used = cpu_to_le64((u64)lst->total_used);
	mst->total_dead = cpu_to_le64((u64)lst->total_dead);
	mst->total_dark = cpu_to_le64((u64)lst->total_dark);
	if (c->no_orphs)
		mst->flags |= cpu_to_le32(UBIFS_MST_NO_ORPHS);
	else
		mst->flags &= cpu_to_le32(~(u32)UBIFS_MST_NO_ORPHS);
}

/*
 * One commit; entered with commit_sem held for writing and the state
 * running. Journal writers are let in again once the start phase is done.
 */
static int do_commit(struct ubifs_info *c)
{
	int err, new_ltail_lnum = -1, old_ltail_lnum, i;
	struct zbranch zroot;
	struct ubifs_lp_stats lst;
	bool sem_held = true;

	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	if (c->ro_error) {
		err = -EROFS;
		goto out_fail;
	}
	if (!c->mounting && !c->remounting_rw && nothing_to_commit(c)) {
		up_write(&c->commit_sem);
		commit_rest(c, COMMIT_RESTING);
		return 0;
	}

	/* Recovery reads no half-written buffer back: everything before the commit is on flash. */
	for (i = 0; i < c->jhead_cnt; i++) {
		err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
		if (err)
			goto out_fail;
	}

	c->cmt_no += 1;
	err = ubifs_gc_start_commit(c);
	if (!err)
		err = dbg_check_lprops(c);
	if (!err)
		err = ubifs_log_start_commit(c, &new_ltail_lnum);
	if (!err)
		err = ubifs_tnc_commit_begin(c, &zroot);
	if (!err)
		err = ubifs_lpt_start_commit(c);
	if (!err)
		err = ubifs_orphan_commit_begin(c);
	if (err)
		goto out_fail;

	ubifs_get_lp_stats(c, &lst);
	up_write(&c->commit_sem);
	sem_held = false;

	err = ubifs_tnc_commit_finish(c);
	if (!err)
		err = ubifs_lpt_end_commit(c);
	if (!err)
		err = ubifs_orphan_commit_finish(c);
	if (!err)
		err = dbg_check_old_index(c, &zroot);
	if (err)
		goto out_fail;

	fill_master(c, new_ltail_lnum, &zroot, &lst);
	old_ltail_lnum = c->ltail_lnum;
	err = ubifs_log_end_commit(c, new_ltail_lnum);
	if (!err)
		err = ubifs_log_post_commit(c, old_ltail_lnum);
	if (!err)
		err = ubifs_gc_end_commit(c);
	if (!err)
		err = ubifs_lpt_post_commit(c);
	if (err)
		goto out_fail;

	commit_rest(c, COMMIT_RESTING);
	return 0;

out_fail:
	if (sem_held)
		up_write(&c->commit_sem);
	ubifs_err(c, "commit failed, error %d", err);
	commit_rest(c, COMMIT_BROKEN);
	ubifs_ro_mode(c, err);
	return err;
}

static int commit_running(struct ubifs_info *c)
{
	spin_lock(&c->cs_lock);
	int running = c->cmt_state == COMMIT_RUNNING_BACKGROUND || c->cmt_state == COMMIT_RUNNING_REQUIRED;
	spin_unlock(&c->cs_lock);
	return running;
}

/* Waits until no commit runs (one started meanwhile is waited for too); 0 even if it failed. */
static int wait_for_commit(struct ubifs_info *c)
{
	wait_event(c->cmt_wq, !commit_running(c));
	return 0;
}

/*
 * Under cs_lock: -EROFS when broken, 1 when a running commit is to be
 * waited for (a background one is made required), else 0.
 */
static int commit_gate(struct ubifs_info *c)
{
	if (c->cmt_state == COMMIT_BROKEN)
		return -EROFS;
	if (c->cmt_state == COMMIT_RUNNING_BACKGROUND)
		c->cmt_state = COMMIT_RUNNING_REQUIRED;
	return c->cmt_state == COMMIT_RUNNING_REQUIRED;
}

int ubifs_run_commit(struct ubifs_info *c)
{
	spin_lock(&c->cs_lock);
	int gate = commit_gate(c);
	spin_unlock(&c->cs_lock);
	if (gate)
		return gate < 0 ? gate : wait_for_commit(c);

	down_write(&c->commit_sem);
	spin_lock(&c->cs_lock);
	/* Another commit may have started or failed meanwhile. */
	gate = commit_gate(c);
	if (gate) {
		spin_unlock(&c->cs_lock);
		up_write(&c->commit_sem);
		return gate < 0 ? gate : wait_for_commit(c);
	}
	c->cmt_state = COMMIT_RUNNING_REQUIRED;
	spin_unlock(&c->cs_lock);
	return do_commit(c);
}

/* The thread's commit: only one that was requested, run as it was asked for. */
static void run_bg_commit(struct ubifs_info *c)
{
	spin_lock(&c->cs_lock);
	int wanted = c->cmt_state == COMMIT_BACKGROUND || c->cmt_state == COMMIT_REQUIRED;
	spin_unlock(&c->cs_lock);
	if (!wanted)
		return;

	down_write(&c->commit_sem);
	spin_lock(&c->cs_lock);
	if (c->cmt_state == COMMIT_REQUIRED) {
		c->cmt_state = COMMIT_RUNNING_REQUIRED;
	} else if (c->cmt_state == COMMIT_BACKGROUND) {
		c->cmt_state = COMMIT_RUNNING_BACKGROUND;
	} else {
		spin_unlock(&c->cs_lock);
		up_write(&c->commit_sem);
		return;
	}
	spin_unlock(&c->cs_lock);
	/* A failure has made the file system read-only already. */
	do_commit(c);
}

int ubifs_bg_thread(void *info)
{
	auto *c = (struct ubifs_info *)info;

	ubifs_msg(c, "background thread \"%s\" started, PID %d", c->bgt_name, current->pid);
	for (;;) {
		if (kthread_should_stop())
			break;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!c->need_bgt) {
			if (!kthread_should_stop())
				schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		c->need_bgt = 0;
		int err = ubifs_bg_wbufs_sync(c);
		if (err)
			ubifs_ro_mode(c, err);
		run_bg_commit(c);
		cond_resched();
	}
	__set_current_state(TASK_RUNNING);
	ubifs_msg(c, "background thread \"%s\" stops", c->bgt_name);
	return 0;
}
