/*
 * Catalyst serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Describes small serial memories that have no ID bytes to read. With id_len 0 the ID search in
// core.cpp skips these rows, so a row is found by its name and taken without asking the chip.
// Capacity is sector_size times n_sectors: cat25c11 has 16 * 8 = 128 bytes, which one address byte
// can reach. INFO_NO_ERASE leaves the MTD erase callback unset, and INFO_NO_FAST_READ keeps reads
// on the plain read command.
static const struct spi_nor_part catalyst_nor_parts[] = {
	{.name = "cat25c11", .id = {}, .id_len = 0, .sector_size = 16, .n_sectors = 8, .page_size = 16,
	 .n_banks = 1, .addr_width = 1, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "cat25c03", .id = {}, .id_len = 0, .sector_size = 32, .n_sectors = 8, .page_size = 16,
	 .n_banks = 1, .addr_width = 2, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "cat25c09", .id = {}, .id_len = 0, .sector_size = 128, .n_sectors = 8, .page_size = 32,
	 .n_banks = 1, .addr_width = 2, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "cat25c17", .id = {}, .id_len = 0, .sector_size = 256, .n_sectors = 8, .page_size = 32,
	 .n_banks = 1, .addr_width = 2, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "cat25128", .id = {}, .id_len = 0, .sector_size = 2048, .n_sectors = 8, .page_size = 64,
	 .n_banks = 1, .addr_width = 2, .use_sfdp = false, .flags = INFO_NO_ERASE | INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// A const object at namespace scope has internal linkage in C++. This declaration gives it
// external linkage, which the vendor list in core.cpp needs to link.
extern const struct spi_nor_vendor spi_nor_catalyst;
const struct spi_nor_vendor spi_nor_catalyst = {
	.name = "catalyst",
	.parts = catalyst_nor_parts,
	.nparts = ARRAY_SIZE(catalyst_nor_parts),
	.hooks = nullptr,
};
