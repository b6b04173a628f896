// The MTD entry points: each checks the request against the device named,
// moves a partition's offsets onto its master, calls the master's slot,
// and brings results back: ECC statistics to the partitions, fail
// addresses relative to the caller, corrected bitflips against the
// caller's threshold. Partitions emulating SLC on MLC NAND use only the
// first page of each pairing group. Also the walks over OOB layouts.
#include <zelvo/mtd/mtd.h>
#include <zelvo/uio.h>
#include <zelvo/bug.h>
#include <zelvo/minmax.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

// Calls on a device or partition end in a function slot of its master, which mtd_master_of finds.
// mtd_read and mtd_write wrap the OOB variants, and these choose between one direct call and
// mtd_slc_walk, which splits the request into pages. Erasing, locking and the bad block calls work
// on whole eraseblocks and only convert block addresses before the partition's offset is added.
// The one-time-programmable calls pass their offsets on untouched. The layout helpers at the end
// are built on two functions that return section after section until an error stops them. No locks
// are taken here, so serialising is left to the slots and the callers.
static bool mtd_slc_emulated(const struct mtd_info *mtd) { return mtd->flags & MTD_FLAG_SLC_EMULATION; }

// The OOB bytes a write unit offers a request of that mode.
static u32 mtd_oob_available(const struct mtd_info *mtd, const struct mtd_oob_ops *ops)
{
	return ops->mode == MTD_OOB_MODE_AUTO ? mtd->oobavail : mtd->oobsize;
}

// The n-th eraseblock of an SLC-emulating device is the n-th of its master.
static u64 mtd_slc_to_master_blocks(const struct mtd_info *mtd, const struct mtd_info *master, u64 v)
{
	// The division drops the position within the block. With 128 KiB blocks on a master of 256 KiB
	// blocks, 0x40000 is block 2 and becomes 0x80000, and so does 0x50000.
	return v / mtd->erasesize * master->erasesize;
}

// [ofs, ofs + len) within the device.
static bool mtd_range_ok(const struct mtd_info *mtd, loff_t ofs, u64 len)
{
	// Subtracting from the size keeps a huge len from wrapping round, as ofs + len could. An
	// offset equal to the size is refused even for len 0.
	return ofs >= 0 && (u64)ofs < mtd->size && len <= mtd->size - (u64)ofs;
}

static int mtd_check_oob_ops(struct mtd_info *mtd, loff_t offs, struct mtd_oob_ops *ops)
{
	// A length without a buffer counts as nothing asked for. The caller's structure is changed, so
	// the later steps can go by the lengths alone.
	if (!ops->datbuf)
		ops->len = 0;
	if (!ops->oobbuf)
		ops->ooblen = 0;
	// An offset equal to the size passes when no data is wanted; the OOB test below then finds no
	// unit left and refuses any OOB bytes.
	if (offs < 0 || (u64)offs + ops->len > mtd->size)
		return -EINVAL;
	if (ops->ooblen) {
		u32 avail = mtd_oob_available(mtd, ops);
		// Write units from the one holding offs to the end. With 1 MiB and units of 2048 bytes
		// there are 512; an offset in unit 511 leaves one, so with 64 bytes available ooblen plus
		// ooboffs may reach 64.
		u64 units = mtd->size / mtd->writesize - (u64)offs / mtd->writesize;

		if (ops->ooboffs >= avail)
			return -EINVAL;
		// Summed rather than subtracted: at the device's end no unit is
		// left and nothing may be read past it.
		if ((u64)ops->ooblen + ops->ooboffs > units * avail)
			return -EINVAL;
	}
	return 0;
}

static int mtd_read_oob_master(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	struct mtd_info *master = mtd_master_of(mtd);

	from = (loff_t)mtd_master_offset(mtd, (u64)from);
	if (master->read_oob)
		return master->read_oob(master, from, ops);
	// The plain slot knows nothing of OOB data; mtd_read_oob lets a request get here only without
	// an OOB buffer. The local variable bridges the slot's size_t and the narrower field.
	size_t retlen = 0;
	int ret = master->read(master, from, ops->len, &retlen, ops->datbuf);
	ops->retlen = (u32)retlen;
	return ret;
}

