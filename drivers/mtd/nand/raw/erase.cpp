// Erase, bad-block markers, locking and power states of raw NAND chips, the
// panic-time write, the generic device operations and the distance-3 page
// pairing some multi-level-cell chips need.
#define pr_fmt(fmt) "nand: " fmt

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

/* ---- Markers ---- */

static int nand_last_bbm_page(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	return (int)(((mtd->erasesize - mtd->writesize) >> chip->page_shift) & chip->pagemask);
}

int nand_bbm_get_next_page(struct nand_chip *chip, int page)
{
	int last = nand_last_bbm_page(chip);

	if (!page && !(chip->options & (NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE | NAND_BBM_LASTPAGE)))
		return 0;
	if (!page && (chip->options & NAND_BBM_FIRSTPAGE))
		return 0;
	if (page <= 1 && (chip->options & NAND_BBM_SECONDPAGE))
		return 1;
	if (page <= last && (chip->options & NAND_BBM_LASTPAGE))
		return last;
	return -EINVAL;
}

int nand_isbad_bbm(struct nand_chip *chip, loff_t ofs)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	if (chip->options & NAND_NO_BBM_QUIRK)
		return 0;
	if (nand_range_secured(chip, (u64)ofs, mtd->erasesize))
		return -EIO;
	if (mtd_check_expert_analysis_mode())
		return 0;
	if (chip->legacy.block_bad)
		return chip->legacy.block_bad(chip, ofs);

	int first = (int)(((u64)ofs >> chip->page_shift) & chip->pagemask);
	for (int page = nand_bbm_get_next_page(chip, 0); page >= 0; page = nand_bbm_get_next_page(chip, page + 1)) {
		int ret = chip->ecc.read_oob(chip, first + page);
		if (ret < 0)
			return ret;
		u8 bad = chip->oob_poi[chip->badblockpos];
		if (chip->badblockbits == 8 ? bad != 0xff : (u32)__sw_hweight8(bad) < chip->badblockbits)
			return 1;
	}
	return 0;
}

int nand_markbad_bbm(struct nand_chip *chip, loff_t ofs)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u8 zeros[2] = {0, 0};
	struct mtd_oob_ops ops = {};
	int res = 0;

	if (chip->legacy.block_markbad)
		return chip->legacy.block_markbad(chip, ofs);

	ops.datbuf = nullptr;
	ops.oobbuf = zeros;
	ops.mode = MTD_OOB_MODE_PLACE;
	if (chip->options & NAND_BUSWIDTH_16) {
		ops.ooboffs = chip->badblockpos & ~1u;
		ops.len = ops.ooblen = 2;
	} else {
		ops.ooboffs = chip->badblockpos;
		ops.len = ops.ooblen = 1;
	}
	for (int page = nand_bbm_get_next_page(chip, 0); page >= 0; page = nand_bbm_get_next_page(chip, page + 1)) {
		int ret = nand_write_oob_unlocked(chip, (u64)ofs + (u64)page * mtd->writesize, &ops);
		if (!res)
			res = ret;
	}
	return res;
}
EXPORT_SYMBOL_GPL(nand_markbad_bbm);

static int nand_block_checkbad(struct nand_chip *chip, loff_t ofs, int allowbbt)
{
	if (chip->bbt)
		return nand_isbad_bbt(chip, ofs, allowbbt);
	return nand_isbad_bbm(chip, ofs);
}

/* ---- Erase ---- */

