/*
 * Shared fixture of the QUICC Engine tests: the register model of
 * tests/sim/qe_model.h behind the fixture tree qe.dts, whose MURAM node is
 * pointed at the model's MURAM block, and the kernel log captured.
 */
#pragma once

#include <functional>
#include <memory>

#include "support/in_child.h"
#include "drivers/of/of_test.h"
#include "sim/qe_model.h"

#include <soc/fsl/qe/qe.h>
#include <zelvo/platform_device.h>

namespace qetest {

using namespace oftest;

struct QeTest : ::testing::Test {
	Blob blob;
	std::unique_ptr<qe_model> model;

	void SetUp() override
	{
		ktest_boot_irq();
		platform_core_init();
		log_capture();
		model = std::make_unique<qe_model>();
	}
	void TearDown() override
	{
		model.reset();
		reset_tree();
	}
	// The fixture tree, edited by fn after the MURAM node is placed.
	void tree(const std::function<void(void *)> &fn = nullptr)
	{
		blob = edit(load(DTB_QE), [&](void *fdt) {
			int m = fdt_path_offset(fdt, "/qe@e0100000/muram@10000");
			u32 r[3] = {cpu_to_fdt32(0), cpu_to_fdt32((u32)(uintptr_t)qe_model::muram()),
				    cpu_to_fdt32(qe_model::MURAM_SIZE)};
			fdt_setprop(fdt, m, "ranges", r, sizeof(r));
			if (fn)
				fn(fdt);
		});
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	static int qe_node(void *fdt) { return fdt_path_offset(fdt, "/qe@e0100000"); }
};

} // namespace qetest
