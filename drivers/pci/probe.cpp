// Finding devices: probing device numbers (with the wait for functions
// that answer with retry status), reading a function's header and sizing
// its base address registers, bridges' windows, adding functions to the
// device model and offering them to drivers, the two-pass scan that keeps
// firmware's bus numbers and numbers the rest, bus-number ranges, root
// buses, and the lookups of devices and buses.
#include "pci.h"
#include "pcie/aer.h"
#include "pcie/aspm.h"

#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/hexdump.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mutex.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#ifndef IORESOURCE_FIXED
// Supplied here when the resource header does not define it; the legacy IDE ranges and the
// bus-number ranges of domains and root buses carry it.
#define IORESOURCE_FIXED 0x00000010
#endif

// Filled by pci_register_host_bridge under pci_bus_sem, as its last step, so a bus found here has
// its windows in place.
LIST_HEAD(pci_root_buses);
int pci_flags;
bool pci_early_dump;
unsigned int pci_hotplug_bus_size = 1;
// How payload sizes are chosen below each root port ("pci=pcie_bus_*").
enum pcie_bus_config_types pcie_bus_config = PCIE_BUS_DEFAULT;
// Guards the device and child lists of buses and the list of root buses. Adding takes it for
// writing and pci_walk_bus for reading, so a walk's callback must not add devices or buses.
DECLARE_RWSEM(pci_bus_sem);
// Private to this file, so the two functions below are the way to take and release it.
static DEFINE_MUTEX(pci_rescan_remove_lock);

void pci_lock_rescan_remove(void) { mutex_lock(&pci_rescan_remove_lock); }
void pci_unlock_rescan_remove(void) { mutex_unlock(&pci_rescan_remove_lock); }

// Bus devices print as "pci_bus 0000:01"; the class is never registered.
static struct device_class pcibus_class = {.name = "pci_bus", .class_groups = nullptr, .dev_groups = pcibus_groups};

/* Speeds. */

static const char *const pci_bus_speed_strings[] = {
	"33 MHz PCI",	     "66 MHz PCI",	  "66 MHz PCI-X",      "100 MHz PCI-X",	   "133 MHz PCI-X",
	nullptr,	     nullptr,		  nullptr,	       nullptr,		   "66 MHz PCI-X 266",
	"100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP",       "1x AGP",	   "2x AGP",
	"4x AGP",	     "8x AGP",		  "66 MHz PCI-X 533",  "100 MHz PCI-X 533", "133 MHz PCI-X 533",
	"2.5 GT/s PCIe",     "5.0 GT/s PCIe",	  "8.0 GT/s PCIe",     "16.0 GT/s PCIe",   "32.0 GT/s PCIe",
	"64.0 GT/s PCIe",
};

// Indexes 5 to 8 have empty slots and return null, which a caller that prints the result has to
// allow for. Numbers past the table give "Unknown".
const char *pci_speed_string(unsigned int speed)
{
	if (speed < ARRAY_SIZE(pci_bus_speed_strings))
		return pci_bus_speed_strings[speed];
	return "Unknown";
}

// One entry for each value of the four-bit speed field, so a masked register value can index it
// without a range check. 1 to 6 are the defined rates; 0 and 7 to 15 are unknown.
const unsigned char pcie_link_speed[16] = {
	PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT,  PCIE_SPEED_5_0GT,	 PCIE_SPEED_8_0GT,  PCIE_SPEED_16_0GT, PCIE_SPEED_32_0GT,
	PCIE_SPEED_64_0GT, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};

// Takes the raw link status word and keeps its speed field: a status ending in 3 gives 8.0 GT/s.
void pcie_update_link_speed(struct pci_bus *bus, u16 linksta)
{
	bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
}

/* Devices. */

void pci_release_dev(struct device *d)
{
	struct pci_dev *dev = to_pci_dev(d);

	// Runs when the last reference goes, through the release hook of pci_dev_type. What hangs off
	// the function is freed first, while the structure can still be read.
	pci_free_save_buffers(dev);
	pci_aer_exit(dev);
	pci_rcec_exit(dev);
	of_node_put(dev->dev.of_node);
	// Gives back the reference pci_alloc_dev took on the bus. It comes before the kfree because
	// the bus pointer is read from the structure.
	put_device(&dev->bus->dev);
	kfree(dev);
}

static const struct device_type pci_dev_type = {
	.name = "pci_function", .groups = pci_dev_attr_groups, .uevent = nullptr, .devnode = nullptr,
	.release = pci_release_dev};

struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
	struct pci_dev *dev = (struct pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return nullptr;
	// An entry linked to itself reads as empty, which is how pci_bridge_d3_refresh tells a device
	// that is on no bus list.
	INIT_LIST_HEAD(&dev->bus_list);
	dev->dev.type = &pci_dev_type;
	dev->bus = bus;
	// The bus has to outlive its functions; pci_release_dev returns this reference.
	get_device(&bus->dev);
	dev->driver_exclusive_resource.name = "PCI Exclusive";
	dev->driver_exclusive_resource.start = 0;
	dev->driver_exclusive_resource.end = 0xffffffff;
	dev->driver_exclusive_resource.flags = IORESOURCE_MEM;
	dev->current_state = PCI_UNKNOWN;
	// From here on the structure is counted, starting at one, and has to be given up with
	// pci_dev_put and not with kfree.
	device_initialize(&dev->dev);
	return dev;
}

// Accepts null and hands back its argument, so it can wrap an assignment.
struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

void set_pcie_port_type(struct pci_dev *dev)
{
	// Without the capability pcie_cap keeps its zero from allocation.
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	u32 lnkcap;

	if (!pos)
		return;
	dev->pcie_cap = (u8)pos;
	pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &dev->pcie_flags_reg);
	pci_read_config_dword(dev, pos + PCI_EXP_DEVCAP, &dev->devcap);
	// The payload limit is kept as a code: n stands for 128 shifted left by n bytes, so 0 is 128
	// and 2 is 512.
	dev->pcie_mpss = dev->devcap & PCI_EXP_DEVCAP_PAYLOAD;
	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
	dev->link_active_reporting = !!(lnkcap & PCI_EXP_LNKCAP_DLLLARC);

	// Some switch ports report the other direction's type: the port above
	// tells which side of the link this one is on.
	struct pci_dev *parent = pci_upstream_bridge(dev);
	// Without a PCI Express port above there is nothing to compare with, so the reported type
	// stands.
	if (!parent || !pci_is_pcie(parent))
		return;
	int type = pci_pcie_type(dev), ptype = pci_pcie_type(parent);
	if (type == PCI_EXP_TYPE_DOWNSTREAM &&
	    (ptype == PCI_EXP_TYPE_ROOT_PORT || ptype == PCI_EXP_TYPE_DOWNSTREAM || ptype == PCI_EXP_TYPE_PCIE_BRIDGE)) {
		pci_info(dev, "claims to be downstream port but is acting as upstream port, correcting type\n");
		// The type sits in bits 4 to 7 and the stored copy alone is changed: 0x0062, a downstream
		// port, becomes 0x0052, an upstream one. Later type tests read this copy.
		dev->pcie_flags_reg = (u16)((dev->pcie_flags_reg & ~PCI_EXP_FLAGS_TYPE) | PCI_EXP_TYPE_UPSTREAM << 4);
	} else if (type == PCI_EXP_TYPE_UPSTREAM && ptype == PCI_EXP_TYPE_UPSTREAM) {
		// Two upstream ports cannot follow each other on a link, so the lower one has to be a
		// downstream port.
		pci_info(dev, "claims to be upstream port but is acting as downstream port, correcting type\n");
		dev->pcie_flags_reg = (u16)((dev->pcie_flags_reg & ~PCI_EXP_FLAGS_TYPE) | PCI_EXP_TYPE_DOWNSTREAM << 4);
	}
}

void set_pcie_hotplug_bridge(struct pci_dev *dev)
{
	u32 sltcap;

	pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &sltcap);
	if (sltcap & PCI_EXP_SLTCAP_HPC)
		dev->is_hotplug_bridge = dev->is_pciehp = 1;
}

static bool pcix_ext_capable(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 status;

	// No capability and a failed read count alike as not capable.
	if (!pos || pci_read_config_dword(dev, pos + 4, &status))
		return false;
	return status & (0x40000000u | 0x80000000u); // 266 or 533 MHz capable
}

// Extended space that only mirrors the normal header is not there.
static int pci_cfg_space_size_ext(struct pci_dev *dev)
{
	u32 status, header;

	// All ones at offset 256 mean that nothing answers beyond the first 256 bytes.
	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) || status == 0xffffffff)
		return PCI_CFG_SPACE_SIZE;
	if (pci_read_config_dword(dev, 0, &header))
		return PCI_CFG_SPACE_EXP_SIZE;
	// Looks at 256, 512 and so on up to 3840, the places where the header would repeat if the
	// upper address bits were ignored. One differing or failing read is enough to accept the full
	// 4096 bytes.
	for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
		u32 tmp;
		if (pci_read_config_dword(dev, pos, &tmp) || tmp != header)
			return PCI_CFG_SPACE_EXP_SIZE;
	}
	return PCI_CFG_SPACE_SIZE;
}

int pci_cfg_space_size(struct pci_dev *dev)
{
	// When the path to this bus cannot carry extended addresses, what the function itself supports
	// does not matter.
	if (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)
		return PCI_CFG_SPACE_SIZE;
	if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev) || pcix_ext_capable(dev))
		return pci_cfg_space_size_ext(dev);
	return PCI_CFG_SPACE_SIZE;
}

/* BARs. */

enum pci_bar_type { pci_bar_io, pci_bar_mem32, pci_bar_mem64, pci_bar_rom };

