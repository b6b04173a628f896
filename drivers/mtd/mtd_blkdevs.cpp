// The block translation layer: translation drivers, one translation device
// with its own disk and queue per MTD device a driver takes, the disks made
// live at the end of a master's registration, and requests served in the
// submitter's context one sector at a time under the device's lock.
#include <zelvo/mtd/blktrans.h>
#include <zelvo/mtd/mtd.h>
#include <arch/cacheflush.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/bio.h>
#include <zelvo/irqflags.h>
#include <zelvo/kdev_t.h>
#include <zelvo/module_ref.h>
#include <zelvo/sched.h>
#include <zelvo/sysfs.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/minmax.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>

// Translation drivers, newest first; under mtd_table_mutex.
static LIST_HEAD(blktrans_majors);

// The devices of drivers with partition bits are named with at most two letters.
#define BLKTRANS_MAX_LETTERED 702

// ---- Device references ----

// The last reference: disk, tag set and record go. Under mtd_table_mutex,
// which guards the driver's devs.
static void blktrans_dev_free(struct mtd_blktrans_dev *dev)
{
	// The disk's queue was built on the tag set, so the disk has to go before the set is freed.
	put_disk(dev->disk);
	dev->disk = nullptr;
	if (dev->tag_set) {
		blk_mq_free_tag_set(dev->tag_set);
		kfree(dev->tag_set);
	}
	list_del(&dev->list);
	kfree(dev);
}

// For del_mtd_blktrans_dev, whose caller already holds mtd_table_mutex and keeps it.
static void blktrans_dev_release_locked(struct kref *kref)
{
	blktrans_dev_free(container_of(kref, struct mtd_blktrans_dev, ref));
}

// kref_put_mutex takes the mutex when the count reaches zero and leaves the unlocking to this
// callback.
static void blktrans_dev_release(struct kref *kref)
{
	blktrans_dev_free(container_of(kref, struct mtd_blktrans_dev, ref));
	mutex_unlock(&mtd_table_mutex);
}

// From the disk's open and release, which never hold mtd_table_mutex; it
// is taken only when the record goes.
static void blktrans_dev_put(struct mtd_blktrans_dev *dev)
{
	kref_put_mutex(&dev->ref, blktrans_dev_release, &mtd_table_mutex);
}

// ---- Request service ----

// The mapped bytes of the request's current segment.
static u8 *blktrans_segment(struct request *rq)
{
	struct bio *bio = rq->bio;
	struct bio_vec *bv = &bio->vecs[bio->cursor.index];
	// A segment may span several pages, so the offset can pass the first one. With 4096-byte
	// pages, a bv_offset of 512 and 4096 bytes done give 4608: the second page, at byte 512.
	unsigned int offset = bv->bv_offset + bio->cursor.done;

	return (u8 *)page_address(bv->bv_page + offset / PAGE_SIZE) + offset % PAGE_SIZE;
}

static struct page *blktrans_segment_page(struct request *rq)
{
	struct bio *bio = rq->bio;
	struct bio_vec *bv = &bio->vecs[bio->cursor.index];

	return bv->bv_page + (bv->bv_offset + bio->cursor.done) / PAGE_SIZE;
}

// One segment of the request (or the whole of one without data), under lock.
static blk_status_t blktrans_do_segment(struct mtd_blktrans_ops *tr, struct mtd_blktrans_dev *dev,
					struct request *rq, unsigned int bytes)
{
	// The request counts in 512-byte sectors, the driver in blocks of its own size. With 2048-byte
	// blocks (shift 11), sector 8 is byte 4096 and so block 2, and 4096 bytes make two blocks.
	unsigned long block = (unsigned long)((blk_rq_pos(rq) << SECTOR_SHIFT) >> tr->blkshift);
	unsigned long nsect = bytes >> tr->blkshift;
	u8 *buf;

	switch (req_op(rq)) {
	case BIO_OP_FLUSH:
		// Called without a test for the slot: add_mtd_blktrans_dev announces a write cache, and
		// likewise discard support, only when the driver has the matching function.
		return tr->flush(dev) ? BLK_STATUS_IOERR : BLK_STATUS_OK;
	case BIO_OP_DISCARD:
		return tr->discard(dev, block, (unsigned int)nsect) ? BLK_STATUS_IOERR : BLK_STATUS_OK;
	case BIO_OP_READ:
		buf = blktrans_segment(rq);
		// The first block that fails ends the segment, and the whole segment is then reported as
		// failed.
		for (unsigned long i = 0; i < nsect; i++, block++, buf += tr->blksize)
			if (tr->readsect(dev, block, buf))
				return BLK_STATUS_IOERR;
		// The processor may execute what was read: the next mapping flushes the page.
		flush_dcache_page(blktrans_segment_page(rq));
		return BLK_STATUS_OK;
	case BIO_OP_WRITE:
		if (!tr->writesect)
			return BLK_STATUS_IOERR;
		flush_dcache_page(blktrans_segment_page(rq));
		buf = blktrans_segment(rq);
		for (unsigned long i = 0; i < nsect; i++, block++, buf += tr->blksize)
			if (tr->writesect(dev, block, buf))
				return BLK_STATUS_IOERR;
		return BLK_STATUS_OK;
	default:
		return BLK_STATUS_IOERR;
	}
}

