/*
 * The live device tree: nodes, properties, lookups and property readers.
 *
 * The tree is built once at start-up from the flattened blob and lives for
 * the whole run. Nodes are never freed, so taking and dropping a node
 * reference does nothing; callers still pair them.
 */
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/fwnode.h>
#include <zelvo/spinlock.h>
#include <zelvo/mutex.h>
#include <zelvo/kobject.h>

typedef u32 phandle;

struct property {
	char *name;
	int length;
	void *value;
	struct property *next;
	/* Its read-only file in the node's sysfs directory. */
	struct bin_attribute attr;
};

struct device_node {
	const char *name;
	u32 phandle;
	const char *full_name;
	struct fwnode_handle fwnode;
	struct property *properties;
	struct property *deadprops;
	struct device_node *parent;
	struct device_node *child;
	struct device_node *sibling;
	unsigned long _flags;
	void *data;
	/* Its directory under /sys/firmware/devicetree. */
	struct kobject kobj;
};

/* Bit numbers in device_node._flags. */
enum {
	of_flag_dynamic = 1,
	of_flag_detached = 2,
	of_flag_populated = 3,
	of_flag_populated_bus = 4,
};

#define MAX_PHANDLE_ARGS 16

struct of_phandle_args {
	struct device_node *np;
	int args_count;
	u32 args[MAX_PHANDLE_ARGS];
};

struct of_phandle_iterator {
	const char *cells_name;
	int cell_count;
	const struct device_node *parent;
	const __be32 *list_end;
	const __be32 *phandle_end;
	const __be32 *cur;
	u32 cur_count;
	u32 phandle;
	struct device_node *node;
};

struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

static_assert(sizeof(struct of_device_id) == 196, "of_device_id: 32-bit layout");

/* One numbered alias of /aliases (serial0 -> stem "serial", id 0). */
struct of_alias_record {
	struct list_head link;
	const char *alias;
	struct device_node *np;
	int id;
	char stem[];
};

#define OF_PHANDLE_CACHE_SIZE 128

extern struct device_node *of_root;
extern struct device_node *of_chosen;
extern struct device_node *of_aliases_node;
extern struct device_node *of_stdout_node;
extern const char *of_stdout_options;
extern struct device_node *of_phandle_cache[OF_PHANDLE_CACHE_SIZE];
extern struct list_head of_alias_list;
extern raw_spinlock_t of_tree_lock;
extern struct mutex of_tree_mutex;

extern const struct fwnode_operations of_fwnode_ops;

static inline bool is_of_node(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode) && fwnode->ops == &of_fwnode_ops;
}

static inline struct device_node *to_of_node(const struct fwnode_handle *fwnode)
{
	return is_of_node(fwnode) ? container_of(fwnode, struct device_node, fwnode) : nullptr;
}

static inline struct fwnode_handle *of_fwnode_handle(struct device_node *np)
{
	return np ? &np->fwnode : nullptr;
}

static inline struct device_node *of_node_get(struct device_node *node) { return node; }
static inline void of_node_put(struct device_node *node) {}

static inline bool of_node_check_flag(const struct device_node *n, unsigned long flag)
{
	return n->_flags & BIT(flag);
}

static inline void of_node_set_flag(struct device_node *n, unsigned long flag)
{
	unsigned long irqflags;
	raw_spin_lock_irqsave(&of_tree_lock, irqflags);
	n->_flags |= BIT(flag);
	raw_spin_unlock_irqrestore(&of_tree_lock, irqflags);
}

/* Sets the flag; true when it was already set. */
static inline bool of_node_test_and_set_flag(struct device_node *n, unsigned long flag)
{
	unsigned long irqflags;
	bool was;
	raw_spin_lock_irqsave(&of_tree_lock, irqflags);
	was = n->_flags & BIT(flag);
	n->_flags |= BIT(flag);
	raw_spin_unlock_irqrestore(&of_tree_lock, irqflags);
	return was;
}

static inline void of_node_clear_flag(struct device_node *n, unsigned long flag)
{
	unsigned long irqflags;
	raw_spin_lock_irqsave(&of_tree_lock, irqflags);
	n->_flags &= ~BIT(flag);
	raw_spin_unlock_irqrestore(&of_tree_lock, irqflags);
}

static inline bool of_have_populated_dt(void) { return of_root != nullptr; }

static inline bool of_node_is_root(const struct device_node *node)
{
	return node && !node->parent;
}

/* The node's own name with unit address: the text after the last '/'. */
static inline const char *of_basename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

static inline const char *of_node_full_name(const struct device_node *np)
{
	return np ? np->full_name : "<no-node>";
}

/* A value of up to four cells, read as a 64-bit number from its last two. */
static inline u64 of_read_number(const __be32 *cell, int size)
{
	u64 r = 0;
	for (; size--; cell++)
		r = (r << 32) | get_unaligned_be32(cell);
	return r;
}

static inline unsigned long of_read_ulong(const __be32 *cell, int size)
{
	return (unsigned long)of_read_number(cell, size);
}

/* Traversal. */
struct device_node *of_get_parent(const struct device_node *node);
struct device_node *of_get_next_parent(struct device_node *node);
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_available_child(const struct device_node *node,
						struct device_node *prev);
