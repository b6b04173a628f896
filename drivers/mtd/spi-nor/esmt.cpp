/*
 * ESMT serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Lists the ESMT chips by their three ID bytes, with size and lock support, and wraps the table in
// an exported vendor record. The sectors are all 64 KiB, so n_sectors sets the capacity: 32 make 2
// MiB and 128 make 8 MiB. The two 4 MiB rows differ in the second ID byte, 0x20 against 0x41.
static const struct spi_nor_part esmt_nor_parts[] = {
	{.name = "f25l16pa-2s", .id = {0x8c, 0x21, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "f25l32pa", .id = {0x8c, 0x20, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "f25l32qa-2s", .id = {0x8c, 0x41, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "f25l64qa", .id = {0x8c, 0x41, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// In C++ a const object at namespace scope has internal linkage, so without this earlier extern
// declaration other source files could not link to the record.
extern const struct spi_nor_vendor spi_nor_esmt;
const struct spi_nor_vendor spi_nor_esmt = {
	.name = "esmt",
	.parts = esmt_nor_parts,
	.nparts = ARRAY_SIZE(esmt_nor_parts),
	.hooks = nullptr,
};