static bool blktrans_has_data(struct request *rq)
{
	return req_op(rq) == BIO_OP_READ || req_op(rq) == BIO_OP_WRITE;
}

// Serves the listed requests until none is left; entered and left with
// interrupts off.
static void blktrans_work(struct mtd_blktrans_dev *dev)
{
	// The list is touched only with interrupts off, while the driver's functions run with
	// interrupts on under dev->lock, a mutex that may sleep. Each pass therefore switches
	// interrupts on and off again around the real work.
	struct mtd_blktrans_ops *tr = dev->tr;
	struct request *rq = nullptr;
	bool background_done = false;

	for (;;) {
		dev->bg_stop = false;
		// A request with segments left is carried over in rq and finished before the next one is
		// taken off the list.
		if (!rq && !list_empty(&dev->rq_list)) {
			rq = list_first_entry(&dev->rq_list, struct request, link);
			list_del_init(&rq->link);
			blk_mq_start_request(rq);
		}
		if (!rq) {
			if (tr->background && !background_done) {
				local_irq_enable();
				mutex_lock(&dev->lock);
				tr->background(dev);
				mutex_unlock(&dev->lock);
				local_irq_disable();
				// A stop request means the work is not done: it runs again when idle.
				background_done = !dev->bg_stop;
				// Interrupts were on during the background work, so new requests may have been
				// listed meanwhile; the list is looked at again before leaving.
				continue;
			}
			return;
		}

		local_irq_enable();
		mutex_lock(&dev->lock);
		// Reads and writes advance one segment per pass. A flush or discard has no data to walk
		// and is handled whole.
		unsigned int bytes = blktrans_has_data(rq) ? blk_rq_cur_bytes(rq) : blk_rq_bytes(rq);
		blk_status_t status = blktrans_do_segment(tr, dev, rq, bytes);
		mutex_unlock(&dev->lock);

		// True means that bytes remain. A read of three 4096-byte segments takes three passes, and
		// the third gets false and ends the request. The lock is dropped in between, so an open or
		// close can get its turn.
		if (!blk_update_request(rq, status, bytes)) {
			__blk_mq_end_request(rq, status);
			rq = nullptr;
		}
		background_done = false;
		cond_resched();
		local_irq_disable();
	}
}

static blk_status_t blktrans_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct mtd_blktrans_dev *dev = (struct mtd_blktrans_dev *)hctx->queue->queuedata;
	unsigned long flags;

	// The device is being removed.
	if (!dev) {
		// A request has to be started before it can be ended, even when it ends in an error.
		blk_mq_start_request(bd->rq);
		return BLK_STATUS_IOERR;
	}
	local_irq_save(flags);
	list_add_tail(&bd->rq->link, &dev->rq_list);
	// The list is shared by all submitters, so this call may serve requests of others, and another
	// caller already in the loop may serve this one. Either way the request is taken care of and
	// OK is returned.
	blktrans_work(dev);
	local_irq_restore(flags);
	return BLK_STATUS_OK;
}

static const struct blk_mq_ops blktrans_mq_ops = {
	.queue_rq = blktrans_queue_rq,
};

// ---- Disk operations ----

