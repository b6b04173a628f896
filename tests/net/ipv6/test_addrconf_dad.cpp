// Duplicate address detection and the address states, router solicitation
// with its back-off, temporary addresses, and the lifetime work, driven by
// the test clock on Ethernet devices that keep what they send; duplicates
// arrive as neighbour messages from a peer on the link.
#include <algorithm>
#include <set>

#include "ktest.h"
#include "support/kndisc.h"
#include "support/klog.h"
#include "support/knetlink.h"
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <uapi/rtnetlink.h>
#include <uapi/if_inet6_link.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/jiffies.h>
#include <zelvo/string.h>

namespace {

// Probing tests share these settings. A test changes dflt() before it creates a device, and writes
// idev->cnf once the device exists.
struct dad_env : kndisc_env {
	struct ipv6_devconf saved_dflt = {};
	struct ipv6_devconf saved_all = {};

	struct ipv6_devconf *dflt() { return addrconf_devconf_dflt(net); }
	struct ipv6_devconf *all() { return net->ipv6.devconf_all; }

	void SetUp() override
	{
		// Has to come first, since dflt() and all() reach the settings through the net that the
		// base fixture provides.
		kndisc_env::SetUp();
		saved_dflt = *dflt();
		saved_all = *all();
		// Probing on, one probe at once (no random first delay), no solicitations unless asked.
		dflt()->accept_dad = 1;
		dflt()->router_solicitation_delay = 0;
		dflt()->router_solicitations = 0;
	}
	void TearDown() override
	{
		kndisc_env::TearDown();
		// Copying the saved records back would also bring back the directory pointers they held
		// when they were saved. The current ones are set aside and restored after the copy.
		struct ctl_table_header *h = dflt()->sysctl_header, *ha = all()->sysctl_header;
		*dflt() = saved_dflt;
		*all() = saved_all;
		dflt()->sysctl_header = h;
		all()->sysctl_header = ha;
	}

	// Lets time pass one tick at a time, running the address work each tick brings due.
	void run(unsigned long ticks)
	{
		// The caller must hold the RTNL lock. It is released here so that the address work can
		// take it. Addresses may be deleted meanwhile, so a pointer read after run() needs its own
		// reference if its address can expire.
		rtnl_unlock();
		for (unsigned long i = 0; i < ticks; i++) {
			ktest_tick(1);
			// Flushing after each tick makes work that queues itself again count its delay from
			// the tick it ran in, not from the end of the whole wait.
			flush_workqueue(addrconf_wq);
		}
		rtnl_lock();
	}

	// ICMPv6 messages of one type sent on dev (no extension headers in between).
	static std::vector<nd_frame> sent(const struct net_device *dev, u8 type)
	{
		std::vector<nd_frame> out;
		// The Ethernet header takes 14 bytes with the type at 12, and the IPv6 header 40 with its
		// next-header field at 14 + 6 = 20. The ICMPv6 type therefore lies at 54, and 58 bytes
		// hold its first four.
		for (const nd_frame &f : frames(dev))
			if (f.size() >= 58 && f[12] == 0x86 && f[13] == 0xdd && f[20] == 58 && f[54] == type)
				out.push_back(f);
		return out;
	}
	// The offsets used are 22 for the IPv6 source, 38 for the destination and 62 for a
	// solicitation's target. The frame must hold off + 16 bytes.
	static struct in6_addr frame_addr(const nd_frame &f, size_t off)
	{
		struct in6_addr a;
		memcpy(&a, f.data() + off, 16);
		return a;
	}
	// The duplicate-address probes sent for target.
	static std::vector<nd_frame> probes(const struct net_device *dev, const char *target)
	{
		std::vector<nd_frame> out;
		struct in6_addr t = a6(target);
		for (const nd_frame &f : sent(dev, NDISC_NEIGHBOUR_SOLICITATION)) {
			struct in6_addr tgt = frame_addr(f, 62);
			if (ipv6_addr_same(&tgt, &t))
				out.push_back(f);
		}
		return out;
	}
	static std::string solicited_node(const char *addr)
	{
		// The group keeps the last three bytes of the address: 2001:db8::1 gives ff02::1:ff00:1.
		struct in6_addr a = a6(addr), m;
		addrconf_addr_solict_mult(&a, &m);
		return text(m);
	}

