// The AMD/Fujitsu command set (ids 0x0002, 0x0006, 0x0701): commands
// behind two unlock cycles, completion seen by toggling or polled data
// bits (or, on newer chips, a status register), word or write-buffer
// programming, sector and whole-chip erase, the secure silicon area and
// three ways of locking blocks. An erase is never suspended: whoever
// needs the chip meanwhile waits for the erase to end.
#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/ktime.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/notifier.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>

// Status register bits (read after 0x70).
#define SR_DRB 0x80
// Only ESB and PSB make check_status_register report a failure; WBASB and SLSB by themselves just
// add a line to the log.
#define SR_ESB 0x20
#define SR_PSB 0x10
#define SR_WBASB 0x08
#define SR_SLSB 0x02

// software_features: how completion is polled.
#define POLL_STATUS_REG (1u << 0)
// A chip that offers both methods is polled through its data bits: use_status_reg wants
// POLL_STATUS_REG set and POLL_DQ clear.
#define POLL_DQ (1u << 1)

// Block protection scheme of blk_prot_unprot: persistent protection bits.
#define PROT_PPB 8

// Expands to the local names map and cfi, so a function that uses it must have both in scope. That
// is why several functions declare cfi without any other visible use.
#define CMD(x) cfi_build_cmd((x), map, cfi)

#define CHIP_READY_WAIT_NS ((u64)NSEC_PER_SEC)
// Counted for each attempt, from the end of the first sleep on. With MAX_RETRIES a dead block can
// therefore keep the caller here for more than 80 seconds.
#define ERASE_TIMEOUT_NS (20 * (u64)NSEC_PER_SEC)
#define ERASE_POLL_US 10000
#define PPB_WAIT_NS (2 * (u64)NSEC_PER_SEC)
// Retries after the first try: the loops count attempt from 0 and give up at attempt 3, so a word
// or block gets four tries in all.
#define MAX_RETRIES 3
// Polls of one tick's worth of microseconds, for the panic path that cannot sleep.
#define PANIC_POLLS (1000000 / HZ)
// With HZ at 100, PANIC_POLLS is 10000, so a round lasts at least 10 ms and panic_wait gives up
// after roughly 100 ms.
#define PANIC_ROUNDS 10

static void cfi_amdstd_destroy(struct mtd_info *mtd);

// Hung on map->fldrv by cfi_cmdset_0002. There is no probe entry, since the map has already been
// probed by the time this command set is chosen.
static struct mtd_chip_driver cfi_amdstd_chipdrv = {
	.probe = nullptr,
	.destroy = cfi_amdstd_destroy,
	.module = THIS_MODULE,
	.name = "cfi_cmdset_0002",
	.list = {},
};

static inline struct cfi_private *map_cfi(struct map_info *map) { return (struct cfi_private *)map->fldrv_priv; }
static inline struct cfi_pri_amdext *cfi_extp(struct cfi_private *cfi)
{
	return (struct cfi_pri_amdext *)cfi->cmdset_priv;
}
static inline struct map_info *mtd_map(struct mtd_info *mtd) { return (struct map_info *)mtd->priv; }

// Deadlines on the scheduler clock: busy-waits move it as surely as sleeps do.
static inline u64 deadline_in(u64 ns) { return local_clock() + ns; }
// Strictly greater, so a poll that lands exactly on the deadline still counts as in time.
static inline bool deadline_passed(u64 deadline) { return local_clock() > deadline; }

// One command of a data sheet's sequence, at a chip word address relative to the chip.
static void send_cmd(struct map_info *map, struct flash_chip *chip, u8 cmd, u32 addr)
{
	struct cfi_private *cfi = map_cfi(map);

	cfi_send_gen_cmd(cmd, addr, chip->start, map, cfi, cfi->device_type, nullptr);
}

static void send_unlock(struct map_info *map, struct flash_chip *chip)
{
	struct cfi_private *cfi = map_cfi(map);

	send_cmd(map, chip, 0xaa, (u32)cfi->addr_unlock1);
	send_cmd(map, chip, 0x55, (u32)cfi->addr_unlock2);
}

// The unlocked command cmd at the first unlock address.
static void send_unlocked_cmd(struct map_info *map, struct flash_chip *chip, u8 cmd)
{
	// The command counts only directly after both unlock cycles. Callers hold the chip mutex so
	// that no other sequence can slip in between; the panic path does without it.
	send_unlock(map, chip);
	send_cmd(map, chip, cmd, (u32)map_cfi(map)->addr_unlock1);
}

// Waits with the mutex dropped, letting the map drop what it cached of the range first.
static void unlocked_wait(struct map_info *map, struct flash_chip *chip, unsigned long adr, ssize_t len, int us)
{
	// Once the mutex is free, other callers can look at the chip. A program or erase must
	// therefore have set chip->state to its busy value before coming here, so that get_chip puts
	// those callers to sleep instead of letting them send commands.
	mutex_unlock(&chip->mutex);
	// A zero len means the range was already dropped by an earlier wait of the same operation; the
	// short polls pass 0 for that reason.
	if (len)
		map_inval_cache(map, adr, len);
	cfi_udelay(us);
	mutex_lock(&chip->mutex);
}

/* ---- Completion ---- */

static bool use_status_reg(struct cfi_private *cfi)
{
	struct cfi_pri_amdext *extp = cfi_extp(cfi);

	// extp is null when no extended table was read, and such chips are polled by data bits. The
	// version is an ASCII digit, hence the comparison with '5' and not with 5.
	return extp && extp->minor_version >= '5' &&
	       (extp->software_features & (POLL_STATUS_REG | POLL_DQ)) == POLL_STATUS_REG;
}

// Ready: the status register says so, or two reads agree (and show want, when given).
static bool chip_ready(struct map_info *map, struct flash_chip *chip, unsigned long addr, const struct bus_word *want)
{
	struct cfi_private *cfi = map_cfi(map);
	struct bus_word d, t;

	// On this path want is ignored: the register says that the operation ended, not what the cell
	// holds. Whether it ended well is for check_status_register to find out.
	if (use_status_reg(cfi)) {
		struct bus_word ready = CMD(SR_DRB);

		send_cmd(map, chip, 0x70, (u32)cfi->addr_unlock1);
		d = map_read(map, addr);
		// The masked word must equal the whole mask, so with interleaved chips one that is still
		// busy keeps the entire bus word from being ready.
		return map_word_andequal(d, ready, ready);
	}
	// While a program or erase runs, the toggle bit flips on each read, so two reads in a row
	// differ. Two equal reads mean that the chip has stopped working on it.
	d = map_read(map, addr);
	t = map_read(map, addr);
	if (!map_word_equal(d, t))
		return false;
	// A word that is stable but wrong is reported as not ready. Callers that pass want thus keep
	// polling until their timeout and then treat the operation as failed.
	return !want || map_word_equal(t, *want);
}

// Chips that show the data before they are done are trusted only by their toggle bits.
static bool chip_good(struct map_info *map, struct flash_chip *chip, unsigned long addr, const struct bus_word *want)
{
	// Without want the toggle test alone decides, and the programmed data is not compared on these
	// chips.
	if (map_cfi(map)->quirks & CFI_QUIRK_DQ_TRUE_DATA)
		want = nullptr;
	return chip_ready(map, chip, addr, want);
}

// Whether the status register reports a failed program or erase (logging every error bit).
static bool check_status_register(struct map_info *map, struct flash_chip *chip, unsigned long addr)
{
	struct cfi_private *cfi = map_cfi(map);
	struct bus_word status;
	unsigned long chipstatus;

	// False means that no failure is known, not that success was verified: chips without a usable
	// status register always end up here.
	if (!use_status_reg(cfi))
		return false;
	send_cmd(map, chip, 0x70, (u32)cfi->addr_unlock1);
	status = map_read(map, addr);
	// The error bits mean nothing while the chip is still busy, so they are looked at only once
	// the ready bit is set.
	if (!map_word_andequal(status, CMD(SR_DRB), CMD(SR_DRB)))
		return false;
	if (!map_word_bitsset(status, CMD(SR_ESB | SR_PSB | SR_WBASB | SR_SLSB)))
		return false;
	chipstatus = cfi_merge_status(status, map, cfi);
	if (chipstatus & SR_ESB)
		pr_err("%s erase operation failed, status %lx\n", map->name, chipstatus);
	if (chipstatus & SR_PSB)
		pr_err("%s program operation failed, status %lx\n", map->name, chipstatus);
	if (chipstatus & SR_WBASB)
		pr_err("%s buffer program command aborted, status %lx\n", map->name, chipstatus);
	if (chipstatus & SR_SLSB)
		pr_err("%s sector write protected, status %lx\n", map->name, chipstatus);
	return (chipstatus & (SR_ESB | SR_PSB)) != 0;
}

/* ---- Chip arbitration ---- */

