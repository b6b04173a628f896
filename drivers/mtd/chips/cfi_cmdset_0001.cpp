// The Intel/Sharp command set (ids 0x0001, 0x0003, 0x0200): single-cycle
// commands, a status register, word or write-buffer programming, block
// erase that a read (or, where the chip allows, a program) elsewhere
// suspends and resumes, per-block locks, and hardware partitions that
// share one program/erase engine.
#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/byteorder.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>
#include <zelvo/bitops.h>
#include <zelvo/wait.h>

// Status register bits.
#define SR_READY 0x80
#define SR_ERASE_ERR 0x20
#define SR_PROG_ERR 0x10
#define SR_VPP_LOW 0x08
#define SR_LOCKED 0x02
#define SR_PART_BUSY 0x01

// feature_support bits.
#define FEAT_ERASE_SUSPEND (1u << 1)
#define FEAT_INSTANT_LOCK (1u << 5)
#define FEAT_SIMULT_OPS (1u << 9)

// Takes map and cfi from the scope it is used in, so each function that builds a command needs
// locals with exactly these names.
#define CMD(x) cfi_build_cmd((x), map, cfi)

// One protection-field record and one block-type record of the variable part.
#define INTELEXT_PROT_REC 10
#define INTELEXT_BLOCK_REC 8
// Bounds the growing copy in read_pri_intelext, whose size comes from count bytes read off the
// chip.
#define INTELEXT_MAX_SIZE 4096

static struct mtd_info *cfi_intelext_setup(struct mtd_info *mtd);
static void cfi_intelext_destroy(struct mtd_info *mtd);

static struct mtd_chip_driver cfi_intelext_chipdrv = {
	.probe = nullptr,
	.destroy = cfi_intelext_destroy,
	.module = THIS_MODULE,
	.name = "cfi_cmdset_0001",
	.list = {},
};

// Look the record up afresh instead of keeping it: cfi_intelext_partition_fixup replaces
// fldrv_priv with a larger one and frees the old.
static inline struct cfi_private *map_cfi(struct map_info *map) { return (struct cfi_private *)map->fldrv_priv; }
// Null when the chip was not set up in CFI mode, since only that path of cfi_cmdset_0001 stores
// the table. Code that can run in either case has to check.
static inline struct cfi_pri_intelext *cfi_extp(struct cfi_private *cfi)
{
	return (struct cfi_pri_intelext *)cfi->cmdset_priv;
}

/* ---- Chip arbitration ---- */

static void put_chip(struct map_info *map, struct flash_chip *chip, unsigned long adr);

// Makes one attempt to bring the chip into a state where mode may start. It is entered and left
// with chip->mutex held, but the mutex can be dropped in between, so -EAGAIN means that the state
// must be looked at again from the start. 0 means that the chip may be used, and -EIO that it is
// shut down or would not suspend.
static int chip_ready(struct map_info *map, struct flash_chip *chip, unsigned long adr, int mode)
{
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_pri_intelext *cfip = cfi_extp(cfi);
	unsigned long timeo = 1000000;
	struct bus_word status;

	// A sync has to wait for a suspended operation as well as a running one; oldstate differs from
	// FL_READY as long as an erase is suspended.
	if (mode == FL_SYNCING && chip->oldstate != FL_READY)
		goto sleep;

	switch (chip->state) {
	case FL_STATUS:
		status = map_read(map, adr);
		if (map_word_andequal(status, CMD(SR_READY), CMD(SR_READY)))
			return 0;
		// Another partition's program keeps the engine; this one reads.
		if (chip->priv && map_word_andequal(status, CMD(SR_PART_BUSY), CMD(SR_PART_BUSY)))
			return 0;
		mutex_unlock(&chip->mutex);
		cfi_udelay(1);
		mutex_lock(&chip->mutex);
		return -EAGAIN;

	case FL_READY:
	case FL_CFI_QUERY:
	case FL_JEDEC_QUERY:
		return 0;

	case FL_ERASING:
		// Only a read, a point or, where suspend_cmd_support has bit 0, a program may interrupt an
		// erase. Other modes, a second erase or a lock change among them, sleep until it is over.
		if (!cfip || !(cfip->feature_support & FEAT_ERASE_SUSPEND) ||
		    !(mode == FL_READY || mode == FL_POINT ||
		      (mode == FL_WRITING && (cfip->suspend_cmd_support & 1))))
			goto sleep;
		// Nothing to gain from suspending the block asked for.
		if ((adr & chip->in_progress_block_mask) == chip->in_progress_block_addr)
			goto sleep;
		// These parts cannot suspend an erase of their 32 KiB blocks.
		if (cfi->mfr == 0x0089 && cfi->id == 0x8963 && chip->in_progress_block_mask == ~(u32)(0x8000 - 1))
			goto sleep;

		map_write(map, CMD(0xb0), chip->in_progress_block_addr);
		map_write(map, CMD(0x70), chip->in_progress_block_addr);
		// oldstate is what put_chip later looks at to resume the erase. The changed state makes
		// the erasing task in wait_for_operation sleep instead of polling, and erase_suspended
		// tells it afterwards to restart its time count.
		chip->oldstate = FL_ERASING;
		chip->state = FL_ERASE_SUSPENDING;
		chip->erase_suspended = 1;
		for (;;) {
			status = map_read(map, chip->in_progress_block_addr);
			if (map_word_andequal(status, CMD(SR_READY), CMD(SR_READY)))
				break;
			// With a pause of a microsecond in each round, the count allows at least a second for
			// the suspend.
			if (!timeo--) {
				pr_err("%s: Chip not ready after erase suspended: status = 0x%lx\n", map->name,
				       cfi_merge_status(status, map, cfi));
				// Resumes the erase: oldstate says it was one.
				put_chip(map, chip, adr);
				return -EIO;
			}
			mutex_unlock(&chip->mutex);
			cfi_udelay(1);
			mutex_lock(&chip->mutex);
		}
		chip->state = FL_STATUS;
		return 0;

	case FL_SHUTDOWN:
		return -EIO;

	case FL_POINT:
		// A pointed chip is in array mode already, so plain reads may go on beside the mapping,
		// provided no erase is suspended under it. Everything else waits for the unpoint.
		if (mode == FL_READY && chip->oldstate == FL_READY)
			return 0;
		goto sleep;

	default:
	sleep:
		cfi_chip_sleep(chip);
		return -EAGAIN;
	}
}

// Takes the chip for mode, with chip->mutex held on entry and on return, even on error. On a
// partitioned chip, a program, erase or shutdown must first win the shared engine, if need be by
// suspending the erase of the partition that holds it. Reads, syncs and lock changes skip that
// part and go straight to chip_ready. The mutex may be dropped on the way, so what a caller knew
// about the chip before the call may no longer hold.
static int get_chip(struct map_info *map, struct flash_chip *chip, unsigned long adr, int mode)
{
	int ret;

retry:
	if (chip->priv &&
	    (mode == FL_WRITING || mode == FL_ERASING || mode == FL_OTP_WRITE || mode == FL_SHUTDOWN) &&
	    chip->state != FL_SYNCING) {
		// The partitions of one chip share its program/erase engine.
		struct flash_chip_shared *shared = (struct flash_chip_shared *)chip->priv;
		struct flash_chip *contender;

		mutex_lock(&shared->lock);
		contender = shared->writing;
		if (contender && contender != chip) {
			// Only tried while the shared lock is held, so the order of locks cannot invert.
			if (!mutex_trylock(&contender->mutex)) {
				mutex_unlock(&shared->lock);
				goto retry;
			}
			mutex_unlock(&shared->lock);
			// This partition's mutex is let go while the contender is made ready, because that can
			// sleep for as long as an operation lasts. Hence the state is looked at again once the
			// mutex is back, and a contender that was not ready sends the whole arbitration back
			// to retry.
			mutex_unlock(&chip->mutex);
			ret = chip_ready(map, contender, contender->start, mode);
			mutex_lock(&chip->mutex);

			if (ret == -EAGAIN) {
				mutex_unlock(&contender->mutex);
				goto retry;
			}
			if (ret) {
				mutex_unlock(&contender->mutex);
				return ret;
			}
			mutex_lock(&shared->lock);

			// A sync took this partition meanwhile: give the engine back.
			if (chip->state == FL_SYNCING) {
				put_chip(map, contender, contender->start);
				mutex_unlock(&contender->mutex);
				mutex_unlock(&shared->lock);
				goto retry;
			}
			mutex_unlock(&contender->mutex);
		}

		// A second erase waits until the suspended one is resumed and done.
		if (mode == FL_ERASING && shared->erasing && shared->erasing->oldstate == FL_ERASING) {
			mutex_unlock(&shared->lock);
			cfi_chip_sleep(chip);
			goto retry;
		}

		// From here other partitions see this one as the contender. erasing changes only for an
		// erase, so a program that suspended another partition's erase leaves the record of whom
		// to give the engine back to.
		shared->writing = chip;
		if (mode == FL_ERASING)
			shared->erasing = chip;
		mutex_unlock(&shared->lock);
	}

	do {
		ret = chip_ready(map, chip, adr, mode);
	} while (ret == -EAGAIN);
	return ret;
}

