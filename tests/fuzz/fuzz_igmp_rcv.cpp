// Received IGMP messages from the input, on a recording Ethernet device
// with 10.0.0.1/24 that is in 239.1.2.3 (any source) and 239.1.2.4
// (include 10.0.0.50): up to four messages, each a class byte (packet
// type, destination, forced version) and the message's bytes as they come.
// Each goes whole, with its IPv4 header, to ip_mc_check_igmp, and its IGMP
// part to igmp_receive.
//
// Invariants: ip_mc_check_igmp gives 0, -EINVAL or -ENOMSG, and 0 only for
// a message of a known type with a right checksum; every frame the host
// sends is IGMP with TTL 1 and the Router Alert option, within the MTU, to
// a group address; once the device goes down no timer is left, and no
// buffer is left at all (the groups' neighbour entries, made at start-up,
// are held so that idle collection does not count against an input).
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kfib.h"
#include "support/kneigh.h"
#include "support/ksockfamily.h"
#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <zelvo/igmp.h>
#include <zelvo/checksum.h>
#include <zelvo/rtnetlink.h>

int blackhole_netdev_init(void);

namespace {

struct neigh_eth *eth;
struct in_device *idev;
struct socket *member;

constexpr __be32 ADDR = kfib_addr(10, 0, 0, 1);
constexpr __be32 G_ANY = kfib_addr(239, 1, 2, 3), G_SRC = kfib_addr(239, 1, 2, 4);
constexpr __be32 SRC = kfib_addr(10, 0, 0, 50);

void add_route(struct fib_table *tb, struct fib_config cfg)
{
	struct netlink_ext_ack ack = {};
	if (fib_table_insert(&init_net, tb, &cfg, &ack))
		abort();
}

// A received IPv4 packet of protocol 2 carrying msg, as the device hands it up.
struct sk_buff *igmp_packet(const std::vector<u8> &msg, __be32 dst, u8 pkt_type)
{
	struct sk_buff *skb = alloc_skb(128 + (unsigned)msg.size(), GFP_KERNEL);
	if (!skb)
		abort();
	skb_reserve(skb, 64);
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
	ip_send_check(iph);
	if (!msg.empty())
		memcpy(skb_put(skb, (unsigned)msg.size()), msg.data(), msg.size());
	skb->dev = eth->dev;
	skb->pkt_type = pkt_type;
	skb->protocol = htons(0x0800);
	return skb;
}

void receive(const std::vector<u8> &msg, __be32 dst, u8 pkt_type)
{
	struct sk_buff *skb = igmp_packet(msg, dst, pkt_type);
	skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	rcu_read_lock();
	igmp_receive(skb);
	rcu_read_unlock();
}

// Queries of every kind, so that the routes their answers take are cached once.
void prime()
{
	auto query = [](u8 code, __be32 group, std::vector<u8> extra) {
		std::vector<u8> m = {0x11, code, 0, 0};
		m.resize(8);
		memcpy(&m[4], &group, 4);
		m.insert(m.end(), extra.begin(), extra.end());
		__sum16 c = csum_fold(__csum_partial(m.data(), (int)m.size(), 0));
		memcpy(&m[2], &c, 2);
		return m;
	};
	for (int version = 1; version <= 3; version++) {
		rtnl_lock();
		ipv4_devconf_set(&idev->cnf, IN4CONF_FORCE_IGMP_VERSION, version);
		rtnl_unlock();
		receive(query(10, 0, {}), IGMP_ALL_HOSTS, PKT_TYPE_MULTICAST);
		receive(query(10, 0, {2, 0, 0, 0}), IGMP_ALL_HOSTS, PKT_TYPE_MULTICAST);
		for (__be32 g : {G_ANY, G_SRC})
			receive(query(10, g, {2, 0, 0, 0}), g, PKT_TYPE_MULTICAST);
		ktest_tick(1200);
	}
	// Version 2 leaves from the last reporter go to all routers: that route too.
	rtnl_lock();
	ipv4_devconf_set(&idev->cnf, IN4CONF_FORCE_IGMP_VERSION, 2);
	rtnl_unlock();
	receive(query(10, 0, {}), IGMP_ALL_HOSTS, PKT_TYPE_MULTICAST);
	ktest_tick(1200);
	rtnl_lock();
	ip_mc_down(idev);
	ip_mc_up(idev);
	ipv4_devconf_set(&idev->cnf, IN4CONF_FORCE_IGMP_VERSION, 0);
	ip_mc_down(idev);
	ip_mc_up(idev);
	rtnl_unlock();
	ktest_tick(1200);
}

bool timers_idle()
{
	if (timer_pending(&idev->gq_timer) || timer_pending(&idev->change_timer))
		return false;
	for (struct ip_mc_list *im = idev->mc_list; im; im = im->next)
		if (timer_pending(&im->timer))
			return false;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	neigh_fixture_boot();
	if (net_sysctl_init())
		abort();
	// What the FIB's namespace set-up registers with (subsystem level in the image).
	if (fib_notifier_init() || fib_rules_init())
		abort();
	arp_init();
	if (ip_route_setup() || blackhole_netdev_init())
		abort();
	inet_peer_setup();
	// The IPv4 socket layer brings the namespace's IGMP settings and the member socket.
	ksockfs_boot();
	if (inet_family_register())
		abort();
	inet_protosw_setup();
	inet_mibs_setup();
	inet_transports_setup();
	inet_pernet_setup();
	eth = neigh_eth_create("fz0", 1);
	if (!eth)
		abort();
	rtnl_lock();
	idev = __in_dev_get_rtnl(eth->dev);
	struct fib_table *main_tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	struct fib_table *local_tb = fib_new_table(&init_net, RT_TABLE_LOCAL);
	struct in_ifaddr *ifa = inet_alloc_ifa(idev);
	ifa->ifa_local = ifa->ifa_address = ADDR;
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	memcpy(ifa->ifa_label, "fz0", 4);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	if (__inet_insert_ifa(ifa, nullptr, 0, nullptr))
		abort();
	struct fib_config local = kfib_route(ADDR, 32, RT_TABLE_LOCAL);
	local.fc_type = RTN_LOCAL;
	local.fc_scope = RT_SCOPE_HOST;
	local.fc_oif = eth->dev->ifindex;
	int err = fib_table_insert(&init_net, local_tb, &local, nullptr);
	if (err && err != -EEXIST)
		abort();
	struct fib_config net = kfib_route(kfib_addr(10, 0, 0, 0), 24);
	net.fc_oif = eth->dev->ifindex;
	net.fc_scope = RT_SCOPE_LINK;
	err = fib_table_insert(&init_net, main_tb, &net, nullptr);
	if (err && err != -EEXIST)
		abort();
	struct fib_config mc = kfib_route(kfib_addr(224, 0, 0, 0), 4);
	mc.fc_oif = eth->dev->ifindex;
	mc.fc_scope = RT_SCOPE_LINK;
	add_route(main_tb, mc);
	rtnl_unlock();

	if (__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &member, 1))
		abort();
	struct ip_mreqn any = {G_ANY, 0, eth->dev->ifindex};
	struct ip_mreqn one = {G_SRC, 0, eth->dev->ifindex};
	struct ip_mreq_source src = {G_SRC, 0, SRC};
	rtnl_lock();
	if (ip_mc_join_group(member->sk, &any) || ip_mc_join_group_ssm(member->sk, &one, MCAST_INCLUDE) ||
	    ip_mc_source(1, MCAST_INCLUDE, member->sk, &src, eth->dev->ifindex))
		abort();
	rtnl_unlock();
	prime();
	// The neighbour entries of the groups answers go to would be collected
	// when idle and made again by a later input: made and held here, they stay.
	for (__be32 a : {G_ANY, G_SRC, IGMPV3_ALL_MCR, IGMP_ALL_ROUTER})
		if (IS_ERR_OR_NULL(neigh_create(&arp_tbl, &a, eth->dev)))
			abort();
	eth->frames.clear();
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	static const __be32 dsts[] = {IGMP_ALL_HOSTS, G_ANY, G_SRC, IGMPV3_ALL_MCR, ADDR, IGMP_ALL_ROUTER};
	{
		fuzz::NoLeaks no_leaks;
		for (int n = 0; n < 4 && in.n; n++) {
			u8 cls = in.u8();
			u8 pkt_type = cls & 3;
			__be32 dst = dsts[(cls >> 2) % 6];
			rtnl_lock();
			ipv4_devconf_set(&idev->cnf, IN4CONF_FORCE_IGMP_VERSION, (cls >> 5) & 3);
			rtnl_unlock();
			u16 len = in.u8();
			std::vector<u8> msg;
			for (u16 i = 0; i < len && in.n; i++)
				msg.push_back(in.u8());

			struct sk_buff *skb = igmp_packet(msg, dst, pkt_type);
			int err = ip_mc_check_igmp(skb);
			fuzz_check(err == 0 || err == -EINVAL || err == -ENOMSG, "ip_mc_check_igmp %d", err);
			if (err == 0) {
				fuzz_check(msg.size() >= 8 && csum_fold(__csum_partial(msg.data(), (int)msg.size(), 0)) == 0,
					   "a message of %zu bytes with a bad checksum taken", msg.size());
				fuzz_check(msg[0] == 0x11 || msg[0] == 0x12 || msg[0] == 0x16 || msg[0] == 0x17 ||
						   msg[0] == 0x22,
					   "type %#x taken", msg[0]);
			}
			kfree_skb(skb);
			receive(msg, dst, pkt_type);
			// Answers to short deadlines go out; longer ones are stopped below.
			ktest_tick(150);
		}
		for (auto &f : eth->frames) {
			fuzz_check(f.size() >= 14 + 24 + 8 && f[12] == 0x08 && f[13] == 0x00, "a frame of %zu bytes",
				   f.size());
			const u8 *ip = &f[14];
			fuzz_check(ip[0] == 0x46 && ip[8] == 1 && ip[9] == 2, "header %#x ttl %u protocol %u", ip[0], ip[8],
				   ip[9]);
			fuzz_check(ip[20] == 0x94 && ip[21] == 4, "no Router Alert");
			fuzz_check((size_t)(ip[2] << 8 | ip[3]) <= eth->dev->mtu, "%u bytes above the MTU",
				   ip[2] << 8 | ip[3]);
			fuzz_check(ip[16] >= 224 && ip[16] <= 239, "sent to %u.%u.%u.%u", ip[16], ip[17], ip[18], ip[19]);
		}
		eth->frames.clear();
		// The device going down stops every timer and drops pending records; up again rejoins.
		rtnl_lock();
		ip_mc_down(idev);
		fuzz_check(timers_idle(), "a timer left running after the device went down");
		ip_mc_up(idev);
		rtnl_unlock();
		ktest_tick(1200);
		eth->frames.clear();
		rcu_test_end_grace_period();
	}
	return 0;
}
