// IP-level socket options, the IP control messages of a send, the
// router-alert chain and the socket error queue of ICMP and local errors.
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/scm.h>
#include <net/datagram.h>
#include <net/l3mdev.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/in_device.h>
#include <net/nf_sockopt.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/igmp.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/uaccess.h>
#include <zelvo/unaligned.h>
#include <zelvo/rcupdate.h>
#include <uapi/in.h>
#include <uapi/errqueue.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>

#define SOL_IPV6 41
#define IPV6_PKTINFO 50
// Lengths in control messages count this header. ip_cmsg_send reads it as three big-endian words,
// with the length at byte 0, the level at 4 and the type at 8, and the data starts right behind
// them.
#define CMSG_HDR_LEN ((unsigned int)sizeof(struct cmsghdr))
#define IP_OPTIONS_MAX 40
#define IP_ECN_BITS 0x03
// The loopback device's fixed interface index.
static constexpr int IP_LOOPBACK_IFINDEX = 1;

static int put_user_int(int v, int __user *p) { return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0; }
static int get_user_int(int *v, const int __user *p) { return copy_from_user(v, p, sizeof(*v)) ? -EFAULT : 0; }

/* ---- Send control messages ---- */

// IPv6 packet info: a 16-byte address, then the interface index.
static int ip_cmsg_ipv6_pktinfo(const u8 *data, u32 dlen, struct ipcm_params *ipc)
{
	// Only an IPv4-mapped address (::ffff:a.b.c.d) can serve an IPv4 send. Its last four bytes, at
	// offset 12, are the address that is kept.
	static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

	if (dlen < 20)
		return -EINVAL;
	if (memcmp(data, mapped, sizeof(mapped)))
		return -EINVAL;
	// Index zero names no interface, so an oif that ipc already holds is left alone.
	int ifindex = (int)get_unaligned_be32(data + 16);
	if (ifindex)
		ipc->oif = ifindex;
	memcpy(&ipc->addr, data + 12, 4);
	return 0;
}

