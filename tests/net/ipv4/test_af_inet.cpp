// AF_INET sockets over a fixture device a (10.1.0.2/24, broadcast
// 10.1.0.255): the socket-type registry and creation, bind's checks,
// datagram connect and disconnect, names and shutdown, the UDP port
// tables and their lookup, and the IPv4 settings.
#include <string>
#include <vector>
#include <algorithm>

#include "support/kfib.h"
#include "support/kipv4.h"
#include "support/kcred.h"
#include "support/klog.h"
#include "support/ksockfamily.h"
#include "support/ktask.h"
#include "fs/proc/proc_env.h"
#include <zelvo/fs.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/ipv6_service.h>
#include <net/tcp.h>
#include <net/inet_hashtables.h>
#include <net/icmp.h>
#include <zelvo/jump_label.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <zelvo/init.h>
#include <zelvo/net.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>
#include <arch/uaccess.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/igmp.h>
#include <zelvo/rtnetlink.h>
#include "support/krtnl.h"
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>

// Drives IPv4 sockets inside the test process by calling their operation tables directly, then
// compares return codes and socket fields with fixed expectations. The suite setup registers the
// family once, and each test then gets its own address and routes on device a. Sockets made
// through make() are kept in a list that teardown releases, so a test that releases one early must
// take it off the list. A derived fixture adds a mounted /proc for the settings and statistics
// files. Settings sit in init_net, which outlives a test, so the tests that narrow the port range
// set 32768-60999 back at their end.
int sysctl_ipv4_init(void);
extern struct inet_protosw inetsw_array[];

namespace {

constexpr __be32 A_ADDR = kfib_addr(10, 1, 0, 2);
constexpr __be32 A_BCAST = kfib_addr(10, 1, 0, 255);
constexpr __be32 PEER = kfib_addr(10, 1, 0, 9);

// The address is already in network order while the port is in host order and converted here. The
// family can be overridden so that tests can hand over a mismatched or AF_UNSPEC address; the
// padding stays zero.
struct sockaddr_in sin(__be32 addr, u16 port, u16 family = AF_INET)
{
	struct sockaddr_in s = {};
	s.sin_family = family;
	s.sin_port = htons(port);
	s.sin_addr.s_addr = addr;
	return s;
}

// Puts sockets on top of the routing fixture. Tests run without the RTNL, while the base class's
// setup and teardown work with it held, so SetUp ends by dropping the lock and TearDown takes it
// again for the base.
struct af_inet : kfib_env {
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		ksockfs_boot();
		static bool once;
		// The derived inet_files suite inherits this function, so it runs once per suite in the
		// same process. The flag keeps the second run from registering the family again, while the
		// base setup above still runs each time.
		if (!once) {
			once = true;
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
			ASSERT_EQ(sysctl_ipv4_init(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		// Option values and file reads pass through the simulated user memory.
		host_user_reset();
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(a));
		ASSERT_TRUE(ifa);
		// Local and interface address are equal, as on an ordinary broadcast link; they would
		// differ on a point-to-point one.
		ifa->ifa_local = ifa->ifa_address = A_ADDR;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		ifa->ifa_broadcast = A_BCAST;
		// Five bytes are the four letters and the terminating zero.
		memcpy(ifa->ifa_label, "fiba", 5);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
		ASSERT_EQ(insert(local(A_ADDR, RTN_LOCAL, RT_SCOPE_HOST), local_tb), 0);
		ASSERT_EQ(insert(local(A_BCAST, RTN_BROADCAST, RT_SCOPE_LINK), local_tb), 0);
		// The lock is still held from the base setup. It has to be free when the test body starts,
		// because the multicast test takes it itself.
		rtnl_unlock();
	}
	void TearDown() override
	{
		// A failed ASSERT between rtnl_lock and rtnl_unlock returns from the test with the lock
		// held. It has to be given up before it is taken again below.
		krtnl_release_after_failure();
		for (auto *s : socks)
			sock_release(s);
		// Releasing sockets can leave frees waiting for RCU. Ending the grace period lets them run
		// before the base class removes the devices and tables they may refer to.
		rcu_test_end_grace_period();
		rtnl_lock();
		kfib_env::TearDown();
	}
	struct fib_config local(__be32 dst, u8 type, u8 scope)
	{
		struct fib_config cfg = kfib_route(dst, 32, RT_TABLE_LOCAL);
		cfg.fc_type = type;
		cfg.fc_scope = scope;
		cfg.fc_oif = ifa();
		cfg.fc_prefsrc = A_ADDR;
		return cfg;
	}
	// A kernel socket, released by TearDown; null with err set on failure.
	struct socket *make(int type = SOCK_DGRAM, int protocol = 0, int *err = nullptr, bool kern = true)
	{
		struct socket *s = nullptr;
		// With kern false the socket counts as a user's, which is what the capability, group and
		// creation-program tests need. The result code goes to err even when creation fails, so a
		// refusal can be checked without a socket.
		int rc = __sock_create(&init_net, AF_INET, type, protocol, &s, kern);
		if (err)
			*err = rc;
		if (rc)
			return nullptr;
		// From here the list owns the socket. A test that calls sock_release itself must also
		// remove the entry, or TearDown would release it a second time.
		socks.push_back(s);
		return s;
	}
	// The length can be given apart from the structure, so a test can claim 15 bytes although 16
	// are there. The port is in host order.
	int bind(struct socket *s, __be32 addr, u16 port, int len = sizeof(struct sockaddr_in), u16 family = AF_INET)
	{
		struct sockaddr_in a = sin(addr, port, family);
		return kernel_bind(s, (struct sockaddr *)&a, len);
	}
	int connect(struct socket *s, __be32 addr, u16 port, int len = sizeof(struct sockaddr_in),
		    u16 family = AF_INET)
	{
		struct sockaddr_in a = sin(addr, port, family);
		// Goes straight to the socket's operation with no flags, so connect's own checks see the
		// length and family exactly as the test gave them.
		return s->ops->connect(s, (struct sockaddr *)&a, len, 0);
	}
	struct sockaddr_in name(struct socket *s, int peer = 0, int *rc = nullptr)
	{
		struct sockaddr_in out;
		// The buffer starts with a non-zero pattern, so bytes that getname leaves unwritten show
		// up as 0xa5. The broadcast bind test relies on this to prove that the padding is cleared.
		memset(&out, 0xa5, sizeof(out));
		// On success the result is the address length, 16 unless a program shortens it, and
		// otherwise a negative error. With peer set to 1 the remote end is asked for.
		int r = s->ops->getname(s, (struct sockaddr *)&out, peer);
		if (rc)
			*rc = r;
		return out;
	}
	// Looks in the UDP table as if a datagram from saddr:sport had arrived on device a. The lookup
	// needs the RCU read lock but takes no reference, so the returned pointer is good for
	// comparison with sockets the test still holds.
	struct sock *lookup(__be32 saddr, u16 sport, __be32 daddr, u16 dport)
	{
		rcu_read_lock();
		struct sock *sk = __udp4_lib_lookup(&init_net, saddr, htons(sport), daddr, htons(dport), ifa(), 0,
						    init_net.ipv4.inet.udp_table, nullptr);
		rcu_read_unlock();
		return sk;
	}
	// Writes the range directly, past the checks that the settings file makes. This is how tests
	// get ranges of one or two ports; they have to restore the usual range afterwards.
	void set_range(int lo, int hi)
	{
		init_net.ipv4.inet.ip_local_ports_range[0] = lo;
		init_net.ipv4.inet.ip_local_ports_range[1] = hi;
	}
};

/* ---- Registry and creation ---- */

TEST_F(af_inet, creation_picks_the_registered_entry)
{
	struct socket *s = make();
	ASSERT_TRUE(s);
	struct sock *sk = s->sk;
	EXPECT_EQ(sk->skc_prot, &udp_prot);
	// Protocol 0 was asked for and 17 is stored: zero acts as a wildcard that the matching
	// SOCK_DGRAM entry fills in.
	EXPECT_EQ(sk->sk_protocol, IPPROTO_UDP);
	// UDP's destructor frees the queued datagrams, then runs the inet one.
	EXPECT_TRUE(sk->sk_destruct && sk->sk_destruct != inet_sock_destruct);
	// A unicast TTL of -1 means that none was set on the socket, so the default applies. Multicast
	// starts at 1, which keeps it on the local link.
	EXPECT_EQ(inet_sk(sk)->uc_ttl, -1);
	EXPECT_EQ(inet_sk(sk)->mc_ttl, 1);
	EXPECT_EQ(inet_sk(sk)->pmtudisc, 1);
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_MC_LOOP, sk) && inet_test_bit(INET_FLAGS_MC_ALL, sk));
	EXPECT_FALSE(inet_test_bit(INET_FLAGS_IS_ICSK, sk));
	EXPECT_EQ(s->state, SS_UNCONNECTED);

	// Two kinds of refusal are told apart: a protocol number outside the accepted range gives
	// EINVAL, while a number in range with no entry for the socket type, such as TCP on a datagram
	// socket, gives EPROTONOSUPPORT.
	struct {
		int type, protocol, err;
	} cases[] = {
		{SOCK_DGRAM, IPPROTO_UDP, 0},
		{SOCK_STREAM, 0, 0}, // TCP's entry
		{SOCK_RAW, 0, -EPROTONOSUPPORT}, // a raw socket names its protocol
		{SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT},
		{SOCK_DGRAM, 263, -EINVAL},
		{SOCK_DGRAM, -1, -EINVAL},
	};
	for (auto &c : cases) {
		// Starts at 1, which is neither success nor a negative error, so a result that was not
		// written cannot match a case.
		int err = 1;
		make(c.type, c.protocol, &err);
		EXPECT_EQ(err, c.err) << c.type << "/" << c.protocol;
	}
}

