// TCP's transmit side: the one transmitter every segment leaves through,
// with its header, options and window; MSS and path-MTU probing; the
// receive window offered; and the segments that carry no ordinary data:
// SYN, SYN-ACK, pure ACKs with their delayed-ACK scheduling, RST and FIN.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <net/bpf_sock_helpers.h>
#include <zelvo/filter.h>
#include <zelvo/bpf-cgroup.h>
#include <net/tcp_cong.h>
#include <net/mptcp.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/request_sock.h>
#include <net/net_namespace.h>
#include <uapi/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/unaligned.h>
#include <zelvo/memcontrol.h>
#include <zelvo/minmax.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/mm.h>
#include <zelvo/module_ref.h>
#include <zelvo/percpu.h>
#include <zelvo/bottom_half.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>

// Global gate that is tested before a socket's own tcp_tx_delay counts: in the transmitter, in the
// SYN-ACK builder and in the small-queue limit. While it is false the per-socket delay has no
// effect in those three places.
bool tcp_tx_delay_enabled;

/* The true size of a one-byte buffer: below it the socket has nothing else queued locally. */
#define TCP_ONE_BYTE_TRUESIZE 449
/* The true size that marks a pure ACK for the small-queue and pacing machinery. */
#define TCP_PURE_ACK_TRUESIZE 2
/* Route feature bits. */
#define TCP_RTAX_FEATURE_ECN 0x1
#define TCP_RTAX_FEATURE_ALLFRAG 0x8
/* What the retransmission and delayed-ACK timers may be armed for at most. */
#define TCP_ACK_RETRY_DELAY TCP_DELACK_MAX

// The clock every segment of one send is stamped with.
static void tcp_clock_refresh(struct tcp_sock *tp)
{
	// Both clocks come from one reading, so the nanosecond and microsecond views agree: 5000123456
	// ns gives a tcp_mstamp of 5000123. Pacing compares departure times with tcp_clock_cache, so a
	// send path that skips this call works with the time of the previous one.
	tp->tcp_clock_cache = ktime_get_ns();
	tp->tcp_mstamp = tp->tcp_clock_cache / 1000;
}

// Nanoseconds become milliseconds, the unit the timestamp option is written in. The cast keeps the
// low 32 bits, so the value wraps after about 49.7 days; 1234567890 ns gives 1234.
static u32 tcp_ns_to_ts(u64 ns) { return (u32)(ns / 1000000); }

static u32 tcp_dst_metric(const struct dst_entry *dst, int metric) { return dst_metric_raw(dst, metric); }

static bool tcp_dst_metric_locked(const struct dst_entry *dst, int metric)
{
	// RTAX_LOCK is itself a metric: a bit mask in which bit n says that metric n is locked.
	return tcp_dst_metric(dst, RTAX_LOCK) & (1u << metric);
}

static u32 tcp_dst_mtu(const struct dst_entry *dst)
{
	// The route type's own callback takes precedence because it can compute the MTU; the raw
	// metric is read only when there is no such callback.
	if (dst->ops && dst->ops->mtu)
		return dst->ops->mtu(dst);
	return tcp_dst_metric(dst, RTAX_MTU);
}

// The advertised-MSS metric, or the route's default for its device.
static u32 tcp_dst_advmss(const struct dst_entry *dst)
{
	u32 advmss = tcp_dst_metric(dst, RTAX_ADVMSS);

	// A zero metric means the route names no MSS. If there is no callback either, zero is returned
	// and the callers see it as the smallest value.
	if (!advmss && dst->ops && dst->ops->default_advmss)
		advmss = dst->ops->default_advmss(dst);
	return advmss;
}

bool tcp_under_memory_pressure(const struct sock *sk)
{
	// Pressure in the socket's own memory group is enough, even while the system-wide flag is
	// clear.
	if (sk->sk_memcg && mem_cgroup_under_socket_pressure(sk->sk_memcg))
		return true;
	return READ_ONCE(tcp_memory_pressure);
}

static bool tcp_ca_needs_ecn(const struct sock *sk)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

static void tcp_ca_event_tx_start(struct sock *sk)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	if (ca && ca->cwnd_event)
		ca->cwnd_event(sk, 0 /* transmission starts */);
}

// The flags lie in the low byte of the 16-bit word. Converting the flag alone and OR-ing it in
// gives the same bits as converting the whole word, so the word need not be taken back to host
// order first.
static void tcp_hdr_set_flags(struct tcp_header *th, u8 flags) { th->doff_flags |= cpu_to_be16(flags); }

// A segment without data: its sequence, flags and a count of one.
static void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
	skb->ip_summed = CSUM_PARTIAL;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	tcp_skb_pcount_set(skb, 1);
	TCP_SKB_CB(skb)->tcp_gso_size = 0;
	TCP_SKB_CB(skb)->sacked = 0;
	TCP_SKB_CB(skb)->seq = seq;
	// SYN and FIN take one sequence number each on the wire. A SYN at 1000 therefore ends at 1001,
	// while a pure ACK or RST has end_seq equal to seq, which is how the transmitter later tells
	// that it occupies no sequence space.
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->end_seq = seq;
}

/* ---- Header options ---- */

// The socket whose control group's programs decide, and the record they see:
// a request shows itself (its listener is not locked), a socket itself.
static struct sock *tcp_bpf_hdr_opt_init(struct bpf_sock_ops_kern *sock_ops, struct sock *sk, struct request_sock *req,
					 struct sk_buff *syn_skb, u8 op)
{
	// Only the leading BPF_SOCK_OPS_KERN_CLEAR_LEN bytes are cleared. The callers set the
	// remaining option length themselves, and the skb fields where they have a buffer to show.
	memset(sock_ops, 0, BPF_SOCK_OPS_KERN_CLEAR_LEN);
	sock_ops->op = op;
	if (req) {
		sock_ops->sk = req_to_sk(req);
		sock_ops->syn_skb = syn_skb;
		return req->rsk_listener ? req->rsk_listener : sk;
	}
	sock_ops->is_fullsock = 1;
	sock_ops->sk = sk;
	return sk;
}

static bool tcp_bpf_hdr_opt_wanted(const struct sock *sk)
{
	// The order of the tests matters: sk_fullsock() must pass before tcp_sk() is used, since a
	// request or time-wait socket has no tcp_sock behind it.
	return sk && sk_fullsock(sk) && (tcp_sk(sk)->bpf_sock_ops_cb_flags & BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG) &&
	       cgroup_bpf_enabled(cg_sock_ops);
}

// A program that asks for option room gets it in whole 4-byte words.
void tcp_bpf_reserve_hdr_opt(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct sk_buff *syn_skb,
			     unsigned int *remaining, struct tcp_option_set *opts)
{
	struct bpf_sock_ops_kern sock_ops;
	struct sock *owner = req && req->rsk_listener ? req->rsk_listener : sk;

	if (!tcp_bpf_hdr_opt_wanted(owner) || !*remaining)
		return;
	owner = tcp_bpf_hdr_opt_init(&sock_ops, sk, req, syn_skb, BPF_SOCK_OPS_HDR_OPT_LEN_CB);
	sock_ops.remaining_opt_len = (u8)*remaining;
	if (skb) {
		sock_ops.skb = skb;
		sock_ops.skb_data_end = skb->data;
	}
	// A failing program, or one that took no room, leaves bpf_opt_len as the caller initialised
	// it. With that at zero the later write step returns at once.
	if (__cgroup_bpf_run_filter_sock_ops(owner, &sock_ops, cg_sock_ops) ||
	    sock_ops.remaining_opt_len == *remaining)
		return;
	// The program lowers remaining_opt_len by what it wants. If 20 bytes were free and it leaves
	// 14, it wants 6, gets 8 after rounding, and 12 stay free. The rounding cannot run past the
	// free space as long as that space is itself a multiple of four.
	unsigned int want = *remaining - sock_ops.remaining_opt_len;
	opts->bpf_opt_len = (u8)((want + 3) & ~3U);
	*remaining -= opts->bpf_opt_len;
}

// Bytes a program reserved but did not write, or all of them when it
// failed, must still parse: they become NOPs.
void tcp_bpf_write_hdr_opt(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct sk_buff *syn_skb,
			   struct tcp_option_set *opts)
{
	struct bpf_sock_ops_kern sock_ops;
	u8 max_opt_len = opts->bpf_opt_len;
	unsigned int nr_written = 0;

	if (!max_opt_len)
		return;
	struct tcp_header *th = tcp_hdr(skb);
	// The reserved bytes are the last ones of the header. tcp_hdrlen() reads the data offset, so
	// the caller must have filled in doff_flags before this runs. With a 40-byte header and 8
	// bytes reserved, the program writes from offset 32.
	unsigned int first = tcp_hdrlen(th) - max_opt_len;
	struct sock *owner = tcp_bpf_hdr_opt_init(&sock_ops, sk, req, syn_skb, BPF_SOCK_OPS_WRITE_HDR_OPT_CB);
	sock_ops.remaining_opt_len = max_opt_len;
	sock_ops.skb = skb;
	sock_ops.skb_data_end = (u8 *)th + first;
	if (!__cgroup_bpf_run_filter_sock_ops(owner, &sock_ops, cg_sock_ops))
		nr_written = max_opt_len - sock_ops.remaining_opt_len;
	if (nr_written < max_opt_len)
		memset((u8 *)th + first + nr_written, TCPOPT_NOP, max_opt_len - nr_written);
}

static u8 *tcp_put_word(u8 *p, u32 v)
{
	put_unaligned_be32(v, p);
	return p + 4;
}

void tcp_write_options(struct tcp_header *th, struct tcp_sock *tp, struct tcp_option_set *opts)
{
	// Options are laid down in whole words straight after the fixed 20-byte header. What is
	// written here, and its size, must match what the plan function counted, because the header
	// length was fixed from that count; a difference would shift the payload or leave stray bytes.
	// tp is null for a SYN-ACK, which has no SACK blocks.
	u8 *p = (u8 *)(th + 1);
	u16 options = opts->options;

	// Kind, length and value fit one word: an MSS of 1460 (0x05B4) is written as 0x020405B4.
	// Established segments leave mss at zero and so skip the option.
	if (opts->mss)
		p = tcp_put_word(p, (TCPOPT_MSS << 24) | (TCPOLEN_MSS << 16) | opts->mss);
	if (options & OPTION_TS) {
		// SACK permitted rides in the padding of the timestamp word.
		if (options & OPTION_SACK_ADVERTISE) {
			p = tcp_put_word(p, (TCPOPT_SACK_PERM << 24) | (TCPOLEN_SACK_PERM << 16) | (TCPOPT_TIMESTAMP << 8) |
						    TCPOLEN_TIMESTAMP);
			// Clearing the bit keeps the separate SACK-permitted word further down from being
			// written a second time. The plan functions rely on this sharing: they count no extra
			// bytes for SACK permitted when timestamps are on.
			options &= (u16)~OPTION_SACK_ADVERTISE;
		} else {
			p = tcp_put_word(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
						    TCPOLEN_TIMESTAMP);
		}
		p = tcp_put_word(p, opts->tsval);
		p = tcp_put_word(p, opts->tsecr);
	}
	if (options & OPTION_SACK_ADVERTISE)
		p = tcp_put_word(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) | TCPOLEN_SACK_PERM);
	if (options & OPTION_WSCALE)
		p = tcp_put_word(p, (TCPOPT_NOP << 24) | (TCPOPT_WINDOW << 16) | (TCPOLEN_WINDOW << 8) | opts->ws);
	if (opts->num_sack_blocks && tp) {
		// A duplicate report must come first in the option. With dsack set and three blocks
		// planned, the order is duplicate_sack[0], selective_acks[0], selective_acks[1]; without
		// it, selective_acks[0] to [2].
		bool dsack = tp->rx_opt.dsack;

		p = tcp_put_word(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) |
					    (TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
		for (unsigned int i = 0; i < opts->num_sack_blocks; i++) {
			const struct tcp_sack_block *sp = dsack ? (i == 0 ? &tp->duplicate_sack[0] : &tp->selective_acks[i - 1])
								: &tp->selective_acks[i];
			p = tcp_put_word(p, sp->start_seq);
			p = tcp_put_word(p, sp->end_seq);
		}
		// A duplicate is reported once. Clearing the flag also takes one off the block count that
		// tcp_established_option_plan() computes for the next segment.
		tp->rx_opt.dsack = 0;
	}
	if (options & OPTION_FAST_OPEN_COOKIE) {
		const struct tcp_fo_cookie *foc = opts->fastopen_cookie;
		u8 *q = p;
		unsigned int len;

		if (foc->exp) {
			len = TCPOLEN_EXP_FASTOPEN_BASE + (unsigned int)foc->len;
			q[0] = TCPOPT_EXP;
			q[1] = (u8)len;
			put_unaligned_be16(TCPOPT_FASTOPEN_MAGIC, q + 2);
			q += 4;
		} else {
			len = TCPOLEN_FASTOPEN_BASE + (unsigned int)foc->len;
			q[0] = TCPOPT_FASTOPEN;
			q[1] = (u8)len;
			q += 2;
		}
		memcpy(q, foc->val, (size_t)foc->len);
		q += foc->len;
		// Cookie lengths are even, so the option is either a multiple of four or two bytes short
		// of one. An 8-byte cookie in the standard form takes 2 + 8 = 10 bytes, gets two NOPs, and
		// the cursor moves on by 12. The experimental form takes 4 + 8 = 12 and needs no padding.
		if ((len & 3) == 2) {
			q[0] = TCPOPT_NOP;
			q[1] = TCPOPT_NOP;
		}
		p += ((len + 3) >> 2) * 4;
	}
	if (options & OPTION_MPTCP)
		mptcp_emit_options(th, p, (struct sock *)tp, &opts->mptcp);
}

// The MSS a SYN advertises; a smaller route value replaces the socket's for good.
static u16 tcp_advertise_mss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = sk->sk_dst_cache;
	u16 mss = tp->advmss;

	if (dst) {
		u32 metric = tcp_dst_advmss(dst);
		if (metric < mss) {
			mss = (u16)metric;
			tp->advmss = mss;
		}
	}
	return mss;
}

static unsigned int tcp_fastopen_need(const struct tcp_fo_cookie *foc)
{
	// Must agree with the padding done in tcp_write_options(): an 8-byte cookie needs 12 bytes in
	// either form, and an empty cookie, which asks the peer for one, needs 4.
	unsigned int need = (unsigned int)foc->len + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);

	return ALIGN(need, 4u);
}

