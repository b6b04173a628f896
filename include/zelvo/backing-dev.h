/*
 * Backing devices and their write-back contexts (mm/backing-dev.cpp):
 * allocation, registration under a name with a 64-bit id, shutdown and
 * release; the no-op device of instances without storage; the waking of a
 * context's flusher.
 */
#pragma once

#include <zelvo/backing-dev-defs.h>
#include <zelvo/irqflags.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/percpu-refcount.h>
#include <stdarg.h>

struct inode;
struct workqueue_struct;
struct folio;
struct kobject;

/* Capabilities. */
/* The device's pages are written back and accounted as dirty at all. */
#define BDI_CAP_WRITEBACK 0x1
/* Per-context write-back and completion counting. */
#define BDI_CAP_WRITEBACK_ACCT 0x2
#define BDI_CAP_STRICTLIMIT 0x4

/* Ratios are kept in millionths of the dirty threshold. */
#define BDI_RATIO_SCALE 10000
#define BDI_RATIO_MAX (100 * BDI_RATIO_SCALE)

extern struct backing_dev_info noop_backing_dev_info;
/* Runs every context's flusher: unbound, with a rescuer. */
extern struct workqueue_struct *bdi_wq;
/* Releases retired cgroup contexts. */
extern struct workqueue_struct *cgwb_release_wq;
/* The "bdi" class of registered devices. */
extern struct device_class bdi_class;
/* Guards the registered devices and their share settings; taken with bottom halves disabled. */
extern spinlock_t bdi_lock;
/* The registered devices, in registration order; walked under RCU. */
extern struct list_head bdi_list;
struct seq_file;
/* The debugfs "stats" record of the device in the file's private data. */
int bdi_debug_stats_show(struct seq_file *m, void *v);

struct backing_dev_info *bdi_alloc(int node_id);
/* Sets up a device record in place: 0 or -ENOMEM. */
int bdi_setup(struct backing_dev_info *bdi);
/* Sets up the no-op device once: 0 or -ENOMEM. */
int noop_backing_dev_init(void);
__attribute__((format(printf, 2, 3))) int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...);
int bdi_register_formatted(struct backing_dev_info *bdi, const char *fmt, va_list args);
/* Records owner and holds a reference on it until unregistration. */
void bdi_set_owner_device(struct backing_dev_info *bdi, struct device *owner);
void bdi_unregister(struct backing_dev_info *bdi);
static inline struct backing_dev_info *bdi_get(struct backing_dev_info *bdi)
{
	kref_get(&bdi->refcnt);
	return bdi;
}
void bdi_put(struct backing_dev_info *bdi);
/* The registered device with that id, referenced; null if none. */
struct backing_dev_info *bdi_find_by_id(u64 id);
/* The device behind an inode's pages: its super block's, or the no-op device. */
struct backing_dev_info *inode_to_bdi(struct inode *inode);
/* The registered name, or "(unknown)". */
const char *bdi_dev_name(const struct backing_dev_info *bdi);

/* Sets up a context of bdi: 0 or -ENOMEM. */
int wb_setup(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp);
void wb_teardown(struct bdi_writeback *wb);
/* Shuts the context down: no work is queued and none runs afterwards. Idempotent. */
void wb_quiesce(struct bdi_writeback *wb);
/* Runs the context's flusher now, if it is registered. */
void wb_wake(struct bdi_writeback *wb);
/* Runs it after the write-back interval, without shortening a pending delay. */
void wb_wake_delayed(struct bdi_writeback *wb);

static inline bool wb_has_dirty_io(struct bdi_writeback *wb)
{
	return __atomic_load_n(&wb->state, __ATOMIC_RELAXED) & (1UL << WB_has_dirty_io);
}

/* Whether the context's flusher is writing right now. */
static inline bool writeback_in_progress(struct bdi_writeback *wb)
{
	return __atomic_load_n(&wb->state, __ATOMIC_RELAXED) & (1UL << WB_writeback_running);
}

/* Counter changes of a context; safe against write-back end in an interrupt. */
static inline void __wb_stat_mod(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
	wb->stat[item] += amount;
}
static inline void wb_stat_mod(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
	unsigned long flags;
	local_irq_save(flags);
	__wb_stat_mod(wb, item, amount);
	local_irq_restore(flags);
}
static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	s64 v = wb->stat[item];
	local_irq_restore(flags);
	return v;
}

static inline bool bdi_cap_writeback(const struct backing_dev_info *bdi)
{
	return bdi->capabilities & BDI_CAP_WRITEBACK;
}
static inline bool bdi_cap_writeback_acct(const struct backing_dev_info *bdi)
{
	return bdi->capabilities & BDI_CAP_WRITEBACK_ACCT;
}

/*
 * The context of an inode's pages: attached on first use, to the context
 * of the folio's (or else the current task's) memory cgroup when cgroup
 * write-back applies to the inode, else to the device's root context.
 */
void __inode_attach_wb(struct inode *inode, struct folio *folio);
struct bdi_writeback *inode_to_wb(const struct inode *inode);
/* Drops the inode's context when it is freed. */
void inode_detach_wb(struct inode *inode);
/* Whether the inode's pages are written under per-memory-cgroup contexts. */
bool inode_cgwb_enabled(struct inode *inode);

/* References of cgroup contexts; the root context is never counted. */
static inline bool wb_is_root(const struct bdi_writeback *wb) { return wb == &wb->bdi->wb; }
static inline void wb_get(struct bdi_writeback *wb)
{
	if (!wb_is_root(wb))
		percpu_ref_get(&wb->refcnt);
}
static inline void wb_put_many(struct bdi_writeback *wb, unsigned long nr)
{
	if (!wb_is_root(wb))
		percpu_ref_put_many(&wb->refcnt, nr);
}
static inline void wb_put(struct bdi_writeback *wb) { wb_put_many(wb, 1); }
/* A reference unless the context was retired. */
static inline bool wb_tryget(struct bdi_writeback *wb)
{
	return wb_is_root(wb) || percpu_ref_tryget_live(&wb->refcnt);
}

struct cgroup_subsys_state;
struct mem_cgroup;
/* The context of a memory cgroup on the device, referenced, or null (root: the root context). */
struct bdi_writeback *cgwb_lookup(struct backing_dev_info *bdi, struct cgroup_subsys_state *memcg_css);
/* The same, made when missing; null when it cannot be made. */
struct bdi_writeback *cgwb_get_or_create(struct backing_dev_info *bdi, struct cgroup_subsys_state *memcg_css,
					 gfp_t gfp);
/* The same for the current task's memory cgroup. */
struct bdi_writeback *cgwb_get_or_create_current(struct backing_dev_info *bdi, gfp_t gfp);
/* Retire the contexts of a cgroup going offline; no new ones are made for it. */
void wb_memcg_going_offline(struct mem_cgroup *memcg);
void wb_blkcg_going_offline(struct cgroup_subsys_state *blkcg_css);

/* Start-up, run by the initcalls: the class and /sys/kernel/mm (postcore), the workqueues (subsys). */
int bdi_class_init(void);
int mm_sysfs_init(void);
int cgwb_init(void);
int default_bdi_init(void);
extern struct kobject *mm_kobj;
