// Hynix chips: geometry, spare size and ECC needs from the extended ID
// (JEDEC-style or not), scrambling, marker pages, two models' timings, and
// read-retry whose register values the chip keeps in eight copies (and
// their complements) in an OTP page.
#define pr_fmt(fmt) "nand: " fmt

#include "internals.h"

#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

// Turns a chip's ID bytes into geometry and ECC needs, then allocates maker state on
// manufacturer.priv and, for chips that pass the ID checks, loads a read-retry table from OTP. The
// ops table at the end is the one way in from outside. The retry hook is installed only after the
// OTP read has succeeded, so it uses the table without testing for it. In the command sequences
// the first error skips the remaining steps and is returned.
constexpr u32 otp_len = 784;
// The OTP block holds 16 copies of at most this many values, for at most 8 registers.
constexpr u32 otp_max_values = 48, max_regs = 8;
// Order matters: value i of a mode's row is written to register i of this list, and a chip with
// fewer registers uses the front of it.
const u8 hynix_rr_regs[max_regs] = {0xcc, 0xbf, 0xaa, 0xab, 0xcd, 0xad, 0xae, 0xaf};

struct hynix_read_retry {
	s32 nregs;
	const u8 *regs;
	// One row of nregs values per retry mode, row after row; the number of rows is kept in
	// chip->read_retries, not here.
	u8 values[];
};

struct hynix_nand {
	struct hynix_read_retry *read_retry;
};

bool hynix_jedec_id_valid(struct nand_chip *chip)
{
	u8 jedecid[5] = {};

	return !nand_readid_op(chip, 0x40, jedecid, sizeof(jedecid)) && !memcmp(jedecid, "JEDEC", 5);
}

int hynix_nand_reg_write_op(struct nand_chip *chip, u8 addr, u8 val)
{
	if (nand_has_exec_op(chip)) {
		const struct nand_op_instr instrs[] = {NAND_OP_ADDR(1, &addr, 0), NAND_OP_8BIT_DATA_OUT(1, &val, 0)};
		if (WARN_ON(chip->cur_cs < 0 || (u32)chip->cur_cs >= chip->base.memorg.ntargets))
			return -EINVAL;
		struct nand_operation op = NAND_OPERATION((u32)chip->cur_cs, instrs);
		return nand_exec_op(chip, &op);
	}
	// The legacy path repeats the register address in both column bytes (0xcc becomes 0xcccc) and
	// sends no command byte. It has no status to pass on, so it returns 0.
	chip->legacy.cmdfunc(chip, (unsigned int)NAND_CMD_NONE, addr * 0x101, -1);
	chip->legacy.write_byte(chip, val);
	return 0;
}

int hynix_nand_setup_read_retry(struct nand_chip *chip, int retry_mode)
{
	struct hynix_nand *hynix = (struct hynix_nand *)chip->manufacturer.priv;
	const struct hynix_read_retry *rr = hynix->read_retry;
	// With 8 registers, mode 2 starts at value 16. The mode is not checked here, so the caller
	// must keep it below chip->read_retries.
	const u8 *values = rr->values + retry_mode * rr->nregs;
	int ret = nand_maker_cmd_op(chip, 0x36);

	for (int i = 0; !ret && i < rr->nregs; i++)
		ret = hynix_nand_reg_write_op(chip, rr->regs[i], values[i]);
	if (!ret)
		ret = nand_maker_cmd_op(chip, 0x16);
	return ret;
}

// The value more than four of eight copies hold, tried from the first four.
int hynix_majority(const u8 *in, u32 stride)
{
	// Copies lie stride bytes apart. A result is a byte from 0 to 255, so the negative error
	// cannot be mistaken for a value.
	for (int i = 0; i < 4; i++) {
		int cnt = 0;
		for (int j = i + 1; j < 8; j++)
			if (in[j * stride] == in[i * stride])
				cnt++;
		if (cnt > 4)
			return in[i * stride];
	}
	return -EIO;
}

// Fills buf, which must hold otp_len bytes, between two resets, then undoes the register write and
// ends with a page 0 read that transfers no data. An error in these closing steps also fails the
// call, although buf is already filled.
int hynix_read_otp(struct nand_chip *chip, u8 *buf)
{
	int ret = nand_reset_op(chip);

	if (!ret)
		ret = nand_maker_cmd_op(chip, 0x36);
	if (!ret)
		ret = hynix_nand_reg_write_op(chip, 0x38, 0x52);
	static const u8 otp_cmds[] = {0x16, 0x17, 0x04, 0x19};
	for (u8 cmd : otp_cmds)
		if (!ret)
			ret = nand_maker_cmd_op(chip, cmd);
	if (!ret)
		ret = nand_read_page_op(chip, 0x21f, 0, buf, otp_len);
	if (!ret)
		ret = nand_reset_op(chip);
	if (!ret)
		ret = nand_maker_cmd_op(chip, 0x36);
	if (!ret)
		ret = hynix_nand_reg_write_op(chip, 0x38, 0);
	if (!ret)
		ret = nand_maker_cmd_op(chip, 0x16);
	if (!ret)
		ret = nand_read_page_op(chip, 0, 0, nullptr, 0);
	return ret;
}

