// The RAM-backed MTD master (see mtd_ram.h).
#include <algorithm>
#include <cstring>

#include "sim/mtd_ram.h"

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>

static mtd_ram *ram(struct mtd_info *mtd) { return mtd_ram::of(mtd); }

static void record(mtd_ram *r, const char *op, u64 addr, u64 len) { r->calls.push_back({op, addr, len}); }

// ---- The array ----

static u32 block_of(mtd_ram *r, u64 addr) { return (u32)(addr / r->mtd.erasesize); }

// The subtraction comes after the check of ofs against the size, so it cannot wrap, and no sum of
// offset and length is formed that could overflow. An empty range at the very end is accepted.
static bool range_ok(mtd_ram *r, loff_t ofs, u64 len)
{
	return ofs >= 0 && (u64)ofs <= r->mtd.size && len <= r->mtd.size - (u64)ofs;
}

// Locked blocks in [addr, addr + len): -EROFS; a chosen write failure there: its error.
static int check_unlocked(mtd_ram *r, u64 addr, u64 len)
{
	// The start is rounded down so that a block entered midway is checked: with 0x1000-byte
	// blocks, 0x1800 for 0x1000 bytes tests the blocks at 0x1000 and 0x2000. A lock takes
	// precedence over an injected fault.
	for (u64 a = addr / r->mtd.erasesize * r->mtd.erasesize; a < addr + len; a += r->mtd.erasesize)
		if (r->locked.count(block_of(r, a)))
			return -EROFS;
	for (const auto &[at, err] : r->write_faults)
		if (at >= addr && at < addr + len)
			return err;
	return 0;
}

// Programming clears bits only, as flash cells do.
static void program(u8 *cell, const u8 *src, size_t len)
{
	// Programming 0xcc over 0xf0 leaves 0xc0, and 0xff changes nothing. The OOB write path relies
	// on the latter to skip bytes.
	for (size_t i = 0; i < len; i++)
		cell[i] &= src[i];
}

static int ram_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	mtd_ram *r = ram(mtd);

	record(r, "erase", instr->addr, instr->len);
	if (instr->addr % mtd->erasesize || instr->len % mtd->erasesize || !range_ok(r, (loff_t)instr->addr, instr->len))
		return -EINVAL;
	// Blocks are handled in order, and a failure stops the loop before its block is touched; the
	// blocks ahead of it stay erased. fail_addr tells the caller where it stopped.
	for (u64 a = instr->addr; a < instr->addr + instr->len; a += mtd->erasesize) {
		u32 block = block_of(r, a);
		if (r->locked.count(block)) {
			instr->fail_addr = a;
			return -EROFS;
		}
		// The fault hits the block that contains erase_fail_at and reports that exact address, not
		// the start of the block.
		if (r->erase_fail_at >= a && r->erase_fail_at < a + mtd->erasesize) {
			instr->fail_addr = r->erase_fail_at;
			return r->erase_fail_err;
		}
		// Bad blocks refuse erasure on NAND only. The lock test comes first, so a locked bad block
		// gives -EROFS.
		if (r->bad.count(block) && r->kind == mtd_ram::NAND) {
			instr->fail_addr = a;
			return -EIO;
		}
		memset(r->data.data() + a, 0xff, mtd->erasesize);
		// Only NAND allocates spare areas. They are stored by page: with 2048-byte pages and 64
		// spare bytes, the block at 0x20000 starts at page 64, spare offset 4096.
		if (!r->oob.empty()) {
			u64 page = a / mtd->writesize;
			memset(r->oob.data() + page * mtd->oobsize, 0xff, (size_t)r->pages_per_block() * mtd->oobsize);
		}
	}
	return 0;
}