static int mtd_write_oob_master(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	struct mtd_info *master = mtd_master_of(mtd);

	to = (loff_t)mtd_master_offset(mtd, (u64)to);
	if (master->write_oob)
		return master->write_oob(master, to, ops);
	// As for reading, mtd_write_oob has already turned away requests with OOB data if only the
	// plain slot exists.
	size_t retlen = 0;
	int ret = master->write(master, to, ops->len, &retlen, ops->datbuf);
	ops->retlen = (u32)retlen;
	return ret;
}

// A read or write of a partition emulating SLC: page by page over the
// first page of each pairing group; the largest bitflip count seen.
static int mtd_slc_walk(struct mtd_info *mtd, loff_t start, bool read, struct mtd_oob_ops *ops)
{
	struct mtd_info *master = mtd_master_of(mtd);
	// A 256 KiB block of 4 KiB pages has 64 write units; with two groups that makes 32 pairs, and
	// so 32 usable pages per block.
	int pairs = (int)(master->erasesize / master->writesize) / mtd_pairing_groups(master);
	// The copy carries mode, buffers and first OOB offset; its lengths and pointers move page by
	// page while the caller's structure collects the totals.
	struct mtd_oob_ops sub = *ops;
	u32 avail = mtd_oob_available(mtd, ops);
	u64 ebofs = (u64)start % mtd->erasesize;
	u64 base = (u64)start / mtd->erasesize * master->erasesize;
	// Within the emulated block, page n is pair n; group 0 selects the first page of the pair.
	// With 128 KiB emulated blocks and 4 KiB pages, offset 0x21000 is block 1, pair 1, and base is
	// the master's second block.
	struct mtd_pairing_info info = {(int)(ebofs / mtd->writesize), 0};
	u32 pageofs = (u32)(ebofs % mtd->writesize);
	int max_bitflips = 0;

	while (ops->retlen < ops->len || ops->oobretlen < ops->ooblen) {
		// Past the last pair the walk goes on with pair 0 of the master's next block.
		if (info.pair >= pairs) {
			info.pair = 0;
			base += master->erasesize;
		}
		int wunit = mtd_pairing_info_to_wunit(mtd, &info);
		if (wunit < 0)
			return wunit;
		u64 pos = base + (u64)wunit * mtd->writesize + pageofs;
		// Data and OOB bytes advance separately and either may run out first; its length is then 0
		// for the remaining pages.
		sub.len = min_t(u32, ops->len - ops->retlen, mtd->writesize - pageofs);
		sub.ooblen = min_t(u32, ops->ooblen - ops->oobretlen, avail - sub.ooboffs);
		sub.retlen = sub.oobretlen = 0;
		int ret = read ? mtd_read_oob_master(mtd, (loff_t)pos, &sub) : mtd_write_oob_master(mtd, (loff_t)pos, &sub);
		// The totals then cover the pages finished before this one.
		if (ret < 0)
			return ret;
		max_bitflips = max(max_bitflips, ret);
		ops->retlen += sub.retlen;
		ops->oobretlen += sub.oobretlen;
		if (sub.datbuf)
			sub.datbuf += sub.retlen;
		if (sub.oobbuf)
			sub.oobbuf += sub.oobretlen;
		// Both offsets apply to the first page only; each later page starts at its beginning.
		sub.ooboffs = 0;
		pageofs = 0;
		info.pair++;
	}
	return max_bitflips;
}

// A partition's counters grow by what its master's grew during the call.
static void mtd_propagate_ecc_stats(struct mtd_info *mtd, const struct mtd_ecc_stats *before)
{
	struct mtd_info *master = mtd_master_of(mtd);
	// Unsigned subtraction gives the right growth even if the counter wrapped round in between.
	u32 failed = master->ecc_stats.failed - before->failed;
	u32 corrected = master->ecc_stats.corrected - before->corrected;

	// The master is left out because its counters are the source of the difference; each partition
	// between it and the caller's device is updated. For a master itself the loop does nothing.
	for (; mtd != master; mtd = mtd->parent) {
		mtd->ecc_stats.failed += failed;
		mtd->ecc_stats.corrected += corrected;
	}
}

