/*
 * Spansion serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 * Vendor flags, bit 0: clear status errors with 0x30, bit 1: with 0x82.
 */
#include <zelvo/mtd/spi-nor.h>

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

// Adapts the generic SPI NOR layer to one vendor's chips through a part table and hook tables.
// SFDP parsing calls the hooks after the basic table and again after the last table, and further
// settings come from the late-init hooks. The Cypress code needs a valid params->vreg_offset array
// and n_dice before it can check readiness, enable quad mode, switch to octal or find the page
// size, because each of these loops over the dice. nor->bounce_buf is the shared scratch for
// register traffic, so a value read into it must be used or copied before the next access.
#define SPINOR_OP_CLSR 0x30
#define SPINOR_OP_CLPEF 0x82
#define SPINOR_OP_RD_ANY_REG 0x65
#define SPINOR_OP_WR_ANY_REG 0x71
// Error bits of the status byte; both ready checks test them before the busy bit.
#define SR_E_ERR 0x20
#define SR_P_ERR 0x40
#define SZ_16M_BYTES 0x1000000ull
#define SZ_256M_BYTES 0x10000000ull
// Base address of the volatile registers of the first die. Register offsets such as
// CYPRESS_REG_CFR2 are added to it, or to a die's own vreg_offset entry.
#define CYPRESS_VREG_BASE 0x800000u
#define CYPRESS_REG_STR1 0
#define CYPRESS_REG_CFR1 2
#define CYPRESS_REG_CFR2 3
#define CYPRESS_REG_CFR3 4
#define CYPRESS_REG_CFR5 6
// Used as a full address and not added to the volatile base, so sharing the value 6 with CFR5 is
// no clash.
#define CYPRESS_REG_ARCFN 6
#define CFR1_QUAD_EN 0x02
// Set when the chip expects 4 address bytes, clear when it expects 3.
#define CFR2_ADRBYT 0x80
#define CFR2_MEMLAT_MASK 0x0f
// Latency code that goes with the 24 dummy clocks of CYPRESS_OCTAL_DUMMY; change the two together.
#define CFR2_MEMLAT_OCTAL 0x0b
#define CFR3_PGSZ 0x10
#define CFR5_OCTAL_DTR_ON 0x43
#define CFR5_OCTAL_DTR_OFF 0x40
#define CYPRESS_OCTAL_DUMMY 24

/* A program or erase error: log it, clear it, disable writes and fail. */
static int spansion_sr_error(struct spi_nor *nor, u8 sr)
{
	int ret;

	// With both error bits set only the erase error is logged.
	if (sr & SR_E_ERR)
		dev_err(nor->dev, "Erase Error occurred\n");
	else
		dev_err(nor->dev, "Programming Error occurred\n");
	// On this path the clear opcode is the byte that spansion_late_init stored in priv. A ready
	// hook that can end up here therefore needs a part with vendor flag bit 0 or 1 set.
	if (nor->spimem)
		(void)spi_nor_reg_write(nor, *(const u8 *)nor->params->priv, nullptr, 0);
	else
		(void)spi_nor_reg_write(nor, SPINOR_OP_CLSR, nullptr, 0);
	// Returns -EIO even when the clean-up works, because the program or erase itself failed; an
	// error from the write disable takes its place.
	ret = spi_nor_write_disable(nor);
	return ret ? ret : -EIO;
}

// Returns a negative error, 0 while the chip is busy and 1 when it is ready. The error bits are
// looked at first, so a failed operation is reported and not waited for.
static int spansion_ready(struct spi_nor *nor)
{
	int ret = spi_nor_read_sr(nor, nor->bounce_buf);

	if (ret)
		return ret;
	if (nor->bounce_buf[0] & (SR_E_ERR | SR_P_ERR))
		return spansion_sr_error(nor, nor->bounce_buf[0]);
	return !(nor->bounce_buf[0] & SR_WIP);
}

