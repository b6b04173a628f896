// Backing devices and their root write-back contexts: allocation,
// registration under a name and a 64-bit id, shutdown and release, the
// no-op device of instances without storage, and the workqueues the
// flushers run on. Every device has one context; contexts of memory cgroups
// are not created, so the cgroup tree of each device stays empty.
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/fs.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

// Capabilities 0: dirtying on instances without storage moves no
// write-back counter. Set up with bdi_setup at start-up; never registered.
struct backing_dev_info noop_backing_dev_info = {
	.bdi_list = LIST_HEAD_INIT(noop_backing_dev_info.bdi_list),
	.ra_pages = 32,
	.io_pages = 32,
	.refcnt = {REFCOUNT_INIT(1)},
	.capabilities = 0,
	.max_ratio = BDI_RATIO_MAX,
	.max_prop_frac = FPROP_FRAC_BASE,
	.dev_name = "noop",
};

struct workqueue_struct *bdi_wq;
struct workqueue_struct *cgwb_release_wq;

// Ready once bdi_class_init ran; registering before that fails.
struct device_class bdi_class = {.name = "bdi"};
// The memory-management directory under /sys/kernel.
struct kobject *mm_kobj;

// Guards the list and the id tree of registered devices, the id counter and
// the device share settings; taken with bottom halves disabled.
DEFINE_SPINLOCK(bdi_lock);
static LIST_HEAD(bdi_list);
static struct rb_root bdi_tree = RB_ROOT;
static u64 bdi_id_cursor;
// Guards the cgroup context trees and the contexts' device links; taken
// with interrupts disabled.
static DEFINE_SPINLOCK(cgwb_lock);

/* ---- Contexts ------------------------------------------------------------- */

// Stand-in for the flusher: nothing queues work before it exists, so the
// list is only emptied, so that a shutdown waiting on it always ends.
static void wb_workfn_standin(struct work_struct *work)
{
	struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);
	unsigned long flags;

	spin_lock_irqsave(&wb->work_lock, flags);
	while (!list_empty(&wb->work_list))
		list_del_init(wb->work_list.next);
	spin_unlock_irqrestore(&wb->work_lock, flags);
}

static void wb_bandwidth_workfn(struct work_struct *work)
{
	wb_refresh_bandwidth(container_of(to_delayed_work(work), struct bdi_writeback, bw_dwork));
}

int wb_setup(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp)
{
	memset(wb, 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);
	atomic_set(&wb->writeback_inodes, 0);
	wb->bw_time_stamp = jiffies;
	wb->write_bandwidth = INIT_BW;
	wb->avg_write_bandwidth = INIT_BW;
	wb->dirty_ratelimit = INIT_BW;
	wb->balanced_dirty_ratelimit = INIT_BW;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->dwork, wb_workfn_standin);
	INIT_DELAYED_WORK(&wb->bw_dwork, wb_bandwidth_workfn);
	INIT_LIST_HEAD(&wb->bdi_node);
	INIT_LIST_HEAD(&wb->memcg_node);
	INIT_LIST_HEAD(&wb->blkcg_node);
	INIT_LIST_HEAD(&wb->b_owned);
	INIT_LIST_HEAD(&wb->offline_node);
	int err = prop_local_init(&wb->completions, gfp);
	if (err)
		return err;
	for (s64 &counter : wb->stat)
		counter = 0;
	return 0;
}

void wb_teardown(struct bdi_writeback *wb)
{
	WARN_ON(delayed_work_pending(&wb->dwork));
	prop_local_destroy(&wb->completions);
}

void wb_wake(struct bdi_writeback *wb)
{
	unsigned long flags;

	spin_lock_irqsave(&wb->work_lock, flags);
	if (test_bit(WB_registered, &wb->state))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_irqrestore(&wb->work_lock, flags);
}

void wb_wake_delayed(struct bdi_writeback *wb)
{
	unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
	unsigned long flags;

	spin_lock_irqsave(&wb->work_lock, flags);
	if (test_bit(WB_registered, &wb->state))
		queue_delayed_work(bdi_wq, &wb->dwork, timeout);
	spin_unlock_irqrestore(&wb->work_lock, flags);
}

void wb_quiesce(struct bdi_writeback *wb)
{
	unsigned long flags;

	spin_lock_irqsave(&wb->work_lock, flags);
	// Only the first caller goes on; the others find the bit clear.
	if (!__test_and_clear_bit(WB_registered, &wb->state)) {
		spin_unlock_irqrestore(&wb->work_lock, flags);
		return;
	}
	spin_unlock_irqrestore(&wb->work_lock, flags);

	spin_lock_irqsave(&cgwb_lock, flags);
	list_del_rcu(&wb->bdi_node);
	INIT_LIST_HEAD(&wb->bdi_node);
	spin_unlock_irqrestore(&cgwb_lock, flags);

	// The flusher drains what was queued before the bit went.
	mod_delayed_work(bdi_wq, &wb->dwork, 0);
	flush_delayed_work(&wb->dwork);
	WARN_ON(!list_empty(&wb->work_list));
	flush_delayed_work(&wb->bw_dwork);
}

