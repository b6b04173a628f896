// Toshiba chips: spare size and ECC needs from the extended ID, marker
// pages, the on-chip ECC of some single-level chips with its status
// command, and the timings some models can really run.
#include "internals.h"

#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/string.h>

namespace {

constexpr u8 TOSHIBA_NAND_CMD_ECC_STATUS_READ = 0x7a;
// One status byte per ECC step, for at most this many steps.
constexpr int toshiba_max_ecc_steps = 8;

int toshiba_nand_benand_read_eccstatus_op(struct nand_chip *chip, u8 *buf)
{
	const struct nand_interface_config *conf = chip->current_interface_config;

	if (nand_has_exec_op(chip) && nand_interface_is_sdr(conf) && chip->ecc.steps <= toshiba_max_ecc_steps) {
		const struct nand_op_instr instrs[] = {
			NAND_OP_CMD(TOSHIBA_NAND_CMD_ECC_STATUS_READ, NAND_COMMON_TIMING_NS(conf, tADL_min)),
			NAND_OP_8BIT_DATA_IN((u32)chip->ecc.steps, buf, 0),
		};
		if (chip->cur_cs < 0 || (u32)chip->cur_cs >= chip->base.memorg.ntargets)
			return -EINVAL;
		struct nand_operation op = NAND_OPERATION((u32)chip->cur_cs, instrs);
		return nand_exec_op(chip, &op);
	}
	return -ENOTSUPP;
}

// The bitflips of an on-chip ECC read: per step from the status command,
// else from the status register.
int toshiba_nand_benand_eccstatus(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u8 ecc_status[toshiba_max_ecc_steps];
	unsigned int max_bitflips = 0;
	u8 status;
	int ret;

	if (!toshiba_nand_benand_read_eccstatus_op(chip, ecc_status)) {
		for (int i = 0; i < chip->ecc.steps; i++) {
			u8 bitflips = ecc_status[i] & 0xf;
			if (bitflips == 0xf) {
				mtd->ecc_stats.failed++;
			} else {
				mtd->ecc_stats.corrected += bitflips;
				max_bitflips = max(max_bitflips, (unsigned int)bitflips);
			}
		}
		return (int)max_bitflips;
	}
	ret = nand_status_op(chip, &status);
	if (ret)
		return ret;
	if (status & NAND_STATUS_FAIL) {
		mtd->ecc_stats.failed++;
	} else if (status & 0x08) {
		mtd->ecc_stats.corrected += mtd->bitflip_threshold;
		return (int)mtd->bitflip_threshold;
	}
	return 0;
}

int toshiba_nand_read_page_benand(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	int ret = nand_read_page_raw(chip, buf, oob_required, page);

	if (ret)
		return ret;
	return toshiba_nand_benand_eccstatus(chip);
}

int toshiba_nand_read_subpage_benand(struct nand_chip *chip, u32 data_offs, u32 readlen, u8 *bufpoi, int page)
{
	int ret = nand_read_page_op(chip, (unsigned int)page, data_offs, bufpoi + data_offs, readlen);

	if (ret)
		return ret;
	return toshiba_nand_benand_eccstatus(chip);
}

void toshiba_nand_benand_init(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// The chip corrects 8 bits per 512 bytes itself; the whole spare area is free.
	chip->ecc.bytes = 0;
	chip->ecc.size = 512;
	chip->ecc.strength = 8;
	chip->ecc.read_page = toshiba_nand_read_page_benand;
	chip->ecc.read_subpage = toshiba_nand_read_subpage_benand;
	chip->ecc.write_page = nand_write_page_raw;
	chip->ecc.read_page_raw = nand_read_page_raw_notsupp;
	chip->ecc.write_page_raw = nand_write_page_raw_notsupp;
	chip->options |= NAND_SUBPAGE_READ;
	mtd->ooblayout = nand_get_large_page_ooblayout();
}

void toshiba_nand_decode_id(struct nand_chip *chip)
{
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);
	const u8 *id = chip->id.data;

	nand_decode_ext_id(chip);
	nand_maker_set_requirement(chip, 0, 0);
	if (chip->id.len < 6 || !nand_maker_is_slc(chip))
		return;
	if ((id[5] & 7) == 6 && !(id[4] & 0x80))
		memorg->oobsize = mtd->oobsize = memorg->pagesize / 16;
	switch (id[5] & 7) {
	case 4:
		nand_maker_set_requirement(chip, 1, 512);
		break;
	case 5:
		nand_maker_set_requirement(chip, 4, 512);
		break;
	case 6:
		nand_maker_set_requirement(chip, 8, 512);
		break;
	default:
		WARN(1, "Could not get ECC info\n");
		break;
	}
}

int tc58teg5dclta00_choose_interface_config(struct nand_chip *chip, struct nand_interface_config *iface)
{
	return nand_maker_choose_sdr_mode(chip, iface, 5);
}

int tc58nvg0s3e_choose_interface_config(struct nand_chip *chip, struct nand_interface_config *iface)
{
	return nand_maker_choose_sdr_mode(chip, iface, 2);
}

// Mode 4 with the timings these two chips really keep.
int th58nvg2s3hbai4_choose_interface_config(struct nand_chip *chip, struct nand_interface_config *iface)
{
	struct nand_sdr_timings *p = &iface->timings.sdr;

	onfi_fill_interface_config(chip, iface, NAND_SDR_IFACE, 4);
	p->tBERS_max = 5000000000ull;
	p->tPROG_max = 700000000ull;
	p->tALS_min = 12000;
	p->tCHZ_max = 20000;
	p->tCLS_min = 12000;
	p->tCOH_min = 0;
	p->tDS_min = 12000;
	p->tRHOH_min = 25000;
	p->tRHW_min = 30000;
	p->tRHZ_max = 60000;
	p->tWHR_min = 60000;
	struct nand_sdr_timings fixed = *p;
	return nand_choose_best_sdr_timings(chip, iface, &fixed);
}

int toshiba_nand_init(struct nand_chip *chip)
{
	const char *model = chip->parameters.model ? chip->parameters.model : "";

	if (nand_maker_is_slc(chip)) {
		chip->options |= NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE;
		if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_ON_DIE && (chip->id.data[4] & 0x80))
			toshiba_nand_benand_init(chip);
	}
	if (!strcmp(model, "TC58TEG5DCLTA00")) {
		chip->ops.choose_interface_config = tc58teg5dclta00_choose_interface_config;
		chip->options |= NAND_NEED_SCRAMBLING;
		nand_to_mtd(chip)->pairing = &dist3_pairing_scheme;
	}
	if (!strncmp(model, "TC58NVG0S3E", 11))
		chip->ops.choose_interface_config = tc58nvg0s3e_choose_interface_config;
	if (!strncmp(model, "TH58NVG2S3HBAI4", 15) || !strncmp(model, "TH58NVG3S0HBAI4", 15))
		chip->ops.choose_interface_config = th58nvg2s3hbai4_choose_interface_config;
	return 0;
}

} // namespace

const struct nand_manufacturer_ops toshiba_nand_manuf_ops = {toshiba_nand_decode_id, toshiba_nand_init, nullptr,
							     nullptr};
