// Control data of sends and receives: socket-level send control messages,
// receive timestamps and the other receive control messages, the stamp ioctls.
#include <net/sock.h>
#include <net/scm.h>
#include <net/netstamp.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/capability.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <zelvo/unaligned.h>
#include <zelvo/math64.h>
#include <zelvo/rcupdate.h>
#include <uapi/socket_numbers.h>

// Turns control messages into per-send parameters, and packet metadata into control messages for
// the reader. On a send, sock_cmsg_send walks the buffer and hands SOL_SOCKET entries to
// __sock_cmsg_send, which fills sock_tx_params; __sock_tx_timestamp maps stamp flags to packet
// flags. On a receive, sock_recv_cmsgs_gate chooses between the full path through
// __sock_recv_cmsgs and a plain update of the stamp kept in the sock. sock_gettstamp later reads
// that stored stamp. Numbers packed or parsed here are big-endian whatever the host order.
#define CMSG_HDR_LEN ((unsigned int)sizeof(struct cmsghdr))

// The caller must have checked that len covers the header and fits the buffer. Cases that read
// data demand their exact length first and write params last, so a refused message leaves params
// unchanged.
int __sock_cmsg_send(struct sock *sk, const u8 *cmsg, struct sock_tx_params *params)
{
	u32 len = get_unaligned_be32(cmsg);
	int type = (int)get_unaligned_be32(cmsg + 8);
	const u8 *data = cmsg + CMSG_HDR_LEN;

	switch (type) {
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_RAW) &&
		    !ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;
		params->mark = get_unaligned_be32(data);
		return 0;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW: {
		if (len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;
		u32 tsflags = get_unaligned_be32(data);
		if (tsflags & ~(u32)SK_TS_TX_RECORD_MASK)
			return -EINVAL;
		// Replaces the record bits alone: if the mask were 0x3, old flags 0x11 and a new value 0x2
		// would give 0x12.
		params->tsflags = (params->tsflags & ~(u32)SK_TS_TX_RECORD_MASK) | tsflags;
		return 0;
	}
	case SCM_TXTIME:
		if (!sock_flag(sk, SK_FLAG_TXTIME) || len != CMSG_LEN(sizeof(u64)))
			return -EINVAL;
		params->transmit_time = get_unaligned_be64(data);
		return 0;
	case SCM_RIGHTS:
	case SCM_CREDENTIALS:
		// The family's own parser takes these.
		return 0;
	default:
		return -EINVAL;
	}
}

