// The byte-wide legacy interface: defaults for the hooks a controller
// driver leaves empty (memory-mapped data register access, the small- and
// large-page command sequencers built on cmd_ctrl, the ready and status
// waits) and the check made at scan time that the defaults can work.
#define pr_fmt(fmt) "nand: " fmt

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>
#include <arch/io.h>

/* The ready wait's time-out warning: 10 a 5 seconds. */
DEFINE_RATELIMIT_STATE(nand_wait_ready_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* ---- Data register access ---- */

static u8 nand_read_byte(struct nand_chip *chip) { return in_8((const volatile u8 *)chip->legacy.io_addr_r); }

// A 16-bit bus carries the byte on data lines 7-0, which on this big-endian
// processor is the byte at the higher address.
static u8 nand_read_byte16(struct nand_chip *chip)
{
	return (u8)(in_le16((const volatile u16 *)chip->legacy.io_addr_r) >> 8);
}

static void nand_write_byte(struct nand_chip *chip, u8 byte) { chip->legacy.write_buf(chip, &byte, 1); }

static void nand_write_byte16(struct nand_chip *chip, u8 byte)
{
	// In the bus's order, so that the byte leaves on data lines 7-0.
	__be16 word = cpu_to_be16((u16)byte);

	chip->legacy.write_buf(chip, (const u8 *)&word, 2);
}

static void nand_write_buf(struct nand_chip *chip, const u8 *buf, int len)
{
	_outsb((volatile u8 *)chip->legacy.io_addr_w, buf, len);
}

static void nand_read_buf(struct nand_chip *chip, u8 *buf, int len)
{
	_insb((const volatile u8 *)chip->legacy.io_addr_r, buf, len);
}

static void nand_write_buf16(struct nand_chip *chip, const u8 *buf, int len)
{
	_outsw_ns((volatile u16 *)chip->legacy.io_addr_w, buf, len / 2);
}

static void nand_read_buf16(struct nand_chip *chip, u8 *buf, int len)
{
	_insw_ns((const volatile u16 *)chip->legacy.io_addr_r, buf, len / 2);
}

static void nand_select_chip(struct nand_chip *chip, int chipnr)
{
	// Only deselection needs the lines; one chip is always enabled by the default.
	if (chipnr == -1)
		chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, 0 | NAND_CTRL_CHANGE);
}

/* ---- Waits ---- */

void nand_wait_ready(struct nand_chip *chip)
{
	if (nand_to_mtd(chip)->oops_panic_write) {
		panic_nand_wait(chip, 400);
		return;
	}

	unsigned long timeo = jiffies + msecs_to_jiffies(400);
	do {
		if (chip->legacy.dev_ready(chip))
			return;
		cond_resched();
	} while (time_before(jiffies, timeo));

	if (!chip->legacy.dev_ready(chip) && __ratelimit(&nand_wait_ready_rs))
		pr_warn("timeout while waiting for chip to become ready\n");
}
EXPORT_SYMBOL_GPL(nand_wait_ready);

// After RESET without a ready line: poll the status byte, at most 250 ms.
static void nand_status_ready_wait(struct nand_chip *chip, unsigned long timeo_ms)
{
	unsigned long timeo = jiffies + msecs_to_jiffies((unsigned int)timeo_ms);

	do {
		u8 status;

		if (nand_read_data_op(chip, &status, 1, true, false))
			return;
		if (status & NAND_STATUS_READY)
			return;
		cond_resched();
	} while (time_before(jiffies, timeo));
}

static bool nand_can_setup_interface(struct nand_chip *chip)
{
	return chip->controller && chip->controller->ops && chip->controller->ops->setup_interface &&
	       !(chip->options & NAND_KEEP_TIMINGS);
}

static void nand_ccs_delay(struct nand_chip *chip)
{
	const struct nand_interface_config *conf = chip->current_interface_config;

	if (!(chip->options & NAND_WAIT_TCCS))
		return;
	// Only timings the controller was set up with are known to hold.
	if (conf && nand_interface_is_sdr(conf) && nand_can_setup_interface(chip))
		udelay(DIV_ROUND_UP(conf->timings.sdr.tCCS_min, 1000000u));
	else
		udelay(1);
}

// Opcodes whose address is one parameter byte: never halved, one column cycle.
static bool nand_opcode_8bits(unsigned int command)
{
	switch (command) {
	case NAND_CMD_READID:
	case NAND_CMD_PARAM:
	case NAND_CMD_GET_FEATURES:
	case NAND_CMD_SET_FEATURES:
		return true;
	default:
		return false;
	}
}

