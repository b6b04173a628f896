// Typed readers of property values: numbers, arrays and string lists, with
// one length check and one set of error numbers for all of them.
#define pr_fmt(fmt) "OF: " fmt
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/of_graph.h>
#include <zelvo/of_device.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/device.h>
#include <zelvo/property.h>
#include "of_private.h"
#include <zelvo/bug.h>


// The value of a property whose length lies within [min, max] bytes
// (max 0: no upper bound), or an error pointer. The bounds are 64-bit so
// that callers form them from element counts and indexes without wrapping.
static const void *of_find_property_value_of_size(const struct device_node *np,
						  const char *propname, u64 min, u64 max,
						  size_t *len)
{
	// The three failures stay distinct, and the readers pass them on unchanged: -EINVAL for no
	// such property, -ENODATA for one without a value, -EOVERFLOW for a length outside the bounds.
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return ERR_PTR(-EINVAL);
	if (!prop->value)
		return ERR_PTR(-ENODATA);
	// length is signed, so a negative one is turned away before the cast could make it a huge
	// number that passes the minimum.
	if (prop->length < 0 || (u64)prop->length < min)
		return ERR_PTR(-EOVERFLOW);
	// Too long is refused just as too short is: a caller that takes at most four u32 elements sets
	// max to 16, and a 20-byte value fails instead of being cut off.
	if (max && (u64)prop->length > max)
		return ERR_PTR(-EOVERFLOW);
	if (len)
		*len = prop->length;
	return prop->value;
}

// Twelve bytes at an elem_size of 4 give 3, while ten bytes are logged and give -EINVAL. A value
// of length 0 counts as 0 elements, which is not an error.
int of_property_count_elems_of_size(const struct device_node *np, const char *propname,
				    int elem_size)
{
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	// The test for a positive elem_size has to come first, since the remainder would otherwise
	// divide by zero.
	if (elem_size <= 0 || prop->length % elem_size != 0) {
		pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
		return -EINVAL;
	}
	return prop->length / elem_size;
}

// Index 2 needs at least (2 + 1) * 4 = 12 bytes. The index is widened before 1 is added, so
// 0xffffffff asks for 16 GiB and is refused; in 32 bits it would wrap to 0 and pass.
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index,
			       u32 *out_value)
{
	const u32 *val = (const u32 *)of_find_property_value_of_size(
		np, propname, ((u64)index + 1) * sizeof(*out_value), 0, nullptr);

	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	*out_value = get_unaligned_be32(val + index);
	return 0;
}

int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index,
			       u64 *out_value)
{
	// val + index steps in units of eight bytes, but the number is then read as two big-endian
	// 32-bit cells, high cell first: cells 1 and 2 give 0x100000002.
	const u64 *val = (const u64 *)of_find_property_value_of_size(
		np, propname, ((u64)index + 1) * sizeof(*out_value), 0, nullptr);

	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	*out_value = of_read_number((const __be32 *)(val + index), 2);
	return 0;
}

int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
	// With no upper bound a longer value is accepted too, and its first two cells are the result.
	const __be32 *val = (const __be32 *)of_find_property_value_of_size(
		np, propname, sizeof(*out_value), 0, nullptr);

	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	*out_value = of_read_number(val, 2);
	return 0;
}

// After the check, min elements when no maximum was given, else as many as
// the value holds (between min and max).
static int of_array_count(size_t sz, size_t len, size_t sz_min, size_t sz_max)
{
	// The division drops a trailing part of an element: ten bytes of u32 give 2. The length check
	// has already run, so the quotient cannot leave the range from sz_min to sz_max.
	return (int)(sz_max ? len / sz : sz_min);
}

/*
 * The variable-length array readers: the property's big-endian elements of
 * one width, between sz_min and sz_max of them, into out_values.
 */
