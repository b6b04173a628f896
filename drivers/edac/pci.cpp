// PCI error reporting: the parity status of every PCI device.
#include <zelvo/edac.h>

// Nothing scans PCI parity yet, so there is nothing to clear.
void edac_pci_clear_parity_errors(void) {}
