// The watchdog nodes: each registered watchdog is the class device
// watchdogN with /dev/watchdogN, the first also /dev/watchdog (misc minor
// 130). Opening starts the timer, writes and the keep-alive command ping
// it, and closing stops it only after the magic "V" (for drivers that ask
// for it) and never under no-way-out. Between user pings the worker
// "watchdogd" keeps hardware alive whose longest interval is shorter than
// the user's timeout, up to one hardware interval before the user's
// deadline, and keeps a timer that was running at boot alive until user
// space opens it (or watchdog.open_timeout passes).
#define pr_fmt(fmt) "watchdog: " fmt

#include <zelvo/watchdog.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kthread.h>
#include <zelvo/miscdevice.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/sched/policy.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>

// Bits of watchdog_node_data.status.
enum {
	WATCHDOG_NODE_OPEN = 0,
	// The magic character was seen since the last write began.
	WATCHDOG_NODE_ALLOW_RELEASE = 1,
	// A keep-alive arrived since the last status command.
	WATCHDOG_NODE_KEEPALIVE_SEEN = 2,
};

struct watchdog_node_data {
	struct device dev;
	struct cdev cdev;
	// Null once the watchdog is unregistered.
	struct watchdog_device *wdd;
	struct mutex lock;
	ktime_t last_keepalive;
	ktime_t last_hw_keepalive;
	// Until when a running watchdog nobody opened is pinged; KTIME_MAX for ever.
	ktime_t open_deadline;
	struct hrtimer timer;
	struct kthread_work ping_work;
	unsigned long status;
};

static dev_t watchdog_region;
// The node data of watchdog 0, which the legacy node reaches.
static struct watchdog_node_data *legacy_node_data;
static struct kthread_worker *watchdogd_worker;

static unsigned int watchdog_open_timeout_s;
bool watchdog_boot_handling = true;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "watchdog."
module_param_named(open_timeout, watchdog_open_timeout_s, uint, 0644);
module_param_named(handle_boot_enabled, watchdog_boot_handling, bool, 0444);

static struct device_class watchdog_node_class = {.name = "watchdog"};

static ktime_t watchdog_ms(u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }

static bool watchdog_open_deadline_passed(struct watchdog_node_data *wd_data)
{
	return ktime_after(ktime_get(), wd_data->open_deadline);
}

static bool watchdog_worker_needed(struct watchdog_device *wdd)
{
	u64 hm = wdd->max_hw_heartbeat_ms;
	u64 t = (u64)wdd->timeout * 1000;

	// A short hardware interval under a longer user timeout, or a timer
	// that runs before anybody opened it.
	return (hm && watchdog_is_started(wdd) && t > hm) ||
	       (t && !watchdog_is_started(wdd) && watchdog_hw_counts(wdd));
}

static ktime_t watchdog_next_ping_delay(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data = wdd->node_data;
	u64 timeout_ms = (u64)wdd->timeout * 1000;
	ktime_t keepalive_interval, last_heartbeat, latest_heartbeat, virt_timeout;
	u64 hw_heartbeat_ms;

	if (watchdog_is_started(wdd))
		virt_timeout = ktime_add(wd_data->last_keepalive, watchdog_ms(timeout_ms));
	else
		virt_timeout = wd_data->open_deadline;
	hw_heartbeat_ms = timeout_ms;
	if (!hw_heartbeat_ms || (wdd->max_hw_heartbeat_ms && wdd->max_hw_heartbeat_ms < hw_heartbeat_ms))
		hw_heartbeat_ms = wdd->max_hw_heartbeat_ms;
	keepalive_interval = watchdog_ms(hw_heartbeat_ms / 2);

	// The last worker ping comes one hardware interval before the user's
	// deadline, so that the hardware expires at about that deadline.
	last_heartbeat = ktime_sub(virt_timeout, watchdog_ms(hw_heartbeat_ms));
	latest_heartbeat = ktime_sub(last_heartbeat, ktime_get());
	if (ktime_before(latest_heartbeat, keepalive_interval))
		return latest_heartbeat;
	return keepalive_interval;
}

