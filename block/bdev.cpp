// Block devices by number, and opening them: a published device can be
// opened, plainly or exclusively by a holder, until it is unpublished.
// Disks without partitions; the disk driver's open and release run on
// every open and close.
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>

#define BDEV_TABLE_SIZE 16

static struct block_device *bdev_table[BDEV_TABLE_SIZE];
// Serialises the table and every claim.
static DEFINE_MUTEX(bdev_claim_mutex);

void bdev_publish(struct block_device *bdev, dev_t dev)
{
	bool placed = false;

	mutex_lock(&bdev_claim_mutex);
	bdev->bd_dev = dev;
	for (auto &slot : bdev_table) {
		if (!slot) {
			slot = bdev;
			placed = true;
			break;
		}
	}
	mutex_unlock(&bdev_claim_mutex);
	// A device left out cannot be opened by number.
	WARN_ON_ONCE(!placed);
}

void bdev_unpublish(struct block_device *bdev)
{
	mutex_lock(&bdev_claim_mutex);
	for (auto &slot : bdev_table)
		if (slot == bdev)
			slot = nullptr;
	mutex_unlock(&bdev_claim_mutex);
}

static struct block_device *bdev_find_locked(dev_t dev)
{
	for (auto *bdev : bdev_table)
		if (bdev && bdev->bd_dev == dev)
			return bdev;
	return nullptr;
}

struct block_device *blkdev_get_no_open(dev_t dev)
{
	mutex_lock(&bdev_claim_mutex);
	struct block_device *bdev = bdev_find_locked(dev);
	mutex_unlock(&bdev_claim_mutex);
	return bdev;
}

struct block_device *blkdev_get_by_dev(dev_t dev, unsigned int mode, void *holder, const void *holder_ops)
{
	(void)holder_ops;
	if (holder)
		mode |= BLK_OPEN_EXCL;
	else if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL))
		return (struct block_device *)ERR_PTR(-EIO);

	mutex_lock(&bdev_claim_mutex);
	struct block_device *bdev = bdev_find_locked(dev);
	int ret = 0;
	if (!bdev) {
		ret = -ENXIO;
	} else if (holder && bdev->bd_holder && bdev->bd_holder != holder) {
		ret = -EBUSY;
	} else {
		const struct block_device_operations *ops = bdev->bd_disk ? bdev->bd_disk->disk_ops : nullptr;
		if (ops && ops->open)
			ret = ops->open(bdev->bd_disk, mode);
	}
	if (!ret) {
		if (holder) {
			bdev->bd_holder = holder;
			bdev->bd_holders++;
		}
		atomic_inc(&bdev->bd_openers);
	}
	mutex_unlock(&bdev_claim_mutex);
	return ret ? (struct block_device *)ERR_PTR(ret) : bdev;
}

void blkdev_put(struct block_device *bdev, void *holder)
{
	mutex_lock(&bdev_claim_mutex);
	if (holder) {
		WARN_ON_ONCE(bdev->bd_holder != holder);
		if (!WARN_ON_ONCE(bdev->bd_holders <= 0) && !--bdev->bd_holders)
			bdev->bd_holder = nullptr;
	}
	atomic_dec(&bdev->bd_openers);
	const struct block_device_operations *ops = bdev->bd_disk ? bdev->bd_disk->disk_ops : nullptr;
	if (ops && ops->release)
		ops->release(bdev->bd_disk);
	mutex_unlock(&bdev_claim_mutex);
}
