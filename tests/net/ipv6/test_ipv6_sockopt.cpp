// Socket options of the IPv6 level: the value and length rules of each
// option as one table, then the options whose effect reaches further
// (hop limits from the route, conversion to IPv4, traffic class on
// streams, sticky headers, router alerts, the IPv4 level, copy faults).
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "ip6_dgram_env.h"
#include "support/kcred.h"
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/inet_sock.h>
#include <net/udp.h>
#include <net/protocol.h>
#include <zelvo/net.h>
#include <zelvo/igmp.h>
#include <net/mld.h>
#include <zelvo/rcupdate.h>
#include <arch/uaccess.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>

using namespace ip6t;

namespace {

// A datagram and a stream transport of the test's own, laid out as UDP sockets are.
struct test6_sock {
	// The udp_sock has to come first, because udp_sk() and the borrowed udp_lib_* handlers treat a
	// pointer to the socket as a pointer to this member. The IPv6 part can sit anywhere behind it,
	// since its place is given by ipv6_pinfo_offset.
	struct udp_sock udp;
	struct ipv6_pinfo inet6;
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Built once at static initialization. The name copy takes 6 bytes, the five letters plus the
// terminating zero. Closing and unhashing are borrowed from UDP, so a socket of this transport is
// torn down the way a UDP one is.
struct proto test6_prot = [] {
	struct proto p = {};
	memcpy(p.name, "TEST6", 6);
	p.obj_size = sizeof(struct test6_sock);
	p.ipv6_pinfo_offset = offsetof(struct test6_sock, inet6);
	p.close = udp_lib_close;
	p.unhash = udp_lib_unhash;
	return p;
}();
#pragma GCC diagnostic pop

// Both numbers are set aside for experiments, so registering them does not collide with a real
// transport. They must differ for make() to pick the right entry.
constexpr int DGRAM_PROTO = 253, STREAM_PROTO = 254;

// What make() creates: RAW is a raw socket on protocol 253 and RAW255 one on IPPROTO_RAW, which
// the router-alert option insists on. DGRAM and STREAM use the test's own transport.
enum kind { RAW, RAW255, DGRAM, STREAM };

// User memory: the length word at 0, the value from 64.
constexpr unsigned long ULEN = 0, UVAL = 64;
// Gives a plain pointer, so a test can fill or inspect the bytes directly. The same address is
// cast to __user when it is handed to the option code.
u8 *umem(unsigned long off) { return (u8 *)(HOST_USER_START + off); }

// Fixture for calling the option entry points directly. Sockets come from make(), values go in
// through set() or setb() and come back through get() or geti(), and TearDown() closes what make()
// opened. Test bodies run without the routing-netlink lock, unlike those of the environment
// underneath.
struct sockopt6 : dgram_env {
	// Owns each socket made by make(). A test that releases one early must also erase it here, or
	// TearDown() releases it a second time.
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		dgram_env::SetUpTestSuite();
		// The registrations are never undone and outlive the suite, so a second run of the suite
		// setup in the same process must skip them.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(proto_register(&test6_prot, 1), 0);
			// Static because the protocol tables keep linking to these entries after the function
			// returns. Both entries share one transport and the datagram operations, so a STREAM
			// socket differs from a DGRAM one by its type and protocol number, not by how it
			// connects.
			static struct inet_protosw dgram = {{}, SOCK_DGRAM, DGRAM_PROTO, &test6_prot, &inet6_dgram_ops, 0};
			static struct inet_protosw stream = {{}, SOCK_STREAM, STREAM_PROTO, &test6_prot, &inet6_dgram_ops, 0};
			ASSERT_EQ(inet6_register_protosw(&dgram), 0);
			ASSERT_EQ(inet6_register_protosw(&stream), 0);
		}
	}
	void SetUp() override
	{
		dgram_env::SetUp();
		// Options take the routing-netlink lock themselves; the environment holds it for its bodies.
		rtnl_unlock();
		host_user_reset();
	}
	void TearDown() override
	{
		// The sockets go first, while the lock is still dropped and the environment's devices
		// still exist. The grace period then lets deferred frees run before the lock is taken
		// back, which the environment's own teardown expects to find held.
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
		// Brings back pages a test marked absent, so that a fault set up in one test cannot reach
		// the next.
		host_user_reset();
		rtnl_lock();
		dgram_env::TearDown();
	}
	// Returns the inner sock while the socket itself stays in socks for TearDown(). When creation
	// fails, the failure is recorded and null comes back. For example, RAW255 gives SOCK_RAW with
	// IPPROTO_RAW, and STREAM gives SOCK_STREAM with 254.
	struct sock *make(kind k)
	{
		struct socket *s = nullptr;
		int type = k == STREAM ? SOCK_STREAM : k == DGRAM ? SOCK_DGRAM : SOCK_RAW;
		int proto = k == RAW255 ? IPPROTO_RAW : k == STREAM ? STREAM_PROTO : DGRAM_PROTO;
		EXPECT_EQ(__sock_create(net, AF_INET6, type, proto, &s, 1), 0);
		if (!s)
			return nullptr;
		socks.push_back(s);
		// The datagram transport stands in for UDP where the option code asks which transport it is.
		if (k == DGRAM)
			s->sk->sk_protocol = IPPROTO_UDP;
		return s->sk;
	}
	// The length is merely what the option is told; the storage behind it is one 4-byte int. A
	// longer length therefore suits options that refuse it or read no more than four bytes.
	static int set(struct sock *sk, int opt, int val, unsigned int len = 4, int level = SOL_IPV6)
	{
		return ipv6_setsockopt(sk, level, opt, ukptr_kernel(&val), len);
	}
	// Several callers pass a length larger than their buffer on purpose. That works as long as the
	// option refuses the length before it copies anything.
	static int setb(struct sock *sk, int opt, const void *buf, unsigned int len)
	{
		return ipv6_setsockopt(sk, SOL_IPV6, opt, ukptr_kernel((void *)buf), len);
	}
	// A read through user memory: the error, and the bytes the length says were written.
	static int get(struct sock *sk, int opt, std::string *out, int len = 4, int level = SOL_IPV6,
		       const std::string &in = "")
	{
		// Clearing the page keeps bytes of an earlier read from passing as a result of this one.
		// It also wipes whatever a test had placed at UVAL, so request bytes an option has to read
		// must come in through the in argument.
		memset(umem(0), 0, 4096);
		memcpy(umem(ULEN), &len, 4);
		memcpy(umem(UVAL), in.data(), in.size());
		int err = ipv6_getsockopt(sk, level, opt, (char __user *)umem(UVAL), (int __user *)umem(ULEN));
		// The option code writes the resulting length back to the length word, so the size of the
		// output comes from there and not from the length asked for. A negative length yields an
		// empty string, and so does an error.
		int n;
		memcpy(&n, umem(ULEN), 4);
		if (out)
			*out = err ? "" : std::string((const char *)umem(UVAL), n < 0 ? 0 : (size_t)n);
		return err;
	}
	// Error and value share the return, so an expected negative number is an error code. A read of
	// the wrong size is reported, and the bytes that did arrive are copied over a zeroed int.
	static int geti(struct sock *sk, int opt, int level = SOL_IPV6)
	{
		std::string v;
		int err = get(sk, opt, &v, 4, level);
		if (err)
			return err;
		EXPECT_EQ(v.size(), 4u) << opt;
		int val = 0;
		memcpy(&val, v.data(), v.size() < 4 ? v.size() : 4);
		return val;
	}
	// Calls the datagram connect directly, so it also serves raw sockets. Afterwards the socket
	// has a route, which the hop-limit and MTU reads depend on.
	int connect_to(struct sock *sk, const char *addr)
	{
		struct sockaddr_in6 sin = {};
		sin.sin6_family = AF_INET6;
		sin.sin6_addr = kfib6_addr(addr);
		sin.sin6_port = htons(7);
		return ip6_datagram_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
	}
};