// Entries of other levels are skipped without an error. A failing entry ends the walk, with
// earlier entries already applied to params. An empty buffer or a tail shorter than a header is no
// error.
int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sock_tx_params *params)
{
	const u8 *p = (const u8 *)msg->msg_control;
	unsigned int left = msg->msg_controllen;

	while (left >= CMSG_HDR_LEN) {
		u32 len = get_unaligned_be32(p);

		// A len of zero would never advance the walk, and one above left would lead past the
		// buffer.
		if (len < CMSG_HDR_LEN || len > left)
			return -EINVAL;
		if ((int)get_unaligned_be32(p + 4) == SOL_SOCKET) {
			int err = __sock_cmsg_send(sk, p, params);
			if (err)
				return err;
		}
		// The last entry may come without its padding, so the aligned step can exceed left;
		// stopping then keeps the unsigned left from wrapping. With 8-byte alignment, len 20 and
		// left 20 give step 24, and the walk ends.
		u32 step = CMSG_ALIGN(len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

/* One of the four receive stamp messages, by the sock's flags. */
static void put_rx_stamp(struct msghdr *msg, struct sock *sk, s64 ns)
{
	bool nano = sock_flag(sk, SK_FLAG_RCVTSTAMPNS);
	bool is_new = sock_flag(sk, SK_FLAG_TSTAMP_NEW);
	s32 rem;
	s64 sec = scm_stamp_split(ns, &rem);
	// A remainder of 1234567 ns goes out unchanged in the nanosecond form and as 1234 in the
	// microsecond form.
	s32 frac = nano ? rem : rem / 1000;
	u8 buf[16];

	if (is_new) {
		put_unaligned_be64((u64)sec, buf);
		put_unaligned_be64((u64)(s64)frac, buf + 8);
		put_cmsg(msg, SOL_SOCKET, nano ? SO_TIMESTAMPNS_NEW : SO_TIMESTAMP_NEW, 16, buf);
	} else {
		// The old layout has 32 bits for the seconds, so the upper half of sec is cut off.
		put_unaligned_be32((u32)sec, buf);
		put_unaligned_be32((u32)frac, buf + 4);
		put_cmsg(msg, SOL_SOCKET, nano ? SO_TIMESTAMPNS_OLD : SO_TIMESTAMP_OLD, 8, buf);
	}
}

/* A software transmit report on the error queue: its stamp is not a hardware one. */
static bool skb_is_swtx_report(const struct sk_buff *skb)
{
	return skb->tstamp && skb->pkt_type == PKT_TYPE_OUTGOING;
}

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	bool need_software = sock_flag(sk, SK_FLAG_RCVTSTAMP);
	u32 tsflags = READ_ONCE(sk->sk_tsflags);
	struct scm_timestamping_internal tss = {};
	bool filled = false;
	int if_index = 0;

	if (need_software && !skb->tstamp) {
		// Queued before stamps were asked for: it reports when it was read.
		skb->tstamp = (s64)ktime_get_real();
	}
	if (need_software)
		put_rx_stamp(msg, sk, skb->tstamp);

	// Slot 0 takes the software stamp and slot 2 the hardware one; slot 1 stays zero.
	if ((tsflags & SK_TS_SOFTWARE) && skb->tstamp) {
		tss.ts[0] = skb->tstamp;
		filled = true;
	}
	if ((tsflags & SK_TS_RAW_HARDWARE) && !skb_is_swtx_report(skb)) {
		s64 hw = 0;

		if (skb_shinfo(skb)->tx_flags & SKB_TSTAMP_BY_DEVICE) {
			rcu_read_lock();
			struct net_device *dev = dev_get_by_napi_id(skb->napi_id);
			if (dev)
				if_index = dev->ifindex;
			rcu_read_unlock();
			// No device answers for the stamp it took.
		} else {
			hw = skb_shinfo(skb)->hwtstamps;
		}
		// A stamp from an unbound clock means nothing to a sock bound to one.
		if (tsflags & SK_TS_BIND_PHC)
			hw = 0;
		if (hw) {
			if ((tsflags & SK_TS_OPT_PKTINFO) && skb->pkt_type != PKT_TYPE_OUTGOING &&
			    skb_has_mac_header(skb)) {
				u8 info[16] = {};

				if (!if_index) {
					// The device is only sure to stay valid inside the RCU section, so just its
					// index is carried out.
					rcu_read_lock();
					struct net_device *dev = dev_get_by_napi_id(skb->napi_id);
					if (dev)
						if_index = dev->ifindex;
					rcu_read_unlock();
				}
				put_unaligned_be32((u32)if_index, info);
				// Length counted from the MAC header: skb->len 1000 with data 54 bytes past that
				// header gives 1054. The last 8 bytes of info stay zero.
				put_unaligned_be32(skb->len + (u32)(skb->data - skb_mac_header(skb)), info + 4);
				put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(info), info);
			}
			tss.ts[2] = hw;
			filled = true;
		}
	}
	// Skipped when no slot was filled, so the reader gets no message made of zeros.
	if (filled) {
		if (sock_flag(sk, SK_FLAG_TSTAMP_NEW))
			put_cmsg_scm_timestamping64(msg, &tss);
		else
			put_cmsg_scm_timestamping(msg, &tss);
		// pkt_type is tested before SKB_EXT_ERR, whose error block has meaning only on error-queue
		// packets. The data must be linear because len bytes are taken from one pointer.
		if (skb->pkt_type == PKT_TYPE_OUTGOING && skb->len && SKB_EXT_ERR(skb)->opt_stats && !skb_is_nonlinear(skb))
			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, (int)skb->len, skb->data);
	}
}

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	u8 ack[4];

	put_unaligned_be32(skb->wifi_acked ? 1 : 0, ack);
	put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), ack);
}

