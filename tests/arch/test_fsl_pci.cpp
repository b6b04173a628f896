// The SoC's PCI/PCIe controller over its register model: bridge creation
// and its refusals, the configuration cycles, the outbound and inbound
// windows, and the machine-check fix-up of loads nothing answered.
#include "arch/pci_test.h"

#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/syscall.h>

using namespace pcitest;

namespace {

constexpr u32 MEM = 0x02000000, IO = 0x01000000;
constexpr unsigned int TAR = 0x0, WBAR = 0x8, WAR = 0x10;

using FslPci = PciHost;

TEST_F(FslPci, creates_the_bridge_of_the_qemu_tree)
{
	controller(brr1_v2_4, false);
	ASSERT_EQ(add_bridge(), 0);
	struct pci_controller *h = hose();
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(log_has("Found FSL PCI host bridge at 0x00000000e0008000. Firmware bus number: 0->255")) << log_text();
	EXPECT_TRUE(log_has("PCI host bridge /pci@e0008000 (primary) ranges:"));
	EXPECT_TRUE(log_has(" MEM 0x00000000c0000000..0x00000000dfffffff -> 0x00000000c0000000 "));
	EXPECT_TRUE(log_has("  IO 0x00000000e1000000..0x00000000e100ffff -> 0x0000000000000000"));
	EXPECT_EQ(h->ops, &indirect_pci_ops) << "conventional PCI";
	EXPECT_EQ(h->indirect_flags, (u32)(INDIRECT_CFG_BIG_ENDIAN | INDIRECT_CFG_LINK_FROM_REG));
	EXPECT_TRUE(pci_flags & PCI_REASSIGN_ALL_BUS);
	EXPECT_EQ(model->self.get16(PCI_COMMAND) & 0x0107, 0x0107);
	EXPECT_EQ(model->self.get8(PCI_LATENCY_TIMER), 0x80) << "no PCI-X capability";

	// Outbound: the 512 MiB memory window, then the 64 KiB I/O window.
	EXPECT_EQ(model->outbound(1, WAR), 0x80044000u | 28);
	EXPECT_EQ(model->outbound(1, TAR), 0xc0000u);
	EXPECT_EQ(model->outbound(1, WBAR), 0xc0000u);
	EXPECT_EQ(model->outbound(2, WAR), 0x80088000u | 15);
	EXPECT_EQ(model->outbound(2, WBAR), 0xe1000u);
	EXPECT_EQ(model->outbound(3, WAR), 0u);
	// The register BAR goes to the top of the 32-bit space.
	EXPECT_EQ(model->self.get32(PCI_BASE_ADDRESS_0), 0xfff00000u);
	EXPECT_TRUE(log_has("/pci@e0008000: PCICSRBAR @ 0xfff00000"));
	// Inbound for the 64 MiB of RAM: one window from bus address 0.
	EXPECT_TRUE(log_has("setup_pci_atmu: end of DRAM 4000000"));
	EXPECT_EQ(model->inbound(3, WAR), 0xa0f55000u | 25);
	EXPECT_EQ(h->dma_window_size, 0x4000000u);
	EXPECT_FALSE(ppc_swiotlb_enable);
}

// How "ranges" become outbound windows: naturally aligned powers of two,
// four windows at most.
TEST_F(FslPci, outbound_windows_split_each_range)
{
	struct Row {
		const char *what;
		std::vector<range_cells> ranges;
		std::vector<std::tuple<unsigned int, u32, u32>> windows; // (window, size field, base >> 12)
		int disabled;                                            // resource, or -1
	} rows[] = {
		{"512 MiB, aligned", {{MEM, 0x80000000, 0x80000000, 0x20000000}}, {{1, 28, 0x80000}}, -1},
		{"129 MiB: two windows",
		 {{MEM, 0xa0000000, 0xa0000000, 0x08100000}},
		 {{1, 26, 0xa0000}, {2, 19, 0xa8000}},
		 -1},
		{"three two-window ranges and a fourth",
		 {{MEM, 0x80000000, 0x80000000, 0x01800000},
		  {MEM, 0x90000000, 0x90000000, 0x01800000},
		  {MEM, 0xa0000000, 0xa0000000, 0x01800000},
		  {MEM, 0xb0000000, 0xb0000000, 0x00100000}},
		 {{1, 23, 0x80000}, {2, 22, 0x81000}, {3, 23, 0x90000}, {4, 22, 0x91000}},
		 2},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		restart();
		controller(brr1_v2_4, false);
		tree([&](void *fdt) { set_ranges(fdt, pci_path, r.ranges); });
		ASSERT_EQ(add_bridge(), 0);
		for (auto [w, field, base] : r.windows) {
			EXPECT_EQ(model->outbound(w, WAR), 0x80044000u | field) << w;
			EXPECT_EQ(model->outbound(w, WBAR), base) << w;
			EXPECT_EQ(model->outbound(w, TAR), base) << w;
		}
		// There is no fifth programmable window: nothing lands past the fourth.
		auto past = model->regs.lower_bound(0xc00 + 0x20 * 5);
		u32 next_written = past == model->regs.end() ? 0xffffffff : past->first;
		EXPECT_GE(next_written, 0xd00u) << std::hex << next_written;
		if (r.disabled >= 0) {
			EXPECT_EQ(log_count("Ran out of outbound PCI ATMUs for resource 2!"), 1u) << log_text();
			EXPECT_TRUE(hose()->mem_resources[2].flags & IORESOURCE_DISABLED);
			EXPECT_FALSE(hose()->mem_resources[1].flags & IORESOURCE_DISABLED);
			EXPECT_TRUE(log_has(" \\--> Skipped (too many) !"));
		} else {
			EXPECT_FALSE(log_has("Ran out"));
		}
	}
}

// Inbound windows of a PCI Express root complex: the whole of RAM from bus
// address 0, rounded up to a power of two.
TEST_F(FslPci, inbound_window_covers_ram)
{
	struct Row {
		const char *what;
		phys_addr_t ram;
		bool csr_bar; // whether the register BAR sizes at all
		u32 field;
		bool larger;
	} rows[] = {
		{"512 MiB", 0x20000000, true, 28, false},
		{"768 MiB", 0x30000000, true, 29, true},
		{"512 MiB, register BAR reads back 0", 0x20000000, false, 28, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		restart();
		set_ram_end(r.ram);
		controller(brr1_v2_4, true);
		if (!r.csr_bar)
			model->self.set_bar(0, 0), model->self.bar_mask[0] = 0;
		tree([&](void *fdt) { set_ranges(fdt, pci_path, {{MEM, 0x80000000, 0x80000000, 0x20000000}}); });
		ASSERT_EQ(add_bridge(), 0) << log_text();
		EXPECT_EQ(model->inbound(2, WAR), 0xa0f55000u | r.field) << log_text();
		EXPECT_EQ(model->inbound(2, TAR), 0u);
		EXPECT_EQ(model->inbound(2, WBAR), 0u);
		EXPECT_EQ(hose()->dma_window_size, r.ram);
		EXPECT_EQ(log_has("Setting PCI inbound window greater than memory size"), r.larger);
		EXPECT_FALSE(ppc_swiotlb_enable) << "the window reaches all of RAM";
		EXPECT_EQ(ppc_md.dma_set_mask, nullptr) << "no 64-bit window";
		if (!r.csr_bar) {
			EXPECT_FALSE(log_has("PCICSRBAR @"));
			EXPECT_TRUE(log_has("/pci@e0008000: PCICSRBAR not implemented, not placed")) << log_text();
		}
	}
}

TEST_F(FslPci, bridges_that_are_not_host_bridges_are_dropped)
{
	struct Row {
		const char *what;
		bool pcie;
		std::function<void(pcie_model &)> setup;
		std::function<void(void *)> edit;
		int result;
		const char *message;
	} rows[] = {
		{"PCIe endpoint", true, [](pcie_model &m) { m.self.put8(PCI_HEADER_TYPE, 0); }, nullptr, -ENODEV, nullptr},
		{"PCI agent", false, [](pcie_model &m) { m.self.put8(PCI_CLASS_PROG, 1); }, nullptr, -ENODEV, nullptr},
		{"disabled node", false, nullptr,
		 [](void *fdt) { fdt_setprop_string(fdt, fdt_node(fdt, pci_path), "status", "disabled"); }, -ENODEV,
		 "/pci@e0008000: disabled"},
		{"no registers", false, nullptr, [](void *fdt) { fdt_delprop(fdt, fdt_node(fdt, pci_path), "reg"); },
		 -ENOMEM, "Can't get pci register base!"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		restart();
		controller(brr1_v2_4, r.pcie);
		if (r.setup)
			r.setup(*model);
		tree(r.edit);
		EXPECT_EQ(add_bridge(), r.result);
		EXPECT_EQ(hose(), nullptr);
		EXPECT_EQ(host_ioremap_live, live_maps) << "every mapping undone";
		if (r.message)
			EXPECT_TRUE(log_has(r.message)) << log_text();
	}
	// The agent is enumerated after all when the tree says so.
	restart();
	controller(brr1_v2_4, false).self.put8(PCI_CLASS_PROG, 1);
	tree([](void *fdt) { fdt_setprop_empty(fdt, fdt_node(fdt, pci_path), "fsl,pci-agent-force-enum"); });
	EXPECT_EQ(add_bridge(), 0);
}

TEST_F(FslPci, link_down_reaches_only_the_root_complex)
{
	controller(brr1_v2_4, true).link_up = false;
	model->functions[{1, 0}] = pci_function_model(0x8086, 0x10d3, 0x020000);
	ASSERT_EQ(add_bridge(), 0);
	struct pci_controller *h = hose();
	EXPECT_EQ(h->ops, &fsl_indirect_pcie_ops);
	EXPECT_TRUE(h->indirect_flags & INDIRECT_CFG_LINK_DOWN);
	EXPECT_TRUE(h->indirect_flags & INDIRECT_CFG_EXTENDED_REG);
	EXPECT_EQ(model->self.get32(0x474) >> 8, 0x060400u) << "class rewritten before IP 3.0";

	model->addresses.clear();
	u32 v = 0;
	EXPECT_EQ(early_read_config_dword(h, 1, 0, PCI_VENDOR_ID, &v), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(early_read_config_dword(h, 0, 8, PCI_VENDOR_ID, &v), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(early_write_config_dword(h, 1, 0, PCI_COMMAND, 0), PCIBIOS_DEVICE_NOT_FOUND);
	for (u32 a : model->addresses)
		EXPECT_EQ(a & 0x00ffff00, 0u) << std::hex << a << ": only the root complex's link state is read";

	// The link comes up: the next read finds the device.
	model->link_up = true;
	EXPECT_EQ(early_read_config_dword(h, 1, 0, PCI_VENDOR_ID, &v), 0);
	EXPECT_EQ(v, 0x10d38086u);
	EXPECT_FALSE(h->indirect_flags & INDIRECT_CFG_LINK_DOWN);
}

TEST_F(FslPci, root_complex_keeps_its_primary_bus_number)
{
	controller(brr1_v3_0, true);
	ASSERT_EQ(add_bridge(), 0);
	EXPECT_FALSE(hose()->indirect_flags & INDIRECT_CFG_LINK_FROM_REG) << "IP 3.0 reads the link from CSR0";
	// The primary-bus byte is written as 0 whatever the value holds.
	for (auto [value, written] : {std::pair{0x00010100u, 0x00010100u}, {0x000302ffu, 0x00030200u}}) {
		model->cfg_writes.clear();
		EXPECT_EQ(early_write_config_dword(hose(), 0, 0, PCI_PRIMARY_BUS, value), 0);
		ASSERT_EQ(model->cfg_writes.size(), 1u);
		EXPECT_EQ(model->cfg_writes[0].value, written);
	}
	// Behind the root complex the value goes out as it is.
	model->cfg_writes.clear();
	EXPECT_EQ(early_write_config_dword(hose(), 1, 0, PCI_PRIMARY_BUS, 0x000302ff), 0);
	EXPECT_EQ(model->cfg_writes.at(0).value, 0x000302ffu);
	// Extended registers reach offsets above 0xff.
	u32 v;
	model->self.put32(0x474, 0x12345678);
	EXPECT_EQ(early_read_config_dword(hose(), 0, 0, 0x474, &v), 0);
	EXPECT_EQ(v, 0x12345678u);
}

// Loads from a bridge's memory window that nothing answered end in a
// machine check; the fix-up completes them with all ones.
TEST_F(FslPci, machine_check_completes_failed_loads)
{
	controller(brr1_v2_4, true);
	tree([](void *fdt) { set_ranges(fdt, pci_path, {{MEM, 0x80000000, 0x80000000, 0x20000000}}); });
	ASSERT_EQ(add_bridge(), 0);

	auto d_form = [](u32 op, u32 rd, u32 ra, s16 d) { return op << 26 | rd << 21 | ra << 16 | (u16)d; };
	auto x_form = [](u32 xo, u32 rd, u32 ra, u32 rb) { return 31u << 26 | rd << 21 | ra << 16 | rb << 11 | xo << 1; };
	struct Row {
		const char *name;
		u32 inst;
		unsigned long target; // what r5 gets
		unsigned long base;   // r6 afterwards (starts at 0x1000; r7 holds 0x20)
	} rows[] = {
		{"lwz", d_form(32, 5, 6, 8), 0xffffffff, 0x1000},   {"lwzu", d_form(33, 5, 6, -8), 0xffffffff, 0xff8},
		{"lbz", d_form(34, 5, 6, 8), 0xff, 0x1000},         {"lbzu", d_form(35, 5, 6, 8), 0xff, 0x1008},
		{"lhz", d_form(40, 5, 6, 8), 0xffff, 0x1000},       {"lhzu", d_form(41, 5, 6, 8), 0xffff, 0x1008},
		{"lha", d_form(42, 5, 6, 8), 0xffffffff, 0x1000},   {"lhau", d_form(43, 5, 6, 8), 0xffffffff, 0x1008},
		{"lwzx", x_form(23, 5, 6, 7), 0xffffffff, 0x1000},  {"lwzux", x_form(55, 5, 6, 7), 0xffffffff, 0x1020},
		{"lbzx", x_form(87, 5, 6, 7), 0xff, 0x1000},        {"lbzux", x_form(119, 5, 6, 7), 0xff, 0x1020},
		{"lhzx", x_form(279, 5, 6, 7), 0xffff, 0x1000},     {"lhzux", x_form(311, 5, 6, 7), 0xffff, 0x1020},
		{"lhax", x_form(343, 5, 6, 7), 0xffffffff, 0x1000}, {"lhaux", x_form(375, 5, 6, 7), 0xffffffff, 0x1020},
		{"lwbrx", x_form(534, 5, 6, 7), 0xffffffff, 0x1000}, {"lhbrx", x_form(790, 5, 6, 7), 0xffff, 0x1000},
	};
	static u32 text[1];
	auto run = [&](u32 inst, unsigned long mcar, unsigned long msr, struct pt_regs *regs) {
		*regs = {};
		text[0] = inst;
		regs->nip = (unsigned long)text;
		regs->msr = msr;
		regs->gpr[5] = 0x5555;
		regs->gpr[6] = 0x1000;
		regs->gpr[7] = 0x20;
		host_sprs[573] = mcar;
		return fsl_pci_mcheck_exception(regs);
	};
	struct pt_regs regs;
	for (const Row &r : rows) {
		EXPECT_EQ(run(r.inst, 0x80001000, 0, &regs), 1) << r.name;
		EXPECT_EQ(regs.gpr[5], r.target) << r.name;
		EXPECT_EQ(regs.gpr[6], r.base) << r.name;
		EXPECT_EQ(regs.nip, (unsigned long)text + 4) << r.name;
	}
	// Not a load, not PCI memory, or a guest's: the machine check stands.
	EXPECT_EQ(run(d_form(36, 5, 6, 8), 0x80001000, 0, &regs), 0) << "stw";
	EXPECT_EQ(regs.nip, (unsigned long)text);
	EXPECT_EQ(regs.gpr[5], 0x5555u);
	EXPECT_EQ(run(x_form(24, 5, 6, 7), 0x80001000, 0, &regs), 0) << "slw";
	EXPECT_EQ(run(d_form(32, 5, 6, 8), 0xc0000000, 0, &regs), 0) << "outside the window";
	EXPECT_EQ(run(d_form(32, 5, 6, 8), 0x80001000, 0x10000000, &regs), 0) << "guest state";

	// The processor's machine-check routine hands read-data bus errors over.
	run(d_form(32, 5, 6, 8), 0x80001000, 0, &regs);
	regs.nip = (unsigned long)text;
	host_sprs[SPRN_MCSR] = 0x00000008;
	EXPECT_EQ(machine_check_e500(&regs), 1);
	EXPECT_EQ(regs.gpr[5], 0xffffffffu);
	host_sprs[SPRN_MCSR] = 0x00000004; // a write error is not a failed load
	regs.nip = (unsigned long)text;
	EXPECT_EQ(machine_check_e500(&regs), 0);
	EXPECT_EQ(regs.nip, (unsigned long)text);
	host_sprs[SPRN_MCSR] = 0;
}

TEST_F(FslPci, primary_bridge_choice)
{
	// The QEMU tree: no ISA node, "pci0" is the alias of the bridge.
	tree();
	fsl_pci_assign_primary();
	EXPECT_EQ(fsl_pci_primary, of_find_node_by_path(pci_path));

	// A disabled bridge is never primary, and nothing else matches.
	restart();
	tree([](void *fdt) { fdt_setprop_string(fdt, fdt_node(fdt, pci_path), "status", "disabled"); });
	fsl_pci_assign_primary();
	EXPECT_EQ(fsl_pci_primary, nullptr);
}

} // namespace
