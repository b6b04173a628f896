/*
 * Disks and block devices (block/). The records of a disk, its request
 * queue and its devices (the whole disk and its partitions, each in front
 * of an inode of the internal "bdev" file system), the block majors,
 * adding and deleting disks, opens with exclusive claims by holders,
 * freeze counts and block sizes, the driver's operations, queue flags,
 * limits, plugs and the disk I/O accounting.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/bitops.h>
#include <zelvo/blk_types.h>
#include <zelvo/bio.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/timer.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>
#include <zelvo/xarray.h>

struct backing_dev_info;
struct super_block;

#define DISK_NAME_LEN 32

struct bio;
struct block_device;
struct gendisk;

/* A disk's geometry as the geometry ioctl reports it. */
struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};
struct module;
struct block_device;
/* A driver's persistent reservations (the reservation ioctls); each returns 0 or an error. */
struct pr_ops {
	int (*pr_register)(struct block_device *bdev, u64 old_key, u64 new_key, u32 flags);
	int (*pr_reserve)(struct block_device *bdev, u64 key, u32 type, u32 flags);
	int (*pr_release)(struct block_device *bdev, u64 key, u32 type);
	int (*pr_preempt)(struct block_device *bdev, u64 old_key, u64 new_key, u32 type, bool abort);
	int (*pr_clear)(struct block_device *bdev, u64 key);
};
struct blk_zone;
typedef int (*report_zones_cb)(struct blk_zone *zone, unsigned int idx, void *data);

