/*
 * Bridge interfaces shared with user space. The VLAN information flags
 * have the same values in memory and in bridge netlink messages.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

/* The entry is the bridge's own; on a port request, act on the bridge entry too. */
#define VLINFO_MASTER 0x01
/* The VLAN is (to become) the port VLAN id of its group. */
#define VLINFO_PVID 0x02
/* Frames of this VLAN leave untagged. */
#define VLINFO_UNTAGGED 0x04
/* Netlink only: the first and last VLAN of a range. */
#define VLINFO_RANGE_BEGIN 0x08
#define VLINFO_RANGE_END 0x10
/* The bridge entry is a member: the bridge device itself filters on it. */
#define VLINFO_BRENTRY 0x20
/* Netlink only: change options, not membership. */
#define VLINFO_ONLY_OPTS 0x40

/* One VLAN of a bridge or port, or one end of a range, as queries and netlink carry it. */
struct bridge_vid_info {
	u16 flags;
	u16 vid;
};
static_assert(sizeof(struct bridge_vid_info) == 4);
static_assert(offsetof(struct bridge_vid_info, vid) == 2);

/* Bridge attributes nested in LA_AF_SPEC of family-7 link messages. */
enum {
	BRIDGE_SPEC_FLAGS,
	BRIDGE_SPEC_MODE,
};
static_assert(BRIDGE_SPEC_FLAGS == 0 && BRIDGE_SPEC_MODE == 1);

/* Who handles a family-7 link request: the port's bridge master, the device itself. */
#define BRIDGE_FLAGS_MASTER 0x1
#define BRIDGE_FLAGS_SELF 0x2

/* BRIDGE_SPEC_MODE when the bridge has no defined mode. */
#define BRIDGE_MODE_UNDEF 0xffff

/*
 * One record of a bridge's "brforward" file: a station the bridge knows,
 * the port it sits behind (number split in two bytes), whether it is the
 * bridge's own, and its age in centiseconds (host byte order; 0 for
 * static entries).
 */
struct br_forward_record {
	u8 mac_addr[6];
	u8 port_no;
	u8 is_local;
	u32 ageing_timer_value;
	u8 port_hi;
	u8 pad0;
	u16 unused;
};
static_assert(sizeof(struct br_forward_record) == 16);
static_assert(offsetof(struct br_forward_record, port_no) == 6 && offsetof(struct br_forward_record, is_local) == 7 &&
	      offsetof(struct br_forward_record, ageing_timer_value) == 8 &&
	      offsetof(struct br_forward_record, port_hi) == 12 && offsetof(struct br_forward_record, unused) == 14);

/* Attributes nested in a bridge neighbour message's NA_FDB_EXT_ATTRS. */
enum {
	FDB_NOTIFY_UNSPEC,
	FDB_NOTIFY_ATTR,
};
/* Values of FDB_NOTIFY_ATTR: activity tracking on, and the entry inactive. */
#define FDB_NOTIFY_BIT 0x1
#define FDB_NOTIFY_INACTIVE_BIT 0x2

/* Extended neighbour flags of bridge entries: learned on a locked port, not yet authorised. */
#define NTF_EXT_LOCKED 0x2

/* ---- The old bridge ioctls ---- */

/* Element 0 of the socket ioctls' three-element argument block. */
enum {
	BR_OLDCTL_GET_VERSION = 0,
	BR_OLDCTL_GET_BRIDGES = 1,
	BR_OLDCTL_ADD_BRIDGE = 2,
	BR_OLDCTL_DEL_BRIDGE = 3,
};
/* What "get version" answers. */
#define BR_OLDCTL_VERSION 1

/* Element 0 of a bridge device's four-element private-ioctl block. */
enum {
	BR_DEVCTL_ADD_PORT = 4,
	BR_DEVCTL_DEL_PORT = 5,
	BR_DEVCTL_GET_BRIDGE_INFO = 6,
	BR_DEVCTL_GET_PORT_LIST = 7,
	BR_DEVCTL_SET_FORWARD_DELAY = 8,
	BR_DEVCTL_SET_HELLO_TIME = 9,
	BR_DEVCTL_SET_MAX_AGE = 10,
	BR_DEVCTL_SET_AGEING_TIME = 11,
	BR_DEVCTL_GC_INTERVAL = 12, /* retired */
	BR_DEVCTL_GET_PORT_INFO = 13,
	BR_DEVCTL_SET_STP_STATE = 14,
	BR_DEVCTL_SET_BRIDGE_PRIORITY = 15,
	BR_DEVCTL_SET_PORT_PRIORITY = 16,
	BR_DEVCTL_SET_PATH_COST = 17,
	BR_DEVCTL_GET_FDB_ENTRIES = 18,
};

