// Disks: the registry of block majors, the extended device numbers of
// disks and partitions numbered dynamically, the life of a disk from
// allocation through adding and deleting to its release, capacity and
// read-only changes with their uevents, the disk attributes, the listings
// /proc/partitions and /proc/diskstats, and the disk core's start-up.
#include <zelvo/backing-dev.h>
#include <zelvo/bio.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blk-rq-qos.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/pagemap.h>
#include <zelvo/percpu.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/badblocks.h>
#include <zelvo/sysfs.h>
#include <zelvo/sprintf.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kmod.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// ---- Block majors ----

// 255 buckets, not 256: majors 255 and above share buckets with the low ones.
#define BLKDEV_MAJOR_BUCKETS 255

struct major_entry {
	struct major_entry *next;
	int major;
	char name[16];
	void (*probe)(dev_t devt);
};

static struct major_entry *blkdev_majors[BLKDEV_MAJOR_BUCKETS];
static DEFINE_MUTEX(blkdev_majors_lock);

static unsigned int major_bucket(unsigned int major) { return major % BLKDEV_MAJOR_BUCKETS; }

// Walks without the lock and without sleeping: a registration cannot run
// in between on this uniprocessor system without preemption.
void show_block_majors(struct seq_file *seqf, unsigned int major)
{
	for (struct major_entry *e = blkdev_majors[major_bucket(major)]; e; e = e->next)
		if ((unsigned int)e->major == major)
			seq_printf(seqf, "%3d %s\n", e->major, e->name);
}

int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt))
{
	struct major_entry **link, *entry;
	int ret = 0;

	mutex_lock(&blkdev_majors_lock);
	if (major == 0) {
		// A bucket holding any registration makes its index taken.
		for (major = BLKDEV_MAJOR_BUCKETS - 1; major > 0; major--)
			if (!blkdev_majors[major])
				break;
		if (major == 0) {
			printk("%s: failed to get major for %s\n", "__register_blkdev", name);
			ret = -EBUSY;
			goto out;
		}
		ret = (int)major;
	}
	if (major > BLKDEV_MAJOR_MAX) {
		pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", "__register_blkdev", major,
		       BLKDEV_MAJOR_MAX, name);
		ret = -EINVAL;
		goto out;
	}
	entry = (struct major_entry *)kmalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry) {
		ret = -ENOMEM;
		goto out;
	}
	entry->next = nullptr;
	entry->major = (int)major;
	entry->probe = probe;
	strscpy(entry->name, name, sizeof(entry->name));
	for (link = &blkdev_majors[major_bucket(major)]; *link; link = &(*link)->next) {
		if ((unsigned int)(*link)->major == major) {
			printk("register_blkdev: cannot get major %u for %s\n", major, name);
			kfree(entry);
			ret = -EBUSY;
			goto out;
		}
	}
	*link = entry;
out:
	mutex_unlock(&blkdev_majors_lock);
	return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	struct major_entry **link;

	mutex_lock(&blkdev_majors_lock);
	for (link = &blkdev_majors[major_bucket(major)]; *link; link = &(*link)->next)
		if ((unsigned int)(*link)->major == major)
			break;
	if (!*link || strcmp((*link)->name, name)) {
		WARN_ON(1);
	} else {
		struct major_entry *entry = *link;
		*link = entry->next;
		kfree(entry);
	}
	mutex_unlock(&blkdev_majors_lock);
}

// The probe of devt's major, called under the lock: whether there was one.
static bool probe_block_major(dev_t devt)
{
	bool found = false;

	mutex_lock(&blkdev_majors_lock);
	for (struct major_entry *e = blkdev_majors[major_bucket(MAJOR(devt))]; e; e = e->next) {
		if ((unsigned int)e->major == MAJOR(devt)) {
			if (e->probe) {
				e->probe(devt);
				found = true;
			}
			break;
		}
	}
	mutex_unlock(&blkdev_majors_lock);
	return found;
}