	// The peer answers our probe for target: as an advertisement, or as its own probe with a nonce.
	void peer_na(struct net_device *dev, const char *target)
	{
		// 0x20 sets the override flag alone. The solicited flag stays clear, as fits an answer
		// sent to all nodes for a probe that had no source address.
		std::vector<u8> m = {NDISC_NEIGHBOUR_ADVERTISEMENT, 0, 0, 0, 0x20, 0, 0, 0};
		nd_append(m, nd_addr_bytes(a6(target)));
		nd_append(m, nd_lladdr_opt(2, 0x99));
		rcv(icmp6_in(dev, "fe80::99", "ff02::1", m));
	}
	void peer_ns(struct net_device *dev, const char *target, u64 nonce)
	{
		// Sent from the unspecified address, which is what makes a solicitation a probe and not an
		// ordinary lookup.
		std::vector<u8> m = {NDISC_NEIGHBOUR_SOLICITATION, 0, 0, 0, 0, 0, 0, 0};
		nd_append(m, nd_addr_bytes(a6(target)));
		std::vector<u8> opt = {14, 1, 0, 0, 0, 0, 0, 0};
		// Option 14 has a length of one 8-byte unit, which leaves six bytes after its two-byte
		// header. They are the first six bytes of the u64 as it lies in memory, the same ones our
		// own probes carry.
		memcpy(&opt[2], &nonce, 6);
		nd_append(m, opt);
		rcv(icmp6_in(dev, "::", solicited_node(target).c_str(), m));
	}
	void rcv(struct sk_buff *skb)
	{
		rcu_read_lock();
		enum skb_drop_reason r = ndisc_rcv(skb);
		rcu_read_unlock();
		// The receive function only reports a drop reason, so the packet is still ours to free.
		kfree_skb_reason(skb, r);
		// Follow-up work has to finish before the callers look at the address or the log.
		settle();
	}
	// Rate-limited messages get a fresh window.
	void quiet_window() { run(5 * HZ + 1); }
};

/* ---- Duplicate address detection ---- */

TEST_F(dad_env, probes_carry_a_nonce_and_the_address_is_usable_after_the_last_wait)
{
	struct {
		int transmits;
		bool enhanced;
	} cases[] = {{0, true}, {1, true}, {3, false}};
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.transmits);
		dflt()->dad_transmits = c.transmits;
		dflt()->enhanced_dad = c.enhanced;
		// Cleared so that the device's own value alone decides whether probes carry a nonce.
		all()->enhanced_dad = 0;
		std::string name = "dd" + std::to_string(n);
		struct net_device *dev = eth(name.c_str(), (u8)(0x11 + n++));
		// The link-local address finishes first.
		run(c.transmits * 110 + 1);
		// Drops the probes sent for the link-local address.
		frames(dev).clear();
		ASSERT_EQ(add(dev, "2001:db8::1", 64), 0);
		struct inet6_ifaddr *ifp = find(dev, "2001:db8::1");
		ASSERT_TRUE(ifp);
		// Without probes the second run of the work, due at once here, completes it.
		EXPECT_EQ(bool(ifp->flags & IFA_F_TENTATIVE), c.transmits > 0);
		EXPECT_EQ(ipv6_chk_addr(net, &ifp->addr, dev, 1), c.transmits == 0) << "not usable while tentative";
		EXPECT_EQ(c.enhanced, ifp->dad_nonce != 0);

		// The tick limit keeps the loop from running forever if probing never completes. With no
		// probes it does not run at all, and both bounds below are 0.
		unsigned long t0 = jiffies;
		while (ifp->flags & IFA_F_TENTATIVE && jiffies - t0 < 1000)
			run(1);
		// One retransmission time (1 s, a timer-wheel granule late at most) after each probe.
		EXPECT_GE(jiffies - t0, (unsigned long)c.transmits * 100);
		// A second is 100 ticks, so three probes take 300 to 324 ticks.
		EXPECT_LE(jiffies - t0, (unsigned long)c.transmits * 108);
		EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_POSTDAD);
		EXPECT_TRUE(ipv6_chk_addr(net, &ifp->addr, dev, 1));

		std::vector<nd_frame> ns = probes(dev, "2001:db8::1");
		ASSERT_EQ(ns.size(), (size_t)c.transmits);
		for (const nd_frame &f : ns) {
			EXPECT_EQ(text(frame_addr(f, 22)), "::") << "from the unspecified address";
			EXPECT_EQ(text(frame_addr(f, 38)), solicited_node("2001:db8::1"));
			// A nonce option and no source link-layer option.
			if (c.enhanced) {
				// 54 bytes of headers, 24 of solicitation with its target, and 8 of nonce option
				// make 86. The option starts at 54 + 24 = 78, and its nonce two bytes later at 80.
				ASSERT_EQ(f.size(), 54u + 24 + 8);
				EXPECT_EQ(f[78], 14);
				EXPECT_EQ(memcmp(&f[80], &ifp->dad_nonce, 6), 0);
			} else {
				EXPECT_EQ(f.size(), 54u + 24);
			}
		}
		EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
	}
}

