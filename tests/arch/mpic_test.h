/*
 * Shared fixture of the MPIC tests: the project's QEMU board tree (edited
 * per test through libfdt), the controller's register model at the tree's
 * address, and the controller set up as a board's interrupt set-up does it.
 * Each test's lines and domain are taken down again afterwards.
 */
#pragma once

#include <memory>

#include "drivers/of/of_test.h"
#include "sim/mpic.h"

#include <zelvo/bitops.h>
#include <zelvo/gfp.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/of_irq.h>
#include <zelvo/radix-tree.h>
#include <zelvo/rcupdate.h>
#include <arch/mpic.h>

#include "../../arch/powerpc/sysdev/mpic.h"

namespace mpictest {

using namespace oftest;

constexpr unsigned long mpic_base = 0xe0040000;
constexpr const char *pic_path = "/soc@e0000000/pic@40000";
// What the boards pass: big-endian registers, one destination CPU.
constexpr unsigned int board_flags = MPIC_CFG_BIG_ENDIAN_REGS | MPIC_CFG_ONE_DEST_CPU;
constexpr const char *board_name = " OpenPIC  ";

// Offsets in the register block.
constexpr uint32_t src_vpr(unsigned int s) { return 0x10000 + 0x20 * s; }
constexpr uint32_t cpu0_ctpr = 0x20080;

inline int fdt_node(void *fdt, const char *path)
{
	int off = fdt_path_offset(fdt, path);
	EXPECT_GE(off, 0) << path;
	return off;
}

class Mpic : public ::testing::Test {
protected:
	Blob board = load(DTB_QEMU);
	std::unique_ptr<mpic_model> model;
	struct mpic *mpic = nullptr;

	void SetUp() override
	{
		// With the start-up's descriptors 0..15 for the legacy numbers.
		ktest_boot_irq();
		log_capture();
	}

	void TearDown() override { restart(); }

	// Takes every controller of the test down, with its model and tree, so
	// that a table's next row starts afresh.
	void restart()
	{
		for (struct mpic *m : controllers)
			take_down(m);
		controllers.clear();
		mpic = nullptr;
		mpic_primary = nullptr;
		model.reset();
		rcu_test_end_grace_period();
		reset_tree();
		blobs.clear();
		log_capture();
	}

	// The board tree with edits, expanded as start-up would.
	void tree(const std::function<void(void *)> &fn = nullptr) { blobs.expand(board, fn); }

	// A model of the given version, then the board's mpic_alloc.
	struct mpic *alloc(uint32_t version, unsigned int flags = board_flags, unsigned int isu_size = 0,
			   unsigned int irq_count = 256)
	{
		if (!of_root)
			tree();
		if (!model)
			model = std::make_unique<mpic_model>(mpic_base, version);
		mpic = mpic_alloc(nullptr, 0, flags, isu_size, irq_count, board_name);
		if (mpic)
			controllers.push_back(mpic);
		return mpic;
	}

	// The board's whole interrupt set-up.
	struct mpic *start(uint32_t version)
	{
		if (!alloc(version))
			return nullptr;
		mpic_init(mpic);
		return mpic;
	}

	struct device_node *node(const char *path)
	{
		struct device_node *np = of_find_node_by_path(path);
		EXPECT_NE(np, nullptr) << path;
		return np;
	}

	// A specifier of the controller mapped to a line, as a device's
	// "interrupts" would be.
	unsigned int map_spec(std::vector<u32> cells, struct mpic *m = nullptr)
	{
		struct of_phandle_args a = {};
		a.np = (m ? m : mpic)->node;
		a.args_count = (int)cells.size();
		std::copy(cells.begin(), cells.end(), a.args);
		return irq_create_of_mapping(&a);
	}

	// The external-interrupt road: acknowledge, then the line's flow.
	// Runs fn as the external-interrupt entry would: interrupts disabled,
	// in hard-interrupt context.
	template <typename F>
	static auto as_interrupt(F fn)
	{
		unsigned long flags;
		local_irq_save(flags);
		hardirq_enter();
		auto ret = fn();
		hardirq_exit();
		local_irq_restore(flags);
		return ret;
	}

	unsigned int dispatch()
	{
		return as_interrupt([] {
			unsigned int virq = mpic_get_irq();
			if (virq)
				EXPECT_EQ(generic_handle_irq(virq), 0);
			return virq;
		});
	}

	struct mpic *track(struct mpic *m)
	{
		if (m)
			controllers.push_back(m);
		return m;
	}

private:
	LiveTrees blobs;
	std::vector<struct mpic *> controllers;

	static void take_down(struct mpic *m)
	{
		struct irq_domain *d = m->domain_handle;

		if (!d)
			return;
		for (unsigned int virq = 16; virq < nr_irqs; virq++) {
			struct irq_data *data = irq_get_irq_data(virq);
			if (data && data->domain == d)
				irq_dispose_mapping(virq);
		}
		irq_domain_remove(d);
		m->domain_handle = nullptr;
	}
};

} // namespace mpictest
