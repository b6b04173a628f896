/*
 * Atmel serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

static const struct spi_nor_part atmel_nor_parts[] = {
	{.name = "at25fs010", .id = {0x1f, 0x66, 0x01}, .id_len = 3, .sector_size = 32768, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at25fs040", .id = {0x1f, 0x66, 0x04}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at25df041a", .id = {0x1f, 0x44, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at25df321", .id = {0x1f, 0x47, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at25df321a", .id = {0x1f, 0x47, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at25df641", .id = {0x1f, 0x48, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at25sl321", .id = {0x1f, 0x42, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at26f004", .id = {0x1f, 0x04, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at26df081a", .id = {0x1f, 0x45, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at26df161a", .id = {0x1f, 0x46, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at26df321", .id = {0x1f, 0x47, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at45db081d", .id = {0x1f, 0x25, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_atmel;
const struct spi_nor_vendor spi_nor_atmel = {
	.name = "atmel",
	.parts = atmel_nor_parts,
	.nparts = ARRAY_SIZE(atmel_nor_parts),
	.hooks = nullptr,
};
