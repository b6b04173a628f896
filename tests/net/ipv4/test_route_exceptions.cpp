// What routes learn after the lookup: path MTUs from fragmentation-needed
// messages, gateways from redirects, their expiry and reset, the depth of
// an exception chain, and the other operations of IPv4 entries.
#include <vector>

#include "support/kfib.h"
#include "support/klog.h"
#include <net/route.h>
#include <net/dst.h>
#include <net/ipv6_service.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/in_device.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/net.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <uapi/in.h>
#include "support/ksockfamily.h"

int blackhole_netdev_init(void);

namespace {
struct icmp_call {
	int type, code;
};
std::vector<icmp_call> icmp_sent;
} // namespace

extern "C" void __wrap__Z11__icmp_sendP7sk_buffiijPK10ip_options(struct sk_buff *, int type, int code, __be32,
								   const struct ip_options *)
{
	icmp_sent.push_back({type, code});
}

namespace {

constexpr __be32 A_ADDR = kfib_addr(10, 1, 0, 2);
constexpr __be32 GW = kfib_addr(10, 1, 0, 1);
constexpr __be32 GW2 = kfib_addr(10, 1, 0, 9);
constexpr __be32 FAR = kfib_addr(10, 5, 3, 3);

struct route_exc : kfib_env {
	std::vector<struct sk_buff *> skbs;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(blackhole_netdev_init(), 0);
			inet_peer_setup();
			ksockfs_boot();
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		icmp_sent.clear();
		struct in_ifaddr *addr = inet_alloc_ifa(__in_dev_get_rtnl(a));
		ASSERT_TRUE(addr);
		addr->ifa_local = addr->ifa_address = A_ADDR;
		addr->ifa_prefixlen = 24;
		addr->ifa_mask = inet_make_mask(24);
		memcpy(addr->ifa_label, "fiba", 5);
		set_ifa_lifetime(addr, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(addr, nullptr, 0, nullptr), 0);
		ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
		struct fib_config gw = kfib_route(kfib_addr(10, 5, 0, 0), 16);
		gw.fc_gw_family = 2;
		gw.fc_gw4 = GW;
		gw.fc_oif = ifa();
		ASSERT_EQ(insert(gw), 0);
		// Every test starts from exceptions that a flush has made stale.
		atomic_inc(&init_net.ipv4_exception_genid);
	}
	void TearDown() override
	{
		for (auto *skb : skbs)
			kfree_skb(skb);
		// The ARP entries the tests made go with their device's ARP flush, which is not wired to device removal yet.
		neigh_ifdown(&arp_tbl, a);
		kfib_env::TearDown();
	}

	// The output route of daddr, released at once: the test reads what it was built with.
	struct route_view {
		long err;
		u32 mtu, pmtu;
		bool locked, redirected;
		__be32 gw;
	};
	route_view route(__be32 daddr)
	{
		struct flowi4 fl4 = {};
		fl4.daddr = daddr;
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		if (IS_ERR(rt))
			return {PTR_ERR(rt), 0, 0, false, false, 0};
		route_view v = {0, ipv4_mtu(&rt->dst), rt->rt_pmtu, !!rt->rt_mtu_locked,
				!!(rt->rt_flags & IPV4_RT_REDIRECTED), rt->rt_gw4};
		dst_release(&rt->dst);
		return v;
	}

