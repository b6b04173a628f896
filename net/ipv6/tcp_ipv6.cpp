// TCP over IPv6: reception, replies without a full socket, connect,
// passive open, ICMPv6 errors, the operation records, start-up and
// /proc/net/tcp6. Peers behind IPv4-mapped addresses use the IPv4 code.
#define pr_fmt(fmt) "TCPv6: " fmt
#include <net/tcp.h>
#include <zelvo/bpf-cgroup.h>
#include <net/tcp_fastopen.h>
#include <net/inet6_hashtables.h>
#include <net/inet6_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_family.h>
#include <net/ipv6_stats.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/flow.h>
#include <net/protocol.h>
#include <net/snmp.h>
#include <net/secure_seq.h>
#include <net/xfrm.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/sock_reuseport.h>
#include <net/qdisc.h>
#include <net/tcp_zerocopy.h>
#include <zelvo/checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/random.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/bottom_half.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/smp.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

/* An IPv6 TCP socket: the TCP record with the IPv6 part behind it. */
struct tcp6_sock {
	// Must stay first: a struct sock pointer is also the address of this struct, and tcp_inet6_sk
	// adds the offset of inet6 to it.
	struct tcp_sock tcp;
	struct ipv6_pinfo inet6;
};

namespace {

// The minimum IPv6 MTU of 1280 less 40 bytes of IPv6 header and 20 of TCP header.
constexpr u32 TCP_V6_MSS_CLAMP = 1220;
constexpr u32 IPV6_MIN_MTU_BYTES = 1280;
// Room kept in front of a reply's TCP header for the headers that lower layers push.
constexpr int TCP_V6_HEADROOM = 320;
// Fills the IPv4 address fields of native IPv6 sockets, which have no IPv4 address to put there.
constexpr __be32 IPV6_V4_MARKER = htonl(IPV6_BOUND_V4_MARKER);

bool ipv6_mapped(const struct in6_addr *a) { return ipv6_addr_type(a) & IPV6_ADDR_MAPPED; }

// Finds the IPv6 part by its fixed offset and not through pinet6, so sk must be a full tcp6_sock;
// a request or time-wait socket has no such part.
struct ipv6_pinfo *tcp_inet6_sk(const struct sock *sk)
{
	return (struct ipv6_pinfo *)((char *)sk + offsetof(struct tcp6_sock, inet6));
}

__be32 ip6_label_of(const struct ipv6_header *h) { return h->vtc_flow & htonl(IPV6_FLOWLABEL_MASK); }
__be32 ip6_flowinfo_of(const struct ipv6_header *h) { return h->vtc_flow & htonl(IPV6_FLOWINFO_MASK); }

// Reads the IPv6 block at its place inside the TCP control block, so it holds only after
// tcp_v6_cb_from_headers has moved the block there. For a packet from a layer-3 slave, cb->iif is
// the slave, which tcp_v6_sdif returns, and skb_iif is the interface to use here.
int tcp_v6_iif(const struct sk_buff *skb)
{
	const struct inet6_skb_parm *cb = &TCP_SKB_CB(skb)->header.h6;
	return (cb->flags & IP6SKB_L3SLAVE) ? skb->skb_iif : cb->iif;
}

int tcp_v6_sdif(const struct sk_buff *skb)
{
	const struct inet6_skb_parm *cb = &TCP_SKB_CB(skb)->header.h6;
	return (cb->flags & IP6SKB_L3SLAVE) ? cb->iif : 0;
}

} // namespace

// Whether the packet carries anything the socket asked to read back with IPV6_PKTOPTIONS.
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb, const struct inet6_skb_parm *opt)
{
	// An extension header counts when the socket asked for its kind and the packet has it. Packet
	// info and hop limit exist for any packet, so asking is enough, and a socket that reflects
	// flow labels accepts them all.
	const struct ipv6_pinfo *np = inet6_sk(sk);
	u16 rx = np->rx_opts;

	if (((rx & (IPV6_RX_HOPOPTS | IPV6_RX_HOPOPTS_2292)) && (opt->flags & IP6SKB_HOPBYHOP)) ||
	    ((rx & (IPV6_RX_RTHDR | IPV6_RX_RTHDR_2292)) && opt->srcrt) ||
	    ((rx & (IPV6_RX_DSTOPTS | IPV6_RX_DSTOPTS_2292)) && (opt->dst0 || opt->dst1)))
		return true;
	if ((rx & IPV6_RX_FLOWINFO) && ip6_flowinfo_of(ipv6_hdr(skb)))
		return true;
	if ((rx & (IPV6_RX_PKTINFO | IPV6_RX_PKTINFO_2292 | IPV6_RX_HOPLIMIT | IPV6_RX_HOPLIMIT_2292)))
		return true;
	return np->reflect_label;
}

namespace {

__wsum tcp_v6_pseudo(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len)
{
	// csum_ipv6_magic returns a folded and inverted checksum. Inverting it again gives the plain
	// pseudo-header sum, to which the sum of the segment can be added.
	return (__wsum)(u16)~csum_ipv6_magic(saddr, daddr, len, IPPROTO_TCP, 0);
}

bool tcp_v6_csum_bad(struct sk_buff *skb)
{
	// Either mark means that an earlier step has settled the checksum, so the segment is not
	// summed again.
	if (skb->ip_summed == CSUM_UNNECESSARY || skb->csum_valid)
		return false;
	return __skb_checksum_complete(skb) != 0;
}

void tcp_v6_count_csum_error(struct net_namespace *net)
{
	// A bad checksum shows up in two counters, its own and the general error count.
	tcp_stats_inc(net, tcp_mib::InCsumErrors);
	tcp_stats_inc(net, tcp_mib::InErrs);
}

// The same acceptance rules as IPv4, against the IPv6 pseudo-header.
int tcp_v6_csum_init(struct sk_buff *skb)
{
	const struct ipv6_header *h = ipv6_hdr(skb);
	__wsum pseudo = tcp_v6_pseudo(&h->saddr, &h->daddr, skb->len);

	// Uses up one level of the device's verdict. csum_valid records the result for
	// tcp_v6_csum_bad, because ip_summed may fall back to CSUM_NONE here.
	if (skb->ip_summed == CSUM_UNNECESSARY) {
		if (skb->csum_level)
			skb->csum_level--;
		else
			skb->ip_summed = CSUM_NONE;
		skb->csum_valid = 1;
		return 0;
	}
	if (skb->ip_summed == CSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0) {
		skb->csum_valid = 1;
		return 0;
	}
	skb->csum_valid = 0;
	if (skb->ip_summed == CSUM_COMPLETE) {
		// The device has summed the whole segment; together with the pseudo-header a correct one
		// folds to 0. On a mismatch the device's sum is dropped and software sums the segment
		// again.
		if (!csum_fold(csum_add(skb->csum, pseudo))) {
			skb->csum_valid = 1;
			return 0;
		}
		skb->ip_summed = CSUM_NONE;
	}
	// The pseudo-header sum stays behind as the starting value for the full check. Segments of up
	// to 76 bytes are summed at once; for a longer one the 0 means not checked yet, not correct.
	skb->csum = pseudo;
	if (skb->len <= 76)
		return __skb_checksum_complete(skb) != 0;
	return 0;
}

unsigned int tcp_seg_count(const struct sk_buff *skb)
{
	// A merged packet counts as the segments it was made from. gso_segs is 0 for a plain packet,
	// which still counts as one.
	unsigned int n = skb_shinfo(skb)->gso_segs;
	return n ? n : 1;
}

struct rt6_info *skb_rt6(const struct sk_buff *skb) { return (struct rt6_info *)skb_dst(skb); }

// The layer-3 slave's index of a packet still carrying its IPv6 block.
int inet6_sdif_of(const struct sk_buff *skb)
{
	// Reads through IP6CB, so it holds only while the block is in its original place; tcp_v6_sdif
	// is the counterpart for after the move.
	const struct inet6_skb_parm *cb = IP6CB(skb);
	return (cb->flags & IP6SKB_L3SLAVE) ? cb->iif : 0;
}

void icmp6_stats_inc(struct net_namespace *net, struct inet6_dev *idev, icmpv6_mib f)
{
	// Per-device counters may be absent, while the namespace's counter is there in any case.
	if (idev && idev->stats.icmpv6dev)
		snmp_add(&((struct icmpv6_mib_device *)idev->stats.icmpv6dev)->mibs[(int)f], 1);
	snmp_add(&net->ipv6.mib6.icmp6.mibs[(int)f], 1);
}

} // namespace

/* ---- Reception ---- */

void tcp_v6_cb_from_headers(struct sk_buff *skb, const struct ipv6_header *hdr, const struct tcp_header *th)
{
	// The IPv6 block sits where the TCP fields go: move it out of the way first.
	memmove(&TCP_SKB_CB(skb)->header.h6, IP6CB(skb), sizeof(struct inet6_skb_parm));
	// Keeps the compiler from moving the writes below ahead of the copy, since both work on the
	// same control buffer.
	barrier();
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	u8 flags = tcp_hdr_flags(th);

	cb->seq = be32_to_cpu(th->seq);
	// SYN and FIN take one sequence number each: seq 1000 with 100 bytes of data and a FIN ends at
	// 1101.
	cb->end_seq = cb->seq + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN) + skb->len - tcp_hdrlen(th);
	cb->ack_seq = be32_to_cpu(th->ack_seq);
	cb->tcp_flags = flags;
	// Cleared on each call, so a caller with a value from a time-wait socket has to set it
	// afterwards, as tcp_v6_input does.
	cb->tcp_tw_isn = 0;
	cb->sacked = 0;
	cb->ip_dsfield = ipv6_header_tclass(hdr);
	cb->has_rxtstamp = skb->tstamp || skb_shinfo(skb)->hwtstamps;
}

void tcp_v6_cb_restore_ip(struct sk_buff *skb)
{
	// Puts the IPv6 block back for code that reads it through IP6CB, such as a new lookup. This
	// overwrites TCP fields, so tcp_v6_cb_from_headers must run again before those are used.
	memmove(IP6CB(skb), &TCP_SKB_CB(skb)->header.h6, sizeof(struct inet6_skb_parm));
}

