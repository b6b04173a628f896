// The architecture's side of PCI: the list of host bridges and their
// domain numbers, the bridges' windows from the device tree's "ranges",
// the scan of each bridge's root bus, the claim of what firmware assigned
// before the core assigns the rest, legacy interrupts and ports, and the
// hooks the PCI core calls.
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/find.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/irq.h>
#include <zelvo/irqdomain.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/pci.h>
#include <zelvo/mm.h>
#include <arch/pgtable.h>
#include <zelvo/pgtable.h>
#include <zelvo/sched.h>
#include <zelvo/logic_pio.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/syscalls.h>
#include <arch/machdep.h>
#include <arch/pci-bridge.h>
#include <arch/ptrace.h>

// Keeps the list of PCI host bridges and turns their firmware description into buses, windows and
// claimed resources. pcibios_alloc_controller() numbers and lists a bridge, and
// pci_process_bridge_OF_ranges() must fill its windows before pcibios_init() scans it, since the
// scan shifts I/O addresses into port space. The survey then claims what firmware set up, from the
// root down, before the core assigns the rest. hose_spinlock guards changes to the list and the
// domain numbers, while the interrupt records have their own mutex. Much of the remaining code
// answers the core and user space by translating between bus, port and CPU addresses.
LIST_HEAD(hose_list);
static DEFINE_SPINLOCK(hose_spinlock);
#define MAX_PHBS 0x10000
// One bit for each domain number in use, changed under hose_spinlock. get_phb_number() sets a bit
// and pcibios_free_controller() clears it, so a freed number can be given out again.
static unsigned long phb_bitmap[MAX_PHBS / BITS_PER_LONG];
resource_size_t pci_dram_offset;
int pcibios_assign_bus_offset = 1;

static int null_read_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val)
{
	return PCIBIOS_DEVICE_NOT_FOUND;
}

static int null_write_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 val)
{
	return PCIBIOS_DEVICE_NOT_FOUND;
}

// fake_pci_bus() uses these when it has no controller, so an early access fails with an error code
// instead of going through a null pointer.
struct pci_ops null_pci_ops = {.read = null_read_config, .write = null_write_config};

/* Bridges and domains. */

static int get_phb_number(struct device_node *dn)
{
	// phb_id stays -1 when no source gives a number, which sends the bridge straight to the search
	// for a free one. The caller holds hose_spinlock, so the non-atomic bitmap operations below
	// are enough.
	int ret, phb_id = -1;
	u64 prop;

	// The tree's fixed domain, the firmware's bridge id, the "pci"
	// alias, then the bridge's address: whichever is given first.
	ret = of_get_pci_domain_nr(dn);
	if (ret >= 0) {
		prop = (u64)ret;
		ret = 0;
	}
	if (ret)
		ret = of_property_read_u64(dn, "ibm,opal-phbid", &prop);
	if (ret) {
		ret = of_alias_get_id(dn, "pci");
		if (ret >= 0) {
			prop = (u64)ret;
			ret = 0;
		}
	}
	if (ret) {
		u32 prop_32;
		ret = of_property_read_u32_index(dn, "reg", 1, &prop_32);
		prop = prop_32;
	}
	// Just the low 16 bits are kept: a second reg cell of 0xfe0a8000 asks for domain 0x8000. Two
	// bridges can thus ask for the same number.
	if (!ret)
		phb_id = (int)(prop & (MAX_PHBS - 1));
	// The first bridge to ask gets the number; a later one finds the bit set and falls through to
	// the lowest free number.
	if (phb_id >= 0 && !__test_and_set_bit((unsigned long)phb_id, phb_bitmap))
		return phb_id;

	phb_id = (int)find_first_zero_bit(phb_bitmap, MAX_PHBS);
	BUG_ON(phb_id >= MAX_PHBS);
	__set_bit((unsigned long)phb_id, phb_bitmap);
	return phb_id;
}

struct pci_controller *pcibios_alloc_controller(struct device_node *dev)
{
	struct pci_controller *phb = (struct pci_controller *)kzalloc(sizeof(*phb), GFP_KERNEL);
	unsigned long flags;

	if (!phb)
		return nullptr;
	spin_lock_irqsave(&hose_spinlock, flags);
	phb->domain_number = get_phb_number(dev);
	list_add_tail(&phb->list_node, &hose_list);
	spin_unlock_irqrestore(&hose_spinlock, flags);
	phb->device_tree_node = dev;
	// Records that the memory came from kzalloc(), which lets pcibios_free_controller() hand it to
	// kfree().
	phb->is_dynamic = 1;
	return phb;
}

// Gives back the domain number and unlinks the bridge under one hold of the lock, so a new bridge
// cannot take the number while this one is still listed.
void pcibios_free_controller(struct pci_controller *phb)
{
	unsigned long flags;

	spin_lock_irqsave(&hose_spinlock, flags);
	if (phb->domain_number < MAX_PHBS)
		__clear_bit((unsigned long)phb->domain_number, phb_bitmap);
	list_del(&phb->list_node);
	spin_unlock_irqrestore(&hose_spinlock, flags);
	if (phb->is_dynamic)
		kfree(phb);
}

void pcibios_free_controller_deferred(struct pci_host_bridge *bridge)
{
	struct pci_controller *phb = (struct pci_controller *)bridge->release_data;

	pcibios_free_controller(phb);
}

// Port numbers are offsets from isa_io_base, so this is the port that matches the start of the
// bridge's mapping: 0 for the primary bridge, 0x1000000 for a window mapped 16 MiB above it.
resource_size_t pcibios_io_space_offset(struct pci_controller *hose)
{
	return (resource_size_t)((unsigned long)hose->io_window_virt - isa_io_base);
}

