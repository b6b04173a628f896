// Raw IPv4 sockets over the fixture's devices: delivery of clones with the
// ICMP filter, address matching, errors with and without IP_RECVERR, the
// send path with and without a caller-built header, options and ioctls.
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "icmp_env.h"
#include "support/klog.h"
#include "support/kproc_net.h"
#include <net/raw.h>
#include <zelvo/unaligned.h>

namespace {

using namespace icmpt;

constexpr int SIOCINQ = 0x4004667f, SIOCOUTQ = 0x40047473;
constexpr int ICMP_FILTER_OPT = 1;

struct raw_test : icmp_road {
	struct socket *raw(int protocol)
	{
		struct socket *s = sock(SOCK_RAW, protocol);
		return s;
	}
	static int bind_to(struct socket *s, __be32 addr)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = addr;
		return kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin));
	}
	static int connect_to(struct socket *s, __be32 addr)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = addr;
		return s->ops->connect(s, (struct sockaddr *)&sin, sizeof(sin), 0);
	}
	static int filter(struct socket *s, u32 mask) { return setopt(s, SOL_RAW, ICMP_FILTER_OPT, &mask, 4); }
	// The error handler's path: an ICMP error from the peer quoting a datagram we sent it.
	void error_about(u8 proto, u8 type, u8 code, __be32 quoted_dst = A_PEER)
	{
		std::string quoted = build({.saddr = A_ADDR, .daddr = quoted_dst, .protocol = proto, .payload = std::string(8, 'q')});
		rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(type, code, 0, quoted)});
	}
};

TEST_F(raw_test, clones_for_every_taker_filtered_by_type)
{
	struct socket *all = raw(IPPROTO_ICMP), *no_echo = raw(IPPROTO_ICMP);
	ASSERT_TRUE(all && no_echo);
	ASSERT_EQ(filter(no_echo, 1u << ICMP_ECHO), 0);
	std::string req = build({.protocol = IPPROTO_ICMP, .payload = icmp_msg(8, 0, 1, "abc")});
	rcv(req);
	struct sockaddr_in from = {};
	EXPECT_EQ(recv_one(all, &from), req) << "the whole datagram from its IPv4 header";
	EXPECT_EQ(from.sin_addr.s_addr, A_PEER);
	EXPECT_EQ(from.sin_port, 0);
	EXPECT_EQ(recv_one(no_echo), "-11") << "echo requests are filtered";
	EXPECT_EQ(fx.sent.size(), 1u) << "the request is still answered";

	// Types from 32 on pass any filter; 31, its last bit, is filtered.
	ASSERT_EQ(filter(no_echo, 0xffffffffu), 0);
	std::string t40 = build({.protocol = IPPROTO_ICMP, .payload = icmp_msg(40, 0, 0, "")});
	rcv(t40);
	EXPECT_EQ(recv_one(no_echo), t40);
	EXPECT_EQ(recv_one(all), t40);
	for (u8 type : {31, 32}) {
		std::string t = build({.protocol = IPPROTO_ICMP, .payload = icmp_msg(type, 0, 0, "")});
		rcv(t);
		EXPECT_EQ(recv_one(no_echo), type == 31 ? "-11" : t) << (int)type;
		EXPECT_EQ(recv_one(all), t) << (int)type;
	}

	// A filtered socket is still a taker: no protocol unreachable for a protocol without a handler.
	fx.sent.clear();
	std::string p200 = build({.protocol = 200, .payload = "data"});
	rcv(p200);
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ((u8)fx.sent[0].bytes[20], 3);
	EXPECT_EQ((u8)fx.sent[0].bytes[21], 2);
	struct socket *r200 = raw(200);
	fx.sent.clear();
	rcv(p200);
	EXPECT_TRUE(fx.sent.empty());
	EXPECT_EQ(recv_one(r200), p200);
	struct sk_buff *skb = ipv4_fixture_raw_frame(fx.a, (const u8 *)req.data(), req.size());
	ASSERT_TRUE(skb);
	skb_set_transport_header(skb, 20);
	ASSERT_EQ(filter(all, 1u << ICMP_ECHO), 0);
	rcu_read_lock();
	EXPECT_TRUE(raw_v4_input(&init_net, skb, ipv4_hdr(skb), IPPROTO_ICMP)) << "every ICMP socket filters it, yet matched";
	rcu_read_unlock();
	kfree_skb(skb);
	EXPECT_EQ(recv_one(all), "-11");
}

