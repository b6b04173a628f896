/*
 * Write-back of dirty folios (mm/page-writeback.cpp): the request record
 * every write of dirty pages takes, the generic walk over a mapping's dirty
 * folios, the folio dirty and write-back transitions with their waits, the
 * write-back domains and the devices' shares of the dirty threshold.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/timer.h>
#include <zelvo/flex_proportions.h>

struct folio;
struct page;
struct bio;
struct address_space;
struct bdi_writeback;
struct backing_dev_info;
struct swap_iocb;

enum writeback_sync_modes {
	/* Write what is convenient; skip folios already under write-back. */
	WB_SYNC_NONE,
	/* Data integrity: wait for write-back in flight, write every tagged folio. */
	WB_SYNC_ALL,
};

/* Flag bits of writeback_control.flags, from the most significant bit down. */
/* From periodic (expiry-driven) write-back. */
#define WBC_PERIODIC (1U << 31)
/* From background write-back. */
#define WBC_BACKGROUND (1U << 30)
/* Tag the dirty pages for writing before the walk, even without integrity mode. */
#define WBC_TAG_FIRST (1U << 29)
/* Issued by page reclaim. */
#define WBC_FOR_RECLAIM (1U << 28)
/* Ignore the range: go on from the mapping's write-back index and wrap. */
#define WBC_CYCLIC (1U << 27)
/* Part of sync's integrity write-back of a whole file system. */
#define WBC_FOR_SYNC (1U << 26)
/* The inode has just dropped its file-system-cache pinning state. */
#define WBC_UNPINNED (1U << 25)
/* The written bytes do not count toward cgroup ownership. */
#define WBC_NO_CGROUP_OWNER (1U << 24)
/* The block layer issues the I/O from the owning cgroup's context. */
#define WBC_PUNT_TO_CGROUP (1U << 23)

/* Everything, as a page budget. */
#define WBC_ALL_PAGES 0x7fffffffL

/* One request to write dirty file data back; on the caller's stack. */
struct writeback_control {
	/* Budget in pages; each written folio takes its page count. May go negative. */
	long nr_to_write;
	/* Pages not written and dirtied again. */
	long pages_skipped;
	/* Bytes from range_start to range_end inclusive; LLONG_MAX is the end of the file. */
	loff_t range_start;
	loff_t range_end;
	enum writeback_sync_modes sync_mode;
	unsigned int flags;
	/* The swap writer's batch, or null. */
	struct swap_iocb **swap_plug;
	/* The context the request runs under, or null. */
	struct bdi_writeback *wb;
	struct inode *inode;
	/* Cgroup ownership bookkeeping of the inode being written. */
	int wb_id;
	int wb_lcand_id;
	int wb_tcand_id;
	size_t wb_bytes;
	size_t wb_lcand_bytes;
	size_t wb_tcand_bytes;
};

/*
 * From a writepage callback: the folio is still locked and is to stay
 * active; the walk unlocks it and counts the call a success.
 */
#define WRITEPAGE_KEEP_ACTIVE 0x80000

/* Called for each folio write_cache_pages cleaned for I/O; owns the folio lock. */
typedef int (*writepage_t)(struct folio *folio, struct writeback_control *wbc, void *data);

/* Hands the request to the mapping's file system: 0 or the first error. */
int write_mapping_pages(struct address_space *mapping, struct writeback_control *wbc);
/* Walks the mapping's dirty folios and calls writepage on each: 0 or an error. */
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data);
/* Sets the to-write mark on every dirty slot from start to end. */
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end);
/* write_mapping_pages's callback: the mapping's writepage, recording a failure in it. */
int writepage_adapter(struct folio *folio, struct writeback_control *wbc, void *mapping);

/* Sleeps until write-back of the folio ended. */
void folio_wait_writeback(struct folio *folio);
/* The same, ending early with -EINTR on a fatal signal. */
int folio_wait_writeback_killable(struct folio *folio);
/* Ends write-back of the folio and wakes its waiters. */
void folio_end_writeback(struct folio *folio);
/* Clears the dirty state before a write; false when the folio was already clean. */
bool folio_clear_dirty_for_io(struct folio *folio);
/* For a writepage that declines: dirty again, counted as skipped, not as new dirtying. */
bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio);
/* For truncation: drops the dirty state and its counts without writing. */
void __folio_cancel_dirty(struct folio *folio);
/* Marks the dirty folio's slot and counts it, unless it left the mapping meanwhile. */
void folio_tag_dirty_in_mapping(struct folio *folio, struct address_space *mapping, bool warn);
/* Counts one page written for a context outside the page cache. */
void wb_writeout_inc(struct bdi_writeback *wb);
/* Asks the mapping to drop the folio's private data; true when none remains. */
bool filemap_release_folio(struct folio *folio, gfp_t gfp);

/*
 * Write-back domains (mm/page-writeback.cpp): the memory the dirty limits
 * apply to, with the completion proportion that shares them out.
 */
