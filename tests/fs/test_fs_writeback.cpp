// Inode write-back: the order and places of dirty inodes on their
// context's lists, writing one inode by itself, the flusher's periodic,
// background and start-all passes, and the sync of a super block. Two
// ktestfs instances, each on a device of its own; the mapping's writepages
// records which inode it wrote and can skip pages or leave them under
// write-back; write_inode records metadata writes.
#include <vector>
#include <functional>

#include "ktest.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kboot.h"
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/pagemap.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/wait_bit.h>
#include <zelvo/sched.h>
#include <zelvo/jiffies.h>
#include <zelvo/sysctl.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <limits.h>
#include "../../mm/internal.h"

namespace {

// The one record that the mapping and inode hooks below write to; they are plain function
// pointers, so the state has to be global. SetUp resets each member, so a test starts with nothing
// recorded and nothing blocked.
struct {
	// Inode numbers in the order writepages and write_inode saw them,
	// and whether background write-back asked for the pages.
	std::vector<unsigned long> pages_of, meta_of;
	std::vector<bool> background;
	// Inodes whose writepages declines (counts its pages as skipped).
	std::vector<unsigned long> blocked;
	// Leave written folios under write-back.
	bool keep_in_flight;
	std::vector<struct folio *> in_flight;
	// Runs inside writepages, after the inode is recorded and before the blocked list is looked
	// at, so a test can act in the middle of a pass.
	std::function<void(struct inode *)> during;
} fs;

int flag_writepage(struct folio *folio, struct writeback_control *, void *)
{
	// The write-back flag goes up before the folio is unlocked, so whoever takes the lock next
	// sees write-back under way and not a folio that merely looks clean.
	EXPECT_FALSE(__folio_start_writeback(folio, false));
	folio_unlock(folio);
	if (fs.keep_in_flight)
		fs.in_flight.push_back(folio);
	else
		folio_end_writeback(folio);
	return 0;
}

int test_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct inode *inode = mapping->host;
	fs.pages_of.push_back(inode->i_number);
	fs.background.push_back(wbc->flags & WBC_BACKGROUND);
	if (fs.during)
		fs.during(inode);
	for (unsigned long ino : fs.blocked) {
		if (ino == inode->i_number) {
			// Returning 0 reports no error, so this count is what tells the caller that pages were
			// passed over and are still dirty.
			wbc->pages_skipped += (long)mapping->nrpages;
			return 0;
		}
	}
	return write_cache_pages(mapping, wbc, flag_writepage, nullptr);
}

int test_write_inode(struct inode *inode, struct writeback_control *)
{
	fs.meta_of.push_back(inode->i_number);
	return 0;
}

const struct address_space_operations test_aops = [] {
	struct address_space_operations ops = {};
	ops.dirty_folio = filemap_dirty_folio;
	ops.writepages = test_writepages;
	return ops;
}();

// Compares link addresses, so it tells this list from the others; list_empty on the link could
// tell only that it is on some list.
bool on(struct list_head *head, struct inode *inode)
{
	struct list_head *pos;
	list_for_each(pos, head)
		if (pos == &inode->i_writeback_link)
			return true;
	return false;
}

} // namespace