unsigned long pci_address_to_pio(phys_addr_t address)
{
	struct pci_controller *hose;
	unsigned long ret = ~0UL;
	unsigned long flags;

	spin_lock_irqsave(&hose_spinlock, flags);
	list_for_each_entry(hose, &hose_list, list_node) {
		resource_size_t size = resource_size(&hose->io_resource);
		// With io_window_phys at 0xe8000000 and a 64 KiB window, CPU address 0xe80003f8 on the
		// primary bridge gives port 0x3f8.
		if (address >= hose->io_window_phys && address < hose->io_window_phys + size) {
			unsigned long base = (unsigned long)hose->io_window_virt - isa_io_base;
			ret = base + (unsigned long)(address - hose->io_window_phys);
			break;
		}
	}
	spin_unlock_irqrestore(&hose_spinlock, flags);
	// Windows the address code registered for bridges it mapped itself.
	return ret != ~0UL ? ret : logic_pio_cpu_port(address);
}

// Nothing new is mapped: the window was mapped when the bridge's ranges were read, so len plays no
// part and the port just becomes an address above isa_io_base.
void *ioport_map(unsigned long port, unsigned int len) { return (void *)(isa_io_base + port); }

int pcibios_vaddr_is_ioport(void *address)
{
	struct pci_controller *hose;
	int ret = 0;
	unsigned long flags;

	spin_lock_irqsave(&hose_spinlock, flags);
	list_for_each_entry(hose, &hose_list, list_node) {
		resource_size_t size = resource_size(&hose->io_resource);
		if ((u8 *)address >= (u8 *)hose->io_window_virt && (u8 *)address < (u8 *)hose->io_window_virt + size) {
			ret = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&hose_spinlock, flags);
	return ret;
}

// Works for a device at any depth: the outer loop climbs to the parent whenever no bridge owns the
// node, so the nearest bridge above wins. A null node, or a climb past the root, gives null.
struct pci_controller *pci_find_hose_for_OF_device(struct device_node *node)
{
	for (; node; node = node->parent) {
		struct pci_controller *hose;
		list_for_each_entry(hose, &hose_list, list_node) {
			if (hose->device_tree_node == node)
				return hose;
		}
	}
	return nullptr;
}

/* The bridge's windows from "ranges". */

// The I/O space a bridge decodes is at most 16 MiB.
#define PCI_IO_WINDOW_MAX 0x01000000

// Must run before pcibios_scan_phb(). One I/O range and up to three memory ranges are taken, in
// the order of the tree; further ones are logged and skipped.
void pci_process_bridge_OF_ranges(struct pci_controller *hose, struct device_node *dev, int primary)
{
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	int memno = 0;
	bool io_seen = false;
	struct resource *res;

	pr_info("PCI host bridge %pOF %s ranges:\n", dev, primary ? "(primary)" : "");
	if (of_pci_range_parser_init(&parser, dev))
		return;
	for_each_of_pci_range(&parser, &range) {
		if (range.cpu_addr == OF_BAD_ADDR || range.size == 0)
			continue;
		res = nullptr;
		switch (range.flags & IORESOURCE_TYPE_BITS) {
		case IORESOURCE_IO:
			pr_info("  IO 0x%016llx..0x%016llx -> 0x%016llx\n", range.cpu_addr,
				range.cpu_addr + range.size - 1, range.pci_addr);
			if (io_seen) {
				pr_info(" \\--> Skipped (too many) !\n");
				continue;
			}
			io_seen = true;
			if (range.size > PCI_IO_WINDOW_MAX)
				range.size = PCI_IO_WINDOW_MAX;
			hose->io_window_virt = ioremap((phys_addr_t)range.cpu_addr, (unsigned long)range.size);
			// The primary bridge's mapping becomes the base of port numbers, so it has to be in
			// place before pcibios_io_space_offset() is asked about a bridge.
			if (primary)
				isa_io_base = (unsigned long)hose->io_window_virt;
			hose->io_window_size = (resource_size_t)(range.pci_addr + range.size);
			// The CPU address that bus port 0 would have: a window at CPU 0xe8001000 for bus
			// address 0x1000 gives 0xe8000000.
			hose->io_window_phys = (resource_size_t)(range.cpu_addr - range.pci_addr);
			res = &hose->io_resource;
			// The I/O resource is stored in bus addresses for now, since its start and end are
			// computed from cpu_addr below; pcibios_scan_phb() adds the port offset later.
			range.cpu_addr = range.pci_addr;
			break;
		case IORESOURCE_MEM:
			pr_info(" MEM 0x%016llx..0x%016llx -> 0x%016llx %s\n", range.cpu_addr,
				range.cpu_addr + range.size - 1, range.pci_addr,
				(range.flags & IORESOURCE_PREFETCH) ? "Prefetch" : "");
			if (memno >= 3) {
				pr_info(" \\--> Skipped (too many) !\n");
				continue;
			}
			// The range at PCI address 0 is the legacy ISA memory.
			if (range.pci_addr == 0) {
				// The primary bridge takes isa_mem_base whatever its place in the order; another
				// bridge takes it just while it is still 0.
				if (primary || isa_mem_base == 0)
					isa_mem_base = (unsigned long)range.cpu_addr;
				hose->isa_memory_phys = (resource_size_t)range.cpu_addr;
				hose->isa_memory_size = (resource_size_t)range.size;
			}
			// CPU address minus bus address, kept under the same index as the window. CPU
			// 0xc0000000 for bus 0x80000000 gives 0x40000000, and subtracting that from a CPU
			// address yields the bus address.
			hose->mem_offset[memno] = (resource_size_t)(range.cpu_addr - range.pci_addr);
			res = &hose->mem_resources[memno++];
			break;
		}
		if (res) {
			res->name = dev->full_name;
			res->flags = range.flags;
			res->start = (resource_size_t)range.cpu_addr;
			res->end = (resource_size_t)(range.cpu_addr + range.size - 1);
			res->parent = res->child = res->sibling = nullptr;
		}
	}
}

/* Root buses. */

void pcibios_scan_phb(struct pci_controller *hose)
{
	LIST_HEAD(resources);
	struct device_node *node = hose->device_tree_node;
	resource_size_t io_offset = pcibios_io_space_offset(hose);

	// From here on the I/O window holds port numbers.
	hose->io_resource.start += io_offset;
	hose->io_resource.end += io_offset;
	// Empty windows have flags 0 and are left out. The offset passed along lets the core turn
	// ports back into bus addresses.
	if (hose->io_resource.flags)
		pci_add_resource_offset(&resources, &hose->io_resource, io_offset);
	for (int i = 0; i < 3; i++) {
		if (hose->mem_resources[i].flags)
			pci_add_resource_offset(&resources, &hose->mem_resources[i], hose->mem_offset[i]);
	}
	hose->bus_range.start = hose->first_bus_number;
	hose->bus_range.end = hose->last_bus_number;
	hose->bus_range.flags = IORESOURCE_BUS;
	pci_add_resource(&resources, &hose->bus_range);

	struct pci_bus *bus = pci_create_root_bus(hose->parent, hose->first_bus_number, hose->ops, hose, &resources);
	// hose->bus is not set on this path, and pcibios_init() tests it before adding devices.
	if (!bus) {
		pr_err("Failed to create bus for PCI domain %04x\n", hose->domain_number);
		pci_free_resource_list(&resources);
		return;
	}
	hose->bus = bus;

	int mode = PCI_PROBE_NORMAL;
	if (node && hose->controller_ops.probe_mode)
		mode = hose->controller_ops.probe_mode(bus);
	if (mode == PCI_PROBE_DEVTREE) {
		of_scan_bus(node, bus);
	} else {
		// The highest bus number is unknown until the scan ends, so the range is opened to 255 for
		// child buses to draw from and then cut to the last one found.
		pci_bus_update_busn_res_end(bus, 255);
		hose->last_bus_number = (int)pci_scan_child_bus(bus);
		pci_bus_update_busn_res_end(bus, hose->last_bus_number);
	}
	if (ppc_md.pcibios_fixup_phb)
		ppc_md.pcibios_fixup_phb(hose);
	if (!pci_has_flag(PCI_PROBE_ONLY)) {
		struct pci_bus *child;
		list_for_each_entry(child, &bus->children, node)
			pcie_bus_configure_settings(child);
	}
}

/* The resource survey. */

// Moves every child of parent that res overlaps under res, when res holds
// them all whole: a window firmware placed over what was claimed first.
static int reparent_resources(struct resource *parent, struct resource *res)
{
	// firstpp is the link that points at the first overlapped child, and pp ends on the link after
	// the last one, so the run can be cut out without a special case for the head of the list.
	struct resource *p, **pp, **firstpp = nullptr;

	for (pp = &parent->child; (p = *pp) != nullptr; pp = &p->sibling) {
		if (p->end < res->start)
			continue;
		if (res->end < p->start)
			break;
		// A child that sticks out on either side cannot go under res. Nothing has been changed
		// yet, so the tree is still intact.
		if (p->start < res->start || p->end > res->end)
			return -1;
		if (!firstpp)
			firstpp = pp;
	}
	if (!firstpp)
		return -1;
	// res takes over the links before they are overwritten. Placing 0x1000-0x4fff over
	// 0x1000-0x1fff and 0x3000-0x3fff makes those two its children, while a child at 0x6000
	// becomes its next sibling.
	res->parent = parent;
	res->child = *firstpp;
	res->sibling = *pp;
	*firstpp = res;
	*pp = nullptr;
	for (p = res->child; p; p = p->sibling)
		p->parent = res;
	return 0;
}

// Claims this bus's windows before going down to the child buses, because a child window needs a
// parent that is already in the tree.
static void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
	struct pci_bus *b;
	struct resource *res, *pr;

	for (int i = 0; (res = pci_bus_resource_n(bus, i)) || i < PCI_BUS_NUM_RESOURCES; i++) {
		if (!res || !res->flags || res->start > res->end || res->parent)
			continue;
		// pcibios_fixup_bridge() marks windows this way when everything is to be reassigned. With
		// flags cleared, the old address is no longer claimed or offered as a window.
		if (res->flags & IORESOURCE_UNSET) {
			res->start = res->end = 0;
			res->flags = 0;
			continue;
		}
		if (!bus->parent) {
			pr = (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
		} else {
			pr = pci_find_parent_resource(bus->self, res);
			if (pr == res)
				continue;
		}
		// request_resource() fails when something already sits in the range; reparent_resources()
		// then tries to move it under this window, and the window is dropped if that fails too.
		if (!pr || (pr->flags & IORESOURCE_UNSET) ||
		    (request_resource(pr, res) && reparent_resources(pr, res))) {
			pr_warn("PCI: Cannot allocate resource region %d of PCI bridge %d, will remap\n", i, bus->number);
			res->start = res->end = 0;
			res->flags = 0;
		}
	}
	list_for_each_entry(b, &bus->children, node)
		pcibios_allocate_bus_resources(b);
}

static void alloc_resource(struct pci_dev *dev, int idx)
{
	struct resource *r = &dev->resource[idx];
	struct resource *pr = pci_find_parent_resource(dev, r);

	if (!pr || (pr->flags & IORESOURCE_UNSET) || request_resource(pr, r) < 0) {
		pr_warn("PCI: Cannot allocate resource region %d of device %s, will remap\n", idx, pci_name(dev));
		// The size survives the loss of the address: 0xc0100000-0xc0100fff becomes 0-0xfff, marked
		// unset so that the core can place it later.
		r->flags |= IORESOURCE_UNSET;
		r->end -= r->start;
		r->start = 0;
	}
}

// Pass 0 claims the BARs that are decoding now, pass 1 those switched off and the ROMs. Live
// addresses thus win a conflict, and the disabled resource is the one that moves.
static void pcibios_allocate_resources(int pass)
{
	struct pci_dev *dev = nullptr;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		u16 command;
		pci_read_config_word(dev, PCI_COMMAND, &command);
		for (int idx = 0; idx <= PCI_ROM_RESOURCE; idx++) {
			struct resource *r = &dev->resource[idx];
			if (r->parent || !r->flags || (r->flags & IORESOURCE_UNSET))
				continue;
			int disabled = (r->flags & IORESOURCE_IO) ? !(command & PCI_COMMAND_IO)
								  : !(command & PCI_COMMAND_MEMORY);
			// A ROM counts as disabled whatever the command register says, so it cannot take an
			// address from a live BAR.
			if (idx == PCI_ROM_RESOURCE)
				disabled = 1;
			if (pass == disabled)
				alloc_resource(dev, idx);
		}
		// The ROM switch-off below is done once, on pass 0, before pass 1 claims the ROMs.
		if (pass)
			continue;
		// A ROM firmware left decoding is switched off until a driver wants it.
		struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
		if (r->flags && dev->rom_base_reg) {
			u32 reg;
			pci_read_config_dword(dev, dev->rom_base_reg, &reg);
			if (reg & PCI_ROM_ADDRESS_ENABLE) {
				r->flags &= ~IORESOURCE_ROM_ENABLE;
				pci_write_config_dword(dev, dev->rom_base_reg, reg & ~(u32)PCI_ROM_ADDRESS_ENABLE);
			}
		}
	}
}

