// The standard chip commands, each one instruction list for the controller's
// exec_op, or the legacy cmdfunc and byte hooks when the controller has none.
// None selects a target or takes a lock: the caller did both. Delays and
// timeouts come from the interface configuration in force.
#define pr_fmt(fmt) "nand: " fmt

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#define TIMING_NS(chip, name) NAND_COMMON_TIMING_NS((chip)->current_interface_config, name)
#define TIMING_MS(chip, name) NAND_COMMON_TIMING_MS((chip)->current_interface_config, name)

static bool nand_is_small_page(struct nand_chip *chip) { return nand_to_mtd(chip)->writesize <= 512; }

static bool nand_iface_is_nvddr(struct nand_chip *chip)
{
	return chip->current_interface_config && nand_interface_is_nvddr(chip->current_interface_config);
}

static u32 nand_page_and_oob(struct nand_chip *chip)
{
	return nand_to_mtd(chip)->writesize + nand_to_mtd(chip)->oobsize;
}

// The column cycles of a byte offset: their count, or -EINVAL.
static int nand_fill_column_cycles(struct nand_chip *chip, u8 *addrs, unsigned int offset_in_page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// During identification the page size is unknown: the offset goes out as is.
	if (!mtd->writesize) {
		addrs[0] = (u8)offset_in_page;
		addrs[1] = (u8)(offset_in_page >> 8);
		return 2;
	}
	if (offset_in_page > nand_page_and_oob(chip))
		return -EINVAL;
	// Small pages reach the spare area through READOOB: the column is relative to it.
	if (nand_is_small_page(chip) && offset_in_page >= mtd->writesize)
		offset_in_page -= mtd->writesize;
	// A 16-bit bus counts columns in words.
	if (chip->options & NAND_BUSWIDTH_16) {
		if (WARN_ON(offset_in_page % 2))
			return -EINVAL;
		offset_in_page /= 2;
	}
	addrs[0] = (u8)offset_in_page;
	if (nand_is_small_page(chip))
		return 1;
	addrs[1] = (u8)(offset_in_page >> 8);
	return 2;
}

// Row cycles after ncol column cycles: the total cycle count.
static u32 nand_fill_row_cycles(struct nand_chip *chip, u8 *addrs, u32 ncol, unsigned int page)
{
	addrs[ncol] = (u8)page;
	addrs[ncol + 1] = (u8)(page >> 8);
	if (chip->options & NAND_ROW_ADDR_3) {
		addrs[ncol + 2] = (u8)(page >> 16);
		return ncol + 3;
	}
	return ncol + 2;
}

// Column then row cycles of a page access (at most 5): their count, or -EINVAL.
static int nand_fill_addr_cycles(struct nand_chip *chip, u8 *addrs, unsigned int offset_in_page, unsigned int page)
{
	int ncol = nand_fill_column_cycles(chip, addrs, offset_in_page);
	if (ncol < 0)
		return ncol;
	return (int)nand_fill_row_cycles(chip, addrs, (u32)ncol, page);
}

// NV-DDR parameter data arrives twice: the even bytes are the data.
static void nand_keep_even_bytes(u8 *dst, const u8 *ddrbuf, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		dst[i] = ddrbuf[i * 2];
}

// The small-page pointer command that aims the chip at the offset's half or spare area.
static u8 nand_sp_pointer_cmd(struct nand_chip *chip, unsigned int offset_in_page)
{
	if (offset_in_page >= nand_to_mtd(chip)->writesize)
		return NAND_CMD_READOOB;
	if (offset_in_page >= 256 && !(chip->options & NAND_BUSWIDTH_16))
		return NAND_CMD_READ1;
	return NAND_CMD_READ0;
}

static int nand_exec_instrs(struct nand_chip *chip, const struct nand_op_instr *instrs, u32 ninstrs)
{
	struct nand_operation op = {.cs = (u32)chip->cur_cs, .instrs = instrs, .ninstrs = ninstrs};

	return nand_exec_op(chip, &op);
}