/* A driver's operations on its disks; its module stays loaded while any of its devices is open. */
struct block_device_operations {
	/* Takes every bio of a disk that has no multi-queue queue. */
	void (*submit_bio)(struct bio *bio);
	/* Polls such bios for completions: how many were found. */
	int (*poll_bio)(struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
	/* Every open and close of the disk or of one of its partitions. */
	int (*open)(struct gendisk *disk, unsigned int mode);
	void (*release)(struct gendisk *disk);
	/* Commands the block layer does not handle itself. */
	int (*ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
	/* Media events: those found of the ones asked to be cleared. */
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	/* A partition table reaches past the end of the disk. */
	void (*unlock_native_capacity)(struct gendisk *disk);
	int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
	/* Before the read-only policy changes. */
	int (*set_read_only)(struct block_device *bdev, bool ro);
	/* At the release of a disk that was added. */
	void (*free_disk)(struct gendisk *disk);
	/* Called by the swap code for each freed slot of a device swap area. */
	void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset);
	int (*report_zones)(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb,
			    void *data);
	/* The device node's name, or null. */
	char *(*devnode)(struct gendisk *disk, umode_t *mode);
	int (*get_unique_id)(struct gendisk *disk, u8 id[16], int type);
	struct module *owner;
	const struct pr_ops *pr_ops;
	/* The GPT reader's last resort for the alternate header. */
	int (*alternative_gpt_sector)(struct gendisk *disk, sector_t *sector);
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

/* Queue flag bits (atomic bit operations on queue_flags). */
#define QUEUE_FLAG_DYING 1
#define QUEUE_FLAG_NOMERGES 3
#define QUEUE_FLAG_SAME_COMP 4
#define QUEUE_FLAG_NONROT 6
#define QUEUE_FLAG_IO_STAT 7
#define QUEUE_FLAG_NOXMERGES 9
#define QUEUE_FLAG_ADD_RANDOM 10
/* The device completes its I/O before submission returns. */
#define QUEUE_FLAG_SYNCHRONOUS 11
#define QUEUE_FLAG_SAME_FORCE 12
/* The hardware has a volatile write cache. */
#define QUEUE_FLAG_HW_WC 13
#define QUEUE_FLAG_INIT_DONE 14
#define QUEUE_FLAG_STABLE_WRITES 15
#define QUEUE_FLAG_POLL 16
/* Write-back caching is in effect; forced unit access is supported. */
#define QUEUE_FLAG_WC 17
#define QUEUE_FLAG_FUA 18
#define QUEUE_FLAG_DAX 19
#define QUEUE_FLAG_STATS 20
#define QUEUE_FLAG_REGISTERED 22
#define QUEUE_FLAG_QUIESCED 24
/* Peer-to-peer DMA pages may be handed to the device. */
#define QUEUE_FLAG_PCI_P2PDMA 25
#define QUEUE_FLAG_HCTX_ACTIVE 28
/* Bios may ask to fail instead of sleeping. */
#define QUEUE_FLAG_NOWAIT 29
#define QUEUE_FLAG_SQ_SCHED 30
#define QUEUE_FLAG_SKIP_TAGSET_QUIESCE 31

struct request;
struct elevator_queue;
struct blk_queue_stats;
struct rq_qos;
struct blk_mq_ops;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_tag_set;
struct blkcg_gq;
struct throtl_data;
struct dentry;

/* The number of block-cgroup policies a queue can have enabled. */
#define BLKCG_MAX_POLS 6

/* A disk's request queue. */
struct request_queue {
	/* The request that last took a merge: the scheduler's hint. */
	struct request *last_merge;
	struct elevator_queue *elevator;
	/* Submitters and requests inside the queue; freezing kills it. */
	struct percpu_ref q_usage_counter;
	struct blk_queue_stats *stats;
	struct rq_qos *rq_qos;
	struct mutex rq_qos_mutex;
	/* Null for a queue whose disk takes bios itself. */
	const struct blk_mq_ops *mq_ops;
	struct blk_mq_ctx *queue_ctx;
	unsigned int queue_depth;
	struct xarray hctx_table;
	unsigned int nr_hw_queues;
	void *queuedata;
	unsigned long queue_flags;
	/* While above 0 only power-management callers enter. */
	atomic_t pm_only;
	int id;
	struct gendisk *disk;
	refcount_t refs;
	struct kobject *mq_kobj;
	unsigned long nr_requests;
	/* Only ever raised. */
	u32 dma_pad_mask;
	/* Default request time-out, in jiffies. */
	u32 rq_timeout;
	struct timer_list timeout;
	struct work_struct timeout_work;
	atomic_t nr_active_requests_shared_tags;
	/* The io_cq records linking tasks' I/O contexts to the queue. */
	struct list_head icq_list;
	unsigned long blkcg_pols[BITS_TO_LONGS(BLKCG_MAX_POLS)];
	/* Guards the queue's block-cgroup groups; taken with interrupts off. */
	spinlock_t queue_lock;
	struct blkcg_gq *root_blkg;
	struct list_head blkg_list;
	struct mutex blkcg_mutex;
	struct queue_limits limits;
	u32 required_elevator_features;
	int node;
	struct list_head flush_list;
	struct list_head requeue_list;
	spinlock_t requeue_lock;
	struct delayed_work requeue_work;
	struct mutex sysfs_lock;
	struct mutex sysfs_dir_lock;
	struct list_head unused_hctx_list;
	int mq_freeze_depth;
	struct throtl_data *td;
	struct rcu_head rcu_head;
	wait_queue_head_t mq_freeze_wq;
	struct mutex mq_freeze_lock;
	int quiesce_depth;
	struct blk_mq_tag_set *tag_set;
	struct list_head tag_set_list;
	/* The scheduler's one pool for all hardware contexts, when the tag set has one pool. */
	struct blk_mq_tags *sched_shared_tags;
	struct dentry *debugfs_dir;
	struct dentry *sched_debugfs_dir;
	struct dentry *rqos_debugfs_dir;
	struct mutex debugfs_mutex;
	bool mq_sysfs_init_done;
};

void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
/* The bit as it was. */
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q);
static inline bool blk_queue_dying(struct request_queue *q) { return test_bit(QUEUE_FLAG_DYING, &q->queue_flags); }
static inline bool queue_is_mq(struct request_queue *q) { return q->mq_ops; }

/* A new request queue (zeroed, one reference, the counter in atomic mode), or null. */
struct request_queue *queue_alloc(int node);
/* False when the queue is dying, else a reference is taken. */
bool blk_get_queue(struct request_queue *q);
/* The last reference frees the queue after a grace period. */
void blk_put_queue(struct request_queue *q);
/* Begins a freeze and wakes everybody waiting to enter (the disk is going away). */
void queue_start_drain(struct request_queue *q);
void blk_set_pm_only(struct request_queue *q);
void blk_clear_pm_only(struct request_queue *q);
int blk_lld_busy(struct request_queue *q);
/* Waits for the time-out timer and cancels the time-out work. */
void blk_sync_queue(struct request_queue *q);
/* Start-up: "kblockd", the "request_queue" slab and debugfs "block" (run by the disk core's). */
int blk_dev_init(void);

/* Block majors (block/genhd.cpp). */
#define BLKDEV_MAJOR_MAX 511
/* Disks and partitions numbered dynamically: "blkext", minors from 0 to NR_EXT_DEVT - 1. */
#define BLOCK_EXT_MAJOR 259
#define NR_EXT_DEVT (1 << 20)
struct seq_file;
/*
 * Major 0 asks for a free one (returned); an explicit major gives 0.
 * -EINVAL above BLKDEV_MAJOR_MAX, -EBUSY taken or none free, -ENOMEM.
 * probe (may be null) creates the device behind a number of the major.
 */
int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt));
static inline int register_blkdev(unsigned int major, const char *name)
{
	return __register_blkdev(major, name, nullptr);
}
/* Only the registration of that major under that very name goes; anything else warns. */
void unregister_blkdev(unsigned int major, const char *name);
/* Lets the driver of devt's major create the device: its probe, else a module request. */
void request_block_module(dev_t devt);
/* /proc/devices: "%3d %s\n" for each registration of major; takes no lock and never sleeps. */
void show_block_majors(struct seq_file *seqf, unsigned int major);
/* An extended minor, or -EBUSY when all are taken. */
int alloc_ext_minor(void);
void free_ext_minor(unsigned int minor);
extern struct device_class block_class;
/* Start-up: the class "block", the block core's start-up, "blkext" and /sys/block. */
int genhd_device_init(void);
/* /sys/block. */
extern struct kobject *block_depr;

