/*
 * Firmware-node access independent of the node's source (drivers/base/
 * property.cpp): each call goes through the handle's operations and
 * tolerates a null or error handle.
 */
#pragma once

#include <zelvo/fwnode.h>

struct device;

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
/* No effect for a null or error handle. */
void fwnode_handle_put(struct fwnode_handle *fwnode);

/* The node's name, or null. */
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
/* What precedes the name in a full path ("/" or ""), or null. */
const char *fwnode_name_prefix(const struct fwnode_handle *fwnode);

/* The parent with a reference taken, or null. */
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
/* The number of ancestors. */
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
/* The ancestor depth levels up (the node itself for 0), with a reference taken. */
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);

/* The handle of a device: its device-tree node's, else its own firmware node. */
struct fwnode_handle *__dev_fwnode(struct device *dev);
const struct fwnode_handle *__dev_fwnode_const(const struct device *dev);

/*
 * Property reads. Absent handles give -EINVAL, a provider without the
 * operation -ENXIO; only -EINVAL from the primary sends a read to the
 * secondary node. A null buffer asks for the number of elements.
 */
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
/* Strings stored (or, with a null array, the number of strings), or an error. */
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
				      size_t nval);
/* 0 with the first string, or an error. */
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val);
/*
 * Reference index of the property, with nargs arguments (or as many as the
 * referenced node's nargs_prop says): 0 with args filled (the node
 * referenced for the caller), -ENOENT for an absent handle, or an error.
 */
int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
				       unsigned int nargs, unsigned int index, struct fwnode_reference_args *args);

static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname, u32 *val)
{
	return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_count_u32(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_read_u32_array(fwnode, propname, nullptr, 0);
}
static inline int fwnode_property_string_array_count(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
}

/* The same on the device's handle. */
static inline bool device_property_present(const struct device *dev, const char *propname)
{
	return fwnode_property_present(__dev_fwnode_const(dev), propname);
}
static inline int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val,
						 size_t nval)
{
	return fwnode_property_read_u32_array(__dev_fwnode_const(dev), propname, val, nval);
}
static inline int device_property_read_u32(const struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}
static inline int device_property_count_u32(const struct device *dev, const char *propname)
{
	return device_property_read_u32_array(dev, propname, nullptr, 0);
}
static inline int device_property_read_string_array(const struct device *dev, const char *propname,
						    const char **val, size_t nval)
{
	return fwnode_property_read_string_array(__dev_fwnode_const(dev), propname, val, nval);
}
static inline int device_property_string_array_count(const struct device *dev, const char *propname)
{
	return device_property_read_string_array(dev, propname, nullptr, 0);
}
static inline int device_property_read_string(const struct device *dev, const char *propname, const char **val)
{
	return fwnode_property_read_string(__dev_fwnode_const(dev), propname, val);
}

static inline int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val,
						size_t nval)
{
	return fwnode_property_read_u8_array(__dev_fwnode_const(dev), propname, val, nval);
}
static inline int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val,
						 size_t nval)
{
	return fwnode_property_read_u16_array(__dev_fwnode_const(dev), propname, val, nval);
}
static inline int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val,
						 size_t nval)
{
	return fwnode_property_read_u64_array(__dev_fwnode_const(dev), propname, val, nval);
}
static inline bool fwnode_property_read_bool(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_present(fwnode, propname);
}
static inline bool device_property_read_bool(const struct device *dev, const char *propname)
{
	return device_property_present(dev, propname);
}
static inline int fwnode_property_read_u8(const struct fwnode_handle *fwnode, const char *propname, u8 *val)
{
	return fwnode_property_read_u8_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u16(const struct fwnode_handle *fwnode, const char *propname, u16 *val)
{
	return fwnode_property_read_u16_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u64(const struct fwnode_handle *fwnode, const char *propname, u64 *val)
{
	return fwnode_property_read_u64_array(fwnode, propname, val, 1);
}

/* The index of string in the string-array property: -ENODATA empty or not there, -ENOMEM, or the read's error. */
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string);
static inline int device_property_match_string(const struct device *dev, const char *propname, const char *string)
{
	return fwnode_property_match_string(__dev_fwnode_const(dev), propname, string);
}
/* The index-th node the property references (its reference passes to the caller), or an error pointer. */
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
					    unsigned int index);