// sb[0] is the default target, and sb[1] shows that a clean or foreign device is left alone.
// inodes and held keep the references taken by file and dirty_page until TearDown.
struct fs_writeback : ::testing::Test {
	struct super_block *sb[2] = {};
	struct super_operations sops[2] = {};
	const struct super_operations *saved_sops[2] = {};
	std::vector<struct inode *> inodes;
	std::vector<struct folio *> held;
	unsigned int saved_interval = 0, saved_expire = 0;
	int saved_dirtytime = 0;
	unsigned long saved_bg_bytes = 0;

	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		fs.pages_of.clear();
		fs.background.clear();
		fs.meta_of.clear();
		fs.blocked.clear();
		fs.keep_in_flight = false;
		fs.in_flight.clear();
		fs.during = nullptr;
		saved_interval = dirty_writeback_interval;
		saved_expire = dirty_expire_interval;
		saved_dirtytime = dirtytime_expire_interval;
		saved_bg_bytes = dirty_background_bytes;
		ktest_fs_reset();
		for (int i = 0; i < 2; i++) {
			sb[i] = ktest_fs_mount(&ktest_fs_type, 0);
			ASSERT_FALSE(IS_ERR(sb[i]));
			ASSERT_EQ(super_setup_bdi(sb[i]), 0);
			// A reserved share keeps a few dirty pages under the
			// device's background threshold.
			ASSERT_EQ(bdi_set_min_share(sb[i]->s_bdi, 40), 0);
			saved_sops[i] = sb[i]->s_op;
			sops[i] = *sb[i]->s_op;
			sops[i].write_inode = test_write_inode;
			sb[i]->s_op = &sops[i];
		}
		lru_drain_local();
	}
	// The order matters. Write-back still in flight is ended first, since truncation waits for
	// such folios. Inodes are dropped before the unmount, the saved operations are back in place
	// when it runs, and the page references go last.
	void TearDown() override
	{
		dirty_writeback_interval = saved_interval;
		dirty_expire_interval = saved_expire;
		dirtytime_expire_interval = saved_dirtytime;
		dirty_background_bytes = saved_bg_bytes;
		// The callback may hold references to locals of the finished test, so it must not run
		// during the clean-up.
		fs.during = nullptr;
		for (struct folio *f : fs.in_flight)
			if (page_flag_test(&f->page, PG_writeback))
				folio_end_writeback(f);
		for (struct inode *inode : inodes) {
			truncate_inode_pages(inode->i_map, 0);
			// The pages are gone by now; dirty bits left over from a test would make iput or the
			// unmount try to write the inode.
			inode->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
			iput(inode);
		}
		for (int i = 0; i < 2; i++) {
			bdi_set_min_share(sb[i]->s_bdi, 0);
			sb[i]->s_op = saved_sops[i];
			ktest_fs_umount(sb[i]);
		}
		ktest_run_tasks();
		rcu_test_end_grace_period();
		lru_drain_local();
		for (struct folio *f : held)
			put_page(&f->page);
	}
	struct bdi_writeback *wb(int i = 0) { return &sb[i]->s_bdi->wb; }
	// iget_locked returns a new inode hashed and locked, and being hashed is what lets dirtying
	// put it on a list. The number must be unused on that super block, because an inode found in
	// the cache would not be new and must not be unlocked here.
	struct inode *file(unsigned long ino, int i = 0)
	{
		struct inode *inode = iget_locked(sb[i], ino);
		EXPECT_NE(inode, nullptr);
		inode->i_mode = S_IFREG | 0644;
		inode->i_map->a_ops = &test_aops;
		unlock_new_inode(inode);
		inodes.push_back(inode);
		return inode;
	}
	// Adds a page to the mapping and dirties it through filemap_dirty_folio, which marks the inode
	// IST_DIRTY_PAGES. The index must be free in that mapping, or adding the folio fails.
	struct folio *dirty_page(struct inode *inode, unsigned long index = 0)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		struct folio *f = page_folio(p);
		EXPECT_EQ(filemap_add_folio(inode->i_map, f, index, GFP_KERNEL), 0);
		page_flag_set(&f->page, PG_uptodate);
		folio_unlock(f);
		held.push_back(f);
		EXPECT_TRUE(folio_mark_dirty(f));
		return f;
	}
	// Runs the flusher of every device now.
	void flush_now()
	{
		for (int i = 0; i < 2; i++)
			wb_wake(wb(i));
		ktest_run_tasks();
	}
};

/* ---- Dirtying and the lists --------------------------------------------------- */

TEST_F(fs_writeback, dirtying_again_keeps_the_inode_in_time_order)
{
	// a is dirtied first and b three ticks later; then a gets metadata dirt and a second page. If
	// that renewed its time or moved it, an inode written to steadily could stay ahead of its
	// expiry for good.
	struct inode *a = file(10), *b = file(11);
	dirty_page(a);
	unsigned long a_when = a->i_dirtied_at;
	ktest_tick(3);
	dirty_page(b);
	ktest_tick(3);
	__mark_inode_dirty(a, IST_DIRTY_SYNC);
	dirty_page(a, 1);

	EXPECT_EQ(a->i_dirtied_at, a_when);
	EXPECT_EQ(wb()->b_dirty.next, &b->i_writeback_link) << "the newest stays at the head";
	EXPECT_EQ(wb()->b_dirty.prev, &a->i_writeback_link) << "the oldest stays at the tail";
	EXPECT_TRUE(wb_has_dirty_io(wb()));
	// The device's total takes in a context's bandwidth once it has dirty I/O; with nothing but
	// time-stamp dirt, as in a test below, it stays 0.
	EXPECT_NE(atomic_long_read(&sb[0]->s_bdi->tot_write_bandwidth), 0);
}

