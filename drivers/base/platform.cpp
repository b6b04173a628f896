/*
 * The platform bus: devices that are simply there, with their memory,
 * I/O-port and interrupt resources, bound to drivers by override,
 * device-tree match, id table or name.
 */
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/irq.h>
#include <zelvo/irqdomain.h>
#include <zelvo/kobject.h>
#include <zelvo/notifier.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_device.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Numbers of devices added with PLATFORM_DEVID_AUTO, lowest free first.
static DEFINE_IDA(platform_id_pool);

struct device platform_bus = {.init_name = "platform"};

/* Resources. */

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
	unsigned int seen = 0;
	struct resource *r;

	for (u32 i = 0; i < dev->resource_count; i++) {
		r = &dev->resources[i];
		if (resource_type(r) == type && seen++ == num)
			return r;
	}
	if (type != IORESOURCE_MEM || !dev->dev.of_node)
		return nullptr;
	// A device made from a node without resources: its "reg" entry,
	// kept with the device.
	struct resource res;

	if (of_address_to_resource(dev->dev.of_node, (int)(num - seen), &res))
		return nullptr;
	r = (struct resource *)devm_kmemdup(&dev->dev, &res, sizeof(res), GFP_KERNEL);
	return r;
}

struct resource *platform_get_mem_or_io(struct platform_device *dev, unsigned int num)
{
	for (u32 i = 0; i < dev->resource_count; i++) {
		struct resource *r = &dev->resources[i];

		if ((resource_type(r) & (IORESOURCE_MEM | IORESOURCE_IO)) && num-- == 0)
			return r;
	}
	return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < dev->resource_count; i++) {
		struct resource *r = &dev->resources[i];

		if (r->name && type == resource_type(r) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

void *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
					     struct resource **res)
{
	struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, index);

	if (res)
		*res = r;
	return devm_ioremap_resource(&pdev->dev, r);
}

void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
	return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name)
{
	return devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, name));
}

/* Interrupts. */

// An interrupt resource's number, after applying its trigger flags.
static int platform_irq_from_resource(struct platform_device *dev, struct resource *r)
{
	if (r->flags & IORESOURCE_BITS) {
		struct irq_data *irqd = irq_get_irq_data((unsigned int)r->start);

		if (!irqd)
			return -ENXIO;
		irqd_set_trigger_type(irqd, (u32)(r->flags & IORESOURCE_BITS & 0xf));
	}
	if (!r->start) {
		WARN(1, "0 is an invalid IRQ number\n");
		return -EINVAL;
	}
	return (int)r->start;
}

int platform_get_irq_optional(struct platform_device *dev, unsigned int num)
{
	struct resource *r;

	if (dev->dev.of_node) {
		int ret = of_irq_get(dev->dev.of_node, (int)num);

		if (ret > 0 || ret == -EPROBE_DEFER)
			return ret;
	}
	r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	if (!r)
		return -ENXIO;
	return platform_irq_from_resource(dev, r);
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	int ret = platform_get_irq_optional(dev, num);

	if (ret < 0)
		return dev_err_probe(&dev->dev, ret, "IRQ index %u not found\n", num);
	return ret;
}

int platform_irq_count(struct platform_device *dev)
{
	int ret;
	unsigned int nr = 0;

	while ((ret = platform_get_irq_optional(dev, nr)) >= 0)
		nr++;
	if (ret == -EPROBE_DEFER)
		return ret;
	return (int)nr;
}

int platform_get_irq_byname_optional(struct platform_device *dev, const char *name)
{
	struct resource *r;
	int ret;

	ret = fwnode_irq_get_byname(__dev_fwnode(&dev->dev), name);
	if (ret > 0 || ret == -EPROBE_DEFER)
		return ret;
	r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	if (!r)
		return -ENXIO;
	if (!r->start) {
		WARN(1, "0 is an invalid IRQ number\n");
		return -EINVAL;
	}
	return (int)r->start;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	int ret = platform_get_irq_byname_optional(dev, name);

	if (ret < 0)
		return dev_err_probe(&dev->dev, ret, "IRQ %s not found\n", name);
	return ret;
}

struct irq_affinity_devres {
	unsigned int count;
	unsigned int irq[];
};

static void platform_disable_acpi_irq(struct platform_device *pdev, int index) { (void)pdev, (void)index; }

