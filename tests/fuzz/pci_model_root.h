// A root bus over the configuration-space model for the PCI fuzz targets:
// memory at CPU 0xc0000000 is bus 0x40000000, ports 0..0xffff, buses
// 0..0xff; made before an input is scanned and taken down after it.
#pragma once

#include "fuzz.h"
#include "sim/pci_bus.h"

#include <zelvo/pci.h>

struct pci_controller;
struct device_node;
struct pci_controller *pcibios_alloc_controller(struct device_node *dev);
void pcibios_free_controller(struct pci_controller *phb);

struct pci_model_root {
	struct pci_controller *hose;
	struct pci_bus *root;
	struct resource mem = {}, io = {}, busr = {};

	explicit pci_model_root(pci_bus_model &model)
	{
		pci_bus_model::active = &model;
		hose = pcibios_alloc_controller(nullptr);
		fuzz_check(hose);
		mem.start = 0xc0000000;
		mem.end = 0xdfffffff;
		mem.flags = IORESOURCE_MEM;
		io.end = 0xffff;
		io.flags = IORESOURCE_IO;
		busr.end = 0xff;
		busr.flags = IORESOURCE_BUS;
		LIST_HEAD(res);
		pci_add_resource_offset(&res, &mem, 0x80000000);
		pci_add_resource(&res, &io);
		pci_add_resource(&res, &busr);
		root = pci_create_root_bus(nullptr, 0, &pci_bus_model::ops, hose, &res);
		fuzz_check(root);
	}
	~pci_model_root()
	{
		pci_remove_root_bus(root);
		pcibios_free_controller(hose);
		pci_bus_model::active = nullptr;
	}
};
