/*
 * The "netdev" generic netlink family on the wire: its commands, the
 * attributes of a device message and its multicast group. User programs
 * include this too.
 */
#pragma once

#define NETDEV_FAMILY_NAME "netdev"
#define NETDEV_FAMILY_VERSION 1
#define NETDEV_MCGRP_MGMT "mgmt"

enum {
	NETDEV_GENL_CMD_DEV_GET = 1,
	NETDEV_GENL_CMD_DEV_ADD_NTF = 2,
	NETDEV_GENL_CMD_DEV_DEL_NTF = 3,
	NETDEV_GENL_CMD_DEV_CHANGE_NTF = 4,
};

enum {
	NETDEV_GENL_A_IFINDEX = 1,
	NETDEV_GENL_A_PAD = 2,
	NETDEV_GENL_A_XDP_FEATURES = 3,
	NETDEV_GENL_A_XDP_ZC_MAX_SEGS = 4,
	NETDEV_GENL_A_MAX = 4,
};