// Blocks the legacy ports and VGA memory inside the bridge's own windows, so that the assignment
// which follows cannot put a BAR there. A failed reservation frees its record and is not an error.
static void pcibios_reserve_legacy_regions(struct pci_bus *bus)
{
	struct pci_controller *hose = pci_bus_to_host(bus);
	resource_size_t offset;
	struct resource *res, *pres;

	if (hose->io_resource.flags) {
		offset = pcibios_io_space_offset(hose);
		res = (struct resource *)kzalloc(sizeof(*res), GFP_KERNEL);
		BUG_ON(!res);
		res->name = "Legacy IO";
		res->flags = IORESOURCE_IO;
		res->start = offset;
		res->end = offset + 0xfff;
		if (request_resource(&hose->io_resource, res)) {
			pr_debug("PCI %04x:%02x Cannot reserve Legacy IO %pR\n", pci_domain_nr(bus), bus->number, res);
			kfree(res);
		}
	}
	pres = nullptr;
	offset = 0;
	for (int i = 0; i < 3; i++) {
		pres = &hose->mem_resources[i];
		offset = hose->mem_offset[i];
		if (!(pres->flags & IORESOURCE_MEM))
			continue;
		// Compares in bus addresses; the window has to cover 0xa0000-0xbffff whole. If none does,
		// pres ends up null and no VGA range is reserved.
		if (pres->start - offset <= 0xa0000 && pres->end - offset >= 0xbffff)
			break;
		pres = nullptr;
	}
	if (!pres)
		return;
	res = (struct resource *)kzalloc(sizeof(*res), GFP_KERNEL);
	BUG_ON(!res);
	res->name = "Legacy VGA memory";
	res->flags = IORESOURCE_MEM;
	// Back to CPU addresses: an offset of 0xc0000000 gives 0xc00a0000-0xc00bffff.
	res->start = 0xa0000 + offset;
	res->end = 0xbffff + offset;
	if (request_resource(pres, res)) {
		pr_debug("PCI %04x:%02x Cannot reserve VGA memory %pR\n", pci_domain_nr(bus), bus->number, res);
		kfree(res);
	}
}