static unsigned int tcp_syn_option_plan(struct sock *sk, struct sk_buff *skb, struct tcp_option_set *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct tcp_fastopen_request *fastopen = tp->fastopen_req;
	// The option area holds 40 bytes and is handed out in order of importance. MSS takes 4,
	// timestamps 12 and window scale 4; SACK permitted is free beside timestamps. That leaves 20,
	// enough for an 8-byte Fast Open cookie at 12, with 8 left for multipath or a BPF program.
	unsigned int remaining = MAX_TCP_OPTION_SPACE;

	opts->mss = tcp_advertise_mss(sk);
	remaining -= TCPOLEN_MSS_ALIGNED;

	if (READ_ONCE(net->ipv4.sysctl_tcp_timestamps)) {
		opts->options |= OPTION_TS;
		// The stamp on the skb must be set before the plan is made, as the transmitter does; the
		// per-connection offset is added on top of the millisecond value.
		opts->tsval = tcp_ns_to_ts((u64)skb->tstamp) + tp->tsoffset;
		opts->tsecr = tp->rx_opt.ts_recent;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
		opts->ws = tp->rx_opt.rcv_wscale;
		opts->options |= OPTION_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
		opts->options |= OPTION_SACK_ADVERTISE;
		if (!(opts->options & OPTION_TS))
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	// The cookie length has three meanings: negative sends no Fast Open option, zero asks for a
	// cookie, and a positive length presents one. If the option does not fit it is dropped
	// silently and syn_fastopen is not set here.
	if (fastopen && fastopen->cookie.len >= 0) {
		unsigned int need = tcp_fastopen_need(&fastopen->cookie);

		if (remaining >= need) {
			opts->options |= OPTION_FAST_OPEN_COOKIE;
			opts->fastopen_cookie = &fastopen->cookie;
			remaining -= need;
			tp->syn_fastopen = 1;
			tp->syn_fastopen_exp = fastopen->cookie.exp ? 1 : 0;
		}
	}
	if (tp->is_mptcp) {
		unsigned int size;

		if (mptcp_prepare_syn_options(sk, skb, &size, &opts->mptcp) && remaining >= size) {
			opts->options |= OPTION_MPTCP;
			remaining -= size;
		}
	}
	tcp_bpf_reserve_hdr_opt(sk, skb, nullptr, nullptr, &remaining, opts);
	return MAX_TCP_OPTION_SPACE - remaining;
}

static unsigned int tcp_synack_option_plan(const struct sock *sk, struct request_sock *req, unsigned int mss,
					   struct sk_buff *skb, struct tcp_option_set *opts,
					   struct tcp_fo_cookie *foc, struct sk_buff *syn_skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	unsigned int remaining = MAX_TCP_OPTION_SPACE;

	opts->mss = (u16)mss;
	remaining -= TCPOLEN_MSS_ALIGNED;

	if (ireq->wscale_ok) {
		opts->ws = ireq->rcv_wscale;
		opts->options |= OPTION_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (ireq->tstamp_ok) {
		opts->options |= OPTION_TS;
		// tcp_make_synack() puts the stamp on the skb before it asks for this plan. For a SYN
		// cookie that stamp already has the SYN's options folded in, so taking the time from
		// anywhere else would lose them.
		opts->tsval = tcp_ns_to_ts((u64)skb->tstamp) + tcp_rsk(req)->ts_off;
		opts->tsecr = req->ts_recent;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (ireq->sack_ok) {
		// Only what the SYN offered is answered: window scale, timestamps and SACK each depend on
		// the flag kept in the request. SACK permitted costs its own word only when there is no
		// timestamp word to share.
		opts->options |= OPTION_SACK_ADVERTISE;
		if (!ireq->tstamp_ok)
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	if (foc && foc->len >= 0) {
		unsigned int need = tcp_fastopen_need(foc);

		if (remaining >= need) {
			opts->options |= OPTION_FAST_OPEN_COOKIE;
			opts->fastopen_cookie = foc;
			remaining -= need;
		}
	}
	if (tcp_rsk(req)->is_mptcp) {
		unsigned int size;

		if (mptcp_prepare_synack_options(req, &size, &opts->mptcp) && remaining >= size) {
			opts->options |= OPTION_MPTCP;
			remaining -= size;
		}
	}
	tcp_bpf_reserve_hdr_opt((struct sock *)sk, nullptr, req, syn_skb, &remaining, opts);
	return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_established_option_plan(struct sock *sk, struct sk_buff *skb, struct tcp_option_set *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int size = 0;

	// Only the option bits are reset here. The SACK block count, the MSS and the program's length
	// are left alone, so callers must pass a zeroed set, as the transmitter and
	// tcp_effective_mss() do.
	opts->options = 0;
	if (tp->rx_opt.tstamp_ok) {
		opts->options |= OPTION_TS;
		// A null skb means the caller only wants the size, so there is no stamp to send and zero
		// stands in for it.
		opts->tsval = skb ? tcp_ns_to_ts((u64)skb->tstamp) + tp->tsoffset : 0;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	// Multipath options come before SACK blocks: the blocks take what is left.
	if (tp->is_mptcp) {
		unsigned int remaining = MAX_TCP_OPTION_SPACE - size, opt_size = 0;

		if (mptcp_established_options(sk, skb, &opt_size, remaining, &opts->mptcp)) {
			opts->options |= OPTION_MPTCP;
			size += opt_size;
		}
	}
	unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
	if (eff_sacks) {
		unsigned int remaining = MAX_TCP_OPTION_SPACE - size;

		if (remaining >= TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK) {
			// Blocks fill what is left and the rest are dropped. With timestamps 12 bytes are used
			// and 28 remain: (28 - 4) / 8 = 3 blocks, which makes the options exactly 40 bytes.
			// Without timestamps four blocks fit.
			opts->num_sack_blocks = (u8)min(eff_sacks, (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK);
			size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
		}
	}
	if (tp->bpf_sock_ops_cb_flags & 0x40) {
		unsigned int remaining = MAX_TCP_OPTION_SPACE - size;

		tcp_bpf_reserve_hdr_opt(sk, skb, nullptr, nullptr, &remaining, opts);
		size = MAX_TCP_OPTION_SPACE - remaining;
	}
	return size;
}

/* ---- The transmitter ---- */

// New data carries ECT and takes a pending CWR; ACKs and retransmissions
// travel without ECT unless the congestion control needs it everywhere.
static void tcp_ecn_send(struct sock *sk, struct sk_buff *skb, struct tcp_header *th, unsigned int tcp_header_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);

	if (!(tp->ecn_flags & TCP_ECN_OK))
		return;
	// The headers are already pushed, so skb->len equal to the header length means no data. A
	// sequence before snd_nxt marks a retransmission. The ECT bits live in the socket's tos and
	// persist between segments, which is why the other branch has to clear them again.
	if (skb->len != tcp_header_len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
		WRITE_ONCE(inet->tos, (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0));
		// CWR goes out once, on the first new data after the window was reduced. The GSO type bit
		// tells segmentation that CWR belongs on the first piece alone, not on every packet cut
		// from this buffer.
		if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
			tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
			tcp_hdr_set_flags(th, TCPHDR_CWR);
			skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
		}
	} else if (!tcp_ca_needs_ecn(sk)) {
		WRITE_ONCE(inet->tos, (u8)(inet->tos & ~INET_ECN_MASK));
	}
	// The echo is repeated on each segment for as long as TCP_ECN_DEMAND_CWR stays set, because a
	// single ACK carrying it could be lost.
	if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
		tcp_hdr_set_flags(th, TCPHDR_ECE);
}

// The quick-ACK budget shrinks with each ACK sent; when it runs out the
// connection goes back to delaying ACKs from the shortest timeout.
static void tcp_event_ack_sent(struct sock *sk, u32 rcv_nxt)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (tp->compressed_ack) {
		ext_stats_add(sock_net(sk), ext_mib::TCPAckCompressed, tp->compressed_ack);
		tp->compressed_ack = 0;
		// A queued timer holds a reference on the socket. A result of 1 means it was taken off the
		// queue before it ran, so its reference is dropped here; otherwise that is left to the
		// callback.
		if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
			__sock_put(sk);
	}
	// An ACK built for an older rcv_nxt does not cover what has arrived since, so the scheduled
	// ACK must stay pending.
	if (rcv_nxt != tp->rcv_nxt)
		return;
	if ((icsk->icsk_ack.pending & ICSK_ACK_SCHED) && icsk->icsk_ack.quick) {
		if (icsk->icsk_ack.quick <= 1) {
			icsk->icsk_ack.quick = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		} else {
			icsk->icsk_ack.quick--;
		}
	}
	icsk->icsk_ack.pending = 0;
	icsk->icsk_ack.retry = 0;
}

static void tcp_event_data_sent(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = (u32)jiffies;

	// This runs before tcp_new_data_sent() counts the segment, so zero in flight means that this
	// one starts a new burst after silence.
	if (tcp_packets_in_flight(tp) == 0)
		tcp_ca_event_tx_start(sk);
	tp->lsndtime = now;
	// A reply soon after the peer's data: the exchange is interactive.
	if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato)
		icsk->icsk_ack.pingpong = 1;
}

// Builds the header on one segment and hands it to the network layer. With clone_it set, the
// caller's skb stays untouched by headers and can be retransmitted, and a copy goes out; without
// it, the skb itself is given away. The steps depend on each other: stamp, copy, option plan,
// header, window, option bytes, checksum, counters, then transmission. Returns 0, a negative
// error, or a positive code from the output path.
static int __tcp_transmit_segment(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_option_set opts = {};
	struct tcp_segment_cb *tcb;
	struct tcp_header *th;
	unsigned int tcp_options_size, tcp_header_size;
	struct sk_buff *oskb = nullptr;
	u64 prior_wstamp;
	int err;

	BUG_ON(!skb || !tcp_skb_pcount(skb));

	prior_wstamp = tp->tcp_wstamp_ns;
	// The departure time is never earlier than the clock, but pacing may already have pushed it
	// ahead. With the clock at 1000, a stored time of 900 becomes 1000, while 1200 stays 1200.
	tp->tcp_wstamp_ns = max(tp->tcp_wstamp_ns, tp->tcp_clock_cache);
	skb->tstamp = (s64)tp->tcp_wstamp_ns;
	if (clone_it) {
		// The time-sorted link shares its words with the route and
		// destructor fields: the copy must not inherit it.
		struct list_head anchor = skb->tcp_tsorted_anchor;

		oskb = skb;
		skb->tcp_tsorted_anchor.next = skb->tcp_tsorted_anchor.prev = nullptr;
		// If an earlier transmission still shares this buffer, another plain clone would write its
		// header over bytes that copy is using. A copy with its own header area avoids that.
		if (skb_cloned(oskb))
			skb = __pskb_copy_fclone(oskb, skb_headroom(oskb), gfp_mask, false);
		else
			skb = skb_clone(oskb, gfp_mask);
		oskb->tcp_tsorted_anchor = anchor;
		if (!skb)
			return -ENOBUFS;
		skb->dev = nullptr;
	}

	tcb = TCP_SKB_CB(skb);
	if (unlikely(tcb->tcp_flags & TCPHDR_SYN)) {
		tcp_options_size = tcp_syn_option_plan(sk, skb, &opts);
	} else {
		tcp_options_size = tcp_established_option_plan(sk, skb, &opts);
		// Pieces cut by segmentation offload each carry PSH then; the last must.
		if (tcp_skb_pcount(skb) > 1)
			tcb->tcp_flags |= TCPHDR_PSH;
	}
	tcp_header_size = tcp_options_size + 20;

	// With almost nothing charged locally, or nothing unacknowledged, there is no earlier segment
	// this one could overtake, so it may be given a different transmit queue.
	skb->ooo_okay = sk_wmem_alloc_get(sk) < TCP_ONE_BYTE_TRUESIZE || RB_EMPTY_ROOT(&tp->tcp_rtx_queue);
	skb->pfmemalloc = 0;

	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	// Any previous owner is released before the segment is charged to this socket. The destructor
	// then decides what happens on completion: a pure ACK is merely uncharged, while other
	// segments go through tcp_tsq_skb_free(), which can restart a throttled sender.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = skb->truesize == TCP_PURE_ACK_TRUESIZE ? sock_wfree : tcp_tsq_skb_free;
	refcount_add((int)skb->truesize, &sk->sk_wmem_alloc);
	skb->dst_pending_confirm = READ_ONCE(sk->sk_dst_pending_confirm) ? 1 : 0;

	th = (struct tcp_header *)skb->data;
	th->source = inet->inet_sport;
	th->dest = sk->skc_dport;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(rcv_nxt);
	// The header length sits in the top four bits, counted in words, above the flags. A 32-byte
	// header with ACK set gives 0x8000 | 0x10 = 0x8010.
	th->doff_flags = htons((u16)(((tcp_header_size >> 2) << 12) | tcb->tcp_flags));
	th->check = 0;
	th->urg_ptr = 0;

	// The urgent pointer is a 16-bit offset from this segment's sequence. If the urgent end is 100
	// bytes ahead it is sent as 100; if it is too far away for 16 bits, 0xFFFF is sent on segments
	// close to snd_nxt, so the peer still learns of it.
	if (unlikely(tp->snd_up != tp->snd_una) && before(tcb->seq, tp->snd_up)) {
		if (before(tp->snd_up, tcb->seq + 0x10000)) {
			th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
			tcp_hdr_set_flags(th, TCPHDR_URG);
		} else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
			th->urg_ptr = htons(0xFFFF);
			tcp_hdr_set_flags(th, TCPHDR_URG);
		}
	}

	skb_shinfo(skb)->gso_type = (u32)sk->sk_gso_type;
	if (likely(!(tcb->tcp_flags & TCPHDR_SYN))) {
		th->window = htons(tcp_choose_window(sk));
		tcp_ecn_send(sk, skb, th, tcp_header_size);
	} else {
		// The window of a SYN is never scaled.
		th->window = htons((u16)min(tp->rcv_wnd, 65535U));
	}

	tcp_write_options(th, tp, &opts);
	tcp_bpf_write_hdr_opt(sk, skb, nullptr, nullptr, &opts);

	// The checksum covers the whole header, so it has to follow the last write to it, including
	// the bytes from the BPF program and their NOP padding.
	icsk->icsk_af_ops->send_check(sk, skb);

	if (likely(tcb->tcp_flags & TCPHDR_ACK))
		tcp_event_ack_sent(sk, rcv_nxt);

	if (skb->len != tcp_header_size) {
		tcp_event_data_sent(sk);
		tp->data_segs_out += (u32)tcp_skb_pcount(skb);
		tp->bytes_sent += skb->len - tcp_header_size;
	}

	// snd_nxt has not been advanced yet, so an end_seq beyond it means new sequence space.
	// Segments that occupy none are counted too. Plain retransmissions are left out here and
	// counted as RetransSegs by tcp_retransmit_segment().
	if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		tcp_stats_add(sock_net(sk), tcp_mib::OutSegs, tcp_skb_pcount(skb));

	tp->segs_out += (u32)tcp_skb_pcount(skb);
	if (sk->sk_txhash) {
		skb->hash = sk->sk_txhash;
		skb->l4_hash = 1;
		skb->sw_hash = 0;
	}
	skb_shinfo(skb)->gso_segs = (u16)tcp_skb_pcount(skb);
	skb_shinfo(skb)->gso_size = (u16)tcp_skb_mss(skb);

	// The network layer finds its own (cleared) block at the end of the area.
	memset(&tcb->header, 0, sizeof(tcb->header));

	// The delay, in microseconds, is added to the outgoing buffer only. When that is a clone, the
	// queued original keeps its real stamp, so the artificial delay shows up in round-trip
	// measurements.
	if (READ_ONCE(tcp_tx_delay_enabled) && tp->tcp_tx_delay)
		skb->tstamp += (s64)tp->tcp_tx_delay * 1000;

	err = icsk->icsk_af_ops->queue_xmit(sk, skb, &inet->cork.fl);

	if (unlikely(err > 0)) {
		tcp_enter_cwr(sk);
		// Congestion notified: the packet was queued all the same.
		err = err == 2 ? 0 : err;
	}
	// Only a queued original needs its departure time, list position and rate sample updated. A
	// caller that passes its own copy with clone_it zero has to do this itself, as the misaligned
	// case in tcp_retransmit_segment() does.
	if (!err && oskb) {
		tcp_advance_departure_time(sk, oskb, prior_wstamp);
		tcp_rate_on_send(sk, oskb);
	}
	return err;
}

int tcp_transmit_segment(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt)
{
	return __tcp_transmit_segment(sk, skb, clone_it, gfp_mask, rcv_nxt);
}

/* ---- MSS and path-MTU probing ---- */

int tcp_mtu_to_mss_base(struct sock *sk, int pmtu)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	// Takes off the network header and the fixed TCP header, but no TCP options. An MTU of 1500
	// with a 20-byte network header gives 1460.
	int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - 20;

	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = sk->sk_dst_cache;

		if (dst && (tcp_dst_metric(dst, RTAX_FEATURES) & TCP_RTAX_FEATURE_ALLFRAG))
			mss_now -= icsk->icsk_af_ops->net_frag_header_len;
	}
	// The peer's clamp is applied before the extension headers come off, so those headers reduce a
	// clamped value too. The sysctl floor is applied last and therefore wins over both.
	if (mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	mss_now -= icsk->icsk_ext_hdr_len;
	return max(mss_now, READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss));
}

// Removes the usual options as well: with timestamps tcp_header_len is 32, so 1460 becomes 1460 -
// 12 = 1448.
int tcp_mtu_to_mss(struct sock *sk, int pmtu) { return tcp_mtu_to_mss_base(sk, pmtu) - (tcp_sk(sk)->tcp_header_len - 20); }

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	// The way back from MSS to MTU: 1448 + 32 + 20 = 1500. It is the exact inverse of
	// tcp_mtu_to_mss() only where neither the clamp nor the minimum changed the result there.
	int mtu = mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;

	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = sk->sk_dst_cache;

		if (dst && (tcp_dst_metric(dst, RTAX_FEATURES) & TCP_RTAX_FEATURE_ALLFRAG))
			mtu += icsk->icsk_af_ops->net_frag_header_len;
	}
	return mtu;
}

void tcp_mtup_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net_namespace *net = sock_net(sk);

	// A sysctl value above 1 turns probing on from the start; with 1 it stays off here. The search
	// bounds are MTUs, not segment sizes, so both are built with headers included, and
	// tcp_header_len must already be set for the lower one.
	icsk->icsk_mtup.enabled = READ_ONCE(net->ipv4.sysctl_tcp_mtu_probing) > 1;
	icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + 20 + icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, READ_ONCE(net->ipv4.sysctl_tcp_base_mss));
	icsk->icsk_mtup.probe_size = 0;
	if (icsk->icsk_mtup.enabled)
		icsk->icsk_mtup.probe_timestamp = (u32)jiffies;
}

// Never more than half the largest window the peer offered, so that two
// segments fit; tiny windows bound it to the whole window.
static int tcp_bound_to_half_wnd(struct tcp_sock *tp, int pktsize)
{
	int cutoff = tp->max_window > TCP_MSS_DEFAULT ? (int)(tp->max_window >> 1) : (int)tp->max_window;

	// A zero max_window means the peer has offered nothing yet, and the size passes unchanged.
	// With a largest window of 2000, if that is above TCP_MSS_DEFAULT, a size of 1448 is cut to
	// 1000. The lower bound keeps a tiny window from producing a useless segment size.
	if (cutoff && pktsize > cutoff)
		return max(cutoff, 68 - (int)tp->tcp_header_len);
	return pktsize;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int mss_now;

	// Recomputes the cached MSS for a path MTU. The search ceiling is only ever lowered here;
	// raising it again is left to tcp_mtu_check_reprobe().
	if (icsk->icsk_mtup.search_high > (int)pmtu)
		icsk->icsk_mtup.search_high = (int)pmtu;
	mss_now = tcp_mtu_to_mss(sk, (int)pmtu);
	mss_now = tcp_bound_to_half_wnd(tp, mss_now);
	// Remembering the MTU lets tcp_effective_mss() skip this work until the route reports another
	// one. While probing is enabled the MSS is held to search_low, the size taken as working,
	// however large the path claims to be.
	icsk->icsk_pmtu_cookie = pmtu;
	if (icsk->icsk_mtup.enabled)
		mss_now = min(mss_now, tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low));
	tp->mss_cache = (u32)mss_now;
	return (unsigned int)mss_now;
}