/* A node describes a usable device unless its provider says otherwise; an absent node does not. */
bool fwnode_device_is_available(const struct fwnode_handle *fwnode);
enum dev_dma_attr {
	DEV_DMA_NOT_SUPPORTED,
	DEV_DMA_NON_COHERENT,
	DEV_DMA_COHERENT,
};
bool device_dma_supported(const struct device *dev);
int device_get_dma_attr(const struct device *dev);
/* The driver match data the device's node gives, or null. */
const void *device_get_match_data(const struct device *dev);

/* The parent, dropping the caller's reference on the node. */
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode);
/* The device of the nearest ancestor that has one, with a reference, or null. */
struct device *fwnode_ancestor_device(const struct fwnode_handle *fwnode);
/* Whether child is ancestor or lies below it. */
bool fwnode_has_ancestor(const struct fwnode_handle *ancestor, const struct fwnode_handle *child);

/* Children with a reference taken; the previous child's reference is dropped. Null at the end. */
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							    struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname);
static inline struct fwnode_handle *device_get_named_child_node(const struct device *dev, const char *childname)
{
	return fwnode_get_named_child_node(__dev_fwnode_const(dev), childname);
}
/* The device node's children, then its secondary node's. */
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child);
unsigned int device_get_child_node_count(const struct device *dev);
#define fwnode_for_each_child_node(fwnode, child) \
	for (child = fwnode_get_next_child_node(fwnode, nullptr); child; child = fwnode_get_next_child_node(fwnode, child))
#define device_for_each_child_node(dev, child) \
	for (child = device_get_next_child_node(dev, nullptr); child; child = device_get_next_child_node(dev, child))

/* The node's index-th register window mapped, or null. */
void *fwnode_iomap(struct fwnode_handle *fwnode, int index);
/* The node's index-th interrupt: a number, -EINVAL when it cannot be mapped, or an error. */
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
/* The interrupt "interrupt-names" calls name. */
int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name);

/* The interface mode of "phy-mode" (or "phy-connection-type"): its number, -ENODEV unknown, or the read's error. */
int fwnode_get_phy_mode(const struct fwnode_handle *fwnode);
static inline int device_get_phy_mode(struct device *dev) { return fwnode_get_phy_mode(__dev_fwnode(dev)); }

/*
 * Device graphs. Endpoints come with a reference; the walk drops the
 * previous one, so a loop left early owns the current endpoint.
 */
struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode, struct fwnode_handle *prev);
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode);
/* Fills endpoint (zeroed first): 0, -EINVAL or -ENXIO. */
int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_graph_endpoint *endpoint);
/* The endpoint of that port and id (FWNODE_GRAPH_ flags), with a reference, or null. */
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						       unsigned long flags);
unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode, unsigned long flags);

/*
 * What match returns for the first remote device of the node's graph, or
 * else for the first node its con_id property references; null when none.
 */
void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   fwnode_conn_match_fn match);
/* Up to matches_len results stored (all counted when matches is null), graph ones first; -EINVAL without a node. */
int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   fwnode_conn_match_fn match, void **matches, unsigned int matches_len);

/*
 * Software nodes (drivers/base/swnode.cpp): descriptions written by code,
 * read through the same property functions as device-tree nodes.
 */
enum dev_prop_type {
	DEV_PROP_U8,
	DEV_PROP_U16,
	DEV_PROP_U32,
	DEV_PROP_U64,
	DEV_PROP_STRING,
	DEV_PROP_REF,
};

struct software_node;

/* One element of a reference property. */
struct software_node_ref {
	const struct software_node *node;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};

/* One property; arrays of them end with a null name. */
struct property_entry {
	const char *name;
	size_t length;
	bool is_inline;
	enum dev_prop_type type;
	union {
		const void *pointer;
		union {
			u8 u8_data[8];
			u16 u16_data[4];
			u32 u32_data[2];
			u64 u64_data[1];
			const char *str[2];
		} value;
	};
};

struct software_node {
	const char *name;
	const struct software_node *parent;
	const struct property_entry *properties;
};

