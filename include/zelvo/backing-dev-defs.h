/*
 * The records of backing devices and their write-back contexts
 * (mm/backing-dev.cpp). A device stands for the storage behind a set of
 * mappings; each of its contexts owns the dirty-inode lists, the page
 * counters and bandwidth estimates and the flusher's work of one group of
 * inodes. Every device embeds its root context.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/kref.h>
#include <zelvo/rbtree.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>
#include <zelvo/timer.h>
#include <zelvo/radix-tree.h>
#include <zelvo/flex_proportions.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/atomic.h>

struct backing_dev_info;
struct device;
struct dentry;
struct cgroup_subsys_state;

/* Bits of bdi_writeback.state. */
enum wb_state {
	/* Work may be queued. */
	WB_registered,
	/* The flusher is executing this context. */
	WB_writeback_running,
	/* Some inode is on b_dirty, b_io or b_more_io. */
	WB_has_dirty_io,
	/* A request to write everything is queued. */
	WB_start_all,
};

/* The page counters of a context, in pages. */
enum wb_stat_item {
	WB_RECLAIMABLE,
	WB_WRITEBACK,
	WB_DIRTIED,
	WB_WRITTEN,
	NR_WB_STAT_ITEMS,
};

/* Rates start here (pages per second) until measured. */
#define INIT_BW 25600

struct bdi_writeback {
	struct backing_dev_info *bdi;
	unsigned long state;
	/* Jiffies of the last periodic write-back pass. */
	unsigned long last_old_flush;
	/* Dirtied inodes; the flusher takes them from the tail end. */
	struct list_head b_dirty;
	struct list_head b_io;
	struct list_head b_more_io;
	/* Inodes with only their time stamps dirty. */
	struct list_head b_dirty_time;
	/* Protects the four lists. */
	spinlock_t list_lock;
	/* Mappings of this context with folios under write-back. */
	atomic_t writeback_inodes;
	/* Changed with interrupts off: write-back ends in interrupt context. */
	s64 stat[NR_WB_STAT_ITEMS];
	unsigned long bw_time_stamp;
	unsigned long dirtied_stamp;
	unsigned long written_stamp;
	unsigned long write_bandwidth;
	unsigned long avg_write_bandwidth;
	unsigned long dirty_ratelimit;
	unsigned long balanced_dirty_ratelimit;
	/* This context's half of the global domain's completion proportion. */
	struct prop_local completions;
	int dirty_exceeded;
	int start_all_reason;
	/* Taken with interrupts disabled; guards work_list and the queuing decisions. */
	spinlock_t work_lock;
	struct list_head work_list;
	struct delayed_work dwork;
	struct delayed_work bw_dwork;
	/* In the device's wb_list. */
	struct list_head bdi_node;
	/* Counts cgroup contexts only; the root context is never counted. */
	struct percpu_ref refcnt;
	struct prop_local memcg_completions;
	struct cgroup_subsys_state *memcg_css;
	struct cgroup_subsys_state *blkcg_css;
	struct list_head memcg_node;
	struct list_head blkcg_node;
	/* Clean inodes attached to this cgroup context. */
	struct list_head b_owned;
	/* In the global list of retired contexts. */
	struct list_head offline_node;
	union {
		struct work_struct release_work;
		struct callback_head rcu;
	};
};

struct backing_dev_info {
	u64 id;
	/* In the id tree of registered devices. */
	struct rb_node rb_node;
	/* In the list of registered devices, walked under RCU. */
	struct list_head bdi_list;
	unsigned long ra_pages;
	unsigned long io_pages;
	struct kref refcnt;
	unsigned int capabilities;
	/* Millionths of the dirty threshold reserved for, and allowed to, this device. */
	unsigned int min_ratio;
	unsigned int max_ratio;
	/* Cap of the device's completion fraction, in 1024ths. */
	unsigned int max_prop_frac;
	/* Sum of the average bandwidths of the contexts with dirty I/O. */
	atomic_long_t tot_write_bandwidth;
	/* Jiffies when the dirty throttle last put a task to sleep on this device. */
	unsigned long last_bdp_sleep;
	struct bdi_writeback wb;
	/* All contexts of the device, the root first (RCU). */
	struct list_head wb_list;
	/* Memory-cgroup id to context. */
	struct radix_tree_root cgwb_tree;
	struct mutex cgwb_release_mutex;
	struct rw_semaphore wb_switch_rwsem;
	wait_queue_head_t wb_waitq;
	/* The class device; null until registered. */
	struct device *dev;
	char dev_name[64];
	/* Held while this device names it as owner. */
	struct device *owner;
	struct timer_list laptop_mode_wb_timer;
	struct dentry *debug_dir;
};
