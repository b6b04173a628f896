// TCP segments as they leave: the header and options the transmitter
// writes (byte-exact), the checksum set-up, MSS and path-MTU probing, the
// receive window offered, and the control segments: SYN, SYN-ACK, ACK,
// RST and FIN.
#include <string>
#include <vector>

#include "ktest.h"
#include "../../../net/mptcp/protocol.h"
#include "support/klog.h"
#include "support/ktcp.h"
#include "support/kcgroup_progs.h"
#include "support/kwarn.h"
#include <net/bpf_sock_helpers.h>
#include <zelvo/filter.h>
#include <net/tcp.h>
#include <net/dst.h>
#include <net/tcp_metrics.h>
#include <zelvo/netdevice.h>
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <uapi/rtnetlink.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/uio.h>
#include <zelvo/errno.h>
#include <zelvo/timekeeping.h>
#include <zelvo/fault_inject.h>

namespace {

using bytes = std::vector<unsigned char>;

// Writes the bytes as lowercase pairs with one space between, so expected segments can be given as
// readable text. The range stops at the end of the buffer. Since n bytes take 3n - 1 characters,
// the tests cut four bytes out with a length of 11 and eight with 23.
std::string hex(const bytes &b, size_t from = 0, size_t to = ~size_t(0))
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = from; i < b.size() && i < to; i++) {
		if (!s.empty())
			s += ' ';
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}
// Neither reader checks bounds, so the offset must lie inside the segment. In a TCP header the
// sequence number is at 4, the acknowledgment at 8, the window at 14 and the urgent pointer at 18.
u16 be16(const bytes &b, size_t at) { return (u16)(b[at] << 8 | b[at + 1]); }
u32 be32(const bytes &b, size_t at) { return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3]; }

// A route with a settable MTU, advertised MSS and metrics.
u32 route_mtu = 1500, route_advmss = 1460;
// The callbacks read globals, so a test can change the MTU of a route a socket already holds;
// SetUp restores both values.
u32 test_mtu(const struct dst_entry *) { return route_mtu; }
u32 test_advmss(const struct dst_entry *) { return route_advmss; }
// The route keeps using the metrics array it is given here, so writing rt.metrics, indexed by RTAX
// number minus one, takes effect at once.
struct test_route {
	struct dst_ops ops = {};
	struct dst_entry dst = {};
	u32 metrics[RTAX_MAX] = {};
	test_route()
	{
		ops.mtu = test_mtu;
		ops.default_advmss = test_advmss;
		// The route is a member and not a heap object. The large starting reference count keeps
		// releases by the code under test from bringing it to zero.
		dst_init(&dst, &ops, nullptr, 1 << 20, DST_OBSOLETE_NONE, DST_NOCOUNT);
		dst_init_metrics(&dst, metrics, true);
	}
};

// Sends through a real socket whose output ktcp_capture_on diverts, so tests compare raw segments
// that begin at the TCP header. SetUp fixes ports, addresses, sequence numbers and the clock,
// which is why expected bytes can be literals. The captured list and the namespace settings are
// shared between tests, so SetUp resets the ones it names; a test that changes another must
// restore it itself.
struct tcp_out : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	struct sock *sk = nullptr;
	struct tcp_sock *tp = nullptr;
	test_route rt;
	struct net_namespace *net = &init_net;

	void SetUp() override
	{
		ktcp_captured().clear();
		route_mtu = 1500;
		route_advmss = 1460;
		net->ipv4.sysctl_tcp_timestamps = 1;
		net->ipv4.sysctl_tcp_window_scaling = 1;
		net->ipv4.sysctl_tcp_sack = 1;
		net->ipv4.sysctl_tcp_workaround_signed_windows = 0;
		net->ipv4.sysctl_tcp_shrink_window = 0;
		net->ipv4.sysctl_tcp_mtu_probing = 0;
		net->ipv4.sysctl_tcp_ecn = 2;
		tcp_memory_pressure = 0;
		sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
		tp = tcp_sk(sk);
		ktcp_capture_on(sk);
		inet_sk(sk)->inet_sport = htons(40000);
		inet_sk(sk)->inet_saddr = htonl(0x0a000001);
		sk->skc_dport = htons(80);
		sk->skc_daddr = htonl(0x0a000002);
		tp->advmss = 1460;
		tp->rx_opt.mss_clamp = 65535;
		tp->rcv_wnd = 65535;
		tp->rx_opt.rcv_wscale = 7;
		tp->tcp_clock_cache = 5000000000ULL; // 5,000 ms
		// The clock's 5,000 ms plus this offset is 5100, which shows as 00 00 13 ec in the
		// expected timestamp options.
		tp->tsoffset = 100;
		tp->rx_opt.ts_recent = 0x11223344;
		// Equal pointers mean that nothing is queued or in flight. 1000 and 5000 appear in the
		// headers as 03 e8 and 13 88.
		tp->write_seq = tp->snd_una = tp->snd_nxt = tp->snd_up = 1000;
		tp->rcv_nxt = tp->rcv_wup = 5000;
	}
	void TearDown() override
	{
		// The window tests set this count by hand with no buffers behind it, so it must be zero
		// again before the socket is destroyed.
		atomic_set(&sk->sk_backlog.rmem_alloc, 0);
		// The route belongs to the fixture and was lent without a reference, so the close must not
		// find it.
		sk->sk_dst_cache = nullptr;
		inet_csk(sk)->icsk_ack.pending = 0;
		// A socket already in the closed state begins no closing handshake, so tcp_close just
		// frees it.
		sk->skc_state = SK_ST_CLOSE;
		tcp_close(sk, 0);
		tcp_memory_pressure = 0;
	}

	// A queued segment without data.
	static struct sk_buff *control_skb(u32 seq, u8 flags)
	{
		struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
		// The transmitter writes the header in front of the data, so the whole header room has to
		// be reserved before anything is put in.
		skb_reserve(skb, MAX_TCP_HEADER);
		TCP_SKB_CB(skb)->seq = seq;
		// SYN and FIN take a sequence number although they carry no bytes: a SYN at 1000 ends at
		// 1001, a bare ACK at 1000.
		TCP_SKB_CB(skb)->end_seq = seq + ((flags & (TCPHDR_SYN | TCPHDR_FIN)) ? 1 : 0);
		TCP_SKB_CB(skb)->tcp_flags = flags;
		tcp_skb_pcount_set(skb, 1);
		return skb;
	}
	// A segment of len data bytes held in its linear area.
	static struct sk_buff *data_skb(u32 seq, unsigned int len, u8 flags)
	{
		struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
		skb_reserve(skb, MAX_TCP_HEADER);
		memset(skb_put(skb, len), 0x5a, len);
		TCP_SKB_CB(skb)->seq = seq;
		TCP_SKB_CB(skb)->end_seq = seq + len;
		TCP_SKB_CB(skb)->tcp_flags = flags;
		tcp_skb_pcount_set(skb, 1);
		return skb;
	}
	// Into the retransmit tree, charged as a sent segment is.
	void queue_rtx(struct sk_buff *skb)
	{
		// The tree is ordered by sequence number with before(), which also holds when the numbers
		// wrap around.
		struct rb_node **p = &tp->tcp_rtx_queue.node, *parent = nullptr;
		while (*p) {
			parent = *p;
			p = before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(rb_entry(parent, struct sk_buff, rbnode))->seq)
				    ? &parent->left
				    : &parent->right;
		}
		rb_link_node(&skb->rbnode, parent, p);
		rb_insert_color(&skb->rbnode, &tp->tcp_rtx_queue);
		// Both the queued size and the memory charge are raised by the true size, since the purge
		// at close gives both back.
		sk->sk_wmem_queued += (int)skb->truesize;
		sk_mem_charge(sk, (int)skb->truesize);
	}
	// Returns a reference into the captured list, which clearing the list or sending again may
	// invalidate; tests that alter the bytes take a copy. A missing segment is reported as a
	// failure and yields an empty vector, so check the count before indexing into it.
	const bytes &sent(size_t i = 0)
	{
		static bytes none;
		if (i >= ktcp_captured().pkts.size()) {
			ADD_FAILURE() << "no segment " << i << " was sent";
			return none;
		}
		return ktcp_captured().pkts[i];
	}
	// The upper four bits of byte 12 give the header length in 32-bit words: 0xa is 40 bytes, and
	// 15 words, or 60 bytes, is the limit.
	static unsigned int hdrlen(const bytes &p) { return (p[12] >> 4) * 4u; }
	static std::string options(const bytes &p) { return hex(p, 20, hdrlen(p)); }
};

/* ---- Header and options ---- */

