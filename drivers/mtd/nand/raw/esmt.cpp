// ESMT chips: the ECC a single-level chip needs, from ID byte 4, and the
// factory markers of single-level chips.
#include "internals.h"

namespace {

void esmt_nand_decode_id(struct nand_chip *chip)
{
	nand_decode_ext_id(chip);
	nand_maker_set_requirement(chip, 0, 0);
	if (chip->id.len < 5 || !nand_maker_is_slc(chip))
		return;
	switch (chip->id.data[4] & 3) {
	case 0:
		nand_maker_set_requirement(chip, 4, 512);
		break;
	case 1:
		nand_maker_set_requirement(chip, 2, 512);
		break;
	case 2:
		nand_maker_set_requirement(chip, 1, 512);
		break;
	default:
		WARN(1, "Could not get ECC info\n");
		break;
	}
}

int esmt_nand_init(struct nand_chip *chip)
{
	nand_maker_slc_marker_pages(chip);
	return 0;
}

} // namespace

const struct nand_manufacturer_ops esmt_nand_manuf_ops = {esmt_nand_decode_id, esmt_nand_init, nullptr, nullptr};