	// An ICMP error from sender: outer header, 8-byte ICMP header, then the quoted header of A_ADDR -> dst.
	struct sk_buff *icmp_error(__be32 sender, u8 type, u8 code, __be32 word, __be32 dst)
	{
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		skb_reserve(skb, 32);
		auto *outer = (struct ipv4_header *)skb_put(skb, 20);
		memset(outer, 0, 20);
		outer->version = 4;
		outer->ihl = 5;
		outer->protocol = 1;
		outer->saddr = sender;
		outer->daddr = A_ADDR;
		u8 *icmph = (u8 *)skb_put(skb, 8);
		memset(icmph, 0, 8);
		icmph[0] = type;
		icmph[1] = code;
		memcpy(icmph + 4, &word, 4);
		auto *quoted = (struct ipv4_header *)skb_put(skb, 28);
		memset(quoted, 0, 28);
		quoted->version = 4;
		quoted->ihl = 5;
		quoted->protocol = 17;
		quoted->saddr = A_ADDR;
		quoted->daddr = dst;
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, 20);
		skb_pull(skb, 28);
		skb->dev = a;
		skbs.push_back(skb);
		return skb;
	}
	void frag_needed(u32 mtu, __be32 dst = FAR)
	{
		ipv4_update_pmtu(icmp_error(GW, 3, 4, htonl(mtu), dst), &init_net, mtu, 0, 17);
	}
	void redirect(__be32 sender, __be32 new_gw, u8 code = 1)
	{
		ipv4_redirect(icmp_error(sender, 5, code, new_gw, FAR), &init_net, 0, 17);
	}
	void reachable(__be32 addr)
	{
		struct neighbour *n = __neigh_create(&arp_tbl, &addr, a, true);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		const u8 lladdr[6] = {2, 0, 0, 0, 0, 9};
		ASSERT_EQ(neigh_update(n, lladdr, NUD_STALE, 0x1 | 0x80, 0), 0);
		neigh_release(n);
	}
	struct fib_nh_common *gw_nhc()
	{
		struct fib_result res = {};
		EXPECT_EQ(lookup(FAR, &res), 0);
		return res.nhc;
	}
};

TEST_F(route_exc, small_mtu_is_raised_to_min_pmtu_and_locked)
{
	EXPECT_EQ(route(FAR).mtu, 1500u);
	frag_needed(300);
	route_view v = route(FAR);
	EXPECT_EQ(v.mtu, 552u);
	EXPECT_TRUE(v.locked);
	frag_needed(400);
	EXPECT_EQ(route(FAR).mtu, 552u) << "a locked MTU does not move";
	EXPECT_EQ(route(kfib_addr(10, 5, 3, 4)).mtu, 1500u) << "other destinations behind the gateway keep the device MTU";
	// The minimum itself is learned as it is, unlocked; one below it is raised and locked.
	for (u32 mtu : {552u, 551u}) {
		const __be32 dst = mtu == 552 ? kfib_addr(10, 5, 3, 5) : kfib_addr(10, 5, 3, 6);
		frag_needed(mtu, dst);
		v = route(dst);
		EXPECT_EQ(v.mtu, 552u) << mtu;
		EXPECT_EQ(v.locked, mtu < 552) << mtu;
	}
}

// The device's MTU moves under learned path MTUs: an unlocked one follows a
// smaller MTU or one that was the old MTU, a locked one only a smaller or
// equal MTU, which also unlocks it.
TEST_F(route_exc, device_mtu_changes_reach_the_exceptions)
{
	struct {
		u32 learned;	 // from a fragmentation-needed message
		u32 mtu_to;	 // the device's new MTU (from 1500)
		u32 pmtu;	 // the exception's MTU afterwards
		bool locked;	 // and its lock
	} cases[] = {
		{1400, 1300, 1300, false}, // below: follows
		{1400, 1450, 1400, false}, // above, not the old MTU: kept
		{300, 1000, 552, true},	   // locked at 552, a larger MTU: kept locked
		{300, 552, 552, false},	   // equal: taken and unlocked
		{300, 500, 500, false},	   // smaller: taken and unlocked
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.mtu_to);
		// The last case's exception expires: each case learns afresh.
		jiffies_64 += 60001;
		(void)route(FAR);
		ASSERT_FALSE(find_exception(gw_nhc(), FAR));
		frag_needed(c.learned);
		ASSERT_EQ(route(FAR).mtu, c.learned < 552 ? 552u : c.learned);
		a->mtu = c.mtu_to;
		fib_nh_sync_mtu(a, 1500);
		struct fib_nh_exception *fnhe = find_exception(gw_nhc(), FAR);
		ASSERT_TRUE(fnhe);
		EXPECT_EQ(fnhe->fnhe_pmtu, c.pmtu);
		EXPECT_EQ(!!fnhe->fnhe_mtu_locked, c.locked);
		a->mtu = 1500;
		fib_nh_sync_mtu(a, c.mtu_to);
		if (!c.locked && c.pmtu == c.mtu_to)
			EXPECT_EQ(fnhe->fnhe_pmtu, 1500u) << "the old MTU it had taken follows the device back";
	}
}