// Marks rows whose value is not read back. No row expects INT_MIN, so 0 and small numbers stay
// free as real expectations.
constexpr int NO_READ = INT_MIN;

TEST_F(sockopt6, values_and_lengths_of_integer_options)
{
	// Here err is what setting must return and read is what a later read must give, which may
	// differ from val. A multicast hop limit of -1 reads as 1, and a traffic class of -1 reads as
	// 0. Among the address preferences, 0x0800 leaves no bit of its own and reads as 0x0500, while
	// 0x0002 is kept and gains 0x0400.
	struct row {
		kind k;
		int opt, val;
		unsigned int len;
		int err, read;
	} rows[] = {
		{DGRAM, IPV6_UNICAST_HOPS, 7, 4, 0, 7},
		{DGRAM, IPV6_UNICAST_HOPS, 256, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_UNICAST_HOPS, -2, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_UNICAST_HOPS, 7, 3, -EINVAL, NO_READ},
		{DGRAM, IPV6_MULTICAST_HOPS, -1, 4, 0, 1},
		{DGRAM, IPV6_MULTICAST_HOPS, 256, 4, -EINVAL, NO_READ},
		{STREAM, IPV6_MULTICAST_HOPS, 5, 4, -ENOPROTOOPT, NO_READ},
		{STREAM, IPV6_MULTICAST_IF, 0, 4, -ENOPROTOOPT, NO_READ},
		{DGRAM, IPV6_MULTICAST_IF, 9999, 4, -ENODEV, NO_READ},
		{DGRAM, IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_MULTICAST_LOOP, 0, 4, 0, 0},
		{DGRAM, IPV6_ERROR_QUEUE_EXT, 2, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_ERROR_QUEUE_EXT, 1, 4, 0, 1},
		{DGRAM, IPV6_FRAG_MTU, 1, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_FRAG_MTU, 1279, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_FRAG_MTU, 0, 4, 0, NO_READ},
		{DGRAM, IPV6_FRAG_MTU, 1280, 4, 0, NO_READ},
		{DGRAM, IPV6_PMTU_MODE, 6, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_PMTU_MODE, 5, 4, 0, 5},
		{DGRAM, IPV6_MIN_HOP_COUNT, 256, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_MIN_HOP_COUNT, -1, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_MIN_HOP_COUNT, 9, 4, 0, 9},
		{DGRAM, IPV6_TCLASS, 256, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_TCLASS, -1, 4, 0, 0},
		{DGRAM, IPV6_TCLASS, 0x2f, 4, 0, 0x2f},
		{DGRAM, IPV6_UNICAST_OIF, 1, 8, -EINVAL, NO_READ},
		{DGRAM, IPV6_UNICAST_OIF, 9999, 4, -EADDRNOTAVAIL, NO_READ},
		{DGRAM, IPV6_UNICAST_OIF, 0, 4, 0, 0},
		// Source-address preferences: conflicting pairs, then a mark with no effect, then a choice.
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0003, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0101, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0404, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0808, 4, -EINVAL, NO_READ},
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0800, 4, 0, 0x0500},
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0005, 4, 0, 0x0005},
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0002, 4, 0, 0x0402},
		{DGRAM, IPV6_ADDR_PREFERENCES, 0x0500, 4, 0, 0x0500},
		// Flags: boolean form, and the three that take any length (a short one reads as 0).
		{DGRAM, IPV6_RECVPKTINFO, 5, 4, 0, 1},
		{DGRAM, IPV6_RECVTCLASS, 1, 2, -EINVAL, NO_READ},
		{DGRAM, IPV6_DONTFRAG, 1, 2, 0, 0},
		{DGRAM, IPV6_DONTFRAG, 1, 4, 0, 1},
		{DGRAM, IPV6_RECV_FRAG_SIZE, 1, 0, 0, 0},
		{DGRAM, IPV6_SEND_FLOWINFO, 1, 4, 0, 1},
		{DGRAM, IPV6_MCAST_ALL_GROUPS, 0, 4, 0, 0},
		{DGRAM, IPV6_ERROR_QUEUE, 1, 4, 0, 1},
		{DGRAM, IPV6_V6ONLY, 1, 4, 0, 1},
		// The router-alert chain is for raw protocol-255 sockets.
		{DGRAM, IPV6_RA_CONTROL, 0, 4, -ENOPROTOOPT, NO_READ},
		// Numbers the level does not handle.
		{DGRAM, 0, 1, 4, -ENOPROTOOPT, NO_READ},
		{DGRAM, 12, 1, 4, -ENOPROTOOPT, NO_READ},
		{DGRAM, IPV6_CMSG_HOPLIMIT, 1, 4, -ENOPROTOOPT, NO_READ},
		{DGRAM, 79, 1, 4, -ENOPROTOOPT, NO_READ},
		{DGRAM, IPV6_CONVERT_TO_V4, AF_INET6, 4, -EINVAL, NO_READ},
		{RAW, IPV6_CONVERT_TO_V4, AF_INET, 4, -ENOPROTOOPT, NO_READ},
		{DGRAM, IPV6_CONVERT_TO_V4, AF_INET, 4, -ENOTCONN, NO_READ},
	};
	// Each row gets a fresh socket, so no row depends on what an earlier one set and rows can be
	// added or moved freely.
	for (const auto &r : rows) {
		struct sock *sk = make(r.k);
		ASSERT_TRUE(sk);
		EXPECT_EQ(set(sk, r.opt, r.val, r.len), r.err) << "option " << r.opt << " value " << r.val;
		if (r.read != NO_READ)
			EXPECT_EQ(geti(sk, r.opt), r.read) << "option " << r.opt << " value " << r.val;
	}
	// Option 24 reads the route's MTU, not what was set; unconnected there is none.
	struct sock *sk = make(DGRAM);
	EXPECT_EQ(geti(sk, IPV6_FRAG_MTU), -ENOTCONN);
	// The length of 32 is enough for the whole MTU record, so the error comes from the missing
	// route and not from the length.
	EXPECT_EQ(get(sk, IPV6_PATHMTU, nullptr, 32), -ENOTCONN);
	// A missing buffer is the value 0, except where the option needs its argument.
	EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_UNICAST_HOPS, ukptr_kernel(nullptr), 4), 0);
	EXPECT_EQ(geti(sk, IPV6_UNICAST_HOPS), 0);
	// Twenty bytes is the right size for this record, which leaves the null buffer as the reason
	// for the refusal.
	EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_PKTINFO, ukptr_kernel(nullptr), 20), -EINVAL);
	// The length is unsigned: "negative" is huge and the read is clamped to 4.
	std::string v;
	// As an unsigned number, -1 is 0xffffffff. Clamping makes it 4, and 4 is also written back as
	// the length. The read below shows that a shorter length is honoured and cuts the value.
	EXPECT_EQ(get(sk, IPV6_UNICAST_HOPS, &v, -1), 0);
	EXPECT_EQ(v.size(), 4u);
	EXPECT_EQ(get(sk, IPV6_UNICAST_HOPS, &v, 2), 0);
	EXPECT_EQ(v.size(), 2u);
	EXPECT_EQ(get(sk, IPV6_RFC2292_PKTOPTIONS, nullptr, 64), -ENOPROTOOPT) << "packet options are for streams";
	EXPECT_EQ(get(sk, IPV6_JOIN_GROUP, nullptr), -ENOPROTOOPT);
	// The integer read that programs use: only options that have one.
	int val = -7;
	EXPECT_EQ(ipv6_getsockopt_int(sk, IPV6_UNICAST_HOPS, &val), 0);
	EXPECT_EQ(val, 0);
	for (int opt : {IPV6_JOIN_GROUP, 79, -1}) {
		// The marker is reset for each option, so finding -7 afterwards proves that a refused read
		// leaves the caller's variable untouched.
		val = -7;
		EXPECT_EQ(ipv6_getsockopt_int(sk, opt, &val), -ENOPROTOOPT) << opt;
		EXPECT_EQ(val, -7) << opt;
	}
}

