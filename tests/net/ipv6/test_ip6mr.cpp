// IPv6 multicast routing driven by a test daemon on a raw ICMPv6 socket over
// three devices: the daemon's options and their refusals, interfaces and
// routes, the forwarding decisions, the unresolved queue with its upcalls
// and expiry, route-get requests that wait for an entry, PIM register
// receive, the messages of family 129 and the /proc files.
#include <string>
#include <vector>
#include <cstring>

#include "support/kip6mr.h"
#include "support/knetlink.h"
#include "support/krtnl.h"
#include "support/kproc_net.h"
#include <net/fib_notifier.h>
#include <net/ip6_route.h>
#include <zelvo/jiffies.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/user_namespace.h>
#include <uapi/rtnetlink.h>
#include <uapi/netlink_numbers.h>

using namespace ip6mrt;

// Plays the routing daemon against the multicast router and watches each way a packet can leave
// it: transmitted packets are caught in sent, decapsulated ones in rx_handed, and upcalls are read
// from the daemon's own socket. A typical test attaches with IP6_MR_OPT_INIT, adds interfaces,
// then routes, and feeds packets in with mc_in. out() and upcalls() hand over what has gathered
// since their last call, so the order of checks matters. Assert limits and expiry are tested by
// moving the clock with ktest_tick, and netlink tests compare the answers a second socket
// receives.
std::vector<struct sk_buff *> rx_handed;

// Takes the place of ip6_output through the linker's wrap naming. The name spells out the
// parameter types, so a changed signature needs a changed name here.
extern "C" int __wrap__Z10ip6_outputP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
								    struct sk_buff *skb)
{
	// The record has to be taken before the packet is freed. Returning 0 reports a successful
	// send.
	sent.push_back(take(skb));
	kfree_skb(skb);
	return 0;
}
// Decapsulated registers are kept for the test to look at.
extern "C" int __wrap__Z8netif_rxP7sk_buff(struct sk_buff *skb)
{
	// The list now owns the packet; TearDown frees it.
	rx_handed.push_back(skb);
	return 0;
}

namespace {

// A group of global scope. The input test sets it against ff02::9, whose link-local scope keeps it
// from being forwarded.
const char *const G = "ff0e::1";
const char *const S_A = "2001:db8:1::9";
const char *const S_B = "2001:db8:2::9";

using kind_list = std::vector<std::pair<int, int>>;

struct ip6mr_test : ip6mr_env {
	void TearDown() override
	{
		// The kept packets can point at a register device, so they are freed before the
		// environment is taken down. The list is global and must be empty for the next test.
		for (struct sk_buff *skb : rx_handed)
			kfree_skb(skb);
		rx_handed.clear();
		ip6mr_env::TearDown();
	}
	// The lookup runs inside an RCU read section. Null means the table holds no such entry, which
	// the deletion checks rely on.
	struct ip6mr_cache_entry *find(const char *origin, const char *group, u32 id = IP6MR_TABLE_DEFAULT)
	{
		struct in6_addr o = kfib6_addr(origin), g = kfib6_addr(group);
		rcu_read_lock();
		struct ip6mr_cache_entry *c = ip6mr_cache_lookup(table(id), &o, &g);
		rcu_read_unlock();
		return c;
	}
};

TEST_F(ip6mr_test, daemon_options_and_their_refusals)
{
	struct socket *raw_udp = raw6(17);
	ASSERT_TRUE(raw_udp);
	EXPECT_EQ(opt_int(raw_udp, IP6_MR_OPT_INIT, 1), -EOPNOTSUPP) << "only ICMPv6 raw sockets";
	EXPECT_EQ(opt(ctl, IP6_MR_OPT_INIT, "\1\0\0", 3), -EINVAL);
	EXPECT_EQ(table()->ctl_sk, nullptr) << "a refused option changes nothing";

	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_INIT, 1), 0);
	EXPECT_EQ(table()->ctl_sk, ctl->sk);
	EXPECT_EQ(init_net.ipv6.devconf_all->mc_forwarding, 1);
	struct socket *second = raw6();
	EXPECT_EQ(opt_int(second, IP6_MR_OPT_INIT, 1), -EADDRINUSE);

	// Getting: the version, with the caller's length clamped to 4; 206 cannot be set.
	for (auto [asked, want_len, want] : std::vector<std::tuple<int, int, std::string>>{
		     {2, 2, std::string("\0\x00\xAA\xAA", 4)}, {8, 4, std::string("\0\0\x03\x05", 4)}}) {
		int len = asked;
		std::string bytes;
		ASSERT_EQ(getopt(ctl, IP6_MR_OPT_VERSION, &len, &bytes), 0);
		EXPECT_EQ(len, want_len);
		// Asking for 2 bytes gets 2, and the 0xAA after them shows that the rest of the buffer was
		// left alone. Asking for 8 gets the full 4.
		EXPECT_EQ(bytes.substr(0, 4), want) << asked;
	}
	int neg = -1;
	std::string bytes;
	EXPECT_EQ(getopt(ctl, IP6_MR_OPT_VERSION, &neg, &bytes), -EINVAL);
	EXPECT_EQ(opt_int(ctl, IP6_MR_OPT_VERSION, 1), -ENOPROTOOPT);
	EXPECT_EQ(opt_int(ctl, 213, 1), -ENOPROTOOPT);
	EXPECT_EQ(opt(ctl, IP6_MR_OPT_ASSERT, "\0\0\0\1\0", 5), -EINVAL) << "exactly 4 bytes";

	// Option 208: 4 also asks for whole packets on a wrong interface; 1 changes nothing once PIM is on.
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_PIM, 4), 0);
	EXPECT_TRUE(table()->do_pim && table()->do_assert && table()->do_wrvifwhole);
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_PIM, 1), 0);
	EXPECT_TRUE(table()->do_wrvifwhole) << "the PIM flag did not change";
	// Passing through 0 makes the following 1 a real change of the PIM flag, so the whole-packet
	// flag is set anew and ends up off.
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_PIM, 0), 0);
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_PIM, 1), 0);
	EXPECT_TRUE(table()->do_pim && table()->do_assert);
	EXPECT_FALSE(table()->do_wrvifwhole);
	int len = 4;
	ASSERT_EQ(getopt(ctl, IP6_MR_OPT_PIM, &len, &bytes), 0);
	EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\1", 4));

	// Tables: the daemon stays on its own; ids above 99999999 are refused.
	EXPECT_EQ(opt_int(ctl, IP6_MR_OPT_TABLE, 5), -EBUSY);
	EXPECT_EQ(opt_int(second, IP6_MR_OPT_TABLE, 100000000), -EINVAL);
	// The highest id allowed. Choosing a table creates it at once, as the next check shows, and a
	// socket that is not yet a daemon may still move to another one.
	ASSERT_EQ(opt_int(second, IP6_MR_OPT_TABLE, 99999999), 0);
	EXPECT_TRUE(table(99999999));
	ASSERT_EQ(opt_int(second, IP6_MR_OPT_TABLE, 5), 0);
	ASSERT_TRUE(table(5));
	ASSERT_EQ(opt_int(second, IP6_MR_OPT_INIT, 1), 0);
	ASSERT_EQ(add_if(second, 3, nullptr, IP6_MR_IF_REGISTER), 0);
	rtnl_lock();
	// The register device of a table other than the default carries the table id in its name:
	// pim6reg5 here, plain pim6reg for the default table.
	struct net_device *reg5 = __dev_get_by_name(&init_net, "pim6reg5");
	rtnl_unlock();
	ASSERT_TRUE(reg5);
	EXPECT_EQ(reg5->type, 779);
	EXPECT_EQ(reg5->mtu, 1452u);
	EXPECT_TRUE(reg5->flags & IFFLAG_NOARP);
	EXPECT_EQ(table(5)->reg_vif, 3);
	// This count belongs to the namespace and not to one table: one for ctl on the default table,
	// one for second on table 5.
	EXPECT_EQ(init_net.ipv6.devconf_all->mc_forwarding, 2);
}

