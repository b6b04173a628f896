// TCP's receive side: the options of received segments, and finishing a
// connection on an error.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <net/snmp.h>
#include <net/request_sock.h>
#include <net/net_namespace.h>
#include <zelvo/unaligned.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

/* ---- Received options ---- */

void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, struct tcp_fo_cookie *foc, bool exp)
{
	// Returning early leaves foc exactly as the caller prepared it. The callers in this file
	// preset its length to -1, so a Fast Open option on a segment without SYN, or one with an odd
	// length, reads the same as no option at all.
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	// An even length within the cookie bounds is copied. Length 0 is kept as it is, because an
	// empty option is how a client asks for a cookie. Another even length becomes -1, so an
	// unusable cookie is not mistaken for a request.
	if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
		memcpy(foc->val, cookie, (size_t)len);
	else if (len != 0)
		len = -1;
	foc->len = (s8)len;
	foc->exp = exp;
}

// Every multi-byte field is read through the byte-order accessors: the
// options start at any offset and the host may be little-endian.
void tcp_parse_options(const struct net_namespace *net, const struct sk_buff *skb, struct tcp_options_received *opt_rx,
		       int estab, struct tcp_fo_cookie *foc)
{
	// The options received on a segment update opt_rx in place. What was agreed in the handshake
	// (mss_clamp, sack_ok, tstamp_ok, the window scale) stays across calls, so a caller starting a
	// new handshake has to hand in a cleared or prepared structure.
	const struct tcp_header *th = tcp_hdr(skb);
	const unsigned char *ptr = (const unsigned char *)(th + 1);
	// The option bytes are what the header length leaves after the fixed part: a 32-byte header
	// has 12 bytes of options and a 20-byte header has none, so the loop is skipped.
	int length = (int)tcp_hdrlen(th) - (int)sizeof(struct tcp_header);
	bool syn = tcp_hdr_flags(th) & TCPHDR_SYN;

	// These two describe this segment only, so they are cleared before the walk. A stale
	// saw_tstamp would make the PAWS and RTT code use the timestamp of an earlier segment.
	opt_rx->saw_tstamp = 0;
	opt_rx->saw_unknown = 0;

	// At the top of each round ptr is at the next option's kind byte and length counts the bytes
	// from there to the end of the header. An early return keeps whatever options were read before
	// the malformed one.
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		if (opcode == TCPOPT_EOL)
			return;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		// length still includes the kind byte just read, so a value of 1 means that no length byte
		// follows.
		if (length < 2)
			return;
		opsize = *ptr++;
		// A size below 2 could not cover the kind and length bytes themselves; with size 0 the
		// walk would not advance and would loop for good. A size beyond length would read past the
		// options into the payload.
		if (opsize < 2 || opsize > length)
			return;
		switch (opcode) {
		case TCPOPT_MSS:
			// The MSS counts only on a SYN while the connection is being set up, so a later
			// segment cannot change the segment size.
			if (opsize == TCPOLEN_MSS && syn && !estab) {
				u16 in_mss = get_unaligned_be16(ptr);

				// An MSS of 0 is ignored and mss_clamp keeps the caller's default. user_mss only
				// lowers the value: a peer announcing 1460 with user_mss 1200 gives 1200, and
				// user_mss 0 means no limit.
				if (in_mss) {
					if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
						in_mss = opt_rx->user_mss;
					opt_rx->mss_clamp = in_mss;
				}
			}
			break;
		case TCPOPT_WINDOW:
			if (opsize == TCPOLEN_WINDOW && syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
				u8 snd_wscale = *ptr;

				// Scaling counts as agreed even when the shift is too large. Refusing it instead
				// would leave the two ends reading the window field at different scales, so the
				// shift is clamped and the connection goes on.
				opt_rx->wscale_ok = 1;
				if (snd_wscale > TCP_MAX_WSCALE) {
					if (net_ratelimit())
						pr_info("%s: Illegal window scaling value %d > %u received\n", __func__,
							snd_wscale, TCP_MAX_WSCALE);
					snd_wscale = TCP_MAX_WSCALE;
				}
				opt_rx->snd_wscale = snd_wscale & 0xF;
			}
			break;
		case TCPOPT_SACK_PERM:
			// Permission for SACK starts a fresh scoreboard on the receive side: no D-SACK to
			// report and no blocks held. sack_ok is 1 here; tcp_dsack_seen later adds bit 4 to it
			// once a believable D-SACK has come.
			if (opsize == TCPOLEN_SACK_PERM && syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
				opt_rx->sack_ok = 1;
				opt_rx->dsack = 0;
				opt_rx->num_sacks = 0;
			}
			break;
		case TCPOPT_SACK:
			// Nothing is copied out of a SACK option. The control block gets the offset of its
			// kind byte from the start of the TCP header: with two NOPs after the 20-byte header
			// it is 22. tcp_read_sack_blocks finds the blocks from it, and 0 can mean "no SACK"
			// because an option never starts below 20.
			if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
			    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const unsigned char *)th);
			break;
		case TCPOPT_TIMESTAMP:
			// During the handshake the sysctl decides whether a timestamp is taken; afterwards
			// only the outcome of the negotiation does, so changing the sysctl leaves open
			// connections alone.
			if (opsize == TCPOLEN_TIMESTAMP &&
			    ((estab && opt_rx->tstamp_ok) || (!estab && READ_ONCE(net->ipv4.sysctl_tcp_timestamps)))) {
				opt_rx->saw_tstamp = 1;
				// Both values are stored as they came on the wire. The echo still includes the
				// connection's timestamp offset here.
				opt_rx->rcv_tsval = get_unaligned_be32(ptr);
				opt_rx->rcv_tsecr = get_unaligned_be32(ptr + 4);
			}
			break;
		case TCPOPT_FASTOPEN:
			tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, syn, foc, false);
			break;
		case TCPOPT_EXP:
			// Experimental kinds are shared: only the magic marks Fast Open.
			if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && get_unaligned_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
				tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, syn, foc, true);
			else
				opt_rx->saw_unknown = 1;
			break;
		default:
			opt_rx->saw_unknown = 1;
			break;
		}
		// Two bytes, kind and length, were consumed before the switch, so ptr moves by the rest
		// while length drops by the whole option. An option that failed its checks above is
		// stepped over in the same way.
		ptr += opsize - 2;
		length -= opsize;
	}
}

// Finds the peer's MSS without a socket or an options structure, walking the header by the same
// rules as tcp_parse_options. 0 means that no usable MSS option was found. The walk goes on after
// a hit, so with two MSS options the last valid one wins. Whether the segment is a SYN is left to
// the caller.
u16 tcp_parse_mss_option(const struct tcp_header *th, u16 user_mss)
{
	const unsigned char *ptr = (const unsigned char *)(th + 1);
	int length = (int)tcp_hdrlen(th) - (int)sizeof(struct tcp_header);
	u16 mss = 0;

	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		if (opcode == TCPOPT_EOL)
			return mss;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return mss;
		opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return mss;
		if (opcode == TCPOPT_MSS && opsize == TCPOLEN_MSS) {
			u16 in_mss = get_unaligned_be16(ptr);

			if (in_mss) {
				// As in the full parser the local limit can only lower the peer's value, and a
				// limit of 0 is none.
				if (user_mss && user_mss < in_mss)
					in_mss = user_mss;
				mss = in_mss;
			}
		}
		ptr += opsize - 2;
		length -= opsize;
	}
	return mss;
}

// The MSS a cookie for this SYN would have to encode, or 0 when no cookie would be sent. The order
// of the tests matters because tcp_syn_flood_action counts the event and may print the flooding
// message: it is called only once the request queue, or the setting 2, calls for a cookie.
u16 tcp_get_syncookie_mss(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
			  struct sock *sk, struct tcp_header *th)
{
	(void)rsk_ops;
	int syncookies = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies);

	// Only when a SYN now would be answered with a cookie.
	if (syncookies != 2 && !inet_csk_reqsk_queue_is_full(sk))
		return 0;
	// False means that cookies are switched off, in which case the SYN would be dropped and not
	// answered with a cookie.
	if (!tcp_syn_flood_action(sk, "TCP"))
		return 0;
	// More finished connections wait for accept than the listener allows, so the request is
	// counted as an overflow and gets no cookie.
	if (READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog)) {
		ext_stats_inc(sock_net(sk), ext_mib::ListenOverflows);
		return 0;
	}
	u16 mss = tcp_parse_mss_option(th, tcp_sk(sk)->rx_opt.user_mss);
	// A SYN without a usable MSS option gets the address family's default, so 0 is returned only
	// for "no cookie" as long as that default is not 0.
	if (!mss)
		mss = af_ops->mss_clamp;
	return mss;
}

// Ends a connection with err as the reason. The error is stored first, so whoever is woken by the
// report can read why; then the send queues are emptied, and tcp_done closes the socket last.
void tcp_done_with_error(struct sock *sk, int err)
{
	WRITE_ONCE(sk->sk_err, err);
	// The error must be visible before the wake-up.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	sk_error_report(sk);
	tcp_purge_send_queues(sk);
	tcp_done(sk);
}

/* ---- Acknowledgments: RTT, the SACK scoreboard, loss recovery and ACK processing ---- */

#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/jump_label.h>
#include <zelvo/workqueue.h>
#include <zelvo/unaligned.h>
#include <zelvo/minmax.h>
#include <zelvo/log2.h>
#include <zelvo/compiler.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/drop_reasons.h>
#include <uapi/rtnetlink.h>
#include <net/net_namespace.h>

// tcp_ack returns these reasons negated, and tcp_rcv_established turns the number back into a drop
// reason. The values are pinned here so that a change to the enumeration breaks the build and not
// the reported reasons.
static_assert(DROP_REASON_TCP_TOO_OLD_ACK == 35 && DROP_REASON_TCP_ACK_UNSENT_DATA == 36);

static inline void tcp_ext_add(struct sock *sk, ext_mib f, unsigned long n) { ext_stats_add(sock_net(sk), f, n); }
static inline void tcp_ext_inc(struct sock *sk, ext_mib f) { ext_stats_inc(sock_net(sk), f); }

// The counters are only consistent while every one of them is.
static void tcp_verify_left_out(const struct tcp_sock *tp)
{
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

// A received segment's window field, read from its header (bytes 14-15).
static u32 tcp_rx_window(const struct sk_buff *skb)
{
	// The value is as sent, without the window scale. tcp_ack_update_window applies the shift,
	// except on a SYN.
	return get_unaligned_be16(skb_transport_header(skb) + 14);
}

static unsigned int tcp_mss_now(const struct sock *sk) { return tcp_sk(sk)->mss_cache; }


/* ---- RTT estimation and the retransmission timeout ---- */

// The minimum RTO in µs: a locked route metric (ms) wins over the socket's own.
u32 tcp_rto_min_us(const struct sock *sk)
{
	// The route can be replaced while this runs, so the pointer is read once and the same entry is
	// used for both metrics.
	const struct dst_entry *dst = READ_ONCE(sk->sk_dst_cache);
	unsigned long rto_min = inet_csk(sk)->icsk_rto_min;

	// The route's metric counts only when its lock bit is set. An unlocked one is ignored here and
	// the socket's value stands.
	if (dst && (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_RTO_MIN)))
		rto_min = msecs_to_jiffies(dst_metric_raw(dst, RTAX_RTO_MIN));
	return jiffies_to_usecs(rto_min);
}

// Smoothed RTT and deviation in fixed point: srtt_us is eight times the RTT and mdev_us four times
// the mean deviation. With srtt_us 80000 (10 ms) and a sample of 18 ms, m becomes 8000 and srtt_us
// 88000, which is 11 ms: seven eighths of the old value and one eighth of the new. tcp_set_rto
// must run afterwards for the timeout to follow.
void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// Eight times the sample must fit srtt_us: an echo may claim up to 2147 s.
	long m = min(mrtt_us, 0x1fffffffL);
	// 0 means that no sample has been taken yet, which is why the final store never writes 0.
	u32 srtt = tp->srtt_us;

	// m turns from the sample into the error against the current estimate. Adding it unscaled to
	// the eightfold value is what gives the gain of 1/8.
	if (srtt != 0) {
		m -= (long)(srtt >> 3);
		srtt += (u32)m;
		if (m < 0) {
			m = -m;
			// Taking off a quarter of the fourfold deviation leaves the difference between this
			// error and the mean one; adding that to mdev_us gives three quarters of the old
			// deviation and one quarter of the new error.
			m -= (long)(tp->mdev_us >> 2);
			// A falling RTT moves the deviation with a gain of 1/32 only.
			if (m > 0)
				m >>= 3;
		} else {
			m -= (long)(tp->mdev_us >> 2);
		}
		tp->mdev_us += (u32)m;
		// mdev_max_us holds the largest deviation seen in the current round trip. A larger one
		// raises rttvar_us at once, so the timeout reacts to a growing spread without waiting for
		// the round to end.
		if (tp->mdev_us > tp->mdev_max_us) {
			tp->mdev_max_us = tp->mdev_us;
			if (tp->mdev_max_us > tp->rttvar_us)
				tp->rttvar_us = tp->mdev_max_us;
		}
		// Once per round trip, when data sent after the last mark is acknowledged, rttvar_us may
		// fall, and only by a quarter of the distance: 400000 with a round maximum of 200000
		// becomes 350000.
		if (after(tp->snd_una, tp->rtt_seq)) {
			if (tp->mdev_max_us < tp->rttvar_us)
				tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
			tp->rtt_seq = tp->snd_nxt;
			// The new round's maximum starts at the minimum RTO and not at 0. The decay above aims
			// at this value, so it cannot pull rttvar_us below that floor.
			tp->mdev_max_us = tcp_rto_min_us(sk);
			if (tcp_sock_ops_cb_wanted(sk, TCP_SOCK_OPS_RTT_CB_FLAG))
				tcp_call_sock_ops(sk, TCP_SOCK_OPS_RTT);
		}
	} else {
		// The first sample sets everything: the deviation is taken as half the sample, which is m
		// << 1 at fourfold scale. For 100 ms this gives srtt_us 800000 and mdev_us 200000, and
		// with a minimum RTO of 200 ms or less the timeout becomes 100 + 200 = 300 ms.
		srtt = (u32)(m << 3);
		tp->mdev_us = (u32)(m << 1);
		tp->rttvar_us = max(tp->mdev_us, tcp_rto_min_us(sk));
		tp->mdev_max_us = tp->rttvar_us;
		tp->rtt_seq = tp->snd_nxt;
		if (tcp_sock_ops_cb_wanted(sk, TCP_SOCK_OPS_RTT_CB_FLAG))
			tcp_call_sock_ops(sk, TCP_SOCK_OPS_RTT);
	}
	tp->srtt_us = max(1U, srtt);
}

void tcp_set_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	// rttvar_us already includes the factor four of the usual formula and the minimum RTO, so it
	// is added as it is; only the smoothed RTT has to be scaled down.
	u32 us = (tp->srtt_us >> 3) + tp->rttvar_us;

	inet_csk(sk)->icsk_rto = (u32)tcp_rto_capped(usecs_to_jiffies(us));
}

static void tcp_update_rtt_min(struct sock *sk, u32 rtt_us, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 wlen = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_rtt_wlen) * HZ;

	// A probably delayed ACK overstates the RTT: only a lower value is taken from it.
	if ((flag & ACK_MAYBE_DELAYED) && rtt_us > minmax_get(&tp->rtt_min))
		return;
	// The minimum is kept over a sliding window whose length the sysctl gives in seconds, so a
	// path that becomes longer is noticed once old samples age out. A measured 0 is stored as one
	// jiffy, which keeps the minimum above 0.
	minmax_running_min(&tp->rtt_min, wlen, tcp_jiffies32(), rtt_us ? rtt_us : jiffies_to_usecs(1));
}

// Feeds one ACK's RTT into the minimum, the estimator and the timeout. The best source wins: data
// acknowledged in sequence, then newly SACKed data, then the echoed timestamp. A negative value
// means no sample, and false is returned when none of the three gave one; the old RTO and its
// backoff then stay.
bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
			struct tcp_rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;

	// Karn's rule leaves only the echoed timestamp for retransmitted data.
	if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACK_ACKED)) {
		u32 delta = tcp_clock_ms(tp) - (tp->rx_opt.rcv_tsecr - tp->tsoffset);

		// The bound keeps the product with 1000 inside a signed 32-bit value: 2147482 ms makes
		// 2147482000 µs. A difference of 0 ticks counts as one, since the real time was below the
		// clock's resolution and not zero.
		if (delta < 2147483u)
			seq_rtt_us = ca_rtt_us = (long)(delta ? delta : 1) * 1000;
		else
			seq_rtt_us = ca_rtt_us = -1;
	}
	// Stored before the early return, so the congestion control sees -1 when there was no sample
	// and not a leftover value.
	rs->rtt_us = ca_rtt_us;
	if (seq_rtt_us < 0)
		return false;

	// tcp_set_rto reads what the estimator has just written, so it comes after it.
	tcp_update_rtt_min(sk, (u32)ca_rtt_us, flag);
	tcp_rtt_estimator(sk, seq_rtt_us);
	tcp_set_rto(sk);
	// Only a valid sample may end the exponential backoff.
	inet_csk(sk)->icsk_backoff = 0;
	return true;
}

// Arms the retransmission timer. When it replaces a loss probe or a reordering timer, part of the
// timeout has passed already and only the rest is used: with an RTO of 200 ms and a head sent 50
// ms ago, 150 ms remain.
void tcp_rearm_rto_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned long rto = icsk->icsk_rto;

	if (icsk->icsk_pending == ICSK_TIME_LOSS_PROBE || icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT) {
		struct sk_buff *head = tcp_rtx_queue_head(sk);
		s64 delta_us;

		// The head has been waiting already: the timeout counts from its departure.
		if (head) {
			delta_us = (s64)(tcp_skb_timestamp_us(head) + jiffies_to_usecs(icsk->icsk_rto)) - (s64)tp->tcp_mstamp;
		} else {
			// An empty queue while packets count as outstanding contradicts the bookkeeping. It is
			// reported once with the counters, and a full timeout is armed so that the connection
			// still has a running timer.
			WARN_ONCE(1,
				  "rtx queue emtpy: out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
				  tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out, tp->tlp_high_seq,
				  sk->skc_state, icsk->icsk_ca_state, tp->advmss, tp->mss_cache, icsk->icsk_pmtu_cookie);
			delta_us = jiffies_to_usecs(icsk->icsk_rto);
		}
		// The timeout may have passed already, which makes the difference negative. At least 1 µs
		// is used, so the value never wraps to a huge delay when it is made unsigned.
		rto = usecs_to_jiffies((u32)max(delta_us, (s64)1));
	}
	tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, rto + tcp_pacing_delay(sk));
}

void tcp_rearm_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// While a passive Fast Open request is attached the timer serves its SYN-ACK.
	if (tp->fastopen_rsk)
		return;
	// With nothing outstanding there is nothing to retransmit. Only the mark saying what the timer
	// is for is cleared here; the timer itself is not cancelled.
	if (!tp->packets_out) {
		inet_csk(sk)->icsk_pending = 0;
		return;
	}
	tcp_rearm_rto_timer(sk);
}

// The receiver dropped data it had SACKed: look again after half an RTT.
static void tcp_rearm_reneging_timer(struct sock *sk)
{
	// srtt_us is eightfold, so a shift by 4 gives half the RTT: 640000 stands for 80 ms and yields
	// 40 ms. Short RTTs round down to 0 jiffies and are raised to 1.
	unsigned long delay = max(usecs_to_jiffies(tcp_sk(sk)->srtt_us >> 4), 1UL);

	tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, delay);
}

/* ---- The SACK scoreboard ---- */

// The length a segment's count was made for.
static unsigned int tcp_skb_seglen(const struct sk_buff *skb)
{
	// A buffer counted as one segment may have its segment size at 0, as tcp_shifted_skb leaves
	// it, so its real length is used. For larger counts the size is what the count was computed
	// with.
	return tcp_skb_pcount(skb) == 1 ? skb->len : (unsigned int)tcp_skb_mss(skb);
}

static void tcp_advance_highest_sack(struct sock *sk, struct sk_buff *skb)
{
	// highest_sack does not point at the highest SACKed segment but at the one after it, the first
	// place where new SACK information may start. It becomes null when that was the last segment
	// of the queue.
	tcp_sk(sk)->highest_sack = tcp_skb_next(skb);
}

// Raises the reordering degree when data arrived late, that is, below the highest SACKed sequence.
// With an MSS of 1000 and a distance of 5000 the degree becomes 5 if it was lower and the sysctl's
// cap allows it. A larger degree makes loss detection wait for more evidence, so fewer reordered
// segments are resent for nothing.
void tcp_check_sack_reordering(struct sock *sk, u32 low_seq, int ts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 fack = tcp_highest_sack_seq(tp);

	if (!before(low_seq, fack))
		return;
	u32 metric = fack - low_seq;
	if (tp->mss_cache > 0 && metric > tp->reordering * tp->mss_cache) {
		u32 segs = (metric + tp->mss_cache - 1) / tp->mss_cache;
		u32 cap = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering);

		tp->reordering = min(segs, cap);
	}
	// Every late arrival counts as an event, also when the degree was large enough already.
	// tcp_dsack_seen looks at this count before it tells RACK about a D-SACK.
	tp->reord_seen++;
	tcp_ext_inc(sk, ts ? ext_mib::TCPTSReorder : ext_mib::TCPSACKReorder);
}

// dup_segs of a valid D-SACK; 0 when it is dubious.
static u32 tcp_dsack_seen(struct tcp_sock *tp, u32 start_seq, u32 end_seq, struct tcp_sacktag_state *state)
{
	u32 seq_len, dup_segs = 1;

	if (!before(start_seq, end_seq))
		return 0;
	seq_len = end_seq - start_seq;
	// A duplicate larger than anything the peer could have held is not believed.
	if (seq_len > tp->max_window)
		return 0;
	// A longer duplicate stands for several segments, rounded up: 2500 bytes at an MSS of 1000 are
	// 3. One of at most a single segment that ends exactly at tlp_high_seq is the loss probe's own
	// duplicate.
	if (seq_len > tp->mss_cache)
		dup_segs = (seq_len + tp->mss_cache - 1) / tp->mss_cache;
	else if (tp->tlp_high_seq && tp->tlp_high_seq == end_seq)
		state->flag |= ACK_DSACK_TLP;
	// Added before the plausibility test, so duplicates that are then rejected still count against
	// the peer's next reports.
	tp->dsack_dups += dup_segs;
	// More duplicates than retransmissions: the receiver is lying or broken.
	if (tp->dsack_dups > tp->total_retrans)
		return 0;
	tp->rx_opt.sack_ok |= 4;
	// A D-SACK for the loss probe says nothing about reordering.
	if (tp->reord_seen && !(state->flag & ACK_DSACK_TLP))
		tp->rack.dsack_seen = 1;
	state->flag |= ACK_DSACKING;
	// The duplicate reached the receiver and so left the network. tcp_ack adds this number to the
	// delivered count even though no new data was acknowledged.
	state->sack_delivered += dup_segs;
	return dup_segs;
}

// Decides whether the first SACK block reports a duplicate, and books it. There are two forms: a
// block below the cumulative ACK, such as 3000-4000 on an ACK of 5000, or one inside the second
// block, such as 7000-8000 within 6000-9000. True only when tcp_dsack_seen also believes it.
static bool tcp_check_dsack(struct sock *sk, const struct sk_buff *ack_skb, const struct tcp_sack_block *sp,
			    int num_sacks, u32 prior_snd_una, struct tcp_sacktag_state *state)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 start_seq_0 = sp[0].start_seq, end_seq_0 = sp[0].end_seq;

	if (before(start_seq_0, TCP_SKB_CB(ack_skb)->ack_seq)) {
		tcp_ext_inc(sk, ext_mib::TCPDSACKRecv);
	} else if (num_sacks > 1) {
		if (after(end_seq_0, sp[1].end_seq) || before(start_seq_0, sp[1].start_seq))
			return false;
		tcp_ext_inc(sk, ext_mib::TCPDSACKOfoRecv);
	} else {
		return false;
	}

	u32 dup_segs = tcp_dsack_seen(tp, start_seq_0, end_seq_0, state);
	// A dubious report is handled as an ordinary first block from here on: false keeps the caller
	// from giving it the D-SACK exceptions in tcp_is_sackblock_valid.
	if (!dup_segs) {
		tcp_ext_inc(sk, ext_mib::TCPDSACKIgnoredDubious);
		return false;
	}
	tcp_ext_add(sk, ext_mib::TCPDSACKRecvSegs, dup_segs);

	// A D-SACK below the cumulative ACK for retransmitted data means those retransmissions were spurious.
	if (tp->undo_marker && tp->undo_retrans > 0 && !after(end_seq_0, prior_snd_una) &&
	    after(end_seq_0, tp->undo_marker))
		tp->undo_retrans = max(0, tp->undo_retrans - (int)dup_segs);
	return true;
}

// Guards the scoreboard against blocks that cannot be true. An ordinary block has to lie above
// snd_una and within what was sent; a D-SACK may also lie below snd_una, but only while an undo is
// possible, because it is of no use otherwise.
static bool tcp_is_sackblock_valid(const struct tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
	if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, tp->snd_nxt))
		return false;
	// Strictly above: a block starting exactly at snd_una would mean that the receiver holds the
	// next expected byte and should have acknowledged it cumulatively.
	if (after(start_seq, tp->snd_una))
		return true;
	if (!is_dsack || !tp->undo_marker)
		return false;
	// Below snd_una only a block that ends there as well makes sense as a duplicate; one reaching
	// across is contradictory.
	if (after(end_seq, tp->snd_una))
		return false;
	if (!before(start_seq, tp->undo_marker))
		return true;
	if (!after(end_seq, tp->undo_marker))
		return false;
	// The block straddles undo_marker: believe it only within one window.
	return !before(start_seq, end_seq - tp->max_window);
}

// Says whether the block covers the segment: 1 for all of it, 0 for no, negative on an error. A
// buffer of several segments that is covered in part is split on a segment border first, and the
// answer then holds for the front part that skb still names. The split-off rest is a segment of
// its own for the walk to reach next.
int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq)
{
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	bool in_sack = !after(start_seq, cb->seq) && !before(end_seq, cb->end_seq);

	if (tcp_skb_pcount(skb) > 1 && !in_sack && after(cb->end_seq, start_seq)) {
		unsigned int mss = (unsigned int)tcp_skb_mss(skb);
		unsigned int pkt_len;

		if (!mss)
			return 0;
		// From here on in_sack says which end is covered: true when the block covers the front of
		// the buffer, false when it begins somewhere inside.
		in_sack = !after(start_seq, cb->seq);
		if (!in_sack) {
			// The uncovered front is cut off. With an MSS of 1000, a buffer of 1000-6000 and a
			// block from 2500, the distance of 1500 is rounded up to 2000: the front stays
			// unmarked, and the rest from 3000 is matched in the next round.
			pkt_len = start_seq - cb->seq;
			if (pkt_len < mss)
				pkt_len = mss;
		} else {
			// The covered front is cut off, rounded down to whole segments: for a buffer of
			// 1000-6000 and a block ending at 3500 the split is at 3000. Less than one segment
			// cannot be marked at all and ends the walk with an error.
			pkt_len = end_seq - cb->seq;
			if (pkt_len < mss)
				return -EINVAL;
		}
		// Splits fall on whole segments so that the counts stay exact.
		if (pkt_len > mss) {
			unsigned int new_len = (pkt_len / mss) * mss;

			if (!in_sack && new_len < pkt_len)
				new_len += mss;
			pkt_len = new_len;
		}
		// Rounding up may reach the buffer's end. What is covered is then less than a segment, so
		// nothing is split and nothing is marked.
		if (pkt_len >= skb->len && !in_sack)
			return 0;
		int err = tcp_split_skb(sk, TCP_FRAG_IN_RTX_QUEUE, skb, pkt_len, mss, GFP_ATOMIC);
		if (err < 0)
			return err;
	}
	return in_sack;
}

