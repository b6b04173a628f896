/*
 * Connects the raw NAND core to the chip model through two controllers and records what the core
 * asks of them. One takes whole operations, cuts them into single instructions and replays each on
 * the model's bus; the other offers the legacy control hook and a memory-mapped data port. Both
 * advance the test clock when the core waits or polls, which is what lets a busy chip become
 * ready. Attaching a controller also fills in the chip geometry, and the software-ECC data path is
 * set up after that because it reuses the shifts and sizes stored there.
 */
#include <ostream>

#include "support/kboot.h"
#include "sim/nand_test_ctrl.h"

#include <zelvo/errno.h>
#include <zelvo/log2.h>

// Prints one line per record for test messages, such as "cmd 30 +0ns". Bytes are hexadecimal, and
// the stream goes back to decimal after each so that lengths and times print as decimal. The name
// table is indexed by the instruction type, so its order must follow the enum.
std::ostream &operator<<(std::ostream &os, const nand_instr_rec &r)
{
	static const char *const names[] = {"cmd", "addr", "in", "out", "wait"};
	os << (r.type < 5 ? names[r.type] : "?");
	for (u8 b : r.bytes)
		os << " " << std::hex << (unsigned)b << std::dec;
	if (r.type == NAND_OP_DATA_IN_INSTR || r.type == NAND_OP_DATA_OUT_INSTR)
		os << " len " << r.len << (r.force_8bit ? " 8bit" : "");
	if (r.type == NAND_OP_WAITRDY_INSTR)
		os << " " << r.timeout_ms << "ms";
	return os << " +" << r.delay_ns << "ns";
}

std::ostream &operator<<(std::ostream &os, const nand_legacy_test_ctrl::cycle &c)
{
	return os << "(" << c.dat << ", 0x" << std::hex << c.ctrl << std::dec << ")";
}

// These helpers build records without running anything; fields they do not set keep their
// defaults.
nand_instr_rec nand_rec_cmd(u8 opcode) { return {NAND_OP_CMD_INSTR, {opcode}}; }
nand_instr_rec nand_rec_addr(std::vector<u8> cycles) { return {NAND_OP_ADDR_INSTR, std::move(cycles)}; }
nand_instr_rec nand_rec_in(u32 len, bool force_8bit)
{
	nand_instr_rec r{NAND_OP_DATA_IN_INSTR, {}};
	r.len = len;
	r.force_8bit = force_8bit;
	return r;
}
nand_instr_rec nand_rec_out(u32 len, bool force_8bit)
{
	nand_instr_rec r = nand_rec_in(len, force_8bit);
	r.type = NAND_OP_DATA_OUT_INSTR;
	return r;
}
nand_instr_rec nand_rec_wait(u32 timeout_ms)
{
	nand_instr_rec r{NAND_OP_WAITRDY_INSTR, {}};
	r.timeout_ms = timeout_ms;
	return r;
}

// Copies opcode, address cycles and sizes out of the instruction, so the record stays valid once
// the caller's operation is gone. Of a data transfer it keeps only the length; the bytes written
// are gathered in run_subop().
static nand_instr_rec record(const struct nand_op_instr *in)
{
	nand_instr_rec r{in->type, {}};
	switch (in->type) {
	case NAND_OP_CMD_INSTR:
		r.bytes = {in->ctx.cmd.opcode};
		break;
	case NAND_OP_ADDR_INSTR:
		r.bytes.assign(in->ctx.addr.addrs, in->ctx.addr.addrs + in->ctx.addr.naddrs);
		break;
	case NAND_OP_DATA_IN_INSTR:
	case NAND_OP_DATA_OUT_INSTR:
		r.len = in->ctx.data.len;
		r.force_8bit = in->ctx.data.force_8bit;
		break;
	case NAND_OP_WAITRDY_INSTR:
		r.timeout_ms = in->ctx.waitrdy.timeout_ms;
		break;
	}
	r.delay_ns = in->delay_ns;
	return r;
}