// The injected read fault covering [from, from + len), if one is left:
// its error, with *delivered cut to what it lets through.
static int read_fault(mtd_ram *r, u64 from, u64 len, size_t *delivered)
{
	// Taken by reference so that the countdown persists between reads. A positive times is used
	// up, zero means spent and a negative one never runs out. The first live fault in the range
	// decides alone.
	for (auto &[addr, fault] : r->read_faults) {
		if (addr < from || addr >= from + len || !fault.times)
			continue;
		if (fault.times > 0)
			fault.times--;
		// A negative delivered leaves the length uncut; otherwise it can only shorten it.
		if (fault.delivered >= 0 && (size_t)fault.delivered < *delivered)
			*delivered = (size_t)fault.delivered;
		return fault.err;
	}
	return 0;
}

// ---- NOR ----

static int ram_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	mtd_ram *r = ram(mtd);

	record(r, "read", (u64)from, len);
	if (!range_ok(r, from, len))
		return -EINVAL;
	size_t delivered = len;
	int err = read_fault(r, (u64)from, len, &delivered);
	// The bytes let through are copied and reported even when an error is returned, so a caller
	// sees a partial read.
	memcpy(buf, r->data.data() + from, delivered);
	*retlen = delivered;
	return err;
}

static int ram_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	mtd_ram *r = ram(mtd);

	record(r, "write", (u64)to, len);
	if (!range_ok(r, to, len))
		return -EINVAL;
	// The whole range is checked before programming, so a refused write changes no cell and leaves
	// *retlen alone.
	int err = check_unlocked(r, (u64)to, len);
	if (err)
		return err;
	program(r->data.data() + to, buf, len);
	*retlen = len;
	return 0;
}

static int ram_panic_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	// The call is logged here and once more as "write" by ram_write(), which matters when counting
	// writes.
	record(ram(mtd), "panic_write", (u64)to, len);
	return ram_write(mtd, to, len, retlen, buf);
}

static int ram_point(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, void **virt, resource_size_t *phys)
{
	mtd_ram *r = ram(mtd);

	// The pointer aliases the array: later programming and erasing show through it, and injected
	// read faults do not reach accesses made with it.
	record(r, "point", (u64)from, len);
	*virt = r->data.data() + from;
	*retlen = len;
	if (phys)
		*phys = 0;
	return 0;
}

static int ram_unpoint(struct mtd_info *mtd, loff_t from, size_t len)
{
	record(ram(mtd), "unpoint", (u64)from, len);
	return 0;
}

static int ram_writev(struct mtd_info *mtd, const struct kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
	size_t total = 0;

	// The length field holds the number of vectors here, not bytes; the ram_write() calls below
	// log the byte counts.
	record(ram(mtd), "writev", (u64)to, count);
	for (unsigned long i = 0; i < count; i++) {
		size_t done = 0;
		int err = ram_write(mtd, to + (loff_t)total, vecs[i].iov_len, &done, (const u8 *)vecs[i].iov_base);
		// A failed ram_write() leaves done at 0, so on error *retlen covers just the vectors
		// written before it.
		total += done;
		if (err) {
			*retlen = total;
			return err;
		}
	}
	*retlen = total;
	return 0;
}

// ---- NAND ----

static u8 *spare(mtd_ram *r, u64 page) { return r->oob.data() + page * r->mtd.oobsize; }

// The OOB bytes of one page a request of that mode moves.
static u32 oob_per_page(mtd_ram *r, const struct mtd_oob_ops *ops)
{
	return ops->mode == MTD_OOB_MODE_AUTO ? r->mtd.oobavail : r->mtd.oobsize;
}

