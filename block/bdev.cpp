// Block devices: each disk and partition is a block_device living in front
// of an inode of the internal "bdev" file system, so that its page cache,
// size and lookup by number are those of the inode. Opening counts openers
// per device and lets holders claim devices exclusively; here too freezing
// a device's file system, block sizes and the devices' write-back.
#include <zelvo/backing-dev.h>
#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/bug.h>
#include <zelvo/device_cgroup.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/kdev_t.h>
#include <zelvo/log2.h>
#include <zelvo/module_ref.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/path.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/stat.h>
#include <uapi/stat.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/wait.h>
#include <zelvo/wait_bit.h>

// Holds the block devices' life from allocation to last close. bdev_alloc_for_disk makes a device
// that lookups miss until bdev_publish hashes its inode under the device number. An open by path
// turns the path into a number, and an open by number takes a device reference, an optional claim,
// the disk's open_mutex and a module reference, in that order, before it calls the driver;
// blkdev_put gives them back. Opener counts change under open_mutex, claims under
// bdev_claim_mutex, and a partition's open or claim is also counted on its whole disk. The last
// close writes back and empties the page cache.
#define BDEVFS_MAGIC 0x62646576

// Device and inode share one allocation, so either is reached from the other by pointer arithmetic
// alone, and both live until the inode's last reference goes.
struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

static struct kmem_cache *bdev_cachep;
struct super_block *blockdev_superblock;

static struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }

struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

// ---- The "bdev" file system ----

static struct inode *bdev_alloc_inode(struct super_block *sb)
{
	(void)sb;
	struct bdev_inode *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);

	if (!ei)
		return nullptr;
	// The slab constructor has prepared vfs_inode once for the object's whole life, so just the
	// device half is cleared here; wiping the entire object would undo inode_init_once.
	memset(&ei->bdev, 0, sizeof(ei->bdev));
	return &ei->vfs_inode;
}

// Runs when the inode is finally freed, also for a device whose allocation failed halfway, so
// stats and disk may still be null.
static void bdev_free_inode(struct inode *inode)
{
	struct block_device *bdev = I_BDEV(inode);

	free_percpu(bdev->stats);
	kfree(bdev->meta_info);
	// The whole-disk device owns the gendisk and its bdi reference; partitions merely point at the
	// same disk and must leave it alone, or it would be freed more than once.
	if (!bdev_is_partition(bdev) && bdev->disk) {
		if (bdev->disk->bdi)
			bdi_put(bdev->disk->bdi);
		kfree(bdev->disk);
	}
	// An extended minor is given back this late so that the number cannot be handed to another
	// device while this one still exists.
	if (MAJOR(bdev->dev) == BLOCK_EXT_MAJOR)
		free_ext_minor(MINOR(bdev->dev));
	kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

static void bdev_evict_inode(struct inode *inode)
{
	// The cached pages have to be gone before clear_inode, which expects an empty mapping.
	truncate_inode_pages_final(&inode->i_own_map);
	clear_inode(inode);
}

static const struct super_operations bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.free_inode = bdev_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = bdev_evict_inode,
	.statfs = simple_statfs,
};

static int bd_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, BDEVFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	fc->s_iflags |= SB_I_CGROUPWB;
	ctx->ops = &bdev_sops;
	return 0;
}

static struct file_system_type bd_type = {
	.name = "bdev",
	.init_fs_context = bd_init_fs_context,
	.kill_sb = kill_anon_super,
};

static void bdev_inode_init_once(void *obj) { inode_init_once(&((struct bdev_inode *)obj)->vfs_inode); }

