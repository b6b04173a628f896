// IGMP and multicast membership on an Ethernet device: the version in
// force after queries, the report delays that queries ask for, report
// suppression and the report rule, the device's source filter state and
// its hash, the validation of IGMP packets for others, and the socket
// memberships with their limits, source lists and whole filters.
#include <vector>
#include <string>
#include <algorithm>

#include "two_eth_env.h"
#include <zelvo/igmp.h>
#include <net/ip.h>
#include <net/dst.h>
#include <zelvo/checksum.h>
#include <zelvo/jiffies.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/net.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include "support/ksockfamily.h"
#include "support/krtnl.h"

namespace {

constexpr __be32 G1 = kfib_addr(239, 1, 2, 3);
constexpr __be32 G2 = kfib_addr(239, 1, 2, 4);
constexpr __be32 S1 = kfib_addr(10, 0, 0, 50);
constexpr __be32 S2 = kfib_addr(10, 0, 0, 51);

// Fixture for the device side: it joins groups on e0 directly, with no socket behind them, and
// hands built IGMP messages to the receive routine. The socket and wire fixtures below derive from
// it.
struct igmp_test : two_eth_env {
	struct in_device *idev = nullptr;

	// The IPv4 socket layer brings the namespace's IGMP settings and the sockets of the membership tests.
	static void SetUpTestSuite()
	{
		two_eth_env::SetUpTestSuite();
		ksockfs_boot();
		// The derived fixtures inherit this function, so it runs again for each of their suites.
		// Registering the family and its protocols is done once per process, hence the guard.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
		}
	}

	void SetUp() override
	{
		two_eth_env::SetUp();
		idev = __in_dev_get_rtnl(e0->dev);
		// The multicast routes out of the device.
		rtnl_lock();
		struct fib_config mc = kfib_route(kfib_addr(224, 0, 0, 0), 4);
		mc.fc_oif = e0->dev->ifindex;
		mc.fc_scope = RT_SCOPE_LINK;
		ASSERT_EQ(insert(mc), 0);
		rtnl_unlock();
		settle();
	}

	void TearDown() override
	{
		// A failed ASSERT returns from the test at once, possibly between rtnl_lock() and
		// rtnl_unlock(). The lock must be given up before it is taken again below.
		krtnl_release_after_failure();
		rtnl_lock();
		// 0 lifts the forced version, so a test that called force(2) does not change the protocol
		// used by the next one.
		conf(e0->dev, IN4CONF_FORCE_IGMP_VERSION, 0);
		rtnl_unlock();
		two_eth_env::TearDown();
	}

	// Lets the all-hosts join and earlier reports finish, then forgets the frames.
	void settle()
	{
		// The ticks must come before the clearing: a report whose timer fires during them would
		// otherwise be counted as the test's own.
		ktest_tick(2 * HZ);
		e0->frames.clear();
	}

	void force(int v)
	{
		rtnl_lock();
		conf(e0->dev, IN4CONF_FORCE_IGMP_VERSION, v);
		rtnl_unlock();
	}

	// Adds one user to the group on the device; a second join of the same group needs a second
	// leave(). Both calls are made under RTNL.
	void join(__be32 g)
	{
		rtnl_lock();
		ip_mc_inc_group(idev, g);
		rtnl_unlock();
	}
	void leave(__be32 g)
	{
		rtnl_lock();
		ip_mc_dec_group(idev, g);
		rtnl_unlock();
	}

	// Returns nullptr when the device is not a member, which the tests take as the sign that the
	// last user has left.
	struct ip_mc_list *group(__be32 g)
	{
		for (struct ip_mc_list *im = idev->mc_list; im; im = im->next)
			if (im->group == g)
				return im;
		return nullptr;
	}

	// A received IGMP message of len bytes (at least 8) from src to dst.
	void rx(const std::vector<u8> &msg, __be32 dst, u8 pkt_type = PKT_TYPE_MULTICAST)
	{
		struct sk_buff *skb = alloc_skb(256 + (unsigned)msg.size(), GFP_KERNEL);
		ASSERT_TRUE(skb);
		skb_reserve(skb, 64);
		// Set while the buffer is still empty, so that the network header marks the byte where the
		// IP header is put next.
		skb_reset_network_header(skb);
		auto *iph = (struct ipv4_header *)skb_put(skb, 20);
		memset(iph, 0, 20);
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons((u16)(20 + msg.size()));
		iph->ttl = 1;
		iph->protocol = 2;
		iph->saddr = kfib_addr(10, 0, 0, 254);
		iph->daddr = dst;
		// The header checksum covers the fields set above, so it has to be made after the last of
		// them.
		ip_send_check(iph);
		u8 *p = (u8 *)skb_put(skb, (unsigned)msg.size());
		memcpy(p, msg.data(), msg.size());
		// Steps over the IP header so that data and the transport header both stand at the IGMP
		// message, as for a protocol handler called by the IP layer. The IP header stays reachable
		// through the network header.
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		skb->dev = e0->dev;
		skb->pkt_type = pkt_type;
		skb->protocol = htons(0x0800);
		rcu_read_lock();
		// The buffer is handed over here: it is neither freed nor touched afterwards.
		igmp_receive(skb);
		rcu_read_unlock();
	}
};