bool xfrm6_policy_check(struct sock *sk, struct sk_buff *skb)
{
	// A socket's own inbound policy always decides.
	if (sk && sk->sk_policy[0])
		return __xfrm_policy_check(sk, 0, skb, AF_INET6);
	// Asked ahead of the route and the full check, so that a packet no policy can concern leaves
	// early.
	if (xfrm_policy_check_unneeded(dev_net(skb->dev), 0, skb))
		return true;
	struct dst_entry *dst = skb_dst(skb);
	// Route flag 4: no policy applies to packets of this route.
	if (dst && (dst->flags & 4))
		return true;
	return __xfrm_policy_check(sk, 0, skb, AF_INET6);
}

void tcp_v6_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	// The socket needs a reference of its own, so a route that is already dying is not cached. The
	// exchange hands back the previous route for release. Interface index and cookie are stored
	// with it so that tcp_v6_early_demux and tcp_v6_sock_rcv can tell when the route no longer
	// fits.
	if (dst && dst_hold_live(dst)) {
		struct dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_SEQ_CST);
		sk->sk_rx_dst_ifindex = skb->skb_iif;
		sk->sk_rx_dst_cookie = rt6_get_cookie((const struct rt6_info *)dst);
		dst_release(old);
	}
}

// Takes over skb, which is passed on or freed in here; except on the IPv4 branch the result is 0.
// tcp_v6_input calls it without the socket lock for a listener and with it for other states. As
// backlog_rcv it also handles the segments queued while a process owned the socket.
int tcp_v6_sock_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = tcp_inet6_sk(sk);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct sk_buff *opt_skb = nullptr;

	// An IPv4-mapped socket's IPv4 segment.
	if (skb->protocol == htons(0x0800))
		return tcp_v4_do_rcv(sk, skb);

	// Only a segment of a connection can carry the options read back later.
	if (np->rx_opts && sk->skc_state != SK_ST_LISTEN) {
		// Cloned before processing, because skb may be gone by the time the options are latched.
		// If the clone fails, the segment is still processed, just without its options.
		opt_skb = skb_clone(skb, GFP_ATOMIC);
		if (opt_skb)
			skb_set_owner_r(opt_skb, sk);
	}

	if (sk->skc_state == SK_ST_ESTABLISHED) {
		if (skb->napi_id && sk->sk_napi_id != skb->napi_id)
			WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
		if (skb->queue_mapping && sk->skc_rx_queue_mapping != skb->queue_mapping - 1)
			WRITE_ONCE(sk->skc_rx_queue_mapping, (u16)(skb->queue_mapping - 1));
		// The cached route fits only segments from the interface it was stored for, and only while
		// its cookie checks out. Otherwise the exchange empties the slot, and the reference it
		// held is released.
		struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
		if (dst && (sk->sk_rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, sk->sk_rx_dst_cookie))) {
			dst = __atomic_exchange_n(&sk->sk_rx_dst, (struct dst_entry *)nullptr, __ATOMIC_SEQ_CST);
			dst_release(dst);
		}
		tcp_rcv_established(sk, skb);
		goto ipv6_pktoptions;
	}

	if (tcp_v6_csum_bad(skb)) {
		tcp_v6_count_csum_error(sock_net(sk));
		kfree_skb(opt_skb);
		kfree_skb_reason(skb, DROP_REASON_TCP_CSUM);
		return 0;
	}
	if (sk->skc_state == SK_ST_LISTEN) {
		// Null means that the ACK has to be dropped, sk itself that no cookie applied and the
		// listener handles the segment, and anything else is a new child.
		struct sock *nsk = cookie_v6_accept(sk, skb);
		if (!nsk)
			goto discard;
		if (nsk != sk) {
			// A failed child is answered from the listener.
			if (tcp_child_process(sk, nsk, skb)) {
				tcp_v6_reply_rst(sk, skb);
				goto discard;
			}
			kfree_skb(opt_skb);
			return 0;
		}
	}
	// A nonzero result asks for a reset and leaves skb to be freed here.
	if (tcp_rcv_state_process(sk, skb)) {
		tcp_v6_reply_rst(sk, skb);
		goto discard;
	}
	if (opt_skb)
		goto ipv6_pktoptions;
	return 0;

discard:
	kfree_skb(opt_skb);
	kfree_skb_reason(skb, reason);
	return 0;

ipv6_pktoptions:
	// Latched from in-order segments only, as a reader of the last one would see them.
	if (opt_skb) {
		struct tcp_sock *tp = tcp_sk(sk);
		// An end_seq equal to rcv_nxt means that nothing after this segment has been taken in yet.
		// A segment that arrived ahead of a gap fails the test and its clone is just freed.
		if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt &&
		    !((1 << sk->skc_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN)))) {
			const struct ipv6_header *h = ipv6_hdr(opt_skb);
			if (np->rx_opts & (IPV6_RX_PKTINFO | IPV6_RX_PKTINFO_2292))
				WRITE_ONCE(np->mc_oif, tcp_v6_iif(opt_skb));
			if (np->rx_opts & (IPV6_RX_HOPLIMIT | IPV6_RX_HOPLIMIT_2292))
				np->mc_hops = h->hop_limit;
			if (np->rx_opts & (IPV6_RX_FLOWINFO | IPV6_RX_TCLASS))
				np->flowinfo_in = ip6_flowinfo_of(h);
			if (np->reflect_label)
				np->flowinfo_out = ip6_label_of(h);
			if (ipv6_opt_accepted(sk, opt_skb, &TCP_SKB_CB(opt_skb)->header.h6)) {
				// Whoever reads the saved packet later expects the IPv6 block in its original
				// place.
				tcp_v6_cb_restore_ip(opt_skb);
				// After the exchange opt_skb is the packet saved before, or null, and the
				// kfree_skb below frees it. The other branch frees the clone and empties the slot,
				// so options of an older packet are not taken for the latest ones.
				opt_skb = __atomic_exchange_n(&np->saved_pkt, opt_skb, __ATOMIC_SEQ_CST);
			} else {
				kfree_skb(opt_skb);
				opt_skb = __atomic_exchange_n(&np->saved_pkt, (struct sk_buff *)nullptr, __ATOMIC_SEQ_CST);
			}
		}
		kfree_skb(opt_skb);
	}
	return 0;
}

// Looks for an existing connection early, so that the packet can use the route cached in its
// socket. It only attaches what it finds: when a test fails it returns, and tcp_v6_input does the
// full work.
void tcp_v6_early_demux(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);

	if (skb->pkt_type != PKT_TYPE_HOST)
		return;
	// The data still starts at the network header here, so the transport offset is added;
	// tcp_v6_input pulls the TCP header alone.
	if (!skb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcp_header)))
		return;
	const struct ipv6_header *h = ipv6_hdr(skb);
	const struct tcp_header *th = tcp_hdr(skb);
	if (tcp_hdrlen(th) < sizeof(struct tcp_header))
		return;
	const struct inet6_skb_parm *cb = IP6CB(skb);
	int sdif = (cb->flags & IP6SKB_L3SLAVE) ? cb->iif : 0;
	int dif = (cb->flags & IP6SKB_L3SLAVE) ? skb->skb_iif : cb->iif;
	struct sock *sk = __inet6_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, &h->saddr, th->source,
						     &h->daddr, ntohs(th->dest), dif, sdif);
	if (!sk)
		return;
	skb->sk = sk;
	// The reference from the lookup travels with skb. tcp_v6_input takes it over; if the packet is
	// freed before that, this destructor drops it.
	skb->destructor = sock_edemux;
	// Request and time-wait sockets are smaller structures without sk_rx_dst.
	if (sk_fullsock(sk)) {
		struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
		if (dst)
			dst = dst->ops->check(dst, sk->sk_rx_dst_cookie);
		if (dst && sk->sk_rx_dst_ifindex == skb->skb_iif)
			skb_dst_set_noref(skb, dst);
	}
}

