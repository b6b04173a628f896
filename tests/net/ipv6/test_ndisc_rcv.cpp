// Neighbour discovery reception and the IPv6 neighbour table: each
// message's drop reasons, what solicitations, advertisements and router
// advertisements teach the neighbour cache, the routes and the device,
// the table's hash and constructor, proxy entries, carrier loss and the
// deprecated settings' warning.
#include <set>

#include "ktest.h"
#include "support/kndisc.h"
#include "support/klog.h"
#include "support/knetlink.h"
#include <arch/uaccess.h>
#include <zelvo/net.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/if_inet6.h>
#include <net/drop_reasons.h>
#include <zelvo/sysctl.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>

// Duplicate address detection is not built: the failures reported are counted here.
static std::vector<struct inet6_ifaddr *> dad_failures;
extern "C" void __real__Z20addrconf_dad_failureP7sk_buffP12inet6_ifaddr(struct sk_buff *, struct inet6_ifaddr *);
extern "C" void __wrap__Z20addrconf_dad_failureP7sk_buffP12inet6_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifp)
{
	dad_failures.push_back(ifp);
	__real__Z20addrconf_dad_failureP7sk_buffP12inet6_ifaddr(skb, ifp);
}

namespace {

struct ndisc_rcv_env : kndisc_env {
	struct net_device *dev = nullptr;

	void SetUp() override
	{
		kndisc_env::SetUp();
		dad_failures.clear();
		dev = eth("nd0", 0x11);
		ASSERT_EQ(add(dev, "fe80::1", 64, IFA_F_NODAD), 0);
		ASSERT_EQ(add(dev, "2001:db8::1", 64, IFA_F_NODAD), 0);
		frames(dev).clear();
	}
	struct inet6_dev *idev() const { return __in6_dev_get(dev); }

