// Frames handed to bridge ports as the receive core hands them, and the
// counts that tell where they went: frames each fixture device was given
// to send (and how many of those were clones), and the bridge device's
// receive counter for frames delivered to the host.
#pragma once

#include <map>

#include "br_env.h"
#include <zelvo/netdev_stats.h>

struct br_tx_count {
	unsigned int sent = 0;
	unsigned int cloned = 0;
};
inline std::map<const struct net_device *, br_tx_count> &br_tx_counts()
{
	static std::map<const struct net_device *, br_tx_count> m;
	return m;
}

inline netdev_tx_t br_counting_xmit(struct sk_buff *skb, struct net_device *dev)
{
	br_tx_count &c = br_tx_counts()[dev];
	c.sent++;
	if (skb_cloned(skb))
		c.cloned++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops br_counting_ops = {
	.ndo_start_xmit = br_counting_xmit,
	.ndo_set_rx_mode = br_eth_rx_mode,
	.ndo_set_rx_headroom = br_eth_set_rx_headroom,
};

class br_frames : public br_test {
protected:
	struct net_device *br = nullptr;
	std::vector<struct net_device *> ports;

	void TearDown() override
	{
		br_tx_counts().clear();
		br_test::TearDown();
	}
	// A running bridge over n running ports e0.. (addresses 1..n), all forwarding.
	void make(unsigned int n)
	{
		br = bridge("br0");
		for (unsigned int i = 0; i < n; i++) {
			std::string name = "e" + std::to_string(i);
			struct net_device *d = eth(name.c_str(), i + 1);
			d->device_ops = &br_counting_ops;
			ASSERT_EQ(attach(br, d), 0);
			ports.push_back(d);
		}
		set_up(br, true);
		for (auto *d : ports)
			ASSERT_EQ(port_of(d)->state, BR_STATE_FORWARDING);
	}
	struct net_bridge *b() { return br_of(br); }
	static unsigned int sent(const struct net_device *d) { return br_tx_counts()[d].sent; }
	static unsigned int cloned(const struct net_device *d) { return br_tx_counts()[d].cloned; }
	unsigned int sent_total()
	{
		unsigned int n = 0;
		for (auto *d : ports)
			n += sent(d);
		return n;
	}
	u64 host_rx()
	{
		struct rtnl_link_stats64 st = {};
		br->device_ops->ndo_get_stats64(br, &st);
		return st.rx_packets;
	}
	// An Ethernet frame of len bytes as received on dev: data past the header.
	static struct sk_buff *frame(struct net_device *dev, const std::vector<u8> &dst, const std::vector<u8> &src,
				     u16 proto = 0x88b5, unsigned int len = 60)
	{
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *p = (u8 *)skb_put(skb, len);
		memset(p, 0x5a, len);
		memcpy(p, dst.data(), 6);
		memcpy(p + 6, src.data(), 6);
		p[12] = (u8)(proto >> 8);
		p[13] = (u8)proto;
		skb->protocol = eth_type_trans(skb, dev);
		return skb;
	}
	// Runs the port's receive handler; a passed frame is counted and freed.
	int rx(struct sk_buff *skb, unsigned int *passed = nullptr)
	{
		rcu_read_lock();
		int r = skb->dev->rx_handler(&skb);
		rcu_read_unlock();
		if (r == RX_HANDLER_PASS) {
			if (passed)
				++*passed;
			kfree_skb(skb);
		}
		return r;
	}
	struct net_bridge_fdb_entry *fdb(const std::vector<u8> &addr) { return br_fdb_lookup(b(), addr.data(), 0); }
};

inline const std::vector<u8> br_bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline std::vector<u8> br_link_local(u8 x) { return {0x01, 0x80, 0xc2, 0x00, 0x00, x}; }