// Has to run before the first bdev_alloc_for_disk, which needs the superblock. Until then
// blockdev_superblock is null, which the number lookup, the sync of all devices and the page count
// test for. The cache needs no null check because SLAB_PANIC stops the boot on failure.
void bdev_cache_setup(void)
{
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_MEM_SPREAD |
						SLAB_PANIC,
					bdev_inode_init_once);
	if (register_filesystem(&bd_type))
		panic("Cannot register bdev pseudo-fs");
	struct vfsmount *mnt = kern_mount(&bd_type);
	if (IS_ERR(mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = mnt->mnt_sb;
}

// ---- Devices and their numbers ----

struct block_device *bdev_alloc_for_disk(struct gendisk *disk, u8 partno)
{
	// The inode comes with one reference, which bdev_drop gives back. Number and hash entry follow
	// in bdev_publish, so nobody finds the half-built device.
	struct inode *inode = new_inode(blockdev_superblock);

	if (!inode)
		return nullptr;
	inode->i_mode = S_IFBLK;
	inode->i_devno = 0;
	mapping_set_gfp_mask(&inode->i_own_map, GFP_USER);
	inode->i_own_map.a_ops = &bdev_aops;

	struct block_device *bdev = I_BDEV(inode);
	__mutex_init(&bdev->bd_fsfreeze_mutex, "&bdev->bd_fsfreeze_mutex", nullptr);
	__mutex_init(&bdev->bd_holder_lock, "&bdev->bd_holder_lock", nullptr);
	bdev->partno = partno;
	bdev->inode = inode;
	bdev->queue = disk->queue;
	// A partition copies this from the disk's whole device, which therefore has to exist, with the
	// flag set, before its partitions are allocated.
	if (partno)
		bdev->has_submit_bio = disk->disk_bdev->has_submit_bio;
	bdev->stats = alloc_percpu(struct bdev_io_stats);
	if (!bdev->stats) {
		// Freeing the inode ends in bdev_free_inode. Since disk is not yet set there, a failed
		// whole-disk allocation leaves the caller's gendisk untouched.
		iput(inode);
		return nullptr;
	}
	bdev->disk = disk;
	return bdev;
}

// Keeps the size in two units that must agree: nr_sectors in 512-byte sectors and i_size in bytes,
// so 8 sectors give an i_size of 4096.
void bdev_set_sectors(struct block_device *bdev, sector_t sectors)
{
	bdev->inode->i_size = (loff_t)sectors << SECTOR_SHIFT;
	bdev->nr_sectors = sectors;
}

void bdev_publish(struct block_device *bdev, dev_t dev)
{
	if (bdev_stable_writes(bdev))
		set_bit(AS_STABLE_WRITES, &bdev->inode->i_own_map.flags);
	bdev->dev = dev;
	bdev->inode->i_devno = dev;
	bdev->inode->i_number = dev;
	// Hashing comes last: from here ilookup can return the inode, so its numbers and mapping flags
	// must already be in place.
	insert_inode_hash(bdev->inode);
}

void bdev_unhash(struct block_device *bdev) { remove_inode_hash(bdev->inode); }

void bdev_drop(struct block_device *bdev) { iput(bdev->inode); }

// Returns the device with a reference on its embedded struct device, not on the inode, or null
// when there is none. The caller drops it with put_device; no opener is counted and the driver is
// not called.
struct block_device *blkdev_get_no_open(dev_t dev)
{
	if (!blockdev_superblock)
		return nullptr;
	struct inode *inode = ilookup(blockdev_superblock, dev);
	if (!inode) {
		// Loading a module may register the missing number, hence the second lookup.
		request_block_module(dev);
		inode = ilookup(blockdev_superblock, dev);
		if (!inode)
			return nullptr;
		pr_warn_ratelimited("block device autoloading is deprecated and will be removed.\n");
	}
	struct block_device *bdev = I_BDEV(inode);
	// A device whose last reference is going is not handed out again.
	if (!kobject_get_unless_zero(&bdev->device.kobj))
		bdev = nullptr;
	// The inode reference was needed just to keep bdev valid until the device reference was taken.
	iput(inode);
	return bdev;
}

void bdev_put_no_open(struct block_device *bdev) { put_device(&bdev->device); }

// Every registered disk and partition whose name matches.
static int lookup_bdev_by_name(const char *name, dev_t *dev)
{
	struct class_dev_iter iter;
	struct device *d;
	int error = -ENOENT;

	class_dev_iter_init(&iter, &block_class, nullptr, nullptr);
	while ((d = class_dev_iter_next(&iter))) {
		if (!strcmp(dev_name(d), name) && d->devt) {
			*dev = d->devt;
			// The iterator has to be ended on a match too, so the loop is left by break and not by
			// return.
			error = 0;
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return error;
}

// Stores the number in dev only on success. A path that is not a block node gives -ENOTBLK, and
// one on a mount where devices may not be opened gives -EACCES.
int lookup_bdev(const char *pathname, dev_t *dev)
{
	struct path path;

	if (!pathname || !*pathname)
		return -EINVAL;
	int error = kern_path(pathname, WALK_FOLLOW, &path);
	if (error) {
		// Without a node file a registered device is still known under /dev by its name.
		if (error == -ENOENT && !strncmp(pathname, "/dev/", 5) && pathname[5])
			return lookup_bdev_by_name(pathname + 5, dev);
		return error;
	}
	struct inode *inode = d_inode(path.dentry);
	if (!S_ISBLK(inode->i_mode))
		error = -ENOTBLK;
	else if (!may_open_device(&path))
		error = -EACCES;
	else
		*dev = inode->i_devno;
	path_put(&path);
	return error;
}

// ---- Claims ----

static DEFINE_MUTEX(bdev_claim_mutex);

// What a whole disk's holder is while one of its partitions is claimed.
static int bdev_partition_claimed;
// The address of a private static serves as the mark, so it cannot equal a holder that a caller
// passes in.
#define BDEV_PARTITION_CLAIMED ((void *)&bdev_partition_claimed)

// Call with bdev_claim_mutex held. The same holder may claim again if it brings the same ops. A
// claimed whole disk shuts out its partitions, and a claimed partition shuts out the whole disk
// through the mark in whole->holder, while other partitions of that disk stay free to claim.
static bool bd_may_claim(struct block_device *bdev, void *holder, const struct bdev_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);

	if (bdev->holder) {
		if (bdev->holder != holder)
			return false;
		return !WARN_ON_ONCE(bdev->holder_ops != hops);
	}
	if (whole != bdev && whole->holder && whole->holder != BDEV_PARTITION_CLAIMED)
		return false;
	return true;
}

// First half of a claim: it reserves the whole disk by setting claiming, without yet changing
// holder or counts. A successful call must be followed by bd_finish_claiming or bd_abort_claiming,
// or later claimers on the disk wait forever.
int bd_prepare_to_claim(struct block_device *bdev, void *holder, const struct bdev_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);

	if (WARN_ON_ONCE(!holder))
		return -EINVAL;
retry:
	mutex_lock(&bdev_claim_mutex);
	if (!bd_may_claim(bdev, holder, hops)) {
		mutex_unlock(&bdev_claim_mutex);
		return -EBUSY;
	}
	if (whole->claiming) {
		// Another claim on this disk is between its two halves. The task queues itself before
		// releasing the mutex, and claiming is cleared under that same mutex, so the wake-up
		// cannot slip in between and be lost.
		struct wait_queue_head *wq = __var_waitqueue(&whole->claiming);
		struct wait_queue_entry wait;

		init_wait_entry(&wait, 0);
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		mutex_unlock(&bdev_claim_mutex);
		schedule();
		finish_wait(wq, &wait);
		// The outcome of the other claim is unknown, so the permission test starts over.
		goto retry;
	}
	whole->claiming = holder;
	mutex_unlock(&bdev_claim_mutex);
	return 0;
}

// Needs bdev_claim_mutex held and wakes the tasks waiting in bd_prepare_to_claim.
static void bd_clear_claiming(struct block_device *whole, void *holder)
{
	WARN_ON_ONCE(whole->claiming != holder);
	whole->claiming = nullptr;
	wake_up_var(&whole->claiming);
}

static void bd_finish_claiming(struct block_device *bdev, void *holder, const struct bdev_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);

	mutex_lock(&bdev_claim_mutex);
	// Still true since the first half, because claiming kept other claimers of this disk out in
	// the meantime.
	BUG_ON(!bd_may_claim(bdev, holder, hops));
	// For a whole disk, whole and bdev are the same object: holders rises by 2 and the mark is
	// overwritten by the real holder below, so the order of these stores matters. For a partition,
	// each of the two devices counts 1.
	whole->holders++;
	whole->holder = BDEV_PARTITION_CLAIMED;
	bdev->holders++;
	// bdev_report_dead reads holder_ops under this lock alone, so holder and ops change together
	// inside it.
	mutex_lock(&bdev->bd_holder_lock);
	bdev->holder = holder;
	bdev->holder_ops = hops;
	mutex_unlock(&bdev->bd_holder_lock);
	bd_clear_claiming(whole, holder);
	mutex_unlock(&bdev_claim_mutex);
}