// Applies a SACK to pcount segments with the tags in sacked: it adjusts the counters and returns
// the new tags, which the caller has to store. tcp_shifted_skb ignores the result because its
// bytes join a segment that is marked already. pcount must match what the segments added to the
// counters before, or these drift apart.
static u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
			  bool dup_sack, int pcount, u64 xmit_time)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// The receiver got this retransmitted data twice, so one retransmission fewer remains to be
	// proven needless. When undo_retrans reaches 0 the window reduction can be taken back.
	if (dup_sack && (sacked & TCPCB_RETRANS)) {
		if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
			tp->undo_retrans = max(0, tp->undo_retrans - pcount);
		if ((sacked & TCPCB_SACKED_ACKED) && before(start_seq, state->reord))
			state->reord = start_seq;
	}

	// About to be freed by the cumulative ACK.
	if (!after(end_seq, tp->snd_una))
		return sacked;

	// The counters change only on the first SACK of a segment. A repeated report passes through
	// without counting it twice.
	if (!(sacked & TCPCB_SACKED_ACKED)) {
		tcp_rack_note_delivery(tp, sacked, end_seq, xmit_time);
		if (sacked & TCPCB_SACKED_RETRANS) {
			// A retransmission not marked lost is believed to be still in flight.
			if (sacked & TCPCB_LOST) {
				// The copy sent again has arrived, so the segment is neither lost nor in flight as
				// a retransmission, and both counters give up their share together with the tags.
				sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
				tp->lost_out -= pcount;
				tp->retrans_out -= pcount;
			}
		} else {
			if (!(sacked & TCPCB_RETRANS)) {
				// Original data SACKed below the highest SACK: a hole was filled late.
				if (before(start_seq, tcp_highest_sack_seq(tp)) && before(start_seq, state->reord))
					state->reord = start_seq;
				if (!after(end_seq, tp->high_seq))
					state->flag |= ACK_ORIG_SACK_ACKED;
				// Only segments that were never retransmitted supply send times, since for others
				// it is unknown which copy is being reported. The earliest and latest become the
				// SACK RTT samples in tcp_clean_rtx_queue.
				if (state->first_sackt == 0)
					state->first_sackt = xmit_time;
				state->last_sackt = xmit_time;
			}
			if (sacked & TCPCB_LOST) {
				sacked &= (u8)~TCPCB_LOST;
				tp->lost_out -= pcount;
			}
		}
		sacked |= TCPCB_SACKED_ACKED;
		state->flag |= ACK_DATA_SACKED;
		tp->sacked_out += pcount;
		state->sack_delivered += pcount;
		// lost_cnt_hint is the number of SACKed segments in front of lost_skb_hint. A new one
		// there has to be added, or tcp_mark_head_lost would resume its walk with too low a count.
		if (tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
			tp->lost_cnt_hint += pcount;
	}

	// The original arrived too: this retransmission was redundant and is no longer in flight.
	if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
		sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_out -= pcount;
	}
	return sacked;
}

// Frees a segment that left the retransmit tree, with its memory.
static void tcp_rtx_queue_unlink_and_free(struct sk_buff *skb, struct sock *sk)
{
	// A SYN queued by connect is in the tree but was never put on the time-sorted list.
	if (skb->tcp_tsorted_anchor.next)
		list_del(&skb->tcp_tsorted_anchor);
	// The tree node lies inside the buffer, so it is unlinked before the memory is given back. The
	// caller must have moved or cleared its hints to this segment already.
	tcp_skb_tsorted_clear(skb);
	rb_erase(&skb->rbnode, &tcp_sk(sk)->tcp_rtx_queue);
	tcp_wmem_free_skb(sk, skb);
}

// Moves shiftlen bytes of paged data from one buffer into the one before it, provided the merged
// buffer keeps within its limits. Only the data moves here; sequence numbers, counts and tags are
// brought up to date by tcp_shifted_skb, which has to follow a success.
bool tcp_skb_shift(struct sk_buff *to, struct sk_buff *from, int pcount, int shiftlen)
{
	// The count is 16 bits: at the smallest segment size this bounds the bytes too.
	if (to->len + (unsigned int)shiftlen >= TCP_SHIFT_MAX_BYTES)
		return false;
	if (tcp_skb_pcount(to) + pcount > 65535)
		return false;
	return skb_shift(to, from, shiftlen) != 0;
}

// Completes a shift: the moved bytes count as SACKed and the border between the two buffers moves.
// After a shift of 2000 bytes, prev 1000-3000 and skb 3000-6000 become 1000-5000 and 5000-6000.
// True means that skb was used up and freed, so the caller must not touch it again.
static bool tcp_shifted_skb(struct sock *sk, struct sk_buff *prev, struct sk_buff *skb,
			    struct tcp_sacktag_state *state, unsigned int pcount, int shifted, int mss, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 start_seq = TCP_SKB_CB(skb)->seq;
	u32 end_seq = start_seq + (u32)shifted;

	// Has to run before the sequence numbers change, as it needs skb's old start and its old tags.
	tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, (int)pcount,
			tcp_skb_timestamp_us(skb));
	tcp_rate_on_delivery(sk, skb, state->rate);

	// The bytes start exactly at the hint, so tcp_sacktag_one did not count them as lying before
	// it. They belong to prev now, which is in front of the hint, and are added here.
	if (skb == tp->lost_skb_hint)
		tp->lost_cnt_hint += (int)pcount;

	TCP_SKB_CB(prev)->end_seq += (u32)shifted;
	TCP_SKB_CB(skb)->seq += (u32)shifted;
	tcp_skb_pcount_add(prev, (int)pcount);
	WARN_ON_ONCE(tcp_skb_pcount(skb) < (int)pcount);
	tcp_skb_pcount_add(skb, -(int)pcount);

	// The previous segment may have been a one-segment buffer without a size.
	if (!TCP_SKB_CB(prev)->tcp_gso_size)
		TCP_SKB_CB(prev)->tcp_gso_size = (u16)mss;
	// A buffer of one segment or less keeps no segment size, which is why tcp_skb_seglen uses the
	// length for such a buffer.
	if (tcp_skb_pcount(skb) <= 1)
		TCP_SKB_CB(skb)->tcp_gso_size = 0;
	// The merged buffer must remember that part of it was once retransmitted. Without that, an ACK
	// for it would be used as an RTT sample although it might answer either copy.
	TCP_SKB_CB(prev)->sacked |= (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);

	if (skb->len > 0) {
		tcp_ext_inc(sk, ext_mib::TCPSackShifted);
		return false;
	}

	// The whole segment moved: prev takes its place.
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = prev;
	// The hint moves back to prev, which is SACKed itself. The count is of SACKed segments in
	// front of the hint, so prev's own share has to come off.
	if (skb == tp->lost_skb_hint) {
		tp->lost_skb_hint = prev;
		tp->lost_cnt_hint -= tcp_skb_pcount(prev);
	}
	TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(prev)->eor = TCP_SKB_CB(skb)->eor;
	// A FIN takes a sequence number but no data byte, so the shifted length did not include it.
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		TCP_SKB_CB(prev)->end_seq++;
	// highest_sack must not go on pointing at a buffer that is about to be freed.
	if (skb == tp->highest_sack)
		tcp_advance_highest_sack(sk, skb);
	// The merged segment's stamps no longer describe one send.
	TCP_SKB_CB(prev)->tx.delivered_mstamp = 0;
	if (TCP_SKB_CB(skb)->txstamp_ack) {
		TCP_SKB_CB(prev)->txstamp_ack = 1;
		skb_shinfo(prev)->tx_flags |= skb_shinfo(skb)->tx_flags;
		skb_shinfo(prev)->tskey = skb_shinfo(skb)->tskey;
	}
	tcp_rtx_queue_unlink_and_free(skb, sk);
	tcp_ext_inc(sk, ext_mib::TCPSackMerged);
	return true;
}

// Only paged data can move between buffers.
static bool tcp_skb_can_shift(const struct sk_buff *skb)
{
	// A buffer with bytes in its linear part is refused, since shifting only hands over page
	// fragments.
	return !skb_headlen(skb) && skb_shinfo(skb)->nr_frags;
}

static bool tcp_skb_can_collapse(const struct sk_buff *to, const struct sk_buff *from)
{
	// Zerocopy-only and ordinary buffers are kept apart, and a buffer that ends a record takes
	// nothing behind it.
	bool to_pure = skb_shinfo(to)->flags & SKB_ZC_PURE;
	bool from_pure = skb_shinfo(from)->flags & SKB_ZC_PURE;

	return !TCP_SKB_CB(to)->eor && to_pure == from_pure && mptcp_skb_can_collapse(to, from);
}

// Merges newly SACKed data into the SACKed segment before it; the segment to go on from, or null.
static struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
					  u32 start_seq, u32 end_seq, bool dup_sack)
{
	// Compacts the queue while it is being tagged, so a long run of SACKed data shrinks to few
	// buffers and later walks stay short. Three outcomes steer tcp_sacktag_walk: prev when data
	// moved, skb itself when the block marks nothing here, and null when the segment has to be
	// tagged, and perhaps split, where it is.
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *prev;
	int mss, pcount = 0, len;
	bool in_sack;

	// A retransmission that is not lost may still be on its way: keep it apart.
	if (!dup_sack && (TCP_SKB_CB(skb)->sacked & (TCPCB_SACKED_RETRANS | TCPCB_LOST)) == TCPCB_SACKED_RETRANS)
		goto fallback;
	if (!tcp_skb_can_shift(skb))
		goto fallback;
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
		goto fallback;
	prev = tcp_skb_prev(skb);
	if (!prev)
		goto fallback;
	// Only a neighbour that is SACKed, and neither lost nor retransmitted at the moment, may
	// absorb the data. The merged buffer has one set of tags, so these must be true for all of it.
	if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
		goto fallback;
	if (!tcp_skb_can_collapse(prev, skb))
		goto fallback;

	in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
	// The whole segment is covered. Its segment size has to equal prev's, because the merged
	// buffer has a single size from which its count follows.
	if (in_sack) {
		len = (int)skb->len;
		pcount = tcp_skb_pcount(skb);
		mss = (int)tcp_skb_seglen(skb);
		if (mss != (int)tcp_skb_seglen(prev))
			goto fallback;
	} else {
		if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
			goto noop;
		// A single segment that is covered only in part cannot be marked at all.
		if (tcp_skb_pcount(skb) <= 1)
			goto noop;
		in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq);
		// The block starts inside the buffer, so the covered part does not touch prev. Splitting
		// is left to tcp_match_skb_to_sack.
		if (!in_sack)
			goto fallback;
		len = (int)(end_seq - TCP_SKB_CB(skb)->seq);
		mss = tcp_skb_mss(skb);
		if (mss != (int)tcp_skb_seglen(prev))
			goto fallback;
		if (len == mss) {
			pcount = 1;
		} else if (len < mss) {
			goto noop;
		} else {
			// Whole segments only: 2500 covered bytes at an MSS of 1000 move 2 segments and 2000
			// bytes, and the last 500 stay unmarked.
			pcount = len / mss;
			len = pcount * mss;
		}
	}
	if (!after(TCP_SKB_CB(skb)->seq + (u32)len, tp->snd_una))
		goto fallback;
	if (!tcp_skb_shift(prev, skb, pcount, len))
		goto fallback;
	if (!tcp_shifted_skb(sk, prev, skb, state, (unsigned int)pcount, len, mss, dup_sack))
		goto out;

	// The segment went whole: the next one may follow when it is SACKed already.
	skb = tcp_skb_next(prev);
	if (!skb)
		goto out;
	if (!tcp_skb_can_shift(skb) || (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED ||
	    mss != (int)tcp_skb_seglen(skb))
		goto out;
	// The hole between two SACKed runs has just closed, so the run behind it is pulled in as well.
	// The segments were counted when they were SACKed; tcp_sacktag_one sees their tag and does not
	// count them again.
	len = (int)skb->len;
	pcount = tcp_skb_pcount(skb);
	if (tcp_skb_shift(prev, skb, pcount, len))
		tcp_shifted_skb(sk, prev, skb, state, (unsigned int)pcount, len, mss, false);
out:
	return prev;
noop:
	// The walk takes this as "not covered" and goes on with the next segment, without trying to
	// split.
	return skb;
fallback:
	tcp_ext_inc(sk, ext_mib::TCPSackShiftFallback);
	return nullptr;
}

// Tags the segments from skb up to end_seq and returns the first one it did not handle, from where
// the next block can go on. Since the blocks are processed in ascending order, the queue is passed
// at most forwards. next_dup is a D-SACK block due right after this one: segments inside both are
// tagged as duplicates on this pass.
static struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk, struct tcp_sack_block *next_dup,
					struct tcp_sacktag_state *state, u32 start_seq, u32 end_seq, bool dup_sack_in)
{
	struct tcp_sock *tp = tcp_sk(sk);

	for (; skb; skb = tcp_skb_next(skb)) {
		int in_sack = 0;
		bool dup_sack = dup_sack_in;

		// The queue is in sequence order, so nothing behind this segment can belong to the block.
		if (!before(TCP_SKB_CB(skb)->seq, end_seq))
			break;
		if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
			in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
			if (in_sack > 0)
				dup_sack = true;
		}
		if (in_sack <= 0) {
			struct sk_buff *tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);

			if (tmp) {
				// skb may have been merged into tmp and freed. The loop goes on from the buffer
				// that still exists, and its successor is the next one to look at.
				if (tmp != skb) {
					skb = tmp;
					continue;
				}
				in_sack = 0;
			} else {
				in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
			}
		}
		// A failed split leaves the rest of the block untagged. That costs information but harms
		// no counter.
		if (in_sack < 0)
			break;
		if (in_sack) {
			TCP_SKB_CB(skb)->sacked =
				tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
						TCP_SKB_CB(skb)->end_seq, dup_sack, tcp_skb_pcount(skb),
						tcp_skb_timestamp_us(skb));
			tcp_rate_on_delivery(sk, skb, state->rate);
			// The time-sorted list holds the segments whose delivery is still open, in order of
			// sending. A SACKed one is out of that race and is removed; list_del_init leaves its
			// links usable for the removal when the segment is freed.
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
				list_del_init(&skb->tcp_tsorted_anchor);
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				tcp_advance_highest_sack(sk, skb);
		}
	}
	return skb;
}

// Finds the segment that contains seq by descending the retransmit tree, or null when seq is in
// none. The comparisons work across a sequence wrap because what is outstanding spans less than
// half the number space.
static struct sk_buff *tcp_sacktag_bsearch(struct sock *sk, u32 seq)
{
	struct rb_node *p = tcp_sk(sk)->tcp_rtx_queue.node;

	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);

		if (before(seq, TCP_SKB_CB(skb)->seq))
			p = p->left;
		else if (!before(seq, TCP_SKB_CB(skb)->end_seq))
			p = p->right;
		else
			return skb;
	}
	return nullptr;
}

// Moves to the segment holding skip_to_seq. If skb is beyond it already it stays, since going back
// would walk tagged segments again; otherwise the tree is searched, which does not depend on how
// many segments are skipped.
static struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk, u32 skip_to_seq)
{
	if (skb && after(TCP_SKB_CB(skb)->seq, skip_to_seq))
		return skb;
	return tcp_sacktag_bsearch(sk, skip_to_seq);
}

// A range known from the previous ACK is skipped, but a D-SACK block inside that range is new
// information and would be skipped along with it. Its segments are walked here first, as
// duplicates.
static struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk, struct tcp_sack_block *next_dup,
						struct tcp_sacktag_state *state, u32 skip_to_seq)
{
	if (!next_dup)
		return skb;
	if (before(next_dup->start_seq, skip_to_seq)) {
		skb = tcp_sacktag_skip(skb, sk, next_dup->start_seq);
		skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
	}
	return skb;
}

static bool tcp_sack_cache_ok(const struct tcp_sock *tp, const struct tcp_sack_block *cache)
{
	return cache < tp->recv_sack_cache + 4;
}

// The SACK blocks of a received segment: its option sits at the offset the parser left in the control block.
static int tcp_read_sack_blocks(const struct sk_buff *skb, struct tcp_sack_block *sp)
{
	// The option's length byte is at off + 1 and the blocks begin at off + 2, eight bytes each.
	const u8 *hdr = skb_transport_header(skb);
	unsigned int off = TCP_SKB_CB(skb)->sacked;
	long avail = (long)(skb_tail_pointer(skb) - hdr) - (long)off;

	if (avail < 2)
		return 0;
	// Two bytes are kind and length: an option of 34 bytes holds 4 blocks and one of 10 bytes
	// holds 1. Four is the limit of the arrays in the caller.
	int num = min((hdr[off + 1] - 2) / 8, 4);
	// Never past the bytes the buffer holds, whatever the length byte says.
	if (num > (avail - 2) / 8)
		num = (int)((avail - 2) / 8);
	for (int i = 0; i < num; i++) {
		sp[i].start_seq = get_unaligned_be32(hdr + off + 2 + 8 * i);
		sp[i].end_seq = get_unaligned_be32(hdr + off + 6 + 8 * i);
	}
	return num > 0 ? num : 0;
}

// Applies an ACK's SACK blocks to the retransmit queue. They are read, checked for a D-SACK,
// filtered and sorted; then only the ranges that the previous ACK did not report are walked. The
// blocks are kept for the next call in recv_sack_cache. The result is the set of flags collected
// in state, which tcp_ack merges with its own.
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    struct tcp_sacktag_state *state)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sack_block sp_wire[4], sp[4];
	struct tcp_sack_block *cache;
	struct sk_buff *skb;
	int num_sacks = tcp_read_sack_blocks(ack_skb, sp_wire);
	int used_sacks;
	bool found_dup_sack = false;
	int i, j;
	int first_sack_index;

	state->flag = 0;
	// reord is the lowest sequence that arrived late. Starting at snd_nxt, above any sent data,
	// means "no reordering seen" until tcp_sacktag_one lowers it.
	state->reord = tp->snd_nxt;

	// With nothing SACKed the old position means nothing, and the whole queue is open for new SACK
	// information.
	if (!tp->sacked_out)
		tp->highest_sack = tcp_rtx_queue_head(sk);

	if (num_sacks)
		found_dup_sack = tcp_check_dsack(sk, ack_skb, sp_wire, num_sacks, prior_snd_una, state);

	// An ACK this old says nothing about the queue as it is now.
	if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
		return 0;
	if (!tp->packets_out)
		goto out;

	used_sacks = 0;
	first_sack_index = 0;
	for (i = 0; i < num_sacks; i++) {
		// By definition only the first block can be a D-SACK, so the exception for such blocks is
		// limited to index 0.
		bool dup_sack = !i && found_dup_sack;

		sp[used_sacks] = sp_wire[i];
		if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq)) {
			if (dup_sack) {
				if (!tp->undo_marker)
					tcp_ext_inc(sk, ext_mib::TCPDSACKIgnoredNoUndo);
				else
					tcp_ext_inc(sk, ext_mib::TCPDSACKIgnoredOld);
			} else {
				// Below snd_una on a reordered (older) ACK: it was true when sent.
				if (!(TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una && !after(sp[used_sacks].end_seq, tp->snd_una)))
					tcp_ext_inc(sk, ext_mib::TCPSACKDiscard);
			}
			// The first block is dropped and so has no place in the sorted list. With -1 no later
			// index can be taken for the D-SACK.
			if (i == 0)
				first_sack_index = -1;
			continue;
		}
		// The whole block was acknowledged cumulatively before this ACK, so its segments are gone
		// from the queue. A D-SACK of this kind has done its work in tcp_check_dsack.
		if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
			if (i == 0)
				first_sack_index = -1;
			continue;
		}
		// Without this step the next round overwrites the slot; that is how the rejected blocks
		// above disappear.
		used_sacks++;
	}

	// At most four blocks, so a bubble sort will do. They have to ascend because the walk only
	// moves forwards. The position of the first block is tracked through the swaps, since it may
	// be the D-SACK.
	for (i = used_sacks - 1; i > 0; i--) {
		for (j = 0; j < i; j++) {
			if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
				struct tcp_sack_block tmp = sp[j];

				sp[j] = sp[j + 1];
				sp[j + 1] = tmp;
				if (j == first_sack_index)
					first_sack_index = j + 1;
				else if (j + 1 == first_sack_index)
					first_sack_index = j;
			}
		}
	}

	state->mss_now = tcp_mss_now(sk);
	skb = nullptr;
	i = 0;

	// Nothing was SACKed before, so the remembered blocks are out of date. Starting behind the
	// last entry switches the comparison with them off.
	if (!tp->sacked_out) {
		cache = tp->recv_sack_cache + 4;
	} else {
		cache = tp->recv_sack_cache;
		// The blocks are stored at the end of the array with zeros in front, and those empty
		// entries are stepped over here.
		while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
			cache++;
	}

	while (i < used_sacks) {
		u32 start_seq = sp[i].start_seq;
		u32 end_seq = sp[i].end_seq;
		bool dup_sack = found_dup_sack && i == first_sack_index;
		struct tcp_sack_block *next_dup = nullptr;

		// The D-SACK comes right after this block in sorted order, so it may lie inside it. The
		// walk is told about it now, because it will not come back to those segments.
		if (found_dup_sack && (i + 1) == first_sack_index)
			next_dup = &sp[i + 1];

		// Both lists ascend, so a remembered block that ends before this one starts cannot matter
		// for later ones either.
		while (tcp_sack_cache_ok(tp, cache) && !after(cache->end_seq, start_seq))
			cache++;

		// What the previous ACK reported needs no second walk.
		if (tcp_sack_cache_ok(tp, cache) && !dup_sack && after(end_seq, cache->start_seq)) {
			// Only the news is walked. If 5000-8000 is remembered and 4000-9000 arrives, this
			// covers 4000-5000, and the part from 8000 follows below.
			if (before(start_seq, cache->start_seq)) {
				skb = tcp_sacktag_skip(skb, sk, start_seq);
				skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, cache->start_seq, dup_sack);
			}
			if (!after(end_seq, cache->end_seq))
				goto advance_sp;
			skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, state, cache->end_seq);
			// The remembered block ends at the highest SACK, so the rest of the new block begins
			// right at highest_sack and no search is needed. A null there means that nothing lies
			// beyond.
			if (tcp_highest_sack_seq(tp) == cache->end_seq) {
				skb = tp->highest_sack;
				if (!skb)
					break;
				cache++;
				goto walk;
			}
			// The same block is taken up again with the next remembered one, since it may span
			// several of them. i is deliberately not advanced.
			skb = tcp_sacktag_skip(skb, sk, cache->end_seq);
			cache++;
			continue;
		}

		// The block lies wholly above everything SACKed so far, the usual case when data goes on
		// arriving behind a hole. The walk can start at highest_sack.
		if (!before(start_seq, tcp_highest_sack_seq(tp))) {
			skb = tp->highest_sack;
			if (!skb)
				break;
		}
		skb = tcp_sacktag_skip(skb, sk, start_seq);
walk:
		skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
advance_sp:
		i++;
	}

	// The blocks are stored right-aligned: with two of them, entries 0 and 1 are zeroed and 2 and
	// 3 are filled. Old entries must not survive, or later news inside them would be skipped.
	for (i = 0; i < 4 - used_sacks; i++) {
		tp->recv_sack_cache[i].start_seq = 0;
		tp->recv_sack_cache[i].end_seq = 0;
	}
	for (j = 0; j < used_sacks; j++)
		tp->recv_sack_cache[i++] = sp[j];

	// In the loss state without an undo marker the order of arrival says little about the path, so
	// the reordering degree is left alone.
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker)
		tcp_check_sack_reordering(sk, state->reord, 0);
	tcp_verify_left_out(tp);
out:
	WARN_ON((int)tp->sacked_out < 0);
	WARN_ON((int)tp->lost_out < 0);
	WARN_ON((int)tp->retrans_out < 0);
	WARN_ON((int)tcp_packets_in_flight(tp) < 0);
	return state->flag;
}

/* ---- Loss recovery and the congestion state machine ---- */

static void tcp_count_delivered(struct tcp_sock *tp, u32 delivered, bool ece_ack)
{
	// Each delivery must be counted once, at the SACK or at the cumulative ACK. Rate samples and
	// the window reduction are built from differences of this counter.
	tp->delivered += delivered;
	if (ece_ack)
		tp->delivered_ce += delivered;
}

static void tcp_ca_event(struct sock *sk, int event)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	if (ca->cwnd_event)
		ca->cwnd_event(sk, event);
}

// Something is or was retransmitted: the first segment's history tells for an empty count.
static bool tcp_any_retrans_done(const struct sock *sk)
{
	const struct sk_buff *skb;

	if (tcp_sk(sk)->retrans_out)
		return true;
	skb = tcp_rtx_queue_head(sk);
	return skb && (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
}

static void tcp_clear_all_retrans_hints(struct tcp_sock *tp)
{
	// The hints are only shortcuts for later walks, so dropping them costs time and nothing else.
	// They must go whenever tags were changed behind their back; the count goes along because it
	// belongs to lost_skb_hint.
	tp->lost_skb_hint = nullptr;
	tp->lost_cnt_hint = 0;
	tp->retransmit_skb_hint = nullptr;
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = 0;
	// -1 says that there is no retransmission to judge. 0 would say that all of them proved
	// needless, and tcp_may_undo would act on it.
	tp->undo_retrans = -1;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->sacked_out = 0;
	tp->rto_stamp = 0;
	tp->total_rto = 0;
	tp->total_rto_recoveries = 0;
	tp->total_rto_time = 0;
}

static bool tcp_force_fast_retransmit(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// Counted in bytes: with a reordering degree of 3, an MSS of 1000 and snd_una at 1000, the
	// highest SACK has to be beyond 4000.
	return after(tcp_highest_sack_seq(tp), tp->snd_una + tp->reordering * tp->mss_cache);
}

static bool tcp_time_to_recover(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->lost_out)
		return true;
	// The duplicate-ACK threshold only where RACK does not decide.
	return !tcp_is_rack(sk) && tp->sacked_out + 1 > tp->reordering;
}

/* Without SACK, duplicate ACKs stand for SACKed segments. */

static bool tcp_limit_reno_sacked(struct tcp_sock *tp)
{
	// At least one segment must be missing, or the peer would have acknowledged everything and not
	// sent duplicates. With 10 packets out and none marked lost, sacked_out is limited to 9. True
	// tells the caller that there were too many duplicates.
	u32 holes = min(max(tp->lost_out, 1U), tp->packets_out);

	if (tp->sacked_out + holes > tp->packets_out) {
		tp->sacked_out = tp->packets_out - holes;
		return true;
	}
	return false;
}

// More duplicates than holes allow: the segments were reordered, not lost.
static void tcp_check_reno_reordering(struct sock *sk, u32 addend)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_limit_reno_sacked(tp))
		return;
	// More duplicates came than could be explained by loss, so the degree is set to the whole
	// flight, plus what this ACK has just removed from it, within the sysctl's limit.
	tp->reordering = min(tp->packets_out + addend, (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
	tp->reord_seen++;
	tcp_ext_inc(sk, ext_mib::TCPRenoReorder);
}

// Counts duplicate ACKs as if each had SACKed a segment. The reordering check may cut sacked_out
// back, so only the increase that survives counts as delivered.
void tcp_add_reno_sack(struct sock *sk, int num_dupack, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (num_dupack <= 0)
		return;
	u32 prior_sacked = tp->sacked_out;

	tp->sacked_out += (u32)num_dupack;
	tcp_check_reno_reordering(sk, 0);
	s32 delivered = (s32)(tp->sacked_out - prior_sacked);
	if (delivered > 0)
		tcp_count_delivered(tp, (u32)delivered, ece_ack);
	tcp_verify_left_out(tp);
}

// A cumulative ACK of acked segments used up acked - 1 duplicates.
static void tcp_remove_reno_sacks(struct sock *sk, int acked, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (acked > 0) {
		// Duplicates were counted as delivered when they came. For an ACK of 5 segments after 3
		// duplicates, 2 are new; at least 1 counts, because the filled hole itself was never
		// counted.
		tcp_count_delivered(tp, (u32)max(acked - (int)tp->sacked_out, 1), ece_ack);
		if ((u32)(acked - 1) >= tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= (u32)(acked - 1);
	}
	tcp_check_reno_reordering(sk, (u32)acked);
	tcp_verify_left_out(tp);
}

static void tcp_reset_reno_sack(struct tcp_sock *tp) { tp->sacked_out = 0; }

/* Marking lost. */

static void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb)
{
	// The hint names the lowest lost segment still to be resent. It is set when none exists and
	// all earlier losses have been resent, and moved back when a lower segment is marked, so that
	// tcp_retransmit_lost does not start too far along.
	if ((!tp->retransmit_skb_hint && tp->retrans_out >= tp->lost_out) ||
	    (tp->retransmit_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq)))
		tp->retransmit_skb_hint = skb;
}

// The one place where a segment becomes lost. It covers three cases: a SACKed segment is left
// alone, a new loss is counted, and a segment lost already whose retransmission is out loses that
// retransmission too. Marking twice without a retransmission in between changes no counter.
void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 sacked = TCP_SKB_CB(skb)->sacked;
	u32 pcount = (u32)tcp_skb_pcount(skb);

	if (sacked & TCPCB_SACKED_ACKED)
		return;
	// Must precede the change of lost_out: the hint test compares it with retrans_out as it was
	// before this loss.
	tcp_verify_retransmit_hint(tp, skb);
	if (sacked & TCPCB_LOST) {
		// Lost again after its retransmission: that one is gone as well.
		if (sacked & TCPCB_SACKED_RETRANS) {
			// Without this tag the segment counts as lost but not resent, so it is sent once more.
			// lost_out stays, as it includes the segment already.
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_out -= pcount;
			tcp_ext_add(sk, ext_mib::TCPLostRetransmit, pcount);
			tp->lost += pcount;
		}
	} else {
		tp->lost_out += pcount;
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
		tp->lost += pcount;
	}
}

