/* The platform bus: the list of registered platform devices. */
#include <zelvo/platform_device.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>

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
}