	static std::vector<u8> ns_msg(const char *target, std::vector<u8> opts = {}, u8 code = 0)
	{
		std::vector<u8> m = {NDISC_NEIGHBOUR_SOLICITATION, code, 0, 0, 0, 0, 0, 0};
		nd_append(m, nd_addr_bytes(a6(target)));
		nd_append(m, opts);
		return m;
	}
	static std::vector<u8> na_msg(const char *target, u8 flags, std::vector<u8> opts = {})
	{
		std::vector<u8> m = {NDISC_NEIGHBOUR_ADVERTISEMENT, 0, 0, 0, flags, 0, 0, 0};
		nd_append(m, nd_addr_bytes(a6(target)));
		nd_append(m, opts);
		return m;
	}
	static std::vector<u8> ra_msg(u16 lifetime, u32 reachable_ms, u32 retrans_ms, std::vector<u8> opts = {})
	{
		std::vector<u8> m = {NDISC_ROUTER_ADVERTISEMENT, 0, 0, 0, 64, 0, (u8)(lifetime >> 8), (u8)lifetime,
				     (u8)(reachable_ms >> 24), (u8)(reachable_ms >> 16), (u8)(reachable_ms >> 8), (u8)reachable_ms,
				     (u8)(retrans_ms >> 24), (u8)(retrans_ms >> 16), (u8)(retrans_ms >> 8), (u8)retrans_ms};
		nd_append(m, opts);
		return m;
	}
	enum skb_drop_reason rcv(struct sk_buff *skb)
	{
		rcu_read_lock();
		enum skb_drop_reason r = ndisc_rcv(skb);
		rcu_read_unlock();
		kfree_skb_reason(skb, r);
		return r;
	}
	enum skb_drop_reason rcv(const char *saddr, const char *daddr, const std::vector<u8> &msg, u8 hop = 255)
	{
		return rcv(icmp6_in(dev, saddr, daddr, msg, hop));
	}
	struct neighbour *entry(const char *addr)
	{
		struct in6_addr a = a6(addr);
		return neigh_lookup(&nd_tbl, &a, dev);
	}
	/* Empties the device's part of the table. */
	void forget(const char *) { neigh_ifdown(&nd_tbl, dev); }
	void TearDown() override
	{
		neigh_ifdown(&nd_tbl, dev);
		kndisc_env::TearDown();
	}
};

TEST_F(ndisc_rcv_env, malformed_and_foreign_messages_are_dropped_with_their_reasons)
{
	std::vector<u8> two_src = nd_lladdr_opt(1, 0x21);
	nd_append(two_src, nd_lladdr_opt(1, 0x22));
	std::vector<u8> seventeen = {ND_OPT_SOURCE_LL_ADDR, 2};
	seventeen.resize(17, 0);
	const struct {
		const char *what;
		std::vector<u8> msg;
		u8 hop;
		bool forwarding;
		enum skb_drop_reason reason;
	} cases[] = {
		{"hop limit 64", ns_msg("2001:db8::1"), 64, false, DROP_REASON_IPV6_NDISC_HOP_LIMIT},
		{"code 1", ns_msg("2001:db8::1", {}, 1), 255, false, DROP_REASON_IPV6_NDISC_BAD_CODE},
		{"17-byte option area", ns_msg("2001:db8::1", seventeen), 255, false, DROP_REASON_IPV6_NDISC_BAD_OPTIONS},
		{"foreign target, host", ns_msg("2001:db8::77", nd_lladdr_opt(1, 0x21)), 255, false,
		 DROP_REASON_IPV6_NDISC_NS_OTHERHOST},
		{"foreign target, router", ns_msg("2001:db8::77", nd_lladdr_opt(1, 0x21)), 255, true,
		 DROP_REASON_IPV6_NDISC_NS_OTHERHOST},
		{"multicast target", ns_msg("ff02::1"), 255, false, DROP_REASON_NOT_SPECIFIED},
		{"truncated", std::vector<u8>{NDISC_NEIGHBOUR_SOLICITATION, 0, 0, 0, 0, 0, 0, 0}, 255, false,
		 DROP_REASON_PKT_TOO_SMALL},
		{"unknown type", std::vector<u8>{200, 0, 0, 0}, 255, false, DROP_REASON_NOT_SPECIFIED},
		{"our target, two source options", ns_msg("2001:db8::1", two_src), 255, false, DROP_REASON_CONSUMED},
	};
	for (const auto &c : cases) {
		idev()->cnf.forwarding = c.forwarding;
		EXPECT_EQ(rcv("2001:db8::5", "2001:db8::1", c.msg, c.hop), c.reason) << c.what;
	}
	idev()->cnf.forwarding = 0;
	// The first source option taught the address; the answer went back solicited.
	struct neighbour *n = entry("2001:db8::5");
	ASSERT_TRUE(n);
	EXPECT_EQ(n->ha[5], 0x21);
	// Stale, or already on its way to a probe after the answer used it.
	EXPECT_TRUE(n->state & (NUD_STALE | NUD_DELAY)) << (int)n->state;
	neigh_release(n);
	ASSERT_FALSE(frames(dev).empty());
	const nd_frame &na = frames(dev).back();
	ASSERT_GE(na.size(), 54u + 24);
	EXPECT_EQ(na[54], NDISC_NEIGHBOUR_ADVERTISEMENT);
	EXPECT_EQ(na[58], 0x40); // solicited; a unicast probe gets no override
	EXPECT_EQ(nd_frame(na.begin(), na.begin() + 6), (nd_frame{0x02, 0, 0, 0, 0, 0x21}));
}

TEST_F(ndisc_rcv_env, duplicate_address_probes_tell_our_own_from_a_conflict)
{
	ASSERT_EQ(add(dev, "2001:db8::2", 64, IFA_F_NODAD), 0);
	struct inet6_ifaddr *ifp = find(dev, "2001:db8::2");
	ASSERT_TRUE(ifp);
	ifp->flags |= IFA_F_TENTATIVE;
	const u8 nb[6] = {9, 8, 7, 6, 5, 4};
	u64 nonce = 0;
	memcpy(&nonce, nb, 6);
	ifp->dad_nonce = nonce;
	std::vector<u8> own = {ND_OPT_NONCE, 1, 9, 8, 7, 6, 5, 4}, other = {ND_OPT_NONCE, 1, 1, 1, 1, 1, 1, 1};

	EXPECT_EQ(rcv("::", "ff02::1:ff00:2", ns_msg("2001:db8::2", own)), DROP_REASON_NOT_SPECIFIED);
	EXPECT_TRUE(dad_failures.empty());
	EXPECT_EQ(rcv("::", "ff02::1:ff00:2", ns_msg("2001:db8::2", other)), DROP_REASON_NOT_SPECIFIED);
	ASSERT_EQ(dad_failures.size(), 1u);
	EXPECT_EQ(dad_failures[0], ifp);
	// A probe to anything but the solicited-node group is ignored before the lookup.
	EXPECT_EQ(rcv("::", "ff02::1", ns_msg("2001:db8::2", other)), DROP_REASON_NOT_SPECIFIED);
	EXPECT_EQ(dad_failures.size(), 1u);
	ifp->flags &= ~IFA_F_TENTATIVE;
	// A probe for a settled address is answered to all nodes.
	frames(dev).clear();
	EXPECT_EQ(rcv("::", "ff02::1:ff00:2", ns_msg("2001:db8::2")), DROP_REASON_NOT_SPECIFIED);
	ASSERT_EQ(frames(dev).size(), 1u);
	EXPECT_EQ(frames(dev)[0][0], 0x33);
	EXPECT_EQ(frames(dev)[0][58], 0x20); // override, not solicited
}

TEST_F(ndisc_rcv_env, unsolicited_advertisements_and_untracked_neighbours)
{
	const struct {
		bool forwarding;
		int untracked;
		const char *saddr;
		bool created;
	} cases[] = {
		{false, 1, "2001:db8::5", false}, // a host never learns from them
		{true, 0, "2001:db8::5", false},
		{true, 1, "2001:db9::5", true},
		{true, 2, "2001:db8::5", true}, // the sender is in an own prefix
		{true, 2, "2001:db9::5", false},
	};
	for (const auto &c : cases) {
		idev()->cnf.forwarding = c.forwarding;
		idev()->cnf.accept_untracked_na = c.untracked;
		forget("2001:db8::42");
		enum skb_drop_reason r = rcv(c.saddr, "ff02::1", na_msg("2001:db8::42", 0x20, nd_lladdr_opt(2, 0x42)));
		struct neighbour *n = entry("2001:db8::42");
		EXPECT_EQ(n != nullptr, c.created) << c.forwarding << " " << c.untracked << " " << c.saddr;
		EXPECT_EQ(r, c.created ? DROP_REASON_CONSUMED : DROP_REASON_NOT_SPECIFIED);
		if (n) {
			EXPECT_EQ(n->state, NUD_STALE);
			EXPECT_EQ(n->ha[5], 0x42);
			neigh_release(n);
		}
	}
	idev()->cnf.forwarding = 0;
	idev()->cnf.accept_untracked_na = 0;
	forget("2001:db8::42");
	// Solicited to a group is not valid.
	EXPECT_EQ(rcv("2001:db8::5", "ff02::1", na_msg("2001:db8::42", 0x40)), DROP_REASON_NOT_SPECIFIED);
}

TEST_F(ndisc_rcv_env, an_advertisement_of_our_own_address_is_reported)
{
	KlogCapture log;
	EXPECT_EQ(rcv("fe80::99", "ff02::1", na_msg("2001:db8::1", 0x20, nd_lladdr_opt(2, 0x99))),
		  DROP_REASON_NOT_SPECIFIED);
	EXPECT_TRUE(log.contains("ICMPv6: NA: 02:00:00:00:00:99 advertised our address 2001:db8::1 on nd0!"))
		<< log.joined();
}

TEST_F(ndisc_rcv_env, fragmented_messages_are_refused_when_suppressed)
{
	KlogCapture log;
	struct sk_buff *skb = icmp6_in(dev, "fe80::99", "ff02::1", na_msg("2001:db8::42", 0x20));
	IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
	idev()->cnf.suppress_frag_ndisc = 1;
	EXPECT_EQ(rcv(skb), DROP_REASON_IPV6_NDISC_FRAG);
	EXPECT_TRUE(log.contains(
		"ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc."));
}

TEST_F(ndisc_rcv_env, router_advertisements_set_timers_routes_and_mtu)
{
	idev()->cnf.accept_ra = 1;
	idev()->cnf.accept_ra_defrtr = 1;
	idev()->cnf.accept_ra_mtu = 1;
	struct neigh_parms *p = idev()->nd_parms;
	ASSERT_TRUE(p);

	unsigned long before = jiffies;
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(1800, 5, 5, nd_lladdr_opt(1, 0x99))), DROP_REASON_CONSUMED);
	EXPECT_EQ(NEIGH_VAR(p, BASE_REACHABLE_TIME), 10);
	EXPECT_EQ(NEIGH_VAR(p, GC_STALE_TIME), 30);
	EXPECT_EQ(NEIGH_VAR(p, RETRANS_TIME), 1);
	struct in6_addr gw = a6("fe80::99");
	struct fib6_info *rt = rt6_get_dflt_router(net, &gw, dev);
	ASSERT_TRUE(rt);
	EXPECT_TRUE(rt->flags & RTF_EXPIRES);
	EXPECT_GE((long)(rt->expires - before), 180000);
	EXPECT_LE((long)(rt->expires - jiffies), 180000);
	fib6_info_release(rt);
	struct neighbour *n = entry("fe80::99");
	ASSERT_TRUE(n);
	EXPECT_TRUE(n->flags & NTF_ROUTER);
	EXPECT_EQ(n->ha[5], 0x99);
	neigh_release(n);

	// Lifetime 0: the router goes.
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0)), DROP_REASON_CONSUMED);
	EXPECT_EQ(rt6_get_dflt_router(net, &gw, dev), nullptr);

	// accept_ra_min_lft: a router lifetime below it makes no default router, one equal to it does.
	idev()->cnf.accept_ra_min_lft = 1800;
	for (u16 lft : {1799, 1800}) {
		EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(lft, 0, 0)), DROP_REASON_CONSUMED);
		struct fib6_info *dflt = rt6_get_dflt_router(net, &gw, dev);
		EXPECT_EQ(dflt != nullptr, lft == 1800) << lft;
		if (dflt)
			fib6_info_release(dflt);
	}
	idev()->cnf.accept_ra_min_lft = 0;
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0)), DROP_REASON_CONSUMED);
	ASSERT_EQ(rt6_get_dflt_router(net, &gw, dev), nullptr);

	// MTU options: below the minimum only the record's copy moves; 1400 on a 1500 device is taken.
	std::vector<u8> mtu1279 = {ND_OPT_MTU, 1, 0, 0, 0, 0, 0x04, 0xff}, mtu1400 = {ND_OPT_MTU, 1, 0, 0, 0, 0, 0x05, 0x78};
	int mtu_before = idev()->cnf.mtu;
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0, mtu1279)), DROP_REASON_CONSUMED);
	EXPECT_EQ(idev()->ra_mtu, 1279u);
	EXPECT_EQ(idev()->cnf.mtu, mtu_before);
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0, mtu1400)), DROP_REASON_CONSUMED);
	EXPECT_EQ(idev()->ra_mtu, 1400u);
	EXPECT_EQ(idev()->cnf.mtu, 1400);
	// The limits themselves: 1280 and the device's 1500 are taken, one byte past the device's is not.
	for (u32 mtu : {1280u, 1500u, 1501u}) {
		std::vector<u8> opt = {ND_OPT_MTU, 1, 0, 0, (u8)(mtu >> 24), (u8)(mtu >> 16), (u8)(mtu >> 8), (u8)mtu};
		const int was = idev()->cnf.mtu;
		EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0, opt)), DROP_REASON_CONSUMED);
		EXPECT_EQ(idev()->ra_mtu, mtu);
		EXPECT_EQ(idev()->cnf.mtu, mtu == 1501u ? was : (int)mtu) << mtu;
	}

	// Not from a link-local source, or too short: nothing happens.
	EXPECT_EQ(rcv("2001:db8::99", "ff02::1", ra_msg(1800, 0, 0)), DROP_REASON_NOT_SPECIFIED);
	std::vector<u8> short_ra = ra_msg(1800, 0, 0);
	short_ra.resize(12);
	EXPECT_EQ(rcv("fe80::99", "ff02::1", short_ra), DROP_REASON_PKT_TOO_SMALL);
	forget("fe80::99");
}