static int nand_check_instrs(struct nand_chip *chip, const struct nand_op_instr *instrs, u32 ninstrs)
{
	struct nand_operation op = {.cs = (u32)chip->cur_cs, .instrs = instrs, .ninstrs = ninstrs};

	return nand_check_op(chip, &op);
}

static void nand_legacy_read_bytes(struct nand_chip *chip, u8 *buf, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		buf[i] = chip->legacy.read_byte(chip);
}

// The status a legacy program, erase or feature write ended with.
static int nand_legacy_status_result(struct nand_chip *chip)
{
	int status = chip->legacy.waitfunc(chip);

	if (status < 0)
		return status;
	return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

static int nand_status_result(struct nand_chip *chip)
{
	u8 status;
	int ret = nand_status_op(chip, &status);

	if (ret)
		return ret;
	return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_reset_op(struct nand_chip *chip)
{
	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {
			NAND_OP_CMD(NAND_CMD_RESET, TIMING_NS(chip, tWB_max)),
			NAND_OP_WAIT_RDY(TIMING_MS(chip, tRST_max), 0),
		};
		return nand_exec_instrs(chip, instrs, ARRAY_SIZE(instrs));
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_RESET, -1, -1);
	return 0;
}
EXPORT_SYMBOL_GPL(nand_reset_op);

int nand_readid_op(struct nand_chip *chip, u8 addr, void *buf, unsigned int len)
{
	if (len && !buf)
		return -EINVAL;
	if (!nand_has_exec_op(chip)) {
		chip->legacy.cmdfunc(chip, NAND_CMD_READID, addr, -1);
		nand_legacy_read_bytes(chip, (u8 *)buf, len);
		return 0;
	}

	// On NV-DDR every ID byte comes twice: receive double and keep the even bytes.
	bool ddr = nand_iface_is_nvddr(chip);
	u8 *ddrbuf = nullptr;
	if (len && ddr) {
		ddrbuf = (u8 *)kzalloc(len * 2, GFP_KERNEL);
		if (!ddrbuf)
			return -ENOMEM;
	}
	struct nand_op_instr instrs[] = {
		NAND_OP_CMD(NAND_CMD_READID, 0),
		NAND_OP_ADDR(1, &addr, TIMING_NS(chip, tADL_min)),
		NAND_OP_8BIT_DATA_IN(ddr ? len * 2 : len, ddr ? ddrbuf : buf, 0),
	};
	int ret = nand_exec_instrs(chip, instrs, len ? 3 : 2);
	if (!ret && ddrbuf)
		nand_keep_even_bytes((u8 *)buf, ddrbuf, len);
	kfree(ddrbuf);
	return ret;
}
EXPORT_SYMBOL_GPL(nand_readid_op);

int nand_read_param_page_op(struct nand_chip *chip, u8 page, void *buf, unsigned int len)
{
	if (len && !buf)
		return -EINVAL;
	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {
			NAND_OP_CMD(NAND_CMD_PARAM, 0),
			NAND_OP_ADDR(1, &page, TIMING_NS(chip, tWB_max)),
			NAND_OP_WAIT_RDY(TIMING_MS(chip, tR_max), TIMING_NS(chip, tRR_min)),
			NAND_OP_8BIT_DATA_IN(len, buf, 0),
		};
		return nand_exec_instrs(chip, instrs, len ? 4 : 3);
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_PARAM, page, -1);
	nand_legacy_read_bytes(chip, (u8 *)buf, len);
	return 0;
}