struct device_node *of_find_all_nodes(struct device_node *prev);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *of_get_compatible_child(const struct device_node *parent,
					    const char *compatible);

#define for_each_child_of_node(parent, child) \
	for (child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child)                         \
	for (child = of_get_next_available_child(parent, nullptr); child;        \
	     child = of_get_next_available_child(parent, child))
#define for_each_of_allnodes_from(from, dn) for (dn = of_find_all_nodes(from); dn; dn = of_find_all_nodes(dn))
#define for_each_of_allnodes(dn) for_each_of_allnodes_from(nullptr, dn)
#define for_each_property_of_node(dn, pp) for (pp = dn->properties; pp != nullptr; pp = pp->next)

/* Whole-tree searches, each starting after from (the root when null). */
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_find_node_by_type(struct device_node *from, const char *type);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type,
					    const char *compatible);
struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name);
struct device_node *of_find_matching_node_and_match(struct device_node *from,
						    const struct of_device_id *matches,
						    const struct of_device_id **match);
static inline struct device_node *of_find_matching_node(struct device_node *from,
							const struct of_device_id *matches)
{
	return of_find_matching_node_and_match(from, matches, nullptr);
}

struct device_node *of_find_node_opts_by_path(const char *path, const char **opts);
static inline struct device_node *of_find_node_by_path(const char *path)
{
	return of_find_node_opts_by_path(path, nullptr);
}

struct device_node *of_find_node_by_phandle(phandle handle);

/* Properties. */
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *node, const char *name, int *lenp);
struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *__of_get_property(const struct device_node *np, const char *name, int *lenp);

/* Names, types and compatibility. */
bool of_node_name_eq(const struct device_node *np, const char *name);
bool of_node_name_prefix(const struct device_node *np, const char *prefix);
bool __of_node_is_type(const struct device_node *np, const char *type);
bool of_node_is_type(const struct device_node *np, const char *type);
int __of_device_is_compatible(const struct device_node *device, const char *compat,
			      const char *type, const char *name);
int of_device_is_compatible(const struct device_node *device, const char *compat);
int of_device_compatible_match(const struct device_node *device, const char *const *compat);
int of_machine_is_compatible(const char *compat);
const struct of_device_id *of_match_node(const struct of_device_id *matches,
					 const struct device_node *node);

bool __of_device_is_available(const struct device_node *device);
bool of_device_is_available(const struct device_node *device);
bool __of_device_is_fail(const struct device_node *device);
bool of_device_is_big_endian(const struct device_node *device);

int of_n_addr_cells(struct device_node *np);
int of_n_size_cells(struct device_node *np);
int of_bus_n_addr_cells(struct device_node *np);
int of_bus_n_size_cells(struct device_node *np);

/*
 * The one rule for cell counts that addresses are read or translated with,
 * in the flattened and the live tree alike: an address or a size of 1 to 4
 * cells. A count from the tree is tested with it before any arithmetic, so
 * a huge or negative count can neither wrap a row width nor reach a buffer.
 */
#define OF_MAX_ADDR_CELLS 4
static inline bool of_addr_cells_valid(u32 cells) { return cells >= 1 && cells <= OF_MAX_ADDR_CELLS; }
static inline bool of_cell_counts_valid(u32 na, u32 ns)
{
	return of_addr_cells_valid(na) && of_addr_cells_valid(ns);
}

/* Aliases and /chosen. */
void of_scan_aliases(void *(*dt_alloc)(u64 size, u64 align));
int of_alias_get_id(const struct device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
int of_alias_from_compatible(const struct device_node *node, char *alias, int len);
/* Registers the stdout node's console as preferred; true when that was done. */
bool of_console_check(const struct device_node *dn, const char *name, int index);

/* Processor nodes. */
bool platform_cpu_id_matches(unsigned int cpu, u64 hwid);
struct device_node *of_get_next_cpu_node(struct device_node *prev);
struct device_node *of_get_cpu_node(int cpu, unsigned int *thread);
int of_cpu_node_to_id(struct device_node *np);
/* The node of the CPU's device, else the CPU's node found by hardware id. */
struct device_node *of_cpu_device_node_get(int cpu);
struct device_node *of_get_cpu_state_node(const struct device_node *cpu_node, int index);
struct device_node *of_find_next_cache_node(const struct device_node *np);

#define for_each_of_cpu_node(cpu) for (cpu = of_get_next_cpu_node(nullptr); cpu; cpu = of_get_next_cpu_node(cpu))

/* /sys/firmware/devicetree for the tree built so far, and the phandle cache: device-model start-up. */
void of_core_init(void);
extern struct kset *of_kset;

/* Run-time property edits. */
int of_add_property(struct device_node *np, struct property *prop);
int of_remove_property(struct device_node *np, struct property *prop);
int of_update_property(struct device_node *np, struct property *newprop);

/* Phandle lists and id maps. */
int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np,
			     const char *list_name, const char *cells_name, int cell_count);
int of_phandle_iterator_next(struct of_phandle_iterator *it);
int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size);
int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
				 const char *cells_name, int cell_count, int index,
				 struct of_phandle_args *out_args);