// Sizes one register by writing all ones to it, with decoding off (and so
// without a word to the log) meanwhile; returns 1 for a 64-bit BAR.
static int pci_read_base(struct pci_dev *dev, bool rom, struct resource *res, int pos)
{
	// The ROM mask spares the low 11 bits, so the enable bit is written back as it was read while
	// the size is probed.
	u32 l = 0, sz = 0, mask = rom ? 0xfffff800u : ~0u;
	u64 l64, sz64, mask64;
	u16 orig_cmd = 0;
	struct pci_bus_region region, inverted_region;
	const char *res_name = pci_name(dev);

	// Some devices must keep decoding; for them the command register is left alone here and at the
	// end.
	if (!dev->mmio_always_on) {
		pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
		if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
	}
	res->name = res_name;

	// The order is read, write ones, read, write back. Address bits the device does not implement
	// stay fixed, and that shows the size.
	pci_read_config_dword(dev, pos, &l);
	pci_write_config_dword(dev, pos, l | mask);
	pci_read_config_dword(dev, pos, &sz);
	pci_write_config_dword(dev, pos, l);
	// All ones from either read are what a missing answer looks like, so they are turned into 0
	// and the register ends up as not implemented.
	if (sz == 0xffffffff)
		sz = 0;
	if (l == 0xffffffff)
		l = 0;

	bool is64 = false;
	if (!rom) {
		if (l & PCI_BASE_ADDRESS_SPACE_IO) {
			// The low type bits of the register are kept in the flags next to the resource kind.
			res->flags = (l & 0x3) | IORESOURCE_IO | IORESOURCE_SIZEALIGN;
			l64 = l & PCI_BASE_ADDRESS_IO_MASK;
			sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
			mask64 = PCI_BASE_ADDRESS_IO_MASK;
		} else {
			res->flags = (l & 0xf) | IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
			if (l & PCI_BASE_ADDRESS_MEM_PREFETCH)
				res->flags |= IORESOURCE_PREFETCH;
			// Type 10 is 64-bit; 00, 01 and 11 count as 32-bit.
			if ((l & 0x6) == PCI_BASE_ADDRESS_MEM_TYPE_64) {
				res->flags |= IORESOURCE_MEM_64;
				is64 = true;
			}
			l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
			sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
			mask64 = (u32)PCI_BASE_ADDRESS_MEM_MASK;
		}
	} else {
		if (l & PCI_ROM_ADDRESS_ENABLE)
			res->flags |= IORESOURCE_ROM_ENABLE;
		l64 = l & 0xfffff800u;
		sz64 = sz & 0xfffff800u;
		mask64 = 0xfffff800u;
	}

	if (is64) {
		// The upper half is in the next register and is sized the same way, which makes 64-bit
		// values of the address, the size bits and the mask.
		pci_read_config_dword(dev, pos + 4, &l);
		pci_write_config_dword(dev, pos + 4, ~0u);
		pci_read_config_dword(dev, pos + 4, &sz);
		pci_write_config_dword(dev, pos + 4, l);
		l64 |= (u64)l << 32;
		sz64 |= (u64)sz << 32;
		mask64 |= (u64)~0u << 32;
	}

	// Decoding comes back only after both halves hold their old address again; earlier, the device
	// would answer at the probe address.
	if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
		pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

	if (!sz64) {
		res->flags = 0; // not implemented
		return is64;
	}
	// The lowest address bit that can be set is the size: 0xfffe0000 read back gives 0x20000, so
	// 128 KiB.
	u64 bits = sz64 & mask64;
	u64 size = bits & ~(bits - 1);
	// Equal values mean that writing ones changed nothing, which is plausible only for a range
	// ending at the top of the space. 0xfffe0000 fills up to the mask and passes; an unchanged
	// 0x000a0000 gives 0x000bffff and is rejected.
	if (!size || (l64 == sz64 && ((l64 | (size - 1)) & mask64) != mask64)) {
		pci_info(dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
		res->flags = 0;
		return is64;
	}

	// Such a length cannot be handled here, so the resource is marked disabled and left with no
	// range.
	if (is64 && size > 0x100000000ull) {
		res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
		res->start = 0;
		res->end = 0;
		pci_err(dev, "reg 0x%x: can't handle BAR larger than 4GB (size %#010llx)\n", pos,
			(unsigned long long)size);
		goto out;
	}
	// Here the size is usable and only the place is not: the resource keeps its length from 0 and
	// is marked unset, so it still needs an address.
	if (is64 && (l64 >> 32)) {
		res->flags |= IORESOURCE_UNSET;
		res->start = 0;
		res->end = (resource_size_t)(size - 1);
		pci_info(dev, "reg 0x%x: can't handle BAR above 4GB (bus address %#010llx)\n", pos,
			 (unsigned long long)l64);
		goto out;
	}

	region.start = l64;
	region.end = l64 + size - 1;
	pcibios_bus_to_resource(dev->bus, res, &region);
	pcibios_resource_to_bus(dev->bus, &inverted_region, res);
	// Converting back gives another address when no host window holds the
	// BAR, or when the BAR runs past the end of the address space.
	if (inverted_region.start != region.start || inverted_region.end != region.end) {
		res->flags |= IORESOURCE_UNSET;
		res->start = 0;
		// The length survives the bad address: a BAR of 0x1000 bytes becomes 0 to 0xfff, unset.
		res->end = (resource_size_t)(region.end - region.start);
		pci_info(dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos, (unsigned long long)region.start);
	}
out:
	// Flags of 0 mean there is nothing to show.
	if (res->flags)
		pci_info(dev, "reg 0x%x: %pR\n", pos, res);
	return is64;
}

static void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
	// A virtual function has no working base registers in its own header, and those of a
	// non-compliant device cannot be sized by this method.
	if (dev->non_compliant_bars || dev->is_virtfn)
		return;
	// The return value skips the register that held an upper half: a 64-bit BAR at index 0 uses
	// 0x10 and 0x14, and the loop goes on at index 2.
	for (unsigned int i = 0; i < howmany; i++)
		i += pci_read_base(dev, false, &dev->resource[i], PCI_BASE_ADDRESS_0 + 4 * i);
	if (rom) {
		struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_base_reg = (u8)rom;
		// Set before the call, because for a ROM pci_read_base only adds the enable flag, or
		// clears everything when no size is found.
		res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
		pci_read_base(dev, true, res, rom);
	}
}

static void pci_read_irq(struct pci_dev *dev)
{
	u8 irq;

	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	// Pin 0 means that the function uses no interrupt line. The line register is then not read,
	// and irq becomes 0 from the same variable.
	dev->pin = irq;
	if (irq)
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

// Which windows a bridge implements: a window register that stays 0 after
// ones are written to it is wired to 0.
static void pci_probe_bridge_windows(struct pci_dev *bridge)
{
	u16 io;
	u32 pmem, tmp;

	pci_read_config_word(bridge, PCI_IO_BASE, &io);
	// A register that is not 0 already proves the window and may be in use, so only a zero one is
	// probed, and it is put back to 0.
	if (!io) {
		pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
		pci_read_config_word(bridge, PCI_IO_BASE, &io);
		pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
	}
	if (io)
		bridge->io_window = 1;

	// A bridge part that does not prefetch.
	if (bridge->vendor == 0x1011 && bridge->device == 0x0001)
		return;

	pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
	if (!pmem) {
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
		pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
	}
	if (!pmem)
		return;
	bridge->pref_window = 1;
	// A low nibble of 1 announces 64-bit addressing. The upper register is tested as well, with
	// its value restored, because it may still be wired to 0.
	if ((pmem & 0xf) == 0x1) {
		u32 mem_base_hi;
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
		if (tmp)
			bridge->pref_64_window = 1;
	}
}

static void pci_legacy_ide_bar(struct pci_dev *dev, int n, u64 start, u64 end)
{
	struct pci_bus_region region = {start, end};
	struct resource *res = &dev->resource[n];

	res->flags = IORESOURCE_IO | IORESOURCE_FIXED;
	pcibios_bus_to_resource(dev->bus, res, &region);
	// The printed number is the register the range stands in for: n of 1 gives 0x14.
	pci_info(dev, "legacy IDE quirk: reg 0x%x: %pR\n", 0x10 + 4 * n, res);
}

// A vendor-specific extended capability of this vendor and id.
static bool pci_has_vsec(struct pci_dev *dev, u16 vendor, u16 id)
{
	if (dev->vendor != vendor)
		return false;
	// A function can carry several vendor-specific capabilities, so the chain is followed until
	// the id in the low 16 bits of the second dword matches.
	for (int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VNDR); pos;
	     pos = pci_find_next_ext_capability(dev, pos, PCI_EXT_CAP_ID_VNDR)) {
		u32 hdr;
		if (!pci_read_config_dword(dev, pos + 4, &hdr) && (hdr & 0xffff) == id)
			return true;
	}
	return false;
}