// The order matters: windows first, as BARs are claimed inside them, then live BARs, disabled
// BARs, the legacy ranges, and last the core's assignment, which must see what is already taken.
static void pcibios_resource_survey(void)
{
	struct pci_bus *b;

	list_for_each_entry(b, &pci_root_buses, node)
		pcibios_allocate_bus_resources(b);
	if (!pci_has_flag(PCI_REASSIGN_ALL_RSRC)) {
		pcibios_allocate_resources(0);
		pcibios_allocate_resources(1);
	}
	if (!pci_has_flag(PCI_PROBE_ONLY)) {
		list_for_each_entry(b, &pci_root_buses, node)
			pcibios_reserve_legacy_regions(b);
		list_for_each_entry(b, &pci_root_buses, node)
			pci_assign_unassigned_resources(b);
	}
}

static void pcibios_claim_one_bus_devices(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			// A start of 0 means that no address was given yet, so there is nothing to claim; such
			// a resource waits for assignment.
			if (r->parent || !r->start || !r->flags)
				continue;
			if (i >= PCI_BRIDGE_RESOURCES)
				pci_claim_bridge_resource(dev, i);
			else
				pci_claim_resource(dev, i);
		}
	}
}

// Parents come first, since a device behind a bridge is claimed inside that bridge's window.
void pcibios_claim_one_bus(struct pci_bus *bus)
{
	struct pci_bus *child;

	pcibios_claim_one_bus_devices(bus);
	list_for_each_entry(child, &bus->children, node)
		pcibios_claim_one_bus(child);
}

// The survey's steps for a single bus: windows, then devices, then assignment. Drivers can bind in
// pci_bus_add_devices(), so the resources have to be settled before it.
void pcibios_finish_adding_to_bus(struct pci_bus *bus)
{
	pcibios_allocate_bus_resources(bus);
	pcibios_claim_one_bus(bus);
	if (!pci_has_flag(PCI_PROBE_ONLY)) {
		// A bus behind a bridge may need that bridge's windows set as well; a root bus has no
		// bridge device, so the bus itself is passed.
		if (bus->self)
			pci_assign_unassigned_bridge_resources(bus->self);
		else
			pci_assign_unassigned_bus_resources(bus);
	}
	pci_bus_add_devices(bus);
}

/* Start-up. */

