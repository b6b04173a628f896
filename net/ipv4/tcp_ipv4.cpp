// TCP over IPv4: the tables, the protocol record, start-up, the
// per-namespace TCP state and settings, and /proc/net/tcp.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/cred.h>
#include <net/tcp_ulp.h>
#include <net/tcp_cong.h>
#include <net/net_namespace.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/ip.h>
#include <zelvo/checksum.h>
#include <uapi/in.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/module_ref.h>
#include <zelvo/slab.h>
#include <zelvo/irqflags.h>
#include <zelvo/bottom_half.h>
#include <zelvo/jiffies.h>
#include <zelvo/log2.h>
#include <zelvo/mutex.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <zelvo/uidgid.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <uapi/socket_numbers.h>
#include <uapi/rtnetlink.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/protocol.h>
#include <net/snmp.h>
#include <zelvo/filter.h>
#include <zelvo/timekeeping.h>
#include <zelvo/random.h>
#include <net/secure_seq.h>
#include <net/icmp.h>
#include <net/tcp_fastopen.h>
#include <uapi/icmp.h>
#include <net/qdisc.h>
#include <net/sock_reuseport.h>
#include <net/inet_connection_sock.h>

// The shared lookup tables. A namespace whose own table pointer is null is served from here, and
// tcp_set_hashinfo passes it as the model when it allocates a private established table.
struct inet_hashinfo tcp_hashinfo;

// Prefers the namespace's own table and falls back to the shared one when that pointer is null, so
// callers get a usable table in either case.
struct inet_hashinfo *tcp_or_dccp_get_hashinfo(const struct sock *sk)
{
	struct inet_hashinfo *h = sock_net(sk)->ipv4.tcp_death_row.hashinfo;

	return h ? h : &tcp_hashinfo;
}

/* ---- Sockets of the record ---- */

// Leaves the pseudo-header sum in the header for the device (or the
// stack) to complete over the TCP header and data.
void tcp_v4_csum_prepare(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	struct tcp_header *th = tcp_hdr(skb);

	// The helper returns a finished, inverted checksum. Inverting it again stores the plain sum,
	// because whoever completes it sums from csum_start over this very field and inverts once at
	// the end. skb->len must cover just the TCP header and data here, so the IP header may not
	// have been pushed yet.
	th->check = (__sum16)~csum_ipv4_pseudo_header(saddr, daddr, skb->len, IPPROTO_TCP, 0);
	skb->ip_summed = CSUM_PARTIAL;
	// Kept relative to head, not data, so the offset still holds after lower layers push their own
	// headers.
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcp_header, check);
}

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	tcp_v4_csum_prepare(skb, inet_sk(sk)->inet_saddr, sk->skc_daddr);
}

// What TCP asks of IPv4. Re-routing and the request slots come with the
// active and passive opens.
const struct inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.net_header_len = 20,
	.net_frag_header_len = 0,
	.sockaddr_len = 16,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.mtu_reduced = tcp_v4_mtu_reduced,
};

int tcp_v4_sock_init(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv4_specific;
	return 0;
}

// Tears down what the connection still owns: timers first, so that no newly expiring one works on
// queues being emptied, then congestion and ULP state, queues, port and Fast Open data. The caller
// must hold a socket reference of its own, since the puts for cancelled timers use the variant
// that does not expect to free the socket.
void tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// A queued timer owns a socket reference. The result 1 means it was dequeued before running,
	// so its reference has to be dropped here. On 0 (idle) or -1 (callback running) nothing is
	// dropped, or the count would fall twice.
	if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
		__sock_put(sk);
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_ca_cleanup(sk);
	tcp_ulp_cleanup(sk);
	tcp_purge_send_queues(sk);
	tcp_fo_ofo_check(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	WARN_ON(tp->fastopen_rsk);
	tcp_fastopen_req_free(sk);
	// A listener's own Fast Open keys go with it.
	tcp_fo_listener_keys_drop(sk);
	kfree(tp->saved_syn);
	tp->saved_syn = nullptr;

	// The counter is a plain variable and its decrement a read, change and write, so interrupts
	// are off to keep a handler on this CPU from changing it in between.
	unsigned long flags;
	local_irq_save(flags);
	tcp_sockets_allocated--;
	local_irq_restore(flags);
}

// Decides whether a writer may queue more, by the bytes written but not yet sent. With wake set to
// 1 the amount is doubled, so a sleeping writer is woken only below half the limit. With a limit
// of 16384 and 10000 unsent bytes, a running writer continues, while 20000 fails the wake test. A
// socket limit of 0 means the namespace's value, which tcp_net_init starts at 0xFFFFFFFF.
bool tcp_stream_memory_free(const struct sock *sk, int wake)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	// Unsigned subtraction stays right when the sequence numbers wrap past zero between snd_nxt
	// and write_seq.
	u32 notsent_bytes = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);
	u32 lowat = READ_ONCE(tp->notsent_lowat);

	if (!lowat)
		lowat = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat);
	return (notsent_bytes << wake) < lowat;
}

static int tcp_memory_per_cpu_fw_alloc;

// Not const, because tcp_v4_boot_init fills in twsk_slab. Until then no time-wait sock can be
// allocated from it.
static struct timewait_sock_ops tcp_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};

// The record through which the generic socket layer reaches TCP. Buffer limits are given as
// offsets into the namespace, so the plain sysctl_wmem and sysctl_rmem pointers stay null.
// SLAB_TYPESAFE_BY_RCU lets a freed socket's memory become another TCP socket within the same
// grace period, so a lockless lookup must compare the addresses and ports again after taking its
// reference.
struct proto tcp_prot = {
	.close = tcp_close,
	.pre_connect = tcp_v4_connect_hook,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_sock_init,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.keepalive = tcp_set_keepalive,
	.sendmsg = tcp_sendmsg,
	.recvmsg = tcp_recvmsg,
	.splice_eof = tcp_splice_eof,
	.bind = nullptr,
	.bind_add = nullptr,
	.backlog_rcv = tcp_v4_do_rcv,
	.bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
	.release_cb = tcp_release_cb,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.rehash = nullptr,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	// Socket maps install their own record when they exist.
	.psock_update_sk_prot = nullptr,
	.inuse_idx = 0,
	.forward_alloc_get = nullptr,
	.stream_memory_free = tcp_stream_memory_free,
	.sock_is_readable = nullptr,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.leave_memory_pressure = tcp_leave_memory_pressure,
	.memory_allocated = &tcp_memory_allocated,
	.per_cpu_fw_alloc = &tcp_memory_per_cpu_fw_alloc,
	.sockets_allocated = nullptr,
	// Both counters are 32 bits wide here.
	.memory_pressure = (unsigned long *)&tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem = nullptr,
	.sysctl_rmem = nullptr,
	.sysctl_wmem_offset = offsetof(struct net_namespace, ipv4.sysctl_tcp_wmem),
	.sysctl_rmem_offset = offsetof(struct net_namespace, ipv4.sysctl_tcp_rmem),
	.max_header = 320,
	.no_autobind = true,
	.slab = nullptr,
	.obj_size = sizeof(struct tcp_sock),
	.ipv6_pinfo_offset = 0,
	.slab_flags = SLAB_TYPESAFE_BY_RCU,
	.useroffset = 0,
	.usersize = 0,
	.orphan_count = (unsigned int *)&tcp_orphan_count,
	.rsk_prot = &tcp_v4_request_ops,
	.twsk_prot = &tcp_timewait_sock_ops,
	.h = nullptr,
	.owner = nullptr,
	.name = "TCP",
	.node = {},
	.diag_destroy = tcp_abort,
};

/* ---- Reception ---- */

// The unfolded pseudo-header sum of a segment from saddr to daddr.
static __wsum tcp_v4_pseudo_sum(__be32 saddr, __be32 daddr, u32 len)
{
	// Length and protocol go in as one big-endian word. A ones' complement sum does not care which
	// 16-bit column a value is added in, so for 40 bytes of TCP the single term 40 + 6 = 46
	// replaces two separate ones.
	return csum_add(csum_add(saddr, daddr), cpu_to_be32(len + IPPROTO_TCP));
}

// True when the segment's checksum is wrong.
static bool tcp_v4_csum_bad(struct sk_buff *skb)
{
	// A sum already proven, by the device or by an earlier pass, is not computed again. Several
	// stages of reception call this on the same segment.
	if (skb->ip_summed == CSUM_UNNECESSARY || skb->csum_valid)
		return false;
	// The computation starts from skb->csum, where tcp_v4_csum_init left the pseudo-header sum.
	// Without that seed an intact segment would look corrupt.
	return __skb_checksum_complete(skb) != 0;
}

// One bad checksum raises both counters, so InErrs includes the checksum errors. The caller
// provides the context for the update; tcp_v4_do_rcv turns interrupts off around it.
static void tcp_v4_count_csum_error(struct net_namespace *net)
{
	tcp_stats_inc(net, tcp_mib::InCsumErrors);
	tcp_stats_inc(net, tcp_mib::InErrs);
}

// Nonzero for a short segment whose sum is already known to be wrong;
// longer ones are verified by the state that needs the payload.
static int tcp_v4_csum_init(struct sk_buff *skb)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	__wsum pseudo = tcp_v4_pseudo_sum(iph->saddr, iph->daddr, skb->len);

	// csum_level tells how many further checksums the device verified beyond the first. One is
	// used up here: a level of 1 becomes 0 and CSUM_UNNECESSARY stays for an inner header, while
	// at level 0 the mark is cleared. csum_valid then remembers the result for TCP itself.
	if (skb->ip_summed == CSUM_UNNECESSARY) {
		if (skb->csum_level)
			skb->csum_level--;
		else
			skb->ip_summed = CSUM_NONE;
		skb->csum_valid = 1;
		return 0;
	}
	// Looped back from this host: the sum was left for a device to finish.
	if (skb->ip_summed == CSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0) {
		skb->csum_valid = 1;
		return 0;
	}
	skb->csum_valid = 0;
	if (skb->ip_summed == CSUM_COMPLETE) {
		// The device summed the whole segment. Together with the pseudo-header a correct segment
		// folds to zero. A mismatch is not final: the mark is cleared and the sum is computed in
		// software below.
		if (!csum_fold(csum_add(skb->csum, pseudo))) {
			skb->csum_valid = 1;
			return 0;
		}
		skb->ip_summed = CSUM_NONE;
	}
	skb->csum = pseudo;
	// A segment of 76 bytes is summed at once and its result returned. One of 77 returns 0 with
	// csum_valid still 0, which means "not known yet" and leaves the work to tcp_v4_csum_bad or a
	// later state.
	if (skb->len <= 76)
		return __skb_checksum_complete(skb) != 0;
	return 0;
}

void tcp_v4_cb_from_headers(struct sk_buff *skb, const struct ipv4_header *iph, const struct tcp_header *th)
{
	// The IP block sits where the TCP fields go: move it out of the way first.
	memmove(&TCP_SKB_CB(skb)->header.h4, ip_cb(skb), sizeof(struct ip_skb_cb));
	// Source and target of the move overlap with the fields written below under another type. The
	// barrier keeps the compiler from moving those stores ahead of the copy.
	barrier();
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	u8 flags = tcp_hdr_flags(th);

	cb->seq = be32_to_cpu(th->seq);
	// SYN and FIN each take one sequence number, the header none. With seq 1000, 120 bytes of
	// which 20 are header, and FIN set, end_seq is 1000 + 1 + 120 - 20 = 1101.
	cb->end_seq = cb->seq + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN) + skb->len - tcp_hdrlen(th);
	cb->ack_seq = be32_to_cpu(th->ack_seq);
	cb->tcp_flags = flags;
	cb->tcp_tw_isn = 0;
	cb->sacked = 0;
	cb->ip_dsfield = iph->tos;
	cb->has_rxtstamp = skb->tstamp || skb_shinfo(skb)->hwtstamps;
}
static_assert(offsetof(struct tcp_segment_cb, header) >= sizeof(struct ip_skb_cb) ||
		      offsetof(struct tcp_segment_cb, header) + sizeof(struct ip_skb_cb) <= 48,
	      "the IP block must fit in the TCP block's header area");

// Undoes the move made by tcp_v4_cb_from_headers. It must run before a segment goes through lookup
// or the process step a second time: the policy check reads the IP block in its first place, and a
// second move without this would copy TCP fields as if they were IP data.
void tcp_v4_cb_restore_ip(struct sk_buff *skb)
{
	memmove(ip_cb(skb), &TCP_SKB_CB(skb)->header.h4, sizeof(struct ip_skb_cb));
}