// Fills in a function whose bus, devfn, vendor and device are already set. On failure the caller
// still owns the structure and drops it with pci_dev_put.
int pci_setup_device(struct pci_dev *dev)
{
	u32 cls;
	u8 hdr_type;
	u16 cmd;

	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
		return -EIO;
	dev->sysdata = dev->bus->sysdata;
	dev->dev.parent = dev->bus->bridge;
	dev->dev.bus = &pci_bus_type;
	// The top bit of the header type byte says multifunction and is split off: 0x81 is a bridge
	// header on a multifunction device.
	dev->hdr_type = hdr_type & PCI_HEADER_TYPE_MASK;
	dev->multifunction = !!(hdr_type & PCI_HEADER_TYPE_MFD);
	dev->error_state = pci_channel_io_normal;
	// Named first: the port-type correction speaks about the function.
	snprintf(dev->name_buf, sizeof(dev->name_buf), "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
		 PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	dev->dev.init_name = dev->name_buf;
	pci_set_of_node(dev);
	set_pcie_port_type(dev);
	assign_device_slot(dev);

	dev->dma_mask = 0xffffffff;

	// One dword carries both: 0x06040012 is revision 0x12 and class 0x060400.
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
	dev->revision = cls & 0xff;
	dev->class_code = cls >> 8;

	if (pci_early_dump) {
		u8 cfg[256];
		for (int i = 0; i < 256; i += 4) {
			u32 v;
			pci_read_config_dword(dev, i, &v);
			// Dwords are taken apart lowest byte first, so the dump shows the bytes at their own
			// offsets.
			for (int b = 0; b < 4; b++)
				cfg[i + b] = (u8)(v >> (8 * b));
		}
		pci_info(dev, "config space:\n");
		print_hex_dump(KERN_INFO, "", HEXDUMP_PREFIX_OFFSET, 16, 1, cfg, sizeof(cfg), false);
	}

	dev->cfg_size = pci_cfg_space_size(dev);
	dev->is_thunderbolt = pci_has_vsec(dev, 0x8086, 0x1234);
	dev->current_state = PCI_UNKNOWN;
	if (dev->bus->self && dev->bus->self->untrusted)
		dev->untrusted = 1;

	// An early fix-up may change the class and the header type.
	pci_fixup_device(pci_fixup_early, dev);
	if (dev->bus->self && dev->bus->self->removable)
		dev->removable = 1;
	// Taken after the early fix-ups, so that the header checks below judge the corrected class;
	// the low byte, the programming interface, is dropped.
	u32 class_now = dev->class_code >> 8;

	pci_info(dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->hdr_type, dev->class_code);

	// Registers that are no real BARs are not sized, so nothing may be decoded at whatever they
	// hold.
	if (dev->non_compliant_bars && !dev->mmio_always_on) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
			pci_info(dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
			pci_write_config_word(dev, PCI_COMMAND, cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
		}
	}

	// Whether INTx masking sticks: toggle the bit and look.
	u16 toggled;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	pci_write_config_word(dev, PCI_COMMAND, cmd ^ PCI_COMMAND_INTX_DISABLE);
	pci_read_config_word(dev, PCI_COMMAND, &toggled);
	pci_write_config_word(dev, PCI_COMMAND, cmd);
	dev->broken_intx_masking = toggled != (cmd ^ PCI_COMMAND_INTX_DISABLE);

	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		// A bridge class with a normal header contradicts itself; the jump comes before any of the
		// layout is read.
		if (class_now == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		// IDE channels in legacy mode decode the fixed ISA ports, whatever their BARs say.
		if (class_now == PCI_CLASS_STORAGE_IDE) {
			u8 progif;
			pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
			// Bits 0 and 2 tell whether the first and the second channel are in native mode. A
			// clear bit replaces that channel's two BARs with the fixed port ranges.
			if (!(progif & 1)) {
				pci_legacy_ide_bar(dev, 0, 0x1f0, 0x1f7);
				pci_legacy_ide_bar(dev, 1, 0x3f6, 0x3f6);
			}
			if (!(progif & 4)) {
				pci_legacy_ide_bar(dev, 2, 0x170, 0x177);
				pci_legacy_ide_bar(dev, 3, 0x376, 0x376);
			}
		}
		break;
	case PCI_HEADER_TYPE_BRIDGE:
		pci_read_irq(dev);
		// A subtractive-decode bridge passes what no window claims.
		dev->transparent = (dev->class_code & 0xff) == 1;
		// The header types differ in their registers: six BARs for a normal function, two for a
		// bridge with its ROM register elsewhere, one and no ROM for CardBus.
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		pci_probe_bridge_windows(dev);
		set_pcie_hotplug_bridge(dev);
		{
			int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
			if (pos) {
				pci_read_config_word(dev, pos + 4, &dev->subsystem_vendor);
				pci_read_config_word(dev, pos + 6, &dev->subsystem_device);
			}
		}
		break;
	case PCI_HEADER_TYPE_CARDBUS:
		if (class_now != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 1, 0);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
		break;
	default:
		pci_err(dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
		of_node_put(dev->dev.of_node);
		// Set to null after the put, so that pci_release_dev does not give the same reference back
		// a second time.
		dev->dev.of_node = nullptr;
		return -EIO;
	bad:
		pci_err(dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_code, dev->hdr_type);
		// Only the class is taken away: the function returns 0 and is still added, without
		// interrupt or BARs having been read.
		dev->class_code = PCI_CLASS_NOT_DEFINED << 8;
	}
	return 0;
}

/* Bridge windows. */

void pci_read_bridge_bases(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	struct pci_bus_region region;
	struct resource *res;

	// A root bus has no bridge in front of it, and dev is null there.
	if (pci_is_root_bus(child))
		return;
	pci_info(dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");

	// Starts afresh, so that ranges from an earlier call do not pile up; the bridge's own windows
	// take the first places.
	pci_bus_remove_resources(child);
	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

	// I/O: 4 KiB granules, or 1 KiB ones on bridges that have them.
	unsigned long io_mask = dev->io_window_1k ? 0xfc : 0xf0;
	unsigned long io_gran = dev->io_window_1k ? 0x400 : 0x1000;
	u8 io_base_lo, io_limit_lo;
	pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	// The upper nibble gives address bits 12 to 15: a base byte of 0x20 with a limit of 0x30 opens
	// 0x2000 to 0x3fff, because the limit names the last granule and io_gran - 1 is added.
	unsigned long base = (io_base_lo & io_mask) << 8;
	unsigned long limit = (io_limit_lo & io_mask) << 8;
	// A low nibble of 1 means 32-bit I/O addressing, with the upper 16 bits in registers of their
	// own.
	if ((io_base_lo & 0xf) == 0x1) {
		u16 io_base_hi, io_limit_hi;
		pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
		base |= (unsigned long)io_base_hi << 16;
		limit |= (unsigned long)io_limit_hi << 16;
	}
	res = child->resource[0];
	// A base above the limit is how a bridge closes a window, and the resource is then left as it
	// was. Equal values are an open window of one granule.
	if (base <= limit) {
		res->flags = (io_base_lo & 0xf) | IORESOURCE_IO;
		region.start = base;
		region.end = limit + io_gran - 1;
		pcibios_bus_to_resource(dev->bus, res, &region);
		pci_info(dev, "  bridge window %pR\n", res);
	}

	u16 mem_base_lo, mem_limit_lo;
	pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	// Twelve bits each, in steps of 1 MiB: base 0xfe00 and limit 0xfe10 give 0xfe000000 to
	// 0xfe1fffff.
	base = ((unsigned long)mem_base_lo & 0xfff0) << 16;
	limit = ((unsigned long)mem_limit_lo & 0xfff0) << 16;
	res = child->resource[1];
	if (base <= limit) {
		res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
		region.start = base;
		// Widened before the addition, so a window ending at the top of 32 bits does not wrap.
		region.end = (u64)limit + 0xfffff;
		pcibios_bus_to_resource(dev->bus, res, &region);
		pci_info(dev, "  bridge window %pR\n", res);
	}

	pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
	u64 base64 = ((u64)mem_base_lo & 0xfff0) << 16;
	u64 limit64 = ((u64)mem_limit_lo & 0xfff0) << 16;
	res = child->resource[2];
	bool readable = true;
	if ((mem_base_lo & 0xf) == 0x1) {
		u32 mem_base_hi, mem_limit_hi;
		pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
		// An upper base greater than the upper limit is taken as never set up, and the lower
		// halves alone count. A non-zero upper base that is in order lies above 4 GiB and cannot
		// be used.
		if (mem_base_hi <= mem_limit_hi && mem_base_hi) {
			pci_err(dev, "can't handle bridge window above 4GB (bus address %#010llx)\n",
				(unsigned long long)((u64)mem_base_hi << 32 | base64));
			readable = false;
		}
	}
	if (readable && base64 <= limit64) {
		res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
		if ((mem_base_lo & 0xf) == 0x1)
			res->flags |= IORESOURCE_MEM_64;
		region.start = base64;
		region.end = limit64 + 0xfffff;
		pcibios_bus_to_resource(dev->bus, res, &region);
		pci_info(dev, "  bridge window %pR\n", res);
	}

	// A subtractive-decode bridge forwards whatever its parent forwards.
	if (dev->transparent) {
		struct resource *r;
		int i;
		pci_bus_for_each_resource(child->parent, r, i) {
			// Skips empty slots and closed windows of the parent, which forward nothing.
			if (!r || !r->flags || !resource_size(r))
				continue;
			pci_bus_add_resource(child, r, PCI_SUBTRACTIVE_DECODE);
			pci_info(dev, "  bridge window %pR (subtractive decode)\n", r);
		}
	}
}

/* PCI Express settings along the path. */

#define PCIE_MPS_ADVICE "if necessary, use \"pci=pcie_bus_safe\" and report a bug\n"

// At device add the default policy makes a function's payload size its
// bridge's, lowering a root port to what the function can take; the
// other policies are applied to whole hierarchies later.
static void pci_configure_mps(struct pci_dev *dev)
{
	struct pci_dev *bridge = pci_upstream_bridge(dev);

	if (!pci_is_pcie(dev) || dev->is_virtfn)
		return;
	// An integrated endpoint has no port above to agree with, so it takes its own maximum, or 128
	// when functions are to talk to each other directly.
	if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) {
		int mps = pcie_bus_config == PCIE_BUS_PEER2PEER ? 128 : 128 << dev->pcie_mpss;
		if (pcie_set_mps(dev, mps))
			pci_warn(dev, "can't set Max Payload Size to %d; " PCIE_MPS_ADVICE, mps);
		return;
	}
	if (!bridge || !pci_is_pcie(bridge))
		return;
	// Example for the default policy: the root port is at 256 and the function can do 128. The
	// port is lowered to 128, read back, and the function is then set to the same.
	int mps = pcie_get_mps(dev), p_mps = pcie_get_mps(bridge);
	if (mps == p_mps)
		return;
	if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
		pci_warn(dev, "Max Payload Size %d, but upstream %s set to %d; " PCIE_MPS_ADVICE, mps, pci_name(bridge),
			 p_mps);
		return;
	}
	if (pcie_bus_config != PCIE_BUS_DEFAULT)
		return;
	int mpss = 128 << dev->pcie_mpss;
	// Only a root port is lowered. A switch port may have a path above it that already runs at the
	// larger size.
	if (mpss < p_mps && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT) {
		pcie_set_mps(bridge, mpss);
		pci_info(dev, "Upstream bridge's Max Payload Size set to %d (was %d, max %d)\n", mpss, p_mps,
			 128 << bridge->pcie_mpss);
		// Read back, because the port may not have accepted the new value.
		p_mps = pcie_get_mps(bridge);
	}
	if (pcie_set_mps(dev, p_mps)) {
		pci_warn(dev, "can't set Max Payload Size to %d; " PCIE_MPS_ADVICE, p_mps);
		return;
	}
	pci_info(dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, mpss);
}

// Shaped as a callback for pci_walk_bus; it returns 0 on each path so that a walk goes on to the
// next function.
int pci_configure_extended_tags(struct pci_dev *dev, void *)
{
	u32 cap;
	u16 ctl;

	if (!pci_is_pcie(dev))
		return 0;
	if (pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap) || !(cap & PCI_EXP_DEVCAP_EXT_TAG))
		return 0;
	if (pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl))
		return 0;
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	if (!host)
		return 0;
	// One part that cannot take the longer tags rules them out below the whole host bridge, so a
	// setting left by firmware is cleared as well.
	if (host->no_ext_tags) {
		if (ctl & PCI_EXP_DEVCTL_EXT_TAG) {
			pci_info(dev, "disabling Extended Tags\n");
			pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_EXT_TAG, 0);
		}
		return 0;
	}
	if (!(ctl & PCI_EXP_DEVCTL_EXT_TAG)) {
		pci_info(dev, "enabling Extended Tags\n");
		pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_EXT_TAG);
	}
	return 0;
}

