/* Platform devices made from device-tree nodes. */
#include <zelvo/platform_device.h>
#include <zelvo/of.h>
#include <zelvo/list.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

static int of_dev_node_match(struct device *dev, const void *data) { return dev->of_node == data; }

struct platform_device *of_find_device_by_node(struct device_node *np)
{
	struct device *dev;

	if (!np)
		return nullptr;
	dev = bus_find_device(&platform_bus_type, nullptr, np, of_dev_node_match);
	if (!dev)
		return nullptr;
	// The device lives as long as its node's registration; callers take no reference.
	put_device(dev);
	return to_platform_device(dev);
}

// One device per node: a node that already has one keeps it. The node is
// set before the device is added, so a driver's compatible table matches.
static struct platform_device *of_platform_device_create(struct device_node *np, struct device *parent)
{
	struct platform_device *pdev = of_find_device_by_node(np);

	if (pdev)
		return pdev;
	struct platform_device_desc desc = {};

	desc.parent = parent;
	desc.fwnode = of_fwnode_handle(of_node_get(np));
	desc.name = np->full_name;
	desc.id = PLATFORM_DEVID_NONE;
	pdev = platform_device_register_full(&desc);
	if (IS_ERR(pdev))
		of_node_put(np);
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