// Walks the control buffer message by message and collects the settings in ipc. A field is written
// only when its message turns up, so the caller must have initialised ipc. An error returns at
// once and leaves in ipc whatever earlier messages had set.
int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_params *ipc, bool allow_ipv6)
{
	const u8 *p = (const u8 *)msg->msg_control;
	unsigned int left = msg->msg_controllen;
	struct net_namespace *net = sock_net(sk);

	while (left >= CMSG_HDR_LEN) {
		u32 len = get_unaligned_be32(p);
		int level = (int)get_unaligned_be32(p + 4);
		int type = (int)get_unaligned_be32(p + 8);
		const u8 *data = p + CMSG_HDR_LEN;

		// The length must cover its own header and stay inside what remains, which also keeps dlen
		// from wrapping below zero. With 24 bytes left, lengths of 8 and 28 are refused, while 16
		// is taken and gives 4 bytes of data.
		if (len < CMSG_HDR_LEN || len > left)
			return -EINVAL;
		u32 dlen = len - CMSG_HDR_LEN;
		int err = 0;

		if (allow_ipv6 && level == SOL_IPV6 && type == IPV6_PKTINFO) {
			err = ip_cmsg_ipv6_pktinfo(data, dlen, ipc);
		} else if (level == SOL_SOCKET) {
			// The socket-level parser is given the message from its header on, hence p and not
			// data.
			err = __sock_cmsg_send(sk, p, &ipc->sockc);
		} else if (level == SOL_IP) {
			switch (type) {
			case IP_RETOPTS:
				// An IPv4 header has room for 40 bytes of options. Longer data is clipped here,
				// whereas IP_OPTIONS on the socket refuses it.
				err = ip_options_get(net, &ipc->opt, ukptr_kernel((void *)data),
						     dlen < IP_OPTIONS_MAX ? (int)dlen : IP_OPTIONS_MAX);
				break;
			case IP_PKTINFO:
				if (dlen != sizeof(struct in_pktinfo))
					return -EINVAL;
				if (int ifindex = (int)get_unaligned_be32(data))
					ipc->oif = ifindex;
				// The record holds the index, the local address and the destination, four bytes
				// each. The destination is not used on a send.
				memcpy(&ipc->addr, data + 4, 4);
				break;
			case IP_TTL: {
				if (dlen != 4)
					return -EINVAL;
				int v = (int)get_unaligned_be32(data);
				if (v < 1 || v > 255)
					return -EINVAL;
				ipc->ttl = (u8)v;
				break;
			}
			case IP_TOS: {
				int v;
				// Both widths are accepted. ip_cmsg_recv_offset hands the TOS out as a single
				// byte, so a received message can be sent back as it is.
				if (dlen == 4)
					v = (int)get_unaligned_be32(data);
				else if (dlen == 1)
					v = data[0];
				else
					return -EINVAL;
				if (v < 0 || v > 255)
					return -EINVAL;
				ipc->tos = (s16)v;
				ipc->priority = rt_tos2priority((u8)v);
				break;
			}
			case IP_PROTOCOL: {
				if (dlen != 4)
					return -EINVAL;
				int v = (int)get_unaligned_be32(data);
				if (v < 1 || v > 255)
					return -EINVAL;
				ipc->protocol = (u8)v;
				break;
			}
			// An unknown type at the IP level is an error, while a message of a level not handled
			// above is passed over.
			default:
				return -EINVAL;
			}
		}
		if (err)
			return err;
		// Messages start at aligned offsets, so the step is the length rounded up; 13 becomes 16.
		// The last message may come without its padding. If only 13 bytes were left, step exceeds
		// left, and leaving the loop here keeps the subtraction below from wrapping.
		u32 step = CMSG_ALIGN(len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

/* ---- Router-alert chain ---- */

int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	struct net_namespace *net = sock_net(sk);
	// rap is the address of the link that leads to the current entry: the chain head at first,
	// then the next field of the entry before. Unlinking and appending both write through it, so
	// the head needs no special case.
	struct ip_ra_chain *ra, *new_ra = nullptr, **rap;

	if (sk->sk_type != SOCK_RAW || sk->sk_protocol == IPPROTO_RAW)
		return -EINVAL;
	if (on) {
		// Allocated before the mutex is taken because GFP_KERNEL may sleep for memory. The price
		// is that the duplicate case below has to free it again.
		new_ra = (struct ip_ra_chain *)kzalloc(sizeof(*new_ra), GFP_KERNEL);
		if (!new_ra)
			return -ENOMEM;
	}
	// The mutex keeps writers apart. Readers do not take it and rely on RCU, which governs how
	// entries are published and freed below.
	mutex_lock(&net->ipv4.ra_mutex);
	for (rap = &net->ipv4.ip.ra_chain; (ra = rcu_dereference_protected(*rap, true)) != nullptr; rap = &ra->next) {
		if (ra->sk != sk)
			continue;
		if (on) {
			mutex_unlock(&net->ipv4.ra_mutex);
			kfree(new_ra);
			return -EADDRINUSE;
		}
		// Readers under RCU may still walk past the entry.
		WRITE_ONCE(*rap, ra->next);
		mutex_unlock(&net->ipv4.ra_mutex);
		if (ra->destructor)
			ra->destructor(sk);
		// A reader that found the entry before it was unlinked may still be using it and its
		// socket. Both the memory and the socket reference taken at registration are therefore
		// given up only after the grace period.
		synchronize_rcu();
		kfree(ra);
		sock_put(sk);
		return 0;
	}
	// The whole chain was walked without finding the socket, so a request to switch off has
	// nothing to remove.
	if (!new_ra) {
		mutex_unlock(&net->ipv4.ra_mutex);
		return -ENOBUFS;
	}
	// The entry is filled in and the socket reference taken before the pointer is published, so a
	// reader cannot meet a half-built entry. After the full walk rap is the last link, which puts
	// the new entry at the end.
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	sock_hold(sk);
	rcu_assign_pointer(*rap, new_ra);
	mutex_unlock(&net->ipv4.ra_mutex);
	return 0;
}

/* ---- Receive control messages ---- */

void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb, bool drop_dst)
{
	struct in_pktinfo *pktinfo = ip_skb_pktinfo(skb);
	const struct ipv4_route *rt = (const struct ipv4_route *)skb_dst(skb);

	if (inet_test_bit(INET_FLAGS_PKTINFO, sk) && rt) {
		// Computed first: it reads the IP block that the packet info then covers.
		__be32 spec_dst = fib_compute_spec_dst(skb);
		// Looped-back packets name the interface they were routed in on.
		pktinfo->ipi_ifindex = ip_cb(skb)->iif;
		if (pktinfo->ipi_ifindex == IP_LOOPBACK_IFINDEX)
			pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		else if (skb->dev && netif_is_l3_slave(skb->dev) && rt->rt_iif)
			pktinfo->ipi_ifindex = rt->rt_iif;
		pktinfo->ipi_spec_dst.s_addr = spec_dst;
	} else {
		// The packet info shares its space with the IP block. Without clearing, a later reader
		// would take old bytes of that block for an index and an address.
		pktinfo->ipi_ifindex = 0;
		pktinfo->ipi_spec_dst.s_addr = 0;
	}
	// rt is the route held by the packet, so it may be dropped only after its last use above.
	if (drop_dst)
		skb_dst_drop(skb);
}

// The header's source and destination ports, or false when they are not in the linear part.
static bool ip_cmsg_ports(const struct sk_buff *skb, __be16 ports[2])
{
	// The offset counts from skb->data and turns negative once the transport header has been
	// pulled. Such a header is still in the buffer and is accepted, which is why the length is
	// compared as a signed int and the lower end is checked against skb->head.
	int off = skb_transport_offset(skb);
	if (skb_transport_header(skb) < skb->head || off + 4 > (int)skb_headlen(skb))
		return false;
	memcpy(ports, skb_transport_header(skb), 4);
	return true;
}

// Control-message data is in the target's byte order, as the user reads it.
static void ip_put_cmsg_int(struct msghdr *msg, int type, u32 val)
{
	u8 buf[4];
	put_unaligned_be32(val, buf);
	put_cmsg(msg, SOL_IP, type, sizeof(buf), buf);
}

// Works through a snapshot of the enabled receive options, clearing each bit once it is dealt with
// and returning as soon as none is left. Because the flags are read once, a setsockopt running
// alongside cannot change the set halfway. tlen and offset, the transport header's length and the
// bytes skipped behind it, matter only to the checksum.
void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset)
{
	unsigned long flags = READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL;
	const struct ipv4_header *iph = ipv4_hdr(skb);

	if (flags & (1ul << INET_FLAGS_PKTINFO)) {
		// The index and local address are those stored by ipv4_pktinfo_prepare, which must have
		// run on this packet. The destination comes from the IP header itself.
		const struct in_pktinfo *info = ip_skb_pktinfo(skb);
		u8 buf[sizeof(struct in_pktinfo)];
		put_unaligned_be32((u32)info->ipi_ifindex, buf);
		memcpy(buf + 4, &info->ipi_spec_dst.s_addr, 4);
		memcpy(buf + 8, &iph->daddr, 4);
		put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(buf), buf);
		flags &= ~(1ul << INET_FLAGS_PKTINFO);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_TTL)) {
		ip_put_cmsg_int(msg, IP_TTL, iph->ttl);
		flags &= ~(1ul << INET_FLAGS_TTL);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_TOS)) {
		u8 tos = iph->tos;
		put_cmsg(msg, SOL_IP, IP_TOS, 1, &tos);
		flags &= ~(1ul << INET_FLAGS_TOS);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_RECVOPTS)) {
		// The options lie directly behind the fixed 20-byte header and are passed as they arrived.
		// A packet without options yields no message.
		unsigned int optlen = ip_cb(skb)->opt.optlen;
		if (optlen)
			put_cmsg(msg, SOL_IP, IP_RECVOPTS, (int)optlen, (const u8 *)iph + sizeof(*iph));
		flags &= ~(1ul << INET_FLAGS_RECVOPTS);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_RETOPTS)) {
		if (ip_cb(skb)->opt.optlen) {
			struct {
				struct ip_options opt;
				u8 data[IP_OPTIONS_MAX];
			} reply;
			// If the reply options cannot be built, the control data is only marked as truncated;
			// the receive goes on with the remaining options.
			if (ip_options_echo(sock_net(sk), &reply.opt, skb, &ip_cb(skb)->opt)) {
				msg->msg_flags |= MSG_CTRUNC;
			} else {
				ip_options_undo(&reply.opt);
				put_cmsg(msg, SOL_IP, IP_RETOPTS, reply.opt.optlen, reply.opt.data);
			}
		}
		flags &= ~(1ul << INET_FLAGS_RETOPTS);
		if (!flags)
			return;
	}
	// No security modules label packets here: nothing to pass.
	flags &= ~(1ul << INET_FLAGS_PASSSEC);
	if (!flags)
		return;
	if (flags & (1ul << INET_FLAGS_ORIGDSTADDR)) {
		__be16 ports[2];
		if (ip_cmsg_ports(skb, ports)) {
			// The socket address is laid out by hand: family at byte 0, destination port (the
			// second of the two) at 2, address at 4, and zeros after that.
			u8 sin[sizeof(struct sockaddr_in)] = {};
			put_unaligned_be16(AF_INET, sin);
			memcpy(sin + 2, &ports[1], 2);
			memcpy(sin + 4, &iph->daddr, 4);
			put_cmsg(msg, SOL_IP, IP_RECVORIGDSTADDR, sizeof(sin), sin);
		}
		flags &= ~(1ul << INET_FLAGS_ORIGDSTADDR);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_CHECKSUM)) {
		// Only CSUM_COMPLETE means that skb->csum holds a sum over the packet's bytes. In other
		// states no message is sent.
		if (skb->ip_summed == CSUM_COMPLETE) {
			__wsum csum = skb->csum;
			// The sum covers what follows the transport header; the bytes the reader skipped come off.
			if (offset) {
				// With the transport header at offset 0, a tlen of 8 and 100 bytes skipped, the
				// sum of bytes 8 to 107 is subtracted.
				int tend = skb_transport_offset(skb) + tlen;
				csum = csum_sub(csum, skb_checksum(skb, tend, offset, 0));
			}
			ip_put_cmsg_int(msg, IP_CHECKSUM, (u32)csum);
		}
		flags &= ~(1ul << INET_FLAGS_CHECKSUM);
		if (!flags)
			return;
	}
	if ((flags & (1ul << INET_FLAGS_RECVFRAGSIZE)) && ip_cb(skb)->frag_max_size) {
		ip_put_cmsg_int(msg, IP_RECVFRAGSIZE, ip_cb(skb)->frag_max_size);
	}
}

