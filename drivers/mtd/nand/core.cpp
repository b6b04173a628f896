// The generic NAND device: geometry checked and turned into row-address
// shifts, byte offsets converted to positions and back, the RAM cache of
// eraseblock states, and the bad-block and erase routines that flavours
// with their own nand_ops plug into their mtd_info.
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

// The quotient of *n by d into *n and the remainder returned; a 64-by-32
// division only while the dividend's upper half is non-zero.
static u32 nand_div_rem(u64 *n, u32 d)
{
	u32 rem;

	if (*n >> 32) {
		*n = div_u64_rem_32(*n, d, &rem);
		return rem;
	}
	u32 lo = (u32)*n;
	*n = lo / d;
	return lo % d;
}

void nand_offset_to_pos(const struct nand_device *nand, u64 offs, struct nand_pos *pos)
{
	const struct nand_memory_organization *m = &nand->memorg;
	u64 n = offs;

	// The byte within the page is dropped.
	nand_div_rem(&n, m->pagesize);
	pos->page = nand_div_rem(&n, m->pages_per_eraseblock);
	pos->eraseblock = nand_div_rem(&n, m->eraseblocks_per_lun);
	pos->plane = pos->eraseblock % m->planes_per_lun;
	pos->lun = nand_div_rem(&n, m->luns_per_target);
	pos->target = (u32)n;
}

u64 nand_pos_to_offset(const struct nand_device *nand, const struct nand_pos *pos)
{
	const struct nand_memory_organization *m = &nand->memorg;
	u32 npages = ((pos->target * m->luns_per_target + pos->lun) * m->eraseblocks_per_lun + pos->eraseblock) *
			     m->pages_per_eraseblock +
		     pos->page;

	return (u64)npages * m->pagesize;
}

int nand_pos_compare(const struct nand_pos *a, const struct nand_pos *b)
{
	if (a->target != b->target)
		return a->target < b->target ? -1 : 1;
	if (a->lun != b->lun)
		return a->lun < b->lun ? -1 : 1;
	if (a->eraseblock != b->eraseblock)
		return a->eraseblock < b->eraseblock ? -1 : 1;
	if (a->page != b->page)
		return a->page < b->page ? -1 : 1;
	return 0;
}

void nand_pos_step_lun(const struct nand_device *nand, struct nand_pos *pos)
{
	if (pos->lun < nand->memorg.luns_per_target - 1) {
		pos->lun++;
	} else {
		pos->target++;
		pos->lun = 0;
	}
	pos->eraseblock = 0;
	pos->page = 0;
	pos->plane = 0;
}

void nand_pos_step_eraseblock(const struct nand_device *nand, struct nand_pos *pos)
{
	if (pos->eraseblock < nand->memorg.eraseblocks_per_lun - 1) {
		pos->eraseblock++;
		pos->page = 0;
		pos->plane = pos->eraseblock % nand->memorg.planes_per_lun;
		return;
	}
	nand_pos_step_lun(nand, pos);
}

// ---- The block-state cache: 3 bits per eraseblock, entries may straddle words ----

int nanddev_bbt_init(struct nand_device *nand)
{
	u64 nbits = (u64)nanddev_eraseblock_count(nand) * NAND_BBT_ENTRY_BITS;

	// A bit count past 32 bits would allocate less than the entries address.
	if (nbits > 0xffffffffull)
		return -ENOMEM;
	nand->bbt = bitmap_zalloc((unsigned int)nbits, GFP_KERNEL);
	return nand->bbt ? 0 : -ENOMEM;
}

void nanddev_bbt_cleanup(struct nand_device *nand)
{
	bitmap_free(nand->bbt);
	nand->bbt = nullptr;
}

int nanddev_bbt_update(struct nand_device *nand)
{
	// The cache lives in RAM only; nothing is written back to flash.
	return 0;
}

int nanddev_bbt_get_block_status(const struct nand_device *nand, unsigned int entry)
{
	if (entry >= nanddev_eraseblock_count(nand))
		return -ERANGE;
	unsigned int bit = entry * NAND_BBT_ENTRY_BITS;
	unsigned int word = bit / 32, shift = bit % 32;
	u32 val = (u32)nand->bbt[word] >> shift;

	if (shift + NAND_BBT_ENTRY_BITS > 32)
		val |= (u32)nand->bbt[word + 1] << (32 - shift);
	return (int)(val & ((1u << NAND_BBT_ENTRY_BITS) - 1));
}

int nanddev_bbt_set_block_status(struct nand_device *nand, unsigned int entry, unsigned int status)
{
	if (entry >= nanddev_eraseblock_count(nand))
		return -ERANGE;
	const u32 mask = (1u << NAND_BBT_ENTRY_BITS) - 1;
	unsigned int bit = entry * NAND_BBT_ENTRY_BITS;
	unsigned int word = bit / 32, shift = bit % 32;

	status &= mask;
	nand->bbt[word] = (nand->bbt[word] & ~(unsigned long)(mask << shift)) | (unsigned long)(status << shift);
	if (shift + NAND_BBT_ENTRY_BITS > 32) {
		unsigned int high = 32 - shift;
		nand->bbt[word + 1] =
			(nand->bbt[word + 1] & ~(unsigned long)(mask >> high)) | (unsigned long)(status >> high);
	}
	return 0;
}

// ---- Set-up ----

