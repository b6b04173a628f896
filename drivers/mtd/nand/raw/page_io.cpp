// The data path of a raw NAND chip: page and spare-area reads and writes
// split into pages, the one-page cache in data_buf, read-retry and
// sequential cache reads, the core's ECC page and spare-area operations for
// each engine placement, the erased-chunk check and the software ECC
// wrappers.
#define pr_fmt(fmt) "nand: " fmt

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

/* ---- Checks shared with erase and the table code ---- */

bool nand_range_secured(struct nand_chip *chip, u64 offset, u64 size)
{
	// Both ranges are half-open, so touching ends do not overlap. With a region at 0x1000 of size
	// 0x1000, a request at 0x800 of size 0x800 ends at 0x1000 and passes, while one byte more
	// makes it overlap.
	for (unsigned int i = 0; i < chip->nr_secure_regions; i++) {
		const struct nand_secure_region *r = &chip->secure_regions[i];

		if (offset < r->offset + r->size && offset + size > r->offset)
			return true;
	}
	return false;
}

// The answer leans towards protected: a status read that fails returns true, so the write paths
// refuse rather than program a chip in an unknown state. The status bit is inverted, since a set
// NAND_STATUS_WP means the chip may be written.
bool nand_chip_write_protected(struct nand_chip *chip)
{
	u8 status;

	if (chip->options & NAND_BROKEN_XD)
		return false;
	if (nand_status_op(chip, &status))
		return true;
	return !(status & NAND_STATUS_WP);
}

// The readers treat a negative page as an empty cache. This must run before data_buf is reused for
// something else, or a later read would be served foreign bytes as the cached page.
void nand_invalidate_page_cache(struct nand_chip *chip) { chip->pagecache.page = -1; }

/* ---- Accounting and the erased-chunk check ---- */

// Adds one step's result to the device counters and the page's maximum.
static void nand_account_step(struct nand_chip *chip, int stat, unsigned int *max_bitflips)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// A negative result is one failed step, otherwise stat is the number of bits put right. The
	// maximum is kept per step and not summed, because each step has its own correction strength:
	// steps with 1, 3 and 2 flips add 6 to corrected but give a maximum of 3.
	if (stat < 0) {
		mtd->ecc_stats.failed++;
	} else {
		mtd->ecc_stats.corrected += (u32)stat;
		*max_bitflips = max(*max_bitflips, (unsigned int)stat);
	}
}

// A step that failed ECC may be an erased chunk with a few stuck bits.
static int nand_erased_fallback(struct nand_chip *chip, int stat, u8 *data, u8 *ecc, int ecclen)
{
	// Just -EBADMSG from an engine that asked for the generic check is looked at again. An
	// accepted chunk turns into its count of flipped bits, so the caller books it as corrected and
	// not as failed.
	if (stat == -EBADMSG && (chip->ecc.options & NAND_ECC_GENERIC_ERASED_CHECK))
		return nand_check_erased_ecc_chunk(data, chip->ecc.size, ecc, ecclen, nullptr, 0, chip->ecc.strength);
	return stat;
}

// Gathers the stored ECC bytes of nsteps steps from the first step on and
// corrects the data (at data, step by step) against the computed codes.
static int nand_correct_steps(struct nand_chip *chip, u8 *data, int first, int nsteps, bool erased_check)
{
	// A step that cannot be corrected does not make this return an error. It shows up in
	// ecc_stats.failed, which callers compare before and after; the return value is the worst
	// bit-flip count, or a negative code if the layout lookup fails.
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	unsigned int max_bitflips = 0;
	// The stored codes are copied to the start of code_buf whatever first is, and calc_buf must be
	// filled the same way. With first = 2, nsteps = 1 and 3 ECC bytes per step, spare ECC bytes 6
	// to 8 land in code_buf[0..2].
	int ret = mtd_ooblayout_get_eccbytes(nand_to_mtd(chip), ecc->code_buf, chip->oob_poi, first * ecc->bytes,
					     nsteps * ecc->bytes);
	if (ret)
		return ret;
	for (int i = 0; i < nsteps; i++, data += ecc->size) {
		u8 *code = &ecc->code_buf[i * ecc->bytes];
		int stat = ecc->correct(chip, data, code, &ecc->calc_buf[i * ecc->bytes]);

		if (erased_check)
			stat = nand_erased_fallback(chip, stat, data, code, ecc->bytes);
		nand_account_step(chip, stat, &max_bitflips);
	}
	return (int)max_bitflips;
}

// Counts the zero bits of a buffer that should be all ones and gives up with -EBADMSG as soon as
// there are more than budget. A count equal to the budget is still accepted, and an empty buffer
// gives 0.
static int nand_count_zero_bits(const void *buf, int len, int budget)
{
	const u8 *p = (const u8 *)buf;
	int zeros = 0;

	// Single bytes are taken up to a four-byte boundary, so that the main loop can go word by
	// word; the last loop takes the up to three bytes left over.
	for (; len > 0 && ((uintptr_t)p & 3); len--, p++) {
		zeros += 8 - (int)__sw_hweight8(*p);
		if (zeros > budget)
			return -EBADMSG;
	}
	for (; len >= 4; len -= 4, p += 4) {
		u32 w;

		memcpy(&w, p, 4);
		// A fully erased word adds nothing, so the usual case skips the bit count.
		if (w == ~0u)
			continue;
		zeros += 32 - (int)__sw_hweight32(w);
		if (zeros > budget)
			return -EBADMSG;
	}
	for (; len > 0; len--, p++) {
		zeros += 8 - (int)__sw_hweight8(*p);
		if (zeros > budget)
			return -EBADMSG;
	}
	return zeros;
}

// The threshold is one budget shared by the data, ECC and extra bytes. With a threshold of 4 and 3
// zero bits in the data, the ECC bytes may hold one more; a second one gives -EBADMSG. The return
// value is the sum of all flips. A null extraoob is fine as long as its length is 0.
int nand_check_erased_ecc_chunk(void *data, int datalen, void *ecc, int ecclen, void *extraoob, int extraooblen,
				int bitflips_threshold)
{
	int data_flips = nand_count_zero_bits(data, datalen, bitflips_threshold);
	if (data_flips < 0)
		return data_flips;
	bitflips_threshold -= data_flips;
	int ecc_flips = nand_count_zero_bits(ecc, ecclen, bitflips_threshold);
	if (ecc_flips < 0)
		return ecc_flips;
	bitflips_threshold -= ecc_flips;
	int extra_flips = nand_count_zero_bits(extraoob, extraooblen, bitflips_threshold);
	if (extra_flips < 0)
		return extra_flips;

	// Only an accepted chunk is changed: it reads as the erased page it is.
	if (data_flips)
		memset(data, 0xff, (size_t)datalen);
	if (ecc_flips)
		memset(ecc, 0xff, (size_t)ecclen);
	if (extra_flips)
		memset(extraoob, 0xff, (size_t)extraooblen);
	return data_flips + ecc_flips + extra_flips;
}
EXPORT_SYMBOL(nand_check_erased_ecc_chunk);