TEST_F(ip6mr_test, interfaces_and_routes_refused_and_accepted)
{
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_INIT, 1), 0);
	// The rows run in order on one table and build on each other: slot 0 is free for the fourth
	// row and taken for the fifth, and the register interface in slot 4 makes a second one in slot
	// 5 fail. Slot 32 is the first number out of range.
	struct {
		u16 slot;
		struct net_device *dev;
		u8 flags;
		int want;
	} cases[] = {
		{32, a, 0, -ENFILE},
		{0, a, 2, -EINVAL},
		{0, nullptr, 0, -EADDRNOTAVAIL},
		{0, a, 0, 0},
		{0, b, 0, -EADDRINUSE},
		{4, nullptr, IP6_MR_IF_REGISTER, 0},
		{5, nullptr, IP6_MR_IF_REGISTER, -EADDRINUSE},
		{1, b, 0, 0},
	};
	for (auto &k : cases)
		EXPECT_EQ(add_if(ctl, k.slot, k.dev, k.flags), k.want) << k.slot << " flags " << (int)k.flags;
	// The count is one above the highest used slot, not the number of interfaces: slots 0, 1 and 4
	// are in use, which gives 5.
	EXPECT_EQ(table()->vif_count, 5);
	EXPECT_EQ(table()->reg_vif, 4);
	EXPECT_EQ(__in6_dev_get(a)->cnf.mc_forwarding, 1);
	rtnl_lock();
	struct net_device *reg = __dev_get_by_name(&init_net, "pim6reg");
	rtnl_unlock();
	ASSERT_TRUE(reg);
	EXPECT_EQ(table()->vifs[4].link, 0) << "the register device reports link 0";

	EXPECT_EQ(route(ctl, S_A, "2001:db8::1", 0, {1}), -EINVAL) << "not a group";
	EXPECT_EQ(route(ctl, S_A, G, 32, {1}), -ENFILE);
	EXPECT_EQ(route(ctl, "::", "::", 0, {4}), 0) << "the all-zero group: a (*, *) entry";
	EXPECT_EQ(route(ctl, S_A, G, 0, {1, 4, 7}), 0);
	struct ip6mr_cache_entry *m = find(S_A, G);
	ASSERT_TRUE(m);
	// The range is half open. Slots 1 and 4 are the outputs, so it runs from 1 up to but not
	// including 5, and a loop over it still has to skip slots 2 and 3.
	EXPECT_EQ(m->common.u.res.oif_lo, 1);
	EXPECT_EQ(m->common.u.res.oif_hi, 5) << "slot 7 has no device: no threshold kept";
	EXPECT_EQ(m->common.u.res.ttls[1], 1);
	// 255 marks a slot that is not an output.
	EXPECT_EQ(m->common.u.res.ttls[7], 255);
	EXPECT_EQ(m->common.u.res.refcount.refs.counter, 1);
	EXPECT_EQ(route(ctl, S_A, G, 0, {}, IP6_MR_OPT_DEL_ROUTE), 0);
	EXPECT_EQ(route(ctl, S_A, G, 0, {}, IP6_MR_OPT_DEL_ROUTE), -ENOENT);
	// The parent-restricted forms only see an entry of that parent.
	ASSERT_EQ(route(ctl, S_A, G, 1, {0}, IP6_MR_OPT_ADD_ROUTE_PARENT), 0);
	EXPECT_EQ(route(ctl, S_A, G, 0, {}, IP6_MR_OPT_DEL_ROUTE_PARENT), -ENOENT);
	EXPECT_EQ(route(ctl, S_A, G, 1, {}, IP6_MR_OPT_DEL_ROUTE_PARENT), 0);

	// Deleting: a free slot, then the highest, which shrinks the count to one above the next used slot.
	EXPECT_EQ(del_if(ctl, 2), -EADDRNOTAVAIL);
	EXPECT_EQ(del_if(ctl, 40), -EADDRNOTAVAIL);
	EXPECT_EQ(del_if(ctl, 4), 0);
	// With slot 4 gone the highest used slot is 1, so the count falls from 5 straight to 2.
	EXPECT_EQ(table()->vif_count, 2);
	EXPECT_EQ(table()->reg_vif, -1);
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_name(&init_net, "pim6reg"), nullptr) << "the register device goes with its slot";
	rtnl_unlock();
	EXPECT_EQ(__in6_dev_get(a)->cnf.mc_forwarding, 1);
	EXPECT_EQ(del_if(ctl, 0), 0);
	EXPECT_EQ(__in6_dev_get(a)->cnf.mc_forwarding, 0);
	// Freeing a low slot does not shrink the count, because slot 1 is still in use.
	EXPECT_EQ(table()->vif_count, 2);
}

