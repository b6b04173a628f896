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
	nand_data_path_bufs bufs;

	explicit data_rig(const nand_chip_model::config &cfg = large_page(), int step = 256)
		: model(cfg), ctrl(&model)
	{
		ctrl.attach(chip.get());
		if (nand_test_setup_data_path(chip.get(), cfg, &bufs, step))
			throw std::runtime_error("software Hamming set-up failed");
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