// Every instruction kind alone: any operation is cut into single-instruction slices.
static int exec_subop(struct nand_chip *chip, const struct nand_subop *subop)
{
	return nand_test_ctrl::of(chip)->run_subop(subop);
}
static constexpr struct nand_op_parser_pattern_elem cmd_elem[] = {{NAND_OP_CMD_INSTR, false, 0}};
static constexpr struct nand_op_parser_pattern_elem addr_elem[] = {{NAND_OP_ADDR_INSTR, false, 0}};
static constexpr struct nand_op_parser_pattern_elem wait_elem[] = {{NAND_OP_WAITRDY_INSTR, false, 0}};

// Plays one slice on the model. Each pattern has a single element, so instrs[0] is the whole
// slice. A long transfer may arrive in several slices, and the start offsets say where in the
// instruction this one begins.
int nand_test_ctrl::run_subop(const struct nand_subop *subop)
{
	const struct nand_op_instr *in = &subop->instrs[0];
	bool bus16 = model->cfg.bus16;

	// Chosen again for each slice, so an operation reaches its own target whichever one was used
	// before.
	model->select((int)subop->cs);
	switch (in->type) {
	case NAND_OP_CMD_INSTR:
		model->command(in->ctx.cmd.opcode);
		break;
	case NAND_OP_ADDR_INSTR: {
		u32 start = nand_subop_get_addr_start_off(subop, 0);
		u32 n = nand_subop_get_num_addr_cyc(subop, 0);
		for (u32 i = 0; i < n; i++)
			model->address(in->ctx.addr.addrs[start + i]);
		break;
	}
	case NAND_OP_DATA_IN_INSTR: {
		// With max_data 1024, a 2112-byte read comes as slices starting at 0, 1024 and 2048, the
		// last 64 bytes long.
		u8 *buf = (u8 *)in->ctx.data.buf.in + nand_subop_get_data_start_off(subop, 0);
		u32 len = nand_subop_get_data_len(subop, 0);
		for (u32 i = 0; i < len;) {
			// Data read from a busy chip is what a polling loop sees: time passes.
			if (!model->ready())
				ktest_clock_advance_ns(1000);
			u16 v = model->read_data();
			if (bus16 && !in->ctx.data.force_8bit) {
				// The model puts the even byte on the high lines, so that byte is stored first. An
				// odd length drops the low byte of the last word.
				buf[i++] = (u8)(v >> 8);
				if (i < len)
					buf[i++] = (u8)v;
			} else {
				buf[i++] = (u8)v;
			}
		}
		break;
	}
	case NAND_OP_DATA_OUT_INSTR: {
		const u8 *buf = (const u8 *)in->ctx.data.buf.out + nand_subop_get_data_start_off(subop, 0);
		u32 len = nand_subop_get_data_len(subop, 0);
		// Slices append in order, so data_out holds the bytes of a split write as one run.
		data_out.insert(data_out.end(), buf, buf + len);
		for (u32 i = 0; i < len;) {
			u16 v = buf[i++];
			// An odd last byte is paired with 0xff, which clears no bits when programmed.
			if (bus16 && !in->ctx.data.force_8bit)
				v = (u16)((v << 8) | (i < len ? buf[i++] : 0xff));
			model->write_data(v);
		}
		break;
	}
	case NAND_OP_WAITRDY_INSTR: {
		if (model->ready())
			break;
		unsigned long long now = ktest_clock_ns();
		unsigned long long limit = (unsigned long long)in->ctx.waitrdy.timeout_ms * 1000000ull;
		// The chip is busy here, so its ready time lies after now and the subtraction cannot wrap.
		// A stuck chip reports UINT64_MAX, which ends in the timeout.
		unsigned long long at = model->ready_at();
		// Becoming ready exactly at the limit still counts as success. With a 1 ms timeout the
		// limit is 1000000 ns, and a timeout uses up all of it.
		if (at - now > limit) {
			ktest_clock_advance_ns(limit);
			return -ETIMEDOUT;
		}
		ktest_clock_advance_ns(at - now);
		break;
	}
	}
	// A delay keeps the bus idle, and so does the part of a split instruction already done.
	if (in->delay_ns && (subop->last_instr_end_off == 0))
		ktest_clock_advance_ns(in->delay_ns);
	return 0;
}

