/*
 * Block protection through the status register's BP bits: a contiguous
 * range at the top (or, with a top/bottom bit, the bottom) of the array
 * whose length doubles with each BP step. MTD lock, unlock and
 * is-locked requests are mapped onto those bits here.
 */
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>

#define SR_BP_SHIFT 2
#define SR_BP3_BIT6 0x40
#define SR_TB_BIT5 0x20
#define SR_TB_BIT6 0x40
#define SR_SRWD 0x80

static u8 spi_nor_bp_mask(const struct spi_nor *nor)
{
	if (nor->flags & SNOR_F_HAS_SR_BP3_BIT6)
		return 0x5c;
	if (nor->flags & SNOR_F_HAS_4BIT_BP)
		return 0x3c;
	return 0x1c;
}

static u8 spi_nor_tb_mask(const struct spi_nor *nor)
{
	return (nor->flags & SNOR_F_HAS_SR_TB_BIT6) ? SR_TB_BIT6 : SR_TB_BIT5;
}

static unsigned int spi_nor_ilog2(u64 v) { return v ? 63 - (unsigned int)__builtin_clzll(v) : 0; }

u64 spi_nor_min_prot_len(const struct spi_nor *nor)
{
	unsigned int bp_slots = (1u << __builtin_popcount(spi_nor_bp_mask(nor))) - 2;
	unsigned int needed = spi_nor_ilog2(nor->part->n_sectors);
	u64 sector = nor->part->sector_size;

	return needed > bp_slots ? sector << (needed - bp_slots) : sector;
}

/* The BP value of a status byte, bit 6 standing for BP bit 3 where it is one. */
static unsigned int spi_nor_bp_value(const struct spi_nor *nor, u8 sr)
{
	u8 mask = spi_nor_bp_mask(nor);
	u8 bp = sr & mask;

	if ((nor->flags & SNOR_F_HAS_SR_BP3_BIT6) && (bp & SR_BP3_BIT6))
		bp = (u8)((bp & ~SR_BP3_BIT6) | 0x20);
	return bp >> SR_BP_SHIFT;
}

void spi_nor_locked_range(const struct spi_nor *nor, u8 sr, u64 *ofs, u64 *len)
{
	unsigned int bp = spi_nor_bp_value(nor, sr);
	u64 size = nor->params->size;

	if (!bp) {
		*ofs = 0;
		*len = 0;
		return;
	}
	// Shift in two steps so that a large BP value saturates instead of overflowing.
	u64 l = spi_nor_min_prot_len(nor);
	for (unsigned int i = 1; i < bp && l < size; i++)
		l <<= 1;
	*len = l > size ? size : l;
	*ofs = ((nor->flags & SNOR_F_HAS_SR_TB) && (sr & spi_nor_tb_mask(nor))) ? 0 : size - *len;
}

static bool spi_nor_range_locked(const struct spi_nor *nor, u64 ofs, u64 len, u8 sr)
{
	u64 lofs, llen;

	if (!len)
		return true;
	spi_nor_locked_range(nor, sr, &lofs, &llen);
	return ofs >= lofs && ofs + len <= lofs + llen;
}

static bool spi_nor_range_unlocked(const struct spi_nor *nor, u64 ofs, u64 len, u8 sr)
{
	u64 lofs, llen;

	if (!len)
		return true;
	spi_nor_locked_range(nor, sr, &lofs, &llen);
	return ofs >= lofs + llen || ofs + len <= lofs;
}

/* BP bits for a protected length that is neither 0 nor the whole chip; 0 when none fits. */
static int spi_nor_bp_bits(const struct spi_nor *nor, u64 len, u8 *bits)
{
	u8 mask = spi_nor_bp_mask(nor);
	int pow = (int)spi_nor_ilog2(len) - (int)spi_nor_ilog2(spi_nor_min_prot_len(nor)) + 1;
	unsigned int val;

	if (pow < 0)
		return -EINVAL;
	val = (unsigned int)pow << SR_BP_SHIFT;
	if ((nor->flags & SNOR_F_HAS_SR_BP3_BIT6) && (val & 0x20))
		val = (val & ~0x20u) | SR_BP3_BIT6;
	if (val & ~(unsigned int)mask)
		return -EINVAL;
	*bits = (u8)val;
	return 0;
}

/* Writes a new status byte unless it is the old one or goes the wrong way. */
static int spi_nor_sr_update(struct spi_nor *nor, u8 old, u8 next, bool wrong_way)
{
	if (next == old)
		return 0;
	if (wrong_way)
		return -EINVAL;
	return spi_nor_write_sr_and_check(nor, next);
}

