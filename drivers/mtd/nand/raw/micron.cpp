// Micron chips: the ONFI revision some pages leave 0, read-retry from the
// vendor block, marker pages, and the on-die ECC engine (4 or 8 bits per
// 512 bytes), which the chip may allow switching or keep on for good.
#define pr_fmt(fmt) "nand: " fmt

#include "internals.h"

#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/unaligned.h>

namespace {

constexpr int ONFI_FEATURE_ADDR_READ_RETRY = 0x89;
constexpr int ONFI_FEATURE_ON_DIE_ECC = 0x90;
constexpr u8 ONFI_FEATURE_ON_DIE_ECC_EN = 0x08;

// Status bits of an on-die ECC read.
constexpr u8 NAND_ECC_STATUS_WRITE_RECOMMENDED = 0x08;
// Joins the failure bit 0x01 with the two bits that encode the corrected range on 8-bit chips. On
// 4-bit chips 0x08 alone means that a rewrite is recommended.
constexpr u8 NAND_ECC_STATUS_MASK = 0x19;
constexpr u8 NAND_ECC_STATUS_UNCORRECTABLE = 0x01;
constexpr u8 NAND_ECC_STATUS_1_3_CORRECTED = 0x10;
constexpr u8 NAND_ECC_STATUS_4_6_CORRECTED = 0x08;
constexpr u8 NAND_ECC_STATUS_7_8_CORRECTED = 0x18;

struct micron_on_die_ecc {
	// The engine cannot be switched off, so setup calls become no-ops.
	bool forced;
	// The last state the chip accepted.
	bool enabled;
	// Holds a page and its spare area for the raw read; allocated for strength 4 only, otherwise
	// null.
	u8 *rawbuf;
};

struct micron_nand {
	struct micron_on_die_ecc ecc;
};

enum { MICRON_ON_DIE_UNSUPPORTED, MICRON_ON_DIE_SUPPORTED, MICRON_ON_DIE_MANDATORY };

struct micron_nand *micron_of(struct nand_chip *chip) { return (struct micron_nand *)chip->manufacturer.priv; }

int micron_nand_setup_read_retry(struct nand_chip *chip, int retry_mode)
{
	u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {(u8)retry_mode};

	return nand_set_features(chip, ONFI_FEATURE_ADDR_READ_RETRY, feature);
}

// Must run before micron_supports_on_die_ecc, whose feature calls need the on-die ECC address in
// the lists. The number of retry modes comes from the chip's own vendor block.
void micron_nand_onfi_init(struct nand_chip *chip)
{
	struct nand_parameters *p = &chip->parameters;

	if (p->onfi) {
		chip->read_retries = p->onfi->vendor[14];
		chip->ops.setup_read_retry = micron_nand_setup_read_retry;
	}
	if (p->supports_set_get_features) {
		static const int addrs[] = {ONFI_FEATURE_ADDR_READ_RETRY, ONFI_FEATURE_ON_DIE_ECC};
		for (int addr : addrs) {
			bitmap_set(p->set_feature_list, (unsigned int)addr, 1);
			bitmap_set(p->get_feature_list, (unsigned int)addr, 1);
		}
	}
}

// One 16-byte spare section belongs to each 512-byte step, with the ECC in its upper half: section
// 2 gives offset 40. -ERANGE tells the caller there are no more sections.
int micron_nand_on_die_4_ooblayout_ecc(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	if (section >= 4)
		return -ERANGE;
	oobregion->offset = (u32)(section * 16) + 8;
	oobregion->length = 8;
	return 0;
}

// Leaves out the first two bytes of each section, which in section 0 hold the bad block marker.
// Section 1 gives bytes 18 to 23.
int micron_nand_on_die_4_ooblayout_free(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	if (section >= 4)
		return -ERANGE;
	oobregion->offset = (u32)(section * 16) + 2;
	oobregion->length = 6;
	return 0;
}

const struct mtd_ooblayout_ops micron_nand_on_die_4_ooblayout_ops = {micron_nand_on_die_4_ooblayout_ecc,
								     micron_nand_on_die_4_ooblayout_free};

// The ECC bytes lie together at the end of the spare area: with 128 spare bytes and a total of 64
// they start at offset 64.
int micron_nand_on_die_8_ooblayout_ecc(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	if (section)
		return -ERANGE;
	oobregion->offset = mtd->oobsize - (u32)chip->ecc.total;
	oobregion->length = (u32)chip->ecc.total;
	return 0;
}

// Covers what lies between the two marker bytes and the ECC: with 128 spare bytes and a total of
// 64, that is 62 bytes from offset 2.
int micron_nand_on_die_8_ooblayout_free(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	struct nand_chip *chip = mtd_to_nand(mtd);

	if (section)
		return -ERANGE;
	oobregion->offset = 2;
	oobregion->length = mtd->oobsize - (u32)chip->ecc.total - 2;
	return 0;
}

const struct mtd_ooblayout_ops micron_nand_on_die_8_ooblayout_ops = {micron_nand_on_die_8_ooblayout_ecc,
								     micron_nand_on_die_8_ooblayout_free};

// The flag follows the chip only when the command succeeded, so after a failure the next call
// sends it again.
int micron_nand_on_die_ecc_setup(struct nand_chip *chip, bool enable)
{
	struct micron_nand *micron = micron_of(chip);
	u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {};
	int ret;

	if (micron->ecc.forced || micron->ecc.enabled == enable)
		return 0;
	if (enable)
		feature[0] = ONFI_FEATURE_ON_DIE_ECC_EN;
	ret = nand_set_features(chip, ONFI_FEATURE_ON_DIE_ECC, feature);
	if (!ret)
		micron->ecc.enabled = enable;
	return ret;
}

// Returns the largest bitflip count of a single step, or a negative error. An uncorrectable page
// is counted in ecc_stats.failed and returns 0, not an error.
int micron_nand_on_die_ecc_status_4(struct nand_chip *chip, u8 status, void *buf, int page, int oob_required)
{
	struct micron_nand *micron = micron_of(chip);
	struct mtd_info *mtd = nand_to_mtd(chip);
	unsigned int max_bitflips = 0;
	int ret;

	if (!(status & NAND_ECC_STATUS_WRITE_RECOMMENDED)) {
		if (status & NAND_STATUS_FAIL)
			mtd->ecc_stats.failed++;
		return 0;
	}
	// The chip only says a rewrite is due: count the bits it corrected by
	// comparing with a raw read.
	if (!oob_required) {
		// The comparison needs the corrected spare bytes too, and they must be fetched before the
		// raw read replaces the page in the chip's register. The call with a final true only asks
		// whether the controller can do the transfer.
		if (!nand_has_exec_op(chip) || !nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, true))
			ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, false);
		else
			ret = nand_change_read_column_op(chip, mtd->writesize, chip->oob_poi, mtd->oobsize, false);
		if (ret)
			return ret;
	}
	// With the engine still on, the second read would be corrected as well and the comparison
	// would find no flips.
	micron_nand_on_die_ecc_setup(chip, false);
	ret = nand_read_page_op(chip, (unsigned int)page, 0, micron->ecc.rawbuf, mtd->writesize + mtd->oobsize);
	if (ret)
		return ret;
	for (int step = 0; step < chip->ecc.steps; step++) {
		unsigned int offs = (unsigned int)(step * chip->ecc.size);
		unsigned int bitflips = 0;
		const u8 *corrected = (const u8 *)buf + offs, *raw = micron->ecc.rawbuf + offs;
		for (int i = 0; i < chip->ecc.size; i++)
			bitflips += (unsigned int)__builtin_popcount(corrected[i] ^ raw[i]);
		// Compares bytes 4 to 15 of the section, the 8 ECC bytes and the 4 before them; bytes 0 to
		// 3 are left out.
		const u8 *spare = chip->oob_poi + step * 16 + 4;
		const u8 *rawspare = micron->ecc.rawbuf + mtd->writesize + step * 16 + 4;
		for (int i = 0; i < chip->ecc.bytes + 4; i++)
			bitflips += (unsigned int)__builtin_popcount(spare[i] ^ rawspare[i]);
		// More flips than the engine can correct contradicts a status that reported a correction.
		if (WARN_ON(bitflips > (unsigned int)chip->ecc.strength))
			return -EINVAL;
		// The strength applies per step, so the maximum is returned while the statistics take the
		// sum: steps with 1, 0, 3 and 0 flips return 3 and add 4.
		max_bitflips = max(max_bitflips, bitflips);
		mtd->ecc_stats.corrected += bitflips;
	}
	return (int)max_bitflips;
}