unsigned int tcp_effective_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = sk->sk_dst_cache;
	u32 mss_now = tp->mss_cache;
	struct tcp_option_set opts = {};

	if (dst) {
		u32 mtu = tcp_dst_mtu(dst);
		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	// Options this segment would really carry differ from the usual ones
	// by SACK blocks (smaller) or a missing timestamp (larger).
	unsigned int header_len = tcp_established_option_plan(sk, nullptr, &opts) + 20;
	// mss_cache assumes the usual header. If that is 32 bytes and one SACK block must go along,
	// the header is 20 + 12 + 4 + 8 = 44, so 1448 shrinks to 1436. The signed difference also lets
	// the result grow when the header is shorter.
	if (header_len != tp->tcp_header_len)
		mss_now -= (u32)((int)header_len - (int)tp->tcp_header_len);
	return mss_now;
}

// Restarts the search from the current MSS once an interval has passed
// without a probe.
static void tcp_mtu_check_reprobe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 interval = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_probe_interval);
	u32 delta = (u32)jiffies - icsk->icsk_mtup.probe_timestamp;

	// The unsigned difference stays right when jiffies wraps. The interval is kept in seconds,
	// hence the factor HZ.
	if (delta >= interval * HZ) {
		int mss = (int)tcp_effective_mss(sk);

		icsk->icsk_mtup.probe_size = 0;
		icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + 20 + icsk->icsk_af_ops->net_header_len;
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
		icsk->icsk_mtup.probe_timestamp = (u32)jiffies;
	}
}

// Whether the queue from its head can give len bytes to one probe.
static bool tcp_can_coalesce_send_queue_head(struct sock *sk, int len)
{
	struct sk_buff *skb, *next;

	// A segment marked eor or waiting for an ACK timestamp may be the last piece of the probe but
	// not an inner one, because its boundary would vanish. The length test comes first for that
	// reason. Neighbours must also share the same zerocopy state to be joined.
	skb = tcp_write_queue_head(sk);
	for (; skb; skb = next) {
		next = skb->next == (struct sk_buff *)&sk->sk_write_queue ? nullptr : skb->next;
		if (len <= (int)skb->len)
			break;
		if (TCP_SKB_CB(skb)->eor || TCP_SKB_CB(skb)->txstamp_ack)
			return false;
		if (next && skb_zcopy(skb) != skb_zcopy(next))
			return false;
		len -= (int)skb->len;
	}
	return true;
}

// Moves len bytes of page fragments from skb onto the end of to.
static bool tcp_probe_take_frags(struct sk_buff *to, const struct sk_buff *from, int len)
{
	const struct skb_shared_info *fsh = skb_shinfo(from);
	struct skb_shared_info *tsh = skb_shinfo(to);

	for (int i = 0; i < fsh->nr_frags && len > 0; i++) {
		const struct skb_frag *f = &fsh->frags[i];
		int take = min((int)skb_frag_size(f), len);
		int n = tsh->nr_frags;

		// Data that continues the last fragment just extends it and takes no further page
		// reference, since that fragment already holds one. A new slot needs its own. False is
		// returned when the slots run out, and the caller then drops the partly filled buffer.
		if (n && tsh->frags[n - 1].page == f->page &&
		    tsh->frags[n - 1].offset + tsh->frags[n - 1].len == f->offset) {
			tsh->frags[n - 1].len += (u32)take;
		} else {
			if (n >= SKB_MAX_FRAGS)
				return false;
			get_page(f->page);
			skb_frag_fill(&tsh->frags[n], f->page, f->offset, (unsigned int)take);
			tsh->nr_frags = (u8)(n + 1);
		}
		to->len += (unsigned int)take;
		to->data_len += (unsigned int)take;
		len -= take;
	}
	return len == 0;
}

// Drops len bytes from the front of a segment whose data all lies in fragments.
static void tcp_probe_trim_head(struct sk_buff *skb, int len)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	int eat = len, k = 0;

	// k trails i and closes the gaps left by dropped fragments. Trimming 1300 bytes from two
	// fragments of 1000 releases the first, moves the second's offset on by 300 and leaves it 700
	// long. len must not exceed what the fragments hold.
	for (int i = 0; i < sh->nr_frags; i++) {
		int size = (int)skb_frag_size(&sh->frags[i]);

		if (size <= eat) {
			put_page(sh->frags[i].page);
			eat -= size;
		} else {
			sh->frags[k] = sh->frags[i];
			if (eat) {
				sh->frags[k].offset += (u32)eat;
				sh->frags[k].len -= (u32)eat;
				eat = 0;
			}
			k++;
		}
	}
	sh->nr_frags = (u8)k;
	skb->len -= (unsigned int)len;
	skb->data_len -= (unsigned int)len;
}

// Count 1 up to one MSS, else whole MSS-sized pieces.
static void tcp_set_skb_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	// 3000 bytes at an MSS of 1448 count as 3 packets. The test for a zero MSS comes along so that
	// the division below cannot fail.
	if (skb->len <= mss_now || !mss_now) {
		tcp_skb_pcount_set(skb, 1);
		TCP_SKB_CB(skb)->tcp_gso_size = 0;
	} else {
		tcp_skb_pcount_set(skb, (int)((skb->len + mss_now - 1) / mss_now));
		TCP_SKB_CB(skb)->tcp_gso_size = (u16)mss_now;
	}
}

// Tries to send one segment larger than the current MSS, to learn whether the path carries it.
// Returns 1 when a probe went out, 0 when the caller should send nothing and wait for room to
// open, and -1 when no probe is possible and normal sending should continue.
int tcp_mtu_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *nskb, *next;
	int probe_size, size_needed, copy, len, interval, mss_now;

	// Probing needs a quiet, healthy connection: no probe outstanding, no loss recovery, a window
	// of at least 11 packets, and no SACK blocks to report, since those would take option space
	// from the probe.
	if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_Open ||
	    tcp_snd_cwnd(tp) < 11 || tp->rx_opt.num_sacks || tp->rx_opt.dsack)
		return -1;

	mss_now = (int)tcp_effective_mss(sk);
	// The probe is the middle of the search range. With bounds 1064 and 1500 it is 1282, or an MSS
	// of 1230 with a 52-byte header. Enough data must follow for a loss to be noticed: with
	// reordering 3 and an MSS of 1012, size_needed is 1230 + 4 * 1012 = 5278.
	probe_size = tcp_mtu_to_mss(sk, (icsk->icsk_mtup.search_high + icsk->icsk_mtup.search_low) >> 1);
	size_needed = probe_size + ((int)tp->reordering + 1) * (int)tp->mss_cache;
	interval = icsk->icsk_mtup.search_high - icsk->icsk_mtup.search_low;
	if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high) ||
	    interval < READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_probe_threshold)) {
		tcp_mtu_check_reprobe(sk);
		return -1;
	}
	if ((int)(tp->write_seq - tp->snd_nxt) < size_needed)
		return -1;
	if ((int)tp->snd_wnd < size_needed)
		return -1;
	if (after(tp->snd_nxt + (u32)size_needed, tp->snd_una + tp->snd_wnd))
		return 0;
	// The probe is charged as two packets, so two must fit. If they do not and nothing is in
	// flight, no ACK will come to make room, so the answer is -1 and normal sending goes on;
	// otherwise waiting is worthwhile.
	if (tcp_packets_in_flight(tp) + 2 > tcp_snd_cwnd(tp)) {
		if (!tcp_packets_in_flight(tp))
			return -1;
		return 0;
	}
	if (!tcp_can_coalesce_send_queue_head(sk, probe_size))
		return -1;

	nskb = tcp_alloc_send_skb(sk, GFP_ATOMIC, false);
	if (!nskb)
		return -1;

	// The payload references the queued pages; nothing is copied.
	len = 0;
	for (skb = tcp_write_queue_head(sk); skb && len < probe_size; skb = skb->next == (struct sk_buff *)&sk->sk_write_queue ? nullptr : skb->next) {
		copy = min((int)skb->len, probe_size - len);
		// Bytes in the linear area cannot be shared by page reference, so such a segment ends the
		// attempt. The queue has not been changed yet, and freeing nskb releases the page
		// references it took.
		if (skb_headlen(skb) || !tcp_probe_take_frags(nskb, skb, copy)) {
			kfree_skb(nskb);
			return -1;
		}
		len += copy;
	}
	// The last step that can fail before the queue is altered. Below it the probe is linked in
	// front and the bytes it covers are taken away from the segments behind it.
	if (!sk_wmem_schedule(sk, probe_size)) {
		kfree_skb(nskb);
		return -1;
	}
	// Charged whole, as every queued segment is: its free takes back its
	// true size, header part included.
	nskb->truesize += (unsigned int)probe_size;
	sk->sk_wmem_queued += (int)nskb->truesize;
	sk_mem_charge(sk, (int)nskb->truesize);

	skb = tcp_write_queue_head(sk);
	TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
	TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)probe_size;
	TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
	TCP_SKB_CB(nskb)->sacked = 0;
	nskb->ip_summed = CSUM_PARTIAL;
	__skb_queue_before(&sk->sk_write_queue, skb, nskb);
	if (tp->highest_sack == skb)
		tp->highest_sack = nskb;

	len = 0;
	for (skb = nskb->next; skb != (struct sk_buff *)&sk->sk_write_queue && len < probe_size; skb = next) {
		next = skb->next;
		copy = min((int)skb->len, probe_size - len);
		if ((int)skb->len <= copy) {
			// Wholly in the probe: it hands over its flags and marks.
			TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
			TCP_SKB_CB(nskb)->eor = TCP_SKB_CB(skb)->eor;
			TCP_SKB_CB(nskb)->txstamp_ack = TCP_SKB_CB(skb)->txstamp_ack;
			__skb_unlink(skb, &sk->sk_write_queue);
			sk->sk_wmem_queued -= (int)skb->truesize;
			sk_mem_uncharge(sk, (int)skb->truesize);
			__kfree_skb(skb);
		} else {
			// The segment is only partly covered and its tail stays queued, so FIN and PSH stay
			// with that tail; in the probe they would sit before the end of the data.
			TCP_SKB_CB(nskb)->tcp_flags |= (u8)(TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH));
			tcp_probe_trim_head(skb, copy);
			tcp_set_skb_tso_segs(skb, (unsigned int)mss_now);
			TCP_SKB_CB(skb)->seq += (u32)copy;
		}
		len += copy;
	}

	tcp_skb_pcount_set(nskb, 1);
	TCP_SKB_CB(nskb)->tcp_gso_size = 0;
	tcp_clock_refresh(tp);
	// If transmission fails, the merged segment simply remains at the head of the write queue, its
	// data intact, and -1 tells the caller to carry on as usual.
	if (!tcp_transmit_segment(sk, nskb, 1, GFP_ATOMIC, tp->rcv_nxt)) {
		// The probe counts as two packets of the window.
		tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) - 1);
		tcp_new_data_sent(sk, nskb);
		// probe_size is stored as an MTU, comparable with the search bounds, and being nonzero it
		// blocks a second probe. The sequence range lets a later ACK or loss be matched to this
		// segment.
		icsk->icsk_mtup.probe_size = (u32)tcp_mss_to_mtu(sk, (int)nskb->len);
		tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
		tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
		return 1;
	}
	return -1;
}

/* ---- Receive-window selection ---- */

void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd)
{
	struct net_namespace *net = sock_net(sk);
	u32 uspace, clamp;

	if (space < 0)
		space = 0;
	// No clamp given means the largest window that scaling can express. With space 65536 and an
	// MSS of 1460, the space is rounded down to 44 * 1460 = 64240, so that the first window holds
	// whole segments; the unscaled field then limits it to 65535.
	clamp = *window_clamp ? *window_clamp : (65535U << TCP_MAX_WSCALE);
	uspace = min((u32)space, clamp);
	if (uspace > mss)
		uspace = uspace / mss * mss;

	if (READ_ONCE(net->ipv4.sysctl_tcp_workaround_signed_windows))
		*rcv_wnd = min(uspace, 32767U);
	else
		*rcv_wnd = min(uspace, 65535U);
	// The route's initial window is counted in segments and can only reduce the result, not raise
	// it.
	if (init_rcv_wnd)
		*rcv_wnd = min(*rcv_wnd, init_rcv_wnd * mss);

	*rcv_wscale = 0;
	if (wscale_ok) {
		// The shift has to serve the largest buffer the socket may grow to, since it cannot change
		// after the SYN. For 6291456 bytes, ilog2 is 22 and the shift 22 - 15 = 7. It is then held
		// between 0 and TCP_MAX_WSCALE.
		u32 s = max(uspace, (u32)READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]));

		s = max(s, (u32)READ_ONCE(sysctl_rmem_max));
		s = min(s, clamp);
		int shift = s ? ilog2(s) - 15 : 0;
		*rcv_wscale = (u8)(shift < 0 ? 0 : shift > TCP_MAX_WSCALE ? TCP_MAX_WSCALE : shift);
	}
	*window_clamp = min(clamp, 65535U << *rcv_wscale);
}

// Under memory pressure the window grows no further than a few segments,
// but never below what reserved memory still holds free.
static void tcp_adjust_rcv_ssthresh(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);
	if (sk->sk_reserved_mem) {
		// Reserved memory not used by queued or received data. If send and receive use have
		// already passed the reservation the value is not positive, and the limit of four segments
		// stands.
		int unused = (int)sk->sk_reserved_mem - sk->sk_wmem_queued - sk_rmem_alloc_get(sk);

		if (unused > 0)
			tp->rcv_ssthresh = max(tp->rcv_ssthresh, (u32)tcp_win_from_space(sk, unused));
	}
}

static bool tcp_shrink_allowed(const struct sock *sk)
{
	return READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_shrink_window) && tcp_sk(sk)->rx_opt.rcv_wscale;
}

// Works out the window to offer from free receive space, without recording it; tcp_choose_window()
// does that. Multipath sockets substitute their own space figures. Returns 0 rather than a window
// too small to be useful.
u32 tcp_compute_window(const struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int mss = icsk->icsk_ack.rcv_mss;
	int free_space = tcp_space(sk);
	int allowed_space = tcp_full_space(sk);
	int full_space, window;

	if (tp->is_mptcp)
		mptcp_subflow_rcv_space(sk, &free_space, &allowed_space);

	full_space = min((int)tp->window_clamp, allowed_space);
	// On a buffer smaller than one segment the comparisons below use the whole buffer instead, or
	// no window could ever be offered.
	if (unlikely(mss > full_space)) {
		mss = full_space;
		if (mss <= 0)
			return 0;
	}

	if (tcp_shrink_allowed(sk)) {
		int unit = 1 << tp->rx_opt.rcv_wscale;

		// When shrinking is allowed, the space is rounded down to a whole scale unit, so the
		// shifted field states it exactly. A value below what was offered before is acceptable in
		// this mode, and tcp_choose_window() lets it through.
		free_space = free_space & ~(unit - 1);
		if (free_space < (full_space >> 1)) {
			icsk->icsk_ack.quick = 0;
			if (tcp_under_memory_pressure(sk))
				tcp_adjust_rcv_ssthresh((struct sock *)sk);
			// Less than a sixteenth of the buffer, or less than one segment, is offered as zero.
			// Small openings would draw a stream of small segments from the peer.
			if (free_space < (allowed_space >> 4) || free_space < mss || free_space < unit)
				return 0;
		}
		if (free_space > (int)tp->rcv_ssthresh)
			free_space = ALIGN((int)tp->rcv_ssthresh, unit);
		return (u32)free_space;
	}

	if (free_space < (full_space >> 1)) {
		// With more than half the buffer in use, quick ACKs stop, so that the peer is not urged on
		// while the reader lags.
		icsk->icsk_ack.quick = 0;
		if (tcp_under_memory_pressure(sk))
			tcp_adjust_rcv_ssthresh((struct sock *)sk);
		// Space below one scale unit becomes 0 here. Otherwise the rounding up near the end would
		// turn it into a whole unit that the buffer does not have.
		free_space = free_space & ~((1 << tp->rx_opt.rcv_wscale) - 1);
		if (free_space < (allowed_space >> 4) || free_space < mss)
			return 0;
	}
	if (free_space > (int)tp->rcv_ssthresh)
		free_space = (int)tp->rcv_ssthresh;

	if (tp->rx_opt.rcv_wscale)
		return (u32)ALIGN(free_space, 1 << tp->rx_opt.rcv_wscale);

	// Without scaling, keep the offered window unless it moved by an MSS:
	// small updates only make the peer send odd-sized segments. A socket
	// that never had a receive-MSS estimate counts in bytes.
	if (mss <= 0)
		mss = 1;
	// With mss 1000 and a current window of 4000: free space of 4500 keeps 4000, because the gain
	// is under one segment; free space of 5200 gives 5000. A free space below the current window
	// is rounded down to whole segments, and the caller decides whether that may be shown.
	window = (int)tp->rcv_wnd;
	if (window <= free_space - mss || window > free_space)
		window = free_space / mss * mss;
	else if (mss == full_space && free_space > window + (full_space >> 1))
		window = free_space;
	return (u32)window;
}