TEST_F(af_inet, registry_refuses_permanent_overrides_and_bad_types)
{
	// A minimal protocol for sockets that are created and released and nothing more. Its object
	// size is that of inet_sock, and close and unhash are borrowed from UDP because release goes
	// through them.
	struct proto fake = {};
	memcpy(fake.name, "FAKE", 5);
	fake.obj_size = sizeof(struct inet_sock);
	fake.close = udp_lib_close;
	fake.unhash = udp_lib_unhash;
	// Entry 0 of the built-in array is UDP's, as the log line for protocol 17 below confirms, so
	// its operations fit a datagram socket.
	struct inet_protosw over = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &fake,
				    .ops = inetsw_array[0].ops, .flags = 0};
	struct inet_protosw bad = over;
	bad.type = 11;
	struct inet_protosw ping = over;
	ping.protocol = IPPROTO_ICMP;

	// The capture has to exist before the three calls, as the log is where their refusals are
	// observed. The expected texts are in call order.
	KlogCapture log;
	inet_register_protosw(&over);
	inet_register_protosw(&bad);
	inet_unregister_protosw(&inetsw_array[0]);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"IPv4: Attempt to override permanent protocol 17",
							  "IPv4: Ignoring attempt to register invalid socket type 11",
							  "IPv4: Attempt to unregister permanent protocol 17"}));
	struct socket *s = make();
	ASSERT_TRUE(s);
	EXPECT_EQ(s->sk->skc_prot, &udp_prot) << "UDP stays";

	// A non-permanent entry serves its protocol until it is removed.
	ASSERT_EQ(proto_register(&fake, 1), 0);
	inet_register_protosw(&ping);
	s = make(SOCK_DGRAM, IPPROTO_ICMP);
	ASSERT_TRUE(s);
	// The new entry is found ahead of the existing ping entry for the same type and protocol,
	// which is why the ping entry answers again after removal.
	EXPECT_EQ(s->sk->skc_prot, &fake);
	// Released here rather than in TearDown, because fake lives on this stack frame and is
	// unregistered before the test returns. The entry just added by make is the last one in the
	// list.
	sock_release(s);
	socks.pop_back();
	inet_unregister_protosw(&ping);
	int err = 0;
	make(SOCK_DGRAM, IPPROTO_ICMP, &err);
	EXPECT_EQ(err, -EACCES) << "the ping entry again, whose group range admits nobody";
	// Lets deferred frees finish while fake still exists; after this nothing should need the
	// protocol that is unregistered next.
	rcu_test_end_grace_period();
	proto_unregister(&fake);
}

/* ---- Bind ---- */

TEST_F(af_inet, bind_checks)
{
	// An AF_UNSPEC family is accepted only together with the zero address, so the first two rows
	// differ in the address alone. A length of 15 is one byte short of sockaddr_in.
	struct {
		const char *what;
		__be32 addr;
		u16 port, family;
		int len, err;
	} cases[] = {
		{"AF_UNSPEC any", 0, 0, AF_UNSPEC, 16, 0},
		{"AF_UNSPEC other address", A_ADDR, 0, AF_UNSPEC, 16, -EAFNOSUPPORT},
		{"short address", A_ADDR, 0, AF_INET, 15, -EINVAL},
		{"foreign address", kfib_addr(192, 0, 2, 1), 0, AF_INET, 16, -EADDRNOTAVAIL},
		{"local address", A_ADDR, 7000, AF_INET, 16, 0},
	};
	for (auto &c : cases) {
		// A fresh socket for each row, since a socket that is already bound refuses another bind
		// with EINVAL, as the end of this test shows.
		struct socket *s = make();
		ASSERT_TRUE(s);
		EXPECT_EQ(bind(s, c.addr, c.port, c.len, c.family), c.err) << c.what;
	}

	// Foreign addresses are allowed by any one of three switches.
	for (int how = 0; how < 3; how++) {
		struct socket *s = make();
		if (how == 0)
			init_net.ipv4.inet.sysctl_ip_nonlocal_bind = 1;
		else
			inet_set_bit(how == 1 ? INET_FLAGS_FREEBIND : INET_FLAGS_TRANSPARENT, s->sk);
		EXPECT_EQ(bind(s, kfib_addr(192, 0, 2, 1), 0), 0) << how;
		// The setting covers the whole namespace. If it stayed on after the first round, the two
		// socket flags would pass without being tested.
		init_net.ipv4.inet.sysctl_ip_nonlocal_bind = 0;
	}

	struct socket *s = make();
	ASSERT_EQ(bind(s, A_ADDR, 7001), 0);
	EXPECT_EQ(bind(s, A_ADDR, 7002), -EINVAL) << "second bind";
	// Both locks are recorded because address and port were given by number. Disconnect later uses
	// them to decide what to keep.
	EXPECT_EQ(s->sk->sk_userlocks, SK_USERLOCK_BINDADDR | SK_USERLOCK_BINDPORT);
}

TEST_F(af_inet, bind_privileged_port_needs_the_capability)
{
	int err = 0;
	struct socket *s = nullptr;
	{
		// Runs as user 1000 with no capabilities until the block ends. Port 80 lies below the
		// limit of 1024 and is refused; 1024 is the first port that needs no capability. The
		// failed bind leaves the socket unbound, so the same one can be used again.
		as_user nobody(1000, 1000, 0);
		s = make(SOCK_DGRAM, 0, &err, false);
		ASSERT_TRUE(s);
		EXPECT_EQ(bind(s, 0, 80), -EACCES);
		EXPECT_EQ(bind(s, 0, 1024), 0);
	}
	struct socket *root = make();
	EXPECT_EQ(bind(root, 0, 80), 0);
}

TEST_F(af_inet, broadcast_bind_keeps_the_source_zero)
{
	struct socket *s = make();
	ASSERT_EQ(bind(s, A_BCAST, 7100), 0);
	// A broadcast address cannot be the source of a datagram, so the sending address stays zero
	// while the receiving address keeps 10.1.0.255. The name reported below is the receiving one.
	EXPECT_EQ(inet_sk(s->sk)->inet_saddr, 0u);
	int rc = 0;
	struct sockaddr_in n = name(s, 0, &rc);
	EXPECT_EQ(rc, 16);
	EXPECT_EQ(n.sin_addr.s_addr, A_BCAST);
	EXPECT_EQ(ntohs(n.sin_port), 7100);
	static const unsigned char zero[8] = {};
	EXPECT_EQ(memcmp(n.__pad, zero, 8), 0) << "trailing bytes cleared";
}

/* ---- Connect, names, shutdown ---- */

TEST_F(af_inet, datagram_connect_errors)
{
	// One socket serves the whole sequence because each failure leaves it unconnected. Sending to
	// a broadcast address needs the socket's permission flag, so the same connect goes from EACCES
	// to success once it is set.
	struct socket *s = make();
	EXPECT_EQ(connect(s, PEER, 6000, 15), -EINVAL);
	EXPECT_EQ(connect(s, PEER, 6000, 16, AF_INET6), -EAFNOSUPPORT);
	EXPECT_EQ(connect(s, A_BCAST, 6000), -EACCES);
	sock_set_flag(s->sk, SK_FLAG_BROADCAST);
	EXPECT_EQ(connect(s, A_BCAST, 6000), 0);
}

TEST_F(af_inet, connect_fixes_the_source_and_disconnect_releases_implicit_ports)
{
	struct socket *s = make();
	int rc = 0;
	name(s, 1, &rc);
	EXPECT_EQ(rc, -ENOTCONN);

	ASSERT_EQ(connect(s, PEER, 6000), 0);
	struct sockaddr_in local = name(s);
	EXPECT_EQ(local.sin_addr.s_addr, A_ADDR) << "the route's source";
	u16 port = ntohs(local.sin_port);
	// The socket was unbound, so connect first picks a port for it from the local range, whose
	// ends are both allowed.
	EXPECT_GE(port, 32768);
	EXPECT_LE(port, 60999);
	struct sockaddr_in peer = name(s, 1, &rc);
	EXPECT_EQ(rc, 16);
	EXPECT_EQ(peer.sin_addr.s_addr, PEER);
	EXPECT_EQ(ntohs(peer.sin_port), 6000);
	// The automatic bind filed the socket under the wildcard address, and connect then fixed
	// 10.1.0.2. Finding it under that address shows that it was moved to the matching secondary
	// slot.
	EXPECT_EQ(lookup(PEER, 6000, A_ADDR, port), s->sk) << "rehashed under the source";

	// An address of family AF_UNSPEC asks a datagram socket to disconnect; port and address are
	// ignored.
	struct sockaddr_in unspec = sin(0, 0, AF_UNSPEC);
	ASSERT_EQ(s->ops->connect(s, (struct sockaddr *)&unspec, sizeof(unspec), 0), 0);
	EXPECT_EQ(s->sk->skc_num, 0) << "an implicit port goes";
	EXPECT_EQ(lookup(PEER, 6000, A_ADDR, port), nullptr);

	struct socket *b = make();
	ASSERT_EQ(bind(b, 0, 7200), 0);
	ASSERT_EQ(connect(b, PEER, 6000), 0);
	ASSERT_EQ(b->ops->connect(b, (struct sockaddr *)&unspec, sizeof(unspec), 0), 0);
	EXPECT_EQ(b->sk->skc_num, 7200) << "a bound port stays";
	// Only the port had been bound by number here, so disconnect clears the address that connect
	// had filled in and keeps 7200. The lookup from source port 1 then succeeds, because the peer
	// no longer limits who may send.
	EXPECT_EQ(b->sk->skc_rcv_saddr, 0u);
	EXPECT_EQ(lookup(PEER, 1, A_ADDR, 7200), b->sk);
}

/* ---- Control-group programs ---- */

