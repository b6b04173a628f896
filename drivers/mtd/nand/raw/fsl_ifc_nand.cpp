// The NAND machine of the integrated flash controller: a bank runs whole
// NAND sequences (commands, address cycles, data to and from its SRAM,
// status) and checks an ECC per 512-byte sector. The raw NAND layer drives
// it through the legacy command interface: each command becomes a
// programmed sequence, the buffer accessors move through the SRAM buffer
// of the page, and the completion event comes from the controller core's
// interrupt.
#include "fsl_ifc_nand.h"

#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/timekeeping.h>

// A sequence that has not completed in this many ticks (one second) has failed.
#define IFC_TIMEOUT_TICKS 100

namespace {

DEFINE_MUTEX(fsl_ifc_nand_mutex);

const u8 bbt_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};

constexpr u32 ifc_bbt_options = NAND_BBT_LASTBLOCK | NAND_BBT_CREATE | NAND_BBT_WRITE | NAND_BBT_2BIT |
				NAND_BBT_VERSION;
static_assert(ifc_bbt_options == 0x2312, "one table for the device, not per chip");

struct fsl_ifc_mtd *ifc_priv(struct nand_chip *chip) { return (struct fsl_ifc_mtd *)nand_get_controller_data(chip); }
struct fsl_ifc_nand_ctrl *ifc_nctrl(struct fsl_ifc_mtd *priv)
{
	return (struct fsl_ifc_nand_ctrl *)priv->ctrl->nand_ctx;
}

int fsl_ifc_ooblayout_ecc(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	if (section)
		return -ERANGE;
	oobregion->offset = 8;
	oobregion->length = (u32)chip->ecc.total;
	return 0;
}

int fsl_ifc_ooblayout_free(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	struct nand_chip *chip = mtd_to_nand(mtd);
	bool small = mtd->writesize == 512 && !(chip->options & NAND_BUSWIDTH_16);

	if (section > 1)
		return -ERANGE;
	if (small) {
		oobregion->offset = section ? 6 : 0;
		oobregion->length = section ? 2 : 5;
		return 0;
	}
	if (!section) {
		oobregion->offset = 2;
		oobregion->length = 6;
	} else {
		oobregion->offset = 8 + (u32)chip->ecc.total;
		oobregion->length = mtd->oobsize - oobregion->offset;
	}
	return 0;
}

const struct mtd_ooblayout_ops fsl_ifc_ooblayout_ops = {fsl_ifc_ooblayout_ecc, fsl_ifc_ooblayout_free};

// Where the command works: the row and column registers, and the SRAM
// buffer of the page with the accessors' start.
void set_addr(struct nand_chip *chip, int column, int page_addr, bool oob)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	struct ifc_ctrl *ctrl = priv->ctrl;
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 buf_num;

	nctrl->page = (u32)page_addr;
	ifc_nand_out(ctrl, IFC_NAND_ROW0, (u32)page_addr);
	ifc_nand_out(ctrl, IFC_NAND_COL0, (oob ? IFC_NAND_COL_MS : 0) | (u32)column);
	buf_num = (u32)page_addr & priv->bufnum_mask;
	nctrl->addr = priv->vbase + buf_num * (mtd->writesize * 2);
	nctrl->index = (u32)column;
	if (oob)
		nctrl->index += mtd->writesize;
}