TEST_F(sockopt6, hop_limits_fall_back_to_the_route_then_the_namespace)
{
	struct inet6_dev *idev = __in6_dev_get(a);
	ASSERT_TRUE(idev);
	idev->cnf.hop_limit = 33;
	int ns_hops = net->ipv6.devconf_all ? net->ipv6.devconf_all->hop_limit : IPV6_DEFAULT_HOPLIMIT;
	// If both limits were 33, the checks below could not tell the device's value from the
	// namespace's.
	ASSERT_NE(ns_hops, 33);

	struct sock *sk = make(RAW);
	// Setting -1 means no limit of the socket's own, so each read works the value out anew. That
	// is why the same socket reads the namespace's value first and 33 once it is connected.
	EXPECT_EQ(set(sk, IPV6_UNICAST_HOPS, -1), 0);
	EXPECT_EQ(set(sk, IPV6_MULTICAST_HOPS, 200), 0);
	EXPECT_EQ(geti(sk, IPV6_UNICAST_HOPS), ns_hops) << "unconnected: the namespace's hop_limit";
	ASSERT_EQ(connect_to(sk, "2001:db8:1::5"), 0);
	EXPECT_EQ(geti(sk, IPV6_UNICAST_HOPS), 33) << "connected: the route's";
	EXPECT_EQ(geti(sk, IPV6_MULTICAST_HOPS), 200);
	EXPECT_EQ(geti(sk, IPV6_FRAG_MTU), (int)a->mtu);
	std::string mi;
	// Asks for 40 bytes and gets the 32 of the record: 28 for the socket address and 4 for the
	// MTU. One byte less than the record is refused further down, not cut short as an integer read
	// would be.
	ASSERT_EQ(get(sk, IPV6_PATHMTU, &mi, 40), 0);
	ASSERT_EQ(mi.size(), 32u);
	struct ip6_mtuinfo info;
	memcpy(&info, mi.data(), 32);
	EXPECT_EQ(info.ip6m_mtu, a->mtu);
	EXPECT_EQ(info.ip6m_addr.sin6_family, 0) << "only the MTU is filled";
	EXPECT_EQ(get(sk, IPV6_PATHMTU, nullptr, 31), -EINVAL);
	idev->cnf.hop_limit = 64;
}

