// The AF_INET6 family: start-up registers it, socket creation searches the
// socket-type registry (order, protocol 0, wildcards, the two module
// requests), and the registry's refusals with their messages.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include "support/kmodule_requests.h"
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/if_inet6.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/udp.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/rcupdate.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <uapi/in6.h>
#include <zelvo/netdevice.h>
#include <zelvo/inet.h>

// The tests borrow the socket operations of entry 0 for registry entries of their own.
extern struct inet_protosw inetsw_array[];

namespace {

struct af_inet6 : ::testing::Test {
	// Sockets handed out by make(). Some tests call TearDown() themselves before unregistering
	// their protocol, and clearing the list makes the second, automatic call harmless.
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		static bool once;
		ktest_proc_boot();
		krtnl_boot();
		ksockfs_boot();
		// These start-up steps register global state, so they run once per process even if the
		// suite is set up again.
		if (!once) {
			once = true;
			// The statistics files and settings of start-up need /proc/net and net/ under /proc/sys.
			ASSERT_EQ(net_sysctl_init(), 0);
			ASSERT_EQ(fib_notifier_init(), 0);
			// The family's start-up registers policy rules and reassembly settings.
			ASSERT_EQ(fib_rules_init(), 0);
			ASSERT_EQ(net_sysctl_init(), 0);
			ASSERT_EQ(inet6_init(), 0);
		}
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		// Lets work deferred by the releases finish before the next test or an unregistration that
		// follows.
		rcu_test_end_grace_period();
	}
	/* A socket of the family (released by TearDown); null and the error on failure. */
	struct socket *make(int type, int protocol, int *err, bool kern = true)
	{
		struct socket *s = nullptr;
		// Callers inside the kernel (kern true) skip the capability check on raw sockets, so tests
		// of that check pass false.
		int rc = __sock_create(&init_net, AF_INET6, type, protocol, &s, kern);
		*err = rc;
		if (rc)
			return nullptr;
		socks.push_back(s);
		return s;
	}
	static struct proto fake(const char *name)
	{
		// The smallest record that socket creation and release can work with. It is returned by
		// value, and the caller's copy must stay alive for as long as it is registered. The name
		// has to fit the array with its terminating zero.
		struct proto p = {};
		memcpy(p.name, name, strlen(name) + 1);
		p.obj_size = sizeof(struct inet_sock);
		p.close = udp_lib_close;
		p.unhash = udp_lib_unhash;
		return p;
	}
};

TEST_F(af_inet6, start_up_registers_the_family_and_creation_checks_its_arguments)
{
	EXPECT_TRUE(sock_family_is_registered(AF_INET6));
	EXPECT_EQ(ipv6_mod_enabled(), 1);

	// A type without transports: an empty list, with both module names asked for.
	ktest_module_requests.clear();
	int err = 0;
	make(SOCK_SEQPACKET, 132, &err);
	EXPECT_EQ(err, -ESOCKTNOSUPPORT);
	// The narrower request, naming both protocol and type, comes first, and the one naming the
	// protocol alone is the fallback.
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{"net-pf-10-proto-132-type-5", "net-pf-10-proto-132"}));

	ktest_module_requests.clear();
	// Both numbers lie outside the protocol range and are turned away before the registry is
	// searched, so no module is requested.
	for (int protocol : {263, -1}) {
		make(SOCK_DGRAM, protocol, &err);
		EXPECT_EQ(err, -EINVAL) << protocol;
	}
	EXPECT_TRUE(ktest_module_requests.empty());
}