bool pcie_relaxed_ordering_enabled(struct pci_dev *dev)
{
	u16 ctl;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return ctl & PCI_EXP_DEVCTL_RELAX_EN;
}

struct pci_dev *pcie_find_root_port(struct pci_dev *dev)
{
	// Starts with the device itself, so a root port finds itself. Null means that no root port is
	// on the way up.
	for (struct pci_dev *d = dev; d; d = pci_upstream_bridge(d))
		if (pci_is_pcie(d) && pci_pcie_type(d) == PCI_EXP_TYPE_ROOT_PORT)
			return d;
	return nullptr;
}

static void pci_configure_relaxed_ordering(struct pci_dev *dev)
{
	// If the bit is already off there is nothing to do; the function is never switched on here,
	// only off.
	if (dev->is_virtfn || !pcie_relaxed_ordering_enabled(dev))
		return;
	struct pci_dev *root = pcie_find_root_port(dev);
	if (root && (root->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING)) {
		pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN, 0);
		pci_info(dev, "Relaxed Ordering disabled because the Root Port didn't support it\n");
	}
}

// LTR is useful only when every link above reports it, so a function
// turns it on only below a bridge that is on such a path.
static void pci_configure_ltr(struct pci_dev *dev)
{
	u32 cap, ctl;

	if (!pci_is_pcie(dev))
		return;
	// Looked up before the LTR test, so the offset is recorded also for a function without LTR.
	dev->l1ss = (u16)pci_find_ext_capability(dev, PCI_EXT_CAP_ID_L1SS);
	pcie_capability_read_dword(dev, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_LTR))
		return;
	bool root_port = pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT;
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	pcie_capability_read_dword(dev, PCI_EXP_DEVCTL2, &ctl);
	// Already on, by firmware for example: only the path mark is worked out, and it needs an
	// unbroken chain up to the root port.
	if (ctl & PCI_EXP_DEVCTL2_LTR_EN) {
		if (root_port || (bridge && bridge->ltr_path))
			dev->ltr_path = 1;
		return;
	}
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	// When the platform keeps LTR to itself, the setting is not changed.
	if (!host || !host->native_ltr)
		return;
	if (!root_port) {
		if (!bridge || !bridge->ltr_path)
			return;
		// The bridge above is seen to before its child starts sending reports.
		pci_bridge_reenable_ltr(dev);
	}
	pcie_capability_clear_and_set_dword(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_LTR_EN);
	dev->ltr_path = 1;
}

void pci_configure_device(struct pci_dev *dev)
{
	pci_configure_mps(dev);
	pci_configure_extended_tags(dev, nullptr);
	pci_configure_relaxed_ordering(dev);
	pci_configure_ltr(dev);
}

void pcie_report_downtraining(struct pci_dev *dev)
{
	// The functions of a device share one link, so function 0 speaks for them.
	if (!pci_is_pcie(dev) || dev->is_virtfn || PCI_FUNC(dev->devfn) != 0)
		return;
	int type = pci_pcie_type(dev);
	// Only the types at the lower end of a link report, so a link is checked from one side.
	if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_LEG_END && type != PCI_EXP_TYPE_UPSTREAM)
		return;
	__pcie_print_link_status(dev, false);
}

/* Adding devices. */

void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
	// Adds a function that pci_setup_device has filled in: settings and capabilities first, then
	// the bus list, then the device model. Whoever finds it on the list sees it set up.
	pci_configure_device(dev);
	// A bridge passes system errors up only when told to.
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		u16 ctl;
		pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctl);
		if (!(ctl & PCI_BRIDGE_CTL_SERR))
			pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctl | PCI_BRIDGE_CTL_SERR);
	}

	dev->bus = bus;
	if (!dev->dev.parent)
		dev->dev.parent = bus->bridge;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = 0xffffffffull;

	pcie_retrain_failed_link(dev);
	// Header fix-ups run after the BARs are known and before the capabilities below are read, so
	// they can still influence those.
	pci_fixup_device(pci_fixup_header, dev);
	pci_apply_alignment_request(dev);
	dev->state_saved = 0;

	pci_ea_parse(dev);
	pci_msi_init(dev);
	pci_msix_init(dev);
	pci_allocate_save_buffers(dev);
	// Leaves bridge_d3 at its starting value; pci_bus_add_device has it refreshed later.
	pci_pm_setup(dev);
	pci_vpd_init(dev);
	pci_setup_ari_forwarding(dev);
	pci_acs_setup(dev);
	pci_aer_init(dev);
	pci_rcec_init(dev);
	pcie_report_downtraining(dev);
	pci_probe_reset_methods(dev);

	// Taken for the list change alone, as the set-up before it concerns a function nobody can find
	// yet.
	down_write(&pci_bus_sem);
	list_add_tail(&dev->bus_list, &bus->devices);
	up_write(&pci_bus_sem);

	int ret = pcibios_device_add(dev);
	if (ret < 0)
		pci_warn(dev, "platform device-add hook failed (%d)\n", ret);

	// Has to be false before device_add, which would otherwise offer the function to drivers
	// before resources are assigned. pci_bus_add_device lifts it.
	dev->match_driver = false;
	ret = device_add(&dev->dev);
	if (ret)
		pci_warn(dev, "device_add failed (%d)\n", ret);
}

void pci_bus_add_device(struct pci_dev *dev)
{
	pcibios_bus_add_device(dev);
	// The last fix-ups come before a driver can bind.
	pci_fixup_device(pci_fixup_final, dev);
	create_dev_resource_files(dev);
	attach_proc_device(dev);
	// The function is on the bus list and in the device model by now, which the refresh requires
	// to count it as present.
	pci_bridge_d3_refresh(dev);
	struct device_node *dn = dev->dev.of_node;
	// A node marked unavailable in the device tree leaves the function visible but without a
	// driver.
	dev->match_driver = !dn || __of_device_is_available(dn);
	int ret = device_attach(&dev->dev);
	// A deferred probe is tried again later and is no failure.
	if (ret < 0 && ret != -EPROBE_DEFER)
		pci_warn(dev, "device attach failed (%d)\n", ret);
	pci_dev_assign_added(dev, true);
}

void pci_bus_add_devices(const struct pci_bus *bus)
{
	struct pci_dev *dev;

	// Two passes: the functions on this bus are added first, and only then the buses below them,
	// so a bridge is in place before its children. Repeated calls skip what was added before.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (pci_dev_is_added(dev))
			continue;
		pci_bus_add_device(dev);
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!pci_dev_is_added(dev))
			continue;
		if (dev->subordinate)
			pci_bus_add_devices(dev->subordinate);
	}
}

/* Probing device numbers. */

static bool pci_bus_wait_rrs(struct pci_bus *bus, unsigned int devfn, u32 *l, int timeout)
{
	// The waits double, so after any number of them delay - 1 milliseconds have passed. With a
	// timeout of 100 they are 1, 2, 4 up to 64, together 127; then 128 exceeds the timeout and the
	// wait ends.
	int delay = 1;

	// Vendor 0x0001 is a completion with retry status: there, not ready.
	while ((*l & 0xffff) == 0x0001) {
		// A timeout of 0 means ask once and do not wait.
		if (!timeout)
			return false;
		if (delay > timeout) {
			pr_warn("pci %04x:%02x:%02x.%d: not ready after %dms; giving up\n", pci_domain_nr(bus),
				bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
			return false;
		}
		// Quiet for the first second or so; from then on there is a line for each further round.
		if (delay >= 1000)
			pr_info("pci %04x:%02x:%02x.%d: not ready after %dms; waiting\n", pci_domain_nr(bus),
				bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
		msleep(delay);
		delay *= 2;
		if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
			return false;
	}
	if (delay >= 1000)
		pr_info("pci %04x:%02x:%02x.%d: ready after %dms\n", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn),
			PCI_FUNC(devfn), delay - 1);
	return true;
}

// On success l holds the vendor in the low and the device in the high half. False covers an empty
// slot as well as a function that did not get ready in time.
bool pci_bus_generic_read_dev_vendor_id(struct pci_bus *bus, unsigned int devfn, u32 *l, int timeout)
{
	if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
		return false;
	// Nothing answers, or a vendor of all zeroes or ones.
	if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
		return false;
	if ((*l & 0xffff) == 0x0001)
		return pci_bus_wait_rrs(bus, devfn, l, timeout);
	return true;
}

bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, unsigned int devfn, u32 *l, int timeout)
{
	// Ports of this one bridge need a read sequence of their own; other buses use the generic one.
	if (bus->self && bus->self->vendor == 0x111d && bus->self->device == 0x80b5)
		return pci_idt_bus_read_vendor_id(bus, devfn, l, timeout);
	return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

static struct pci_dev *pci_scan_device(struct pci_bus *bus, unsigned int devfn)
{
	u32 l;

	if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, PCI_CRS_TIMEOUT))
		return nullptr;
	struct pci_dev *dev = pci_alloc_dev(bus);
	if (!dev)
		return nullptr;
	dev->devfn = devfn;
	// One read gives both: 0xabcd1234 is vendor 0x1234, device 0xabcd.
	dev->vendor = l & 0xffff;
	dev->device = (l >> 16) & 0xffff;
	if (pci_setup_device(dev)) {
		// The structure is counted since pci_alloc_dev, so dropping the reference runs the release
		// function and also returns the one on the bus.
		pci_dev_put(dev);
		return nullptr;
	}
	return dev;
}

struct pci_dev *pci_scan_single_device(struct pci_bus *bus, unsigned int devfn)
{
	struct pci_dev *dev = pci_get_slot(bus, devfn);

