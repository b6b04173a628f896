// Concatenated MTD devices: one master whose address space is its
// sub-devices one after another. The sub-devices must agree on type,
// flags (but for writeability) and OOB geometry; their erase sizes may
// differ, which the result describes as erase regions.
#include <zelvo/mtd/concat.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

// Allocated as one block: the record, then the array of sub-devices.
struct mtd_concat {
	// The callbacks below receive the address of this member, which is what mtd_concat_create
	// returns, and to_concat steps back from it to the whole record.
	struct mtd_info mtd;
	int num_subdev;
	// Points just behind the record in the same block, so one kfree releases both. The sub-devices
	// themselves are not owned: nothing here frees them.
	struct mtd_info **subdev;
};

// Valid just for an mtd_info embedded in an mtd_concat. For a plain device the arithmetic would
// yield a pointer to unrelated memory.
static inline struct mtd_concat *to_concat(struct mtd_info *mtd) { return container_of(mtd, struct mtd_concat, mtd); }

// -EUCLEAN means the data was read and corrected, -EBADMSG that it could not be corrected. Neither
// stops a read that spans sub-devices.
static bool is_bitflip(int err) { return err == -EUCLEAN; }
static bool is_eccerr(int err) { return err == -EBADMSG; }

// Counts a read piece's ECC result on the concatenation: the result so far, or the piece's hard error (< -1).
static int count_read_result(struct mtd_info *mtd, int err, int ret, bool *fatal)
{
	*fatal = false;
	// An uncorrectable piece replaces whatever was recorded before, while a bitflip below yields
	// to an earlier result. Pieces returning -EUCLEAN, -EBADMSG and 0 in that order therefore end
	// as -EBADMSG. The counters grow by one per piece, whatever the number of bits.
	if (is_eccerr(err)) {
		mtd->ecc_stats.failed++;
		return err;
	}
	if (is_bitflip(err)) {
		mtd->ecc_stats.corrected++;
		return ret ? ret : err;
	}
	// Neither ECC outcome, so the device failed to read: the caller has to stop instead of going
	// on to the next piece.
	if (err) {
		*fatal = true;
		return err;
	}
	return ret;
}

// The sub-device holding *ofs, with *ofs made relative to it; none past the end.
static struct mtd_info *subdev_at(struct mtd_concat *concat, u64 *ofs)
{
	// With sub-devices of 64 KiB and 128 KiB, offset 80 KiB fails the first test, loses 64 KiB and
	// is found at 16 KiB in the second. When nothing matches, *ofs has been reduced by the whole
	// size and no longer means anything.
	for (int i = 0; i < concat->num_subdev; i++) {
		if (*ofs < concat->subdev[i]->size)
			return concat->subdev[i];
		*ofs -= concat->subdev[i]->size;
	}
	return nullptr;
}

// Calls piece(sub-device, offset in it, length) for each piece of [ofs, ofs + len), stopping at an error;
// -EINVAL when the range runs past the last sub-device.
template <typename Piece> static int concat_walk(struct mtd_concat *concat, u64 ofs, u64 len, Piece piece)
{
	// Two sub-devices of 0x10000 bytes, ofs 0xC000 and len 0x8000 give two calls: (first, 0xC000,
	// 0x4000) and (second, 0, 0x4000). The range is not measured beforehand, so when it runs past
	// the end the pieces that fit have already been handled by the time -EINVAL comes back.
	for (int i = 0; i < concat->num_subdev; i++) {
		struct mtd_info *subdev = concat->subdev[i];
		u64 size;
		int err;

		// The range starts behind this sub-device, so the offset is made relative to the next one.
		if (ofs >= subdev->size) {
			ofs -= subdev->size;
			continue;
		}
		size = min(len, subdev->size - ofs);
		err = piece(subdev, ofs, size);
		if (err)
			return err;
		len -= size;
		// Tested before moving on, so that a range ending exactly at the end of the last
		// sub-device succeeds. A zero length inside the device makes one call with size 0 and
		// returns here.
		if (!len)
			return 0;
		// Only the first piece can start in the middle of a sub-device.
		ofs = 0;
	}
	return -EINVAL;
}