// What the address programs saw, and what they answer and rewrite.
struct addr_prog_state {
	int calls;
	// Bit 0 allows the operation. Bit 1 asks bind to skip the capability check for a privileged
	// port, but allows nothing without bit 0.
	u32 answer;
	// Zero leaves the port as the caller gave it; the same holds for new_len and the length.
	u16 new_port;
	u32 new_len;
	u32 seen_len;
};
// Shared by the tests that attach addr_prog. Those that depend on the answer or the counts set the
// whole record first, since values from an earlier test would otherwise remain.
addr_prog_state aps;

u32 addr_prog(const void *ctx, const struct bpf_insn *)
{
	auto *k = (struct bpf_sock_addr_kern *)ctx;
	aps.calls++;
	// Recorded before the length may be replaced below, so tests can see what the caller passed
	// and what the program returned separately.
	aps.seen_len = k->uaddrlen;
	if (aps.new_port)
		((struct sockaddr_in *)k->uaddr)->sin_port = htons(aps.new_port);
	if (aps.new_len)
		k->uaddrlen = aps.new_len;
	return aps.answer;
}

int sock_prog_calls;
// A result of 0 means refused, which the tests see as EPERM. The counter shows whether the program
// was asked at all.
u32 refuse_sock(const void *, const struct bpf_insn *)
{
	sock_prog_calls++;
	return 0;
}