/* ---- Core ECC page operations ---- */

int nand_read_page_raw(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	int ret = nand_read_page_op(chip, (unsigned int)page, 0, buf, mtd->writesize);

	if (ret || !oob_required)
		return ret;
	// The chip's column already stands just behind the data, so the spare area follows without a
	// new address.
	return nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, false);
}
EXPORT_SYMBOL(nand_read_page_raw);

// Data and spare bytes are loaded between the begin and end operations, and the end operation is
// what finishes the program. An error on the way returns before it.
int nand_write_page_raw(struct nand_chip *chip, const u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	int ret = nand_prog_page_begin_op(chip, (unsigned int)page, 0, buf, mtd->writesize);

	if (ret)
		return ret;
	if (oob_required) {
		ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
		if (ret)
			return ret;
	}
	return nand_prog_page_end_op(chip);
}
EXPORT_SYMBOL(nand_write_page_raw);

// The spare area follows the data in data_buf (oob_poi == data_buf + writesize),
// so one transfer moves both.
int nand_monolithic_read_page_raw(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 size = mtd->writesize;
	u8 *read_buf = buf;

	// The combined transfer needs a buffer with the spare area right behind the data, which just
	// data_buf has. For another buf the page therefore goes through data_buf, which overwrites the
	// cached page, so the cache is dropped first. If buf is data_buf itself, the cache state is
	// left to the caller.
	if (oob_required) {
		size += mtd->oobsize;
		if (buf != chip->data_buf) {
			nand_invalidate_page_cache(chip);
			read_buf = chip->data_buf;
		}
	}
	int ret = nand_read_page_op(chip, (unsigned int)page, 0, read_buf, size);
	if (ret)
		return ret;
	// Only the data needs copying, as the spare bytes have already landed at oob_poi.
	if (buf != read_buf)
		memcpy(buf, read_buf, mtd->writesize);
	return 0;
}
EXPORT_SYMBOL(nand_monolithic_read_page_raw);

int nand_monolithic_write_page_raw(struct nand_chip *chip, const u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 size = mtd->writesize;
	const u8 *write_buf = buf;

	if (oob_required) {
		size += mtd->oobsize;
		if (buf != chip->data_buf) {
			nand_invalidate_page_cache(chip);
			// Copies writesize bytes and no more, so the spare bytes the caller prepared at
			// oob_poi, right behind them, survive and go out in the same transfer.
			memcpy(chip->data_buf, buf, mtd->writesize);
			write_buf = chip->data_buf;
		}
	}
	return nand_prog_page_op(chip, (unsigned int)page, 0, write_buf, size);
}
EXPORT_SYMBOL(nand_monolithic_write_page_raw);

int nand_read_page_raw_notsupp(struct nand_chip *, u8 *, int, int) { return -ENOTSUPP; }
int nand_write_page_raw_notsupp(struct nand_chip *, const u8 *, int, int) { return -ENOTSUPP; }

int nand_read_page_swecc(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	u8 *p = buf;
	int i;

	(void)oob_required;
	// The spare area is requested whatever oob_required says, because the stored ECC bytes to
	// compare with are in it.
	int ret = ecc->read_page_raw(chip, buf, 1, page);
	if (ret)
		return ret;
	for (i = 0; i < ecc->steps; i++, p += ecc->size)
		ecc->calculate(chip, p, &ecc->calc_buf[i * ecc->bytes]);
	return nand_correct_steps(chip, buf, 0, ecc->steps, false);
}

// The codes of all steps are computed first, then spread into oob_poi by the layout, and only then
// is the page written raw with its spare area. Writing earlier would store a spare area without
// the codes.
int nand_write_page_swecc(struct nand_chip *chip, const u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	const u8 *p = buf;

	(void)oob_required;
	for (int i = 0; i < ecc->steps; i++, p += ecc->size)
		ecc->calculate(chip, p, &ecc->calc_buf[i * ecc->bytes]);
	int ret = mtd_ooblayout_set_eccbytes(mtd, ecc->calc_buf, chip->oob_poi, 0, ecc->total);
	if (ret)
		return ret;
	return ecc->write_page_raw(chip, buf, 1, page);
}

// Reads just the ECC steps that cover the requested bytes, widened to whole steps because a code
// can only be checked over its full step. With 512-byte steps, data_offs = 700 and readlen = 600
// give steps 1 to 2, so 1024 bytes are read from column 512.
int nand_read_subpage(struct nand_chip *chip, u32 data_offs, u32 readlen, u8 *bufpoi, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	u32 busw = (chip->options & NAND_BUSWIDTH_16) ? 2 : 1;
	u32 start_step = data_offs / (u32)ecc->size;
	// Uses the last byte wanted and not the end offset, so a read that ends exactly on a step
	// boundary does not pull in the next step.
	u32 end_step = (data_offs + readlen - 1) / (u32)ecc->size;
	u32 num_steps = end_step - start_step + 1;
	int index = (int)(start_step * (u32)ecc->bytes);
	u32 data_col = start_step * (u32)ecc->size;
	u32 datafrag_len = num_steps * (u32)ecc->size;
	int eccfrag_len = (int)(num_steps * (u32)ecc->bytes);
	struct mtd_oob_region region;
	int section, i, ret;
	// The fragment is stored at its own column within the page buffer, so the caller finds its
	// bytes at bufpoi + data_offs as after a full page read.
	u8 *p = bufpoi + data_col;

	ret = nand_read_page_op(chip, (unsigned int)page, data_col, p, datafrag_len);
	if (ret)
		return ret;
	// The computed codes start at calc_buf[0] and not at the start step's offset, which is how
	// nand_correct_steps expects them.
	for (i = 0; i < eccfrag_len; i += ecc->bytes, p += ecc->size)
		ecc->calculate(chip, p, &ecc->calc_buf[i]);

	// From here region describes the spare bytes that hold ECC byte number index and those that
	// follow it without a gap.
	ret = mtd_ooblayout_find_eccregion(mtd, index, &section, &region);
	if (ret)
		return ret;
	if ((int)region.length < eccfrag_len) {
		// The steps' ECC bytes are scattered: take the whole spare area.
		ret = nand_change_read_column_op(chip, mtd->writesize, chip->oob_poi, mtd->oobsize, false);
	} else {
		// On a 16-bit bus the column and length must be even, so the window grows at either end.
		// With an offset of 3 and 6 ECC bytes, pos becomes 2 and len 6 + 1 + 1 = 8, which covers
		// bytes 2 to 9.
		u32 pos = region.offset & ~(busw - 1);
		u32 len = (u32)eccfrag_len;

		if (region.offset & (busw - 1))
			len++;
		if ((region.offset + (u32)eccfrag_len) & (busw - 1))
			len++;
		ret = nand_change_read_column_op(chip, mtd->writesize + pos, &chip->oob_poi[pos], len, false);
	}
	if (ret)
		return ret;
	return nand_correct_steps(chip, bufpoi + data_col, (int)start_step, (int)num_steps, true);
}

