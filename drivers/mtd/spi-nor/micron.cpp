/*
 * Micron serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 * Vendor flags, bit 0: the chip has a flag status register.
 */
#include <zelvo/mtd/spi-nor.h>

static const struct spi_nor_part micron_nor_parts[] = {
	{.name = "mt35xu512aba", .id = {0x2c, 0x5b, 0x1a}, .id_len = 3, .sector_size = 131072, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_OCTAL_READ | NOSFDP_OCTAL_DTR_READ | NOSFDP_OCTAL_DTR_PP,
	 .fixup_flags = FIXUP_4B_OPCODES | FIXUP_IO_MODE_EN_VOLATILE, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "mt35xu02g", .id = {0x2c, 0x5b, 0x1c}, .id_len = 3, .sector_size = 131072, .n_sectors = 2048, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_OCTAL_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_micron;
const struct spi_nor_vendor spi_nor_micron = {
	.name = "micron",
	.parts = micron_nor_parts,
	.nparts = ARRAY_SIZE(micron_nor_parts),
	.hooks = nullptr,
};