// Ends a use begun by get_chip: resumes an erase that was suspended for it, hands the shared
// engine back and wakes the waiters. The caller holds chip->mutex, which may be dropped and taken
// again inside. An example: partition B programs while the erase of A is suspended. B's call finds
// erasing set to A, makes A the writer again and calls put_chip for A; there oldstate is
// FL_ERASING, so neither shared branch applies and the switch resumes the erase.
static void put_chip(struct map_info *map, struct flash_chip *chip, unsigned long adr)
{
	struct cfi_private *cfi = map_cfi(map);

	(void)adr;
	if (chip->priv) {
		struct flash_chip_shared *shared = (struct flash_chip_shared *)chip->priv;

		mutex_lock(&shared->lock);
		if (shared->writing == chip && chip->oldstate == FL_READY) {
			// The engine goes back to the partition whose erase this one suspended.
			shared->writing = shared->erasing;
			if (shared->writing && shared->writing != chip) {
				struct flash_chip *loaner = shared->writing;

				// The loaner's mutex is taken before the shared lock is dropped, so that no other
				// task gets at the loaner first. This chip's mutex is released during the nested
				// call, which takes the shared lock itself.
				mutex_lock(&loaner->mutex);
				mutex_unlock(&shared->lock);
				mutex_unlock(&chip->mutex);
				put_chip(map, loaner, loaner->start);
				mutex_lock(&chip->mutex);
				mutex_unlock(&loaner->mutex);
				wake_up(&chip->wq);
				return;
			}
			// Reached when no other partition waits for the engine, for example after this
			// partition's own erase has finished.
			shared->erasing = nullptr;
			shared->writing = nullptr;
		} else if (shared->erasing == chip && shared->writing != chip) {
			// This partition's erase is suspended by the writer, which resumes it.
			mutex_unlock(&shared->lock);
			wake_up(&chip->wq);
			return;
		}
		mutex_unlock(&shared->lock);
	}

	switch (chip->oldstate) {
	case FL_ERASING:
		// Resume the erase, then return to status mode, because the erasing task polls the status
		// register. Setting state back to FL_ERASING is what lets that task leave its sleep in
		// wait_for_operation.
		map_write(map, CMD(0xd0), chip->in_progress_block_addr);
		map_write(map, CMD(0x70), chip->in_progress_block_addr);
		chip->oldstate = FL_READY;
		chip->state = FL_ERASING;
		break;
	case FL_READY:
	case FL_STATUS:
	case FL_JEDEC_QUERY:
		break;
	default:
		pr_err("%s: put_chip() called with oldstate %d!!\n", map->name, chip->oldstate);
	}
	wake_up_all(&chip->wq);
}

// Polls the status at cmd_adr until the operation in chip->state is done:
// 0, or -ETIME with the chip left in status mode.
static int wait_for_operation(struct map_info *map, struct flash_chip *chip, unsigned long cmd_adr,
			      unsigned long inval_adr, int inval_len, int chip_op_time, int chip_op_time_max)
{
	struct cfi_private *cfi = map_cfi(map);
	struct bus_word status, status_OK = CMD(SR_READY);
	enum flash_chip_state chip_state = chip->state;
	int timeo, reset_timeo, sleep_time;

	// The cached copy of the range is dropped because the operation changes the flash beneath it.
	// The mutex is free meanwhile, so another task may already have suspended the operation when
	// the loop starts; the state check there copes with that.
	mutex_unlock(&chip->mutex);
	if (inval_len)
		map_inval_cache(map, inval_adr, inval_len);
	mutex_lock(&chip->mutex);

	// Times are in microseconds. A caller without a maximum gets half a second, counted only while
	// the operation itself runs: sleeping through a suspend does not use it up.
	timeo = chip_op_time_max ? chip_op_time_max : 500000;
	reset_timeo = timeo;
	sleep_time = chip_op_time / 2;

	for (;;) {
		if (chip->state != chip_state) {
			// Suspended by another task: wait until it gives the chip back.
			cfi_chip_sleep(chip);
			continue;
		}

		status = map_read(map, cmd_adr);
		if (map_word_andequal(status, status_OK, status_OK))
			break;

		// A suspend ate into the erase's time: start counting again.
		if (chip->erase_suspended && chip_state == FL_ERASING) {
			timeo = reset_timeo;
			chip->erase_suspended = 0;
		}
		// Large sleeps overshoot the count, so anything at or below zero is the end.
		if (timeo <= 0) {
			map_write(map, CMD(0x70), cmd_adr);
			chip->state = FL_STATUS;
			return -ETIME;
		}

		mutex_unlock(&chip->mutex);
		// The first sleep is half the typical time, and later ones are one tick. With HZ at 100
		// and a typical erase of 2000000, it sleeps 1000 ms once and then 10 ms at a time.
		// Operations whose half time is under a tick are polled every microsecond instead.
		if (sleep_time >= 1000000 / HZ) {
			msleep((unsigned int)sleep_time / 1000);
			timeo -= sleep_time;
			sleep_time = 1000000 / HZ;
		} else {
			udelay(1);
			cond_resched();
			timeo--;
		}
		mutex_lock(&chip->mutex);
	}

	chip->state = FL_STATUS;
	return 0;
}

/* ---- Read ---- */

// The chip taken for reading (mode READY or POINT) and in array mode: 0 or an error.
static int get_chip_array(struct map_info *map, struct flash_chip *chip, unsigned long cmd_addr, int mode)
{
	struct cfi_private *cfi = map_cfi(map);
	int ret = get_chip(map, chip, cmd_addr, mode);

	// Any other state may leave status or identification data on the bus, so the read-array
	// command goes out first. FL_POINT and FL_READY already imply array mode.
	if (!ret && chip->state != FL_POINT && chip->state != FL_READY) {
		map_write(map, CMD(0xff), cmd_addr);
		chip->state = FL_READY;
	}
	return ret;
}

static int cfi_intelext_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	return cfi_read_chips(mtd, from, len, retlen, buf, 0xff, get_chip, put_chip);
}

/* ---- Status errors after a program ---- */

// The error of a finished program's status, the chip cleared for the next command.
static int program_status_error(struct map_info *map, unsigned long adr, const char *what)
{
	struct cfi_private *cfi = map_cfi(map);
	struct bus_word status = map_read(map, adr);
	unsigned long chipstatus;

	// The read gives the status only because wait_for_operation leaves the chip in status mode.
	// The lock bit is tested first, as it explains the other bits: 0x92 has both the program and
	// the lock bit set and yields -EROFS, not -EINVAL.
	if (!map_word_bitsset(status, CMD(SR_PROG_ERR | SR_VPP_LOW | SR_LOCKED)))
		return 0;
	chipstatus = cfi_merge_status(status, map, cfi);
	map_write(map, CMD(0x50), adr);
	map_write(map, CMD(0x70), adr);
	if (chipstatus & SR_LOCKED)
		return -EROFS;
	if (chipstatus & SR_VPP_LOW) {
		pr_err("%s: %s error (bad VPP)\n", map->name, what);
		return -EIO;
	}
	pr_err("%s: %s error (status 0x%lx)\n", map->name, what, chipstatus);
	return -EINVAL;
}