// Installs spansion_ready only for parts with a clear opcode in their vendor flags. Other parts
// keep the ready hook they had, and their priv is not touched.
static int spansion_late_init(struct spi_nor *nor)
{
	u8 vf = nor->part->vendor_flags;
	u8 *clear;

	// Three address bytes reach 2^24 bytes, which is 16 MiB. A part of exactly that size does not
	// pass this test; a larger one needs opcodes that carry four bytes.
	if (nor->params->size > SZ_16M_BYTES) {
		nor->flags |= SNOR_F_4B_OPCODES;
		nor->erase_op = SPINOR_OP_SE;
		nor->mtd.erasesize = nor->part->sector_size;
	}
	if (!(vf & 3))
		return 0;
	// The opcode must outlive this call, because spansion_sr_error reads it through priv much
	// later; device-managed memory needs no matching free. If both flag bits were set, bit 0 would
	// decide.
	clear = (u8 *)devm_kmalloc(nor->dev, 1, GFP_KERNEL);
	if (!clear)
		return -ENOMEM;
	*clear = (vf & 1) ? SPINOR_OP_CLSR : SPINOR_OP_CLPEF;
	nor->params->priv = clear;
	nor->params->ready = spansion_ready;
	return 0;
}

// Vendor-wide hooks. The SFDP code tests an entry for null before calling it, so a stage with
// nothing to do is left as nullptr.
static const struct spi_nor_part_hooks spansion_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = spansion_late_init,
};

/* ---- Cypress volatile registers ---- */

static int cypress_read_reg(struct spi_nor *nor, u8 naddr, u32 addr, u8 *buf)
{
	struct spi_mem_op op = spi_nor_mem_op(SPINOR_OP_RD_ANY_REG, naddr, addr, 0, SPI_MEM_DATA_IN, 1, buf);

	// In octal DTR mode the caller's naddr gives way to nor->addr_width and the dummy count comes
	// from the parameters. Two bytes are read, since eight lines on both clock edges move two
	// bytes per clock, so buf needs room for both; the register value is the first.
	if (nor->reg_protocol == SNOR_PROTO_8_8_8_DTR) {
		op = spi_nor_mem_op(SPINOR_OP_RD_ANY_REG, nor->addr_width, addr, nor->params->rdsr_dummy, SPI_MEM_DATA_IN, 2,
				    buf);
	}
	return spi_nor_read_any_reg(nor, &op, nor->reg_protocol);
}

// Callers pass small arrays on their stack, so the bytes are copied to nor->bounce_buf before the
// transfer. The copy overwrites whatever the last register read left there. n is 1 for a normal
// write and 2 for one in octal DTR mode.
static int cypress_write_reg(struct spi_nor *nor, u8 naddr, u32 addr, const u8 *val, unsigned int n, u32 proto)
{
	for (unsigned int i = 0; i < n; i++)
		nor->bounce_buf[i] = val[i];
	struct spi_mem_op op = spi_nor_mem_op(SPINOR_OP_WR_ANY_REG, naddr, addr, 0, SPI_MEM_DATA_OUT, n, nor->bounce_buf);
	return spi_nor_write_any_volatile_reg(nor, &op, proto);
}

// Asks each die for its own status byte, as the dice work independently. Returns a negative error,
// 0 if a die is busy and 1 once the loop has found none busy.
static int cypress_ready(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;

	for (unsigned int i = 0; i < params->n_dice; i++) {
		int ret = cypress_read_reg(nor, params->addr_mode_width, params->vreg_offset[i] + CYPRESS_REG_STR1,
					   nor->bounce_buf);
		if (ret)
			return ret;
		if (nor->bounce_buf[0] & (SR_E_ERR | SR_P_ERR))
			return spansion_sr_error(nor, nor->bounce_buf[0]);
		// One busy die makes the whole chip busy, so the remaining dice are not read. Their error
		// bits come up on a later poll.
		if (nor->bounce_buf[0] & SR_WIP)
			return 0;
	}
	return 1;
}

// Sets the quad bit in CFR1 of each die and proves it by reading the register back. Dice that
// already have the bit are skipped, so calling this again writes nothing. An error stops the loop
// and leaves earlier dice switched.
static int cypress_quad_enable(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;

	for (unsigned int i = 0; i < params->n_dice; i++) {
		u32 addr = params->vreg_offset[i] + CYPRESS_REG_CFR1;
		int ret = cypress_read_reg(nor, params->addr_mode_width, addr, nor->bounce_buf);
		u8 cfr1;

		if (ret)
			return ret;
		if (nor->bounce_buf[0] & CFR1_QUAD_EN)
			continue;
		// Only the one bit changes: 0x40 becomes 0x42. The value is kept in a local because both
		// the write and the read-back reuse bounce_buf.
		cfr1 = nor->bounce_buf[0] | CFR1_QUAD_EN;
		ret = cypress_write_reg(nor, params->addr_mode_width, addr, &cfr1, 1, nor->reg_protocol);
		if (!ret)
			ret = cypress_read_reg(nor, params->addr_mode_width, addr, nor->bounce_buf);
		if (ret)
			return ret;
		// The transfers can succeed although the register did not take the value; only this
		// comparison shows it.
		if (nor->bounce_buf[0] != cfr1) {
			dev_err(nor->dev, "CFR1: Read back test failed\n");
			return -EIO;
		}
	}
	return 0;
}

