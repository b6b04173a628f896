// The architecture's PCI code: bridge records and their domains, windows
// from "ranges", the start-up scan with its bus numbers, resource claims
// and assignment, legacy ports, the device-tree scan and the
// configuration-base system call.
#include "arch/pci_test.h"

#include <map>

#include "../../drivers/pci/pci.h"

#include <zelvo/fs.h>
#include <zelvo/io.h>
#include <zelvo/sysfs.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <arch/syscall.h>

using namespace pcitest;

namespace {

// Space codes from the top cell of a device-tree PCI address: 32-bit memory and I/O. OR-ing
// 0x40000000 into MEM marks a range prefetchable.
constexpr u32 MEM = 0x02000000, IO = 0x01000000;

using PciCommon = PciHost;

// Each call makes a new controller record, even for a path used before, and takes a domain number
// for it. A missing node fails the test without stopping it, so the null pointer still goes on to
// the allocation.
struct pci_controller *bridge_for(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	return pcibios_alloc_controller(np);
}

TEST_F(PciCommon, domains_from_the_tree)
{
	tree([](void *fdt) {
		for (auto [name, lo] : {std::pair{"pcia", 0xffe00000u}, {"pcib", 0xffe09000u}, {"pcic", 0xffe0a000u}}) {
			int off = fdt_add_subnode(fdt, 0, name);
			// The low 16 bits of the second cell match the domain a bridge gets by itself: 0x0000
			// for pcia, 0x9000 for pcib. For pcic they are 0xa000, which goes unused because its
			// property asks for a fixed number.
			u32 reg[] = {cpu_to_be32(0xf), cpu_to_be32(lo), 0, cpu_to_be32(0x1000)};
			fdt_setprop(fdt, off, "reg", reg, sizeof(reg));
		}
		// A fixed domain already taken: the lowest free one instead.
		fdt_setprop_u32(fdt, fdt_path_offset(fdt, "/pcic"), "zelvo,pci-domain", 0x9000);
	});
	// The result rests on the order of these three calls: pcib must hold 0x9000 before pcic asks
	// for it, and pcia must hold 0 so that the lowest free number is 1.
	struct pci_controller *a = bridge_for("/pcia"), *b = bridge_for("/pcib"), *c = bridge_for("/pcic");
	EXPECT_EQ(a->domain_number, 0);
	EXPECT_EQ(b->domain_number, 0x9000);
	EXPECT_EQ(c->domain_number, 1);
	// The alias "pci0" numbers the QEMU bridge; a freed domain is free again.
	pcibios_free_controller(a);
	// Domains 1 and 0x9000 are still held, so once this bridge has taken 0 the next record for
	// /pcia gets 2.
	EXPECT_EQ(bridge_for(pci_path)->domain_number, 0);
	EXPECT_EQ(bridge_for("/pcia")->domain_number, 2) << "its own number 0 is taken now";
}

TEST_F(PciCommon, ranges_become_the_bridge_windows)
{
	tree([](void *fdt) {
		// Each row is space, PCI address, CPU address and size. Rows three and four are contiguous
		// on both sides (0x80000000 + 0x10000000 = 0x90000000, 0xc0000000 + 0x10000000 =
		// 0xd0000000) but differ in the prefetch bit, so they must stay two windows. Row five
		// starts at PCI address 0 and so doubles as ISA memory.
		set_ranges(fdt, pci_path,
			   {{IO, 0x0, 0xe2000000, 0x02000000},
			    {IO, 0x0, 0xe4000000, 0x00010000},
			    {MEM, 0x80000000, 0xc0000000, 0x10000000},
			    {MEM | 0x40000000, 0x90000000, 0xd0000000, 0x08000000},
			    {MEM, 0x00000000, 0xd8000000, 0x01000000},
			    {MEM, 0xa0000000, 0xa0000000, 0x01000000}});
	});
	struct pci_controller *h = bridge_for(pci_path);
	// The last argument makes this the primary bridge, which is why the global isa_io_base and
	// isa_mem_base are expected to follow its windows.
	pci_process_bridge_OF_ranges(h, h->device_tree_node, 1);
	EXPECT_TRUE(log_has("PCI host bridge /pci@e0008000 (primary) ranges:"));
	// The log shows the range as the tree gives it, all 32 MiB; the cap applies to the recorded
	// window.
	EXPECT_TRUE(log_has("  IO 0x00000000e2000000..0x00000000e3ffffff -> 0x0000000000000000"));
	EXPECT_TRUE(log_has(" MEM 0x00000000d0000000..0x00000000d7ffffff -> 0x0000000090000000 Prefetch"));
	EXPECT_EQ(log_count(" \\--> Skipped (too many) !"), 2u) << "the second I/O and the fourth memory range";

	// 32 MiB of I/O space is recorded as 16 MiB.
	EXPECT_EQ(h->io_resource.start, 0u);
	EXPECT_EQ(h->io_resource.end, 0x00ffffffu);
	EXPECT_EQ(h->io_window_size, 0x01000000u);
	EXPECT_EQ(h->io_window_phys, 0xe2000000u);
	EXPECT_EQ((unsigned long)h->io_window_virt, isa_io_base) << "primary: the legacy ports";
	EXPECT_EQ(h->mem_resources[0].start, 0xc0000000u);
	// The offset is the CPU address less the PCI address: 0xc0000000 - 0x80000000 = 0x40000000.
	EXPECT_EQ(h->mem_offset[0], 0x40000000u);
	EXPECT_EQ(h->mem_resources[1].flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_PREFETCH));
	EXPECT_EQ(h->isa_memory_phys, 0xd8000000u);
	EXPECT_EQ(isa_mem_base, 0xd8000000u);
	EXPECT_STREQ(h->mem_resources[2].name, "pci@e0008000");
	iounmap(h->io_window_virt);
}