static int test_exec_op(struct nand_chip *chip, const struct nand_operation *op, bool check_only)
{
	nand_test_ctrl *c = nand_test_ctrl::of(chip);
	// The data patterns are built per call because their length limit comes from this controller;
	// the patterns above are fixed.
	struct nand_op_parser_pattern_elem in_elem[] = {{NAND_OP_DATA_IN_INSTR, false, c->max_data}};
	struct nand_op_parser_pattern_elem out_elem[] = {{NAND_OP_DATA_OUT_INSTR, false, c->max_data}};
	const struct nand_op_parser_pattern patterns[] = {
		{cmd_elem, 1, exec_subop},
		{addr_elem, 1, exec_subop},
		{in_elem, 1, exec_subop},
		{out_elem, 1, exec_subop},
		{wait_elem, 1, exec_subop},
	};
	const struct nand_op_parser parser = {patterns, ARRAY_SIZE(patterns)};

	// A check is counted but neither recorded nor played on the model, so ops_run holds only
	// operations meant to run.
	if (check_only) {
		c->checks++;
		if (c->refuse && c->refuse(op))
			return -ENOTSUPP;
		return nand_op_parser_exec_op(chip, &parser, op, true);
	}
	std::vector<nand_instr_rec> recs;
	for (u32 i = 0; i < op->ninstrs; i++)
		recs.push_back(record(&op->instrs[i]));
	// The operation is stored whole, before it is split, and op_cs gains its entry alongside, so
	// equal indexes belong together. An injected failure returns after this: the operation is on
	// record but the chip never saw it.
	c->ops_run.push_back(recs);
	c->op_cs.push_back(op->cs);
	if (c->fail_exec)
		return c->fail_exec;
	return nand_op_parser_exec_op(chip, &parser, op, false);
}

static int test_setup_interface(struct nand_chip *chip, int chipnr, const struct nand_interface_config *conf)
{
	nand_test_ctrl *c = nand_test_ctrl::of(chip);

	// Refused modes are recorded too, since this comes before the limit check.
	c->setups.push_back({chipnr, conf->type, conf->timings.mode});
	int max = conf->type == NAND_NVDDR_IFACE ? c->max_nvddr_mode : c->max_sdr_mode;
	if ((int)conf->timings.mode > max)
		return -EOPNOTSUPP;
	// A negative chip number only asks whether the mode is supported, so it meets neither the
	// injected failure nor a change of the model.
	if (chipnr >= 0) {
		if (c->fail_setup)
			return c->fail_setup;
		// The bus now clocks parameter data on both edges, or not.
		c->model->nvddr = conf->type == NAND_NVDDR_IFACE;
	}
	return 0;
}

// Keeps the model by pointer, and nfc points at the ops table inside this object, so the model
// must outlive the controller and the controller must not be moved.
nand_test_ctrl::nand_test_ctrl(nand_chip_model *m, bool with_setup_interface) : model(m)
{
	ops.exec_op = test_exec_op;
	if (with_setup_interface)
		ops.setup_interface = test_setup_interface;
	mutex_init(&nfc.lock);
	nfc.ops = &ops;
}

// Joins the recorded operations in order; the boundaries between them are lost.
std::vector<nand_instr_rec> nand_test_ctrl::all() const
{
	std::vector<nand_instr_rec> v;
	for (const auto &op : ops_run)
		v.insert(v.end(), op.begin(), op.end());
	return v;
}