int nand_erase_nand(struct nand_chip *chip, struct erase_info *instr, int allowbbt)
{
	u64 bsize = 1ull << chip->phys_erase_shift;
	int ret = 0;

	if ((instr->addr & (bsize - 1)) || (instr->len & (bsize - 1)))
		return -EINVAL;
	if (nand_range_secured(chip, instr->addr, instr->len))
		return -EIO;

	nand_get_device(chip);
	u64 page = instr->addr >> chip->page_shift;
	unsigned int chipnr = (unsigned int)(instr->addr >> chip->chip_shift);
	u64 pages_per_block = 1ull << (chip->phys_erase_shift - chip->page_shift);
	u64 len = instr->len;

	nand_select_target(chip, chipnr);
	if (nand_chip_write_protected(chip)) {
		ret = -EIO;
		goto out;
	}
	while (len) {
		loff_t ofs = (loff_t)(page << chip->page_shift);

		if (nand_block_checkbad(chip, ofs, allowbbt)) {
			pr_warn("%s: attempt to erase a bad block at 0x%08llx\n", "nand_erase_nand", (unsigned long long)ofs);
			ret = -EIO;
			goto out;
		}
		if (chip->pagecache.page >= 0 && (u64)chip->pagecache.page >= page &&
		    (u64)chip->pagecache.page < page + pages_per_block)
			nand_invalidate_page_cache(chip);

		ret = nand_erase_op(chip, (unsigned int)(((u32)page & chip->pagemask) >>
							   (chip->phys_erase_shift - chip->page_shift)));
		if (ret) {
			instr->fail_addr = (u64)ofs;
			goto out;
		}
		len -= bsize;
		page += pages_per_block;
		if (len && !((u32)page & chip->pagemask)) {
			chipnr++;
			nand_deselect_target(chip);
			nand_select_target(chip, chipnr);
		}
	}
out:
	nand_deselect_target(chip);
	nand_release_device(chip);
	return ret;
}
EXPORT_SYMBOL(nand_erase_nand);

static int nand_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	return nand_erase_nand(mtd_to_nand(mtd), instr, 0);
}

/* ---- Bad-block queries and marking ---- */

static int nand_block_isbad(struct mtd_info *mtd, loff_t offs)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	nand_get_device(chip);
	nand_select_target(chip, (unsigned int)((u64)offs >> chip->chip_shift));
	int ret = nand_block_checkbad(chip, offs, 0);
	nand_deselect_target(chip);
	nand_release_device(chip);
	return ret;
}

static int nand_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	struct nand_chip *chip = mtd_to_nand(mtd);
	int ret = nand_block_isbad(mtd, ofs);
	int res = 0;

	if (ret)
		return ret > 0 ? 0 : ret;

	if (!(chip->bbt_options & NAND_BBT_NO_OOB_BBM)) {
		struct erase_info einfo = {};

		// A failing block may still take its marker best when freshly erased.
		einfo.addr = (u64)ofs;
		einfo.len = 1ull << chip->phys_erase_shift;
		(void)nand_erase_nand(chip, &einfo, 0);

		nand_get_device(chip);
		res = nand_markbad_bbm(chip, ofs);
		nand_release_device(chip);
	}
	if (chip->bbt) {
		ret = nand_markbad_bbt(chip, ofs);
		if (!res)
			res = ret;
	}
	if (!res)
		mtd->ecc_stats.badblocks++;
	return res;
}

static int nand_block_isreserved(struct mtd_info *mtd, loff_t ofs)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	if (!chip->bbt)
		return 0;
	return nand_isreserved_bbt(chip, ofs);
}

/* ---- Locking, sync and power states ---- */

static int nand_lock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	if (!chip->ops.lock_area)
		return -ENOTSUPP;
	return chip->ops.lock_area(chip, ofs, len);
}

static int nand_unlock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	if (!chip->ops.unlock_area)
		return -ENOTSUPP;
	return chip->ops.unlock_area(chip, ofs, len);
}

static void nand_sync(struct mtd_info *mtd)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	nand_get_device(chip);
	nand_release_device(chip);
}

// Only the chip lock: a suspended chip stops new requests before they reach the controller.
static int nand_suspend(struct mtd_info *mtd)
{
	struct nand_chip *chip = mtd_to_nand(mtd);
	int ret = 0;

	mutex_lock(&chip->lock);
	if (chip->ops.suspend)
		ret = chip->ops.suspend(chip);
	if (!ret)
		chip->suspended = 1;
	mutex_unlock(&chip->lock);
	return ret;
}

static void nand_resume(struct mtd_info *mtd)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	mutex_lock(&chip->lock);
	if (chip->suspended) {
		if (chip->ops.resume)
			chip->ops.resume(chip);
		chip->suspended = 0;
	} else {
		pr_err("%s called for a chip which is not in suspended state\n", "nand_resume");
	}
	mutex_unlock(&chip->lock);
	wake_up_all(&chip->resume_wq);
}

static void nand_reboot(struct mtd_info *mtd) { (void)nand_suspend(mtd); }

