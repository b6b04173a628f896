/*
 * Disks and block devices (block/). What the formatters, file systems and
 * the swap code on a device use so far: the records, a table of devices by
 * number, the handle-based open with its holder, freeze counts and block
 * sizes, the driver's operations, queue flags and limits. The block layer
 * grows the records in place and the table into its own pseudo file system.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/bitops.h>

typedef u64 sector_t;

struct backing_dev_info;
struct super_block;

#define DISK_NAME_LEN 32
#define SECTOR_SHIFT 9

struct bio;
struct block_device;
struct gendisk;

/* A driver's operations on its disks. */
struct block_device_operations {
	/* Takes every bio of a disk that has no multi-queue queue. */
	void (*submit_bio)(struct bio *bio);
	/* Called by the swap code for each freed slot of a device swap area. */
	void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset);
};

/*
 * What a queue's device can take (sectors of 512 bytes, sizes in bytes).
 * Drivers set it through the setters of block/blk-settings.cpp; stacking
 * drivers combine their devices' limits with blk_stack_limits.
 */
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
	/* Zone model: 0 none, 1 host-aware, 2 host-managed (only 0 is supported). */
	u8 zoned;
	/* Address and length mask of DMA buffers. */
	u32 dma_alignment;
};
static_assert(offsetof(struct queue_limits, max_segments) == 88);
static_assert(offsetof(struct queue_limits, limits_misaligned) == 94);
static_assert(offsetof(struct queue_limits, dma_alignment) == 100);
static_assert(sizeof(struct queue_limits) == 104);

/* Transfers the block layer builds are capped at this by default; the smallest transfer is a page. */
#define BLK_DEF_MAX_SECTORS_CAP 2560u
#define BLK_MIN_SEGMENT_SIZE 4096u

/* Queue flag bits. */
#define QUEUE_FLAG_NONROT 6
/* The device completes its I/O before submission returns. */
#define QUEUE_FLAG_SYNCHRONOUS 11
/* The hardware has a volatile write cache. */
#define QUEUE_FLAG_HW_WC 13
#define QUEUE_FLAG_STABLE_WRITES 15
/* Write-back caching is in effect; forced unit access is supported. */
#define QUEUE_FLAG_WC 17
#define QUEUE_FLAG_FUA 18
/* Peer-to-peer DMA pages may be handed to the device. */
#define QUEUE_FLAG_PCI_P2PDMA 25

/* A disk's request queue: its depth, flag bits, disk, DMA padding, time-out and limits. */
struct request_queue {
	unsigned int queue_depth;
	unsigned long queue_flags;
	struct gendisk *disk;
	/* Only ever raised. */
	u32 dma_pad_mask;
	/* Default request time-out, in jiffies. */
	u32 rq_timeout;
	struct queue_limits limits;
	u32 required_elevator_features;
};

static inline void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit(flag, &q->queue_flags); }
static inline void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit(flag, &q->queue_flags); }

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	const struct block_device_operations *disk_ops;
	struct request_queue *queue;
	void *private_data;
	/* The whole disk is read-only. */
	bool read_only;
	struct backing_dev_info *bdi;
	/* The random generator's timing record of the disk's events, or null. */
	struct random_timer_state *random;
};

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
static inline bool bdev_queue_flag(const struct block_device *bdev, unsigned int flag)
{
	return bdev->bd_queue && test_bit(flag, &bdev->bd_queue->queue_flags);
}
static inline bool bdev_stable_writes(const struct block_device *bdev)
{
	return bdev_queue_flag(bdev, QUEUE_FLAG_STABLE_WRITES);
}
static inline bool bdev_nonrot(const struct block_device *bdev) { return bdev_queue_flag(bdev, QUEUE_FLAG_NONROT); }
static inline bool bdev_synchronous(const struct block_device *bdev)
{
	return bdev_queue_flag(bdev, QUEUE_FLAG_SYNCHRONOUS);
}
static inline unsigned int bdev_max_discard_sectors(const struct block_device *bdev)
{
	return bdev->bd_queue ? bdev->bd_queue->limits.max_discard_sectors : 0;
}
/* 512 without a queue or when the queue reports 0. */
static inline unsigned int bdev_logical_block_size(const struct block_device *bdev)
{
	return bdev->bd_queue && bdev->bd_queue->limits.logical_block_size ? bdev->bd_queue->limits.logical_block_size
									    : 512;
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
/* Starts (wait false) or waits for (wait true) write-back of every open device. */
void sync_all_block_devices(bool wait);
/* The device is going away: its holder is told, then its cache dropped. */
void bdev_mark_dead(struct block_device *bdev, bool surprise);

/*
 * A task's plug: I/O gathered between blk_start_plug and the outermost
 * blk_finish_plug goes out together. Bios go straight to their drivers
 * until queues gather requests, so nothing is held back yet.
 */
struct request;
struct blk_plug {
	struct request *mq_list;
	struct request *cached_rq;
	u16 nr_ios;
	u16 rq_count;
	bool multiple_queues;
	bool has_elevator;
	struct list_head cb_list;
};
/* A plug inside a plugged section joins the outer one; only its own finish flushes. */
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
void blk_plug_flush(struct blk_plug *plug, bool from_schedule);

/* Queue limits (block/blk-settings.cpp). */
/* The defaults a new queue starts with (partial_stripes_expensive stays as it is). */
void blk_set_default_limits(struct queue_limits *lim);
/* The defaults, then what a stacking driver starts from before it stacks its devices. */
void blk_set_stacking_limits(struct queue_limits *lim);
/* Combines bottom (at sector start) into top: 0, or -1 when they are misaligned. */
int blk_stack_limits(struct queue_limits *top, struct queue_limits *bottom, sector_t start);
/* Stacks bdev's limits into the disk's queue at offset bytes into bdev; misalignment is reported. */
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);
/* The backing device's read-ahead and I/O pages from the queue's limits. */
void disk_update_readahead(struct gendisk *disk);
void blk_queue_bounce_limit(struct request_queue *q, u32 limit);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_secure_erase_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
/* At least a page; max_sectors follows under the device's, the user's and the default caps. */
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
struct device;
/* Whether the DMA layer merges segments for dev: then its boundary becomes the virtual boundary. */
bool blk_queue_can_use_dma_map_merging(struct request_queue *q, struct device *dev);
void blk_set_queue_depth(struct request_queue *q, unsigned int depth);
/* Declares a volatile write cache (wc) and forced-unit-access support (fua). */
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);
/* Zoned devices are not supported: these warn and change nothing. */
void blk_queue_max_zone_append_sectors(struct request_queue *q, unsigned int max_zone_append_sectors);
void blk_queue_zone_write_granularity(struct request_queue *q, unsigned int size);
/* Zone models: none and host-aware are used as none. */
enum blk_zoned_model {
	BLK_ZONED_NONE = 0,
	BLK_ZONED_HA = 1,
	BLK_ZONED_HM = 2,
};
void disk_set_zoned(struct gendisk *disk, enum blk_zoned_model model);
/* The device's alignment offset in bytes, -1 when its limits are misaligned. */
int bdev_alignment_offset(struct block_device *bdev);
unsigned int bdev_discard_alignment(struct block_device *bdev);

/* Discards a sector range and waits (block/blk-lib.cpp): 0 or a negative error. */
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp);

/* Early device naming (block/early-lookup.cpp): 0 with *devt set, -EINVAL when name can never name a device, another error while it is absent. */
int early_lookup_block_device(const char *name, dev_t *devt);
/* Prints every known disk and partition. */
void print_all_partitions(void);