// A made-up topology behind each bridge: functions by devfn, and for a
// bridge the functions behind it, found by the secondary bus number the
// scan wrote to it.
struct topo_node {
	pci_function_model f;
	std::map<unsigned int, topo_node> behind;
};
// Holds pointers to maps on the tests' stacks, so a test that fills it clears it at its end. A
// controller must be entered before its first configuration access: topo_function dereferences the
// entry without a check.
std::map<struct pci_controller *, std::map<unsigned int, topo_node> *> topologies;

// With root set, level is the searched bus itself and devfn is looked up directly. Otherwise the
// bridges on level are searched depth first: one whose secondary number equals bus supplies the
// level, any other is descended into. A root bus needs the flag because no bridge register holds
// its number. The result points into the map, so writes through it last.
pci_function_model *topo_find(std::map<unsigned int, topo_node> &level, unsigned int bus, unsigned int devfn,
			      bool root)
{
	if (root) {
		auto it = level.find(devfn);
		return it == level.end() ? nullptr : &it->second.f;
	}
	for (auto &[fn, node] : level) {
		// The whole header-type byte is compared, so a bridge in a topology must have type 1
		// without the multifunction bit.
		if (node.f.get8(0x0e) != 1)
			continue;
		if (node.f.get8(PCI_SECONDARY_BUS) == bus)
			return topo_find(node.behind, bus, devfn, true);
		if (pci_function_model *f = topo_find(node.behind, bus, devfn, false))
			return f;
	}
	return nullptr;
}

pci_function_model *topo_function(struct pci_bus *bus, unsigned int devfn)
{
	struct pci_controller *h = pci_bus_to_host(bus);
	// The first bus number is read afresh on each access because the scan can renumber the
	// controller's root bus.
	return topo_find(*topologies[h], bus->number, devfn, bus->number == h->first_bus_number);
}

int topo_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	pci_function_model *f = topo_function(bus, devfn);
	// An empty slot reads as all ones, as on a real bus, and the scan takes that as no device.
	if (!f) {
		*val = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	*val = size == 1 ? f->get8(where) : size == 2 ? f->get16(where) : f->get32(where);
	return 0;
}