static int get_chip(struct map_info *map, struct flash_chip *chip, unsigned long adr, int mode)
{
	// Called with the chip mutex held, and returns with it held, on success and on failure alike.
	// On 0 the chip is free, but its state is unchanged: the caller sets its own busy state before
	// it drops the mutex.
	u64 timeo = deadline_in(CHIP_READY_WAIT_NS);

	for (;;) {
		switch (chip->state) {
		case FL_STATUS:
			if (chip_ready(map, chip, adr, nullptr))
				return 0;
			if (deadline_passed(timeo)) {
				pr_err("Waiting for chip to be ready timed out.\n");
				return -EIO;
			}
			// The mutex is dropped between polls so that others can get in. The switch then runs
			// again from the top, because the state may have changed meanwhile.
			mutex_unlock(&chip->mutex);
			cfi_udelay(1);
			mutex_lock(&chip->mutex);
			continue;
		case FL_READY:
		case FL_CFI_QUERY:
		case FL_JEDEC_QUERY:
			return 0;
		case FL_SHUTDOWN:
			// Set when the device is reset for a reboot or teardown. No caller gets the chip
			// again, so waiting would never end.
			return -EIO;
		case FL_POINT:
			// A chip mapped for direct access stays readable, so a plain read may share it.
			// Writers and erasers fall through and sleep.
			if (mode == FL_READY && chip->oldstate == FL_READY)
				return 0;
			fallthrough;
		default:
			cfi_chip_sleep(chip);
			// The time spent asleep belongs to somebody else's operation, perhaps a long erase, so
			// the one second for this chip to become ready starts afresh.
			timeo = deadline_in(CHIP_READY_WAIT_NS);
			continue;
		}
	}
}

static void put_chip(struct map_info *, struct flash_chip *chip, unsigned long)
{
	// chip->state is not touched here. Callers restore it beforehand, because a woken waiter tests
	// it as soon as it gets the mutex.
	switch (chip->oldstate) {
	case FL_READY:
	case FL_STATUS:
		break;
	default:
		pr_err("MTD: put_chip() called with oldstate %d!!\n", chip->oldstate);
	}
	wake_up_all(&chip->wq);
}

// Sleeps until the chip is idle in array mode, for a read outside get_chip; -EIO once it is shut down.
static int wait_chip_idle(struct flash_chip *chip)
{
	// Stricter than get_chip, which also accepts the status and query states: the callers read at
	// once and need array data. There is no timeout. The mutex is held on return, and the caller
	// keeps it for the whole read since no busy state is set.
	while (chip->state != FL_READY) {
		// Nothing ever wakes a shut-down chip.
		if (chip->state == FL_SHUTDOWN)
			return -EIO;
		cfi_chip_sleep(chip);
	}
	return 0;
}

/* ---- Read ---- */

static int cfi_amdstd_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	// The helper walks the chips. It is handed get_chip and put_chip so that reads queue behind
	// programs and erases by the same rules as everything else in this driver.
	return cfi_read_chips(mtd, from, len, retlen, buf, 0xf0, get_chip, put_chip);
}

/* ---- Secure silicon ---- */

// Into and out of the secure area; the map's cache of the range is dropped each way.
static void otp_enter(struct map_info *map, struct flash_chip *chip, unsigned long adr, ssize_t len)
{
	// From here until otp_exit the chip shows its secure area in place of the array. Nobody else
	// may read it in between, so callers either keep the mutex throughout or, as do_write_oneword
	// does, hold a busy chip->state. adr is relative to the chip.
	send_unlocked_cmd(map, chip, 0x88);
	map_inval_cache(map, chip->start + adr, len);
}

static void otp_exit(struct map_info *map, struct flash_chip *chip, unsigned long adr, ssize_t len)
{
	// Leaving takes two writes, 0x90 and then 0x00. Without them later array reads would return
	// secure area contents.
	send_unlocked_cmd(map, chip, 0x90);
	send_cmd(map, chip, 0x00, (u32)map_cfi(map)->addr_unlock1);
	map_inval_cache(map, chip->start + adr, len);
}

static int do_read_secsi_onechip(struct map_info *map, struct flash_chip *chip, loff_t adr, size_t len, u8 *buf)
{
	int ret;

	mutex_lock(&chip->mutex);
	ret = wait_chip_idle(chip);
	if (!ret) {
		// The state stays FL_READY throughout, so only the mutex keeps others out. Enter, copy and
		// exit must not be split by anything that drops it.
		otp_enter(map, chip, (unsigned long)adr, (ssize_t)len);
		map_copy_from(map, buf, chip->start + (unsigned long)adr, (ssize_t)len);
		otp_exit(map, chip, (unsigned long)adr, (ssize_t)len);
		wake_up(&chip->wq);
	}
	mutex_unlock(&chip->mutex);
	return ret;
}

// Eight bytes of each chip's secure area, one chip after another.
static int cfi_amdstd_secsi_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	// Each chip contributes eight bytes. With from = 13 and len = 10 the read starts in chip 1 at
	// offset 5, takes 3 bytes there and the other 7 from the start of chip 2. Past the last chip
	// it stops with 0, and *retlen shows the shortfall.
	int chipnum = (int)(from >> 3);
	loff_t ofs = from & 7;

	while (len && chipnum < cfi->numchips) {
		size_t thislen = min_t(size_t, len, (size_t)(8 - ofs));
		int ret = do_read_secsi_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf);

		if (ret)
			return ret;
		*retlen += thislen;
		len -= thislen;
		buf += thislen;
		ofs = 0;
		chipnum++;
	}
	return 0;
}

/* ---- Word programming ---- */

// Polls a program of datum at adr until done: 0, or -EIO after the timeout.
static int wait_program(struct map_info *map, struct flash_chip *chip, unsigned long adr, struct bus_word datum,
			u64 timeout_ns, const char *who, bool log_address)
{
	// Entered and left with the chip mutex held, though it is dropped between polls. adr is
	// absolute here, and chip->state must already be busy.
	u64 timeo = deadline_in(timeout_ns);

	for (;;) {
		// The chip is asked once more after the deadline. This thread may have been kept off the
		// processor while the program finished, and that must not be taken for a timeout.
		if (deadline_passed(timeo) && !chip_good(map, chip, adr, &datum)) {
			if (log_address)
				pr_err("MTD %s(): software timeout, address:0x%.8lx.\n", who, adr);
			else
				pr_warn("MTD %s(): software timeout\n", who);
			return -EIO;
		}
		if (chip_good(map, chip, adr, &datum))
			return check_status_register(map, chip, adr) ? -EIO : 0;
		unlocked_wait(map, chip, adr, 0, 1);
	}
}

static int do_write_oneword(struct map_info *map, struct flash_chip *chip, unsigned long adr, struct bus_word datum,
			    int mode)
{
	struct cfi_private *cfi = map_cfi(map);
	bool vpp = false;
	int ret;

	// adr comes in relative to the chip and is absolute from here on. The calls to otp_enter and
	// otp_exit subtract chip->start again because they take a relative one.
	adr += chip->start;
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, mode);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}
	// Done before the comparison below, so that for an OTP write the old word is read from the
	// secure area and not from the array.
	if (mode == FL_OTP_WRITE)
		otp_enter(map, chip, adr - chip->start, map->bankwidth);

	// Programming what is there already would only wear the cells.
	if (!map_word_equal(map_read(map, adr), datum)) {
		map_set_vpp(map, 1);
		vpp = true;
		for (int attempt = 0;; attempt++) {
			send_unlocked_cmd(map, chip, 0xa0);
			map_write(map, datum, adr);
			// Must be set before unlocked_wait drops the mutex. mode is FL_WRITING or
			// FL_OTP_WRITE, and get_chip makes others sleep on either.
			chip->state = (enum flash_chip_state)mode;
			// The first wait lasts the chip's typical programming time and also drops the map's
			// cached copy of the word, so that the polls read the chip itself. After that
			// wait_program looks every microsecond.
			unlocked_wait(map, chip, adr, map->bankwidth, chip->word_write_time);
			ret = wait_program(map, chip, adr, datum, TICK_NSEC, "do_write_oneword_once", false);
			if (!ret)
				break;
			// The reset returns the chip to array mode after a failed program. It is sent after
			// the last try too, so that the chip is readable when the error goes back to the
			// caller.
			map_write(map, CMD(0xf0), chip->start);
			if (attempt == MAX_RETRIES) {
				ret = -EIO;
				break;
			}
		}
	}

	if (mode == FL_OTP_WRITE)
		otp_exit(map, chip, adr - chip->start, map->bankwidth);
	// Before put_chip, since the waiters it wakes go back to sleep when they find any other state.
	chip->state = FL_READY;
	// Only what was switched on: the map may count nested requests.
	if (vpp)
		map_set_vpp(map, 0);
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