/* ---- Error queue ---- */

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	// The error travels on a clone, which shares the packet's bytes but has its own data pointer
	// and control block, so the caller's packet stays usable. If no clone can be had, the error is
	// dropped and the caller is not told.
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return;

	struct sock_err_record *serr = SKB_EXT_ERR(clone);
	const u8 *icmph = skb_transport_header(skb);
	memset(&serr->ee, 0, sizeof(serr->ee));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmph[0];
	serr->ee.ee_code = icmph[1];
	serr->ee.ee_info = info;
	// The inner header follows the 8-byte ICMP header; its destination is the offender's target.
	serr->addr_offset =
		(u16)(icmph + 8 + offsetof(struct ipv4_header, daddr) - skb_network_header(skb));
	serr->port = port;
	// After the pull the queued datagram begins at the payload. Only the data pointer moves: the
	// headers stay in the buffer, and ip_recv_error finds the address through addr_offset. Behind
	// a 20-byte outer header that offset is 20 + 8 + 16 = 44.
	if (skb_pull(clone, (unsigned int)(payload - skb->data)) == nullptr) {
		kfree_skb(clone);
		return;
	}
	// Where an extension structure follows the quote (its offset in 32-bit words at byte 5).
	u8 type = icmph[0];
	// These are destination unreachable, time exceeded and parameter problem, the ICMP types for
	// which RFC 4884 defines a length field.
	if (inet_test_bit(INET_FLAGS_RECVERR_RFC4884, sk) && (type == 3 || type == 11 || type == 12)) {
		struct icmp_ext_report rep = {};

		// The length byte counts 32-bit words, so a value of 32 stands for a quote of 128 bytes.
		ip_icmp_error_rfc4884(clone, &rep, 8, icmph[5] * 4);
		// The word holds the report as its record lays it out in memory on this big-endian machine.
		serr->ee.ee_data = ((u32)rep.len << 16) | ((u32)rep.flags << 8) | rep.reserved;
	}
	skb_reset_transport_header(clone);
	// Read back with the receive control messages of the ICMP packet itself.
	ipv4_pktinfo_prepare(sk, clone, false);
	// Once queued, the clone belongs to the error queue. It is freed here only when queueing
	// fails.
	if (sock_queue_err_skb(sk, clone))
		kfree_skb(clone);
}

void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
	// Errors raised on this host are queued only for sockets that have IP_RECVERR set. There is no
	// ICMP packet to clone, so a blank IPv4 header is built to carry the destination, and
	// ip_recv_error can then read it just as it reads an ICMP error.
	if (!inet_test_bit(INET_FLAGS_RECVERR, sk))
		return;
	struct sk_buff *skb = alloc_skb(sizeof(struct ipv4_header), GFP_ATOMIC);
	if (!skb)
		return;

	skb_put(skb, sizeof(struct ipv4_header));
	skb_reset_network_header(skb);
	struct ipv4_header *iph = ipv4_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = daddr;

	struct sock_err_record *serr = SKB_EXT_ERR(skb);
	memset(&serr->ee, 0, sizeof(serr->ee));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
	serr->port = port;
	// Pulls the whole header, which leaves a datagram of length zero. A reader gets no data bytes
	// but still finds the destination at byte 16 of the network header.
	skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

// The record and the offender's address as one control message, in the target's byte order.
static void ip_put_errqueue_cmsg(struct msghdr *msg, const struct sock_extended_err *ee, __be32 offender,
				 bool has_offender)
{
	// The message is always 32 bytes: the 16-byte record, then a socket address with its family at
	// 16, port at 18 and address at 20. The port stays zero, and so does the rest of the address
	// when there is no offender.
	u8 buf[sizeof(struct sock_extended_err) + sizeof(struct sockaddr_in)] = {};

	put_unaligned_be32(ee->ee_errno, buf);
	buf[4] = ee->ee_origin;
	buf[5] = ee->ee_type;
	buf[6] = ee->ee_code;
	buf[7] = ee->ee_pad;
	put_unaligned_be32(ee->ee_info, buf + 8);
	put_unaligned_be32(ee->ee_data, buf + 12);
	if (has_offender) {
		put_unaligned_be16(AF_INET, buf + 16);
		memcpy(buf + 20, &offender, 4);
	}
	put_cmsg(msg, SOL_IP, IP_RECVERR, (int)sizeof(buf), buf);
}