// Returns true when the segment may pass. sk may be null, for segments without a socket and for
// time-wait socks. The IP flags are read from the control block in its IP layout, so this has to
// come before tcp_v4_cb_from_headers moves it.
bool xfrm4_policy_check(struct sock *sk, struct sk_buff *skb)
{
	// A socket's own inbound policy always decides.
	if (sk && sk->sk_policy[0])
		return __xfrm_policy_check(sk, 0, skb, AF_INET);
	if (xfrm_policy_check_unneeded(dev_net(skb->dev), 0, skb))
		return true;
	if (ip_cb(skb)->flags & IP_CB_NOPOLICY)
		return true;
	return __xfrm_policy_check(sk, 0, skb, AF_INET);
}

// Nonzero means drop. The header length is the lower bound for trimming: a filter may cut payload
// but leaves the TCP header whole. Header pointers taken before the call may be stale afterwards,
// which is why tcp_v4_input reads them again.
int tcp_filter(struct sock *sk, struct sk_buff *skb)
{
	return sk_filter_trim_cap(sk, skb, tcp_hdrlen(tcp_hdr(skb)));
}

// Caches the route a segment came in on, with a reference of its own. A route whose count already
// reached zero is not taken and the old cache entry stays.
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst_hold_live(dst)) {
		// The exchange hands the previous route to exactly one caller, so it is released once even
		// if another path clears the cache at the same time. The interface index is stored beside
		// it, because the route may be reused just for segments arriving on that interface.
		struct dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_SEQ_CST);
		sk->sk_rx_dst_ifindex = skb->skb_iif;
		dst_release(old);
	}
}

// Finds the socket before routing, so that its cached input route can spare a route lookup.
// Returning 0 is not a verdict: on every early exit the segment simply goes on without the
// shortcut and tcp_v4_input does the lookup itself.
int tcp_v4_early_demux(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);

	if (skb->pkt_type != PKT_TYPE_HOST)
		return 0;
	if (!skb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcp_header)))
		return 0;
	const struct ipv4_header *iph = ipv4_hdr(skb);
	const struct tcp_header *th = tcp_hdr(skb);
	if (tcp_hdrlen(th) < sizeof(struct tcp_header))
		return 0;
	int sdif = (ip_cb(skb)->flags & IP_CB_L3SLAVE) ? ip_cb(skb)->iif : 0;
	struct sock *sk = __inet_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, iph->saddr, th->source,
						    iph->daddr, ntohs(th->dest), skb->skb_iif, sdif);
	if (!sk)
		return 0;
	// The lookup's reference moves into the segment. Should it be dropped on the way, sock_edemux
	// releases the socket; otherwise tcp_v4_input takes the reference over.
	skb->sk = sk;
	skb->destructor = sock_edemux;
	// Time-wait and request socks are smaller records without sk_rx_dst, so reading the field
	// there would run past them.
	if (sk_fullsock(sk)) {
		struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
		if (dst && dst->obsolete && !dst->ops->check(dst, 0))
			dst = nullptr;
		if (dst && sk->sk_rx_dst_ifindex == skb->skb_iif)
			skb_dst_set_noref(skb, dst);
	}
	return 0;
}

// A segment that was never merged has gso_segs 0 and still counts as one.
static unsigned int tcp_seg_count(const struct sk_buff *skb)
{
	unsigned int n = skb_shinfo(skb)->gso_segs;
	return n ? n : 1;
}

// Queues a segment for the task that owns the socket; the caller holds the bottom-half lock. True
// means the caller must free it, with the cause in reason. False means it was queued or merged
// into the tail and may no longer be touched.
bool tcp_add_backlog(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason)
{
	skb_condense(skb);
	skb_dst_drop(skb);
	skb_ext_del(skb, SKB_EXT_SEC_PATH);

	// Verified before the merge, since the bytes of two segments under one header can no longer be
	// checked against their separate sums.
	if (tcp_v4_csum_bad(skb)) {
		*reason = DROP_REASON_TCP_CSUM;
		tcp_v4_count_csum_error(sock_net(sk));
		return true;
	}

	// Merging costs no new buffer, so it is tried even above the limit.
	struct sk_buff *tail = sk->sk_backlog.tail;
	struct tcp_header *th = tcp_hdr(skb);
	unsigned int hdrlen = tcp_hdrlen(th);
	if (tail) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *tcb = TCP_SKB_CB(tail);
		struct tcp_header *tth = tcp_hdr(tail);
		const u8 never = TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG, same = TCPHDR_ECE | TCPHDR_CWR;
		// Merging must not lose information. The new segment has to start exactly where the tail
		// ends, carry the same DS field, ECN flags, decryption state and header length, and have
		// byte-identical options, timestamps included. Both must be ACKs, and SYN, RST or URG on
		// either one rules it out.
		if (tcb->end_seq == cb->seq && tcb->ip_dsfield == cb->ip_dsfield &&
		    !((tcb->tcp_flags | cb->tcp_flags) & never) && (tcb->tcp_flags & cb->tcp_flags & TCPHDR_ACK) &&
		    !((tcb->tcp_flags ^ cb->tcp_flags) & same) && tail->decrypted == skb->decrypted &&
		    tcp_hdrlen(tth) == hdrlen &&
		    !memcmp((const u8 *)tth + sizeof(*tth), (const u8 *)th + sizeof(*th), hdrlen - sizeof(*th))) {
			// Only payload may be appended, so the header is stepped over first. If the merge then
			// fails, skb_push below brings it back and the segment is queued whole.
			skb_pull(skb, hdrlen);
			// Sizes and counts are taken now, because a successful merge changes tail->len. A tail
			// of 1448 bytes joined by one of 1000 ends with gso_size 1448 and gso_segs 2.
			unsigned int seg_size = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
			unsigned int seg_count = tcp_seg_count(skb);
			unsigned int tail_size = skb_shinfo(tail)->gso_size ? skb_shinfo(tail)->gso_size
									   : tail->len - hdrlen;
			unsigned int tail_count = tcp_seg_count(tail);
			bool stolen;
			int delta;
			if (skb_try_coalesce(tail, skb, &stolen, &delta)) {
				tcb->end_seq = cb->end_seq;
				// A reordered, older ACK must not take the tail's acknowledgement back. The window
				// belongs to the newer ACK and is copied only together with it.
				if (!before(cb->ack_seq, tcb->ack_seq)) {
					tcb->ack_seq = cb->ack_seq;
					tth->window = th->window;
				}
				// FIN is recorded in the header as well as in the control block, so that readers
				// of either see the end of the stream.
				tth->doff_flags |= th->doff_flags & htons(TCPHDR_FIN);
				tcb->tcp_flags |= cb->tcp_flags;
				if (cb->has_rxtstamp) {
					tcb->has_rxtstamp = 1;
					tail->tstamp = skb->tstamp;
					skb_shinfo(tail)->hwtstamps = skb_shinfo(skb)->hwtstamps;
				}
				skb_shinfo(tail)->gso_size = (u16)max(seg_size, tail_size);
				skb_shinfo(tail)->gso_segs = (u16)min(seg_count + tail_count, 65535U);
				// Only the growth in memory is charged, not the full size of the absorbed buffer.
				sk->sk_backlog.len += delta;
				ext_stats_inc(sock_net(sk), ext_mib::TCPBacklogCoalesce);
				kfree_skb_partial(skb, stolen);
				return false;
			}
			skb_push(skb, hdrlen);
		}
	}

	// Computed in 64 bits, since twice a large receive buffer can exceed 32, then capped to fit
	// the unsigned argument. For a receive buffer of 131072 and a send buffer of 87040 it is
	// 262144 + 43520 + 65536 = 371200 bytes.
	u64 limit = 2ULL * (u64)(u32)READ_ONCE(sk->sk_rcvbuf) + (u64)(u32)READ_ONCE(sk->sk_sndbuf) / 2 + 65536;
	if (limit > 0xFFFFFFFFULL)
		limit = 0xFFFFFFFFULL;
	if (sk_add_backlog(sk, skb, (unsigned int)limit)) {
		*reason = DROP_REASON_SOCKET_BACKLOG;
		ext_stats_inc(sock_net(sk), ext_mib::TCPBacklogDrop);
		return true;
	}
	return false;
}

// Processes one segment under the socket lock or, for a listener, without it. It runs straight
// from tcp_v4_input or later through backlog_rcv when the owning task releases the socket. The
// segment is used up on every path and the result is 0.
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;

	if (sk->skc_state == SK_ST_ESTABLISHED) {
		if (skb->napi_id && sk->sk_napi_id != skb->napi_id)
			WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
		// The segment stores its receive queue plus one, with 0 for "none": a stored 3 is queue 2.
		// The writes here are made only on a change, which spares the cache line.
		if (skb->queue_mapping && sk->skc_rx_queue_mapping != skb->queue_mapping - 1)
			WRITE_ONCE(sk->skc_rx_queue_mapping, (u16)(skb->queue_mapping - 1));
		struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
		// A cached route is dropped when the segment came in elsewhere or the route is no longer
		// valid. It is swapped out first, so that nobody finds the pointer after its reference is
		// gone.
		if (dst && (sk->sk_rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, 0))) {
			dst = __atomic_exchange_n(&sk->sk_rx_dst, (struct dst_entry *)nullptr, __ATOMIC_SEQ_CST);
			dst_release(dst);
		}
		tcp_rcv_established(sk, skb);
		return 0;
	}

	// The established path above skips this test and passes a sum still left open on to
	// tcp_rcv_established. The other states act on header fields at once and need the answer
	// first.
	if (tcp_v4_csum_bad(skb)) {
		unsigned long flags;
		local_irq_save(flags);
		tcp_v4_count_csum_error(sock_net(sk));
		local_irq_restore(flags);
		kfree_skb_reason(skb, DROP_REASON_TCP_CSUM);
		return 0;
	}
	// A non-SYN at a listener may be the ACK that answers a SYN cookie. Null means it is refused,
	// the listener itself means no connection came of it and normal processing goes on, and
	// another sock is the new child, which takes the segment.
	if (sk->skc_state == SK_ST_LISTEN && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
		struct sock *nsk = cookie_v4_accept(sk, skb);
		if (!nsk)
			goto discard;
		if (nsk != sk) {
			if (tcp_child_process(sk, nsk, skb)) {
				tcp_v4_reply_rst(nsk, skb);
				goto discard;
			}
			return 0;
		}
	}
	// Nonzero asks for a reset. It is sent before the segment is freed, since the reply is built
	// from its headers.
	if (tcp_rcv_state_process(sk, skb)) {
		tcp_v4_reply_rst(sk, skb);
		goto discard;
	}
	return 0;
discard:
	kfree_skb_reason(skb, reason);
	return 0;
}

