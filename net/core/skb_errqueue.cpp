// The socket error queue: notifications owned by their socket, the pending
// error raised from queued ICMP errors, and transmit timestamps.
#include <net/sock.h>
#include <net/dst.h>
#include <net/scm.h>
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/timekeeping.h>
#include <zelvo/bottom_half.h>
#include <zelvo/unaligned.h>
#include <zelvo/bug.h>
#include <uapi/socket_numbers.h>
#include <net/datagram.h>
#include <net/tcp_sockopt.h>

static void skb_errqueue_rfree(struct sk_buff *skb)
{
	atomic_sub((int)skb->truesize, &skb->sk->sk_backlog.rmem_alloc);
}

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_backlog.rmem_alloc) + (int)skb->truesize >= READ_ONCE(sk->sk_rcvbuf))
		return -ENOMEM;
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = skb_errqueue_rfree;
	atomic_add((int)skb->truesize, &sk->sk_backlog.rmem_alloc);
	// No received packet is outgoing: it marks the queue's buffers.
	skb->pkt_type = PKT_TYPE_OUTGOING;
	skb_dst_force(skb);
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SK_FLAG_DEAD))
		sk->sk_error_report(sk);
	return 0;
}

static bool is_icmp_err_skb(const struct sk_buff *skb)
{
	if (!skb)
		return false;
	u8 origin = ((const struct sock_err_record *)skb->cb)->ee.ee_origin;
	return origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6;
}

struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
	struct sk_buff_head *q = &sk->sk_error_queue;
	struct sk_buff *skb, *skb_next = nullptr;
	bool icmp_next = false;
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	skb = __skb_dequeue(q);
	if (skb && (skb_next = skb_peek(q))) {
		icmp_next = is_icmp_err_skb(skb_next);
		if (icmp_next)
			sk->sk_err = (int)SKB_EXT_ERR(skb_next)->ee.ee_errno;
	}
	spin_unlock_irqrestore(&q->lock, flags);
	if (is_icmp_err_skb(skb) && !icmp_next)
		sk->sk_err = 0;
	if (skb_next)
		sk->sk_error_report(sk);
	return skb;
}

void skb_errqueue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb, *next, *kill = nullptr, **tail = &kill;
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	for (skb = list->next; skb != (struct sk_buff *)list; skb = next) {
		next = skb->next;
		u8 origin = SKB_EXT_ERR(skb)->ee.ee_origin;
		if (origin == SO_EE_ORIGIN_ZEROCOPY || origin == SO_EE_ORIGIN_TIMESTAMPING)
			continue;
		__skb_unlink(skb, list);
		*tail = skb;
		tail = &skb->next;
	}
	spin_unlock_irqrestore(&list->lock, flags);
	// Freed outside the lock, in queue order.
	for (skb = kill; skb; skb = next) {
		next = skb->next;
		skb->next = nullptr;
		kfree_skb_reason(skb, DROP_REASON_QUEUE_PURGE);
	}
}

/* Stamps that carry packet data need the setting or a privileged opener. */
static bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
	if (!tsonly && !READ_ONCE(sysctl_tstamp_allow_data)) {
		bool ret;

		local_bh_disable();
		struct socket *sock = sk->sk_socket;
		ret = sock && sock->file && file_ns_capable(sock->file, &init_user_ns, CAP_NET_RAW);
		local_bh_enable();
		return ret;
	}
	return true;
}

