// Test image: direct I/O through both engines on a RAM disk.
// A late start-up call adds the 1 MiB disk "dio0" (its sectors preset
// with a pattern) and lays a test file flat over its device node's inode:
// file block n is device block n, the file as large as the disk. With
// 4096-byte blocks on 512-byte sectors, a 512-byte direct write at 1024
// goes in 512-byte I/O blocks; a direct read of the first 4096 bytes must
// then show the pattern around the written bytes. The extent-mapped engine
// does the same at 2048, the file one mapped extent.
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/iomap.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/vmalloc.h>

#define DIO_DISK_SECTORS 2048

static u8 *dio_disk_data;
static struct block_device *dio_disk_bdev;

static u8 dio_pattern(unsigned long i) { return (u8)(i * 11 + (i >> 9)); }

static void dio_disk_submit(struct bio *bio)
{
	u64 pos = bio->cursor.sector << SECTOR_SHIFT;

	for (unsigned int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bio->vecs[i];
		u8 *mem = (u8 *)page_address(bv->bv_page) + bv->bv_offset;

		if (bio_op(bio) == BIO_OP_READ)
			memcpy(mem, dio_disk_data + pos, bv->bv_len);
		else if (bio_op(bio) == BIO_OP_WRITE)
			memcpy(dio_disk_data + pos, mem, bv->bv_len);
		pos += bv->bv_len;
	}
	bio->status = BLK_STATUS_OK;
	bio_endio(bio);
}

static const struct block_device_operations dio_disk_ops = {
	.submit_bio = dio_disk_submit,
};

// The flat layout: every block is mapped where it lies, as far as the disk goes.
static int dio_flat_map(struct inode *inode, u64 block, struct buffer_head *bh, int create)
{
	(void)create;
	u64 blocks = (u64)inode->i_size >> inode->i_block_bits;
	if (block >= blocks)
		return 0;
	u64 want = bh->b_size >> inode->i_block_bits;
	if (want > blocks - block)
		want = blocks - block;
	bh->b_blockdev = dio_disk_bdev;
	bh->b_blocknr = block;
	bh->b_size = (u32)(want << inode->i_block_bits);
	buffer_set(bh, BUFFER_MAPPED);
	return 0;
}

// One direct request of len bytes at pos to or from buf: what the engine returns.
static ssize_t dio_legacy_io(struct file *file, bool write, loff_t pos, void *buf, size_t len)
{
	struct kiocb iocb = {};
	struct kvec vec = { buf, len };
	struct iov_iter iter;

	iocb.ki_filp = file;
	iocb.ki_pos = pos;
	iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &vec, 1, len);
	return __blockdev_direct_IO(&iocb, file->f_mapping->host, dio_disk_bdev, &iter, dio_flat_map, nullptr, 0);
}

// The flat layout as one extent from the position to the end of the file.
static int dio_flat_begin(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
			  struct iomap *srcmap)
{
	(void)length, (void)flags, (void)srcmap;
	if (pos >= inode->i_size)
		return -EIO;
	iomap->bdev = dio_disk_bdev;
	iomap->offset = pos;
	iomap->length = (u64)(inode->i_size - pos);
	iomap->address = (u64)pos;
	iomap->type = IOMAP_MAPPED;
	return 0;
}

static const struct iomap_ops dio_flat_ops = { .iomap_begin = dio_flat_begin, .iomap_end = nullptr };

static ssize_t dio_iomap_io(struct file *file, bool write, loff_t pos, void *buf, size_t len)
{
	struct kiocb iocb = {};
	struct kvec vec = { buf, len };
	struct iov_iter iter;

	iocb.ki_filp = file;
	iocb.ki_pos = pos;
	iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &vec, 1, len);
	return iomap_dio_rw(&iocb, &iter, &dio_flat_ops, nullptr, 0, nullptr, 0);
}

typedef ssize_t (*dio_io_fn)(struct file *file, bool write, loff_t pos, void *buf, size_t len);

// 512 bytes of v written at pos, then the first page read: the write inside the pattern.
static const char *dio_check(dio_io_fn io, struct file *file, u8 *buf, loff_t pos, u8 v)
{
	memset(buf, v, 512);
	if (io(file, true, pos, buf, 512) != 512)
		return "write";
	memset(buf, 0, PAGE_SIZE);
	if (io(file, false, 0, buf, PAGE_SIZE) != PAGE_SIZE)
		return "read";
	for (unsigned long i = 0; i < PAGE_SIZE; i++) {
		u8 want = dio_pattern(i);
		if (i >= 1024 && i < 1536)
			want = 0x5c;
		if (i >= (unsigned long)pos && i < (unsigned long)pos + 512)
			want = v;
		if (buf[i] != want)
			return "data";
	}
	return nullptr;
}

static int dio_image_start(void)
{
	int major = __register_blkdev(0, "dio", nullptr);
	struct gendisk *disk = major < 0 ? nullptr : blk_alloc_disk(NUMA_NO_NODE);
	dio_disk_data = (u8 *)vzalloc((unsigned long)DIO_DISK_SECTORS << SECTOR_SHIFT);
	u8 *buf = (u8 *)__get_free_page(GFP_KERNEL);
	if (!disk || !dio_disk_data || !buf) {
		pr_info("dio: no disk\n");
		return 0;
	}
	for (unsigned long i = 0; i < (unsigned long)DIO_DISK_SECTORS << SECTOR_SHIFT; i++)
		dio_disk_data[i] = dio_pattern(i);
	disk->major = major;
	disk->minors = 1;
	strscpy(disk->disk_name, "dio0", sizeof(disk->disk_name));
	disk->disk_ops = &dio_disk_ops;
	set_capacity(disk, DIO_DISK_SECTORS);
	if (device_add_disk(nullptr, disk, nullptr)) {
		pr_info("dio: add failed\n");
		return 0;
	}
	dio_disk_bdev = disk->disk_bdev;

	// The test file: the device node's inode, with 4096-byte blocks.
	struct inode *inode = dio_disk_bdev->inode;
	struct file file = {};
	file.f_mapping = inode->i_map;
	file.f_inode = inode;
	inode->i_block_bits = 12;
	inode->i_size = (loff_t)DIO_DISK_SECTORS << SECTOR_SHIFT;
	const char *failed = dio_check(dio_legacy_io, &file, buf, 1024, 0x5c);
	if (failed)
		pr_info("dio: legacy %s failed\n", failed);
	else
		pr_info("dio: legacy ok\n");
	failed = dio_check(dio_iomap_io, &file, buf, 2048, 0x6d);
	if (failed)
		pr_info("dio: iomap %s failed\n", failed);
	else
		pr_info("dio: iomap ok\n");
	free_page((unsigned long)buf);
	return 0;
}
late_initcall(dio_image_start);
