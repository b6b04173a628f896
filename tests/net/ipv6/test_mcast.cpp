// Multicast listening: socket memberships and source filters merged into
// device groups, the receive checks, the listener protocol as captured at
// the local-output hook (byte-exact, with the router alert and checksum),
// the device life cycle and the two /proc files.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include "support/kproc_net.h"
#include <arch/uaccess.h>
#include <net/addrconf.h>
#include <net/fib_notifier.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/jiffies.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/workqueue.h>

namespace {

// One packet as the output hook saw it, starting at the IPv6 header. The fixed offsets assume a
// 40-byte IPv6 header and an 8-byte hop-by-hop header, so the ICMPv6 message begins at byte 48.
// type() gives 0 for a shorter frame, while dst() needs at least 40 bytes.
struct sent_frame {
	int ifindex;
	std::vector<u8> b;
	u8 type() const { return b.size() > 48 ? b[48] : 0; }
	std::string dst() const { return std::string((const char *)&b[24], 16); }
};
// Shared by the hook and the tests, in sending order and for every device. A test clears it once
// the traffic it does not want to count has gone out.
std::vector<sent_frame> g_sent;

// The hook takes ownership by returning NF_VERDICT_STOLEN, so it must free the buffer itself. The
// bytes are copied out first, and the packet goes no further down the output path.
unsigned int capture_out(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	// The range runs from the network header to the tail, so the frame size the tests compare
	// includes the IPv6 header. A buffer without a device is stored with index 0, which sent_on()
	// matches to no real device.
	g_sent.push_back({skb->dev ? skb->dev->ifindex : 0,
			  std::vector<u8>(skb_network_header(skb), skb_tail_pointer(skb))});
	kfree_skb(skb);
	return NF_VERDICT_STOLEN;
}

struct nf_hook_ops capture_ops = {capture_out, nullptr, nullptr, NFPROTO_IPV6, 0, NF_INET_LOCAL_OUT, 0};

struct in6_addr A(const char *t)
{
	struct in6_addr a;
	EXPECT_EQ(in6_pton(t, -1, a.s6_addr, -1, nullptr), 1) << t;
	return a;
}
// The length is passed explicitly because addresses contain zero bytes. The result compares
// directly with sent_frame::dst() and with the group and source strings that records() builds.
std::string raw(const char *t)
{
	struct in6_addr a = A(t);
	return std::string((const char *)a.s6_addr, 16);
}

// Ones-complement sum over the pseudo-header and the ICMPv6 part: 0xffff when right.
bool checksum_ok(const std::vector<u8> &b)
{
	// The payload length counts the 8 bytes of hop-by-hop header, which the ICMPv6 checksum does
	// not cover. A 76-byte report has a payload length of 36, so 28 bytes are summed.
	unsigned int plen = (unsigned int)b[4] << 8 | b[5];
	unsigned int icmp_len = plen - 8;
	u32 sum = 0;
	// Bytes 8 to 39 are the source and destination addresses, the first part of the pseudo-header.
	for (int i = 8; i < 40; i += 2)
		sum += (u32)b[i] << 8 | b[i + 1];
	sum += icmp_len >> 16;
	sum += icmp_len & 0xffff;
	// The pseudo-header carries the ICMPv6 protocol number 58, not the next-header byte of the
	// IPv6 header, which here is 0 for the hop-by-hop header.
	sum += 58;
	// The checksum field itself is part of this sum, which is why a correct packet gives all ones
	// and not zero. A last odd byte is padded with a zero byte on the right.
	for (unsigned int i = 0; i < icmp_len; i += 2)
		sum += (u32)b[48 + i] << 8 | (i + 1 < icmp_len ? b[48 + i + 1] : 0);
	// Carries are folded back until none is left, because one fold can produce a new carry.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum == 0xffff;
}

// One group record of a report: type, group and sources.
struct record {
	u8 type;
	std::string group;
	std::vector<std::string> srcs;
};
// Walks the group records of a v2 report. It must be given a report with records, since it reads
// the count and the records without checking the size first.
std::vector<record> records(const sent_frame &f)
{
	std::vector<record> out;
	const std::vector<u8> &b = f.b;
	// The record count sits at offset 6 of the ICMPv6 message, which is byte 54 of the frame. The
	// first record follows the 8-byte report header at byte 56.
	unsigned int n = (unsigned int)b[54] << 8 | b[55];
	size_t at = 56;
	for (unsigned int i = 0; i < n; i++) {
		record r;
		r.type = b[at];
		// A record is a type byte, an auxiliary length byte, a 2-byte source count, a 16-byte
		// group and then 16 bytes for each source. The auxiliary length is not read, so a record
		// with auxiliary data would put the walk off and fail the size check at the end.
		unsigned int ns = (unsigned int)b[at + 2] << 8 | b[at + 3];
		r.group = std::string((const char *)&b[at + 4], 16);
		for (unsigned int s = 0; s < ns; s++)
			r.srcs.push_back(std::string((const char *)&b[at + 20 + 16 * s], 16));
		// A single record without sources moves the position from 56 to 76, the exact size of the
		// plain join report.
		at += 20 + 16 * ns;
		out.push_back(r);
	}
	EXPECT_EQ(at, b.size()) << "records fill the packet";
	return out;
}

// Builds the 24-byte v1 message: type, code, checksum, delay in milliseconds, two reserved bytes
// and the group. The group "::" makes it a general query. The checksum stays zero, as the tests
// hand the message straight to the MLD handlers.
std::vector<u8> v1_query(unsigned int delay_ms, const char *group)
{
	std::vector<u8> m = {ICMPV6_MGM_QUERY, 0, 0, 0, (u8)(delay_ms >> 8), (u8)delay_ms, 0, 0};
	struct in6_addr g = A(group);
	m.insert(m.end(), g.s6_addr, g.s6_addr + 16);
	return m;
}

// Extends the v1 layout to the v2 form of 28 bytes plus 16 for each source. The arguments mrc, qrv
// and qqic go in as raw field codes, so the decoding is left to the code under test.
std::vector<u8> v2_query(unsigned int mrc, const char *group, u8 qrv = 2, u8 qqic = 125,
			 const std::vector<const char *> &srcs = {})
{
	std::vector<u8> m = v1_query(0, group);
	// Overwrites the zero delay from v1_query(), since the response code sits in the same two
	// bytes of the message.
	m[4] = (u8)(mrc >> 8);
	m[5] = (u8)mrc;
	m.push_back(qrv);
	m.push_back(qqic);
	m.push_back((u8)(srcs.size() >> 8));
	m.push_back((u8)srcs.size());
	for (const char *s : srcs) {
		struct in6_addr a = A(s);
		m.insert(m.end(), a.s6_addr, a.s6_addr + 16);
	}
	return m;
}

// A received MLD message as ICMPv6 reception hands it over: data and transport header at the ICMPv6 header.
struct sk_buff *rx_skb(struct net_device *dev, const std::vector<u8> &mld, u8 hops = 1, bool alert = true,
		       const char *src = "fe80::99", u8 pkt_type = PKT_TYPE_MULTICAST)
{
	// 48 is the IPv6 header plus the hop-by-hop header.
	unsigned int len = 48 + (unsigned int)mld.size();
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = (u8 *)skb_put(skb, len);
	memset(p, 0, 48);
	p[0] = 0x60;
	p[4] = (u8)((len - 40) >> 8);
	p[5] = (u8)(len - 40);
	p[6] = 0;
	p[7] = hops;
	// The destination is ff02::1 for every message, even for a query or report about one group.
	struct in6_addr s = A(src), d = A("ff02::1");
	memcpy(p + 8, s.s6_addr, 16);
	memcpy(p + 24, d.s6_addr, 16);
	// The option bytes hold a router alert whatever the alert argument says. That argument only
	// decides the flag in the control block below, so a test with alert set to false exercises the
	// flag and not the packet bytes.
	const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
	memcpy(p + 40, hbh, 8);
	memcpy(p + 48, mld.data(), mld.size());
	skb_reset_network_header(skb);
	// The transport offset is counted from the current data pointer, so it has to be set before
	// the pull moves that pointer by the same 48 bytes.
	skb_set_transport_header(skb, 48);
	skb_pull(skb, 48);
	skb->dev = dev;
	skb->pkt_type = pkt_type;
	// The control block is cleared first so that the router alert flag is the only thing a
	// receiver can find there.
	memset(skb->cb, 0, sizeof(skb->cb));
	if (alert)
		IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
	return skb;
}

// The RTNL lock is held from SetUp() to TearDown(), so test bodies may call the membership
// functions and walk the group lists directly. Helpers that must run without it release it and
// take it again before returning. The fixture owns the devices in devs and the sockets in socks.
struct mcast : ::testing::Test {
	static inline struct vfsmount *mnt;
	struct net_namespace *net = &init_net;
	std::vector<struct net_device *> devs;
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		static bool once;
		ktest_proc_boot();
		krtnl_boot();
		ksockfs_boot();
		// The setup below changes process-wide state and must not be repeated if the suite is set
		// up a second time in the same process.
		if (once)
			return;
		once = true;
		// Created only if nothing else in the process has made it already.
		if (!blackhole_netdev)
			ASSERT_EQ(blackhole_netdev_init(), 0);
		ASSERT_EQ(net_sysctl_init(), 0);
		ASSERT_EQ(fib_notifier_init(), 0);
		ASSERT_EQ(inet6_init(), 0);
		// These three are products of inet6_init() that the tests use directly: the work queue
		// they flush, and the control and autojoin sockets.
		ASSERT_TRUE(mld_wq);
		ASSERT_TRUE(init_net.ipv6.igmp_sk);
		ASSERT_TRUE(init_net.ipv6.mc_autojoin_sk);
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		// The hook stays registered for the whole suite, so no test has to install it.
		ASSERT_EQ(nf_register_net_hook(&init_net, &capture_ops), 0);
	}

