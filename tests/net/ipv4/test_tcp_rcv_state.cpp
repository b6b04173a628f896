// Segments of a connection through the established fast path and the
// state machine: header prediction and its exits, checksum and length
// errors, PAWS with the disordered-ACK exception, RST and SYN handling
// after RFC 5961, SYN-SENT answers and FIN-WAIT/CLOSING transitions.
#include <vector>

#include "ktest.h"
#include "support/ktcp_receiver.h"
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/timekeeping.h>

namespace {
// Arguments of one tcp_time_wait call, so a test can tell which state was handed over and for how
// many ticks.
struct time_wait_call {
	int state;
	int timeo;
};
// Filled by the tcp_time_wait wrapper below. It is global and outlives a test, so the fixture
// empties it before each one, and tests that loop over rows empty it again per row.
std::vector<time_wait_call> time_waits;
} // namespace

// The __real_ and __wrap_ prefixes are those of the linker's --wrap option: calls to the kernel
// function land in the wrapper, and __real_ reaches the function itself. The rest is the C++
// mangled name, so changing a parameter type in the signature means changing both symbols.
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	ktcp_drops().push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}
extern "C" void __real__Z13tcp_time_waitP4sockii(struct sock *sk, int state, int timeo);
extern "C" void __wrap__Z13tcp_time_waitP4sockii(struct sock *sk, int state, int timeo)
{
	// Recorded first, then passed on with the same arguments, so the socket still goes through the
	// real transition and tests can check its final state too.
	time_waits.push_back({state, timeo});
	__real__Z13tcp_time_waitP4sockii(sk, state, timeo);
}

namespace {

// On a fresh fixture this is also rcv_nxt: a segment at S is in order, and 100 bytes from there
// move rcv_nxt to S + 100.
constexpr u32 S = ktcp_receiver::irs;

struct tcp_rcv_state : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	void SetUp() override { time_waits.clear(); }

	// Header prediction on for a header of hl bytes and the fixture's window.
	static void predict(ktcp_receiver &r, unsigned int hl = 20)
	{
		r.tp->tcp_header_len = (u16)hl;
		// The expected fourth word of the TCP header. The header length in 32-bit words sits in
		// the top four bits, and hl / 4 << 28 equals hl << 26. 0x00100000 is the ACK bit and the
		// low 16 bits are the window. A 20-byte header with a window of 30000 gives 0x50107530, so
		// snd_wnd has to fit in 16 bits.
		r.tp->pred_flags = cpu_to_be32(((u32)hl << 26) | 0x00100000 | r.tp->snd_wnd);
		// Memory charged ahead, as the fast path needs it.
		tcp_force_mem_charge(r.sk, 1 << 16);
		// Goes with the charge above: the same 65536 bytes are charged and then made available to
		// the socket.
		r.sk->sk_forward_alloc += 1 << 16;
	}
	static void timestamps(ktcp_receiver &r, u32 ts_recent)
	{
		r.tp->rx_opt.tstamp_ok = 1;
		r.tp->rx_opt.ts_recent = ts_recent;
		// A stamp of now keeps ts_recent valid for PAWS; RFC 7323 lets a value be given up once
		// the connection has idled for more than 24 days.
		r.tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
	}
};

TEST_F(tcp_rcv_state, prediction_takes_only_plain_segments)
{
	struct row {
		u8 flags;
		bool fast;
	};
	// PSH is the one extra flag that may differ from the predicted word. URG, FIN, SYN, RST, ECE
	// and CWR each need handling that the fast path does not have.
	const row rows[] = {
		{TCPHDR_ACK, true},
		{TCPHDR_ACK | TCPHDR_PSH, true},
		{TCPHDR_ACK | TCPHDR_URG, false},
		{TCPHDR_ACK | TCPHDR_FIN, false},
		{TCPHDR_ACK | TCPHDR_SYN, false},
		{TCPHDR_ACK | TCPHDR_RST, false},
		{TCPHDR_ACK | TCPHDR_ECE, false},
		{TCPHDR_ACK | TCPHDR_CWR, false},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.flags);
		ktcp_receiver r;
		predict(r);
		// MIB counters run on across rows and tests, so checks here compare differences, not
		// absolute values.
		unsigned long hits = ktcp_mib("TCPHPHits");
		tcp_rcv_established(r.sk, r.build({S, 100, c.flags}));
		EXPECT_EQ(ktcp_mib("TCPHPHits") - hits, c.fast ? 1u : 0u);
		// Slow-path rows are judged by the counter alone, since their outcome depends on the flag:
		// a RST closes the connection, for instance, while an ECE does not.
		if (c.fast) {
			EXPECT_EQ(r.tp->rcv_nxt, S + 100);
			EXPECT_TRUE(r.queue_holds(S, S + 100));
		}
	}
}