void bd_abort_claiming(struct block_device *bdev, void *holder)
{
	mutex_lock(&bdev_claim_mutex);
	bd_clear_claiming(bdev_whole(bdev), holder);
	mutex_unlock(&bdev_claim_mutex);
}

// Undoes one bd_finish_claiming. For a whole disk both decrements hit the same counter, so a
// single claim goes from 2 to 0. The holder is forgotten when the last of its claims ends, and the
// partition mark when no claim is left on the disk.
static void bd_end_claim(struct block_device *bdev, void *holder)
{
	struct block_device *whole = bdev_whole(bdev);
	bool unblock = false;

	mutex_lock(&bdev_claim_mutex);
	WARN_ON_ONCE(bdev->holder != holder);
	WARN_ON_ONCE(--bdev->holders < 0);
	WARN_ON_ONCE(--whole->holders < 0);
	if (!bdev->holders) {
		mutex_lock(&bdev->bd_holder_lock);
		bdev->holder = nullptr;
		bdev->holder_ops = nullptr;
		mutex_unlock(&bdev->bd_holder_lock);
		if (bdev->write_holder)
			unblock = true;
	}
	if (!whole->holders)
		whole->holder = nullptr;
	mutex_unlock(&bdev_claim_mutex);
	if (unblock) {
		// Balances the disk_block_events that blkdev_open left in force for an exclusive writer.
		disk_unblock_events(bdev->disk);
		bdev->write_holder = false;
	}
}

