// Hardware random-number sources: the best one by quality (or the one an
// administrator chose) feeds the kernel's generator from the "hwrng"
// thread, credited by its quality, and /dev/hwrng hands out its raw bytes.
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/kstrtox.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>
#include <zelvo/uaccess.h>
#include <zelvo/moduleparam.h>
#include <zelvo/sysfs.h>
#include <zelvo/random.h>
#include <zelvo/miscdevice.h>
#include <zelvo/hw_random.h>
#include <crypto/utils.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rng_core."

#define RNG_BUFFER_SIZE 32

static struct hwrng *current_rng;
// The current source was chosen through "rng_current", not by quality.
static int cur_rng_set_by_user;
static struct task_struct *hwrng_fill;
static LIST_HEAD(rng_list);
// Guards the list, the current source and the chosen-by-user flag.
static DEFINE_MUTEX(rng_mutex);
// Guards the two buffers and data_avail; taken after rng_mutex, never before.
static DEFINE_MUTEX(reading_mutex);
static int data_avail;
static u8 *rng_buffer, *rng_fillbuf;
static unsigned short current_quality;
static unsigned short default_quality = 1024;

module_param(current_quality, ushort, 0644);
module_param(default_quality, ushort, 0644);

static void drop_current_rng(void);
static int hwrng_init(struct hwrng *rng);
static int hwrng_fillfn(void *unused);

static size_t rng_buffer_size(void) { return RNG_BUFFER_SIZE; }

static int rng_get_data(struct hwrng *rng, u8 *buffer, size_t size, int wait)
{
	int present;

	BUG_ON(!mutex_is_locked(&reading_mutex));
	if (rng->read)
		return rng->read(rng, buffer, size, wait);
	if (rng->data_present)
		present = rng->data_present(rng, wait);
	else
		present = 1;
	if (present)
		return rng->data_read(rng, (u32 *)buffer);
	return 0;
}

static void add_early_randomness(struct hwrng *rng)
{
	int bytes_read;

	mutex_lock(&reading_mutex);
	bytes_read = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 0);
	mutex_unlock(&reading_mutex);
	if (bytes_read > 0) {
		size_t entropy = (size_t)bytes_read * 8 * rng->quality / 1024;

		add_hwgenerator_randomness(rng_fillbuf, (size_t)bytes_read, entropy, false);
	}
}

static void cleanup_rng(struct kref *kref)
{
	struct hwrng *rng = container_of(kref, struct hwrng, ref);

	if (rng->cleanup)
		rng->cleanup(rng);
	complete(&rng->cleanup_done);
}

static int set_current_rng(struct hwrng *rng)
{
	int err;

	BUG_ON(!mutex_is_locked(&rng_mutex));
	err = hwrng_init(rng);
	if (err)
		return err;
	drop_current_rng();
	current_rng = rng;
	if (!hwrng_fill) {
		hwrng_fill = kthread_run(hwrng_fillfn, nullptr, "hwrng");
		if (IS_ERR(hwrng_fill)) {
			pr_err("hwrng_fill thread creation failed\n");
			hwrng_fill = nullptr;
		}
	}
	return 0;
}

static void drop_current_rng(void)
{
	BUG_ON(!mutex_is_locked(&rng_mutex));
	if (!current_rng)
		return;
	// The list keeps the source; only the current role's reference goes.
	kref_put(&current_rng->ref, cleanup_rng);
	current_rng = nullptr;
}

// The current source with a reference, null for none, or an error pointer when interrupted.
static struct hwrng *get_current_rng_nolock(void)
{
	struct hwrng *rng = current_rng;

	if (rng)
		kref_get(&rng->ref);
	return rng;
}

static struct hwrng *get_current_rng(void)
{
	struct hwrng *rng;

	if (mutex_lock_interruptible(&rng_mutex))
		return (struct hwrng *)ERR_PTR(-ERESTARTSYS);
	rng = get_current_rng_nolock();
	mutex_unlock(&rng_mutex);
	return rng;
}

static void put_rng(struct hwrng *rng)
{
	// Dropping the last reference may run the source's cleanup.
	mutex_lock(&rng_mutex);
	if (rng)
		kref_put(&rng->ref, cleanup_rng);
	mutex_unlock(&rng_mutex);
}

