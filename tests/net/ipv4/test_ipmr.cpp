// IPv4 multicast routing driven by a test daemon's raw IGMP socket over the
// fixture's three devices ("ipva" 10.1.0.1, "ipvb" 10.2.0.1, "ipvc"
// 10.3.0.1): the control options and their refusals, interfaces and
// entries, the forwarding decisions, the unresolved queue with its upcalls
// and expiry, the routing-netlink messages of family 128 and the /proc files.
#include <string>
#include <vector>
#include <map>
#include <cstring>

#include "icmp_env.h"
#include "support/kcred.h"
#include "support/klog.h"
#include "support/knetlink.h"
#include "support/krtnl.h"
#include "support/kproc_net.h"
#include "support/ktask.h"
#include <zelvo/sched.h>
#include <net/fib_notifier.h>
#include <net/mroute.h>
#include <net/raw.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/in_device.h>
#include <net/ip_fib.h>
#include <zelvo/igmp.h>
#include <zelvo/user_namespace.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/jiffies.h>
#include <zelvo/unaligned.h>
#include <zelvo/checksum.h>
#include <uapi/rtnetlink.h>
#include <uapi/netlink_numbers.h>

namespace {

using namespace icmpt;

// Addresses are kept in network byte order throughout, as the control structures and packet
// headers take them.
constexpr __be32 C_ADDR = ipv4_fx_addr(10, 3, 0, 1);
constexpr __be32 G1 = ipv4_fx_addr(239, 1, 1, 1);
// Senders on the networks of ipva and ipvb. A packet from S_A is expected on ipva, so its arrival
// on ipvb makes it a wrong-interface packet.
constexpr __be32 S_A = A_PEER, S_B = B_PEER;

// Adds a third device and the daemon's control socket to the ICMP fixture. The routing tables
// belong to the namespace and outlive a test, so TearDown has to bring them back to an empty
// state.
struct ipmr_test : icmp_road {
	struct net_device *c = nullptr;
	struct socket *ctl = nullptr;

	void SetUp() override
	{
		icmp_road::SetUp();
		// Multicast routing is initialised once per test program, while the fixture is set up for
		// every test.
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(ip_mr_init(), 0);
		}
		c = krtnl_dev_create("ipvc");
		ASSERT_TRUE(c);
		rtnl_lock();
		ASSERT_EQ(dev_open(c, nullptr), 0);
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(c));
		ASSERT_TRUE(ifa);
		// Local address and peer address are the same on a broadcast-type network; the prefix
		// length and mask below both describe a /24.
		ifa->ifa_local = ifa->ifa_address = C_ADDR;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		strscpy(ifa->ifa_label, "ipvc", sizeof(ifa->ifa_label));
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		rtnl_unlock();
		// Forwarded copies of G1 are recorded per device.
		for (struct net_device *d : {fx.a, fx.b, c})
			ASSERT_EQ(ipv4_fixture_neigh(&fx, d, G1), 0);
		// A raw IGMP socket is the kind the control options accept; UDP and raw ICMP sockets are
		// refused with -EOPNOTSUPP.
		ctl = sock(SOCK_RAW, IPPROTO_IGMP);
		ASSERT_TRUE(ctl);
	}

	void TearDown() override
	{
		// A failed ASSERT returns from the test at once, possibly between rtnl_lock and
		// rtnl_unlock. This has to come first because the cleanup below takes the lock itself.
		krtnl_release_after_failure();
		rtnl_lock();
		// 253 is the default table; 5 exists once the socket-options test has created it, hence
		// the null check.
		for (u32 id : {253u, 5u}) {
			struct mr_table *mrt = ipmr_table_find(&init_net, id);
			if (!mrt)
				continue;
			// 0xF sets all four flush kinds, so static interfaces and entries go too.
			ipmr_flush(mrt, 0xF);
			// The modes are reset by hand, so that assert or PIM reports don't show up in the next
			// test.
			mrt->do_assert = mrt->do_pim = mrt->do_wrvifwhole = false;
		}
		rtnl_unlock();
		icmp_road::TearDown();
		if (c) {
			rtnl_lock();
			// Removes the neighbour entries made on this device, such as the one for G1, before
			// the device itself goes.
			neigh_ifdown(&arp_tbl, c);
			rtnl_unlock();
			krtnl_dev_destroy(c);
		}
		rcu_test_end_grace_period();
	}

	// Gives null for an id without a table, which one test uses to show that a refused id creates
	// nothing.
	static struct mr_table *table(u32 id = 253) { return ipmr_table_find(&init_net, id); }

	// Adds an interface by local address, or deletes one when opt says so; for a deletion the slot
	// identifies it and callers pass zeros for the rest. Returns 0 or the negative error of the
	// option.
	static int vif(struct socket *s, u16 slot, u8 flags, __be32 local, u8 threshold = 1, int opt = IP_MR_OPT_ADD_VIF)
	{
		struct ip_mr_vif_ctl v = {};
		v.slot = slot;
		v.flags = flags;
		v.threshold = threshold;
		v.local = local;
		return setopt(s, SOL_IP, opt, &v, sizeof(v));
	}
	// Adds an interface by device index in place of an address. The threshold stays 0.
	static int vif_dev(struct socket *s, u16 slot, struct net_device *d)
	{
		struct ip_mr_vif_ctl v = {};
		v.slot = slot;
		v.flags = MR_VIF_USE_IFINDEX;
		v.local_ifindex = d->ifindex;
		return setopt(s, SOL_IP, IP_MR_OPT_ADD_VIF, &v, sizeof(v));
	}
	// Adds or deletes an entry. ttls maps an output slot to its threshold, and slots not listed
	// are sent as 0, which the table treats as no output: an entry made with {} forwards nowhere.
	static int entry(struct socket *s, __be32 origin, __be32 group, u16 parent, std::map<int, u8> ttls,
			 int opt = IP_MR_OPT_ADD_ENTRY)
	{
		struct ip_mr_entry_ctl m = {};
		m.origin = origin;
		m.group = group;
		m.parent = parent;
		for (auto [i, t] : ttls)
			m.ttls[i] = t;
		return setopt(s, SOL_IP, opt, &m, sizeof(m));
	}
	// The usual daemon: slots 0, 1, 2 on ipva, ipvb, ipvc.
	void three_vifs()
	{
		// The ASSERT macros end just this helper when they fail, so the calling test continues and
		// fails in its own checks.
		ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_INIT, 1), 0);
		ASSERT_EQ(vif(ctl, 0, 0, A_ADDR), 0);
		ASSERT_EQ(vif_dev(ctl, 1, fx.b), 0);
		ASSERT_EQ(vif(ctl, 2, 0, C_ADDR), 0);
	}
	// A multicast datagram of protocol 253 arriving on dev.
	int mc_rcv(struct net_device *dev, __be32 src, u8 ttl, u16 id = 0, u16 frag_off = 0, size_t payload = 8)
	{
		// With the default payload of 8 the datagram is 28 bytes long, the unit behind the byte
		// counts the tests expect.
		std::string d = build({.saddr = src, .daddr = G1, .protocol = 253, .frag_off = frag_off, .ttl = ttl,
				       .payload = std::string(payload, 'm')});
		// build() takes no identification, so it is patched in afterwards and the header checksum
		// is computed anew with its field zeroed. An id of 0 means "leave the header as built".
		if (id) {
			auto *iph = (struct ipv4_header *)d.data();
			iph->id = htons(id);
			iph->check = 0;
			iph->check = ip_fast_csum(iph, 5);
		}
		return rcv(d, dev, PKT_TYPE_MULTICAST);
	}
	// Where forwarded packets went, in order, by device name, with their TTL.
	std::vector<std::pair<std::string, int>> sent_to()
	{
		std::vector<std::pair<std::string, int>> out;
		for (auto &s : fx.sent) {
			struct net_device *d = __dev_get_by_index(&init_net, s.ifindex);
			// The recorded bytes start with the IPv4 header, whose byte 8 is the TTL.
			out.push_back({d ? d->name : "?", (u8)s.bytes[8]});
		}
		// Emptied on return, so that the next call reports just what was sent since.
		fx.sent.clear();
		return out;
	}
	// The upcalls queued on the control socket (messages with protocol byte 0): their types and slots.
	std::vector<std::pair<int, int>> upcalls()
	{
		std::vector<std::pair<int, int>> out;
		// Reads until the socket is drained. recv_one reports an error as text starting with '-',
		// which no IPv4 packet does, as its first byte holds version 4.
		for (std::string m = recv_one(ctl); m.size() >= 20 && m[0] != '-'; m = recv_one(ctl)) {
			// Skips ordinary packets the raw socket also received. Whole-packet reports are let
			// through by type, since their protocol byte need not be 0.
			if (m[9] != 0 && m[8] != IP_MR_UPCALL_WHOLEPKT && m[8] != IP_MR_UPCALL_WRVIFWHOLE)
				continue;
			// The slot is spread over bytes 10 and 11, low part first: 1 and 0 make slot 1.
			out.push_back({(u8)m[8], (u8)m[10] | ((u8)m[11] << 8)});
		}
		return out;
	}
};

