/*
 * UBI block devices: a read-only disk "ubiblockX_Y" over one UBI volume, so
 * that a read-only image (a compressed root, say) is mounted from a
 * wear-levelled volume. Disks are made on request, for the volumes the
 * "ubi.block" parameter names as they are added, and for "rootfs" and "fit"
 * volumes that do not hold the UBI flash file system. Requests are served
 * in the submitter's context by reading LEBs into the request's pages.
 */
#include "ubi.h"

#include <arch/cacheflush.h>
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kstrtox.h>
#include <zelvo/list.h>
#include <zelvo/math64.h>
#include <zelvo/minmax.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

/* The first bytes of a UBI flash file system: such a volume is no disk image. */
static const u8 ubiblock_ubifs_magic[4] = {0x31, 0x18, 0x10, 0x06};

/* ---- The "ubi.block" parameter ---- */

#define UBIBLOCK_MAX_DEVICES 32
#define UBIBLOCK_PARAM_LEN 63
#define UBIBLOCK_PARAM_COUNT 2

// One parsed "ubi.block" entry in one of three forms: a device path such as "/dev/ubi0_0" (both
// numbers -1), "0,1" (both numbers set, name empty), or "0,rootfs" (vol_id -1, name set).
// match_volume_desc() tells them apart by the -1 values.
struct ubiblock_param {
	/* -1 when the entry is a path. */
	int ubi_num;
	/* -1 when the entry is a path or a volume name. */
	int vol_id;
	char name[UBIBLOCK_PARAM_LEN + 1];
};

static struct ubiblock_param ubiblock_param[UBIBLOCK_MAX_DEVICES];
// Entries below this index are valid. It grows only once an entry has parsed completely, so a
// rejected string leaves its slot for the next one.
static int ubiblock_devs;

int ubiblock_set_param(const char *val, const struct kernel_param *)
{
	struct ubiblock_param *param;
	char buf[UBIBLOCK_PARAM_LEN + 1];
	char *tokens[UBIBLOCK_PARAM_COUNT] = {};
	char *pbuf = buf;
	size_t len;

	if (!val)
		return -EINVAL;
	// The scan stops at UBIBLOCK_PARAM_LEN, so a result below that proves the terminator was found
	// and the copy of len + 1 bytes below takes it along.
	len = strnlen(val, UBIBLOCK_PARAM_LEN);
	if (len == 0) {
		pr_warn("UBI: block: empty 'block=' parameter - ignored\n");
		return 0;
	}
	if (len == UBIBLOCK_PARAM_LEN) {
		pr_err("UBI: block: parameter \"%s\" is too long, max. is %d\n", val, UBIBLOCK_PARAM_LEN);
		return -EINVAL;
	}
	if (ubiblock_devs == UBIBLOCK_MAX_DEVICES)
		return -EINVAL;

	param = &ubiblock_param[ubiblock_devs];
	memcpy(buf, val, len + 1);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';
	/* Two fields at most: anything after a second comma is dropped. */
	for (int i = 0; i < UBIBLOCK_PARAM_COUNT && pbuf; i++) {
		// For "0,rootfs" the first pass cuts at the comma and stores "0", the second stores
		// "rootfs" and finds no further comma, which ends the loop. Without a comma tokens[1]
		// stays null and the whole string is taken as a path.
		char *comma = strchr(pbuf, ',');

		tokens[i] = pbuf;
		pbuf = comma;
		if (comma)
			*pbuf++ = '\0';
	}

	param->ubi_num = -1;
	param->vol_id = -1;
	param->name[0] = '\0';
	if (tokens[1]) {
		if (kstrtoint(tokens[0], 10, &param->ubi_num))
			return -EINVAL;
		/* A second field that is no number names the volume. */
		if (kstrtoint(tokens[1], 10, &param->vol_id)) {
			param->vol_id = -1;
			strscpy(param->name, tokens[1], sizeof(param->name));
		}
	} else {
		strscpy(param->name, tokens[0], sizeof(param->name));
	}
	ubiblock_devs++;
	return 0;
}

void ubiblock_params_reset(void)
{
	memset(ubiblock_param, 0, sizeof(ubiblock_param));
	ubiblock_devs = 0;
}