static int hwrng_init(struct hwrng *rng)
{
	if (kref_read(&rng->ref)) {
		kref_get(&rng->ref);
	} else {
		if (rng->init) {
			int ret = rng->init(rng);

			if (ret)
				return ret;
		}
		kref_init(&rng->ref);
		reinit_completion(&rng->cleanup_done);
	}
	current_quality = rng->quality;
	return 0;
}

static int enable_best_rng(void)
{
	struct hwrng *rng, *new_rng = nullptr;
	int ret = 0;

	BUG_ON(!mutex_is_locked(&rng_mutex));
	if (list_empty(&rng_list)) {
		drop_current_rng();
		cur_rng_set_by_user = 0;
		return 0;
	}
	list_for_each_entry(rng, &rng_list, list)
		if (!new_rng || rng->quality > new_rng->quality)
			new_rng = rng;
	if (new_rng != current_rng)
		ret = set_current_rng(new_rng);
	if (!ret)
		cur_rng_set_by_user = 0;
	return ret;
}

// ---- /dev/hwrng ----

static int rng_dev_open(struct inode *inode, struct file *filp)
{
	// Reading only: a write would have nowhere to go.
	if ((filp->f_mode & FMODE_READ) == 0)
		return -EINVAL;
	if (filp->f_mode & FMODE_WRITE)
		return -EINVAL;
	return 0;
}

static ssize_t rng_dev_read(struct file *filp, char __user *buf, size_t size, loff_t *offp)
{
	u8 buffer[RNG_BUFFER_SIZE];
	ssize_t ret = 0;
	int err = 0;
	int bytes_read, len;
	struct hwrng *rng;

	while (size) {
		rng = get_current_rng();
		if (IS_ERR(rng)) {
			err = (int)PTR_ERR(rng);
			goto out;
		}
		if (!rng) {
			err = -ENODEV;
			goto out;
		}
		if (mutex_lock_interruptible(&reading_mutex)) {
			err = -ERESTARTSYS;
			goto out_put;
		}
		if (!data_avail) {
			bytes_read = rng_get_data(rng, rng_buffer, rng_buffer_size(), !(filp->f_flags & O_NONBLOCK));
			if (bytes_read < 0) {
				err = bytes_read;
				goto out_unlock_reading;
			} else if (bytes_read == 0 && (filp->f_flags & O_NONBLOCK)) {
				err = -EAGAIN;
				goto out_unlock_reading;
			}
			data_avail = bytes_read;
		}
		len = data_avail;
		if (len) {
			if ((size_t)len > size)
				len = (int)size;
			data_avail -= len;
			memcpy(buffer, rng_buffer + data_avail, (size_t)len);
		}
		mutex_unlock(&reading_mutex);
		put_rng(rng);
		if (len) {
			if (copy_to_user(buf + ret, buffer, (size_t)len)) {
				err = -EFAULT;
				goto out;
			}
			size -= (size_t)len;
			ret += len;
		}
		if (need_resched())
			schedule_timeout_interruptible(1);
		if (signal_pending(current)) {
			err = -ERESTARTSYS;
			goto out;
		}
	}
out:
	memzero_explicit(buffer, sizeof(buffer));
	return ret ? ret : err;

out_unlock_reading:
	mutex_unlock(&reading_mutex);
out_put:
	put_rng(rng);
	goto out;
}

static const struct file_operations rng_chrdev_ops = {
	.llseek = noop_llseek,
	.read = rng_dev_read,
	.open = rng_dev_open,
};

// ---- attributes ----

static ssize_t rng_current_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
	struct hwrng *rng, *old_rng, *new_rng;
	int err = 0;

	if (mutex_lock_interruptible(&rng_mutex))
		return -ERESTARTSYS;
	old_rng = current_rng;
	if (sysfs_streq(buf, "")) {
		err = enable_best_rng();
	} else {
		list_for_each_entry(rng, &rng_list, list) {
			if (sysfs_streq(rng->name, buf)) {
				err = set_current_rng(rng);
				if (!err)
					cur_rng_set_by_user = 1;
				break;
			}
		}
	}
	new_rng = get_current_rng_nolock();
	mutex_unlock(&rng_mutex);
	if (new_rng) {
		if (new_rng != old_rng)
			add_early_randomness(new_rng);
		put_rng(new_rng);
	}
	return err ? err : (ssize_t)len;
}