/* Capacities of the list commands. */
#define BR_OLDCTL_MAX_BRIDGES 2048
#define BR_DEVCTL_DEFAULT_PORTS 256
#define BR_DEVCTL_MAX_PORTS 1024
#define BR_DEVCTL_MAX_FDB_ENTRIES 256

/* A bridge's spanning-tree view (command 6); host byte order, times in centiseconds. */
struct br_ioctl_bridge_info {
	u8 designated_root[8];
	u8 bridge_id[8];
	u32 root_path_cost;
	u32 max_age;
	u32 hello_time;
	u32 forward_delay;
	u32 bridge_max_age;
	u32 bridge_hello_time;
	u32 bridge_forward_delay;
	u8 topology_change;
	u8 topology_change_detected;
	u8 root_port;
	u8 stp_enabled;
	u32 ageing_time;
	u32 gc_interval;
	u32 hello_timer_value;
	u32 tcn_timer_value;
	u32 topology_change_timer_value;
	u32 gc_timer_value;
};
static_assert(sizeof(struct br_ioctl_bridge_info) == 72);
static_assert(offsetof(struct br_ioctl_bridge_info, designated_root) == 0 &&
	      offsetof(struct br_ioctl_bridge_info, bridge_id) == 8 &&
	      offsetof(struct br_ioctl_bridge_info, root_path_cost) == 16 &&
	      offsetof(struct br_ioctl_bridge_info, max_age) == 20 &&
	      offsetof(struct br_ioctl_bridge_info, hello_time) == 24 &&
	      offsetof(struct br_ioctl_bridge_info, forward_delay) == 28 &&
	      offsetof(struct br_ioctl_bridge_info, bridge_max_age) == 32 &&
	      offsetof(struct br_ioctl_bridge_info, bridge_hello_time) == 36 &&
	      offsetof(struct br_ioctl_bridge_info, bridge_forward_delay) == 40);
static_assert(offsetof(struct br_ioctl_bridge_info, topology_change) == 44 &&
	      offsetof(struct br_ioctl_bridge_info, topology_change_detected) == 45 &&
	      offsetof(struct br_ioctl_bridge_info, root_port) == 46 &&
	      offsetof(struct br_ioctl_bridge_info, stp_enabled) == 47 &&
	      offsetof(struct br_ioctl_bridge_info, ageing_time) == 48 &&
	      offsetof(struct br_ioctl_bridge_info, gc_interval) == 52 &&
	      offsetof(struct br_ioctl_bridge_info, hello_timer_value) == 56 &&
	      offsetof(struct br_ioctl_bridge_info, tcn_timer_value) == 60 &&
	      offsetof(struct br_ioctl_bridge_info, topology_change_timer_value) == 64 &&
	      offsetof(struct br_ioctl_bridge_info, gc_timer_value) == 68);

/* One port's spanning-tree view (command 13). */
struct br_ioctl_port_info {
	u8 designated_root[8];
	u8 designated_bridge[8];
	u16 port_id;
	u16 designated_port;
	u32 path_cost;
	u32 designated_cost;
	u8 state;
	u8 top_change_ack;
	u8 config_pending;
	u8 unused0;
	u32 message_age_timer_value;
	u32 forward_delay_timer_value;
	u32 hold_timer_value;
	u32 unused1;
};
static_assert(sizeof(struct br_ioctl_port_info) == 48);
static_assert(offsetof(struct br_ioctl_port_info, designated_root) == 0 &&
	      offsetof(struct br_ioctl_port_info, designated_bridge) == 8 &&
	      offsetof(struct br_ioctl_port_info, port_id) == 16 &&
	      offsetof(struct br_ioctl_port_info, designated_port) == 18 &&
	      offsetof(struct br_ioctl_port_info, path_cost) == 20 &&
	      offsetof(struct br_ioctl_port_info, designated_cost) == 24 &&
	      offsetof(struct br_ioctl_port_info, state) == 28 &&
	      offsetof(struct br_ioctl_port_info, top_change_ack) == 29 &&
	      offsetof(struct br_ioctl_port_info, config_pending) == 30 &&
	      offsetof(struct br_ioctl_port_info, unused0) == 31 &&
	      offsetof(struct br_ioctl_port_info, message_age_timer_value) == 32 &&
	      offsetof(struct br_ioctl_port_info, forward_delay_timer_value) == 36 &&
	      offsetof(struct br_ioctl_port_info, hold_timer_value) == 40 &&
	      offsetof(struct br_ioctl_port_info, unused1) == 44);