	if (dev) {
		// The reference from the lookup is dropped before returning, so the result is borrowed in
		// both cases; a caller that keeps it has to take its own.
		pci_dev_put(dev);
		return dev;
	}
	// Nothing known at this number yet, so the hardware is asked.
	dev = pci_scan_device(bus, devfn);
	if (!dev)
		return nullptr;
	pci_device_add(dev, bus);
	return dev;
}

// Below a PCI Express downstream port only device 0 can exist.
static bool only_one_child(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;

	if (!bridge || !pci_is_pcie(bridge) || !pcie_downstream_port(bridge))
		return false;
	// The flag forces all 32 device numbers to be tried even there.
	return !pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS);
}

// Returns the function to try after fn, or a negative value that ends the loop in pci_scan_slot.
// With ARI the functions form a linked list, otherwise the numbers 1 to 7 follow.
static int next_fn(struct pci_bus *bus, struct pci_dev *dev, int fn)
{
	if (pci_ari_enabled(bus)) {
		u16 cap;
		if (!dev)
			return -ENODEV;
		int pos = pci_find_ext_capability(dev, 0x0e);
		if (!pos || pci_read_config_word(dev, pos + 4, &cap))
			return -ENODEV;
		int next = (cap >> 8) & 0xff;
		// The next number has to be larger than the present one, so a damaged list or its closing
		// 0 ends the scan and cannot make it circle.
		return next <= fn ? -ENODEV : next;
	}
	if (fn >= 7)
		return -ENODEV;
	// A missing function does not end the search, as numbers may have gaps; an existing one that
	// says it is alone does.
	if (dev && !dev->multifunction)
		return -ENODEV;
	return fn + 1;
}

int pci_scan_slot(struct pci_bus *bus, unsigned int devfn)
{
	// Counts only functions not yet added, so a rescan reports what is new.
	int nr = 0;

	if (only_one_child(bus) && devfn > 0)
		return 0;
	for (int fn = 0; fn >= 0;) {
		struct pci_dev *dev = pci_scan_single_device(bus, devfn + fn);
		if (dev) {
			if (!pci_dev_is_added(dev))
				nr++;
			// A function above 0 proves that the device has several, whatever its header said.
			if (fn > 0)
				dev->multifunction = 1;
		} else if (fn == 0) {
			// A partitioned system may hand a cell functions without their function 0.
			if (!of_find_compatible_node(nullptr, nullptr, "jailhouse,cell"))
				break;
		}
		fn = next_fn(bus, dev, fn);
	}
	// Link state is set up once functions below the bridge are known, and only when new ones
	// turned up.
	if (bus->self && nr)
		aspm_init_link_state(bus->self);
	return nr;
}

/* Buses. */

static void pci_release_bus_dev(struct device *d)
{
	// Returns both references pci_add_new_bus took for a bridge, one through self and one through
	// bridge. A root bus has no self and returns just the one on its host bridge.
	struct pci_bus *bus = container_of(d, struct pci_bus, dev);

	if (bus->self)
		put_device(&bus->self->dev);
	put_device(bus->bridge);
	pci_bus_remove_resources(bus);
	kfree(bus);
}

static struct pci_bus *pci_alloc_bus(struct pci_bus *parent)
{
	struct pci_bus *b = (struct pci_bus *)kzalloc(sizeof(*b), GFP_KERNEL);

	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->resources);
	INIT_LIST_HEAD(&b->slots);
	b->max_bus_speed = PCI_SPEED_UNKNOWN;
	b->cur_bus_speed = PCI_SPEED_UNKNOWN;
	b->parent = parent;
	b->busn_res.flags = IORESOURCE_BUS;
	b->dev.dev_class = &pcibus_class;
	b->dev.release = pci_release_bus_dev;
	device_initialize(&b->dev);
	// A child starts with its parent's limits, such as the lack of extended configuration space;
	// pci_add_new_bus may add to them.
	if (parent) {
		b->sysdata = parent->sysdata;
		b->bus_flags = parent->bus_flags;
		b->domain_nr = parent->domain_nr;
	}
	return b;
}

static void pci_bus_set_name(struct pci_bus *b)
{
	snprintf(b->dev_name_buf, sizeof(b->dev_name_buf), "%04x:%02x", pci_domain_nr(b), b->number);
	b->dev.init_name = b->dev_name_buf;
}

// The per-domain parents of the root buses' ranges; never freed.
struct pci_domain_busn_res {
	struct list_head list;
	struct resource res;
	int domain_nr;
};
static LIST_HEAD(pci_domain_busn_res_list);

static struct resource *get_pci_domain_busn_res(int domain_nr)
{
	struct pci_domain_busn_res *r;

	// One record per domain, made at the first request, so root buses of the same domain compete
	// for the same 256 numbers.
	list_for_each_entry(r, &pci_domain_busn_res_list, list) {
		if (r->domain_nr == domain_nr)
			return &r->res;
	}
	r = (struct pci_domain_busn_res *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return nullptr;
	r->domain_nr = domain_nr;
	r->res.start = 0;
	r->res.end = 0xff;
	// The fixed flag marks the range as one that is not to be moved.
	r->res.flags = IORESOURCE_BUS | IORESOURCE_FIXED;
	list_add_tail(&r->list, &pci_domain_busn_res_list);
	return &r->res;
}

// Enters the range of a bus in the tree: under the parent bus, or for a root bus under its domain.
// A conflict is only logged, and the range then has no parent.
void pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max)
{
	struct resource *res = &b->busn_res, *parent_res;

	res->start = bus;
	res->end = bus_max;
	res->flags = IORESOURCE_BUS;
	res->name = b->name;
	if (!pci_is_root_bus(b)) {
		parent_res = &b->parent->busn_res;
	} else {
		parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
		res->flags |= IORESOURCE_FIXED;
	}
	// Without memory for the domain record the range stays outside the tree.
	if (!parent_res)
		return;
	struct resource *conflict = resource_request_conflict(parent_res, res);
	if (conflict)
		dev_info(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
			 pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
}

int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max)
{
	struct resource *res = &b->busn_res;
	struct resource old_res = *res;

	// A range may not end before it starts.
	if ((resource_size_t)bus_max < res->start)
		return -EINVAL;
	resource_size_t size = bus_max - res->start + 1;
	// A range inside the tree has to be resized by the resource code, which refuses to cut off
	// children or run into a neighbour. One outside has its end written directly.
	int ret = res->parent ? adjust_resource(res, res->start, size) : 0;
	if (!res->parent)
		res->end = bus_max;
	dev_info(&b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is", bus_max);
	// Ranges that could not be entered before get another try with the new end, which may be small
	// enough to fit.
	if (!ret && !res->parent)
		pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
	return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b)
{
	struct resource *res = &b->busn_res;

	// Does nothing for a range that never got into the tree.
	if (!res->flags || !res->parent)
		return;
	int ret = release_resource(res);
	dev_info(&b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

static bool pci_bridge_child_ext_cfg_accessible(struct pci_dev *bridge)
{
	// Extended accesses have to pass each bridge on the way, so one gap above settles it for
	// everything below.
	if (bridge->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)
		return false;
	if (pci_is_pcie(bridge)) {
		int type = pci_pcie_type(bridge);
		if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM)
			return true;
	}
	return pcix_ext_capable(bridge);
}

static const unsigned char pcix_bus_speed[16] = {
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX,	    PCI_SPEED_100MHz_PCIX,    PCI_SPEED_133MHz_PCIX,
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX_ECC, PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX_266, PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX_533, PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

static unsigned char agp_speed(int agp3, int agpstat)
{
	static const unsigned char agp_speeds[] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};
	int index = 0;

	// The highest rate bit that is set wins.
	if (agpstat & 4)
		index = 3;
	else if (agpstat & 2)
		index = 2;
	else if (agpstat & 1)
		index = 1;
	// In the AGP 3 layout the same bits stand for faster rates: 1 gives index 3, which is 4x, and
	// 2 gives index 4, which is 8x. A set third bit would lead to 5, past the table, and is turned
	// into unknown.
	if (agp3) {
		index += 2;
		if (index == 5)
			index = 0;
	}
	return agp_speeds[index];
}

static void pci_set_bus_speed(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	int pos;

	// The status register gives what the bridge can do, and the command register next to it what
	// was chosen.
	pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
	if (!pos)
		pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
	if (pos) {
		u32 agpstat, agpcmd;
		pci_read_config_dword(bridge, pos + 4, &agpstat);
		bus->max_bus_speed = agp_speed(agpstat & 8, agpstat & 7);
		pci_read_config_dword(bridge, pos + 8, &agpcmd);
		bus->cur_bus_speed = agp_speed(agpstat & 8, agpcmd & 7);
	}
	pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		u16 status;
		unsigned char max;
		pci_read_config_word(bridge, pos + 2, &status);
		// Tested from the fastest down, as a faster bridge may also set the bits of the slower
		// modes.
		if (status & 0x8000)
			max = PCI_SPEED_133MHz_PCIX_533;
		else if (status & 0x4000)
			max = PCI_SPEED_133MHz_PCIX_266;
		else if (status & 0x0002)
			max = ((status & 0x3000) == 0x2000) ? PCI_SPEED_133MHz_PCIX_ECC : PCI_SPEED_133MHz_PCIX;
		else
			max = PCI_SPEED_66MHz_PCIX;
		bus->max_bus_speed = max;
		bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
		// A PCI-X secondary bus ends here, so that the bridge's PCI Express link, if it has one,
		// does not overwrite the speeds.
		return;
	}
	if (pci_is_pcie(bridge)) {
		u32 linkcap;
		u16 linksta;
		pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
		bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
		pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
		pcie_update_link_speed(bus, linksta);
	}
}

struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *bridge, int busnr)
{
	struct pci_bus *child = pci_alloc_bus(parent);
	struct pci_host_bridge *host = pci_find_host_bridge(parent);

	if (!child)
		return nullptr;
	// The host bridge may give its child buses other access methods than its root bus.
	child->ops = host->child_ops ? host->child_ops : parent->ops;
	child->number = (unsigned char)busnr;
	child->busn_res.start = busnr;
	child->primary = (unsigned char)parent->busn_res.start;
	// Provisional: the real end is known when the buses below have been scanned.
	child->busn_res.end = 0xff;
	pci_bus_set_name(child);
	snprintf(child->name, sizeof(child->name), "PCI Bus %04x:%02x", pci_domain_nr(child), busnr);

	// Without a bridge the new bus hangs from the device its parent hangs from.
	if (!bridge) {
		child->dev.parent = parent->bridge;
		child->bridge = get_device(parent->bridge);
	} else {
		child->self = bridge;
		// Two references are taken on the bridge, this one and the one below, matching the two
		// that pci_release_bus_dev drops.
		child->bridge = get_device(&bridge->dev);
		child->dev.parent = child->bridge;
		pci_dev_get(bridge);
		pci_set_bus_speed(child);
		if (!pci_bridge_child_ext_cfg_accessible(bridge)) {
			child->bus_flags |= PCI_BUS_FLAGS_NO_EXTCFG;
			dev_info(&child->dev, "extended config space not accessible\n");
		}
		// A bridge's windows are its bus's resources.
		for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
			// The bus points at the bridge's own records, so an assignment made to either is seen
			// by both.
			child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
			child->resource[i]->name = child->name;
		}
		bridge->subordinate = child;
	}
	// The bus device and its files exist from here on, numbering reachable or not.
	int err = device_add(&child->dev);
	if (err) {
		WARN_ONCE(1, "pci_bus %s: registration failed (%d)\n", dev_name(&child->dev), err);
		if (bridge)
			bridge->subordinate = nullptr;
		put_device(&child->dev);
		return nullptr;
	}
	if (child->ops->add_bus) {
		int ret = child->ops->add_bus(child);
		if (ret < 0)
			dev_err(&child->dev, "failed to add bus: %d\n", ret);
	}
	create_bus_legacy_files(child);
	// Linked last, so that a walk over the parent's children finds a finished bus.
	down_write(&pci_bus_sem);
	list_add_tail(&child->node, &parent->children);
	up_write(&pci_bus_sem);
	return child;
}

