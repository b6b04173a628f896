// Partition scanning: a disk's partition devices are dropped and made anew
// from the first table reader that recognises the medium, at add time and
// whenever the whole disk is opened with a scan requested. Each partition
// is a block_device of its own, numbered after the disk's minors or in the
// extended space, with its attributes, uevent variables and device-tree
// node. The partition-edit ioctl adds, deletes and resizes through here.
#include "check.h"

#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/of.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Order matters, since read_partition_table stops at the first reader that returns a positive
// value. A GPT disk normally carries a protective MBR too, so GPT must have its turn before MBR.
// The null entry ends that loop.
const partition_reader partition_parsers[] = {
	fixed_partitions_read,
	gpt_read_table,
	mbr_read_table,
	nullptr,
};

// ---- Partition devices ----

static ssize_t part_partition_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", dev_to_bdev(dev)->partno);
}

static ssize_t part_start_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// Counted in 512-byte sectors, whatever the logical block size.
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_bdev(dev)->start_sector);
}

static ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", bdev_read_only(dev_to_bdev(dev)) ? 1 : 0);
}

static ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", (unsigned int)bdev_alignment_offset(dev_to_bdev(dev)));
}

static ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", bdev_discard_alignment(dev_to_bdev(dev)));
}

// The file reads as empty; its presence is the whole message. It is left out of part_attrs because
// create_partition adds it only for slots flagged ADDPART_FLAG_WHOLEDISK.
static ssize_t whole_disk_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	(void)buf;
	return 0;
}

static struct device_attribute dev_attr_partition = __ATTR(partition, 0444, part_partition_show, nullptr);
static struct device_attribute dev_attr_start = __ATTR(start, 0444, part_start_show, nullptr);
static struct device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
static struct device_attribute dev_attr_ro = __ATTR(ro, 0444, part_ro_show, nullptr);
static struct device_attribute dev_attr_alignment_offset =
	__ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
static struct device_attribute dev_attr_discard_alignment =
	__ATTR(discard_alignment, 0444, part_discard_alignment_show, nullptr);
static struct device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
static struct device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
static struct device_attribute dev_attr_whole_disk = __ATTR(whole_disk, 0444, whole_disk_show, nullptr);

// These files hang on part_type, so device_add creates them along with the device, before the add
// event is sent.
static struct attribute *part_attrs[] = {
	&dev_attr_partition.attr,
	&dev_attr_start.attr,
	&dev_attr_size.attr,
	&dev_attr_ro.attr,
	&dev_attr_alignment_offset.attr,
	&dev_attr_discard_alignment.attr,
	&dev_attr_stat.attr,
	&dev_attr_inflight.attr,
	nullptr,
};

static const struct attribute_group part_attr_group = {
	.attrs = part_attrs,
};

static const struct attribute_group *part_attr_groups[] = {
	&part_attr_group,
	nullptr,
};

static int part_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct block_device *part = dev_to_bdev(dev);

	add_uevent_var(env, "PARTN=%u", part->partno);
	// The scan hands over a slot's info even when the reader left it zeroed, so having meta_info
	// does not mean having a name; the first character decides.
	if (part->meta_info && part->meta_info->volname[0])
		add_uevent_var(env, "PARTNAME=%s", (const char *)part->meta_info->volname);
	return 0;
}

// Runs when the last reference to the partition goes, which can be well after delete_partition. It
// returns the disk reference taken in create_partition, and reads part->disk before bdev_drop
// gives the partition up.
static void part_release(struct device *dev)
{
	struct block_device *part = dev_to_bdev(dev);

	put_device(disk_to_dev(part->disk));
	bdev_drop(part);
}

const struct device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.uevent = part_uevent,
	.release = part_release,
};

// Leaving part_table comes first, so that lookups by number stop finding the partition. The
// "holders" directory lies beneath the device and goes before it. The final put drops the
// reference from device_initialize; the memory stays for as long as someone else holds one.
void delete_partition(struct block_device *part)
{
	xa_erase(&part->disk->part_table, part->partno);
	kobject_put(part->holder_dir);
	part->holder_dir = nullptr;
	device_del(&part->device);
	put_device(&part->device);
}

