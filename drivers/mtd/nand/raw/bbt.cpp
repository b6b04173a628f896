// Bad-block tables of raw NAND chips: a RAM table of 2 bits per eraseblock
// built at scan time, and, when the board keeps it on flash, a main and a
// mirror copy in the last good blocks of each chip, found by their patterns
// and versions. A boot loader may have written them: the on-flash format is
// fixed.
#include <zelvo/mtd/rawnand.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

namespace {

// Block states in the RAM table; only ever OR-ed together.
enum : u8 {
	// Zero must mean good: nand_create_bbt allocates the table zero-filled, and the marks only add
	// bits to it.
	BLOCK_GOOD = 0,
	BLOCK_WORN = 1,
	BLOCK_RESERVED = 2,
	// Has both bits set, so it is also what a block ends up with after being marked both worn and
	// reserved: 1 | 2 = 3.
	BLOCK_FACTORY_BAD = 3,
};

// The two patterns differ so that a search for one copy can't stop at the other. They are part of
// the on-flash format.
const u8 main_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
const u8 erased_marker[] = {0xff, 0xff};

// Table blocks are taken from the end of each chip, 2 bits are stored per eraseblock, and a
// version byte tells which copy is newer.
constexpr u32 builtin_options = NAND_BBT_LASTBLOCK | NAND_BBT_CREATE | NAND_BBT_WRITE | NAND_BBT_2BIT |
				NAND_BBT_VERSION | NAND_BBT_PERCHIP;

// Pattern in spare bytes 8 to 11, version in byte 12, and at most 4 candidate blocks. The reserved
// code is 0, so reserved blocks are written to flash as all ones, the same as good ones.
const struct nand_bbt_descr main_descr = {builtin_options, {}, 8, 12, {}, 4, 4, 0, main_pattern};
const struct nand_bbt_descr mirror_descr = {builtin_options, {}, 8, 12, {}, 4, 4, 0, mirror_pattern};
// Without spare-area use the pattern takes data bytes 0 to 3 and the version byte 4; the table
// follows at byte 5. bbt_verify_descr insists on offset 0 and on the version directly behind the
// pattern.
const struct nand_bbt_descr main_no_oob_descr = {builtin_options | NAND_BBT_NO_OOB, {}, 0, 4, {}, 4, 4, 0, main_pattern};
const struct nand_bbt_descr mirror_no_oob_descr = {builtin_options | NAND_BBT_NO_OOB, {}, 0, 4, {}, 4, 4, 0,
					     mirror_pattern};

// Four blocks share a byte, lowest block in the lowest bits: block 5 is in byte 1, shifted by 2.
u8 bbt_get_entry(struct nand_chip *chip, u32 block) { return (chip->bbt[block >> 2] >> ((block & 3) << 1)) & 3; }

// ORs the state in, so a mark can't be taken back: a bad block stays bad until the table is
// rebuilt. Callers may mark the same block twice without harm.
void bbt_mark_entry(struct nand_chip *chip, u32 block, u8 state)
{
	chip->bbt[block >> 2] |= (u8)((state & 3) << ((block & 3) << 1));
}

u32 bbt_total_blocks(struct nand_chip *chip) { return (u32)(nand_to_mtd(chip)->size >> chip->bbt_erase_shift); }
// With PERCHIP each target has its own table of this many entries, and target i starts at block i
// times this count.
u32 bbt_chip_blocks(struct nand_chip *chip) { return (u32)((1ull << chip->chip_shift) >> chip->bbt_erase_shift); }
u32 bbt_nchips(struct nand_chip *chip) { return chip->base.memorg.ntargets; }
u32 bbt_pages_per_block(struct nand_chip *chip) { return 1u << (chip->bbt_erase_shift - chip->page_shift); }

// Bytes in front of the table data with the pattern in the data area.
u32 bbt_header_len(const struct nand_bbt_descr *td)
{
	// With the pattern in the spare area the table starts at byte 0 of the block, so there is
	// nothing to step over.
	if (!(td->options & NAND_BBT_NO_OOB))
		return 0;
	// The built-in descriptors give 4 + 1 = 5 bytes.
	return (u32)td->len + ((td->options & NAND_BBT_VERSION) ? 1 : 0);
}

// Where the version byte lands in a buffer holding a page and its spare area.
u32 bbt_version_offs(struct nand_chip *chip, const struct nand_bbt_descr *td)
{
	// With 2048-byte pages and veroffs 12 this gives 2048 + 12 = 2060; with the pattern in the
	// data area it stays at veroffs, for example 4.
	u32 offs = (u32)td->veroffs;

	if (!(td->options & NAND_BBT_NO_OOB))
		offs += nand_to_mtd(chip)->writesize;
	return offs;
}

// Expects buf as bbt_read_first_page filled it for the same descriptor: the spare bytes directly
// behind one page of data, or just the header.
bool bbt_pattern_matches(struct nand_chip *chip, const u8 *buf, const struct nand_bbt_descr *td)
{
	const u8 *p = buf;

	if (!(td->options & NAND_BBT_NO_OOB))
		p += nand_to_mtd(chip)->writesize + td->offs;
	return !memcmp(p, td->pattern, (size_t)td->len);
}

// The first page of a block: data and spare area, or with the pattern in the
// data only its header bytes.
int bbt_read_first_page(struct nand_chip *chip, u8 *buf, loff_t offs, const struct nand_bbt_descr *td)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// The header is all that the pattern and version checks look at, so the rest of the page need
	// not be read.
	if (td->options & NAND_BBT_NO_OOB) {
		size_t retlen;
		return mtd_read(mtd, offs, bbt_header_len(td), &retlen, buf);
	}
	struct mtd_oob_ops ops = {};
	// Place mode gives the raw spare layout, so descriptor offsets count from the first spare
	// byte.
	ops.mode = MTD_OOB_MODE_PLACE;
	ops.len = mtd->writesize;
	ops.datbuf = buf;
	ops.ooblen = mtd->oobsize;
	ops.oobbuf = buf + mtd->writesize;
	return mtd_read_oob(mtd, offs, &ops);
}

