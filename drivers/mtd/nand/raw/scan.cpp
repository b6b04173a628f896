// The raw NAND scan: what the device tree asks for, which chip answers
// (ID bytes, the ID table, ONFI or JEDEC pages, the maker), its geometry
// and how many identical chips follow on further chip selects; then,
// after the controller has adapted, the buffers, the OOB layout, the ECC
// engine and page operations, the mtd_info operations, the interface
// timings, sequential reads, secure regions and the bad-block table.
#define pr_fmt(fmt) "nand: " fmt

#include "internals.h"

#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/compiler.h>
#include <zelvo/ctype.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/module.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

// Takes a raw NAND chip from unknown to usable, and down again. nand_scan_with_ids runs the stages
// in a fixed order, and each one relies on fields of the nand_chip and its mtd_info that earlier
// ones filled: nand_detect settles the geometry, attach_chip may adapt to it, and nand_scan_tail
// derives buffers, ECC and timings from both. A failing stage undoes its own work before the error
// travels up, while nand_cleanup releases what a successful scan left. The ECC choosers near the
// end fill the size, strength and bytes that nand_scan_tail later checks against the page and OOB.
struct device_node *nand_of_node(struct nand_chip *chip) { return nand_to_mtd(chip)->dev.of_node; }

// The older "nand-ecc-mode" fills only what the generic properties left unset.
void rawnand_of_ecc_mode(struct nand_chip *chip, struct device_node *np)
{
	struct nand_ecc_props *user = &chip->base.ecc.user_conf;
	const char *mode;

	if (of_property_read_string(np, "nand-ecc-mode", &mode))
		return;
	enum nand_ecc_engine_type engine = NAND_ECC_ENGINE_TYPE_INVALID;
	enum nand_ecc_algo algo = NAND_ECC_ALGO_UNKNOWN;
	enum nand_ecc_placement placement = NAND_ECC_PLACEMENT_UNKNOWN;

	// A string that matches none of these names leaves the three locals invalid or unknown, so the
	// merges below change nothing. Only the two software modes fix an algorithm, and only
	// hw_syndrome fixes a placement.
	if (!strcasecmp(mode, "none")) {
		engine = NAND_ECC_ENGINE_TYPE_NONE;
	} else if (!strcasecmp(mode, "soft")) {
		engine = NAND_ECC_ENGINE_TYPE_SOFT;
		algo = NAND_ECC_ALGO_HAMMING;
	} else if (!strcasecmp(mode, "soft_bch")) {
		engine = NAND_ECC_ENGINE_TYPE_SOFT;
		algo = NAND_ECC_ALGO_BCH;
	} else if (!strcasecmp(mode, "hw")) {
		engine = NAND_ECC_ENGINE_TYPE_ON_HOST;
	} else if (!strcasecmp(mode, "hw_syndrome")) {
		engine = NAND_ECC_ENGINE_TYPE_ON_HOST;
		placement = NAND_ECC_PLACEMENT_INTERLEAVED;
	} else if (!strcasecmp(mode, "on-die")) {
		engine = NAND_ECC_ENGINE_TYPE_ON_DIE;
	}
	// Each field is merged on its own: if the generic properties gave an engine but no algorithm,
	// the old mode can still supply the algorithm.
	if (user->engine_type == NAND_ECC_ENGINE_TYPE_INVALID)
		user->engine_type = engine;
	if (user->algo == NAND_ECC_ALGO_UNKNOWN)
		user->algo = algo;
	if (user->placement == NAND_ECC_PLACEMENT_UNKNOWN)
		user->placement = placement;
}

// Without a device tree node this succeeds and leaves the driver's presets alone. A missing bus
// width keeps the driver's flag, but a width other than 8 or 16 ends the scan with -EINVAL.
int rawnand_dt_init(struct nand_chip *chip)
{
	struct nand_device *nand = &chip->base;
	struct device_node *np = nand_of_node(chip);
	u32 width;

	if (!np)
		return 0;
	if (!of_property_read_u32(np, "nand-bus-width", &width)) {
		if (width == 16)
			chip->options |= NAND_BUSWIDTH_16;
		else if (width != 8)
			return -EINVAL;
	}
	if (of_property_read_bool(np, "nand-is-boot-medium"))
		chip->options |= NAND_IS_BOOT_MEDIUM;
	if (of_property_read_bool(np, "nand-on-flash-bbt"))
		chip->bbt_options |= NAND_BBT_USE_FLASH;
	of_get_nand_ecc_user_config(nand);
	rawnand_of_ecc_mode(chip, np);

	nand->ecc.defaults.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
	// The engine is settled by priority: the user's choice, then what the driver already put in
	// chip->ecc, then the on-host engine.
	if (nand->ecc.user_conf.engine_type != NAND_ECC_ENGINE_TYPE_INVALID)
		chip->ecc.engine_type = nand->ecc.user_conf.engine_type;
	if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_INVALID)
		chip->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
	// These four are copied even when the tree left them unset, so with a node present anything a
	// driver stored here before the scan is overwritten. attach_chip runs after this copy and can
	// set them again.
	chip->ecc.placement = nand->ecc.user_conf.placement;
	chip->ecc.algo = nand->ecc.user_conf.algo;
	chip->ecc.strength = (int)nand->ecc.user_conf.strength;
	chip->ecc.size = (int)nand->ecc.user_conf.step_size;
	return 0;
}

void nand_set_defaults(struct nand_chip *chip)
{
	// A driver that brings no controller gets the one embedded in the chip, whose lock has to be
	// initialised here. A controller supplied by the driver is taken as it is, lock included.
	if (!chip->controller) {
		chip->controller = &chip->legacy.dummy_controller;
		mutex_init(&chip->controller->lock);
	}
	nand_legacy_set_defaults(chip);
	if (!chip->buf_align)
		chip->buf_align = 1;
}

const struct nand_manufacturer_ops *maker_ops(struct nand_chip *chip)
{
	const struct nand_manufacturer_desc *d = chip->manufacturer.desc;

	return d ? d->ops : nullptr;
}

const char *maker_name(struct nand_chip *chip)
{
	const struct nand_manufacturer_desc *d = chip->manufacturer.desc;

	return d ? d->name : "Unknown";
}

// The pointers are cleared after freeing, so a second call does nothing. That matters because
// nand_detect may already have called this when it rejects a chip.
void nand_free_identity(struct nand_chip *chip)
{
	kfree(chip->parameters.model);
	chip->parameters.model = nullptr;
	kfree(chip->parameters.onfi);
	chip->parameters.onfi = nullptr;
}

