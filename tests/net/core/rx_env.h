// Packet-path tests: registered test devices ("tst%d"), frames for them,
// and handlers that record what they were given.
#pragma once
#include <list>
#include <string>
#include <vector>

#include "stack_env.h"
#include "skb_env.h"
#include <zelvo/etherdevice.h>
#include <zelvo/netdev_stats.h>

struct rx_seen {
	std::string who;
	struct sk_buff *skb;
	struct net_device *dev;
	struct net_device *orig_dev;
	unsigned int users;
	int pkt_type;
	bool tagged;
	int iif;
};
inline std::vector<rx_seen> rx_log;

// Records the delivery and drops the reference it was given.
inline int rx_record(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	rx_log.push_back({(const char *)pt->owner_net, skb, dev, orig, refcount_read(&skb->users), skb->pkt_type,
			  skb->vlan_all != 0, skb->skb_iif});
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// A handler named by who (kept in owner_net, which only packet sockets use).
inline struct packet_type rx_handler_of(const char *who, u16 type, struct net_device *dev = nullptr)
{
	struct packet_type pt = {};
	pt.type = cpu_to_be16(type);
	pt.dev = dev;
	pt.handler = rx_record;
	pt.owner_net = (struct net_namespace *)who;
	return pt;
}

inline void rx_test_setup(struct net_device *dev) { ether_setup(dev); }
// A device that sends without a queueing discipline, as virtual devices do.
inline void rx_test_queueless_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->priv_flags |= PRIV_NO_QUEUE;
}

class rx_test : public stack_test {
protected:
	static void SetUpTestSuite() { skb_test_boot(); }
	void SetUp() override
	{
		stack_test::SetUp();
		rx_log.clear();
	}
	void TearDown() override
	{
		for (auto *pt : added)
			dev_remove_pack(pt);
		added.clear();
		stack_test::TearDown();
	}
	struct net_device *tst(bool up = true, const struct net_device_ops *ops = nullptr, unsigned int txqs = 1,
			       void (*setup)(struct net_device *) = rx_test_setup)
	{
		struct net_device *dev = alloc_netdev_mqs(0, "tst%d", NAME_ENUM, setup, txqs, 1);
		EXPECT_NE(dev, nullptr);
		dev->device_ops = ops;
		EXPECT_EQ(register_netdev(dev), 0);
		const u8 addr[6] = {0x02, 0, 0, 0, 0, (u8)(0x10 + dev->ifindex)};
		rtnl_lock();
		dev_addr_set(dev, addr);
		if (up)
			EXPECT_EQ(dev_open(dev, nullptr), 0);
		rtnl_unlock();
		devs.push_back(dev);
		return dev;
	}
	// Records live as long as the test: they are unregistered after it.
	struct packet_type &keep(const struct packet_type &pt) { return kept.emplace_back(pt); }
	void add_pack(struct packet_type *pt)
	{
		dev_add_pack(pt);
		added.push_back(pt);
	}
	// A received frame for dev of the given type, through eth_type_trans.
	static struct sk_buff *rx_frame(struct net_device *dev, u16 type, unsigned int payload = 46)
	{
		struct sk_buff *skb = alloc_skb(payload + 14 + 32, GFP_KERNEL);
		skb_reserve(skb, 16);
		u8 *p = (u8 *)skb_put(skb, 14);
		memcpy(p, dev->dev_addr, 6);
		const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
		memcpy(p + 6, src, 6);
		p[12] = (u8)(type >> 8);
		p[13] = (u8)type;
		memset(skb_put(skb, payload), 0x5a, payload);
		skb->protocol = eth_type_trans(skb, dev);
		return skb;
	}
	static u64 rx_dropped(struct net_device *dev)
	{
		struct rtnl_link_stats64 s = {};
		dev_get_stats(dev, &s);
		return s.rx_dropped;
	}
	static u64 rx_nohandler(struct net_device *dev)
	{
		struct rtnl_link_stats64 s = {};
		dev_get_stats(dev, &s);
		return s.rx_nohandler;
	}
	std::vector<struct packet_type *> added;
	std::list<struct packet_type> kept;
};