// The path runs through header and checksum tests, the socket lookup, a detour for request and
// time-wait sockets, and then the checks at process and delivery. refcounted says whether sk
// carries a reference to drop at the end: the established lookup returns one, the listener lookup
// does not. A packet that is not handed on ends at discard_it.
int tcp_v6_input(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	const struct inet6_skb_parm *ip6cb = IP6CB(skb);
	int sdif = (ip6cb->flags & IP6SKB_L3SLAVE) ? ip6cb->iif : 0;
	int dif = (ip6cb->flags & IP6SKB_L3SLAVE) ? skb->skb_iif : ip6cb->iif;
	struct inet_hashinfo *h = net->ipv4.tcp_death_row.hashinfo;
	const struct ipv6_header *hdr;
	const struct tcp_header *th;
	struct sock *sk = nullptr;
	bool refcounted = false;
	u32 tw_isn = 0;
	int ret = 0;

	if (skb->pkt_type != PKT_TYPE_HOST)
		goto discard_it;
	tcp_stats_inc(net, tcp_mib::InSegs);
	// The first pull covers the fixed 20 bytes so that the header length can be read, the second
	// the options as well. A pull may move the data, so th and hdr are fetched again once both are
	// done.
	if (!skb_may_pull(skb, sizeof(struct tcp_header)))
		goto discard_it;
	th = tcp_hdr(skb);
	if (tcp_hdrlen(th) < sizeof(struct tcp_header)) {
		reason = DROP_REASON_PKT_TOO_SMALL;
		tcp_stats_inc(net, tcp_mib::InErrs);
		goto discard_it;
	}
	if (!skb_may_pull(skb, tcp_hdrlen(th)))
		goto discard_it;
	if (tcp_v6_csum_init(skb))
		goto csum_error;

	th = tcp_hdr(skb);
	hdr = ipv6_hdr(skb);
	if (skb->sk) {
		sk = skb->sk;
		if (skb->destructor == sock_pfree) {
			refcounted = sk_fullsock(sk) && !sock_flag(sk, SK_FLAG_RCU_FREE);
			if (refcounted)
				sock_hold(sk);
		} else {
			refcounted = true;
		}
		skb->sk = nullptr;
		skb->destructor = nullptr;
	} else {
// Existing connections are tried first, because a listener on the same port would match their
// segments too. The request branch jumps back here when its request is no longer of use.
lookup:
		sk = __inet6_lookup_established(net, h, &hdr->saddr, th->source, &hdr->daddr, ntohs(th->dest), dif,
						sdif);
		refcounted = sk != nullptr;
		if (!sk)
			sk = inet6_lookup_listener(net, h, skb, (int)tcp_hdrlen(th), &hdr->saddr, th->source, &hdr->daddr,
						   ntohs(th->dest), dif, sdif);
	}
	if (IS_ERR_OR_NULL(sk)) {
		sk = nullptr;
		goto no_tcp_socket;
	}
	if (sk->skc_state == SK_ST_TIME_WAIT)
		goto do_time_wait;

	if (sk->skc_state == SK_ST_NEW_SYN_RECV) {
		// The lookup's reference is on the request, so the early exits below put the request.
		// Policy, filter and drop counts belong to its listener, which gets a reference of its own
		// further down.
		struct request_sock *req = inet_reqsk(sk);
		bool req_stolen = false;
		struct sock *nsk;

		sk = req->rsk_listener;
		if (!xfrm6_policy_check(sk, skb)) {
			atomic_add((int)tcp_seg_count(skb), &sk->sk_drops);
			reqsk_put(req);
			reason = DROP_REASON_XFRM_POLICY;
			goto discard_it;
		}
		if (tcp_v6_csum_bad(skb)) {
			reqsk_put(req);
			goto csum_error;
		}
		// The listener has stopped listening since. reuseport_migrate_sock may name another socket
		// of its group and returns it with a reference, so no sock_hold follows. Without one the
		// request is dropped and the lookup starts over.
		if (unlikely(sk->skc_state != SK_ST_LISTEN)) {
			nsk = reuseport_migrate_sock(sk, req_to_sk(req), skb);
			if (!nsk) {
				inet_csk_reqsk_queue_drop_and_put(sk, req);
				goto lookup;
			}
			sk = nsk;
		} else {
			sock_hold(sk);
		}
		refcounted = true;
		nsk = nullptr;
		if (!tcp_filter(sk, skb)) {
			// The filter may have trimmed or moved the packet, so the header pointers are taken
			// again.
			th = tcp_hdr(skb);
			hdr = ipv6_hdr(skb);
			tcp_v6_cb_from_headers(skb, hdr, th);
			nsk = tcp_check_req(sk, skb, req, false, &req_stolen);
		} else {
			reason = DROP_REASON_SOCKET_FILTER;
		}
		if (!nsk) {
			reqsk_put(req);
			// The request was already turned into a socket elsewhere, so a new lookup can find
			// that socket. The IPv6 block goes back first, because the lookup code reads it in its
			// original place.
			if (req_stolen) {
				tcp_v6_cb_restore_ip(skb);
				sock_put(sk);
				th = tcp_hdr(skb);
				hdr = ipv6_hdr(skb);
				goto lookup;
			}
			goto discard_and_relse;
		}
		// The listener itself came back, so the segment goes on to process as an ordinary one. The
		// control block is laid out again there, hence the restore.
		if (nsk == sk) {
			reqsk_put(req);
			tcp_v6_cb_restore_ip(skb);
		} else if (tcp_child_process(sk, nsk, skb)) {
			tcp_v6_reply_rst(nsk, skb);
			goto discard_and_relse;
		} else {
			sock_put(sk);
			return 0;
		}
	}

// Reached with a full socket, either from the lookup or as the listener for a SYN that hit a
// time-wait socket.
process: {
	const struct ipv6_pinfo *np = tcp_inet6_sk(sk);
	// Routers take one off the hop limit, so a minimum of 255 admits only packets from the same
	// link. A minimum of 0 turns the test off.
	if (ipv6_min_hops_enabled() && np->min_hops && hdr->hop_limit < READ_ONCE(np->min_hops)) {
		ext_stats_inc(net, ext_mib::TCPMinTTLDrop);
		reason = DROP_REASON_TCP_MINTTL;
		goto discard_and_relse;
	}
}
	if (!xfrm6_policy_check(sk, skb)) {
		reason = DROP_REASON_XFRM_POLICY;
		goto discard_and_relse;
	}
	if (tcp_filter(sk, skb)) {
		reason = DROP_REASON_SOCKET_FILTER;
		goto discard_and_relse;
	}
	th = tcp_hdr(skb);
	hdr = ipv6_hdr(skb);
	tcp_v6_cb_from_headers(skb, hdr, th);
	// Has to follow tcp_v6_cb_from_headers, which clears the field. The value is 0 unless the SYN
	// took over from a time-wait socket.
	TCP_SKB_CB(skb)->tcp_tw_isn = tw_isn;
	// The packet may sit in a queue for long, and skb->dev holds no reference that would keep the
	// device alive.
	skb->dev = nullptr;

	// A listener is served without its lock, so handshakes on several CPUs do not wait for one
	// another.
	if (sk->skc_state == SK_ST_LISTEN) {
		ret = tcp_v6_sock_rcv(sk, skb);
		goto put_and_return;
	}
	{
		int cpu = raw_smp_processor_id();
		// Written only when the CPU has changed, which spares the cache line a write per packet.
		if (READ_ONCE(sk->skc_incoming_cpu) != cpu)
			WRITE_ONCE(sk->skc_incoming_cpu, cpu);
		struct tcp_sock *tp = tcp_sk(sk);
		u32 segs = tcp_seg_count(skb);
		tp->segs_in += segs;
		if (skb->len > tcp_hdrlen(th))
			tp->data_segs_in += segs;
	}
	// This lock only keeps out other softirqs. If a process owns the socket, the segment is put on
	// the backlog and goes through backlog_rcv when the owner lets go.
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		ret = tcp_v6_sock_rcv(sk, skb);
	} else if (tcp_add_backlog(sk, skb, &reason)) {
		bh_unlock_sock(sk);
		goto discard_and_relse;
	}
	bh_unlock_sock(sk);

put_and_return:
	if (refcounted)
		sock_put(sk);
	return ret;

no_tcp_socket:
	reason = DROP_REASON_NO_SOCKET;
	// The policy is asked before a reset goes out, so traffic that the policy refuses gets no
	// answer.
	if (!xfrm6_policy_check(nullptr, skb))
		goto discard_it;
	tcp_v6_cb_from_headers(skb, ipv6_hdr(skb), tcp_hdr(skb));
	// A damaged segment is counted but not answered, as its ports and numbers may be wrong.
	if (tcp_v6_csum_bad(skb)) {
csum_error:
		reason = DROP_REASON_TCP_CSUM;
		tcp_v6_count_csum_error(net);
	} else {
		tcp_v6_reply_rst(nullptr, skb);
	}
discard_it:
	kfree_skb_reason(skb, reason);
	return 0;

discard_and_relse:
	// Counted before the put, since sk may be freed once the reference is gone.
	atomic_add((int)tcp_seg_count(skb), &sk->sk_drops);
	if (refcounted)
		sock_put(sk);
	goto discard_it;

do_time_wait: {
	struct inet_timewait_sock *tw = inet_twsk(sk);

	// A time-wait socket has no policy of its own, so the check runs without a socket.
	if (!xfrm6_policy_check(nullptr, skb)) {
		inet_twsk_put(tw);
		reason = DROP_REASON_XFRM_POLICY;
		goto discard_it;
	}
	tcp_v6_cb_from_headers(skb, hdr, th);
	if (tcp_v6_csum_bad(skb)) {
		inet_twsk_put(tw);
		goto csum_error;
	}
	switch (tcp_timewait_state_process(tw, skb, th)) {
	case TW_VERDICT_SYN: {
		struct sock *sk2 = inet6_lookup_listener(net, h, skb, (int)tcp_hdrlen(th), &hdr->saddr, th->source,
							 &hdr->daddr, ntohs(th->dest), tcp_v6_iif(skb),
							 tcp_v6_sdif(skb));
		if (!IS_ERR_OR_NULL(sk2)) {
			// Saved here because process lays out the control block anew and clears the field. The
			// time-wait socket gives up the lookup's reference, and the listener came without one,
			// so refcounted becomes false.
			tw_isn = TCP_SKB_CB(skb)->tcp_tw_isn;
			inet_twsk_deschedule_put(tw);
			sk = sk2;
			refcounted = false;
			tcp_v6_cb_restore_ip(skb);
			goto process;
		}
	}
		// Without a listener the SYN is answered with an ACK from the old connection's state.
		fallthrough;
	case TW_VERDICT_ACK: {
		const struct tcp_timewait_part *tcptw = &((const struct tcp_timewait_sock *)tw)->tw_tcp;

		// Everything comes from what the time-wait socket kept. The window is scaled down as the
		// peer expects it, and the timestamp goes on with the connection's own shift.
		tcp_v6_reply_ack(sk, skb, tcptw->tw_snd_next, tcptw->tw_rcv_next,
				 tcptw->tw_rcv_window >> tw->tw_rcv_wscale, tcp_raw_ms() + tcptw->tw_ts_shift,
				 tcptw->tw_last_tsval, tw->__tw_common.skc_bound_dev_if, (u8)tw->tw_tos,
				 htonl(tw->tw_flowlabel), tw->tw_priority, tw->tw_txhash);
		inet_twsk_put(tw);
		goto discard_it;
	}
	case TW_VERDICT_RST:
		// The reset reads flow label, priority and hash from the time-wait socket, so it has to
		// come before the put.
		tcp_v6_reply_rst(sk, skb);
		inet_twsk_deschedule_put(tw);
		goto discard_it;
	case TW_VERDICT_DONE:
		break;
	}
	goto discard_it;
}
}

/* ---- Replies without a full socket ---- */

namespace {

// One control socket per namespace sends the replies of that namespace.
struct tcp6_ctl_entry {
	struct net_namespace *net;
	struct sock *sk;
};
// This also limits the number of namespaces: tcp_v6_net_init fails with -ENOMEM when no slot is
// free.
constexpr int TCP6_CTL_MAX = 64;
tcp6_ctl_entry tcp6_ctl_socks[TCP6_CTL_MAX];

struct sock *tcp6_ctl_sock(const struct net_namespace *net)
{
	for (const tcp6_ctl_entry &e : tcp6_ctl_socks)
		if (e.net == net)
			return e.sk;
	// With null, tcp_v6_reply_build sends nothing.
	return nullptr;
}

bool rt6_need_strict(const struct in6_addr *a)
{
	// These addresses have a meaning only together with an interface, so a reply to one must name
	// the interface that the packet came in on.
	return ipv6_addr_type(a) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

} // namespace

void tcp_v6_csum_prepare(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	struct tcp_header *th = tcp_hdr(skb);

	// Only the pseudo-header sum goes in here. The device, or software in its place, sums the
	// segment from csum_start and stores the result at csum_offset. skb->len must cover the TCP
	// segment alone, so this has to run before the IPv6 header is pushed.
	th->check = (__sum16)~csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0);
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcp_header, check);
}

void tcp_v6_csum_offload(struct sock *sk, struct sk_buff *skb)
{
	tcp_v6_csum_prepare(skb, &tcp_inet6_sk(sk)->src_addr, &sk->skc_v6_daddr);
}