int nand_read_page_hwecc(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	u8 *p = buf;
	int i, ret;

	(void)oob_required;
	// Opens the page at column 0 without moving data, as the loop has to arm the ECC engine before
	// each step's bytes pass.
	ret = nand_read_page_op(chip, (unsigned int)page, 0, nullptr, 0);
	if (ret)
		return ret;
	for (i = 0; i < ecc->steps; i++, p += ecc->size) {
		ecc->hwctl(chip, NAND_ECC_READ);
		ret = nand_read_data_op(chip, p, (unsigned int)ecc->size, false, false);
		if (ret)
			return ret;
		// The code has to be fetched right after its step's data and before the next hwctl call
		// starts the engine on another step.
		ecc->calculate(chip, p, &ecc->calc_buf[i * ecc->bytes]);
	}
	// The stored codes come in last, so correction waits until the whole page is in memory.
	ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, false);
	if (ret)
		return ret;
	return nand_correct_steps(chip, buf, 0, ecc->steps, true);
}

// Here the stored codes are needed while the data is being read: correct gets no computed code
// (nullptr) and runs directly after each step. That is why the spare area is read before the data.
int nand_read_page_hwecc_oob_first(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	unsigned int max_bitflips = 0;
	u8 *p = buf;
	int ret;

	(void)oob_required;
	ret = nand_read_oob_op(chip, (unsigned int)page, 0, chip->oob_poi, mtd->oobsize);
	if (ret)
		return ret;
	// Moves back to column 0 of the page already opened, so the data can be read without opening
	// it again.
	ret = nand_change_read_column_op(chip, 0, nullptr, 0, false);
	if (ret)
		return ret;
	ret = mtd_ooblayout_get_eccbytes(mtd, ecc->code_buf, chip->oob_poi, 0, ecc->total);
	if (ret)
		return ret;
	for (int i = 0; i < ecc->steps; i++, p += ecc->size) {
		u8 *code = &ecc->code_buf[i * ecc->bytes];

		ecc->hwctl(chip, NAND_ECC_READ);
		ret = nand_read_data_op(chip, p, (unsigned int)ecc->size, false, false);
		if (ret)
			return ret;
		int stat = ecc->correct(chip, p, code, nullptr);
		stat = nand_erased_fallback(chip, stat, p, code, ecc->bytes);
		nand_account_step(chip, stat, &max_bitflips);
	}
	return (int)max_bitflips;
}
EXPORT_SYMBOL_GPL(nand_read_page_hwecc_oob_first);

// The whole page is sent, not just the touched steps, so buf must hold a full page with 0xff
// outside the written range; nand_write_data prepares it that way. With 512-byte steps, offset =
// 512 and data_len = 512, step 1 alone gets a computed code.
int nand_write_subpage_hwecc(struct nand_chip *chip, u32 offset, u32 data_len, const u8 *buf, int oob_required,
			     int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	u32 start_step = offset / (u32)ecc->size;
	u32 end_step = (offset + data_len - 1) / (u32)ecc->size;
	// The spare area is split evenly between the steps to decide which spare bytes are blanked: 64
	// bytes over 4 steps give 16 bytes each.
	u32 share = mtd->oobsize / (u32)ecc->steps;
	u8 *calc = ecc->calc_buf;
	u8 *oob = chip->oob_poi;
	int ret;

	ret = nand_prog_page_begin_op(chip, (unsigned int)page, 0, nullptr, 0);
	if (ret)
		return ret;
	for (u32 step = 0; step < (u32)ecc->steps; step++) {
		bool fresh = step >= start_step && step <= end_step;

		ecc->hwctl(chip, NAND_ECC_WRITE);
		ret = nand_write_data_op(chip, buf, (unsigned int)ecc->size, false);
		if (ret)
			return ret;
		// Untouched steps keep their erased ECC and spare bytes, so a later
		// write of those steps can still program them.
		if (fresh)
			ecc->calculate(chip, buf, calc);
		else
			memset(calc, 0xff, (size_t)ecc->bytes);
		// Spare bytes of a fresh step are kept only if the caller supplied them; a blanked share
		// reads 0xff and leaves its cells unprogrammed.
		if (!fresh || !oob_required)
			memset(oob, 0xff, share);
		buf += ecc->size;
		calc += ecc->bytes;
		oob += share;
	}
	// Must come after the loop: the blanking above covers whole shares, ECC positions included,
	// and would wipe codes placed earlier. The spare area is then sent last, behind the data.
	ret = mtd_ooblayout_set_eccbytes(mtd, ecc->calc_buf, chip->oob_poi, 0, ecc->total);
	if (ret)
		return ret;
	ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
	if (ret)
		return ret;
	return nand_prog_page_end_op(chip);
}

// Every step is new and the caller's spare bytes stay: the sub-page write over the whole page.
int nand_write_page_hwecc(struct nand_chip *chip, const u8 *buf, int oob_required, int page)
{
	// Passing 1 does no harm to a request without spare bytes, because nand_write_data has filled
	// oob_poi with 0xff by then.
	return nand_write_subpage_hwecc(chip, 0, nand_to_mtd(chip)->writesize, buf, 1, page);
}

/* ---- Interleaved (syndrome) placement ---- */

// One walk over the interleaved page for the raw and ECC forms of reads and
// writes: data, prepad, ECC bytes and postpad per step, then the rest.
namespace {
struct syndrome_walk {
	struct nand_chip *chip;
	bool write;
	bool with_ecc;
	unsigned int max_bitflips = 0;

	// Empty pads are common, so a zero length succeeds without issuing an operation on the chip.
	int xfer(void *p, u32 len)
	{
		if (!len)
			return 0;
		return write ? nand_write_data_op(chip, p, len, false) : nand_read_data_op(chip, p, len, false, false);
	}