void __inode_attach_wb(struct inode *inode, struct folio *folio)
{
	(void)folio;
	struct backing_dev_info *bdi = inode_to_bdi(inode);

	if (!bdi_cap_writeback(bdi) || inode->i_wb_ctx)
		return;
	// Without cgroup contexts every inode shares its device's root.
	inode->i_wb_ctx = &bdi->wb;
}

struct bdi_writeback *inode_to_wb(const struct inode *inode) { return inode->i_wb_ctx; }

/* ---- Devices -------------------------------------------------------------- */

int bdi_setup(struct backing_dev_info *bdi)
{
	bdi->dev = nullptr;
	kref_init(&bdi->refcnt);
	bdi->min_ratio = 0;
	bdi->max_ratio = BDI_RATIO_MAX;
	bdi->max_prop_frac = FPROP_FRAC_BASE;
	INIT_LIST_HEAD(&bdi->bdi_list);
	RB_CLEAR_NODE(&bdi->rb_node);
	INIT_LIST_HEAD(&bdi->wb_list);
	__init_waitqueue_head(&bdi->wb_waitq, "&bdi->wb_waitq", nullptr);
	bdi->last_bdp_sleep = jiffies;
	INIT_RADIX_TREE(&bdi->cgwb_tree, GFP_ATOMIC);
	__mutex_init(&bdi->cgwb_release_mutex, "&bdi->cgwb_release_mutex", nullptr);
	__init_rwsem(&bdi->wb_switch_rwsem, "&bdi->wb_switch_rwsem", nullptr);
	int err = wb_setup(&bdi->wb, bdi, GFP_KERNEL);
	if (err)
		return err;
	// The root memory and block cgroups' states are named here once those
	// controllers keep them; until then both stay null.
	return 0;
}

struct backing_dev_info *bdi_alloc(int node_id)
{
	struct backing_dev_info *bdi =
		(struct backing_dev_info *)kzalloc_node(sizeof(*bdi), GFP_KERNEL, node_id);
	if (!bdi)
		return nullptr;
	if (bdi_setup(bdi)) {
		kfree(bdi);
		return nullptr;
	}
	bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
	bdi->ra_pages = 32;
	bdi->io_pages = 32;
	timer_setup(&bdi->laptop_mode_wb_timer, laptop_flush_timer_fn, 0);
	return bdi;
}

// A device of class "bdi", named like the backing device.
static struct device *bdi_class_dev_create(struct backing_dev_info *bdi)
{
	if (!class_is_registered(&bdi_class))
		return (struct device *)ERR_PTR(-ENODEV);
	return device_create(&bdi_class, nullptr, 0, bdi, "%s", bdi->dev_name);
}

static void bdi_class_dev_destroy(struct device *dev) { device_unregister(dev); }

int bdi_register_formatted(struct backing_dev_info *bdi, const char *fmt, va_list args)
{
	if (bdi->dev)
		return 0;
	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	struct device *dev = bdi_class_dev_create(bdi);
	if (IS_ERR(dev)) {
		bdi->dev_name[0] = '\0';
		return (int)PTR_ERR(dev);
	}

	unsigned long flags;
	spin_lock_irqsave(&cgwb_lock, flags);
	list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
	spin_unlock_irqrestore(&cgwb_lock, flags);
	bdi->dev = dev;
	// The per-device debugfs directory and its "stats" file join here
	// once debugfs is built; debug_dir stays null until then.

	spin_lock_irqsave(&bdi->wb.work_lock, flags);
	__set_bit(WB_registered, &bdi->wb.state);
	spin_unlock_irqrestore(&bdi->wb.work_lock, flags);

	spin_lock_bh(&bdi_lock);
	bdi->id = ++bdi_id_cursor;
	struct rb_node **link = &bdi_tree.node;
	struct rb_node *parent = nullptr;
	while (*link) {
		parent = *link;
		// Ids only grow: the new one always goes right.
		link = &parent->right;
	}
	rb_link_node(&bdi->rb_node, parent, link);
	rb_insert_color(&bdi->rb_node, &bdi_tree);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);
	return 0;
}

int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = bdi_register_formatted(bdi, fmt, args);
	va_end(args);
	return ret;
}

void bdi_set_owner_device(struct backing_dev_info *bdi, struct device *owner)
{
	if (WARN_ON_ONCE(bdi->owner))
		return;
	// Device references come with the device model; the pointer is kept.
	bdi->owner = owner;
}

struct backing_dev_info *bdi_find_by_id(u64 id)
{
	struct backing_dev_info *found = nullptr;