TEST_F(dad_env, accept_dad_of_the_device_or_all_and_devices_without_arp)
{
	struct {
		// Either value is enough to turn probing on, so only the row with both at 0 is left
		// unprobed by the settings. The last row shows that a device without ARP skips probing
		// although both are 1.
		int dev_value, all_value;
		bool noarp, probed;
	} cases[] = {
		{0, 1, false, true}, {1, 0, false, true}, {0, 0, false, false}, {1, 1, true, false},
	};
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(n);
		std::string name = "da" + std::to_string(n++);
		struct net_device *dev = eth(name.c_str(), 0x20);
		struct inet6_dev *idev = __in6_dev_get(dev);
		// The device already exists, so its own record is changed and not the defaults.
		idev->cnf.accept_dad = c.dev_value;
		all()->accept_dad = c.all_value;
		if (c.noarp)
			dev->flags |= IFFLAG_NOARP;
		frames(dev).clear();
		ASSERT_EQ(add(dev, "2001:db8::2", 64), 0);
		struct inet6_ifaddr *ifp = find(dev, "2001:db8::2");
		ASSERT_TRUE(ifp);
		EXPECT_EQ(bool(ifp->flags & IFA_F_TENTATIVE), c.probed);
		EXPECT_EQ(probes(dev, "2001:db8::2").size(), c.probed ? 1u : 0u);
		run(110);
		EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);
		dev->flags &= ~IFFLAG_NOARP;
		EXPECT_EQ(del(dev, "2001:db8::2", 64), 0);
	}
}

TEST_F(dad_env, duplicates_fail_the_address_but_our_own_looped_probe_does_not)
{
	// Earlier tests may have used up the limit on messages, and this test reads the log.
	quiet_window();
	struct net_device *dev = eth("dd0", 0x11);
	// Lets the link-local address finish, so that only the address under test is being probed.
	run(110);
	struct {
		const char *addr;
		u32 valid;
		bool as_na;
	} cases[] = {
		{"2001:db8::a", INFINITY_LIFE_TIME, true},
		{"2001:db8::b", 3600, true},
		{"2001:db8::c", INFINITY_LIFE_TIME, false},
		{"2001:db8::d", 3600, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.addr);
		ASSERT_EQ(add(dev, c.addr, 64, 0, c.valid, c.valid), 0);
		struct inet6_ifaddr *ifp = find(dev, c.addr);
		ASSERT_TRUE(ifp);
		// A failed address with a finite lifetime is deleted at once. The reference keeps its
		// record valid until the put below.
		in6_ifa_hold(ifp);
		KlogCapture log;
		// A probe with our own nonce is one the link sent back to us, so it must not count as a
		// duplicate.
		peer_ns(dev, c.addr, ifp->dad_nonce);
		EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_DAD) << "our own probe came back";
		EXPECT_FALSE(log.contains("duplicate"));

		// Both forms of conflict are tried. The bit changed in the nonce, 0x10000, lies within the
		// six bytes that are sent on either byte order, so the probe reads as another node's.
		if (c.as_na)
			peer_na(dev, c.addr);
		else
			peer_ns(dev, c.addr, ifp->dad_nonce ^ 0x10000);
		EXPECT_TRUE(log.contains(std::string("IPv6: dd0: IPv6 duplicate address ") + c.addr +
					 " used by 02:00:00:00:00:99 detected!"))
			<< log.joined();
		bool permanent = c.valid == INFINITY_LIFE_TIME;
		EXPECT_EQ(find(dev, c.addr) != nullptr, permanent) << "only a permanent address stays";
		if (permanent) {
			EXPECT_EQ(ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), (u32)(IFA_F_TENTATIVE | IFA_F_DADFAILED));
			// Twice the wait for one probe, which shows that no later work completes the failed
			// address.
			run(200);
			EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE) << "stays unusable";
			EXPECT_EQ(del(dev, c.addr, 64), 0);
		}
		in6_ifa_put(ifp);
		// A late answer for a finished address changes nothing.
		EXPECT_EQ(add(dev, c.addr, 64, 0, c.valid, c.valid), 0);
		// One probe takes at most 108 ticks, so the answer below meets an address that is already
		// in use.
		run(110);
		log.clear();
		peer_na(dev, c.addr);
		EXPECT_TRUE(find(dev, c.addr));
		EXPECT_FALSE(log.contains("duplicate"));
		EXPECT_EQ(del(dev, c.addr, 64), 0);
	}
}

TEST_F(dad_env, a_taken_hardware_link_local_address_switches_ipv6_off_with_accept_dad_2)
{
	quiet_window();
	dflt()->accept_dad = 2;
	struct net_device *dev = eth("dd0", 0x11);
	struct inet6_dev *idev = __in6_dev_get(dev);
	// Another address taken: only that address fails.
	ASSERT_EQ(add(dev, "2001:db8::1", 64, 0, 3600, 3600), 0);
	KlogCapture log;
	peer_na(dev, "2001:db8::1");
	EXPECT_FALSE(find(dev, "2001:db8::1"));
	EXPECT_FALSE(log.contains("being disabled"));
	EXPECT_EQ(idev->cnf.disable_ipv6, 0);

	// The identifier comes from the hardware address: 02:00:00:00:00:11 has its 0x02 bit flipped
	// and ff:fe put in the middle, giving ::ff:fe00:11.
	ASSERT_TRUE(find(dev, "fe80::ff:fe00:11"));
	// No run() has passed since the device came up. The address must still be probing here,
	// because an answer for a finished one is ignored.
	EXPECT_TRUE(find(dev, "fe80::ff:fe00:11")->flags & IFA_F_TENTATIVE);
	peer_na(dev, "fe80::ff:fe00:11");
	EXPECT_TRUE(log.contains("IPv6: dd0: IPv6 being disabled!")) << log.joined();
	EXPECT_EQ(idev->cnf.disable_ipv6, 1);
	EXPECT_TRUE(addrs(dev).empty());
	// Switching IPv6 off removes the addresses and also refuses new ones until it is enabled
	// again.
	EXPECT_EQ(add(dev, "2001:db8::1", 64), -EACCES);
}