// The block starts with eight copies of the mode count and eight of the register count; from byte
// 16 on, value sets alternate with their complements. On success the caller owns the table in
// *out; on failure *out is untouched.
int hynix_read_rr_otp(struct nand_chip *chip, struct hynix_read_retry **out)
{
	struct hynix_read_retry *rr = nullptr;
	int nmodes, nregs, ret;
	u8 *buf = (u8 *)kmalloc(otp_len, GFP_KERNEL);

	if (!buf)
		return -ENOMEM;
	ret = hynix_read_otp(chip, buf);
	if (ret)
		goto out;
	nmodes = hynix_majority(buf, 1);
	nregs = hynix_majority(buf + 8, 1);
	if (nmodes < 0 || nregs < 0) {
		ret = -EIO;
		goto out;
	}
	// The counts come from the chip: the copies must fit the block and the list.
	if ((u32)nregs > max_regs || (u32)(nmodes * nregs) > otp_max_values) {
		// Eight registers allow six modes (48 values); a seventh would make 56 and end here.
		ret = -EINVAL;
		goto out;
	}
	rr = (struct hynix_read_retry *)kzalloc(sizeof(*rr) + (size_t)(nmodes * nregs), GFP_KERNEL);
	if (!rr) {
		ret = -ENOMEM;
		goto out;
	}
	{
		u32 size = (u32)(nmodes * nregs);
		for (int m = 0; m < nmodes; m++) {
			for (int r = 0; r < nregs; r++) {
				// For the largest table, size is 48 and the last value has at = 63. Its plain
				// copies are 96 bytes apart, and its last complement lies at 63 + 48 + 7 * 96 =
				// 783, the final byte of the buffer.
				u32 at = 16 + (u32)(m * nregs + r);
				int v = hynix_majority(buf + at, 2 * size);
				if (v < 0) {
					v = hynix_majority(buf + at + size, 2 * size);
					if (v < 0) {
						ret = -EIO;
						goto out;
					}
					// The complement copies serve only when the plain ones give no result. The
					// cast drops the high bits that ~ sets in an int: 0x0f becomes 0xf0.
					v = (u8)~v;
				}
				rr->values[m * nregs + r] = (u8)v;
			}
		}
	}
	rr->nregs = nregs;
	rr->regs = hynix_rr_regs;
	*out = rr;
	chip->read_retries = nmodes;
	// The table now belongs to the caller, so the shared exit must free only the buffer; kfree
	// ignores null.
	rr = nullptr;
out:
	kfree(rr);
	kfree(buf);
	return ret;
}