TEST_F(af_inet6, registry_order_protocol_zero_and_wildcards)
{
	// A type no transport uses, so the order is the test's own. The permanent entry outlives the test: its record must too.
	static struct proto wild = fake("WILD"), named = fake("NAMED"), perm = fake("PERM");
	for (struct proto *p : {&wild, &named, &perm})
		ASSERT_EQ(proto_register(p, 1), 0);
	const struct proto_ops *ops = inetsw_array[0].ops;
	// Protocol 0 makes this entry a wildcard, which takes requests for protocols that no entry
	// ahead of it names.
	struct inet_protosw e_wild = {{}, SOCK_SEQPACKET, 0, &wild, ops, 0};
	struct inet_protosw e_named = {{}, SOCK_SEQPACKET, 58, &named, ops, 0};
	static struct inet_protosw e_perm = {{}, SOCK_SEQPACKET, 7, &perm, ops, INET_PROTOSW_PERMANENT};
	ASSERT_EQ(inet6_register_protosw(&e_wild), 0);
	ASSERT_EQ(inet6_register_protosw(&e_named), 0);
	ASSERT_EQ(inet6_register_protosw(&e_perm), 0);

	// Expected order: the permanent entry, then the newer other ahead of the older one.
	struct {
		int protocol;
		struct proto *prot;
		int sk_protocol;
	} cases[] = {{7, &perm, 7}, {58, &named, 58}, {0, &perm, 7}, {99, &wild, 99}};
	// Registration ran wild, named, perm, but the list reads perm (7), named (58), wild (0).
	// Protocol 0 takes the first entry and adopts its 7. Protocol 99 matches neither 7 nor 58,
	// reaches the wildcard and keeps its own number.
	for (auto &c : cases) {
		int err = 1;
		struct socket *s = make(SOCK_SEQPACKET, c.protocol, &err);
		ASSERT_TRUE(s) << c.protocol << " " << err;
		EXPECT_EQ(s->sk->skc_prot, c.prot) << c.protocol;
		EXPECT_EQ(s->sk->sk_protocol, c.sk_protocol);
		EXPECT_EQ(s->sk->skc_family, AF_INET6);
	}

	KlogCapture log;
	// Both copies still hold the list links of e_named, which is harmless because registration
	// refuses them before linking.
	struct inet_protosw over = e_named;
	over.protocol = 7;
	EXPECT_EQ(inet6_register_protosw(&over), -1);
	struct inet_protosw bad = e_named;
	bad.type = 11;
	EXPECT_EQ(inet6_register_protosw(&bad), -EINVAL);
	// Unregistering returns nothing, so the refusal shows only in the log, and in the searches
	// further down that still find the entry.
	inet6_unregister_protosw(&e_perm);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"IPv6: Attempt to override permanent protocol 7",
							  "IPv6: Ignoring attempt to register invalid socket type 11",
							  "IPv6: Attempt to unregister permanent protocol 7"}));

	// The sockets go first because they refer to the protocol records. Then the entries leave the
	// list.
	TearDown();
	inet6_unregister_protosw(&e_wild);
	inet6_unregister_protosw(&e_named);
	// Only the permanent entry is left: protocol 0 finds it, another protocol finds nothing.
	int err = 0;
	ktest_module_requests.clear();
	// The list is not empty but nothing in it matches 99, so the error is about the protocol, not
	// the socket type as in the empty-list case. Both module requests are still made before giving
	// up.
	make(SOCK_SEQPACKET, 99, &err);
	EXPECT_EQ(err, -EPROTONOSUPPORT);
	EXPECT_EQ(ktest_module_requests.size(), 2u);
	// The search walks the list under RCU, so a grace period has to pass before the records and
	// the entries on this stack may go away.
	rcu_test_end_grace_period();
	proto_unregister(&wild);
	proto_unregister(&named);
}

TEST_F(af_inet6, raw_sockets_need_the_capability)
{
	struct proto raw = fake("RAWTEST");
	// A raw socket takes its protocol as its port at creation and is then hashed, so this record
	// needs a hash function. Returning 0 lets creation go on.
	raw.hash = [](struct sock *) { return 0; };
	ASSERT_EQ(proto_register(&raw, 1), 0);
	// As the newer entry, it goes ahead of the raw entry registered at start-up. The reuse flag is
	// what the skc_reuse check below sees on the socket.
	struct inet_protosw e_raw = {{}, SOCK_RAW, 0, &raw, inetsw_array[0].ops, INET_PROTOSW_REUSE};
	ASSERT_EQ(inet6_register_protosw(&e_raw), 0);
	int err = 0;
	{
		// The user has no capabilities, and only within this block. The creation after it runs
		// with the old credentials again and succeeds with kern still false.
		as_user nobody(1000, 1000, 0);
		make(SOCK_RAW, 58, &err, false);
		EXPECT_EQ(err, -EPERM);
	}
	struct socket *s = make(SOCK_RAW, IPPROTO_RAW, &err, false);
	ASSERT_TRUE(s) << err;
	EXPECT_EQ(s->sk->skc_num, IPPROTO_RAW);
	// Protocol IPPROTO_RAW means that the sender supplies the IP header, so the flag is set
	// without a socket option.
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_HDRINCL, s->sk));
	EXPECT_EQ(s->sk->skc_reuse, 1);
	TearDown();
	inet6_unregister_protosw(&e_raw);
	proto_unregister(&raw);
}