// Returns the scaled value for the header's window field and records the offer. rcv_wup + rcv_wnd
// is the right edge promised to the peer, so both are updated together and this must be called
// only for a segment about to be sent.
u16 tcp_choose_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	u32 old_win = tp->rcv_wnd;
	u32 cur_win, new_win;

	// Memory ran out, so a zero window is sent even if more had been offered. Clearing pred_flags
	// makes the next segments miss the receive fast path.
	if (unlikely(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_NOMEM)) {
		tp->pred_flags = 0;
		tp->rcv_wnd = 0;
		tp->rcv_wup = tp->rcv_nxt;
		return 0;
	}

	// What is left of the last offer: with rcv_wup 1000, rcv_wnd 5000 and rcv_nxt 4000, 2000 bytes
	// remain. The signed type catches a peer that sent past the edge; that counts as 0 rather than
	// as a huge number.
	int offered = (int)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	cur_win = offered > 0 ? (u32)offered : 0;
	new_win = tcp_compute_window(sk);
	if (new_win < cur_win && !tcp_shrink_allowed(sk)) {
		// Window already offered is never taken back.
		if (new_win == 0)
			ext_stats_inc(net, ext_mib::TCPWantZeroWindowAdv);
		// Rounded up because the shift below cuts off low bits. With a scale of 7, keeping 1000
		// gives 1024 and a field of 8; unrounded the field would be 7, or 896 bytes, and the edge
		// would move back.
		new_win = ALIGN(cur_win, 1U << tp->rx_opt.rcv_wscale);
	}
	tp->rcv_wnd = new_win;
	tp->rcv_wup = tp->rcv_nxt;

	// Without scaling, this sysctl caps the field at 32767 for peers that treat it as signed.
	// Otherwise the limit is what a 16-bit field can express after the shift.
	if (!tp->rx_opt.rcv_wscale && READ_ONCE(net->ipv4.sysctl_tcp_workaround_signed_windows))
		new_win = min(new_win, 32767U);
	else
		new_win = min(new_win, 65535U << tp->rx_opt.rcv_wscale);
	new_win >>= tp->rx_opt.rcv_wscale;

	if (new_win == 0) {
		tp->pred_flags = 0;
		if (old_win)
			ext_stats_inc(net, ext_mib::TCPToZeroWindowAdv);
	} else if (old_win == 0) {
		ext_stats_inc(net, ext_mib::TCPFromZeroWindowAdv);
	}
	return (u16)new_win;
}

/* ---- Connection set-up ---- */

static void tcp_connect_rcv_mss_init(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int hint = min_t(unsigned int, tp->advmss, tp->mss_cache);

	// A first guess at the peer's segment size: no more than half the window or the default MSS,
	// so that it errs on the small side. The minimum comes last and therefore wins, even over a
	// small window.
	hint = min(hint, tp->rcv_wnd / 2);
	hint = min(hint, (unsigned int)TCP_MSS_DEFAULT);
	hint = max(hint, (unsigned int)TCP_MIN_MSS);
	inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}

// Algorithms living in BPF maps are held through their map, not a module.
static bool tcp_route_ca_pin(const struct tcp_congestion_ops *ca)
{
	// False for a BPF-owned algorithm also means that tcp_connect_init() does not take it from the
	// route, and the socket keeps the one it has.
	return ca->owner != TCP_CA_BPF_OWNER && try_module_get(ca->owner);
}

static void tcp_route_ca_unpin(const struct tcp_congestion_ops *ca)
{
	if (ca && ca->owner != TCP_CA_BPF_OWNER)
		module_put(ca->owner);
}

static void tcp_connect_init(struct sock *sk)
{
	const struct dst_entry *dst = sk->sk_dst_cache;
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	u32 rcv_wnd;
	u8 rcv_wscale;

	tp->tcp_header_len = 20;
	// The usual header length assumes timestamps will be agreed. It has to be known before
	// tcp_mtup_init() and tcp_sync_mss(), which both convert between MTU and MSS with it, and the
	// user's MSS clamp must be in place for the same reason.
	if (READ_ONCE(net->ipv4.sysctl_tcp_timestamps))
		tp->tcp_header_len += TCPOLEN_TSTAMP_ALIGNED;

	if (tp->rx_opt.user_mss)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tp->max_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst ? tcp_dst_mtu(dst) : 0);

	if (dst) {
		u32 key = tcp_dst_metric(dst, RTAX_CC_ALGO);
		const struct tcp_congestion_ops *ca = key ? tcp_ca_find_by_key(key) : nullptr;

		// The route's algorithm replaces the socket's only when it can be pinned.
		if (ca && ca != inet_csk(sk)->icsk_ca_ops && tcp_route_ca_pin(ca)) {
			// The new algorithm is already pinned when the old one is let go, so the socket holds
			// a usable one throughout. If pinning fails, the old one stays.
			tcp_route_ca_unpin(inet_csk(sk)->icsk_ca_ops);
			inet_csk(sk)->icsk_ca_ops = ca;
			inet_csk(sk)->icsk_ca_dst_locked = tcp_dst_metric_locked(dst, RTAX_CC_ALGO);
		}
		if (!tp->window_clamp)
			tp->window_clamp = tcp_dst_metric(dst, RTAX_WINDOW);
		tp->advmss = (u16)tcp_dst_advmss(dst);
	}
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
		tp->advmss = tp->rx_opt.user_mss;
	tcp_connect_rcv_mss_init(sk);

	// When the user fixed the receive buffer, the window may not promise more than that buffer
	// holds. A clamp of zero means no clamp has been set.
	if ((sk->sk_userlocks & SK_USERLOCK_RCVBUF) &&
	    (tp->window_clamp > (u32)tcp_full_space(sk) || tp->window_clamp == 0))
		tp->window_clamp = (u32)tcp_full_space(sk);

	u32 rcv_wnd_hint = dst ? tcp_dst_metric(dst, RTAX_INITRWND) : 0;
	// The MSS is reduced by the option bytes only if a peer timestamp is already known.
	// window_clamp is both read and rewritten by this call, so the adjustments above must come
	// before it.
	tcp_select_initial_window(sk, tcp_full_space(sk),
				  tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - 20 : 0),
				  &rcv_wnd, &tp->window_clamp, READ_ONCE(net->ipv4.sysctl_tcp_window_scaling),
				  &rcv_wscale, rcv_wnd_hint);
	tp->rcv_wnd = rcv_wnd;
	tp->rx_opt.rcv_wscale = rcv_wscale & 0xF;
	tp->rcv_ssthresh = tp->rcv_wnd;

	WRITE_ONCE(sk->sk_err, 0);
	sock_reset_flag(sk, SK_FLAG_DONE);
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	// Old data is dropped before the send pointers are moved. Afterwards snd_una, snd_nxt and
	// write_seq are equal, which means nothing is outstanding, and that matches the counters
	// zeroed below.
	tcp_purge_send_queues(sk);
	tp->snd_una = tp->write_seq;
	tp->snd_sml = tp->write_seq;
	tp->snd_up = tp->write_seq;
	WRITE_ONCE(tp->snd_nxt, tp->write_seq);

	// A socket under repair keeps the receive sequence it was given; a normal one learns it from
	// the SYN-ACK. rcv_wup and copied_seq then follow, so nothing counts as unread.
	if (likely(!tp->repair))
		tp->rcv_nxt = 0;
	else
		tp->rcv_tstamp = (u32)jiffies;
	tp->rcv_wup = tp->rcv_nxt;
	WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);

	inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
	tp->retrans_stamp = 0;
	tp->undo_marker = 0;
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->sacked_out = 0;
}

// A segment queued as sent: memory charged, the write sequence past it.
static void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_segment_cb *tcb = TCP_SKB_CB(skb);

	// The caller has already counted the SYN, so only data is added. For a SYN at 1000 with 500
	// bytes, end_seq goes from 1001 to 1501, and write_seq follows it.
	tcb->end_seq += skb->len;
	sk->sk_wmem_queued += (int)skb->truesize;
	sk_mem_charge(sk, (int)skb->truesize);
	WRITE_ONCE(tp->write_seq, tcb->end_seq);
	tp->packets_out += (u32)tcp_skb_pcount(skb);
}

static void tcp_ecn_send_syn(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = sk->sk_dst_cache;
	bool needs_ecn = tcp_ca_needs_ecn(sk);
	// ECE and CWR together on a SYN are the request for ECN. It is made if the sysctl, the
	// congestion control or the route asks for it. TCP_ECN_OK is set here only as an offer, while
	// the answer is still open.
	bool use_ecn = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn) == 1 || needs_ecn ||
		       (dst && (tcp_dst_metric(dst, RTAX_FEATURES) & TCP_RTAX_FEATURE_ECN));

	tp->ecn_flags = 0;
	if (use_ecn) {
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_flags = TCP_ECN_OK;
		if (needs_ecn) {
			struct inet_sock *inet = inet_sk(sk);
			WRITE_ONCE(inet->tos, (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0));
		}
	}
}

static struct sk_buff *tcp_alloc_control_skb(struct sock *sk, gfp_t gfp, bool fclone)
{
	struct sk_buff *skb = fclone ? alloc_skb_fclone(MAX_TCP_HEADER, gfp) : alloc_skb(MAX_TCP_HEADER, gfp);

	if (skb) {
		// The whole buffer becomes headroom, so the TCP options and the lower headers can be
		// pushed in front later without reallocating.
		skb_reserve(skb, MAX_TCP_HEADER);
		skb->ip_summed = CSUM_PARTIAL;
		(void)sk;
	}
	return skb;
}

// The SYN with data for a peer whose cookie we hold; falls back to a
// plain SYN asking for a cookie whenever something is missing.
static int tcp_send_syn_data(struct sock *sk, struct sk_buff *syn)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fastopen_request *fo = tp->fastopen_req;
	struct page_fragment *pfrag = &sk->sk_frag;
	struct sk_buff *syn_data;
	int space, err = 0;

	tp->rx_opt.mss_clamp = tp->advmss;
	if (!tcp_fo_client_cookie(sk, &tp->rx_opt.mss_clamp, &fo->cookie))
		goto fallback;

	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);

	// Room for the SYN's options beside the data, whatever the plan.
	space = tcp_mtu_to_mss_base(sk, (int)icsk->icsk_pmtu_cookie) - MAX_TCP_OPTION_SPACE;
	if (space < 0)
		space = 0;
	if ((size_t)space > fo->size)
		space = (int)fo->size;
	if (space > 0 && !sk_page_frag_refill(sk, pfrag))
		goto fallback;

	syn_data = alloc_skb(MAX_TCP_HEADER, sk->sk_allocation);
	if (!syn_data)
		goto fallback;
	skb_reserve(syn_data, MAX_TCP_HEADER);
	// Copying the control block gives the data segment the SYN's sequence and flags, so it goes
	// out as a SYN with data while the plain SYN stays in the retransmit queue.
	memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
	if (space > 0) {
		// Less room in the page fragment just shortens the data. If socket memory cannot be had,
		// none is taken and the SYN goes out empty.
		space = min_t(int, space, pfrag->size - pfrag->offset);
		if (!sk_wmem_schedule(sk, space))
			space = 0;
	}
	if (space > 0) {
		size_t copied = _copy_from_iter((u8 *)page_address(pfrag->page) + pfrag->offset, (size_t)space,
						&fo->data->msg_iter);
		if (!copied) {
			kfree_skb(syn_data);
			goto fallback;
		}
		space = (int)copied;
		skb_fill_page_desc(syn_data, 0, pfrag->page, pfrag->offset, space);
		get_page(pfrag->page);
		syn_data->len += (unsigned int)space;
		syn_data->data_len += (unsigned int)space;
		syn_data->truesize += (unsigned int)space;
		pfrag->offset = (u16)(pfrag->offset + space);
	} else {
		space = 0;
	}
	// Clearing the pointer shows that the whole message was consumed; fo->copied carries the
	// number of bytes in either case.
	if ((size_t)space == fo->size)
		fo->data = nullptr;
	fo->copied = space;

	tcp_connect_queue_skb(sk, syn_data);
	if (syn_data->len)
		tcp_limit_chrono_start(sk, TCP_CHRONO_BUSY);

	err = tcp_transmit_segment(sk, syn_data, 1, sk->sk_allocation, tp->rcv_nxt);
	syn->tstamp = syn_data->tstamp;
	// The queued copy carries only the data: the SYN is its own segment.
	TCP_SKB_CB(syn_data)->seq++;
	TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
	if (!err) {
		tp->syn_data = space > 0;
		tcp_rbtree_insert(&tp->tcp_rtx_queue, syn_data);
		ext_stats_inc(sock_net(sk), ext_mib::TCPOrigDataSent);
		goto done;
	}
	// The data returns to the write queue and its packet count is taken back. Then the plain SYN
	// is sent alone, and tcp_connect() moves snd_nxt back to the start of this data, so it is sent
	// once the connection is up.
	__skb_queue_tail(&sk->sk_write_queue, syn_data);
	tp->packets_out -= (u32)tcp_skb_pcount(syn_data);

fallback:
	// A cookie that was held is dropped to length zero, so the fallback SYN asks for a fresh one.
	// A negative length stays, and no option is sent.
	if (fo->cookie.len > 0)
		fo->cookie.len = 0;
	err = tcp_transmit_segment(sk, syn, 1, sk->sk_allocation, tp->rcv_nxt);
	if (err)
		tp->syn_fastopen = 0;
done:
	// Retransmitted SYNs carry no Fast Open option.
	fo->cookie.len = -1;
	return err;
}

int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;
	struct sk_buff *buff;
	int err;

	tcp_call_sock_ops(sk, TCP_SOCK_OPS_TCP_CONNECT);
	if (af->rebuild_header && af->rebuild_header(sk))
		return -EHOSTUNREACH;
	tcp_connect_init(sk);
	// A socket under repair has its state restored by hand, so no SYN is sent.
	if (unlikely(tp->repair))
		return 0;

	buff = tcp_alloc_control_skb(sk, sk->sk_allocation, true);
	if (unlikely(!buff))
		return -ENOBUFS;
	// Charging by force and releasing at once leaves the pages in the socket's forward allocation.
	// tcp_connect_queue_skb() then draws on them, so the SYN can be queued even at the memory
	// limit.
	tcp_force_mem_charge(sk, (int)buff->truesize);
	sk_mem_uncharge(sk, (int)buff->truesize);
	// With write_seq 1000, the SYN gets sequence 1000 and ends at 1001; write_seq becomes 1001
	// here, and the queueing step sets it to the same value.
	tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
	tcp_clock_refresh(tp);
	tp->retrans_stamp = (u32)(tp->tcp_mstamp / 1000);
	tcp_connect_queue_skb(sk, buff);
	tcp_ecn_send_syn(sk, buff);
	tcp_rbtree_insert(&tp->tcp_rtx_queue, buff);

	err = tp->fastopen_req ? tcp_send_syn_data(sk, buff)
			       : tcp_transmit_segment(sk, buff, 1, sk->sk_allocation, tp->rcv_nxt);
	// Other send errors are not reported. The SYN is in the retransmit queue, and the timer armed
	// below sends it again.
	if (err == -ECONNREFUSED)
		return err;

	// snd_nxt moves only after the SYN was passed on, so the transmitter still saw it as new. If
	// Fast Open data was put back in the write queue, snd_nxt is pulled back to it, since those
	// bytes have not been sent.
	WRITE_ONCE(tp->snd_nxt, tp->write_seq);
	tp->pushed_seq = tp->write_seq;
	buff = tcp_write_queue_head(sk);
	if (unlikely(buff)) {
		WRITE_ONCE(tp->snd_nxt, TCP_SKB_CB(buff)->seq);
		tp->pushed_seq = TCP_SKB_CB(buff)->seq;
	}
	tcp_stats_inc(sock_net(sk), tcp_mib::ActiveOpens);
	tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto);
	return 0;
}

struct sk_buff *tcp_make_synack(const struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type,
				struct sk_buff *syn_skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_option_set opts = {};
	struct tcp_header *th;
	struct sk_buff *skb;
	unsigned int tcp_header_size;
	u64 now;
	int mss;

	skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
	if (unlikely(!skb)) {
		// The route reference belongs to this function from the call on. It is released here on
		// failure and otherwise handed to the skb.
		dst_release(dst);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);

	// Decides which socket is charged: the request for a normal SYN-ACK, the socket itself for
	// Fast Open, and none for a SYN cookie.
	switch (synack_type) {
	case TCP_SYNACK_NORMAL:
		skb_set_owner_w(skb, req_to_sk(req));
		break;
	case TCP_SYNACK_COOKIE:
		break;
	case TCP_SYNACK_FASTOPEN:
		skb_set_owner_w(skb, (struct sock *)sk);
		break;
	}
	skb_dst_set(skb, dst);

	mss = (int)tcp_dst_advmss(dst);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;

	// The time of the first SYN-ACK is kept in microseconds and not overwritten by repeats, so a
	// later round-trip sample knows when the exchange began. The cookie form may shift the time to
	// encode options, and the option plan below must see that shifted value.
	now = ktime_get_ns();
	// A cookie's SYN-ACK carries the SYN's options in its timestamp.
	if (synack_type == TCP_SYNACK_COOKIE && inet_rsk(req)->tstamp_ok)
		now = cookie_options_stamp(req, now);
	else if (!tcp_rsk(req)->snt_synack)
		tcp_rsk(req)->snt_synack = now / 1000;
	skb->tstamp = (s64)now;

	skb->hash = req->rsk_txhash;
	skb->l4_hash = 1;
	tcp_header_size = tcp_synack_option_plan(sk, req, (unsigned int)mss, skb, &opts, foc, syn_skb) + 20;

	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	th = (struct tcp_header *)skb->data;
	memset(th, 0, sizeof(*th));
	u8 flags = TCPHDR_SYN | TCPHDR_ACK;
	if (ireq->ecn_ok)
		flags |= TCPHDR_ECE;
	th->source = htons(ireq->ir_num);
	th->dest = ireq->ir_rmt_port;
	skb->mark = ireq->ir_mark;
	skb->ip_summed = CSUM_PARTIAL;
	th->seq = htonl(tcp_rsk(req)->snt_isn);
	th->ack_seq = htonl(tcp_rsk(req)->rcv_nxt);
	// The window of a SYN-ACK is never scaled.
	th->window = htons((u16)min(req->rsk_rcv_wnd, 65535U));
	// Filled in before the BPF write further down, which finds its reserved bytes through the data
	// offset.
	th->doff_flags = htons((u16)(((tcp_header_size >> 2) << 12) | flags));
	tcp_write_options(th, nullptr, &opts);

	tcp_stats_inc(sock_net(sk), tcp_mib::OutSegs);
	tcp_bpf_write_hdr_opt(req_to_sk(req), skb, req, syn_skb, &opts);
	if (READ_ONCE(tcp_tx_delay_enabled) && tp->tcp_tx_delay)
		skb->tstamp = (s64)now + (s64)tp->tcp_tx_delay * 1000;
	return skb;
}

