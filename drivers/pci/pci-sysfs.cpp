// The sysfs views' part of the late start-up step: from here on,
// functions added get their resource files at once. The files themselves
// come with the per-function attributes; until then none are made.
#include "pci.h"

#include <zelvo/init.h>

bool pci_sysfs_ready;

int pci_sysfs_init(void)
{
	pci_sysfs_ready = true;
	return 0;
}
