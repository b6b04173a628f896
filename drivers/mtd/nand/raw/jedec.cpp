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
	JEDEC_OPT_CMD = 8,
	JEDEC_PLANE_BITS = 104,
	JEDEC_ECC_BITS = 211,
	JEDEC_CODEWORD = 212,
	JEDEC_CRC = 510,
};

} // namespace

int nand_jedec_detect(struct nand_chip *chip)
{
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
	ret = nand_param_take_model(chip, p);
	if (ret)
		goto out;
	if (p[JEDEC_OPT_CMD] & (1u << 1))
		chip->parameters.supports_read_cache = true;
	// The geometry fields sit where ONFI has them; the bad-block bound is not given.
	nand_param_fill_geometry(chip, p, JEDEC_PLANE_BITS);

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
