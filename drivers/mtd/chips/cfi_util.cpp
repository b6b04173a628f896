// Commands and addresses of one chip's data sheet made for the bus as
// wired (one or two chips, each x8, x16 or x32, in the map's byte
// order), the query-mode sequences, the extended tables, fix-up tables
// and the walk of a range erase block by erase block.
#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
#include <zelvo/sched.h>
#include <zelvo/module.h>
#include <zelvo/kernel.h>
#include <zelvo/wait.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>

// Turns one chip's commands, addresses and answers into bus words for the wired layout, and builds
// on that the steps the chip drivers share. Commands mostly go through cfi_send_gen_cmd, which
// scales the address and repeats the command for each chip on the bus; table bytes come back
// through cfi_read_query. The range functions use chipshift to split an offset into a chip number
// and an offset inside that chip, then go on chip by chip. A chip's state is read and changed here
// with its mutex held, and cfi_chip_sleep gives the mutex up while it waits.
u32 cfi_build_cmd_addr(u32 cmd_ofs, struct map_info *map, struct cfi_private *cfi)
{
	u32 bankwidth = (u32)map->bankwidth;
	u32 interleave = (u32)cfi->interleave;
	u32 type = (u32)cfi->device_type;
	// For an x16 chip on an 8-bit bus, 0x555 becomes 0xaaa, while 0x2aa becomes 0x554 and then
	// 0x555 through the extra low bit below.
	u32 addr = cmd_ofs * type * interleave;

	// A wide chip driven narrower takes the last bit of the alternating
	// unlock address (0x2AA, 0xAAA, ...) on its extra low address line.
	if (interleave * type > bankwidth && (cmd_ofs & 0xff) == 0xaa)
		addr |= (type >> 1) * interleave;
	return addr;
}
EXPORT_SYMBOL(cfi_build_cmd_addr);

// Puts the command into one chip's lane in the map's byte order, then copies it to the second lane
// if there is one. 0x98 for two x8 chips on a 16-bit bus becomes 0x9898. The copy comes after the
// byte swap, so both lanes carry the same order.
struct bus_word cfi_build_cmd(u32 cmd, struct map_info *map, struct cfi_private *cfi)
{
	int chip_mode = map->bankwidth / cfi->interleave;
	u32 onecmd;

	switch (chip_mode) {
	case 1:
		onecmd = cmd;
		break;
	case 2:
		onecmd = cpu_to_cfi16(map, (u16)cmd);
		break;
	case 4:
		onecmd = cpu_to_cfi32(map, cmd);
		break;
	default:
		BUG();
	}
	switch (cfi->interleave) {
	case 1:
		break;
	case 2:
		onecmd |= onecmd << (chip_mode * 8);
		break;
	default:
		BUG();
	}
	return {onecmd};
}
EXPORT_SYMBOL(cfi_build_cmd);

// Folds the upper chip's status onto the lower one by OR, so a bit set in either chip shows in the
// low lane: 0x8000 from two x8 chips gives 0x8080. The fold works on bus order and so precedes the
// byte swap.
unsigned long cfi_merge_status(struct bus_word val, struct map_info *map, struct cfi_private *cfi)
{
	int chip_mode = map->bankwidth / cfi->interleave;
	u32 res = val.x;

	switch (cfi->interleave) {
	case 1:
		break;
	case 2:
		res |= res >> (chip_mode * 8);
		break;
	default:
		BUG();
	}
	switch (chip_mode) {
	case 1:
		break;
	case 2:
		res = cfi16_to_cpu(map, (u16)res);
		break;
	case 4:
		res = cfi32_to_cpu(map, res);
		break;
	default:
		BUG();
	}
	return res;
}
EXPORT_SYMBOL(cfi_merge_status);

// Returns the scaled offset from base, also when the write is skipped. In that case prev_val is
// left untouched; otherwise it receives the word read just before the command went out.
u32 cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, struct map_info *map, struct cfi_private *cfi, int,
		     struct bus_word *prev_val)
{
	u32 addr = base + cfi_build_cmd_addr(cmd_addr, map, cfi);
	struct bus_word val = cfi_build_cmd(cmd, map, cfi);