// An IGMP message with its checksum; extra bytes follow the 8-byte header.
std::vector<u8> igmp_msg(u8 type, u8 code, __be32 group, std::vector<u8> extra = {})
{
	std::vector<u8> m(8);
	m[0] = type;
	m[1] = code;
	memcpy(&m[4], &group, 4);
	m.insert(m.end(), extra.begin(), extra.end());
	// Bytes 2 and 3 are still zero at this point, as the sum requires, and the length takes in the
	// extra bytes. The folded sum is copied in as it is, without a byte swap.
	__sum16 c = csum_fold(__csum_partial(m.data(), (int)m.size(), 0));
	memcpy(&m[2], &c, 2);
	return m;
}

std::vector<u8> v3_query(u8 code, __be32 group, u8 qrv, u8 qqic, std::vector<__be32> srcs = {})
{
	// These 4 bytes and the sources follow the 8-byte header, so a query has 12 bytes plus 4 for
	// each source: one source gives 16. The length is what tells it from the 8-byte queries of
	// versions 1 and 2.
	std::vector<u8> extra = {qrv, qqic, (u8)(srcs.size() >> 8), (u8)srcs.size()};
	for (__be32 s : srcs) {
		u8 b[4];
		memcpy(b, &s, 4);
		extra.insert(extra.end(), b, b + 4);
	}
	return igmp_msg(0x11, code, group, extra);
}

// The unsigned difference is read as signed, so a wrap of jiffies does no harm and a time already
// past comes out negative.
long timer_left(struct ip_mc_list *im) { return (long)(im->timer.expires - jiffies); }

TEST_F(igmp_test, version_1_query_answered_within_10s_and_kept_260s)
{
	join(G1);
	settle();
	// An 8-byte query with code 0 is version 1; it names no delay of its own, so the fixed maximum
	// of 10 s applies.
	rx(igmp_msg(0x11, 0, 0), IGMP_ALL_HOSTS);
	struct ip_mc_list *im = group(G1);
	ASSERT_TRUE(im && im->timer_running);
	// The delay is a random number below the maximum, plus 2 ticks. At 100 ticks a second, 10 s
	// gives at most 999 + 2 = 1001.
	EXPECT_LE(timer_left(im), 1001);
	EXPECT_EQ((long)(idev->v1_seen_until - jiffies), 26000) << "2 x 125 s + 10 s";
	// One tick beyond the latest possible expiry, so the report has gone out whatever delay was
	// drawn.
	ktest_tick(1002);
	EXPECT_FALSE(im->timer_running);
	EXPECT_EQ(im->reporter, 1) << "this host answered";
	leave(G1);
}

TEST_F(igmp_test, query_codes_give_the_maximum_delay)
{
	join(G1);
	settle();
	// The code counts tenths of a second: 100 is 1000 ticks and so at most 999 + 2 = 1001, while 1
	// is 10 ticks and at most 9 + 2 = 11.
	struct {
		std::vector<u8> msg;
		long max_left;
		const char *what;
	} cases[] = {
		{igmp_msg(0x11, 100, G1), 1001, "v2 code 100: 10 s"},
		{igmp_msg(0x11, 1, G1), 11, "v2 code 1: 0.1 s"},
	};
	for (auto &c : cases) {
		rtnl_lock();
		// Stopped first, so that the delay measured comes from this query and not from a timer the
		// previous one left running.
		igmp_group_timer_stop(group(G1));
		rtnl_unlock();
		rx(c.msg, G1);
		EXPECT_TRUE(group(G1)->timer_running) << c.what;
		EXPECT_LE(timer_left(group(G1)), c.max_left) << c.what;
		EXPECT_GE(timer_left(group(G1)), 2) << c.what;
	}
	// The version 2 queries were noted here. The mark is cleared below, since while it lasts the
	// device would not treat the next queries as plain version 3.
	EXPECT_NE(idev->v2_seen_until, 0u);

	// Version 3: code 0 is one tick, so the report is due in exactly 2.
	idev->v2_seen_until = 0;
	rtnl_lock();
	igmp_group_timer_stop(group(G1));
	rtnl_unlock();
	rx(v3_query(0, G1, 2, 0), G1);
	EXPECT_EQ(timer_left(group(G1)), 2);
	EXPECT_EQ(idev->query_interval, 12500u) << "QQIC 0 is 125 s";
	// Query interval 5 s with a response interval of 10 s makes the latter 4 s.
	rx(v3_query(0, G1, 3, 5), G1);
	EXPECT_EQ(idev->query_interval, 500u);
	// A response interval that is not below the query interval is set one second under it: 500
	// ticks less 100 leaves 400.
	EXPECT_EQ(idev->query_response_interval, 400u);
	EXPECT_EQ(idev->robustness, 3);
}

