// JEDEC parameter pages: 512-byte copies protected by the same CRC as
// ONFI's, giving the geometry and the ECC the chip needs. The page comes
// from the chip; a codeword size the layer cannot use is reported and left.
#define pr_fmt(fmt) "nand: " fmt

#include "internals.h"

#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

constexpr unsigned int param_len = 512;

enum : u32 {
	JEDEC_REVISION = 4,
	JEDEC_FEATURES = 6,
	JEDEC_OPT_CMD = 8,
	JEDEC_MAKER = 32,
	JEDEC_MODEL = 44,
	JEDEC_PAGE_BYTES = 80,
	JEDEC_SPARE_BYTES = 84,
	JEDEC_PAGES_PER_BLOCK = 92,
	JEDEC_BLOCKS_PER_LUN = 96,
	JEDEC_LUN_COUNT = 100,
	JEDEC_BITS_PER_CELL = 102,
	JEDEC_PLANE_BITS = 104,
	JEDEC_ECC_BITS = 211,
	JEDEC_CODEWORD = 212,
	JEDEC_CRC = 510,
};

} // namespace

int nand_jedec_detect(struct nand_chip *chip)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct nand_ecc_props *req = &chip->base.ecc.requirements;
	bool by_data_read = nand_param_copies_by_data_read(chip);
	char sig[5];
	u8 *p;
	u16 rev;
	bool valid = false;
	int ret = 0;

	if (nand_readid_op(chip, 0x40, sig, sizeof(sig)) || memcmp(sig, "JEDEC", 5))
		return 0;
	p = (u8 *)kzalloc(param_len, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	if (nand_read_param_page_op(chip, 0x40, p, param_len))
		goto out;
	for (unsigned int i = 0; i < 3; i++) {
		if (i && nand_read_param_copy(chip, p, param_len, i, by_data_read))
			goto out;
		if (onfi_crc16(0x4f4e, p, JEDEC_CRC) == get_unaligned_le16(p + JEDEC_CRC)) {
			valid = true;
			break;
		}
	}
	if (!valid) {
		pr_err("Could not find valid JEDEC parameter page; aborting\n");
		goto out;
	}
	rev = get_unaligned_le16(p + JEDEC_REVISION);
	if (!(rev & ((1u << 2) | (1u << 1)))) {
		pr_info("unsupported JEDEC version: %d\n", rev);
		goto out;
	}
	sanitize_string(p + JEDEC_MAKER, 12);
	sanitize_string(p + JEDEC_MODEL, 20);
	chip->parameters.model = kstrdup((const char *)p + JEDEC_MODEL, GFP_KERNEL);
	if (!chip->parameters.model) {
		ret = -ENOMEM;
		goto out;
	}
	if (p[JEDEC_OPT_CMD] & (1u << 1))
		chip->parameters.supports_read_cache = true;

	memorg->pagesize = mtd->writesize = get_unaligned_le32(p + JEDEC_PAGE_BYTES);
	memorg->pages_per_eraseblock = nand_pow2_floor(get_unaligned_le32(p + JEDEC_PAGES_PER_BLOCK));
	mtd->erasesize = memorg->pages_per_eraseblock * memorg->pagesize;
	memorg->oobsize = mtd->oobsize = get_unaligned_le16(p + JEDEC_SPARE_BYTES);
	memorg->luns_per_target = p[JEDEC_LUN_COUNT];
	memorg->planes_per_lun = p[JEDEC_PLANE_BITS] < 32 ? 1u << p[JEDEC_PLANE_BITS] : 0;
	memorg->eraseblocks_per_lun = nand_pow2_floor(get_unaligned_le32(p + JEDEC_BLOCKS_PER_LUN));
	memorg->bits_per_cell = p[JEDEC_BITS_PER_CELL];
	if (get_unaligned_le16(p + JEDEC_FEATURES) & 1)
		chip->options |= NAND_BUSWIDTH_16;

	if (p[JEDEC_CODEWORD] >= 9 && p[JEDEC_CODEWORD] < 32) {
		*req = {};
		req->strength = p[JEDEC_ECC_BITS];
		req->step_size = 1u << p[JEDEC_CODEWORD];
	} else {
		pr_warn("Invalid codeword size\n");
	}
	ret = 1;
out:
	kfree(p);
	return ret;
}
EXPORT_SYMBOL(nand_jedec_detect);