// With accept_dad 1, on the device or for all, the same collision costs only the address.
TEST_F(dad_env, a_taken_hardware_link_local_address_costs_only_itself_with_accept_dad_1)
{
	quiet_window();
	for (bool on_all : {false, true}) {
		SCOPED_TRACE(on_all);
		dflt()->accept_dad = 1;
		// The device's own value is 1 in both rounds. The first has 0 for all and the second 1,
		// and neither may reach the effect of 2.
		all()->accept_dad = on_all ? 1 : 0;
		struct net_device *dev = eth(on_all ? "dd1" : "dd0", on_all ? 0x12 : 0x11);
		struct inet6_dev *idev = __in6_dev_get(dev);
		const char *ll = on_all ? "fe80::ff:fe00:12" : "fe80::ff:fe00:11";
		ASSERT_TRUE(find(dev, ll));
		KlogCapture log;
		peer_na(dev, ll);
		ASSERT_TRUE(find(dev, ll));
		EXPECT_TRUE(find(dev, ll)->flags & IFA_F_DADFAILED);
		EXPECT_FALSE(log.contains("being disabled"));
		EXPECT_EQ(idev->cnf.disable_ipv6, 0);
		// A new address is still accepted, so IPv6 stayed on.
		EXPECT_EQ(add(dev, "2001:db8::1", 64), 0);
	}
}

TEST_F(dad_env, stable_privacy_addresses_regenerate_until_idgen_retries)
{
	quiet_window();
	// The secret must be in the defaults before the device is created, as that is what puts the
	// device into stable privacy mode.
	dflt()->stable_secret.initialized = true;
	memset(&dflt()->stable_secret.secret, 0x5a, 16);
	struct net_device *dev = eth("dd0", 0x11);
	struct inet6_dev *idev = __in6_dev_get(dev);
	ASSERT_EQ(idev->cnf.addr_gen_mode, (u32)IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	KlogCapture log;
	std::vector<std::string> tried;
	// Four rounds are the first address and three replacements, with retry counts 0 to 3. The
	// fourth failure makes no replacement and logs the final message instead.
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		// The address under test is the one link-local address still probing.
		struct inet6_ifaddr *ifp = nullptr, *it;
		// Failed addresses stay in the list, so the current one is found by its state and not by
		// its position.
		list_for_each_entry(it, &idev->addr_list, if_list)
			if (it->state == INET6_IFADDR_STATE_DAD)
				ifp = it;
		ASSERT_TRUE(ifp);
		EXPECT_TRUE(ifp->flags & IFA_F_STABLE_PRIVACY);
		EXPECT_EQ(ifp->stable_privacy_retry, i);
		tried.push_back(text(ifp->addr));
		peer_na(dev, tried.back().c_str());
		EXPECT_TRUE(ifp->flags & IFA_F_DADFAILED) << "a permanent address stays, failed";
		// Long enough for the delayed replacement to appear, but too short for its own one-second
		// probing to end, so the next round finds it still probing.
		run(HZ + 10);
	}
	std::vector<std::string> texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(),
			     "IPv6: dd0: generating new stable privacy address because of DAD conflict"),
		  3);
	EXPECT_EQ(std::count(texts.begin(), texts.end(),
			     "IPv6: dd0: privacy stable address generation failed because of DAD conflicts!"),
		  1);
	// The first address and its three replacements all remain, each marked as failed.
	EXPECT_EQ(addrs(dev).size(), 4u);
	EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), 4u) << "each retry a new identifier";
	for (const std::string &t : tried)
		EXPECT_EQ(t.rfind("fe80::", 0), 0u) << t;
}

/* ---- Router solicitation ---- */

struct rs_env : dad_env {
	// The ticks after t0 at which router solicitations left dev, watching until `until`.
	std::vector<unsigned long> rs_times(struct net_device *dev, unsigned long t0, unsigned long until,
					    unsigned long step = 1)
	{
		std::vector<unsigned long> out;
		// Frames are only added while watching, so those beyond seen are new since the last look.
		// A time is exact to one step, and frames sent before the call get the time of the first
		// look.
		size_t seen = 0;
		for (;;) {
			size_t n = sent(dev, NDISC_ROUTER_SOLICITATION).size();
			for (; seen < n; seen++)
				out.push_back(jiffies - t0);
			if (jiffies - t0 >= until)
				break;
			// The solicitation timer runs inside the tick, and the lock is released for it. Unlike
			// run(), this does not flush the address work.
			rtnl_unlock();
			ktest_tick(step);
			rtnl_lock();
		}
		return out;
	}
};