TEST_F(route_exc, refresh_only_in_the_second_half_and_expiry)
{
	frag_needed(1400);
	struct fib_nh_exception *fnhe = find_exception(gw_nhc(), FAR);
	ASSERT_TRUE(fnhe);
	EXPECT_EQ(route(FAR).mtu, 1400u);
	EXPECT_FALSE(route(FAR).locked);
	unsigned long first = fnhe->fnhe_expires;
	EXPECT_EQ(first, jiffies + 60000);
	frag_needed(1600);
	EXPECT_EQ(route(FAR).mtu, 1400u) << "a larger MTU than the current one is ignored";

	jiffies_64 += 29000;
	frag_needed(1400);
	EXPECT_EQ(find_exception(gw_nhc(), FAR)->fnhe_expires, first) << "more than half left: unchanged";
	jiffies_64 += 2000;
	frag_needed(1400);
	EXPECT_EQ(find_exception(gw_nhc(), FAR)->fnhe_expires, jiffies + 60000) << "refreshed";

	jiffies_64 += 60001;
	EXPECT_EQ(route(FAR).mtu, 1500u) << "an expired exception gives the device MTU back";
	EXPECT_FALSE(find_exception(gw_nhc(), FAR));
}

TEST_F(route_exc, both_paths_of_a_multipath_entry_learn)
{
	// 10.7.0.0/16 through 10.1.0.1 and 10.1.0.3 on device a.
	std::vector<u8> buf;
	for (__be32 g : {GW, kfib_addr(10, 1, 0, 3)}) {
		size_t at = buf.size();
		buf.resize(at + 16);
		struct rtnexthop rh = {16, 0, 0, ifa()};
		memcpy(&buf[at], &rh, 8);
		u16 alen = 8, type = RTA_GATEWAY;
		memcpy(&buf[at + 8], &alen, 2);
		memcpy(&buf[at + 10], &type, 2);
		memcpy(&buf[at + 12], &g, 4);
	}
	struct fib_config mp = kfib_route(kfib_addr(10, 7, 0, 0), 16);
	mp.fc_mp = (struct rtnexthop *)buf.data();
	mp.fc_mp_len = (int)buf.size();
	ASSERT_EQ(insert(mp), 0);
	__be32 dst = kfib_addr(10, 7, 1, 1);
	struct fib_result res = {};
	ASSERT_EQ(lookup(dst, &res), 0);
	ASSERT_EQ(res.fi->fib_nhs, 2);

	frag_needed(1300, dst);
	for (int i = 0; i < 2; i++) {
		struct fib_nh_exception *fnhe = find_exception(&res.fi->fib_nh[i].nh_common, dst);
		ASSERT_TRUE(fnhe) << "path " << i;
		EXPECT_EQ(fnhe->fnhe_pmtu, 1300u);
	}
	EXPECT_EQ(route(dst).mtu, 1300u);
}