TEST_F(ndisc_rcv_env, user_options_reach_their_group_one_message_each)
{
	rtnl_unlock();
	host_user_reset();
	struct socket *mon = nl_open(0);
	ASSERT_TRUE(mon);
	ASSERT_EQ(nl_bind(mon, 0, 1u << (RTNLGRP_ND_USEROPT - 1)), 0);
	rtnl_lock();
	idev()->cnf.accept_ra = 1;
	std::vector<u8> opts = {ND_OPT_RDNSS, 3, 0, 0, 0, 0, 2, 0x58};
	nd_append(opts, nd_addr_bytes(a6("2001:db8::53")));
	nd_append(opts, {ND_OPT_DNSSL, 1, 0, 0, 0, 0, 0, 0});
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0, opts)), DROP_REASON_CONSUMED);
	std::vector<std::string> msgs;
	for (nl_received r = nl_recv(mon); r.ret > 0; r = nl_recv(mon))
		for (auto &m : nl_split(r.data))
			msgs.push_back(m);
	ASSERT_EQ(msgs.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		const std::string &m = msgs[i];
		EXPECT_EQ(nl_hdr(m).nlmsg_type, RTM_NEWNDUSEROPT);
		size_t optlen = i ? 8 : 24;
		ASSERT_EQ(m.size(), 16 + 16 + optlen + 4 + 16);
		struct nduseroptmsg um;
		memcpy(&um, m.data() + 16, sizeof(um));
		EXPECT_EQ(um.nduseropt_family, AF_INET6);
		EXPECT_EQ(um.nduseropt_opts_len, optlen);
		EXPECT_EQ(um.nduseropt_ifindex, dev->ifindex);
		EXPECT_EQ(um.nduseropt_icmp_type, NDISC_ROUTER_ADVERTISEMENT);
		EXPECT_EQ((u8)m[32], i ? ND_OPT_DNSSL : ND_OPT_RDNSS);
		// The source address attribute closes the message.
		EXPECT_EQ(std::string(m.end() - 16, m.end()), std::string((const char *)a6("fe80::99").s6_addr, 16));
	}
	rtnl_unlock();
	sock_release(mon);
	rtnl_lock();
	forget("fe80::99");
}