// Builds the resets and bare ACKs: it swaps addresses and ports of skb, puts a TCP header into a
// new buffer and sends it through the namespace's control socket, since sk may be null or a
// time-wait socket. skb stays with the caller. When a buffer or route is missing, the reply is
// silently left out.
void tcp_v6_reply_build(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
			int oif, int rst, u8 traffic_class, __be32 label, u32 priority, u32 tx_hash)
{
	const struct tcp_header *th = tcp_hdr(skb);
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	struct net_namespace *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
	struct sock *ctl = tcp6_ctl_sock(net);
	// A tsecr of 0 means no timestamp option. Otherwise the option takes 12 bytes, 10 of its own
	// and 2 of padding.
	unsigned int tot_len = sizeof(struct tcp_header) + (tsecr ? 12 : 0);
	u8 seg_flags = tcp_hdr_flags(th);
	struct flowi6 fl6;

	if (!ctl)
		return;
	struct sk_buff *buff = alloc_skb(TCP_V6_HEADROOM + tot_len, GFP_ATOMIC);
	if (!buff)
		return;
	// Reserving headroom plus length and then pushing the length leaves the whole headroom free
	// for the lower layers.
	skb_reserve(buff, TCP_V6_HEADROOM + tot_len);
	auto *t1 = (struct tcp_header *)skb_push(buff, tot_len);
	skb_reset_transport_header(buff);
	memset(t1, 0, tot_len);
	t1->dest = th->source;
	t1->source = th->dest;
	t1->seq = htonl(seq);
	t1->ack_seq = htonl(ack);
	u8 flags = rst ? TCPHDR_RST : 0;
	// A reset carries an ACK only if the segment it answers had none; if it had one, the reset's
	// sequence number is taken from it and is enough.
	if (!rst || !(seg_flags & TCPHDR_ACK))
		flags |= TCPHDR_ACK;
	// The top four bits give the header length in 32-bit words: 20 bytes become 0x5000, and 32
	// bytes with timestamps 0x8000.
	t1->doff_flags = htons((u16)((tot_len / 4) << 12 | flags));
	t1->window = htons((u16)win);
	if (tsecr) {
		__be32 *opt = (__be32 *)(t1 + 1);
		// Two NOP bytes for alignment, then option kind 8 with length 10, the timestamps.
		opt[0] = htonl(0x0101080A);
		opt[1] = htonl(tsval);
		opt[2] = htonl(tsecr);
	}

	memset(&fl6, 0, sizeof(fl6));
	fl6.daddr = hdr->saddr;
	fl6.saddr = hdr->daddr;
	fl6.flowlabel = label;
	buff->ip_summed = CSUM_PARTIAL;
	tcp_v6_csum_prepare(buff, &fl6.saddr, &fl6.daddr);
	fl6.common.proto = IPPROTO_TCP;

	int iif = tcp_v6_iif(skb);
	// A peer whose address needs an interface is answered through the one it came in on. Otherwise
	// oif stays as given, where 0 leaves the choice to routing, except that a packet from a
	// layer-3 master's domain is answered within that domain.
	if (rt6_need_strict(&fl6.daddr) && !oif) {
		fl6.common.oif = iif;
	} else {
		if (!oif) {
			struct net_device *in = dev_get_by_index_rcu(net, iif);
			if (in && netif_is_l3_master(in))
				oif = iif;
		}
		fl6.common.oif = oif;
	}
	u32 mark = 0;
	if (sk) {
		// A time-wait socket keeps the mark in a field of its own and has no sk_mark.
		mark = sk->skc_state == SK_ST_TIME_WAIT ? inet_twsk(sk)->tw_mark : READ_ONCE(sk->sk_mark);
		if (tx_hash) {
			buff->hash = tx_hash;
			buff->l4_hash = 1;
		}
	}
	fl6.common.mark = READ_ONCE(net->ipv4.inet.sysctl_fwmark_reflect) && skb->mark ? skb->mark : mark;
	fl6.dport = t1->dest;
	fl6.sport = t1->source;
	// Without a full socket there is no owner, so routing rules that look at the uid see the root
	// user of the namespace.
	fl6.common.uid = sk && sk_fullsock(sk) ? (u32)sk->sk_uid : (u32)make_kuid(net->owner_user_ns, 0);

	const struct sock *route_sk = sk && sk->skc_state != SK_ST_TIME_WAIT ? sk : ctl;
	struct dst_entry *dst = ip6_dst_lookup_flow(net, route_sk, &fl6, nullptr);
	if (IS_ERR(dst)) {
		kfree_skb(buff);
		return;
	}
	skb_dst_set(buff, dst);
	// The two low bits of the traffic class are the ECN field, which the reply does not carry
	// over.
	ip6_xmit(ctl, buff, &fl6, fl6.common.mark, nullptr, traffic_class & ~3, priority);
	tcp_stats_inc(net, tcp_mib::OutSegs);
	if (rst)
		tcp_stats_inc(net, tcp_mib::OutRsts);
}

void tcp_v6_reply_rst(const struct sock *sk, struct sk_buff *skb)
{
	const struct tcp_header *th = tcp_hdr(skb);
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	u8 flags = tcp_hdr_flags(th);
	u32 seq = 0, ack = 0, priority = 0, txhash = 0;
	__be32 label = 0;
	int oif = 0;

	// Two hosts that answered resets with resets would never stop.
	if (flags & TCPHDR_RST)
		return;
	// Without a socket, only segments addressed to this host are answered.
	if (!sk) {
		const struct rt6_info *rt = skb_rt6(skb);
		if (!rt || !(rt->route_flags & RTF_LOCAL))
			return;
	}
	// When the segment has an ACK, its ack number becomes the reset's sequence number, which is
	// what the peer expects next. Otherwise the sequence is 0 and the whole segment is
	// acknowledged: a SYN with seq 1000 and no data gets ack 1001.
	if (flags & TCPHDR_ACK)
		seq = be32_to_cpu(th->ack_seq);
	else
		ack = be32_to_cpu(th->seq) + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN) + skb->len -
		      tcp_hdrlen(th);

	if (sk) {
		oif = sk->skc_bound_dev_if;
		// Only a full socket has these fields, a time-wait socket keeps copies under other names,
		// and for a request socket label, priority and hash stay 0.
		if (sk_fullsock(sk)) {
			if (tcp_inet6_sk(sk)->reflect_label)
				label = ip6_label_of(hdr);
			priority = READ_ONCE(sk->sk_priority);
			txhash = sk->sk_txhash;
		} else if (sk->skc_state == SK_ST_TIME_WAIT) {
			label = htonl(inet_twsk(sk)->tw_flowlabel);
			priority = inet_twsk(sk)->tw_priority;
			txhash = inet_twsk(sk)->tw_txhash;
		}
	} else {
		struct net_namespace *net = dev_net(skb_dst(skb)->dev);
		// With no socket to ask, the bit of value 2 in the namespace's setting decides whether the
		// reset returns the label of the segment.
		if (READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & 2)
			label = ip6_label_of(hdr);
	}
	tcp_v6_reply_build(sk, skb, seq, ack, 0, 0, 0, oif, 1, ipv6_header_tclass(hdr), label, priority, txhash);
}

void tcp_v6_reply_ack(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		      int oif, u8 traffic_class, __be32 label, u32 priority, u32 tx_hash)
{
	tcp_v6_reply_build(sk, skb, seq, ack, win, tsval, tsecr, oif, 0, traffic_class, label, priority, tx_hash);
}

void tcp_v6_req_reply_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	// On a listener only the SYN-ACK has been sent, so the next number is its own plus one. In
	// another state sk is a child made early by fast open, which may have sent data already.
	u32 seq = sk->skc_state == SK_ST_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;

	// The window is shifted by the scale agreed in the handshake, and the timestamp includes the
	// offset of this request.
	tcp_v6_reply_ack(sk, skb, seq, tcp_rsk(req)->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale,
			 tcp_raw_ms() + tcp_rsk(req)->ts_off, req->ts_recent, sk->skc_bound_dev_if,
			 ipv6_header_tclass(ipv6_hdr(skb)), 0, READ_ONCE(sk->sk_priority), req->rsk_txhash);
}

/* ---- Active open ---- */

int tcp_v6_connect_hook(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	// 24 bytes is the shorter form of the address without a scope id; the full structure has 28.
	if (addr_len < 24)
		return -EINVAL;
	// The connect path holds the socket already.
	if (!cgroup_bpf_enabled(cg_connect6))
		return 0;
	return __cgroup_bpf_run_filter_sock_addr(sk, uaddr, &addr_len, cg_connect6, nullptr, nullptr);
}