static int spi_nor_sr_lock(struct spi_nor *nor, loff_t lofs, u64 len)
{
	u64 ofs = (u64)lofs, size = nor->params->size;
	u8 mask = spi_nor_bp_mask(nor), tb = spi_nor_tb_mask(nor);
	bool can_top, can_bottom, use_top;
	u64 lock_len;
	u8 old, val, next;
	int ret;

	ret = spi_nor_read_sr(nor, nor->bounce_buf);
	old = nor->bounce_buf[0];
	if (ret || !len)
		return ret;
	if (spi_nor_range_locked(nor, ofs, len, old))
		return 0;
	can_bottom = (nor->flags & SNOR_F_HAS_SR_TB) && (!ofs || spi_nor_range_locked(nor, 0, ofs, old));
	can_top = ofs + len >= size || spi_nor_range_locked(nor, ofs + len, size - (ofs + len), old);
	if (!can_top && !can_bottom)
		return -EINVAL;
	use_top = can_top;
	lock_len = use_top ? size - ofs : ofs + len;
	if (lock_len == size) {
		val = mask;
	} else {
		ret = spi_nor_bp_bits(nor, lock_len, &val);
		if (ret)
			return ret;
		if (!val)
			return -EINVAL;
	}
	next = (u8)((old & ~mask & ~tb) | val);
	if (!(nor->flags & SNOR_F_NO_WP))
		next |= SR_SRWD;
	if (!use_top)
		next |= tb;
	// BP steps double, so a length between two steps rounds down: refuse
	// rather than answer success with part of the range still writable.
	if (!spi_nor_range_locked(nor, ofs, len, next))
		return -EINVAL;
	// A smaller BP value would drop protection from a range someone locked.
	return spi_nor_sr_update(nor, old, next, (next & mask) < (old & mask));
}

static int spi_nor_sr_unlock(struct spi_nor *nor, loff_t lofs, u64 len)
{
	u64 ofs = (u64)lofs, size = nor->params->size;
	u8 mask = spi_nor_bp_mask(nor), tb = spi_nor_tb_mask(nor);
	bool can_top, can_bottom, use_top;
	u64 keep;
	u8 old, val = 0, next;
	int ret;

	ret = spi_nor_read_sr(nor, nor->bounce_buf);
	old = nor->bounce_buf[0];
	if (ret || !len)
		return ret;
	if (spi_nor_range_unlocked(nor, ofs, len, old))
		return 0;
	can_top = !ofs || spi_nor_range_unlocked(nor, 0, ofs, old);
	can_bottom = (nor->flags & SNOR_F_HAS_SR_TB) &&
		     (ofs + len >= size || spi_nor_range_unlocked(nor, ofs + len, size - (ofs + len), old));
	if (!can_top && !can_bottom)
		return -EINVAL;
	use_top = can_top;
	keep = use_top ? size - (ofs + len) : ofs;
	if (keep) {
		ret = spi_nor_bp_bits(nor, keep, &val);
		if (ret)
			return ret;
	}
	next = (u8)((old & ~mask & ~tb) | val);
	if (!keep)
		next &= (u8)~SR_SRWD;
	if (!use_top)
		next |= tb;
	// A larger BP value would protect a range nobody asked to lock.
	return spi_nor_sr_update(nor, old, next, (next & mask) > (old & mask));
}

static int spi_nor_sr_is_locked(struct spi_nor *nor, loff_t ofs, u64 len)
{
	int ret = spi_nor_read_sr(nor, nor->bounce_buf);

	if (ret)
		return ret;
	return spi_nor_range_locked(nor, (u64)ofs, len, nor->bounce_buf[0]);
}

static const struct spi_nor_locking_ops spi_nor_sr_locking_ops = {
	.lock = spi_nor_sr_lock,
	.unlock = spi_nor_sr_unlock,
	.is_locked = spi_nor_sr_is_locked,
};

void spi_nor_use_default_locking(struct spi_nor *nor) { nor->params->locking_ops = &spi_nor_sr_locking_ops; }

enum spi_nor_lock_call { SPI_NOR_LOCK, SPI_NOR_UNLOCK, SPI_NOR_IS_LOCKED };

static int spi_nor_mtd_locking(struct mtd_info *mtd, loff_t ofs, u64 len, enum spi_nor_lock_call call)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	const struct spi_nor_locking_ops *ops = nor->params->locking_ops;
	int ret = spi_nor_lock_exclusive(nor);

	if (ret)
		return ret;
	switch (call) {
	case SPI_NOR_LOCK:
		ret = ops->lock(nor, ofs, len);
		break;
	case SPI_NOR_UNLOCK:
		ret = ops->unlock(nor, ofs, len);
		break;
	default:
		ret = ops->is_locked(nor, ofs, len);
		break;
	}
	spi_nor_unlock_exclusive(nor);
	return ret;
}

int spi_nor_mtd_lock(struct mtd_info *mtd, loff_t ofs, u64 len) { return spi_nor_mtd_locking(mtd, ofs, len, SPI_NOR_LOCK); }

int spi_nor_mtd_unlock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return spi_nor_mtd_locking(mtd, ofs, len, SPI_NOR_UNLOCK);
}

int spi_nor_mtd_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return spi_nor_mtd_locking(mtd, ofs, len, SPI_NOR_IS_LOCKED);
}

void spi_nor_set_mtd_locking(struct spi_nor *nor)
{
	if (!nor->params->locking_ops)
		return;
	nor->mtd.lock = spi_nor_mtd_lock;
	nor->mtd.unlock = spi_nor_mtd_unlock;
	nor->mtd.is_locked = spi_nor_mtd_is_locked;
}

void spi_nor_unlock_all(struct spi_nor *nor)
{
	if (!(nor->flags & SNOR_F_HAS_LOCK) || !nor->params->locking_ops)
		return;
	if (spi_nor_lock_exclusive(nor))
		return;
	(void)nor->params->locking_ops->unlock(nor, 0, nor->params->size);
	spi_nor_unlock_exclusive(nor);
}