// Takes one error off the queue. The data is what the error was queued with, the name says where
// the failed packet was going, and the control messages say what went wrong. Returns the bytes
// copied, which is zero for an error from ip_local_error, or -EAGAIN on an empty queue.
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;

	int copied = (int)skb->len;
	// A longer datagram is cut and flagged: 100 bytes read into room for 60 return 60 with
	// MSG_TRUNC set.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_msg(skb, 0, msg, copied);
	// The error has already left the queue, so a failed copy loses it.
	if (err) {
		kfree_skb(skb);
		return err;
	}
	__sock_recv_timestamp(msg, sk, skb);

	struct sock_err_record *serr = SKB_EXT_ERR(skb);
	const u8 *nh = skb_network_header(skb);
	// For an origin other than local or ICMP, the name is filled in only if a port was recorded.
	// Otherwise msg_name and addr_len are left untouched.
	if (msg->msg_name && (serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
			      serr->port)) {
		struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
		sin->sin_family = AF_INET;
		memcpy(&sin->sin_addr.s_addr, nh + serr->addr_offset, 4);
		sin->sin_port = serr->port;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		if (addr_len)
			*addr_len = (int)sizeof(*sin);
	}
	bool icmp = serr->ee.ee_origin == SO_EE_ORIGIN_ICMP;
	// The offender is whoever sent the ICMP message, so it is the source of the outer header. A
	// local error has none.
	__be32 offender = icmp ? ((const struct ipv4_header *)nh)->saddr : 0;
	// The ICMP message's own header fields, as a datagram's would be.
	if (icmp && (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL))
		ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
	ip_put_errqueue_cmsg(msg, &serr->ee, offender, icmp);
	msg->msg_flags |= MSG_ERRQUEUE;
	kfree_skb(skb);
	return copied;
}

// The error queue through the reader of the socket's own family.
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	if (sk->skc_family == AF_INET)
		return ip_recv_error(sk, msg, len, addr_len);
	if (sk->skc_family == AF_INET6)
		return ipv6_recv_error_queue(sk, msg, len, addr_len);
	return -EINVAL;
}

/* ---- Socket options ---- */

// Options whose value follows the integer rule.
static bool ip_opt_is_int(int optname)
{
	// ip_setsockopt reads the value of a listed option before calling any handler. An option that
	// is missing here reaches its handler with val at 0, so a new integer option must be added.
	switch (optname) {
	case 1 ... 3:
	case 5 ... 8:
	case 10 ... 13:
	case 15:
	case 18 ... 26:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
	case IP_MULTICAST_ALL:
	case IP_UNICAST_IF:
	case IP_LOCAL_PORT_RANGE:
		return true;
	default:
		return false;
	}
}

static bool ip_opt_is_mroute(int optname) { return optname >= IP_MROUTE_OPT_FIRST && optname <= IP_MROUTE_OPT_LAST; }

// Ties options to their flag bits. ip_getsockopt answers a listed option with 0 or 1 before it
// reaches its own switch, and ip_setsockopt_unlocked looks up the bit to store here. An option
// that breaks out of that switch must have an entry, or the lookup yields -1 as the bit number.
static const struct {
	int optname;
	int bit;
} ip_flag_opts[] = {
	{IP_PKTINFO, INET_FLAGS_PKTINFO},     {IP_RECVTTL, INET_FLAGS_TTL},	    {IP_RECVTOS, INET_FLAGS_TOS},
	{IP_RECVOPTS, INET_FLAGS_RECVOPTS},   {IP_RETOPTS, INET_FLAGS_RETOPTS},	    {IP_PASSSEC, INET_FLAGS_PASSSEC},
	{IP_RECVORIGDSTADDR, INET_FLAGS_ORIGDSTADDR}, {IP_RECVFRAGSIZE, INET_FLAGS_RECVFRAGSIZE},
	{IP_RECVERR, INET_FLAGS_RECVERR},     {IP_RECVERR_RFC4884, INET_FLAGS_RECVERR_RFC4884},
	{IP_FREEBIND, INET_FLAGS_FREEBIND},   {IP_HDRINCL, INET_FLAGS_HDRINCL},	    {IP_MULTICAST_LOOP, INET_FLAGS_MC_LOOP},
	{IP_MULTICAST_ALL, INET_FLAGS_MC_ALL}, {IP_TRANSPARENT, INET_FLAGS_TRANSPARENT},
	{IP_NODEFRAG, INET_FLAGS_NODEFRAG},   {IP_BIND_ADDRESS_NO_PORT, INET_FLAGS_BIND_ADDRESS_NO_PORT},
	{IP_CHECKSUM, INET_FLAGS_CHECKSUM},
};

static int ip_flag_bit(int optname)
{
	for (auto &f : ip_flag_opts)
		if (f.optname == optname)
			return f.bit;
	return -1;
}

// Options that never take the socket lock; -ENOPROTOOPT: not one of them.
static int ip_setsockopt_unlocked(struct sock *sk, int optname, int val, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);

	// Cases that only check their arguments break out to the shared flag store at the end. Those
	// that keep a value or have a side effect finish the job and return themselves.
	switch (optname) {
	case IP_ROUTER_ALERT:
		return ip_ra_control(sk, val ? 1 : 0, nullptr);
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PASSSEC:
	case IP_RECVORIGDSTADDR:
	case IP_BIND_ADDRESS_NO_PORT:
		break;
	case IP_RECVFRAGSIZE:
		if (sk->sk_type != SOCK_RAW && sk->sk_type != SOCK_DGRAM)
			return -EINVAL;
		break;
	case IP_RECVERR:
		// The flag is changed before the queue is emptied, because ip_local_error tests it before
		// queueing. Switching the option off thus also discards errors that nobody has read.
		inet_assign_bit(INET_FLAGS_RECVERR, sk, val);
		if (!val)
			skb_errqueue_purge(&sk->sk_error_queue);
		return 0;
	case IP_RECVERR_RFC4884:
		if (val != 0 && val != 1)
			return -EINVAL;
		break;
	case IP_FREEBIND:
	case IP_MULTICAST_LOOP:
		// With no length given, val is 0 without anything having been read. The check keeps a
		// missing value from passing as an explicit zero.
		if (optlen < 1)
			return -EINVAL;
		break;
	case IP_MULTICAST_ALL:
		if (optlen < 1 || (val != 0 && val != 1))
			return -EINVAL;
		break;
	case IP_TRANSPARENT:
		// Only switching the option on needs one of the two capabilities; anyone may switch it
		// off.
		if (val && !sockopt_ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_RAW) &&
		    !sockopt_ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (optlen < 1)
			return -EINVAL;
		break;
	case IP_HDRINCL:
	case IP_NODEFRAG:
		if (sk->sk_type != SOCK_RAW)
			return -ENOPROTOOPT;
		break;
	case IP_TTL:
		// -1 goes back to the default: ip_getsockopt answers a negative uc_ttl with the
		// namespace's default TTL. The signed 16-bit field has room for both -1 and 255. Zero is
		// refused.
		if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
			return -EINVAL;
		WRITE_ONCE(inet->uc_ttl, (s16)val);
		return 0;
	case IP_MINTTL:
		if (optlen < 1 || val < 0 || val > 255)
			return -EINVAL;
		WRITE_ONCE(inet->min_ttl, (u8)val);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
	inet_assign_bit(ip_flag_bit(optname), sk, val);
	return 0;
}