// Sets by hand what chip identification would otherwise find. The shifts and the page mask only
// work for powers of two: 2048-byte pages, 64 per block and 16 blocks give shifts 11 and 17 and
// mask 1023.
void nand_test_fill_geometry(struct nand_chip *chip, const nand_chip_model::config &cfg)
{
	struct nand_memory_organization *m = &chip->base.memorg;
	struct mtd_info *mtd = nand_to_mtd(chip);

	m->bits_per_cell = 1;
	m->pagesize = cfg.page_size;
	m->oobsize = cfg.oob_size;
	m->pages_per_eraseblock = cfg.pages_per_block;
	m->eraseblocks_per_lun = cfg.blocks;
	m->planes_per_lun = 1;
	m->luns_per_target = 1;
	m->ntargets = cfg.targets;
	mtd->writesize = cfg.page_size;
	mtd->oobsize = cfg.oob_size;
	mtd->erasesize = cfg.page_size * cfg.pages_per_block;
	chip->page_shift = (u32)ilog2(cfg.page_size);
	chip->phys_erase_shift = (u32)ilog2(cfg.page_size * cfg.pages_per_block);
	chip->pagemask = cfg.pages_per_block * cfg.blocks - 1;
	if (cfg.bus16)
		chip->options |= NAND_BUSWIDTH_16;
	if (cfg.row3)
		chip->options |= NAND_ROW_ADDR_3;
	// Zero is a valid target and a valid page, so -1 stands for no target selected and no page
	// cached.
	chip->cur_cs = -1;
	chip->buf_align = 1;
	chip->pagecache.page = -1;
	chip->current_interface_config = nand_get_reset_interface_config();
	mutex_init(&chip->lock);
	init_waitqueue_head(&chip->resume_wq);
}

// The chip keeps pointers to this object, which must therefore last as long as the chip is used.
void nand_test_ctrl::attach(struct nand_chip *chip)
{
	nand_test_fill_geometry(chip, model->cfg);
	chip->controller = &nfc;
	chip->priv = this;
}

/* ---- Legacy-only controller ---- */

static void legacy_cmd_ctrl(struct nand_chip *chip, int dat, unsigned int ctrl)
{
	nand_legacy_test_ctrl *c = nand_legacy_test_ctrl::of(chip);

	// Recorded before the NAND_CMD_NONE test, so cycles that only change the control lines appear
	// as well, though the model latches nothing for them.
	c->cycles.push_back({dat, ctrl});
	if (dat == NAND_CMD_NONE)
		return;
	if (ctrl & NAND_CLE)
		c->model->command((u8)dat);
	else if (ctrl & NAND_ALE)
		c->model->address((u8)dat);
}

static int legacy_dev_ready(struct nand_chip *chip)
{
	nand_legacy_test_ctrl *c = nand_legacy_test_ctrl::of(chip);

	if (c->model->ready())
		return 1;
	// Each busy answer moves the clock, so a loop polling this hook reaches the ready time.
	ktest_clock_advance_ns(c->poll_ns);
	return 0;
}

// The offset is ignored: the whole window is one data port. A byte-wide read still takes a full
// bus transfer and keeps its low half.
static u32 legacy_mmio_read(struct host_mmio_model *m, unsigned long, int width)
{
	nand_legacy_test_ctrl *c = (nand_legacy_test_ctrl *)m->priv;

	// Polling a busy chip's status takes bus time.
	if (!c->model->ready())
		ktest_clock_advance_ns(c->poll_ns);
	u16 v = c->model->read_data();
	return width == 1 ? (u8)v : v;
}

static void legacy_mmio_write(struct host_mmio_model *m, unsigned long, int, u32 value)
{
	((nand_legacy_test_ctrl *)m->priv)->model->write_data((u16)value);
}

nand_legacy_test_ctrl::nand_legacy_test_ctrl(nand_chip_model *m, unsigned long base) : model(m)
{
	mmio.base = base;
	mmio.size = 0x10;
	mmio.read = legacy_mmio_read;
	mmio.write = legacy_mmio_write;
	mmio.priv = this;
	// The registered window points back at this object, so the destructor has to unregister it.
	host_mmio_register(&mmio);
}

nand_legacy_test_ctrl::~nand_legacy_test_ctrl() { host_mmio_unregister(&mmio); }

