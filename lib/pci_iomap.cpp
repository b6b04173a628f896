// Kernel mappings of PCI base address registers for drivers: a port
// range for an I/O BAR, an uncached guarded mapping of a memory BAR, or
// a write-combining mapping of a memory BAR.
#include <zelvo/pci.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>

// The span of the BAR from offset on, cut to maxlen: false when nothing is left.
static bool pci_iomap_span(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen,
			   resource_size_t *start, resource_size_t *len)
{
	if (bar < 0 || bar >= PCI_STD_NUM_BARS)
		return false;
	*start = pci_resource_start(dev, bar);
	*len = pci_resource_len(dev, bar);
	if (*len <= offset || !*start)
		return false;
	*start += offset;
	*len -= offset;
	if (maxlen && *len > maxlen)
		*len = maxlen;
	return true;
}

void *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
	resource_size_t start, len;

	if (!pci_iomap_span(dev, bar, offset, maxlen, &start, &len))
		return nullptr;
	unsigned long flags = pci_resource_flags(dev, bar);
	if (flags & IORESOURCE_IO)
		return ioport_map(start, (unsigned int)len);
	if (flags & IORESOURCE_MEM)
		return ioremap(start, len);
	return nullptr;
}

void *pci_iomap_wc_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
	resource_size_t start, len;

	if (bar < 0 || bar >= PCI_STD_NUM_BARS || (pci_resource_flags(dev, bar) & IORESOURCE_IO))
		return nullptr;
	if (!pci_iomap_span(dev, bar, offset, maxlen, &start, &len))
		return nullptr;
	if (pci_resource_flags(dev, bar) & IORESOURCE_MEM)
		return ioremap_wc(start, len);
	return nullptr;
}

void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }

void *pci_iomap_wc(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	return pci_iomap_wc_range(dev, bar, 0, maxlen);
}

// A mapping inside one of the function's port windows needs no undoing.
void pci_iounmap(struct pci_dev *dev, void *addr)
{
	unsigned long a = (unsigned long)addr;

	for (int bar = 0; bar < PCI_STD_NUM_BARS; bar++) {
		if (!(pci_resource_flags(dev, bar) & IORESOURCE_IO) || !pci_resource_len(dev, bar))
			continue;
		if (a >= isa_io_base + pci_resource_start(dev, bar) && a <= isa_io_base + pci_resource_end(dev, bar)) {
			ioport_unmap(addr);
			return;
		}
	}
	iounmap(addr);
}