TEST_F(rs_env, three_solicitations_back_off_then_one_quiet_expiry)
{
	// Without probing the link-local address is usable at once, so the first solicitation is not
	// held back.
	dflt()->accept_dad = 0;
	dflt()->router_solicitations = 3;
	dflt()->router_solicitation_delay = 100;
	// register_netdev() takes the RTNL lock itself. The device is made by hand so that t0 can be
	// read just before it is opened.
	rtnl_unlock();
	struct net_device *dev = alloc_netdev_mqs(0, "rs0", NAME_USER, kndisc_eth_setup, 1, 1);
	u8 mac[6] = {2, 0, 0, 0, 0, 0x31};
	dev_addr_mod(dev, 0, mac, 6);
	ASSERT_EQ(register_netdev(dev), 0);
	rtnl_lock();
	devs.push_back(dev);
	unsigned long t0 = jiffies;
	open(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);

	// The latest third solicitation is at 448 + 988 = 1436 ticks, and the quiet expiry follows 100
	// later at 1536. Watching until 1600 leaves room for a late timer.
	std::vector<unsigned long> t = rs_times(dev, t0, 1600);
	ASSERT_EQ(t.size(), 3u);
	EXPECT_EQ(t[0], 0u) << "with the link-local address";
	EXPECT_GE(t[1], 360u);
	EXPECT_LE(t[1], 448u) << "4 s spread by 10%, a wheel granule late at most";
	// The bounds follow from the first interval without lateness: 360 x 1.9 = 684 and 440 x 2.1 =
	// 924.
	EXPECT_GE(t[2] - t[1], 684u) << "the interval doubled, spread";
	EXPECT_LE(t[2] - t[1], 924u + 64);
	EXPECT_TRUE(idev->if_flags & IF_RS_SENT);
	nd_frame f = sent(dev, NDISC_ROUTER_SOLICITATION)[0];
	EXPECT_EQ(text(frame_addr(f, 22)), "fe80::ff:fe00:31");
	EXPECT_EQ(text(frame_addr(f, 38)), "ff02::2");
	EXPECT_FALSE(timer_pending(&idev->rs_timer)) << "the last expiry one delay after the third";
}

TEST_F(rs_env, without_end_the_interval_grows_to_about_an_hour)
{
	dflt()->accept_dad = 0;
	// -1 removes the limit on the number of solicitations.
	dflt()->router_solicitations = -1;
	unsigned long t0 = jiffies;
	struct net_device *dev = eth("rs0", 0x32);
	// Watched to the second for six hours.
	std::vector<unsigned long> t = rs_times(dev, t0, 6 * 3600 * HZ, 100);
	// Without spread the intervals run 4, 8, 16 up to 2048 s and then stay at 3600 s, which puts
	// 15 solicitations into six hours. Thirteen leaves room for spread and late timers.
	ASSERT_GE(t.size(), 13u);
	for (size_t i = 2; i < t.size(); i++) {
		long gap = (long)(t[i] - t[i - 1]), before = (long)(t[i - 1] - t[i - 2]);
		SCOPED_TRACE(i);
		// Doubled (x1.9 to x2.1) while far below the limit; timers fire up to a granule late, never early.
		if (before < 30000) {
			// The previous gap may include up to 512 ticks of lateness, which did not enter the
			// doubling and is taken off first. The 100 ticks are the step of watching. A gap of
			// 10000 must be followed by at least 17927.
			EXPECT_GE(gap, (before - 512) * 19 / 10 - 100);
			EXPECT_LE(gap, before * 21 / 10 + 4096 + 100);
		}
		// The limit is 360000 ticks, so a spread of 10% allows 324000 to 396000.
		EXPECT_LE(gap, 396000 + 32768 + 100) << "never beyond the limit and its spread";
	}
	EXPECT_GE((long)(t.back() - t[t.size() - 2]), 324000 - 100) << "at the limit";
	EXPECT_GE((long)(t[t.size() - 2] - t[t.size() - 3]), 324000 - 100);
	EXPECT_TRUE(timer_pending(&__in6_dev_get(dev)->rs_timer)) << "and on";
}

TEST_F(rs_env, stops_after_an_advertisement_or_without_a_usable_link_local_address)
{
	dflt()->accept_dad = 0;
	dflt()->router_solicitations = -1;
	// The first round sets the flag for a received advertisement, the second makes the link-local
	// address tentative. Both are set directly, so only the timer's own check can stop the
	// solicitations.
	for (int c = 0; c < 2; c++) {
		SCOPED_TRACE(c);
		std::string name = "rs" + std::to_string(c);
		struct net_device *dev = eth(name.c_str(), (u8)(0x40 + c));
		struct inet6_dev *idev = __in6_dev_get(dev);
		ASSERT_TRUE(timer_pending(&idev->rs_timer));
		// A pending timer holds one of these references and must give it back when it expires
		// without arming itself again.
		u32 refs = refcount_read(&idev->refcnt);
		if (c == 0)
			idev->if_flags |= IF_RA_RCVD;
		else
			list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list)->flags |= IFA_F_TENTATIVE;
		frames(dev).clear();
		rtnl_unlock();
		// The first interval ends after 448 ticks at most, so the timer has expired by now.
		ktest_tick(500);
		rtnl_lock();
		EXPECT_TRUE(sent(dev, NDISC_ROUTER_SOLICITATION).empty());
		EXPECT_FALSE(timer_pending(&idev->rs_timer));
		EXPECT_EQ(refcount_read(&idev->refcnt), refs - 1);
	}
}

