// Ping sockets over the fixture's devices: who may create them, the
// identifiers they bind, the requests they send, the replies and errors
// they receive, and /proc/net/icmp.
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "icmp_env.h"
#include "support/kproc_net.h"
#include <net/ping.h>
#include <zelvo/cred.h>
#include <zelvo/unaligned.h>
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>

namespace {

using namespace icmpt;

// The tests drive ping sockets from both ends: they create, bind and connect sockets, send through
// them and inspect the packets collected in fx.sent, or feed packets in with rcv and read what the
// socket gets. The allowed group range lives in init_net, so it is shared state; SetUp opens it
// before a test creates sockets and TearDown closes it again. The bound identifier ties the
// helpers together: bind_id sets it, ident reads it back, and error_about builds an error that
// quotes it.
struct ping_test : icmp_road {
	void SetUp() override
	{
		icmp_road::SetUp();
		open_range(0, 4294967294u);
	}
	void TearDown() override
	{
		icmp_road::TearDown();
		// Low above high is an empty range, so no group may create a ping socket once the test is
		// over.
		open_range(1, 0);
	}
	static void open_range(u32 low, u32 high)
	{
		init_net.ipv4.inet.ping_group_range[0] = (kgid_t)low;
		init_net.ipv4.inet.ping_group_range[1] = (kgid_t)high;
	}
	struct socket *ping() { return sock(SOCK_DGRAM, IPPROTO_ICMP); }
	// The identifier travels in the port field, and the address stays zero, so the bind is to any
	// local address. An id of 0 asks the kernel to choose one.
	static int bind_id(struct socket *s, u16 id)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(id);
		return kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin));
	}
	static u16 ident(struct socket *s) { return s->sk->skc_num; }
	// An error from the peer quoting the echo request of identifier id that we sent it.
	void error_about(u16 id, u8 type, u8 code, u32 rest = 0)
	{
		// The quoted packet runs from us to the peer, as our own request did, since the socket is
		// found by the quoted identifier. It fills the upper half of the word and sequence 1 the
		// lower: id 0x600 gives 0x06000001.
		std::string quoted = build({.saddr = A_ADDR, .daddr = A_PEER, .protocol = IPPROTO_ICMP,
					    .payload = icmp_msg(8, 0, (u32)id << 16 | 1, "req")});
		rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(type, code, rest, quoted)});
	}
};

int ping_connect_calls;
u32 refuse_ping_connect(const void *, const struct bpf_insn *)
{
	ping_connect_calls++;
	// A zero verdict refuses the connect, which the caller sees as -EPERM.
	return 0;
}

TEST_F(ping_test, connect_programs_run_after_the_length_check)
{
	struct socket *s = ping();
	ASSERT_TRUE(s);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A_PEER;
	ping_connect_calls = 0;
	kcgroup_progs conn(s->sk, cg_connect4, {refuse_ping_connect});
	// 15 is one byte short of a sockaddr_in. The count of 1 after both calls shows that this one
	// failed before the program ran.
	EXPECT_EQ(kernel_connect(s, (struct sockaddr *)&sin, 15, 0), -EINVAL);
	EXPECT_EQ(kernel_connect(s, (struct sockaddr *)&sin, sizeof(sin), 0), -EPERM);
	EXPECT_EQ(ping_connect_calls, 1);
	EXPECT_EQ(s->sk->skc_state, SK_ST_CLOSE);
}

TEST_F(ping_test, group_range_decides_creation)
{
	struct socket *s = nullptr;
	open_range(1, 0);
	EXPECT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s, 1), -EACCES);
	open_range(0, 4294967294u);
	ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s, 1), 0);
	EXPECT_EQ(s->sk->skc_prot, &ping_prot);
	sock_release(s);

	// The effective group first, then each supplementary group.
	open_range(1000, 1000);
	// With the range 1000 to 1000, group 5 passes only through supplementary group 1000; 1001 and
	// 999 miss it by one on either side.
	const struct {
		u32 egid;
		std::vector<u32> groups;
		int rc;
	} cases[] = {{1000, {}, 0}, {5, {7, 1000}, 0}, {5, {7, 1001}, -EACCES}, {999, {}, -EACCES}};
	for (const auto &c : cases) {
		struct cred *cr = prepare_creds();
		ASSERT_TRUE(cr);
		cr->egid = (kgid_t)c.egid;
		// Even an empty list is installed, so the caller's own supplementary groups cannot grant
		// access.
		struct group_info *gi = groups_alloc((int)c.groups.size());
		ASSERT_TRUE(gi);
		for (size_t i = 0; i < c.groups.size(); i++)
			gi->gid[i] = (kgid_t)c.groups[i];
		// The prepared credentials hold a reference to the old list, which must be dropped before
		// the pointer is overwritten. The new list then belongs to cr.
		put_group_info(cr->group_info);
		cr->group_info = gi;
		const struct cred *old = override_creds(cr);
		s = nullptr;
		int rc = __sock_create(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s, 1);
		// The old credentials return before put_cred, so the task never runs on credentials whose
		// reference was given up.
		revert_creds(old);
		put_cred(cr);
		EXPECT_EQ(rc, c.rc) << c.egid;
		if (!rc)
			sock_release(s);
	}
}

