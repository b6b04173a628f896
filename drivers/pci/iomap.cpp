// Mappings and reservations of PCI base address registers for drivers.
#include <zelvo/pci.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/errno.h>

// Maps a function's BARs into kernel address space and claims their address ranges so that two
// drivers can't hold the same one. Both halves choose between port and memory handling by the
// BAR's resource flags. Mapping and reserving are independent here: neither one performs or checks
// the other.
void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	resource_size_t start, len;
	unsigned long flags;

	if (bar < 0 || bar >= PCI_STD_NUM_BARS)
		return nullptr;
	start = pci_resource_start(dev, bar);
	len = pci_resource_len(dev, bar);
	flags = pci_resource_flags(dev, bar);
	if (!len || !start)
		return nullptr;
	// A maxlen of 0 asks for the whole BAR, and a larger one never extends the mapping past its
	// end.
	if (maxlen && len > maxlen)
		len = maxlen;
	if (flags & IORESOURCE_IO)
		return ioport_map(start, (unsigned int)len);
	if (flags & IORESOURCE_MEM)
		return ioremap(start, len);
	return nullptr;
}

// A mapping inside one of the function's port windows needs no undoing.
void pci_iounmap(struct pci_dev *dev, void *addr)
{
	unsigned long a = (unsigned long)addr;

	for (int bar = 0; bar < PCI_STD_NUM_BARS; bar++) {
		if (!(pci_resource_flags(dev, bar) & IORESOURCE_IO) || !pci_resource_len(dev, bar))
			continue;
		// The address alone tells the two kinds apart: port mappings lie at isa_io_base plus the
		// port number, and the resource end is inclusive.
		if (a >= isa_io_base + pci_resource_start(dev, bar) && a <= isa_io_base + pci_resource_end(dev, bar)) {
			ioport_unmap(addr);
			return;
		}
	}
	iounmap(addr);
}

int pci_request_region(struct pci_dev *pdev, int bar, const char *name)
{
	resource_size_t len = pci_resource_len(pdev, bar);
	unsigned long flags = pci_resource_flags(pdev, bar);
	struct resource *r = nullptr;

	// An unimplemented BAR counts as success with nothing claimed, so a mask may name it.
	if (!len)
		return 0;
	if (flags & IORESOURCE_IO)
		r = request_region(pci_resource_start(pdev, bar), len, name);
	else if (flags & IORESOURCE_MEM)
		r = request_mem_region(pci_resource_start(pdev, bar), len, name);
	else
		return 0;
	return r ? 0 : -EBUSY;
}

void pci_release_region(struct pci_dev *pdev, int bar)
{
	resource_size_t len = pci_resource_len(pdev, bar);
	unsigned long flags = pci_resource_flags(pdev, bar);

	if (!len)
		return;
	if (flags & IORESOURCE_IO)
		release_region(pci_resource_start(pdev, bar), len);
	else if (flags & IORESOURCE_MEM)
		release_mem_region(pci_resource_start(pdev, bar), len);
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *name)
{
	int i, rc;

	for (i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (!(bars & (1 << i)))
			continue;
		rc = pci_request_region(pdev, i, name);
		if (rc)
			goto undo;
	}
	return 0;
undo:
	// BAR i itself was not claimed, so the undo starts one below it: with bars 0x7 and a failure
	// on BAR 2, it releases 1 and then 0.
	while (--i >= 0)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
	return rc;
}

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
}