	// The data goes to or from buf while oob moves through oob_poi in the order prepad, ECC bytes,
	// postpad, so the spare pieces scattered over the page lie next to each other in memory. Any
	// failing transfer ends the walk at once.
	int run(u8 *buf)
	{
		struct mtd_info *mtd = nand_to_mtd(chip);
		struct nand_ecc_ctrl *ecc = &chip->ecc;
		u32 chunk = (u32)(ecc->prepad + ecc->bytes + ecc->postpad);
		u8 *oob = chip->oob_poi;
		int ret;

		for (int i = 0; i < ecc->steps; i++, buf += ecc->size) {
			if (with_ecc)
				ecc->hwctl(chip, write ? NAND_ECC_WRITE : NAND_ECC_READ);
			if ((ret = xfer(buf, (u32)ecc->size)) || (ret = xfer(oob, (u32)ecc->prepad)))
				return ret;
			oob += ecc->prepad;
			// The code can be computed only after the step's data has passed the engine. It is
			// written straight into its place in oob_poi, from where the next transfer sends it.
			if (with_ecc && write)
				ecc->calculate(chip, buf, oob);
			// Switches the engine from data to the ECC bytes that come next, so that it sees them
			// together with the data just read.
			if (with_ecc && !write)
				ecc->hwctl(chip, NAND_ECC_READSYN);
			if ((ret = xfer(oob, (u32)ecc->bytes)))
				return ret;
			// Correction runs before the postpad bytes are transferred, but its result is booked
			// only after them, since the erased check below needs the complete chunk.
			int stat = with_ecc && !write ? ecc->correct(chip, buf, oob, nullptr) : 0;
			oob += ecc->bytes;
			if ((ret = xfer(oob, (u32)ecc->postpad)))
				return ret;
			oob += ecc->postpad;
			if (with_ecc && !write) {
				// Unlike nand_erased_fallback, this check covers the pads as well as the ECC
				// bytes. By now oob is past the postpad, so oob - chunk is the start of this
				// step's spare bytes.
				if (stat == -EBADMSG && (ecc->options & NAND_ECC_GENERIC_ERASED_CHECK))
					stat = nand_check_erased_ecc_chunk(buf, ecc->size, oob - chunk, (int)chunk,
									   nullptr, 0, ecc->strength);
				nand_account_step(chip, stat, &max_bitflips);
			}
		}
		// Transfers the spare bytes that belong to no step. With 64 spare bytes, 4 steps and a
		// chunk of 13, the steps use 52 and 12 remain; if nothing remains, xfer does nothing.
		return xfer(oob, mtd->oobsize - (u32)(oob - chip->oob_poi));
	}
};
} // namespace

// Shared frame of the four syndrome operations: open the page, walk it, and for a write finish the
// program. Reads return the worst bit-flip count, which stays 0 in the raw form because nothing is
// corrected.
static int nand_syndrome_page(struct nand_chip *chip, u8 *buf, int page, bool write, bool with_ecc)
{
	syndrome_walk w{chip, write, with_ecc};
	int ret = write ? nand_prog_page_begin_op(chip, (unsigned int)page, 0, nullptr, 0)
			: nand_read_page_op(chip, (unsigned int)page, 0, nullptr, 0);
	if (ret)
		return ret;
	ret = w.run(buf);
	if (ret)
		return ret;
	if (write)
		return nand_prog_page_end_op(chip);
	return (int)w.max_bitflips;
}

int nand_read_page_syndrome(struct nand_chip *chip, u8 *buf, int, int page)
{
	return nand_syndrome_page(chip, buf, page, false, true);
}

int nand_write_page_syndrome(struct nand_chip *chip, const u8 *buf, int, int page)
{
	// The cast only serves the shared walk, which takes a writable buffer; in the write direction
	// it sends and encodes buf but stores nothing into it.
	return nand_syndrome_page(chip, (u8 *)buf, page, true, true);
}

int nand_read_page_raw_syndrome(struct nand_chip *chip, u8 *buf, int, int page)
{
	return nand_syndrome_page(chip, buf, page, false, false);
}

int nand_write_page_raw_syndrome(struct nand_chip *chip, const u8 *buf, int, int page)
{
	return nand_syndrome_page(chip, (u8 *)buf, page, true, false);
}

/* ---- Spare-area operations ---- */

int nand_read_oob_std(struct nand_chip *chip, int page)
{
	return nand_read_oob_op(chip, (unsigned int)page, 0, chip->oob_poi, nand_to_mtd(chip)->oobsize);
}
EXPORT_SYMBOL(nand_read_oob_std);

int nand_write_oob_std(struct nand_chip *chip, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// Starts the program at the column behind the data, so the page's data area is not sent.
	return nand_prog_page_op(chip, (unsigned int)page, mtd->writesize, chip->oob_poi, mtd->oobsize);
}
EXPORT_SYMBOL(nand_write_oob_std);

// Collects the spare pieces that lie between the data steps. The first read starts at column
// ecc->size, just past the data of step 0.
int nand_read_oob_syndrome(struct nand_chip *chip, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	u32 chunk = (u32)(ecc->bytes + ecc->prepad + ecc->postpad);
	u32 length = mtd->oobsize;
	u8 *p = chip->oob_poi;
	int ret = nand_read_page_op(chip, (unsigned int)page, (unsigned int)ecc->size, nullptr, 0);

	if (ret)
		return ret;
	for (int i = 0; i < ecc->steps; i++) {
		if (i > 0) {
			// Each earlier step takes its data plus its chunk. With 512-byte steps and a chunk of
			// 16, the spare piece of step 2 starts at 512 + 2 * 528 = 1568.
			u32 pos = (u32)ecc->size + (u32)i * ((u32)ecc->size + chunk);

			// Large pages can move the column within the open page, while small ones have to issue
			// the page read again at the new position.
			if (mtd->writesize > 512)
				ret = nand_change_read_column_op(chip, pos, nullptr, 0, false);
			else
				ret = nand_read_page_op(chip, (unsigned int)page, pos, nullptr, 0);
			if (ret)
				return ret;
		}
		// length is what is left of the spare area, so the pieces cannot run past the end of
		// oob_poi.
		u32 n = min(length, chunk);
		ret = nand_read_data_op(chip, p, n, false, false);
		if (ret)
			return ret;
		p += n;
		length -= n;
	}
	if (length)
		return nand_read_data_op(chip, p, length, false, false);
	return 0;
}