// Starts the programmed sequence and waits for its completion event; then
// collects the per-sector ECC results of a read.
void fsl_ifc_run_command(struct nand_chip *chip)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	struct ifc_ctrl *ctrl = priv->ctrl;
	struct mtd_info *mtd = nand_to_mtd(chip);

	ifc_nand_out(ctrl, IFC_NAND_CSEL, (u32)priv->bank << 26);
	ctrl->nand_status = 0;
	ifc_nand_out(ctrl, IFC_NAND_SEQ_STRT, IFC_NAND_SEQ_STRT_FIR_STRT);
	wait_event_timeout(ctrl->nand_wait, ctrl->nand_status, IFC_TIMEOUT_TICKS);

	if (!ctrl->nand_status)
		dev_err(priv->dev, "Controller is not responding\n");
	if (ctrl->nand_status & IFC_NAND_EVTER_STAT_FTOER)
		dev_err(priv->dev, "NAND Flash Timeout Error\n");
	if (ctrl->nand_status & IFC_NAND_EVTER_STAT_WPER)
		dev_err(priv->dev, "NAND Flash Write Protect Error\n");

	nctrl->max_bitflips = 0;
	if (nctrl->eccread) {
		int steps = chip->ecc.steps;
		int start = (int)(nctrl->page & priv->bufnum_mask) * steps;
		u32 eccstat = 0;

		for (int i = start; i < start + steps; i++) {
			if (i == start || !(i % 4))
				eccstat = ifc_nand_in(ctrl, IFC_NAND_ECCSTAT(i / 4));
			u32 errors = (eccstat >> ((3 - i % 4) * 8)) & 15;
			if (errors == 15) {
				ctrl->nand_status |= IFC_NAND_EVTER_STAT_ECCER;
			} else {
				mtd->ecc_stats.corrected += errors;
				nctrl->max_bitflips = max(nctrl->max_bitflips, errors);
			}
		}
		nctrl->eccread = 0;
	}
}

void fsl_ifc_do_read(struct nand_chip *chip, bool oob)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct ifc_ctrl *ctrl = priv->ctrl;

	if (nand_to_mtd(chip)->writesize > 512) {
		ifc_nand_out(ctrl, IFC_NAND_FIR0,
			     IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_CA0) |
				     IFC_NAND_FIR_OP(2, IFC_FIR_OP_RA0) | IFC_NAND_FIR_OP(3, IFC_FIR_OP_CMD1) |
				     IFC_NAND_FIR_OP(4, IFC_FIR_OP_RBCD));
		ifc_nand_out(ctrl, IFC_NAND_FIR1, 0);
		ifc_nand_out(ctrl, IFC_NAND_FCR0, (u32)NAND_CMD_READ0 << 24 | (u32)NAND_CMD_READSTART << 16);
	} else {
		ifc_nand_out(ctrl, IFC_NAND_FIR0,
			     IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_CA0) |
				     IFC_NAND_FIR_OP(2, IFC_FIR_OP_RA0) | IFC_NAND_FIR_OP(3, IFC_FIR_OP_RBCD));
		ifc_nand_out(ctrl, IFC_NAND_FIR1, 0);
		ifc_nand_out(ctrl, IFC_NAND_FCR0, oob ? (u32)NAND_CMD_READOOB << 24 : (u32)NAND_CMD_READ0 << 24);
	}
}

void fsl_ifc_select_chip(struct nand_chip *chip, int cs) {}

// The chip's status after a program or erase. A sequence that ended
// without its completion event (or with the flash time-out) did not finish
// the operation: the status says so, whatever the register holds.
int fsl_ifc_wait(struct nand_chip *chip)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	struct ifc_ctrl *ctrl = priv->ctrl;
	u32 status;

	ifc_nand_out(ctrl, IFC_NAND_FIR0, IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_RDSTAT));
	ifc_nand_out(ctrl, IFC_NAND_FCR0, (u32)NAND_CMD_STATUS << 24);
	ifc_nand_out(ctrl, IFC_NAND_FBCR, 1);
	set_addr(chip, 0, 0, false);
	nctrl->read_bytes = 1;
	fsl_ifc_run_command(chip);

	status = ifc_nand_in(ctrl, IFC_NAND_FSR) >> 24;
	if (!(ctrl->nand_status & IFC_NAND_EVTER_STAT_OPC) || (ctrl->nand_status & IFC_NAND_EVTER_STAT_FTOER))
		status |= NAND_STATUS_FAIL;
	return (int)(status | NAND_STATUS_WP);
}