// The bus word at adr of the chip (idle, array mode) with n bytes of buf from byte gap on.
static int merge_old_word(struct map_info *map, struct flash_chip *chip, unsigned long adr, const u8 *buf, int gap,
			  int n, struct bus_word *out)
{
	int ret;

	mutex_lock(&chip->mutex);
	// Reading one array word needs no busy state, so waiting for FL_READY and keeping the mutex is
	// enough.
	ret = wait_chip_idle(chip);
	if (!ret)
		*out = map_read(map, chip->start + adr);
	mutex_unlock(&chip->mutex);
	if (!ret)
		*out = map_word_load_partial(map, *out, buf, gap, n);
	return ret;
}

// A cursor over the chips of a write: false once it ran past the last chip.
struct chip_cursor {
	// Index into cfi->chips; ofs is the byte offset inside that chip, not inside the device.
	int chipnum;
	unsigned long ofs;
};

static bool cursor_advance(const struct cfi_private *cfi, struct chip_cursor *c, unsigned long n)
{
	// A step may end exactly at a chip's end but never cross it, which is why ofs restarts at 0
	// and not at a remainder. With a chipshift of 20, ofs 0xffffe plus 2 gives 0x100000, so the
	// cursor moves to offset 0 of the next chip.
	c->ofs += n;
	if (c->ofs >> cfi->chipshift) {
		c->chipnum++;
		c->ofs = 0;
		if (c->chipnum == cfi->numchips)
			return false;
	}
	return true;
}

static struct chip_cursor cursor_at(const struct cfi_private *cfi, loff_t to)
{
	// With a chipshift of 23, to = 0x900010 is chip 1, offset 0x100010.
	int chipnum = (int)(to >> cfi->chipshift);

	return {chipnum, (unsigned long)(to - ((loff_t)chipnum << cfi->chipshift))};
}

// The two function types let write_words serve both the normal path, which locks and sleeps, and
// the panic path, which does neither.
typedef int (*word_program_t)(struct map_info *map, struct flash_chip *chip, unsigned long adr,
			      struct bus_word datum);
typedef int (*old_word_t)(struct map_info *map, struct flash_chip *chip, unsigned long adr, const u8 *buf, int gap,
			  int n, struct bus_word *out);

// Whole bus words programmed one by one; partial words at either end merged with what the chip holds.
static int write_words(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf,
		       word_program_t program, old_word_t old_word)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	unsigned long bw = (unsigned long)map->bankwidth;
	struct chip_cursor c = cursor_at(cfi, to);
	struct bus_word datum;
	int ret;

	// With a 4-byte bus, ofs 6 and len 9, the word at 4 is merged with 2 bytes from gap 2 on, the
	// word at 8 is written whole, and the last 3 bytes are merged into the word at 12.
	if (c.ofs & (bw - 1)) {
		unsigned long bus_ofs = c.ofs & ~(bw - 1);
		int gap = (int)(c.ofs - bus_ofs);
		// Bounded by len as well, for a write that begins and ends inside one bus word. len is
		// then 0 afterwards, and the unaligned cursor is not used again.
		int n = (int)min_t(size_t, len, bw - (unsigned long)gap);

		ret = old_word(map, &cfi->chips[c.chipnum], bus_ofs, buf, gap, n, &datum);
		if (!ret)
			ret = program(map, &cfi->chips[c.chipnum], bus_ofs, datum);
		// *retlen grows only after a word has been programmed, so on an error it tells the caller
		// how many bytes made it.
		if (ret)
			return ret;
		buf += n;
		*retlen += (size_t)n;
		len -= (size_t)n;
		// Running past the last chip is not an error here: the result is 0 with a *retlen smaller
		// than asked for.
		if (!cursor_advance(cfi, &c, (unsigned long)n))
			return 0;
	}

	while (len >= bw) {
		ret = program(map, &cfi->chips[c.chipnum], c.ofs, map_word_load(map, buf));
		if (ret)
			return ret;
		buf += bw;
		*retlen += bw;
		len -= bw;
		if (!cursor_advance(cfi, &c, bw))
			return 0;
	}

	if (len) {
		// The bus bytes behind the last len ones keep what the chip holds, because the merge
		// starts from the old word.
		ret = old_word(map, &cfi->chips[c.chipnum], c.ofs, buf, 0, (int)len, &datum);
		if (!ret)
			ret = program(map, &cfi->chips[c.chipnum], c.ofs, datum);
		if (ret)
			return ret;
		*retlen += len;
	}
	return 0;
}

static int program_word(struct map_info *map, struct flash_chip *chip, unsigned long adr, struct bus_word datum)
{
	return do_write_oneword(map, chip, adr, datum, FL_WRITING);
}

static int cfi_amdstd_write_words(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	return write_words(mtd, to, len, retlen, buf, program_word, merge_old_word);
}

/* ---- Buffer programming ---- */

static int do_write_buffer(struct map_info *map, struct flash_chip *chip, unsigned long adr, const u8 *buf,
			   int len)
{
	// adr must be aligned to the bus, len must be a non-zero multiple of the bus width, and the
	// range must stay inside one write buffer page. cfi_amdstd_write_buffers cuts its pieces that
	// way.
	struct cfi_private *cfi = map_cfi(map);
	int bw = map->bankwidth;
	int words = len / bw;
	unsigned long cmd_adr, last;
	struct bus_word datum = {};
	int ret;

	adr += chip->start;
	cmd_adr = adr;
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, FL_WRITING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}

	map_set_vpp(map, 1);
	send_unlock(map, chip);
	map_write(map, CMD(0x25), cmd_adr);
	(void)map_read(map, cmd_adr);
	chip->state = FL_WRITING_TO_BUFFER;
	// The chip wants the number of words less one: 32 bytes on a 2-byte bus are 16 words, so 15 is
	// written. The chip then expects exactly that many data writes before the confirm command.
	map_write(map, CMD((u32)(words - 1)), cmd_adr);
	for (int z = 0; z < len; z += bw) {
		datum = map_word_load(map, buf + z);
		map_write(map, datum, adr + (unsigned long)z);
	}
	// Completion is polled at the last word loaded, so last is its address and datum still holds
	// its value from the final pass of the loop.
	last = adr + (unsigned long)(len - bw);
	// Programming starts only with this confirm command, sent to the same address as the load
	// command; until then the data merely sits in the buffer.
	map_write(map, CMD(0x29), cmd_adr);
	chip->state = FL_WRITING;

	unlocked_wait(map, chip, last, bw, chip->word_write_time);
	// The limit is rounded to whole ticks. It is at least 2000 microseconds, which cfi_cmdset_0002
	// sets as a floor; at HZ = 100 that becomes one tick of 10 ms.
	ret = wait_program(map, chip, last, datum,
			   (u64)usecs_to_jiffies((unsigned int)chip->buffer_write_time_max) * TICK_NSEC,
			   "do_write_buffer_wait", true);
	// Unlike single words, a failed buffer is not tried again; the error goes straight to the
	// caller.
	if (ret) {
		// The chip stays in its buffer-abort state until this reset.
		send_cmd(map, chip, 0xaa, (u32)cfi->addr_unlock1);
		send_cmd(map, chip, 0x55, (u32)cfi->addr_unlock2);
		send_cmd(map, chip, 0xf0, (u32)cfi->addr_unlock1);
	}

	chip->state = FL_READY;
	map_set_vpp(map, 0);
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

static int cfi_amdstd_write_buffers(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	unsigned long bw = (unsigned long)map->bankwidth;
	// The query gives the buffer size as a power of two for one chip. Two interleaved chips with
	// an exponent of 5 take 64 bytes together.
	unsigned long wbufsize = (unsigned long)cfi->interleave << cfi->cfiq->max_buf_write_size;
	struct chip_cursor c = cursor_at(cfi, to);
	int ret;

	if (c.ofs & (bw - 1)) {
		// The bytes up to the next bus word: with ofs 6 on a 4-byte bus, (0 - 6) & 3 is 2.
		size_t head = min_t(size_t, len, (size_t)((0 - c.ofs) & (bw - 1)));

		ret = cfi_amdstd_write_words(mtd, to, head, retlen, buf);
		if (ret)
			return ret;
		buf += head;
		len -= head;
		if (!cursor_advance(cfi, &c, head))
			return 0;
	}

	// One word gains nothing from the buffer.
	while (len >= bw * 2) {
		// A piece ends at the next buffer page boundary. With 32-byte pages, ofs 20 and len 100
		// the pieces are 12, 32, 32 and 24 bytes, and after the first one each begins on a page.
		size_t size = min_t(size_t, wbufsize - (c.ofs & (wbufsize - 1)), len);

		// A trailing part of a bus word is left for the word path below: 27 remaining bytes on a
		// 4-byte bus give a piece of 24 and a rest of 3.
		size -= size % bw;
		ret = do_write_buffer(map, &cfi->chips[c.chipnum], c.ofs, buf, (int)size);
		if (ret)
			return ret;
		buf += size;
		*retlen += size;
		len -= size;
		if (!cursor_advance(cfi, &c, size))
			return 0;
	}

	if (len) {
		size_t done = 0;

		// The cursor is turned back into a device offset, which is what the word path expects.
		// What it managed is added to *retlen even if it then failed.
		ret = cfi_amdstd_write_words(mtd, ((loff_t)c.chipnum << cfi->chipshift) + (loff_t)c.ofs, len, &done,
					     buf);
		*retlen += done;
		return ret;
	}
	return 0;
}