static int ram_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	mtd_ram *r = ram(mtd);
	bool raw = ops->mode == MTD_OOB_MODE_RAW;
	int max_bitflips = 0;
	bool failed = false;

	record(r, "read_oob", (u64)from, ops->len);
	if (!range_ok(r, from, ops->len))
		return -EINVAL;
	size_t delivered = ops->len;
	// An OOB-only request has no data length; counting it as one byte lets a fault placed exactly
	// at from still hit it.
	int fault = read_fault(r, (u64)from, ops->len ? ops->len : 1, &delivered);
	if (ops->datbuf) {
		memcpy(ops->datbuf, r->data.data() + from, delivered);
		ops->retlen = delivered;
	}
	if (ops->oobbuf && ops->ooblen) {
		u32 per_page = oob_per_page(r, ops);
		// The offset applies to the first page only. With 38 free bytes per page, ooboffs 8 and
		// ooblen 40 take 30 bytes from the first page and 10 from the next.
		u32 done = 0, skip = ops->ooboffs;
		u64 page = (u64)from / mtd->writesize;
		std::vector<u8> flat(mtd->oobsize);
		// The walk also ends at the last page of the device, so oobretlen can be less than ooblen.
		while (done < ops->ooblen && page < mtd->size / mtd->writesize) {
			const u8 *src = spare(r, page);
			// In AUTO mode the layout first gathers the free bytes into flat, so skip counts free
			// bytes rather than positions in the spare area.
			if (ops->mode == MTD_OOB_MODE_AUTO) {
				mtd_ooblayout_get_databytes(mtd, flat.data(), spare(r, page), 0, (int)mtd->oobavail);
				src = flat.data();
			}
			u32 n = std::min(per_page - skip, ops->ooblen - done);
			memcpy(ops->oobbuf + done, src + skip, n);
			done += n;
			skip = 0;
			page++;
		}
		ops->oobretlen = done;
	}
	// An injected error overrides the ECC outcome and leaves the ECC statistics as they were,
	// though data and OOB have already been copied.
	if (fault)
		return fault;
	// ECC covers the data pages read.
	if (raw || !ops->datbuf || !ops->len)
		return 0;
	// The last page is found from the last byte, so 2048 bytes from 0 cover page 0 only. A partly
	// read page counts in full. The length is known to be non-zero here; otherwise the subtraction
	// would name a wrong page.
	for (u64 page = (u64)from / mtd->writesize; page <= ((u64)from + ops->len - 1) / mtd->writesize; page++) {
		// An uncorrectable page does not end the loop: later pages still add to the statistics,
		// and the error is returned at the end.
		if (r->uncorrectable.count((u32)page)) {
			mtd->ecc_stats.failed++;
			if (ops->stats)
				ops->stats->uncorrectable_errors++;
			failed = true;
			continue;
		}
		auto it = r->bitflips.find((u32)page);
		if (it != r->bitflips.end()) {
			mtd->ecc_stats.corrected += (u32)it->second;
			if (ops->stats)
				ops->stats->corrected_bitflips += (u32)it->second;
			max_bitflips = std::max(max_bitflips, it->second);
		}
	}
	// The result is the worst single page, while the statistics hold the sum: pages with 2 and 3
	// bitflips count 5 and return 3. A failed page outweighs both.
	return failed ? -EBADMSG : max_bitflips;
}

static int ram_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	mtd_ram *r = ram(mtd);
	// The smallest programmable unit: a 2048-byte page with a shift of 2 takes data in multiples
	// of 512.
	u32 unit = mtd->writesize >> mtd->subpage_sft;

	record(r, "write_oob", (u64)to, ops->len);
	if (!range_ok(r, to, ops->len))
		return -EINVAL;
	if (ops->datbuf && ((u64)to % unit || ops->len % unit))
		return -EINVAL;
	// An OOB-only write is checked as one byte, so a locked block refuses it too.
	int err = check_unlocked(r, (u64)to, ops->len ? ops->len : 1);
	if (err)
		return err;
	if (ops->datbuf) {
		program(r->data.data() + to, ops->datbuf, ops->len);
		ops->retlen = ops->len;
	}
	if (ops->oobbuf && ops->ooblen) {
		u32 per_page = oob_per_page(r, ops);
		u32 done = 0, skip = ops->ooboffs;
		std::vector<u8> flat(mtd->oobsize);
		for (u64 page = (u64)to / mtd->writesize; done < ops->ooblen && page < mtd->size / mtd->writesize; page++) {
			u32 n = std::min(per_page - skip, ops->ooblen - done);
			if (ops->mode == MTD_OOB_MODE_AUTO) {
				// The image starts as 0xff and only free positions are filled from flat, so
				// programming it leaves the ECC bytes and the two leading bytes unchanged. Bytes
				// of flat outside the request are 0xff for the same reason.
				std::vector<u8> image(mtd->oobsize, 0xff);
				memset(flat.data(), 0xff, flat.size());
				memcpy(flat.data() + skip, ops->oobbuf + done, n);
				mtd_ooblayout_set_databytes(mtd, flat.data(), image.data(), 0, (int)mtd->oobavail);
				program(spare(r, page), image.data(), mtd->oobsize);
			} else {
				// Other modes address the spare area directly, ECC bytes included.
				program(spare(r, page) + skip, ops->oobbuf + done, n);
			}
			done += n;
			skip = 0;
		}
		ops->oobretlen = done;
	}
	return 0;
}