TEST_F(ping_test, identifiers_bound_and_chosen)
{
	// The socket type's entry starts every ping socket with address reuse on.
	struct socket *a = ping(), *b = ping(), *c = ping();
	ASSERT_EQ(bind_id(a, 7), 0);
	EXPECT_EQ(bind_id(b, 7), 0) << "both reuse the address";
	EXPECT_EQ(bind_id(a, 8), -EINVAL) << "a socket binds once";
	// Sockets a and b still allow reuse, yet c is refused: sharing an identifier needs the flag on
	// both sides.
	c->sk->skc_reuse = 0;
	EXPECT_EQ(bind_id(c, 7), -EADDRINUSE) << "without SO_REUSEADDR";

	// Automatic identifiers skip those in use.
	struct socket *first = ping(), *next = ping(), *after = ping(), *last = ping();
	ASSERT_EQ(bind_id(first, 0), 0);
	u16 n = ident(first);
	EXPECT_NE(n, 0);
	// The two identifiers after the automatic one are taken by hand. If first got 100, then 101
	// and 102 are in use and last must get 103.
	ASSERT_EQ(bind_id(next, (u16)(n + 1)), 0);
	ASSERT_EQ(bind_id(after, (u16)(n + 2)), 0);
	ASSERT_EQ(bind_id(last, 0), 0);
	EXPECT_EQ(ident(last), (u16)(n + 3));

	struct sockaddr_in sin = {};
	sin.sin_family = 10;
	EXPECT_EQ(kernel_bind(ping(), (struct sockaddr *)&sin, sizeof(sin)), -EAFNOSUPPORT);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A_BCAST;
	EXPECT_EQ(kernel_bind(ping(), (struct sockaddr *)&sin, sizeof(sin)), -EADDRNOTAVAIL);
	sin.sin_addr.s_addr = A_PEER;
	EXPECT_EQ(kernel_bind(ping(), (struct sockaddr *)&sin, sizeof(sin)), -EADDRNOTAVAIL);
	// The address is still the peer's, so -EINVAL instead of -EADDRNOTAVAIL shows that the length
	// is checked first.
	EXPECT_EQ(kernel_bind(ping(), (struct sockaddr *)&sin, 8), -EINVAL);
}

TEST_F(ping_test, requests_carry_the_socket_identifier_and_sum)
{
	struct socket *s = ping();
	ASSERT_EQ(bind_id(s, 0x1234), 0);
	EXPECT_EQ(send_to(s, icmp_msg(0, 0, 0, "x"), A_PEER), -EINVAL) << "an echo reply";
	EXPECT_EQ(send_to(s, icmp_msg(8, 1, 0, "x"), A_PEER), -EINVAL) << "code 1";
	EXPECT_EQ(send_to(s, "\x08\0\0", A_PEER), -EINVAL) << "shorter than the header";
	EXPECT_EQ(send_to(s, icmp_msg(8, 0, 0, "x"), 0), -EDESTADDRREQ);
	EXPECT_TRUE(fx.sent.empty());
	unsigned long out8 = out_type(8);
	for (std::string data : {std::string("even"), std::string("odd"), std::string(1500, 'L')}) {
		fx.sent.clear();
		// The request carries identifier 0x9999 and sequence 5. The first must be replaced by
		// 0x1234 and the second kept.
		std::string req = icmp_msg(8, 0, 0x99990005u, data);
		req[2] ^= 0x11; // the kernel sums it again
		ASSERT_EQ(send_to(s, req, A_PEER), (int)req.size()) << data.size();
		ASSERT_GE(fx.sent.size(), 1u);
		// A long request may leave as several fragments. Their payloads are joined in sending
		// order, because the ICMP checksum covers the whole message.
		std::string m;
		for (const auto &sent : fx.sent)
			m += sent.bytes.substr(hdr_of(sent.bytes)->ihl * 4u);
		ASSERT_EQ(m.size(), req.size()) << data.size();
		EXPECT_EQ(get_unaligned_be16(m.data() + 4), 0x1234) << "the identifier is the socket's";
		EXPECT_EQ(get_unaligned_be16(m.data() + 6), 5);
		EXPECT_EQ(m.substr(8), data);
		EXPECT_TRUE(icmp_sum_ok(m)) << data.size();
	}
	// Three requests add three, however many packets each one took.
	EXPECT_EQ(out_type(8), out8 + 3) << "one count a request";
}