static void watchdog_worker_update(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data = wdd->node_data;

	if (watchdog_worker_needed(wdd)) {
		ktime_t t = watchdog_next_ping_delay(wdd);

		if (t > 0)
			hrtimer_start(&wd_data->timer, t, HRTIMER_MODE_REL_HARD);
	} else {
		hrtimer_cancel(&wd_data->timer);
	}
}

int watchdog_hw_ping(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data = wdd->node_data;
	ktime_t earliest_keepalive, now;
	int err;

	earliest_keepalive = ktime_add(wd_data->last_hw_keepalive, watchdog_ms(wdd->min_hw_heartbeat_ms));
	now = ktime_get();
	// Too soon for the hardware: the timer pings when it may.
	if (ktime_after(earliest_keepalive, now)) {
		hrtimer_start(&wd_data->timer, ktime_sub(earliest_keepalive, now), HRTIMER_MODE_REL_HARD);
		return 0;
	}
	wd_data->last_hw_keepalive = now;
	if (wdd->ops->ping)
		err = wdd->ops->ping(wdd);
	else
		err = wdd->ops->start(wdd);
	watchdog_worker_update(wdd);
	return err;
}

// A ping on behalf of user space: it moves the user's deadline.
static int watchdog_ping(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data = wdd->node_data;

	if (!watchdog_hw_counts(wdd))
		return 0;
	set_bit(WATCHDOG_NODE_KEEPALIVE_SEEN, &wd_data->status);
	wd_data->last_keepalive = ktime_get();
	return watchdog_hw_ping(wdd);
}

static bool watchdog_worker_may_ping(struct watchdog_node_data *wd_data)
{
	struct watchdog_device *wdd = wd_data->wdd;

	if (!wdd)
		return false;
	if (watchdog_is_started(wdd))
		return true;
	return watchdog_hw_counts(wdd) && !watchdog_open_deadline_passed(wd_data);
}

static void watchdog_ping_work_fn(struct kthread_work *work)
{
	struct watchdog_node_data *wd_data = container_of(work, struct watchdog_node_data, ping_work);

	mutex_lock(&wd_data->lock);
	if (watchdog_worker_may_ping(wd_data))
		watchdog_hw_ping(wd_data->wdd);
	mutex_unlock(&wd_data->lock);
}

// Runs in hard interrupt context: the ping itself may sleep, so it goes to the
// worker.
static enum hrtimer_restart watchdog_keepalive_timer_fn(struct hrtimer *timer)
{
	struct watchdog_node_data *wd_data = container_of(timer, struct watchdog_node_data, timer);

	kthread_queue_work(watchdogd_worker, &wd_data->ping_work);
	return HRTIMER_NORESTART;
}

static int watchdog_start(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data = wdd->node_data;
	ktime_t started_at;
	int err;

	if (watchdog_is_started(wdd))
		return 0;
	set_bit(WATCHDOG_NODE_KEEPALIVE_SEEN, &wd_data->status);
	started_at = ktime_get();
	if (watchdog_hw_counts(wdd) && wdd->ops->ping) {
		err = watchdog_hw_ping(wdd);
		if (err == 0) {
			set_bit(WATCHDOG_ACTIVE, &wdd->status);
			// Taking over a running timer counts as the user's first
			// ping: the worker keeps short-interval hardware alive for
			// a whole timeout from now, not from a time long past.
			wd_data->last_keepalive = started_at;
			watchdog_worker_update(wdd);
		}
	} else {
		err = wdd->ops->start(wdd);
		if (err == 0) {
			set_bit(WATCHDOG_ACTIVE, &wdd->status);
			set_bit(WATCHDOG_HW_RUNNING, &wdd->status);
			wd_data->last_keepalive = started_at;
			wd_data->last_hw_keepalive = started_at;
			watchdog_worker_update(wdd);
		}
	}
	return err;
}