int nand_write_oob_syndrome(struct nand_chip *chip, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	u32 chunk = (u32)(ecc->bytes + ecc->prepad + ecc->postpad);
	u32 length = mtd->oobsize;
	int steps = ecc->steps;
	u32 pos = (u32)ecc->size;
	u8 *p = chip->oob_poi;
	int ret;

	if (!ecc->prepad && !ecc->postpad) {
		// The spare bytes sit in one run after the last step.
		pos = (u32)steps * ((u32)ecc->size + chunk);
		steps = 0;
	}
	ret = nand_prog_page_begin_op(chip, (unsigned int)page, pos, nullptr, 0);
	if (ret)
		return ret;
	for (int i = 0; i < steps; i++) {
		if (i > 0) {
			if (mtd->writesize <= 512) {
				// Small pages cannot move the column: run over the data with 0xff.
				static const u8 fill[4] = {0xff, 0xff, 0xff, 0xff};
				// Programming only clears bits, so sending 0xff over the data of a step leaves
				// those cells as they are. The data goes out in pieces of at most four bytes, the
				// size of fill.
				for (u32 left = (u32)ecc->size; left;) {
					u32 n = min(left, 4u);
					ret = nand_write_data_op(chip, fill, n, false);
					if (ret)
						return ret;
					left -= n;
				}
			} else {
				ret = nand_change_write_column_op(chip, (u32)ecc->size + (u32)i * ((u32)ecc->size + chunk),
								  nullptr, 0, false);
				if (ret)
					return ret;
			}
		}
		u32 n = min(length, chunk);
		ret = nand_write_data_op(chip, p, n, false);
		if (ret)
			return ret;
		p += n;
		length -= n;
	}
	if (length) {
		ret = nand_write_data_op(chip, p, length, false);
		if (ret)
			return ret;
	}
	return nand_prog_page_end_op(chip);
}

/* ---- Software ECC wrappers ---- */

// The device's ECC request: a software engine of this algorithm with the chip's step and strength.
static void nand_request_sw_ecc(struct nand_chip *chip, enum nand_ecc_algo algo)
{
	struct nand_ecc_props *conf = &chip->base.ecc.user_conf;

	conf->engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
	conf->algo = algo;
	conf->strength = (u32)chip->ecc.strength;
	conf->step_size = (u32)chip->ecc.size;
}

int rawnand_sw_hamming_init(struct nand_chip *chip)
{
	struct nand_device *base = &chip->base;

	nand_request_sw_ecc(chip, NAND_ECC_ALGO_HAMMING);
	// The request has to be recorded before this call, since the context is set up from it.
	int ret = nand_ecc_sw_hamming_init_ctx(base);
	if (ret)
		return ret;
	// The private configuration exists only once the context is set up, so the byte order can be
	// chosen no earlier.
	if (chip->ecc.options & NAND_ECC_SOFT_HAMMING_SM_ORDER)
		((struct nand_ecc_sw_hamming_conf *)base->ecc.ctx.priv)->sm_order = 1;
	// The engine has the last word on the geometry, so its values replace the ones requested
	// above. The bytes per step follow from the total: 24 bytes over 8 steps give 3.
	chip->ecc.size = (int)base->ecc.ctx.conf.step_size;
	chip->ecc.strength = (int)base->ecc.ctx.conf.strength;
	chip->ecc.total = (int)base->ecc.ctx.total;
	chip->ecc.steps = (int)base->ecc.ctx.nsteps;
	chip->ecc.bytes = (int)(base->ecc.ctx.total / base->ecc.ctx.nsteps);
	return 0;
}
EXPORT_SYMBOL(rawnand_sw_hamming_init);

int rawnand_sw_hamming_calculate(struct nand_chip *chip, const u8 *buf, u8 *code)
{
	return nand_ecc_sw_hamming_calculate(&chip->base, buf, code);
}
EXPORT_SYMBOL(rawnand_sw_hamming_calculate);

int rawnand_sw_hamming_correct(struct nand_chip *chip, u8 *buf, u8 *read_ecc, u8 *calc_ecc)
{
	return nand_ecc_sw_hamming_correct(&chip->base, buf, read_ecc, calc_ecc);
}
EXPORT_SYMBOL(rawnand_sw_hamming_correct);

void rawnand_sw_hamming_cleanup(struct nand_chip *chip) { nand_ecc_sw_hamming_cleanup_ctx(&chip->base); }
EXPORT_SYMBOL(rawnand_sw_hamming_cleanup);

// BCH is not part of this system: the set-up records the request and refuses it.
int rawnand_sw_bch_init(struct nand_chip *chip)
{
	nand_request_sw_ecc(chip, NAND_ECC_ALGO_BCH);
	return -ENOTSUPP;
}
EXPORT_SYMBOL(rawnand_sw_bch_init);

int rawnand_sw_bch_correct(struct nand_chip *, u8 *, u8 *, u8 *) { return -ENOTSUPP; }
EXPORT_SYMBOL(rawnand_sw_bch_correct);

void rawnand_sw_bch_cleanup(struct nand_chip *) {}
EXPORT_SYMBOL(rawnand_sw_bch_cleanup);

/* ---- Request paths ---- */

static u32 nand_oob_per_page(struct nand_chip *chip, const struct mtd_oob_ops *ops)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// In AUTO mode just the free spare bytes count, in the other modes the whole spare area. This
	// is the most a request moves per page.
	return ops->mode == MTD_OOB_MODE_AUTO ? mtd->oobavail : mtd->oobsize;
}

// Returns the position for the next page's bytes. In AUTO mode ooboffs counts free bytes as the
// layout lists them, otherwise it is a plain offset into the spare area. A layout error only
// raises a warning, and the pointer moves on all the same.
static u8 *nand_oob_to_caller(struct nand_chip *chip, u8 *oob, const struct mtd_oob_ops *ops, u32 len)
{
	if (ops->mode == MTD_OOB_MODE_AUTO) {
		int ret = mtd_ooblayout_get_databytes(nand_to_mtd(chip), oob, chip->oob_poi, (int)ops->ooboffs, (int)len);
		WARN_ON(ret);
	} else {
		memcpy(oob, chip->oob_poi + ops->ooboffs, len);
	}
	return oob + len;
}

static const u8 *nand_oob_from_caller(struct nand_chip *chip, const u8 *oob, const struct mtd_oob_ops *ops, u32 len)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// Bytes the caller does not supply stay 0xff and so are not programmed. The fill also removes
	// what an earlier page left in oob_poi.
	memset(chip->oob_poi, 0xff, mtd->oobsize);
	if (ops->mode == MTD_OOB_MODE_AUTO) {
		int ret = mtd_ooblayout_set_databytes(mtd, oob, chip->oob_poi, (int)ops->ooboffs, (int)len);
		WARN_ON(ret);
	} else {
		memcpy(chip->oob_poi + ops->ooboffs, oob, len);
	}
	return oob + len;
}