// How many leading bytes carry the ID: none, one period of a repeating ID,
// or up to the last non-zero byte.
int nand_id_len(const u8 *id, int arrlen)
{
	int last_nonzero, period;

	for (last_nonzero = arrlen - 1; last_nonzero >= 0; last_nonzero--)
		if (id[last_nonzero])
			break;
	if (last_nonzero < 0)
		return 0;
	// Looks for the shortest period that reproduces the whole array. EC D3 repeated to the end
	// fails at period 1 and matches at 2, so the length is 2. EC D3 followed by zeros has no
	// period, so the last non-zero byte decides and the length is again 2.
	for (period = 1; period < arrlen; period++) {
		int i;
		for (i = period; i < arrlen; i++)
			if (id[i] != id[i % period])
				break;
		if (i == arrlen)
			break;
	}
	if (period < arrlen)
		return period;
	return last_nonzero + 1;
}

u64 nand_target_size(const struct nand_memory_organization *m)
{
	// The cast on the first factor makes the whole product 64-bit; without it a chip of 4 GiB or
	// more would wrap.
	return (u64)m->luns_per_target * m->eraseblocks_per_lun * m->pages_per_eraseblock * m->pagesize;
}

void nand_set_eraseblocks_from_size(struct nand_chip *chip, u32 chipsize_mib)
{
	struct nand_memory_organization *m = &chip->base.memorg;
	u64 bytes_per_block = (u64)m->pagesize * m->pages_per_eraseblock;

	// All blocks go into one LUN. With 2048-byte pages and 64 pages per block a block is 128 KiB,
	// so 128 MiB gives 1024 blocks. Geometry that is still zero yields 0 blocks instead of a
	// division by zero, and nand_detect then rejects the chip.
	m->eraseblocks_per_lun = bytes_per_block ? (u32)(((u64)chipsize_mib << 20) / bytes_per_block) : 0;
}

// A full-ID row: its ID bytes are the chip's, compared as a bounded string.
bool find_full_id_nand(struct nand_chip *chip, const struct nand_flash_dev *type)
{
	struct nand_device *base = &chip->base;
	struct nand_memory_organization *memorg = &base->memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);
	const u8 *id = chip->id.data;

	if (strncmp((const char *)type->id, (const char *)id, type->id_len))
		return false;
	memorg->pagesize = mtd->writesize = type->pagesize;
	mtd->erasesize = type->erasesize;
	memorg->pages_per_eraseblock = type->pagesize ? type->erasesize / type->pagesize : 0;
	memorg->oobsize = mtd->oobsize = type->oobsize;
	// Bits 2 and 3 of the third ID byte hold the bits per cell minus one: 0 means SLC, 1 means two
	// bits per cell.
	memorg->bits_per_cell = ((id[2] >> 2) & 3) + 1;
	nand_set_eraseblocks_from_size(chip, type->chipsize);
	chip->options |= type->options;
	base->ecc.requirements.strength = type->ecc.strength_ds;
	base->ecc.requirements.step_size = type->ecc.step_ds;
	chip->parameters.model = kstrdup(type->name, GFP_KERNEL);
	return chip->parameters.model != nullptr;
}

// The geometry of an old small-page chip from its table row.
void nand_decode_id(struct nand_chip *chip, const struct nand_flash_dev *type)
{
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);

	memorg->pages_per_eraseblock = type->erasesize / type->pagesize;
	mtd->erasesize = type->erasesize;
	memorg->pagesize = mtd->writesize = type->pagesize;
	// One OOB byte per 32 data bytes: a 512-byte page gets 16.
	memorg->oobsize = mtd->oobsize = type->pagesize / 32;
	memorg->bits_per_cell = 1;
}

// Identifies the chip on target 0 and fills in its geometry, options and model. The target
// selected here stays selected on return; nand_scan_with_ids deselects it after both success and
// failure.
int nand_detect(struct nand_chip *chip, const struct nand_flash_dev *type)
{
	struct nand_device *base = &chip->base;
	struct nand_memory_organization *memorg = &base->memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);
	const struct nand_manufacturer_desc *maker;
	u8 *id = chip->id.data;
	u8 maf_id, dev_id;
	u64 targetsize;
	bool busw16;
	int ret;

	ret = nand_reset(chip, 0);
	if (ret)
		return ret;
	nand_select_target(chip, 0);

	if (nand_has_exec_op(chip)) {
		WARN_ONCE(chip->controller->supported_op.data_only_read,
			  "data_only_read set before the scan checked it\n");
		if (!nand_read_data_op(chip, id, 512, true, true))
			chip->controller->supported_op.data_only_read = 1;
	}

	// The first two bytes are read twice and must agree, because a bus with no chip on it can
	// return something that looks like an ID once. The second read fills the whole buffer, from
	// which nand_id_len takes the usable length.
	ret = nand_readid_op(chip, 0, id, 2);
	if (ret)
		return ret;
	maf_id = id[0];
	dev_id = id[1];
	ret = nand_readid_op(chip, 0, id, sizeof(chip->id.data));
	if (ret)
		return ret;
	if (id[0] != maf_id || id[1] != dev_id) {
		pr_info("second ID read did not match %02x,%02x against %02x,%02x\n", maf_id, dev_id, id[0], id[1]);
		return -ENODEV;
	}
	chip->id.len = nand_id_len(id, (int)sizeof(chip->id.data));

	maker = nand_get_manufacturer(maf_id);
	chip->manufacturer.desc = maker;

	// The expected width is saved and the flag cleared, so that after identification the flag
	// shows what the chip itself reports. The two are compared after ident_done.
	busw16 = chip->options & NAND_BUSWIDTH_16;
	chip->options &= ~NAND_BUSWIDTH_16;

	if (!type)
		type = nand_flash_ids;
	// Rows with an id_len are compared on their full ID, and a match has already filled in
	// everything, so it skips to ident_done. Other rows match on the device byte alone, whatever
	// the maker, and only stop the loop so that the row can be used below. Running off the end
	// leaves type on the nameless last row.
	for (; type->name; type++) {
		if (type->id_len) {
			if (find_full_id_nand(chip, type))
				goto ident_done;
		} else if (dev_id == type->id[1]) {
			break;
		}
	}

	// A row without a page size gives only a name, options and a total size, so a parameter page
	// is preferred to decoding ID bytes. From either detector a positive result means the chip is
	// identified, zero means carry on, and a negative one aborts.
	if (!type->name || !type->pagesize) {
		ret = nand_onfi_detect(chip);
		if (ret < 0)
			return ret;
		if (ret)
			goto ident_done;
		ret = nand_jedec_detect(chip);
		if (ret < 0)
			return ret;
		if (ret)
			goto ident_done;
	}
	if (!type->name)
		return -ENODEV;

	chip->parameters.model = kstrdup(type->name, GFP_KERNEL);
	if (!chip->parameters.model)
		return -ENOMEM;
	if (!type->pagesize) {
		// Set ahead of the maker's hook, which may not set it: Samsung's six-byte branch fills in
		// the other geometry and leaves this value as it is.
		memorg->bits_per_cell = ((id[2] >> 2) & 3) + 1;
		const struct nand_manufacturer_ops *ops = maker_ops(chip);
		if (ops && ops->detect)
			ops->detect(chip);
		else
			nand_decode_ext_id(chip);
	} else {
		nand_decode_id(chip, type);
	}
	// Options are added, not assigned, so flags found while decoding survive. The block count has
	// to follow the decoding because it divides by the page size and pages per block found there.
	chip->options |= type->options;
	nand_set_eraseblocks_from_size(chip, type->chipsize);

