// The PCI Express port driver "pcieport": it binds root ports, switch
// ports and event collectors, decides which services each offers, and
// gives each service a child device on the "pci_express" bus, where
// service drivers bind. None is built here, so the children stay unbound.
#include "../pci.h"
#include "aer.h"
#include "portdrv.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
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

static void release_pcie_device(struct device *dev) { kfree(to_pcie_device(dev)); }

static bool is_service_device(struct device *dev) { return dev->release == release_pcie_device; }

static int pcie_port_bus_match(struct device *dev, const struct device_driver *drv)
{
	if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type || !is_service_device(dev))
		return 0;
	struct pcie_device *pciedev = to_pcie_device(dev);
	const struct pcie_port_service_driver *driver = to_service_driver(drv);
	if (driver->service != pciedev->service)
		return 0;
	if (driver->port_type != -1 && driver->port_type != pci_pcie_type(pciedev->port))
		return 0;
	return 1;
}

const struct bus_type pcie_port_bus_type = {.name = "pci_express", .match = pcie_port_bus_match};

int pcie_port_bus_register(void) { return bus_register(&pcie_port_bus_type); }

// AER is never available here (no message interrupts), and DPC needs it.
static bool pci_aer_available(void) { return false; }

static int get_port_device_capability(struct pci_dev *dev)
{
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	int services = 0;
	int type = pci_pcie_type(dev);

	if (dev->is_hotplug_bridge && (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) &&
	    (pcie_ports_native || host->native_pcie_hotplug)) {
		services |= PCIE_PORT_SERVICE_HP;
		// Until a hot-plug driver takes over, the slot must not interrupt.
		pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_SLTCTL,
							    PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE, 0);
	}
	if ((type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC) && dev->aer_cap && pci_aer_available() &&
	    (pcie_ports_native || host->native_aer))
		services |= PCIE_PORT_SERVICE_AER;
	if ((type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC) && (pcie_ports_native || host->native_pme))
		services |= PCIE_PORT_SERVICE_PME;
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DPC) && pci_aer_available() &&
	    (pcie_ports_dpc_native || (services & PCIE_PORT_SERVICE_AER)))
		services |= PCIE_PORT_SERVICE_DPC;
	if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) {
		u32 linkcap;
		pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &linkcap);
		if (linkcap & PCI_EXP_LNKCAP_LBNC)
			services |= PCIE_PORT_SERVICE_BWNOTIF;
	}
	return services;
}

static int pcie_device_init(struct pci_dev *pdev, int service, int irq)
{
	struct pcie_device *pcie = (struct pcie_device *)kzalloc(sizeof(*pcie), GFP_KERNEL);
	if (!pcie)
		return -ENOMEM;
	pcie->port = pdev;
	pcie->irq = irq;
	pcie->service = service;
	struct device *device = &pcie->device;
	device_initialize(device);
	device->bus = &pcie_port_bus_type;
	device->release = release_pcie_device;
	dev_set_name(device, "%s:pcie%03x", pci_name(pdev), ((pci_pcie_type(pdev) - PCI_EXP_TYPE_ROOT_PORT) << 8) | service);
	device->parent = &pdev->dev;
	device->power.async_suspend = 1;
	int retval = device_add(device);
	if (retval) {
		put_device(device);
		return retval;
	}
	return 0;
}

int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	int type = pci_pcie_type(dev);
	if (!pci_is_pcie(dev) || (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_UPSTREAM &&
				  type != PCI_EXP_TYPE_DOWNSTREAM && type != PCI_EXP_TYPE_RC_EC))
		return -ENODEV;
	if (type == PCI_EXP_TYPE_RC_EC)
		pcie_link_rcec(dev);

	int status = pci_enable_device(dev);
	if (status)
		return status;

	int capabilities = get_port_device_capability(dev);
	if (capabilities) {
		pci_set_master(dev);
		// Each service uses the function's legacy interrupt; hot-plug can poll without one.
		int irq = (int)dev->irq;
		if (!dev->irq) {
			capabilities &= PCIE_PORT_SERVICE_HP;
			irq = -1;
		}
		if (!capabilities) {
			pci_disable_device(dev);
			return -ENODEV;
		}
		int nr_service = 0;
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
			int service = 1 << i;
			if (!(capabilities & service))
				continue;
			if (!pcie_device_init(dev, service, irq))
				nr_service++;
		}
		if (!nr_service) {
			pci_disable_device(dev);
			return -ENODEV;
		}
	}
	pci_save_state(dev);
	dev->dev.power.driver_flags = 1 | 4;
	return 0;
}