TEST_F(fs_writeback, an_unhashed_or_freeing_inode_gets_its_bits_but_no_list)
{
	struct inode *freeing = file(12);
	freeing->i_state_bits |= IST_FREEING;
	__mark_inode_dirty(freeing, IST_DIRTY_SYNC);
	EXPECT_TRUE(freeing->i_state_bits & IST_DIRTY_SYNC);
	EXPECT_TRUE(list_empty(&freeing->i_writeback_link));
	freeing->i_state_bits &= ~(unsigned long)(IST_FREEING | IST_DIRTY_SYNC);

	// new_inode does not hash, unlike the iget_locked in file. This inode is also not entered in
	// inodes, so the test has to clean and drop it itself.
	struct inode *unhashed = new_inode(sb[0]);
	ASSERT_NE(unhashed, nullptr);
	unhashed->i_mode = S_IFREG | 0644;
	__mark_inode_dirty(unhashed, IST_DIRTY_SYNC);
	EXPECT_TRUE(unhashed->i_state_bits & IST_DIRTY_SYNC);
	EXPECT_TRUE(list_empty(&unhashed->i_writeback_link));
	unhashed->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
	iput(unhashed);
	EXPECT_FALSE(wb_has_dirty_io(wb()));
}

TEST_F(fs_writeback, time_stamp_dirt_waits_for_its_expiry_or_for_sync)
{
	struct inode *lazy = file(13);
	__mark_inode_dirty(lazy, IST_DIRTY_TIME);
	EXPECT_TRUE(on(&wb()->b_dirty_time, lazy));
	EXPECT_FALSE(wb_has_dirty_io(wb())) << "not dirty I/O";
	EXPECT_EQ(atomic_long_read(&sb[0]->s_bdi->tot_write_bandwidth), 0);

	dirtytime_expire_interval = 60;
	// Periodic passes run, but the time stamps are young.
	ktest_tick(30 * HZ);
	flush_now();
	EXPECT_TRUE(fs.meta_of.empty()) << "not yet expired";
	// 30 and 31 seconds make the time stamp 61 seconds old, just past the limit of 60; the pass
	// before saw it at 30.
	ktest_tick(31 * HZ);
	flush_now();
	EXPECT_EQ(fs.meta_of, std::vector<unsigned long>{13});
	EXPECT_FALSE(lazy->i_state_bits & IST_DIRTY_ALL);
	EXPECT_TRUE(list_empty(&lazy->i_writeback_link));

	// Integrity write-back takes it at once.
	__mark_inode_dirty(lazy, IST_DIRTY_TIME);
	down_read(&sb[0]->s_umount);
	sync_inodes_sb(sb[0]);
	up_read(&sb[0]->s_umount);
	EXPECT_EQ(fs.meta_of, (std::vector<unsigned long>{13, 13}));
	EXPECT_TRUE(list_empty(&lazy->i_writeback_link));
}

TEST_F(fs_writeback, metadata_sync_writes_no_data_page)
{
	struct inode *inode = file(14);
	dirty_page(inode);
	__mark_inode_dirty(inode, IST_DIRTY_SYNC);
	EXPECT_EQ(sync_inode_metadata(inode, 1), 0);
	EXPECT_EQ(fs.meta_of, std::vector<unsigned long>{14});
	EXPECT_TRUE(fs.pages_of.empty());
	// The metadata bit alone was taken. Had the inode left b_dirty with its page bit set, the
	// flusher would no longer find its page.
	EXPECT_EQ(inode->i_state_bits & IST_DIRTY_ALL, (unsigned long)IST_DIRTY_PAGES);
	EXPECT_TRUE(on(&wb()->b_dirty, inode)) << "its pages are still to be written";

	EXPECT_EQ(write_inode_now(inode, 1), 0);
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{14});
	EXPECT_FALSE(inode->i_state_bits & IST_DIRTY_ALL);
	EXPECT_TRUE(list_empty(&inode->i_writeback_link));
	EXPECT_FALSE(wb_has_dirty_io(wb()));
}