// The order matters: check the address, find a route, settle the source address, enter the hash
// table, and only then choose sequence numbers and send. A mapped address leaves for
// tcp_v4_connect after the checks. Address errors return directly, routing errors go to failure,
// and errors after the state change go to late_failure.
int tcp_v6_open(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = (struct sockaddr_in6 *)uaddr;
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct ipv6_pinfo *np = tcp_inet6_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct in6_addr daddr_buf, final;
	const struct in6_addr *saddr = nullptr, *final_p;
	struct dst_entry *dst;
	struct flowi6 fl6;
	int addr_type, err;

	if (addr_len < 24)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	memset(&fl6, 0, sizeof(fl6));
	if (np->send_flowinfo) {
		fl6.flowlabel = usin->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);
		// Only while some label is held exclusively does the caller have to own the one it names.
		// The entry is released at once, because only the success of the lookup counts.
		if ((fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)) && fl6_exclusive_in_use(net)) {
			struct flow_label_entry *flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
			if (!flowlabel)
				return -EINVAL;
			fl6_sock_release(flowlabel);
		}
	}

	// Connecting to the unspecified address means this host.
	if (ipv6_addr_type(&usin->sin6_addr) == IPV6_ADDR_ANY) {
		memset(&daddr_buf, 0, sizeof(daddr_buf));
		// A socket bound to a mapped address gets the mapped IPv4 loopback address, any other the
		// IPv6 one. It is written back into the caller's structure, which the code below reads
		// again.
		if (ipv6_mapped(&sk->skc_v6_rcv_saddr)) {
			daddr_buf.s6_addr32[2] = htonl(0x0000ffff);
			daddr_buf.s6_addr32[3] = htonl(0x7f000001);
		} else {
			daddr_buf.s6_addr32[3] = htonl(1);
		}
		usin->sin6_addr = daddr_buf;
	}
	addr_type = ipv6_addr_type(&usin->sin6_addr);
	if (addr_type & IPV6_ADDR_MULTICAST)
		return -ENETUNREACH;
	// A link-local address can exist on several links, so an interface is needed, from the scope
	// id or from an earlier binding. The scope id is read only if addr_len shows that it is there.
	if (addr_type & IPV6_ADDR_LINKLOCAL) {
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			// A bound socket accepts only its own interface or one it is the layer-3 master of.
			if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != (int)usin->sin6_scope_id &&
			    l3mdev_master_upper_ifindex_by_index_rcu(net, (int)usin->sin6_scope_id) != sk->skc_bound_dev_if)
				return -EINVAL;
			sk->skc_bound_dev_if = (int)usin->sin6_scope_id;
		}
		if (!sk->skc_bound_dev_if)
			return -EINVAL;
	}

	// Timestamps remembered from another peer would make the new peer's segments look old. With
	// write_seq at 0 the code further down picks a fresh initial sequence number.
	if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_same(&sk->skc_v6_daddr, &usin->sin6_addr)) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		WRITE_ONCE(tp->write_seq, 0);
	}
	sk->skc_v6_daddr = usin->sin6_addr;
	np->flowinfo_out = fl6.flowlabel;

	if (addr_type & IPV6_ADDR_MAPPED) {
		u32 exthdrlen = icsk->icsk_ext_hdr_len;
		struct sockaddr_in sin = {};

		if (sk->skc_ipv6only)
			return -ENETUNREACH;
		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];

		// From here on the socket works as an IPv4 one. Operations and backlog handler are
		// switched before the connect, because segments may arrive as soon as it sends. If it
		// fails, the branch below puts them back, so that the socket can still connect to a native
		// IPv6 address.
		icsk->icsk_af_ops = &tcp_v6_mapped_af_ops;
		if (tp->is_mptcp)
			mptcpv6_handle_mapped(sk, true);
		sk->sk_backlog_rcv = tcp_v4_do_rcv;
		err = tcp_v4_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
		if (err) {
			icsk->icsk_ext_hdr_len = (u16)exthdrlen;
			icsk->icsk_af_ops = &tcp_v6_af_ops;
			if (tp->is_mptcp)
				mptcpv6_handle_mapped(sk, false);
			sk->sk_backlog_rcv = tcp_v6_sock_rcv;
			goto failure;
		}
		np->src_addr = sk->skc_v6_rcv_saddr;
		return err;
	}

	if (ipv6_addr_type(&sk->skc_v6_rcv_saddr) != IPV6_ADDR_ANY)
		saddr = &sk->skc_v6_rcv_saddr;

	fl6.common.proto = IPPROTO_TCP;
	fl6.daddr = sk->skc_v6_daddr;
	fl6.saddr = saddr ? *saddr : np->src_addr;
	// The traffic class sits above the 20 bits of the flow label: a class of 0x20 gives 0x02000000
	// before the label is added.
	fl6.flowlabel = htonl((u32)np->traffic_class << 20) | np->flowinfo_out;
	fl6.common.oif = sk->skc_bound_dev_if;
	fl6.common.mark = sk->sk_mark;
	fl6.dport = usin->sin6_port;
	fl6.sport = inet->inet_sport;
	fl6.common.uid = (u32)sk->sk_uid;
	{
		struct ipv6_txoptions *opt = np->sticky_opts;
		// With a routing header in the sticky options fl6 names the first hop, and final_p keeps
		// the real destination for the lookup.
		final_p = fl6_update_dst(&fl6, opt, &final);
	}
	dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		goto failure;
	}
	if (!saddr) {
		saddr = &fl6.saddr;
		// The route has chosen the source address. Bound sockets are also filed by address, so
		// that entry has to follow. On failure the route has not been given to the socket yet and
		// is released here.
		err = inet_bhash2_update_saddr(sk, (void *)saddr, AF_INET6);
		if (err) {
			dst_release(dst);
			goto failure;
		}
	}
	np->src_addr = *saddr;
	sk->skc_rcv_saddr = IPV6_V4_MARKER;
	inet->inet_saddr = IPV6_V4_MARKER;
	sk->skc_daddr = IPV6_V4_MARKER;
	sk->sk_gso_type = SKB_GSO_TCPV6;
	// Later checks of the cached route compare this cookie to see whether the route has gone
	// stale. It is read before sk_setup_caps hands the route to the socket.
	np->route_cookie = rt6_get_cookie((const struct rt6_info *)dst);
	sk_setup_caps(sk, dst);
	np->route_daddr = &sk->skc_v6_daddr;
	np->route_saddr = nullptr;
	// Extension headers take room in the packets, so their length has to come off the segment
	// size.
	icsk->icsk_ext_hdr_len = np->sticky_opts ? (u16)(np->sticky_opts->opt_flen + np->sticky_opts->opt_nflen) : 0;
	tp->rx_opt.mss_clamp = (u16)TCP_V6_MSS_CLAMP;
	sk->skc_dport = usin->sin6_port;

	// The socket enters the hash table already in SYN_SENT, and inet6_hash_connect picks a source
	// port if none is bound. The sequence number below depends on that port, so it cannot be
	// chosen earlier.
	tcp_set_state(sk, SK_ST_SYN_SENT);
	err = inet6_hash_connect(&net->ipv4.tcp_death_row, sk);
	if (err)
		goto late_failure;
	{
		u32 hsh = get_random_u32();
		// As 0 stands for no hash, 1 is used in its place.
		sk->sk_txhash = hsh ? hsh : 1;
	}
	// In repair mode the user supplies the sequence number and timestamp offset of a restored
	// connection, so they must not be overwritten.
	if (!tp->repair) {
		if (!tp->write_seq)
			WRITE_ONCE(tp->write_seq, secure_tcpv6_seq(np->src_addr.s6_addr32, sk->skc_v6_daddr.s6_addr32,
								   inet->inet_sport, sk->skc_dport));
		WRITE_ONCE(tp->tsoffset, secure_tcpv6_ts_off(net, np->src_addr.s6_addr32, sk->skc_v6_daddr.s6_addr32));
	}
	// True means that fast open holds the SYN back until there is data, and err is what connect
	// returns. False with err set is a failure.
	if (tcp_fastopen_defer_connect(sk, &err))
		return err;
	if (err)
		goto late_failure;
	err = tcp_connect(sk);
	if (err)
		goto late_failure;
	return 0;

late_failure:
	// The socket is hashed or about to be, so the state goes back to CLOSE and the address entry
	// is reset before the common clean-up.
	tcp_set_state(sk, SK_ST_CLOSE);
	inet_bhash2_reset_saddr(sk);
failure:
	// Clears the peer port and route features that this attempt may have set.
	sk->skc_dport = 0;
	sk->sk_route_caps = 0;
	return err;
}

int tcp_v6_sock_init(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &tcp_v6_af_ops;
	return 0;
}

/* ---- ICMPv6 errors ---- */

void tcp_v6_pmtu_apply(struct sock *sk)
{
	// Runs at once from tcp_v6_icmp_error, or later when the process that owned the socket
	// releases it. The state may have changed in between, so it is tested again.
	if ((1 << sk->skc_state) & ((1 << SK_ST_LISTEN) | (1 << SK_ST_CLOSE)))
		return;
	u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
	// Nothing to do when the segments already fit.
	if (tcp_mtu_to_mss(sk, (int)mtu) >= (int)tcp_sk(sk)->mss_cache)
		return;
	struct dst_entry *dst = inet6_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;
	u32 route_mtu = dst->ops->mtu(dst);
	// Acts only when the route's MTU is below the one in use. The packets that were too big are
	// lost, so they are sent again right away in the new size.
	if (inet_csk(sk)->icsk_pmtu_cookie > route_mtu) {
		tcp_sync_mss(sk, route_mtu);
		tcp_simple_retransmit(sk);
	}
}

int tcp_v6_icmp_error(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	// skb->data is the header of the packet this host sent, quoted in the error. Its destination
	// is therefore the peer, and the lookup below swaps the two sides.
	const struct ipv6_header *hdr = (const struct ipv6_header *)skb->data;
	const struct tcp_header *th = (const struct tcp_header *)(skb->data + offset);
	struct net_namespace *net = dev_net(skb->dev);
	int err;

	(void)opt;
	struct sock *sk = __inet6_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, &hdr->daddr, th->dest,
						     &hdr->saddr, ntohs(th->source), skb->dev->ifindex,
						     inet6_sdif_of(skb));
	if (!sk) {
		icmp6_stats_inc(net, __in6_dev_get(skb->dev), icmpv6_mib::InErrors);
		return -ENOENT;
	}
	if (sk->skc_state == SK_ST_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return 0;
	}
	u32 seq = be32_to_cpu(th->seq);
	// err receives the error number for type and code, and fatal tells tcp_req_err whether the
	// error is a lasting one.
	bool fatal = icmpv6_err_convert(type, code, &err) != 0;
	if (sk->skc_state == SK_ST_NEW_SYN_RECV) {
		tcp_req_err(sk, seq, fatal);
		return 0;
	}

	struct tcp_sock *tp = tcp_sk(sk);
	struct ipv6_pinfo *np = tcp_inet6_sk(sk);
	bh_lock_sock(sk);
	// This only counts, and handling goes on. Too-big messages are left out because they are
	// deferred for an owned socket and not lost.
	if (sock_owned_by_user(sk) && type != ICMPV6_PKT_TOOBIG)
		ext_stats_inc(net, ext_mib::LockDroppedIcmps);
	if (sk->skc_state == SK_ST_CLOSE)
		goto out;
	if (ipv6_min_hops_enabled() && np->min_hops && ipv6_hdr(skb)->hop_limit < np->min_hops) {
		ext_stats_inc(net, ext_mib::TCPMinTTLDrop);
		goto out;
	}
	{
		struct request_sock *fastopen = rcu_dereference(tp->fastopen_rsk);
		u32 una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
		// The quoted number must lie from una to snd_nxt, or the error does not concern data in
		// flight. Unsigned differences survive the wrap: with una 1000 and snd_nxt 3000, seq 2500
		// gives 2000 >= 1500 and passes, while seq 900 gives a huge difference and is refused.
		if (sk->skc_state != SK_ST_LISTEN && !(tp->snd_nxt - una >= seq - una)) {
			ext_stats_inc(net, ext_mib::OutOfWindowIcmps);
			goto out;
		}
		if (type == NDISC_REDIRECT) {
			if (!sock_owned_by_user(sk)) {
				// The route may be changed only while no process owns the socket; otherwise the
				// redirect is ignored.
				struct dst_entry *dst = __sk_dst_check(sk, np->route_cookie);
				if (dst && dst->ops->redirect)
					dst->ops->redirect(dst, sk, skb);
			}
			goto out;
		}
		if (type == ICMPV6_PKT_TOOBIG) {
			u32 mtu = ntohl(info);
			// Below the minimum IPv6 MTU the message is not believed; modes 4 and 5
			// (interface, omit) never learn a path MTU.
			if (sk->skc_state == SK_ST_LISTEN || np->pmtu_mode >= 4 || mtu < IPV6_MIN_MTU_BYTES)
				goto out;
			// Stored for tcp_v6_pmtu_apply, whether it runs now or later. If a process owns the
			// socket, the first message sets the deferred bit and takes one reference for the
			// later run; further messages only replace the value.
			WRITE_ONCE(tp->mtu_info, mtu);
			if (!sock_owned_by_user(sk))
				tcp_v6_pmtu_apply(sk);
			else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags))
				sock_hold(sk);
			goto out;
		}
		switch (sk->skc_state) {
		case SK_ST_SYN_SENT:
		case SK_ST_SYN_RECV:
			// A fast open socket that was already accepted counts as connected, so its error is
			// dealt with after the switch.
			if (fastopen && !fastopen->sk)
				break;
			ipv6_icmp_error(sk, skb, err, th->dest, ntohl(info), (u8 *)th);
			// An error ends the connection attempt at once. If a process owns the socket, it is
			// only noted, and the attempt goes on.
			if (!sock_owned_by_user(sk))
				tcp_done_with_error(sk, err);
			else
				WRITE_ONCE(sk->sk_err_soft, err);
			goto out;
		case SK_ST_LISTEN:
			break;
		default:
			// A missing route may come back, so the retransmit timer's backoff is taken back and
			// the next try comes sooner.
			if (!fastopen && type == ICMPV6_DEST_UNREACH && code == ICMPV6_NOROUTE)
				tcp_ld_RTO_revert(sk, seq);
		}
	}
	// An existing connection survives the error. It is reported as a hard error only if the user
	// turned the error queue on; otherwise it stays a soft one that can explain a later timeout.
	if (!sock_owned_by_user(sk) && np->err_queue_on) {
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
	} else {
		WRITE_ONCE(sk->sk_err_soft, err);
	}