static void nand_send_row(struct nand_chip *chip, int page_addr, unsigned int ctrl)
{
	chip->legacy.cmd_ctrl(chip, page_addr & 0xff, ctrl);
	ctrl &= ~NAND_CTRL_CHANGE;
	chip->legacy.cmd_ctrl(chip, (page_addr >> 8) & 0xff, ctrl);
	if (chip->options & NAND_ROW_ADDR_3)
		chip->legacy.cmd_ctrl(chip, (page_addr >> 16) & 0xff, ctrl);
}

// RESET without a ready line: the chip says through its status when it is back.
static void nand_reset_status_wait(struct nand_chip *chip)
{
	udelay((unsigned long)chip->legacy.chip_delay);
	chip->legacy.cmd_ctrl(chip, NAND_CMD_STATUS, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
	chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
	nand_status_ready_wait(chip, 250);
}

// The end of a command that makes the chip busy.
static void nand_command_wait(struct nand_chip *chip)
{
	if (!chip->legacy.dev_ready) {
		udelay((unsigned long)chip->legacy.chip_delay);
		return;
	}
	// tWB: the chip turns busy only after this.
	udelay(1);
	nand_wait_ready(chip);
}

// The waits both sequencers share once the cycles are out.
static void nand_command_finish(struct nand_chip *chip, unsigned int command, int column, int page_addr)
{
	switch (command) {
	case NAND_CMD_PAGEPROG:
	case NAND_CMD_ERASE1:
	case NAND_CMD_ERASE2:
	case NAND_CMD_SEQIN:
	case NAND_CMD_STATUS:
	case NAND_CMD_READID:
	case NAND_CMD_SET_FEATURES:
		return;
	case NAND_CMD_RESET:
		if (chip->legacy.dev_ready)
			break;
		nand_reset_status_wait(chip);
		return;
	case NAND_CMD_READ0:
		// Without an address it only leaves status mode.
		if (column == -1 && page_addr == -1)
			return;
		break;
	default:
		if ((int)command == NAND_CMD_NONE)
			return;
		break;
	}
	nand_command_wait(chip);
}

static void nand_command(struct nand_chip *chip, unsigned int command, int column, int page_addr)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	unsigned int ctrl = NAND_CTRL_CLE | NAND_CTRL_CHANGE;

	// Program setup first aims the chip's pointer at the half or spare area holding the column.
	if (command == NAND_CMD_SEQIN) {
		unsigned int readcmd;

		if (column >= (int)mtd->writesize) {
			column -= (int)mtd->writesize;
			readcmd = NAND_CMD_READOOB;
		} else if (column < 256) {
			readcmd = NAND_CMD_READ0;
		} else {
			column -= 256;
			readcmd = NAND_CMD_READ1;
		}
		chip->legacy.cmd_ctrl(chip, (int)readcmd, ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
	}
	if ((int)command != NAND_CMD_NONE)
		chip->legacy.cmd_ctrl(chip, (int)command, ctrl);

	ctrl = NAND_CTRL_ALE | NAND_CTRL_CHANGE;
	if (column != -1) {
		if ((chip->options & NAND_BUSWIDTH_16) && !nand_opcode_8bits(command))
			column >>= 1;
		chip->legacy.cmd_ctrl(chip, column & 0xff, ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
	}
	if (page_addr != -1)
		nand_send_row(chip, page_addr, ctrl);
	chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

	nand_command_finish(chip, command, column, page_addr);
}

static void nand_command_lp(struct nand_chip *chip, unsigned int command, int column, int page_addr)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// Large pages have no spare-area command: the spare area is past the page's columns.
	if (command == NAND_CMD_READOOB) {
		column += (int)mtd->writesize;
		command = NAND_CMD_READ0;
	}
	if ((int)command != NAND_CMD_NONE)
		chip->legacy.cmd_ctrl(chip, (int)command, NAND_CTRL_CLE | NAND_CTRL_CHANGE);

	unsigned int ctrl = NAND_CTRL_ALE | NAND_CTRL_CHANGE;
	if (column != -1) {
		if ((chip->options & NAND_BUSWIDTH_16) && !nand_opcode_8bits(command))
			column >>= 1;
		chip->legacy.cmd_ctrl(chip, column & 0xff, ctrl);
		ctrl &= ~NAND_CTRL_CHANGE;
		if (!nand_opcode_8bits(command))
			chip->legacy.cmd_ctrl(chip, (column >> 8) & 0xff, ctrl);
	}
	if (page_addr != -1)
		nand_send_row(chip, page_addr, ctrl);
	chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

	switch (command) {
	case NAND_CMD_CACHEDPROG:
		return;
	case NAND_CMD_RNDIN:
		nand_ccs_delay(chip);
		return;
	case NAND_CMD_RNDOUT:
		chip->legacy.cmd_ctrl(chip, NAND_CMD_RNDOUTSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
		chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
		nand_ccs_delay(chip);
		return;
	case NAND_CMD_READ0:
		// Large pages confirm a read with READSTART.
		if (column != -1 || page_addr != -1) {
			chip->legacy.cmd_ctrl(chip, NAND_CMD_READSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
			chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
		}
		break;
	default:
		break;
	}
	nand_command_finish(chip, command, column, page_addr);
}

// The default end of a program or erase: the status byte once the chip is ready.
static int nand_wait(struct nand_chip *chip)
{
	u8 status;
	int ret;

	udelay(1);
	ret = nand_status_op(chip, nullptr);
	if (ret)
		return ret;

	if (nand_to_mtd(chip)->oops_panic_write) {
		panic_nand_wait(chip, 400);
	} else {
		unsigned long timeo = jiffies + msecs_to_jiffies(400);
		do {
			if (chip->legacy.dev_ready) {
				if (chip->legacy.dev_ready(chip))
					break;
			} else {
				ret = nand_read_data_op(chip, &status, 1, true, false);
				if (ret)
					return ret;
				if (status & NAND_STATUS_READY)
					break;
			}
			cond_resched();
		} while (time_before(jiffies, timeo));
	}

	ret = nand_read_data_op(chip, &status, 1, true, false);
	if (ret)
		return ret;
	WARN_ON(!(status & NAND_STATUS_READY));
	return status;
}

int nand_get_set_features_notsupp(struct nand_chip *chip, int addr, u8 *subfeature_param)
{
	(void)chip;
	(void)addr;
	(void)subfeature_param;
	return -ENOTSUPP;
}
EXPORT_SYMBOL(nand_get_set_features_notsupp);

void nand_legacy_set_defaults(struct nand_chip *chip)
{
	bool busw16 = chip->options & NAND_BUSWIDTH_16;
	struct nand_legacy *l = &chip->legacy;

	if (nand_has_exec_op(chip))
		return;
	if (!l->chip_delay)
		l->chip_delay = 20;
	if (!l->cmdfunc)
		l->cmdfunc = nand_command;
	if (!l->waitfunc)
		l->waitfunc = nand_wait;
	if (!l->select_chip)
		l->select_chip = nand_select_chip;
	// The 8-bit defaults give way to the 16-bit ones once the bus width is known.
	if (!l->read_byte || l->read_byte == nand_read_byte)
		l->read_byte = busw16 ? nand_read_byte16 : nand_read_byte;
	if (!l->write_buf || l->write_buf == nand_write_buf)
		l->write_buf = busw16 ? nand_write_buf16 : nand_write_buf;
	if (!l->write_byte || l->write_byte == nand_write_byte)
		l->write_byte = busw16 ? nand_write_byte16 : nand_write_byte;
	if (!l->read_buf || l->read_buf == nand_read_buf)
		l->read_buf = busw16 ? nand_read_buf16 : nand_read_buf;
}

void nand_legacy_adjust_cmdfunc(struct nand_chip *chip)
{
	if (nand_to_mtd(chip)->writesize > 512 && chip->legacy.cmdfunc == nand_command)
		chip->legacy.cmdfunc = nand_command_lp;
}

int nand_legacy_check_hooks(struct nand_chip *chip)
{
	const struct nand_legacy *l = &chip->legacy;

	if (nand_has_exec_op(chip))
		return 0;
	bool own_cmdfunc = l->cmdfunc && l->cmdfunc != nand_command && l->cmdfunc != nand_command_lp;
	bool own_select = l->select_chip && l->select_chip != nand_select_chip;
	if (own_cmdfunc && own_select)
		return 0;
	if (!l->cmd_ctrl) {
		pr_err("->legacy.cmd_ctrl() should be provided\n");
		return -EINVAL;
	}
	return 0;
}