// The slot returns a negative error or the largest number of bitflips corrected in a unit; callers
// see 0, -EUCLEAN or an error. The statistics are copied before the read so that its share can be
// worked out afterwards.
int mtd_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	struct mtd_info *master = mtd_master_of(mtd);
	struct mtd_ecc_stats before = master->ecc_stats;
	int ret;

	ops->retlen = ops->oobretlen = 0;
	ret = mtd_check_oob_ops(mtd, from, ops);
	if (ret)
		return ret;
	// Without a read_oob slot, plain reads of data alone.
	if (!master->read_oob && (!master->read || ops->oobbuf))
		return -EOPNOTSUPP;
	if (ops->stats)
		memset(ops->stats, 0, sizeof(*ops->stats));
	ret = mtd_slc_emulated(mtd) ? mtd_slc_walk(mtd, from, true, ops) : mtd_read_oob_master(mtd, from, ops);
	// Done before the error check, so that a read which failed on uncorrectable data still counts
	// for the partitions.
	mtd_propagate_ecc_stats(mtd, &before);
	if (ret < 0)
		return ret;
	// Without ECC a bitflip count has no meaning, so the threshold is not applied.
	if (!mtd->ecc_strength)
		return 0;
	if (ops->stats)
		ops->stats->max_bitflips = (u32)ret;
	// With a threshold of 4, three corrected bitflips give 0 and four give -EUCLEAN. The data has
	// been delivered in both cases; the code only tells the caller that the block is wearing.
	return (u32)ret >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

// The length fields are cleared before the first check, so a refused write reports nothing
// written.
int mtd_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	struct mtd_info *master = mtd_master_of(mtd);
	int ret;

	ops->retlen = ops->oobretlen = 0;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	ret = mtd_check_oob_ops(mtd, to, ops);
	if (ret)
		return ret;
	if (!master->write_oob && (!master->write || ops->oobbuf))
		return -EOPNOTSUPP;
	if (mtd_slc_emulated(mtd))
		return mtd_slc_walk(mtd, to, false, ops);
	return mtd_write_oob_master(mtd, to, ops);
}

int mtd_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	struct mtd_oob_ops ops = {};

	ops.len = (u32)len;
	ops.datbuf = buf;
	// retlen is passed on whatever the result, as with -EUCLEAN the buffer has been filled and a
	// failed read may have got part of the way.
	int ret = mtd_read_oob(mtd, from, &ops);
	*retlen = ops.retlen;
	return ret;
}

int mtd_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_oob_ops ops = {};

	ops.len = (u32)len;
	// The request structure has one datbuf for both directions, hence the cast.
	ops.datbuf = (u8 *)buf;
	int ret = mtd_write_oob(mtd, to, &ops);
	*retlen = ops.retlen;
	return ret;
}

// Works on a copy of the request, so the caller's address and length stay as they were and only
// fail_addr is written back, in the caller's own terms. A length of 0 succeeds without reaching
// the driver.
int mtd_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	struct mtd_info *master = mtd_master_of(mtd);
	// Where the device starts on its master; added going down and subtracted from a fail address
	// coming back.
	u64 chain = mtd_master_offset(mtd, 0);
	struct erase_info adj;
	int ret;

	// Set before the checks, so a refused request doesn't leave an old address behind, and before
	// the copy, which needs it to tell whether the driver reported one.
	instr->fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	adj = *instr;
	if (!mtd->erasesize || !master->erase)
		return -ENOTSUPP;
	if (instr->addr >= mtd->size || instr->len > mtd->size - instr->addr)
		return -EINVAL;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (!instr->len)
		return 0;
	if (mtd_slc_emulated(mtd)) {
		adj.addr = mtd_slc_to_master_blocks(mtd, master, instr->addr);
		// Start and end are converted and the length is their difference. With 128 KiB blocks on
		// 256 KiB ones, address 0x20000 and length 0x40000 become 0x40000 and 0x80000.
		adj.len = mtd_slc_to_master_blocks(mtd, master, instr->addr + instr->len) - adj.addr;
	}
	adj.addr += chain;
	ret = master->erase(master, &adj);
	if (adj.fail_addr != MTD_FAIL_ADDR_UNKNOWN) {
		// The reverse of the way down: first the partition's start comes off, then master blocks
		// turn back into emulated ones, so 0x80000 on 256 KiB blocks becomes 0x40000 on 128 KiB
		// ones.
		instr->fail_addr = adj.fail_addr - chain;
		if (mtd_slc_emulated(mtd))
			instr->fail_addr = instr->fail_addr / master->erasesize * mtd->erasesize;
	}
	return ret;
}

