// ACK processing against a sender's retransmit tree: the input builds a
// valid queue (up to 16 segments of 1 to 4 MSS, each plain, SACKed,
// retransmitted, lost or retransmitted and lost, sent at rising times),
// SACK on or off and some recovery state, then runs up to 24 events: ACKs
// with arbitrary numbers, windows, timestamps and up to five SACK blocks
// (sometimes fewer announced than written), retransmission timeouts,
// retransmissions of lost segments, path-MTU drops and clock steps.
//
// Invariants after every event: tcp_ack answers 1, 0, -35 or -36; no
// counter is negative; packets_out covers sacked_out + lost_out and equals
// the segments queued, and lost_out, retrans_out (and sacked_out with SACK)
// equal what the queue's segments are marked; no kernel warning fired.
#include <utility>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/klog.h"
#include "support/ktcp_sender.h"

namespace {

constexpr u32 I = ktcp_sender::isn;

const u8 seg_states[] = {
	0,
	TCPCB_SACKED_ACKED,
	TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS,
	TCPCB_LOST,
	TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_LOST,
	TCPCB_EVER_RETRANS,
};

void check(ktcp_sender &s, const KlogCapture &log, const char *after)
{
	struct tcp_sock *tp = s.tp;
	if (getenv("FUZZ_TRACE"))
		fprintf(stderr, "%s: state %d una %u nxt %u high %u packets %u sacked %u lost %u retrans %u\n", after,
			inet_csk(s.sk)->icsk_ca_state, tp->snd_una - I, tp->snd_nxt - I, tp->high_seq - I, tp->packets_out,
			tp->sacked_out, tp->lost_out, tp->retrans_out);
	auto ok = s.consistent();
	fuzz_check(ok, "after %s: %s", after, ok.message());
	fuzz_check((int)tcp_packets_in_flight(tp) >= 0, "after %s", after);
	fuzz_check(!log.contains("WARNING:"), "after %s: %s", after, log.joined().c_str());
}

void run(fuzz::Input &in)
{
	u8 setup = in.u8();
	ktcp_sender s(setup & 1);
	struct tcp_sock *tp = s.tp;
	KlogCapture log;

	u8 ca = in.u8() % 5;
	int nsegs = 1 + (in.u8() & 15);
	u64 t = 1000000;
	for (int i = 0; i < nsegs; i++) {
		u8 b = in.u8();
		u16 count = (u16)(1 + (b & 3));
		u8 st = seg_states[(b >> 2) % sizeof(seg_states)];
		// Without SACK nothing is marked SACKed in the queue.
		if (!(setup & 1))
			st &= (u8)~TCPCB_SACKED_ACKED;
		// Segments are marked lost only in recovery, and retransmitted only after a reduction.
		if (ca != TCP_CA_Recovery && ca != TCP_CA_Loss)
			st &= (u8)~TCPCB_LOST;
		if (ca == TCP_CA_Open)
			st &= (u8)~TCPCB_SACKED_RETRANS;
		t += (b >> 5) * 1000;
		s.add({tp->snd_nxt, tp->snd_nxt + count * s.mss, count, st, t});
	}
	if (setup & 2) {
		tp->undo_marker = tp->snd_una;
		tp->undo_retrans = (int)tp->retrans_out;
	}
	if (setup & 4)
		tp->tlp_high_seq = tp->snd_nxt - (setup & 8 ? s.mss : 0);
	tp->tlp_retrans = (setup >> 4) & 1;
	tp->reord_seen = (setup >> 5) & 1;
	tp->total_retrans += in.u8() & 7;
	if (setup & 0x40)
		tp->ecn_flags = TCP_ECN_OK;
	if (setup & 0x80) {
		tp->rx_opt.snd_wscale = 2;
		tp->max_window = 4 * 65535;
	}
	// The state entered as the stack enters it, so that its bookkeeping is there.
	switch (ca) {
	case TCP_CA_Disorder:
		tcp_ca_state_set(s.sk, TCP_CA_Disorder);
		tp->high_seq = tp->snd_nxt;
		break;
	case TCP_CA_CWR:
		tcp_enter_cwr(s.sk);
		break;
	case TCP_CA_Recovery:
		tcp_enter_recovery(s.sk, false);
		break;
	case TCP_CA_Loss:
		tcp_enter_loss(s.sk);
		break;
	}
	check(s, log, "setup");

	for (int ev = 0; ev < 24 && in.n; ev++) {
		u8 op = in.u8();
		switch (op & 7) {
		case 5:
			tcp_enter_loss(s.sk);
			check(s, log, "enter_loss");
			continue;
		case 6:
			// Lost segments go out again while the connection recovers.
			if (inet_csk(s.sk)->icsk_ca_state == TCP_CA_Open)
				continue;
			tcp_retransmit_lost(s.sk);
			check(s, log, "retransmit_lost");
			continue;
		case 7:
			if (op & 8) {
				tp->mss_cache = 500 + (in.u8() & 3) * 250;
				tcp_simple_retransmit(s.sk);
				tp->mss_cache = s.mss;
				check(s, log, "simple_retransmit");
			} else {
				t += (u64)in.u16() * 100;
				s.clock(t);
			}
			continue;
		default:
			break;
		}

		// An ACK: its number around snd_una (sometimes below it, sometimes past snd_nxt).
		ktcp_ack a = s.pure(tp->snd_una + (u32)(s16)in.u16());
		if (op & 8)
			a.ack = tp->snd_una + (in.u8() % (nsegs * 4 + 2)) * 500;
		a.win = in.u16();
		if (op & 0x10) {
			a.seq = a.end_seq = tp->snd_wl1 + (in.u8() & 1);
			a.flags |= in.u8() & (TCPHDR_ECE | TCPHDR_CWR | TCPHDR_SYN);
		}
		if (op & 0x20) {
			a.ts = true;
			a.tsval = in.u32();
			a.tsecr = (u32)(tp->tcp_clock_cache / 1000000) - in.u16();
		}
		// The option parser hands blocks over only when SACK was negotiated.
		int nblocks = (setup & 1) ? in.u8() % 6 : 0;
		for (int i = 0; i < nblocks; i++) {
			u32 start = tp->snd_una + (u32)(s16)in.u16();
			u32 end = (op & 0x40) ? start + (in.u8() % 5) * 500 : tp->snd_una + (u32)(s16)in.u16();
			a.sacks.push_back({start, end});
		}
		a.gso_segs = in.u8() & 3;
		struct sk_buff *skb = s.build(a);
		if (nblocks > 1 && (op & 0x80)) {
			// A length byte that announces fewer blocks than were written (still one the parser accepts).
			u8 *opt = skb_transport_header(skb) + TCP_SKB_CB(skb)->sacked;
			opt[1] = (u8)(2 + 8 * (1 + in.u8() % (nblocks - 1)));
		}
		int flag = ACK_SLOWPATH | ACK_UPDATE_TS_RECENT;
		if (op & 1)
			flag = 0;
		int rc = tcp_ack(s.sk, skb, flag);
		kfree_skb(skb);
		fuzz_check(rc == 1 || rc == 0 || rc == -35 || rc == -36, "tcp_ack answered %d", rc);
		check(s, log, "ack");
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktcp_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	fuzz::Input in(data, size);
	run(in);
	rcu_test_end_grace_period();
	return 0;
}