TEST_F(ip6mr_test, detach_keeps_static_interfaces_and_routes)
{
	// This socket never becomes the daemon. What it adds is marked static, and that mark decides
	// below what outlives the daemon.
	struct socket *admin = raw6();
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_INIT, 1), 0);
	ASSERT_EQ(add_if(ctl, 0, a), 0);
	ASSERT_EQ(add_if(admin, 1, b), 0) << "a capable socket that is not the daemon's adds static ones";
	ASSERT_EQ(route(ctl, S_A, G, 0, {1}), 0);
	ASSERT_EQ(route(admin, S_B, G, 1, {0}), 0);
	EXPECT_EQ(table()->vifs[1].flags, IP6_MR_IF_STATIC);
	EXPECT_EQ(find(S_B, G)->common.flags, MR_ENTRY_STATIC);
	// An unresolved entry goes with the daemon as well.
	ASSERT_EQ(mc_in(b, S_B, "ff0e::2", 9), 0);
	EXPECT_EQ(atomic_read(&table()->unres_count), 1);

	// Refused without touching the table: the checks after the real detach start from the full
	// state.
	EXPECT_EQ(ip6mr_sk_done(admin->sk), -EACCES) << "not the daemon";
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_DONE, 0), 0);
	EXPECT_EQ(table()->ctl_sk, nullptr);
	EXPECT_EQ(init_net.ipv6.devconf_all->mc_forwarding, 0);
	EXPECT_FALSE(mr_vif_used(&table()->vifs[0]));
	EXPECT_TRUE(mr_vif_used(&table()->vifs[1]));
	EXPECT_EQ(find(S_A, G), nullptr);
	EXPECT_NE(find(S_B, G), nullptr);
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);
	EXPECT_EQ(ip6mr_sk_done(ctl->sk), -EACCES) << "no longer the daemon";

	// Flush by kind: static routes only with bit 1, static interfaces only with bit 3.
	ASSERT_EQ(opt_int(admin, IP6_MR_OPT_FLUSH, IP6_MR_FLUSH_ROUTES | IP6_MR_FLUSH_IFS), 0);
	EXPECT_NE(find(S_B, G), nullptr);
	EXPECT_TRUE(mr_vif_used(&table()->vifs[1]));
	ASSERT_EQ(opt_int(admin, IP6_MR_OPT_FLUSH, IP6_MR_FLUSH_STATIC_ROUTES | IP6_MR_FLUSH_STATIC_IFS), 0);
	EXPECT_EQ(find(S_B, G), nullptr);
	// Both static and ordinary interfaces are gone now, so the count is back at 0.
	EXPECT_EQ(table()->vif_count, 0);
}

TEST_F(ip6mr_test, closing_the_daemon_socket_detaches_it_and_counters_read_through_the_socket)
{
	struct socket *d = raw6();
	ASSERT_EQ(opt_int(d, IP6_MR_OPT_INIT, 1), 0);
	ASSERT_EQ(add_if(d, 0, a), 0);
	// The interface counters come back whole through the socket's ioctl.
	auto *vr = (struct ip6_mr_if_counters *)HOST_USER_START;
	// Filled with ones first, so that the zeros read below must have been written by the call.
	memset(vr, 0xff, sizeof(*vr));
	vr->slot = 0;
	ASSERT_EQ(READ_ONCE(d->ops)->ioctl(d, IP6_MR_IOC_IF_COUNTERS, (unsigned long)vr), 0);
	EXPECT_EQ(vr->pkt_in, 0u);
	EXPECT_EQ(vr->bytes_out, 0u);
	vr->slot = 7;
	EXPECT_EQ(READ_ONCE(d->ops)->ioctl(d, IP6_MR_IOC_IF_COUNTERS, (unsigned long)vr), -EINVAL);

	// Released without option 201: the table forgets the daemon and its interface.
	socks.erase(std::find(socks.begin(), socks.end(), d));
	sock_release(d);
	EXPECT_EQ(table()->ctl_sk, nullptr);
	EXPECT_FALSE(mr_vif_used(&table()->vifs[0]));
	EXPECT_EQ(init_net.ipv6.devconf_all->mc_forwarding, 0);
}

TEST_F(ip6mr_test, forwarding_by_threshold_and_input_interface)
{
	daemon_three_ifs();
	// (S, G) from dga to dgb and dgc: sent highest slot first, the last one gets the packet itself.
	ASSERT_EQ(route(ctl, S_A, G, 0, {0, 1, 2}), 0);
	EXPECT_EQ(mc_in(a, S_A, G, 9, 1), 0);
	// Each string is device, hop limit, tag: the packet came in with hop limit 9 and tag 1 and
	// leaves as 8 and 1.
	EXPECT_EQ(out(), (std::vector<std::string>{"dgc/8/1", "dgb/8/1", "dga/8/1"}))
		<< "an (S, G) entry may send back out of its input interface";
	// A hop limit equal to the threshold (1) is not forwarded; 2 is, lowered to 1.
	EXPECT_EQ(mc_in(a, S_A, G, 1), 0);
	EXPECT_TRUE(out().empty());
	EXPECT_EQ(mc_in(a, S_A, G, 2), 0);
	EXPECT_EQ(out().size(), 3u);
	// The packet with hop limit 1 counts as received on the interface and as a use of the route,
	// but not as sent: 3 in, 2 out.
	EXPECT_EQ(table()->vifs[0].pkt_in, 3u);
	EXPECT_EQ(table()->vifs[2].pkt_out, 2u);
	EXPECT_EQ(find(S_A, G)->common.u.res.packets, 3u);

	// (*, G): never back out of the input interface.
	ASSERT_EQ(route(ctl, "::", G, 1, {0, 1, 2}), 0);
	// The packet arrives on dgb, which is slot 1 and also listed as an output; only the other two
	// slots send.
	EXPECT_EQ(mc_in(b, S_B, G, 9, 2), 0);
	EXPECT_EQ(out(), (std::vector<std::string>{"dgc/8/2", "dga/8/2"}));

	// A device that is no interface: dropped, no entry made.
	struct net_device *lo = init_net.loopback;
	EXPECT_EQ(mc_in(lo, "2001:db8:5::9", G, 9), -ENODEV);
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);

	// Counters through the ioctls; the index is checked against the interface count.
	struct ip6_mr_if_counters vc = {};
	vc.slot = 2;
	ASSERT_EQ(ip6mr_ioctl(ctl->sk, IP6_MR_IOC_IF_COUNTERS, &vc), 0);
	// Two packets from the (S, G) route and one from the (*, G) route. Each is 48 bytes: the
	// 40-byte IPv6 header and 8 bytes behind it.
	EXPECT_EQ(vc.pkt_out, 3u);
	EXPECT_EQ(vc.bytes_out, 3u * 48);
	// Three interfaces fill slots 0 to 2, so 3 is the first index refused.
	vc.slot = 3;
	EXPECT_EQ(ip6mr_ioctl(ctl->sk, IP6_MR_IOC_IF_COUNTERS, &vc), -EINVAL);
	struct ip6_mr_sg_counters sg = {};
	sg.src.sin6_addr = kfib6_addr(S_A);
	sg.grp.sin6_addr = kfib6_addr(G);
	ASSERT_EQ(ip6mr_ioctl(ctl->sk, IP6_MR_IOC_SG_COUNTERS, &sg), 0);
	EXPECT_EQ(sg.pkt_count, 3u);
	EXPECT_EQ(sg.byte_count, 3u * 48);
	// The (*, G) route above would match this source when forwarding, yet the counters are only
	// given for an exact source and group.
	sg.src.sin6_addr = kfib6_addr("2001:db8:7::7");
	EXPECT_EQ(ip6mr_ioctl(ctl->sk, IP6_MR_IOC_SG_COUNTERS, &sg), -EADDRNOTAVAIL);
	EXPECT_EQ(ip6mr_ioctl(ctl->sk, 0x89E2, &sg), -ENOIOCTLCMD);
	EXPECT_TRUE(upcalls(ctl).empty());
}