// The bus numbers an Enhanced Allocation capability fixes for a bridge.
static bool pci_ea_fixed_busnrs(struct pci_dev *dev, u8 *sec, u8 *sub)
{
	int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
	u32 dw;

	if (!ea)
		return false;
	pci_read_config_dword(dev, ea + 4, &dw);
	// The low byte is the secondary and the next one the subordinate number: 0x0503 means buses 3
	// to 5. A secondary of 0 or a reversed pair counts as not fixed.
	u8 s = dw & 0xff, u = (dw >> 8) & 0xff;
	if (!s || u < s)
		return false;
	*sec = s;
	*sub = u;
	return true;
}

// Handles one bridge in one of two passes and returns the highest bus number used so far. Pass 0
// scans behind bridges whose numbers are kept, and pass 1 numbers the others, so new numbers start
// above those kept. available_buses are spare numbers to spread below.
static int pci_scan_bridge_avail(struct pci_bus *bus, struct pci_dev *dev, int max, unsigned int available_buses,
				  int pass)
{
	struct pci_bus *child;
	int is_cardbus = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
	u32 buses;
	u16 bctl;
	u8 primary, secondary, subordinate;
	int broken = 0;
	bool fixed_buses;
	u8 fixed_sec = 0, fixed_sub = 0;
	int next_busnr;

	// One dword holds primary, secondary and subordinate from the low byte up, with the secondary
	// latency on top: 0x00050201 means primary 1 and buses 2 to 5.
	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	primary = buses & 0xff;
	secondary = (buses >> 8) & 0xff;
	subordinate = (buses >> 16) & 0xff;

	// The bus the bridge sits on is known, so its number is used in place of the wired 0, and the
	// configuration is not called invalid for that.
	if (!primary && primary != bus->number && secondary && subordinate) {
		pci_warn(dev, "Primary bus is hard wired to 0\n");
		primary = bus->number;
	}
	// A bridge that firmware numbered badly is numbered afresh.
	if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
		pci_info(dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
		broken = 1;
	}

	// No master aborts as system errors while the bus behind is probed.
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
	if (pci_is_pcie(dev) && pcie_cap_has_rtctl(dev)) {
		u16 rtcap;
		pcie_capability_read_word(dev, PCI_EXP_RTCAP, &rtcap);
		if (rtcap & PCI_EXP_RTCAP_RRS_SV)
			pcie_capability_clear_and_set_word_locked(dev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_RRS_SVE);
	}

	// Kept as numbered: firmware set something, no renumbering was asked for, the values are
	// plausible and it is no CardBus bridge. Such a bridge is finished in pass 0.
	if ((secondary || subordinate) && !pci_has_flag(PCI_REASSIGN_ALL_BUS) && !is_cardbus && !broken) {
		if (pass)
			goto out;
		// A rescan, or a bus reachable through two bridges, finds its bus in place.
		child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child) {
			child = pci_add_new_bus(bus, dev, secondary);
			if (!child)
				goto out;
			child->primary = primary;
			pci_bus_insert_busn_res(child, secondary, subordinate);
			child->bridge_ctl = bctl;
		}
		// The child may spread what firmware reserved: buses 2 to 5 leave three spare numbers
		// besides its own.
		unsigned int cmax = pci_scan_child_bus_avail(child, subordinate - secondary);
		if ((int)cmax > subordinate)
			pci_warn(dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
		// The reserved range counts in full, even when fewer buses were found, so that later
		// numbers do not fall inside it.
		if (subordinate > max)
			max = subordinate;
	} else {
		if (!pass) {
			// Silence a bridge that pass 1 renumbers.
			if (pci_has_flag(PCI_REASSIGN_ALL_BUS) || broken || is_cardbus)
				pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
			// Numbering waits for pass 1, when the kept ranges are known. The write above has set
			// the three bus numbers to 0, so the bridge forwards nothing in between.
			goto out;
		}
		// Status bits are cleared by writing ones; errors from earlier probing should not be
		// blamed on what follows.
		pci_write_config_word(dev, PCI_STATUS, PCI_STATUS_CLEAR_ALL);

		fixed_buses = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && pci_ea_fixed_busnrs(dev, &fixed_sec, &fixed_sub);
		next_busnr = fixed_buses ? fixed_sec : max + 1;
		// Bus numbers end at 0xff: past them a bridge gets no bus at all.
		if (next_busnr > 0xff)
			goto out;

		// A bus of that number can exist already when this is a rescan, and is then scanned again
		// without making a second one.
		child = pci_find_bus(pci_domain_nr(bus), next_busnr);
		if (!child) {
			child = pci_add_new_bus(bus, dev, next_busnr);
			if (!child)
				goto out;
			// The range first reaches to the end of the parent's, so that configuration accesses
			// get through to deeper buses whose numbers are not known yet. It is cut back below.
			pci_bus_insert_busn_res(child, next_busnr, (int)bus->busn_res.end);
		}
		// The child itself uses one number, and also one of those set aside for it.
		max++;
		if (available_buses)
			available_buses--;

		// The latency byte is kept and the three numbers are replaced: primary 0, secondary 1 and
		// an end of 0xff give 0xff0100 in the lower 24 bits.
		buses = (buses & 0xff000000) | ((unsigned int)child->primary << 0) |
			((unsigned int)child->busn_res.start << 8) | ((unsigned int)child->busn_res.end << 16);
		// CardBus bridges get a secondary latency of 176.
		if (is_cardbus)
			buses = (buses & 0x00ffffff) | (0xb0u << 24);
		pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);

		if (!is_cardbus) {
			child->bridge_ctl = bctl;
			// What comes back is the highest number used anywhere below, which becomes this
			// bridge's subordinate number.
			max = (int)pci_scan_child_bus_avail(child, available_buses);
		} else {
			// Keep a few numbers for cards that carry bridges, as long as
			// they collide with no existing bus and no ancestor's range.
			int i;
			for (i = 0; i < 3; i++) {
				if (max + i + 1 > 0xff || pci_find_bus(pci_domain_nr(bus), max + i + 1))
					break;
				bool stop = false;
				if (!pci_has_flag(PCI_REASSIGN_ALL_BUS)) {
					for (struct pci_bus *parent = bus; parent->parent; parent = parent->parent) {
						int e = (int)parent->busn_res.end;
						if (e > max && e <= max + i) {
							// Halved so that a second CardBus bridge on the same parent may still
							// find a number.
							i /= 2;
							stop = true;
							break;
						}
					}
				}
				if (stop)
					break;
			}
			max += i;
		}
		// The fixed end applies whatever the scan found.
		if (fixed_buses)
			max = fixed_sub;
		// The record and the register are narrowed to the numbers really used, which frees the
		// rest for the next bridge.
		pci_bus_update_busn_res_end(child, max);
		pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
	}

	snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
		 pci_domain_nr(bus), child->number);

	// Numbers the ranges above cannot reach leave the subtree unusable.
	for (struct pci_bus *b = bus; b->parent; b = b->parent) {
		// Both ends of the child's range are held against each bus above except the root bus; the
		// first that does not contain them is reported, and nothing is undone.
		if (child->busn_res.end > b->busn_res.end || child->number > b->busn_res.end ||
		    child->number < b->number || child->busn_res.end < b->number) {
			pci_info(dev, "devices behind bridge are unusable because %pR cannot be assigned for them\n",
				 &child->busn_res);
			break;
		}
	}
out:
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	return max;
}

int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
	return pci_scan_bridge_avail(bus, dev, max, 0, pass);
}

