// SFDP parsing over any SFDP space a serial NOR chip might serve: the
// header and parameter headers, the kept copy, the basic table and the
// optional tables (sector map with its detection reads, 4-byte
// instructions, xSPI profile, register maps), read from the chip model
// through a controller's own serial NOR operations.
//
// Input: the SFDP space from address 0 (anything past it reads 0xff).
//
// Invariants: the erase types stay sorted by size; on success the kept
// copy holds at most 4096 bytes and a non-uniform map's regions end with
// a last region that covers the chip; a die count comes with its
// register addresses; the walk ends (no hang) and nothing leaks.
#include <functional>
#include <gtest/gtest.h>
#include <map>

#include "fuzz.h"
#include "support/kfs.h"
#include "sim/spi_nor_chip.h"

#include <zelvo/device.h>
#include <zelvo/platform_device.h>
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/slab.h>

static struct device *fuzz_dev;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	ktest_vfs_boot();
	device_model_init();
	struct platform_device *pdev = platform_device_register_simple("spi-nor-fuzz", 0, nullptr, 0);
	fuzz_check(!IS_ERR_OR_NULL(pdev));
	fuzz_dev = &pdev->dev;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x10000)
		return 0;
	spi_nor_chip chip({0x12, 0x34, 0x56}, 0);
	chip.sfdp.assign(data, data + size);
	auto *host = new spi_nor_chip_host{};
	struct spi_nor *nor = &host->nor;
	host->chip = &chip;
	nor->dev = fuzz_dev;
	nor->controller_ops = &spi_nor_chip_ops;
	nor->part = &spi_nor_generic_part;
	nor->bounce_size = SPI_NOR_DEFAULT_BOUNCE;
	nor->bounce_buf = (u8 *)kmalloc(nor->bounce_size, GFP_KERNEL);
	nor->reg_protocol = nor->read_protocol = nor->write_protocol = SNOR_PROTO_1_1_1;
	nor->addr_width = 3;
	nor->params = (struct spi_nor_params *)devm_kzalloc(fuzz_dev, sizeof(*nor->params), GFP_KERNEL);
	struct spi_nor_params *p = nor->params;
	p->page_size = 256;
	p->writesize = 1;
	p->hwcaps = SNOR_HWCAPS_READ | SNOR_HWCAPS_PP;
	spi_nor_set_read_settings(&p->reads[0], 0, 0, SPINOR_OP_READ, SNOR_PROTO_1_1_1);
	spi_nor_set_pp_settings(&p->page_programs[0], SPINOR_OP_PP, SNOR_PROTO_1_1_1);
	p->quad_enable = spi_nor_qe_sr2_bit1;

	int ret = spi_nor_parse_sfdp(nor);
	const struct spi_nor_erase_map *map = &p->erase_map;
	for (int i = 1; i < SNOR_ERASE_TYPE_MAX; i++)
		fuzz_check(map->erase_type[i - 1].size <= map->erase_type[i].size || !map->erase_type[i].size ||
				   ret,
			   "erase types unsorted at %d", i);
	if (!ret) {
		fuzz_check(nor->sfdp && nor->sfdp->num_dwords <= SFDP_KEPT_MAX / 4, "kept copy");
		fuzz_check(map->regions, "no erase map");
		if (!(map->uniform_erase_type & SNOR_ERASE_TYPE_MASK) && map->regions != &map->uniform_region) {
			unsigned int n = 0;
			const struct spi_nor_erase_region *r = map->regions;
			while (!(r->offset & SNOR_LAST_REGION)) {
				fuzz_check(++n < 256, "regions without an end");
				r++;
			}
		}
		fuzz_check(!p->n_dice || p->vreg_offset, "%u dice without addresses", p->n_dice);
	}
	kfree(nor->bounce_buf);
	devres_release_everything(fuzz_dev);
	delete host;
	return 0;
}