TEST_F(af_inet6, the_ipv6_part_starts_at_its_defaults_and_icmpv6_raw_sockets_checksum)
{
	// Bits 0 and 1 are both set, so a socket that copied the whole value would show 3 instead of
	// 1.
	init_net.ipv6.sysctl.flowlabel_reflect = 3;
	// ICMPv6 (58) has its checksum at byte 2 and the mobility header (135) at byte 4, and the
	// kernel fills in both. Protocols 255 and 17 get no checksum, and 255 alone includes the
	// header.
	struct {
		int protocol;
		u32 csum_on, csum_offset;
		bool hdrincl;
	} cases[] = {{58, 1, 2, false}, {135, 1, 4, false}, {255, 0, 0, true}, {17, 0, 0, false}};
	for (auto &c : cases) {
		int err = 0;
		struct socket *s = make(SOCK_RAW, c.protocol, &err);
		ASSERT_TRUE(s) << c.protocol << " " << err;
		EXPECT_STREQ(s->sk->skc_prot->name, "RAWv6");
		EXPECT_EQ(s->sk->sk_protocol, c.protocol);
		EXPECT_EQ(s->sk->skc_num, c.protocol) << "a raw socket's port is its protocol";
		auto *rp = (struct raw6_socket *)s->sk;
		EXPECT_EQ(rp->csum_on, c.csum_on) << c.protocol;
		EXPECT_EQ(rp->csum_offset, c.csum_offset) << c.protocol;
		EXPECT_EQ(inet_test_bit(INET_FLAGS_HDRINCL, s->sk), c.hdrincl);
		struct ipv6_pinfo *np = inet6_sk(s->sk);
		// The lookup finds the IPv6 part through an offset in the protocol record, and it has to
		// land on the member embedded in the raw socket.
		ASSERT_EQ(np, &rp->inet6);
		// Here -1 means that no hop limit was chosen, so the route or the system default applies.
		// Multicast starts at 1 and stays on the link.
		EXPECT_EQ(np->uc_hops, -1);
		EXPECT_EQ(np->mc_hops, 1);
		EXPECT_EQ(np->mc_loopback, 1);
		EXPECT_EQ(np->mc_all_groups, 1);
		EXPECT_EQ(np->pmtu_mode, 1);
		EXPECT_EQ(np->reflect_label, 1) << "bit 0 of flowlabel_reflect";
		EXPECT_EQ(np->rx_opts, 0);
		EXPECT_EQ(inet_sk(s->sk)->uc_ttl, -1);
		EXPECT_EQ(s->sk->skc_reuse, 1);
		// Unconnected and empty: a send needs an address, a read without waiting finds nothing.
		struct msghdr msg = {};
		EXPECT_EQ(s->ops->sendmsg(s, &msg, 0), -EDESTADDRREQ);
		EXPECT_EQ(s->ops->recvmsg(s, &msg, 0, MSG_DONTWAIT), -EAGAIN);
	}
	// The setting belongs to the shared namespace, so it is put back for later tests.
	init_net.ipv6.sysctl.flowlabel_reflect = 0;
	// Protocol 0 asks for an entry naming a protocol; the wildcard entry names none.
	int err = 0;
	EXPECT_FALSE(make(SOCK_RAW, 0, &err));
	EXPECT_EQ(err, -EPROTONOSUPPORT);
}