int pcibios_init(void)
{
	struct pci_controller *hose, *tmp;
	int next_busno = 0;

	pr_info("PCI: Probing PCI hardware\n");
	list_for_each_entry_safe(hose, tmp, &hose_list, list_node) {
		// When buses are renumbered, a first bridge that ends at bus 3 makes the next one start at
		// 4.
		if (pci_has_flag(PCI_REASSIGN_ALL_BUS))
			hose->first_bus_number = next_busno;
		hose->last_bus_number = 0xff;
		pcibios_scan_phb(hose);
		if (hose->bus)
			pci_bus_add_devices(hose->bus);
		if (pci_has_flag(PCI_REASSIGN_ALL_BUS) || next_busno <= hose->last_bus_number)
			next_busno = hose->last_bus_number + 1;
	}
	pcibios_resource_survey();
	if (ppc_md.pcibios_fixup)
		ppc_md.pcibios_fixup();
	if (ppc_md.pcibios_after_init)
		ppc_md.pcibios_after_init();
	return 0;
}
subsys_initcall(pcibios_init);

// Runs at core_initcall, ahead of pcibios_init() at subsys_initcall, so the platform can fill
// hose_list before the scan walks it.
int discover_phbs(void)
{
	if (ppc_md.discover_phbs)
		ppc_md.discover_phbs();
	return 0;
}
core_initcall(discover_phbs);

/* Fix-ups of devices and buses. */

static void pcibios_fixup_resources(struct pci_dev *dev)
{
	struct pci_controller *hose = pci_bus_to_host(dev->bus);

	if (!hose) {
		pr_err("No host bridge for PCI dev %s !\n", pci_name(dev));
		return;
	}
	// A virtual function has no BARs of its own to fix; its addresses come from the physical
	// function.
	if (dev->is_virtfn)
		return;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *res = &dev->resource[i];
		struct pci_bus_region reg;
		if (!res->flags)
			continue;
		// A bus address of 0 is what firmware leaves unassigned.
		pcibios_resource_to_bus(dev->bus, &reg, res);
		if (pci_has_flag(PCI_REASSIGN_ALL_RSRC) || (reg.start == 0 && !pci_has_flag(PCI_PROBE_ONLY))) {
			res->end -= res->start;
			res->start = 0;
			res->flags |= IORESOURCE_UNSET;
		}
	}
	if (ppc_md.pcibios_fixup_resources)
		ppc_md.pcibios_fixup_resources(dev);
}

// The host bridge shows itself as a device on its own root bus in host
// mode: its registers are not for the PCI core to move.
static void fixup_hide_host_resource_fsl(struct pci_dev *dev)
{
	// class_code holds class, subclass and programming interface in 24 bits: 0x0b2000 splits into
	// cls 0x0b20 and prog 0x00.
	unsigned int cls = dev->class_code >> 8;
	u8 prog = dev->class_code & 0xff;

	if ((cls == PCI_CLASS_PROCESSOR_POWERPC || cls == PCI_CLASS_BRIDGE_OTHER) &&
	    dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (prog & 0xf) == 0 && pci_is_root_bus(dev->bus)) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			dev->resource[i].start = 0;
			dev->resource[i].end = 0;
			dev->resource[i].flags = 0;
		}
	}
}

// A bridge part whose first two registers decode nothing usable.
static void fixup_ibm_bridge(struct pci_dev *dev)
{
	// Cleared flags make the later resource loops pass these two over.
	for (int i = 0; i < 2; i++)
		dev->resource[i] = {};
}

DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_FREESCALE, PCI_ANY_ID, quirk_fsl_pcie_early);
DECLARE_PCI_FIXUP_HEADER(PCI_ANY_ID, PCI_ANY_ID, pcibios_fixup_resources);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_MOTOROLA, PCI_ANY_ID, fixup_hide_host_resource_fsl);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_FREESCALE, PCI_ANY_ID, fixup_hide_host_resource_fsl);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_IBM, 0x00fc, fixup_ibm_bridge);

// Whether a bridge window at bus address 0 is one firmware never set up.
static int pcibios_uninitialized_bridge_resource(struct pci_bus *bus, struct resource *res)
{
	struct pci_controller *hose = pci_bus_to_host(bus);
	struct pci_dev *dev = bus->self;
	resource_size_t offset;
	struct pci_bus_region region;
	u16 command;

	if (res->flags & IORESOURCE_MEM) {
		pcibios_resource_to_bus(dev->bus, &region, res);
		if (region.start != 0)
			return 0;
		pci_read_config_word(dev, PCI_COMMAND, &command);
		if ((command & PCI_COMMAND_MEMORY) == 0)
			return 1;
		// Decoding is on: still unset unless a host window maps PCI address 0.
		for (int i = 0; i < 3; i++) {
			// A host window whose start equals its offset begins at bus address 0, so a bridge
			// window there can be a real setting and is kept.
			if ((hose->mem_resources[i].flags & IORESOURCE_MEM) &&
			    hose->mem_resources[i].start == hose->mem_offset[i])
				return 0;
		}
		return 1;
	}
	// The I/O case does not look at the host windows: a window at bus address 0 is kept whenever
	// the bridge's I/O decoding is on.
	offset = pcibios_io_space_offset(hose);
	if (((res->start - offset) & 0xfffffffful) != 0)
		return 0;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	return (command & PCI_COMMAND_IO) == 0;
}

static void pcibios_fixup_bridge(struct pci_bus *bus)
{
	struct resource *res;
	int i;

	pci_bus_for_each_resource(bus, res, i) {
		if (!res || !res->flags)
			continue;
		// On a transparent bridge the later entries can be the parent bus's windows; changing them
		// here would change the parent.
		if (i >= 3 && bus->self->transparent)
			continue;
		if (pci_has_flag(PCI_REASSIGN_ALL_RSRC)) {
			res->flags |= IORESOURCE_UNSET;
			res->start = 0;
			// An end above start keeps pcibios_allocate_bus_resources() from skipping the window,
			// so it reaches the unset test there and is cleared.
			res->end = ~(resource_size_t)0;
			continue;
		}
		if (!pci_has_flag(PCI_PROBE_ONLY) && pcibios_uninitialized_bridge_resource(bus, res)) {
			res->flags = 0;
		}
	}
}