TEST_F(af_inet, bind_programs_rewrite_refuse_and_vouch_for_the_port)
{
	// The last three rows bind port 80 without the capability. Answer 1 allows but does not vouch,
	// so the usual check gives EACCES; 3 sets both bits and binds; 2 vouches without allowing and
	// gives EPERM.
	struct {
		const char *what;
		bool unprivileged;
		u32 answer;
		u16 port, new_port;
		int err;
		u16 bound;
	} cases[] = {
		{"rewritten port", false, 1, 7000, 7300, 0, 7300},
		{"refused", false, 0, 7001, 0, -EPERM, 0},
		{"privileged port without the flag", true, 1, 80, 0, -EACCES, 0},
		{"privileged port with the flag", true, 3, 80, 0, 0, 80},
		{"the flag does not allow", true, 2, 80, 0, -EPERM, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		aps = {.calls = 0, .answer = c.answer, .new_port = c.new_port, .new_len = 0, .seen_len = 0};
		struct socket *s;
		{
			// All capability bits or none, for the length of this block. Socket creation and bind
			// both have to happen inside it, since the socket is made as this user.
			as_user nobody(1000, 1000, c.unprivileged ? 0 : ~0ULL);
			s = make(SOCK_DGRAM, 0, nullptr, false);
			ASSERT_TRUE(s);
			kcgroup_progs bind4(s->sk, cg_bind4, {addr_prog});
			EXPECT_EQ(bind(s, 0, c.port), c.err);
		}
		EXPECT_EQ(aps.calls, 1);
		EXPECT_EQ(aps.seen_len, 16u);
		// A refused bind must leave port 0, and a rewritten one must hold the program's port:
		// asked for 7000, bound to 7300.
		EXPECT_EQ(s->sk->skc_num, c.bound);
	}
	aps = {};
	kcgroup_progs bind6_only(make()->sk, cg_bind6, {addr_prog});
	EXPECT_EQ(bind(make(), 0, 7002), 0);
	EXPECT_EQ(aps.calls, 0) << "the other family's programs";
}

TEST_F(af_inet, post_bind_programs_undo_the_bind)
{
	struct socket *s = make();
	sock_prog_calls = 0;
	{
		// These programs run after the address and port have been taken, so a refusal has to undo
		// work already done. The three fields below must all return to zero.
		kcgroup_progs post(s->sk, cg_post_bind4, {refuse_sock});
		EXPECT_EQ(bind(s, A_ADDR, 7400), -EPERM);
		EXPECT_EQ(s->sk->skc_num, 0);
		EXPECT_EQ(s->sk->skc_rcv_saddr, 0u);
		EXPECT_EQ(inet_sk(s->sk)->inet_saddr, 0u);
		EXPECT_EQ(sock_prog_calls, 1);

		struct sockaddr_in a = sin(A_ADDR, 7401);
		struct socket *from_bpf = make();
		EXPECT_EQ(__inet_bind(from_bpf->sk, (struct sockaddr *)&a, sizeof(a), BIND_WITH_LOCK | BIND_FROM_BPF), 0)
			<< "binds made by programs are not asked again";
		// Port 0 together with the force flag leaves the port to be chosen later, so the address
		// alone is bound and the count stays at 1.
		a.sin_port = 0;
		struct socket *no_port = make();
		EXPECT_EQ(__inet_bind(no_port->sk, (struct sockaddr *)&a, sizeof(a),
				      BIND_WITH_LOCK | BIND_FORCE_ADDRESS_NO_PORT),
			  0)
			<< "no port taken, nothing to ask";
		EXPECT_EQ(sock_prog_calls, 1);
	}
	// The programs are detached when the block ends, so these binds show the state that the
	// refusal left behind and not a second refusal.
	EXPECT_EQ(bind(make(), A_ADDR, 7400), 0) << "the refused bind gave its port back";
	EXPECT_EQ(bind(s, A_ADDR, 7402), 0) << "and left the socket unbound";
}

TEST_F(af_inet, connect_and_name_programs_rewrite_addresses)
{
	struct socket *s = make();
	aps = {.calls = 0, .answer = 0, .new_port = 0, .new_len = 0, .seen_len = 0};
	{
		kcgroup_progs conn(s->sk, cg_connect4, {addr_prog});
		// The program answers 0, and the port is still 0 afterwards: the refusal comes before
		// connect would have bound the socket automatically.
		EXPECT_EQ(connect(s, PEER, 6000), -EPERM);
		EXPECT_EQ(s->sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(s->sk->skc_num, 0) << "refused before the automatic bind";
		aps.answer = 1;
		aps.new_port = 6001;
		EXPECT_EQ(connect(s, PEER, 6000), 0);
		// The caller asked for 6000, but the socket is connected to the port that the program
		// wrote into the address.
		EXPECT_EQ(ntohs(s->sk->skc_dport), 6001);
		EXPECT_EQ(connect(s, PEER, 6000, 15), -EINVAL) << "the length is checked first";
		EXPECT_EQ(aps.calls, 2);
	}

	// The program now also shortens the length, so getname returns 12 in place of 16 while
	// seen_len still records the original 16.
	aps = {.calls = 0, .answer = 1, .new_port = 9, .new_len = 12, .seen_len = 0};
	int rc = 0;
	kcgroup_progs local(s->sk, cg_getsockname4, {addr_prog});
	struct sockaddr_in n = name(s, 0, &rc);
	EXPECT_EQ(rc, 12);
	EXPECT_EQ(ntohs(n.sin_port), 9);
	EXPECT_EQ(aps.seen_len, 16u);
	n = name(s, 1, &rc);
	EXPECT_EQ(rc, 16) << "the peer's name has programs of its own";
	EXPECT_EQ(ntohs(n.sin_port), 6001);
	// Asking for the peer did not run the getsockname program, so the count stays at 1 until a
	// getpeername program is attached below.
	EXPECT_EQ(aps.calls, 1);
	kcgroup_progs peer(s->sk, cg_getpeername4, {addr_prog});
	n = name(s, 1, &rc);
	EXPECT_EQ(rc, 12);
	EXPECT_EQ(ntohs(n.sin_port), 9);
}

int pre_connect_calls;
int counting_pre_connect(struct sock *, struct sockaddr *, int)
{
	pre_connect_calls++;
	return 0;
}

TEST_F(af_inet, the_protocols_connect_check_is_asked_only_with_connect_programs)
{
	// The protocol record is shared by all UDP sockets, so the original hook is kept and put back
	// before the test goes on.
	auto saved = udp_prot.pre_connect;
	udp_prot.pre_connect = counting_pre_connect;
	pre_connect_calls = 0;
	struct socket *s = make();
	EXPECT_EQ(connect(s, PEER, 6000), 0);
	EXPECT_EQ(pre_connect_calls, 0);
	for (enum cgroup_bpf_attach_type at : {cg_connect4, cg_connect6}) {
		// The program is attached for its presence alone. The counting hook that replaced UDP's
		// own returns 0 without consulting any program, so what addr_prog would answer has no
		// effect.
		kcgroup_progs any(s->sk, at, {addr_prog});
		EXPECT_EQ(connect(s, PEER, 6000), 0);
	}
	EXPECT_EQ(pre_connect_calls, 2) << "either family's programs";
	udp_prot.pre_connect = saved;

	// Then the automatic bind, whose failure is reported.
	set_range(40000, 40000);
	struct socket *holder = make(), *late = make();
	ASSERT_EQ(bind(holder, 0, 0), 0);
	EXPECT_EQ(connect(late, PEER, 6000), -EAGAIN);
	set_range(32768, 60999);
}

TEST_F(af_inet, getsockopt_programs_see_the_protocols_options)
{
	struct socket *s = make();
	sock_prog_calls = 0;
	kcgroup_progs get(s->sk, cg_getsockopt, {refuse_sock});
	allow_user_access();
	// The length sits 64 bytes above the value, so both are in user memory without overlapping.
	// Four bytes is room enough for an int, so the refusal comes from the program.
	int room = 4;
	memcpy((char *)HOST_USER_START + 64, &room, sizeof(room));
	prevent_user_access();
	EXPECT_EQ(do_sock_getsockopt(s, SOL_UDP, UDP_CORK, USER_SOCKOPT((void __user *)HOST_USER_START),
				     USER_SOCKOPT((void __user *)((char *)HOST_USER_START + 64))),
		  -EPERM);
	EXPECT_EQ(sock_prog_calls, 1);
}

TEST_F(af_inet, create_and_release_programs_see_user_sockets_only)
{
	struct socket *user = make(SOCK_DGRAM, 0, nullptr, false);
	struct socket *kern = make();
	// From here the test owns both sockets and releases them itself below, where the order and the
	// count matter.
	socks.clear();
	sock_prog_calls = 0;
	{
		// Attached through one socket but effective for others made in the same group: the next
		// user socket is refused although it did not exist yet.
		kcgroup_progs create(user->sk, cg_sock_create, {refuse_sock});
		int err = 0;
		EXPECT_FALSE(make(SOCK_DGRAM, 0, &err, false));
		EXPECT_EQ(err, -EPERM);
		EXPECT_EQ(sock_prog_calls, 1);
		struct socket *k = make(SOCK_DGRAM, 0, &err, true);
		EXPECT_TRUE(k) << err;
		EXPECT_EQ(sock_prog_calls, 1);
	}
	kcgroup_progs rel(user->sk, cg_sock_release, {refuse_sock});
	sock_release(kern);
	EXPECT_EQ(sock_prog_calls, 1);
	sock_release(user);
	// Release has no way to fail, so the program is run and counted but its refusal is ignored.
	// The kernel socket before it was not counted.
	EXPECT_EQ(sock_prog_calls, 2) << "a refusal cannot keep it";
}

TEST_F(af_inet, abort_and_shutdown)
{
	struct socket *s = make();
	ASSERT_EQ(connect(s, PEER, 6000), 0);
	// Marked as dying by hand. The abort still returns 0 but has to leave error and state alone;
	// clearing the flag and aborting again shows the normal effect.
	sock_set_flag(s->sk, SK_FLAG_DEAD);
	EXPECT_EQ(udp_abort(s->sk, ECONNRESET), 0);
	EXPECT_EQ(s->sk->sk_err, 0) << "a dying socket is left alone";
	EXPECT_EQ(s->sk->skc_state, SK_ST_ESTABLISHED);
	sock_reset_flag(s->sk, SK_FLAG_DEAD);
	EXPECT_EQ(udp_abort(s->sk, ECONNRESET), 0);
	EXPECT_EQ(s->sk->sk_err, ECONNRESET);
	EXPECT_EQ(s->sk->skc_state, SK_ST_CLOSE);

	// Static because the callback is a plain function pointer, and a lambda that captured a local
	// could not be stored in it. It is reset so that a repeated run starts at zero.
	static int changes;
	changes = 0;
	struct socket *u = make();
	u->sk->sk_state_change = [](struct sock *) { changes++; };
	// The argument runs from 0 to 2 and is turned into bits by adding one: 2 becomes 3, both
	// directions, and 3 is out of range. An unconnected socket reports ENOTCONN, yet the shutdown
	// is recorded and waiters are woken.
	EXPECT_EQ(u->ops->shutdown(u, 2), -ENOTCONN);
	EXPECT_EQ(u->sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);
	EXPECT_EQ(changes, 1) << "pollers woken";
	EXPECT_EQ(u->ops->shutdown(u, 3), -EINVAL);
}

/* ---- Ports ---- */

TEST_F(af_inet, ephemeral_search_range_and_reserved_ports)
{
	// With a range of one port the result is known in advance, and a second socket finds the range
	// used up.
	set_range(40000, 40000);
	struct socket *a1 = make(), *a2 = make();
	ASSERT_EQ(bind(a1, 0, 0), 0);
	EXPECT_EQ(a1->sk->skc_num, 40000);
	EXPECT_EQ(bind(a2, 0, 0), -EADDRINUSE);

	set_range(40010, 40011);
	__set_bit(40010, init_net.ipv4.inet.sysctl_local_reserved_ports);
	// The search starts at a random place in the range, so a single round could reach 40011 by
	// luck. Each round releases its socket to free that port for the next.
	for (int i = 0; i < 4; i++) {
		struct socket *s = make();
		ASSERT_EQ(bind(s, 0, 0), 0);
		EXPECT_EQ(s->sk->skc_num, 40011) << "the reserved port is skipped";
		sock_release(s);
		socks.pop_back();
	}
	struct socket *explicit_ = make();
	EXPECT_EQ(bind(explicit_, 0, 40010), 0) << "but can be bound by number";
	__clear_bit(40010, init_net.ipv4.inet.sysctl_local_reserved_ports);
	set_range(32768, 60999);
}

TEST_F(af_inet, port_conflicts_and_reuse)
{
	struct socket *a1 = make(), *a2 = make(), *a3 = make();
	ASSERT_EQ(bind(a1, A_ADDR, 7300), 0);
	EXPECT_EQ(bind(a2, 0, 7300), -EADDRINUSE) << "the wildcard collides";
	// The device fields are set directly on both sockets. Binds on two different devices do not
	// collide; if either socket had no device, it would clash as the wildcard did above.
	a3->sk->skc_bound_dev_if = ifb();
	a1->sk->skc_bound_dev_if = ifa();
	EXPECT_EQ(bind(a3, A_ADDR, 7300), 0) << "another device";

	struct socket *r1 = make(), *r2 = make();
	// Sharing needs the flag on both sockets, the one already bound and the newcomer.
	r1->sk->skc_reuse = r2->sk->skc_reuse = 1;
	ASSERT_EQ(bind(r1, 0, 7301), 0);
	EXPECT_EQ(bind(r2, 0, 7301), 0) << "both reuse the address";

	// More than ten sockets on one primary slot: the secondary slot decides.
	std::vector<struct socket *> many;
	for (u16 i = 0; i < 12; i++) {
		struct socket *s = make();
		// Adding the table size to a port leads to the same primary slot. With 256 slots, for
		// example, 7400, 7656 and 7912 share one, so twelve sockets make the chain long enough for
		// the search to turn to the secondary table.
		ASSERT_EQ(bind(s, A_ADDR, (u16)(7400 + i * (init_net.ipv4.inet.udp_table->mask + 1))), 0);
	}
	// The address's own slot, then the wildcard slot of the port.
	struct socket *dup = make(), *wild = make(), *after = make();
	EXPECT_EQ(bind(dup, A_ADDR, 7400), -EADDRINUSE);
	// The next port of the series, on the same crowded slot but not bound yet.
	u16 free_port = (u16)(7400 + 12 * (init_net.ipv4.inet.udp_table->mask + 1));
	ASSERT_EQ(bind(wild, 0, free_port), 0);
	// The holder of this port is filed under the wildcard address, not under 10.1.0.2. Looking
	// only in the address's own secondary slot would miss the conflict.
	EXPECT_EQ(bind(after, A_ADDR, free_port), -EADDRINUSE);
}

TEST_F(af_inet, lookup_prefers_connected_and_exact_sockets)
{
	struct socket *wild = make(), *exact = make();
	ASSERT_EQ(bind(wild, 0, 7500), 0);
	ASSERT_EQ(bind(exact, A_ADDR, 7501), 0);
	struct socket *wild2 = make();
	ASSERT_EQ(bind(wild2, 0, 7501), -EADDRINUSE);
	// The same bind succeeds once both sockets allow reuse, which puts a wildcard and an exact
	// socket on port 7501 for the lookup to choose between.
	wild2->sk->skc_reuse = exact->sk->skc_reuse = 1;
	ASSERT_EQ(bind(wild2, 0, 7501), 0);
	EXPECT_EQ(lookup(PEER, 1, A_ADDR, 7501), exact->sk) << "exact address before the wildcard";
	EXPECT_EQ(lookup(PEER, 1, A_ADDR, 7500), wild->sk);
	EXPECT_EQ(lookup(PEER, 1, A_ADDR, 7502), nullptr);

	struct socket *conn = make();
	conn->sk->skc_reuse = wild->sk->skc_reuse = 1;
	ASSERT_EQ(bind(conn, 0, 7500), 0);
	ASSERT_EQ(connect(conn, PEER, 6000), 0);
	EXPECT_EQ(lookup(PEER, 6000, A_ADDR, 7500), conn->sk) << "the connected peer";
	// A connected socket accepts datagrams from its peer's address and port alone. Port 6001 rules
	// it out, so the wildcard socket on the same port gets the datagram.
	EXPECT_EQ(lookup(PEER, 6001, A_ADDR, 7500), wild->sk) << "another source port";
}

TEST_F(af_inet, uhash_entries_switch)
{
	// Finds the handler of the boot parameter by its text, since the test calls it directly
	// instead of booting with it.
	const struct setup_switch *sw = nullptr;
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, "uhash_entries="))
			sw = &setup_switch_table()[i];
	ASSERT_NE(sw, nullptr);
	unsigned long saved = uhash_entries;
	char hundred[] = "100", text[] = "abc", big[] = "0x1000";
	sw->setup_func(hundred);
	// 100 is below the smallest table and is raised to 256.
	EXPECT_EQ(uhash_entries, 256u);
	sw->setup_func(text);
	EXPECT_EQ(uhash_entries, 256u) << "text is ignored";
	sw->setup_func(big);
	struct udp_table t;
	udp_table_init(&t, "test");
	// 0x1000 is 4096 entries, so the mask is 4095 and the log is 12. The table is a private one
	// that reads uhash_entries at this moment, and its memory is freed here by hand.
	EXPECT_EQ(t.mask, 4095u);
	EXPECT_EQ(t.log, 12u);
	kvfree(t.hash);
	uhash_entries = saved;
}