// Marks segments from the head as lost until more than packets SACKed ones have been passed; with
// mark_head just the first segment is considered. The position and count are remembered in the
// lost hint, so repeated calls during one recovery do not start from the head again.
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 loss_high = tp->snd_nxt;
	struct sk_buff *skb;
	int cnt;

	// Asking for more than is outstanding would mark the whole queue and points to wrong counters.
	WARN_ON(packets > (int)tp->packets_out);
	skb = tp->lost_skb_hint;
	if (skb) {
		// The head is marked already.
		if (mark_head && after(TCP_SKB_CB(skb)->seq, tp->snd_una))
			return;
		cnt = tp->lost_cnt_hint;
	} else {
		skb = tcp_rtx_queue_head(sk);
		cnt = 0;
	}
	for (; skb; skb = tcp_skb_next(skb)) {
		// Stored before the tests below, so the next call resumes at the segment that ended this
		// one, with the count in front of it.
		tp->lost_skb_hint = skb;
		tp->lost_cnt_hint = cnt;
		// Data beyond what was sent when the walk began is not judged.
		if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
			break;
		// SACKed segments are only counted. The count is what proves that the unmarked ones in
		// front were overtaken.
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
			cnt += tcp_skb_pcount(skb);
		if (cnt > packets)
			break;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_LOST))
			tcp_mark_skb_lost(sk, skb);
		if (mark_head)
			break;
	}
	tcp_verify_left_out(tp);
}

// NewReno: the first segment is lost once enough duplicates came, or when a partial ACK arrived in recovery.
static void tcp_newreno_mark_lost(struct sock *sk, bool snd_una_advanced)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 state = inet_csk(sk)->icsk_ca_state;

	if ((state < TCP_CA_Recovery && tp->sacked_out >= tp->reordering) ||
	    (state == TCP_CA_Recovery && snd_una_advanced)) {
		struct sk_buff *skb = tcp_rtx_queue_head(sk);

		if (TCP_SKB_CB(skb)->sacked & TCPCB_LOST)
			return;
		// The size has to be read while the buffer is whole; both parts of the split are then
		// given it.
		u32 mss = (u32)tcp_skb_mss(skb);
		// Only one segment's worth is lost: the rest may still arrive.
		if (tcp_skb_pcount(skb) > 1 && skb->len > mss)
			tcp_split_skb(sk, TCP_FRAG_IN_RTX_QUEUE, skb, mss, mss, GFP_ATOMIC);
		tcp_mark_skb_lost(sk, skb);
		// A new hole takes the place of a duplicate: the emulated SACKs must
		// leave room for it, or packets in flight would go below zero.
		tcp_limit_reno_sacked(tp);
	}
}

// Picks the one loss detector that fits the connection: duplicate ACKs without SACK, or RACK's
// send times. With SACK but without RACK nothing happens here, and tcp_update_scoreboard marks the
// losses later. ack_flag carries back whether the RTO still has to be set and whether a
// retransmission was lost.
void tcp_identify_packet_loss(struct sock *sk, int *ack_flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_rtx_queue_empty(sk))
		return;
	if (tcp_is_reno(tp)) {
		tcp_newreno_mark_lost(sk, *ack_flag & ACK_SND_UNA_ADVANCED);
	} else if (tcp_is_rack(sk)) {
		u32 prior_retrans = tp->retrans_out;

		// The reordering timer is armed instead of the RTO.
		if (tcp_rack_mark(sk))
			*ack_flag &= ~ACK_SET_XMIT_TIMER;
		// Marking only lowers retrans_out when a retransmission itself is declared lost.
		// tcp_fastretrans_alert needs to know, because in the loss state it goes on only then.
		if (prior_retrans > tp->retrans_out)
			*ack_flag |= ACK_LOST_RETRANS;
	}
}

// RFC 6675 counting: everything below sacked_out - reordering SACKed segments is lost.
static void tcp_update_scoreboard(struct sock *sk, int fast_rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_is_sack(tp)) {
		// With 5 segments SACKed and a reordering degree of 3, everything that has at most 2
		// SACKed segments in front of it counts as lost. When the difference is negative, the
		// evidence is too thin for that, and on entering recovery just the head is marked.
		int sacked_upto = (int)tp->sacked_out - (int)tp->reordering;

		if (sacked_upto >= 0)
			tcp_mark_head_lost(sk, sacked_upto, 0);
		else if (fast_rexmit)
			tcp_mark_head_lost(sk, 1, 1);
	}
}

/* Window reduction: proportional rate reduction. */

static void tcp_init_cwnd_reduction(struct sock *sk)
{
	// Opens one window reduction. high_seq marks its end: an ACK beyond it concerns data sent
	// after the reduction. prior_cwnd and the two prr counters are the basis on which
	// tcp_cwnd_reduction spreads the reduction over the coming ACKs.
	struct tcp_sock *tp = tcp_sk(sk);

	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	tp->snd_cwnd_cnt = 0;
	tp->prior_cwnd = tcp_snd_cwnd(tp);
	tp->prr_delivered = 0;
	tp->prr_out = 0;
	// The callback may change the algorithm's own state, as CUBIC does with its maximum, so it is
	// to be called once per reduction. The window itself is not lowered here.
	tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

// Lowers the window to ssthresh gradually, by allowing fewer segments out than the ACKs report as
// delivered. prr_delivered and prr_out count both since the reduction began, and the result is
// written as packets in flight plus what may be sent now.
void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int newly_lost, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int sndcnt = 0;
	int delta;

	if (newly_acked_sacked <= 0)
		return;
	if (WARN_ON_ONCE(!tp->prior_cwnd))
		return;
	tp->prr_delivered += (u32)newly_acked_sacked;
	delta = (int)tp->snd_ssthresh - (int)tcp_packets_in_flight(tp);
	// Still above the target: sending is proportional to delivery. With ssthresh 70, a prior
	// window of 100 and 10 delivered, 7 may have been sent in all; if 5 went out already, 2 more
	// may go now. Adding prior_cwnd - 1 rounds up.
	if (delta < 0) {
		// The product overflows 32 bits with large windows.
		u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;

		sndcnt = (int)(u32)(dividend / tp->prior_cwnd) - (int)tp->prr_out;
	} else {
		// Below the target after heavy loss: what was delivered may be replaced, and one more when
		// the ACK advanced without new losses, so the flight grows back slowly. delta stops it at
		// ssthresh.
		sndcnt = max((int)tp->prr_delivered - (int)tp->prr_out, newly_acked_sacked);
		if ((flag & ACK_SND_UNA_ADVANCED) && !newly_lost)
			sndcnt++;
		sndcnt = min(delta, sndcnt);
	}
	// A fast retransmit is always allowed on entering recovery.
	sndcnt = max(sndcnt, tp->prr_out ? 0 : 1);
	tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + (u32)sndcnt);
}

// Sets the window to its target once the reduction is over, since the gradual way may have ended
// below or above it. An algorithm with its own cong_control sets the window itself and is left
// alone.
static void tcp_end_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_ops->cong_control)
		return;
	// After an undo undo_marker is 0 and the restored window must not be lowered again, unless the
	// state is CWR, which uses no marker.
	if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
	    (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || tp->undo_marker)) {
		tcp_snd_cwnd_set(tp, tp->snd_ssthresh);
		tp->snd_cwnd_stamp = tcp_jiffies32();
	}
	tcp_ca_event(sk, 2);
}

// Reduces the window without a loss, for congestion signalled by ECN for instance. It acts only
// from Open or Disorder, so a second signal during the same window does not reduce again.
void tcp_enter_cwr(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// 0 means that no former ssthresh may be restored: the congestion was real and the reduction
	// stands.
	tp->prior_ssthresh = 0;
	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		tcp_init_cwnd_reduction(sk);
		tcp_ca_state_set(sk, TCP_CA_CWR);
	}
}

/* Undo of reductions that turned out unnecessary. */

static void tcp_init_undo(struct tcp_sock *tp)
{
	// Remembers where the doubtful episode begins and how many retransmissions are still unproven.
	// D-SACKs count undo_retrans down, and at 0 they have all turned out to be needless.
	tp->undo_marker = tp->snd_una;
	tp->undo_retrans = (int)tp->retrans_out;
	// A retransmitted probe is one more retransmission a D-SACK may answer.
	if (tp->tlp_high_seq && tp->tlp_retrans)
		tp->undo_retrans++;
	// Nothing retransmitted must not look like "everything proven needless", so 0 is replaced by
	// -1.
	if (!tp->undo_retrans)
		tp->undo_retrans = -1;
}

// The peer echoes a timestamp older than when: it answers the original, not our copy.
static bool tcp_tsopt_ecr_before(const struct tcp_sock *tp, u32 when)
{
	return tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr - tp->tsoffset, when);
}

static bool tcp_packet_delayed(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// retrans_stamp is the time of the first retransmission in this episode. An echo from before
	// it was caused by the original, so the data was merely late.
	if (tp->retrans_stamp)
		return tcp_tsopt_ecr_before(tp, tp->retrans_stamp);
	// Without SACK an ACK at high_seq or beyond could also answer the retransmissions, so it
	// proves nothing.
	if (tcp_is_reno(tp) && !before(tp->snd_una, tp->high_seq))
		return false;
	if (sk->skc_state == SK_ST_SYN_SENT)
		return false;
	// Nothing was retransmitted.
	return true;
}

static bool tcp_may_undo(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// Two kinds of proof count: each retransmission was reported as a duplicate, or a timestamp
	// shows that the original arrived. Without undo_marker there is no reduction to take back.
	return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(sk));
}

// Takes a reduction back. unmark_loss also clears the lost tags, for callers that have learned
// that the segments were late and not lost. The window is restored only when prior_ssthresh was
// kept; it is 0 after an ECN signal, and then only the marks go.
static void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (unmark_loss) {
		// lost_out and the tags have to change together, so the whole queue is visited before the
		// counter is set to 0.
		for (struct sk_buff *skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_next(skb))
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
		tp->lost_out = 0;
		tcp_clear_all_retrans_hints(tp);
	}
	if (tp->prior_ssthresh) {
		if (icsk->icsk_ca_ops->undo_cwnd)
			tcp_snd_cwnd_set(tp, icsk->icsk_ca_ops->undo_cwnd(sk));
		if (tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			// The peer need not be told of a window reduction that no longer exists.
			tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
		}
	}
	tp->snd_cwnd_stamp = tcp_jiffies32();
	// Undo happens once per episode.
	tp->undo_marker = 0;
	// Losses RACK saw may have been undone: make it look again.
	tp->rack.advanced = 1;
}

// Returns to Open, or to Disorder while segments are still SACKed, lost or resent. high_seq moves
// to snd_nxt only when the state changes, so it marks where the new state began.
static void tcp_try_keep_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int state = TCP_CA_Open;

	if (tcp_left_out(tp) || tcp_any_retrans_done(sk))
		state = TCP_CA_Disorder;
	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_ca_state_set(sk, (u8)state);
		tp->high_seq = tp->snd_nxt;
	}
}

static bool tcp_try_undo_recovery(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_may_undo(sk)) {
		tcp_undo_cwnd_reduction(sk, false);
		tcp_ext_inc(sk, inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? ext_mib::TCPLossUndo : ext_mib::TCPFullUndo);
	} else if (tp->rack.reo_wnd_persist) {
		tp->rack.reo_wnd_persist--;
	}
	if (tcp_is_reno(tp) && tp->snd_una == tp->high_seq) {
		// Hold the state until something above high_seq is acknowledged:
		// a retransmission of the first segment would be spurious otherwise.
		if (!tcp_any_retrans_done(sk))
			tp->retrans_stamp = 0;
		return true;
	}
	tcp_ca_state_set(sk, TCP_CA_Open);
	tp->is_sack_reneg = 0;
	return false;
}

static bool tcp_try_undo_dsack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->undo_marker && !tp->undo_retrans) {
		// Each D-SACK undo extends the time for which the larger reordering window is kept, up to
		// 16 recoveries. The mask matches: 16 is 0x10 and passes through 0x1f.
		tp->rack.reo_wnd_persist = min(16, tp->rack.reo_wnd_persist + 1) & 0x1f;
		tcp_undo_cwnd_reduction(sk, false);
		tcp_ext_inc(sk, ext_mib::TCPDSACKUndo);
		return true;
	}
	return false;
}

// Leaves the loss state when the timeout turned out to be spurious. frto_undo says that F-RTO has
// proved it; otherwise tcp_may_undo must. True means that an undo took place, which does not
// always mean Open: without SACK the state is held when snd_una is exactly at high_seq, or without
// F-RTO's proof.
static bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (frto_undo || tcp_may_undo(sk)) {
		tcp_undo_cwnd_reduction(sk, true);
		tcp_ext_inc(sk, ext_mib::TCPLossUndo);
		if (frto_undo)
			tcp_ext_inc(sk, ext_mib::TCPSpuriousRTOs);
		// The timeout never should have counted, so the next one starts from the first attempt
		// again.
		inet_csk(sk)->icsk_retransmits = 0;
		if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
			if (!tcp_any_retrans_done(sk))
				tp->retrans_stamp = 0;
			return true;
		}
		if (frto_undo || tcp_is_sack(tp)) {
			tcp_ca_state_set(sk, TCP_CA_Open);
			tp->is_sack_reneg = 0;
		}
		return true;
	}
	return false;
}

// True when the ACK is to clock out new data only.
static bool tcp_try_undo_partial(struct sock *sk, u32 prior_snd_una, bool *do_lost)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// An ACK in recovery advanced but did not reach high_seq, and the echo shows that it was the
	// original that arrived.
	if (tp->undo_marker && tcp_packet_delayed(sk)) {
		// The hole was filled by the original: that is reordering.
		tcp_check_sack_reordering(sk, prior_snd_una, 1);
		// Retransmissions are still on their way. Nothing is undone until it is known how they
		// fare, and the caller stops without marking more losses.
		if (tp->retrans_out)
			return true;
		if (!tcp_any_retrans_done(sk))
			tp->retrans_stamp = 0;
		tcp_undo_cwnd_reduction(sk, true);
		tcp_ext_inc(sk, ext_mib::TCPPartialUndo);
		// Nothing is left of the recovery, so the state goes back to Open, or Disorder if SACKed
		// data is still held.
		tcp_try_keep_open(sk);
	} else {
		*do_lost = tcp_force_fast_retransmit(sk);
	}
	return false;
}

static void tcp_try_to_open(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_verify_left_out(tp);
	if (!tcp_any_retrans_done(sk))
		tp->retrans_stamp = 0;
	// A congestion echo outside recovery reduces the window once through the CWR state, and the
	// state is then not touched again below.
	if (flag & ACK_ECE)
		tcp_enter_cwr(sk);
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
		tcp_try_keep_open(sk);
}

// Starts fast recovery. The undo data is recorded before the window is reduced, because it has to
// describe the situation before. If a reduction is already running, from CWR, it is carried on and
// not repeated, and prior_ssthresh stays 0.
void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_any_retrans_done(sk))
		tp->retrans_stamp = 0;
	tcp_ext_inc(sk, tcp_is_reno(tp) ? ext_mib::TCPRenoRecovery : ext_mib::TCPSackRecovery);
	tp->prior_ssthresh = 0;
	tcp_init_undo(tp);
	if (!tcp_in_cwnd_reduction(sk)) {
		// An ECN signal is real congestion: nothing to undo then.
		if (!ece_ack)
			tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tcp_init_cwnd_reduction(sk);
	}
	tcp_ca_state_set(sk, TCP_CA_Recovery);
}

// After a timeout the whole queue is given up, except for what RACK considers too young. The
// counters follow through tcp_mark_skb_lost, and the hints are dropped afterwards because every
// walk has to begin at the head again.
static void tcp_timeout_mark_lost(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = tcp_rtx_queue_head(sk);
	// A SACKed head cannot exist with an honest receiver: the first missing byte would be there,
	// so the cumulative ACK would have covered it.
	bool is_reneg = head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);

	if (is_reneg) {
		// The receiver dropped what it had SACKed: nothing it SACKed counts any more.
		tcp_ext_inc(sk, ext_mib::TCPSACKReneging);
		// The tags of all segments are cleared in the loop below, which is why the counter may go
		// to 0 in one step.
		tp->sacked_out = 0;
		tp->is_sack_reneg = 1;
	} else if (tcp_is_reno(tp)) {
		tcp_reset_reno_sack(tp);
	}
	for (struct sk_buff *skb = head; skb; skb = tcp_skb_next(skb)) {
		if (is_reneg)
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_ACKED;
		else if (tcp_is_rack(sk) && skb != head && tcp_rack_skb_timeout(tp, skb, 0) > 0)
			continue; // sent too recently to be given up
		tcp_mark_skb_lost(sk, skb);
	}
	tcp_verify_left_out(tp);
	tcp_clear_all_retrans_hints(tp);
}

void tcp_enter_loss(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	// Taken before the state changes below; F-RTO needs to know whether this timeout starts a new
	// episode.
	bool new_recovery = icsk->icsk_ca_state < TCP_CA_Recovery;
	u8 reordering;

	// The window set further down is based on the packets in flight, so the losses have to be
	// marked first.
	tcp_timeout_mark_lost(sk);

	// A timeout in recovery keeps the ssthresh of the first reduction.
	if (icsk->icsk_ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
	    (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
		// The values needed for an undo are saved before ssthresh() computes the new target from
		// the current window.
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_cwnd = tcp_snd_cwnd(tp);
		tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		tcp_ca_event(sk, 3);
		tcp_init_undo(tp);
	}
	// Everything marked lost has left the flight, so this allows exactly one segment now. The
	// window grows again with the ACKs.
	tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + 1);
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_jiffies32();

	reordering = (u8)READ_ONCE(net->ipv4.sysctl_tcp_reordering);
	// So many segments were SACKed and still recovery did not start: the learned reordering degree
	// was too high, and it falls back to the configured one.
	if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_out >= reordering)
		tp->reordering = min(tp->reordering, (u32)reordering);

	tcp_ca_state_set(sk, TCP_CA_Loss);
	// Recovery from this timeout is complete when everything sent so far has been acknowledged.
	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;

	// F-RTO needs new data after the timeout to tell a spurious one; an MTU probe would confuse it.
	tp->frto = READ_ONCE(net->ipv4.sysctl_tcp_frto) && (new_recovery || icsk->icsk_retransmits) &&
		   !inet_csk(sk)->icsk_mtup.probe_size;
}

// Handles an ACK in the loss state. rexmit becomes 1 to resend lost segments or 2 to send new data
// first, and it stays as it was when an undo or the end of the episode leaves nothing to resend.
static void tcp_process_loss(struct sock *sk, int flag, int num_dupack, int *rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool recovered = !before(tp->snd_una, tp->high_seq);

	if (((flag & ACK_SND_UNA_ADVANCED) || tp->fastopen_rsk) && tcp_try_undo_loss(sk, false))
		return;

	if (tp->frto) {
		// Original data acknowledged after the timeout: the timeout was spurious.
		if ((flag & ACK_ORIG_SACK_ACKED) && tcp_try_undo_loss(sk, true))
			return;
		// New data is already out as F-RTO's test. A SACK or duplicate ACK for it means that
		// something before it is really missing, so the timeout was justified and the test is
		// over.
		if (after(tp->snd_nxt, tp->high_seq)) {
			if ((flag & ACK_DATA_SACKED) || num_dupack)
				tp->frto = 0;
		} else if ((flag & ACK_SND_UNA_ADVANCED) && !recovered) {
			// The first ACK after the timeout advanced, but not over everything. high_seq moves to
			// the present end, so anything beyond it is recognisable as the new data sent for the
			// test.
			tp->high_seq = tp->snd_nxt;
			// Send new data: its ACK tells whether the timeout was real.
			if (tcp_send_head(sk) && after(tp->snd_una + tp->snd_wnd, tp->snd_nxt)) {
				*rexmit = 2;
				return;
			}
			// There is no new data, or the peer's window is full. The test cannot be made, and
			// ordinary retransmission follows.
			tp->frto = 0;
		}
	}

	if (recovered) {
		tcp_try_undo_recovery(sk);
		return;
	}
	if (tcp_is_reno(tp)) {
		// Without SACK, duplicates count as arrivals only when new data was sent after the
		// timeout; before that they may be echoes of needless retransmissions.
		if (after(tp->snd_nxt, tp->high_seq) && num_dupack)
			tcp_add_reno_sack(sk, num_dupack, flag & ACK_ECE);
		else if (flag & ACK_SND_UNA_ADVANCED)
			tcp_reset_reno_sack(tp);
	}
	*rexmit = 1;
}

static void tcp_update_rto_time(struct tcp_sock *tp)
{
	// rto_stamp is when the first timeout of the episode fired. Clearing it makes each episode add
	// its duration once.
	if (tp->rto_stamp) {
		tp->total_rto_time += tcp_clock_ms(tp) - tp->rto_stamp;
		tp->rto_stamp = 0;
	}
}

static void tcp_mtup_probe_failed(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	// The search for the path MTU goes on below the failed size: after a failed probe of 1500 the
	// upper end is 1499. A probe_size of 0 says that no probe is out.
	icsk->icsk_mtup.search_high = (int)icsk->icsk_mtup.probe_size - 1;
	icsk->icsk_mtup.probe_size = 0;
	tcp_ext_inc(sk, ext_mib::TCPMTUPFail);
}

// The congestion state machine, run for ACKs that hint at trouble. It first leaves states whose
// high_seq has been reached, then handles the ACK in the state that remains: undo, detect losses,
// and enter recovery if there is enough evidence. It sends nothing itself. rexmit tells
// tcp_xmit_recovery what to send, and ack_flag whether tcp_ack has to set the timer.
void tcp_fastretrans_alert(struct sock *sk, u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int fast_rexmit = 0, flag = *ack_flag;
	bool ece_ack = flag & ACK_ECE;
	// Loss marking by counting is considered after a duplicate ACK, or when the SACKed data
	// reaches far enough beyond snd_una.
	bool do_lost = num_dupack || ((flag & ACK_DATA_SACKED) && tcp_force_fast_retransmit(sk));

	if (!tp->packets_out && tp->sacked_out)
		tp->sacked_out = 0;
	// A congestion echo makes any reduction final, so a later undo cannot restore the former
	// threshold.
	if (ece_ack)
		tp->prior_ssthresh = 0;

	// The ACK stopped right before a segment marked SACKed, as if the receiver had dropped it. The
	// short timer is armed instead of the RTO, so the flag for the latter is taken away; a peer
	// that was just slow can still acknowledge more in the meantime.
	if ((flag & ACK_SACK_RENEGING) && (flag & ACK_SND_UNA_ADVANCED)) {
		tcp_rearm_reneging_timer(sk);
		*ack_flag &= ~ACK_SET_XMIT_TIMER;
		return;
	}

	tcp_verify_left_out(tp);

	if (icsk->icsk_ca_state == TCP_CA_Open) {
		WARN_ON(tp->retrans_out != 0 && !tp->syn_data);
		// An open connection has no retransmission episode, and a stamp left over would mislead
		// the next undo decision.
		tp->retrans_stamp = 0;
	} else if (!before(tp->snd_una, tp->high_seq)) {
		switch (icsk->icsk_ca_state) {
		case TCP_CA_CWR:
			// Equality is not enough: only an ACK beyond high_seq is for data sent after the
			// reduction began.
			if (tp->snd_una != tp->high_seq) {
				tcp_end_cwnd_reduction(sk);
				tcp_ca_state_set(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				tcp_reset_reno_sack(tp);
			// Without SACK the state is held at exactly high_seq, and in that case nothing else is
			// done for this ACK.
			if (tcp_try_undo_recovery(sk))
				return;
			tcp_end_cwnd_reduction(sk);
			break;
		}
	}

	switch (icsk->icsk_ca_state) {
	case TCP_CA_Recovery:
		// An ACK that did not advance adds a duplicate when there is no SACK; one that did is a
		// partial ACK and may show that the data was merely delayed.
		if (!(flag & ACK_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp))
				tcp_add_reno_sack(sk, num_dupack, ece_ack);
		} else if (tcp_try_undo_partial(sk, prior_snd_una, &do_lost)) {
			return;
		}
		if (tcp_try_undo_dsack(sk))
			tcp_try_to_open(sk, flag);
		tcp_identify_packet_loss(sk, ack_flag);
		// An undo above has left recovery. The rest of the ACK can still reveal new losses, which
		// open a recovery of their own with a fresh reduction.
		if (icsk->icsk_ca_state != TCP_CA_Recovery) {
			if (!tcp_time_to_recover(sk))
				return;
			// Undo just happened but new losses are there: recover again.
			tcp_enter_recovery(sk, ece_ack);
		}
		break;
	case TCP_CA_Loss:
		tcp_process_loss(sk, flag, num_dupack, rexmit);
		if (icsk->icsk_ca_state != TCP_CA_Loss)
			tcp_update_rto_time(tp);
		tcp_identify_packet_loss(sk, ack_flag);
		// In the loss state the ACK normally ends here. It goes on into the common path when an
		// undo has just opened the connection, or when a retransmission was lost and needs a new
		// recovery.
		if (!(icsk->icsk_ca_state == TCP_CA_Open || (*ack_flag & ACK_LOST_RETRANS)))
			return;
		fallthrough;
	default:
		if (tcp_is_reno(tp)) {
			if (flag & ACK_SND_UNA_ADVANCED)
				tcp_reset_reno_sack(tp);
			tcp_add_reno_sack(sk, num_dupack, ece_ack);
		}
		if (icsk->icsk_ca_state <= TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		tcp_identify_packet_loss(sk, ack_flag);
		// Too little evidence: the state is settled as Open, Disorder or CWR, and nothing is
		// resent.
		if (!tcp_time_to_recover(sk)) {
			tcp_try_to_open(sk, flag);
			return;
		}
		// The lost segment is the MTU probe: the path MTU is the problem, not congestion.
		if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
		    tp->snd_una == tp->mtu_probe.probe_seq_start) {
			tcp_mtup_probe_failed(sk);
			// The data of the probe is sent again in ordinary segments. The extra unit in the
			// window makes room for that, and ssthresh is not reduced for it.
			tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + 1);
			tcp_simple_retransmit(sk);
			return;
		}
		tcp_enter_recovery(sk, ece_ack);
		// Recovery has just begun, so the head may be marked lost even when the count of SACKed
		// segments alone would not suffice.
		fast_rexmit = 1;
	}

	if (!tcp_is_rack(sk) && do_lost)
		tcp_update_scoreboard(sk, fast_rexmit);
	*rexmit = 1;
}

// Judges the outcome of a tail loss probe once the ACK has reached tlp_high_seq. Either the probe
// was superfluous, or it filled a hole that would otherwise go unnoticed: the loss then still has
// to cost a window reduction.
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (before(ack, tp->tlp_high_seq))
		return;
	if (!tp->tlp_retrans) {
		// The probe carried new data: nothing to learn.
		tp->tlp_high_seq = 0;
	} else if (flag & ACK_DSACK_TLP) {
		// Both the original and the probe arrived.
		tp->tlp_high_seq = 0;
	} else if (after(ack, tp->tlp_high_seq)) {
		// The probe repaired a loss: that is congestion, reduce once.
		tcp_init_cwnd_reduction(sk);
		// The reduction is opened, entered and ended in one go, since there is nothing left to
		// spread it over. The window drops to ssthresh at once.
		tcp_ca_state_set(sk, TCP_CA_CWR);
		tcp_end_cwnd_reduction(sk);
		tcp_try_keep_open(sk);
		tcp_ext_inc(sk, ext_mib::TCPLossProbeRecovery);
	} else if (!(flag & (ACK_SND_UNA_ADVANCED | ACK_NOT_DUP | ACK_DATA_SACKED))) {
		// A plain duplicate ACK at exactly tlp_high_seq answers the second copy, so the original
		// had arrived as well.
		tp->tlp_high_seq = 0;
	}
}

// Carries out what tcp_fastretrans_alert decided, after tcp_cong_control has set the window for
// this ACK. Called earlier, it would send by the old window.
void tcp_xmit_recovery(struct sock *sk, int rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (rexmit == 0 || sk->skc_state == SK_ST_SYN_SENT)
		return;
	if (rexmit == 2) {
		// F-RTO wants new data out. If some went, its ACK decides and nothing is resent yet; if
		// none could be sent, the test is given up and the losses are resent now.
		tcp_push_pending(sk, tcp_mss_now(sk), 1);
		if (after(tp->snd_nxt, tp->high_seq))
			return;
		tp->frto = 0;
	}
	tcp_retransmit_lost(sk);
}

// Resends segments that were lost for their size or for being refused, not through congestion. The
// Loss state is used for the bookkeeping, but ssthresh keeps its current value and undo is
// switched off, since nothing was reduced.
void tcp_non_congestion_loss_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss) {
		tp->high_seq = tp->snd_nxt;
		tp->snd_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tcp_ca_state_set(sk, TCP_CA_Loss);
	}
	tcp_retransmit_lost(sk);
}

// Called when queued segments have become too large for the path, after the MSS fell for example.
// Those longer than the MSS are marked lost and resent, and the smaller ones are left in flight.
void tcp_simple_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int mss;

	// Data sent on a Fast Open SYN: every queued segment may have been too large.
	if (tp->syn_data && sk->skc_state == SK_ST_SYN_SENT)
		mss = -1;
	else
		mss = (int)tcp_mss_now(sk);

	for (struct sk_buff *skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_next(skb)) {
		if ((int)tcp_skb_seglen(skb) > mss)
			tcp_mark_skb_lost(sk, skb);
	}
	// Segments were marked regardless of order, so the stored positions no longer fit.
	tp->retransmit_skb_hint = nullptr;
	tp->lost_skb_hint = nullptr;

	if (!tp->lost_out)
		return;
	if (tcp_is_reno(tp))
		tcp_limit_reno_sacked(tp);
	tcp_verify_left_out(tp);
	tcp_non_congestion_loss_retransmit(sk);
}