void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	u32 tsflags = READ_ONCE(sk->sk_tsflags);
	u8 word[4];

	// The stamp goes either to the reader as messages or into the sock for sock_gettstamp, not
	// both.
	if (sock_flag(sk, SK_FLAG_RCVTSTAMP) || (tsflags & SK_TS_RX_SOFTWARE) ||
	    (skb->tstamp && (tsflags & SK_TS_SOFTWARE)) ||
	    (skb_shinfo(skb)->hwtstamps && (tsflags & SK_TS_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sock_write_timestamp(sk, skb->tstamp);
	if (sock_flag(sk, SK_FLAG_WIFI_STATUS) && skb->wifi_acked_valid)
		__sock_recv_wifi_status(msg, sk, skb);
	if (sock_flag(sk, SK_FLAG_RXQ_OVFL) && *sock_skb_dropcount(skb)) {
		put_unaligned_be32(*sock_skb_dropcount(skb), word);
		put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(word), word);
	}
	if (sock_flag(sk, SK_FLAG_RCVMARK)) {
		put_unaligned_be32(skb->mark, word);
		put_cmsg(msg, SOL_SOCKET, SO_MARK, sizeof(word), word);
	}
}

void sock_recv_cmsgs_gate(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	u32 tsflags = READ_ONCE(sk->sk_tsflags);

	if (sock_flag(sk, SK_FLAG_RCVTSTAMP) || sock_flag(sk, SK_FLAG_RXQ_OVFL) || sock_flag(sk, SK_FLAG_RCVMARK) ||
	    (tsflags & (SK_TS_SOFTWARE | SK_TS_RAW_HARDWARE))) {
		__sock_recv_cmsgs(msg, sk, skb);
		return;
	}
	// Once SK_FLAG_TIMESTAMP is on, as sock_gettstamp makes it, each packet taking this path
	// stores its stamp. Before that, the first one turns SK_STAMP_NEVER into 0 and later ones
	// write nothing.
	if (sock_flag(sk, SK_FLAG_TIMESTAMP))
		sock_write_timestamp(sk, skb->tstamp);
	else if (sock_read_timestamp(sk) == SK_STAMP_NEVER)
		// The ioctls then answer with the time they are asked.
		sock_write_timestamp(sk, 0);
}

int sock_gettstamp(struct socket *sock, void __user *userstamp, bool timeval, bool time32)
{
	struct sock *sk = sock->sk;
	u8 buf[16];
	s32 rem;

	// Enabled before the stamp is read, so even a call that ends in -ENOENT makes later packets
	// leave their stamps.
	sock_enable_timestamp_flag(sk, SK_FLAG_TIMESTAMP);
	s64 stamp = sock_read_timestamp(sk);
	s64 sec = scm_stamp_split(stamp, &rem);
	if (sec == -1)
		return -ENOENT;
	// Zero seconds means no usable stamp was stored. The current time is saved as well as
	// returned, so a repeated call gives the same answer until something rewrites it.
	if (sec == 0) {
		stamp = (s64)ktime_get_real();
		sock_write_timestamp(sk, stamp);
		sec = scm_stamp_split(stamp, &rem);
	}
	s32 frac = timeval ? rem / 1000 : rem;
	unsigned int size;
	if (time32) {
		put_unaligned_be32((u32)sec, buf);
		put_unaligned_be32((u32)frac, buf + 4);
		size = 8;
	} else {
		put_unaligned_be64((u64)sec, buf);
		put_unaligned_be64((u64)(s64)frac, buf + 8);
		size = 16;
	}
	return copy_to_user(userstamp, buf, size) ? -EFAULT : 0;
}

// Bits already in *tx_flags survive. SK_TS_BIND_PHC has an effect only together with
// SK_TS_TX_HARDWARE.
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags)
{
	u8 flags = *tx_flags;

	if (tsflags & SK_TS_TX_HARDWARE) {
		flags |= SKB_TSTAMP_HW;
		if (tsflags & SK_TS_BIND_PHC)
			flags |= SKB_TSTAMP_HW_CYCLES;
	}
	if (tsflags & SK_TS_TX_SOFTWARE)
		flags |= SKB_TSTAMP_SW;
	if (tsflags & SK_TS_TX_SCHED)
		flags |= SKB_TSTAMP_SCHED;
	*tx_flags = flags;
}