TEST_F(tcp_rcv_state, prediction_with_timestamps)
{
	{
		// Aligned timestamp, newer value: fast, and ts_recent taken once the sum is good.
		ktcp_receiver r;
		// 32 bytes are the 20 of the plain header plus 12 for a timestamp option padded to a word
		// boundary.
		predict(r, 32);
		timestamps(r, 1000);
		unsigned long hits = ktcp_mib("TCPHPHits");
		tcp_rcv_established(r.sk, r.build({.seq = S, .len = 100, .ts = true, .tsval = 1001, .tsecr = 7}));
		EXPECT_EQ(ktcp_mib("TCPHPHits") - hits, 1u);
		EXPECT_EQ(r.tp->rx_opt.ts_recent, 1001u);
	}
	{
		// Header length 32 with other options: the slow path.
		ktcp_receiver r;
		predict(r, 32);
		timestamps(r, 1000);
		struct sk_buff *skb = r.build({.seq = S, .len = 100, .ts = true, .tsval = 1001});
		// Overwrites the first option word with four NOPs. The next byte is the top byte of tsval
		// 1001, which is zero and ends the option list, so the parser finds no timestamp although
		// the header length still matches the prediction.
		put_unaligned_be32(0x01010101, skb_transport_header(skb) + 20);
		unsigned long hits = ktcp_mib("TCPHPHits");
		tcp_rcv_established(r.sk, skb);
		EXPECT_EQ(ktcp_mib("TCPHPHits") - hits, 0u);
		EXPECT_EQ(r.tp->rcv_nxt, S + 100) << "queued by the slow path";
	}
	{
		// A pure ACK with an old timestamp goes to PAWS in the slow path.
		ktcp_receiver r;
		predict(r, 32);
		timestamps(r, 100000);
		unsigned long paws = ktcp_mib("PAWSEstab");
		// The value is 99000 behind ts_recent, too far for the exception that
		// paws_disordered_ack_exception tests. Length and flags match the prediction, so only the
		// timestamp sends this segment to the slow path.
		tcp_rcv_established(r.sk, r.build({.seq = S, .ts = true, .tsval = 1000}));
		EXPECT_EQ(ktcp_mib("PAWSEstab") - paws, 1u);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_RFC7323_PAWS));
		EXPECT_EQ(r.acks(), 1u) << "a duplicate ACK";
	}
	{
		// A fast-path pure ACK records its echo even without a sample.
		ktcp_receiver r;
		predict(r, 32);
		timestamps(r, 1000);
		// The segment has no data, so the receiver's RTT estimate stays at 0 while the echo 777 is
		// remembered. Its tsval of 1002 is newer than 1000 and replaces ts_recent.
		tcp_rcv_established(r.sk, r.build({.seq = S, .ts = true, .tsval = 1002, .tsecr = 777}));
		EXPECT_EQ(r.tp->rcv_rtt_last_tsecr, 777u);
		EXPECT_EQ(r.tp->rcv_rtt_est.rtt_us, 0u);
		EXPECT_EQ(r.tp->rx_opt.ts_recent, 1002u);
	}
}

TEST_F(tcp_rcv_state, malformed_segments)
{
	{
		ktcp_receiver r;
		predict(r);
		struct sk_buff *skb = r.build({S, 0});
		// The data offset is counted in words in the upper four bits of byte 12: 8 words are 32
		// bytes. The impossible length is reported like a checksum error and raises both counters.
		skb_transport_header(skb)[12] = 8 << 4; // claims 32 header bytes, has 20
		unsigned long csum = ktcp_mib("InCsumErrors"), errs = ktcp_mib("InErrs");
		tcp_rcv_established(r.sk, skb);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_CSUM));
		EXPECT_EQ(ktcp_mib("InCsumErrors") - csum, 1u);
		EXPECT_EQ(ktcp_mib("InErrs") - errs, 1u);
	}
	{
		// A bad sum on predicted data.
		ktcp_receiver r;
		predict(r);
		struct sk_buff *skb = r.build({S, 100});
		// CSUM_NONE says that no device has verified the sum, so the stack computes it itself and
		// the arbitrary start value below makes it fail.
		skb->ip_summed = CSUM_NONE;
		skb->csum = 12345;
		tcp_rcv_established(r.sk, skb);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_CSUM));
		// rcv_nxt must not move for data that fails the check, or the peer's good retransmission
		// would be taken for old data.
		EXPECT_EQ(r.tp->rcv_nxt, S);
	}
	{
		ktcp_receiver r;
		// PSH without ACK, RST or SYN: an established connection has no use for such a segment and
		// drops it by its flags.
		tcp_rcv_established(r.sk, r.build({S, 100, TCPHDR_PSH}));
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_FLAGS));
	}
}