TEST_F(sockopt6, ipv6_only_cannot_change_after_a_port_is_taken)
{
	struct sock *sk = make(DGRAM);
	EXPECT_EQ(set(sk, IPV6_V6ONLY, 1), 0);
	// Writing the number directly imitates a bound socket without a real bind. It goes back to 0
	// at the end because the socket holds no port that closing could give back.
	sk->skc_num = 4000;
	EXPECT_EQ(set(sk, IPV6_V6ONLY, 0), -EINVAL);
	EXPECT_EQ(geti(sk, IPV6_V6ONLY), 1);
	sk->skc_num = 0;
}

TEST_F(sockopt6, converting_a_connected_datagram_socket_to_ipv4)
{
	// Established with an IPv4-mapped peer: the state a dual-stack connect leaves.
	struct sock *sk = make(DGRAM);
	sk->skc_state = SK_ST_ESTABLISHED;
	// An IPv4-mapped address: the prefix ::ffff: followed by the 32 bits c000:0201 of the IPv4
	// peer. Conversion needs such a peer, as the native one below shows.
	sk->skc_v6_daddr = kfib6_addr("::ffff:c000:201");
	// Leaves a receive flag set, so the later check that rx_opts is 0 shows the conversion
	// clearing it.
	EXPECT_EQ(set(sk, IPV6_RECVPKTINFO, 1), 0);
	EXPECT_EQ(geti(sk, IPV6_CONVERT_TO_V4), AF_INET6);

	struct sock *native = make(DGRAM);
	native->skc_state = SK_ST_ESTABLISHED;
	native->skc_v6_daddr = kfib6_addr("2001:db8:1::5");
	EXPECT_EQ(set(native, IPV6_CONVERT_TO_V4, AF_INET), -EADDRNOTAVAIL);
	// This peer is mapped, so the IPv6-only mark alone causes the refusal. The mark is then
	// dropped before the corked case, so that the pending datagram is the one obstacle left.
	struct sock *only = make(DGRAM);
	only->skc_state = SK_ST_ESTABLISHED;
	only->skc_v6_daddr = sk->skc_v6_daddr;
	only->skc_ipv6only = 1;
	EXPECT_EQ(set(only, IPV6_CONVERT_TO_V4, AF_INET), -EADDRNOTAVAIL);
	udp_sk(only)->pending = AF_INET6;
	only->skc_ipv6only = 0;
	EXPECT_EQ(set(only, IPV6_CONVERT_TO_V4, AF_INET), -EBUSY) << "a corked IPv6 datagram";
	// Nothing was really corked, so the mark is cleared before the socket gets closed.
	udp_sk(only)->pending = 0;

	// Counted in use as hashing a transport's socket counts it.
	sock_prot_inuse_add(net, &test6_prot, 1);
	// At this point skc_prot still is the test transport. The conversion swaps it, so the checks
	// afterwards have to name test6_prot and udp_prot themselves.
	int before6 = sock_prot_inuse_get(net, sk->skc_prot), before4 = sock_prot_inuse_get(net, &udp_prot);
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	ASSERT_EQ(set(sk, IPV6_CONVERT_TO_V4, AF_INET), 0);
	EXPECT_EQ(sk->skc_family, AF_INET);
	EXPECT_EQ(sk->skc_prot, &udp_prot);
	EXPECT_EQ(sk->sk_socket->ops, &inet_dgram_ops);
	EXPECT_EQ(np->rx_opts, 0);
	EXPECT_EQ(sock_prot_inuse_get(net, &test6_prot), before6 - 1);
	EXPECT_EQ(sock_prot_inuse_get(net, &udp_prot), before4 + 1);
	// One way: the IPv6 level is gone for it.
	EXPECT_EQ(set(sk, IPV6_UNICAST_HOPS, 3), -ENOPROTOOPT);
}