// A page whose ECC found an uncorrectable sector may be an erased page
// with a few stuck bits: each step is checked against all-ones.
int check_erased_page(struct nand_chip *chip, u8 *buf)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u8 *ecc = chip->oob_poi;
	const int ecc_size = chip->ecc.bytes;
	const int pkt_size = chip->ecc.size;
	int bitflips = 0;
	struct mtd_oob_region oobregion = {};

	mtd_ooblayout_ecc(mtd, 0, &oobregion);
	ecc += oobregion.offset;
	for (int i = 0; i < chip->ecc.steps; i++) {
		int res = nand_check_erased_ecc_chunk(buf, pkt_size, ecc, ecc_size, nullptr, 0, chip->ecc.strength);
		if (res < 0) {
			mtd->ecc_stats.failed++;
		} else {
			mtd->ecc_stats.corrected += (u32)res;
			bitflips = max(res, bitflips);
		}
		buf += pkt_size;
		ecc += ecc_size;
	}
	return bitflips;
}

int fsl_ifc_read_page(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	struct ifc_ctrl *ctrl = priv->ctrl;
	struct mtd_info *mtd = nand_to_mtd(chip);

	nand_read_page_op(chip, (unsigned int)page, 0, buf, mtd->writesize);
	if (oob_required)
		fsl_ifc_read_buf(chip, chip->oob_poi, (int)mtd->oobsize);
	if (ctrl->nand_status & IFC_NAND_EVTER_STAT_ECCER) {
		if (!oob_required)
			fsl_ifc_read_buf(chip, chip->oob_poi, (int)mtd->oobsize);
		return check_erased_page(chip, buf);
	}
	if (ctrl->nand_status != IFC_NAND_EVTER_STAT_OPC)
		mtd->ecc_stats.failed++;
	return (int)nctrl->max_bitflips;
}

int fsl_ifc_write_page(struct nand_chip *chip, const u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	nand_prog_page_begin_op(chip, (unsigned int)page, 0, buf, mtd->writesize);
	fsl_ifc_write_buf(chip, chip->oob_poi, (int)mtd->oobsize);
	return nand_prog_page_end_op(chip);
}

int fsl_ifc_attach_chip(struct nand_chip *chip)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 csor = ifc_global_in(priv->ctrl, FSL_IFC_CSOR(priv->bank));

	if (csor & CSOR_NAND_ECC_DEC_EN) {
		chip->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
		mtd->ooblayout = &fsl_ifc_ooblayout_ops;
		chip->ecc.size = 512;
		if ((csor & CSOR_NAND_ECC_MODE_MASK) == CSOR_NAND_ECC_MODE_4) {
			chip->ecc.bytes = 8;
			chip->ecc.strength = 4;
		} else {
			chip->ecc.bytes = 16;
			chip->ecc.strength = 8;
		}
	} else {
		chip->ecc.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
		chip->ecc.algo = NAND_ECC_ALGO_HAMMING;
	}
	return 0;
}

const struct nand_controller_ops fsl_ifc_controller_ops = {fsl_ifc_attach_chip, nullptr, nullptr, nullptr};