TEST_F(igmp_test, general_query_with_sources_is_ignored)
{
	// Group 0 makes the query a general one, and a general query may not carry sources. The same
	// query without S1 is accepted next, so the source is what made the difference.
	rx(v3_query(10, 0, 2, 0, {S1}), IGMP_ALL_HOSTS);
	EXPECT_FALSE(idev->gq_running);
	rx(v3_query(10, 0, 2, 0), IGMP_ALL_HOSTS);
	EXPECT_TRUE(idev->gq_running);
	// Code 10 is 1 s, or 100 ticks, so the answer is due after 99 + 2 = 101 ticks at the latest.
	ktest_tick(102);
	EXPECT_FALSE(idev->gq_running) << "answered";
}

TEST_F(igmp_test, reports_suppress_only_reported_groups)
{
	force(2);
	join(G1);
	rx(igmp_msg(0x11, 100, 0), IGMP_ALL_HOSTS);
	ASSERT_TRUE(group(G1)->timer_running);
	EXPECT_FALSE(group(IGMP_ALL_HOSTS)->timer_running) << "the all-hosts group is never reported";
	// A report cancels the timer of the group it names, so one for the all-hosts group must leave
	// G1's pending.
	rx(igmp_msg(0x16, 0, IGMP_ALL_HOSTS), IGMP_ALL_HOSTS);
	EXPECT_TRUE(group(G1)->timer_running);
	// The IP destination is G1 here as well; what differs is the link-level type, which says the
	// frame came to this host alone. A router may not have heard such a report, so it must not
	// silence ours.
	rx(igmp_msg(0x16, 0, G1), G1, PKT_TYPE_HOST);
	EXPECT_TRUE(group(G1)->timer_running) << "a report not sent to the group's address";
	rx(igmp_msg(0x16, 0, G1), G1);
	EXPECT_FALSE(group(G1)->timer_running);
	// With the last report coming from another host, this one is no longer bound to announce its
	// leave; the wire test on version 2 checks that.
	EXPECT_EQ(group(G1)->reporter, 0);
	leave(G1);

	// A link-local group's report is heard only while such groups are reported.
	const __be32 llm = kfib_addr(224, 0, 0, 251);
	join(llm);
	rx(igmp_msg(0x11, 100, 0), IGMP_ALL_HOSTS);
	ASSERT_TRUE(group(llm)->timer_running);
	init_net.ipv4.inet.sysctl_igmp_llm_reports = 0;
	rx(igmp_msg(0x16, 0, llm), llm);
	EXPECT_TRUE(group(llm)->timer_running) << "link-local reports off";
	// The setting belongs to the namespace the tests share, so it also has to be on again for
	// those that follow.
	init_net.ipv4.inet.sysctl_igmp_llm_reports = 1;
	rx(igmp_msg(0x16, 0, llm), llm);
	EXPECT_FALSE(group(llm)->timer_running);
	leave(llm);
}

// Routes follow membership: a group the device has joined is delivered
// to local listeners on input, and output to it is looped back (never
// from a cached route); a group it has not joined is neither.
TEST_F(igmp_test, routes_to_a_group_follow_membership)
{
	const __be32 from = kfib_addr(10, 0, 0, 254);
	// Looks up the input route of a 28-byte UDP packet, 20 bytes of IP header and 8 of zeros, from
	// another host. It returns the lookup's error and reports the route's flags, 0 if there is no
	// route.
	auto input = [&](__be32 g, unsigned int *flags) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 32);
		skb_reset_network_header(skb);
		auto *iph = (struct ipv4_header *)skb_put_zero(skb, 28);
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons(28);
		iph->ttl = 1;
		iph->protocol = 17;
		iph->saddr = from;
		iph->daddr = g;
		ip_send_check(iph);
		skb->dev = e0->dev;
		skb->protocol = htons(0x0800);
		skb->pkt_type = PKT_TYPE_MULTICAST;
		rcu_read_lock();
		int err = ip_route_input_noref(skb, g, from, 0, e0->dev);
		rcu_read_unlock();
		*flags = !err && skb_ipv4_route(skb) ? skb_ipv4_route(skb)->rt_flags : 0;
		kfree_skb(skb);
		return err;
	};
	auto output = [&](__be32 g, int (**out)(struct net_namespace *, struct sock *, struct sk_buff *)) {
		struct flowi4 fl4 = {};
		fl4.daddr = g;
		fl4.flowi4_oif = e0->dev->ifindex;
		fl4.flowi4_proto = 17;
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		EXPECT_FALSE(IS_ERR(rt));
		if (IS_ERR(rt))
			return 0u;
		unsigned int flags = rt->rt_flags;
		*out = rt->dst.output;
		// The flags and the output function are copied out before the reference goes. Nothing here
		// holds the route after that, so a later lookup that still finds it would have got it from
		// a cache.
		dst_release(&rt->dst);
		return flags;
	};
	unsigned int flags;
	int (*out)(struct net_namespace *, struct sock *, struct sk_buff *);

	EXPECT_EQ(input(G1, &flags), -EINVAL) << "not joined";
	EXPECT_EQ(output(G1, &out) & IPV4_RT_LOCAL, 0u);
	EXPECT_NE(out, ip_mc_output);
	join(G1);
	EXPECT_EQ(input(G1, &flags), 0);
	EXPECT_EQ(flags & (IPV4_RT_MULTICAST | IPV4_RT_LOCAL), IPV4_RT_MULTICAST | IPV4_RT_LOCAL);
	EXPECT_EQ(output(G1, &out) & (IPV4_RT_MULTICAST | IPV4_RT_LOCAL), IPV4_RT_MULTICAST | IPV4_RT_LOCAL);
	EXPECT_EQ(out, ip_mc_output) << "local listeners get a looped-back copy";
	leave(G1);
	EXPECT_EQ(output(G1, &out) & IPV4_RT_LOCAL, 0u) << "the joined group's route was not kept";
	EXPECT_EQ(input(G1, &flags), -EINVAL);
}