ident_done:
	if (!mtd->name)
		mtd->name = chip->parameters.model;

	// With automatic width the chip's own answer stands, and the defaults are applied again now
	// that it is known. Otherwise a chip whose width differs from the configured one is refused.
	if (chip->options & NAND_BUSWIDTH_AUTO) {
		WARN_ON(busw16);
		nand_set_defaults(chip);
	} else if (busw16 != !!(chip->options & NAND_BUSWIDTH_16)) {
		pr_info("device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
		pr_info("%s %s\n", maker_name(chip), mtd->name);
		pr_warn("bus width %d instead of %d bits\n", busw16 ? 16 : 8,
			(chip->options & NAND_BUSWIDTH_16) ? 16 : 8);
		nand_free_identity(chip);
		return -EINVAL;
	}

	// Offset of the bad-block marker in the OOB: byte 0 for large pages and for 16-bit chips, byte
	// 5 for 8-bit chips with pages of 512 bytes or less.
	chip->badblockpos = (mtd->writesize > 512 || (chip->options & NAND_BUSWIDTH_16)) ? 0 : 5;
	if (!mtd->writesize || !mtd->erasesize || !memorg->pages_per_eraseblock || !memorg->eraseblocks_per_lun ||
	    !memorg->luns_per_target) {
		// A parameter page that names no usable geometry leaves nothing to address.
		pr_warn("chip reports no usable geometry\n");
		nand_free_identity(chip);
		return -EINVAL;
	}
	// The shift is the position of the lowest set bit, which equals the size only for powers of
	// two: 2048 gives 11. The same holds for the erase size below.
	chip->page_shift = (u32)(__builtin_ffs((int)mtd->writesize) - 1);
	targetsize = nand_target_size(memorg);
	// Highest page number within one target: 128 MiB >> 11 is 65536 pages, so the mask is 0xffff.
	chip->pagemask = (u32)((targetsize >> chip->page_shift) - 1);
	chip->bbt_erase_shift = chip->phys_erase_shift = (u32)(__builtin_ffs((int)mtd->erasesize) - 1);
	chip->chip_shift = (u32)(fls64(targetsize) - 1);
	// Two row address bytes reach 65536 pages. With 2 KiB pages, 128 MiB gives 27 - 11 = 16 and
	// fits; 256 MiB gives 17 and needs a third byte.
	if (chip->chip_shift - chip->page_shift > 16)
		chip->options |= NAND_ROW_ADDR_3;
	chip->badblockbits = 8;
	nand_legacy_adjust_cmdfunc(chip);

	pr_info("device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
	pr_info("%s %s\n", maker_name(chip), chip->parameters.model);
	pr_info("%d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n", (int)(targetsize >> 20),
		memorg->bits_per_cell == 1 ? "SLC" : "MLC", (int)(mtd->erasesize >> 10), (int)mtd->writesize,
		(int)mtd->oobsize);
	WARN_ONCE(!memorg->bits_per_cell, "chip->bits_per_cell is used uninitialized\n");
	return 0;
}

bool nand_is_slc(struct nand_chip *chip)
{
	// An unset cell count is warned about and then treated as not SLC.
	WARN_ONCE(!chip->base.memorg.bits_per_cell, "chip->bits_per_cell is used uninitialized\n");
	return chip->base.memorg.bits_per_cell == 1;
}

// Fills gaps in the controller's ECC operations and leaves what the driver set. The placement
// picks the defaults: the plain variants for ECC kept in the OOB, the syndrome variants for ECC
// interleaved with the data.
int nand_set_ecc_on_host_ops(struct nand_chip *chip)
{
	struct nand_ecc_ctrl *ecc = &chip->ecc;

	switch (ecc->placement) {
	case NAND_ECC_PLACEMENT_UNKNOWN:
	case NAND_ECC_PLACEMENT_OOB:
		if (!ecc->read_page)
			ecc->read_page = nand_read_page_hwecc;
		if (!ecc->write_page)
			ecc->write_page = nand_write_page_hwecc;
		if (!ecc->read_page_raw)
			ecc->read_page_raw = nand_read_page_raw;
		if (!ecc->write_page_raw)
			ecc->write_page_raw = nand_write_page_raw;
		if (!ecc->read_oob)
			ecc->read_oob = nand_read_oob_std;
		if (!ecc->write_oob)
			ecc->write_oob = nand_write_oob_std;
		if (!ecc->read_subpage)
			ecc->read_subpage = nand_read_subpage;
		// Subpage writes are offered only when the driver has the hooks that compute ECC step by
		// step.
		if (!ecc->write_subpage && ecc->hwctl && ecc->calculate)
			ecc->write_subpage = nand_write_subpage_hwecc;
		// By now the plain defaults are in place, so the syndrome defaults below find nothing left
		// to fill. The fallthrough is there for the shared check on the hooks.
		fallthrough;
	case NAND_ECC_PLACEMENT_INTERLEAVED:
		// The core page functions need calculate, correct and hwctl. If one of these is missing,
		// the driver must bring both its own read_page and its own write_page, and the comparisons
		// with the hwecc functions catch defaults that were filled in just above.
		if ((!ecc->calculate || !ecc->correct || !ecc->hwctl) &&
		    (!ecc->read_page || ecc->read_page == nand_read_page_hwecc || !ecc->write_page ||
		     ecc->write_page == nand_write_page_hwecc)) {
			WARN(1, "No ECC functions supplied; hardware ECC not possible\n");
			return -EINVAL;
		}
		if (!ecc->read_page)
			ecc->read_page = nand_read_page_syndrome;
		if (!ecc->write_page)
			ecc->write_page = nand_write_page_syndrome;
		if (!ecc->read_page_raw)
			ecc->read_page_raw = nand_read_page_raw_syndrome;
		if (!ecc->write_page_raw)
			ecc->write_page_raw = nand_write_page_raw_syndrome;
		if (!ecc->read_oob)
			ecc->read_oob = nand_read_oob_syndrome;
		if (!ecc->write_oob)
			ecc->write_oob = nand_write_oob_syndrome;
		return 0;
	default:
		pr_warn("Invalid NAND_ECC_PLACEMENT %d\n", ecc->placement);
		return -EINVAL;
	}
}

// Unlike the on-host setup, this overwrites most operations, because page functions left by a
// driver would not match the software code. Raw page functions and a non-zero step size are kept.
int nand_set_ecc_soft_ops(struct nand_chip *chip)
{
	struct nand_ecc_ctrl *ecc = &chip->ecc;

	switch (ecc->algo) {
	case NAND_ECC_ALGO_HAMMING: {
		ecc->calculate = rawnand_sw_hamming_calculate;
		ecc->correct = rawnand_sw_hamming_correct;
		ecc->read_page = nand_read_page_swecc;
		ecc->read_subpage = nand_read_subpage;
		ecc->write_page = nand_write_page_swecc;
		if (!ecc->read_page_raw)
			ecc->read_page_raw = nand_read_page_raw;
		if (!ecc->write_page_raw)
			ecc->write_page_raw = nand_write_page_raw;
		ecc->read_oob = nand_read_oob_std;
		ecc->write_oob = nand_write_oob_std;
		// Each step carries 3 ECC bytes and can correct one bit. A 2048-byte page in 256-byte
		// steps has 8 steps and uses 24 OOB bytes.
		if (!ecc->size)
			ecc->size = 256;
		ecc->bytes = 3;
		ecc->strength = 1;
		int ret = rawnand_sw_hamming_init(chip);
		if (ret) {
			WARN(1, "Hamming ECC initialization failed!\n");
			return ret;
		}
		return 0;
	}
	case NAND_ECC_ALGO_BCH:
		WARN(1, "CONFIG_MTD_NAND_ECC_SW_BCH not enabled\n");
		return -EINVAL;
	default:
		WARN(1, "Unsupported ECC algorithm!\n");
		return -EINVAL;
	}
}

// Installs the operations for the chosen engine, and for some engines its size, bytes and
// strength. It may change engine_type from on-host to software, so code that runs afterwards has
// to read the field again.
int nand_set_ecc_engine(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	int ret;

	switch (ecc->engine_type) {
	case NAND_ECC_ENGINE_TYPE_NONE:
		pr_warn("NAND_ECC_ENGINE_TYPE_NONE selected by board driver. This is not recommended!\n");
		ecc->read_page = ecc->read_page_raw = nand_read_page_raw;
		ecc->write_page = ecc->write_page_raw = nand_write_page_raw;
		ecc->read_oob = nand_read_oob_std;
		ecc->write_oob = nand_write_oob_std;
		// Treating the whole page as one step gives steps = 1, which lets this mode pass the size
		// check in nand_scan_tail; a size of 0 would be rejected there.
		ecc->size = (int)mtd->writesize;
		ecc->bytes = 0;
		ecc->strength = 0;
		return 0;
	case NAND_ECC_ENGINE_TYPE_SOFT:
		return nand_set_ecc_soft_ops(chip);
	case NAND_ECC_ENGINE_TYPE_ON_HOST:
		ret = nand_set_ecc_on_host_ops(chip);
		if (ret)
			return ret;
		// An ECC step larger than the page cannot work, for example 1024 bytes on a 512-byte page.
		// The engine type and algorithm are rewritten too, because the cleanup paths test them to
		// decide whether to release the Hamming state.
		if (mtd->writesize < (u32)ecc->size) {
			pr_warn("%d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc->size,
				(int)mtd->writesize);
			ecc->engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
			ecc->algo = NAND_ECC_ALGO_HAMMING;
			// The software engine picks its own step.
			ecc->size = 0;
			return nand_set_ecc_soft_ops(chip);
		}
		if (!ecc->strength) {
			WARN(1, "Driver must set ecc.strength when using hardware ECC\n");
			return -EINVAL;
		}
		return 0;
	case NAND_ECC_ENGINE_TYPE_ON_DIE:
		// On-die ECC has no generic page functions, so the maker's init or the controller driver
		// must have installed both before this point.
		if (!ecc->read_page || !ecc->write_page) {
			WARN(1, "No ECC functions supplied; on-die ECC not possible\n");
			return -EINVAL;
		}
		if (!ecc->read_oob)
			ecc->read_oob = nand_read_oob_std;
		if (!ecc->write_oob)
			ecc->write_oob = nand_write_oob_std;
		return 0;
	default:
		WARN(1, "Invalid NAND_ECC_MODE %d\n", ecc->engine_type);
		return -EINVAL;
	}
}

bool nand_read_page_is_core(struct nand_chip *chip)
{
	auto rp = chip->ecc.read_page;

	return rp == nand_read_page_hwecc || rp == nand_read_page_syndrome || rp == nand_read_page_swecc;
}

// Allows sequential cached reads only if ECC is not on-die, the core's own read_page is in use and
// no read retries are configured. It therefore has to run after the engine is set and the maker's
// init has been called.
void rawnand_late_check_supported_ops(struct nand_chip *chip)
{
	WARN_ONCE(chip->controller->supported_op.cont_read, "cont_read set before the scan checked it\n");
	if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_ON_DIE || !nand_has_exec_op(chip) ||
	    !nand_read_page_is_core(chip))
		return;
	if (chip->parameters.supports_read_cache && !chip->read_retries && !nand_check_cont_read_op(chip))
		chip->controller->supported_op.cont_read = 1;
}