	// The wider layouts' unlock addresses can lie past a small window: never touch what is not mapped.
	if (addr > map->size - (u32)map->bankwidth)
		return addr - base;
	if (prev_val)
		*prev_val = map_read(map, addr);
	map_write(map, val, addr);
	return addr - base;
}
EXPORT_SYMBOL(cfi_send_gen_cmd);

// The expected words carry the letter in every lane, so two chips side by side must both answer:
// 'Q' is compared as 0x5151 on two x8 chips.
int cfi_qry_present(struct map_info *map, u32 base, struct cfi_private *cfi)
{
	u32 osf = cfi_interleave_ofs(cfi);
	struct bus_word q = cfi_build_cmd('Q', map, cfi);
	struct bus_word r = cfi_build_cmd('R', map, cfi);
	struct bus_word y = cfi_build_cmd('Y', map, cfi);

	if (!map_word_equal(map_read(map, base + osf * 0x10), q))
		return 0;
	if (!map_word_equal(map_read(map, base + osf * 0x11), r))
		return 0;
	if (!map_word_equal(map_read(map, base + osf * 0x12), y))
		return 0;
	return 1;
}
EXPORT_SYMBOL(cfi_qry_present);

// Returns 1 at the first sequence that brings up QRY and leaves the chip in query mode, so the
// caller has to end it with cfi_qry_mode_off.
int cfi_qry_mode_on(u32 base, struct map_info *map, struct cfi_private *cfi)
{
	// Each family's way in: the plain query, after a read-array reset, at the
	// x8 address, and behind the two unlock-cycle variants.
	static const struct {
		u8 n;
		struct {
			u8 cmd;
			u16 addr;
		} seq[3];
	} entries[] = {
		{1, {{0x98, 0x55}}},
		{2, {{0xff, 0}, {0x98, 0x55}}},
		{1, {{0x98, 0x555}}},
		{3, {{0xaa, 0x5555}, {0x55, 0x2aaa}, {0x98, 0x5555}}},
		{3, {{0xaa, 0x555}, {0x55, 0x2aa}, {0x98, 0x555}}},
	};

	for (const auto &e : entries) {
		// A reset ahead of each try, so that a sequence the chip did not accept does not run into
		// the next one.
		cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
		for (int i = 0; i < e.n; i++)
			cfi_send_gen_cmd(e.seq[i].cmd, e.seq[i].addr, base, map, cfi, cfi->device_type, nullptr);
		if (cfi_qry_present(map, base, cfi))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(cfi_qry_mode_on);

void cfi_qry_mode_off(u32 base, struct map_info *map, struct cfi_private *cfi)
{
	// 0xf0 is the reset of the AMD command set and 0xff the read-array command of the Intel one;
	// both are sent because the family may not be known yet.
	cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
	cfi_send_gen_cmd(0xff, 0, base, map, cfi, cfi->device_type, nullptr);
	// These parts need a second reset to leave query mode.
	if (cfi->mfr == 0x0020 && (cfi->id == 0x227e || cfi->id == 0x007e))
		cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
}
EXPORT_SYMBOL(cfi_qry_mode_off);

static u32 cfi_read_query_word(struct map_info *map, u32 addr)
{
	struct bus_word val;

	// Past the window there is no chip to read.
	if (addr > map->size - (u32)map->bankwidth)
		return 0;
	val = map_read(map, addr);

	switch (map->bankwidth) {
	case 1:
		return val.x & 0xff;
	case 2:
		return cfi16_to_cpu(map, (u16)val.x);
	case 4:
		return cfi32_to_cpu(map, val.x);
	default:
		BUG();
	}
}

// Keeps the low byte only: with two chips side by side that is one chip's answer, and the other's
// is dropped.
u8 cfi_read_query(struct map_info *map, u32 addr) { return (u8)cfi_read_query_word(map, addr); }
EXPORT_SYMBOL(cfi_read_query);

u16 cfi_read_query16(struct map_info *map, u32 addr) { return (u16)cfi_read_query_word(map, addr); }
EXPORT_SYMBOL(cfi_read_query16);

// Copies an extended table from the first chip into a new buffer, which passes to the caller. The
// bytes stay as the chip gave them, so wider fields still need their byte order converted. Query
// mode is entered for the copy and left again afterwards.
void *cfi_read_pri(struct map_info *map, u16 adr, u16 size, const char *name)
{
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;
	u32 base = 0;
	u32 ofs_factor = cfi_interleave_ofs(cfi);
	u8 *extp;

	if (!adr)
		return nullptr;
	pr_info("%s Extended Query Table at 0x%4.4X\n", name, adr);
	extp = (u8 *)kmalloc(size, GFP_KERNEL);
	if (!extp)
		return nullptr;

	(void)cfi_qry_mode_on(base, map, cfi);
	for (u32 i = 0; i < size; i++)
		extp[i] = cfi_read_query(map, base + ((u32)adr + i) * ofs_factor);
	cfi_qry_mode_off(base, map, cfi);
	return extp;
}
EXPORT_SYMBOL(cfi_read_pri);

void cfi_fixup(struct mtd_info *mtd, const struct cfi_fixup_entry *fixups)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;

	// The table ends at the entry with a null fixup. Each matching entry runs, in table order, so
	// a later one can build on or override an earlier one.
	for (const struct cfi_fixup_entry *f = fixups; f->fixup; f++) {
		if ((f->mfr == CFI_MFR_ANY || f->mfr == cfi->mfr) && (f->id == CFI_ID_ANY || f->id == cfi->id))
			f->fixup(mtd);
	}
}
EXPORT_SYMBOL(cfi_fixup);

int cfi_varsize_frob(struct mtd_info *mtd, varsize_frob_t frob, loff_t ofs, size_t len, void *thunk)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;
	struct mtd_erase_region_info *regions = mtd->eraseregions;
	unsigned long adr;
	int chipnum, ret, i, first;

	// The region the range starts in, and the one it ends in: both ends on block boundaries.
	i = 0;
	// Stops one past the last region that begins at or before ofs, hence the step back. Erase
	// sizes must be powers of two for the mask test that follows.
	while (i < mtd->numeraseregions && (u64)ofs >= regions[i].offset)
		i++;
	i--;
	if (i < 0 || ((u64)ofs & (regions[i].erasesize - 1)))
		return -EINVAL;
	first = i;

	while (i < mtd->numeraseregions && (u64)ofs + len >= regions[i].offset)
		i++;
	i--;
	if (((u64)ofs + len) & (regions[i].erasesize - 1))
		return -EINVAL;

	chipnum = (int)((u64)ofs >> cfi->chipshift);
	adr = (unsigned long)((u64)ofs - ((u64)chipnum << cfi->chipshift));
	i = first;

	// Two positions advance together: ofs counts over the whole device and tells when a region
	// ends, while adr counts within the chip and restarts at 0 on the next one. The block size is
	// taken afresh each round, as it can change with the region.
	while (len) {
		int size = (int)regions[i].erasesize;

		ret = frob(map, &cfi->chips[chipnum], adr, size, thunk);
		if (ret)
			return ret;
		adr += (unsigned long)size;
		ofs += size;
		len -= (size_t)size;

		if ((u64)ofs == regions[i].offset + (u64)size * regions[i].numblocks)
			i++;
		if (adr >> cfi->chipshift) {
			adr = 0;
			chipnum++;
			if (chipnum >= cfi->numchips)
				break;
		}
	}
	return 0;
}
EXPORT_SYMBOL(cfi_varsize_frob);