// Locking, unlocking and the lock test share their checks and translation.
static int mtd_lock_op(struct mtd_info *mtd, loff_t ofs, u64 len, int (*mtd_info::*slot)(struct mtd_info *, loff_t, u64))
{
	struct mtd_info *master = mtd_master_of(mtd);

	// The slot is a pointer to a member, looked up in the master; a missing one is reported before
	// the range is looked at.
	if (!(master->*slot))
		return -EOPNOTSUPP;
	if (!mtd_range_ok(mtd, ofs, len))
		return -EINVAL;
	if (!len)
		return 0;
	if (mtd_slc_emulated(mtd)) {
		ofs = (loff_t)mtd_slc_to_master_blocks(mtd, master, (u64)ofs);
		len = mtd_slc_to_master_blocks(mtd, master, len);
	}
	return (master->*slot)(master, (loff_t)mtd_master_offset(mtd, (u64)ofs), len);
}

int mtd_lock(struct mtd_info *mtd, loff_t ofs, u64 len) { return mtd_lock_op(mtd, ofs, len, &mtd_info::lock); }

int mtd_unlock(struct mtd_info *mtd, loff_t ofs, u64 len) { return mtd_lock_op(mtd, ofs, len, &mtd_info::unlock); }

int mtd_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return mtd_lock_op(mtd, ofs, len, &mtd_info::is_locked);
}

// The block tests: 0 when the master cannot tell.
static int mtd_block_test(struct mtd_info *mtd, loff_t ofs, int (*mtd_info::*slot)(struct mtd_info *, loff_t))
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (ofs < 0 || (u64)ofs >= mtd->size)
		return -EINVAL;
	// For both callers 0 is the harmless answer: the block is not bad, or not reserved. The range
	// check comes first, so a wrong offset is an error even on such a master.
	if (!(master->*slot))
		return 0;
	if (mtd_slc_emulated(mtd))
		ofs = (loff_t)mtd_slc_to_master_blocks(mtd, master, (u64)ofs);
	return (master->*slot)(master, (loff_t)mtd_master_offset(mtd, (u64)ofs));
}

int mtd_block_isbad(struct mtd_info *mtd, loff_t ofs) { return mtd_block_test(mtd, ofs, &mtd_info::block_isbad); }

int mtd_block_isreserved(struct mtd_info *mtd, loff_t ofs)
{
	return mtd_block_test(mtd, ofs, &mtd_info::block_isreserved);
}

// A block marked through a partition is counted at each level from that partition up to, but not
// including, the master, and only when the driver reports success.
int mtd_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (!master->block_markbad)
		return -EOPNOTSUPP;
	if (ofs < 0 || (u64)ofs >= mtd->size)
		return -EINVAL;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (mtd_slc_emulated(mtd))
		ofs = (loff_t)mtd_slc_to_master_blocks(mtd, master, (u64)ofs);
	int ret = master->block_markbad(master, (loff_t)mtd_master_offset(mtd, (u64)ofs));
	if (ret)
		return ret;
	// The master's own count is its driver's.
	for (; mtd != master; mtd = mtd->parent)
		mtd->ecc_stats.badblocks++;
	return 0;
}

// The outputs are cleared before any check, so they are defined after each return. retlen may come
// back smaller than len with a result of 0; callers have to compare the two. phys is optional.
int mtd_point(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, void **virt, resource_size_t *phys)
{
	struct mtd_info *master = mtd_master_of(mtd);

	*retlen = 0;
	*virt = nullptr;
	if (phys)
		*phys = 0;
	if (!master->point)
		return -EOPNOTSUPP;
	if (!mtd_range_ok(mtd, from, len))
		return -EINVAL;
	if (!len)
		return 0;
	return master->point(master, (loff_t)mtd_master_offset(mtd, (u64)from), len, retlen, virt, phys);
}

