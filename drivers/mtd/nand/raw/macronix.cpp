// Macronix chips: models whose timing-mode feature must not be used, the
// data randomizer a board can ask for, read-retry, whole-chip block
// protection, deep power-down and the user OTP area of three models, all
// through SET/GET FEATURES.
#define pr_fmt(fmt) "nand: " fmt

#include "internals.h"

#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/minmax.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace {

// Installs optional features while a chip is being set up. macronix_nand_init decides from the
// model name, the ONFI vendor byte and live feature reads which hooks to put into chip->ops and
// the mtd device. The hooks run later and mostly go through SET and GET FEATURES, so the
// per-address bitmaps in chip->parameters are the shared state: an address is allowed there before
// it is used and withdrawn if its probe fails. The protection, power and OTP hooks select target 0
// themselves and deselect it on the way out.
constexpr int ONFI_FEATURE_ADDR_MXIC_PROTECTION = 0xa0;
constexpr u8 MXIC_BLOCK_PROTECTION_ALL_LOCK = 0x38;
constexpr u8 MXIC_BLOCK_PROTECTION_ALL_UNLOCK = 0x00;
constexpr int ONFI_FEATURE_ADDR_MXIC_RANDOMIZER = 0xb0;
constexpr u8 ENPGM = 1u << 0, RANDEN = 1u << 1, RANDOPT = 1u << 2;
constexpr int ONFI_FEATURE_ADDR_READ_RETRY = 0x89;
constexpr int ONFI_FEATURE_ADDR_OTP = 0x90;
constexpr u8 MXIC_CMD_POWER_DOWN = 0xb9;
constexpr int MACRONIX_READ_RETRY_MODE = 6;

// User page 0 is chip page 2, and the last one, 29, is chip page 31.
constexpr u32 otp_page_size = 2112, otp_first_page = 2, otp_pages = 30;
constexpr u32 otp_size = otp_page_size * otp_pages;
static_assert(otp_size == 0xf780, "the user OTP region: 30 pages of 2112 bytes");

const char *const no_timing_mode_models[] = {
	"MX30LF1G18AC", "MX30LF1G28AC", "MX30LF2G18AC", "MX30LF2G28AC", "MX30LF4G18AC",
	"MX30LF4G28AC", "MX60LF8G18AC", "MX30UF1G18AC", "MX30UF1G16AC", "MX30UF2G18AC",
	"MX30UF2G16AC", "MX30UF4G18AC", "MX30UF4G16AC", "MX30UF4G28AC",
};
const char *const deep_power_down_models[] = {"MX30UF1G28AD", "MX30UF2G28AD", "MX30UF4G28AD"};
const char *const otp_models[] = {"MX30LF1G18AC", "MX30LF2G18AC", "MX30LF4G18AC"};

// Whole names are compared, so a variant with another suffix needs its own entry. A chip without a
// model name matches no list.
template <size_t N> bool model_in(struct nand_chip *chip, const char *const (&list)[N])
{
	const char *model = chip->parameters.model;

	if (!model)
		return false;
	for (const char *m : list)
		if (!strcmp(model, m))
			return true;
	return false;
}

// A false flag leaves that list as it was; it does not clear the bit. The address is not checked
// against the size of the bitmaps.
void features_allow(struct nand_chip *chip, int addr, bool set, bool get)
{
	if (set)
		bitmap_set(chip->parameters.set_feature_list, (unsigned int)addr, 1);
	if (get)
		bitmap_set(chip->parameters.get_feature_list, (unsigned int)addr, 1);
}

void features_withdraw(struct nand_chip *chip, int addr, bool set, bool get)
{
	if (set)
		bitmap_clear(chip->parameters.set_feature_list, (unsigned int)addr, 1);
	if (get)
		bitmap_clear(chip->parameters.get_feature_list, (unsigned int)addr, 1);
}

// The support check is needed because macronix_nand_onfi_init installs this hook from the vendor
// bit alone, even when SET FEATURES is unavailable. The caller then gets -ENOTSUPP and nothing is
// sent.
int macronix_nand_setup_read_retry(struct nand_chip *chip, int mode)
{
	u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {(u8)mode};

	if (!chip->parameters.supports_set_get_features ||
	    !nand_supports_set_features(chip, ONFI_FEATURE_ADDR_READ_RETRY))
		return -ENOTSUPP;
	return nand_set_features(chip, ONFI_FEATURE_ADDR_READ_RETRY, feature);
}