TEST_F(igmp_test, hash_is_made_at_the_fourth_group)
{
	// The all-hosts group counts too: with G1 and G2 the device has three groups and no hash, and
	// the next join makes the fourth.
	ASSERT_EQ(idev->mc_count, 1) << "the all-hosts group";
	join(G1);
	join(G2);
	EXPECT_EQ(idev->mc_hash, nullptr);
	const __be32 g3 = kfib_addr(239, 9, 9, 9);
	join(g3);
	ASSERT_NE(idev->mc_hash, nullptr);
	EXPECT_EQ(idev->mc_hash[ip_mc_hash(G1)] != nullptr, true);
	// Groups joined before the hash existed must be found as well as the one that caused it to be
	// made.
	rcu_read_lock();
	for (__be32 g : {G1, G2, g3, IGMP_ALL_HOSTS})
		EXPECT_EQ(ip_check_mc_rcu(idev, g, 0, 17), 1);
	EXPECT_EQ(ip_check_mc_rcu(idev, kfib_addr(239, 9, 9, 8), 0, 17), 0);
	rcu_read_unlock();
	leave(g3);
	leave(G2);
	leave(G1);
	EXPECT_NE(idev->mc_hash, nullptr) << "kept until the device goes";
}

TEST_F(igmp_test, device_filter_modes)
{
	__be32 g1 = G1, g2 = G2, s1 = S1;
	join(G1);
	rtnl_lock();
	// A second, include-mode user naming S1.
	idev->mc_list->users++;
	// The final 0 counts a new user in the given mode besides adding the source. The group now has
	// one exclude user with no sources and one include user with S1; while an exclude user remains
	// the group is in exclude mode, so S2 passes too.
	ASSERT_EQ(ip_mc_add_sources(idev, &g1, MCAST_INCLUDE, 1, &s1, 0), 0);
	rtnl_unlock();
	struct ip_mc_list *im = group(G1);
	EXPECT_EQ(im->filter_mode, MCAST_EXCLUDE);
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S1, 17), 1);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 17), 1);
	rcu_read_unlock();
	// The exclude user goes: include mode, only S1.
	rtnl_lock();
	// Takes back the exclude user that join() brought, with no sources of its own. Only the
	// include user is left, so the mode turns to include and S2 is refused.
	ASSERT_EQ(ip_mc_del_sources(idev, &g1, MCAST_EXCLUDE, 0, nullptr, 0), 0);
	rtnl_unlock();
	EXPECT_EQ(im->filter_mode, MCAST_INCLUDE);
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S1, 17), 1);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 17), 0);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 2), 1) << "IGMP itself is always accepted";
	rcu_read_unlock();
	rtnl_lock();
	EXPECT_EQ(ip_mc_del_sources(idev, &g2, MCAST_INCLUDE, 0, nullptr, 0), -ESRCH);
	ip_mc_del_sources(idev, &g1, MCAST_INCLUDE, 1, &s1, 0);
	rtnl_unlock();
	// Two leaves, one for the join and one for the user added by hand.
	leave(G1);
	leave(G1);
	EXPECT_EQ(group(G1), nullptr);
}

/* ---- Validation for others ---- */

struct sk_buff *ip_igmp_packet(const std::vector<u8> &msg, __be32 dst, u8 proto = 2)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = (struct ipv4_header *)skb_put(skb, 20);
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)(20 + msg.size()));
	iph->ttl = 1;
	iph->protocol = proto;
	iph->daddr = dst;
	ip_send_check(iph);
	memcpy(skb_put(skb, (unsigned)msg.size()), msg.data(), msg.size());
	return skb;
}

TEST_F(igmp_test, packets_checked_for_other_parts)
{
	// -EINVAL marks IGMP that is malformed: a general query to a unicast address, or a 10-byte
	// query, too long for version 2 and too short for version 3. -ENOMSG marks what is not a known
	// IGMP message, by type or by IP protocol.
	struct {
		std::vector<u8> msg;
		__be32 dst;
		u8 proto;
		int want;
	} cases[] = {
		{igmp_msg(0x11, 100, 0), IGMP_ALL_HOSTS, 2, 0},
		{igmp_msg(0x11, 100, 0), kfib_addr(10, 0, 0, 1), 2, -EINVAL},
		{igmp_msg(0x11, 100, G1), G1, 2, 0},
		{igmp_msg(0x11, 0, 0, {0, 0}), IGMP_ALL_HOSTS, 2, -EINVAL},
		{igmp_msg(0x16, 0, G1), G1, 2, 0},
		{igmp_msg(0x22, 0, 0), IGMPV3_ALL_MCR, 2, 0},
		{igmp_msg(0x30, 0, 0), IGMPV3_ALL_MCR, 2, -ENOMSG},
		{igmp_msg(0x16, 0, G1), G1, 17, -ENOMSG},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = ip_igmp_packet(c.msg, c.dst, c.proto);
		EXPECT_EQ(ip_mc_check_igmp(skb), c.want) << (int)c.msg[0];
		kfree_skb(skb);
	}
	// A bad checksum.
	std::vector<u8> bad = igmp_msg(0x16, 0, G1);
	// One bit of the checksum itself is turned, so the rest of the message stays valid and the
	// checksum alone can cause the refusal.
	bad[2] ^= 1;
	struct sk_buff *skb = ip_igmp_packet(bad, G1);
	EXPECT_EQ(ip_mc_check_igmp(skb), -EINVAL);
	kfree_skb(skb);
}

} // namespace

