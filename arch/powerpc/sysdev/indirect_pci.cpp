// Configuration cycles through a host bridge's address/data register
// pair: the address word names bus, device, function and register, then
// the data register carries the value, little-endian as on the PCI bus.
#include <zelvo/io.h>
#include <zelvo/pfn.h>
#include <arch/machdep.h>
#include <arch/pci-bridge.h>

// Puts the address of one cycle in the address register: the data
// register's byte for it, or null when the device cannot be reached.
static volatile u8 *indirect_select(struct pci_controller *hose, unsigned char bus_number, unsigned int devfn,
				    int offset)
{
	if (hose->indirect_flags & INDIRECT_CFG_LINK_DOWN) {
		if (bus_number != hose->first_bus_number || devfn != 0)
			return nullptr;
	}
	if (ppc_md.pci_exclude_device && ppc_md.pci_exclude_device(hose, bus_number, (unsigned char)devfn))
		return nullptr;

	bool first = bus_number == hose->first_bus_number;
	u32 type = (hose->indirect_flags & INDIRECT_CFG_SET_TYPE_BIT) && !first;
	u32 bus_no = first ? (u32)hose->own_bus_number : bus_number;
	u32 reg = (u32)offset & 0xfc;
	if (hose->indirect_flags & INDIRECT_CFG_EXTENDED_REG)
		reg |= ((u32)offset & 0xf00) << 16;

	u32 addr = 0x80000000 | bus_no << 16 | devfn << 8 | reg | type;
	if (hose->indirect_flags & INDIRECT_CFG_BIG_ENDIAN)
		out_be32(hose->cfg_addr, addr);
	else
		out_le32(hose->cfg_addr, addr);
	return (volatile u8 *)hose->cfg_data + (offset & 3);
}

int __indirect_read_config(struct pci_controller *hose, unsigned char bus_number, unsigned int devfn, int offset,
			   int len, u32 *val)
{
	volatile u8 *cfg_data = indirect_select(hose, bus_number, devfn, offset);

	if (!cfg_data)
		return PCIBIOS_DEVICE_NOT_FOUND;
	switch (len) {
	case 1:
		*val = in_8(cfg_data);
		break;
	case 2:
		*val = in_le16((volatile u16 *)cfg_data);
		break;
	default:
		*val = in_le32((volatile u32 *)cfg_data);
		break;
	}
	return PCIBIOS_SUCCESSFUL;
}

int indirect_read_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val)
{
	return __indirect_read_config(pci_bus_to_host(bus), bus->number, devfn, offset, len, val);
}

int indirect_write_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 val)
{
	struct pci_controller *hose = pci_bus_to_host(bus);
	volatile u8 *cfg_data = indirect_select(hose, bus->number, devfn, offset);

	if (!cfg_data)
		return PCIBIOS_DEVICE_NOT_FOUND;
	// The root complex must not see its own primary bus number changed.
	if ((hose->indirect_flags & INDIRECT_CFG_HIDE_PRIMARY_BUS) && offset == PCI_PRIMARY_BUS &&
	    bus->number == hose->first_bus_number)
		val &= 0xffffff00;
	// Some bridges take no multi-read setting through the cache-line size.
	if ((hose->indirect_flags & INDIRECT_CFG_NO_MULTI_READ) && offset == PCI_CACHE_LINE_SIZE)
		val = 0;
	switch (len) {
	case 1:
		out_8(cfg_data, (u8)val);
		break;
	case 2:
		out_le16((volatile u16 *)cfg_data, (u16)val);
		break;
	default:
		out_le32((volatile u32 *)cfg_data, val);
		break;
	}
	return PCIBIOS_SUCCESSFUL;
}

struct pci_ops indirect_pci_ops = {.read = indirect_read_config, .write = indirect_write_config};

void setup_indirect_pci(struct pci_controller *hose, resource_size_t cfg_addr, resource_size_t cfg_data, u32 flags)
{
	resource_size_t base = cfg_addr & PAGE_MASK;
	void *mbase = ioremap(base, PAGE_SIZE);

	hose->cfg_addr = mbase ? (volatile u32 *)((u8 *)mbase + (cfg_addr & ~PAGE_MASK)) : nullptr;
	// Both registers usually share one page.
	if ((cfg_data & PAGE_MASK) != base)
		mbase = ioremap(cfg_data & PAGE_MASK, PAGE_SIZE);
	hose->cfg_data = mbase ? (volatile u8 *)mbase + (cfg_data & ~PAGE_MASK) : nullptr;
	hose->ops = &indirect_pci_ops;
	hose->indirect_flags = flags;
}