static int ram_ooblayout_ecc(struct mtd_info *mtd, int section, struct mtd_oob_region *region)
{
	mtd_ram *r = ram(mtd);

	// There is one section at most; -ERANGE is how a layout tells the MTD core that no more
	// sections follow.
	if (section > 0 || !r->ecc_length)
		return -ERANGE;
	region->offset = r->ecc_offset;
	region->length = r->ecc_length;
	return 0;
}

static int ram_ooblayout_free(struct mtd_info *mtd, int section, struct mtd_oob_region *region)
{
	mtd_ram *r = ram(mtd);

	if (section > 0)
		return -ERANGE;
	// Bytes 0 and 1 belong to neither region. The length must match the oobavail set by the
	// constructor, since the AUTO paths pass that figure to the layout helpers.
	region->offset = 2;
	region->length = r->ecc_offset - 2;
	return 0;
}

static const struct mtd_ooblayout_ops ram_ooblayout = {.ecc = ram_ooblayout_ecc, .free = ram_ooblayout_free};

static int ram_block_isbad(struct mtd_info *mtd, loff_t ofs)
{
	mtd_ram *r = ram(mtd);

	record(r, "block_isbad", (u64)ofs, 0);
	return r->bad.count(block_of(r, (u64)ofs)) ? 1 : 0;
}

static int ram_block_isreserved(struct mtd_info *mtd, loff_t ofs)
{
	mtd_ram *r = ram(mtd);

	record(r, "block_isreserved", (u64)ofs, 0);
	return r->reserved.count(block_of(r, (u64)ofs)) ? 1 : 0;
}

static int ram_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	mtd_ram *r = ram(mtd);

	record(r, "block_markbad", (u64)ofs, 0);
	// insert() reports whether the block is new, so marking it twice raises badblocks once.
	if (r->bad.insert(block_of(r, (u64)ofs)).second)
		mtd->ecc_stats.badblocks++;
	return 0;
}

static int ram_max_bad_blocks(struct mtd_info *mtd, loff_t ofs, size_t len)
{
	record(ram(mtd), "max_bad_blocks", (u64)ofs, len);
	// Two percent of the blocks, rounded down, plus one: 100 blocks give 3, and fewer than 50 give
	// 1.
	return (int)(len / mtd->erasesize / 50 + 1);
}

// Write unit = pair × groups + group.
static int ram_pairing_info(struct mtd_info *mtd, int wunit, struct mtd_pairing_info *info)
{
	int groups = mtd->pairing->ngroups;

	info->pair = wunit / groups;
	info->group = wunit % groups;
	return 0;
}

// Inverse of ram_pairing_info(): with 2 groups, write unit 5 is pair 2, group 1, and 2 * 2 + 1
// gives 5 again.
static int ram_pairing_wunit(struct mtd_info *mtd, const struct mtd_pairing_info *info)
{
	return info->pair * mtd->pairing->ngroups + info->group;
}