// Reads pairs of 64-bit values, offset then size, into an array owned by the chip. Four values
// make two regions: elements 0 and 1, then 2 and 3.
int of_get_nand_secure_regions(struct nand_chip *chip)
{
	struct device_node *np = nand_of_node(chip);
	int nr_elem;

	if (!np || !of_property_present(np, "secure-regions"))
		return 0;
	nr_elem = of_property_count_elems_of_size(np, "secure-regions", sizeof(u64));
	// An empty property counts as success with no regions, while a negative count is passed on as
	// the error.
	if (nr_elem <= 0)
		return nr_elem;
	chip->nr_secure_regions = (u8)(nr_elem / 2);
	chip->secure_regions = (struct nand_secure_region *)kcalloc(chip->nr_secure_regions,
								    sizeof(*chip->secure_regions), GFP_KERNEL);
	if (!chip->secure_regions)
		return -ENOMEM;
	for (int i = 0, j = 0; i < chip->nr_secure_regions; i++, j += 2) {
		of_property_read_u64_index(np, "secure-regions", (u32)j, &chip->secure_regions[i].offset);
		of_property_read_u64_index(np, "secure-regions", (u32)j + 1, &chip->secure_regions[i].size);
	}
	return 0;
}

// Picks the timings once for the whole chip; nand_scan_tail then applies them to each target. A
// controller that cannot change timings, or a chip told to keep them, returns success with nothing
// chosen.
int nand_choose_interface_config(struct nand_chip *chip)
{
	struct nand_interface_config *iface;
	int ret;

	if (!chip->controller->ops || !chip->controller->ops->setup_interface ||
	    (chip->options & NAND_KEEP_TIMINGS))
		return 0;
	iface = (struct nand_interface_config *)kzalloc(sizeof(*iface), GFP_KERNEL);
	if (!iface)
		return -ENOMEM;
	if (chip->ops.choose_interface_config) {
		ret = chip->ops.choose_interface_config(chip, iface);
	} else {
		// NV-DDR is tried first, and SDR is the fallback when it fails. A chip's own hook replaces
		// both attempts.
		ret = nand_choose_best_nvddr_timings(chip, iface, nullptr);
		if (ret)
			ret = nand_choose_best_sdr_timings(chip, iface, nullptr);
	}
	// On failure the allocation is freed and the chip's pointer cleared, so nothing keeps a freed
	// config. On success the chip owns it until nand_cleanup or the error path of nand_scan_tail
	// frees it.
	if (ret) {
		kfree(iface);
		chip->best_interface_config = nullptr;
	} else if (!chip->best_interface_config) {
		chip->best_interface_config = iface;
	}
	return ret;
}

