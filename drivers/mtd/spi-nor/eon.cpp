/*
 * EON serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

static const struct spi_nor_part eon_nor_parts[] = {
	{.name = "en25f32", .id = {0x1c, 0x31, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25p32", .id = {0x1c, 0x20, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25q32b", .id = {0x1c, 0x30, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25p64", .id = {0x1c, 0x20, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25q64", .id = {0x1c, 0x30, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25q128", .id = {0x1c, 0x30, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25qx128a", .id = {0x1c, 0x71, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25q80a", .id = {0x1c, 0x30, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25qh16", .id = {0x1c, 0x70, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25qh32", .id = {0x1c, 0x70, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25qh64", .id = {0x1c, 0x70, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25qh128", .id = {0x1c, 0x70, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25qh256", .id = {0x1c, 0x70, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "en25s64", .id = {0x1c, 0x38, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_eon;
const struct spi_nor_vendor spi_nor_eon = {
	.name = "eon",
	.parts = eon_nor_parts,
	.nparts = ARRAY_SIZE(eon_nor_parts),
	.hooks = nullptr,
};
