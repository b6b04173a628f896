/*
 * Devlink as the network core sees it (net/devlink/): a device may point
 * to a devlink port, whose handle link messages carry.
 */
#pragma once

#include <zelvo/types.h>

struct sk_buff;
struct devlink_port;

/* Writes the port's handle attributes into an open nest: 0 or -EMSGSIZE. */
int devlink_port_handle_fill(struct sk_buff *skb, struct devlink_port *port);
/* The bytes devlink_port_handle_fill may write. */
size_t devlink_port_handle_size(struct devlink_port *port);
