// Loss recovery driven by ACKs: entering recovery with and without SACK,
// proportional rate reduction, the undo of spurious reductions (D-SACK,
// F-RTO), tail loss probes, SACK reneging, and the retransmission after a
// path-MTU drop.
#include <functional>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp_sender.h"
#include <net/tcp.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>

namespace {

// Sequence numbers below are offsets from this one. Segments from add_run() are 1000 bytes long,
// so I + 3000 ends the third of them.
constexpr u32 I = ktcp_sender::isn;

// Filled only while a sender uses state_ca. It outlives each scenario, so the runner clears it
// before building the next sender.
std::vector<int> states;
struct tcp_congestion_ops state_ca = [] {
	struct tcp_congestion_ops ca = {};
	ca.ssthresh = tcp_reno_ssthresh;
	ca.undo_cwnd = tcp_reno_undo_cwnd;
	ca.cong_avoid = tcp_reno_cong_avoid;
	ca.set_state = [](struct sock *, u8 st) { states.push_back(st); };
	return ca;
}();

// A namespace setting changed for one scenario.
struct setting {
	int *field;
	int saved;
	// The old value is read in the initializer list, before the body overwrites the field. An
	// instance local to a run callback restores it when that callback returns, so the check
	// already sees the saved setting again.
	setting(int *f, int v) : field(f), saved(*f) { *f = v; }
	~setting() { *field = saved; }
};

// The run callback drives the sender, state is the congestion state expected afterwards, and each
// listed counter must grow by exactly one. The check callback covers whatever is particular to the
// scenario.
struct scenario {
	const char *what;
	bool sack;
	std::function<void(ktcp_sender &)> run;
	int state;
	std::vector<const char *> counters;
	std::function<::testing::AssertionResult(ktcp_sender &)> check;
};

::testing::AssertionResult eq(const char *what, unsigned long got, unsigned long want)
{
	if (got == want)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << what << " is " << got << ", expected " << want;
}
::testing::AssertionResult all(std::initializer_list<::testing::AssertionResult> rs)
{
	// Reports the first mismatch only. The list is built before the call, so every comparison is
	// evaluated even after an earlier one failed, and its operands must be valid regardless.
	for (const auto &r : rs)
		if (!r)
			return r;
	return ::testing::AssertionSuccess();
}

ktcp_ack dup(ktcp_sender &s) { return s.pure(s.tp->snd_una); }
// The cumulative ACK and the blocks are independent: a block above ack is an ordinary SACK, one
// below it reports a duplicate (D-SACK).
ktcp_ack sack_ack(ktcp_sender &s, u32 ack, std::vector<std::pair<u32, u32>> b)
{
	ktcp_ack a = s.pure(ack);
	a.sacks = std::move(b);
	return a;
}

const scenario scenarios[] = {
	{"NewReno: the third duplicate marks the head lost and enters recovery", false,
	 [](ktcp_sender &s) {
		 s.add_run(6);
		 for (int i = 0; i < 3; i++)
			 s.ack(dup(s));
	 },
	 TCP_CA_Recovery, {"TCPRenoRecovery"},
	 [](ktcp_sender &s) {
		 u8 head = TCP_SKB_CB(s.queue()[0])->sacked;
		 return all({eq("sacked_out", s.tp->sacked_out, 3), eq("lost_out", s.tp->lost_out, 1),
			     eq("head lost", head & TCPCB_LOST, TCPCB_LOST), eq("retrans_out", s.tp->retrans_out, 1),
			     eq("ssthresh", s.tp->snd_ssthresh, 5), eq("high_seq", s.tp->high_seq, I + 6000)});
	 }},
	{"NewReno: a partial ACK inside the head keeps room for the hole it marks", false,
	 [](ktcp_sender &s) {
		 // Two duplicates plus one lost segment already account for all three packets_out. When
		 // the ACK at I + 22 marks the head lost as well, lost_out is 2, so at most one emulated
		 // SACK may remain.
		 s.add_run(3);
		 tcp_enter_recovery(s.sk, false);
		 tcp_mark_skb_lost(s.sk, s.queue()[1]);
		 s.ack(dup(s));
		 s.ack(dup(s));
		 s.ack(s.pure(I + 22));
	 },
	 TCP_CA_Recovery, {},
	 [](ktcp_sender &s) {
		 return all({eq("lost_out", s.tp->lost_out, 2),
			     eq("left out within packets_out", tcp_left_out(s.tp) <= s.tp->packets_out, 1)});
	 }},
	{"NewReno: two duplicates only reorder", false,
	 [](ktcp_sender &s) {
		 s.add_run(6);
		 s.ack(dup(s));
		 s.ack(dup(s));
	 },
	 TCP_CA_Disorder, {}, [](ktcp_sender &s) { return eq("lost_out", s.tp->lost_out, 0); }},
	{"SACK with RACK: four SACKed segments above a fresh hole do not trigger recovery", true,
	 [](ktcp_sender &s) {
		 s.add_run(6, 1000000);
		 // With reordering seen, RACK grants a reordering window of a quarter of the minimum RTT,
		 // here 12.5 ms. At 50 ms the head has waited one RTT but not 62.5 ms, so the reordering
		 // timer is armed instead of marking it lost.
		 s.tp->reord_seen = 1;
		 // srtt_us holds eight times the smoothed RTT, so this stands for 50 ms.
		 s.tp->srtt_us = 8 * 50000;
		 minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 50000);
		 s.clock(1050000);
		 s.ack(sack_ack(s, I, {{I + 1000, I + 5000}}));
	 },
	 TCP_CA_Disorder, {},
	 [](ktcp_sender &s) {
		 return all({eq("sacked_out", s.tp->sacked_out, 4), eq("lost_out", s.tp->lost_out, 0),
			     eq("pending", inet_csk(s.sk)->icsk_pending, ICSK_TIME_REO_TIMEOUT)});
	 }},
	{"SACK without RACK: the duplicate rule marks the head and recovers", true,
	 [](ktcp_sender &s) {
		 // Must stay in scope until the ACK has been processed. With RACK off, the count decides:
		 // four SACKed segments exceed the reordering threshold of three, and only the head is
		 // marked.
		 setting off(&init_net.ipv4.sysctl_tcp_recovery, 0);
		 s.add_run(6, 1000000);
		 s.clock(1050000);
		 s.ack(sack_ack(s, I, {{I + 1000, I + 5000}}));
	 },
	 TCP_CA_Recovery, {"TCPSackRecovery"},
	 [](ktcp_sender &s) {
		 return all({eq("lost_out", s.tp->lost_out, 1),
			     eq("head lost", TCP_SKB_CB(s.queue()[0])->sacked & TCPCB_LOST, TCPCB_LOST)});
	 }},
	{"SACK with RACK and no reordering seen: the hole is lost at once", true,
	 [](ktcp_sender &s) {
		 // Same timing as the RACK scenario above but without reord_seen. Enough segments are
		 // SACKed to shrink the reordering window to zero, so a head that waited exactly one RTT
		 // is already lost.
		 s.add_run(6, 1000000);
		 s.clock(1050000);
		 s.ack(sack_ack(s, I, {{I + 1000, I + 5000}}));
	 },
	 TCP_CA_Recovery, {"TCPSackRecovery"},
	 [](ktcp_sender &s) { return eq("lost_out", s.tp->lost_out, 1); }},
	{"ECN echo in Open reduces the window once", true,
	 [](ktcp_sender &s) {
		 // Without negotiated ECN the echo would be ignored. No segment is lost here: ssthresh
		 // halves from the cwnd of 10 to 5, and the CWR flag is queued to tell the peer.
		 s.tp->ecn_flags = TCP_ECN_OK;
		 s.add_run(4);
		 ktcp_ack a = s.pure(I + 1000);
		 a.flags |= TCPHDR_ECE;
		 s.ack(a);
	 },
	 TCP_CA_CWR, {},
	 [](ktcp_sender &s) {
		 return all({eq("ssthresh", s.tp->snd_ssthresh, 5),
			     eq("CWR queued", s.tp->ecn_flags & TCP_ECN_QUEUE_CWR, TCP_ECN_QUEUE_CWR)});
	 }},
	{"every retransmission D-SACKed in recovery undoes the reduction", true,
	 [](ktcp_sender &s) {
		 s.add_run(5);
		 // Recovery has to start before the retransmission, because it sets the undo marker and
		 // the count of retransmissions still to be proven unnecessary. The one D-SACK brings that
		 // count to zero, which permits the undo.
		 tcp_enter_recovery(s.sk, false);
		 tcp_mark_skb_lost(s.sk, s.queue()[0]);
		 tcp_retransmit_lost(s.sk);
		 // The original arrived after all: the head is acknowledged and reported twice.
		 s.ack(sack_ack(s, I + 1000, {{I, I + 1000}}));
	 },
	 TCP_CA_Open, {"TCPDSACKUndo"},
	 [](ktcp_sender &s) {
		 return all({eq("ssthresh", s.tp->snd_ssthresh, TCP_INFINITE_SSTHRESH), eq("cwnd", s.tp->snd_cwnd, 10),
			     eq("undo_marker", s.tp->undo_marker, 0), eq("retrans_out", s.tp->retrans_out, 0)});
	 }},
	{"F-RTO: never-retransmitted data acknowledged after a timeout undoes it", true,
	 [](ktcp_sender &s) {
		 s.add_run(4);
		 // The timeout marks all four segments lost and leaves room to resend only the head. An
		 // ACK of I + 2000 therefore covers a second segment that was never resent, proof that the
		 // original flight arrived.
		 tcp_enter_loss(s.sk);
		 tcp_retransmit_lost(s.sk);
		 s.ack(s.pure(I + 2000));
	 },
	 TCP_CA_Open, {"TCPSpuriousRTOs", "TCPLossUndo"},
	 [](ktcp_sender &s) {
		 return all({eq("lost_out", s.tp->lost_out, 0), eq("cwnd", s.tp->snd_cwnd, 10),
			     eq("TCPLossUndo", ktcp_mib("TCPLossUndo") > 0, 1)});
	 }},
	{"without F-RTO the same ACK keeps the loss state", true,
	 [](ktcp_sender &s) {
		 // Changed before tcp_enter_loss(), which decides there whether F-RTO applies. The ACK
		 // then just removes two of the four lost segments, leaving lost_out at 2 and the reduced
		 // ssthresh in place.
		 setting off(&init_net.ipv4.sysctl_tcp_frto, 0);
		 s.add_run(4);
		 tcp_enter_loss(s.sk);
		 tcp_retransmit_lost(s.sk);
		 s.ack(s.pure(I + 2000));
	 },
	 TCP_CA_Loss, {},
	 [](ktcp_sender &s) { return all({eq("lost_out", s.tp->lost_out, 2), eq("ssthresh", s.tp->snd_ssthresh, 5)}); }},
	{"a tail loss probe of new data is settled without a reduction", true,
	 [](ktcp_sender &s) {
		 s.add_run(3);
		 // The probe state is planted by hand instead of firing the timer. With tlp_retrans at 0
		 // the probe carried new data, so an ACK reaching tlp_high_seq proves nothing was lost.
		 s.tp->tlp_high_seq = I + 3000;
		 s.tp->tlp_retrans = 0;
		 s.ack(s.pure(I + 3000));
	 },
	 TCP_CA_Open, {},
	 [](ktcp_sender &s) {
		 return all({eq("tlp_high_seq", s.tp->tlp_high_seq, 0), eq("cwnd", s.tp->snd_cwnd, 10),
			     eq("ssthresh", s.tp->snd_ssthresh, TCP_INFINITE_SSTHRESH)});
	 }},
	{"a retransmitted probe whose ACK goes beyond it repaired a loss", true,
	 [](ktcp_sender &s) {
		 s.use_ca(&state_ca);
		 s.add_run(3);
		 s.tp->tlp_high_seq = I + 2000;
		 s.tp->tlp_retrans = 1;
		 s.ack(s.pure(I + 3000));
	 },
	 TCP_CA_Open, {"TCPLossProbeRecovery"},
	 [](ktcp_sender &s) {
		 // The reduction begins and ends within the one ACK, so the final state is Open again.
		 // Only the recorded transitions show that CWR was entered.
		 bool cwr = !states.empty() && states[0] == TCP_CA_CWR;
		 return all({eq("passed through CWR", cwr, 1), eq("cwnd", s.tp->snd_cwnd, s.tp->snd_ssthresh),
			     eq("ssthresh", s.tp->snd_ssthresh, 5)});
	 }},
	{"a D-SACK of the probe says both arrived", true,
	 [](ktcp_sender &s) {
		 s.add_run(3);
		 // A D-SACK is disregarded when it reports more duplicates than the connection has
		 // retransmitted, so the planted probe must be counted here too.
		 s.tp->total_retrans = 1;
		 s.tp->tlp_high_seq = I + 3000;
		 s.tp->tlp_retrans = 1;
		 s.ack(sack_ack(s, I + 3000, {{I + 2000, I + 3000}}));
	 },
	 TCP_CA_Open, {},
	 [](ktcp_sender &s) {
		 return all({eq("tlp_high_seq", s.tp->tlp_high_seq, 0), eq("cwnd", s.tp->snd_cwnd, 10)});
	 }},
	{"a SACKed segment at snd_una after an advance re-arms for half an RTT", true,
	 [](ktcp_sender &s) {
		 s.add_run(1, 1000000);
		 // Once the first segment is acknowledged, the queue head is one the receiver had SACKed
		 // yet did not acknowledge cumulatively, a sign of reneging. The sender waits briefly
		 // before treating the data as dropped, so the state stays Disorder.
		 s.add({I + 1000, I + 2000, 1, TCPCB_SACKED_ACKED, 1000000});
		 s.add_run(1, 1000000);
		 inet_csk(s.sk)->icsk_ca_state = TCP_CA_Disorder;
		 s.clock(1200000);
		 s.ack(s.pure(I + 1000));
	 },
	 TCP_CA_Disorder, {},
	 [](ktcp_sender &s) {
		 // srtt 200 ms from this ACK's sample: half of it is 10 ticks.
		 return all({eq("pending", inet_csk(s.sk)->icsk_pending, ICSK_TIME_RETRANS),
			     eq("timeout", inet_csk(s.sk)->icsk_timeout - jiffies, 10)});
	 }},
	{"a path-MTU drop after a Fast Open SYN with data marks all lost", true,
	 [](ktcp_sender &s) {
		 s.sk->skc_state = SK_ST_SYN_SENT;
		 // In SYN_SENT with syn_data set, segment size is not considered. Both segments are far
		 // below the 1000-byte MSS, so a size comparison alone would mark neither.
		 s.tp->syn_data = 1;
		 s.add({I, I + 301, 1, 0, 1000, TCPHDR_SYN});
		 s.add({I + 301, I + 601});
		 tcp_simple_retransmit(s.sk);
	 },
	 TCP_CA_Loss, {},
	 [](ktcp_sender &s) {
		 return all({eq("lost_out", s.tp->lost_out, 2), eq("high_seq", s.tp->high_seq, I + 601),
			     eq("undo_marker", s.tp->undo_marker, 0)});
	 }},
	{"a path-MTU drop marks only the segments above the new MSS", true,
	 [](ktcp_sender &s) {
		 s.add({I, I + 600});
		 s.add({I + 600, I + 1600});
		 // Lowered after both segments were queued: 600 bytes still fit, 1000 do not.
		 s.tp->mss_cache = 700;
		 tcp_simple_retransmit(s.sk);
	 },
	 TCP_CA_Loss, {},
	 [](ktcp_sender &s) {
		 auto q = s.queue();
		 // The second goes again cut to the new MSS: 700 and 300 bytes, both lost.
		 return all({eq("lost_out", s.tp->lost_out, 2), eq("first", TCP_SKB_CB(q[0])->sacked & TCPCB_LOST, 0),
			     eq("cut", TCP_SKB_CB(q[1])->end_seq - TCP_SKB_CB(q[1])->seq, 700)});
	 }},
};

