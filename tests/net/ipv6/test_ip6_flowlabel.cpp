// Flow labels: reserving, sharing by mode, lifetimes and their limits,
// releasing and reaping, the table's room rules, labels with headers, the
// reflection switch, the query, and what send paths use (lookup, merge).
#include <algorithm>
#include <string>
#include <vector>

#include "ip6_dgram_env.h"
#include "support/kcred.h"
#include "support/klog.h"
#include "support/kproc_net.h"
#include <net/inet_sock.h>
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>

using namespace ip6t;

namespace {

constexpr u16 NEW = IPV6_FL_F_NEW, SOLE = IPV6_FL_F_SOLE;

struct flowlabel6 : dgram_env {
	std::vector<struct socket *> socks;
	struct vfsmount *mnt = nullptr;

	static void SetUpTestSuite()
	{
		dgram_env::SetUpTestSuite();
		proc_test_boot();
	}
	void SetUp() override
	{
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		dgram_env::SetUp();
		rtnl_unlock();
		// Labels lingering from earlier tests are reaped first: each test sees an empty table.
		ktest_tick(200 * HZ);
		ASSERT_EQ(table(), "");
		net->ipv6.sysctl.flowlabel_state_ranges = 0;
		net->ipv6.sysctl.flowlabel_consistency = 1;
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
		rtnl_lock();
		dgram_env::TearDown();
		proc_test_umount(mnt);
	}
	struct sock *make()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_INET6, SOCK_RAW, 253, &s, 1), 0);
		socks.push_back(s);
		return s->sk;
	}
	static struct ipv6_flowlabel_request req(u32 label, u8 action, u8 share, u16 flags, u16 linger = 6,
						 u16 expires = 6, const char *dst = "2001:db8:1::5")
	{
		struct ipv6_flowlabel_request r = {};
		r.dst = kfib6_addr(dst);
		r.label = htonl(label);
		r.action = action;
		r.share = share;
		r.flags = flags;
		r.linger = linger;
		r.expires = expires;
		return r;
	}
	static int mgr(struct sock *sk, struct ipv6_flowlabel_request *r, const std::string &anc = "")
	{
		std::string buf((const char *)r, sizeof(*r));
		buf += anc;
		int err = ipv6_setsockopt(sk, SOL_IPV6, IPV6_FLOWLABEL_REQUEST, ukptr_kernel(buf.data()),
					  (unsigned int)buf.size());
		memcpy(r, buf.data(), sizeof(*r));
		return err;
	}
	static int take(struct sock *sk, u32 label, u8 share = IPV6_FL_S_ALL, u16 flags = NEW, u16 linger = 6)
	{
		auto r = req(label, IPV6_FL_A_TAKE, share, flags, linger);
		return mgr(sk, &r);
	}
	static int put(struct sock *sk, u32 label)
	{
		auto r = req(label, IPV6_FL_A_DROP, 0, 0);
		return mgr(sk, &r);
	}
	// The query of option 32 for the label the socket sends with.
	static int query(struct sock *sk, struct ipv6_flowlabel_request *out, u16 flags = 0)
	{
		struct ipv6_flowlabel_request r = {};
		r.flags = flags;
		u8 *u = (u8 *)HOST_USER_START;
		int len = sizeof(r);
		memcpy(u, &len, 4);
		memcpy(u + 64, &r, sizeof(r));
		int err = ipv6_getsockopt(sk, SOL_IPV6, IPV6_FLOWLABEL_REQUEST, (char __user *)(u + 64), (int __user *)u);
		memcpy(out, u + 64, sizeof(*out));
		return err;
	}
	// The lines of /proc/net/ip6_flowlabel below its header.
	std::string table()
	{
		std::string t = kproc_net_read(mnt, "ip6_flowlabel");
		const std::string head = "Label S Owner  Users  Linger Expires  Dst                              Opt\n";
		EXPECT_EQ(t.compare(0, head.size(), head), 0) << t;
		return t.size() >= head.size() ? t.substr(head.size()) : t;
	}
	static int users(struct sock *sk, u32 label)
	{
		struct flow_label_entry *fl = __fl6_sock_lookup(sk, htonl(label));
		if (!fl)
			return -1;
		int n = atomic_read(&fl->users) - 1;
		fl6_sock_release(fl);
		return n;
	}
};