// The device for IP_MULTICAST_IF / IP_UNICAST_IF must agree with a bound socket's device.
static bool ip_dev_fits_binding(const struct sock *sk, const struct net_device *dev)
{
	int bound = sk->skc_bound_dev_if;
	// A bound socket may use the device it is bound to, or a device whose l3 master it is bound
	// to. A socket bound to master 10 may pick port 4 if that port is enslaved to 10. The caller
	// must be inside an RCU read section, as the master lookup requires it.
	return !bound || bound == dev->ifindex || bound == l3mdev_master_ifindex_rcu(dev);
}

static int ip_set_mcast_if(struct sock *sk, struct ukptr optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_namespace *net = sock_net(sk);
	u8 buf[12] = {};
	__be32 addr;
	int ifindex = 0;

	if (sk->sk_type == SOCK_STREAM || optlen < 4)
		return -EINVAL;
	// Lengths between the three forms are rounded down: 11 is read as 8, and anything above 12 as
	// 12.
	unsigned int n = optlen >= 12 ? 12 : optlen >= 8 ? 8 : 4;
	if (copy_from_ukptr(buf, optval, n))
		return -EFAULT;
	// 12 bytes: group, address, index; 8: group, address; 4: address.
	memcpy(&addr, n == 4 ? buf : buf + 4, 4);
	if (n == 12)
		memcpy(&ifindex, buf + 8, 4);
	// With neither index nor address, the earlier choice of interface is cleared.
	if (!ifindex && !addr) {
		inet->mc_index = 0;
		inet->mc_addr = 0;
		return 0;
	}
	rcu_read_lock();
	// A given index wins, and the address is then not used to find the device, though it is still
	// stored as mc_addr.
	struct net_device *dev = ifindex ? dev_get_by_index_rcu(net, ifindex) : __ip_dev_find(net, addr, false);
	if (!dev) {
		rcu_read_unlock();
		return -EADDRNOTAVAIL;
	}
	// No reference is taken on the device, so everything needed from it is read before the RCU
	// section ends.
	bool fits = ip_dev_fits_binding(sk, dev);
	int idx = dev->ifindex;
	rcu_read_unlock();
	if (!fits)
		return -EINVAL;
	inet->mc_index = idx;
	inet->mc_addr = addr;
	return 0;
}

static int ip_set_unicast_if(struct sock *sk, int ifindex, unsigned int optlen)
{
	if (optlen != 4)
		return -EINVAL;
	if (!ifindex) {
		WRITE_ONCE(inet_sk(sk)->uc_index, 0);
		return 0;
	}
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
	if (!dev) {
		rcu_read_unlock();
		return -EADDRNOTAVAIL;
	}
	// For a bound socket, the bound index has to be that of the device's l3 master.
	int bound = sk->skc_bound_dev_if;
	bool fits = !bound || bound == l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	if (!fits)
		return -EINVAL;
	WRITE_ONCE(inet_sk(sk)->uc_index, ifindex);
	return 0;
}

/* ---- Group membership and source filters ---- */

// The protocol-independent records: an interface index and 128-byte socket addresses.
struct ip_group_req {
	u32 gr_interface;
	struct mc_sockaddr_storage gr_group;
};
// The records are copied as they lie in user memory, so their size is part of the interface. The
// checks prove there is no padding: 4 + 128 = 132 here and 4 + 2 * 128 = 260 below.
static_assert(sizeof(struct ip_group_req) == 132);
struct ip_group_source_req {
	u32 gsr_interface;
	struct mc_sockaddr_storage gsr_group;
	struct mc_sockaddr_storage gsr_source;
};
static_assert(sizeof(struct ip_group_source_req) == 260);
#define IP_GROUP_FILTER_SIZE(n) (sizeof(struct group_filter) + sizeof(struct mc_sockaddr_storage) * (n))

static bool ip_mc_addr_of(const struct mc_sockaddr_storage *ss, __be32 *addr)
{
	if (ss->ss_family != AF_INET)
		return false;
	// The family is followed by a two-byte port, so the IPv4 address starts at byte 2 of ss_data.
	memcpy(addr, ss->ss_data + 2, 4);
	return true;
}

static bool ip_opt_is_mc(int optname) { return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER; }

// Joins in include mode for a source option; being a member already is fine.
static int ip_mc_join_for_source(struct sock *sk, __be32 group, __be32 iface, int ifindex)
{
	struct ip_mreqn mreq = {group, iface, ifindex};
	int err = ip_mc_join_group_ssm(sk, &mreq, MCAST_INCLUDE);
	return err == -EADDRINUSE ? 0 : err;
}