// Entry point for received segments; each one is freed, queued or handed on, and the result is 0
// on the way out of this function itself. The order is: check header, find the socket, branch off
// for time-wait socks and requests, then policy and filter, then the socket itself. refcounted
// tells whether sk carries a reference to drop: established lookups give one, listener lookups do
// not.
int tcp_v4_input(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	int sdif = (ip_cb(skb)->flags & IP_CB_L3SLAVE) ? ip_cb(skb)->iif : 0;
	const struct ipv4_header *iph;
	const struct tcp_header *th;
	struct sock *sk = nullptr;
	bool refcounted = false;
	int ret = 0;
	struct inet_hashinfo *h = net->ipv4.tcp_death_row.hashinfo;
	struct ipv4_route *rt;
	u32 tw_isn = 0;
	int dif;

	if (skb->pkt_type != PKT_TYPE_HOST)
		goto discard_it;
	tcp_stats_inc(net, tcp_mib::InSegs);
	// Pulled in two steps: the fixed part first, because the data offset inside it tells how long
	// the header with options is. A header claiming less than 20 bytes is an error.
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
	if (tcp_v4_csum_init(skb))
		goto csum_error;

	// Pulling may have moved the header to a new buffer, so earlier pointers are taken afresh.
	th = tcp_hdr(skb);
	iph = ipv4_hdr(skb);
	rt = skb_ipv4_route(skb);
	dif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
	if (skb->sk) {
		sk = skb->sk;
		if (skb->destructor == sock_pfree) {
			refcounted = sk_fullsock(sk) && !sock_flag(sk, SK_FLAG_RCU_FREE);
			if (refcounted)
				sock_hold(sk);
		} else {
			// tcp_v4_early_demux left the lookup's reference in the segment. It passes to this
			// function, and the two fields are cleared below so that freeing the segment does not
			// drop it again.
			refcounted = true;
		}
		skb->sk = nullptr;
		skb->destructor = nullptr;
	} else {
// The established table also holds time-wait socks and pending requests, so it is asked first; a
// listener matches only what no connection claims. The code jumps back here when a request turns
// out to be gone or already completed by another path.
lookup:
		sk = __inet_lookup_established(net, h, iph->saddr, th->source, iph->daddr, ntohs(th->dest), dif, sdif);
		refcounted = sk != nullptr;
		if (!sk)
			sk = __inet_lookup_listener(net, h, skb, (int)tcp_hdrlen(th), iph->saddr, th->source, iph->daddr,
						    ntohs(th->dest), dif, sdif);
	}
	if (IS_ERR_OR_NULL(sk)) {
		sk = nullptr;
		goto no_tcp_socket;
	}

	if (sk->skc_state == SK_ST_TIME_WAIT)
		goto do_time_wait;

	// An ACK, or a repeated SYN, for a connection still being opened. The lookup's reference is on
	// the request, not on the listener. Every way out therefore puts the request, directly or
	// through the drop helper, or leaves it to the successful tcp_check_req.
	if (sk->skc_state == SK_ST_NEW_SYN_RECV) {
		struct request_sock *req = inet_reqsk(sk);
		bool req_stolen = false;
		struct sock *nsk;

		sk = req->rsk_listener;
		if (!xfrm4_policy_check(sk, skb)) {
			atomic_add((int)tcp_seg_count(skb), &sk->sk_drops);
			reqsk_put(req);
			reason = DROP_REASON_XFRM_POLICY;
			goto discard_it;
		}
		if (tcp_v4_csum_bad(skb)) {
			reqsk_put(req);
			goto csum_error;
		}
		// The listener was closed while the request waited. Another socket of its reuseport group
		// may adopt it. If there is none, the request is dropped and the lookup repeated, which
		// may now find a different listener.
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
			th = tcp_hdr(skb);
			iph = ipv4_hdr(skb);
			tcp_v4_cb_from_headers(skb, iph, th);
			// Three outcomes. Null drops the segment, unless req_stolen says another path made the
			// child first, which calls for a new lookup. The listener itself sends the segment on
			// to the listener's processing. Another sock is the new child.
			nsk = tcp_check_req(sk, skb, req, false, &req_stolen);
		} else {
			reason = DROP_REASON_SOCKET_FILTER;
		}
		if (!nsk) {
			reqsk_put(req);
			if (req_stolen) {
				// Another path made the child meanwhile: find it.
				tcp_v4_cb_restore_ip(skb);
				sock_put(sk);
				th = tcp_hdr(skb);
				iph = ipv4_hdr(skb);
				goto lookup;
			}
			goto discard_and_relse;
		}
		// The process step below moves the control block again, so it goes back to its IP layout
		// first.
		if (nsk == sk) {
			reqsk_put(req);
			tcp_v4_cb_restore_ip(skb);
		} else if (tcp_child_process(sk, nsk, skb)) {
			tcp_v4_reply_rst(nsk, skb);
			goto discard_and_relse;
		} else {
			sock_put(sk);
			return 0;
		}
	}

// Reached by segments for full sockets, and from above and from time-wait with a listener. The
// control block must be in IP layout on entry.
process:
	// A min_ttl of 0 turns the test off. With 255, a segment that crossed a single router arrives
	// with 254 and is dropped.
	if (inet_sk(sk)->min_ttl && iph->ttl < READ_ONCE(inet_sk(sk)->min_ttl)) {
		ext_stats_inc(net, ext_mib::TCPMinTTLDrop);
		reason = DROP_REASON_TCP_MINTTL;
		goto discard_and_relse;
	}
	if (!xfrm4_policy_check(sk, skb)) {
		reason = DROP_REASON_XFRM_POLICY;
		goto discard_and_relse;
	}
	if (tcp_filter(sk, skb)) {
		reason = DROP_REASON_SOCKET_FILTER;
		goto discard_and_relse;
	}
	th = tcp_hdr(skb);
	iph = ipv4_hdr(skb);
	tcp_v4_cb_from_headers(skb, iph, th);
	// tcp_v4_cb_from_headers has just zeroed this field. The value saved on the time-wait path is
	// put back, so that the reopened connection starts beyond the old one's sequence numbers; it
	// is 0 for ordinary segments.
	TCP_SKB_CB(skb)->tcp_tw_isn = tw_isn;
	// The segment may wait in a queue longer than the device lives, and no reference to the device
	// is held. Later code gets the namespace from the socket instead.
	skb->dev = nullptr;

	// Listeners are handled without the socket lock, so SYNs on several CPUs do not wait for each
	// other.
	if (sk->skc_state == SK_ST_LISTEN) {
		ret = tcp_v4_do_rcv(sk, skb);
		goto put_and_return;
	}
	{
		int cpu = raw_smp_processor_id();
		if (READ_ONCE(sk->skc_incoming_cpu) != cpu)
			WRITE_ONCE(sk->skc_incoming_cpu, cpu);
		struct tcp_sock *tp = tcp_sk(sk);
		u32 segs = tcp_seg_count(skb);
		tp->segs_in += segs;
		if (skb->len > tcp_hdrlen(th))
			tp->data_segs_in += segs;
	}

	// This lock excludes other receivers, not a task that owns the socket. In that case the
	// segment goes to the backlog and the task processes it when it lets go of the socket.
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		ret = tcp_v4_do_rcv(sk, skb);
	} else if (tcp_add_backlog(sk, skb, &reason)) {
		bh_unlock_sock(sk);
		goto discard_and_relse;
	}
	bh_unlock_sock(sk);

put_and_return:
	if (refcounted)
		sock_put(sk);
	return ret;

// The policy is consulted before anything is answered, so a refused sender gets no reset. A
// corrupt segment is counted but not answered either, since its ports and addresses may be the
// damaged part.
no_tcp_socket:
	reason = DROP_REASON_NO_SOCKET;
	if (!xfrm4_policy_check(nullptr, skb))
		goto discard_it;
	tcp_v4_cb_from_headers(skb, ipv4_hdr(skb), tcp_hdr(skb));
	if (tcp_v4_csum_bad(skb)) {
csum_error:
		reason = DROP_REASON_TCP_CSUM;
		tcp_v4_count_csum_error(net);
	} else {
		tcp_v4_reply_rst(nullptr, skb);
	}
discard_it:
	kfree_skb_reason(skb, reason);
	return 0;

discard_and_relse:
	// The drop is counted before the reference is put, because that put may free the socket.
	atomic_add((int)tcp_seg_count(skb), &sk->sk_drops);
	if (refcounted)
		sock_put(sk);
	goto discard_it;

// sk is really a time-wait record here and holds the lookup's reference. Each path below gives it
// back, either with inet_twsk_put or together with the timer through inet_twsk_deschedule_put.
do_time_wait: {
	struct inet_timewait_sock *tw = inet_twsk(sk);

	if (!xfrm4_policy_check(nullptr, skb)) {
		inet_twsk_put(tw);
		reason = DROP_REASON_XFRM_POLICY;
		goto discard_it;
	}
	tcp_v4_cb_from_headers(skb, iph, th);
	if (tcp_v4_csum_bad(skb)) {
		inet_twsk_put(tw);
		goto csum_error;
	}
	switch (tcp_timewait_state_process(tw, skb, th)) {
	// A new SYN is acceptable on this tuple. If somebody listens, the time-wait sock is retired
	// and the segment starts over as one for the listener. That lookup takes no reference, hence
	// refcounted is false. Without a listener the old state stays and the SYN gets an ACK like
	// other unexpected segments.
	case TW_VERDICT_SYN: {
		struct sock *sk2 = __inet_lookup_listener(net, h, skb, (int)tcp_hdrlen(th), iph->saddr, th->source,
							  iph->daddr, ntohs(th->dest), dif, sdif);
		if (!IS_ERR_OR_NULL(sk2)) {
			// The listener takes the tuple over with the sequence chosen here.
			tw_isn = TCP_SKB_CB(skb)->tcp_tw_isn;
			inet_twsk_deschedule_put(tw);
			sk = sk2;
			refcounted = false;
			tcp_v4_cb_restore_ip(skb);
			goto process;
		}
	}
		fallthrough;
	case TW_VERDICT_ACK: {
		const struct tcp_timewait_part *tcptw = &((const struct tcp_timewait_sock *)tw)->tw_tcp;

		// The last state of the closed connection is replayed: next sequence numbers, the window
		// shifted down to its wire form, and the peer's latest timestamp. The time-wait sock is
		// put only after the reply, which still reads its mark and priority.
		tcp_v4_reply_ack(sk, skb, tcptw->tw_snd_next, tcptw->tw_rcv_next,
				 tcptw->tw_rcv_window >> tw->tw_rcv_wscale, tcp_raw_ms() + tcptw->tw_ts_shift,
				 tcptw->tw_last_tsval, tw->__tw_common.skc_bound_dev_if,
				 tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, (u8)tw->tw_tos, tw->tw_txhash);
		inet_twsk_put(tw);
		goto discard_it;
	}
	case TW_VERDICT_RST:
		tcp_v4_reply_rst(sk, skb);
		inet_twsk_deschedule_put(tw);
		goto discard_it;
	case TW_VERDICT_DONE:
		break;
	}
	goto discard_it;
}
}

/* ---- Replies without a full socket ---- */

// Sends resets and bare ACKs; pointed at the namespace of each reply.
static struct sock *tcp_ctl_sk;

// Milliseconds cut to 32 bits, wrapping after about 49.7 days. Callers add a per-connection offset
// to it to form timestamp values.
u32 tcp_raw_ms(void) { return (u32)(ktime_get_ns() / 1000000); }

namespace {

// Header and options must lie side by side, because the reply is sent as one block of the first
// len bytes: 20 without options, 24 with the MPTCP reset option, 32 with timestamps.
struct tcp_reply {
	struct tcp_header th;
	__be32 opt[3];
};

// Sends the reply built in rep (len bytes) from the segment's destination
// back to its source on the control socket.
void tcp_v4_send_reply(struct net_namespace *net, const struct sock *sk, struct sk_buff *skb, struct tcp_reply *rep,
		       unsigned int len, struct ip_reply_arg *arg, u32 txhash)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	struct sock *ctl = tcp_ctl_sk;
	u64 transmit_time = 0;

	arg->iov[0].iov_base = rep;
	arg->iov[0].iov_len = len;
	// The addresses are swapped, as the reply runs from the segment's destination to its source.
	arg->csum = tcp_v4_pseudo_sum(iph->daddr, iph->saddr, len);
	// Counted in 16-bit words: the checksum field lies at byte 16, which gives 8.
	arg->csumoffset = (int)offsetof(struct tcp_header, check) / 2;
	// With no full socket to name an owner, the reply is charged to user 0 of the user namespace
	// that owns this network namespace.
	arg->uid = sk && sk_fullsock(sk) ? (u32)sk->sk_uid : (u32)make_kuid(net->owner_user_ns, 0);

	// The control socket is shared and takes on this reply's namespace, mark and priority. With
	// bottom halves off, no other reply on this CPU can change them between here and the send.
	local_bh_disable();
	ctl->skc_net = net;
	if (sk) {
		// sk is a full or a time-wait sock here; the latter keeps mark and priority in fields of
		// its own.
		WRITE_ONCE(ctl->sk_mark, READ_ONCE(sk_fullsock(sk) ? sk->sk_mark : inet_twsk(sk)->tw_mark));
		WRITE_ONCE(ctl->sk_priority, READ_ONCE(sk_fullsock(sk) ? sk->sk_priority : inet_twsk(sk)->tw_priority));
	} else {
		ctl->sk_mark = 0;
		ctl->sk_priority = 0;
	}
	ip_send_unicast_reply(ctl, skb, &TCP_SKB_CB(skb)->header.h4.opt, iph->saddr, iph->daddr, arg, len,
			      transmit_time, txhash);
	ctl->sk_mark = 0;
	// The socket goes back to the initial namespace, so it keeps no pointer to one that may be
	// torn down later.
	ctl->skc_net = &init_net;
	tcp_stats_inc(net, tcp_mib::OutSegs);
	local_bh_enable();
}

} // namespace