// A string property of the node's child that holds fewer than max characters.
static bool node_string_matches(struct device_node *child, const char *prop, const char *value, size_t max)
{
	const char *s;

	if (of_property_read_string(child, prop, &s))
		return false;
	// A string that fills all max bytes is refused, as it would leave no room for the terminator:
	// for a uuid, where max is 37, 36 characters are the most that can match.
	return strnlen(s, max) < max && !strncmp(s, value, max);
}

// The first child of the disk's "partitions" node that names this
// partition by every one of "uuid", "partname" and "partno" it has (and
// has at least one of them).
static struct device_node *partition_node(struct gendisk *disk, int n, const struct partition_meta *info)
{
	struct device_node *ddev_node = disk_to_dev(disk)->of_node;
	struct device_node *parts, *child;

	if (!ddev_node)
		return nullptr;
	parts = of_get_child_by_name(ddev_node, "partitions");
	if (!parts)
		return nullptr;
	for_each_child_of_node(parts, child) {
		// Every property present must agree, and a child with none of the three is passed over.
		// Without info, as for a partition added by ioctl, a child that has "uuid" or "partname"
		// cannot match, but one with "partno" alone can.
		bool any = false, match = true;
		u32 partno;

		if (of_find_property(child, "uuid", nullptr)) {
			any = true;
			match = match && info && node_string_matches(child, "uuid", info->uuid, sizeof(info->uuid));
		}
		if (of_find_property(child, "partname", nullptr)) {
			any = true;
			match = match && info &&
				node_string_matches(child, "partname", (const char *)info->volname, sizeof(info->volname));
		}
		if (of_find_property(child, "partno", nullptr)) {
			any = true;
			match = match && !of_property_read_u32(child, "partno", &partno) && partno == (u32)n;
		}
		if (any && match) {
			// The parent's reference is dropped on both ways out, while the child keeps the one
			// the loop holds on it.
			of_node_put(parts);
			return child;
		}
	}
	of_node_put(parts);
	return nullptr;
}

static bool disk_name_ends_in_digit(const char *name)
{
	size_t len = strlen(name);

	// The length is tested first, so an empty name does not index before the string.
	return len && isdigit((unsigned char)name[len - 1]);
}

// Under open_mutex.
static struct block_device *create_partition(struct gendisk *disk, int n, u64 start, u64 size, int flags,
					     const struct partition_meta *info)
{
	struct device *ddev = disk_to_dev(disk);
	struct block_device *part;
	struct device *pdev;
	dev_t devt;
	int err;

	// Number 0 is the whole disk; an edit request may name anything.
	if (n < 1 || n > DISK_MAX_PARTS - 1)
		return (struct block_device *)ERR_PTR(-EINVAL);
	switch (disk->queue->limits.zoned) {
	case BLK_ZONED_HA:
		pr_info("%s: disabling host aware zoned block device support due to partitions\n", disk->disk_name);
		disk_set_zoned(disk, BLK_ZONED_NONE);
		break;
	case BLK_ZONED_HM:
		pr_warn("%s: partitions not supported on host managed zoned block device\n", disk->disk_name);
		return (struct block_device *)ERR_PTR(-ENXIO);
	}
	// A taken number is refused before anything is allocated. delete_partition frees the number by
	// erasing this entry.
	if (xa_load(&disk->part_table, (unsigned long)n))
		return (struct block_device *)ERR_PTR(-EBUSY);

	// This reference keeps the disk while the partition exists. Only the failed allocation below
	// puts it by hand; after device_initialize, part_release does.
	get_device(ddev);
	part = bdev_alloc_for_disk(disk, (u8)n);
	if (!part) {
		put_device(ddev);
		return (struct block_device *)ERR_PTR(-ENOMEM);
	}
	part->start_sector = start;
	bdev_set_sectors(part, size);

	pdev = &part->device;
	// The "p" keeps the number apart from a name ending in a digit: a disk "xd" gets "xd1", a disk
	// "xd0" gets "xd0p1".
	if (disk_name_ends_in_digit(dev_name(ddev)))
		dev_set_name(pdev, "%sp%d", dev_name(ddev), n);
	else
		dev_set_name(pdev, "%s%d", dev_name(ddev), n);
	device_initialize(pdev);
	pdev->dev_class = &block_class;
	// Set before the first jump to out_put, since it is through this type that the put there
	// reaches part_release.
	pdev->type = &part_type;
	pdev->parent = ddev;

	// With 16 minors and first_minor 32, partition 3 gets minor 35 under the disk's major;
	// partition 16 lies outside the disk's range and takes an extended minor.
	if (n < disk->minors) {
		devt = MKDEV((unsigned int)disk->major, (unsigned int)(disk->first_minor + n));
	} else {
		err = alloc_ext_minor();
		if (err < 0)
			goto out_put;
		devt = MKDEV(BLOCK_EXT_MAJOR, (unsigned int)err);
	}
	pdev->devt = devt;
	// The inode's release gives an extended minor back.
	part->dev = devt;

	// A copy is needed because the scan's slots are freed when add_partitions ends. err is set
	// beforehand, since the jump to out_put returns it.
	if (info) {
		err = -ENOMEM;
		part->meta_info = (struct partition_meta *)kmemdup(info, sizeof(*info), GFP_KERNEL);
		if (!part->meta_info)
			goto out_put;
	}

	// Follows the copy above, as matching reads meta_info, and precedes device_add so that the
	// node is in place when the device is registered.
	if (struct device_node *np = partition_node(disk, n, part->meta_info))
		device_set_node(pdev, of_fwnode_handle(np));

	// Events stay off until the "holders" directory exists; otherwise a listener could look for it
	// too early.
	pdev->kobj.uevent_suppress = 1;
	err = device_add(pdev);
	if (err)
		goto out_put;
	err = -ENOMEM;
	part->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!part->holder_dir)
		goto out_del;
	pdev->kobj.uevent_suppress = 0;

	if (flags & ADDPART_FLAG_WHOLEDISK) {
		err = device_create_file(pdev, &dev_attr_whole_disk);
		if (err)
			goto out_del;
	}
	if (flags & ADDPART_FLAG_READONLY)
		part->read_only = true;

	// From here the partition can be found by number, and bdev_publish then makes it reachable by
	// device number. Both come last, so nobody meets a half-built one.
	err = xa_insert(&disk->part_table, (unsigned long)n, part, GFP_KERNEL);
	if (err)
		goto out_del;
	bdev_publish(part, devt);

	// Silent while the disk's own events are suppressed, so that a partition is not announced
	// ahead of its disk.
	if (!ddev->kobj.uevent_suppress)
		kobject_uevent(&pdev->kobj, KOBJ_ADD);
	return part;

