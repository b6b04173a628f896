// Configuration-space access through a bus's operations, serialised by one
// lock as the host bridges' address/data pairs need, and the walk of the
// standard capability list.
#include <zelvo/pci.h>
#include <zelvo/spinlock.h>

static DEFINE_RAW_SPINLOCK(pci_lock);

static int pci_bus_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	unsigned long flags;
	u32 data = 0;

	// Unaligned accesses never reach the bridge; they read as a failed one does.
	if (where & (size - 1)) {
		*val = ~0u;
		return PCIBIOS_BAD_REGISTER_NUMBER;
	}
	raw_spin_lock_irqsave(&pci_lock, flags);
	int res = bus->ops->read(bus, devfn, where, size, &data);
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	// A failed read gives all ones, as a master abort does on the bus.
	*val = res ? ~0u : data;
	return res;
}

static int pci_bus_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	unsigned long flags;

	if (where & (size - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	raw_spin_lock_irqsave(&pci_lock, flags);
	int res = bus->ops->write(bus, devfn, where, size, val);
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	return res;
}

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
	u32 v;
	int res = pci_bus_read(bus, devfn, where, 1, &v);
	*val = (u8)v;
	return res;
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
	u32 v;
	int res = pci_bus_read(bus, devfn, where, 2, &v);
	*val = (u16)v;
	return res;
}

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
	return pci_bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
	return pci_bus_write(bus, devfn, where, 1, val);
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
	return pci_bus_write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
	return pci_bus_write(bus, devfn, where, 4, val);
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

static int pci_absent_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	*val = ~0u;
	return PCIBIOS_DEVICE_NOT_FOUND;
}

static int pci_absent_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	return PCIBIOS_DEVICE_NOT_FOUND;
}

struct pci_ops pci_absent_ops = {pci_absent_read, pci_absent_write};

// At most 48 entries fit in the 192 bytes after the header: a longer
// walk is a loop in a broken list.
#define PCI_FIND_CAP_TTL 48

int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
	u16 status;
	u8 hdr, pos;

	if (pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
		return 0;
	if (pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr))
		return 0;
	int start = (hdr & 0x7f) == PCI_HEADER_TYPE_CARDBUS ? PCI_CB_CAPABILITY_LIST : PCI_CAPABILITY_LIST;
	if (pci_bus_read_config_byte(bus, devfn, start, &pos))
		return 0;
	for (int ttl = PCI_FIND_CAP_TTL; ttl && pos >= 0x40; ttl--) {
		u16 ent;
		pos &= ~3;
		if (pci_bus_read_config_word(bus, devfn, pos, &ent))
			return 0;
		if ((ent & 0xff) == 0xff)
			return 0;
		if ((ent & 0xff) == cap)
			return pos;
		pos = (u8)(ent >> 8);
	}
	return 0;
}

int pci_find_capability(struct pci_dev *dev, int cap) { return pci_bus_find_capability(dev->bus, dev->devfn, cap); }