static const struct kernel_param_ops ubiblock_param_ops = {.flags = 0, .set = ubiblock_set_param, .get = nullptr,
							   .free = nullptr};
#undef MODULE_PARAM_PREFIX
// The prefix is pasted into the parameter's name, which makes it "ubi.block" whatever this object
// is called. The permission of 0 below keeps it out of sysfs.
#define MODULE_PARAM_PREFIX "ubi."
module_param_cb(block, &ubiblock_param_ops, nullptr, 0);

/* ---- Block devices ---- */

struct ubiblock {
	// Non-null only while refcnt is above zero: the first open sets it and the last release clears
	// it. Reads go through it, so they need the disk to be open.
	struct ubi_volume_desc *desc;
	int ubi_num;
	int vol_id;
	int refcnt;
	// Usable bytes per LEB. ubiblock_read() divides disk positions by it to find the LEB.
	int leb_size;
	struct gendisk *gd;
	struct request_queue *rq;
	/* Guards desc, refcnt and capacity changes. */
	struct mutex dev_mutex;
	struct list_head list;
	// The disk's queue draws its requests from here, so it is allocated before the disk and freed
	// after it.
	struct blk_mq_tag_set tag_set;
};

/* What each request carries: where its pages are and how far they are filled. */
struct ubiblock_pdu {
	struct ubi_sgl usgl;
};

static LIST_HEAD(ubiblock_devices);
/* Guards ubiblock_devices; taken before a device's dev_mutex. */
static DEFINE_MUTEX(devices_mutex);
// Hands out minor numbers, changed only under devices_mutex.
static DEFINE_IDR(ubiblock_minor_idr);
static int ubiblock_major;

/* Under devices_mutex. */
static struct ubiblock *find_dev_nolock(int ubi_num, int vol_id)
{
	struct ubiblock *dev;

	list_for_each_entry(dev, &ubiblock_devices, list)
		if (dev->ubi_num == ubi_num && dev->vol_id == vol_id)
			return dev;
	return nullptr;
}

// Whole 512-byte sectors in the volume's used bytes, rounded down: 1000 bytes give 1 sector, and
// the last 488 bytes cannot be reached through the disk. A remainder is only reported, as a
// warning for a dynamic volume and as information for a static one.
static sector_t calc_disk_capacity(struct ubi_volume_info *vi)
{
	u32 rem;
	u64 sectors = div_u64_rem_32((u64)vi->used_bytes, 1u << SECTOR_SHIFT, &rem);

	if (rem) {
		if (vi->vol_type == UBI_DYNAMIC_VOLUME)
			pr_warn("UBI: block: volume size is not a multiple of 512, last %llu bytes are ignored!\n",
				(unsigned long long)rem);
		else
			pr_info("UBI: block: volume size is not a multiple of 512, last %llu bytes are ignored!\n",
				(unsigned long long)rem);
	}
	return (sector_t)sectors;
}

// The first open also opens the UBI volume; later opens only raise the count and share that
// descriptor. When the volume cannot be opened the count stays at zero and desc goes back to null,
// so the next open tries again.
static int ubiblock_open(struct gendisk *disk, unsigned int mode)
{
	struct ubiblock *dev = (struct ubiblock *)disk->private_data;
	int ret = 0;

	mutex_lock(&dev->dev_mutex);
	if (dev->refcnt > 0)
		goto counted;
	/* The volume is only ever read through its disk. */
	if (mode & BLK_OPEN_WRITE) {
		ret = -EROFS;
		goto out;
	}
	dev->desc = ubi_open_volume(dev->ubi_num, dev->vol_id, UBI_READONLY);
	if (IS_ERR(dev->desc)) {
		dev_err(disk_to_dev(dev->gd), "failed to open ubi volume %d_%d\n", dev->ubi_num, dev->vol_id);
		ret = (int)PTR_ERR(dev->desc);
		dev->desc = nullptr;
		goto out;
	}
counted:
	dev->refcnt++;
out:
	mutex_unlock(&dev->dev_mutex);
	return ret;
}