int nanddev_init(struct nand_device *nand, const struct nand_ops *ops, struct module *owner)
{
	if (!nand || !ops || !ops->erase || !ops->markbad || !ops->isbad)
		return -EINVAL;
	struct nand_memory_organization *m = &nand->memorg;
	if (!m->bits_per_cell || !m->pagesize || !m->pages_per_eraseblock || !m->eraseblocks_per_lun ||
	    !m->planes_per_lun || !m->luns_per_target || !m->ntargets)
		return -EINVAL;

	nand->ops = ops;
	nand->rowconv.eraseblock_addr_shift = (u32)fls(m->pages_per_eraseblock - 1);
	nand->rowconv.lun_addr_shift = (u32)fls(m->eraseblocks_per_lun - 1) + nand->rowconv.eraseblock_addr_shift;

	struct mtd_info *mtd = &nand->mtd;
	mtd->type = m->bits_per_cell == 1 ? MTD_TYPE_NAND : MTD_TYPE_MLC_NAND;
	mtd->flags = MTD_FLAG_WRITEABLE;
	mtd->erasesize = m->pagesize * m->pages_per_eraseblock;
	mtd->writesize = m->pagesize;
	mtd->writebufsize = m->pagesize;
	mtd->oobsize = m->oobsize;
	mtd->owner = owner;
	mtd->size = (u64)m->ntargets * m->luns_per_target * m->eraseblocks_per_lun * m->pages_per_eraseblock *
		    m->pagesize;

	return nanddev_bbt_init(nand);
}

void nanddev_cleanup(struct nand_device *nand)
{
	if (nand->bbt)
		nanddev_bbt_cleanup(nand);
}

// ---- Bad blocks ----

bool nanddev_isbad(struct nand_device *nand, const struct nand_pos *pos)
{
	if (mtd_check_expert_analysis_mode())
		return false;
	if (!nand->bbt)
		return nand->ops->isbad(nand, pos);

	unsigned int entry = nand_pos_bbt_entry(nand, pos);
	int status = nanddev_bbt_get_block_status(nand, entry);

	if (status == NAND_BBT_BLOCK_STATUS_UNKNOWN) {
		bool bad = nand->ops->isbad(nand, pos);

		nanddev_bbt_set_block_status(nand, entry, bad ? NAND_BBT_BLOCK_FACTORY_BAD : NAND_BBT_BLOCK_GOOD);
		return bad;
	}
	return status == NAND_BBT_BLOCK_WORN || status == NAND_BBT_BLOCK_FACTORY_BAD;
}
EXPORT_SYMBOL(nanddev_isbad);

int nanddev_markbad(struct nand_device *nand, const struct nand_pos *pos)
{
	struct mtd_info *mtd = &nand->mtd;

	if (nanddev_isbad(nand, pos))
		return 0;

	int ret = nand->ops->markbad(nand, pos);
	if (ret)
		pr_warn("nand: failed to write BBM to block @%llx (err = %d)\n",
			(unsigned long long)nand_pos_to_offset(nand, pos), ret);

	if (!nand->bbt) {
		if (!ret)
			mtd->ecc_stats.badblocks++;
		return ret;
	}

	// With a cache the block is worn from now on, whether or not the marker reached the flash.
	ret = nanddev_bbt_set_block_status(nand, nand_pos_bbt_entry(nand, pos), NAND_BBT_BLOCK_WORN);
	if (ret)
		return ret;
	ret = nanddev_bbt_update(nand);
	if (ret)
		return ret;
	mtd->ecc_stats.badblocks++;
	return 0;
}
EXPORT_SYMBOL(nanddev_markbad);

bool nanddev_isreserved(struct nand_device *nand, const struct nand_pos *pos)
{
	if (!nand->bbt)
		return false;
	return nanddev_bbt_get_block_status(nand, nand_pos_bbt_entry(nand, pos)) == NAND_BBT_BLOCK_RESERVED;
}
EXPORT_SYMBOL(nanddev_isreserved);

// ---- mtd_info operations ----

int nanddev_mtd_erase(struct mtd_info *mtd, struct erase_info *einfo)
{
	struct nand_device *nand = nanddev_of_mtd(mtd);
	struct nand_pos pos, last;

	nand_offset_to_pos(nand, einfo->addr, &pos);
	nand_offset_to_pos(nand, einfo->addr + einfo->len - 1, &last);
	while (nand_pos_compare(&pos, &last) <= 0) {
		if (nanddev_isbad(nand, &pos) || nanddev_isreserved(nand, &pos)) {
			u64 offs = nand_pos_to_offset(nand, &pos);

			pr_warn("nand: attempt to erase a bad/reserved block @%llx\n", (unsigned long long)offs);
			einfo->fail_addr = offs;
			return -EIO;
		}
		int ret = nand->ops->erase(nand, &pos);
		if (ret) {
			einfo->fail_addr = nand_pos_to_offset(nand, &pos);
			return ret;
		}
		nand_pos_step_eraseblock(nand, &pos);
	}
	return 0;
}
EXPORT_SYMBOL(nanddev_mtd_erase);

int nanddev_mtd_max_bad_blocks(struct mtd_info *mtd, loff_t offs, size_t len)
{
	struct nand_device *nand = nanddev_of_mtd(mtd);
	struct nand_pos pos, end;
	unsigned int max_bb = 0;

	if (!nand->memorg.max_bad_eraseblocks_per_lun)
		return -ENOTSUPP;

	/*
	 * The end position drops the byte within its page: round the end up to
	 * a whole page, so that a range ending inside the first page of a LUN
	 * counts that LUN too.
	 */
	u64 last = (u64)offs + len + nand->memorg.pagesize - 1;
	nand_offset_to_pos(nand, (u64)offs, &pos);
	nand_offset_to_pos(nand, last - last % nand->memorg.pagesize, &end);
	for (; nand_pos_compare(&pos, &end) < 0; nand_pos_step_lun(nand, &pos))
		max_bb += nand->memorg.max_bad_eraseblocks_per_lun;
	return (int)max_bb;
}
EXPORT_SYMBOL(nanddev_mtd_max_bad_blocks);
