// ONFI parameter pages: the chip describes itself in three copies of a
// 256-byte page protected by a CRC; the first good copy (or, failing all,
// their bit-wise majority) gives the geometry, the ECC the chip needs and
// its timing data. The page comes from the chip: every field is checked
// before it is used, and the extended page is read only within the length
// it states.
#define pr_fmt(fmt) "nand: " fmt

#include "internals.h"

#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

constexpr unsigned int param_len = 256;
constexpr u16 crc_seed = 0x4f4e;

// Page fields by their byte offsets.
enum : u32 {
	ONFI_REVISION = 4,
	ONFI_FEATURES = 6,
	ONFI_OPT_CMD = 8,
	ONFI_EXT_LEN = 12,
	ONFI_NUM_PAGES = 14,
	ONFI_MAKER = 32,
	ONFI_MODEL = 44,
	ONFI_PAGE_BYTES = 80,
	ONFI_SPARE_BYTES = 84,
	ONFI_PAGES_PER_BLOCK = 92,
	ONFI_BLOCKS_PER_LUN = 96,
	ONFI_LUN_COUNT = 100,
	ONFI_BITS_PER_CELL = 102,
	ONFI_BB_PER_LUN = 103,
	ONFI_ECC_BITS = 112,
	ONFI_PLANE_BITS = 113,
	ONFI_SDR_MODES = 129,
	ONFI_TPROG = 133,
	ONFI_TBERS = 135,
	ONFI_TR = 137,
	ONFI_TCCS = 139,
	ONFI_NVDDR_MODES = 141,
	ONFI_VENDOR_REV = 164,
	ONFI_VENDOR = 166,
	ONFI_CRC = 254,
};

#define ONFI_FEATURE_16_BIT_BUS (1u << 0)
#define ONFI_FEATURE_NV_DDR (1u << 5)
#define ONFI_FEATURE_EXT_PARAM_PAGE (1u << 7)
#define ONFI_OPT_CMD_READ_CACHE (1u << 1)
#define ONFI_OPT_CMD_SET_GET_FEATURES (1u << 2)

constexpr u8 ext_section_ecc = 2;
constexpr u32 ext_header = 32;

bool onfi_copy_valid(const u8 *p)
{
	return onfi_crc16(crc_seed, p, ONFI_CRC) == get_unaligned_le16(p + ONFI_CRC);
}

// The ECC requirement from the extended page, or an error.
int onfi_read_ext_ecc(struct nand_chip *chip, const u8 *p)
{
	struct nand_ecc_props *req = &chip->base.ecc.requirements;
	u32 len = (u32)get_unaligned_le16(p + ONFI_EXT_LEN) * 16;
	int ret = -EINVAL;

	if (len < ext_header)
		return -EINVAL;
	u8 *ep = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!ep)
		return -ENOMEM;
	ret = nand_change_read_column_op(chip, param_len * p[ONFI_NUM_PAGES], ep, len, true);
	if (ret)
		goto out;
	ret = -EINVAL;
	if (onfi_crc16(crc_seed, ep + 2, len - 2) != get_unaligned_le16(ep))
		goto out;
	if (memcmp(ep + 2, "EPPS", 4))
		goto out;
	{
		u32 offs = ext_header;
		for (unsigned int i = 0; i < 8; i++) {
			u8 type = ep[16 + 2 * i];
			u32 seclen = (u32)ep[17 + 2 * i] * 16;
			if (type == ext_section_ecc) {
				// The section must lie inside the page the chip sent.
				if (offs + 2 > len || offs + seclen > len)
					goto out;
				u8 bits = ep[offs], step = ep[offs + 1];
				if (!step || step > 31)
					goto out;
				req->strength = bits;
				req->step_size = 1u << step;
				ret = 0;
				goto out;
			}
			offs += seclen;
			if (offs > len)
				goto out;
		}
	}
out:
	kfree(ep);
	return ret;
}

} // namespace

int nand_param_take_model(struct nand_chip *chip, u8 *p)
{
	sanitize_string(p + ONFI_MAKER, 12);
	sanitize_string(p + ONFI_MODEL, 20);
	chip->parameters.model = kstrdup((const char *)p + ONFI_MODEL, GFP_KERNEL);
	return chip->parameters.model ? 0 : -ENOMEM;
}

void nand_param_fill_geometry(struct nand_chip *chip, const u8 *p, u32 plane_byte)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_memory_organization *memorg = &chip->base.memorg;

	memorg->pagesize = mtd->writesize = get_unaligned_le32(p + ONFI_PAGE_BYTES);
	memorg->pages_per_eraseblock = nand_pow2_floor(get_unaligned_le32(p + ONFI_PAGES_PER_BLOCK));
	mtd->erasesize = memorg->pages_per_eraseblock * memorg->pagesize;
	memorg->oobsize = mtd->oobsize = get_unaligned_le16(p + ONFI_SPARE_BYTES);
	memorg->luns_per_target = p[ONFI_LUN_COUNT];
	memorg->planes_per_lun = p[plane_byte] < 32 ? 1u << p[plane_byte] : 0;
	memorg->eraseblocks_per_lun = nand_pow2_floor(get_unaligned_le32(p + ONFI_BLOCKS_PER_LUN));
	memorg->bits_per_cell = p[ONFI_BITS_PER_CELL];
	if (get_unaligned_le16(p + ONFI_FEATURES) & ONFI_FEATURE_16_BIT_BUS)
		chip->options |= NAND_BUSWIDTH_16;
}

