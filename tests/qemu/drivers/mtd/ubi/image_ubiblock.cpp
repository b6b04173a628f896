// Test image: UBI volumes as block devices. Start-up has attached the
// flash's UBI partition; the "rootfs" volume (a squashfs image) got its
// block device by itself and is the root device, "blob" and "small" got
// theirs from "ubi.block", and "fit", which begins with the UBI flash file
// system's magic, got none. Here the disks are read and their rules tried:
// a read across two LEBs, a write request, a write open, two read opens of
// one volume, removal while open and a second create.
#include <zelvo/init.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/mtd/ubi.h>

#include "../../../../../drivers/mtd/ubi/ubi.h"

// What the build wrote into the blob: this line over and over.
static const char ubiblock_image_line[] = "zelvo ubi blob\n";

static int ubiblock_image_io(struct block_device *bdev, u32 op, sector_t sector, struct page *page)
{
	struct bio *bio = bio_alloc(bdev, 1, op, GFP_KERNEL);
	int ret;

	bio->cursor.sector = sector;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

static struct block_device *ubiblock_image_open(const char *name, unsigned int mode)
{
	dev_t devt;
	int ret = early_lookup_block_device(name, &devt);

	if (ret)
		return (struct block_device *)ERR_PTR(ret);
	return blkdev_get_by_dev(devt, mode, nullptr, nullptr);
}

static void ubiblock_image_root(struct page *page)
{
	const char *magic = (const char *)page_address(page);
	struct block_device *bdev = blkdev_get_by_dev(root_dev_number, BLK_OPEN_READ, nullptr, nullptr);
	int ret;

	if (IS_ERR(bdev)) {
		pr_info("ubiblock: open root %ld\n", PTR_ERR(bdev));
		return;
	}
	ret = ubiblock_image_io(bdev, BIO_OP_READ, 0, page);
	if (ret)
		pr_info("ubiblock: read root %d\n", ret);
	else
		pr_info("ubiblock: root %s begins %c%c%c%c\n", bdev->disk->disk_name, magic[0], magic[1], magic[2],
			magic[3]);
	blkdev_put(bdev, nullptr);
}

// Sectors 124 to 131 of the blob: the LEB of 65408 bytes ends inside them.
static void ubiblock_image_span(struct block_device *bdev, struct page *page)
{
	const char *data = (const char *)page_address(page);
	const size_t line = sizeof(ubiblock_image_line) - 1;
	const unsigned long at = 124 * 512;
	int ret = ubiblock_image_io(bdev, BIO_OP_READ, 124, page);

	if (ret) {
		pr_info("ubiblock: read across LEBs %d\n", ret);
		return;
	}
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		if (data[i] != ubiblock_image_line[(at + i) % line]) {
			pr_info("ubiblock: byte %lu of the blob differs\n", at + i);
			return;
		}
	pr_info("ubiblock: read across LEBs ok\n");
}

static int ubiblock_image_readers(int vol_id)
{
	struct ubi_device *ubi = ubi_get_device(0);
	int readers = -1;

	if (ubi) {
		readers = ubi->volumes[vol_id] ? ubi->volumes[vol_id]->readers : -1;
		ubi_put_device(ubi);
	}
	return readers;
}

static void ubiblock_image_blob(struct page *page)
{
	struct ubi_volume_desc *desc;
	struct ubi_volume_info vi;
	struct block_device *bdev, *again;

	bdev = ubiblock_image_open("/dev/ubiblock0_1", BLK_OPEN_READ | BLK_OPEN_WRITE);
	pr_info("ubiblock: write open %ld\n", IS_ERR(bdev) ? PTR_ERR(bdev) : 0L);
	if (!IS_ERR(bdev))
		blkdev_put(bdev, nullptr);

	bdev = ubiblock_image_open("/dev/ubiblock0_1", BLK_OPEN_READ);
	if (IS_ERR(bdev)) {
		pr_info("ubiblock: open ubiblock0_1 %ld\n", PTR_ERR(bdev));
		return;
	}
	again = ubiblock_image_open("/dev/ubiblock0_1", BLK_OPEN_READ);
	pr_info("ubiblock: two opens, volume readers %d\n", ubiblock_image_readers(1));
	ubiblock_image_span(bdev, page);
	pr_info("ubiblock: write request %d\n", ubiblock_image_io(bdev, BIO_OP_WRITE, 0, page));

	desc = ubi_open_volume(0, 1, UBI_READONLY);
	if (!IS_ERR(desc)) {
		ubi_get_volume_info(desc, &vi);
		ubi_close_volume(desc);
		pr_info("ubiblock: create again %d\n", ubiblock_create(&vi));
		pr_info("ubiblock: remove while open %d\n", ubiblock_remove(&vi));
	}
	if (!IS_ERR(again))
		blkdev_put(again, nullptr);
	blkdev_put(bdev, nullptr);
	pr_info("ubiblock: closed, volume readers %d\n", ubiblock_image_readers(1));
	if (!IS_ERR(desc))
		pr_info("ubiblock: remove when closed %d\n", ubiblock_remove(&vi));
}

static void ubiblock_image_fit(void)
{
	struct ubi_volume_desc *desc = ubi_open_volume_nm(0, "fit", UBI_READONLY);
	struct ubi_volume_info vi;

	if (IS_ERR(desc)) {
		pr_info("ubiblock: open fit %ld\n", PTR_ERR(desc));
		return;
	}
	ubi_get_volume_info(desc, &vi);
	ubi_close_volume(desc);
	pr_info("ubiblock: fit has no disk (remove %d)\n", ubiblock_remove(&vi));
}

static void ubiblock_image_small(void)
{
	struct block_device *bdev = ubiblock_image_open("/dev/ubiblock0_3", BLK_OPEN_READ);

	if (IS_ERR(bdev)) {
		pr_info("ubiblock: open ubiblock0_3 %ld\n", PTR_ERR(bdev));
		return;
	}
	pr_info("ubiblock: ubiblock0_3 has %llu sectors\n", (unsigned long long)get_capacity(bdev->disk));
	blkdev_put(bdev, nullptr);
}

static int __init ubiblock_image_run(void)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	if (!page)
		return -ENOMEM;
	ubiblock_image_root(page);
	ubiblock_image_blob(page);
	ubiblock_image_fit();
	ubiblock_image_small();
	__free_page(page);
	return 0;
}
late_initcall_sync(ubiblock_image_run);