TEST_F(ndisc_rcv_env, prefix_options_go_to_address_configuration_in_order)
{
	idev()->cnf.accept_ra = 1;
	idev()->cnf.accept_ra_pinfo = 1;
	auto prefix = [](const char *pfx) {
		// On-link only (no autonomous flag): the prefix route alone follows.
		std::vector<u8> o = {ND_OPT_PREFIX_INFO, 4, 64, 0x80, 0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0};
		nd_append(o, nd_addr_bytes(a6(pfx)));
		return o;
	};
	std::vector<u8> opts = prefix("2001:db8:1::");
	nd_append(opts, prefix("2001:db8:2::"));
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0, opts)), DROP_REASON_CONSUMED);
	settle();
	EXPECT_TRUE(route("2001:db8:1::", 64, dev));
	EXPECT_TRUE(route("2001:db8:2::", 64, dev));
	// Not taken when the device does not accept prefix information.
	idev()->cnf.accept_ra_pinfo = 0;
	EXPECT_EQ(rcv("fe80::99", "ff02::1", ra_msg(0, 0, 0, prefix("2001:db8:3::"))), DROP_REASON_CONSUMED);
	settle();
	EXPECT_FALSE(route("2001:db8:3::", 64, dev));
	forget("fe80::99");
}

TEST_F(ndisc_rcv_env, table_hash_and_constructor_states)
{
	u32 key[4] = {htonl(0x20010db8), 0, 0, htonl(5)}, rnd[4] = {3, 5, 7, 11};
	u32 want = (key[0] ^ (u32)(unsigned long)dev) * 3 + key[1] * 5 + key[2] * 7 + key[3] * 11;
	EXPECT_EQ(ndisc_hash(key, dev, rnd), want);

	const struct {
		const char *addr;
		unsigned int flags;
		u8 state;
		u8 type;
	} cases[] = {
		{"ff02::1", 0, NUD_NOARP, RTN_MULTICAST},
		{"2001:db8::61", IFFLAG_NOARP, NUD_NOARP, RTN_UNICAST},
		{"2001:db8::62", IFFLAG_LOOPBACK, NUD_NOARP, RTN_LOCAL},
		{"2001:db8::63", IFFLAG_POINTOPOINT, NUD_NOARP, RTN_UNICAST},
		{"2001:db8::64", 0, NUD_NONE, RTN_UNICAST},
	};
	unsigned int saved = dev->flags;
	for (const auto &c : cases) {
		dev->flags = saved | c.flags;
		struct in6_addr a = a6(c.addr);
		struct neighbour *n = neigh_create(&nd_tbl, &a, dev);
		dev->flags = saved;
		ASSERT_FALSE(IS_ERR_OR_NULL(n)) << c.addr;
		EXPECT_EQ(n->state, c.state) << c.addr;
		EXPECT_EQ(n->type, c.type) << c.addr;
		EXPECT_EQ(n->parms, idev()->nd_parms) << c.addr;
		if (c.state == NUD_NONE)
			EXPECT_EQ(n->output, neigh_resolve_output);
		if (c.type == RTN_MULTICAST)
			EXPECT_EQ(std::vector<u8>(n->ha, n->ha + 6), (std::vector<u8>{0x33, 0x33, 0, 0, 0, 1}));
		neigh_release(n);
	}
	// Additions are refused on a device whose IPv6 is disabled.
	idev()->cnf.disable_ipv6 = 1;
	struct netlink_ext_ack ack = {};
	EXPECT_FALSE(ndisc_allow_add(dev, &ack));
	EXPECT_STREQ(ack._msg, "IPv6 is disabled on this device");
	idev()->cnf.disable_ipv6 = 0;
	EXPECT_TRUE(ndisc_allow_add(dev, nullptr));
}