// Falls through to out_put, where the last put lets part_release free the partition and return the
// disk's reference; no separate put of ddev belongs here.
out_del:
	kobject_put(part->holder_dir);
	part->holder_dir = nullptr;
	device_del(pdev);
out_put:
	put_device(pdev);
	return (struct block_device *)ERR_PTR(err);
}

// Whether some partition other than skip shares a sector with [start, start + length).
static bool partition_overlaps(struct gendisk *disk, u64 start, u64 length, int skip)
{
	struct block_device *part;
	// The walk starts at 1 because number 0 is the whole disk, which would overlap everything.
	unsigned long idx = 1;

	while ((part = (struct block_device *)xa_find(&disk->part_table, &idx, ~0UL, XA_PRESENT))) {
		// Ranges are half-open, so neighbours may touch: a partition at 100 with 100 sectors ends
		// at 200 and does not clash with a start of 200, but does with 199.
		if ((int)part->partno != skip && part->start_sector + part->nr_sectors > start &&
		    start + length > part->start_sector)
			return true;
		idx++;
	}
	return false;
}

int partition_add_op(struct gendisk *disk, int n, u64 start, u64 length)
{
	struct block_device *part;
	int ret;

	mutex_lock(&disk->open_mutex);
	u64 capacity = get_capacity(disk);
	// The first test catches a sum that wraps around 64 bits, which could otherwise pass the
	// capacity test.
	if (start + length < start || start >= capacity || start + length > capacity) {
		ret = -EINVAL;
		goto out;
	}
	if (!disk_live(disk)) {
		ret = -ENXIO;
		goto out;
	}
	if (disk->disk_flags & GENHD_FL_NO_PART) {
		ret = -EINVAL;
		goto out;
	}
	// No partition has number -1, so all existing ones are compared.
	if (partition_overlaps(disk, start, length, -1)) {
		ret = -EBUSY;
		goto out;
	}
	part = create_partition(disk, n, start, length, 0, nullptr);
	ret = IS_ERR(part) ? (int)PTR_ERR(part) : 0;
out:
	mutex_unlock(&disk->open_mutex);
	return ret;
}

