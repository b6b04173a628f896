// Disks: the registry of block majors, the extended device numbers of
// disks and partitions numbered dynamically, and the disk core's start-up.
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kmod.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// ---- Block majors ----

// 255 buckets, not 256: majors 255 and above share buckets with the low ones.
#define BLKDEV_MAJOR_BUCKETS 255

struct major_entry {
	struct major_entry *next;
	int major;
	char name[16];
	void (*probe)(dev_t devt);
};

static struct major_entry *blkdev_majors[BLKDEV_MAJOR_BUCKETS];
static DEFINE_MUTEX(blkdev_majors_lock);

static unsigned int major_bucket(unsigned int major) { return major % BLKDEV_MAJOR_BUCKETS; }

// Walks without the lock and without sleeping: a registration cannot run
// in between on this uniprocessor system without preemption.
void show_block_majors(struct seq_file *seqf, unsigned int major)
{
	for (struct major_entry *e = blkdev_majors[major_bucket(major)]; e; e = e->next)
		if ((unsigned int)e->major == major)
			seq_printf(seqf, "%3d %s\n", e->major, e->name);
}

int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt))
{
	struct major_entry **link, *entry;
	int ret = 0;

	mutex_lock(&blkdev_majors_lock);
	if (major == 0) {
		// A bucket holding any registration makes its index taken.
		for (major = BLKDEV_MAJOR_BUCKETS - 1; major > 0; major--)
			if (!blkdev_majors[major])
				break;
		if (major == 0) {
			printk("%s: failed to get major for %s\n", "__register_blkdev", name);
			ret = -EBUSY;
			goto out;
		}
		ret = (int)major;
	}
	if (major > BLKDEV_MAJOR_MAX) {
		pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", "__register_blkdev", major,
		       BLKDEV_MAJOR_MAX, name);
		ret = -EINVAL;
		goto out;
	}
	entry = (struct major_entry *)kmalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry) {
		ret = -ENOMEM;
		goto out;
	}
	entry->next = nullptr;
	entry->major = (int)major;
	entry->probe = probe;
	strscpy(entry->name, name, sizeof(entry->name));
	for (link = &blkdev_majors[major_bucket(major)]; *link; link = &(*link)->next) {
		if ((unsigned int)(*link)->major == major) {
			printk("register_blkdev: cannot get major %u for %s\n", major, name);
			kfree(entry);
			ret = -EBUSY;
			goto out;
		}
	}
	*link = entry;
out:
	mutex_unlock(&blkdev_majors_lock);
	return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	struct major_entry **link;

	mutex_lock(&blkdev_majors_lock);
	for (link = &blkdev_majors[major_bucket(major)]; *link; link = &(*link)->next)
		if ((unsigned int)(*link)->major == major)
			break;
	if (!*link || strcmp((*link)->name, name)) {
		WARN_ON(1);
	} else {
		struct major_entry *entry = *link;
		*link = entry->next;
		kfree(entry);
	}
	mutex_unlock(&blkdev_majors_lock);
}

// The probe of devt's major, called under the lock: whether there was one.
static bool probe_block_major(dev_t devt)
{
	bool found = false;

	mutex_lock(&blkdev_majors_lock);
	for (struct major_entry *e = blkdev_majors[major_bucket(MAJOR(devt))]; e; e = e->next) {
		if ((unsigned int)e->major == MAJOR(devt)) {
			if (e->probe) {
				e->probe(devt);
				found = true;
			}
			break;
		}
	}
	mutex_unlock(&blkdev_majors_lock);
	return found;
}

void request_block_module(dev_t devt)
{
	if (probe_block_major(devt))
		return;
	int ret = request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt));
	if (ret > 0)
		ret = request_module("block-major-%d", MAJOR(devt));
	if (ret == 0)
		probe_block_major(devt);
}

// ---- Extended device numbers ----

static DEFINE_IDA(ext_minor_ids);

int alloc_ext_minor(void)
{
	int idx = ida_alloc_range(&ext_minor_ids, 0, NR_EXT_DEVT - 1, GFP_KERNEL);

	return idx == -ENOSPC ? -EBUSY : idx;
}

void free_ext_minor(unsigned int minor) { ida_free(&ext_minor_ids, minor); }

// ---- Start-up ----

struct device_class block_class = {
	.name = "block",
};

struct kobject *block_depr;

int genhd_device_init(void)
{
	int error = class_register(&block_class);
	if (error)
		return error;
	blk_dev_init();
	__register_blkdev(BLOCK_EXT_MAJOR, "blkext", nullptr);
	// /sys/block: every disk added gets a link here.
	block_depr = kobject_create_and_add("block", nullptr);
	return 0;
}
subsys_initcall_at(genhd_device_init, 002);
