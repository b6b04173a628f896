// Independent access ranges of a disk: a driver describes which sector
// ranges can be reached independently of each other; they must cover the
// disk contiguously from sector 0, and are shown under the queue directory
// as "independent_access_ranges/<index>" with "sector" and "nr_sectors".
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>

struct ia_range_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_independent_access_range *iar, char *buf);
};

static ssize_t ia_range_sector_show(struct blk_independent_access_range *iar, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)iar->sector);
}

static ssize_t ia_range_nr_sectors_show(struct blk_independent_access_range *iar, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)iar->nr_sectors);
}

static struct ia_range_sysfs_entry blk_ia_range_sector_entry = {
	.attr = { .name = "sector", .mode = 0444 },
	.show = ia_range_sector_show,
};

static struct ia_range_sysfs_entry blk_ia_range_nr_sectors_entry = {
	.attr = { .name = "nr_sectors", .mode = 0444 },
	.show = ia_range_nr_sectors_show,
};

static struct attribute *blk_ia_range_attrs[] = {
	&blk_ia_range_sector_entry.attr,
	&blk_ia_range_nr_sectors_entry.attr,
	nullptr,
};
static const struct attribute_group blk_ia_range_group = { .attrs = blk_ia_range_attrs };
static const struct attribute_group *blk_ia_range_groups[] = { &blk_ia_range_group, nullptr };

// The values do not change while the directories exist: no lock.
static ssize_t blk_ia_range_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct ia_range_sysfs_entry *entry = container_of(attr, struct ia_range_sysfs_entry, attr);
	struct blk_independent_access_range *iar = container_of(kobj, struct blk_independent_access_range, kobj);

	return entry->show(iar, buf);
}

static const struct sysfs_ops blk_ia_range_sysfs_ops = { .show = blk_ia_range_sysfs_show };

// The ranges are freed with the record that holds them.
static void blk_ia_range_sysfs_nop_release(struct kobject *kobj) { (void)kobj; }

static const struct kobj_type blk_ia_range_ktype = {
	.release = blk_ia_range_sysfs_nop_release,
	.sysfs_ops = &blk_ia_range_sysfs_ops,
	.default_groups = blk_ia_range_groups,
};

static void blk_ia_ranges_sysfs_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct blk_independent_access_ranges, kobj));
}

static const struct kobj_type blk_ia_ranges_ktype = { .release = blk_ia_ranges_sysfs_release };

int disk_register_independent_access_ranges(struct gendisk *disk)
{
	struct blk_independent_access_ranges *iars = disk->ia_ranges;
	struct request_queue *q = disk->queue;
	int i, ret;

	lockdep_assert_held(&q->sysfs_dir_lock);
	lockdep_assert_held(&q->sysfs_lock);
	if (!iars)
		return 0;
	WARN_ON(iars->sysfs_registered);

	ret = kobject_init_and_add(&iars->kobj, &blk_ia_ranges_ktype, &disk->queue_kobj, "%s",
				   "independent_access_ranges");
	if (ret) {
		disk->ia_ranges = nullptr;
		kobject_put(&iars->kobj);
		return ret;
	}
	for (i = 0; i < iars->nr_ia_ranges; i++) {
		ret = kobject_init_and_add(&iars->ia_range[i].kobj, &blk_ia_range_ktype, &iars->kobj, "%d", i);
		if (ret) {
			// A failed add still has its reference; its release does nothing.
			kobject_put(&iars->ia_range[i].kobj);
			while (--i >= 0)
				kobject_del(&iars->ia_range[i].kobj);
			kobject_del(&iars->kobj);
			// The put frees the record: the disk must not keep pointing at it.
			disk->ia_ranges = nullptr;
			kobject_put(&iars->kobj);
			return ret;
		}
	}
	iars->sysfs_registered = true;
	return 0;
}