int tcp_rtx_synack(const struct sock *sk, struct request_sock *req)
{
	const struct tcp_request_sock_ops *af_ops = tcp_rsk(req)->af_specific;
	struct flowi fl;
	int res;

	if (READ_ONCE(sk->sk_txrehash) == 1) {
		u32 h = get_random_u32();
		// Zero is replaced by 1 because the transmitter treats a zero hash as no hash set. A new
		// hash can move the repeated SYN-ACK to another path.
		req->rsk_txhash = h ? h : 1;
	}
	res = af_ops->send_synack(sk, nullptr, &fl, req, nullptr, TCP_SYNACK_NORMAL, nullptr);
	if (!res) {
		tcp_stats_inc(sock_net(sk), tcp_mib::RetransSegs);
		ext_stats_inc(sock_net(sk), ext_mib::TCPSynRetrans);
		if (unlikely(sk->skc_state == SK_ST_SYN_RECV && tcp_sk(sk)->fastopen_rsk))
			tcp_sk((struct sock *)sk)->total_retrans++;
	}
	return res;
}

int tcp_send_synack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_rtx_queue_head(sk);

	// The SYN must still be first in the retransmit queue, as it is when both ends open at once.
	// The same segment is then turned into the SYN-ACK.
	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
		pr_err("%s: wrong queue state\n", __func__);
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
		// A clone from the first transmission still shares the data, so the queue gets a private
		// copy instead. The copy must take over each place the old one held: the tree node, the
		// time-sorted list, highest_sack and the memory charge. Only then can the old one be
		// freed.
		if (skb_cloned(skb)) {
			struct sk_buff *nskb = __pskb_copy_fclone(skb, skb_headroom(skb), GFP_ATOMIC, false);

			if (!nskb)
				return -ENOMEM;
			nskb->tcp_tsorted_anchor.next = nskb->tcp_tsorted_anchor.prev = nullptr;
			// The copy takes the sent SYN's place in the time-sorted list too.
			if (skb->tcp_tsorted_anchor.next)
				list_replace(&skb->tcp_tsorted_anchor, &nskb->tcp_tsorted_anchor);
			tcp_skb_tsorted_clear(skb);
			rb_replace_node(&skb->rbnode, &nskb->rbnode, &tp->tcp_rtx_queue);
			if (tp->highest_sack == skb)
				tp->highest_sack = nskb;
			sk->sk_wmem_queued += (int)nskb->truesize - (int)skb->truesize;
			sk_mem_charge(sk, (int)nskb->truesize);
			sk_mem_uncharge(sk, (int)skb->truesize);
			__kfree_skb(skb);
			skb = nskb;
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
		TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_CWR;
		// ECE on a SYN-ACK accepts ECN, so it is kept only if the peer offered it. CWR has no
		// place in that answer and was removed just above.
		if (!(tp->ecn_flags & TCP_ECN_OK)) {
			TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_ECE;
		} else if (tcp_ca_needs_ecn(sk)) {
			struct inet_sock *inet = inet_sk(sk);
			WRITE_ONCE(inet->tos, (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0));
		}
	}
	return tcp_transmit_segment(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
}

/* ---- Pure ACKs and the delayed ACK ---- */

u32 tcp_acceptable_seq(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	// A peer that shrank its window would discard an ACK numbered beyond it. With snd_una 1000,
	// snd_wnd 2000 and snd_nxt 3500, the right edge 3000 is used. An overshoot smaller than one
	// scale unit may be mere rounding, so with a shift of 9 those 500 bytes are ignored and 3500
	// is used.
	u32 wnd_end = tp->snd_una + tp->snd_wnd;

	if (!before(wnd_end, tp->snd_nxt) ||
	    (tp->rx_opt.wscale_ok && ((tp->snd_nxt - wnd_end) >> tp->rx_opt.rcv_wscale) == 0))
		return tp->snd_nxt;
	return wnd_end;
}

u32 tcp_delack_ceiling(const struct sock *sk)
{
	const struct dst_entry *dst = sk->sk_dst_cache;
	u32 delack = inet_csk(sk)->icsk_delack_max;

	if (dst && tcp_dst_metric_locked(dst, RTAX_RTO_MIN)) {
		u32 rto_min = tcp_dst_metric(dst, RTAX_RTO_MIN);
		// Staying one tick below the locked minimum RTO lets the ACK leave before a sender with
		// that same minimum would time out. The result is at least one tick.
		u32 floor = rto_min > 1 ? rto_min - 1 : 1;

		delack = min(delack, floor);
	}
	return delack;
}

static void tcp_arm_delack(struct sock *sk, unsigned long timeout)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = timeout;
	sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

void tcp_schedule_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 ato = icsk->icsk_ack.ato;
	unsigned long timeout;

	if (ato > TCP_DELACK_MIN) {
		// Half a second at most, or TCP_DELACK_MAX in an interactive exchange. srtt_us is stored
		// times eight, so the shift by 3 gives the round-trip time; waiting longer than that would
		// slow the sender's ACK clock.
		u32 max_ato = HZ / 2;

		if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
			max_ato = TCP_DELACK_MAX;
		if (tp->srtt_us) {
			u32 rtt = max((u32)usecs_to_jiffies(tp->srtt_us >> 3), (u32)TCP_DELACK_MIN);

			max_ato = min(max_ato, rtt);
		}
		ato = min(ato, max_ato);
	}
	ato = min(ato, tcp_delack_ceiling(sk));

	timeout = jiffies + ato;
	if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
		// Nearly due already: one ACK now beats a later timer.
		if (time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		// A timer that is already armed can be brought forward but not pushed back. Otherwise
		// steadily arriving data could postpone the ACK without end.
		if (!time_before(timeout, icsk->icsk_ack.timeout))
			timeout = icsk->icsk_ack.timeout;
	}
	tcp_arm_delack(sk, timeout);
}

void __tcp_send_ack(struct sock *sk, u32 rcv_nxt)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct sk_buff *buff;

	if (sk->skc_state == SK_ST_CLOSE)
		return;
	gfp_t gfp = GFP_ATOMIC | __GFP_NOWARN;
	if (!sock_flag(sk, SK_FLAG_MEMALLOC))
		gfp |= __GFP_NOMEMALLOC;
	buff = alloc_skb(MAX_TCP_HEADER, gfp);
	if (unlikely(!buff)) {
		// The ACK is not lost: the delayed-ACK timer retries, backing off.
		unsigned long delay = (unsigned long)TCP_ACK_RETRY_DELAY << icsk->icsk_ack.retry;

		// Each failure doubles the delay. The counter stops rising once the delay reaches
		// TCP_RTO_MAX, which also keeps the shift small.
		if (delay < TCP_RTO_MAX)
			icsk->icsk_ack.retry++;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		tcp_arm_delack(sk, jiffies + min(delay, (unsigned long)TCP_RTO_MAX));
		return;
	}
	skb_reserve(buff, MAX_TCP_HEADER);
	tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
	// This small value replaces the real size. The transmitter recognises a pure ACK by it and
	// picks the plain destructor, and the ACK hardly weighs on the limits that hold data back.
	buff->truesize = TCP_PURE_ACK_TRUESIZE;
	tcp_transmit_segment(sk, buff, 0, 0, rcv_nxt);
}

void tcp_send_ack(struct sock *sk) { __tcp_send_ack(sk, tcp_sk(sk)->rcv_nxt); }

/* ---- RST and FIN ---- */

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	struct net_namespace *net = sock_net(sk);
	struct sk_buff *skb;

	tcp_stats_inc(net, tcp_mib::OutRsts);
	skb = alloc_skb(MAX_TCP_HEADER, priority);
	if (!skb) {
		ext_stats_inc(net, ext_mib::TCPAbortFailed);
		return;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
	tcp_clock_refresh(tcp_sk(sk));
	// Never queued: a lost RST is answered by the peer's next segment.
	if (tcp_transmit_segment(sk, skb, 0, priority, tcp_sk(sk)->rcv_nxt))
		ext_stats_inc(net, ext_mib::TCPAbortFailed);
}

// Charges size bytes even beyond the limits: the FIN must not be lost.
void tcp_force_mem_charge(struct sock *sk, int size)
{
	// Forward allocation is bought in whole pages. With 1000 bytes in hand and a size of 5000,
	// 4000 more are needed, which is one page of 4096. The charge at the end then always finds
	// enough.
	if (size > sk->sk_forward_alloc) {
		int amt = sk_mem_pages(size - sk->sk_forward_alloc);
		struct proto *prot = sk->skc_prot;

		sk->sk_forward_alloc += amt * SK_PAGE_SIZE;
		if (sk_has_account(sk)) {
			// Through this processor's reserve, flushed to the shared count in batches.
			unsigned long flags;

			// With interrupts off, nothing else on this processor can change the reserve between
			// the addition and the flush. The shared counter is touched only once the reserve
			// reaches sysctl_mem_pcpu_rsv.
			local_irq_save(flags);
			if (prot->per_cpu_fw_alloc) {
				int *reserve = this_cpu_ptr(prot->per_cpu_fw_alloc);

				*reserve += amt;
				if (*reserve >= READ_ONCE(sysctl_mem_pcpu_rsv)) {
					atomic_long_add(*reserve, prot->memory_allocated);
					*reserve = 0;
				}
			} else {
				atomic_long_add(amt, prot->memory_allocated);
			}
			local_irq_restore(flags);
		}
		if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
			mem_cgroup_charge_socket_pages(sk->sk_memcg, (unsigned int)amt,
						       (in_softirq() ? GFP_ATOMIC : GFP_KERNEL) | __GFP_NOFAIL);
	}
	sk_mem_charge(sk, size);
}

// The FIN travels on existing data where possible. It is attached to the last unsent segment;
// under memory pressure with nothing unsent, to the last sent one; otherwise an empty segment is
// built for it. write_seq grows by one in each case. If that segment cannot be allocated, the
// function returns with nothing changed.
void tcp_queue_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *tskb = tcp_write_queue_tail(sk);
	bool sent = false;

	if (!tskb && tcp_under_memory_pressure(sk)) {
		tskb = tcp_rtx_queue_tail(sk);
		sent = tskb != nullptr;
	}
	if (tskb) {
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		tp->write_seq++;
		if (sent) {
			// Already sent: it carries the FIN on its next retransmission.
			WRITE_ONCE(tp->snd_nxt, tp->snd_nxt + 1);
			return;
		}
	} else {
		skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation | __GFP_NOWARN);
		if (unlikely(!skb))
			return;
		skb_reserve(skb, MAX_TCP_HEADER);
		skb->tcp_tsorted_anchor.next = skb->tcp_tsorted_anchor.prev = nullptr;
		// As for the SYN, the forced charge leaves enough forward allocation for the ordinary
		// charge two steps below.
		tcp_force_mem_charge(sk, (int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
		sk->sk_wmem_queued += (int)skb->truesize;
		sk_mem_charge(sk, (int)skb->truesize);
		__skb_queue_tail(&sk->sk_write_queue, skb);
		tp->write_seq++;
		if (sk->sk_write_queue.next == skb)
			tcp_limit_chrono_start(sk, TCP_CHRONO_BUSY);
	}
	// Nagle is switched off, so a short last segment leaves at once if the windows allow it.
	tcp_xmit_write_queue(sk, tcp_effective_mss(sk), TCP_NAGLE_OFF, 0, GFP_ATOMIC);
}

/* ---- Chronographs ---- */

static void tcp_chrono_set(struct tcp_sock *tp, int type)
{
	// The time since the last change goes to the state being left. If BUSY began at tick 100 and
	// another state starts at 130, BUSY gains 30.
	u32 now = (u32)jiffies;
	unsigned int slot = tp->chrono_type;

	// Types 1 to 3 keep their time in slots 0 to 2.
	if (slot > TCP_CHRONO_UNSPEC && slot <= ARRAY_SIZE(tp->chrono_stat))
		tp->chrono_stat[slot - 1] += now - tp->chrono_start;
	tp->chrono_start = now;
	tp->chrono_type = type & 3;
}

void tcp_limit_chrono_start(struct sock *sk, int type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// A stronger limitation replaces a weaker one, never the other way round.
	if (type > tp->chrono_type)
		tcp_chrono_set(tp, type);
}

void tcp_limit_chrono_stop(struct sock *sk, int type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// With nothing queued the connection is idle, not limited.
	if (skb_queue_empty(&sk->sk_write_queue) && RB_EMPTY_ROOT(&tcp_sk(sk)->tcp_rtx_queue))
		tcp_chrono_set(tp, TCP_CHRONO_UNSPEC);
	else if (type == tp->chrono_type)
		tcp_chrono_set(tp, TCP_CHRONO_BUSY);
}

/* ---- Transmit scheduling: the write loop, small queues and pacing ---- */

#include <zelvo/bug.h>
#include <zelvo/list.h>
#include <zelvo/interrupt.h>
#include <zelvo/sched.h>
#include <zelvo/hrtimer.h>

static bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
	return skb->next == (const struct sk_buff *)&sk->sk_write_queue;
}

static u32 tcp_wnd_end(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }

static bool tcp_urg_mode(const struct tcp_sock *tp) { return tp->snd_up != tp->snd_una; }

// A short segment sent earlier is still unacknowledged.
static bool tcp_minshall_check(const struct tcp_sock *tp)
{
	// The second test guards against a stale snd_sml that has come to lie beyond snd_nxt.
	return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

// Whether Nagle holds a partial segment: corked, or a small one is still out.
static bool tcp_nagle_check(bool partial, const struct tcp_sock *tp, int nonagle)
{
	// Zero in nonagle means Nagle's rule applies, and then a partial segment waits only while an
	// earlier short one is unacknowledged. Full-sized segments in flight do not hold it back. A
	// corked socket holds it regardless.
	return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

static bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	// Urgent data and the FIN never wait for more data to fill them.
	if (tcp_urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
		return true;
	return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

static void tcp_minshall_update(struct tcp_sock *tp, unsigned int mss_now, const struct sk_buff *skb)
{
	// A buffer is short if its last packet is not full: 2500 bytes counted as 3 packets at an MSS
	// of 1000 is below 3000, so its end is remembered for the Nagle test.
	if (skb->len < (unsigned int)tcp_skb_pcount(skb) * mss_now)
		tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
}

// The count is kept while the MSS it was made for holds.
static int tcp_init_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	int tso_segs = tcp_skb_pcount(skb);

	// A zero count means the segment has not been measured yet. A count of one is kept even if the
	// MSS has changed.
	if (!tso_segs || (tso_segs > 1 && tcp_skb_mss(skb) != (int)mss_now)) {
		tcp_set_skb_tso_segs(skb, mss_now);
		tso_segs = tcp_skb_pcount(skb);
	}
	return tso_segs;
}

// How many more packets the congestion window lets out now.
static unsigned int tcp_cwnd_quota(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	u32 in_flight, cwnd;

	// A closing FIN alone is never held back by the window.
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
		return 1;
	// With a window of 10 and 7 in flight the quota is min(5, 3) = 3; with 2 in flight it is
	// min(5, 8) = 5. The lower bound of 1 matters for a window of one packet, whose half is zero.
	in_flight = tcp_packets_in_flight(tp);
	cwnd = tcp_snd_cwnd(tp);
	if (in_flight >= cwnd)
		return 0;
	// At most half the window in one burst.
	return min(max(cwnd >> 1, 1U), cwnd - in_flight);
}

static bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	// A larger buffer can be split, so only its first MSS has to fit the peer's window.
	if (skb->len > cur_mss)
		end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
	return !after(end_seq, tcp_wnd_end(tp));
}

// Bytes of a multi-segment buffer to send now: whole segments unless the window
// or the queue's end says otherwise, and no partial tail that Nagle would hold.
static unsigned int tcp_mss_split_point(const struct sock *sk, const struct sk_buff *skb, unsigned int mss_now,
					unsigned int max_segs, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 partial, needed, window, max_len;

	window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	max_len = mss_now * max_segs;
	if (likely(max_len <= window && skb != tcp_write_queue_tail(sk)))
		return max_len;
	// Example with an MSS of 1000, four segments allowed, a window of 3500 and a last buffer of
	// 3200 bytes: max_len 4000 exceeds the window, needed is 3200 and the partial 200. If Nagle
	// would hold a partial segment, 3000 are sent, else all 3200.
	needed = min(skb->len, window);
	if (max_len <= needed)
		return max_len;
	partial = needed % mss_now;
	if (tcp_nagle_check(partial != 0, tp, nonagle))
		return needed - partial;
	return needed;
}

// Whether a multi-segment buffer should wait for more data or window, so
// that packets stay large; true defers and may name what limited it.
static bool tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb, bool *is_cwnd_limited,
				 bool *is_rwnd_limited, u32 max_segs)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 send_win, cong_win, limit, in_flight;
	struct sk_buff *head;
	int win_divisor;

	if (icsk->icsk_ca_state >= TCP_CA_Recovery)
		return false;
	// A flow that has been quiet for a millisecond is not made to wait further.
	if ((s64)(tp->tcp_clock_cache - tp->tcp_wstamp_ns) > 1000000)
		return false;

	in_flight = tcp_packets_in_flight(tp);
	BUG_ON(tcp_skb_pcount(skb) <= 1);
	// Callers must have checked the congestion window first. Otherwise the subtraction for
	// cong_win below would wrap.
	BUG_ON(tcp_snd_cwnd(tp) <= in_flight);

	send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	cong_win = (tcp_snd_cwnd(tp) - in_flight) * tp->mss_cache;
	limit = min(send_win, cong_win);

	if (limit >= max_segs * tp->mss_cache)
		return false;
	// A buffer in the middle of the queue gets no more data, so waiting gains nothing once all of
	// it can go.
	if (!tcp_skb_is_last(sk, skb) && limit >= skb->len)
		return false;

	win_divisor = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tso_win_divisor);
	if (win_divisor) {
		// Once a set share of the usable window is open, a burst is large enough. With a divisor
		// of 3 and a window of 90000 bytes, 30000 are enough to send now. With the divisor at
		// zero, the fixed limit of three segments applies.
		u32 chunk = min(tp->snd_wnd, tcp_snd_cwnd(tp) * tp->mss_cache);

		chunk /= (u32)win_divisor;
		if (limit >= chunk)
			return false;
	} else if (limit > 3 * tp->mss_cache) {
		return false;
	}

	// Waiting only pays while an ACK is due within half an RTT.
	head = tcp_rtx_queue_head(sk);
	if (!head)
		return false;
	// srtt_us holds eight times the round-trip time, so the shift by 4 gives half of it, here in
	// microseconds and scaled to nanoseconds. If the oldest segment left less than that ago, its
	// ACK is still too far off.
	if ((s64)(tp->tcp_clock_cache - (u64)head->tstamp) < (s64)(1000ULL * (tp->srtt_us >> 4)))
		return false;

	if (cong_win < send_win) {
		if (cong_win <= skb->len) {
			*is_cwnd_limited = true;
			return true;
		}
	} else if (send_win <= skb->len) {
		*is_rwnd_limited = true;
		return true;
	}
	// No further data will be added to a buffer that ends the stream or a record, so holding it
	// back cannot make it larger.
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) || TCP_SKB_CB(skb)->eor)
		return false;
	return true;
}