// A nonzero feature byte means the setting is already there, and that byte is returned as it is.
// Success is therefore any result from 0 up, and the caller must test for < 0.
int macronix_nand_randomizer_check_enable(struct nand_chip *chip)
{
	u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {};
	int ret;

	ret = nand_get_features(chip, ONFI_FEATURE_ADDR_MXIC_RANDOMIZER, feature);
	if (ret < 0)
		return ret;
	if (feature[0])
		return feature[0];
	feature[0] = RANDOPT | RANDEN | ENPGM;
	ret = nand_set_features(chip, ONFI_FEATURE_ADDR_MXIC_RANDOMIZER, feature);
	if (ret < 0)
		return ret;
	// One programmed byte makes the setting permanent.
	feature[0] = 0;
	ret = nand_prog_page_op(chip, 0, 0, feature, 1);
	if (ret < 0)
		return ret;
	ret = nand_get_features(chip, ONFI_FEATURE_ADDR_MXIC_RANDOMIZER, feature);
	if (ret < 0)
		return ret;
	// Masks what the chip reports instead of writing a fixed value: 0x07 becomes 0x06. This drops
	// ENPGM, so that later page programs run without it.
	feature[0] &= RANDOPT | RANDEN;
	ret = nand_set_features(chip, ONFI_FEATURE_ADDR_MXIC_RANDOMIZER, feature);
	return ret < 0 ? ret : 0;
}

void macronix_nand_onfi_init(struct nand_chip *chip)
{
	struct nand_parameters *p = &chip->parameters;
	struct device_node *np = nand_to_mtd(chip)->dev.of_node;

	if (!p->onfi)
		return;
	// Vendor block byte 1 (page byte 167): bit 0 read-retry, bit 1 randomizer.
	u8 vendor1 = p->onfi->vendor[1];
	// The change cannot be taken back, so the board must ask for it and the chip must report the
	// capability. np is null when the device has no device tree node.
	if (np && of_property_read_bool(np, "mxic,enable-randomizer-otp") && (chip->options & NAND_NO_SUBPAGE_WRITE) &&
	    (vendor1 & (1u << 1)) && p->supports_set_get_features) {
		// The feature calls depend on the lists, so the address is allowed before the attempt and
		// taken back if it fails.
		features_allow(chip, ONFI_FEATURE_ADDR_MXIC_RANDOMIZER, true, true);
		if (macronix_nand_randomizer_check_enable(chip) < 0) {
			features_withdraw(chip, ONFI_FEATURE_ADDR_MXIC_RANDOMIZER, true, true);
			pr_info("Macronix NAND randomizer failed\n");
		} else {
			pr_info("Macronix NAND randomizer enabled\n");
		}
	}
	if (vendor1 & (1u << 0)) {
		chip->read_retries = MACRONIX_READ_RETRY_MODE;
		chip->ops.setup_read_retry = macronix_nand_setup_read_retry;
		if (p->supports_set_get_features)
			features_allow(chip, ONFI_FEATURE_ADDR_READ_RETRY, true, true);
	}
}

// The target is released before the result is looked at, so an error leaves nothing selected. The
// text in what starts the message, as in "Lock all blocks failed".
int mxic_nand_set_protection(struct nand_chip *chip, u8 value, const char *what)
{
	u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {value};
	int ret;

	nand_select_target(chip, 0);
	ret = nand_set_features(chip, ONFI_FEATURE_ADDR_MXIC_PROTECTION, feature);
	nand_deselect_target(chip);
	if (ret)
		pr_err("%s all blocks failed\n", what);
	return ret;
}

// The chip protects all of itself or nothing: the range is not used.
int mxic_nand_lock(struct nand_chip *chip, loff_t ofs, u64 len)
{
	return mxic_nand_set_protection(chip, MXIC_BLOCK_PROTECTION_ALL_LOCK, "Lock");
}

// A request to unlock one block removes the protection from the whole chip.
int mxic_nand_unlock(struct nand_chip *chip, loff_t ofs, u64 len)
{
	return mxic_nand_set_protection(chip, MXIC_BLOCK_PROTECTION_ALL_UNLOCK, "Unlock");
}

// The hooks are installed only if the chip reports the all-locked value 0x38 at this moment; 0x00
// or a partial lock leaves them unset. Reading alone is allowed for the probe, and writing is
// added once the value has been seen.
void macronix_nand_block_protection_support(struct nand_chip *chip)
{
	u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {};
	int ret;

	features_allow(chip, ONFI_FEATURE_ADDR_MXIC_PROTECTION, false, true);
	nand_select_target(chip, 0);
	ret = nand_get_features(chip, ONFI_FEATURE_ADDR_MXIC_PROTECTION, feature);
	nand_deselect_target(chip);
	if (ret || feature[0] != MXIC_BLOCK_PROTECTION_ALL_LOCK) {
		if (ret)
			pr_err("Block protection check failed\n");
		features_withdraw(chip, ONFI_FEATURE_ADDR_MXIC_PROTECTION, false, true);
		return;
	}
	features_allow(chip, ONFI_FEATURE_ADDR_MXIC_PROTECTION, true, false);
	chip->ops.lock_area = mxic_nand_lock;
	chip->ops.unlock_area = mxic_nand_unlock;
}

int nand_power_down_op(struct nand_chip *chip) { return nand_maker_cmd_op(chip, MXIC_CMD_POWER_DOWN); }

int mxic_nand_suspend(struct nand_chip *chip)
{
	int ret;

	nand_select_target(chip, 0);
	ret = nand_power_down_op(chip);
	if (ret < 0)
		pr_err("Suspending MXIC NAND chip failed (%d)\n", ret);
	nand_deselect_target(chip);
	return ret;
}

