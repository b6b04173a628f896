/*
 * Xilinx serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

#include <zelvo/errno.h>

// Supports Xilinx chips whose native page is 264 or 528 bytes instead of a power of two. The
// late_init hook installs a setup and a ready method; setup reads the status register and either
// switches the geometry to power-of-two pages or installs the address conversion.
#define XILINX_OP_RDSR 0xd7
#define XILINX_OP_SE 0x50
#define XILINX_OP_PP 0x82
#define XSR_PAGESIZE 0x01
#define XSR_RDY 0x80

static int xilinx_read_sr(struct spi_nor *nor, u8 *sr) { return spi_nor_reg_read(nor, XILINX_OP_RDSR, sr, 1); }

static int xilinx_ready(struct spi_nor *nor)
{
	int ret = xilinx_read_sr(nor, nor->bounce_buf);

	if (ret)
		return ret;
	// Gives 1 when ready, 0 when busy, and a negative error from the branch above.
	return !!(nor->bounce_buf[0] & XSR_RDY);
}

/* In its default mode the chip takes a page number and an offset within the (non-power-of-two) page. */
static u32 xilinx_convert_addr(struct spi_nor *nor, u32 addr)
{
	u32 page_size = nor->params->page_size;
	u32 offset = addr % page_size;
	u32 page = addr / page_size;

	// The offset needs 9 bits for 264-byte pages and 10 for 528. With 264, address 1000 is page 3,
	// offset 208, and becomes 3 << 9 | 208 = 1744.
	return page << (page_size > 512 ? 10 : 9) | offset;
}

static int xilinx_setup(struct spi_nor *nor, const u32 *hwcaps)
{
	u32 page_size;
	int ret;

	(void)hwcaps;
	ret = xilinx_read_sr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	nor->erase_op = XILINX_OP_SE;
	nor->program_op = XILINX_OP_PP;
	nor->read_op = SPINOR_OP_READ;
	nor->flags |= SNOR_F_NO_OP_CHIP_ERASE;
	// The chip itself reports its page mode, so the row's native sizes hold only when this bit is
	// clear.
	if (nor->bounce_buf[0] & XSR_PAGESIZE) {
		page_size = nor->part->page_size == 264 ? 256 : 512;
		nor->params->page_size = page_size;
		nor->mtd.writebufsize = page_size;
		// A sector is 8 pages: 3S50AN gets 64 x 256 x 8 = 128 KiB, and 2048-byte erases.
		nor->params->size = (u64)nor->part->n_sectors * page_size * 8;
		nor->mtd.erasesize = 8 * page_size;
	} else {
		nor->params->convert_addr = xilinx_convert_addr;
		nor->mtd.erasesize = nor->part->sector_size;
	}
	return 0;
}

static int xilinx_late_init(struct spi_nor *nor)
{
	nor->params->setup = xilinx_setup;
	nor->params->ready = xilinx_ready;
	return 0;
}

static const struct spi_nor_part_hooks xilinx_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = xilinx_late_init,
};

// 3S200AN and 3S400AN share ID bytes and geometry, so detection by ID reports the first.
static const struct spi_nor_part xilinx_nor_parts[] = {
	{.name = "3S50AN", .id = {0x1f, 0x22, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 64, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S200AN", .id = {0x1f, 0x24, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 256, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S400AN", .id = {0x1f, 0x24, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 256, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S700AN", .id = {0x1f, 0x25, 0x00}, .id_len = 3, .sector_size = 2112, .n_sectors = 512, .page_size = 264,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "3S1400AN", .id = {0x1f, 0x26, 0x00}, .id_len = 3, .sector_size = 4224, .n_sectors = 512, .page_size = 528,
	 .n_banks = 1, .addr_width = 3, .use_sfdp = false, .flags = INFO_NO_FAST_READ, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

// Gives the const record external linkage.
extern const struct spi_nor_vendor spi_nor_xilinx;
const struct spi_nor_vendor spi_nor_xilinx = {
	.name = "xilinx",
	.parts = xilinx_nor_parts,
	.nparts = ARRAY_SIZE(xilinx_nor_parts),
	.hooks = &xilinx_hooks,
};