// The chip reports a range and its upper end is used, so the count is not too low: status 0xf0
// masks to 0x10, one to three flips, and gives 3. An uncorrectable page is counted as failed and
// returns 0.
int micron_nand_on_die_ecc_status_8(struct nand_chip *chip, u8 status)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	switch (status & NAND_ECC_STATUS_MASK) {
	case NAND_ECC_STATUS_UNCORRECTABLE:
		mtd->ecc_stats.failed++;
		return 0;
	case NAND_ECC_STATUS_1_3_CORRECTED:
		mtd->ecc_stats.corrected += 3;
		return 3;
	case NAND_ECC_STATUS_4_6_CORRECTED:
		mtd->ecc_stats.corrected += 6;
		return 6;
	case NAND_ECC_STATUS_7_8_CORRECTED:
		mtd->ecc_stats.corrected += 8;
		return 8;
	default:
		return 0;
	}
}

// The page is first loaded without a transfer, so that the status can be read for this very load.
// Reading it leaves the chip putting out status, so data output has to be selected again before
// the buffer is filled.
int micron_nand_read_page_on_die_ecc(struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	bool use_datain = false;
	u8 status;
	int ret, max_bitflips = 0;

	ret = micron_nand_on_die_ecc_setup(chip, true);
	if (ret)
		return ret;
	ret = nand_read_page_op(chip, (unsigned int)page, 0, nullptr, 0);
	if (ret)
		goto out;
	ret = nand_status_op(chip, &status);
	if (ret)
		goto out;
	// Only a support check, no data moves. Controllers without exec_op take the plain data read.
	if (!nand_has_exec_op(chip) || !nand_read_data_op(chip, buf, mtd->writesize, false, true))
		use_datain = true;
	if (use_datain) {
		ret = nand_exit_status_op(chip);
		if (ret)
			goto out;
		ret = nand_read_data_op(chip, buf, mtd->writesize, false, false);
		if (!ret && oob_required)
			ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, false);
	} else {
		// A column change returns the chip to data output by itself, so this branch needs no
		// nand_exit_status_op.
		ret = nand_change_read_column_op(chip, 0, buf, mtd->writesize, false);
		if (!ret && oob_required)
			ret = nand_change_read_column_op(chip, mtd->writesize, chip->oob_poi, mtd->oobsize, false);
	}
	if (chip->ecc.strength == 4)
		max_bitflips = micron_nand_on_die_ecc_status_4(chip, status, buf, page, oob_required);
	else
		max_bitflips = micron_nand_on_die_ecc_status_8(chip, status);