// Builds a reset from the offending segment alone. sk may be null, a full socket or a time-wait
// sock. The segment stays with the caller.
void tcp_v4_reply_rst(const struct sock *sk, struct sk_buff *skb)
{
	const struct tcp_header *th = tcp_hdr(skb);
	u8 flags = tcp_hdr_flags(th);
	struct ipv4_route *rt = skb_ipv4_route(skb);

	// Resets are not answered with resets, or two hosts could go on exchanging them without end.
	if (flags & TCPHDR_RST)
		return;
	// Without a socket, only segments addressed to this host are answered.
	if (!sk && (!rt || rt->rt_type != RTN_LOCAL))
		return;

	struct tcp_reply rep = {};
	u8 rflags = TCPHDR_RST;
	rep.th.source = th->dest;
	rep.th.dest = th->source;
	// A segment with ACK names the sequence number its sender expects, and the reset uses it.
	// Otherwise the reset has sequence 0 and acknowledges everything received: a bare SYN with seq
	// 5000 is answered with ack 5001, as SYN counts for one.
	if (flags & TCPHDR_ACK) {
		rep.th.seq = th->ack_seq;
	} else {
		rflags |= TCPHDR_ACK;
		rep.th.ack_seq = cpu_to_be32(be32_to_cpu(th->seq) + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN) +
					     skb->len - tcp_hdrlen(th));
	}
	// A refused subflow's reset carries the reason MPTCP recorded on the segment.
	unsigned int len = sizeof(rep.th);
	__be32 mrst = mptcp_get_reset_option(skb);
	if (mrst) {
		rep.opt[0] = mrst;
		len += 4;
	}
	// The top four bits hold the header length in 32-bit words. 20 bytes give 5, so a plain RST is
	// 0x5004 and one with ACK 0x5014; the extra option makes the leading digit 6.
	rep.th.doff_flags = cpu_to_be16((u16)((len / 4) << 12 | rflags));

	// With a socket the namespace comes from it, because tcp_v4_input may have cleared skb->dev
	// already. Without one, the test at the top has guaranteed a route to read it from.
	struct net_namespace *net = sk ? sock_net(sk) : dev_net(rt->dst.dev);
	struct ip_reply_arg arg = {};
	arg.flags = sk && sk_fullsock(sk) && inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? IP_REPLY_ARG_NOSRCCHECK : 0;
	arg.bound_dev_if = sk ? sk->skc_bound_dev_if : 0;
	arg.tos = ipv4_hdr(skb)->tos;
	u32 txhash = sk ? (sk_fullsock(sk) ? sk->sk_txhash : inet_twsk(sk)->tw_txhash) : 0;
	tcp_v4_send_reply(net, sk, skb, &rep, len, &arg, txhash);
	tcp_stats_inc(net, tcp_mib::OutRsts);
}

// Sends an ACK without data for a connection that has no full socket of its own yet or any more.
// win must already be shifted by the window scale, since just its low 16 bits are sent.
void tcp_v4_reply_ack(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		      int oif, int reply_flags, u8 tos, u32 txhash)
{
	const struct tcp_header *th = tcp_hdr(skb);
	struct tcp_reply rep = {};
	unsigned int len = sizeof(rep.th);

	rep.th.source = th->dest;
	rep.th.dest = th->source;
	rep.th.seq = cpu_to_be32(seq);
	rep.th.ack_seq = cpu_to_be32(ack);
	rep.th.window = cpu_to_be16((u16)win);
	// A zero tsecr means the peer sent no timestamp, so the option is left out. With it the reply
	// is 20 + 12 = 32 bytes, a data offset of 8.
	if (tsecr) {
		rep.opt[0] = cpu_to_be32(0x0101080A);
		rep.opt[1] = cpu_to_be32(tsval);
		rep.opt[2] = cpu_to_be32(tsecr);
		len += 12;
	}
	rep.th.doff_flags = cpu_to_be16((u16)((len / 4) << 12 | TCPHDR_ACK));

	struct ip_reply_arg arg = {};
	arg.flags = reply_flags;
	arg.bound_dev_if = oif;
	arg.tos = tos;
	tcp_v4_send_reply(sock_net(sk), sk, skb, &rep, len, &arg, txhash);
}

/* ---- Active open ---- */

namespace {

// seq lies in [lo, hi] in sequence space.
bool tcp_seq_between(u32 seq, u32 lo, u32 hi) { return hi - lo >= seq - lo; }

// Writes the address as ::ffff:a.b.c.d, so that code reading the IPv6 fields of a socket finds an
// IPv4 one there in comparable form.
void tcp_v4_mapped(__be32 addr, struct in6_addr *a)
{
	a->s6_addr32[0] = 0;
	a->s6_addr32[1] = 0;
	a->s6_addr32[2] = htonl(0x0000ffff);
	a->s6_addr32[3] = addr;
}

// Whether the socket's packets on dst may not be fragmented.
bool tcp_v4_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
	const struct ipv4_route *rt = container_of(dst, struct ipv4_route, dst);
	int mode = inet_sk(sk)->pmtudisc;
	bool locked = rt->rt_mtu_locked || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU));
	// IP_PMTUDISC_DO forbids fragments in any case. IP_PMTUDISC_WANT gives way when the route's
	// MTU is locked, since a fixed MTU could not follow what the path reports. The other modes
	// allow them.
	return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !locked);
}

} // namespace


// Runs the cgroup's connect program before tcp_v4_connect reads the address, so a destination
// rewritten by the program takes effect. The length is checked first because the program sees the
// address as a full sockaddr_in.
int tcp_v4_connect_hook(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	// The connect path holds the socket already.
	if (!cgroup_bpf_enabled(cg_connect4))
		return 0;
	return __cgroup_bpf_run_filter_sock_addr(sk, uaddr, &addr_len, cg_connect4, nullptr, nullptr);
}

// Opens a connection: route to the peer, settle the source address, bind and hash under SYN_SENT,
// route again if the ports changed, choose the initial sequence, then send the SYN. The caller
// holds the socket lock. Until SYN_SENT is set an error simply returns; after that it goes through
// the failure label.
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *usin = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct ipv4_route *rt;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	__be32 daddr = usin->sin_addr.s_addr, nexthop = daddr;
	struct ip_options_record *inet_opt = inet->inet_opt;
	// With a source route, packets are routed to the first hop while daddr stays the final peer.
	// The peer then has to be given explicitly.
	if (inet_opt && inet_opt->opt.srr) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet_opt->opt.first_hop;
	}

	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = sk->skc_bound_dev_if;
	fl4->flowi4_mark = sk->sk_mark;
	fl4->flowi4_tos = (u8)(inet->tos & 0x1e);
	fl4->flowi4_scope = sock_flag(sk, SK_FLAG_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = IPPROTO_TCP;
	fl4->flowi4_flags = inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? FLOW_FLAG_ANY_SOURCE : 0;
	fl4->flowi4_uid = sk->sk_uid;
	fl4->daddr = nexthop;
	fl4->saddr = inet->inet_saddr;
	fl4->fl4_sport = inet->inet_sport;
	fl4->fl4_dport = usin->sin_port;
	if (!fl4->daddr || !fl4->saddr) {
		// Complete the missing address first, then route with the socket's key.
		int oif = fl4->flowi4_oif;
		// This lookup serves to fill in the missing addresses of fl4, so its route is released at
		// once. The output interface is put back afterwards, leaving the second lookup bound by
		// the socket's choice alone.
		rt = ip_route_output_key(net, fl4);
		if (IS_ERR(rt))
			goto route_error;
		dst_release(&rt->dst);
		fl4->flowi4_oif = oif;
	}
	rt = ip_route_output_flow(net, fl4, sk);
	if (IS_ERR(rt)) {
route_error:
		err = (int)PTR_ERR(rt);
		if (err == -ENETUNREACH) {
			local_bh_disable();
			ip_stats_inc(net, ip_mib::OutNoRoutes);
			local_bh_enable();
		}
		return err;
	}
	// TCP needs a single peer, so group and broadcast destinations are refused.
	if (rt->rt_flags & (IPV4_RT_MULTICAST | IPV4_RT_BROADCAST)) {
		dst_release(&rt->dst);
		return -ENETUNREACH;
	}
	// Takes over a destination the lookup filled in for a zero address. With a source route
	// fl4->daddr is merely the first hop and must not replace the peer.
	if (!inet_opt || !inet_opt->opt.srr)
		daddr = fl4->daddr;

	// The second bind table is keyed by source address too. A socket that gets its address only
	// now is moved there by the helper; storing the field directly would leave it under the wrong
	// key.
	if (!inet->inet_saddr) {
		err = inet_bhash2_update_saddr(sk, &fl4->saddr, AF_INET);
		if (err) {
			dst_release(&rt->dst);
			return err;
		}
	} else {
		sk->skc_rcv_saddr = inet->inet_saddr;
		tcp_v4_mapped(inet->inet_saddr, &sk->skc_v6_rcv_saddr);
	}

	// Timestamps remembered from a former peer mean nothing to a new one. Clearing write_seq makes
	// the code below pick a fresh initial sequence; in repair mode the sequence set by the user is
	// kept.
	if (tp->rx_opt.ts_recent_stamp && sk->skc_daddr != daddr) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		if (!tp->repair)
			WRITE_ONCE(tp->write_seq, 0);
	}
	sk->skc_dport = usin->sin_port;
	sk->skc_daddr = daddr;
	tcp_v4_mapped(daddr, &sk->skc_v6_daddr);
	inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

	// From here a failure must undo the port, the source address and the route.
	tcp_set_state(sk, SK_ST_SYN_SENT);
	// Chooses a local port if there is none and enters the socket in the established table. The
	// state was set first, so a lookup finds it as SYN_SENT.
	err = inet_hash_connect(&net->ipv4.tcp_death_row, sk);
	if (err)
		goto failure;
	{
		u32 h = get_random_u32();
		// Zero stands for "no hash", so a random zero becomes 1.
		sk->sk_txhash = h ? h : 1;
	}
	// The route was looked up before the local port was known. It is looked up again with the real
	// ports, since policy may depend on them. On an error rt is cleared, as the old route has
	// already been released.
	if (inet->inet_sport != fl4->fl4_sport || sk->skc_dport != fl4->fl4_dport) {
		dst_release(&rt->dst);
		fl4->fl4_sport = inet->inet_sport;
		fl4->fl4_dport = sk->skc_dport;
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			rt = nullptr;
			goto failure;
		}
	}
	sk->sk_gso_type = SKB_GSO_TCPV4;
	sk_setup_caps(sk, &rt->dst);
	// The socket owns the route now. Clearing rt keeps the failure path from releasing it a second
	// time.
	rt = nullptr;
	if (!tp->repair) {
		// A write_seq of 0 means not chosen yet. The value is derived from both addresses and
		// ports; repair mode skips this and keeps its own.
		if (!tp->write_seq)
			WRITE_ONCE(tp->write_seq, secure_tcp_seq(inet->inet_saddr, sk->skc_daddr, inet->inet_sport,
								 usin->sin_port));
		WRITE_ONCE(tp->tsoffset, secure_tcp_ts_off(net, inet->inet_saddr, sk->skc_daddr));
	}
	atomic_set(&inet->inet_id, get_random_u16());
	// True means the SYN waits for the first data, to carry it along, and err is already the
	// result for the caller. False with err set is a real failure.
	if (tcp_fastopen_defer_connect(sk, &err))
		return err;
	if (err)
		goto failure;
	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;

failure:
	// Closing first gives back the hash entry and port, then the source address taken above is
	// undone and the route released, wherever it is held at this point. With the peer port
	// cleared, the socket can be connected anew.
	tcp_set_state(sk, SK_ST_CLOSE);
	inet_bhash2_reset_saddr(sk);
	if (rt)
		dst_release(&rt->dst);
	sk_dst_reset(sk);
	sk->sk_route_caps = 0;
	sk->skc_dport = 0;
	return err;
}

/* ---- ICMP errors ---- */

void tcp_v4_mtu_reduced(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	// This may run long after the ICMP message, when the owning task releases the socket, so the
	// state is looked at again.
	if ((1 << sk->skc_state) & ((1 << SK_ST_LISTEN) | (1 << SK_ST_CLOSE)))
		return;
	u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
	struct dst_entry *dst = inet_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;
	if (mtu < dst->ops->mtu(dst) && tcp_v4_dont_fragment(sk, dst))
		WRITE_ONCE(sk->sk_err_soft, EMSGSIZE);
	mtu = dst->ops->mtu(dst);
	// The size is only ever reduced here: with a current value of 1500 a report of 1400 acts, one
	// of 1500 or more does not. The modes that ignore path MTU leave the segment size alone.
	if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
	    inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		// The lost segments go again at once, cut to the smaller size.
		tcp_simple_retransmit(sk);
	}
}

