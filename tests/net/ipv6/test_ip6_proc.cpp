// IPv6's statistics files and settings after start-up on the initial
// namespace and its loopback device: /proc/net/snmp6 and dev_snmp6/lo byte
// for byte (name order versus record order, the ICMPv6 type lines by name
// and by number), sockstat6, the per-device file's registration errors,
// and the net/ipv6 settings with their defaults, ranges and netevent.
#include <map>
#include <string>
#include <vector>

#include "fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include <arch/uaccess.h>
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/ipv6_startup.h>
#include <net/if_inet6.h>
#include <net/fib_notifier.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/transp_v6.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <uapi/socket_numbers.h>

namespace {

// The snmp6 names in the order the file prints them, as the record does not hold them.
const char *const ip6_names[] = {
	"Ip6InReceives", "Ip6InHdrErrors", "Ip6InTooBigErrors", "Ip6InNoRoutes", "Ip6InAddrErrors",
	"Ip6InUnknownProtos", "Ip6InTruncatedPkts", "Ip6InDiscards", "Ip6InDelivers", "Ip6OutForwDatagrams",
	"Ip6OutRequests", "Ip6OutDiscards", "Ip6OutNoRoutes", "Ip6ReasmTimeout", "Ip6ReasmReqds", "Ip6ReasmOKs",
	"Ip6ReasmFails", "Ip6FragOKs", "Ip6FragFails", "Ip6FragCreates", "Ip6InMcastPkts", "Ip6OutMcastPkts",
	"Ip6InOctets", "Ip6OutOctets", "Ip6InMcastOctets", "Ip6OutMcastOctets", "Ip6InBcastOctets",
	"Ip6OutBcastOctets", "Ip6InNoECTPkts", "Ip6InECT1Pkts", "Ip6InECT0Pkts", "Ip6InCEPkts", "Ip6OutTransmits",
};
const char *const icmp6_names[] = {"Icmp6InMsgs",	  "Icmp6InErrors",	   "Icmp6OutMsgs",
				   "Icmp6OutErrors",	  "Icmp6InCsumErrors", "Icmp6OutRateLimitHost"};
const char *const type_names[] = {"DestUnreachs",	  "PktTooBigs",		  "TimeExcds",
				  "ParmProblems",	  "Echos",		  "EchoReplies",
				  "GroupMembQueries",	  "GroupMembResponses",	  "GroupMembReductions",
				  "RouterSolicits",	  "RouterAdvertisements", "NeighborSolicits",
				  "NeighborAdvertisements", "Redirects",	  "MLDv2Reports"};
const char *const udp_names[] = {"InDatagrams",	 "NoPorts",	  "InErrors",	   "OutDatagrams", "RcvbufErrors",
				 "SndbufErrors", "InCsumErrors", "IgnoredMulti", "MemErrors"};

std::string line(const std::string &name, unsigned long long v)
{
	char buf[96];
	snprintf(buf, sizeof(buf), "%-32s\t%llu\n", name.c_str(), v);
	return buf;
}

/* The text of the counter sections; values by name (absent: 0), numbered lines as given. */
std::string expected_text(const std::map<std::string, unsigned long long> &v, const std::vector<std::string> &numbered,
			  bool udp)
{
	auto val = [&](const std::string &n) { return v.count(n) ? v.at(n) : 0ULL; };
	std::string t;
	for (const char *n : ip6_names)
		t += line(n, val(n));
	for (const char *n : icmp6_names)
		t += line(n, val(n));
	for (const char *dir : {"In", "Out"})
		for (const char *n : type_names)
			t += line(std::string("Icmp6") + dir + n, val(std::string("Icmp6") + dir + n));
	for (const std::string &n : numbered)
		t += line(n, val(n));
	if (udp) {
		for (const char *n : udp_names)
			t += line(std::string("Udp6") + n, 0);
		for (const char *n : udp_names)
			if (strcmp(n, "IgnoredMulti"))
				t += line(std::string("UdpLite6") + n, 0);
	}
	return t;
}

int delivered_253;
int handler_253(struct sk_buff *skb)
{
	delivered_253++;
	consume_skb(skb);
	return 0;
}
const struct inet6_protocol proto_253 = {handler_253, nullptr, INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

int netevents;
int count_netevent(struct notifier_block *, unsigned long event, void *)
{
	if (event == NETEVENT_IPV6_MPATH_HASH_UPDATE)
		netevents++;
	return 0;
}
struct notifier_block netevent_nb = {.notifier_call = count_netevent};

struct ip6_proc : ::testing::Test {
	static inline struct vfsmount *mnt;
	static inline struct inet6_dev *lo_idev;
	struct net_namespace *net = &init_net;

	static void SetUpTestSuite()
	{
		ktest_proc_boot();
		krtnl_boot();
		ksockfs_boot();
		if (!blackhole_netdev)
			ASSERT_EQ(blackhole_netdev_init(), 0);
		ASSERT_EQ(net_sysctl_init(), 0);
		ASSERT_EQ(fib_notifier_init(), 0);
		ASSERT_EQ(inet6_init(), 0);
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		// The loopback device's IPv6 record with its statistics, as device set-up makes it.
		struct net_device *lo = init_net.loopback;
		ASSERT_TRUE(lo);
		auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
		idev->dev = lo;
		netdev_ref_hold(lo);
		refcount_set(&idev->refcnt, 1);
		INIT_LIST_HEAD(&idev->addr_list);
		INIT_LIST_HEAD(&idev->tempaddr_list);
		idev->stats.ipv6 = alloc_percpu(struct ipstats6_mib);
		idev->stats.icmpv6dev = kzalloc(sizeof(struct icmpv6_mib_device), GFP_KERNEL);
		idev->stats.icmpv6msgdev = kzalloc(sizeof(struct icmpv6msg_mib_device), GFP_KERNEL);
		ASSERT_TRUE(idev->stats.ipv6 && idev->stats.icmpv6dev && idev->stats.icmpv6msgdev);
		memset(idev->stats.ipv6, 0, sizeof(struct ipstats6_mib));
		rcu_assign_pointer(lo->ipv6_data, idev);
		lo_idev = idev;
		ASSERT_EQ(snmp6_register_dev(idev), 0);
		ASSERT_EQ(inet6_add_protocol(&proto_253, 253), 0);
	}

	std::string read(const std::string &path)
	{
		std::string text;
		struct task_struct *tk = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, path.c_str(), O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, 700, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
			}
			if (n < 0)
				text += "ERR " + std::to_string(n);
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(tk));
		ktest_task_put(tk);
		return text;
	}
	/* The write's result: the byte count or a negative error. */
	long write(const std::string &path, const std::string &text)
	{
		long ret = 0;
		struct task_struct *tk = ktest_task_create("writer", [&] {
			struct file *f = proc_test_open(mnt, path.c_str(), O_WRONLY);
			if (IS_ERR(f)) {
				ret = PTR_ERR(f);
				return;
			}
			allow_user_access();
			memcpy((void *)HOST_USER_START, text.data(), text.size());
			prevent_user_access();
			loff_t pos = 0;
			ret = (long)vfs_write(f, (const char __user *)HOST_USER_START, text.size(), &pos);
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(tk));
		ktest_task_put(tk);
		return ret;
	}
	std::string setting(const std::string &name)
	{
		std::string s = read("sys/net/ipv6/" + name);
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		return s;
	}

	/* A packet from ::1 to ::1 on loopback with next header nh and len payload bytes, through reception and delivery. */
	void receive(u8 nh, unsigned int len, unsigned int cut = 0)
	{
		struct net_device *lo = init_net.loopback;
		struct sk_buff *skb = alloc_skb(40 + len + 64, GFP_KERNEL);
		ASSERT_TRUE(skb);
		skb_reserve(skb, 32);
		u8 *h = (u8 *)skb_put(skb, 40 + len - cut);
		memset(h, 0, 40 + len - cut);
		h[0] = 0x60;
		h[4] = (u8)(len >> 8);
		h[5] = (u8)len;
		h[6] = nh;
		h[7] = 64;
		h[23] = 1;
		h[39] = 1;
		skb_reset_network_header(skb);
		skb->dev = lo;
		skb->pkt_type = PKT_TYPE_HOST;
		skb->protocol = htons(0x86DD);
		rcu_read_lock();
		skb = ip6_rcv_core(skb, lo, net);
		rcu_read_unlock();
		if (skb)
			ip6_input_finish(net, nullptr, skb);
	}
};

TEST_F(ip6_proc, snmp6_and_dev_snmp6_print_every_counter_by_name_in_their_order)
{
	// Three delivered, one cut short: counted on the namespace and on lo's record.
	for (int i = 0; i < 3; i++)
		receive(253, 8);
	receive(253, 8, 1);
	EXPECT_EQ(delivered_253, 3);
	// A received solicitation and a sent report, as the ICMPv6 code will count them.
	net->ipv6.mib6.icmp6msg.mibs[135] = 2;
	net->ipv6.mib6.icmp6msg.mibs[256 + 143] = 1;
	net->ipv6.mib6.icmp6msg.mibs[200] = 4;
	auto *dmsg = (struct icmpv6msg_mib_device *)lo_idev->stats.icmpv6msgdev;
	dmsg->mibs[135] = 2;

	std::map<std::string, unsigned long long> v = {
		{"Ip6InReceives", 4}, {"Ip6InDelivers", 3},	       {"Ip6InTruncatedPkts", 1},
		{"Ip6InOctets", 4 * 48 - 1}, {"Ip6InNoECTPkts", 4}, {"Icmp6InNeighborSolicits", 2},
		{"Icmp6OutMLDv2Reports", 1}, {"Icmp6InType135", 2}, {"Icmp6InType200", 4},
		{"Icmp6OutType143", 1},
	};
	EXPECT_EQ(read("net/snmp6"),
		  expected_text(v, {"Icmp6InType135", "Icmp6InType200", "Icmp6OutType143"}, true));

	v.erase("Icmp6OutMLDv2Reports");
	v.erase("Icmp6OutType143");
	v.erase("Icmp6InType200");
	char ifindex[64];
	snprintf(ifindex, sizeof(ifindex), "%-32s\t%u\n", "ifIndex", (unsigned int)init_net.loopback->ifindex);
	EXPECT_EQ(read("net/dev_snmp6/lo"), std::string(ifindex) + expected_text(v, {"Icmp6InType135"}, false));

	net->ipv6.mib6.icmp6msg.mibs[135] = net->ipv6.mib6.icmp6msg.mibs[256 + 143] = 0;
	net->ipv6.mib6.icmp6msg.mibs[200] = 0;
	dmsg->mibs[135] = 0;
}

TEST_F(ip6_proc, device_files_come_and_go_with_the_record)
{
	struct inet6_dev none = {};
	EXPECT_EQ(snmp6_register_dev(nullptr), -EINVAL);
	EXPECT_EQ(snmp6_register_dev(&none), -EINVAL) << "a record without a device";
	EXPECT_EQ(snmp6_unregister_dev(lo_idev), 0);
	EXPECT_EQ(read("net/dev_snmp6/lo"), "ERR -2");
	EXPECT_EQ(snmp6_unregister_dev(lo_idev), -EINVAL) << "no file left";
	EXPECT_EQ(snmp6_register_dev(lo_idev), 0);
	EXPECT_EQ(read("net/dev_snmp6/lo").substr(0, 7), "ifIndex");
}

TEST_F(ip6_proc, sockstat6_counts_the_sockets_of_each_transport)
{
	struct socket *s = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_INET6, SOCK_RAW, 58, &s, 1), 0);
	EXPECT_EQ(read("net/sockstat6"),
		  "TCP6: inuse 0\nUDP6: inuse 0\nUDPLITE6: inuse 0\nRAW6: inuse 1\nFRAG6: inuse 0 memory 0\n");
	// Each transport's line is its record's in-use count in the namespace.
	sock_prot_inuse_add(net, &tcpv6_prot, 1);
	sock_prot_inuse_add(net, &udp6_prot, 2);
	sock_prot_inuse_add(net, &udplite6_prot, 3);
	std::string text = read("net/sockstat6");
	sock_prot_inuse_add(net, &tcpv6_prot, -1);
	sock_prot_inuse_add(net, &udp6_prot, -2);
	sock_prot_inuse_add(net, &udplite6_prot, -3);
	EXPECT_EQ(text, "TCP6: inuse 1\nUDP6: inuse 2\nUDPLITE6: inuse 3\nRAW6: inuse 1\nFRAG6: inuse 0 memory 0\n");
	sock_release(s);
	rcu_test_end_grace_period();
	EXPECT_EQ(read("net/sockstat6").substr(0, 48),
		  std::string("TCP6: inuse 0\nUDP6: inuse 0\nUDPLITE6: inuse 0\nRAW6: inuse 0\n").substr(0, 48));
	EXPECT_NE(read("net/sockstat6").find("RAW6: inuse 0\n"), std::string::npos);
}