// Clears the SRAM of version 1.1 by a READID sequence over an 8 KiB page;
// newer controllers clear it themselves on request.
int fsl_ifc_sram_init(struct fsl_ifc_mtd *priv)
{
	struct ifc_ctrl *ctrl = priv->ctrl;
	int bank = priv->bank;

	if (ctrl->version > FSL_IFC_VERSION_1_1_0) {
		ifc_nand_out(ctrl, IFC_NAND_NCFGR, ifc_nand_in(ctrl, IFC_NAND_NCFGR) | IFC_NAND_NCFGR_SRAM_INIT_EN);
		u64 deadline = ktime_get_ns() + 1000000000ull;
		while (ifc_nand_in(ctrl, IFC_NAND_NCFGR) & IFC_NAND_NCFGR_SRAM_INIT_EN) {
			if (ktime_get_ns() > deadline) {
				dev_err(priv->dev, "Failed to initialize SRAM!\n");
				return -ETIMEDOUT;
			}
			usleep_range(3, 10);
		}
		return 0;
	}

	u32 csor = ifc_global_in(ctrl, FSL_IFC_CSOR(bank));
	u32 csor_ext = ifc_global_in(ctrl, FSL_IFC_CSOR_EXT(bank));
	int ret = 0;

	ifc_global_out(ctrl, FSL_IFC_CSOR(bank), (csor & ~CSOR_NAND_PGS_MASK) | 0x0018c000u);
	ifc_global_out(ctrl, FSL_IFC_CSOR_EXT(bank), 0x400);
	ifc_nand_out(ctrl, IFC_NAND_FIR0,
		     IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_UA) |
			     IFC_NAND_FIR_OP(2, IFC_FIR_OP_RB));
	ifc_nand_out(ctrl, IFC_NAND_FCR0, (u32)NAND_CMD_READID << 24);
	ifc_nand_out(ctrl, IFC_NAND_ROW3, 0);
	ifc_nand_out(ctrl, IFC_NAND_FBCR, 0);
	ifc_nand_out(ctrl, IFC_NAND_ROW0, 0);
	ifc_nand_out(ctrl, IFC_NAND_COL0, 0);
	ifc_nand_out(ctrl, IFC_NAND_CSEL, (u32)bank << 26);
	ctrl->nand_status = 0;
	ifc_nand_out(ctrl, IFC_NAND_SEQ_STRT, IFC_NAND_SEQ_STRT_FIR_STRT);
	wait_event_timeout(ctrl->nand_wait, ctrl->nand_status, IFC_TIMEOUT_TICKS);
	if (ctrl->nand_status != IFC_NAND_EVTER_STAT_OPC) {
		pr_err("fsl-ifc: Failed to Initialise SRAM\n");
		ret = -ETIMEDOUT;
	}
	// The bank gets its own page size back whether or not the sequence ran.
	ifc_global_out(ctrl, FSL_IFC_CSOR(bank), csor);
	ifc_global_out(ctrl, FSL_IFC_CSOR_EXT(bank), csor_ext);
	return ret;
}

int fsl_ifc_chip_init(struct fsl_ifc_mtd *priv)
{
	struct ifc_ctrl *ctrl = priv->ctrl;
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	struct nand_chip *chip = &priv->chip;
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 cspr = ifc_global_in(ctrl, FSL_IFC_CSPR(priv->bank));
	u32 csor;
	int ret;

	mtd->dev.parent = priv->dev;
	mtd->dev.of_node = priv->dev->of_node;

	chip->legacy.read_byte = (cspr & CSPR_PORT_SIZE_16) ? fsl_ifc_read_byte16 : fsl_ifc_read_byte;
	chip->legacy.write_buf = fsl_ifc_write_buf;
	chip->legacy.read_buf = fsl_ifc_read_buf;
	chip->legacy.select_chip = fsl_ifc_select_chip;
	chip->legacy.cmdfunc = fsl_ifc_cmdfunc;
	chip->legacy.waitfunc = fsl_ifc_wait;
	chip->legacy.set_features = nand_get_set_features_notsupp;
	chip->legacy.get_features = nand_get_set_features_notsupp;

	priv->bbt_main = {ifc_bbt_options, {}, 2, 6, {}, 4, 4, 0, bbt_pattern};
	priv->bbt_mirror = {ifc_bbt_options, {}, 2, 6, {}, 4, 4, 0, mirror_pattern};
	chip->bbt_td = &priv->bbt_main;
	chip->bbt_md = &priv->bbt_mirror;

	ifc_nand_out(ctrl, IFC_NAND_NCFGR, 0);

	chip->bbt_options = NAND_BBT_USE_FLASH;
	chip->options = NAND_NO_SUBPAGE_WRITE;
	if (cspr & CSPR_PORT_SIZE_16)
		chip->options |= NAND_BUSWIDTH_16;
	chip->controller = &nctrl->controller;
	nand_set_controller_data(chip, priv);
	chip->ecc.read_page = fsl_ifc_read_page;
	chip->ecc.write_page = fsl_ifc_write_page;

	csor = ifc_global_in(ctrl, FSL_IFC_CSOR(priv->bank));
	switch (csor & CSOR_NAND_PGS_MASK) {
	case CSOR_NAND_PGS_512:
		// The small-page factory marker sits at byte 5: the patterns start at 0.
		if (!(chip->options & NAND_BUSWIDTH_16)) {
			priv->bbt_main.offs = 0;
			priv->bbt_mirror.offs = 0;
		}
		priv->bufnum_mask = 15;
		break;
	case CSOR_NAND_PGS_2K:
		priv->bufnum_mask = 3;
		break;
	case CSOR_NAND_PGS_4K:
		priv->bufnum_mask = 1;
		break;
	case CSOR_NAND_PGS_8K:
		priv->bufnum_mask = 0;
		break;
	default:
		dev_err(priv->dev, "bad csor %#x: bad page size\n", csor);
		return -ENODEV;
	}

	if (ctrl->version >= FSL_IFC_VERSION_1_1_0) {
		ret = fsl_ifc_sram_init(priv);
		if (ret)
			return ret;
	}
	if (ctrl->version >= FSL_IFC_VERSION_2_0_0)
		priv->bufnum_mask = (priv->bufnum_mask * 2) + 1;
	return 0;
}