// Counters are global and never reset, so they are sampled before the run and compared as
// differences. The sender's own consistency is verified last, after the scenario's check.
TEST(tcp_ack_recovery, scenarios)
{
	for (const auto &sc : scenarios) {
		SCOPED_TRACE(sc.what);
		states.clear();
		ktcp_sender s(sc.sack);
		std::vector<unsigned long> before;
		for (const char *c : sc.counters)
			before.push_back(ktcp_mib(c));
		sc.run(s);
		EXPECT_EQ(inet_csk(s.sk)->icsk_ca_state, sc.state);
		for (size_t i = 0; i < sc.counters.size(); i++)
			EXPECT_EQ(ktcp_mib(sc.counters[i]), before[i] + 1) << sc.counters[i];
		EXPECT_TRUE(sc.check(s));
		EXPECT_TRUE(s.consistent());
	}
}

TEST(tcp_ack_recovery, proportional_rate_reduction)
{
	struct {
		const char *what;
		// The expected cwnd is in_flight plus the allowance. Below ssthresh, delivering 2 allows
		// 2, so 6 becomes 8, and one more if snd_una advanced without new losses. The gap to
		// ssthresh caps it: at 9 in flight with 5 delivered, only 1 may go out.
		u32 in_flight, ssthresh, prior_cwnd, prr_out;
		int delivered, newly_lost, flag;
		u32 cwnd;
	} cases[] = {
		// ceil(10 * 4 / 20) - 0 = 2 may go out.
		{"above ssthresh: proportional", 14, 10, 20, 0, 4, 0, 0, 16},
		{"below ssthresh: what was delivered", 6, 10, 20, 2, 2, 0, 0, 8},
		{"below ssthresh with snd_una advanced: one more", 6, 10, 20, 2, 2, 0, ACK_SND_UNA_ADVANCED, 9},
		{"below ssthresh, advanced but new losses: no extra", 6, 10, 20, 2, 2, 1, ACK_SND_UNA_ADVANCED, 8},
		{"never more than up to ssthresh", 9, 10, 20, 0, 5, 0, ACK_SND_UNA_ADVANCED, 10},
		{"above ssthresh with the share sent already: nothing", 14, 10, 20, 3, 4, 0, 0, 14},
		{"nothing delivered: unchanged", 14, 10, 20, 0, 0, 0, 0, 33},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ktcp_sender s;
		s.add_run((int)c.in_flight);
		// No row computes 33, so finding it afterwards shows that the function returned without
		// touching cwnd.
		s.tp->snd_cwnd = 33;
		s.tp->snd_ssthresh = c.ssthresh;
		s.tp->prior_cwnd = c.prior_cwnd;
		s.tp->prr_out = c.prr_out;
		tcp_cwnd_reduction(s.sk, c.delivered, c.newly_lost, c.flag);
		EXPECT_EQ(s.tp->snd_cwnd, c.cwnd);
	}
}

TEST(tcp_ack_recovery, the_product_of_ssthresh_and_delivered_is_64_bits)
{
	ktcp_sender s;
	s.add_run(3);
	// Three segments in flight against an ssthresh of 2 select the proportional branch, the one
	// that multiplies.
	s.tp->snd_ssthresh = 2;
	s.tp->prior_cwnd = 0x80000000u;
	s.tp->prr_delivered = 0xfffffff0u;
	// 2 * 0xfffffff8 overflows 32 bits: in 64 bits ceil(0x1fffffff0 / 2^31) = 4 may go out.
	tcp_cwnd_reduction(s.sk, 8, 0, 0);
	// Cut to 32 bits, the product would be 0xfffffff0 and the allowance 2, giving a cwnd of 5
	// instead of 7.
	EXPECT_EQ(s.tp->snd_cwnd, 3u + 4u);
}

} // namespace