// A partial page needs data_buf because the page operations move whole pages. A full page needs it
// only if the controller uses DMA and the caller's buffer is unsuitable by address or alignment; a
// buf_align of 0 counts as 1, which fits every address.
static bool nand_needs_bounce(struct nand_chip *chip, const u8 *buf, bool partial)
{
	if (partial)
		return true;
	return (chip->options & NAND_USES_DMA) &&
	       (!virt_addr_valid(buf) || !IS_ALIGNED((unsigned long)buf, chip->buf_align ? chip->buf_align : 1));
}

// Selects the target holding offs; the row of its page within the target.
static u32 nand_start_at(struct nand_chip *chip, u64 offs, u64 *realpage, unsigned int *chipnr)
{
	*chipnr = (unsigned int)(offs >> chip->chip_shift);
	nand_select_target(chip, *chipnr);
	*realpage = offs >> chip->page_shift;
	// With chip_shift 27, page_shift 11 and a pagemask of 0xffff, offset 0x8000800 gives target 1,
	// realpage 0x10001 and row 1. realpage keeps counting across targets and is what the page
	// cache is compared with.
	return (u32)*realpage & chip->pagemask;
}

// The row after realpage; a row that wraps to 0 starts the next target.
static u32 nand_next_page(struct nand_chip *chip, u64 *realpage, unsigned int *chipnr)
{
	u32 page = (u32)++*realpage & chip->pagemask;

	// With a pagemask of 0xffff, realpage 0x10000 gives row 0. The old target is released before
	// the next one is selected. Callers step on only while data remains, so the target after the
	// last is not selected.
	if (!page) {
		++*chipnr;
		nand_deselect_target(chip);
		nand_select_target(chip, *chipnr);
	}
	return page;
}

// Valid modes run from 0 to read_retries - 1, where 0 is the normal setting that nand_read_data
// returns to after a page that needed retries.
static int nand_set_read_retry_mode(struct nand_chip *chip, int mode)
{
	if (mode >= chip->read_retries)
		return -EINVAL;
	if (!chip->ops.setup_read_retry)
		return -EOPNOTSUPP;
	return chip->ops.setup_read_retry(chip, mode);
}

// Plans a sequential read over the full pages of a request, as a partial first or last page is
// read on its own. At least two full pages are needed to make it worthwhile.
static void nand_cont_read_setup(struct nand_chip *chip, u32 page, u32 col, u32 len)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	chip->cont_read.ongoing = false;
	if (!chip->controller->supported_op.cont_read || len < 2 * mtd->writesize)
		return;
	// With 2048-byte pages, page 10, col 512 and len 6144, first is 11 and last is 10 + 6656 /
	// 2048 - 1 = 12, so page 10 and the tail in page 13 stay outside the run.
	u32 first = page + (col ? 1 : 0);
	u32 last = page + (col + len) / mtd->writesize - 1;
	if (first < last) {
		chip->cont_read.first_page = first;
		chip->cont_read.last_page = last;
		chip->cont_read.ongoing = true;
		nand_cont_read_cap_pause(chip);
	}
}

// A page served from the cache was never read from the chip: the sequential
// read moves on past it (and past the pause page, which only ends a run).
// A run that now starts beyond the old pause page needs its own, or its
// last page would not end it.
static void nand_cont_read_skip(struct nand_chip *chip, u32 page)
{
	if (!chip->cont_read.ongoing || page != chip->cont_read.first_page)
		return;
	chip->cont_read.first_page = page + 1;
	if (page + 1 == chip->cont_read.pause_page)
		chip->cont_read.first_page = page + 2;
	if (chip->cont_read.first_page >= chip->cont_read.last_page)
		chip->cont_read.ongoing = false;
	else if (chip->cont_read.first_page > chip->cont_read.pause_page)
		nand_cont_read_cap_pause(chip);
}

static int nand_read_one(struct nand_chip *chip, u8 *bufpoi, u32 col, u32 bytes, bool aligned, bool oob, u32 mode,
			 int page)
{
	if (mode == MTD_OOB_MODE_RAW)
		return chip->ecc.read_page_raw(chip, bufpoi, oob, page);
	// The sub-page read may fetch only part of the spare area, so a request that wants spare bytes
	// takes the full page read.
	if (!aligned && (chip->options & NAND_SUBPAGE_READ) && !oob)
		return chip->ecc.read_subpage(chip, col, bytes, bufpoi, page);
	return chip->ecc.read_page(chip, bufpoi, oob, page);
}