TEST_F(ip6_proc, settings_start_at_their_defaults)
{
	struct {
		const char *name, *value;
	} cases[] = {
		{"bindv6only", "0"},
		{"anycast_src_echo_reply", "0"},
		{"flowlabel_consistency", "1"},
		{"auto_flowlabels", "1"},
		{"fwmark_reflect", "0"},
		{"idgen_retries", "3"},
		{"idgen_delay", "1"},
		{"flowlabel_state_ranges", "0"},
		{"ip_nonlocal_bind", "0"},
		{"flowlabel_reflect", "0"},
		{"max_dst_opts_number", "8"},
		{"max_hbh_opts_number", "8"},
		{"max_dst_opts_length", "2147483647"},
		{"max_hbh_length", "2147483647"},
		{"fib_multipath_hash_policy", "0"},
		{"fib_multipath_hash_fields", "7"},
		{"seg6_flowlabel", "0"},
		{"fib_notify_on_flag_change", "0"},
		{"ioam6_id", "16777215"},
		{"ioam6_id_wide", "16777215\t4294967295"},
		{"mld_max_msf", "64"},
		{"mld_qrv", "2"},
		{"route/max_size", "2147483647"},
	};
	for (auto &c : cases)
		EXPECT_EQ(setting(c.name), c.value) << c.name;
	// The ICMPv6 directory: the limit shown in milliseconds, the mask as ranges.
	EXPECT_EQ(setting("icmp/ratelimit"), "1000");
	EXPECT_EQ(setting("icmp/ratemask"), "0-1,3-127");
	for (const char *name : {"echo_ignore_all", "echo_ignore_multicast", "echo_ignore_anycast",
				 "error_anycast_as_unicast"})
		EXPECT_EQ(setting(std::string("icmp/") + name), "0") << name;
	EXPECT_EQ(net->ipv6.sysctl.icmpv6_time, 100);
	EXPECT_EQ(net->ipv6.sysctl.icmpv6_ratemask[0], 0xfffffffbUL);
	EXPECT_EQ(net->ipv6.sysctl.icmpv6_ratemask[3], 0xffffffffUL);
	EXPECT_EQ(net->ipv6.sysctl.icmpv6_ratemask[4], 0UL);
	EXPECT_EQ(atomic_read(&net->ipv6.fib6_sernum) >= 1, true);
}

