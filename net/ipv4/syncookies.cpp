// SYN cookies for IPv4 listeners: when the request queue overflows, the
// SYN-ACK's initial sequence number carries a keyed hash of the
// connection, a coarse time and the MSS, and the SYN's options ride in
// the low bits of its timestamp; the final ACK rebuilds the request.
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <net/sock_reuseport.h>
#include <net/secure_seq.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <uapi/rtnetlink.h>
#include <zelvo/siphash.h>
#include <zelvo/once.h>
#include <zelvo/random.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Key 0 hashes the connection, key 1 the connection and the minute.
siphash_key_t syncookie_secret[2];

// A cookie is good for the minute it was made and the next.
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
// The cookie clock: one count per minute of jiffies.
constexpr u64 TCP_SYNCOOKIE_PERIOD = 60 * HZ;

// Low bits of a cookie SYN-ACK's timestamp: the SYN's options.
constexpr u32 TS_OPT_WSCALE_MASK = 0xf;
constexpr u32 TS_OPT_SACK = 1u << 4;
constexpr u32 TS_OPT_ECN = 1u << 5;
constexpr u32 TSBITS = 6;

// Offered MSS values a cookie can name, sorted.
static const u16 msstab[] = {536, 1300, 1440, 1460};

static void syncookie_secret_init(void)
{
	DO_ONCE(get_random_bytes, syncookie_secret, sizeof(syncookie_secret));
}

u32 tcp_cookie_time(void) { return (u32)(get_jiffies_64() / TCP_SYNCOOKIE_PERIOD); }

// Addresses and ports enter the hash as the numbers on the wire.
static u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c)
{
	syncookie_secret_init();
	u64 first = (u64)ntohl(daddr) << 32 | ntohl(saddr);
	u64 second = (u64)count << 32 | (u32)ntohs(sport) << 16 | ntohs(dport);

	return (u32)siphash_2u64(first, second, &syncookie_secret[c]);
}

static u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 data)
{
	u32 count = tcp_cookie_time();

	return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
	       ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The data (MSS index) of a cookie, or (u32)-1 when it is too old or forged.
static u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq)
{
	u32 count = tcp_cookie_time();

	cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
	u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
	if (diff >= MAX_SYNCOOKIE_AGE)
		return (u32)-1;
	return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

u32 __cookie_v4_init_sequence(const struct ipv4_header *iph, const struct tcp_header *th, u16 *mssp)
{
	const u16 mss = *mssp;
	int mssind;

	for (mssind = (int)ARRAY_SIZE(msstab) - 1; mssind; mssind--)
		if (mss >= msstab[mssind])
			break;
	*mssp = msstab[mssind];
	return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq), (u32)mssind);
}

u32 cookie_v4_isn(const struct sk_buff *skb, u16 *mssp)
{
	return __cookie_v4_init_sequence(ipv4_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct ipv4_header *iph, const struct tcp_header *th, u32 cookie)
{
	u32 seq = ntohl(th->seq) - 1;
	u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq);

	return mssind < ARRAY_SIZE(msstab) ? msstab[mssind] : 0;
}

u64 cookie_options_stamp(struct request_sock *req, u64 now_ns)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	u64 ts_now = now_ns / 1000000;
	u32 options = ireq->wscale_ok ? ireq->snd_wscale : TS_OPT_WSCALE_MASK;

	if (ireq->sack_ok)
		options |= TS_OPT_SACK;
	if (ireq->ecn_ok)
		options |= TS_OPT_ECN;
	u64 ts = (ts_now & ~(u64)((1u << TSBITS) - 1)) | options;
	// Never ahead of the clock the peer will compare it with.
	if (ts > ts_now && ts >= (1u << TSBITS))
		ts -= 1u << TSBITS;
	return ts * 1000000;
}