out:
	// Leaves the engine off for raw accesses. After a strength 4 comparison it is already off and
	// this does nothing.
	micron_nand_on_die_ecc_setup(chip, false);
	return ret ? ret : max_bitflips;
}

// The raw write supplies no ECC of its own; the chip computes it because the engine is on during
// the program.
int micron_nand_write_page_on_die_ecc(struct nand_chip *chip, const u8 *buf, int oob_required, int page)
{
	int ret = micron_nand_on_die_ecc_setup(chip, true);

	if (ret)
		return ret;
	ret = nand_write_page_raw(chip, buf, oob_required, page);
	micron_nand_on_die_ecc_setup(chip, false);
	return ret;
}

// The deciding test is bit 7 of the fifth ID byte, which follows the engine's state. It must be
// set after switching on, or the engine is unsupported; if it is still set after switching off,
// the engine is mandatory, otherwise it is switchable.
int micron_supports_on_die_ecc(struct nand_chip *chip)
{
	const struct nand_ecc_props *req = &chip->base.ecc.requirements;
	u8 id[5];
	int ret;

	if (!chip->parameters.onfi || !nand_maker_is_slc(chip))
		return MICRON_ON_DIE_UNSUPPORTED;
	if (req->strength != 4 && req->strength != 8)
		return MICRON_ON_DIE_UNSUPPORTED;
	if (chip->id.len != 5 || (chip->id.data[4] & 3) != 2)
		return MICRON_ON_DIE_UNSUPPORTED;

	ret = micron_nand_on_die_ecc_setup(chip, true);
	if (ret)
		return MICRON_ON_DIE_UNSUPPORTED;
	ret = nand_readid_op(chip, 0, id, sizeof(id));
	// Switched off before ret is examined, so that a failed READ ID does not leave the engine on.
	int off = micron_nand_on_die_ecc_setup(chip, false);
	if (ret || off)
		return MICRON_ON_DIE_UNSUPPORTED;
	if (!(id[4] & 0x80))
		return MICRON_ON_DIE_UNSUPPORTED;
	ret = nand_readid_op(chip, 0, id, sizeof(id));
	if (ret)
		return MICRON_ON_DIE_UNSUPPORTED;
	return (id[4] & 0x80) ? MICRON_ON_DIE_MANDATORY : MICRON_ON_DIE_SUPPORTED;
}

