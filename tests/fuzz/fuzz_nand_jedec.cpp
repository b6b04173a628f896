// The JEDEC parameter-page reader over pages a chip may send.
//
// Input: byte 0 (bit 0: further copies by data reads instead of column
// changes; bit 1: give the first 512-byte copy its right CRC), then the
// bytes the chip answers to PARAM, repeating.
//
// Invariants: the reader answers 0 or 1; on 1 the model text is a string
// of at most 20 bytes, the counts are powers of two (or 0) and a step
// size, when set, one of 512 bytes or more; on 0 no model is kept.
#include "fuzz.h"

#include "sim/nand_chip.h"
#include "sim/nand_test_ctrl.h"

#include <zelvo/mtd/rawnand.h>
#include <zelvo/slab.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 2048)
		return 0;
	nand_chip_model::config cfg;
	cfg.jedec_page.assign(data + 1, data + size);
	std::vector<uint8_t> &p = cfg.jedec_page;
	if ((data[0] & 2) && p.size() >= 512) {
		u16 crc = onfi_crc16(0x4f4e, p.data(), 510);
		p[510] = (uint8_t)crc;
		p[511] = (uint8_t)(crc >> 8);
	}
	nand_chip_model model(cfg);
	nand_test_ctrl ctrl(&model);
	std::unique_ptr<struct nand_chip> chip(new struct nand_chip());
	ctrl.attach(chip.get());
	chip->controller->supported_op.data_only_read = data[0] & 1;
	chip->base.ecc.requirements = {};
	nand_select_target(chip.get(), 0);

	int ret = nand_jedec_detect(chip.get());
	fuzz_check(ret == 0 || ret == 1, "%d", ret);
	if (ret == 1) {
		const struct nand_memory_organization *m = &chip->base.memorg;
		u32 step = chip->base.ecc.requirements.step_size;
		fuzz_check(chip->parameters.model && strlen(chip->parameters.model) < 20);
		fuzz_check((m->pages_per_eraseblock & (m->pages_per_eraseblock - 1)) == 0);
		fuzz_check((m->eraseblocks_per_lun & (m->eraseblocks_per_lun - 1)) == 0);
		fuzz_check(step == 0 || (step >= 512 && (step & (step - 1)) == 0), "%u", step);
	} else {
		fuzz_check(!chip->parameters.model);
	}
	kfree(chip->parameters.model);
	return 0;
}