// Spreads one window over a round trip, times a percentage. With an MSS of 1000, a window of 10,
// an RTT of 100 ms (srtt_us 800000) and a ratio of 200 the result is 200000 bytes per second,
// twice the plain rate of 100000.
void tcp_update_pacing_rate(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	// 10000 = 1e6 µs per second / 100 (the ratios are percent), times 8 for srtt_us's scale.
	u64 rate = (u64)tp->mss_cache * (10000u << 3);

	// Well below ssthresh the window can double within a round trip, so the slow start ratio
	// applies. It switches at half of ssthresh and not at the threshold itself.
	if (tcp_snd_cwnd(tp) < tp->snd_ssthresh / 2)
		rate *= (u32)READ_ONCE(net->ipv4.sysctl_tcp_pacing_ss_ratio);
	else
		rate *= (u32)READ_ONCE(net->ipv4.sysctl_tcp_pacing_ca_ratio);
	rate *= max(tcp_snd_cwnd(tp), tp->packets_out);
	// Before the first RTT sample the product stays undivided. The resulting large number is
	// limited by the socket's maximum below.
	if (tp->srtt_us)
		rate /= tp->srtt_us;
	// One store: the packet scheduler reads it without the socket lock.
	WRITE_ONCE(sk->sk_pacing_rate, (unsigned long)min(rate, (u64)sk->sk_max_pacing_rate));
}

/* ---- ACK processing ---- */

// Sockets that installed a cleaned-ACK hook; switched off only after a delay.
static struct static_key clean_acked_data_enabled = STATIC_KEY_INIT_FALSE;
static struct delayed_work clean_acked_release;
static atomic_t clean_acked_pending;

static void clean_acked_release_fn(struct work_struct *work)
{
	(void)work;
	// One step of the key for each disable since the last run. The loop also takes those that
	// arrived while the work was waiting.
	while (atomic_add_unless(&clean_acked_pending, -1, 0))
		static_key_slow_dec(&clean_acked_data_enabled);
}

void clean_acked_data_enable(struct sock *sk, void (*hook)(struct sock *sk, u32 acked_seq))
{
	// The hook is in place before the key is raised, so once tcp_ack finds the key enabled for
	// this socket it can call it.
	inet_csk(sk)->icsk_clean_acked = hook;
	static_key_fast_inc_not_disabled(&clean_acked_data_enabled);
}

void clean_acked_data_disable(struct sock *sk)
{
	// Sockets coming and going should not flip the switch each time.
	if (!clean_acked_release.work.func)
		INIT_DELAYED_WORK(&clean_acked_release, clean_acked_release_fn);
	// The count goes up before the work is scheduled; the work would otherwise find nothing to
	// take back. Several sockets within one second share a single run.
	atomic_inc(&clean_acked_pending);
	schedule_delayed_work(&clean_acked_release, HZ);
	// From here on tcp_ack skips this socket whatever the key says. The key only saves the test
	// for connections without a hook.
	inet_csk(sk)->icsk_clean_acked = nullptr;
}

void clean_acked_data_flush(void)
{
	// Waits for a scheduled run, for a caller whose hook code is going away. If disable was never
	// called the work was never initialised, and there is nothing to wait for.
	if (clean_acked_release.work.func)
		flush_delayed_work(&clean_acked_release);
}

// Translates the internal flags for algorithms that listen: 2 is a window update, 1 the slow path
// and 4 a congestion echo. 4 comes only together with 1, because the echo is evaluated on the slow
// path alone.
void tcp_in_ack_event(struct sock *sk, u32 flag)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	if (ca->in_ack_event) {
		u32 ev = 0;

		if (flag & ACK_WIN_UPDATE)
			ev |= 2;
		if (flag & ACK_SLOWPATH) {
			ev |= 1;
			if (flag & ACK_ECE)
				ev |= 4;
		}
		ca->in_ack_event(sk, ev);
	}
}

u32 tcp_newly_delivered(struct sock *sk, u32 prior_delivered, int flag)
{
	// Unsigned subtraction gives the right count even when the counter wrapped in between.
	u32 delivered = tcp_sk(sk)->delivered - prior_delivered;

	tcp_ext_add(sk, ext_mib::TCPDelivered, delivered);
	if (flag & ACK_ECE)
		tcp_ext_add(sk, ext_mib::TCPDeliveredCE, delivered);
	return delivered;
}

// Makes the send buffer large enough for twice the window, or for the multiple the algorithm asks
// for. With an MSS of 1460, 2036 is rounded up to 2048 and makes 2240 per segment; 10 segments
// twice give 44800 bytes. The third tcp_wmem value is the cap.
void tcp_sndbuf_expand(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	u32 mss = max((u32)tp->rx_opt.mss_clamp, tp->mss_cache);
	// Room for a segment with its headers and buffer overhead.
	u32 per_mss = (u32)roundup_pow_of_two(mss + 576) + 192;
	// At least 10 segments, and more than the reordering degree: with a smaller buffer there could
	// never be enough duplicates to detect a loss.
	u32 nr_segs = max(max(10U, tcp_snd_cwnd(tp)), tp->reordering + 1);
	u64 sndmem = (u64)(ca->sndbuf_expand ? ca->sndbuf_expand(sk) : 2) * nr_segs * per_mss;

	if ((u64)sk->sk_sndbuf < sndmem) {
		u64 cap = (u64)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[2]);

		WRITE_ONCE(sk->sk_sndbuf, (int)min(sndmem, cap));
	}
}

static bool tcp_should_expand_sndbuf(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// The application fixed the size itself.
	if (sk->sk_userlocks & SK_USERLOCK_SNDBUF)
		return false;
	if (READ_ONCE(tcp_memory_pressure)) {
		int queued = sk->sk_wmem_queued + sk_rmem_alloc_get(sk);
		int unused = (int)sk->sk_reserved_mem - queued;

		// Under pressure only what was reserved for the socket may serve.
		if (unused > SOCK_MIN_SNDBUF)
			WRITE_ONCE(sk->sk_sndbuf, unused);
		return false;
	}
	if (sk->skc_prot->sysctl_mem && sk_memory_allocated(sk) >= sk->skc_prot->sysctl_mem[0])
		return false;
	// The window is the limit and not the buffer, so a larger buffer would only hold more waiting
	// data.
	if (tcp_packets_in_flight(tp) >= tcp_snd_cwnd(tp))
		return false;
	return true;
}

static void tcp_new_space(struct sock *sk)
{
	if (tcp_should_expand_sndbuf(sk)) {
		tcp_sndbuf_expand(sk);
		tcp_sk(sk)->snd_cwnd_stamp = tcp_jiffies32();
	}
	sk->sk_write_space(sk);
}

void tcp_check_space(struct sock *sk)
{
	// The flag is set by a writer that found no room. Without one there is nobody to wake, and the
	// buffer is left as it is.
	if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		tcp_new_space(sk);
		// The wake-up may leave the flag set if there is still too little room. Only when it is
		// gone does the time spent limited by the send buffer end.
		if (!test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
			tcp_limit_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
	}
}

// Runs when nothing is outstanding. If unsent data still does not fit into the peer's window, the
// window probe is armed: a lost window update would otherwise leave both sides waiting.
void tcp_ack_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = tcp_send_head(sk);

	if (!head)
		return;
	if (!after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd)) {
		// The window opened: probing is over.
		icsk->icsk_backoff = 0;
		icsk->icsk_probes_tstamp = 0;
		icsk->icsk_pending = 0;
		return;
	}
	// The interval doubles with each unanswered probe: an RTO of 200 ms and a backoff of 3 give
	// 1600 ms. The shift is limited to 10 and the result to the maximum RTO; the 64-bit type keeps
	// the shift from overflowing.
	u64 when = (u64)max(icsk->icsk_rto, (u32)TCP_RTO_MIN) << min((u32)icsk->icsk_backoff, 10U);
	unsigned long t = (unsigned long)min(when, (u64)TCP_RTO_MAX);

	// A user timeout may end sooner than the next probe would come, and then shortens the wait.
	t = tcp_probe0_user_clamp(sk, t);
	tcp_arm_xmit_timer(sk, ICSK_TIME_PROBE0, t + tcp_pacing_delay(sk));
}

// Decides whether a segment's window is newer than the one in use. It counts when the ACK is new,
// when the segment is later in sequence, or at the same sequence when the window grew or closed. A
// reordered old ACK therefore cannot shrink the window.
static bool tcp_may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin)
{
	return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
	       (ack_seq == tp->snd_wl1 && (nwin > tp->snd_wnd || !nwin));
}

static void tcp_snd_una_update(struct tcp_sock *tp, u32 ack)
{
	// The difference is taken before snd_una moves, and it is right across a wrap of the sequence
	// numbers.
	u32 delta = ack - tp->snd_una;

	tp->bytes_acked += delta;
	tp->snd_una = ack;
}

// Header prediction goes back on only where the fast path can handle every segment.
void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// pred_flags is the header word expected next: data offset, the ACK bit and the unscaled
	// window. 32 << 26 is 0x80000000, an offset of 8 words. It stays as it was when a condition
	// fails, so a caller that wants the slow path clears it first.
	if (RB_EMPTY_ROOT(&tp->out_of_order_queue) && tp->rcv_wnd && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf &&
	    !tp->urg_data && !tp->is_mptcp)
		tp->pred_flags = cpu_to_be32(((u32)tp->tcp_header_len << 26) | 0x00100000 |
					     (tp->snd_wnd >> tp->rx_opt.snd_wscale));
}

// Takes the peer's window from the segment and then advances snd_una. That order matters, because
// the test whether the window is newer compares the ACK with the old snd_una.
static int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = tcp_rx_window(skb);

	// The window of a SYN is never scaled.
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
		nwin <<= tp->rx_opt.snd_wscale;

	if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
		flag |= ACK_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			// The old prediction includes the old window and would no longer match. It is rebuilt
			// if the fast path is possible and otherwise stays off.
			tp->pred_flags = 0;
			tcp_fast_path_check(sk);
			// Data was waiting for this window while nothing was in flight. After an idle time
			// longer than the RTO the old congestion window is out of date and is reduced before
			// sending resumes.
			if (tp->write_seq != tp->snd_nxt && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) &&
			    !tp->packets_out && !inet_csk(sk)->icsk_ca_ops->cong_control) {
				s32 delta = (s32)(tcp_jiffies32() - tp->lsndtime);

				if (delta > (s32)inet_csk(sk)->icsk_rto)
					tcp_restart_cwnd_after_idle(sk, delta);
			}
			if (nwin > tp->max_window) {
				// The largest window seen limits the segment size and serves as a measure of
				// plausibility for SACKs and old ACKs, so the MSS is worked out again.
				tp->max_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
			}
		}
	}
	tcp_snd_una_update(tp, ack);
	return flag;
}

// PAWS with a window of 0, as for storing ts_recent.
static bool tcp_ts_recent_acceptable(const struct tcp_options_received *rx_opt)
{
	// The signed difference orders timestamps across a wrap. After 24 days without an update the
	// stored value is too old to compare with, as a clock of 1 ms changes the sign of the
	// difference after about 24.8 days. A stored 0 means that there is none.
	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= 0)
		return true;
	if (ktime_get_seconds() >= (time64_t)rx_opt->ts_recent_stamp + 24 * 24 * 3600)
		return true;
	return !rx_opt->ts_recent;
}

static void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
	// Only a segment that starts at or below the last acknowledged byte may update the echo. An
	// out-of-order one would make the peer measure an RTT that hides the delay of our ACK.
	if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup) && tcp_ts_recent_acceptable(&tp->rx_opt)) {
		tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
		tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
	}
}

static void tcp_ack_tstamp(struct sock *sk, struct sk_buff *skb, const struct sk_buff *ack_skb, u32 prior_snd_una)
{
	if (!TCP_SKB_CB(skb)->txstamp_ack)
		return;
	u32 key = skb_shinfo(skb)->tskey;

	// The stamp belongs to a particular byte. It is reported only by the ACK that first passes
	// that byte, not by a later one that frees the rest.
	if (!before(key, prior_snd_una) && before(key, tcp_sk(sk)->snd_una))
		__skb_tstamp_tx(skb, ack_skb, nullptr, sk, SCM_TSTAMP_ACK);
}

// Trims the acknowledged head of a multi-segment buffer; the segments that went.
static u32 tcp_tso_acked(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 packets_acked = (u32)tcp_skb_pcount(skb);

	if (tcp_trim_acked_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
		return 0;
	// The trimming lowers the buffer's own count, so the difference is what was acknowledged. 0,
	// also after a failed trim, makes the caller stop at this buffer.
	packets_acked -= (u32)tcp_skb_pcount(skb);
	if (packets_acked) {
		WARN_ON(tcp_skb_pcount(skb) == 0);
		WARN_ON(!before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq));
	}
	return packets_acked;
}

// Our retransmission was spurious: the echo predates it.
static bool tcp_skb_spurious_retrans(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	return (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) && tcp_tsopt_ecr_before(tp, tcp_skb_timestamp_ms(skb));
}

// The MTU a segment of mss bytes makes: TCP and IPv4 headers and the extension headers.
static u32 tcp_mtu_of_mss(const struct sock *sk, u32 mss)
{
	return mss + 20 + 20 + inet_csk(sk)->icsk_ext_hdr_len;
}

static void tcp_mtup_probe_success(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u64 val;

	// The search for a larger MTU was not congestion. Saving and setting the threshold from the
	// current state keeps the new number of segments from looking like a reduction.
	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	// The window in bytes stays; it is counted in the larger segments now.
	val = (u64)tcp_snd_cwnd(tp) * tcp_mtu_of_mss(sk, tp->mss_cache);
	// A window of 10 at an MTU of 1500 becomes 5 when the probe of 3000 succeeded.
	val /= icsk->icsk_mtup.probe_size;
	WARN_ON_ONCE((u32)val != val);
	tcp_snd_cwnd_set(tp, max(1U, (u32)val));
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_jiffies32();
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	icsk->icsk_mtup.search_low = (int)icsk->icsk_mtup.probe_size;
	icsk->icsk_mtup.probe_size = 0;
	// Comes after search_low was raised, since the new segment size follows from it.
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	tcp_ext_inc(sk, ext_mib::TCPMTUPSuccess);
}

// Removes what the ACK covers from the retransmit queue. For each segment the counters give back
// exactly what its tags had added, and then RTT samples, the timer, MTU probing, reordering and
// the congestion control are served from what was seen. snd_una must have been advanced before.
// The result is new ACK flags, among them whether the RTO has to be set.
static int tcp_clean_rtx_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_fack, u32 prior_snd_una,
			       struct tcp_sacktag_state *sack, int prior_flag)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u64 first_ackt = 0, last_ackt = 0;
	u64 now = tp->tcp_mstamp;
	u32 prior_sacked = tp->sacked_out;
	u32 reord = tp->snd_nxt;
	struct sk_buff *skb, *next;
	bool fully_acked = true;
	long sack_rtt_us = -1, seq_rtt_us = -1, ca_rtt_us = -1;
	u32 pkts_acked = 0;
	bool ece_ack = prior_flag & ACK_ECE;
	bool rtt_update;
	int flag = 0;

	for (skb = tcp_rtx_queue_head(sk); skb; skb = next) {
		struct tcp_segment_cb *scb = TCP_SKB_CB(skb);
		const u32 start_seq = scb->seq;
		// The tags are copied first, because the segment may be trimmed or freed while they are
		// still needed.
		u8 sacked = scb->sacked;
		u32 acked_pcount;

		// The ACK ends inside this buffer or before it. A single segment that is acknowledged in
		// part stays whole; one of several segments loses its acknowledged front.
		if (after(scb->end_seq, tp->snd_una)) {
			if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
				break;
			acked_pcount = tcp_tso_acked(sk, skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		} else {
			acked_pcount = (u32)tcp_skb_pcount(skb);
		}

		// Ever retransmitted: no RTT sample may come from it, since the ACK could answer either
		// copy. retrans_out falls only if the retransmission was still counted as in flight.
		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_out -= acked_pcount;
			flag |= ACK_RETRANS_DATA_ACKED;
		} else if (!(sacked & TCPCB_SACKED_ACKED)) {
			last_ackt = tcp_skb_timestamp_us(skb);
			WARN_ON_ONCE(last_ackt == 0);
			if (!first_ackt)
				first_ackt = last_ackt;
			// Original data that arrives below the highest SACK was overtaken. The lowest such
			// start measures the reordering further down.
			if (before(start_seq, reord))
				reord = start_seq;
			if (!after(scb->end_seq, tp->high_seq))
				flag |= ACK_ORIG_SACK_ACKED;
		}

		// A SACKed segment was counted as delivered when its SACK came. Here it only leaves
		// sacked_out, and the others are counted now.
		if (sacked & TCPCB_SACKED_ACKED) {
			tp->sacked_out -= acked_pcount;
		} else if (tcp_is_sack(tp)) {
			tcp_count_delivered(tp, acked_pcount, ece_ack);
			if (!tcp_skb_spurious_retrans(tp, skb))
				tcp_rack_note_delivery(tp, sacked, scb->end_seq, tcp_skb_timestamp_us(skb));
		}
		if (sacked & TCPCB_LOST)
			tp->lost_out -= acked_pcount;

		tp->packets_out -= acked_pcount;
		pkts_acked += acked_pcount;
		tcp_rate_on_delivery(sk, skb, sack->rate);

		if (!(scb->tcp_flags & TCPHDR_SYN)) {
			flag |= ACK_DATA_ACKED;
		} else {
			flag |= ACK_SYN_ACKED;
			// The SYN's retransmission times must not serve as undo evidence for data.
			tp->retrans_stamp = 0;
		}
		if (!fully_acked)
			break;

		// The timestamp key is read from the buffer, so this comes before it is freed, as does the
		// lookup of the successor.
		tcp_ack_tstamp(sk, skb, ack_skb, prior_snd_una);
		next = tcp_skb_next(skb);
		// No stored pointer may outlive the segment. highest_sack moves on to the successor, while
		// the two hints just restart from the head next time.
		if (skb == tp->retransmit_skb_hint)
			tp->retransmit_skb_hint = nullptr;
		if (skb == tp->lost_skb_hint)
			tp->lost_skb_hint = nullptr;
		if (skb == tp->highest_sack)
			tp->highest_sack = next;
		tcp_rtx_queue_unlink_and_free(skb, sk);
	}

	// Urgent data acknowledged is urgent no more.
	if (tp->snd_una - prior_snd_una >= tp->snd_up - prior_snd_una)
		tp->snd_up = tp->snd_una;

	// The segment the ACK stopped at is marked SACKed, so the receiver claimed to have it and now
	// does not acknowledge it.
	if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
		flag |= ACK_SACK_RENEGING;
	if (!skb)
		tcp_limit_chrono_stop(sk, TCP_CHRONO_BUSY);

	// If this ACK freed any retransmitted data, all samples from sequence are dropped, since the
	// ACK may have waited for that data. The first segment gives the estimator's sample and the
	// last one, with the least waiting at the receiver, the congestion control's.
	if (first_ackt && !(flag & ACK_RETRANS_DATA_ACKED)) {
		seq_rtt_us = tcp_stamp_us_delta(now, first_ackt);
		ca_rtt_us = tcp_stamp_us_delta(now, last_ackt);
		// One runt segment acknowledged alone: the peer probably delayed its ACK.
		if (pkts_acked == 1 && fully_acked && !prior_sacked && tp->snd_una - prior_snd_una < tp->mss_cache &&
		    sack->rate->prior_delivered + 1 == tp->delivered &&
		    !((flag | prior_flag) & (ACK_CA_ALERT | ACK_SYN_ACKED)))
			flag |= ACK_MAYBE_DELAYED;
	}
	// A newly SACKed segment reports more recent conditions, so it replaces the congestion
	// control's sample.
	if (sack->first_sackt) {
		sack_rtt_us = tcp_stamp_us_delta(now, sack->first_sackt);
		ca_rtt_us = tcp_stamp_us_delta(now, sack->last_sackt);
	}
	rtt_update = tcp_ack_update_rtt(sk, flag | prior_flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, sack->rate);

	if (flag & ACK_ACKED) {
		flag |= ACK_SET_XMIT_TIMER;
		// The whole probe was acknowledged, so packets of that size get through.
		if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una))
			tcp_mtup_probe_success(sk);
		if (tcp_is_reno(tp)) {
			tcp_remove_reno_sacks(sk, (int)pkts_acked, ece_ack);
			// A retransmission acknowledged: the original data proves nothing.
			if (flag & ACK_RETRANS_DATA_ACKED)
				flag &= ~ACK_ORIG_SACK_ACKED;
		} else {
			// Original data was acknowledged below what had been SACKed before: it arrived late
			// but was not lost.
			if (before(reord, prior_fack))
				tcp_check_sack_reordering(sk, reord, 0);
			// SACKed segments left the queue in front of the lost hint. Its count goes down with
			// them, but not below 0.
			int delta = (int)(prior_sacked - tp->sacked_out);
			tp->lost_cnt_hint -= min(tp->lost_cnt_hint, delta);
		}
	} else if (skb && rtt_update && sack_rtt_us >= 0 &&
		   sack_rtt_us > (long)tcp_stamp_us_delta(now, tcp_skb_timestamp_us(skb))) {
		// The head went out before the SACKed data: re-arm, or the timeout stretches.
		flag |= ACK_SET_XMIT_TIMER;
	}

	if (icsk->icsk_ca_ops->pkts_acked) {
		// The RTT is the one tcp_ack_update_rtt stored and may be -1, so a callback has to check
		// for negative values. The last field is the number of bytes still in flight when the data
		// was delivered, as far as it counts since the sample began.
		struct tcp_ack_sample sample = {pkts_acked, (s32)sack->rate->rtt_us,
						tp->mss_cache * (tp->delivered - sack->rate->prior_delivered)};

		icsk->icsk_ca_ops->pkts_acked(sk, &sample);
	}

	WARN_ON((int)tp->sacked_out < 0);
	WARN_ON((int)tp->lost_out < 0);
	WARN_ON((int)tp->retrans_out < 0);
	WARN_ON(tcp_left_out(tp) > tp->packets_out);
	return flag;
}

static bool tcp_ack_is_dubious(const struct sock *sk, int flag)
{
	// An ACK that brought nothing new, one with a warning sign such as SACK or ECE, and every ACK
	// outside Open goes through the state machine. The rest skip it, which keeps the common case
	// cheap.
	return !(flag & ACK_NOT_DUP) || (flag & ACK_CA_ALERT) || inet_csk(sk)->icsk_ca_state != TCP_CA_Open;
}

static bool tcp_may_raise_cwnd(const struct sock *sk, int flag)
{
	// With much reordering, SACKed data clocks growth as well.
	if (tcp_sk(sk)->reordering > (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering))
		return flag & ACK_FORWARD_PROGRESS;
	return flag & ACK_DATA_ACKED;
}

static void tcp_cong_control(struct sock *sk, u32 ack, u32 acked_sacked, int flag, const struct tcp_rate_sample *rs)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	// An algorithm with this callback decides about window and pacing alone, and none of the
	// standard steps below run.
	if (ca->cong_control) {
		ca->cong_control(sk, rs);
		return;
	}
	// The two never mix: while a reduction runs the window follows the deliveries downwards, and
	// growth waits until it has ended.
	if (tcp_in_cwnd_reduction(sk)) {
		tcp_cwnd_reduction(sk, (int)acked_sacked, rs->losses, flag);
	} else if (tcp_may_raise_cwnd(sk, flag)) {
		ca->cong_avoid(sk, ack, acked_sacked);
		tcp_sk(sk)->snd_cwnd_stamp = tcp_jiffies32();
	}
	tcp_update_pacing_rate(sk);
}

static void tcp_set_xmit_timer(struct sock *sk)
{
	// A loss probe comes sooner than the timeout and serves in its place when one can be armed.
	if (!tcp_arm_loss_probe(sk, true))
		tcp_rearm_rto(sk);
}

// Processes the acknowledgment of a segment. The order is fixed: check the number, update the
// window and snd_una, tag SACKs, free the queue, judge losses, set the timer, adjust the window,
// then send. It returns 1 when the ACK was used, 0 for an old one, and a negated drop reason for
// one that must be refused. skb stays the caller's.
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sacktag_state sack_state = {};
	struct tcp_rate_sample rs = {};
	// Several counters are noted before anything changes them. What this ACK delivered or lost
	// comes from the differences at the end.
	u32 prior_snd_una = tp->snd_una;
	bool is_sack_reneg = tp->is_sack_reneg;
	u32 ack_seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_seq;
	int num_dupack = 0;
	u32 prior_packets = tp->packets_out;
	u32 delivered = tp->delivered;
	u32 lost = tp->lost;
	int rexmit = 0;
	u32 prior_fack;

	sack_state.rate = &rs;
	sack_state.reord = tp->snd_nxt;
	rs.rtt_us = -1;

	if (before(ack, prior_snd_una)) {
		// Only as far back as the peer could have acknowledged already.
		u32 max_window = (u32)min((u64)tp->max_window, tp->bytes_acked);

		if (before(ack, prior_snd_una - max_window)) {
			// Further back it is not reordering. The sender is challenged to show that it knows
			// the connection, except when the caller asks for silence because it answers itself.
			if (!(flag & ACK_NO_CHALLENGE))
				tcp_send_challenge_ack(sk);
			return -(int)DROP_REASON_TCP_TOO_OLD_ACK;
		}
		goto old_ack;
	}
	// The peer acknowledges data that was never sent.
	if (after(ack, tp->snd_nxt))
		return -(int)DROP_REASON_TCP_ACK_UNSENT_DATA;

	if (after(ack, prior_snd_una)) {
		flag |= ACK_SND_UNA_ADVANCED;
		// Progress ends the series of timeouts, so the connection is not given up for attempts
		// that lie before it.
		icsk->icsk_retransmits = 0;
		if (static_key_enabled(&clean_acked_data_enabled) && icsk->icsk_clean_acked)
			icsk->icsk_clean_acked(sk, ack);
	}

	// Read before the SACK blocks are applied, as reordering is measured against the highest SACK
	// known before this ACK. Without SACK the old snd_una stands in.
	prior_fack = tcp_is_sack(tp) ? tcp_highest_sack_seq(tp) : tp->snd_una;
	rs.prior_in_flight = tcp_packets_in_flight(tp);

	if (flag & ACK_UPDATE_TS_RECENT)
		tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);

	// Fast path: a new ACK that matched the prediction, so its window is the known one and it has
	// no SACK or other options to read.
	if ((flag & (ACK_SLOWPATH | ACK_SND_UNA_ADVANCED)) == ACK_SND_UNA_ADVANCED) {
		// Header prediction vouched for the window: only snd_una moves.
		tp->snd_wl1 = ack_seq;
		tcp_snd_una_update(tp, ack);
		flag |= ACK_WIN_UPDATE;
		tcp_ext_inc(sk, ext_mib::TCPHPAcks);
	} else {
		if (ack_seq != TCP_SKB_CB(skb)->end_seq)
			flag |= ACK_DATA;
		else
			tcp_ext_inc(sk, ext_mib::TCPPureAcks);
		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		if (TCP_SKB_CB(skb)->sacked)
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
		// The echo counts only when ECN was negotiated, and never on a SYN, where the bit is part
		// of the negotiation.
		if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ECE) && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN) &&
		    (tp->ecn_flags & TCP_ECN_OK))
			flag |= ACK_ECE;
		// Counted here and not while tagging, because only now is it known whether the ACK also
		// has a congestion echo.
		if (sack_state.sack_delivered)
			tcp_count_delivered(tp, sack_state.sack_delivered, flag & ACK_ECE);
	}

	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_CWR) {
		// The peer has reduced its window, so we stop echoing congestion to it until the next
		// mark.
		tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
		// Data after the peer's window reduction is acknowledged at once.
		if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
			icsk->icsk_ack.pending |= 0x10;
	}

	WRITE_ONCE(sk->sk_err_soft, 0);
	icsk->icsk_probes_out = 0;
	tp->rcv_tstamp = tcp_jiffies32();
	// Nothing was outstanding before this ACK, so the queue and the losses need no look. Probing
	// the window is what may remain.
	if (!prior_packets)
		goto no_queue;

	flag |= tcp_clean_rtx_queue(sk, skb, prior_fack, prior_snd_una, &sack_state, flag);

	// Nothing is outstanding: whatever the counters still say is a leak.
	if (!tp->packets_out && tcp_is_sack(tp)) {
		WARN_ON((int)tp->lost_out < 0 || (int)tp->sacked_out < 0 || (int)tp->retrans_out < 0);
		tp->lost_out = 0;
		tp->sacked_out = 0;
		tp->retrans_out = 0;
	}

	// RACK adapts its reordering window to the D-SACKs of this ACK before losses are judged with
	// it.
	tcp_rack_window_adapt(sk, &rs);
	tcp_in_ack_event(sk, (u32)flag);
	if (tp->tlp_high_seq)
		tcp_process_tlp_ack(sk, ack, flag);

	if (tcp_ack_is_dubious(sk, flag)) {
		// A duplicate in the strict sense: no progress, no data or window change, and no D-SACK
		// explaining it.
		if (!(flag & (ACK_SND_UNA_ADVANCED | ACK_NOT_DUP | ACK_DSACKING)))
			// Pure ACKs aggregated by the backlog count as that many duplicates.
			num_dupack = max(1, (int)skb_shinfo(skb)->gso_segs);
		tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
	}

	// After the state machine, which may have armed the reordering or reneging timer and cleared
	// the flag for this one.
	if (flag & ACK_SET_XMIT_TIMER)
		tcp_set_xmit_timer(sk);

	if ((flag & ACK_FORWARD_PROGRESS) || !(flag & ACK_NOT_DUP)) {
		if (!sk->sk_dst_pending_confirm)
			sk->sk_dst_pending_confirm = 1;
	}

	// Both variables turn from the noted counter into the difference for this ACK, the form the
	// rate sample and the window reduction expect.
	delivered = tcp_newly_delivered(sk, delivered, flag);
	lost = tp->lost - lost;
	rs.is_ack_delayed = !!(flag & ACK_MAYBE_DELAYED);
	tcp_rate_sample_make(sk, delivered, lost, is_sack_reneg, &rs);
	// The window is settled first and the retransmissions go out afterwards, so they already keep
	// to the new limit.
	tcp_cong_control(sk, ack, delivered, flag, &rs);
	tcp_xmit_recovery(sk, rexmit);
	return 1;

