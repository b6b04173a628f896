// Asks the bus scan to probe every device number below PCI Express
// downstream ports, as the "pci=pcie_scan_all" option will: set at the
// arch level, before the subsys level scans the host bridge.
#include <zelvo/init.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

static int pci_scan_all_on(void)
{
	pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
	pr_info("pci: probing every device number below PCI Express ports\n");
	return 0;
}
arch_initcall(pci_scan_all_on);