static int nand_read_data(struct nand_chip *chip, u64 from, struct mtd_oob_ops *ops)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 readlen = ops->len, oobreadlen = ops->ooblen;
	u32 max_oob = nand_oob_per_page(chip, ops);
	u8 *buf = ops->datbuf, *oob = ops->oobbuf;
	unsigned int max_bitflips = 0;
	bool ecc_fail = false;
	int retry_mode = 0;
	int ret = 0;

	if (nand_range_secured(chip, from, readlen))
		return -EIO;

	unsigned int chipnr;
	u64 realpage;
	u32 page = nand_start_at(chip, from, &realpage, &chipnr);
	u32 col = (u32)(from & (mtd->writesize - 1));

	if (ops->mode != MTD_OOB_MODE_RAW)
		nand_cont_read_setup(chip, page, col, readlen);

	for (;;) {
		// Taken per page: it tells whether this page added a failure, and it is put back before a
		// retry so that the failed attempt leaves no trace in the counters.
		struct mtd_ecc_stats saved = mtd->ecc_stats;
		u32 bytes = min(mtd->writesize - col, readlen);
		bool aligned = bytes == mtd->writesize;
		bool bounce = nand_needs_bounce(chip, buf, !aligned);

		// The cache stands for page data alone, so a request for spare bytes goes to the chip even
		// if the page is cached.
		if (chip->pagecache.page < 0 || realpage != (u64)chip->pagecache.page || oob) {
			u8 *bufpoi = bounce ? chip->data_buf : buf;
			u8 *oob_start = oob;
			u32 oob_left = oobreadlen;

			for (;;) {
				ret = nand_read_one(chip, bufpoi, col, bytes, aligned, oob, ops->mode, (int)page);
				if (ret < 0) {
					// The failed read may have overwritten part of data_buf, so its old content no
					// longer counts as a cached page.
					if (bounce)
						nand_invalidate_page_cache(chip);
					break;
				}
				if (bounce) {
					// data_buf becomes the cache only if it holds a whole corrected page: no
					// sub-page read, no ECC failure and no raw read. Its bit-flip count is stored
					// too, so a later cache hit reports the same wear as the first read.
					if (!(chip->options & NAND_SUBPAGE_READ) && !oob &&
					    mtd->ecc_stats.failed == saved.failed && ops->mode != MTD_OOB_MODE_RAW) {
						chip->pagecache.page = (int)realpage;
						chip->pagecache.bitflips = (u32)ret;
					} else {
						nand_invalidate_page_cache(chip);
					}
					memcpy(buf, chip->data_buf + col, bytes);
				}
				if (oob) {
					// A retried page hands its spare bytes over again, to the same place.
					oob = oob_start;
					oobreadlen = oob_left;
					// The spare request is spread over the pages: 100 bytes at 64 per page take 64
					// from the first and 36 from the second.
					u32 n = min(oobreadlen, max_oob);
					if (n) {
						oob = nand_oob_to_caller(chip, oob, ops, n);
						oobreadlen -= n;
					}
				}
				if (chip->options & NAND_NEED_READRDY)
					nand_wait_readrdy(chip);
				// A page with an uncorrectable step still returns a non-negative ret, so the
				// failure counter is what decides between done and retry.
				if (mtd->ecc_stats.failed == saved.failed)
					break;
				// With read_retries = 4 the page is read in mode 0 and then in modes 1, 2 and 3.
				// After that the failure stands, but the request goes on with the following pages
				// and reports -EBADMSG at the end.
				if (retry_mode + 1 >= chip->read_retries) {
					ecc_fail = true;
					break;
				}
				retry_mode++;
				ret = nand_set_read_retry_mode(chip, retry_mode);
				if (ret < 0)
					break;
				mtd->ecc_stats = saved;
			}
			// A hard error ends the request before readlen is reduced, so retlen leaves this page
			// out.
			if (ret < 0)
				break;
			max_bitflips = max(max_bitflips, (unsigned int)ret);
		} else {
			memcpy(buf, chip->data_buf + col, bytes);
			max_bitflips = max(max_bitflips, chip->pagecache.bitflips);
			nand_cont_read_skip(chip, page);
		}
		buf += bytes;
		readlen -= bytes;

		// The next page has to start from the normal read setting, so the mode is reset before
		// moving on and also after the last page.
		if (retry_mode) {
			ret = nand_set_read_retry_mode(chip, 0);
			if (ret < 0)
				break;
			retry_mode = 0;
		}
		if (!readlen)
			break;
		col = 0;
		page = nand_next_page(chip, &realpage, &chipnr);
	}
	// A request that ended early leaves no sequential read behind it.
	chip->cont_read.ongoing = false;
	nand_deselect_target(chip);

	ops->retlen = ops->len - readlen;
	if (oob)
		ops->oobretlen = ops->ooblen - oobreadlen;
	// Hard errors take precedence over ECC failures, and the worst bit-flip count is returned only
	// if neither occurred.
	if (ret < 0)
		return ret;
	if (ecc_fail)
		return -EBADMSG;
	return (int)max_bitflips;
}

static int nand_read_oob_only(struct nand_chip *chip, u64 from, struct mtd_oob_ops *ops)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 failed = mtd->ecc_stats.failed;
	u32 readlen = ops->ooblen;
	u32 len = nand_oob_per_page(chip, ops);
	u8 *buf = ops->oobbuf;
	unsigned int max_bitflips = 0;
	int ret = 0;

	if (nand_range_secured(chip, from, readlen))
		return -EIO;
	unsigned int chipnr;
	u64 realpage;
	u32 page = nand_start_at(chip, from, &realpage, &chipnr);

	while (readlen) {
		ret = ops->mode == MTD_OOB_MODE_RAW ? chip->ecc.read_oob_raw(chip, (int)page)
						    : chip->ecc.read_oob(chip, (int)page);
		if (ret < 0)
			break;
		u32 n = min(len, readlen);
		buf = nand_oob_to_caller(chip, buf, ops, n);
		if (chip->options & NAND_NEED_READRDY)
			nand_wait_readrdy(chip);
		max_bitflips = max(max_bitflips, (unsigned int)ret);
		readlen -= n;
		if (!readlen)
			break;
		page = nand_next_page(chip, &realpage, &chipnr);
	}
	nand_deselect_target(chip);

	ops->oobretlen = ops->ooblen - readlen;
	if (ret < 0)
		return ret;
	// The spare read operations book uncorrectable steps in the counters and not in ret, so
	// failures are found by comparing with the count taken at the start.
	if (mtd->ecc_stats.failed != failed)
		return -EBADMSG;
	return (int)max_bitflips;
}

int nand_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	struct nand_chip *chip = mtd_to_nand(mtd);
	int ret;

	ops->retlen = 0;
	if (ops->mode != MTD_OOB_MODE_PLACE && ops->mode != MTD_OOB_MODE_AUTO && ops->mode != MTD_OOB_MODE_RAW)
		return -ENOTSUPP;

	nand_get_device(chip);
	// Copied after nand_get_device and compared before nand_release_device, so the caller's
	// statistics get the changes of this request. They are added to what ops->stats already holds.
	struct mtd_ecc_stats old = mtd->ecc_stats;
	if (!ops->datbuf)
		ret = nand_read_oob_only(chip, (u64)from, ops);
	else
		ret = nand_read_data(chip, (u64)from, ops);
	if (ops->stats) {
		ops->stats->uncorrectable_errors += mtd->ecc_stats.failed - old.failed;
		ops->stats->corrected_bitflips += mtd->ecc_stats.corrected - old.corrected;
	}
	nand_release_device(chip);
	return ret;
}

static int nand_write_one(struct nand_chip *chip, u32 offset, u32 data_len, const u8 *buf, int oob_required,
			  int page, u32 mode)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	// A partial write needs the engine's sub-page operation. Where that is missing or disabled,
	// the full page is written from a buffer whose other bytes are 0xff.
	bool partial = offset || data_len < mtd->writesize;
	int ret;

	if (mode == MTD_OOB_MODE_RAW)
		ret = chip->ecc.write_page_raw(chip, buf, oob_required, page);
	else if (partial && !(chip->options & NAND_NO_SUBPAGE_WRITE) && chip->ecc.write_subpage)
		ret = chip->ecc.write_subpage(chip, offset, data_len, buf, oob_required, page);
	else
		ret = chip->ecc.write_page(chip, buf, oob_required, page);
	return ret < 0 ? ret : 0;
}