TEST_F(sockopt6, traffic_class_on_a_stream_keeps_its_ecn_bits)
{
	struct sock *sk = make(STREAM);
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	// The two low bits of the traffic class are the ECN bits. Setting 0x2f on a stream takes the
	// upper six bits, 0x2c, and keeps the two already there: with 0x01 the result is 0x2c | 0x01 =
	// 0x2d. A datagram socket takes 0x2f whole, as the value table shows.
	for (auto [ecn, want] : {std::pair{0x03, 0x2f}, {0x01, 0x2d}, {0x00, 0x2c}}) {
		np->traffic_class = (u8)ecn;
		EXPECT_EQ(set(sk, IPV6_TCLASS, 0x2f), 0);
		EXPECT_EQ(geti(sk, IPV6_TCLASS), want) << "ECN bits " << ecn;
	}
	// Joining groups is for datagrams.
	struct ipv6_mreq mreq = {kfib6_addr("ff02::1:5"), a->ifindex};
	// The request itself is well formed, so the error is about the kind of socket.
	EXPECT_EQ(setb(sk, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)), -EPROTO);
}

TEST_F(sockopt6, sticky_extension_headers_are_replaced_whole_and_charged)
{
	struct sock *sk = make(DGRAM);
	// Memory for sticky options is charged to the socket. The starting level is kept to show that
	// refused headers cost nothing and that removal gives everything back.
	int base = atomic_read(&sk->sk_omem_alloc);
	// A hop-by-hop header of 8 bytes: next header, length 0, a PadN of 4.
	const u8 hop[8] = {0, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
	u8 hop12[12] = {};
	memcpy(hop12, hop, 8);
	EXPECT_EQ(setb(sk, IPV6_HOPOPTS, hop12, 12), -EINVAL) << "not a multiple of 8";
	// The second byte counts units of 8 bytes after the first 8, so 1 means (1 + 1) * 8 = 16.
	const u8 longer[8] = {0, 1, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
	EXPECT_EQ(setb(sk, IPV6_HOPOPTS, longer, 8), -EINVAL) << "says 16 bytes, gives 8";
	EXPECT_EQ(setb(sk, IPV6_HOPOPTS, hop, 1), -EINVAL);
	// The array has just 8 bytes, so this call relies on the length being refused before the copy.
	EXPECT_EQ(setb(sk, IPV6_HOPOPTS, hop, 2048), -EINVAL);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), base);

	ASSERT_EQ(setb(sk, IPV6_HOPOPTS, hop, 8), 0);
	// The pointer is kept to tell later whether the block was replaced: a refused header must
	// leave this very block in place.
	struct ipv6_txoptions *opt = inet_sk(sk)->pinet6->sticky_opts;
	ASSERT_TRUE(opt);
	EXPECT_EQ(opt->opt_nflen, 8);
	EXPECT_GT(atomic_read(&sk->sk_omem_alloc), base);
	std::string got;
	ASSERT_EQ(get(sk, IPV6_HOPOPTS, &got, 64), 0);
	EXPECT_EQ(got, std::string((const char *)hop, 8));
	ASSERT_EQ(get(sk, IPV6_HOPOPTS, &got, 3), 0);
	EXPECT_EQ(got.size(), 3u) << "cut to the caller's length";
	ASSERT_EQ(get(sk, IPV6_DSTOPTS, &got, 64), 0);
	EXPECT_EQ(got, "") << "no such header";

	// A routing header of type 0 is refused and the block stays.
	u8 rt0[24] = {0, 2, IPV6_SRCRT_TYPE_0, 1};
	// The header is consistent, as a length byte of 2 means (2 + 1) * 8 = 24 bytes. The refusal is
	// therefore due to its type.
	EXPECT_EQ(setb(sk, IPV6_RTHDR, rt0, sizeof(rt0)), -EINVAL);
	EXPECT_EQ(inet_sk(sk)->pinet6->sticky_opts, opt);

	// Length 0 (or negative) removes the header; the memory comes back.
	EXPECT_EQ(setb(sk, IPV6_HOPOPTS, nullptr, 0), 0);
	EXPECT_EQ(inet_sk(sk)->pinet6->sticky_opts, nullptr);
	// The removed block may still have readers under RCU, so its charge can be relied on to be
	// gone only after a grace period.
	rcu_test_end_grace_period();
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), base);

	// All but the routing header need the raw-network capability, asked before the length.
	{
		// The reduced credentials last until the closing brace. A length of 12 gave -EINVAL above
		// and gives -EPERM here, which shows the order of the checks. The routing header still
		// gets as far as its length check.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(setb(sk, IPV6_HOPOPTS, hop, 12), -EPERM);
		EXPECT_EQ(setb(sk, IPV6_DSTOPTS, hop, 8), -EPERM);
		EXPECT_EQ(setb(sk, IPV6_RTHDR, rt0, 1), -EINVAL);
	}
}