// ---- Opening and closing ----

// The logical block size, doubled up to a page while the size stays a multiple.
static void set_init_blocksize(struct block_device *bdev)
{
	unsigned int bsize = bdev_logical_block_size(bdev);
	loff_t size = bdev->inode->i_size;

	// Tests one size bit at a time: with 512-byte logical blocks and a size of 6144, bits 512 and
	// 1024 are clear but 2048 is set, so the block size ends at 2048. An empty device goes up to a
	// full page.
	while (bsize < PAGE_SIZE && !(size & bsize))
		bsize <<= 1;
	bdev->inode->i_block_bits = (u8)ilog2(bsize);
}

static void bdev_write_inode(struct block_device *bdev)
{
	struct inode *inode = bdev->inode;

	// The inode can be dirtied again during the write, so this repeats until it is clean.
	while (inode->i_state_bits & IST_DIRTY_ALL) {
		int ret = write_inode_now(inode, true);
		if (ret)
			pr_warn_ratelimited("VFS: Dirty inode writeback failed for block device %pg (err=%d).\n", bdev,
					    ret);
	}
}

// Throws away the whole cache, dirty pages included, so callers write back first. The per-CPU
// buffer lookups are emptied beforehand because their references would pin buffers.
static void kill_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->inode->i_map;

	if (mapping_empty(mapping))
		return;
	invalidate_bh_lrus();
	truncate_inode_pages(mapping, 0);
}