static void devm_platform_get_irqs_affinity_release(struct device *dev, void *res)
{
	struct irq_affinity_devres *ptr = (struct irq_affinity_devres *)res;

	for (unsigned int i = 0; i < ptr->count; i++) {
		irq_dispose_mapping(ptr->irq[i]);
		platform_disable_acpi_irq(to_platform_device(dev), (int)i);
	}
}

int devm_platform_get_irqs_affinity(struct platform_device *dev, struct irq_affinity *affd, unsigned int minvec,
				    unsigned int maxvec, int **irqs)
{
	struct irq_affinity_devres *ptr;
	int nvec;

	(void)irqs;
	if (!affd)
		return -EPERM;
	if (maxvec < minvec)
		return -ERANGE;
	nvec = platform_irq_count(dev);
	if (nvec < 0)
		return nvec;
	if ((unsigned int)nvec < minvec)
		return -ENOSPC;
	if ((unsigned int)nvec > maxvec)
		nvec = (int)maxvec;
	ptr = (struct irq_affinity_devres *)devres_alloc(devm_platform_get_irqs_affinity_release,
							  sizeof(*ptr) + sizeof(unsigned int) * (size_t)nvec,
							  GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	ptr->count = (unsigned int)nvec;
	for (int i = 0; i < nvec; i++) {
		int irq = platform_get_irq(dev, (unsigned int)i);

		if (irq < 0) {
			devres_free(ptr);
			return irq;
		}
		ptr->irq[i] = (unsigned int)irq;
	}
	// No affinity descriptors can be built here: nothing is spread.
	devres_free(ptr);
	return -ENOMEM;
}

/* Devices. */

struct platform_object {
	struct platform_device pdev;
	char name[];
};

// DMA settings every platform device starts with unless it brings its own.
static void setup_pdev_dma_masks(struct platform_device *pdev)
{
	pdev->dev.dma_parms = &pdev->dma_params;
	if (!pdev->dev.coherent_dma_mask)
		pdev->dev.coherent_dma_mask = 0xffffffffull;
	if (!pdev->dev.dma_mask) {
		pdev->dma_mask_value = 0xffffffffull;
		pdev->dev.dma_mask = &pdev->dma_mask_value;
	}
}

static void platform_object_release(struct device *dev)
{
	struct platform_object *pa = container_of(dev, struct platform_object, pdev.dev);

	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.cell);
	kfree(pa->pdev.resources);
	kfree(pa->pdev.driver_override);
	kfree(pa);
}

struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name) + 1;
	struct platform_object *pa = (struct platform_object *)kzalloc(sizeof(*pa) + len, GFP_KERNEL);

	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_object_release;
	setup_pdev_dma_masks(&pa->pdev);
	return &pa->pdev;
}

void platform_device_put(struct platform_device *pdev)
{
	if (!IS_ERR_OR_NULL(pdev))
		put_device(&pdev->dev);
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
	struct resource *r = nullptr;

	if (res) {
		r = (struct resource *)kmemdup(res, sizeof(*res) * num, GFP_KERNEL);
		if (!r)
			return -ENOMEM;
	}
	kfree(pdev->resources);
	pdev->resources = r;
	pdev->resource_count = num;
	return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;

	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

int platform_device_add(struct platform_device *pdev)
{
	u32 i = 0;
	int ret;

	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	switch (pdev->id) {
	default:
		ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	case PLATFORM_DEVID_NONE:
		ret = dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		ret = ida_alloc(&platform_id_pool, GFP_KERNEL);
		if (ret < 0)
			return ret;
		pdev->id = ret;
		pdev->auto_id = true;
		ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	}
	if (ret)
		goto failed;
	for (i = 0; i < pdev->resource_count; i++) {
		struct resource *p, *r = &pdev->resources[i];

		if (!r->name)
			r->name = dev_name(&pdev->dev);
		p = r->parent;
		if (!p) {
			if (resource_type(r) == IORESOURCE_MEM)
				p = &iomem_resource;
			else if (resource_type(r) == IORESOURCE_IO)
				p = &ioport_resource;
		}
		if (p) {
			ret = insert_resource(p, r);
			if (ret) {
				dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", (int)i, r);
				goto failed;
			}
		}
	}
	ret = device_add(&pdev->dev);
	if (ret == 0)
		return ret;

failed:
	if (pdev->auto_id) {
		ida_free(&platform_id_pool, (unsigned int)pdev->id);
		pdev->auto_id = false;
		pdev->id = PLATFORM_DEVID_AUTO;
	}
	while (i--) {
		struct resource *r = &pdev->resources[i];

		if (r->parent)
			release_resource(r);
	}
	return ret;
}

int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	setup_pdev_dma_masks(pdev);
	return platform_device_add(pdev);
}

