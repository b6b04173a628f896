// UDP and UDP-Lite sending over fixture device a: the limits checked
// before routing, the header and checksum written, corking with MSG_MORE
// and UDP_CORK, UDP_SEGMENT's limits, UDP-Lite's coverage, and what a
// full transmit queue does to the result. The datagrams are taken where
// UDP hands them to IP.
#include "udp_env.h"
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>
#include <net/ip.h>
#include <net/dst.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>
#include <arch/uaccess.h>

// What the IP layer would have been given, copied out because the buffer itself is freed at once.
struct sent_dgram {
	std::string bytes; // from the IPv4 header on
	unsigned int gso_size, gso_segs, gso_type;
	u8 ip_summed;
};
// Shared between the replaced send function, which is no fixture member, and the tests. SetUp
// clears both variables so that one test's datagrams and error do not reach the next.
static std::vector<sent_dgram> sent;
static int send_result;

// The linker's wrap option sends calls of ip_send_skb here. The name is the mangled original with
// a prefix, so it has to change with that function's name or parameter types, and C linkage keeps
// it from being mangled again.
extern "C" int __wrap__Z11ip_send_skbP13net_namespaceP7sk_buff(struct net_namespace *, struct sk_buff *skb)
{
	sent_dgram d;
	d.bytes.resize(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, d.bytes.data(), (int)skb->len), 0);
	d.gso_size = skb_shinfo(skb)->gso_size;
	d.gso_segs = skb_shinfo(skb)->gso_segs;
	d.gso_type = skb_shinfo(skb)->gso_type;
	d.ip_summed = skb->ip_summed;
	sent.push_back(d);
	// The callee owns the buffer whatever it returns, so it is freed even when send_result is an
	// error.
	kfree_skb(skb);
	return send_result;
}

namespace {

int setopt(struct socket *s, int level, int name, int val)
{
	// setsockopt reads its value through a user pointer, so the value is first placed in the
	// test's user page, with access opened for just that copy.
	allow_user_access();
	memcpy((void *)HOST_USER_START, &val, sizeof(val));
	prevent_user_access();
	return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, sizeof(int));
}

struct udp_send : udp_receive {
	void SetUp() override
	{
		udp_receive::SetUp();
		host_user_reset();
		sent.clear();
		send_result = 0;
	}
	// Sends len bytes of a pattern (or data) to daddr:dport; 0 for daddr sends without an address.
	int send(struct socket *s, size_t len, __be32 daddr = PEER, u16 dport = 7000, unsigned int flags = 0,
		 const std::string *data = nullptr, const void *ctl = nullptr, unsigned int ctllen = 0)
	{
		// When data is given it must hold at least len bytes. Without it the pattern i * 13 + 5 is
		// sent.
		std::vector<char> buf(len);
		for (size_t i = 0; i < len; i++)
			buf[i] = data ? (*data)[i] : (char)(i * 13 + 5);
		struct kvec vec = {buf.data(), len};
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(dport);
		sin.sin_addr.s_addr = daddr;
		struct msghdr msg = {};
		if (daddr) {
			msg.msg_name = &sin;
			msg.msg_namelen = sizeof(sin);
		}
		msg.msg_flags = flags;
		msg.msg_control = (void *)ctl;
		msg.msg_controllen = ctllen;
		return kernel_sendmsg(s, &msg, &vec, 1, len);
	}
	static const struct udphdr *uh(const sent_dgram &d) { return (const struct udphdr *)(d.bytes.data() + 20); }
	// Verifies a software checksum over cov bytes (0: all) with the full length in the pseudo-header.
	static bool csum_ok(const sent_dgram &d, u8 proto, unsigned int cov = 0)
	{
		// Summing over bytes that include the stored checksum gives 0 when it is right. The fixed
		// 20 assumes an IPv4 header without options.
		const struct ipv4_header *iph = (const struct ipv4_header *)d.bytes.data();
		unsigned int len = (unsigned int)d.bytes.size() - 20;
		return csum_ipv4_pseudo_header(iph->saddr, iph->daddr, len, proto,
					       __csum_partial(d.bytes.data() + 20, (int)(cov ? cov : len), 0)) == 0;
	}
};

