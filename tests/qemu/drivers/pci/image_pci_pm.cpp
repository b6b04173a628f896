// Moves the first function with a power-management capability to D3hot
// and back, reading PMCSR after each step, once the subsys level has
// scanned the bus; the BARs must be the same afterwards.
#include <zelvo/init.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

static int pci_pm_round_trip(void)
{
	struct pci_dev *dev = nullptr;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (!dev->pm_cap)
			continue;
		u16 in_d3, in_d0;
		u32 bar0, bar0_after;
		pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0);
		int r1 = pci_set_power_state(dev, PCI_D3hot);
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &in_d3);
		int r2 = pci_set_power_state(dev, PCI_D0);
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &in_d0);
		pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0_after);
		pr_info("pm: %s %d/%d PMCSR %#06x then %#06x, BAR0 %#010x then %#010x\n", pci_name(dev), r1, r2, in_d3,
			in_d0, bar0, bar0_after);
		if (!r1 && !r2 && (in_d3 & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot &&
		    (in_d0 & PCI_PM_CTRL_STATE_MASK) == PCI_D0 && dev->current_state == PCI_D0 && bar0 == bar0_after)
			pr_info("pm: D3hot then D0\n");
		pci_dev_put(dev);
		break;
	}
	pr_info("pm: done\n");
	return 0;
}
late_initcall(pci_pm_round_trip);