// The last close of a device.
static void blkdev_flush_mapping(struct block_device *bdev)
{
	// A claim must have ended before the last close, which is why blkdev_put calls bd_end_claim
	// first.
	WARN_ON_ONCE(bdev->holders);
	sync_blockdev(bdev);
	kill_bdev(bdev);
	bdev_write_inode(bdev);
}

// Runs under open_mutex. The driver's open is called for every opener, while the block size is
// chosen just for the first, so that a later open does not change it under a user.
static int blkdev_get_whole(struct block_device *bdev, unsigned int mode)
{
	struct gendisk *disk = bdev->disk;

	if (disk->disk_ops->open) {
		int ret = disk->disk_ops->open(disk, mode);
		if (ret) {
			// The medium went away under a removable disk.
			if (ret == -ENOMEDIUM && test_bit(GD_NEED_PART_SCAN, &disk->disk_state))
				bdev_disk_changed(disk, true);
			return ret;
		}
	}
	if (!atomic_read(&bdev->openers))
		set_init_blocksize(bdev);
	if (test_bit(GD_NEED_PART_SCAN, &disk->disk_state))
		bdev_disk_changed(disk, false);
	atomic_inc(&bdev->openers);
	return 0;
}

static void blkdev_put_whole(struct block_device *bdev)
{
	// The flush comes before the driver's release, since write-back still needs a working disk.
	if (atomic_dec_and_test(&bdev->openers))
		blkdev_flush_mapping(bdev);
	if (bdev->disk->disk_ops->release)
		bdev->disk->disk_ops->release(bdev->disk);
}

// Opening a partition opens the whole disk as well, so the disk's opener count covers its
// partitions' openers too.
static int blkdev_get_part(struct block_device *part, unsigned int mode)
{
	struct gendisk *disk = part->disk;
	int ret = blkdev_get_whole(bdev_whole(part), mode);

	if (ret)
		return ret;
	// A partition without sectors cannot be opened; the disk opened just above has to be closed
	// again.
	if (!part->nr_sectors) {
		blkdev_put_whole(bdev_whole(part));
		return -ENXIO;
	}
	if (!atomic_read(&part->openers)) {
		// Counts partitions that are open, not opens: two openers of one partition add 1.
		disk->open_partitions++;
		set_init_blocksize(part);
	}
	atomic_inc(&part->openers);
	return 0;
}

static void blkdev_put_part(struct block_device *part)
{
	if (atomic_dec_and_test(&part->openers)) {
		blkdev_flush_mapping(part);
		part->disk->open_partitions--;
	}
	blkdev_put_whole(bdev_whole(part));
}

static short blk_to_devcg_access(unsigned int mode)
{
	short access = 0;

	if (mode & BLK_OPEN_READ)
		access |= DEVCG_ACC_READ;
	if (mode & BLK_OPEN_WRITE)
		access |= DEVCG_ACC_WRITE;
	return access;
}

// The steps after the permission check, shared by both forms of the open.
static struct block_device *blkdev_open(dev_t dev, unsigned int mode, void *holder,
					const struct bdev_holder_ops *hops)
{
	bool unblock_events = true;
	struct block_device *bdev = blkdev_get_no_open(dev);
	int ret;

	if (!bdev)
		return (struct block_device *)ERR_PTR(-ENXIO);
	struct gendisk *disk = bdev->disk;

	// The claim is reserved before open_mutex is taken, because it may sleep until another open on
	// the same disk has finished its own claim, and that open needs the mutex to do so.
	if (holder) {
		mode |= BLK_OPEN_EXCL;
		ret = bd_prepare_to_claim(bdev, holder, hops);
		if (ret)
			goto put_blkdev;
	} else if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL)) {
		ret = -EIO;
		goto put_blkdev;
	}

	disk_block_events(disk);
	mutex_lock(&disk->open_mutex);
	// Shared by the next two checks: a disk that is gone and a driver module being unloaded both
	// give -ENXIO.
	ret = -ENXIO;
	if (!disk_live(disk))
		goto abort_claiming;
	if (!try_module_get(disk->disk_ops->owner))
		goto abort_claiming;
	if (bdev_is_partition(bdev))
		ret = blkdev_get_part(bdev, mode);
	else
		ret = blkdev_get_whole(bdev, mode);
	if (ret)
		goto put_module;
	if (holder) {
		bd_finish_claiming(bdev, holder, hops);
		// A writer holding the device exclusively keeps media polling off.
		if ((mode & BLK_OPEN_WRITE) && !bdev->write_holder && (disk->event_flags & DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE)) {
			// The block on events taken above now belongs to the claim. A second write open by the
			// same holder finds write_holder set and unblocks its own, so just one block stays for
			// bd_end_claim to lift.
			bdev->write_holder = true;
			unblock_events = false;
		}
	}
	mutex_unlock(&disk->open_mutex);
	if (unblock_events)
		disk_unblock_events(disk);
	return bdev;