static int watchdog_stop(struct watchdog_device *wdd)
{
	int err = 0;

	if (!watchdog_is_started(wdd))
		return 0;
	if (test_bit(WATCHDOG_NO_WAY_OUT, &wdd->status)) {
		pr_info("watchdog%d: nowayout prevents watchdog being stopped!\n", wdd->id);
		return -EBUSY;
	}
	if (wdd->ops->stop) {
		clear_bit(WATCHDOG_HW_RUNNING, &wdd->status);
		err = wdd->ops->stop(wdd);
	} else {
		// Hardware that cannot stop: the core keeps pinging it.
		set_bit(WATCHDOG_HW_RUNNING, &wdd->status);
	}
	if (err == 0) {
		clear_bit(WATCHDOG_ACTIVE, &wdd->status);
		watchdog_worker_update(wdd);
	}
	return err;
}

static unsigned int watchdog_status_word(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data = wdd->node_data;
	unsigned int status;

	if (wdd->ops->status)
		status = wdd->ops->status(wdd);
	else
		status = wdd->bootstatus & WATCHDOG_HW_STATUS_MASK;
	if (test_bit(WATCHDOG_NODE_ALLOW_RELEASE, &wd_data->status))
		status |= WATCHDOG_OPT_MAGIC_CLOSE;
	if (test_and_clear_bit(WATCHDOG_NODE_KEEPALIVE_SEEN, &wd_data->status))
		status |= WATCHDOG_OPT_KEEPALIVE;
	return status;
}

int watchdog_timeout_set(struct watchdog_device *wdd, unsigned int timeout)
{
	int err = 0;

	if (!(wdd->info->options & WATCHDOG_OPT_SET_TIMEOUT))
		return -EOPNOTSUPP;
	if (watchdog_timeout_out_of_range(wdd, timeout))
		return -EINVAL;
	if (wdd->ops->set_timeout) {
		err = wdd->ops->set_timeout(wdd, timeout);
	} else {
		wdd->timeout = timeout;
		// An early warning at or past the timeout would never come.
		if (wdd->pretimeout >= wdd->timeout)
			wdd->pretimeout = 0;
	}
	watchdog_worker_update(wdd);
	return err;
}

static int watchdog_pretimeout_set(struct watchdog_device *wdd, unsigned int timeout)
{
	if (!(wdd->info->options & WATCHDOG_OPT_PRETIMEOUT))
		return -EOPNOTSUPP;
	if (watchdog_pretimeout_refused(wdd, timeout))
		return -EINVAL;
	if (wdd->ops->set_pretimeout)
		return wdd->ops->set_pretimeout(wdd, timeout);
	wdd->pretimeout = timeout;
	return 0;
}

static int watchdog_put_int(unsigned long arg, unsigned int v)
{
	return copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0;
}

// One command, with the node's lock held and the watchdog attached.
static long watchdog_command(struct watchdog_device *wdd, unsigned int cmd, unsigned long arg)
{
	unsigned int val;
	long err;

	if (wdd->ops->ioctl) {
		err = wdd->ops->ioctl(wdd, cmd, arg);
		if (err != -ENOIOCTLCMD)
			return err;
	}
	switch (cmd) {
	case WATCHDOG_IOC_GET_INFO:
		return copy_to_user((void __user *)arg, wdd->info, sizeof(struct watchdog_info)) ? -EFAULT : 0;
	case WATCHDOG_IOC_GET_STATUS:
		return watchdog_put_int(arg, watchdog_status_word(wdd));
	case WATCHDOG_IOC_GET_BOOT_STATUS:
		return watchdog_put_int(arg, wdd->bootstatus);
	case WATCHDOG_IOC_SET_OPTIONS:
		if (copy_from_user(&val, (const void __user *)arg, sizeof(val)))
			return -EFAULT;
		err = -ENOIOCTLCMD;
		if (val & WATCHDOG_SETOPT_DISABLE) {
			err = watchdog_stop(wdd);
			if (err < 0)
				return err;
		}
		if (val & WATCHDOG_SETOPT_ENABLE)
			err = watchdog_start(wdd);
		return err;
	case WATCHDOG_IOC_KEEPALIVE:
		if (!(wdd->info->options & WATCHDOG_OPT_KEEPALIVE))
			return -EOPNOTSUPP;
		return watchdog_ping(wdd);
	case WATCHDOG_IOC_SET_TIMEOUT:
		if (copy_from_user(&val, (const void __user *)arg, sizeof(val)))
			return -EFAULT;
		err = watchdog_timeout_set(wdd, val);
		if (err < 0)
			return err;
		err = watchdog_ping(wdd);
		if (err < 0)
			return err;
		fallthrough;
	case WATCHDOG_IOC_GET_TIMEOUT:
		if (wdd->timeout == 0)
			return -EOPNOTSUPP;
		return watchdog_put_int(arg, wdd->timeout);
	case WATCHDOG_IOC_SET_PRETIMEOUT:
		if (copy_from_user(&val, (const void __user *)arg, sizeof(val)))
			return -EFAULT;
		return watchdog_pretimeout_set(wdd, val);
	case WATCHDOG_IOC_GET_PRETIMEOUT:
		return watchdog_put_int(arg, wdd->pretimeout);
	case WATCHDOG_IOC_GET_TIME_LEFT:
		if (!wdd->ops->get_timeleft)
			return -EOPNOTSUPP;
		return watchdog_put_int(arg, wdd->ops->get_timeleft(wdd));
	default:
		return -ENOTTY;
	}
}