static ssize_t rng_current_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct hwrng *rng = get_current_rng();
	ssize_t ret;

	if (IS_ERR(rng))
		return PTR_ERR(rng);
	ret = sysfs_emit(buf, "%s\n", rng ? rng->name : "none");
	put_rng(rng);
	return ret;
}

static ssize_t rng_available_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct hwrng *rng;
	int len = 0;

	if (mutex_lock_interruptible(&rng_mutex))
		return -ERESTARTSYS;
	list_for_each_entry(rng, &rng_list, list)
		len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, "%s ", rng->name);
	len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, "\n");
	mutex_unlock(&rng_mutex);
	return len;
}

static ssize_t rng_selected_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", cur_rng_set_by_user);
}

static ssize_t rng_quality_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct hwrng *rng = get_current_rng();
	ssize_t ret;

	if (IS_ERR(rng))
		return PTR_ERR(rng);
	if (!rng)
		return -ENODEV;
	ret = sysfs_emit(buf, "%hu\n", rng->quality);
	put_rng(rng);
	return ret;
}

static ssize_t rng_quality_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
	u16 quality;
	int ret = -EINVAL;

	if (len < 2)
		return -EINVAL;
	if (mutex_lock_interruptible(&rng_mutex))
		return -ERESTARTSYS;
	if (kstrtou16(buf, 0, &quality) || quality > 1024)
		goto out;
	if (!current_rng) {
		ret = -ENODEV;
		goto out;
	}
	current_rng->quality = quality;
	current_quality = quality;
	ret = enable_best_rng();
out:
	mutex_unlock(&rng_mutex);
	return ret ? ret : (ssize_t)len;
}

static const struct device_attribute dev_attr_rng_current = __ATTR_RW(rng_current);
static const struct device_attribute dev_attr_rng_available = __ATTR_RO(rng_available);
static const struct device_attribute dev_attr_rng_selected = __ATTR_RO(rng_selected);
static const struct device_attribute dev_attr_rng_quality = __ATTR_RW(rng_quality);

static struct attribute *rng_dev_attrs[] = {
	(struct attribute *)&dev_attr_rng_current.attr,
	(struct attribute *)&dev_attr_rng_available.attr,
	(struct attribute *)&dev_attr_rng_selected.attr,
	(struct attribute *)&dev_attr_rng_quality.attr,
	nullptr,
};
static const struct attribute_group rng_dev_group = {.attrs = rng_dev_attrs};
static const struct attribute_group *rng_dev_groups[] = {&rng_dev_group, nullptr};

static struct miscdevice rng_miscdev = {
	.minor = HWRNG_MINOR,
	.name = "hw_random",
	.fops = &rng_chrdev_ops,
	.list = {},
	.parent = nullptr,
	.this_device = nullptr,
	.groups = rng_dev_groups,
	.nodename = "hwrng",
	.mode = 0,
};

// ---- the feeder thread ----

static int hwrng_fillfn(void *unused)
{
	size_t entropy, entropy_credit = 0;
	long rc;

	while (!kthread_should_stop()) {
		unsigned short quality;
		struct hwrng *rng = get_current_rng();

		if (IS_ERR(rng) || !rng)
			break;
		mutex_lock(&reading_mutex);
		rc = rng_get_data(rng, rng_fillbuf, rng_buffer_size(), 1);
		if (current_quality != rng->quality)
			rng->quality = current_quality;
		quality = rng->quality;
		mutex_unlock(&reading_mutex);

		if (rc <= 0) {
			hwrng_msleep(rng, 10000);
			put_rng(rng);
			continue;
		}
		put_rng(rng);

		// Credit in 1/1024 bits; a remainder under one bit carries over.
		entropy = (size_t)rc * quality * 8 + entropy_credit;
		if (entropy < 1024)
			entropy_credit = entropy;
		add_hwgenerator_randomness(rng_fillbuf, (size_t)rc, entropy >> 10, true);
	}
	hwrng_fill = nullptr;
	return 0;
}

