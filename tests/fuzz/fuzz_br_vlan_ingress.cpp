// Frames through a VLAN-filtering bridge's ingress decision on one port
// (member of 1 as untagged pvid, 10 tagged and 20 untagged), then, when
// admitted, through the egress step of the same port.
//
// Input: a settings byte (bit 0: protocol 802.1ad instead of 802.1Q; bit 1:
// VLAN statistics; bit 2: no pvid; bit 3: VLAN 10 learning; bit 4: an
// out-of-band tag from the next two bytes, with bit 5 choosing its
// protocol), then the frame from its Ethernet header on.
// Invariants: an admitted frame carries an out-of-band tag of the bridge's
// protocol whose id is the one reported and a member of the port; a refused
// frame has been freed; nothing leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include <net/br_admin.h>
#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/if_vlan.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

namespace {

struct net_device *br, *port;

netdev_tx_t port_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
void port_rx_mode(struct net_device *) {}
const struct net_device_ops port_ops = {.ndo_start_xmit = port_xmit, .ndo_set_rx_mode = port_rx_mode};
void port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &port_ops;
	dev->priv_flags |= PRIV_NO_QUEUE | PRIV_UNICAST_FLT;
	dev->tx_queue_len = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	proc_test_boot();
	device_model_init();
	krtnl_boot();
	if (br_fdb_cache_init())
		abort();
	rtnl_lock();
	if (br_bridge_add(&init_net, "fzbr0"))
		abort();
	br = __dev_get_by_name(&init_net, "fzbr0");
	port = alloc_netdev(0, "fzp%d", NAME_ENUM, port_setup);
	u8 a[6] = {0x02, 0, 0, 0, 0, 1};
	dev_addr_set(port, a);
	struct net_bridge *b = (struct net_bridge *)netdev_priv(br);
	bool changed;
	if (register_netdevice(port) || dev_open(port, nullptr) || br_port_add(b, port, nullptr))
		abort();
	struct net_bridge_port *p = br_port_get_rtnl(port);
	if (br_vlan_port_add(p, 10, 0, &changed, nullptr) ||
	    br_vlan_port_add(p, 20, VLINFO_UNTAGGED, &changed, nullptr) || br_vlan_filtering_set(b, 1, nullptr))
		abort();
	rtnl_unlock();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 set = in.u8();
	u16 tci = (u16)(in.u8() << 8);
	tci |= in.u8();
	if (in.n < 14 || in.n > 1600)
		return 0;
	struct net_bridge *b = (struct net_bridge *)netdev_priv(br);
	struct net_bridge_port *p = br_port_get_rtnl(port);
	struct net_bridge_vlan_group *vg = p->vlgrp;
	b->vlan_proto = htons((set & 0x01) ? 0x88a8 : 0x8100);
	br_opt_toggle(b, BR_OPTION_VLAN_STATS_ENABLED, set & 0x02);
	u16 pvid = vg->pvid;
	if (set & 0x04)
		vg->pvid = 0;
	struct net_bridge_vlan *v10 = br_vlan_find(vg, 10);
	br_vlan_set_state(v10, (set & 0x08) ? BR_STATE_LEARNING : BR_STATE_FORWARDING);
	{
		fuzz::NoLeaks no_leaks;
		struct sk_buff *skb = alloc_skb((unsigned int)in.n + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, (unsigned int)in.n), in.p, in.n);
		skb->protocol = eth_type_trans(skb, port);
		if (set & 0x10) {
			skb->vlan_proto = htons((set & 0x20) ? 0x88a8 : 0x8100);
			skb->vlan_tci = tci;
		}
		u16 vid = 0;
		u8 state = BR_STATE_FORWARDING;
		void *entry = nullptr;
		rcu_read_lock();
		if (br_vlan_ingress_check(b, vg, skb, &vid, &state, &entry)) {
			fuzz_check(skb_vlan_tag_present(skb) && skb->vlan_proto == b->vlan_proto, "admitted without a tag");
			fuzz_check(skb_vlan_tag_get_id(skb) == vid, "tag %u, vid %u", skb_vlan_tag_get_id(skb), vid);
			fuzz_check(br_vlan_find(vg, vid) != nullptr, "vid %u is no member", vid);
			fuzz_check(br_vlan_state_allowed(state, true), "state %u", state);
			skb = br_vlan_egress_apply(b, p, vg, skb);
			if (skb)
				kfree_skb(skb);
		}
		rcu_read_unlock();
	}
	vg->pvid = pvid;
	return 0;
}
