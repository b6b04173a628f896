/*
 * Fujitsu serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

static const struct spi_nor_part fujitsu_nor_parts[] = {
	{.name = "mb85rs1mt", .id = {0x04, 0x7f, 0x27}, .id_len = 3, .sector_size = 131072, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_NO_ERASE, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_fujitsu;
const struct spi_nor_vendor spi_nor_fujitsu = {
	.name = "fujitsu",
	.parts = fujitsu_nor_parts,
	.nparts = ARRAY_SIZE(fujitsu_nor_parts),
	.hooks = nullptr,
};
