// The ONFI parameter-page reader over pages a chip may send: anything in
// the three copies and in the extended page after them.
//
// Input: byte 0 (bit 0: further copies by data reads instead of column
// changes; bit 1: give every 256-byte copy its right CRC; bit 2: give the
// extended page after the copies its right CRC, over the length the first
// copy states), then the bytes the chip answers to PARAM, repeating.
//
// Invariants: the reader answers 0 or 1; on 1 the model text is a string
// of at most 20 bytes, the version one of the five known, the block and
// LUN counts powers of two (or 0); on 0 nothing is kept.
#include "fuzz.h"

#include "sim/nand_chip.h"
#include "sim/nand_test_ctrl.h"

#include <zelvo/mtd/rawnand.h>
#include <zelvo/slab.h>

FUZZ_BOOT_KERNEL()

namespace {

void put_crc(std::vector<uint8_t> &p, size_t at, size_t len, size_t crc_at)
{
	if (crc_at + 2 > p.size() || at + len > p.size())
		return;
	u16 crc = onfi_crc16(0x4f4e, p.data() + at, len);
	p[crc_at] = (uint8_t)crc;
	p[crc_at + 1] = (uint8_t)(crc >> 8);
}

bool pow2_or_zero(u32 v) { return (v & (v - 1)) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 4096)
		return 0;
	nand_chip_model::config cfg;
	cfg.onfi_page.assign(data + 1, data + size);
	std::vector<uint8_t> &p = cfg.onfi_page;
	if (data[0] & 2)
		for (size_t c = 0; c + 256 <= p.size() && c < 768; c += 256)
			put_crc(p, c, 254, c + 254);
	if ((data[0] & 4) && p.size() >= 768 + 2 && p.size() >= 14) {
		size_t len = (size_t)(p[12] | p[13] << 8) * 16;
		if (len >= 2 && 768 + len <= p.size())
			put_crc(p, 768 + 2, len - 2, 768);
	}
	nand_chip_model model(cfg);
	nand_test_ctrl ctrl(&model);
	std::unique_ptr<struct nand_chip> chip(new struct nand_chip());
	ctrl.attach(chip.get());
	chip->controller->supported_op.data_only_read = data[0] & 1;
	nand_select_target(chip.get(), 0);

	int ret = nand_onfi_detect(chip.get());
	fuzz_check(ret == 0 || ret == 1, "%d", ret);
	if (ret == 1) {
		const struct onfi_params *onfi = chip->parameters.onfi;
		fuzz_check(chip->parameters.model && onfi);
		fuzz_check(strlen(chip->parameters.model) < 20);
		fuzz_check(onfi->version == 10 || (onfi->version >= 20 && onfi->version <= 23), "%d", onfi->version);
		fuzz_check(pow2_or_zero(chip->base.memorg.pages_per_eraseblock));
		fuzz_check(pow2_or_zero(chip->base.memorg.eraseblocks_per_lun));
	} else {
		fuzz_check(!chip->parameters.model && !chip->parameters.onfi);
	}
	kfree(chip->parameters.model);
	kfree(chip->parameters.onfi);
	return 0;
}
