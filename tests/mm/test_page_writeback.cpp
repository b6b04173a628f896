// Folio dirty and write-back state with the counters each change moves
// (node, zone, write-back context, task), the inode's place on its super
// block's write-back list, the waits; and write-back requests walking a
// mapping's dirty folios: budgets, the two sync modes, truncation races,
// the cyclic index, errors and the frozen set of an integrity walk. The
// file system is a test one on a registered device that writes back; its
// writepage records the order of folios and fails where told.
#include <map>
#include <set>
#include <vector>
#include <functional>

#include "ktest.h"
#include <zelvo/blkdev.h>
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kboot.h"
#include <arch/host_irq.h>
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/pagemap.h>
#include <zelvo/gup.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/xarray.h>
#include <zelvo/sched.h>
#include <zelvo/interrupt.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <limits.h>

namespace {

long node_count(enum node_stat_item item) { return node_page_state(NODE_DATA(0), item); }
long pending_count() { return (long)global_zone_page_state(NR_ZONE_WRITE_PENDING); }
bool flag(struct folio *f, int bit) { return page_flag_test(&f->page, bit); }

// What the test file system's writepage does and saw.
struct {
	std::vector<unsigned long> order;
	std::map<unsigned long, int> errors;
	// Start write-back and leave it in flight (else end it at once).
	bool keep_in_flight;
	bool keep_active;
	bool redirty;
	std::function<void(struct folio *)> during;
	std::vector<struct folio *> in_flight;
} wp;

int test_writepage(struct page *page, struct writeback_control *wbc)
{
	struct folio *folio = page_folio(page);
	wp.order.push_back(page->index);
	if (wp.during)
		wp.during(folio);
	auto err = wp.errors.find(page->index);
	if (err != wp.errors.end()) {
		folio_unlock(folio);
		return err->second;
	}
	if (wp.keep_active)
		return WRITEPAGE_KEEP_ACTIVE;
	if (wp.redirty) {
		folio_redirty_for_writepage(wbc, folio);
		folio_unlock(folio);
		return 0;
	}
	EXPECT_FALSE(__folio_start_writeback(folio, false));
	folio_unlock(folio);
	if (wp.keep_in_flight)
		wp.in_flight.push_back(folio);
	else
		folio_end_writeback(folio);
	return 0;
}

struct folio *irq_folio;
void end_writeback_irq(struct host_irq_source *)
{
	hardirq_enter();
	folio_end_writeback(irq_folio);
	hardirq_exit();
}

} // namespace

struct page_writeback : ::testing::Test {
	struct super_block *sb = nullptr;
	struct backing_dev_info *bdi = nullptr;
	struct inode *inode = nullptr;
	struct address_space *m = nullptr;
	struct address_space_operations aops = {};
	std::vector<struct folio *> held;

	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		wp.order.clear();
		wp.errors.clear();
		wp.keep_in_flight = wp.keep_active = wp.redirty = false;
		wp.during = nullptr;
		wp.in_flight.clear();
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		ASSERT_EQ(super_setup_bdi(sb), 0);
		bdi = sb->s_bdi;
		inode = iget_locked(sb, 700);
		ASSERT_NE(inode, nullptr);
		inode->i_mode = S_IFREG | 0644;
		unlock_new_inode(inode);
		m = inode->i_map;
		aops.writepage = test_writepage;
		aops.dirty_folio = filemap_dirty_folio;
		m->a_ops = &aops;
		lru_drain_local();
	}
	void TearDown() override
	{
		for (struct folio *f : wp.in_flight)
			if (flag(f, PG_writeback))
				folio_end_writeback(f);
		truncate_inode_pages(m, 0);
		EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 0) << "the dirty counts went with the pages";
		iput(inode);
		ktest_fs_umount(sb);
		ktest_run_tasks();
		rcu_test_end_grace_period();
		lru_drain_local();
		for (struct folio *f : held)
			put_page(&f->page);
	}
	struct folio *cached(unsigned long index, struct address_space *mapping = nullptr)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		struct folio *f = page_folio(p);
		EXPECT_EQ(filemap_add_folio(mapping ? mapping : m, f, index, GFP_KERNEL), 0);
		page_flag_set(&f->page, PG_uptodate);
		folio_unlock(f);
		held.push_back(f);
		return f;
	}
	std::vector<struct folio *> dirty_folios(unsigned long n)
	{
		std::vector<struct folio *> v;
		for (unsigned long i = 0; i < n; i++) {
			v.push_back(cached(i));
			EXPECT_TRUE(folio_mark_dirty(v.back()));
		}
		return v;
	}
	bool mark(unsigned long index, xa_mark_t tag) { return xa_get_mark(&m->i_pages, index, tag); }
	bool on_sb_list() { return !list_empty(&inode->i_wb_wait_link); }
	struct writeback_control request(long budget, enum writeback_sync_modes mode, unsigned int flags = 0)
	{
		struct writeback_control wbc = {};
		wbc.nr_to_write = budget;
		wbc.range_end = LLONG_MAX;
		wbc.sync_mode = mode;
		wbc.flags = flags;
		return wbc;
	}
};