void request_block_module(dev_t devt)
{
	if (probe_block_major(devt))
		return;
	int ret = request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt));
	if (ret > 0)
		ret = request_module("block-major-%d", MAJOR(devt));
	if (ret == 0)
		probe_block_major(devt);
}

// ---- Extended device numbers ----

static DEFINE_IDA(ext_minor_ids);

int alloc_ext_minor(void)
{
	int idx = ida_alloc_range(&ext_minor_ids, 0, NR_EXT_DEVT - 1, GFP_KERNEL);

	return idx == -ENOSPC ? -EBUSY : idx;
}

void free_ext_minor(unsigned int minor) { ida_free(&ext_minor_ids, minor); }

// ---- Disks ----

// Each device of the disk's table from partition number start, in order.
#define disk_for_each_part(disk, idx, part, start)                                                       \
	for (idx = (start); (part = (struct block_device *)xa_find(&(disk)->part_table, &idx, ~0UL, XA_PRESENT)); \
	     idx++)

struct kobject *block_depr;

// Disk sequence numbers: the first disk gets 1, and none is ever reused.
static atomic64_t diskseq;

bool disk_live(struct gendisk *disk) { return !inode_unhashed(disk->disk_bdev->inode); }

sector_t get_capacity(struct gendisk *disk) { return disk->disk_bdev->nr_sectors; }

void set_capacity(struct gendisk *disk, sector_t sectors) { bdev_set_sectors(disk->disk_bdev, sectors); }

void advance_diskseq(struct gendisk *disk) { disk->diskseq = (u64)atomic64_inc_return(&diskseq); }

static int block_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)dev_to_disk(dev)->diskseq);
}

struct device_class block_class = {
	.name = "block",
	.dev_uevent = block_uevent,
};

extern const struct device_type disk_type;

static char *block_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
	(void)uid;
	(void)gid;
	struct gendisk *disk = dev_to_disk(dev);

	return disk->disk_ops->devnode ? disk->disk_ops->devnode(disk, mode) : nullptr;
}

static void disk_release(struct device *dev)
{
	struct gendisk *disk = dev_to_disk(dev);

	WARN_ON(disk_live(disk));
	if (queue_is_mq(disk->queue) && test_bit(GD_OWNS_QUEUE, &disk->disk_state) &&
	    !test_bit(GD_ADDED, &disk->disk_state))
		blk_mq_exit_queue(disk->queue);
	blkcg_exit_disk(disk);
	bioset_exit(&disk->split_bio_set);
	disk_release_events(disk);
	// Ranges set on a disk never registered were never published.
	kfree(disk->ia_ranges);
	kfree(disk->random);
	xa_destroy(&disk->part_table);
	disk->queue->disk = nullptr;
	blk_put_queue(disk->queue);
	if (test_bit(GD_ADDED, &disk->disk_state) && disk->disk_ops->free_disk)
		disk->disk_ops->free_disk(disk);
	// Freeing the inode frees the disk and its backing device.
	bdev_drop(disk->disk_bdev);
}

struct gendisk *alloc_disk_around_queue(struct request_queue *q, int node)
{
	struct gendisk *disk = (struct gendisk *)kzalloc_node(sizeof(*disk), GFP_KERNEL, node);

	if (!disk)
		return nullptr;
	if (bioset_init(&disk->split_bio_set, 2, 0, 0))
		goto out_free_disk;
	disk->bdi = bdi_alloc(node);
	if (!disk->bdi)
		goto out_free_bioset;
	disk->queue = q;
	disk->disk_bdev = bdev_alloc_for_disk(disk, 0);
	if (!disk->disk_bdev)
		goto out_free_bdi;
	disk->node_id = node;
	__mutex_init(&disk->open_mutex, "&disk->open_mutex", nullptr);
	xa_init(&disk->part_table);
	if (xa_insert(&disk->part_table, 0, disk->disk_bdev, GFP_KERNEL))
		goto out_destroy_part_tbl;
	if (blkcg_init_disk(disk))
		goto out_erase_part0;
	// Without the timing record the disk only gives no entropy.
	random_disk_init(disk);
	device_initialize(disk_to_dev(disk));
	disk_to_dev(disk)->dev_class = &block_class;
	disk_to_dev(disk)->type = &disk_type;
	advance_diskseq(disk);
	INIT_LIST_HEAD(&disk->slave_bdevs);
	q->disk = disk;
	return disk;

out_erase_part0:
	xa_erase(&disk->part_table, 0);
out_destroy_part_tbl:
	xa_destroy(&disk->part_table);
	// The inode must not free the disk: that is done here.
	disk->disk_bdev->disk = nullptr;
	bdev_drop(disk->disk_bdev);
out_free_bdi:
	bdi_put(disk->bdi);
out_free_bioset:
	bioset_exit(&disk->split_bio_set);
out_free_disk:
	kfree(disk);
	return nullptr;
}

