/*
 * Winbond serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

// Describes Winbond chips to the SPI NOR core as a table of ID rows plus hooks that adjust a
// chip's parameters, tied together by the vendor record at the end. The vendor's late_init hook
// installs winbond_4byte_mode as the address mode switch and, where OTP regions exist, the
// security register operations. The w25q256 row has a hook of its own, because its ID bytes alone
// do not say whether the chip has the 4-byte opcodes; that hook looks at the revision of the
// chip's parameter table instead.
#define WINBOND_OP_WREAR 0xc5

/* Leaving 4-byte mode also clears the extended address register, so 3-byte reads start at 0 again. */
static int winbond_4byte_mode(struct spi_nor *nor, bool enable)
{
	// The generic routine enters or leaves the mode first. Its result decides whether the register
	// clean-up below runs.
	int ret = spi_nor_4byte_en_ex(nor, enable);

	// Entering the mode ends here with 0, and a failed switch hands back its error in both
	// directions. What follows is for a successful exit: after a failed one the chip may still be
	// in 4-byte mode, and the register is left as it is.
	if (ret || enable)
		return ret;
	// The chip accepts the register write only with its write enable latch set, so this step goes
	// directly before it. If it fails, the register has not been touched, though the chip has
	// already been told to leave 4-byte mode.
	ret = spi_nor_write_enable(nor);
	if (ret)
		return ret;
	// The register supplies the address bits above the 24 that three address bytes carry. Left at
	// 1, it would make a read of address 0 return data from 0x1000000, the start of the second 16
	// MiB. Byte 0 of bounce_buf may still hold something from an earlier transfer, so it is set
	// here, just before it is sent.
	nor->bounce_buf[0] = 0;
	ret = spi_nor_reg_write(nor, WINBOND_OP_WREAR, nor->bounce_buf, 1);
	if (ret)
		return ret;
	// Drops the write enable latch again, so the chip is not left ready to accept a program or
	// erase command. The status of this step becomes the result: a failure here is reported even
	// though the mode switch and the register write both went through.
	return spi_nor_write_disable(nor);
}

// Fills in method pointers and sends nothing to the chip, so it has no failure to report. It hangs
// on the vendor record through winbond_hooks, which saves naming it in the rows. nor->params must
// be set up before this runs, as it is written to directly.
static int winbond_late_init(struct spi_nor *nor)
{
	// org is followed without a null test, so it has to point at a valid description by now. With
	// a region count of zero, ops keeps the value it had, and a chip without OTP regions gains no
	// OTP operations here.
	if (nor->params->otp.org->n_regions)
		nor->params->otp.ops = &spi_nor_secr_otp_ops;
	// Set without looking at the chip's size, so small parts get the pointer too. It replaces
	// whatever switch was chosen earlier; going back to the plain enter and exit routine would
	// lose the clearing of the extended address register.
	nor->params->set_4byte_addr_mode = winbond_4byte_mode;
	return 0;
}

// Hooks that do nothing are written out as null. C++ wants designated initialisers in the order
// the struct declares its members, so a hook added here has to go in its declared place.
static const struct spi_nor_part_hooks winbond_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = winbond_late_init,
};

static int w25q256_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	(void)bfpt;
	// Chips with a revision 1.5 table have the 4-byte opcodes.
	if (h->major == 1 && h->minor == 5)
		nor->flags |= SNOR_F_4B_OPCODES;
	// Another revision is a normal case, not an error, so it returns 0 as well and the chip simply
	// goes without the flag.
	return 0;
}

// Used by the w25q256 row alone. late_init is null at this level because the Winbond one belongs
// to the vendor record.
static const struct spi_nor_part_hooks w25q256_hooks = {
	.default_init = nullptr, .post_bfpt = w25q256_post_bfpt, .post_sfdp = nullptr, .late_init = nullptr,
};

// Capacity is sector_size times n_sectors: w25x05 has 65536 x 1 = 64 KiB, w25q256 has 65536 x 512
// = 32 MiB, more than the 16 MiB that three address bytes reach. The w25q512nwq row differs: both
// values are 0 and use_sfdp is true, so its geometry is not in the row. The third ID byte is no
// sure guide to size: 0x19 stands in rows with 512 sectors, but w25m512jv has it with 1024. Before
// adding a row, check that no earlier one has the same ID bytes, or the new one will not be
// detected.
static const struct spi_nor_part winbond_nor_parts[] = {
	{.name = "w25x05", .id = {0xef, 0x30, 0x10}, .id_len = 3, .sector_size = 65536, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25x10", .id = {0xef, 0x30, 0x11}, .id_len = 3, .sector_size = 65536, .n_sectors = 2, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25x20", .id = {0xef, 0x30, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25x40", .id = {0xef, 0x30, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25x80", .id = {0xef, 0x30, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25x16", .id = {0xef, 0x30, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q16dw", .id = {0xef, 0x60, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25x32", .id = {0xef, 0x30, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q16jv-im/jm", .id = {0xef, 0x70, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q20cl", .id = {0xef, 0x40, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q20bw", .id = {0xef, 0x50, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q20ew", .id = {0xef, 0x60, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q32", .id = {0xef, 0x40, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q32dw", .id = {0xef, 0x60, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {256, 0x1000, 0x1000, 3}, .hooks = nullptr},
	{.name = "w25q32jv", .id = {0xef, 0x70, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q32jwm", .id = {0xef, 0x80, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {256, 0x1000, 0x1000, 3}, .hooks = nullptr},
	{.name = "w25q64jwm", .id = {0xef, 0x80, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q128jwm", .id = {0xef, 0x80, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q256jwm", .id = {0xef, 0x80, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25x64", .id = {0xef, 0x30, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q64", .id = {0xef, 0x40, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q64dw", .id = {0xef, 0x60, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q64jvm", .id = {0xef, 0x70, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q128fw", .id = {0xef, 0x60, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q128jv", .id = {0xef, 0x70, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q80", .id = {0xef, 0x50, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q80bl", .id = {0xef, 0x40, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q128", .id = {0xef, 0x40, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q256", .id = {0xef, 0x40, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &w25q256_hooks},
	{.name = "w25q256jvm", .id = {0xef, 0x70, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q256jw", .id = {0xef, 0x60, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25m512jv", .id = {0xef, 0x71, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 1024, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "w25q512nwq", .id = {0xef, 0x60, 0x20}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {256, 0x1000, 0x1000, 3}, .hooks = nullptr},
	{.name = "w25q512nwm", .id = {0xef, 0x80, 0x20}, .id_len = 3, .sector_size = 65536, .n_sectors = 1024, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {256, 0x1000, 0x1000, 3}, .hooks = nullptr},
	{.name = "w25q512jvq", .id = {0xef, 0x40, 0x20}, .id_len = 3, .sector_size = 65536, .n_sectors = 1024, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_TB, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// A const object at namespace scope has internal linkage in C++. This declaration gives the
// definition below external linkage, so that other source files can refer to it; without it the
// record would be private to this one.
extern const struct spi_nor_vendor spi_nor_winbond;
// The part table and the hooks are static, so this record is the way to reach them from outside.
// nparts is computed from the array, so adding or removing a row needs no change here.
const struct spi_nor_vendor spi_nor_winbond = {
	.name = "winbond",
	.parts = winbond_nor_parts,
	.nparts = ARRAY_SIZE(winbond_nor_parts),
	.hooks = &winbond_hooks,
};
