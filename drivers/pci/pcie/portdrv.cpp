// The bus PCI Express port services register on, and the switches of
// "pcie_ports=". No service driver is built yet, so the bus stays empty
// and the port driver started at the device level binds nothing.
#include "../pci.h"

#include <zelvo/init.h>
#include <zelvo/string.h>

// "compat": no port services at all; "native": the services even where
// firmware keeps a feature; "dpc-native": the same for downstream port containment.
bool pcie_ports_disabled;
bool pcie_ports_native;
bool pcie_ports_dpc_native;

static int pcie_port_setup(char *str)
{
	if (!strncmp(str, "compat", 6))
		pcie_ports_disabled = true;
	else if (!strncmp(str, "native", 6))
		pcie_ports_native = true;
	else if (!strncmp(str, "dpc-native", 10))
		pcie_ports_dpc_native = true;
	return 1;
}
boot_switch(pcie_ports, pcie_port_setup);

static int pcie_port_bus_match(struct device *, const struct device_driver *) { return 0; }

const struct bus_type pcie_port_bus_type = {.name = "pci_express", .match = pcie_port_bus_match};

int pcie_port_bus_register(void) { return bus_register(&pcie_port_bus_type); }

// Nothing to register until the port services exist.
static int pcie_portdrv_init(void) { return 0; }
device_initcall(pcie_portdrv_init);