TEST_F(sockopt6, packet_options_install_a_block_from_control_messages)
{
	struct sock *sk = make(DGRAM);
	// One hop-by-hop message: 12-byte header (big-endian) then the 8-byte header.
	u8 msg[20] = {};
	// The message length covers header and data, 12 + 8 = 20. The level and the type follow as
	// 4-byte words, and the extension header starts at byte 12. Its first two bytes stay 0,
	// meaning a length of 8, and a PadN of 4 fills the rest.
	put_unaligned_be32(20, msg);
	put_unaligned_be32(SOL_IPV6, msg + 4);
	put_unaligned_be32(IPV6_HOPOPTS, msg + 8);
	msg[14] = IPV6_TLV_PADN;
	msg[15] = 4;
	ASSERT_EQ(setb(sk, IPV6_RFC2292_PKTOPTIONS, msg, sizeof(msg)), 0);
	struct ipv6_txoptions *opt = inet_sk(sk)->pinet6->sticky_opts;
	ASSERT_TRUE(opt);
	ASSERT_TRUE(opt->hopopt);
	EXPECT_EQ(opt->opt_nflen, 8);
	EXPECT_EQ(opt->tot_len, 36 + 20);
	// The copy of the messages lies directly behind the struct, and 12 bytes of message header
	// come before the extension header. Since hopopt points into the same allocation, it lives
	// exactly as long as the block and must not be freed separately.
	EXPECT_EQ((const u8 *)opt->hopopt, (const u8 *)(opt + 1) + 12) << "points into the block's copy";

	// Just the type word changes, so the same 8 bytes are now judged as a routing header and fail.
	// The checks have to finish before the installed block is swapped out.
	put_unaligned_be32(IPV6_RTHDR, msg + 8);
	EXPECT_EQ(setb(sk, IPV6_RFC2292_PKTOPTIONS, msg, sizeof(msg)), -EINVAL);
	EXPECT_EQ(inet_sk(sk)->pinet6->sticky_opts, opt) << "a refused block changes nothing";
	// One byte over 64 KiB. The array holds 20 bytes, so the length must be refused before any
	// copying.
	EXPECT_EQ(setb(sk, IPV6_RFC2292_PKTOPTIONS, msg, 65537), -EINVAL);
	EXPECT_EQ(setb(sk, IPV6_RFC2292_PKTOPTIONS, nullptr, 0), 0);
	EXPECT_EQ(inet_sk(sk)->pinet6->sticky_opts, nullptr);

	// Read on a stream without a saved packet: the socket's own values, in order.
	struct sock *st = make(STREAM);
	struct ipv6_pinfo *np = inet_sk(st)->pinet6;
	// Kept in network byte order. The traffic class sits above the 20 bits of the flow label, so
	// 0x0ab12345 >> 20 gives the 0xab expected in the second message.
	np->flowinfo_in = htonl(0x0ab12345);
	ASSERT_EQ(set(st, IPV6_RECVHOPLIMIT, 1), 0);
	ASSERT_EQ(set(st, IPV6_RECVTCLASS, 1), 0);
	std::string got;
	ASSERT_EQ(get(st, IPV6_RFC2292_PKTOPTIONS, &got, 64), 0);
	// Two messages of 16 bytes, each a 12-byte header and a 4-byte value. The type is at offset 8
	// and the value at 12, so for the second message they are at 24 and 28.
	ASSERT_EQ(got.size(), 32u);
	EXPECT_EQ(get_unaligned_be32(got.data() + 8), (u32)IPV6_CMSG_HOPLIMIT);
	EXPECT_EQ(get_unaligned_be32(got.data() + 12), 1u) << "the multicast hop limit";
	EXPECT_EQ(get_unaligned_be32(got.data() + 24), (u32)IPV6_TCLASS);
	EXPECT_EQ(get_unaligned_be32(got.data() + 28), 0xabu);
}

TEST_F(sockopt6, router_alert_chain)
{
	struct sock *sk = make(RAW255), *other = make(RAW255);
	EXPECT_EQ(set(other, IPV6_RA_CONTROL, -1), -ENOBUFS) << "not on the chain";
	// The chain holds a reference to each socket on it. The count must rise by one on joining and
	// return to this level on leaving; a refused second join must not add to it.
	int refs = refcount_read(&sk->skc_refcnt);
	EXPECT_EQ(set(sk, IPV6_RA_CONTROL, 0), 0);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs + 1);
	EXPECT_EQ(set(sk, IPV6_RA_CONTROL, 3), -EADDRINUSE);
	EXPECT_EQ(set(other, IPV6_RA_CONTROL, 3), 0);
	EXPECT_EQ(set(sk, IPV6_RA_CONTROL, -1), 0);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs);
	EXPECT_EQ(set(sk, IPV6_RA_CONTROL, -1), -ENOBUFS);
	EXPECT_EQ(set(make(RAW), IPV6_RA_CONTROL, 0), -ENOPROTOOPT);
	// Closing leaves the chain (the socket would otherwise never go).
	ASSERT_TRUE(ip6_ra_chain);
	// By now sk has left the chain and other is its last member, so closing other has to empty it.
	// The entry is looked up before the release, while other can still be read, and then erased so
	// that TearDown() does not release it again.
	auto it = std::find(socks.begin(), socks.end(), other->sk_socket);
	ASSERT_NE(it, socks.end());
	sock_release(*it);
	socks.erase(it);
	EXPECT_EQ(ip6_ra_chain, nullptr);
}