TEST_F(flowlabel6, a_zero_label_gets_a_random_one_written_back)
{
	struct sock *sk = make();
	std::vector<u32> seen;
	for (int i = 0; i < 3; i++) {
		auto r = req(0, IPV6_FL_A_TAKE, IPV6_FL_S_ALL, NEW);
		ASSERT_EQ(mgr(sk, &r), 0);
		u32 l = ntohl(r.label);
		EXPECT_NE(l, 0u);
		EXPECT_EQ(l & ~0xfffffu, 0u);
		EXPECT_EQ(users(sk, l), 1);
		seen.push_back(l);
	}
	EXPECT_TRUE(seen[0] != seen[1] || seen[1] != seen[2]);

	// The query reports the label the socket sends with.
	inet_sk(sk)->pinet6->flowinfo_out = htonl(seen[1]);
	struct ipv6_flowlabel_request q;
	ASSERT_EQ(query(sk, &q), 0);
	EXPECT_EQ(ntohl(q.label), seen[1]);
	EXPECT_EQ(q.share, IPV6_FL_S_ALL);
	EXPECT_EQ(q.linger, 6);
	struct in6_addr dst = kfib6_addr("2001:db8:1::5");
	EXPECT_TRUE(ipv6_addr_same(&q.dst, &dst));
	inet_sk(sk)->pinet6->flowinfo_out = htonl(0x54321);
	EXPECT_EQ(query(sk, &q), -ENOENT);
	inet_sk(sk)->pinet6->flowinfo_in = htonl(0x0ab77777);
	ASSERT_EQ(query(sk, &q, IPV6_FL_F_PEER), 0);
	EXPECT_EQ(q.label, htonl(0x77777));
}

TEST_F(flowlabel6, sharing_follows_the_mode)
{
	struct sock *first = make(), *second = make();
	ASSERT_EQ(take(first, 0x12345), 0);
	EXPECT_EQ(take(second, 0x12345, IPV6_FL_S_ALL, NEW | SOLE), -EEXIST) << "exclusivity asked";
	EXPECT_EQ(take(second, 0x12345, IPV6_FL_S_SOLE), -EPERM) << "another mode";
	EXPECT_EQ(users(first, 0x12345), 1);
	ASSERT_EQ(take(second, 0x12345), 0);
	EXPECT_EQ(users(first, 0x12345), 2);
	EXPECT_EQ(users(second, 0x12345), 2);
	EXPECT_EQ(take(first, 0x12345, IPV6_FL_S_ALL, NEW | SOLE), -EEXIST) << "already its own";

	// An exclusive label takes nobody else, in any mode.
	ASSERT_EQ(take(first, 0x2222, IPV6_FL_S_SOLE), 0);
	EXPECT_EQ(take(second, 0x2222, IPV6_FL_S_SOLE), -EPERM);
	EXPECT_TRUE(fl6_exclusive_in_use(net));
	// Process and user modes: the same caller joins.
	ASSERT_EQ(take(first, 0x3333, IPV6_FL_S_PROC), 0);
	EXPECT_EQ(take(second, 0x3333, IPV6_FL_S_PROC), 0);
	ASSERT_EQ(take(first, 0x4444, IPV6_FL_S_UID), 0);
	EXPECT_EQ(take(second, 0x4444, IPV6_FL_S_UID), 0);
	std::string t = table();
	EXPECT_NE(t.find("04444 3 0      2      6      "), std::string::npos) << t;

	// Without the create flag a missing label is not made.
	EXPECT_EQ(take(second, 0x5555, IPV6_FL_S_ALL, 0), -ENOENT);
}

TEST_F(flowlabel6, request_checks)
{
	struct sock *sk = make();
	struct {
		const char *what;
		struct ipv6_flowlabel_request r;
		int err;
	} cases[] = {
		{"bad action", req(0x10, 3, IPV6_FL_S_ALL, NEW), -EINVAL},
		{"label beyond 20 bits", req(0x100000, IPV6_FL_A_TAKE, IPV6_FL_S_ALL, NEW), -EINVAL},
		{"unknown mode", req(0x10, IPV6_FL_A_TAKE, 7, NEW), -EINVAL},
		{"unspecified destination", req(0x10, IPV6_FL_A_TAKE, IPV6_FL_S_ALL, NEW, 6, 6, "::"), -EINVAL},
		{"IPv4-mapped destination", req(0x10, IPV6_FL_A_TAKE, IPV6_FL_S_ALL, NEW, 6, 6, "::ffff:102:304"), -EINVAL},
		{"put of a label not held", req(0x10, IPV6_FL_A_DROP, 0, 0), -ESRCH},
		{"renew of a label not held", req(0x10, IPV6_FL_A_EXTEND, IPV6_FL_S_ALL, 0), -ESRCH},
		{"put of reflection on a datagram socket", req(0, IPV6_FL_A_DROP, 0, IPV6_FL_F_REFLECT), -ENOPROTOOPT},
	};
	for (auto &c : cases)
		EXPECT_EQ(mgr(sk, &c.r), c.err) << c.what;
	auto r = req(0x10, IPV6_FL_A_TAKE, IPV6_FL_S_ALL, NEW);
	EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_FLOWLABEL_REQUEST, ukptr_kernel(&r), 31), -EINVAL);
	EXPECT_EQ(table(), "") << "no failed request left a label";

	// The query takes only the get action.
	u8 *u = (u8 *)HOST_USER_START;
	int len = 32;
	memcpy(u, &len, 4);
	r.action = IPV6_FL_A_DROP;
	memcpy(u + 64, &r, sizeof(r));
	EXPECT_EQ(ipv6_getsockopt(sk, SOL_IPV6, IPV6_FLOWLABEL_REQUEST, (char __user *)(u + 64), (int __user *)u),
		  -EINVAL);

	// Labels of the stateless range only while the namespace keeps them apart.
	net->ipv6.sysctl.flowlabel_state_ranges = 1;
	EXPECT_EQ(take(sk, 0x80001), -ERANGE);
	net->ipv6.sysctl.flowlabel_state_ranges = 0;
	EXPECT_EQ(take(sk, 0x80001), 0);
}