int topo_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	pci_function_model *f = topo_function(bus, devfn);
	if (!f)
		return PCIBIOS_DEVICE_NOT_FOUND;
	// The write lands in the topology itself. That is how a secondary bus number set by the scan
	// makes the functions behind the bridge reachable for later reads.
	f->write(where, size, val);
	return 0;
}

struct pci_ops topo_ops = {.read = topo_read, .write = topo_write};

// Class 0x060400 is a PCI-to-PCI bridge, and header type 1 gives it the bus number registers that
// topo_find follows.
topo_node bridge_node(std::map<unsigned int, topo_node> behind)
{
	return {pci_function_model(0x1234, 0x0001, 0x060400, 1), std::move(behind)};
}

topo_node endpoint_node() { return {pci_function_model(0x1234, 0x0002, 0x020000, 0), {}}; }

TEST_F(PciCommon, bus_numbers_are_given_afresh)
{
	tree([](void *fdt) {
		for (const char *name : {"pcia", "pcib", "pcic"})
			fdt_add_subnode(fdt, 0, name);
	});
	// Scans that end at buses 2, 4 and 5: two bridges deep, one, none.
	std::map<unsigned int, topo_node> t[3] = {
		{{0, bridge_node({{0, bridge_node({{0, endpoint_node()}})}})}},
		{{0, bridge_node({{0, endpoint_node()}})}},
		{{8, endpoint_node()}},
	};
	const char *paths[] = {"/pcia", "/pcib", "/pcic"};
	struct pci_controller *h[3];
	// Operations and topology must be in place before pcibios_init, which scans through them. In
	// the first topology the root is bus 0, the outer bridge leads to bus 1 and the inner one to
	// bus 2, where the endpoint sits.
	for (int i = 0; i < 3; i++) {
		h[i] = bridge_for(paths[i]);
		h[i]->ops = &topo_ops;
		topologies[h[i]] = &t[i];
	}
	// Has to be set before the scan. Each controller then starts one past the last bus of the one
	// before it: 0 to 2, 3 to 4, and 5 alone.
	pci_add_flags(PCI_REASSIGN_ALL_BUS);
	EXPECT_EQ(pcibios_init(), 0);
	EXPECT_TRUE(log_has("PCI: Probing PCI hardware"));
	int first[3], last[3];
	for (int i = 0; i < 3; i++) {
		first[i] = h[i]->first_bus_number;
		last[i] = h[i]->last_bus_number;
	}
	EXPECT_EQ(std::vector<int>(first, first + 3), (std::vector<int>{0, 3, 5}));
	EXPECT_EQ(std::vector<int>(last, last + 3), (std::vector<int>{2, 4, 5}));
	// The bridges were programmed with what they were given.
	EXPECT_EQ(t[0][0].f.get32(PCI_PRIMARY_BUS) & 0xffffff, 0x020100u);
	// From the low byte up the register holds the primary, secondary and subordinate bus: 0x040403
	// is 3, 4, 4, and 0x020100 above is 0, 1, 2. The mask drops the latency timer in the top byte.
	EXPECT_EQ(t[1][0].f.get32(PCI_PRIMARY_BUS) & 0xffffff, 0x040403u);
	ASSERT_NE(pci_find_bus(h[0]->domain_number, 2), nullptr);
	struct pci_dev *d = pci_get_slot(pci_find_bus(h[0]->domain_number, 2), 0);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->device, 0x0002);
	pci_dev_put(d);

	// What user space learns of the bridge of a bus.
	struct pt_regs regs = {};
	// System call arguments start at gpr[3]: first what is asked for, then the bus number.
	// Question 0 on bus 4 gives 3, the first bus of the bridge that owns bus 4, not the bus asked
	// about.
	regs.gpr[3] = 0;
	regs.gpr[4] = 4;
	EXPECT_EQ(syscall_table[200], sys_pciconfig_iobase);
	EXPECT_EQ(sys_pciconfig_iobase(&regs), 3);
	regs.gpr[3] = 5;
	EXPECT_EQ(sys_pciconfig_iobase(&regs), -EOPNOTSUPP);
	regs.gpr[3] = 0;
	regs.gpr[4] = 200;
	EXPECT_EQ(sys_pciconfig_iobase(&regs), -ENODEV);
	topologies.clear();
}