// Unhashed, its holder told, then gone from the disk.
static void drop_partition(struct block_device *part)
{
	// Unhashing comes first so that no new open finds the partition while its holder is being
	// told.
	bdev_unhash(part);
	bdev_report_dead(part, false);
	delete_partition(part);
}

// Partition n of the disk (never the whole disk), or null.
static struct block_device *disk_partition(struct gendisk *disk, int n)
{
	return n > 0 ? (struct block_device *)xa_load(&disk->part_table, (unsigned long)n) : nullptr;
}

int partition_del_op(struct gendisk *disk, int n)
{
	int ret = 0;

	mutex_lock(&disk->open_mutex);
	// Lookup, the test for openers and removal share one hold of open_mutex, so the partition
	// found is the one removed.
	struct block_device *part = disk_partition(disk, n);
	if (!part)
		ret = -ENXIO;
	else if (atomic_read(&part->openers))
		ret = -EBUSY;
	else
		drop_partition(part);
	mutex_unlock(&disk->open_mutex);
	return ret;
}

int partition_resize_op(struct gendisk *disk, int n, u64 start, u64 length)
{
	int ret = 0;

	mutex_lock(&disk->open_mutex);
	struct block_device *part = disk_partition(disk, n);
	// Only the length may change; a different start is refused. The partition's own number is
	// passed as the one to skip, or it would always clash with itself.
	if (!part)
		ret = -ENXIO;
	else if (start != part->start_sector)
		ret = -EINVAL;
	// Never past the disk's end, as an added partition.
	else if (start + length < start || start + length > get_capacity(disk))
		ret = -EINVAL;
	else if (partition_overlaps(disk, start, length, n))
		ret = -EBUSY;
	else
		bdev_set_sectors(part, length);
	mutex_unlock(&disk->open_mutex);
	return ret;
}

// ---- Reading the table ----

void partition_text_append(struct partition_scan_state *state, const char *fmt, ...)
{
	size_t len = strnlen(state->text, PARTITION_TEXT_LEN);
	va_list args;

	// With only the terminator's byte left there is nothing to add, and the text stays as it is.
	if (len >= PARTITION_TEXT_LEN - 1)
		return;
	va_start(args, fmt);
	vsnprintf(state->text + len, PARTITION_TEXT_LEN - len, fmt, args);
	va_end(args);
}

void record_partition(struct partition_scan_state *state, int n, u64 start, u64 size)
{
	// Slot 0 passes this test, but add_partitions walks from 1 and so never makes a device of it.
	if (n < 0 || n >= state->limit)
		return;
	state->slots[n].start = start;
	state->slots[n].size = size;
	partition_text_append(state, " %s%d", state->name, n);
}

unsigned int partition_sector_factor(struct gendisk *disk)
{
	unsigned int lbs = disk->queue->limits.logical_block_size;

	// 4096-byte blocks give 8, meaning a table's block n begins at 512-byte sector 8n. A size
	// below 512, zero included, gives 1 so that callers do not multiply by 0.
	return lbs >= PARTITION_SECTOR_BYTES ? lbs / PARTITION_SECTOR_BYTES : 1;
}

// The whole-disk cache has no read operation of its own: its pages are
// read here, one bio per page, as far as the capacity reaches.
static int table_page_fill(struct file *file, struct folio *folio)
{
	(void)file;
	struct block_device *bdev = I_BDEV(folio->page.mapping->host);
	u64 first = (u64)folio->page.index << (PAGE_SHIFT - SECTOR_SHIFT);
	u64 capacity = bdev->nr_sectors;
	unsigned int len = PAGE_SIZE;
	struct bio_vec bv;
	struct bio bio;
	int err;

	// On the last page only the sectors that exist are read. With 4096-byte pages and a capacity
	// of 20, page 2 begins at sector 16 and reads 4 sectors, 2048 bytes. read_table_sector has
	// already refused sectors past the end, so first lies below the capacity.
	if (first + (PAGE_SIZE >> SECTOR_SHIFT) > capacity)
		len = (unsigned int)((capacity - first) << SECTOR_SHIFT);
	// Clears the tail that a short read leaves unfilled, so it holds zeros and not old memory.
	memset(folio_address(folio), 0, PAGE_SIZE);
	bio_init(&bio, bdev, &bv, 1, BIO_OP_READ);
	bio.cursor.sector = first;
	__bio_add_page(&bio, &folio->page, len, 0);
	err = submit_bio_wait(&bio);
	bio_uninit(&bio);
	// The return value is 0 either way; a failed read shows only in PG_uptodate staying clear. The
	// flag is set before the unlock, so whoever waits for the lock sees the outcome.
	if (!err)
		page_flag_set(&folio->page, PG_uptodate);
	folio_unlock(folio);
	return 0;
}

