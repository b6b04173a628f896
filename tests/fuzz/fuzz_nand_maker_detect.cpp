// The makers' extended-ID decoders over any ID a chip may answer.
//
// Input: 8 ID bytes, then byte 8 (its low 4 bits, at most 8: the number of
// significant ID bytes; bit 4: the chip answers the JEDEC signature).
// Every decoder runs on its own chip record, with the cell bits the scan
// derives from ID byte 2.
//
// Invariants: a page size that is a power of two from 1 KiB, an eraseblock
// that is a whole number of pages, a spare area of at most 2 KiB per 1 KiB
// of page, and a requirement step of 0 or a power of two from 512 bytes.
#include "fuzz.h"

#include "sim/nand_chip.h"
#include "sim/nand_test_ctrl.h"

#include <zelvo/mtd/rawnand.h>

#include "../../drivers/mtd/nand/raw/internals.h"

FUZZ_BOOT_KERNEL()

namespace {

bool pow2(u32 v) { return v && !(v & (v - 1)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 9)
		return 0;
	const struct nand_manufacturer_ops *makers[] = {&amd_nand_manuf_ops, &esmt_nand_manuf_ops,
							&hynix_nand_manuf_ops, &samsung_nand_manuf_ops,
							&toshiba_nand_manuf_ops};
	for (const struct nand_manufacturer_ops *ops : makers) {
		nand_chip_model::config cfg;
		nand_chip_model model(cfg);
		model.jedec_signature = data[8] & 0x10;
		nand_test_ctrl ctrl(&model);
		std::unique_ptr<struct nand_chip> chip(new struct nand_chip());
		ctrl.attach(chip.get());
		nand_select_target(chip.get(), 0);
		memcpy(chip->id.data, data, 8);
		chip->id.len = std::min(data[8] & 0xf, 8);
		chip->base.memorg.bits_per_cell = ((data[2] >> 2) & 3) + 1;
		ops->detect(chip.get());

		struct mtd_info *mtd = nand_to_mtd(chip.get());
		u32 step = chip->base.ecc.requirements.step_size;
		fuzz_check(pow2(mtd->writesize) && mtd->writesize >= 1024, "%u", mtd->writesize);
		fuzz_check(mtd->erasesize && mtd->erasesize % mtd->writesize == 0, "%u", mtd->erasesize);
		fuzz_check(chip->base.memorg.pages_per_eraseblock == mtd->erasesize / mtd->writesize);
		fuzz_check(mtd->oobsize <= 2 * mtd->writesize, "%u", mtd->oobsize);
		fuzz_check(step == 0 || (pow2(step) && step >= 512), "%u", step);
	}
	return 0;
}
