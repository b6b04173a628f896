// /proc/bus/pci comes with the /proc views of functions; until then the
// device-level step that creates it has nothing to make.
#include "pci.h"

#include <zelvo/init.h>

static int pci_proc_init(void) { return 0; }
device_initcall(pci_proc_init);