/* queue_enter flags. */
#define BLK_MQ_REQ_NOWAIT (1u << 0)
#define BLK_MQ_REQ_PM (1u << 2)
/* 0 with a usage reference, -EAGAIN (no wait and no entry now) or -ENODEV (dying). */
int queue_enter(struct request_queue *q, unsigned int flags);
void queue_exit(struct request_queue *q);
/* Enters the bio's queue, waiting unless it may not: 0, or an error with the bio ended. */
int bio_queue_enter(struct bio *bio);

/* Disk flags the driver sets before adding the disk. */
#define GENHD_FL_REMOVABLE (1 << 0)
#define GENHD_FL_HIDDEN (1 << 1)
#define GENHD_FL_NO_PART (1 << 2)

/* Disk state bits. */
enum {
	GD_NEED_PART_SCAN = 0,
	GD_READ_ONLY = 1,
	GD_DEAD = 2,
	GD_NATIVE_CAPACITY = 3,
	GD_ADDED = 4,
	GD_SUPPRESS_PART_SCAN = 5,
	GD_OWNS_QUEUE = 6,
};

struct disk_events;
struct badblocks;
struct blk_independent_access_ranges;
struct random_timer_state;

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	u16 events;
	u16 event_flags;
	/* Partition number to block_device; 0 is the whole disk. */
	struct xarray part_table;
	struct block_device *disk_bdev;
	const struct block_device_operations *disk_ops;
	struct request_queue *queue;
	void *private_data;
	struct bio_set split_bio_set;
	int disk_flags;
	unsigned long disk_state;
	struct mutex open_mutex;
	unsigned int open_partitions;
	struct backing_dev_info *bdi;
	struct kobject queue_kobj;
	struct kobject *slave_dir;
	struct list_head slave_bdevs;
	/* The random generator's timing record of the disk's events, or null. */
	struct random_timer_state *random;
	atomic_t sync_io;
	struct disk_events *event_state;
	int node_id;
	struct badblocks *bad_blocks;
	u64 diskseq;
	struct blk_independent_access_ranges *ia_ranges;
};