/* ---- Panic write: no sleeping, no mutex ---- */

static int panic_wait(struct map_info *map, struct flash_chip *chip, unsigned long adr)
{
	// The mutex is not taken, because its holder may never run again. adr is absolute.
	struct cfi_private *cfi = map_cfi(map);

	if (chip->state == FL_READY && chip_ready(map, chip, adr, nullptr))
		return 0;
	// A chip in the middle of an erase may ignore the reset, so it is sent again at the start of
	// each round and not just once. If the chip never settles the caller gets -EBUSY and nothing
	// is written.
	for (int round = 0; round < PANIC_ROUNDS; round++) {
		map_write(map, CMD(0xf0), chip->start);
		for (int i = 0; i < PANIC_POLLS; i++) {
			if (chip_ready(map, chip, adr, nullptr))
				return 0;
			udelay(1);
		}
	}
	return -EBUSY;
}

static int do_panic_write_oneword(struct map_info *map, struct flash_chip *chip, unsigned long adr,
				  struct bus_word datum)
{
	struct cfi_private *cfi = map_cfi(map);
	int ret;

	adr += chip->start;
	ret = panic_wait(map, chip, adr);
	if (ret)
		return ret;
	if (map_word_equal(map_read(map, adr), datum))
		return 0;

	map_set_vpp(map, 1);
	for (int attempt = 0;; attempt++) {
		send_unlocked_cmd(map, chip, 0xa0);
		map_write(map, datum, adr);
		// First wait for the toggling to stop, without looking at the data. The check after the
		// loop then compares the word and reads the error bits, so a timeout and a wrong value
		// both lead to the retry.
		for (int i = 0; i < PANIC_POLLS && !chip_ready(map, chip, adr, nullptr); i++)
			udelay(1);
		if (chip_ready(map, chip, adr, &datum) && !check_status_register(map, chip, adr)) {
			ret = 0;
			break;
		}
		map_write(map, CMD(0xf0), chip->start);
		if (attempt == MAX_RETRIES) {
			ret = -EIO;
			break;
		}
	}
	map_set_vpp(map, 0);
	return ret;
}

static int panic_old_word(struct map_info *map, struct flash_chip *chip, unsigned long adr, const u8 *buf, int gap,
			  int n, struct bus_word *out)
{
	// write_words passes a chip-relative adr, while panic_wait and map_read need the absolute one.
	int ret = panic_wait(map, chip, chip->start + adr);

	if (!ret)
		*out = map_word_load_partial(map, map_read(map, chip->start + adr), buf, gap, n);
	return ret;
}

static int cfi_amdstd_panic_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	return write_words(mtd, to, len, retlen, buf, do_panic_write_oneword, panic_old_word);
}

/* ---- Erase ---- */

// One erase command sequence ending with last_cmd at last_adr, polled at adr until the range reads erased.
static int do_erase(struct map_info *map, struct flash_chip *chip, unsigned long adr, unsigned long last_adr,
		    struct bus_word last_cmd, u32 len, const char *who)
{
	struct cfi_private *cfi = map_cfi(map);
	// Erased flash reads as all ones, so chip_ready is given that word to wait for.
	struct bus_word datum = map_word_ff(map);
	int ret;

	// adr and last_adr are absolute. The sequence below is six writes: unlock, 0x80, unlock again,
	// then last_cmd, whose value and address decide between one block and the whole chip.
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, FL_ERASING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}

	map_set_vpp(map, 1);
	for (int attempt = 0;; attempt++) {
		u64 timeo;

		send_unlocked_cmd(map, chip, 0x80);
		send_unlock(map, chip);
		map_write(map, last_cmd, last_adr);
		chip->state = FL_ERASING;
		chip->erase_suspended = 0;
		chip->in_progress_block_addr = (u32)adr;
		// Right only for a power of two: a 0x10000 byte block gives a mask that clears the low 16
		// bits.
		chip->in_progress_block_mask = ~(len - 1);
		// erase_time is in milliseconds; polling starts after half of it.
		unlocked_wait(map, chip, adr, (ssize_t)len, (int)min_t(u64, (u64)chip->erase_time * 500, INT_MAX));

		// Started after the first sleep, so the expected erase time does not eat into the timeout.
		timeo = deadline_in(ERASE_TIMEOUT_NS);
		for (;;) {
			// Asked before the deadline is looked at, so an erase that finished during an overlong
			// sleep still counts as done.
			if (chip_ready(map, chip, adr, &datum)) {
				ret = check_status_register(map, chip, adr) ? -EIO : 0;
				break;
			}
			if (deadline_passed(timeo)) {
				pr_warn("MTD %s(): software timeout\n", who);
				ret = -EIO;
				break;
			}
			unlocked_wait(map, chip, adr, 0, ERASE_POLL_US);
		}
		if (!ret)
			break;
		// Puts the chip back into array mode before another try, or before the error is returned
		// with the chip marked FL_READY.
		map_write(map, CMD(0xf0), chip->start);
		if (attempt == MAX_RETRIES)
			break;
	}

	chip->state = FL_READY;
	map_set_vpp(map, 0);
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

static int do_erase_oneblock(struct map_info *map, struct flash_chip *chip, unsigned long adr, int len, void *)
{
	adr += chip->start;
	return do_erase(map, chip, adr, adr, map_cfi(map)->sector_erase_cmd, (u32)len, "do_erase_oneblock");
}

static int cfi_amdstd_erase_varsize(struct mtd_info *mtd, struct erase_info *instr)
{
	return cfi_varsize_frob(mtd, do_erase_oneblock, (loff_t)instr->addr, (size_t)instr->len, nullptr);
}

// Chips of a single block erase as a whole, polled at the first unlock address.
static int cfi_amdstd_erase_chip(struct mtd_info *mtd, struct erase_info *instr)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	struct flash_chip *chip = &cfi->chips[0];
	unsigned long adr;

	// There is no smaller unit to erase on such a chip, so anything but the full device is
	// refused.
	if (instr->addr != 0 || instr->len != mtd->size)
		return -EINVAL;
	// The built address: aligned to the bus, where the raw word address need not be.
	adr = chip->start + cfi_build_cmd_addr((u32)cfi->addr_unlock1, map, cfi);
	return do_erase(map, chip, adr, adr, CMD(0x10), map->size, "do_erase_chip");
}

/* ---- Sync, suspend, resume, reboot ---- */

static bool idle_state(enum flash_chip_state s)
{
	// States in which no operation is under way, so that sync and suspend may take the chip over
	// at once.
	return s == FL_READY || s == FL_STATUS || s == FL_CFI_QUERY || s == FL_JEDEC_QUERY;
}

static void cfi_amdstd_sync(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	for (int i = 0; i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		// Marking an idle chip FL_SYNCING stops new operations, since get_chip sleeps on that
		// state. A chip already marked by another sync counts as quiet, and the loop ends.
		while (chip->state != FL_SYNCING) {
			if (idle_state(chip->state)) {
				chip->oldstate = chip->state;
				chip->state = FL_SYNCING;
				break;
			}
			cfi_chip_sleep(chip);
		}
		mutex_unlock(&chip->mutex);
	}
	// The chips are given back only after all of them have been seen idle.
	cfi_restore_chips(cfi, cfi->numchips, FL_SYNCING);
}

static int cfi_amdstd_suspend(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));
	int i, ret = 0;

	for (i = 0; !ret && i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		// Suspend never waits for a running operation; a busy chip makes it fail with -EAGAIN. The
		// old state is kept so that the chips already marked can be put back.
		if (idle_state(chip->state)) {
			chip->oldstate = chip->state;
			chip->state = FL_PM_SUSPENDED;
		} else if (chip->state != FL_PM_SUSPENDED) {
			ret = -EAGAIN;
		}
		mutex_unlock(&chip->mutex);
	}
	// i is one past the chip that refused, because the loop increments before it tests ret. If
	// chip 2 is busy, i is 3 and chips 0 to 2 are gone over.
	if (ret)
		cfi_restore_chips(cfi, i, FL_PM_SUSPENDED);
	return ret;
}

static void cfi_amdstd_resume(struct mtd_info *mtd)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);

	for (int i = 0; i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		if (chip->state == FL_PM_SUSPENDED) {
			// The state is set to ready and the reset command sent under one hold of the mutex, so
			// a woken waiter finds the chip in array mode, as FL_READY promises.
			chip->state = FL_READY;
			chip->oldstate = FL_READY;
			map_write(map, CMD(0xf0), chip->start);
			wake_up(&chip->wq);
		} else {
			pr_err("Argh. Chip not in PM_SUSPENDED state upon resume()\n");
		}
		mutex_unlock(&chip->mutex);
	}
}