static int blktrans_open(struct gendisk *disk, unsigned int mode)
{
	struct mtd_blktrans_dev *dev = (struct mtd_blktrans_dev *)disk->private_data;
	int ret = 0;

	// Each open holds a reference of its own, so the record outlives the removal of the device
	// until the last close.
	kref_get(&dev->ref);
	mutex_lock(&dev->lock);
	// Only the first open takes the module and the MTD device; later ones just count.
	if (dev->open)
		goto counted;
	if (!try_module_get(dev->tr->owner)) {
		ret = -ENODEV;
		goto fail;
	}
	// The MTD device is already gone: the open still succeeds, holding the module alone, and
	// blktrans_release makes the same distinction.
	if (!dev->mtd)
		goto counted;
	if (dev->tr->open) {
		ret = dev->tr->open(dev);
		if (ret)
			goto fail_module;
	}
	ret = __get_mtd_device(dev->mtd);
	if (ret) {
		if (dev->tr->release)
			dev->tr->release(dev);
		goto fail_module;
	}
	dev->writable = mode & BLK_OPEN_WRITE;
counted:
	dev->open++;
	mutex_unlock(&dev->lock);
	return 0;

fail_module:
	module_put(dev->tr->owner);
fail:
	// The lock goes before the reference, as the put may free the record with the lock in it. It
	// may also take mtd_table_mutex, which del_mtd_blktrans_dev holds while it takes this lock;
	// nesting them the other way round could deadlock.
	mutex_unlock(&dev->lock);
	blktrans_dev_put(dev);
	return ret;
}

static void blktrans_release(struct gendisk *disk)
{
	struct mtd_blktrans_dev *dev = (struct mtd_blktrans_dev *)disk->private_data;

	mutex_lock(&dev->lock);
	if (!--dev->open) {
		module_put(dev->tr->owner);
		// If the device was removed while open, del_mtd_blktrans_dev has already called the
		// driver's release and given back the MTD device, and only the module reference is left.
		if (dev->mtd) {
			if (dev->tr->release)
				dev->tr->release(dev);
			__put_mtd_device(dev->mtd);
		}
	}
	mutex_unlock(&dev->lock);
	blktrans_dev_put(dev);
}

static int blktrans_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	struct mtd_blktrans_dev *dev = (struct mtd_blktrans_dev *)bdev->disk->private_data;
	int ret;

	mutex_lock(&dev->lock);
	if (!dev->mtd)
		ret = -ENXIO;
	else if (!dev->tr->getgeo)
		ret = -ENOTTY;
	else
		ret = dev->tr->getgeo(dev, geo);
	mutex_unlock(&dev->lock);
	return ret;
}

static const struct block_device_operations blktrans_disk_ops = {
	.open = blktrans_open,
	.release = blktrans_release,
	.getgeo = blktrans_getgeo,
};

// ---- Translation devices ----

// Numbers the new device and links it into the driver's devs in order.
static int blktrans_link(struct mtd_blktrans_ops *tr, struct mtd_blktrans_dev *new_dev)
{
	struct mtd_blktrans_dev *d;
	// The new entry goes in front of this one. The list head itself stands for the end of the
	// list, for a number above those in use.
	struct list_head *before = &tr->devs;
	int last = -1;

	list_for_each_entry(d, &tr->devs, list) {
		if (new_dev->devnum == -1) {
			// The first gap in the numbers.
			if (d->devnum != last + 1) {
				// With 0, 1 and 3 in use the walk stops at 3 with last at 1, so the new device
				// becomes number 2 and is linked before 3.
				before = &d->list;
				break;
			}
		} else if (d->devnum == new_dev->devnum) {
			return -EBUSY;
		} else if (d->devnum > new_dev->devnum) {
			before = &d->list;
			break;
		}
		last = d->devnum;
	}
	if (new_dev->devnum == -1)
		new_dev->devnum = last + 1;
	// Checked before linking, so a refused device never appears in the list. Number 701 is the
	// last with a two-letter name, as 26 single letters and 26 * 26 pairs make 702.
	if (((unsigned long)new_dev->devnum << tr->part_bits) > MINORMASK ||
	    (tr->part_bits && new_dev->devnum >= BLKTRANS_MAX_LETTERED))
		return -EBUSY;
	list_add_tail(&new_dev->list, before);
	return 0;
}

static void blktrans_name(struct mtd_blktrans_ops *tr, struct mtd_blktrans_dev *dev, struct gendisk *gd)
{
	if (!tr->part_bits) {
		snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%d", tr->name, dev->devnum);
		gd->disk_flags |= GENHD_FL_NO_PART;
	} else if (dev->devnum < 26) {
		snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c", tr->name, 'a' + dev->devnum);
	} else {
		// The first letter counts from 1: number 26 gives "aa", 52 gives "ba" and 701 gives "zz".
		snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c%c", tr->name, 'a' - 1 + dev->devnum / 26,
			 'a' + dev->devnum % 26);
	}
}