// The labels undo the steps in reverse order, each falling through to those taken earlier.
put_module:
	module_put(disk->disk_ops->owner);
abort_claiming:
	if (holder)
		bd_abort_claiming(bdev, holder);
	mutex_unlock(&disk->open_mutex);
	disk_unblock_events(disk);
put_blkdev:
	blkdev_put_no_open(bdev);
	return (struct block_device *)ERR_PTR(ret);
}

struct block_device *blkdev_get_by_dev(dev_t dev, unsigned int mode, void *holder,
				       const struct bdev_holder_ops *hops)
{
	int ret = devcgroup_check_permission(DEVCG_DEV_BLOCK, MAJOR(dev), MINOR(dev), blk_to_devcg_access(mode));

	if (ret)
		return (struct block_device *)ERR_PTR(ret);
	return blkdev_open(dev, mode, holder, hops);
}

struct bdev_handle *bdev_open_by_dev(dev_t dev, unsigned int mode, void *holder, const struct bdev_holder_ops *hops)
{
	// Allocated before the open, so that running out of memory leaves no opened device to close.
	struct bdev_handle *handle = (struct bdev_handle *)kmalloc(sizeof(*handle), GFP_KERNEL);

	if (!handle)
		return (struct bdev_handle *)ERR_PTR(-ENOMEM);
	struct block_device *bdev = blkdev_get_by_dev(dev, mode, holder, hops);
	if (IS_ERR(bdev)) {
		kfree(handle);
		return (struct bdev_handle *)bdev;
	}
	handle->bdev = bdev;
	handle->holder = holder;
	return handle;
}

// A write open of a read-only device by path is refused after the fact.
static int blkdev_check_ro_path(struct block_device *bdev, unsigned int mode, void *holder)
{
	if ((mode & BLK_OPEN_WRITE) && bdev_read_only(bdev)) {
		// Drops the open completely, so after an error the caller must not touch bdev.
		blkdev_put(bdev, holder);
		return -EACCES;
	}
	return 0;
}

struct block_device *blkdev_get_by_path(const char *path, unsigned int mode, void *holder,
					const struct bdev_holder_ops *hops)
{
	dev_t dev;
	int error = lookup_bdev(path, &dev);

	if (error)
		return (struct block_device *)ERR_PTR(error);
	struct block_device *bdev = blkdev_get_by_dev(dev, mode, holder, hops);
	if (!IS_ERR(bdev) && (error = blkdev_check_ro_path(bdev, mode, holder)))
		return (struct block_device *)ERR_PTR(error);
	return bdev;
}

struct bdev_handle *bdev_open_by_path(const char *path, unsigned int mode, void *holder,
				      const struct bdev_holder_ops *hops)
{
	dev_t dev;
	int error = lookup_bdev(path, &dev);

	if (error)
		return (struct bdev_handle *)ERR_PTR(error);
	struct bdev_handle *handle = bdev_open_by_dev(dev, mode, holder, hops);
	if (!IS_ERR(handle) && (mode & BLK_OPEN_WRITE) && bdev_read_only(handle->bdev)) {
		bdev_release(handle);
		return (struct bdev_handle *)ERR_PTR(-EACCES);
	}
	return handle;
}