void cfi_udelay(int us)
{
	if (us >= 1000) {
		// Rounds up so the wait is not cut short: 1001 us sleeps 2 ms.
		msleep((unsigned int)(us + 999) / 1000);
	} else {
		udelay((unsigned long)us);
		cond_resched();
	}
}
EXPORT_SYMBOL(cfi_udelay);

// Called with the chip's mutex held and returns with it held again. Others may have used the chip
// in between, so the caller has to look at its state anew.
void cfi_chip_sleep(struct flash_chip *chip)
{
	struct wait_queue_entry wait;

	init_waitqueue_entry(&wait, current);
	// The task state is set and the entry queued before the mutex is dropped. A wake-up arriving
	// before schedule() then makes the task runnable again instead of being lost.
	set_current_state(TASK_UNINTERRUPTIBLE);
	add_wait_queue(&chip->wq, &wait);
	mutex_unlock(&chip->mutex);
	schedule();
	remove_wait_queue(&chip->wq, &wait);
	mutex_lock(&chip->mutex);
}
EXPORT_SYMBOL(cfi_chip_sleep);

void cfi_restore_chips(struct cfi_private *cfi, int n, enum flash_chip_state held)
{
	for (int i = n - 1; i >= 0; i--) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		// Only chips still in the held state are put back; one that has moved on keeps its state.
		// The wake-up lets tasks waiting in cfi_chip_sleep try again.
		if (chip->state == held) {
			chip->state = chip->oldstate;
			chip->oldstate = FL_READY;
			wake_up(&chip->wq);
		}
		mutex_unlock(&chip->mutex);
	}
}
EXPORT_SYMBOL(cfi_restore_chips);