TEST_F(ipmr_test, control_socket_options_and_their_refusals)
{
	struct socket *udp_s = sock(SOCK_DGRAM, IPPROTO_UDP), *icmp_raw = sock(SOCK_RAW, IPPROTO_ICMP);
	EXPECT_EQ(setopt_int(udp_s, SOL_IP, IP_MR_OPT_INIT, 1), -EOPNOTSUPP);
	EXPECT_EQ(setopt_int(icmp_raw, SOL_IP, IP_MR_OPT_INIT, 1), -EOPNOTSUPP);
	// Three bytes are too few for an int.
	EXPECT_EQ(setopt(ctl, SOL_IP, IP_MR_OPT_INIT, "\1\0\0", 3), -EINVAL);
	EXPECT_EQ(table()->ctl_sk, nullptr) << "a refused option changes nothing";

	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_INIT, 1), 0);
	EXPECT_EQ(table()->ctl_sk, ctl->sk);
	// This setting is a count of control sockets, not a switch; it reaches 2 at the end of the
	// test, when table 5 has a daemon as well.
	EXPECT_EQ(ipv4_devconf_get(init_net.ipv4.devconf_all, IN4CONF_MC_FORWARDING), 1);
	struct socket *second = sock(SOCK_RAW, IPPROTO_IGMP);
	EXPECT_EQ(setopt_int(second, SOL_IP, IP_MR_OPT_INIT, 1), -EADDRINUSE);

	// The version: as many leading bytes of 0x00000305 in network order as asked for.
	int len = 2;
	// The option value goes to the start of the user area and its length to offset 64. The filler
	// 0xAA shows how far the kernel wrote.
	allow_user_access();
	memcpy((char *)HOST_USER_START + 64, &len, 4);
	memset((void *)HOST_USER_START, 0xAA, 4);
	prevent_user_access();
	ASSERT_EQ(ctl->ops->getsockopt(ctl, SOL_IP, IP_MR_OPT_VERSION, (char __user *)HOST_USER_START,
				       (int __user *)((char *)HOST_USER_START + 64)),
		  0);
	allow_user_access();
	std::string got((const char *)HOST_USER_START, 3);
	memcpy(&len, (char *)HOST_USER_START + 64, 4);
	prevent_user_access();
	EXPECT_EQ(len, 2);
	// Two bytes asked for, two written: the leading zeros of the value. The third still holds the
	// filler.
	EXPECT_EQ(got, std::string("\0\0\xAA", 3));
	EXPECT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_VERSION, 1), -ENOPROTOOPT);

	// Without the capability only the control socket may change the table.
	{
		// The scope limits the reduced rights to these two calls. The second socket is refused,
		// whereas the control socket passes with no capability at all.
		as_user guest(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
		EXPECT_EQ(vif(second, 0, 0, A_ADDR), -EACCES);
		EXPECT_EQ(vif(ctl, 0, 0, A_ADDR), 0);
	}

	// Another table for another socket; ids from 1000000000 on are refused.
	EXPECT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_TABLE, 5), -EBUSY) << "a control socket stays on its table";
	EXPECT_EQ(setopt_int(second, SOL_IP, IP_MR_OPT_TABLE, 1000000000), -EINVAL);
	EXPECT_EQ(table(1000000000), nullptr);
	// Selecting an id that has no table yet creates the table, so the socket can then become its
	// daemon.
	ASSERT_EQ(setopt_int(second, SOL_IP, IP_MR_OPT_TABLE, 5), 0);
	ASSERT_TRUE(table(5));
	ASSERT_EQ(setopt_int(second, SOL_IP, IP_MR_OPT_INIT, 1), 0);
	// The register device is named after its table: "pimreg5" here, plain "pimreg" for the default
	// table.
	ASSERT_EQ(vif(second, 3, MR_VIF_REGISTER, 0), 0);
	rtnl_lock();
	struct net_device *reg5 = __dev_get_by_name(&init_net, "pimreg5");
	rtnl_unlock();
	ASSERT_TRUE(reg5);
	EXPECT_EQ(reg5->type, 779);
	EXPECT_EQ(reg5->mtu, 1472u);
	EXPECT_EQ(table(5)->reg_vif, 3);
	EXPECT_EQ(ipv4_devconf_get(init_net.ipv4.devconf_all, IN4CONF_MC_FORWARDING), 2);
}

TEST_F(ipmr_test, interfaces_and_entries_refused_and_accepted)
{
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_INIT, 1), 0);
	// The rows run in order on one table and build on each other. Slot 0 must be taken before
	// B_ADDR can be refused with -EADDRINUSE, and slot 4 must hold the register interface before a
	// second one in slot 5 is refused.
	struct {
		u16 slot;
		u8 flags;
		__be32 local;
		int want;
	} cases[] = {
		{0, MR_VIF_TUNNEL | MR_VIF_USE_IFINDEX, A_ADDR, -EINVAL},
		{0, 0x2, A_ADDR, -EINVAL},
		{32, 0, A_ADDR, -ENFILE},
		{0, 0, ipv4_fx_addr(10, 9, 9, 9), -EADDRNOTAVAIL},
		{0, MR_VIF_TUNNEL, A_ADDR, -ENOBUFS},
		{0, 0, A_ADDR, 0},
		{0, 0, B_ADDR, -EADDRINUSE},
		{4, MR_VIF_REGISTER, 0, 0},
		{5, MR_VIF_REGISTER, 0, -EADDRINUSE},
	};
	for (auto &k : cases)
		EXPECT_EQ(vif(ctl, k.slot, k.flags, k.local), k.want) << k.slot << " flags " << (int)k.flags;
	// vif_count is the highest used slot plus one, not the number of interfaces: just slots 0 and
	// 4 are in use.
	EXPECT_EQ(table()->vif_count, 5);
	EXPECT_EQ(table()->reg_vif, 4);
	rtnl_lock();
	struct net_device *reg = __dev_get_by_name(&init_net, "pimreg");
	rtnl_unlock();
	ASSERT_TRUE(reg);
	EXPECT_TRUE(reg->flags & IFFLAG_NOARP);
	EXPECT_EQ(ipv4_devconf_get(&__in_dev_get_rtnl(fx.a)->cnf, IN4CONF_MC_FORWARDING), 1);
	// Reverse-path filtering must read as 0 on an interface that takes part in multicast routing.
	EXPECT_EQ(ipv4_devconf_get(&__in_dev_get_rtnl(fx.a)->cnf, IN4CONF_RP_FILTER), 0);

	EXPECT_EQ(entry(ctl, S_A, ipv4_fx_addr(10, 0, 0, 1), 0, {}), -EINVAL) << "not a group";
	EXPECT_EQ(entry(ctl, S_A, G1, 32, {}), -ENFILE);
	EXPECT_EQ(entry(ctl, 0, 0, 0, {{4, 1}}), 0) << "group 0: the (*, *) entry";
	EXPECT_EQ(entry(ctl, S_A, G1, 0, {{4, 3}, {7, 9}}), 0);
	struct ipmr_mfc *m = nullptr;
	rcu_read_lock();
	// The key lists the group first and the origin second, the other way round from entry().
	struct ipmr_key key = {G1, S_A};
	// A parent of -1 matches an entry whatever its input interface.
	m = (struct ipmr_mfc *)mr_mfc_find_parent(table(), &key, -1);
	rcu_read_unlock();
	ASSERT_TRUE(m);
	// Output slots are kept as a half-open range, so 4 up to 5 covers slot 4 alone.
	EXPECT_EQ(m->common.u.res.oif_lo, 4);
	EXPECT_EQ(m->common.u.res.oif_hi, 5) << "slot 7 has no device: no threshold kept";
	EXPECT_EQ(m->common.u.res.ttls[7], 255);
	EXPECT_EQ(entry(ctl, S_A, G1, 0, {}, IP_MR_OPT_DEL_ENTRY), 0);
	// Deleting the same entry twice tells a real removal from a call that merely reports success.
	EXPECT_EQ(entry(ctl, S_A, G1, 0, {}, IP_MR_OPT_DEL_ENTRY), -ENOENT);

	// Deleting: a slot that is not in use, then the highest, which shrinks the count.
	EXPECT_EQ(vif(ctl, 2, 0, 0, 1, IP_MR_OPT_DEL_VIF), -EADDRNOTAVAIL);
	EXPECT_EQ(vif(ctl, 4, 0, 0, 1, IP_MR_OPT_DEL_VIF), 0);
	// With slot 4 gone the count drops past the unused slots 3 to 1 and stops above slot 0.
	EXPECT_EQ(table()->vif_count, 1);
	EXPECT_EQ(table()->reg_vif, -1);
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_name(&init_net, "pimreg"), nullptr) << "the register device goes with its slot";
	rtnl_unlock();
}

