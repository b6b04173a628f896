/*
 * IPv6 route messages for host tests: a listener on the IPv6 route group
 * and a builder of route requests handed to the handlers as if they came
 * from the kernel's own routing socket. Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "support/kroute6.h"
#include "support/knetlink.h"
#include <uapi/rtnetlink.h>
#include <net/netlink.h>

/* What the group saw: one entry per message, type and raw bytes. */
struct kroute6_listener {
	struct socket *s = nullptr;

	void open()
	{
		s = nl_open(NETLINK_ROUTE_PROTO);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 1u << (RTNLGRP_IPV6_ROUTE - 1)), 0);
	}
	void close()
	{
		if (s)
			sock_release(s);
		s = nullptr;
	}
	std::vector<std::string> take()
	{
		std::vector<std::string> out;
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s))
			for (auto &m : nl_split(r.data))
				out.push_back(m);
		return out;
	}
};

inline u16 kroute6_type(const std::string &m) { return nl_hdr(m).nlmsg_type; }
inline const struct rtmsg &kroute6_rtm(const std::string &m) { return *(const struct rtmsg *)(m.data() + 16); }
inline std::multimap<int, std::string> kroute6_attrs(const std::string &m) { return krtnl_attrs(m, 16 + 12); }
/* The number of next-hop records in a message's RTA_MULTIPATH (0 without one). */
inline int kroute6_members(const std::string &m)
{
	auto at = kroute6_attrs(m);
	auto it = at.find(RTA_MULTIPATH);
	if (it == at.end())
		return 0;
	int n = 0;
	for (size_t off = 0; off + 8 <= it->second.size(); n++) {
		u16 len;
		memcpy(&len, it->second.data() + off, 2);
		if (len < 8)
			break;
		off += RTNH_ALIGN(len);
	}
	return n;
}

/* A route request: header fields, then attributes. */
struct kroute6_msg {
	std::string buf;
	explicit kroute6_msg(u8 dst_len = 32, u8 type = RTN_UNICAST, u8 tos = 0, u8 table = RT_TABLE_MAIN)
	{
		buf.resize(NLMSG_HDRLEN + sizeof(struct rtmsg));
		auto *rtm = (struct rtmsg *)(buf.data() + NLMSG_HDRLEN);
		rtm->rtm_family = AF_INET6;
		rtm->rtm_dst_len = dst_len;
		rtm->rtm_tos = tos;
		rtm->rtm_type = type;
		rtm->rtm_table = table;
		rtm->rtm_protocol = RTPROT_STATIC;
	}
	struct rtmsg *rtm() { return (struct rtmsg *)(buf.data() + NLMSG_HDRLEN); }
	kroute6_msg &attr(u16 type, const void *data, size_t len)
	{
		size_t at = buf.size();
		buf.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
		auto *nla = (struct nlattr *)(buf.data() + at);
		nla->nla_type = type;
		nla->nla_len = (u16)(NLA_HDRLEN + len);
		memcpy(buf.data() + at + NLA_HDRLEN, data, len);
		return *this;
	}
	kroute6_msg &addr(u16 type, const char *a)
	{
		struct in6_addr x = kfib6_addr(a);
		return attr(type, &x, 16);
	}
	kroute6_msg &u32a(u16 type, u32 v) { return attr(type, &v, 4); }
	kroute6_msg &u8a(u16 type, u8 v) { return attr(type, &v, 1); }
	struct nlmsghdr *nlh(u16 type, u16 flags = NLM_F_IS_REQUEST | NLM_F_CREATE)
	{
		auto *h = (struct nlmsghdr *)buf.data();
		h->nlmsg_len = (u32)buf.size();
		h->nlmsg_type = type;
		h->nlmsg_flags = flags;
		h->nlmsg_seq = 5;
		return h;
	}
};

/* One next-hop record of RTA_MULTIPATH: device, weight, gateway. */
inline std::string kroute6_nexthop(struct net_device *dev, const char *gw, u8 hops = 0, const std::string &more = "")
{
	std::string r(8, '\0');
	struct in6_addr g = kfib6_addr(gw);
	std::string a(4, '\0');
	u16 alen = 4 + 16, atype = RTA_GATEWAY;
	memcpy(&a[0], &alen, 2);
	memcpy(&a[2], &atype, 2);
	a.append((const char *)&g, 16);
	r += a + more;
	struct rtnexthop nh = {};
	nh.rtnh_len = (u16)r.size();
	nh.rtnh_hops = hops;
	nh.rtnh_ifindex = dev ? dev->ifindex : 0;
	memcpy(&r[0], &nh, 8);
	r.resize(RTNH_ALIGN(r.size()), '\0');
	return r;
}