int mtd_unpoint(struct mtd_info *mtd, loff_t from, size_t len)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (!master->unpoint)
		return -EOPNOTSUPP;
	if (!mtd_range_ok(mtd, from, len))
		return -EINVAL;
	if (!len)
		return 0;
	return master->unpoint(master, (loff_t)mtd_master_offset(mtd, (u64)from), len);
}

// Errors come back as negative codes cast to unsigned long, in place of an address. On success the
// range stays pointed, as nothing here releases it.
unsigned long mtd_get_unmapped_area(struct mtd_info *mtd, unsigned long len, unsigned long offset,
				    unsigned long flags)
{
	size_t retlen;
	void *virt;
	int ret = mtd_point(mtd, (loff_t)offset, len, &retlen, &virt, nullptr);

	if (ret)
		return (unsigned long)ret;
	// A mapping shorter than asked for is no use to the caller, so the part obtained is released
	// again.
	if (retlen != len) {
		mtd_unpoint(mtd, (loff_t)offset, retlen);
		return (unsigned long)-ENOSYS;
	}
	return (unsigned long)virt;
}

// A write for a system that is going down, through a slot of its own. There is no fallback to the
// normal write when the master lacks it.
int mtd_panic_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_info *master = mtd_master_of(mtd);

	*retlen = 0;
	if (!master->panic_write)
		return -EOPNOTSUPP;
	if (!mtd_range_ok(mtd, to, len))
		return -EINVAL;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (!len)
		return 0;
	// Raised before the call so that the driver can see it while writing; it is not lowered again
	// here.
	master->oops_panic_write = true;
	return master->panic_write(master, (loff_t)mtd_master_offset(mtd, (u64)to), len, retlen, buf);
}

// Uses the master's gathering write if there is one, otherwise one mtd_write per vector. The
// vectors land one after the other on the flash, without gaps.
int mtd_writev(struct mtd_info *mtd, const struct kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
	struct mtd_info *master = mtd_master_of(mtd);
	size_t total = 0;
	int ret = 0;

	*retlen = 0;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (master->writev)
		return master->writev(master, vecs, count, (loff_t)mtd_master_offset(mtd, (u64)to), retlen);
	for (unsigned long i = 0; i < count; i++) {
		size_t done;

		if (!vecs[i].iov_len)
			continue;
		ret = mtd_write(mtd, to, vecs[i].iov_len, &done, (const u8 *)vecs[i].iov_base);
		total += done;
		// A short write without an error also ends the loop. The result is then 0, and only
		// retlen, which includes the partial vector, shows that something is missing.
		if (ret || done != vecs[i].iov_len)
			break;
		to += (loff_t)done;
	}
	*retlen = total;
	return ret;
}

// ---- One-time-programmable areas ----

int mtd_get_fact_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (!master->get_fact_prot_info)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->get_fact_prot_info(master, len, retlen, buf);
}

// The offset counts from the start of the one-time-programmable area, which is no part of the main
// array, so no partition offset is added. The other register calls below do the same.
int mtd_read_fact_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	struct mtd_info *master = mtd_master_of(mtd);

	*retlen = 0;
	if (!master->read_fact_prot_reg)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->read_fact_prot_reg(master, from, len, retlen, buf);
}

int mtd_get_user_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (!master->get_user_prot_info)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->get_user_prot_info(master, len, retlen, buf);
}

int mtd_read_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	struct mtd_info *master = mtd_master_of(mtd);

	*retlen = 0;
	if (!master->read_user_prot_reg)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->read_user_prot_reg(master, from, len, retlen, buf);
}

// A partial write counts as success, so a caller has to compare retlen with len.
int mtd_write_user_prot_reg(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_info *master = mtd_master_of(mtd);

	*retlen = 0;
	if (!master->write_user_prot_reg)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	int ret = master->write_user_prot_reg(master, to, len, retlen, buf);
	if (ret)
		return ret;
	// Nothing written without an error: the area is full.
	return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (!master->lock_user_prot_reg)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->lock_user_prot_reg(master, from, len);
}