/* ---- Panic-time write ---- */

void panic_nand_wait(struct nand_chip *chip, unsigned long timeo)
{
	for (unsigned long i = 0; i < timeo; i++) {
		if (chip->legacy.dev_ready) {
			if (chip->legacy.dev_ready(chip))
				return;
		} else {
			u8 status;

			if (nand_read_data_op(chip, &status, 1, true, false))
				return;
			if (status & NAND_STATUS_READY)
				return;
		}
		mdelay(1);
	}
}

static int nand_panic_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	nand_select_target(chip, (unsigned int)((u64)to >> chip->chip_shift));
	panic_nand_wait(chip, 400);
	return nand_write_in_place(chip, (u64)to, len, retlen, buf);
}

void nand_wire_mtd_ops(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	mtd->erase = nand_erase;
	mtd->read_oob = nand_read_oob;
	mtd->write_oob = nand_write_oob;
	mtd->panic_write = nand_panic_write;
	mtd->sync = nand_sync;
	mtd->lock = nand_lock;
	mtd->unlock = nand_unlock;
	mtd->suspend = nand_suspend;
	mtd->resume = nand_resume;
	mtd->reboot = nand_reboot;
	mtd->block_isreserved = nand_block_isreserved;
	mtd->block_isbad = nand_block_isbad;
	mtd->block_markbad = nand_block_markbad;
	mtd->max_bad_blocks = nanddev_mtd_max_bad_blocks;
}

/* ---- Generic device operations ---- */

static int rawnand_erase(struct nand_device *nand, const struct nand_pos *pos)
{
	struct nand_chip *chip = (struct nand_chip *)nand;
	unsigned int block = nand_pos_to_row(nand, pos) >> nand->rowconv.eraseblock_addr_shift;

	nand_select_target(chip, pos->target);
	int ret = nand_erase_op(chip, block);
	nand_deselect_target(chip);
	return ret;
}

static int rawnand_markbad(struct nand_device *nand, const struct nand_pos *pos)
{
	return nand_markbad_bbm((struct nand_chip *)nand, (loff_t)nand_pos_to_offset(nand, pos));
}

static bool rawnand_isbad(struct nand_device *nand, const struct nand_pos *pos)
{
	struct nand_chip *chip = (struct nand_chip *)nand;

	nand_select_target(chip, pos->target);
	int ret = nand_isbad_bbm(chip, (loff_t)nand_pos_to_offset(nand, pos));
	nand_deselect_target(chip);
	return ret != 0;
}

const struct nand_ops rawnand_device_ops = {
	.erase = rawnand_erase,
	.markbad = rawnand_markbad,
	.isbad = rawnand_isbad,
};

/* ---- Distance-3 pairing ---- */

static int dist3_pages_per_block(struct mtd_info *mtd) { return (int)(mtd->erasesize / mtd->writesize); }

static int nand_pairing_dist3_get_info(struct mtd_info *mtd, int page, struct mtd_pairing_info *info)
{
	int last = dist3_pages_per_block(mtd) - 1;

	if (!page || (page & 1)) {
		info->group = 0;
		info->pair = (page + 1) / 2;
	} else {
		int dist = page == last ? 2 : 3;

		info->group = 1;
		info->pair = (page + 1 - dist) / 2;
	}
	return 0;
}

static int nand_pairing_dist3_get_wunit(struct mtd_info *mtd, const struct mtd_pairing_info *info)
{
	int pages = dist3_pages_per_block(mtd);
	int lastpair = (pages - 1) / 2;
	int page;

	if (info->pair < 0)
		return -EINVAL;
	if (!info->group) {
		page = info->pair ? 2 * info->pair - 1 : 0;
	} else if (!info->pair) {
		// Page 2 is the only one of group 1 with pair 0.
		page = 2;
	} else {
		page = 2 * info->pair + (info->pair == lastpair ? 2 : 3) - 1;
	}
	if (page >= pages)
		return -EINVAL;
	return page;
}

const struct mtd_pairing_scheme dist3_pairing_scheme = {
	.ngroups = 2,
	.get_info = nand_pairing_dist3_get_info,
	.get_wunit = nand_pairing_dist3_get_wunit,
};