static int concat_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	int ret = 0;
	// The lambda changes ret, buf and *retlen through references. It returns 0 for ECC results
	// too, so the walk continues and the caller gets all the data along with the worst ECC result
	// kept in ret.
	int err = concat_walk(to_concat(mtd), (u64)from, len, [&](struct mtd_info *subdev, u64 ofs, u64 size) {
		size_t retsize = 0;
		bool fatal;

		ret = count_read_result(mtd, mtd_read(subdev, (loff_t)ofs, (size_t)size, &retsize, buf), ret, &fatal);
		if (fatal)
			return ret;
		*retlen += retsize;
		// Advances by the length asked for, not by retsize, so the next piece lands at its own
		// place in the buffer.
		buf += size;
		return 0;
	});

	// An error that ended the walk takes precedence over a remembered ECC result.
	return err ? err : ret;
}

typedef int (*write_fn_t)(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);

// Writes the pieces with write, stopping at the first error.
static int concat_write_with(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf,
			     write_fn_t write)
{
	// *retlen counts pieces that were written completely. What a failing piece reports in retsize
	// is dropped.
	return concat_walk(to_concat(mtd), (u64)to, len, [&](struct mtd_info *subdev, u64 ofs, u64 size) {
		size_t retsize = 0;
		int err = write(subdev, (loff_t)ofs, (size_t)size, &retsize, buf);

		if (!err) {
			*retlen += retsize;
			buf += size;
		}
		return err;
	});
}

static int concat_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	// The concatenation is writeable as soon as one sub-device is, so passing this test says
	// nothing about the particular sub-device being written.
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	return concat_write_with(mtd, to, len, retlen, buf, mtd_write);
}

static int concat_panic_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	int err = concat_write_with(mtd, to, len, retlen, buf, mtd_panic_write);

	// mtd_concat_create looks for panic_write on the first sub-device's master alone, so a later
	// sub-device can still lack it.
	if (err == -EOPNOTSUPP)
		pr_err("mtdconcat: Cannot write from panic without panic_write\n");
	return err;
}

static int concat_writev(struct mtd_info *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
			 size_t *retlen)
{
	struct mtd_concat *concat = to_concat(mtd);
	struct kvec *vecs_copy;
	unsigned long entry_low = 0, entry_high;
	size_t total_len = 0;
	u64 ofs = (u64)to;
	int err = -EINVAL;

	for (unsigned long i = 0; i < count; i++)
		total_len += vecs[i].iov_len;
	// Both the start and the total must be whole write units. The single vectors may have any
	// length, as they are joined into one stream.
	if (mtd->writesize > 1 && (ofs % mtd->writesize || total_len % mtd->writesize))
		return -EINVAL;
	if (!total_len)
		return 0;
	// The loop shortens and advances vectors in place, and the caller's are const. A non-zero
	// total also proves that count is at least 1, which count - 1 below relies on.
	vecs_copy = (struct kvec *)kmemdup(vecs, sizeof(struct kvec) * count, GFP_KERNEL);
	if (!vecs_copy)
		return -ENOMEM;

	for (int i = 0; i < concat->num_subdev; i++) {
		struct mtd_info *subdev = concat->subdev[i];
		size_t size, wsize, old_iov_len, retsize = 0;

		if (ofs >= subdev->size) {
			ofs -= subdev->size;
			continue;
		}
		size = (size_t)min_t(u64, total_len, subdev->size - ofs);
		// The search for the last vector uses size up, while the total must later shrink by the
		// full piece.
		wsize = size;
		// The vectors this piece covers, the last one shortened to where the sub-device ends.
		entry_high = entry_low;
		// Take vectors of 4096 and 8192 bytes with 8192 bytes left in this sub-device. The first
		// vector is taken whole, leaving size 4096, and the loop stops at the second, which is cut
		// to 4096. After the write it holds the other 4096 bytes, with its base moved on, for the
		// next sub-device.
		while (entry_high < count - 1 && size > vecs_copy[entry_high].iov_len)
			size -= vecs_copy[entry_high++].iov_len;
		old_iov_len = vecs_copy[entry_high].iov_len;
		vecs_copy[entry_high].iov_len = size;
		err = mtd_writev(subdev, &vecs_copy[entry_low], entry_high - entry_low + 1, (loff_t)ofs, &retsize);
		vecs_copy[entry_high].iov_len = old_iov_len - size;
		vecs_copy[entry_high].iov_base = (u8 *)vecs_copy[entry_high].iov_base + size;
		// The cut vector starts the next piece. If it was used up exactly, it goes along with
		// length 0 and adds nothing.
		entry_low = entry_high;
		if (err)
			break;
		*retlen += retsize;
		total_len -= wsize;
		if (!total_len)
			break;
		// Stands as the result if data remains but the sub-devices run out.
		err = -EINVAL;
		ofs = 0;
	}
	kfree(vecs_copy);
	return err;
}