struct writeback_domain {
	spinlock_t lock;
	struct prop_global completions;
	/* Ages the completion fractions while completions keep coming. */
	struct timer_list period_timer;
	/* When the current aging period ends; 0 while aging is stopped. */
	unsigned long period_time;
	unsigned long dirty_limit_tstamp;
	unsigned long dirty_limit;
};
extern struct writeback_domain global_wb_domain;
int wb_domain_setup(struct writeback_domain *dom, gfp_t gfp);
void wb_domain_teardown(struct writeback_domain *dom);

/*
 * One computation of the dirty limits of a domain, on the caller's stack:
 * the global one, or a memory cgroup's (with gdtc pointing to the global
 * one). Counts are in pages.
 */
struct dirty_limit_state {
	struct writeback_domain *dom;
	struct dirty_limit_state *gdtc;
	struct bdi_writeback *wb;
	/* The context's half of the domain's completion proportion. */
	struct prop_local *wb_completions;
	unsigned long avail;
	unsigned long dirty;
	unsigned long thresh;
	unsigned long bg_thresh;
	unsigned long wb_dirty;
	unsigned long wb_thresh;
	unsigned long wb_bg_thresh;
	/* Throttle strength, 1024 = 1.0. */
	unsigned long pos_ratio;
};

/* The settings under /proc/sys/vm. */
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
/* "dirty_writeback_centisecs": the flusher's period, in hundredths of a second. */
extern unsigned int dirty_writeback_interval;
/* "dirty_expire_centisecs": age in hundredths of a second at which dirty data is written. */
extern unsigned int dirty_expire_interval;
/* Jiffies of device idleness after which laptop mode writes back; 0 is off. */
extern int laptop_mode;

/* Pages of memory that could hold dirty data (never 0). */
unsigned long global_dirtyable_memory(void);
/* Fills the state's dirty and background thresholds from its dirtyable pages. */
void compute_dirty_limits(struct dirty_limit_state *dtc);
/* The global domain's background and dirty thresholds, in pages. */
void compute_global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
/* Recomputes the global hard limit and the batch a task dirties between throttle passes. */
void set_dirty_ratelimit_pages(void);
struct pglist_data;
/* Whether the node's dirty and write-back pages are within its share of the dirty limit. */
bool node_dirty_within_limit(struct pglist_data *pgdat);
/* The context's share of the state's dirty threshold, in pages. */
unsigned long wb_share_of_threshold(struct dirty_limit_state *dtc);
/* The context's share of threshold thresh in the global domain. */
unsigned long wb_calc_threshold(struct bdi_writeback *wb, unsigned long thresh);
/* Fills the context's threshold, background threshold and dirty pages in the state. */
void wb_fill_dirty_limits(struct dirty_limit_state *dtc);
/* Whether background write-back of the context has to go on. */
bool wb_over_background_threshold(struct bdi_writeback *wb);
/* Moves the domain's hard limit toward the state's threshold (at most every 20 jiffies). */
void domain_follow_dirty_limit(struct dirty_limit_state *dtc, unsigned long now);

/* Device shares of the dirty threshold: 0 or -EINVAL. */
int bdi_set_min_share(struct backing_dev_info *bdi, unsigned int percent);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int percent);
int bdi_set_min_share_fine(struct backing_dev_info *bdi, unsigned int millionths);
int bdi_set_max_share_fine(struct backing_dev_info *bdi, unsigned int millionths);
int bdi_set_min_share_bytes(struct backing_dev_info *bdi, u64 bytes);
int bdi_set_max_share_bytes(struct backing_dev_info *bdi, u64 bytes);
int bdi_set_strict(struct backing_dev_info *bdi, unsigned int strict);
u64 bdi_min_share_bytes(struct backing_dev_info *bdi);
u64 bdi_max_share_bytes(struct backing_dev_info *bdi);

/*
 * Dirty throttling: called after pages were dirtied through mapping, holds
 * the writer back while its device is over its dirty limits. With
 * BDP_ASYNC it never sleeps and answers -EAGAIN where it would have.
 */
#define BDP_ASYNC 0x0001
int balance_dirty_pages_ratelimited_flags(struct address_space *mapping, unsigned int flags);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
/* The throttle loop for a task that dirtied pages_dirtied pages: 0 or -EAGAIN. */
int throttle_dirtier(struct bdi_writeback *wb, unsigned long pages_dirtied, unsigned int flags);
/* Fills the state's position ratio. */
void wb_compute_position_ratio(struct dirty_limit_state *dtc);
/* The write-bandwidth estimator; with update also the rate limits (mdtc may be null). */
void wb_estimate_bandwidth(struct dirty_limit_state *gdtc, struct dirty_limit_state *mdtc, bool update);
/* The estimator without rate-limit update. */
void wb_refresh_bandwidth(struct bdi_writeback *wb);
/* Pages a task may dirty between throttle passes while nothing is over a limit. */
extern unsigned long ratelimit_pages;

/* Laptop mode: an I/O completion re-arms the device's flush timer; sync stops them all. */
void laptop_note_io_completion(struct backing_dev_info *bdi);
void laptop_cancel_timers(void);
void laptop_flush_timer_fn(struct timer_list *t);