// oob_poi points into data_buf, so it is cleared along with it and not freed separately. Null
// pointers are fine for kfree, which lets this run after a partial setup.
void nand_free_buffers(struct nand_chip *chip)
{
	kfree(chip->data_buf);
	kfree(chip->ecc.code_buf);
	kfree(chip->ecc.calc_buf);
	chip->data_buf = chip->oob_poi = nullptr;
	chip->ecc.code_buf = chip->ecc.calc_buf = nullptr;
}

void nand_maker_cleanup(struct nand_chip *chip)
{
	const struct nand_manufacturer_ops *ops = maker_ops(chip);

	if (ops && ops->cleanup)
		ops->cleanup(chip);
}

// Second half of the scan, run once geometry is known and the controller has attached. On error it
// releases what it set up; undoing attach_chip and freeing the identity is left to
// nand_scan_with_ids.
int nand_scan_tail(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_device *base = &chip->base;
	struct nand_ecc_ctrl *ecc = &chip->ecc;
	const struct nand_manufacturer_ops *ops = maker_ops(chip);
	int ret;

	// If no markers go into the OOB, the table in flash is the only lasting record of bad blocks,
	// so one option requires the other.
	if ((chip->bbt_options & NAND_BBT_NO_OOB_BBM) && !(chip->bbt_options & NAND_BBT_USE_FLASH)) {
		WARN(1, "NAND_BBT_NO_OOB_BBM needs NAND_BBT_USE_FLASH\n");
		return -EINVAL;
	}
	// One allocation holds the page with its OOB directly behind it; oob_poi is set to that second
	// part below.
	chip->data_buf = (u8 *)kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL);
	if (!chip->data_buf)
		return -ENOMEM;

	// The maker's init runs with target 0 selected, since it may send commands, and before the ECC
	// setup, so that operations and options it installs are seen there.
	nand_select_target(chip, 0);
	ret = ops && ops->init ? ops->init(chip) : 0;
	nand_deselect_target(chip);
	if (ret)
		goto err_free_buf;

	chip->oob_poi = chip->data_buf + mtd->writesize;

	// Software Hamming and BCH go on to nand_set_ecc_engine without a layout from here. For the
	// rest the OOB size decides, and a size with no known layout is accepted only when ECC is off.
	if (!mtd->ooblayout && !(ecc->engine_type == NAND_ECC_ENGINE_TYPE_SOFT &&
				 (ecc->algo == NAND_ECC_ALGO_HAMMING || ecc->algo == NAND_ECC_ALGO_BCH))) {
		mtd->ooblayout = nand_get_hamming_ooblayout(mtd->oobsize);
		if (!mtd->ooblayout && ecc->engine_type == NAND_ECC_ENGINE_TYPE_NONE)
			mtd->ooblayout = nand_get_large_page_ooblayout();
		if (!mtd->ooblayout) {
			WARN(1, "No oob scheme defined for oobsize %d\n", (int)mtd->oobsize);
			ret = -EINVAL;
			goto err_nand_manuf_cleanup;
		}
	}

	ret = nand_set_ecc_engine(chip);
	if (ret)
		goto err_nand_manuf_cleanup;

	// Scratch space for computed and stored ECC bytes, needed only when ECC is handled step by
	// step. If just one allocation succeeds, the error path still frees it.
	if (ecc->correct || ecc->calculate) {
		ecc->calc_buf = (u8 *)kmalloc(mtd->oobsize, GFP_KERNEL);
		ecc->code_buf = (u8 *)kmalloc(mtd->oobsize, GFP_KERNEL);
		if (!ecc->calc_buf || !ecc->code_buf) {
			ret = -ENOMEM;
			goto err_nand_manuf_cleanup;
		}
	}
	// Reading or writing the OOB raw falls back to the normal functions, so this has to follow the
	// engine setup that fills those in.
	if (!ecc->read_oob_raw)
		ecc->read_oob_raw = ecc->read_oob;
	if (!ecc->write_oob_raw)
		ecc->write_oob_raw = ecc->write_oob;

	mtd->ecc_strength = (u32)ecc->strength;
	mtd->ecc_step_size = (u32)ecc->size;
	if (!base->ecc.ctx.conf.strength)
		base->ecc.ctx.conf.strength = (u32)ecc->strength;
	if (!base->ecc.ctx.conf.step_size)
		base->ecc.ctx.conf.step_size = (u32)ecc->size;

	if (!ecc->steps)
		ecc->steps = ecc->size ? (int)mtd->writesize / ecc->size : 0;
	if (!base->ecc.ctx.nsteps)
		base->ecc.ctx.nsteps = (u32)ecc->steps;
	// The steps must cover the page exactly: 2048 bytes at 512 gives 4 steps and passes. A step
	// size that does not divide the page, or a preset step count that disagrees with it, fails
	// here.
	if (!ecc->size || ecc->steps * ecc->size != (int)mtd->writesize) {
		WARN(1, "Invalid ECC parameters\n");
		ret = -EINVAL;
		goto err_nand_manuf_cleanup;
	}
	// With 4 steps of 7 bytes the total is 28, which fits a 64-byte OOB.
	if (!ecc->total) {
		ecc->total = ecc->steps * ecc->bytes;
		base->ecc.ctx.total = (u32)ecc->total;
	}
	if (ecc->total > (int)mtd->oobsize) {
		WARN(1, "Total number of ECC bytes exceeded oobsize\n");
		ret = -EINVAL;
		goto err_nand_manuf_cleanup;
	}
	// A layout that cannot count its free bytes is treated as having none, not as a failed scan.
	ret = mtd_ooblayout_count_freebytes(mtd);
	mtd->oobavail = ret < 0 ? 0 : (u32)ret;

	if (!nand_ecc_is_strong_enough(base))
		pr_warn("WARNING: %s: the ECC used on your system (%db/%dB) is too weak compared to the one required by the NAND chip (%db/%dB)\n",
			mtd->name, ecc->strength, ecc->size, (int)base->ecc.requirements.strength,
			(int)base->ecc.requirements.step_size);

	// An SLC page can be written in parts that line up with ECC steps. Two steps allow halves and
	// 4, 8 or 16 allow quarters, so a 2048-byte page with 4 steps gets 512-byte subpages. Other
	// step counts leave the shift unchanged.
	if (!(chip->options & NAND_NO_SUBPAGE_WRITE) && nand_is_slc(chip)) {
		switch (ecc->steps) {
		case 2:
			mtd->subpage_sft = 1;
			break;
		case 4:
		case 8:
		case 16:
			mtd->subpage_sft = 2;
			break;
		}
	}
	chip->subpagesize = mtd->writesize >> mtd->subpage_sft;
	// The page buffer is newly allocated and holds no page yet, so no later read may take it for a
	// cached one.
	nand_invalidate_page_cache(chip);
	if (ecc->engine_type == NAND_ECC_ENGINE_TYPE_SOFT && chip->page_shift > 9)
		chip->options |= NAND_SUBPAGE_READ;

	ret = nanddev_init(base, &rawnand_device_ops, mtd->owner);
	if (ret)
		goto err_nand_manuf_cleanup;
	if (chip->options & NAND_ROM)
		mtd->flags = 0;

	nand_wire_mtd_ops(chip);
	mtd->point = nullptr;
	mtd->unpoint = nullptr;
	mtd->read = nullptr;
	mtd->write = nullptr;
	mtd->writesize_shift = chip->page_shift;
	mtd->writesize_mask = mtd->writesize - 1;
	mtd->erasesize_shift = chip->phys_erase_shift;
	mtd->erasesize_mask = mtd->erasesize - 1;
	// Defaults to three quarters of the correctable bits, rounded up: strength 8 gives 6 and
	// strength 1 gives 1. A value the driver set is kept.
	if (!mtd->bitflip_threshold)
		mtd->bitflip_threshold = (u32)DIV_ROUND_UP(mtd->ecc_strength * 3, 4);

	ret = nand_choose_interface_config(chip);
	if (ret)
		goto err_nanddev_cleanup;
	for (unsigned int i = 0; i < base->memorg.ntargets; i++) {
		ret = nand_setup_interface(chip, (int)i);
		if (ret)
			goto err_free_interface_config;
	}

	rawnand_late_check_supported_ops(chip);

	ret = of_get_nand_secure_regions(chip);
	if (ret)
		goto err_free_interface_config;

	// The scan for bad blocks comes last because it reads the chip through the ECC, layout and
	// timing set up above.
	if (!(chip->options & NAND_SKIP_BBTSCAN)) {
		ret = nand_create_bbt(chip);
		if (ret)
			goto err_free_secure_regions;
	}
	return 0;

