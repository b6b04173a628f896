/*
 * Routing netlink for the tests: netlink booted with the routing socket
 * of every namespace, and plain registered devices (Ethernet-like: a
 * six-byte address, MTU 1500) to describe. Include after the system
 * headers.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/knetlink.h"
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>

/*
 * For teardowns and the helpers they call: a test that stopped at a failed
 * assertion inside a locked section left the routing-netlink lock held,
 * and taking it again would wait for ever. Nothing else runs while a test
 * tears down, so a lock still held after a failure is the test's: it is
 * given back.
 */
inline void krtnl_release_after_failure()
{
	if (::testing::Test::HasFailure() && rtnl_is_locked())
		rtnl_unlock();
}

inline void krtnl_boot()
{
	static bool done;
	knetlink_boot();
	if (done)
		return;
	done = true;
	ASSERT_EQ(rtnetlink_init(), 0);
	ASSERT_TRUE(init_net.rtnl_sock);
}

// The fixture device's wire: whatever the stack sends out (an ICMP error, a
// neighbour probe) is dropped there.
inline netdev_tx_t krtnl_dev_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops krtnl_dev_ops = {.ndo_start_xmit = krtnl_dev_xmit};

inline void krtnl_dev_setup(struct net_device *dev)
{
	dev->device_ops = &krtnl_dev_ops;
	dev->type = 1;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->tx_queue_len = 1000;
}

/* Allocated and registered under a name or "%d" pattern; null on failure. */
inline struct net_device *krtnl_dev_create(const char *name)
{
	struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, krtnl_dev_setup, 1, 1);
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
	}
	return dev;
}

inline void krtnl_dev_destroy(struct net_device *dev)
{
	krtnl_release_after_failure();
	unregister_netdev(dev);
	free_netdev(dev);
}

/* ---- Reading routing-netlink answers ---- */

/* The attributes from byte start of a message: type to payloads, in order. */
inline std::multimap<int, std::string> krtnl_attrs(const std::string &m, size_t start)
{
	std::multimap<int, std::string> out;
	for (size_t off = start; off + 4 <= m.size();) {
		struct nlattr h;
		memcpy(&h, m.data() + off, 4);
		if (h.nla_len < 4 || off + h.nla_len > m.size())
			break;
		out.emplace(h.nla_type & NLA_TYPE_MASK, m.substr(off + 4, h.nla_len - 4));
		off += NLA_ALIGN(h.nla_len);
	}
	return out;
}

/*
 * A route or rule request body (a 12-byte header, then attributes) whose
 * table numbers past a byte's range fold onto 16 of them: a table a
 * request names is made and stays as long as its namespace, so that a
 * fuzzer trying number after number would make table after table. The
 * headers' own table field is a byte already; the attribute is type 15
 * in both families of requests.
 */
inline void krtnl_fold_tables(std::string &body)
{
	constexpr u16 table_attr = 15;
	for (size_t off = 12; off + 4 <= body.size();) {
		struct nlattr h;
		memcpy(&h, body.data() + off, 4);
		if (h.nla_len < 4 || off + h.nla_len > body.size())
			break;
		if ((h.nla_type & NLA_TYPE_MASK) == table_attr && h.nla_len >= 8) {
			u32 table;
			memcpy(&table, body.data() + off + 4, 4);
			if (table > 255)
				table = 256 + table % 16;
			memcpy(&body[off + 4], &table, 4);
		}
		off += NLA_ALIGN(h.nla_len);
	}
}

inline u32 krtnl_u32(const std::string &p)
{
	u32 v = 0;
	memcpy(&v, p.data(), std::min<size_t>(4, p.size()));
	return v;
}

/* A request's outcome: the acknowledgement's (or a dump end's) error and text, and the messages before it. */
struct krtnl_answer {
	int err = 1;
	std::string text;
	std::vector<std::string> msgs;
};

inline krtnl_answer krtnl_read_answer(struct socket *s)
{
	krtnl_answer a;
	for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s)) {
		for (auto &m : nl_split(r.data)) {
			struct nlmsghdr h = nl_hdr(m);
			if (h.nlmsg_type != NLMSG_TYPE_ERROR && h.nlmsg_type != NLMSG_TYPE_DONE) {
				a.msgs.push_back(m);
				continue;
			}
			a.err = nl_s32(m, 16);
			size_t start = h.nlmsg_type == NLMSG_TYPE_DONE
					       ? 20
					       : 20 + ((h.nlmsg_flags & NLM_F_ACK_CAPPED) ? 16
											  : NLMSG_ALIGN(nl_hdr(m.substr(20)).nlmsg_len));
			auto at = krtnl_attrs(m, start);
			auto it = at.find(NLERR_ATTR_MSG);
			if (it != at.end())
				a.text = it->second.c_str();
			return a;
		}
	}
	ADD_FAILURE() << "no acknowledgement";
	return a;
}