	void SetUp() override
	{
		rtnl_lock();
		// Both limits go back to known values for each test, because one test changes the
		// robustness setting and others depend on exactly two reports and a limit of 64 sources.
		sysctl_mld_qrv = 2;
		sysctl_mld_max_msf = 64;
	}

	void TearDown() override
	{
		// Sockets go before devices, so each membership is left while its device still exists.
		// Leaving is done under RTNL, but the release of the socket is done without it.
		for (struct socket *s : socks) {
			__ipv6_sock_mc_close(s->sk);
			rtnl_unlock();
			sock_release(s);
			rtnl_lock();
		}
		socks.clear();
		rtnl_unlock();
		// Devices are destroyed in the reverse order of their creation, with RTNL released.
		for (auto it = devs.rbegin(); it != devs.rend(); ++it)
			krtnl_dev_destroy(*it);
		devs.clear();
		// Work and deferred frees left over from the teardown are finished here, so nothing from
		// this test runs during the next one. The frames are cleared after that, because leaving
		// groups can itself send messages.
		flush_workqueue(addrconf_wq);
		flush_workqueue(mld_wq);
		rcu_test_end_grace_period();
		rcu_test_end_grace_period();
		g_sent.clear();
	}

	void settle()
	{
		// A flush waits for the work to finish, so holding RTNL here would deadlock with any
		// address work that takes the lock.
		rtnl_unlock();
		flush_workqueue(addrconf_wq);
		rtnl_lock();
	}

	// Lets time pass tick by tick, running the works each tick brings due.
	void advance(unsigned long ticks)
	{
		rtnl_unlock();
		// Ticks pass one at a time, with a flush after each, so work that rearms itself is run at
		// its own due time. One large jump would merge several reports into one moment. A tick is
		// 10 ms here: 300 ticks are three seconds.
		for (unsigned long i = 0; i < ticks; i++) {
			ktest_tick(1);
			flush_workqueue(mld_wq);
		}
		rtnl_lock();
	}

	// An up Ethernet-like device whose only address is fe80::1 (no DAD), with its start-up reports sent.
	struct net_device *make_dev(const char *name, unsigned int mtu = 1500, bool up = true)
	{
		// register_netdev() takes RTNL itself, so the lock is released around the creation.
		rtnl_unlock();
		struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, krtnl_dev_setup, 1, 1);
		EXPECT_TRUE(dev);
		dev->mtu = mtu;
		dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
		// The last byte follows the number of devices made so far, which gives each device of a
		// test its own address. The leading 2 marks it as locally administered.
		u8 mac[6] = {2, 0, 0, 0, 0, (u8)(devs.size() + 1)};
		dev_addr_mod(dev, 0, mac, 6);
		EXPECT_EQ(register_netdev(dev), 0);
		rtnl_lock();
		devs.push_back(dev);
		struct inet6_dev *idev = __in6_dev_get(dev);
		EXPECT_TRUE(idev);
		// Set before the device is opened, so that bringing it up creates no link-local address of
		// its own and fe80::1 stays the only one.
		idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
		// No router solicitations among the frames the tests count.
		idev->cnf.router_solicitations = 0;
		// A device that is not brought up is returned without the fe80::1 address, and its frames
		// are not cleared.
		if (!up)
			return dev;
		EXPECT_EQ(dev_open(dev, nullptr), 0);
		settle();
		struct in6_addr ll = A("fe80::1");
		struct ifa6_config cfg = {};
		cfg.pfx = &ll;
		cfg.plen = 64;
		// Without duplicate address detection the address is usable at once, so reports carry
		// fe80::1 as their source and no detection traffic mixes into the capture.
		cfg.ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
		cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
		struct netlink_ext_ack ack = {};
		EXPECT_EQ(inet6_addr_add(net, dev->ifindex, &cfg, &ack), 0);
		settle();
		// Waits out the reports caused by the device coming up, then drops them, so a test starts
		// with an empty capture.
		advance(300);
		g_sent.clear();
		return dev;
	}

	// Opens a raw ICMPv6 socket. The fixture keeps it in socks and releases it in TearDown(), so
	// tests must not release it themselves.
	struct sock *make_sock()
	{
		struct socket *s = nullptr;
		rtnl_unlock();
		EXPECT_EQ(sock_create_kern(net, AF_INET6, SOCK_RAW, 58, &s), 0);
		rtnl_lock();
		socks.push_back(s);
		return s->sk;
	}

	// Finds the device's entry for a group, or returns null. The pointer is borrowed: it is good
	// only while the group stays on the device's list, and the list must be read under RTNL.
	static struct ifmcaddr6 *group(struct net_device *dev, const char *g)
	{
		struct in6_addr a = A(g);
		for (struct ifmcaddr6 *mc = __in6_dev_get(dev)->mc_list; mc; mc = mc->next)
			if (ipv6_addr_same(&mc->addr, &a))
				return mc;
		return nullptr;
	}

	// Builds the argument for adding or removing one source. Callers that need a numbered source
	// pass "::" and then overwrite the address with src_n().
	static struct group_source_req gsr(struct net_device *dev, const char *g, const char *s)
	{
		struct group_source_req r = {};
		r.gsr_interface = (u32)dev->ifindex;
		auto *gs = (struct sockaddr_in6 *)&r.gsr_group;
		auto *ss = (struct sockaddr_in6 *)&r.gsr_source;
		gs->sin6_family = ss->sin6_family = AF_INET6;
		gs->sin6_addr = A(g);
		ss->sin6_addr = A(s);
		return r;
	}

	// Replaces the socket's whole filter on dev: mode and sources 2001:db8::<1..n> (or the given ones).
	int set_filter(struct sock *sk, struct net_device *dev, const char *g, u32 mode, unsigned int n)
	{
		// The filter header and the source slots share one buffer, because the slots follow the
		// header directly. With n equal to 0 the list is empty, which in INCLUDE mode asks to
		// leave the group.
		std::vector<u8> buf(sizeof(struct group_filter) + n * sizeof(struct mc_sockaddr_storage));
		auto *gf = (struct group_filter *)buf.data();
		gf->gf_interface = (u32)dev->ifindex;
		((struct sockaddr_in6 *)&gf->gf_group)->sin6_family = AF_INET6;
		((struct sockaddr_in6 *)&gf->gf_group)->sin6_addr = A(g);
		gf->gf_fmode = mode;
		gf->gf_numsrc = n;
		for (unsigned int i = 0; i < n; i++) {
			auto *s = (struct sockaddr_in6 *)&gf->gf_slist[i];
			s->sin6_family = AF_INET6;
			s->sin6_addr = src_n(i + 1);
		}
		return ip6_mc_msfilter(sk, gf, gf->gf_slist);
	}
	// Puts i in the last two bytes, so the number appears in hexadecimal: src_n(64) is
	// 2001:db8::40. Values up to 65535 give distinct addresses.
	static struct in6_addr src_n(unsigned int i)
	{
		struct in6_addr a = A("2001:db8::");
		a.s6_addr[14] = (u8)(i >> 8);
		a.s6_addr[15] = (u8)i;
		return a;
	}

	// Only hands the query to the intake queue. Nothing is processed until mld_wq is flushed,
	// which the caller must do with RTNL released, either directly or through advance().
	void inject_query(struct net_device *dev, const std::vector<u8> &m, u8 hops = 1, bool alert = true)
	{
		igmp6_event_query(rx_skb(dev, m, hops, alert));
	}

	// Returns copies, so the result stays usable after g_sent is cleared.
	std::vector<sent_frame> sent_on(struct net_device *dev) const
	{
		std::vector<sent_frame> out;
		for (const sent_frame &f : g_sent)
			if (f.ifindex == dev->ifindex)
				out.push_back(f);
		return out;
	}
};