/* ---- Word programming ---- */

static int do_write_oneword(struct map_info *map, struct flash_chip *chip, unsigned long adr, struct bus_word datum,
			    int mode)
{
	struct cfi_private *cfi = map_cfi(map);
	struct bus_word write_cmd;
	int ret;

	// Callers pass an address within the chip. From here on it is relative to the map, which is
	// what map_read and map_write take.
	adr += chip->start;
	switch (mode) {
	case FL_WRITING:
		write_cmd = cfi->cfiq->primary_id == P_ID_INTEL_PERF ? CMD(0x41) : CMD(0x40);
		break;
	case FL_OTP_WRITE:
		write_cmd = CMD(0xc0);
		break;
	default:
		return -EINVAL;
	}

	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, mode);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}

	// The programming voltage is on only while the chip is held, and both outcomes below reach the
	// line that turns it off.
	map_set_vpp(map, 1);
	map_write(map, write_cmd, adr);
	map_write(map, datum, adr);
	chip->state = (enum flash_chip_state)mode;

	ret = wait_for_operation(map, chip, adr, adr, map->bankwidth, chip->word_write_time,
				 chip->word_write_time_max);
	if (ret)
		pr_err("%s: word write error (status timeout)\n", map->name);
	else
		ret = program_status_error(map, adr, "word write");

	map_set_vpp(map, 0);
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

// Programs one bus word at a time. With a bank width of 2, an offset of 5 and 4 bytes, it writes
// one byte in the word at 4, two at 6 and one at 8. *retlen grows after each good word, so after
// an error it tells how far the write came. Running past the last chip ends with 0 and a short
// count.
static int cfi_intelext_write_words(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	int bw = map->bankwidth;
	int chipnum = (int)(to >> cfi->chipshift);
	unsigned long ofs = (unsigned long)(to - ((loff_t)chipnum << cfi->chipshift));
	int ret;

	// Partial words are padded with 0xFF: programming a one bit changes nothing.
	while (len) {
		int gap = (int)(ofs & (unsigned long)(bw - 1));
		int n = (int)min_t(size_t, len, (size_t)(bw - gap));
		struct bus_word datum = map_word_load_partial(map, map_word_ff(map), buf, gap, n);

		ret = do_write_oneword(map, &cfi->chips[chipnum], ofs - (unsigned long)gap, datum, FL_WRITING);
		if (ret)
			return ret;
		ofs += (unsigned long)n;
		buf += n;
		*retlen += (size_t)n;
		len -= (size_t)n;

		if (ofs >> cfi->chipshift) {
			chipnum++;
			ofs = 0;
			if (chipnum == cfi->numchips)
				return 0;
		}
	}
	return 0;
}

/* ---- Buffer programming ---- */

// Parts whose buffer command goes to the address itself, not the buffer's start.
static bool cfi_is_lh28f640bf(const struct cfi_private *cfi)
{
	return cfi->mfr == 0x00b0 && cfi->id >= 0x00b0 && cfi->id <= 0x00b3;
}

// A cursor over the segments of a vector write.
struct kvec_cursor {
	const struct kvec *vec;
	size_t seek;
};

// Hands out the next byte and steps over used-up and empty segments. It does not know where the
// vector ends, so the caller must not ask for more bytes than the segments hold;
// cfi_intelext_writev keeps to their total.
static u8 kvec_cursor_next(struct kvec_cursor *c)
{
	while (c->seek >= c->vec->iov_len) {
		c->vec++;
		c->seek = 0;
	}
	return ((const u8 *)c->vec->iov_base)[c->seek++];
}

// Programs len bytes, which must lie within one write buffer, and draws them from the cursor. The
// sequence is fixed: buffer command, wait until the chip grants a buffer, word count less one, the
// data, then the confirm that starts programming. Each exit after get_chip goes through out, so
// the voltage and the chip are given back.
static int do_write_buffer(struct map_info *map, struct flash_chip *chip, unsigned long adr,
			   struct kvec_cursor *cursor, int len)
{
	struct cfi_private *cfi = map_cfi(map);
	unsigned long wbufsize = (unsigned long)cfi->interleave << cfi->cfiq->max_buf_write_size;
	unsigned long bw = (unsigned long)map->bankwidth;
	struct bus_word status, write_cmd;
	unsigned long cmd_adr, initial_adr, first_word, last_word, words;
	int ret;

	adr += chip->start;
	initial_adr = adr;
	cmd_adr = cfi_is_lh28f640bf(cfi) ? adr : adr & ~(wbufsize - 1);
	write_cmd = cfi->cfiq->primary_id == P_ID_INTEL_PERF ? CMD(0xe9) : CMD(0xe8);

	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, cmd_adr, FL_WRITING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}

	map_set_vpp(map, 1);
	if (chip->state != FL_STATUS) {
		map_write(map, CMD(0x70), cmd_adr);
		chip->state = FL_STATUS;
	}
	status = map_read(map, cmd_adr);
	// Error bits stay set until they are cleared, so ones left from an earlier operation would be
	// taken for a failure of this write.
	if (map_word_bitsset(status, CMD(SR_ERASE_ERR | SR_PROG_ERR))) {
		pr_warn("SR.4 or SR.5 bits set in buffer write (status %lx). Clearing.\n",
			cfi_merge_status(status, map, cfi));
		map_write(map, CMD(0x50), cmd_adr);
		map_write(map, CMD(0x70), cmd_adr);
	}

	// This state is not one chip_ready can suspend, so other tasks sleep until the buffer has been
	// filled and programmed. Nothing has changed in the array yet, hence no range to invalidate.
	chip->state = FL_WRITING_TO_BUFFER;
	map_write(map, write_cmd, cmd_adr);
	ret = wait_for_operation(map, chip, cmd_adr, 0, 0, 0, 0);
	if (ret) {
		struct bus_word xstatus = map_read(map, cmd_adr);

		map_write(map, CMD(0x70), cmd_adr);
		chip->state = FL_STATUS;
		status = map_read(map, cmd_adr);
		map_write(map, CMD(0x50), cmd_adr);
		map_write(map, CMD(0x70), cmd_adr);
		pr_err("%s: Chip not ready for buffer write. Xstatus = %lx, status = %lx\n", map->name,
		       cfi_merge_status(xstatus, map, cfi), cfi_merge_status(status, map, cfi));
		goto out;
	}

	// Whole bus words from the one holding the first byte to the one holding the last.
	first_word = adr & ~(bw - 1);
	// With a bank width of 2, address 0x1003 and 6 bytes, the words run from 0x1002 to 0x1008.
	// That makes 4 words, and the count sent is 3. The first byte of the first word and the last
	// byte of the last stay 0xFF.
	last_word = (adr + (unsigned long)len - 1) & ~(bw - 1);
	words = (last_word - first_word) / bw + 1;
	map_write(map, CMD((u32)(words - 1)), cmd_adr);
	for (unsigned long w = first_word; w <= last_word; w += bw) {
		struct bus_word datum = map_word_ff(map);

		for (unsigned long k = 0; k < bw; k++) {
			if (w + k >= adr && w + k < adr + (unsigned long)len) {
				u8 b = kvec_cursor_next(cursor);
				datum = map_word_load_partial(map, datum, &b, (int)k, 1);
			}
		}
		map_write(map, datum, w);
	}

	// The confirm command: only now does the chip program what the buffer holds. The wait below
	// therefore names the written range for invalidation and uses the buffer times.
	map_write(map, CMD(0xd0), cmd_adr);
	chip->state = FL_WRITING;
	ret = wait_for_operation(map, chip, cmd_adr, initial_adr, len, chip->buffer_write_time,
				 chip->buffer_write_time_max);
	if (ret) {
		map_write(map, CMD(0x70), cmd_adr);
		chip->state = FL_STATUS;
		pr_err("%s: buffer write error (status timeout)\n", map->name);
		goto out;
	}
	ret = program_status_error(map, cmd_adr, "buffer write");