int mtd_erase_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (!master->erase_user_prot_reg)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->erase_user_prot_reg(master, from, len);
}

// ---- Pairing of MLC pages ----

int mtd_pairing_groups(struct mtd_info *mtd)
{
	struct mtd_info *master = mtd_master_of(mtd);

	// Without a pairing scheme there is one group: each write unit forms a pair of its own, and
	// the functions below map units to pairs one to one.
	if (!master->pairing || !master->pairing->ngroups)
		return 1;
	return master->pairing->ngroups;
}

int mtd_wunit_to_pairing_info(struct mtd_info *mtd, int wunit, struct mtd_pairing_info *info)
{
	struct mtd_info *master = mtd_master_of(mtd);

	// Any write unit of an eraseblock has its place in a pair.
	if (wunit < 0 || (u32)wunit >= master->erasesize / master->writesize)
		return -EINVAL;
	if (master->pairing && master->pairing->get_info)
		return master->pairing->get_info(master, wunit, info);
	info->pair = wunit;
	info->group = 0;
	return 0;
}

// The inverse of mtd_wunit_to_pairing_info. The limits are checked here, so a get_wunit slot sees
// only pairs and groups that exist in one of the master's eraseblocks.
int mtd_pairing_info_to_wunit(struct mtd_info *mtd, const struct mtd_pairing_info *info)
{
	struct mtd_info *master = mtd_master_of(mtd);
	int groups = mtd_pairing_groups(master);
	int pairs = (int)(master->erasesize / master->writesize) / groups;

	if (!info || info->pair < 0 || info->pair >= pairs || info->group < 0 || info->group >= groups)
		return -EINVAL;
	if (master->pairing && master->pairing->get_wunit)
		return master->pairing->get_wunit(master, info);
	// With one group the pair number is the write unit.
	return info->pair;
}

bool mtd_check_expert_analysis_mode(void)
{
	// The warning is printed the first time only, but the condition is returned on each call, so
	// callers can go by the result.
	return WARN_ONCE(mtd_expert_analysis_mode, "Bad block checks have been entirely disabled.\n"
						   "This is only reserved for post-mortem forensics and debug purposes.\n"
						   "Never enable this mode if you do not know what you are doing!\n");
}

// ---- OOB layouts ----

typedef int (*mtd_ooblayout_section_t)(struct mtd_info *mtd, int section, struct mtd_oob_region *region);

// Sections are numbered from 0, and the driver answers -ERANGE past the last one, which the walks
// below use as their end mark. The region is cleared first, so it is empty after an error from the
// checks here.
int mtd_ooblayout_ecc(struct mtd_info *mtd, int section, struct mtd_oob_region *oobecc)
{
	struct mtd_info *master = mtd_master_of(mtd);

	memset(oobecc, 0, sizeof(*oobecc));
	if (section < 0)
		return -EINVAL;
	if (!master->ooblayout || !master->ooblayout->ecc)
		return -ENOTSUPP;
	return master->ooblayout->ecc(master, section, oobecc);
}

int mtd_ooblayout_free(struct mtd_info *mtd, int section, struct mtd_oob_region *oobfree)
{
	struct mtd_info *master = mtd_master_of(mtd);

	memset(oobfree, 0, sizeof(*oobfree));
	if (section < 0)
		return -EINVAL;
	if (!master->ooblayout || !master->ooblayout->free)
		return -ENOTSUPP;
	return master->ooblayout->free(master, section, oobfree);
}

// The section holding byte number byte of one kind, its region trimmed to start there.
static int mtd_ooblayout_find_region(struct mtd_info *mtd, int byte, int *sectionp, struct mtd_oob_region *region,
				     mtd_ooblayout_section_t next)
{
	// pos counts the bytes of this kind in the sections already passed. With sections of 3 and 8
	// bytes, byte 5 is past the first; in the second it is 2 bytes in, so the offset moves on by 2
	// and the length shrinks to 6.
	int pos = 0, section = 0;

	memset(region, 0, sizeof(*region));
	for (;;) {
		// A byte beyond the last section ends the search with the driver's -ERANGE.
		int ret = next(mtd, section, region);
		if (ret)
			return ret;
		if (pos + (int)region->length > byte)
			break;
		pos += (int)region->length;
		section++;
	}
	region->offset += (u32)(byte - pos);
	region->length -= (u32)(byte - pos);
	*sectionp = section;
	return 0;
}

