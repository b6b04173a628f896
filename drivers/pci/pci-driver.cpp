// The PCI bus type: drivers register with id tables (and ids added at run
// time through "new_id"), functions are matched against them, a matched
// driver's probe and remove run with a reference on the function, and
// each function's uevent carries its ids.
#include "pci.h"
#include "../base/base.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Connects PCI functions to drivers through the driver core. Registration hands a driver to the
// core, which calls back through pci_bus_type to match and then probe. Matching consults the
// driver override, the ids added at run time and the static table, in that order. Writes to new_id
// and remove_id change the run-time list, which lives in each driver from registration until after
// its unregistration.
struct pci_dynid {
	struct list_head node;
	struct pci_device_id id;
};

// Handed to probe when an override chose the driver but no id entry matched, so that probe still
// gets a valid pointer.
const struct pci_device_id pci_device_id_any = {.vendor = PCI_ANY_ID,
						.device = PCI_ANY_ID,
						.subvendor = PCI_ANY_ID,
						.subdevice = PCI_ANY_ID,
						.class_code = 0,
						.class_mask = 0,
						.driver_data = 0,
						.override_only = 0};

// The class test compares only the bits set in the mask: class 0x020000 with mask 0xffff00 accepts
// 0x020001 but not 0x030000. A mask of 0 accepts every class.
static bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_code ^ dev->class_code) & id->class_mask);
}

// A table ends at the entry whose vendor, subvendor and class mask are all 0.
static bool pci_id_is_end(const struct pci_device_id *id)
{
	return !id->vendor && !id->subvendor && !id->class_mask;
}

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	for (; !pci_id_is_end(ids); ids++)
		if (pci_match_one_device(ids, dev))
			return ids;
	return nullptr;
}

static const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	struct pci_dynid *dynid;

	// An override ties the function to one driver name, so every other driver is refused whatever
	// its ids say.
	if (dev->driver_override && strcmp(dev->driver_override, drv->name))
		return nullptr;
	// Run-time ids come first, so their driver_data wins over a static entry for the same
	// function.
	list_for_each_entry(dynid, &drv->dynids, node) {
		if (pci_match_one_device(&dynid->id, dev))
			return &dynid->id;
	}
	for (const struct pci_device_id *id = drv->id_table; id && !pci_id_is_end(id); id++) {
		// Such entries serve only functions bound by override and must not attract others.
		if (id->override_only && !dev->driver_override)
			continue;
		if (pci_match_one_device(id, dev))
			return id;
	}
	// The override is enough by itself: the named driver matches even when none of its ids do.
	return dev->driver_override ? &pci_device_id_any : nullptr;
}

int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_code, unsigned int class_mask, unsigned long driver_data)
{
	struct pci_dynid *dynid = (struct pci_dynid *)kzalloc(sizeof(*dynid), GFP_KERNEL);

	if (!dynid)
		return -ENOMEM;
	dynid->id = {vendor, device, subvendor, subdevice, class_code, class_mask, driver_data, 0};
	// The id has to be on the list before driver_attach, which matches the existing devices
	// against it.
	list_add_tail(&dynid->node, &drv->dynids);
	return driver_attach(&drv->driver);
}