/* Starts background write-back of the context (fs/fs-writeback.cpp). */
void wb_kick_background(struct bdi_writeback *wb);

/* The write-back start-up of the page cache. */
void page_writeback_init(void);


/*
 * Inode write-back (fs/fs-writeback.cpp): dirty inodes on their context's
 * lists, each context's flusher, and the sync of a super block.
 */
struct inode;
struct super_block;
struct work_struct;
struct ctl_table;

/* Why write-back was asked for; carried by work items and start-all requests. */
enum wb_reason {
	WB_REASON_BACKGROUND,
	WB_REASON_VMSCAN,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_RESCUER,
	WB_REASON_FOREIGN_FLUSH,
};

/* Marks the inode dirty with IST_ dirty bits (0x1, 0x2, 0x4 or 0x800 alone). */
void __mark_inode_dirty(struct inode *inode, int flags);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, 0x7); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, 0x1); }
/* Writes the inode's pages and metadata now (sync: integrity, waiting): 0 or the first error. */
int write_inode_now(struct inode *inode, int sync);
/* Writes only the inode's metadata: 0 or the file system's error. */
int sync_inode_metadata(struct inode *inode, int wait);
/* The body of both: skips, or writes and requeues the inode. */
int writeback_one_inode(struct inode *inode, struct writeback_control *wbc);
/* One inode's pages, then its metadata; the caller set IST_SYNC. */
int write_inode_pages_and_meta(struct inode *inode, struct writeback_control *wbc);
/* Takes the inode off its write-back lists (eviction). */
void inode_io_list_del(struct inode *inode);
/* Waits until write-back of the inode (IST_SYNC) has ended. */
void inode_wait_writeback_done(struct inode *inode);
/* With wb's list lock held: drops it and sleeps once while the inode is under write-back. */
void inode_sleep_until_synced(struct inode *inode, struct bdi_writeback *wb);
/* A super block going away: waits until no inode switch between contexts is in flight. */
void cgwb_umount_drain(void);
/* The inode's pages went under write-back (came out of it): onto (off) its super block's list. */
void sb_add_writeback_inode(struct super_block *sb, struct inode *inode);
void sb_del_writeback_inode(struct super_block *sb, struct inode *inode);

/* List moves; the context's list lock held. The first returns true when the context became dirty. */
bool inode_move_to_wb_list(struct inode *inode, struct bdi_writeback *wb, struct list_head *head);
void inode_redirty_tail(struct inode *inode, struct bdi_writeback *wb);
void inode_requeue_more_io(struct inode *inode, struct bdi_writeback *wb);
void inode_park_clean(struct inode *inode, struct bdi_writeback *wb);
/* The inode's current context with its list lock taken; null when it has none. */
struct bdi_writeback *inode_lock_wb_list(struct inode *inode);

/*
 * Cgroup ownership of the inode being written: the request runs under the
 * inode's context, counts whose pages it writes, and on detach an inode
 * written mostly for another memory cgroup moves to that cgroup's context.
 */
void wbc_attach_and_unlock_inode(struct writeback_control *wbc, struct inode *inode);
void wbc_detach_inode(struct writeback_control *wbc);
/* Counts bytes of the page submitted by the request towards its cgroup's share of the inode. */
void wbc_account_cgroup_owner(struct writeback_control *wbc, struct page *page, size_t bytes);
/* Attributes a write-back bio to the block cgroup of the request's context. */
void wbc_associate_bio(struct writeback_control *wbc, struct bio *bio);

/* A requester waiting for the work items it queued: the count starts at 1 for the waiter. */
struct wb_done_group {
	atomic_t cnt;
	struct wait_queue_head *waitq;
};
/* Moves clean and time-stamp-only inodes of a retired context on; true when more are left. */
bool cgwb_drain_retired(struct bdi_writeback *wb);
/* Write-back of a memory cgroup's dirty pages on a device, by ids: 0, -ENOENT or -ENOMEM. */
int wb_start_foreign_by_id(u64 bdi_id, int memcg_id, enum wb_reason reason, struct wb_done_group *done);
/* The "inode_switch_wbs" workqueue (fs level). */
int cgroup_writeback_init(void);

/* The function of every context's flusher work. */
void wb_flusher_fn(struct work_struct *work);
/* Asks each dirty context of the device (of every device) to write everything. */
void bdi_wake_flushers(struct backing_dev_info *bdi, enum wb_reason reason);
void wb_wake_all_flushers(enum wb_reason reason);
/* Writes inodes of sb, waiting until the flushers did; s_umount held. */
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
/* The same unless s_umount is taken, skipping busy flushers. */
void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
/* Integrity write-back of all inodes of sb, then waits for all its pages under write-back. */
void sync_inodes_sb(struct super_block *sb);

/* "dirty_writeback_centisecs": a new nonzero period wakes every flusher. */
int dirty_writeback_centisecs_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);
/* The time-stamp flush's start-up (device level). */
int start_dirtytime_writeback(void);
