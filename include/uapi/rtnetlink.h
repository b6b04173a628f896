/*
 * Routing netlink (netlink protocol 0) as user programs see it: the
 * message types, the multicast groups and the header of link messages.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#define NETLINK_ROUTE_PROTO 0

/* A dump's messages leave out what its request filtered away. */
#ifndef NLM_F_DUMP_FILTERED
#define NLM_F_DUMP_FILTERED 0x20
#endif

/* Message types: 16 to 123; the two low bits of (type - 16) are the kind. */
#define RTM_TYPE_BASE 16
#define RTM_LINK_NEW 16
#define RTM_LINK_DEL 17
#define RTM_LINK_GET 18
#define RTM_SETLINK 19
#define RTM_ADDR_GET 22
#define RTM_ROUTE_GET 26
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_NEIGH_GET 30
/* Neighbour tables: the reply type of dumps, the dump and the change request. */
#define RTM_NEIGHTBL_NEW 64
#define RTM_NEIGHTBL_GET 66
#define RTM_NEIGHTBL_SET 67
#define RTM_NETCONF_GET 82
#define RTM_MDB_NEW 84
#define RTM_MDB_DEL 85
#define RTM_MDB_GET 86
/* Namespace ids: assign (and every reply), removed (notification only), query or dump. */
#define RTM_NSID_NEW 88
#define RTM_NSID_DEL 89
#define RTM_NSID_GET 90
#define RTM_STATS_NEW 92
#define RTM_STATS_GET 94
#define RTM_STATS_SET 95
#define RTM_LINKPROP_NEW 108
#define RTM_LINKPROP_DEL 109
#define RTM_TYPE_MAX 123
#define RTM_NR_TYPES (RTM_TYPE_MAX + 1 - RTM_TYPE_BASE)
static_assert(RTM_NR_TYPES == 108);

/* Kinds of a message type. */
#define RTM_KIND_NEW 0
#define RTM_KIND_DEL 1
#define RTM_KIND_GET 2
#define RTM_KIND_SET 3
#define RTM_KIND(type) (((type) - RTM_TYPE_BASE) & 3)

/* Families of the first payload byte; above RTNL_FAMILY_MAX counts as 0. */
#define RTNL_FAMILY_UNSPEC 0
#define RTNL_FAMILY_BRIDGE 7
#define RTNL_FAMILY_SKIP_ALL 17
#define RTNL_FAMILY_MAX 129

/* Multicast groups of the routing socket. */
#define RTNL_GROUP_LINK 1
#define RTNL_GROUP_NEIGH 3
#define RTNL_GROUP_NSID 28
/* Offload statistics state changes. */
#define RTNL_GROUP_STATS 36
#define RTNL_GROUPS 36

/* The header of a link message. */
struct ifinfomsg {
	u8 ifi_family;
	u8 ifi_pad;
	u16 ifi_type;
	s32 ifi_index;
	u32 ifi_flags;
	u32 ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(offsetof(struct ifinfomsg, ifi_type) == 2);
static_assert(offsetof(struct ifinfomsg, ifi_index) == 4);
static_assert(offsetof(struct ifinfomsg, ifi_flags) == 8);
static_assert(offsetof(struct ifinfomsg, ifi_change) == 12);

/* The header of namespace-id messages: the family, padded to 4 bytes. */
struct rtgenmsg {
	u8 rtgen_family;
};

/* Namespace-id attributes. */
enum {
	NSID_UNSPEC,
	nsid_id,
	nsid_pid,
	nsid_fd,
	nsid_target,
	nsid_current,
	NSID_ATTR_COUNT,
};
#define NSID_ATTR_MAX (NSID_ATTR_COUNT - 1)
static_assert(nsid_current == 5);