/* Media events and event flags (block/disk-events.cpp). */
#define DISK_EVENT_MEDIA_CHANGE (1 << 0)
#define DISK_EVENT_EJECT_REQUEST (1 << 1)
/* Polled at the system default interval; events reported to user space as uevents. */
#define DISK_EVENT_FLAG_POLL (1 << 0)
#define DISK_EVENT_FLAG_UEVENT (1 << 1)
/* Polling stops while a writer holds the disk exclusively. */
#define DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE (1 << 2)
int disk_alloc_events(struct gendisk *disk);
void disk_add_events(struct gendisk *disk);
void disk_del_events(struct gendisk *disk);
void disk_release_events(struct gendisk *disk);
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
/* True once per changed medium: the whole disk is then dead (surprise) and its table to be read again. */
bool disk_check_media_change(struct gendisk *disk);
/* For drivers that learn of a change themselves. */
void disk_force_media_change(struct gendisk *disk);
struct device_attribute;
/* The disk attributes "events", "events_async" and "events_poll_msecs". */
extern struct device_attribute dev_attr_events, dev_attr_events_async, dev_attr_events_poll_msecs;

struct fwnode_handle;
/*
 * Disks (block/genhd.cpp). A driver allocates a disk with its queue, fills
 * its numbers (major 0 and minors 0 for extended numbering), name,
 * operations and flags, sets its capacity and adds it; after a failed add
 * only put_disk. Removal: del_gendisk, then put_disk.
 */
#define DISK_MAX_PARTS 256
struct gendisk *alloc_disk_around_queue(struct request_queue *q, int node);
/* A disk owning a new queue; the lock class is not used. */
struct gendisk *__blk_alloc_disk(int node, void *lkclass);
static inline struct gendisk *blk_alloc_disk(int node) { return __blk_alloc_disk(node, nullptr); }
int add_disk_fwnode(struct device *parent, struct gendisk *disk, const struct attribute_group **groups,
		    struct fwnode_handle *fwnode);
static inline int device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
	return add_disk_fwnode(parent, disk, groups, nullptr);
}
void del_gendisk(struct gendisk *disk);
/* Null allowed: drops the disk's device reference. */
void put_disk(struct gendisk *disk);
/* Whether the disk was added and not yet deleted (its whole-disk inode is hashed). */
bool disk_live(struct gendisk *disk);
sector_t get_capacity(struct gendisk *disk);
void set_capacity(struct gendisk *disk, sector_t sectors);
/* Reports a change of a live, visible disk: true when "RESIZE=1" went out. */
bool set_capacity_and_notify(struct gendisk *disk, sector_t sectors);
/* A change sends "DISK_RO=1" or "DISK_RO=0". */
void set_disk_ro(struct gendisk *disk, bool read_only);
void invalidate_disk(struct gendisk *disk);
/* The device vanished: dead, capacity 0, every holder told with surprise. */
void blk_mark_disk_dead(struct gendisk *disk);
/* The uevent for the disk and each of its non-empty partitions. */
void disk_uevent(struct gendisk *disk, enum kobject_action action);
void advance_diskseq(struct gendisk *disk);
/* Rescans partitions: -EINVAL when the disk takes none, -EBUSY with open partitions. */
int scan_disk_partitions(struct gendisk *disk, unsigned int mode);
dev_t disk_part_devt(struct gendisk *disk, u8 partno);
/* Whether the disk takes partitions: neither hidden nor without them, and scans not suppressed. */
bool disk_has_partscan(struct gendisk *disk);
/*
 * Partitions (block/partitions/core.cpp). The rescan, under open_mutex:
 * -ENXIO for a disk that is not live, -EBUSY with open partitions, -EIO
 * when no table could be read. The edits (sectors) take open_mutex:
 * -EINVAL outside the disk, -EBUSY on overlap or while open, -ENXIO for
 * no such partition.
 */