	spin_lock_bh(&bdi_lock);
	struct rb_node *node = bdi_tree.node;
	while (node) {
		struct backing_dev_info *bdi = container_of(node, struct backing_dev_info, rb_node);
		if (id < bdi->id) {
			node = node->left;
		} else if (id > bdi->id) {
			node = node->right;
		} else {
			found = bdi_get(bdi);
			break;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return found;
}

void bdi_unregister(struct backing_dev_info *bdi)
{
	timer_delete_sync(&bdi->laptop_mode_wb_timer);

	spin_lock_bh(&bdi_lock);
	bool listed = !RB_EMPTY_NODE(&bdi->rb_node);
	if (listed) {
		rb_erase(&bdi->rb_node, &bdi_tree);
		RB_CLEAR_NODE(&bdi->rb_node);
		list_del_rcu(&bdi->bdi_list);
	}
	spin_unlock_bh(&bdi_lock);
	if (listed) {
		synchronize_rcu();
		INIT_LIST_HEAD(&bdi->bdi_list);
	}

	wb_quiesce(&bdi->wb);
	WARN_ON(test_bit(WB_registered, &bdi->wb.state));
	// The cgroup tree is empty while cgroup contexts are not created, so
	// there is nothing to retire; any context left on the list goes down here.
	mutex_lock(&bdi->cgwb_release_mutex);
	unsigned long flags;
	spin_lock_irqsave(&cgwb_lock, flags);
	while (!list_empty(&bdi->wb_list)) {
		struct bdi_writeback *wb = list_first_entry(&bdi->wb_list, struct bdi_writeback, bdi_node);
		spin_unlock_irqrestore(&cgwb_lock, flags);
		wb_quiesce(wb);
		spin_lock_irqsave(&cgwb_lock, flags);
	}
	spin_unlock_irqrestore(&cgwb_lock, flags);
	mutex_unlock(&bdi->cgwb_release_mutex);

	// Gives the reserved share back to the other devices.
	if (bdi->min_ratio)
		bdi_set_min_share(bdi, 0);

	if (bdi->dev) {
		bdi_class_dev_destroy(bdi->dev);
		bdi->dev = nullptr;
	}
	bdi->owner = nullptr;
}

static void bdi_release(struct kref *ref)
{
	struct backing_dev_info *bdi = container_of(ref, struct backing_dev_info, refcnt);

	WARN_ON_ONCE(test_bit(WB_registered, &bdi->wb.state));
	WARN_ON_ONCE(bdi->dev);
	wb_teardown(&bdi->wb);
	kfree(bdi);
}

void bdi_put(struct backing_dev_info *bdi) { kref_put(&bdi->refcnt, bdi_release); }

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode || !inode->i_super->s_bdi)
		return &noop_backing_dev_info;
	return inode->i_super->s_bdi;
}

// Sync writes everything anyway: no laptop-mode flush is due afterwards.
void laptop_cancel_timers(void)
{
	struct backing_dev_info *bdi;

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		timer_delete(&bdi->laptop_mode_wb_timer);
	rcu_read_unlock();
}

const char *bdi_dev_name(const struct backing_dev_info *bdi)
{
	if (!bdi || !bdi->dev)
		return "(unknown)";
	return bdi->dev_name;
}

/* ---- Start-up ------------------------------------------------------------- */

int __init bdi_class_init(void)
{
	return class_register(&bdi_class);
}
postcore_initcall(bdi_class_init);

static void mm_kobj_release(struct kobject *kobj) { kfree(kobj); }
// Its files (the reclaim and swap groups) are kobj_attribute records.
static const struct kobj_type mm_kobj_type = {.release = mm_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

int __init mm_sysfs_init(void)
{
	struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return -ENOMEM;
	kobject_init(kobj, &mm_kobj_type);
	// /sys/kernel/mm: the kernel's directory is made at core level.
	if (kobject_add(kobj, kernel_kobj, "mm")) {
		kobject_put(kobj);
		return -ENOMEM;
	}
	mm_kobj = kobj;
	return 0;
}
postcore_initcall(mm_sysfs_init);

int __init cgwb_init(void)
{
	cgwb_release_wq = alloc_workqueue("cgwb_release", 0, 1);
	return cgwb_release_wq ? 0 : -ENOMEM;
}
subsys_initcall(cgwb_init);

int noop_backing_dev_init(void)
{
	static bool done;

	// The device model's start-up sets it up first; later callers find it ready.
	if (done)
		return 0;
	// Its capabilities stay 0: nothing on it is ever written back.
	int err = bdi_setup(&noop_backing_dev_info);
	done = !err;
	return err;
}

int __init default_bdi_init(void)
{
	bdi_wq = alloc_workqueue("writeback", WQF_UNBOUND | WQ_MEM_RECLAIM | WQF_SYSFS, 0);
	if (!bdi_wq)
		return -ENOMEM;
	return noop_backing_dev_init();
}
subsys_initcall(default_bdi_init);