no_queue:
	tcp_in_ack_event(sk, (u32)flag);
	// Even with an empty queue a D-SACK may prove the last retransmission needless and so undo a
	// reduction.
	if (flag & ACK_DSACKING) {
		tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
		tcp_newly_delivered(sk, delivered, flag);
	}
	tcp_ack_probe(sk);
	if (tp->tlp_high_seq)
		tcp_process_tlp_ack(sk, ack, flag);
	return 1;

old_ack:
	// An old ACK cannot move snd_una, but its SACK blocks may still name segments not known to
	// have arrived.
	if (TCP_SKB_CB(skb)->sacked) {
		flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
		tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
		tcp_newly_delivered(sk, delivered, flag);
		tcp_xmit_recovery(sk, rexmit);
	}
	return 0;
}

/* ---- Receiving data: in-order and out-of-order placement, SACK blocks, FIN and urgent data ---- */

#include <zelvo/random.h>
#include <zelvo/netdevice.h>
#include <zelvo/fcntl.h>
#include <zelvo/net.h>
#include <uapi/rtnetlink.h>

void tcp_drop_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	// A segment merged from several counts as that many drops.
	int segs = skb_shinfo(skb)->gso_segs;

	atomic_add(segs > 1 ? segs : 1, &sk->sk_drops);
	kfree_skb_reason(skb, reason);
}

static struct sk_buff *tcp_rb_skb(struct rb_node *n) { return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr; }
static struct sk_buff *tcp_rb_next(struct sk_buff *skb) { return tcp_rb_skb(rb_next(&skb->rbnode)); }

static bool tcp_rmem_pressure(const struct sock *sk) { return tcp_under_memory_pressure(sk); }

// Decrypted and still-encrypted bytes never share a buffer.
static bool skb_cmp_decrypted(const struct sk_buff *a, const struct sk_buff *b) { return a->decrypted != b->decrypted; }
static void skb_copy_decrypted(struct sk_buff *to, const struct sk_buff *from) { to->decrypted = from->decrypted; }
// Received data keeps no IPsec state once it is queued to a socket.
static void secpath_reset(struct sk_buff *skb)
{
	if (skb_ext_exist(skb, SKB_EXT_SEC_PATH))
		__skb_ext_del(skb, SKB_EXT_SEC_PATH);
}
static bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->next == (const struct sk_buff *)list;
}

static int tcp_space_from_win(const struct sock *sk, int win)
{
	// scaling_ratio is the usable share of a buffer in 1/256. At 128 half of it is data, so a
	// window of 1000 needs 2000 bytes. The 64-bit product keeps the shift from overflowing.
	u64 val = (u64)win << 8;

	return (int)(val / tcp_sk(sk)->scaling_ratio);
}

static void tcp_rcv_nxt_update(struct tcp_sock *tp, u32 seq)
{
	// The byte count is updated from the old rcv_nxt, and the new one is stored whole because
	// others read it without the lock.
	u32 delta = seq - tp->rcv_nxt;

	tp->bytes_received += delta;
	WRITE_ONCE(tp->rcv_nxt, seq);
}

static bool tcp_dsack_allowed(const struct sock *sk)
{
	return tcp_is_sack(tcp_sk(sk)) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_dsack);
}

/* -- ACK scheduling -- */

// A new window ceiling from the receive side: the offered window follows it down.
static void tcp_rcv_clamp_set(struct sock *sk, u32 val)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->window_clamp = val;
	// The offered window only comes down here. If the ceiling rises, tcp_grow_window lets the
	// window follow step by step.
	tp->rcv_ssthresh = min(tp->rcv_ssthresh, val);
}

bool tcp_gro_warned;

// Grants a number of immediate ACKs, as many as half a window has segments: a window of 64000 and
// segments of 1000 give 32, unless the caller's limit is lower. At least 2 are computed before the
// limit, and a larger remaining budget is never reduced.
void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int quickacks = tcp_sk(sk)->rcv_wnd / (2 * icsk->icsk_ack.rcv_mss);

	if (quickacks == 0)
		quickacks = 2;
	quickacks = min(quickacks, max_quickacks);
	if (quickacks > icsk->icsk_ack.quick)
		icsk->icsk_ack.quick = (u8)quickacks;
}

// Leaves the interactive mode, in which ACKs wait for data to ride on, and starts over with the
// shortest delay. It is used when the sender needs quick feedback, after a loss or a congestion
// mark for instance.
void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_incr_quickack(sk, max_quickacks);
	icsk->icsk_ack.pingpong = 0;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
}

// Interactive connections and the quick-ACK budget: ACK every segment while it lasts.
static bool tcp_in_quickack_mode(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct dst_entry *dst = sk->sk_dst_cache;

	// A route can demand quick ACKs for good. Otherwise there must be budget left, and the
	// connection must not be an interactive one.
	return (dst && dst_metric_raw(dst, RTAX_QUICKACK)) || (icsk->icsk_ack.quick && icsk->icsk_ack.pingpong < 1);
}

// Estimates the segment size the peer uses, which decides when two full segments are due an ACK.
// It also learns how much of a buffer is payload, and from that how much window the receive buffer
// is worth.
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int lss = icsk->icsk_ack.last_seg_size;
	unsigned int len;

	icsk->icsk_ack.last_seg_size = 0;
	len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
	if (len >= (unsigned int)icsk->icsk_ack.rcv_mss) {
		if (len != icsk->icsk_ack.rcv_mss) {
			// The payload share of this buffer in 1/256: 1448 bytes in a buffer of 2304 give 160.
			// It is kept between 1 and 255, because other code divides by it and it has to fit a
			// byte.
			u64 val = (u64)skb->len << 8;

			if (skb->truesize)
				val /= skb->truesize;
			u8 old_ratio = tp->scaling_ratio;
			tp->scaling_ratio = val ? (u8)min(val, (u64)255) : 1;
			// The same buffer is now worth a different window, so the ceiling and the measured
			// receive space are brought in line with it.
			if (old_ratio != tp->scaling_ratio) {
				tcp_rcv_clamp_set(sk, (u32)tcp_win_from_space(sk, sk->sk_rcvbuf));
				tp->rcvq_space.space = min(tp->rcvq_space.space, tp->window_clamp);
			}
		}
		// The estimate never exceeds the MSS we announced, as a larger length comes from merging
		// and not from the peer.
		icsk->icsk_ack.rcv_mss = (u16)min(len, (unsigned int)tp->advmss);
		if (unlikely(len > (unsigned int)(icsk->icsk_ack.rcv_mss + MAX_TCP_OPTION_SPACE)) && !tcp_gro_warned) {
			tcp_gro_warned = true;
			rcu_read_lock();
			struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), skb->skb_iif);
			if (!dev || len >= dev->mtu)
				pr_warn("%s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
					dev ? dev->name : "Unknown driver");
			rcu_read_unlock();
		}
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH)
			icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
		// Only shorter segments need the guesswork below.
		return;
	}
	// Short segments: header bytes count, so full-sized ones of a smaller MSS are recognised.
	len += skb->data - skb_transport_header(skb);
	if (len >= TCP_MSS_DEFAULT + 20 ||
	    (len >= TCP_MIN_MSS + 20 &&
	     !(tcp_hdr_flags(tcp_hdr(skb)) & (TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH)))) {
		// The header is taken off again. The test above was on the size with headers, and this is
		// the payload with the usual options deducted.
		len -= tp->tcp_header_len;
		icsk->icsk_ack.last_seg_size = (u16)len;
		// Two short segments of equal length in a row are taken as the peer's real, smaller MSS.
		// One alone may just be the end of a message. last_seg_size was cleared at the start, so a
		// larger segment in between breaks the row.
		if (len == lss) {
			icsk->icsk_ack.rcv_mss = (u16)len;
			return;
		}
	}
	// The second short segment in a row gets its own mark, which lets the delayed-ACK code tell it
	// from the first.
	if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
		icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
	icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

// A first guess until real segments are measured. It is kept low on purpose: an estimate that is
// too high would make the receiver wait for full segments that never come. The window limits it to
// half, so two segments fit.
void tcp_initialize_rcv_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int hint = min_t(unsigned int, tp->advmss, tp->mss_cache);

	hint = min(hint, tp->rcv_wnd / 2);
	hint = min(hint, (unsigned int)TCP_MSS_DEFAULT);
	hint = max(hint, (unsigned int)TCP_MIN_MSS);
	inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}

// Keeps the receiver's RTT estimate at eightfold scale. Samples from timestamps are averaged with
// a weight of 1/8. Those derived from the window (win_dep) are upper bounds, since the sender may
// have paused, so such a sample counts only when it is lower than the estimate.
static void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep)
{
	u32 new_sample = tp->rcv_rtt_est.rtt_us;
	long m = sample;

	if (new_sample != 0) {
		if (!win_dep) {
			m -= (new_sample >> 3);
			new_sample += (u32)m;
		} else {
			m <<= 3;
			if ((u32)m < new_sample)
				new_sample = (u32)m;
		}
	} else {
		new_sample = (u32)(m << 3);
	}
	tp->rcv_rtt_est.rtt_us = new_sample;
}

// Measures an RTT without timestamps: the time until a full window, counted from the last mark,
// has arrived. The sender can pass that mark only after it has seen our ACK, so at least one round
// trip lies between.
static void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
	u32 delta_us;

	if (tp->rcv_rtt_est.time == 0)
		goto new_measure;
	if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
		return;
	delta_us = tcp_stamp_us_delta(tp->tcp_mstamp, tp->rcv_rtt_est.time);
	if (!delta_us)
		delta_us = 1;
	tcp_rcv_rtt_update(tp, delta_us, 1);
new_measure:
	// The next measurement begins at once, with the right edge of the current window as its mark.
	tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt_est.time = tp->tcp_mstamp;
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// Several segments echo the same timestamp, and only the first of them gives a true round
	// trip; the later ones would include the time the sender spent sending.
	if (tp->rx_opt.rcv_tsecr == tp->rcv_rtt_last_tsecr)
		return;
	tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
	// A short segment may have been held back by the sender, so only full-sized ones are measured.
	if (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss) {
		u32 delta = tcp_clock_ms(tp) - tp->rx_opt.rcv_tsecr - tp->tsoffset;

		if (!tp->rx_opt.rcv_tsecr)
			return;
		// Keeps the conversion to microseconds inside 32 bits and discards echoes that cannot be
		// right.
		if (likely(delta < INT_MAX / 1000)) {
			if (!delta)
				delta = 1;
			tcp_rcv_rtt_update(tp, delta * 1000, 0);
		}
	}
}

// Reads the ECN bits of a received packet: 0 is not capable, 3 is a congestion mark, and the two
// in between are capable and unmarked. A mark is echoed in our ACKs through TCP_ECN_DEMAND_CWR
// until the peer answers with CWR, so a lost ACK does not lose the signal.
void tcp_ecn_check_ce(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	bool wants_ecn = ca->flags & TCP_CONG_NEEDS_ECN;

	switch (TCP_SKB_CB(skb)->ip_dsfield & 3) {
	case 0:
		// A peer that stops marking may have lost its ECN path: ACK quickly to find out.
		if (tp->ecn_flags & TCP_ECN_SEEN)
			tcp_enter_quickack_mode(sk, 2);
		break;
	case 3:
		if (wants_ecn)
			tcp_ca_event(sk, TCP_CA_EVENT_ECN_IS_CE);
		// The first mark of a series is reported without delay; while it is being echoed further
		// marks need no hurry.
		if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
			tcp_enter_quickack_mode(sk, 2);
			tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
		}
		tp->ecn_flags |= TCP_ECN_SEEN;
		break;
	default:
		if (wants_ecn)
			tcp_ca_event(sk, TCP_CA_EVENT_ECN_NO_CE);
		tp->ecn_flags |= TCP_ECN_SEEN;
		break;
	}
}

// Raises the offered window towards its ceiling, but only as fast as the data received justifies
// the memory. Buffers with little payload let it grow less, or not at all, because a window of
// such segments would need far more memory than it promises.
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb, bool adjust)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int room = min((int)tp->window_clamp, tcp_space(sk)) - (int)tp->rcv_ssthresh;

	if (room <= 0)
		return;
	// Memory is scarce for everyone: the window goes down to four segments, or to what was
	// reserved for this socket if that is more.
	if (tcp_rmem_pressure(sk)) {
		tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4u * tp->advmss);
		int free = (int)sk->sk_reserved_mem - sk->sk_wmem_queued - sk_rmem_alloc_get(sk);
		if (free > 0)
			tp->rcv_ssthresh = max(tp->rcv_ssthresh, (u32)tcp_win_from_space(sk, free));
		return;
	}
	int truesize = (int)skb->truesize;
	// Data that sits wholly in pages may be taken over by its neighbour later, so the head's cost
	// is left out, provided the rest still covers the data.
	if (adjust && !skb_headlen(skb)) {
		int t = truesize - (int)(skb_end_offset(skb) + 448);
		if (t >= (int)skb->len)
			truesize = t;
	}
	int incr;
	// The payload makes good use of its buffer, so the window may grow by two segments.
	if (tcp_win_from_space(sk, truesize) <= (int)skb->len) {
		incr = 2 * tp->advmss;
	} else {
		int t = tcp_win_from_space(sk, truesize) >> 1;
		int w = tcp_win_from_space(sk, READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2])) >> 1;

		incr = 0;
		// For poorer buffers the decision depends on how open the window is: each halving
		// tolerates twice the overhead but asks for a window half as large. When the window is
		// already beyond what this overhead allows, incr stays 0.
		while ((int)tp->rcv_ssthresh <= w) {
			if (t <= (int)skb->len) {
				incr = 2 * inet_csk(sk)->icsk_ack.rcv_mss;
				break;
			}
			t >>= 1;
			w >>= 1;
		}
	}
	if (incr) {
		incr = max(incr, 2 * (int)skb->len);
		tp->rcv_ssthresh += (u32)min(room, incr);
		// At least one quick ACK, so the sender learns of the larger window.
		inet_csk(sk)->icsk_ack.quick |= 1;
	}
}

// The bookkeeping for each data segment accepted in order: the peer's segment size, the RTT, the
// delay for the next ACK, ECN and the window. It only marks an ACK as due; sending is decided
// later by the ACK check.
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = tcp_jiffies32();

	icsk->icsk_ack.pending |= ICSK_ACK_SCHED;
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tp);
	if (!icsk->icsk_ack.ato) {
		// The first data: start with quick ACKs so slow start can open.
		tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
	} else {
		u32 m = now - icsk->icsk_ack.lrcvtime;

		// ato follows the time between segments, so a delayed ACK waits about as long as the next
		// segment needs. A short gap pulls it towards the minimum; a longer one takes half the old
		// value plus the gap: 100 and a gap of 60 give 110.
		if (m <= TCP_ATO_MIN / 2) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < icsk->icsk_ack.ato) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + m;
			if (icsk->icsk_ack.ato > icsk->icsk_rto)
				icsk->icsk_ack.ato = icsk->icsk_rto;
		} else if (m > icsk->icsk_rto) {
			// The sender restarted after idling: help its window grow.
			tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
		}
	}
	// Updated after the gap was computed from the old value.
	icsk->icsk_ack.lrcvtime = now;
	if (tp->ecn_flags & TCP_ECN_OK)
		tcp_ecn_check_ce(sk, skb);
	// Tiny segments say nothing about how well buffers are used, so the window does not grow on
	// them.
	if (skb->len >= 128)
		tcp_grow_window(sk, skb, true);
}

// Sends the ACK that compression was holding back. It is called before the SACK blocks change
// their order, as the peer would otherwise never see the old state.
void tcp_sack_compress_send_ack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->compressed_ack)
		return;
	// A result of 1 means that the timer was still waiting. Its handler will not run, so the
	// reference taken when it was started is dropped here.
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	// The ACK sent now is not one that was saved.
	tcp_ext_add(sk, ext_mib::TCPAckCompressed, tp->compressed_ack - 1u);
	tp->compressed_ack = 0;
	tcp_send_ack(sk);
}

// Decides between an ACK now, a delayed one, and a compressed one while data is out of order. An
// immediate one is due when more than one full segment is unacknowledged and the window can be
// announced or the reader wants more, or when quick ACKs are in force.
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned long rtt, delay;

	if (((tp->rcv_nxt - tp->rcv_wup) > icsk->icsk_ack.rcv_mss &&
	     ((int)(tp->rcv_nxt - tp->copied_seq) < sk->sk_rcvlowat || tcp_compute_window(sk) >= tp->rcv_wnd)) ||
	    tcp_in_quickack_mode(sk) || (icsk->icsk_ack.pending & TCP_ACK_NOW)) {
send_now:
		tcp_send_ack(sk);
		return;
	}
	// Nothing is missing, so an ACK can wait for data or for the next segment.
	if (!ofo_possible || RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
		tcp_schedule_delayed_ack(sk);
		return;
	}
	// Out-of-order data: each ACK only repeats SACK blocks, so bursts are compressed.
	if (!tcp_is_sack(tp) || tp->compressed_ack >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_comp_sack_nr))
		goto send_now;
	// rcv_nxt moved since the last duplicates, so this is a new hole and the count begins again.
	if (tp->compressed_ack_rcv_nxt != tp->rcv_nxt) {
		tp->compressed_ack_rcv_nxt = tp->rcv_nxt;
		tp->dup_ack_counter = 0;
	}
	// The first three duplicates go out uncompressed, because a sender without better information
	// starts fast retransmit on the third.
	if (tp->dup_ack_counter < 3) {
		tp->dup_ack_counter++;
		goto send_now;
	}
	tp->compressed_ack++;
	// The running timer will send one ACK for all that is held back until then.
	if (hrtimer_is_queued(&tp->compressed_ack_timer))
		return;
	rtt = tp->rcv_rtt_est.rtt_us;
	// The lower of the two estimates is used. Both are eightfold, which the next step takes into
	// account.
	if (tp->srtt_us && tp->srtt_us < rtt)
		rtt = tp->srtt_us;
	// The delay is a twentieth of the RTT at most: 40 ms are stored as 320000, times 125 and
	// divided by 20 gives 2000000 ns, or 2 ms. The sysctl caps it.
	delay = min_t(unsigned long, (unsigned long)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_comp_sack_delay_ns),
		      rtt * (NSEC_PER_USEC >> 3) / 20);
	// The timer's handler works on the socket, so it holds a reference until it has run or is
	// cancelled.
	sock_hold(sk);
	hrtimer_start_range_ns(&tp->compressed_ack_timer, ns_to_ktime(delay),
			       (u64)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_comp_sack_slack_ns), HRTIMER_MODE_REL_SOFT);
}

void tcp_ack_snd_check(struct sock *sk)
{
	if (!(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED))
		return;
	__tcp_ack_snd_check(sk, 1);
}

// Sizes the receive buffer by how fast the application reads. Once per round trip the bytes copied
// are compared with the last maximum; if there were more, the buffer is enlarged, so the sender's
// growing window is not held up by ours.
void tcp_rcv_space_adjust(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 copied;
	u64 time;

	tcp_mstamp_refresh(tp);
	// Without an RTT estimate there is no measuring interval, and before one RTT has passed the
	// count would be too low.
	time = tp->tcp_mstamp - tp->rcvq_space.time;
	if (tp->rcv_rtt_est.rtt_us == 0 || time < (tp->rcv_rtt_est.rtt_us >> 3))
		return;
	copied = tp->copied_seq - tp->rcvq_space.seq;
	if (copied > tp->rcvq_space.space) {
		if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_moderate_rcvbuf) &&
		    !(sk->sk_userlocks & SK_USERLOCK_RCVBUF) && tp->rcvq_space.space) {
			// Room for twice the amount read, as the sender may double its window per round trip,
			// and a little extra. The growth rate is added on top: with 20000 copied after 10000
			// and an MSS of 1000, rcvwin is 56000, grow is 56000 as well, and the result is
			// 168000.
			u64 rcvwin = 2ull * copied + 16ull * tp->advmss;
			u64 grow = rcvwin * (copied - tp->rcvq_space.space) / tp->rcvq_space.space;
			rcvwin += grow << 1;
			// The window is limited before the conversion: it is multiplied by 256 there and
			// divided by a ratio that may be as low as 1, and the result has to fit an int.
			int rcvbuf = (int)min_t(u64, (u64)tcp_space_from_win(sk, (int)min_t(u64, rcvwin, INT_MAX >> 8)),
						(u64)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]));
			// The buffer only grows. The window ceiling rises with it, or the new memory would
			// never be offered.
			if (rcvbuf > sk->sk_rcvbuf) {
				WRITE_ONCE(sk->sk_rcvbuf, rcvbuf);
				tp->window_clamp = (u32)tcp_win_from_space(sk, rcvbuf);
			}
		}
		// The maximum is kept even when the buffer may not be changed, so growth is measured
		// against it the next time.
		tp->rcvq_space.space = copied;
	}
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = tp->tcp_mstamp;
}

/* -- Receiver SACK blocks and D-SACK -- */

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
	// Notes one duplicate range for the next ACK to report. There is a single slot, so a new range
	// replaces the old one; tcp_dsack_extend is used where several duplicates come from the same
	// segment.
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_dsack_allowed(sk))
		return;
	tcp_ext_inc(sk, before(seq, tp->rcv_nxt) ? ext_mib::TCPDSACKOldSent : ext_mib::TCPDSACKOfoSent);
	tp->rx_opt.dsack = 1;
	tp->duplicate_sack[0].start_seq = seq;
	tp->duplicate_sack[0].end_seq = end_seq;
}

// Touching or overlapping ranges widen sp to their union.
static bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq)
{
	// Touching is enough: 1000-2000 and 2000-3000 become 1000-3000. Ranges with a gap are left
	// alone and false is returned.
	if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(end_seq, sp->end_seq))
			sp->end_seq = end_seq;
		return true;
	}
	return false;
}

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// The first duplicate opens the report and further ones widen it. One that does not touch the
	// reported range is not reported.
	if (!tp->rx_opt.dsack)
		tcp_dsack_set(sk, seq, end_seq);
	else
		tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

void tcp_rcv_spurious_retrans(struct sock *sk, const struct sk_buff *skb)
{
	// A duplicate of data we D-SACKed before: the path may be stuck, try another.
	if (TCP_SKB_CB(skb)->seq == tcp_sk(sk)->duplicate_sack[0].start_seq && sk->sk_txhash &&
	    READ_ONCE(sk->sk_txrehash) == 1) {
		u32 h = get_random_u16();

		// 0 stands for "no hash", as the test above shows, so it must not come out of the random
		// number.
		sk->sk_txhash = h ? h : 1;
		tcp_ext_inc(sk, ext_mib::TcpDuplicateDataRehash);
	}
}

// Answers a segment that cannot be used. Data below rcv_nxt means that the peer resent what we
// have, probably because our ACK was lost, so the ACKs are sped up and the duplicate is reported
// to it.
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		tcp_ext_inc(sk, ext_mib::DelayedACKLost);
		tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
		if (tcp_dsack_allowed(sk)) {
			u32 end_seq = TCP_SKB_CB(skb)->end_seq;

			tcp_rcv_spurious_retrans(sk, skb);
			// Only the part below rcv_nxt is a duplicate. What lies beyond is new, and the peer
			// must not believe that it arrived twice.
			if (after(end_seq, tp->rcv_nxt))
				end_seq = tp->rcv_nxt;
			tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
		}
	}
	tcp_send_ack(sk);
}

// Block 0 absorbed what it could: the others it now covers go, the rest move up.
static void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int this_sack = 1;

	while (this_sack < tp->rx_opt.num_sacks) {
		struct tcp_sack_block *swalk = &tp->selective_acks[this_sack];

		if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
			// The block is part of block 0 now. The rest close the gap, and the same index is
			// examined again because a new block has moved into it.
			for (int i = this_sack; i + 1 < tp->rx_opt.num_sacks; i++)
				tp->selective_acks[i] = tp->selective_acks[i + 1];
			tp->rx_opt.num_sacks--;
			continue;
		}
		this_sack++;
	}
}

// Adds an out-of-order range to the blocks reported to the peer. The block that changed last is to
// stand first, so it is widened and moved to the front, or a new one is inserted there. A loss of
// ACKs then hides less, since each block is repeated in several of them.
void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int cur_sacks = tp->rx_opt.num_sacks;

	if (!cur_sacks)
		goto new_sack;
	for (int this_sack = 0; this_sack < cur_sacks; this_sack++) {
		if (tcp_sack_extend(&sp[this_sack], seq, end_seq)) {
			// The held ACK described the old order: send it before reordering.
			if (this_sack >= 2)
				tcp_sack_compress_send_ack(sk);
			struct tcp_sack_block b = sp[this_sack];
			// The blocks in front move back by one, which keeps the order of their age.
			for (int i = this_sack; i > 0; i--)
				sp[i] = sp[i - 1];
			sp[0] = b;
			if (cur_sacks > 1)
				tcp_sack_maybe_coalesce(tp);
			return;
		}
	}
	if (cur_sacks >= 2)
		tcp_sack_compress_send_ack(sk);
	// All places are taken, so the last block, the one unchanged for longest, is dropped. Its data
	// stays queued; it is only no longer reported.
	if (cur_sacks >= TCP_MAX_SACKS) {
		cur_sacks--;
		tp->rx_opt.num_sacks--;
	}
	for (int i = cur_sacks; i > 0; i--)
		sp[i] = sp[i - 1];
new_sack:
	sp->start_seq = seq;
	sp->end_seq = end_seq;
	tp->rx_opt.num_sacks++;
}

// Removes the blocks that rcv_nxt has passed, after a hole was filled. The peer learns of that
// data from the cumulative ACK.
void tcp_sack_remove(struct tcp_sock *tp)
{
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int num_sacks = tp->rx_opt.num_sacks;
	int this_sack = 0;

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
		tp->rx_opt.num_sacks = 0;
		return;
	}
	while (this_sack < num_sacks) {
		// rcv_nxt at or beyond a block's start must also have passed its end, since the queued
		// data behind it was taken along. Anything else is reported as an inconsistency.
		if (!before(tp->rcv_nxt, sp[this_sack].start_seq)) {
			WARN_ON(before(tp->rcv_nxt, sp[this_sack].end_seq));
			for (int i = this_sack + 1; i < num_sacks; i++)
				sp[i - 1] = sp[i];
			num_sacks--;
			continue;
		}
		this_sack++;
	}
	tp->rx_opt.num_sacks = (u8)num_sacks;
}

/* -- Queueing -- */

bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
	int delta;

	*fragstolen = false;
	// Only data that follows without a gap or an overlap may join, because the merged buffer is
	// described by one start and one end.
	if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
		return false;
	if (skb_cmp_decrypted(from, to))
		return false;
	// Data of different MPTCP mappings stays apart.
	if (!mptcp_skb_can_collapse(to, from))
		return false;
	if (!skb_try_coalesce(to, from, fragstolen, &delta))
		return false;
	// The memory moved along with the data, so the socket is charged for the growth. It has to
	// match what is released when the buffer is freed.
	atomic_add(delta, &sk->sk_backlog.rmem_alloc);
	sk_mem_charge(sk, delta);
	tcp_ext_inc(sk, ext_mib::TCPRcvCoalesce);
	TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
	TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
	// The flags are combined, so a FIN in the appended part is not lost.
	TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
	if (TCP_SKB_CB(from)->has_rxtstamp) {
		TCP_SKB_CB(to)->has_rxtstamp = true;
		to->tstamp = from->tstamp;
		skb_shinfo(to)->hwtstamps = skb_shinfo(from)->hwtstamps;
	}
	return true;
}

// Out-of-order coalescing also sums the segment counts, as GRO would have.
static bool tcp_ooo_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
	int gso_segs = skb_shinfo(to)->gso_segs;
	bool res = tcp_try_coalesce(sk, to, from, fragstolen);

	if (res) {
		// A count of 0 stands for a single segment. The sum is cut at 65535, the largest value the
		// field holds.
		u32 sum = (u32)max((int)gso_segs, 1) + (u32)max((int)skb_shinfo(from)->gso_segs, 1);

		skb_shinfo(to)->gso_segs = (u16)min(sum, 65535u);
	}
	return res;
}