TEST_F(tcp_out, syn_and_established_segments_carry_the_planned_options_byte_for_byte)
{
	struct tcp_fastopen_request *fo = (struct tcp_fastopen_request *)kzalloc(sizeof(*fo), GFP_KERNEL);
	// The default SYN reads as MSS 1460 (05 b4), SACK permitted, a timestamp of 5100 echoing
	// ts_recent, then a NOP and a window shift of 7. SACK permitted takes the two bytes that would
	// otherwise pad the timestamp; without timestamps two NOPs pad it instead.
	struct {
		const char *name;
		u8 flags;
		int timestamps;
		int fastopen; // 0 none, 1 cookie, 2 experimental cookie
		int sacks;    // stored SACK blocks, timestamps negotiated
		const char *opts;
	} cases[] = {
		{"SYN with defaults", TCPHDR_SYN, 1, 0, -1,
		 "02 04 05 b4 04 02 08 0a 00 00 13 ec 11 22 33 44 01 03 03 07"},
		{"SYN without timestamps", TCPHDR_SYN, 0, 0, -1, "02 04 05 b4 01 01 04 02 01 03 03 07"},
		{"SYN with a Fast Open cookie", TCPHDR_SYN, 1, 1, -1,
		 "02 04 05 b4 04 02 08 0a 00 00 13 ec 11 22 33 44 01 03 03 07 "
		 "22 0a c1 c2 c3 c4 c5 c6 c7 c8 01 01"},
		{"SYN with an experimental Fast Open cookie", TCPHDR_SYN, 1, 2, -1,
		 "02 04 05 b4 04 02 08 0a 00 00 13 ec 11 22 33 44 01 03 03 07 "
		 "fe 0c f9 89 c1 c2 c3 c4 c5 c6 c7 c8"},
		{"established with 4 stored SACK blocks sends 3", TCPHDR_ACK, 1, 0, 4,
		 "01 01 08 0a 00 00 13 ec 11 22 33 44 01 01 05 1a "
		 "00 00 00 0a 00 00 00 14 00 00 00 1e 00 00 00 28 00 00 00 32 00 00 00 3c"},
		{"established with 1 SACK block", TCPHDR_ACK, 1, 0, 1,
		 "01 01 08 0a 00 00 13 ec 11 22 33 44 01 01 05 0a 00 00 00 0a 00 00 00 14"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ktcp_captured().clear();
		net->ipv4.sysctl_tcp_timestamps = c.timestamps;
		tp->fastopen_req = nullptr;
		tp->syn_fastopen = tp->syn_fastopen_exp = 0;
		if (c.fastopen) {
			fo->cookie.len = 8;
			fo->cookie.exp = c.fastopen == 2;
			for (int i = 0; i < 8; i++)
				fo->cookie.val[i] = (u8)(0xc1 + i);
			tp->fastopen_req = fo;
		}
		// A sacks value of -1 marks the SYN cases, where nothing is negotiated yet; from 0 up the
		// connection counts as having agreed on timestamps.
		tp->rx_opt.tstamp_ok = c.sacks >= 0;
		tp->rx_opt.num_sacks = (u8)(c.sacks > 0 ? c.sacks : 0);
		// The blocks are 10-20, 30-40, 50-60 and 70-80. Timestamps take 12 of the 40 option bytes,
		// and the remaining 28 hold 4 + 3 x 8, so the fourth block is left out and the length byte
		// is 2 + 24 = 0x1a.
		for (int i = 0; i < 4; i++)
			tp->selective_acks[i] = {(u32)(10 + 20 * i), (u32)(20 + 20 * i)};
		// Transmitting recomputes the offered window, so each case starts again from the same
		// value.
		tp->rcv_wnd = 65535;

		ASSERT_EQ(tcp_transmit_segment(sk, control_skb(1000, c.flags), 0, GFP_KERNEL, tp->rcv_nxt), 0);
		ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
		const bytes &p = sent();
		EXPECT_EQ(options(p), c.opts);
		EXPECT_EQ(hdrlen(p) % 4, 0u);
		// Ports 40000 and 80, sequence 1000 and acknowledgment 5000.
		EXPECT_EQ(hex(p, 0, 12), "9c 40 00 50 00 00 03 e8 00 00 13 88");
		EXPECT_EQ(p[13], c.flags);
		EXPECT_EQ(be16(p, 18), 0); // urgent pointer
		// The shift of 7 does not apply to a SYN, whose window field is taken as it stands.
		if (c.flags & TCPHDR_SYN)
			EXPECT_EQ(be16(p, 14), 65535); // unscaled
		if (c.fastopen) {
			EXPECT_EQ(tp->syn_fastopen, 1);
			EXPECT_EQ(tp->syn_fastopen_exp, c.fastopen == 2);
		}
	}
	// Detached before the free, so that closing the socket does not find a dangling request.
	tp->fastopen_req = nullptr;
	kfree(fo);
}

TEST_F(tcp_out, a_pending_duplicate_sack_goes_first_and_is_sent_once)
{
	sk->skc_state = SK_ST_ESTABLISHED;
	tp->rx_opt.num_sacks = 1;
	tp->rx_opt.dsack = 1;
	// The duplicate range comes first, giving length 2 + 2 x 8 = 0x12. Sending it clears dsack, so
	// the second ACK carries just the ordinary block with length 0x0a.
	tp->duplicate_sack[0] = {100, 200};
	tp->selective_acks[0] = {300, 400};
	ASSERT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(options(sent()), "01 01 05 12 00 00 00 64 00 00 00 c8 00 00 01 2c 00 00 01 90");
	EXPECT_EQ(tp->rx_opt.dsack, 0);
	ASSERT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(options(sent(1)), "01 01 05 0a 00 00 01 2c 00 00 01 90");
}

TEST_F(tcp_out, the_largest_fast_open_cookie_fills_the_option_budget)
{
	struct tcp_fastopen_request *fo = (struct tcp_fastopen_request *)kzalloc(sizeof(*fo), GFP_KERNEL);
	// 20 option bytes remain after MSS, timestamps and window scale; 16 + 4 needs 20 and fits, 16 + 2 too.
	fo->cookie.len = 16;
	fo->cookie.exp = true;
	tp->fastopen_req = fo;
	ASSERT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_SYN), 0, GFP_KERNEL, 0), 0);
	// 20 bytes of header, 20 of ordinary options and 20 for the cookie make 60, the most the
	// length field can express.
	EXPECT_EQ(hdrlen(sent()), 60u);
	// With a route MSS metric the socket's advertised MSS is lowered for good.
	rt.metrics[RTAX_ADVMSS - 1] = 1200;
	sk->sk_dst_cache = &rt.dst;
	tp->syn_fastopen = 0;
	ASSERT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_SYN), 0, GFP_KERNEL, 0), 0);
	// Offset 22 is the MSS value: the MSS option comes first, two bytes after the 20-byte header.
	EXPECT_EQ(be16(sent(1), 22), 1200);
	EXPECT_EQ(tp->advmss, 1200);
	tp->fastopen_req = nullptr;
	kfree(fo);
}

TEST_F(tcp_out, syn_carries_the_mptcp_option_when_the_cookie_leaves_room)
{
	// The socket borrows this zeroed context. It is detached and is_mptcp cleared before the free,
	// so the close does not touch it.
	auto *ctx = (struct mptcp_subflow_context *)calloc(1, sizeof(struct mptcp_subflow_context));
	ctx->request_mptcp = 1;
	inet_csk(sk)->icsk_ulp_data = ctx;
	tp->is_mptcp = 1;
	struct tcp_fastopen_request *fo = (struct tcp_fastopen_request *)kzalloc(sizeof(*fo), GFP_KERNEL);
	// 20 option bytes remain after MSS, timestamps and window scale; the 4-byte MPTCP option comes last.
	const struct {
		int cookie;
		bool option;
	} cases[] = {
		{14, true}, // 2 + 14 = 16: exactly 4 left
		{15, false}, // 2 + 15 rounds to 20: none left
	};
	for (const auto &c : cases) {
		ktcp_captured().clear();
		fo->cookie.len = c.cookie;
		tp->fastopen_req = fo;
		tp->syn_fastopen = 0;
		EXPECT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_SYN), 0, GFP_KERNEL, 0), 0);
		bytes p = sent();
		std::string o = options(p);
		EXPECT_EQ(tp->syn_fastopen, 1) << c.cookie << ": " << o;
		// Both cases fill the header, so its length does not tell them apart: 16 cookie bytes plus
		// 4 for MPTCP, or 17 padded to 20. The search for kind 30 with length 4 does.
		EXPECT_EQ(hdrlen(p), 60u) << c.cookie << ": " << o;
		EXPECT_EQ(o.find("1e 04") != std::string::npos, c.option) << c.cookie << ": " << o;
	}
	tp->fastopen_req = nullptr;
	kfree(fo);
	tp->is_mptcp = 0;
	inet_csk(sk)->icsk_ulp_data = nullptr;
	free(ctx);
}

