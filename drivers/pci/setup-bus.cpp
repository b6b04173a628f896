// Window sizes and the reallocation mode that the sizing of bridge
// windows obeys; the boot option "pci=" sets them.
#include "pci.h"

enum pci_realloc_mode pci_realloc_enable = pci_realloc_undefined;
resource_size_t pci_cardbus_io_size = 256;
resource_size_t pci_cardbus_mem_size = 64 * 1024 * 1024;
resource_size_t pci_hotplug_io_size = 256;
resource_size_t pci_hotplug_mmio_size = 2 * 1024 * 1024;
resource_size_t pci_hotplug_mmio_pref_size = 2 * 1024 * 1024;