// 1 when one of the block's marker pages carries a non-erased marker.
int bbt_block_has_marker(struct nand_chip *chip, const struct nand_bbt_descr *bd, u32 block, u8 *buf)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	loff_t offs = (loff_t)block << chip->bbt_erase_shift;
	struct mtd_oob_ops ops = {};

	ops.mode = MTD_OOB_MODE_PLACE;
	ops.ooblen = mtd->oobsize;
	ops.oobbuf = buf;
	// Which pages may hold a marker depends on the chip; the helper returns the next one at or
	// after its argument and a negative value when none is left.
	for (int page = nand_bbm_get_next_page(chip, 0); page >= 0; page = nand_bbm_get_next_page(chip, page + 1)) {
		int ret = mtd_read_oob(mtd, offs + (loff_t)page * mtd->writesize, &ops);
		// Bit errors are tolerated, because a block that went bad may well fail ECC and its marker
		// bytes still have to be looked at. Other errors end the check and go to the caller as
		// negative values.
		if (ret && ret != -EUCLEAN && ret != -EBADMSG)
			return ret;
		// erased_marker holds two bytes, so bd->len must not exceed 2. One differing byte on one
		// marker page is enough to call the block bad.
		if (memcmp(buf + bd->offs, erased_marker, (size_t)bd->len))
			return 1;
	}
	return 0;
}

// Factory markers of one chip (or of the device for chipnr -1) into the RAM table.
int bbt_scan_markers(struct nand_chip *chip, u8 *buf, const struct nand_bbt_descr *bd, int chipnr)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 start, count;

	pr_info("Scanning device for bad blocks\n");
	if (chipnr < 0) {
		start = 0;
		count = bbt_total_blocks(chip);
	} else {
		// Targets count from 0, so the highest valid chipnr is one less than the number of chips.
		if ((u32)chipnr >= bbt_nchips(chip)) {
			pr_warn("create_bbt(): chipnr (%d) > available chips (%d)\n", chipnr + 1, (int)bbt_nchips(chip));
			return -EINVAL;
		}
		count = bbt_chip_blocks(chip);
		start = (u32)chipnr * count;
	}
	for (u32 i = start; i < start + count; i++) {
		// Negative is a read failure and stops the scan, leaving the blocks marked so far in the
		// table; positive means a marker was found.
		int ret = bbt_block_has_marker(chip, bd, i, buf);
		if (ret < 0)
			return ret;
		if (ret) {
			bbt_mark_entry(chip, i, BLOCK_FACTORY_BAD);
			pr_warn("Bad eraseblock %u at 0x%012llx\n", i, (unsigned long long)i << chip->bbt_erase_shift);
			mtd->ecc_stats.badblocks++;
		}
	}
	return 0;
}

// Whether a search skips the block for its marker.
bool bbt_search_skips(struct nand_chip *chip, const struct nand_bbt_descr *td, u32 block, u8 *buf)
{
	const struct nand_bbt_descr *bd = chip->badblock_pattern;

	// A table pattern written over the marker bytes would read as a marker itself.
	if (!(td->options & NAND_BBT_NO_OOB) && td->offs >= bd->offs && td->offs < bd->offs + bd->len)
		return false;
	// Under these options markers are not consulted, so each candidate block is searched.
	if ((chip->bbt_options & NAND_BBT_NO_OOB_BBM) || (chip->options & NAND_NO_BBM_QUIRK))
		return false;
	// A negative result counts too: a block whose marker can't be read is skipped like a marked
	// one.
	return bbt_block_has_marker(chip, bd, block, buf) != 0;
}