// The QEMU board's bridge over the controller model, scanned as start-up
// does: the host bridge's own header is hidden, and the device in slot
// 0x11 gets its registers inside the bridge's windows.
TEST_F(PciCommon, scan_assigns_bars_inside_the_windows)
{
	controller(brr1_v2_4, false);
	// The function must be in the model before pcibios_init scans it. The reference is kept so
	// that the registers can be compared with the resources afterwards: BAR 0 is 128 KiB of
	// memory, BAR 1 is 64 bytes of I/O.
	pci_function_model &nic = model->functions[{0, PCI_DEVFN(0x11, 0)}] =
		pci_function_model(0x8086, 0x100e, 0x020000, 0);
	nic.set_bar(0, 0x20000);
	nic.set_bar(1, 0x40, true);
	nic.put8(PCI_INTERRUPT_PIN, 1);
	ASSERT_EQ(add_bridge(), 0);
	// The I/O window is not reachable on the host: ports are numbers here.
	EXPECT_EQ(pcibios_init(), 0);

	struct pci_dev *host = pci_get_slot(hose()->bus, 0);
	ASSERT_NE(host, nullptr);
	// The shift drops the programming interface byte, leaving the base class and subclass that the
	// constant holds.
	EXPECT_EQ(host->class_code >> 8, (unsigned int)PCI_CLASS_PROCESSOR_POWERPC);
	EXPECT_EQ(host->resource[0].flags, 0u) << "the host's register BAR is not the core's";
	pci_dev_put(host);

	struct pci_dev *dev = pci_get_device(0x8086, 0x100e, nullptr);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->devfn, (unsigned int)PCI_DEVFN(0x11, 0));
	EXPECT_STREQ(pci_name(dev), "0000:00:11.0");
	struct resource *mem = &dev->resource[0], *io = &dev->resource[1];
	EXPECT_EQ(resource_size(mem), 0x20000u);
	EXPECT_GE(mem->start, 0xc0000000u);
	EXPECT_LE(mem->end, 0xdfffffffu);
	// The parent shows that the resource was really claimed in the window's tree, which the
	// address bounds alone would not.
	EXPECT_EQ(mem->parent, &hose()->mem_resources[0]);
	EXPECT_EQ(nic.get32(PCI_BASE_ADDRESS_0), (u32)mem->start) << "bus address = CPU address here";
	EXPECT_EQ(io->flags & IORESOURCE_IO, (unsigned long)IORESOURCE_IO);
	EXPECT_EQ(io->parent, &hose()->io_resource);
	// The window need not start at port 0 in the kernel's numbering, so the distance from its
	// start is what counts.
	EXPECT_GE(io->start - hose()->io_resource.start, 0x1000u) << "above the legacy ports";
	// The two low bits of an I/O BAR are type bits, not address. Taking off the bridge's offset
	// turns the kernel's port number back into the one on the bus.
	EXPECT_EQ(nic.get32(PCI_BASE_ADDRESS_0 + 4) & ~3u, (u32)(io->start - pcibios_io_space_offset(hose())));
	pci_dev_put(dev);
}

