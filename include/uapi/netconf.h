/*
 * Netconf messages of routing netlink: a family byte padded to 4, then
 * one attribute per announced setting of a device or of "all"/"default".
 */
#pragma once

#include <zelvo/types.h>

struct netconfmsg {
	u8 ncm_family;
};

enum {
	NETCONFA_UNSPEC,
	NETCONFA_IFINDEX,
	NETCONFA_FORWARDING,
	NETCONFA_RP_FILTER,
	NETCONFA_MC_FORWARDING,
	NETCONFA_PROXY_NEIGH,
	NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
	NETCONFA_INPUT,
	NETCONFA_BC_FORWARDING,
	NETCONFA_ATTR_COUNT,
};
#define NETCONFA_MAX (NETCONFA_ATTR_COUNT - 1)
static_assert(NETCONFA_BC_FORWARDING == 8);

/* A notice of every setting, and the index values of "all" and "default". */
#define NETCONFA_ALL (-1)
#define NETCONFA_IFINDEX_ALL (-1)
#define NETCONFA_IFINDEX_DEFAULT (-2)