// Reordering can deliver a pure ACK after a newer one, with a timestamp slightly behind ts_recent.
// It passes PAWS only as a plain duplicate, so an ACK that would also change the send window is
// refused.
TEST_F(tcp_rcv_state, paws_disordered_ack_exception)
{
	struct row {
		const char *name;
		u16 win;
		bool passes;
	};
	for (const row &c : {row{"same window", 30000, true}, row{"larger window", 40000, false}}) {
		SCOPED_TRACE(c.name);
		ktcp_receiver r;
		// The first row advertises exactly this window and changes nothing; the second offers
		// 40000, which would be a window update.
		r.tp->snd_wnd = 30000;
		// The segment's tsval of 9500 is 500 behind. By the formula below that needs an RTO of at
		// least 49 ticks, as 49 * 1024 / 100 is 501.
		timestamps(r, 10000);
		unsigned long paws = ktcp_mib("PAWSEstab");
		// 500 ms older: within RTO·1024/100 of ts_recent.
		tcp_rcv_established(r.sk, r.build({.seq = S, .win = c.win, .ts = true, .tsval = 9500}));
		EXPECT_EQ(ktcp_mib("PAWSEstab") - paws, c.passes ? 0u : 1u);
		EXPECT_EQ(r.dropped(DROP_REASON_TCP_RFC7323_PAWS), !c.passes);
	}
}

// RST handling by state and sequence number (RFC 5961).
TEST_F(tcp_rcv_state, resets)
{
	// seq_off is relative to rcv_nxt, and sack asks for out-of-order data to be queued first. err
	// is compared only in rows that reset.
	struct row {
		const char *name;
		int state;
		s32 seq_off;
		bool sack;
		bool reset;
		int err;
	};
	// In CLOSE-WAIT, LAST-ACK and CLOSING the peer's FIN has arrived and taken one sequence
	// number, so a RST at rcv_nxt - 1 carries the number of that FIN and is accepted. In
	// ESTABLISHED there was no FIN and the same offset only earns a challenge. After CLOSE-WAIT
	// the application sees EPIPE instead of ECONNRESET.
	const row rows[] = {
		{"exact", SK_ST_ESTABLISHED, 0, false, true, ECONNRESET},
		{"rcv_nxt-1 established", SK_ST_ESTABLISHED, -1, false, false, 0},
		{"rcv_nxt-1 close-wait", SK_ST_CLOSE_WAIT, -1, false, true, EPIPE},
		{"rcv_nxt-1 last-ack", SK_ST_LAST_ACK, -1, false, true, ECONNRESET},
		{"rcv_nxt-1 closing", SK_ST_CLOSING, -1, false, true, ECONNRESET},
		{"in window", SK_ST_ESTABLISHED, 500, false, false, 0},
		{"highest SACK edge", SK_ST_ESTABLISHED, 3000, true, true, ECONNRESET},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.name);
		ktcp_receiver r;
		r.sk->skc_state = c.state;
		// Data arrived since the last window update: rcv_nxt - 1 lies in the window.
		r.tp->rcv_wup = S - 100;
		// S to S + 1000 stays missing, so rcv_nxt remains S. The third segment joins the first
		// into S + 2000 to S + 3000, whose right edge is the offset 3000 of the RST.
		if (c.sack) {
			r.data(S + 2000, 500);
			r.data(S + 1000, 500);
			r.data(S + 2500, 500);
		}
		// The out-of-order data above was answered with ACKs; they must not count as replies to
		// the RST.
		ktcp_captured().clear();
		unsigned long chall = ktcp_mib("TCPChallengeACK");
		struct sk_buff *skb = r.build({S + c.seq_off, 0, TCPHDR_RST | TCPHDR_ACK});
		// An established socket has its own receive function. The other states go through the
		// state machine, where 0 means that the caller need not send a reset.
		if (c.state == SK_ST_ESTABLISHED)
			tcp_rcv_established(r.sk, skb);
		else
			EXPECT_EQ(tcp_rcv_state_process(r.sk, skb), 0);
		if (c.reset) {
			EXPECT_EQ(r.sk->skc_state, SK_ST_CLOSE);
			EXPECT_EQ(r.sk->sk_err, c.err);
			// A RST that takes effect gets no answer.
			EXPECT_EQ(r.acks(), 0u);
		} else {
			// Otherwise the connection stays as it was and one challenge ACK asks the peer to
			// confirm: if it really has reset, it answers with a RST at the exact sequence number.
			EXPECT_EQ(r.sk->skc_state, c.state);
			EXPECT_EQ(ktcp_mib("TCPChallengeACK") - chall, 1u);
			EXPECT_EQ(r.acks(), 1u);
			EXPECT_TRUE(r.dropped(DROP_REASON_TCP_RESET));
		}
	}
}

