// What the raw NAND tests share: a chip record on the chip model, driven by
// the exec_op test controller or by the legacy-only one.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "ktest.h"
#include "sim/nand_chip.h"
#include "sim/nand_test_ctrl.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/mtd/rawnand.h>
#include <zelvo/errno.h>
#include <zelvo/log2.h>

namespace rawnandtest {

// 512-byte pages with 16 spare bytes, 32 pages a block.
inline nand_chip_model::config small_page()
{
	nand_chip_model::config c;
	c.page_size = 512;
	c.oob_size = 16;
	c.pages_per_block = 32;
	return c;
}

inline nand_chip_model::config large_page() { return {}; }

struct exec_rig {
	nand_chip_model model;
	nand_test_ctrl ctrl;
	std::unique_ptr<struct nand_chip> chip{new struct nand_chip()};

	explicit exec_rig(const nand_chip_model::config &cfg = large_page(), bool setup_interface = true)
		: model(cfg), ctrl(&model, setup_interface)
	{
		ctrl.attach(chip.get());
		nand_select_target(chip.get(), 0);
	}
	struct nand_chip *operator->() { return chip.get(); }
	struct nand_chip *get() { return chip.get(); }
};

constexpr unsigned long legacy_data_reg = 0xe8400000;

struct legacy_rig {
	nand_chip_model model;
	nand_legacy_test_ctrl ctrl;
	std::unique_ptr<struct nand_chip> chip{new struct nand_chip()};

	explicit legacy_rig(const nand_chip_model::config &cfg = large_page(), bool ready_line = true)
		: model(cfg), ctrl(&model, legacy_data_reg)
	{
		ctrl.attach(chip.get(), ready_line);
		nand_select_target(chip.get(), 0);
		ctrl.cycles.clear();
	}
	struct nand_chip *operator->() { return chip.get(); }
	struct nand_chip *get() { return chip.get(); }
};

// A chip set up as the scan leaves it for the data path: 2048+64-byte pages,
// software Hamming in 256-byte steps, page buffers, the mtd_info slots wired.
struct data_rig {
	nand_chip_model model;
	nand_test_ctrl ctrl;
	std::unique_ptr<struct nand_chip> chip{new struct nand_chip()};
	std::vector<u8> page_buf, calc, code;

	explicit data_rig(const nand_chip_model::config &cfg = large_page(), int step = 256)
		: model(cfg), ctrl(&model)
	{
		struct nand_chip *c = chip.get();
		struct mtd_info *m = nand_to_mtd(c);

		ctrl.attach(c);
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
		page_buf.assign(cfg.page_size + cfg.oob_size, 0);
		calc.assign(cfg.oob_size, 0);
		code.assign(cfg.oob_size, 0);
		c->data_buf = page_buf.data();
		c->oob_poi = page_buf.data() + cfg.page_size;

		struct nand_ecc_ctrl *e = &c->ecc;
		e->engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
		e->placement = NAND_ECC_PLACEMENT_OOB;
		e->algo = NAND_ECC_ALGO_HAMMING;
		e->size = step;
		e->strength = 1;
		if (rawnand_sw_hamming_init(c))
			throw std::runtime_error("software Hamming set-up failed");
		e->calc_buf = calc.data();
		e->code_buf = code.data();
		e->calculate = rawnand_sw_hamming_calculate;
		e->correct = rawnand_sw_hamming_correct;
		e->read_page = nand_read_page_swecc;
		e->write_page = nand_write_page_swecc;
		e->read_page_raw = nand_read_page_raw;
		e->write_page_raw = nand_write_page_raw;
		e->read_subpage = nand_read_subpage;
		e->read_oob = e->read_oob_raw = nand_read_oob_std;
		e->write_oob = e->write_oob_raw = nand_write_oob_std;
		m->oobavail = (u32)mtd_ooblayout_count_freebytes(m);
		m->ecc_strength = 1;
		m->ecc_step_size = (u32)step;
		m->bitflip_threshold = 1;
		nand_wire_mtd_ops(c);
	}
	~data_rig()
	{
		nand_free_bbt(chip.get());
		rawnand_sw_hamming_cleanup(chip.get());
	}
	struct nand_chip *operator->() { return chip.get(); }
	struct nand_chip *get() { return chip.get(); }
	struct mtd_info *mtd() { return nand_to_mtd(chip.get()); }
	u32 page_size() const { return model.cfg.page_size; }
	u32 block_size() const { return model.cfg.page_size * model.cfg.pages_per_block; }

	// Data (and optionally spare bytes) through the chip's own entry points.
	int read(u64 from, u8 *buf, u32 len, u8 *oob = nullptr, u32 ooblen = 0, u32 mode = MTD_OOB_MODE_PLACE,
		 struct mtd_oob_ops *out = nullptr)
	{
		struct mtd_oob_ops ops = {};
		ops.mode = mode;
		ops.datbuf = buf;
		ops.len = len;
		ops.oobbuf = oob;
		ops.ooblen = ooblen;
		int ret = nand_read_oob(mtd(), (loff_t)from, &ops);
		if (out)
			*out = ops;
		return ret;
	}
	int write(u64 to, const u8 *buf, u32 len, const u8 *oob = nullptr, u32 ooblen = 0,
		  u32 mode = MTD_OOB_MODE_PLACE, u32 ooboffs = 0)
	{
		struct mtd_oob_ops ops = {};
		ops.mode = mode;
		ops.datbuf = (u8 *)buf;
		ops.len = len;
		ops.oobbuf = (u8 *)oob;
		ops.ooblen = ooblen;
		ops.ooboffs = ooboffs;
		return nand_write_oob(mtd(), (loff_t)to, &ops);
	}
	// The stored bytes of a page (data then spare area) on target 0 or 1.
	u8 *raw(u32 page, unsigned int target = 0) { return model.page(target, page); }
};

using cycle = nand_legacy_test_ctrl::cycle;
// Control values of the sequencers: command, first address, further address, end.
constexpr unsigned int CMD = 0x83, ADDR1 = 0x85, ADDR = 0x05, END = 0x81;

} // namespace rawnandtest