/* Entries that keep their values out of line, in the array named. */
#define SWNODE_ARRAY(_name, _type, _array)                                                 \
	{.name = _name, .length = sizeof(_array), .is_inline = false, .type = _type, .pointer = _array}
#define SWNODE_U32_ARRAY(_name, _array) SWNODE_ARRAY(_name, DEV_PROP_U32, _array)
#define SWNODE_STRING_ARRAY(_name, _array) SWNODE_ARRAY(_name, DEV_PROP_STRING, _array)
#define SWNODE_REF_ARRAY(_name, _array) SWNODE_ARRAY(_name, DEV_PROP_REF, _array)

/* A reference element with its arguments. */
template <typename... Args>
constexpr struct software_node_ref swnode_ref(const struct software_node *node, Args... args)
{
	static_assert(sizeof...(args) <= NR_FWNODE_REFERENCE_ARGS);
	return {node, sizeof...(args), {(u64)args...}};
}

/* 0; -EEXIST when already registered, -EINVAL for an unregistered parent, -ENOMEM. */
int software_node_register(const struct software_node *node);
void software_node_unregister(const struct software_node *node);
/* Registers the null-terminated group in order; on a failure none stays registered. */
int software_node_register_node_group(const struct software_node *const *node_group);
void software_node_unregister_node_group(const struct software_node *const *node_group);
/* The handle of a registered description, or null. */
struct fwnode_handle *software_node_fwnode(const struct software_node *node);
bool is_software_node(const struct fwnode_handle *fwnode);
/* The description behind a software-node handle, or null. */
const struct software_node *to_software_node(const struct fwnode_handle *fwnode);
/* The registered description of that parent and name, with a node reference taken; or null. */
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name);

/*
 * Copies of property tables (the strings and out-of-line values too), or
 * null for null, or an error pointer: -ENODATA for an out-of-line entry
 * without data, -EINVAL for an inline reference, -ENOMEM.
 */
struct property_entry *property_entries_dup(const struct property_entry *properties);
void property_entries_free(const struct property_entry *properties);
/* A node with a copy of the properties, below a software-node parent (or none); an error pointer on failure. */
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent);
void fwnode_remove_software_node(struct fwnode_handle *fwnode);

/*
 * The device's secondary node (linked in sysfs once the device is):
 * -EBUSY when it has a software node already, or the registration's error.
 */
int device_add_software_node(struct device *dev, const struct software_node *node);
void device_remove_software_node(struct device *dev);
/* A node made from the properties for the device alone, removed with it: 0 or an error. */
int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
					const struct software_node *parent);
/* The "software_node" link and the link back to the device (device_add, device_del). */
int software_node_link_device(struct device *dev);
void software_node_unlink_device(struct device *dev);
/* /sys/kernel/software_nodes: 0 or -ENOMEM. Nodes register from then on (-ENODEV before). */
int software_node_init(void);

/* Entries keeping their values inline: up to two u32, one u64 or one string; a flag has no value. */
template <typename... V>
constexpr struct property_entry swnode_inline_u32(const char *name, V... v)
{
	static_assert(sizeof...(v) >= 1 && sizeof...(v) <= 2);
	return {.name = name,
		.length = sizeof...(v) * sizeof(u32),
		.is_inline = true,
		.type = DEV_PROP_U32,
		.value = {.u32_data = {(u32)v...}}};
}
constexpr struct property_entry swnode_inline_u64(const char *name, u64 v)
{
	return {.name = name, .length = sizeof(u64), .is_inline = true, .type = DEV_PROP_U64, .value = {.u64_data = {v}}};
}
constexpr struct property_entry swnode_inline_string(const char *name, const char *v)
{
	return {.name = name,
		.length = sizeof(const char *),
		.is_inline = true,
		.type = DEV_PROP_STRING,
		.value = {.str = {v, nullptr}}};
}
#define SWNODE_U32(_name, ...) swnode_inline_u32(_name, __VA_ARGS__)
#define SWNODE_U64(_name, _val) swnode_inline_u64(_name, _val)
#define SWNODE_STRING(_name, _val) swnode_inline_string(_name, _val)
#define SWNODE_BOOL(_name) {.name = _name, .length = 0, .is_inline = true, .type = DEV_PROP_U8, .pointer = nullptr}