// The caller holds mtd_table_mutex and has filled in tr, size and devnum, where -1 asks for the
// first free number. On failure the record is unlinked but not freed and stays the caller's. On
// success the disk exists but is not live until mtd_blktrans_add_pending_disks runs.
int add_mtd_blktrans_dev(struct mtd_blktrans_dev *new_dev)
{
	struct mtd_blktrans_ops *tr = new_dev->tr;
	struct gendisk *gd;
	int ret;

	lockdep_assert_held_mutex(&mtd_table_mutex);
	ret = blktrans_link(tr, new_dev);
	if (ret)
		return ret;
	mutex_init(&new_dev->lock);
	kref_init(&new_dev->ref);
	if (!tr->writesect)
		new_dev->readonly = 1;

	ret = -ENOMEM;
	new_dev->tag_set = (struct blk_mq_tag_set *)kzalloc(sizeof(*new_dev->tag_set), GFP_KERNEL);
	if (!new_dev->tag_set)
		goto fail_unlink;
	// The blocking flag is needed because requests are served right in queue_rq, which takes a
	// mutex and may sleep.
	ret = blk_mq_alloc_sq_tag_set(new_dev->tag_set, &blktrans_mq_ops, 2,
				      TAG_SET_SHOULD_MERGE | TAG_SET_BLOCKING);
	if (ret)
		goto fail_free_set;
	// The record becomes the queue's queuedata, which blktrans_queue_rq reads and removal clears.
	gd = __blk_mq_alloc_disk(new_dev->tag_set, new_dev, nullptr);
	if (IS_ERR(gd)) {
		ret = (int)PTR_ERR(gd);
		goto fail_tag_set;
	}
	new_dev->disk = gd;
	new_dev->rq = gd->queue;
	gd->private_data = new_dev;
	gd->major = tr->major;
	gd->first_minor = new_dev->devnum << tr->part_bits;
	gd->minors = 1 << tr->part_bits;
	gd->disk_ops = &blktrans_disk_ops;
	blktrans_name(tr, new_dev, gd);
	// Size counts the driver's blocks: 1000 blocks of 2048 bytes give 4000 sectors. The product is
	// formed in 64 bits so that large devices don't overflow it.
	set_capacity(gd, ((u64)new_dev->size * (u64)tr->blksize) >> SECTOR_SHIFT);

	INIT_LIST_HEAD(&new_dev->rq_list);
	if (tr->flush)
		blk_queue_write_cache(new_dev->rq, true, false);
	blk_queue_logical_block_size(new_dev->rq, (unsigned int)tr->blksize);
	blk_queue_flag_set(QUEUE_FLAG_NONROT, new_dev->rq);
	blk_queue_flag_clear(QUEUE_FLAG_ADD_RANDOM, new_dev->rq);
	if (tr->discard) {
		blk_queue_max_discard_sectors(new_dev->rq, UINT_MAX);
		new_dev->rq->limits.discard_granularity = (u32)tr->blksize;
	}
	if (new_dev->readonly)
		set_disk_ro(gd, true);
	return 0;

fail_tag_set:
	blk_mq_free_tag_set(new_dev->tag_set);
fail_free_set:
	kfree(new_dev->tag_set);
	new_dev->tag_set = nullptr;
fail_unlink:
	// Linking came first, so each failure after it has to take the record off the list again.
	list_del(&new_dev->list);
	return ret;
}

// Takes the disk down, drains the queue, cuts the tie to the MTD device and drops the first
// reference, in that order. With the disk still open the record lives on without an MTD device
// until the last close frees it.
int del_mtd_blktrans_dev(struct mtd_blktrans_dev *old)
{
	unsigned long flags;

	lockdep_assert_held_mutex(&mtd_table_mutex);
	if (old->disk) {
		// A disk of a master whose registration failed was never added.
		if (disk_live(old->disk)) {
			if (old->disk_attributes)
				sysfs_remove_group(&disk_to_dev(old->disk)->kobj, old->disk_attributes);
			del_gendisk(old->disk);
		}

		// New requests fail from here; those in flight drain.
		local_irq_save(flags);
		old->rq->queuedata = nullptr;
		local_irq_restore(flags);
		// Freezing waits for the requests already entered, and quiescing for running dispatches,
		// so that none still uses the record's MTD device when it is cleared below.
		blk_mq_freeze_queue(old->rq);
		blk_mq_quiesce_queue(old->rq);
		blk_mq_unquiesce_queue(old->rq);
		blk_mq_unfreeze_queue(old->rq);
	}

	mutex_lock(&old->lock);
	// The openers' hold on the MTD device is given back now instead of at their close, so that the
	// device can go while the disk is open.
	if (old->open) {
		if (old->tr->release)
			old->tr->release(old);
		__put_mtd_device(old->mtd);
	}
	old->mtd = nullptr;
	mutex_unlock(&old->lock);

	kref_put(&old->ref, blktrans_dev_release_locked);
	return 0;
}