TEST_F(udp_send, limits_before_routing)
{
	struct socket *s = make();
	ASSERT_TRUE(s);
	unsigned long noroutes = ip_stats_read(&init_net, ip_mib::OutNoRoutes);
	EXPECT_EQ(send(s, 65536, kfib_addr(10, 99, 0, 1)), -EMSGSIZE) << "an unroutable peer is not looked up";
	EXPECT_EQ(ip_stats_read(&init_net, ip_mib::OutNoRoutes), noroutes);
	EXPECT_EQ(send(s, 10, PEER, 7000, MSG_OOB), -EOPNOTSUPP);
	EXPECT_EQ(send(s, 10, 0), -EDESTADDRREQ) << "unconnected, no address";
	EXPECT_EQ(send(s, 10, PEER, 0), -EINVAL) << "port 0";
	EXPECT_EQ(send(s, 10, kfib_addr(10, 99, 0, 1)), -ENETUNREACH);
	// The same unroutable address now fails in routing and moves the counter by 1, which shows
	// that the oversized send above had been refused before the lookup.
	EXPECT_EQ(ip_stats_read(&init_net, ip_mib::OutNoRoutes), noroutes + 1);
	EXPECT_TRUE(sent.empty());
}

TEST_F(udp_send, header_and_checksum)
{
	struct socket *s = make(IPPROTO_UDP, 5001);
	ASSERT_TRUE(s);
	counters before;
	std::string hello("hello");
	ASSERT_EQ(send(s, 5, PEER, 7000, 0, &hello), 5);
	ASSERT_EQ(sent.size(), 1u);
	const sent_dgram &d = sent[0];
	ASSERT_EQ(d.bytes.size(), 20u + 8u + 5u);
	EXPECT_EQ(ntohs(uh(d)->source), 5001);
	EXPECT_EQ(ntohs(uh(d)->dest), 7000);
	EXPECT_EQ(ntohs(uh(d)->len), 13);
	EXPECT_EQ(d.bytes.substr(28), "hello");
	EXPECT_TRUE(csum_ok(d, IPPROTO_UDP));
	EXPECT_EQ(counters()[udp_mib::OutDatagrams], before[udp_mib::OutDatagrams] + 1);

	// Two payload bytes that make the sum come out as 0: sent as 0xFFFF.
	std::string zero("\0\0", 2);
	ASSERT_EQ(send(s, 2, PEER, 7000, 0, &zero), 2);
	// With a zero payload this checksum is the complement of the sum S of everything else. Sent as
	// the payload, with length, ports and addresses unchanged, it makes the sum S + ~S = 0xFFFF,
	// whose complement is 0. A stored 0 would mean no checksum, hence 0xFFFF.
	__sum16 c = uh(sent[1])->check;
	std::string fill((const char *)&c, 2);
	ASSERT_EQ(send(s, 2, PEER, 7000, 0, &fill), 2);
	EXPECT_EQ(uh(sent[2])->check, 0xFFFF);
	EXPECT_TRUE(csum_ok(sent[2], IPPROTO_UDP));
}

TEST_F(udp_send, broadcast_needs_so_broadcast)
{
	struct socket *s = make();
	ASSERT_TRUE(s);
	EXPECT_EQ(send(s, 10, A_BCAST), -EACCES);
	// The all-ones address belongs to no subnet, so the socket is tied to the device for the send
	// to have a way out.
	s->sk->skc_bound_dev_if = a->ifindex;
	EXPECT_EQ(send(s, 10, htonl(0xffffffff)), -EACCES);
	sock_set_flag(s->sk, SK_FLAG_BROADCAST);
	EXPECT_EQ(send(s, 10, htonl(0xffffffff)), 10);
	EXPECT_EQ(send(s, 10, A_BCAST), 10);
	EXPECT_EQ(sent.size(), 2u);
}

TEST_F(udp_send, corked_datagram_takes_every_send)
{
	struct socket *s = make();
	ASSERT_TRUE(s);
	// MSG_MORE twice, then a plain send to another address: one datagram to the first.
	EXPECT_EQ(send(s, 4, PEER, 7000, MSG_MORE), 4);
	EXPECT_EQ(send(s, 4, PEER, 7000, MSG_MORE), 4);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(send(s, 4, kfib_addr(10, 1, 0, 77), 7001), 4);
	ASSERT_EQ(sent.size(), 1u);
	// 8 header bytes and three sends of 4. The address and port given with the last send are
	// ignored, because the first send fixed them for the whole datagram.
	EXPECT_EQ(ntohs(uh(sent[0])->len), 8 + 12);
	EXPECT_EQ(((const struct ipv4_header *)sent[0].bytes.data())->daddr, PEER);
	EXPECT_EQ(ntohs(uh(sent[0])->dest), 7000);
	EXPECT_TRUE(csum_ok(sent[0], IPPROTO_UDP));

	// UDP_CORK holds sends until it is cleared.
	ASSERT_EQ(setopt(s, SOL_UDP, UDP_CORK, 1), 0);
	EXPECT_EQ(send(s, 1000, PEER), 1000);
	EXPECT_EQ(send(s, 1000, PEER), 1000);
	// Still only the datagram from the first half of the test: nothing leaves while the option
	// holds.
	EXPECT_EQ(sent.size(), 1u);
	ASSERT_EQ(setopt(s, SOL_UDP, UDP_CORK, 0), 0);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(ntohs(uh(sent[1])->len), 2008) << "the two sends are one datagram, cut for the device";
	EXPECT_EQ(sent[1].bytes.size(), 20u + 2008u);
	EXPECT_TRUE(csum_ok(sent[1], IPPROTO_UDP));
	EXPECT_EQ(udp_sk(s->sk)->pending, 0);
}