void pcibios_fixup_bus(struct pci_bus *bus)
{
	struct pci_controller *hose = pci_bus_to_host(bus);

	// A root bus has no bridge device and so no base registers to read; its windows came from
	// pcibios_scan_phb().
	if (bus->self) {
		pci_read_bridge_bases(bus);
		pcibios_fixup_bridge(bus);
	}
	if (ppc_md.pcibios_fixup_bus)
		ppc_md.pcibios_fixup_bus(bus);
	if (hose && hose->controller_ops.dma_bus_setup)
		hose->controller_ops.dma_bus_setup(bus);
}

/* Legacy interrupts: devices that share a line share one record. */

struct pci_intx_virq {
	struct list_head list_node;
	// Number of devices using this virq; at 0 the mapping is disposed and the record freed.
	int refcnt;
	unsigned int virq;
};
static LIST_HEAD(intx_list);
static DEFINE_MUTEX(intx_mutex);

unsigned int pci_intx_refs(unsigned int virq)
{
	struct pci_intx_virq *v;
	unsigned int refs = 0;

	mutex_lock(&intx_mutex);
	list_for_each_entry(v, &intx_list, list_node) {
		if (v->virq == virq)
			refs = (unsigned int)v->refcnt;
	}
	mutex_unlock(&intx_mutex);
	return refs;
}

// Drops one device's use of the line. The mapping goes with the last user, since others sharing it
// still need it; a virq with no record is left alone.
static void pci_intx_put(unsigned int virq)
{
	struct pci_intx_virq *v, *tmp;

	mutex_lock(&intx_mutex);
	list_for_each_entry_safe(v, tmp, &intx_list, list_node) {
		if (v->virq != virq)
			continue;
		if (--v->refcnt == 0) {
			list_del(&v->list_node);
			irq_dispose_mapping(virq);
			kfree(v);
		}
		break;
	}
	mutex_unlock(&intx_mutex);
}

static int ppc_pci_unmap_irq_line(struct notifier_block *nb, unsigned long action, void *data)
{
	struct pci_dev *pdev = to_pci_dev((struct device *)data);

	if (action == BUS_EVENT_DEL_DEVICE && pdev->irq) {
		pci_intx_put(pdev->irq);
		// Zeroed so that a second removal event cannot drop another device's reference.
		pdev->irq = 0;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ppc_pci_unmap_irq_notifier = {ppc_pci_unmap_irq_line, nullptr, 0};

static int ppc_pci_register_irq_notifier(void)
{
	return bus_register_notifier(&pci_bus_type, &ppc_pci_unmap_irq_notifier);
}
// Registered at arch_initcall, before pcibios_init() starts adding devices.
arch_initcall(ppc_pci_register_irq_notifier);

static void pci_read_irq_line(struct pci_dev *pci_dev)
{
	// Allocated first, so that a shortage of memory is found before an interrupt is mapped.
	struct pci_intx_virq *vi = (struct pci_intx_virq *)kzalloc(sizeof(*vi), GFP_KERNEL);
	struct pci_intx_virq *vitmp;
	int virq;

	if (!vi)
		return;
	virq = of_irq_parse_and_map_pci(pci_dev, PCI_SLOT(pci_dev->devfn), pci_dev->pin);
	if (virq <= 0) {
		u8 line, pin;
		// No mapping in the tree: the line firmware wrote is taken as a
		// number of the default domain.
		if (pci_read_config_byte(pci_dev, PCI_INTERRUPT_PIN, &pin) || pin == 0)
			goto error_exit;
		if (pci_read_config_byte(pci_dev, PCI_INTERRUPT_LINE, &line) || line == 0xff || line == 0)
			goto error_exit;
		virq = (int)irq_create_mapping(nullptr, line);
		// PCI legacy interrupts are level triggered and active low. A mapping from the tree brings
		// its own type, so it is set on this path alone.
		if (virq > 0)
			irq_set_irq_type((unsigned int)virq, IRQ_TYPE_LEVEL_LOW);
	}
	if (virq <= 0)
		goto error_exit;
	pci_dev->irq = (unsigned int)virq;

	mutex_lock(&intx_mutex);
	list_for_each_entry(vitmp, &intx_list, list_node) {
		// Another device already uses the line, so the spare record is freed, and the null vi
		// keeps a second one from being added below.
		if (vitmp->virq == (unsigned int)virq) {
			vitmp->refcnt++;
			kfree(vi);
			vi = nullptr;
			break;
		}
	}
	if (vi) {
		vi->virq = (unsigned int)virq;
		vi->refcnt = 1;
		list_add_tail(&vi->list_node, &intx_list);
	}
	mutex_unlock(&intx_mutex);
	return;
error_exit:
	kfree(vi);
}

void pcibios_bus_add_device(struct pci_dev *dev)
{
	struct pci_controller *phb = pci_bus_to_host(dev->bus);

	// Set before the hooks, so a controller's dma_dev_setup can still replace it.
	dev->dev.archdata.dma_offset = (u32)pci_dram_offset;
	if (phb->controller_ops.dma_dev_setup)
		phb->controller_ops.dma_dev_setup(dev);
	// The interrupt is read before the platform's fix-ups, which can then correct dev->irq.
	pci_read_irq_line(dev);
	if (ppc_md.pci_irq_fixup)
		ppc_md.pci_irq_fixup(dev);
	if (ppc_md.pcibios_bus_add_device)
		ppc_md.pcibios_bus_add_device(dev);
}

/* Hooks of the PCI core. */

int pcibios_enable_device(struct pci_dev *dev, int mask)
{
	struct pci_controller *phb = pci_bus_to_host(dev->bus);

	// The hook returns zero to refuse the device, the reverse of the 0 for success used by this
	// function.
	if (phb->controller_ops.enable_device_hook && !phb->controller_ops.enable_device_hook(dev))
		return -EINVAL;
	return enable_resources(dev, mask);
}

void pcibios_disable_device(struct pci_dev *dev)
{
	struct pci_controller *phb = pci_bus_to_host(dev->bus);

	if (phb->controller_ops.disable_device)
		phb->controller_ops.disable_device(dev);
}

resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
				       resource_size_t align)
{
	struct pci_dev *dev = (struct pci_dev *)data;
	resource_size_t start = res->start;

	if (res->flags & IORESOURCE_IO) {
		// ISA cards decode only ten address bits: ports whose bits 8..9
		// are set alias the ISA range, so they move to the next 1 KiB.
		if (pci_has_flag(PCI_CAN_SKIP_ISA_ALIGN) && !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA))
			return start;
		// 0x1100 has bit 8 set and becomes 0x1400; 0x10f0 has neither bit and stays.
		if (start & 0x300)
			start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
	}
	return start;
}

resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type)
{
	struct pci_controller *phb = pci_bus_to_host(bus);

	if (phb->controller_ops.window_alignment)
		return phb->controller_ops.window_alignment(bus, type);
	// An alignment of 1 adds no constraint of its own.
	return 1;
}

void pcibios_setup_bridge(struct pci_bus *bus, unsigned long type)
{
	struct pci_controller *hose = pci_bus_to_host(bus);

	if (hose->controller_ops.setup_bridge)
		hose->controller_ops.setup_bridge(bus, type);
}

void pcibios_reset_secondary_bus(struct pci_dev *dev)
{
	struct pci_controller *phb = pci_bus_to_host(dev->bus);

	if (phb->controller_ops.reset_secondary_bus) {
		phb->controller_ops.reset_secondary_bus(dev);
		return;
	}
	pci_toggle_secondary_reset(dev);
}

int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge)
{
	if (ppc_md.pcibios_root_bridge_prepare)
		return ppc_md.pcibios_root_bridge_prepare((struct pci_controller *)bridge->sysdata);
	return 0;
}

resource_size_t pcibios_default_alignment(void)
{
	if (ppc_md.pcibios_default_alignment)
		return ppc_md.pcibios_default_alignment();
	return 0;
}

void pcibios_set_master(struct pci_dev *dev) {}

int pcibios_device_add(struct pci_dev *dev) { return 0; }

struct device_node *pcibios_get_phb_of_node(struct pci_bus *bus)
{
	struct pci_controller *hose = pci_bus_to_host(bus);

	// Takes a reference that the caller has to drop with of_node_put().
	return of_node_get(hose->device_tree_node);
}

int pci_proc_domain(struct pci_bus *bus)
{
	struct pci_controller *hose = pci_bus_to_host(bus);

	if (!pci_has_flag(PCI_ENABLE_PROC_DOMAINS))
		return 0;
	// In this mode domain 0 keeps the old path without a domain, and the others show theirs.
	if (pci_has_flag(PCI_COMPAT_DOMAIN_0))
		return hose->domain_number != 0;
	return 1;
}

int pci_domain_nr(struct pci_bus *bus)
{
	struct pci_controller *hose = pci_bus_to_host(bus);

	return hose ? hose->domain_number : 0;
}

/* Configuration access before any bus exists. */

static void fake_pci_bus(struct pci_controller *hose, int busnr, struct pci_bus *bus)
{
	*bus = {};
	// The bus lives on the caller's stack for a single call, so just the number, the controller
	// and the ops are filled in; it is linked to no other bus.
	bus->number = (unsigned char)busnr;
	bus->sysdata = hose;
	bus->ops = hose ? hose->ops : &null_pci_ops;
	if (!hose)
		pr_err("Can't find hose for PCI bus %d!\n", busnr);
}

// Builds early_read_config_byte() and its siblings, which reach a device by bus number and devfn
// before a real pci_bus has been created.
#define EARLY_PCI_OP(rw, size, type)                                                                 \
	int early_##rw##_config_##size(struct pci_controller *hose, int bus, int devfn, int offset, type value) \
	{                                                                                            \
		struct pci_bus b;                                                                    \
		fake_pci_bus(hose, bus, &b);                                                         \
		return pci_bus_##rw##_config_##size(&b, devfn, offset, value);                       \
	}

EARLY_PCI_OP(read, byte, u8 *)
EARLY_PCI_OP(read, word, u16 *)
EARLY_PCI_OP(read, dword, u32 *)
EARLY_PCI_OP(write, byte, u8)
EARLY_PCI_OP(write, word, u16)
EARLY_PCI_OP(write, dword, u32)

int early_find_capability(struct pci_controller *hose, int bus, int devfn, int cap)
{
	struct pci_bus b;

	fake_pci_bus(hose, bus, &b);
	return pci_bus_find_capability(&b, devfn, cap);
}

/* What user space learns of a bridge. */

static struct pci_controller *hose_for_bus_number(long bus)
{
	struct pci_controller *hose;

	list_for_each_entry(hose, &hose_list, list_node) {
		// Bus numbers can repeat between domains; the first bridge on the list whose range holds
		// the number wins.
		if (bus >= hose->first_bus_number && bus <= hose->last_bus_number)
			return hose;
	}
	return nullptr;
}

// pciconfig_iobase (which, bus, devfn)
long sys_pciconfig_iobase(struct pt_regs *regs)
{
	// Arguments come straight from the saved registers; the third, devfn, is not used.
	long which = (long)regs->gpr[3];
	long bus = (long)regs->gpr[4];
	struct pci_controller *hose = hose_for_bus_number(bus);

	if (!hose)
		return -ENODEV;
	switch (which) {
	case 0: // IOBASE_BRIDGE_NUMBER
		return hose->first_bus_number;
	case 1: // IOBASE_MEMORY
		return (long)hose->mem_offset[0];
	case 2: // IOBASE_IO
		return (long)hose->io_window_phys;
	case 3: // IOBASE_ISA_IO
		return (long)isa_io_base;
	case 4: // IOBASE_ISA_MEM
		return (long)isa_mem_base;
	}
	return -EOPNOTSUPP;
}