// Switches each die in or out of octal DTR mode, then reads the chip ID in the new protocol to
// confirm that both sides agree. nor->reg_protocol is not changed here, and an error in the loop
// returns at once without undoing the dice already written.
static int cypress_octal_dtr(struct spi_nor *nor, bool enable)
{
	struct spi_nor_params *params = nor->params;
	int ret;

	if (enable) {
		const u8 on = CFR5_OCTAL_DTR_ON;

		for (unsigned int i = 0; i < params->n_dice; i++) {
			u32 addr = params->vreg_offset[i];
			u8 cfr2;

			ret = cypress_read_reg(nor, params->addr_mode_width, addr + CYPRESS_REG_CFR2, nor->bounce_buf);
			if (ret)
				return ret;
			// Replaces only the low four latency bits: 0x88 becomes 0x8b. Bit 7, the address mode,
			// must survive or the chip would expect another address width.
			cfr2 = (u8)((nor->bounce_buf[0] & ~CFR2_MEMLAT_MASK) | CFR2_MEMLAT_OCTAL);
			ret = cypress_write_reg(nor, params->addr_mode_width, addr + CYPRESS_REG_CFR2, &cfr2, 1,
						nor->reg_protocol);
			if (ret)
				return ret;
			nor->read_dummy = CYPRESS_OCTAL_DUMMY;
			// The mode switch comes after the latency write, because both are sent in the present
			// register protocol and the die leaves that protocol once CFR5 is written.
			ret = cypress_write_reg(nor, params->addr_mode_width, addr + CYPRESS_REG_CFR5, &on, 1,
						nor->reg_protocol);
			if (ret)
				return ret;
		}
		return spi_nor_check_id(nor, nor->addr_width, 3, SNOR_PROTO_8_8_8_DTR);
	}
	// The register takes one byte, but a transfer in octal DTR mode moves bytes in pairs, so a
	// zero fills the second place.
	const u8 off[2] = {CFR5_OCTAL_DTR_OFF, 0};
	for (unsigned int i = 0; i < params->n_dice; i++) {
		// The die still listens in octal DTR mode, so this write names that protocol itself and
		// uses nor->addr_width instead of addr_mode_width.
		ret = cypress_write_reg(nor, nor->addr_width, params->vreg_offset[i] + CYPRESS_REG_CFR5, off, 2,
					SNOR_PROTO_8_8_8_DTR);
		if (ret)
			return ret;
	}
	// From here on the chip should answer on single lines, so the ID is read with the plain 1-1-1
	// protocol.
	return spi_nor_check_id(nor, 0, 0, SNOR_PROTO_1_1_1);
}

/*
 * The chip may have been left in either address mode: read status 1
 * through the register space with 3 and with 4 address bytes and see
 * which answer matches the plain status read.
 */
