// The flash rules over the RAM master (see flash_mtd.h).
#include <algorithm>
#include <cstring>
#include <random>

#include "sim/flash_mtd.h"

#include <zelvo/device.h>
#include <zelvo/errno.h>

// The wrappers get only an mtd_info, so this map leads from it back to its flash_mtd. The
// constructor adds the entry and the destructor removes it; of() uses at(), which throws for an
// mtd_info with no entry.
static std::map<struct mtd_info *, flash_mtd *> &models()
{
	static std::map<struct mtd_info *, flash_mtd *> m;
	return m;
}

flash_mtd *flash_mtd::of(struct mtd_info *mtd) { return models().at(mtd); }

// How many of len bytes the budgets let through; the power goes when its budget is spent.
static size_t allowed(flash_mtd *f, size_t len)
{
	size_t n = len;

	if (f->write_budget >= 0)
		n = std::min(n, (size_t)f->write_budget);
	if (f->power_budget >= 0)
		n = std::min(n, (size_t)f->power_budget);
	return n;
}

// Charges n bytes to the limits in force. A power budget that reaches exactly 0 cuts the power
// once the bytes are in: with 10 left, a 10-byte write succeeds and the next one is refused, while
// a 16-byte write programs 10 and fails itself.
static void spend(flash_mtd *f, size_t n)
{
	if (f->write_budget >= 0)
		f->write_budget -= (long)n;
	if (f->power_budget >= 0) {
		f->power_budget -= (long)n;
		if (!f->power_budget)
			f->power_lost = true;
	}
}

// Units programmed once: every byte must still be erased.
static bool erased(flash_mtd *f, loff_t to, size_t len)
{
	// The caller must check the range first, as nothing here stops a read past the end of the
	// contents.
	const u8 *p = f->ram.data.data() + to;
	return std::all_of(p, p + len, [](u8 b) { return b == 0xff; });
}

// Whether the power goes during this operation (counted here).
static bool cut_now(flash_mtd *f)
{
	// Counted before power_lost is looked at, so that refused operations keep their numbers too.
	f->op_count++;
	return !f->power_lost && f->cut_at_op == f->op_count;
}

// A write cut by the power: its prefix programmed, maybe random bytes to the end of that write unit.
static int cut_write(flash_mtd *f, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_info *mtd = f->mtd();
	size_t n = std::min(len, f->cut_prefix);

	f->power_lost = true;
	if ((u64)to + len > mtd->size)
		return -EIO;
	for (size_t i = 0; i < n; i++)
		f->ram.data[(size_t)to + i] &= buf[i];
	*retlen = n;
	u32 unit = mtd->writesize ? mtd->writesize : 1;
	// Rounds the end of the prefix up to a write unit, but not past the request. With 16-byte
	// units, to 0, len 64 and a 20-byte prefix, end is 32 and bytes 20 to 31 turn random; a prefix
	// that ends on a unit boundary gets no tail.
	u64 end = std::min<u64>(((u64)to + n + unit - 1) / unit * unit, (u64)to + len);
	if (f->cut_random_tail) {
		// Seeded afresh at each cut, so a given cut_seed repeats the same tail.
		std::mt19937 rng(f->cut_seed);
		for (u64 a = (u64)to + n; a < end; a++)
			f->ram.data[(size_t)a] = (u8)rng();
	}
	return -EIO;
}

static int checked_write(flash_mtd *f, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_info *mtd = f->mtd();

	*retlen = 0;
	// The cut is taken ahead of the alignment and erased checks, so a write they would refuse can
	// still lose the power.
	if (cut_now(f))
		return cut_write(f, to, len, retlen, buf);
	if (f->power_lost)
		return -EIO;
	// NAND and DataFlash program whole pages; ECC NOR takes part of a unit, once.
	if ((f->kind == flash_mtd::NAND || f->kind == flash_mtd::DATAFLASH) &&
	    ((u64)to % mtd->writesize || len % mtd->writesize))
		return -EINVAL;
	// A range past the end skips this check, which would read outside the contents, and is left to
	// the steps below.
	if (f->kind != flash_mtd::NOR && (u64)to + len <= mtd->size && !erased(f, to, len))
		return -EIO;
	size_t n = allowed(f, len);
	int ret = 0;
	if (n < len) {
		// Cut short: the cells reached are programmed, whatever the unit.
		if ((u64)to + n > mtd->size)
			return -EINVAL;
		for (size_t i = 0; i < n; i++)
			f->ram.data[(size_t)to + i] &= buf[i];
		*retlen = n;
		spend(f, n);
		// Back to no limit, so one budget fails one write. A write that fits exactly leaves 0
		// here, and the next non-empty one fails with nothing programmed.
		if (f->write_budget == 0)
			f->write_budget = -1;
		return -EIO;
	}
	if (n)
		ret = f->ram_write ? f->ram_write(mtd, to, n, retlen, buf) : 0;
	// With no plain write slot underneath, the data goes through write_oob without a spare buffer,
	// and the count comes back in ops.retlen.
	if (!f->ram_write) {
		struct mtd_oob_ops ops = {};
		ops.len = (u32)n;
		ops.datbuf = (u8 *)buf;
		if (n)
			ret = f->ram_write_oob(mtd, to, &ops);
		*retlen = ops.retlen;
	}
	if (ret)
		return ret;
	spend(f, *retlen);
	return 0;
}

static int flash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	return checked_write(flash_mtd::of(mtd), to, len, retlen, buf);
}