static void pci_free_dynids(struct pci_driver *drv)
{
	struct pci_dynid *dynid, *n;

	list_for_each_entry_safe(dynid, n, &drv->dynids, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
}

static struct pci_driver *pci_driver_of_kobj(struct kobject *kobj)
{
	// The kobject sits inside the core's private part of the driver, which points back to the
	// generic driver.
	return to_pci_driver(container_of(kobj, struct driver_private, kobj)->driver);
}

static ssize_t new_id_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	struct pci_driver *pdrv = pci_driver_of_kobj(kobj);
	unsigned int vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_code = 0, class_mask = 0;
	unsigned long driver_data = 0;
	// All fields are hexadecimal. Those left out keep their defaults: any subsystem, any class and
	// driver_data 0.
	int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_code,
			    &class_mask, &driver_data);

	if (fields < 2)
		return -EINVAL;
	// Only a line with all seven fields skips this check, so it can give an id already covered a
	// different driver_data.
	if (fields != 7) {
		// An id the driver takes already needs no second entry.
		struct pci_dev *pdev = (struct pci_dev *)kzalloc(sizeof(*pdev), GFP_KERNEL);
		if (!pdev)
			return -ENOMEM;
		pdev->vendor = (unsigned short)vendor;
		pdev->device = (unsigned short)device;
		pdev->subsystem_vendor = (unsigned short)subvendor;
		pdev->subsystem_device = (unsigned short)subdevice;
		pdev->class_code = class_code;
		bool covered = pci_match_device(pdrv, pdev) != nullptr;
		kfree(pdev);
		if (covered)
			return -EEXIST;
	}
	// A driver with a table knows only the driver_data values it lists.
	if (pdrv->id_table) {
		// The default of 0 is checked too: if the table lists only driver_data 1, writing "1234
		// 5678" is refused with -EINVAL.
		const struct pci_device_id *id = pdrv->id_table;
		for (; !pci_id_is_end(id); id++)
			if (id->driver_data == driver_data)
				break;
		if (pci_id_is_end(id))
			return -EINVAL;
	}
	int ret = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_code, class_mask, driver_data);
	return ret ? ret : (ssize_t)count;
}

static ssize_t remove_id_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	struct pci_driver *pdrv = pci_driver_of_kobj(kobj);
	unsigned int vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_code = 0, class_mask = 0;
	struct pci_dynid *dynid, *n;
	int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_code,
			    &class_mask);

	if (fields < 2)
		return -EINVAL;
	// Removes the first entry that fits and stops. Omitted subsystem ids match any value, and an
	// omitted mask ignores the class. Static table entries are out of reach, and functions already
	// bound stay bound.
	list_for_each_entry_safe(dynid, n, &pdrv->dynids, node) {
		const struct pci_device_id *id = &dynid->id;
		if (id->vendor == vendor && id->device == device &&
		    (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
		    (subdevice == PCI_ANY_ID || id->subdevice == subdevice) &&
		    !((id->class_code ^ class_code) & class_mask)) {
			list_del(&dynid->node);
			kfree(dynid);
			return (ssize_t)count;
		}
	}
	return -ENODEV;
}

static struct kobj_attribute pci_drv_attr_new_id = __ATTR(new_id, 0200, nullptr, new_id_store);
static struct kobj_attribute pci_drv_attr_remove_id = __ATTR(remove_id, 0200, nullptr, remove_id_store);
static struct attribute *pci_drv_attrs[] = {&pci_drv_attr_new_id.attr, &pci_drv_attr_remove_id.attr, nullptr};
static const struct attribute_group pci_drv_group = {.attrs = pci_drv_attrs};
static const struct attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	drv->driver.groups = drv->groups;
	drv->driver.dev_groups = drv->dev_groups;
	// Must come before driver_register, which can match devices at once and would walk this list.
	INIT_LIST_HEAD(&drv->dynids);
	return driver_register(&drv->driver);
}

void pci_unregister_driver(struct pci_driver *drv)
{
	// Unregistering detaches the driver and ends matching against it; only then can the run-time
	// ids be freed.
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}

// Stands for the driver of a function someone reserved BARs of without binding.
static struct pci_driver pci_compat_driver = {.name = "compat"};

struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	// With no driver bound, a busy child under any resource up to the ROM shows that someone has
	// claimed part of the function, so it is reported as in use.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		for (const struct resource *r = dev->resource[i].child; r; r = r->sibling)
			if (r->flags & IORESOURCE_BUSY)
				return &pci_compat_driver;
	return nullptr;
}

/* Device-model callbacks. */

static int pci_bus_match(struct device *dev, const struct device_driver *drv)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	// A function is held back from every driver until match_driver is set.
	if (!pdev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pdev) ? 1 : 0;
}