/* ---- Bridge VLAN messages (family 7): types, group, header and attributes ---- */

#define RTM_NEWVLAN 112
#define RTM_DELVLAN 113
#define RTM_GETVLAN 114
/* Routing-socket group of VLAN changes. */
#define RTNLGRP_BRVLAN 33

/* The header after the netlink header; an index of 0 in a dump means every device. */
struct br_vlan_msghdr {
	u8 family;
	u8 reserved1;
	u16 reserved2;
	u32 ifindex;
};
static_assert(sizeof(struct br_vlan_msghdr) == 8);
static_assert(offsetof(struct br_vlan_msghdr, ifindex) == 4);


/* Top-level attributes of a VLAN message. */
enum {
	BR_VLMSG_UNSPEC,
	BR_VLMSG_ENTRY,
	BR_VLMSG_GLOBAL,
	BR_VLMSG_MAX = BR_VLMSG_GLOBAL,
};

/* Inside a VLAN entry. */
enum {
	BR_VLENT_UNSPEC,
	BR_VLENT_INFO,
	BR_VLENT_RANGE,
	BR_VLENT_STATE,
	BR_VLENT_TUNNEL,
	BR_VLENT_STATS,
	BR_VLENT_MCAST_ROUTER,
	BR_VLENT_MCAST_N_GROUPS,
	BR_VLENT_MCAST_MAX_GROUPS,
	BR_VLENT_NEIGH_SUPPRESS,
	BR_VLENT_MAX = BR_VLENT_NEIGH_SUPPRESS,
};
static_assert(BR_VLENT_MAX == 9);

/* Inside an entry's tunnel option. */
enum {
	BR_VLTUN_UNSPEC,
	BR_VLTUN_ID,
	BR_VLTUN_CMD,
	BR_VLTUN_MAX = BR_VLTUN_CMD,
};

/* Inside an entry's statistics. */
enum {
	BR_VLSTAT_UNSPEC,
	BR_VLSTAT_RX_BYTES,
	BR_VLSTAT_RX_PACKETS,
	BR_VLSTAT_TX_BYTES,
	BR_VLSTAT_TX_PACKETS,
	BR_VLSTAT_PAD,
};

/* Inside the global options of a bridge VLAN or range. */
enum {
	BR_VLGLOB_UNSPEC,
	BR_VLGLOB_ID,
	BR_VLGLOB_RANGE,
	BR_VLGLOB_MCAST_SNOOPING,
	BR_VLGLOB_MCAST_IGMP_VERSION,
	BR_VLGLOB_MCAST_MLD_VERSION,
	BR_VLGLOB_MCAST_LAST_MEMBER_CNT,
	BR_VLGLOB_MCAST_STARTUP_QUERY_CNT,
	BR_VLGLOB_MCAST_LAST_MEMBER_INTVL,
	BR_VLGLOB_PAD,
	BR_VLGLOB_MCAST_MEMBERSHIP_INTVL,
	BR_VLGLOB_MCAST_QUERIER_INTVL,
	BR_VLGLOB_MCAST_QUERY_INTVL,
	BR_VLGLOB_MCAST_QUERY_RESPONSE_INTVL,
	BR_VLGLOB_MCAST_STARTUP_QUERY_INTVL,
	BR_VLGLOB_MCAST_QUERIER,
	BR_VLGLOB_MCAST_ROUTER_PORTS,
	BR_VLGLOB_MCAST_QUERIER_STATE,
	BR_VLGLOB_MSTI,
	BR_VLGLOB_MAX = BR_VLGLOB_MSTI,
};
static_assert(BR_VLGLOB_MAX == 18 && BR_VLGLOB_PAD == 9 && BR_VLGLOB_MCAST_QUERIER == 15);

/* A get-VLAN dump's one attribute and its bits. */
#define BR_VLDUMP_FLAGS 1
#define BR_VLDUMP_F_STATS 0x1
#define BR_VLDUMP_F_GLOBAL 0x2

/* A VLAN-to-tunnel mapping inside the per-family attribute of link messages. */
enum {
	BR_LINK_TUNNEL_UNSPEC,
	BR_LINK_TUNNEL_ID,
	BR_LINK_TUNNEL_VID,
	BR_LINK_TUNNEL_FLAGS,
	BR_LINK_TUNNEL_MAX = BR_LINK_TUNNEL_FLAGS,
};