out:
	bh_unlock_sock(sk);
	sock_put(sk);
	return 0;
}

/* ---- Passive open ---- */

int tcp_v6_syn_request(struct sock *sk, struct sk_buff *skb)
{
	if (skb->protocol == htons(0x0800))
		return tcp_v4_conn_request(sk, skb);
	const struct rt6_info *rt = skb_rt6(skb);
	// A SYN whose route does not lead to this host, such as one to a multicast address, is counted
	// and dropped. The return of 0 keeps a reset from being sent.
	if (rt && !(rt->route_flags & RTF_LOCAL)) {
		atomic_inc(&sk->sk_drops);
		ext_stats_inc(sock_net(sk), ext_mib::ListenDrops);
		return 0;
	}
	// No IPv6 packet comes from an IPv4-mapped source.
	if (ipv6_mapped(&ipv6_hdr(skb)->saddr)) {
		ip6_stats_inc(sock_net(sk), __in6_dev_get(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev),
			      ipv6_mib::InHdrErrors);
		return 0;
	}
	return tcp_conn_request(&tcp_v6_request_ops, &tcp_v6_request_callbacks, sk, skb);
}

namespace {

struct dst_entry *tcp_v6_req_route(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				   struct request_sock *req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = tcp_inet6_sk(sk);
	const struct ipv6_header *hdr = ipv6_hdr(skb);

	// The addresses are stored first, because inet6_csk_route_req at the end routes by what the
	// request holds.
	ireq->ir_v6_rmt_addr = hdr->saddr;
	ireq->ir_v6_loc_addr = hdr->daddr;
	if ((!sk->skc_bound_dev_if || tcp_v6_sdif(skb)) && (ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL))
		ireq->ir_iif = tcp_v6_iif(skb);
	// A SYN that took over from a time-wait socket is not kept. Otherwise the request holds a
	// reference on it, which tcp_v6_req_free_opts drops. The kept SYN supplies the child's options
	// and the label that the SYN-ACK reflects.
	if (!TCP_SKB_CB(skb)->tcp_tw_isn &&
	    (ipv6_opt_accepted(sk, skb, &TCP_SKB_CB(skb)->header.h6) ||
	     (np->rx_opts & (IPV6_RX_PKTINFO | IPV6_RX_PKTINFO_2292 | IPV6_RX_HOPLIMIT | IPV6_RX_HOPLIMIT_2292)) ||
	     np->reflect_label)) {
		refcount_inc(&skb->users);
		ireq->pktopts = skb;
	}
	return inet6_csk_route_req(sk, (struct flowi6 *)fl, req, IPPROTO_TCP);
}

u32 tcp_v6_req_isn(const struct sk_buff *skb)
{
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	const struct tcp_header *th = tcp_hdr(skb);

	// The local side goes first, as in tcp_v6_open; in a received SYN that is the destination.
	return secure_tcpv6_seq(hdr->daddr.s6_addr32, hdr->saddr.s6_addr32, th->dest, th->source);
}

u32 tcp_v6_req_ts_offset(const struct net_namespace *net, const struct sk_buff *skb)
{
	const struct ipv6_header *hdr = ipv6_hdr(skb);

	return secure_tcpv6_ts_off(net, hdr->daddr.s6_addr32, hdr->saddr.s6_addr32);
}

int tcp_v6_req_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
			   struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = tcp_inet6_sk(sk);
	struct flowi6 local_fl6;
	struct flowi6 *fl6 = fl ? (struct flowi6 *)fl : &local_fl6;
	int err = -ENOMEM;

	if (!dst && (dst = inet6_csk_route_req(sk, fl6, req, IPPROTO_TCP)) == nullptr)
		return -ENOMEM;
	struct sk_buff *skb = tcp_make_synack(sk, dst, req, foc, synack_type, syn_skb);
	if (!skb)
		return -ENOMEM;
	tcp_v6_csum_prepare(skb, &ireq->ir_v6_loc_addr, &ireq->ir_v6_rmt_addr);
	fl6->daddr = ireq->ir_v6_rmt_addr;
	// The label comes from the SYN that tcp_v6_req_route kept.
	if (np->reflect_label && ireq->pktopts)
		fl6->flowlabel = ip6_label_of(ipv6_hdr((struct sk_buff *)ireq->pktopts));
	u8 tclass = np->traffic_class;
	// The upper six bits follow the SYN and the two ECN bits the listener: a SYN with 0xB9 and a
	// listener with 0x02 give 0xBA.
	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
		tclass = (u8)((tcp_rsk(req)->syn_tos & ~INET_ECN_MASK) | (tclass & INET_ECN_MASK));
	if (!(tclass & INET_ECN_ECT_0) &&
	    tcp_call_sock_ops(req->rsk_listener ? req->rsk_listener : (struct sock *)sk, TCP_SOCK_OPS_NEEDS_ECN) == 1)
		tclass |= INET_ECN_ECT_0;
	if (!skb_dst(skb) && dst_hold_live(dst))
		skb_dst_set(skb, dst);
	// The sticky options are replaced under RCU, so they must stay inside this section until
	// ip6_xmit has read them.
	rcu_read_lock();
	err = ip6_xmit(sk, skb, fl6, skb->mark ? skb->mark : READ_ONCE(sk->sk_mark), rcu_dereference(np->sticky_opts),
		       tclass, READ_ONCE(sk->sk_priority));
	rcu_read_unlock();
	// Congestion notice does not mean that this packet was lost, so it is not passed on as a
	// failure.
	if (err == QDISC_XMIT_CN)
		err = 0;
	return err;
}

void tcp_v6_req_free_opts(struct request_sock *req)
{
	struct inet_request_sock *ireq = inet_rsk(req);

	kfree_skb((struct sk_buff *)ireq->pktopts);
	// Cleared because this runs both from tcp_v6_child_create and as the request's destructor; the
	// second call then frees nothing.
	ireq->pktopts = nullptr;
}

void tcp_v6_child_ipv6_reset(struct ipv6_pinfo *newnp, const struct sk_buff *skb, int iif, bool mapped)
{
	// The child's IPv6 part is a byte copy of the listener's. These pointers belong to the
	// listener, and leaving them in place would have them freed twice.
	newnp->mc_memberships = nullptr;
	newnp->ac_memberships = nullptr;
	newnp->flow_labels = nullptr;
	newnp->saved_pkt = nullptr;
	newnp->sticky_opts = nullptr;
	newnp->pmtu_notice = nullptr;
	newnp->mc_oif = iif;
	// An IPv4 header has a time to live in place of the hop limit and no flow label, so the flow
	// fields become 0.
	if (mapped) {
		newnp->mc_hops = ipv4_hdr(skb)->ttl;
		newnp->flowinfo_in = 0;
		if (newnp->reflect_label)
			newnp->flowinfo_out = 0;
	} else {
		const struct ipv6_header *h = ipv6_hdr(skb);
		newnp->mc_hops = h->hop_limit;
		newnp->flowinfo_in = ip6_flowinfo_of(h);
		if (newnp->reflect_label)
			newnp->flowinfo_out = ip6_label_of(h);
	}
}

} // namespace