TEST_F(ip6mr_test, star_star_entry_sends_only_upstream)
{
	daemon_three_ifs();
	// (*, *) with parent dgc and every slot listed.
	ASSERT_EQ(route(ctl, "::", "::", 2, {0, 1, 2}), 0);
	// No route names this group, so the (*, *) entry takes it. All three slots are listed, but
	// only its parent, dgc, sends.
	EXPECT_EQ(mc_in(a, S_A, "ff0e::7", 9), 0);
	EXPECT_EQ(out(), (std::vector<std::string>{"dgc/8/0"}));
	EXPECT_EQ(mc_in(c, S_A, "ff0e::7", 9), 0) << "from the upstream itself: nothing";
	EXPECT_TRUE(out().empty());
}

TEST_F(ip6mr_test, wrong_interface_asserts_at_most_every_three_seconds)
{
	daemon_three_ifs();
	ASSERT_EQ(route(ctl, S_A, G, 0, {1, 2}), 0);
	// The route expects its packets on slot 0 and this one arrives on slot 1, so it counts as
	// coming from the wrong interface.
	EXPECT_EQ(mc_in(b, S_A, G, 9), 0);
	EXPECT_TRUE(upcalls(ctl).empty()) << "no assert without the assert flag";
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_ASSERT, 1), 0);
	EXPECT_EQ(mc_in(b, S_A, G, 9), 0);
	auto u = upcalls(ctl);
	EXPECT_EQ(kinds(u), (kind_list{{IP6_MR_UPCALL_WRONGIF, 1}})) << "a new entry's first assert goes at once";
	ASSERT_EQ(u.size(), 1u);
	// The 80 bytes are the packet's 40-byte header and a 40-byte message of 8 bytes, source and
	// group. The group thus starts at 40 + 8 + 16 = 64.
	EXPECT_EQ(u[0].bytes.size(), 80u);
	EXPECT_EQ(u[0].bytes.substr(64, 16), addr_bytes(G));
	// 299 ticks stay just inside the 3 seconds; the 2 added below make 301 and let the next assert
	// through.
	ktest_tick(299);
	EXPECT_EQ(mc_in(b, S_A, G, 9), 0);
	EXPECT_TRUE(upcalls(ctl).empty()) << "within 3 s";
	ktest_tick(2);
	EXPECT_EQ(mc_in(b, S_A, G, 9), 0);
	EXPECT_EQ(kinds(upcalls(ctl)), (kind_list{{IP6_MR_UPCALL_WRONGIF, 1}}));
	EXPECT_TRUE(out().empty()) << "a wrong-interface packet is never forwarded";
	// All four packets are counted, also the two that caused no upcall.
	EXPECT_EQ(find(S_A, G)->common.u.res.wrong_if_count, 4u);

	// With 208 = 4 a whole-packet report follows each assert; PIM mode asserts even on a silent interface.
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_PIM, 4), 0);
	// Here the arriving interface, slot 1, is neither the parent nor an output, unlike in the
	// first route.
	ASSERT_EQ(route(ctl, S_B, G, 2, {0}), 0);
	EXPECT_EQ(mc_in(b, S_B, G, 9), 0);
	u = upcalls(ctl);
	EXPECT_EQ(kinds(u), (kind_list{{IP6_MR_UPCALL_WRONGIF, 1}, {IP6_MR_UPCALL_WRIFWHOLE, 1}}));
	ASSERT_EQ(u.size(), 2u);
	EXPECT_EQ(u[1].bytes.size(), 40u + 48u) << "the message, then the packet from its header on";
	// The version number in the first half byte shows that the copied packet starts right after
	// the 40-byte message.
	EXPECT_EQ((u8)u[1].bytes[40] >> 4, 6);
}

TEST_F(ip6mr_test, unresolved_packets_wait_and_go_in_order)
{
	// Without a daemon: the upcall fails and no entry stays.
	ASSERT_EQ(add_if(ctl, 0, a), 0);
	ASSERT_EQ(add_if(ctl, 1, b), 0);
	EXPECT_EQ(mc_in(a, S_A, G, 9), -EINVAL);
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);
	rcu_test_end_grace_period();

	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_INIT, 1), 0);
	// The four packets belong to one flow, so they share one waiting entry, and only the first of
	// them produces an upcall.
	for (u8 tag = 1; tag <= 4; tag++)
		EXPECT_EQ(mc_in(a, S_A, G, 9, tag), 0);
	auto u = upcalls(ctl);
	EXPECT_EQ(kinds(u), (kind_list{{IP6_MR_UPCALL_NOCACHE, 0}})) << "one upcall per flow";
	ASSERT_EQ(u.size(), 1u);
	// The packet's header, then the message: zero, type, slot in host order, padding, source, group.
	std::string want = u[0].bytes.substr(0, 40) + std::string("\0\1\0\0\0\0\0\0", 8) + addr_bytes(S_A) + addr_bytes(G);
	// The header part of want is copied from the upcall itself, so this line really checks the
	// message behind it. The next line checks the header's source address, at offset 8.
	EXPECT_EQ(u[0].bytes, want);
	EXPECT_EQ(u[0].bytes.substr(8, 16), addr_bytes(S_A));
	EXPECT_EQ(atomic_read(&table()->unres_count), 1);
	EXPECT_EQ(mc_in(a, S_A, G, 9, 5), -ENOBUFS) << "a fifth packet does not wait";
	EXPECT_TRUE(out().empty());

	// Adding the missing route sends the waiting packets in the order they came. The refused fifth
	// packet does not appear.
	ASSERT_EQ(route(ctl, S_A, G, 0, {1}), 0);
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);
	EXPECT_EQ(out(), (std::vector<std::string>{"dgb/8/1", "dgb/8/2", "dgb/8/3", "dgb/8/4"}));
	EXPECT_TRUE(upcalls(ctl).empty());
}

