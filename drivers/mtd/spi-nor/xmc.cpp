/*
 * XMC serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Lists the XMC chips by ID bytes and exports them in a vendor record without hooks, so the rows
// carry the whole description. Capacity is sector_size times n_sectors: 65536 x 128 = 8 MiB for
// the 0x17 rows and 65536 x 256 = 16 MiB for the 0x18 rows.
static const struct spi_nor_part xmc_nor_parts[] = {
	{.name = "XM25QH64A", .id = {0x20, 0x70, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "XM25QH64C", .id = {0x20, 0x40, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "XM25QH128A", .id = {0x20, 0x70, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "XM25QH128C", .id = {0x20, 0x40, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// Without this declaration the const definition below would have internal linkage and could not be
// named from other source files.
extern const struct spi_nor_vendor spi_nor_xmc;
// hooks is null, so code that uses a vendor's hooks has to test the pointer first.
const struct spi_nor_vendor spi_nor_xmc = {
	.name = "xmc",
	.parts = xmc_nor_parts,
	.nparts = ARRAY_SIZE(xmc_nor_parts),
	.hooks = nullptr,
};