static int remove_iter(struct device *dev, void *)
{
	if (dev->bus == &pcie_port_bus_type)
		device_unregister(dev);
	return 0;
}

void pcie_portdrv_remove(struct pci_dev *dev)
{
	device_for_each_child(&dev->dev, nullptr, remove_iter);
	pci_disable_device(dev);
}

static void pcie_portdrv_shutdown(struct pci_dev *dev) { device_for_each_child(&dev->dev, nullptr, remove_iter); }

static pci_ers_result_t pcie_portdrv_error_detected(struct pci_dev *, unsigned int error)
{
	if (error == pci_channel_io_frozen)
		return PCI_ERS_RESULT_NEED_RESET;
	return PCI_ERS_RESULT_CAN_RECOVER;
}

static pci_ers_result_t pcie_portdrv_mmio_enabled(struct pci_dev *) { return PCI_ERS_RESULT_RECOVERED; }

static int pcie_port_device_iter(struct device *dev, void *)
{
	if (dev->bus != &pcie_port_bus_type || !dev->driver)
		return 0;
	struct pcie_port_service_driver *service = to_service_driver(dev->driver);
	if (service->slot_reset)
		service->slot_reset(to_pcie_device(dev));
	return 0;
}

static pci_ers_result_t pcie_portdrv_slot_reset(struct pci_dev *dev)
{
	device_for_each_child(&dev->dev, nullptr, pcie_port_device_iter);
	pci_restore_state(dev);
	pci_save_state(dev);
	return PCI_ERS_RESULT_RECOVERED;
}

struct find_service_data {
	u32 service;
	struct device *dev;
};

static int find_service_iter(struct device *device, void *data)
{
	struct find_service_data *pdrvs = (struct find_service_data *)data;
	if (device->bus == &pcie_port_bus_type && device->driver &&
	    to_service_driver(device->driver)->service == pdrvs->service) {
		pdrvs->dev = device;
		return 1;
	}
	return 0;
}

struct device *pcie_port_find_device(struct pci_dev *dev, u32 service)
{
	struct find_service_data data = {service, nullptr};
	device_for_each_child(&dev->dev, &data, find_service_iter);
	return data.dev;
}

static const struct pci_device_id port_pci_ids[] = {
	{PCI_DEVICE_CLASS(0x060400, ~0u)},
	{PCI_DEVICE_CLASS(0x060401, ~0u)},
	{PCI_DEVICE_CLASS(0x080700, ~0u)},
	{},
};

static const struct pci_error_handlers pcie_portdrv_err_handler = {
	.error_detected = pcie_portdrv_error_detected,
	.mmio_enabled = pcie_portdrv_mmio_enabled,
	.slot_reset = pcie_portdrv_slot_reset,
	.reset_prepare = nullptr,
	.reset_done = nullptr,
	.resume = nullptr,
	.cor_error_detected = nullptr,
};

struct pci_driver pcie_portdriver = {
	.name = "pcieport",
	.id_table = port_pci_ids,
	.probe = pcie_portdrv_probe,
	.remove = pcie_portdrv_remove,
	.shutdown = pcie_portdrv_shutdown,
	.err_handler = &pcie_portdrv_err_handler,
	.driver_managed_dma = true,
};

int pcie_portdrv_init(void)
{
	if (pcie_ports_disabled)
		return -EACCES;
	// The only service driver built; AER is never available, so it registers nothing.
	pcie_aer_init();
	return __pci_register_driver(&pcie_portdriver, nullptr, "pcieportdrv");
}
device_initcall(pcie_portdrv_init);
