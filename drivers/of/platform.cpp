/* Platform devices made from device-tree nodes. */
#include <zelvo/platform_device.h>
#include <zelvo/of.h>
#include <zelvo/list.h>

extern struct list_head platform_devices;
extern spinlock_t platform_devices_lock;

struct platform_device *of_find_device_by_node(struct device_node *np)
{
	struct platform_device *pdev, *found = nullptr;
	unsigned long flags;

	if (!np)
		return nullptr;
	spin_lock_irqsave(&platform_devices_lock, flags);
	list_for_each_entry(pdev, &platform_devices, bus_link) {
		if (pdev->dev.of_node == np) {
			found = pdev;
			break;
		}
	}
	spin_unlock_irqrestore(&platform_devices_lock, flags);
	return found;
}