// The labels undo the steps in reverse order and fall through from one to the next, so a new step
// needs its label at the matching place.
err_free_secure_regions:
	kfree(chip->secure_regions);
	chip->secure_regions = nullptr;
	chip->nr_secure_regions = 0;
err_free_interface_config:
	kfree(chip->best_interface_config);
	chip->best_interface_config = nullptr;
err_nanddev_cleanup:
	nanddev_cleanup(base);
err_nand_manuf_cleanup:
	nand_maker_cleanup(chip);
err_free_buf:
	if (ecc->engine_type == NAND_ECC_ENGINE_TYPE_SOFT && ecc->algo == NAND_ECC_ALGO_HAMMING)
		rawnand_sw_hamming_cleanup(chip);
	nand_free_buffers(chip);
	return ret;
}

} // namespace

// Cleans a fixed-width text field in place. The last byte is overwritten with the terminator, so
// len must be at least 1. Bytes below space, embedded zeros included, and bytes above 127 become
// '?', and then trailing blanks are cut.
void sanitize_string(u8 *s, size_t len)
{
	ssize_t i;

	s[len - 1] = 0;
	for (i = 0; i < (ssize_t)len - 1; i++)
		if (s[i] < ' ' || s[i] > 127)
			s[i] = '?';
	for (i = (ssize_t)strlen((const char *)s) - 1; i >= 0 && isspace(s[i]); i--)
		s[i] = 0;
}
EXPORT_SYMBOL(sanitize_string);

