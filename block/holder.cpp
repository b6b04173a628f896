// Holder links: a stacking driver whose disk is built on other block
// devices shows the relation in sysfs, the lower device's "holders"
// pointing to the upper disk and the upper disk's "slaves" to the device.
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>

struct bd_holder_disk {
	struct list_head list;
	struct kobject *holder_dir;
	int refcnt;
};

static struct bd_holder_disk *bd_find_holder_disk(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;

	list_for_each_entry(holder, &disk->slave_bdevs, list)
		if (holder->holder_dir == bdev->holder_dir)
			return holder;
	return nullptr;
}

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;
	int ret = 0;

	if (WARN_ON_ONCE(!disk->slave_dir))
		return -EINVAL;
	if (bdev->disk == disk)
		return -EINVAL;

	// The lower disk's lock only while its liveness is tested, never with the upper one's.
	mutex_lock(&bdev->disk->open_mutex);
	if (!disk_live(bdev->disk)) {
		mutex_unlock(&bdev->disk->open_mutex);
		return -ENODEV;
	}
	kobject_get(bdev->holder_dir);
	mutex_unlock(&bdev->disk->open_mutex);

	mutex_lock(&disk->open_mutex);
	WARN_ON_ONCE(!bdev->holder);
	holder = bd_find_holder_disk(bdev, disk);
	if (holder) {
		kobject_put(bdev->holder_dir);
		holder->refcnt++;
		goto out_unlock;
	}
	holder = (struct bd_holder_disk *)kzalloc(sizeof(*holder), GFP_KERNEL);
	if (!holder) {
		ret = -ENOMEM;
		goto out_put;
	}
	INIT_LIST_HEAD(&holder->list);
	holder->refcnt = 1;
	holder->holder_dir = bdev->holder_dir;
	ret = sysfs_create_link(disk->slave_dir, &bdev->device.kobj, kobject_name(&bdev->device.kobj));
	if (ret)
		goto out_free;
	ret = sysfs_create_link(bdev->holder_dir, &disk_to_dev(disk)->kobj, kobject_name(&disk_to_dev(disk)->kobj));
	if (ret) {
		sysfs_remove_link(disk->slave_dir, kobject_name(&bdev->device.kobj));
		goto out_free;
	}
	list_add(&holder->list, &disk->slave_bdevs);
	goto out_unlock;

out_free:
	kfree(holder);
out_put:
	kobject_put(bdev->holder_dir);
out_unlock:
	mutex_unlock(&disk->open_mutex);
	return ret;
}

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;

	if (WARN_ON_ONCE(!disk->slave_dir))
		return;
	mutex_lock(&disk->open_mutex);
	holder = bd_find_holder_disk(bdev, disk);
	if (!WARN_ON_ONCE(!holder) && !--holder->refcnt) {
		sysfs_remove_link(disk->slave_dir, kobject_name(&bdev->device.kobj));
		sysfs_remove_link(bdev->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
		kobject_put(bdev->holder_dir);
		list_del_init(&holder->list);
		kfree(holder);
	}
	mutex_unlock(&disk->open_mutex);
}