/* ---- Socket memberships ---- */

namespace {

// Adds sockets to the fixture. Its join() takes a socket and hides the device-level join(g) of the
// base, so a group here has users only through sockets.
struct igmp_sock_test : igmp_test {
	std::vector<struct socket *> socks;

	void TearDown() override
	{
		krtnl_release_after_failure();
		for (auto *s : socks) {
			// Memberships are dropped before the socket is released, and both before the base
			// TearDown(), while the device is still there. The call is made without RTNL, unlike
			// the join and source calls below.
			ip_mc_drop_socket(s->sk);
			sock_release(s);
		}
		socks.clear();
		igmp_test::TearDown();
	}
	struct sock *make()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &s, 1), 0);
		if (!s)
			return nullptr;
		socks.push_back(s);
		return s->sk;
	}
	// MCAST_EXCLUDE with no sources is an ordinary any-source join. MCAST_INCLUDE starts with an
	// empty list, to which source() then adds.
	int join(struct sock *sk, __be32 g, int ifindex, unsigned int mode = MCAST_EXCLUDE)
	{
		struct ip_mreqn mr = {g, 0, ifindex};
		rtnl_lock();
		int err = ip_mc_join_group_ssm(sk, &mr, mode);
		rtnl_unlock();
		return err;
	}
	// An add of 1 puts the source on the socket's list and 0 takes it off. The interface address
	// stays 0 because the device is given by its index.
	int source(struct sock *sk, int add, int mode, __be32 g, __be32 src)
	{
		struct ip_mreq_source ms = {g, 0, src};
		rtnl_lock();
		int err = ip_mc_source(add, mode, sk, &ms, e0->dev->ifindex);
		rtnl_unlock();
		return err;
	}
	int msfilter(struct sock *sk, __be32 g, u32 mode, std::vector<__be32> srcs)
	{
		// The source list is the tail of the structure, so the buffer is sized by the number of
		// sources. The vector zeroes it, which leaves the interface field 0.
		std::vector<u8> buf(IP_MSFILTER_SIZE(srcs.size()));
		auto *msf = (struct ip_msfilter *)buf.data();
		msf->imsf_multiaddr = g;
		msf->imsf_fmode = mode;
		msf->imsf_numsrc = (u32)srcs.size();
		memcpy(msf->imsf_slist, srcs.data(), 4 * srcs.size());
		rtnl_lock();
		int err = ip_mc_msfilter(sk, msf, e0->dev->ifindex);
		rtnl_unlock();
		return err;
	}
	// Gives 1 if the socket would receive a packet from src to g that arrived on e0, and 0 if its
	// filter refuses it.
	int allow(struct sock *sk, __be32 g, __be32 src)
	{
		return ip_mc_sf_allow(sk, g, src, e0->dev->ifindex, 0);
	}
};

TEST_F(igmp_sock_test, join_limits_and_errors)
{
	struct sock *sk = make();
	ASSERT_TRUE(sk);
	int ifx = e0->dev->ifindex;
	EXPECT_EQ(join(sk, kfib_addr(10, 0, 0, 9), ifx), -EINVAL);
	EXPECT_EQ(join(sk, G1, 9999), -ENODEV);
	ASSERT_EQ(join(sk, G1, ifx), 0);
	EXPECT_EQ(join(sk, G1, ifx), -EADDRINUSE);
	// The refused duplicate must not leave a second user on the device, or the group would outlive
	// the socket's leave.
	EXPECT_EQ(group(G1)->users, 1);
	for (u32 i = 1; i < 20; i++)
		ASSERT_EQ(join(sk, htonl(0xef020000u + i), ifx), 0) << i;
	EXPECT_EQ(join(sk, htonl(0xef030000u), ifx), -ENOBUFS) << "the 21st";
	// Each membership is charged 32 bytes to the socket's option memory, 640 for the 20; the
	// refused joins are charged nothing.
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 20 * 32);
	struct ip_mreqn mr = {G1, 0, ifx};
	rtnl_lock();
	EXPECT_EQ(ip_mc_leave_group(sk, &mr), 0);
	EXPECT_EQ(ip_mc_leave_group(sk, &mr), -EADDRNOTAVAIL);
	rtnl_unlock();
	EXPECT_EQ(group(G1), nullptr);
	// Gives back the 19 memberships that remain after G1 was left, and their 608 bytes with them.
	ip_mc_drop_socket(sk);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	EXPECT_EQ(idev->mc_count, 1) << "only the all-hosts group is left";
}