static int cypress_detect_addr_mode(struct spi_nor *nor)
{
	u8 *buf = nor->bounce_buf;
	bool agree3, agree4;
	int ret;

	// Setting the write-enable latch raises bit 1 of the status byte. The value to compare is then
	// not a plain 0, which a read with the wrong address width could also return.
	ret = spi_nor_write_enable(nor);
	if (ret)
		return ret;
	// buf[1] keeps the reference value while buf[0] takes the two trial reads, one for each
	// address width.
	ret = spi_nor_read_sr(nor, &buf[1]);
	if (!ret)
		ret = cypress_read_reg(nor, 3, CYPRESS_VREG_BASE + CYPRESS_REG_STR1, &buf[0]);
	agree3 = !ret && buf[0] == buf[1];
	if (!ret)
		ret = cypress_read_reg(nor, 4, CYPRESS_VREG_BASE + CYPRESS_REG_STR1, &buf[0]);
	agree4 = !ret && buf[0] == buf[1];
	// The result counts only if exactly one width agrees. For example, a status of 0x02 with trial
	// answers 0x02 and 0xff means 3 address bytes.
	if (!ret && agree3 != agree4) {
		u8 width = agree3 ? 3 : 4;

		ret = spi_nor_write_disable(nor);
		if (ret)
			return ret;
		ret = cypress_read_reg(nor, width, CYPRESS_VREG_BASE + CYPRESS_REG_CFR2, buf);
		if (ret)
			return ret;
		// The chip's own address mode bit has to confirm the finding. Width 3 with the bit set, or
		// width 4 with it clear, is a contradiction, and 4-byte mode is then forced instead.
		if (!!(buf[0] & CFR2_ADRBYT) != (width == 4))
			return spi_nor_set_4byte_mode(nor, true);
		nor->params->addr_width = nor->params->addr_mode_width = width;
		return 0;
	}
	// Reached when both widths matched, when neither did, or when a read failed. Forcing 4-byte
	// mode gives a known state; the earlier read error is dropped and the result of this call
	// counts. The write disable afterwards takes back the latch set at the start.
	ret = spi_nor_set_4byte_mode(nor, true);
	if (ret)
		return ret;
	return spi_nor_write_disable(nor);
}

// Settles on 512-byte pages only if each die has the page size bit set. One die with the bit
// clear, or a failed read, leaves 256, which is stored up front.
static int cypress_set_page_size(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;

	params->page_size = 256;
	for (unsigned int i = 0; i < params->n_dice; i++) {
		int ret = cypress_read_reg(nor, params->addr_mode_width, params->vreg_offset[i] + CYPRESS_REG_CFR3,
					   nor->bounce_buf);
		if (ret)
			return ret;
		if (!(nor->bounce_buf[0] & CFR3_PGSZ))
			return 0;
	}
	params->page_size = 512;
	return 0;
}

/*
 * A 256 MiB part is two dice whatever the tables say. A second die whose
 * registers the tables did not give sits at the same place within its
 * half of the array.
 */
static int cypress_two_dice(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;
	u32 *offsets;

	// Other sizes keep the die count that the tables gave.
	if (params->size != SZ_256M_BYTES)
		return 0;
	if (params->n_dice < 2) {
		offsets = (u32 *)devm_kcalloc(nor->dev, 2, sizeof(u32), GFP_KERNEL);
		if (!offsets)
			return -ENOMEM;
		// The first die keeps its offset and the second is moved up by half the chip: 0x800000 +
		// 0x8000000 = 0x8800000. A new array is needed because the old one may have room for a
		// single entry.
		offsets[0] = params->vreg_offset[0];
		offsets[1] = params->vreg_offset[0] + (u32)(params->size / 2);
		params->vreg_offset = offsets;
	}
	// Also runs when the tables listed two dice or more, so the loops over the dice stop after the
	// second.
	params->n_dice = 2;
	return 0;
}

// Gate for the post-SFDP hooks: code after it may index vreg_offset for each die. The null test
// must precede cypress_two_dice, which reads entry 0 without a test of its own. fn is the caller's
// name for the log.
static int cypress_check_vreg(struct spi_nor *nor, const char *fn)
{
	if (!nor->params->n_dice || !nor->params->vreg_offset) {
		dev_err(nor->dev, "%s failed. The volatile register offset could not be retrieved from SFDP.\n", fn);
		return -EOPNOTSUPP;
	}
	return cypress_two_dice(nor);
}

// Runs straight after the basic table, so the detected address width replaces the one from that
// table. It is then in place for later tables; sector map detection commands may use
// addr_mode_width.
static int s25hx_t_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	int ret = cypress_detect_addr_mode(nor);

	(void)h;
	(void)bfpt;
	if (ret)
		return ret;
	// Overrides the quad-enable method that spi_nor_parse_bfpt picked, since that one knows
	// nothing of separate dice. It is only stored here; by the time it is called, vreg_offset must
	// be filled in.
	nor->params->quad_enable = cypress_quad_enable;
	return 0;
}

