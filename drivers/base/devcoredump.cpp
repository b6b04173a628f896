// Device core dumps: one published dump per failing device, as a device of
// the "devcoredump" class whose "data" file user space reads and then
// writes to discard it. Uncollected dumps go after five minutes; the whole
// facility can be switched off for good.
#include <zelvo/devcoredump.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/kstrtox.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

// Five minutes for user space to collect a dump.
#define DEVCD_TIMEOUT (HZ * 60 * 5)

static bool devcd_off;
static int devcd_count;

struct devcd_dump {
	struct device devcd_dev;
	void *data;
	size_t datalen;
	// Held from before the device is added until its expiry is scheduled.
	struct mutex mutex;
	bool delete_work;
	struct module *owner;
	ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen);
	void (*free)(void *data);
	struct delayed_work del_wk;
	struct device *failing_dev;
};

static struct devcd_dump *dev_to_devcd(struct device *dev) { return container_of(dev, struct devcd_dump, devcd_dev); }

static void devcd_release(struct device *dev)
{
	struct devcd_dump *devcd = dev_to_devcd(dev);

	devcd->free(devcd->data);
	module_put(devcd->owner);
	// The failing device may have gone from sysfs already, and its link with it.
	if (devcd->failing_dev->kobj.sd)
		sysfs_delete_link(&devcd->failing_dev->kobj, &dev->kobj, "devcoredump");
	put_device(devcd->failing_dev);
	kfree(devcd);
}

static void devcd_delete(struct work_struct *wk)
{
	struct devcd_dump *devcd = container_of(wk, struct devcd_dump, del_wk.work);

	device_del(&devcd->devcd_dev);
	put_device(&devcd->devcd_dev);
}

static ssize_t devcd_data_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
			       char *buffer, loff_t offset, size_t count)
{
	(void)filp;
	(void)bin_attr;
	struct devcd_dump *devcd = dev_to_devcd(kobj_to_dev(kobj));
	return devcd->read(buffer, offset, count, devcd->data, devcd->datalen);
}

// Any write discards the dump.
static ssize_t devcd_data_write(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
				char *buffer, loff_t offset, size_t count)
{
	(void)filp;
	(void)bin_attr;
	(void)buffer;
	(void)offset;
	struct devcd_dump *devcd = dev_to_devcd(kobj_to_dev(kobj));

	mutex_lock(&devcd->mutex);
	if (!devcd->delete_work) {
		devcd->delete_work = true;
		mod_delayed_work(system_wq, &devcd->del_wk, 0);
	}
	mutex_unlock(&devcd->mutex);
	return (ssize_t)count;
}

static struct bin_attribute devcd_attr_data = {
	.attr = {"data", 0600},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = devcd_data_read,
	.write = devcd_data_write,
	.mmap = nullptr,
};
static struct bin_attribute *devcd_dev_bin_attrs[] = {&devcd_attr_data, nullptr};
static const struct attribute_group devcd_dev_group = {.bin_attrs = devcd_dev_bin_attrs};
static const struct attribute_group *devcd_dev_groups[] = {&devcd_dev_group, nullptr};

// Deletes one dump now and waits for the deletion.
static int devcd_disable_all(struct device *dev, void *data)
{
	(void)data;
	struct devcd_dump *devcd = dev_to_devcd(dev);

	mutex_lock(&devcd->mutex);
	if (!devcd->delete_work)
		devcd->delete_work = true;
	flush_delayed_work(&devcd->del_wk);
	mutex_unlock(&devcd->mutex);
	return 0;
}

static ssize_t disabled_show(const struct device_class *cls, const struct class_attr *attr, char *buf)
{
	(void)cls;
	(void)attr;
	return sysfs_emit(buf, "%d\n", devcd_off);
}

// Only "1": switching dumps off cannot be undone.
static ssize_t disabled_store(const struct device_class *cls, const struct class_attr *attr, const char *buf,
			      size_t count)
{
	(void)attr;
	long tmp;
	if (kstrtol(buf, 10, &tmp) || tmp != 1)
		return -EINVAL;
	devcd_off = true;
	class_for_each_device((struct device_class *)cls, nullptr, nullptr, devcd_disable_all);
	return (ssize_t)count;
}

static struct class_attr class_attr_disabled = {{"disabled", 0644}, disabled_show, disabled_store};
static struct attribute *devcd_class_attrs[] = {&class_attr_disabled.attr, nullptr};
static const struct attribute_group devcd_class_group = {.attrs = devcd_class_attrs};
static const struct attribute_group *devcd_class_groups[] = {&devcd_class_group, nullptr};