// Puts an in-order segment into the receive queue and advances rcv_nxt. 1 means that its data was
// merged into the last buffer: the caller still owns skb and must free it with kfree_skb_partial.
// With 0 the queue owns it.
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, bool *fragstolen)
{
	struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
	int eaten = (tail && tcp_try_coalesce(sk, tail, skb, fragstolen)) ? 1 : 0;

	tcp_rcv_nxt_update(tcp_sk(sk), TCP_SKB_CB(skb)->end_seq);
	if (!eaten) {
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		skb_set_owner_r(skb, sk);
	}
	return eaten;
}

// Wakes the reader when it is worth it. Apart from reaching the low-water mark, a nearly full
// buffer or window also counts: the sender could then send no more, and a reader waiting for the
// mark would wait for ever.
void tcp_data_ready(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int avail = (int)(tp->rcv_nxt - tp->copied_seq);

	if (avail <= 0 && !sock_flag(sk, SK_FLAG_DONE))
		return;
	if (sock_flag(sk, SK_FLAG_DONE) || avail >= sk->sk_rcvlowat || tcp_rmem_pressure(sk) ||
	    sk_rmem_alloc_get(sk) > sk->sk_rcvbuf - (sk->sk_rcvbuf >> 3) ||
	    tcp_receive_window(tp) <= inet_csk(sk)->icsk_ack.rcv_mss)
		sk->sk_data_ready(sk);
}

// Handles the peer's FIN: the receiving side is shut down, the state moves on, and the application
// is told. It is called when the FIN is next in sequence, so everything before it has been queued.
void tcp_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
	WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | SK_RCV_SHUTDOWN);
	sock_set_flag(sk, SK_FLAG_DONE);
	switch (sk->skc_state) {
	case SK_ST_SYN_RECV:
	case SK_ST_ESTABLISHED:
		tcp_set_state(sk, SK_ST_CLOSE_WAIT);
		// The peer is done sending: our answers go out with the replies.
		inet_csk(sk)->icsk_ack.pingpong = 1;
		break;
	// A repeated FIN changes nothing more. It is acknowledged again because an ACK was marked as
	// due above.
	case SK_ST_CLOSE_WAIT:
	case SK_ST_CLOSING:
	case SK_ST_LAST_ACK:
		break;
	// Both ends closed at the same time: our own FIN is still unacknowledged, so the state waits
	// for that in CLOSING.
	case SK_ST_FIN_WAIT1:
		tcp_send_ack(sk);
		tcp_set_state(sk, SK_ST_CLOSING);
		break;
	// Our FIN was acknowledged already and now the peer's has come. What remains is the waiting
	// time in TIME_WAIT.
	case SK_ST_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_time_wait(sk, SK_ST_TIME_WAIT, 0);
		break;
	default:
		pr_err("%s: Impossible, sk->sk_state=%d\n", __func__, sk->skc_state);
		break;
	}
	// Data beyond the FIN can never be delivered.
	skb_rbtree_purge(&tp->out_of_order_queue);
	// The blocks described data that was just thrown away.
	if (tcp_is_sack(tp))
		tcp_sack_reset(&tp->rx_opt);
	if (!sock_flag(sk, SK_FLAG_DEAD)) {
		sk->sk_state_change(sk);
		if (sk->sk_shutdown == (SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN) || sk->skc_state == SK_ST_CLOSE)
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
		else
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	}
}

// Moves the out-of-order segments that have become contiguous to the receive queue. rcv_nxt
// advances with each of them, which may make the next one fit. The walk ends at the first
// remaining hole.
void tcp_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;
	bool fin, fragstolen, eaten;
	struct sk_buff *skb, *tail;
	struct rb_node *p = rb_first(&tp->out_of_order_queue);

	while (p) {
		skb = tcp_rb_skb(p);
		if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		// The segment overlaps what arrived in order, and the overlap is reported as a duplicate,
		// up to the segment's own end at most.
		if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
			u32 dsack = dsack_high;

			if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
				dsack = TCP_SKB_CB(skb)->end_seq;
			tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
		}
		// The successor is looked up before the node is taken out of the tree.
		p = rb_next(p);
		rb_erase(&skb->rbnode, &tp->out_of_order_queue);
		// Nothing in it is new, so it is dropped without touching rcv_nxt.
		if (unlikely(!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt))) {
			tcp_drop_reason(sk, skb, DROP_REASON_TCP_OFO_DROP);
			continue;
		}
		tail = skb_peek_tail(&sk->sk_receive_queue);
		eaten = tail && tcp_try_coalesce(sk, tail, skb, &fragstolen);
		tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->end_seq);
		// Read before the buffer may be freed below.
		fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
		if (!eaten)
			__skb_queue_tail(&sk->sk_receive_queue, skb);
		else
			kfree_skb_partial(skb, fragstolen);
		if (unlikely(fin)) {
			tcp_fin(sk);
			// The FIN emptied the tree: p is gone with it.
			break;
		}
	}
}

/* -- Receive memory: collapse and prune -- */

static struct sk_buff *tcp_skb_next_in(struct sk_buff *skb, struct sk_buff_head *list)
{
	if (list)
		return !skb_queue_is_last(list, skb) ? skb->next : nullptr;
	return tcp_rb_next(skb);
}

// Frees one used-up buffer and returns the one behind it. The successor has to be found while skb
// is still linked. list is null for the out-of-order tree, which selects the other way to unlink.
static struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb, struct sk_buff_head *list,
					struct rb_root *root)
{
	struct sk_buff *next = tcp_skb_next_in(skb, list);

	if (list)
		__skb_unlink(skb, list);
	else
		rb_erase(&skb->rbnode, root);
	__kfree_skb(skb);
	tcp_ext_inc(sk, ext_mib::TCPRcvCollapsed);
	return next;
}

// Copies the data of [start, end) into compact fresh buffers; head..tail are the ones covering it.
static void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct rb_root *root, struct sk_buff *head,
			 struct sk_buff *tail, u32 start, u32 end)
{
	struct sk_buff *skb = head, *n;
	struct sk_buff_head tmp;
	bool end_of_skbs;

restart:
	for (end_of_skbs = true; skb && skb != tail; skb = n) {
		n = tcp_skb_next_in(skb, list);
		// The data of this buffer lies wholly before start and has been read or copied, so it can
		// go.
		if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
			skb = tcp_collapse_one(sk, skb, list, root);
			if (!skb)
				break;
			goto restart;
		}
		// Found a buffer worth copying: its memory is worth more window than it has data, or its
		// front is already consumed. SYN and FIN take a sequence number without a byte and cannot
		// be copied by offset.
		if (!(TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
		    (tcp_win_from_space(sk, (int)skb->truesize) > (int)skb->len ||
		     before(TCP_SKB_CB(skb)->seq, start))) {
			end_of_skbs = false;
			break;
		}
		// There is a hole behind this buffer. Copying may still bring the neighbours closer to the
		// limits of one buffer, so the work starts here.
		if (n && n != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(n)->seq) {
			end_of_skbs = false;
			break;
		}
		start = TCP_SKB_CB(skb)->end_seq;
	}
	// Every buffer is well filled, or the first candidate may not be copied. The memory is left as
	// it is.
	if (end_of_skbs || !skb || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
		return;

	__skb_queue_head_init(&tmp);
	while (before(start, end)) {
		int copy = (int)min(end - start, (u32)TCP_COLLAPSE_PIECE);
		struct sk_buff *nskb = alloc_skb((unsigned int)copy, GFP_ATOMIC);

		if (!nskb)
			break;
		// The new buffer inherits the control block, so flags and marks stay valid, and then gets
		// an empty range at start that grows with each copy.
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		skb_copy_decrypted(nskb, skb);
		skb_ext_copy(nskb, skb);
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		// In the list the new buffer can go right in front of the old one. The tree is sorted by
		// sequence and still holds the old one with the same range, so its replacements wait in
		// tmp until the end.
		if (list)
			__skb_queue_before(list, skb, nskb);
		else
			__skb_queue_tail(&tmp, nskb);
		skb_set_owner_r(nskb, sk);
		while (copy > 0) {
			int offset = (int)(start - TCP_SKB_CB(skb)->seq);
			int size = (int)(TCP_SKB_CB(skb)->end_seq - start);

			// start is never in front of the buffer, as the ranges were contiguous. A negative
			// offset would mean corrupt queues.
			BUG_ON(offset < 0);
			if (size > 0) {
				size = min(copy, size);
				if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned int)size), size))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			// The source is used up and is freed at once, so memory is returned during the copying
			// and not only after it.
			if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
				skb = tcp_collapse_one(sk, skb, list, root);
				// The range ends here, or the next buffer must not be mixed with this one. What
				// was copied so far is complete and stays.
				if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) ||
				    skb_cmp_decrypted(skb, nskb) || !mptcp_skb_can_collapse(nskb, skb))
					goto end;
			}
		}
	}
end:
	while ((n = __skb_dequeue(&tmp)) != nullptr)
		tcp_rbtree_insert(root, n);
}

// Goes through the out-of-order tree range by range and compacts each run of touching or
// overlapping segments. Holes separate the runs, since copied data must be contiguous.
void tcp_collapse_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 range_truesize, sum_tiny = 0;
	struct sk_buff *skb, *head;
	u32 start, end;

	skb = tcp_rb_skb(rb_first(&tp->out_of_order_queue));
new_range:
	if (!skb) {
		// The highest buffer may have been replaced by a copy, and the pointer is used as a
		// shortcut when segments are queued.
		tp->ooo_last_skb = tcp_rb_skb(rb_last(&tp->out_of_order_queue));
		return;
	}
	start = TCP_SKB_CB(skb)->seq;
	end = TCP_SKB_CB(skb)->end_seq;
	range_truesize = skb->truesize;
	for (head = skb;;) {
		skb = tcp_rb_next(skb);
		// The next segment does not touch the run collected so far, so the run is complete. skb is
		// the first buffer after it and serves as the end mark for the copying.
		if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
			// One small buffer gains nothing; give up once such ones hold much memory.
			if (range_truesize != head->truesize || end - start >= TCP_COLLAPSE_PIECE) {
				tcp_collapse(sk, nullptr, &tp->out_of_order_queue, head, skb, start, end);
			} else {
				sum_tiny += range_truesize;
				if (sum_tiny > (u32)(sk->sk_rcvbuf >> 3))
					return;
			}
			goto new_range;
		}
		// The run grows, in memory and in range.
		range_truesize += skb->truesize;
		if (before(TCP_SKB_CB(skb)->seq, start))
			start = TCP_SKB_CB(skb)->seq;
		if (after(TCP_SKB_CB(skb)->end_seq, end))
			end = TCP_SKB_CB(skb)->end_seq;
	}
}

// Throws away out-of-order data to make room, from the highest sequence downwards, because the
// segments nearest to rcv_nxt are the most useful. True means that something was freed and that a
// new attempt to charge memory makes sense.
bool tcp_prune_ofo_queue(struct sock *sk, const struct sk_buff *in_skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct rb_node *node, *prev;
	bool pruned = false;
	int goal;

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
		return false;
	// Memory is looked at after every eighth of the buffer that was freed, so neither is it
	// checked for each segment nor is much more dropped than needed.
	goal = sk->sk_rcvbuf >> 3;
	node = &tp->ooo_last_skb->rbnode;
	do {
		struct sk_buff *skb = tcp_rb_skb(node);

		// The incoming segment would be the last: it is the one to go.
		if (after(TCP_SKB_CB(in_skb)->seq, TCP_SKB_CB(skb)->seq))
			break;
		pruned = true;
		prev = rb_prev(node);
		rb_erase(node, &tp->out_of_order_queue);
		goal -= (int)skb->truesize;
		tcp_drop_reason(sk, skb, DROP_REASON_TCP_OFO_QUEUE_PRUNE);
		// Kept current in every round, because the loop may stop after any of them.
		tp->ooo_last_skb = tcp_rb_skb(prev);
		if (!prev || goal <= 0) {
			if (sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf && !tcp_rmem_pressure(sk))
				break;
			goal = sk->sk_rcvbuf >> 3;
		}
		node = prev;
	} while (node);
	if (pruned) {
		// Data that was reported as SACKed is gone. The blocks are cleared so that the peer is not
		// told any longer that we hold it.
		tcp_ext_inc(sk, ext_mib::OfoPruned);
		if (tcp_is_sack(tp))
			tcp_sack_reset(&tp->rx_opt);
	}
	return pruned;
}

static void tcp_clamp_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	int rmem2 = READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]);

	// The receive buffer is over its limit. It may grow to what is in use if the system has memory
	// to spare; if it is still too small afterwards, the window goes down to two segments to slow
	// the sender.
	inet_csk(sk)->icsk_ack.quick = 0;
	if (sk->sk_rcvbuf < rmem2 && !(sk->sk_userlocks & SK_USERLOCK_RCVBUF) && !tcp_rmem_pressure(sk) &&
	    sk_memory_allocated(sk) < sk->skc_prot->sysctl_mem[0])
		WRITE_ONCE(sk->sk_rcvbuf, min(sk_rmem_alloc_get(sk), rmem2));
	if (sk_rmem_alloc_get(sk) > sk->sk_rcvbuf)
		tp->rcv_ssthresh = min(tp->window_clamp, 2U * tp->advmss);
}

// Brings the receive memory back under its limit, with the cheapest loss first: adjust the window,
// then compact both queues, which loses nothing, and only then drop out-of-order data. 0 means
// that there is room again and -1 that the new segment has to be dropped.
int tcp_prune_queue(struct sock *sk, const struct sk_buff *in_skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_ext_inc(sk, ext_mib::PruneCalled);
	if (sk_rmem_alloc_get(sk) >= sk->sk_rcvbuf) {
		tcp_clamp_window(sk);
	} else if (tcp_rmem_pressure(sk)) {
		tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);
		int free = (int)sk->sk_reserved_mem - sk->sk_wmem_queued - sk_rmem_alloc_get(sk);
		if (free > 0)
			tp->rcv_ssthresh = max(tp->rcv_ssthresh, (u32)tcp_win_from_space(sk, free));
	}
	if (sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf)
		return 0;
	tcp_collapse_ofo_queue(sk);
	// Bytes before copied_seq have been read, so the copy begins there and leaves them out.
	if (!skb_queue_empty(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, nullptr, skb_peek(&sk->sk_receive_queue), nullptr,
			     tp->copied_seq, tp->rcv_nxt);
	if (sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf)
		return 0;
	tcp_prune_ofo_queue(sk, in_skb);
	if (sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf)
		return 0;
	tcp_ext_inc(sk, ext_mib::RcvPruned);
	// The prediction is switched off, so the next segments take the slow path with its full checks
	// while memory is this short.
	tp->pred_flags = 0;
	return -1;
}

static bool tcp_can_charge(struct sock *sk, const struct sk_buff *skb, unsigned int size)
{
	return sk_rmem_schedule(sk, const_cast<struct sk_buff *>(skb), (int)size);
}

// Reserves receive memory for a segment, pruning the queues if necessary. A first pruning brings
// the socket under its own limit; the system-wide budget may still refuse, and then out-of-order
// data is given up piece by piece until it agrees or none is left.
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
	if (sk_rmem_alloc_get(sk) > sk->sk_rcvbuf || !tcp_can_charge(sk, skb, size)) {
		if (tcp_prune_queue(sk, skb) < 0)
			return -1;
		while (!tcp_can_charge(sk, skb, size)) {
			if (!tcp_prune_ofo_queue(sk, skb))
				return -1;
		}
	}
	return 0;
}

static void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct rb_node **p, *parent;
	struct sk_buff *skb1;
	u32 seq, end_seq;
	bool fragstolen;

	// The congestion mark is valid whatever becomes of the segment, so it is read before memory is
	// asked for.
	if (tp->ecn_flags & TCP_ECN_OK)
		tcp_ecn_check_ce(sk, skb);
	if (unlikely(tcp_try_rmem_schedule(sk, skb, skb->truesize))) {
		tcp_ext_inc(sk, ext_mib::TCPOFODrop);
		// A reader may free memory by emptying the receive queue.
		sk->sk_data_ready(sk);
		tcp_drop_reason(sk, skb, DROP_REASON_PROTO_MEM);
		return;
	}
	tcp_measure_rcv_mss(sk, skb);
	// While there is a hole the fast path must not be taken, as it knows nothing of the tree or of
	// SACK blocks.
	tp->pred_flags = 0;
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
	tp->rcv_ooopack += (u32)max((int)skb_shinfo(skb)->gso_segs, 1);
	tcp_ext_inc(sk, ext_mib::TCPOFOQueue);
	seq = TCP_SKB_CB(skb)->seq;
	end_seq = TCP_SKB_CB(skb)->end_seq;

	p = &tp->out_of_order_queue.node;
	// The first segment beyond a hole: the tree has no neighbours to compare with, and it becomes
	// the only SACK block.
	if (RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
		if (tcp_is_sack(tp)) {
			tp->rx_opt.num_sacks = 1;
			tp->selective_acks[0].start_seq = seq;
			tp->selective_acks[0].end_seq = end_seq;
		}
		rb_link_node(&skb->rbnode, nullptr, p);
		rb_insert_color(&skb->rbnode, &tp->out_of_order_queue);
		tp->ooo_last_skb = skb;
		goto end;
	}
	// Most often the segment continues the highest one.
	if (tcp_ooo_try_coalesce(sk, tp->ooo_last_skb, skb, &fragstolen)) {
coalesce_done:
		if (tcp_is_sack(tp))
			tcp_grow_window(sk, skb, true);
		kfree_skb_partial(skb, fragstolen);
		skb = nullptr;
		goto add_sack;
	}
	// Behind everything held so far, so the place is known and the descent through the tree is
	// saved. This and the merge above are the usual cases behind a single hole.
	if (!before(seq, TCP_SKB_CB(tp->ooo_last_skb)->end_seq)) {
		parent = &tp->ooo_last_skb->rbnode;
		p = &parent->right;
		goto insert;
	}
	parent = nullptr;
	// Descends by sequence. p is the link where the segment will be hung and parent the node
	// owning it. Overlaps with nodes on the way are settled during the descent.
	while (*p) {
		parent = *p;
		skb1 = tcp_rb_skb(parent);
		if (before(seq, TCP_SKB_CB(skb1)->seq)) {
			p = &parent->left;
			continue;
		}
		if (before(seq, TCP_SKB_CB(skb1)->end_seq)) {
			if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
				// All of it is held already.
				tcp_ext_inc(sk, ext_mib::TCPOFOMerge);
				tcp_drop_reason(sk, skb, DROP_REASON_TCP_OFOMERGE);
				skb = nullptr;
				tcp_dsack_set(sk, seq, end_seq);
				goto add_sack;
			}
			// It begins inside skb1 and reaches beyond. The overlap is reported as a duplicate and
			// both are kept: the reader steps over bytes that it has already copied.
			if (after(seq, TCP_SKB_CB(skb1)->seq)) {
				tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
			} else {
				// The new segment covers skb1 wholly: it takes its place.
				rb_replace_node(&skb1->rbnode, &skb->rbnode, &tp->out_of_order_queue);
				tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
				tcp_ext_inc(sk, ext_mib::TCPOFOMerge);
				tcp_drop_reason(sk, skb1, DROP_REASON_TCP_OFOMERGE);
				goto merge_right;
			}
		} else if (tcp_ooo_try_coalesce(sk, skb1, skb, &fragstolen)) {
			goto coalesce_done;
		}
		// The segment begins behind skb1's start, so its place is to the right.
		p = &parent->right;
	}
insert:
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, &tp->out_of_order_queue);
merge_right:
	// The new segment may reach over its successors. Those covered wholly are dropped, and one
	// covered in part stays with its overlap reported. Each is a duplicate that widens the D-SACK.
	while ((skb1 = tcp_rb_next(skb)) != nullptr) {
		if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
			break;
		if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
			break;
		}
		rb_erase(&skb1->rbnode, &tp->out_of_order_queue);
		tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
		tcp_ext_inc(sk, ext_mib::TCPOFOMerge);
		tcp_drop_reason(sk, skb1, DROP_REASON_TCP_OFOMERGE);
	}
	// The loop ran to the end of the tree, so nothing lies behind the new segment.
	if (!skb1)
		tp->ooo_last_skb = skb;
add_sack:
	if (tcp_is_sack(tp))
		tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
	if (skb) {
		// Without SACK the window stays, so that duplicate ACKs keep coming.
		if (tcp_is_sack(tp))
			tcp_grow_window(sk, skb, false);
		// The buffer may stay for a while, so surplus memory is given back before the socket is
		// charged for it.
		skb_condense(skb);
		skb_set_owner_r(skb, sk);
	}
}

// Sorts a checked segment by its position: next in line goes to the receive queue, old data and
// data outside the window are dropped with an ACK, and the rest is stored out of order. It takes
// over skb in every case. The flags it sets in icsk_ack.pending are acted on by the ACK check that
// follows.
void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	enum skb_drop_reason reason;
	bool fragstolen;
	int eaten;

	// A subflow's options may reset it or leave no room for the mapping: the segment is then dropped.
	if (tp->is_mptcp && !mptcp_incoming_options(sk, skb)) {
		__kfree_skb(skb);
		return;
	}
	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		__kfree_skb(skb);
		return;
	}
	skb_dst_drop(skb);
	secpath_reset(skb);
	if (WARN_ON(!skb_pull(skb, tcp_hdrlen(tcp_hdr(skb))))) {
		tcp_drop_reason(sk, skb, DROP_REASON_PKT_TOO_SMALL);
		return;
	}
	// A duplicate noted for an earlier segment must not appear in the ACK for this one.
	tp->rx_opt.dsack = 0;

	if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
		if (tcp_receive_window(tp) == 0) {
			// A closed window still gets its FIN refused: the peer probes again.
			reason = DROP_REASON_TCP_ZEROWINDOW;
			tcp_ext_inc(sk, ext_mib::TCPZeroWindowDrop);
			goto out_of_window;
		}
queue_and_out:
		if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
			// The ACK tells the sender about the lack of memory at once, and the reader is woken
			// because it can free some.
			inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOMEM | TCP_ACK_NOW | ICSK_ACK_SCHED;
			sk->sk_data_ready(sk);
			if (skb_queue_len(&sk->sk_receive_queue)) {
				tcp_ext_inc(sk, ext_mib::TCPRcvQDrop);
				tcp_drop_reason(sk, skb, DROP_REASON_PROTO_MEM);
				return;
			}
			// An empty queue must take it, or the connection stalls.
			tcp_force_mem_charge(sk, (int)skb->truesize);
		}
		// skb stays readable after merging and is freed only at the end, since its length and
		// flags are still needed below.
		eaten = tcp_queue_rcv(sk, skb, &fragstolen);
		if (skb->len)
			tcp_event_data_recv(sk, skb);
		// The segment's own FIN comes first. It empties the out-of-order tree, so the test that
		// follows finds nothing to move.
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			tcp_fin(sk);
		if (!RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			// A filled hole is acknowledged at once.
			if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
				inet_csk(sk)->icsk_ack.pending |= TCP_ACK_NOW;
		}
		// rcv_nxt may have passed some of the reported blocks.
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);
		if (eaten > 0)
			kfree_skb_partial(skb, fragstolen);
		if (!sock_flag(sk, SK_FLAG_DEAD))
			tcp_data_ready(sk);
		return;
	}

	// Everything in it was received before, so the peer probably missed our ACK. The duplicate is
	// reported to it.
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
		tcp_rcv_spurious_retrans(sk, skb);
		tcp_ext_inc(sk, ext_mib::DelayedACKLost);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
		reason = DROP_REASON_TCP_OLD_DATA;
		goto out_of_window;
	}
	if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
		reason = DROP_REASON_TCP_OVERWINDOW;
		goto out_of_window;
	}
	// The front part is old and the rest is new. The old part is reported as a duplicate, and the
	// segment is queued as a whole; the reader skips what it has.
	if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
		if (!tcp_receive_window(tp)) {
			reason = DROP_REASON_TCP_ZEROWINDOW;
			tcp_ext_inc(sk, ext_mib::TCPZeroWindowDrop);
			goto out_of_window;
		}
		goto queue_and_out;
	}
	tcp_data_queue_ofo(sk, skb);
	return;

out_of_window:
	// The sender's view is out of date, so it gets an immediate ACK with the present numbers.
	tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
	tcp_drop_reason(sk, skb, reason);
}

/* -- Urgent data -- */

static void tcp_check_urg(struct sock *sk, const struct tcp_header *th)
{
	// Works out the sequence number of the urgent byte and announces it. Only a pointer further on
	// than the last one, and to data not yet received in order, counts; a repeated pointer must
	// not signal twice.
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ptr = be16_to_cpu(th->urg_ptr);

	// Without the standard's reading the pointer names the byte after the urgent one.
	if (ptr && !READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_stdurg))
		ptr--;
	ptr += be32_to_cpu(th->seq);
	if (after(tp->copied_seq, ptr))
		return;
	if (before(ptr, tp->rcv_nxt))
		return;
	if (tp->urg_data && !after(ptr, tp->urg_seq))
		return;
	sk_send_sigurg(sk);
	// The previous urgent byte was never fetched and is the next one to be read. It is skipped,
	// since out of band it must not turn up in the normal stream now that it is no longer marked.
	if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SK_FLAG_URGINLINE) &&
	    tp->copied_seq != tp->rcv_nxt) {
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);

		tp->copied_seq++;
		if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			__kfree_skb(skb);
		}
	}
	// The position is known but the byte has not been seen yet. Readers test urg_data, and tcp_urg
	// fills it in when the segment with the byte arrives.
	WRITE_ONCE(tp->urg_data, TCP_URG_NOTYET);
	WRITE_ONCE(tp->urg_seq, ptr);
	// Urgent data needs the slow path until it has been dealt with.
	tp->pred_flags = 0;
}

void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcp_header *th)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_hdr_flags(th) & TCPHDR_URG)
		tcp_check_urg(sk, th);
	if (tp->urg_data == TCP_URG_NOTYET) {
		// The distance of the urgent byte from the start of the TCP header: sequence 1000, urgent
		// byte 1004 and a header of 20 give 24. A SYN takes a number without a byte, so one is
		// taken off.
		u32 ptr = tp->urg_seq - be32_to_cpu(th->seq) + tcp_hdrlen(th) - ((tcp_hdr_flags(th) & TCPHDR_SYN) ? 1 : 0);

		// A byte in a later segment gives an offset beyond the end and is waited for.
		if (ptr < skb->len) {
			u8 tmp;

			if (skb_copy_bits(skb, (int)ptr, &tmp, 1))
				BUG();
			// The value and its valid mark are stored together, so a reader without the lock never
			// sees one without the other.
			WRITE_ONCE(tp->urg_data, (u16)(TCP_URG_VALID | tmp));
			if (!sock_flag(sk, SK_FLAG_DEAD))
				sk->sk_data_ready(sk);
		}
	}
}

/* ---- Acceptance checks, the state machine and the established fast path ---- */

#include <net/tcp_metrics.h>
#include <net/tcp_fastopen.h>

static bool tcp_oow_suppressed(struct net_namespace *net, ext_mib counter, u32 *last_oow_ack_time)
{
	// 0 means that nothing was sent yet. A negative difference comes from a stamp too old for the
	// comparison, and the ACK is then allowed. Within the interval the ACK is only counted, and
	// the stamp is not moved, so a constant stream cannot suppress the answers for ever.
	if (*last_oow_ack_time) {
		s32 elapsed = (s32)(tcp_jiffies32() - *last_oow_ack_time);

		if (elapsed >= 0 && elapsed < READ_ONCE(net->ipv4.sysctl_tcp_invalid_ratelimit)) {
			ext_stats_inc(net, counter);
			return true;
		}
	}
	*last_oow_ack_time = tcp_jiffies32();
	return false;
}

bool tcp_oow_rate_limited(struct net_namespace *net, const struct sk_buff *skb, ext_mib counter, u32 *last_oow_ack_time)
{
	// Data always deserves its duplicate ACK: only bare control segments are limited.
	if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
		return false;
	return tcp_oow_suppressed(net, counter, last_oow_ack_time);
}

// Answers a suspicious segment with an ACK of the true state. A real peer can then correct itself,
// while someone guessing learns nothing. Two limits apply: one per connection and one for the
// namespace per second.
void tcp_send_challenge_ack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	int limit;

	if (tcp_oow_suppressed(net, ext_mib::TCPACKSkippedChallenge, &tp->last_oow_ack_time))
		return;
	limit = READ_ONCE(net->ipv4.sysctl_tcp_challenge_ack_limit);
	if (limit != INT_MAX) {
		u32 now = (u32)(jiffies / HZ);

		if (now != READ_ONCE(net->ipv4.tcp_challenge_timestamp)) {
			// A random share hides the limit from an off-path counter.
			u32 half = ((u32)limit + 1) >> 1;

			// A new second gets a new budget. With a limit of 1000 it starts between 500 and 1499,
			// so the average is about the limit but the exact number cannot be counted out.
			WRITE_ONCE(net->ipv4.tcp_challenge_timestamp, now);
			WRITE_ONCE(net->ipv4.tcp_challenge_count, half + get_random_u32_below((u32)limit));
		}
		u32 count = READ_ONCE(net->ipv4.tcp_challenge_count);
		// The budget of this second is used up, and the ACK is left out silently.
		if (count == 0)
			return;
		WRITE_ONCE(net->ipv4.tcp_challenge_count, count - 1);
	}
	tcp_ext_inc(sk, ext_mib::TCPChallengeACK);
	tcp_send_ack(sk);
}