TEST_F(route_exc, redirects_accepted_and_refused)
{
	// Away from the tick counter's wrap, where an expiry of 0 would stand for never.
	jiffies_64 += 1000;
	KlogCapture log;
	struct in_device *in_dev = __in_dev_get_rtnl(a);
	ipv4_devconf_set(&in_dev->cnf, IN4CONF_LOG_MARTIANS, 1);
	reachable(GW2);

	redirect(kfib_addr(10, 1, 0, 7), GW2);
	EXPECT_EQ(route(FAR).gw, GW) << "a sender other than the gateway is not heard";
	EXPECT_TRUE(log.contains("IPv4: Redirect from 10.1.0.7 on fiba about 10.1.0.9 ignored\n"
				 "  Advised path = 10.1.0.2 -> 10.5.3.3"))
		<< log.joined();
	redirect(GW, GW2, 4);
	EXPECT_EQ(route(FAR).gw, GW) << "codes above 3 are not redirects of routes";
	ipv4_redirect(icmp_error(GW, 5, 3, GW2, kfib_addr(10, 5, 3, 9)), &init_net, 0, 17);
	EXPECT_EQ(route(kfib_addr(10, 5, 3, 9)).gw, GW2) << "code 3, host and service type, is one";
	redirect(GW, kfib_addr(224, 0, 0, 5));
	EXPECT_EQ(route(FAR).gw, GW) << "a multicast gateway is refused";
	EXPECT_TRUE(log.contains("about 224.0.0.5 ignored"));

	redirect(GW, GW2);
	route_view v = route(FAR);
	EXPECT_EQ(v.gw, GW2);
	EXPECT_TRUE(v.redirected);
	EXPECT_EQ(route(kfib_addr(10, 5, 3, 4)).gw, GW) << "only the quoted destination moves";
	jiffies_64 += 29999;
	EXPECT_EQ(route(FAR).gw, GW2);
	jiffies_64 += 2;
	v = route(FAR);
	EXPECT_EQ(v.gw, GW) << "five minutes later the FIB's gateway is back";
	EXPECT_FALSE(v.redirected);
	ipv4_devconf_set(&in_dev->cnf, IN4CONF_LOG_MARTIANS, 0);
}

// Which redirects a host takes, by its settings: accept_redirects (either place when not forwarding,
// both when forwarding), and without shared media an on-link new gateway that, with
// secure_redirects, is no default route's gateway.
TEST_F(route_exc, redirect_acceptance_follows_the_settings)
{
	jiffies_64 += 1000;
	reachable(GW2);
	reachable(kfib_addr(10, 7, 0, 1));
	struct in_device *in_dev = __in_dev_get_rtnl(a);
	struct ipv4_devconf *all = init_net.ipv4.devconf_all;
	struct {
		const char *what;
		int accept, accept_all, forwarding, shared, secure;
		bool default_via_gw2;
		__be32 new_gw;
		bool taken;
	} cases[] = {
		{"accepted nowhere", 0, 0, 0, 1, 1, false, GW2, false},
		{"accepted by all only", 0, 1, 0, 1, 1, false, GW2, true},
		{"forwarding: accepted by the device only", 1, 0, 1, 1, 1, false, GW2, false},
		{"forwarding: accepted by both", 1, 1, 1, 1, 1, false, GW2, true},
		{"not shared: an on-link gateway", 1, 1, 0, 0, 1, false, GW2, true},
		{"not shared: a gateway off the link", 1, 1, 0, 0, 0, false, kfib_addr(10, 7, 0, 1), false},
		{"shared: any unicast gateway", 1, 1, 0, 1, 1, false, kfib_addr(10, 7, 0, 1), true},
		{"secure: a default route's gateway", 1, 1, 0, 0, 1, true, GW2, false},
		{"not secure: a default route's gateway", 1, 1, 0, 0, 0, true, GW2, true},
	};
	const int saved[3] = {ipv4_devconf_get(all, IN4CONF_ACCEPT_REDIRECTS), ipv4_devconf_get(all, IN4CONF_SHARED_MEDIA),
			      ipv4_devconf_get(all, IN4CONF_SECURE_REDIRECTS)};
	struct fib_config dflt = kfib_route(0, 0);
	dflt.fc_gw_family = 2;
	dflt.fc_gw4 = GW2;
	dflt.fc_oif = ifa();
	__be32 dst = FAR;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ipv4_devconf_set(&in_dev->cnf, IN4CONF_ACCEPT_REDIRECTS, c.accept);
		ipv4_devconf_set(all, IN4CONF_ACCEPT_REDIRECTS, c.accept_all);
		ipv4_devconf_set(&in_dev->cnf, IN4CONF_FORWARDING, c.forwarding);
		ipv4_devconf_set(&in_dev->cnf, IN4CONF_SHARED_MEDIA, c.shared);
		ipv4_devconf_set(all, IN4CONF_SHARED_MEDIA, c.shared);
		ipv4_devconf_set(&in_dev->cnf, IN4CONF_SECURE_REDIRECTS, c.secure);
		ipv4_devconf_set(all, IN4CONF_SECURE_REDIRECTS, c.secure);
		if (c.default_via_gw2)
			ASSERT_EQ(insert(dflt), 0);
		ipv4_redirect(icmp_error(GW, 5, 1, c.new_gw, dst), &init_net, 0, 17);
		EXPECT_EQ(route(dst).gw, c.taken ? c.new_gw : GW);
		if (c.default_via_gw2)
			ASSERT_EQ(remove(dflt), 0);
		dst = htonl(ntohl(dst) + 1);
	}
	ipv4_devconf_set(all, IN4CONF_ACCEPT_REDIRECTS, saved[0]);
	ipv4_devconf_set(all, IN4CONF_SHARED_MEDIA, saved[1]);
	ipv4_devconf_set(all, IN4CONF_SECURE_REDIRECTS, saved[2]);
}