struct gendisk *__blk_alloc_disk(int node, void *lkclass)
{
	(void)lkclass;
	struct request_queue *q = queue_alloc(node);

	if (!q)
		return nullptr;
	struct gendisk *disk = alloc_disk_around_queue(q, node);
	if (!disk) {
		blk_put_queue(q);
		return nullptr;
	}
	set_bit(GD_OWNS_QUEUE, &disk->disk_state);
	return disk;
}

void put_disk(struct gendisk *disk)
{
	if (disk)
		put_device(disk_to_dev(disk));
}

void disk_uevent(struct gendisk *disk, enum kobject_action action)
{
	struct block_device *part;
	unsigned long idx;

	disk_for_each_part(disk, idx, part, 0) {
		if (bdev_is_partition(part) && !part->nr_sectors)
			continue;
		if (!kobject_get_unless_zero(&part->device.kobj))
			continue;
		kobject_uevent(&part->device.kobj, action);
		put_device(&part->device);
	}
}

static void disk_uevent_env(struct gendisk *disk, const char *var)
{
	char *envp[] = { (char *)var, nullptr };

	kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

bool set_capacity_and_notify(struct gendisk *disk, sector_t size)
{
	sector_t capacity = get_capacity(disk);

	set_capacity(disk, size);
	if (size == capacity || !disk_live(disk) || (disk->disk_flags & GENHD_FL_HIDDEN))
		return false;
	pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)capacity,
		(long long)size);
	// A disk appearing or going away is not a resize.
	if (!capacity || !size)
		return false;
	disk_uevent_env(disk, "RESIZE=1");
	return true;
}

void set_disk_ro(struct gendisk *disk, bool read_only)
{
	if (read_only) {
		if (test_and_set_bit(GD_READ_ONLY, &disk->disk_state))
			return;
	} else {
		if (!test_and_clear_bit(GD_READ_ONLY, &disk->disk_state))
			return;
	}
	disk_uevent_env(disk, read_only ? "DISK_RO=1" : "DISK_RO=0");
}

void invalidate_disk(struct gendisk *disk)
{
	struct block_device *bdev = disk->disk_bdev;

	invalidate_bdev(bdev);
	bdev->inode->i_map->wb_err = 0;
	set_capacity(disk, 0);
}

dev_t disk_part_devt(struct gendisk *disk, u8 partno)
{
	struct block_device *part = (struct block_device *)xa_load(&disk->part_table, partno);

	return part ? part->dev : 0;
}

bool disk_has_partscan(struct gendisk *disk)
{
	return !(disk->disk_flags & (GENHD_FL_NO_PART | GENHD_FL_HIDDEN)) &&
	       !test_bit(GD_SUPPRESS_PART_SCAN, &disk->disk_state);
}

