// AMD/Spansion chips: small-page chips whose extended ID gives the block
// size in pages, and the factory markers of single-level chips.
#include "internals.h"

namespace {

void amd_nand_decode_id(struct nand_chip *chip)
{
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);
	const u8 *id = chip->id.data;

	nand_decode_ext_id(chip);
	// Large blocks of small pages: 256 to 16,384 pages of 512 bytes.
	if (id[4] != 0 && id[5] == 0 && id[6] == 0 && id[7] == 0 && memorg->pagesize == 512) {
		memorg->pages_per_eraseblock = 256u << (2 * (id[3] & 3));
		mtd->erasesize = memorg->pages_per_eraseblock * 512;
	}
}

int amd_nand_init(struct nand_chip *chip)
{
	nand_maker_slc_marker_pages(chip);
	return 0;
}

} // namespace

const struct nand_manufacturer_ops amd_nand_manuf_ops = {amd_nand_decode_id, amd_nand_init, nullptr, nullptr};