// Makes the full socket once the handshake is complete. dst may be null, and the route is then
// looked up here. Null comes back when no child was made or when it lost to a duplicate. own_req
// tells whether the child entered the hash table; if a request was passed, a child that did not
// enter is still returned, so the caller has to look at own_req.
struct sock *tcp_v6_child_create(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = tcp_inet6_sk(sk);
	struct net_namespace *net = sock_net(sk);
	bool found_dup_sk = false;
	struct ipv6_pinfo *newnp;
	struct tcp_sock *newtp;
	struct sock *newsk;
	struct flowi6 fl6;

	if (skb->protocol == htons(0x0800)) {
		// An IPv4 peer of a dual-stack listener.
		newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);
		if (!newsk)
			return nullptr;
		newnp = tcp_inet6_sk(newsk);
		// Has to name the child's own IPv6 part and not that of the listener it was cloned from.
		inet_sk(newsk)->pinet6 = newnp;
		memcpy(newnp, np, sizeof(*newnp));
		newnp->src_addr = newsk->skc_v6_rcv_saddr;
		inet_csk(newsk)->icsk_af_ops = &tcp_v6_mapped_af_ops;
		newsk->sk_backlog_rcv = tcp_v4_do_rcv;
		// An IPv4 segment carries the IPv4 block: its input interface is the buffer's.
		const struct ipv4_route *rt = skb_ipv4_route(skb);
		tcp_v6_child_ipv6_reset(newnp, skb, rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif, true);
		// Recomputed because the header length now comes from the mapped record.
		tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
		return newsk;
	}

	if (READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog)) {
		ext_stats_inc(net, ext_mib::ListenOverflows);
		// The exit path does not release the route, so the branches that still hold it do so
		// themselves.
		dst_release(dst);
		goto exit;
	}
	if (!dst) {
		dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
		if (!dst)
			goto exit;
	}
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk) {
		dst_release(dst);
		goto exit;
	}
	newsk->sk_gso_type = SKB_GSO_TCPV6;
	tcp_v6_rx_dst_set(newsk, skb);
	newnp = tcp_inet6_sk(newsk);
	inet_sk(newsk)->pinet6 = newnp;
	memcpy(newnp, np, sizeof(*newnp));
	newtp = tcp_sk(newsk);
	newsk->skc_v6_daddr = ireq->ir_v6_rmt_addr;
	newnp->src_addr = ireq->ir_v6_loc_addr;
	newsk->skc_v6_rcv_saddr = ireq->ir_v6_loc_addr;
	newsk->skc_bound_dev_if = ireq->ir_iif;
	inet_sk(newsk)->inet_opt = nullptr;
	newnp->rx_opts = np->rx_opts;
	tcp_v6_child_ipv6_reset(newnp, skb, tcp_v6_iif(skb), false);
	// The ECN bits are left out, as they depend on what the two ends agreed and not on the SYN's
	// header.
	if (READ_ONCE(net->ipv4.sysctl_tcp_reflect_tos))
		newnp->traffic_class = (u8)(tcp_rsk(req)->syn_tos & ~INET_ECN_MASK);
	{
		struct ipv6_txoptions *opt = np->sticky_opts;
		if (opt) {
			// The listener may replace or free its options at any time, so the child gets a copy.
			// If the copy fails, the child goes on without options and with an extension length of
			// 0.
			opt = ipv6_dup_options(newsk, opt);
			newnp->sticky_opts = opt;
		}
		inet_csk(newsk)->icsk_ext_hdr_len = opt ? (u16)(opt->opt_flen + opt->opt_nflen) : 0;
	}
	newnp->route_cookie = rt6_get_cookie((const struct rt6_info *)dst);
	sk_setup_caps(newsk, dst);
	newnp->route_daddr = &newsk->skc_v6_daddr;
	newnp->route_saddr = nullptr;
	tcp_ca_openreq_child(newsk, dst);
	// The extension header length has to be set before this, because the segment size is what the
	// MTU leaves after all headers.
	tcp_sync_mss(newsk, dst->ops && dst->ops->mtu ? dst->ops->mtu(dst) : dst_metric_raw(dst, RTAX_MTU));
	{
		u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);
		if (!advmss && dst->ops && dst->ops->default_advmss)
			advmss = dst->ops->default_advmss(dst);
		u16 user_mss = tcp_sk(sk)->rx_opt.user_mss;
		// The user's limit can only lower the advertised size: 8940 from the route and a limit of
		// 1400 give 1400.
		if (user_mss && user_mss < advmss)
			advmss = user_mss;
		newtp->advmss = (u16)advmss;
	}
	tcp_initialize_rcv_mss(newsk);
	newsk->skc_daddr = IPV6_V4_MARKER;
	newsk->skc_rcv_saddr = IPV6_V4_MARKER;
	inet_sk(newsk)->inet_saddr = IPV6_V4_MARKER;

	// Files the child under the listener's local port. By now it is set up too far for a plain
	// free, so on failure it is closed by force and finished through tcp_done.
	if (__inet_inherit_port(sk, newsk) < 0) {
		inet_csk_prepare_forced_close(newsk);
		tcp_done(newsk);
		goto exit;
	}
	*own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash), &found_dup_sk);
	// Only a child that got into the hash table takes over the saved SYN. The request's pointer is
	// cleared so that the buffer has one owner.
	if (*own_req) {
		newtp->saved_syn = req->saved_syn;
		req->saved_syn = nullptr;
		if (ireq->pktopts) {
			struct sk_buff *opt = skb_clone((struct sk_buff *)ireq->pktopts, GFP_ATOMIC);
			tcp_v6_req_free_opts(req);
			if (opt) {
				skb_set_owner_r(opt, newsk);
				opt = __atomic_exchange_n(&newnp->saved_pkt, opt, __ATOMIC_SEQ_CST);
				kfree_skb(opt);
			}
		}
	} else if (!req_unhash && found_dup_sk) {
		// With a cookie there is no hashed request, so two copies of the final ACK can each make a
		// child. The one already in the table stays, and this one is unlocked and given up.
		bh_unlock_sock(newsk);
		sock_put(newsk);
		newsk = nullptr;
	}
	return newsk;

exit:
	atomic_inc(&((struct sock *)sk)->sk_drops);
	ext_stats_inc(net, ext_mib::ListenDrops);
	return nullptr;
}

u16 tcp_v6_syncookie_for_bpf(struct request_sock_ops *ops, struct sock *sk, struct ipv6_header *iph,
			     struct tcp_header *th, u32 *cookie)
{
	// An MSS of 0 means that no cookie is to be made, and cookie is then left unset.
	// __cookie_v6_init_sequence rounds the value to its table. The overflow is recorded because
	// cookie_v6_accept ignores cookies when there has been none recently.
	u16 mss = tcp_get_syncookie_mss(ops, &tcp_v6_request_callbacks, sk, th);

	if (mss) {
		*cookie = __cookie_v6_init_sequence(iph, th, &mss);
		tcp_synq_overflow(sk);
	}
	return mss;
}

/* ---- Operation records ---- */

struct request_sock_ops tcp_v6_request_ops = {
	.family = AF_INET6,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v6_req_reply_ack,
	.send_reset = tcp_v6_reply_rst,
	.destructor = tcp_v6_req_free_opts,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

// The IPv6 steps for the shared SYN handling in tcp_conn_request. cookie_v6_accept passes the same
// record when it rebuilds a request.
const struct tcp_request_sock_ops tcp_v6_request_callbacks = {
	.mss_clamp = (u16)TCP_V6_MSS_CLAMP,
	.cookie_init_seq = cookie_v6_isn,
	.route_req = tcp_v6_req_route,
	.init_seq = tcp_v6_req_isn,
	.init_ts_off = tcp_v6_req_ts_offset,
	.send_synack = tcp_v6_req_send_synack,
};

// tcp_v6_sock_init gives this record to a new socket, and tcp_v6_open swaps it for the mapped one
// below when the peer turns out to be IPv4.
const struct inet_connection_sock_af_ops tcp_v6_af_ops = {
	.queue_xmit = inet6_csk_xmit,
	.send_check = tcp_v6_csum_offload,
	.rebuild_header = inet6_sk_rebuild_header,
	.sk_rx_dst_set = tcp_v6_rx_dst_set,
	.conn_request = tcp_v6_syn_request,
	.syn_recv_sock = tcp_v6_child_create,
	.net_header_len = 40,
	.net_frag_header_len = 8,
	.sockaddr_len = 28,
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.mtu_reduced = tcp_v6_pmtu_apply,
};

// Output, checksums and routes are those of IPv4 with its 20-byte header, while the user still
// sees an IPv6 socket with 28-byte addresses and IPv6 options.
const struct inet_connection_sock_af_ops tcp_v6_mapped_af_ops = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v6_syn_request,
	.syn_recv_sock = tcp_v6_child_create,
	.net_header_len = 20,
	.net_frag_header_len = 0,
	.sockaddr_len = 28,
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.mtu_reduced = tcp_v4_mtu_reduced,
};

namespace {

struct timewait_sock_ops tcp6_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};

} // namespace

// Filled from the IPv4 record at start-up, with the IPv6 slots replaced.
struct proto tcpv6_prot;

static void tcpv6_prot_fill(void)
{
	tcpv6_prot = tcp_prot;
	// The copy brought along the IPv4 record's list links and slab. Both are cleared, since this
	// record is listed on its own and its larger objects need a slab of their own.
	tcpv6_prot.node = {};
	tcpv6_prot.slab = nullptr;
	tcpv6_prot.pre_connect = tcp_v6_connect_hook;
	tcpv6_prot.connect = tcp_v6_open;
	tcpv6_prot.init = tcp_v6_sock_init;
	tcpv6_prot.destroy = tcp_v4_destroy_sock;
	tcpv6_prot.backlog_rcv = tcp_v6_sock_rcv;
	tcpv6_prot.hash = inet6_hash;
	tcpv6_prot.obj_size = sizeof(struct tcp6_sock);
	// Has to agree with tcp_inet6_sk, which uses the same offset.
	tcpv6_prot.ipv6_pinfo_offset = offsetof(struct tcp6_sock, inet6);
	tcpv6_prot.rsk_prot = &tcp_v6_request_ops;
	tcpv6_prot.twsk_prot = &tcp6_timewait_sock_ops;
	strscpy(tcpv6_prot.name, "TCPv6", sizeof(tcpv6_prot.name));
}

// INET6_PROTO_NOPOLICY leaves the policy check to tcp_v6_input, which makes it once the socket is
// known.
static const struct inet6_protocol tcpv6_protocol = {
	.handler = tcp_v6_input,
	.err_handler = tcp_v6_icmp_error,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

static struct inet_protosw tcpv6_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_TCP,
	.prot = &tcpv6_prot,
	.ops = &inet6_stream_ops,
	.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

/* ---- Per-namespace state ---- */

static int tcp_v6_net_init(struct net_namespace *net)
{
	struct sock *sk;
	int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_TCP, net);

	if (err)
		return err;
	// A null net marks a free slot. If there is none, the new socket is released, so that a failed
	// set-up leaves nothing behind.
	for (tcp6_ctl_entry &e : tcp6_ctl_socks) {
		if (!e.net) {
			e.net = net;
			e.sk = sk;
			return 0;
		}
	}
	sock_release(sk->sk_socket);
	return -ENOMEM;
}

static void tcp_v6_net_exit(struct net_namespace *net)
{
	for (tcp6_ctl_entry &e : tcp6_ctl_socks) {
		if (e.net == net) {
			sock_release(e.sk->sk_socket);
			// Emptied for reuse, and so that tcp6_ctl_sock no longer finds the released socket.
			e = {};
		}
	}
}