// OOB reads and writes: a copy of the request goes piece by piece, the caller's totals growing.
static int concat_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops, bool write)
{
	struct mtd_concat *concat = to_concat(mtd);
	// The copy carries the caller's mode and buffers to each sub-device. Its lengths and pointers
	// are cut and advanced here, while in the caller's request only the two totals change.
	struct mtd_oob_ops devops = *ops;
	u64 ofs = (u64)from;
	int ret = 0;

	if (write && !(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	ops->retlen = ops->oobretlen = 0;
	for (int i = 0; i < concat->num_subdev; i++) {
		struct mtd_info *subdev = concat->subdev[i];
		bool fatal = false;
		int err;

		if (ofs >= subdev->size) {
			ofs -= subdev->size;
			continue;
		}
		if (ofs + devops.len > subdev->size)
			devops.len = (u32)(subdev->size - ofs);
		// A write stops at any error. A read stops only at one that count_read_result calls fatal,
		// so ECC results are gathered over all pieces.
		if (write) {
			err = mtd_write_oob(subdev, (loff_t)ofs, &devops);
			fatal = err != 0;
			ret = err;
		} else {
			ret = count_read_result(mtd, mtd_read_oob(subdev, (loff_t)ofs, &devops), ret, &fatal);
		}
		// Added before the test for a fatal error, so the caller also learns how much the failing
		// piece managed.
		ops->retlen += devops.retlen;
		ops->oobretlen += devops.oobretlen;
		if (fatal)
			return ret;
		// Whichever of the data and OOB buffers is completed first ends the request. A request
		// without a data buffer is measured by its OOB length alone.
		if (devops.datbuf) {
			devops.len = ops->len - ops->retlen;
			if (!devops.len)
				return ret;
			devops.datbuf += devops.retlen;
		}
		if (devops.oobbuf) {
			devops.ooblen = ops->ooblen - ops->oobretlen;
			if (!devops.ooblen)
				return ret;
			devops.oobbuf += devops.oobretlen;
		}
		ofs = 0;
	}
	return -EINVAL;
}

static int concat_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	return concat_oob(mtd, from, ops, false);
}

static int concat_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	return concat_oob(mtd, to, ops, true);
}

// Aligned to the erase size in force at ofs: the last region starting at or before it.
static bool erase_aligned(struct mtd_info *mtd, u64 ofs)
{
	int i = 0;

	if (!mtd->numeraseregions)
		return mtd->erasesize && ofs % mtd->erasesize == 0;
	// With regions at 0 (erase size 0x2000) and 0x10000 (erase size 0x10000), offset 0x4000 is
	// judged by the first and passes, and 0x14000 by the second and fails. The loop stops one past
	// the region wanted, hence the step back.
	while (i < mtd->numeraseregions && ofs >= mtd->eraseregions[i].offset)
		i++;
	i--;
	return i >= 0 && ofs % mtd->eraseregions[i].erasesize == 0;
}