TEST_F(flowlabel6, lifetimes_are_limited_and_only_grow)
{
	struct sock *sk = make();
	struct ipv6_flowlabel_request q;
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(take(sk, 0x777, IPV6_FL_S_ALL, NEW, 200), -EPERM) << "above 150 s needs the capability";
		ASSERT_EQ(take(sk, 0x777, IPV6_FL_S_ALL, NEW, 3), 0);
	}
	inet_sk(sk)->pinet6->flowinfo_out = htonl(0x777);
	ASSERT_EQ(query(sk, &q), 0);
	EXPECT_EQ(q.linger, 6) << "3 s raised to the minimum";

	auto r = req(0x777, IPV6_FL_A_EXTEND, IPV6_FL_S_ALL, 0, 40, 60);
	ASSERT_EQ(mgr(sk, &r), 0);
	ASSERT_EQ(query(sk, &q), 0);
	EXPECT_EQ(q.linger, 40);
	EXPECT_GE(q.expires, 59);
	r = req(0x777, IPV6_FL_A_EXTEND, IPV6_FL_S_ALL, 0, 10, 10);
	ASSERT_EQ(mgr(sk, &r), 0);
	ASSERT_EQ(query(sk, &q), 0);
	EXPECT_EQ(q.linger, 40) << "a renew never shortens";

	// Another socket renews it only with share 0 and the capability.
	struct sock *other = make();
	r = req(0x777, IPV6_FL_A_EXTEND, IPV6_FL_S_ALL, 0, 50, 50);
	EXPECT_EQ(mgr(other, &r), -ESRCH);
	r.share = IPV6_FL_S_NONE;
	EXPECT_EQ(mgr(other, &r), 0);
	ASSERT_EQ(query(sk, &q), 0);
	EXPECT_EQ(q.linger, 50);
}

TEST_F(flowlabel6, a_released_label_lingers_until_the_reaper_runs)
{
	struct sock *sk = make(), *other = make();
	ASSERT_EQ(take(sk, 0xabc), 0);
	EXPECT_EQ(put(other, 0xabc), -ESRCH) << "not its label";
	inet_sk(sk)->pinet6->flowinfo_out = htonl(0x20000abc);
	ASSERT_EQ(put(sk, 0xabc), 0);
	EXPECT_EQ(inet_sk(sk)->pinet6->flowinfo_out, htonl(0x20000000)) << "the label bits go, the class stays";
	EXPECT_EQ(put(sk, 0xabc), -ESRCH);
	std::string t = table();
	EXPECT_EQ(t.substr(0, 20), "00ABC 255 0      0  ") << t;
	ktest_tick(3 * HZ);
	EXPECT_NE(table(), "") << "still lingering";
	ktest_tick(4 * HZ);
	EXPECT_EQ(table(), "");

	// Closing a socket lets go of its labels the same way.
	ASSERT_EQ(take(other, 0xdef), 0);
	auto it = std::find(socks.begin(), socks.end(), other->sk_socket);
	sock_release(*it);
	socks.erase(it);
	rcu_test_end_grace_period();
	t = table();
	EXPECT_EQ(t.substr(0, 20), "00DEF 255 0      0  ") << t;
	ktest_tick(7 * HZ);
	EXPECT_EQ(table(), "");
}

