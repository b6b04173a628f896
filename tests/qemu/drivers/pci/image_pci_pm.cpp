// Once the subsys level has scanned the bus: prints each function's
// reset methods and power-management capability, moves the first
// function with that capability to D3hot and back (reading PMCSR after
// each step; its BAR must be the same afterwards), and resets the card
// alone behind the bridge through its one method, the bus reset, its
// saved state written back.
#include <zelvo/init.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>

static const char *const method_names[] = {"", "device_specific", "acpi", "flr", "af_flr", "pm", "bus"};

static void show_methods(struct pci_dev *dev)
{
	char list[64] = "";
	size_t len = 0;

	for (int i = 0; i < PCI_NUM_RESET_METHODS && dev->reset_methods[i]; i++)
		len += snprintf(list + len, sizeof(list) - len, "%s%s", i ? " " : "", method_names[dev->reset_methods[i]]);
	pr_info("reset: %s methods \"%s\" pm_cap %#x\n", pci_name(dev), list, dev->pm_cap);
}

static void reset_testdev(void)
{
	struct pci_dev *dev = pci_get_device(0x1b36, 0x0005, nullptr);
	u32 bar0, after;

	if (!dev)
		return;
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0);
	int ret = pci_reset_function(dev);
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &after);
	if (after == bar0)
		pr_info("reset: %s bus %d, BAR0 %#010x kept\n", pci_name(dev), ret, after);
	else
		pr_info("reset: %s bus %d, BAR0 %#010x then %#010x\n", pci_name(dev), ret, bar0, after);
	pci_dev_put(dev);
}

static int pci_pm_round_trip(void)
{
	struct pci_dev *dev = nullptr;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		show_methods(dev);
	reset_testdev();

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
