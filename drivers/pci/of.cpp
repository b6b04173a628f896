// PCI and the device tree: a device's legacy interrupt through the host
// bridge's "interrupt-map", and a bridge's fixed domain number.
#include <zelvo/pci.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/of_irq.h>

// The interrupt of (slot, pin) on a root bus, through the "interrupt-map"
// of the host bridge's node; pins of devices behind bridges are swizzled
// up to the root bus first.
int of_irq_parse_and_map_pci(const struct pci_dev *dev, u8 slot, u8 pin)
{
	struct of_phandle_args oirq = {};
	const struct pci_dev *pdev = dev;
	__be32 laddr[3];

	if (!pin)
		return 0;
	while (!pci_is_root_bus(pdev->bus)) {
		pin = (u8)(((pin - 1 + PCI_SLOT(pdev->devfn)) % 4) + 1);
		pdev = pdev->bus->self;
	}
	struct device_node *np = pcibios_get_phb_of_node(pdev->bus);
	if (!np)
		return -ENODEV;
	laddr[0] = cpu_to_be32((pdev->bus->number << 16) | (pdev->devfn << 8));
	laddr[1] = laddr[2] = 0;
	oirq.np = np;
	oirq.args_count = 1;
	oirq.args[0] = pin;
	int rc = of_irq_parse_raw(laddr, &oirq);
	of_node_put(np);
	if (rc)
		return rc;
	return (int)irq_create_of_mapping(&oirq);
}

int of_get_pci_domain_nr(struct device_node *node)
{
	u32 domain;

	if (!node || of_property_read_u32(node, "zelvo,pci-domain", &domain))
		return -EINVAL;
	return (int)(u16)domain;
}