/* ---- Memberships and filters ---- */

TEST_F(mcast, socket_joins_merge_into_one_device_group)
{
	struct net_device *dev = make_dev("mc0");
	struct sock *s1 = make_sock(), *s2 = make_sock();
	struct in6_addr g = A("ff05::1:3");

	ASSERT_EQ(ipv6_sock_mc_join(s1, dev->ifindex, &g), 0);
	ASSERT_EQ(ipv6_sock_mc_join(s2, dev->ifindex, &g), 0);
	struct ifmcaddr6 *mc = group(dev, "ff05::1:3");
	ASSERT_TRUE(mc);
	// Two sockets share one device entry, and each plain join counts as one EXCLUDE filter with no
	// sources.
	EXPECT_EQ(mc->users, 2);
	EXPECT_EQ(mc->sfcount[MCAST_EXCLUDE], 2u);
	EXPECT_EQ(mc->sfcount[MCAST_INCLUDE], 0u);

	EXPECT_EQ(ipv6_sock_mc_drop(s1, dev->ifindex, &g), 0);
	// The same pointer is expected, not just an equal group: the entry is kept and not rebuilt
	// while one user remains.
	ASSERT_EQ(group(dev, "ff05::1:3"), mc) << "the other socket keeps it";
	EXPECT_EQ(mc->users, 1);
	EXPECT_EQ(mc->sfcount[MCAST_EXCLUDE], 1u);
	EXPECT_EQ(ipv6_sock_mc_drop(s2, 0, &g), 0) << "index 0 matches any interface";
	EXPECT_FALSE(group(dev, "ff05::1:3"));
}

TEST_F(mcast, socket_call_errors)
{
	struct net_device *dev = make_dev("mc0");
	struct sock *sk = make_sock();
	struct in6_addr g = A("ff05::1:3"), uc = A("2001:db8::1"), other = A("ff05::9");

	EXPECT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &uc), -EINVAL);
	EXPECT_EQ(ipv6_sock_mc_drop(sk, dev->ifindex, &uc), -EINVAL);
	// No join has been made yet, so there is nothing to drop. The order matters, since the same
	// call would succeed after the join below.
	EXPECT_EQ(ipv6_sock_mc_drop(sk, dev->ifindex, &g), -EADDRNOTAVAIL);
	EXPECT_EQ(ipv6_sock_mc_join(sk, 999, &g), -ENODEV);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), 0);
	EXPECT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), -EADDRINUSE);
	EXPECT_EQ(ipv6_sock_mc_join(sk, 0, &g), -EADDRINUSE) << "index 0 meets every interface";

	struct group_source_req r = gsr(dev, "ff05::1:3", "2001:db8::7");
	// A plain join is an EXCLUDE filter with an empty list, so adding a source in EXCLUDE mode
	// means blocking it.
	EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, sk, &r), 0);
	EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, sk, &r), -EADDRNOTAVAIL) << "a source already listed";
	// The mode can no longer be changed by adding a source, because the list now holds an EXCLUDE
	// entry. With an empty list the change is allowed, as the next test shows.
	EXPECT_EQ(ip6_mc_source(1, MCAST_INCLUDE, sk, &r), -EINVAL) << "a list of the other mode";
	struct group_source_req nogroup = gsr(dev, "ff05::9", "2001:db8::7");
	EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, sk, &nogroup), -EINVAL) << "no membership";
	struct group_source_req unknown = gsr(dev, "ff05::1:3", "2001:db8::8");
	EXPECT_EQ(ip6_mc_source(0, MCAST_EXCLUDE, sk, &unknown), -EADDRNOTAVAIL);

	EXPECT_EQ(set_filter(sk, dev, "ff05::1:3", 2, 1), -EINVAL) << "mode 2";
	EXPECT_EQ(set_filter(sk, dev, "2001:db8::1", MCAST_EXCLUDE, 1), -EINVAL);

	struct group_filter gf = {};
	gf.gf_interface = (u32)dev->ifindex;
	((struct sockaddr_in6 *)&gf.gf_group)->sin6_addr = other;
	// The group ff05::9 was never joined by this socket, so there is no filter to read back.
	EXPECT_EQ(ip6_mc_msfget(sk, &gf, (void __user *)HOST_USER_START, 0), -EADDRNOTAVAIL);
}

TEST_F(mcast, sources_one_at_a_time_hit_the_limit_and_the_last_include_source_leaves)
{
	struct net_device *dev = make_dev("mc0");
	struct sock *sk = make_sock();
	struct in6_addr g = A("ff05::1:3");
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), 0);

	// Adds the numbered source in the given mode and returns the result of the call unchanged.
	auto add = [&](unsigned int i, int mode) {
		struct group_source_req r = gsr(dev, "ff05::1:3", "::");
		((struct sockaddr_in6 *)&r.gsr_source)->sin6_addr = src_n(i);
		return ip6_mc_source(1, mode, sk, &r);
	};
	for (unsigned int i = 1; i <= 64; i++)
		ASSERT_EQ(add(i, MCAST_INCLUDE), 0) << i;
	// 64 is the value SetUp() gives to sysctl_mld_max_msf, so the 65th source is the first one
	// refused.
	EXPECT_EQ(add(65, MCAST_INCLUDE), -ENOBUFS);
	// This pointer is borrowed from the socket and must not be read once the last source is
	// removed, since the membership goes with it.
	auto *mem = inet6_sk(sk)->mc_memberships;
	ASSERT_TRUE(mem->sflist);
	EXPECT_EQ(mem->sflist->count, 64u);
	// The list grows only when full: the 61st source moves the capacity from 60 to 70, and it
	// stays there up to the limit of 64.
	EXPECT_EQ(mem->sflist->max, 70u) << "grown in steps of 10";
	struct ifmcaddr6 *mc = group(dev, "ff05::1:3");
	EXPECT_EQ(mc->sfmode, (unsigned int)MCAST_INCLUDE);
	EXPECT_EQ(mc->sfcount[MCAST_EXCLUDE], 0u) << "the plain join turned into an INCLUDE filter";
	// The device counts one INCLUDE filter for the socket, not one for each of its 64 sources.
	EXPECT_EQ(mc->sfcount[MCAST_INCLUDE], 1u);

	// Remove all but one, then the last: that one leaves the group.
	for (unsigned int i = 1; i < 64; i++) {
		struct group_source_req r = gsr(dev, "ff05::1:3", "::");
		((struct sockaddr_in6 *)&r.gsr_source)->sin6_addr = src_n(i);
		ASSERT_EQ(ip6_mc_source(0, MCAST_INCLUDE, sk, &r), 0) << i;
	}
	EXPECT_EQ(mem->sflist->count, 1u);
	ASSERT_TRUE(group(dev, "ff05::1:3"));
	struct group_source_req last = gsr(dev, "ff05::1:3", "::");
	((struct sockaddr_in6 *)&last.gsr_source)->sin6_addr = src_n(64);
	EXPECT_EQ(ip6_mc_source(0, MCAST_INCLUDE, sk, &last), 0);
	EXPECT_FALSE(group(dev, "ff05::1:3"));
	EXPECT_FALSE(inet6_sk(sk)->mc_memberships);
}

