/*
 * Gigadevice serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Describes the GigaDevice chips and corrects one of them while its SFDP data is being parsed.
// Most rows are plain data with fixed read abilities, but the gd25q256 row sets use_sfdp and
// points to a hook set whose post_bfpt entry is this function. It looks at the version in the
// parameter header and, for 1.0 alone, replaces the Quad Enable method with the status register 1,
// bit 6 one; a 1.6 header leaves the method as it was. The hook hangs on the row, not on the
// vendor record, so the other chips are not affected.
static int gd25q256_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	(void)bfpt;
	// Revision 1.0 tables do not say which Quad Enable the chip has.
	if (h->major == 1 && h->minor == 0)
		nor->params->quad_enable = spi_nor_qe_sr1_bit6;
	// Both outcomes count as success, because leaving the method alone is a normal result for
	// newer tables.
	return 0;
}

// The correction sits in post_bfpt because it needs the header of the table just read, which the
// other hook kinds used in these drivers do not receive.
static const struct spi_nor_part_hooks gd25q256_hooks = {
	.default_init = nullptr, .post_bfpt = gd25q256_post_bfpt, .post_sfdp = nullptr, .late_init = nullptr,
};

// The second ID byte, 0x40 or 0x60, separates chips of equal size such as gd25q32 and gd25lq32,
// which share the third byte 0x16. Three address bytes reach 16 MiB, or 256 sectors of 64 KiB, so
// the rows with 512 and 1024 sectors carry FIXUP_4B_OPCODES.
static const struct spi_nor_part gigadevice_nor_parts[] = {
	{.name = "gd25q05", .id = {0xc8, 0x40, 0x10}, .id_len = 3, .sector_size = 65536, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25q16", .id = {0xc8, 0x40, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25q32", .id = {0xc8, 0x40, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25lq32", .id = {0xc8, 0x60, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25q64", .id = {0xc8, 0x40, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25lq64c", .id = {0xc8, 0x60, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25lq128d", .id = {0xc8, 0x60, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25q128", .id = {0xc8, 0x40, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "gd25q256", .id = {0xc8, 0x40, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = INFO_LOCK | INFO_TB | INFO_TB_BIT6, .legacy_flags = 0,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = &gd25q256_hooks},
	{.name = "gd25q512", .id = {0xc8, 0x40, 0x20}, .id_len = 3, .sector_size = 65536, .n_sectors = 1024, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// Must stay ahead of the definition, since the const record would otherwise be private to this
// source file.
extern const struct spi_nor_vendor spi_nor_gigadevice;
const struct spi_nor_vendor spi_nor_gigadevice = {
	.name = "gigadevice",
	.parts = gigadevice_nor_parts,
	.nparts = ARRAY_SIZE(gigadevice_nor_parts),
	.hooks = nullptr,
};
