/* Platform devices made from device-tree nodes. */
#include <zelvo/platform_device.h>
#include <zelvo/of.h>
#include <zelvo/list.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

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

// One device per node: a node that already has one keeps it.
static struct platform_device *of_platform_device_create(struct device_node *np, struct device *parent)
{
	struct platform_device *pdev = of_find_device_by_node(np);

	if (pdev)
		return pdev;
	struct platform_device_info info = {parent, np->full_name, PLATFORM_DEVID_NONE, nullptr, 0, nullptr, 0};
	pdev = platform_device_register_full(&info);
	if (IS_ERR(pdev))
		return pdev;
	pdev->dev.of_node = of_node_get(np);
	pdev->dev.fwnode = of_fwnode_handle(np);
	// Only now can a driver's compatible table match it.
	platform_device_probe_drivers(pdev);
	return pdev;
}

// The node's device, then, if the node is a bus the table names, its children's.
static int of_platform_bus_create(struct device_node *bus, const struct of_device_id *matches,
				  struct device *parent)
{
	struct device_node *child;
	int rc = 0;

	if (!of_device_is_available(bus))
		return 0;
	struct platform_device *pdev = of_platform_device_create(bus, parent);
	if (IS_ERR(pdev))
		return (int)PTR_ERR(pdev);
	if (!of_match_node(matches, bus))
		return 0;
	for_each_child_of_node(bus, child) {
		rc = of_platform_bus_create(child, matches, &pdev->dev);
		if (rc) {
			of_node_put(child);
			break;
		}
	}
	return rc;
}

int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent)
{
	struct device_node *child;
	int rc = 0;

	root = root ? of_node_get(root) : of_find_node_by_path("/");
	if (!root)
		return -EINVAL;
	if (of_match_node(matches, root)) {
		rc = of_platform_bus_create(root, matches, parent);
	} else {
		for_each_child_of_node(root, child) {
			if (!of_match_node(matches, child))
				continue;
			rc = of_platform_bus_create(child, matches, parent);
			if (rc) {
				of_node_put(child);
				break;
			}
		}
	}
	of_node_put(root);
	return rc;
}