out:
	map_set_vpp(map, 0);
	put_chip(map, chip, cmd_adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

// Cuts the data at write-buffer boundaries, whatever the segments look like. With a 32-byte
// buffer, an offset of 20 and 100 bytes, the pieces are 12, 32, 32 and 24. The one cursor carries
// the position from piece to piece. *retlen counts only pieces that succeeded.
static int cfi_intelext_writev(struct mtd_info *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
			       size_t *retlen)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	unsigned long wbufsize = (unsigned long)cfi->interleave << cfi->cfiq->max_buf_write_size;
	struct kvec_cursor cursor = {vecs, 0};
	size_t len = 0;
	int chipnum, ret;
	unsigned long ofs;

	for (unsigned long i = 0; i < count; i++)
		len += vecs[i].iov_len;
	if (!len)
		return 0;

	chipnum = (int)(to >> cfi->chipshift);
	ofs = (unsigned long)(to - ((loff_t)chipnum << cfi->chipshift));
	do {
		// A piece never crosses a write buffer, and so never a chip.
		size_t size = min_t(size_t, wbufsize - (ofs & (wbufsize - 1)), len);

		ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, &cursor, (int)size);
		if (ret)
			return ret;
		ofs += size;
		*retlen += size;
		len -= size;

		if (ofs >> cfi->chipshift) {
			chipnum++;
			ofs = 0;
			if (chipnum == cfi->numchips)
				return 0;
		}
		cond_resched();
	} while (len);
	return 0;
}

static int cfi_intelext_write_buffers(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct kvec vec = {(void *)buf, len};

	return cfi_intelext_writev(mtd, &vec, 1, to, retlen);
}

/* ---- Erase ---- */

static int do_erase_oneblock(struct map_info *map, struct flash_chip *chip, unsigned long adr, int len, void *)
{
	struct cfi_private *cfi = map_cfi(map);
	struct bus_word status;
	unsigned long chipstatus;
	// Allows three further attempts after the first, and only for a plain erase error.
	int retries = 3;
	int ret;

	adr += chip->start;
retry:
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, FL_ERASING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}

	map_set_vpp(map, 1);
	// Clears old status bits, which would otherwise be read as errors of this erase, before the
	// set-up and confirm commands.
	map_write(map, CMD(0x50), adr);
	map_write(map, CMD(0x20), adr);
	map_write(map, CMD(0xd0), adr);
	chip->state = FL_ERASING;
	chip->erase_suspended = 0;
	// chip_ready uses the pair to tell whether an address lies in the block being erased. A block
	// of 0x20000 bytes at 0x40000 gives the mask 0xfffe0000, and 0x45678 then falls inside it.
	// This works because len is a power of two and the block is aligned to it.
	chip->in_progress_block_addr = (u32)adr;
	chip->in_progress_block_mask = ~(u32)(len - 1);

	ret = wait_for_operation(map, chip, adr, adr, len, chip->erase_time, chip->erase_time_max);
	if (ret) {
		map_write(map, CMD(0x70), adr);
		chip->state = FL_STATUS;
		pr_err("%s: block erase error: (status timeout)\n", map->name);
		goto out;
	}

	map_write(map, CMD(0x70), adr);
	chip->state = FL_STATUS;
	status = map_read(map, adr);
	// 0x3a is the erase, program, voltage and lock bits together.
	if (map_word_bitsset(status, CMD(0x3a))) {
		chipstatus = cfi_merge_status(status, map, cfi);
		map_write(map, CMD(0x50), adr);
		map_write(map, CMD(0x70), adr);

		// Erase and program error together mean a rejected command sequence, so this has to be
		// tested before the erase bit alone, which would lead to a retry.
		if ((chipstatus & 0x30) == 0x30) {
			pr_err("%s: block erase error: (bad command sequence, status 0x%lx)\n", map->name, chipstatus);
			ret = -EINVAL;
		} else if (chipstatus & SR_LOCKED) {
			ret = -EROFS;
		} else if (chipstatus & SR_VPP_LOW) {
			pr_err("%s: block erase error: (bad VPP)\n", map->name);
			ret = -EIO;
		} else if ((chipstatus & SR_ERASE_ERR) && retries--) {
			pr_debug("block erase failed at 0x%08lx: status 0x%lx. Retrying...\n", adr, chipstatus);
			// The chip is given up fully before a retry, so other tasks get a turn and get_chip
			// arbitrates for the engine again.
			map_set_vpp(map, 0);
			put_chip(map, chip, adr);
			mutex_unlock(&chip->mutex);
			goto retry;
		} else {
			pr_err("%s: block erase failed at 0x%08lx (status 0x%lx)\n", map->name, adr, chipstatus);
			ret = -EIO;
		}
	}

out:
	map_set_vpp(map, 0);
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

static int cfi_intelext_erase_varsize(struct mtd_info *mtd, struct erase_info *instr)
{
	return cfi_varsize_frob(mtd, do_erase_oneblock, (loff_t)instr->addr, (size_t)instr->len, nullptr);
}

/* ---- Sync ---- */

static void cfi_intelext_sync(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	int i, ret = 0;

	for (i = 0; !ret && i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		// Waits until nothing runs or is suspended on the chip, then parks it in FL_SYNCING so
		// that no new operation starts while the remaining chips are drained. The earlier state is
		// kept in oldstate for the restore.
		ret = get_chip(map, chip, chip->start, FL_SYNCING);
		if (!ret) {
			chip->oldstate = chip->state;
			chip->state = FL_SYNCING;
		}
		mutex_unlock(&chip->mutex);
	}

	// i is one past the last chip tried, whether or not that chip could be taken.
	cfi_restore_chips(cfi, i, FL_SYNCING);
}

/* ---- Locks ---- */

// The block's lock byte in identification mode (left there; the next read leaves it).
static int do_getlockstatus_oneblock(struct map_info *map, struct flash_chip *chip, unsigned long adr, int, void *)
{
	struct cfi_private *cfi = map_cfi(map);
	u32 ofs_factor = cfi_interleave_ofs(cfi);
	int status, ret;

	adr += chip->start;
	mutex_lock(&chip->mutex);
	// In identification mode the lock byte is at the third query position of the block, hence
	// twice the interleave step. An error from get_chip is returned in the same int as the lock
	// byte, so callers that only test for nonzero take it for a locked block.
	ret = get_chip(map, chip, adr + 2 * ofs_factor, FL_READY);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}
	map_write(map, CMD(0x90), adr + 2 * ofs_factor);
	chip->state = FL_JEDEC_QUERY;
	status = cfi_read_query(map, (u32)(adr + 2 * ofs_factor));
	put_chip(map, chip, adr + 2 * ofs_factor);
	mutex_unlock(&chip->mutex);
	return status;
}

// The chip-relative address back from an absolute one, as the frob walk passes it.
static int getlockstatus_abs(struct map_info *map, struct flash_chip *chip, unsigned long abs_adr)
{
	return do_getlockstatus_oneblock(map, chip, abs_adr - chip->start, 0, nullptr);
}

// Tags for the thunk argument of the walk; they are compared and not dereferenced.
#define DO_XXLOCK_ONEBLOCK_LOCK ((void *)1)
#define DO_XXLOCK_ONEBLOCK_UNLOCK ((void *)2)

