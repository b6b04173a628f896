/*
 * Intel serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Lists three Intel chips as plain data and exports them in a vendor record with no hooks. The
// third ID byte goes up by one as the capacity doubles: 0x11, 0x12 and 0x13 stand for 32, 64 and
// 128 sectors of 64 KiB, or 2, 4 and 8 MiB.
static const struct spi_nor_part intel_nor_parts[] = {
	{.name = "160s33b", .id = {0x89, 0x89, 0x11}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "320s33b", .id = {0x89, 0x89, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "640s33b", .id = {0x89, 0x89, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// The const record below takes its external linkage from this declaration.
extern const struct spi_nor_vendor spi_nor_intel;
const struct spi_nor_vendor spi_nor_intel = {
	.name = "intel",
	.parts = intel_nor_parts,
	.nparts = ARRAY_SIZE(intel_nor_parts),
	.hooks = nullptr,
};