// The second challenge follows at once and falls into the rate-limit interval, so it is only
// counted as skipped.
TEST_F(tcp_rcv_state, challenge_acks_are_rate_limited_per_socket)
{
	ktcp_receiver r;
	unsigned long skipped = ktcp_mib("TCPACKSkippedChallenge");
	tcp_send_challenge_ack(r.sk);
	tcp_send_challenge_ack(r.sk);
	EXPECT_EQ(r.acks(), 1u);
	EXPECT_EQ(ktcp_mib("TCPACKSkippedChallenge") - skipped, 1u);
	// Sets the last answer back by exactly one interval. This is the boundary case: an elapsed
	// time equal to the limit is enough. The u32 subtraction stays right when jiffies wraps.
	r.tp->last_oow_ack_time = (u32)jiffies - (u32)init_net.ipv4.sysctl_tcp_invalid_ratelimit;
	tcp_send_challenge_ack(r.sk);
	EXPECT_EQ(r.acks(), 2u);
}

// RFC 5961 answers a SYN on a synchronized connection with a challenge ACK and leaves the state
// alone. A peer that really restarted replies to it with a RST.
TEST_F(tcp_rcv_state, in_window_syn_is_challenged)
{
	ktcp_receiver r;
	unsigned long syn = ktcp_mib("TCPSYNChallenge"), errs = ktcp_mib("InErrs");
	tcp_rcv_established(r.sk, r.build({S + 10, 0, TCPHDR_SYN | TCPHDR_ACK}));
	EXPECT_TRUE(r.dropped(DROP_REASON_TCP_INVALID_SYN));
	EXPECT_EQ(ktcp_mib("TCPSYNChallenge") - syn, 1u);
	EXPECT_EQ(ktcp_mib("InErrs") - errs, 1u) << "the established path counts it";
	EXPECT_EQ(r.acks(), 1u);
	EXPECT_EQ(r.sk->skc_state, SK_ST_ESTABLISHED);
}

// Turns the established receiver into a socket whose SYN is out and unanswered, before any segment
// has been processed.
struct synsent : ktcp_receiver {
	synsent()
	{
		sk->skc_state = SK_ST_SYN_SENT;
		tp->snd_una = 1000;
		// The SYN has number 1000 and occupies one, so 1001 is the acknowledgment that accepts it.
		tp->snd_nxt = tp->write_seq = 1001;
		// The peer's initial sequence number is unknown until its SYN arrives.
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
		// Cleared at connect; the SYN-ACK's options set them.
		tp->rx_opt.sack_ok = 0;
		tp->rx_opt.wscale_ok = 0;
		tp->rx_opt.snd_wscale = 0;
		// The scale that our own SYN offered. It stays only if the peer answers with a scale too.
		tp->rx_opt.rcv_wscale = 7;
		// Well above 65535, so that a test can see the clamp come down when scaling is not agreed.
		tp->window_clamp = 1 << 20;
		tp->rx_opt.mss_clamp = 1460;
	}
};

