// Netpoll: option strings as a table with the messages they print; setup's
// refusals, the forced open and the carrier wait; the datagram a message
// becomes, checked byte by byte; deferral while the queue is stopped; and
// a poll function that does work with budget 0.
#include <string>
#include <vector>

#include "ktest.h"
#include "rx_env.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <net/netpoll.h>
#include <net/if_inet6.h>
#include <zelvo/inet.h>
#include <zelvo/checksum.h>
#include <zelvo/irqflags.h>

namespace {

// Frames the driver was given, in sending order. The bytes are copied because np_xmit frees the
// skb, and SetUp clears the list because it outlives a single test.
std::vector<std::string> sent;

// Plays the driver's transmit function. NETDEV_TX_OK tells the caller that the skb was consumed,
// so it has to be freed here.
netdev_tx_t np_xmit(struct sk_buff *skb, struct net_device *)
{
	sent.emplace_back((const char *)skb->data, skb->len);
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops np_ops = {.ndo_start_xmit = np_xmit};

std::string opt_line(const std::string &text) { return "netpoll: np: " + text; }

// Gives each test a zeroed np named "np" on top of the receive fixture. A test either fills np by
// parsing an option string or by hand, then sets it up on a test device and looks at the log, at
// np's fields or at the frames in sent.
class netpoll_test : public rx_test {
protected:
	void SetUp() override
	{
		rx_test::SetUp();
		sent.clear();
		np = {};
		np.name = "np";
	}
	// np.dev is set only while np is attached, so tests whose setup was refused skip the cleanup.
	// Cleanup and the grace period come before the base teardown, while the device np points to
	// still exists.
	void TearDown() override
	{
		if (np.dev)
			netpoll_cleanup(&np);
		rcu_test_end_grace_period();
		rx_test::TearDown();
	}
	// The parser takes a writable string, so the literal is copied into buf, which as a member
	// also outlives the call.
	int parse(const char *text)
	{
		buf = text;
		return netpoll_parse_options(&np, buf.data());
	}
	// An opened device np is set up on, its local address given.
	struct net_device *attached()
	{
		struct net_device *dev = tst(true, &np_ops);
		strscpy(np.dev_name, dev->name, sizeof(np.dev_name));
		np.local_ip.ip = htonl(0x0a000001);
		np.remote_ip.ip = htonl(0x0a000002);
		np.local_port = 6665;
		np.remote_port = 6666;
		const u8 mac[6] = {0x02, 1, 2, 3, 4, 5};
		memcpy(np.remote_mac, mac, 6);
		EXPECT_EQ(netpoll_setup(&np), 0);
		return dev;
	}
	// Netpoll sends with local interrupts off, so the helper disables them around the call and
	// restores the earlier state.
	static void send(struct netpoll *p, const char *msg, int len)
	{
		unsigned long flags;
		local_irq_save(flags);
		netpoll_send_udp(p, msg, len);
		local_irq_restore(flags);
	}
	std::string buf;
	struct netpoll np;
};

TEST_F(netpoll_test, option_strings)
{
	// Marker bytes put in remote_mac before each parse. Rows that expect them back show that the
	// parser left the address alone.
	const u8 unchanged[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	// A failed parse keeps what it had stored up to the bad field. In the third row the IPv6
	// remote doesn't fit the IPv4 local address, yet remote_ip is already written: its first four
	// bytes, fe 80 00 00, read as 0xfe800000. In the fifth row the first field fails, so
	// everything stays zero.
	struct {
		const char *text;
		int result;
		u16 local_port, remote_port;
		u32 local, remote;
		const char *dev_name;
		const u8 mac[6];
		const char *message;
	} cases[] = {
		{"6665@10.0.0.1/eth0,6666@10.0.0.2/00:11:22:33:44:55", 0, 6665, 6666, 0x0a000001, 0x0a000002, "eth0",
		 {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "remote ethernet address 00:11:22:33:44:55"},
		{"@/,@10.0.0.2/", 0, 0, 0, 0, 0x0a000002, "", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, "interface ''"},
		{"6665@10.0.0.1/eth0,6666@fe80::1/", -1, 6665, 6666, 0x0a000001, 0xfe800000, "eth0",
		 {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, "couldn't parse config at 'fe80::1'!"},
		{"6665@10.0.0.1/eth0, 6666@10.0.0.2/", -1, 6665, 0, 0x0a000001, 0, "eth0",
		 {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, "couldn't parse config at ' 6666'!"},
		{"x@10.0.0.1/eth0,6666@10.0.0.2/", -1, 0, 0, 0, 0, "", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
		 "couldn't parse config at 'x'!"},
		{"@10.0.0.1/eth0,6666@10.0.0.2", -1, 0, 6666, 0x0a000001, 0, "eth0", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
		 "couldn't parse config at '10.0.0.2'!"},
		{"@/,@10.0.0.2/00:11", -1, 0, 0, 0, 0x0a000002, "", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
		 "couldn't parse config at '00:11'!"},
	};
	for (auto &c : cases) {
		// Because failures leave fields behind, np starts from zero for each row.
		np = {};
		np.name = "np";
		memcpy(np.remote_mac, unchanged, 6);
		KlogCapture log;
		EXPECT_EQ(parse(c.text), c.result) << c.text;
		EXPECT_EQ(np.local_port, c.local_port) << c.text;
		EXPECT_EQ(np.remote_port, c.remote_port) << c.text;
		EXPECT_EQ(ntohl(np.local_ip.ip), c.local) << c.text;
		EXPECT_EQ(ntohl(np.remote_ip.ip), c.remote) << c.text;
		EXPECT_STREQ(np.dev_name, c.dev_name) << c.text;
		EXPECT_EQ(memcmp(np.remote_mac, c.mac, 6), 0) << c.text;
		EXPECT_TRUE(log.contains(opt_line(c.message))) << c.text << "\n" << log.joined();
	}
	// A blank before the remote port is warned about first.
	KlogCapture log;
	EXPECT_EQ(parse("@/, 6666@10.0.0.2/"), -1);
	EXPECT_EQ(log.texts().front(), opt_line("warning: whitespace is not allowed"));
}

TEST_F(netpoll_test, printed_options_for_both_families)
{
	KlogCapture log;
	ASSERT_EQ(parse("6665@10.0.0.1/eth0,6666@10.0.0.2/00:11:22:33:44:55"), 0);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{
				       opt_line("local port 6665"), opt_line("local IPv4 address 10.0.0.1"),
				       opt_line("interface 'eth0'"), opt_line("remote port 6666"),
				       opt_line("remote IPv4 address 10.0.0.2"),
				       opt_line("remote ethernet address 00:11:22:33:44:55")}));
	for (auto &l : log.lines())
		EXPECT_EQ(l.level, 6); // info
	log.clear();
	np = {};
	np.name = "np";
	ASSERT_EQ(parse("1@fd00::1/eth1,2@fd00::2/"), 0);
	EXPECT_TRUE(np.ipv6);
	auto t = log.texts();
	// The count is six even though this string gives no remote ethernet address. Indexes 1 and 4
	// are the two address lines, in the same order as for IPv4.
	ASSERT_EQ(t.size(), 6u);
	EXPECT_EQ(t[1], opt_line("local IPv6 address fd00::1"));
	EXPECT_EQ(t[4], opt_line("remote IPv6 address fd00::2"));
}

// Walks one np through four refusals, removing the cause of one before adding the next, so that
// each error code has a single possible reason.
TEST_F(netpoll_test, setup_refusals)
{
	KlogCapture log;
	// dev_name is still empty, so the expected line has two blanks after "np:", one from the
	// prefix and one from before "doesn't".
	EXPECT_EQ(netpoll_setup(&np), -ENODEV);
	EXPECT_TRUE(log.contains(opt_line(" doesn't exist, aborting")));

	// No IPv4 address to send from.
	struct net_device *dev = tst(true, &np_ops);
	strscpy(np.dev_name, dev->name, sizeof(np.dev_name));
	log.clear();
	EXPECT_EQ(netpoll_setup(&np), -EDESTADDRREQ);
	EXPECT_TRUE(log.contains(opt_line("no IP address for " + std::string(dev->name) + ", aborting")));
	// A refused setup must leave np.dev null; TearDown decides by it whether there is anything to
	// clean up.
	EXPECT_EQ(np.dev, nullptr);

	np.local_ip.ip = htonl(0x0a000001);
	dev->priv_flags |= 0x80;
	log.clear();
	EXPECT_EQ(netpoll_setup(&np), -ENOTSUPP);
	EXPECT_TRUE(log.contains(opt_line(std::string(dev->name) + " doesn't support polling, aborting")));
	// With the flag left set, the next setup would have two reasons to fail instead of just the
	// master link.
	dev->priv_flags &= ~0x80ULL;

	// A port of a master device is refused.
	struct net_device *master = tst(true, &np_ops);
	rtnl_lock();
	ASSERT_EQ(netdev_master_upper_dev_link(dev, master, nullptr, nullptr, nullptr), 0);
	rtnl_unlock();
	log.clear();
	EXPECT_EQ(netpoll_setup(&np), -EBUSY);
	EXPECT_TRUE(log.contains("is a slave device, aborting"));
	rtnl_lock();
	netdev_upper_dev_unlink(dev, master);
	rtnl_unlock();
}

TEST_F(netpoll_test, down_device_is_opened)
{
	struct net_device *dev = tst(false, &np_ops);
	strscpy(np.dev_name, dev->name, sizeof(np.dev_name));
	np.local_ip.ip = htonl(0x0a000001);
	KlogCapture log;
	EXPECT_EQ(netpoll_setup(&np), 0);
	EXPECT_TRUE(log.contains(opt_line("device " + std::string(dev->name) + " not up yet, forcing it")));
	// This device has its carrier, so the forced open must not run into the timeout.
	EXPECT_FALSE(log.contains("timeout waiting for carrier"));
	EXPECT_TRUE(netif_running(dev));
	EXPECT_EQ(np.dev, dev);
	EXPECT_NE(dev->netpoll_info, nullptr);
	// Closing and opening again pass the device's netpoll lock.
	rtnl_lock();
	dev_close(dev);
	EXPECT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	// A count of 1 means the semaphore is free again: close and open gave it back as often as they
	// took it.
	EXPECT_EQ(dev->netpoll_info->dev_lock.count, 1u);
}

// A device that stays without carrier: setup, run as a task on the test
// clock, gives up after "netpoll.carrier_timeout" seconds and goes on.
TEST_F(netpoll_test, carrier_wait_gives_up_after_the_timeout)
{
	ktest_process_boot();
	ktest_sched_boot();
	ktest_time_boot();
	struct net_device *dev = tst(false, &np_ops);
	// Dropping the carrier before setup starts keeps the wait from ending early.
	netif_carrier_off(dev);
	strscpy(np.dev_name, dev->name, sizeof(np.dev_name));
	np.local_ip.ip = htonl(0x0a000001);
	// carrier_timeout is a global, so it is saved here and put back before the checks, for the
	// tests that follow.
	unsigned int saved = carrier_timeout;
	carrier_timeout = 1;
	KlogCapture log;
	// 1 is neither success nor a negative errno, so it would show that the task never stored a
	// result.
	int rc = 1;
	unsigned long start = jiffies;
	struct task_struct *t = ktest_task_create("np", [&] { rc = netpoll_setup(&np); });
	EXPECT_TRUE(ktest_run_until_done(t, 10000));
	ktest_task_put(t);
	carrier_timeout = saved;
	EXPECT_EQ(rc, 0);
	EXPECT_TRUE(log.contains(opt_line("timeout waiting for carrier")));
	// time_after() is strict, so the two checks together accept a clock from start + HZ + 1 up to
	// and including start + 2 * HZ.
	EXPECT_TRUE(time_after(jiffies, start + HZ)) << "waited the whole second";
	EXPECT_FALSE(time_after(jiffies, start + 2 * HZ)) << "and no longer";
	EXPECT_EQ(np.dev, dev);
}

// The 42 bytes are a 14-byte Ethernet header, a 20-byte IPv4 header and an 8-byte UDP header. The
// second message is there for the identification check at the end.
TEST_F(netpoll_test, empty_message_is_a_42_byte_frame)
{
	struct net_device *dev = attached();
	send(&np, "", 0);
	send(&np, "hello", 5);
	ASSERT_EQ(sent.size(), 2u);
	const std::string &f = sent[0];
	ASSERT_EQ(f.size(), 42u);
	const u8 *p = (const u8 *)f.data();
	EXPECT_EQ(memcmp(p, np.remote_mac, 6), 0);
	EXPECT_EQ(memcmp(p + 6, dev->dev_addr, 6), 0);
	EXPECT_EQ(p[12] << 8 | p[13], 0x0800);
	const u8 *ip = p + 14;
	// 0x45 is version 4 with a header of 5 words, 20 bytes. The total length below is then 20 + 8
	// = 28.
	EXPECT_EQ(ip[0], 0x45);
	EXPECT_EQ(ip[2] << 8 | ip[3], 28);
	EXPECT_EQ(ip[8], 64);
	EXPECT_EQ(ip[9], 17);
	// A sum that runs over the header with its own checksum in place folds to 0 when that checksum
	// is right.
	EXPECT_EQ(ip_fast_csum(ip, 5), 0);
	const u8 *udp = ip + 20;
	EXPECT_EQ(udp[0] << 8 | udp[1], 6665);
	EXPECT_EQ(udp[2] << 8 | udp[3], 6666);
	EXPECT_EQ(udp[4] << 8 | udp[5], 8);
	__be32 s, d;
	// The addresses start at frame offsets 26 and 30, which aren't multiples of 4, so they are
	// copied out and not read through a __be32 pointer.
	memcpy(&s, ip + 12, 4);
	memcpy(&d, ip + 16, 4);
	EXPECT_EQ(csum_ipv4_pseudo_header(s, d, 8, 17, __csum_partial(udp, 8, 0)), 0);
	// The identification counts up by one per datagram.
	const u8 *ip2 = (const u8 *)sent[1].data() + 14;
	// The subtraction is done in int, and the cast makes it wrap: from 0xffff to 0 it gives
	// -65535, which is 1 as a u16.
	EXPECT_EQ((u16)((ip2[4] << 8 | ip2[5]) - (ip[4] << 8 | ip[5])), 1);
	EXPECT_EQ(sent[1].size(), 47u);
	EXPECT_EQ(sent[1].substr(42), "hello");
}

TEST_F(netpoll_test, stopped_queue_defers_to_the_work)
{
	struct net_device *dev = attached();
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	netif_tx_stop_queue(txq);
	send(&np, "x", 1);
	EXPECT_TRUE(sent.empty());
	struct netpoll_info *ni = dev->netpoll_info;
	EXPECT_EQ(skb_queue_len(&ni->txq), 1u);
	// The work finds the queue still stopped and keeps the packet.
	flush_delayed_work(&ni->tx_work);
	EXPECT_EQ(skb_queue_len(&ni->txq), 1u);
	EXPECT_TRUE(sent.empty());
	// Clearing the state bit by hand doesn't queue the work, so the next line makes it due at
	// once.
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	mod_delayed_work(system_wq, &ni->tx_work, 0);
	flush_delayed_work(&ni->tx_work);
	EXPECT_EQ(skb_queue_len(&ni->txq), 0u);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].size(), 43u);
}

// Embeds the napi_struct so that busy_poll can get back to its counter with container_of.
struct busy_napi {
	struct napi_struct napi;
	unsigned int polls;
};

// Reports one unit of work although the budget is 0, which breaks the rule that a poll returns no
// more than its budget.
int busy_poll(struct napi_struct *napi, int budget)
{
	container_of(napi, struct busy_napi, napi)->polls++;
	EXPECT_EQ(budget, 0);
	return 1;
}

TEST_F(netpoll_test, poll_doing_work_with_budget_zero_warns_once)
{
	ktest_expect_warning("net/core/netpoll.cpp:");
	struct net_device *dev = attached();
	busy_napi b = {};
	netif_napi_add_weight(dev, &b.napi, busy_poll, 64);
	napi_enable(&b.napi);
	KlogCapture log;
	unsigned long flags;
	local_irq_save(flags);
	netpoll_poll_dev(dev);
	netpoll_poll_dev(dev);
	local_irq_restore(flags);
	// Both calls reached the poll function, so the single warning below isn't due to a skipped
	// second poll.
	EXPECT_EQ(b.polls, 2u);
	unsigned int warnings = 0;
	for (auto &t : log.texts())
		if (t.find("exceeded budget in poll") != std::string::npos)
			warnings++;
	EXPECT_EQ(warnings, 1u);
	// -1 means no CPU owns the instance, so polling has released it again.
	EXPECT_EQ(b.napi.netpoll_owner, -1);
	napi_disable(&b.napi);
	netif_napi_del(&b.napi);
}

} // namespace

TEST_F(netpoll_test, an_ipv6_local_address_matches_the_remotes_link_locality)
{
	struct net_device *dev = tst(true, &np_ops);
	strscpy(np.dev_name, dev->name, sizeof(np.dev_name));
	np.ipv6 = true;
	np.local_port = 6665;
	np.remote_port = 6666;
	KlogCapture log;
	EXPECT_EQ(netpoll_setup(&np), -EDESTADDRREQ) << "no IPv6 state on the device";
	EXPECT_TRUE(log.contains(opt_line("no IPv6 address for " + std::string(dev->name) + ", aborting")));

	// The device's IPv6 record with a global address, then a link-local one.
	static struct inet6_dev idev;
	static struct inet6_ifaddr global, link_local;
	idev = {};
	INIT_LIST_HEAD(&idev.addr_list);
	rwlock_init(&idev.lock);
	in6_pton("2001:db8::5", -1, global.addr.s6_addr, -1, nullptr);
	in6_pton("fe80::5", -1, link_local.addr.s6_addr, -1, nullptr);
	// The global address is first in the list, so the fe80::9 case passes only if setup looks
	// beyond the first entry.
	list_add_tail(&global.if_list, &idev.addr_list);
	list_add_tail(&link_local.if_list, &idev.addr_list);
	rcu_assign_pointer(dev->ipv6_data, &idev);

	struct {
		const char *remote, *local;
	} cases[] = {{"fe80::9", "fe80::5"}, {"2001:db8::9", "2001:db8::5"}};
	for (auto &c : cases) {
		// The previous round stored its choice in local_ip, and setup picks an address only when
		// none is given.
		memset(&np.local_ip, 0, sizeof(np.local_ip));
		in6_pton(c.remote, -1, np.remote_ip.in6, -1, nullptr);
		log.clear();
		ASSERT_EQ(netpoll_setup(&np), 0) << c.remote;
		struct in6_addr want;
		in6_pton(c.local, -1, want.s6_addr, -1, nullptr);
		EXPECT_EQ(memcmp(np.local_ip.in6, &want, 16), 0) << c.remote;
		EXPECT_TRUE(log.contains(opt_line(std::string("local IPv6 ") + c.local))) << log.joined();
		// Detaches np so that the next round can set it up afresh on the same device.
		netpoll_cleanup(&np);
		rcu_test_end_grace_period();
	}
	// Only a global address, and a link-local peer: none fits.
	list_del(&link_local.if_list);
	memset(&np.local_ip, 0, sizeof(np.local_ip));
	in6_pton("fe80::9", -1, np.remote_ip.in6, -1, nullptr);
	EXPECT_EQ(netpoll_setup(&np), -EDESTADDRREQ);
	EXPECT_EQ(np.dev, nullptr);
	// The record is a static object made by hand, so it is taken off the device before the fixture
	// tears the device down.
	rcu_assign_pointer(dev->ipv6_data, nullptr);
}