static long watchdog_node_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct watchdog_node_data *wd_data = (struct watchdog_node_data *)file->private_data;
	long err = -ENODEV;

	mutex_lock(&wd_data->lock);
	if (wd_data->wdd)
		err = watchdog_command(wd_data->wdd, cmd, arg);
	mutex_unlock(&wd_data->lock);
	return err;
}

static ssize_t watchdog_node_write(struct file *file, const char __user *data, size_t len, loff_t *ppos)
{
	struct watchdog_node_data *wd_data = (struct watchdog_node_data *)file->private_data;
	int err = -ENODEV;

	if (len == 0)
		return 0;
	// Only a write that carries the magic character lets a close stop the timer.
	clear_bit(WATCHDOG_NODE_ALLOW_RELEASE, &wd_data->status);
	for (size_t i = 0; i != len; i++) {
		char c;

		if (copy_from_user(&c, data + i, 1))
			return -EFAULT;
		if (c == WATCHDOG_MAGIC_CLOSE_CHAR)
			set_bit(WATCHDOG_NODE_ALLOW_RELEASE, &wd_data->status);
	}
	mutex_lock(&wd_data->lock);
	if (wd_data->wdd)
		err = watchdog_ping(wd_data->wdd);
	mutex_unlock(&wd_data->lock);
	return err < 0 ? err : (ssize_t)len;
}

static int watchdog_node_open(struct inode *inode, struct file *file)
{
	struct watchdog_node_data *wd_data;
	struct watchdog_device *wdd;
	bool hw_running;
	int err;

	if (MAJOR(inode->i_devno) == MISC_MAJOR)
		wd_data = legacy_node_data;
	else
		wd_data = container_of(inode->i_special.i_cdev, struct watchdog_node_data, cdev);
	if (!wd_data)
		return -ENODEV;
	if (test_and_set_bit(WATCHDOG_NODE_OPEN, &wd_data->status))
		return -EBUSY;

	mutex_lock(&wd_data->lock);
	wdd = wd_data->wdd;
	if (!wdd) {
		err = -ENODEV;
		goto out_clear;
	}
	// While the timer runs the driver stays pinned already.
	hw_running = watchdog_hw_counts(wdd);
	if (!hw_running && !try_module_get(wdd->ops->owner)) {
		err = -EBUSY;
		goto out_clear;
	}
	err = watchdog_start(wdd);
	if (err < 0) {
		if (!hw_running)
			module_put(wdd->ops->owner);
		goto out_clear;
	}
	file->private_data = wd_data;
	if (!hw_running)
		get_device(&wd_data->dev);
	wd_data->open_deadline = KTIME_MAX;
	mutex_unlock(&wd_data->lock);
	return stream_open(inode, file);

out_clear:
	mutex_unlock(&wd_data->lock);
	clear_bit(WATCHDOG_NODE_OPEN, &wd_data->status);
	return err;
}

