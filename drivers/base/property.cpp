/*
 * Firmware-node access through the handle's operations. A missing handle,
 * an error handle or a missing operation reads as "nothing there".
 */
#include <zelvo/property.h>
#include <zelvo/err.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/phy.h>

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

struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name, unsigned int index)
{
	struct fwnode_reference_args args;
	int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);

	return ret ? (struct fwnode_handle *)ERR_PTR(ret) : args.fwnode;
}

int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string)
{
	const char **values;
	int nval, ret;

	nval = fwnode_property_string_array_count(fwnode, propname);
	if (nval < 0)
		return nval;
	if (nval == 0)
		return -ENODATA;
	if ((unsigned int)nval >= (1u << 30))
		return -ENOMEM;
	values = (const char **)kcalloc((size_t)nval, sizeof(*values), GFP_KERNEL);
	if (!values)
		return -ENOMEM;
	ret = fwnode_property_read_string_array(fwnode, propname, values, (size_t)nval);
	if (ret >= 0) {
		ret = match_string(values, (size_t)nval, string);
		if (ret < 0)
			ret = -ENODATA;
	}
	kfree(values);
	return ret;
}

/* Availability, DMA and match data: from the primary node alone. */

bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	if (!fwnode || IS_ERR(fwnode))
		return false;
	// A provider that cannot tell has nothing to disable its nodes with.
	if (!fwnode->ops || !fwnode->ops->device_is_available)
		return true;
	return fwnode->ops->device_is_available(fwnode);
}

bool device_dma_supported(const struct device *dev)
{
	const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);

	return fwnode_has_op(fwnode) && fwnode->ops->device_dma_supported &&
	       fwnode->ops->device_dma_supported(fwnode);
}

int device_get_dma_attr(const struct device *dev)
{
	const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);

	if (!fwnode_has_op(fwnode) || !fwnode->ops->device_get_dma_attr)
		return DEV_DMA_NOT_SUPPORTED;
	return fwnode->ops->device_get_dma_attr(fwnode);
}

const void *device_get_match_data(const struct device *dev)
{
	const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);

	if (!fwnode_has_op(fwnode) || !fwnode->ops->device_get_match_data)
		return nullptr;
	return fwnode->ops->device_get_match_data(fwnode, dev);
}

/* Ancestors. */

struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);

	fwnode_handle_put(fwnode);
	return parent;
}

struct device *fwnode_ancestor_device(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);

	while (parent) {
		if (parent->dev) {
			struct device *dev = get_device(parent->dev);

			fwnode_handle_put(parent);
			return dev;
		}
		parent = fwnode_get_next_parent(parent);
	}
	return nullptr;
}

bool fwnode_has_ancestor(const struct fwnode_handle *ancestor, const struct fwnode_handle *child)
{
	struct fwnode_handle *parent;

	if (!ancestor || IS_ERR(ancestor))
		return false;
	if (child == ancestor)
		return true;
	if (!child || IS_ERR(child))
		return false;
	for (parent = fwnode_get_parent(child); parent; parent = fwnode_get_next_parent(parent)) {
		if (parent == ancestor) {
			fwnode_handle_put(parent);
			return true;
		}
	}
	return false;
}

/* Children. */

struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->get_next_child_node)
		return nullptr;
	return fwnode->ops->get_next_child_node(fwnode, child);
}

struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							    struct fwnode_handle *child)
{
	struct fwnode_handle *next = child;

	if (!fwnode || IS_ERR(fwnode))
		return nullptr;
	do {
		next = fwnode_get_next_child_node(fwnode, next);
	} while (next && !fwnode_device_is_available(next));
	return next;
}

struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->get_named_child_node)
		return nullptr;
	return fwnode->ops->get_named_child_node(fwnode, childname);
}

// The primary node's children, then the secondary's. A child of the
// secondary goes to the secondary alone: the primary would drop its
// reference and the secondary drop it again.
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child)
{
	const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);
	struct fwnode_handle *next;

	if (!fwnode || IS_ERR(fwnode))
		return nullptr;
	if (child) {
		struct fwnode_handle *parent = fwnode_get_parent(child);

		fwnode_handle_put(parent);
		if (parent != fwnode)
			return fwnode_get_next_child_node(fwnode->secondary, child);
	}
	next = fwnode_get_next_child_node(fwnode, child);
	if (next)
		return next;
	return fwnode_get_next_child_node(fwnode->secondary, nullptr);
}

