/*
 * Helpers shared by the flattened-tree and live-tree code. Property texts
 * come from the blob and need not be terminated: every comparison stays
 * within the value's length.
 */
#pragma once

#include <zelvo/string.h>

static inline int of_ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

/* A property text equals text when it ends (or the value ends) right after the same bytes. */
static inline bool of_text_eq(const char *s, int len, const char *text)
{
	size_t n = strlen(text);
	return len > 0 && strnlen(s, (size_t)len) == n && memcmp(s, text, n) == 0;
}

/* The same, ignoring ASCII case. */
static inline bool of_text_caseeq(const char *s, int len, const char *text)
{
	size_t n = strlen(text);
	if (len <= 0 || strnlen(s, (size_t)len) != n)
		return false;
	for (size_t i = 0; i < n; i++)
		if (of_ascii_lower(s[i]) != of_ascii_lower(text[i]))
			return false;
	return true;
}

struct device_node;

/* The phandle cache's slot for a phandle. */
static inline u32 of_phandle_cache_slot(u32 handle) { return (u32)(handle * 0x61C88647u) >> 25; }

/*
 * One way a property names supplier nodes: the index-th supplier of the
 * property (null when the property is not this binding's or has no more),
 * the node that stands for the consumer (null: the node itself), and
 * whether only strict linking reads it.
 */
struct of_supplier_binding {
	struct device_node *(*parse_prop)(struct device_node *np, const char *prop_name, int index);
	struct device_node *(*get_con_dev)(struct device_node *np);
	bool optional;
};

extern const struct of_supplier_binding of_supplier_bindings[];

/* Sysfs files of the live tree, called under of_tree_mutex. */
int __of_attach_node_sysfs(struct device_node *np);
void __of_detach_node_sysfs(struct device_node *np);
int __of_add_property_sysfs(struct device_node *np, struct property *pp);
void __of_remove_property_sysfs(struct device_node *np, struct property *prop);
void __of_update_property_sysfs(struct device_node *np, struct property *newprop, struct property *oldprop);
