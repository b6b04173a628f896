/*
 * Lines described by software nodes: "<function>-gpios" (or "gpios") is
 * a reference property whose elements name the controller's software node
 * and carry two arguments, the line offset and its lookup flags. The
 * controller is the registered chip whose label is that node's name.
 */
#include "gpiolib.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/property.h>
#include <zelvo/sprintf.h>

static void swnode_format_propname(const char *con_id, char *propname, size_t size)
{
	if (con_id)
		snprintf(propname, size, "%s-gpios", con_id);
	else
		snprintf(propname, size, "gpios");
}

static struct gpio_device *swnode_get_gpio_device(struct fwnode_handle *fwnode)
{
	const struct software_node *gdev_node = to_software_node(fwnode);
	struct gpio_device *gdev;

	if (!gdev_node || !gdev_node->name)
		return (struct gpio_device *)ERR_PTR(-EINVAL);
	gdev = gpio_device_find_by_label(gdev_node->name);
	return gdev ? gdev : (struct gpio_device *)ERR_PTR(-EPROBE_DEFER);
}

struct gpio_desc *swnode_gpio_lookup(const struct fwnode_handle *fwnode, const char *con_id, unsigned int idx,
				     unsigned long *lookupflags)
{
	struct fwnode_reference_args args;
	struct gpio_device *gdev;
	struct gpio_desc *desc;
	char propname[32];
	int ret;

	if (!is_software_node(fwnode))
		return (struct gpio_desc *)ERR_PTR(-EINVAL);
	swnode_format_propname(con_id, propname, sizeof(propname));
	ret = fwnode_property_get_reference_args(fwnode, propname, nullptr, 2, idx, &args);
	if (ret)
		return (struct gpio_desc *)ERR_PTR(ret);
	gdev = swnode_get_gpio_device(args.fwnode);
	fwnode_handle_put(args.fwnode);
	if (IS_ERR(gdev))
		return (struct gpio_desc *)gdev;
	desc = args.args[0] > 0xffff ? (struct gpio_desc *)ERR_PTR(-EINVAL)
				     : gpio_device_desc(gdev, (unsigned int)args.args[0]);
	*lookupflags = (unsigned long)args.args[1];
	gpio_device_put(gdev);
	return desc;
}

int swnode_gpio_count_refs(const struct fwnode_handle *fwnode, const char *con_id)
{
	char propname[32];
	unsigned int count = 0;

	swnode_format_propname(con_id, propname, sizeof(propname));
	while (!fwnode_property_get_reference_args(fwnode, propname, nullptr, 0, count, nullptr))
		count++;
	return count ? (int)count : -ENOENT;
}