unsigned int device_get_child_node_count(const struct device *dev)
{
	struct fwnode_handle *child = nullptr;
	unsigned int count = 0;

	while ((child = device_get_next_child_node(dev, child)))
		count++;
	return count;
}

/* Register windows and interrupts. */

void *fwnode_iomap(struct fwnode_handle *fwnode, int index)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->iomap)
		return nullptr;
	return fwnode->ops->iomap(fwnode, index);
}

int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	int ret;

	if (!fwnode || IS_ERR(fwnode))
		return -EINVAL;
	if (!fwnode->ops || !fwnode->ops->irq_get)
		return -ENXIO;
	ret = fwnode->ops->irq_get(fwnode, index);
	// 0 means the interrupt could not be mapped: never a number to use.
	return ret ? ret : -EINVAL;
}

int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name)
{
	int index;

	if (!name)
		return -EINVAL;
	index = fwnode_property_match_string(fwnode, "interrupt-names", name);
	if (index < 0)
		return index;
	return fwnode_irq_get(fwnode, (unsigned int)index);
}

/* Interface modes by the names of the PHY library's table. */

int fwnode_get_phy_mode(const struct fwnode_handle *fwnode)
{
	const char *pm;
	int err;

	err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
	if (err < 0)
		err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
	if (err < 0)
		return err;
	for (unsigned int i = 0; i < ARRAY_SIZE(phy_mode_names); i++)
		if (!strcasecmp(pm, phy_mode_names[i]))
			return (int)i;
	return -ENODEV;
}

/* Device graphs: ports holding endpoints linked to remote endpoints. */

struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint)
{
	struct fwnode_handle *port = fwnode_get_parent(endpoint), *parent = nullptr;

	if (fwnode_has_op(port) && port->ops->graph_get_port_parent)
		parent = port->ops->graph_get_port_parent(port);
	fwnode_handle_put(port);
	return parent;
}

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
						      struct fwnode_handle *prev)
{
	struct fwnode_handle *ep, *port_parent = nullptr;
	const struct fwnode_handle *parent;

	if (prev) {
		port_parent = fwnode_graph_get_port_parent(prev);
		if (!port_parent)
			return nullptr;
		parent = port_parent;
	} else {
		parent = fwnode;
	}
	if (!parent || IS_ERR(parent))
		return nullptr;
	ep = parent->ops && parent->ops->graph_get_next_endpoint ? parent->ops->graph_get_next_endpoint(parent, prev)
								 : nullptr;
	// The primary's endpoints are done: go on with the secondary's, from the first.
	if (!ep)
		ep = fwnode_graph_get_next_endpoint(parent->secondary, nullptr);
	fwnode_handle_put(port_parent);
	return ep;
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode) || !fwnode->ops->graph_get_remote_endpoint)
		return nullptr;
	return fwnode->ops->graph_get_remote_endpoint(fwnode);
}

struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode)
{
	return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode), *parent;

	parent = fwnode_graph_get_port_parent(endpoint);
	fwnode_handle_put(endpoint);
	return parent;
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_graph_endpoint *endpoint)
{
	memset(endpoint, 0, sizeof(*endpoint));
	if (!fwnode || IS_ERR(fwnode))
		return -EINVAL;
	if (!fwnode->ops || !fwnode->ops->graph_parse_endpoint)
		return -ENXIO;
	return fwnode->ops->graph_parse_endpoint(fwnode, endpoint);
}

// Whether the device at the far end of the endpoint is there to use.
static bool fwnode_graph_remote_available(struct fwnode_handle *ep)
{
	struct fwnode_handle *dev_node = fwnode_graph_get_remote_port_parent(ep);
	bool available = fwnode_device_is_available(dev_node);

	fwnode_handle_put(dev_node);
	return available;
}

#define fwnode_graph_for_each_endpoint(fwnode, child) \
	for (child = fwnode_graph_get_next_endpoint(fwnode, nullptr); child; \
	     child = fwnode_graph_get_next_endpoint(fwnode, child))

struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						       unsigned long flags)
{
	struct fwnode_handle *ep, *best_ep = nullptr;
	unsigned int best_ep_id = 0;
	bool endpoint_next = flags & FWNODE_GRAPH_NEXT_ID;
	bool enabled_only = !(flags & FWNODE_GRAPH_INCLUDE_DISABLED);

	fwnode_graph_for_each_endpoint(fwnode, ep) {
		struct fwnode_graph_endpoint fwnode_ep = {0, 0, nullptr};
		int ret;

		if (enabled_only && !fwnode_graph_remote_available(ep))
			continue;
		ret = fwnode_graph_parse_endpoint(ep, &fwnode_ep);
		if (ret < 0 || fwnode_ep.port != port)
			continue;
		if (fwnode_ep.id == endpoint) {
			fwnode_handle_put(best_ep);
			return ep;
		}
		if (!endpoint_next)
			continue;
		// The lowest id above the one asked for.
		if (fwnode_ep.id < endpoint || (best_ep && best_ep_id < fwnode_ep.id))
			continue;
		fwnode_handle_put(best_ep);
		best_ep = fwnode_handle_get(ep);
		best_ep_id = fwnode_ep.id;
	}
	return best_ep;
}

unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode, unsigned long flags)
{
	struct fwnode_handle *ep;
	unsigned int count = 0;

	fwnode_graph_for_each_endpoint(fwnode, ep) {
		if (flags & FWNODE_GRAPH_INCLUDE_DISABLED || fwnode_graph_remote_available(ep))
			count++;
	}
	return count;
}

/* Connections: through the graph first, then through references. */

// Asks match about the node (dropping it): 1 when it matched, the result
// stored at matches[at] if there is an array.
static unsigned int fwnode_conn_try(struct fwnode_handle *node, const char *con_id, void *data,
				    fwnode_conn_match_fn match, void **matches, unsigned int at)
{
	void *ret = match(node, con_id, data);

	fwnode_handle_put(node);
	if (!ret)
		return 0;
	if (matches)
		matches[at] = ret;
	return 1;
}

static unsigned int fwnode_graph_conn_scan(const struct fwnode_handle *fwnode, const char *con_id, void *data,
					   fwnode_conn_match_fn match, void **matches, unsigned int matches_len)
{
	struct fwnode_handle *ep, *node;
	unsigned int count = 0;

	fwnode_graph_for_each_endpoint(fwnode, ep) {
		if (matches && count >= matches_len) {
			fwnode_handle_put(ep);
			break;
		}
		node = fwnode_graph_get_remote_port_parent(ep);
		if (!fwnode_device_is_available(node)) {
			fwnode_handle_put(node);
			continue;
		}
		count += fwnode_conn_try(node, con_id, data, match, matches, count);
	}
	return count;
}

static unsigned int fwnode_ref_conn_scan(const struct fwnode_handle *fwnode, const char *con_id, void *data,
					 fwnode_conn_match_fn match, void **matches, unsigned int matches_len)
{
	struct fwnode_handle *node;
	unsigned int count = 0;

	for (unsigned int index = 0;; index++) {
		if (matches && count >= matches_len)
			break;
		node = fwnode_find_reference(fwnode, con_id, index);
		if (IS_ERR(node))
			break;
		count += fwnode_conn_try(node, nullptr, data, match, matches, count);
	}
	return count;
}

void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   fwnode_conn_match_fn match)
{
	void *ret;

	if (!fwnode || !match)
		return nullptr;
	if (fwnode_graph_conn_scan(fwnode, con_id, data, match, &ret, 1))
		return ret;
	if (fwnode_ref_conn_scan(fwnode, con_id, data, match, &ret, 1))
		return ret;
	return nullptr;
}

int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   fwnode_conn_match_fn match, void **matches, unsigned int matches_len)
{
	unsigned int count_graph, count_ref;

	if (!fwnode || !match)
		return -EINVAL;
	count_graph = fwnode_graph_conn_scan(fwnode, con_id, data, match, matches, matches_len);
	if (matches) {
		matches += count_graph;
		matches_len -= count_graph;
	}
	count_ref = fwnode_ref_conn_scan(fwnode, con_id, data, match, matches, matches_len);
	return (int)(count_graph + count_ref);
}