static int flash_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	flash_mtd *f = flash_mtd::of(mtd);

	if (f->power_lost) {
		// checked_write is not reached on this path, so the refused data write is counted here.
		if (ops->datbuf)
			f->op_count++;
		return -EIO;
	}
	if (ops->datbuf) {
		size_t done = 0;
		int ret = checked_write(f, to, ops->len, &done, ops->datbuf);
		ops->retlen = (u32)done;
		if (ret || !ops->oobbuf)
			return ret;
		// The spare bytes go in a second call after the data, so a failed data write leaves the
		// spare area untouched. Only the data part is charged to the budgets.
		struct mtd_oob_ops spare = *ops;
		spare.datbuf = nullptr;
		spare.len = 0;
		ret = f->ram_write_oob(mtd, to, &spare);
		ops->oobretlen = spare.oobretlen;
		return ret;
	}
	return f->ram_write_oob(mtd, to, ops);
}

static int flash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	flash_mtd *f = flash_mtd::of(mtd);

	if (f->power_lost)
		return -EIO;
	return f->ram_read(mtd, from, len, retlen, buf);
}

static int flash_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	flash_mtd *f = flash_mtd::of(mtd);

	if (f->power_lost)
		return -EIO;
	return f->ram_read_oob(mtd, from, ops);
}

// Tries the faults in a fixed order: the numbered cut, power already lost, erase_result, then the
// erase budget. An erase answered by erase_result therefore uses up none of that budget.
static int flash_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	flash_mtd *f = flash_mtd::of(mtd);

	if (cut_now(f)) {
		// Half an erase: the first half of the block reads erased.
		f->power_lost = true;
		if (instr->addr + instr->len <= mtd->size)
			std::fill_n(f->ram.data.begin() + (long)instr->addr, (size_t)instr->len / 2, (u8)0xff);
		return -EIO;
	}
	if (f->power_lost)
		return -EIO;
	if (f->erase_result)
		return f->erase_result;
	// A budget of 2 lets two erases through and cuts the power in the third.
	if (f->erase_power_budget == 0) {
		f->power_lost = true;
		// The pattern is seeded from the block address, so it repeats from run to run; bit 0 is
		// forced on because a xorshift generator started at 0 stays at 0.
		if (f->cut_mid_erase) {
			// Half way: every byte has some of its bits back at 1, none reliably.
			u32 x = (u32)instr->addr | 1;
			for (u64 a = instr->addr; a < instr->addr + instr->len && a < f->ram.data.size(); a++) {
				x ^= x << 13;
				x ^= x >> 17;
				x ^= x << 5;
				// OR can only raise bits, as an erase does, and x | 1 sets bit 0 of each byte, so
				// no byte is left at 0.
				f->ram.data[a] |= (u8)(x | 1);
			}
		}
		return -EIO;
	}
	if (f->erase_power_budget > 0)
		f->erase_power_budget--;
	f->erases++;
	int ret = f->ram_erase(mtd, instr);
	if (ret)
		return ret;
	// Applied after the erase underneath, which would otherwise overwrite these values.
	for (const auto &[addr, value] : f->stuck)
		if (addr >= instr->addr && addr < instr->addr + instr->len)
			f->ram.data[addr] = value;
	return 0;
}

// An erasesize of 0 picks the default for the kind. A DataFlash page is a whole erase unit, so its
// writesize follows the caller's erasesize.
static mtd_ram_geometry geometry(enum flash_mtd::kind kind, u64 size, u32 erasesize)
{
	mtd_ram_geometry g;
	g.size = size;
	switch (kind) {
	case flash_mtd::NOR:
		g.erasesize = erasesize ? erasesize : 0x10000;
		break;
	case flash_mtd::ECC_NOR:
		g.erasesize = erasesize ? erasesize : 0x10000;
		g.writesize = 16;
		break;
	case flash_mtd::NAND:
		g.erasesize = erasesize ? erasesize : 0x20000;
		break;
	case flash_mtd::DATAFLASH:
		g.erasesize = erasesize ? erasesize : 1056;
		g.writesize = g.erasesize;
		break;
	}
	return g;
}

flash_mtd::flash_mtd(enum kind k, u64 size, u32 erasesize, const char *name)
	: ram(k == NAND ? mtd_ram::NAND : mtd_ram::NOR, geometry(k, size, erasesize), name), kind(k)
{
	struct mtd_info *m = &ram.mtd;

	// Entered before registration, since from then on a wrapper may be called and will look its
	// model up.
	models()[m] = this;
	if (k == ECC_NOR || k == DATAFLASH)
		m->flags &= ~MTD_FLAG_BIT_WRITEABLE;
	if (k == DATAFLASH)
		m->type = MTD_TYPE_DATAFLASH;
	// Points only where the whole array is memory-mapped NOR.
	if (k != NOR) {
		m->point = nullptr;
		m->unpoint = nullptr;
	}
	// Saved before the wrappers go in; in the other order each wrapper would end up calling
	// itself.
	ram_write = m->write;
	ram_write_oob = m->write_oob;
	ram_read = m->read;
	ram_read_oob = m->read_oob;
	ram_erase = m->erase;
	// A slot that is empty underneath stays empty, so no wrapper forwards to a null pointer.
	if (m->write)
		m->write = flash_write;
	if (m->write_oob)
		m->write_oob = flash_write_oob;
	if (m->read)
		m->read = flash_read;
	if (m->read_oob)
		m->read_oob = flash_read_oob;
	m->erase = flash_erase;
	(void)mtd_device_register(m, nullptr, 0);
}

flash_mtd::~flash_mtd()
{
	// The constructor ignores the result of registration, hence the check. The map entry goes
	// last, so wrappers called during removal still find their model.
	if (device_is_registered(&ram.mtd.dev))
		mtd_device_unregister(&ram.mtd);
	models().erase(&ram.mtd);
}
