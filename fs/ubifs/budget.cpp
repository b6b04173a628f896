/*
 * Budgeting. Out-of-place, compressed writes cannot know their final size,
 * so every change first reserves a pessimistic share of three running
 * totals (new data, dirtied data, index) and gets -ENOSPC up front when
 * the flash cannot hold them; the later write-back and commit then never
 * run out of room. When a reservation does not fit, dirty pages are
 * written back (turning reservations into smaller real usage), garbage is
 * collected and the journal committed before giving up.
 */
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/math64.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/writeback.h>

#include "misc.h"

/* Dirty pages one write-back round asks for when the flash looks full. */
#define NR_TO_WRITE 16
/* Rounds of write-back, garbage collection and commit before giving up. */
#define MAX_MKSPC_RETRIES 4

/* Fewest LEBs the index may need: thrice its size (the commit writes it anew), plus its head. */
int ubifs_calc_min_idx_lebs(struct ubifs_info *c)
{
	u64 idx_size = c->bi.old_idx_sz + (u64)c->bi.idx_growth + (u64)c->bi.uncommitted_idx;

	idx_size *= 3;
	int idx_lebs = (int)div_u64(idx_size + (u64)c->idx_leb_size - 1, (u32)c->idx_leb_size) + 1;
	return max(idx_lebs, 2);
}

/* What free bytes hold of file data: each 4096-byte block costs a data node header and its share of the index. */
long long ubifs_reported_space(const struct ubifs_info *c, long long free)
{
	int f = c->fanout > 3 ? c->fanout >> 1 : 2;
	int divisor = UBIFS_MAX_DATA_NODE_SZ + 3 * c->max_idx_node_sz / (f - 1);

	return div_s64(free * UBIFS_BLOCK_SIZE, divisor);
}

/*
 * Bytes left for new nodes when the index needs min_idx_lebs LEBs: the
 * main area less what is used, the index reservation, the GC LEB, one LEB
 * per journal head, one for unbudgeted deletions, and the dead and dark
 * ends of LEBs; an index spread over more LEBs than reserved costs the
 * dark space of each extra one.
 */
long long ubifs_calc_available(const struct ubifs_info *c, int min_idx_lebs)
{
	long long available = c->main_bytes - c->lst.total_used;

	available -= (long long)(min_idx_lebs + 1 + c->jhead_cnt + 1) * c->leb_size;
	available -= c->lst.total_dead + c->lst.total_dark;
	if (c->lst.idx_lebs > min_idx_lebs)
		available -= (long long)(c->lst.idx_lebs - min_idx_lebs) * c->dark_wm;
	return available > 0 ? available : 0;
}