bool cookie_timestamp_decode(const struct net_namespace *net, struct tcp_options_received *tcp_opt)
{
	u32 options = tcp_opt->rcv_tsecr;

	if (!tcp_opt->saw_tstamp) {
		tcp_clear_options(tcp_opt);
		return true;
	}
	if (!READ_ONCE(net->ipv4.sysctl_tcp_timestamps))
		return false;
	tcp_opt->sack_ok = (options & TS_OPT_SACK) ? 1 : 0;
	if (tcp_opt->sack_ok && !READ_ONCE(net->ipv4.sysctl_tcp_sack))
		return false;
	// The SYN offered no window scaling.
	if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK) {
		tcp_opt->wscale_ok = 0;
		tcp_opt->snd_wscale = 0;
		return true;
	}
	tcp_opt->wscale_ok = 1;
	tcp_opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
	return READ_ONCE(net->ipv4.sysctl_tcp_window_scaling) != 0;
}

bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net_namespace *net,
		   const struct dst_entry *dst)
{
	if (!(tcp_opt->rcv_tsecr & TS_OPT_ECN))
		return false;
	if (READ_ONCE(net->ipv4.sysctl_tcp_ecn))
		return true;
	return dst && (dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ECN);
}

struct request_sock *cookie_tcp_reqsk_alloc(const struct request_sock_ops *ops,
					    const struct tcp_request_sock_ops *af_ops, struct sock *sk,
					    struct sk_buff *skb)
{
	bool mptcp = tcp_sk(sk)->is_mptcp;
	// A subflow listener's requests are of the subflow kind, completed from the ACK's options.
	struct request_sock *req = mptcp ? mptcp_subflow_reqsk_alloc(ops, sk, false) : inet_reqsk_alloc(ops, sk, false);

	if (!req)
		return nullptr;
	tcp_rsk(req)->af_specific = af_ops;
	tcp_rsk(req)->syn_tos = TCP_SKB_CB(skb)->ip_dsfield;
	tcp_rsk(req)->is_mptcp = mptcp;
	if (mptcp && mptcp_subflow_init_cookie_req(req, sk, skb)) {
		reqsk_free(req);
		return nullptr;
	}
	return req;
}

struct sock *tcp_get_cookie_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst, u32 tsoff)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool own_req;
	struct sock *child = icsk->icsk_af_ops->syn_recv_sock(sk, skb, req, dst, nullptr, &own_req);

	if (child) {
		refcount_set(&req->rsk_refcnt, 1);
		tcp_sk(child)->tsoffset = tsoff;
		if (inet_csk_reqsk_queue_add(sk, req, child))
			return child;
		bh_unlock_sock(child);
		sock_put(child);
	}
	__reqsk_free(req);
	return nullptr;
}

// Whether the listener overflowed its request queue in the last two minutes.
bool tcp_synq_no_recent_overflow(const struct sock *sk)
{
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	u32 last = reuse ? READ_ONCE(reuse->synq_overflow_ts) : (u32)READ_ONCE(tcp_sk(sk)->rx_opt.ts_recent_stamp);
	u32 now = (u32)jiffies;

	// Recent: now lies in [last - 1 s, last + 120 s].
	return (u32)(TCP_RTO_MAX + HZ) < now - (last - HZ);
}

struct sock *cookie_v4_accept(struct sock *sk, struct sk_buff *skb)
{
	struct net_namespace *net = sock_net(sk);
	const struct tcp_header *th = tcp_hdr(skb);
	const struct ipv4_header *iph = ipv4_hdr(skb);
	u32 cookie = ntohl(th->ack_seq) - 1;
	struct tcp_options_received tcp_opt;
	struct inet_request_sock *ireq;
	struct request_sock *req;
	struct sock *ret = sk;
	u32 tsoff = 0;
	int mss;

	if (!READ_ONCE(net->ipv4.sysctl_tcp_syncookies) || !(tcp_hdr_flags(th) & TCPHDR_ACK) ||
	    (tcp_hdr_flags(th) & TCPHDR_RST))
		goto out;
	if (tcp_synq_no_recent_overflow(sk))
		goto out;
	mss = __cookie_v4_check(iph, th, cookie);
	if (!mss) {
		ext_stats_inc(net, ext_mib::SyncookiesFailed);
		goto out;
	}
	ext_stats_inc(net, ext_mib::SyncookiesRecv);