// Runs once all tables are parsed, so nothing in them can overwrite these changes. The register
// check comes first because the page size step at the end reads CFR3 of each die.
static int s25hx_t_post_sfdp_fixup(struct spi_nor *nor)
{
	int ret = cypress_check_vreg(nor, __func__);

	if (ret)
		return ret;
	// Moves erase types that still carry a 3-byte opcode to the 4-byte one: 4 KiB erase to 0x21
	// and sector erase to 0xdc. Types with another opcode, including ones already converted, stay
	// as they are.
	for (auto &t : nor->params->erase_map.erase_type) {
		if (t.opcode == SPINOR_OP_BE_4K)
			t.opcode = 0x21;
		else if (t.opcode == SPINOR_OP_SE)
			t.opcode = 0xdc;
	}
	return cypress_set_page_size(nor);
}

// Shared by the three newer families. It raises the write unit to 16 bytes and sets the ECC flag,
// so that the generic layer knows both.
static int cypress_ecc_late_init(struct spi_nor *nor)
{
	nor->params->writesize = 16;
	nor->flags |= SNOR_F_ECC;
	return 0;
}

// Polls through cypress_ready, which asks each die, where a single plain status read would give
// one answer for the whole chip. That needs the offsets that the post-SFDP hook checked.
static int s25hx_t_late_init(struct spi_nor *nor)
{
	nor->params->reads[1].mode_clocks = 8;
	nor->params->ready = cypress_ready;
	return cypress_ecc_late_init(nor);
}

static const struct spi_nor_part_hooks s25hx_t_hooks = {
	.default_init = nullptr, .post_bfpt = s25hx_t_post_bfpt, .post_sfdp = s25hx_t_post_sfdp_fixup,
	.late_init = s25hx_t_late_init,
};

// Only the address width needs settling here; unlike s25hx_t_post_bfpt, this leaves the
// quad-enable method from the basic table alone.
static int s28hx_t_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	(void)h;
	(void)bfpt;
	return cypress_detect_addr_mode(nor);
}

// Fills in what the tables may leave out for octal use. As in the s25hx_t variant, the register
// offsets are checked before the page size is read from the dice.
static int s28hx_t_post_sfdp_fixup(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;
	int ret = cypress_check_vreg(nor, __func__);

	if (ret)
		return ret;
	// Slot 15 is the octal DTR read that spi_nor_parse_profile1 fills. An opcode of 0 means that
	// no usable one was found, so 0xee steps in; an opcode from the table is kept.
	if (!params->reads[15].opcode)
		params->reads[15].opcode = 0xee;
	// spi_nor_parse_4bait sets these two slots only if the chip lists the plain page program
	// there, so they are set again without that condition: slot 0 for single lines, slot 7 for
	// octal DTR.
	spi_nor_set_pp_settings(&params->page_programs[0], 0x12, SNOR_PROTO_1_1_1);
	spi_nor_set_pp_settings(&params->page_programs[7], 0x12, SNOR_PROTO_8_8_8_DTR);
	// Replaces the 0 or 4 that spi_nor_parse_profile1 may have stored.
	params->rdsr_addr_width = 4;
	return cypress_set_page_size(nor);
}

// Hands the octal switch to the generic layer. cypress_octal_dtr and cypress_ready both loop over
// vreg_offset, so this relies on s28hx_t_post_sfdp_fixup having succeeded.
static int s28hx_t_late_init(struct spi_nor *nor)
{
	nor->params->set_octal_dtr = cypress_octal_dtr;
	nor->params->ready = cypress_ready;
	return cypress_ecc_late_init(nor);
}

static const struct spi_nor_part_hooks s28hx_t_hooks = {
	.default_init = nullptr, .post_bfpt = s28hx_t_post_bfpt, .post_sfdp = s28hx_t_post_sfdp_fixup,
	.late_init = s28hx_t_late_init,
};

// Rejects chips whose sectors are not laid out uniformly. The address width has to be settled
// first, because the architecture register is read with addr_mode_width bytes. The operation is
// built by hand since cypress_read_reg passes a dummy count of 0 and this read needs 1.
static int s25fs256t_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	int ret = cypress_detect_addr_mode(nor);

	(void)h;
	(void)bfpt;
	if (ret)
		return ret;
	// Only the uniform-sector architecture (register value 0) is described by these tables.
	struct spi_mem_op op = spi_nor_mem_op(SPINOR_OP_RD_ANY_REG, nor->params->addr_mode_width, CYPRESS_REG_ARCFN, 1,
					      SPI_MEM_DATA_IN, 1, nor->bounce_buf);
	ret = spi_nor_read_any_reg(nor, &op, nor->reg_protocol);
	if (ret)
		return ret;
	// A nonzero value fails the basic table parse with -ENODEV, and with it the whole SFDP parse.
	return nor->bounce_buf[0] ? -ENODEV : 0;
}