TEST_F(PciCommon, io_alignment_and_legacy_ports)
{
	static u8 ports[0x10000];
	struct pci_controller h = {};
	// Ordinary memory plays the I/O window. With isa_io_base at the same address, port N is simply
	// ports[N].
	h.io_window_virt = ports;
	isa_io_base = (unsigned long)ports;
	h.io_resource = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
	struct pci_bus bus = {};
	bus.sysdata = &h;
	struct pci_dev dev = {};
	dev.bus = &bus;

	// Ports whose bits 8..9 are set alias ISA ports: the next 1 KiB.
	struct resource r = {0x1100, 0x11ff, "bar", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
	// 0x1100 & 0x300 is 0x100, so the start is rounded up: (0x1100 + 0x3ff) & ~0x3ff = 0x1400. For
	// 0x1000 the masked bits are zero and it stays.
	EXPECT_EQ(pcibios_align_resource(&dev, &r, 0x100, 0x100), 0x1400u);
	r.start = 0x1000;
	EXPECT_EQ(pcibios_align_resource(&dev, &r, 0x100, 0x100), 0x1000u);
	r.start = 0x1100;
	r.flags = IORESOURCE_MEM;
	EXPECT_EQ(pcibios_align_resource(&dev, &r, 0x100, 0x100), 0x1100u) << "memory is not moved";

	u32 v = 0;
	EXPECT_EQ(pci_legacy_write(&bus, 0x10, 0x1234, 2), 2);
	EXPECT_EQ(pci_legacy_read(&bus, 0x10, &v, 2), 2);
	EXPECT_EQ(v, 0x1234u);
	// A port must be a multiple of the access size, and the size must be 1, 2 or 4.
	EXPECT_EQ(pci_legacy_read(&bus, 0x11, &v, 2), -EINVAL);
	EXPECT_EQ(pci_legacy_read(&bus, 0x12, &v, 4), -EINVAL);
	EXPECT_EQ(pci_legacy_read(&bus, 0x10, &v, 3), -EINVAL);
	// This port is also odd, so the error shows that the window is checked before the alignment.
	EXPECT_EQ(pci_legacy_read(&bus, 0xffff, &v, 2), -ENXIO) << "past the window";
	// A one-byte value is expected in the top byte of the word, where a big-endian caller's
	// one-byte buffer would put it.
	EXPECT_EQ(pci_legacy_write(&bus, 0x20, 0xab000000, 1), 1);
	EXPECT_EQ(ports[0x20], 0xab) << "the value's most significant byte";
	h.io_window_virt = nullptr;
	EXPECT_EQ(pci_legacy_read(&bus, 0x10, &v, 1), -ENXIO);
}

// A bus's "legacy_io" file goes through the legacy port access: a byte
// written lands on the port as written, and a word comes back as written.
TEST_F(PciCommon, the_legacy_io_file_reaches_the_ports)
{
	tree([](void *fdt) { fdt_add_subnode(fdt, 0, "pcia"); });
	std::map<unsigned int, topo_node> t = {{0, endpoint_node()}};
	struct pci_controller *h = bridge_for("/pcia");
	h->ops = &topo_ops;
	topologies[h] = &t;
	// This creates h->bus, which the files below hang on. The node has no "ranges", so the window
	// is filled in by hand after the scan.
	EXPECT_EQ(pcibios_init(), 0);
	static u8 ports[0x10000];
	memset(ports, 0, sizeof(ports));
	h->io_window_virt = ports;
	isa_io_base = (unsigned long)ports;
	h->io_resource = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
	// A global switch, so its old value is put back for the tests that follow.
	bool was_ready = pci_sysfs_ready;
	pci_sysfs_ready = true;
	create_bus_legacy_files(h->bus);
	struct bin_attribute *a = h->bus->legacy_io;
	ASSERT_NE(a, nullptr);
	struct kobject *k = &h->bus->dev.kobj;
	struct file f = {};
	char buf[4] = {0x5a};
	// The file offset is the port number and the count is the access width.
	EXPECT_EQ(a->write(&f, k, a, buf, 0x20, 1), 1);
	EXPECT_EQ(ports[0x20], 0x5a);
	buf[0] = 0;
	EXPECT_EQ(a->read(&f, k, a, buf, 0x20, 1), 1);
	EXPECT_EQ((u8)buf[0], 0x5a);
	u16 w = 0x1234;
	memcpy(buf, &w, 2);
	// The round trip holds whichever byte order the port uses; it shows that read undoes exactly
	// what write did.
	EXPECT_EQ(a->write(&f, k, a, buf, 0x30, 2), 2);
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(a->read(&f, k, a, buf, 0x30, 2), 2);
	memcpy(&w, buf, 2);
	EXPECT_EQ(w, 0x1234);
	remove_bus_legacy_files(h->bus);
	pci_sysfs_ready = was_ready;
	h->io_window_virt = nullptr;
	topologies.clear();
}

TEST_F(PciCommon, devices_from_tree_nodes)
{
	tree([](void *fdt) {
		int off = fdt_add_subnode(fdt, fdt_node(fdt, pci_path), "ethernet@3");
		// Bits 8 to 15 of the first cell are the devfn: 0x1800 gives 0x18, slot 3 function 0.
		u32 reg[] = {cpu_to_be32(0x1800), 0, 0, 0, 0};
		// Five cells an entry: three of address, two of size. The low byte of the first is the
		// configuration register, so 0x18 is BAR (0x18 - 0x10) / 4 = 2, while 0x2c is no BAR and
		// its entry is passed over with a message.
		u32 addrs[] = {cpu_to_be32(0x02001818), 0, cpu_to_be32(0xc0100000), 0, cpu_to_be32(0x1000),
			       cpu_to_be32(0x0200182c), 0, cpu_to_be32(0xc0200000), 0, cpu_to_be32(0x1000)};
		fdt_setprop(fdt, off, "reg", reg, sizeof(reg));
		fdt_setprop(fdt, off, "assigned-addresses", addrs, sizeof(addrs));
		fdt_setprop_u32(fdt, off, "vendor-id", 0x1957);
		fdt_setprop_u32(fdt, off, "device-id", 0x0070);
		fdt_setprop_u32(fdt, off, "class-code", 0x020000);
	});
	struct pci_controller *h = bridge_for(pci_path);
	pci_process_bridge_OF_ranges(h, h->device_tree_node, 0);
	LIST_HEAD(windows);
	pci_add_resource_offset(&windows, &h->mem_resources[0], h->mem_offset[0]);
	struct pci_bus *bus = pci_create_root_bus(nullptr, 0, &null_pci_ops, h, &windows);
	ASSERT_NE(bus, nullptr);

	of_scan_bus(h->device_tree_node, bus);
	struct pci_dev *dev = pci_get_slot(bus, 0x18);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->vendor, 0x1957);
	// The node has no property for the subsystem vendor, so the field falls back to 0.
	EXPECT_EQ(dev->subsystem_vendor, 0);
	EXPECT_EQ(dev->class_code, 0x020000u);
	EXPECT_EQ(dev->hdr_type, PCI_HEADER_TYPE_NORMAL);
	EXPECT_EQ(dev->resource[2].start, 0xc0100000u) << "register 0x18 is BAR 2";
	EXPECT_EQ(dev->resource[2].end, 0xc0100fffu);
	EXPECT_EQ(dev->resource[2].flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_SIZEALIGN));
	EXPECT_TRUE(log_has("PCI: bad cfg reg num 0x2c")) << log_text();
	pci_dev_put(dev);
	iounmap(h->io_window_virt);

	// Register 0x30 is the expansion ROM in a normal header, which adds 0x4000 to the memory
	// flags. In a bridge's header it is not a ROM address, so the same cell gives plain memory
	// flags. Space code 0 is configuration space and yields no flags.
	struct {
		u32 addr0;
		int bridge;
		unsigned int flags;
	} flags_rows[] = {
		{0x01000010, 0, 0x40101},   {0x02000010, 0, 0x40200}, {0x43000014, 0, 0x14220c},
		{0x02000030, 0, 0x44200},   {0x02000030, 1, 0x40200}, {0x00000010, 0, 0},
	};
	for (auto r : flags_rows)
		EXPECT_EQ(pci_parse_of_flags(r.addr0, r.bridge), r.flags) << std::hex << r.addr0;
}

} // namespace