TEST_F(ipmr_test, closing_the_control_socket_keeps_static_state)
{
	// This socket never asks for IP_MR_OPT_INIT. What it adds is marked static, while what ctl
	// adds belongs to the daemon and ends with it.
	struct socket *admin = sock(SOCK_RAW, IPPROTO_IGMP);
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_INIT, 1), 0);
	ASSERT_EQ(vif(ctl, 0, 0, A_ADDR), 0);
	ASSERT_EQ(vif(admin, 1, 0, B_ADDR), 0) << "a capable socket that is not the daemon's adds static ones";
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}}), 0);
	ASSERT_EQ(entry(admin, S_B, G1, 1, {{0, 1}}), 0);
	EXPECT_EQ(table()->vifs[1].flags, MR_VIF_STATIC);

	// Giving up the daemon role removes slot 0 and the entry of S_A, both added through ctl, and
	// leaves those of admin in place.
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_DONE, 0), 0);
	EXPECT_EQ(table()->ctl_sk, nullptr);
	EXPECT_EQ(ipv4_devconf_get(init_net.ipv4.devconf_all, IN4CONF_MC_FORWARDING), 0);
	EXPECT_FALSE(mr_vif_used(&table()->vifs[0]));
	EXPECT_TRUE(mr_vif_used(&table()->vifs[1]));
	rcu_read_lock();
	struct ipmr_key gone = {G1, S_A}, kept = {G1, S_B};
	EXPECT_EQ(mr_mfc_find_parent(table(), &gone, -1), nullptr);
	EXPECT_NE(mr_mfc_find_parent(table(), &kept, -1), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_DONE, 0), -EACCES) << "no longer the control socket";
}

TEST_F(ipmr_test, flush_by_kind_and_device_unregister)
{
	struct socket *admin = sock(SOCK_RAW, IPPROTO_IGMP);
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_INIT, 1), 0);
	ASSERT_EQ(vif(ctl, 0, 0, A_ADDR), 0);
	ASSERT_EQ(vif(admin, 1, 0, B_ADDR), 0);
	ASSERT_EQ(vif(ctl, 2, 0, C_ADDR), 0);
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}}), 0);
	ASSERT_EQ(entry(admin, S_B, G1, 1, {{0, 1}}), 0);
	// Tells whether the entry for this origin and G1 exists, whichever parent it has. The pointer
	// is compared inside the read section and not kept.
	auto has = [&](__be32 origin) {
		struct ipmr_key key = {G1, origin};
		rcu_read_lock();
		bool found = mr_mfc_find_parent(table(), &key, -1) != nullptr;
		rcu_read_unlock();
		return found;
	};
	// The static flag alone spares the daemon's entry, so the kinds are separate and not
	// cumulative.
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_FLUSH, IP_MR_FLUSH_STATIC_ENTRIES), 0);
	EXPECT_TRUE(has(S_A));
	EXPECT_FALSE(has(S_B));
	// Slots 0 and 2 go, but static slot 1 stays in use, so the count ends at 2.
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_FLUSH, IP_MR_FLUSH_ENTRIES | IP_MR_FLUSH_VIFS), 0);
	EXPECT_FALSE(has(S_A));
	EXPECT_FALSE(mr_vif_used(&table()->vifs[0]));
	EXPECT_TRUE(mr_vif_used(&table()->vifs[1])) << "static: only flag 0x8 removes it";
	EXPECT_EQ(table()->vif_count, 2);

	// A device going away takes its interfaces with it.
	struct net_device *d = krtnl_dev_create("ipvd");
	ASSERT_TRUE(d);
	// Slot 2 was freed by the flush above and is used again, now on a device that can be destroyed
	// without harming the fixture.
	ASSERT_EQ(vif_dev(ctl, 2, d), 0);
	EXPECT_EQ(table()->vif_count, 3);
	krtnl_dev_destroy(d);
	EXPECT_FALSE(mr_vif_used(&table()->vifs[2]));
	EXPECT_EQ(table()->vif_count, 2);
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_FLUSH, IP_MR_FLUSH_STATIC_VIFS), 0);
	EXPECT_EQ(table()->vif_count, 0);
}

TEST_F(ipmr_test, pim_mode_and_register_interface_upcalls)
{
	three_vifs();
	// The register interface takes the slot after the three ordinary ones.
	ASSERT_EQ(vif(ctl, 3, MR_VIF_REGISTER, 0), 0);
	// PIM mode 4 turns assert on with whole-packet wrong-interface reports; reading back gives 1s.
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_PIM, IP_MR_UPCALL_WRVIFWHOLE), 0);
	EXPECT_TRUE(table()->do_pim && table()->do_assert && table()->do_wrvifwhole);
	// Any nonzero value keeps PIM on; 1 differs from the value used before but must not switch off
	// the whole-packet reports.
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_PIM, 1), 0);
	EXPECT_TRUE(table()->do_wrvifwhole) << "unchanged while PIM stays on";
	// Slot 3 is the one output, so a forwarded packet can't leave on a real device.
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{3, 1}}), 0);
	// Discards reports queued so far, leaving the next list to the packet below.
	upcalls();
	mc_rcv(fx.a, S_A, 9);
	EXPECT_EQ(upcalls(), (std::vector<std::pair<int, int>>{{IP_MR_UPCALL_WHOLEPKT, 3}}))
		<< "what leaves on the register interface goes whole to the daemon";
	EXPECT_EQ(table()->vifs[3].pkt_out, 1u);
	// From the wrong interface: the assert and the whole packet after it.
	mc_rcv(fx.b, S_A, 9);
	EXPECT_EQ(upcalls(), (std::vector<std::pair<int, int>>{{IP_MR_UPCALL_WRONGVIF, 1}, {IP_MR_UPCALL_WRVIFWHOLE, 1}}));
}