int nand_status_op(struct nand_chip *chip, u8 *status)
{
	if (nand_has_exec_op(chip)) {
		// NV-DDR repeats the status byte: receive the pair, keep the first.
		u8 ddrstatus[2];
		bool ddr = nand_iface_is_nvddr(chip);
		struct nand_op_instr instrs[] = {
			NAND_OP_CMD(NAND_CMD_STATUS, TIMING_NS(chip, tADL_min)),
			NAND_OP_8BIT_DATA_IN(ddr ? 2u : 1u, ddr ? ddrstatus : status, 0),
		};
		int ret = nand_exec_instrs(chip, instrs, status ? 2 : 1);
		if (!ret && status && ddr)
			*status = ddrstatus[0];
		return ret;
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_STATUS, -1, -1);
	if (status)
		*status = chip->legacy.read_byte(chip);
	return 0;
}
EXPORT_SYMBOL_GPL(nand_status_op);

int nand_exit_status_op(struct nand_chip *chip)
{
	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {NAND_OP_CMD(NAND_CMD_READ0, 0)};
		return nand_exec_instrs(chip, instrs, ARRAY_SIZE(instrs));
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_READ0, -1, -1);
	return 0;
}
EXPORT_SYMBOL_GPL(nand_exit_status_op);

static int nand_check_column_change(struct nand_chip *chip, unsigned int offset_in_page, const void *buf,
				    unsigned int len)
{
	if (len && !buf)
		return -EINVAL;
	if (offset_in_page + len > nand_page_and_oob(chip))
		return -EINVAL;
	// Small-page chips have no column change commands.
	if (nand_is_small_page(chip))
		return -ENOTSUPP;
	return 0;
}

int nand_change_read_column_op(struct nand_chip *chip, unsigned int offset_in_page, void *buf,
			       unsigned int len, bool force_8bit)
{
	int ret = nand_check_column_change(chip, offset_in_page, buf, len);
	if (ret)
		return ret;
	if (!nand_has_exec_op(chip)) {
		chip->legacy.cmdfunc(chip, NAND_CMD_RNDOUT, (int)offset_in_page, -1);
		if (len)
			chip->legacy.read_buf(chip, (u8 *)buf, (int)len);
		return 0;
	}
	u8 addrs[2] = {};
	ret = nand_fill_column_cycles(chip, addrs, offset_in_page);
	if (ret < 0)
		return ret;
	struct nand_op_instr instrs[] = {
		NAND_OP_CMD(NAND_CMD_RNDOUT, 0),
		NAND_OP_ADDR((u32)ret, addrs, 0),
		NAND_OP_CMD(NAND_CMD_RNDOUTSTART, TIMING_NS(chip, tCCS_min)),
		NAND_OP_DATA_IN(len, buf, 0),
	};
	instrs[3].ctx.data.force_8bit = force_8bit;
	return nand_exec_instrs(chip, instrs, len ? 4 : 3);
}
EXPORT_SYMBOL_GPL(nand_change_read_column_op);

int nand_change_write_column_op(struct nand_chip *chip, unsigned int offset_in_page, const void *buf,
				unsigned int len, bool force_8bit)
{
	int ret = nand_check_column_change(chip, offset_in_page, buf, len);
	if (ret)
		return ret;
	if (!nand_has_exec_op(chip)) {
		chip->legacy.cmdfunc(chip, NAND_CMD_RNDIN, (int)offset_in_page, -1);
		if (len)
			chip->legacy.write_buf(chip, (const u8 *)buf, (int)len);
		return 0;
	}
	u8 addrs[2] = {};
	ret = nand_fill_column_cycles(chip, addrs, offset_in_page);
	if (ret < 0)
		return ret;
	struct nand_op_instr instrs[] = {
		NAND_OP_CMD(NAND_CMD_RNDIN, 0),
		NAND_OP_ADDR((u32)ret, addrs, TIMING_NS(chip, tCCS_min)),
		NAND_OP_DATA_OUT(len, buf, 0),
	};
	instrs[2].ctx.data.force_8bit = force_8bit;
	return nand_exec_instrs(chip, instrs, len ? 3 : 2);
}
EXPORT_SYMBOL_GPL(nand_change_write_column_op);