// Every chip in array mode and shut down for good, so that a reboot finds readable flash.
static int cfi_amdstd_reset(struct mtd_info *mtd)
{
	cfi_shutdown_chips((struct map_info *)mtd->priv, 0xf0, get_chip, put_chip);
	return 0;
}

static int cfi_amdstd_reboot(struct notifier_block *nb, unsigned long, void *)
{
	// The notifier block is embedded in mtd_info, so the device is found from its address. The
	// reset result is not passed on, and the other notifiers still run.
	cfi_amdstd_reset(container_of(nb, struct mtd_info, reboot_notifier));
	return NOTIFY_DONE;
}

/* ---- Persistent protection bits ---- */

enum ppb_op { PPB_LOCK = 1, PPB_UNLOCK = 2, PPB_READ = 3 };

static int do_ppb_xxlock(struct map_info *map, struct flash_chip *chip, unsigned long adr, int, void *thunk)
{
	struct cfi_private *cfi = map_cfi(map);
	// The operation travels as an integer in the callback's pointer argument. PPB_READ returns 1
	// for a protected block and 0 for an open one; the other two return 0 on success. Negative
	// values are errors.
	enum ppb_op op = (enum ppb_op)(uintptr_t)thunk;
	u64 timeo;
	int ret;

	adr += chip->start;
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, FL_LOCKING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}

	// Switches the chip to its protection bits. Until the two exit writes at the end, reads and
	// writes address those bits and not the array.
	send_unlocked_cmd(map, chip, 0xc0);
	switch (op) {
	case PPB_LOCK:
		chip->state = FL_LOCKING;
		// Programs the bit of the one block at adr, which is what protects it.
		map_write(map, CMD(0xa0), adr);
		map_write(map, CMD(0x00), adr);
		break;
	case PPB_UNLOCK:
		// Clears the bits of every block of the chip.
		chip->state = FL_UNLOCKING;
		map_write(map, CMD(0x80), chip->start);
		map_write(map, CMD(0x30), chip->start);
		break;
	case PPB_READ:
		chip->state = FL_JEDEC_QUERY;
		// A protected block reads as 0, hence the negation.
		ret = !cfi_read_query(map, (u32)adr);
		break;
	}

	timeo = deadline_in(PPB_WAIT_NS);
	while (!chip_ready(map, chip, adr, nullptr)) {
		if (deadline_passed(timeo)) {
			pr_err("Waiting for chip to be ready timed out.\n");
			ret = -EIO;
			break;
		}
		unlocked_wait(map, chip, adr, 0, 1);
	}

	// Sent after a timeout as well, since otherwise the array would stay hidden behind the
	// protection bits.
	map_write(map, CMD(0x90), chip->start);
	map_write(map, CMD(0x00), chip->start);
	chip->state = FL_READY;
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

static int cfi_ppb_lock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, do_ppb_xxlock, ofs, (size_t)len, (void *)(uintptr_t)PPB_LOCK);
}

static int cfi_ppb_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, do_ppb_xxlock, ofs, (size_t)len, (void *)(uintptr_t)PPB_READ) ? 1 : 0;
}

struct ppb_record {
	struct flash_chip *chip;
	// Relative to the chip, as do_ppb_xxlock expects it.
	unsigned long adr;
	int locked;
};

// Unlocking clears a whole chip, so the blocks outside the range are noted first and locked again after.
static int cfi_ppb_unlock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	struct mtd_erase_region_info *regions = mtd->eraseregions;
	struct ppb_record *sect;
	// sectors is the index of the current record and not a count, which is why the relocking loop
	// runs up to and including it.
	int max_sectors = 0, sectors = 0, chipnum = 0, i = 0, ret;
	unsigned long adr = 0;
	u64 offset = 0;

	for (int r = 0; r < mtd->numeraseregions; r++)
		max_sectors += (int)regions[r].numblocks;
	// The zeroed memory matters: blocks inside the range to be unlocked get no record, so their
	// locked stays 0 and the last loop passes over them.
	sect = (struct ppb_record *)kcalloc((size_t)max_sectors, sizeof(*sect), GFP_KERNEL);
	if (!sect)
		return -ENOMEM;

	for (;;) {
		u32 size = regions[i].erasesize;

		// With 64 KiB blocks, ofs 0x20000 and len 0x10000, blocks 0, 1 and those from 3 on are
		// noted, while record 2 stays empty.
		if (offset < (u64)ofs || offset >= (u64)ofs + len) {
			sect[sectors].chip = &cfi->chips[chipnum];
			sect[sectors].adr = adr;
			sect[sectors].locked = do_ppb_xxlock(map, &cfi->chips[chipnum], adr, 0, (void *)(uintptr_t)PPB_READ);
		}
		adr += size;
		offset += size;
		// The end of the region is reached, so the following blocks take their size from the next
		// one.
		if (offset == regions[i].offset + (u64)size * regions[i].numblocks)
			i++;
		if (adr >> cfi->chipshift) {
			// Once the range lies behind and a chip is complete, the walk can stop: the chips
			// after it are not cleared and need no relocking.
			if (offset >= (u64)ofs + len)
				break;
			adr = 0;
			chipnum++;
			if (chipnum >= cfi->numchips)
				break;
		}
		if (offset >= mtd->size || i >= mtd->numeraseregions)
			break;
		sectors++;
		if (sectors >= max_sectors) {
			pr_err("Only %d sectors for PPB locking supported!\n", max_sectors);
			kfree(sect);
			return -EINVAL;
		}
	}

	ret = cfi_varsize_frob(mtd, do_ppb_xxlock, ofs, (size_t)len, (void *)(uintptr_t)PPB_UNLOCK);
	if (ret) {
		kfree(sect);
		return ret;
	}
	// The block the walk stopped at was noted too.
	for (int s = 0; s <= sectors; s++)
		if (sect[s].locked)
			do_ppb_xxlock(map, sect[s].chip, sect[s].adr, 0, (void *)(uintptr_t)PPB_LOCK);
	kfree(sect);
	return ret;
}

/* ---- Atmel and firmware-hub locking ---- */

// thunk non-null: lock, else unlock.
static int do_atmel_xxlock(struct map_info *map, struct flash_chip *chip, unsigned long adr, int, void *thunk)
{
	struct cfi_private *cfi = map_cfi(map);
	// Tells others which operation holds the chip. There is no completion polling, so the mutex is
	// kept over all the writes and the state goes back to ready right after them.
	enum flash_chip_state state = thunk ? FL_LOCKING : FL_UNLOCKING;
	int ret;

	adr += chip->start;
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, state);
	if (!ret) {
		chip->state = state;
		if (thunk) {
			send_unlocked_cmd(map, chip, 0x80);
			send_unlock(map, chip);
			map_write(map, CMD(0x40), adr);
		} else {
			// Unlocking takes a shorter sequence than locking: a single unlock cycle, then 0x70 at
			// the block itself.
			send_cmd(map, chip, 0xaa, (u32)cfi->addr_unlock1);
			map_write(map, CMD(0x70), adr);
		}
		chip->state = FL_READY;
		put_chip(map, chip, adr);
	}
	mutex_unlock(&chip->mutex);
	return ret;
}

static int cfi_atmel_lock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, do_atmel_xxlock, ofs, (size_t)len, (void *)1);
}

static int cfi_atmel_unlock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, do_atmel_xxlock, ofs, (size_t)len, nullptr);
}

struct fwh_xxlock {
	// The value written to the block's lock register; state is what chip->state shows during the
	// write.
	u8 val;
	enum flash_chip_state state;
};

static const struct fwh_xxlock fwh_lock_thunk = {1, FL_LOCKING};
static const struct fwh_xxlock fwh_unlock_thunk = {0, FL_UNLOCKING};

// The block's lock register sits in the register space 4 MiB below the array.
static int fwh_xxlock_oneblock(struct map_info *map, struct flash_chip *chip, unsigned long adr, int, void *thunk)
{
	struct cfi_private *cfi = map_cfi(map);
	const struct fwh_xxlock *x = (const struct fwh_xxlock *)thunk;
	int ret;

	// The subtraction below would wrap for a chip mapped lower than 4 MiB.
	if (chip->start < 0x400000)
		return -EIO;
	// One register for each 64 KiB, at offset 2. With the chip at 0xffc00000, adr 0x12345 becomes
	// 0x10002 and the register address 0xff810002.
	adr = ((adr & ~0xfffful) | 2) + chip->start - 0x400000;

	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, FL_LOCKING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}
	// The register write does not change the chip's mode, so the state found is put back instead
	// of being forced to FL_READY.
	chip->oldstate = chip->state;
	chip->state = x->state;
	map_write(map, CMD(x->val), adr);
	chip->state = chip->oldstate;
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return 0;
}

static int fwh_lock_varsize(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, ofs, (size_t)len, (void *)&fwh_lock_thunk);
}

static int fwh_unlock_varsize(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, ofs, (size_t)len, (void *)&fwh_unlock_thunk);
}