TEST_F(igmp_sock_test, source_lists)
{
	struct sock *sk = make();
	ASSERT_TRUE(sk);
	EXPECT_EQ(source(sk, 1, MCAST_INCLUDE, G1, S1), -EINVAL) << "a join comes first";
	ASSERT_EQ(join(sk, G1, e0->dev->ifindex, MCAST_INCLUDE), 0);
	for (u32 i = 0; i < 10; i++)
		ASSERT_EQ(source(sk, 1, MCAST_INCLUDE, G1, htonl(0x0a000100u + i)), 0) << i;
	EXPECT_EQ(source(sk, 1, MCAST_INCLUDE, G1, htonl(0x0a0001ffu)), -ENOBUFS) << "the 11th";
	// This source is on the list already, yet the answer is the limit's error: a full list is
	// refused before it is searched. With the limit raised, the repeat below gets -EADDRNOTAVAIL
	// instead.
	EXPECT_EQ(source(sk, 1, MCAST_INCLUDE, G1, htonl(0x0a000100u)), -ENOBUFS);
	init_net.ipv4.inet.sysctl_igmp_max_msf = 15;
	ASSERT_EQ(source(sk, 1, MCAST_INCLUDE, G1, htonl(0x0a0001ffu)), 0);
	struct ip_mc_sock_membership *m = *ip_mc_sock_list(sk);
	EXPECT_EQ(m->filter->capacity, 20u) << "grown by 10";
	EXPECT_EQ(m->filter->count, 11u);
	EXPECT_EQ(source(sk, 1, MCAST_INCLUDE, G1, htonl(0x0a0001ffu)), -EADDRNOTAVAIL) << "listed already";
	EXPECT_EQ(source(sk, 1, MCAST_EXCLUDE, G1, S2), -EINVAL) << "another mode";
	// Put back for the tests that follow. The 11 sources accepted under the higher limit stay on
	// the list and still decide what is allowed.
	init_net.ipv4.inet.sysctl_igmp_max_msf = 10;
	EXPECT_EQ(allow(sk, G1, htonl(0x0a000105u)), 1);
	EXPECT_EQ(allow(sk, G1, S2), 0);

	// The last include source removed leaves the group.
	struct sock *sk2 = make();
	ASSERT_EQ(join(sk2, G2, e0->dev->ifindex, MCAST_INCLUDE), 0);
	ASSERT_EQ(source(sk2, 1, MCAST_INCLUDE, G2, S1), 0);
	// Removing a source that is not listed is an error and changes nothing, so S1 is still there
	// for the next call.
	EXPECT_EQ(source(sk2, 0, MCAST_INCLUDE, G2, S2), -EADDRNOTAVAIL);
	ASSERT_EQ(source(sk2, 0, MCAST_INCLUDE, G2, S1), 0);
	EXPECT_EQ(*ip_mc_sock_list(sk2), nullptr);
	EXPECT_EQ(group(G2), nullptr);
}

TEST_F(igmp_sock_test, whole_filters_and_mixed_modes)
{
	struct sock *a = make(), *b = make();
	ASSERT_TRUE(a && b);
	ASSERT_EQ(join(a, G1, e0->dev->ifindex), 0);
	ASSERT_EQ(join(b, G1, e0->dev->ifindex), 0);
	// b: include S1 only; a stays exclude-none (any source).
	ASSERT_EQ(msfilter(b, G1, MCAST_INCLUDE, {S1}), 0);
	struct ip_mc_list *im = group(G1);
	// The device has to satisfy both sockets, so a's any-source membership keeps it in exclude
	// mode. The narrower wish of b is applied per socket, by allow().
	EXPECT_EQ(im->filter_mode, MCAST_EXCLUDE);
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S1, 17), 1);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 17), 1);
	rcu_read_unlock();
	EXPECT_EQ(allow(b, G1, S1), 1);
	EXPECT_EQ(allow(b, G1, S2), 0);
	EXPECT_EQ(allow(a, G1, S2), 1);
	// a: exclude S2; now S2 is wanted by nobody on the device.
	ASSERT_EQ(msfilter(a, G1, MCAST_EXCLUDE, {S2}), 0);
	rcu_read_lock();
	// The device refuses a source once each exclude user excludes it and no include user names it.
	// S2 meets both conditions; S1 is named by b and not excluded by a.
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 17), 0);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S1, 17), 1);
	rcu_read_unlock();
	// Exclude with no sources is an any-source membership again.
	ASSERT_EQ(msfilter(a, G1, MCAST_EXCLUDE, {}), 0);
	EXPECT_EQ((*ip_mc_sock_list(a))->filter, nullptr);
	EXPECT_EQ(allow(a, G1, S2), 1);
	// Include with no sources leaves.
	ASSERT_EQ(msfilter(b, G1, MCAST_INCLUDE, {}), 0);
	EXPECT_EQ(*ip_mc_sock_list(b), nullptr);
	// Only a is left, so b's empty include filter gave up its use of the group on the device too.
	EXPECT_EQ(group(G1)->users, 1);
	EXPECT_EQ(msfilter(b, G1, 2, {}), -EINVAL);
	EXPECT_EQ(msfilter(b, G2, MCAST_EXCLUDE, {}), -EINVAL) << "not joined";
}

