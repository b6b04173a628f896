// Control requests of block-device files: sizes and block sizes, the
// read-only policy, read-ahead, flushing, discarding and zeroing ranges,
// partition edits and persistent reservations. Every other request goes
// to the disk's driver. Results are stored with one store of their width
// (the target's: its long is 32 bits).
#include <zelvo/backing-dev-defs.h>
#include <zelvo/blkdev.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/blkdev_ioctl.h>

// The copy is sizeof(T) bytes long, so the T named by the caller fixes the width written:
// put_result<u16> stores two bytes, put_result<u64> eight.
template <typename T> static int put_result(unsigned long arg, T value)
{
	return copy_to_user((void __user *)arg, &value, sizeof(value)) ? -EFAULT : 0;
}

// After a failure the record may be partly filled, so callers return at once without reading it.
template <typename T> static int get_record(unsigned long arg, T *record)
{
	return copy_from_user(record, (const void __user *)arg, sizeof(*record)) ? -EFAULT : 0;
}

static loff_t bdev_bytes(const struct block_device *bdev) { return (loff_t)bdev->nr_sectors << SECTOR_SHIFT; }

// geo starts zeroed, so a field the driver's getgeo leaves alone is copied out as 0 and not as
// stack contents.
static int blkdev_getgeo(struct block_device *bdev, unsigned long arg)
{
	struct gendisk *disk = bdev->disk;
	struct hd_geometry geo = {};

	if (!arg)
		return -EINVAL;
	if (!disk->disk_ops->getgeo)
		return -ENOTTY;
	// Set before the driver is called, which may still replace it, and cut to the 32 bits that the
	// copied-out field holds.
	geo.start = (unsigned long)(u32)bdev->start_sector;
	int ret = disk->disk_ops->getgeo(bdev, &geo);
	if (ret)
		return ret;
	struct hd_geometry_abi out = { geo.heads, geo.sectors, geo.cylinders, (u32)geo.start };
	return put_result(arg, out);
}

static int blkdev_roset(struct block_device *bdev, unsigned long arg)
{
	int n;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (get_record(arg, &n))
		return -EFAULT;
	bool ro = n != 0;
	// The driver decides first: if it refuses, read_only keeps its old value and the flag does not
	// claim a state the device rejected.
	if (bdev->disk->disk_ops->set_read_only) {
		int ret = bdev->disk->disk_ops->set_read_only(bdev, ro);
		if (ret)
			return ret;
	}
	bdev->read_only = ro;
	return 0;
}

static int blkdev_flushbuf(struct block_device *bdev)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// The lock spans both the test of holder_ops and the call made through it. A holder with a
	// sync of its own takes the place of the plain write-back.
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->holder_ops && bdev->holder_ops->sync)
		bdev->holder_ops->sync(bdev);
	else
		sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_holder_lock);
	// Comes after the write-back, since pages still dirty could not be dropped from the cache.
	invalidate_bdev(bdev);
	return 0;
}

static int blkdev_bszset(struct block_device *bdev, unsigned int mode, unsigned long arg)
{
	int n;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!arg)
		return -EINVAL;
	if (get_record(arg, &n))
		return -EFAULT;
	// An exclusive opener already holds the claim; claiming again below under another holder would
	// collide with it.
	if (mode & BLK_OPEN_EXCL)
		return set_blocksize(bdev, n);
	// A private claim keeps holders of the device from seeing the size change under them.
	void *holder = &n;
	// The address of the local n serves as a holder that no other caller shares during this call.
	// blkdev_put must get the same pointer to release the claim. A failed claim reads as -EBUSY
	// whatever its cause.
	struct block_device *claimed = blkdev_get_by_dev(bdev->dev, mode | BLK_OPEN_EXCL, holder, nullptr);
	if (IS_ERR(claimed))
		return -EBUSY;
	int ret = set_blocksize(claimed, n);
	blkdev_put(claimed, holder);
	return ret;
}