TEST_F(route_exc, redirect_to_an_unresolved_gateway_starts_resolution_only)
{
	__be32 gw3 = kfib_addr(10, 1, 0, 10);
	// The fixture's device has no link-layer header, so ARP would call any new entry valid:
	// the new gateway's entry is one whose resolution failed.
	struct neighbour *failed = __neigh_create(&arp_tbl, &gw3, a, true);
	ASSERT_FALSE(IS_ERR(failed));
	ASSERT_EQ(neigh_update(failed, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
	neigh_release(failed);
	redirect(GW, gw3);
	EXPECT_EQ(route(FAR).gw, GW);
	struct neighbour *n = neigh_lookup(&arp_tbl, &gw3, a);
	ASSERT_TRUE(n) << "the new gateway's entry was made";
	EXPECT_TRUE(n->state & (NUD_INCOMPLETE | NUD_FAILED));
	neigh_release(n);
}

TEST_F(route_exc, flush_resets_exceptions_at_next_binding)
{
	frag_needed(1400);
	ASSERT_EQ(route(FAR).mtu, 1400u);
	// What writing to the flush file does.
	rt_cache_flush(&init_net);
	atomic_inc(&init_net.ipv4_exception_genid);
	route_view v = route(FAR);
	EXPECT_EQ(v.mtu, 1500u);
	EXPECT_EQ(v.pmtu, 0u);
	struct fib_nh_exception *fnhe = find_exception(gw_nhc(), FAR);
	ASSERT_TRUE(fnhe) << "the record stays, emptied";
	EXPECT_EQ(fnhe->fnhe_pmtu, 0u);
	EXPECT_EQ(fnhe->fnhe_genid, atomic_read(&init_net.ipv4_exception_genid));
}

TEST_F(route_exc, a_chain_keeps_at_most_ten_the_newest)
{
	struct fib_nh_common *nhc = gw_nhc();
	frag_needed(1400); // draws the key and makes the table
	u32 bucket = fnhe_hashfun(FAR);
	std::vector<__be32> same;
	for (u32 host = 1; host < 65536 && same.size() < 24; host++) {
		__be32 d = htonl(0x0a050000u | host);
		if (d != FAR && fnhe_hashfun(d) == bucket)
			same.push_back(d);
	}
	ASSERT_EQ(same.size(), 24u);
	std::vector<__be32> all = {FAR};
	for (size_t i = 0; i < same.size(); i++) {
		jiffies_64 += 1;
		update_or_create_fnhe(nhc, same[i], 0, 1300, false, jiffies + 6000);
		all.push_back(same[i]);
		std::vector<__be32> chain;
		for (auto *f = nhc->nhc_exceptions[bucket].chain; f; f = f->fnhe_next)
			chain.push_back(f->fnhe_daddr);
		ASSERT_LE(chain.size(), 10u) << "after insertion " << i;
		ASSERT_GE(chain.size(), std::min<size_t>(all.size(), 6)) << "after insertion " << i;
		// Newest first, and exactly the newest ones.
		std::vector<__be32> newest(all.rbegin(), all.rbegin() + (long)chain.size());
		ASSERT_EQ(chain, newest) << "after insertion " << i;
	}
	rcu_test_end_grace_period();
}

// A UDP socket on device a's address, connected to FAR when asked.
struct route_exc_sock : route_exc {
	struct socket *sock = nullptr;

	void TearDown() override
	{
		if (sock)
			sock_release(sock);
		route_exc::TearDown();
	}
	struct sock *make(bool connected)
	{
		EXPECT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &sock, 1), 0);
		if (!sock)
			return nullptr;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(9);
		sin.sin_addr.s_addr = FAR;
		if (connected)
			EXPECT_EQ(sock->ops->connect(sock, (struct sockaddr *)&sin, sizeof(sin), 0), 0);
		return sock->sk;
	}
	u32 cached_mtu(struct sock *sk)
	{
		struct dst_entry *dst = sk->sk_dst_cache;
		return dst ? ipv4_mtu(dst) : 0;
	}
};