TEST_F(af_inet, child_namespace_tables)
{
	// Lets this user namespace own enough network namespaces for the copies made below.
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	struct {
		// Zero entries means that the child shares the system-wide table. Other sizes are rounded
		// up to a power of two: 100 gives 128 slots and 200 gives 256.
		unsigned int entries, slots;
	} cases[] = {{0, 0}, {100, 128}, {200, 256}};
	for (auto &c : cases) {
		// The new namespace takes the value from its parent when it is created, so it has to be
		// set before the copy.
		init_net.ipv4.inet.sysctl_udp_child_hash_entries = c.entries;
		struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(net));
		if (!c.slots)
			EXPECT_EQ(net->ipv4.inet.udp_table, &udp_table);
		else
			EXPECT_EQ(net->ipv4.inet.udp_table->mask + 1, c.slots);
		int lo, hi;
		inet_get_local_port_range(net, &lo, &hi);
		EXPECT_EQ(lo, 32768);
		EXPECT_EQ(hi, 60999);
		EXPECT_EQ(net->ipv4.inet.sysctl_ip_prot_sock, 1024);
		net_release(net);
	}
	init_net.ipv4.inet.sysctl_udp_child_hash_entries = 0;
}

} // namespace

namespace {

TEST_F(af_inet, reuseport_shares_within_one_user)
{
	struct socket *r1 = make(), *r2 = make();
	r1->sk->skc_reuseport = r2->sk->skc_reuseport = 1;
	ASSERT_EQ(bind(r1, 0, 7600), 0);
	ASSERT_EQ(bind(r2, 0, 7600), 0);
	{
		// Another user sets the flag too and is still refused, so a port cannot be joined from a
		// different account.
		as_user other(2000, 2000, 0);
		int err = 0;
		struct socket *r3 = make(SOCK_DGRAM, 0, &err, false);
		ASSERT_TRUE(r3);
		r3->sk->skc_reuseport = 1;
		EXPECT_EQ(bind(r3, 0, 7600), -EADDRINUSE);
	}
	struct sock *got = lookup(PEER, 1, A_ADDR, 7600);
	// Which of the two gets a datagram depends on a hash of its addresses and ports, so either is
	// right.
	EXPECT_TRUE(got == r1->sk || got == r2->sk);
}

} // namespace

namespace {

// The settings and statistics files through a mounted /proc.
struct inet_files : af_inet {
	struct vfsmount *mnt = nullptr;

	void SetUp() override
	{
		af_inet::SetUp();
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		// Setup is undone in reverse: the mount goes first, while the sockets and devices that its
		// files report on still exist.
		proc_test_umount(mnt);
		ktest_vfs_settle();
		af_inet::TearDown();
	}
	// /proc/net is the reading task's: its files are read from a task.
	std::string read(const std::string &p)
	{
		// compare returns 0 on a match, so paths that do not start with "net/" take the direct
		// route. That includes the settings, which start with "sys/net/".
		if (p.compare(0, 4, "net/"))
			return proc_test_read(mnt, p.c_str());
		std::string text;
		// The task's function refers to locals of this call, so the task has to finish before the
		// method returns; that is what the run below ensures.
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, p.c_str(), O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			// Reads 1000 bytes at a time until the end or an error, so longer files are put
			// together from several reads. User memory may be touched only between the allow and
			// prevent calls.
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, 1000, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
			}
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	}
	// Returns the number of bytes taken or a negative error. The expectations below are therefore
	// text lengths: "32768 60999" gives 11.
	ssize_t write(const std::string &p, const std::string &v) { return proc_test_write(mnt, p.c_str(), v); }
	// Text after the last newline is dropped, so an unfinished line is not counted.
	static std::vector<std::string> lines(const std::string &text)
	{
		std::vector<std::string> out;
		size_t start = 0, nl;
		while ((nl = text.find('\n', start)) != std::string::npos) {
			out.push_back(text.substr(start, nl - start));
			start = nl + 1;
		}
		return out;
	}
	// Splits at each single space, so two spaces in a row give an empty word. Unlike lines(), the
	// rest after the last separator is kept, and an empty line gives one empty word.
	static std::vector<std::string> words(const std::string &line)
	{
		std::vector<std::string> out;
		size_t start = 0, sp;
		while ((sp = line.find(' ', start)) != std::string::npos) {
			out.push_back(line.substr(start, sp - start));
			start = sp + 1;
		}
		out.push_back(line.substr(start));
		return out;
	}
};

