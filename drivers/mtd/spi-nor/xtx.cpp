/*
 * XTX serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

static const struct spi_nor_part xtx_nor_parts[] = {
	{.name = "xt25f128b", .id = {0x0b, 0x40, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_xtx;
const struct spi_nor_vendor spi_nor_xtx = {
	.name = "xtx",
	.parts = xtx_nor_parts,
	.nparts = ARRAY_SIZE(xtx_nor_parts),
	.hooks = nullptr,
};