TEST_F(udp_send, segmentation_limits)
{
	struct socket *s = make();
	ASSERT_TRUE(s);
	ASSERT_EQ(setopt(s, SOL_UDP, UDP_SEGMENT, 500), 0);
	// 64000 / 500 is exactly 128 segments, the most one send may ask for. One byte more needs a
	// 129th and is refused.
	ASSERT_EQ(send(s, 64000, PEER), 64000);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].gso_size, 500u);
	EXPECT_EQ(sent[0].gso_segs, 128u);
	EXPECT_EQ(sent[0].gso_type, (unsigned int)SKB_GSO_UDP_L4);
	EXPECT_EQ(sent[0].bytes.size(), 20u + 8u + 64000u);
	EXPECT_EQ(send(s, 64001, PEER), -EINVAL);
	EXPECT_EQ(send(s, 400, PEER), 400) << "one segment's worth goes out plain";
	EXPECT_EQ(sent.back().gso_size, 0u);

	// A segment beyond the path's fragment size, from a control message.
	u8 ctl[16] = {};
	// The control message is a 4-byte length, level and type, then a 2-byte segment size: 14 bytes
	// in all, padded to 16 in the buffer.
	put_unaligned_be32(14, ctl);
	put_unaligned_be32(SOL_UDP, ctl + 4);
	put_unaligned_be32(UDP_SEGMENT, ctl + 8);
	// 1473 with 8 bytes of UDP and 20 of IPv4 header is 1501, one over a fragment size of 1500. It
	// also overrides the socket's own 500, which would have passed.
	put_unaligned_be16(1473, ctl + 12);
	EXPECT_EQ(send(s, 3000, PEER, 7000, 0, nullptr, ctl, 16), -EMSGSIZE);
	put_unaligned_be32(13, ctl);
	EXPECT_EQ(send(s, 3000, PEER, 7000, 0, nullptr, ctl, 16), -EINVAL) << "UDP_SEGMENT's message is 14 bytes";

	struct socket *lite = make(IPPROTO_UDPLITE, 5002);
	ASSERT_TRUE(lite);
	ASSERT_EQ(setopt(lite, SOL_UDP, UDP_SEGMENT, 500), 0);
	// Setting the option succeeds on UDP-Lite and the send is what fails, even for 100 bytes,
	// which plain UDP would send unsegmented.
	EXPECT_EQ(send(lite, 1000, PEER), -EIO);
	EXPECT_EQ(send(lite, 100, PEER), -EIO) << "refused whatever the size";
}

TEST_F(udp_send, full_transmit_queue)
{
	struct socket *s = make();
	ASSERT_TRUE(s);
	send_result = -ENOBUFS;
	counters before;
	EXPECT_EQ(send(s, 10, PEER), 10) << "without IP_RECVERR the loss is not reported";
	EXPECT_EQ(counters()[udp_mib::SndbufErrors], before[udp_mib::SndbufErrors] + 1);
	EXPECT_EQ(counters()[udp_mib::OutDatagrams], before[udp_mib::OutDatagrams]);
	ip_sock_set_recverr(s->sk);
	EXPECT_EQ(send(s, 10, PEER), -ENOBUFS);
	// Both lost datagrams were counted. IP_RECVERR decides only whether the caller is told, not
	// whether the loss is recorded.
	EXPECT_EQ(counters()[udp_mib::SndbufErrors], before[udp_mib::SndbufErrors] + 2);
}

TEST_F(udp_send, udplite_send_coverage)
{
	struct socket *s = make(IPPROTO_UDPLITE, 5003);
	ASSERT_TRUE(s);
	ASSERT_EQ(setopt(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20), 0);
	// The first datagram is 108 bytes with its header, so the coverage of 20 stands. The second is
	// only 18 bytes, so the coverage shrinks to the whole datagram.
	struct {
		size_t payload;
		u16 field;
		unsigned int covered;
	} cases[] = {{100, 20, 20}, {10, 18, 18}};
	for (auto &c : cases) {
		sent.clear();
		ASSERT_EQ(send(s, c.payload, PEER), (int)c.payload);
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(ntohs(uh(sent[0])->len), c.field) << c.payload;
		EXPECT_EQ(sent[0].bytes.size(), 20u + 8u + c.payload);
		EXPECT_TRUE(csum_ok(sent[0], IPPROTO_UDPLITE, c.covered)) << c.payload;
		EXPECT_EQ(sent[0].ip_summed, CSUM_NONE);
	}
	// Bytes past the coverage are not in the sum.
	std::string a(100, 'a'), b(100, 'a');
	// Payload byte 50 lies 58 bytes into the datagram, well past the 20 covered.
	b[50] = 'b';
	sent.clear();
	ASSERT_EQ(send(s, 100, PEER, 7000, 0, &a), 100);
	ASSERT_EQ(send(s, 100, PEER, 7000, 0, &b), 100);
	EXPECT_EQ(uh(sent[0])->check, uh(sent[1])->check);
}

} // namespace