// Fills td->pages and td->version for each table by trying up to maxblocks blocks from one end of
// the chip or device. Page -1 stands for "not found", which bbt_check_create, bbt_pick_block and
// bbt_reserve_region all rely on.
void bbt_search(struct nand_chip *chip, u8 *buf, struct nand_bbt_descr *td)
{
	bool perchip = td->options & NAND_BBT_PERCHIP;
	u32 chips = perchip ? bbt_nchips(chip) : 1;
	u32 span = perchip ? bbt_chip_blocks(chip) : bbt_total_blocks(chip);
	bool last = td->options & NAND_BBT_LASTBLOCK;

	for (u32 i = 0; i < chips; i++) {
		u32 first = i * span;

		td->version[i] = 0;
		td->pages[i] = -1;
		for (u32 n = 0; n < (u32)td->maxblocks && n < span; n++) {
			// With 1024 blocks per chip and LASTBLOCK, chip 0 is tried at 1023, 1022, 1021 and
			// 1020. bbt_pick_block uses the same order, so a written table is found again.
			u32 block = last ? first + span - 1 - n : first + n;

			if (bbt_search_skips(chip, td, block, buf))
				continue;
			(void)bbt_read_first_page(chip, buf, (loff_t)block << chip->bbt_erase_shift, td);
			if (bbt_pattern_matches(chip, buf, td)) {
				// Pages are stored, not blocks: block 1023 with 64 pages per block becomes page
				// 65472. Dividing by the pages per block gives the block back.
				td->pages[i] = (int)(block * bbt_pages_per_block(chip));
				if (td->options & NAND_BBT_VERSION)
					td->version[i] = buf[bbt_version_offs(chip, td)];
				break;
			}
		}
	}
	for (u32 i = 0; i < chips; i++) {
		if (td->pages[i] == -1)
			pr_warn("Bad block table not found for chip %u\n", i);
		else
			pr_info("Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
	}
}

// For tables at a page fixed by the driver: pages[0] must already be set, and only the version is
// fetched, with no pattern check.
void bbt_read_abs_version(struct nand_chip *chip, u8 *buf, struct nand_bbt_descr *td)
{
	if (!(td->options & NAND_BBT_VERSION))
		return;
	(void)bbt_read_first_page(chip, buf, (loff_t)td->pages[0] << chip->page_shift, td);
	td->version[0] = buf[bbt_version_offs(chip, td)];
	pr_info("Bad block table at page %d, version 0x%02X\n", td->pages[0], td->version[0]);
}

// One table's fields into the RAM table from block first on.
int bbt_read_table(struct nand_chip *chip, u8 *buf, int page, u32 numblocks, const struct nand_bbt_descr *td,
		   u32 first)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 bits = td->options & NAND_BBT_NRBITS_MSK;
	u8 msk = (u8)((1u << bits) - 1);
	// Table size in bytes: 4096 blocks at 2 bits make 1024.
	u32 totlen = (numblocks * bits) >> 3;
	u32 hdr = bbt_header_len(td);
	loff_t from = (loff_t)page << chip->page_shift;
	u32 act = 0;
	int ret = 0;

	// Only the first eraseblock of the table carries a header, so the first read is shortened by
	// its length and hdr is then cleared for any further reads.
	from += hdr;
	while (totlen) {
		u32 len = min(totlen, mtd->erasesize - hdr);
		size_t retlen;

		hdr = 0;
		int res = mtd_read(mtd, from, len, &retlen, buf);
		// An uncorrectable table must not be used; bbt_check_create reacts to this code by
		// dropping the copy and trying the other one.
		if (res == -EBADMSG) {
			pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n",
				(unsigned long long)((u64)from & ~(u64)(mtd->writesize - 1)));
			return res;
		} else if (res == -EUCLEAN) {
			pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n",
				(unsigned long long)((u64)from & ~(u64)(mtd->writesize - 1)));
			// Corrected bit errors leave the data usable, but the code is kept and returned at the
			// end so that the caller rewrites both copies.
			ret = res;
		} else if (res < 0) {
			pr_info("nand_bbt: error reading BBT\n");
			return res;
		}
		for (u32 i = 0; i < len; i++) {
			// Fields are packed from the low bits up. The check on act stops inside a byte when
			// the last block has been reached.
			for (u32 j = 0; j < 8 && act < numblocks; j += bits, act++) {
				u8 v = (u8)((buf[i] >> j) & msk);
				u32 block = first + act;

				// All ones is good, as erased flash reads, and needs no mark since the RAM table
				// starts out good. The RAM encoding is the other way round, with 0 for good.
				if (v == msk)
					continue;
				if (td->reserved_block_code && v == td->reserved_block_code) {
					pr_info("nand_read_bbt: reserved block at 0x%012llx\n",
						(unsigned long long)block << chip->bbt_erase_shift);
					bbt_mark_entry(chip, block, BLOCK_RESERVED);
					mtd->ecc_stats.bbtblocks++;
					continue;
				}
				pr_info("nand_read_bbt: bad block at 0x%012llx\n",
					(unsigned long long)block << chip->bbt_erase_shift);
				// Zero is a factory mark; other values count as worn, whatever the field width.
				// With 1-bit fields worn blocks are also stored as 0 and so come back as factory
				// bad.
				bbt_mark_entry(chip, block, v == 0 ? BLOCK_FACTORY_BAD : BLOCK_WORN);
				mtd->ecc_stats.badblocks++;
			}
		}
		totlen -= len;
		from += len;
	}
	return ret;
}

