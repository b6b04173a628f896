/*
 * One-time-programmable regions: a chip's few security registers shown
 * to MTD users as one user OTP area of equal regions starting at 0.
 * Chip commands sit behind params->otp.ops; the security-register
 * commands here serve the chips that use 0x48, 0x42 and 0x44.
 */
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/minmax.h>

// Maps one flat user area onto separate OTP regions and serves the MTD calls for it. An MTD offset
// is split into a region number and a remainder, turned into a chip address, and passed to
// params->otp.ops while the exclusive lock is held. Writes and erases first check the whole range
// for locked regions. The security-register commands at the end are one such set of ops: they
// borrow the normal read, program and erase paths by swapping opcodes in struct spi_nor and
// restoring them afterwards.
#define SPINOR_OP_RSECR 0x48
#define SPINOR_OP_PSECR 0x42
#define SPINOR_OP_ESECR 0x44
#define SPI_NOR_SECR_REGIONS 3
#define SR2_LB1 0x08

static const struct spi_nor_otp_layout *spi_nor_otp_org(const struct spi_nor *nor) { return nor->params->otp.org; }

static u64 spi_nor_otp_size(const struct spi_nor *nor)
{
	// Widened before multiplying, so the product cannot overflow 32 bits.
	return (u64)spi_nor_otp_org(nor)->len * spi_nor_otp_org(nor)->n_regions;
}

static u32 spi_nor_otp_region(const struct spi_nor *nor, u64 ofs) { return (u32)(ofs / spi_nor_otp_org(nor)->len); }

static u64 spi_nor_otp_region_start(const struct spi_nor *nor, u32 region)
{
	return spi_nor_otp_org(nor)->base + (u64)region * spi_nor_otp_org(nor)->offset;
}

static u64 spi_nor_otp_chip_addr(const struct spi_nor *nor, u64 ofs)
{
	// With base 0x1000, offset 0x1000 and len 256, ofs 0x110 is region 1 at 0x2000 plus 0x10,
	// giving 0x2010. The mask works only because len is a power of two.
	return spi_nor_otp_region_start(nor, spi_nor_otp_region(nor, ofs)) + (ofs & (spi_nor_otp_org(nor)->len - 1));
}

int spi_nor_mtd_otp_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	const struct spi_nor_otp_layout *org = spi_nor_otp_org(nor);
	int ret;

	// Refuses a short buffer up front, so no partial list is returned for lack of room.
	if (len < (size_t)org->n_regions * sizeof(*buf))
		return -ENOSPC;
	ret = spi_nor_lock_exclusive(nor);
	if (ret)
		return ret;
	for (u32 i = 0; i < org->n_regions; i++) {
		int locked = nor->params->otp.ops->is_locked(nor, i);

		if (locked < 0) {
			ret = locked;
			goto out;
		}
		// Offsets in the flat user area, not chip addresses.
		buf[i].start = i * org->len;
		buf[i].length = org->len;
		buf[i].locked = locked ? 1 : 0;
	}
	*retlen = (size_t)org->n_regions * sizeof(*buf);
out:
	spi_nor_unlock_exclusive(nor);
	return ret;
}

/* The first region of the range that is locked (or an error), else 0. */
static int spi_nor_otp_range_locked(struct spi_nor *nor, u64 ofs, u64 len)
{
	// len must not be 0, or the end would fall before the start; both callers return early for
	// that. A positive result is the value from is_locked, not a region number.
	for (u32 r = spi_nor_otp_region(nor, ofs); r <= spi_nor_otp_region(nor, ofs + len - 1); r++) {
		int ret = nor->params->otp.ops->is_locked(nor, r);

		if (ret)
			return ret;
	}
	return 0;
}