TEST_F(mcast, whole_filters_replace_read_back_and_an_empty_include_leaves)
{
	struct net_device *dev = make_dev("mc0");
	struct sock *sk = make_sock();
	struct in6_addr g = A("ff05::1:3");
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), 0);
	ASSERT_EQ(set_filter(sk, dev, "ff05::1:3", MCAST_INCLUDE, 5), 0);
	struct ifmcaddr6 *mc = group(dev, "ff05::1:3");
	EXPECT_EQ(mc->sfmode, (unsigned int)MCAST_INCLUDE);
	unsigned int listed = 0;
	// Each of the five sources is wanted by one socket, so each has an INCLUDE count of 1.
	for (struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next, listed++)
		EXPECT_EQ(psf->count[MCAST_INCLUDE], 1u);
	EXPECT_EQ(listed, 5u);

	struct group_filter gf = {};
	gf.gf_interface = (u32)dev->ifindex;
	((struct sockaddr_in6 *)&gf.gf_group)->sin6_addr = g;
	// Room for two sources is offered while the filter holds five. The call must fill two slots
	// and still report the full number.
	gf.gf_numsrc = 2;
	allow_user_access();
	// A pattern over three slots of 128 bytes makes any byte the call writes visible. With the
	// offset of 16, two slots end at byte 272, and the bytes on both sides must keep the pattern.
	memset((void *)HOST_USER_START, 0xee, 3 * 128);
	prevent_user_access();
	ASSERT_EQ(ip6_mc_msfget(sk, &gf, (void __user *)HOST_USER_START, 16), 0);
	EXPECT_EQ(gf.gf_numsrc, 5u) << "the whole count is reported";
	EXPECT_EQ(gf.gf_fmode, (u32)MCAST_INCLUDE);
	allow_user_access();
	const u8 *ub = (const u8 *)HOST_USER_START;
	for (int i = 0; i < 2; i++) {
		auto *s = (const struct sockaddr_in6 *)(ub + 16 + 128 * i);
		EXPECT_EQ(s->sin6_family, AF_INET6);
		struct in6_addr want = src_n((unsigned int)i + 1);
		EXPECT_TRUE(ipv6_addr_same(&s->sin6_addr, &want)) << i;
		// Byte 127 lies well past the end of the socket address, so a zero there shows that the
		// rest of the slot was cleared too.
		EXPECT_EQ(ub[16 + 128 * i + 127], 0) << "each slot is zeroed";
	}
	EXPECT_EQ(ub[15], 0xee) << "nothing before the offset";
	EXPECT_EQ(ub[16 + 256], 0xee) << "only two slots written";
	prevent_user_access();

	// EXCLUDE with two sources: the old INCLUDE sources go, the new ones count as EXCLUDE.
	ASSERT_EQ(set_filter(sk, dev, "ff05::1:3", MCAST_EXCLUDE, 2), 0);
	// The group never left the device during the replacement, so the pointer taken earlier is
	// still good.
	EXPECT_EQ(mc->sfmode, (unsigned int)MCAST_EXCLUDE);
	EXPECT_EQ(mc->sfcount[MCAST_EXCLUDE], 1u);
	EXPECT_EQ(mc->sfcount[MCAST_INCLUDE], 0u);
	listed = 0;
	for (struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next, listed++)
		EXPECT_EQ(psf->count[MCAST_EXCLUDE], 1u);
	EXPECT_EQ(listed, 2u);

	EXPECT_EQ(set_filter(sk, dev, "ff05::1:3", MCAST_INCLUDE, 0), 0);
	EXPECT_FALSE(group(dev, "ff05::1:3")) << "INCLUDE of nothing is a leave";
	EXPECT_FALSE(inet6_sk(sk)->mc_memberships);
}