static int ip_set_msfilter(struct sock *sk, struct ukptr optval, unsigned int optlen)
{
	if (optlen < sizeof(struct ip_msfilter))
		return -EINVAL;
	// The user's length decides the size of the allocation, so it is capped first.
	if (optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
		return -ENOBUFS;
	struct ip_msfilter *msf = (struct ip_msfilter *)kmalloc(optlen, GFP_KERNEL);
	if (!msf)
		return -ENOMEM;
	int err = -EFAULT;
	if (copy_from_ukptr(msf, optval, optlen))
		goto out;
	err = -ENOBUFS;
	// The fixed bound keeps the size computed below from wrapping in 32 bits. At four bytes a
	// source, 0x3ffffffc sources take 0xfffffff0 bytes, and a 16-byte header brings that to
	// exactly 2^32.
	if (msf->imsf_numsrc >= 0x3ffffffcu ||
	    msf->imsf_numsrc > (u32)READ_ONCE(sock_net(sk)->ipv4.inet.sysctl_igmp_max_msf))
		goto out;
	err = -EINVAL;
	// The source count is the user's claim. The list it describes must lie within the bytes that
	// were copied, or ip_mc_msfilter would read past the allocation.
	if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
		goto out;
	err = ip_mc_msfilter(sk, msf, 0);
out:
	kfree(msf);
	return err;
}

static int ip_set_mcast_msfilter(struct sock *sk, struct ukptr optval, unsigned int optlen)
{
	if (optlen < sizeof(struct group_filter))
		return -EINVAL;
	if (optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
		return -ENOBUFS;
	struct group_filter *gsf = (struct group_filter *)kmalloc(optlen, GFP_KERNEL);
	if (!gsf)
		return -ENOMEM;
	// Starts out null so that the shared exit can free both buffers from any point; kfree ignores
	// a null pointer.
	struct ip_msfilter *msf = nullptr;
	int err = -EFAULT;
	if (copy_from_ukptr(gsf, optval, optlen))
		goto out;
	err = -ENOBUFS;
	// At 128 bytes a source, 0x1ffffff sources take 0xffffff80 bytes, and the header, which holds
	// a 128-byte address itself, carries the size past 32 bits.
	if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > (u32)READ_ONCE(sock_net(sk)->ipv4.inet.sysctl_igmp_max_msf))
		goto out;
	err = -EINVAL;
	if (IP_GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
		goto out;
	err = -ENOMEM;
	msf = (struct ip_msfilter *)kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL);
	if (!msf)
		goto out;
	err = -EADDRNOTAVAIL;
	if (!ip_mc_addr_of(&gsf->gf_group, &msf->imsf_multiaddr))
		goto out;
	// Packs the 128-byte addresses into the 4-byte list that ip_mc_msfilter takes. A single source
	// that is not IPv4 fails the whole request, with the socket's filter not yet touched.
	for (u32 i = 0; i < gsf->gf_numsrc; i++)
		if (!ip_mc_addr_of(&gsf->gf_slist[i], &msf->imsf_slist[i]))
			goto out;
	// This record names an interface by address. The index goes to ip_mc_msfilter as an argument
	// instead, so the address is left at zero.
	msf->imsf_interface = 0;
	msf->imsf_fmode = gsf->gf_fmode;
	msf->imsf_numsrc = gsf->gf_numsrc;
	err = ip_mc_msfilter(sk, msf, (int)gsf->gf_interface);
out:
	kfree(msf);
	kfree(gsf);
	return err;
}

// Options 35 to 48, with the RTNL and the socket lock held.
static int ip_setsockopt_mc(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen)
{
	switch (optname) {
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		if (inet_test_bit(INET_FLAGS_IS_ICSK, sk))
			return -EPROTO;
		if (optlen < 8)
			return -EINVAL;
		struct ip_mreqn mreq = {};
		// The 8-byte form holds group and interface address, the longer one adds an index. With
		// the short form the index stays zero from the initialiser.
		if (copy_from_ukptr(&mreq, optval, optlen >= sizeof(mreq) ? sizeof(mreq) : 8))
			return -EFAULT;
		return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case IP_UNBLOCK_SOURCE:
	case IP_BLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP: {
		struct ip_mreq_source mreqs;
		if (optlen != sizeof(mreqs))
			return -EINVAL;
		if (copy_from_ukptr(&mreqs, optval, sizeof(mreqs)))
			return -EFAULT;
		// Two values describe the four operations. In exclude mode, blocking adds a source and
		// unblocking removes it; in include mode, joining adds one and dropping removes it.
		int omode = MCAST_EXCLUDE, add = optname == IP_BLOCK_SOURCE;
		if (optname == IP_ADD_SOURCE_MEMBERSHIP) {
			// The group is joined first, so the socket is a member by the time ip_mc_source adds
			// the source.
			int err = ip_mc_join_for_source(sk, mreqs.imr_multiaddr, mreqs.imr_interface, 0);
			if (err)
				return err;
			omode = MCAST_INCLUDE;
			add = 1;
		} else if (optname == IP_DROP_SOURCE_MEMBERSHIP) {
			omode = MCAST_INCLUDE;
		}
		return ip_mc_source(add, omode, sk, &mreqs, 0);
	}
	case IP_MSFILTER:
		return ip_set_msfilter(sk, optval, optlen);
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		struct ip_group_req greq;
		struct ip_mreqn mreq = {};
		if (optlen < sizeof(greq))
			return -EINVAL;
		if (copy_from_ukptr(&greq, optval, sizeof(greq)))
			return -EFAULT;
		if (!ip_mc_addr_of(&greq.gr_group, &mreq.imr_multiaddr))
			return -EINVAL;
		mreq.imr_ifindex = (int)greq.gr_interface;
		return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP: {
		struct ip_group_source_req gsreq;
		struct ip_mreq_source mreqs = {};
		if (optlen != sizeof(gsreq))
			return -EINVAL;
		if (copy_from_ukptr(&gsreq, optval, sizeof(gsreq)))
			return -EFAULT;
		if (!ip_mc_addr_of(&gsreq.gsr_group, &mreqs.imr_multiaddr) ||
		    !ip_mc_addr_of(&gsreq.gsr_source, &mreqs.imr_sourceaddr))
			return -EADDRNOTAVAIL;
		int ifindex = (int)gsreq.gsr_interface;
		// The same mapping of mode and add as for the IPv4-only source options above, but with the
		// interface chosen by index.
		int omode = MCAST_EXCLUDE, add = optname == MCAST_BLOCK_SOURCE;
		if (optname == MCAST_JOIN_SOURCE_GROUP) {
			int err = ip_mc_join_for_source(sk, mreqs.imr_multiaddr, 0, ifindex);
			if (err)
				return err;
			omode = MCAST_INCLUDE;
			add = 1;
		} else if (optname == MCAST_LEAVE_SOURCE_GROUP) {
			omode = MCAST_INCLUDE;
		}
		return ip_mc_source(add, omode, sk, &mreqs, ifindex);
	}
	case MCAST_MSFILTER:
		return ip_set_mcast_msfilter(sk, optval, optlen);
	}
	return -ENOPROTOOPT;
}

static int ip_setsockopt_locked(struct sock *sk, int optname, int val, struct ukptr optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);

	switch (optname) {
	case IP_TOS:
		__ip_sock_set_tos(sk, val);
		return 0;
	case IP_OPTIONS: {
		if (optlen > IP_OPTIONS_MAX)
			return -EINVAL;
		struct ip_options_record *opt = nullptr;
		// The new options are parsed in full before the old ones are touched, so a failure leaves
		// the socket as it was.
		int err = ip_options_get(sock_net(sk), &opt, optval, (int)optlen);
		if (err)
			return err;
		// The socket lock held by ip_setsockopt keeps other writers out, so the old pointer can be
		// read directly. Readers under RCU may still hold it, which is why it is freed only after
		// a grace period.
		struct ip_options_record *old = rcu_dereference_protected(inet->inet_opt, true);
		rcu_assign_pointer(inet->inet_opt, opt);
		if (old)
			kfree_rcu(old, rcu);
		return 0;
	}
	case IP_MTU_DISCOVER:
		if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
			return -EINVAL;
		WRITE_ONCE(inet->pmtudisc, (u8)val);
		return 0;
	case IP_IPSEC_POLICY:
	case IP_XFRM_POLICY:
		if (!sockopt_ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return xfrm_user_policy(sk, optname, optval, (int)optlen);
	case IP_CHECKSUM:
		if (val) {
			if (!inet_test_bit(INET_FLAGS_CHECKSUM, sk)) {
				inet->convert_csum++;
				inet_set_bit(INET_FLAGS_CHECKSUM, sk);
			}
		} else if (inet_test_bit(INET_FLAGS_CHECKSUM, sk)) {
			if (inet->convert_csum)
				inet->convert_csum--;
			inet_clear_bit(INET_FLAGS_CHECKSUM, sk);
		}
		return 0;
	case IP_MULTICAST_IF:
		return ip_set_mcast_if(sk, optval, optlen);
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM || optlen < 1)
			return -EINVAL;
		// -1 asks for the default, which is 1 for multicast.
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			return -EINVAL;
		WRITE_ONCE(inet->mc_ttl, (u8)val);
		return 0;
	case IP_UNICAST_IF:
		return ip_set_unicast_if(sk, val, optlen);
	case IP_LOCAL_PORT_RANGE: {
		if (optlen != 4)
			return -EINVAL;
		// One word carries both ends, the low port in the lower half. 0xC3509C40 gives lo 0x9C40
		// (40000) and hi 0xC350 (50000). The order is checked only when both ends are set, so
		// either may be zero on its own.
		u16 lo = (u16)((u32)val & 0xffff), hi = (u16)((u32)val >> 16);
		if (lo && hi && lo > hi)
			return -EINVAL;
		WRITE_ONCE(inet->local_port_range.lo, lo);
		WRITE_ONCE(inet->local_port_range.hi, hi);
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

// Sends the option to the handler in charge. Inside, -ENOPROTOOPT means that a handler does not
// know the option, and what still carries that code at the end is offered to netfilter, apart from
// the options excluded there. A handler that returns this code for another reason may thus have
// its answer replaced.
int ip_setsockopt(struct sock *sk, int level, int optname, struct ukptr optval, unsigned int optlen)
{
	int val = 0, err;

	if (level != SOL_IP)
		return -ENOPROTOOPT;
	if (ip_opt_is_int(optname) && optlen) {
		// Four bytes or more are read as an int, one to three bytes as a single unsigned byte, and
		// a length of zero leaves val at 0. A single byte of 0xff therefore means 255 and not -1.
		if (optlen >= sizeof(int)) {
			if (copy_from_ukptr(&val, optval, sizeof(val)))
				return -EFAULT;
		} else {
			u8 b;
			if (copy_from_ukptr(&b, optval, 1))
				return -EFAULT;
			val = b;
		}
	}
	if (ip_opt_is_mroute(optname)) {
		err = ip_mroute_setsockopt(sk, optname, optval, optlen);
	} else {
		err = ip_setsockopt_unlocked(sk, optname, val, optlen);
		if (err == -ENOPROTOOPT && ip_opt_is_mc(optname)) {
			// The membership code needs the RTNL, always taken before the socket lock.
			rtnl_lock();
			lock_sock(sk);
			err = ip_setsockopt_mc(sk, optname, optval, optlen);
			release_sock(sk);
			rtnl_unlock();
		} else if (err == -ENOPROTOOPT && ip_flag_bit(optname) < 0) {
			lock_sock(sk);
			err = ip_setsockopt_locked(sk, optname, val, optval, optlen);
			release_sock(sk);
		}
	}
	if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY &&
	    optname != IP_XFRM_POLICY && !ip_opt_is_mroute(optname))
		err = nf_setsockopt(sk, AF_INET, optname, optval, optlen);
	return err;
}

// An integer answer: one byte into 1-3 bytes of space for 0..255, else up to 4.
static int ip_put_int(int val, char __user *optval, int __user *optlen, int len)
{
	if (len > 0 && len < (int)sizeof(int) && val >= 0 && val <= 255) {
		// On a big-endian machine the first byte of an int is its highest, so copying one byte of
		// val would yield 0. The byte is made separately: 64 asked for with 3 bytes of room
		// returns 0x40 and a length of 1.
		u8 b = (u8)val;
		len = 1;
		if (put_user_int(len, optlen) || copy_to_user(optval, &b, 1))
			return -EFAULT;
		return 0;
	}
	len = len < (int)sizeof(int) ? len : (int)sizeof(int);
	if (put_user_int(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

// A stream socket's receive control messages, from its own settings: what it would have been told.
static int ip_get_pktoptions(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	struct inet_sock *inet = inet_sk(sk);
	// Holds the three possible messages: with 12-byte headers they take 24 bytes for the packet
	// info and 16 each for TTL and TOS, 56 in all.
	u8 buf[64];
	struct msghdr msg = {};

	if (sk->sk_type != SOCK_STREAM)
		return -ENOPROTOOPT;
	msg.msg_control = buf;
	msg.msg_controllen = (unsigned int)(len < (int)sizeof(buf) ? len : (int)sizeof(buf));
	if (inet_test_bit(INET_FLAGS_PKTINFO, sk)) {
		u8 info[sizeof(struct in_pktinfo)];
		put_unaligned_be32((u32)READ_ONCE(inet->mc_index), info);
		memcpy(info + 4, &sk->skc_rcv_saddr, 4);
		memcpy(info + 8, &sk->skc_rcv_saddr, 4);
		put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), info);
	}
	if (inet_test_bit(INET_FLAGS_TTL, sk))
		ip_put_cmsg_int(&msg, IP_TTL, READ_ONCE(inet->mc_ttl));
	if (inet_test_bit(INET_FLAGS_TOS, sk))
		ip_put_cmsg_int(&msg, IP_TOS, READ_ONCE(inet->rcv_tos));
	// put_cmsg moves msg_control forward past what it wrote, so the distance from the start of buf
	// is the number of bytes to hand over.
	int used = (int)((u8 *)msg.msg_control - buf);
	if (used && copy_to_user(optval, buf, (size_t)used))
		return -EFAULT;
	return put_user_int(used, optlen);
}

int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	int len, val;

	if (level != SOL_IP)
		return -EOPNOTSUPP;
	if (ip_opt_is_mroute(optname))
		return ip_mroute_getsockopt(sk, optname, optval, optlen);
	if (get_user_int(&len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	int bit = ip_flag_bit(optname);
	if (bit >= 0)
		return ip_put_int(inet_test_bit(bit, sk) ? 1 : 0, optval, optlen, len);

	switch (optname) {
	case IP_TTL:
		val = READ_ONCE(inet->uc_ttl);
		if (val < 0)
			val = READ_ONCE(sock_net(sk)->ipv4.inet.sysctl_ip_default_ttl);
		break;
	case IP_MINTTL:
		val = READ_ONCE(inet->min_ttl);
		break;
	case IP_TOS:
		val = READ_ONCE(inet->tos);
		break;
	case IP_MTU_DISCOVER:
		val = READ_ONCE(inet->pmtudisc);
		break;
	case IP_MULTICAST_TTL:
		val = READ_ONCE(inet->mc_ttl);
		break;
	case IP_UNICAST_IF:
		val = READ_ONCE(inet->uc_index);
		break;
	case IP_LOCAL_PORT_RANGE:
		// Packs the range as the setter unpacks it, with the high port in the upper half.
		val = (int)((u32)READ_ONCE(inet->local_port_range.hi) << 16 | READ_ONCE(inet->local_port_range.lo));
		break;
	case IP_PROTOCOL:
		val = sk->sk_protocol;
		break;
	case IP_MTU: {
		// The lock keeps the cached route in place while its MTU is asked for. After the release
		// dst is only compared with null, not followed. A socket without a cached route gets
		// -ENOTCONN.
		lock_sock(sk);
		struct dst_entry *dst = sk->sk_dst_cache;
		val = dst ? (int)dst->ops->mtu(dst) : 0;
		release_sock(sk);
		if (!dst)
			return -ENOTCONN;
		break;
	}
	case IP_MULTICAST_IF: {
		__be32 addr = inet->mc_addr;
		len = len < 4 ? len : 4;
		if (put_user_int(len, optlen) || copy_to_user(optval, &addr, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case IP_OPTIONS: {
		// The options are copied under the lock into a private buffer. ip_options_undo can then
		// rewrite them, and the copy to the user can fault, without holding the lock or altering
		// the socket's own options.
		struct ip_options_buf ob = {};
		lock_sock(sk);
		struct ip_options_record *opt = rcu_dereference_protected(inet->inet_opt, true);
		if (opt)
			memcpy(&ob, &opt->opt, sizeof(opt->opt) + opt->opt.optlen);
		release_sock(sk);
		if (!ob.opt.optlen)
			return put_user_int(0, optlen) ? -EFAULT : 0;
		ip_options_undo(&ob.opt);
		len = len < ob.opt.optlen ? len : ob.opt.optlen;
		if (put_user_int(len, optlen) || copy_to_user(optval, ob.opt.data, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case IP_PKTOPTIONS:
		return ip_get_pktoptions(sk, optval, optlen, len);
	case IP_MSFILTER: {
		struct ip_msfilter msf;
		if (len < (int)sizeof(msf))
			return -EINVAL;
		// The buffer is input as well as output: the caller's request is read from it before the
		// answer is written there.
		if (copy_from_user(&msf, optval, sizeof(msf)))
			return -EFAULT;
		rtnl_lock();
		lock_sock(sk);
		int err = ip_mc_msfget(sk, &msf, optval, optlen);
		release_sock(sk);
		rtnl_unlock();
		return err;
	}
	case MCAST_MSFILTER: {
		struct group_filter gsf;
		if (len < (int)sizeof(gsf))
			return -EINVAL;
		if (copy_from_user(&gsf, optval, sizeof(gsf)))
			return -EFAULT;
		// ip_mc_gsfget may change gf_numsrc, so the count asked for is saved first. If 2 were
		// asked for and 5 comes back, the returned length covers 2 entries while the header still
		// reports 5.
		u32 asked = gsf.gf_numsrc;
		rtnl_lock();
		lock_sock(sk);
		int err = ip_mc_gsfget(sk, &gsf, optval, (int)offsetof(struct group_filter, gf_slist));
		release_sock(sk);
		rtnl_unlock();
		if (err)
			return err;
		u32 shown = asked < gsf.gf_numsrc ? asked : gsf.gf_numsrc;
		if (put_user_int((int)IP_GROUP_FILTER_SIZE(shown), optlen) || copy_to_user(optval, &gsf, sizeof(gsf)))
			return -EFAULT;
		return 0;
	}
	default:
		if (get_user_int(&len, optlen))
			return -EFAULT;
		// netfilter gets the length in a kernel variable and may change it. The user's copy is
		// updated only if the call succeeded.
		int err = nf_getsockopt(sk, AF_INET, optname, optval, &len);
		if (err >= 0 && put_user_int(len, optlen))
			return -EFAULT;
		return err;
	}
	return ip_put_int(val, optval, optlen, len);
}

/* ---- In-kernel setters ---- */

void __ip_sock_set_tos(struct sock *sk, int val)
{
	// Must be called with the socket lock held, as ip_sock_set_tos and ip_setsockopt do.
	struct inet_sock *inet = inet_sk(sk);
	u8 old = READ_ONCE(inet->tos);

	// A stream socket's ECN bits belong to its congestion control.
	if (sk->sk_type == SOCK_STREAM)
		val = (val & ~IP_ECN_BITS) | (old & IP_ECN_BITS);
	// On a stream socket with TOS 0x01, a request for 0x12 becomes 0x10 | 0x01 = 0x11. When the
	// TOS does change, the priority is derived anew and the cached route dropped, since the choice
	// of route can depend on the TOS.
	if (old != (u8)val) {
		WRITE_ONCE(inet->tos, (u8)val);
		WRITE_ONCE(sk->sk_priority, rt_tos2priority((u8)val));
		sk_dst_reset(sk);
	}
}

void ip_sock_set_tos(struct sock *sk, int val)
{
	lock_sock(sk);
	__ip_sock_set_tos(sk, val);
	release_sock(sk);
}

// Like ip_setsockopt_unlocked, these three change a single flag bit without taking the socket
// lock.
void ip_sock_set_freebind(struct sock *sk) { inet_set_bit(INET_FLAGS_FREEBIND, sk); }
void ip_sock_set_recverr(struct sock *sk) { inet_set_bit(INET_FLAGS_RECVERR, sk); }
void ip_sock_set_pktinfo(struct sock *sk) { inet_set_bit(INET_FLAGS_PKTINFO, sk); }

int ip_sock_set_mtu_discover(struct sock *sk, int val)
{
	// The same range as for the IP_MTU_DISCOVER option, checked here because in-kernel callers do
	// not come through ip_setsockopt.
	if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
		return -EINVAL;
	lock_sock(sk);
	WRITE_ONCE(inet_sk(sk)->pmtudisc, (u8)val);
	release_sock(sk);
	return 0;
}