	memset(&tcp_opt, 0, sizeof(tcp_opt));
	tcp_parse_options(net, skb, &tcp_opt, 0, nullptr);
	if (tcp_opt.saw_tstamp && tcp_opt.rcv_tsecr) {
		tsoff = secure_tcp_ts_off(net, iph->daddr, iph->saddr);
		tcp_opt.rcv_tsecr -= tsoff;
	}
	if (!cookie_timestamp_decode(net, &tcp_opt))
		goto out;

	ret = nullptr;
	req = cookie_tcp_reqsk_alloc(&tcp_v4_request_ops, &tcp_v4_request_callbacks, sk, skb);
	if (!req)
		goto out;
	ireq = inet_rsk(req);
	tcp_rsk(req)->rcv_isn = ntohl(th->seq) - 1;
	tcp_rsk(req)->rcv_nxt = tcp_rsk(req)->rcv_isn + 1;
	tcp_rsk(req)->snt_isn = cookie;
	tcp_rsk(req)->ts_off = 0;
	{
		u32 h = get_random_u32();
		req->rsk_txhash = h ? h : 1;
	}
	req->mss = (u16)mss;
	req->syncookie = 1;
	ireq->ir_num = ntohs(th->dest);
	ireq->ir_rmt_port = th->source;
	ireq->ir_loc_addr = iph->daddr;
	ireq->ir_rmt_addr = iph->saddr;
	ireq->ir_mark = (!sk->sk_mark && READ_ONCE(net->ipv4.sysctl_tcp_fwmark_accept)) ? skb->mark : sk->sk_mark;
	ireq->snd_wscale = tcp_opt.snd_wscale;
	ireq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
	ireq->wscale_ok = tcp_opt.wscale_ok;
	ireq->tstamp_ok = tcp_opt.saw_tstamp;
	req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
	tcp_rsk(req)->snt_synack = 0;
	tcp_rsk(req)->tfo_listener = false;
	req->num_retrans = 0;
	ireq->ir_iif = sk->skc_bound_dev_if;
	ireq->no_srccheck = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
	{
		// Options that cannot be echoed are not an error: the reply goes without them.
		const struct ip_options *opt = &TCP_SKB_CB(skb)->header.h4.opt;
		if (opt->optlen) {
			struct ip_options_record *rec =
				(struct ip_options_record *)kmalloc(sizeof(*rec) + opt->optlen, GFP_ATOMIC);
			if (rec && ip_options_echo(net, &rec->opt, skb, opt)) {
				kfree(rec);
				rec = nullptr;
			}
			ireq->ireq_opt = rec;
		}
	}

	{
		struct flowi4 fl4;
		struct dst_entry *dst = inet_csk_route_req(sk, &fl4, req);

		if (!dst) {
			reqsk_free(req);
			goto out;
		}
		u32 full_space = (u32)(((u64)(u32)READ_ONCE(sk->sk_rcvbuf) * tcp_sk(sk)->scaling_ratio) >> 8);
		u32 window_clamp = READ_ONCE(tcp_sk(sk)->window_clamp);
		if (!window_clamp)
			window_clamp = dst_metric_raw(dst, RTAX_WINDOW);
		if ((sk->sk_userlocks & SK_USERLOCK_RCVBUF) && (window_clamp > full_space || window_clamp == 0))
			window_clamp = full_space;
		req->rsk_window_clamp = window_clamp;
		u8 rcv_wscale;
		tcp_select_initial_window(sk, (int)full_space, req->mss - (ireq->tstamp_ok ? 12 : 0), &req->rsk_rcv_wnd,
					  &req->rsk_window_clamp, ireq->wscale_ok, &rcv_wscale,
					  dst_metric_raw(dst, RTAX_INITRWND));
		ireq->rcv_wscale = rcv_wscale & 0xF;
		ireq->ecn_ok = cookie_ecn_ok(&tcp_opt, net, dst);

		ret = tcp_get_cookie_sock(sk, skb, req, dst, tsoff);
		if (ret)
			inet_sk(ret)->cork.fl.u.ip4 = fl4;
	}
out:
	return ret;
}