TEST_F(ndisc_rcv_env, proxy_entries_join_their_solicited_node_group)
{
	struct in6_addr a = a6("2001:db8::abcd"), mc;
	addrconf_addr_solict_mult(&a, &mc);
	int before = ipv6_dev_mc_users(idev(), &mc);
	ASSERT_TRUE(pneigh_lookup(&nd_tbl, net, &a, dev, 1));
	EXPECT_EQ(ipv6_dev_mc_users(idev(), &mc), before + 1);
	// A router proxying it answers solicitations for it.
	idev()->cnf.forwarding = 1;
	idev()->cnf.proxy_ndp = 1;
	NEIGH_VAR_SET(idev()->nd_parms, PROXY_DELAY, 0);
	frames(dev).clear();
	EXPECT_EQ(rcv("2001:db8::5", "2001:db8::1", ns_msg("2001:db8::abcd", nd_lladdr_opt(1, 0x21))),
		  DROP_REASON_CONSUMED);
	EXPECT_FALSE(frames(dev).empty());
	idev()->cnf.forwarding = 0;
	idev()->cnf.proxy_ndp = 0;
	EXPECT_EQ(pneigh_delete(&nd_tbl, net, &a, dev), 0);
	EXPECT_EQ(ipv6_dev_mc_users(idev(), &mc), before);
	forget("2001:db8::5");
}