TEST_F(ipmr_test, pim_register_is_received_on_the_register_device)
{
	three_vifs();
	ASSERT_EQ(vif(ctl, 3, MR_VIF_REGISTER, 0), 0);
	// The register device is taken from the slot, so that its receive counter can be watched.
	struct net_device *reg = rcu_access_pointer(table()->vifs[3].dev);
	ASSERT_TRUE(reg);
	std::string inner = build({.saddr = S_A, .daddr = G1, .protocol = 253, .ttl = 9, .payload = "inner"});
	// Builds a PIM message from B_PEER: an 8-byte header with the type in the first byte and the
	// flags in bytes 4 to 7, then the inner packet. The checksum covers those 8 bytes and not the
	// inner packet.
	auto reg_msg = [&](u8 first, u32 flags, const std::string &in) {
		std::string m(8, '\0');
		m[0] = (char)first;
		put_unaligned_be32(flags, m.data() + 4);
		__sum16 sum = csum_fold(__csum_partial(m.data(), 8, 0));
		memcpy(m.data() + 2, &sum, 2);
		return build({.saddr = B_PEER, .daddr = B_ADDR, .protocol = 103, .payload = m + in});
	};
	// 0x21 is PIM version 2, type 1 (register), while 0x20 is another type. 0x40000000 marks a
	// null register. The last two rows carry a unicast destination, and an inner packet cut to its
	// 20-byte header although it states 25 bytes.
	struct {
		std::string msg;
		bool taken;
	} cases[] = {
		{reg_msg(0x21, 0, inner), true},
		{reg_msg(0x20, 0, inner), false},
		{reg_msg(0x21, 0x40000000, inner), false},
		{reg_msg(0x21, 0, build({.saddr = S_A, .daddr = B_ADDR, .protocol = 253, .payload = "uni"})), false},
		{reg_msg(0x21, 0, inner.substr(0, 20)), false},
	};
	for (auto &k : cases) {
		// The counter keeps growing over the rows, so what matters is the difference for this
		// message.
		unsigned long before = reg->legacy_stats.rx_packets;
		rcv(k.msg, fx.b);
		EXPECT_EQ(reg->legacy_stats.rx_packets - before, k.taken ? 1u : 0u) << (int)(u8)k.msg[20];
	}
}

TEST_F(ipmr_test, route_fill_of_unresolved_and_silent_entries)
{
	three_vifs();
	// No thresholds, so the entry is resolved but has no output.
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {}), 0);
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	ASSERT_TRUE(skb);
	struct rtmsg rtm = {};
	rcu_read_lock();
	struct ipmr_key key = {G1, S_A};
	auto *m = (struct mr_mfc *)mr_mfc_find_parent(table(), &key, -1);
	// 1 means the message was filled. The entry is looked up and used within one read section, so
	// it can't be freed in between.
	ASSERT_EQ(mr_fill_mroute(table(), skb, m, &rtm), 1);
	rcu_read_unlock();
	std::string body((const char *)skb->data, skb->len);
	// The fill wrote attributes alone, with no message header before them, so parsing starts at
	// offset 0.
	auto at = krtnl_attrs(body, 0);
	ASSERT_EQ(at.count(RTA_MULTIPATH), 1u);
	EXPECT_EQ(at.find(RTA_MULTIPATH)->second, "") << "every threshold 255: no output interface";
	EXPECT_EQ(at.find(RTA_MFC_STATS)->second.size(), 24u);
	EXPECT_EQ(rtm.rtm_type, RTN_MULTICAST);

	// A bare entry on the stack is enough here: the unresolved parent is recognised before other
	// fields matter.
	struct mr_mfc unres = {};
	unres.parent = MR_PARENT_UNRESOLVED;
	struct rtmsg rtm2 = {};
	// Emptied first, so that a length of 0 afterwards proves that the refused fill added nothing.
	skb_trim(skb, 0);
	EXPECT_EQ(mr_fill_mroute(table(), skb, &unres, &rtm2), -ENOENT);
	EXPECT_EQ(rtm2.rtm_flags, RTNH_F_UNRESOLVED);
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
}

TEST_F(ipmr_test, forwarding_by_threshold_in_descending_order)
{
	three_vifs();
	// Thresholds 5 and 4 let one TTL separate the two outputs: 5 passes slot 2 alone, 6 passes
	// both.
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 5}, {2, 4}}), 0);
	mc_rcv(fx.a, S_A, 5);
	EXPECT_EQ(sent_to(), (std::vector<std::pair<std::string, int>>{{"ipvc", 4}})) << "TTL 5 is not above 5";
	mc_rcv(fx.a, S_A, 6);
	EXPECT_EQ(sent_to(), (std::vector<std::pair<std::string, int>>{{"ipvc", 5}, {"ipvb", 5}}))
		<< "highest slot first, each with the TTL one lower";
	EXPECT_EQ(table()->vifs[0].pkt_in, 2u);
	EXPECT_EQ(table()->vifs[2].pkt_out, 2u);

	// The counters the daemon reads.
	struct ip_mr_sg_counters sg = {S_A, G1, 0, 0, 0};
	ASSERT_EQ(ipmr_counter_ioctl(ctl->sk, IP_MR_IOC_SG_COUNTERS, &sg), 0);
	EXPECT_EQ(sg.pkt_count, 2u);
	// Two packets of 28 bytes.
	EXPECT_EQ(sg.byte_count, 56u);
	struct ip_mr_vif_counters vc = {};
	vc.slot = 1;
	ASSERT_EQ(ipmr_counter_ioctl(ctl->sk, IP_MR_IOC_VIF_COUNTERS, &vc), 0);
	EXPECT_EQ(vc.pkt_out, 1u);
	// Slots 0 to 2 are in use, so 3 lies just past the count.
	vc.slot = 3;
	EXPECT_EQ(ipmr_counter_ioctl(ctl->sk, IP_MR_IOC_VIF_COUNTERS, &vc), -EINVAL);
	sg.grp = ipv4_fx_addr(239, 9, 9, 9);
	EXPECT_EQ(ipmr_counter_ioctl(ctl->sk, IP_MR_IOC_SG_COUNTERS, &sg), -EADDRNOTAVAIL);
	EXPECT_EQ(ipmr_counter_ioctl(ctl->sk, 0x89E2, &sg), -ENOIOCTLCMD);
}

TEST_F(ipmr_test, wrong_interface_asserts_at_most_every_three_seconds)
{
	three_vifs();
	// Reports of wrong interfaces are sent only while assert mode is on.
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_ASSERT, 1), 0);
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}, {2, 1}}), 0);
	upcalls();
	// Two packets in immediate succession must lead to a single report.
	mc_rcv(fx.b, S_A, 9);
	mc_rcv(fx.b, S_A, 9);
	EXPECT_TRUE(sent_to().empty()) << "nothing leaves from the wrong interface";
	EXPECT_EQ(upcalls(), (std::vector<std::pair<int, int>>{{IP_MR_UPCALL_WRONGVIF, 1}}));
	// One tick more than three seconds, at 100 ticks a second.
	ktest_tick(301);
	mc_rcv(fx.b, S_A, 9);
	EXPECT_EQ(upcalls(), (std::vector<std::pair<int, int>>{{IP_MR_UPCALL_WRONGVIF, 1}}));
	struct ip_mr_sg_counters sg = {S_A, G1, 0, 0, 0};
	ASSERT_EQ(ipmr_counter_ioctl(ctl->sk, IP_MR_IOC_SG_COUNTERS, &sg), 0);
	// The counter includes the packet for which no report was sent.
	EXPECT_EQ(sg.wrong_if, 3u);

	// Our own traffic looped back on an output route: neither forwarded nor counted as wrong.
	struct flowi4 fl4 = {};
	// Looks up an output route to the group through ipvb, which marks the packet as one this host
	// sent.
	fl4.daddr = G1;
	fl4.flowi4_oif = fx.b->ifindex;
	struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
	ASSERT_FALSE(IS_ERR(rt));
	struct sk_buff *own = ipv4_fixture_frame(fx.b, {.saddr = S_A, .daddr = G1, .ttl = 9});
	ASSERT_TRUE(own);
	// The packet takes over the reference from the route lookup, so the route isn't released
	// separately.
	skb_dst_set(own, &rt->dst);
	rcu_read_lock();
	struct ipmr_key key = {G1, S_A};
	auto *m = (struct ipmr_mfc *)mr_mfc_find_parent(table(), &key, -1);
	// Called directly, since a packet going through mc_rcv would be given an input route. Slot 1
	// isn't the entry's parent, yet the packet must not be treated as a wrong-interface one.
	ipmr_forward(&init_net, table(), fx.b, own, m, 0);
	rcu_read_unlock();
	EXPECT_TRUE(sent_to().empty());
	EXPECT_EQ(m->common.u.res.wrong_if_count, 3u);
	EXPECT_TRUE(upcalls().empty());
}

