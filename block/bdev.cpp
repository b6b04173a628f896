// Block devices as file systems meet them: a table of devices by number,
// the handle-based open with its holder, freezing the file system on a
// device, and block sizes. Nothing is cached on a device yet, so write-back
// and invalidation have nothing to do.
#include <zelvo/blkdev.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/log2.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/kdev_t.h>

static LIST_HEAD(bdev_table);

void bdev_add(struct block_device *bdev, dev_t dev)
{
	bdev->dev = dev;
	__mutex_init(&bdev->bd_holder_lock, "&bdev->bd_holder_lock", nullptr);
	__mutex_init(&bdev->bd_fsfreeze_mutex, "&bdev->bd_fsfreeze_mutex", nullptr);
	if (!bdev->bd_block_bits)
		bdev->bd_block_bits = (u8)ilog2(bdev_logical_block_size(bdev));
	list_add_tail(&bdev->bd_list, &bdev_table);
}

void bdev_del(struct block_device *bdev) { list_del_init(&bdev->bd_list); }

static struct block_device *bdev_find(dev_t dev)
{
	struct block_device *bdev;
	list_for_each_entry(bdev, &bdev_table, bd_list)
		if (bdev->dev == dev)
			return bdev;
	return nullptr;
}

// Every device of the table, partitions indented under their disk: the
// number, the size in KiB and the name.
void print_all_partitions(void)
{
	struct block_device *bdev;

	list_for_each_entry(bdev, &bdev_table, bd_list)
		printk("%s%u:%u %10llu %pg\n", bdev->partno ? "  " : "", MAJOR(bdev->dev), MINOR(bdev->dev),
		       (unsigned long long)(bdev->nr_sectors >> 1), bdev);
}

int lookup_bdev(const char *pathname, dev_t *dev)
{
	static const char prefix[] = "/dev/";
	char name[DISK_NAME_LEN + 8];
	struct block_device *bdev;

	if (!pathname || !*pathname)
		return -EINVAL;
	if (strncmp(pathname, prefix, sizeof(prefix) - 1))
		return -ENOENT;
	pathname += sizeof(prefix) - 1;
	list_for_each_entry(bdev, &bdev_table, bd_list) {
		snprintf(name, sizeof(name), "%pg", bdev);
		if (!strcmp(name, pathname)) {
			*dev = bdev->dev;
			return 0;
		}
	}
	return -ENOENT;
}

struct bdev_handle *bdev_open_by_dev(dev_t dev, unsigned int mode, void *holder, const struct bdev_holder_ops *hops)
{
	struct block_device *bdev = bdev_find(dev);
	if (!bdev)
		return (struct bdev_handle *)ERR_PTR(-ENXIO);
	if ((mode & BLK_OPEN_EXCL) && !holder)
		return (struct bdev_handle *)ERR_PTR(-EIO);
	struct bdev_handle *handle = (struct bdev_handle *)kmalloc(sizeof(struct bdev_handle), GFP_KERNEL);
	if (!handle)
		return (struct bdev_handle *)ERR_PTR(-ENOMEM);
	if (holder) {
		mutex_lock(&bdev->bd_holder_lock);
		if (bdev->holder && bdev->holder != holder) {
			mutex_unlock(&bdev->bd_holder_lock);
			kfree(handle);
			return (struct bdev_handle *)ERR_PTR(-EBUSY);
		}
		bdev->holder = holder;
		bdev->holder_ops = hops;
		bdev->holders++;
		mutex_unlock(&bdev->bd_holder_lock);
	}
	atomic_inc(&bdev->openers);
	handle->bdev = bdev;
	handle->holder = holder;
	handle->mode = mode;
	return handle;
}

void bdev_release(struct bdev_handle *handle)
{
	struct block_device *bdev = handle->bdev;

	if (handle->holder) {
		mutex_lock(&bdev->bd_holder_lock);
		if (!--bdev->holders) {
			bdev->holder = nullptr;
			bdev->holder_ops = nullptr;
		}
		mutex_unlock(&bdev->bd_holder_lock);
	}
	if (atomic_dec_and_test(&bdev->openers))
		sync_blockdev(bdev);
	kfree(handle);
}

int set_blocksize(struct block_device *bdev, int size)
{
	if (size < 512 || size > 4096 || !is_power_of_2((unsigned long)size))
		return -EINVAL;
	if ((unsigned int)size < bdev_logical_block_size(bdev))
		return -EINVAL;
	if (block_size(bdev) != (unsigned int)size) {
		sync_blockdev(bdev);
		bdev->bd_block_bits = (u8)ilog2((unsigned long)size);
	}
	return 0;
}

int sb_set_blocksize(struct super_block *sb, int size)
{
	if (set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (u8)ilog2((unsigned long)size);
	return size;
}

int sb_min_blocksize(struct super_block *sb, int size)
{
	int minsize = (int)bdev_logical_block_size(sb->s_bdev);
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}

int freeze_bdev(struct block_device *bdev)
{
	int error = 0;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (++bdev->freeze_count > 1)
		goto done;
	if (struct super_block *sb = get_active_super(bdev)) {
		if (sb->s_op->freeze_super)
			error = sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
		else
			error = freeze_super(sb, FREEZE_HOLDER_USERSPACE);
		deactivate_super(sb);
		if (error) {
			bdev->freeze_count--;
			goto done;
		}
		bdev->frozen_sb = sb;
	}
	sync_blockdev(bdev);
done:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

int thaw_bdev(struct block_device *bdev)
{
	int error = 0;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (!bdev->freeze_count) {
		error = -EINVAL;
		goto done;
	}
	if (--bdev->freeze_count > 0)
		goto done;
	if (struct super_block *sb = bdev->frozen_sb) {
		if (sb->s_op->thaw_super)
			error = sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
		else
			error = thaw_super(sb, FREEZE_HOLDER_USERSPACE);
		if (error)
			bdev->freeze_count++;
		else
			bdev->frozen_sb = nullptr;
	}
done:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

int sync_blockdev(struct block_device *bdev)
{
	(void)bdev;
	return 0;
}

int sync_blockdev_nowait(struct block_device *bdev)
{
	(void)bdev;
	return 0;
}

void invalidate_bdev(struct block_device *bdev) { (void)bdev; }

// Only devices someone holds open can have dirty cached data.
void sync_all_block_devices(bool wait)
{
	struct block_device *bdev;

	list_for_each_entry(bdev, &bdev_table, bd_list) {
		if (!atomic_read(&bdev->openers))
			continue;
		if (wait)
			(void)sync_blockdev(bdev);
		else
			(void)sync_blockdev_nowait(bdev);
	}
}

void bdev_mark_dead(struct block_device *bdev, bool surprise)
{
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->holder_ops && bdev->holder_ops->mark_dead)
		bdev->holder_ops->mark_dead(bdev, surprise);
	else
		sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_holder_lock);
	invalidate_bdev(bdev);
}