TEST_F(mcast, device_check_over_modes_and_lists)
{
	struct net_device *dev = make_dev("mc0");
	struct sock *blocker = make_sock(), *plain = make_sock();
	struct in6_addr g = A("ff05::1:3"), s1 = src_n(1), s9 = src_n(9), any = in6addr_any;

	EXPECT_FALSE(ipv6_chk_mcast_addr(dev, &g, nullptr)) << "not joined";
	ASSERT_EQ(ipv6_sock_mc_join(blocker, dev->ifindex, &g), 0);
	ASSERT_EQ(set_filter(blocker, dev, "ff05::1:3", MCAST_EXCLUDE, 1), 0);
	// Each row is checked twice: first with only the blocking socket joined, then with a second
	// socket that has a plain join.
	struct {
		const char *what;
		const struct in6_addr *src;
		bool alone, with_plain;
	} cases[] = {
		{"no source", nullptr, true, true},
		{"unspecified source", &any, true, true},
		{"blocked source", &s1, false, true},
		{"other source", &s9, true, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(ipv6_chk_mcast_addr(dev, &g, c.src), c.alone) << c.what;
	// The plain join accepts any source, so the device must now let the blocked one through. The
	// group has two EXCLUDE filters, and 2001:db8::1 is blocked by only one of them.
	ASSERT_EQ(ipv6_sock_mc_join(plain, dev->ifindex, &g), 0);
	for (auto &c : cases)
		EXPECT_EQ(ipv6_chk_mcast_addr(dev, &g, c.src), c.with_plain) << c.what << " with a plain join";

	// INCLUDE-only group: listed sources pass, others do not.
	struct in6_addr g2 = A("ff05::2:3");
	ASSERT_EQ(ipv6_sock_mc_join(plain, dev->ifindex, &g2), 0);
	ASSERT_EQ(set_filter(plain, dev, "ff05::2:3", MCAST_INCLUDE, 1), 0);
	EXPECT_TRUE(ipv6_chk_mcast_addr(dev, &g2, &s1));
	EXPECT_FALSE(ipv6_chk_mcast_addr(dev, &g2, &s9));
	EXPECT_FALSE(ipv6_chk_mcast_addr(nullptr, &g2, &s1));

	// ff02::1 is joined by every device and never reported.
	struct ifmcaddr6 *all = group(dev, "ff02::1");
	ASSERT_TRUE(all);
	// Both flags are compared at once: the all-nodes group is never reported, yet its link-layer
	// address is loaded. The ff01::1 entry below has only the first.
	EXPECT_EQ(all->flags & (MLD_GRP_NOREPORT | MLD_GRP_LOADED), (unsigned int)(MLD_GRP_NOREPORT | MLD_GRP_LOADED));
	EXPECT_EQ(group(dev, "ff01::1")->flags, (unsigned int)MLD_GRP_NOREPORT) << "no link-layer address below link scope";
	// Link scope itself is reported: only all-nodes and the scopes below it are not.
	struct in6_addr link = A("ff02::1:3");
	ASSERT_EQ(ipv6_dev_mc_inc(dev, &link), 0);
	EXPECT_FALSE(group(dev, "ff02::1:3")->flags & MLD_GRP_NOREPORT);
	EXPECT_EQ(ipv6_dev_mc_dec(dev, &link), 0);
}

TEST_F(mcast, socket_check_over_modes_and_lists)
{
	struct net_device *dev = make_dev("mc0");
	struct sock *sk = make_sock();
	struct in6_addr ex = A("ff05::1"), in = A("ff05::2"), exl = A("ff05::3"), inl = A("ff05::4"), none = A("ff05::5");
	struct in6_addr s1 = src_n(1), s9 = src_n(9);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &ex), 0);
	// An INCLUDE membership with no sources accepts nothing, which is a state a plain join cannot
	// produce.
	ASSERT_EQ(ipv6_sock_mc_join_mode(sk, dev->ifindex, &in, MCAST_INCLUDE), 0);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &exl), 0);
	ASSERT_EQ(set_filter(sk, dev, "ff05::3", MCAST_EXCLUDE, 1), 0);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &inl), 0);
	ASSERT_EQ(set_filter(sk, dev, "ff05::4", MCAST_INCLUDE, 1), 0);
	struct {
		const char *what;
		const struct in6_addr *g, *s;
		bool want;
	} cases[] = {
		{"EXCLUDE without a list", &ex, &s1, true},
		{"INCLUDE without a list", &in, &s1, false},
		{"EXCLUDE, listed", &exl, &s1, false},
		{"EXCLUDE, not listed", &exl, &s9, true},
		{"INCLUDE, listed", &inl, &s1, true},
		{"INCLUDE, not listed", &inl, &s9, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(inet6_mc_check(sk, c.g, c.s), c.want) << c.what;
	// This setting matters only for a group the socket has no membership in, so it is tried with
	// ff05::5 and both values.
	inet6_sk(sk)->mc_all_groups = 1;
	EXPECT_TRUE(inet6_mc_check(sk, &none, &s1)) << "no membership: all groups";
	inet6_sk(sk)->mc_all_groups = 0;
	EXPECT_FALSE(inet6_mc_check(sk, &none, &s1));
}

/* ---- The protocol on the wire ---- */

TEST_F(mcast, v2_join_and_leave_are_reported_robustness_times_byte_exact)
{
	struct net_device *dev = make_dev("mc0");
	struct sock *sk = make_sock();
	struct in6_addr g = A("ff05::1:3");
	// The counters belong to the namespace and keep growing from test to test, so the test
	// compares differences with these starting values.
	u64 requests = ip6_stats_read(net, ipv6_mib::OutRequests);
	unsigned long reports = net->ipv6.mib6.icmp6msg.mibs[256 + ICMPV6_MLD2_REPORT];
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), 0);
	advance(300);
	std::vector<sent_frame> f = sent_on(dev);
	ASSERT_EQ(f.size(), 2u) << "mld_qrv reports";
	EXPECT_EQ(ip6_stats_read(net, ipv6_mib::OutRequests) - requests, 2u);
	EXPECT_EQ(net->ipv6.mib6.icmp6msg.mibs[256 + ICMPV6_MLD2_REPORT] - reports, 2u) << "MLDv2Reports";
	// The payload length of 36 is 8 bytes of hop-by-hop header, 8 of report header and 20 for one
	// record without sources. The hop limit is 1, the source is fe80::1 and the destination is
	// ff02::16. The checksum lies beyond these 48 bytes and is verified separately.
	const u8 head[48] = {0x60, 0, 0, 0, 0, 36, 0, 1, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
			     0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16, 0x3a, 0, 5, 2, 0, 0, 1, 0};
	for (const sent_frame &x : f) {
		ASSERT_EQ(x.b.size(), 76u);
		EXPECT_TRUE(std::equal(head, head + 48, x.b.begin()));
		EXPECT_EQ(x.b[48], ICMPV6_MLD2_REPORT);
		EXPECT_TRUE(checksum_ok(x.b));
		std::vector<record> r = records(x);
		ASSERT_EQ(r.size(), 1u);
		// A new group goes from "nothing included" to "nothing excluded", so a plain join is
		// reported as a change to EXCLUDE mode.
		EXPECT_EQ(r[0].type, MLD_REC_TO_EXCLUDE);
		EXPECT_EQ(r[0].group, raw("ff05::1:3"));
		EXPECT_TRUE(r[0].srcs.empty());
	}
	g_sent.clear();

	ASSERT_EQ(ipv6_sock_mc_drop(sk, dev->ifindex, &g), 0);
	// The group is off the device's list at once, but its record must survive until both leave
	// reports are sent. The tombstone keeps it.
	EXPECT_TRUE(__in6_dev_get(dev)->mc_tomb) << "the leave is still to be told";
	advance(300);
	f = sent_on(dev);
	ASSERT_EQ(f.size(), 2u);
	for (const sent_frame &x : f) {
		std::vector<record> r = records(x);
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].type, MLD_REC_TO_INCLUDE);
		EXPECT_EQ(r[0].group, raw("ff05::1:3"));
		EXPECT_TRUE(r[0].srcs.empty());
		EXPECT_TRUE(checksum_ok(x.b));
	}
	EXPECT_FALSE(__in6_dev_get(dev)->mc_tomb) << "the tombstone went after its last report";
}

TEST_F(mcast, a_v1_query_switches_to_v1_and_another_hosts_report_suppresses_ours)
{
	struct net_device *dev = make_dev("mc0");
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct sock *sk = make_sock();
	struct in6_addr g = A("ff05::1:3"), g2 = A("ff05::1:4");
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), 0);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g2), 0);
	advance(300);
	g_sent.clear();

	// A general query in v1 form with a maximum delay of 10 seconds, which is 1000 ticks.
	inject_query(dev, v1_query(10000, "::"));
	rtnl_unlock();
	flush_workqueue(mld_wq);
	rtnl_lock();
	// The v1 period is the robustness of 2 times the query interval of 12500 ticks, plus the
	// maximum delay of 1000 ticks: 26000 ticks from now. The exact comparison works because the
	// flush lets no tick pass.
	EXPECT_EQ(idev->mc_v1_seen, jiffies + 2 * 12500 + 1000);
	for (const char *name : {"ff05::1:3", "ff05::1:4"}) {
		struct ifmcaddr6 *mc = group(dev, name);
		EXPECT_TRUE(mc->flags & MLD_GRP_TIMER_RUNNING) << name;
		EXPECT_TRUE(delayed_work_pending(&mc->work)) << name;
		// The delay is picked at random within the maximum, so only the upper bound can be
		// checked.
		EXPECT_LE(mc->work.timer.expires - jiffies, 1000u) << name;
	}
	EXPECT_FALSE(delayed_work_pending(&group(dev, "ff02::1")->work)) << "never reported, never scheduled";

	// Another listener reports ff05::1:4 first: ours is cancelled.
	std::vector<u8> rep = v1_query(0, "ff05::1:4");
	// A v1 report has the same 24-byte layout as a v1 query, so changing the type byte is enough.
	rep[0] = ICMPV6_MGM_REPORT;
	igmp6_event_report(rx_skb(dev, rep, 1, false, "fe80::77"));
	rtnl_unlock();
	flush_workqueue(mld_wq);
	rtnl_lock();
	struct ifmcaddr6 *mc2 = group(dev, "ff05::1:4");
	// Clearing the last-reporter flag matters beyond the cancelled timer: it is why leaving this
	// group later in the test sends no done message.
	EXPECT_FALSE(mc2->flags & (MLD_GRP_TIMER_RUNNING | MLD_GRP_LAST_REPORTER));
	EXPECT_FALSE(delayed_work_pending(&mc2->work));

	// A timer up to 1000 ticks out sits in a 64-tick bucket of the wheel and may fire that much late.
	advance(1001 + 64);
	std::vector<sent_frame> f;
	// The general query makes other groups on the device answer too, so only the two groups of
	// this test are kept.
	for (const sent_frame &y : sent_on(dev))
		if (y.dst() == raw("ff05::1:3") || y.dst() == raw("ff05::1:4"))
			f.push_back(y);
	ASSERT_EQ(f.size(), 1u) << "only the unsuppressed group answers";
	const sent_frame &x = f[0];
	// 48 bytes of headers plus the 24-byte v1 message, with the group at byte 56.
	ASSERT_EQ(x.b.size(), 72u);
	EXPECT_EQ(x.b[48], ICMPV6_MGM_REPORT);
	EXPECT_EQ(x.dst(), raw("ff05::1:3")) << "a v1 report goes to its group";
	EXPECT_EQ(std::string((const char *)&x.b[56], 16), raw("ff05::1:3"));
	EXPECT_TRUE(checksum_ok(x.b));
	g_sent.clear();

	// Still in v1 mode: a v2 query is answered in v1.
	inject_query(dev, v2_query(1000, "ff05::1:3"));
	// The response code of 1000 ms is 100 ticks, and the other 20 leave room for a late timer.
	advance(120);
	f = sent_on(dev);
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0].type(), ICMPV6_MGM_REPORT);
	g_sent.clear();

	// Leaving: ours was the last report of ff05::1:3 (a done), not of ff05::1:4.
	ASSERT_EQ(ipv6_sock_mc_drop(sk, dev->ifindex, &g2), 0);
	EXPECT_TRUE(sent_on(dev).empty()) << "suppressed: no done";
	ASSERT_EQ(ipv6_sock_mc_drop(sk, dev->ifindex, &g), 0);
	// No time passes between the drop and this read, so the done message has to be sent by the
	// leave itself. It goes to the all-routers group.
	f = sent_on(dev);
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0].type(), ICMPV6_MGM_REDUCTION);
	EXPECT_EQ(f[0].dst(), raw("ff02::2"));
	EXPECT_TRUE(checksum_ok(f[0].b));
}