int bdev_disk_changed(struct gendisk *disk, bool invalidate);
int partition_add_op(struct gendisk *disk, int n, u64 start, u64 length);
int partition_del_op(struct gendisk *disk, int n);
int partition_resize_op(struct gendisk *disk, int n, u64 start, u64 length);
/* Out of the disk's table, its holders directory and its device dropped. */
void delete_partition(struct block_device *part);
/* Holder links of a stacking driver (block/holder.cpp). */
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
/* The queue's directory "queue" under the disk (block/blk-sysfs.cpp). */
int queue_sysfs_register(struct gendisk *disk);
void queue_sysfs_unregister(struct gendisk *disk);
/* The debugfs directory "block" that holds one directory per queue (block/blk-core.cpp). */
extern struct dentry *blk_debugfs_root;

/*
 * Sector ranges of a disk that can be reached independently of each other
 * (block/blk-ia-ranges.cpp): contiguous, from sector 0 to the capacity,
 * published as queue/independent_access_ranges/<index>.
 */
struct blk_independent_access_range {
	struct kobject kobj;
	u64 sector;
	u64 nr_sectors;
};

struct blk_independent_access_ranges {
	struct kobject kobj;
	bool sysfs_registered;
	int nr_ia_ranges;
	struct blk_independent_access_range ia_range[];
};

/* A zeroed record of nr_ia_ranges ranges for the driver to fill, or null. */
struct blk_independent_access_ranges *disk_alloc_independent_access_ranges(struct gendisk *disk, int nr_ia_ranges);
/* Hands the record (or null) to the disk, which owns it from now on; an invalid set leaves none. */
void disk_set_independent_access_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars);
/* Both with the queue's sysfs_dir_lock and sysfs_lock held. */
int disk_register_independent_access_ranges(struct gendisk *disk);
void disk_unregister_independent_access_ranges(struct gendisk *disk);
/* Scheduler attachment (block/elevator.cpp). */
void elevator_init_mq(struct request_queue *q);
void elevator_exit(struct request_queue *q);
/* Throttled bios of a dying disk (block/blk-throttle.cpp). */
void blk_throtl_cancel_bios(struct gendisk *disk);
/* Enables the throttling policy's per-disk parts once the queue is registered. */
void blk_throtl_register(struct gendisk *disk);
struct device_attribute;
/* The "stat", "inflight" and "size" files of a disk or partition. */
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
/* Start-up (device level): /proc/diskstats and /proc/partitions. */
int proc_genhd_init(void);

/* What a holder of a device is told when the device goes away or is synced. */
struct bdev_holder_ops {
	void (*mark_dead)(struct block_device *bdev, bool surprise);
	void (*sync)(struct block_device *bdev);
};

/* A device's I/O statistics, by operation group: 0 read, 1 write, 2 discard, 3 flush. */
enum { STAT_READ, STAT_WRITE, STAT_DISCARD, STAT_FLUSH, NR_STAT_GROUPS };
struct bdev_io_stats {
	u64 nsecs[NR_STAT_GROUPS];
	unsigned long sectors[NR_STAT_GROUPS];
	unsigned long ios[NR_STAT_GROUPS];
	unsigned long merges[NR_STAT_GROUPS];
	unsigned long io_ticks;
	/* By direction: read, write. */
	atomic_t in_flight[2];
};