TEST_F(ipmr_test, star_star_entry_forwards_only_upstream)
{
	three_vifs();
	// (*, *) with parent ipva and every slot listed.
	ASSERT_EQ(entry(ctl, 0, 0, 0, {{0, 1}, {1, 1}, {2, 1}}), 0);
	rcu_read_lock();
	// Asks for a (*, *) entry that lists slot 1 among its outputs, not for one whose parent is
	// slot 1.
	struct ipmr_mfc *m = (struct ipmr_mfc *)mr_mfc_find_any_parent(table(), 1);
	rcu_read_unlock();
	ASSERT_TRUE(m);
	rcu_read_lock();
	// Slot 1 is not the parent, so the packet goes up to slot 0 and not to slot 2, although that
	// is listed too. The second packet comes from the parent and has nowhere to go.
	ipmr_forward(&init_net, table(), fx.b, ipv4_fixture_frame(fx.b, {.saddr = S_B, .daddr = G1, .ttl = 9}), m, 0);
	ipmr_forward(&init_net, table(), fx.a, ipv4_fixture_frame(fx.a, {.saddr = S_A, .daddr = G1, .ttl = 9}), m, 0);
	rcu_read_unlock();
	EXPECT_EQ(sent_to(), (std::vector<std::pair<std::string, int>>{{"ipva", 8}}))
		<< "from ipvb towards the parent only; from the parent nowhere";
}

TEST_F(ipmr_test, dont_fragment_over_the_mtu_is_counted_and_dropped)
{
	three_vifs();
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}}), 0);
	// The counter is shared by the whole namespace, so the test compares with its value before.
	unsigned long before = init_net.ipv4.mib.ip[(int)ip_mib::FragFails];
	// A payload as large as the MTU makes the datagram 20 bytes too long once the header is added.
	mc_rcv(fx.a, S_A, 9, 0, IP_FRAG_DF, fx.b->mtu);
	EXPECT_TRUE(sent_to().empty());
	EXPECT_EQ(init_net.ipv4.mib.ip[(int)ip_mib::FragFails], before + 1);
	EXPECT_TRUE(fx.sent.empty());
	// A smaller packet without Don't Fragment still passes, so the drop above was due to size and
	// not to the entry.
	mc_rcv(fx.a, S_A, 9, 0, 0, 100);
	EXPECT_EQ(sent_to().size(), 1u);
}

TEST_F(ipmr_test, packet_forwarded_once_is_only_delivered_locally)
{
	three_vifs();
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}, {2, 1}}), 0);
	rtnl_lock();
	// Joins the group on ipva, so that there is a local receiver and delivery can be observed.
	ip_mc_inc_group(__in_dev_get_rtnl(fx.a), G1);
	rtnl_unlock();
	struct sk_buff *skb = ipv4_fixture_frame(fx.a, {.saddr = S_A, .daddr = G1, .protocol = 253, .ttl = 9});
	ASSERT_TRUE(skb);
	skb->pkt_type = PKT_TYPE_MULTICAST;
	rcu_read_lock();
	// Routes the packet first, because ipmr_input works on a packet that already has its input
	// route.
	ASSERT_EQ(ip_route_input_noref(skb, G1, S_A, 0, fx.a), 0);
	EXPECT_EQ(skb_dst(skb)->input, ipmr_input) << "a forwarding device's multicast input is ours";
	// Sets the mark a packet bears once it has been forwarded. Without it, the entry would send
	// copies to ipvb and ipvc.
	ip_cb(skb)->flags |= IP_CB_FORWARDED;
	// Packets are received with bottom halves disabled, and the direct call has to reproduce that.
	local_bh_disable();
	ipmr_input(skb);
	local_bh_enable();
	rcu_read_unlock();
	EXPECT_TRUE(sent_to().empty());
	ASSERT_EQ(fx.delivered.size(), 1u);
	EXPECT_EQ(fx.delivered[0].protocol, 253);
	rtnl_lock();
	// Leaves the group again to balance the join above.
	ip_mc_dec_group(__in_dev_get_rtnl(fx.a), G1);
	rtnl_unlock();
}

TEST_F(ipmr_test, unresolved_packets_wait_and_go_in_order)
{
	three_vifs();
	upcalls();
	// The ids start at 1 because mc_rcv treats 0 as "no id".
	for (u16 id = 1; id <= 4; id++)
		mc_rcv(fx.a, S_A, 9, id);
	EXPECT_EQ(upcalls(), (std::vector<std::pair<int, int>>{{IP_MR_UPCALL_NOCACHE, 0}})) << "one upcall per flow";
	// Counts waiting flows, not packets: four packets of one flow make 1.
	EXPECT_EQ(atomic_read(&table()->unres_count), 1);
	struct sk_buff *fifth = ipv4_fixture_frame(fx.a, {.saddr = S_A, .daddr = G1, .ttl = 9});
	ASSERT_TRUE(fifth);
	// Four packets are already waiting for this flow, and one more is refused.
	EXPECT_EQ(ipmr_unres_queue(table(), 0, fifth, fx.a), -ENOBUFS);
	EXPECT_TRUE(fx.sent.empty());

	// Adding the entry resolves the flow, and the waiting packets are sent within this call.
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}}), 0);
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);
	ASSERT_EQ(fx.sent.size(), 4u);
	// The ids show that the queue is emptied oldest first: position 0 must hold id 1.
	for (u16 id = 1; id <= 4; id++)
		EXPECT_EQ(ntohs(((const struct ipv4_header *)fx.sent[id - 1].bytes.data())->id), id);
	fx.sent.clear();
}

TEST_F(ipmr_test, unresolved_entry_expires_and_a_waiting_route_get_times_out)
{
	three_vifs();
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	ASSERT_EQ(nl_bind(nl, 0, 0), 0);
	// The answers are addressed to this port, so the hand-made request has to carry it.
	u32 portid = nl_portid(nl);

	// A half-built route answer, made by hand as a route lookup would hand it on, with sequence
	// number 77.
	struct sk_buff *req = nlmsg_new(256, GFP_KERNEL);
	ASSERT_TRUE(req);
	struct nlmsghdr *nlh = nlmsg_put(req, portid, 77, RTM_NEWROUTE, sizeof(struct rtmsg), 0);
	ASSERT_TRUE(nlh);
	memset(nlmsg_data(nlh), 0, sizeof(struct rtmsg));
	// The device of the request tells on which interface the flow would arrive.
	req->dev = fx.a;
	EXPECT_EQ(ipmr_fill_route_request(&init_net, req, S_A, G1, (struct rtmsg *)nlmsg_data(nlh), portid), 0);
	// Reuses the request for a second flow, with another source and group, so two entries wait at
	// once.
	req->dev = fx.b;
	EXPECT_EQ(ipmr_fill_route_request(&init_net, req, S_B, ipv4_fx_addr(239, 7, 7, 7),
					  (struct rtmsg *)nlmsg_data(nlh), portid),
		  0);
	// The request itself may go now: what waits in the queue no longer depends on it, as the
	// answers still carry sequence 77.
	kfree_skb(req);
	EXPECT_EQ(atomic_read(&table()->unres_count), 2);
	EXPECT_EQ(nl_recv(nl).ret, -EAGAIN) << "no answer before the entry resolves or expires";

	// One tick short of the ten seconds, so both entries must still be there.
	ktest_tick(999);
	EXPECT_EQ(atomic_read(&table()->unres_count), 2);
	// The timer wheel may run a 10 s timer a little late, never early.
	ktest_tick(250);
	EXPECT_EQ(atomic_read(&table()->unres_count), 0);
	std::vector<std::string> msgs;
	for (nl_received r = nl_recv(nl); r.ret > 0; r = nl_recv(nl))
		for (auto &m : nl_split(r.data))
			msgs.push_back(m);
	ASSERT_EQ(msgs.size(), 2u) << "both waiting requests are answered";
	for (auto &m : msgs) {
		// An expired wait is answered with an error message, whose code follows the 16-byte
		// header.
		EXPECT_EQ(nl_hdr(m).nlmsg_type, NLMSG_TYPE_ERROR);
		EXPECT_EQ(nl_hdr(m).nlmsg_seq, 77u);
		EXPECT_EQ(nl_s32(m, 16), -ETIMEDOUT);
	}
	sock_release(nl);
}

