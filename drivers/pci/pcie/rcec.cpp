// Root-complex event collectors and the integrated endpoints they serve:
// those on the collector's own bus that its bitmap names, and (from
// version 2 of the capability) every one on the buses of its range.
#include "../pci.h"

#include <zelvo/slab.h>

static bool rcec_serves(struct pci_dev *rcec, struct pci_dev *dev)
{
	if (pci_pcie_type(dev) != PCI_EXP_TYPE_RC_END)
		return false;
	struct rcec_ea *ea = rcec->rcec_ea;
	// Without a range (0xff..0) no other bus is inside it.
	if (dev->bus->number != rcec->bus->number)
		return dev->bus->number >= ea->nextbusn && dev->bus->number <= ea->lastbusn;
	return ea->bitmap & (1u << PCI_SLOT(dev->devfn));
}

static int link_rcec_helper(struct pci_dev *dev, void *data)
{
	struct pci_dev *rcec = (struct pci_dev *)data;
	if (pci_is_pcie(dev) && rcec_serves(rcec, dev))
		dev->rcec = rcec;
	return 0;
}

static void walk_rcec(struct pci_dev *rcec, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	struct rcec_ea *ea = rcec->rcec_ea;
	pci_walk_bus(rcec->bus, cb, userdata);
	if (ea->nextbusn == 0xff && ea->lastbusn == 0x00)
		return;
	for (unsigned int busn = ea->nextbusn; busn <= ea->lastbusn; busn++) {
		if (busn == rcec->bus->number)
			continue;
		struct pci_bus *bus = pci_find_bus(pci_domain_nr(rcec->bus), busn);
		if (bus)
			pci_walk_bus(bus, cb, userdata);
	}
}

void pcie_link_rcec(struct pci_dev *rcec)
{
	if (!rcec->rcec_ea)
		return;
	walk_rcec(rcec, link_rcec_helper, rcec);
}

void pci_rcec_init(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_RC_EC)
		return;
	int rcec = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_RCEC);
	if (!rcec)
		return;
	struct rcec_ea *ea = (struct rcec_ea *)kzalloc(sizeof(*ea), GFP_KERNEL);
	if (!ea)
		return;
	dev->rcec_ea = ea;
	pci_read_config_dword(dev, rcec + PCI_RCEC_RCIEP_BITMAP, &ea->bitmap);
	u32 hdr;
	pci_read_config_dword(dev, rcec, &hdr);
	if (((hdr >> 16) & 0xf) >= 2) {
		u32 busn;
		pci_read_config_dword(dev, rcec + PCI_RCEC_BUSN, &busn);
		ea->nextbusn = (u8)(busn >> 8);
		ea->lastbusn = (u8)(busn >> 16);
	} else {
		// Version 1 serves its own bus only.
		ea->nextbusn = 0xff;
		ea->lastbusn = 0x00;
	}
}

void pci_rcec_exit(struct pci_dev *dev)
{
	kfree(dev->rcec_ea);
	dev->rcec_ea = nullptr;
}