/* Per-instance port states inside the per-family attribute of link messages. */
enum {
	BR_LINK_MST_UNSPEC,
	BR_LINK_MST_ENTRY,
	BR_LINK_MST_MAX = BR_LINK_MST_ENTRY,
};
enum {
	BR_LINK_MST_ENTRY_UNSPEC,
	BR_LINK_MST_ENTRY_MSTI,
	BR_LINK_MST_ENTRY_STATE,
	BR_LINK_MST_ENTRY_MAX = BR_LINK_MST_ENTRY_STATE,
};
/* Bridge-family attributes nested in LA_AF_SPEC, after the flags and mode. */
enum {
	BRIDGE_SPEC_VLAN_INFO = 2,
	BRIDGE_SPEC_VLAN_TUNNEL_INFO = 3,
	BRIDGE_SPEC_MRP = 4,
	BRIDGE_SPEC_CFM = 5,
	BRIDGE_SPEC_MST = 6,
};

/* Extended filter mask bits of a family-7 get-link request. */
#define BR_FILTER_VLAN 0x02
#define BR_FILTER_VLAN_COMPRESSED 0x04
#define BR_FILTER_MRP 0x10
#define BR_FILTER_CFM_CONFIG 0x20
#define BR_FILTER_CFM_STATUS 0x40
#define BR_FILTER_MST 0x80

/* The bridge's own attributes, the data of link kind "bridge". */
enum {
	BRA_UNSPEC,
	BRA_FORWARD_DELAY,
	BRA_HELLO_TIME,
	BRA_MAX_AGE,
	BRA_AGEING_TIME,
	BRA_STP_STATE,
	BRA_PRIORITY,
	BRA_VLAN_FILTERING,
	BRA_VLAN_PROTOCOL,
	BRA_GROUP_FWD_MASK,
	BRA_ROOT_ID,
	BRA_BRIDGE_ID,
	BRA_ROOT_PORT,
	BRA_ROOT_PATH_COST,
	BRA_TOPOLOGY_CHANGE,
	BRA_TOPOLOGY_CHANGE_DETECTED,
	BRA_HELLO_TIMER,
	BRA_TCN_TIMER,
	BRA_TOPOLOGY_CHANGE_TIMER,
	BRA_GC_TIMER,
	BRA_GROUP_ADDR,
	BRA_FDB_FLUSH,
	BRA_MCAST_ROUTER,
	BRA_MCAST_SNOOPING,
	BRA_MCAST_QUERY_USE_IFADDR,
	BRA_MCAST_QUERIER,
	BRA_MCAST_HASH_ELASTICITY,
	BRA_MCAST_HASH_MAX,
	BRA_MCAST_LAST_MEMBER_COUNT,
	BRA_MCAST_STARTUP_QUERY_COUNT,
	BRA_MCAST_LAST_MEMBER_INTVL,
	BRA_MCAST_MEMBERSHIP_INTVL,
	BRA_MCAST_QUERIER_INTVL,
	BRA_MCAST_QUERY_INTVL,
	BRA_MCAST_QUERY_RESPONSE_INTVL,
	BRA_MCAST_STARTUP_QUERY_INTVL,
	BRA_NF_CALL_IPTABLES,
	BRA_NF_CALL_IP6TABLES,
	BRA_NF_CALL_ARPTABLES,
	BRA_VLAN_DEFAULT_PVID,
	BRA_PAD,
	BRA_VLAN_STATS_ENABLED,
	BRA_MCAST_STATS_ENABLED,
	BRA_MCAST_IGMP_VERSION,
	BRA_MCAST_MLD_VERSION,
	BRA_VLAN_STATS_PER_PORT,
	BRA_MULTI_BOOLOPT,
	BRA_MCAST_QUERIER_STATE,
	BRA_COUNT,
};
#define BRA_MAX (BRA_COUNT - 1)
static_assert(BRA_GROUP_ADDR == 20 && BRA_PAD == 40 && BRA_MAX == 47);