// The table of one pass: chip i with PERCHIP, the device otherwise.
int bbt_read_pass(struct nand_chip *chip, u8 *buf, const struct nand_bbt_descr *td, u32 i)
{
	if (td->options & NAND_BBT_PERCHIP)
		return bbt_read_table(chip, buf, td->pages[i], bbt_chip_blocks(chip), td, i * bbt_chip_blocks(chip));
	return bbt_read_table(chip, buf, td->pages[0], bbt_total_blocks(chip), td, 0);
}

// Retires a block that failed while a table was being written. The RAM mark makes bbt_pick_block
// pass over it, and page -1 makes it look for a new block instead of returning this one. Takes the
// device lock itself, so the caller must not hold it.
void bbt_mark_table_block_bad(struct nand_chip *chip, struct nand_bbt_descr *td, u32 chipnr, u32 block)
{
	bbt_mark_entry(chip, block, BLOCK_WORN);
	nand_get_device(chip);
	// Writes just the marker on the block. Going through nand_markbad_bbt would start another
	// table update from within bbt_write.
	int res = nand_markbad_bbm(chip, (loff_t)block << chip->bbt_erase_shift);
	nand_release_device(chip);
	if (res < 0)
		pr_warn("nand_bbt: error %d while marking block %u bad\n", res, block);
	td->pages[chipnr] = -1;
}

int bbt_pick_block(struct nand_chip *chip, const struct nand_bbt_descr *td, const struct nand_bbt_descr *md,
		   u32 chipnr)
{
	// A table that already has a place is rewritten there.
	if (td->pages[chipnr] != -1)
		return (int)((u32)td->pages[chipnr] / bbt_pages_per_block(chip));

	bool perchip = td->options & NAND_BBT_PERCHIP;
	u32 span = perchip ? bbt_chip_blocks(chip) : bbt_total_blocks(chip);
	u32 first = perchip ? chipnr * span : 0;
	for (u32 n = 0; n < (u32)td->maxblocks && n < span; n++) {
		u32 block = (td->options & NAND_BBT_LASTBLOCK) ? first + span - 1 - n : first + n;
		u8 st = bbt_get_entry(chip, block);

		// Reserved blocks stay eligible, because bbt_reserve_region marks the very blocks meant
		// for tables.
		if (st == BLOCK_WORN || st == BLOCK_FACTORY_BAD)
			continue;
		// Main and mirror search the same range, so the block holding the other copy has to be
		// left alone; erasing it would lose the copy that is still good.
		if (md && md->pages[chipnr] == (int)(block * bbt_pages_per_block(chip)))
			continue;
		return (int)block;
	}
	return -ENOSPC;
}

// One block's field in the image: 0 for factory-bad, the worn code, or all ones.
u8 bbt_field(u8 state, u32 bits, int reserved_code)
{
	// Good blocks get all ones, so 2 bits give 3 for good, 2 for worn and 0 for factory bad.
	u8 ones = (u8)((1u << bits) - 1);

	switch (state) {
	case BLOCK_WORN:
		return bits == 1 ? 0x0 : bits == 2 ? 0x2 : bits == 4 ? 0x3 : 0xf0;
	case BLOCK_RESERVED:
		return reserved_code ? (u8)(reserved_code & ones) : ones;
	case BLOCK_FACTORY_BAD:
		return 0;
	default:
		return ones;
	}
}