int scan_disk_partitions(struct gendisk *disk, unsigned int mode)
{
	static int partscan_claim;
	bool claimed = false;

	if (!disk_has_partscan(disk))
		return -EINVAL;
	if (disk->open_partitions)
		return -EBUSY;
	if (!(mode & BLK_OPEN_EXCL)) {
		int ret = bd_prepare_to_claim(disk->disk_bdev, &partscan_claim, nullptr);
		if (ret)
			return ret;
		claimed = true;
	}
	set_bit(GD_NEED_PART_SCAN, &disk->disk_state);
	// The open performs the scan.
	struct block_device *bdev = blkdev_get_by_dev(disk_devt(disk), mode & ~BLK_OPEN_EXCL, nullptr, nullptr);
	int ret = 0;
	if (IS_ERR(bdev))
		ret = (int)PTR_ERR(bdev);
	else
		blkdev_put(bdev, nullptr);
	clear_bit(GD_NEED_PART_SCAN, &disk->disk_state);
	if (claimed)
		bd_abort_claiming(disk->disk_bdev, &partscan_claim);
	return ret;
}

int add_disk_fwnode(struct device *parent, struct gendisk *disk, const struct attribute_group **groups,
		    struct fwnode_handle *fwnode)
{
	struct device *ddev = disk_to_dev(disk);
	int ret;

	if (queue_is_mq(disk->queue) && disk->disk_ops->poll_bio)
		return -EINVAL;
	elevator_init_mq(disk->queue);
	if (disk->disk_ops->submit_bio)
		disk->disk_bdev->has_submit_bio = true;

	ret = -EINVAL;
	if (disk->major) {
		if (WARN_ON(!disk->minors))
			goto out_exit_elevator;
		if (disk->minors > DISK_MAX_PARTS) {
			pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
			disk->minors = DISK_MAX_PARTS;
		}
		if (disk->first_minor >= (int)NR_EXT_DEVT || disk->minors > (int)NR_EXT_DEVT ||
		    disk->first_minor + disk->minors > (int)NR_EXT_DEVT)
			goto out_exit_elevator;
	} else {
		if (WARN_ON(disk->minors))
			goto out_exit_elevator;
		ret = alloc_ext_minor();
		if (ret < 0)
			goto out_exit_elevator;
		disk->major = BLOCK_EXT_MAJOR;
		disk->first_minor = ret;
	}

	ddev->kobj.uevent_suppress = 1;
	ddev->parent = parent;
	ddev->groups = groups;
	dev_set_name(ddev, "%s", disk->disk_name);
	if (fwnode)
		device_set_node(ddev, fwnode);
	if (!(disk->disk_flags & GENHD_FL_HIDDEN))
		ddev->devt = MKDEV((unsigned int)disk->major, (unsigned int)disk->first_minor);
	ret = device_add(ddev);
	if (ret)
		goto out_free_ext_minor;
	ret = disk_alloc_events(disk);
	if (ret)
		goto out_device_del;

	ret = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
	if (ret)
		goto out_device_del;
	ret = -ENOMEM;
	disk->disk_bdev->holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	if (!disk->disk_bdev->holder_dir)
		goto out_del_block_link;
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
	if (!disk->slave_dir)
		goto out_put_holder_dir;

	ret = queue_sysfs_register(disk);
	if (ret)
		goto out_put_slave_dir;

	if (!(disk->disk_flags & GENHD_FL_HIDDEN)) {
		ret = bdi_register(disk->bdi, "%u:%u", disk->major, disk->first_minor);
		if (ret)
			goto out_unregister_queue;
		bdi_set_owner_device(disk->bdi, ddev);
		ret = sysfs_create_link(&ddev->kobj, &disk->bdi->dev->kobj, "bdi");
		if (ret)
			goto out_unregister_bdi;
		if (get_capacity(disk) && disk_has_partscan(disk))
			set_bit(GD_NEED_PART_SCAN, &disk->disk_state);
		bdev_publish(disk->disk_bdev, ddev->devt);
		if (get_capacity(disk))
			scan_disk_partitions(disk, BLK_OPEN_READ);
		ddev->kobj.uevent_suppress = 0;
		disk_uevent(disk, KOBJ_ADD);
	} else {
		// Only so that the extended minor can be given back.
		disk->disk_bdev->dev = MKDEV((unsigned int)disk->major, (unsigned int)disk->first_minor);
	}

