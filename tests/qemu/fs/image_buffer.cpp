// Test image: the block-device buffer cache on the running system. A disk
// driver serves the boot loader's RAM disk (kept with "retain_initrd") as
// its medium; a late start-up call adds the disk, reads block 0 through
// __bread_gfp and compares the buffer with the medium's first bytes. With
// the board's flash, the same is done on the "rootfs" partition's MTD
// block device, compared with what the flash itself reads.
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/slab.h>
#include <zelvo/initrd.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// The unpacking job forgets the range once done: noted before it runs.
static unsigned long medium_start, medium_end;

static int buffer_image_note_medium(void)
{
	medium_start = initrd_virt_start;
	medium_end = initrd_virt_end;
	return 0;
}
fs_initcall(buffer_image_note_medium);

static void medium_submit(struct bio *bio)
{
	auto *medium = (u8 *)medium_start;
	u64 pos = bio->cursor.sector << SECTOR_SHIFT;

	for (unsigned int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bio->vecs[i];
		u8 *mem = (u8 *)page_address(bv->bv_page) + bv->bv_offset;
		if (bio_op(bio) == BIO_OP_READ)
			memcpy(mem, medium + pos, bv->bv_len);
		pos += bv->bv_len;
	}
	bio->status = bio_op(bio) == BIO_OP_READ ? BLK_STATUS_OK : BLK_STATUS_IOERR;
	bio_endio(bio);
}

static const struct block_device_operations medium_ops = {
	.submit_bio = medium_submit,
};

// Block 0 through the buffer cache, against the medium's own bytes.
static void buffer_image_report(struct block_device *bdev, const void *medium)
{
	struct buffer_head *bh = __bread_gfp(bdev, 0, 512, 0);
	if (!bh) {
		pr_info("buffer: block 0 not read\n");
		return;
	}
	bool same = !memcmp(bh->b_addr, medium, 512);
	pr_info("buffer: block 0 %*ph %s\n", 8, bh->b_addr, same ? "ok" : "DIFFERS");
	__brelse(bh);
}

static void buffer_image_flash(void)
{
	struct mtd_info *mtd = get_mtd_device_nm("rootfs");
	if (IS_ERR(mtd))
		return;
	int n = mtd->index;
	size_t retlen = 0;
	auto *raw = (u8 *)kmalloc(512, GFP_KERNEL);
	int err = raw ? mtd_read(mtd, 0, 512, &retlen, raw) : -ENOMEM;
	put_mtd_device(mtd);
	if (err || retlen != 512) {
		pr_info("buffer: flash not read (%d)\n", err);
		kfree(raw);
		return;
	}
	struct block_device *bdev =
		blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, (unsigned int)n), BLK_OPEN_READ, nullptr, nullptr);
	if (IS_ERR(bdev)) {
		pr_info("buffer: open (31,%d) %ld\n", n, PTR_ERR(bdev));
	} else {
		buffer_image_report(bdev, raw);
		blkdev_put(bdev, nullptr);
	}
	kfree(raw);
}

static int buffer_image_start(void)
{
	buffer_image_flash();
	unsigned long sectors = (medium_end - medium_start) >> SECTOR_SHIFT;
	if (!medium_start || !sectors)
		return 0;
	int major = __register_blkdev(0, "bufdisk", nullptr);
	struct gendisk *disk = major < 0 ? nullptr : blk_alloc_disk(NUMA_NO_NODE);
	if (!disk) {
		pr_info("buffer: no disk\n");
		return 0;
	}
	disk->major = major;
	disk->first_minor = 0;
	disk->minors = 1;
	strscpy(disk->disk_name, "bufdisk0", sizeof(disk->disk_name));
	disk->disk_ops = &medium_ops;
	set_capacity(disk, sectors);
	if (device_add_disk(nullptr, disk, nullptr)) {
		pr_info("buffer: add failed\n");
		put_disk(disk);
		return 0;
	}

	buffer_image_report(disk->disk_bdev, (void *)medium_start);
	return 0;
}
late_initcall(buffer_image_start);