template <typename T, T (*load)(const void *)>
static int of_read_variable_array(const struct device_node *np, const char *propname, T *out_values,
				  size_t sz_min, size_t sz_max)
{
	size_t sz, count;
	// A sz_max of 0 becomes a max of 0, which switches the upper bound off; of_array_count then
	// settles on exactly sz_min elements however long the value is. Here sz receives the length in
	// bytes, not in elements.
	const u8 *val = (const u8 *)of_find_property_value_of_size(np, propname, (u64)sz_min * sizeof(T),
								   (u64)sz_max * sizeof(T), &sz);

	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	count = of_array_count(sizeof(T), sz, sz_min, sz_max);
	// Elements are addressed by byte offset and fetched through load, because the value need not
	// be aligned for T. For the wider types load also turns big-endian into host order.
	for (size_t i = 0; i < count; i++)
		out_values[i] = load(val + sizeof(T) * i);
	// Success is the number of elements written, so callers have to test for a negative result and
	// not for a nonzero one.
	return (int)count;
}

// A single byte has no byte order; this exists to give the template a loader of the same shape as
// the wider ones.
static u8 load_u8(const void *p) { return *(const u8 *)p; }

int of_property_read_variable_u8_array(const struct device_node *np, const char *propname,
				       u8 *out_values, size_t sz_min, size_t sz_max)
{
	return of_read_variable_array<u8, load_u8>(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const struct device_node *np, const char *propname,
					u16 *out_values, size_t sz_min, size_t sz_max)
{
	return of_read_variable_array<u16, get_unaligned_be16>(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const struct device_node *np, const char *propname,
					u32 *out_values, size_t sz_min, size_t sz_max)
{
	return of_read_variable_array<u32, get_unaligned_be32>(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const struct device_node *np, const char *propname,
					u64 *out_values, size_t sz_min, size_t sz_max)
{
	return of_read_variable_array<u64, get_unaligned_be64>(np, propname, out_values, sz_min, sz_max);
}

// Hands out a pointer into the property's own value, not a copy. For a list of strings that is the
// first one.
int of_property_read_string(const struct device_node *np, const char *propname,
			    const char **out_string)
{
	const struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!prop->length || !prop->value)
		return -ENODATA;
	// strnlen stops at the length, so a result equal to it means there is no terminator inside the
	// value: "abc" in three bytes gives -EILSEQ, in four bytes it passes.
	if (prop->length < 0 || strnlen((const char *)prop->value, prop->length) >= (size_t)prop->length)
		return -EILSEQ;
	*out_string = (const char *)prop->value;
	return 0;
}

// Gives the position of the string in the list, counted from 0: looking for "rx" in "tx", "rx"
// returns 1. A list without it gives -ENODATA, the same as a property without a value.
int of_property_match_string(const struct device_node *np, const char *propname,
			     const char *string)
{
	const struct property *prop = of_find_property(np, propname, nullptr);
	size_t l;
	int i;
	const char *p, *end;

	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;

	p = (const char *)prop->value;
	end = p + (prop->length > 0 ? prop->length : 0);

	for (i = 0; p < end; i++, p += l) {
		// l includes the terminator. When there is none, strnlen returns end - p, so p + l lands
		// one past the end and the list is rejected before strcmp could run beyond it. A match in
		// front of the broken entry is still returned.
		l = strnlen(p, end - p) + 1;
		if (p + l > end)
			return -EILSEQ;
		if (strcmp(string, p) == 0)
			return i;
	}
	return -ENODATA;
}

// One loop both counts and reads. With a null out_strs it walks the whole list; otherwise it
// stores at most sz pointers starting at entry skip. For four strings, skip 1 and sz 2, it stops
// at i = 3, has stored entries 1 and 2, and returns 2.
int of_property_read_string_helper(const struct device_node *np, const char *propname,
				   const char **out_strs, size_t sz, int skip)
{
	const struct property *prop = of_find_property(np, propname, nullptr);
	int l = 0, i = 0;
	const char *p, *end;

	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	p = (const char *)prop->value;
	end = p + (prop->length > 0 ? prop->length : 0);

	for (i = 0; p < end && (!out_strs || i < skip + (int)sz); i++, p += l) {
		l = (int)strnlen(p, end - p) + 1;
		if (p + l > end)
			return -EILSEQ;
		if (out_strs && i >= skip)
			*out_strs++ = p;
	}
	// From here i counts only entries past the skipped ones. A list with no more than skip entries
	// ends at zero or below and becomes -ENODATA, so an empty result is reported as an error and
	// not as 0.
	i -= skip;
	return i <= 0 ? -ENODATA : i;
}

// An iterator whose only state is the pointer it returned last: a null cur starts it, and null
// marks the end. For an eight-byte value it yields offsets 0 and 4, then null, and the final call
// leaves *pu untouched.
const __be32 *of_prop_next_u32(const struct property *prop, const __be32 *cur, u32 *pu)
{
	const void *curv = cur;

	if (!prop || !prop->value || prop->length < (int)sizeof(*cur))
		return nullptr;
	if (!cur) {
		curv = prop->value;
		goto out_val;
	}
	curv = (const char *)cur + sizeof(*cur);
	// Tests where the next cell ends, not where it starts, so leftover bytes are ignored: a
	// six-byte value yields one cell.
	if ((const char *)curv + sizeof(*cur) > (const char *)prop->value + prop->length)
		return nullptr;
out_val:
	*pu = get_unaligned_be32(curv);
	return (const __be32 *)curv;
}

const char *of_prop_next_string(const struct property *prop, const char *cur)
{
	const char *curv = cur;
	const char *end;

	if (!prop || !prop->value || prop->length <= 0)
		return nullptr;
	end = (const char *)prop->value + prop->length;
	if (!cur)
		return (const char *)prop->value;
	// The search is bounded by end, so a last string without a terminator puts curv past end and
	// finishes the walk rather than reading on.
	curv += strnlen(cur, end - cur) + 1;
	if (curv >= end)
		return nullptr;
	return curv;
}

/* The device-tree graph: ports, endpoints and the links between them. */

// A "ports" child groups the ports when there is one.
static struct device_node *of_graph_port_holder(const struct device_node *node)
{
	struct device_node *ports = of_get_child_by_name(node, "ports");

	return ports ? ports : (struct device_node *)node;
}

static u32 of_graph_reg(const struct device_node *np)
{
	u32 reg = 0;

	// The result is ignored on purpose of the default: without a readable "reg" the preset 0
	// stays, so an unnumbered port or endpoint counts as number 0.
	of_property_read_u32(np, "reg", &reg);
	return reg;
}

bool of_graph_is_present(const struct device_node *node)
{
	return of_get_child_by_name(of_graph_port_holder(node), "port") != nullptr;
}

int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint)
{
	struct device_node *port_node = of_get_parent(node);

	WARN_ONCE(!port_node, "%s(): endpoint %pOF has no parent node\n", __func__, node);
	// Cleared first so that port stays 0 for an endpoint without a parent; that case warns but
	// still returns 0.
	memset(endpoint, 0, sizeof(*endpoint));
	endpoint->local_node = node;
	if (port_node)
		endpoint->port = of_graph_reg(port_node);
	endpoint->id = of_graph_reg(node);
	return 0;
}

struct device_node *of_graph_get_port_by_id(struct device_node *parent, u32 id)
{
	struct device_node *port, *holder = of_graph_port_holder(parent);

	// The name is checked as well as the number, because other children of the holder may carry a
	// "reg" too.
	for_each_child_of_node(holder, port)
		if (of_node_name_eq(port, "port") && of_graph_reg(port) == id)
			return port;
	return nullptr;
}

// Presents the endpoints of successive ports as one flat sequence. If the first port holds
// endpoints a and b and the second holds c, feeding each result back as prev gives a, b, c and
// then null.
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev)
{
	struct device_node *endpoint, *port;

	if (!parent)
		return nullptr;
	if (!prev) {
		port = of_get_child_by_name(of_graph_port_holder(parent), "port");
		if (!port)
			return nullptr;
	} else {
		// The parent of prev is the port to resume in, so no position has to be kept between
		// calls.
		port = of_get_parent(prev);
		if (WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, prev))
			return nullptr;
	}
	for (;;) {
		endpoint = of_get_next_child(port, prev);
		if (endpoint)
			return endpoint;
		// Clearing prev makes the next port start at its first child. The old value belongs to the
		// port just finished and has no next sibling in the new one.
		prev = nullptr;
		// Only siblings named "port" are ports; anything between them is skipped.
		do {
			port = port->sibling;
		} while (port && !of_node_name_eq(port, "port"));
		if (!port)
			return nullptr;
	}
}