TEST_F(fs_writeback, writing_an_inode_under_write_back_skips_or_waits_by_mode)
{
	struct inode *inode = file(15);
	__mark_inode_dirty(inode, IST_DIRTY_SYNC);
	// Set by hand to play a write-back that is under way; nothing else clears it, so the test
	// decides when it ends.
	inode->i_state_bits |= IST_SYNC;
	EXPECT_EQ(write_inode_now(inode, 0), 0);
	EXPECT_TRUE(fs.meta_of.empty()) << "the write-back under way does";

	struct task_struct *t = ktest_task_create("waiter", [&] { EXPECT_EQ(write_inode_now(inode, 1), 0); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "integrity waits for it";
	EXPECT_TRUE(fs.meta_of.empty());
	// The bit must be clear before the wake-up, since a woken waiter looks at it again and would
	// go back to sleep. Clearing it alone wakes nobody.
	inode->i_state_bits &= ~(unsigned long)IST_SYNC;
	wake_up_bit(&inode->i_state_bits, 7);
	ktest_task_finish(t);
	EXPECT_EQ(fs.meta_of, std::vector<unsigned long>{15});

	// What eviction waits for: the sync bit's clearing, not a wake-up alone.
	inode->i_state_bits |= IST_SYNC;
	t = ktest_task_create("evictor", [&] { inode_wait_writeback_done(inode); });
	ktest_run_tasks();
	wake_up_bit(&inode->i_state_bits, 7);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "still under write-back";
	inode->i_state_bits &= ~(unsigned long)IST_SYNC;
	wake_up_bit(&inode->i_state_bits, 7);
	ktest_task_finish(t);
}

TEST_F(fs_writeback, the_first_dirty_inode_wakes_the_flusher_after_the_period)
{
	// Any age counts as expired, so the time of the write depends on the flusher's period alone.
	dirty_expire_interval = 0;
	struct inode *inode = file(16);
	dirty_page(inode);
	EXPECT_TRUE(delayed_work_pending(&wb()->dwork));
	ktest_run_tasks();
	ktest_tick(dirty_writeback_interval - 1);
	ktest_run_tasks();
	EXPECT_TRUE(fs.pages_of.empty()) << "not at once";
	// The timer wheel may round the expiry up by a few ticks.
	ktest_tick(20);
	ktest_run_tasks();
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{16});
	EXPECT_FALSE(wb_has_dirty_io(wb()));
}

/* ---- The flusher and sync ------------------------------------------------------- */

TEST_F(fs_writeback, a_zero_period_stops_periodic_write_back_only)
{
	dirty_writeback_interval = 0;
	dirty_expire_interval = 0;
	struct inode *inode = file(17);
	dirty_page(inode);
	ktest_tick(20 * HZ);
	ktest_run_tasks();
	flush_now();
	EXPECT_TRUE(fs.pages_of.empty()) << "no periodic pass";

	down_read(&sb[0]->s_umount);
	// Queues the work and waits for the flusher to finish it, so the record can be checked without
	// running the tasks first.
	writeback_inodes_sb(sb[0], WB_REASON_FS_FREE_SPACE);
	up_read(&sb[0]->s_umount);
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{17}) << "explicit write-back";

	// Background: over a threshold of one page.
	struct inode *more = file(18);
	dirty_page(more);
	dirty_page(more, 1);
	dirty_page(more, 2);
	dirty_background_bytes = PAGE_SIZE;
	ASSERT_TRUE(wb_over_background_threshold(wb()));
	wb_kick_background(wb());
	ktest_run_tasks();
	EXPECT_EQ(fs.pages_of, (std::vector<unsigned long>{17, 18}));
	EXPECT_FALSE(wb_over_background_threshold(wb()));
}

TEST_F(fs_writeback, a_new_write_back_period_wakes_every_dirty_flusher)
{
	const struct ctl_table *entry = nullptr;
	for (auto &t : vm_page_writeback_sysctls)
		if (t.procname && !strcmp(t.procname, "dirty_writeback_centisecs"))
			entry = &t;
	ASSERT_NE(entry, nullptr);
	auto write = [&](const char *text) {
		char buf[16] = {};
		strscpy(buf, text, sizeof(buf));
		size_t len = strlen(buf);
		loff_t pos = 0;
		return entry->proc_handler(entry, 1, buf, &len, &pos);
	};
	dirty_page(file(19));
	EXPECT_EQ(write("0"), 0);
	EXPECT_FALSE(test_bit(WB_start_all, &wb()->state)) << "0 only stops the periodic passes";
	EXPECT_EQ(write("0"), 0);
	// From 0 to 700 the value changes to a period other than zero, and that makes the handler ask
	// for a start-all pass. The first write of 0 was a change as well and asked for nothing.
	EXPECT_EQ(write("700"), 0);
	EXPECT_EQ(dirty_writeback_interval, 700u);
	EXPECT_TRUE(test_bit(WB_start_all, &wb()->state));
	EXPECT_EQ(wb()->start_all_reason, (int)WB_REASON_PERIODIC);
	EXPECT_FALSE(test_bit(WB_start_all, &wb(1)->state)) << "a clean device is left alone";
	ktest_run_tasks();
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{19});
}

