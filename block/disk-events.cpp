// Media events of removable disks: a disk whose driver can check for a
// changed medium or an eject request is polled on a workqueue (at its own
// interval or the system default; 0 means never), new events are kept
// until consumed and told to user space in one "change" uevent, and the
// open path asks synchronously whether the medium changed. Blocking stops
// the checks around operations that must not race with them.
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/kstrtox.h>
#include <zelvo/list.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/sysfs.h>
#include <zelvo/workqueue.h>

struct disk_events {
	struct list_head node;
	struct gendisk *disk;
	spinlock_t lock;
	// Orders blockers: a later one returns only after the first has cancelled the work.
	struct mutex block_mutex;
	int block;
	// Reported and not yet consumed; to be cleared by the next check.
	unsigned int pending;
	unsigned int clearing;
	// -1: the system default applies; 0: never polled.
	long poll_msecs;
	struct delayed_work dwork;
};

static const char *const disk_event_names[] = { "media_change", "eject_request" };
static char disk_event_media_change[] = "DISK_MEDIA_CHANGE=1";
static char disk_event_eject_request[] = "DISK_EJECT_REQUEST=1";

static DEFINE_MUTEX(disk_events_mutex);
static LIST_HEAD(disk_events);
static unsigned long disk_events_dfl_poll_msecs;

static unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
	struct disk_events *ev = disk->event_state;
	long intv_msecs = 0;

	if (ev->poll_msecs >= 0)
		intv_msecs = ev->poll_msecs;
	else if (disk->event_flags & DISK_EVENT_FLAG_POLL)
		intv_msecs = (long)disk_events_dfl_poll_msecs;
	return msecs_to_jiffies((unsigned int)intv_msecs);
}

void disk_block_events(struct gendisk *disk)
{
	struct disk_events *ev = disk->event_state;
	unsigned long flags;
	bool cancel;

	if (!ev)
		return;
	mutex_lock(&ev->block_mutex);
	spin_lock_irqsave(&ev->lock, flags);
	cancel = !ev->block++;
	spin_unlock_irqrestore(&ev->lock, flags);
	if (cancel)
		cancel_delayed_work_sync(&ev->dwork);
	mutex_unlock(&ev->block_mutex);
}

static void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
	struct disk_events *ev = disk->event_state;
	unsigned long flags;

	spin_lock_irqsave(&ev->lock, flags);
	if (WARN_ON_ONCE(ev->block <= 0))
		goto out;
	if (--ev->block)
		goto out;
	if (check_now) {
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	} else {
		unsigned long intv = disk_events_poll_jiffies(disk);
		if (intv)
			queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	}
out:
	spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_unblock_events(struct gendisk *disk)
{
	if (disk->event_state)
		__disk_unblock_events(disk, false);
}

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
	struct disk_events *ev = disk->event_state;
	unsigned long flags;

	if (!ev)
		return;
	spin_lock_irqsave(&ev->lock, flags);
	ev->clearing |= mask;
	if (!ev->block)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	spin_unlock_irqrestore(&ev->lock, flags);
}