int of_graph_get_endpoint_count(const struct device_node *np)
{
	struct device_node *endpoint = nullptr;
	int num = 0;

	while ((endpoint = of_graph_get_next_endpoint(np, endpoint)))
		num++;
	return num;
}

struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg)
{
	struct of_endpoint endpoint;
	struct device_node *node = nullptr;

	while ((node = of_graph_get_next_endpoint(parent, node))) {
		of_graph_parse_endpoint(node, &endpoint);
		// -1 stands for any number on either side, so -1 for both gives the first endpoint of the
		// walk. Otherwise the first endpoint that agrees on both numbers wins.
		if ((port_reg == -1 || endpoint.port == (u32)port_reg) && (reg == -1 || endpoint.id == (u32)reg))
			return node;
	}
	return nullptr;
}

struct device_node *of_graph_get_remote_endpoint(const struct device_node *node)
{
	return of_parse_phandle(node, "remote-endpoint", 0);
}

struct device_node *of_graph_get_port_parent(struct device_node *node)
{
	if (!node)
		return nullptr;
	// Endpoint, then port: the device is two levels up, or three past a ports group.
	node = of_get_parent(node);
	node = node ? of_get_parent(node) : nullptr;
	if (node && (of_node_name_eq(node, "ports") || of_node_name_eq(node, "in-ports") ||
		     of_node_name_eq(node, "out-ports")))
		node = of_get_parent(node);
	return node;
}