struct inode;
struct partition_meta;

/* A disk (partition number 0) or one of its partitions. */
struct block_device {
	sector_t start_sector;
	sector_t nr_sectors;
	struct gendisk *disk;
	struct request_queue *queue;
	/* Per CPU; null for a device that keeps no statistics. */
	struct bdev_io_stats *stats;
	/* Jiffies of the last busy-tick update. */
	unsigned long stamp;
	bool read_only;
	u8 partno;
	bool write_holder;
	/* The disk's driver takes bios itself. */
	bool has_submit_bio;
	dev_t dev;
	atomic_t openers;
	struct inode *inode;
	void *claiming;
	void *holder;
	const struct bdev_holder_ops *holder_ops;
	struct mutex bd_holder_lock;
	int freeze_count;
	/* Exclusive claims by the holder. */
	int holders;
	struct kobject *holder_dir;
	struct mutex bd_fsfreeze_mutex;
	struct super_block *frozen_sb;
	struct partition_meta *meta_info;
	/* The write-to-read-only warning was printed. */
	bool ro_warned;
	struct device device;
};

#define dev_to_bdev(d) container_of(d, struct block_device, device)
#define dev_to_disk(d) (dev_to_bdev(d)->disk)
#define disk_to_dev(disk) (&(disk)->disk_bdev->device)
static inline dev_t disk_devt(struct gendisk *disk) { return disk->disk_bdev->dev; }
static inline bool get_disk_ro(struct gendisk *disk)
{
	return disk->disk_bdev->read_only || test_bit(GD_READ_ONLY, &disk->disk_state);
}


static inline bool bdev_is_partition(const struct block_device *bdev) { return bdev->partno; }
static inline struct block_device *bdev_whole(struct block_device *bdev)
{
	return bdev->disk && bdev->disk->disk_bdev ? bdev->disk->disk_bdev : bdev;
}

struct file;
/*
 * A block-device file's open mode, computed from the file on every use
 * (block/fops.cpp): read, write, exclusive (an O_EXCL open made the file
 * its holder), no delay, and ioctl-only write for access mode 3.
 */
unsigned int file_open_mode(struct file *file);
/* Start-up (device level): the bio set of direct I/O on block-device files. */
int bdev_dio_pool_init(void);
/* The ioctls of block-device files (block/ioctl.cpp). */
long bdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
struct iomap_ops;
/* The whole device as one extent of buffer-head blocks, for the extent-mapped write. */
extern const struct iomap_ops bdev_iomap_ops;

/* An open of a device for a holder. */
struct bdev_handle {
	struct block_device *bdev;
	void *holder;
};

/* Open modes. */
#define BLK_OPEN_READ 0x1
#define BLK_OPEN_WRITE 0x2
#define BLK_OPEN_EXCL 0x4
#define BLK_OPEN_NDELAY 0x8
/* Write access for ioctls only. */
#define BLK_OPEN_WRITE_IOCTL 0x10

/* The inode of a device, and the device in front of an inode of the "bdev" file system. */
struct block_device *I_BDEV(struct inode *inode);
extern struct super_block *blockdev_superblock;
/* Start-up from the VFS cache set-up: "bdev_cache" and the "bdev" file system. */
void bdev_cache_setup(void);
/* A new device (partition number partno) of disk, not yet findable; null without memory. */
struct block_device *bdev_alloc_for_disk(struct gendisk *disk, u8 partno);
void bdev_set_sectors(struct block_device *bdev, sector_t sectors);
/* Makes the device findable by number; bdev_unhash ends that, bdev_drop drops the inode. */
void bdev_publish(struct block_device *bdev, dev_t dev);
void bdev_unhash(struct block_device *bdev);
void bdev_drop(struct block_device *bdev);
/* The device by number with a device reference, asking its major's driver when absent; or null. */
struct block_device *blkdev_get_no_open(dev_t dev);
void bdev_put_no_open(struct block_device *bdev);
static inline void blkdev_put_no_open(struct block_device *bdev) { bdev_put_no_open(bdev); }
/*
 * A block-special file's number, links followed: 0, -EINVAL for an empty
 * path, -ENOTBLK, -EACCES on a mount without device access, or the walk's
 * error. "/dev/NAME" without a node names a registered device.
 */