// sk is a request record carrying the lookup's reference, which is put here. A pending request has
// sent nothing but its SYN-ACK, so the quoted sequence must equal snt_isn exactly. abort tells
// whether the error is one that ends the request.
void tcp_req_err(struct sock *sk, u32 seq, bool abort)
{
	struct request_sock *req = inet_reqsk(sk);
	struct net_namespace *net = sock_net(sk);

	if (seq != tcp_rsk(req)->snt_isn) {
		ext_stats_inc(net, ext_mib::OutOfWindowIcmps);
	} else if (abort) {
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		atomic_inc(&req->rsk_listener->sk_drops);
		ext_stats_inc(net, ext_mib::ListenDrops);
	}
	reqsk_put(req);
}

// An unreachable report for a retransmission suggests that the path is broken, not congested, so
// one doubling of the timeout is taken back. Say the base is 20 jiffies and the backoff falls from
// 3 to 2: the timeout becomes 80. If 50 have passed since the send, the timer is set for 30 more;
// after 90 it fires at once.
void tcp_ld_RTO_revert(struct sock *sk, u32 seq)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// The report must concern the oldest unacknowledged segment, while a retransmission is
	// outstanding and the timeout has been doubled at least once. A socket owned by a task is left
	// alone.
	if (sock_owned_by_user(sk) || seq != tp->snd_una || !tp->retrans_out || !icsk->icsk_backoff)
		return;
	struct sk_buff *skb = tcp_rtx_queue_head(sk);
	if (WARN_ON_ONCE(!skb))
		return;
	icsk->icsk_backoff--;
	u32 rto = tp->srtt_us ? (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->mdev_us) : TCP_TIMEOUT_INIT;
	// Shifted in 64 bits, so that a large backoff cannot lose high bits before the cap is applied.
	u64 shifted = (u64)rto << icsk->icsk_backoff;
	icsk->icsk_rto = (u32)min<u64>(shifted, TCP_RTO_MAX);
	tcp_mstamp_refresh(tp);
	u64 elapsed_us = tp->tcp_mstamp - tcp_skb_timestamp_us(skb);
	s64 remaining = (s64)icsk->icsk_rto - (s64)usecs_to_jiffies((unsigned int)min<u64>(elapsed_us, 0xFFFFFFFFu));
	if (remaining > 0) {
		icsk->icsk_pending = ICSK_TIME_RETRANS;
		icsk->icsk_timeout = jiffies + (unsigned long)min<s64>(remaining, TCP_RTO_MAX);
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else {
		tcp_rto_fire(sk);
	}
}

// Handles an ICMP error; skb->data is at the quoted IP header and the transport header at the ICMP
// message. Returns -ENOENT if no connection matches the quote, else 0. The lookup's reference is
// dropped on each path, for a request inside tcp_req_err.
int tcp_v4_icmp_error(struct sk_buff *skb, u32 info)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	struct tcp_header *th = (struct tcp_header *)(skb->data + (iph->ihl << 2));
	const u8 *icmph = skb_transport_header(skb);
	int type = icmph[0], code = icmph[1];
	struct net_namespace *net = dev_net(skb->dev);
	int err;

	// The quote is of a segment this host sent: its destination is the peer.
	struct sock *sk = __inet_lookup_established(net, net->ipv4.tcp_death_row.hashinfo, iph->daddr, th->dest,
						    iph->saddr, ntohs(th->source), skb->dev->ifindex, 0);
	if (!sk) {
		icmp_stats_inc(net, icmp_mib::InErrors);
		return -ENOENT;
	}
	if (sk->skc_state == SK_ST_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return 0;
	}
	u32 seq = be32_to_cpu(th->seq);
	if (sk->skc_state == SK_ST_NEW_SYN_RECV) {
		tcp_req_err(sk, seq,
			    type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
				    (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH)));
		return 0;
	}

	struct tcp_sock *tp = tcp_sk(sk);
	bh_lock_sock(sk);
	// A task holds the socket: what needs the lock is deferred or kept as a soft error.
	if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
		ext_stats_inc(net, ext_mib::LockDroppedIcmps);
	if (sk->skc_state == SK_ST_CLOSE)
		goto out;
	if (inet_sk(sk)->min_ttl && iph->ttl < inet_sk(sk)->min_ttl) {
		ext_stats_inc(net, ext_mib::TCPMinTTLDrop);
		goto out;
	}
	{
		struct request_sock *fastopen = rcu_dereference(tp->fastopen_rsk);
		// A Fast Open child whose handshake is unfinished may still have its SYN-ACK in flight, so
		// the range starts at that sequence number.
		u32 una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
		// The quoted sequence must lie among the data in flight. With una 1000 and snd_nxt 3000,
		// 1500 passes, while 500 gives a wrapped difference far above 2000 and is ignored as
		// stale.
		if (sk->skc_state != SK_ST_LISTEN && !tcp_seq_between(seq, una, tp->snd_nxt)) {
			ext_stats_inc(net, ext_mib::OutOfWindowIcmps);
			goto out;
		}

		switch (type) {
		case ICMP_REDIRECT:
			if (!sock_owned_by_user(sk)) {
				struct dst_entry *dst = __sk_dst_check(sk, 0);
				if (dst && dst->ops->redirect)
					dst->ops->redirect(dst, sk, skb);
			}
			goto out;
		case ICMP_PARAMETERPROB:
			err = EPROTO;
			break;
		case ICMP_TIME_EXCEEDED:
			err = EHOSTUNREACH;
			break;
		case ICMP_DEST_UNREACH:
			// Keeps the code within icmp_err_convert, which it indexes below.
			if (code > NR_ICMP_UNREACH)
				goto out;
			if (code == ICMP_FRAG_NEEDED) {
				if (sk->skc_state == SK_ST_LISTEN)
					goto out;
				// The new MTU is stored first, so that deferred handling finds it. If a task owns
				// the socket a flag is set, and only the one who sets it takes a reference:
				// repeated messages share one pending job and one reference.
				WRITE_ONCE(tp->mtu_info, info);
				if (!sock_owned_by_user(sk))
					tcp_v4_mtu_reduced(sk);
				else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags))
					sock_hold(sk);
				goto out;
			}
			err = icmp_err_convert[code].err;
			if (!fastopen && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH))
				tcp_ld_RTO_revert(sk, seq);
			break;
		default:
			goto out;
		}

		switch (sk->skc_state) {
		case SK_ST_SYN_SENT:
		case SK_ST_SYN_RECV:
			// A Fast Open request with no sock attached is not ended by the error. It takes the
			// general path below.
			if (fastopen && !fastopen->sk)
				break;
			ip_icmp_error(sk, skb, err, th->dest, info, (u8 *)th);
			// While connecting, the error ends the attempt. If a task holds the socket, it is left
			// as a soft error instead.
			if (!sock_owned_by_user(sk))
				tcp_done_with_error(sk, err);
			else
				WRITE_ONCE(sk->sk_err_soft, err);
			goto out;
		}
	}
	// An established connection survives such errors, for the path may recover. They are reported
	// at once only to an application that asked for them with the RECVERR option; otherwise they
	// are kept as the softer reason in case the connection fails later.
	if (!sock_owned_by_user(sk) && inet_test_bit(INET_FLAGS_RECVERR, sk)) {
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

int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	const struct ipv4_route *rt = skb_ipv4_route(skb);

	// Never a connection to a broadcast or multicast address.
	if (rt && (rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST))) {
		atomic_inc(&sk->sk_drops);
		ext_stats_inc(sock_net(sk), ext_mib::ListenDrops);
		return 0;
	}
	// The steps of a passive open are shared code. What is particular to IPv4 is reached through
	// the two tables, among them the choice of route, initial sequence and SYN-ACK.
	return tcp_conn_request(&tcp_v4_request_ops, &tcp_v4_request_callbacks, sk, skb);
}

// The SYN's IP options in the form that answers them, or null.
static struct ip_options_record *tcp_v4_save_options(struct net_namespace *net, struct sk_buff *skb)
{
	const struct ip_options *opt = &TCP_SKB_CB(skb)->header.h4.opt;

	if (!opt->optlen)
		return nullptr;
	struct ip_options_record *dopt =
		(struct ip_options_record *)kmalloc(sizeof(*dopt) + opt->optlen, GFP_ATOMIC);
	// Options that cannot be turned into an answer are dropped, and the connection goes on as if
	// the SYN had none. The same happens when memory is short.
	if (dopt && ip_options_echo(net, &dopt->opt, skb, opt)) {
		kfree(dopt);
		dopt = nullptr;
	}
	return dopt;
}

// The SYN's destination becomes the local address and its source the remote one. Both are stored
// before the route lookup, which reads them from the request. A null result means there is no
// route.
static struct dst_entry *tcp_v4_req_route(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
					  struct request_sock *req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv4_header *iph = ipv4_hdr(skb);

	ireq->ir_loc_addr = iph->daddr;
	ireq->ir_rmt_addr = iph->saddr;
	tcp_v4_mapped(iph->daddr, &ireq->ir_v6_loc_addr);
	tcp_v4_mapped(iph->saddr, &ireq->ir_v6_rmt_addr);
	ireq->ireq_opt = tcp_v4_save_options(sock_net(sk), skb);
	return inet_csk_route_req(sk, &fl->u.ip4, req);
}

// The arguments are swapped against the header, so the order is local before remote, as
// tcp_v4_connect has it for its own sequence numbers.
static u32 tcp_v4_req_isn(const struct sk_buff *skb)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	const struct tcp_header *th = tcp_hdr(skb);

	return secure_tcp_seq(iph->daddr, iph->saddr, th->dest, th->source);
}

static u32 tcp_v4_req_ts_offset(const struct net_namespace *net, const struct sk_buff *skb)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	return secure_tcp_ts_off(net, iph->daddr, iph->saddr);
}

// Returns 0 when the SYN-ACK went out and nonzero otherwise, -1 for want of a route or a buffer.
// dst may be null, in which case the route is found here from the request.
static int tcp_v4_req_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl,
				  struct request_sock *req, struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type,
				  struct sk_buff *syn_skb)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct flowi4 fl4;
	struct sk_buff *skb;
	int err = -1;

	(void)fl;
	if (!dst && (dst = inet_csk_route_req(sk, &fl4, req)) == nullptr)
		return -1;
	skb = tcp_make_synack(sk, dst, req, foc, synack_type, syn_skb);
	if (skb) {
		tcp_v4_csum_prepare(skb, ireq->ir_loc_addr, ireq->ir_rmt_addr);
		u8 tos = READ_ONCE(inet_sk(sk)->tos);
		// The upper six bits come from the SYN and the two ECN bits from the socket. A SYN with
		// 0xBA on a socket with tos 0 is answered with 0xB8.
		if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
			tos = (u8)((tcp_rsk(req)->syn_tos & ~INET_ECN_MASK) | (tos & INET_ECN_MASK));
		if (!(tos & INET_ECN_ECT_0) &&
		    tcp_call_sock_ops(req->rsk_listener ? req->rsk_listener : (struct sock *)sk, TCP_SOCK_OPS_NEEDS_ECN) == 1)
			tos |= INET_ECN_ECT_0;
		rcu_read_lock();
		err = ip_build_and_send_pkt(skb, sk, ireq->ir_loc_addr, ireq->ir_rmt_addr, ireq->ireq_opt, tos);
		rcu_read_unlock();
		// Congestion notified is still sent.
		if (err == QDISC_XMIT_CN)
			err = 0;
	}
	return err;
}

// Runs when a request is destroyed. After a successful open the child owns the options and the
// pointer here is null, so kfree does nothing.
void tcp_v4_req_free_opts(struct request_sock *req)
{
	kfree(inet_rsk(req)->ireq_opt);
	inet_rsk(req)->ireq_opt = nullptr;
}

void tcp_v4_req_reply_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	// For an ordinary request sk is the listener, and the next sequence follows the SYN-ACK, which
	// used one number. With Fast Open sk is the child, which may have sent data already, so its
	// own counter is used.
	u32 seq = sk->skc_state == SK_ST_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;

	tcp_v4_reply_ack(sk, skb, seq, tcp_rsk(req)->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale,
			 tcp_raw_ms() + tcp_rsk(req)->ts_off, req->ts_recent, 0,
			 inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ipv4_hdr(skb)->tos, req->rsk_txhash);
}