TEST_F(rs_env, a_new_token_solicits_again_and_rearms_the_timer)
{
	dflt()->accept_dad = 0;
	dflt()->router_solicitations = 3;
	struct net_device *dev = eth("rs0", 0x35);
	struct inet6_dev *idev = __in6_dev_get(dev);
	rtnl_unlock();
	// Three solicitations and the last expiry take less than 15 s even with the largest spread.
	ktest_tick(30 * HZ);
	rtnl_lock();
	ASSERT_FALSE(timer_pending(&idev->rs_timer)) << "the start-up solicitations are over";
	frames(dev).clear();

	struct rtnl_af_ops *ops = nullptr, *it;
	// The handler is looked up in the registered list and called directly, in place of a link
	// message.
	list_for_each_entry(it, &rtnl_af_families, list)
		if (it->family == AF_INET6)
			ops = it;
	ASSERT_TRUE(ops);
	// Two nested attributes: a 4-byte outer header, then an inner one of 20 bytes made of its own
	// 4-byte header and a 16-byte address.
	u8 attr[4 + 20] = {};
	u16 outer[2] = {sizeof(attr), AF_INET6}, inner[2] = {20, INET6_LINK_TOKEN};
	memcpy(attr, outer, 4);
	memcpy(attr + 4, inner, 4);
	// Sets the last byte of the address, making the token ::9.
	attr[4 + 4 + 15] = 9;
	ASSERT_EQ(ops->set_link_af(dev, (const struct nlattr *)attr, &ack), 0);
	EXPECT_EQ(sent(dev, NDISC_ROUTER_SOLICITATION).size(), 1u);
	EXPECT_TRUE(timer_pending(&idev->rs_timer));
	// The count starts afresh and already includes the solicitation sent by the call above.
	EXPECT_EQ(idev->rs_probes, 1);
	rtnl_unlock();
	// Covers the next interval, at most 448 ticks, but not the one after it, which ends no sooner
	// than 360 + 684 = 1044.
	ktest_tick(5 * HZ);
	rtnl_lock();
	EXPECT_EQ(sent(dev, NDISC_ROUTER_SOLICITATION).size(), 2u) << "the timer sends the next one";
}

/* ---- Temporary addresses ---- */

struct temp_env : dad_env {
	struct net_device *dev = nullptr;
	struct inet6_dev *idev = nullptr;

	void SetUp() override
	{
		dad_env::SetUp();
		dflt()->accept_dad = 0;
		// Set in the defaults before the device is created, so that the device starts with
		// temporary addresses on.
		dflt()->use_tempaddr = 1;
		dev = eth("tp0", 0x51);
		idev = __in6_dev_get(dev);
	}
	std::vector<struct inet6_ifaddr *> temps()
	{
		// The pointers carry no references and are good only until the addresses next change.
		std::vector<struct inet6_ifaddr *> out;
		struct inet6_ifaddr *ifp;
		list_for_each_entry(ifp, &idev->addr_list, if_list)
			if (ifp->flags & IFA_F_TEMPORARY)
				out.push_back(ifp);
		return out;
	}
	// A router advertisement's prefix option for 2001:db8:1::/64 with autoconfiguration.
	void prefix(u32 valid, u32 preferred)
	{
		struct prefix_info pi = {};
		pi.type = 3;
		// The length counts units of 8 bytes, so 4 stands for the 32 bytes of the option.
		pi.length = 4;
		pi.prefix_len = 64;
		pi.flags = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;
		pi.valid = htonl(valid);
		pi.prefered = htonl(preferred);
		pi.prefix = a6("2001:db8:1::");
		addrconf_prefix_rcv(dev, (u8 *)&pi, sizeof(pi), false);
		settle();
	}
};

TEST_F(temp_env, follow_their_parent_within_its_lifetimes_and_go_with_it)
{
	ASSERT_EQ(add(dev, "2001:db8::1", 64, IFA_F_MANAGETEMPADDR, 3600, 1800), 0);
	std::vector<struct inet6_ifaddr *> t = temps();
	ASSERT_EQ(t.size(), 1u);
	struct inet6_ifaddr *pub = find(dev, "2001:db8::1");
	EXPECT_EQ(t[0]->ifpub, pub);
	EXPECT_TRUE(ipv6_addr_prefix_match(&t[0]->addr, &pub->addr, 64));
	EXPECT_FALSE(ipv6_addr_same(&t[0]->addr, &pub->addr));
	EXPECT_LT(idev->desync_factor, 600u) << "the first factor below max_desync_factor";
	// The device would allow seven days, but the temporary address may not outlive its parent.
	EXPECT_EQ(t[0]->valid_lft, 3600u);
	EXPECT_EQ(t[0]->prefered_lft, 1800u) << "the parent's 30 minutes bound the device's day";
	EXPECT_FALSE(t[0]->flags & IFA_F_PERMANENT);

	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
	EXPECT_TRUE(temps().empty()) << "deleted with their parent";
}