static int concat_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	struct mtd_concat *concat = to_concat(mtd);
	struct erase_info *erase;
	u64 length, offset = 0;
	int i, err = 0;

	// The end is checked like the start. An end that falls on the border of two regions is judged
	// by the second.
	if (!erase_aligned(mtd, instr->addr) || !erase_aligned(mtd, instr->addr + instr->len))
		return -EINVAL;
	// The request is rewritten for each sub-device. Working on a copy leaves the caller's address
	// and length alone, and just fail_addr is passed back.
	erase = (struct erase_info *)kmalloc(sizeof(*erase), GFP_KERNEL);
	if (!erase)
		return -ENOMEM;
	*erase = *instr;
	length = instr->len;

	// Makes the address relative to the sub-device it falls in, while offset gathers where that
	// sub-device begins in the concatenation.
	for (i = 0; i < concat->num_subdev && concat->subdev[i]->size <= erase->addr; i++) {
		erase->addr -= concat->subdev[i]->size;
		offset += concat->subdev[i]->size;
	}
	for (; length && i < concat->num_subdev; i++) {
		struct mtd_info *subdev = concat->subdev[i];

		erase->len = min(length, subdev->size - erase->addr);
		length -= erase->len;
		err = mtd_erase(subdev, erase);
		if (err) {
			// The sub-device reports its own address. A failure at 0x20000 in a sub-device that
			// begins at 0x100000 becomes 0x120000 for the caller.
			if (erase->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
				instr->fail_addr = erase->fail_addr + offset;
			break;
		}
		erase->addr = 0;
		offset += subdev->size;
	}
	// The sub-devices ran out before the range did. The parts that fit have been erased.
	if (!err && length)
		err = -EINVAL;
	kfree(erase);
	return err;
}

static int concat_xxlock(struct mtd_info *mtd, loff_t ofs, u64 len, bool lock)
{
	// Stops at the first sub-device that refuses, and pieces handled before it keep their new
	// state.
	return concat_walk(to_concat(mtd), (u64)ofs, len, [&](struct mtd_info *subdev, u64 o, u64 size) {
		return lock ? mtd_lock(subdev, (loff_t)o, size) : mtd_unlock(subdev, (loff_t)o, size);
	});
}

static int concat_lock(struct mtd_info *mtd, loff_t ofs, u64 len) { return concat_xxlock(mtd, ofs, len, true); }

static int concat_unlock(struct mtd_info *mtd, loff_t ofs, u64 len) { return concat_xxlock(mtd, ofs, len, false); }

static int concat_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	u64 o = (u64)ofs;
	// On success o is below the sub-device's size, so the subtraction in the test below cannot
	// wrap, and comparing len with what is left avoids an overflowing o + len.
	struct mtd_info *subdev = subdev_at(to_concat(mtd), &o);

	// Only a range inside one sub-device has one answer.
	if (!subdev || len > subdev->size - o)
		return -EINVAL;
	return mtd_is_locked(subdev, (loff_t)o, len);
}

static void concat_sync(struct mtd_info *mtd)
{
	struct mtd_concat *concat = to_concat(mtd);

	for (int i = 0; i < concat->num_subdev; i++) {
		// The sync callback sits on the master, not on a partition. Sub-devices that share a
		// master make it run once for each of them.
		struct mtd_info *master = mtd_master_of(concat->subdev[i]);

		if (master->sync)
			master->sync(master);
	}
}

static int concat_suspend(struct mtd_info *mtd)
{
	struct mtd_concat *concat = to_concat(mtd);

	for (int i = 0; i < concat->num_subdev; i++) {
		struct mtd_info *master = mtd_master_of(concat->subdev[i]);
		int rc;

		// Sub-devices may be partitions of one master. The mark makes the driver's suspend run
		// once for it, and lets concat_resume wake just what is marked.
		if (master->master.suspended)
			continue;
		rc = master->suspend ? master->suspend(master) : 0;
		if (rc < 0)
			return rc;
		master->master.suspended = 1;
	}
	return 0;
}

static void concat_resume(struct mtd_info *mtd)
{
	struct mtd_concat *concat = to_concat(mtd);

	for (int i = 0; i < concat->num_subdev; i++) {
		struct mtd_info *master = mtd_master_of(concat->subdev[i]);

		if (!master->master.suspended)
			continue;
		if (master->resume)
			master->resume(master);
		master->master.suspended = 0;
	}
}

static int concat_block_isbad(struct mtd_info *mtd, loff_t ofs)
{
	struct mtd_concat *concat = to_concat(mtd);
	u64 o = (u64)ofs;
	struct mtd_info *subdev;

	// The first sub-device's master decides whether bad blocks are known at all. An offset past
	// the end also counts as not bad.
	if (!mtd_master_of(concat->subdev[0])->block_isbad)
		return 0;
	subdev = subdev_at(concat, &o);
	return subdev ? mtd_block_isbad(subdev, (loff_t)o) : 0;
}