static void ubiblock_release(struct gendisk *gd)
{
	struct ubiblock *dev = (struct ubiblock *)gd->private_data;

	mutex_lock(&dev->dev_mutex);
	dev->refcnt--;
	// The volume is held only while the disk is in use, so that an idle disk does not keep it
	// open.
	if (dev->refcnt == 0) {
		ubi_close_volume(dev->desc);
		dev->desc = nullptr;
	}
	mutex_unlock(&dev->dev_mutex);
}

static int ubiblock_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	geo->heads = 1;
	geo->cylinders = 1;
	geo->sectors = (unsigned char)get_capacity(bdev->disk);
	geo->start = 0;
	return 0;
}

static const struct block_device_operations ubiblock_ops = {
	.open = ubiblock_open,
	.release = ubiblock_release,
	.getgeo = ubiblock_getgeo,
};

/* The read of one request, LEB by LEB into its pages: 0 or the first error. */
static int ubiblock_read(struct ubiblock *dev, struct request *req, struct ubiblock_pdu *pdu)
{
	u64 pos = (u64)blk_rq_pos(req) << SECTOR_SHIFT;
	int to_read = (int)blk_rq_bytes(req);
	u32 offset;
	// With 126976-byte LEBs, 8192 bytes from sector 240 start at byte 122880: LEB 0, offset
	// 122880. The loop reads the 4096 bytes left in LEB 0, then 4096 from the start of LEB 1.
	int leb = (int)div_u64_rem_32(pos, (u32)dev->leb_size, &offset);
	int ret = 0;

	while (to_read > 0) {
		int bytes = min(to_read, dev->leb_size - (int)offset);

		// The scatter list remembers how far it is filled, so each call goes on in the pages where
		// the previous one stopped.
		ret = ubi_leb_read_sg(dev->desc, leb, &pdu->usgl, (int)offset, bytes, 0);
		if (ret < 0)
			return ret;
		to_read -= bytes;
		leb++;
		// Only the first LEB can be entered midway.
		offset = 0;
	}
	return 0;
}

static blk_status_t ubiblock_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *req = bd->rq;
	struct ubiblock *dev = (struct ubiblock *)hctx->queue->queuedata;
	struct ubiblock_pdu *pdu = (struct ubiblock_pdu *)blk_mq_rq_to_pdu(req);
	struct scatterlist *last = nullptr;
	int nents, ret;

	if (req_op(req) != BIO_OP_READ)
		return BLK_STATUS_IOERR;

	// Before this call a request is refused by returning a status. After it the outcome, good or
	// bad, goes through blk_mq_end_request() and the function returns BLK_STATUS_OK; an error
	// status as well would have the request handled twice.
	blk_mq_start_request(req);
	// The per-request data is used again for later requests, so the fill position must go back to
	// the start each time.
	ubi_sgl_init(&pdu->usgl);
	// The segment limit set in ubiblock_create() keeps the mapping within the UBI_MAX_SG_COUNT
	// entries of the table.
	nents = __blk_rq_map_sg(req->q, req, pdu->usgl.sg, &last);
	ret = ubiblock_read(dev, req, pdu);
	/* The processor may execute what was read. */
	for (int i = 0; i < nents; i++) {
		struct scatterlist *sg = &pdu->usgl.sg[i];
		struct page *first = sg_page(sg) + sg->offset / PAGE_SIZE;
		// Pages the entry touches, not just its length in pages: with 4096-byte pages, 4096 bytes
		// at offset 512 reach into 2 pages, and both need the flush.
		unsigned int pages = (unsigned int)((sg->offset % PAGE_SIZE + sg->length + PAGE_SIZE - 1) / PAGE_SIZE);

		for (unsigned int p = 0; p < pages; p++)
			flush_dcache_page(first + p);
	}
	blk_mq_end_request(req, errno_to_blk_status(ret));
	return BLK_STATUS_OK;
}

static int ubiblock_init_request(struct blk_mq_tag_set *, struct request *req, unsigned int, unsigned int)
{
	struct ubiblock_pdu *pdu = (struct ubiblock_pdu *)blk_mq_rq_to_pdu(req);

	// Run when the tag set allocates its requests, so the table is prepared once and not for each
	// read.
	sg_init_table(pdu->usgl.sg, UBI_MAX_SG_COUNT);
	return 0;
}

static const struct blk_mq_ops ubiblock_mq_ops = {
	.queue_rq = ubiblock_queue_rq,
	.init_request = ubiblock_init_request,
};