// Sets the register offset by hand instead of requiring one from the tables, so cypress_check_vreg
// is not needed. The order matters: cypress_set_page_size uses both vreg_offset and n_dice.
static int s25fs256t_post_sfdp(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;
	u32 *offset = (u32 *)devm_kmalloc(nor->dev, sizeof(u32), GFP_KERNEL);

	if (!offset)
		return -ENOMEM;
	*offset = CYPRESS_VREG_BASE;
	params->vreg_offset = offset;
	params->n_dice = 1;
	// The capability bit and the opcode in slot 1 belong together: the bit offers the 1-1-4 page
	// program, and the slot says how to send it.
	params->hwcaps |= SNOR_HWCAPS_PP_1_1_4;
	spi_nor_set_pp_settings(&params->page_programs[1], 0x34, SNOR_PROTO_1_1_4);
	return cypress_set_page_size(nor);
}

// Late init only adds the ECC settings; no ready hook of the part's own is set there, unlike in
// the other two newer families.
static const struct spi_nor_part_hooks s25fs256t_hooks = {
	.default_init = nullptr, .post_bfpt = s25fs256t_post_bfpt, .post_sfdp = s25fs256t_post_sfdp,
	.late_init = cypress_ecc_late_init,
};

// Works because the hook runs after spi_nor_parse_bfpt has stored the page size from the table.
static int s25fs_s_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	(void)h;
	(void)bfpt;
	// These chips program 256 bytes at a time, whatever the table says.
	nor->params->page_size = 256;
	return 0;
}

static const struct spi_nor_part_hooks s25fs_s_hooks = {
	.default_init = nullptr, .post_bfpt = s25fs_s_post_bfpt, .post_sfdp = nullptr, .late_init = nullptr,
};

