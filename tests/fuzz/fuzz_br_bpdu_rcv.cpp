// BPDUs into the spanning-tree receiver of a bridge port with kernel STP,
// the bridge up: what the LLC layer would hand on, from the type bytes on.
//
// Input: a control byte (bit 0: the frame goes to another destination than
// the group address; bit 1: the port has BPDU guard; bits 2-3: ticks the
// clock then moves on, so that the timers the BPDU armed run), then the
// BPDU after the LLC header.
// Invariants: every frame is freed exactly once (the sanitizer sees a second
// free); nothing is leaked; the port's state stays one of the five; the
// bridge's root is never worse than its own id.
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include "fuzz.h"

#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/switchdev.h>

namespace {

struct net_device *br_dev, *port_dev;
const u8 group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
const u8 peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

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
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

struct net_bridge *br() { return (struct net_bridge *)netdev_priv(br_dev); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	proc_test_boot();
	device_model_init();
	krtnl_boot();
	if (br_fdb_cache_init())
		abort();
	port_dev = alloc_netdev(0, "fzp0", NAME_USER, port_setup);
	const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x05};
	if (!port_dev)
		abort();
	dev_addr_set(port_dev, mac);
	if (register_netdev(port_dev))
		abort();
	rtnl_lock();
	if (br_bridge_add(&init_net, "fzbr0"))
		abort();
	br_dev = __dev_get_by_name(&init_net, "fzbr0");
	if (!br_dev || dev_open(port_dev, nullptr) || br_port_add(br(), port_dev, nullptr) ||
	    br_stp_set_mode(br(), 1, nullptr) || dev_open(br_dev, nullptr))
		abort();
	switchdev_deferred_process();
	rtnl_unlock();
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 ctl = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 1500)
		return 0;
	struct net_bridge_port *p = br_port_get_rtnl(port_dev);
	{
		fuzz::NoLeaks no_leaks;
		if (ctl & 2)
			p->flags |= BR_BPDU_GUARD;
		else
			p->flags &= ~BR_BPDU_GUARD;
		struct sk_buff *skb = alloc_skb((unsigned int)len + ETH_HDR_LEN + 32, GFP_KERNEL);
		skb_reserve(skb, 16);
		u8 *h = (u8 *)skb_put(skb, ETH_HDR_LEN);
		memcpy(h, group, 6);
		if (ctl & 1)
			h[5] = 0x01;
		memcpy(h + 6, peer, 6);
		h[12] = (u8)((len + 3) >> 8);
		h[13] = (u8)(len + 3);
		if (len)
			memcpy(skb_put(skb, (unsigned int)len), rest, len);
		skb->dev = port_dev;
		skb_reset_mac_header(skb);
		skb_pull(skb, ETH_HDR_LEN);
		local_bh_disable();
		rcu_read_lock();
		br_bpdu_rcv(nullptr, skb, port_dev);
		rcu_read_unlock();
		local_bh_enable();
		if (ctl & 0xc)
			ktest_tick((ctl >> 2) & 3);
		fuzz_check(p->state <= BR_STATE_BLOCKING, "state %u", p->state);
		fuzz_check(memcmp(&br()->designated_root, &br()->bridge_id, 8) <= 0);
		rtnl_lock();
		// A guarded port that took a BPDU comes back for the next input.
		if (p->state == BR_STATE_DISABLED) {
			spin_lock_bh(&br()->lock);
			br_stp_port_up(p);
			spin_unlock_bh(&br()->lock);
		}
		switchdev_deferred_process();
		rtnl_unlock();
		rcu_test_end_grace_period();
	}
	return 0;
}
