/*
 * Micron serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 * Vendor flags, bit 0: the chip has a flag status register.
 */
#include <zelvo/mtd/spi-nor.h>

#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// Adds Micron's own status checks and octal DTR switching to the common chip setup. The default
// and late init hooks, exported for sharing with another vendor record, choose the lock flags, the
// readiness check and the 4-byte address switch. The mt35xu512aba row adds hooks that install
// micron_octal_dtr and describe the matching 8D-8D-8D read. Register traffic goes through
// nor->bounce_buf, so a value must be used or copied before the next transfer.
#define SPINOR_OP_RDFSR 0x70
#define SPINOR_OP_CLFSR 0x50
#define FSR_READY 0x80
#define FSR_E_ERR 0x20
#define FSR_P_ERR 0x10
#define FSR_PT_ERR 0x02
#define SPINOR_OP_MT_WR_ANY_REG 0x81
#define MT_CFR0_OCTAL_DTR 0xe7
#define MT_CFR0_EXTENDED_SPI 0xff
#define MT_CFR1_OCTAL_DUMMY 20
#define MT_CFR1_DEFAULT_DUMMY 0x1f

/* Status register readiness, then the flag status register's error bits and its own ready bit. */
static int micron_st_fsr_ready(struct spi_nor *nor)
{
	int sr_ready = spi_nor_sr_ready(nor);
	int ret;
	u8 fsr;

	if (sr_ready < 0)
		return sr_ready;
	ret = spi_nor_read_status_reg(nor, SPINOR_OP_RDFSR, nor->bounce_buf);
	// A controller that cannot send this command leaves the plain status register as the only
	// source.
	if (ret == -EOPNOTSUPP)
		return sr_ready;
	if (ret)
		return ret;
	// Copied out because later register commands may reuse the bounce buffer.
	fsr = nor->bounce_buf[0];
	if (fsr & (FSR_E_ERR | FSR_P_ERR)) {
		if (fsr & FSR_E_ERR)
			dev_err(nor->dev, "Erase operation failed.\n");
		else
			dev_err(nor->dev, "Program operation failed.\n");
		if (fsr & FSR_PT_ERR)
			dev_err(nor->dev, "Attempted to modify a protected sector.\n");
		(void)spi_nor_reg_write(nor, SPINOR_OP_CLFSR, nullptr, 0);
		// A failed erase or program can leave the write enable latch set, so it is cleared before
		// the error is reported.
		ret = spi_nor_write_disable(nor);
		return ret ? ret : -EIO;
	}
	// Both registers must say ready.
	return sr_ready && (fsr & FSR_READY);
}

static void micron_st_default_init(struct spi_nor *nor)
{
	nor->flags |= SNOR_F_HAS_LOCK;
	nor->flags &= ~SNOR_F_HAS_16BIT_SR;
	nor->params->quad_enable = nullptr;
}

static int micron_st_late_init(struct spi_nor *nor)
{
	if (nor->part->vendor_flags & 1)
		nor->params->ready = micron_st_fsr_ready;
	if (!nor->params->set_4byte_addr_mode)
		nor->params->set_4byte_addr_mode = spi_nor_4byte_wren_en_ex;
	return 0;
}

// Keeps the const hook set linkable from other source files.
extern const struct spi_nor_part_hooks spi_nor_micron_st_hooks;
const struct spi_nor_part_hooks spi_nor_micron_st_hooks = {
	.default_init = micron_st_default_init, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = micron_st_late_init,
};

static int micron_write_cfr(struct spi_nor *nor, u8 naddr, u32 reg, const u8 *val, unsigned int n, u32 proto)
{
	// Callers pass small stack objects, which must not be handed to a controller that may use DMA.
	memcpy(nor->bounce_buf, val, n);
	struct spi_mem_op op = spi_nor_mem_op(SPINOR_OP_MT_WR_ANY_REG, naddr, reg, 0, SPI_MEM_DATA_OUT, n, nor->bounce_buf);
	return spi_nor_write_any_volatile_reg(nor, &op, proto);
}

static int micron_octal_dtr(struct spi_nor *nor, bool enable)
{
	int ret;

	if (enable) {
		const u8 dummy = MT_CFR1_OCTAL_DUMMY, mode = MT_CFR0_OCTAL_DTR;
		u8 naddr = nor->params->addr_mode_width;

		// The dummy cycles go in first, while the old protocol still works; the mode write then
		// changes how the chip listens.
		ret = micron_write_cfr(nor, naddr, 1, &dummy, 1, nor->reg_protocol);
		if (!ret)
			ret = micron_write_cfr(nor, naddr, 0, &mode, 1, nor->reg_protocol);
		if (ret)
			return ret;
		return spi_nor_check_id(nor, 0, 8, SNOR_PROTO_8_8_8_DTR);
	}
	// An 8D-8D-8D transfer moves bytes in pairs, so one write covers registers 0 and 1 and also
	// restores the default dummy cycles.
	const u8 both[2] = {MT_CFR0_EXTENDED_SPI, MT_CFR1_DEFAULT_DUMMY};
	ret = micron_write_cfr(nor, nor->addr_width, 0, both, 2, SNOR_PROTO_8_8_8_DTR);
	if (ret)
		return ret;
	return spi_nor_check_id(nor, 0, 0, SNOR_PROTO_1_1_1);
}

static void mt35xu512aba_default_init(struct spi_nor *nor) { nor->params->set_octal_dtr = micron_octal_dtr; }

static int mt35xu512aba_post_sfdp(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;

	params->hwcaps |= SNOR_HWCAPS_READ_8_8_8_DTR;
	// The 20 dummy cycles must equal MT_CFR1_OCTAL_DUMMY, which the switch programs into the chip.
	spi_nor_set_read_settings(&params->reads[15], 0, 20, 0xfd, SNOR_PROTO_8_8_8_DTR);
	nor->cmd_ext = SPI_NOR_EXT_REPEAT;
	params->rdsr_dummy = 8;
	params->rdsr_addr_width = 0;
	params->quad_enable = nullptr;
	return 0;
}

static const struct spi_nor_part_hooks mt35xu512aba_hooks = {
	.default_init = mt35xu512aba_default_init, .post_bfpt = nullptr, .post_sfdp = mt35xu512aba_post_sfdp,
	.late_init = nullptr,
};

static const struct spi_nor_part micron_nor_parts[] = {
	{.name = "mt35xu512aba", .id = {0x2c, 0x5b, 0x1a}, .id_len = 3, .sector_size = 131072, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_OCTAL_READ | NOSFDP_OCTAL_DTR_READ | NOSFDP_OCTAL_DTR_PP,
	 .fixup_flags = FIXUP_4B_OPCODES | FIXUP_IO_MODE_EN_VOLATILE, .vendor_flags = 1, .otp = {}, .hooks = &mt35xu512aba_hooks},
	{.name = "mt35xu02g", .id = {0x2c, 0x5b, 0x1c}, .id_len = 3, .sector_size = 131072, .n_sectors = 2048, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_OCTAL_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_micron;
const struct spi_nor_vendor spi_nor_micron = {
	.name = "micron",
	.parts = micron_nor_parts,
	.nparts = ARRAY_SIZE(micron_nor_parts),
	.hooks = &spi_nor_micron_st_hooks,
};