static struct device_class devcd_class = {
	.name = "devcoredump",
	.class_groups = devcd_class_groups,
	.dev_groups = devcd_dev_groups,
	.dev_release = devcd_release,
};

static ssize_t devcd_readv(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
	return memory_read_from_buffer(buffer, count, &offset, data, datalen);
}

static void devcd_freev(void *data) { vfree(data); }

static void devcd_free_sgtable(void *data)
{
	auto *table = (struct scatterlist *)data;
	struct scatterlist *iter;
	int i;

	for_each_sg (table, iter, sg_nents(table), i) {
		struct page *page = sg_page(iter);
		if (page)
			__free_page(page);
	}
	// Every chunk of the table ends in a chain entry to the next, but the last.
	struct scatterlist *chunk = table;
	iter = table;
	while (!sg_is_last(iter)) {
		iter++;
		if (sg_is_chain(iter)) {
			iter = sg_chain_ptr(iter);
			kfree(chunk);
			chunk = iter;
		}
	}
	kfree(chunk);
}

static ssize_t devcd_read_from_sgtable(char *buffer, loff_t offset, size_t buf_len, void *data, size_t data_len)
{
	auto *table = (struct scatterlist *)data;

	if (offset < 0 || (u64)offset > data_len)
		return -EINVAL;
	if ((u64)offset + buf_len > data_len)
		buf_len = data_len - (size_t)offset;
	return (ssize_t)sg_pcopy_to_buffer(table, (unsigned int)sg_nents(table), buffer, buf_len, (off_t)offset);
}

static int devcd_match_failing(struct device *dev, const void *failing)
{
	return dev_to_devcd(dev)->failing_dev == failing;
}

void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t datalen, gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen),
		   void (*free)(void *data))
{
	struct devcd_dump *devcd;
	struct device *existing;

	if (devcd_off)
		goto free;

	// One dump of a device at a time: later ones are dropped meanwhile.
	existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing);
	if (existing) {
		put_device(existing);
		goto free;
	}

	if (!try_module_get(owner))
		goto free;

	devcd = (struct devcd_dump *)kzalloc(sizeof(*devcd), gfp);
	if (!devcd)
		goto put_module;

	devcd->owner = owner;
	devcd->data = data;
	devcd->datalen = datalen;
	devcd->read = read;
	devcd->free = free;
	devcd->failing_dev = get_device(dev);
	devcd->delete_work = false;
	mutex_init(&devcd->mutex);
	device_initialize(&devcd->devcd_dev);
	dev_set_name(&devcd->devcd_dev, "devcd%d", ++devcd_count);
	devcd->devcd_dev.dev_class = &devcd_class;

	mutex_lock(&devcd->mutex);
	devcd->devcd_dev.kobj.uevent_suppress = 1;
	if (device_add(&devcd->devcd_dev)) {
		// The release frees the data, the module and the failing device's reference.
		mutex_unlock(&devcd->mutex);
		put_device(&devcd->devcd_dev);
		return;
	}

	if (sysfs_create_link(&devcd->devcd_dev.kobj, &dev->kobj, "failing_device") ||
	    sysfs_create_link(&dev->kobj, &devcd->devcd_dev.kobj, "devcoredump"))
		dev_warn(dev, "devcoredump create_link failed\n");

	devcd->devcd_dev.kobj.uevent_suppress = 0;
	kobject_uevent(&devcd->devcd_dev.kobj, KOBJ_ADD);
	INIT_DELAYED_WORK(&devcd->del_wk, devcd_delete);
	schedule_delayed_work(&devcd->del_wk, DEVCD_TIMEOUT);
	mutex_unlock(&devcd->mutex);
	return;

put_module:
	module_put(owner);
free:
	free(data);
}

void dev_coredumpv(struct device *dev, void *data, size_t datalen, gfp_t gfp)
{
	dev_coredumpm(dev, nullptr, data, datalen, gfp, devcd_readv, devcd_freev);
}

void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t datalen, gfp_t gfp)
{
	dev_coredumpm(dev, nullptr, table, datalen, gfp, devcd_read_from_sgtable, devcd_free_sgtable);
}

int devcoredump_init(void) { return class_register(&devcd_class); }
subsys_initcall(devcoredump_init);