	disk_update_readahead(disk);
	disk_add_events(disk);
	set_bit(GD_ADDED, &disk->disk_state);
	return 0;

out_unregister_bdi:
	bdi_unregister(disk->bdi);
out_unregister_queue:
	rq_qos_exit(disk->queue);
	queue_sysfs_unregister(disk);
out_put_slave_dir:
	kobject_put(disk->slave_dir);
	disk->slave_dir = nullptr;
out_put_holder_dir:
	kobject_put(disk->disk_bdev->holder_dir);
	disk->disk_bdev->holder_dir = nullptr;
out_del_block_link:
	sysfs_remove_link(block_depr, dev_name(ddev));
out_device_del:
	device_del(ddev);
out_free_ext_minor:
	if (disk->major == BLOCK_EXT_MAJOR) {
		free_ext_minor((unsigned int)disk->first_minor);
		disk->major = 0;
		disk->first_minor = 0;
	}
out_exit_elevator:
	if (disk->queue->elevator)
		elevator_exit(disk->queue);
	return ret;
}

static void report_disk_dead(struct gendisk *disk, bool surprise)
{
	struct block_device *bdev;
	unsigned long idx;

	disk_for_each_part(disk, idx, bdev, 0) {
		if (!kobject_get_unless_zero(&bdev->device.kobj))
			continue;
		bdev_report_dead(bdev, surprise);
		put_device(&bdev->device);
	}
}

// Under open_mutex from del_gendisk; a driver's own call takes no lock.
static bool __blk_mark_disk_dead(struct gendisk *disk)
{
	if (test_and_set_bit(GD_DEAD, &disk->disk_state))
		return false;
	if (test_bit(GD_OWNS_QUEUE, &disk->disk_state))
		blk_queue_flag_set(QUEUE_FLAG_DYING, disk->queue);
	set_capacity(disk, 0);
	queue_start_drain(disk->queue);
	return true;
}

void blk_mark_disk_dead(struct gendisk *disk)
{
	__blk_mark_disk_dead(disk);
	report_disk_dead(disk, true);
}

void del_gendisk(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct block_device *part;
	unsigned long idx;

	if (WARN_ON_ONCE(!disk_live(disk) && !(disk->disk_flags & GENHD_FL_HIDDEN)))
		return;
	disk_del_events(disk);

	// No new open can find the disk or its partitions.
	mutex_lock(&disk->open_mutex);
	disk_for_each_part(disk, idx, part, 0)
		bdev_unhash(part);
	mutex_unlock(&disk->open_mutex);

	if (!test_bit(GD_DEAD, &disk->disk_state))
		report_disk_dead(disk, false);

	mutex_lock(&disk->open_mutex);
	__blk_mark_disk_dead(disk);
	disk_for_each_part(disk, idx, part, 1)
		delete_partition(part);
	mutex_unlock(&disk->open_mutex);

	if (!(disk->disk_flags & GENHD_FL_HIDDEN)) {
		sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
		bdi_unregister(disk->bdi);
	}
	queue_sysfs_unregister(disk);
	kobject_put(disk->disk_bdev->holder_dir);
	disk->disk_bdev->holder_dir = nullptr;
	kobject_put(disk->slave_dir);
	disk->slave_dir = nullptr;
	memset(disk->disk_bdev->stats, 0, sizeof(*disk->disk_bdev->stats));
	disk->disk_bdev->stamp = 0;

	sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
	device_del(disk_to_dev(disk));

	blk_mq_freeze_queue_wait(q);
	blk_throtl_cancel_bios(disk);
	blk_sync_queue(q);
	if (queue_is_mq(q))
		blk_mq_cancel_work_sync(q);

	blk_mq_quiesce_queue(q);
	if (q->elevator) {
		mutex_lock(&q->sysfs_lock);
		elevator_exit(q);
		mutex_unlock(&q->sysfs_lock);
	}
	rq_qos_exit(q);
	blk_mq_unquiesce_queue(q);

	if (!test_bit(GD_OWNS_QUEUE, &disk->disk_state))
		__blk_mq_unfreeze_queue(q, true);
	else if (queue_is_mq(q))
		blk_mq_exit_queue(q);
}