TEST_F(raw_test, bound_and_connected_sockets_see_their_own)
{
	struct socket *bound_b = raw(200), *bound_a = raw(200), *conn = raw(200), *conn_peer = raw(200);
	ASSERT_EQ(bind_to(bound_b, B_ADDR), 0);
	ASSERT_EQ(bind_to(bound_a, A_ADDR), 0);
	ASSERT_EQ(connect_to(conn, ipv4_fx_addr(10, 1, 0, 7)), 0);
	ASSERT_EQ(connect_to(conn_peer, A_PEER), 0);
	std::string p = build({.protocol = 200, .payload = "xy"});
	rcv(p);
	EXPECT_EQ(recv_one(bound_b), "-11");
	EXPECT_EQ(recv_one(bound_a), p);
	EXPECT_EQ(recv_one(conn), "-11");
	EXPECT_EQ(recv_one(conn_peer), p);
	EXPECT_EQ(bind_to(raw(200), ipv4_fx_addr(10, 1, 0, 7)), -EADDRNOTAVAIL);
}

TEST_F(raw_test, errors_by_recverr_and_connection)
{
	struct socket *unconn = raw(200), *conn = raw(200), *recverr = raw(200);
	ASSERT_EQ(connect_to(conn, A_PEER), 0);
	ASSERT_EQ(setopt_int(recverr, SOL_IP, IP_RECVERR, 1), 0);
	error_about(200, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
	EXPECT_EQ(unconn->sk->sk_err, 0) << "unconnected, no IP_RECVERR";
	EXPECT_EQ(conn->sk->sk_err, ECONNREFUSED);
	EXPECT_EQ(recverr->sk->sk_err, ECONNREFUSED);
	EXPECT_EQ(recv_one(recverr, nullptr, MSG_ERRQUEUE), std::string(8, 'q')) << "the payload behind the quoted header";

	// Soft errors stay off a connected socket without IP_RECVERR; source quench reaches nobody.
	conn->sk->sk_err = recverr->sk->sk_err = 0;
	error_about(200, ICMP_TIME_EXCEEDED, 0);
	EXPECT_EQ(conn->sk->sk_err, 0);
	EXPECT_EQ(recverr->sk->sk_err, EHOSTUNREACH);
	recverr->sk->sk_err = 0;
	error_about(200, ICMP_SOURCE_QUENCH, 0);
	EXPECT_EQ(recverr->sk->sk_err, 0);
	error_about(200, ICMP_PARAMETERPROB, 0);
	EXPECT_EQ(conn->sk->sk_err, EPROTO);
	// Unreachable code 15, the last the table knows, is hard as the table says.
	conn->sk->sk_err = 0;
	error_about(200, ICMP_DEST_UNREACH, 15);
	EXPECT_EQ(conn->sk->sk_err, EHOSTUNREACH);
}

TEST_F(raw_test, send_without_header)
{
	struct socket *s = raw(IPPROTO_ICMP);
	std::string echo = icmp_msg(8, 0, 5, "payload");
	unsigned long out8 = out_type(8);
	EXPECT_EQ(send_to(s, echo, A_PEER), (int)echo.size());
	ASSERT_EQ(fx.sent.size(), 1u);
	const struct ipv4_header *iph = hdr_of(fx.sent[0].bytes);
	EXPECT_EQ(iph->saddr, A_ADDR);
	EXPECT_EQ(iph->protocol, IPPROTO_ICMP);
	EXPECT_EQ(fx.sent[0].bytes.substr(20), echo);
	EXPECT_EQ(out_type(8), out8 + 1) << "the flow names the type";

	// An address of family 0 is taken; another family fails after one notice.
	KlogCapture log;
	struct sockaddr_in sin = {};
	sin.sin_addr.s_addr = A_PEER;
	struct msghdr msg = {};
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	struct kvec v = {(void *)echo.data(), echo.size()};
	EXPECT_EQ(kernel_sendmsg(s, &msg, &v, 1, echo.size()), (int)echo.size());
	EXPECT_TRUE(log.texts().empty()) << log.joined();
	sin.sin_family = 10;
	for (int i = 0; i < 2; i++) {
		msg = {};
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
		EXPECT_EQ(kernel_sendmsg(s, &msg, &v, 1, echo.size()), -EAFNOSUPPORT);
	}
	size_t notices = 0;
	for (const std::string &t : log.texts())
		notices += t.find("raw_sendmsg: ") == 0 && t.find(" forgot to set AF_INET. Fix it!") != std::string::npos;
	EXPECT_EQ(notices, 1u);
	EXPECT_EQ(send_to(s, echo, 0), -EDESTADDRREQ);
	EXPECT_EQ(send_to(s, echo, A_BCAST), -EACCES);
	sock_set_flag(s->sk, SK_FLAG_BROADCAST);
	EXPECT_EQ(send_to(s, echo, A_BCAST), (int)echo.size());
}

TEST_F(raw_test, send_with_caller_header)
{
	struct socket *s = raw(IPPROTO_RAW);
	auto header = [](u8 ihl, size_t total, u16 id, __be32 saddr) {
		std::string b = build({.saddr = saddr, .daddr = A_PEER, .protocol = 200, .payload = std::string(total - 20, 'h')});
		auto *iph = (struct ipv4_header *)b.data();
		iph->ihl = ihl;
		iph->id = htons(id);
		iph->tot_len = 0;
		iph->check = 0x1234;
		return b;
	};
	EXPECT_EQ(send_to(s, std::string(19, '\x45'), A_PEER), -EINVAL);
	EXPECT_EQ(send_to(s, header(15, 40, 1, A_ADDR), A_PEER), -EINVAL) << "a 60-byte header in 40 bytes";
	EXPECT_TRUE(fx.sent.empty());

	std::string filled = header(5, 40, 0, 0);
	ASSERT_EQ(send_to(s, filled, A_PEER), 40);
	ASSERT_EQ(fx.sent.size(), 1u);
	const struct ipv4_header *iph = hdr_of(fx.sent[0].bytes);
	EXPECT_EQ(iph->saddr, A_ADDR) << "source 0 becomes the route's";
	EXPECT_NE(iph->id, 0) << "without DF an identification is made";
	EXPECT_EQ(ntohs(iph->tot_len), 40);
	EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	EXPECT_EQ(fx.sent[0].bytes.substr(20), filled.substr(20));

	fx.sent.clear();
	std::string odd = header(4, 40, 0, 0);
	ASSERT_EQ(send_to(s, odd, A_PEER), 40);
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(fx.sent[0].bytes, odd) << "a header shorter than 20 bytes goes out as written";
}

TEST_F(raw_test, filter_option_and_queue_ioctls)
{
	struct socket *icmp = raw(IPPROTO_ICMP), *other = raw(200);
	u32 mask = 0x00000101;
	u32 longer[2] = {mask, 0xffffffffu};
	EXPECT_EQ(setopt(icmp, SOL_RAW, ICMP_FILTER_OPT, longer, 8), 0) << "longer values are cut to 4 bytes";
	EXPECT_EQ(setopt(other, SOL_RAW, ICMP_FILTER_OPT, &mask, 4), -EOPNOTSUPP);
	EXPECT_EQ(setopt(icmp, SOL_RAW, 2, &mask, 4), -ENOPROTOOPT);
	// Read back through user memory: the length is cut to 4 and written back.
	allow_user_access();
	int *ulen = (int *)HOST_USER_START;
	u32 *uval = (u32 *)(HOST_USER_START + 16);
	*ulen = 16;
	*uval = 0;
	prevent_user_access();
	EXPECT_EQ(icmp->ops->getsockopt(icmp, SOL_RAW, ICMP_FILTER_OPT, (char *)uval, ulen), 0);
	allow_user_access();
	EXPECT_EQ(*ulen, 4);
	EXPECT_EQ(*uval, mask);
	*ulen = -1;
	prevent_user_access();
	EXPECT_EQ(icmp->ops->getsockopt(icmp, SOL_RAW, ICMP_FILTER_OPT, (char *)uval, ulen), -EINVAL);

	int n = -1;
	EXPECT_EQ(raw_prot.ioctl(other->sk, SIOCINQ, &n), 0);
	EXPECT_EQ(n, 0);
	rcv(build({.protocol = 200, .payload = std::string(30, 'z')}));
	rcv(build({.protocol = 200, .payload = std::string(10, 'z')}));
	EXPECT_EQ(raw_prot.ioctl(other->sk, SIOCINQ, &n), 0);
	EXPECT_EQ(n, 50) << "the first datagram, IPv4 header included";
	EXPECT_EQ(raw_prot.ioctl(other->sk, SIOCOUTQ, &n), 0);
	EXPECT_EQ(n, 0);
	// The rest goes to multicast routing, which has no table here and knows no other command.
	EXPECT_EQ(raw_prot.ioctl(other->sk, 0x89E0, &n), -ENOENT);
}

TEST_F(raw_test, proc_file_lists_the_sockets)
{
	struct socket *s = raw(IPPROTO_ICMP);
	ASSERT_EQ(bind_to(s, A_ADDR), 0);
	struct vfsmount *mnt = proc_test_mount();
	ASSERT_FALSE(IS_ERR(mnt));
	std::string text = kproc_net_read(mnt, "raw");
	proc_test_umount(mnt);
	// The address prints as its 32-bit value in memory order.
	static const char hex[] = "0123456789ABCDEF";
	std::string local = ": ";
	for (int sh = 28; sh >= 0; sh -= 4)
		local += hex[((u32)A_ADDR >> sh) & 15];
	local += ":0001 00000000:0000 07 ";
	EXPECT_EQ(text.find("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			    "inode ref pointer drops\n"),
		  0u);
	EXPECT_NE(text.find(local), std::string::npos) << text;
}

} // namespace