[[nodiscard]] int lookup_bdev(const char *pathname, dev_t *dev);
/*
 * Opens by number (or path): with a holder the open claims the device
 * exclusively. -ENXIO no device, -EBUSY claimed by another holder, -EIO
 * exclusive without a holder, -EACCES write open of a read-only device by
 * path; the driver's errors are passed on.
 */
struct block_device *blkdev_get_by_dev(dev_t dev, unsigned int mode, void *holder,
				       const struct bdev_holder_ops *hops);
struct block_device *blkdev_get_by_path(const char *path, unsigned int mode, void *holder,
					const struct bdev_holder_ops *hops);
/* holder as given to the open (null for a plain one). */
void blkdev_put(struct block_device *bdev, void *holder);
/* The same with a handle recording the holder; -ENOMEM when there is none. */
struct bdev_handle *bdev_open_by_dev(dev_t dev, unsigned int mode, void *holder, const struct bdev_holder_ops *hops);
struct bdev_handle *bdev_open_by_path(const char *path, unsigned int mode, void *holder,
				      const struct bdev_holder_ops *hops);
void bdev_release(struct bdev_handle *handle);
/* A claim in two steps: -EBUSY when another holder has it; abort gives it up. */
int bd_prepare_to_claim(struct block_device *bdev, void *holder, const struct bdev_holder_ops *hops);
void bd_abort_claiming(struct block_device *bdev, void *holder);
/* The device's own, its whole disk's or its disk's read-only policy. */
static inline bool bdev_read_only(const struct block_device *bdev)
{
	const struct gendisk *disk = bdev->disk;

	return bdev->read_only ||
	       (disk && ((disk->disk_bdev && disk->disk_bdev->read_only) || test_bit(GD_READ_ONLY, &disk->disk_state)));
}
static inline bool bdev_queue_flag(const struct block_device *bdev, unsigned int flag)
{
	return bdev->queue && test_bit(flag, &bdev->queue->queue_flags);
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
	return bdev->queue ? bdev->queue->limits.max_discard_sectors : 0;
}
/* 512 without a queue or when the queue reports 0. */
static inline unsigned int bdev_logical_block_size(const struct block_device *bdev)
{
	return bdev->queue && bdev->queue->limits.logical_block_size ? bdev->queue->limits.logical_block_size
									    : 512;
}
unsigned int block_size(const struct block_device *bdev);

/* Block sizes: 0 or -EINVAL; the super-block forms give the size or 0. */
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);

/* Freezes the file system on the device (nesting): 0 or an error; thaw: -EINVAL when not frozen. */
int freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev);

/* The device's page cache: write-back (null gives 0), invalidation of clean pages, truncation. */
int sync_blockdev(struct block_device *bdev);
int sync_blockdev_nowait(struct block_device *bdev);
int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend);
void invalidate_bdev(struct block_device *bdev);
/* Without an exclusive mode the device is claimed first; claimed by another, only unused pages go. */
int bdev_truncate_range(struct block_device *bdev, unsigned int mode, loff_t lstart, loff_t lend);
/* Starts (wait false) or waits for (wait true) write-back of every open device. */
void sync_all_block_devices(bool wait);
/* The device is going away: its holder is told, else it is written back; then its cache dropped. */
void bdev_report_dead(struct block_device *bdev, bool surprise);
/* Pages cached by all devices. */
unsigned long bdev_cached_pages(void);
struct vfs_kstat;
/* The direct-I/O alignment of a block-special inode, when its device exists. */
void bdev_dio_alignment_stat(struct inode *inode, struct vfs_kstat *stat);