static int watchdog_node_close(struct inode *inode, struct file *file)
{
	struct watchdog_node_data *wd_data = (struct watchdog_node_data *)file->private_data;
	struct watchdog_device *wdd;
	struct module *owner = nullptr;
	bool running = false;
	int err = -EBUSY;

	mutex_lock(&wd_data->lock);
	wdd = wd_data->wdd;
	if (!wdd)
		goto done;
	owner = wdd->ops->owner;
	if (!watchdog_is_started(wdd))
		err = 0;
	else if (test_and_clear_bit(WATCHDOG_NODE_ALLOW_RELEASE, &wd_data->status) ||
		 !(wdd->info->options & WATCHDOG_OPT_MAGIC_CLOSE))
		err = watchdog_stop(wdd);
	if (err < 0) {
		pr_crit("watchdog%d: watchdog did not stop!\n", wdd->id);
		watchdog_ping(wdd);
	}
	watchdog_worker_update(wdd);
	running = watchdog_hw_counts(wdd);
done:
	clear_bit(WATCHDOG_NODE_OPEN, &wd_data->status);
	mutex_unlock(&wd_data->lock);
	// While the timer runs the driver must stay: its references stay too.
	if (!running) {
		module_put(owner);
		put_device(&wd_data->dev);
	}
	return 0;
}

static const struct file_operations watchdog_node_fops = {
	.owner = nullptr,
	.write = watchdog_node_write,
	.unlocked_ioctl = watchdog_node_ioctl,
	.open = watchdog_node_open,
	.release = watchdog_node_close,
};

static struct miscdevice watchdog_legacy_node = {
	.minor = WATCHDOG_MINOR,
	.name = "watchdog",
	.fops = &watchdog_node_fops,
};

static void watchdog_node_release(struct device *dev) { kfree(container_of(dev, struct watchdog_node_data, dev)); }

