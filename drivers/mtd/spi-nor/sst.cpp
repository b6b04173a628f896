/*
 * SST serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 * Vendor flags, bit 0: program with the byte-pair sequence.
 */
#include <zelvo/mtd/spi-nor.h>

static const struct spi_nor_part sst_nor_parts[] = {
	{.name = "sst25vf040b", .id = {0xbf, 0x25, 0x8d}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf080b", .id = {0xbf, 0x25, 0x8e}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf016b", .id = {0xbf, 0x25, 0x41}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf032b", .id = {0xbf, 0x25, 0x4a}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf064c", .id = {0xbf, 0x25, 0x4b}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_4BIT_BP | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf512", .id = {0xbf, 0x25, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf010", .id = {0xbf, 0x25, 0x02}, .id_len = 3, .sector_size = 65536, .n_sectors = 2, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf020", .id = {0xbf, 0x25, 0x03}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf020a", .id = {0x62, 0x16, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf040b", .id = {0x62, 0x16, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf040", .id = {0xbf, 0x25, 0x04}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf080", .id = {0xbf, 0x25, 0x05}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst26wf016b", .id = {0xbf, 0x26, 0x51}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst26vf016b", .id = {0xbf, 0x26, 0x41}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst26vf032b", .id = {0xbf, 0x26, 0x42}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst26vf064b", .id = {0xbf, 0x26, 0x43}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_sst;
const struct spi_nor_vendor spi_nor_sst = {
	.name = "sst",
	.parts = sst_nor_parts,
	.nparts = ARRAY_SIZE(sst_nor_parts),
	.hooks = nullptr,
};