struct device_node *of_graph_get_remote_port_parent(const struct device_node *node)
{
	return of_graph_get_port_parent(of_graph_get_remote_endpoint(node));
}

struct device_node *of_graph_get_remote_port(const struct device_node *node)
{
	struct device_node *np = of_graph_get_remote_endpoint(node);

	return np ? of_get_parent(np) : nullptr;
}

// Null covers several outcomes: no such endpoint, no device behind its remote end, or a remote
// device that is disabled. The numbers become int on the way, so 0xffffffff turns into the -1 that
// matches any.
struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint)
{
	struct device_node *endpoint_node, *remote;

	endpoint_node = of_graph_get_endpoint_by_regs(node, (int)port, (int)endpoint);
	if (!endpoint_node)
		return nullptr;
	remote = of_graph_get_remote_port_parent(endpoint_node);
	if (!remote || !of_device_is_available(remote))
		return nullptr;
	return remote;
}

/*
 * The device tree's firmware-node operations. Nodes live for the whole run,
 * so get hands the handle back and put does nothing.
 */
static struct fwnode_handle *of_fwnode_get(struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(to_of_node(fwnode));
}

static void of_fwnode_put(struct fwnode_handle *fwnode) {}

static bool of_fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	return of_device_is_available(to_of_node(fwnode));
}

static const void *of_fwnode_device_get_match_data(const struct fwnode_handle *fwnode, const struct device *dev)
{
	return of_device_get_match_data(dev);
}

static bool of_fwnode_device_dma_supported(const struct fwnode_handle *fwnode) { return true; }

static int of_fwnode_device_get_dma_attr(const struct fwnode_handle *fwnode)
{
	return of_dma_is_coherent(to_of_node(fwnode)) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

static bool of_fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return of_property_read_bool(to_of_node(fwnode), propname);
}

// With no buffer, the number of elements of that size.
static int of_fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
					     unsigned int elem_size, void *val, size_t nval)
{
	const struct device_node *node = to_of_node(fwnode);

	if (!val)
		return of_property_count_elems_of_size(node, propname, (int)elem_size);
	// With a buffer, widths of 1, 2, 4 and 8 bytes are served and others give -ENXIO. The count
	// above is looser and takes any positive size.
	switch (elem_size) {
	case sizeof(u8):
		return of_property_read_u8_array(node, propname, (u8 *)val, nval);
	case sizeof(u16):
		return of_property_read_u16_array(node, propname, (u16 *)val, nval);
	case sizeof(u32):
		return of_property_read_u32_array(node, propname, (u32 *)val, nval);
	case sizeof(u64):
		return of_property_read_u64_array(node, propname, (u64 *)val, nval);
	default:
		return -ENXIO;
	}
}