TEST_F(ndisc_rcv_env, carrier_loss_flushes_entries_when_eviction_applies)
{
	struct in6_addr a = a6("2001:db8::71");
	struct neighbour *n = neigh_create(&nd_tbl, &a, dev);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	u8 mac[6] = {2, 0, 0, 0, 0, 0x71};
	neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	neigh_release(n);
	// The device event as the notifier chain delivers it, with the carrier gone.
	struct dev_notifier_change_info info = {};
	info.info.dev = dev;
	set_bit(STATE_NOCARRIER, &dev->state_bits);
	idev()->cnf.ndisc_evict_nocarrier = 0;
	EXPECT_EQ(ndisc_netdev_event(nullptr, NETDEV_CHANGE, &info), NOTIFY_DONE);
	n = entry("2001:db8::71");
	EXPECT_TRUE(n) << "kept while the device does not evict";
	if (n)
		neigh_release(n);
	idev()->cnf.ndisc_evict_nocarrier = 1;
	EXPECT_EQ(ndisc_netdev_event(nullptr, NETDEV_CHANGE, &info), NOTIFY_DONE);
	EXPECT_EQ(entry("2001:db8::71"), nullptr);
	clear_bit(STATE_NOCARRIER, &dev->state_bits);
}

TEST_F(ndisc_rcv_env, deprecated_settings_warn_five_times)
{
	KlogCapture log;
	// A parameter set of no table: a write is noted on it alone.
	static struct neigh_parms scratch;
	int &value = scratch.values[NEIGH_VAR_RETRANS_TIME];
	value = 100;
	struct ctl_table row = {};
	row.procname = "retrans_time";
	row.data = &value;
	row.extra2 = &scratch;
	row.maxlen = sizeof(int);
	row.mode = 0644;
	char saved[sizeof(current->command_name)];
	memcpy(saved, current->command_name, sizeof(saved));
	for (int i = 0; i < 6; i++) {
		snprintf(current->command_name, sizeof(current->command_name), "writer%d", i);
		char text[] = "200\n";
		size_t len = strlen(text);
		loff_t pos = 0;
		EXPECT_EQ(ndisc_ifinfo_sysctl_change(&row, 1, text, &len, &pos), 0);
	}
	memcpy(current->command_name, saved, sizeof(saved));
	int warned = 0;
	for (const std::string &t : log.texts())
		if (t.find("is using deprecated sysctl (syscall) net.ipv6.neigh.default.retrans_time - use "
			   "net.ipv6.neigh.default.retrans_time_ms instead") != std::string::npos)
			warned++;
	EXPECT_EQ(warned, 5);
	EXPECT_TRUE(log.contains("ICMPv6: process `writer0' is using deprecated sysctl"));
	EXPECT_EQ(value, 200);
	// Entries that are not timers are refused.
	row.procname = "mcast_solicit";
	char text[] = "1\n";
	size_t len = 2;
	loff_t pos = 0;
	EXPECT_EQ(ndisc_ifinfo_sysctl_change(&row, 1, text, &len, &pos), -1);
}

} // namespace