/* A datagram socket record with an IPv6 part, whose port taking the test steers. */
struct test6_sock {
	// Must be the first member, since the socket pointer is cast to and from the start of the
	// record.
	struct inet_sock inet;
	struct ipv6_pinfo inet6;
};
int test6_get_port(struct sock *sk, unsigned short snum)
{
	// Port 99 plays the port that is already in use, and a request for 0 is given 40000. Other
	// ports are granted as asked, without any table, so cases cannot collide with one another.
	if (snum == 99)
		return -EADDRINUSE;
	sk->skc_num = snum ? snum : 40000;
	return 0;
}

struct sockaddr_in6 sin6(const char *addr, u16 port, u32 scope = 0, u16 family = AF_INET6)
{
	struct sockaddr_in6 a = {};
	a.sin6_family = family;
	a.sin6_port = htons(port);
	// The first -1 says the text ends at its zero byte, the second that there is no delimiter. A
	// result of 1 means the address was parsed.
	EXPECT_EQ(in6_pton(addr, -1, a.sin6_addr.s6_addr, -1, nullptr), 1) << addr;
	a.sin6_scope_id = scope;
	return a;
}

TEST_F(af_inet6, bind_and_getname)
{
	static struct proto dgram = fake("BIND6");
	// Sockets are allocated with this size, so it has to cover the IPv6 part. The offset set below
	// tells the kernel where that part begins.
	dgram.obj_size = sizeof(struct test6_sock);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
	dgram.ipv6_pinfo_offset = offsetof(struct test6_sock, inet6);
#pragma GCC diagnostic pop
	dgram.get_port = test6_get_port;
	ASSERT_EQ(proto_register(&dgram, 1), 0);
	struct inet_protosw e_dgram = {{}, SOCK_DGRAM, 250, &dgram, &inet6_dgram_ops, 0};
	// Same protocol record and operations under another type, so the refusal of a group address in
	// the stream case comes from the socket type alone.
	struct inet_protosw e_stream = {{}, SOCK_STREAM, 250, &dgram, &inet6_dgram_ops, 0};
	ASSERT_EQ(inet6_register_protosw(&e_dgram), 0);
	ASSERT_EQ(inet6_register_protosw(&e_stream), 0);
	int lo = init_net.loopback->ifindex;
	// The value, in host order, expected in the IPv4 address words after a bind to a real IPv6
	// address. The any address and the mapped any address leave 0 there.
	const u32 marker = 0x7f000006;
	int prot_sock = init_net.ipv4.inet.sysctl_ip_prot_sock;
	// Fixes the limit so that port 80 counts as privileged whatever the setting was before. The
	// old value is restored at the end.
	init_net.ipv4.inet.sysctl_ip_prot_sock = 1024;

	struct {
		const char *what;
		int type;
		struct sockaddr_in6 addr;
		// A full address is 28 bytes. The first 24 stop short of the scope id, so that length is
		// accepted but the scope is not read: fe80::1 with scope 999 gives -ENODEV at 28 bytes and
		// -EINVAL at 24.
		int len;
		int err;
		// The set-up of a case: the IPv6-only flag before the bind, the nonlocal setting, and
		// whether the bind runs without capabilities. Refused cases leave the remaining fields at
		// zero, as they are not looked at.
		bool v6only_before, nonlocal, unprivileged;
		/* On success: the name, its scope id, the IPv4 word, the IPv6-only flag, src_addr set. */
		const char *name;
		u32 scope;
		u32 v4;
		bool v6only, src_set;
	} cases[] = {
		{"23 bytes", SOCK_DGRAM, sin6("::", 5000), 23, -EINVAL},
		{"IPv4 family", SOCK_DGRAM, sin6("::", 5000, 0, AF_INET), 28, -EAFNOSUPPORT},
		{"any, port 5000", SOCK_DGRAM, sin6("::", 5000), 28, 0, false, false, false, "::", 0, 0, false, false},
		{"any, 24 bytes, port 0", SOCK_DGRAM, sin6("::", 0), 24, 0, false, false, false, "::", 0, 0, false, false},
		{"mapped any", SOCK_DGRAM, sin6("::ffff:0.0.0.0", 7), 28, 0, false, false, false, "::ffff:0.0.0.0", 0, 0,
		 false, true},
		{"mapped on an IPv6-only socket", SOCK_DGRAM, sin6("::ffff:0.0.0.0", 7), 28, -EINVAL, true},
		{"link-local without scope", SOCK_DGRAM, sin6("fe80::1", 7), 28, -EINVAL},
		{"link-local, no such device", SOCK_DGRAM, sin6("fe80::1", 7, 999), 28, -ENODEV},
		{"link-local, scope id cut off", SOCK_DGRAM, sin6("fe80::1", 7, 999), 24, -EINVAL},
		{"not configured", SOCK_DGRAM, sin6("2001:db8::1", 7), 28, -EADDRNOTAVAIL},
		{"not configured, nonlocal allowed", SOCK_DGRAM, sin6("2001:db8::1", 7), 28, 0, false, true, false,
		 "2001:db8::1", 0, marker, true, true},
		{"link-local group on lo", SOCK_DGRAM, sin6("ff02::1", 7, (u32)lo), 28, 0, false, false, false, "ff02::1",
		 (u32)lo, marker, true, false},
		{"global group, not compared", SOCK_DGRAM, sin6("ff0e::1", 7), 28, 0, false, false, false, "ff0e::1", 0,
		 marker, true, false},
		{"group on a stream socket", SOCK_STREAM, sin6("ff0e::1", 7), 28, -EINVAL},
		{"privileged port", SOCK_DGRAM, sin6("::", 80), 28, -EACCES, false, false, true},
		{"port taken", SOCK_DGRAM, sin6("2001:db8::1", 99), 28, -EADDRINUSE, false, true},
	};
	for (auto &c : cases) {
		int err = 0;
		struct socket *s = make(c.type, 250, &err);
		ASSERT_TRUE(s) << c.what << " " << err;
		struct sock *sk = s->sk;
		sk->skc_ipv6only = c.v6only_before;
		init_net.ipv6.sysctl.ip_nonlocal_bind = c.nonlocal;
		if (c.unprivileged) {
			as_user nobody(1000, 1000, 0);
			err = s->ops->bind(s, (struct sockaddr *)&c.addr, c.len);
		} else {
			err = s->ops->bind(s, (struct sockaddr *)&c.addr, c.len);
		}
		// Reset straight after the bind, so that no later case inherits it.
		init_net.ipv6.sysctl.ip_nonlocal_bind = 0;
		EXPECT_EQ(err, c.err) << c.what;
		struct sockaddr_in6 name = {};
		EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&name, 0), 28) << c.what;
		if (err) {
			// Nothing of a refused bind stays behind.
			EXPECT_EQ(sk->skc_num, 0) << c.what;
			EXPECT_EQ(sk->skc_rcv_saddr, 0u) << c.what;
			EXPECT_TRUE(ipv6_addr_same(&sk->skc_v6_rcv_saddr, &in6addr_any)) << c.what;
			EXPECT_TRUE(ipv6_addr_same(&inet6_sk(sk)->src_addr, &in6addr_any)) << c.what;
			EXPECT_EQ(sk->skc_ipv6only, c.v6only_before) << c.what;
			continue;
		}
		// The port in this helper call is unused; the expected port is taken from the request
		// below, or is 40000 when the request said 0.
		struct sockaddr_in6 want = sin6(c.name, 0);
		EXPECT_EQ(name.sin6_family, AF_INET6);
		EXPECT_TRUE(ipv6_addr_same(&name.sin6_addr, &want.sin6_addr)) << c.what;
		EXPECT_EQ(ntohs(name.sin6_port), ntohs(c.addr.sin6_port) ? ntohs(c.addr.sin6_port) : 40000) << c.what;
		EXPECT_EQ(name.sin6_scope_id, c.scope) << c.what;
		EXPECT_EQ(ntohl(sk->skc_rcv_saddr), c.v4) << c.what;
		EXPECT_EQ(ntohl(inet_sk(sk)->inet_saddr), c.v4) << c.what;
		// Binding to an IPv6 address other than any or a mapped one turns the flag on, although it
		// was off before.
		EXPECT_EQ(sk->skc_ipv6only, c.v6only) << c.what;
		EXPECT_EQ(!ipv6_addr_same(&inet6_sk(sk)->src_addr, &in6addr_any), c.src_set) << c.what;
		// The port is now nonzero, which marks the socket as bound, so even the same address is
		// refused.
		EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&c.addr, c.len), -EINVAL) << c.what << ": a second bind";
	}

	// Peer names: none before a connection; a SYN-sent socket only for peer = 2.
	int err = 0;
	struct socket *s = make(SOCK_DGRAM, 250, &err);
	ASSERT_TRUE(s);
	struct sockaddr_in6 name = {};
	EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&name, 1), -ENOTCONN);
	// The connection is faked by writing the peer's port, address and state directly. During
	// SYN-sent, peer = 1 still reports no connection, while peer = 2 returns the address being
	// connected to.
	s->sk->skc_dport = htons(9);
	s->sk->skc_v6_daddr = sin6("2001:db8::9", 0).sin6_addr;
	s->sk->skc_state = SK_ST_SYN_SENT;
	EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&name, 1), -ENOTCONN);
	EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&name, 2), 28);
	EXPECT_EQ(ntohs(name.sin6_port), 9);
	EXPECT_TRUE(ipv6_addr_same(&name.sin6_addr, &s->sk->skc_v6_daddr));
	// Puts the socket back to unconnected before TearDown() releases it.
	s->sk->skc_state = SK_ST_CLOSE;
	s->sk->skc_dport = 0;

	init_net.ipv4.inet.sysctl_ip_prot_sock = prot_sock;
	TearDown();
	inet6_unregister_protosw(&e_dgram);
	inet6_unregister_protosw(&e_stream);
	// The entries are on this stack and refer to the protocol record, so readers must be done with
	// them before it is unregistered.
	rcu_test_end_grace_period();
	proto_unregister(&dgram);
}

