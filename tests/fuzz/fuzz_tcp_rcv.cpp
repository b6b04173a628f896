// Received segments for a connection in each state: the input picks the
// state (ESTABLISHED through LAST-ACK, or SYN-SENT), SACK, timestamps and
// header prediction, then up to 16 segments with sequence and ACK numbers
// around the expected ones, arbitrary flags, windows, urgent pointers,
// timestamps, payload lengths and sometimes a data offset that lies. They
// go to tcp_rcv_established in ESTABLISHED and tcp_rcv_state_process
// otherwise, a result of 1 freeing the segment as the caller would.
//
// Invariants after every segment: copied_seq never passes rcv_nxt, the SACK
// block count stays within 0..4, no kernel warning fired; after the
// connection is gone no slab object is left over.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/klog.h"
#include "support/ktcp_receiver.h"

namespace {

constexpr u32 S = ktcp_receiver::irs;

const int states[] = {
	SK_ST_ESTABLISHED, SK_ST_SYN_SENT, SK_ST_SYN_RECV, SK_ST_FIN_WAIT1,
	SK_ST_FIN_WAIT2, SK_ST_CLOSE_WAIT, SK_ST_CLOSING, SK_ST_LAST_ACK,
};

void check(ktcp_receiver &r, const KlogCapture &log, int i)
{
	struct tcp_sock *tp = r.tp;
	fuzz_check(!after(tp->copied_seq, tp->rcv_nxt), "segment %d: copied_seq %u past rcv_nxt %u", i, tp->copied_seq,
		   tp->rcv_nxt);
	fuzz_check(tp->rx_opt.num_sacks <= 4, "segment %d: %d SACK blocks", i, tp->rx_opt.num_sacks);
	fuzz_check(!log.contains("WARNING:"), "segment %d: %s", i, log.joined().c_str());
}

void run(fuzz::Input &in)
{
	u8 setup = in.u8();
	ktcp_receiver r(setup & 1);
	struct tcp_sock *tp = r.tp;
	KlogCapture log;
	int state = states[(setup >> 1) % (sizeof(states) / sizeof(states[0]))];

	r.sk->skc_state = state;
	tp->snd_nxt = tp->write_seq = 1000 + (setup & 0x10 ? 1 : 0);
	if (state == SK_ST_SYN_SENT) {
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
		tp->snd_nxt = tp->write_seq = 1001;
	}
	if (setup & 0x20) {
		tp->rx_opt.tstamp_ok = 1;
		tp->rx_opt.ts_recent = 100000;
		tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
		tp->tcp_header_len = 32;
	}
	if (setup & 0x40) {
		tp->pred_flags = cpu_to_be32(((u32)tp->tcp_header_len << 26) | 0x00100000 | tp->snd_wnd);
		tcp_force_mem_charge(r.sk, 1 << 14);
		r.sk->sk_forward_alloc += 1 << 14;
	}
	if (setup & 0x80) {
		r.sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
		r.sk->sk_rcvbuf = 4096 * (1 + (in.u8() & 7));
	}

	for (int i = 0; i < 16 && in.n && r.sk->skc_state != SK_ST_CLOSE; i++) {
		u8 op = in.u8();
		ktcp_in s{};
		s.seq = tp->rcv_nxt + (u32)(s16)in.u16();
		if (op & 1)
			s.seq = tp->rcv_nxt + (in.u8() & 7) * 500;
		s.len = (op & 2) ? (u32)(in.u8() % 12) * 250 : 0;
		s.flags = in.u8();
		s.win = in.u16();
		s.urg = (op & 4) ? (u16)(in.u8() % 64) : 0;
		if (op & 8) {
			s.ts = true;
			s.tsval = tp->rx_opt.ts_recent + (u32)(s16)in.u16();
			s.tsecr = in.u32();
		}
		s.ack = tp->snd_una + (u32)(s8)in.u8();
		s.ecn = (op >> 4) & 3;
		struct sk_buff *skb = r.build(s);
		if (op & 0x40) {
			// A data offset the segment does not back.
			unsigned int doff = 5 + (in.u8() % 11);
			skb_transport_header(skb)[12] = (u8)(doff << 4);
			// The IPv4 entry makes the whole header linear, or the segment is too short for it.
			// Only the established path checks the length itself; the entry drops it before the others.
			if (!skb_may_pull(skb, doff * 4) &&
			    (skb->len >= doff * 4 || r.sk->skc_state != SK_ST_ESTABLISHED)) {
				kfree_skb(skb);
				continue;
			}
			// The entry counts the segment's length from the offset it claims.
			if (skb->len >= doff * 4)
				TCP_SKB_CB(skb)->end_seq = s.seq + (skb->len - doff * 4) + ((s.flags & TCPHDR_SYN) ? 1 : 0) +
							   ((s.flags & TCPHDR_FIN) ? 1 : 0);
		}
		if (r.sk->skc_state == SK_ST_ESTABLISHED) {
			tcp_rcv_established(r.sk, skb);
		} else if (tcp_rcv_state_process(r.sk, skb) == 1) {
			// The caller answers with a reset and frees the segment.
			kfree_skb(skb);
		}
		if ((op & 0x80) && after(tp->rcv_nxt, tp->copied_seq))
			tp->copied_seq += (tp->rcv_nxt - tp->copied_seq) / 2;
		check(r, log, i);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktcp_boot();
	// One-time caches that a first connection would fill.
	{
		ktcp_receiver r;
		tcp_rcv_established(r.sk, r.build({ktcp_receiver::irs, 100}));
	}
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	{
		fuzz::NoLeaks guard;
		{
			fuzz::Input in(data, size);
			run(in);
		}
		rcu_test_end_grace_period();
	}
	return 0;
}