const char *const part_probe_types[] = {"cmdlinepart", "RedBoot", "ofpart", nullptr};

int fsl_ifc_nand_remove(struct platform_device *pdev)
{
	struct fsl_ifc_mtd *priv = (struct fsl_ifc_mtd *)dev_get_drvdata(&pdev->dev);
	struct nand_chip *chip = &priv->chip;
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct ifc_ctrl *ctrl = priv->ctrl;
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);

	WARN_ON(mtd_device_unregister(mtd));
	nand_cleanup(chip);
	kfree(mtd->name);
	mtd->name = nullptr;
	if (priv->vbase)
		iounmap(priv->vbase);
	nctrl->chips[priv->bank] = nullptr;

	mutex_lock(&fsl_ifc_nand_mutex);
	if (!--nctrl->counter) {
		ctrl->nand_ctx = nullptr;
		kfree(nctrl);
	}
	mutex_unlock(&fsl_ifc_nand_mutex);
	return 0;
}

const struct of_device_id fsl_ifc_nand_match[] = {
	{.compatible = "fsl,ifc-nand"},
	{},
};

struct platform_driver fsl_ifc_nand_driver;

} // namespace

u8 fsl_ifc_read_byte(struct nand_chip *chip)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);

	if (nctrl->index < nctrl->read_bytes)
		return in_8(nctrl->addr + nctrl->index++);
	dev_err(priv->dev, "%s: beyond end of buffer\n", __func__);
	return 0xff;
}

u8 fsl_ifc_read_byte16(struct nand_chip *chip)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);

	if (nctrl->index < nctrl->read_bytes) {
		u16 data = ifc_in16(priv->ctrl, nctrl->addr + nctrl->index);
		nctrl->index += 2;
		return (u8)data;
	}
	dev_err(priv->dev, "%s: beyond end of buffer\n", __func__);
	return 0xff;
}

void fsl_ifc_read_buf(struct nand_chip *chip, u8 *buf, int len)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	int avail;

	if (len < 0) {
		dev_err(priv->dev, "%s: len %d bytes", __func__, len);
		return;
	}
	avail = nctrl->index < nctrl->read_bytes ? min(len, (int)(nctrl->read_bytes - nctrl->index)) : 0;
	_memcpy_fromio(buf, nctrl->addr + nctrl->index, (unsigned long)avail);
	nctrl->index += (u32)avail;
	if (len > avail)
		dev_err(priv->dev, "%s: beyond end of buffer (%d requested, %d available)\n", __func__, len, avail);
}

void fsl_ifc_write_buf(struct nand_chip *chip, const u8 *buf, int len)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	struct mtd_info *mtd = nand_to_mtd(chip);
	u32 bufsize = mtd->writesize + mtd->oobsize;

	if (len <= 0) {
		dev_err(priv->dev, "%s: len %d bytes", __func__, len);
		return;
	}
	u32 room = nctrl->index < bufsize ? bufsize - nctrl->index : 0;
	if ((u32)len > room) {
		dev_err(priv->dev, "%s: beyond end of buffer (%d requested, %u available)\n", __func__, len, room);
		len = (int)room;
	}
	_memcpy_toio(nctrl->addr + nctrl->index, buf, (unsigned long)len);
	nctrl->index += (u32)len;
}