/* ---- Control-group programs ---- */

// Address programs rewrite the port to 7300 when asked and answer ans; post-bind and put_port count.
u32 ans;
// Zero leaves the port as the caller gave it.
u16 rewrite_to;
int post_calls, put_calls;
u32 addr_prog6(const void *ctx, const struct bpf_insn *)
{
	// The program works on the address the kernel passes in, so a port written here is the one the
	// bind or the name lookup goes on with. Its signature has no room for test data, hence the
	// globals.
	auto *k = (struct bpf_sock_addr_kern *)ctx;
	if (rewrite_to)
		((struct sockaddr_in6 *)k->uaddr)->sin6_port = htons(rewrite_to);
	return ans;
}
u32 refuse_post_bind(const void *, const struct bpf_insn *)
{
	// Counts its runs and answers 0, which refuses the bind after the port has been taken.
	post_calls++;
	return 0;
}
void count_put_port(struct sock *sk)
{
	put_calls++;
	// Giving the port back has to clear the number, since a nonzero number marks the socket as
	// bound.
	sk->skc_num = 0;
}

TEST_F(af_inet6, group_programs_on_bind_and_names)
{
	static struct proto dgram = fake("CG6");
	dgram.obj_size = sizeof(struct test6_sock);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
	dgram.ipv6_pinfo_offset = offsetof(struct test6_sock, inet6);
#pragma GCC diagnostic pop
	dgram.get_port = test6_get_port;
	dgram.put_port = count_put_port;
	ASSERT_EQ(proto_register(&dgram, 1), 0);
	struct inet_protosw e_dgram = {{}, SOCK_DGRAM, 251, &dgram, &inet6_dgram_ops, 0};
	ASSERT_EQ(inet6_register_protosw(&e_dgram), 0);
	int prot_sock = init_net.ipv4.inet.sysctl_ip_prot_sock;
	init_net.ipv4.inet.sysctl_ip_prot_sock = 1024;
	int err = 0;

	// Bit 0 of the answer allows the bind, and bit 1 lifts the check for privileged ports. Port 80
	// therefore fails with answer 1 and binds with answer 3, and answer 0 refuses whatever the
	// port. In the first case 5000 is rewritten to 7300, and 7300 is what gets bound.
	struct {
		const char *what;
		u32 answer;
		u16 port, rewrite;
		int err;
		u16 bound;
	} cases[] = {
		{"rewritten port", 1, 5000, 7300, 0, 7300},
		{"refused", 0, 5001, 0, -EPERM, 0},
		{"privileged port without the flag", 1, 80, 0, -EACCES, 0},
		{"privileged port with the flag", 3, 80, 0, 0, 80},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct socket *s = make(SOCK_DGRAM, 251, &err);
		ASSERT_TRUE(s);
		ans = c.answer;
		rewrite_to = c.rewrite;
		struct sockaddr_in6 a = sin6("::", c.port);
		{
			// The programs are attached for this block only. Dropping the capabilities is what
			// makes port 80 depend on the program's answer.
			kcgroup_progs bind6(s->sk, cg_bind6, {addr_prog6});
			as_user nobody(1000, 1000, 0);
			EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&a, sizeof(a)), c.err);
		}
		EXPECT_EQ(s->sk->skc_num, c.bound);
	}

	// A refused post-bind gives the port back and leaves nothing bound.
	struct socket *s = make(SOCK_DGRAM, 251, &err);
	ASSERT_TRUE(s);
	struct sockaddr_in6 a = sin6("::", 5002);
	post_calls = put_calls = 0;
	{
		kcgroup_progs post(s->sk, cg_post_bind6, {refuse_post_bind});
		// Port 5002 is taken first, then the program refuses, so put_port must run once and the
		// number and address return to empty.
		EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&a, sizeof(a)), -EPERM);
		EXPECT_EQ(post_calls, 1);
		EXPECT_EQ(put_calls, 1);
		EXPECT_EQ(s->sk->skc_num, 0);
		EXPECT_TRUE(ipv6_addr_same(&s->sk->skc_v6_rcv_saddr, &in6addr_any));
		EXPECT_FALSE(s->sk->skc_ipv6only);
		// Port 99 already fails in get_port, so the post-bind program is not reached and there is
		// nothing to give back.
		a.sin6_port = htons(99);
		EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&a, sizeof(a)), -EADDRINUSE);
		EXPECT_EQ(put_calls, 1) << "no port taken, none given back";
		a.sin6_port = htons(5003);
		// This flag skips the programs, so the refusing one is not run and its count stays at 1.
		EXPECT_EQ(inet6_bind_address(s->sk, (struct sockaddr *)&a, sizeof(a), BIND_WITH_LOCK | BIND_FROM_BPF), 0)
			<< "binds made by programs are not asked again";
		EXPECT_EQ(post_calls, 1);
	}

	// Names: each side has its own programs, which may rewrite the address.
	ans = 1;
	// The answer allows the lookup and the rewrite puts 9 in the port, a value found nowhere else
	// here, so seeing 9 proves that the program ran.
	rewrite_to = 9;
	s->sk->skc_dport = htons(6000);
	s->sk->skc_state = SK_ST_ESTABLISHED;
	struct sockaddr_in6 name = {};
	{
		kcgroup_progs local(s->sk, cg_getsockname6, {addr_prog6});
		EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&name, 0), 28);
		EXPECT_EQ(ntohs(name.sin6_port), 9);
		// Only the program for the local name is attached, so the peer's port comes back unchanged
		// as 6000.
		EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&name, 1), 28);
		EXPECT_EQ(ntohs(name.sin6_port), 6000);
	}
	{
		kcgroup_progs peer(s->sk, cg_getpeername6, {addr_prog6});
		EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&name, 1), 28);
		EXPECT_EQ(ntohs(name.sin6_port), 9);
	}
	// Ends the faked connection, so the socket is released as an unconnected one.
	s->sk->skc_state = SK_ST_CLOSE;

	init_net.ipv4.inet.sysctl_ip_prot_sock = prot_sock;
	TearDown();
	inet6_unregister_protosw(&e_dgram);
	rcu_test_end_grace_period();
	proto_unregister(&dgram);
}

} // namespace