// Makes the disk for one volume, or returns -EEXIST if it has one. devices_mutex is held from the
// lookup until the disk is added, so two callers cannot both create it. Each failure jumps to the
// label that undoes the steps done so far, in reverse order.
int ubiblock_create(struct ubi_volume_info *vi)
{
	struct ubiblock *dev;
	struct gendisk *gd;
	sector_t disk_capacity = calc_disk_capacity(vi);
	int ret;

	mutex_lock(&devices_mutex);
	if (find_dev_nolock(vi->ubi_num, vi->vol_id)) {
		ret = -EEXIST;
		goto out_unlock;
	}
	// Zeroed memory gives the starting state the open path relies on: refcnt 0 and desc null.
	dev = (struct ubiblock *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	mutex_init(&dev->dev_mutex);
	dev->ubi_num = vi->ubi_num;
	dev->vol_id = vi->vol_id;
	dev->leb_size = vi->usable_leb_size;

	dev->tag_set.ops = &ubiblock_mq_ops;
	dev->tag_set.queue_depth = 64;
	dev->tag_set.numa_node = NUMA_NO_NODE;
	// ubiblock_queue_rq() reads flash and may sleep there, which the block layer must be told
	// through the blocking flag.
	dev->tag_set.flags = TAG_SET_SHOULD_MERGE | TAG_SET_BLOCKING;
	// Reserves room behind each request for its ubiblock_pdu, which blk_mq_rq_to_pdu() returns.
	dev->tag_set.cmd_size = sizeof(struct ubiblock_pdu);
	dev->tag_set.driver_data = dev;
	dev->tag_set.nr_hw_queues = 1;
	ret = blk_mq_alloc_tag_set(&dev->tag_set);
	if (ret) {
		pr_err("ubiblock: blk_mq_alloc_tag_set failed\n");
		goto out_free_dev;
	}

	// The second argument becomes the queue's queuedata, from which ubiblock_queue_rq() gets the
	// device back.
	gd = __blk_mq_alloc_disk(&dev->tag_set, dev, nullptr);
	if (IS_ERR(gd)) {
		ret = (int)PTR_ERR(gd);
		goto out_free_tags;
	}
	gd->disk_ops = &ubiblock_ops;
	gd->major = ubiblock_major;
	gd->minors = 1;
	// The end of the range is exclusive, so the minors run from 0 to MINORMASK. A negative result
	// is an error and is tested before the minor is used.
	gd->first_minor = idr_alloc(&ubiblock_minor_idr, dev, 0, MINORMASK + 1, GFP_KERNEL);
	if (gd->first_minor < 0) {
		dev_err(disk_to_dev(gd), "block: dynamic minor allocation failed\n");
		ret = -ENODEV;
		goto out_cleanup_disk;
	}
	gd->disk_flags |= GENHD_FL_NO_PART;
	gd->private_data = dev;
	snprintf(gd->disk_name, sizeof(gd->disk_name), "ubiblock%d_%d", dev->ubi_num, dev->vol_id);
	set_capacity(gd, disk_capacity);
	/* Writes are refused at open: say so where sysfs and BLKROGET look. */
	set_disk_ro(gd, true);
	dev->gd = gd;
	dev->rq = gd->queue;
	blk_queue_max_segments(dev->rq, UBI_MAX_SG_COUNT);

	list_add_tail(&dev->list, &ubiblock_devices);
	// Once added, the disk can be opened and read, even before this call returns. Its private
	// data, capacity, queue limits and dev->gd must therefore be set by now.
	ret = device_add_disk(vi->dev, dev->gd, nullptr);
	if (ret)
		goto out_remove_minor;

	dev_info(disk_to_dev(dev->gd), "created from ubi%d:%d(%s)\n", dev->ubi_num, dev->vol_id, vi->name);
	mutex_unlock(&devices_mutex);

	// The first "rootfs" disk becomes the root device, but only while none is chosen; an earlier
	// choice stands.
	if (!strcmp(vi->name, "rootfs") && !root_dev_number) {
		pr_notice("ubiblock: device ubiblock%d_%d (%s) set to be root filesystem\n", dev->ubi_num,
			  dev->vol_id, vi->name);
		root_dev_number = (u32)disk_devt(dev->gd);
	}
	return 0;

out_remove_minor:
	list_del(&dev->list);
	idr_remove(&ubiblock_minor_idr, (unsigned long)gd->first_minor);
out_cleanup_disk:
	put_disk(gd);
out_free_tags:
	blk_mq_free_tag_set(&dev->tag_set);
out_free_dev:
	kfree(dev);
out_unlock:
	mutex_unlock(&devices_mutex);
	return ret;
}

/* Takes the disk away; under devices_mutex and the device's dev_mutex, off the list already. */
static void ubiblock_cleanup(struct ubiblock *dev)
{
	// Read now because put_disk() may free the disk that holds it.
	int minor = dev->gd->first_minor;

	del_gendisk(dev->gd);
	dev_info(disk_to_dev(dev->gd), "released\n");
	put_disk(dev->gd);
	// Must follow the disk's removal, as its queue uses these tags. The device structure itself is
	// left to the caller, who still holds the mutex inside it.
	blk_mq_free_tag_set(&dev->tag_set);
	idr_remove(&ubiblock_minor_idr, (unsigned long)minor);
}

int ubiblock_remove(struct ubi_volume_info *vi)
{
	struct ubiblock *dev;
	int ret;

	mutex_lock(&devices_mutex);
	dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
	if (!dev) {
		ret = -ENODEV;
		goto out_unlock;
	}
	mutex_lock(&dev->dev_mutex);
	// An open disk is left as it is and the caller gets -EBUSY.
	if (dev->refcnt > 0) {
		ret = -EBUSY;
		goto out_unlock_dev;
	}
	list_del(&dev->list);
	ubiblock_cleanup(dev);
	mutex_unlock(&dev->dev_mutex);
	mutex_unlock(&devices_mutex);
	// Freed only after both unlocks, since dev_mutex is part of this memory. With the device off
	// the list, no new lookup can find it.
	kfree(dev);
	return 0;

out_unlock_dev:
	mutex_unlock(&dev->dev_mutex);
out_unlock:
	mutex_unlock(&devices_mutex);
	return ret;
}

// Brings the disk's capacity in line with the volume's used bytes. A volume without a disk is
// ignored, as notifications arrive for all volumes.
static void ubiblock_resize(struct ubi_volume_info *vi)
{
	struct ubiblock *dev;
	sector_t disk_capacity;

	mutex_lock(&devices_mutex);
	dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
	if (!dev) {
		mutex_unlock(&devices_mutex);
		return;
	}
	disk_capacity = calc_disk_capacity(vi);
	mutex_lock(&dev->dev_mutex);
	// An update may leave the size as it was; then nothing is set or logged.
	if (get_capacity(dev->gd) != disk_capacity) {
		set_capacity(dev->gd, disk_capacity);
		dev_info(disk_to_dev(dev->gd), "resized to %lld bytes\n", vi->used_bytes);
	}
	mutex_unlock(&dev->dev_mutex);
	mutex_unlock(&devices_mutex);
}

// Whether one parameter entry means this volume. The entry's form picks the test: a path is
// resolved to its two numbers, otherwise the device number must agree first and then the volume's
// name or number.
static bool match_volume_desc(struct ubi_volume_info *vi, const char *name, int ubi_num, int vol_id)
{
	int err, path_ubi_num, path_vol_id;

	if (ubi_num == -1) {
		/* A path entry: the volume its character node stands for. */
		err = ubi_volume_path_numbers(name, &path_ubi_num, &path_vol_id);
		return !err && vi->ubi_num == path_ubi_num && vi->vol_id == path_vol_id;
	}
	if (vi->ubi_num != ubi_num)
		return false;
	if (vol_id == -1) {
		size_t len = strnlen(name, UBIBLOCK_PARAM_LEN + 1);

		// Lengths are compared first, so "root" does not match a volume called "rootfs". An empty
		// name matches nothing.
		return len && vi->name_len >= 0 && len == (size_t)vi->name_len && !strncmp(name, vi->name, len);
	}
	return vi->vol_id == vol_id;
}

/* Whether a "rootfs" or "fit" volume holds the UBI flash file system rather than an image. */
static bool ubiblock_holds_ubifs(struct ubi_volume_info *vi)
{
	struct ubi_volume_desc *desc = ubi_open_volume(vi->ubi_num, vi->vol_id, UBI_READONLY);
	u8 magic[sizeof(ubiblock_ubifs_magic)];
	int err;

	// A volume that cannot be opened counts as holding one, so that the caller makes no disk for
	// it.
	if (IS_ERR(desc))
		return true;
	err = ubi_leb_read(desc, 0, (char *)magic, 0, sizeof(magic), 0);
	ubi_close_volume(desc);
	return !err && !memcmp(magic, ubiblock_ubifs_magic, sizeof(magic));
}

static void ubiblock_create_from_param(struct ubi_volume_info *vi)
{
	int ret;

	// The first matching entry decides. Even if its disk cannot be created, the search ends there
	// and the "rootfs" and "fit" rule below is not tried.
	for (int i = 0; i < ubiblock_devs; i++) {
		struct ubiblock_param *p = &ubiblock_param[i];

		if (!match_volume_desc(vi, p->name, p->ubi_num, p->vol_id))
			continue;
		ret = ubiblock_create(vi);
		if (ret)
			pr_err("UBI: block: can't add '%s' volume on ubi%d_%d, err=%d\n", vi->name, p->ubi_num,
			       p->vol_id, ret);
		return;
	}
	// strcmp() is nonzero on a difference, so this leaves for every name other than these two.
	if (strcmp(vi->name, "rootfs") && strcmp(vi->name, "fit"))
		return;
	if (ubiblock_holds_ubifs(vi))
		return;
	ret = ubiblock_create(vi);
	if (ret)
		pr_err("UBI error: block: can't add '%s' volume, err=%d\n", vi->name, ret);
}

static int ubiblock_notify(struct notifier_block *, unsigned long notification_type, void *ns_ptr)
{
	struct ubi_notification *nt = (struct ubi_notification *)ns_ptr;

	switch (notification_type) {
	case UBI_VOLUME_ADDED:
		ubiblock_create_from_param(&nt->vi);
		break;
	case UBI_VOLUME_REMOVED:
		(void)ubiblock_remove(&nt->vi);
		break;
	case UBI_VOLUME_RESIZED:
		ubiblock_resize(&nt->vi);
		break;
	case UBI_VOLUME_UPDATED:
		/* Only a static volume's size follows its contents. */
		if (nt->vi.vol_type == UBI_STATIC_VOLUME)
			ubiblock_resize(&nt->vi);
		break;
	default:
		break;
	}
	// Returned whatever happened above, so a failure with one disk does not stop the other
	// listeners.
	return NOTIFY_OK;
}

static struct notifier_block ubiblock_notifier = {
	.notifier_call = ubiblock_notify,
};

static void ubiblock_remove_all(void)
{
	struct ubiblock *next, *dev;

	mutex_lock(&devices_mutex);
	// The safe form of the walk fetches the next device beforehand, because the current one is
	// freed inside the loop.
	list_for_each_entry_safe(dev, next, &ubiblock_devices, list) {
		mutex_lock(&dev->dev_mutex);
		if (dev->desc)
			pr_warn("UBI: block: ubiblock%d_%d is still open\n", dev->ubi_num, dev->vol_id);
		list_del(&dev->list);
		ubiblock_cleanup(dev);
		mutex_unlock(&dev->dev_mutex);
		kfree(dev);
	}
	mutex_unlock(&devices_mutex);
}

int ubiblock_init(void)
{
	int ret;

	// Major 0 asks for a free number, which is returned. It is needed before the notifier is
	// registered, because ubiblock_create() puts it into each disk.
	ubiblock_major = __register_blkdev(0, "ubiblock", nullptr);
	if (ubiblock_major < 0)
		return ubiblock_major;
	// The 0 asks for volumes that already exist to be announced too, so disks for them can be
	// created during this call.
	ret = ubi_register_volume_notifier(&ubiblock_notifier, 0);
	if (ret) {
		unregister_blkdev((unsigned int)ubiblock_major, "ubiblock");
		// Disks may have been created before the registration failed, so they are taken down here.
		ubiblock_remove_all();
		return ret;
	}
	return 0;
}