// ---- Ranges ----

enum range_kind { RANGE_DISCARD, RANGE_SECURE_ERASE, RANGE_ZEROOUT };

// Mode, device support, alignment and bounds are all settled before the lock is taken, so a
// refused request leaves the page cache untouched.
static int blk_ioctl_range(struct block_device *bdev, unsigned int mode, unsigned long arg, enum range_kind kind)
{
	struct address_space *mapping = bdev->inode->i_map;
	struct blk_range_abi range;
	u64 end;

	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	if (kind == RANGE_DISCARD && !bdev_max_discard_sectors(bdev))
		return -EOPNOTSUPP;
	if (kind == RANGE_SECURE_ERASE && !(bdev->queue && bdev->queue->limits.max_secure_erase_sectors))
		return -EOPNOTSUPP;
	if (get_record(arg, &range))
		return -EFAULT;
	// Or-ing the two lets one mask test both: start 4096 with length 100 leaves 100 in the low
	// nine bits and is refused.
	if ((range.start | range.len) & ((1u << SECTOR_SHIFT) - 1))
		return -EINVAL;
	if (kind == RANGE_ZEROOUT) {
		// The last byte, inclusive: start 4096 and length 8192 give 12287. A zero length puts end
		// below start and is refused; at start 0 it wraps to the top of 64 bits and fails the size
		// test instead.
		end = range.start + range.len - 1;
		if (end >= (u64)bdev_bytes(bdev) || end < range.start)
			return -EINVAL;
	} else {
		// Here end is first the byte after the range, so a range may finish exactly at the
		// device's size. A sum that overflows 64 bits is refused before it is compared.
		if (__builtin_add_overflow(range.start, range.len, &end) || end > (u64)bdev_bytes(bdev))
			return -EINVAL;
		end--;
	}

	// Held over both the dropping of cached pages and the request itself, so that no page is read
	// back in with old contents between the two.
	down_write(&mapping->invalidate_lock);
	int err = bdev_truncate_range(bdev, mode, (loff_t)range.start, (loff_t)end);
	if (!err) {
		sector_t sector = range.start >> SECTOR_SHIFT, nr = range.len >> SECTOR_SHIFT;

		if (kind == RANGE_DISCARD)
			err = blkdev_issue_discard(bdev, sector, nr, GFP_KERNEL);
		else if (kind == RANGE_SECURE_ERASE)
			err = blkdev_issue_secure_erase(bdev, sector, nr, GFP_KERNEL);
		else
			err = blkdev_issue_zeroout(bdev, sector, nr, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
	}
	up_write(&mapping->invalidate_lock);
	return err;
}

// ---- Partition edits ----

static int blkpg_edit(struct block_device *bdev, unsigned long data, int op)
{
	struct gendisk *disk = bdev->disk;
	struct blkpg_partition p;
	s64 end;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (get_record(data, &p))
		return -EFAULT;
	// Edits go to the whole disk only, and partition numbers start at 1.
	if (bdev_is_partition(bdev) || p.pno <= 0)
		return -EINVAL;
	// Deleting needs only the number, so start and length are not checked for it.
	if (op == BLKPG_DEL_PARTITION)
		return partition_del_op(disk, p.pno);
	if (p.start < 0 || p.length <= 0 || __builtin_add_overflow(p.start, p.length, &end))
		return -EINVAL;
	// The block size is a power of two, so this masks the remainder of both values. With 4096-byte
	// blocks a start of 512 fails, while 1048576 passes and becomes sector 2048 below.
	if ((p.start | p.length) & (s64)(bdev_logical_block_size(bdev) - 1))
		return -EINVAL;
	u64 start = (u64)p.start >> SECTOR_SHIFT, length = (u64)p.length >> SECTOR_SHIFT;
	switch (op) {
	case BLKPG_ADD_PARTITION:
		return partition_add_op(disk, p.pno, start, length);
	case BLKPG_RESIZE_PARTITION:
		return partition_resize_op(disk, p.pno, start, length);
	default:
		return -EINVAL;
	}
}

// Two records are involved: this one carries the operation and the address of the second, which
// blkpg_edit copies in after its capability check.
static int blkpg_ioctl(struct block_device *bdev, unsigned long arg)
{
	struct blkpg_ioctl_arg req;

	if (get_record(arg, &req))
		return -EFAULT;
	return blkpg_edit(bdev, req.data, req.op);
}

// ---- Persistent reservations ----

// Checked before the record is read: partitions never, others for administrators or writers.
static int pr_allowed(struct block_device *bdev, unsigned int mode, bool has_op)
{
	if (bdev_is_partition(bdev))
		return -EPERM;
	if (!capable(CAP_SYS_ADMIN) && !(mode & BLK_OPEN_WRITE))
		return -EPERM;
	return has_op ? 0 : -EOPNOTSUPP;
}

// Each case keeps one order: permission and driver support, then the copy, then the flags. The ||
// chain stops at the first nonzero ret, which is the value returned.
static int blkdev_pr_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	const struct pr_ops *ops = bdev->disk->disk_ops->pr_ops;
	int ret;

	switch (cmd) {
	case IOC_PR_REGISTER: {
		struct pr_registration r;
		if ((ret = pr_allowed(bdev, mode, ops && ops->pr_register)) || (ret = get_record(arg, &r)))
			return ret;
		// Unknown flag bits are refused, not dropped, so the caller learns that they had no
		// effect.
		if (r.flags & ~PR_FL_IGNORE_KEY)
			return -EOPNOTSUPP;
		return ops->pr_register(bdev, r.old_key, r.new_key, r.flags);
	}
	case IOC_PR_RESERVE: {
		struct pr_reservation r;
		if ((ret = pr_allowed(bdev, mode, ops && ops->pr_reserve)) || (ret = get_record(arg, &r)))
			return ret;
		if (r.flags & ~PR_FL_IGNORE_KEY)
			return -EOPNOTSUPP;
		return ops->pr_reserve(bdev, r.key, r.type, r.flags);
	}
	case IOC_PR_RELEASE: {
		struct pr_reservation r;
		if ((ret = pr_allowed(bdev, mode, ops && ops->pr_release)) || (ret = get_record(arg, &r)))
			return ret;
		if (r.flags)
			return -EOPNOTSUPP;
		return ops->pr_release(bdev, r.key, r.type);
	}
	// Both requests share a record and a driver operation; the last argument tells them apart.
	case IOC_PR_PREEMPT:
	case IOC_PR_PREEMPT_ABORT: {
		struct pr_preempt r;
		if ((ret = pr_allowed(bdev, mode, ops && ops->pr_preempt)) || (ret = get_record(arg, &r)))
			return ret;
		if (r.flags)
			return -EOPNOTSUPP;
		return ops->pr_preempt(bdev, r.old_key, r.new_key, r.type, cmd == IOC_PR_PREEMPT_ABORT);
	}
	// Stands for IOC_PR_CLEAR: bdev_ioctl sends six requests here and the other five have their
	// own cases.
	default: {
		struct pr_clear r;
		if ((ret = pr_allowed(bdev, mode, ops && ops->pr_clear)) || (ret = get_record(arg, &r)))
			return ret;
		if (r.flags)
			return -EOPNOTSUPP;
		return ops->pr_clear(bdev, r.key);
	}
	}
}

long bdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	struct gendisk *disk = bdev->disk;
	struct request_queue *q = bdev->queue;
	unsigned int mode = file_open_mode(file);

	switch (cmd) {
	case HDIO_GETGEO:
		return blkdev_getgeo(bdev, arg);
	case BLKROSET:
		return blkdev_roset(bdev, arg);
	case BLKROGET:
		return put_result<int>(arg, bdev_read_only(bdev) ? 1 : 0);
	case BLKRRPART:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (bdev_is_partition(bdev))
			return -EINVAL;
		return scan_disk_partitions(disk, mode);
	case BLKGETSIZE:
		// From 2^32 sectors on, the count no longer fits the 32-bit result; BLKGETSIZE64 has no
		// such limit.
		if (bdev->nr_sectors > 0xffffffffull)
			return -EFBIG;
		return put_result<u32>(arg, (u32)bdev->nr_sectors);
	case BLKFLSBUF:
		return blkdev_flushbuf(bdev);
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		// Sectors to pages, rounded down: with 4096-byte pages, 256 sectors are 131072 bytes or 32
		// pages. The value belongs to the disk, so its partitions share it.
		disk->bdi->ra_pages = (u32)((u32)arg * (1u << SECTOR_SHIFT)) / PAGE_SIZE;
		return 0;
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		return put_result<s32>(arg, (s32)(disk->bdi->ra_pages * PAGE_SIZE / (1u << SECTOR_SHIFT)));
	case BLKSECTGET: {
		// Clamped because the result is 16 bits wide: a limit of 65536 would otherwise be stored
		// as 0.
		u32 max = q ? q->limits.max_sectors : 0;
		return put_result<u16>(arg, (u16)(max < 0xffff ? max : 0xffff));
	}
	case BLKSSZGET:
		return put_result<int>(arg, (int)bdev_logical_block_size(bdev));
	case BLKPG:
		return blkpg_ioctl(bdev, arg);
	case BLKBSZGET:
		return put_result<int>(arg, (int)block_size(bdev));
	case BLKBSZSET:
		return blkdev_bszset(bdev, mode, arg);
	case BLKGETSIZE64:
		return put_result<u64>(arg, (u64)bdev_bytes(bdev));
	case BLKDISCARD:
		return blk_ioctl_range(bdev, mode, arg, RANGE_DISCARD);
	case BLKIOMIN:
		return put_result<u32>(arg, q ? q->limits.io_min : 0);
	case BLKIOOPT:
		return put_result<u32>(arg, q ? q->limits.io_opt : 0);
	case BLKALIGNOFF:
		return put_result<int>(arg, bdev_alignment_offset(bdev));
	case BLKPBSZGET:
		return put_result<u32>(arg, q ? q->limits.physical_block_size : 0);
	case BLKDISCARDZEROES:
		return put_result<u32>(arg, 0);
	case BLKSECDISCARD:
		return blk_ioctl_range(bdev, mode, arg, RANGE_SECURE_ERASE);
	case BLKROTATIONAL:
		return put_result<u16>(arg, bdev_nonrot(bdev) ? 0 : 1);
	case BLKZEROOUT:
		return blk_ioctl_range(bdev, mode, arg, RANGE_ZEROOUT);
	case BLKGETDISKSEQ:
		return put_result<u64>(arg, disk->diskseq);
	case BLKGETZONESZ:
	case BLKGETNRZONES:
		// Zoned devices are not supported.
		return put_result<u32>(arg, 0);
	case IOC_PR_REGISTER:
	case IOC_PR_RESERVE:
	case IOC_PR_RELEASE:
	case IOC_PR_PREEMPT:
	case IOC_PR_PREEMPT_ABORT:
	case IOC_PR_CLEAR:
		return blkdev_pr_ioctl(bdev, mode, cmd, arg);
	// Named here so that these requests end with -ENOTTY and do not reach the driver through the
	// default case.
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
	case BLKTRACESETUP:
	case BLKREPORTZONE:
	case BLKRESETZONE:
	case BLKOPENZONE:
	case BLKCLOSEZONE:
	case BLKFINISHZONE:
		return -ENOTTY;
	default:
		if (disk->disk_ops->ioctl)
			return disk->disk_ops->ioctl(bdev, mode, cmd, arg);
		return -ENOTTY;
	}
}