TEST_F(mcast, v2_query_fields_decode_and_the_robustness_floor_holds)
{
	struct net_device *dev = make_dev("mc0");
	struct inet6_dev *idev = __in6_dev_get(dev);

	// From 0x8000 the response code is floating point: 0x8001 is (0x1000 + 1) << 3, or 32776 ms.
	// The interval code does the same from 0x80: 0x81 is (0x10 + 1) << 3, or 136 seconds, which is
	// 13600 ticks. Below those limits the codes are plain numbers, and 1 ms rounds up to one tick.
	struct {
		int mld_qrv;
		u8 qrv;
		unsigned int mrc;
		u8 qqic;
		u8 want_qrv;
		unsigned long want_qri, want_qi;
		bool warns;
	} cases[] = {
		{2, 1, 0x8000, 0x80, 2, msecs_to_jiffies(32768), 12800, true},
		{1, 1, 10000, 125, 1, 1000, 12500, false},
		{2, 7, 0x8001, 0x81, 7, msecs_to_jiffies(32776), 13600, false},
		{2, 0, 1, 10, 2, 1, 1000, false},
	};
	for (auto &c : cases) {
		sysctl_mld_qrv = c.mld_qrv;
		// Removes what the previous row left behind, so that a row cannot pass on an old value.
		idev->mc_qrv = 2;
		KlogCapture log;
		inject_query(dev, v2_query(c.mrc, "::", c.qrv, c.qqic));
		rtnl_unlock();
		flush_workqueue(mld_wq);
		rtnl_lock();
		// A robustness of 0 in the query falls back to the local setting without a warning. A
		// value of 1 is raised to 2 with a warning, but only while the setting is 2.
		EXPECT_EQ(idev->mc_qrv, c.want_qrv) << c.mrc;
		EXPECT_EQ(idev->mc_qri, c.want_qri) << c.mrc;
		EXPECT_EQ(idev->mc_maxdelay, c.want_qri) << c.mrc;
		EXPECT_EQ(idev->mc_qi, c.want_qi) << c.mrc;
		EXPECT_EQ(log.contains("IPv6: MLD: clamping QRV from 1 to 2!"), c.warns) << c.mrc;
		EXPECT_TRUE(idev->mc_gq_running);
	}
}

TEST_F(mcast, malformed_or_foreign_queries_are_ignored)
{
	struct net_device *dev = make_dev("mc0");
	struct inet6_dev *idev = __in6_dev_get(dev);
	std::vector<u8> cut = v2_query(1000, "::");
	// 25 bytes lie between the 24 of a v1 query and the 28 that a v2 query needs, so the message
	// is neither.
	cut.resize(25);
	// Each row breaks one condition for accepting a query and is otherwise well formed, so a
	// failure points to a single check.
	struct {
		const char *what;
		std::vector<u8> m;
		u8 hops;
		bool alert;
		const char *src;
	} cases[] = {
		{"hop limit 2", v2_query(1000, "::"), 2, true, "fe80::99"},
		{"no router alert", v2_query(1000, "::"), 1, false, "fe80::99"},
		{"global source", v2_query(1000, "::"), 1, true, "2001:db8::99"},
		{"general query with sources", v2_query(1000, "::", 2, 125, {"2001:db8::1"}), 1, true, "fe80::99"},
		{"unicast group", v2_query(1000, "2001:db8::5"), 1, true, "fe80::99"},
		{"25 bytes", cut, 1, true, "fe80::99"},
		{"short", std::vector<u8>(10, ICMPV6_MGM_QUERY), 1, true, "fe80::99"},
	};
	for (auto &c : cases) {
		unsigned long qi = idev->mc_qi;
		igmp6_event_query(rx_skb(dev, c.m, c.hops, c.alert, c.src));
		rtnl_unlock();
		flush_workqueue(mld_wq);
		rtnl_lock();
		// An accepted query would start a general answer, enter v1 mode or change the query
		// interval. As every row must leave all three alone, the rows can share one device.
		EXPECT_FALSE(idev->mc_gq_running) << c.what;
		EXPECT_FALSE(idev->mc_v1_seen) << c.what;
		EXPECT_EQ(idev->mc_qi, qi) << c.what;
	}
	// The queries allowed 100 ticks for an answer, so 200 ticks are enough for any wrong answer to
	// show up.
	advance(200);
	EXPECT_TRUE(sent_on(dev).empty());
}

TEST_F(mcast, current_state_records_split_include_and_cut_exclude_at_mtu_1280)
{
	struct net_device *dev = make_dev("mc0", 1280);
	struct sock *sk = make_sock();
	struct in6_addr gi = A("ff05::1"), ge = A("ff05::2");
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &gi), 0);
	ASSERT_EQ(set_filter(sk, dev, "ff05::1", MCAST_INCLUDE, 100), 0);
	// Lets the reports about the filter change go out, so the capture holds only answers to the
	// query.
	advance(300);
	g_sent.clear();

	// A query for the INCLUDE group: its 100 sources over two buffers, records of type 1.
	inject_query(dev, v2_query(100, "ff05::1"));
	// The query allows 100 ms, which is 10 ticks, so both frames are out within 20.
	advance(20);
	std::vector<sent_frame> f = sent_on(dev);
	ASSERT_EQ(f.size(), 2u);
	std::vector<std::string> seen;
	for (const sent_frame &x : f) {
		EXPECT_LE(x.b.size(), 1280u);
		EXPECT_TRUE(checksum_ok(x.b));
		for (const record &r : records(x)) {
			EXPECT_EQ(r.type, MLD_REC_MODE_INCLUDE);
			EXPECT_EQ(r.group, raw("ff05::1"));
			seen.insert(seen.end(), r.srcs.begin(), r.srcs.end());
		}
	}
	// With 48 bytes of headers, 8 of report header and 20 of record header, 1204 bytes remain,
	// which is room for 75 sources. The other 25 go into the second frame.
	EXPECT_EQ(records(f[0])[0].srcs.size(), (1280u - 56 - 20) / 16) << "the first buffer is filled";
	// Duplicates must be adjacent for std::unique to find them. The number of distinct addresses
	// shows that no source is lost at the split.
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 100) << "every source once";
	g_sent.clear();

	// The same 100 sources excluded: one record, cut at the buffer's end.
	ASSERT_EQ(set_filter(sk, dev, "ff05::1", MCAST_INCLUDE, 0), 0);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &ge), 0);
	ASSERT_EQ(set_filter(sk, dev, "ff05::2", MCAST_EXCLUDE, 100), 0);
	advance(300);
	g_sent.clear();
	inject_query(dev, v2_query(100, "ff05::2"));
	advance(20);
	f = sent_on(dev);
	ASSERT_EQ(f.size(), 1u);
	std::vector<record> r = records(f[0]);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].type, MLD_REC_MODE_EXCLUDE);
	// An exclude list cannot be continued in a second record, because each such record stands as a
	// complete list. 75 sources fit, and the other 25 are left out.
	EXPECT_EQ(r[0].srcs.size(), (1280u - 56 - 20) / 16);
}