static int of_fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
						const char **val, size_t nval)
{
	const struct device_node *node = to_of_node(fwnode);

	return val ? of_property_read_string_array(node, propname, val, nval)
		   : of_property_count_strings(node, propname);
}

// Paths are the prefixes and names from the root down: the root's name and
// prefix are both empty, every other node follows a "/".
static const char *of_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return of_basename(to_of_node(fwnode)->full_name);
}

static const char *of_fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	return to_of_node(fwnode)->parent ? "/" : "";
}

static struct fwnode_handle *of_fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

static struct fwnode_handle *of_fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child)
{
	return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

static struct fwnode_handle *of_fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
							    const char *childname)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *child;

	// A disabled child with the right name is passed over, so callers see it as missing.
	for_each_available_child_of_node(node, child)
		if (of_node_name_eq(child, childname))
			return of_fwnode_handle(child);
	return nullptr;
}

static int of_fwnode_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
					const char *nargs_prop, unsigned int nargs, unsigned int index,
					struct fwnode_reference_args *args)
{
	struct of_phandle_args of_args;
	int ret;

	// There are two ways to learn how many argument cells follow a phandle: from the property of
	// the target that nargs_prop names, or from the fixed nargs. The -1 goes with the first way,
	// where the caller has no count to offer.
	if (nargs_prop)
		ret = __of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, -1, (int)index, &of_args);
	else
		ret = __of_parse_phandle_with_args(to_of_node(fwnode), prop, nullptr, (int)nargs, (int)index,
						   &of_args);
	if (ret < 0)
		return ret;
	// Without args the call is a plain test of whether entry index can be resolved.
	if (!args)
		return 0;
	args->nargs = (unsigned int)of_args.args_count;
	args->fwnode = of_fwnode_handle(of_args.np);
	// Slots past the count are zeroed, so the caller finds no stale values: with nargs 2, args[0]
	// and args[1] are copied and the rest are 0.
	for (unsigned int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
		args->args[i] = i < args->nargs ? of_args.args[i] : 0;
	return 0;
}

static struct fwnode_handle *of_fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
							       struct fwnode_handle *prev)
{
	return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

static struct fwnode_handle *of_fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

// Starts from a port, whereas of_graph_get_port_parent starts from an endpoint. The device is
// therefore one level up, or two when a "ports" node lies between.
static struct fwnode_handle *of_fwnode_graph_get_port_parent(struct fwnode_handle *fwnode)
{
	struct device_node *np = of_get_parent(to_of_node(fwnode));

	if (np && of_node_name_eq(np, "ports"))
		np = of_get_parent(np);
	return of_fwnode_handle(np);
}

static int of_fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode,
					  struct fwnode_graph_endpoint *endpoint)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *port_node = of_get_parent(node);

	endpoint->local_fwnode = fwnode;
	// The same numbers as of_graph_parse_endpoint, but a missing parent quietly gives port 0
	// without a warning.
	endpoint->port = port_node ? of_graph_reg(port_node) : 0;
	endpoint->id = of_graph_reg(node);
	return 0;
}

static void *of_fwnode_iomap(struct fwnode_handle *fwnode, int index)
{
	return of_iomap(to_of_node(fwnode), index);
}

static int of_fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	return of_irq_get(to_of_node(fwnode), (int)index);
}

/* Supplier bindings: which properties name the nodes a device depends on. */

// Climbs from the supplier to the nearest node that has a device (or the
// root); a disabled node on the way means nothing will ever supply.
static int of_link_to_phandle(struct device_node *con_np, struct device_node *sup_np)
{
	struct device_node *np;

	// The climb only decides whether a link makes sense; the link itself names sup_np, not the
	// ancestor where the loop stopped. An ancestor that has a device ends the climb before its own
	// availability is looked at.
	for (np = sup_np; np; np = np->parent) {
		if (np->fwnode.dev)
			break;
		if (!of_device_is_available(np))
			return -ENODEV;
	}
	return fwnode_dep_link_add(of_fwnode_handle(con_np), of_fwnode_handle(sup_np));
}