TEST_F(temp_env, none_without_use_tempaddr_or_with_too_short_a_preferred_time)
{
	// A successor is due 3 s before the preferred time ends. With 3 s nothing usable would remain,
	// so no address is made, while 4 s is just enough.
	struct {
		int use;
		u32 preferred;
		size_t made;
	} cases[] = {{0, 1800, 0}, {-1, 1800, 0}, {1, 3, 0}, {1, 4, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.preferred);
		idev->cnf.use_tempaddr = c.use;
		ASSERT_EQ(add(dev, "2001:db8::1", 64, IFA_F_MANAGETEMPADDR, 3600, c.preferred), 0);
		EXPECT_EQ(temps().size(), c.made);
		EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
	}
	// Nor for addresses from router advertisements.
	idev->cnf.use_tempaddr = 0;
	prefix(3600, 1800);
	EXPECT_TRUE(find(dev, "2001:db8:1::ff:fe00:51"));
	EXPECT_TRUE(temps().empty());
	EXPECT_EQ(del(dev, "2001:db8:1::ff:fe00:51", 64), 0);
}

TEST_F(temp_env, repeated_creation_failures_switch_temporary_addresses_off)
{
	// The public address is made first with temporary ones off, so the second advertisement finds
	// a parent that still lacks one.
	idev->cnf.use_tempaddr = 0;
	prefix(3600, 1800);
	ASSERT_TRUE(find(dev, "2001:db8:1::ff:fe00:51"));
	idev->cnf.use_tempaddr = 1;
	// Every new address is refused now.
	idev->cnf.disable_ipv6 = 1;
	KlogCapture log;
	// The same prefix again only refreshes the public address, and each attempt to add a temporary
	// one is refused.
	prefix(3600, 1800);
	idev->cnf.disable_ipv6 = 0;
	std::vector<std::string> texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(), "IPv6: ipv6_create_tempaddr: retry temporary address regeneration"),
		  3);
	EXPECT_TRUE(log.contains("IPv6: ipv6_create_tempaddr: regeneration time exceeded - disabled temporary address support"))
		<< log.joined();
	// The device now holds the same -1 that makes no temporary addresses in the test above.
	EXPECT_EQ(idev->cnf.use_tempaddr, -1);
	EXPECT_TRUE(temps().empty());
	EXPECT_EQ(del(dev, "2001:db8:1::ff:fe00:51", 64), 0);
}

TEST_F(temp_env, regenerated_before_the_preferred_end_then_deprecated_and_deleted)
{
	idev->cnf.temp_prefered_lft = 30;
	idev->cnf.temp_valid_lft = 60;
	// Without a desync factor the preferred time is exactly 30 s, which the tick counts below rely
	// on.
	idev->cnf.max_desync_factor = 0;
	ASSERT_EQ(add(dev, "2001:db8::1", 64, IFA_F_MANAGETEMPADDR, 2000, 1000), 0);
	unsigned long t0 = jiffies;
	ASSERT_EQ(temps().size(), 1u);
	struct inet6_ifaddr *first = temps()[0];
	// The record is still read after its address has been deleted, so the test keeps a reference.
	in6_ifa_hold(first);
	EXPECT_EQ(first->prefered_lft, 30u);
	EXPECT_EQ(first->valid_lft, 60u);

	// Regeneration advance: 3 probes' worth of 1 s each.
	run(27 * HZ - 3);
	EXPECT_EQ(temps().size(), 1u);
	run(HZ);
	ASSERT_EQ(temps().size(), 2u) << "the successor about 3 s early";
	EXPECT_EQ(first->regen_count, 1);
	EXPECT_FALSE(first->flags & IFA_F_DEPRECATED);
	// Counted from t0 and not from the last step, so the earlier waits do not add up to an error.
	// This one ends at tick 2997.
	run(t0 + 30 * HZ - 3 - jiffies);
	EXPECT_FALSE(first->flags & IFA_F_DEPRECATED);
	run(HZ);
	EXPECT_TRUE(first->flags & IFA_F_DEPRECATED);
	run(t0 + 60 * HZ - 3 - jiffies);
	EXPECT_NE(first->state, INET6_IFADDR_STATE_DEAD);
	run(HZ);
	EXPECT_EQ(first->state, INET6_IFADDR_STATE_DEAD);
	in6_ifa_put(first);
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
	EXPECT_TRUE(temps().empty());
}

/* ---- Lifetimes ---- */

struct lifetime_env : dad_env {
	struct socket *watch = nullptr;
	struct net_device *dev = nullptr;

