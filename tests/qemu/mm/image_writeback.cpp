// Test image: write-back accounting on the running system. A backing
// device registers after the start-up made its class and workqueues; the
// folios of an inode on it are dirtied and counted; a write-back request
// walks them into a writepage that starts their write-back, and a timer
// interrupt ends it; the counters and the super block's list follow, and
// unregistering shuts the device's context down.
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/pagemap.h>
#include <zelvo/fs.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktime.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/vmstat.h>
#include <limits.h>

#include "image_thread.h"

// Drives a registered device, a hand-built inode and its mapping through dirtying, write-back and
// completion. writeback_tests fills the mapping with dirty folios and asks for write-back;
// test_writepage then leaves each folio it gets under write-back and records it in in_flight. The
// timer callback later completes those recorded folios while the task sleeps on them. The two
// share in_flight and nr_in_flight without a lock, which works because the timer starts only after
// the request has returned.
#define TEST_FOLIOS 8

static const struct super_operations test_sops = {};
static struct super_block test_sb;
static struct inode test_inode;
static struct folio *in_flight[TEST_FOLIOS];
static unsigned int nr_in_flight;
// Both flags start true and can only turn false, so one bad folio or timer run stays visible in
// the final report.
static bool in_order = true;
static bool ended_in_irq = true;

static int test_writepage(struct page *page, struct writeback_control *)
{
	struct folio *folio = page_folio(page);

	// nr_in_flight doubles as the next expected index: the first folio must have index 0, the
	// eighth index 7.
	if (page->index != nr_in_flight)
		in_order = false;
	// Write-back starts before the unlock, so whoever takes the folio lock next already finds it
	// under write-back.
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	in_flight[nr_in_flight++] = folio;
	return 0;
}

static const struct address_space_operations test_aops = {
	.writepage = test_writepage,
	.dirty_folio = filemap_dirty_folio,
};

static enum hrtimer_restart end_writeback_timer(struct hrtimer *)
{
	ended_in_irq = ended_in_irq && in_hardirq();
	for (unsigned int i = 0; i < nr_in_flight; i++)
		folio_end_writeback(in_flight[i]);
	return HRTIMER_NORESTART;
}

static int writeback_tests(void)
{
	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);
	BUG_ON(!bdi);
	int err = bdi_register(bdi, "wbtest");
	pr_info("test writeback: device %s registered (%d), capabilities %#x, context %s\n", bdi_dev_name(bdi), err,
		bdi->capabilities, test_bit(WB_registered, &bdi->wb.state) ? "registered" : "not registered");

	// An inode of a super block that is not active, so it never goes idle.
	test_sb.s_op = &test_sops;
	test_sb.s_bdi = bdi;
	INIT_LIST_HEAD(&test_sb.s_inodes_wb);
	test_inode.i_super = &test_sb;
	INIT_LIST_HEAD(&test_inode.i_wb_wait_link);
	// No inode allocator ran for this static inode, so its count, list heads and mapping are set
	// up by hand before the first folio goes in.
	atomic_set(&test_inode.i_count, 1);
	struct address_space *m = &test_inode.i_own_map;
	address_space_init_once(m);
	init_rwsem(&m->invalidate_lock);
	m->host = &test_inode;
	m->a_ops = &test_aops;
	m->gfp_mask = GFP_KERNEL;
	test_inode.i_map = m;

	// Both counters are system-wide, so the reports print differences from these starting values.
	long dirty = global_node_page_state(NR_FILE_DIRTY), written = global_node_page_state(NR_WRITTEN);
	for (unsigned long index = 0; index < TEST_FOLIOS; index++) {
		struct folio *f = __filemap_get_folio(m, index, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		BUG_ON(IS_ERR(f));
		// Nothing reads these folios in, so the flag is set by hand before they are dirtied.
		page_flag_set(&f->page, PG_uptodate);
		folio_mark_dirty(f);
		folio_unlock(f);
		// Drops only the reference the lookup returned; the page cache holds its own until the
		// truncation.
		put_page(&f->page);
	}
	pr_info("test writeback: dirtied %d folios: nr_dirty +%ld, context reclaimable %lld\n", TEST_FOLIOS,
		global_node_page_state(NR_FILE_DIRTY) - dirty, wb_stat(&bdi->wb, WB_RECLAIMABLE));

	struct writeback_control wbc = {};
	wbc.nr_to_write = WBC_ALL_PAGES;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = WB_SYNC_ALL;
	err = write_mapping_pages(m, &wbc);
	// Sampled before the timer is started, since ending the write-back is what takes the inode off
	// the list.
	bool listed = !list_empty(&test_inode.i_wb_wait_link);
	static struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	timer.function = end_writeback_timer;
	// Fires after 5,000,000 ns, or 5 ms, and the hard mode has the callback run in the interrupt
	// itself.
	hrtimer_start(&timer, ns_to_ktime(5000000), HRTIMER_MODE_REL_HARD);
	for (unsigned int i = 0; i < nr_in_flight; i++)
		folio_wait_writeback(in_flight[i]);
	pr_info("test writeback: request (%d) wrote %u folios %s, inode %s the write-back list\n", err,
		nr_in_flight, in_order ? "in index order" : "out of order", listed ? "was on" : "was not on");
	pr_info("test writeback: ended %s: nr_dirty +%ld, nr_written +%ld, context written %lld, inode %s\n",
		ended_in_irq ? "in an interrupt" : "in a task", global_node_page_state(NR_FILE_DIRTY) - dirty,
		global_node_page_state(NR_WRITTEN) - written, wb_stat(&bdi->wb, WB_WRITTEN),
		list_empty(&test_inode.i_wb_wait_link) ? "off the list" : "still listed");

	// The folios leave the mapping before their device is unregistered.
	truncate_inode_pages(m, 0);
	bdi_unregister(bdi);
	pr_info("test writeback: unregistered: %s, context %s\n", bdi_dev_name(bdi),
		test_bit(WB_registered, &bdi->wb.state) ? "registered" : "shut down");
	// The static super block outlives the device, so its pointer is moved away before the last use
	// of bdi here drops the reference.
	test_sb.s_bdi = &noop_backing_dev_info;
	bdi_put(bdi);
	return 0;
}

static int writeback_test_start(void)
{
	image_run_in_thread("writeback", writeback_tests);
	return 0;
}
late_initcall(writeback_test_start);
