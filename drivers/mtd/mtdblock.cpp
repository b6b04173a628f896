// The caching MTD block driver: a 512-byte-sector disk "mtdblockN" on
// major 31 for every MTD device. Writes smaller than an eraseblock gather
// in a one-eraseblock cache that is erased and programmed back when
// another eraseblock is written, on flush and at the last close.
#include <zelvo/mtd/blktrans.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/blkdev.h>
#include <zelvo/init.h>
#include <zelvo/ratelimit.h>
#include <zelvo/vmalloc.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/minmax.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>

#include "mtdcore.h"

enum {
	STATE_EMPTY = 0,
	STATE_CLEAN = 1,
	STATE_DIRTY = 2,
};

struct mtdblk_dev {
	struct mtd_blktrans_dev mbd;
	int count;
	struct mutex cache_mutex;
	u8 *cache_data;
	unsigned long cache_offset;
	// 0 for devices that never erase: they are read and written directly.
	u32 cache_size;
	int cache_state;
};

#define MTDBLOCK_SECTOR 512

// NAND wears out under this driver's rewrites; the advice is given at most 10 times in 500 jiffies.
static DEFINE_RATELIMIT_STATE(mtdblock_nand_warnings, 500, 10);

static struct mtdblk_dev *mtdblk_of(struct mtd_blktrans_dev *mbd) { return container_of(mbd, struct mtdblk_dev, mbd); }

// Erases [pos, pos + len) and programs buf there.
static int erase_write(struct mtd_info *mtd, unsigned long pos, u32 len, const u8 *buf)
{
	struct erase_info erase = {pos, len, MTD_FAIL_ADDR_UNKNOWN};
	size_t retlen;
	int ret;

	ret = mtd_erase(mtd, &erase);
	if (ret) {
		pr_warn("mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
		return ret;
	}
	ret = mtd_write(mtd, (loff_t)pos, len, &retlen, buf);
	if (ret)
		return ret;
	return retlen == len ? 0 : -EIO;
}

static int write_cached_data(struct mtdblk_dev *mtdblk)
{
	int ret;

	if (mtdblk->cache_state != STATE_DIRTY)
		return 0;
	ret = erase_write(mtdblk->mbd.mtd, mtdblk->cache_offset, mtdblk->cache_size, mtdblk->cache_data);
	// A block that fails with an I/O error is bad: its data is not offered again.
	if (!ret || ret == -EIO)
		mtdblk->cache_state = STATE_EMPTY;
	return ret;
}

// A read of flash that counts corrected bitflips as success and a short read as -EIO.
static int mtdblock_read_flash(struct mtd_info *mtd, unsigned long pos, size_t len, u8 *buf)
{
	size_t retlen;
	int ret = mtd_read(mtd, (loff_t)pos, len, &retlen, buf);

	if (ret && ret != -EUCLEAN)
		return ret;
	return retlen == len ? 0 : -EIO;
}

static int do_cached_read(struct mtdblk_dev *mtdblk, unsigned long pos, size_t len, u8 *buf)
{
	struct mtd_info *mtd = mtdblk->mbd.mtd;
	u32 sect_size = mtdblk->cache_size;
	size_t retlen;
	int ret;

	if (!sect_size) {
		ret = mtd_read(mtd, (loff_t)pos, len, &retlen, buf);
		return ret == -EUCLEAN ? 0 : ret;
	}
	while (len > 0) {
		unsigned long sect_start = (pos / sect_size) * sect_size;
		size_t size = min((size_t)(sect_start + sect_size - pos), len);

		if (mtdblk->cache_state != STATE_EMPTY && mtdblk->cache_offset == sect_start) {
			memcpy(buf, mtdblk->cache_data + (pos - sect_start), size);
		} else {
			ret = mtdblock_read_flash(mtd, pos, size, buf);
			if (ret)
				return ret;
		}
		buf += size;
		pos += size;
		len -= size;
	}
	return 0;
}

static int do_cached_write(struct mtdblk_dev *mtdblk, unsigned long pos, size_t len, const u8 *buf)
{
	struct mtd_info *mtd = mtdblk->mbd.mtd;
	u32 sect_size = mtdblk->cache_size;
	size_t retlen;
	int ret;

	if (!sect_size)
		return mtd_write(mtd, (loff_t)pos, len, &retlen, buf);
	while (len > 0) {
		unsigned long sect_start = (pos / sect_size) * sect_size;
		unsigned long offset = pos - sect_start;
		size_t size = min((size_t)(sect_size - offset), len);

		if (size == sect_size) {
			// A whole eraseblock needs no cache.
			ret = erase_write(mtd, pos, sect_size, buf);
			if (ret)
				return ret;
		} else {
			if (mtdblk->cache_state == STATE_DIRTY && mtdblk->cache_offset != sect_start) {
				ret = write_cached_data(mtdblk);
				if (ret)
					return ret;
			}
			if (mtdblk->cache_state == STATE_EMPTY || mtdblk->cache_offset != sect_start) {
				mtdblk->cache_state = STATE_EMPTY;
				ret = mtdblock_read_flash(mtd, sect_start, sect_size, mtdblk->cache_data);
				if (ret)
					return ret;
				mtdblk->cache_offset = sect_start;
				mtdblk->cache_size = sect_size;
				mtdblk->cache_state = STATE_CLEAN;
			}
			memcpy(mtdblk->cache_data + offset, buf, size);
			mtdblk->cache_state = STATE_DIRTY;
		}
		buf += size;
		pos += size;
		len -= size;
	}
	return 0;
}

static int mtdblock_readsect(struct mtd_blktrans_dev *dev, unsigned long block, u8 *buf)
{
	return do_cached_read(mtdblk_of(dev), block * MTDBLOCK_SECTOR, MTDBLOCK_SECTOR, buf);
}

static int mtdblock_writesect(struct mtd_blktrans_dev *dev, unsigned long block, const u8 *buf)
{
	struct mtdblk_dev *mtdblk = mtdblk_of(dev);

	if (unlikely(!mtdblk->cache_data && mtdblk->cache_size)) {
		mtdblk->cache_data = (u8 *)vmalloc(mtdblk->mbd.mtd->erasesize);
		if (!mtdblk->cache_data)
			return -EINTR;
	}
	return do_cached_write(mtdblk, block * MTDBLOCK_SECTOR, MTDBLOCK_SECTOR, buf);
}

// The device's own buffers reach the flash.
static void mtdblock_sync(struct mtd_info *mtd)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (master->sync)
		master->sync(master);
}