	void SetUp() override
	{
		dad_env::SetUp();
		dflt()->accept_dad = 0;
		watch = nl_open(0);
		ASSERT_TRUE(watch);
		// Group n is bit n - 1 of the mask. Group 9 brings the address messages that
		// deprecations() reads.
		ASSERT_EQ(nl_bind(watch, 0, 1u << (9 - 1)), 0);
		dev = eth("lt0", 0x61);
		// Discards the messages caused by bringing the device up.
		drain();
	}
	void TearDown() override
	{
		dad_env::TearDown();
		sock_release(watch);
	}
	// New-address notifications since the last call that carry the deprecated flag.
	int deprecations()
	{
		int n = 0;
		for (nl_received r = nl_recv(watch); r.ret > 0; r = nl_recv(watch)) {
			// One read may return several messages. Each needs its 16-byte header and the 8-byte
			// address header after it to be present before it is looked at.
			for (size_t off = 0; off + 16 + 8 <= r.data.size();) {
				struct nlmsghdr h;
				memcpy(&h, r.data.data() + off, sizeof(h));
				// A length below the header size could leave off where it is and loop forever.
				if (h.nlmsg_len < 16)
					break;
				// The flags are the third byte of the address header, after the family and the
				// prefix length.
				if (h.nlmsg_type == RTM_NEWADDR && (r.data[off + 16 + 2] & IFA_F_DEPRECATED))
					n++;
				// Messages start on 4-byte boundaries, so one of 70 bytes is followed by the next
				// at 72.
				off += NLMSG_ALIGN(h.nlmsg_len);
			}
		}
		return n;
	}
	// Counting empties the socket, so the count can simply be dropped.
	void drain() { deprecations(); }
};

TEST_F(lifetime_env, deprecated_on_time_with_one_notification_then_deleted)
{
	ASSERT_EQ(add(dev, "2001:db8::1", 64, 0, 60, 30), 0);
	unsigned long t0 = jiffies;
	struct inet6_ifaddr *ifp = find(dev, "2001:db8::1");
	ASSERT_TRUE(ifp);
	// Removes the notification for the new address, so that the count below covers only what
	// happens afterwards.
	drain();
	run(30 * HZ - 3);
	EXPECT_FALSE(ifp->flags & IFA_F_DEPRECATED);
	run(t0 + 31 * HZ - jiffies);
	EXPECT_TRUE(ifp->flags & IFA_F_DEPRECATED) << "between 30 and 31 s";
	EXPECT_EQ(deprecations(), 1);
	run(t0 + 60 * HZ - 3 - jiffies);
	EXPECT_TRUE(find(dev, "2001:db8::1"));
	EXPECT_EQ(deprecations(), 0) << "once";
	run(t0 + 61 * HZ - jiffies);
	EXPECT_FALSE(find(dev, "2001:db8::1")) << "between 60 and 61 s";
}

TEST_F(lifetime_env, two_expiries_close_together_go_in_one_run)
{
	ASSERT_EQ(add(dev, "2001:db8::1", 64, 0, 5, 5), 0);
	// Puts the two expiries one tick apart.
	run(1);
	ASSERT_EQ(add(dev, "2001:db8::2", 64, 0, 5, 5), 0);
	int together = 0;
	for (int i = 0; i < 700 && (find(dev, "2001:db8::1") || find(dev, "2001:db8::2")); i++) {
		// The state before and after each tick is compared. Both addresses must vanish within the
		// same tick, so two separate runs would leave the count at 0.
		bool a = find(dev, "2001:db8::1"), b = find(dev, "2001:db8::2");
		run(1);
		if (a && b && !find(dev, "2001:db8::1") && !find(dev, "2001:db8::2"))
			together++;
	}
	EXPECT_EQ(together, 1);
}

TEST_F(lifetime_env, with_nothing_finite_the_check_runs_every_two_minutes_and_keeps_permanent_addresses)
{
	ASSERT_EQ(add(dev, "2001:db8::1", 64), 0);
	struct inet6_ifaddr *ifp = find(dev, "2001:db8::1");
	ASSERT_TRUE(ifp);
	// No event is due: a lifetime shortened behind the check's back is seen only at its next run.
	addrconf_verify(net);
	settle();
	unsigned long t0 = jiffies;
	// The lifetime work reads this field too, so it is changed under the address lock.
	spin_lock_bh(&ifp->lock);
	ifp->prefered_lft = 10;
	spin_unlock_bh(&ifp->lock);
	// The new lifetime ended long ago at 10 s, but the flag stays clear because no check has run
	// yet.
	run(119 * HZ);
	EXPECT_FALSE(ifp->flags & IFA_F_DEPRECATED);
	run(t0 + 127 * HZ - jiffies);
	EXPECT_TRUE(ifp->flags & IFA_F_DEPRECATED) << "120 s, a rounding and a wheel granule later at most";
	// Long enough for at least one more check, which must leave the address in place.
	run(250 * HZ);
	EXPECT_TRUE(find(dev, "2001:db8::1")) << "an infinite valid lifetime keeps it";
	EXPECT_TRUE(ifp->flags & IFA_F_PERMANENT);
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
}

} // namespace