// Writes one table from the RAM table into td's block and records its page; md is the other copy,
// or null, and its block is avoided. The version must be set beforehand. A failed erase or write
// retires the block and the loop picks another, ending with -ENOSPC when no candidate is left.
int bbt_write(struct nand_chip *chip, u8 *buf, struct nand_bbt_descr *td, struct nand_bbt_descr *md, u32 chipsel)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	bool perchip = td->options & NAND_BBT_PERCHIP;
	u32 numblocks = perchip ? bbt_chip_blocks(chip) : bbt_total_blocks(chip);
	u32 chipnr = perchip ? chipsel : 0;
	u32 bits = td->options & NAND_BBT_NRBITS_MSK;
	u32 ppb = bbt_pages_per_block(chip);
	int res;

	if (bits != 1 && bits != 2 && bits != 4 && bits != 8)
		return -EINVAL;

	for (;;) {
		int block = bbt_pick_block(chip, td, md, chipnr);
		if (block < 0) {
			pr_err("No space left to write bad block table\n");
			pr_warn("nand_bbt: error while writing bad block table %d\n", block);
			return block;
		}
		loff_t to = (loff_t)block << chip->bbt_erase_shift;
		u32 hdr = bbt_header_len(td);
		u32 datalen = (numblocks * bits + 7) / 8;
		// Whole pages are written: 1024 table bytes plus a 5-byte header become 2048 on a chip
		// with 2048-byte pages.
		u32 len = ALIGN(datalen + hdr, mtd->writesize);
		u8 *oob;

		// The table shares its block with other data, which the erase below would destroy, so the
		// entire block and its spare area are read first and written back with the table.
		if (td->options & NAND_BBT_SAVECONTENT) {
			size_t retlen;
			len = mtd->erasesize;
			res = mtd_read(mtd, to, len, &retlen, buf);
			if (res < 0) {
				// An error with the full length delivered is an ECC error: the content is kept as
				// read. A short read would lose data, so it gives up before the erase.
				if (retlen != len) {
					pr_info("nand_bbt: error reading block for writing the bad block table\n");
					return res;
				}
				pr_warn("nand_bbt: ECC error while reading block for writing bad block table\n");
			}
			struct mtd_oob_ops ops = {};
			ops.mode = MTD_OOB_MODE_PLACE;
			ops.ooblen = ppb * mtd->oobsize;
			ops.oobbuf = buf + len;
			res = mtd_read_oob(mtd, to, &ops);
			if ((res < 0 && res != -EUCLEAN) || ops.oobretlen != ops.ooblen) {
				if (res >= 0)
					res = -EIO;
				pr_warn("nand_bbt: error while writing bad block table %d\n", res);
				return res;
			}
			// Only the table's own bytes are reset; the rest keeps the content just read.
			memset(buf + hdr, 0xff, datalen);
		} else {
			memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
		}
		// Spare bytes sit behind the data in buf, starting at len, which depends on the branch
		// taken above.
		oob = buf + len;

		if (td->options & NAND_BBT_NO_OOB) {
			memcpy(buf, td->pattern, (size_t)td->len);
			if (td->options & NAND_BBT_VERSION)
				buf[td->veroffs] = td->version[chipnr];
		} else {
			memcpy(oob + td->offs, td->pattern, (size_t)td->len);
			if (td->options & NAND_BBT_VERSION)
				oob[td->veroffs] = td->version[chipnr];
		}

		u32 first = chipnr * (perchip ? numblocks : 0);
		u8 ones = (u8)((1u << bits) - 1);
		for (u32 i = 0; i < numblocks; i++) {
			u8 v = bbt_field(bbt_get_entry(chip, first + i), bits, td->reserved_block_code);
			// For block 5 at 2 bits the position is bit 10, which is byte 1 after the header,
			// shifted by 2. bbt_read_table unpacks in the same order.
			u32 bitpos = i * bits;
			u8 *p = &buf[hdr + bitpos / 8];

			*p = (u8)((*p & ~(ones << (bitpos % 8))) | (v << (bitpos % 8)));
		}

		struct erase_info einfo = {};
		einfo.addr = (u64)to;
		einfo.len = 1ull << chip->bbt_erase_shift;
		// The last argument lets the erase touch blocks reserved for the tables, which are
		// otherwise refused.
		res = nand_erase_nand(chip, &einfo, 1);
		if (res < 0) {
			pr_warn("nand_bbt: error while erasing BBT block %d\n", res);
			bbt_mark_table_block_bad(chip, td, chipnr, (u32)block);
			continue;
		}

		struct mtd_oob_ops ops = {};
		ops.mode = MTD_OOB_MODE_PLACE;
		ops.len = len;
		ops.datbuf = buf;
		if (!(td->options & NAND_BBT_NO_OOB)) {
			ops.ooblen = (len >> chip->page_shift) * mtd->oobsize;
			ops.oobbuf = oob;
		}
		res = mtd_write_oob(mtd, to, &ops);
		if (res < 0) {
			pr_warn("nand_bbt: error while writing BBT block %d\n", res);
			bbt_mark_table_block_bad(chip, td, chipnr, (u32)block);
			continue;
		}
		pr_info("Bad block table written to 0x%012llx, version 0x%02X\n", (unsigned long long)to,
			td->version[chipnr]);
		// Recorded only after the write succeeded, so later updates reuse this block.
		td->pages[chipnr] = block * (int)ppb;
		return 0;
	}
}