/* ---- Dirty state ---------------------------------------------------------- */

// Every counter of clean -> dirty moves once, and back when cleaned for I/O.
TEST_F(page_writeback, dirtying_and_cleaning_move_every_counter_once)
{
	struct folio *f = cached(4);
	struct bdi_writeback *wb = &bdi->wb;
	long dirty = node_count(NR_FILE_DIRTY), dirtied = node_count(NR_DIRTIED), pending = pending_count();
	int task_dirtied = current->nr_dirtied;

	EXPECT_TRUE(folio_mark_dirty(f));
	EXPECT_EQ(inode->i_wb_ctx, wb) << "attached to the device's root context";
	EXPECT_TRUE(mark(4, PAGECACHE_TAG_DIRTY));
	EXPECT_TRUE(inode->i_state_bits & IST_DIRTY_PAGES);
	EXPECT_FALSE(folio_mark_dirty(f)) << "already dirty";
	EXPECT_EQ(node_count(NR_FILE_DIRTY) - dirty, 1);
	EXPECT_EQ(node_count(NR_DIRTIED) - dirtied, 1);
	EXPECT_EQ(pending_count() - pending, 1);
	EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 1);
	EXPECT_EQ(wb_stat(wb, WB_DIRTIED), 1);
	EXPECT_EQ(current->nr_dirtied - task_dirtied, 1);

	folio_lock(f);
	EXPECT_TRUE(folio_clear_dirty_for_io(f));
	EXPECT_FALSE(folio_clear_dirty_for_io(f));
	folio_unlock(f);
	EXPECT_FALSE(flag(f, PG_dirty));
	EXPECT_EQ(node_count(NR_FILE_DIRTY), dirty);
	EXPECT_EQ(pending_count(), pending);
	EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 0);
	EXPECT_EQ(wb_stat(wb, WB_DIRTIED), 1) << "dirtied counts ever";
	EXPECT_EQ(node_count(NR_DIRTIED) - dirtied, 1);

	// Truncation cancels the dirty state with its counts.
	EXPECT_TRUE(folio_mark_dirty(f));
	__folio_cancel_dirty(f);
	EXPECT_FALSE(flag(f, PG_dirty));
	EXPECT_EQ(node_count(NR_FILE_DIRTY), dirty);
	EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 0);
}

// Without a device that writes back (no host: the no-op device), marks
// still follow the bit but no counter moves; without a mapping only the
// bit changes; a folio truncated before the index lock keeps just the bit.
TEST_F(page_writeback, dirtying_counts_only_where_the_device_writes_back)
{
	struct address_space plain;
	address_space_init_once(&plain);
	init_rwsem(&plain.invalidate_lock);
	plain.a_ops = &aops;
	plain.gfp_mask = GFP_KERNEL;
	struct folio *on_plain = cached(2, &plain);
	struct page *bare = alloc_page(GFP_KERNEL);
	struct folio *gone = cached(9);
	folio_lock(gone);
	filemap_delete_folio(gone);
	folio_unlock(gone);
	long dirty = node_count(NR_FILE_DIRTY), dirtied = node_count(NR_DIRTIED), pending = pending_count();

	EXPECT_TRUE(folio_mark_dirty(on_plain));
	EXPECT_TRUE(xa_get_mark(&plain.i_pages, 2, PAGECACHE_TAG_DIRTY));
	EXPECT_TRUE(folio_mark_dirty(page_folio(bare)));
	EXPECT_TRUE(filemap_dirty_folio(m, gone));
	EXPECT_TRUE(flag(gone, PG_dirty));
	EXPECT_FALSE(mark(9, PAGECACHE_TAG_DIRTY));
	EXPECT_EQ(node_count(NR_FILE_DIRTY), dirty);
	EXPECT_EQ(node_count(NR_DIRTIED), dirtied);
	EXPECT_EQ(pending_count(), pending);
	EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 0);

	folio_lock(on_plain);
	EXPECT_TRUE(folio_clear_dirty_for_io(on_plain));
	folio_unlock(on_plain);
	EXPECT_EQ(node_count(NR_FILE_DIRTY), dirty);
	page_flag_clear(bare, PG_dirty);
	page_flag_clear(&gone->page, PG_dirty);
	put_page(bare);
	truncate_inode_pages(&plain, 0);
}

