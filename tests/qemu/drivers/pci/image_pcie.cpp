// Shows what the core recorded of each PCI Express function behind
// QEMU's root port and switch: its port type, the link report of the
// endpoint, and the endpoint's configuration size (the host bridge sends
// no extended register bits, so offset 0x100 aliases the header). Runs
// at the late level, after the subsys level has scanned the bus.
#include <zelvo/init.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

static int pcie_show_functions(void)
{
	struct pci_dev *dev = nullptr;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (!pci_is_pcie(dev))
			continue;
		pr_info("pcie: %s type %d\n", pci_name(dev), pci_pcie_type(dev));
		if (pci_pcie_type(dev) == PCI_EXP_TYPE_ENDPOINT) {
			pcie_print_link_status(dev);
			pr_info("pcie: %s config size %d\n", pci_name(dev), dev->cfg_size);
		}
	}
	pr_info("pcie: done\n");
	return 0;
}
late_initcall(pcie_show_functions);
