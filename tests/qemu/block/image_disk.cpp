// Test image: a RAM disk registered as a disk driver registers one, its
// major asked for as a free one, 4 MiB of memory behind it. A late
// start-up call adds it and then reads its first 4 KiB with one bio and
// waits; /init then finds it in the listings.
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#define DISK_IMAGE_SECTORS 8192

static u8 *disk_image_data;
static int disk_image_opens;

static void disk_image_submit(struct bio *bio)
{
	unsigned long start = bdev_start_io_acct(bio->bdev, bio_op(bio), jiffies);
	u64 pos = bio->cursor.sector << SECTOR_SHIFT;
	unsigned int sectors = bio->cursor.size >> SECTOR_SHIFT;

	for (unsigned int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bio->vecs[i];
		u8 *mem = (u8 *)page_address(bv->bv_page) + bv->bv_offset;

		if (bio_op(bio) == BIO_OP_READ)
			memcpy(mem, disk_image_data + pos, bv->bv_len);
		else if (bio_op(bio) == BIO_OP_WRITE)
			memcpy(disk_image_data + pos, mem, bv->bv_len);
		pos += bv->bv_len;
	}
	bdev_end_io_acct(bio->bdev, bio_op(bio), sectors, start);
	bio->status = BLK_STATUS_OK;
	bio_endio(bio);
}

static int disk_image_open(struct gendisk *disk, unsigned int mode)
{
	(void)disk;
	(void)mode;
	disk_image_opens++;
	return 0;
}

static void disk_image_release(struct gendisk *disk)
{
	(void)disk;
	disk_image_opens--;
}

static int disk_image_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	geo->heads = 4;
	geo->sectors = 16;
	geo->cylinders = (unsigned short)(bdev->nr_sectors / (4 * 16));
	geo->start = 0;
	return 0;
}

static const struct block_device_operations disk_image_ops = {
	.submit_bio = disk_image_submit,
	.open = disk_image_open,
	.release = disk_image_release,
	.getgeo = disk_image_getgeo,
};

static int disk_image_start(void)
{
	int major = __register_blkdev(0, "ramdisk", nullptr);
	if (major < 0) {
		pr_info("disk: no major (%d)\n", major);
		return 0;
	}
	disk_image_data = (u8 *)vzalloc((unsigned long)DISK_IMAGE_SECTORS << SECTOR_SHIFT);
	struct gendisk *disk = blk_alloc_disk(NUMA_NO_NODE);
	if (!disk_image_data || !disk) {
		pr_info("disk: no memory\n");
		return 0;
	}
	disk->major = major;
	disk->first_minor = 0;
	disk->minors = 1;
	strscpy(disk->disk_name, "ram0", sizeof(disk->disk_name));
	disk->disk_ops = &disk_image_ops;
	set_capacity(disk, DISK_IMAGE_SECTORS);
	int err = device_add_disk(nullptr, disk, nullptr);
	if (err) {
		pr_info("disk: add failed (%d)\n", err);
		put_disk(disk);
		return 0;
	}

	// 4 KiB from the start of the disk, through the block layer.
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(disk->disk_bdev, 1, BIO_OP_READ, GFP_KERNEL);
	bio_add_page(bio, page, PAGE_SIZE, 0);
	bio->cursor.sector = 0;
	err = submit_bio_wait(bio);
	bio_put(bio);
	__free_page(page);
	pr_info("disk: added %s, read %d, opens %d\n", disk->disk_name, err, disk_image_opens);
	return 0;
}
late_initcall(disk_image_start);