void fsl_ifc_cmdfunc(struct nand_chip *chip, unsigned int command, int column, int page_addr)
{
	struct fsl_ifc_mtd *priv = ifc_priv(chip);
	struct fsl_ifc_nand_ctrl *nctrl = ifc_nctrl(priv);
	struct ifc_ctrl *ctrl = priv->ctrl;
	struct mtd_info *mtd = nand_to_mtd(chip);

	nctrl->read_bytes = 0;
	if (command != NAND_CMD_PAGEPROG)
		nctrl->index = 0;

	switch (command) {
	case NAND_CMD_READ0:
		ifc_nand_out(ctrl, IFC_NAND_FBCR, 0);
		set_addr(chip, 0, page_addr, false);
		nctrl->read_bytes = mtd->writesize + mtd->oobsize;
		nctrl->index += (u32)column;
		if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_ON_HOST)
			nctrl->eccread = 1;
		fsl_ifc_do_read(chip, false);
		fsl_ifc_run_command(chip);
		return;
	case NAND_CMD_READOOB:
		ifc_nand_out(ctrl, IFC_NAND_FBCR, mtd->oobsize - (u32)column);
		set_addr(chip, column, page_addr, true);
		nctrl->read_bytes = mtd->writesize + mtd->oobsize;
		fsl_ifc_do_read(chip, true);
		fsl_ifc_run_command(chip);
		return;
	case NAND_CMD_READID:
	case NAND_CMD_PARAM: {
		// Three copies of a parameter page, or the ID bytes.
		u32 len = command == NAND_CMD_PARAM ? 256 * 3 : 8;
		u32 last = command == NAND_CMD_PARAM ? IFC_FIR_OP_RBCD : IFC_FIR_OP_RB;
		ifc_nand_out(ctrl, IFC_NAND_FIR0,
			     IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_UA) |
				     IFC_NAND_FIR_OP(2, last));
		ifc_nand_out(ctrl, IFC_NAND_FCR0, command << 24);
		ifc_nand_out(ctrl, IFC_NAND_ROW3, (u32)column);
		ifc_nand_out(ctrl, IFC_NAND_FBCR, len);
		nctrl->read_bytes = len;
		set_addr(chip, 0, 0, false);
		fsl_ifc_run_command(chip);
		return;
	}
	case NAND_CMD_ERASE1:
		set_addr(chip, 0, page_addr, false);
		return;
	case NAND_CMD_ERASE2:
		ifc_nand_out(ctrl, IFC_NAND_FIR0,
			     IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_RA0) |
				     IFC_NAND_FIR_OP(2, IFC_FIR_OP_CMD1));
		ifc_nand_out(ctrl, IFC_NAND_FCR0, (u32)NAND_CMD_ERASE1 << 24 | (u32)NAND_CMD_ERASE2 << 16);
		ifc_nand_out(ctrl, IFC_NAND_FBCR, 0);
		nctrl->read_bytes = 0;
		fsl_ifc_run_command(chip);
		return;
	case NAND_CMD_SEQIN: {
		u32 nand_fcr0;
		nctrl->column = (u32)column;
		nctrl->oob = 0;
		if (mtd->writesize > 512) {
			nand_fcr0 = (u32)NAND_CMD_SEQIN << 24 | (u32)NAND_CMD_STATUS << 16 | (u32)NAND_CMD_PAGEPROG << 8;
			ifc_nand_out(ctrl, IFC_NAND_FIR0,
				     IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_CA0) |
					     IFC_NAND_FIR_OP(2, IFC_FIR_OP_RA0) | IFC_NAND_FIR_OP(3, IFC_FIR_OP_WBCD) |
					     IFC_NAND_FIR_OP(4, IFC_FIR_OP_CMD2));
			ifc_nand_out(ctrl, IFC_NAND_FIR1,
				     IFC_NAND_FIR_OP(5, IFC_FIR_OP_CW1) | IFC_NAND_FIR_OP(6, IFC_FIR_OP_RDSTAT));
		} else {
			nand_fcr0 = (u32)NAND_CMD_PAGEPROG << 16 | (u32)NAND_CMD_SEQIN << 8 | NAND_CMD_STATUS;
			ifc_nand_out(ctrl, IFC_NAND_FIR0,
				     IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_CMD2) |
					     IFC_NAND_FIR_OP(2, IFC_FIR_OP_CA0) | IFC_NAND_FIR_OP(3, IFC_FIR_OP_RA0) |
					     IFC_NAND_FIR_OP(4, IFC_FIR_OP_WBCD));
			ifc_nand_out(ctrl, IFC_NAND_FIR1,
				     IFC_NAND_FIR_OP(5, IFC_FIR_OP_CMD1) | IFC_NAND_FIR_OP(6, IFC_FIR_OP_CW3) |
					     IFC_NAND_FIR_OP(7, IFC_FIR_OP_RDSTAT));
			if ((u32)column >= mtd->writesize)
				nand_fcr0 |= (u32)NAND_CMD_READOOB << 24;
			else
				nand_fcr0 |= (u32)NAND_CMD_READ0 << 24;
		}
		if ((u32)column >= mtd->writesize) {
			column -= (int)mtd->writesize;
			nctrl->oob = 1;
		}
		ifc_nand_out(ctrl, IFC_NAND_FCR0, nand_fcr0);
		set_addr(chip, column, page_addr, nctrl->oob);
		return;
	}
	case NAND_CMD_PAGEPROG:
		ifc_nand_out(ctrl, IFC_NAND_FBCR, nctrl->oob ? nctrl->index - nctrl->column : 0);
		fsl_ifc_run_command(chip);
		return;
	case NAND_CMD_STATUS: {
		ifc_nand_out(ctrl, IFC_NAND_FIR0, IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0) | IFC_NAND_FIR_OP(1, IFC_FIR_OP_RB));
		ifc_nand_out(ctrl, IFC_NAND_FCR0, (u32)NAND_CMD_STATUS << 24);
		ifc_nand_out(ctrl, IFC_NAND_FBCR, 1);
		set_addr(chip, 0, 0, false);
		nctrl->read_bytes = 1;
		fsl_ifc_run_command(chip);
		// The controller gates write protection itself: the chip is always
		// reported writable.
		if (chip->options & NAND_BUSWIDTH_16)
			ifc_out16(ctrl, ifc_in16(ctrl, nctrl->addr) | NAND_STATUS_WP, nctrl->addr);
		else
			out_8(nctrl->addr, in_8(nctrl->addr) | NAND_STATUS_WP);
		return;
	}
	case NAND_CMD_RESET:
		ifc_nand_out(ctrl, IFC_NAND_FIR0, IFC_NAND_FIR_OP(0, IFC_FIR_OP_CW0));
		ifc_nand_out(ctrl, IFC_NAND_FCR0, (u32)NAND_CMD_RESET << 24);
		fsl_ifc_run_command(chip);
		return;
	default:
		dev_err(priv->dev, "%s: error, unsupported command 0x%x.\n", __func__, command);
	}
}

