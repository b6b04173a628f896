/*
 * VLAN-based tagging: a switch without a tag of its own names a frame's
 * port, switch or bridge by the VID of an ordinary 802.1Q tag. Bits 11-10
 * of such a VID are set, bit 9 holds bit 2 of the bridge number, bits 8-6
 * the switch, bits 5-4 bits 1-0 of the bridge number and bits 3-0 the port.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>

struct dsa_switch;
struct dsa_port;
struct dsa_bridge;
struct net_device;
struct sk_buff;

#define DSA_8021Q_RSV 0xC00
#define DSA_8021Q_RSV_MASK 0xC00
#define DSA_8021Q_SWITCH_SHIFT 6
#define DSA_8021Q_SWITCH_MASK (0x7 << DSA_8021Q_SWITCH_SHIFT)
#define DSA_8021Q_PORT_MASK 0xF
#define DSA_8021Q_VBID_HI_SHIFT 9
#define DSA_8021Q_VBID_HI_MASK (0x1 << DSA_8021Q_VBID_HI_SHIFT)
#define DSA_8021Q_VBID_LO_SHIFT 4
#define DSA_8021Q_VBID_LO_MASK (0x3 << DSA_8021Q_VBID_LO_SHIFT)

constexpr u16 dsa_8021q_standalone_vid(unsigned int sw_index, unsigned int port)
{
	return (u16)(DSA_8021Q_RSV | ((sw_index << DSA_8021Q_SWITCH_SHIFT) & DSA_8021Q_SWITCH_MASK) |
		     (port & DSA_8021Q_PORT_MASK));
}
constexpr u16 dsa_tag_8021q_bridge_vid(unsigned int bridge_num)
{
	return (u16)(DSA_8021Q_RSV | (((bridge_num >> 2) << DSA_8021Q_VBID_HI_SHIFT) & DSA_8021Q_VBID_HI_MASK) |
		     ((bridge_num << DSA_8021Q_VBID_LO_SHIFT) & DSA_8021Q_VBID_LO_MASK));
}
constexpr int dsa_8021q_rx_switch_id(u16 vid) { return (vid & DSA_8021Q_SWITCH_MASK) >> DSA_8021Q_SWITCH_SHIFT; }
constexpr int dsa_8021q_rx_source_port(u16 vid) { return vid & DSA_8021Q_PORT_MASK; }
constexpr int dsa_tag_8021q_rx_vbid(u16 vid)
{
	return (((vid & DSA_8021Q_VBID_HI_MASK) >> DSA_8021Q_VBID_HI_SHIFT) << 2) |
	       ((vid & DSA_8021Q_VBID_LO_MASK) >> DSA_8021Q_VBID_LO_SHIFT);
}
constexpr bool vid_is_dsa_8021q(u16 vid) { return (vid & DSA_8021Q_RSV_MASK) == DSA_8021Q_RSV; }

static_assert(dsa_8021q_standalone_vid(1, 2) == 0xC42);
static_assert(dsa_tag_8021q_bridge_vid(5) == 0xE10);
static_assert(dsa_tag_8021q_rx_vbid(0xE10) == 5 && dsa_8021q_rx_switch_id(0xC42) == 1 &&
	      dsa_8021q_rx_source_port(0xC42) == 2);
static_assert(!vid_is_dsa_8021q(0x800) && vid_is_dsa_8021q(0xC00));

/* A VID installed on a CPU port or DSA link, with its users. */
struct dsa_tag_8021q_vlan {
	struct list_head list;
	int port;
	u16 vid;
	refcount_t refcount;
};

/* The scheme's state of one switch (the switch's tag_8021q_ctx). */
struct dsa_8021q_context {
	struct dsa_switch *ds;
	struct list_head vlans;
	/* The TPID of the tags, in host order. */
	u16 proto;
};

u16 dsa_tag_8021q_standalone_vid(const struct dsa_port *dp);
/* Both under RTNL. */
int dsa_tag_8021q_register(struct dsa_switch *ds, __be16 proto);
void dsa_tag_8021q_unregister(struct dsa_switch *ds);
int dsa_tag_8021q_bridge_join(struct dsa_switch *ds, int port, struct dsa_bridge bridge);
void dsa_tag_8021q_bridge_leave(struct dsa_switch *ds, int port, struct dsa_bridge bridge);
/* The user device of the bridge with number vbid that forwards through master, or null. */
struct net_device *dsa_tag_8021q_find_port_by_vbid(struct net_device *master, int vbid);
struct sk_buff *dsa_8021q_xmit(struct sk_buff *skb, struct net_device *netdev, u16 tpid, u16 tci);
/* vbid may be null. */
void dsa_8021q_rcv(struct sk_buff *skb, int *source_port, int *switch_id, int *vbid);