TEST_F(ip6_proc, a_new_namespace_gets_its_own_settings_counters_and_files)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	const struct net_ipv6_state::ipv6_ns_settings &s = other->ipv6.sysctl;
	EXPECT_EQ(s.auto_flowlabels, 1);
	EXPECT_EQ(s.idgen_delay, 100);
	EXPECT_EQ(s.max_hbh_opts_len, 2147483647);
	EXPECT_EQ(s.ioam6_id_wide, 0x00ffffffffffffffULL);
	EXPECT_EQ(atomic_read(&other->ipv6.fib6_sernum) >= 1, true);
	// Its net/ipv6 entries point at its own fields, its three directories and dev_snmp6 exist.
	ASSERT_TRUE(s.hdr && s.route_hdr && s.icmp_hdr);
	EXPECT_EQ(s.hdr->ctl_table_arg[0].data, &other->ipv6.sysctl.bindv6only);
	EXPECT_EQ(s.hdr->ctl_table_arg[19].data, &other->ipv6.sysctl.ioam6_id_wide);
	EXPECT_TRUE(other->ipv6.proc_dev_snmp6);
	EXPECT_EQ(other->ipv6.mib6.ip6.mibs[(int)ipv6_mib::InReceives], 0u);
	net_release(other);
}

TEST_F(ip6_proc, settings_refuse_values_out_of_range_and_keep_the_old_one)
{
	ASSERT_EQ(register_netevent_notifier(&netevent_nb), 0);
	netevents = 0;
	struct {
		const char *name, *text;
		long ret;
		const char *after;
		int events;
	} cases[] = {
		{"fib_multipath_hash_fields", "4096", -EINVAL, "7", 0},
		{"fib_multipath_hash_fields", "0", -EINVAL, "7", 0},
		{"fib_multipath_hash_fields", "4095", 4, "4095", 1},
		{"fib_multipath_hash_policy", "4", -EINVAL, "0", 0},
		{"fib_multipath_hash_policy", "2", 1, "2", 1},
		{"auto_flowlabels", "4", -EINVAL, "1", 0},
		{"flowlabel_reflect", "8", -EINVAL, "0", 0},
		{"ioam6_id", "16777216", -EINVAL, "16777215", 0},
		{"ioam6_id_wide", "16777216 5", -EINVAL, "16777215\t4294967295", 0},
		{"ioam6_id_wide", "1 2", 3, "1\t2", 0},
		{"mld_qrv", "0", -EINVAL, "2", 0},
		{"bindv6only", "1", 1, "1", 0},
	};
	for (auto &c : cases) {
		int before = netevents;
		EXPECT_EQ(write("sys/net/ipv6/" + std::string(c.name), c.text), c.ret) << c.name << " " << c.text;
		EXPECT_EQ(setting(c.name), c.after) << c.name << " " << c.text;
		EXPECT_EQ(netevents - before, c.events) << c.name << " " << c.text;
	}
	EXPECT_EQ(net->ipv6.sysctl.ioam6_id_wide, 0x100000002ULL);
	// New sockets take the namespace's bindv6only.
	struct socket *s = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_INET6, SOCK_RAW, 58, &s, 1), 0);
	EXPECT_EQ(s->sk->skc_ipv6only, 1);
	sock_release(s);
	rcu_test_end_grace_period();
	for (auto [name, text] : {std::pair{"fib_multipath_hash_fields", "7"}, {"fib_multipath_hash_policy", "0"},
				  {"bindv6only", "0"}, {"ioam6_id_wide", "16777215 4294967295"}})
		write("sys/net/ipv6/" + std::string(name), text);
	ASSERT_EQ(unregister_netevent_notifier(&netevent_nb), 0);
}

} // namespace