// Scans the bus, then the bridges on it in two passes, and returns the highest number in use. It
// calls itself through pci_scan_bridge_avail, once for each bus below.
unsigned int pci_scan_child_bus_avail(struct pci_bus *bus, unsigned int available_buses)
{
	unsigned int used_buses, normal_bridges = 0, hotplug_bridges = 0;
	unsigned int start = (unsigned int)bus->busn_res.start;
	unsigned int max = start;
	struct pci_dev *dev;

	// Steps of 8 go through the 32 device numbers; pci_scan_slot takes care of the functions.
	for (unsigned int devfn = 0; devfn < 256; devfn += 8)
		pci_scan_slot(bus, devfn);
	// The platform's fix-up is run on the first scan only.
	if (!bus->is_added) {
		pcibios_fixup_bus(bus);
		bus->is_added = 1;
	}

	for_each_pci_bridge(dev, bus) {
		if (dev->is_hotplug_bridge)
			hotplug_bridges++;
		else
			normal_bridges++;
	}

	// Pass 0 keeps what firmware numbered well, reserving a bus per bridge.
	used_buses = 0;
	for_each_pci_bridge(dev, bus) {
		unsigned int cmax = max;
		max = (unsigned int)pci_scan_bridge_avail(bus, dev, (int)max, 0, 0);
		// One number is set aside for each bridge, and what a kept range used beyond that is
		// added. A kept range that raises max by 4 counts 1 and then 3.
		used_buses++;
		if (max - cmax > 1)
			used_buses += max - cmax - 1;
	}

	// Pass 1 numbers the rest, sharing the spare numbers among hot-plug bridges.
	for_each_pci_bridge(dev, bus) {
		unsigned int cmax = max, buses = 0;
		// A lone ordinary bridge, such as the upstream port of a switch, passes on everything,
		// since the hot-plug ports may be further down.
		if (!hotplug_bridges && normal_bridges == 1) {
			buses = available_buses;
		} else if (dev->is_hotplug_bridge) {
			// With 32 numbers and two hot-plug bridges alone on the bus each gets 16: the first
			// uses 16, which raises used_buses from 2 to 17, and 32 - 17 + 1 leaves 16 for the
			// second.
			buses = available_buses / hotplug_bridges;
			unsigned int left = available_buses - used_buses + 1;
			// The subtraction is unsigned, so a shortage would wrap to a huge number without this
			// test.
			if (available_buses + 1 < used_buses)
				left = 0;
			if (left < buses)
				buses = left;
		}
		max = (unsigned int)pci_scan_bridge_avail(bus, dev, (int)cmax, buses, 1);
		if (max - cmax > 1)
			used_buses += max - cmax - 1;
	}

	// A hot-plug bridge keeps room for what may be plugged in later.
	if (bus->self && bus->self->is_hotplug_bridge) {
		unsigned int budget = pci_hotplug_bus_size - 1;
		unsigned int need = available_buses > budget ? available_buses : budget;
		unsigned int end = (unsigned int)bus->busn_res.end;
		// Room is counted from the bus's own number: start 5 with a need of 7 reaches 12, or stops
		// at 10 if the range ends there.
		if (max - start < need)
			max = start + need < end ? start + need : end;
	}
	return max;
}

unsigned int pci_scan_child_bus(struct pci_bus *bus) { return pci_scan_child_bus_avail(bus, 0); }

int pci_hp_add_bridge(struct pci_dev *dev)
{
	struct pci_bus *parent = dev->bus;
	int busnr, start = (int)parent->busn_res.start, end = (int)parent->busn_res.end;

	// Looks for the first number without a bus in the parent's range.
	for (busnr = start; busnr <= end; busnr++) {
		if (!pci_find_bus(pci_domain_nr(parent), busnr))
			break;
	}
	// The decrement turns the free number into the highest one used, because pass 1 hands out max
	// + 1. It happens also on the way to the error, where busnr is no longer needed.
	if (busnr-- > end) {
		pci_err(dev, "No bus number available for hot-added bridge\n");
		return -1;
	}
	busnr = pci_scan_bridge_avail(parent, dev, busnr, 0, 0);
	// What is left up to the end of the parent's range is offered to hot-plug bridges below the
	// new one.
	int available_buses = end - busnr;
	pci_scan_bridge_avail(parent, dev, busnr, available_buses, 1);
	// Success is judged by whether the bridge has got a bus, not by the numbers returned.
	if (!dev->subordinate)
		return -1;
	return 0;
}

unsigned int pci_rescan_bus(struct pci_bus *bus)
{
	// The order matters: find the devices, give them addresses, and only then let drivers bind.
	unsigned int max = pci_scan_child_bus(bus);

	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return max;
}

unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge)
{
	struct pci_bus *bus = bridge->subordinate;
	unsigned int max = pci_scan_child_bus(bus);

	// Works on the bridge and not on the bus, so that the bridge's own windows can be sized anew
	// as well.
	pci_assign_unassigned_bridge_resources(bridge);
	pci_bus_add_devices(bus);
	return max;
}

/* Root buses. */

static void pci_release_host_bridge_dev(struct device *d)
{
	struct pci_host_bridge *bridge = to_pci_host_bridge(d);

	// Called while the windows and the private data behind the structure still exist.
	if (bridge->release_fn)
		bridge->release_fn(bridge);
	pci_free_resource_list(&bridge->windows);
	pci_free_resource_list(&bridge->dma_ranges);
	kfree(bridge);
}

struct pci_host_bridge *pci_alloc_host_bridge(size_t priv)
{
	// The caller's private area follows the structure in the same block and is zeroed and freed
	// with it.
	struct pci_host_bridge *bridge = (struct pci_host_bridge *)kzalloc(sizeof(*bridge) + priv, GFP_KERNEL);

	if (!bridge)
		return nullptr;
	INIT_LIST_HEAD(&bridge->windows);
	INIT_LIST_HEAD(&bridge->dma_ranges);
	// The operating system may own every native feature.
	bridge->native_aer = bridge->native_pcie_hotplug = bridge->native_shpc_hotplug = 1;
	bridge->native_pme = bridge->native_ltr = bridge->native_dpc = bridge->native_cxl_error = 1;
	// Negative means not chosen yet; pci_register_host_bridge then fills in the domain of the bus.
	bridge->domain_nr = -1;
	device_initialize(&bridge->dev);
	bridge->dev.release = pci_release_host_bridge_dev;
	return bridge;
}

static void devm_pci_alloc_host_bridge_release(void *data) { pci_free_host_bridge((struct pci_host_bridge *)data); }

struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv)
{
	struct pci_host_bridge *bridge = pci_alloc_host_bridge(priv);

	if (!bridge)
		return nullptr;
	bridge->dev.parent = dev;
	// When the action cannot be recorded it is run at once, so the bridge is already released on
	// this return.
	if (devm_add_action_or_reset(dev, devm_pci_alloc_host_bridge_release, bridge))
		return nullptr;
	// Nothing to free here, as the action recorded above does it when the owning device goes.
	if (devm_of_pci_bridge_init(dev, bridge))
		return nullptr;
	return bridge;
}

void pci_free_host_bridge(struct pci_host_bridge *bridge) { put_device(&bridge->dev); }

void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
				 void *release_data)
{
	bridge->release_fn = release_fn;
	bridge->release_data = release_data;
}

// Merges each window with the next one when they are of one kind, at one
// offset and adjacent: the first is emptied and the second takes its start.
static void pci_coalesce_windows(struct list_head *resources)
{
	struct resource_entry *window, *next;

	list_for_each_entry(window, resources, node) {
		// The last window has no successor to merge with.
		if (list_is_last(&window->node, resources))
			break;
		next = list_next_entry(window, node);
		struct resource *res = window->res, *next_res = next->res;
		if (res->flags != next_res->flags || window->offset != next->offset)
			continue;
		// Only neighbours in list order are compared. Three touching ranges end up in the last
		// one, since the second has taken over the first one's start by the time it is compared.
		if (res->end + 1 != next_res->start)
			continue;
		next_res->start = res->start;
		res->flags = res->start = res->end = 0;
	}
}

static void pci_announce_root_window(struct pci_bus *bus, struct resource_entry *window)
{
	struct resource *res = window->res;
	char addr[64];

	addr[0] = 0;
	if (window->offset) {
		// The bus sees the address without the offset: a window at 0x40000000 with an offset of
		// 0x40000000 starts at bus address 0.
		u64 start = (u64)res->start - window->offset, end = (u64)res->end - window->offset;
		if (resource_type(res) == IORESOURCE_IO)
			snprintf(addr, sizeof(addr), " (bus address [%#06llx-%#06llx])", start, end);
		else
			snprintf(addr, sizeof(addr), " (bus address [%#010llx-%#010llx])", start, end);
	}
	dev_info(&bus->dev, "root bus resource %pR%s\n", res, addr);
}

// Makes the root bus for a filled-in host bridge and registers both. After a failure the windows
// are back on the bridge, bridge->bus is null and the caller still has its reference on the
// bridge.
static int pci_register_host_bridge(struct pci_host_bridge *bridge)
{
	struct device *parent = bridge->dev.parent;
	struct resource_entry *window, *next;
	LIST_HEAD(resources);
	int err;

	struct pci_bus *bus = pci_alloc_bus(nullptr);
	if (!bus)
		return -ENOMEM;
	// Set before the domain is asked for, so that the bridge and its bus can be reached from each
	// other.
	bridge->bus = bus;
	bus->sysdata = bridge->sysdata;
	bus->ops = bridge->ops;
	bus->number = (unsigned char)bridge->busnr;
	bus->busn_res.start = bridge->busnr;
	bus->domain_nr = pci_domain_nr(bus);
	if (bridge->domain_nr < 0)
		bridge->domain_nr = bus->domain_nr;

	// The same root bus may be announced twice; the second attempt must not scan the devices
	// again.
	if (pci_find_bus(pci_domain_nr(bus), bridge->busnr)) {
		err = -EEXIST;
		goto free;
	}

	dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(bus), bridge->busnr);
	err = pcibios_root_bridge_prepare(bridge);
	if (err)
		goto free;

	// The windows leave the record while the bridge is added, and come
	// back one by one below, merged where they touch.
	list_splice_init(&bridge->windows, &resources);
	err = device_add(&bridge->dev);
	if (err) {
		// The windows belong to the caller's bridge and have to be on it again before the error is
		// returned.
		list_splice_init(&resources, &bridge->windows);
		goto free;
	}

	// The bus holds its bridge from here on, and pci_release_bus_dev lets go of it.
	bus->bridge = get_device(&bridge->dev);
	bus->dev.parent = bus->bridge;
	pci_set_bus_of_node(bus);
	if (bridge->msi_domain && !pci_host_of_has_msi_map(parent))
		bus->bus_flags |= PCI_BUS_FLAGS_NO_MSI;

	pci_bus_set_name(bus);
	snprintf(bus->name, sizeof(bus->name), "PCI Bus %04x:%02x", pci_domain_nr(bus), bus->number);
	err = device_add(&bus->dev);
	if (err)
		goto unregister;

	pcibios_add_bus(bus);
	if (bus->ops->add_bus) {
		err = bus->ops->add_bus(bus);
		if (WARN_ON(err < 0))
			dev_err(&bus->dev, "failed to add bus: %d\n", err);
	}
	create_bus_legacy_files(bus);

	if (parent)
		dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&bus->dev));
	else
		pr_info("PCI host bridge to bus %s\n", dev_name(&bus->dev));

	// Has to come before the loop, which drops the emptied windows and enters the rest in the bus.
	pci_coalesce_windows(&resources);
	list_for_each_entry_safe(window, next, &resources, node) {
		struct resource *res = window->res;
		if (!res->flags && !res->start && !res->end) {
			// An entry emptied by the merge; the range it stood for lives on in its successor.
			release_resource(res);
			list_del(&window->node);
			kfree(window);
			continue;
		}
		list_move_tail(&window->node, &bridge->windows);
		// A bus-number window sets the range of the root bus; other kinds become resources that
		// devices below can be given.
		if (res->flags & IORESOURCE_BUS)
			pci_bus_insert_busn_res(bus, bus->number, (int)res->end);
		else
			pci_bus_add_resource(bus, res, 0);
		pci_announce_root_window(bus, window);
	}

	down_write(&pci_bus_sem);
	// Linked last, with windows and names complete.
	list_add_tail(&bus->node, &pci_root_buses);
	up_write(&pci_bus_sem);
	return 0;