// Turns a completed request into a full child socket. Null means failure, counted as a drop on the
// listener. own_req tells whether this call put the child into the table, since the same handshake
// may be completed on two CPUs at once.
struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct net_namespace *net = sock_net(sk);
	bool found_dup_sk = false;
	struct inet_sock *newinet;
	struct tcp_sock *newtp;
	struct sock *newsk;

	// The comparison is strict: with a maximum of 128, a backlog of 128 still lets one more in and
	// 129 is refused.
	if (READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog)) {
		unsigned long flags;

		local_irq_save(flags);
		ext_stats_inc(net, ext_mib::ListenOverflows);
		local_irq_restore(flags);
		goto exit_nonewsk;
	}
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit_nonewsk;

	newsk->sk_gso_type = SKB_GSO_TCPV4;
	inet_sk_rx_dst_set(newsk, skb);
	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);
	// The addresses have to be in place before the child is hashed, because they form its lookup
	// key.
	newsk->skc_daddr = ireq->ir_rmt_addr;
	newsk->skc_rcv_saddr = ireq->ir_loc_addr;
	tcp_v4_mapped(ireq->ir_rmt_addr, &newsk->skc_v6_daddr);
	tcp_v4_mapped(ireq->ir_loc_addr, &newsk->skc_v6_rcv_saddr);
	newsk->skc_bound_dev_if = ireq->ir_iif;
	newinet->inet_saddr = ireq->ir_loc_addr;
	// Only borrowed at this point: the request still owns the options. They change hands once the
	// child is in the table, and every other way out clears this pointer, or both would free the
	// same memory.
	newinet->inet_opt = ireq->ireq_opt;
	{
		const struct ipv4_route *rt = skb_ipv4_route(skb);
		newinet->mc_index = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
	}
	newinet->mc_ttl = ipv4_hdr(skb)->ttl;
	newinet->rcv_tos = ipv4_hdr(skb)->tos;
	inet_csk(newsk)->icsk_ext_hdr_len = newinet->inet_opt ? newinet->inet_opt->opt.optlen : 0;
	atomic_set(&newinet->inet_id, (int)(get_random_u32() & 0xFFFF));
	if (READ_ONCE(net->ipv4.sysctl_tcp_reflect_tos))
		newinet->tos = (u8)(tcp_rsk(req)->syn_tos & ~INET_ECN_MASK);

	if (!dst) {
		dst = inet_csk_route_child_sock(sk, newsk, req);
		if (!dst)
			goto put_and_exit;
	}
	sk_setup_caps(newsk, dst);
	tcp_ca_openreq_child(newsk, dst);
	tcp_sync_mss(newsk, dst->ops && dst->ops->mtu ? dst->ops->mtu(dst) : dst_metric_raw(dst, RTAX_MTU));
	{
		u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);
		if (!advmss && dst->ops && dst->ops->default_advmss)
			advmss = dst->ops->default_advmss(dst);
		// The application's limit can only lower the route's value: 1460 with a limit of 1200
		// gives 1200, and a limit of 0 or 2000 changes nothing.
		u16 user_mss = tcp_sk(sk)->rx_opt.user_mss;
		if (user_mss && user_mss < advmss)
			advmss = user_mss;
		newtp->advmss = (u16)advmss;
	}
	tcp_initialize_rcv_mss(newsk);

	// The child uses the listener's port, so it joins the same bind entry. It does so before it
	// becomes visible in the established table.
	if (__inet_inherit_port(sk, newsk) < 0)
		goto put_and_exit;
	*own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash), &found_dup_sk);
	// Having won the insertion, the child takes over the saved SYN and the options. The request's
	// pointers are cleared, so that its destructor leaves them alone.
	if (likely(*own_req)) {
		newtp->saved_syn = req->saved_syn;
		req->saved_syn = nullptr;
		ireq->ireq_opt = nullptr;
	} else {
		newinet->inet_opt = nullptr;
		if (!req_unhash && found_dup_sk) {
			// A cookie ACK for a connection that already exists.
			bh_unlock_sock(newsk);
			sock_put(newsk);
			newsk = nullptr;
		}
	}
	return newsk;

put_and_exit:
	// The options still belong to the request. The child was created locked and already counted,
	// so it is brought down by a regular forced close rather than by freeing its memory.
	newinet->inet_opt = nullptr;
	inet_csk_prepare_forced_close(newsk);
	tcp_done(newsk);
exit_nonewsk:
	atomic_inc(&((struct sock *)sk)->sk_drops);
	ext_stats_inc(net, ext_mib::ListenDrops);
	return nullptr;
}

// Returns the MSS encoded in the cookie, or 0 if none can be made, in which case cookie is not
// written. The overflow mark notes that cookies are being handed out, which the check of the
// returning ACK relies on.
u16 tcp_v4_syncookie_for_bpf(struct request_sock_ops *ops, struct sock *sk, struct ipv4_header *iph,
			     struct tcp_header *th, u32 *cookie)
{
	u16 mss = tcp_get_syncookie_mss(ops, &tcp_v4_request_callbacks, sk, th);

	if (mss) {
		*cookie = __cookie_v4_init_sequence(iph, th, &mss);
		tcp_synq_overflow(sk);
	}
	return mss;
}

struct request_sock_ops tcp_v4_request_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v4_req_reply_ack,
	.send_reset = tcp_v4_reply_rst,
	.destructor = tcp_v4_req_free_opts,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

const struct tcp_request_sock_ops tcp_v4_request_callbacks = {
	.mss_clamp = 536,
	.cookie_init_seq = cookie_v4_isn,
	.route_req = tcp_v4_req_route,
	.init_seq = tcp_v4_req_isn,
	.init_ts_off = tcp_v4_req_ts_offset,
	.send_synack = tcp_v4_req_send_synack,
};

/* ---- Per-namespace state ---- */

namespace {

// One default: the byte offset of a setting in the namespace and its value. tcp_net_init writes it
// as an int, so only int-sized settings may be listed.
struct tcp_setting {
	unsigned int offset;
	int value;
};
#define TCP_SET(field, v) {(unsigned int)offsetof(struct net_namespace, ipv4.sysctl_tcp_##field), v}

// The settings every namespace starts with (jiffies at 100 per second).
constexpr tcp_setting tcp_net_settings[] = {
	TCP_SET(ecn, 2),
	TCP_SET(ecn_fallback, 1),
	TCP_SET(base_mss, 1024),
	TCP_SET(min_snd_mss, 48),
	TCP_SET(mtu_probe_floor, 48),
	TCP_SET(probe_threshold, 8),
	TCP_SET(probe_interval, 600),
	TCP_SET(keepalive_time, 7200 * HZ),
	TCP_SET(keepalive_intvl, 75 * HZ),
	TCP_SET(keepalive_probes, 9),
	TCP_SET(syn_retries, 6),
	TCP_SET(synack_retries, 5),
	TCP_SET(syncookies, 1),
	TCP_SET(reordering, 3),
	TCP_SET(retries1, 3),
	TCP_SET(retries2, 15),
	TCP_SET(orphan_retries, 0),
	TCP_SET(tw_reuse, 2),
	TCP_SET(fin_timeout, TCP_FIN_TIMEOUT),
	TCP_SET(no_ssthresh_metrics_save, 1),
	TCP_SET(sack, 1),
	TCP_SET(window_scaling, 1),
	TCP_SET(timestamps, 1),
	TCP_SET(early_retrans, 3),
	TCP_SET(recovery, 1),
	TCP_SET(slow_start_after_idle, 1),
	TCP_SET(retrans_collapse, 1),
	TCP_SET(max_reordering, 300),
	TCP_SET(adv_win_scale, 1),
	TCP_SET(moderate_rcvbuf, 1),
	TCP_SET(autocorking, 1),
	TCP_SET(dsack, 1),
	TCP_SET(app_win, 31),
	TCP_SET(frto, 2),
	TCP_SET(tso_win_divisor, 3),
	TCP_SET(limit_output_bytes, 1048576),
	TCP_SET(challenge_ack_limit, 2147483647),
	TCP_SET(min_tso_segs, 2),
	TCP_SET(tso_rtt_log, 9),
	TCP_SET(min_rtt_wlen, 300),
	TCP_SET(invalid_ratelimit, HZ / 2),
	TCP_SET(pacing_ss_ratio, 200),
	TCP_SET(pacing_ca_ratio, 120),
	TCP_SET(comp_sack_delay_ns, 1000000),
	TCP_SET(comp_sack_slack_ns, 100000),
	TCP_SET(comp_sack_nr, 44),
	TCP_SET(fastopen, 1),
	TCP_SET(fastopen_blackhole_timeout, 0),
	TCP_SET(plb_enabled, 0),
	TCP_SET(plb_idle_rehash_rounds, 3),
	TCP_SET(plb_rehash_rounds, 12),
	TCP_SET(plb_suspend_rto_sec, 60),
	TCP_SET(plb_cong_thresh, 128),
	TCP_SET(syn_linear_timeouts, 4),
	TCP_SET(shrink_window, 0),
};
#undef TCP_SET

// A child namespace gets its own established table when its creator asks for one.
void tcp_set_hashinfo(struct net_namespace *net)
{
	// The request for a private table comes from the namespace of the task that creates the new
	// one. The setting of the new namespace itself plays no part here.
	struct net_namespace *old_net = current->nsproxy ? current->nsproxy->net_ns : &init_net;
	struct inet_hashinfo *hinfo = &tcp_hashinfo;
	unsigned int ehash_entries = 0;

	if (net != &init_net && old_net)
		ehash_entries = READ_ONCE(old_net->ipv4.sysctl_tcp_child_ehash_entries);
	if (ehash_entries) {
		// Buckets are selected with a mask, which requires a power of two: a request for 1000
		// entries becomes 1024.
		ehash_entries = roundup_pow_of_two(ehash_entries);
		hinfo = inet_pernet_hashinfo_alloc(&tcp_hashinfo, ehash_entries);
		if (!hinfo) {
			pr_warn("Failed to allocate TCP ehash (entries: %u) for a netns, fallback to the global one\n",
				ehash_entries);
			hinfo = &tcp_hashinfo;
		}
	}
	net->ipv4.tcp_death_row.hashinfo = hinfo;
	unsigned int size = hinfo->ehash_mask + 1;
	// The limits follow the table size. 1024 buckets allow 512 time-wait socks and a SYN backlog
	// of 128, the minimum; 65536 give 32768 and 512.
	net->ipv4.tcp_death_row.sysctl_max_tw_buckets = (int)(size / 2);
	net->ipv4.sysctl_tcp_max_syn_backlog = (int)max(128U, size / 128);
}

} // namespace

// Prepares one namespace; shortage of memory for a private table is not an error, so it returns 0.
// The table of defaults is applied first and tcp_set_hashinfo then fills in the values derived
// from the table size.
static int tcp_net_init(struct net_namespace *net)
{
	for (const tcp_setting &s : tcp_net_settings)
		*(int *)((char *)net + s.offset) = s.value;
	// Set apart from the table, since the value does not fit a signed int.
	net->ipv4.sysctl_tcp_notsent_lowat = 0xFFFFFFFFu;
	atomic_set(&net->ipv4.tfo_active_disable_times, 0);

	// The first count belongs to the namespace itself. tcp_net_exit_batch drops it and warns if
	// others remain.
	refcount_set(&net->ipv4.tcp_death_row.tw_refcount, 1);
	tcp_set_hashinfo(net);

	if (net != &init_net) {
		memcpy(net->ipv4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(init_net.ipv4.sysctl_tcp_wmem));
		memcpy(net->ipv4.sysctl_tcp_rmem, init_net.ipv4.sysctl_tcp_rmem, sizeof(init_net.ipv4.sysctl_tcp_rmem));
	}

	// A child namespace starts with its creator's algorithm when that can be pinned, else Reno.
	const struct tcp_congestion_ops *ca = net != &init_net ? READ_ONCE(init_net.ipv4.tcp_congestion_control) : nullptr;
	if (!ca || !try_module_get(ca->owner))
		ca = &tcp_reno;
	net->ipv4.tcp_congestion_control = ca;
	return 0;
}

// Gives back the module reference taken in tcp_net_init, so that the congestion control module can
// be unloaded again.
static void tcp_net_exit(struct net_namespace *net)
{
	const struct tcp_congestion_ops *ca = net->ipv4.tcp_congestion_control;

	if (ca)
		module_put(ca->owner);
	tcp_fo_net_keys_drop(net);
}

// Serialises the batches of namespaces being torn down, so two of them do not purge and free
// tables at once.
static DEFINE_MUTEX(tcp_exit_batch_mutex);

static void tcp_net_exit_batch(struct list_head *net_exit_list)
{
	struct net_namespace *net;

	mutex_lock(&tcp_exit_batch_mutex);
	// Time-wait socks outlive their sockets and still sit in the tables. They go first, for the
	// whole batch, before a table is released under them.
	tcp_tw_purge_nets(net_exit_list);
	list_for_each_entry(net, net_exit_list, exit_link) {
		struct inet_hashinfo *h = net->ipv4.tcp_death_row.hashinfo;

		if (h)
			inet_pernet_hashinfo_free(h);
		WARN_ON_ONCE(!refcount_dec_and_test(&net->ipv4.tcp_death_row.tw_refcount));
	}
	mutex_unlock(&tcp_exit_batch_mutex);
}