TEST_F(route_exc_sock, socket_pmtu_updates_the_exception_and_the_cached_route)
{
	struct sock *sk = make(true);
	ASSERT_TRUE(sk);
	ASSERT_EQ(cached_mtu(sk), 1500u);
	struct dst_entry *before = sk->sk_dst_cache;
	ipv4_sk_update_pmtu(icmp_error(GW, 3, 4, htonl(1400), FAR), sk, 1400);
	EXPECT_EQ(route(FAR).mtu, 1400u);
	ASSERT_TRUE(sk->sk_dst_cache);
	EXPECT_NE(sk->sk_dst_cache, before) << "the killed route is replaced by one bound to the exception";
	EXPECT_EQ(cached_mtu(sk), 1400u);
	EXPECT_TRUE(sk->sk_dst_cache->ops->check(sk->sk_dst_cache, 0));

	// A socket busy in a system call leaves its route alone; the exception still learns.
	lock_sock(sk);
	before = sk->sk_dst_cache;
	ipv4_sk_update_pmtu(icmp_error(GW, 3, 4, htonl(1300), FAR), sk, 1300);
	EXPECT_EQ(sk->sk_dst_cache, before);
	release_sock(sk);
	EXPECT_EQ(route(FAR).mtu, 1300u);
}

TEST_F(route_exc_sock, socket_pmtu_modes_and_unconnected_sockets)
{
	struct {
		u8 mode;
		bool connected;
		u32 want;
	} cases[] = {
		{IP_PMTUDISC_INTERFACE, true, 1500},
		{IP_PMTUDISC_OMIT, true, 1500},
		{IP_PMTUDISC_DO, false, 1400},
		{IP_PMTUDISC_WANT, false, 1400},
	};
	for (auto &c : cases) {
		atomic_inc(&init_net.ipv4_exception_genid);
		rt_cache_flush(&init_net);
		struct sock *sk = make(c.connected);
		ASSERT_TRUE(sk);
		inet_sk(sk)->pmtudisc = c.mode;
		ipv4_sk_update_pmtu(icmp_error(GW, 3, 4, htonl(1400), FAR), sk, 1400);
		EXPECT_EQ(route(FAR).mtu, c.want) << "mode " << (int)c.mode;
		EXPECT_EQ(!!sk->sk_dst_cache, c.connected) << "mode " << (int)c.mode;
		sock_release(sock);
		sock = nullptr;
	}
}