TEST_F(ip6mr_test, unresolved_entry_expires_and_a_waiting_route_get_times_out)
{
	daemon_three_ifs();
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	ASSERT_EQ(nl_bind(nl, 0, 0), 0);
	u32 portid = nl_portid(nl);
	// This entry comes from an ordinary packet. It expires along with the query's entry below but
	// sends nothing over netlink.
	EXPECT_EQ(mc_in(a, S_A, "ff0e::2", 9), 0);

	// A route query as the route code makes it: the reply being built, its route naming source and group.
	struct sk_buff *req = nlmsg_new(256, GFP_KERNEL);
	ASSERT_TRUE(req);
	// The port and the sequence number 77 given here are what the late answer is addressed with.
	struct nlmsghdr *nlh = nlmsg_put(req, portid, 77, RTM_NEWROUTE, sizeof(struct rtmsg), 0);
	ASSERT_TRUE(nlh);
	memset(nlmsg_data(nlh), 0, sizeof(struct rtmsg));
	struct rt6_info *rt = ip6_dst_alloc(&init_net, b, 0);
	ASSERT_TRUE(rt);
	rt->src_key.addr = kfib6_addr(S_B);
	rt->dst_key.addr = kfib6_addr(G);
	// The packet takes over the reference to the route, so freeing req also lets go of rt.
	skb_dst_set(req, &rt->dst);
	req->dev = b;
	// 0 means that the query was accepted and waits, not that a route was found.
	EXPECT_EQ(ip6mr_get_route(&init_net, req, (struct rtmsg *)nlmsg_data(nlh), portid), 0);
	req->dev = nullptr;
	EXPECT_EQ(ip6mr_get_route(&init_net, req, (struct rtmsg *)nlmsg_data(nlh), portid), -ENODEV)
		<< "no interface to wait on";
	// req is freed while the query is still waiting; the answer further down arrives all the same.
	kfree_skb(req);
	// One entry for the packet to ff0e::2 and one for the query about G.
	EXPECT_EQ(atomic_read(&table()->unres_count), 2);
	EXPECT_EQ(nl_recv(nl).ret, -EAGAIN);

	// Both entries are still there after 999 ticks and gone by tick 1249.
	ktest_tick(999);
	EXPECT_EQ(atomic_read(&table()->unres_count), 2);
	ktest_tick(250);
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);
	nl_received r = nl_recv(nl);
	ASSERT_GT(r.ret, 0);
	auto msgs = nl_split(r.data);
	ASSERT_EQ(msgs.size(), 1u);
	// An error message: 16 bytes of header, 4 of error code, and the 16-byte header of the request
	// it answers. The code is therefore read at offset 16.
	EXPECT_EQ(msgs[0].size(), 36u);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_type, NLMSG_TYPE_ERROR);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_seq, 77u);
	EXPECT_EQ(nl_s32(msgs[0], 16), -ETIMEDOUT);
	sock_release(nl);
}

TEST_F(ip6mr_test, route_query_for_a_group_waits_for_its_entry)
{
	daemon_three_ifs();
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	struct rtmsg q = {};
	q.rtm_family = AF_INET6;
	q.rtm_dst_len = 128;
	q.rtm_src_len = 128;
	std::string attrs = nl_attr(RTA_DST, addr_bytes(G)) + nl_attr(RTA_SRC, addr_bytes(S_A)) +
			    nl_attr(RTA_IIF, nl_u32((u32)a->ifindex));
	ASSERT_GT(nl_send(nl, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST, 12, std::string((const char *)&q, sizeof(q)) + attrs),
			  true),
		  0);
	// The receive does not block, so an empty queue shows as -EAGAIN.
	EXPECT_EQ(nl_recv(nl).ret, -EAGAIN) << "no entry yet: the answer waits";
	EXPECT_EQ(atomic_read(&table()->unres_count), 1);
	// Empties the daemon's queue; what was in it is not checked here.
	upcalls(ctl);

	// Adding the route also answers the waiting query, with the request's own sequence number.
	ASSERT_EQ(route(ctl, S_A, G, 0, {2}), 0);
	nl_received r = nl_recv(nl);
	ASSERT_GT(r.ret, 0);
	auto msgs = nl_split(r.data);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_type, RTM_NEWROUTE);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_seq, 12u);
	auto at = krtnl_attrs(msgs[0], 16 + sizeof(struct rtmsg));
	ASSERT_EQ(at.count(RTA_MULTIPATH), 1u);
	std::string mp = at.find(RTA_MULTIPATH)->second;
	// One output of 8 bytes: length in bytes 0 and 1, flags in 2, hops in 3, and the device index
	// from 4 on.
	ASSERT_EQ(mp.size(), 8u);
	EXPECT_EQ((u8)mp[3], 1) << "the threshold as hops";
	EXPECT_EQ(krtnl_u32(mp.substr(4)), (u32)c->ifindex);
	EXPECT_EQ(krtnl_u32(at.find(RTA_IIF)->second), (u32)a->ifindex);
	sock_release(nl);
}

