/*
 * Firmware-node access through the handle's operations. A missing handle,
 * an error handle or a missing operation reads as "nothing there".
 */
#include <zelvo/property.h>
#include <zelvo/err.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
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

static int fwnode_read_int_array_one(const struct fwnode_handle *fwnode, const char *propname,
				     unsigned int elem_size, void *val, size_t nval)
{
	if (!fwnode || IS_ERR(fwnode))
		return -EINVAL;
	if (!fwnode->ops || !fwnode->ops->property_read_int_array)
		return -ENXIO;
	return fwnode->ops->property_read_int_array(fwnode, propname, elem_size, val, nval);
}

// Only a primary that knows nothing of the property (-EINVAL) hands the
// read on to the secondary node.
static int fwnode_read_int_array(const struct fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
				 void *val, size_t nval)
{
	int ret = fwnode_read_int_array_one(fwnode, propname, elem_size, val, nval);

	if (ret != -EINVAL || !fwnode || IS_ERR(fwnode))
		return ret;
	return fwnode_read_int_array_one(fwnode->secondary, propname, elem_size, val, nval);
}

int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(*val), val, nval);
}

int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(*val), val, nval);
}

int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(*val), val, nval);
}

int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(*val), val, nval);
}

static int fwnode_read_string_array_one(const struct fwnode_handle *fwnode, const char *propname,
					const char **val, size_t nval)
{
	if (!fwnode || IS_ERR(fwnode))
		return -EINVAL;
	if (!fwnode->ops || !fwnode->ops->property_read_string_array)
		return -ENXIO;
	return fwnode->ops->property_read_string_array(fwnode, propname, val, nval);
}

int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
				      size_t nval)
{
	int ret = fwnode_read_string_array_one(fwnode, propname, val, nval);

	if (ret != -EINVAL || !fwnode || IS_ERR(fwnode))
		return ret;
	return fwnode_read_string_array_one(fwnode->secondary, propname, val, nval);
}

int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val)
{
	int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);

	return ret < 0 ? ret : 0;
}

int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
				       unsigned int nargs, unsigned int index, struct fwnode_reference_args *args)
{
	int ret;

	if (!fwnode || IS_ERR(fwnode))
		return -ENOENT;
	ret = fwnode->ops && fwnode->ops->get_reference_args
		      ? fwnode->ops->get_reference_args(fwnode, prop, nargs_prop, nargs, index, args)
		      : -ENXIO;
	if (ret == 0)
		return 0;
	fwnode = fwnode->secondary;
	if (!fwnode || IS_ERR(fwnode))
		return ret;
	if (!fwnode->ops || !fwnode->ops->get_reference_args)
		return -ENXIO;
	return fwnode->ops->get_reference_args(fwnode, prop, nargs_prop, nargs, index, args);
}