TEST_F(tcp_out, segments_cut_by_offload_get_psh)
{
	struct sk_buff *skb = data_skb(1000, 3000, TCPHDR_ACK);
	// Three packets of 1000 bytes make this a segment for the device to cut. Nothing cuts it here,
	// so one segment of 3020 bytes is captured while the counters advance by three packets.
	tcp_skb_pcount_set(skb, 3);
	TCP_SKB_CB(skb)->tcp_gso_size = 1000;
	ASSERT_EQ(tcp_transmit_segment(sk, skb, 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(sent()[13], TCPHDR_ACK | TCPHDR_PSH);
	EXPECT_EQ(sent().size(), 20u + 3000u);
	EXPECT_EQ(tp->data_segs_out, 3u);
	EXPECT_EQ(tp->bytes_sent, 3000u);

	ASSERT_EQ(tcp_transmit_segment(sk, data_skb(4000, 1000, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(sent(1)[13], TCPHDR_ACK);
}

TEST_F(tcp_out, urgent_pointer_beyond_65535_is_sent_only_while_it_points_past_snd_nxt)
{
	// The segment starts at 1000 and the urgent point is 71000, a distance of 70,000 that the
	// 16-bit field cannot hold. The field then says 65535, provided 1000 + 65535 lies beyond
	// snd_nxt: at 66535 it does not and the flag is dropped, at 66534 it does.
	struct {
		u32 snd_nxt;
		bool urg;
		u16 ptr;
	} cases[] = {
		{1000 + 1000, true, 65535},
		{1000 + 65535, false, 0},
		{1000 + 65534, true, 65535},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.snd_nxt);
		ktcp_captured().clear();
		tp->snd_una = 1000;
		tp->snd_up = 1000 + 70000;
		tp->snd_nxt = c.snd_nxt;
		ASSERT_EQ(tcp_transmit_segment(sk, data_skb(1000, 100, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
		EXPECT_EQ((sent()[13] & TCPHDR_URG) != 0, c.urg);
		EXPECT_EQ(be16(sent(), 18), c.ptr);
	}
	// Within 65,536 of the start the pointer is exact.
	ktcp_captured().clear();
	// The distance is now 1300 - 1000 = 300 and fits the field as it is.
	tp->snd_up = 1000 + 300;
	ASSERT_EQ(tcp_transmit_segment(sk, data_skb(1000, 100, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(be16(sent(), 18), 300);
	EXPECT_TRUE(sent()[13] & TCPHDR_URG);
}

// RFC 1071 sum of a byte string, as a peer checks it.
u32 ones_sum(const bytes &b, u32 sum = 0)
{
	for (size_t i = 0; i + 1 < b.size(); i += 2)
		sum += (u32)(b[i] << 8 | b[i + 1]);
	if (b.size() & 1)
		sum += (u32)b.back() << 8;
	return sum;
}
// The carry is added back until none is left, as one round can produce another: 0x1ffff gives
// 0x10000, which gives 1.
u16 fold(u32 sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

TEST_F(tcp_out, checksum_is_left_for_completion_over_the_pseudo_header)
{
	// An odd number of data bytes, so the padding of the last word is covered too.
	ASSERT_EQ(tcp_transmit_segment(sk, data_skb(1000, 101, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	bytes p = sent();
	// The device completes: the sum over the segment as sent, complemented.
	u16 final_check = (u16)~fold(ones_sum(p));
	// The transmitter leaves the folded pseudo-header sum in the checksum field. Summing the
	// segment with that value in place therefore already includes the pseudo-header, and the
	// complement is what goes on the wire.
	p[16] = (u8)(final_check >> 8);
	p[17] = (u8)final_check;
	// The peer's check over pseudo-header and segment.
	u32 pseudo = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 6 + (u32)p.size();
	// The receiver adds addresses, protocol 6 and length to the segment with its checksum; for an
	// intact segment the folded result is all ones.
	EXPECT_EQ(fold(ones_sum(p, pseudo)), 0xffff);
}

TEST_F(tcp_out, a_cloned_send_keeps_the_queued_segment_and_counts)
{
	struct sk_buff *skb = control_skb(1000, TCPHDR_SYN);
	unsigned long out = tcp_stats_read(net, tcp_mib::OutSegs);
	// A third argument of 1 sends a clone and leaves the segment with the caller; with 0 the call
	// takes the segment over. The fixed clock makes the two copies identical, timestamps included.
	ASSERT_EQ(tcp_transmit_segment(sk, skb, 1, GFP_KERNEL, 0), 0);
	ASSERT_EQ(tcp_transmit_segment(sk, skb, 1, GFP_KERNEL, 0), 0);
	EXPECT_EQ(ktcp_captured().pkts.size(), 2u);
	EXPECT_EQ(sent(0), sent(1));
	EXPECT_EQ(skb->len, 0u); // the queued copy has no header pushed
	EXPECT_EQ(tcp_stats_read(net, tcp_mib::OutSegs), out + 2);
	EXPECT_EQ(tp->segs_out, 2u);
	// Sent, it joined the time-sorted list, whose link shares the destructor's word.
	EXPECT_EQ(tp->tsorted_sent_queue.prev, &skb->tcp_tsorted_anchor);
	// The list link must go first and its word be cleared, since freeing the segment would
	// otherwise take the link for a destructor.
	list_del(&skb->tcp_tsorted_anchor);
	tcp_skb_tsorted_clear(skb);
	kfree_skb(skb);

	// A network-layer drop code is passed on after a window reduction starts;
	// congestion notified (2) is success.
	ktcp_captured().result = 2;
	EXPECT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(inet_csk(sk)->icsk_ca_state, TCP_CA_CWR);
	// Back to Open, so that the next check sees a new reduction and not the one left from the
	// previous send.
	inet_csk(sk)->icsk_ca_state = TCP_CA_Open;
	ktcp_captured().result = 1;
	EXPECT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 1);
	EXPECT_EQ(inet_csk(sk)->icsk_ca_state, TCP_CA_CWR);
	ktcp_captured().result = -ENOBUFS;
	EXPECT_EQ(tcp_transmit_segment(sk, control_skb(1000, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), -ENOBUFS);
}

TEST_F(tcp_out, ecn_marks_new_data_and_takes_a_pending_cwr)
{
	// A pending CWR is used up by the segment that carries it, while the demand to echo congestion
	// stays and sets ECE on both sends.
	tp->ecn_flags = TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR;
	tp->snd_nxt = 1000;
	ASSERT_EQ(tcp_transmit_segment(sk, data_skb(1000, 100, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(sent()[13], TCPHDR_ACK | TCPHDR_CWR | TCPHDR_ECE);
	// The low two bits of the TOS byte are the ECN field; 2 is ECT(0). They are set because the
	// segment starts at snd_nxt and so is new data.
	EXPECT_EQ(inet_sk(sk)->tos & 3, 2);
	EXPECT_EQ(tp->ecn_flags, TCP_ECN_OK | TCP_ECN_DEMAND_CWR);
	// A retransmission goes without ECT and without CWR.
	tp->snd_nxt = 2000;
	tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
	ASSERT_EQ(tcp_transmit_segment(sk, data_skb(1000, 100, TCPHDR_ACK), 0, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(sent(1)[13], TCPHDR_ACK | TCPHDR_ECE);
	EXPECT_EQ(inet_sk(sk)->tos & 3, 0);
	tp->ecn_flags = 0;
}

/* ---- MSS and path-MTU probing ---- */

TEST_F(tcp_out, mss_follows_the_path_mtu_the_options_and_the_peer_window)
{
	// 1500 less 20 of IP and 32 of TCP header gives 1448. A peer window of 2000 limits the MSS to
	// half, one of 400 to all of it, and 0 sets no limit. For the window of 20 the floor is 68 -
	// 40 = 28. An MTU of 60 would leave 20 and is raised to 48.
	struct {
		const char *name;
		u16 header_len;
		u32 max_window;
		u32 pmtu;
		unsigned int mss;
	} cases[] = {
		{"1,500 with timestamps", 32, 0, 1500, 1448},
		{"1,500 without options", 20, 0, 1500, 1460},
		{"half of a large peer window", 20, 2000, 1500, 1000},
		{"a tiny window bounds to all of it", 20, 400, 1500, 400},
		{"40-byte header floor", 40, 20, 1500, 28},
		{"the minimum send MSS", 20, 0, 60, 48},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		tp->tcp_header_len = c.header_len;
		tp->max_window = c.max_window;
		EXPECT_EQ(tcp_sync_mss(sk, c.pmtu), c.mss);
		EXPECT_EQ(tp->mss_cache, c.mss);
		// The MTU used is recorded, so that a later change of the route's MTU can be noticed.
		EXPECT_EQ(inet_csk(sk)->icsk_pmtu_cookie, c.pmtu);
	}
	tp->tcp_header_len = 32;
	tp->max_window = 0;
	// The clamp holds before options are taken off: 1000 - 12 = 988. The reverse direction adds 32
	// and 20 to 1448.
	tp->rx_opt.mss_clamp = 1000;
	EXPECT_EQ(tcp_mtu_to_mss(sk, 1500), 988);
	EXPECT_EQ(tcp_mss_to_mtu(sk, 1448), 1500);
	// A peer's tiny MSS is raised to the namespace's smallest sending MSS (before the 12 option bytes).
	tp->rx_opt.mss_clamp = 20;
	for (int floor : {48, 100}) {
		init_net.ipv4.sysctl_tcp_min_snd_mss = floor;
		EXPECT_EQ(tcp_mtu_to_mss(sk, 1500), floor - 12);
	}
	// SetUp does not restore this setting, so it goes back to 48 here.
	init_net.ipv4.sysctl_tcp_min_snd_mss = 48;
}

TEST_F(tcp_out, effective_mss_counts_the_options_this_segment_carries)
{
	tp->tcp_header_len = 32;
	tp->rx_opt.tstamp_ok = 1;
	tcp_sync_mss(sk, 1500);
	EXPECT_EQ(tcp_effective_mss(sk), 1448u);
	// Three SACK blocks take 4 + 3 x 8 = 28 bytes off the room for data.
	tp->rx_opt.num_sacks = 3;
	EXPECT_EQ(tcp_effective_mss(sk), 1448u - 28u);
	// No timestamp after all: the segment has room for 12 more bytes.
	tp->rx_opt.num_sacks = 0;
	tp->rx_opt.tstamp_ok = 0;
	EXPECT_EQ(tcp_effective_mss(sk), 1460u);
	// A route whose MTU changed re-synchronises first.
	tp->rx_opt.tstamp_ok = 1;
	// The MTU recorded last was 1500, so the new 1400 forces a new calculation: 1400 - 20 - 32 =
	// 1348.
	route_mtu = 1400;
	sk->sk_dst_cache = &rt.dst;
	EXPECT_EQ(tcp_effective_mss(sk), 1348u);
	EXPECT_EQ(inet_csk(sk)->icsk_pmtu_cookie, 1400u);
}

TEST_F(tcp_out, probing_search_range_starts_from_the_clamp_and_base_mss)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	tp->tcp_header_len = 32;
	tp->rx_opt.mss_clamp = 1460;
	net->ipv4.sysctl_tcp_mtu_probing = 2;
	tcp_mtup_init(sk);
	EXPECT_EQ(icsk->icsk_mtup.enabled, 1u);
	// The upper end is the clamp of 1460 plus 20 bytes each of plain TCP and IP header. The lower
	// end is the base MSS of 1024 plus the real 32-byte header and 20.
	EXPECT_EQ(icsk->icsk_mtup.search_high, 1500);
	EXPECT_EQ(icsk->icsk_mtup.search_low, 1024 + 32 + 20);
	EXPECT_EQ(icsk->icsk_mtup.probe_timestamp, (u32)jiffies);
	// With probing on, the MSS stays at the known-good low end.
	EXPECT_EQ(tcp_sync_mss(sk, 1500), 1024u);
	// With 1 probing begins switched off for a new connection; with 2 it is on from the start.
	net->ipv4.sysctl_tcp_mtu_probing = 1;
	tcp_mtup_init(sk);
	EXPECT_EQ(icsk->icsk_mtup.enabled, 0u);
}

// A write queue of n segments of len bytes each, their data in page fragments.
struct page *queue_page_segments(struct sock *sk, u32 seq, int n, unsigned int len)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	for (int i = 0; i < n; i++) {
		struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
		skb_reserve(skb, MAX_TCP_HEADER);
		// Every segment holds its own reference to the page. The one from the allocation goes to
		// the caller, who drops it with put_page, even while segments are still queued.
		get_page(page);
		// The offsets repeat after four segments, so four times len must fit in the page: with
		// 1000 the last piece ends at 4000. Pieces may share bytes, as the content does not
		// matter.
		skb_fill_page_desc(skb, 0, page, (int)((i % 4) * len), (int)len);
		// Attaching the fragment does not account for its size, so the length, the paged length
		// and the true size are raised by hand.
		skb->len += len;
		skb->data_len += len;
		skb->truesize += len;
		TCP_SKB_CB(skb)->seq = seq + (u32)i * len;
		TCP_SKB_CB(skb)->end_seq = seq + (u32)(i + 1) * len;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
		tcp_skb_pcount_set(skb, 1);
		sk->sk_wmem_queued += (int)skb->truesize;
		sk_mem_charge(sk, (int)skb->truesize);
		__skb_queue_tail(&sk->sk_write_queue, skb);
	}
	tcp_sk(sk)->write_seq = seq + (u32)n * len;
	return page;
}

// Sets up a socket on which a probe is possible, so that a test can take away one condition at a
// time. The candidate is the middle of the range, (1100 + 1500) / 2 = 1300. The timestamp is
// current, which keeps the range from being reset.
struct tcp_probe : tcp_out {
	void SetUp() override
	{
		tcp_out::SetUp();
		struct inet_connection_sock *icsk = inet_csk(sk);
		tp->tcp_header_len = 20;
		tp->rx_opt.mss_clamp = 1460;
		tp->mss_cache = 1000;
		tp->reordering = 3;
		tp->snd_cwnd = 20;
		tp->snd_wnd = 100000;
		tp->snd_una = tp->snd_nxt = 1000;
		icsk->icsk_mtup.enabled = 1;
		icsk->icsk_mtup.search_high = 1500;
		icsk->icsk_mtup.search_low = 1100;
		icsk->icsk_mtup.probe_timestamp = (u32)jiffies;
		icsk->icsk_ca_state = TCP_CA_Open;
	}
};

// The result -1 means no probe, go on sending as usual, while 0 asks the sender to hold back and
// wait. The conditions are broken one after another on the same socket, so each value is restored
// before the next is changed.
TEST_F(tcp_probe, no_probe_until_enough_is_queued_and_the_windows_allow)
{
	// Probe MSS for MTU 1,300 is 1,260; needed = 1,260 + (3 + 1) x 1,000 = 5,260.
	struct page *page = queue_page_segments(sk, 1000, 5, 1000);
	EXPECT_EQ(tcp_mtu_probe(sk), -1);
	put_page(page);
	page = queue_page_segments(sk, 6000, 1, 1000);
	tp->write_seq = 7000;
	tp->snd_wnd = 5000;
	EXPECT_EQ(tcp_mtu_probe(sk), -1); // send window below what is needed
	tp->snd_wnd = 6000;
	// The window now ends at 200 + 6000 = 6200, but the needed bytes end at 1000 + 5260 = 6260. An
	// ACK could move the edge, hence waiting.
	tp->snd_una = 200;
	EXPECT_EQ(tcp_mtu_probe(sk), 0); // needed bytes end beyond the window edge: wait
	tp->snd_una = 1000;
	// With 19 of 20 packets in flight one place is left, which is not enough for a probe; it can
	// clear up as ACKs arrive.
	tp->packets_out = 19;
	EXPECT_EQ(tcp_mtu_probe(sk), 0); // the congestion window is full
	tp->packets_out = 0;
	// Nothing is in flight here, so waiting would not help: a congestion window of 10 is itself
	// too small.
	tp->snd_cwnd = 10;
	EXPECT_EQ(tcp_mtu_probe(sk), -1);
	tp->snd_cwnd = 20;
	inet_csk(sk)->icsk_ca_state = TCP_CA_Recovery;
	EXPECT_EQ(tcp_mtu_probe(sk), -1);
	EXPECT_TRUE(ktcp_captured().pkts.empty());
	put_page(page);
}

TEST_F(tcp_probe, a_probe_joins_queued_segments_into_one_of_the_candidate_size)
{
	struct page *page = queue_page_segments(sk, 1000, 6, 1000);
	u32 cwnd = tp->snd_cwnd;
	// The probe covers 1000 to 2260: the whole first segment and 260 bytes of the second. The
	// first leaves the write queue, five remain, and the new head starts at 2260 with 740 bytes.
	// The probe moves to the retransmit tree because it was sent.
	ASSERT_EQ(tcp_mtu_probe(sk), 1);
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	EXPECT_EQ(sent().size(), 20u + 1260u);
	EXPECT_EQ(be32(sent(), 4), 1000u);
	EXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_size, 1300u);
	EXPECT_EQ(tp->mtu_probe.probe_seq_start, 1000u);
	EXPECT_EQ(tp->mtu_probe.probe_seq_end, 2260u);
	EXPECT_EQ(tp->snd_cwnd, cwnd - 1);
	EXPECT_EQ(tp->snd_nxt, 2260u);
	// The second queued segment lost its first 260 bytes to the probe.
	struct sk_buff *head = tcp_write_queue_head(sk);
	ASSERT_NE(head, nullptr);
	EXPECT_EQ(TCP_SKB_CB(head)->seq, 2260u);
	EXPECT_EQ(head->len, 740u);
	EXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 5u);
	EXPECT_EQ(TCP_SKB_CB(tcp_rtx_queue_head(sk))->end_seq, 2260u);
	// Every queued segment, the probe among them, is charged its whole true size.
	int queued = 0;
	// The write queue is a ring that ends at its own head, which is therefore the stop mark and
	// not a segment.
	for (struct sk_buff *q = sk->sk_write_queue.next; q != (struct sk_buff *)&sk->sk_write_queue; q = q->next)
		queued += (int)q->truesize;
	for (struct rb_node *n = rb_first(&tp->tcp_rtx_queue); n; n = rb_next(n))
		queued += (int)rb_entry(n, struct sk_buff, rbnode)->truesize;
	EXPECT_EQ(sk->sk_wmem_queued, queued);
	put_page(page);
}

TEST_F(tcp_probe, a_probe_that_cannot_be_sent_stays_queued)
{
	struct page *page = queue_page_segments(sk, 1000, 6, 1000);
	// The failure comes after the data was joined. The joined segment stays at the head of the
	// write queue and is not split again, while the probe size remains 0, so no probe counts as
	// outstanding.
	ktcp_captured().result = -ENOBUFS;
	EXPECT_EQ(tcp_mtu_probe(sk), -1);
	struct sk_buff *head = tcp_write_queue_head(sk);
	EXPECT_EQ(TCP_SKB_CB(head)->seq, 1000u);
	EXPECT_EQ(TCP_SKB_CB(head)->end_seq, 2260u);
	EXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_size, 0u);
	EXPECT_TRUE(RB_EMPTY_ROOT(&tp->tcp_rtx_queue));
	put_page(page);
}

TEST_F(tcp_probe, a_narrow_search_range_is_reset_after_the_probe_interval)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct page *page = queue_page_segments(sk, 1000, 6, 1000);
	// Only 5 bytes lie between 1495 and 1500, too narrow to be worth a probe. While the interval
	// has not passed, the range is left as it is.
	icsk->icsk_mtup.search_low = 1495;
	EXPECT_EQ(tcp_mtu_probe(sk), -1);
	EXPECT_EQ(icsk->icsk_mtup.search_low, 1495);
	// Dated 600 seconds back, the next call reopens the range downwards from the MSS in use: 1000
	// + 20 + 20 = 1040. That call only resets and returns -1; no probe goes out with it.
	icsk->icsk_mtup.probe_timestamp = (u32)jiffies - 600 * HZ;
	EXPECT_EQ(tcp_mtu_probe(sk), -1);
	EXPECT_EQ(icsk->icsk_mtup.search_high, 1500);
	EXPECT_EQ(icsk->icsk_mtup.search_low, tcp_mss_to_mtu(sk, (int)tcp_effective_mss(sk)));
	EXPECT_EQ(icsk->icsk_mtup.probe_timestamp, (u32)jiffies);
	EXPECT_TRUE(ktcp_captured().pkts.empty());
	put_page(page);
}

/* ---- Receive window ---- */

TEST_F(tcp_out, initial_window_and_shift)
{
	// Without scaling 50,000 is cut to 34 x 1460 = 49,640, and a clamp of 40,000 gives 27 x 1460 =
	// 39,420. With scaling the shift depends on the largest possible buffer and not on the space:
	// 6,291,456 exceeds 65535 << 6 but not 65535 << 7. A clamp of 40,000 fits in 16 bits, so its
	// shift is 0.
	struct {
		const char *name;
		int space;
		u32 mss, clamp, hint;
		int scaling, signed_windows;
		u32 rcv_wnd, clamp_out;
		u8 shift;
	} cases[] = {
		{"100,000 bytes, MSS 1,460", 100000, 1460, 0, 0, 1, 0, 65535, 65535U << 7, 7},
		{"rounded down to whole segments", 50000, 1460, 0, 0, 0, 0, 49640, 65535, 0},
		{"signed-window workaround", 100000, 1460, 0, 0, 1, 1, 32767, 65535U << 7, 7},
		{"hint of 10 segments", 100000, 1000, 0, 10, 1, 0, 10000, 65535U << 7, 7},
		{"a clamp bounds the space and shift", 100000, 1460, 40000, 0, 1, 0, 39420, 40000, 0},
		{"negative space", -5, 1460, 0, 0, 0, 0, 0, 65535, 0},
	};
	net->ipv4.sysctl_tcp_rmem[2] = 6291456;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		net->ipv4.sysctl_tcp_workaround_signed_windows = c.signed_windows;
		// The outputs start with values no case expects for them, so one left unwritten would
		// show. The clamp goes in as a limit, 0 meaning none, and comes back as the largest window
		// the shift can express.
		u32 rcv_wnd = 1, clamp = c.clamp;
		u8 shift = 99;
		tcp_select_initial_window(sk, c.space, c.mss, &rcv_wnd, &clamp, c.scaling, &shift, c.hint);
		EXPECT_EQ(rcv_wnd, c.rcv_wnd);
		EXPECT_EQ(clamp, c.clamp_out);
		EXPECT_EQ(shift, c.shift);
	}
}

// rcv_wscale is 0 here, so the value returned by tcp_choose_window is in bytes until a test sets a
// shift.
struct tcp_window : tcp_out {
	void SetUp() override
	{
		tcp_out::SetUp();
		// Half of each buffer byte becomes window: a 100,000-byte buffer offers 50,000.
		tp->scaling_ratio = 128;
		sk->sk_rcvbuf = 100000;
		tp->window_clamp = 65535;
		tp->rcv_ssthresh = 65535;
		tp->rx_opt.rcv_wscale = 0;
		inet_csk(sk)->icsk_ack.rcv_mss = 1000;
		tp->rcv_wnd = 20000;
	}
	// Claims receive memory without real buffers, which is enough for the free-space calculation;
	// TearDown clears it.
	void queued(int bytes) { atomic_set(&sk->sk_backlog.rmem_alloc, bytes); }
};

TEST_F(tcp_window, offered_window_is_never_taken_back_without_shrinking)
{
	unsigned long want0 = ext_stats_read(net, ext_mib::TCPWantZeroWindowAdv);
	// 5,000 free buffer bytes give 2,500 of window: above an MSS but below 1/16 of 50,000.
	queued(95000);
	EXPECT_EQ(tcp_compute_window(sk), 0u);
	// The calculation wants 0, but the peer may already be sending into the 20,000 bytes offered,
	// so the old right edge of 25,000 holds. The statistic counts the wish that was not granted.
	EXPECT_EQ(tcp_choose_window(sk), 20000);
	EXPECT_EQ(tp->rcv_wnd, 20000u);
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPWantZeroWindowAdv), want0 + 1);
	// The right edge stays where it was as RCV.NXT moves on.
	tp->rcv_nxt += 5000;
	// RCV.NXT is now 10,000, which leaves 25,000 - 10,000 = 15,000 up to the same edge.
	EXPECT_EQ(tcp_choose_window(sk), 15000);
	// With a shift the held edge is rounded up to the unit.
	tp->rx_opt.rcv_wscale = 7;
	tp->rcv_nxt += 1;
	// 14,999 bytes are left. Rounding down to units of 128 would pull the edge back, so it goes up
	// to 118 units, or 15,104 bytes, and that rounded value is remembered as the window.
	EXPECT_EQ(tcp_choose_window(sk), (14999 + 127) / 128);
	EXPECT_EQ(tp->rcv_wnd, 15104u);

	// With shrinking allowed, the window can close.
	net->ipv4.sysctl_tcp_shrink_window = 1;
	unsigned long to0 = ext_stats_read(net, ext_mib::TCPToZeroWindowAdv);
	EXPECT_EQ(tcp_choose_window(sk), 0);
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPToZeroWindowAdv), to0 + 1);
	unsigned long from0 = ext_stats_read(net, ext_mib::TCPFromZeroWindowAdv);
	// With the buffer empty the window opens again, and leaving zero is counted once.
	queued(0);
	EXPECT_GT(tcp_choose_window(sk), 0);
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPFromZeroWindowAdv), from0 + 1);
}

TEST_F(tcp_window, without_scaling_small_changes_keep_the_window)
{
	// Half of the unqueued bytes is the free window: 59,000 queued leaves 41,000, hence 20,500.
	// Holding on to a slightly smaller old window avoids announcing changes of less than a
	// segment.
	struct {
		const char *name;
		int queued;
		u32 rcv_wnd, expect;
	} cases[] = {
		// Free window 20,500: 20,000 lies within one MSS below it.
		{"less than an MSS more room", 59000, 20000, 20000},
		// Free window 30,000: far more room, offered in whole MSS.
		{"much more room", 40000, 20000, 30000},
		// Free window 26,000: the old 30,000 exceeds it.
		{"less room", 48000, 30000, 26000},
		// All of the buffer free.
		{"empty buffer", 0, 20000, 50000},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		queued(c.queued);
		tp->rcv_wnd = c.rcv_wnd;
		EXPECT_EQ(tcp_compute_window(sk), c.expect);
	}
}

TEST_F(tcp_window, a_segment_dropped_for_memory_advertises_zero)
{
	sk->skc_state = SK_ST_ESTABLISHED;
	// The receive buffer is empty, so the zero can come from this flag alone.
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOMEM;
	tp->pred_flags = 1;
	EXPECT_EQ(tcp_choose_window(sk), 0);
	EXPECT_EQ(tp->rcv_wnd, 0u);
	EXPECT_EQ(tp->rcv_wup, tp->rcv_nxt);
	// The fast path's prediction has to go, since it was prepared for the window offered before.
	EXPECT_EQ(tp->pred_flags, 0u);
	// The next ACK carries that zero window.
	tp->snd_wnd = 100000;
	tcp_send_ack(sk);
	EXPECT_EQ(be16(sent(), 14), 0);
}

/* ---- Connection set-up ---- */

struct tcp_connect_test : tcp_out {
	void SetUp() override
	{
		tcp_out::SetUp();
		sk->sk_dst_cache = &rt.dst;
		sk->sk_rcvbuf = 131072;
		tp->write_seq = 7000;
		tp->rcv_nxt = 1234;
	}
};

TEST_F(tcp_connect_test, connect_sends_the_syn_and_arms_the_retransmission_timer)
{
	unsigned long opens = tcp_stats_read(net, tcp_mib::ActiveOpens);
	ASSERT_EQ(tcp_connect(sk), 0);
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	const bytes &p = sent();
	EXPECT_EQ(p[13], TCPHDR_SYN);
	EXPECT_EQ(be32(p, 4), 7000u);
	EXPECT_EQ(be32(p, 8), 0u); // RCV.NXT starts at 0
	// The SYN has 20 bytes of options. The stored header length of 32 is that of later segments,
	// with timestamps alone, and so the MSS is 1500 - 20 - 32 = 1448.
	EXPECT_EQ(hdrlen(p), 40u);
	EXPECT_EQ(tp->tcp_header_len, 32);
	EXPECT_EQ(tp->mss_cache, 1448u);
	// The SYN takes one sequence number: the next byte is 7001, while snd_una stays at 7000 until
	// the peer acknowledges it.
	EXPECT_EQ(tp->write_seq, 7001u);
	EXPECT_EQ(tp->snd_nxt, 7001u);
	EXPECT_EQ(tp->snd_una, 7000u);
	EXPECT_EQ(tp->packets_out, 1u);
	EXPECT_EQ(tcp_stats_read(net, tcp_mib::ActiveOpens), opens + 1);
	EXPECT_EQ(inet_csk(sk)->icsk_pending, ICSK_TIME_RETRANS);
	EXPECT_EQ(inet_csk(sk)->icsk_timeout, jiffies + TCP_TIMEOUT_INIT);
	EXPECT_EQ(TCP_SKB_CB(tcp_rtx_queue_head(sk))->seq, 7000u);
	EXPECT_EQ(be16(p, 14), tp->rcv_wnd);
}

// Records the order in which the program is called. It is a global because the program receives
// nothing but its context, so the test clears it first.
std::vector<int> connect_ops;

// At connect, ask for header options; then reserve and write one of kind 254.
u32 option_writer(const void *ctx, const struct bpf_insn *)
{
	auto *ops = (struct bpf_sock_ops_kern *)ctx;
	// Helpers take their arguments as 64-bit registers, so the context pointer is passed as a
	// number.
	u64 c = (u64)(unsigned long)ops;
	static const u8 opt[4] = {254, 4, 0xeb, 0x9f};
	connect_ops.push_back(ops->op);
	// The callback flag has to be set at this first call, as it asks for the two later ones: the
	// length call reserves 4 bytes in the header, and the write call fills them.
	if (ops->op == TCP_SOCK_OPS_TCP_CONNECT)
		EXPECT_EQ(bpf_sock_ops_cb_flags_set(c, BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG, 0, 0, 0), 0u);
	else if (ops->op == BPF_SOCK_OPS_HDR_OPT_LEN_CB)
		EXPECT_EQ(bpf_sock_ops_reserve_hdr_opt(c, 4, 0, 0, 0), 0u);
	else if (ops->op == BPF_SOCK_OPS_WRITE_HDR_OPT_CB)
		EXPECT_EQ(bpf_sock_ops_store_hdr_opt(c, (u64)(unsigned long)opt, 4, 0, 0), 0u);
	return 1;
}

TEST_F(tcp_connect_test, connect_programs_may_put_an_option_on_the_syn)
{
	connect_ops.clear();
	kcgroup_progs progs(sk, cg_sock_ops, {option_writer});
	ASSERT_EQ(tcp_connect(sk), 0);
	ASSERT_GE(connect_ops.size(), 3u);
	EXPECT_EQ(connect_ops[0], TCP_SOCK_OPS_TCP_CONNECT) << "before the SYN is built";
	const bytes &p = sent();
	unsigned int hl = hdrlen(p);
	bool found = false;
	// Looks at each offset instead of walking the options; the four bytes together are distinctive
	// enough.
	for (unsigned int i = 20; i + 4 <= hl; i++)
		found = found || (p[i] == 254 && p[i + 1] == 4 && p[i + 2] == 0xeb && p[i + 3] == 0x9f);
	EXPECT_TRUE(found) << "the SYN carries the program's option";
}

TEST_F(tcp_connect_test, connect_without_timestamps_sizes_the_mss_for_a_20_byte_header)
{
	net->ipv4.sysctl_tcp_timestamps = 0;
	ASSERT_EQ(tcp_connect(sk), 0);
	EXPECT_EQ(tp->tcp_header_len, 20);
	EXPECT_EQ(tp->mss_cache, 1460u);
	// The SYN still carries 12 bytes of options: MSS, padded SACK permitted and window scale.
	// Later segments carry none, so the MSS is computed for 20 bytes.
	EXPECT_EQ(hdrlen(sent()), 32u);
}

TEST_F(tcp_connect_test, a_syn_that_cannot_be_allocated_fails_the_connect)
{
	// Makes the next allocation fail. The reset follows directly, so that the teardown's own
	// allocations are not affected.
	alloc_fault_inject_nth(1);
	EXPECT_EQ(tcp_connect(sk), -ENOBUFS);
	alloc_fault_inject_reset();
	EXPECT_TRUE(ktcp_captured().pkts.empty());
	// The sequence number has not moved and nothing is queued, so the failed attempt leaves no
	// trace in the send state.
	EXPECT_EQ(tp->write_seq, 7000u);
	EXPECT_TRUE(RB_EMPTY_ROOT(&tp->tcp_rtx_queue));
}

TEST_F(tcp_connect_test, the_route_chooses_the_congestion_control)
{
	// Static, because the registry keeps the pointer beyond this call. Registration fills in the
	// key, which is what the route metric names the algorithm by, so the metric can be set only
	// afterwards.
	static struct tcp_congestion_ops route_ca = {};
	route_ca.ssthresh = tcp_reno_ssthresh;
	route_ca.cong_avoid = tcp_reno_cong_avoid;
	route_ca.undo_cwnd = tcp_reno_undo_cwnd;
	memcpy(route_ca.name, "routeca", 8);
	ASSERT_EQ(tcp_register_congestion_control(&route_ca), 0);
	rt.metrics[RTAX_CC_ALGO - 1] = route_ca.key;
	rt.metrics[RTAX_LOCK - 1] = 1u << RTAX_CC_ALGO;
	ASSERT_EQ(tcp_connect(sk), 0);
	EXPECT_EQ(inet_csk(sk)->icsk_ca_ops, &route_ca);
	EXPECT_EQ(inet_csk(sk)->icsk_ca_dst_locked, 1);
	// The socket still uses route_ca and must be gone before the algorithm is unregistered. SetUp
	// then makes a new socket for the TearDown that the test framework runs at the end.
	tcp_out::TearDown();
	SetUp();
	tcp_unregister_congestion_control(&route_ca);
}

TEST_F(tcp_connect_test, syn_asks_for_ecn_when_configured)
{
	net->ipv4.sysctl_tcp_ecn = 1;
	ASSERT_EQ(tcp_connect(sk), 0);
	// On a SYN both flags together ask for ECN and report no congestion. SetUp's value of 2 merely
	// accepts ECN from a peer, which is why the other SYNs go without them.
	EXPECT_EQ(sent()[13], TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
	EXPECT_EQ(tp->ecn_flags, TCP_ECN_OK);
}

// Adds a Fast Open request with 3000 bytes to send to the connect set-up. The fixture allocates
// the request, but each test detaches and frees it before it ends.
struct tcp_fastopen_connect : tcp_connect_test {
	struct tcp_fastopen_request *fo = nullptr;
	struct net_device dev = {};
	std::vector<unsigned char> data = std::vector<unsigned char>(3000, 0xab);
	struct kvec kv = {};
	struct msghdr msg = {};
	void SetUp() override
	{
		tcp_connect_test::SetUp();
		fo = (struct tcp_fastopen_request *)kzalloc(sizeof(*fo), GFP_KERNEL);
		kv.iov_base = data.data();
		kv.iov_len = data.size();
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, data.size());
		fo->data = &msg;
		fo->size = data.size();
		tp->fastopen_req = fo;
		// The cookie cache keys its entries by the route's namespace.
		dev.nd_net = net;
		rt.dst.dev = &dev;
	}
	// An earlier connect to the peer left a cookie in the cache.
	void cache_cookie()
	{
		struct tcp_fo_cookie c = {8, {}, false};
		memset(c.val, 0xc1, 8);
		tcp_fo_cache_write(sk, 0, &c, false, 0);
	}
	void TearDown() override
	{
		// The cookie cache belongs to the namespace; a cookie left in it would turn up in the test
		// that expects none.
		tcp_metrics_flush_net(net);
		rt.dst.dev = nullptr;
		tcp_out::TearDown();
	}
};

TEST_F(tcp_fastopen_connect, data_beyond_the_mss_less_40_stays_with_the_request)
{
	cache_cookie();
	ASSERT_EQ(tcp_connect(sk), 0);
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	const bytes &p = sent();
	// MSS without options for 1,500 is 1,460; less 40 leaves 1,420.
	EXPECT_EQ(p.size() - hdrlen(p), 1420u);
	EXPECT_EQ(p[13], TCPHDR_SYN);
	EXPECT_NE(options(p).find("22 0a c1 c1"), std::string::npos) << options(p);
	// The other 1580 bytes stay with the message for the caller to send once connected.
	EXPECT_EQ(fo->copied, 1420);
	EXPECT_EQ(fo->data, &msg);
	EXPECT_EQ(tp->syn_data, 1);
	// 7000, one number for the SYN and 1420 for its data.
	EXPECT_EQ(tp->write_seq, 7000u + 1 + 1420);
	// The length of -1 marks the cookie as used, so the retransmission below finds none to send
	// and its header shrinks to the ordinary 40 bytes.
	EXPECT_EQ(fo->cookie.len, -1);

	// The SYN's retransmission carries no Fast Open option.
	ktcp_captured().clear();
	ASSERT_EQ(tcp_transmit_segment(sk, tcp_rtx_queue_head(sk), 1, GFP_KERNEL, tp->rcv_nxt), 0);
	EXPECT_EQ(hdrlen(sent()), 40u) << options(sent());
	EXPECT_EQ(sent()[13], TCPHDR_SYN);
	tp->fastopen_req = nullptr;
	kfree(fo);
}

TEST_F(tcp_fastopen_connect, without_a_usable_cookie_the_syn_asks_for_one)
{
	ASSERT_EQ(tcp_connect(sk), 0);
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	// The segment is header and nothing else: without a cookie no data may go on the SYN.
	EXPECT_EQ(sent().size(), hdrlen(sent()));
	// An empty cookie option, padded.
	std::string o = options(sent());
	// The last 11 characters are four bytes: kind 34 with length 2, which is a cookie of no bytes,
	// and two NOPs.
	EXPECT_EQ(o.substr(o.size() - 11), "22 02 01 01") << o;
	EXPECT_EQ(fo->cookie.len, -1);
	EXPECT_EQ(tp->syn_data, 0);
	tp->fastopen_req = nullptr;
	kfree(fo);
}

TEST_F(tcp_out, synack_window_is_never_scaled)
{
	struct tcp_request_sock *req = (struct tcp_request_sock *)calloc(1, sizeof(*req));
	req->ir_num = 80;
	// The local port is kept in host order, the remote one in network order.
	req->ir_rmt_port = htons(40000);
	req->snt_isn = 0x10000;
	req->rcv_nxt = 0x20000;
	// 200,000 would fit if it were shifted by 7, but a SYN-ACK's window goes unscaled, so the
	// field is cut to 65535.
	req->rsk_rcv_wnd = 200000;
	req->wscale_ok = 1;
	req->rcv_wscale = 7;
	req->tstamp_ok = 1;
	req->sack_ok = 1;
	req->ts_off = 0;
	req->ts_recent = 77;
	unsigned long out = tcp_stats_read(net, tcp_mib::OutSegs);
	// The SYN-ACK takes over a reference to the route and gives it up when freed, so one is taken
	// for each segment made.
	ASSERT_TRUE(dst_hold_live(&rt.dst));
	struct sk_buff *skb = tcp_make_synack(sk, &rt.dst, req, nullptr, TCP_SYNACK_FASTOPEN, nullptr);
	ASSERT_NE(skb, nullptr);
	bytes p(skb->data, skb->data + skb->len);
	EXPECT_EQ(be16(p, 14), 65535);
	EXPECT_EQ(p[13], TCPHDR_SYN | TCPHDR_ACK);
	// The ports are swapped compared with the SYN received. The sequence is snt_isn, and the
	// acknowledgment is the request's rcv_nxt.
	EXPECT_EQ(hex(p, 0, 12), "00 50 9c 40 00 01 00 00 00 02 00 00");
	std::string o = options(p);
	EXPECT_EQ(o.substr(0, 11), "02 04 05 b4");
	EXPECT_NE(o.find("01 03 03 07"), std::string::npos) << o;
	EXPECT_NE(o.find("04 02 08 0a"), std::string::npos) << o;
	EXPECT_EQ(tcp_stats_read(net, tcp_mib::OutSegs), out + 1);
	// Comparing with the current time works because the test clock stands still between the two
	// readings.
	EXPECT_EQ((u64)skb->tstamp, ktime_get_ns());
	EXPECT_EQ(req->snt_synack, ktime_get_ns() / 1000);
	kfree_skb(skb);
	// The first SYN-ACK's time is kept; a Fast Open cookie offered by the
	// caller follows the other options, and ECN negotiated sets ECE.
	req->snt_synack = 12345;
	req->ecn_ok = 1;
	struct tcp_fo_cookie foc = {};
	foc.len = 4;
	memcpy(foc.val, "\xd1\xd2\xd3\xd4", 4);
	ASSERT_TRUE(dst_hold_live(&rt.dst));
	skb = tcp_make_synack(sk, &rt.dst, req, &foc, TCP_SYNACK_COOKIE, nullptr);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(req->snt_synack, 12345u);
	p.assign(skb->data, skb->data + skb->len);
	EXPECT_EQ(p[13], TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE);
	o = options(p);
	// The last 23 characters are eight bytes: kind 34, length 6, four of cookie and two NOPs.
	EXPECT_EQ(o.substr(o.size() - 23), "22 06 d1 d2 d3 d4 01 01") << o;
	kfree_skb(skb);
	free(req);
}

TEST_F(tcp_out, synack_carries_the_mptcp_option_only_when_it_has_one_and_room)
{
	auto *req = (struct mptcp_subflow_request *)calloc(1, sizeof(struct mptcp_subflow_request));
	req->ir_num = 80;
	req->ir_rmt_port = htons(40000);
	req->rsk_rcv_wnd = 65535;
	req->tstamp_ok = 1;
	req->wscale_ok = 1;
	req->is_mptcp = 1;
	// With timestamps and window scaling 20 bytes are left: a 16-byte Fast Open cookie takes them.
	struct tcp_fo_cookie big = {}, fits = {};
	big.len = 16;
	// A 6-byte cookie leaves exactly the 12 bytes the option needs.
	fits.len = 6;
	// The 6-byte cookie takes 2 + 6 = 8 of the 20 bytes and leaves 12. The 16-byte one takes 18,
	// padded to 20. When MPTCP does not fit, the cookie still goes out, as the final check shows.
	const struct {
		const char *what;
		bool capable;
		struct tcp_fo_cookie *foc;
		bool option;
	} cases[] = {
		{"a subflow request", true, nullptr, true},
		{"no MPTCP option to give", false, nullptr, false},
		{"no room after the cookie", true, &big, false},
		{"exactly the room after the cookie", true, &fits, true},
	};
	for (const auto &c : cases) {
		req->mp_capable = c.capable;
		ASSERT_TRUE(dst_hold_live(&rt.dst));
		struct sk_buff *skb = tcp_make_synack(sk, &rt.dst, req, c.foc, TCP_SYNACK_COOKIE, nullptr);
		ASSERT_NE(skb, nullptr) << c.what;
		bytes p(skb->data, skb->data + skb->len);
		EXPECT_LE(hdrlen(p), 60u) << c.what;
		// Walk the options: kind 30 is MPTCP's.
		bool found = false;
		// The options are walked because 0x1e could also occur inside a value. End-of-list stops
		// the walk, a NOP is a single byte, and others are skipped by their length; a length of 0
		// moves on by one, so the loop ends in any case.
		for (size_t i = 20; i < hdrlen(p);) {
			if (p[i] == 0)
				break;
			if (p[i] == 1) {
				i++;
				continue;
			}
			found |= p[i] == 30;
			i += p[i + 1] ? p[i + 1] : 1;
		}
		EXPECT_EQ(found, c.option) << c.what << ": " << options(p);
		EXPECT_EQ(options(p).substr(0, 11), "02 04 05 b4") << c.what << ": the other options stay";
		if (c.foc)
			EXPECT_NE(options(p).find(c.foc == &big ? "22 12" : "22 08"), std::string::npos) << c.what << ": " << options(p);
		kfree_skb(skb);
	}
	free(req);
}

TEST_F(tcp_out, simultaneous_open_needs_a_syn_at_the_queue_head)
{
	KlogCapture log;
	// The retransmit queue is empty, so there is no SYN to turn into a SYN-ACK.
	EXPECT_EQ(tcp_send_synack(sk), -EFAULT);
	EXPECT_TRUE(log.contains("TCP: tcp_send_synack: wrong queue state")) << log.joined();

	struct sk_buff *syn = control_skb(1000, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
	queue_rtx(syn);
	// A clone of the SYN is still in flight: the head is replaced by a private copy.
	struct sk_buff *in_flight = skb_clone(syn, GFP_KERNEL);
	// Remembered before the call, since exchanging the head must take one true size off the
	// account and add the other.
	int queued = sk->sk_wmem_queued;
	tp->ecn_flags = 0;
	ASSERT_EQ(tcp_send_synack(sk), 0);
	EXPECT_EQ(sent()[13], TCPHDR_SYN | TCPHDR_ACK);
	struct sk_buff *head = tcp_rtx_queue_head(sk);
	EXPECT_NE(head, syn);
	EXPECT_EQ(TCP_SKB_CB(head)->tcp_flags, TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(sk->sk_wmem_queued, queued - (int)syn->truesize + (int)head->truesize);
	// The clone shares its data with the old head but keeps its own flags, which shows that the
	// SYN was not rewritten under the sender still using it.
	EXPECT_EQ(TCP_SKB_CB(in_flight)->tcp_flags, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
	kfree_skb(in_flight);
	// With ECN negotiated ECE stays; CWR never does.
	TCP_SKB_CB(head)->tcp_flags = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
	tp->ecn_flags = TCP_ECN_OK;
	ASSERT_EQ(tcp_send_synack(sk), 0);
	EXPECT_EQ(sent(1)[13], TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE);
	tp->ecn_flags = 0;
}

// The family's SYN-ACK sender, counting its calls.
int synack_calls, synack_result;
int count_synack(const struct sock *, struct dst_entry *, struct flowi *, struct request_sock *,
		 struct tcp_fo_cookie *, enum tcp_synack_type type, struct sk_buff *)
{
	// A retransmission goes out as a normal SYN-ACK, not as a cookie or Fast Open one.
	EXPECT_EQ(type, TCP_SYNACK_NORMAL);
	synack_calls++;
	return synack_result;
}

TEST_F(tcp_out, a_retransmitted_synack_is_counted_when_sent)
{
	static struct tcp_request_sock_ops ops = {};
	ops.send_synack = count_synack;
	struct tcp_request_sock *req = (struct tcp_request_sock *)calloc(1, sizeof(*req));
	req->af_specific = &ops;
	unsigned long retrans = tcp_stats_read(net, tcp_mib::RetransSegs);
	unsigned long synretrans = ext_stats_read(net, ext_mib::TCPSynRetrans);
	synack_calls = 0;
	synack_result = 0;
	// With rehashing off the request keeps its hash of 0. With it on, each retransmission gets a
	// new one, which may lead it over another path.
	sk->sk_txrehash = 0;
	EXPECT_EQ(tcp_rtx_synack(sk, req), 0);
	EXPECT_EQ(req->rsk_txhash, 0u);
	sk->sk_txrehash = 1;
	EXPECT_EQ(tcp_rtx_synack(sk, req), 0);
	EXPECT_NE(req->rsk_txhash, 0u);
	synack_result = -ENOMEM;
	EXPECT_EQ(tcp_rtx_synack(sk, req), -ENOMEM);
	EXPECT_EQ(synack_calls, 3);
	// Three calls but two counted: the one that failed was not a retransmission.
	EXPECT_EQ(tcp_stats_read(net, tcp_mib::RetransSegs), retrans + 2);
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPSynRetrans), synretrans + 2);
	free(req);
}

/* ---- ACKs ---- */

TEST_F(tcp_out, ack_carries_snd_nxt_unless_beyond_the_peer_window)
{
	// The peer's window ends at 1000 + 1000 = 2000. With scaling, the peer's edge may look up to
	// one unit of 1 << 7 = 128 bytes short through rounding, so 100 beyond is still accepted and
	// 128 is not.
	struct {
		const char *name;
		u32 snd_nxt;
		int wscale_ok;
		u32 seq;
	} cases[] = {
		{"inside the window", 1900, 0, 1900},
		{"beyond the edge", 2100, 0, 2000},
		{"beyond by less than the scale unit", 2100, 1, 2100},
		{"beyond by a whole unit", 2128, 1, 2000},
	};
	sk->skc_state = SK_ST_ESTABLISHED;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ktcp_captured().clear();
		tp->snd_una = 1000;
		tp->snd_wnd = 1000;
		tp->snd_nxt = c.snd_nxt;
		tp->rx_opt.wscale_ok = c.wscale_ok;
		tcp_send_ack(sk);
		ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
		EXPECT_EQ(be32(sent(), 4), c.seq);
		EXPECT_EQ(be32(sent(), 8), tp->rcv_nxt);
		EXPECT_EQ(sent()[13], TCPHDR_ACK);
		EXPECT_EQ(sent().size(), 20u);
	}
	// Nothing from a closed socket.
	ktcp_captured().clear();
	sk->skc_state = SK_ST_CLOSE;
	tcp_send_ack(sk);
	EXPECT_TRUE(ktcp_captured().pkts.empty());
}

TEST_F(tcp_out, an_ack_that_cannot_be_allocated_is_retried_by_the_delayed_ack_timer)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	sk->skc_state = SK_ST_ESTABLISHED;
	icsk->icsk_ack.ato = 20;
	// The delay is 20 ticks doubled for each retry so far, that is 20 << 0 to 20 << 3, which
	// leaves the counter at 4.
	const unsigned long delays[] = {20, 40, 80, 160};
	for (unsigned long d : delays) {
		SCOPED_TRACE(d);
		alloc_fault_inject_nth(1);
		tcp_send_ack(sk);
		alloc_fault_inject_reset();
		EXPECT_EQ(icsk->icsk_ack.timeout - jiffies, d);
		EXPECT_EQ(icsk->icsk_ack.pending, ICSK_ACK_SCHED | ICSK_ACK_TIMER);
		EXPECT_EQ(icsk->icsk_ack.ato, (u32)TCP_ATO_MIN);
	}
	EXPECT_EQ(icsk->icsk_ack.retry, 4);
	// The delay stops growing at the 120 s ceiling.
	icsk->icsk_ack.retry = 10;
	alloc_fault_inject_nth(1);
	tcp_send_ack(sk);
	alloc_fault_inject_reset();
	EXPECT_EQ(icsk->icsk_ack.timeout - jiffies, (unsigned long)TCP_RTO_MAX);
	EXPECT_EQ(icsk->icsk_ack.retry, 10);
	EXPECT_TRUE(ktcp_captured().pkts.empty());
	// Once memory is back the ACK goes and the retries are forgotten.
	tcp_send_ack(sk);
	EXPECT_EQ(ktcp_captured().pkts.size(), 1u);
	EXPECT_EQ(icsk->icsk_ack.retry, 0);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
}

TEST_F(tcp_out, an_ack_sent_clears_the_delayed_ack_and_spends_the_quick_budget)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	sk->skc_state = SK_ST_ESTABLISHED;
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.quick = 2;
	icsk->icsk_ack.retry = 3;
	icsk->icsk_ack.ato = 20;
	tcp_send_ack(sk);
	EXPECT_EQ(icsk->icsk_ack.pending, 0);
	EXPECT_EQ(icsk->icsk_ack.retry, 0);
	EXPECT_EQ(icsk->icsk_ack.quick, 1);
	// Marked as scheduled again, because the first ACK cleared it.
	icsk->icsk_ack.pending = ICSK_ACK_SCHED;
	tcp_send_ack(sk);
	EXPECT_EQ(icsk->icsk_ack.quick, 0);
	// Using up the last quick ACK sets the delay back to its minimum, so that delayed ACKs start
	// from there.
	EXPECT_EQ(icsk->icsk_ack.ato, (u32)TCP_ATO_MIN);
	// A special receive point leaves the delayed-ACK state alone.
	icsk->icsk_ack.pending = ICSK_ACK_SCHED;
	// Such an ACK does not acknowledge everything received, so the one still owed has to stay
	// scheduled.
	__tcp_send_ack(sk, tp->rcv_nxt - 10);
	EXPECT_EQ(icsk->icsk_ack.pending, ICSK_ACK_SCHED);
	EXPECT_EQ(be32(sent(2), 8), tp->rcv_nxt - 10);
	// Compressed ACKs are counted once an ACK leaves.
	unsigned long comp = ext_stats_read(net, ext_mib::TCPAckCompressed);
	tp->compressed_ack = 3;
	tcp_send_ack(sk);
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPAckCompressed), comp + 3);
	EXPECT_EQ(tp->compressed_ack, 0);
	icsk->icsk_ack.pending = 0;
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
}

TEST_F(tcp_out, delayed_ack_timeout)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// A tick is 10 ms. An RTT of 8 ms is raised to the 4-tick minimum, one of 120 ms gives 12
	// ticks, and 0 means not measured and sets no bound. Without an RTT the limit is 50 ticks for
	// bulk and 20 for interactive traffic, and icsk_delack_max applies on top of that.
	struct {
		const char *name;
		u32 ato;
		int pingpong;
		u32 srtt_us;
		u32 delack_max;
		unsigned long ticks;
	} cases[] = {
		{"interactive, 8 ms RTT", 30, 1, 8000 << 3, 20, 4},
		{"bulk, half a second at most", 80, 0, 0, 100, 50},
		{"interactive, 200 ms at most", 80, 1, 0, 100, 20},
		{"the socket's ceiling", 80, 0, 0, 20, 20},
		{"RTT bounds it", 40, 0, 120000 << 3, 20, 12},
		{"minimum untouched", 4, 1, 8000 << 3, 20, 4},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		icsk->icsk_delack_max = c.delack_max;
		// An armed timer would keep its earlier deadline, so each case starts with nothing
		// pending.
		icsk->icsk_ack.pending = 0;
		icsk->icsk_ack.ato = c.ato;
		icsk->icsk_ack.pingpong = (u8)c.pingpong;
		tp->srtt_us = c.srtt_us;
		tcp_schedule_delayed_ack(sk);
		EXPECT_EQ(icsk->icsk_ack.timeout - jiffies, c.ticks);
		EXPECT_EQ(icsk->icsk_ack.pending, ICSK_ACK_SCHED | ICSK_ACK_TIMER);
		EXPECT_TRUE(timer_pending(&icsk->icsk_delack_timer));
	}
	EXPECT_TRUE(ktcp_captured().pkts.empty());
	icsk->icsk_delack_max = 20;

	// A locked route minimum RTO lowers the ceiling.
	rt.metrics[RTAX_LOCK - 1] = 1u << RTAX_RTO_MIN;
	rt.metrics[RTAX_RTO_MIN - 1] = 6;
	sk->sk_dst_cache = &rt.dst;
	// The ceiling is one below the route's minimum RTO, so that the ACK can leave before the peer
	// retransmits. For a metric of 1 it stays at 1 and does not become 0.
	EXPECT_EQ(tcp_delack_ceiling(sk), 5u);
	rt.metrics[RTAX_RTO_MIN - 1] = 1;
	EXPECT_EQ(tcp_delack_ceiling(sk), 1u);
	sk->sk_dst_cache = nullptr;
	EXPECT_EQ(tcp_delack_ceiling(sk), 20u);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	icsk->icsk_ack.pending = 0;
}

TEST_F(tcp_out, an_armed_delayed_ack_nearly_due_is_sent_now)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	sk->skc_state = SK_ST_ESTABLISHED;
	icsk->icsk_ack.ato = 20;
	icsk->icsk_ack.pingpong = 1;
	tp->srtt_us = 0;
	// Due within ato / 4: one ACK now.
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	// A quarter of the 20-tick ato is 5, so this deadline is just near enough to be met at once.
	icsk->icsk_ack.timeout = jiffies + 5;
	tcp_schedule_delayed_ack(sk);
	EXPECT_EQ(ktcp_captured().pkts.size(), 1u);
	EXPECT_EQ(icsk->icsk_ack.pending, 0);
	// Due later: the earlier deadline of the two stays.
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	// 8 ticks is more than 5, so no ACK goes yet. The new delay would be 20 ticks, and the earlier
	// 8 wins.
	icsk->icsk_ack.timeout = jiffies + 8;
	tcp_schedule_delayed_ack(sk);
	EXPECT_EQ(ktcp_captured().pkts.size(), 1u);
	EXPECT_EQ(icsk->icsk_ack.timeout, jiffies + 8);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	icsk->icsk_ack.pending = 0;
}