TEST_F(ip6mr_test, route_get_of_family_129_and_its_refusals)
{
	daemon_three_ifs();
	ASSERT_EQ(route(ctl, S_A, G, 0, {1}), 0);
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	// Without this option the error texts compared below would not be sent along.
	ASSERT_EQ(nl_setopt(nl, NLSO_EXT_ACK, 1), 0);
	// Sends a request that wants an acknowledgement, so success also gives a final answer, and
	// returns the messages, error and text read back.
	auto get = [&](struct rtmsg h, const std::string &attrs) {
		EXPECT_GT(nl_send(nl, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 3,
					     std::string((const char *)&h, sizeof(h)) + attrs),
				  true),
			  0);
		return krtnl_read_answer(nl);
	};
	struct rtmsg h = {};
	h.rtm_family = MR_FAMILY_IPV6;
	h.rtm_dst_len = h.rtm_src_len = 128;
	std::string src = nl_attr(RTA_SRC, addr_bytes(S_A)), grp = nl_attr(RTA_DST, addr_bytes(G));
	std::string tbl = nl_attr(RTA_TABLE, nl_u32(254));

	krtnl_answer ans = get(h, src + grp);
	EXPECT_EQ(ans.err, -ENOENT);
	EXPECT_EQ(ans.text, "ipv6: MR table does not exist") << "without attribute 15 the table is 253";
	ans = get(h, src + grp + tbl);
	EXPECT_EQ(ans.err, 0);
	ASSERT_EQ(ans.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(ans.msgs[0]).nlmsg_type, RTM_NEWROUTE);
	ans = get(h, nl_attr(RTA_SRC, addr_bytes("2001:db8:7::7")) + grp + tbl);
	EXPECT_EQ(ans.err, -ENOENT);
	EXPECT_EQ(ans.text, "ipv6: MR cache entry not found");
	// Each refusal starts from a copy of the request that worked and spoils a single field, so
	// that the error can only come from that field.
	struct rtmsg bad = h;
	bad.rtm_protocol = 4;
	ans = get(bad, src + grp + tbl);
	EXPECT_EQ(ans.err, -EINVAL);
	EXPECT_EQ(ans.text, "ipv6: Invalid values in header for multicast route get request");
	bad = h;
	bad.rtm_src_len = 0;
	ans = get(bad, src + grp + tbl);
	EXPECT_EQ(ans.err, -EINVAL);
	EXPECT_EQ(ans.text, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
	ans = get(h, nl_attr(RTA_SRC, addr_bytes(S_A).substr(0, 8)) + grp + tbl);
	EXPECT_EQ(ans.err, -EINVAL) << "an address of 8 bytes";
	EXPECT_GT(nl_send(nl, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 4, std::string("\x81", 1)), true), 0);
	ans = krtnl_read_answer(nl);
	EXPECT_EQ(ans.err, -EINVAL);
	EXPECT_EQ(ans.text, "Invalid header length");
	sock_release(nl);
}

std::string u32b(u32 v) { return std::string((const char *)&v, 4); }
std::string u64b(u64 v) { return std::string((const char *)&v, 8); }
// The length covers the 4-byte header and the payload but not the padding. A payload of 1 byte
// gives length 5 in 8 bytes.
std::string attr(u16 type, const std::string &p)
{
	u16 len = (u16)(4 + p.size());
	std::string a = std::string((const char *)&len, 2) + std::string((const char *)&type, 2) + p;
	a.resize(NLA_ALIGN(a.size()), '\0');
	return a;
}
// The sequence number and port stay 0, as in a message the kernel sends unasked. The length passed
// in must include these 16 bytes.
std::string nlhdr(u32 len, u16 type, u16 flags = 0)
{
	struct nlmsghdr h = {len, type, flags, 0, 0};
	return std::string((const char *)&h, 16);
}

TEST_F(ip6mr_test, route_notification_and_cache_report_byte_for_byte)
{
	daemon_three_ifs();
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	// A group is joined by the bit one below its number, hence the minus 1.
	ASSERT_EQ(nl_bind(nl, 0, (1u << (RTNLGRP_IPV6_MR_ROUTE - 1)) | (1u << (RTNLGRP_IPV6_MR_REPORT - 1))), 0);

	// A first packet of a flow: the cache report (type 96, group 31), then the new unresolved entry (group 10).
	EXPECT_EQ(mc_in(a, S_A, G, 9, 0x5A), 0);
	auto u = upcalls(ctl);
	ASSERT_EQ(u.size(), 1u);
	// The report carries the same message the daemon got, without the packet header in front of
	// it.
	std::string upmsg = u[0].bytes.substr(40);
	std::string report_body = std::string("\x81\0\0\0", 4) + attr(1, std::string("\1", 1)) + attr(2, u32b(0)) +
				  attr(3, addr_bytes(S_A)) + attr(4, addr_bytes(G)) + attr(5, upmsg);
	std::string report = nlhdr((u32)(16 + report_body.size()), RTM_MR_CACHE_REPORT) + report_body;
	struct rtmsg rh = {};
	rh.rtm_family = 129;
	rh.rtm_dst_len = rh.rtm_src_len = 128;
	rh.rtm_table = 254;
	rh.rtm_protocol = 17;
	rh.rtm_type = RTN_MULTICAST;
	rh.rtm_flags = 0x20;
	std::string unres_body = std::string((const char *)&rh, 12) + attr(RTA_TABLE, u32b(254)) +
				 attr(RTA_SRC, addr_bytes(S_A)) + attr(RTA_DST, addr_bytes(G));
	std::string unres = nlhdr((u32)(16 + unres_body.size()), RTM_NEWROUTE) + unres_body;
	std::vector<std::string> got;
	// Reads until the queue is empty and keeps the order, so the comparison also fails if the
	// report came after the route message.
	for (nl_received r = nl_recv(nl); r.ret > 0; r = nl_recv(nl))
		for (auto &m : nl_split(r.data))
			got.push_back(m);
	EXPECT_EQ(got, (std::vector<std::string>{report, unres}));

	// Resolving it: the route message with its input interface, output interfaces, counters and idle time.
	ktest_tick(7);
	ASSERT_EQ(route(ctl, S_A, G, 0, {1, 2}), 0);
	sent.clear();
	// Builds one output entry by hand: length 8, no flags, then the hops and the device index.
	auto nh = [](u8 hops, int ifindex) { return std::string("\x08\0\0", 3) + std::string(1, (char)hops) + u32b((u32)ifindex); };
	rh.rtm_flags = 0;
	std::string res_body = std::string((const char *)&rh, 12) + attr(RTA_TABLE, u32b(254)) +
			       attr(RTA_SRC, addr_bytes(S_A)) + attr(RTA_DST, addr_bytes(G)) +
			       attr(RTA_IIF, u32b((u32)a->ifindex)) + attr(RTA_MULTIPATH, nh(1, b->ifindex) + nh(1, c->ifindex)) +
			       attr(RTA_MFC_STATS, u64b(1) + u64b(48) + u64b(0)) + attr(RTA_EXPIRES, u64b(0));
	std::string res = nlhdr((u32)(16 + res_body.size()), RTM_NEWROUTE) + res_body;
	got.clear();
	for (nl_received r = nl_recv(nl); r.ret > 0; r = nl_recv(nl))
		for (auto &m : nl_split(r.data))
			got.push_back(m);
	EXPECT_EQ(got, (std::vector<std::string>{res})) << "the packet it replayed counts";
	sock_release(nl);
}