bool mtd_blktrans_cease_background(struct mtd_blktrans_dev *dev) { return dev->bg_stop; }

// Takes mtd_table_mutex itself, so it must be called without it. Disks already live are skipped,
// which makes repeated calls harmless; a failure ends the walk and leaves the remaining disks to
// the next call.
void mtd_blktrans_add_pending_disks(void)
{
	struct mtd_blktrans_ops *tr;
	struct mtd_blktrans_dev *dev, *next;

	mutex_lock(&mtd_table_mutex);
	list_for_each_entry(tr, &blktrans_majors, list) {
		list_for_each_entry_safe(dev, next, &tr->devs, list) {
			if (!dev->mtd || !dev->disk || disk_live(dev->disk))
				continue;
			int ret = device_add_disk(&dev->mtd->dev, dev->disk, nullptr);
			if (ret) {
				// The device stays until its MTD device goes, without a disk.
				pr_warn("%s: adding disk %s failed: %d\n", tr->name, dev->disk->disk_name, ret);
				put_disk(dev->disk);
				// Null makes later calls skip this device and lets its removal leave out the disk
				// and queue steps.
				dev->disk = nullptr;
				goto out;
			}
			if (dev->disk_attributes &&
			    sysfs_create_group(&disk_to_dev(dev->disk)->kobj, dev->disk_attributes))
				pr_warn("%s: %s: disk attributes not created\n", tr->name, dev->disk->disk_name);
		}
	}
out:
	mutex_unlock(&mtd_table_mutex);
}

// ---- Drivers ----

static void blktrans_notify_add(struct mtd_info *mtd)
{
	struct mtd_blktrans_ops *tr;

	if (mtd->type == MTD_TYPE_ABSENT || mtd->type == MTD_TYPE_UBI)
		return;
	list_for_each_entry(tr, &blktrans_majors, list)
		tr->add_mtd(tr, mtd);
}

static void blktrans_notify_remove(struct mtd_info *mtd)
{
	struct mtd_blktrans_ops *tr;
	struct mtd_blktrans_dev *dev, *next;

	// The safe walk is needed because remove_dev may unlink and free the entry it is given.
	list_for_each_entry(tr, &blktrans_majors, list)
		list_for_each_entry_safe(dev, next, &tr->devs, list)
			if (dev->mtd == mtd)
				tr->remove_dev(dev);
}

static struct mtd_notifier blktrans_notifier = {
	.add = blktrans_notify_add,
	.remove = blktrans_notify_remove,
	.list = LIST_HEAD_INIT(blktrans_notifier.list),
};
static bool blktrans_notifier_registered;

int register_mtd_blktrans(struct mtd_blktrans_ops *tr)
{
	struct mtd_info *mtd;
	int ret;

	if (!blktrans_notifier_registered) {
		// Done while the new driver is not yet on the list, so devices announced by this step
		// don't reach it; the loop below offers them once.
		register_mtd_user(&blktrans_notifier);
		blktrans_notifier_registered = true;
	}
	ret = __register_blkdev((unsigned int)tr->major, tr->name, nullptr);
	if (ret < 0) {
		pr_warn("Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
		return ret;
	}
	// A positive result is the major number picked for a driver that asked for none in particular.
	if (ret)
		tr->major = ret;
	// Block sizes must be powers of two: for 512 the lowest set bit is number 10, which gives a
	// shift of 9. Shift and list must be ready before the first add_mtd call, which may add a
	// device.
	tr->blkshift = __builtin_ffs(tr->blksize) - 1;
	INIT_LIST_HEAD(&tr->devs);

	// Listing the driver and offering it the existing devices happen under one hold of the mutex,
	// so a device arriving meanwhile is neither missed nor offered twice.
	mutex_lock(&mtd_table_mutex);
	list_add(&tr->list, &blktrans_majors);
	for_each_registered_mtd(mtd)
		if (mtd->type != MTD_TYPE_ABSENT && mtd->type != MTD_TYPE_UBI)
			tr->add_mtd(tr, mtd);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

int deregister_mtd_blktrans(struct mtd_blktrans_ops *tr)
{
	struct mtd_blktrans_dev *dev, *next;

	mutex_lock(&mtd_table_mutex);
	// Off the list first, so that the notifier no longer offers it devices.
	list_del(&tr->list);
	// A device whose disk is still open stays listed until its last close.
	list_for_each_entry_safe(dev, next, &tr->devs, list)
		if (dev->mtd)
			tr->remove_dev(dev);
	mutex_unlock(&mtd_table_mutex);
	unregister_blkdev((unsigned int)tr->major, tr->name);
	return 0;
}
