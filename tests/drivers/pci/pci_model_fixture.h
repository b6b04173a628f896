// A root bus over the configuration-space model for the tests of drivers,
// searches, enabling and regions: memory at CPU 0xc0000000 is bus
// 0x40000000, ports 0..0xffff, buses 0..0xff. Each test scans what it put
// in the model and takes everything down again afterwards.
#pragma once

#include "ktest.h"
#include "sim/pci_bus.h"
#include "support/klog.h"
#include "support/ktask.h"

#include "../../../drivers/pci/pci.h"
#include <zelvo/errno.h>

struct pci_controller;
struct device_node;
struct pci_controller *pcibios_alloc_controller(struct device_node *dev);
void pcibios_free_controller(struct pci_controller *phb);

namespace pcimodel {

// The root bus over the model: memory at CPU 0xc0000000 is bus
// 0x40000000, I/O 0..0xffff, buses 0..last_bus; the windows are the caller's.
inline struct pci_bus *model_root(struct pci_controller *hose, struct resource &mem, struct resource &io,
				  struct resource &busr, int last_bus = 0xff)
{
	LIST_HEAD(res);
	mem = {};
	mem.start = 0xc0000000;
	mem.end = 0xdfffffff;
	mem.flags = IORESOURCE_MEM;
	mem.name = "mem";
	io = {};
	io.end = 0xffff;
	io.flags = IORESOURCE_IO;
	io.name = "io";
	busr = {};
	busr.end = last_bus;
	busr.flags = IORESOURCE_BUS;
	pci_add_resource_offset(&res, &mem, 0x80000000);
	pci_add_resource(&res, &io);
	pci_add_resource(&res, &busr);
	struct pci_bus *root = pci_create_root_bus(nullptr, 0, &pci_bus_model::ops, hose, &res);
	EXPECT_NE(root, nullptr);
	return root;
}

using fm = pci_function_model;

inline fm endpoint(u16 vendor = 0x1234, u16 device = 0x0002, u32 class_prog = 0x020000)
{
	return fm(vendor, device, class_prog, 0);
}

inline fm bridge(u32 buses)
{
	fm f(0x1234, 0x0001, 0x060400, 1);
	f.put32(PCI_PRIMARY_BUS, buses);
	return f;
}

class PciModel : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		if (!bus_is_registered(&pci_bus_type))
			ASSERT_EQ(bus_register(&pci_bus_type), 0);
	}
	void SetUp() override
	{
		pci_bus_model::active = &model;
		hose = pcibios_alloc_controller(nullptr);
		ASSERT_NE(hose, nullptr);
	}
	void TearDown() override
	{
		if (root)
			pci_remove_root_bus(root);
		root = nullptr;
		if (mem.parent)
			release_resource(&mem);
		if (io.parent)
			release_resource(&io);
		pcibios_free_controller(hose);
		pci_bus_model::active = nullptr;
	}
	struct pci_bus *make_root()
	{
		// The windows sit in the address spaces, as the platform's do.
		root = model_root(hose, mem, io, busr);
		EXPECT_EQ(request_resource(&iomem_resource, &mem), 0);
		EXPECT_EQ(request_resource(&ioport_resource, &io), 0);
		return root;
	}
	// Scans the model and offers the functions to drivers.
	void scan_and_add()
	{
		if (!root)
			make_root();
		pci_scan_child_bus(root);
		pci_bus_add_devices(root);
	}
	struct pci_dev *found(unsigned int busnr, unsigned int devfn)
	{
		struct pci_bus *b = pci_find_bus(pci_domain_nr(root), busnr);
		if (!b)
			return nullptr;
		struct pci_dev *d = pci_get_slot(b, devfn);
		pci_dev_put(d);
		return d;
	}

	pci_bus_model model;
	struct pci_controller *hose = nullptr;
	struct pci_bus *root = nullptr;
	struct resource mem = {}, io = {}, busr = {};
};

} // namespace pcimodel
