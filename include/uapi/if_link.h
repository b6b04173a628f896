/*
 * Link attributes shared with user space: the 64-bit interface counters,
 * copied unchanged into link messages, so their layout is fixed.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

struct alignas(8) rtnl_link_stats64 {
	u64 rx_packets;
	u64 tx_packets;
	u64 rx_bytes;
	u64 tx_bytes;
	u64 rx_errors;
	u64 tx_errors;
	u64 rx_dropped;
	u64 tx_dropped;
	u64 multicast;
	u64 collisions;
	u64 rx_length_errors;
	u64 rx_over_errors;
	u64 rx_crc_errors;
	u64 rx_frame_errors;
	u64 rx_fifo_errors;
	u64 rx_missed_errors;
	u64 tx_aborted_errors;
	u64 tx_carrier_errors;
	u64 tx_fifo_errors;
	u64 tx_heartbeat_errors;
	u64 tx_window_errors;
	u64 rx_compressed;
	u64 tx_compressed;
	u64 rx_nohandler;
	u64 rx_otherhost_drops;
};
static_assert(sizeof(struct rtnl_link_stats64) == 200);
static_assert(offsetof(struct rtnl_link_stats64, multicast) == 64);
static_assert(offsetof(struct rtnl_link_stats64, tx_compressed) == 176);
static_assert(offsetof(struct rtnl_link_stats64, rx_nohandler) == 184);
static_assert(offsetof(struct rtnl_link_stats64, rx_otherhost_drops) == 192);

/* Link attributes: the top level of a link message. */
enum {
	LA_UNSPEC,
	LA_ADDRESS,
	LA_BROADCAST,
	LA_IFNAME,
	LA_MTU,
	LA_LINK,
	LA_QDISC,
	LA_STATS,
	LA_RESERVED_8,
	LA_RESERVED_9,
	LA_MASTER,
	LA_RESERVED_11,
	LA_PROTINFO,
	LA_TXQLEN,
	LA_MAP,
	LA_WEIGHT,
	LA_OPERSTATE,
	LA_LINKMODE,
	LA_LINKINFO,
	LA_NETNS_PID,
	LA_IFALIAS,
	LA_NUM_VF,
	LA_VFINFO_LIST,
	LA_STATS64,
	LA_VF_PORTS,
	LA_PORT_SELF,
	LA_AF_SPEC,
	LA_GROUP,
	LA_NETNS_FD,
	LA_EXT_MASK,
	LA_PROMISCUITY,
	LA_NUM_TX_QUEUES,
	LA_NUM_RX_QUEUES,
	LA_CARRIER,
	LA_PHYS_PORT_ID,
	LA_CARRIER_CHANGES,
	LA_PHYS_SWITCH_ID,
	LA_LINK_NETNSID,
	LA_PHYS_PORT_NAME,
	LA_PROTO_DOWN,
	LA_GSO_MAX_SEGS,
	LA_GSO_MAX_SIZE,
	LA_PAD,
	LA_XDP,
	LA_EVENT,
	LA_NEW_NETNSID,
	LA_TARGET_NETNSID,
	LA_CARRIER_UP_COUNT,
	LA_CARRIER_DOWN_COUNT,
	LA_NEW_IFINDEX,
	LA_MIN_MTU,
	LA_MAX_MTU,
	LA_PROP_LIST,
	LA_ALT_IFNAME,
	LA_PERM_ADDRESS,
	LA_PROTO_DOWN_REASON,
	LA_PARENT_DEV_NAME,
	LA_PARENT_DEV_BUS_NAME,
	LA_GRO_MAX_SIZE,
	LA_TSO_MAX_SIZE,
	LA_TSO_MAX_SEGS,
	LA_ALLMULTI,
	LA_DEVLINK_PORT,
	LA_GSO_IPV4_MAX_SIZE,
	LA_GRO_IPV4_MAX_SIZE,
	LA_COUNT,
};
#define LA_MAX (LA_COUNT - 1)
static_assert(LA_MASTER == 10 && LA_STATS64 == 23 && LA_EXT_MASK == 29 && LA_PAD == 42);
static_assert(LA_NEW_IFINDEX == 49 && LA_PERM_ADDRESS == 54 && LA_DEVLINK_PORT == 62 && LA_MAX == 64);

