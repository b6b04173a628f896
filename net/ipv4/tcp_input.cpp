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
	if (!foc || !syn || len < 0 || (len & 1))
		return;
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
	const struct tcp_header *th = tcp_hdr(skb);
	const unsigned char *ptr = (const unsigned char *)(th + 1);
	int length = (int)tcp_hdrlen(th) - (int)sizeof(struct tcp_header);
	bool syn = tcp_hdr_flags(th) & TCPHDR_SYN;

	opt_rx->saw_tstamp = 0;
	opt_rx->saw_unknown = 0;

	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		if (opcode == TCPOPT_EOL)
			return;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return;
		switch (opcode) {
		case TCPOPT_MSS:
			if (opsize == TCPOLEN_MSS && syn && !estab) {
				u16 in_mss = get_unaligned_be16(ptr);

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
			if (opsize == TCPOLEN_SACK_PERM && syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
				opt_rx->sack_ok = 1;
				opt_rx->dsack = 0;
				opt_rx->num_sacks = 0;
			}
			break;
		case TCPOPT_SACK:
			if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
			    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const unsigned char *)th);
			break;
		case TCPOPT_TIMESTAMP:
			if (opsize == TCPOLEN_TIMESTAMP &&
			    ((estab && opt_rx->tstamp_ok) || (!estab && READ_ONCE(net->ipv4.sysctl_tcp_timestamps)))) {
				opt_rx->saw_tstamp = 1;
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
		ptr += opsize - 2;
		length -= opsize;
	}
}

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

// Whether the listener answers SYNs with cookies now. The flood
// decision proper comes with the listener's SYN handling; until then a
// nonzero setting chooses cookies for a full request queue.
static bool tcp_syncookie_chosen(const struct sock *sk)
{
	int syncookies = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies);
	u32 qlen = (u32)atomic_read(&inet_csk(sk)->icsk_accept_queue.qlen);

	if (syncookies == 2)
		return true;
	return syncookies && qlen > READ_ONCE(sk->sk_max_ack_backlog);
}

u16 tcp_get_syncookie_mss(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
			  struct sock *sk, struct tcp_header *th)
{
	(void)rsk_ops;
	if (!tcp_syncookie_chosen(sk))
		return 0;
	if (READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog)) {
		ext_stats_inc(sock_net(sk), ext_mib::ListenOverflows);
		return 0;
	}
	u16 mss = tcp_parse_mss_option(th, tcp_sk(sk)->rx_opt.user_mss);
	if (!mss)
		mss = af_ops->mss_clamp;
	return mss;
}

void tcp_done_with_error(struct sock *sk, int err)
{
	WRITE_ONCE(sk->sk_err, err);
	// The error must be visible before the wake-up.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	sk_error_report(sk);
	tcp_purge_send_queues(sk);
	tcp_done(sk);
}