void nand_legacy_test_ctrl::attach(struct nand_chip *chip, bool ready_line)
{
	nand_test_fill_geometry(chip, model->cfg);
	// This path has no controller of its own, so the chip's embedded dummy one is used and its
	// lock must be initialized here.
	mutex_init(&chip->legacy.dummy_controller.lock);
	chip->controller = &chip->legacy.dummy_controller;
	chip->priv = this;
	// Reads and writes share one address; the window's two hooks tell them apart.
	chip->legacy.io_addr_r = (void *)mmio.base;
	chip->legacy.io_addr_w = (void *)mmio.base;
	chip->legacy.cmd_ctrl = legacy_cmd_ctrl;
	if (ready_line)
		chip->legacy.dev_ready = legacy_dev_ready;
	// Both helpers get only the chip, so geometry, port addresses and hooks are in place before
	// they run.
	nand_legacy_set_defaults(chip);
	nand_legacy_adjust_cmdfunc(chip);
}

// Readies an attached chip for page reads and writes with one-bit Hamming ECC over step bytes. Run
// it after attach(), whose shifts and erase size it copies. The chip points into bufs, so those
// vectors must stay alive and must not be resized while it is in use. If the ECC setup fails, its
// error is returned with the chip only partly filled in.
int nand_test_setup_data_path(struct nand_chip *c, const nand_chip_model::config &cfg, nand_data_path_bufs *bufs,
			      int step)
{
	struct mtd_info *m = nand_to_mtd(c);
	// Widened before multiplying, so sizes of 4 GiB and more do not wrap. The default geometry
	// gives 2 MiB, a chip_shift of 21.
	u64 chipsize = (u64)cfg.page_size * cfg.pages_per_block * cfg.blocks;

	m->name = "rig";
	m->type = MTD_TYPE_NAND;
	m->flags = MTD_FLAG_WRITEABLE;
	m->size = chipsize * cfg.targets;
	m->writesize_shift = c->page_shift;
	m->erasesize_shift = c->phys_erase_shift;
	m->writesize_mask = cfg.page_size - 1;
	m->erasesize_mask = m->erasesize - 1;
	c->chip_shift = (u32)ilog2(chipsize);
	c->bbt_erase_shift = c->phys_erase_shift;
	c->subpagesize = cfg.page_size;
	c->badblockpos = cfg.page_size > 512 ? 0 : 5;
	c->badblockbits = 8;
	bufs->page.assign(cfg.page_size + cfg.oob_size, 0);
	bufs->calc.assign(cfg.oob_size, 0);
	bufs->code.assign(cfg.oob_size, 0);
	c->data_buf = bufs->page.data();
	// The spare area follows the page in the same buffer, so one run of page_size + oob_size bytes
	// holds both.
	c->oob_poi = bufs->page.data() + cfg.page_size;

	struct nand_ecc_ctrl *e = &c->ecc;
	e->engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
	e->placement = NAND_ECC_PLACEMENT_OOB;
	e->algo = NAND_ECC_ALGO_HAMMING;
	// Step size and strength are set before the Hamming setup runs, as it is handed nothing but
	// the chip.
	e->size = step;
	e->strength = 1;
	int ret = rawnand_sw_hamming_init(c);
	if (ret)
		return ret;
	e->calc_buf = bufs->calc.data();
	e->code_buf = bufs->code.data();
	e->calculate = rawnand_sw_hamming_calculate;
	e->correct = rawnand_sw_hamming_correct;
	e->read_page = nand_read_page_swecc;
	e->write_page = nand_write_page_swecc;
	e->read_page_raw = nand_read_page_raw;
	e->write_page_raw = nand_write_page_raw;
	e->read_subpage = nand_read_subpage;
	e->read_oob = e->read_oob_raw = nand_read_oob_std;
	e->write_oob = e->write_oob_raw = nand_write_oob_std;
	// Counted after the ECC setup, because the free bytes are those the layout leaves beside the
	// ECC bytes.
	m->oobavail = (u32)mtd_ooblayout_count_freebytes(m);
	m->ecc_strength = 1;
	m->ecc_step_size = (u32)step;
	// At 1, a single corrected bit in a step already makes an MTD read report -EUCLEAN.
	m->bitflip_threshold = 1;
	nand_wire_mtd_ops(c);
	return 0;
}