// The holder must be the one given at the open, or null if there was none.
void blkdev_put(struct block_device *bdev, void *holder)
{
	struct gendisk *disk = bdev->disk;

	// The last opener's write-back runs before the lock, so that it can wait for I/O.
	if (atomic_read(&bdev->openers) == 1)
		sync_blockdev(bdev);
	mutex_lock(&disk->open_mutex);
	if (holder)
		bd_end_claim(bdev, holder);
	disk_flush_events(disk, DISK_EVENT_MEDIA_CHANGE);
	if (bdev_is_partition(bdev))
		blkdev_put_part(bdev);
	else
		blkdev_put_whole(bdev);
	mutex_unlock(&disk->open_mutex);
	// The module may go only after the driver's release has run, and the device reference goes
	// last because it keeps bdev itself alive.
	module_put(disk->disk_ops->owner);
	blkdev_put_no_open(bdev);
}

void bdev_release(struct bdev_handle *handle)
{
	blkdev_put(handle->bdev, handle->holder);
	kfree(handle);
}

void bdev_report_dead(struct block_device *bdev, bool surprise)
{
	// Held across the callback, so the holder's ops cannot be cleared while they run. The callback
	// therefore must not end the last claim itself, since bd_end_claim takes this mutex.
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->holder_ops && bdev->holder_ops->mark_dead)
		bdev->holder_ops->mark_dead(bdev, surprise);
	else
		sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_holder_lock);
	invalidate_bdev(bdev);
}

// ---- Block sizes ----

unsigned int block_size(const struct block_device *bdev) { return 1U << bdev->inode->i_block_bits; }

// Accepts powers of two from 512 up to a page, not below the logical block size; anything else is
// -EINVAL and changes nothing.
int set_blocksize(struct block_device *bdev, int size)
{
	if (size < 512 || size > (int)PAGE_SIZE || !is_power_of_2((unsigned long)size))
		return -EINVAL;
	if ((unsigned int)size < bdev_logical_block_size(bdev))
		return -EINVAL;
	if (block_size(bdev) != (unsigned int)size) {
		// Dirty data goes out while its buffers still match the old size; the cache is then
		// emptied, as buffers cut to the old size cannot serve the new one.
		sync_blockdev(bdev);
		bdev->inode->i_block_bits = (u8)ilog2((unsigned long)size);
		kill_bdev(bdev);
	}
	return 0;
}

// Returns the size set, or 0 on failure rather than an error code.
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
	// With a request of 1024 on a device of 4096-byte logical blocks, 4096 is set and returned.
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}

// ---- Freezing ----

int freeze_bdev(struct block_device *bdev)
{
	int error = 0;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	// Freezes nest: later calls just raise the count and return 0, and as many thaws are needed.
	if (++bdev->freeze_count > 1)
		goto done;
	if (struct super_block *sb = get_active_super(bdev)) {
		if (sb->s_op->freeze_super)
			error = sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
		else
			error = freeze_super(sb, FREEZE_HOLDER_USERSPACE);
		deactivate_super(sb);
		if (error) {
			// A failed freeze does not count, so the caller owes no thaw.
			bdev->freeze_count--;
			goto done;
		}
		bdev->frozen_sb = sb;
	}
	// Reached without a mounted file system too; then writing back the device's own cache is all
	// there is to do.
	sync_blockdev(bdev);
done:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

// The file system is thawed when the count reaches 0: after two freezes the first call just goes
// from 2 to 1. If thawing fails the count is raised again, so the device stays frozen and the call
// can be repeated. A thaw without a freeze is -EINVAL.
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

// ---- Write-back and the cache ----

int sync_blockdev(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return filemap_write_and_wait_range(bdev->inode->i_map, 0, LLONG_MAX);
}

// Starts write-back without waiting, so a result of 0 does not mean the data has reached the
// device.
int sync_blockdev_nowait(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return filemap_flush(bdev->inode->i_map);
}

// lend is the last byte included, not the one after it. Unlike its two neighbours above, this
// takes no null device.
int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend)
{
	return filemap_write_and_wait_range(bdev->inode->i_map, lstart, lend);
}