TEST_F(ip6mr_test, proc_files_with_a_resolved_and_an_unresolved_entry)
{
	daemon_three_ifs();
	ASSERT_EQ(add_if(ctl, 3, nullptr, IP6_MR_IF_REGISTER), 0);
	ASSERT_EQ(route(ctl, S_A, G, 0, {1, 3}), 0);
	EXPECT_EQ(mc_in(a, S_A, G, 9), 0);
	EXPECT_EQ(out(), (std::vector<std::string>{"dgb/8/0"}));
	auto u = upcalls(ctl);
	// The register interface transmits nothing by itself. The packet goes up to the daemon, so
	// out() above shows only dgb.
	EXPECT_EQ(kinds(u), (kind_list{{IP6_MR_UPCALL_WHOLEPKT, 3}})) << "the register interface reports the packet";
	EXPECT_EQ(mc_in(b, S_B, "ff0e::2", 9), 0);

	struct vfsmount *mnt = proc_test_mount();
	std::string vifs = kproc_net_read(mnt, "ip6_mr_vif");
	std::string cache = kproc_net_read(mnt, "ip6_mr_cache");
	proc_test_umount(mnt);
	// One packet of 48 bytes came in on dga and went out twice, and the register interface counts
	// its upcall as sent. The waiting packet on dgb is not counted.
	EXPECT_EQ(vifs, std::string("Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n") +
				" 0 dga       " + "       48" + "       1" + "  " + "       0" + "       0" + " 00000\n" +
				" 1 dgb       " + "        0" + "       0" + "  " + "      48" + "       1" + " 00000\n" +
				" 2 dgc       " + "        0" + "       0" + "  " + "       0" + "       0" + " 00000\n" +
				" 3 pim6reg   " + "        0" + "       0" + "  " + "      48" + "       1" + " 00001\n");
	// Each output is shown as slot and threshold, so 3:1 is the register interface. The unresolved
	// entry has -1 for its input, zero counters and no outputs.
	EXPECT_EQ(cache,
		  std::string("Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n") +
			  "ff0e:0000:0000:0000:0000:0000:0000:0001 2001:0db8:0001:0000:0000:0000:0000:0009 0  " +
			  "        1" + "       48" + "        0" + "  1:1  " + "  3:1  " + "\n" +
			  "ff0e:0000:0000:0000:0000:0000:0000:0002 2001:0db8:0002:0000:0000:0000:0000:0009 -1 " +
			  "        0" + "        0" + "        0" + "\n");
}

TEST_F(ip6mr_test, pim_register_is_received_on_the_register_device)
{
	daemon_three_ifs();
	ASSERT_EQ(add_if(ctl, 3, nullptr, IP6_MR_IF_REGISTER), 0);
	rtnl_lock();
	struct net_device *reg = __dev_get_by_name(&init_net, "pim6reg");
	rtnl_unlock();
	ASSERT_TRUE(reg);
	// The PIM header summed with the pseudo-header, then the encapsulated packet.
	auto pim = [&](u32 flags, const std::string &inner, bool whole_sum = false, bool bad_sum = false) {
		std::string h(8, '\0');
		h[0] = 0x21;
		put_unaligned_be32(flags, h.data() + 4);
		struct in6_addr s = kfib6_addr("2001:db8:1::7"), d = kfib6_addr("2001:db8:1::1");
		__sum16 sum = whole_sum ? csum_fold(__csum_partial((h + inner).data(), (int)(8 + inner.size()), 0))
					: csum_ipv6_magic(&s, &d, 8, 103, __csum_partial(h.data(), 8, 0));
		memcpy(h.data() + 2, &sum, 2);
		// Flipping one bit of the finished sum makes it wrong and leaves the rest of the packet
		// good.
		if (bad_sum)
			h[2] ^= 1;
		return rx(packet("2001:db8:1::7", "2001:db8:1::1", 103, h + inner), a);
	};
	std::string inner = packet(S_B, G, 253, std::string(8, 'p'));
	std::string not_group = packet(S_B, "2001:db8::5", 253, std::string(8, 'p'));
	std::string empty = packet(S_B, G, 253, "");
	struct {
		struct sk_buff *skb;
		bool taken;
		const char *what;
	} cases[] = {
		{pim(0, inner), true, "pseudo-header sum"},
		{pim(0, inner, true), true, "whole-message sum"},
		{pim(0x40000000, inner), false, "null register"},
		{pim(0, inner, false, true), false, "bad sum"},
		{pim(0, not_group), false, "inner destination not a group"},
		{pim(0, empty), false, "zero inner payload"},
	};
	for (auto &k : cases) {
		size_t before = rx_handed.size();
		rcu_read_lock();
		EXPECT_EQ(ip6mr_register_receive(k.skb), 0);
		rcu_read_unlock();
		// The call returns 0 for taken and dropped packets alike, so the verdict is read from
		// whether the list grew.
		EXPECT_EQ(rx_handed.size() - before, k.taken ? 1u : 0u) << k.what;
	}
	ASSERT_EQ(rx_handed.size(), 2u);
	struct sk_buff *d = rx_handed[0];
	// The packet arrived on a but is handed on as if the register device had received it, with the
	// outer headers gone.
	EXPECT_EQ(d->dev, reg);
	EXPECT_EQ(d->protocol, htons(0x86DD));
	EXPECT_EQ(std::string((const char *)skb_network_header(d), 48), inner);
	// Only the two accepted packets are counted, not the four dropped ones.
	EXPECT_EQ(reg->legacy_stats.rx_packets, 2u);

	// Without a register interface everything is dropped.
	ASSERT_EQ(del_if(ctl, 3), 0);
	rcu_read_lock();
	EXPECT_EQ(ip6mr_register_receive(pim(0, inner)), 0);
	rcu_read_unlock();
	EXPECT_EQ(rx_handed.size(), 2u);
}

struct mr_listener {
	struct notifier_block nb = {};
	std::vector<std::pair<unsigned long, int>> events;
};
// The callback finds its listener here and ignores events while this is null.
mr_listener *listening;