// Null has two causes that the caller can tell apart by beyond_end: a sector past the capacity
// sets it, a failed read does not. The pointer is good until put_table_sector is called on the
// handle.
const u8 *read_table_sector(struct partition_scan_state *state, u64 n, struct table_sector *handle)
{
	struct block_device *whole = state->disk->disk_bdev;

	handle->folio = nullptr;
	if (n >= get_capacity(state->disk)) {
		state->beyond_end = true;
		return nullptr;
	}
	struct folio *folio = read_cache_folio(whole->inode->i_map,
					       (unsigned long)(n >> (PAGE_SHIFT - SECTOR_SHIFT)), table_page_fill, nullptr);
	if (IS_ERR(folio))
		return nullptr;
	handle->folio = folio;
	// With 4096-byte pages, sector 11 is in page 1 at sector 3 of that page, byte offset 1536.
	return (const u8 *)folio_address(folio) + ((n & ((PAGE_SIZE >> SECTOR_SHIFT) - 1)) << SECTOR_SHIFT);
}

// Clearing the folio makes a second call harmless, and so is a call after a failed read, which
// leaves the handle empty.
void put_table_sector(struct table_sector *handle)
{
	if (handle->folio)
		put_page(&handle->folio->page);
	handle->folio = nullptr;
}

// Also takes a partly built state, since kfree accepts null: either allocation may have failed, or
// text may already be gone.
static void free_scan_state(struct partition_scan_state *state)
{
	kfree(state->text);
	kfree(state->slots);
	kfree(state);
}

// The state with the slots of the first reader that recognised a table,
// null when none did (*err: 0, or the error to report).
static struct partition_scan_state *read_partition_table(struct gendisk *disk, int *err)
{
	struct partition_scan_state *state;
	int res = 0;