static int nand_sp_exec_read_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page,
				     void *buf, unsigned int len)
{
	u8 addrs[4];
	int naddrs = nand_fill_addr_cycles(chip, addrs, offset_in_page, page);
	if (naddrs < 0)
		return naddrs;
	const struct nand_op_instr instrs[] = {
		NAND_OP_CMD(nand_sp_pointer_cmd(chip, offset_in_page), 0),
		NAND_OP_ADDR((u32)naddrs, addrs, TIMING_NS(chip, tWB_max)),
		NAND_OP_WAIT_RDY(TIMING_MS(chip, tR_max), TIMING_NS(chip, tRR_min)),
		NAND_OP_DATA_IN(len, buf, 0),
	};
	return nand_exec_instrs(chip, instrs, len ? 4 : 3);
}

static int nand_lp_exec_read_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page,
				     void *buf, unsigned int len)
{
	u8 addrs[5];
	int naddrs = nand_fill_addr_cycles(chip, addrs, offset_in_page, page);
	if (naddrs < 0)
		return naddrs;
	const struct nand_op_instr instrs[] = {
		NAND_OP_CMD(NAND_CMD_READ0, 0),
		NAND_OP_ADDR((u32)naddrs, addrs, 0),
		NAND_OP_CMD(NAND_CMD_READSTART, TIMING_NS(chip, tWB_max)),
		NAND_OP_WAIT_RDY(TIMING_MS(chip, tR_max), TIMING_NS(chip, tRR_min)),
		NAND_OP_DATA_IN(len, buf, 0),
	};
	return nand_exec_instrs(chip, instrs, len ? 5 : 4);
}

void nand_cont_read_cap_pause(struct nand_chip *chip)
{
	const struct nand_memory_organization *memorg = &chip->base.memorg;
	u32 ppl = memorg->pages_per_eraseblock * memorg->eraseblocks_per_lun;
	u32 first_lun = chip->cont_read.first_page / ppl;

	// A sequential cache read cannot run across a LUN: pause at the end of the first.
	if (first_lun == chip->cont_read.last_page / ppl)
		chip->cont_read.pause_page = chip->cont_read.last_page;
	else
		chip->cont_read.pause_page = (first_lun + 1) * ppl - 1;
}

static int nand_lp_exec_cont_read_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page,
					  void *buf, unsigned int len, bool check_only)
{
	u8 addrs[5];
	int naddrs = nand_fill_addr_cycles(chip, addrs, offset_in_page, page);
	if (naddrs < 0)
		return naddrs;
	u8 cont_cmd = page == chip->cont_read.pause_page ? NAND_CMD_READCACHEEND : NAND_CMD_READCACHESEQ;
	const struct nand_op_instr start[] = {
		NAND_OP_CMD(NAND_CMD_READ0, 0),
		NAND_OP_ADDR((u32)naddrs, addrs, 0),
		NAND_OP_CMD(NAND_CMD_READSTART, TIMING_NS(chip, tWB_max)),
		NAND_OP_WAIT_RDY(TIMING_MS(chip, tR_max), 0),
		NAND_OP_CMD(NAND_CMD_READCACHESEQ, TIMING_NS(chip, tWB_max)),
		NAND_OP_WAIT_RDY(TIMING_MS(chip, tR_max), TIMING_NS(chip, tRR_min)),
		NAND_OP_DATA_IN(len, buf, 0),
	};
	const struct nand_op_instr cont[] = {
		NAND_OP_CMD(cont_cmd, TIMING_NS(chip, tWB_max)),
		NAND_OP_WAIT_RDY(TIMING_MS(chip, tR_max), TIMING_NS(chip, tRR_min)),
		NAND_OP_DATA_IN(len, buf, 0),
	};
	u32 nstart = len ? ARRAY_SIZE(start) : ARRAY_SIZE(start) - 1;
	u32 ncont = len ? ARRAY_SIZE(cont) : ARRAY_SIZE(cont) - 1;

	if (check_only) {
		if (nand_check_instrs(chip, start, nstart) || nand_check_instrs(chip, cont, ncont))
			return -EOPNOTSUPP;
		return 0;
	}

	int ret = page == chip->cont_read.first_page ? nand_exec_instrs(chip, start, nstart)
						      : nand_exec_instrs(chip, cont, ncont);
	if (ret)
		return ret;
	if (!chip->cont_read.ongoing)
		return 0;
	if (page == chip->cont_read.pause_page && page != chip->cont_read.last_page) {
		chip->cont_read.first_page = chip->cont_read.pause_page + 1;
		nand_cont_read_cap_pause(chip);
	} else if (page == chip->cont_read.last_page) {
		chip->cont_read.ongoing = false;
	}
	return 0;
}