// Decides for each table which copy to read and which to write, loads it into the RAM table, and
// then brings the outdated or missing copies up to date. Expects pages and versions to have been
// filled in by bbt_search or bbt_read_abs_version.
int bbt_check_create(struct nand_chip *chip, u8 *buf, struct nand_bbt_descr *bd)
{
	struct nand_bbt_descr *td = chip->bbt_td, *md = chip->bbt_md;
	bool perchip = td->options & NAND_BBT_PERCHIP;
	u32 chips = perchip ? bbt_nchips(chip) : 1;
	int res;

	for (u32 i = 0; i < chips; i++) {
		bool scrub = false;
	again:
		// A retry starts here with fresh choices, while scrub survives it. Each retry has set one
		// more copy's page to -1, so the retries come to an end.
		struct nand_bbt_descr *rd = nullptr, *rd2 = nullptr;
		bool create = false;
		unsigned int writeops = 0; // 1: main, 2: mirror

		if (md) {
			if (td->pages[i] == -1 && md->pages[i] == -1) {
				create = true;
				writeops = 3;
			} else if (td->pages[i] == -1) {
				rd = md;
				writeops = 1;
			} else if (md->pages[i] == -1) {
				rd = td;
				writeops = 2;
			} else if (td->version[i] == md->version[i]) {
				// Equal versions mean equal content, so one copy is enough. Without version bytes
				// equality says nothing, so both are read and their marks are merged in the RAM
				// table.
				rd = td;
				if (!(td->options & NAND_BBT_VERSION))
					rd2 = md;
			} else if ((s8)(td->version[i] - md->version[i]) > 0) {
				rd = td;
				writeops = 2;
			} else {
				rd = md;
				writeops = 1;
			}
		} else if (td->pages[i] == -1) {
			create = true;
			writeops = 1;
		} else {
			rd = td;
		}

		if (create) {
			if (!(td->options & NAND_BBT_CREATE))
				continue;
			// With CREATE_EMPTY the markers are not scanned and the new table starts with the RAM
			// table as it is.
			if (!(chip->bbt_options & NAND_BBT_CREATE_EMPTY))
				(void)bbt_scan_markers(chip, buf, bd, perchip ? (int)i : -1);
			td->version[i] = 1;
			if (md)
				md->version[i] = 1;
		}
		struct nand_bbt_descr *reads[2] = {rd, rd2};
		for (struct nand_bbt_descr *r : reads) {
			if (!r)
				continue;
			res = bbt_read_pass(chip, buf, r, i);
			if (res == -EBADMSG) {
				// An unreadable copy counts as missing: decide again without it.
				r->pages[i] = -1;
				r->version[i] = 0;
				goto again;
			}
			if (res == -EUCLEAN)
				scrub = true;
		}
		// Bit errors were corrected while reading, so both copies are written anew before the
		// errors grow beyond what ECC can repair.
		if (scrub)
			writeops = 3;
		// Both copies carry the higher version before either is written; otherwise a copy just
		// refreshed would look outdated at the next start.
		if (md) {
			u8 v = max(td->version[i], md->version[i]);
			td->version[i] = md->version[i] = v;
		}
		// One copy is finished before the other is erased, so an interruption leaves the other one
		// on flash.
		if ((writeops & 1) && (td->options & NAND_BBT_WRITE)) {
			res = bbt_write(chip, buf, td, md, i);
			if (res < 0)
				return res;
		}
		if ((writeops & 2) && md && (md->options & NAND_BBT_WRITE)) {
			res = bbt_write(chip, buf, md, td, i);
			if (res < 0)
				return res;
		}
	}
	return 0;
}

// Marks the table blocks reserved in RAM, so that nand_isbad_bbt reports them as bad to ordinary
// callers.
void bbt_reserve_region(struct nand_chip *chip, struct nand_bbt_descr *td)
{
	bool perchip = td->options & NAND_BBT_PERCHIP;
	u32 chips = perchip ? bbt_nchips(chip) : 1;
	u32 span = perchip ? bbt_chip_blocks(chip) : bbt_total_blocks(chip);

	for (u32 i = 0; i < chips; i++) {
		// A table that stays where it is needs only its own block reserved. A writable one may
		// move, so all its candidate blocks are reserved below.
		if ((td->options & NAND_BBT_ABSPAGE) || !(td->options & NAND_BBT_WRITE)) {
			if (td->pages[i] == -1)
				continue;
			u32 block = (u32)td->pages[i] / bbt_pages_per_block(chip);
			u8 old = bbt_get_entry(chip, block);
			bbt_mark_entry(chip, block, BLOCK_RESERVED);
			if (old != BLOCK_RESERVED && td->reserved_block_code)
				(void)nand_update_bbt(chip, (loff_t)block << chip->bbt_erase_shift);
			continue;
		}
		u32 n = min((u32)td->maxblocks, span);
		// For 1024 blocks per chip, 4 candidates and LASTBLOCK, chip 1 starts at 2 * 1024 - 4 =
		// 2044 and ends at 2047.
		u32 block = (td->options & NAND_BBT_LASTBLOCK) ? (i + 1) * span - n : i * span;
		bool changed = false;
		for (u32 j = 0; j < n; j++, block++) {
			if (bbt_get_entry(chip, block) != BLOCK_RESERVED)
				changed = true;
			bbt_mark_entry(chip, block, BLOCK_RESERVED);
		}
		// The loop leaves block one past the region, hence the - 1: for the last block of a chip,
		// the next one would select the following chip's table. Without a reserved code the flash
		// image would not change, so no update is made.
		if (changed && td->reserved_block_code)
			(void)nand_update_bbt(chip, (loff_t)(block - 1) << chip->bbt_erase_shift);
	}
}