// ---- Statistics and attributes ----

static void part_stat_read_all(struct block_device *part, struct bdev_io_stats *stat)
{
	int cpu;

	memset(stat, 0, sizeof(*stat));
	for_each_possible_cpu(cpu) {
		struct bdev_io_stats *ptr = per_cpu_ptr(part->stats, cpu);

		for (int group = 0; group < NR_STAT_GROUPS; group++) {
			stat->nsecs[group] += ptr->nsecs[group];
			stat->sectors[group] += ptr->sectors[group];
			stat->ios[group] += ptr->ios[group];
			stat->merges[group] += ptr->merges[group];
		}
		stat->io_ticks += ptr->io_ticks;
	}
}

static int part_in_flight_counters(struct block_device *part, int rw)
{
	int cpu, inflight = 0;

	for_each_possible_cpu(cpu)
		inflight += atomic_read(&per_cpu_ptr(part->stats, cpu)->in_flight[rw]);
	return inflight;
}

static unsigned int part_in_flight(struct block_device *part)
{
	if (queue_is_mq(part->queue))
		return blk_mq_in_flight(part->queue, part);
	int inflight = part_in_flight_counters(part, 0) + part_in_flight_counters(part, 1);
	return inflight < 0 ? 0 : (unsigned int)inflight;
}

static void part_in_flight_rw(struct block_device *part, unsigned int inflight[2])
{
	if (queue_is_mq(part->queue)) {
		blk_mq_in_flight_rw(part->queue, part, inflight);
		return;
	}
	for (int rw = 0; rw < 2; rw++) {
		int n = part_in_flight_counters(part, rw);
		inflight[rw] = n < 0 ? 0 : (unsigned int)n;
	}
}

// Brings the busy ticks up to date while I/O is in flight.
static void update_io_ticks_now(struct block_device *part)
{
	unsigned long now = jiffies, stamp = READ_ONCE(part->stamp);

	if (time_after(now, stamp) && cmpxchg(&part->stamp, stamp, now) == stamp)
		this_cpu_ptr(part->stats)->io_ticks += now - stamp;
}

#define NSEC_PER_MSEC_U 1000000ULL

// The 17 figures of a "stat" file and a /proc/diskstats line, in their order.
struct part_stat_figures {
	unsigned long ios[NR_STAT_GROUPS], merges[NR_STAT_GROUPS], sectors[NR_STAT_GROUPS];
	unsigned int msecs[NR_STAT_GROUPS];
	unsigned int inflight, io_msecs, weighted_msecs;
};

static void part_stat_collect(struct block_device *part, struct part_stat_figures *f)
{
	struct bdev_io_stats stat;
	u64 all_nsecs = 0;

	f->inflight = part_in_flight(part);
	if (f->inflight)
		update_io_ticks_now(part);
	part_stat_read_all(part, &stat);
	for (int group = 0; group < NR_STAT_GROUPS; group++) {
		f->ios[group] = stat.ios[group];
		f->merges[group] = stat.merges[group];
		f->sectors[group] = stat.sectors[group];
		f->msecs[group] = (unsigned int)(stat.nsecs[group] / NSEC_PER_MSEC_U);
		all_nsecs += stat.nsecs[group];
	}
	f->io_msecs = jiffies_to_msecs(stat.io_ticks);
	f->weighted_msecs = (unsigned int)(all_nsecs / NSEC_PER_MSEC_U);
}

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct part_stat_figures f;

	part_stat_collect(dev_to_bdev(dev), &f);
	return sysfs_emit(buf,
			  "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u\n",
			  f.ios[STAT_READ], f.merges[STAT_READ], (unsigned long long)f.sectors[STAT_READ],
			  f.msecs[STAT_READ], f.ios[STAT_WRITE], f.merges[STAT_WRITE],
			  (unsigned long long)f.sectors[STAT_WRITE], f.msecs[STAT_WRITE], f.inflight, f.io_msecs,
			  f.weighted_msecs, f.ios[STAT_DISCARD], f.merges[STAT_DISCARD],
			  (unsigned long long)f.sectors[STAT_DISCARD], f.msecs[STAT_DISCARD], f.ios[STAT_FLUSH],
			  f.msecs[STAT_FLUSH]);
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	unsigned int inflight[2];

	part_in_flight_rw(dev_to_bdev(dev), inflight);
	return sysfs_emit(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

static ssize_t disk_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", dev_to_disk(dev)->minors);
}

static ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct gendisk *disk = dev_to_disk(dev);

	return sysfs_emit(buf, "%d\n", (disk->disk_flags & GENHD_FL_NO_PART) ? 1 : DISK_MAX_PARTS);
}

static ssize_t disk_removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->disk_flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}

static ssize_t disk_hidden_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->disk_flags & GENHD_FL_HIDDEN) ? 1 : 0);
}

static ssize_t disk_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}

ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_bdev(dev)->nr_sectors);
}

static ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->disk_bdev));
}

static ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", (int)bdev_discard_alignment(dev_to_disk(dev)->disk_bdev));
}

static ssize_t disk_capability_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	dev_warn_once(dev, "the capability attribute has been deprecated.\n");
	return sysfs_emit(buf, "0\n");
}

static ssize_t diskseq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_disk(dev)->diskseq);
}

static ssize_t partscan_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", disk_has_partscan(dev_to_disk(dev)) ? 1u : 0u);
}

// Without a bad-block table the file is hidden; these answer if it is reached anyway.
static ssize_t disk_badblocks_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);

	(void)attr;
	if (!disk->bad_blocks)
		return sysfs_emit(buf, "\n");
	return badblocks_show(disk->bad_blocks, buf, 0);
}

static ssize_t disk_badblocks_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
	struct gendisk *disk = dev_to_disk(dev);

	(void)attr;
	if (!disk->bad_blocks)
		return -ENXIO;
	return badblocks_store(disk->bad_blocks, buf, len, 0);
}

static struct device_attribute dev_attr_range = __ATTR(range, 0444, disk_range_show, nullptr);
static struct device_attribute dev_attr_ext_range = __ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
static struct device_attribute dev_attr_removable = __ATTR(removable, 0444, disk_removable_show, nullptr);
static struct device_attribute dev_attr_hidden = __ATTR(hidden, 0444, disk_hidden_show, nullptr);
static struct device_attribute dev_attr_ro = __ATTR(ro, 0444, disk_ro_show, nullptr);
static struct device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
static struct device_attribute dev_attr_alignment_offset =
	__ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
static struct device_attribute dev_attr_discard_alignment =
	__ATTR(discard_alignment, 0444, disk_discard_alignment_show, nullptr);
static struct device_attribute dev_attr_capability = __ATTR(capability, 0444, disk_capability_show, nullptr);
static struct device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
static struct device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
static struct device_attribute dev_attr_badblocks = __ATTR(badblocks, 0644, disk_badblocks_show, disk_badblocks_store);
static struct device_attribute dev_attr_diskseq = __ATTR(diskseq, 0444, diskseq_show, nullptr);
static struct device_attribute dev_attr_partscan = __ATTR(partscan, 0444, partscan_show, nullptr);

static struct attribute *disk_attrs[] = {
	&dev_attr_range.attr,
	&dev_attr_ext_range.attr,
	&dev_attr_removable.attr,
	&dev_attr_hidden.attr,
	&dev_attr_ro.attr,
	&dev_attr_size.attr,
	&dev_attr_alignment_offset.attr,
	&dev_attr_discard_alignment.attr,
	&dev_attr_capability.attr,
	&dev_attr_stat.attr,
	&dev_attr_inflight.attr,
	&dev_attr_badblocks.attr,
	&dev_attr_diskseq.attr,
	&dev_attr_partscan.attr,
	&dev_attr_events.attr,
	&dev_attr_events_async.attr,
	&dev_attr_events_poll_msecs.attr,
	nullptr,
};