void hynix_nand_decode_id(struct nand_chip *chip)
{
	struct nand_memory_organization *memorg = &chip->base.memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);
	const u8 *id = chip->id.data;

	nand_maker_set_requirement(chip, 0, 0);
	// The code below reads id[5], so shorter IDs take the generic decoding, as do single-level
	// chips.
	if (chip->id.len < 6 || nand_maker_is_slc(chip)) {
		nand_decode_ext_id(chip);
		return;
	}
	u8 b = id[3];
	u32 t = (b >> 4) & 3;
	// For b = 0xda the low bits give 2048 << 2 = 8192 byte pages; bit 7 is set and t is 1, so the
	// eraseblock is 2 MiB, or 256 pages.
	memorg->pagesize = mtd->writesize = 2048u << (b & 3);
	if (b & 0x80)
		mtd->erasesize = (1024u * 1024) << t;
	else
		mtd->erasesize = t == 3 ? 768u * 1024 : (128u * 1024) << t;
	memorg->pages_per_eraseblock = mtd->erasesize / mtd->writesize;

	bool jedec = hynix_jedec_id_valid(chip);
	// Bits 2 and 3 form the low part and bit 6 becomes bit 2: 0xda gives 2 | 4 = 6, which is 640
	// spare bytes in the non-JEDEC table.
	u32 code = ((b >> 2) & 3) | ((b >> 4) & 4);
	if (jedec) {
		static const u32 sizes[] = {2048, 1664, 1024, 640};
		if (code < 4)
			memorg->oobsize = sizes[code];
		else
			WARN(1, "Invalid OOB size\n");
	} else {
		static const u32 sizes[] = {128, 224, 448, 64, 32, 16, 640};
		if (code < 7) {
			memorg->oobsize = sizes[code];
			if (id[1] == 0xde)
				memorg->oobsize *= memorg->pagesize / 8192;
		} else {
			WARN(1, "Invalid OOB size\n");
		}
	}
	mtd->oobsize = memorg->oobsize;

	u32 level = (id[4] >> 4) & 7, process = id[5] & 7;
	if (jedec) {
		static const u32 strengths[] = {0, 4, 24, 32, 40, 50, 60};
		if (level == 0)
			nand_maker_set_requirement(chip, 0, 0);
		else if (level < 7)
			nand_maker_set_requirement(chip, strengths[level], 1024);
		else {
			WARN(1, "Invalid ECC requirements\n");
			nand_maker_set_requirement(chip, 0, 1024);
		}
	} else if (process <= 2) {
		if (level <= 4)
			nand_maker_set_requirement(chip, 1u << level, 512);
		else if (level == 5)
			nand_maker_set_requirement(chip, 24, 2048);
		else if (level == 6)
			nand_maker_set_requirement(chip, 24, 1024);
		else
			WARN(1, "Invalid ECC requirements\n");
	} else {
		// Level 0 keeps the zero requirement set at the top. Levels 1 to 4 mean 1, 2, 4 and 8 bits
		// per 512 bytes, and levels 5 to 7 index this table.
		static const u32 strong[] = {24, 32, 40};
		if (level >= 1 && level <= 4)
			nand_maker_set_requirement(chip, 1u << (level - 1), 512);
		else if (level >= 5)
			nand_maker_set_requirement(chip, strong[level - 5], 1024);
	}

	if (memorg->bits_per_cell > 2 || (jedec && (id[5] >> 4)) || (!jedec && process > 2))
		chip->options |= NAND_NEED_SCRAMBLING;
}

int h27ucg8t2atrbc_choose_interface_config(struct nand_chip *chip, struct nand_interface_config *iface)
{
	return nand_maker_choose_sdr_mode(chip, iface, 4);
}

void hynix_free(struct nand_chip *chip)
{
	struct hynix_nand *hynix = (struct hynix_nand *)chip->manufacturer.priv;

	if (!hynix)
		return;
	kfree(hynix->read_retry);
	kfree(hynix);
	// Clearing the pointer makes a second call harmless, for instance after init has already freed
	// the state on its error path.
	chip->manufacturer.priv = nullptr;
}

int hynix_nand_init(struct nand_chip *chip)
{
	const char *model = chip->parameters.model ? chip->parameters.model : "";
	struct hynix_nand *hynix;
	int ret = 0;

	if (nand_maker_is_slc(chip))
		chip->options |= NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE;
	else
		chip->options |= NAND_BBM_LASTPAGE;
	hynix = (struct hynix_nand *)kzalloc(sizeof(*hynix), GFP_KERNEL);
	if (!hynix)
		return -ENOMEM;
	chip->manufacturer.priv = hynix;

	if (!strncmp(model, "H27UCG8T2ATR-BC", 15))
		chip->ops.choose_interface_config = h27ucg8t2atrbc_choose_interface_config;
	if (!strncmp(model, "H27UCG8T2ETR-BC", 15)) {
		chip->options |= NAND_NEED_SCRAMBLING;
		nand_to_mtd(chip)->pairing = &dist3_pairing_scheme;
	}
	if (!hynix_jedec_id_valid(chip) || (chip->id.data[5] >> 4) != 4)
		return 0;
	// A failed attempt leaves read_retry null and frees its own buffers, so the second one starts
	// afresh.
	for (int attempt = 0; attempt < 2; attempt++) {
		ret = hynix_read_rr_otp(chip, &hynix->read_retry);
		if (!ret) {
			chip->ops.setup_read_retry = hynix_nand_setup_read_retry;
			return 0;
		}
	}
	pr_warn("failed to initialize read-retry infrastructure\n");
	hynix_free(chip);
	return ret;
}

void hynix_fixup_onfi_param_page(struct nand_chip *chip, void *p)
{
	// Mode 0 is always there: bit 0 of the SDR timing-mode word.
	((u8 *)p)[129] |= 1;
}

} // namespace

// The extern declaration in internals.h gives this const object external linkage, which the maker
// table needs to point to it.
const struct nand_manufacturer_ops hynix_nand_manuf_ops = {hynix_nand_decode_id, hynix_nand_init, hynix_free,
							   hynix_fixup_onfi_param_page};
