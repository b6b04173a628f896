/*
 * Everspin serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Describes chips that have no ID bytes (id_len is 0), so comparing IDs cannot tell these rows
// apart. Each chip is a single sector as large as the whole device and is marked as having no
// erase and no fast read. The address width is given outright: two bytes reach 64 KiB, enough for
// the 16 and 32 KiB chips, while the 128 and 512 KiB ones need three.
static const struct spi_nor_part everspin_nor_parts[] = {
	{.name = "mr25h128", .id = {}, .id_len = 0, .sector_size = 16384, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 2, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mr25h256", .id = {}, .id_len = 0, .sector_size = 32768, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 2, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mr25h10", .id = {}, .id_len = 0, .sector_size = 131072, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mr25h40", .id = {}, .id_len = 0, .sector_size = 524288, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// Gives the const record external linkage, which C++ would otherwise not do.
extern const struct spi_nor_vendor spi_nor_everspin;
const struct spi_nor_vendor spi_nor_everspin = {
	.name = "everspin",
	.parts = everspin_nor_parts,
	.nparts = ARRAY_SIZE(everspin_nor_parts),
	.hooks = nullptr,
};