/* ---- One-time-programmable regions ---- */

#define OTP_REGION_SIZE 0x100

// One OTP action on len bytes at the region's adr; region is the whole region's size.
typedef int (*otp_op_t)(struct map_info *map, struct flash_chip *chip, loff_t adr, size_t len, u8 *buf,
			size_t region);

static int do_otp_read(struct map_info *map, struct flash_chip *chip, loff_t adr, size_t len, u8 *buf, size_t)
{
	return do_read_secsi_onechip(map, chip, adr, len, buf);
}

static int otp_old_word(struct map_info *map, struct flash_chip *chip, unsigned long adr, struct bus_word *out)
{
	int ret;

	mutex_lock(&chip->mutex);
	ret = wait_chip_idle(chip);
	if (!ret) {
		otp_enter(map, chip, adr, map->bankwidth);
		*out = map_read(map, chip->start + adr);
		otp_exit(map, chip, adr, map->bankwidth);
	}
	mutex_unlock(&chip->mutex);
	return ret;
}

static int do_otp_write(struct map_info *map, struct flash_chip *chip, loff_t adr, size_t len, u8 *buf, size_t)
{
	unsigned long bw = (unsigned long)map->bankwidth;

	while (len) {
		// With a 2-byte bus, adr 3 and len 4, this programs the words at 2, 4 and 6, taking 1, 2
		// and 1 bytes from buf.
		unsigned long bus_ofs = (unsigned long)adr & ~(bw - 1);
		int gap = (int)((unsigned long)adr - bus_ofs);
		int n = (int)min_t(size_t, len, bw - (unsigned long)gap);
		struct bus_word datum = map_word_ff(map);
		int ret;

		// A full word replaces all of datum, so the secure area is read only when some old bytes
		// must survive.
		if ((unsigned long)n != bw) {
			ret = otp_old_word(map, chip, bus_ofs, &datum);
			if (ret)
				return ret;
		}
		datum = map_word_load_partial(map, datum, buf, gap, n);
		ret = do_write_oneword(map, chip, bus_ofs, datum, FL_OTP_WRITE);
		if (ret)
			return ret;
		adr += n;
		buf += n;
		len -= (size_t)n;
	}
	return 0;
}

static int do_otp_lock(struct map_info *map, struct flash_chip *chip, loff_t adr, size_t len, u8 *, size_t region)
{
	struct cfi_private *cfi = map_cfi(map);
	u64 timeo;
	u8 lockreg;
	int ret;

	// The lock bit covers the whole region.
	if (adr != 0 || len != region)
		return -EINVAL;

	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, chip->start, FL_LOCKING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}
	chip->state = FL_LOCKING;
	send_unlocked_cmd(map, chip, 0x40);
	lockreg = cfi_read_query(map, chip->start);
	// Only bit 0 is cleared and the others are written back as read, so 0xff becomes 0xfe. Flash
	// programming turns ones into zeros and not back, so the lock is permanent.
	lockreg &= (u8)~0x01;
	map_write(map, CMD(0xa0), chip->start);
	map_write(map, CMD(lockreg), chip->start);

	timeo = deadline_in(TICK_NSEC);
	while (!chip_ready(map, chip, chip->start, nullptr)) {
		if (deadline_passed(timeo)) {
			pr_err("Waiting for chip to be ready timed out.\n");
			ret = -EIO;
			break;
		}
		unlocked_wait(map, chip, chip->start, 0, 1);
	}

	// Leaves the lock register mode, after a timeout too, so that the array can be read again.
	map_write(map, CMD(0x90), chip->start);
	map_write(map, CMD(0x00), chip->start);
	chip->state = FL_READY;
	put_chip(map, chip, chip->start);
	mutex_unlock(&chip->mutex);
	return ret;
}

static bool otp_chip(const struct cfi_private *cfi)
{
	// For 8-bit devices only the low byte of the id is compared, for 16-bit ones the whole id.
	return cfi->mfr == 0x0089 &&
	       ((cfi->device_type == 1 && (cfi->id & 0xff) == 0x7e) || (cfi->device_type == 2 && cfi->id == 0x227e));
}

// The chip's OTP region of the kind asked for: its size (0: none) and lock state.
static int otp_region(struct map_info *map, struct flash_chip *chip, bool user, size_t *size, u32 *locked)
{
	struct cfi_private *cfi = map_cfi(map);
	u32 ofs_factor = cfi_interleave_ofs(cfi);
	u8 otp, lockreg;
	int ret;

	*size = 0;
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, chip->start, FL_CFI_QUERY);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}
	(void)cfi_qry_mode_on(chip->start, map, cfi);
	otp = cfi_read_query(map, chip->start + 3 * ofs_factor);
	// The chip must be out of query mode before the mutex is released, because chip->state was
	// never changed to show it.
	cfi_qry_mode_off(chip->start, map, cfi);
	put_chip(map, chip, chip->start);
	mutex_unlock(&chip->mutex);

	if (otp & 0x80) {
		// Locked by the factory: there is no customer region.
		if (!user) {
			*size = OTP_REGION_SIZE;
			*locked = 1;
		}
		return 0;
	}
	// The area is not factory locked, so a request for the factory region finds none and size
	// stays 0.
	if (!user)
		return 0;

	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, chip->start, FL_LOCKING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}
	// The lock register replaces the array only while the mutex is held. Bit 0 clear means locked,
	// matching what do_otp_lock programs.
	send_unlocked_cmd(map, chip, 0x40);
	lockreg = cfi_read_query(map, chip->start);
	map_write(map, CMD(0x90), chip->start);
	map_write(map, CMD(0x00), chip->start);
	put_chip(map, chip, chip->start);
	mutex_unlock(&chip->mutex);

	*size = OTP_REGION_SIZE;
	*locked = !(lockreg & 1);
	return 0;
}

// The regions of the chips in order: listed (no action) or acted on over [from, from + len).
static int cfi_amdstd_otp_walk(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf,
			       otp_op_t action, bool user)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);

	for (int chipnum = 0; chipnum < cfi->numchips; chipnum++) {
		struct flash_chip *chip = &cfi->chips[chipnum];
		size_t size = 0;
		u32 locked = 0;
		int ret;

		if (!otp_chip(cfi))
			continue;
		ret = otp_region(map, chip, user, &size, &locked);
		if (ret)
			return ret;
		if (!size)
			continue;

		// When listing, buf is an array of otp_info and from is the running start address, so the
		// regions appear as one continuous space.
		if (!action) {
			struct otp_info *info = (struct otp_info *)buf;

			if (len <= sizeof(*info))
				return -ENOSPC;
			info->start = (u32)from;
			info->length = (u32)size;
			info->locked = locked;
			buf += sizeof(*info);
			*retlen += sizeof(*info);
			len -= sizeof(*info);
			from += (loff_t)size;
		} else if (from < (loff_t)size && len) {
			// With regions of 0x100 bytes, from 0x180 and len 0x100, the first region is skipped
			// and from becomes 0x80. The second gives 0x80 bytes from there, and the third the
			// remaining 0x80 from its start.
			size_t n = min_t(size_t, len, size - (size_t)from);

			ret = action(map, chip, from, n, buf, size);
			if (ret < 0)
				return ret;
			buf += n;
			len -= n;
			*retlen += n;
			from = 0;
		} else {
			from -= (loff_t)size;
		}
	}
	return 0;
}

static int cfi_amdstd_get_fact_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	return cfi_amdstd_otp_walk(mtd, 0, len, retlen, (u8 *)buf, nullptr, false);
}

static int cfi_amdstd_get_user_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	return cfi_amdstd_otp_walk(mtd, 0, len, retlen, (u8 *)buf, nullptr, true);
}

static int cfi_amdstd_read_fact_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_otp_read, false);
}

static int cfi_amdstd_read_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_otp_read, true);
}

static int cfi_amdstd_write_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
					  const u8 *buf)
{
	// The const is cast away only to fit the shared action type; do_otp_write just reads from buf.
	return cfi_amdstd_otp_walk(mtd, from, len, retlen, (u8 *)buf, do_otp_write, true);
}

static int cfi_amdstd_lock_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len)
{
	size_t retlen = 0;

	return cfi_amdstd_otp_walk(mtd, from, len, &retlen, nullptr, do_otp_lock, true);
}

/* ---- Fix-ups ---- */

static void fixup_convert_atmel_pri(struct mtd_info *mtd)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_pri_amdext *extp = cfi_extp(cfi);
	struct cfi_pri_atmelext atmel;

	// A copy is needed because the table is rewritten in place. Its first five bytes are kept, the
	// rest is cleared and filled in from the copy.
	memcpy(&atmel, extp, sizeof(atmel));
	memset((u8 *)extp + 5, 0, sizeof(*extp) - 5);
	if (atmel.features & 0x02)
		extp->erase_suspend = 2;
	// This one part reports its boot block the other way round.
	if (cfi->id == 0x00d6)
		extp->top_bottom = atmel.bottom_boot ? 3 : 2;
	else
		extp->top_bottom = atmel.bottom_boot ? 2 : 3;
	// No buffer programming.
	cfi->cfiq->buf_write_timeout_typ = 0;
	// With the typical timeout at 0, fixup_use_write_buffers leaves the word-by-word write in
	// place.
	cfi->cfiq->buf_write_timeout_max = 0;
}