int nand_check_cont_read_op(struct nand_chip *chip)
{
	return nand_lp_exec_cont_read_page_op(chip, 0, 0, nullptr, 0, true);
}

static bool nand_in_cont_read(struct nand_chip *chip, unsigned int page)
{
	return chip->cont_read.ongoing && page >= chip->cont_read.first_page;
}

int nand_read_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page, void *buf,
		      unsigned int len)
{
	if (len && !buf)
		return -EINVAL;
	if (offset_in_page + len > nand_page_and_oob(chip))
		return -EINVAL;
	if (nand_has_exec_op(chip)) {
		if (nand_is_small_page(chip))
			return nand_sp_exec_read_page_op(chip, page, offset_in_page, buf, len);
		if (nand_in_cont_read(chip, page))
			return nand_lp_exec_cont_read_page_op(chip, page, offset_in_page, buf, len, false);
		return nand_lp_exec_read_page_op(chip, page, offset_in_page, buf, len);
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_READ0, (int)offset_in_page, (int)page);
	if (len)
		chip->legacy.read_buf(chip, (u8 *)buf, (int)len);
	return 0;
}
EXPORT_SYMBOL_GPL(nand_read_page_op);

int nand_read_oob_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_oob, void *buf,
		     unsigned int len)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	if (len && !buf)
		return -EINVAL;
	if (offset_in_oob + len > mtd->oobsize)
		return -EINVAL;
	if (nand_has_exec_op(chip))
		return nand_read_page_op(chip, page, mtd->writesize + offset_in_oob, buf, len);
	chip->legacy.cmdfunc(chip, NAND_CMD_READOOB, (int)offset_in_oob, (int)page);
	if (len)
		chip->legacy.read_buf(chip, (u8 *)buf, (int)len);
	return 0;
}
EXPORT_SYMBOL_GPL(nand_read_oob_op);

// The program sequence; without prog it stops before PAGEPROG.
static int nand_exec_prog_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page,
				  const void *buf, unsigned int len, bool prog)
{
	u8 addrs[5];
	int naddrs = nand_fill_addr_cycles(chip, addrs, offset_in_page, page);
	if (naddrs < 0)
		return naddrs;
	const struct nand_op_instr instrs[] = {
		NAND_OP_CMD(nand_sp_pointer_cmd(chip, offset_in_page), 0),
		NAND_OP_CMD(NAND_CMD_SEQIN, 0),
		NAND_OP_ADDR((u32)naddrs, addrs, TIMING_NS(chip, tADL_min)),
		NAND_OP_DATA_OUT(len, buf, 0),
		NAND_OP_CMD(NAND_CMD_PAGEPROG, TIMING_NS(chip, tWB_max)),
		NAND_OP_WAIT_RDY(TIMING_MS(chip, tPROG_max), 0),
	};
	const struct nand_op_instr *first = instrs;
	u32 ninstrs = ARRAY_SIZE(instrs);

	// Large pages need no pointer command.
	if (!nand_is_small_page(chip)) {
		first++;
		ninstrs--;
	}
	if (!prog) {
		ninstrs -= 2;
		if (!len)
			ninstrs--;
	}
	int ret = nand_exec_instrs(chip, first, ninstrs);
	if (ret || !prog)
		return ret;
	return nand_status_result(chip);
}