/* The hardware resource map of LA_MAP. */
struct rtnl_link_ifmap {
	u64 mem_start;
	u64 mem_end;
	u64 base_addr;
	u16 irq;
	u8 dma;
	u8 port;
	u8 pad[4];
};
static_assert(sizeof(struct rtnl_link_ifmap) == 32);
static_assert(offsetof(struct rtnl_link_ifmap, irq) == 24);
static_assert(offsetof(struct rtnl_link_ifmap, port) == 27);

/* LA_STATS: the first 24 counters of rtnl_link_stats64, low 32 bits each. */
#define LA_STATS_COUNTERS 24
struct rtnl_link_stats {
	u32 counter[LA_STATS_COUNTERS];
};
static_assert(sizeof(struct rtnl_link_stats) == 96);

/* Inside LA_LINKINFO. */
enum {
	LI_UNSPEC,
	LI_KIND,
	LI_DATA,
	LI_XSTATS,
	LI_SLAVE_KIND,
	LI_SLAVE_DATA,
	LI_COUNT,
};
#define LI_MAX (LI_COUNT - 1)
static_assert(LI_MAX == 5);

/* Inside LA_XDP. */
enum {
	LX_UNSPEC,
	LX_FD,
	LX_ATTACHED,
	LX_FLAGS,
	LX_PROG_ID,
	LX_DRV_PROG_ID,
	LX_SKB_PROG_ID,
	LX_HW_PROG_ID,
	LX_EXPECTED_FD,
	LX_COUNT,
};
#define LX_MAX (LX_COUNT - 1)
static_assert(LX_MAX == 8);
/* LX_ATTACHED modes. */
#define LX_MODE_NONE 0
#define LX_MODE_DRV 1
#define LX_MODE_SKB 2
#define LX_MODE_HW 3
#define LX_MODE_MULTI 4

/* Inside LA_PROTO_DOWN_REASON. */
enum {
	PDR_UNSPEC,
	PDR_MASK,
	PDR_VALUE,
	PDR_COUNT,
};
#define PDR_MAX (PDR_COUNT - 1)

/* LA_VFINFO_LIST holds one LV_INFO per virtual function. */
#define LV_INFO 1
enum {
	LV_UNSPEC,
	LV_MAC,
	LV_VLAN,
	LV_TX_RATE,
	LV_SPOOFCHK,
	LV_LINK_STATE,
	LV_RATE,
	LV_RSS_QUERY_EN,
	LV_STATS,
	LV_TRUST,
	LV_IB_NODE_GUID,
	LV_IB_PORT_GUID,
	LV_VLAN_LIST,
	LV_BROADCAST,
	LV_COUNT,
};
#define LV_MAX (LV_COUNT - 1)
static_assert(LV_MAX == 13);
/* Inside LV_VLAN_LIST. */
#define LV_VLAN_INFO 1

/* Inside LV_STATS: u64 counters; 6 pads them. */
enum {
	LV_STATS_RX_PACKETS,
	LV_STATS_TX_PACKETS,
	LV_STATS_RX_BYTES,
	LV_STATS_TX_BYTES,
	LV_STATS_BROADCAST,
	LV_STATS_MULTICAST,
	LV_STATS_PAD,
	LV_STATS_RX_DROPPED,
	LV_STATS_TX_DROPPED,
};