// ---- registration ----

int hwrng_register(struct hwrng *rng)
{
	int err = -EINVAL;
	struct hwrng *cur_rng, *tmp;

	if (!rng->name || (!rng->data_read && !rng->read))
		goto out;
	mutex_lock(&rng_mutex);
	err = -EEXIST;
	list_for_each_entry(tmp, &rng_list, list)
		if (strcmp(tmp->name, rng->name) == 0)
			goto out_unlock;
	list_add_tail(&rng->list, &rng_list);

	init_completion(&rng->cleanup_done);
	complete(&rng->cleanup_done);
	init_completion(&rng->dying);
	refcount_set(&rng->ref.refcount, 0);

	// Sources claim at most what the administrator allows.
	rng->quality = min(min(default_quality, (unsigned short)1024), rng->quality ? rng->quality : (u16)1024);

	cur_rng = current_rng;
	if (cur_rng && (cur_rng_set_by_user || cur_rng->quality >= rng->quality)) {
		mutex_unlock(&rng_mutex);
		// A source that needs no set-up can give a sample right away.
		if (!rng->init)
			add_early_randomness(rng);
		return 0;
	}
	err = set_current_rng(rng);
	if (err) {
		list_del(&rng->list);
		goto out_unlock;
	}
	kref_get(&rng->ref);
	mutex_unlock(&rng_mutex);
	add_early_randomness(rng);
	put_rng(rng);
	return 0;
out_unlock:
	mutex_unlock(&rng_mutex);
out:
	return err;
}

void hwrng_unregister(struct hwrng *rng)
{
	struct hwrng *new_rng;
	int err;

	mutex_lock(&rng_mutex);
	list_del(&rng->list);
	complete_all(&rng->dying);
	if (current_rng == rng) {
		err = enable_best_rng();
		if (err) {
			drop_current_rng();
			cur_rng_set_by_user = 0;
		}
	}
	new_rng = get_current_rng_nolock();
	if (list_empty(&rng_list)) {
		mutex_unlock(&rng_mutex);
		if (hwrng_fill)
			kthread_stop(hwrng_fill);
	} else {
		mutex_unlock(&rng_mutex);
	}
	if (new_rng) {
		if (new_rng != rng)
			add_early_randomness(new_rng);
		put_rng(new_rng);
	}
	wait_for_completion(&rng->cleanup_done);
}

static void devm_hwrng_release(struct device *dev, void *res) { hwrng_unregister(*(struct hwrng **)res); }

static int devm_hwrng_match(struct device *dev, void *res, void *data) { return *(struct hwrng **)res == data; }

int devm_hwrng_register(struct device *dev, struct hwrng *rng)
{
	struct hwrng **ptr = (struct hwrng **)devres_alloc(devm_hwrng_release, sizeof(*ptr), GFP_KERNEL);
	int error;

	if (!ptr)
		return -ENOMEM;
	error = hwrng_register(rng);
	if (error) {
		devres_free(ptr);
		return error;
	}
	*ptr = rng;
	devres_add(dev, ptr);
	return 0;
}

void devm_hwrng_unregister(struct device *dev, struct hwrng *rng)
{
	devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

long hwrng_msleep(struct hwrng *rng, unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;

	return wait_for_completion_interruptible_timeout(&rng->dying, timeout);
}

long hwrng_yield(struct hwrng *rng) { return wait_for_completion_interruptible_timeout(&rng->dying, 1); }

int hwrng_modinit(void)
{
	int ret;

	rng_buffer = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
	if (!rng_buffer)
		return -ENOMEM;
	rng_fillbuf = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
	if (!rng_fillbuf) {
		kfree(rng_buffer);
		return -ENOMEM;
	}
	ret = misc_register(&rng_miscdev);
	if (ret) {
		kfree(rng_fillbuf);
		kfree(rng_buffer);
	}
	return ret;
}
fs_initcall(hwrng_modinit);