TEST_F(fs_writeback, background_write_back_stops_below_the_threshold)
{
	dirty_writeback_interval = 0;
	for (unsigned long ino = 20; ino < 28; ino++) {
		dirty_page(file(ino));
		ktest_tick(1);
	}
	ASSERT_EQ(bdi_set_min_share(sb[0]->s_bdi, 50), 0);
	// Eight dirty pages against four: the pass must write some and must leave some. Where exactly
	// it stops also depends on the device's share, so the checks below accept one to seven inodes.
	dirty_background_bytes = 4 * PAGE_SIZE;
	// Each inode takes longer than a pass may, so the threshold is looked
	// at after each.
	fs.during = [](struct inode *) { ktest_busy_ns(120ull * 1000 * 1000); };
	ASSERT_TRUE(wb_over_background_threshold(wb()));
	wb_kick_background(wb());
	ktest_run_tasks();
	EXPECT_FALSE(wb_over_background_threshold(wb()));
	EXPECT_GE(fs.pages_of.size(), 1u);
	EXPECT_LT(fs.pages_of.size(), 8u) << "stopped once under the threshold";
	EXPECT_EQ(fs.pages_of.front(), 20u) << "oldest first";
}

TEST_F(fs_writeback, background_write_back_gives_way_to_queued_work)
{
	dirty_writeback_interval = 0;
	for (unsigned long ino = 60; ino < 64; ino++) {
		dirty_page(file(ino));
		ktest_tick(1);
	}
	// Drops the reserve set up for the device. With it, the few pages left could fall under the
	// threshold and end the pass for a reason other than the queued work.
	ASSERT_EQ(bdi_set_min_share(sb[0]->s_bdi, 0), 0);
	dirty_background_bytes = PAGE_SIZE;
	struct task_struct *syncer = nullptr;
	fs.during = [&](struct inode *) {
		ktest_busy_ns(120ull * 1000 * 1000);
		if (syncer)
			return;
		// A writer asks for its super block while the pass runs.
		syncer = ktest_task_create("writer", [&] {
			down_read(&sb[0]->s_umount);
			writeback_inodes_sb(sb[0], WB_REASON_FS_FREE_SPACE);
			up_read(&sb[0]->s_umount);
		});
		// The callback runs in the flusher. Yielding lets the writer run until it has queued its
		// work and sleeps waiting for it, so the pass finds the list filled when it next looks.
		yield();
		ASSERT_FALSE(list_empty(&wb()->work_list)) << "queued while the pass runs";
	};
	wb_kick_background(wb());
	ktest_run_tasks();
	ASSERT_NE(syncer, nullptr);
	ktest_task_finish(syncer);
	ASSERT_EQ(fs.pages_of.size(), 4u);
	// 60 was taken by the background pass and 61 to 63 by the queued work. Had the pass gone on to
	// the end, all four would be true.
	EXPECT_EQ(fs.background, (std::vector<bool>{true, false, false, false}))
		<< "the queued work ran next and wrote the rest";
}

TEST_F(fs_writeback, sync_skips_inodes_dirtied_after_it_started)
{
	struct inode *a = file(30), *late = file(31);
	dirty_page(a);
	fs.during = [&](struct inode *inode) {
		if (inode != a)
			return;
		// 20 ms put the time stamp of late clearly after the start of the sync; with equal times
		// it could count as dirtied before.
		ktest_busy_ns(20ull * 1000 * 1000);
		dirty_page(late);
	};
	down_read(&sb[0]->s_umount);
	sync_inodes_sb(sb[0]);
	up_read(&sb[0]->s_umount);
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{30});
	EXPECT_TRUE(on(&wb()->b_dirty, late));
	EXPECT_TRUE(list_empty(&a->i_writeback_link));
}

TEST_F(fs_writeback, reclaim_wake_ups_leave_one_start_all_request)
{
	wb_wake_all_flushers(WB_REASON_VMSCAN);
	EXPECT_FALSE(test_bit(WB_start_all, &wb()->state)) << "a clean device is not asked";

	struct inode *inode = file(40);
	dirty_page(inode);
	bdi_wake_flushers(sb[0]->s_bdi, WB_REASON_VMSCAN);
	EXPECT_TRUE(test_bit(WB_start_all, &wb()->state));
	EXPECT_EQ(wb()->start_all_reason, (int)WB_REASON_VMSCAN);
	// The bit is already set, so this request joins the first one and its reason is dropped.
	wb_wake_all_flushers(WB_REASON_LAPTOP_TIMER);
	EXPECT_EQ(wb()->start_all_reason, (int)WB_REASON_VMSCAN) << "one request outstanding";
	EXPECT_FALSE(test_bit(WB_start_all, &wb(1)->state));

	ktest_run_tasks();
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{40});
	EXPECT_FALSE(test_bit(WB_start_all, &wb()->state));
}