// An ACK of 1000 equals SND.UNA and does not cover our SYN. The return value 1 asks the caller for
// a reset, and the socket stays in SYN-SENT to try again.
TEST_F(tcp_rcv_state, syn_sent_unacceptable_ack_asks_for_reset)
{
	synsent r;
	// As if this SYN-ACK's options had been learnt.
	r.tp->rx_opt.wscale_ok = 1;
	r.tp->rx_opt.snd_wscale = 7;
	r.tp->rx_opt.sack_ok = 1;
	r.tp->rx_opt.mss_clamp = 1460;
	int ret = tcp_rcv_state_process(r.sk, r.build({.seq = 7000, .flags = TCPHDR_SYN | TCPHDR_ACK, .ack = 1000}));
	EXPECT_EQ(ret, 1);
	EXPECT_EQ(inet_csk(r.sk)->icsk_pending, ICSK_TIME_RETRANS);
	// The retransmit timer is set to two ticks ahead, so the SYN is repeated almost at once
	// instead of after a full RTO.
	EXPECT_EQ(inet_csk(r.sk)->icsk_timeout - jiffies, 2u);
	EXPECT_EQ(r.sk->skc_state, SK_ST_SYN_SENT);
	EXPECT_EQ(r.tp->rx_opt.wscale_ok, 0) << "options learnt from it are undone";
	EXPECT_EQ(r.tp->rx_opt.snd_wscale, 0);
	EXPECT_EQ(r.tp->rx_opt.sack_ok, 0);
	EXPECT_EQ(r.tp->rx_opt.rcv_wscale, 7) << "ours stays";
	EXPECT_EQ(r.tp->rx_opt.mss_clamp, 1460);
}

TEST_F(tcp_rcv_state, syn_ack_without_window_scaling)
{
	synsent r;
	// A SYN-ACK with no options: no scaling, no timestamps.
	int ret = tcp_rcv_state_process(r.sk, r.build({.seq = 7000, .flags = TCPHDR_SYN | TCPHDR_ACK, .win = 20000,
						       .ack = 1001}));
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(r.sk->skc_state, SK_ST_ESTABLISHED);
	// Without scaling the window field has 16 bits, so the clamp drops from 1 << 20 to the largest
	// value it can hold.
	EXPECT_EQ(r.tp->window_clamp, 65535u);
	EXPECT_EQ(r.tp->rx_opt.snd_wscale, 0);
	// Scaling counts only when both sides offer it, so our own scale of 7 is withdrawn as well.
	EXPECT_EQ(r.tp->rx_opt.rcv_wscale, 0);
	// The peer's SYN at 7000 takes one number. copied_seq moves along with it, otherwise the SYN
	// would look like a byte still to be read.
	EXPECT_EQ(r.tp->rcv_nxt, 7001u);
	EXPECT_EQ(r.tp->copied_seq, 7001u);
	EXPECT_EQ(r.tp->snd_wnd, 20000u);
	EXPECT_EQ(r.tp->tcp_header_len, 20);
	EXPECT_EQ(r.acks(), 1u);
	// Entering ESTABLISHED also prepares header prediction: a 20-byte header, ACK and the window
	// 20000 give 0x50104E20.
	EXPECT_EQ(be32_to_cpu(r.tp->pred_flags), (20u << 26) | 0x00100000u | 20000u);
}

