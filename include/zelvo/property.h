/*
 * Firmware-node access independent of the node's source (drivers/base/
 * property.cpp): each call goes through the handle's operations and
 * tolerates a null or error handle.
 */
#pragma once

#include <zelvo/fwnode.h>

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

/* Whether the node (or, failing that, its secondary node) has the property. */
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