u16 onfi_crc16(u16 crc, const u8 *p, size_t len)
{
	while (len--) {
		crc ^= (u16)(*p++ << 8);
		for (int i = 0; i < 8; i++)
			crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
	}
	return crc;
}
EXPORT_SYMBOL(onfi_crc16);

int nand_onfi_detect(struct nand_chip *chip)
{
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct nand_ecc_props *req = &chip->base.ecc.requirements;
	const struct nand_manufacturer_desc *maker = chip->manufacturer.desc;
	bool by_data_read = nand_param_copies_by_data_read(chip);
	struct onfi_params *onfi;
	char sig[4];
	u8 *pages, *p = nullptr;
	u16 rev, features, opt;
	int version, ret;

	if (nand_readid_op(chip, 0x20, sig, sizeof(sig)) || memcmp(sig, "ONFI", 4))
		return 0;
	pages = (u8 *)kzalloc(param_len * 3, GFP_KERNEL);
	if (!pages)
		return -ENOMEM;
	ret = 0;
	if (nand_read_param_page_op(chip, 0, pages, param_len))
		goto free_pages;
	for (unsigned int i = 0; i < 3; i++) {
		u8 *copy = pages + i * param_len;
		if (i && nand_read_param_copy(chip, copy, param_len, i, by_data_read))
			goto free_pages;
		if (onfi_copy_valid(copy)) {
			p = copy;
			break;
		}
	}
	if (!p) {
		pr_warn("Could not find a valid ONFI parameter page, trying bit-wise majority to recover it\n");
		const u8 *b = pages + param_len, *c = pages + 2 * param_len;
		for (unsigned int j = 0; j < param_len; j++)
			pages[j] = (u8)((pages[j] & b[j]) | (pages[j] & c[j]) | (b[j] & c[j]));
		if (!onfi_copy_valid(pages)) {
			pr_err("ONFI parameter recovery failed, aborting\n");
			goto free_pages;
		}
		p = pages;
	}
	if (maker && maker->ops && maker->ops->fixup_onfi_param_page)
		maker->ops->fixup_onfi_param_page(chip, p);

	rev = get_unaligned_le16(p + ONFI_REVISION);
	if (rev & (1u << 5))
		version = 23;
	else if (rev & (1u << 4))
		version = 22;
	else if (rev & (1u << 3))
		version = 21;
	else if (rev & (1u << 2))
		version = 20;
	else if (rev & (1u << 1))
		version = 10;
	else {
		pr_info("unsupported ONFI version: %d\n", rev);
		goto free_pages;
	}

	ret = nand_param_take_model(chip, p);
	if (ret)
		goto free_pages;
	features = get_unaligned_le16(p + ONFI_FEATURES);
	nand_param_fill_geometry(chip, p, ONFI_PLANE_BITS);
	memorg->max_bad_eraseblocks_per_lun = get_unaligned_le16(p + ONFI_BB_PER_LUN);

	if (p[ONFI_ECC_BITS] != 0xff) {
		*req = {};
		req->strength = p[ONFI_ECC_BITS];
		req->step_size = 512;
	} else if (version >= 21 && (features & ONFI_FEATURE_EXT_PARAM_PAGE)) {
		// The extended page is read with a column change: a small-page
		// sequencer has none.
		if (!nand_has_exec_op(chip))
			nand_legacy_adjust_cmdfunc(chip);
		ret = onfi_read_ext_ecc(chip, p);
		if (ret)
			pr_warn("Failed to detect ONFI extended param page\n");
		ret = 0;
	} else {
		pr_warn("Could not retrieve ONFI ECC requirements\n");
	}

	opt = get_unaligned_le16(p + ONFI_OPT_CMD);
	if (opt & ONFI_OPT_CMD_SET_GET_FEATURES) {
		chip->parameters.supports_set_get_features = true;
		bitmap_set(chip->parameters.set_feature_list, ONFI_FEATURE_ADDR_TIMING_MODE, 1);
		bitmap_set(chip->parameters.get_feature_list, ONFI_FEATURE_ADDR_TIMING_MODE, 1);
	}
	if (opt & ONFI_OPT_CMD_READ_CACHE)
		chip->parameters.supports_read_cache = true;

	onfi = (struct onfi_params *)kzalloc(sizeof(*onfi), GFP_KERNEL);
	if (!onfi) {
		ret = -ENOMEM;
		goto free_model;
	}
	onfi->version = version;
	onfi->tPROG = get_unaligned_le16(p + ONFI_TPROG);
	onfi->tBERS = get_unaligned_le16(p + ONFI_TBERS);
	onfi->tR = get_unaligned_le16(p + ONFI_TR);
	onfi->tCCS = get_unaligned_le16(p + ONFI_TCCS);
	onfi->fast_tCAD = false;
	onfi->sdr_timing_modes = get_unaligned_le16(p + ONFI_SDR_MODES);
	if (features & ONFI_FEATURE_NV_DDR)
		onfi->nvddr_timing_modes = p[ONFI_NVDDR_MODES];
	onfi->vendor_revision = get_unaligned_le16(p + ONFI_VENDOR_REV);
	memcpy(onfi->vendor, p + ONFI_VENDOR, sizeof(onfi->vendor));
	chip->parameters.onfi = onfi;
	kfree(pages);
	return 1;

free_model:
	kfree(chip->parameters.model);
	chip->parameters.model = nullptr;
free_pages:
	kfree(pages);
	return ret;
}
EXPORT_SYMBOL(nand_onfi_detect);