/* ---- Control-group programs ---- */

namespace {

// Address programs: answer ans, rewrite the port to new_port (when set) and the sendmsg source to new_src.
u32 ans;
// Written into the address whatever its value, 0 included; the port 0 case relies on that.
u16 new_port;
__be32 new_src;
int prog_calls;
u32 addr_prog(const void *ctx, const struct bpf_insn *)
{
	auto *k = (struct bpf_sock_addr_kern *)ctx;
	prog_calls++;
	if (k->uaddr->sa_family == AF_INET)
		((struct sockaddr_in *)k->uaddr)->sin_port = htons(new_port);
	// t_ctx points at the source address a sendmsg program may replace. A new_src of 0 leaves the
	// routed source alone.
	if (k->t_ctx && new_src)
		*(__be32 *)k->t_ctx = new_src;
	return ans;
}

TEST_F(udp_send, group_programs_rewrite_the_destination_and_source)
{
	// The chosen source must be an address of this host, so it is added to the local table first,
	// under the lock that guards route changes.
	constexpr __be32 OTHER_LOCAL = kfib_addr(10, 1, 0, 3);
	rtnl_lock();
	ASSERT_EQ(insert(local(OTHER_LOCAL, RTN_LOCAL, RT_SCOPE_HOST), local_tb), 0);
	rtnl_unlock();
	struct socket *s = make(IPPROTO_UDP, 5002);
	ASSERT_TRUE(s);
	struct {
		const char *what;
		u32 answer;
		u16 port;
		__be32 src;
		int result;
		u16 sent_to;
	} cases[] = {
		{"rewritten port", 1, 7001, 0, 10, 7001},
		{"chosen source", 1, 7002, OTHER_LOCAL, 10, 7002},
		{"refused", 0, 7003, 0, -EPERM, 0},
		{"port 0", 1, 0, 0, -EINVAL, 0},
	};
	kcgroup_progs send4(s->sk, cg_sendmsg4, {addr_prog});
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sent.clear();
		ans = c.answer;
		new_port = c.port;
		new_src = c.src;
		// The send names port 7000, which no row uses, so a datagram to 7001 or 7002 can only come
		// from the program's rewrite.
		EXPECT_EQ(send(s, 10), c.result);
		ASSERT_EQ(sent.size(), c.result > 0 ? 1u : 0u);
		if (sent.empty())
			continue;
		EXPECT_EQ(ntohs(uh(sent[0])->dest), c.sent_to);
		EXPECT_EQ(((const struct ipv4_header *)sent[0].bytes.data())->saddr, c.src ? c.src : A_ADDR);
	}

	// A connected send keeps its peer and is not asked.
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(7000);
	peer.sin_addr.s_addr = PEER;
	ASSERT_EQ(kernel_connect(s, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	// The program is still attached and keeps the last row's port of 0. If it were asked, the send
	// below would fail with -EINVAL as well as raise this count.
	prog_calls = 0;
	sent.clear();
	EXPECT_EQ(send(s, 10, 0), 10);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(ntohs(uh(sent[0])->dest), 7000);
	EXPECT_EQ(prog_calls, 0);
}

TEST_F(udp_send, group_programs_rewrite_the_received_source)
{
	struct socket *s = make(IPPROTO_UDP, 5000);
	ASSERT_TRUE(s);
	ASSERT_EQ(deliver(pkt{}), 0);
	ans = 1;
	new_port = 9;
	new_src = 0;
	struct sockaddr_in from = {};
	{
		// The program is attached only after the datagram was queued, so the rewrite happens at
		// the read. The block ends its attachment before the results are checked.
		kcgroup_progs recv4(s->sk, cg_recvmsg4, {addr_prog});
		EXPECT_EQ(recv(s, 200, 0, nullptr, nullptr, &from), 20);
	}
	EXPECT_EQ(from.sin_addr.s_addr, PEER);
	// The datagram came from port 6000; the reader sees 9, while the address, which the program
	// left alone, is still the sender's.
	EXPECT_EQ(ntohs(from.sin_port), 9);
}

} // namespace