TEST_F(igmp_sock_test, unjoined_groups_follow_the_all_multicast_flag)
{
	struct sock *sk = make();
	ASSERT_TRUE(sk);
	EXPECT_EQ(allow(sk, kfib_addr(10, 0, 0, 1), S1), 1) << "not multicast";
	inet_clear_bit(INET_FLAGS_MC_ALL, sk);
	EXPECT_EQ(allow(sk, G2, S1), 0);
	inet_set_bit(INET_FLAGS_MC_ALL, sk);
	EXPECT_EQ(allow(sk, G2, S1), 1);
}

} // namespace

/* ---- Messages on the wire ---- */

namespace {

// One group record of a version 3 report. The types the tests look for are 1 and 2 for a filter as
// it stands, 4 for a change to exclude and 6 for newly blocked sources.
struct igmp_record {
	u8 type;
	__be32 group;
	std::vector<__be32> sources;
};
// One IGMP message e0 sent: where to, its type, and a v3 report's records.
struct igmp_sent {
	__be32 dst = 0;
	u8 ttl = 0, type = 0;
	__be32 group = 0;
	size_t ip_len = 0;
	std::vector<igmp_record> records;
};

std::vector<igmp_sent> igmp_frames(const std::vector<std::vector<u8>> &frames)
{
	std::vector<igmp_sent> out;
	for (auto &f : frames) {
		// The shortest frame of interest has 46 bytes: 14 of Ethernet header, 24 of IP header
		// including 4 of options, and 8 of IGMP. Bytes 12 and 13 must say IPv4.
		if (f.size() < 14 + 24 + 8 || f[12] != 0x08 || f[13] != 0x00)
			continue;
		const u8 *ip = &f[14];
		// The header length is counted in 4-byte words: a value of 6 gives 24 bytes.
		unsigned int ihl = (ip[0] & 15) * 4u;
		if (ip[9] != 2)
			continue;
		igmp_sent m;
		memcpy(&m.dst, ip + 16, 4);
		m.ttl = ip[8];
		m.ip_len = (size_t)(ip[2] << 8 | ip[3]);
		const u8 *g = ip + ihl;
		m.type = g[0];
		// This is a group only in version 1 and 2 messages. In a version 3 report the same bytes
		// hold the record count, and the groups are in the records.
		memcpy(&m.group, g + 4, 4);
		if (m.type == 0x22) {
			unsigned int n = (unsigned)(g[6] << 8 | g[7]);
			const u8 *r = g + 8;
			for (unsigned int i = 0; i < n; i++) {
				igmp_record rec;
				rec.type = r[0];
				unsigned int ns = (unsigned)(r[2] << 8 | r[3]);
				memcpy(&rec.group, r + 4, 4);
				rec.sources.resize(ns);
				memcpy(rec.sources.data(), r + 8, 4 * ns);
				// Steps over the 8-byte record header, the auxiliary data, counted in 4-byte
				// words, and the sources. A record with 2 sources and no auxiliary data takes 16
				// bytes.
				r += 8 + r[1] * 4 + 4 * ns;
				m.records.push_back(rec);
			}
		}
		out.push_back(m);
	}
	return out;
}

// Reads back what e0 sent. The two using lines bring both forms of join() into view, since the one
// for sockets would otherwise hide the one for the device.
struct igmp_wire_test : igmp_sock_test {
	using igmp_sock_test::join;
	using igmp_test::join;
	// Taking the frames also clears them, so each call shows what was sent since the last one;
	// some tests call it just to discard.
	std::vector<igmp_sent> sent()
	{
		auto v = igmp_frames(e0->frames);
		e0->frames.clear();
		return v;
	}
};

TEST_F(igmp_wire_test, version_2_leave_only_from_the_last_reporter)
{
	force(2);
	join(G1);
	ktest_tick(3);
	auto v = sent();
	ASSERT_FALSE(v.empty());
	EXPECT_EQ(v[0].type, 0x16);
	EXPECT_EQ(v[0].dst, G1);
	EXPECT_EQ(v[0].ttl, 1);
	leave(G1);
	// The leave goes out at once, with no ticks in between. It is addressed to the routers, so the
	// group is found in the message body rather than in the destination.
	v = sent();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].type, 0x17);
	EXPECT_EQ(v[0].dst, IGMP_ALL_ROUTER);
	EXPECT_EQ(v[0].group, G1);

	// Another host's report answers the query: this host is no longer the last reporter.
	join(G1);
	ktest_tick(2 * HZ);
	rx(igmp_msg(0x11, 100, 0), IGMP_ALL_HOSTS);
	// Arrives while the answer to the query is still pending, so it cancels the answer and clears
	// this host's mark as last reporter.
	rx(igmp_msg(0x16, 0, G1), G1);
	sent();
	leave(G1);
	EXPECT_TRUE(sent().empty());
}