static int mtdblock_open(struct mtd_blktrans_dev *mbd)
{
	struct mtdblk_dev *mtdblk = mtdblk_of(mbd);

	if (mtdblk->count) {
		mtdblk->count++;
		return 0;
	}
	if (mtd_type_nand(mbd->mtd) && __ratelimit(&mtdblock_nand_warnings))
		pr_warn("%s: MTD device '%s' is NAND, please consider using UBI block devices instead.\n",
			mbd->tr->name, mbd->mtd->name);
	mtdblk->count = 1;
	mutex_init(&mtdblk->cache_mutex);
	mtdblk->cache_state = STATE_EMPTY;
	if (!(mbd->mtd->flags & MTD_FLAG_NO_ERASE)) {
		mtdblk->cache_size = mbd->mtd->erasesize;
		mtdblk->cache_data = nullptr;
	}
	return 0;
}

static void mtdblock_release(struct mtd_blktrans_dev *mbd)
{
	struct mtdblk_dev *mtdblk = mtdblk_of(mbd);

	mutex_lock(&mtdblk->cache_mutex);
	write_cached_data(mtdblk);
	mutex_unlock(&mtdblk->cache_mutex);
	if (!--mtdblk->count) {
		// The disk's writers are gone: what the device buffers goes out.
		if (mbd->writable)
			mtdblock_sync(mbd->mtd);
		vfree(mtdblk->cache_data);
		mtdblk->cache_data = nullptr;
	}
}

static int mtdblock_flush(struct mtd_blktrans_dev *dev)
{
	struct mtdblk_dev *mtdblk = mtdblk_of(dev);
	int ret;

	mutex_lock(&mtdblk->cache_mutex);
	ret = write_cached_data(mtdblk);
	mutex_unlock(&mtdblk->cache_mutex);
	mtdblock_sync(dev->mtd);
	return ret;
}

static void mtdblock_add_mtd(struct mtd_blktrans_ops *tr, struct mtd_info *mtd)
{
	struct mtdblk_dev *dev = (struct mtdblk_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return;
	dev->mbd.mtd = mtd;
	dev->mbd.devnum = mtd->index;
	dev->mbd.size = (unsigned long)(mtd->size >> 9);
	dev->mbd.tr = tr;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		dev->mbd.readonly = 1;
	if (add_mtd_blktrans_dev(&dev->mbd))
		kfree(dev);
}

static void mtdblock_remove_dev(struct mtd_blktrans_dev *dev) { del_mtd_blktrans_dev(dev); }

static struct mtd_blktrans_ops mtdblock_tr = {
	.name = "mtdblock",
	.major = MTD_BLOCK_MAJOR,
	.part_bits = 0,
	.blksize = MTDBLOCK_SECTOR,
	.readsect = mtdblock_readsect,
	.writesect = mtdblock_writesect,
	.flush = mtdblock_flush,
	.open = mtdblock_open,
	.release = mtdblock_release,
	.add_mtd = mtdblock_add_mtd,
	.remove_dev = mtdblock_remove_dev,
};

int init_mtdblock(void) { return register_mtd_blktrans(&mtdblock_tr); }
// After the partition parsers and before the chip drivers register their flash.
device_initcall_at(init_mtdblock, 033);
