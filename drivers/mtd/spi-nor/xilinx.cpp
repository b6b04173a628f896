/*
 * Xilinx serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

static const struct spi_nor_part xilinx_nor_parts[] = {
	{.name = "3S50AN", .id = {0x1f, 0x22, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 64, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S200AN", .id = {0x1f, 0x24, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 256, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S400AN", .id = {0x1f, 0x24, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 256, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S700AN", .id = {0x1f, 0x25, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 512, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S1400AN", .id = {0x1f, 0x26, 0x00}, .id_len = 3, .sector_size = 4224, .n_sectors = 512, .page_size = 528,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_xilinx;
const struct spi_nor_vendor spi_nor_xilinx = {
	.name = "xilinx",
	.parts = xilinx_nor_parts,
	.nparts = ARRAY_SIZE(xilinx_nor_parts),
	.hooks = nullptr,
};
