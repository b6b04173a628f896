// What the raw NAND tests share: a chip record on the chip model, driven by
// the exec_op test controller or by the legacy-only one.
#pragma once

#include <memory>

#include "ktest.h"
#include "sim/nand_chip.h"
#include "sim/nand_test_ctrl.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/mtd/rawnand.h>
#include <zelvo/errno.h>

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

using cycle = nand_legacy_test_ctrl::cycle;
// Control values of the sequencers: command, first address, further address, end.
constexpr unsigned int CMD = 0x83, ADDR1 = 0x85, ADDR = 0x05, END = 0x81;

} // namespace rawnandtest