TEST_F(flowlabel6, the_table_needs_the_capability_once_it_fills)
{
	struct sock *sk = make();
	as_user nobody(1000, 1000, 0);
	for (u32 l = 1; l <= 32; l++)
		ASSERT_EQ(take(sk, l), 0) << l;
	EXPECT_EQ(take(sk, 33), -ENOBUFS) << "a 33rd label of one socket";
	// Joining a label that exists needs no room.
	struct sock *other = make();
	EXPECT_EQ(take(other, 5), 0);
}

TEST_F(flowlabel6, labels_with_extension_headers)
{
	struct sock *sk = make();
	auto cmsg = [](int type, const std::string &hdr) {
		std::string m(12, '\0');
		put_unaligned_be32(12 + (u32)hdr.size(), m.data());
		put_unaligned_be32(SOL_IPV6, m.data() + 4);
		put_unaligned_be32((u32)type, m.data() + 8);
		return m + hdr;
	};
	std::string hbh = std::string("\0\0\1\4", 4) + std::string(4, '\0');
	auto r = req(0x999, IPV6_FL_A_TAKE, IPV6_FL_S_ALL, NEW);
	EXPECT_EQ(mgr(sk, &r, cmsg(IPV6_DSTOPTS, hbh)), -EINVAL) << "headers repeated in fragments";
	EXPECT_EQ(mgr(sk, &r, cmsg(IPV6_RTHDR, std::string(24, '\0'))), -EINVAL);
	ASSERT_EQ(mgr(sk, &r, cmsg(IPV6_HOPOPTS, hbh)), 0);
	std::string t = table();
	EXPECT_EQ(t.substr(t.size() - 5), "8   \n") << t;
	EXPECT_TRUE(fl6_exclusive_in_use(net)) << "labels with headers must be looked up";

	// What a send uses: the label's headers, merged with the send's trailing ones.
	struct flow_label_entry *fl = __fl6_sock_lookup(sk, htonl(0x999));
	ASSERT_TRUE(fl);
	ASSERT_TRUE(fl->options);
	struct ipv6_txoptions space = {}, own = {}, only_trailing = {};
	u8 d1[8] = {};
	EXPECT_EQ(fl6_merge_options(&space, fl, nullptr), fl->options);
	EXPECT_EQ(fl6_merge_options(&space, fl, &own), fl->options) << "no trailing part of its own";
	only_trailing.dst1opt = (struct ipv6_opt_hdr *)d1;
	only_trailing.opt_flen = 8;
	only_trailing.tot_len = 44;
	struct ipv6_txoptions *m = fl6_merge_options(&space, fl, &only_trailing);
	ASSERT_EQ(m, &space);
	EXPECT_EQ(m->hopopt, fl->options->hopopt);
	EXPECT_EQ(m->opt_nflen, 8);
	EXPECT_EQ(m->dst1opt, only_trailing.dst1opt);
	EXPECT_EQ(m->opt_flen, 8);
	EXPECT_EQ(fl6_merge_options(&space, nullptr, &only_trailing), &only_trailing) << "nothing to merge";
	fl6_sock_release(fl);
	EXPECT_EQ(__fl6_sock_lookup(sk, htonl(0x998)), nullptr);
}

TEST_F(flowlabel6, reflection_is_a_switch_of_stream_sockets)
{
	struct sock *sk = make();
	auto r = req(0, IPV6_FL_A_TAKE, 0, IPV6_FL_F_REFLECT);
	KlogCapture log;
	EXPECT_EQ(mgr(sk, &r), -EPERM);
	EXPECT_TRUE(log.contains("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable"))
		<< log.joined();
	net->ipv6.sysctl.flowlabel_consistency = 0;
	EXPECT_EQ(mgr(sk, &r), -ENOPROTOOPT);
	// A stream socket (as TCP is) may reflect, then stop, once.
	sk->sk_protocol = IPPROTO_TCP;
	ASSERT_EQ(mgr(sk, &r), 0);
	EXPECT_TRUE(inet_sk(sk)->pinet6->reflect_label);
	inet_sk(sk)->pinet6->flowinfo_out = htonl(0x4321);
	struct ipv6_flowlabel_request q;
	ASSERT_EQ(query(sk, &q), 0);
	EXPECT_EQ(q.label, htonl(0x4321));
	auto p = req(0, IPV6_FL_A_DROP, 0, IPV6_FL_F_REFLECT);
	EXPECT_EQ(mgr(sk, &p), 0);
	EXPECT_FALSE(inet_sk(sk)->pinet6->reflect_label);
	EXPECT_EQ(inet_sk(sk)->pinet6->flowinfo_out, 0u);
	EXPECT_EQ(mgr(sk, &p), -ESRCH);
	sk->sk_protocol = 253;
}

} // namespace