// Releasing a write pin dirties the page through its mapping.
TEST_F(page_writeback, a_write_pin_released_with_dirtying_tags_the_index)
{
	struct folio *f = cached(6);
	page_ref_add(&f->page, GUP_PIN_BIAS);
	unpin_user_page_range_dirty_lock(&f->page, 1, true);
	EXPECT_TRUE(flag(f, PG_dirty));
	EXPECT_TRUE(mark(6, PAGECACHE_TAG_DIRTY));
	EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 1);
}

/* ---- Write-back state ----------------------------------------------------- */

// The first folio under write-back puts the inode on its super block's
// list and counts it once for the context; the last to end, here in the
// disk's interrupt, takes it off and counts the pages as written.
TEST_F(page_writeback, write_back_start_and_end_keep_the_lists_and_counters)
{
	std::vector<struct folio *> f = dirty_folios(2);
	struct bdi_writeback *wb = &bdi->wb;
	long writeback = node_count(NR_WRITEBACK), written = node_count(NR_WRITTEN), pending = pending_count();

	for (struct folio *x : f) {
		folio_lock(x);
		ASSERT_TRUE(folio_clear_dirty_for_io(x));
		EXPECT_FALSE(__folio_start_writeback(x, false));
		folio_unlock(x);
	}
	EXPECT_TRUE(on_sb_list());
	EXPECT_EQ(atomic_read(&wb->writeback_inodes), 1) << "one mapping";
	EXPECT_EQ(wb_stat(wb, WB_WRITEBACK), 2);
	EXPECT_EQ(node_count(NR_WRITEBACK) - writeback, 2);
	EXPECT_EQ(pending_count(), pending) << "dirty pages became pages under write-back";
	EXPECT_TRUE(mark(0, PAGECACHE_TAG_WRITEBACK));
	EXPECT_FALSE(mark(0, PAGECACHE_TAG_DIRTY));

	folio_end_writeback(f[0]);
	EXPECT_TRUE(on_sb_list()) << "one folio still in flight";
	EXPECT_EQ(atomic_read(&wb->writeback_inodes), 1);

	struct host_irq_source irq = {};
	irq.handler = end_writeback_irq;
	irq.name = "disk";
	irq_folio = f[1];
	host_irq_inject(&irq);
	ktest_run_tasks();
	EXPECT_FALSE(flag(f[1], PG_writeback));
	EXPECT_FALSE(on_sb_list());
	EXPECT_EQ(atomic_read(&wb->writeback_inodes), 0);
	EXPECT_EQ(wb_stat(wb, WB_WRITEBACK), 0);
	EXPECT_EQ(wb_stat(wb, WB_WRITTEN), 2);
	EXPECT_EQ(node_count(NR_WRITEBACK), writeback);
	EXPECT_EQ(node_count(NR_WRITTEN) - written, 2);
	EXPECT_EQ(pending_count() + 2, pending);
	// The completions give the context its share of the threshold.
	unsigned long num, den;
	prop_local_fraction(&global_wb_domain.completions, &wb->completions, &num, &den);
	EXPECT_GT(num, 0u);
	EXPECT_NE(global_wb_domain.period_time, 0u) << "aging runs while completions come";
	EXPECT_TRUE(delayed_work_pending(&wb->bw_dwork)) << "the bandwidth is measured after the last end";
	wb_writeout_inc(wb);
	EXPECT_EQ(wb_stat(wb, WB_WRITTEN), 3);
}