static int pci_device_probe(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	int rc;

	// Done before the driver's probe, so that it finds dev->irq already filled in.
	assign_legacy_irq(pdev);
	rc = pcibios_alloc_irq(pdev);
	if (rc < 0)
		return rc;
	// Held for as long as the driver is bound; pci_device_remove drops it, or the failure path
	// below.
	pci_dev_get(pdev);
	if (!drv->probe)
		return 0;
	// The bus match only answered yes or no, so the lookup is repeated to get the entry that probe
	// needs.
	const struct pci_device_id *id = pci_match_device(drv, pdev);
	if (!id) {
		rc = -ENODEV;
		goto fail;
	}
	pdev->is_probed = 1;
	// Set before the call so that the function already shows its driver while probe runs, and
	// cleared again if probe fails.
	pdev->driver = drv;
	rc = drv->probe(pdev, id);
	pdev->is_probed = 0;
	// Only negative values are failures; a positive one is logged and the function stays bound.
	if (rc > 0) {
		pci_warn(pdev, "Driver probe function unexpectedly returned %d\n", rc);
		rc = 0;
	}
	if (!rc)
		return 0;
	pdev->driver = nullptr;
fail:
	pcibios_free_irq(pdev);
	pci_dev_put(pdev);
	return rc;
}

static void pci_device_remove(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_driver *drv = pdev->driver;

	// The pointer is null when the driver was bound without a probe method.
	if (drv && drv->remove)
		drv->remove(pdev);
	pcibios_free_irq(pdev);
	pdev->driver = nullptr;
	// Without a driver, nothing vouches that the function stays in full power, so D0 is no longer
	// assumed.
	if (pdev->current_state == PCI_D0)
		pdev->current_state = PCI_UNKNOWN;
	pci_dev_put(pdev);
}

static int pci_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	const struct pci_dev *pdev = container_of(dev, const struct pci_dev, dev);
	// A nonzero result means the variable did not fit, and the chain stops there. The class splits
	// into three bytes: 0x020000 ends the MODALIAS with bc02sc00i00.
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_code) ||
	    add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device) ||
	    add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device) ||
	    add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)) ||
	    add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_code >> 16),
			   (u8)(pdev->class_code >> 8), (u8)pdev->class_code))
		return -ENOMEM;
	return 0;
}

static int pci_dma_configure(struct device *dev)
{
	struct device *bridge = pci_get_host_bridge_device(to_pci_dev(dev));
	int ret = 0;

	// The DMA settings come from the node of the host bridge's parent device. Without such a node
	// nothing is configured and 0 is returned.
	if (bridge->parent && bridge->parent->of_node)
		ret = of_dma_configure(dev, bridge->parent->of_node, true);
	pci_put_host_bridge_device(bridge);
	return ret;
}

static void pci_bus_shutdown_device(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	if (pdev->driver && pdev->driver->shutdown)
		pdev->driver->shutdown(pdev);
}

static int pci_bus_count_vfs(struct device *) { return 0; }
static void pci_bus_dma_cleanup(struct device *) {}


const struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_name = nullptr,
	.bus_groups = pci_bus_groups,
	.dev_groups = pci_dev_groups,
	.drv_groups = pci_drv_groups,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.sync_state = nullptr,
	.remove = pci_device_remove,
	.shutdown = pci_bus_shutdown_device,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.num_vf = pci_bus_count_vfs,
	.dma_configure = pci_dma_configure,
	.dma_cleanup = pci_bus_dma_cleanup,
	.pm = nullptr,
	.iommu_ops = nullptr,
	.need_parent_lock = false,
};

// The PCI bus, then the bus of the PCI Express port services.
static int pci_bus_setup(void)
{
	int ret = bus_register(&pci_bus_type);

	if (ret)
		return ret;
	return pcie_port_bus_register();
}
// Runs before the device-level initcalls, so the bus exists when built-in drivers at that level
// register.
postcore_initcall(pci_bus_setup);