TEST_F(mcast, a_full_intake_queue_drops_further_queries)
{
	struct net_device *dev = make_dev("mc0");
	struct inet6_dev *idev = __in6_dev_get(dev);
	unsigned int refs = refcount_read(&idev->refcnt);

	// The work queue is not flushed in between, so all 33 queries meet the same queue and the last
	// one finds it full.
	for (int i = 0; i < 33; i++)
		inject_query(dev, v2_query(1000, "::"));
	EXPECT_EQ(skb_queue_len(&idev->mc_query_queue), 32u);
	// The reference belongs to the work and not to each packet, so 32 waiting queries add just
	// one.
	EXPECT_EQ(refcount_read(&idev->refcnt), refs + 1) << "one reference for the queued work";
	rtnl_unlock();
	flush_workqueue(mld_wq);
	rtnl_lock();
	EXPECT_EQ(skb_queue_len(&idev->mc_query_queue), 0u) << "runs of 8 until empty";
	EXPECT_TRUE(idev->mc_gq_running);
	advance(200);
	// After 200 ticks the general answer has been sent and its reference dropped, which brings the
	// count back to the start.
	EXPECT_EQ(refcount_read(&idev->refcnt), refs);
}

TEST_F(mcast, address_readiness_and_the_resend_event_report_every_group)
{
	struct net_device *dev = make_dev("mc0");
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct sock *sk = make_sock();
	struct in6_addr gx = A("ff05::1"), gi = A("ff05::2");
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &gx), 0);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &gi), 0);
	ASSERT_EQ(set_filter(sk, dev, "ff05::2", MCAST_INCLUDE, 1), 0);
	advance(300);
	g_sent.clear();

	// After DAD: change-to-exclude for EXCLUDE groups, allow for INCLUDE ones, sources sent anyway, mld_qrv times.
	ipv6_mc_dad_complete(idev);
	ASSERT_EQ(sent_on(dev).size(), 1u) << "the first at once";
	advance(200);
	std::vector<sent_frame> f = sent_on(dev);
	ASSERT_EQ(f.size(), 2u);
	for (const sent_frame &x : f) {
		// Indexed by group because the order of records in a report is not what is being tested.
		std::map<std::string, record> by_group;
		for (const record &r : records(x))
			by_group[r.group] = r;
		ASSERT_TRUE(by_group.count(raw("ff05::1")) && by_group.count(raw("ff05::2")));
		EXPECT_EQ(by_group[raw("ff05::1")].type, MLD_REC_TO_EXCLUDE);
		EXPECT_EQ(by_group[raw("ff05::2")].type, MLD_REC_ALLOW);
		EXPECT_EQ(by_group[raw("ff05::2")].srcs, std::vector<std::string>{raw("2001:db8::1")});
		EXPECT_FALSE(by_group.count(raw("ff02::1"))) << "never reported";
	}
	g_sent.clear();

	// Resend memberships: the current state of every group in one report.
	struct dev_notifier_info info = {};
	info.dev = dev;
	EXPECT_EQ(ipv6_mc_netdev_event(nullptr, NETDEV_RESEND_IGMP, &info), 0);
	// The UP event must do nothing here. Both calls come before the capture is read, so a report
	// caused by UP would raise the count to two.
	EXPECT_EQ(ipv6_mc_netdev_event(nullptr, NETDEV_UP, &info), 0);
	f = sent_on(dev);
	ASSERT_EQ(f.size(), 1u);
	std::map<std::string, record> by_group;
	for (const record &r : records(f[0]))
		by_group[r.group] = r;
	EXPECT_EQ(by_group[raw("ff05::1")].type, MLD_REC_MODE_EXCLUDE);
	EXPECT_EQ(by_group[raw("ff05::2")].type, MLD_REC_MODE_INCLUDE);
	EXPECT_EQ(by_group[raw("ff05::2")].srcs, std::vector<std::string>{raw("2001:db8::1")});
}

/* ---- Device life cycle ---- */

TEST_F(mcast, down_cancels_every_work_and_up_announces_again)
{
	struct net_device *dev = make_dev("mc0");
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct sock *sk = make_sock();
	struct in6_addr g = A("ff05::1:3"), g2 = A("ff05::1:4");
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), 0);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g2), 0);
	advance(300);
	// Taken while no work is pending, so the differences below come only from what this test
	// starts.
	unsigned int refs = refcount_read(&idev->refcnt);

	// A pending group work (v1 query), general-query answer and state change.
	inject_query(dev, v1_query(1000, "ff05::1:3"));
	rtnl_unlock();
	flush_workqueue(mld_wq);
	rtnl_lock();
	struct ifmcaddr6 *mc = group(dev, "ff05::1:3");
	ASSERT_TRUE(delayed_work_pending(&mc->work));
	// Ends the v1 mode by hand. Otherwise the next query would be answered in v1 form, and neither
	// the general-query work nor the state-change work would be pending.
	idev->mc_v1_seen = 0;
	inject_query(dev, v2_query(1000, "::"));
	rtnl_unlock();
	flush_workqueue(mld_wq);
	rtnl_lock();
	ASSERT_TRUE(delayed_work_pending(&idev->mc_gq_work));
	ASSERT_EQ(set_filter(sk, dev, "ff05::1:4", MCAST_EXCLUDE, 1), 0);
	ASSERT_TRUE(delayed_work_pending(&idev->mc_ifc_work));
	EXPECT_EQ(refcount_read(&idev->refcnt), refs + 2) << "the general-query answer and the state change";

	// Called directly, so the device itself stays open and only the multicast side goes down and
	// up again.
	ipv6_mc_down(idev);
	for (struct delayed_work *w : {&idev->mc_gq_work, &idev->mc_ifc_work, &idev->mc_dad_work, &idev->mc_query_work,
				       &idev->mc_report_work})
		EXPECT_FALSE(delayed_work_pending(w));
	EXPECT_FALSE(delayed_work_pending(&mc->work));
	unsigned int tombs = 0;
	for (struct ifmcaddr6 *t = idev->mc_tomb; t; t = t->next)
		tombs++;
	EXPECT_GE(tombs, 2u) << "the reported groups wait as tombstones";
	// Each tombstone holds a reference to the interface record, so the count stays above the start
	// by their number until ipv6_mc_up() takes them back.
	EXPECT_EQ(refcount_read(&idev->refcnt), refs + tombs) << "every cancelled work dropped its reference";
	for (struct ifmcaddr6 *m = idev->mc_list; m; m = m->next)
		EXPECT_FALSE(m->flags & MLD_GRP_LOADED) << "withdrawn";
	g_sent.clear();
	advance(200);
	EXPECT_TRUE(sent_on(dev).empty()) << "nothing more after down";

	ipv6_mc_up(idev);
	EXPECT_FALSE(idev->mc_tomb) << "the tombstones are taken back";
	advance(300);
	std::vector<std::string> groups;
	for (const sent_frame &x : sent_on(dev))
		for (const record &r : records(x))
			if (r.type == MLD_REC_TO_EXCLUDE)
				groups.push_back(r.group);
	EXPECT_NE(std::find(groups.begin(), groups.end(), raw("ff05::1:3")), groups.end()) << "announced again on up";
	EXPECT_NE(std::find(groups.begin(), groups.end(), raw("ff05::1:4")), groups.end());
	EXPECT_EQ(refcount_read(&idev->refcnt), refs);
}

TEST_F(mcast, destroy_leaves_the_all_nodes_groups_and_frees_tombstones)
{
	struct net_device *dev = make_dev("mc0");
	struct inet6_dev *idev = __in6_dev_get(dev);
	// Forwarding is set directly in the configuration, so the all-routers group is joined by hand
	// to match it.
	idev->cnf.forwarding = 1;
	ASSERT_EQ(ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters), 0);
	struct in6_addr g = A("ff05::1:3");
	ASSERT_EQ(ipv6_dev_mc_inc(dev, &g), 0);
	// Joining and leaving at once leaves a tombstone with its reports still unsent, which the
	// destroy must free.
	ASSERT_EQ(ipv6_dev_mc_dec(dev, &g), 0);
	ASSERT_TRUE(idev->mc_tomb);
	ASSERT_TRUE(group(dev, "ff02::2"));
	// Keeps the record alive, so that its reference count can still be read after the destroy.
	in6_dev_hold(idev);
	unsigned int refs = refcount_read(&idev->refcnt), held = 0;
	// Adds up what should be released: one reference for each listed group, each tombstone and
	// each pending work.
	for (struct ifmcaddr6 *m = idev->mc_list; m; m = m->next)
		held++;
	for (struct ifmcaddr6 *t = idev->mc_tomb; t; t = t->next)
		held++;
	for (struct delayed_work *w : {&idev->mc_gq_work, &idev->mc_ifc_work, &idev->mc_dad_work, &idev->mc_query_work,
				       &idev->mc_report_work})
		held += delayed_work_pending(w);

	// As device unregistration does: the record is dead first, so nothing is told any more.
	idev->dead = 1;
	ipv6_mc_destroy_dev(idev);
	// The device is still registered, so the record has to look alive again before TearDown()
	// destroys the device in the normal way.
	idev->dead = 0;
	EXPECT_FALSE(idev->mc_list);
	EXPECT_FALSE(idev->mc_tomb);
	EXPECT_EQ(refcount_read(&idev->refcnt), refs - held) << "every group, tombstone and work let go";
	in6_dev_put(idev);
	idev->cnf.forwarding = 0;
}