int nand_prog_page_begin_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page,
			    const void *buf, unsigned int len)
{
	if (len && !buf)
		return -EINVAL;
	if (offset_in_page + len > nand_page_and_oob(chip))
		return -EINVAL;
	if (nand_has_exec_op(chip))
		return nand_exec_prog_page_op(chip, page, offset_in_page, buf, len, false);
	chip->legacy.cmdfunc(chip, NAND_CMD_SEQIN, (int)offset_in_page, (int)page);
	if (buf)
		chip->legacy.write_buf(chip, (const u8 *)buf, (int)len);
	return 0;
}
EXPORT_SYMBOL_GPL(nand_prog_page_begin_op);

int nand_prog_page_end_op(struct nand_chip *chip)
{
	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {
			NAND_OP_CMD(NAND_CMD_PAGEPROG, TIMING_NS(chip, tWB_max)),
			NAND_OP_WAIT_RDY(TIMING_MS(chip, tPROG_max), 0),
		};
		int ret = nand_exec_instrs(chip, instrs, ARRAY_SIZE(instrs));
		if (ret)
			return ret;
		return nand_status_result(chip);
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_PAGEPROG, -1, -1);
	return nand_legacy_status_result(chip);
}
EXPORT_SYMBOL_GPL(nand_prog_page_end_op);

int nand_prog_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page, const void *buf,
		      unsigned int len)
{
	if (!len || !buf)
		return -EINVAL;
	if (offset_in_page + len > nand_page_and_oob(chip))
		return -EINVAL;
	if (nand_has_exec_op(chip))
		return nand_exec_prog_page_op(chip, page, offset_in_page, buf, len, true);
	chip->legacy.cmdfunc(chip, NAND_CMD_SEQIN, (int)offset_in_page, (int)page);
	chip->legacy.write_buf(chip, (const u8 *)buf, (int)len);
	chip->legacy.cmdfunc(chip, NAND_CMD_PAGEPROG, -1, -1);
	return nand_legacy_status_result(chip);
}
EXPORT_SYMBOL_GPL(nand_prog_page_op);

int nand_erase_op(struct nand_chip *chip, unsigned int eraseblock)
{
	unsigned int page = eraseblock << (chip->phys_erase_shift - chip->page_shift);

	if (nand_has_exec_op(chip)) {
		u8 addrs[3];
		u32 naddrs = nand_fill_row_cycles(chip, addrs, 0, page);
		const struct nand_op_instr instrs[] = {
			NAND_OP_CMD(NAND_CMD_ERASE1, 0),
			NAND_OP_ADDR((u32)naddrs, addrs, 0),
			NAND_OP_CMD(NAND_CMD_ERASE2, TIMING_NS(chip, tWB_max)),
			NAND_OP_WAIT_RDY(TIMING_MS(chip, tBERS_max), 0),
		};
		int ret = nand_exec_instrs(chip, instrs, ARRAY_SIZE(instrs));
		if (ret)
			return ret;
		return nand_status_result(chip);
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_ERASE1, -1, (int)page);
	chip->legacy.cmdfunc(chip, NAND_CMD_ERASE2, -1, -1);
	return nand_legacy_status_result(chip);
}
EXPORT_SYMBOL_GPL(nand_erase_op);