u32 tcp_tso_autosize_segs(struct sock *sk, unsigned int mss_now)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
	struct tcp_sock *tp = tcp_sk(sk);
	u32 min_tso, r, segs;
	unsigned long bytes;

	min_tso = ca_ops->min_tso_segs ? ca_ops->min_tso_segs(sk)
				       : (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_tso_segs);
	if (!min_tso)
		min_tso = 1;
	// About a millisecond of data at the pacing rate, more on short paths.
	bytes = sk->sk_pacing_rate >> READ_ONCE(sk->sk_pacing_shift);
	// The bonus halves with each step of the minimum RTT: with a log of 9, an RTT under 512 µs
	// adds the full GSO size, and one of 1024 to 1535 µs a quarter. The test against 32 keeps the
	// shift within the width of the type.
	r = minmax_get(&tp->rtt_min) >> READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tso_rtt_log);
	if (r < 32)
		bytes += sk->sk_gso_max_size >> r;
	bytes = min(bytes, (unsigned long)sk->sk_gso_max_size);
	// At 125000000 bytes per second and a pacing shift of 10, bytes is 122070. With a GSO limit of
	// 65536 and an MSS of 1448 that gives 45 segments. The device's segment limit is applied last
	// and wins over the minimum.
	segs = max((u32)(bytes / mss_now), min_tso);
	return min(segs, (u32)sk->sk_gso_max_segs);
}

bool tcp_tsq_limit_reached(struct sock *sk, unsigned int truesize, unsigned int factor)
{
	unsigned long limit;

	// Roughly a millisecond of data at the usual shift may sit below TCP, but at least two buffers
	// of this size, so that one can be sent while another completes. Without pacing the sysctl
	// caps it. The factor doubles the allowance per step; the retransmission path passes 1.
	limit = max(2UL * truesize, sk->sk_pacing_rate >> READ_ONCE(sk->sk_pacing_shift));
	if (sk->sk_pacing_status == SK_PACING_NONE)
		limit = min(limit, (unsigned long)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_limit_output_bytes));
	limit <<= factor;
	// With a configured delay, packets stay charged that much longer. Rate times microseconds
	// shifted by 20 is about the bytes sent in that time; a shift of 19 allows twice that.
	if (READ_ONCE(tcp_tx_delay_enabled) && tcp_sk(sk)->tcp_tx_delay)
		limit += (unsigned long)(((u64)sk->sk_pacing_rate * tcp_sk(sk)->tcp_tx_delay) >> 19);

	if (refcount_read(&sk->sk_wmem_alloc) > limit) {
		struct sk_buff *head = tcp_rtx_queue_head(sk);

		// With one segment out at most, holding back would stall the flow.
		if (!head || head == tcp_rtx_queue_tail(sk))
			return false;
		// The mark is set first and the count read again after the barrier. Either the completion
		// sees the mark and resumes the socket, or this reading sees the lower count and sending
		// goes on. Without the second look the flow could stop with nobody left to wake it.
		set_bit(TCP_TSQ_THROTTLED, &sk->sk_tsq_flags);
		smp_mb();
		// A completion may have run between the test and the mark.
		if (refcount_read(&sk->sk_wmem_alloc) > limit)
			return true;
	}
	return false;
}

bool tcp_pacing_defer(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->tcp_wstamp_ns <= tp->tcp_clock_cache)
		return false;
	// A reference is taken only when the timer is newly queued, so there is one for each run, and
	// tcp_pacing_timer_fire() drops it.
	if (!hrtimer_is_queued(&tp->pacing_timer)) {
		hrtimer_start(&tp->pacing_timer, ns_to_ktime(tp->tcp_wstamp_ns),
			      (enum hrtimer_mode)(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
		// The queued timer keeps the socket.
		sock_hold(sk);
	}
	return true;
}

// The time-sorted list of sent segments: the newest departure last.
static void tcp_tsorted_move_tail(struct tcp_sock *tp, struct sk_buff *skb)
{
	// A null next pointer means the segment is not on the list yet; a retransmitted one is moved
	// from its old place to the end.
	if (skb->tcp_tsorted_anchor.next)
		list_move_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
	else
		list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
}

void tcp_advance_departure_time(struct sock *sk, struct sk_buff *skb, u64 prior_wstamp)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sk->sk_pacing_status != SK_PACING_NONE) {
		unsigned long rate = sk->sk_pacing_rate;

		// The first segments go out at line rate: the rate is not known yet.
		if (rate != ~0UL && rate && tp->data_segs_out >= 10) {
			// At 1500000 bytes per second, 1500 bytes take 1 ms. If this departure was 300 µs
			// behind schedule the next is due after 700 µs; a lag of 800 µs is credited with only
			// 500, so a late sender does not catch up in one burst.
			u64 len_ns = (u64)skb->len * 1000000000ULL / rate;
			u64 credit = tp->tcp_wstamp_ns - prior_wstamp;

			// Time lost before this departure is made up for, by half at most.
			len_ns -= min(len_ns / 2, credit);
			tp->tcp_wstamp_ns += len_ns;
		}
	}
	tcp_tsorted_move_tail(tp, skb);
}

// Called once a segment has gone out for the first time. It leaves the write queue for the
// retransmit tree, and snd_nxt and packets_out advance with it. It must not run for a failed send,
// since the data would then count as outstanding.
void tcp_new_data_sent(struct sock *sk, struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int prior_packets = tp->packets_out;

	WRITE_ONCE(tp->snd_nxt, TCP_SKB_CB(skb)->end_seq);
	__skb_unlink(skb, &sk->sk_write_queue);
	tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
	if (!tp->highest_sack)
		tp->highest_sack = skb;
	tp->packets_out += (u32)tcp_skb_pcount(skb);
	// The first segment in flight starts the retransmission timer. A pending loss probe is
	// replaced as well, because new data has changed what it should wait for.
	if (!prior_packets || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
		tcp_rearm_rto(sk);
	ext_stats_add(sock_net(sk), ext_mib::TCPOrigDataSent, (unsigned long)tcp_skb_pcount(skb));
	tcp_check_space(sk);
}

// An application that did not use its window gets it trimmed to what it used.
static void tcp_cwnd_application_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
	    !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		u32 init_win = tcp_init_cwnd(tp, READ_ONCE(sk->sk_dst_cache));
		u32 win_used = max(tp->snd_cwnd_used, init_win);

		// The window goes halfway down to what was used: with a window of 40 and 20 used it
		// becomes 30. The use is taken as at least the initial window, so it does not shrink
		// towards less than that.
		if (win_used < tcp_snd_cwnd(tp)) {
			tp->snd_ssthresh = tcp_current_ssthresh(sk);
			tcp_snd_cwnd_set(tp, (tcp_snd_cwnd(tp) + win_used) >> 1);
		}
		tp->snd_cwnd_used = 0;
	}
	tp->snd_cwnd_stamp = tcp_jiffies32();
}

static void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
	struct tcp_sock *tp = tcp_sk(sk);

	// A fresh record begins once a full window has been acknowledged, when the congestion window
	// was the limit, or when a flight larger than the recorded one went out. Otherwise the earlier
	// finding stands, so one quiet moment does not erase it.
	if (!before(tp->snd_una, tp->cwnd_usage_seq) || is_cwnd_limited ||
	    (!tp->is_cwnd_limited && tp->packets_out > tp->max_packets_out)) {
		tp->is_cwnd_limited = is_cwnd_limited;
		tp->max_packets_out = tp->packets_out;
		tp->cwnd_usage_seq = tp->snd_nxt;
	}

	if (tcp_is_cwnd_limited(sk)) {
		tp->snd_cwnd_used = 0;
		tp->snd_cwnd_stamp = tcp_jiffies32();
		return;
	}
	if (tp->packets_out > tp->snd_cwnd_used)
		tp->snd_cwnd_used = tp->packets_out;
	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) &&
	    (s32)(tcp_jiffies32() - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto && !ca_ops->cong_control)
		tcp_cwnd_application_limited(sk);
	// Nothing left to send while the writer waits for room: the send buffer limits.
	if (skb_queue_empty(&sk->sk_write_queue) && sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags) &&
	    (TCPF(sk->skc_state) & (TCPF(SK_ST_ESTABLISHED) | TCPF(SK_ST_CLOSE_WAIT))))
		tcp_limit_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

// Sends from the write queue for as long as pacing, congestion window, peer window, Nagle,
// deferral and small-queue limits allow, tested in that order. push_one of 0 sends freely, 1 sends
// one segment, and 2 sends one loss probe that may exceed the congestion window. Returns true only
// if data is queued while nothing was sent and nothing is in flight, so that the caller can start
// window probes.
bool tcp_xmit_write_queue(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool is_cwnd_limited = false, is_rwnd_limited = false;
	unsigned int sent_pkts = 0;
	struct sk_buff *skb;
	u32 max_segs;

	tcp_clock_refresh(tp);
	if (!push_one) {
		int result = tcp_mtu_probe(sk);

		if (!result)
			return false;
		if (result > 0)
			sent_pkts = 1;
	}

	max_segs = tcp_tso_autosize_segs(sk, mss_now);
	while ((skb = tcp_send_head(sk))) {
		unsigned int limit, cwnd_quota;
		int tso_segs;

		if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE) {
			// A restored queue counts as sent without going on the wire.
			tp->tcp_wstamp_ns = tp->tcp_clock_cache;
			skb->tstamp = (s64)tp->tcp_wstamp_ns;
			tcp_tsorted_move_tail(tp, skb);
			tcp_set_skb_tso_segs(skb, mss_now);
			goto repair;
		}

		// tcp_pacing_defer() has armed the timer that resumes this socket, so the loop can just
		// stop.
		if (sk->sk_pacing_status == SK_PACING_NEEDED && tcp_pacing_defer(sk))
			break;

		tso_segs = tcp_init_tso_segs(skb, mss_now);
		BUG_ON(!tso_segs);

		cwnd_quota = tcp_cwnd_quota(tp, skb);
		if (!cwnd_quota) {
			if (push_one != 2)
				break;
			// A loss probe goes even with the window full.
			cwnd_quota = 1;
		}

		if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now))) {
			is_rwnd_limited = true;
			break;
		}

		if (tso_segs == 1) {
			// Only the last segment of the queue is subject to Nagle's rule. The ones before it
			// cannot grow any more and are pushed.
			if (unlikely(!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
				break;
		} else if (!push_one && tcp_tso_should_defer(sk, skb, &is_cwnd_limited, &is_rwnd_limited, max_segs)) {
			break;
		}

		limit = mss_now;
		if (tso_segs > 1 && !tcp_urg_mode(tp))
			limit = tcp_mss_split_point(sk, skb, mss_now, min(cwnd_quota, max_segs), nonagle);

		// After the split, skb holds at most limit bytes and the rest is queued behind it, to be
		// looked at in the next round. If the split fails, the whole buffer stays queued.
		if (skb->len > limit && unlikely(tcp_split_skb(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, limit, mss_now, gfp)))
			break;

		if (tcp_tsq_limit_reached(sk, skb->truesize, 0))
			break;

		// An empty buffer a waiting writer left behind: nothing to send yet.
		if (TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq)
			break;

		// A clone was sent, so on failure the segment is still at the head of the write queue and
		// nothing has been counted.
		if (unlikely(tcp_transmit_segment(sk, skb, 1, gfp, tp->rcv_nxt)))
			break;

repair:
		tcp_new_data_sent(sk, skb);
		tcp_minshall_update(tp, mss_now, skb);
		sent_pkts += (unsigned int)tcp_skb_pcount(skb);
		if (push_one)
			break;
	}

	if (is_rwnd_limited)
		tcp_limit_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
	else
		tcp_limit_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);

	is_cwnd_limited |= tcp_packets_in_flight(tp) >= tcp_snd_cwnd(tp);
	if (likely(sent_pkts || is_cwnd_limited))
		tcp_cwnd_validate(sk, is_cwnd_limited);

	if (likely(sent_pkts)) {
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += sent_pkts;
		// A loss probe does not schedule another one, and while a Fast Open request is still open
		// none is armed either.
		if (push_one != 2 && !tp->fastopen_req)
			tcp_arm_loss_probe(sk, false);
		return false;
	}
	return !tp->packets_out && !skb_queue_empty(&sk->sk_write_queue);
}

void tcp_push_pending(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (unlikely(sk->skc_state == SK_ST_CLOSE))
		return;
	// Data queued, nothing out and no timer: only a window probe restarts the flow.
	if (tcp_xmit_write_queue(sk, cur_mss, nonagle, 0, GFP_ATOMIC) && !tcp_sk(sk)->packets_out &&
	    !icsk->icsk_pending)
		tcp_arm_xmit_timer(sk, ICSK_TIME_PROBE0,
				   max(icsk->icsk_rto, (u32)TCP_RTO_MIN) + tcp_pacing_delay(sk));
}

void tcp_push_single(struct sock *sk, unsigned int mss_now)
{
	struct sk_buff *skb = tcp_send_head(sk);

	// The caller must have a full segment at the head of the queue; it is sent whatever Nagle
	// says.
	BUG_ON(!skb || skb->len < mss_now);
	tcp_xmit_write_queue(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

/* The sockets whose throttled transmission a completion released: one list, as the system is uniprocessor. */
struct tcp_tsq_queue {
	struct list_head head;
	struct tasklet_struct tasklet;
};
static struct tcp_tsq_queue tcp_tsq_list = {
	LIST_HEAD_INIT(tcp_tsq_list.head),
	{nullptr, 0, ATOMIC_INIT(0), true, {.callback = tcp_tsq_tasklet}, 0},
};

static void tcp_tsq_resume_xmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCPF(sk->skc_state) & (TCPF(SK_ST_ESTABLISHED) | TCPF(SK_ST_FIN_WAIT1) | TCPF(SK_ST_CLOSING) |
				   TCPF(SK_ST_CLOSE_WAIT) | TCPF(SK_ST_LAST_ACK))) {
		// Lost segments come before new data, provided some are not yet retransmitted and the
		// congestion window has room. The write loop then uses whatever room remains.
		if (tp->lost_out > tp->retrans_out && tcp_snd_cwnd(tp) > tcp_packets_in_flight(tp)) {
			tcp_clock_refresh(tp);
			tcp_retransmit_lost(sk);
		}
		tcp_xmit_write_queue(sk, tcp_effective_mss(sk), tp->nonagle, 0, GFP_ATOMIC);
	}
}

// From soft-interrupt context: send now unless a task owns the socket, then at its release.
static void tcp_tsq_run_or_defer(struct sock *sk)
{
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk))
		tcp_tsq_resume_xmit(sk);
	else if (!test_and_set_bit(TCP_TSQ_DEFERRED, &sk->sk_tsq_flags))
		sock_hold(sk);
	bh_unlock_sock(sk);
}

void tcp_tsq_tasklet(struct tasklet_struct *t)
{
	struct tcp_tsq_queue *tsq = container_of(t, struct tcp_tsq_queue, tasklet);
	struct list_head *q, *n;
	unsigned long flags;
	LIST_HEAD(list);

	// The completion path adds to this list with interrupts off, so the splice needs the same
	// protection. The work itself then runs on a private list with interrupts enabled.
	local_irq_save(flags);
	list_splice_init(&tsq->head, &list);
	local_irq_restore(flags);

	list_for_each_safe(q, n, &list) {
		struct tcp_sock *tp = list_entry(q, struct tcp_sock, tsq_node);
		struct sock *sk = (struct sock *)tp;

		// The node is unlinked before the queued bit is cleared. Once the bit is clear, a
		// completion may put the same node on the shared list again.
		list_del_init(&tp->tsq_node);
		clear_bit(TCP_TSQ_QUEUED, &sk->sk_tsq_flags);
		tcp_tsq_run_or_defer(sk);
		// The list entry's hold on the socket's memory.
		sk_free(sk);
	}
}