// Gentler than kill_bdev: pages that are dirty or in use stay. Buffer lookups and per-CPU page
// lists are drained first, since their references would make idle pages look used.
void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->inode->i_map;

	if (mapping_empty(mapping))
		return;
	invalidate_bh_lrus();
	lru_drain_all_cpus();
	invalidate_mapping_pages(mapping, 0, ~0UL);
}

int bdev_truncate_range(struct block_device *bdev, unsigned int mode, loff_t lstart, loff_t lend)
{
	// Its address is a holder nobody else can pass, which makes the temporary claim exclusive.
	static int truncate_claim;
	void *marker = &truncate_claim;

	if (!(mode & BLK_OPEN_EXCL)) {
		// Somebody else holds it: only what nobody uses can go.
		if (bd_prepare_to_claim(bdev, marker, nullptr))
			return invalidate_inode_pages2_range(bdev->inode->i_map, (unsigned long)(lstart >> PAGE_SHIFT),
							     (unsigned long)(lend >> PAGE_SHIFT));
	}
	truncate_inode_pages_range(bdev->inode->i_map, lstart, lend);
	// The claim was only reserved, never finished, so aborting it is enough and the holder counts
	// were not touched.
	if (!(mode & BLK_OPEN_EXCL))
		bd_abort_claiming(bdev, marker);
	return 0;
}

// Only devices someone holds open can have dirty cached data.
void sync_all_block_devices(bool wait)
{
	struct super_block *sb = blockdev_superblock;
	struct inode *inode, *old_inode = nullptr;

	if (!sb)
		return;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_link) {
		struct address_space *mapping = inode->i_map;

		if ((inode->i_state_bits & (IST_FREEING | IST_WILL_FREE | IST_NEW)) || !mapping->nrpages)
			continue;
		// The reference keeps this inode on the list while the loop sleeps on open_mutex and I/O.
		// The previous inode is let go only now, when the walk no longer stands on it.
		inode_get_ref(inode);
		if (old_inode)
			iput(old_inode);
		old_inode = inode;

		struct block_device *bdev = I_BDEV(inode);
		// The file system's root inode is no device.
		if (!bdev->disk)
			continue;
		mutex_lock(&bdev->disk->open_mutex);
		if (atomic_read(&bdev->openers)) {
			// The two modes are separate passes: without wait, write-back is merely started; with
			// wait, it is merely waited for. A full sync calls this first with false, then with
			// true. Errors met while waiting are kept for a later fsync to report.
			if (!wait)
				filemap_fdatawrite(mapping);
			else
				filemap_fdatawait_keep_errors(mapping);
		}
		mutex_unlock(&bdev->disk->open_mutex);
	}
	if (old_inode)
		iput(old_inode);
}

unsigned long bdev_cached_pages(void)
{
	struct super_block *sb = blockdev_superblock;
	struct inode *inode;
	unsigned long pages = 0;

	if (!sb)
		return 0;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_link)
		pages += inode->i_map->nrpages;
	return pages;
}

// If the device is gone, stat stays as it was and STATX_DIOALIGN is not set, so the caller can
// tell that the fields hold nothing.
void bdev_dio_alignment_stat(struct inode *inode, struct vfs_kstat *stat)
{
	struct block_device *bdev = blkdev_get_no_open(inode->i_devno);

	if (!bdev)
		return;
	// dma_alignment is a mask, so 511 means an alignment of 512 bytes.
	stat->dio_mem_alignment = bdev->queue ? bdev->queue->limits.dma_alignment + 1 : 512;
	stat->dio_offset_alignment = bdev_logical_block_size(bdev);
	stat->valid_mask |= STATX_DIOALIGN;
	blkdev_put_no_open(bdev);
}