int nand_read_data_op(struct nand_chip *chip, void *buf, unsigned int len, bool force_8bit, bool check_only)
{
	if (!len || (!check_only && !buf))
		return -EINVAL;
	if (!nand_has_exec_op(chip)) {
		if (check_only)
			return 0;
		if (force_8bit)
			nand_legacy_read_bytes(chip, (u8 *)buf, len);
		else
			chip->legacy.read_buf(chip, (u8 *)buf, (int)len);
		return 0;
	}

	// Forced 8-bit data is parameter data, which NV-DDR sends twice.
	bool ddr = force_8bit && nand_iface_is_nvddr(chip);
	u8 *ddrbuf = nullptr;
	if (ddr) {
		ddrbuf = (u8 *)kzalloc(len * 2, GFP_KERNEL);
		if (!ddrbuf)
			return -ENOMEM;
	}
	struct nand_op_instr instrs[] = {NAND_OP_DATA_IN(ddr ? len * 2 : len, ddr ? ddrbuf : buf, 0)};
	instrs[0].ctx.data.force_8bit = force_8bit;
	int ret;
	if (check_only) {
		ret = nand_check_instrs(chip, instrs, 1);
	} else {
		ret = nand_exec_instrs(chip, instrs, 1);
		if (!ret && ddr)
			nand_keep_even_bytes((u8 *)buf, ddrbuf, len);
	}
	kfree(ddrbuf);
	return ret;
}
EXPORT_SYMBOL_GPL(nand_read_data_op);

int nand_write_data_op(struct nand_chip *chip, const void *buf, unsigned int len, bool force_8bit)
{
	if (!len || !buf)
		return -EINVAL;
	if (nand_has_exec_op(chip)) {
		struct nand_op_instr instrs[] = {NAND_OP_DATA_OUT(len, buf, 0)};
		instrs[0].ctx.data.force_8bit = force_8bit;
		return nand_exec_instrs(chip, instrs, 1);
	}
	if (force_8bit)
		for (unsigned int i = 0; i < len; i++)
			chip->legacy.write_byte(chip, ((const u8 *)buf)[i]);
	else
		chip->legacy.write_buf(chip, (const u8 *)buf, (int)len);
	return 0;
}
EXPORT_SYMBOL_GPL(nand_write_data_op);

int nand_get_features_op(struct nand_chip *chip, u8 feature, void *data)
{
	u8 *params = (u8 *)data;

	if (!nand_has_exec_op(chip)) {
		chip->legacy.cmdfunc(chip, NAND_CMD_GET_FEATURES, feature, -1);
		nand_legacy_read_bytes(chip, params, ONFI_SUBFEATURE_PARAM_LEN);
		return 0;
	}
	bool ddr = nand_iface_is_nvddr(chip);
	u8 ddrbuf[ONFI_SUBFEATURE_PARAM_LEN * 2];
	const struct nand_op_instr instrs[] = {
		NAND_OP_CMD(NAND_CMD_GET_FEATURES, 0),
		NAND_OP_ADDR(1, &feature, TIMING_NS(chip, tWB_max)),
		NAND_OP_WAIT_RDY(TIMING_MS(chip, tFEAT_max), TIMING_NS(chip, tRR_min)),
		NAND_OP_8BIT_DATA_IN(ddr ? sizeof(ddrbuf) : ONFI_SUBFEATURE_PARAM_LEN, ddr ? ddrbuf : params, 0),
	};
	int ret = nand_exec_instrs(chip, instrs, ARRAY_SIZE(instrs));
	if (!ret && ddr)
		nand_keep_even_bytes(params, ddrbuf, ONFI_SUBFEATURE_PARAM_LEN);
	return ret;
}

int nand_set_features_op(struct nand_chip *chip, u8 feature, const void *data)
{
	const u8 *params = (const u8 *)data;

	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {
			NAND_OP_CMD(NAND_CMD_SET_FEATURES, 0),
			NAND_OP_ADDR(1, &feature, TIMING_NS(chip, tADL_min)),
			NAND_OP_8BIT_DATA_OUT(ONFI_SUBFEATURE_PARAM_LEN, data, TIMING_NS(chip, tWB_max)),
			NAND_OP_WAIT_RDY(TIMING_MS(chip, tFEAT_max), 0),
		};
		return nand_exec_instrs(chip, instrs, ARRAY_SIZE(instrs));
	}
	chip->legacy.cmdfunc(chip, NAND_CMD_SET_FEATURES, feature, -1);
	for (int i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; i++)
		chip->legacy.write_byte(chip, params[i]);
	return nand_legacy_status_result(chip);
}