// Controller drivers give descriptors; one that cannot work is a bug in the driver.
void bbt_verify_descr(struct nand_chip *chip, const struct nand_bbt_descr *bd)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	if (!bd)
		return;
	u32 bits = bd->options & NAND_BBT_NRBITS_MSK;
	BUG_ON((chip->bbt_options & NAND_BBT_NO_OOB) && !(chip->bbt_options & NAND_BBT_USE_FLASH));
	BUG_ON(!bits);
	if (bd->options & NAND_BBT_NO_OOB) {
		BUG_ON(!(chip->bbt_options & NAND_BBT_USE_FLASH));
		BUG_ON(!(chip->bbt_options & NAND_BBT_NO_OOB));
		BUG_ON(bd->offs);
		if (bd->options & NAND_BBT_VERSION)
			BUG_ON(bd->veroffs != bd->len);
		BUG_ON(bd->options & NAND_BBT_SAVECONTENT);
	}
	u32 blocks = (bd->options & NAND_BBT_PERCHIP) ? bbt_chip_blocks(chip) : bbt_total_blocks(chip);
	u32 table = blocks / 8 * bits + bbt_header_len(bd);
	// Header and table must fit one eraseblock, because bbt_write picks, erases and fills a single
	// block.
	BUG_ON(table > mtd->erasesize);
}

// Room for a whole eraseblock followed by the spare bytes of its pages, the most bbt_write needs
// when it saves the block's content: 131072 + 64 * 64 bytes for 64 pages of 2048 + 64.
size_t bbt_work_size(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	return (size_t)mtd->erasesize + (size_t)bbt_pages_per_block(chip) * mtd->oobsize;
}

// The table descriptors this layer gave the chip (main and mirror, one block).
void bbt_free_descrs(struct nand_chip *chip)
{
	// Descriptors from a driver lack this flag and are left alone. The mirror is the second half
	// of the same allocation, so it is cleared but not freed.
	if (chip->bbt_td && (chip->bbt_td->options & NAND_BBT_DYNAMICSTRUCT)) {
		kfree(chip->bbt_td);
		chip->bbt_td = nullptr;
		chip->bbt_md = nullptr;
	}
}

} // namespace

// Builds the RAM table, from factory markers alone or from the tables on flash, which are created
// or repaired on the way. Returns 0 or a negative error; after a failed scan or table check
// chip->bbt is null again.
int nand_create_bbt(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	int ret;

	if (chip->bbt_options & NAND_BBT_USE_FLASH) {
		if (!chip->bbt_td) {
			// Each chip gets its own copies: the descriptors hold the
			// pages and versions found on that chip.
			bool no_oob = chip->bbt_options & NAND_BBT_NO_OOB;
			struct nand_bbt_descr *pair = (struct nand_bbt_descr *)kmalloc(2 * sizeof(*pair), GFP_KERNEL);
			if (!pair)
				return -ENOMEM;
			pair[0] = no_oob ? main_no_oob_descr : main_descr;
			pair[1] = no_oob ? mirror_no_oob_descr : mirror_descr;
			pair[0].options |= NAND_BBT_DYNAMICSTRUCT;
			chip->bbt_td = &pair[0];
			chip->bbt_md = &pair[1];
		}
	} else {
		chip->bbt_td = nullptr;
		chip->bbt_md = nullptr;
	}

	if (!chip->badblock_pattern) {
		struct nand_bbt_descr *bd = (struct nand_bbt_descr *)kzalloc(sizeof(*bd), GFP_KERNEL);
		if (!bd)
			return -ENOMEM;
		// The dynamic flag tells nand_free_bbt that this descriptor was allocated here and must be
		// freed there.
		bd->options = (chip->bbt_options & ~NAND_BBT_NO_OOB) | NAND_BBT_DYNAMICSTRUCT;
		bd->offs = (int)chip->badblockpos;
		// On a 16-bit bus the marker is a whole word, hence two bytes.
		bd->len = (chip->options & NAND_BUSWIDTH_16) ? 2 : 1;
		bd->pattern = erased_marker;
		chip->badblock_pattern = bd;
	}
	struct nand_bbt_descr *bd = chip->badblock_pattern;
	struct nand_bbt_descr *td = chip->bbt_td, *md = chip->bbt_md;

	// Two bits per block put four blocks in a byte, hence the extra shift by 2: 1024 blocks take
	// 256 bytes. At least one byte is allocated.
	size_t len = max<size_t>(mtd->size >> (chip->bbt_erase_shift + 2), 1);
	chip->bbt = (u8 *)kzalloc(len, GFP_KERNEL);
	if (!chip->bbt)
		return -ENOMEM;

	if (!td) {
		// The scan uses the chip's page buffer as scratch space, so a page cached there would no
		// longer match its page number.
		nand_invalidate_page_cache(chip);
		ret = bbt_scan_markers(chip, chip->data_buf, bd, -1);
		if (ret) {
			pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
			goto free_bbt;
		}
		return 0;
	}

	bbt_verify_descr(chip, td);
	bbt_verify_descr(chip, md);
	{
		u8 *buf = (u8 *)vmalloc(bbt_work_size(chip));
		if (!buf) {
			ret = -ENOMEM;
			goto free_bbt;
		}
		if (td->options & NAND_BBT_ABSPAGE) {
			bbt_read_abs_version(chip, buf, td);
			if (md)
				bbt_read_abs_version(chip, buf, md);
		} else {
			bbt_search(chip, buf, td);
			if (md)
				bbt_search(chip, buf, md);
		}
		ret = bbt_check_create(chip, buf, bd);
		if (ret) {
			vfree(buf);
			goto free_bbt;
		}
		// Comes after the tables are loaded or written, and may itself write them again through
		// nand_update_bbt when reserved blocks have a code.
		bbt_reserve_region(chip, td);
		if (md)
			bbt_reserve_region(chip, md);
		vfree(buf);
	}
	return 0;

// The marker descriptor stays with the chip until nand_free_bbt.
free_bbt:
	kfree(chip->bbt);
	chip->bbt = nullptr;
	bbt_free_descrs(chip);
	return ret;
}
EXPORT_SYMBOL(nand_create_bbt);