// The index-th target of a phandle list, with the cells property's count
// (0 for a target without it), or of a plain list.
static struct device_node *parse_prop_cells(struct device_node *np, const char *prop_name, int index,
					    const char *list_name, const char *cells_name)
{
	struct of_phandle_args sup_args;

	// The name must match in full. Null means both "not this property" and "no entry at this
	// index", which is what lets of_link_property raise the index until null comes back.
	if (strcmp(prop_name, list_name))
		return nullptr;
	if (__of_parse_phandle_with_args(np, list_name, cells_name, 0, index, &sup_args))
		return nullptr;
	return sup_args.np;
}

// Wraps parse_prop_cells in a function of the shape the binding table needs: the clocks line below
// becomes parse_clocks, with its property name and cells name fixed. A null cells name means bare
// phandles with no argument cells.
#define DEFINE_SIMPLE_PROP(fname, name, cells)                                                     \
	static struct device_node *parse_##fname(struct device_node *np, const char *prop_name, int index) \
	{                                                                                          \
		return parse_prop_cells(np, prop_name, index, name, cells);                        \
	}

// A name that ends in the suffix and is strictly longer than it.
static bool strcmp_suffix(const char *str, const char *suffix)
{
	size_t len = strlen(str), suffix_len = strlen(suffix);

	// "reset-gpio" ends in "-gpio" and matches; "-gpio" alone does not. The length test also has
	// to come first, or a short str would make the pointer start before the string.
	return len > suffix_len && !strcmp(str + len - suffix_len, suffix);
}

static struct device_node *parse_suffix_prop_cells(struct device_node *np, const char *prop_name, int index,
						   const char *suffix, const char *cells_name)
{
	struct of_phandle_args sup_args;

	if (!strcmp_suffix(prop_name, suffix))
		return nullptr;
	// Reads by prop_name and not by the suffix, since many properties share one: "vdd-supply" and
	// "vio-supply" both come through here.
	if (of_parse_phandle_with_args(np, prop_name, cells_name, index, &sup_args))
		return nullptr;
	return sup_args.np;
}

#define DEFINE_SUFFIX_PROP(fname, suffix, cells)                                                   \
	static struct device_node *parse_##fname(struct device_node *np, const char *prop_name, int index) \
	{                                                                                          \
		return parse_suffix_prop_cells(np, prop_name, index, suffix, cells);               \
	}

DEFINE_SIMPLE_PROP(clocks, "clocks", "#clock-cells")
DEFINE_SIMPLE_PROP(interconnects, "interconnects", "#interconnect-cells")
DEFINE_SIMPLE_PROP(iommus, "iommus", "#iommu-cells")
DEFINE_SIMPLE_PROP(mboxes, "mboxes", "#mbox-cells")
DEFINE_SIMPLE_PROP(io_channels, "io-channels", "#io-channel-cells")
DEFINE_SIMPLE_PROP(interrupt_parent, "interrupt-parent", nullptr)
DEFINE_SIMPLE_PROP(dmas, "dmas", "#dma-cells")
DEFINE_SIMPLE_PROP(power_domains, "power-domains", "#power-domain-cells")
DEFINE_SIMPLE_PROP(hwlocks, "hwlocks", "#hwlock-cells")
DEFINE_SIMPLE_PROP(extcon, "extcon", nullptr)
DEFINE_SIMPLE_PROP(nvmem_cells, "nvmem-cells", "#nvmem-cell-cells")
DEFINE_SIMPLE_PROP(phys, "phys", "#phy-cells")
DEFINE_SIMPLE_PROP(wakeup_parent, "wakeup-parent", nullptr)
DEFINE_SIMPLE_PROP(pinctrl0, "pinctrl-0", nullptr)
DEFINE_SIMPLE_PROP(pinctrl1, "pinctrl-1", nullptr)
DEFINE_SIMPLE_PROP(pinctrl2, "pinctrl-2", nullptr)
DEFINE_SIMPLE_PROP(pinctrl3, "pinctrl-3", nullptr)
DEFINE_SIMPLE_PROP(pinctrl4, "pinctrl-4", nullptr)
DEFINE_SIMPLE_PROP(pinctrl5, "pinctrl-5", nullptr)
DEFINE_SIMPLE_PROP(pinctrl6, "pinctrl-6", nullptr)
DEFINE_SIMPLE_PROP(pinctrl7, "pinctrl-7", nullptr)
DEFINE_SIMPLE_PROP(pinctrl8, "pinctrl-8", nullptr)
DEFINE_SIMPLE_PROP(pwms, "pwms", "#pwm-cells")
DEFINE_SIMPLE_PROP(resets, "resets", "#reset-cells")
DEFINE_SIMPLE_PROP(leds, "leds", nullptr)
DEFINE_SIMPLE_PROP(backlight, "backlight", nullptr)
DEFINE_SIMPLE_PROP(panel, "panel", nullptr)
DEFINE_SUFFIX_PROP(regulators, "-supply", nullptr)
DEFINE_SUFFIX_PROP(gpio, "-gpio", "#gpio-cells")

