/*
 * Firmware-node handles: what drivers read properties through without
 * knowing whether they come from the device tree or elsewhere.
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct fwnode_handle;
struct fwnode_graph_endpoint;

#define NR_FWNODE_REFERENCE_ARGS 16

struct fwnode_reference_args {
	struct fwnode_handle *fwnode;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};

/* An endpoint of a device graph: its port's number, its own, and its node. */
struct fwnode_graph_endpoint {
	u32 port;
	u32 id;
	const struct fwnode_handle *local_fwnode;
};

/* Endpoint lookups: take the next higher id when the exact one is missing; count unavailable remotes too. */
#define FWNODE_GRAPH_NEXT_ID 0x00000001
#define FWNODE_GRAPH_INCLUDE_DISABLED 0x00000002

/* A connection match: non-null is a match and the result. */
typedef void *(*fwnode_conn_match_fn)(const struct fwnode_handle *fwnode, const char *id, void *data);

/* Handle flag bits. */
#define FWNODE_FLAG_LINKS_ADDED 0x01
#define FWNODE_FLAG_NOT_DEVICE 0x02
#define FWNODE_FLAG_INITIALIZED 0x04
#define FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD 0x08
#define FWNODE_FLAG_BEST_EFFORT 0x10
/* Marks a handle during the dependency-cycle search. */
#define FWNODE_FLAG_VISITED 0x20

/* Firmware-node link flags: part of a cycle; never turned into a device link. */
#define FWLINK_CYCLE 0x01
#define FWLINK_IGNORE 0x02

/* One firmware-node kind's operations, in slot order. */
struct fwnode_operations {
	struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
	void (*put)(struct fwnode_handle *fwnode);
	bool (*device_is_available)(const struct fwnode_handle *fwnode);
	const void *(*device_get_match_data)(const struct fwnode_handle *fwnode,
					     const struct device *dev);
	bool (*device_dma_supported)(const struct fwnode_handle *fwnode);
	int (*device_get_dma_attr)(const struct fwnode_handle *fwnode);
	bool (*property_present)(const struct fwnode_handle *fwnode, const char *propname);
	int (*property_read_int_array)(const struct fwnode_handle *fwnode, const char *propname,
				       unsigned int elem_size, void *val, size_t nval);
	int (*property_read_string_array)(const struct fwnode_handle *fwnode, const char *propname,
					  const char **val, size_t nval);
	const char *(*get_name)(const struct fwnode_handle *fwnode);
	const char *(*get_name_prefix)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_next_child_node)(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *child);
	struct fwnode_handle *(*get_named_child_node)(const struct fwnode_handle *fwnode,
						      const char *name);
	int (*get_reference_args)(const struct fwnode_handle *fwnode, const char *prop,
				  const char *nargs_prop, unsigned int nargs, unsigned int index,
				  struct fwnode_reference_args *args);
	struct fwnode_handle *(*graph_get_next_endpoint)(const struct fwnode_handle *fwnode,
							 struct fwnode_handle *prev);
	struct fwnode_handle *(*graph_get_remote_endpoint)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*graph_get_port_parent)(struct fwnode_handle *fwnode);
	int (*graph_parse_endpoint)(const struct fwnode_handle *fwnode,
				    struct fwnode_graph_endpoint *endpoint);
	void *(*iomap)(struct fwnode_handle *fwnode, int index);
	int (*irq_get)(const struct fwnode_handle *fwnode, unsigned int index);
	int (*add_links)(struct fwnode_handle *fwnode);
};

struct fwnode_handle {
	struct fwnode_handle *secondary;
	const struct fwnode_operations *ops;
	struct device *dev;
	struct list_head suppliers;
	struct list_head consumers;
	u8 flags;
};

static_assert(sizeof(struct fwnode_handle) == 32, "fwnode_handle: 32-bit layout");

static inline void fwnode_init(struct fwnode_handle *fwnode, const struct fwnode_operations *ops)
{
	fwnode->ops = ops;
	fwnode->suppliers.next = fwnode->suppliers.prev = &fwnode->suppliers;
	fwnode->consumers.next = fwnode->consumers.prev = &fwnode->consumers;
}
