// SYN cookies for IPv6 listeners: the same cookie and timestamp encoding
// as over IPv4 (net/ipv4/syncookies.cpp) with IPv6's own keys, hash and
// MSS table; the final ACK rebuilds the request and makes the child.
#include <net/tcp.h>
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet6_connection_sock.h>
#include <net/secure_seq.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <uapi/rtnetlink.h>
#include <uapi/in.h>
#include <zelvo/siphash.h>
#include <zelvo/once.h>
#include <zelvo/random.h>
#include <zelvo/jiffies.h>
#include <zelvo/string.h>

// Key 0 hashes the connection, key 1 the connection and the minute.
siphash_key_t syncookie6_secret[2];

namespace {

// A cookie carries the minute count modulo 256 in its top 8 bits and the MSS index, hidden under a
// hash, in the low 24. Making and checking a cookie both shift and mask by these values, so they
// have to agree.
constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
// A cookie is good for the minute it was made and the next.
constexpr u32 MAX_SYNCOOKIE_AGE = 2;

// Offered MSS values a cookie can name, sorted; IPv6 links start at 1280.
const u16 msstab6[] = {1220, 1420, 1440, 8940};

void syncookie6_secret_init(void)
{
	// The keys are filled on the first hash and then left alone; a second fill would make cookies
	// already sent impossible to check.
	DO_ONCE(get_random_bytes, syncookie6_secret, sizeof(syncookie6_secret));
}

u32 cookie6_hash(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport, __be16 dport, u32 count,
		 int c)
{
	struct {
		struct in6_addr saddr;
		struct in6_addr daddr;
		__be32 count;
		__be16 sport;
		__be16 dport;
	} __attribute__((packed)) combined;
	// The struct is hashed as raw bytes, so padding would bring uninitialised stack into the hash
	// and the check could not reproduce it: 16 + 16 + 4 + 2 + 2 = 40.
	static_assert(sizeof(combined) == 40);

	syncookie6_secret_init();
	combined.saddr = *saddr;
	combined.daddr = *daddr;
	combined.count = htonl(count);
	combined.sport = sport;
	combined.dport = dport;
	return (u32)__siphash_unaligned(&combined, sizeof(combined), &syncookie6_secret[c]);
}

// Adds four terms modulo 2^32: the key 0 hash, the client's sequence number, the minute in the top
// byte, and the key 1 hash plus data cut to 24 bits. The cut keeps a carry out of the minute,
// which check_tcp_syn_cookie6 relies on when it takes the terms off again.
u32 secure_tcp_syn_cookie6(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport, __be16 dport,
			   u32 sseq, u32 data)
{
	u32 count = tcp_cookie_time();

	return cookie6_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
	       ((cookie6_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The data (MSS index) of a cookie, or (u32)-1 when it is too old.
u32 check_tcp_syn_cookie6(u32 cookie, const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport,
			  __be16 dport, u32 sseq)
{
	u32 count = tcp_cookie_time();

	// This leaves the minute on top and the masked hash below. With count at 0x105 and 0x04 in the
	// top byte, diff is 0x101 & 0xff = 1, so the cookie passes, and count - diff gives back 0x104,
	// the full minute that was hashed. The mask keeps the age right when the top byte wraps.
	cookie -= cookie6_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
	u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
	if (diff >= MAX_SYNCOOKIE_AGE)
		return (u32)-1;
	return (cookie - cookie6_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

} // namespace

u32 __cookie_v6_init_sequence(const struct ipv6_header *iph, const struct tcp_header *th, u16 *mssp)
{
	const u16 mss = *mssp;
	int mssind;

	// Takes the largest entry not above the offer: 1430 fails against 8940 and 1440 and stops at
	// 1420, index 1. Index 0 ends the loop untested. The caller's MSS is replaced by the entry,
	// since the index is all that a cookie can hold.
	for (mssind = (int)ARRAY_SIZE(msstab6) - 1; mssind; mssind--)
		if (mss >= msstab6[mssind])
			break;
	*mssp = msstab6[mssind];
	return secure_tcp_syn_cookie6(&iph->saddr, &iph->daddr, th->source, th->dest, ntohl(th->seq), (u32)mssind);
}

u32 cookie_v6_isn(const struct sk_buff *skb, u16 *mssp)
{
	return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check(const struct ipv6_header *iph, const struct tcp_header *th, u32 cookie)
{
	// The final ACK carries the SYN's sequence number plus one.
	u32 seq = ntohl(th->seq) - 1;
	u32 mssind = check_tcp_syn_cookie6(cookie, &iph->saddr, &iph->daddr, th->source, th->dest, seq);

	// An index past the table and the too-old value (u32)-1 fail the same test. No entry is 0, so
	// 0 can stand for no valid cookie.
	return mssind < ARRAY_SIZE(msstab6) ? msstab6[mssind] : 0;
}

// Returns sk itself when the segment is no usable cookie ACK, so that the caller goes on with the
// listener, null when the segment has to be dropped, and otherwise the result of
// tcp_get_cookie_sock. ret turns from sk to null once cookie and timestamp are accepted.
struct sock *cookie_v6_accept(struct sock *sk, struct sk_buff *skb)
{
	struct net_namespace *net = sock_net(sk);
	const struct tcp_header *th = tcp_hdr(skb);
	const struct ipv6_header *iph = ipv6_hdr(skb);
	const struct ipv6_pinfo *np = inet6_sk(sk);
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
	mss = __cookie_v6_check(iph, th, cookie);
	if (!mss) {
		ext_stats_inc(net, ext_mib::SyncookiesFailed);
		goto out;
	}
	ext_stats_inc(net, ext_mib::SyncookiesRecv);

	memset(&tcp_opt, 0, sizeof(tcp_opt));
	tcp_parse_options(net, skb, &tcp_opt, 0, nullptr);
	if (tcp_opt.saw_tstamp && tcp_opt.rcv_tsecr) {
		// The peer echoes a timestamp that includes the connection's offset, which must come off
		// before options are decoded from it. The local address goes first, as in
		// tcp_v6_req_ts_offset.
		tsoff = secure_tcpv6_ts_off(net, iph->daddr.s6_addr32, iph->saddr.s6_addr32);
		tcp_opt.rcv_tsecr -= tsoff;
	}
	if (!cookie_timestamp_decode(net, &tcp_opt))
		goto out;

	ret = nullptr;
	req = cookie_tcp_reqsk_alloc(&tcp_v6_request_ops, &tcp_v6_request_callbacks, sk, skb);
	if (!req)
		goto out;
	ireq = inet_rsk(req);
	tcp_rsk(req)->rcv_isn = ntohl(th->seq) - 1;
	tcp_rsk(req)->rcv_nxt = tcp_rsk(req)->rcv_isn + 1;
	tcp_rsk(req)->snt_isn = cookie;
	tcp_rsk(req)->ts_off = 0;
	{
		u32 h = get_random_u32();
		// A hash of 0 means none to tcp_v6_reply_build, so 1 takes its place.
		req->rsk_txhash = h ? h : 1;
	}
	req->mss = (u16)mss;
	req->syncookie = 1;
	ireq->ir_num = ntohs(th->dest);
	ireq->ir_rmt_port = th->source;
	ireq->ir_v6_rmt_addr = iph->saddr;
	ireq->ir_v6_loc_addr = iph->daddr;
	// The child reads these options back as the SYN's (IPV6_PKTOPTIONS).
	if (ipv6_opt_accepted(sk, skb, &TCP_SKB_CB(skb)->header.h6) ||
	    (np->rx_opts & (IPV6_RX_PKTINFO | IPV6_RX_PKTINFO_2292 | IPV6_RX_HOPLIMIT | IPV6_RX_HOPLIMIT_2292))) {
		// The request holds its own reference on the segment; tcp_v6_req_free_opts drops it.
		refcount_inc(&skb->users);
		ireq->pktopts = skb;
	}
	ireq->ir_iif = sk->skc_bound_dev_if;
	// A link-local peer is only reachable through the device it came in on.
	if (!sk->skc_bound_dev_if && (ipv6_addr_type(&ireq->ir_v6_rmt_addr) & IPV6_ADDR_LINKLOCAL)) {
		const struct inet6_skb_parm *cb = &TCP_SKB_CB(skb)->header.h6;
		ireq->ir_iif = (cb->flags & IP6SKB_L3SLAVE) ? skb->skb_iif : cb->iif;
	}
	ireq->ir_mark = (!sk->sk_mark && READ_ONCE(net->ipv4.sysctl_tcp_fwmark_accept)) ? skb->mark : sk->sk_mark;
	ireq->snd_wscale = tcp_opt.snd_wscale;
	ireq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
	ireq->wscale_ok = tcp_opt.wscale_ok;
	ireq->tstamp_ok = tcp_opt.saw_tstamp;
	req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
	tcp_rsk(req)->snt_synack = 0;
	tcp_rsk(req)->tfo_listener = false;
	req->num_retrans = 0;

	{
		struct flowi6 fl6;
		struct dst_entry *dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);

		if (!dst) {
			reqsk_free(req);
			goto out;
		}
		// scaling_ratio counts in 256ths: a buffer of 131072 bytes at ratio 128 gives a window of
		// 65536.
		u32 full_space = (u32)(((u64)(u32)READ_ONCE(sk->sk_rcvbuf) * tcp_sk(sk)->scaling_ratio) >> 8);
		u32 window_clamp = READ_ONCE(tcp_sk(sk)->window_clamp);
		if (!window_clamp)
			window_clamp = dst_metric_raw(dst, RTAX_WINDOW);
		if ((sk->sk_userlocks & SK_USERLOCK_RCVBUF) && (window_clamp > full_space || window_clamp == 0))
			window_clamp = full_space;
		req->rsk_window_clamp = window_clamp;
		u8 rcv_wscale;
		// Timestamps take 12 bytes of a segment, so the window is worked out from the smaller
		// payload.
		tcp_select_initial_window(sk, (int)full_space, req->mss - (ireq->tstamp_ok ? 12 : 0), &req->rsk_rcv_wnd,
					  &req->rsk_window_clamp, ireq->wscale_ok, &rcv_wscale,
					  dst_metric_raw(dst, RTAX_INITRWND));
		ireq->rcv_wscale = rcv_wscale & 0xF;
		ireq->ecn_ok = cookie_ecn_ok(&tcp_opt, net, dst);

		ret = tcp_get_cookie_sock(sk, skb, req, dst, tsoff);
	}
out:
	return ret;
}