TEST_F(igmp_wire_test, version_3_join_repeats_its_change_report)
{
	join(G1);
	EXPECT_TRUE(sent().empty()) << "the first change report waits for the timer";
	EXPECT_EQ((long)(idev->change_timer.expires - jiffies), 2);
	ktest_tick(3);
	auto v = sent();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].type, 0x22);
	EXPECT_EQ(v[0].dst, IGMPV3_ALL_MCR);
	ASSERT_EQ(v[0].records.size(), 1u);
	EXPECT_EQ(v[0].records[0].type, 4) << "change to exclude";
	EXPECT_EQ(v[0].records[0].group, G1);
	// Long enough for the remaining repeats, which follow at random intervals.
	ktest_tick(5 * HZ);
	size_t more = sent().size();
	EXPECT_EQ(1 + more, (size_t)idev->robustness) << "robustness reports in all";

	// A source blocked later: its change report goes out robustness times too.
	rtnl_lock();
	__be32 g = G1, src = S1;
	// The final 1 changes the sources without counting another user. The one exclude user from
	// join() now excludes S1, so the device as a whole blocks it and has a change to report.
	ASSERT_EQ(ip_mc_add_sources(idev, &g, MCAST_EXCLUDE, 1, &src, 1), 0);
	rtnl_unlock();
	ktest_tick(5 * HZ);
	v = sent();
	ASSERT_EQ(v.size(), (size_t)idev->robustness);
	for (auto &m : v) {
		ASSERT_EQ(m.records.size(), 1u);
		EXPECT_EQ(m.records[0].type, 6) << "block old sources";
		EXPECT_EQ(m.records[0].sources, std::vector<__be32>{S1});
	}
	leave(G1);
}

TEST_F(igmp_wire_test, large_source_lists_split_at_the_mtu_or_cut)
{
	rtnl_lock();
	ASSERT_EQ(dev_set_mtu(e0->dev, 1000), 0);
	rtnl_unlock();
	init_net.ipv4.inet.sysctl_igmp_max_msf = 300;
	std::vector<__be32> srcs;
	// 300 sources need 1200 bytes, more than one report can hold at an MTU of 1000.
	for (u32 i = 0; i < 300; i++)
		srcs.push_back(htonl(0x0a010000u + i));
	struct sock *a = make(), *b = make();
	ASSERT_TRUE(a && b);
	ASSERT_EQ(join(a, G1, e0->dev->ifindex), 0);
	ASSERT_EQ(msfilter(a, G1, MCAST_INCLUDE, srcs), 0);
	ASSERT_EQ(join(b, G2, e0->dev->ifindex), 0);
	ASSERT_EQ(msfilter(b, G2, MCAST_EXCLUDE, srcs), 0);
	// Lets the change reports of the joins and filters run out, so that the frames read below are
	// the answer to the query.
	ktest_tick(10 * HZ);
	sent();

	// The answer to a general query states each group's whole filter.
	rx(v3_query(10, 0, 2, 0), IGMP_ALL_HOSTS);
	ktest_tick(102);
	std::vector<__be32> included, excluded;
	int excl_records = 0;
	for (auto &m : sent()) {
		EXPECT_LE(m.ip_len, 1000u) << "never above the MTU";
		for (auto &r : m.records) {
			if (r.group == G1) {
				EXPECT_EQ(r.type, 1) << "mode is include";
				included.insert(included.end(), r.sources.begin(), r.sources.end());
			} else if (r.group == G2) {
				EXPECT_EQ(r.type, 2) << "mode is exclude";
				excluded.insert(excluded.end(), r.sources.begin(), r.sources.end());
				excl_records++;
			}
		}
	}
	// The order of the sources in the reports is not part of the check, so both lists are sorted
	// before they are compared.
	std::sort(included.begin(), included.end());
	std::vector<__be32> want = srcs;
	std::sort(want.begin(), want.end());
	EXPECT_EQ(included, want) << "an include record is split over reports";
	EXPECT_EQ(excl_records, 1) << "an exclude record is cut, not split";
	// The MTU less 24 bytes of IP header, 8 of report header and 8 of record header leaves 960,
	// room for 240 of the 300 sources. Leaving excluded sources out merely lets more traffic
	// through, while leaving included ones out would lose wanted traffic.
	EXPECT_EQ(excluded.size(), (1000u - 24 - 8 - 8) / 4);
	init_net.ipv4.inet.sysctl_igmp_max_msf = 10;
	rtnl_lock();
	dev_set_mtu(e0->dev, 1500);
	rtnl_unlock();
}

TEST_F(igmp_wire_test, closing_a_socket_leaves_its_groups)
{
	struct socket *s = nullptr;
	// Made by hand rather than with make(), because TearDown() would release a socket from that
	// list a second time. There is no ip_mc_drop_socket() either: the release alone has to leave
	// the group.
	ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &s, 1), 0);
	ASSERT_EQ(join(s->sk, G1, e0->dev->ifindex), 0);
	ASSERT_TRUE(group(G1));
	sock_release(s);
	EXPECT_EQ(group(G1), nullptr);
}

} // namespace
