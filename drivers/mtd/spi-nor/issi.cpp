/*
 * ISSI serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Describes the ISSI and PM25 chips and the three ways their setup departs from the common one.
// The vendor record carries this default init, which picks the status register 1, bit 6 method of
// Quad Enable for the whole vendor. Two further hook sets hang on single rows: one corrects the
// address width after the basic SFDP table is read, the other changes the 4 KiB erase opcode late
// in the setup. The hooks work through nor->params, so that must exist before they run.
static void issi_default_init(struct spi_nor *nor) { nor->params->quad_enable = spi_nor_qe_sr1_bit6; }

// Attached to the vendor record rather than to a row, so it is separate from the row hooks below
// and does not replace them.
static const struct spi_nor_part_hooks issi_hooks = {
	.default_init = issi_default_init, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = nullptr,
};

// Bits 17 and 18 of the first table word tell the address sizes: 0 means three bytes only, 1 means
// three or four, 2 means four only. A word of 0x00020000 gives 1 after the shift and mask, so the
// width stays as it was; only a result of 0 forces it to 4.
static int is25lp256_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	(void)h;
	// The table claims three address bytes only, yet the chip takes four.
	if (!((bfpt[0] >> 17) & 3))
		nor->params->addr_width = 4;
	// Success in either case, as a table that states the address size properly needs no
	// correction.
	return 0;
}

// Shared by is25lp256 and is25wp256, so a change here touches both rows.
static const struct spi_nor_part_hooks is25lp256_hooks = {
	.default_init = nullptr, .post_bfpt = is25lp256_post_bfpt, .post_sfdp = nullptr, .late_init = nullptr,
};

// Replaces the opcode of the 4 KiB erase type with 0xd7. It edits the finished erase map, so the
// map must be filled in before this runs; entries of other sizes keep their opcodes, and a map
// with no 4096-byte entry is left unchanged.
static int pm25lv_late_init(struct spi_nor *nor)
{
	// The loop variable has to be a reference, or the new opcode would go into a copy and be lost.
	for (auto &t : nor->params->erase_map.erase_type)
		if (t.size == 4096)
			t.opcode = 0xd7;
	// Finding no 4 KiB entry is not an error.
	return 0;
}

// Used by the two pm25lv rows. The pm25lq032 row does not have it and keeps the usual 4 KiB erase
// opcode.
static const struct spi_nor_part_hooks pm25lv_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = pm25lv_late_init,
};

// Rows that start with 0x7f hold the JEDEC continuation code first, which puts the maker's 0x9d in
// second place. The two pm25lv rows have no ID bytes at all. The is25wp256 row leaves sector_size
// and n_sectors at 0 and sets use_sfdp, so its geometry has to come from the chip's own tables;
// the other rows state theirs, for instance 512 sectors of 64 KiB, or 32 MiB, for is25lp256.
static const struct spi_nor_part issi_nor_parts[] = {
	{.name = "is25cd512", .id = {0x7f, 0x9d, 0x20}, .id_len = 3, .sector_size = 32768, .n_sectors = 2, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25lq040b", .id = {0x9d, 0x40, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25lp016d", .id = {0x9d, 0x60, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25lp080d", .id = {0x9d, 0x60, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25lp032", .id = {0x9d, 0x60, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25lp064", .id = {0x9d, 0x60, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25lp128", .id = {0x9d, 0x60, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25lp256", .id = {0x9d, 0x60, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = &is25lp256_hooks},
	{.name = "is25wp032", .id = {0x9d, 0x70, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25wp064", .id = {0x9d, 0x70, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25wp128", .id = {0x9d, 0x70, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "is25wp256", .id = {0x9d, 0x70, 0x19}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = INFO_QUAD_PP, .legacy_flags = 0,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = &is25lp256_hooks},
	{.name = "pm25lv512", .id = {}, .id_len = 0, .sector_size = 32768, .n_sectors = 2, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &pm25lv_hooks},
	{.name = "pm25lv010", .id = {}, .id_len = 0, .sector_size = 32768, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &pm25lv_hooks},
	{.name = "pm25lq032", .id = {0x7f, 0x9d, 0x46}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// Needed ahead of the definition to give the const record external linkage in C++.
extern const struct spi_nor_vendor spi_nor_issi;
const struct spi_nor_vendor spi_nor_issi = {
	.name = "issi",
	.parts = issi_nor_parts,
	.nparts = ARRAY_SIZE(issi_nor_parts),
	.hooks = &issi_hooks,
};
