/*
 * PCI Express port services (portdrv.cpp): the service bits, the child
 * device of a service, and what a service driver registers.
 */
#pragma once

#include <zelvo/device.h>
#include <zelvo/pci.h>

#define PCIE_PORT_SERVICE_PME 0x01
#define PCIE_PORT_SERVICE_AER 0x02
#define PCIE_PORT_SERVICE_HP 0x04
#define PCIE_PORT_SERVICE_DPC 0x08
#define PCIE_PORT_SERVICE_BWNOTIF 0x10
#define PCIE_PORT_DEVICE_MAXSERVICES 5

struct pcie_device {
	int irq;
	struct pci_dev *port;
	u32 service;
	void *priv_data;
	struct device device;
};
static inline struct pcie_device *to_pcie_device(struct device *d) { return container_of(d, struct pcie_device, device); }

struct pcie_port_service_driver {
	const char *name;
	int (*probe)(struct pcie_device *dev);
	void (*remove)(struct pcie_device *dev);
	int (*suspend)(struct pcie_device *dev);
	int (*resume_noirq)(struct pcie_device *dev);
	int (*resume)(struct pcie_device *dev);
	int (*runtime_suspend)(struct pcie_device *dev);
	int (*runtime_resume)(struct pcie_device *dev);
	int (*slot_reset)(struct pcie_device *dev);
	int port_type;
	u32 service;
	struct device_driver driver;
};
static inline struct pcie_port_service_driver *to_service_driver(const struct device_driver *d)
{
	return container_of(d, struct pcie_port_service_driver, driver);
}

extern const struct bus_type pcie_port_bus_type;
extern struct pci_driver pcie_portdriver;
struct device *pcie_port_find_device(struct pci_dev *dev, u32 service);
int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_device_id *id);
void pcie_portdrv_remove(struct pci_dev *dev);
int pcie_portdrv_init(void);