/*
 * A task's plug: requests gathered between blk_start_plug and the
 * outermost blk_finish_plug go out together, and callbacks registered with
 * blk_check_plugged run when it is flushed. The plug lives on the
 * plugging task's stack.
 */
struct blk_plug {
	struct request *mq_list;
	struct request *cached_rq;
	u16 nr_ios;
	u16 rq_count;
	bool multiple_queues;
	bool has_elevator;
	struct list_head cb_list;
};
struct plug_callback;
/* Called with the record (which it owns and frees) and whether the scheduler flushes. */
typedef void (*blk_plug_cb_fn)(struct plug_callback *cb, bool from_schedule);
struct plug_callback {
	struct list_head list;
	blk_plug_cb_fn callback;
	void *data;
};
/* A plug inside a plugged section joins the outer one; only its own finish flushes. */
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
/* Runs the callbacks until none are added, dispatches the requests, frees the cached ones. */
void blk_plug_flush(struct blk_plug *plug, bool from_schedule);
/*
 * The plugged task's record of (unplug, data), made (size bytes, zeroed,
 * at least a plug_callback) when missing; null without a plug or memory.
 */
struct plug_callback *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);

/* Stamps the bio with its size and the time of issue. */
void bio_issue_stamp(struct bio *bio);
/* The statistics group of an operation: discard, else write for odd operations, else read. */
unsigned int blk_op_stat_group(u32 op);
/* Busy time up to now on the device and its whole disk (end: an I/O ends now). */
void bdev_update_io_ticks(struct block_device *bdev, unsigned long now, bool end);
/* Disk I/O accounting: the start time in jiffies goes back to the end call. */
unsigned long bdev_start_io_acct(struct block_device *bdev, u32 op, unsigned long start_time);
void bdev_end_io_acct(struct block_device *bdev, u32 op, unsigned int sectors, unsigned long start_time);
unsigned long bio_start_io_acct(struct bio *bio);
/* Ends on orig_bdev, where accounting started before any remapping. */
void bio_end_io_acct_remapped(struct bio *bio, unsigned long start_time, struct block_device *orig_bdev);

/* The block layer's own workqueue, "kblockd". */
struct work_struct;
struct delayed_work;
bool kblockd_schedule_work(struct work_struct *work);
bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
/* Sleeps once, counted as waiting for I/O. */
void blk_io_schedule(void);
struct kiocb;
/* Polls the bio an I/O control block keeps in its private field. */
int iocb_bio_iopoll(struct kiocb *kiocb, struct io_comp_batch *iob, unsigned int flags);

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

/*
 * Sector ranges (block/blk-lib.cpp): -EPERM read-only, -EOPNOTSUPP when the
 * device cannot, -EINVAL misaligned (or an empty discard). The forms with
 * two underscores only build the chain and leave its last bio in *biop for
 * the caller to submit and wait for; the others wait.
 */
int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			   struct bio **biop);
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp);
/* Zero-out flags: the range must stay allocated; no writing of zero pages in place of WRITE_ZEROES. */
#define BLKDEV_ZERO_NOUNMAP (1u << 0)
#define BLKDEV_ZERO_NOFALLBACK (1u << 1)
int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			   struct bio **biop, unsigned int flags);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			 unsigned int flags);
int blkdev_issue_secure_erase(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp);
/* Flushes the device's write cache and waits (block/blk-flush.cpp): 0 or a negative error. */
int blkdev_issue_flush(struct block_device *bdev);

/* Early device naming (block/early-lookup.cpp): 0 with *devt set, -EINVAL for malformed text, -ENODEV while no such device exists. */
int early_lookup_block_device(const char *name, dev_t *devt);
/* Lists every disk and partition with its number, size, name and UUID (block/early-lookup.cpp). */
void print_all_partitions(void);