/* Free space for statfs, space_lock held: empty LEBs count with only their per-LEB overhead lost. */
long long ubifs_get_free_space_nolock(struct ubifs_info *c)
{
	ubifs_assert(c, c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
	long long outstanding = c->bi.data_growth + c->bi.dd_growth;
	long long available = ubifs_calc_available(c, c->bi.min_idx_lebs);
	int rsvd = c->bi.min_idx_lebs > c->lst.idx_lebs ? c->bi.min_idx_lebs - c->lst.idx_lebs : 0;
	int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;

	available += (long long)(lebs - rsvd) * (c->dark_wm - c->leb_overhead);
	if (available > outstanding)
		return ubifs_reported_space(c, available - outstanding);
	return 0;
}

long long ubifs_get_free_space(struct ubifs_info *c)
{
	spin_lock(&c->space_lock);
	long long free = ubifs_get_free_space_nolock(c);
	spin_unlock(&c->space_lock);
	return free;
}

/* Whether the caller may use the reserved pool. */
static int can_use_rp(struct ubifs_info *c)
{
	if (uid_eq(current_fsuid(), (kuid_t)c->rp_uid) || capable(CAP_SYS_RESOURCE) ||
	    (c->rp_gid != 0 && in_group_p((kgid_t)c->rp_gid)))
		return 1;
	return 0;
}

/* All that is reserved and not yet written. */
static long long get_liability(struct ubifs_info *c)
{
	spin_lock(&c->space_lock);
	long long liab = c->bi.idx_growth + c->bi.data_growth + c->bi.dd_growth;
	spin_unlock(&c->space_lock);
	return liab;
}

/* Starts write-back of some dirty pages, which turns their budgets into real (smaller) usage. */
static void shrink_liability(struct ubifs_info *c, int nr_to_write)
{
	down_read(&c->vfs_sb->s_umount);
	writeback_inodes_sb_nr(c->vfs_sb, (unsigned long)nr_to_write, WB_REASON_FS_FREE_SPACE);
	up_read(&c->vfs_sb->s_umount);
}

/* One garbage collection: 0 when it freed a LEB (given back at once), else its error. */
static int run_gc(struct ubifs_info *c)
{
	down_read(&c->commit_sem);
	int lnum = ubifs_garbage_collect(c, 1);
	up_read(&c->commit_sem);
	if (lnum < 0)
		return lnum;
	return ubifs_return_leb(c, lnum);
}

/* Tries to make the outstanding reservations fit: -EAGAIN to try again, -ENOSPC, or another error. */
static int make_free_space(struct ubifs_info *c)
{
	for (int retries = 0; retries < MAX_MKSPC_RETRIES; retries++) {
		long long liab1 = get_liability(c);

		shrink_liability(c, NR_TO_WRITE);
		if (get_liability(c) < liab1)
			return -EAGAIN;

		int err = run_gc(c);
		if (!err)
			return -EAGAIN;
		if (err != -EAGAIN && err != -ENOSPC)
			return err;

		err = ubifs_run_commit(c);
		if (err)
			return err;
	}
	return -ENOSPC;
}

/* Whether the totals (already grown by the request) fit: 0 or -ENOSPC. Space lock held. */
static int do_budget_space(struct ubifs_info *c)
{
	int min_idx_lebs = ubifs_calc_min_idx_lebs(c);
	int rsvd_idx_lebs = min_idx_lebs > c->lst.idx_lebs ? min_idx_lebs - c->lst.idx_lebs : 0;
	int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;

	/* The index must be able to grow into LEBs nobody else takes. */
	if (unlikely(rsvd_idx_lebs > lebs))
		return -ENOSPC;

	long long available = ubifs_calc_available(c, min_idx_lebs);
	long long outstanding = c->bi.data_growth + c->bi.dd_growth;

	if (unlikely(available < outstanding))
		return -ENOSPC;
	if (available - outstanding <= c->rp_size && !can_use_rp(c))
		return -ENOSPC;

	c->bi.min_idx_lebs = min_idx_lebs;
	return 0;
}

static int calc_idx_growth(const struct ubifs_info *c, const struct ubifs_budget_req *req)
{
	int znodes = req->new_ino + req->new_page + req->new_dent;

	return znodes * c->max_idx_node_sz;
}

static int calc_data_growth(const struct ubifs_info *c, const struct ubifs_budget_req *req)
{
	int data_growth = req->new_ino ? c->bi.inode_budget : 0;

	if (req->new_page)
		data_growth += c->bi.page_budget;
	if (req->new_dent)
		data_growth += c->bi.dent_budget;
	data_growth += req->new_ino_d;
	return data_growth;
}

static int calc_dd_growth(const struct ubifs_info *c, const struct ubifs_budget_req *req)
{
	int dd_growth = req->dirtied_page ? c->bi.page_budget : 0;

	if (req->dirtied_ino)
		dd_growth += c->bi.inode_budget * (int)req->dirtied_ino;
	if (req->mod_dent)
		dd_growth += c->bi.dent_budget;
	dd_growth += req->dirtied_ino_d;
	return dd_growth;
}

/* The request's limits: inline data in whole 8-byte units, at most four dirtied inodes. */
static void check_req(struct ubifs_info *c, const struct ubifs_budget_req *req)
{
	ubifs_assert(c, req->new_ino_d <= UBIFS_MAX_INO_DATA);
	ubifs_assert(c, req->dirtied_ino <= 4);
	ubifs_assert(c, req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
	ubifs_assert(c, !(req->new_ino_d & 7));
	ubifs_assert(c, !(req->dirtied_ino_d & 7));
}

int ubifs_budget_space(struct ubifs_info *c, struct ubifs_budget_req *req)
{
	int err, retried = 0;

	check_req(c, req);
	int data_growth = calc_data_growth(c, req);
	int dd_growth = calc_dd_growth(c, req);
	if (!data_growth && !dd_growth)
		return 0;
	int idx_growth = calc_idx_growth(c, req);

again:
	spin_lock(&c->space_lock);
	ubifs_assert(c, c->bi.idx_growth >= 0);
	ubifs_assert(c, c->bi.data_growth >= 0);
	ubifs_assert(c, c->bi.dd_growth >= 0);

	/* Found full before: fail at once, unless the reserved pool still has room for this caller. */
	if (unlikely(c->bi.nospace) && (c->bi.nospace_rp || !can_use_rp(c))) {
		spin_unlock(&c->space_lock);
		return -ENOSPC;
	}

	c->bi.idx_growth += idx_growth;
	c->bi.data_growth += data_growth;
	c->bi.dd_growth += dd_growth;

	err = do_budget_space(c);
	if (likely(!err)) {
		req->idx_growth = idx_growth;
		req->data_growth = data_growth;
		req->dd_growth = dd_growth;
		spin_unlock(&c->space_lock);
		return 0;
	}

	c->bi.idx_growth -= idx_growth;
	c->bi.data_growth -= data_growth;
	c->bi.dd_growth -= dd_growth;
	spin_unlock(&c->space_lock);

	if (req->fast)
		return err;

	err = make_free_space(c);
	cond_resched();
	if (err == -EAGAIN)
		goto again;
	if (err == -ENOSPC) {
		/* Another writer may have freed space meanwhile: one more look. */
		if (!retried) {
			retried = 1;
			goto again;
		}
		c->bi.nospace = 1;
		if (can_use_rp(c) || c->rp_size == 0)
			c->bi.nospace_rp = 1;
		smp_wmb();
	} else {
		ubifs_err(c, "cannot budget space, error %d", err);
	}
	return err;
}

void ubifs_release_budget(struct ubifs_info *c, struct ubifs_budget_req *req)
{
	check_req(c, req);
	if (!req->recalculate) {
		ubifs_assert(c, req->idx_growth >= 0);
		ubifs_assert(c, req->data_growth >= 0);
		ubifs_assert(c, req->dd_growth >= 0);
	} else {
		req->data_growth = calc_data_growth(c, req);
		req->dd_growth = calc_dd_growth(c, req);
		req->idx_growth = calc_idx_growth(c, req);
	}

	if (!req->data_growth && !req->dd_growth)
		return;

	c->bi.nospace = c->bi.nospace_rp = 0;
	smp_wmb();

	spin_lock(&c->space_lock);
	c->bi.idx_growth -= req->idx_growth;
	c->bi.uncommitted_idx += req->idx_growth;
	c->bi.data_growth -= req->data_growth;
	c->bi.dd_growth -= req->dd_growth;
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);

	ubifs_assert(c, c->bi.idx_growth >= 0);
	ubifs_assert(c, c->bi.data_growth >= 0);
	ubifs_assert(c, c->bi.dd_growth >= 0);
	ubifs_assert(c, c->bi.min_idx_lebs < c->main_lebs);
	ubifs_assert(c, !(c->bi.idx_growth & 7));
	ubifs_assert(c, !(c->bi.data_growth & 7));
	ubifs_assert(c, !(c->bi.dd_growth & 7));
	spin_unlock(&c->space_lock);
}

/* A new page's budget becomes a dirtied page's: it no longer adds an index branch. */
void ubifs_convert_page_budget(struct ubifs_info *c)
{
	spin_lock(&c->space_lock);
	c->bi.idx_growth -= c->max_idx_node_sz;
	c->bi.data_growth -= c->bi.page_budget;
	c->bi.dd_growth += c->bi.page_budget;
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
	spin_unlock(&c->space_lock);
}

/* Returns the budget held for one dirtied inode once it is written. */
void ubifs_release_dirty_inode_budget(struct ubifs_info *c, struct ubifs_inode *ui)
{
	struct ubifs_budget_req req;

	memset(&req, 0, sizeof(req));
	req.dd_growth = c->bi.inode_budget + ALIGN(ui->data_len, 8);
	ubifs_release_budget(c, &req);
}