TEST_F(fs_writeback, try_to_write_back_gives_up_on_a_held_umount_lock)
{
	struct inode *inode = file(41);
	dirty_page(inode);
	// The test's own task holds the lock for writing, so a call that waited for it would hang here
	// for good.
	down_write(&sb[0]->s_umount);
	try_to_writeback_inodes_sb(sb[0], WB_REASON_FS_FREE_SPACE);
	up_write(&sb[0]->s_umount);
	ktest_run_tasks();
	EXPECT_TRUE(fs.pages_of.empty());
	EXPECT_TRUE(list_empty(&wb()->work_list));

	try_to_writeback_inodes_sb(sb[0], WB_REASON_FS_FREE_SPACE);
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{41});
}

TEST_F(fs_writeback, sync_waits_for_write_back_started_before_it)
{
	struct inode *inode = file(42);
	struct folio *f = dirty_page(inode);
	fs.keep_in_flight = true;
	EXPECT_EQ(write_inode_now(inode, 0), 0);
	ASSERT_TRUE(page_flag_test(&f->page, PG_writeback));
	EXPECT_FALSE(inode->i_state_bits & IST_DIRTY_ALL) << "clean, pages in flight";

	struct task_struct *t = ktest_task_create("sync", [&] {
		down_read(&sb[0]->s_umount);
		sync_inodes_sb(sb[0]);
		up_read(&sb[0]->s_umount);
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	// Nothing is dirty any more, so this folio is the one thing the sync waits for; ending it lets
	// the task finish.
	folio_end_writeback(f);
	ktest_task_finish(t);
}

TEST_F(fs_writeback, a_blocked_inode_goes_back_to_b_dirty_instead_of_spinning)
{
	struct inode *blocked = file(43), *fine = file(44);
	dirty_page(blocked);
	ktest_tick(1);
	dirty_page(fine);
	fs.blocked = {43};
	// Time moves while writing: a second look at b_dirty finds nothing expired.
	fs.during = [](struct inode *) { ktest_busy_ns(20ull * 1000 * 1000); };
	down_read(&sb[0]->s_umount);
	writeback_inodes_sb(sb[0], WB_REASON_FS_FREE_SPACE);
	up_read(&sb[0]->s_umount);
	EXPECT_EQ(fs.pages_of, (std::vector<unsigned long>{43, 44}));
	EXPECT_TRUE(on(&wb()->b_dirty, blocked));
	// At the head it counts as newly dirtied. On b_io or b_more_io the same pass could pick it up
	// again at once, and 43 would appear more than once above.
	EXPECT_EQ(wb()->b_dirty.next, &blocked->i_writeback_link);
	EXPECT_TRUE(list_empty(&wb()->b_io));
	EXPECT_TRUE(list_empty(&wb()->b_more_io));
}

TEST_F(fs_writeback, work_for_a_shut_down_context_ends_at_once)
{
	struct inode *inode = file(45);
	dirty_page(inode);
	// The context is down while its inode is still dirty. Both calls below wait for their work to
	// be done, so that they return at all is part of what is tested.
	wb_quiesce(wb());
	down_read(&sb[0]->s_umount);
	writeback_inodes_sb(sb[0], WB_REASON_FS_FREE_SPACE);
	sync_inodes_sb(sb[0]);
	up_read(&sb[0]->s_umount);
	EXPECT_TRUE(fs.pages_of.empty());
	EXPECT_TRUE(list_empty(&wb()->work_list));
}

TEST_F(fs_writeback, one_sync_writes_only_its_own_super_block)
{
	// Both inodes are dirty, on devices of their own; syncing the second must leave a in its
	// place.
	struct inode *a = file(50, 0), *b = file(51, 1);
	dirty_page(a);
	dirty_page(b);
	down_read(&sb[1]->s_umount);
	sync_inodes_sb(sb[1]);
	up_read(&sb[1]->s_umount);
	EXPECT_EQ(fs.pages_of, std::vector<unsigned long>{51});
	EXPECT_TRUE(on(&wb(0)->b_dirty, a));
}
