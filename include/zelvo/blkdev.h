/*
 * Disks and block devices (block/). Only what the formatters, bios,
 * exclusive opens and the swap code read so far; the block layer grows
 * the records in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/bitops.h>

typedef u64 sector_t;

#define DISK_NAME_LEN 32
#define SECTOR_SHIFT 9

struct bio;
struct block_device;
struct gendisk;
struct request_queue;

/* A driver's operations on its disks. */
struct block_device_operations {
	/* Takes every bio of a disk that has no multi-queue queue. */
	void (*submit_bio)(struct bio *bio);
	int (*open)(struct gendisk *disk, unsigned int mode);
	void (*release)(struct gendisk *disk);
	/* Called by the swap code for each freed slot of a device swap area. */
	void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset);
};

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	const struct block_device_operations *disk_ops;
	struct request_queue *queue;
	void *private_data;
};

/* What a queue's device can take (sectors of 512 bytes). */
struct queue_limits {
	u32 bounce_limit;
	u32 segment_boundary_mask;
	u32 virt_boundary_mask;
	u32 max_hw_sectors;
	u32 device_max_sectors;
	u32 chunk_sectors;
	u32 max_sectors;
	u32 user_max_sectors;
	u32 max_segment_size;
	u32 physical_block_size;
	u32 logical_block_size;
	u32 alignment_offset;
	u32 io_min;
	u32 io_opt;
	u32 max_discard_sectors;
	u32 hw_max_discard_sectors;
	u32 max_secure_erase_sectors;
	u32 max_write_zeroes_sectors;
	u32 max_zone_append_sectors;
	u32 discard_granularity;
	u32 discard_alignment;
	u32 zone_write_granularity;
	u16 max_segments;
	u16 max_integrity_segments;
	u16 max_discard_segments;
	u8 limits_misaligned;
	u8 discard_limits_misaligned;
	u8 partial_stripes_expensive;
	u8 zoned;
	u32 dma_alignment;
};
/* The defaults a new queue starts with. */
void blk_set_default_limits(struct queue_limits *lim);

/* A disk's request queue: its flag bits, its disk and its limits. */
struct request_queue {
	unsigned long queue_flags;
	struct gendisk *disk;
	struct queue_limits limits;
};

/* Queue flag bits. */
#define QUEUE_FLAG_NONROT 6
/* The device completes its I/O before submission returns. */
#define QUEUE_FLAG_SYNCHRONOUS 11
#define QUEUE_FLAG_STABLE_WRITES 15

static inline void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit(flag, &q->queue_flags); }
static inline void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit(flag, &q->queue_flags); }

/* A disk (partition number 0) or one of its partitions. */
struct block_device {
	sector_t bd_start_sect;
	sector_t bd_nr_sectors;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	u8 bd_partno;
	dev_t bd_dev;
	/* Opens holding the device. */
	atomic_t bd_openers;
	/* The exclusive holder, and its number of claims. */
	void *bd_holder;
	int bd_holders;
};

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_queue; }
static inline bool bdev_queue_flag(struct block_device *bdev, unsigned int flag)
{
	return bdev->bd_queue && test_bit(flag, &bdev->bd_queue->queue_flags);
}
static inline bool bdev_nonrot(struct block_device *bdev) { return bdev_queue_flag(bdev, QUEUE_FLAG_NONROT); }
static inline bool bdev_synchronous(struct block_device *bdev) { return bdev_queue_flag(bdev, QUEUE_FLAG_SYNCHRONOUS); }
static inline bool bdev_stable_writes(struct block_device *bdev) { return bdev_queue_flag(bdev, QUEUE_FLAG_STABLE_WRITES); }
static inline unsigned int bdev_max_discard_sectors(struct block_device *bdev)
{
	return bdev->bd_queue ? bdev->bd_queue->limits.max_discard_sectors : 0;
}
/* 512 without a queue or when the queue reports 0. */
static inline unsigned int bdev_logical_block_size(struct block_device *bdev)
{
	unsigned int size = bdev->bd_queue ? bdev->bd_queue->limits.logical_block_size : 0;
	return size ? size : 512;
}

/* Open modes. */
#define BLK_OPEN_READ 0x1
#define BLK_OPEN_WRITE 0x2
#define BLK_OPEN_EXCL 0x4

/*
 * Finding devices by number (block/bdev.cpp): a published device can be
 * opened until it is unpublished.
 */
void bdev_publish(struct block_device *bdev, dev_t dev);
void bdev_unpublish(struct block_device *bdev);
struct block_device *blkdev_get_no_open(dev_t dev);
/*
 * Opens a device; with a holder the open is exclusive: other holders get
 * -EBUSY until every open of this holder is closed. -ENXIO for no device,
 * -EIO for an exclusive mode without a holder, else the driver's error.
 */
struct block_device *blkdev_get_by_dev(dev_t dev, unsigned int mode, void *holder, const void *holder_ops);
void blkdev_put(struct block_device *bdev, void *holder);

/* Discards a sector range and waits (block/blk-lib.cpp): 0 or a negative error. */
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp);