static bool nand_feature_listed(struct nand_chip *chip, int addr, const unsigned long *list)
{
	return chip->parameters.supports_set_get_features && addr >= 0 && addr < NAND_FEATURE_BITS &&
	       test_bit((unsigned long)addr, list);
}

bool nand_supports_get_features(struct nand_chip *chip, int addr)
{
	return nand_feature_listed(chip, addr, chip->parameters.get_feature_list);
}

bool nand_supports_set_features(struct nand_chip *chip, int addr)
{
	return nand_feature_listed(chip, addr, chip->parameters.set_feature_list);
}

int nand_get_features(struct nand_chip *chip, int addr, u8 *subfeature_param)
{
	if (!nand_supports_get_features(chip, addr))
		return -ENOTSUPP;
	if (chip->legacy.get_features)
		return chip->legacy.get_features(chip, addr, subfeature_param);
	return nand_get_features_op(chip, (u8)addr, subfeature_param);
}
EXPORT_SYMBOL_GPL(nand_get_features);

int nand_set_features(struct nand_chip *chip, int addr, u8 *subfeature_param)
{
	if (!nand_supports_set_features(chip, addr))
		return -ENOTSUPP;
	if (chip->legacy.set_features)
		return chip->legacy.set_features(chip, addr, subfeature_param);
	return nand_set_features_op(chip, (u8)addr, subfeature_param);
}
EXPORT_SYMBOL_GPL(nand_set_features);

/* ---- Ready waits ---- */

int nand_soft_waitrdy(struct nand_chip *chip, unsigned long timeout_ms)
{
	const struct nand_interface_config *conf = chip->current_interface_config;
	u8 status = 0;
	int ret;

	if (!nand_has_exec_op(chip))
		return -ENOTSUPP;

	// The chip turns busy only tWB after the command that started it.
	udelay((unsigned long)((NAND_COMMON_TIMING_PS(conf, tWB_max) + 999999) / 1000000));
	ret = nand_status_op(chip, nullptr);
	if (ret)
		return ret;

	unsigned long deadline = jiffies + msecs_to_jiffies((unsigned int)timeout_ms) + 1;
	do {
		ret = nand_read_data_op(chip, &status, 1, true, false);
		if (ret || (status & NAND_STATUS_READY))
			break;
		udelay(10);
	} while (time_before(jiffies, deadline));

	// Leave status mode, so that a following data-in reads the page.
	nand_exit_status_op(chip);
	if (ret)
		return ret;
	return (status & NAND_STATUS_READY) ? 0 : -ETIMEDOUT;
}
EXPORT_SYMBOL_GPL(nand_soft_waitrdy);

int nand_gpio_waitrdy(struct nand_chip *chip, struct gpio_desc *gpiod, unsigned long timeout_ms)
{
	unsigned long deadline = jiffies + msecs_to_jiffies((unsigned int)timeout_ms) + 1;

	(void)chip;
	do {
		if (gpiod_get_value_cansleep(gpiod))
			return 0;
		cond_resched();
	} while (time_before(jiffies, deadline));
	return gpiod_get_value_cansleep(gpiod) ? 0 : -ETIMEDOUT;
}
EXPORT_SYMBOL_GPL(nand_gpio_waitrdy);

void nand_wait_readrdy(struct nand_chip *chip)
{
	if (!(chip->options & NAND_NEED_READRDY))
		return;
	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {NAND_OP_WAIT_RDY(TIMING_MS(chip, tR_max), 0)};
		WARN_ON(nand_exec_instrs(chip, instrs, ARRAY_SIZE(instrs)));
		return;
	}
	if (chip->legacy.dev_ready)
		nand_wait_ready(chip);
	else
		udelay((unsigned long)chip->legacy.chip_delay);
}
