// A disk's queue directory in sysfs. It holds no attribute files yet: the
// directory is made and removed with the disk.
#include <zelvo/blkdev.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>

// The kobject lives in the disk and goes with it.
static void queue_kobj_release(struct kobject *kobj) { (void)kobj; }

static const struct kobj_type queue_ktype = {
	.release = queue_kobj_release,
};

int queue_sysfs_register(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	mutex_lock(&q->sysfs_dir_lock);
	int ret = kobject_init_and_add(&disk->queue_kobj, &queue_ktype, &disk_to_dev(disk)->kobj, "queue");
	if (ret)
		kobject_put(&disk->queue_kobj);
	else
		blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
	mutex_unlock(&q->sysfs_dir_lock);
	return ret;
}

void queue_sysfs_unregister(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	mutex_lock(&q->sysfs_dir_lock);
	blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
	kobject_del(&disk->queue_kobj);
	kobject_put(&disk->queue_kobj);
	mutex_unlock(&q->sysfs_dir_lock);
}