// Tables of version 1.0 and older carry no boot-block location: the device id tells.
static void fixup_amd_bootblock(struct mtd_info *mtd)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_pri_amdext *extp = cfi_extp(cfi);

	// The version digits are ASCII, so 1.1 is 0x3131 and 1.0 is 0x3130, which goes on below.
	if (((extp->major_version << 8) | extp->minor_version) >= 0x3131)
		return;
	// These two ids have bit 7 set and would be taken for top boot by the next test, so they are
	// settled first.
	if (cfi->mfr == 0x00c2 && (cfi->id == 0x00ba || cfi->id == 0x22ba)) {
		extp->top_bottom = 2;
	} else if (cfi->id & 0x80) {
		pr_warn("%s: JEDEC Device ID is 0x%02X. Assuming broken CFI table.\n", map->name, cfi->id);
		extp->top_bottom = 3;
	} else {
		extp->top_bottom = 2;
	}
}

static void fixup_use_secsi(struct mtd_info *mtd)
{
	mtd->read_user_prot_reg = cfi_amdstd_secsi_read;
	mtd->read_fact_prot_reg = cfi_amdstd_secsi_read;
}

static void fixup_s29gl064n_sectors(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	// The low half of a region entry is the number of blocks less one. 0x3f means 64, and with bit
	// 0x40 added it becomes 0x7f, meaning 128.
	if ((cfi->cfiq->erase_region_info[0] & 0xffff) == 0x003f) {
		cfi->cfiq->erase_region_info[0] |= 0x0040;
		pr_warn("%s: Bad S29GL064N CFI data; adjust from 64 to 128 sectors\n", mtd->name);
	}
}

static void fixup_s29gl032n_sectors(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	// The second region is only there when the query has one.
	if (cfi->cfiq->num_erase_regions > 1 && (cfi->cfiq->erase_region_info[1] & 0xffff) == 0x007e) {
		// 0x7e stands for 127 blocks; without bit 0x40 it is 0x3e, which stands for 63.
		cfi->cfiq->erase_region_info[1] &= ~0x0040u;
		pr_warn("%s: Bad S29GL032N CFI data; adjust from 127 to 63 sectors\n", mtd->name);
	}
}

static void fixup_s29ns512p_sectors(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	// The high half is the block size in units of 256 bytes: 0x200 is 128 KiB, and 0x1ff means 512
	// blocks.
	cfi->cfiq->erase_region_info[0] = (0x0200u << 16) | 0x01ff;
	pr_warn("%s: Bad S29NS512P CFI data; adjust to 512 sectors\n", mtd->name);
}

static void fixup_sst38vf640x_sectorsize(struct mtd_info *mtd)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);

	cfi->cfiq->num_erase_regions = 1;
	cfi->addr_unlock1 = 0x555;
	cfi->addr_unlock2 = 0x2aa;
	cfi->sector_erase_cmd = CMD(0x50);
	// 0x20 units of 256 bytes are 8 KiB, and 0x3ff means 1024 blocks, 8 MiB in all.
	cfi->cfiq->erase_region_info[0] = (0x0020u << 16) | 0x03ff;
	pr_warn("%s: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB\n", mtd->name);
}

static void fixup_use_write_buffers(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	// This part's buffer programming is broken.
	if (cfi->mfr == 0x0001 && cfi->id == 0x2201)
		return;
	if (cfi->cfiq->buf_write_timeout_typ)
		mtd->write = cfi_amdstd_write_buffers;
}

static void fixup_quirks(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	if (cfi->mfr == 0x0001 && cfi->id == 0x0c01)
		cfi->quirks |= CFI_QUIRK_DQ_TRUE_DATA;
}

static void fixup_sst39vf(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	// Without an extended table apply_amdext does not set the unlock addresses, and
	// cfi_cmdset_0002 gives up if either is still zero.
	cfi->cfiq->num_erase_regions = 1;
	cfi->addr_unlock1 = 0x5555;
	cfi->addr_unlock2 = 0x2aaa;
}

static void fixup_sst39vf_rev_b(struct mtd_info *mtd)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);

	cfi->cfiq->num_erase_regions = 1;
	cfi->addr_unlock1 = 0x555;
	cfi->addr_unlock2 = 0x2aa;
	cfi->sector_erase_cmd = CMD(0x50);
}

static void fixup_use_fwh_lock(struct mtd_info *mtd)
{
	pr_notice("using fwh lock/unlock method\n");
	mtd->lock = fwh_lock_varsize;
	mtd->unlock = fwh_unlock_varsize;
}

// A chip of one block has no sector erase worth the name.
static void fixup_use_erase_chip(struct mtd_info *mtd)
{
	struct cfi_private *cfi = map_cfi(mtd_map(mtd));

	// The low half is the block count less one, so 0 in the only region means a single block.
	if (cfi->cfiq->num_erase_regions == 1 && (cfi->cfiq->erase_region_info[0] & 0xffff) == 0)
		mtd->erase = cfi_amdstd_erase_chip;
}

static void fixup_use_atmel_lock(struct mtd_info *mtd)
{
	mtd->lock = cfi_atmel_lock;
	mtd->unlock = cfi_atmel_unlock;
	mtd->flags |= MTD_FLAG_POWERUP_LOCK;
}

// The Atmel conversion has to come before fixup_use_write_buffers, which reads the timeout that
// the conversion clears.
static const struct cfi_fixup_entry cfi_fixup_table[] = {
	{0x001f, CFI_ID_ANY, fixup_convert_atmel_pri},
	{0x0001, CFI_ID_ANY, fixup_amd_bootblock},
	{0x0037, CFI_ID_ANY, fixup_amd_bootblock},
	{0x00c2, CFI_ID_ANY, fixup_amd_bootblock},
	{0x0001, 0x0050, fixup_use_secsi},
	{0x0001, 0x0053, fixup_use_secsi},
	{0x0001, 0x0055, fixup_use_secsi},
	{0x0001, 0x0056, fixup_use_secsi},
	{0x0001, 0x005c, fixup_use_secsi},
	{0x0001, 0x005f, fixup_use_secsi},
	{0x0001, 0x0c01, fixup_s29gl064n_sectors},
	{0x0001, 0x1301, fixup_s29gl064n_sectors},
	{0x0001, 0x1a00, fixup_s29gl032n_sectors},
	{0x0001, 0x1a01, fixup_s29gl032n_sectors},
	{0x0001, 0x3f00, fixup_s29ns512p_sectors},
	{0x00bf, 0x536a, fixup_sst38vf640x_sectorsize},
	{0x00bf, 0x536b, fixup_sst38vf640x_sectorsize},
	{0x00bf, 0x536c, fixup_sst38vf640x_sectorsize},
	{0x00bf, 0x536d, fixup_sst38vf640x_sectorsize},
	{CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
	{CFI_MFR_ANY, CFI_ID_ANY, fixup_quirks},
	{0, 0, nullptr},
};

// Applied to every chip probed by CFI query, with or without an extended table, and after
// apply_amdext, so its unlock addresses win.
static const struct cfi_fixup_entry cfi_nopri_fixup_table[] = {
	{0x00bf, 0x234a, fixup_sst39vf},
	{0x00bf, 0x234b, fixup_sst39vf},
	{0x00bf, 0x235a, fixup_sst39vf},
	{0x00bf, 0x235b, fixup_sst39vf},
	{0x00bf, 0x235c, fixup_sst39vf_rev_b},
	{0x00bf, 0x235d, fixup_sst39vf_rev_b},
	{0x00bf, 0x236c, fixup_sst39vf_rev_b},
	{0x00bf, 0x236d, fixup_sst39vf_rev_b},
	{0, 0, nullptr},
};

static const struct cfi_fixup_entry jedec_fixup_table[] = {
	{0x00bf, 0x0060, fixup_use_fwh_lock},
	{0x00bf, 0x0050, fixup_use_fwh_lock},
	{0x00bf, 0x005a, fixup_use_fwh_lock},
	{0, 0, nullptr},
};

// Applied last and for both kinds of probing, so the single-block test sees region data that the
// earlier fix-ups have already corrected.
static const struct cfi_fixup_entry fixup_table[] = {
	{CFI_MFR_ANY, CFI_ID_ANY, fixup_use_erase_chip},
	{0x001f, 0x00d6, fixup_use_atmel_lock},
	{0, 0, nullptr},
};

/* ---- Set-up and teardown ---- */

static void cfi_amdstd_destroy(struct mtd_info *mtd)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);

	// The chips are shut down first, while the structures they need still exist. mtd itself is not
	// freed here.
	cfi_amdstd_reset(mtd);
	unregister_reboot_notifier(&mtd->reboot_notifier);
	kfree(cfi->cmdset_priv);
	kfree(cfi->cfiq);
	kfree(cfi);
	map->fldrv_priv = nullptr;
	kfree(mtd->eraseregions);
	mtd->eraseregions = nullptr;
}