static int nand_write_data(struct nand_chip *chip, u64 to, struct mtd_oob_ops *ops)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 writelen = ops->len, oobwritelen = ops->ooblen;
	u32 oobmax = nand_oob_per_page(chip, ops);
	const u8 *buf = ops->datbuf;
	const u8 *oob = ops->oobbuf;
	int ret = 0;

	ops->retlen = 0;
	if (!writelen)
		return 0;
	// The sub-page is the smallest unit of a write. With 512-byte sub-pages, 512 bytes at offset
	// 1024 are accepted, while a start at 256 gives -EINVAL.
	if (!IS_ALIGNED(to, chip->subpagesize) || !IS_ALIGNED(ops->len, chip->subpagesize)) {
		pr_notice("%s: attempt to write non page aligned data\n", "nand_do_write_ops");
		return -EINVAL;
	}
	if (nand_range_secured(chip, to, writelen))
		return -EIO;

	u32 column = (u32)(to & (mtd->writesize - 1));
	unsigned int chipnr;
	u64 realpage;
	u32 page = nand_start_at(chip, to, &realpage, &chipnr);

	// Comes after nand_start_at because the status is asked of the selected target; the failure
	// therefore leaves through out, which deselects it.
	if (nand_chip_write_protected(chip)) {
		ret = -EIO;
		goto out;
	}
	{

		if (chip->pagecache.page >= 0) {
			u64 cached = (u64)chip->pagecache.page << chip->page_shift;
			// Compares the start of the cached page, so a write that begins in the middle of that
			// page is not caught here. Such a write is partial, though, and drops the cache when
			// it goes through data_buf.
			if (cached >= to && cached < to + ops->len)
				nand_invalidate_page_cache(chip);
		}
		if (oob && ops->ooboffs && ops->ooboffs + ops->ooblen > oobmax) {
			ret = -EINVAL;
			goto out;
		}

		for (;;) {
			bool partial = column || writelen < mtd->writesize;
			// With 2048-byte pages, column 1536 and 4096 bytes to write, the pages take 512, 2048
			// and 1536 bytes.
			u32 bytes = partial ? min(mtd->writesize - column, writelen) : mtd->writesize;
			const u8 *wbuf = buf;

			if (nand_needs_bounce(chip, buf, partial)) {
				nand_invalidate_page_cache(chip);
				// The page around a partial write is filled with 0xff so that its other bytes are
				// not programmed.
				memset(chip->data_buf, 0xff, mtd->writesize);
				memcpy(chip->data_buf + column, buf, bytes);
				wbuf = chip->data_buf;
			}
			if (oob) {
				// Once the spare bytes are used up, n is 0 and the remaining pages get a spare
				// area of 0xff; oob itself stays non-null.
				u32 n = min(oobwritelen, oobmax);
				oob = nand_oob_from_caller(chip, oob, ops, n);
				oobwritelen -= n;
			} else {
				memset(chip->oob_poi, 0xff, mtd->oobsize);
			}
			ret = nand_write_one(chip, column, bytes, wbuf, oob ? 1 : 0, (int)page, ops->mode);
			if (ret)
				break;
			// Reached only after the page was written without error, so retlen counts the data of
			// completed pages.
			writelen -= bytes;
			if (!writelen)
				break;
			column = 0;
			buf += bytes;
			page = nand_next_page(chip, &realpage, &chipnr);
		}
		ops->retlen = ops->len - writelen;
		if (oob)
			ops->oobretlen = ops->ooblen;
	}
out:
	nand_deselect_target(chip);
	return ret;
}

static int nand_write_oob_only(struct nand_chip *chip, u64 to, struct mtd_oob_ops *ops)
{
	u32 len = nand_oob_per_page(chip, ops);
	int ret;

	// A spare-only write covers a single page, so offset and length together have to fit into its
	// spare area.
	if (ops->ooboffs + ops->ooblen > len)
		return -EINVAL;
	if (nand_range_secured(chip, to, ops->ooblen))
		return -EIO;

	int chipnr = (int)(to >> chip->chip_shift);
	// Some chips answer a spare-area program only after a reset.
	ret = nand_reset(chip, chipnr);
	if (ret)
		return ret;
	nand_select_target(chip, (unsigned int)chipnr);

	// The target was selected just before, so both this exit and the normal one have to deselect
	// it. This path reports -EROFS where nand_write_data reports -EIO.
	if (nand_chip_write_protected(chip)) {
		nand_deselect_target(chip);
		return -EROFS;
	}
	int page = (int)(to >> chip->page_shift);
	if (page == chip->pagecache.page)
		nand_invalidate_page_cache(chip);

	nand_oob_from_caller(chip, ops->oobbuf, ops, ops->ooblen);
	int row = (int)((u32)page & chip->pagemask);
	ret = ops->mode == MTD_OOB_MODE_RAW ? chip->ecc.write_oob_raw(chip, row) : chip->ecc.write_oob(chip, row);
	nand_deselect_target(chip);
	if (ret)
		return ret;
	ops->oobretlen = ops->ooblen;
	return 0;
}

int nand_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	struct nand_chip *chip = mtd_to_nand(mtd);
	int ret;

	ops->retlen = 0;
	nand_get_device(chip);
	// The mode is checked while the device is held, so the refusal runs through the same release
	// as the accepted modes.
	switch (ops->mode) {
	case MTD_OOB_MODE_PLACE:
	case MTD_OOB_MODE_AUTO:
	case MTD_OOB_MODE_RAW:
		ret = ops->datbuf ? nand_write_data(chip, (u64)to, ops) : nand_write_oob_only(chip, (u64)to, ops);
		break;
	default:
		// Refused as the read side refuses it; nothing is written.
		ret = -ENOTSUPP;
		break;
	}
	nand_release_device(chip);
	return ret;
}

// Writes data with ECC for callers that already hold the device, as it goes to nand_write_data
// without nand_get_device. No spare buffer is given, so the free spare bytes stay 0xff. retlen is
// set on failure too.
int nand_write_in_place(struct nand_chip *chip, u64 to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_oob_ops ops = {};

	ops.len = (u32)len;
	ops.datbuf = (u8 *)buf;
	ops.mode = MTD_OOB_MODE_PLACE;
	int ret = nand_write_data(chip, to, &ops);
	*retlen = ops.retlen;
	return ret;
}

// Does not take the device either, so the caller must hold it, and it does not check ops->mode as
// nand_write_oob does.
int nand_write_oob_unlocked(struct nand_chip *chip, u64 to, struct mtd_oob_ops *ops)
{
	return nand_write_oob_only(chip, to, ops);
}