static struct pernet_operations tcp_sk_ops = {
	.ops_link = {},
	.init = tcp_net_init,
	.pre_exit = nullptr,
	.exit = tcp_net_exit,
	.exit_batch = tcp_net_exit_batch,
	.rtnl_exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// Runs once at boot. The control socket and the time-wait cache come before the registration,
// because that sets up namespaces which depend on them. Failing here stops the system; without the
// BPF iterator it merely warns and goes on.
void tcp_v4_boot_init(void)
{
	if (inet_ctl_sock_create(&tcp_ctl_sk, AF_INET, SOCK_RAW, IPPROTO_TCP, &init_net) < 0)
		panic("Failed to create the TCP control socket.\n");
	inet_sk(tcp_ctl_sk)->pmtudisc = IP_PMTUDISC_DO;
	sock_set_flag(tcp_ctl_sk, SK_FLAG_USE_WRITE_QUEUE);
	tcp_timewait_sock_ops.twsk_slab = kmem_cache_create("tw_sock_TCP", tcp_timewait_sock_ops.twsk_obj_size, 0,
							    SLAB_TYPESAFE_BY_RCU | SLAB_HWCACHE_ALIGN, nullptr);
	if (!tcp_timewait_sock_ops.twsk_slab || register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
	if (tcp_bpf_iter_register())
		pr_warn("Warning: could not register bpf iterator tcp\n");
}

/* ---- /proc/net/tcp ---- */

enum tcp_seq_states {
	TCP_SEQ_STATE_LISTENING,
	TCP_SEQ_STATE_ESTABLISHED,
};

// Place of a walk over the sockets: which of the two tables, the bucket in it, and how many
// matches of that bucket have been passed. num is the running row number printed in the first
// column.
struct tcp_proc_iter {
	struct seq_netns_state p;
	enum tcp_seq_states state;
	int bucket;
	int offset;
	int num;
	loff_t last_pos;
};

static struct net_namespace *tcp_seq_net(struct seq_file *seq) { return ((struct tcp_proc_iter *)seq->private_)->p.net; }

// The file's family (0: all, for iterators, which have no /proc entry).
static sa_family_t tcp_seq_family(struct seq_file *seq)
{
	if (!seq->file || seq->file->f_op == &bpf_iter_fops)
		return 0;
	return *(const sa_family_t *)pde_data(file_inode(seq->file));
}

// The tables can be shared between namespaces and hold IPv4 and IPv6 sockets together, so both are
// filtered here.
static bool tcp_seq_match(struct seq_file *seq, const struct sock *sk)
{
	sa_family_t family = tcp_seq_family(seq);

	return (!family || sk->skc_family == family) && sock_net(sk) == tcp_seq_net(seq);
}

static struct inet_hashinfo *tcp_seq_hashinfo(struct seq_file *seq)
{
	struct inet_hashinfo *h = tcp_seq_net(seq)->ipv4.tcp_death_row.hashinfo;

	return h ? h : &tcp_hashinfo;
}

// The first matching socket at or after the current listening bucket, its bucket locked.
static struct sock *listening_get_first(struct seq_file *seq)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;

	st->offset = 0;
	for (; st->bucket <= (int)hinfo->lhash2_mask; st->bucket++) {
		struct inet_listen_hashbucket *ilb2 = &hinfo->lhash2[st->bucket];
		const struct hlist_node *node;
		struct sock *sk;

		// An empty bucket is passed over without taking its lock, which makes a walk over a sparse
		// table cheap.
		if (hlist_nulls_empty(&ilb2->nulls_head))
			continue;
		spin_lock(&ilb2->lock);
		sk_nulls_for_each(sk, node, &ilb2->nulls_head) {
			if (tcp_seq_match(seq, sk))
				return sk;
		}
		spin_unlock(&ilb2->lock);
	}
	return nullptr;
}

// On entry cur's bucket is locked. If a socket is returned, its bucket is locked, be it the same
// or a later one; if null, no lock is held. tcp_seq_stop depends on this.
static struct sock *listening_get_next(struct seq_file *seq, struct sock *cur)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk;

	++st->num;
	++st->offset;
	// The chain ends in a tagged marker, not in a null pointer, so the end is recognised with
	// is_a_nulls.
	for (const struct hlist_node *node = cur->skc_node.next; !is_a_nulls(node); node = node->next) {
		sk = container_of(node, struct sock, skc_node);
		if (tcp_seq_match(seq, sk))
			return sk;
	}
	spin_unlock(&hinfo->lhash2[st->bucket].lock);
	++st->bucket;
	return listening_get_first(seq);
}

// Works like the listening walk, but keeps bottom halves off instead of holding a bucket lock.
// They stay off when a socket is returned, until the walk leaves the bucket or tcp_seq_stop runs.
static struct sock *established_get_first(struct seq_file *seq)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;

	st->offset = 0;
	for (; st->bucket <= (int)hinfo->ehash_mask; ++st->bucket) {
		struct inet_ehash_bucket *head = &hinfo->ehash[st->bucket];
		const struct hlist_node *node;
		struct sock *sk;

		if (hlist_nulls_empty(&head->chain))
			continue;
		local_bh_disable();
		sk_nulls_for_each(sk, node, &head->chain) {
			if (tcp_seq_match(seq, sk))
				return sk;
		}
		local_bh_enable();
	}
	return nullptr;
}

static struct sock *established_get_next(struct seq_file *seq, struct sock *cur)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;

	++st->num;
	++st->offset;
	for (const struct hlist_node *node = cur->skc_node.next; !is_a_nulls(node); node = node->next) {
		struct sock *sk = container_of(node, struct sock, skc_node);
		if (tcp_seq_match(seq, sk))
			return sk;
	}
	local_bh_enable();
	++st->bucket;
	return established_get_first(seq);
}

// Finds the match with index pos, counting listeners first and then the rest. What pos has left
// after the listeners continues in the second table: with two listeners, pos 3 enters it as 1 and
// yields its second socket. The lock state on return is that of the walk functions.
static void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk;

	st->state = TCP_SEQ_STATE_LISTENING;
	st->bucket = 0;
	sk = listening_get_first(seq);
	while (sk && pos) {
		pos--;
		sk = listening_get_next(seq, sk);
	}
	if (sk)
		return sk;
	st->state = TCP_SEQ_STATE_ESTABLISHED;
	st->bucket = 0;
	sk = established_get_first(seq);
	while (sk && pos) {
		pos--;
		sk = established_get_next(seq, sk);
	}
	return sk;
}

// Position 0 is the heading, so the socket at position n has index n - 1. A returned socket leaves
// its bucket held until tcp_seq_stop.
void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	void *rc;

	// Every read walks from the start: the listing is short on a router.
	st->num = 0;
	rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
	st->last_pos = *pos;
	return rc;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk = nullptr;

	if (v == SEQ_START_TOKEN) {
		sk = (struct sock *)tcp_get_idx(seq, 0);
	} else if (st->state == TCP_SEQ_STATE_LISTENING) {
		sk = listening_get_next(seq, (struct sock *)v);
		if (!sk) {
			// The listening walk has released its last bucket by now, so the second table starts
			// at bucket 0 with nothing held.
			st->state = TCP_SEQ_STATE_ESTABLISHED;
			st->bucket = 0;
			sk = established_get_first(seq);
		}
	} else {
		sk = established_get_next(seq, (struct sock *)v);
	}
	++*pos;
	st->last_pos = *pos;
	return sk;
}

// Releases what the last returned socket left held. The state tells which kind that is; the
// heading and the end of the walk hold nothing.
void tcp_seq_stop(struct seq_file *seq, void *v)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;

	if (!v || v == SEQ_START_TOKEN)
		return;
	if (st->state == TCP_SEQ_STATE_LISTENING)
		spin_unlock(&hinfo->lhash2[st->bucket].lock);
	else
		local_bh_enable();
}

static struct user_namespace *tcp_seq_user_ns(struct seq_file *f)
{
	return f->file ? f->file->f_cred->user_ns : &init_user_ns;
}

static long tcp_ticks_left(unsigned long when)
{
	// The signed difference is right even when jiffies wraps between the two. A timer already past
	// shows as 0.
	long left = (long)(when - jiffies);

	return left < 0 ? 0 : left;
}

// A request has no owner of its own, so the listener's user is shown. The state is printed as
// SYN_RECV, and the queues as empty.
static void get_openreq4(const struct request_sock *req, struct seq_file *f, int i)
{
	const struct sock_common *c = &req->__req_common;

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
		   (u32)c->skc_rcv_saddr, c->skc_num, (u32)c->skc_daddr, ntohs(c->skc_dport), SK_ST_SYN_RECV, 0, 0, 1,
		   (unsigned long)tcp_ticks_left(req->rsk_expires), 0u,
		   from_kuid_munged(tcp_seq_user_ns(f), sock_i_uid(req->rsk_listener)), 0, 0u, 0, req);
}

// The values are read without the socket lock, so a row may mix moments slightly apart.
static void get_tcp4_sock(struct sock *sk, struct seq_file *f, int i)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int timer_active;
	unsigned long timer_expires;
	int state = READ_ONCE(sk->skc_state);
	int rx_queue;

	// Codes of the tr column: 1 for the loss timers, 4 for the window probe, 2 for sk_timer, 0 for
	// none. Time-wait rows print 3.
	if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT ||
	    icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		timer_active = 1;
		timer_expires = icsk->icsk_timeout;
	} else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
		timer_active = 4;
		timer_expires = icsk->icsk_timeout;
	} else if (timer_pending(&sk->sk_timer)) {
		timer_active = 2;
		timer_expires = sk->sk_timer.expires;
	} else {
		timer_active = 0;
		timer_expires = jiffies;
	}

	// A listener receives no data, so its column shows the connections waiting for accept.
	if (state == SK_ST_LISTEN)
		rx_queue = (int)READ_ONCE(sk->sk_ack_backlog);
	else
		// The reader may run ahead of what arrived for a moment.
		rx_queue = max((int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq)), 0);

	// The last column has two meanings: for a listener the Fast Open queue limit, otherwise the
	// slow start threshold, with -1 while that is still unlimited.
	int last = state == SK_ST_LISTEN ? icsk->icsk_accept_queue.fastopenq.max_qlen
		   : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
		   (u32)sk->skc_rcv_saddr, sk->skc_num, (u32)sk->skc_daddr, ntohs(sk->skc_dport), state,
		   READ_ONCE(tp->write_seq) - tp->snd_una, (u32)rx_queue, timer_active,
		   (unsigned long)tcp_ticks_left(timer_expires), icsk->icsk_retransmits,
		   from_kuid_munged(tcp_seq_user_ns(f), sock_i_uid(sk)), icsk->icsk_probes_out, sock_i_ino(sk),
		   (int)refcount_read(&sk->skc_refcnt), sk, (unsigned long)icsk->icsk_rto,
		   (unsigned long)icsk->icsk_ack.ato, ((u32)icsk->icsk_ack.quick << 1) | (icsk->icsk_ack.pingpong ? 1 : 0),
		   tcp_snd_cwnd(tp), last);
}

static void get_timewait4_sock(const struct inet_timewait_sock *tw, struct seq_file *f, int i)
{
	const struct sock_common *c = &tw->__tw_common;
	long delta = tcp_ticks_left(tw->tw_timer.expires);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
		   (u32)c->skc_rcv_saddr, c->skc_num, (u32)c->skc_daddr, ntohs(c->skc_dport), tw->tw_substate, 0, 0, 3,
		   (unsigned long)delta, 0, 0, 0, 0, (int)refcount_read(&tw->tw_refcnt), tw);
}

// Rows are padded to 149 characters plus the newline, so all up to that length have equal size.
#define TMPSZ 150

int tcp4_proc_show(struct seq_file *seq, void *v)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk = (struct sock *)v;

	seq_setwidth(seq, TMPSZ - 1);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode");
		goto out;
	}
	// The state is tested before the type is chosen: time-wait and request socks share just the
	// common head with a full socket, and get_tcp4_sock would read past them.
	if (sk->skc_state == SK_ST_TIME_WAIT)
		get_timewait4_sock(inet_twsk(sk), seq, st->num);
	else if (sk->skc_state == SK_ST_NEW_SYN_RECV)
		get_openreq4(inet_reqsk(sk), seq, st->num);
	else
		get_tcp4_sock(sk, seq, st->num);
out:
	seq_pad(seq, '\n');
	return 0;
}