static int do_xxlock_oneblock(struct map_info *map, struct flash_chip *chip, unsigned long adr, int, void *thunk)
{
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_pri_intelext *extp = cfi_extp(cfi);
	int mdelay, max_delay;
	int ret;

	adr += chip->start;
	mutex_lock(&chip->mutex);
	ret = get_chip(map, chip, adr, FL_LOCKING);
	if (ret) {
		mutex_unlock(&chip->mutex);
		return ret;
	}

	map_set_vpp(map, 1);
	// Set-up command, followed by the one that selects the action. Any thunk other than the lock
	// tag unlocks.
	map_write(map, CMD(0x60), adr);
	if (thunk == DO_XXLOCK_ONEBLOCK_LOCK) {
		map_write(map, CMD(0x01), adr);
		chip->state = FL_LOCKING;
	} else {
		map_write(map, CMD(0xd0), adr);
		chip->state = FL_UNLOCKING;
	}

	// Chips with instant locking need no wait beyond the first poll.
	mdelay = (!extp || !(extp->feature_support & FEAT_INSTANT_LOCK)) ? 1500 : 0;
	// Both values are microseconds, as wait_for_operation expects. Zero for both selects its
	// polling without long sleeps and its own limit of half a second, not an immediate timeout.
	max_delay = mdelay ? 1500000 : 0;
	ret = wait_for_operation(map, chip, adr, 0, 0, mdelay, max_delay);
	if (ret) {
		map_write(map, CMD(0x70), adr);
		chip->state = FL_STATUS;
		pr_err("%s: block unlock error: (status timeout)\n", map->name);
	}

	map_set_vpp(map, 0);
	put_chip(map, chip, adr);
	mutex_unlock(&chip->mutex);
	return ret;
}

static int cfi_intelext_lock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, (size_t)len, DO_XXLOCK_ONEBLOCK_LOCK);
}

static int cfi_intelext_unlock(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, (size_t)len, DO_XXLOCK_ONEBLOCK_UNLOCK);
}

// Any nonzero result of the walk counts as locked, an error code included.
static int cfi_intelext_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len)
{
	return cfi_varsize_frob(mtd, do_getlockstatus_oneblock, ofs, (size_t)len, nullptr) ? 1 : 0;
}

/* ---- Direct mapping ---- */

static int do_point_onechip(struct map_info *map, struct flash_chip *chip, loff_t adr, size_t)
{
	unsigned long cmd_addr;
	int ret;

	adr += chip->start;
	cmd_addr = (unsigned long)adr & ~(unsigned long)(map->bankwidth - 1);

	mutex_lock(&chip->mutex);
	ret = get_chip_array(map, chip, cmd_addr, FL_POINT);
	if (!ret) {
		// The state stays FL_POINT after the mutex is released, which keeps programs and erases
		// off the chip for as long as the caller uses the mapping. The chip is not put here: an
		// erase suspended for the mapping resumes at the unpoint.
		chip->state = FL_POINT;
		chip->ref_point_counter++;
	}
	mutex_unlock(&chip->mutex);
	return ret;
}

// Maps as many chips as lie one after another and reports the length in *retlen. It returns 0 even
// when a later chip is not adjacent or cannot be taken, so the caller must compare *retlen with
// what it asked for and unpoint only that much.
static int cfi_intelext_point(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
			      resource_size_t *phys)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	unsigned long ofs, last_end = 0;
	int chipnum, ret;

	if (!map->virt)
		return -EINVAL;

	chipnum = (int)(from >> cfi->chipshift);
	ofs = (unsigned long)(from - ((loff_t)chipnum << cfi->chipshift));
	*virt = (u8 *)map->virt + cfi->chips[chipnum].start + ofs;
	if (phys)
		*phys = map->phys + cfi->chips[chipnum].start + ofs;

	while (len) {
		unsigned long thislen;

		if (chipnum >= cfi->numchips)
			break;
		// Only chips that follow one another are one mapping.
		if (!last_end)
			last_end = cfi->chips[chipnum].start;
		else if (cfi->chips[chipnum].start != last_end)
			break;

		thislen = cfi_chip_piece(cfi, ofs, len);
		ret = do_point_onechip(map, &cfi->chips[chipnum], (loff_t)ofs, thislen);
		if (ret)
			break;
		*retlen += thislen;
		len -= thislen;
		ofs = 0;
		// Where the next chip has to start for the mapping to go on. With chips of 0x800000 bytes,
		// a first chip at 0 requires the second at 0x800000.
		last_end += 1UL << cfi->chipshift;
		chipnum++;
	}
	return 0;
}

// Walks the same pieces as the point did and drops one reference on each chip. Only the last
// reference returns a chip to FL_READY. A chip that is not pointed ends the walk with -EINVAL.
static int cfi_intelext_unpoint(struct mtd_info *mtd, loff_t from, size_t len)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	int chipnum = (int)(from >> cfi->chipshift);
	unsigned long ofs = (unsigned long)(from - ((loff_t)chipnum << cfi->chipshift));
	int err = 0;

	while (len && !err) {
		struct flash_chip *chip;
		unsigned long thislen;

		if (chipnum >= cfi->numchips)
			break;
		chip = &cfi->chips[chipnum];
		thislen = cfi_chip_piece(cfi, ofs, len);

		mutex_lock(&chip->mutex);
		if (chip->state == FL_POINT) {
			chip->ref_point_counter--;
			if (chip->ref_point_counter == 0)
				chip->state = FL_READY;
		} else {
			pr_err("%s: Error: unpoint called on non pointed region\n", map->name);
			err = -EINVAL;
		}
		// Resumes an erase that the point had suspended, and wakes tasks that slept because of the
		// mapping.
		put_chip(map, chip, chip->start);
		mutex_unlock(&chip->mutex);

		len -= thislen;
		ofs = 0;
		chipnum++;
	}
	return err;
}

/* ---- Power management ---- */

static void cfi_intelext_save_locks(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);

	for (int i = 0; i < mtd->numeraseregions; i++) {
		struct mtd_erase_region_info *region = &mtd->eraseregions[i];

		// A region without a lock map takes no part in saving or restoring.
		if (!region->lockmap)
			continue;
		for (u32 block = 0; block < region->numblocks; block++) {
			u64 adr = region->offset + (u64)block * region->erasesize;
			int chipnum = (int)(adr >> cfi->chipshift);
			struct flash_chip *chip = &cfi->chips[chipnum];

			// A set bit means locked. A failed status read is nonzero too, so such a block is
			// recorded as locked and the restore leaves it alone.
			if (getlockstatus_abs(map, chip, (unsigned long)adr))
				set_bit(block, region->lockmap);
			else
				clear_bit(block, region->lockmap);
		}
	}
}

// Unlocks the blocks whose bit is clear and leaves the others as the power-up left them. A failed
// unlock does not stop the rest.
static void cfi_intelext_restore_locks(struct mtd_info *mtd)
{
	for (int i = 0; i < mtd->numeraseregions; i++) {
		struct mtd_erase_region_info *region = &mtd->eraseregions[i];

		if (!region->lockmap)
			continue;
		for (u32 block = 0; block < region->numblocks; block++) {
			if (test_bit(block, region->lockmap))
				continue;
			(void)cfi_intelext_unlock(mtd, (loff_t)(region->offset + (u64)block * region->erasesize),
						  region->erasesize);
		}
	}
}

// Saving and restoring pays only where blocks come up locked and can be unlocked at once. The flag
// is set by the fix-ups, and the table may be absent.
static bool cfi_intelext_keeps_locks(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_pri_intelext *extp = cfi_extp(map_cfi(map));

	return (mtd->flags & MTD_FLAG_POWERUP_LOCK) && extp && (extp->feature_support & FEAT_INSTANT_LOCK);
}