// An active fast open whose SYN carried data: acknowledged with the SYN, or to be sent again.
TEST_F(tcp_rcv_state, fast_open_syn_ack)
{
	for (bool data_acked : {true, false}) {
		SCOPED_TRACE(data_acked);
		synsent r;
		r.tp->syn_fastopen = 1;
		r.tp->syn_data = 1;
		r.tp->snd_cwnd = 10;
		struct sk_buff *data = nullptr;
		if (!data_acked) {
			// The SYN's data, still unacknowledged in the retransmit queue.
			data = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
			skb_reserve(data, MAX_TCP_HEADER);
			skb_add_rx_frag(data, 0, alloc_page(GFP_KERNEL), 0, 100, 4096);
			tcp_force_mem_charge(r.sk, (int)data->truesize);
			r.sk->sk_wmem_queued += (int)data->truesize;
			// The SYN took 1000, so the 100 bytes of data run from 1001 up to 1101, exclusive.
			TCP_SKB_CB(data)->seq = 1001;
			TCP_SKB_CB(data)->end_seq = 1101;
			TCP_SKB_CB(data)->tcp_gso_segs = 1;
			TCP_SKB_CB(data)->tcp_flags = TCPHDR_ACK;
			// A sent segment lives both in the retransmit tree and in the list ordered by sending
			// time, and packets_out counts it. The three have to agree for loss marking and
			// retransmission to work.
			tcp_rbtree_insert(&r.tp->tcp_rtx_queue, data);
			list_add_tail(&data->tcp_tsorted_anchor, &r.tp->tsorted_sent_queue);
			r.tp->packets_out = 1;
			r.tp->snd_nxt = r.tp->write_seq = 1101;
		}
		unsigned long ok = ktcp_mib("TCPFastOpenActive"), fail = ktcp_mib("TCPFastOpenActiveFail");
		// 1101 covers the SYN and its 100 bytes; 1001 covers the SYN alone.
		u32 ack = data_acked ? 1101 : 1001;
		if (data_acked)
			r.tp->snd_nxt = r.tp->write_seq = 1101;
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = 7000, .flags = TCPHDR_SYN | TCPHDR_ACK, .ack = ack})), 0);
		EXPECT_EQ(r.sk->skc_state, SK_ST_ESTABLISHED);
		EXPECT_EQ(ktcp_mib("TCPFastOpenActive") - ok, data_acked ? 1u : 0u);
		EXPECT_EQ(ktcp_mib("TCPFastOpenActiveFail") - fail, data_acked ? 0u : 1u);
		EXPECT_EQ(r.tp->syn_data_acked, data_acked ? 1 : 0);
		if (!data_acked) {
			EXPECT_EQ(r.tp->fastopen_client_fail, 2) << "data not acknowledged";
			// Either bit will do: the data may only be marked lost or may already have gone out
			// again.
			EXPECT_TRUE(TCP_SKB_CB(data)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS));
			// Takes each segment off the time-ordered list before the purge frees it, so that no
			// list entry points to freed memory. The walk follows the tree, which list_del leaves
			// intact.
			for (struct sk_buff *skb = tcp_rtx_queue_head(r.sk); skb; skb = tcp_skb_next(skb)) {
				list_del(&skb->tcp_tsorted_anchor);
				tcp_skb_tsorted_clear(skb);
			}
			tcp_purge_send_queues(r.sk);
			r.tp->packets_out = r.tp->lost_out = r.tp->retrans_out = 0;
		}
	}
}

// A RST counts in SYN-SENT only with an ACK that covers our SYN; it then means that the connection
// was refused. A bare RST proves nothing and is dropped, and so is an ACK without SYN, which
// leaves the handshake waiting.
TEST_F(tcp_rcv_state, syn_sent_other_segments)
{
	{
		synsent r;
		tcp_rcv_state_process(r.sk, r.build({.seq = 7000, .flags = TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST, .ack = 1001}));
		EXPECT_EQ(r.sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(r.sk->sk_err, ECONNREFUSED);
	}
	{
		synsent r;
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = 7000, .flags = TCPHDR_ACK, .ack = 1001})), 0);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_FLAGS));
		EXPECT_EQ(r.tp->rx_opt.wscale_ok, 0);
	}
	{
		synsent r;
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = 7000, .flags = TCPHDR_RST})), 0);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_RESET));
		EXPECT_EQ(r.sk->skc_state, SK_ST_SYN_SENT);
	}
}

TEST_F(tcp_rcv_state, syn_received_flags_and_old_acks)
{
	{
		ktcp_receiver r;
		r.sk->skc_state = SK_ST_SYN_RECV;
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({S, 10, TCPHDR_PSH})), 0);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_FLAGS));
		EXPECT_EQ(r.acks(), 0u) << "no reply";
	}
	{
		// An old but acceptable ACK in FIN-WAIT-2: challenged and dropped.
		ktcp_receiver r;
		r.sk->skc_state = SK_ST_FIN_WAIT2;
		unsigned long chall = ktcp_mib("TCPChallengeACK");
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = S, .ack = 990})), 0);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_OLD_ACK));
		EXPECT_EQ(ktcp_mib("TCPChallengeACK") - chall, 1u);
		EXPECT_EQ(r.acks(), 1u);
	}
}