int watchdog_node_register(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data;
	dev_t devno;
	int err;

	wd_data = (struct watchdog_node_data *)kzalloc(sizeof(*wd_data), GFP_KERNEL);
	if (!wd_data)
		return -ENOMEM;
	mutex_init(&wd_data->lock);
	wd_data->wdd = wdd;
	wdd->node_data = wd_data;
	if (IS_ERR_OR_NULL(watchdogd_worker)) {
		kfree(wd_data);
		wdd->node_data = nullptr;
		return -ENODEV;
	}

	devno = MKDEV(MAJOR(watchdog_region), (unsigned int)wdd->id);
	device_initialize(&wd_data->dev);
	wd_data->dev.devt = devno;
	wd_data->dev.dev_class = &watchdog_node_class;
	wd_data->dev.parent = wdd->parent;
	wd_data->dev.groups = wdd->groups;
	wd_data->dev.release = watchdog_node_release;
	dev_set_drvdata(&wd_data->dev, wdd);
	err = dev_set_name(&wd_data->dev, "watchdog%d", wdd->id);
	if (err)
		goto out_put;

	kthread_init_work(&wd_data->ping_work, watchdog_ping_work_fn);
	hrtimer_init(&wd_data->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	wd_data->timer.function = watchdog_keepalive_timer_fn;

	if (wdd->id == 0) {
		legacy_node_data = wd_data;
		watchdog_legacy_node.parent = wdd->parent;
		err = misc_register(&watchdog_legacy_node);
		if (err != 0) {
			pr_err("%s: cannot register miscdev on minor=%d (err=%d).\n", (const char *)wdd->info->identity,
			       WATCHDOG_MINOR, err);
			if (err == -EBUSY)
				pr_err("%s: a legacy watchdog module is probably present.\n",
				       (const char *)wdd->info->identity);
			legacy_node_data = nullptr;
			goto out_put;
		}
	}

	cdev_init(&wd_data->cdev, &watchdog_node_fops);
	wd_data->cdev.owner = wdd->ops->owner;
	err = cdev_device_add(&wd_data->cdev, &wd_data->dev);
	if (err) {
		pr_err("watchdog%d unable to add device %d:%d\n", wdd->id, MAJOR(watchdog_region), wdd->id);
		if (wdd->id == 0) {
			misc_deregister(&watchdog_legacy_node);
			legacy_node_data = nullptr;
		}
		goto out_put;
	}

	wd_data->last_hw_keepalive = ktime_sub_ns(ktime_get(), 1);
	wd_data->open_deadline = watchdog_open_timeout_s ? ktime_add(ktime_get(), ktime_set(watchdog_open_timeout_s, 0))
							 : KTIME_MAX;

	// A timer the boot firmware left running: pin its driver and, unless
	// told not to, keep it alive until user space takes over.
	if (watchdog_hw_counts(wdd)) {
		__module_get(wdd->ops->owner);
		get_device(&wd_data->dev);
		if (watchdog_boot_handling)
			hrtimer_start(&wd_data->timer, 0, HRTIMER_MODE_REL_HARD);
		else
			pr_info("watchdog%d running and kernel based pre-userspace handler "
				"disabled\n",
				wdd->id);
	}
	return 0;

out_put:
	wdd->node_data = nullptr;
	put_device(&wd_data->dev);
	return err;
}

void watchdog_node_unregister(struct watchdog_device *wdd)
{
	struct watchdog_node_data *wd_data = wdd->node_data;

	cdev_device_del(&wd_data->cdev, &wd_data->dev);
	if (wdd->id == 0) {
		misc_deregister(&watchdog_legacy_node);
		legacy_node_data = nullptr;
	}
	if (watchdog_is_started(wdd) && test_bit(WATCHDOG_STOP_ON_UNREGISTER, &wdd->status))
		watchdog_stop(wdd);

	mutex_lock(&wd_data->lock);
	wd_data->wdd = nullptr;
	wdd->node_data = nullptr;
	mutex_unlock(&wd_data->lock);

	hrtimer_cancel(&wd_data->timer);
	kthread_cancel_work_sync(&wd_data->ping_work);
	put_device(&wd_data->dev);
}

int watchdog_set_last_hw_keepalive(struct watchdog_device *wdd, unsigned int last_ping_ms)
{
	struct watchdog_node_data *wd_data;
	ktime_t now;

	if (!wdd || !wdd->node_data)
		return -EINVAL;
	wd_data = wdd->node_data;
	now = ktime_get();
	wd_data->last_hw_keepalive = ktime_sub(now, watchdog_ms(last_ping_ms));
	if (watchdog_hw_counts(wdd) && watchdog_boot_handling)
		return watchdog_hw_ping(wdd);
	return 0;
}
EXPORT_SYMBOL_GPL(watchdog_set_last_hw_keepalive);

int watchdog_node_init(void)
{
	int err;

	watchdogd_worker = kthread_create_worker(0, "watchdogd");
	if (IS_ERR(watchdogd_worker)) {
		pr_err("Failed to create watchdog kworker\n");
		return (int)PTR_ERR(watchdogd_worker);
	}
	// Raised once it waits for work: a real-time thread that runs at
	// start-up would begin the processor's real-time budget period there.
	kthread_flush_worker(watchdogd_worker);
	sched_set_fifo(watchdogd_worker->task);

	err = class_register(&watchdog_node_class);
	if (err < 0) {
		pr_err("couldn't register class\n");
		goto err_register;
	}
	err = alloc_chrdev_region(&watchdog_region, 0, WATCHDOG_MAX_DEVICES, "watchdog");
	if (err < 0) {
		pr_err("unable to allocate char dev region\n");
		goto err_alloc;
	}
	return 0;

err_alloc:
	class_unregister(&watchdog_node_class);
err_register:
	kthread_destroy_worker(watchdogd_worker);
	watchdogd_worker = nullptr;
	return err;
}

void watchdog_node_exit(void)
{
	unregister_chrdev_region(watchdog_region, WATCHDOG_MAX_DEVICES);
	class_unregister(&watchdog_node_class);
	kthread_destroy_worker(watchdogd_worker);
	watchdogd_worker = nullptr;
}
