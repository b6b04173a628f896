// Frames on a port of a running bridge with three fixture ports, through
// the port's receive handler: learning, the link-local rules, flooding,
// forwarding and delivery to the host all see them.
//
// Input: a byte choosing the ingress port and its spanning-tree state, a
// byte of port flags (locked, authentication bypass, BPDU filter, hairpin,
// isolated, learning off, bridge STP on, link-local forwarding), then the
// frame from its Ethernet header on.
// Invariants: the handler answers consumed or pass; every frame is freed
// or delivered once (nothing leaks once learned entries are flushed).
#include <gtest/gtest.h>
#include "fuzz.h"
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

namespace {

struct net_device *br;
struct net_device *ports[3];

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

void flush_learned()
{
	struct br_fdb_flush_desc d = {};
	d.flags_mask = (1UL << BR_FDB_FLAG_LOCAL) | (1UL << BR_FDB_FLAG_STATIC);
	br_fdb_flush_matching((struct net_bridge *)netdev_priv(br), &d);
	rcu_test_end_grace_period();
	rcu_test_end_grace_period();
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
	for (int i = 0; i < 3; i++) {
		ports[i] = alloc_netdev(0, "fzp%d", NAME_ENUM, port_setup);
		u8 a[6] = {0x02, 0, 0, 0, 0, (u8)(i + 1)};
		dev_addr_set(ports[i], a);
		if (register_netdevice(ports[i]) || dev_open(ports[i], nullptr) ||
		    br_port_add((struct net_bridge *)netdev_priv(br), ports[i], nullptr))
			abort();
	}
	if (dev_open(br, nullptr))
		abort();
	rtnl_unlock();
	// The first frames prime what stays allocated for good (statistics, caches).
	flush_learned();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 sel = in.u8(), fl = in.u8();
	if (in.n < 14 || in.n > 1600)
		return 0;
	struct net_device *dev = ports[sel % 3];
	struct net_bridge_port *p = br_port_get_rtnl(dev);
	struct net_bridge *b = p->br;
	const u8 states[] = {BR_STATE_FORWARDING, BR_STATE_LEARNING, BR_STATE_LISTENING, BR_STATE_BLOCKING,
			     BR_STATE_DISABLED};
	p->state = states[(sel >> 2) % 5];
	p->flags = BR_PORT_DEFAULT_FLAGS | (p->flags & BR_PORT_PROMISC);
	if (fl & 0x01)
		p->flags |= BR_PORT_LOCKED;
	if (fl & 0x02)
		p->flags |= BR_PORT_MAB;
	if (fl & 0x04)
		p->flags |= BR_BPDU_FILTER;
	if (fl & 0x08)
		p->flags |= BR_HAIRPIN_MODE;
	if (fl & 0x10)
		p->flags |= BR_ISOLATED;
	if (fl & 0x20)
		p->flags &= ~BR_LEARNING;
	b->stp_state = (fl & 0x40) ? BR_KERNEL_STP : BR_NO_STP;
	p->group_fwd_mask = (fl & 0x80) ? 0x4001 : 0;
	{
		fuzz::NoLeaks no_leaks;
		struct sk_buff *skb = alloc_skb((unsigned int)in.n + 66, GFP_KERNEL);
		// As drivers leave it: the network header after an Ethernet header is 4-byte aligned.
		skb_reserve(skb, 34);
		memcpy(skb_put(skb, (unsigned int)in.n), in.p, in.n);
		skb->protocol = eth_type_trans(skb, dev);
		rcu_read_lock();
		int r = dev->rx_handler(&skb);
		rcu_read_unlock();
		fuzz_check(r == RX_HANDLER_CONSUMED || r == RX_HANDLER_PASS, "result %d", r);
		if (r == RX_HANDLER_PASS) {
			fuzz_check(skb->dev == dev, "passed frame on %s", skb->dev->name);
			kfree_skb(skb);
		}
		flush_learned();
	}
	p->state = BR_STATE_FORWARDING;
	return 0;
}