// The version the table claims, after the makers' known misstatements: usable or not.
static bool amdext_version_ok(struct cfi_private *cfi, struct cfi_pri_amdext *extp)
{
	// The impossible versions 0.0 and 3.3 have only their major digit replaced, giving 1.0 and
	// 1.3.
	if (cfi->mfr == 0x00ec && ((extp->major_version == '0' && extp->minor_version == '0') ||
				   (extp->major_version == '3' && extp->minor_version == '3'))) {
		pr_notice("  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.%c\n", extp->minor_version);
		extp->major_version = '1';
	}
	if (cfi->mfr == 0x00bf && (cfi->id >> 4) == 0x536) {
		extp->major_version = '1';
		extp->minor_version = '0';
	}
	if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
		pr_err("  Unknown Amd/Fujitsu Extended Query version %c.%c (%#02x/%#02x).\n", extp->major_version,
		       extp->minor_version, extp->major_version, extp->minor_version);
		return false;
	}
	pr_info("  Amd/Fujitsu Extended Query version %c.%c.\n", extp->major_version, extp->minor_version);
	return true;
}

// Everything the extended table says: fix-ups, locking scheme, boot-block order, unlock addresses.
static bool apply_amdext(struct mtd_info *mtd, struct cfi_pri_amdext *extp)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_query *q = cfi->cfiq;
	int bootloc;

	if (!amdext_version_ok(cfi, extp))
		return false;
	// The fix-ups reach the table through cfi->cmdset_priv, so it is attached before they run.
	// From here on cfi owns extp; after a false return above, the caller still does and frees it.
	cfi->cmdset_priv = extp;
	cfi_fixup(mtd, cfi_fixup_table);

	if (map->device_node && of_property_read_bool(map->device_node, "use-advanced-sector-protection") &&
	    extp->blk_prot_unprot == PROT_PPB) {
		pr_info("  Advanced Sector Protection (PPB Locking) supported\n");
		mtd->lock = cfi_ppb_lock;
		mtd->unlock = cfi_ppb_unlock;
		mtd->is_locked = cfi_ppb_is_locked;
	}

	// Read only after the fix-ups, since some of them rewrite top_bottom.
	bootloc = extp->top_bottom;
	if (bootloc < 2 || bootloc > 5) {
		pr_warn("%s: CFI contains unrecognised boot bank location (%d). Assuming bottom.\n", map->name,
			bootloc);
		bootloc = 2;
	}
	// Top boot: the table lists the regions from the top of the chip down.
	if (bootloc == 3 && q->num_erase_regions > 1) {
		pr_warn("%s: Swapping erase regions for top-boot CFI table.\n", map->name);
		// Swaps from both ends towards the middle: with three regions the first and last trade
		// places and the second stays.
		for (int i = 0; i < q->num_erase_regions / 2; i++) {
			int j = q->num_erase_regions - 1 - i;
			u32 swap = q->erase_region_info[i];

			q->erase_region_info[i] = q->erase_region_info[j];
			q->erase_region_info[j] = swap;
		}
	}
	cfi->addr_unlock1 = 0x555;
	cfi->addr_unlock2 = 0x2aa;
	return true;
}

static struct mtd_info *cfi_amdstd_setup(struct mtd_info *mtd);

struct mtd_info *cfi_cmdset_0002(struct map_info *map, int primary)
{
	struct cfi_private *cfi = map_cfi(map);
	struct mtd_info *mtd;

	mtd = (struct mtd_info *)kzalloc(sizeof(*mtd), GFP_KERNEL);
	if (!mtd)
		return nullptr;
	mtd->priv = map;
	mtd->type = MTD_TYPE_NOR;
	mtd->flags = MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE;
	mtd->name = map->name;
	mtd->writesize = 1;
	// A write buffer larger than any chip has is a misread query: program by words.
	if (cfi->cfiq->max_buf_write_size > 16) {
		// With the typical timeout cleared as well, fixup_use_write_buffers does not switch to
		// buffer programming.
		cfi->cfiq->max_buf_write_size = 0;
		cfi->cfiq->buf_write_timeout_typ = 0;
	}
	mtd->writebufsize = (u32)cfi->interleave << cfi->cfiq->max_buf_write_size;
	// These are defaults. They are set before any fix-up runs, because the fix-ups replace some of
	// them for particular chips.
	mtd->erase = cfi_amdstd_erase_varsize;
	mtd->write = cfi_amdstd_write_words;
	mtd->read = cfi_amdstd_read;
	mtd->sync = cfi_amdstd_sync;
	mtd->suspend = cfi_amdstd_suspend;
	mtd->resume = cfi_amdstd_resume;
	mtd->read_user_prot_reg = cfi_amdstd_read_user_prot_reg;
	mtd->read_fact_prot_reg = cfi_amdstd_read_fact_prot_reg;
	mtd->get_fact_prot_info = cfi_amdstd_get_fact_prot_info;
	mtd->get_user_prot_info = cfi_amdstd_get_user_prot_info;
	mtd->write_user_prot_reg = cfi_amdstd_write_user_prot_reg;
	mtd->lock_user_prot_reg = cfi_amdstd_lock_user_prot_reg;
	mtd->panic_write = cfi_amdstd_panic_write;
	mtd->reboot_notifier.notifier_call = cfi_amdstd_reboot;

	if (cfi->cfi_mode == 1) {
		u16 adr = primary ? cfi->cfiq->primary_table : cfi->cfiq->alternate_table;
		struct cfi_pri_amdext *extp =
			(struct cfi_pri_amdext *)cfi_read_pri(map, adr, sizeof(*extp), "Amd/Fujitsu");

		if (extp && !apply_amdext(mtd, extp)) {
			kfree(extp);
			kfree(mtd);
			return nullptr;
		}
		cfi_fixup(mtd, cfi_nopri_fixup_table);
		// Each command starts with the unlock cycles, so a chip whose unlock addresses are unknown
		// cannot be driven. cfi stays with the caller, hence the cleared pointer.
		if (!cfi->addr_unlock1 || !cfi->addr_unlock2) {
			kfree(cfi->cmdset_priv);
			cfi->cmdset_priv = nullptr;
			kfree(mtd);
			return nullptr;
		}
	} else if (cfi->cfi_mode == 0) {
		cfi_fixup(mtd, jedec_fixup_table);
	}
	cfi_fixup(mtd, fixup_table);

	for (int i = 0; i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];
		struct cfi_query *q = cfi->cfiq;

		chip->word_write_time = cfi_time_us(1, q->word_write_timeout_typ);
		chip->buffer_write_time = cfi_time_us(1, q->buf_write_timeout_typ);
		chip->erase_time = cfi_time_us(1, q->block_erase_timeout_typ);
		// The query states the maximum as a power-of-two multiple of the typical time, so the
		// exponents add. 9 and 1 give 1024 microseconds, which the floor below raises to 2000.
		chip->buffer_write_time_max = q->buf_write_timeout_typ && q->buf_write_timeout_max
						      ? cfi_time_us(1, q->buf_write_timeout_typ + q->buf_write_timeout_max)
						      : 0;
		chip->buffer_write_time_max = max(chip->buffer_write_time_max, 2000);
		chip->ref_point_counter = 0;
		init_waitqueue_head(&chip->wq);
	}
	map->fldrv = &cfi_amdstd_chipdrv;
	return cfi_amdstd_setup(mtd);
}
EXPORT_SYMBOL(cfi_cmdset_0002);

struct mtd_info *cfi_cmdset_0006(struct map_info *map, int primary) { return cfi_cmdset_0002(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0006);

struct mtd_info *cfi_cmdset_0701(struct map_info *map, int primary) { return cfi_cmdset_0002(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0701);

static struct mtd_info *cfi_amdstd_setup(struct mtd_info *mtd)
{
	struct map_info *map = mtd_map(mtd);
	struct cfi_private *cfi = map_cfi(map);

	pr_notice("number of %s chips: %d\n", cfi->cfi_mode == 1 ? "CFI" : "JEDEC", cfi->numchips);
	if (cfi_setup_erase_regions(mtd, false))
		goto setup_err;

	// Keeps this code loaded for as long as the device built on it exists.
	__module_get(THIS_MODULE);
	// Registered only after the last step that can fail, so the error path has no notifier to
	// remove.
	register_reboot_notifier(&mtd->reboot_notifier);
	return mtd;

setup_err:
	kfree(mtd->eraseregions);
	kfree(mtd);
	kfree(cfi->cmdset_priv);
	// cfi outlives this failure, so the pointer to the freed table must not stay in it.
	cfi->cmdset_priv = nullptr;
	return nullptr;
}
