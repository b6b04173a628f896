/*
 * IPv6 output and neighbour discovery for host tests: the address code's
 * fixture (kaddrconf.h) with Ethernet devices whose transmit keeps every
 * frame's bytes, frames built as they arrive from a link (ICMPv6 with its
 * checksum, hop limit 255 unless told otherwise), and address parsing and
 * printing helpers. Include after the system headers.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/kaddrconf.h"
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/ipv6.h>
#include <zelvo/etherdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/skbuff.h>

using nd_frame = std::vector<u8>;

/* Frames sent per device, in order. */
inline std::map<const struct net_device *, std::vector<nd_frame>> &kndisc_sent()
{
	static std::map<const struct net_device *, std::vector<nd_frame>> sent;
	return sent;
}

inline netdev_tx_t kndisc_xmit(struct sk_buff *skb, struct net_device *dev)
{
	nd_frame f(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, f.data(), (int)skb->len), 0);
	kndisc_sent()[dev].push_back(f);
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops kndisc_dev_ops = {.ndo_start_xmit = kndisc_xmit};

inline void kndisc_eth_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &kndisc_dev_ops;
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
	dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
}

struct kndisc_env : kaddrconf_env {
	void TearDown() override
	{
		kaddrconf_env::TearDown();
		kndisc_sent().clear();
	}

	/* An open Ethernet device 02:00:00:00:00:<last> that keeps its frames; type and address length may change. */
	struct net_device *eth(const char *name, u8 last, unsigned short type = 1, unsigned char addr_len = 6)
	{
		rtnl_unlock();
		struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, kndisc_eth_setup, 1, 1);
		EXPECT_TRUE(dev);
		dev->type = type;
		dev->addr_len = addr_len;
		u8 m[MAX_ADDR_LEN] = {0x02, 0, 0, 0, 0, last};
		if (addr_len > 6)
			for (unsigned int i = 6; i < addr_len; i++)
				m[i] = (u8)(0x10 + i);
		if (addr_len)
			dev_addr_mod(dev, 0, m, addr_len);
		EXPECT_EQ(register_netdev(dev), 0);
		rtnl_lock();
		devs.push_back(dev);
		open(dev);
		kndisc_sent()[dev].clear();
		return dev;
	}
	static std::vector<nd_frame> &frames(const struct net_device *dev) { return kndisc_sent()[dev]; }

	/*
	 * An IPv6 packet as reception hands it to ND: the network header at the
	 * fixed header, data and transport header at the ICMPv6 message, whose
	 * checksum is filled in. The link header is a 14-byte Ethernet one from src_mac.
	 */
	struct sk_buff *icmp6_in(struct net_device *dev, const char *saddr, const char *daddr,
				 const std::vector<u8> &msg, u8 hop_limit = 255, u8 src_mac_last = 0x99)
	{
		unsigned int len = 14 + 40 + (unsigned int)msg.size();
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		EXPECT_TRUE(skb);
		skb_reserve(skb, 34);
		u8 *p = (u8 *)skb_put(skb, len);
		memset(p, 0, 14);
		p[6] = 0x02;
		p[11] = src_mac_last;
		p[12] = 0x86;
		p[13] = 0xdd;
		skb_reset_mac_header(skb);
		skb_pull(skb, 14);
		skb_reset_network_header(skb);
		auto *h = (struct ipv6_header *)skb->data;
		memset(h, 0, 40);
		h->vtc_flow = htonl(0x60000000);
		h->payload_len = htons((u16)msg.size());
		h->nexthdr = NEXTHDR_ICMP;
		h->hop_limit = hop_limit;
		h->saddr = a6(saddr);
		h->daddr = a6(daddr);
		u8 *m = p + 54;
		memcpy(m, msg.data(), msg.size());
		m[2] = m[3] = 0;
		__sum16 c = csum_ipv6_magic(&h->saddr, &h->daddr, (u32)msg.size(), NEXTHDR_ICMP,
					    __csum_partial(m, (int)msg.size(), 0));
		memcpy(m + 2, &c, 2);
		skb_pull(skb, 40);
		skb_reset_transport_header(skb);
		skb->dev = dev;
		skb->protocol = htons(0x86DD);
		memset(skb->cb, 0, sizeof(skb->cb));
		return skb;
	}
};

/* Message builders: fixed parts in wire order. */
inline std::vector<u8> nd_addr_bytes(const struct in6_addr &a) { return std::vector<u8>(a.s6_addr, a.s6_addr + 16); }
inline void nd_append(std::vector<u8> &v, const std::vector<u8> &more) { v.insert(v.end(), more.begin(), more.end()); }
/* A link-layer address option (type 1 or 2) for a six-byte address ending in last. */
inline std::vector<u8> nd_lladdr_opt(u8 type, u8 last) { return {type, 1, 0x02, 0, 0, 0, 0, last}; }