TEST_F(ipmr_test, proc_files_show_interfaces_and_entries)
{
	ASSERT_EQ(setopt_int(ctl, SOL_IP, IP_MR_OPT_INIT, 1), 0);
	ASSERT_EQ(vif(ctl, 0, 0, A_ADDR), 0);
	// Slot 1 is added by address here, not by device index as in three_vifs, and the table below
	// expects 00000 in its Flags column.
	ASSERT_EQ(vif(ctl, 1, 0, B_ADDR), 0);
	ASSERT_EQ(vif(ctl, 2, 0, C_ADDR), 0);
	ASSERT_EQ(vif(ctl, 3, MR_VIF_REGISTER, 0), 0);
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}, {2, 7}}), 0);
	mc_rcv(fx.a, S_A, 9);
	// TTL 9 is above both thresholds, so each of the two outputs gets a copy.
	EXPECT_EQ(sent_to().size(), 2u);
	// A flow with no entry leaves an unresolved one behind, which the cache file lists with input
	// interface -1 and no outputs.
	mc_rcv(fx.b, ipv4_fx_addr(10, 2, 0, 7), 9);

	struct vfsmount *mnt = proc_test_mount();
	std::string vifs = kproc_net_read(mnt, "ip_mr_vif");
	std::string cache = kproc_net_read(mnt, "ip_mr_cache");
	proc_test_umount(mnt);
	// Columns: slot, name (10 wide), bytes and packets in (8 and 7), two spaces, out likewise, flags, addresses.
	EXPECT_EQ(vifs, std::string("Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n") +
				" 0 ipva      " + "       28" + "       1" + "  " + "       0" + "       0" + " 00000 0A010001 00000000\n" +
				" 1 ipvb      " + "        0" + "       0" + "  " + "      28" + "       1" + " 00000 0A020001 00000000\n" +
				" 2 ipvc      " + "        0" + "       0" + "  " + "      28" + "       1" + " 00000 0A030001 00000000\n" +
				" 3 pimreg    " + "        0" + "       0" + "  " + "       0" + "       0" + " 00004 00000000 00000000\n");
	// Addresses appear as hexadecimal in reading order: EF010101 is 239.1.1.1. An output is
	// written as slot:threshold, so 2:7 is slot 2 with threshold 7.
	EXPECT_EQ(cache, std::string("Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n") +
				 "EF010101 0A010009 0  " + "        1" + "       28" + "        0" + "  1:1  " + "  2:7  " + "\n" +
				 "EF010101 0A020007 -1 " + "        0" + "        0" + "        0" + "\n");
}

TEST_F(ipmr_test, route_messages_of_family_128)
{
	three_vifs();
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	// Asks for extended acknowledgements, which carry the refusal texts checked further down.
	ASSERT_EQ(nl_setopt(nl, NLSO_EXT_ACK, 1), 0);
	// Builds an add or delete request for a single source and a single group, hence both prefix
	// lengths of 32. It asks for an acknowledgement, so success can be read back as error 0.
	auto route_msg = [](u16 type, std::string attrs, u8 protocol = 4) {
		struct rtmsg r = {};
		r.rtm_family = 128;
		r.rtm_dst_len = 32;
		r.rtm_src_len = 32;
		r.rtm_type = RTN_MULTICAST;
		r.rtm_protocol = protocol;
		return nl_msg(type, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1,
			      std::string((const char *)&r, sizeof(r)) + attrs);
	};
	std::string src = nl_attr(RTA_SRC, nl_u32(S_A)), grp = nl_attr(RTA_DST, nl_u32(G1));
	// One next-hop record: a 16-bit length of 8 in little-endian order, no flags, then 3 in the
	// hops byte, which becomes the threshold. The device index follows in the last four bytes.
	u8 nh[8] = {8, 0, 0, 3};
	int ifb = fx.b->ifindex;
	memcpy(nh + 4, &ifb, 4);
	std::string mp = nl_attr(RTA_MULTIPATH, std::string((const char *)nh, 4) + std::string(4, '\0')) ;
	std::string two_hops = nl_attr(RTA_MULTIPATH, std::string((const char *)nh, 8) + std::string((const char *)nh, 8));

	ASSERT_GT(nl_send(nl, route_msg(RTM_NEWROUTE, src + grp + mp), true), 0);
	// Multipath is given but RTA_IIF is missing, so the parent can't be derived from a device.
	EXPECT_EQ(krtnl_read_answer(nl).err, -ENFILE) << "no input interface: no valid parent";
	std::string iif = nl_attr(RTA_IIF, nl_u32((u32)fx.a->ifindex));
	ASSERT_GT(nl_send(nl, route_msg(RTM_NEWROUTE, src + grp + iif + two_hops), true), 0);
	EXPECT_EQ(krtnl_read_answer(nl).err, 0);
	rcu_read_lock();
	struct ipmr_key key = {G1, S_A};
	auto *m = (struct mr_mfc *)mr_mfc_find_parent(table(), &key, -1);
	ASSERT_TRUE(m);
	EXPECT_EQ(m->parent, 0);
	// A threshold goes to the slot that matches the record's position, not its device: both
	// records name ipvb, yet slots 0 and 1 are set.
	EXPECT_EQ(m->u.res.ttls[0], 3);
	EXPECT_EQ(m->u.res.ttls[1], 3);
	EXPECT_EQ(m->flags & MR_ENTRY_STATIC, MR_ENTRY_STATIC) << "protocol 4 makes it static";
	rcu_read_unlock();
	// Nine bytes of 0x08 claim a record of 0x0808 = 2056 bytes, far more than there are.
	ASSERT_GT(nl_send(nl, route_msg(RTM_NEWROUTE, src + grp + iif + nl_attr(RTA_MULTIPATH, std::string(9, '\x08'))), true), 0);
	EXPECT_EQ(krtnl_read_answer(nl).err, -EINVAL) << "bytes that form no whole record";

	// Route get: the entry as a message; the refusals with their texts.
	struct rtmsg gr = {};
	gr.rtm_family = 128;
	gr.rtm_dst_len = 32;
	gr.rtm_src_len = 32;
	ASSERT_GT(nl_send(nl, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST, 2, std::string((const char *)&gr, sizeof(gr)) + src + grp), true), 0);
	nl_received r = nl_recv(nl);
	ASSERT_GT(r.ret, 0);
	auto msgs = nl_split(r.data);
	ASSERT_EQ(msgs.size(), 1u);
	ASSERT_EQ(nl_hdr(msgs[0]).nlmsg_type, RTM_NEWROUTE);
	// Attributes start after the 16-byte message header and the route header.
	auto at = krtnl_attrs(msgs[0], 16 + sizeof(struct rtmsg));
	EXPECT_EQ(krtnl_u32(at.find(RTA_IIF)->second), (u32)fx.a->ifindex);
	EXPECT_EQ(krtnl_u32(at.find(RTA_TABLE)->second), 253u);
	// Two records of 8 bytes, for slots 0 and 1.
	EXPECT_EQ(at.find(RTA_MULTIPATH)->second.size(), 16u);
	EXPECT_EQ(((const struct rtmsg *)(msgs[0].data() + 16))->rtm_protocol, 4);

	// A payload of one byte, the family, is shorter than a route header.
	ASSERT_GT(nl_send(nl, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 3, std::string("\x80", 1)), true), 0);
	krtnl_answer a = krtnl_read_answer(nl);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.text, "ipv4: Invalid header for multicast route get request");
	ASSERT_EQ(nl_setopt(nl, NLSO_STRICT_GET, 1), 0);
	// In strict mode a source attribute demands a source length of 32, so 0 makes an otherwise
	// valid request fail.
	gr.rtm_src_len = 0;
	ASSERT_GT(nl_send(nl, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 4,
				     std::string((const char *)&gr, sizeof(gr)) + src + grp),
			      true),
		  0);
	a = krtnl_read_answer(nl);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.text, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");

	// Delete without an input interface: whatever the parent.
	ASSERT_GT(nl_send(nl, route_msg(RTM_DELROUTE, src + grp), true), 0);
	EXPECT_EQ(krtnl_read_answer(nl).err, 0);
	rcu_read_lock();
	// The entry added with ipva as its input must be gone although the request named no interface.
	EXPECT_EQ(mr_mfc_find_parent(table(), &key, -1), nullptr);
	rcu_read_unlock();
	sock_release(nl);
}