enum hrtimer_restart tcp_pacing_timer_fire(struct hrtimer *timer)
{
	struct tcp_sock *tp = container_of(timer, struct tcp_sock, pacing_timer);
	struct sock *sk = (struct sock *)tp;

	tcp_tsq_run_or_defer(sk);
	sock_put(sk);
	return HRTIMER_NORESTART;
}

// Destructor of data segments: it gives back the segment's charge and, if the sender was
// throttled, puts the socket on the tasklet's list. The socket's memory is kept alive by
// sk_wmem_alloc, which is why one unit is held back until the tasklet, or this function, calls
// sk_free().
void tcp_tsq_skb_free(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned long flags, oval, nval;
	bool empty;

	// One unit stays for the socket until the list entry (or this call) lets go.
	WARN_ON(refcount_sub_and_test((int)skb->truesize - 1, &sk->sk_wmem_alloc));

	// Under load the softirq thread sends anyway: no tasklet round trip.
	if (refcount_read(&sk->sk_wmem_alloc) >= TCP_ONE_BYTE_TRUESIZE && current == READ_ONCE(ksoftirqd))
		goto out;

	// The throttled mark is exchanged for the queued mark in one atomic step. If another party
	// changes the flags in between, oval is reloaded and the test repeated. A socket that is
	// already queued is left alone, so its list node is linked only once.
	for (oval = __atomic_load_n(&sk->sk_tsq_flags, __ATOMIC_RELAXED);;) {
		if (!(oval & TCPF_TSQ_THROTTLED) || (oval & TCPF_TSQ_QUEUED))
			goto out;
		nval = (oval & ~TCPF_TSQ_THROTTLED) | TCPF_TSQ_QUEUED;
		if (__atomic_compare_exchange_n(&sk->sk_tsq_flags, &oval, nval, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			break;
	}

	local_irq_save(flags);
	empty = list_empty(&tcp_tsq_list.head);
	list_add(&tp->tsq_node, &tcp_tsq_list.head);
	// If the list was not empty, the tasklet is already scheduled and will take this entry along.
	if (empty)
		tasklet_schedule(&tcp_tsq_list.tasklet);
	local_irq_restore(flags);
	return;
out:
	sk_free(sk);
}

void tcp_release_cb(struct sock *sk)
{
	unsigned long flags = __atomic_load_n(&sk->sk_tsq_flags, __ATOMIC_ACQUIRE), nflags;

	// The deferred bits are taken and cleared together, so work that is flagged during the release
	// is neither lost nor done twice. On a failed exchange flags holds the new value.
	do {
		if (!(flags & TCP_DEFERRED_ALL))
			return;
		nflags = flags & ~TCP_DEFERRED_ALL;
	} while (!__atomic_compare_exchange_n(&sk->sk_tsq_flags, &flags, nflags, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_ACQUIRE));

	// Sending is resumed while the socket is still marked as owned. Each deferred bit came with a
	// reference, which is dropped after its work is done.
	if (flags & TCPF_TSQ_DEFERRED) {
		tcp_tsq_resume_xmit(sk);
		__sock_put(sk);
	}
	// The rest runs as from soft-interrupt context: input may reach the socket again.
	sk->sk_lock.owned = 0;
	if (flags & TCPF_WRITE_TIMER_DEFERRED) {
		tcp_xmit_timer_run(sk);
		__sock_put(sk);
	}
	if (flags & TCPF_DELACK_TIMER_DEFERRED) {
		tcp_delack_run(sk);
		__sock_put(sk);
	}
	if (flags & TCPF_MTU_REDUCED_DEFERRED) {
		inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
		__sock_put(sk);
	}
}

/* ---- Retransmission, splitting and probes as ACK processing uses them ---- */

#include <zelvo/bug.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <net/dst.h>
#include <uapi/rtnetlink.h>

void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb)
{
	struct rb_node **p = &root->node;
	struct rb_node *parent = nullptr;

	while (*p) {
		struct sk_buff *skb1;

		parent = *p;
		skb1 = rb_entry(parent, struct sk_buff, rbnode);
		// Sequences are compared modulo 2^32, so the order survives a wrap. An equal sequence goes
		// to the right, behind the segment already there.
		if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb1)->seq))
			p = &parent->left;
		else
			p = &parent->right;
	}
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, root);
}

unsigned long tcp_pacing_delay(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->tcp_wstamp_ns <= tp->tcp_clock_cache)
		return 0;
	// The time until the next paced departure, which callers add to a timer, so that it does not
	// count time in which the segment was not allowed to leave.
	return usecs_to_jiffies((u32)((tp->tcp_wstamp_ns - tp->tcp_clock_cache) / 1000));
}

void tcp_arm_xmit_timer(struct sock *sk, int what, unsigned long when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	// Retransmission, loss probe and window probe share one timer, and icsk_pending says which one
	// it stands for. Arming it for one purpose replaces the other.
	when = tcp_rto_capped(when);
	icsk->icsk_pending = (u8)what;
	icsk->icsk_timeout = jiffies + when;
	sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

// A sent segment's count went down by decr: the socket's counters follow.
void tcp_adjust_packet_counts(struct sock *sk, const struct sk_buff *skb, int decr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 sacked = TCP_SKB_CB(skb)->sacked;

	// decr may be negative: if one packet becomes two, it is -1 and packets_out rises by one
	// through the unsigned arithmetic. Each counter follows only if the segment carries its mark.
	tp->packets_out -= (u32)decr;
	if (sacked & TCPCB_SACKED_ACKED)
		tp->sacked_out -= (u32)decr;
	if (sacked & TCPCB_SACKED_RETRANS)
		tp->retrans_out -= (u32)decr;
	if (sacked & TCPCB_LOST)
		tp->lost_out -= (u32)decr;
	// Without SACK, sacked_out is an estimate from duplicate ACKs and belongs to no particular
	// segment. It is reduced whatever the marks say, but not below zero.
	if (tcp_is_reno(tp) && decr > 0)
		tp->sacked_out -= min(tp->sacked_out, (u32)decr);
	if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
	    (sacked & TCPCB_SACKED_ACKED))
		tp->lost_cnt_hint -= decr;
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

// Cuts skb after len bytes and puts the rest in a new segment right behind it, in the queue named
// by the caller. A segment from 1000 to 4000 split at 1000 bytes becomes 1000 to 2000 and 2000 to
// 4000. Errors come back before any sequence or queue has changed.
int tcp_split_skb(struct sock *sk, enum tcp_queue tcp_queue, struct sk_buff *skb, u32 len, unsigned int mss_now,
		  gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff;
	int old_factor;
	u8 flags;

	if (WARN_ON_ONCE(len > skb->len))
		return -EINVAL;
	// A retransmit tree grown far beyond the send buffer is not split further in its middle.
	if ((sk->sk_wmem_queued >> 1) > sk->sk_sndbuf + 131968 && tcp_queue == TCP_FRAG_IN_RTX_QUEUE &&
	    skb != tcp_rtx_queue_head(sk) && skb != tcp_rtx_queue_tail(sk)) {
		ext_stats_inc(sock_net(sk), ext_mib::TCPWqueueTooBig);
		return -ENOMEM;
	}
	// A clone still in transmission shares the data and fragment list, so they must become private
	// before bytes are moved out of them.
	if (skb_unclone_keeptruesize(skb, gfp))
		return -ENOMEM;

	unsigned int nsize = skb_headlen(skb) > len ? skb_headlen(skb) - len : 0;
	buff = alloc_skb_fclone(nsize + 320, gfp);
	if (!buff)
		return -ENOMEM;
	skb_reserve(buff, 320);
	// Only the new buffer's own size is a new charge. The bytes that move are shifted from one
	// truesize to the other, so the sum still equals what the socket has been charged.
	tcp_force_mem_charge(sk, (int)buff->truesize);
	sk->sk_wmem_queued += (int)buff->truesize;
	unsigned int tail = skb->len - len;
	buff->truesize += tail;
	skb->truesize -= tail;

	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
	flags = TCP_SKB_CB(skb)->tcp_flags;
	// FIN and PSH belong to the end of the data, so they go with the second part, as does the
	// end-of-record mark.
	TCP_SKB_CB(skb)->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
	TCP_SKB_CB(buff)->tcp_flags = flags;
	TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;
	TCP_SKB_CB(buff)->eor = TCP_SKB_CB(skb)->eor;
	TCP_SKB_CB(skb)->eor = 0;

	skb_split(skb, buff, len);
	buff->tstamp = skb->tstamp;
	// A timestamp request on a byte of the second half goes with it.
	tcp_move_tx_timestamp(skb, buff);

	old_factor = tcp_skb_pcount(skb);
	tcp_set_skb_tso_segs(skb, mss_now);
	tcp_set_skb_tso_segs(buff, mss_now);
	// Both halves left together: they share the delivery-rate stamps.
	TCP_SKB_CB(buff)->tx = TCP_SKB_CB(skb)->tx;

	// Only a segment that was already sent is part of the in-flight counters. A split of unsent
	// data must not touch them.
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);

		if (diff)
			tcp_adjust_packet_counts(sk, skb, diff);
	}

	if (tcp_queue == TCP_FRAG_IN_RTX_QUEUE) {
		list_add(&buff->tcp_tsorted_anchor, &skb->tcp_tsorted_anchor);
		tcp_rbtree_insert(&tp->tcp_rtx_queue, buff);
	} else {
		__skb_queue_after(&sk->sk_write_queue, skb, buff);
	}
	return 0;
}

// Drops up to len bytes from the fragments and returns how many went, which is less than len if
// the fragments hold fewer. Both lengths of the skb are reduced by that number.
u32 tcp_trim_head_frags(struct sk_buff *skb, u32 len)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int k = 0;
	u32 rest = len;

	// Whole fragments covered by the bytes go; the first partly covered one shrinks.
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		unsigned int size = sh->frags[i].len;

		if (size <= rest) {
			put_page(sh->frags[i].page);
			rest -= size;
		} else {
			sh->frags[k] = sh->frags[i];
			if (rest) {
				sh->frags[k].offset += rest;
				sh->frags[k].len -= rest;
				rest = 0;
			}
			k++;
		}
	}
	sh->nr_frags = (u8)k;
	u32 removed = len - rest;
	skb->data_len -= removed;
	skb->len -= removed;
	return removed;
}

int tcp_trim_acked_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
		return -ENOMEM;

	// The linear bytes are the first ones of the segment, so they go first and the fragments give
	// the remainder.
	u32 eat = min(len, skb_headlen(skb));
	if (eat)
		skb_pull(skb, eat);
	if (len - eat)
		tcp_trim_head_frags(skb, len - eat);

	TCP_SKB_CB(skb)->seq += len;
	skb->truesize -= len;
	sk->sk_wmem_queued -= (int)len;
	// Pure zerocopy data was not charged to the socket's memory, so nothing is given back for it.
	if (!(skb_shinfo(skb)->flags & SKB_ZC_PURE))
		sk_mem_uncharge(sk, (int)len);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(skb, (unsigned int)tcp_skb_mss(skb));
	return 0;
}

// The time the head segment still has before its RTO, in µs.
static s64 tcp_rto_delta_us(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct sk_buff *head = tcp_rtx_queue_head(sk);
	u32 rto_us = jiffies_to_usecs(icsk->icsk_rto);

	if (!head) {
		WARN_ONCE(1,
			  "rtx queue emtpy: out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
			  tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out, tp->tlp_high_seq,
			  sk->skc_state, icsk->icsk_ca_state, tp->advmss, tp->mss_cache, icsk->icsk_pmtu_cookie);
		return rto_us;
	}
	// A head sent 150 ms ago with an RTO of 200 ms has 50000 µs left. The result is negative when
	// the timeout is overdue.
	return (s64)(tcp_skb_timestamp_us(head) + rto_us) - (s64)tp->tcp_mstamp;
}

bool tcp_arm_loss_probe(struct sock *sk, bool advancing_rto)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int early_retrans = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_early_retrans);
	unsigned long timeout;

	if (tp->fastopen_rsk)
		return false;
	// Tail probes need the sysctl at 3 or 4, data in flight, SACK, and a connection that is not in
	// recovery. False tells the caller that no probe timer was set.
	if ((early_retrans != 3 && early_retrans != 4) || !tp->packets_out || !tcp_is_sack(tp) ||
	    (icsk->icsk_ca_state != TCP_CA_Open && icsk->icsk_ca_state != TCP_CA_CWR))
		return false;

	if (tp->srtt_us) {
		// Two RTTs, and room for a delayed ACK when a single segment is out.
		u32 timeout_us = tp->srtt_us >> 2;

		// srtt_us is eight times the RTT, so the shift by 2 gives two RTTs: for 50 ms it holds
		// 400000, which becomes 100000 µs, plus 2000. With one segment out, the minimum RTO is
		// added instead, since its ACK may be delayed.
		if (tp->packets_out == 1)
			timeout_us += tcp_rto_min_us(sk);
		else
			timeout_us += 2000;
		timeout = usecs_to_jiffies(timeout_us);
	} else {
		timeout = TCP_TIMEOUT_INIT;
	}

	// The probe is brought forward to the moment the RTO would expire, if that is sooner. A caller
	// that is just restarting the RTO passes true, and the full interval counts instead of what
	// remains for the head.
	s64 rto_delta_us = advancing_rto ? (s64)jiffies_to_usecs(icsk->icsk_rto) : tcp_rto_delta_us(sk);
	if (rto_delta_us > 0)
		timeout = min(timeout, usecs_to_jiffies((u32)rto_delta_us));
	tcp_arm_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout + tcp_pacing_delay(sk));
	return true;
}

int tcp_retransmit_and_mark(struct sock *sk, struct sk_buff *skb, int segs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int err;

	// A retransmission would spoil the probe's verdict on the larger size.
	inet_csk(sk)->icsk_mtup.probe_size = 0;
	if (tcp_skb_in_host_queue(sk, skb))
		err = -EBUSY;
	else
		err = tcp_retransmit_segment(sk, skb, segs);
	// The marks and retrans_out change only after a successful send, so a segment held back by a
	// local queue remains a candidate for the next attempt.
	if (!err) {
		TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
		tp->retrans_out += (u32)tcp_skb_pcount(skb);
	}
	// The episode starts with the first attempt, sent or not.
	if (!tp->retrans_stamp)
		tp->retrans_stamp = tcp_skb_timestamp_ms(skb);
	if (tp->undo_retrans < 0)
		tp->undo_retrans = 0;
	tp->undo_retrans += tcp_skb_pcount(skb);
	return err;
}

// Walks the retransmit queue and resends what is marked lost, for as long as pacing, the
// congestion window and the small-queue limit allow. It starts at the hint left by the previous
// walk, so the front of the queue is not searched again each time.
void tcp_retransmit_lost(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *rtx_head, *hole = nullptr;
	bool rearm_timer = false;
	u32 max_segs;

	if (!tp->packets_out)
		return;
	rtx_head = tcp_rtx_queue_head(sk);
	skb = tp->retransmit_skb_hint ? tp->retransmit_skb_hint : rtx_head;
	// A socket without offload capabilities still sends one segment at a time.
	max_segs = max(tcp_tso_autosize_segs(sk, tcp_effective_mss(sk)), 1U);
	for (; skb; skb = tcp_skb_next(skb)) {
		u8 sacked;
		int segs;

		if (sk->sk_pacing_status == SK_PACING_NEEDED && tcp_pacing_defer(sk))
			break;
		// Until a hole is passed the walk can resume here next time.
		if (!hole)
			tp->retransmit_skb_hint = skb;
		// The room in the congestion window is computed afresh for each segment, because every
		// retransmission raises the number in flight.
		segs = (int)tcp_snd_cwnd(tp) - (int)tcp_packets_in_flight(tp);
		if (segs <= 0)
			break;
		segs = min(segs, (int)max_segs);
		// As many segments are out again as are marked lost, so nothing further in the queue needs
		// sending.
		if (tp->retrans_out >= tp->lost_out)
			break;
		sacked = TCP_SKB_CB(skb)->sacked;
		if (!(sacked & TCPCB_LOST)) {
			if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
				hole = skb;
			continue;
		}
		if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
			continue;
		if (tcp_tsq_limit_reached(sk, skb->truesize, 1))
			break;
		if (tcp_retransmit_and_mark(sk, skb, segs))
			break;
		ext_stats_add(sock_net(sk),
			      icsk->icsk_ca_state == TCP_CA_Loss ? ext_mib::TCPSlowStartRetrans : ext_mib::TCPFastRetrans,
			      (unsigned long)tcp_skb_pcount(skb));
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += (u32)tcp_skb_pcount(skb);
		// Resending the head starts a new wait for its ACK, so the timer is set anew after the
		// walk. A pending reordering timeout is left in place.
		if (skb == rtx_head && icsk->icsk_pending != ICSK_TIME_REO_TIMEOUT)
			rearm_timer = true;
	}
	if (rearm_timer)
		tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto + tcp_pacing_delay(sk));
}

void tcp_restart_cwnd_after_idle(struct sock *sk, s32 idle)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	const struct dst_entry *dst = READ_ONCE(sk->sk_dst_cache);
	// The route may set its own initial window; zero there means the default. The restart window
	// is never larger than the current one.
	u32 init_cwnd = dst && dst_metric_raw(dst, RTAX_INITCWND) ? dst_metric_raw(dst, RTAX_INITCWND) : TCP_INIT_CWND;
	u32 restart_cwnd = min(init_cwnd, tcp_snd_cwnd(tp));
	u32 cwnd = tcp_snd_cwnd(tp);
	s32 rto = (s32)inet_csk(sk)->icsk_rto;

	if (ca->cwnd_event)
		ca->cwnd_event(sk, 1);
	// The threshold is taken from the window as it was before the decay, so slow start can climb
	// back quickly. With a window of 80, a restart window of 10, an RTO of 200 ticks and 700 idle,
	// the loop halves three times: 40, 20, 10.
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	// Half the window for every RTO of silence, down to the restart window.
	while ((idle -= rto) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	tcp_snd_cwnd_set(tp, max(cwnd, restart_cwnd));
	tp->snd_cwnd_stamp = tcp_jiffies32();
	tp->snd_cwnd_used = 0;
}

