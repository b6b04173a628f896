/*
 * Disks and block devices (block/). What the formatters and file systems
 * on a device use so far: the records, a table of devices by number, the
 * handle-based open with its holder, freeze counts and block sizes. The
 * block layer grows the records in place and the table into its own
 * pseudo file system.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>

typedef u64 sector_t;

struct backing_dev_info;
struct super_block;

#define DISK_NAME_LEN 32

/* Queue flag bits. */
#define QUEUE_FLAG_STABLE_WRITES 15

struct request_queue {
	unsigned long queue_flags;
	unsigned int logical_block_size;
};

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	struct request_queue *queue;
	/* The whole disk is read-only. */
	bool read_only;
	struct backing_dev_info *bdi;
};

struct block_device;

/* What a holder of a device is told when the device goes away or is synced. */
struct blk_holder_ops {
	void (*mark_dead)(struct block_device *bdev, bool surprise);
	void (*sync)(struct block_device *bdev);
};

/* A disk (partition number 0) or one of its partitions. */
struct block_device {
	sector_t bd_start_sect;
	sector_t bd_nr_sectors;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	bool bd_read_only;
	u8 bd_partno;
	dev_t bd_dev;
	int bd_openers;
	/* log2 of the block size the device is used with. */
	u8 bd_block_bits;
	void *bd_holder;
	const struct blk_holder_ops *bd_holder_ops;
	struct mutex bd_holder_lock;
	int bd_fsfreeze_count;
	/* Exclusive claims by the holder. */
	int bd_holders;
	struct mutex bd_fsfreeze_mutex;
	struct super_block *bd_fsfreeze_sb;
	/* In the table of devices by number. */
	struct list_head bd_list;
};

/* An open of a device for a holder. */
struct bdev_handle {
	struct block_device *bdev;
	void *holder;
	unsigned int mode;
};

/* Open modes. */
#define BLK_OPEN_READ 0x1
#define BLK_OPEN_WRITE 0x2
#define BLK_OPEN_EXCL 0x4
#define BLK_OPEN_NDELAY 0x8

/* Makes the device findable by its number; bdev_del takes it out again. */
void bdev_add(struct block_device *bdev, dev_t dev);
void bdev_del(struct block_device *bdev);
/* Resolves "/dev/NAME" (the device's disk name, partitions as the formatter names them): 0 or an error. */
[[nodiscard]] int lookup_bdev(const char *pathname, dev_t *dev);
/* An open handle with the holder recorded, or an error pointer. */
struct bdev_handle *bdev_open_by_dev(dev_t dev, unsigned int mode, void *holder, const struct blk_holder_ops *hops);
void bdev_release(struct bdev_handle *handle);
/* The device's own or its disk's read-only policy. */
static inline bool bdev_read_only(const struct block_device *bdev)
{
	return bdev->bd_read_only || (bdev->bd_disk && bdev->bd_disk->read_only);
}
static inline bool bdev_stable_writes(const struct block_device *bdev)
{
	return bdev->bd_queue && (bdev->bd_queue->queue_flags & (1UL << QUEUE_FLAG_STABLE_WRITES));
}
static inline unsigned int bdev_logical_block_size(const struct block_device *bdev)
{
	return bdev->bd_queue && bdev->bd_queue->logical_block_size ? bdev->bd_queue->logical_block_size : 512;
}
static inline unsigned int block_size(const struct block_device *bdev) { return 1U << bdev->bd_block_bits; }

/* Block sizes: 0 or -EINVAL; the super-block forms give the size or 0. */
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);

/* Freezes the file system on the device (nesting): 0 or an error; thaw: -EINVAL when not frozen. */
int freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev);

/* The device cache's write-back and invalidation (nothing is cached on a device yet). */
int sync_blockdev(struct block_device *bdev);
int sync_blockdev_nowait(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
/* The device is going away: its holder is told, then its cache dropped. */
void bdev_mark_dead(struct block_device *bdev, bool surprise);