TEST_F(inet_files, port_range_and_privileged_ports)
{
	const std::string range = "sys/net/ipv4/ip_local_port_range";
	EXPECT_EQ(read(range), "32768\t60999\n");
	EXPECT_EQ(write(range, "1024 1023"), -EINVAL);
	EXPECT_EQ(write(range, "1000 2000"), -EINVAL) << "below ip_unprivileged_port_start";
	EXPECT_EQ(write(range, "0 2000"), -EINVAL);
	// The log is quiet for 32768-60999, where one end is even and the other odd. 61000 makes both
	// even and is reported; 61002 does so again, but the message appears once.
	KlogCapture log;
	EXPECT_EQ(write(range, "32768 60999"), 11);
	EXPECT_EQ(log.texts().size(), 0u);
	EXPECT_EQ(write(range, "32768 61000"), 11);
	EXPECT_EQ(write(range, "32768 61002"), 11);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"ip_local_port_range: prefer different parity for start/end values."}));
	EXPECT_EQ(read(range), "32768\t61002\n");
	EXPECT_EQ(write(range, "32768 60999"), 11);

	// The limit may not rise above the low end of the port range: 40000 would cover 32768, so it
	// is refused.
	EXPECT_EQ(write("sys/net/ipv4/ip_unprivileged_port_start", "40000"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/ip_unprivileged_port_start", "500"), 3);
	EXPECT_EQ(init_net.ipv4.inet.sysctl_ip_prot_sock, 500);
	EXPECT_EQ(write("sys/net/ipv4/ip_unprivileged_port_start", "1024"), 4);
}

TEST_F(inet_files, other_settings)
{
	EXPECT_EQ(read("sys/net/ipv4/ping_group_range"), "1\t0\n");
	// The write succeeds and reports its 6 bytes, but a low end above the high end is stored as
	// the empty range 1 to 0.
	EXPECT_EQ(write("sys/net/ipv4/ping_group_range", "100 50"), 6);
	EXPECT_EQ(read("sys/net/ipv4/ping_group_range"), "1\t0\n") << "a reversed range stores nobody";
	EXPECT_EQ(write("sys/net/ipv4/ping_group_range", "0 10"), 4);
	EXPECT_EQ(read("sys/net/ipv4/ping_group_range"), "0\t10\n");
	EXPECT_EQ(write("sys/net/ipv4/ping_group_range", "1 0"), 3);

	EXPECT_EQ(write("sys/net/ipv4/ip_default_ttl", "0"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/ip_default_ttl", "256"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/ip_default_ttl", "255"), 3);
	EXPECT_EQ(write("sys/net/ipv4/ip_default_ttl", "64"), 2);
	EXPECT_EQ(read("sys/net/ipv4/udp_hash_entries"), std::to_string(udp_table.mask + 1) + "\n");
	EXPECT_EQ(write("sys/net/ipv4/udp_child_hash_entries", "65537"), -EINVAL);
	EXPECT_EQ(read("sys/net/ipv4/fib_sync_mem"), "524288\n");
	// One below and one above the limits are refused, so the accepted values run from 65536 to
	// 67108864, both included.
	EXPECT_EQ(write("sys/net/ipv4/fib_sync_mem", "65535"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/fib_sync_mem", "67108865"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/fib_sync_mem", "65536"), 5);
	EXPECT_EQ(sysctl_fib_sync_mem, 65536u);
	EXPECT_EQ(write("sys/net/ipv4/fib_sync_mem", "524288"), 6);
	// ICMP's: flags of one bit, the per-destination cost in milliseconds, the global bucket at least 0.
	EXPECT_EQ(write("sys/net/ipv4/icmp_echo_ignore_all", "2"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/icmp_echo_ignore_all", "1"), 1);
	EXPECT_EQ(init_net.ipv4.inet.sysctl_icmp_echo_ignore_all, 1);
	EXPECT_EQ(write("sys/net/ipv4/icmp_echo_ignore_all", "0"), 1);
	int ratelimit = init_net.ipv4.inet.sysctl_icmp_ratelimit;
	EXPECT_EQ(write("sys/net/ipv4/icmp_ratelimit", "250"), 3);
	// The file speaks milliseconds and the field holds ticks. The saved value is in ticks as well,
	// which is why it is put back directly and not through the file.
	EXPECT_EQ(init_net.ipv4.inet.sysctl_icmp_ratelimit, 250 * HZ / 1000);
	EXPECT_EQ(read("sys/net/ipv4/icmp_ratelimit"), "250\n");
	init_net.ipv4.inet.sysctl_icmp_ratelimit = ratelimit;
	EXPECT_EQ(write("sys/net/ipv4/icmp_msgs_burst", "-1"), -EINVAL);
	EXPECT_EQ(read("sys/net/ipv4/icmp_msgs_per_sec"), "1000\n");

	// Another namespace has its own copy of the table, with its own values.
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	ASSERT_TRUE(other->ipv4.inet.ipv4_hdr);
	const struct ctl_table *t = other->ipv4.inet.ipv4_hdr->ctl_table_arg;
	EXPECT_NE(t, init_net.ipv4.inet.ipv4_hdr->ctl_table_arg);
	for (int i = 0; i < other->ipv4.inet.ipv4_hdr->ctl_table_size; i++) {
		if (!t[i].data) {
			// The system-wide lists: read-only outside the initial namespace.
			EXPECT_EQ(t[i].mode & 0222, 0) << t[i].procname;
			continue;
		}
		// A copied row must point into the new namespace's own record. A pointer that still led to
		// init_net, or to a global, would let one namespace change another's values.
		EXPECT_GE((char *)t[i].data, (char *)other) << t[i].procname;
		EXPECT_LT((char *)t[i].data, (char *)(other + 1)) << t[i].procname;
	}
	net_release(other);
}

// The per-namespace rows, in the order they are listed.
TEST_F(inet_files, namespace_table_rows_and_modes)
{
	// The names are compared as a list, so adding, removing or moving a row in the table has to be
	// matched here.
	static const char *const expected[] = {
		"tcp_max_tw_buckets", "icmp_echo_ignore_all", "icmp_echo_enable_probe", "icmp_echo_ignore_broadcasts",
		"icmp_ignore_bogus_error_responses", "icmp_errors_use_inbound_ifaddr", "icmp_ratelimit", "icmp_ratemask",
		"ping_group_range", "raw_l3mdev_accept", "tcp_ecn", "tcp_ecn_fallback", "ip_dynaddr", "ip_early_demux",
		"udp_early_demux", "tcp_early_demux", "nexthop_compat_mode", "ip_default_ttl", "ip_local_port_range",
		"ip_local_reserved_ports", "ip_no_pmtu_disc", "ip_forward_use_pmtu", "ip_forward_update_priority",
		"ip_nonlocal_bind", "ip_autobind_reuse", "fwmark_reflect", "tcp_fwmark_accept", "tcp_l3mdev_accept",
		"tcp_mtu_probing", "tcp_base_mss", "tcp_min_snd_mss", "tcp_mtu_probe_floor", "tcp_probe_threshold",
		"tcp_probe_interval", "igmp_link_local_mcast_reports", "igmp_max_memberships", "igmp_max_msf", "igmp_qrv",
		"tcp_congestion_control", "tcp_available_congestion_control", "tcp_allowed_congestion_control",
		"tcp_keepalive_time", "tcp_keepalive_probes", "tcp_keepalive_intvl", "tcp_syn_retries",
		"tcp_synack_retries", "tcp_syncookies", "tcp_migrate_req", "tcp_reordering", "tcp_retries1",
		"tcp_retries2", "tcp_orphan_retries", "tcp_fin_timeout", "tcp_notsent_lowat", "tcp_tw_reuse",
		"tcp_max_syn_backlog", "tcp_fastopen", "tcp_fastopen_key", "tcp_fastopen_blackhole_timeout_sec", "fib_multipath_use_neigh",
		"fib_multipath_hash_policy", "fib_multipath_hash_fields", "ip_unprivileged_port_start",
		"udp_l3mdev_accept", "tcp_sack", "tcp_window_scaling", "tcp_timestamps", "tcp_early_retrans",
		"tcp_recovery", "tcp_thin_linear_timeouts", "tcp_slow_start_after_idle", "tcp_retrans_collapse",
		"tcp_stdurg", "tcp_rfc1337", "tcp_abort_on_overflow", "tcp_fack", "tcp_max_reordering", "tcp_dsack",
		"tcp_app_win", "tcp_adv_win_scale", "tcp_frto", "tcp_no_metrics_save", "tcp_no_ssthresh_metrics_save",
		"tcp_moderate_rcvbuf", "tcp_tso_win_divisor", "tcp_workaround_signed_windows", "tcp_limit_output_bytes",
		"tcp_challenge_ack_limit", "tcp_min_tso_segs", "tcp_tso_rtt_log", "tcp_min_rtt_wlen", "tcp_autocorking",
		"tcp_invalid_ratelimit", "tcp_pacing_ss_ratio", "tcp_pacing_ca_ratio", "tcp_wmem", "tcp_rmem",
		"tcp_comp_sack_delay_ns", "tcp_comp_sack_slack_ns", "tcp_comp_sack_nr", "tcp_reflect_tos",
		"tcp_ehash_entries", "tcp_child_ehash_entries", "udp_hash_entries", "udp_child_hash_entries",
		"udp_rmem_min", "udp_wmem_min", "fib_notify_on_flag_change", "tcp_plb_enabled",
		"tcp_plb_idle_rehash_rounds", "tcp_plb_rehash_rounds", "tcp_plb_suspend_rto_sec", "tcp_plb_cong_thresh",
		"tcp_syn_linear_timeouts", "tcp_shrink_window",
	};
	const struct ctl_table_header *h = init_net.ipv4.inet.ipv4_hdr;
	ASSERT_TRUE(h);
	std::vector<std::string> names;
	for (int i = 0; i < h->ctl_table_size; i++) {
		const struct ctl_table &e = h->ctl_table_arg[i];
		names.push_back(e.procname);
		const std::string n = e.procname;
		// Three rows report facts that cannot be set and are read-only. The Fast Open key is a
		// secret and is readable by its owner alone; the remaining rows are 0644.
		unsigned int mode = n == "tcp_available_congestion_control" || n == "tcp_ehash_entries" ||
						    n == "udp_hash_entries"
					    ? 0444
				    : n == "tcp_fastopen_key" ? 0600
							      : 0644;
		EXPECT_EQ(e.mode, mode) << n;
	}
	EXPECT_EQ(names, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

// TCP's settings through the files: the bounds of each kind of row, the
// table sizes and the values that live outside the namespace.
TEST_F(inet_files, tcp_settings)
{
	struct bound_case {
		// Refused and accepted are texts as written to the file. Refused values lie just outside a
		// limit, and the two tcp_syn_retries rows together give its full range: 0 and 128 fail,
		// 127 and 1 pass.
		const char *name, *refused, *accepted;
	};
	static const bound_case cases[] = {
		{"tcp_ecn", "3", "2"},
		{"tcp_migrate_req", "2", "1"},
		{"tcp_sack", "256", "255"},
		{"tcp_syn_retries", "0", "127"},
		{"tcp_syn_retries", "128", "1"},
		{"tcp_early_retrans", "5", "4"},
		{"tcp_app_win", "32", "31"},
		{"tcp_min_tso_segs", "0", "255"},
		{"tcp_min_snd_mss", "47", "48"},
		{"tcp_mtu_probe_floor", "65536", "65535"},
		{"tcp_adv_win_scale", "-32", "-31"},
		{"tcp_pacing_ss_ratio", "1001", "1000"},
		{"tcp_plb_cong_thresh", "257", "256"},
		{"tcp_probe_interval", "42949673", "42949672"},
		{"tcp_child_ehash_entries", "16777217", "16777216"},
		{"tcp_wmem", "0 16384 65536", "1 16384 65536"},
		{"tcp_fastopen_blackhole_timeout_sec", "-1", "0"},
	};
	for (const bound_case &c : cases) {
		const std::string f = std::string("sys/net/ipv4/") + c.name;
		SCOPED_TRACE(f);
		const std::string before = read(f);
		ASSERT_NE(before.substr(0, 3), "ERR");
		EXPECT_EQ(write(f, c.refused), -EINVAL);
		EXPECT_EQ(read(f), before) << "a refused value changes nothing";
		EXPECT_EQ(write(f, c.accepted), (ssize_t)strlen(c.accepted));
		std::string shown = read(f);
		// Rows with several values are written with spaces and shown with tabs, so "1 16384 65536"
		// comes back tab-separated and has to be converted before comparing.
		for (char &ch : shown)
			if (ch == '\t')
				ch = ' ';
		EXPECT_EQ(shown, std::string(c.accepted) + "\n");
		// The saved text includes its newline, which the write counts as taken too.
		EXPECT_EQ(write(f, before), (ssize_t)before.size());
	}
	// Seconds and milliseconds over ticks.
	const int keepalive = init_net.ipv4.sysctl_tcp_keepalive_time;
	EXPECT_EQ(write("sys/net/ipv4/tcp_keepalive_time", "30"), 2);
	EXPECT_EQ(init_net.ipv4.sysctl_tcp_keepalive_time, 30 * HZ);
	init_net.ipv4.sysctl_tcp_keepalive_time = keepalive;
	EXPECT_EQ(write("sys/net/ipv4/tcp_invalid_ratelimit", "250"), 3);
	EXPECT_EQ(init_net.ipv4.sysctl_tcp_invalid_ratelimit, 250 * HZ / 1000);
	EXPECT_EQ(read("sys/net/ipv4/tcp_invalid_ratelimit"), "250\n");
	// A new black-hole timeout forgets the detections so far.
	atomic_set(&init_net.ipv4.tfo_active_disable_times, 3);
	EXPECT_EQ(write("sys/net/ipv4/tcp_fastopen_blackhole_timeout_sec", "0"), 1);
	EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 0);
	// Fast Open keys: zeros when none is set; words are key bytes read little-endian.
	EXPECT_EQ(read("sys/net/ipv4/tcp_fastopen_key"), "00000000-00000000-00000000-00000000\n");
	const std::string one = "01020304-05060708-090a0b0c-0d0e0f10";
	EXPECT_EQ(write("sys/net/ipv4/tcp_fastopen_key", one), (ssize_t)one.size());
	u64 keys[4] = {};
	ASSERT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, keys), 1);
	// The first word, 01020304, is stored lowest byte first, so byte 0 is 0x04. The fourth,
	// 0d0e0f10, fills bytes 12 to 15 and leaves 0x0d in the last.
	EXPECT_EQ(((const u8 *)keys)[0], 0x04);
	EXPECT_EQ(((const u8 *)keys)[15], 0x0d);
	EXPECT_EQ(read("sys/net/ipv4/tcp_fastopen_key"), one + "\n");
	// A second key follows a comma. Short groups are accepted and shown padded to eight digits, so
	// "a" reads back as 0000000a.
	const std::string two = one + ",a-b-c-d";
	EXPECT_EQ(write("sys/net/ipv4/tcp_fastopen_key", two), (ssize_t)two.size());
	EXPECT_EQ(read("sys/net/ipv4/tcp_fastopen_key"), one + ",0000000a-0000000b-0000000c-0000000d\n");
	EXPECT_EQ(write("sys/net/ipv4/tcp_fastopen_key", "1-2-3"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/tcp_fastopen_key", one + ",1-2"), -EINVAL);
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, keys), 2) << "a refused write changes nothing";
	// The keys belong to init_net and would still be set for later tests, so they are dropped and
	// the deferred free is completed.
	tcp_fo_net_keys_drop(&init_net);
	rcu_test_end_grace_period();
	// TIME_WAIT's limit is its row's, in the namespace record.
	const int tw = init_net.ipv4.tcp_death_row.sysctl_max_tw_buckets;
	EXPECT_EQ(write("sys/net/ipv4/tcp_max_tw_buckets", "77"), 2);
	EXPECT_EQ(init_net.ipv4.tcp_death_row.sysctl_max_tw_buckets, 77);
	init_net.ipv4.tcp_death_row.sysctl_max_tw_buckets = tw;
	// The established table's size, read-only.
	const struct inet_hashinfo *hinfo = init_net.ipv4.tcp_death_row.hashinfo;
	EXPECT_EQ(read("sys/net/ipv4/tcp_ehash_entries"),
		  std::to_string(hinfo ? (int)hinfo->ehash_mask + 1 : 0) + "\n");
	EXPECT_LT(write("sys/net/ipv4/tcp_ehash_entries", "8"), 0);
	// The global rows.
	EXPECT_EQ(read("sys/net/ipv4/tcp_max_orphans"), std::to_string(sysctl_tcp_max_orphans) + "\n");
	EXPECT_EQ(read("sys/net/ipv4/tcp_mem"), std::to_string(sysctl_tcp_mem[0]) + "\t" +
							 std::to_string(sysctl_tcp_mem[1]) + "\t" +
							 std::to_string(sysctl_tcp_mem[2]) + "\n");
}

TEST_F(inet_files, statistics_files)
{
	std::vector<std::string> snmp = lines(read("net/snmp"));
	// Each protocol takes two lines, names and then values, so five protocols make ten lines.
	ASSERT_EQ(snmp.size(), 10u) << "Ip, Icmp, Tcp, Udp, UdpLite pairs without IcmpMsg";
	EXPECT_EQ(snmp[0].substr(0, 51), "Ip: Forwarding DefaultTTL InReceives InHdrErrors In");
	EXPECT_EQ(words(snmp[0]).size(), 21u);
	// 2 says that forwarding is off, 64 is the default TTL, and 0 is the number of datagrams
	// received.
	EXPECT_EQ(snmp[1].substr(0, 10), "Ip: 2 64 0");
	EXPECT_EQ(words(snmp[1]).size(), 21u);
	EXPECT_EQ(words(snmp[2]).size(), 1u + 3 + 11 + 4 + 11);
	EXPECT_EQ(snmp[4], "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
			   "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors");
	EXPECT_EQ(snmp[5], "Tcp: 1 200 120000 -1 0 0 0 0 0 0 0 0 0 0 0");
	EXPECT_EQ(snmp[6], "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
			   "IgnoredMulti MemErrors");
	EXPECT_EQ(snmp[8].substr(0, 21), "UdpLite: InDatagrams ");

	// Sent and received message types appear in IcmpMsg pairs.
	init_net.ipv4.mib.icmpmsg[8] = 1;
	init_net.ipv4.mib.icmpmsg[256] = 1;
	snmp = lines(read("net/snmp"));
	ASSERT_EQ(snmp.size(), 12u);
	EXPECT_EQ(snmp[4], "IcmpMsg: InType8 OutType0");
	EXPECT_EQ(snmp[5], "IcmpMsg: 1 1");
	init_net.ipv4.mib.icmpmsg[8] = init_net.ipv4.mib.icmpmsg[256] = 0;

	std::vector<std::string> net = lines(read("net/netstat"));
	// MPTCP's two lines follow IP's.
	ASSERT_EQ(net.size(), 6u);
	EXPECT_EQ(words(net[4]).size(), 64u);
	EXPECT_EQ(net[4].substr(0, 24), "MPTcpExt: MPCapableSYNRX");
	EXPECT_EQ(words(net[5]).size(), 64u);
	std::vector<std::string> names = words(net[0]);
	ASSERT_EQ(names.size(), 127u);
	EXPECT_EQ(names[1], "SyncookiesSent");
	EXPECT_EQ(names[45], "TCPRcvCollapsed");
	EXPECT_EQ(names[46], "TCPBacklogCoalesce");
	EXPECT_EQ(names[47], "TCPDSACKOldSent");
	EXPECT_EQ(names[126], "TCPPLBRehash");
	EXPECT_EQ(words(net[1]).size(), 127u);
	EXPECT_EQ(words(net[2]).size(), 19u);
	EXPECT_EQ(words(net[2])[1], "InNoRoutes");

	struct socket *s = make();
	ASSERT_EQ(bind(s, 0, 7700), 0);
	std::vector<std::string> st = lines(read("net/sockstat"));
	ASSERT_EQ(st.size(), 6u);
	EXPECT_EQ(st[0].substr(0, 14), "sockets: used ");
	EXPECT_EQ(st[1], "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0");
	EXPECT_EQ(st[2], "UDP: inuse 1 mem 0");
	EXPECT_EQ(st[3], "UDPLITE: inuse 0");
	EXPECT_EQ(st[4], "RAW: inuse 0");
	EXPECT_EQ(st[5], "FRAG: inuse 0 memory 0");

	// TCP's line counts its listeners and the system's sockets, orphans and
	// TIME_WAIT entries; RAW its sockets.
	struct socket *l = make(SOCK_STREAM);
	ASSERT_TRUE(l);
	ASSERT_EQ(bind(l, A_ADDR, 7701), 0);
	ASSERT_EQ(l->ops->listen(l, 4), 0);
	ASSERT_TRUE(make(SOCK_RAW, IPPROTO_ICMP));
	// The two global counts are raised for one reading and lowered before anything is checked, so
	// a failed expectation cannot leave them changed.
	refcount_inc(&init_net.ipv4.tcp_death_row.tw_refcount);
	tcp_orphan_count_add(2);
	st = lines(read("net/sockstat"));
	tcp_orphan_count_add(-2);
	refcount_dec(&init_net.ipv4.tcp_death_row.tw_refcount);
	ASSERT_EQ(st.size(), 6u);
	EXPECT_EQ(st[1], "TCP: inuse 1 orphan 2 tw 1 alloc " + std::to_string(tcp_sockets_allocated) + " mem 0");
	EXPECT_GE(tcp_sockets_allocated, 1u);
	EXPECT_EQ(st[4], "RAW: inuse 1");
}

} // namespace

namespace {

// Option values and lengths live in the simulated user memory.
int setopt(struct socket *s, int level, int name, int val, unsigned int len = sizeof(int))
{
	allow_user_access();
	memcpy((void *)HOST_USER_START, &val, sizeof(val));
	prevent_user_access();
	return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, len);
}

int getopt(struct socket *s, int level, int name, int *val, int *len)
{
	allow_user_access();
	memcpy((char *)HOST_USER_START + 64, len, sizeof(*len));
	memset((void *)HOST_USER_START, 0, 8);
	prevent_user_access();
	int err = s->ops->getsockopt(s, level, name, (char __user *)HOST_USER_START,
				     (int __user *)((char *)HOST_USER_START + 64));
	allow_user_access();
	memcpy(len, (char *)HOST_USER_START + 64, sizeof(*len));
	*val = 0;
	// Copies at most the four bytes of an int. For a negative, zero or larger length the value
	// stays 0, as when a test passes -1 to provoke EINVAL.
	memcpy(val, (void *)HOST_USER_START, (size_t)(*len > 0 && *len <= 4 ? *len : 0));
	prevent_user_access();
	return err;
}

TEST_F(af_inet, udp_options)
{
	struct socket *s = make();
	struct udp_sock *up = udp_sk(s->sk);
	int val = 0, len = 4;

	struct {
		int name, value, err;
	} sets[] = {
		{UDP_SEGMENT, 65536, -EINVAL},	 {UDP_SEGMENT, -1, -EINVAL},	{UDP_SEGMENT, 500, 0},
		{UDP_ENCAP, 4, -ENOPROTOOPT},	 {UDPLITE_SEND_CSCOV, 20, -ENOPROTOOPT},
		{UDPLITE_RECV_CSCOV, 20, -ENOPROTOOPT}, {99, 1, -ENOPROTOOPT}, {UDP_CORK, 1, 0},
	};
	for (auto &c : sets)
		EXPECT_EQ(setopt(s, SOL_UDP, c.name, c.value), c.err) << c.name << "=" << c.value;
	EXPECT_EQ(setopt(s, SOL_UDP, UDP_CORK, 1, 3), -EINVAL) << "short value";
	EXPECT_EQ(up->gso_size, 500);
	EXPECT_EQ(getopt(s, SOL_UDP, UDP_SEGMENT, &val, &len), 0);
	EXPECT_EQ(val, 500);
	EXPECT_EQ(getopt(s, SOL_UDP, UDP_CORK, &val, &len), 0);
	EXPECT_EQ(val, 1);
	EXPECT_EQ(getopt(s, SOL_UDP, UDPLITE_SEND_CSCOV, &val, &len), 0);
	EXPECT_EQ(val, 0) << "UDP sockets keep no coverage";

	// Encapsulation: type 3 has no receive hook, ESP types have one; one count per socket.
	// IPv6 input's own switch is for IPv6 sockets: running IPv6 does not make it this one's.
	static int v6_enables;
	// A private copy of the IPv6 hooks with one of them counting. It lives on this stack frame, so
	// the original pointer has to be back before the test ends.
	struct ipv6_stub v6 = *ipv6_stub;
	v6.udpv6_encap_enable = [] { v6_enables++; };
	const struct ipv6_stub *saved = ipv6_stub;
	ipv6_stub = &v6;
	int keys = static_key_count(&udp_encap_needed_key);
	EXPECT_EQ(setopt(s, SOL_UDP, UDP_ENCAP, 3), 0);
	EXPECT_EQ(up->encap_type, 3);
	EXPECT_EQ(up->encap_rcv, nullptr);
	EXPECT_EQ(setopt(s, SOL_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP), 0);
	EXPECT_EQ(up->encap_rcv, xfrm4_udp_encap_rcv);
	EXPECT_EQ(setopt(s, SOL_UDP, UDP_GRO, 1), 0);
	// Encapsulation and GRO were both switched on, yet the key rose by one: a socket that has
	// already counted itself does not do so again.
	EXPECT_EQ(static_key_count(&udp_encap_needed_key), keys + 1);
	EXPECT_EQ(v6_enables, 0);
	ipv6_stub = saved;

	len = 1;
	EXPECT_EQ(getopt(s, SOL_UDP, UDP_GRO, &val, &len), 0);
	EXPECT_EQ(len, 1) << "one byte of the int";
	// A length of 1 returns the int's first byte in memory, which for the value 1 is 0 on a
	// big-endian machine and 1 on a little-endian one.
	EXPECT_EQ(val & 0xff, ZELVO_CPU_BIG_ENDIAN ? 0 : 1);
	len = -1;
	EXPECT_EQ(getopt(s, SOL_UDP, UDP_GRO, &val, &len), -EINVAL);

	// SOL_SOCKET passes through UDP, which follows the receive buffer.
	EXPECT_EQ(setopt(s, SOL_SOCKET, SO_RCVBUF, 8192), 0);
	EXPECT_EQ(up->forward_threshold, s->sk->sk_rcvbuf / 4);

	// Released early so that the count can be checked afterwards, and taken off the list to keep
	// TearDown from releasing it again.
	sock_release(s);
	socks.erase(std::find(socks.begin(), socks.end(), s));
	EXPECT_EQ(static_key_count(&udp_encap_needed_key), keys) << "the count goes with the socket";
}

TEST(udp_errors, unreachable_codes_convert)
{
	// The index is the code of an ICMP destination-unreachable message: 3 is port unreachable, 4
	// is fragmentation needed. The fatal flag tells whether the error is a hard one.
	EXPECT_EQ(icmp_err_convert[3].err, ECONNREFUSED);
	EXPECT_TRUE(icmp_err_convert[3].fatal);
	EXPECT_EQ(icmp_err_convert[4].err, EMSGSIZE);
	EXPECT_FALSE(icmp_err_convert[4].fatal);
	EXPECT_EQ(icmp_err_convert[8].err, ENONET);
	EXPECT_EQ(icmp_err_convert[15].err, EHOSTUNREACH);
}

TEST_F(inet_files, proc_net_udp)
{
	struct socket *s = make();
	ASSERT_EQ(bind(s, A_ADDR, 53), 0);
	std::vector<std::string> l = lines(read("net/udp"));
	ASSERT_EQ(l.size(), 2u);
	std::string header = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			     "inode ref pointer drops";
	// Lines are padded with spaces to 127 characters, so with the newline each record has 128
	// bytes and the file's size is a multiple of that.
	EXPECT_EQ(l[0], header + std::string(127 - header.size(), ' '));
	EXPECT_EQ(l[1].size(), 127u);
	// The address as stored, printed as a number: 0A010002 on this big-endian system.
	std::string want;
	// Takes the address four bits at a time from the top, which gives eight upper-case digits with
	// leading zeros. Port 53 follows as 0035, then the empty peer and state 07, closed.
	for (int shift = 28; shift >= 0; shift -= 4)
		want += "0123456789ABCDEF"[((u32)A_ADDR >> shift) & 15];
	want += ":0035 00000000:0000 07";
	EXPECT_EQ(l[1].substr(l[1].find(':') + 2, want.size()), want) << l[1];
	EXPECT_EQ(read("net/udp").size(), 2u * 128);
}

} // namespace

