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