int fsl_ifc_nand_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *node = dev->of_node;
	struct ifc_ctrl *ctrl = fsl_ifc_ctrl_dev;
	struct fsl_ifc_nand_ctrl *nctrl;
	struct fsl_ifc_mtd *priv;
	struct mtd_info *mtd;
	struct resource res;
	int bank, ret;

	if (!ctrl || !ctrl->runtime_regs)
		return -ENODEV;
	ret = of_address_to_resource(node, 0, &res);
	if (ret) {
		dev_err(dev, "%s: failed to get resource\n", __func__);
		return ret;
	}
	for (bank = 0; bank < ctrl->bank_count; bank++) {
		u32 cspr = ifc_global_in(ctrl, FSL_IFC_CSPR(bank));
		if ((cspr & CSPR_V) && (cspr & CSPR_MSEL) == CSPR_MSEL_NAND &&
		    (cspr & CSPR_BA) == convert_ifc_address((u32)res.start))
			break;
	}
	if (bank >= ctrl->bank_count) {
		dev_err(dev, "%s: address did not match any chip selects\n", __func__);
		return -ENODEV;
	}

	priv = (struct fsl_ifc_mtd *)devm_kzalloc(dev, sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	mutex_lock(&fsl_ifc_nand_mutex);
	if (!ctrl->nand_ctx) {
		nctrl = (struct fsl_ifc_nand_ctrl *)kzalloc(sizeof(*nctrl), GFP_KERNEL);
		if (!nctrl) {
			mutex_unlock(&fsl_ifc_nand_mutex);
			return -ENOMEM;
		}
		ctrl->nand_ctx = nctrl;
		mutex_init(&nctrl->controller.lock);
	} else {
		nctrl = (struct fsl_ifc_nand_ctrl *)ctrl->nand_ctx;
	}
	mutex_unlock(&fsl_ifc_nand_mutex);

	nctrl->chips[bank] = priv;
	priv->bank = bank;
	priv->ctrl = ctrl;
	priv->dev = dev;
	mtd = nand_to_mtd(&priv->chip);

	priv->vbase = (u8 *)ioremap(res.start, (unsigned long)resource_size(&res));
	if (!priv->vbase) {
		dev_err(dev, "%s: failed to map chip region\n", __func__);
		ret = -ENOMEM;
		goto err;
	}
	dev_set_drvdata(dev, priv);

	ifc_nand_out(ctrl, IFC_NAND_EVTER_EN,
		     IFC_NAND_EVTER_EN_OPC_EN | IFC_NAND_EVTER_EN_FTOER_EN | IFC_NAND_EVTER_EN_WPER_EN);
	ifc_nand_out(ctrl, IFC_NAND_EVTER_INTR_EN,
		     IFC_NAND_EVTER_INTR_OPCIR_EN | IFC_NAND_EVTER_INTR_FTOERIR_EN |
			     IFC_NAND_EVTER_INTR_WPERIR_EN);

	mtd->name = kasprintf(GFP_KERNEL, "%llx.flash", (unsigned long long)res.start);
	if (!mtd->name) {
		ret = -ENOMEM;
		goto err;
	}
	ret = fsl_ifc_chip_init(priv);
	if (ret)
		goto err;

	nctrl->controller.ops = &fsl_ifc_controller_ops;
	ret = nand_scan(&priv->chip, 1);
	if (ret)
		goto err;
	ret = mtd_device_parse_register(mtd, part_probe_types, nullptr, nullptr, 0);
	if (ret) {
		nand_cleanup(&priv->chip);
		goto err;
	}
	mutex_lock(&fsl_ifc_nand_mutex);
	nctrl->counter++;
	mutex_unlock(&fsl_ifc_nand_mutex);
	dev_info(dev, "IFC NAND device at 0x%llx, bank %d\n", (unsigned long long)res.start, bank);
	return 0;

err:
	kfree(mtd->name);
	mtd->name = nullptr;
	if (priv->vbase)
		iounmap(priv->vbase);
	priv->vbase = nullptr;
	nctrl->chips[bank] = nullptr;
	dev_set_drvdata(dev, nullptr);
	return ret;
}

int fsl_ifc_nand_init(void)
{
	fsl_ifc_nand_driver.probe = fsl_ifc_nand_probe;
	fsl_ifc_nand_driver.remove = fsl_ifc_nand_remove;
	fsl_ifc_nand_driver.driver.name = "fsl,ifc-nand";
	fsl_ifc_nand_driver.driver.of_match_table = fsl_ifc_nand_match;
	return platform_driver_register(&fsl_ifc_nand_driver);
}
device_initcall_at(fsl_ifc_nand_init, 036);