/* ---- Retransmission, merging before retransmission, tail loss and window probes ---- */

#define TCP_TSTAMP_REQUESTS (SKB_TSTAMP_HW | SKB_TSTAMP_SW | SKB_TSTAMP_SCHED)


void tcp_move_tx_timestamp(struct sk_buff *skb, struct sk_buff *skb2)
{
	struct skb_shared_info *sh = skb_shinfo(skb), *sh2 = skb_shinfo(skb2);
	u8 req = sh->tx_flags & TCP_TSTAMP_REQUESTS;

	// Only a request whose byte now lies in the second segment moves.
	if (!req || before(sh->tskey, TCP_SKB_CB(skb2)->seq))
		return;
	u8 req2 = sh2->tx_flags & TCP_TSTAMP_REQUESTS;
	u32 key = sh->tskey;

	// The two requests change places rather than one overwriting the other, so a request already
	// on the second segment is not dropped. The ACK-stamp mark moves over with the request.
	sh->tx_flags = (u8)((sh->tx_flags & ~TCP_TSTAMP_REQUESTS) | req2);
	sh2->tx_flags = (u8)((sh2->tx_flags & ~TCP_TSTAMP_REQUESTS) | req);
	sh->tskey = sh2->tskey;
	sh2->tskey = key;
	TCP_SKB_CB(skb2)->txstamp_ack = TCP_SKB_CB(skb)->txstamp_ack;
	TCP_SKB_CB(skb)->txstamp_ack = 0;
}

void tcp_merge_tx_timestamp(struct sk_buff *skb, const struct sk_buff *next_skb)
{
	const struct skb_shared_info *nsh = skb_shinfo(next_skb);
	u8 req = nsh->tx_flags & TCP_TSTAMP_REQUESTS;

	if (!req)
		return;
	// There is room for one key, so the later segment's key replaces an earlier one; its byte is
	// the last to be acknowledged.
	skb_shinfo(skb)->tx_flags |= req;
	skb_shinfo(skb)->tskey = nsh->tskey;
	TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
}

// The previous copy still sits in a local queue: its clone has not been freed.
static bool tcp_fclone_busy(const struct sk_buff *skb)
{
	return skb->fclone == SKB_FCLONE_FIRST && refcount_read(&skb_fclones(skb)->fclone_ref) > 1;
}

bool tcp_skb_in_host_queue(struct sock *sk, const struct sk_buff *skb)
{
	if (!tcp_fclone_busy(skb))
		return false;
	// Ask the completion to resume us, then look again: it may have run meanwhile.
	set_bit(0, &sk->sk_tsq_flags);
	smp_mb();
	if (!tcp_fclone_busy(skb))
		return false;
	ext_stats_inc(sock_net(sk), ext_mib::TCPSpuriousRtxHostQueues);
	return true;
}

static bool tcp_can_merge_before_retrans(const struct sk_buff *to, const struct sk_buff *skb)
{
	// A segment of several packets, one shared with a copy in transmission, or one the peer
	// already holds cannot be merged. The target's eor mark is read on each round, and it is taken
	// over from an absorbed segment, so merging stops at the end of a record.
	if (tcp_skb_pcount(skb) > 1 || skb_cloned(skb) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
		return false;
	bool to_pure = skb_shinfo(to)->flags & SKB_ZC_PURE;
	bool pure = skb_shinfo(skb)->flags & SKB_ZC_PURE;
	return !TCP_SKB_CB(to)->eor && to_pure == pure;
}

// Absorbs the segment after skb into it; false when its bytes could not move.
static bool tcp_merge_next_segment(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *next_skb = tcp_skb_next(skb);
	unsigned int next_len = next_skb->len;

	BUG_ON(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next_skb) != 1);
	if (next_len && !tcp_skb_shift(skb, next_skb, 1, (int)next_len))
		return false;
	// Pointers that may refer to next_skb are redirected or cleared before it is freed at the end;
	// a stale one would point to released memory.
	if (next_skb == tp->highest_sack)
		tp->highest_sack = skb;

	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
	TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
	// The mark that bytes were once retransmitted must survive the merge, since an ACK for them
	// cannot say which transmission it answers.
	TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next_skb)->sacked & TCPCB_EVER_RETRANS;
	TCP_SKB_CB(skb)->eor = TCP_SKB_CB(next_skb)->eor;
	tp->lost_skb_hint = nullptr;
	if (tp->retransmit_skb_hint == next_skb)
		tp->retransmit_skb_hint = skb;
	// Uses the marks of the absorbed segment to choose which counters drop, so it has to run while
	// that segment still exists.
	tcp_adjust_packet_counts(sk, next_skb, tcp_skb_pcount(next_skb));
	tcp_merge_tx_timestamp(skb, next_skb);

	list_del(&next_skb->tcp_tsorted_anchor);
	tcp_skb_tsorted_clear(next_skb);
	rb_erase(&next_skb->rbnode, &tp->tcp_rtx_queue);
	tcp_wmem_free_skb(sk, next_skb);
	return true;
}

// Small segments after skb join it while they fit the room of one MSS in the window.
static void tcp_merge_before_retrans(struct sock *sk, struct sk_buff *to, int space)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *tmp;
	bool first = true;

	if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retrans_collapse))
		return;
	if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN)
		return;
	for (skb = to; skb; skb = tmp) {
		// The successor is fetched first because a merge frees skb.
		tmp = tcp_skb_next(skb);
		if (!tcp_can_merge_before_retrans(to, skb))
			break;
		// The target itself uses up space in the first round. With 1000 bytes of room, a target of
		// 300 and followers of 400 and 500, space goes 700, 300, -200: the first follower joins
		// and the second stays.
		space -= (int)skb->len;
		if (first) {
			first = false;
			continue;
		}
		if (space < 0)
			break;
		if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
			break;
		if (!tcp_merge_next_segment(sk, to))
			break;
	}
}

// Sends a queued segment again, at most segs packets of it. Acknowledged bytes are trimmed first,
// then the segment is split or merged to suit the current MSS and the peer's window. It sets
// TCPCB_EVER_RETRANS, while counting in retrans_out is left to tcp_retransmit_and_mark().
int tcp_retransmit_segment(struct sock *sk, struct sk_buff *skb, int segs)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	unsigned int cur_mss;
	int diff, len, err, avail_wnd;

	if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
		// The peer took the SYN: what is left is data.
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN) {
			TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_SYN;
			TCP_SKB_CB(skb)->seq++;
		}
		if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
			if (WARN_ON_ONCE(!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una)))
				return -EINVAL;
			if (tcp_trim_acked_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
				return -ENOMEM;
		}
	}
	if (icsk->icsk_af_ops->rebuild_header && icsk->icsk_af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;

	cur_mss = tcp_effective_mss(sk);
	avail_wnd = (int)(tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq);
	if (avail_wnd <= 0) {
		// The peer shrank its window over us; only the head still probes it.
		if (TCP_SKB_CB(skb)->seq != tp->snd_una)
			return -EAGAIN;
		avail_wnd = (int)cur_mss;
	}
	len = (int)cur_mss * segs;
	if (len > avail_wnd) {
		// Whole segments are preferred. With an MSS of 1000 and three segments wanted, a window of
		// 2500 gives 2000. A window of 600 would round down to zero, so the 600 bytes are sent as
		// they are.
		len = avail_wnd - avail_wnd % (int)cur_mss;
		if (!len)
			len = avail_wnd;
	}
	if ((int)skb->len > len) {
		if (tcp_split_skb(sk, TCP_FRAG_IN_RTX_QUEUE, skb, (u32)len, cur_mss, GFP_ATOMIC))
			return -ENOMEM;
	} else {
		if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
			return -ENOMEM;
		// The MSS may have changed since the first transmission, so the packet count is made anew
		// and the difference passed on to the socket's counters.
		diff = tcp_skb_pcount(skb);
		tcp_set_skb_tso_segs(skb, cur_mss);
		diff -= tcp_skb_pcount(skb);
		if (diff)
			tcp_adjust_packet_counts(sk, skb, diff);
		avail_wnd = min(avail_wnd, (int)cur_mss);
		if ((int)skb->len < avail_wnd)
			tcp_merge_before_retrans(sk, skb, avail_wnd);
	}

	// A SYN with ECN that went unanswered may have met a middlebox that drops them.
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN_ECN) == TCPHDR_SYN_ECN &&
	    READ_ONCE(net->ipv4.sysctl_tcp_ecn_fallback))
		TCP_SKB_CB(skb)->tcp_flags &= (u8)~(TCPHDR_ECE | TCPHDR_CWR);

	segs = tcp_skb_pcount(skb);
	tcp_stats_add(net, tcp_mib::RetransSegs, segs);
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
		ext_stats_inc(net, ext_mib::TCPSynRetrans);
	tp->total_retrans += (u32)segs;
	tp->bytes_retrans += skb->len;

	if (((unsigned long)skb->data & 3) || skb_headroom(skb) >= 0xFFFF) {
		// A misaligned or overgrown head is sent as a fresh copy, not a clone.
		u64 prior_wstamp = tp->tcp_wstamp_ns;
		struct list_head anchor = skb->tcp_tsorted_anchor;
		struct sk_buff *nskb;

		tp->tcp_wstamp_ns = max(tp->tcp_wstamp_ns, tp->tcp_clock_cache);
		skb->tstamp = (s64)tp->tcp_wstamp_ns;
		// As in the transmitter, the list link is cleared while copying so that the copy does not
		// inherit it, then put back. This copy is given away with clone_it zero, so the departure
		// time and rate sample are updated here for the queued segment.
		skb->tcp_tsorted_anchor.next = skb->tcp_tsorted_anchor.prev = nullptr;
		nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_ATOMIC, false);
		skb->tcp_tsorted_anchor = anchor;
		err = nskb ? tcp_transmit_segment(sk, nskb, 0, GFP_ATOMIC, tp->rcv_nxt) : -ENOBUFS;
		if (!err) {
			tcp_advance_departure_time(sk, skb, prior_wstamp);
			tcp_rate_on_send(sk, skb);
		}
	} else {
		err = tcp_transmit_segment(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
	}
	TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
	if (tcp_sock_ops_cb_wanted(sk, TCP_SOCK_OPS_RETRANS_CB_FLAG))
		tcp_call_sock_ops_with(sk, TCP_SOCK_OPS_RETRANS, nullptr, TCP_SKB_CB(skb)->seq, (u32)segs, (u32)err);
	// A segment still in a local queue is not a failed retransmission, so -EBUSY is left out of
	// the count.
	if (err && err != -EBUSY)
		ext_stats_add(net, ext_mib::TCPRetransFail, (unsigned long)segs);
	return err;
}

// Whether the segment's first MSS fits the peer's window.
static bool tcp_fits_peer_window(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int mss)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	if (skb->len > mss)
		end_seq = TCP_SKB_CB(skb)->seq + mss;
	return !after(end_seq, tcp_wnd_end(tp));
}

// Sends one segment to draw an ACK when the tail of a flight may be lost, well before the RTO. New
// data is preferred because it makes progress as well; otherwise the last sent segment is
// repeated. Each path but the one with an empty retransmit queue ends by setting the RTO again.
void tcp_send_tail_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int mss = tcp_effective_mss(sk);
	struct sk_buff *skb;
	int pcount;

	// One probe per episode: its answer is still awaited.
	if (tp->tlp_high_seq)
		goto rearm_timer;
	tp->tlp_retrans = 0;
	skb = tcp_send_head(sk);
	if (skb && tcp_fits_peer_window(tp, skb, mss)) {
		u32 prior_packets = tp->packets_out;

		tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
		// The write loop's return value does not say whether something was sent, so the change in
		// packets_out does.
		if (tp->packets_out > prior_packets)
			goto probe_sent;
		goto rearm_timer;
	}
	skb = tcp_rtx_queue_tail(sk);
	if (unlikely(!skb)) {
		WARN_ONCE(tp->packets_out, "invalid inflight: %u state %u cwnd %u mss %d\n", tp->packets_out,
			  sk->skc_state, tcp_snd_cwnd(tp), (int)mss);
		icsk->icsk_pending = 0;
		return;
	}
	if (tcp_skb_in_host_queue(sk, skb))
		goto rearm_timer;
	pcount = tcp_skb_pcount(skb);
	if (WARN_ON(!pcount))
		goto rearm_timer;
	// Only the last MSS goes: it is what a lost tail would have carried.
	if (pcount > 1 && skb->len > (unsigned int)(pcount - 1) * mss) {
		// With three packets at an MSS of 1000 and 2400 bytes, the cut is at 2000 and only the
		// last 400 bytes are resent. After the split, the tail is the next segment in the tree.
		if (tcp_split_skb(sk, TCP_FRAG_IN_RTX_QUEUE, skb, (u32)(pcount - 1) * mss, mss, GFP_ATOMIC))
			goto rearm_timer;
		skb = tcp_skb_next(skb);
	}
	if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
		goto rearm_timer;
	icsk->icsk_mtup.probe_size = 0;
	if (tcp_retransmit_segment(sk, skb, 1))
		goto rearm_timer;
	tp->tlp_retrans = 1;
probe_sent:
	// Remembers where sending stood when the probe left. While it is nonzero no second probe is
	// sent, and tlp_retrans records whether the probe was a repeat or new data.
	tp->tlp_high_seq = tp->snd_nxt;
	ext_stats_inc(sock_net(sk), ext_mib::TCPLossProbes);
	icsk->icsk_pending = 0;
rearm_timer:
	tcp_rearm_rto(sk);
}

// Sends an empty segment that provokes an ACK. With urgent zero its sequence is snd_una - 1, which
// the peer has already acknowledged; with urgent one it is snd_una itself. Returns -1 if no buffer
// could be had, else the transmitter's result.
int tcp_send_probe_segment(struct sock *sk, int urgent, ext_mib mib)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC | __GFP_NOWARN);

	if (!skb)
		return -1;
	skb_reserve(skb, MAX_TCP_HEADER);
	// A byte the peer has already: it must answer with an ACK showing its window.
	tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
	ext_stats_inc(sock_net(sk), mib);
	return tcp_transmit_segment(sk, skb, 0, GFP_ATOMIC, tp->rcv_nxt);
}

void tcp_probe_peer_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sk->skc_state != SK_ST_ESTABLISHED)
		return;
	// Any window the answer carries is taken as new.
	tp->snd_wl1 = tp->rcv_nxt - 1;
	tcp_clock_refresh(tp);
	tcp_send_probe_segment(sk, 0, ext_mib::TCPWinProbe);
}

// Probes the peer with real data if its window has room for any, else with an empty segment. A
// result of 0 means the probe left, a negative one that it failed, and a positive one is passed on
// from the output path.
int tcp_send_wakeup_probe(struct sock *sk, ext_mib mib)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	if (sk->skc_state == SK_ST_CLOSE)
		return -1;
	skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
		unsigned int mss = tcp_effective_mss(sk);
		// The bytes the peer can take, at least one because the head starts before the window's
		// end. With 300 open and a 1000-byte head, the head is split and 300 bytes go out as the
		// probe.
		unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
		int err;

		if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
			tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
		// Some window opened: send what fits of the head as the probe.
		if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
			seg_size = min(seg_size, mss);
			TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
			if (tcp_split_skb(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, seg_size, mss, GFP_ATOMIC))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_set_skb_tso_segs(skb, mss);
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
		err = tcp_transmit_segment(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
		if (!err)
			tcp_new_data_sent(sk, skb);
		return err;
	}
	// Urgent data pending: its pointer goes first, on a byte the peer has not seen.
	if (after(tp->snd_up, tp->snd_una) && !after(tp->snd_up, tp->snd_una + 0xFFFF))
		tcp_send_probe_segment(sk, 1, mib);
	return tcp_send_probe_segment(sk, 0, mib);
}

void tcp_send_zero_window_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	unsigned long timeout;
	int err;

	err = tcp_send_wakeup_probe(sk, ext_mib::TCPWinProbe);
	// Looks at the state after the probe: if it carried data, packets_out is now nonzero and the
	// retransmission timer covers it, so the probe counters are reset.
	if (tp->packets_out || !tcp_send_head(sk)) {
		// Data is in flight or nothing waits: the ACK clock takes over.
		icsk->icsk_probes_out = 0;
		icsk->icsk_backoff = 0;
		icsk->icsk_probes_tstamp = 0;
		return;
	}
	icsk->icsk_probes_out++;
	if (err <= 0) {
		if (icsk->icsk_backoff < READ_ONCE(net->ipv4.sysctl_tcp_retries2))
			icsk->icsk_backoff++;
		// The interval doubles with each unanswered probe: an RTO of 200 ticks and a backoff of 3
		// give 1600. The 64-bit type and the limit of ten doublings keep the shift from
		// overflowing before TCP_RTO_MAX is applied.
		u64 when = (u64)max(icsk->icsk_rto, (u32)TCP_RTO_MIN) << min((u32)icsk->icsk_backoff, 10U);
		timeout = (unsigned long)min(when, (u64)TCP_RTO_MAX);
	} else {
		// Held back by a local queue: retry soon, this is not the peer's doing.
		timeout = TCP_RESOURCE_PROBE_INTERVAL;
	}
	timeout = tcp_probe0_user_clamp(sk, timeout);
	tcp_arm_xmit_timer(sk, ICSK_TIME_PROBE0, timeout + tcp_pacing_delay(sk));
}