static umode_t disk_visible(struct kobject *kobj, struct attribute *a, int n)
{
	(void)n;
	struct gendisk *disk = dev_to_disk(kobj_to_dev(kobj));

	if (a == &dev_attr_badblocks.attr && !disk->bad_blocks)
		return 0;
	return a->mode;
}

static const struct attribute_group disk_attr_group = {
	.is_visible = disk_visible,
	.attrs = disk_attrs,
};

static const struct attribute_group *disk_attr_groups[] = {
	&disk_attr_group,
	nullptr,
};

const struct device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.devnode = block_devnode,
	.release = disk_release,
};

// ---- /proc/partitions and /proc/diskstats ----

static void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
	struct class_dev_iter *iter = (struct class_dev_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
	struct device *dev;

	if (!iter)
		return ERR_PTR(-ENOMEM);
	seqf->private_ = iter;
	class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
	loff_t skip = *pos;
	do {
		dev = class_dev_iter_next(iter);
		if (!dev)
			return nullptr;
	} while (skip--);
	return dev_to_disk(dev);
}

static void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos)
{
	(void)v;
	struct device *dev = class_dev_iter_next((struct class_dev_iter *)seqf->private_);

	++*pos;
	return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seqf_stop(struct seq_file *seqf, void *v)
{
	(void)v;
	struct class_dev_iter *iter = (struct class_dev_iter *)seqf->private_;

	if (iter) {
		class_dev_iter_exit(iter);
		kfree(iter);
		seqf->private_ = nullptr;
	}
}

static void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);

	if (!IS_ERR_OR_NULL(p) && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

static int show_partition(struct seq_file *seqf, void *v)
{
	struct gendisk *sgp = (struct gendisk *)v;
	struct block_device *part;
	unsigned long idx;

	if (!get_capacity(sgp) || (sgp->disk_flags & GENHD_FL_HIDDEN))
		return 0;
	disk_for_each_part(sgp, idx, part, 0) {
		if (!part->nr_sectors)
			continue;
		seq_printf(seqf, "%4d  %7d %10llu %pg\n", MAJOR(part->dev), MINOR(part->dev),
			   (unsigned long long)(part->nr_sectors >> 1), part);
	}
	return 0;
}

static const struct seq_operations partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

static int diskstats_show(struct seq_file *seqf, void *v)
{
	struct gendisk *gp = (struct gendisk *)v;
	struct block_device *hd;
	unsigned long idx;

	disk_for_each_part(gp, idx, hd, 0) {
		if (bdev_is_partition(hd) && !hd->nr_sectors)
			continue;
		struct part_stat_figures f;

		part_stat_collect(hd, &f);
		seq_printf(seqf, "%4d %7d %pg %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
			   MAJOR(hd->dev), MINOR(hd->dev), hd, f.ios[STAT_READ], f.merges[STAT_READ],
			   f.sectors[STAT_READ], f.msecs[STAT_READ], f.ios[STAT_WRITE], f.merges[STAT_WRITE],
			   f.sectors[STAT_WRITE], f.msecs[STAT_WRITE], f.inflight, f.io_msecs, f.weighted_msecs,
			   f.ios[STAT_DISCARD], f.merges[STAT_DISCARD], f.sectors[STAT_DISCARD], f.msecs[STAT_DISCARD],
			   f.ios[STAT_FLUSH], f.msecs[STAT_FLUSH]);
	}
	return 0;
}

static const struct seq_operations diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

int proc_genhd_init(void)
{
	proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
	proc_create_seq("partitions", 0, nullptr, &partitions_op);
	return 0;
}
device_initcall(proc_genhd_init);

// ---- Start-up ----

int genhd_device_init(void)
{
	int error = class_register(&block_class);
	if (error)
		return error;
	blk_dev_init();
	__register_blkdev(BLOCK_EXT_MAJOR, "blkext", nullptr);
	// /sys/block: every disk added gets a link here.
	block_depr = kobject_create_and_add("block", nullptr);
	return 0;
}
subsys_initcall_at(genhd_device_init, 003);