// Cuts a length at the end of the chip. With chipshift 23, ofs 0x7ffff0 and len 0x20, the last
// byte is at 0x80000f, in the next chip, so the piece is 0x10. Here ofs is relative to the chip
// and len must not be 0, or the subtraction can wrap.
size_t cfi_chip_piece(const struct cfi_private *cfi, u64 ofs, size_t len)
{
	if ((len + ofs - 1) >> cfi->chipshift)
		return (size_t)((1ULL << cfi->chipshift) - ofs);
	return len;
}
EXPORT_SYMBOL(cfi_chip_piece);

// Gives unit * 2^exp, held at INT_MAX: 1000 and 10 give 1024000, while 1000 and 22 would be
// 4194304000 and are capped. The test on exp keeps the 64-bit shift from overflowing.
int cfi_time_us(int unit, unsigned int exp)
{
	if (exp > 30)
		return INT_MAX;
	u64 t = (u64)unit << exp;
	return t > INT_MAX ? INT_MAX : (int)t;
}
EXPORT_SYMBOL(cfi_time_us);

int cfi_setup_erase_regions(struct mtd_info *mtd, bool lockmaps)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;
	int nregions = cfi->cfiq->num_erase_regions;
	unsigned long devsize;
	// 64 bits: a region's blocks times their size can pass 4 GiB.
	u64 offset = 0;

	// A chip set must fit the 32-bit space its offsets are counted in.
	if (cfi->cfiq->dev_size + (cfi->interleave == 2) > 31) {
		pr_warn("%s: chip size 2^%d does not fit the address space\n", map->name, cfi->cfiq->dev_size);
		return -EINVAL;
	}
	devsize = (1ul << cfi->cfiq->dev_size) * (unsigned long)cfi->interleave;

	mtd->size = (u64)devsize * (u64)cfi->numchips;
	mtd->numeraseregions = nregions * cfi->numchips;
	mtd->eraseregions = (struct mtd_erase_region_info *)kcalloc((size_t)mtd->numeraseregions,
								    sizeof(struct mtd_erase_region_info), GFP_KERNEL);
	if (!mtd->eraseregions)
		return -ENOMEM;

	for (int i = 0; i < nregions; i++) {
		u32 info = cfi->cfiq->erase_region_info[i];
		// Side-by-side chips erase together, so two chips with 64 KiB blocks give a 128 KiB block.
		u32 ersize = cfi_region_blocksize(info) * (u32)cfi->interleave;
		u32 ernum = cfi_region_blocks(info);

		// A block of no size would never end a walk over the region.
		if (!ersize) {
			pr_warn("%s: erase region %d has blocks of no size\n", map->name, i);
			return -EINVAL;
		}
		if (mtd->erasesize < ersize)
			mtd->erasesize = ersize;
		for (int j = 0; j < cfi->numchips; j++) {
			// Regions are grouped by chip, which keeps offsets rising as cfi_varsize_frob needs:
			// with 2 regions per chip, region 0 of chip 1 is entry 2.
			struct mtd_erase_region_info *r = &mtd->eraseregions[j * nregions + i];

			r->offset = (u64)j * devsize + offset;
			r->erasesize = ersize;
			r->numblocks = ernum;
			// Whole words: the bit operations on it touch words, not bytes.
			if (lockmaps) {
				r->lockmap = (unsigned long *)kcalloc(BITS_TO_LONGS(ernum), sizeof(unsigned long),
								      GFP_KERNEL);
				if (!r->lockmap)
					return -ENOMEM;
			}
		}
		offset += (u64)ersize * ernum;
	}

	// The regions must fill one chip set exactly, or the next set's offsets would leave a gap or
	// overlap.
	if (offset != devsize) {
		pr_warn("Sum of regions (%llx) != total size of set of interleaved chips (%lx)\n",
			(unsigned long long)offset, devsize);
		return -EINVAL;
	}
	for (int i = 0; i < mtd->numeraseregions; i++)
		pr_debug("erase region %d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
			 (unsigned long long)mtd->eraseregions[i].offset, mtd->eraseregions[i].erasesize,
			 mtd->eraseregions[i].numblocks);
	return 0;
}
EXPORT_SYMBOL(cfi_setup_erase_regions);