/* ---- RST and FIN ---- */

TEST_F(tcp_out, active_reset_goes_out_at_once)
{
	unsigned long rsts = tcp_stats_read(net, tcp_mib::OutRsts);
	unsigned long failed = ext_stats_read(net, ext_mib::TCPAbortFailed);
	tp->snd_nxt = 1500;
	tp->snd_wnd = 10000;
	tcp_send_active_reset(sk, GFP_KERNEL);
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	EXPECT_EQ(sent()[13], TCPHDR_ACK | TCPHDR_RST);
	EXPECT_EQ(be32(sent(), 4), 1500u);
	EXPECT_EQ(tcp_stats_read(net, tcp_mib::OutRsts), rsts + 1);
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPAbortFailed), failed);
	// A reset is not retransmitted, so it is not kept in the queue.
	EXPECT_TRUE(RB_EMPTY_ROOT(&tp->tcp_rtx_queue));
	// A send failure is counted, and so is a reset that could not be allocated.
	ktcp_captured().result = -ENOBUFS;
	tcp_send_active_reset(sk, GFP_KERNEL);
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPAbortFailed), failed + 1);
	alloc_fault_inject_nth(1);
	tcp_send_active_reset(sk, GFP_KERNEL);
	alloc_fault_inject_reset();
	EXPECT_EQ(ext_stats_read(net, ext_mib::TCPAbortFailed), failed + 2);
	// All three attempts count as resets, including the failed ones. Two segments were captured,
	// since the capture records a segment even when it returns an error.
	EXPECT_EQ(tcp_stats_read(net, tcp_mib::OutRsts), rsts + 3);
	EXPECT_EQ(ktcp_captured().pkts.size(), 2u);
}