TEST_F(sockopt6, membership_requests_check_length_and_family)
{
	struct sock *sk = make(DGRAM);
	struct ipv6_mreq mreq = {kfib6_addr("ff02::1:5"), a->ifindex};
	// The request is 16 bytes of address and 4 of interface index, so 19 is one byte short.
	EXPECT_EQ(setb(sk, IPV6_JOIN_GROUP, &mreq, 19), -EINVAL);
	EXPECT_EQ(setb(sk, IPV6_ANYCAST_JOIN, &mreq, 19), -EINVAL);

	struct group_req greq = {};
	greq.gr_interface = (u32)a->ifindex;
	// A wrong family in a request of full length gives a different error from a short one, which
	// keeps the two checks apart.
	greq.gr_group_family = AF_INET;
	EXPECT_EQ(setb(sk, MCAST_JOIN_GROUP, &greq, sizeof(greq) - 1), -EINVAL);
	EXPECT_EQ(setb(sk, MCAST_JOIN_GROUP, &greq, sizeof(greq)), -EADDRNOTAVAIL);
	struct group_source_req gsr = {};
	// The group is IPv6 and the source is not, so this passes only if the source's family is
	// checked as well.
	gsr.gsr_group.ss_family = AF_INET6;
	gsr.gsr_source.ss_family = AF_INET;
	EXPECT_EQ(setb(sk, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr) - 1), -EINVAL);
	EXPECT_EQ(setb(sk, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);

	// The source filter: its length, the source count limits, the length the count needs.
	std::vector<u8> buf(sizeof(struct group_filter) + 2 * sizeof(struct mc_sockaddr_storage));
	auto *gf = (struct group_filter *)buf.data();
	gf->gf_interface = (u32)a->ifindex;
	gf->gf_group.ss_family = AF_INET6;
	gf->gf_numsrc = 2;
	EXPECT_EQ(setb(sk, MCAST_SOURCE_FILTER, buf.data(), 139), -EINVAL);
	// The fixed part takes 140 bytes and each source 128, so two sources need 140 + 2 * 128 = 396.
	// The call offers room for one, 268 bytes.
	EXPECT_EQ(setb(sk, MCAST_SOURCE_FILTER, buf.data(), sizeof(struct group_filter) + 128), -EINVAL)
		<< "two sources need 396 bytes";
	gf->gf_numsrc = (u32)sysctl_mld_max_msf + 1;
	EXPECT_EQ(setb(sk, MCAST_SOURCE_FILTER, buf.data(), (unsigned int)buf.size()), -ENOBUFS);
	// In 32 bits the size for this count wraps: 0x1ffffff * 128 + 140 is 0x10000000c, which leaves
	// 12. The buffer would look long enough, so the count has to be held against its limit before
	// the size is worked out.
	gf->gf_numsrc = 0x1ffffff;
	EXPECT_EQ(setb(sk, MCAST_SOURCE_FILTER, buf.data(), (unsigned int)buf.size()), -ENOBUFS);
	std::vector<u8> huge((size_t)sysctl_optmem_max + 1);
	EXPECT_EQ(setb(sk, MCAST_SOURCE_FILTER, huge.data(), (unsigned int)huge.size()), -ENOBUFS);
	EXPECT_EQ(get(sk, MCAST_SOURCE_FILTER, nullptr, 139), -EINVAL);
	std::string head(140, '\0');
	// Reading a filter takes input too, since the caller's buffer names the group. The header
	// given here has family 0, which is refused once its 140 bytes have been read.
	EXPECT_EQ(get(sk, MCAST_SOURCE_FILTER, nullptr, 140, SOL_IPV6, head), -EADDRNOTAVAIL);
}

TEST_F(sockopt6, sticky_packet_info_and_the_bound_device)
{
	struct sock *sk = make(DGRAM);
	struct in6_pktinfo pi = {kfib6_addr("2001:db8:1::1"), a->ifindex};
	EXPECT_EQ(setb(sk, IPV6_PKTINFO, &pi, 19), -EINVAL);
	ASSERT_EQ(setb(sk, IPV6_PKTINFO, &pi, sizeof(pi)), 0);
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	EXPECT_EQ(np->sticky_info.ifindex, a->ifindex);
	EXPECT_TRUE(ipv6_addr_same(&np->sticky_info.addr, &pi.ipi6_addr));

	// Binding is imitated by writing the index directly. While it is set, a different interface is
	// refused and so is index 0, and neither attempt may disturb the packet info stored before.
	sk->skc_bound_dev_if = a->ifindex;
	pi.ipi6_ifindex = b->ifindex;
	EXPECT_EQ(setb(sk, IPV6_PKTINFO, &pi, sizeof(pi)), -EINVAL) << "another device than the bound one";
	pi.ipi6_ifindex = 0;
	EXPECT_EQ(setb(sk, IPV6_PKTINFO, &pi, sizeof(pi)), -EINVAL);
	EXPECT_EQ(np->sticky_info.ifindex, a->ifindex);
	EXPECT_EQ(set(sk, IPV6_MULTICAST_IF, b->ifindex), -EINVAL);
	EXPECT_EQ(set(sk, IPV6_MULTICAST_IF, a->ifindex), 0);
	// Even the device the socket is bound to is refused here, whereas the multicast interface just
	// above accepts it. With the binding removed, any existing device will do, such as b.
	EXPECT_EQ(set(sk, IPV6_UNICAST_OIF, a->ifindex), -EINVAL) << "bound sockets keep their device";
	sk->skc_bound_dev_if = 0;
	EXPECT_EQ(set(sk, IPV6_UNICAST_OIF, b->ifindex), 0);
	EXPECT_EQ(geti(sk, IPV6_UNICAST_OIF), b->ifindex);
}