static bool skb_tstamp_sk_is_tcp(const struct sock *sk)
{
	return (sk->skc_family == AF_INET || sk->skc_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
	       sk->sk_protocol == 6 /* TCP */;
}

static void skb_tstamp_complete(struct sk_buff *skb, struct sock *sk, int tstype, bool opt_stats)
{
	struct sock_err_record *serr = SKB_EXT_ERR(skb);

	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = (u32)tstype;
	serr->opt_stats = opt_stats;
	serr->header[0] = skb->dev ? (u32)skb->dev->ifindex : 0;
	if (READ_ONCE(sk->sk_tsflags) & SK_TS_OPT_ID) {
		serr->ee.ee_data = skb_shinfo(skb)->tskey;
		// A stream's key counts bytes: report the offset within the stream.
		if (sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6 /* TCP */)
			serr->ee.ee_data -= (u32)atomic_read(&sk->sk_tskey);
	}
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

void __skb_tstamp_tx(struct sk_buff *orig_skb, const struct sk_buff *ack_skb, const s64 *hwtstamp, struct sock *sk,
		     int tstype)
{
	if (!sk)
		return;
	u32 tsflags = READ_ONCE(sk->sk_tsflags);
	if (!hwtstamp && !(tsflags & SK_TS_OPT_TX_SWHW) && (skb_shinfo(orig_skb)->tx_flags & SKB_TSTAMP_HW_IN_PROGRESS))
		return;
	bool tsonly = tsflags & SK_TS_OPT_TSONLY;
	if (!skb_may_tx_timestamp(sk, tsonly))
		return;

	struct sk_buff *skb;
	bool opt_stats = false;
	if (tsonly) {
		// A TCP socket that asked for statistics gets them in place of the packet.
		if ((tsflags & SK_TS_OPT_STATS) && skb_tstamp_sk_is_tcp(sk)) {
			skb = tcp_get_timestamping_opt_stats(sk, orig_skb, ack_skb);
			opt_stats = true;
		} else {
			skb = alloc_skb(0, GFP_ATOMIC);
		}
	} else {
		skb = skb_clone(orig_skb, GFP_ATOMIC);
		if (skb && skb_unshare_user_frags(skb, GFP_ATOMIC)) {
			kfree_skb(skb);
			return;
		}
	}
	if (!skb)
		return;
	if (tsonly) {
		skb_shinfo(skb)->tx_flags |= skb_shinfo(orig_skb)->tx_flags & 0x4B;
		skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
	}
	if (hwtstamp) {
		skb_shinfo(skb)->hwtstamps = *hwtstamp;
	} else {
		skb->tstamp = (s64)ktime_get_real();
		skb->mono_delivery_time = 0;
	}
	skb_tstamp_complete(skb, sk, tstype, opt_stats);
}

void skb_tstamp_tx(struct sk_buff *orig_skb, const s64 *hwtstamp)
{
	__skb_tstamp_tx(orig_skb, nullptr, hwtstamp, orig_skb->sk, SCM_TSTAMP_SND);
}

void skb_complete_tx_timestamp(struct sk_buff *skb, s64 hwtstamp)
{
	struct sock *sk = skb->sk;

	if (!skb_may_tx_timestamp(sk, false) || !refcount_inc_not_zero(&sk->skc_refcnt)) {
		kfree_skb(skb);
		return;
	}
	skb_shinfo(skb)->hwtstamps = hwtstamp;
	skb_tstamp_complete(skb, sk, SCM_TSTAMP_SND, false);
	sock_put(sk);
}

void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
	struct sock *sk = skb->sk;
	int err = 1;

	skb->wifi_acked_valid = 1;
	skb->wifi_acked = acked;
	struct sock_err_record *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TXSTATUS;
	if (refcount_inc_not_zero(&sk->skc_refcnt)) {
		err = sock_queue_err_skb(sk, skb);
		sock_put(sk);
	}
	if (err)
		kfree_skb(skb);
}

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	int copied, err;

	if (!skb)
		return -EAGAIN;
	copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	__sock_recv_timestamp(msg, sk, skb);
	if (sock_flag(sk, SK_FLAG_WIFI_STATUS) && skb->wifi_acked_valid)
		__sock_recv_wifi_status(msg, sk, skb);

	const struct sock_extended_err *ee = &SKB_EXT_ERR(skb)->ee;
	u8 rec[16];
	put_unaligned_be32(ee->ee_errno, rec);
	rec[4] = ee->ee_origin;
	rec[5] = ee->ee_type;
	rec[6] = ee->ee_code;
	rec[7] = ee->ee_pad;
	put_unaligned_be32(ee->ee_info, rec + 8);
	put_unaligned_be32(ee->ee_data, rec + 12);
	put_cmsg(msg, level, type, sizeof(rec), rec);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}
