/*
 * IPv6 multicast routing tests: the IPv6 datagram environment with a third
 * test device ("dga" 2001:db8:1::1, "dgb" 2001:db8:2::1, "dgc"
 * 2001:db8:3::1), a test daemon on a raw ICMPv6 socket made through the
 * family, the daemon's options given as kernel memory, multicast packets
 * built byte by byte and handed to multicast routing, and the upcalls read
 * from the daemon socket's receive queue. The test body runs without the
 * routing-netlink lock. Include after the system headers; the test file
 * records what ip6_output is handed in ip6t::sent (its link-time wrap).
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/ipv6/ip6_dgram_env.h"
#include <zelvo/mroute6.h>
#include <zelvo/net.h>
#include <zelvo/ukptr.h>
#include <net/sock.h>
#include <arch/uaccess.h>

namespace ip6mrt {

using namespace ip6t;

/* One upcall as the daemon reads it: type, interface, and the whole buffer. */
struct upcall {
	int type;
	int slot;
	std::string bytes;
};

struct ip6mr_env : dgram_env {
	struct net_device *c = nullptr;
	struct socket *ctl = nullptr;
	std::vector<struct socket *> socks;

	void SetUp() override
	{
		dgram_env::SetUp();
		host_user_reset();
		c = add_dev("dgc");
		ASSERT_EQ(add(c, "2001:db8:3::1", 64, IFA_F_NODAD), 0);
		rtnl_unlock();
		ctl = raw6();
		ASSERT_TRUE(ctl);
		sent.clear();
	}

	void TearDown() override
	{
		// Closing a raw socket detaches it from its table (the raw socket code calls the same).
		for (struct socket *s : socks)
			ip6mr_sk_done(s->sk);
		rtnl_lock();
		for (u32 id : {(u32)IP6MR_TABLE_DEFAULT, 5u}) {
			struct mr_table *mrt = table(id);
			if (!mrt)
				continue;
			ip6mr_flush(mrt, 0xF);
			mrt->do_assert = mrt->do_pim = mrt->do_wrvifwhole = false;
		}
		rtnl_unlock();
		for (struct socket *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
		rtnl_lock();
		dgram_env::TearDown();
	}

	struct socket *raw6(int protocol = 58)
	{
		struct socket *s = nullptr;
		if (__sock_create(&init_net, AF_INET6, SOCK_RAW, protocol, &s, 1))
			return nullptr;
		socks.push_back(s);
		return s;
	}

	static struct mr_table *table(u32 id = IP6MR_TABLE_DEFAULT) { return ip6mr_find_table(&init_net, id); }

	static int opt(struct socket *s, int name, const void *val, unsigned int len)
	{
		return ip6_mroute_setsockopt(s->sk, name, ukptr_kernel((void *)val), len);
	}
	static int opt_int(struct socket *s, int name, int v) { return opt(s, name, &v, sizeof(v)); }
	/* The value getsockopt copies out for a caller's length: the length written back, and the bytes. */
	static int getopt(struct socket *s, int name, int *len, std::string *bytes)
	{
		allow_user_access();
		memcpy((char *)HOST_USER_START + 64, len, 4);
		memset((void *)HOST_USER_START, 0xAA, 8);
		prevent_user_access();
		int err = ip6_mroute_getsockopt(s->sk, name, (char __user *)HOST_USER_START,
						(int __user *)((char *)HOST_USER_START + 64));
		allow_user_access();
		memcpy(len, (char *)HOST_USER_START + 64, 4);
		*bytes = std::string((const char *)HOST_USER_START, 8);
		prevent_user_access();
		return err;
	}

	static int add_if(struct socket *s, u16 slot, struct net_device *dev, u8 flags = 0, u8 threshold = 1)
	{
		struct ip6_mr_if_request r = {};
		r.slot = slot;
		r.flags = flags;
		r.threshold = threshold;
		r.ifindex = dev ? (u16)dev->ifindex : 0;
		return opt(s, IP6_MR_OPT_ADD_IF, &r, sizeof(r));
	}
	static int del_if(struct socket *s, u16 slot) { return opt(s, IP6_MR_OPT_DEL_IF, &slot, sizeof(slot)); }

	static struct ip6_mr_route_request route_req(const char *origin, const char *group, u16 parent,
						     std::vector<unsigned int> oifs)
	{
		struct ip6_mr_route_request r = {};
		r.origin.sin6_family = AF_INET6;
		r.origin.sin6_addr = kfib6_addr(origin);
		r.group.sin6_family = AF_INET6;
		r.group.sin6_addr = kfib6_addr(group);
		r.parent = parent;
		for (unsigned int n : oifs)
			ip6_mr_ifset_add(&r, n);
		return r;
	}
	static int route(struct socket *s, const char *origin, const char *group, u16 parent,
			 std::vector<unsigned int> oifs, int name = IP6_MR_OPT_ADD_ROUTE)
	{
		struct ip6_mr_route_request r = route_req(origin, group, parent, oifs);
		return opt(s, name, &r, sizeof(r));
	}

	/* The daemon on slots 0, 1, 2 = dga, dgb, dgc. */
	void daemon_three_ifs()
	{
		ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_INIT, 1), 0);
		ASSERT_EQ(add_if(ctl, 0, a), 0);
		ASSERT_EQ(add_if(ctl, 1, b), 0);
		ASSERT_EQ(add_if(ctl, 2, c), 0);
	}

	/* A multicast packet as the receive path hands it over: data at the IPv6 header. */
	struct sk_buff *mc_skb(struct net_device *dev, const char *src, const char *group, u8 hops, u8 tag = 0,
			       size_t len = 8)
	{
		std::string payload(len, (char)tag);
		struct sk_buff *skb = rx(packet(src, group, 253, payload, hops), dev, 0, PKT_TYPE_MULTICAST);
		return skb;
	}
	int mc_in(struct net_device *dev, const char *src, const char *group, u8 hops, u8 tag = 0)
	{
		rcu_read_lock();
		int err = ip6mr_input(mc_skb(dev, src, group, hops, tag));
		rcu_read_unlock();
		return err;
	}

	/* Where forwarded packets went, in order: device name, hop limit, first payload byte. */
	static std::vector<std::string> out()
	{
		std::vector<std::string> r;
		for (auto &f : sent) {
			struct net_device *d = __dev_get_by_index(&init_net, f.ifindex);
			r.push_back(std::string(d ? d->name : "?") + "/" + std::to_string((u8)f.bytes[7]) + "/" +
				    std::to_string(f.bytes.size() > 40 ? (u8)f.bytes[40] : -1));
		}
		sent.clear();
		return r;
	}

	/* The upcalls queued on a daemon socket. */
	static std::vector<upcall> upcalls(struct socket *s)
	{
		std::vector<upcall> r;
		struct sk_buff *skb;
		while ((skb = skb_dequeue(&s->sk->sk_receive_queue))) {
			std::string b(skb->len, '\0');
			EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), (int)skb->len), 0);
			kfree_skb(skb);
			// Types 1 and 2 follow a copy of the packet's header; 3 and 4 lead the buffer.
			size_t at = b.size() >= 80 && (u8)b[0] >> 4 == 6 ? 40 : 0;
			upcall u = {(u8)b[at + 1], (int)*(const u16 *)(b.data() + at + 2), b};
			r.push_back(u);
		}
		return r;
	}
	static std::vector<std::pair<int, int>> kinds(const std::vector<upcall> &u)
	{
		std::vector<std::pair<int, int>> r;
		for (auto &x : u)
			r.push_back({x.type, x.slot});
		return r;
	}
};

} // namespace ip6mrt
