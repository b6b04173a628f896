// Test image: the page cache on the running system. Folios are created in
// a mapping's index and counted; a second thread sleeps on a folio's lock
// in the wait table and gets it when the holder lets go; write-back of a
// folio ends in a timer interrupt and wakes the thread waiting for it;
// the LRU batches put the folios on their list, and truncation empties
// the index again.
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/swap.h>
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktime.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/vmstat.h>

#include "image_thread.h"

static struct address_space test_mapping;
static struct folio *test_folio;
static DECLARE_COMPLETION(waiter_done);
static bool waiter_owned;
static bool ended_in_irq;

static int lock_waiter(void *)
{
	folio_lock(test_folio);
	waiter_owned = true;
	folio_unlock(test_folio);
	complete(&waiter_done);
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

static enum hrtimer_restart end_writeback_timer(struct hrtimer *)
{
	ended_in_irq = in_hardirq();
	folio_end_writeback(test_folio);
	return HRTIMER_NORESTART;
}

static int pagecache_tests(void)
{
	address_space_init_once(&test_mapping);
	init_rwsem(&test_mapping.invalidate_lock);
	test_mapping.a_ops = &empty_aops;
	long before = global_node_page_state(NR_FILE_PAGES);

	unsigned int made = 0;
	for (unsigned long index = 0; index < 20; index++) {
		struct folio *f = __filemap_get_folio(&test_mapping, index, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		if (IS_ERR(f))
			break;
		folio_unlock(f);
		put_page(&f->page);
		made++;
	}
	pr_info("test pagecache: %u folios created, %lu cached, nr_file_pages +%ld\n", made, test_mapping.nrpages,
		global_node_page_state(NR_FILE_PAGES) - before);

	// A second thread sleeps in the wait table until the lock is let go.
	test_folio = __filemap_get_folio(&test_mapping, 7, FGP_LOCK, 0);
	BUG_ON(IS_ERR(test_folio));
	BUG_ON(kernel_thread_fork(lock_waiter, nullptr, "folio-waiter", DUP_FS | DUP_FILES) < 0);
	schedule_timeout_uninterruptible(2);
	bool queued = page_flag_test(&test_folio->page, PG_waiters) && !waiter_owned;
	folio_unlock(test_folio);
	wait_for_completion(&waiter_done);
	pr_info("test pagecache: lock waiter %s, then owned the lock: %s\n", queued ? "queued" : "not queued",
		waiter_owned ? "yes" : "no");

	// Write-back ends in a timer interrupt while this thread waits for it.
	folio_lock(test_folio);
	__folio_start_writeback(test_folio, false);
	folio_unlock(test_folio);
	static struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	timer.function = end_writeback_timer;
	hrtimer_start(&timer, ns_to_ktime(5000000), HRTIMER_MODE_REL_HARD);
	folio_wait_writeback(test_folio);
	pr_info("test pagecache: write-back ended %s, waiter woke, mark %s\n",
		ended_in_irq ? "in an interrupt" : "in a task",
		xa_get_mark(&test_mapping.i_pages, 7, PAGECACHE_TAG_WRITEBACK) ? "still set" : "cleared");
	put_page(&test_folio->page);

	lru_drain_local();
	unsigned long listed = 0;
	for (unsigned long index = 0; index < 20; index++) {
		struct folio *f = (struct folio *)xa_load(&test_mapping.i_pages, index);
		if (f && page_flag_test(&f->page, PG_lru))
			listed++;
	}
	truncate_inode_pages(&test_mapping, 0);
	pr_info("test pagecache: %lu on the LRU, truncated: %lu cached, nr_file_pages +%ld\n", listed,
		test_mapping.nrpages, global_node_page_state(NR_FILE_PAGES) - before);
	return 0;
}

static int pagecache_test_start(void)
{
	image_run_in_thread("pagecache", pagecache_tests);
	return 0;
}
late_initcall(pagecache_test_start);
