// The switches of link power management that "pcie_aspm=" sets; the
// link states themselves are managed once the policy code is here.
#include "../pci.h"

#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// Policy 0 is the default one.
int aspm_policy;
bool aspm_disabled;
bool aspm_force;
bool aspm_support_enabled = true;

static int pcie_aspm_disable(char *str)
{
	if (!strcmp(str, "off")) {
		aspm_policy = 0;
		aspm_disabled = true;
		aspm_support_enabled = false;
		pr_info("PCIe ASPM is disabled\n");
	} else if (!strcmp(str, "force")) {
		aspm_force = true;
		pr_info("PCIe ASPM is forcibly enabled\n");
	}
	return 1;
}
boot_switch(pcie_aspm, pcie_aspm_disable);

// Forbidding link states: nothing to forbid until link records exist.
int pci_disable_link_state_locked(struct pci_dev *, int) { return 0; }
int pci_disable_link_state(struct pci_dev *, int) { return 0; }