// Suspends either all chips or none. The locks are saved first, because reading them needs chips
// that get_chip can still take. A chip that is busy, or that holds a suspended operation, refuses
// with -EAGAIN, and the chips already suspended are then restored.
static int cfi_intelext_suspend(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	int i, ret = 0;

	if (cfi_intelext_keeps_locks(mtd))
		cfi_intelext_save_locks(mtd);

	for (i = 0; !ret && i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		switch (chip->state) {
		case FL_READY:
		case FL_STATUS:
		case FL_CFI_QUERY:
		case FL_JEDEC_QUERY:
			if (chip->oldstate == FL_READY) {
				// Array mode, so that a boot loader finds code after a reset.
				map_write(map, CMD(0xff), cfi->chips[i].start);
				chip->oldstate = chip->state;
				chip->state = FL_PM_SUSPENDED;
			} else {
				pr_notice("Flash device refused suspend due to pending operation (oldstate %d)\n",
					  chip->oldstate);
				ret = -EAGAIN;
			}
			break;
		case FL_PM_SUSPENDED:
			break;
		default:
			pr_notice("Flash device refused suspend due to active operation (state %d)\n", chip->state);
			ret = -EAGAIN;
			break;
		}
		mutex_unlock(&chip->mutex);
	}

	if (ret)
		cfi_restore_chips(cfi, i, FL_PM_SUSPENDED);
	return ret;
}

static void fixup_lh28f640bf(struct mtd_info *mtd);

// Brings each suspended chip back to array mode with nothing pending and wakes its waiters. Locks
// are restored only after the loop: unlocking goes through get_chip, which would sleep on a chip
// still marked FL_PM_SUSPENDED.
static void cfi_intelext_resume(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);

	for (int i = 0; i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];

		mutex_lock(&chip->mutex);
		if (chip->state == FL_PM_SUSPENDED) {
			if (cfi_is_lh28f640bf(cfi))
				fixup_lh28f640bf(mtd);
			map_write(map, CMD(0xff), cfi->chips[i].start);
			chip->oldstate = chip->state = FL_READY;
			wake_up(&chip->wq);
		}
		mutex_unlock(&chip->mutex);
	}

	if (cfi_intelext_keeps_locks(mtd))
		cfi_intelext_restore_locks(mtd);
}

// Every chip to array mode and out of use: the machine is going down.
static int cfi_intelext_reset(struct mtd_info *mtd)
{
	cfi_shutdown_chips((struct map_info *)mtd->priv, 0xff, get_chip, put_chip);
	return 0;
}

static int cfi_intelext_reboot(struct notifier_block *nb, unsigned long, void *)
{
	struct mtd_info *mtd = container_of(nb, struct mtd_info, reboot_notifier);

	cfi_intelext_reset(mtd);
	return NOTIFY_DONE;
}

// The lock maps hang off the region array, so they go first. A failed set-up comes here too,
// possibly before there is an array.
static void cfi_intelext_free_regions(struct mtd_info *mtd)
{
	if (mtd->eraseregions)
		for (int i = 0; i < mtd->numeraseregions; i++)
			kfree(mtd->eraseregions[i].lockmap);
	kfree(mtd->eraseregions);
	mtd->eraseregions = nullptr;
}

// The chips are shut down before anything is freed, so that no operation still uses the records.
// The shared engine records of all chips are one allocation, and the first partition's priv points
// to its start. The mtd itself is not freed here.
static void cfi_intelext_destroy(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);

	cfi_intelext_reset(mtd);
	unregister_reboot_notifier(&mtd->reboot_notifier);
	kfree(cfi->cmdset_priv);
	kfree(cfi->cfiq);
	kfree(cfi->chips[0].priv);
	kfree(cfi);
	map->fldrv_priv = nullptr;
	cfi_intelext_free_regions(mtd);
}

/* ---- Fix-ups ---- */

static void fixup_convert_atmel_pri(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_pri_intelext *extp = cfi_extp(cfi);
	// These tables hold a feature byte at offset 5 where the Intel layout starts its own fields.
	// The byte is saved, everything from there on is cleared, and its bits are moved to the Intel
	// positions: 0x0a, for example, becomes bits 1 and 9, erase suspend and simultaneous
	// operations.
	u8 features = ((u8 *)extp)[5];
	u32 fs = 0;

	pr_err("atmel Features: %02x\n", features);
	memset((u8 *)extp + 5, 0, sizeof(*extp) - 5);
	if (features & 0x01)
		fs |= 1u << 0;
	if (features & 0x02)
		fs |= 1u << 1;
	if (features & 0x04)
		fs |= 1u << 2;
	if (features & 0x08)
		fs |= 1u << 9;
	if (features & 0x20)
		fs |= 1u << 7;
	if (features & 0x40)
		fs |= 1u << 4;
	if (features & 0x80)
		fs |= 1u << 6;
	extp->feature_support = fs;
	// A zero typical time keeps fixup_use_write_buffers, which comes later in the table, from
	// choosing buffer writes.
	cfi->cfiq->buf_write_timeout_typ = 0;
	cfi->cfiq->buf_write_timeout_max = 0;
}

static void fixup_at49bv640dx_lock(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_pri_intelext *extp = cfi_extp(map_cfi(map));

	extp->feature_support |= FEAT_INSTANT_LOCK;
	mtd->flags |= MTD_FLAG_POWERUP_LOCK;
}

// A typical buffer time of zero means no usable buffer, and the word-by-word write installed by
// cfi_cmdset_0001 stays in place.
static void fixup_use_write_buffers(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);

	if (cfi->cfiq->buf_write_timeout_typ) {
		pr_info("Using buffer write method\n");
		mtd->write = cfi_intelext_write_buffers;
		mtd->writev = cfi_intelext_writev;
	}
}

static void fixup_st_m28w320ct(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);

	cfi->cfiq->buf_write_timeout_typ = 0;
	cfi->cfiq->buf_write_timeout_max = 0;
}

// The low half of a region entry is the number of blocks less one, so 0x3e stands for 63 blocks.
// The upper half, the block size, is kept.
static void fixup_st_m28w320cb(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);

	// The query reports the wrong number of blocks in the second region.
	cfi->cfiq->erase_region_info[1] = (cfi->cfiq->erase_region_info[1] & 0xffff0000u) | 0x003e;
}

static void fixup_unlock_powerup_lock(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_pri_intelext *extp = cfi_extp(map_cfi(map));

	if (extp->feature_support & FEAT_INSTANT_LOCK) {
		pr_info("Using auto-unlock on power-up/resume\n");
		mtd->flags |= MTD_FLAG_POWERUP_LOCK;
	}
}

// One partition of four planes: the parts' default configuration reads wrongly.
static void fixup_lh28f640bf(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_pri_intelext *extp = cfi_extp(cfi);

	// Clearing the simultaneous-operation bit makes cfi_intelext_partition_fixup leave the chip
	// whole, in line with the single partition configured here. Resume repeats the register write,
	// since the setting does not outlast a power loss.
	if (cfi_is_lh28f640bf(cfi)) {
		pr_info("Reset Partition Config. Register: 1 Partition of 4 planes\n");
		map_write(map, CMD(0x60), 0);
		map_write(map, CMD(0x04), 0);
		pr_info("cfi_cmdset_0001: Simultaneous Operations disabled\n");
		if (extp)
			extp->feature_support &= ~FEAT_SIMULT_OPS;
	}
}

static void fixup_use_point(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;

	if (!mtd->point && map->phys != MAP_NO_PHYS) {
		mtd->point = cfi_intelext_point;
		mtd->unpoint = cfi_intelext_unpoint;
	}
}