// Ends the connection on a valid reset, with an error that fits the state: refused while
// connecting, a broken pipe when the peer had already finished sending, and reset by peer
// otherwise. skb stays the caller's.
void tcp_reset(struct sock *sk, struct sk_buff *skb)
{
	int err;

	// A subflow's reset may carry MP_TCPRST or MP_FASTCLOSE: read them first.
	if (skb && tcp_sk(sk)->is_mptcp)
		mptcp_incoming_options(sk, skb);
	switch (sk->skc_state) {
	case SK_ST_CLOSE:
		return;
	case SK_ST_SYN_SENT:
		err = ECONNREFUSED;
		break;
	case SK_ST_CLOSE_WAIT:
		err = EPIPE;
		break;
	default:
		err = ECONNRESET;
		break;
	}
	tcp_done_with_error(sk, err);
}

// The aligned timestamp alone is read directly; anything else goes through the full parser.
static bool tcp_fast_parse_options(const struct net_namespace *net, const struct sk_buff *skb,
				   const struct tcp_header *th, struct tcp_sock *tp)
{
	unsigned int hl = tcp_hdrlen(th);

	// No options at all, so there is no timestamp, and the caller can skip PAWS.
	if (hl == 20) {
		tp->rx_opt.saw_tstamp = 0;
		return false;
	}
	// 0x0101080A is two NOPs, kind 8 and length 10: the aligned layout that makes up nearly all
	// segments with timestamps.
	if (hl == 32 && tp->rx_opt.tstamp_ok && get_unaligned_be32((const u8 *)th + 20) == 0x0101080A) {
		tp->rx_opt.saw_tstamp = 1;
		tp->rx_opt.rcv_tsval = get_unaligned_be32((const u8 *)th + 24);
		tp->rx_opt.rcv_tsecr = get_unaligned_be32((const u8 *)th + 28);
		if (tp->rx_opt.rcv_tsecr)
			tp->rx_opt.rcv_tsecr -= tp->tsoffset;
		return true;
	}
	tcp_parse_options(net, skb, &tp->rx_opt, 1, nullptr);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;
	return true;
}

// An old timestamp on a pure duplicate ACK that changes nothing: reordered, not a replay.
static bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_header *th = tcp_hdr(skb);
	u32 seq = TCP_SKB_CB(skb)->seq, ack = TCP_SKB_CB(skb)->ack_seq;
	u32 nwin = (u32)be16_to_cpu(th->window) << tp->rx_opt.snd_wscale;

	// Only a bare ACK that repeats the known numbers qualifies; one that would change something
	// has to pass PAWS.
	if (!(tcp_hdr_flags(th) & TCPHDR_ACK) || seq != TCP_SKB_CB(skb)->end_seq || seq != tp->rcv_nxt ||
	    ack != tp->snd_una)
		return false;
	// It would update the window, so it is not a mere repetition.
	if (after(seq, tp->snd_wl1) || (seq == tp->snd_wl1 && (nwin > tp->snd_wnd || nwin == 0)))
		return false;
	// The timestamp may be behind by about one RTO, as much as reordering can explain. The factor
	// turns jiffies into timestamp units.
	return (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)(inet_csk(sk)->icsk_rto * 1024 / HZ);
}

static bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_options_received *rx = &tp->rx_opt;

	// One unit behind is tolerated, for two segments sent around a clock tick that changed places.
	if ((s32)(rx->ts_recent - rx->rcv_tsval) <= 1)
		return false;
	if (ktime_get_seconds() >= (time64_t)rx->ts_recent_stamp + 24 * 24 * 3600)
		return false;
	// No timestamp was stored yet, so there is nothing to compare with.
	if (!rx->ts_recent)
		return false;
	return !tcp_disordered_ack(sk, skb);
}

static enum skb_drop_reason tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
	// Compared with rcv_wup, what was last acknowledged, and not with rcv_nxt: the peer cannot
	// know of data that was received but not yet acknowledged.
	if (before(end_seq, tp->rcv_wup))
		return DROP_REASON_TCP_OLD_SEQUENCE;
	if (after(seq, tp->rcv_nxt + tcp_receive_window(tp)))
		return DROP_REASON_TCP_INVALID_SEQUENCE;
	return DROP_REASON_NOT_SPECIFIED;
}

static bool tcp_rst_tolerated(const struct sock *sk)
{
	// In these states the peer's FIN has been received. A peer that sends its reset without
	// counting its own FIN is one number short, and that is accepted.
	return (1u << sk->skc_state) & ((1u << SK_ST_CLOSE_WAIT) | (1u << SK_ST_LAST_ACK) | (1u << SK_ST_CLOSING));
}

// Checks, in the order of RFC 793 with later additions, whether a segment may be processed:
// timestamp, sequence, RST, then SYN. True leaves the segment with the caller. False means that it
// was answered if needed and freed, so the caller must not touch it.
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcp_header *th, int syn_inerr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 flags = tcp_hdr_flags(th);
	enum skb_drop_reason reason;

	if (tcp_fast_parse_options(sock_net(sk), skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
		if (!(flags & TCPHDR_RST)) {
			if (flags & TCPHDR_SYN)
				goto syn_challenge;
			tcp_ext_inc(sk, ext_mib::PAWSEstab);
			if (!tcp_oow_rate_limited(sock_net(sk), skb, ext_mib::TCPACKSkippedPAWS, &tp->last_oow_ack_time))
				tcp_send_dupack(sk, skb);
			tcp_drop_reason(sk, skb, DROP_REASON_TCP_RFC7323_PAWS);
			return false;
		}
		// A reset is judged without PAWS.
	}

	reason = tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
	if (reason != DROP_REASON_NOT_SPECIFIED) {
		if (!(flags & TCPHDR_RST)) {
			if (flags & TCPHDR_SYN)
				goto syn_challenge;
			if (!tcp_oow_rate_limited(sock_net(sk), skb, ext_mib::TCPACKSkippedSeq, &tp->last_oow_ack_time))
				tcp_send_dupack(sk, skb);
		} else if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt - 1 && tcp_rst_tolerated(sk)) {
			goto reset;
		}
		tcp_drop_reason(sk, skb, reason);
		return false;
	}

	if (flags & TCPHDR_RST) {
		u32 seq = TCP_SKB_CB(skb)->seq;

		// A reset takes effect only at exactly the next expected number. That makes a guessed one
		// far less likely to hit than anywhere in the window.
		if (seq == tp->rcv_nxt || (seq == tp->rcv_nxt - 1 && tcp_rst_tolerated(sk)))
			goto reset;
		if (tcp_is_sack(tp) && tp->rx_opt.num_sacks > 0) {
			// With data missing, the peer may send its reset behind the last segment it sent. The
			// end of the highest block reported to it is therefore accepted as an exact number
			// too.
			u32 max_sack = tp->selective_acks[0].end_seq;

			for (int i = 1; i < tp->rx_opt.num_sacks; i++)
				if (after(tp->selective_acks[i].end_seq, max_sack))
					max_sack = tp->selective_acks[i].end_seq;
			if (seq == max_sack)
				goto reset;
		}
		// In the window but not exact: possibly blind, so only a challenge goes back (RFC 5961).
		if (tp->syn_fastopen && !tp->data_segs_in && sk->skc_state == SK_ST_ESTABLISHED)
			tcp_fo_pause(sk);
		// The challenge makes a real peer repeat its reset with the right number.
		tcp_send_challenge_ack(sk);
		tcp_drop_reason(sk, skb, DROP_REASON_TCP_RESET);
		return false;
	}

	if (flags & TCPHDR_SYN) {
		// The retransmitted SYN-ACK of a simultaneous open is the one SYN that may come.
		if (sk->skc_state == SK_ST_SYN_RECV && sk->sk_socket && (flags & TCPHDR_ACK) &&
		    TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq + 1 && TCP_SKB_CB(skb)->seq + 1 == tp->rcv_nxt &&
		    TCP_SKB_CB(skb)->ack_seq == tp->snd_nxt)
			return true;
		// A SYN in an open connection never resets it. If the peer did restart, its answer to the
		// challenge is a reset with the right number.
		goto syn_challenge;
	}
	// Programs that asked to see header options see this segment's.
	if (((tp->bpf_sock_ops_cb_flags & TCP_SOCK_OPS_PARSE_UNKNOWN_HDR_OPT_CB_FLAG) && tp->rx_opt.saw_unknown) ||
	    (tp->bpf_sock_ops_cb_flags & TCP_SOCK_OPS_PARSE_ALL_HDR_OPT_CB_FLAG)) {
		int st = sk->skc_state;
		if (st != SK_ST_SYN_SENT && st != SK_ST_SYN_RECV && st != SK_ST_LISTEN)
			tcp_call_sock_ops_with(sk, TCP_SOCK_OPS_PARSE_HDR_OPT, skb);
	}
	return true;

syn_challenge:
	if (syn_inerr)
		tcp_stats_inc(sock_net(sk), tcp_mib::InErrs);
	tcp_ext_inc(sk, ext_mib::TCPSYNChallenge);
	tcp_send_challenge_ack(sk);
	tcp_drop_reason(sk, skb, DROP_REASON_TCP_INVALID_SYN);
	return false;

reset:
	// The reset may still read MPTCP options from the segment, so it is freed afterwards.
	tcp_reset(sk, skb);
	__kfree_skb(skb);
	return false;
}

static void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
}

// Runs after every ACK: it opened the window or freed memory, so waiting data is sent, and writers
// are then told of the new room.
static void tcp_data_snd_check(struct sock *sk)
{
	if (tcp_send_head(sk))
		tcp_push_pending(sk, tcp_effective_mss(sk), tcp_sk(sk)->nonagle);
	tcp_check_space(sk);
}

// The header word at offset 12: data offset, reserved bits, flags and window.
static __be32 tcp_flag_word_of(const struct tcp_header *th)
{
	__be32 w;

	// Copied and not cast, so neither alignment nor aliasing matters. The bytes stay in network
	// order, like pred_flags.
	memcpy(&w, (const u8 *)th + 12, sizeof(w));
	return w;
}

static bool tcp_checksum_complete(struct sk_buff *skb)
{
	// Already verified by the hardware or earlier in software.
	if (skb->ip_summed == CSUM_UNNECESSARY || skb->csum_valid)
		return false;
	return __skb_checksum_complete(skb) != 0;
}

// Receives segments on an established connection. The fast path takes the two common cases, a pure
// ACK or the next data in order with nothing unusual, after one comparison. Whatever does not
// match goes through the full checks on the slow path. skb is consumed in either case.
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_header *th = tcp_hdr(skb);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	unsigned int len = skb->len;

	tcp_mstamp_refresh(tp);
	if (unlikely(!sk->sk_rx_dst) && inet_csk(sk)->icsk_af_ops->sk_rx_dst_set)
		inet_csk(sk)->icsk_af_ops->sk_rx_dst_set(sk, skb);
	tp->rx_opt.saw_tstamp = 0;

	// Header prediction: one masked compare of the flags word against what we expect.
	if ((tcp_flag_word_of(th) & ~cpu_to_be32(0x0F000000 | 0x00080000)) == tp->pred_flags &&
	    TCP_SKB_CB(skb)->seq == tp->rcv_nxt && !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
		// The masked bits are the reserved ones and PSH, which do not matter here. A match
		// therefore means the expected header length, ACK as the only other flag, and an unchanged
		// window.
		unsigned int hl = tp->tcp_header_len;

		if (hl == 32) {
			const u8 *opt = (const u8 *)th + 20;

			// The options are as long as a timestamp but are something else.
			if (get_unaligned_be32(opt) != 0x0101080A)
				goto slow_path;
			tp->rx_opt.saw_tstamp = 1;
			tp->rx_opt.rcv_tsval = get_unaligned_be32(opt + 4);
			tp->rx_opt.rcv_tsecr = get_unaligned_be32(opt + 8);
			if (tp->rx_opt.rcv_tsecr)
				tp->rx_opt.rcv_tsecr -= tp->tsoffset;
			// An older timestamp has to be judged by PAWS.
			if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
		}
		// No data. Exactly the header is a pure ACK; less than that is a damaged packet.
		if (len <= hl) {
			if (len == hl) {
				// The timestamp is stored only when everything received has been acknowledged. The
				// echo then includes our delay, as the peer's RTT measurement needs.
				if (hl == 32 && tp->rcv_nxt == tp->rcv_wup)
					tcp_store_ts_recent(tp);
				// The flags are 0, so tcp_ack uses its short way: window and options are known to
				// be unchanged.
				tcp_ack(sk, skb, 0);
				__kfree_skb(skb);
				tcp_data_snd_check(sk);
				tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
				return;
			}
			tcp_stats_inc(sock_net(sk), tcp_mib::InErrs);
			reason = DROP_REASON_PKT_TOO_SMALL;
			goto discard;
		}
		bool fragstolen = false;
		int eaten;

		if (tcp_checksum_complete(skb))
			goto csum_error;
		// The memory reserved in advance does not suffice. The slow path can ask for more, and it
		// is entered after its checks, which this segment has passed already.
		if ((int)skb->truesize > sk->sk_forward_alloc)
			goto step5;
		// The checksum is good: only now may the timestamp be trusted.
		if (hl == 32 && tp->rcv_nxt == tp->rcv_wup)
			tcp_store_ts_recent(tp);
		tcp_rcv_rtt_measure_ts(sk, skb);
		tcp_ext_inc(sk, ext_mib::TCPHPHits);
		skb_dst_drop(skb);
		secpath_reset(skb);
		skb_pull(skb, hl);
		eaten = tcp_queue_rcv(sk, skb, &fragstolen);
		tcp_event_data_recv(sk, skb);
		// The segment acknowledges something too. If sending data afterwards has carried our ACK
		// along, none is due any more.
		if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
			tcp_ack(sk, skb, ACK_DATA);
			tcp_data_snd_check(sk);
			if (!(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED))
				goto no_ack;
		} else {
			// tcp_ack is skipped, so the sequence of the last window update is kept current here.
			// It would otherwise fall so far behind that comparisons turn round.
			tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		}
		// 0 because header prediction is off while out-of-order data exists.
		__tcp_ack_snd_check(sk, 0);
no_ack:
		if (eaten)
			kfree_skb_partial(skb, fragstolen);
		tcp_data_ready(sk);
		return;
	}

slow_path:
	// The length is tested first, as the checksum and the options rely on the header being
	// complete.
	if (len < tcp_hdrlen(th) || tcp_checksum_complete(skb))
		goto csum_error;
	if (!(tcp_hdr_flags(th) & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
		reason = DROP_REASON_TCP_FLAGS;
		goto discard;
	}
	// The segment was freed there already.
	if (!tcp_validate_incoming(sk, skb, th, 1))
		return;
step5: {
	// The ACK comes before the data: it may change the state and free memory that the data needs.
	// An unacceptable ACK discards the whole segment, data included.
	int ret = tcp_ack(sk, skb, ACK_SLOWPATH | ACK_UPDATE_TS_RECENT);

	if (ret < 0) {
		reason = (enum skb_drop_reason)-ret;
		goto discard;
	}
}
	tcp_rcv_rtt_measure_ts(sk, skb);
	// Urgent data is picked out while the TCP header is still in front of the data; tcp_data_queue
	// removes it.
	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);
	// Sending comes before the ACK decision, because a data segment takes the ACK along and makes
	// one of its own needless.
	tcp_data_snd_check(sk);
	tcp_ack_snd_check(sk);
	return;

csum_error:
	reason = DROP_REASON_TCP_CSUM;
	tcp_stats_inc(sock_net(sk), tcp_mib::InCsumErrors);
	tcp_stats_inc(sock_net(sk), tcp_mib::InErrs);
discard:
	tcp_drop_reason(sk, skb, reason);
}

/* -- Handshake completion -- */

void tcp_initialize_rcv_mss(struct sock *sk);

// The route's metric wins over the built-in default, and the socket's clamp limits both.
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric_raw(dst, RTAX_INITCWND) : 0;

	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return min(cwnd, tp->snd_cwnd_clamp);
}

// Sets the first buffer sizes and windows once the connection is established, when the MSS and the
// peer's window are known. The receive measurement starts here too.
void tcp_init_buffer_space(struct sock *sk)
{
	int tcp_app_win = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_app_win);
	struct tcp_sock *tp = tcp_sk(sk);
	int maxwin;

	if (!(sk->sk_userlocks & SK_USERLOCK_SNDBUF))
		tcp_sndbuf_expand(sk);
	tcp_mstamp_refresh(tp);
	tp->rcvq_space.time = tp->tcp_mstamp;
	tp->rcvq_space.seq = tp->copied_seq;
	maxwin = tcp_full_space(sk);
	if ((int)tp->window_clamp >= maxwin) {
		tp->window_clamp = (u32)maxwin;
		// A part of the buffer is kept back for the application: with tcp_app_win 3 and 64000
		// bytes an eighth is held back and 56000 remain. It never goes below four segments.
		if (tcp_app_win && maxwin > 4 * tp->advmss)
			tp->window_clamp = (u32)max(maxwin - (maxwin >> tcp_app_win), 4 * tp->advmss);
	}
	// Leave the application its share of the buffer.
	if (tcp_app_win && tp->window_clamp > 2u * tp->advmss && (int)(tp->window_clamp + tp->advmss) > maxwin)
		tp->window_clamp = (u32)max(2 * (int)tp->advmss, maxwin - (int)tp->advmss);
	tp->rcv_ssthresh = min(tp->rcv_ssthresh, tp->window_clamp);
	tp->snd_cwnd_stamp = tcp_jiffies32();
	// The first comparison value for the buffer's growth: no more than the peer can send in the
	// first round trip.
	tp->rcvq_space.space = min3(tp->rcv_ssthresh, tp->rcv_wnd, (u32)TCP_INIT_CWND * tp->advmss);
}

// Prepares a connection for data when the handshake completes, for both sides. bpf_op names the
// event for attached programs. The remembered path metrics are loaded before the window is set.
void tcp_init_transfer(struct sock *sk, int bpf_op, struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_mtup_init(sk);
	if (icsk->icsk_af_ops->rebuild_header)
		icsk->icsk_af_ops->rebuild_header(sk);
	tcp_metrics_seed(sk);
	// More than one SYN or SYN-ACK lost: the path is doubtful, start with one segment.
	if (tp->total_retrans > 1 && tp->undo_marker)
		tcp_snd_cwnd_set(tp, 1);
	else
		tcp_snd_cwnd_set(tp, tcp_init_cwnd(tp, sk->sk_dst_cache));
	WARN_ON_ONCE((int)tcp_snd_cwnd(tp) <= 0);
	tp->snd_cwnd_stamp = tcp_jiffies32();
	// Programs may change the window or the algorithm here, so this comes before the algorithm is
	// initialised with those values.
	tcp_call_sock_ops_with(sk, bpf_op, skb);
	if (!icsk->icsk_ca_initialized)
		tcp_ca_init(sk);
	tcp_init_buffer_space(sk);
}

// Turns an active open into an established connection. skb is the SYN-ACK and may be null, in
// which case nothing about the receiving path is recorded.
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_set_state(sk, SK_ST_ESTABLISHED);
	icsk->icsk_ack.lrcvtime = tcp_jiffies32();
	if (skb) {
		if (icsk->icsk_af_ops->sk_rx_dst_set)
			icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
		sk->sk_napi_id = skb->napi_id;
	}
	tcp_init_transfer(sk, 4, skb);
	// Idle time counts from now on, not from a time before the connection existed.
	tp->lsndtime = tcp_jiffies32();
	if (sock_flag(sk, SK_FLAG_KEEPOPEN)) {
		u32 t = tp->keepalive_time ? tp->keepalive_time
					   : (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
		inet_csk_reset_keepalive_timer(sk, t);
	}
	// The window in a SYN-ACK is unscaled, so it can serve as a prediction only without scaling.
	// Otherwise the first ACK takes the slow path, and the prediction is made there.
	if (!tp->rx_opt.snd_wscale)
		tp->pred_flags = cpu_to_be32(((u32)tp->tcp_header_len << 26) | 0x00100000 | tp->snd_wnd);
	else
		tp->pred_flags = 0;
}

// Takes the first RTT sample on the passive side, from SYN-ACK to ACK. If the SYN-ACK was repeated
// it is unclear which one was answered; then only the timestamp can help, if there is one.
void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req)
{
	struct tcp_rate_sample rs = {};
	long rtt_us = -1L;

	if (req && !req->num_retrans && tcp_rsk(req)->snt_synack)
		rtt_us = (long)tcp_stamp_us_delta(tcp_sk(sk)->tcp_mstamp, tcp_rsk(req)->snt_synack);
	tcp_ack_update_rtt(sk, ACK_SYN_ACKED, rtt_us, -1L, rtt_us, &rs);
}

// Completes the handshake for a child that Fast Open created early. It may have sent data and met
// timeouts already, so it keeps its congestion state, and only what belonged to the SYN-ACK is
// cleared away.
void tcp_rcv_synrecv_state_fastopen(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct request_sock *req = tp->fastopen_rsk;

	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Loss && !tp->packets_out)
		tcp_try_undo_recovery(sk);
	if (tp->rto_stamp) {
		tp->total_rto_time += tcp_clock_ms(tp) - tp->rto_stamp;
		tp->rto_stamp = 0;
	}
	inet_csk(sk)->icsk_retransmits = 0;
	struct sk_buff *head = tcp_rtx_queue_head(sk);
	// Nothing but the SYN-ACK was retransmitted, so its time must not be taken for that of data.
	if (!tp->retrans_out && (!head || !(TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
		tp->retrans_stamp = 0;
	if (req)
		reqsk_fastopen_remove(sk, req, false);
	// After the request is removed, since tcp_rearm_rto does nothing while one is attached and the
	// timer has to serve the data from now on.
	tcp_rearm_rto(sk);
}

static void tcp_try_undo_spurious_syn(struct sock *sk)
{
	// undo_marker is what makes tcp_init_transfer start with a single segment after a repeated
	// SYN. Clearing it gives the connection its normal first window.
	struct tcp_sock *tp = tcp_sk(sk);

	// The echo names our first SYN: the retransmission was not needed.
	if (tp->undo_marker && tp->retrans_stamp && tp->rx_opt.saw_tstamp &&
	    tp->retrans_stamp == tp->rx_opt.rcv_tsecr)
		tp->undo_marker = 0;
}

// The segment was refused, so the options read from it must not influence the next SYN-ACK. The
// MSS limit is the one value that was there before.
static void tcp_synsent_undo(struct tcp_sock *tp, u16 saved_clamp)
{
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = saved_clamp;
}

// The SYN-ACK of an active fast open: the cookie is cached, and data the SYN carried but the
// peer did not take is sent again. True when the fast open failed that way.
static bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack, struct tcp_fo_cookie *cookie)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *data = tp->syn_data ? tcp_rtx_queue_head(sk) : nullptr;
	u16 mss = tp->rx_opt.mss_clamp, try_exp = 0;
	bool syn_drop = false;

	if (mss == tp->rx_opt.user_mss) {
		// Our own limit hides the peer's MSS: read it from the SYN-ACK alone.
		struct tcp_options_received opt = {};

		tcp_clear_options(&opt);
		opt.user_mss = opt.mss_clamp = 0;
		tcp_parse_options(sock_net(sk), synack, &opt, 0, nullptr);
		mss = opt.mss_clamp;
	}
	if (!tp->syn_fastopen) {
		// Fast Open was not requested, so no cookie is stored, whatever the peer sent.
		cookie->len = -1;
	} else if (tp->total_retrans) {
		// The SYN may have been dropped for its data or its option.
		syn_drop = (cookie->len <= 0 && data);
	} else if (cookie->len <= 0 && !tp->syn_data) {
		// Only a cookie was requested and none came: the peer may know just the other of the two
		// option formats. The value tells the cache which one to try next time.
		try_exp = tp->syn_fastopen_exp ? 2 : 1;
	}
	tcp_fo_cache_write(sk, mss, cookie, syn_drop, try_exp);

	if (data) {
		// Data of the SYN is still in the queue, so the peer did not accept it. The number keeps
		// the reason for the application: 3 after a repeated SYN, 2 otherwise.
		tp->fastopen_client_fail = tp->total_retrans ? 3 : 2;
		for (struct sk_buff *skb = data; skb; skb = tcp_skb_next(skb))
			tcp_mark_skb_lost(sk, skb);
		// The refused data is sent again as ordinary segments, without lowering the window, for
		// this was not congestion.
		tcp_non_congestion_loss_retransmit(sk);
		tcp_ext_inc(sk, ext_mib::TCPFastOpenActiveFail);
		return true;
	}
	tp->syn_data_acked = tp->syn_data;
	if (tp->syn_data_acked) {
		tcp_ext_inc(sk, ext_mib::TCPFastOpenActive);
		// The SYN's data was counted as delivered with the SYN-ACK's ACK.
		if (tp->delivered > 1)
			--tp->delivered;
	}
	return false;
}

// Handles the answer to our SYN. 1 asks the caller for a reset, 0 means that the segment is
// finished with, and -1 that the connection is established and the caller should go on with urgent
// data and sending. On 1 and -1 the segment still belongs to the caller.
static int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcp_header *th)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	// The parser writes straight into the socket, so the value is saved for the case that the
	// segment is refused.
	u16 saved_clamp = tp->rx_opt.mss_clamp;
	u8 flags = tcp_hdr_flags(th);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct tcp_fo_cookie foc = {};

	foc.len = -1;
	tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 0, &foc);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;

	if (flags & TCPHDR_ACK) {
		u32 ack = TCP_SKB_CB(skb)->ack_seq;

		// The ACK is not for our SYN. It comes from an old connection, and the caller answers it
		// with a reset.
		if (!after(ack, tp->snd_una) || after(ack, tp->snd_nxt)) {
			// Retransmit soon: the RST we answer with may clear a stale peer.
			if (icsk->icsk_retransmits == 0)
				tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, 2);
			goto reset_and_undo;
		}
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		    (u32)(tcp_clock_ms(tp) - tp->retrans_stamp) < (u32)(tp->rx_opt.rcv_tsecr - tp->retrans_stamp)) {
			tcp_ext_inc(sk, ext_mib::PAWSActive);
			goto reset_and_undo;
		}
		// Checked only after the ACK was found acceptable: a reset must prove that it answers our
		// SYN.
		if (flags & TCPHDR_RST) {
			tcp_reset(sk, skb);
			__kfree_skb(skb);
			return 0;
		}
		if (!(flags & TCPHDR_SYN)) {
			reason = DROP_REASON_TCP_FLAGS;
			goto discard_and_undo;
		}
		// SYN-ACK accepted.
		if ((tp->ecn_flags & TCP_ECN_OK) && (!(flags & TCPHDR_ECE) || (flags & TCPHDR_CWR)))
			tp->ecn_flags &= (u8)~TCP_ECN_OK;
		// The peer's sequence numbers are known from here on. The order below matters: the ACK
		// frees the SYN, then the receive side is set up, and the state changes last.
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tcp_try_undo_spurious_syn(sk);
		tcp_ack(sk, skb, ACK_SLOWPATH);
		WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = be16_to_cpu(th->window);
		if (!tp->rx_opt.wscale_ok) {
			// Without the peer's option neither side may scale, and the window cannot exceed the
			// 16 bits of its field.
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			tp->window_clamp = min(tp->window_clamp, 65535U);
		}
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			// Every segment now has 12 bytes of timestamp option. The header length grows by them
			// and the announced payload shrinks.
			tp->tcp_header_len = 32;
			tp->advmss -= 12;
			tcp_store_ts_recent(tp);
		} else {
			tp->tcp_header_len = 20;
		}
		// The options decide how much payload fits, so this has to come after them; the first
		// receive estimate in turn uses the result.
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
		// Readers without the lock look at the state first. Once they see ESTABLISHED, the
		// sequence numbers written above must be visible as well.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		tcp_finish_connect(sk, skb);
		bool fastopen_fail = (tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc);
		if (!sock_flag(sk, SK_FLAG_DEAD)) {
			sk->sk_state_change(sk);
			sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
		}
		// The data of the SYN has been sent again, and those segments had the ACK with them.
		if (fastopen_fail)
			return -1;
		if (sk->sk_write_pending || READ_ONCE(icsk->icsk_accept_queue.rskq_defer_accept) ||
		    icsk->icsk_ack.pingpong >= 1) {
			// Data will follow at once: let the ACK ride on it.
			tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
			// The final ACK of the handshake is held back for a moment. The timer sends it if no
			// data comes after all.
			icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
			icsk->icsk_ack.timeout = jiffies + TCP_DELACK_MAX;
			sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
			__kfree_skb(skb);
			return 0;
		}
		tcp_send_ack(sk);
		return -1;
	}

	// A reset without an ACK cannot prove that it belongs to our SYN, so it is ignored.
	if (flags & TCPHDR_RST) {
		reason = DROP_REASON_TCP_RESET;
		goto discard_and_undo;
	}
	// The socket remembers a timestamp from an earlier connection to this peer. A SYN with an
	// older one is a leftover from that time.
	if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp &&
	    (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) > 0 && tp->rx_opt.ts_recent &&
	    ktime_get_seconds() < (time64_t)tp->rx_opt.ts_recent_stamp + 24 * 24 * 3600) {
		reason = DROP_REASON_TCP_RFC7323_PAWS;
		goto discard_and_undo;
	}
	// The peer's SYN crossed ours. Both sides answer with a SYN-ACK and wait for its ACK in
	// SYN_RECV, so nothing is established yet.
	if (flags & TCPHDR_SYN) {
		// Simultaneous open.
		tcp_set_state(sk, SK_ST_SYN_RECV);
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tcp_store_ts_recent(tp);
			tp->tcp_header_len = 32;
		} else {
			tp->tcp_header_len = 20;
		}
		WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
		WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = tp->max_window = be16_to_cpu(th->window);
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		if ((tp->ecn_flags & TCP_ECN_OK) && !((flags & TCPHDR_ECE) && (flags & TCPHDR_CWR)))
			tp->ecn_flags &= (u8)~TCP_ECN_OK;
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tcp_send_synack(sk);
		__kfree_skb(skb);
		return 0;
	}