TEST_F(sockopt6, capabilities_guard_policy_transparency_and_labels)
{
	struct sock *sk = make(DGRAM);
	// Holds to the end of the test. The socket is made first, with the test's normal credentials.
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(set(sk, IPV6_TRANSPARENT_PROXY, 1), -EPERM);
	// Switching the option off needs no capability; the check applies to switching it on.
	EXPECT_EQ(set(sk, IPV6_TRANSPARENT_PROXY, 0), 0);
	EXPECT_EQ(set(sk, IPV6_IPSEC_SOCK_POLICY, 0), -EPERM);
	EXPECT_EQ(set(sk, IPV6_NONLOCAL_BIND, 1), 0);
	EXPECT_EQ(geti(sk, IPV6_NONLOCAL_BIND), 1);
	// The option is stored in the flag for free binding in the socket's inet part, not in a field
	// of its IPv6 part.
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_FREEBIND, sk));
}

TEST_F(sockopt6, the_ipv4_level_reaches_the_ipv4_options_of_the_same_socket)
{
	struct sock *sk = make(DGRAM);
	int tos = 0x20;
	// The value goes through user memory here, where set() would hand over a kernel pointer. It
	// must be written before the call and not reused after geti(), which clears this page.
	memcpy(umem(UVAL), &tos, 4);
	EXPECT_EQ(ipv6_setsockopt(sk, SOL_IP, IP_TOS, ukptr_user((void __user *)umem(UVAL)), 4), 0);
	EXPECT_EQ(inet_sk(sk)->tos, 0x20);
	EXPECT_EQ(geti(sk, IP_TOS, SOL_IP), 0x20);
	EXPECT_EQ(inet_sk(sk)->pinet6->traffic_class, 0) << "not the IPv6 class";
	// Raw sockets have no IPv4 level here, and other levels are refused.
	struct sock *raw = make(RAW);
	EXPECT_EQ(set(raw, IP_TOS, 0x20, 4, SOL_IP), -ENOPROTOOPT);
	EXPECT_EQ(set(sk, 1, 1, 4, SOL_SOCKET), -ENOPROTOOPT);
	EXPECT_EQ(geti(raw, IP_TOS, SOL_IP), -ENOPROTOOPT);
}

TEST_F(sockopt6, copy_faults)
{
	struct sock *sk = make(DGRAM);
	auto uptr = [](unsigned long off) { return ukptr_user((void __user *)umem(off)); };
	// Pages: 0 holds the length and value words, 1 ends just before the absent page 2.
	constexpr unsigned long BAD = 8192;
	// Page 2 is well away from the page that get() clears, so the length word and values at the
	// usual offsets stay usable.
	host_user_set_pages(HOST_USER_START + BAD, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_UNICAST_HOPS, uptr(BAD), 4), -EFAULT);
	// The leading integer reads; the record behind it does not.
	int eight = 8;
	// These are bytes 8188 to 8191, the last of page 1. The length of 264 runs on into the absent
	// page, so the first int can be read and the fault comes from the full record. It is also a
	// multiple of 8, without which the hop-by-hop header would fail on its length instead.
	memcpy(umem(BAD - 4), &eight, 4);
	for (int opt : {IPV6_JOIN_GROUP, IPV6_ANYCAST_JOIN, MCAST_JOIN_GROUP, MCAST_BLOCK_SOURCE, MCAST_SOURCE_FILTER,
			IPV6_PKTINFO, IPV6_HOPOPTS, IPV6_RFC2292_PKTOPTIONS, IPV6_FLOWLABEL_REQUEST})
		EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, opt, uptr(BAD - 4), 264), -EFAULT) << opt;
	// A fault halfway through a copy must not leave a partly filled block installed.
	EXPECT_EQ(inet_sk(sk)->pinet6->sticky_opts, nullptr);
	// No buffer at all behind a record: a fault too, never a read of address 0.
	for (int opt : {IPV6_JOIN_GROUP, MCAST_SOURCE_FILTER, IPV6_RFC2292_PKTOPTIONS, IPV6_FLOWLABEL_REQUEST})
		EXPECT_EQ(ipv6_setsockopt(sk, SOL_IPV6, opt, ukptr_kernel(nullptr), 264), -EFAULT) << opt;

	// Reads: the length word, then the value.
	EXPECT_EQ(ipv6_getsockopt(sk, SOL_IPV6, IPV6_UNICAST_HOPS, (char __user *)umem(UVAL), (int __user *)umem(BAD)),
		  -EFAULT);
	// The value pointer is on the absent page while the length word is readable. Lengths one below
	// the minimum, 31 and 139, must fail before the buffer is touched, and long enough ones must
	// reach it and fault.
	struct {
		int opt, len, err;
	} reads[] = {
		{IPV6_UNICAST_HOPS, 4, -EFAULT},
		{IPV6_HOPOPTS, 4, 0}, // no header: nothing to copy
		{IPV6_FLOWLABEL_REQUEST, 31, -EINVAL},
		{IPV6_FLOWLABEL_REQUEST, 32, -EFAULT},
		{MCAST_SOURCE_FILTER, 139, -EINVAL},
		{MCAST_SOURCE_FILTER, 200, -EFAULT},
	};
	for (const auto &r : reads) {
		// Written again for each row, because a successful read replaces the length word.
		memcpy(umem(ULEN), &r.len, 4);
		EXPECT_EQ(ipv6_getsockopt(sk, SOL_IPV6, r.opt, (char __user *)umem(BAD), (int __user *)umem(ULEN)), r.err)
			<< r.opt << " " << r.len;
	}
}

} // namespace
