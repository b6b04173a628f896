// A small raw NAND chip kept in RAM for the test images, and a controller
// with exec_op that drives it: the operation parser cuts every operation
// into the shapes the controller declares (a command with up to 2 address
// cycles and a wait, an address run, data of at most 512 bytes), each
// slice then runs cycle by cycle on the chip. The chip answers READ ID
// (and the ONFI signature and parameter page when it has one), status,
// page reads and programs (which only clear bits), column changes, erase
// and features.
#pragma once

#include <zelvo/mtd/rawnand.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

constexpr u32 page_size = 2048, oob_size = 64, pages_per_block = 64, blocks = 8;
constexpr u32 raw_page = page_size + oob_size;
const u8 chip_id[5] = {0x2c, 0xda, 0x90, 0x95, 0x06};

// The chip: what it latched and what it answers.
struct ram_chip {
	u8 *cells;
	u8 cmd;
	u8 addr[5];
	u32 naddr;
	bool status_mode;
	const u8 *out;
	u32 outlen, outpos;
	u8 page_reg[raw_page];
	u32 column, row;
	u8 features[256][4];
	u8 feat_in[4];
	u32 nfeat;
	// What PARAM answers (all copies one after the other); none: 0xff.
	const u8 *param;
	u32 paramlen;
};

u32 ram_column(const struct ram_chip *c) { return c->addr[0] | (u32)c->addr[1] << 8; }
u32 ram_row(const struct ram_chip *c, u32 first) { return c->addr[first] | (u32)c->addr[first + 1] << 8; }

void chip_command(struct ram_chip *c, u8 cmd)
{
	c->status_mode = cmd == NAND_CMD_STATUS;
	switch (cmd) {
	case NAND_CMD_STATUS:
		return;
	case NAND_CMD_READSTART:
		c->column = ram_column(c);
		c->row = ram_row(c, 2);
		memcpy(c->page_reg, c->cells + c->row * raw_page, raw_page);
		c->out = c->page_reg;
		c->outlen = raw_page;
		c->outpos = c->column;
		return;
	case NAND_CMD_RNDOUTSTART:
		c->outpos = ram_column(c);
		return;
	case NAND_CMD_PAGEPROG: {
		u8 *p = c->cells + c->row * raw_page;
		for (u32 i = 0; i < raw_page; i++)
			p[i] &= c->page_reg[i];
		return;
	}
	case NAND_CMD_ERASE2:
		memset(c->cells + (ram_row(c, 0) & ~(pages_per_block - 1)) * raw_page, 0xff, pages_per_block * raw_page);
		return;
	case NAND_CMD_SEQIN:
		memset(c->page_reg, 0xff, raw_page);
		break;
	case NAND_CMD_RESET:
		c->features[ONFI_FEATURE_ADDR_TIMING_MODE][0] = 0;
		break;
	default:
		break;
	}
	c->cmd = cmd;
	c->naddr = 0;
}

void chip_address(struct ram_chip *c, u8 cycle)
{
	if (c->naddr < sizeof(c->addr))
		c->addr[c->naddr++] = cycle;
	if (c->naddr == 1 && c->cmd == NAND_CMD_READID) {
		// Address 0x20 answers the ONFI signature when the chip has a parameter page.
		static const u8 onfi_sig[4] = {'O', 'N', 'F', 'I'};
		bool onfi = cycle == 0x20 && c->param;
		c->out = onfi ? onfi_sig : chip_id;
		c->outlen = onfi ? sizeof(onfi_sig) : sizeof(chip_id);
		c->outpos = 0;
	} else if (c->naddr == 1 && c->cmd == NAND_CMD_PARAM) {
		c->out = c->param;
		c->outlen = c->param ? c->paramlen : 0;
		c->outpos = 0;
	} else if (c->naddr == 1 && c->cmd == NAND_CMD_GET_FEATURES) {
		c->out = c->features[cycle];
		c->outlen = 4;
		c->outpos = 0;
	} else if (c->naddr == 1 && c->cmd == NAND_CMD_SET_FEATURES) {
		c->nfeat = 0;
	} else if (c->naddr == 4 && c->cmd == NAND_CMD_SEQIN) {
		c->column = ram_column(c);
		c->row = ram_row(c, 2);
	} else if (c->naddr == 2 && c->cmd == NAND_CMD_RNDIN) {
		c->column = ram_column(c);
	}
}

u8 chip_read(struct ram_chip *c)
{
	if (c->status_mode)
		return NAND_STATUS_READY | NAND_STATUS_WP;
	if (!c->out || c->outpos >= c->outlen)
		return 0xff;
	return c->out[c->outpos++];
}