// Starting write-back again moves no counter but still drops the marks
// the folio's state no longer justifies.
TEST_F(page_writeback, starting_write_back_twice_only_fixes_the_marks)
{
	struct {
		bool dirty_again;
		bool keep_towrite;
	} cases[] = { { false, false }, { false, true }, { true, false } };
	unsigned long index = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(index);
		struct folio *f = cached(index);
		EXPECT_TRUE(folio_mark_dirty(f));
		tag_pages_for_writeback(m, index, index);
		folio_lock(f);
		ASSERT_TRUE(folio_clear_dirty_for_io(f));
		EXPECT_FALSE(__folio_start_writeback(f, true));
		EXPECT_TRUE(mark(index, PAGECACHE_TAG_TOWRITE)) << "kept";
		if (c.dirty_again)
			EXPECT_TRUE(folio_mark_dirty(f));
		xa_set_mark(&m->i_pages, index, PAGECACHE_TAG_DIRTY);
		long writeback = node_count(NR_WRITEBACK), wb_writeback = wb_stat(&bdi->wb, WB_WRITEBACK);
		EXPECT_TRUE(__folio_start_writeback(f, c.keep_towrite));
		folio_unlock(f);
		EXPECT_EQ(node_count(NR_WRITEBACK), writeback);
		EXPECT_EQ(wb_stat(&bdi->wb, WB_WRITEBACK), wb_writeback);
		EXPECT_EQ(mark(index, PAGECACHE_TAG_DIRTY), c.dirty_again);
		EXPECT_EQ(mark(index, PAGECACHE_TAG_TOWRITE), c.keep_towrite);
		folio_end_writeback(f);
		index++;
	}
}

TEST_F(page_writeback, a_killable_wait_for_write_back_ends_on_a_fatal_signal)
{
	struct folio *f = dirty_folios(1)[0];
	folio_lock(f);
	ASSERT_TRUE(folio_clear_dirty_for_io(f));
	__folio_start_writeback(f, false);
	folio_unlock(f);
	int rets[2] = { 1, 1 };
	struct task_struct *killed = ktest_task_create("killed", [&] { rets[0] = folio_wait_writeback_killable(f); });
	struct task_struct *waits = ktest_task_create("waits", [&] { rets[1] = folio_wait_writeback_killable(f); });
	ktest_run_tasks();
	killed->thread_flags |= _TIF_SIGPENDING;
	killed->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
	wake_up_state(killed, TASK_WAKEKILL);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(killed));
	EXPECT_EQ(rets[0], -EINTR);
	EXPECT_FALSE(ktest_task_done(waits));
	folio_end_writeback(f);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(waits));
	EXPECT_EQ(rets[1], 0);
	ktest_task_put(killed);
	ktest_task_put(waits);
}

/* ---- Write-back requests -------------------------------------------------- */

TEST_F(page_writeback, a_request_without_budget_writes_nothing)
{
	dirty_folios(2);
	for (long budget : { 0L, -3L }) {
		struct writeback_control wbc = request(budget, WB_SYNC_ALL);
		EXPECT_EQ(write_mapping_pages(m, &wbc), 0);
	}
	EXPECT_TRUE(wp.order.empty());
	EXPECT_TRUE(mark(0, PAGECACHE_TAG_DIRTY) && mark(1, PAGECACHE_TAG_DIRTY));
}

