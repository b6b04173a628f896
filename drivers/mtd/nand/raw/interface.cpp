// Interface reset and set-up: every RESET brings a target back to SDR
// timing mode 0; afterwards chip and controller move together to the best
// configuration found at scan time, and a chip that does not take the new
// mode is reset and left in the slow one.
#define pr_fmt(fmt) "nand: " fmt

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// chipnr of a set-up request that only asks whether the configuration can be used.
#define NAND_DATA_IFACE_CHECK_ONLY (-1)

static bool nand_controller_can_setup_interface(struct nand_chip *chip)
{
	return chip->controller && chip->controller->ops && chip->controller->ops->setup_interface &&
	       !(chip->options & NAND_KEEP_TIMINGS);
}

int nand_reset_interface(struct nand_chip *chip, int chipnr)
{
	if (!nand_controller_can_setup_interface(chip))
		return 0;

	chip->current_interface_config = nand_get_reset_interface_config();
	int ret = chip->controller->ops->setup_interface(chip, chipnr, chip->current_interface_config);
	if (ret)
		pr_err("Failed to configure data interface to SDR timing mode 0\n");
	return ret;
}

int nand_setup_interface(struct nand_chip *chip, int chipnr)
{
	const struct nand_interface_config *best = chip->best_interface_config;
	u8 tmode_param[ONFI_SUBFEATURE_PARAM_LEN] = {};
	int ret;

	if (!nand_controller_can_setup_interface(chip) || !best)
		return 0;

	u8 request = (u8)best->timings.mode;
	if (nand_interface_is_nvddr(best))
		request |= ONFI_DATA_INTERFACE_NVDDR;
	tmode_param[0] = request;

	// The chip first, so that the controller never runs faster than the chip.
	if (nand_supports_set_features(chip, ONFI_FEATURE_ADDR_TIMING_MODE)) {
		nand_select_target(chip, (unsigned int)chipnr);
		ret = nand_set_features(chip, ONFI_FEATURE_ADDR_TIMING_MODE, tmode_param);
		nand_deselect_target(chip);
		if (ret)
			return ret;
	}

	ret = chip->controller->ops->setup_interface(chip, chipnr, best);
	if (ret)
		return ret;

	if (nand_supports_get_features(chip, ONFI_FEATURE_ADDR_TIMING_MODE)) {
		memset(tmode_param, 0, sizeof(tmode_param));
		nand_select_target(chip, (unsigned int)chipnr);
		ret = nand_get_features(chip, ONFI_FEATURE_ADDR_TIMING_MODE, tmode_param);
		nand_deselect_target(chip);
		if (ret)
			goto err_reset_chip;
		if (tmode_param[0] != request) {
			pr_warn("%s timing mode %d not acknowledged by the NAND chip\n",
				nand_interface_is_nvddr(best) ? "NV-DDR" : "SDR", (int)best->timings.mode);
			goto err_reset_chip;
		}
	}
	chip->current_interface_config = best;
	return 0;

err_reset_chip:
	// Back to SDR mode 0, which every chip takes after RESET: it keeps working, slowly.
	nand_reset_interface(chip, chipnr);
	nand_select_target(chip, (unsigned int)chipnr);
	nand_reset_op(chip);
	nand_deselect_target(chip);
	return ret;
}

int nand_reset(struct nand_chip *chip, int chipnr)
{
	int ret = nand_reset_interface(chip, chipnr);
	if (ret)
		return ret;

	nand_select_target(chip, (unsigned int)chipnr);
	ret = nand_reset_op(chip);
	nand_deselect_target(chip);
	if (ret)
		return ret;
	return nand_setup_interface(chip, chipnr);
}
EXPORT_SYMBOL_GPL(nand_reset);

// Offers modes from best_mode down; the first the controller takes becomes the chip's best.
static int nand_try_modes(struct nand_chip *chip, struct nand_interface_config *iface,
			  enum nand_interface_type type, int best_mode)
{
	int ret = -EOPNOTSUPP;

	// Mask bits above the last ONFI mode name no table entry.
	if (best_mode > ONFI_MAX_TIMING_MODE)
		best_mode = ONFI_MAX_TIMING_MODE;
	for (int mode = best_mode; mode >= 0; mode--) {
		onfi_fill_interface_config(chip, iface, type, (unsigned int)mode);
		ret = chip->controller->ops->setup_interface(chip, NAND_DATA_IFACE_CHECK_ONLY, iface);
		if (!ret) {
			chip->best_interface_config = iface;
			break;
		}
	}
	return ret;
}

static int nand_top_onfi_mode(struct nand_chip *chip, bool nvddr)
{
	const struct onfi_params *onfi = chip->parameters.onfi;

	if (!onfi)
		return 0;
	return fls(nvddr ? onfi->nvddr_timing_modes : onfi->sdr_timing_modes) - 1;
}

// Offers a maker's own timings first, when given, then the table modes from
// the closest (or the chip's top ONFI) mode down.
static int nand_choose_best_timings(struct nand_chip *chip, struct nand_interface_config *iface,
				    enum nand_interface_type type, const void *maker_timings)
{
	bool nvddr = type == NAND_NVDDR_IFACE;
	int best_mode;

	if (!chip->controller || !chip->controller->ops || !chip->controller->ops->setup_interface)
		return -EOPNOTSUPP;
	iface->type = type;
	if (maker_timings) {
		if (nvddr) {
			iface->timings.nvddr = *(const struct nand_nvddr_timings *)maker_timings;
			iface->timings.mode = onfi_find_closest_nvddr_mode(&iface->timings.nvddr);
		} else {
			iface->timings.sdr = *(const struct nand_sdr_timings *)maker_timings;
			iface->timings.mode = onfi_find_closest_sdr_mode(&iface->timings.sdr);
		}
		int ret = chip->controller->ops->setup_interface(chip, NAND_DATA_IFACE_CHECK_ONLY, iface);
		if (!ret) {
			chip->best_interface_config = iface;
			return 0;
		}
		best_mode = (int)iface->timings.mode;
	} else {
		best_mode = nand_top_onfi_mode(chip, nvddr);
	}
	return nand_try_modes(chip, iface, type, best_mode);
}

int nand_choose_best_sdr_timings(struct nand_chip *chip, struct nand_interface_config *iface,
				 struct nand_sdr_timings *maker_timings)
{
	return nand_choose_best_timings(chip, iface, NAND_SDR_IFACE, maker_timings);
}

int nand_choose_best_nvddr_timings(struct nand_chip *chip, struct nand_interface_config *iface,
				   struct nand_nvddr_timings *maker_timings)
{
	return nand_choose_best_timings(chip, iface, NAND_NVDDR_IFACE, maker_timings);
}