void cfi_shutdown_chips(struct map_info *map, u32 reset_cmd, cfi_get_chip_t get_chip, cfi_put_chip_t put_chip)
{
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;

	for (int i = 0; i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		// A chip that get_chip refuses is passed over and gets no reset command.
		if (!get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
			map_write(map, cfi_build_cmd(reset_cmd, map, cfi), chip->start);
			chip->state = FL_SHUTDOWN;
			put_chip(map, chip, chip->start);
		}
		mutex_unlock(&chip->mutex);
	}
}
EXPORT_SYMBOL(cfi_shutdown_chips);

// One chip's piece of a read: the chip taken for reading and in array mode.
static int cfi_read_onechip(struct map_info *map, struct flash_chip *chip, loff_t adr, size_t len, u8 *buf,
			    u32 reset_cmd, cfi_get_chip_t get_chip, cfi_put_chip_t put_chip)
{
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;
	unsigned long cmd_addr;
	int ret;

	adr += chip->start;
	// Commands need a bus-aligned address, the copy does not: on a 16-bit bus adr 0x1003 sends its
	// command to 0x1002.
	cmd_addr = (unsigned long)adr & ~(unsigned long)(map->bankwidth - 1);

	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, cmd_addr, FL_READY);
	if (!ret) {
		if (chip->state != FL_POINT && chip->state != FL_READY) {
			map_write(map, cfi_build_cmd(reset_cmd, map, cfi), cmd_addr);
			chip->state = FL_READY;
		}
		map_copy_from(map, buf, (unsigned long)adr, (ssize_t)len);
		put_chip(map, chip, cmd_addr);
	}
	mutex_unlock(&chip->mutex);
	return ret;
}

// Adds to *retlen after each finished piece, so the caller starts it at 0 and can see after an
// error how much of buf is filled. A range running past the last chip stops there with a short
// count.
int cfi_read_chips(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf, u32 reset_cmd,
		   cfi_get_chip_t get_chip, cfi_put_chip_t put_chip)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;
	int chipnum = (int)(from >> cfi->chipshift);
	loff_t ofs = from - ((loff_t)chipnum << cfi->chipshift);
	int ret = 0;

	while (len && chipnum < cfi->numchips) {
		size_t thislen = cfi_chip_piece(cfi, (u64)ofs, len);

		ret = cfi_read_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf, reset_cmd, get_chip, put_chip);
		if (ret)
			break;
		*retlen += thislen;
		len -= thislen;
		buf += thislen;
		// Only the first piece can start inside a chip; later ones begin at offset 0.
		ofs = 0;
		chipnum++;
	}
	return ret;
}
EXPORT_SYMBOL(cfi_read_chips);