void pci_resource_to_user(const struct pci_dev *dev, int bar, const struct resource *rsrc,
			  resource_size_t *start, resource_size_t *end)
{
	struct pci_bus_region region;

	// User space gets I/O ports as bus addresses, because the kernel's port numbers depend on
	// where the window was mapped; other resources go out unchanged.
	if (rsrc->flags & IORESOURCE_IO) {
		pcibios_resource_to_bus(dev->bus, &region, (struct resource *)rsrc);
		*start = (resource_size_t)region.start;
		*end = (resource_size_t)region.end;
		return;
	}
	*start = rsrc->start;
	*end = rsrc->end;
}

/* Legacy port access on a bus. */

// The mapped address of a legacy port access: -ENXIO outside the bridge's
// I/O window, -EINVAL for a size other than 1, 2 or 4 or a port not
// aligned to it.
static void *pci_legacy_port(struct pci_bus *bus, loff_t port, size_t size, int *err)
{
	struct pci_controller *hose = pci_bus_to_host(bus);
	resource_size_t offset;

	*err = -ENXIO;
	if (!hose->io_window_virt)
		return nullptr;
	offset = pcibios_io_space_offset(hose);
	// io_resource is in port space, so the offset is added to the caller's port first. The last
	// byte must fit too: in a 64 KiB window from bus address 0, port 0xfffe with size 4 would end
	// at 0x10001 and is refused.
	if (port < 0 || (loff_t)offset + port < (loff_t)hose->io_resource.start ||
	    (loff_t)offset + port + (loff_t)size - 1 > (loff_t)hose->io_resource.end)
		return nullptr;
	*err = -EINVAL;
	// For a power of two, size - 1 masks the bits that must be zero: port 0x3f9 with size 2 gives
	// 1 and is refused.
	if ((size != 1 && size != 2 && size != 4) || (port & (loff_t)(size - 1)))
		return nullptr;
	*err = 0;
	return (u8 *)hose->io_window_virt + port;
}

int pci_legacy_read(struct pci_bus *bus, loff_t port, u32 *val, size_t size)
{
	int err;
	void *addr = pci_legacy_port(bus, port, size, &err);

	if (!addr)
		return err;
	if (size == 1)
		*val = in_8((volatile u8 *)addr);
	else if (size == 2)
		*val = in_le16((volatile u16 *)addr);
	else
		*val = in_le32((volatile u32 *)addr);
	return (int)size;
}

int pci_legacy_write(struct pci_bus *bus, loff_t port, u32 val, size_t size)
{
	int err;
	void *addr = pci_legacy_port(bus, port, size, &err);

	if (!addr)
		return err;
	// A byte written is the value's most significant one.
	if (size == 1)
		out_8((volatile u8 *)addr, (u8)(val >> 24));
	else if (size == 2)
		out_le16((volatile u16 *)addr, (u16)val);
	else
		out_le32((volatile u32 *)addr, val);
	return (int)size;
}

/* User mappings of I/O BARs and of a bus's legacy ranges. */

// Uncached and guarded: device registers, never cached or speculated.
static unsigned long pci_mmap_io_prot(unsigned long prot)
{
	// The four cache bits are cleared before two are set, so an earlier write-through or coherent
	// setting in prot cannot survive.
	return (prot & ~(unsigned long)(PTE_WRITETHRU | PTE_NO_CACHE | PTE_COHERENT | PTE_GUARDED)) | PTE_NO_CACHE |
	       PTE_GUARDED;
}

int pci_iobar_pfn(struct pci_dev *pdev, int bar, struct vm_area_struct *vma)
{
	struct pci_controller *hose = pci_bus_to_host(pdev->bus);
	if (!hose)
		return -EINVAL;
	// Port number to bus address to CPU address: port 0x1001000 with offset 0x1000000 and
	// io_window_phys 0xe8000000 gives 0xe8001000.
	resource_size_t ioaddr = pci_resource_start(pdev, bar) - pcibios_io_space_offset(hose) + hose->io_window_phys;
	// Added, not assigned, so the user's own page offset into the BAR is kept.
	vma->page_offset += (unsigned long)(ioaddr >> PAGE_SHIFT);
	return 0;
}

int pci_mmap_legacy_page_range(struct pci_bus *bus, struct vm_area_struct *vma, enum pci_mmap_state mmap_state)
{
	struct pci_controller *hose = pci_bus_to_host(bus);
	resource_size_t offset = (resource_size_t)vma->page_offset << PAGE_SHIFT;
	resource_size_t size = vma->end - vma->start;

	if (mmap_state == pci_mmap_mem) {
		// offset is still a bus address here. isa_memory_size is set when a range maps bus address
		// 0; while it is 0, a mapping from offset 0 takes this path.
		if (offset + size > hose->isa_memory_size) {
			pr_debug("Process %s (pid:%d) mapped non-existing PCI legacy memory for 0%04x:%02x\n",
				 current->command_name, current->pid, pci_domain_nr(bus), bus->number);
			// Shared mappings see zeros there; private ones nothing.
			if (vma->vm_flags & VM_SHARED)
				for (unsigned long addr = vma->start; addr < vma->end; addr += PAGE_SIZE) {
					int err = remap_pfn_range(vma, addr, zero_page_pfn(), PAGE_SIZE, vma->page_prot);
					if (err)
						return err;
				}
			return 0;
		}
		offset += hose->isa_memory_phys;
	} else {
		resource_size_t io_offset = pcibios_io_space_offset(hose);
		if (!hose->io_window_virt || io_offset + offset < hose->io_resource.start ||
		    io_offset + offset + size - 1 > hose->io_resource.end)
			return -ENXIO;
		offset += hose->io_window_phys;
	}
	// In both cases offset is now a CPU physical address, so its page number replaces the one user
	// space passed.
	vma->page_offset = (unsigned long)(offset >> PAGE_SHIFT);
	vma->page_prot = pci_mmap_io_prot(vma->page_prot);
	return remap_pfn_range(vma, vma->start, vma->page_offset, size, vma->page_prot);
}