void platform_device_del(struct platform_device *pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return;
	device_del(&pdev->dev);
	if (pdev->auto_id) {
		ida_free(&platform_id_pool, (unsigned int)pdev->id);
		pdev->auto_id = false;
		pdev->id = PLATFORM_DEVID_AUTO;
	}
	for (u32 i = 0; i < pdev->resource_count; i++) {
		struct resource *r = &pdev->resources[i];

		if (r->parent)
			release_resource(r);
	}
}

void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

int platform_add_devices(struct platform_device **devs, int num)
{
	int i, ret = 0;

	for (i = 0; i < num; i++) {
		ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			break;
		}
	}
	return ret;
}

struct platform_device *platform_device_register_full(const struct platform_device_desc *desc)
{
	struct platform_device *pdev;
	int ret;

	pdev = platform_device_alloc(desc->name, desc->id);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	pdev->dev.parent = desc->parent;
	pdev->dev.fwnode = desc->fwnode;
	pdev->dev.of_node = to_of_node(desc->fwnode);
	pdev->dev.of_node_reused = desc->node_shared;
	if (desc->dma_mask) {
		pdev->dma_mask_value = desc->dma_mask;
		pdev->dev.dma_mask = &pdev->dma_mask_value;
		pdev->dev.coherent_dma_mask = desc->dma_mask;
	}
	ret = platform_device_add_resources(pdev, desc->res, desc->res_count);
	if (!ret)
		ret = platform_device_add_data(pdev, desc->data, desc->data_size);
	if (!ret && desc->properties)
		ret = device_create_managed_software_node(&pdev->dev, desc->properties, nullptr);
	if (!ret)
		ret = platform_device_add(pdev);
	if (ret) {
		// A managed node goes with the device only once it is added.
		if (desc->properties && !pdev->dev.p)
			software_node_unlink_device(&pdev->dev);
		platform_device_put(pdev);
		return (struct platform_device *)ERR_PTR(ret);
	}
	return pdev;
}

/* Drivers. */

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	(void)owner;
	drv->driver.bus = &platform_bus_type;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner)
{
	unsigned int i;
	int err;

	for (i = 0; i < count; i++) {
		err = __platform_driver_register(drivers[i], owner);
		if (err < 0) {
			pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
			while (i--)
				platform_driver_unregister(drivers[i]);
			return err;
		}
	}
	return 0;
}

void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count)
{
	while (count--)
		platform_driver_unregister(drivers[count]);
}

// Installed by __platform_driver_probe: devices that come later never bind.
static int platform_probe_fail(struct platform_device *pdev)
{
	(void)pdev;
	return -ENXIO;
}

static int platform_driver_bound(struct device *dev, void *data)
{
	return dev->driver == (struct device_driver *)data;
}

int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *), struct module *module)
{
	int retval;

	if (drv->driver.probe_type == PROBE_ASYNC_PREFERRED) {
		pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
		       __func__);
		return -EINVAL;
	}
	drv->driver.probe_type = PROBE_SYNC_FORCED;
	drv->no_deferral = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	retval = __platform_driver_register(drv, module);
	if (retval)
		return retval;
	drv->probe = platform_probe_fail;
	if (!bus_for_each_dev(&platform_bus_type, nullptr, &drv->driver, platform_driver_bound)) {
		platform_driver_unregister(drv);
		retval = -ENODEV;
	}
	return retval;
}

struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *), struct resource *res,
						 unsigned int n_res, const void *data, size_t size,
						 struct module *module)
{
	struct platform_device *pdev;
	int error;

	pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	error = platform_device_add_resources(pdev, res, n_res);
	if (!error)
		error = platform_device_add_data(pdev, data, size);
	if (!error)
		error = platform_device_add(pdev);
	if (error) {
		platform_device_put(pdev);
		return (struct platform_device *)ERR_PTR(error);
	}
	error = __platform_driver_probe(driver, probe, module);
	if (error) {
		platform_device_unregister(pdev);
		return (struct platform_device *)ERR_PTR(error);
	}
	return pdev;
}

/* The bus. */