// Decodes the fourth ID byte. 0x95, for instance, gives a page of 1024 << 1 = 2048, an OOB of 16 *
// 4 = 64, a block of 64 KiB << 1 = 128 KiB and thus 64 pages per block; bit 6 is clear, so the bus
// is 8 bits wide.
void nand_decode_ext_id(struct nand_chip *chip)
{
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);
	u8 *id = chip->id.data;
	u8 e = id[3];

	memorg->bits_per_cell = ((id[2] >> 2) & 3) + 1;
	memorg->pagesize = mtd->writesize = 1024u << (e & 3);
	memorg->oobsize = mtd->oobsize = (8u << ((e >> 2) & 1)) * (mtd->writesize / 512);
	mtd->erasesize = (64u * 1024) << ((e >> 4) & 3);
	memorg->pages_per_eraseblock = mtd->erasesize / mtd->writesize;
	if (e & 0x40)
		chip->options |= NAND_BUSWIDTH_16;
}
EXPORT_SYMBOL(nand_decode_ext_id);

// Entry point of the scan. maxchips is the number of chip selects to try, and zero is refused. If
// ids is null, nand_detect uses the built-in table.
int nand_scan_with_ids(struct nand_chip *chip, unsigned int maxchips, struct nand_flash_dev *ids)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_memory_organization *memorg = &chip->base.memorg;
	unsigned int i;
	int ret;

	if (!maxchips)
		return -EINVAL;

	// No target is selected yet. The locks and the reset timings must be in place before
	// nand_detect sends its first command.
	chip->cur_cs = -1;
	mutex_init(&chip->lock);
	init_waitqueue_head(&chip->resume_wq);
	chip->current_interface_config = nand_get_reset_interface_config();

	ret = rawnand_dt_init(chip);
	if (ret)
		return ret;
	if (!mtd->name && mtd->dev.parent)
		mtd->name = dev_name(mtd->dev.parent);

	nand_set_defaults(chip);
	ret = nand_legacy_check_hooks(chip);
	if (ret)
		return ret;

	// The target count starts at the maximum so that probing higher chip selects stays in range,
	// and is cut to the number found below. One LUN and one plane are the starting values for
	// chips whose ID does not tell.
	memorg->ntargets = maxchips;
	memorg->planes_per_lun = 1;
	memorg->luns_per_target = 1;

	ret = nand_detect(chip, ids);
	if (ret) {
		if (!(chip->options & NAND_SCAN_SILENT_NODEV))
			pr_warn("No NAND device found\n");
		nand_deselect_target(chip);
		return ret;
	}
	nand_deselect_target(chip);

	u8 maf = chip->id.data[0], dev = chip->id.data[1];
	// Further chips must sit on consecutive chip selects and share the first two ID bytes. The
	// first failure or mismatch ends the search, so i ends up as the count including chip 0.
	for (i = 1; i < maxchips; i++) {
		u8 id[2];

		if (nand_reset(chip, (int)i))
			break;
		nand_select_target(chip, i);
		if (nand_readid_op(chip, 0, id, sizeof(id)) || id[0] != maf || id[1] != dev) {
			nand_deselect_target(chip);
			break;
		}
		nand_deselect_target(chip);
	}
	if (i > 1)
		pr_info("%d chips detected\n", i);
	memorg->ntargets = i;
	mtd->size = (u64)i * nand_target_size(memorg);

	// Called once the geometry and total size are known, so the controller can choose its ECC to
	// fit. If it fails, detach_chip is not called; it is called only when the later nand_scan_tail
	// fails.
	if (chip->controller->ops && chip->controller->ops->attach_chip) {
		ret = chip->controller->ops->attach_chip(chip);
		if (ret)
			goto cleanup_ident;
	}
	ret = nand_scan_tail(chip);
	if (ret) {
		if (chip->controller->ops && chip->controller->ops->detach_chip)
			chip->controller->ops->detach_chip(chip);
		goto cleanup_ident;
	}
	return 0;

cleanup_ident:
	nand_free_identity(chip);
	return ret;
}
EXPORT_SYMBOL(nand_scan_with_ids);

// Tears down a chip whose scan succeeded. The maker's cleanup and the controller's detach come
// after the core has released its buffers and tables, and the identity goes last.
void nand_cleanup(struct nand_chip *chip)
{
	if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_SOFT && chip->ecc.algo == NAND_ECC_ALGO_HAMMING)
		rawnand_sw_hamming_cleanup(chip);
	nanddev_cleanup(&chip->base);
	kfree(chip->secure_regions);
	chip->secure_regions = nullptr;
	nand_free_bbt(chip);
	nand_free_buffers(chip);
	kfree(chip->best_interface_config);
	chip->best_interface_config = nullptr;
	nand_maker_cleanup(chip);
	if (chip->controller->ops && chip->controller->ops->detach_chip)
		chip->controller->ops->detach_chip(chip);
	nand_free_identity(chip);
}
EXPORT_SYMBOL(nand_cleanup);

// ---- Choosing an ECC configuration from a controller's capabilities ----

namespace {

const struct nand_ecc_step_info *nand_find_step_info(const struct nand_ecc_caps *caps, int step)
{
	for (int i = 0; i < caps->nstepinfos; i++)
		if (caps->stepinfos[i].stepsize == step)
			return &caps->stepinfos[i];
	return nullptr;
}

// Used when both step and strength are preset. It accepts only an exact pair from the capability
// table and writes just ecc.bytes; an unsupported pair gives -ENOTSUPP and one too big for the OOB
// gives -ENOSPC.
int nand_check_ecc_caps(struct nand_chip *chip, const struct nand_ecc_caps *caps, int oobavail)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	int preset_step = chip->ecc.size, preset_strength = chip->ecc.strength;
	const struct nand_ecc_step_info *stepinfo = nand_find_step_info(caps, preset_step);
	bool found = false;

	if (stepinfo)
		for (int j = 0; j < stepinfo->nstrengths; j++)
			if (stepinfo->strengths[j] == preset_strength)
				found = true;
	if (!found) {
		pr_err("ECC (step, strength) = (%d, %d) not supported on this controller\n", preset_step,
		       preset_strength);
		return -ENOTSUPP;
	}
	int ecc_bytes = caps->calc_ecc_bytes(preset_step, preset_strength);
	if (WARN_ONCE(ecc_bytes < 0, "ECC bytes of (%d, %d): %d\n", preset_step, preset_strength, ecc_bytes))
		return ecc_bytes;
	if (ecc_bytes * (int)(mtd->writesize / (u32)preset_step) > oobavail) {
		pr_err("ECC (step, strength) = (%d, %d) does not fit in OOB\n", preset_step, preset_strength);
		return -ENOSPC;
	}
	chip->ecc.bytes = ecc_bytes;
	return 0;
}

