// Test image: the board's NOR flash through its MTD block devices. The
// "rootfs" partition split from the firmware image is read through its
// block device (31, N), which begins with the squashfs magic; a sector
// written through the "scratch" partition's block device stays in the
// driver's cache while the disk is open and is on the flash after the
// last close.
#include <zelvo/init.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mm.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/err.h>

#define SECTOR 512

// One page of sectors from sector on: 0 or the bio's error.
static int mtdblock_image_io(struct block_device *bdev, u32 op, sector_t sector, struct page *page)
{
	struct bio *bio = bio_alloc(bdev, 1, op, GFP_KERNEL);
	int ret;

	bio->cursor.sector = sector;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

static int mtdblock_image_number(const char *name)
{
	struct mtd_info *mtd = get_mtd_device_nm(name);
	int index;

	if (IS_ERR(mtd))
		return (int)PTR_ERR(mtd);
	index = mtd->index;
	put_mtd_device(mtd);
	return index;
}

static void mtdblock_image_rootfs(struct page *page)
{
	int n = mtdblock_image_number("rootfs");
	struct block_device *bdev;
	const char *magic = (const char *)page_address(page);
	int ret;

	if (n < 0) {
		pr_info("mtdblock: no rootfs partition (%d)\n", n);
		return;
	}
	bdev = blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, (unsigned int)n), BLK_OPEN_READ, nullptr, nullptr);
	if (IS_ERR(bdev)) {
		pr_info("mtdblock: open (31,%d) %ld\n", n, PTR_ERR(bdev));
		return;
	}
	ret = mtdblock_image_io(bdev, BIO_OP_READ, 0, page);
	if (ret)
		pr_info("mtdblock: read (31,%d) %d\n", n, ret);
	else
		pr_info("mtdblock: %s (31,%d) begins %c%c%c%c\n", bdev->disk->disk_name, n, magic[0], magic[1],
			magic[2], magic[3]);
	blkdev_put(bdev, nullptr);
}

// Whether the scratch partition's flash holds the pattern at offset.
static bool mtdblock_image_on_flash(int n, const u8 *pattern, loff_t offset)
{
	struct mtd_info *mtd = get_mtd_device(nullptr, n);
	u8 *buf = (u8 *)kmalloc(SECTOR, GFP_KERNEL);
	size_t retlen = 0;
	bool same = false;

	if (!IS_ERR(mtd) && buf && !mtd_read(mtd, offset, SECTOR, &retlen, buf) && retlen == SECTOR)
		same = !memcmp(buf, pattern, SECTOR);
	kfree(buf);
	if (!IS_ERR(mtd))
		put_mtd_device(mtd);
	return same;
}

static void mtdblock_image_scratch(struct page *page)
{
	int n = mtdblock_image_number("scratch");
	u8 *data = (u8 *)page_address(page);
	struct block_device *bdev;
	int ret;

	if (n < 0) {
		pr_info("mtdblock: no scratch partition (%d)\n", n);
		return;
	}
	bdev = blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, (unsigned int)n), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr,
				 nullptr);
	if (IS_ERR(bdev)) {
		pr_info("mtdblock: open (31,%d) %ld\n", n, PTR_ERR(bdev));
		return;
	}
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		data[i] = (u8)(i * 5 + 1);
	// Sectors 8 to 15: the second 4 KiB of the partition's first eraseblock.
	ret = mtdblock_image_io(bdev, BIO_OP_WRITE, 8, page);
	if (ret)
		pr_info("mtdblock: write (31,%d) %d\n", n, ret);
	pr_info("mtdblock: while open the flash %s\n",
		mtdblock_image_on_flash(n, data, 8 * SECTOR) ? "has the sectors" : "waits for the cache");
	blkdev_put(bdev, nullptr);
	pr_info("mtdblock: after the last close the flash %s\n",
		mtdblock_image_on_flash(n, data, 8 * SECTOR) && mtdblock_image_on_flash(n, data + 7 * SECTOR, 15 * SECTOR)
			? "has the sectors"
			: "lacks the sectors");
}

static int mtdblock_image_check(void)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	if (!page)
		return -ENOMEM;
	mtdblock_image_rootfs(page);
	mtdblock_image_scratch(page);
	__free_page(page);
	return 0;
}
late_initcall(mtdblock_image_check);