// A longer ID must stand before a shorter one that is its prefix: s25fl128s0 has the five bytes of
// s25fl129p0 plus 0x80, and would be taken for that part if the rows were swapped. Rows with
// use_sfdp set have sector_size and n_sectors 0, as their geometry is read from the chip. In other
// rows the two multiply to the size: 64 sectors of 65536 bytes make 4 MiB.
static const struct spi_nor_part spansion_nor_parts[] = {
	{.name = "s25sl032p", .id = {0x01, 0x02, 0x15, 0x4d, 0x00}, .id_len = 5, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25sl064p", .id = {0x01, 0x02, 0x16, 0x4d, 0x00}, .id_len = 5, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl128s0", .id = {0x01, 0x20, 0x18, 0x4d, 0x00, 0x80}, .id_len = 6, .sector_size = 262144, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "s25fl128s1", .id = {0x01, 0x20, 0x18, 0x4d, 0x01, 0x80}, .id_len = 6, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "s25fl256s0", .id = {0x01, 0x02, 0x19, 0x4d, 0x00, 0x80}, .id_len = 6, .sector_size = 262144, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = SPI_NOR_SKIP_SFDP | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "s25fl256s1", .id = {0x01, 0x02, 0x19, 0x4d, 0x01, 0x80}, .id_len = 6, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "s25fl512s", .id = {0x01, 0x02, 0x20, 0x4d, 0x00, 0x80}, .id_len = 6, .sector_size = 262144, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "s25fs128s1", .id = {0x01, 0x20, 0x18, 0x4d, 0x01, 0x81}, .id_len = 6, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = &s25fs_s_hooks},
	{.name = "s25fs256s0", .id = {0x01, 0x02, 0x19, 0x4d, 0x00, 0x81}, .id_len = 6, .sector_size = 262144, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "s25fs256s1", .id = {0x01, 0x02, 0x19, 0x4d, 0x01, 0x81}, .id_len = 6, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "s25fs512s", .id = {0x01, 0x02, 0x20, 0x4d, 0x00, 0x81}, .id_len = 6, .sector_size = 262144, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = &s25fs_s_hooks},
	{.name = "s25sl12800", .id = {0x01, 0x20, 0x18, 0x03, 0x00}, .id_len = 5, .sector_size = 262144, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25sl12801", .id = {0x01, 0x20, 0x18, 0x03, 0x01}, .id_len = 5, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl129p0", .id = {0x01, 0x20, 0x18, 0x4d, 0x00}, .id_len = 5, .sector_size = 262144, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl129p1", .id = {0x01, 0x20, 0x18, 0x4d, 0x01}, .id_len = 5, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25sl004a", .id = {0x01, 0x02, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25sl008a", .id = {0x01, 0x02, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25sl016a", .id = {0x01, 0x02, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25sl032a", .id = {0x01, 0x02, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25sl064a", .id = {0x01, 0x02, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl004k", .id = {0xef, 0x40, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl008k", .id = {0xef, 0x40, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl016k", .id = {0xef, 0x40, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl064k", .id = {0xef, 0x40, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl116k", .id = {0x01, 0x40, 0x15}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl132k", .id = {0x01, 0x40, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl164k", .id = {0x01, 0x40, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl204k", .id = {0x01, 0x40, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl208k", .id = {0x01, 0x40, 0x14}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl064l", .id = {0x01, 0x60, 0x17}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl128l", .id = {0x01, 0x60, 0x18}, .id_len = 3, .sector_size = 65536, .n_sectors = 256, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fl256l", .id = {0x01, 0x60, 0x19}, .id_len = 3, .sector_size = 65536, .n_sectors = 512, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = FIXUP_4B_OPCODES, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s25fs256t", .id = {0x34, 0x2b, 0x19, 0x0f, 0x08, 0x90}, .id_len = 6, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s25fs256t_hooks},
	{.name = "s25hl512t", .id = {0x34, 0x2a, 0x1a, 0x0f, 0x03, 0x90}, .id_len = 6, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s25hx_t_hooks},
	{.name = "s25hl01gt", .id = {0x34, 0x2a, 0x1b, 0x0f, 0x03, 0x90}, .id_len = 6, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s25hx_t_hooks},
	{.name = "s25hl02gt", .id = {0x34, 0x2a, 0x1c, 0x0f, 0x00, 0x90}, .id_len = 6, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = INFO_NO_CHIP_ERASE, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s25hx_t_hooks},
	{.name = "s25hs512t", .id = {0x34, 0x2b, 0x1a, 0x0f, 0x03, 0x90}, .id_len = 6, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s25hx_t_hooks},
	{.name = "s25hs01gt", .id = {0x34, 0x2b, 0x1b, 0x0f, 0x03, 0x90}, .id_len = 6, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s25hx_t_hooks},
	{.name = "s25hs02gt", .id = {0x34, 0x2b, 0x1c, 0x0f, 0x00, 0x90}, .id_len = 6, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = INFO_NO_CHIP_ERASE, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s25hx_t_hooks},
	{.name = "cy15x104q", .id = {0x04, 0x2c, 0xc2, 0x7f, 0x7f, 0x7f}, .id_len = 6, .sector_size = 524288, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_NO_ERASE, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "s28hl512t", .id = {0x34, 0x5a, 0x1a}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s28hx_t_hooks},
	{.name = "s28hl01gt", .id = {0x34, 0x5a, 0x1b}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s28hx_t_hooks},
	{.name = "s28hs512t", .id = {0x34, 0x5b, 0x1a}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s28hx_t_hooks},
	{.name = "s28hs01gt", .id = {0x34, 0x5b, 0x1b}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s28hx_t_hooks},
	{.name = "s28hs02gt", .id = {0x34, 0x5b, 0x1c}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 2, .otp = {}, .hooks = &s28hx_t_hooks},
};

// A const object at namespace scope has internal linkage in C++. This extern declaration gives it
// external linkage, so that other source files can refer to it.
extern const struct spi_nor_vendor spi_nor_spansion;
// The part count is taken from the array itself, so a new row needs no change here. These hooks
// apply next to those of the part, and the SFDP code runs the vendor's first.
const struct spi_nor_vendor spi_nor_spansion = {
	.name = "spansion",
	.parts = spansion_nor_parts,
	.nparts = ARRAY_SIZE(spansion_nor_parts),
	.hooks = &spansion_hooks,
};