void nand_free_bbt(struct nand_chip *chip)
{
	kfree(chip->bbt);
	chip->bbt = nullptr;
	bbt_free_descrs(chip);
	if (chip->badblock_pattern && (chip->badblock_pattern->options & NAND_BBT_DYNAMICSTRUCT)) {
		kfree(chip->badblock_pattern);
		chip->badblock_pattern = nullptr;
	}
}

// Writes the RAM table of the chip holding offs to both flash copies under a new version. The
// change must already be in the RAM table. Without a RAM table or a flash descriptor it returns
// -EINVAL.
int nand_update_bbt(struct nand_chip *chip, loff_t offs)
{
	struct nand_bbt_descr *td = chip->bbt_td, *md = chip->bbt_md;
	int res;

	if (!chip->bbt || !td)
		return -EINVAL;
	u8 *buf = (u8 *)vmalloc(bbt_work_size(chip));
	if (!buf)
		return -ENOMEM;

	u32 chipsel = (td->options & NAND_BBT_PERCHIP) ? (u32)((u64)offs >> chip->chip_shift) : 0;
	// Both versions rise together, before writing. If only one copy gets written, its higher
	// version makes it win at the next start. The byte may wrap, which bbt_check_create allows
	// for.
	td->version[chipsel]++;
	if (md)
		md->version[chipsel]++;

	res = 0;
	if (td->options & NAND_BBT_WRITE) {
		res = bbt_write(chip, buf, td, md, chipsel);
		if (res < 0)
			goto out;
	}
	if (md && (md->options & NAND_BBT_WRITE))
		res = bbt_write(chip, buf, md, td, chipsel);
out:
	vfree(buf);
	return res;
}

// Returns 1 for bad blocks and 0 for good ones. Reserved blocks count as bad unless allowbbt is
// set, which keeps ordinary users off the tables.
int nand_isbad_bbt(struct nand_chip *chip, loff_t offs, int allowbbt)
{
	if (mtd_check_expert_analysis_mode())
		return 0;
	u32 block = (u32)((u64)offs >> chip->bbt_erase_shift);
	switch (bbt_get_entry(chip, block)) {
	case BLOCK_GOOD:
		return 0;
	case BLOCK_RESERVED:
		return allowbbt ? 0 : 1;
	default:
		return 1;
	}
}

int nand_isreserved_bbt(struct nand_chip *chip, loff_t offs)
{
	return bbt_get_entry(chip, (u32)((u64)offs >> chip->bbt_erase_shift)) == BLOCK_RESERVED;
}

int nand_markbad_bbt(struct nand_chip *chip, loff_t offs)
{
	// The RAM mark comes first because nand_update_bbt builds the flash image from the RAM table.
	bbt_mark_entry(chip, (u32)((u64)offs >> chip->bbt_erase_shift), BLOCK_WORN);
	if (chip->bbt_options & NAND_BBT_USE_FLASH)
		return nand_update_bbt(chip, offs);
	return 0;
}