// The order counts. The conversion for 0x001f rebuilds feature_support from nothing, so it stands
// before the entries that add the lock bit to it, and before the choice of buffer writes, which
// looks at the times it clears.
static const struct cfi_fixup_entry cfi_fixup_table[] = {
	{0x001f, CFI_ID_ANY, fixup_convert_atmel_pri},
	{0x001f, 0x02de, fixup_at49bv640dx_lock},
	{0x001f, 0x02db, fixup_at49bv640dx_lock},
	{CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
	{0x0020, 0x00ba, fixup_st_m28w320ct},
	{0x0020, 0x00bb, fixup_st_m28w320cb},
	{0x0089, CFI_ID_ANY, fixup_unlock_powerup_lock},
	{0x00b0, CFI_ID_ANY, fixup_unlock_powerup_lock},
	{0x00b0, CFI_ID_ANY, fixup_lh28f640bf},
	{0, 0, nullptr},
};

static const struct cfi_fixup_entry fixup_table[] = {
	{CFI_MFR_ANY, CFI_ID_ANY, fixup_use_point},
	{0, 0, nullptr},
};

/* ---- The extended query table ---- */

// Where the parts of the variable part start, in bytes after the fixed 19.
struct intelext_layout {
	unsigned int parts;      // the partition-region count byte (version 1.3 on)
	unsigned int regions;    // the first partition-region record
	unsigned int prog;       // the programming-region record (version 1.4 on)
	unsigned int size;       // bytes of the variable part
};

// Little-endian fields of the table, in place, to processor order.
static void le16_to_cpu_at(u8 *p)
{
	u16 v = get_unaligned_le16(p);
	memcpy(p, &v, 2);
}

static void le32_to_cpu_at(u8 *p)
{
	// Fields follow variable-length records and may be unaligned, hence the copy. Convert each
	// field once per copy: on a big-endian machine a second pass would swap it back.
	u32 v = get_unaligned_le32(p);
	memcpy(p, &v, 4);
}

// Walks the variable part of a copy of have bytes: 0 with the layout, or
// the copy size needed to read further. Converts the fields it passes when asked.
static unsigned int intelext_walk(struct cfi_pri_intelext *extp, unsigned int have, struct intelext_layout *lay,
				  bool convert)
{
	// extra is the offset behind the fixed part. Each count is read only once it is known to be in
	// the copy; otherwise the size reaching it is returned, and the caller reads again. With two
	// protection fields and version 1.1, 19 bytes lead to a request for 31. If the burst count
	// there is 3, the next request is for 34, which completes the table.
	unsigned int extra = 0, fixed = sizeof(*extp);
	u8 minor = extp->minor_version;

	// Protection fields after the first.
	if (extp->num_protection_fields > 1) {
		for (unsigned int i = 0; i + 1 < extp->num_protection_fields; i++, extra += INTELEXT_PROT_REC) {
			u8 *rec = extp->extra + extra;

			// A record not fully in the copy is only counted. The walk then ends by asking for
			// more, and this copy is thrown away.
			if (!convert || fixed + extra + INTELEXT_PROT_REC > have)
				continue;
			le32_to_cpu_at(rec);
			le16_to_cpu_at(rec + 4);
			le16_to_cpu_at(rec + 7);
		}
	}

	if (minor >= '1') {
		// Burst-read information: its second byte counts the bytes after it.
		extra += 2;
		if (fixed + extra > have)
			return fixed + extra;
		extra += extp->extra[extra - 1];
	}

	lay->parts = lay->regions = extra;
	if (minor >= '3') {
		unsigned int nb_parts;

		extra += 1;
		if (fixed + extra > have)
			return fixed + extra;
		nb_parts = extp->extra[extra - 1];
		// The size of a partition-region record, not needed.
		if (minor >= '4')
			extra += 2;
		lay->regions = extra;

		for (unsigned int i = 0; i < nb_parts; i++) {
			u8 *rinfo;

			extra += 6;
			if (fixed + extra > have)
				return fixed + extra;
			rinfo = extp->extra + extra - 6;
			if (convert)
				le16_to_cpu_at(rinfo);
			// The sixth byte of a partition region counts its block-type records, 8 bytes each. A
			// region with two of them takes 6 + 16 = 22 bytes.
			extra += (unsigned int)rinfo[5] * INTELEXT_BLOCK_REC;
		}
	}

	lay->prog = extra;
	if (minor >= '4')
		extra += 6;

	lay->size = extra;
	if (fixed + extra > have)
		return fixed + extra;
	return 0;
}

// Reads the table in growing copies until intelext_walk finds it complete. Each request is larger
// than the copy before it, so the loop ends with a full table or at INTELEXT_MAX_SIZE. The caller
// owns the result; null means an unreadable table, an unknown version or one that is too large.
static struct cfi_pri_intelext *read_pri_intelext(struct map_info *map, u16 adr)
{
	struct cfi_private *cfi = map_cfi(map);
	struct cfi_pri_intelext *extp;
	unsigned int extp_size = sizeof(*extp);
	struct intelext_layout lay;

again:
	extp = (struct cfi_pri_intelext *)cfi_read_pri(map, adr, (u16)extp_size, "Intel/Sharp");
	if (!extp)
		return nullptr;

	// These parts claim version 1.3 and hold a 1.1 table.
	if (cfi->mfr == 0x0089 && cfi->id == 0x881c && extp->minor_version == '3')
		extp->minor_version = '1';

	if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
		pr_err("  Unknown Intel/Sharp Extended Query version %c.%c.\n", extp->major_version,
		       extp->minor_version);
		kfree(extp);
		return nullptr;
	}

	// Each pass starts from a fresh copy, so these conversions and those of the walk happen once
	// per field. The version correction above must precede the walk, which branches on the minor
	// version.
	extp->feature_support = le32_to_cpu(extp->feature_support);
	extp->blk_status_reg_mask = le16_to_cpu(extp->blk_status_reg_mask);
	extp->prot_reg_addr = le16_to_cpu(extp->prot_reg_addr);

	unsigned int need = intelext_walk(extp, extp_size, &lay, true);
	if (need) {
		kfree(extp);
		if (need > INTELEXT_MAX_SIZE) {
			pr_err("%s: cfi_pri_intelext is too fat\n", "read_pri_intelext");
			return nullptr;
		}
		extp_size = need;
		goto again;
	}
	return extp;
}

/* ---- Hardware partitions ---- */