void chip_write(struct ram_chip *c, u8 v)
{
	if (c->cmd == NAND_CMD_SET_FEATURES) {
		if (c->nfeat < 4)
			c->feat_in[c->nfeat++] = v;
		if (c->nfeat == 4)
			memcpy(c->features[c->addr[0]], c->feat_in, 4);
	} else if (c->column < raw_page) {
		c->page_reg[c->column++] = v;
	}
}

struct ram_ctrl {
	struct nand_controller nfc;
	struct ram_chip *chip;
	u32 slices;
	int last_mode;
};

struct ram_ctrl *ctrl_of(struct nand_chip *chip) { return (struct ram_ctrl *)chip->priv; }

// One slice: each instruction in it, data through the accessors, so split slices work.
int ram_exec_subop(struct nand_chip *chip, const struct nand_subop *subop)
{
	struct ram_ctrl *rc = ctrl_of(chip);

	rc->slices++;
	for (u32 i = 0; i < subop->ninstrs; i++) {
		const struct nand_op_instr *in = &subop->instrs[i];

		switch (in->type) {
		case NAND_OP_CMD_INSTR:
			chip_command(rc->chip, in->ctx.cmd.opcode);
			break;
		case NAND_OP_ADDR_INSTR: {
			u32 off = nand_subop_get_addr_start_off(subop, i);
			for (u32 n = 0; n < nand_subop_get_num_addr_cyc(subop, i); n++)
				chip_address(rc->chip, in->ctx.addr.addrs[off + n]);
			break;
		}
		case NAND_OP_DATA_IN_INSTR: {
			u8 *buf = (u8 *)in->ctx.data.buf.in + nand_subop_get_data_start_off(subop, i);
			for (u32 n = 0; n < nand_subop_get_data_len(subop, i); n++)
				buf[n] = chip_read(rc->chip);
			break;
		}
		case NAND_OP_DATA_OUT_INSTR: {
			const u8 *buf = (const u8 *)in->ctx.data.buf.out + nand_subop_get_data_start_off(subop, i);
			for (u32 n = 0; n < nand_subop_get_data_len(subop, i); n++)
				chip_write(rc->chip, buf[n]);
			break;
		}
		case NAND_OP_WAITRDY_INSTR:
			// The RAM chip is never busy.
			break;
		}
	}
	return 0;
}

// The shapes this controller runs: a command with up to 2 address cycles at a
// time and a wait, or data of at most 512 bytes, or a lone command.
const struct nand_op_parser_pattern_elem cmd_addr_pattern[] = {
	{NAND_OP_CMD_INSTR, false, 0},
	{NAND_OP_ADDR_INSTR, true, 2},
	{NAND_OP_WAITRDY_INSTR, true, 0},
};
const struct nand_op_parser_pattern_elem addr_pattern[] = {
	{NAND_OP_ADDR_INSTR, false, 2},
	{NAND_OP_CMD_INSTR, true, 0},
	{NAND_OP_WAITRDY_INSTR, true, 0},
};
const struct nand_op_parser_pattern_elem data_in_pattern[] = {{NAND_OP_DATA_IN_INSTR, false, 512}};
const struct nand_op_parser_pattern_elem data_out_pattern[] = {{NAND_OP_DATA_OUT_INSTR, false, 512}};
const struct nand_op_parser_pattern_elem wait_pattern[] = {{NAND_OP_WAITRDY_INSTR, false, 0}};
const struct nand_op_parser_pattern ram_patterns[] = {
	{cmd_addr_pattern, ARRAY_SIZE(cmd_addr_pattern), ram_exec_subop},
	{addr_pattern, ARRAY_SIZE(addr_pattern), ram_exec_subop},
	{data_in_pattern, 1, ram_exec_subop},
	{data_out_pattern, 1, ram_exec_subop},
	{wait_pattern, 1, ram_exec_subop},
};
const struct nand_op_parser ram_parser = {ram_patterns, ARRAY_SIZE(ram_patterns)};

int ram_exec_op(struct nand_chip *chip, const struct nand_operation *op, bool check_only)
{
	return nand_op_parser_exec_op(chip, &ram_parser, op, check_only);
}

// SDR up to mode 3.
int ram_setup_interface(struct nand_chip *chip, int chipnr, const struct nand_interface_config *conf)
{
	if (!nand_interface_is_sdr(conf) || conf->timings.mode > 3)
		return -EOPNOTSUPP;
	if (chipnr >= 0)
		ctrl_of(chip)->last_mode = (int)conf->timings.mode;
	return 0;
}

const struct nand_controller_ops ram_ctrl_ops = {
	.attach_chip = nullptr, .detach_chip = nullptr, .exec_op = ram_exec_op, .setup_interface = ram_setup_interface};

} // namespace