// One "change" uevent of the whole disk with the supported events among these.
static void disk_event_uevent(struct gendisk *disk, unsigned int events)
{
	char *envp[3];
	int n = 0;

	events &= disk->events;
	if (events & DISK_EVENT_MEDIA_CHANGE)
		envp[n++] = disk_event_media_change;
	if (events & DISK_EVENT_EJECT_REQUEST)
		envp[n++] = disk_event_eject_request;
	if (!n)
		return;
	envp[n] = nullptr;
	kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

// Asks the driver; new events are kept and told, the next poll queued.
static void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
	struct gendisk *disk = ev->disk;
	unsigned int clearing = *clearing_ptr;
	unsigned int events = disk->disk_ops->check_events(disk, clearing);
	unsigned long flags;

	spin_lock_irqsave(&ev->lock, flags);
	events &= ~ev->pending;
	ev->pending |= events;
	*clearing_ptr &= ~clearing;
	unsigned long intv = disk_events_poll_jiffies(disk);
	if (!ev->block && intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	spin_unlock_irqrestore(&ev->lock, flags);

	if (events & DISK_EVENT_MEDIA_CHANGE)
		advance_diskseq(disk);
	if (disk->event_flags & DISK_EVENT_FLAG_UEVENT)
		disk_event_uevent(disk, events);
}

static void disk_events_workfn(struct work_struct *work)
{
	struct disk_events *ev = container_of(to_delayed_work(work), struct disk_events, dwork);

	disk_check_events(ev, &ev->clearing);
}

// The medium went away behind the disk's back: what was on it is gone and the table must be read again.
static void disk_media_gone(struct gendisk *disk)
{
	bdev_report_dead(disk->disk_bdev, true);
	set_bit(GD_NEED_PART_SCAN, &disk->disk_state);
}

bool disk_check_media_change(struct gendisk *disk)
{
	struct disk_events *ev = disk->event_state;
	unsigned int clearing, events;
	unsigned long flags;

	if (!ev)
		return false;
	disk_block_events(disk);
	spin_lock_irqsave(&ev->lock, flags);
	clearing = ev->clearing | DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
	ev->clearing = 0;
	spin_unlock_irqrestore(&ev->lock, flags);
	disk_check_events(ev, &clearing);
	__disk_unblock_events(disk, ev->clearing != 0);

	spin_lock_irqsave(&ev->lock, flags);
	events = ev->pending;
	ev->pending &= ~(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	spin_unlock_irqrestore(&ev->lock, flags);
	WARN_ON_ONCE(clearing & (DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST));
	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return false;
	disk_media_gone(disk);
	return true;
}

void disk_force_media_change(struct gendisk *disk)
{
	disk_event_uevent(disk, DISK_EVENT_MEDIA_CHANGE);
	advance_diskseq(disk);
	disk_media_gone(disk);
}

int disk_alloc_events(struct gendisk *disk)
{
	struct disk_events *ev;

	if (!disk->disk_ops->check_events || !disk->events)
		return 0;
	ev = (struct disk_events *)kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->disk_name);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	ev->block = 1;
	ev->poll_msecs = -1;
	INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
	disk->event_state = ev;
	return 0;
}

void disk_add_events(struct gendisk *disk)
{
	if (!disk->event_state)
		return;
	mutex_lock(&disk_events_mutex);
	list_add_tail(&disk->event_state->node, &disk_events);
	mutex_unlock(&disk_events_mutex);
	// Blocked since allocation: the first check runs now.
	__disk_unblock_events(disk, true);
}

void disk_del_events(struct gendisk *disk)
{
	if (!disk->event_state)
		return;
	disk_block_events(disk);
	mutex_lock(&disk_events_mutex);
	list_del_init(&disk->event_state->node);
	mutex_unlock(&disk_events_mutex);
}

void disk_release_events(struct gendisk *disk)
{
	if (!disk->event_state)
		return;
	WARN_ON_ONCE(disk->event_state->block != 1);
	kfree(disk->event_state);
	disk->event_state = nullptr;
}

// ---- Attributes and the default interval ----

static ssize_t disk_events_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	int len = 0;

	(void)attr;
	if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT))
		return 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(disk_event_names); i++)
		if (disk->events & (1u << i))
			len += sysfs_emit_at(buf, len, "%s%s", len ? " " : "", disk_event_names[i]);
	if (len)
		len += sysfs_emit_at(buf, len, "\n");
	return len;
}

static ssize_t disk_events_async_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev, (void)attr, (void)buf;
	return 0;
}

static ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);

	(void)attr;
	if (!disk->event_state)
		return sysfs_emit(buf, "-1\n");
	return sysfs_emit(buf, "%ld\n", disk->event_state->poll_msecs);
}

static ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *attr, const char *buf,
					    size_t count)
{
	struct gendisk *disk = dev_to_disk(dev);
	long intv;

	(void)attr;
	if (!count || sscanf(buf, "%ld", &intv) != 1)
		return -EINVAL;
	if (intv < 0 && intv != -1)
		return -EINVAL;
	if (!disk->event_state)
		return -ENODEV;
	disk_block_events(disk);
	disk->event_state->poll_msecs = intv;
	__disk_unblock_events(disk, true);
	return (ssize_t)count;
}

struct device_attribute dev_attr_events = __ATTR(events, 0444, disk_events_show, nullptr);
struct device_attribute dev_attr_events_async = __ATTR(events_async, 0444, disk_events_async_show, nullptr);
struct device_attribute dev_attr_events_poll_msecs =
	__ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);

// A new default reaches every disk at once: each one not blocked checks now and re-arms with it.
static int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
	struct disk_events *ev;
	int ret = param_set_ulong(val, kp);

	if (ret < 0)
		return ret;
	mutex_lock(&disk_events_mutex);
	list_for_each_entry(ev, &disk_events, node)
		disk_flush_events(ev->disk, 0);
	mutex_unlock(&disk_events_mutex);
	return 0;
}

static const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
	.set = disk_events_set_dfl_poll_msecs,
	.get = param_get_ulong,
};

__param_record("block.", events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, 0644, -1, 0, arg,
	       &disk_events_dfl_poll_msecs);