namespace {

TEST_F(af_inet, udplite_sockets)
{
	// Has to be in place before the first UDP-Lite socket of the process, as the warning is
	// printed once.
	KlogCapture log;
	struct socket *a = make(SOCK_DGRAM, IPPROTO_UDPLITE), *b = make(SOCK_DGRAM, IPPROTO_UDPLITE);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->sk->skc_prot, &udplite_prot);
	int warnings = 0;
	for (auto &t : log.texts())
		warnings += t == "UDPLite: UDP-Lite is deprecated and scheduled to be removed in 2025, please contact "
				 "the netdev mailing list";
	EXPECT_EQ(warnings, 1) << "once, not per socket";

	// Its own table: a UDP socket takes the same port.
	struct socket *u = make();
	ASSERT_EQ(bind(a, 0, 7800), 0);
	EXPECT_EQ(bind(u, 0, 7800), 0);
	EXPECT_EQ(bind(b, 0, 7800), -EADDRINUSE);

	// Zero stands for the whole datagram and is kept. Other values below 8 are raised to 8, the
	// size of the header, and 70000 is cut to 65535, the most that a 16-bit length can hold.
	struct {
		int value, stored;
	} cov[] = {{0, 0}, {4, 8}, {-3, 8}, {8, 8}, {20, 20}, {70000, 65535}};
	for (auto &c : cov) {
		EXPECT_EQ(setopt(a, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.value), 0);
		EXPECT_EQ(setopt(a, SOL_UDPLITE, UDPLITE_RECV_CSCOV, c.value), 0);
		int val = -1, len = 4;
		EXPECT_EQ(getopt(a, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &val, &len), 0);
		EXPECT_EQ(val, c.stored) << c.value;
		EXPECT_EQ(udp_sk(a->sk)->pcrlen, c.stored);
	}
	EXPECT_TRUE(test_bit(UDP_FLAGS_UDPLITE_SEND_CC, &udp_sk(a->sk)->udp_flags));
	EXPECT_TRUE(test_bit(UDP_FLAGS_UDPLITE_RECV_CC, &udp_sk(a->sk)->udp_flags));
}

} // namespace