// A folio dirtied again while its old data is in flight: no-wait passes it
// by; integrity waits for the old write and then writes it again.
TEST_F(page_writeback, only_integrity_waits_for_write_back_in_flight)
{
	std::vector<struct folio *> f = dirty_folios(3);
	wp.keep_in_flight = true;
	struct writeback_control wbc = request(1, WB_SYNC_NONE);
	wbc.range_start = 1 << PAGE_SHIFT;
	ASSERT_EQ(write_mapping_pages(m, &wbc), 0);
	ASSERT_EQ(wp.order, std::vector<unsigned long>({ 1 }));
	EXPECT_TRUE(folio_mark_dirty(f[1]));
	wp.order.clear();
	wp.keep_in_flight = false;

	wbc = request(WBC_ALL_PAGES, WB_SYNC_NONE);
	ASSERT_EQ(write_mapping_pages(m, &wbc), 0);
	EXPECT_EQ(wp.order, std::vector<unsigned long>({ 0, 2 }));
	EXPECT_TRUE(flag(f[1], PG_dirty));
	wp.order.clear();

	int ret = 1;
	struct task_struct *t = ktest_task_create("sync", [&] {
		struct writeback_control all = request(WBC_ALL_PAGES, WB_SYNC_ALL);
		ret = write_mapping_pages(m, &all);
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "waits for the old write";
	EXPECT_TRUE(wp.order.empty());
	folio_end_writeback(f[1]);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(wp.order, std::vector<unsigned long>({ 1 }));
	EXPECT_FALSE(flag(f[1], PG_dirty));
	ktest_task_put(t);
}

// The walk found the folio, then waited for its lock while truncation took it.
TEST_F(page_writeback, a_folio_truncated_before_its_lock_is_skipped)
{
	for (auto mode : { WB_SYNC_NONE, WB_SYNC_ALL }) {
		SCOPED_TRACE(mode);
		wp.order.clear();
		std::vector<struct folio *> f = dirty_folios(3);
		folio_lock(f[1]);
		int ret = 1;
		struct task_struct *t = ktest_task_create("walk", [&] {
			struct writeback_control wbc = request(WBC_ALL_PAGES, mode);
			ret = write_mapping_pages(m, &wbc);
		});
		ktest_run_tasks();
		EXPECT_EQ(wp.order, std::vector<unsigned long>({ 0 })) << "waits on the folio's lock";
		__folio_cancel_dirty(f[1]);
		filemap_delete_folio(f[1]);
		folio_unlock(f[1]);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(wp.order, std::vector<unsigned long>({ 0, 2 }));
		ktest_task_put(t);
		truncate_inode_pages(m, 0);
	}
}

// Where a cyclic walk leaves the mapping's write-back index, and what the
// mapping remembers of a failure.
TEST_F(page_writeback, a_cyclic_walk_stores_where_to_go_on)
{
	struct {
		const char *what;
		unsigned long from;
		long budget;
		unsigned long fail_at;
		int error;
		std::vector<unsigned long> written;
		unsigned long index_after;
	} cases[] = {
		{ "to the end", 2, WBC_ALL_PAGES, ~0UL, 0, { 2, 3, 4 }, 0 },
		{ "budget spent", 0, 2, ~0UL, 0, { 0, 1 }, 1 },
		{ "failure", 0, WBC_ALL_PAGES, 1, -EIO, { 0, 1 }, 2 },
		{ "no space", 3, WBC_ALL_PAGES, 3, -ENOSPC, { 3 }, 4 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		wp.order.clear();
		wp.errors.clear();
		dirty_folios(5);
		m->flags &= ~((1UL << AS_EIO) | (1UL << AS_ENOSPC));
		u32 err_seq = m->wb_err, sb_seq = sb->s_wb_err;
		if (c.error)
			wp.errors[c.fail_at] = c.error;
		m->writeback_index = c.from;
		struct writeback_control wbc = request(c.budget, WB_SYNC_NONE, WBC_CYCLIC);
		EXPECT_EQ(write_mapping_pages(m, &wbc), c.error);
		EXPECT_EQ(wp.order, c.written);
		EXPECT_EQ(m->writeback_index, c.index_after);
		EXPECT_EQ(m->flags & (1UL << AS_EIO), c.error == -EIO ? 1UL << AS_EIO : 0);
		EXPECT_EQ(m->flags & (1UL << AS_ENOSPC), c.error == -ENOSPC ? 1UL << AS_ENOSPC : 0);
		EXPECT_EQ(m->wb_err != err_seq, c.error != 0);
		EXPECT_EQ(sb->s_wb_err != sb_seq, c.error != 0);
		truncate_inode_pages(m, 0);
	}
}

TEST_F(page_writeback, integrity_writes_every_tagged_folio_and_returns_the_first_error)
{
	dirty_folios(5);
	wp.errors[1] = -EIO;
	wp.errors[3] = -ENOSPC;
	struct writeback_control wbc = request(2, WB_SYNC_ALL);
	EXPECT_EQ(write_mapping_pages(m, &wbc), -EIO);
	EXPECT_EQ(wp.order, std::vector<unsigned long>({ 0, 1, 2, 3, 4 })) << "the budget does not stop it";
	EXPECT_TRUE(m->flags & (1UL << AS_EIO));
	EXPECT_TRUE(m->flags & (1UL << AS_ENOSPC));
}

TEST_F(page_writeback, the_generic_walk_writes_within_one_block_plug)
{
	dirty_folios(3);
	std::vector<struct blk_plug *> plugs;
	wp.during = [&](struct folio *) { plugs.push_back(current->block_plug); };
	ASSERT_EQ(current->block_plug, nullptr);
	struct writeback_control wbc = request(8, WB_SYNC_ALL);
	EXPECT_EQ(write_mapping_pages(m, &wbc), 0);
	ASSERT_EQ(plugs.size(), 3u);
	EXPECT_NE(plugs[0], nullptr) << "the writes are plugged";
	EXPECT_EQ(plugs[1], plugs[0]);
	EXPECT_EQ(plugs[2], plugs[0]) << "by one plug";
	EXPECT_EQ(current->block_plug, nullptr) << "finished when the walk ends";
}

// No livelock under a steady writer: what is dirtied after tagging waits
// for the next walk.
TEST_F(page_writeback, an_integrity_walk_skips_folios_dirtied_after_tagging)
{
	std::vector<struct folio *> f = dirty_folios(2);
	struct folio *later = cached(2);
	struct folio *later_in_range = cached(5);
	wp.during = [&](struct folio *folio) {
		if (folio->page.index == 0) {
			folio_mark_dirty(later);
			folio_mark_dirty(later_in_range);
		}
	};
	struct writeback_control wbc = request(WBC_ALL_PAGES, WB_SYNC_ALL);
	EXPECT_EQ(write_mapping_pages(m, &wbc), 0);
	EXPECT_EQ(wp.order, std::vector<unsigned long>({ 0, 1 }));
	EXPECT_TRUE(flag(later, PG_dirty) && flag(later_in_range, PG_dirty));

	// A no-wait walk follows the dirty marks as they are.
	wp.order.clear();
	wp.during = nullptr;
	wbc = request(WBC_ALL_PAGES, WB_SYNC_NONE);
	EXPECT_EQ(write_mapping_pages(m, &wbc), 0);
	EXPECT_EQ(wp.order, std::vector<unsigned long>({ 2, 5 }));
	EXPECT_EQ(m->writeback_index, 5u) << "a whole-file walk with budget left keeps its last folio";
}

// A writepage that keeps the folio active leaves it locked: the walk
// unlocks it and counts it written, and the mapping records no error; one
// that declines counts it skipped
// and takes back the dirtying.
TEST_F(page_writeback, kept_active_and_declined_folios)
{
	std::vector<struct folio *> f = dirty_folios(2);
	wp.keep_active = true;
	u32 err_seq = m->wb_err;
	struct writeback_control wbc = request(10, WB_SYNC_NONE);
	EXPECT_EQ(write_mapping_pages(m, &wbc), 0);
	EXPECT_EQ(wbc.nr_to_write, 8);
	EXPECT_FALSE(flag(f[0], PG_locked) || flag(f[1], PG_locked));
	EXPECT_EQ(m->wb_err, err_seq) << "keeping a folio active is no error";
	EXPECT_EQ(m->flags & ((1UL << AS_EIO) | (1UL << AS_ENOSPC)), 0u);
	for (struct folio *x : f)
		EXPECT_TRUE(folio_mark_dirty(x));

	wp.keep_active = false;
	wp.redirty = true;
	long dirtied = node_count(NR_DIRTIED), wb_dirtied = wb_stat(&bdi->wb, WB_DIRTIED);
	int task_dirtied = current->nr_dirtied;
	wbc = request(10, WB_SYNC_NONE);
	EXPECT_EQ(write_mapping_pages(m, &wbc), 0);
	EXPECT_EQ(wbc.pages_skipped, 2);
	EXPECT_TRUE(flag(f[0], PG_dirty) && mark(0, PAGECACHE_TAG_DIRTY));
	EXPECT_EQ(node_count(NR_DIRTIED), dirtied);
	EXPECT_EQ(wb_stat(&bdi->wb, WB_DIRTIED), wb_dirtied);
	EXPECT_EQ(current->nr_dirtied, task_dirtied);
	EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 2);
}