// Also serves as the error path of micron_nand_init. Clearing the pointer makes a second call
// return early, and kfree accepts a null rawbuf.
void micron_nand_cleanup(struct nand_chip *chip)
{
	struct micron_nand *micron = micron_of(chip);

	if (!micron)
		return;
	kfree(micron->ecc.rawbuf);
	kfree(micron);
	chip->manufacturer.priv = nullptr;
}

int micron_nand_init(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct micron_nand *micron;
	int ondie, ret;

	micron = (struct micron_nand *)kzalloc(sizeof(*micron), GFP_KERNEL);
	if (!micron)
		return -ENOMEM;
	// Needed before the probe, since micron_nand_on_die_ecc_setup reaches its state through this
	// pointer.
	chip->manufacturer.priv = micron;

	micron_nand_onfi_init(chip);
	chip->options |= NAND_BBM_FIRSTPAGE;
	if (mtd->writesize == 2048)
		chip->options |= NAND_BBM_SECONDPAGE;

	ondie = micron_supports_on_die_ecc(chip);
	// Another ECC engine would see data the chip has already corrected, and would compete with it
	// for spare bytes.
	if (ondie == MICRON_ON_DIE_MANDATORY && chip->ecc.engine_type != NAND_ECC_ENGINE_TYPE_ON_DIE) {
		pr_err("On-die ECC forcefully enabled, not supported\n");
		ret = -EINVAL;
		goto err_free;
	}
	if (chip->ecc.engine_type != NAND_ECC_ENGINE_TYPE_ON_DIE)
		return 0;
	if (ondie == MICRON_ON_DIE_UNSUPPORTED) {
		pr_err("On-die ECC selected but not supported\n");
		ret = -EINVAL;
		goto err_free;
	}
	if (ondie == MICRON_ON_DIE_MANDATORY) {
		// Set only after the probe, which needs real switching commands; from here on setup
		// returns at once.
		micron->ecc.forced = true;
		micron->ecc.enabled = true;
	}
	{
		// The probe has let through only 4 or 8, which gives 8 or 16 ECC bytes per 512 bytes.
		u32 strength = chip->base.ecc.requirements.strength;
		if (strength == 4) {
			micron->ecc.rawbuf = (u8 *)kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL);
			if (!micron->ecc.rawbuf) {
				ret = -ENOMEM;
				goto err_free;
			}
			mtd->ooblayout = &micron_nand_on_die_4_ooblayout_ops;
		} else {
			mtd->ooblayout = &micron_nand_on_die_8_ooblayout_ops;
		}
		chip->ecc.bytes = (int)strength * 2;
		chip->ecc.size = 512;
		chip->ecc.strength = (int)strength;
	}
	chip->ecc.algo = NAND_ECC_ALGO_BCH;
	chip->ecc.read_page = micron_nand_read_page_on_die_ecc;
	chip->ecc.write_page = micron_nand_write_page_on_die_ecc;
	// Raw access needs the engine off, so a mandatory chip gets hooks that refuse it. Otherwise
	// raw hooks that are already set are kept.
	if (ondie == MICRON_ON_DIE_MANDATORY) {
		chip->ecc.read_page_raw = nand_read_page_raw_notsupp;
		chip->ecc.write_page_raw = nand_write_page_raw_notsupp;
	} else {
		if (!chip->ecc.read_page_raw)
			chip->ecc.read_page_raw = nand_read_page_raw;
		if (!chip->ecc.write_page_raw)
			chip->ecc.write_page_raw = nand_write_page_raw;
	}
	return 0;

err_free:
	micron_nand_cleanup(chip);
	return ret;
}

void micron_fixup_onfi_param_page(struct nand_chip *chip, void *page)
{
	u8 *p = (u8 *)page;

	// Some pages leave the revision word 0: they are ONFI 1.0.
	if (!get_unaligned_le16(p + 4)) {
		// The revision is a little-endian bit field in which bit 1 stands for ONFI 1.0, so the low
		// byte becomes 2.
		p[4] = 2;
		p[5] = 0;
	}
}

} // namespace

const struct nand_manufacturer_ops micron_nand_manuf_ops = {nullptr, micron_nand_init, micron_nand_cleanup,
							    micron_fixup_onfi_param_page};