TEST_F(tcp_out, fin_is_queued_behind_the_data_or_rides_on_the_last_sent_segment)
{
	// Empty queues: a FIN segment of its own.
	tcp_queue_fin(sk);
	struct sk_buff *fin = tcp_write_queue_tail(sk);
	ASSERT_NE(fin, nullptr);
	EXPECT_EQ(TCP_SKB_CB(fin)->tcp_flags, TCPHDR_ACK | TCPHDR_FIN);
	EXPECT_EQ(TCP_SKB_CB(fin)->seq, 1000u);
	EXPECT_EQ(TCP_SKB_CB(fin)->end_seq, 1001u);
	EXPECT_EQ(tp->write_seq, 1001u);
	// The FIN is queued and not sent, so write_seq moves past it while snd_nxt stays.
	EXPECT_EQ(tp->snd_nxt, 1000u);
	// Drops the first FIN, so that the next part starts with empty queues again.
	tcp_purge_send_queues(sk);

	// Under memory pressure with nothing unsent: the last sent segment takes it.
	struct sk_buff *last = data_skb(1000, 100, TCPHDR_ACK);
	queue_rtx(last);
	// Equal values mean that everything written has been sent, which is the condition for using
	// the last sent segment.
	tp->write_seq = tp->snd_nxt = 1100;
	tcp_memory_pressure = 1;
	tcp_queue_fin(sk);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
	EXPECT_EQ(TCP_SKB_CB(last)->tcp_flags, TCPHDR_ACK | TCPHDR_FIN);
	EXPECT_EQ(TCP_SKB_CB(last)->end_seq, 1101u);
	EXPECT_EQ(tp->write_seq, 1101u);
	// The segment already counts as sent, so snd_nxt has to move past the FIN together with
	// write_seq. Nothing leaves now; the FIN goes out when that segment is retransmitted.
	EXPECT_EQ(tp->snd_nxt, 1101u);
	EXPECT_TRUE(ktcp_captured().pkts.empty());
}

} // namespace