/* A bridge port's attributes: slave data of link kind "bridge" and LA_PROTINFO of family 7. */
enum {
	BRPA_UNSPEC,
	BRPA_STATE,
	BRPA_PRIORITY,
	BRPA_COST,
	BRPA_HAIRPIN,
	BRPA_BPDU_GUARD,
	BRPA_ROOT_BLOCK,
	BRPA_FAST_LEAVE,
	BRPA_LEARNING,
	BRPA_UNICAST_FLOOD,
	BRPA_PROXYARP,
	BRPA_LEARNING_SYNC,
	BRPA_PROXYARP_WIFI,
	BRPA_ROOT_ID,
	BRPA_BRIDGE_ID,
	BRPA_DESIGNATED_PORT,
	BRPA_DESIGNATED_COST,
	BRPA_ID,
	BRPA_NO,
	BRPA_TOPOLOGY_CHANGE_ACK,
	BRPA_CONFIG_PENDING,
	BRPA_MESSAGE_AGE_TIMER,
	BRPA_FORWARD_DELAY_TIMER,
	BRPA_HOLD_TIMER,
	BRPA_FLUSH,
	BRPA_MCAST_ROUTER,
	BRPA_PAD,
	BRPA_MCAST_FLOOD,
	BRPA_MCAST_TO_UCAST,
	BRPA_VLAN_TUNNEL,
	BRPA_BCAST_FLOOD,
	BRPA_GROUP_FWD_MASK,
	BRPA_NEIGH_SUPPRESS,
	BRPA_ISOLATED,
	BRPA_BACKUP_PORT,
	BRPA_RING_OPEN,
	BRPA_IN_OPEN,
	BRPA_MCAST_HOSTS_LIMIT,
	BRPA_MCAST_HOSTS_COUNT,
	BRPA_LOCKED,
	BRPA_MAB,
	BRPA_MCAST_GROUPS,
	BRPA_MCAST_MAX_GROUPS,
	BRPA_NEIGH_VLAN_SUPPRESS,
	BRPA_BACKUP_NHID,
	BRPA_BPDU_FILTER,
	BRPA_COUNT,
};
#define BRPA_MAX (BRPA_COUNT - 1)
static_assert(BRPA_PAD == 26 && BRPA_MCAST_HOSTS_COUNT == 38 && BRPA_MAX == 45);

/* Extended link statistics of a bridge or port: one nest BRX_STATS holding these. */
#define BRX_STATS 1
enum {
	BRX_UNSPEC,
	BRX_VLAN,
	BRX_MCAST,
	BRX_PAD,
	BRX_STP,
};
/* Link statistics kinds that reach the bridge. */
#define BRX_KIND_BRIDGE 2
#define BRX_KIND_PORT 3

/* One BRX_VLAN record. */
struct br_vlan_xstats {
	u64 rx_bytes;
	u64 rx_packets;
	u64 tx_bytes;
	u64 tx_packets;
	u16 vid;
	u16 flags;
	u32 pad;
};
static_assert(sizeof(struct br_vlan_xstats) == 40 && offsetof(struct br_vlan_xstats, vid) == 32);

/* ---- Multicast database messages (84 to 86, group 26) ---- */
#define RTNL_GROUP_MDB 26

/* br_mdb_entry states and reply flags. */
#define BR_MDB_STATE_TEMPORARY 0
#define BR_MDB_STATE_PERMANENT 1
#define BR_MDB_FLAG_OFFLOADED 0x01
#define BR_MDB_FLAG_FAST_LEAVE 0x02
#define BR_MDB_FLAG_STAR_EXCL 0x04
#define BR_MDB_FLAG_BLOCKED 0x08

/* Request: the entry attributes inside MDBA_SET_ENTRY_ATTRS. */
enum {
	BR_MDBREQ_UNSPEC,
	BR_MDBREQ_SOURCE,
	BR_MDBREQ_SRC_LIST,
	BR_MDBREQ_MODE,
	BR_MDBREQ_ORIGIN,
	BR_MDBREQ_MAX = 9,
};
/* One source-list item (type 1), holding the address (type 1). */
#define BR_MDBREQ_SRC_ITEM 1
#define BR_MDBREQ_SRC_ADDR 1

/* Replies: the database nest and the router nest at the top. */
#define BR_MDB_NEST_DB 1
#define BR_MDB_NEST_ROUTER 2
/* Inside the database nest, one entry nest per group; inside it, one info nest per member. */
#define BR_MDB_NEST_ENTRY 1
#define BR_MDB_NEST_INFO 1
/* After the br_mdb_entry record of an info nest. */
enum {
	BR_MDBINFO_UNSPEC,
	BR_MDBINFO_TIMER,
	BR_MDBINFO_SRC_LIST,
	BR_MDBINFO_MODE,
	BR_MDBINFO_SOURCE,
	BR_MDBINFO_ORIGIN,
};
/* One source of a source list: item nest (1) with address (1) and timer (2). */
#define BR_MDBSRC_ITEM 1
#define BR_MDBSRC_ADDR 1
#define BR_MDBSRC_TIMER 2
/* One router port: nest (1) with the interface index, then these. */
#define BR_MDBRTR_PORT 1
enum {
	BR_MDBRTR_UNSPEC,
	BR_MDBRTR_TIMER,
	BR_MDBRTR_TYPE,
	BR_MDBRTR_IP4_TIMER,
	BR_MDBRTR_IP6_TIMER,
	BR_MDBRTR_VID,
};