static int concat_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	u64 o = (u64)ofs;
	struct mtd_info *subdev = subdev_at(to_concat(mtd), &o);
	int err;

	if (!subdev)
		return -EINVAL;
	err = mtd_block_markbad(subdev, (loff_t)o);
	// Keeps the total, which mtd_concat_create summed from the sub-devices, in step with the new
	// mark.
	if (!err)
		mtd->ecc_stats.badblocks++;
	return err;
}

// Calls visit(erase size, bytes) for each stretch of one erase size, in address order.
template <typename Visit> static void walk_erase_sizes(struct mtd_info *subdev[], int num_devs, Visit visit)
{
	// concat_erase_geometry walks twice and relies on both passes yielding the same stretches in
	// the same order. A device without regions is one stretch of its full size.
	for (int i = 0; i < num_devs; i++) {
		if (!subdev[i]->numeraseregions) {
			visit(subdev[i]->erasesize, subdev[i]->size);
			continue;
		}
		for (int j = 0; j < subdev[i]->numeraseregions; j++) {
			const struct mtd_erase_region_info *r = &subdev[i]->eraseregions[j];

			visit(r->erasesize, (u64)r->erasesize * r->numblocks);
		}
	}
}

// The runs of equal erase sizes: one run is the erase size, several are regions. False without memory.
static bool concat_erase_geometry(struct mtd_info *mtd, struct mtd_info *subdev[], int num_devs)
{
	struct mtd_erase_region_info *regions;
	u32 max_erasesize = 0, curr = 0;
	int runs = 0, n = 0;
	u64 begin = 0, position = 0;

	// The first pass counts runs: erase sizes of 64, 64 and 128 KiB make two. Testing runs as well
	// as the size lets the very first stretch count even if its size is 0.
	walk_erase_sizes(subdev, num_devs, [&](u32 size, u64) {
		if (!runs || size != curr) {
			runs++;
			curr = size;
			max_erasesize = max(max_erasesize, size);
		}
	});
	if (runs <= 1) {
		mtd->erasesize = curr;
		mtd->numeraseregions = 0;
		return true;
	}

	regions = (struct mtd_erase_region_info *)kcalloc((size_t)runs, sizeof(*regions), GFP_KERNEL);
	if (!regions)
		return false;
	// Closes the run that spans begin to position. Two 1 MiB devices with 64 KiB blocks before a 2
	// MiB one with 128 KiB blocks give 32 blocks at offset 0 and then 16 blocks at offset 2 MiB.
	auto finish = [&](u32 size) {
		regions[n].offset = begin;
		regions[n].erasesize = size;
		regions[n].numblocks = size ? (u32)((position - begin) / size) : 0;
		n++;
		begin = position;
	};
	walk_erase_sizes(subdev, num_devs, [&](u32 size, u64 bytes) {
		// At position 0 curr still holds the last size of the counting pass, so comparing it there
		// could close an empty run and fill one region too many.
		if (position && size != curr)
			finish(curr);
		curr = size;
		position += bytes;
	});
	// No change of size follows the last run, so it is closed by hand.
	finish(curr);

	mtd->erasesize = max_erasesize;
	mtd->numeraseregions = runs;
	mtd->eraseregions = regions;
	return true;
}

// Builds the record without registering it, and returns null on failure with everything allocated
// here freed. The array of pointers is copied, but the name is kept as a pointer and has to
// outlive the device.
struct mtd_info *mtd_concat_create(struct mtd_info *subdev[], int num_devs, const char *name)
{
	struct mtd_concat *concat;
	struct mtd_info *master0;

	pr_notice("Concatenating MTD devices:\n");
	for (int i = 0; i < num_devs; i++)
		pr_notice("(%d): \"%s\"\n", i, subdev[i]->name);
	pr_notice("into device \"%s\"\n", name);

	if (num_devs < 1)
		return nullptr;
	// Zeroed memory matters: a callback not set below stays null, which marks the operation as
	// unsupported.
	concat = (struct mtd_concat *)kzalloc(sizeof(*concat) + sizeof(struct mtd_info *) * (size_t)num_devs,
					      GFP_KERNEL);
	if (!concat) {
		printk("memory allocation error while creating concatenated device \"%s\"\n", name);
		return nullptr;
	}
	concat->subdev = (struct mtd_info **)(concat + 1);
	concat->num_subdev = num_devs;