discard_and_undo:
	tcp_synsent_undo(tp, saved_clamp);
	tcp_drop_reason(sk, skb, reason);
	return 0;

reset_and_undo:
	tcp_synsent_undo(tp, saved_clamp);
	return 1;
}

// Receives segments in all states but ESTABLISHED. The closed, listening and connecting states are
// dealt with first. The others share the checks and the ACK processing, then take the state change
// the ACK brings, and last the data. 1 asks the caller to send a reset and leaves it the segment;
// with 0 it is consumed.
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_header *th = tcp_hdr(skb);
	u8 flags = tcp_hdr_flags(th);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	bool queued = false;
	int ret;

	switch (sk->skc_state) {
	case SK_ST_CLOSE:
		tcp_drop_reason(sk, skb, DROP_REASON_TCP_CLOSE);
		return 0;
	case SK_ST_LISTEN:
		// A listener has sent nothing that could be acknowledged, so an ACK is answered with a
		// reset.
		if (flags & TCPHDR_ACK)
			return 1;
		if (flags & TCPHDR_RST) {
			tcp_drop_reason(sk, skb, DROP_REASON_TCP_RESET);
			return 0;
		}
		if (!(flags & TCPHDR_SYN) || (flags & TCPHDR_FIN)) {
			tcp_drop_reason(sk, skb, DROP_REASON_TCP_FLAGS);
			return 0;
		}
		if (!icsk->icsk_af_ops->conn_request)
			return 1;
		// The request code expects to run as in packet reception, which is not given when a
		// segment comes from the backlog of a process.
		local_bh_disable();
		ret = icsk->icsk_af_ops->conn_request(sk, skb);
		local_bh_enable();
		if (ret < 0)
			return 1;
		// The request copied what it needs from the SYN.
		kfree_skb(skb);
		return 0;
	case SK_ST_SYN_SENT:
		tp->rx_opt.saw_tstamp = 0;
		tcp_mstamp_refresh(tp);
		ret = tcp_rcv_synsent_state_process(sk, skb, th);
		// Only -1 goes on, with the connection established.
		if (ret >= 0)
			return ret;
		tcp_urg(sk, skb, th);
		__kfree_skb(skb);
		tcp_data_snd_check(sk);
		return 0;
	}

	tcp_mstamp_refresh(tp);
	tp->rx_opt.saw_tstamp = 0;
	struct request_sock *fo_req = tp->fastopen_rsk;
	if (fo_req) {
		bool req_stolen;

		WARN_ON_ONCE(sk->skc_state != SK_ST_SYN_RECV && sk->skc_state != SK_ST_FIN_WAIT1);
		// The child of a passive fast open answers for its request until the handshake completes.
		if (!tcp_check_req(sk, skb, fo_req, true, &req_stolen)) {
			tcp_drop_reason(sk, skb, DROP_REASON_TCP_FASTOPEN);
			return 0;
		}
	}
	if (!(flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
		tcp_drop_reason(sk, skb, DROP_REASON_TCP_FLAGS);
		return 0;
	}
	if (!tcp_validate_incoming(sk, skb, th, 0))
		return 0;

	// ACK_NO_CHALLENGE, because the challenge for a bad ACK is sent below and should not go out
	// twice.
	ret = tcp_ack(sk, skb, ACK_SLOWPATH | ACK_UPDATE_TS_RECENT | ACK_NO_CHALLENGE);
	// Without a valid ACK the handshake cannot be completed, and SYN_RECV answers with a reset. In
	// later states the peer gets a challenge.
	if (ret <= 0) {
		if (sk->skc_state == SK_ST_SYN_RECV)
			return 1;
		tcp_send_challenge_ack(sk);
		tcp_drop_reason(sk, skb, DROP_REASON_TCP_OLD_ACK);
		return 0;
	}

	switch (sk->skc_state) {
	case SK_ST_SYN_RECV:
		// The SYN-ACK has arrived, and it counts as one delivered packet.
		tp->delivered++;
		if (!tp->srtt_us)
			tcp_synack_rtt_meas(sk, fo_req);
		if (tp->rx_opt.tstamp_ok)
			tp->advmss -= 12;
		if (fo_req) {
			tcp_rcv_synrecv_state_fastopen(sk);
		} else {
			tcp_try_undo_spurious_syn(sk);
			// A repeated SYN-ACK has nothing to do with losses of data.
			tp->retrans_stamp = 0;
			tcp_init_transfer(sk, 5, skb);
			WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
		}
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		tcp_set_state(sk, SK_ST_ESTABLISHED);
		sk->sk_state_change(sk);
		if (sk->sk_socket)
			sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
		tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
		// The window of this ACK is scaled, other than the one in the SYN that was used so far.
		tp->snd_wnd = (u32)be16_to_cpu(th->window) << tp->rx_opt.snd_wscale;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		if (!icsk->icsk_ca_ops->cong_control)
			tcp_update_pacing_rate(sk);
		tp->lsndtime = tcp_jiffies32();
		tcp_initialize_rcv_mss(sk);
		if (!tp->is_mptcp)
			tp->pred_flags = cpu_to_be32(((u32)tp->tcp_header_len << 26) | 0x00100000 |
						     (tp->snd_wnd >> tp->rx_opt.snd_wscale));
		// The application closed while the handshake was still running. The FIN that could not be
		// sent then follows now.
		if (sk->sk_shutdown & SK_SEND_SHUTDOWN)
			tcp_shutdown(sk, SK_SEND_SHUTDOWN);
		break;
	case SK_ST_FIN_WAIT1: {
		if (fo_req)
			tcp_rcv_synrecv_state_fastopen(sk);
		// Our FIN is not acknowledged yet, so the state stays.
		if (tp->snd_una != tp->write_seq)
			break;
		tcp_set_state(sk, SK_ST_FIN_WAIT2);
		WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | SK_SEND_SHUTDOWN);
		if (!sock_flag(sk, SK_FLAG_DEAD)) {
			// Wakes a lingering close.
			sk->sk_state_change(sk);
			break;
		}
		// The socket has no owner any more. A negative value means that there is no waiting in
		// FIN_WAIT2 at all.
		if (tp->linger2 < 0) {
			tcp_done(sk);
			tcp_ext_inc(sk, ext_mib::TCPAbortOnData);
			return 1;
		}
		// New data came in, but nobody can read it. The FIN's number is taken off the end, so a
		// segment with only a FIN does not count as data. The peer gets a reset, so it knows that
		// the data was lost.
		if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
		    after(TCP_SKB_CB(skb)->end_seq - ((flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
			if (tp->syn_fastopen && (flags & TCPHDR_FIN))
				tcp_fo_pause(sk);
			tcp_done(sk);
			tcp_ext_inc(sk, ext_mib::TCPAbortOnData);
			return 1;
		}
		int tmo = tcp_fin_time(sk);
		// The socket itself waits only for the time beyond the length of TIME_WAIT; the small
		// time-wait entry takes over the rest.
		if (tmo > TCP_TIMEWAIT_LEN) {
			inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
		} else if ((flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
			// A FIN is still to be processed, or the owner holds the socket: wait in place.
			inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
		} else {
			// The full socket is released early, and the entry that replaces it waits for the
			// peer's FIN.
			tcp_time_wait(sk, SK_ST_FIN_WAIT2, tmo);
			__kfree_skb(skb);
			return 0;
		}
		break;
	}
	case SK_ST_CLOSING:
		// Our FIN was acknowledged and the peer's had arrived before, so both directions are
		// finished.
		if (tp->snd_una == tp->write_seq) {
			tcp_time_wait(sk, SK_ST_TIME_WAIT, 0);
			__kfree_skb(skb);
			return 0;
		}
		break;
	case SK_ST_LAST_ACK:
		if (tp->snd_una == tp->write_seq) {
			// What was learned about the path is kept before the socket is closed.
			tcp_metrics_store(sk);
			tcp_done(sk);
			__kfree_skb(skb);
			return 0;
		}
		break;
	}

	tcp_urg(sk, skb, th);

	switch (sk->skc_state) {
	case SK_ST_CLOSE_WAIT:
	case SK_ST_CLOSING:
	case SK_ST_LAST_ACK:
		// The peer has already sent its FIN, so anything at rcv_nxt or beyond it is invalid. Older
		// segments are passed on, because a repeated FIN needs its ACK.
		if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
			// No new data is taken, but a subflow still reads its options (data ACK, DATA_FIN).
			if (tp->is_mptcp && !mptcp_incoming_options(sk, skb)) {
				tcp_drop_reason(sk, skb, DROP_REASON_NOT_SPECIFIED);
				return 0;
			}
			break;
		}
		fallthrough;
	case SK_ST_FIN_WAIT1:
	case SK_ST_FIN_WAIT2:
		// The application closed its receiving side: new data can never be read.
		if ((sk->skc_state == SK_ST_FIN_WAIT1 || sk->skc_state == SK_ST_FIN_WAIT2) &&
		    (sk->sk_shutdown & SK_RCV_SHUTDOWN) && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
		    after(TCP_SKB_CB(skb)->end_seq - ((flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
			tcp_ext_inc(sk, ext_mib::TCPAbortOnData);
			tcp_reset(sk, skb);
			return 1;
		}
		fallthrough;
	case SK_ST_ESTABLISHED:
		tcp_data_queue(sk, skb);
		queued = true;
		break;
	}

	// The FIN may have closed the socket in the meantime, and then there is nothing to send.
	if (sk->skc_state != SK_ST_CLOSE) {
		tcp_data_snd_check(sk);
		tcp_ack_snd_check(sk);
	}
	// Only the queueing path takes over the segment; in the other states it is freed here.
	if (!queued)
		tcp_drop_reason(sk, skb, reason);
	return 0;
}

/* -- Connection repair: data put straight into the receive queue -- */

#include <net/datagram.h>
#include <zelvo/socket.h>

// Puts data from a process into the receive queue as if it had come from the network, to rebuild a
// connection. It returns the number of bytes or a negative error, and on an error rcv_nxt has not
// moved.
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	unsigned long data_len = 0;
	int err = -ENOMEM;
	bool fragstolen;

	if (size == 0)
		return 0;
	// Larger amounts go mostly into pages: of 10000 bytes 8192 are paged and 1808 linear. What
	// exceeds the possible number of pages also stays in the linear part.
	if (size > 4096) {
		unsigned long pages = min(size / 4096, (size_t)SKB_MAX_FRAGS);

		data_len = pages * 4096;
	}
	skb = alloc_skb_with_frags(size - data_len, data_len, 0, &err, sk->sk_allocation);
	if (!skb)
		return -ENOMEM;
	skb_put(skb, (unsigned int)(size - data_len));
	skb->data_len = (unsigned int)data_len;
	skb->len = (unsigned int)size;
	if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
		tcp_ext_inc(sk, ext_mib::TCPRcvQDrop);
		tcp_drop_reason(sk, skb, DROP_REASON_NOT_SPECIFIED);
		return -ENOMEM;
	}
	err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	// The control block is filled as for a received segment that follows the last byte. The ACK
	// number lies behind snd_una and so says nothing new.
	TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)size;
	TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
	// The data was merged into the last buffer, so the empty shell is freed here.
	if (tcp_queue_rcv(sk, skb, &fragstolen)) {
		WARN_ON_ONCE(fragstolen);
		kfree_skb_partial(skb, fragstolen);
	}
	return (int)size;
}

/* ---- Listeners: connection requests ---- */

#include <net/inet_connection_sock.h>
#include <net/sock_reuseport.h>
#include <zelvo/slab.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/filter.h>

int tcp_call_sock_ops(struct sock *sk, int op) { return tcp_call_sock_ops_with(sk, op, nullptr); }

// Runs the attached programs for an event and returns their reply. -1 means that there was none:
// no program is active, the socket is not a full one, or the program refused. Callers treat -1 as
// "use the default".
int tcp_call_sock_ops_with(struct sock *sk, int op, struct sk_buff *skb, u32 arg0, u32 arg1, u32 arg2)
{
	struct bpf_sock_ops_kern sock_ops;

	if (!cgroup_bpf_enabled(cg_sock_ops) || !sk)
		return -1;
	// A request has no full socket of its own, so its listener stands in for it. Without a
	// listener reference there is nothing to run on.
	if (sk->skc_state == SK_ST_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;
	if (!sk || !sk_fullsock(sk))
		return -1;
	memset(&sock_ops, 0, BPF_SOCK_OPS_KERN_CLEAR_LEN);
	sock_ops.sk = sk;
	sock_ops.op = (u8)op;
	sock_ops.is_fullsock = 1;
	sock_ops.args[0] = arg0;
	sock_ops.args[1] = arg1;
	sock_ops.args[2] = arg2;
	if (skb) {
		sock_ops.skb = skb;
		// Programs may look at the TCP header but not beyond it.
		sock_ops.skb_data_end = skb->data + tcp_hdrlen(tcp_hdr(skb));
	}
	if (__cgroup_bpf_run_filter_sock_ops(sk, &sock_ops, cg_sock_ops))
		return -1;
	return (int)sock_ops.reply;
}

// Creates the small object that stands for a connection during the handshake. Its reference count
// starts at 0, so it must not be found by others until the caller has entered it somewhere and set
// the count.
struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener, bool attach_listener)
{
	struct request_sock *req = (struct request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN);

	if (!req)
		return nullptr;
	memset((char *)req, 0, ops->obj_size);
	req->rsk_listener = nullptr;
	// Requests answered with a cookie live only for the duration of the call and take no
	// reference. The others must keep the listener alive; if it is just being freed, there will be
	// no request.
	if (attach_listener) {
		if (unlikely(!refcount_inc_not_zero(&sk_listener->skc_refcnt))) {
			kmem_cache_free(ops->slab, req);
			return nullptr;
		}
		req->rsk_listener = sk_listener;
	}
	struct sock *req_sk = req_to_sk(req);
	req->rsk_ops = ops;
	req_sk->skc_prot = sk_listener->skc_prot;
	req_sk->skc_node.pprev = nullptr;
	req_sk->skc_tx_queue_mapping = 0xFFFF;
	req->saved_syn = nullptr;
	req->syncookie = 0;
	req->num_timeout = 0;
	req->num_retrans = 0;
	req->sk = nullptr;
	refcount_set(&req->rsk_refcnt, 0);
	inet_rsk(req)->ireq_opt = nullptr;
	inet_rsk(req)->pktopts = nullptr;
	atomic64_set(&inet_rsk(req)->ir_cookie, 0);
	req_sk->skc_state = SK_ST_NEW_SYN_RECV;
	// The request is looked up in the same table as sockets, so it needs the fields by which those
	// are compared.
	req_sk->skc_net = sock_net(sk_listener);
	req_sk->skc_family = sk_listener->skc_family;
	req->timeout = TCP_TIMEOUT_INIT;
	return req;
}

// Decides what happens to a SYN when the request queue is full: true for a cookie, false for a
// drop. It also counts the event and warns the administrator once per listener.
bool tcp_syn_flood_action(struct sock *sk, const char *proto)
{
	struct net_namespace *net = sock_net(sk);
	int syncookies = READ_ONCE(net->ipv4.sysctl_tcp_syncookies);
	const char *msg = "Dropping request";
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	bool want_cookie = false;

	if (syncookies) {
		msg = "Sending cookies";
		want_cookie = true;
		ext_stats_inc(net, ext_mib::TCPReqQFullDoCookies);
	} else {
		ext_stats_inc(net, ext_mib::TCPReqQFullDrop);
	}
	// Always sending cookies is a choice, not a flood.
	if (!READ_ONCE(queue->synflood_warned) && syncookies != 2 &&
	    __atomic_exchange_n(&queue->synflood_warned, 1u, __ATOMIC_SEQ_CST) == 0 && net_ratelimit()) {
		// The two families differ only in how the address is printed.
		if (sk->skc_family == AF_INET6)
			pr_info("%s: Possible SYN flooding on port [%pI6c]:%u. %s.\n", proto, &sk->skc_v6_rcv_saddr,
				sk->skc_num, msg);
		else
			pr_info("%s: Possible SYN flooding on port %pI4:%u. %s.\n", proto, &sk->skc_rcv_saddr,
				sk->skc_num, msg);
	}
	return want_cookie;
}

// Records the SYN's headers when the listener asked for them; no memory just skips it.
static void tcp_reqsk_record_syn(const struct sock *sk, struct request_sock *req, const struct sk_buff *skb)
{
	// 1 saves the headers from the network layer on, 2 also the link layer's if it is still there.
	u8 level = tcp_sk(sk)->save_syn;

	if (!level)
		return;
	u32 mac_hdrlen = 0;
	const u8 *base = skb_network_header(skb);
	if (level == 2 && skb_has_mac_header(skb)) {
		mac_hdrlen = (u32)(skb_network_header(skb) - (skb->head + skb->mac_header));
		base = skb->head + skb->mac_header;
	}
	u32 network_hdrlen = (u32)(skb_transport_header(skb) - skb_network_header(skb));
	u32 tcp_hdr_len = tcp_hdrlen(tcp_hdr(skb));
	u32 len = mac_hdrlen + network_hdrlen + tcp_hdr_len;
	// Lengths and headers are in one allocation, so the request has a single pointer to free.
	struct tcp_saved_syn *saved = (struct tcp_saved_syn *)kmalloc(sizeof(*saved) + len, GFP_ATOMIC);
	if (!saved)
		return;
	saved->mac_hdrlen = mac_hdrlen;
	saved->network_hdrlen = network_hdrlen;
	saved->tcp_hdrlen = tcp_hdr_len;
	memcpy(saved->data, base, len);
	req->saved_syn = saved;
}

// Fills the request from the SYN and its options. Everything the final ACK needs for a full socket
// must be here, because the SYN itself is not kept.
static void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt, struct sk_buff *skb,
			     const struct sock *sk)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_header *th = tcp_hdr(skb);

	// The SYN-ACK sender chooses the window.
	req->rsk_rcv_wnd = 0;
	// The SYN takes one sequence number, so the next expected one is one higher.
	tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
	tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	tcp_rsk(req)->snt_synack = 0;
	tcp_rsk(req)->last_oow_ack_time = 0;
	req->mss = rx_opt->mss_clamp;
	req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
	ireq->tstamp_ok = rx_opt->tstamp_ok;
	ireq->sack_ok = rx_opt->sack_ok ? 1 : 0;
	ireq->snd_wscale = rx_opt->snd_wscale;
	ireq->wscale_ok = rx_opt->wscale_ok;
	ireq->acked = 0;
	ireq->ecn_ok = 0;
	ireq->ir_rmt_port = th->source;
	ireq->ir_num = ntohs(th->dest);
	// With the sysctl on and no mark of its own, the listener passes the mark of the packet on to
	// the connection, which lets the answers take the same route.
	ireq->ir_mark = (!sk->sk_mark && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)) ? skb->mark
												   : sk->sk_mark;
}

// Decides whether to agree to ECN. Both ECE and CWR in the SYN ask for it. It is granted if the
// sysctl or the route allows it, and in any case if the congestion control or a program needs it.
static void tcp_ecn_create_request(struct request_sock *req, const struct sk_buff *skb, const struct sock *listen_sk,
				   const struct dst_entry *dst)
{
	const struct tcp_header *th = tcp_hdr(skb);
	u8 flags = tcp_hdr_flags(th);

	if (!((flags & TCPHDR_ECE) && (flags & TCPHDR_CWR)))
		return;
	const struct net_namespace *net = sock_net(listen_sk);
	bool ect = (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) != 0;
	u32 ecn_ok_dst = dst ? dst_metric_raw(dst, RTAX_FEATURES) & (RTAX_FEATURE_ECN | DST_FEATURE_ECN_CA) : 0;
	bool ecn_on = READ_ONCE(net->ipv4.sysctl_tcp_ecn) || ecn_ok_dst;
	// The header's reserved bits sit between the data offset and CWR.
	bool reserved = (ntohs(th->doff_flags) >> 8) & 0xF;
	const struct tcp_congestion_ops *ca = inet_csk(listen_sk)->icsk_ca_ops;

	// A SYN should not be marked as capable itself. If it is, without reserved bits in use,
	// something on the path is probably setting the bits, and ECN would not work.
	if ((ecn_on && (!ect || reserved)) || (ca && (ca->flags & TCP_CONG_NEEDS_ECN)) ||
	    (ecn_ok_dst & DST_FEATURE_ECN_CA) || tcp_call_sock_ops((struct sock *)listen_sk, TCP_SOCK_OPS_NEEDS_ECN) == 1)
		inet_rsk(req)->ecn_ok = 1;
}

// Notes when the listener last overflowed, for the cookie check of the final ACK.
void tcp_synq_overflow(const struct sock *sk)
{
	// In a reuseport group the final ACK may reach another listener than the SYN did, so the time
	// is kept for the group. A single listener uses a field that only connections need otherwise.
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	u32 now = (u32)jiffies;
	u32 *stamp = reuse ? &reuse->synq_overflow_ts : (u32 *)&tcp_sk(sk)->rx_opt.ts_recent_stamp;
	u32 last = READ_ONCE(*stamp);

	// Refreshed at most once a second.
	if (now - last > (u32)HZ)
		WRITE_ONCE(*stamp, now);
}

// Answers a SYN on a listener in one of three ways: a Fast Open child at once, a stored request
// with a SYN-ACK, or a cookie with nothing stored. It returns 0 also when the SYN is dropped, so
// the peer hears nothing and tries again. skb stays the caller's.
int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops, struct sock *sk,
		     struct sk_buff *skb)
{
	struct tcp_fo_cookie foc = {.len = -1};
	// Not 0 when the SYN reopens a connection from TIME_WAIT. The number was chosen then so that
	// it lies beyond the old ones, and such a SYN is exempt from the flood checks.
	u32 isn = TCP_SKB_CB(skb)->tcp_tw_isn;
	struct tcp_options_received tmp_opt;
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct sock *fastopen_sk = nullptr;
	struct request_sock *req;
	bool want_cookie = false;
	struct dst_entry *dst;
	struct flowi fl;
	int syncookies = READ_ONCE(net->ipv4.sysctl_tcp_syncookies);

	if ((syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
		want_cookie = tcp_syn_flood_action(sk, rsk_ops->slab_name ? rsk_ops->slab_name : "request_sock_TCP");
		if (!want_cookie)
			goto drop;
	}
	// The finished connections are not being accepted fast enough, so new ones would only wait as
	// well.
	if (READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog)) {
		ext_stats_inc(net, ext_mib::ListenOverflows);
		goto drop;
	}
	req = inet_reqsk_alloc(rsk_ops, sk, !want_cookie);
	if (!req)
		goto drop;
	req->syncookie = want_cookie;
	tcp_rsk(req)->af_specific = af_ops;
	tcp_rsk(req)->ts_off = 0;
	tcp_rsk(req)->is_mptcp = 0;

	memset(&tmp_opt, 0, sizeof(tmp_opt));
	tcp_clear_options(&tmp_opt);
	tmp_opt.mss_clamp = af_ops->mss_clamp;
	tmp_opt.user_mss = tp->rx_opt.user_mss;
	// Fast Open is not offered together with a cookie, so the option is not even read.
	tcp_parse_options(net, skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
	// Without a timestamp a cookie has no room for these.
	if (want_cookie && !tmp_opt.saw_tstamp)
		tcp_clear_options(&tmp_opt);
	// A timestamp in the SYN is at the same time the agreement to use them.
	tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
	tcp_openreq_init(req, &tmp_opt, skb, sk);
	inet_rsk(req)->no_srccheck = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
	inet_rsk(req)->ir_iif = sk->skc_bound_dev_if;

	// The route is needed for the SYN-ACK and for metrics. It is held from here on, so the exits
	// below must release it.
	dst = af_ops->route_req(sk, skb, &fl, req);
	if (!dst)
		goto drop_and_free;
	if (tmp_opt.tstamp_ok)
		tcp_rsk(req)->ts_off = af_ops->init_ts_off(net, skb);

	if (!want_cookie && !isn) {
		int max_syn_backlog = READ_ONCE(net->ipv4.sysctl_tcp_max_syn_backlog);
		int qlen = atomic_read(&inet_csk(sk)->icsk_accept_queue.qlen);

		// The last quarter of the backlog stays for peers known to be alive.
		if (!syncookies && (max_syn_backlog - qlen < (max_syn_backlog >> 2)) &&
		    !tcp_metrics_peer_known(req, dst))
			goto drop_and_release;
		// Only chosen when none was given from TIME_WAIT and no cookie takes its place.
		isn = af_ops->init_seq(skb);
	}

	tcp_ecn_create_request(req, skb, sk, dst);

	if (want_cookie) {
		// The time is noted so that the final ACK's cookie is checked at all.
		tcp_synq_overflow(sk);
		ext_stats_inc(net, ext_mib::SyncookiesSent);
		// The cookie is the initial sequence number: it encodes the MSS and is verified from the
		// final ACK. The MSS is rounded to one of the values it can encode, which is why it is
		// passed as a pointer.
		isn = af_ops->cookie_init_seq(skb, &req->mss);
		// The remaining options travel in the timestamp. Without one there is no place to remember
		// ECN.
		if (!tmp_opt.tstamp_ok)
			inet_rsk(req)->ecn_ok = 0;
	}

	tcp_rsk(req)->snt_isn = isn;
	{
		u32 h = get_random_u32();
		req->rsk_txhash = h ? h : 1;
	}
	tcp_rsk(req)->syn_tos = TCP_SKB_CB(skb)->ip_dsfield;
	// After the MSS is final, as the window is chosen in whole segments.
	tcp_openreq_init_rwin(req, sk, dst);
	// The stored number is one higher than the queue, with 0 for "not recorded".
	if (skb->queue_mapping)
		req_to_sk(req)->skc_rx_queue_mapping = (u16)(skb->queue_mapping - 1);
	if (!want_cookie) {
		tcp_reqsk_record_syn(sk, req, skb);
		fastopen_sk = tcp_fo_passive_open(sk, skb, req, &foc, dst);
	}
	if (fastopen_sk) {
		// The SYN-ACK goes out before the child can be accepted, so data written by the
		// application cannot overtake it.
		af_ops->send_synack(fastopen_sk, dst, &fl, req, &foc, TCP_SYNACK_FASTOPEN, skb);
		if (!inet_csk_reqsk_queue_add(sk, req, fastopen_sk)) {
			// The listener was closed meanwhile. The child is taken apart again, in the order in
			// which it was put together.
			reqsk_fastopen_remove(fastopen_sk, req, false);
			bh_unlock_sock(fastopen_sk);
			sock_put(fastopen_sk);
			goto drop_and_free;
		}
		sk->sk_data_ready(sk);
		bh_unlock_sock(fastopen_sk);
		sock_put(fastopen_sk);
	} else {
		tcp_rsk(req)->tfo_listener = false;
		if (!want_cookie) {
			int t = tcp_call_sock_ops(sk, TCP_SOCK_OPS_TIMEOUT_INIT);

			// A program may choose the first timeout, within the upper limit. 0 or a negative
			// reply means the default.
			req->timeout = t > 0 ? (u32)min(t, TCP_RTO_MAX) : TCP_TIMEOUT_INIT;
			// The request must be findable before the SYN-ACK is sent, as the ACK for it may come
			// back on another CPU at once.
			if (!inet_csk_reqsk_queue_hash_add(sk, req, req->timeout)) {
				// A duplicate request: nothing counted, nothing sent.
				reqsk_free(req);
				dst_release(dst);
				return 0;
			}
		}
		af_ops->send_synack(sk, dst, &fl, req, &foc, want_cookie ? TCP_SYNACK_COOKIE : TCP_SYNACK_NORMAL, skb);
		if (want_cookie) {
			// The cookie holds everything that is needed, so the request is freed and the SYN
			// leaves no memory behind.
			reqsk_free(req);
			return 0;
		}
	}
	reqsk_put(req);
	return 0;

drop_and_release:
	dst_release(dst);
drop_and_free:
	__reqsk_free(req);
drop:
	// Dropped requests are counted on the socket and for the namespace, which is often the only
	// trace they leave.
	atomic_inc(&sk->sk_drops);
	ext_stats_inc(net, ext_mib::ListenDrops);
	return 0;
}