// Notes each event with one number: the slot for interface events, -1 for rules, the table id for
// entries. The event decides which structure ptr points to, so it must be tested before the cast.
// Events of other families are passed over.
int mr_listener_call(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct fib_event_info *)ptr;
	if (!listening || info->family != MR_FAMILY_IPV6)
		return NOTIFY_DONE;
	int detail = -1;
	if (event == FIB_EVENT_VIF_ADD || event == FIB_EVENT_VIF_DEL)
		detail = ((struct mr_vif_event_info *)ptr)->vif_index;
	else if (event != FIB_EVENT_RULE_ADD)
		detail = (int)((struct mr_entry_event_info *)ptr)->tb_id;
	listening->events.push_back({event, detail});
	return NOTIFY_DONE;
}
void mr_listener_retry(struct notifier_block *) {}

TEST_F(ip6mr_test, fib_notifiers_get_a_replay_then_each_change)
{
	daemon_three_ifs();
	ASSERT_EQ(route(ctl, S_A, G, 0, {1}), 0);
	mr_listener l;
	l.nb.notifier_call = mr_listener_call;
	// Has to be set before registering, because the replay calls the listener during the
	// registration.
	listening = &l;
	ASSERT_EQ(register_fib_notifier(&init_net, &l.nb, mr_listener_retry, nullptr), 0);
	using ev = std::vector<std::pair<unsigned long, int>>;
	EXPECT_EQ(l.events, (ev{{FIB_EVENT_RULE_ADD, -1},
				{FIB_EVENT_VIF_ADD, 0},
				{FIB_EVENT_VIF_ADD, 1},
				{FIB_EVENT_VIF_ADD, 2},
				{FIB_EVENT_ENTRY_ADD, 254}}));
	l.events.clear();
	// The same source and group with another output replaces the entry; the next line names a new
	// source and so adds one.
	ASSERT_EQ(route(ctl, S_A, G, 0, {2}), 0);
	ASSERT_EQ(route(ctl, S_B, G, 1, {2}), 0);
	ASSERT_EQ(del_if(ctl, 1), 0);
	ASSERT_EQ(route(ctl, S_A, G, 0, {}, IP6_MR_OPT_DEL_ROUTE), 0);
	EXPECT_EQ(l.events, (ev{{FIB_EVENT_ENTRY_REPLACE, 254},
				{FIB_EVENT_ENTRY_ADD, 254},
				{FIB_EVENT_VIF_DEL, 1},
				{FIB_EVENT_ENTRY_DEL, 254}}))
		<< "replacing an entry is event 0, adding one event 2";
	EXPECT_EQ(find(S_A, G), nullptr);
	// The notifier block lives on this test's stack, so it must be off the chain before the test
	// returns.
	EXPECT_EQ(unregister_fib_notifier(&init_net, &l.nb), 0);
	listening = nullptr;
}

TEST_F(ip6mr_test, multicast_input_and_output_reach_multicast_routing)
{
	daemon_three_ifs();
	ASSERT_EQ(route(ctl, S_A, G, 0, {1}), 0);
	// A router's multicast input: a group nobody here joined goes to multicast routing whole.
	struct sk_buff *skb = mc_skb(a, S_A, G, 9);
	rcu_read_lock();
	EXPECT_EQ(ip6_mc_input(skb), 0);
	rcu_read_unlock();
	EXPECT_EQ(out(), (std::vector<std::string>{"dgb/8/0"}));
	// Link-local scope groups stay on their link.
	skb = mc_skb(a, S_A, "ff02::9", 9);
	rcu_read_lock();
	EXPECT_EQ(ip6_mc_input(skb), 0);
	rcu_read_unlock();
	EXPECT_TRUE(out().empty());
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);

	// Output asks whether the packet's table has a daemon.
	skb = mc_skb(b, S_B, G, 9);
	// No input device is noted on the packet, as for one sent from this host.
	skb->skb_iif = 0;
	EXPECT_TRUE(mroute6_is_socket(&init_net, skb));
	ASSERT_EQ(opt_int(ctl, IP6_MR_OPT_DONE, 0), 0);
	EXPECT_FALSE(mroute6_is_socket(&init_net, skb));
	// The question only looks at the packet, so the test still has to free it.
	kfree_skb(skb);
}

TEST_F(ip6mr_test, a_new_namespace_has_its_own_default_table)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct mr_table *mrt = ip6mr_find_table(other, IP6MR_TABLE_DEFAULT);
	ASSERT_TRUE(mrt);
	EXPECT_NE(mrt, table());
	EXPECT_EQ(mrt->reg_vif, -1);
	EXPECT_EQ(ip6mr_find_table(other, 253), nullptr);
	struct socket *s = nullptr;
	// Made in the other namespace, so that the options below act on that namespace's table.
	ASSERT_EQ(__sock_create(other, AF_INET6, SOCK_RAW, 58, &s, 1), 0);
	ASSERT_EQ(opt_int(s, IP6_MR_OPT_INIT, 1), 0) << "that table has no daemon yet";
	ASSERT_EQ(add_if(s, 0, nullptr, IP6_MR_IF_REGISTER), 0);
	rtnl_lock();
	EXPECT_TRUE(__dev_get_by_name(other, "pim6reg"));
	rtnl_unlock();
	ASSERT_EQ(route(s, "::", G, 0, {0}), 0);
	// Detaches the daemon before its socket is released, so the next check sees the result of this
	// call.
	ASSERT_EQ(ip6mr_sk_done(s->sk), 0);
	sock_release(s);
	EXPECT_EQ(mrt->vif_count, 0) << "the daemon's interfaces went with it";
	// Exit takes static state with it too.
	struct socket *admin = nullptr;
	ASSERT_EQ(__sock_create(other, AF_INET6, SOCK_RAW, 58, &admin, 1), 0);
	// Set without IP6_MR_OPT_INIT, so this interface and the route after it are static and stay
	// when the socket is released.
	ASSERT_EQ(add_if(admin, 0, nullptr, IP6_MR_IF_REGISTER), 0);
	ASSERT_EQ(route(admin, "::", G, 0, {0}), 0);
	sock_release(admin);
	net_release(other);
	// Parts of the namespace's teardown are left to tasks and RCU callbacks, and one can queue the
	// other, so both are run several times before the test ends.
	for (int round = 0; round < 3; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
}

} // namespace
