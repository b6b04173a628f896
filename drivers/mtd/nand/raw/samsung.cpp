// Samsung chips: geometry and ECC of multi-level chips from the six-byte
// extended ID, older chips' fixed needs, cache programs and markers.
#include "internals.h"

#include <zelvo/mtd/rawnand.h>

namespace {

// Supplies two hooks through one ops table. The decode hook runs from nand_detect and turns ID
// bytes into geometry and ECC needs; the init hook runs later from nand_scan_tail and reads that
// geometry to set option flags. IDs that fail the six-byte test go through nand_decode_ext_id
// first.
void samsung_nand_decode_id(struct nand_chip *chip)
{
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);
	const u8 *id = chip->id.data;

	if (chip->id.len == 6 && !nand_maker_is_slc(chip) && id[5] != 0) {
		static const u32 oob_sizes[] = {0, 128, 218, 400, 436, 512, 640};
		u8 b = id[3];
		u32 code = ((b >> 2) & 3) | ((b >> 4) & 4);

		memorg->pagesize = mtd->writesize = 2048u << (b & 3);
		if (code >= 1 && code <= 6)
			memorg->oobsize = oob_sizes[code];
		else
			WARN(1, "Invalid OOB size value\n");
		mtd->oobsize = memorg->oobsize;
		// Bits 4, 5 and 7 form the shift: 0x90 gives 1 | 4 = 5, so 128 KiB << 5 is 4 MiB.
		mtd->erasesize = (128u * 1024) << (((b >> 4) & 3) | ((b >> 5) & 4));
		memorg->pages_per_eraseblock = mtd->erasesize / mtd->writesize;

		u32 level = (id[4] >> 4) & 7;
		if (level <= 4) {
			nand_maker_set_requirement(chip, 1u << level, 512);
		} else {
			// Levels 5 to 7 index this table; lower levels double from 1 to 16 bits per 512 bytes.
			static const u32 strong[] = {24, 40, 60};
			nand_maker_set_requirement(chip, strong[level - 5], 1024);
		}
		return;
	}
	nand_decode_ext_id(chip);
	nand_maker_set_requirement(chip, 0, 0);
	if (nand_maker_is_slc(chip)) {
		if (id[1] == 0xdc)
			nand_maker_set_requirement(chip, 1, 512);
		else if (id[1] == 0xf1 && chip->id.len >= 5 && (id[4] & 3) == 1)
			chip->options |= NAND_NO_SUBPAGE_WRITE;
	}
}

int samsung_nand_init(struct nand_chip *chip)
{
	if (nand_to_mtd(chip)->writesize > 512)
		chip->options |= NAND_CACHE_PROGRAM;
	if (nand_maker_is_slc(chip))
		chip->options |= NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE;
	else
		chip->options |= NAND_BBM_LASTPAGE;
	return 0;
}

} // namespace

const struct nand_manufacturer_ops samsung_nand_manuf_ops = {samsung_nand_decode_id, samsung_nand_init, nullptr,
							     nullptr};