TEST_F(ping_test, replies_reach_the_identifier)
{
	struct socket *s = ping(), *other = ping();
	ASSERT_EQ(bind_id(s, 0x4321), 0);
	ASSERT_EQ(bind_id(other, 0x4322), 0);
	std::string reply = icmp_msg(0, 0, 0x43210001u, "pong");
	rcv({.protocol = IPPROTO_ICMP, .payload = reply});
	struct sockaddr_in from = {};
	EXPECT_EQ(recv_one(s, &from), reply) << "the ICMP message without the IPv4 header";
	EXPECT_EQ(from.sin_addr.s_addr, A_PEER);
	// recv_one gives a failure as text; -11 is -EAGAIN, meaning nothing is queued.
	EXPECT_EQ(recv_one(other), "-11");
	// No socket here is bound to 0x5555, so the reply must reach neither of them.
	rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(0, 0, 0x55550001u, "stray")});
	EXPECT_EQ(recv_one(s), "-11");
	EXPECT_EQ(recv_one(other), "-11");
}

TEST_F(ping_test, errors_as_socket_errors)
{
	struct socket *s = ping();
	ASSERT_EQ(bind_id(s, 0x600), 0);
	ASSERT_EQ(setopt_int(s, SOL_IP, IP_RECVERR, 1), 0);
	const struct {
		const char *what;
		u8 type, code;
		int err;
	} cases[] = {
		{"time exceeded", 11, 0, EHOSTUNREACH},
		{"source quench", 4, 0, EREMOTEIO},
		{"parameter problem", 12, 0, EPROTO},
		{"port unreachable", 3, 3, ECONNREFUSED},
		{"host unknown", 3, 7, EHOSTDOWN},
		{"redirect", 5, 1, EREMOTEIO},
	};
	for (const auto &c : cases) {
		// Cleared each time, so that an error left by the previous case cannot satisfy this one.
		s->sk->sk_err = 0;
		error_about(0x600, c.type, c.code);
		EXPECT_EQ(s->sk->sk_err, c.err) << c.what;
		std::string queued = recv_one(s, nullptr, MSG_ERRQUEUE);
		EXPECT_EQ(queued.substr(0, 1), "\x08") << c.what << ": the quoted request is the payload";
	}
	// Without IP_RECVERR: nothing on an unconnected socket, hard errors on a connected one.
	struct socket *u = ping(), *conn = ping();
	ASSERT_EQ(bind_id(u, 0x601), 0);
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = A_PEER;
	// This socket was never bound by hand; connecting gives it an identifier, which ident reads
	// below.
	ASSERT_EQ(conn->ops->connect(conn, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	error_about(0x601, 11, 0);
	EXPECT_EQ(u->sk->sk_err, 0);
	error_about(ident(conn), 11, 0);
	EXPECT_EQ(conn->sk->sk_err, 0) << "time exceeded is soft";
	error_about(ident(conn), 12, 0);
	EXPECT_EQ(conn->sk->sk_err, EPROTO);
	// Unreachable code 15, the last the table knows, is hard as the table says.
	conn->sk->sk_err = 0;
	error_about(ident(conn), 3, 15);
	EXPECT_EQ(conn->sk->sk_err, EHOSTUNREACH);
	// Errors quoting something other than our requests are ignored.
	s->sk->sk_err = 0;
	// Socket s has IP_RECVERR set and would report even a soft error, so its silence shows that
	// the identifier did not match.
	error_about(0x6ff, 3, 3);
	EXPECT_EQ(s->sk->sk_err, 0);
}

TEST_F(ping_test, proc_records_are_127_characters)
{
	struct socket *s = ping();
	ASSERT_EQ(bind_id(s, 3), 0);
	struct vfsmount *mnt = proc_test_mount();
	ASSERT_FALSE(IS_ERR(mnt));
	std::string text = kproc_net_read(mnt, "icmp");
	// Unmounting comes before the checks on the text, so a failed assertion leaves no mount
	// behind.
	proc_test_umount(mnt);
	ASSERT_EQ(text.size() % 128, 0u) << text;
	// 256 is two records of 127 characters plus newline: the heading and at least one socket.
	ASSERT_GE(text.size(), 256u);
	for (size_t i = 0; i < text.size(); i += 128)
		EXPECT_EQ(text[i + 127], '\n') << i;
	EXPECT_EQ(text.find("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			    "inode ref pointer drops"),
		  0u);
	// Identifier 3 appears as the local port in hex, the remote side is zero, and 07 is the closed
	// state of an unconnected socket.
	EXPECT_NE(text.find(":0003 00000000:0000 07 "), std::string::npos) << text;
}

} // namespace