void mxic_nand_resume(struct nand_chip *chip)
{
	// Any command with chip enable wakes the chip; it needs 35 to 100 µs.
	nand_select_target(chip, 0);
	// The opcode is only a means to get chip enable asserted; the chip is not being put to sleep
	// again.
	nand_power_down_op(chip);
	usleep_range(35, 100);
	nand_deselect_target(chip);
}

// Describes one region of 63360 bytes from offset 0, so a single struct otp_info is enough. A
// smaller buffer gets -EINVAL and is not touched.
int macronix_otp_get_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
	if (len < sizeof(*buf))
		return -EINVAL;
	buf->start = 0;
	buf->length = otp_size;
	buf->locked = 0;
	*retlen = sizeof(*buf);
	return 0;
}

// Mode 1 makes page operations address the OTP area, 0 brings back the normal array.
int macronix_otp_set_mode(struct nand_chip *chip, u8 mode)
{
	u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {mode};

	return nand_set_features(chip, ONFI_FEATURE_ADDR_OTP, feature);
}

// Moves at most one page per step. With offset 4000 and len 3000 the start is page 1, column 1888,
// which is chip page 3: 224 bytes come from there, 2112 from chip page 4 and 664 from chip page 5.
// A request that runs past the last page is cut short, and *retlen gives the bytes moved.
int macronix_otp_io(struct mtd_info *mtd, loff_t offs_in_flash, size_t len, size_t *retlen, u8 *buf, bool write)
{
	struct nand_chip *nand = mtd_to_nand(mtd);
	u32 column;
	u64 page;
	int ret;

	nand_select_target(nand, 0);
	ret = macronix_otp_set_mode(nand, 1);
	if (ret)
		goto out;
	page = div_u64_rem_32((u64)offs_in_flash, otp_page_size, &column);
	// An empty request, or one starting at 63360 or later, succeeds with 0 bytes. OTP mode is
	// already on here, so this case must still reach the leave step below.
	if (!len || page >= otp_pages) {
		*retlen = 0;
	} else {
		size_t done = 0;
		u32 chip_page = (u32)page + otp_first_page;
		while (done < len && chip_page < otp_first_page + otp_pages) {
			size_t chunk = min_t(size_t, len - done, otp_page_size - column);
			if (write)
				ret = nand_prog_page_op(nand, chip_page, column, buf + done, (unsigned int)chunk);
			else
				ret = nand_read_page_op(nand, chip_page, column, buf + done, (unsigned int)chunk);
			if (ret)
				break;
			done += chunk;
			column = 0;
			chip_page++;
		}
		if (!ret)
			*retlen = done;
	}
out:
	if (ret)
		dev_err(&mtd->dev, "failed to perform OTP IO: %i\n", ret);
	// Done even after an error, because later page operations would otherwise hit the OTP pages.
	// The first error takes precedence over a failure to leave.
	int leave = macronix_otp_set_mode(nand, 0);
	if (leave)
		dev_err(&mtd->dev, "failed to leave OTP mode after %s\n", write ? "write" : "read");
	nand_deselect_target(nand);
	return ret ? ret : leave;
}

int macronix_otp_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	return macronix_otp_io(mtd, from, len, retlen, buf, false);
}

int macronix_otp_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	// The cast only lets one routine serve both directions; with write set, the buffer is just
	// handed to the program operation.
	return macronix_otp_io(mtd, to, len, retlen, (u8 *)buf, true);
}

int macronix_otp_lock(struct mtd_info *mtd, loff_t from, size_t len) { return -EOPNOTSUPP; }

// Returns 0 whatever the optional parts find: a feature that is missing or fails its probe does
// not stop the chip from being used.
int macronix_nand_init(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);

	if (nand_maker_is_slc(chip))
		chip->options |= NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE;
	if (chip->parameters.supports_set_get_features && model_in(chip, no_timing_mode_models))
		features_withdraw(chip, ONFI_FEATURE_ADDR_TIMING_MODE, true, true);
	macronix_nand_onfi_init(chip);
	macronix_nand_block_protection_support(chip);
	if (model_in(chip, deep_power_down_models)) {
		chip->ops.suspend = mxic_nand_suspend;
		chip->ops.resume = mxic_nand_resume;
	}
	if (chip->parameters.supports_set_get_features && model_in(chip, otp_models)) {
		features_allow(chip, ONFI_FEATURE_ADDR_OTP, true, true);
		mtd->get_user_prot_info = macronix_otp_get_info;
		mtd->read_user_prot_reg = macronix_otp_read;
		mtd->write_user_prot_reg = macronix_otp_write;
		mtd->lock_user_prot_reg = macronix_otp_lock;
	}
	return 0;
}

} // namespace

// There is no cleanup hook because init allocates nothing.
const struct nand_manufacturer_ops macronix_nand_manuf_ops = {nullptr, macronix_nand_init, nullptr, nullptr};
