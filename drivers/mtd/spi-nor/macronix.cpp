/*
 * Macronix serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Describes the Macronix chips and sets up what they have in common. The vendor record carries two
// hooks: this default init, which picks the status register 1, bit 6 method of Quad Enable, and a
// late init, which fills in the 4-byte address mode switch if nothing else has. One row,
// mx25l25635e, also has a hook of its own that reads the basic SFDP table to find out which die is
// fitted. The hooks pass their results on through nor->params and nor->flags, so both must be
// usable before they run.
static void macronix_default_init(struct spi_nor *nor) { nor->params->quad_enable = spi_nor_qe_sr1_bit6; }

// Runs for the whole vendor through macronix_hooks. It writes to nor->params as well as to
// nor->flags, and the flag changes touch single bits so that what earlier steps recorded in the
// other bits is kept.
static int macronix_late_init(struct spi_nor *nor)
{
	// Fills the entry only when it is still empty, so a method chosen earlier, for example from
	// the chip's own tables, wins over this vendor default. Chips above 16 MiB that lack 4-byte
	// opcodes depend on such a switch, because three address bytes cannot reach their upper part.
	if (!nor->params->set_4byte_addr_mode)
		nor->params->set_4byte_addr_mode = spi_nor_4byte_en_ex;
	nor->flags |= SNOR_F_HAS_LOCK;
	nor->flags &= ~SNOR_F_HAS_16BIT_SR;
	// Nothing above can fail, as it only assigns fields and sends no command to the chip.
	return 0;
}

// Applies to the whole vendor. The post_bfpt entry stays null here because the one table check in
// this driver concerns a single ID and is attached to that row.
static const struct spi_nor_part_hooks macronix_hooks = {
	.default_init = macronix_default_init, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = macronix_late_init,
};

// Different dies answer with the ID c2 20 19, so the ID alone cannot settle whether 4-byte opcodes
// may be used. The array counts from 0, so bfpt[4] is the fifth word of the table, where bit 4
// reports the 4S-4S-4S read. A word of 0x00000010 sets the flag; 0x00000001, which has only the
// 2S-2S-2S bit, does not.
static int mx25l25635_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	(void)h;
	// The later die of this part, told apart by its 4S-4S-4S fast read, has the 4-byte opcodes.
	if (bfpt[4] & (1u << 4))
		nor->flags |= SNOR_F_4B_OPCODES;
	// An older die is not an error: the flag is simply left alone and the chip must be reached
	// past 16 MiB by other means.
	return 0;
}

// Belongs to the mx25l25635e row alone. Adding it to a row of another part would apply a test that
// holds for this ID only.
static const struct spi_nor_part_hooks mx25l25635_hooks = {
	.default_init = nullptr, .post_bfpt = mx25l25635_post_bfpt, .post_sfdp = nullptr, .late_init = nullptr,
};

// Three address bytes cover 16 MiB, which is 256 sectors of 64 KiB. Several larger rows carry
// FIXUP_4B_OPCODES, while mx25l25635e leaves it out because its hook decides at run time. The
// mx25u51245g and mx66u51235f rows have the same ID, c2 25 3a, so the earlier one is the one
// detected; their geometry and flags are the same, so only the name differs. The mx25uw51245g row
// has zero geometry with use_sfdp set, so its size must come from the chip's tables, and it alone
// declares four banks.
static const struct spi_nor_part macronix_nor_parts[] = {
	{.name = "mx25l512e", .id = {0xc2, 0x20, 0x10}, .id_len = 3, .sector_size = 65536, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l2005a", .id = {0xc2, 0x20, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l4005a", .id = {0xc2, 0x20, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l8005", .id = {0xc2, 0x20, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l1606e", .id = {0xc2, 0x20, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l3205d", .id = {0xc2, 0x20, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l3255e", .id = {0xc2, 0x9e, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l6405d", .id = {0xc2, 0x20, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25u2033e", .id = {0xc2, 0x25, 0x32}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25u3235f", .id = {0xc2, 0x25, 0x36}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25u4035", .id = {0xc2, 0x25, 0x33}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25u8035", .id = {0xc2, 0x25, 0x34}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25u6435f", .id = {0xc2, 0x25, 0x37}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l12805d", .id = {0xc2, 0x20, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_4BIT_BP, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l12855e", .id = {0xc2, 0x26, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25r1635f", .id = {0xc2, 0x28, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25r3235f", .id = {0xc2, 0x28, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25u12835f", .id = {0xc2, 0x25, 0x38}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l25635e", .id = {0xc2, 0x20, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &mx25l25635_hooks},
	{.name = "mx25u25635f", .id = {0xc2, 0x25, 0x39}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25u51245g", .id = {0xc2, 0x25, 0x3a}, .id_len = 3, .sector_size = 65536, .n_sectors = 1024, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25uw51245g", .id = {0xc2, 0x81, 0x3a}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 4, .addr_width = 0, .use_sfdp = true, .flags = INFO_RWW, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25v8035f", .id = {0xc2, 0x23, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx25l25655e", .id = {0xc2, 0x26, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx66l51235f", .id = {0xc2, 0x20, 0x1a}, .id_len = 3, .sector_size = 65536, .n_sectors = 1024, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx66u51235f", .id = {0xc2, 0x25, 0x3a}, .id_len = 3, .sector_size = 65536, .n_sectors = 1024, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx66l1g45g", .id = {0xc2, 0x20, 0x1b}, .id_len = 3, .sector_size = 65536, .n_sectors = 2048, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx66l1g55g", .id = {0xc2, 0x26, 0x1b}, .id_len = 3, .sector_size = 65536, .n_sectors = 2048, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "mx66u2g45g", .id = {0xc2, 0x25, 0x3c}, .id_len = 3, .sector_size = 65536, .n_sectors = 4096, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// A const object at namespace scope is local to its source file in C++ unless it was declared
// extern first, so this line has to stay above the definition.
extern const struct spi_nor_vendor spi_nor_macronix;
// The count is taken from the array itself, so a row can be added or removed without touching this
// record.
const struct spi_nor_vendor spi_nor_macronix = {
	.name = "macronix",
	.parts = macronix_nor_parts,
	.nparts = ARRAY_SIZE(macronix_nor_parts),
	.hooks = &macronix_hooks,
};