static struct pernet_operations tcp_v6_net_ops = {
	.ops_link = {},
	.init = tcp_v6_net_init,
	.pre_exit = nullptr,
	.exit = tcp_v6_net_exit,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

/* ---- /proc/net/tcp6 ---- */

namespace {

// The iterator state of /proc/net/tcp, whose walk this file shares.
struct tcp6_proc_iter {
	// The shared tcp_seq functions work on the same private memory, so the fields must keep the
	// layout that those expect; tcp6_proc_show reads num alone.
	struct seq_netns_state p;
	int state;
	int bucket;
	int offset;
	int num;
	loff_t last_pos;
};

struct user_namespace *tcp6_seq_user_ns(struct seq_file *f)
{
	// User ids are shown as the opener of the file sees them, or as the initial user namespace
	// does if there is no file.
	return f->file ? f->file->f_cred->user_ns : &init_user_ns;
}

long tcp6_ticks_left(unsigned long when)
{
	// The signed difference stays right when jiffies wraps, and a timer that is already due shows
	// 0.
	long left = (long)(when - jiffies);

	return left < 0 ? 0 : left;
}

void tcp6_addr_put(struct seq_file *f, const struct in6_addr *a, u16 port)
{
	// The words are printed as the machine reads them, so on a little-endian one the bytes within
	// a group appear reversed: the loopback address ends in 01000000.
	seq_printf(f, "%08X%08X%08X%08X:%04X", (u32)a->s6_addr32[0], (u32)a->s6_addr32[1], (u32)a->s6_addr32[2],
		   (u32)a->s6_addr32[3], port);
}

void get_openreq6(struct seq_file *f, const struct request_sock *req, int i)
{
	const struct sock_common *c = &req->__req_common;

	seq_printf(f, "%4d: ", i);
	tcp6_addr_put(f, &c->skc_v6_rcv_saddr, c->skc_num);
	seq_puts(f, " ");
	tcp6_addr_put(f, &c->skc_v6_daddr, ntohs(c->skc_dport));
	// A half-open connection has no queues and no inode, so those columns hold 0. Timer code 1 is
	// the one for retransmission, and the uid is the listener's.
	seq_printf(f, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n", SK_ST_SYN_RECV, 0, 0, 1,
		   (unsigned long)tcp6_ticks_left(req->rsk_expires), (u32)req->num_timeout,
		   from_kuid_munged(tcp6_seq_user_ns(f), sock_i_uid(req->rsk_listener)), 0, 0, 0, req);
}

void get_tcp6_sock(struct seq_file *f, struct sock *sp, int i)
{
	const struct tcp_sock *tp = tcp_sk(sp);
	const struct inet_connection_sock *icsk = inet_csk(sp);
	int state = READ_ONCE(sp->skc_state);
	unsigned long timer_expires;
	int timer_active, rx_queue;

	// The codes shown are 1 for retransmission and loss probes, 4 for the zero-window probe, 2 for
	// sk_timer and 0 for none; get_timewait6_sock adds 3.
	if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT ||
	    icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		timer_active = 1;
		timer_expires = icsk->icsk_timeout;
	} else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
		timer_active = 4;
		timer_expires = icsk->icsk_timeout;
	} else if (timer_pending(&sp->sk_timer)) {
		timer_active = 2;
		timer_expires = sp->sk_timer.expires;
	} else {
		timer_active = 0;
		timer_expires = jiffies;
	}
	// A listener shows the length of its accept queue. For the others the socket is not locked, so
	// copied_seq may be read later than rcv_nxt, and a negative difference is shown as 0.
	if (state == SK_ST_LISTEN)
		rx_queue = (int)READ_ONCE(sp->sk_ack_backlog);
	else
		rx_queue = max((int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq)), 0);
	// The last column is the fast open queue limit for a listener and the slow start threshold
	// otherwise, with -1 while the threshold is still infinite.
	int last = state == SK_ST_LISTEN ? icsk->icsk_accept_queue.fastopenq.max_qlen
		   : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh);

	seq_printf(f, "%4d: ", i);
	tcp6_addr_put(f, &sp->skc_v6_rcv_saddr, sp->skc_num);
	seq_puts(f, " ");
	tcp6_addr_put(f, &sp->skc_v6_daddr, ntohs(sp->skc_dport));
	seq_printf(f, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d\n", state,
		   READ_ONCE(tp->write_seq) - tp->snd_una, (u32)rx_queue, timer_active,
		   (unsigned long)tcp6_ticks_left(timer_expires), icsk->icsk_retransmits,
		   from_kuid_munged(tcp6_seq_user_ns(f), sock_i_uid(sp)), icsk->icsk_probes_out, sock_i_ino(sp),
		   (int)refcount_read(&sp->skc_refcnt), sp, (unsigned long)icsk->icsk_rto,
		   (unsigned long)icsk->icsk_ack.ato, ((u32)icsk->icsk_ack.quick << 1) | (icsk->icsk_ack.pingpong ? 1 : 0),
		   tcp_snd_cwnd(tp), last);
}

void get_timewait6_sock(struct seq_file *f, const struct inet_timewait_sock *tw, int i)
{
	const struct sock_common *c = &tw->__tw_common;

	seq_printf(f, "%4d: ", i);
	tcp6_addr_put(f, &c->skc_v6_rcv_saddr, c->skc_num);
	seq_puts(f, " ");
	tcp6_addr_put(f, &c->skc_v6_daddr, ntohs(c->skc_dport));
	// Prints tw_substate, since a connection in FIN_WAIT2 may also be kept as a time-wait socket.
	seq_printf(f, " %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n", tw->tw_substate, 0, 0, 3,
		   (unsigned long)tcp6_ticks_left(tw->tw_timer.expires), 0, 0, 0, 0,
		   (int)refcount_read(&tw->tw_refcnt), tw);
}

} // namespace

int tcp6_proc_show(struct seq_file *seq, void *v)
{
	auto *st = (struct tcp6_proc_iter *)seq->private_;
	struct sock *sk = (struct sock *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st "
			      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
		return 0;
	}
	// The three kinds have only struct sock_common in common, so the state must be known before
	// the pointer is cast.
	if (sk->skc_state == SK_ST_TIME_WAIT)
		get_timewait6_sock(seq, inet_twsk(sk), st->num);
	else if (sk->skc_state == SK_ST_NEW_SYN_RECV)
		get_openreq6(seq, inet_reqsk(sk), st->num);
	else
		get_tcp6_sock(seq, sk, st->num);
	return 0;
}

static const struct seq_operations tcp6_seq_ops = {
	.start = tcp_seq_start,
	.stop = tcp_seq_stop,
	.next = tcp_seq_next,
	.show = tcp6_proc_show,
};

// Passed as the data of the proc entry, from which the shared walk learns which family to list.
static sa_family_t tcp6_proc_family = AF_INET6;

int tcp6_proc_net_create(struct net_namespace *net)
{
	if (!proc_create_net_data("tcp6", 0444, net->proc_dir, &tcp6_seq_ops, sizeof(struct tcp6_proc_iter),
				  &tcp6_proc_family))
		return -ENOMEM;
	return 0;
}

void tcp6_proc_net_remove(struct net_namespace *net) { remove_proc_entry("tcp6", net->proc_dir); }

static struct pernet_operations tcp6_proc_net_ops = {
	.ops_link = {},
	.init = tcp6_proc_net_create,
	.pre_exit = nullptr,
	.exit = tcp6_proc_net_remove,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

/* ---- Start-up ---- */

void tcp_v6_unregister(void)
{
	// Takes the registrations back with the last one first. The protocol record itself is left to
	// tcpv6_exit.
	unregister_pernet_subsys(&tcp6_proc_net_ops);
	unregister_pernet_subsys(&tcp_v6_net_ops);
	inet6_unregister_protosw(&tcpv6_protosw);
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

int tcpv6_init(void)
{
	int ret;

	// The record has to be complete before proto_register, which sizes the slab by obj_size. A
	// failing step jumps to the label that undoes the steps before it, so nothing stays registered
	// after an error.
	tcpv6_prot_fill();
	ret = proto_register(&tcpv6_prot, 1);
	if (ret)
		return ret;
	ret = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
	if (ret)
		goto out_prot;
	ret = inet6_register_protosw(&tcpv6_protosw);
	if (ret)
		goto out_protocol;
	ret = register_pernet_subsys(&tcp_v6_net_ops);
	if (ret)
		goto out_protosw;
	// The listing comes with the transport: the namespace set-up has no step for it yet.
	ret = register_pernet_subsys(&tcp6_proc_net_ops);
	if (ret)
		goto out_net;
	ret = mptcp_v6_startup();
	if (ret)
		goto out_proc;
	return 0;

out_proc:
	unregister_pernet_subsys(&tcp6_proc_net_ops);
out_net:
	unregister_pernet_subsys(&tcp_v6_net_ops);
out_protosw:
	inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
out_prot:
	proto_unregister(&tcpv6_prot);
	return ret;
}

void tcpv6_exit(void)
{
	// MPTCP was started last, on top of TCP, so it goes first, and the protocol record goes last,
	// once no new socket can be made from it.
	mptcp_v6_unregister();
	tcp_v6_unregister();
	proto_unregister(&tcpv6_prot);
}

/* ---- The IPv6 stream socket calls ---- */
// The stream entry of the family: the IPv4 stream calls with the IPv6 bind, name and release.
int inet6_sk_rebuild_header(struct sock *sk)
{
	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);

	if (IS_ERR(dst)) {
		// Without a route no device features apply. sk_err_soft takes the positive error number,
		// while the caller gets the negative one.
		sk->sk_route_caps = 0;
		WRITE_ONCE(sk->sk_err_soft, -(int)PTR_ERR(dst));
		return (int)PTR_ERR(dst);
	}
	return 0;
}

const struct proto_ops inet6_stream_ops = {
	.family = AF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet6_getname,
	.poll = tcp_poll,
	.ioctl = inet6_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = tcp_mmap,
	.splice_read = tcp_splice_read,
	.splice_eof = inet_splice_eof,
	.set_peek_off = nullptr,
	.peek_len = tcp_peek_len,
	.read_sock = tcp_read_sock,
	.read_skb = tcp_read_skb,
	.sendmsg_locked = tcp_sendmsg_locked,
	.set_rcvlowat = tcp_set_rcvlowat,
};