// Finds the setting that corrects the most bits per page within oobavail, honouring a preset step
// size. The chip's ECC fields are written only when something fits.
int nand_maximize_ecc(struct nand_chip *chip, const struct nand_ecc_caps *caps, int oobavail)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	int best_step = 0, best_strength = 0, best_bytes = 0, best_corr = 0;

	for (int i = 0; i < caps->nstepinfos; i++) {
		const struct nand_ecc_step_info *si = &caps->stepinfos[i];
		int step = si->stepsize;

		if (chip->ecc.size && step != chip->ecc.size)
			continue;
		if (mtd->writesize % (u32)step)
			continue;
		int nsteps = (int)mtd->writesize / step;
		for (int j = 0; j < si->nstrengths; j++) {
			int strength = si->strengths[j];
			int ecc_bytes = caps->calc_ecc_bytes(step, strength);
			if (WARN_ONCE(ecc_bytes < 0, "ECC bytes of (%d, %d): %d\n", step, strength, ecc_bytes))
				continue;
			if (ecc_bytes * nsteps > oobavail)
				continue;
			int corr = strength * nsteps;
			// Equal totals go to the larger step: on a 2048-byte page, 8 bits per 512 and 16 per
			// 1024 both make 32, and 1024 wins because errors bunched together are better absorbed
			// by a longer step.
			if (corr > best_corr || (corr == best_corr && step > best_step)) {
				best_corr = corr;
				best_step = step;
				best_strength = strength;
				best_bytes = ecc_bytes;
			}
		}
	}
	if (!best_corr)
		return -ENOTSUPP;
	chip->ecc.size = best_step;
	chip->ecc.strength = best_strength;
	chip->ecc.bytes = best_bytes;
	return 0;
}

// Finds the setting with the fewest ECC bytes that still meets the chip's stated need. If the chip
// states none, or nothing fits, it falls back to nand_maximize_ecc.
int nand_match_ecc_req(struct nand_chip *chip, const struct nand_ecc_caps *caps, int oobavail)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	const struct nand_ecc_props *req = &chip->base.ecc.requirements;
	int req_step = (int)req->step_size, req_strength = (int)req->strength;
	int best_step = 0, best_strength = 0, best_ecc_bytes = 0, best_total = INT_MAX;

	if (!req_step || !req_strength)
		return nand_maximize_ecc(chip, caps, oobavail);
	// The need is converted to bits per page: 4 bits per 512 on a 2048-byte page makes 16, which 8
	// bits per 1024 also reaches.
	int req_corr = (int)(mtd->writesize / (u32)req_step) * req_strength;

	for (int i = 0; i < caps->nstepinfos; i++) {
		const struct nand_ecc_step_info *si = &caps->stepinfos[i];
		int step = si->stepsize;
		if (mtd->writesize % (u32)step)
			continue;
		int nsteps = (int)mtd->writesize / step;
		for (int j = 0; j < si->nstrengths; j++) {
			int strength = si->strengths[j];
			// Bits per page alone are not enough: a setting with both a smaller step and a lower
			// strength is skipped, as it could fail on errors that gather in one place.
			if (step < req_step && strength < req_strength)
				continue;
			int ecc_bytes = caps->calc_ecc_bytes(step, strength);
			if (WARN_ONCE(ecc_bytes < 0, "ECC bytes of (%d, %d): %d\n", step, strength, ecc_bytes))
				continue;
			int total = ecc_bytes * nsteps;
			if (total > oobavail)
				continue;
			if (strength * nsteps < req_corr)
				continue;
			// The strict comparison keeps the first of several equally small settings, so the
			// order of the capability table matters.
			if (total < best_total) {
				best_total = total;
				best_step = step;
				best_strength = strength;
				best_ecc_bytes = ecc_bytes;
			}
		}
	}
	if (best_total == INT_MAX)
		return nand_maximize_ecc(chip, caps, oobavail);
	chip->ecc.size = best_step;
	chip->ecc.strength = best_strength;
	chip->ecc.bytes = best_ecc_bytes;
	return 0;
}

} // namespace

int nand_ecc_choose_conf(struct nand_chip *chip, const struct nand_ecc_caps *caps, int oobavail)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	// The space offered for ECC must lie between zero and the full OOB size.
	if (WARN_ON(oobavail < 0 || oobavail > (int)mtd->oobsize))
		return -EINVAL;
	// A full preset is only checked, never changed. With either value missing, the request for
	// maximum strength decides between the two searches.
	if (chip->ecc.size && chip->ecc.strength)
		return nand_check_ecc_caps(chip, caps, oobavail);
	if (chip->base.ecc.user_conf.flags & NAND_ECC_MAXIMIZE_STRENGTH)
		return nand_maximize_ecc(chip, caps, oobavail);
	return nand_match_ecc_req(chip, caps, oobavail);
}
EXPORT_SYMBOL_GPL(nand_ecc_choose_conf);

// ---- What the makers' hooks share ----

int nand_maker_cmd_op(struct nand_chip *chip, u8 command)
{
	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {NAND_OP_CMD(command, 0)};
		// The operation names its target by cur_cs, so the caller must have selected one already;
		// -1 or an index past the last target is refused.
		if (WARN_ON(chip->cur_cs < 0 || (u32)chip->cur_cs >= chip->base.memorg.ntargets))
			return -EINVAL;
		struct nand_operation op = NAND_OPERATION((u32)chip->cur_cs, instrs);
		return nand_exec_op(chip, &op);
	}
	// The older hook takes -1 for no column and no page address. It gives no result here, so this
	// path reports success.
	chip->legacy.cmdfunc(chip, command, -1, -1);
	return 0;
}

void nand_maker_slc_marker_pages(struct nand_chip *chip)
{
	// Adds to the option flags, so marker pages chosen elsewhere stay set. Chips that are not SLC
	// are left unchanged.
	if (nand_maker_is_slc(chip))
		chip->options |= NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE | NAND_BBM_LASTPAGE;
}

int nand_maker_choose_sdr_mode(struct nand_chip *chip, struct nand_interface_config *iface, unsigned int mode)
{
	// The config is filled for the requested mode before the SDR search receives it, and the
	// result of that search is returned to nand_choose_interface_config, which frees the config on
	// failure.
	onfi_fill_interface_config(chip, iface, NAND_SDR_IFACE, mode);
	return nand_choose_best_sdr_timings(chip, iface, nullptr);
}