// The constructor indexes this table with the group count minus two, so the entries must stay in
// ascending order without gaps.
static const struct mtd_pairing_scheme ram_pairing[] = {
	{2, ram_pairing_info, ram_pairing_wunit},
	{3, ram_pairing_info, ram_pairing_wunit},
	{4, ram_pairing_info, ram_pairing_wunit},
};

// ---- Both kinds ----

static int ram_lock_op(struct mtd_info *mtd, const char *op, loff_t ofs, u64 len)
{
	mtd_ram *r = ram(mtd);

	record(r, op, (u64)ofs, len);
	if (!range_ok(r, ofs, len))
		return -EINVAL;
	// A preset unlock result is returned before any block changes, so the locks stay as they were.
	if (!strcmp(op, "unlock") && r->unlock_result)
		return r->unlock_result;
	bool all = true;
	for (u64 a = (u64)ofs; a < (u64)ofs + len; a += mtd->erasesize) {
		u32 block = block_of(r, a);
		if (!strcmp(op, "lock"))
			r->locked.insert(block);
		else if (!strcmp(op, "unlock"))
			r->locked.erase(block);
		else
			all = all && r->locked.count(block);
	}
	// is_locked answers 1 only if each block visited is locked; an empty range visits none and
	// also gives 1.
	return !strcmp(op, "is_locked") ? all : 0;
}

static int ram_lock(struct mtd_info *mtd, loff_t ofs, u64 len) { return ram_lock_op(mtd, "lock", ofs, len); }
static int ram_unlock(struct mtd_info *mtd, loff_t ofs, u64 len) { return ram_lock_op(mtd, "unlock", ofs, len); }
static int ram_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len) { return ram_lock_op(mtd, "is_locked", ofs, len); }

static void ram_sync(struct mtd_info *mtd) { ram(mtd)->sync_calls++; }
static void ram_reboot(struct mtd_info *mtd) { ram(mtd)->reboot_calls++; }

static int ram_get_device(struct mtd_info *mtd)
{
	mtd_ram *r = ram(mtd_master_of(mtd));

	// Counted before the result is known, so refused calls are included.
	r->get_device_calls++;
	return r->get_device_result;
}

static void ram_put_device(struct mtd_info *mtd) { ram(mtd)->put_device_calls++; }

static int otp_info(mtd_ram *r, const std::vector<struct otp_info> &regions, size_t len, size_t *retlen,
		    struct otp_info *buf)
{
	if (r->otp_info_result)
		return r->otp_info_result;
	// Only whole entries are copied: a buffer with room for two and a half gets two. *retlen is in
	// bytes, not entries.
	size_t n = std::min(regions.size(), len / sizeof(*buf));
	std::copy(regions.begin(), regions.begin() + (long)n, buf);
	*retlen = n * sizeof(*buf);
	return 0;
}

static int otp_read(const std::vector<u8> &area, loff_t from, size_t len, size_t *retlen, u8 *buf, size_t short_by)
{
	if (from < 0 || (u64)from > area.size())
		return -EINVAL;
	size_t n = std::min(len, area.size() - (size_t)from);
	// The cut is capped at n, since an unsigned subtraction would wrap: 4 bytes with short_by 10
	// give 0. Starting exactly at the end of the area is a successful read of nothing.
	n -= std::min(n, short_by);
	memcpy(buf, area.data() + from, n);
	*retlen = n;
	return 0;
}

static int ram_get_fact_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	mtd_ram *r = ram(mtd);
	return otp_info(r, r->factory_regions, len, retlen, buf);
}

static int ram_read_fact_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	mtd_ram *r = ram(mtd);

	record(r, "read_fact_prot_reg", (u64)from, len);
	return otp_read(r->factory_otp, from, len, retlen, buf, r->factory_short_read);
}

static int ram_get_user_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	mtd_ram *r = ram(mtd);
	return otp_info(r, r->user_regions, len, retlen, buf);
}

static int ram_read_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	mtd_ram *r = ram(mtd);

	record(r, "read_user_prot_reg", (u64)from, len);
	return otp_read(r->user_otp, from, len, retlen, buf, 0);
}