static const struct seq_operations tcp4_seq_ops = {
	.start = tcp_seq_start,
	.stop = tcp_seq_stop,
	.next = tcp_seq_next,
	.show = tcp4_proc_show,
};

// Attached to the /proc entry as its data. tcp_seq_family reads it back, which limits the listing
// to IPv4.
static sa_family_t tcp4_proc_family = AF_INET;

/* ---- The BPF iterator "tcp" ---- */

// The matching socks of one bucket are held by reference in a batch, so
// that the program runs with the bucket unlocked.
struct bpf_tcp_iter_state {
	// Must stay first: the shared walk functions treat the private area as a struct tcp_proc_iter.
	struct tcp_proc_iter state;
	// The socks from cur_sk up to end_sk are held by reference and not yet shown; max_sk is the
	// room in batch.
	unsigned int cur_sk;
	unsigned int end_sk;
	unsigned int max_sk;
	struct sock **batch;
	// Set when the batch holds the bucket's matches completely, so the next batch starts at the
	// following bucket.
	bool st_bucket_done;
};

// What the BPF program sees. Pointers are stored as 64-bit values, which puts sk_common at byte 8,
// the offset given in tcp_reg_info.
struct bpf_iter__tcp {
	u64 meta;
	u64 sk_common;
	u32 uid;
};

static int tcp_prog_seq_show(struct bpf_prog *prog, struct bpf_iter_meta *meta, struct sock_common *sk_common,
			     uid_t uid)
{
	struct bpf_iter__tcp ctx = {};

	meta->seq_num--; // the start token was not an object
	ctx.meta = (u64)(unsigned long)meta;
	ctx.sk_common = (u64)(unsigned long)sk_common;
	ctx.uid = uid;
	return bpf_iter_run_prog(prog, &ctx);
}

// cur_sk advances with each put, so a second call finds nothing left. The generic put is needed
// because a batch can hold full, time-wait and request socks.
static void bpf_iter_tcp_put_batch(struct bpf_tcp_iter_state *iter)
{
	while (iter->cur_sk < iter->end_sk)
		sock_gen_put(iter->batch[iter->cur_sk++]);
}

// Allocates before letting go of anything: on failure the old batch and its references remain
// usable. The allocation may sleep, so no bucket may be held.
static int bpf_iter_tcp_realloc_batch(struct bpf_tcp_iter_state *iter, unsigned int new_batch_sz)
{
	auto **new_batch = (struct sock **)kvmalloc(sizeof(struct sock *) * new_batch_sz, GFP_USER | __GFP_NOWARN);
	if (!new_batch)
		return -ENOMEM;
	bpf_iter_tcp_put_batch(iter);
	kvfree(iter->batch);
	iter->batch = new_batch;
	iter->max_sk = new_batch_sz;
	return 0;
}

// Holds the matching socks of the locked bucket from start_sk on; releases
// the bucket. The number of matches, held or not.
static unsigned int bpf_iter_tcp_hold_batch(struct seq_file *seq, struct sock *start_sk)
{
	auto *iter = (struct bpf_tcp_iter_state *)seq->private_;
	struct tcp_proc_iter *st = &iter->state;
	unsigned int expected = 0;

	for (struct sock *sk = start_sk; sk;) {
		if (tcp_seq_match(seq, sk)) {
			if (iter->end_sk < iter->max_sk) {
				sock_hold(sk);
				iter->batch[iter->end_sk++] = sk;
			}
			// Counted even when the batch is full, so the caller learns how much room the bucket
			// needs.
			expected++;
		}
		const struct hlist_node *node = sk->skc_node.next;
		sk = is_a_nulls(node) ? nullptr : container_of(node, struct sock, skc_node);
	}
	if (st->state == TCP_SEQ_STATE_LISTENING)
		spin_unlock(&tcp_seq_hashinfo(seq)->lhash2[st->bucket].lock);
	else
		local_bh_enable();
	return expected;
}

// The first matching sock of the bucket at or after the walk's, past the
// offset already shown there; its bucket locked.
static struct sock *bpf_iter_tcp_resume(struct seq_file *seq)
{
	auto *iter = (struct bpf_tcp_iter_state *)seq->private_;
	struct tcp_proc_iter *st = &iter->state;
	// Saved first, since the walk functions reset st->offset and move st->bucket. The saved pair
	// tells whether the walk is still in the bucket it left and how many matches to skip there.
	int bucket = st->bucket, offset = st->offset;
	struct sock *sk;

	if (st->state == TCP_SEQ_STATE_LISTENING) {
		sk = listening_get_first(seq);
		if (sk && st->bucket == bucket) {
			while (sk && offset-- > 0 && st->bucket == bucket)
				sk = listening_get_next(seq, sk);
		}
		if (sk && st->bucket != bucket)
			st->offset = 0;
		if (sk)
			return sk;
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		st->bucket = 0;
		bucket = 0;
		offset = 0;
	}
	sk = established_get_first(seq);
	if (sk && st->bucket == bucket) {
		while (sk && offset-- > 0 && st->bucket == bucket)
			sk = established_get_next(seq, sk);
	}
	if (sk && st->bucket != bucket)
		st->offset = 0;
	return sk;
}

// Fills the batch from the next bucket with matches and returns its first sock, or null at the
// end. With room for 16 and 40 matches, the array grows to 60 and the bucket is read once more. If
// that fails, or the bucket has grown again, the part that fits is delivered and the next call
// resumes behind it.
static struct sock *bpf_iter_tcp_batch(struct seq_file *seq)
{
	auto *iter = (struct bpf_tcp_iter_state *)seq->private_;
	struct tcp_proc_iter *st = &iter->state;
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	unsigned int expected;
	bool resized = false;
	struct sock *sk;

	// After a bucket was fully delivered, on to the next one.
	if (iter->st_bucket_done) {
		st->offset = 0;
		st->bucket++;
		if (st->state == TCP_SEQ_STATE_LISTENING && st->bucket > (int)hinfo->lhash2_mask) {
			st->state = TCP_SEQ_STATE_ESTABLISHED;
			st->bucket = 0;
		}
	}
again:
	iter->cur_sk = 0;
	iter->end_sk = 0;
	iter->st_bucket_done = false;
	sk = bpf_iter_tcp_resume(seq);
	if (!sk)
		return nullptr;
	int offset = st->offset;
	expected = bpf_iter_tcp_hold_batch(seq, sk);
	// The sock offsets of the walk count from the bucket's first match.
	st->offset = offset;
	if (iter->end_sk == expected) {
		iter->st_bucket_done = true;
		// A returned sock is itself a match, so the batch has at least one entry.
		return iter->batch[0];
	}
	if (!resized && !bpf_iter_tcp_realloc_batch(iter, expected * 3 / 2)) {
		resized = true;
		goto again;
	}
	return iter->batch[0];
}

// pos only tells the beginning from a resumed read. The place itself is kept in bucket and offset,
// so nothing is counted again from the start.
static void *bpf_iter_tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	return bpf_iter_tcp_batch(seq);
}

static void *bpf_iter_tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = (struct bpf_tcp_iter_state *)seq->private_;
	struct tcp_proc_iter *st = &iter->state;
	struct sock *sk;

	// The sock just shown is done with.
	if (iter->cur_sk < iter->end_sk) {
		sock_gen_put(iter->batch[iter->cur_sk++]);
		// Counts the socks shown in this bucket, which is where bpf_iter_tcp_resume goes on after
		// a partial batch or an interrupted read.
		++st->offset;
	}
	if (iter->cur_sk < iter->end_sk)
		sk = iter->batch[iter->cur_sk];
	else
		sk = bpf_iter_tcp_batch(seq);
	++*pos;
	st->last_pos = *pos;
	return sk;
}

static int bpf_iter_tcp_seq_show(struct seq_file *seq, void *v)
{
	struct bpf_iter_meta meta;
	struct bpf_prog *prog;
	struct sock *sk = (struct sock *)v;
	uid_t uid;
	int ret;

	if (v == SEQ_START_TOKEN)
		return 0;
	// Taking this lock may sleep, which is possible because the batch holds references and no
	// bucket. Time-wait and request socks have no such lock.
	if (sk_fullsock(sk))
		lock_sock(sk);
	// The sock was held but may have left the tables since. It is skipped instead of being shown
	// as live.
	if (unlikely(sk_unhashed(sk))) {
		ret = SEQ_SKIP;
		goto unlock;
	}
	if (sk->skc_state == SK_ST_TIME_WAIT) {
		uid = 0;
	} else {
		struct user_namespace *ns = seq->file ? seq->file->f_cred->user_ns : &init_user_ns;
		struct sock *owner = sk->skc_state == SK_ST_NEW_SYN_RECV ? inet_reqsk(sk)->rsk_listener : sk;
		uid = from_kuid_munged(ns, sock_i_uid(owner));
	}
	meta.seq = seq;
	prog = bpf_iter_get_info(&meta, false);
	ret = prog ? tcp_prog_seq_show(prog, &meta, static_cast<struct sock_common *>(sk), uid) : 0;
unlock:
	if (sk_fullsock(sk))
		release_sock(sk);
	return ret;
}

static void bpf_iter_tcp_seq_stop(struct seq_file *seq, void *v)
{
	auto *iter = (struct bpf_tcp_iter_state *)seq->private_;
	struct bpf_iter_meta meta;
	struct bpf_prog *prog;

	// The end of the walk: one more call with no sock.
	if (!v) {
		meta.seq = seq;
		prog = bpf_iter_get_info(&meta, true);
		if (prog)
			(void)tcp_prog_seq_show(prog, &meta, nullptr, 0);
	}
	// The reader stopped with socks left over. Their references are dropped, and the bucket counts
	// as unfinished, so that the next read takes it up again at the saved offset.
	if (iter->cur_sk < iter->end_sk) {
		bpf_iter_tcp_put_batch(iter);
		iter->st_bucket_done = false;
	}
}

static const struct seq_operations bpf_iter_tcp_seq_ops = {
	.start = bpf_iter_tcp_seq_start,
	.stop = bpf_iter_tcp_seq_stop,
	.next = bpf_iter_tcp_seq_next,
	.show = bpf_iter_tcp_seq_show,
};

static int bpf_iter_init_tcp(void *priv_data, struct bpf_iter_aux_info *aux)
{
	auto *iter = (struct bpf_tcp_iter_state *)priv_data;
	int err = bpf_iter_init_seq_net(priv_data, aux);
	if (err)
		return err;
	// Room for 16 socks to begin with; bpf_iter_tcp_batch enlarges it on demand. If the allocation
	// fails, the namespace set up just before is released again.
	err = bpf_iter_tcp_realloc_batch(iter, 16);
	if (err) {
		bpf_iter_fini_seq_net(priv_data);
		return err;
	}
	return 0;
}

// The array alone is freed here. The references in it were dropped by the stop function at the end
// of each read.
static void bpf_iter_fini_tcp(void *priv_data)
{
	auto *iter = (struct bpf_tcp_iter_state *)priv_data;

	bpf_iter_fini_seq_net(priv_data);
	kvfree(iter->batch);
}

static const struct bpf_iter_seq_info tcp_seq_info = {
	.seq_ops = &bpf_iter_tcp_seq_ops,
	.init_seq_private = bpf_iter_init_tcp,
	.fini_seq_private = bpf_iter_fini_tcp,
	.seq_priv_size = sizeof(struct bpf_tcp_iter_state),
};

static const struct bpf_iter_reg tcp_reg_info = {
	.target = "tcp",
	.ctx_arg_info_size = 1,
	.ctx_arg_info = {{8, 0x10ffU, 0}},
	.seq_info = &tcp_seq_info,
};

int tcp_bpf_iter_register(void) { return bpf_iter_reg_target(&tcp_reg_info); }

// Creates the file in the namespace's own /proc directory, readable by everyone, with a private
// walk state for each open.
static int tcp4_proc_net_create(struct net_namespace *net)
{
	if (!proc_create_net_data("tcp", 0444, net->proc_dir, &tcp4_seq_ops, sizeof(struct tcp_proc_iter),
				  &tcp4_proc_family))
		return -ENOMEM;
	return 0;
}

static void tcp4_proc_net_remove(struct net_namespace *net) { remove_proc_entry("tcp", net->proc_dir); }

// Ties the file to the life of a namespace: registering creates it in those that exist and in
// later ones, and it is removed when one goes away.
static struct pernet_operations tcp4_net_ops = {
	.ops_link = {},
	.init = tcp4_proc_net_create,
	.pre_exit = nullptr,
	.exit = tcp4_proc_net_remove,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int tcp4_proc_register(void) { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_unregister(void) { unregister_pernet_subsys(&tcp4_net_ops); }