TEST_F(ipmr_test, route_query_for_a_group_waits_for_its_entry)
{
	three_vifs();
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	struct rtmsg q = {};
	// An ordinary IPv4 route query, not one of family 128, which reaches multicast routing through
	// the group address.
	q.rtm_family = AF_INET;
	q.rtm_dst_len = 32;
	q.rtm_src_len = 32;
	std::string attrs = nl_attr(RTA_DST, nl_u32(G1)) + nl_attr(RTA_SRC, nl_u32(S_A)) +
			    nl_attr(RTA_IIF, nl_u32((u32)fx.a->ifindex));
	ASSERT_GT(nl_send(nl, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST, 12, std::string((const char *)&q, sizeof(q)) + attrs),
			  true),
		  0);
	EXPECT_EQ(nl_recv(nl).ret, -EAGAIN) << "no entry yet: the answer waits";
	// The query alone has created an unresolved entry; no packet was received.
	EXPECT_EQ(atomic_read(&table()->unres_count), 1);

	// Resolving the entry releases the stored answer, which is then sent with the sequence number
	// of the query.
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{2, 4}}), 0);
	nl_received r = nl_recv(nl);
	ASSERT_GT(r.ret, 0);
	auto msgs = nl_split(r.data);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_type, RTM_NEWROUTE);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_seq, 12u);
	auto at = krtnl_attrs(msgs[0], 16 + sizeof(struct rtmsg));
	ASSERT_EQ(at.count(RTA_MULTIPATH), 1u);
	std::string mp = at.find(RTA_MULTIPATH)->second;
	// A single record, since slot 2 is the entry's one output.
	ASSERT_EQ(mp.size(), 8u);
	EXPECT_EQ((u8)mp[3], 4) << "the threshold as hops";
	EXPECT_EQ(krtnl_u32(mp.substr(4)), (u32)c->ifindex);
	EXPECT_EQ(krtnl_u32(at.find(RTA_IIF)->second), (u32)fx.a->ifindex);
	sock_release(nl);
}

// Records fib events for comparison: the event number with a detail, either the interface slot,
// the table id or -1.
struct mr_listener {
	struct notifier_block nb = {};
	std::vector<std::pair<unsigned long, int>> events;
};
// The recorder in use, or null. It must be set before registering, because the replay arrives
// during registration.
mr_listener *listening;

// Filters out other address families, since a registration replays those as well. Rule events have
// no detail here and keep -1.
int mr_listener_call(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct fib_event_info *)ptr;
	if (!listening || info->family != MR_FAMILY_IPV4)
		return NOTIFY_DONE;
	int detail = -1;
	if (event == FIB_EVENT_VIF_ADD || event == FIB_EVENT_VIF_DEL)
		detail = ((struct mr_vif_event_info *)ptr)->vif_index;
	else if (event == FIB_EVENT_ENTRY_ADD || event == FIB_EVENT_ENTRY_DEL)
		detail = (int)((struct mr_entry_event_info *)ptr)->tb_id;
	listening->events.push_back({event, detail});
	return NOTIFY_DONE;
}
// Called when a replay has to start over. Nothing changes the tables during registration in this
// test, so there is nothing to discard.
void mr_listener_retry(struct notifier_block *) {}

TEST_F(ipmr_test, fib_notifiers_get_a_replay_then_each_change)
{
	three_vifs();
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {{1, 1}}), 0);
	mr_listener l;
	l.nb.notifier_call = mr_listener_call;
	listening = &l;
	ASSERT_EQ(register_fib_notifier(&init_net, &l.nb, mr_listener_retry, nullptr), 0);
	using ev = std::vector<std::pair<unsigned long, int>>;
	EXPECT_EQ(l.events, (ev{{FIB_EVENT_RULE_ADD, -1},
				{FIB_EVENT_VIF_ADD, 0},
				{FIB_EVENT_VIF_ADD, 1},
				{FIB_EVENT_VIF_ADD, 2},
				{FIB_EVENT_ENTRY_ADD, 253}}))
		<< "the default rule, every interface, every resolved entry";
	// Drops the replay, so that the next comparison covers the two changes below alone.
	l.events.clear();
	unsigned int seq = init_net.ipv4.ipmr_seq;
	ASSERT_EQ(vif(ctl, 1, 0, 0, 1, IP_MR_OPT_DEL_VIF), 0);
	ASSERT_EQ(entry(ctl, S_A, G1, 0, {}, IP_MR_OPT_DEL_ENTRY), 0);
	EXPECT_EQ(l.events, (ev{{FIB_EVENT_VIF_DEL, 1}, {FIB_EVENT_ENTRY_DEL, 253}}));
	// The sequence number rises by one for each of the two changes.
	EXPECT_EQ(init_net.ipv4.ipmr_seq, seq + 2);
	EXPECT_EQ(unregister_fib_notifier(&init_net, &l.nb), 0);
	// l is a local variable, so the global pointer must not outlive the test.
	listening = nullptr;
}

TEST_F(ipmr_test, a_new_namespace_has_its_own_default_table)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct mr_table *mrt = ipmr_table_find(other, 253);
	ASSERT_TRUE(mrt);
	// Same id, different object: table ids are looked up within a namespace.
	EXPECT_NE(mrt, table());
	EXPECT_TRUE(other->ipv4.mr_rules_ops);
	struct socket *s = nullptr;
	ASSERT_EQ(__sock_create(other, AF_INET, SOCK_RAW, IPPROTO_IGMP, &s, 1), 0);
	ASSERT_EQ(setopt_int(s, SOL_IP, IP_MR_OPT_INIT, 1), 0) << "the table of this namespace has no daemon yet";
	EXPECT_EQ(rcu_access_pointer(mrt->ctl_sk), s->sk);
	// A "pimreg" of its own can exist here because device names are unique per namespace only.
	ASSERT_EQ(vif(s, 0, MR_VIF_REGISTER, 0), 0);
	rtnl_lock();
	EXPECT_TRUE(__dev_get_by_name(other, "pimreg"));
	rtnl_unlock();
	ASSERT_EQ(entry(s, 0, G1, 0, {}), 0);
	// Closing the socket without IP_MR_OPT_DONE must clean up just as well.
	sock_release(s);
	EXPECT_EQ(mrt->vif_count, 0) << "the daemon's interfaces went with its socket";
	net_release(other);
	// Alternates queued tasks with grace periods, so that cleanup that leads to further work of
	// either kind is carried out before the test ends.
	for (int round = 0; round < 3; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
}

