// A PCI host controller record for a tree node, whose configuration
// cycles go through the given operations: the processor layer's record,
// built where its headers are seen.
#include <arch/pci-bridge.h>

void *edac_test_host_for(struct device_node *np, struct pci_ops *ops)
{
	struct pci_controller *hose = pcibios_alloc_controller(np);
	if (hose)
		hose->ops = ops;
	return hose;
}

void edac_test_host_free(void *hose) { pcibios_free_controller((struct pci_controller *)hose); }