// Shared by read and write. *retlen is only added to, so the caller must clear it first, and it
// keeps the bytes already done when a later chunk fails.
static int spi_nor_mtd_otp_rw(struct mtd_info *mtd, loff_t lofs, size_t total, size_t *retlen, u8 *buf, bool write)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	const struct spi_nor_otp_ops *ops = nor->params->otp.ops;
	u64 size = spi_nor_otp_size(nor);
	u64 ofs = (u64)lofs;
	u64 len;
	int ret;

	if (lofs < 0 || ofs >= size)
		return 0;
	// A request past the end is cut short: 100 bytes at 16 before the end become 16.
	len = min_t(u64, total, size - ofs);
	if (!len)
		return 0;
	ret = spi_nor_lock_exclusive(nor);
	if (ret)
		return ret;
	if (write) {
		// Checked for the whole range before the first byte, so a locked region later on does not
		// leave a half-done write.
		ret = spi_nor_otp_range_locked(nor, ofs, len);
		if (ret < 0)
			goto out;
		if (ret) {
			ret = -EROFS;
			goto out;
		}
	}
	while (len) {
		u64 in_region = ofs & (spi_nor_otp_org(nor)->len - 1);
		u64 chunk = min_t(u64, len, spi_nor_otp_org(nor)->len - in_region);
		u64 addr = spi_nor_otp_chip_addr(nor, ofs);
		// Each call stays within one region.
		int n = write ? ops->write(nor, (loff_t)addr, (size_t)chunk, buf) : ops->read(nor, (loff_t)addr, (size_t)chunk, buf);

		// No progress would repeat this loop for ever, so it becomes an error.
		if (!n) {
			ret = -EIO;
			goto out;
		}
		if (n < 0) {
			ret = n;
			goto out;
		}
		*retlen += (size_t)n;
		ofs += (u64)n;
		buf += n;
		// Clamped so that a count above the request cannot wrap len round.
		len -= min_t(u64, len, (u64)n);
	}
	ret = 0;
out:
	spi_nor_unlock_exclusive(nor);
	return ret;
}

int spi_nor_mtd_otp_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	return spi_nor_mtd_otp_rw(mtd, from, len, retlen, buf, false);
}

// The cast only fits the shared signature; with write set, the buffer is handed to ops->write,
// which takes it as const.
int spi_nor_mtd_otp_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	return spi_nor_mtd_otp_rw(mtd, to, len, retlen, const_cast<u8 *>(buf), true);
}

/* Whole regions only. */
static bool spi_nor_otp_whole_regions(const struct spi_nor *nor, loff_t ofs, size_t len)
{
	u32 rlen = spi_nor_otp_org(nor)->len;

	// For a power of two, masking with rlen - 1 gives the remainder, so both start and length must
	// be multiples of the region size.
	return ofs >= 0 && (u64)ofs + len <= spi_nor_otp_size(nor) && !((u64)ofs & (rlen - 1)) && !(len & (rlen - 1));
}

int spi_nor_mtd_otp_lock(struct mtd_info *mtd, loff_t from, size_t len)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	int ret;

	if (!spi_nor_otp_whole_regions(nor, from, len))
		return -EINVAL;
	ret = spi_nor_lock_exclusive(nor);
	if (ret)
		return ret;
	// Stops at the first failure; regions locked before it stay locked.
	for (u64 o = (u64)from; o < (u64)from + len && !ret; o += spi_nor_otp_org(nor)->len)
		ret = nor->params->otp.ops->lock(nor, spi_nor_otp_region(nor, o));
	spi_nor_unlock_exclusive(nor);
	return ret;
}

int spi_nor_mtd_otp_erase(struct mtd_info *mtd, loff_t from, size_t len)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	const struct spi_nor_otp_ops *ops = nor->params->otp.ops;
	int ret;

	// Erase is the one optional operation; the others are called without a null test.
	if (!ops->erase)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	if (!spi_nor_otp_whole_regions(nor, from, len))
		return -EINVAL;
	ret = spi_nor_lock_exclusive(nor);
	if (ret)
		return ret;
	ret = spi_nor_otp_range_locked(nor, (u64)from, len);
	if (ret > 0)
		ret = -EROFS;
	// Skipped when the check above left an error or -EROFS in ret.
	for (u64 o = (u64)from; !ret && o < (u64)from + len; o += spi_nor_otp_org(nor)->len)
		ret = ops->erase(nor, (loff_t)spi_nor_otp_region_start(nor, spi_nor_otp_region(nor, o)));
	spi_nor_unlock_exclusive(nor);
	return ret;
}