int mtd_ooblayout_find_eccregion(struct mtd_info *mtd, int eccbyte, int *section, struct mtd_oob_region *oobregion)
{
	return mtd_ooblayout_find_region(mtd, eccbyte, section, oobregion, mtd_ooblayout_ecc);
}

// Copies nbytes bytes of one kind from number start between a flat buffer
// and a spare-area buffer, section by section.
static int mtd_ooblayout_copy(struct mtd_info *mtd, u8 *flat, u8 *oob, bool to_flat, int start, int nbytes,
			      mtd_ooblayout_section_t next)
{
	struct mtd_oob_region region;
	int section;
	int ret = mtd_ooblayout_find_region(mtd, start, &section, &region, next);

	while (!ret) {
		// The flat buffer advances with each piece, while the spare-area buffer is addressed by
		// the region's own offset. In the example of 3 and 8 byte sections, 8 bytes from byte 5
		// take 6 from the second section and 2 from a third.
		int cnt = min_t(int, nbytes, (int)region.length);

		if (to_flat)
			memcpy(flat, oob + region.offset, (size_t)cnt);
		else
			memcpy(oob + region.offset, flat, (size_t)cnt);
		flat += cnt;
		nbytes -= cnt;
		if (!nbytes)
			break;
		// If the layout ends before nbytes are copied, its error is returned and the bytes copied
		// so far stay in the target.
		ret = next(mtd, ++section, &region);
	}
	return ret;
}

// The copy routine serves both directions with plain pointers, so const is cast away; the
// direction flag decides that oobbuf is only read here.
int mtd_ooblayout_get_eccbytes(struct mtd_info *mtd, u8 *eccbuf, const u8 *oobbuf, int start, int nbytes)
{
	return mtd_ooblayout_copy(mtd, eccbuf, (u8 *)oobbuf, true, start, nbytes, mtd_ooblayout_ecc);
}

int mtd_ooblayout_set_eccbytes(struct mtd_info *mtd, const u8 *eccbuf, u8 *oobbuf, int start, int nbytes)
{
	return mtd_ooblayout_copy(mtd, (u8 *)eccbuf, oobbuf, false, start, nbytes, mtd_ooblayout_ecc);
}

int mtd_ooblayout_get_databytes(struct mtd_info *mtd, u8 *databuf, const u8 *oobbuf, int start, int nbytes)
{
	return mtd_ooblayout_copy(mtd, databuf, (u8 *)oobbuf, true, start, nbytes, mtd_ooblayout_free);
}

int mtd_ooblayout_set_databytes(struct mtd_info *mtd, const u8 *databuf, u8 *oobbuf, int start, int nbytes)
{
	return mtd_ooblayout_copy(mtd, (u8 *)databuf, oobbuf, false, start, nbytes, mtd_ooblayout_free);
}

// Adds up the section lengths, so sections of 3 and 8 bytes give 11. Only -ERANGE means the end;
// another error, such as a missing layout, is returned in place of the count, so callers must
// check for a negative result.
static int mtd_ooblayout_count(struct mtd_info *mtd, mtd_ooblayout_section_t next)
{
	struct mtd_oob_region region;
	int nbytes = 0;

	for (int section = 0;; section++) {
		int ret = next(mtd, section, &region);
		if (ret)
			return ret == -ERANGE ? nbytes : ret;
		nbytes += (int)region.length;
	}
}

int mtd_ooblayout_count_freebytes(struct mtd_info *mtd) { return mtd_ooblayout_count(mtd, mtd_ooblayout_free); }

int mtd_ooblayout_count_eccbytes(struct mtd_info *mtd) { return mtd_ooblayout_count(mtd, mtd_ooblayout_ecc); }