namespace {

// Early demultiplexing takes only the first socket of the exact slot, and only when it is connected to the
// packet's four-tuple.
TEST_F(af_inet, early_demux_takes_only_connected_sockets)
{
	struct socket *conn = make(), *open_ = make();
	ASSERT_EQ(bind(conn, A_ADDR, 7900), 0);
	ASSERT_EQ(connect(conn, PEER, 6000), 0);
	ASSERT_EQ(bind(open_, A_ADDR, 7901), 0);

	struct {
		u16 sport, dport;
		struct socket *want;
	} cases[] = {{6000, 7900, conn}, {6001, 7900, nullptr}, {6000, 7901, nullptr}};
	// The second case misses by the peer's port alone, and the third reaches a socket that is
	// bound but not connected. The function returns 0 in each case, so the result is read from
	// skb->sk.
	for (auto &c : cases) {
		struct sk_buff *skb = ktest_ipv4_packet(nullptr, 0, PEER, A_ADDR, nullptr);
		ASSERT_TRUE(skb);
		skb->dev = a;
		skb->pkt_type = PKT_TYPE_HOST;
		skb_set_transport_header(skb, 20);
		__be16 ports[2] = {htons(c.sport), htons(c.dport)};
		// Source and destination port are the first four bytes of the UDP header, directly after
		// the 20-byte IP header.
		memcpy(skb_transport_header(skb), ports, sizeof(ports));
		EXPECT_EQ(udp_v4_early_demux(skb), 0);
		EXPECT_EQ(skb->sk, c.want ? c.want->sk : nullptr) << c.sport << "->" << c.dport;
		kfree_skb(skb);
	}
}

} // namespace

namespace {

// Multicast early demultiplexing attaches the one socket that takes the
// group's datagram, and gives up when two would.
TEST_F(af_inet, early_demux_takes_a_lone_multicast_socket)
{
	constexpr __be32 group = kfib_addr(239, 1, 2, 3), other = kfib_addr(239, 1, 2, 4);
	struct socket *s1 = make(), *s2 = make();
	s1->sk->skc_reuse = 1;
	s2->sk->skc_reuse = 1;
	ASSERT_EQ(bind(s1, 0, 7950), 0);
	// Group, no local address, and the device's index, which selects the interface.
	struct ip_mreqn mr = {group, 0, a->ifindex};
	rtnl_lock();
	ASSERT_EQ(ip_mc_join_group(s1->sk, &mr), 0);
	rtnl_unlock();

	auto demux = [&](__be32 daddr) {
		struct sk_buff *skb = ktest_ipv4_packet(nullptr, 0, PEER, daddr, nullptr);
		skb->dev = a;
		skb->pkt_type = PKT_TYPE_MULTICAST;
		skb_set_transport_header(skb, 20);
		__be16 ports[2] = {htons(6000), htons(7950)};
		memcpy(skb_transport_header(skb), ports, sizeof(ports));
		rcu_read_lock();
		EXPECT_EQ(udp_v4_early_demux(skb), 0);
		rcu_read_unlock();
		// The pointer is read before the packet is freed and is only compared afterwards; the
		// test's own list keeps the socket alive.
		struct sock *sk = skb->sk;
		kfree_skb(skb);
		return sk;
	};
	EXPECT_EQ(demux(group), s1->sk);
	EXPECT_EQ(demux(other), nullptr) << "a group the device is not in";

	ASSERT_EQ(bind(s2, 0, 7950), 0);
	rtnl_lock();
	ASSERT_EQ(ip_mc_join_group(s2->sk, &mr), 0);
	rtnl_unlock();
	// Early demultiplexing can attach one socket to a packet, so with two members it leaves the
	// choice to the normal delivery, which can hand each a copy.
	EXPECT_EQ(demux(group), nullptr) << "two takers";
	// Both leave the group here, before TearDown removes the device that the memberships refer to.
	ip_mc_drop_socket(s1->sk);
	ip_mc_drop_socket(s2->sk);
}

} // namespace