void spi_nor_set_mtd_otp(struct spi_nor *nor)
{
	const struct spi_nor_otp_layout *org = spi_nor_otp_org(nor);
	struct mtd_info *mtd = &nor->mtd;

	if (!nor->params->otp.ops)
		return;
	// The address masks need a non-zero power-of-two len, so a bad layout gets a warning and no
	// handlers.
	if (WARN_ON(!org || !org->len || (org->len & (org->len - 1))))
		return;
	mtd->get_user_prot_info = spi_nor_mtd_otp_info;
	mtd->read_user_prot_reg = spi_nor_mtd_otp_read;
	mtd->write_user_prot_reg = spi_nor_mtd_otp_write;
	mtd->lock_user_prot_reg = spi_nor_mtd_otp_lock;
	mtd->erase_user_prot_reg = spi_nor_mtd_otp_erase;
}

/* ---- security registers ---- */

int spi_nor_secr_read(struct spi_nor *nor, loff_t addr, size_t len, u8 *buf)
{
	u8 addr_width = nor->addr_width, op = nor->read_op, dummy = nor->read_dummy;
	u32 proto = nor->read_protocol;
	struct spi_mem_dirmap_desc *map = nor->read_map;
	ssize_t n;

	nor->read_op = SPINOR_OP_RSECR;
	nor->read_dummy = 8;
	nor->read_protocol = SNOR_PROTO_1_1_1;
	// A direct mapping was set up for the normal read opcode, so it is put aside for this command.
	nor->read_map = nullptr;
	n = spi_nor_read_data(nor, addr, len, buf);
	nor->read_map = map;
	nor->read_protocol = proto;
	nor->read_dummy = dummy;
	nor->read_op = op;
	nor->addr_width = addr_width;
	return (int)n;
}

int spi_nor_secr_write(struct spi_nor *nor, loff_t addr, size_t len, const u8 *buf)
{
	u8 addr_width = nor->addr_width, op = nor->program_op;
	u32 proto = nor->write_protocol;
	struct spi_mem_dirmap_desc *map = nor->write_map;
	int ret;

	nor->program_op = SPINOR_OP_PSECR;
	nor->write_protocol = SNOR_PROTO_1_1_1;
	nor->write_map = nullptr;
	ret = spi_nor_write_enable(nor);
	if (!ret) {
		ssize_t n = spi_nor_write_data(nor, addr, len, buf);

		ret = (int)n;
		if (n >= 0) {
			// The wait follows any write that did not fail, and its error replaces the byte count.
			int err = spi_nor_wait_ready(nor);
			if (err)
				ret = err;
		}
	}
	nor->write_map = map;
	nor->write_protocol = proto;
	nor->program_op = op;
	nor->addr_width = addr_width;
	return ret;
}

int spi_nor_secr_erase(struct spi_nor *nor, loff_t addr)
{
	u8 op = nor->erase_op;
	int ret = spi_nor_write_enable(nor);

	if (ret)
		return ret;
	nor->erase_op = SPINOR_OP_ESECR;
	ret = spi_nor_erase_sector(nor, (u32)addr);
	// Restored before the result is looked at, so a failed erase does not leave the OTP opcode
	// behind.
	nor->erase_op = op;
	return ret ? ret : spi_nor_wait_ready(nor);
}

int spi_nor_secr_lock(struct spi_nor *nor, unsigned int region)
{
	// Regions 0, 1 and 2 use bits 0x08, 0x10 and 0x20.
	u8 bit = (u8)(SR2_LB1 << region);
	int ret;

	if (region >= SPI_NOR_SECR_REGIONS)
		return -EINVAL;
	ret = spi_nor_read_cr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	// Already locked, so no register write is needed.
	if (nor->bounce_buf[0] & bit)
		return 0;
	return spi_nor_write_16bit_cr_and_check(nor, nor->bounce_buf[0] | bit);
}

int spi_nor_secr_is_locked(struct spi_nor *nor, unsigned int region)
{
	int ret;

	if (region >= SPI_NOR_SECR_REGIONS)
		return -EINVAL;
	ret = spi_nor_read_cr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	// Non-zero means locked, but the value is the bit itself, such as 0x10 for region 1, so
	// callers must not compare it with 1.
	return nor->bounce_buf[0] & (SR2_LB1 << region);
}

const struct spi_nor_otp_ops spi_nor_secr_otp_ops = {
	.read = spi_nor_secr_read,
	.write = spi_nor_secr_write,
	.lock = spi_nor_secr_lock,
	.erase = spi_nor_secr_erase,
	.is_locked = spi_nor_secr_is_locked,
};