struct lv_mac {
	u32 vf;
	u8 mac[32];
};
static_assert(sizeof(struct lv_mac) == 36);
struct lv_vlan {
	u32 vf, vlan, qos;
};
static_assert(sizeof(struct lv_vlan) == 12);
struct lv_vf_u32 {
	u32 vf, setting;
};
static_assert(sizeof(struct lv_vf_u32) == 8);
struct lv_rate {
	u32 vf, min_tx_rate, max_tx_rate;
};
static_assert(sizeof(struct lv_rate) == 12);
struct lv_guid {
	u32 vf;
	u32 pad;
	u64 guid;
};
static_assert(sizeof(struct lv_guid) == 16 && offsetof(struct lv_guid, guid) == 8);
struct lv_vlan_info {
	u32 vf, vlan, qos;
	__be16 vlan_proto;
	u8 pad[2];
};
static_assert(sizeof(struct lv_vlan_info) == 16 && offsetof(struct lv_vlan_info, vlan_proto) == 12);
struct lv_broadcast {
	u8 broadcast[32];
};
static_assert(sizeof(struct lv_broadcast) == 32);

/* Port-profile nests (LA_VF_PORTS elements, LA_PORT_SELF). */
#define LA_VF_PORT 1
enum {
	LP_UNSPEC,
	LP_VF,
	LP_PROFILE,
	LP_VSI_TYPE,
	LP_INSTANCE_UUID,
	LP_HOST_UUID,
	LP_REQUEST,
	LP_COUNT,
};
#define LP_MAX (LP_COUNT - 1)
static_assert(LP_MAX == 6);
/* The port identifier meaning the device itself. */
#define LP_SELF_VF (-1)

/* LA_EVENT codes. */
enum {
	LA_EVENT_NONE,
	LA_EVENT_REBOOT,
	LA_EVENT_FEATURES,
	LA_EVENT_BONDING_FAILOVER,
	LA_EVENT_NOTIFY_PEERS,
	LA_EVENT_IGMP_RESEND,
	LA_EVENT_BONDING_OPTIONS,
};
static_assert(LA_EVENT_NOTIFY_PEERS == 4 && LA_EVENT_BONDING_OPTIONS == 6);

/* LA_EXT_MASK bits read by the link fill. */
#define LA_EXT_VF 0x1
#define LA_EXT_SKIP_VF_STATS 0x8

/* The header of link statistics messages. */
struct if_stats_msg {
	u8 family;
	u8 pad1;
	u16 pad2;
	u32 ifindex;
	u32 filter_mask;
};
static_assert(sizeof(struct if_stats_msg) == 12 && offsetof(struct if_stats_msg, filter_mask) == 8);

/* Statistics attributes; attribute n is selected by filter-mask bit 1 << (n - 1). */
enum {
	SA_UNSPEC,
	SA_LINK_64,
	SA_LINK_XSTATS,
	SA_LINK_XSTATS_SLAVE,
	SA_LINK_OFFLOAD_XSTATS,
	SA_AF_SPEC,
	SA_COUNT,
};
#define SA_MAX (SA_COUNT - 1)
#define SA_FILTER_BIT(a) (1u << ((a) - 1))
static_assert(SA_MAX == 5);

/* Inside SA_LINK_OFFLOAD_XSTATS; the offload sub-mask uses the same bit rule. */
enum {
	OX_UNSPEC,
	OX_CPU_HIT,
	OX_HW_S_INFO,
	OX_L3_STATS,
	OX_COUNT,
};
#define OX_MAX (OX_COUNT - 1)
/* Inside OX_HW_S_INFO: one nest per hardware statistics type (3: L3). */
enum {
	OX_INFO_UNSPEC,
	OX_INFO_REQUEST,
	OX_INFO_USED,
	OX_INFO_COUNT,
};
#define OX_INFO_MAX (OX_INFO_COUNT - 1)

/* Request attributes: the get filters (nested sub-masks per statistics attribute) and the set switch. */
enum {
	STATS_GET_UNSPEC,
	STATS_GET_FILTERS,
	STATS_SET_L3_STATS,
	STATS_REQ_COUNT,
};
#define STATS_REQ_MAX (STATS_REQ_COUNT - 1)
