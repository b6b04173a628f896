// The bad-block table scan over flash whose table blocks hold anything: a
// boot loader, an older system or a failing chip may have left any bytes in
// the last blocks of each chip, where the tables are searched for.
//
// Input: byte 0 (bit 0: two chips, else one; bit 1: pattern and version in
// the data area; bit 2: 1-bit tables of the device instead of the built-in
// 2-bit ones per chip), then bytes copied over the first pages (data and
// spare area, as stored) of the last four blocks of each chip, in turn.
//
// Invariants: the scan answers 0 or an error; on 0 the RAM table exists and
// every block reads as bad or good; on an error the RAM table is gone. The
// RAM table is an exactly sized heap block, so any access outside it is seen.
#include "fuzz.h"

#include "sim/nand_chip.h"
#include "sim/nand_test_ctrl.h"

#include <zelvo/mtd/rawnand.h>
#include <zelvo/errno.h>

FUZZ_BOOT_KERNEL()

namespace {

const u8 main_pat[] = {'B', 'b', 't', '0'}, mirror_pat[] = {'1', 't', 'b', 'B'};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	nand_chip_model::config cfg;
	cfg.page_size = 512;
	cfg.oob_size = 16;
	cfg.pages_per_block = 8;
	cfg.blocks = 16;
	cfg.targets = data[0] & 1 ? 2 : 1;
	nand_chip_model model(cfg);
	nand_test_ctrl ctrl(&model);
	std::unique_ptr<struct nand_chip> chip(new struct nand_chip());
	nand_data_path_bufs bufs;
	ctrl.attach(chip.get());
	fuzz_check(nand_test_setup_data_path(chip.get(), cfg, &bufs, 256) == 0);

	struct nand_bbt_descr td = {NAND_BBT_1BIT | NAND_BBT_LASTBLOCK | NAND_BBT_VERSION | NAND_BBT_CREATE |
					    NAND_BBT_WRITE,
				    {}, 8, 12, {}, 4, 4, 0, main_pat};
	struct nand_bbt_descr md = td;
	md.pattern = mirror_pat;
	chip->bbt_options = NAND_BBT_USE_FLASH | (data[0] & 2 ? NAND_BBT_NO_OOB : 0);
	if ((data[0] & 4) && !(data[0] & 2)) {
		chip->bbt_td = &td;
		chip->bbt_md = &md;
	}

	size_t pos = 1;
	for (unsigned int t = 0; t < cfg.targets && pos < size; t++)
		for (u32 b = cfg.blocks - 4; b < cfg.blocks && pos < size; b++) {
			size_t n = std::min<size_t>(model.page_bytes(), size - pos);
			memcpy(model.page(t, b * cfg.pages_per_block), data + pos, n);
			pos += n;
		}

	int ret = nand_create_bbt(chip.get());
	fuzz_check(ret <= 0, "%d", ret);
	if (ret) {
		fuzz_check(!chip->bbt);
	} else {
		fuzz_check(chip->bbt);
		u32 nblocks = (u32)(nand_to_mtd(chip.get())->size >> chip->bbt_erase_shift);
		for (u32 b = 0; b < nblocks; b++) {
			int bad = nand_isbad_bbt(chip.get(), (loff_t)b << chip->bbt_erase_shift, 1);
			fuzz_check(bad == 0 || bad == 1, "%d", bad);
		}
	}
	nand_free_bbt(chip.get());
	rawnand_sw_hamming_cleanup(chip.get());
	return 0;
}