TEST_F(ipmr_test, unresolved_flow_is_reported_over_routing_netlink)
{
	three_vifs();
	struct socket *mon = nl_open(0);
	ASSERT_TRUE(mon);
	// Groups 6 (multicast routes) and 30 (cache reports).
	ASSERT_EQ(nl_bind(mon, 0, (1u << 5) | (1u << 29)), 0);
	mc_rcv(fx.a, S_A, 9);
	std::vector<std::string> msgs;
	for (nl_received r = nl_recv(mon); r.ret > 0; r = nl_recv(mon))
		for (auto &m : nl_split(r.data))
			msgs.push_back(m);
	// One packet produces two messages: the cache report first, then the unresolved route.
	ASSERT_EQ(msgs.size(), 2u);

	ASSERT_EQ(nl_hdr(msgs[0]).nlmsg_type, RTM_MR_CACHE_REPORT);
	EXPECT_EQ((u8)msgs[0][16], 128);
	// Attributes follow the 16-byte message header and a 4-byte family header.
	auto rep = krtnl_attrs(msgs[0], 20);
	EXPECT_EQ((u8)rep.find(MR_REPORT_A_TYPE)->second[0], IP_MR_UPCALL_NOCACHE);
	EXPECT_EQ(krtnl_u32(rep.find(MR_REPORT_A_VIF)->second), 0u);
	EXPECT_EQ(krtnl_u32(rep.find(MR_REPORT_A_SRC)->second), S_A);
	EXPECT_EQ(krtnl_u32(rep.find(MR_REPORT_A_DST)->second), G1);
	EXPECT_EQ(krtnl_u32(rep.find(MR_REPORT_A_TABLE)->second), 253u);
	EXPECT_EQ(rep.find(MR_REPORT_A_PKT)->second, std::string("\x01\0\0\0\0\0\0\0", 8)) << "the IGMP-form part";

	ASSERT_EQ(nl_hdr(msgs[1]).nlmsg_type, RTM_NEWROUTE);
	auto *rtm = (const struct rtmsg *)(msgs[1].data() + 16);
	EXPECT_EQ(rtm->rtm_family, 128);
	EXPECT_EQ(rtm->rtm_protocol, MR_RTPROT_DAEMON);
	EXPECT_EQ(rtm->rtm_flags, RTNH_F_UNRESOLVED);
	auto at = krtnl_attrs(msgs[1], 16 + sizeof(struct rtmsg));
	EXPECT_EQ(at.count(RTA_MULTIPATH), 0u) << "an unresolved entry has no interfaces";
	EXPECT_EQ(krtnl_u32(at.find(RTA_SRC)->second), S_A);
	sock_release(mon);
}

TEST_F(ipmr_test, link_dump_lists_tables_without_interfaces)
{
	// The default table exists without a daemon, which is the case the dump has to cope with.
	ASSERT_TRUE(table());
	struct socket *nl = nl_open(0);
	ASSERT_TRUE(nl);
	struct ifinfomsg ifm = {};
	ifm.ifi_family = 128;
	ASSERT_GT(nl_send(nl, nl_msg(RTM_LINK_GET, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9,
				     std::string((const char *)&ifm, sizeof(ifm)))),
		  0);
	krtnl_answer a = krtnl_read_answer(nl);
	EXPECT_EQ(a.err, 0);
	bool seen = false;
	for (auto &m : a.msgs) {
		// In this dump the link header is followed by a table attribute, whose value holds the
		// attributes read next.
		auto at = krtnl_attrs(m, 16 + sizeof(struct ifinfomsg));
		auto t = at.find(MR_LINK_TABLE);
		ASSERT_NE(t, at.end());
		auto inner = krtnl_attrs(t->second, 0);
		// Other tables may be listed too, such as one an earlier test created.
		if (krtnl_u32(inner.find(MR_LINK_A_ID)->second) != 253)
			continue;
		seen = true;
		auto v = inner.find(MR_LINK_A_VIFS);
		ASSERT_NE(v, inner.end());
		EXPECT_EQ(v->second, "") << "an empty interface list";
		// The attribute is read as unsigned and cast back, because -1 stands for "no register
		// interface".
		EXPECT_EQ((s32)krtnl_u32(inner.find(MR_LINK_A_REG_VIF)->second), -1);
	}
	// Without this the test would pass on a dump that lacks the default table, since the checks in
	// the loop would be skipped.
	EXPECT_TRUE(seen);
	sock_release(nl);
}

// A fill that writes a fixed-size message naming the entry's group, so that a small buffer holds two.
int small_fill(struct mr_table *, struct sk_buff *skb, u32 portid, u32 seq, struct mr_mfc *c, int cmd, int flags)
{
	// A message takes 16 bytes of header and 40 of payload, so a third one would pass 112 and is
	// refused. That refusal makes the dump stop and continue in the next call.
	if (skb->len + 56 > 112)
		return -EMSGSIZE;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, 40, flags);
	if (!nlh)
		return -EMSGSIZE;
	// The group comes first in the payload, which puts it at offset 16 of the message.
	memcpy(nlmsg_data(nlh), &container_of(c, struct ipmr_mfc, common)->group, 4);
	nlmsg_end(skb, nlh);
	return 0;
}
DEFINE_SPINLOCK(test_lock);
// Table iterator for the dump: the default table when started with null, then the end. Tables left
// by other tests are not visited.
struct mr_table *only_default(struct net_namespace *net, struct mr_table *mrt)
{
	return mrt ? nullptr : ipmr_table_find(net, 253);
}

TEST_F(ipmr_test, dump_resumes_inside_the_unresolved_queue)
{
	three_vifs();
	std::vector<__be32> groups;
	for (u8 i = 1; i <= 3; i++) {
		groups.push_back(ipv4_fx_addr(239, 0, 0, i));
		ASSERT_EQ(entry(ctl, S_A, groups.back(), 0, {{1, 1}}), 0);
	}
	// Two unresolved entries; the queue lists the newest first.
	for (u8 i : {5, 4}) {
		struct sk_buff *skb = ipv4_fixture_frame(fx.a, {.saddr = S_A, .daddr = ipv4_fx_addr(239, 0, 0, i), .ttl = 9});
		ASSERT_TRUE(skb);
		ASSERT_EQ(ipmr_unres_queue(table(), 0, skb, fx.a), 0);
	}
	// Expected after the resolved groups, in queue order: 5 was queued before 4, so 4 comes first.
	groups.push_back(ipv4_fx_addr(239, 0, 0, 4));
	groups.push_back(ipv4_fx_addr(239, 0, 0, 5));

	struct sock *nls = knl_create();
	ASSERT_TRUE(nls);
	struct sk_buff *request = alloc_skb(64, GFP_KERNEL);
	struct nlmsghdr hdr = {};
	hdr.nlmsg_len = sizeof(hdr);
	// Keeps the position between calls, so the same object is passed to each of them and not
	// reset.
	struct netlink_callback cb = {};
	cb.request = request;
	cb.request_hdr = &hdr;
	struct fib_dump_filter filter = {};
	std::vector<__be32> seen;
	int calls = 0;
	for (;;) {
		struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
		ASSERT_TRUE(skb);
		// The dump needs a socket on the buffer. It is set by hand and taken off again before the
		// buffer is freed.
		skb->sk = nls;
		int len = mr_rtm_dumproute(skb, &cb, only_default, small_fill, &test_lock, &filter);
		calls++;
		for (size_t off = 0; off < skb->len; off += 56) {
			__be32 g;
			memcpy(&g, skb->data + off + 16, 4);
			seen.push_back(g);
		}
		skb->sk = nullptr;
		kfree_skb(skb);
		// A length of 0 ends the dump. The limit on calls stops the loop should the position fail
		// to advance.
		if (len == 0 || calls > 10)
			break;
	}
	EXPECT_EQ(seen, groups) << "every entry once, the unresolved ones after the resolved";
	// Five entries at two per call: groups 1 and 2, then 3 and 4, then 5, and a last call that
	// finds nothing. The second call crosses into the unresolved queue and the third resumes
	// within it.
	EXPECT_EQ(calls, 4);
	kfree_skb(request);
	knl_release();
}

} // namespace