int of_count_phandle_with_args(const struct device_node *np, const char *list_name,
			       const char *cells_name);
int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name,
				   const char *stem_name, int index, struct of_phandle_args *out_args);
int of_map_id(const struct device_node *np, u32 id, const char *map_name, const char *map_mask_name,
	      struct device_node **target, u32 *id_out);

static inline int of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
					     const char *cells_name, int index,
					     struct of_phandle_args *out_args)
{
	int cell_count = -1;
	/* A plain phandle list: every entry is one phandle. */
	if (!cells_name)
		cell_count = 0;
	return __of_parse_phandle_with_args(np, list_name, cells_name, cell_count, index, out_args);
}

static inline int of_parse_phandle_with_fixed_args(const struct device_node *np,
						   const char *list_name, int cell_count,
						   int index, struct of_phandle_args *out_args)
{
	return __of_parse_phandle_with_args(np, list_name, nullptr, cell_count, index, out_args);
}

static inline struct device_node *of_parse_phandle(const struct device_node *np,
						   const char *phandle_name, int index)
{
	struct of_phandle_args args;
	if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
		return nullptr;
	return args.np;
}

#define of_for_each_phandle(it, err, np, ln, cn, cc)                    \
	for (of_phandle_iterator_init((it), (np), (ln), (cn), (cc)),    \
	     err = of_phandle_iterator_next(it);                        \
	     err == 0; err = of_phandle_iterator_next(it))

/* Typed property readers. */
int of_property_count_elems_of_size(const struct device_node *np, const char *propname,
				    int elem_size);
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index,
			       u32 *out_value);
int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index,
			       u64 *out_value);
int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value);
int of_property_read_variable_u8_array(const struct device_node *np, const char *propname,
				       u8 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const struct device_node *np, const char *propname,
					u16 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const struct device_node *np, const char *propname,
					u32 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const struct device_node *np, const char *propname,
					u64 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_string(const struct device_node *np, const char *propname,
			    const char **out_string);
int of_property_match_string(const struct device_node *np, const char *propname,
			     const char *string);
int of_property_read_string_helper(const struct device_node *np, const char *propname,
				   const char **out_strs, size_t sz, int skip);
const __be32 *of_prop_next_u32(const struct property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(const struct property *prop, const char *cur);

static inline int of_property_read_u8_array(const struct device_node *np, const char *propname,
					    u8 *out_values, size_t sz)
{
	int ret = of_property_read_variable_u8_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}

static inline int of_property_read_u16_array(const struct device_node *np, const char *propname,
					     u16 *out_values, size_t sz)
{
	int ret = of_property_read_variable_u16_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}

static inline int of_property_read_u32_array(const struct device_node *np, const char *propname,
					     u32 *out_values, size_t sz)
{
	int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}

static inline int of_property_read_u64_array(const struct device_node *np, const char *propname,
					     u64 *out_values, size_t sz)
{
	int ret = of_property_read_variable_u64_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}

static inline int of_property_read_u8(const struct device_node *np, const char *propname, u8 *out)
{
	return of_property_read_u8_array(np, propname, out, 1);
}

static inline int of_property_read_u16(const struct device_node *np, const char *propname, u16 *out)
{
	return of_property_read_u16_array(np, propname, out, 1);
}

static inline int of_property_read_u32(const struct device_node *np, const char *propname, u32 *out)
{
	return of_property_read_u32_array(np, propname, out, 1);
}

static inline int of_property_read_s32(const struct device_node *np, const char *propname, s32 *out)
{
	return of_property_read_u32(np, propname, (u32 *)out);
}

static inline bool of_property_read_bool(const struct device_node *np, const char *propname)
{
	return of_find_property(np, propname, nullptr) != nullptr;
}

static inline bool of_property_present(const struct device_node *np, const char *propname)
{
	return of_property_read_bool(np, propname);
}

static inline int of_property_count_u8_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u8));
}

static inline int of_property_count_u16_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u16));
}

static inline int of_property_count_u32_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u32));
}

static inline int of_property_count_u64_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u64));
}

static inline int of_property_read_string_array(const struct device_node *np,
						const char *propname, const char **out_strs,
						size_t sz)
{
	return of_property_read_string_helper(np, propname, out_strs, sz, 0);
}

static inline int of_property_count_strings(const struct device_node *np, const char *propname)
{
	return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}

static inline int of_property_read_string_index(const struct device_node *np,
						const char *propname, int index,
						const char **output)
{
	int rc = of_property_read_string_helper(np, propname, output, 1, index);
	return rc < 0 ? rc : 0;
}

#define of_property_for_each_u32(np, propname, prop, p, u)        \
	for (prop = of_find_property(np, propname, nullptr),        \
	     p = of_prop_next_u32(prop, nullptr, &u);                \
	     p; p = of_prop_next_u32(prop, p, &u))

#define of_property_for_each_string(np, propname, prop, s)        \
	for (prop = of_find_property(np, propname, nullptr),        \
	     s = of_prop_next_string(prop, nullptr);                 \
	     s; s = of_prop_next_string(prop, s))