TEST_F(mcast, stack_joins_count_their_filter_and_take_it_back)
{
	struct net_device *dev = make_dev("mc0");
	struct in6_addr g = A("ff05::1:3");
	ASSERT_EQ(ipv6_dev_mc_inc(dev, &g), 0);
	ASSERT_EQ(ipv6_dev_mc_inc(dev, &g), 0);
	struct ifmcaddr6 *mc = group(dev, "ff05::1:3");
	EXPECT_EQ(mc->sfcount[MCAST_EXCLUDE], 2u);
	ASSERT_EQ(ipv6_dev_mc_dec(dev, &g), 0);
	EXPECT_EQ(mc->users, 1);
	EXPECT_EQ(mc->sfcount[MCAST_EXCLUDE], 1u) << "the leave takes its filter with it";
	ASSERT_EQ(ipv6_dev_mc_dec(dev, &g), 0);
	// Two joins were matched by two leaves, so a third finds no group.
	EXPECT_EQ(ipv6_dev_mc_dec(dev, &g), -ENOENT);
}

TEST_F(mcast, an_automatic_join_address_is_a_membership_of_the_namespace_socket)
{
	struct net_device *dev = make_dev("mc0");
	struct in6_addr g = A("ff05::1:7");
	struct sock *autojoin = init_net.ipv6.mc_autojoin_sk;
	// Looks for the group on the autojoin socket by address and interface, because the same group
	// could be joined on several devices.
	auto member = [&](int ifindex) {
		for (struct ipv6_mc_sockgroup *m = inet6_sk(autojoin)->mc_memberships; m; m = m->next)
			if (ipv6_addr_same(&m->addr, &g) && m->ifindex == ifindex)
				return true;
		return false;
	};
	struct ifa6_config cfg = {};
	cfg.pfx = &g;
	cfg.plen = 128;
	// This flag makes adding the multicast address join the group, and deleting the address leave
	// it.
	cfg.ifa_flags = IFA_F_MCAUTOJOIN;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	ASSERT_EQ(inet6_addr_add(&init_net, dev->ifindex, &cfg, nullptr), 0);
	struct ifmcaddr6 *mc = group(dev, "ff05::1:7");
	ASSERT_TRUE(mc);
	EXPECT_EQ(mc->users, 1);
	EXPECT_TRUE(member(dev->ifindex)) << "the socket holds it, not the device alone";
	// A second socket's leave of a group it never joined changes nothing.
	EXPECT_EQ(ipv6_sock_mc_drop(make_sock(), dev->ifindex, &g), -EADDRNOTAVAIL);
	ASSERT_EQ(inet6_addr_del(&init_net, dev->ifindex, &g, 128, nullptr), 0);
	EXPECT_FALSE(group(dev, "ff05::1:7")) << "the address's leave takes the group";
	EXPECT_FALSE(member(dev->ifindex));
}

/* ---- /proc files and start-up ---- */

TEST_F(mcast, proc_files_list_groups_and_sources)
{
	// Read before this test sets any filter. It also relies on earlier tests having left none
	// behind.
	EXPECT_EQ(kproc_net_read(mnt, "mcfilter6"),
		  "Idx Device                Multicast Address                   Source Address    INC    EXC\n")
		<< "no filters: the header alone";

	struct net_device *dev = make_dev("mcfile0", 1500, false);
	struct in6_addr ifl = A("ff01::1");
	// Drops the interface-local all-nodes group that every device joins, leaving ff02::1 for the
	// line checked here.
	ASSERT_EQ(ipv6_dev_mc_dec(dev, &ifl), 0);
	std::string want = std::to_string(dev->ifindex);
	// The index is left-aligned in four columns in this file, but right-aligned in three in
	// mcfilter6 below.
	want.resize(4, ' ');
	want += " mcfile0         ff020000000000000000000000000001     1 0000000C 0\n";
	std::string text = kproc_net_read(mnt, "igmp6");
	EXPECT_NE(text.find(want), std::string::npos) << text;

	// A filter on the device's second group is listed, after the header.
	struct sock *sk = make_sock();
	struct in6_addr g = A("ff05::1:3"), g2 = A("ff05::1:4");
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g), 0);
	ASSERT_EQ(set_filter(sk, dev, "ff05::1:3", MCAST_INCLUDE, 2), 0);
	ASSERT_EQ(ipv6_sock_mc_join(sk, dev->ifindex, &g2), 0);
	// New groups go to the head of the list, so the group with the filter comes second. The reader
	// must step past ff05::1:4, which has no sources, to find it.
	ASSERT_EQ(__in6_dev_get(dev)->mc_list->next, group(dev, "ff05::1:3")) << "the device's second group";
	std::string idx = std::to_string(dev->ifindex);
	// The name column of this file holds six characters, so the seven-character device name
	// appears as "mcfile".
	std::string line = std::string(3 - idx.size(), ' ') + idx + " mcfile ff0500000000000000000000000" "10003 ";
	std::string m = kproc_net_read(mnt, "mcfilter6");
	// The first source must be on the line right after the header, so its position is compared
	// with the end of the first line.
	EXPECT_EQ(m.find(line + "20010db8000000000000000000000001      1      0\n"), m.find('\n') + 1) << m;
	EXPECT_NE(m.find(line + "20010db8000000000000000000000002      1      0\n"), std::string::npos) << m;
}

TEST_F(mcast, namespace_setup_failures_print_their_error_and_undo_everything)
{
	// The namespace was already set up at boot, so it is taken down first to let the loop start
	// from nothing.
	igmp6_net_exit(net);
	bool ctl_msg = false, autojoin_msg = false;
	// Fails the first allocation, then the second and so on, so each failure path in the setup is
	// taken in turn. The loop ends when the setup makes fewer than n allocations and succeeds.
	for (unsigned long n = 1; n < 400; n++) {
		KlogCapture log;
		int err;
		{
			// The failure is limited to this block, so the string handling in the checks below can
			// allocate normally.
			ScopedAllocFailure fail = ScopedAllocFailure::nth(n);
			err = igmp6_net_init(net);
		}
		if (!err)
			break;
		// A failed setup must leave both socket pointers null, since the next round starts again
		// from that state.
		EXPECT_FALSE(net->ipv6.igmp_sk) << n;
		EXPECT_FALSE(net->ipv6.mc_autojoin_sk) << n;
		std::string t = log.joined();
		if (t.find("Failed to initialize the IGMP6 control socket (err " + std::to_string(err) + ")") !=
		    std::string::npos)
			ctl_msg = true;
		else if (t.find("Failed to initialize the IGMP6 autojoin socket (err " + std::to_string(err) + ")") !=
			 std::string::npos)
			autojoin_msg = true;
		else
			EXPECT_EQ(err, -ENOMEM) << "the /proc files: " << t;
	}
	EXPECT_TRUE(ctl_msg);
	EXPECT_TRUE(autojoin_msg);
	// Also catches the case where the loop runs out of rounds without one success. Later tests
	// need the namespace to be working again.
	ASSERT_TRUE(net->ipv6.igmp_sk) << "set up again in the end";
	EXPECT_EQ(inet6_sk(net->ipv6.igmp_sk)->uc_hops, 1);
}

} // namespace