	*err = 0;
	state = (struct partition_scan_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return nullptr;
	state->slots = (struct partition_slot *)kcalloc(PARTITION_SLOTS, sizeof(*state->slots), GFP_KERNEL);
	state->text = (char *)kzalloc(PARTITION_TEXT_LEN, GFP_KERNEL);
	if (!state->slots || !state->text) {
		free_scan_state(state);
		return nullptr;
	}
	state->disk = disk;
	state->limit = PARTITION_SLOTS;
	snprintf(state->text, PARTITION_TEXT_LEN, " %s:", disk->disk_name);
	if (disk_name_ends_in_digit(disk->disk_name))
		strscpy(state->name, "p", sizeof(state->name));
	else
		strscpy(state->name, disk->disk_name, sizeof(state->name));

	// An error does not end the search: a later reader may still recognise the medium, and then
	// the earlier error is dropped. With no reader succeeding, the last error is the one kept.
	for (int i = 0; partition_parsers[i] && res <= 0; i++) {
		// Wiped before each reader, so slots filled by one that then gave up do not pass for
		// partitions of the next.
		memset(state->slots, 0, PARTITION_SLOTS * sizeof(*state->slots));
		res = partition_parsers[i](state);
		if (res < 0)
			*err = res;
	}
	if (res > 0) {
		printk(KERN_INFO "%s", state->text);
		kfree(state->text);
		state->text = nullptr;
		return state;
	}
	// Overrides any read error, because add_partitions answers -ENOSPC by trying to unlock more
	// capacity.
	if (state->beyond_end)
		*err = -ENOSPC;
	if (*err) {
		partition_text_append(state, " unable to read partition table\n");
		printk(KERN_INFO "%s", state->text);
	}
	free_scan_state(state);
	return nullptr;
}

// Ends a "beyond EOD" line: true when the driver now shows more of the disk.
static bool disk_unlock_native_capacity(struct gendisk *disk)
{
	// Setting the bit while testing it limits the driver call to once per setting; a later call
	// finds it set and reports "truncated". That is what keeps bdev_disk_changed from rescanning
	// forever.
	if (!disk->disk_ops->unlock_native_capacity || test_and_set_bit(GD_NATIVE_CAPACITY, &disk->disk_state)) {
		pr_cont("truncated\n");
		return false;
	}
	pr_cont("enabling native capacity\n");
	disk->disk_ops->unlock_native_capacity(disk);
	return true;
}

static int add_partitions(struct gendisk *disk)
{
	struct partition_scan_state *state;
	int ret = 0, err;

	if (!disk_has_partscan(disk))
		return 0;
	state = read_partition_table(disk, &err);
	if (!state) {
		if (err == -ENOSPC) {
			pr_warn("%s: partition table beyond EOD, ", disk->disk_name);
			return disk_unlock_native_capacity(disk) ? -EAGAIN : -EIO;
		}
		return err ? -EIO : 0;
	}
	if (disk->queue->limits.zoned == BLK_ZONED_HM) {
		pr_warn("%s: ignoring partition table on host managed zoned block device\n", disk->disk_name);
		goto out;
	}
	// A table was recognised although some sector lay past the end. If the driver can show more,
	// everything is read again; if not, the partitions found are still added.
	if (state->beyond_end) {
		pr_warn("%s: partition table partially beyond EOD, ", disk->disk_name);
		if (disk_unlock_native_capacity(disk)) {
			ret = -EAGAIN;
			goto out;
		}
	}
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

	for (int p = 1; p < state->limit; p++) {
		struct partition_slot *slot = &state->slots[p];
		u64 capacity = get_capacity(disk);
		u64 from = slot->start, size = slot->size;

		if (!size)
			continue;
		// The start lies outside the disk, so nothing of the partition is usable: it is skipped
		// unless a rescan with more capacity is possible.
		if (from >= capacity) {
			pr_warn("%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
			if (disk_unlock_native_capacity(disk)) {
				ret = -EAGAIN;
				goto out;
			}
			continue;
		}
		// Written so that a start near the top of 64 bits cannot wrap.
		if (size > capacity - from) {
			pr_warn("%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p, (unsigned long long)size);
			if (disk_unlock_native_capacity(disk)) {
				ret = -EAGAIN;
				goto out;
			}
			// Keeps the part that exists: with capacity 1000, a start of 900 and a size of 200
			// become 100 sectors.
			size = capacity - from;
		}
		struct block_device *part = create_partition(disk, p, from, size, slot->flags, &slot->info);
		// A failure loses only this partition and the loop goes on. -ENXIO is left out because
		// create_partition has already warned about it.
		if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
			pr_err(" %s: p%d could not be added: %pe\n", disk->disk_name, p, part);
	}
out:
	free_scan_state(state);
	return ret;
}

// The caller holds open_mutex: create_partition needs it and nothing on this path takes it.
int bdev_disk_changed(struct gendisk *disk, bool invalidate)
{
	struct block_device *part;
	unsigned long idx;
	int ret = 0;

	if (!disk_live(disk))
		return -ENXIO;
rescan:
	// Checked again on each rescan, since dropping partitions is not allowed while one of them is
	// open.
	if (disk->open_partitions)
		return -EBUSY;
	// Written back first, then dropped, so that the readers see the medium and not stale cached
	// table sectors.
	sync_blockdev(disk->disk_bdev);
	invalidate_bdev(disk->disk_bdev);
	idx = 1;
	// Starting at 1 spares the whole disk. drop_partition erases the entry just found, and the
	// index moves on past it.
	while ((part = (struct block_device *)xa_find(&disk->part_table, &idx, ~0UL, XA_PRESENT))) {
		drop_partition(part);
		idx++;
	}
	// Cleared before the table is read, so that a request made during the scan stays set for the
	// next one.
	clear_bit(GD_NEED_PART_SCAN, &disk->disk_state);
	// A removable disk that takes no partitions keeps its size.
	if (invalidate && (disk->disk_flags & (GENHD_FL_REMOVABLE | GENHD_FL_NO_PART)) !=
				  (GENHD_FL_REMOVABLE | GENHD_FL_NO_PART))
		set_capacity(disk, 0);
	// No capacity means no medium to read, so the scan ends with the old partitions already gone;
	// an invalidating caller's listeners are told of the change.
	if (!get_capacity(disk)) {
		if (invalidate)
			kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
		return ret;
	}
	ret = add_partitions(disk);
	// The driver has just exposed more of the disk, so partitions made from the shorter view are
	// dropped and the table is read anew.
	if (ret == -EAGAIN)
		goto rescan;
	return ret;
}
