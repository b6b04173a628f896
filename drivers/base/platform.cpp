/* The platform bus: the list of registered platform devices. */
#include <zelvo/platform_device.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/notifier.h>

LIST_HEAD(platform_devices);
DEFINE_SPINLOCK(platform_devices_lock);

static LIST_HEAD(platform_drivers);

static bool platform_match(struct platform_device *pdev, struct platform_driver *drv)
{
	if (pdev->dev.of_node && drv->driver.of_match_table)
		return of_match_node(drv->driver.of_match_table, pdev->dev.of_node);
	return pdev->name && drv->driver.name && !strcmp(pdev->name, drv->driver.name);
}

// Probes run with no lock held: a probe may register further devices.
static void platform_try_probe(struct platform_device *pdev, struct platform_driver *drv)
{
	if (pdev->dev.driver || !platform_match(pdev, drv))
		return;
	pdev->dev.driver = &drv->driver;
	int rc = drv->probe ? drv->probe(pdev) : 0;
	if (rc) {
		pdev->dev.driver = nullptr;
		devres_release_all(&pdev->dev);
		pdev->dev.driver_data = nullptr;
	}
}

void platform_device_probe_drivers(struct platform_device *pdev)
{
	struct platform_driver *drv;

	list_for_each_entry(drv, &platform_drivers, bus_link)
		platform_try_probe(pdev, drv);
}

int platform_device_register(struct platform_device *pdev)
{
	unsigned long flags;

	device_initialize(&pdev->dev);
	spin_lock_irqsave(&platform_devices_lock, flags);
	list_add_tail(&pdev->bus_link, &platform_devices);
	spin_unlock_irqrestore(&platform_devices_lock, flags);
	platform_device_probe_drivers(pdev);
	return 0;
}

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	struct platform_device *pdev, *next;
	unsigned long flags;

	spin_lock_irqsave(&platform_devices_lock, flags);
	list_add_tail(&drv->bus_link, &platform_drivers);
	spin_unlock_irqrestore(&platform_devices_lock, flags);
	list_for_each_entry_safe(pdev, next, &platform_devices, bus_link)
		platform_try_probe(pdev, drv);
	return 0;
}

void platform_driver_unregister(struct platform_driver *drv)
{
	struct platform_device *pdev;

	list_for_each_entry(pdev, &platform_devices, bus_link) {
		if (pdev->dev.driver != &drv->driver)
			continue;
		if (drv->remove)
			drv->remove(pdev);
		devres_release_all(&pdev->dev);
		pdev->dev.driver = nullptr;
	}
	list_del_init(&drv->bus_link);
}

int bus_register_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	if (!bus->notifier)
		return -EINVAL;
	return blocking_notifier_chain_register(bus->notifier, nb);
}

int bus_unregister_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	if (!bus->notifier)
		return -EINVAL;
	return blocking_notifier_chain_unregister(bus->notifier, nb);
}

void platform_device_unregister(struct platform_device *pdev)
{
	unsigned long flags;

	if (!pdev)
		return;
	devres_release_all(&pdev->dev);
	spin_lock_irqsave(&platform_devices_lock, flags);
	list_del_init(&pdev->bus_link);
	spin_unlock_irqrestore(&platform_devices_lock, flags);
	// The bus held the only reference.
	if (pdev->dev.release)
		pdev->dev.release(&pdev->dev);
}

// The device and its copies, freed together when it is released.
struct platform_object {
	struct platform_device pdev;
	char name[];
};

static void platform_device_release(struct device *dev)
{
	struct platform_device *pdev = to_platform_device(dev);

	kfree(pdev->dev.platform_data);
	kfree(pdev->resource);
	kfree(container_of(pdev, struct platform_object, pdev));
}

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
	size_t name_len = strlen(pdevinfo->name) + 1;
	struct platform_object *pa = (struct platform_object *)kzalloc(sizeof(*pa) + name_len, GFP_KERNEL);

	if (!pa)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	memcpy(pa->name, pdevinfo->name, name_len);
	struct platform_device *pdev = &pa->pdev;
	pdev->name = pa->name;
	pdev->id = pdevinfo->id;
	pdev->dev.parent = pdevinfo->parent;
	pdev->dev.release = platform_device_release;
	if (pdevinfo->num_res) {
		pdev->resource = (struct resource *)kmemdup(pdevinfo->res, sizeof(struct resource) * pdevinfo->num_res,
							   GFP_KERNEL);
		if (!pdev->resource)
			goto fail;
		pdev->num_resources = pdevinfo->num_res;
	}
	if (pdevinfo->data) {
		pdev->dev.platform_data = kmemdup(pdevinfo->data, pdevinfo->size_data, GFP_KERNEL);
		if (!pdev->dev.platform_data)
			goto fail;
	}
	platform_device_register(pdev);
	return pdev;
fail:
	platform_device_release(&pdev->dev);
	return (struct platform_device *)ERR_PTR(-ENOMEM);
}

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
	unsigned int seen = 0;
	struct resource *r;

	for (unsigned int i = 0; i < dev->num_resources; i++) {
		r = &dev->resource[i];
		if ((r->flags & IORESOURCE_TYPE_BITS) == type && seen++ == num)
			return r;
	}
	if (type != IORESOURCE_MEM || !dev->dev.of_node)
		return nullptr;
	// A device made from a node: its "reg" entry, kept with the device.
	struct resource res;

	if (of_address_to_resource(dev->dev.of_node, (int)(num - seen), &res))
		return nullptr;
	r = (struct resource *)devm_kmalloc(&dev->dev, sizeof(*r), GFP_KERNEL);
	if (r)
		*r = res;
	return r;
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	unsigned int seen = 0;

	for (unsigned int i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];

		if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_IRQ && seen++ == num)
			return r->start ? (int)r->start : -ENXIO;
	}
	if (dev->dev.of_node) {
		unsigned int virq = irq_of_parse_and_map(dev->dev.of_node, (int)(num - seen));

		if (virq)
			return (int)virq;
	}
	return -ENXIO;
}