void disk_unregister_independent_access_ranges(struct gendisk *disk)
{
	struct blk_independent_access_ranges *iars = disk->ia_ranges;
	struct request_queue *q = disk->queue;

	lockdep_assert_held(&q->sysfs_dir_lock);
	lockdep_assert_held(&q->sysfs_lock);
	if (!iars)
		return;
	if (iars->sysfs_registered) {
		for (int i = 0; i < iars->nr_ia_ranges; i++)
			kobject_del(&iars->ia_range[i].kobj);
		kobject_del(&iars->kobj);
		kobject_put(&iars->kobj);
	} else {
		kfree(iars);
	}
	disk->ia_ranges = nullptr;
}

// The first range, in array order, holding the sector.
static struct blk_independent_access_range *disk_find_ia_range(struct blk_independent_access_ranges *iars,
							       sector_t sector)
{
	for (int i = 0; i < iars->nr_ia_ranges; i++) {
		struct blk_independent_access_range *iar = &iars->ia_range[i];

		if (sector >= iar->sector && sector < iar->sector + iar->nr_sectors)
			return iar;
	}
	return nullptr;
}

// Sorts the ranges in place while checking that they tile the disk.
static bool disk_check_ia_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars)
{
	sector_t sector = 0;

	if (WARN_ON_ONCE(!iars->nr_ia_ranges))
		return false;
	for (int i = 0; i < iars->nr_ia_ranges; i++) {
		struct blk_independent_access_range *iar = disk_find_ia_range(iars, sector);

		if (!iar || iar->sector != sector) {
			pr_warn("Invalid non-contiguous independent access ranges\n");
			return false;
		}
		if (iar != &iars->ia_range[i]) {
			struct blk_independent_access_range *here = &iars->ia_range[i];
			u64 s = here->sector, n = here->nr_sectors;

			here->sector = iar->sector;
			here->nr_sectors = iar->nr_sectors;
			iar->sector = s;
			iar->nr_sectors = n;
		}
		sector += iars->ia_range[i].nr_sectors;
	}
	if (sector != get_capacity(disk)) {
		pr_warn("Independent access ranges do not match disk capacity\n");
		return false;
	}
	return true;
}

static bool disk_ia_ranges_changed(struct gendisk *disk, struct blk_independent_access_ranges *new_iars)
{
	struct blk_independent_access_ranges *old = disk->ia_ranges;

	if (!old || !new_iars)
		return old != new_iars;
	if (old->nr_ia_ranges != new_iars->nr_ia_ranges)
		return true;
	for (int i = 0; i < old->nr_ia_ranges; i++)
		if (new_iars->ia_range[i].sector != old->ia_range[i].sector ||
		    new_iars->ia_range[i].nr_sectors != old->ia_range[i].nr_sectors)
			return true;
	return false;
}

struct blk_independent_access_ranges *disk_alloc_independent_access_ranges(struct gendisk *disk, int nr_ia_ranges)
{
	struct blk_independent_access_ranges *iars;
	size_t bytes;

	if (nr_ia_ranges < 0 ||
	    __builtin_mul_overflow((size_t)nr_ia_ranges, sizeof(iars->ia_range[0]), &bytes) ||
	    __builtin_add_overflow(bytes, sizeof(*iars), &bytes))
		return nullptr;
	iars = (struct blk_independent_access_ranges *)kzalloc_node(bytes, GFP_KERNEL, disk->queue->node);
	if (iars)
		iars->nr_ia_ranges = nr_ia_ranges;
	return iars;
}

void disk_set_independent_access_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars)
{
	struct request_queue *q = disk->queue;

	mutex_lock(&q->sysfs_dir_lock);
	mutex_lock(&q->sysfs_lock);
	if (iars && !disk_check_ia_ranges(disk, iars)) {
		kfree(iars);
		iars = nullptr;
	}
	if (iars && !disk_ia_ranges_changed(disk, iars)) {
		kfree(iars);
		goto unlock;
	}
	// An invalid set removes the old one too: its ranges no longer describe the disk.
	disk_unregister_independent_access_ranges(disk);
	disk->ia_ranges = iars;
	if (test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
		disk_register_independent_access_ranges(disk);
unlock:
	mutex_unlock(&q->sysfs_lock);
	mutex_unlock(&q->sysfs_dir_lock);
}
