/*
 * Firmware-node access through the handle's operations. A missing handle,
 * an error handle or a missing operation reads as "nothing there".
 */
#include <zelvo/property.h>
#include <zelvo/err.h>
#include <zelvo/device.h>
#include <zelvo/of.h>

static bool fwnode_has_op(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode) && fwnode->ops;
}

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->get)
		return fwnode;
	return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (fwnode_has_op(fwnode) && fwnode->ops->put)
		fwnode->ops->put(fwnode);
}

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->get_name)
		return nullptr;
	return fwnode->ops->get_name(fwnode);
}

const char *fwnode_name_prefix(const struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->get_name_prefix)
		return nullptr;
	return fwnode->ops->get_name_prefix(fwnode);
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->get_parent)
		return nullptr;
	return fwnode->ops->get_parent(fwnode);
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	unsigned int count = 0;

	while (parent) {
		struct fwnode_handle *next = fwnode_get_parent(parent);

		fwnode_handle_put(parent);
		parent = next;
		count++;
	}
	return count;
}

struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	fwnode = fwnode_handle_get(fwnode);
	while (depth-- && fwnode) {
		struct fwnode_handle *parent = fwnode_get_parent(fwnode);

		fwnode_handle_put(fwnode);
		fwnode = parent;
	}
	return fwnode;
}

struct fwnode_handle *__dev_fwnode(struct device *dev)
{
	return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

const struct fwnode_handle *__dev_fwnode_const(const struct device *dev)
{
	return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

static bool fwnode_property_present_in(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_has_op(fwnode) && fwnode->ops->property_present &&
	       fwnode->ops->property_present(fwnode, propname);
}

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	if (!fwnode || IS_ERR(fwnode))
		return false;
	if (fwnode_property_present_in(fwnode, propname))
		return true;
	return fwnode_property_present_in(fwnode->secondary, propname);
}