// Our FIN acknowledged in FIN-WAIT-1 of an orphan: by linger2 and the FIN-WAIT-2 time.
TEST_F(tcp_rcv_state, orphan_fin_wait1_ack_of_fin)
{
	// A keepalive of 0 means that the timer is not checked, and a tw_timeo of -1 that
	// tcp_time_wait must not be called.
	struct row {
		const char *name;
		int linger2;
		int ret;
		int state;
		unsigned long keepalive;
		int tw_timeo;
	};
	// Only the part of the wait beyond the 60 s of TIME_WAIT is spent on the full socket: 70 s
	// give a timer of 10 s. At 60 s or less the time-wait code takes over at once for the whole
	// period and the socket closes. A negative linger2 aborts without waiting.
	const row rows[] = {
		{"linger2 < 0", -1, 1, SK_ST_CLOSE, 0, -1},
		{"70 s", 70 * HZ, 0, SK_ST_FIN_WAIT2, 10 * HZ, -1},
		{"40 s", 40 * HZ, 0, SK_ST_CLOSE, 0, 40 * HZ},
		{"60 s, the TIME_WAIT length itself", 60 * HZ, 0, SK_ST_CLOSE, 0, 60 * HZ},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.name);
		time_waits.clear();
		ktcp_receiver r;
		r.sk->skc_state = SK_ST_FIN_WAIT1;
		// Our FIN has number 1000, so the ACK of 1001 covers it.
		r.tp->snd_nxt = r.tp->write_seq = 1001;
		r.tp->linger2 = c.linger2;
		r.orphan();
		unsigned long abort = ktcp_mib("TCPAbortOnData");
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = S, .ack = 1001})), c.ret);
		EXPECT_EQ(r.sk->skc_state, c.state);
		EXPECT_EQ(ktcp_mib("TCPAbortOnData") - abort, c.linger2 < 0 ? 1u : 0u);
		if (c.keepalive) {
			EXPECT_TRUE(timer_pending(&r.sk->sk_timer));
			EXPECT_EQ(r.sk->sk_timer.expires - jiffies, c.keepalive);
		}
		if (c.tw_timeo >= 0) {
			ASSERT_EQ(time_waits.size(), 1u);
			// The substate handed over is FIN_WAIT2, although the socket itself already reads
			// CLOSE: the peer's FIN is still to come.
			EXPECT_EQ(time_waits[0].state, SK_ST_FIN_WAIT2);
			EXPECT_EQ(time_waits[0].timeo, c.tw_timeo);
		} else {
			EXPECT_TRUE(time_waits.empty());
		}
	}
}

// In CLOSING the peer's FIN came before the ACK of ours, so TIME-WAIT follows. In LAST-ACK the
// peer closed first and the socket goes straight to CLOSE.
TEST_F(tcp_rcv_state, closing_and_last_ack_end_on_the_ack_of_our_fin)
{
	{
		ktcp_receiver r;
		r.sk->skc_state = SK_ST_CLOSING;
		r.tp->snd_nxt = r.tp->write_seq = 1001;
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = S, .ack = 1001})), 0);
		ASSERT_EQ(time_waits.size(), 1u);
		EXPECT_EQ(time_waits[0].state, SK_ST_TIME_WAIT);
	}
	{
		ktcp_receiver r;
		r.sk->skc_state = SK_ST_LAST_ACK;
		r.tp->snd_nxt = r.tp->write_seq = 1001;
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = S, .ack = 1001})), 0);
		EXPECT_EQ(r.sk->skc_state, SK_ST_CLOSE);
	}
	{
		// New data after the application shut its receiving side: abort.
		ktcp_receiver r;
		r.sk->skc_state = SK_ST_FIN_WAIT2;
		r.sk->sk_shutdown |= SK_RCV_SHUTDOWN;
		unsigned long abort = ktcp_mib("TCPAbortOnData");
		// Nobody can read these 100 bytes any more, so the return value 1 asks for a reset, which
		// tells the peer that they were lost.
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({S, 100})), 1);
		EXPECT_EQ(ktcp_mib("TCPAbortOnData") - abort, 1u);
		EXPECT_EQ(r.sk->skc_state, SK_ST_CLOSE);
	}
}