	// Callbacks are looked up on the master, because a sub-device may be a partition. The first
	// sub-device settles which optional operations the concatenation offers.
	master0 = mtd_master_of(subdev[0]);
	concat->mtd.type = subdev[0]->type;
	concat->mtd.flags = subdev[0]->flags;
	concat->mtd.size = subdev[0]->size;
	concat->mtd.erasesize = subdev[0]->erasesize;
	concat->mtd.writesize = subdev[0]->writesize;
	concat->mtd.writebufsize = subdev[0]->writebufsize;
	concat->mtd.subpage_sft = subdev[0]->subpage_sft;
	concat->mtd.oobsize = subdev[0]->oobsize;
	concat->mtd.oobavail = subdev[0]->oobavail;
	concat->mtd.ooblayout = subdev[0]->ooblayout;
	concat->mtd.ecc_stats.badblocks = subdev[0]->ecc_stats.badblocks;
	if (master0->writev)
		concat->mtd.writev = concat_writev;
	if (master0->read_oob)
		concat->mtd.read_oob = concat_read_oob;
	if (master0->write_oob)
		concat->mtd.write_oob = concat_write_oob;
	if (master0->block_isbad)
		concat->mtd.block_isbad = concat_block_isbad;
	if (master0->block_markbad)
		concat->mtd.block_markbad = concat_block_markbad;
	if (master0->panic_write)
		concat->mtd.panic_write = concat_panic_write;
	if (master0->read)
		concat->mtd.read = concat_read;
	if (master0->write)
		concat->mtd.write = concat_write;
	concat->subdev[0] = subdev[0];

	for (int i = 1; i < num_devs; i++) {
		struct mtd_info *master = mtd_master_of(subdev[i]);
		// The first mismatch wins. The doubled negation compares whether the OOB callbacks exist,
		// not which functions they are, so different drivers can be combined.
		const char *why = nullptr;

		if (concat->mtd.type != subdev[i]->type)
			why = "Incompatible device type on \"%s\"\n";
		else if ((concat->mtd.flags ^ subdev[i]->flags) & ~MTD_FLAG_WRITEABLE)
			why = "Incompatible device flags on \"%s\"\n";
		else if (concat->mtd.writesize != subdev[i]->writesize ||
			 concat->mtd.subpage_sft != subdev[i]->subpage_sft || concat->mtd.oobsize != subdev[i]->oobsize ||
			 !master0->read_oob != !master->read_oob || !master0->write_oob != !master->write_oob)
			why = "Incompatible OOB or ECC data on \"%s\"\n";
		if (why) {
			printk(why, subdev[i]->name);
			kfree(concat);
			return nullptr;
		}
		concat->mtd.flags |= subdev[i]->flags & MTD_FLAG_WRITEABLE;
		concat->mtd.size += subdev[i]->size;
		// The largest write buffer of the sub-devices is the one advertised.
		concat->mtd.writebufsize = max(concat->mtd.writebufsize, subdev[i]->writebufsize);
		concat->mtd.ecc_stats.badblocks += subdev[i]->ecc_stats.badblocks;
		concat->subdev[i] = subdev[i];
	}

	concat->mtd.name = name;
	concat->mtd.erase = concat_erase;
	concat->mtd.sync = concat_sync;
	concat->mtd.lock = concat_lock;
	concat->mtd.unlock = concat_unlock;
	concat->mtd.is_locked = concat_is_locked;
	concat->mtd.suspend = concat_suspend;
	concat->mtd.resume = concat_resume;

	if (!concat_erase_geometry(&concat->mtd, subdev, num_devs)) {
		printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
		kfree(concat);
		return nullptr;
	}
	return &concat->mtd;
}
EXPORT_SYMBOL(mtd_concat_create);

void mtd_concat_destroy(struct mtd_info *mtd)
{
	struct mtd_concat *concat = to_concat(mtd);

	// eraseregions was allocated here just when numeraseregions is non-zero; a single erase size
	// leaves no array. The sub-devices are left as they are.
	if (concat->mtd.numeraseregions)
		kfree(concat->mtd.eraseregions);
	kfree(concat);
}
EXPORT_SYMBOL(mtd_concat_destroy);