TEST_F(route_exc_sock, socket_redirect_moves_the_gateway)
{
	jiffies_64 += 1000;
	reachable(GW2);
	struct sock *sk = make(true);
	ASSERT_TRUE(sk);
	ipv4_sk_redirect(icmp_error(kfib_addr(10, 1, 0, 7), 5, 1, GW2, FAR), sk);
	EXPECT_EQ(route(FAR).gw, GW) << "only the gateway may advise another";
	ipv4_sk_redirect(icmp_error(GW, 5, 1, GW2, FAR), sk);
	route_view v = route(FAR);
	EXPECT_EQ(v.gw, GW2);
	EXPECT_TRUE(v.redirected);
}

TEST_F(route_exc, other_entry_operations)
{
	struct flowi4 fl4 = {};
	fl4.daddr = FAR;
	struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
	ASSERT_FALSE(IS_ERR(rt));
	const struct dst_ops *ops = rt->dst.ops;

	struct neighbour *n = ops->neigh_lookup(&rt->dst, nullptr, &FAR);
	ASSERT_TRUE(n);
	EXPECT_EQ(memcmp(n->key, &GW, 4), 0) << "a gateway route's neighbour is the gateway";
	n->confirmed_at = jiffies - 100;
	ops->confirm_neigh(&rt->dst, &FAR);
	EXPECT_EQ(n->confirmed_at, jiffies);
	neigh_release(n);

	// A gateway of the other family is confirmed in the IPv6 table, which the ARP table stands
	// in for here (its 4-byte keys compare the address's first bytes).
	struct ipv6_stub six = *ipv6_stub;
	six.nd_tbl = &arp_tbl;
	const struct ipv6_stub *saved_stub = ipv6_stub;
	ipv6_stub = &six;
	struct in6_addr gw6 = {};
	memcpy(gw6.s6_addr, &GW2, 4);
	rt->rt_gw_family = 10;
	rt->rt_gw6 = gw6;
	ops->confirm_neigh(&rt->dst, &FAR);
	struct neighbour *made = neigh_lookup(&arp_tbl, &gw6, rt->dst.dev);
	EXPECT_EQ(made, nullptr) << "a confirmation makes no entry";
	if (made)
		neigh_release(made);
	struct neighbour *n6 = __neigh_create(&arp_tbl, &gw6, rt->dst.dev, true);
	ASSERT_FALSE(IS_ERR(n6));
	n6->confirmed_at = jiffies - 100;
	ops->confirm_neigh(&rt->dst, &FAR);
	EXPECT_EQ(n6->confirmed_at, jiffies);
	rt->rt_gw6 = {};
	rt->rt_gw_family = 2;
	rt->rt_gw4 = GW;
	ipv6_stub = saved_stub;
	neigh_release(n6);

	EXPECT_EQ(ops->negative_advice(&rt->dst), &rt->dst) << "a plain FIB route is kept";

	// A packet that could not be sent: host unreachable back, and the route expires now.
	struct sk_buff *skb = icmp_error(A_ADDR, 0, 0, 0, FAR);
	skb_push(skb, 28);
	skb_reset_network_header(skb);
	skb_dst_set(skb, &rt->dst);
	ASSERT_TRUE(dst_hold_live(&rt->dst));
	ops->link_failure(skb);
	ASSERT_EQ(icmp_sent.size(), 1u);
	EXPECT_EQ(icmp_sent[0].type, 3);
	EXPECT_EQ(icmp_sent[0].code, 1);
	EXPECT_EQ(rt->dst.expires, jiffies);

	EXPECT_EQ(ops->negative_advice(&rt->dst), nullptr) << "an expiring route is given up (its reference with it)";
}

} // namespace