// "iommu-map" rows are four cells: input id, phandle, output id, length.
static struct device_node *parse_iommu_maps(struct device_node *np, const char *prop_name, int index)
{
	if (strcmp(prop_name, "iommu-map"))
		return nullptr;
	// The phandle is the second cell of its row, so row 0 reads cell 1 and row 2 reads cell 2 * 4
	// + 1 = 9.
	return of_parse_phandle(np, prop_name, index * 4 + 1);
}

static struct device_node *parse_gpios(struct device_node *np, const char *prop_name, int index)
{
	// A name such as "vendor,nr-gpios" also ends in "-gpios" but holds a count. It is excluded
	// first, so that the count is not taken for a phandle.
	if (!strcmp_suffix(prop_name, ",nr-gpios"))
		return parse_suffix_prop_cells(np, prop_name, index, "-gpios", "#gpio-cells");
	return nullptr;
}

// A hog's "gpios" are its own lines, not a supplier.
static struct device_node *parse_gpio_compat(struct device_node *np, const char *prop_name, int index)
{
	struct of_phandle_args sup_args;

	// Covers the two bare names, which the suffix parsers reject because they need something in
	// front of "-gpio" or "-gpios".
	if (strcmp(prop_name, "gpio") && strcmp(prop_name, "gpios"))
		return nullptr;
	if (of_property_read_bool(np, "gpio-hog"))
		return nullptr;
	if (of_parse_phandle_with_args(np, prop_name, "#gpio-cells", index, &sup_args))
		return nullptr;
	return sup_args.np;
}

// Interrupts are resolved by the controller's own lookup on this platform.
static struct device_node *parse_interrupts(struct device_node *np, const char *prop_name, int index)
{
	return nullptr;
}

static struct device_node *parse_remote_endpoint(struct device_node *np, const char *prop_name, int index)
{
	// The answer below does not depend on index, so without this test the loop in
	// of_link_property, which runs until it gets null, would never end.
	if (index > 0 || strcmp(prop_name, "remote-endpoint"))
		return nullptr;
	return of_graph_get_remote_port_parent(np);
}

