/*
 * Devlink as the network core and ethtool see it (net/devlink/): a device
 * may point to a devlink port, whose handle link messages carry and whose
 * instance answers ethtool's driver-information and flash requests.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct sk_buff;
struct devlink;

/* A port of a devlink instance: the record's first fields, in its order. */
struct devlink_port {
	struct list_head list;
	/* The port's regions. */
	struct list_head region_list;
	/* The owning instance. */
	struct devlink *devlink;
};

/* Writes the port's handle attributes into an open nest: 0 or -EMSGSIZE. */
int devlink_port_handle_fill(struct sk_buff *skb, struct devlink_port *port);
/* The bytes devlink_port_handle_fill may write. */
size_t devlink_port_handle_size(struct devlink_port *port);

/* A reference on the instance unless it is going away (then null); dropped with devlink_put. */
struct devlink *devlink_get_unless_zero(struct devlink *devlink);
void devlink_put(struct devlink *devlink);

/* Appends the instance's running firmware versions, each followed by a space, within len bytes of buf. */
void devlink_compat_running_version(struct devlink *devlink, char *buf, size_t len);
/* Writes the named firmware file into the instance's device: 0 or a negative error. */
int devlink_compat_flash_update(struct devlink *devlink, const char *file_name);