static int platform_match(struct device *dev, const struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	const struct platform_driver *pdrv = to_platform_driver(drv);

	// An override decides alone.
	if (pdev->driver_override)
		return !strcmp(pdev->driver_override, drv->name);
	if (dev->of_node && drv->of_match_table && of_match_node(drv->of_match_table, dev->of_node))
		return 1;
	if (pdrv->id_table) {
		for (const struct platform_id_entry *id = pdrv->id_table; id->name[0]; id++)
			if (!strcmp(pdev->name, id->name)) {
				pdev->matched_id = id;
				return 1;
			}
		return 0;
	}
	return !strcmp(pdev->name, drv->name);
}

struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv)
{
	return bus_find_device(&platform_bus_type, start, drv, [](struct device *dev, const void *data) {
		return platform_match(dev, (const struct device_driver *)data);
	});
}

static int platform_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct platform_device *pdev = container_of(dev, struct platform_device, dev);
	// A device from the tree loads its driver by the tree's alias.
	int rc = of_device_uevent_modalias(dev, env);

	if (rc != -ENODEV)
		return rc;
	add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
	return 0;
}

static int platform_probe(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);
	struct platform_device *dev = to_platform_device(_dev);
	int ret = 0;

	if (drv->probe == platform_probe_fail)
		return -ENXIO;
	// DMA limits from the tree before the driver maps anything.
	if (_dev->of_node) {
		ret = of_dma_configure(_dev, _dev->of_node, true);
		if (ret)
			return ret;
	}
	if (drv->probe)
		ret = drv->probe(dev);
	if (drv->no_deferral && ret == -EPROBE_DEFER) {
		dev_warn(_dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

static void platform_remove(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);
	struct platform_device *dev = to_platform_device(_dev);

	if (drv->remove_void) {
		drv->remove_void(dev);
	} else if (drv->remove) {
		if (drv->remove(dev))
			dev_warn(_dev, "remove callback returned a non-zero value. This will be ignored.\n");
	}
}

static void platform_shutdown(struct device *_dev)
{
	struct platform_driver *drv;

	if (!_dev->driver)
		return;
	drv = to_platform_driver(_dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_platform_device(_dev));
}

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE);

	(void)attr;
	if (len != -ENODEV)
		return len;
	return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}

static ssize_t numa_node_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev, (void)attr;
	return sysfs_emit(buf, "%d\n", -1);
}

static ssize_t driver_override_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t len;

	(void)attr;
	device_lock(dev);
	len = sysfs_emit(buf, "%s\n", to_platform_device(dev)->driver_override);
	device_unlock(dev);
	return len;
}

static ssize_t driver_override_store(struct device *dev, struct device_attribute *attr, const char *buf,
				     size_t count)
{
	int ret;

	(void)attr;
	ret = driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
	return ret ? ret : (ssize_t)count;
}

static struct device_attribute dev_attr_modalias = __ATTR_RO(modalias);
static struct device_attribute dev_attr_numa_node = __ATTR_RO(numa_node);
static struct device_attribute dev_attr_driver_override = __ATTR_RW(driver_override);

static struct attribute *platform_dev_attrs[] = {
	&dev_attr_modalias.attr,
	&dev_attr_numa_node.attr,
	&dev_attr_driver_override.attr,
	nullptr,
};

// No NUMA node is ever known here.
static umode_t platform_dev_attrs_visible(struct kobject *kobj, struct attribute *a, int n)
{
	(void)kobj, (void)n;
	return a == &dev_attr_numa_node.attr ? 0 : a->mode;
}

static const struct attribute_group platform_dev_group = {
	.name = nullptr,
	.is_visible = platform_dev_attrs_visible,
	.is_bin_visible = nullptr,
	.attrs = platform_dev_attrs,
	.bin_attrs = nullptr,
};

static const struct attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

const struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_name = nullptr,
	.dev_groups = platform_dev_groups,
	.match = platform_match,
	.uevent = platform_uevent,
	.probe = platform_probe,
	.remove = platform_remove,
	.shutdown = platform_shutdown,
};

int platform_core_init(void)
{
	static bool done;
	int error;

	// Start-up runs it once; tests may ask again.
	if (done)
		return 0;
	error = device_register(&platform_bus);
	if (error) {
		put_device(&platform_bus);
		return error;
	}
	error = bus_register(&platform_bus_type);
	if (error) {
		device_unregister(&platform_bus);
		return error;
	}
	done = true;
	return 0;
}