// Writes what fits before the area's end; a locked region takes nothing.
static int ram_write_user_prot_reg(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	mtd_ram *r = ram(mtd);

	record(r, "write_user_prot_reg", (u64)to, len);
	if (to < 0 || (u64)to > r->user_otp.size())
		return -EINVAL;
	size_t n = std::min(len, r->user_otp.size() - (size_t)to);
	// The overlap test uses half-open ranges and the clipped length: with bytes 0 to 63 locked, a
	// write at 64 passes. Touching a locked region refuses the whole write, including the part
	// outside it.
	for (const auto &region : r->user_regions)
		if (region.locked && (u64)to < (u64)region.start + region.length && (u64)to + n > region.start)
			return -EROFS;
	program(r->user_otp.data() + to, buf, n);
	*retlen = n;
	return 0;
}

static int ram_lock_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len)
{
	mtd_ram *r = ram(mtd);

	record(r, "lock_user_prot_reg", (u64)from, len);
	// A region is locked as a whole even if the range covers just part of it.
	for (auto &region : r->user_regions)
		if ((u64)from < (u64)region.start + region.length && (u64)from + len > region.start)
			region.locked = 1;
	return 0;
}

static int ram_erase_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len)
{
	mtd_ram *r = ram(mtd);

	record(r, "erase_user_prot_reg", (u64)from, len);
	if (from < 0 || (u64)from + len > r->user_otp.size())
		return -EINVAL;
	memset(r->user_otp.data() + from, 0xff, len);
	return 0;
}

static void install_otp(std::vector<struct otp_info> &regions, std::vector<u8> &area, const std::vector<u32> &lengths,
			u8 seed)
{
	regions.clear();
	u32 start = 0;
	// Regions lie back to back: lengths 64 and 32 start at 0 and 64 in an area of 96 bytes.
	for (u32 len : lengths) {
		regions.push_back({start, len, 0});
		start += len;
	}
	area.resize(start);
	// Since 7 is odd, the pattern repeats only after 256 bytes, so a read at a wrong offset
	// usually shows. The differing seeds tell the user area from the factory one.
	for (u32 i = 0; i < start; i++)
		area[i] = (u8)(seed + i * 7);
}

void mtd_ram::set_user_otp(const std::vector<u32> &lengths)
{
	// The lengths replace earlier regions and contents, locks included. The OTP callbacks are
	// installed here and not by the constructor.
	install_otp(user_regions, user_otp, lengths, 0x11);
	mtd.get_user_prot_info = ram_get_user_prot_info;
	mtd.read_user_prot_reg = ram_read_user_prot_reg;
	mtd.write_user_prot_reg = ram_write_user_prot_reg;
	mtd.lock_user_prot_reg = ram_lock_user_prot_reg;
	mtd.erase_user_prot_reg = ram_erase_user_prot_reg;
}

void mtd_ram::set_factory_otp(const std::vector<u32> &lengths)
{
	install_otp(factory_regions, factory_otp, lengths, 0x5a);
	// The factory area gets no write, lock or erase callback.
	mtd.get_fact_prot_info = ram_get_fact_prot_info;
	mtd.read_fact_prot_reg = ram_read_fact_prot_reg;
}

std::vector<mtd_ram::call> mtd_ram::calls_of(const std::string &op) const
{
	std::vector<call> out;
	for (const auto &c : calls)
		if (c.op == op)
			out.push_back(c);
	return out;
}

