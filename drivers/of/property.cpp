// Typed readers of property values: numbers, arrays and string lists, with
// one length check and one set of error numbers for all of them.
#define pr_fmt(fmt) "OF: " fmt
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>


// The value of a property whose length lies within [min, max] bytes
// (max 0: no upper bound), or an error pointer. The bounds are 64-bit so
// that callers form them from element counts and indexes without wrapping.
static const void *of_find_property_value_of_size(const struct device_node *np,
						  const char *propname, u64 min, u64 max,
						  size_t *len)
{
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return ERR_PTR(-EINVAL);
	if (!prop->value)
		return ERR_PTR(-ENODATA);
	if (prop->length < 0 || (u64)prop->length < min)
		return ERR_PTR(-EOVERFLOW);
	if (max && (u64)prop->length > max)
		return ERR_PTR(-EOVERFLOW);
	if (len)
		*len = prop->length;
	return prop->value;
}

int of_property_count_elems_of_size(const struct device_node *np, const char *propname,
				    int elem_size)
{
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	if (elem_size <= 0 || prop->length % elem_size != 0) {
		pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
		return -EINVAL;
	}
	return prop->length / elem_size;
}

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
	const u64 *val = (const u64 *)of_find_property_value_of_size(
		np, propname, ((u64)index + 1) * sizeof(*out_value), 0, nullptr);

	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	*out_value = of_read_number((const __be32 *)(val + index), 2);
	return 0;
}

int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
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
	const u8 *val = (const u8 *)of_find_property_value_of_size(np, propname, (u64)sz_min * sizeof(T),
								   (u64)sz_max * sizeof(T), &sz);

	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	count = of_array_count(sizeof(T), sz, sz_min, sz_max);
	for (size_t i = 0; i < count; i++)
		out_values[i] = load(val + sizeof(T) * i);
	return (int)count;
}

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

int of_property_read_string(const struct device_node *np, const char *propname,
			    const char **out_string)
{
	const struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!prop->length || !prop->value)
		return -ENODATA;
	if (prop->length < 0 || strnlen((const char *)prop->value, prop->length) >= (size_t)prop->length)
		return -EILSEQ;
	*out_string = (const char *)prop->value;
	return 0;
}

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
		l = strnlen(p, end - p) + 1;
		if (p + l > end)
			return -EILSEQ;
		if (strcmp(string, p) == 0)
			return i;
	}
	return -ENODATA;
}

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
	i -= skip;
	return i <= 0 ? -ENODATA : i;
}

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
	curv += strnlen(cur, end - cur) + 1;
	if (curv >= end)
		return nullptr;
	return curv;
}

// The device tree's firmware-node operations. Further slots are filled as
// the firmware-node layer needs them; the table also tells a device-tree
// handle from any other.
static struct fwnode_handle *of_fwnode_get(struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_node_get(to_of_node(fwnode)));
}

static void of_fwnode_put(struct fwnode_handle *fwnode) { of_node_put(to_of_node(fwnode)); }

// Full paths are the prefixes and names from the root down: the root is
// "/" itself, its children follow it directly, deeper nodes after a "/".
static const char *of_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	const struct device_node *node = to_of_node(fwnode);

	if (!node->parent)
		return "/";
	return of_basename(node->full_name);
}

static const char *of_fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	const struct device_node *node = to_of_node(fwnode);

	if (!node->parent || !node->parent->parent)
		return "";
	return "/";
}

static struct fwnode_handle *of_fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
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

const struct fwnode_operations of_fwnode_ops = {
	.get = of_fwnode_get,
	.put = of_fwnode_put,
	.property_present = of_fwnode_property_present,
	.property_read_int_array = of_fwnode_property_read_int_array,
	.property_read_string_array = of_fwnode_property_read_string_array,
	.get_name = of_fwnode_get_name,
	.get_name_prefix = of_fwnode_get_name_prefix,
	.get_parent = of_fwnode_get_parent,
};
