/*
 * Shared fixture of the host-bridge tests: the project's QEMU board tree,
 * edited per test through libfdt, the controller's register model at the
 * tree's address, and every bridge, root bus and flag taken down again
 * afterwards.
 */
#pragma once

#include <memory>

#include "drivers/of/of_test.h"
#include "sim/pcie.h"

#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/pci.h>
#include <zelvo/platform_device.h>
#include <arch/machdep.h>
#include <arch/pci-bridge.h>
#include <arch/swiotlb.h>

extern long host_ioremap_live;

namespace pcitest {

using namespace oftest;

constexpr unsigned long pci_base = 0xe0008000;
constexpr const char *pci_path = "/pci@e0008000";
constexpr uint32_t brr1_v2_4 = 0x02080204; // IP 2.4: before 3.0, inbound from window 2
constexpr uint32_t brr1_v3_0 = 0x02080300;

inline int fdt_node(void *fdt, const char *path)
{
	int off = fdt_path_offset(fdt, path);
	EXPECT_GE(off, 0) << path;
	return off;
}

// One "ranges" entry of the PCI node: space code, PCI address, CPU address, size.
struct range_cells {
	u32 space;
	u32 pci;
	u32 cpu;
	u32 size;
};

inline void set_ranges(void *fdt, const char *path, const std::vector<range_cells> &ranges)
{
	std::vector<u32> cells;
	for (const range_cells &r : ranges) {
		for (u32 c : {r.space, 0u, r.pci, r.cpu, 0u, r.size})
			cells.push_back(cpu_to_be32(c));
	}
	fdt_setprop(fdt, fdt_node(fdt, path), "ranges", cells.data(), (int)(cells.size() * 4));
}

class PciHost : public ::testing::Test {
protected:
	Blob board = load(DTB_QEMU);
	std::unique_ptr<pcie_model> model;
	struct platform_device pdev = {};
	long live_maps = 0;
	phys_addr_t extra_ram = 0;

	void SetUp() override
	{
		ktest_boot_irq();
		platform_core_init();
		// Start-up registers the PCI bus type before the arch level; the
		// searches find functions through it.
		if (!bus_is_registered(&pci_bus_type))
			ASSERT_EQ(bus_register(&pci_bus_type), 0);
		live_maps = host_ioremap_live;
		log_capture();
	}

	void TearDown() override { restart(); }

	void restart()
	{
		struct pci_controller *hose, *tmp;
		struct pci_bus *bus, *btmp;

		list_for_each_entry_safe(bus, btmp, &pci_root_buses, node)
			pci_remove_root_bus(bus);
		list_for_each_entry_safe(hose, tmp, &hose_list, list_node)
			pcibios_free_controller(hose);
		pci_flags = 0;
		ppc_swiotlb_enable = false;
		fsl_pci_primary = nullptr;
		fsl_pcie_bus_fixup = 0;
		pci64_dma_offset = 0;
		isa_io_base = 0;
		isa_mem_base = 0;
		ppc_md.dma_set_mask = nullptr;
		set_ram_end(0);
		model.reset();
		reset_tree();
		blobs.clear();
		log_capture();
	}

	// The board tree with edits, expanded as start-up would.
	void tree(const std::function<void(void *)> &fn = nullptr) { blobs.expand(board, fn); }

	// RAM as the memory blocks report it: the arena plus bytes above it.
	void set_ram_end(phys_addr_t end)
	{
		if (extra_ram) {
			memblock_remove(memblock_memory_end() - extra_ram, extra_ram);
			extra_ram = 0;
		}
		if (end) {
			phys_addr_t now = memblock_memory_end();
			extra_ram = end - now;
			ASSERT_EQ(memblock_add(now, extra_ram), 0);
			ASSERT_EQ(memblock_memory_end(), end);
		}
	}

	pcie_model &controller(uint32_t brr1, bool pcie)
	{
		model = std::make_unique<pcie_model>(pci_base, brr1, pcie);
		return *model;
	}

	// The controller's platform device as the board's publishing makes it.
	int add_bridge(int primary = 1)
	{
		if (!of_root)
			tree();
		pdev = {};
		pdev.name = "pci";
		// The controller's device is the root bus's parent, which takes
		// references on it: set up as a probed platform device's is.
		device_initialize(&pdev.dev);
		pdev.dev.of_node = of_find_node_by_path(pci_path);
		EXPECT_NE(pdev.dev.of_node, nullptr);
		return fsl_add_bridge(&pdev, primary);
	}

	struct pci_controller *hose()
	{
		return list_empty(&hose_list) ? nullptr : list_first_entry(&hose_list, struct pci_controller, list_node);
	}

private:
	LiveTrees blobs;
};

} // namespace pcitest