mtd_ram::mtd_ram(enum chip k, const mtd_ram_geometry &g, const char *n) : kind(k), name(n)
{
	// The callbacks get back to this object through the mtd_info, so it must stay at its address
	// while the device is in use.
	mtd.priv = this;
	// Borrowed from the name member, which must not change afterwards.
	mtd.name = name.c_str();
	mtd.size = g.size;
	mtd.erasesize = g.erasesize;
	mtd.flags = MTD_FLAG_WRITEABLE;
	mtd.ecc_strength = g.ecc_strength;
	mtd.ecc_step_size = g.ecc_step_size;
	mtd.subpage_sft = g.subpage_sft;
	mtd.erase = ram_erase;
	mtd.lock = ram_lock;
	mtd.unlock = ram_unlock;
	mtd.is_locked = ram_is_locked;
	mtd.sync = ram_sync;
	mtd.get_device = ram_get_device;
	mtd.put_device = ram_put_device;
	if (k == NOR) {
		mtd.type = MTD_TYPE_NOR;
		mtd.flags |= MTD_FLAG_BIT_WRITEABLE;
		mtd.writesize = g.writesize ? g.writesize : 1;
		mtd.writebufsize = 64;
		mtd.read = ram_read;
		mtd.write = ram_write;
		mtd.panic_write = ram_panic_write;
		mtd.point = ram_point;
		mtd.unpoint = ram_unpoint;
	} else {
		// A non-zero group count selects MLC, but only 2 to 4 groups have a pairing scheme in the
		// table below.
		mtd.type = g.pairing_groups ? MTD_TYPE_MLC_NAND : MTD_TYPE_NAND;
		mtd.writesize = g.writesize ? g.writesize : 2048;
		mtd.writebufsize = mtd.writesize;
		mtd.oobsize = g.oobsize ? g.oobsize : 64;
		// ECC bytes fill the back three eighths of the spare area.
		ecc_length = mtd.oobsize / 8 * 3;
		// For 64 spare bytes: 24 ECC bytes from offset 40, leaving 38 free after the two reserved
		// ones.
		ecc_offset = mtd.oobsize - ecc_length;
		mtd.oobavail = ecc_offset - 2;
		mtd.ooblayout = &ram_ooblayout;
		mtd.read_oob = ram_read_oob;
		mtd.write_oob = ram_write_oob;
		mtd.block_isbad = ram_block_isbad;
		mtd.block_isreserved = ram_block_isreserved;
		mtd.block_markbad = ram_block_markbad;
		mtd.max_bad_blocks = ram_max_bad_blocks;
		if (g.pairing_groups >= 2 && g.pairing_groups <= 4)
			mtd.pairing = &ram_pairing[g.pairing_groups - 2];
		oob.assign((size_t)(mtd.size / mtd.writesize) * mtd.oobsize, 0xff);
	}
	// The array begins fully erased and is not resized by the operations here, which keeps
	// pointers from ram_point() valid.
	data.assign((size_t)mtd.size, 0xff);
}

void mtd_ram::add_writev() { mtd.writev = ram_writev; }

void mtd_ram::add_reboot() { mtd.reboot = ram_reboot; }

mtd_ram::~mtd_ram()
{
	// The body runs before the members are destroyed, so the device is unregistered while its
	// array and name still exist. A device that was not registered is left alone.
	if (device_is_registered(&mtd.dev))
		mtd_device_unregister(&mtd);
}

// Describes a partition by copying the parent's geometry; no callbacks are copied and nothing is
// registered. The offset is relative to the parent.
void mtd_ram_fill_partition(struct mtd_info *p, struct mtd_info *parent, u64 offset, u64 size)
{
	p->parent = parent;
	p->type = parent->type;
	p->flags = parent->flags;
	p->size = size;
	p->erasesize = parent->erasesize;
	p->writesize = parent->writesize;
	p->writebufsize = parent->writebufsize;
	p->oobsize = parent->oobsize;
	p->oobavail = parent->oobavail;
	p->subpage_sft = parent->subpage_sft;
	p->ecc_strength = parent->ecc_strength;
	p->ecc_step_size = parent->ecc_step_size;
	p->bitflip_threshold = parent->bitflip_threshold;
	p->part.offset = offset;
	p->part.size = size;
	// List heads must point to themselves before anything walks or links them.
	INIT_LIST_HEAD(&p->part.node);
	INIT_LIST_HEAD(&p->partitions);
}
