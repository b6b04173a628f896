/* The platform bus: the list of registered platform devices. */
#include <zelvo/platform_device.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

LIST_HEAD(platform_devices);
DEFINE_SPINLOCK(platform_devices_lock);

int platform_device_register(struct platform_device *pdev)
{
	unsigned long flags;

	device_initialize(&pdev->dev);
	spin_lock_irqsave(&platform_devices_lock, flags);
	list_add_tail(&pdev->bus_link, &platform_devices);
	spin_unlock_irqrestore(&platform_devices_lock, flags);
	return 0;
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