unregister:
	list_splice_init(&resources, &bridge->windows);
	put_device(&bridge->dev);
	device_del(&bridge->dev);
	// The reference on the bridge has just been dropped, so the pointer is cleared before the
	// final put, or the release function would drop it again.
	bus->bridge = nullptr;
	bridge->bus = nullptr;
	pci_release_bus_of_node(bus);
	put_device(&bus->dev);
	return err;
free:
	bridge->bus = nullptr;
	pci_release_bus_of_node(bus);
	// Freed directly, as on these paths the bus has not been added to the device model.
	kfree(bus);
	return err;
}

struct pci_bus *pci_create_root_bus(struct device *parent, int busnr, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources)
{
	struct pci_host_bridge *bridge = pci_alloc_host_bridge(0);

	if (!bridge)
		return nullptr;
	bridge->dev.parent = parent;
	// Moved and not copied: on success the caller's list is empty and the windows belong to the
	// bridge.
	list_splice_init(resources, &bridge->windows);
	bridge->sysdata = sysdata;
	bridge->busnr = busnr;
	bridge->ops = ops;
	if (pci_register_host_bridge(bridge) < 0) {
		// The caller keeps its windows when no bus came of them.
		list_splice_init(&bridge->windows, resources);
		put_device(&bridge->dev);
		return nullptr;
	}
	// The root bus holds the bridge from here on.
	put_device(&bridge->dev);
	// Reading the bridge after the put is fine because the bus took a reference of its own.
	return bridge->bus;
}

static struct resource_entry *pci_busn_window(struct pci_host_bridge *bridge)
{
	struct resource_entry *window;

	list_for_each_entry(window, &bridge->windows, node) {
		if (window->res->flags & IORESOURCE_BUS)
			return window;
	}
	return nullptr;
}

int pci_scan_root_bus_bridge(struct pci_host_bridge *bridge)
{
	if (!bridge)
		return -EINVAL;
	struct resource_entry *window = pci_busn_window(bridge);
	bool found = window != nullptr;
	// A bus-number window overrules the number the bridge came with, and has to be applied before
	// the bus is registered.
	if (found)
		bridge->busnr = (int)window->res->start;
	int ret = pci_register_host_bridge(bridge);
	if (ret < 0)
		return ret;
	struct pci_bus *b = bridge->bus;
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bridge->busnr);
		// With no range given, everything up to 255 is allowed for the scan and cut back
		// afterwards to what was used.
		pci_bus_insert_busn_res(b, bridge->busnr, 255);
	}
	unsigned int max = pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, (int)max);
	return 0;
}

struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				  struct list_head *resources)
{
	struct resource_entry *window;
	bool found = false;

	list_for_each_entry(window, resources, node) {
		if (window->res->flags & IORESOURCE_BUS) {
			// Found before the bus is made, because creating it moves the windows off the caller's
			// list.
			bus = (int)window->res->start;
			found = true;
			break;
		}
	}
	struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
	if (!b)
		return nullptr;
	// Same course as in pci_scan_root_bus_bridge: an open range first, then the end that the scan
	// arrived at.
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		pci_bus_insert_busn_res(b, bus, 255);
	}
	unsigned int max = pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, (int)max);
	return b;
}

// The whole of each space; the records live as long as the system.
static struct resource pci_scan_bus_busn = {.start = 0, .end = 0xff, .name = "PCI busn", .flags = IORESOURCE_BUS};

struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata)
{
	LIST_HEAD(resources);

	pci_add_resource(&resources, &ioport_resource);
	pci_add_resource(&resources, &iomem_resource);
	pci_add_resource(&resources, &pci_scan_bus_busn);
	struct pci_bus *b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
	if (!b) {
		// The failed creation has put the windows back on the local list, so they are freed here.
		pci_free_resource_list(&resources);
		return nullptr;
	}
	// Functions are found and registered, but assigning resources and offering them to drivers is
	// left to the caller.
	pci_scan_child_bus(b);
	return b;
}

int pci_host_probe(struct pci_host_bridge *bridge)
{
	struct pci_bus *bus, *child;
	int ret = pci_scan_root_bus_bridge(bridge);

	if (ret < 0) {
		dev_err(bridge->dev.parent, "Scanning root bridge failed");
		return ret;
	}
	bus = bridge->bus;
	// In probe-only mode the addresses found in the registers are claimed as they are; otherwise
	// new ones are assigned and payload sizes set.
	if (pci_has_flag(PCI_PROBE_ONLY)) {
		pci_bus_claim_resources(bus);
	} else {
		pci_assign_unassigned_bus_resources(bus);
		// Begins with the children, as the root bus has no bridge whose link could be configured.
		list_for_each_entry(child, &bus->children, node)
			pcie_bus_configure_settings(child);
	}
	// Last, so that drivers find addresses and payload sizes settled.
	pci_bus_add_devices(bus);
	return 0;
}

/* Walking. */

static int pci_walk_bus_in(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	// Depth first: a bridge is visited before what is behind it. A non-zero result ends the whole
	// walk, not just the current bus.
	struct pci_dev *dev;

	list_for_each_entry(dev, &top->devices, bus_list) {
		int ret = cb(dev, userdata);
		if (ret)
			return ret;
		if (dev->subordinate) {
			ret = pci_walk_bus_in(dev->subordinate, cb, userdata);
			if (ret)
				return ret;
		}
	}
	return 0;
}

void pci_walk_bus_locked(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	// For callers that hold pci_bus_sem already; the walk's result is not passed on.
	pci_walk_bus_in(top, cb, userdata);
}

void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	// Held for the whole walk, so the lists stay put while the callback runs.
	down_read(&pci_bus_sem);
	pci_walk_bus_in(top, cb, userdata);
	up_read(&pci_bus_sem);
}

// Ends the iteration at the first device, so a non-zero result means there is at least one.
static int pci_any_dev(struct device *, void *) { return 1; }

int no_pci_devices(void) { return !bus_for_each_dev(&pci_bus_type, nullptr, nullptr, pci_any_dev); }

// The safe policy's payload code: the least any function below supports,
// and 128 bytes when a hot-plug switch port could bring a smaller one.
static int pcie_find_smpss(struct pci_dev *dev, void *data)
{
	u8 *smpss = (u8 *)data;

	if (!pci_is_pcie(dev))
		return 0;
	// Code 0 is 128 bytes, which every function can take.
	if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		*smpss = 0;
	if (*smpss > dev->pcie_mpss)
		*smpss = dev->pcie_mpss;
	return 0;
}

static void pcie_write_mps(struct pci_dev *dev, int mps)
{
	// The performance policy disregards the common value: each function takes its own maximum,
	// capped by the bridge above. A function good for 512 below a bridge set to 256 gets 256.
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		mps = 128 << dev->pcie_mpss;
		// The bridge above is set before the functions below it.
		struct pci_dev *bridge = pci_upstream_bridge(dev);
		if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && bridge)
			mps = min(mps, pcie_get_mps(bridge));
	}
	if (pcie_set_mps(dev, mps))
		pci_err(dev, "Failed attempting to set the MPS\n");
}

// Read requests no larger than the payload, halving until the function takes one.
static void pcie_write_mrrs(struct pci_dev *dev)
{
	if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
		return;
	// Starts at the payload size just set, so pcie_write_mps has to run first.
	int mrrs = pcie_get_mps(dev);
	// Ends when the value is already in place, when one is accepted, or below 128. Starting from
	// 512, refusals lead to 256, then 128, then 64, which is reported as failure.
	while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
		if (!pcie_set_readrq(dev, mrrs))
			break;
		pci_warn(dev, "Failed attempting to set the MRRS\n");
		mrrs /= 2;
	}
	if (mrrs < 128)
		pci_err(dev, "MRRS was unable to be configured with a safe value.  If problems are experienced, try running "
			     "with pci=pcie_bus_safe\n");
}

static int pcie_bus_configure_set(struct pci_dev *dev, void *data)
{
	if (!pci_is_pcie(dev))
		return 0;
	// The default and the hands-off policy change nothing at this stage.
	if (pcie_bus_config != PCIE_BUS_SAFE && pcie_bus_config != PCIE_BUS_PERFORMANCE &&
	    pcie_bus_config != PCIE_BUS_PEER2PEER)
		return 0;
	int orig_mps = pcie_get_mps(dev);
	// Turns the code back into bytes; the code stays 0, so 128, unless the safe policy worked out
	// another.
	pcie_write_mps(dev, 128 << *(u8 *)data);
	pcie_write_mrrs(dev);
	pci_info(dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
		 128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
	return 0;
}

void pcie_bus_configure_settings(struct pci_bus *bus)
{
	// For the peer-to-peer policy this 0 is the final answer: 128 bytes everywhere, so any two
	// functions can talk to each other.
	u8 smpss = 0;

	if (!bus->self || !pci_is_pcie(bus->self))
		return;
	if (pcie_bus_config == PCIE_BUS_SAFE) {
		// Starts from the bridge's own limit, then the walk lowers it to the weakest function
		// below.
		smpss = bus->self->pcie_mpss;
		pcie_find_smpss(bus->self, &smpss);
		pci_walk_bus(bus, pcie_find_smpss, &smpss);
	}
	// The bridge first and then what is below it, as pcie_write_mps reads the value already set
	// above.
	pcie_bus_configure_set(bus->self, &smpss);
	pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