// Rows are tried from the top until one recognises the property, and the empty row's null
// parse_prop ends the search. Optional rows count only in strict mode. "remote-endpoint" sits on
// an endpoint node, so its row also says how to climb from there to the consuming device.
const struct of_supplier_binding of_supplier_bindings[] = {
	{.parse_prop = parse_clocks},
	{.parse_prop = parse_interconnects},
	{.parse_prop = parse_iommus, .optional = true},
	{.parse_prop = parse_iommu_maps, .optional = true},
	{.parse_prop = parse_mboxes},
	{.parse_prop = parse_io_channels},
	{.parse_prop = parse_interrupt_parent},
	{.parse_prop = parse_dmas, .optional = true},
	{.parse_prop = parse_power_domains},
	{.parse_prop = parse_hwlocks},
	{.parse_prop = parse_extcon},
	{.parse_prop = parse_nvmem_cells},
	{.parse_prop = parse_phys},
	{.parse_prop = parse_wakeup_parent},
	{.parse_prop = parse_pinctrl0},
	{.parse_prop = parse_pinctrl1},
	{.parse_prop = parse_pinctrl2},
	{.parse_prop = parse_pinctrl3},
	{.parse_prop = parse_pinctrl4},
	{.parse_prop = parse_pinctrl5},
	{.parse_prop = parse_pinctrl6},
	{.parse_prop = parse_pinctrl7},
	{.parse_prop = parse_pinctrl8},
	{.parse_prop = parse_remote_endpoint, .get_con_dev = of_graph_get_port_parent},
	{.parse_prop = parse_pwms},
	{.parse_prop = parse_resets},
	{.parse_prop = parse_leds},
	{.parse_prop = parse_backlight},
	{.parse_prop = parse_panel},
	{.parse_prop = parse_gpio_compat},
	{.parse_prop = parse_interrupts},
	{.parse_prop = parse_regulators},
	{.parse_prop = parse_gpio},
	{.parse_prop = parse_gpios},
	{},
};
// Adding or removing a binding means changing this number along with the table.
static_assert(ARRAY_SIZE(of_supplier_bindings) == 35, "34 bindings and the end row");

// One entry index runs across the rows: the first row that recognises the
// property is the only one that reads it.
static int of_link_property(struct device_node *con_np, const char *prop_name)
{
	const struct of_supplier_binding *s = of_supplier_bindings;
	bool matched = false;
	int i = 0;

	while (!matched && s->parse_prop) {
		struct device_node *phandle;

		// A skipped row leaves matched false, so outside strict mode an "iommus" property runs
		// through to the end row and makes no link.
		if (s->optional && !fw_devlink_strict_mode()) {
			s++;
			continue;
		}
		// For a "clocks" list of two entries the parser answers at i = 0 and 1 and gives null at
		// 2. By then matched is set, so the outer loop stops as well. A row that does not know the
		// name gives null at once and leaves i at 0 for the next row.
		while ((phandle = s->parse_prop(con_np, prop_name, i))) {
			struct device_node *con_dev_np = s->get_con_dev ? s->get_con_dev(con_np) : con_np;

			matched = true;
			i++;
			// The result is dropped, so a supplier that is disabled or cannot be linked does not
			// keep the later entries from being tried.
			if (con_dev_np)
				of_link_to_phandle(con_dev_np, phandle);
		}
		s++;
	}
	return 0;
}

static int of_fwnode_add_links(struct fwnode_handle *fwnode)
{
	struct device_node *con_np = to_of_node(fwnode);
	struct property *p;

	if (!con_np)
		return -EINVAL;
	// A property that no row recognises adds nothing. The return value 0 therefore means that the
	// properties were walked, not that links were made.
	for_each_property_of_node(con_np, p)
		of_link_property(con_np, p->name);
	return 0;
}

const struct fwnode_operations of_fwnode_ops = {
	.get = of_fwnode_get,
	.put = of_fwnode_put,
	.device_is_available = of_fwnode_device_is_available,
	.device_get_match_data = of_fwnode_device_get_match_data,
	.device_dma_supported = of_fwnode_device_dma_supported,
	.device_get_dma_attr = of_fwnode_device_get_dma_attr,
	.property_present = of_fwnode_property_present,
	.property_read_int_array = of_fwnode_property_read_int_array,
	.property_read_string_array = of_fwnode_property_read_string_array,
	.get_name = of_fwnode_get_name,
	.get_name_prefix = of_fwnode_get_name_prefix,
	.get_parent = of_fwnode_get_parent,
	.get_next_child_node = of_fwnode_get_next_child_node,
	.get_named_child_node = of_fwnode_get_named_child_node,
	.get_reference_args = of_fwnode_get_reference_args,
	.graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
	.graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
	.graph_get_port_parent = of_fwnode_graph_get_port_parent,
	.graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
	.iomap = of_fwnode_iomap,
	.irq_get = of_fwnode_irq_get,
	.add_links = of_fwnode_add_links,
};