static int cfi_intelext_partition_fixup(struct mtd_info *mtd, struct cfi_private **pcfi)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = *pcfi;
	struct cfi_pri_intelext *extp = cfi_extp(cfi);

	// Without simultaneous operations a chip stays one unit, and the record from the probe is kept
	// as it is.
	if (!extp || extp->major_version != '1' || extp->minor_version < '3' ||
	    !(extp->feature_support & FEAT_SIMULT_OPS))
		return 0;

	struct intelext_layout lay;
	struct cfi_private *newcfi;
	struct flash_chip_shared *shared;
	int numparts = 0, numvirtchips, partshift;
	unsigned int offs;
	u8 nb_parts;

	(void)intelext_walk(extp, sizeof(*extp) + 0xffffu, &lay, false);
	// The table was walked to its end when it was read, so this second walk only finds the offsets
	// again. It leaves the fields alone because they are already in processor order.
	nb_parts = extp->extra[lay.parts];
	offs = lay.regions;
	for (int i = 0; i < nb_parts; i++) {
		u8 *rinfo = extp->extra + offs;
		u16 identical;

		memcpy(&identical, rinfo, 2);

		// A region record stands for a number of identical partitions, and zero counts as one.
		// Records of 7 and 1 give 8 partitions, so a chip of 2^23 bytes is divided into pieces of
		// 2^20.
		numparts += identical ? identical : 1;
		offs += 6 + (unsigned int)rinfo[5] * INTELEXT_BLOCK_REC;
	}
	if (!numparts)
		numparts = 1;

	if (extp->minor_version >= '4') {
		u8 *prog = extp->extra + lay.prog;
		// The exponent is checked before it is used as a shift. Interleave 2 with exponent 10
		// gives a write size of 2048 bytes.
		u64 writesize = prog[0] < 32 ? (u64)cfi->interleave << prog[0] : 0;

		// The shift comes from the chip: one past a 32-bit size is a corrupt table.
		if (!writesize || writesize > U32_MAX) {
			pr_err("%s: bad program region shift (%d)\n", "cfi_intelext_partition_fixup", prog[0]);
			return -EINVAL;
		}
		mtd->writesize = (u32)writesize;
		mtd->flags &= ~MTD_FLAG_BIT_WRITEABLE;
		pr_debug("%s: program region size/ctrl_valid/ctrl_inval = %d/%d/%d\n", map->name, mtd->writesize,
			 cfi->interleave * prog[2], cfi->interleave * prog[4]);
	}

	// The partitions of a chip are 2^partshift bytes each, never below a block.
	partshift = (int)cfi->chipshift - (int)__ffs((unsigned long)numparts);
	if (partshift < 0 || (1ul << partshift) < mtd->erasesize) {
		pr_err("%s: bad number of hw partitions (%d)\n", "cfi_intelext_partition_fixup", numparts);
		return -EINVAL;
	}

	numvirtchips = cfi->numchips * numparts;
	// Sized for all partitions, although those outside the window are skipped below. numchips is
	// corrected once the real number is known.
	newcfi = (struct cfi_private *)kmalloc(cfi_private_size((unsigned long)numvirtchips), GFP_KERNEL);
	if (!newcfi)
		return -ENOMEM;
	shared = (struct flash_chip_shared *)kmalloc_array((size_t)cfi->numchips, sizeof(*shared), GFP_KERNEL);
	if (!shared) {
		kfree(newcfi);
		return -ENOMEM;
	}
	// Copies the pointers to the query and the extended table too, so the new record takes them
	// over. That is why only the old structure itself is freed at the end.
	memcpy(newcfi, cfi, sizeof(struct cfi_private));
	newcfi->numchips = numvirtchips;
	newcfi->chipshift = (u32)partshift;

	struct flash_chip *chip = &newcfi->chips[0];
	for (int i = 0; i < cfi->numchips; i++) {
		// One engine record per physical chip, and each of its partitions points to it through
		// priv.
		shared[i].writing = shared[i].erasing = nullptr;
		mutex_init(&shared[i].lock);
		for (int j = 0; j < numparts; j++) {
			// Partitions of a chip larger than the window lie past
			// it and cannot be reached; counted in 64 bits, so that
			// many of them cannot wrap back into the window.
			u64 start = (u64)cfi->chips[i].start + ((u64)j << partshift);
			if (start >= map->size)
				continue;
			*chip = cfi->chips[i];
			chip->start = (u32)start;
			chip->priv = &shared[i];
			// The entry was copied from the physical chip, and a copied wait queue or mutex cannot
			// be used, so each partition gets its own.
			init_waitqueue_head(&chip->wq);
			mutex_init(&chip->mutex);
			chip++;
		}
	}
	newcfi->numchips = (int)(chip - &newcfi->chips[0]);
	if (!newcfi->numchips) {
		kfree(shared);
		kfree(newcfi);
		return -EINVAL;
	}

	pr_debug("%s: %d set(s) of %d interleaved chips --> %d partitions of %d KiB\n", map->name, cfi->numchips,
		 cfi->interleave, newcfi->numchips, 1 << (newcfi->chipshift - 10));

	// The replacement comes last. Each failure above returns with the old record still in place,
	// for the map as well as for the caller.
	map->fldrv_priv = newcfi;
	*pcfi = newcfi;
	kfree(cfi);
	return 0;
}

/* ---- Set-up ---- */

struct mtd_info *cfi_cmdset_0001(struct map_info *map, int primary)
{
	struct cfi_private *cfi = map_cfi(map);
	struct mtd_info *mtd;

	mtd = (struct mtd_info *)kzalloc(sizeof(*mtd), GFP_KERNEL);
	if (!mtd)
		return nullptr;
	mtd->priv = map;
	mtd->type = MTD_TYPE_NOR;
	mtd->erase = cfi_intelext_erase_varsize;
	mtd->read = cfi_intelext_read;
	mtd->write = cfi_intelext_write_words;
	mtd->sync = cfi_intelext_sync;
	mtd->lock = cfi_intelext_lock;
	mtd->unlock = cfi_intelext_unlock;
	mtd->is_locked = cfi_intelext_is_locked;
	mtd->suspend = cfi_intelext_suspend;
	mtd->resume = cfi_intelext_resume;
	mtd->flags = MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE;
	mtd->name = map->name;
	mtd->writesize = 1;
	// A write buffer larger than any chip has is a misread query: program by words.
	if (cfi->cfiq->max_buf_write_size > 16) {
		cfi->cfiq->max_buf_write_size = 0;
		cfi->cfiq->buf_write_timeout_typ = 0;
	}
	// Bytes over all interleaved chips: interleave 2 and exponent 5 give 64.
	mtd->writebufsize = (u32)cfi->interleave << cfi->cfiq->max_buf_write_size;
	mtd->reboot_notifier.notifier_call = cfi_intelext_reboot;

	if (cfi->cfi_mode) {
		u16 adr = primary ? cfi->cfiq->primary_table : cfi->cfiq->alternate_table;
		struct cfi_pri_intelext *extp = read_pri_intelext(map, adr);

		if (!extp) {
			kfree(mtd);
			return nullptr;
		}
		cfi->cmdset_priv = extp;
		// Runs once the table is stored, because several of these fix-ups use it without a check,
		// and before cfi_intelext_setup, whose partitioning depends on the feature bits they
		// change.
		cfi_fixup(mtd, cfi_fixup_table);
		if (extp->suspend_cmd_support & 1)
			pr_notice("cfi_cmdset_0001: Erase suspend on write enabled\n");
	}
	// JEDEC-mode records (cfi_mode 0) come from probe methods this system does not have.
	cfi_fixup(mtd, fixup_table);

	for (int i = 0; i < cfi->numchips; i++) {
		struct flash_chip *chip = &cfi->chips[i];
		struct cfi_query *q = cfi->cfiq;

		// The query gives times as exponents of two, and the maximum as a power-of-two multiple of
		// the typical time, so adding the exponents multiplies. A typical 8 and a maximum 1 mean
		// 256 and 512 microseconds. Erase times are in milliseconds, hence the factor 1000. A zero
		// exponent means that the chip gives no time, and the fixed values apply.
		chip->word_write_time = q->word_write_timeout_typ ? cfi_time_us(1, q->word_write_timeout_typ) : 50000;
		if (q->buf_write_timeout_typ)
			chip->buffer_write_time = cfi_time_us(1, q->buf_write_timeout_typ);
		chip->erase_time = q->block_erase_timeout_typ ? cfi_time_us(1000, q->block_erase_timeout_typ) : 2000000;
		chip->word_write_time_max = q->word_write_timeout_typ && q->word_write_timeout_max
						    ? cfi_time_us(1, q->word_write_timeout_typ + q->word_write_timeout_max)
						    : 400000;
		if (q->buf_write_timeout_typ && q->buf_write_timeout_max)
			chip->buffer_write_time_max = cfi_time_us(1, q->buf_write_timeout_typ + q->buf_write_timeout_max);
		chip->erase_time_max = q->block_erase_timeout_typ && q->block_erase_timeout_max
					       ? cfi_time_us(1000, q->block_erase_timeout_typ + q->block_erase_timeout_max)
					       : 16000000;
		chip->ref_point_counter = 0;
		init_waitqueue_head(&(cfi->chips[i].wq));
	}
	map->fldrv = &cfi_intelext_chipdrv;
	return cfi_intelext_setup(mtd);
}
EXPORT_SYMBOL(cfi_cmdset_0001);

struct mtd_info *cfi_cmdset_0003(struct map_info *map, int primary) { return cfi_cmdset_0001(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0003);

struct mtd_info *cfi_cmdset_0200(struct map_info *map, int primary) { return cfi_cmdset_0001(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0200);

// Finishes the set-up or undoes it, freeing the mtd. Erase regions come first, since the partition
// check compares against mtd->erasesize. Partitioning may replace the record, so cfi is passed by
// address and is valid on both paths. On failure the extended table is freed and its pointer
// cleared, while the record itself stays with the map.
static struct mtd_info *cfi_intelext_setup(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;
	struct cfi_private *cfi = map_cfi(map);

	if (cfi_setup_erase_regions(mtd, true))
		goto setup_err;

	if (cfi_intelext_partition_fixup(mtd, &cfi))
		goto setup_err;

	__module_get(THIS_MODULE);
	register_reboot_notifier(&mtd->reboot_notifier);
	return mtd;

setup_err:
	cfi_intelext_free_regions(mtd);
	kfree(mtd);
	kfree(cfi->cmdset_priv);
	cfi->cmdset_priv = nullptr;
	return nullptr;
}