TEST_F(tcp_rcv_state, closed_and_listen)
{
	{
		ktcp_receiver r;
		r.sk->skc_state = SK_ST_CLOSE;
		EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({S, 10})), 0);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_CLOSE));
	}
	ktcp_receiver r;
	r.sk->skc_state = SK_ST_LISTEN;
	struct sk_buff *skb = r.build({S, 0, TCPHDR_ACK});
	EXPECT_EQ(tcp_rcv_state_process(r.sk, skb), 1) << "the caller resets";
	// With this return value the buffer still belongs to the caller, so the test frees it.
	kfree_skb(skb);
	EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({S, 0, TCPHDR_RST})), 0);
	EXPECT_TRUE(r.dropped(DROP_REASON_TCP_RESET));
	// SYN together with FIN is refused by its flags and opens no request.
	EXPECT_EQ(tcp_rcv_state_process(r.sk, r.build({S, 0, TCPHDR_SYN | TCPHDR_FIN})), 0);
	EXPECT_TRUE(r.dropped(DROP_REASON_TCP_FLAGS));
	// The state was only assigned and no real listener was set up, so it goes back before the
	// fixture is torn down.
	r.sk->skc_state = SK_ST_CLOSE;
}

} // namespace

namespace {

// One run of the recording program. header is the number of packet bytes it could see, or -1 when
// it was run without a segment.
struct sock_ops_call {
	int op;
	u32 arg0, arg1;
	int header;
};
std::vector<sock_ops_call> sock_ops_calls;

// Has the signature of a compiled BPF program and can therefore be attached in place of one.
u32 record_sock_ops(const void *ctx, const struct bpf_insn *)
{
	auto *ops = (const struct bpf_sock_ops_kern *)ctx;
	int header = ops->skb ? (int)((const u8 *)ops->skb_data_end - ops->skb->data) : -1;
	sock_ops_calls.push_back({ops->op, ops->args[0], ops->args[1], header});
	return 1;
}

} // namespace

// The group's sock-operations programs hear of the handshake's end with
// its segment, of state changes and of received options when they asked.
TEST_F(tcp_rcv_state, sock_operations_callbacks_follow_their_flags)
{
	synsent r;
	kcgroup_progs progs(r.sk, cg_sock_ops, {record_sock_ops});
	sock_ops_calls.clear();
	// Only state changes are asked for. The call for the established connection comes all the
	// same, after the state change, since it does not depend on this flag.
	r.tp->bpf_sock_ops_cb_flags = TCP_SOCK_OPS_STATE_CB_FLAG;
	ASSERT_EQ(tcp_rcv_state_process(r.sk, r.build({.seq = 7000, .flags = TCPHDR_SYN | TCPHDR_ACK, .ack = 1001})), 0);
	ASSERT_EQ(r.sk->skc_state, SK_ST_ESTABLISHED);
	ASSERT_EQ(sock_ops_calls.size(), 2u);
	EXPECT_EQ(sock_ops_calls[0].op, TCP_SOCK_OPS_STATE);
	EXPECT_EQ(sock_ops_calls[0].arg0, (u32)SK_ST_SYN_SENT);
	EXPECT_EQ(sock_ops_calls[0].arg1, (u32)SK_ST_ESTABLISHED);
	EXPECT_EQ(sock_ops_calls[1].op, TCP_SOCK_OPS_ACTIVE_ESTABLISHED);
	EXPECT_EQ(sock_ops_calls[1].header, 20) << "the SYN-ACK's header is the program's packet";

	// Received options: all of them with 0x10; with 0x20 only unknown ones.
	struct {
		u8 flags;
		size_t calls;
	} cases[] = {{0, 0}, {TCP_SOCK_OPS_PARSE_UNKNOWN_HDR_OPT_CB_FLAG, 0}, {TCP_SOCK_OPS_PARSE_ALL_HDR_OPT_CB_FLAG, 1}};
	// The SYN-ACK used 7000. The segments below are empty, so the same number stays in order for
	// every case.
	u32 seq = 7001;
	for (const auto &c : cases) {
		sock_ops_calls.clear();
		r.tp->bpf_sock_ops_cb_flags = c.flags;
		// The SYN-ACK had no timestamp option, so it is switched on by hand. The option then
		// counts as known, which is why the flag for unknown options yields no call.
		r.tp->rx_opt.tstamp_ok = 1;
		tcp_rcv_established(r.sk, r.build({.seq = seq, .len = 0, .ts = true, .tsval = seq, .ack = 1001}));
		ASSERT_EQ(sock_ops_calls.size(), c.calls) << "flags " << (int)c.flags;
		if (c.calls) {
			EXPECT_EQ(sock_ops_calls[0].op, TCP_SOCK_OPS_PARSE_HDR_OPT);
			EXPECT_EQ(sock_ops_calls[0].header, 32);
		}
	}
}
