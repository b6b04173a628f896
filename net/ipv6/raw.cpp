// Raw IPv6 sockets: packets of one next-header number sent and received
// without a transport layer, with an optional kernel checksum at a given
// offset, a type filter for ICMPv6 and header-included sends.
#include <net/ipv6.h>
#include <zelvo/mroute6.h>
#include <uapi/mroute6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_family.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/udp.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <net/transp_v6.h>
#include <net/raw.h>
#include <net/icmpv6.h>
#include <net/ip6_route.h>
#include <net/mld.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/datagram.h>
#include <net/drop_reasons.h>
#include <net/flow.h>
#include <net/ipv6_stats.h>
#include <net/scm.h>
#include <net/snmp.h>
#include <net/ip.h>
#include <zelvo/checksum.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>

// Received packets are matched against the sockets in one hash bucket, and each match gets its own
// clone, which passes policy and checksum handling before it is queued for recvmsg. ICMPv6 errors
// walk the same bucket with the addresses of the quoted packet. A send builds a flow key, looks up
// a route and then either hands over a packet whose header the caller wrote or appends data to the
// socket's write queue, which is summed and pushed once no more data is announced. The checksum
// switch and offset in raw6_socket, set at creation or by socket option, steer both directions.
#define IPPROTO_MH 135

struct raw_hashinfo raw_v6_hashinfo;


// Other protocols are left as they are here and get a kernel checksum only through the
// IPV6_CHECKSUM option. The offsets count from the start of the transport data.
int raw6_sock_init(struct sock *sk)
{
	struct raw6_socket *rp = (struct raw6_socket *)sk;

	// ICMPv6 and the mobility header always carry a checksum.
	switch (sk->skc_num) {
	case NEXTHDR_ICMP:
		rp->csum_on = 1;
		rp->csum_offset = 2;
		break;
	case IPPROTO_MH:
		rp->csum_on = 1;
		rp->csum_offset = 4;
		break;
	default:
		break;
	}
	return 0;
}

static inline struct raw6_socket *raw6_sk(const struct sock *sk) { return (struct raw6_socket *)sk; }

// The namespace and the protocol number alone choose the bucket, so every socket that could take a
// packet sits in one chain. Other protocols can share that chain, which is why raw_v6_match
// compares the number again.
int raw6_hash(int nexthdr, const struct net_namespace *net) { return (int)raw_hashfunc(net, (u32)nexthdr); }

static struct sock *raw6_sk_of_node(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_node));
}

static inline bool raw6_addr_any(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

// Decides whether a socket takes a packet; loc_addr is this host's side and rmt_addr the peer's. A
// connected socket hears only its peer, and an unset address on the socket matches anything.
// Callers in this file hold the RCU read lock.
bool raw_v6_match(struct net_namespace *net, const struct sock *sk, unsigned short num,
		  const struct in6_addr *loc_addr, const struct in6_addr *rmt_addr, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || sk->skc_num != num)
		return false;
	if (!raw6_addr_any(&sk->skc_v6_daddr) && !ipv6_addr_same(&sk->skc_v6_daddr, rmt_addr))
		return false;
	int bound = sk->skc_bound_dev_if;
	// For a packet that arrived on slave 5 of master 9, dif is 9 and sdif is 5, and a socket bound
	// to either one matches. An unbound socket takes such a packet only if the sysctl allows it.
	if (bound) {
		if (bound != dif && bound != sdif)
			return false;
	} else if (sdif && !READ_ONCE(net->ipv4.inet.sysctl_raw_l3mdev_accept)) {
		return false;
	}
	if (raw6_addr_any(&sk->skc_v6_rcv_saddr) || ipv6_addr_same(&sk->skc_v6_rcv_saddr, loc_addr))
		return true;
	// Reached when the socket is bound to some other address: a multicast packet can still match
	// if the socket's group membership and source rules accept this group and sender.
	return ipv6_addr_is_multicast(loc_addr) && inet6_mc_check(sk, loc_addr, rmt_addr);
}

bool raw6_icmp_filtered(struct sock *sk, const struct sk_buff *skb)
{
	u8 hdr[4];

	// A message too short to carry its type is hidden.
	if (skb_copy_bits(skb, skb_transport_offset(skb), hdr, sizeof(hdr)))
		return true;
	// The filter holds one bit for each of the 256 types, and a set bit hides the type. Type 135
	// is word 135 >> 5 = 4, bit 135 & 31 = 7.
	const u32 *data = raw6_sk(sk)->type_filter.data;
	return (data[hdr[0] >> 5] >> (hdr[0] & 31)) & 1;
}

// For a packet that came in through a layer-3 slave, the control block's iif names the slave,
// while skb->dev gives the index that raw6_skb_dif reports. Without the flag this is zero, which
// raw_v6_match reads as no slave.
static int raw6_skb_sdif(const struct sk_buff *skb)
{
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
}
static int raw6_skb_dif(const struct sk_buff *skb)
{
	if ((IP6CB(skb)->flags & IP6SKB_L3SLAVE) && skb->dev)
		return skb->dev->ifindex;
	return IP6CB(skb)->iif;
}

// Returns whether a socket matched, not whether one received data: a filtered message or a failed
// clone still yields true. The caller keeps its buffer, since the sockets are given clones only.
bool raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
	struct net_namespace *net = dev_net(skb->dev);
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	struct hlist_head *head = &raw_v6_hashinfo.ht[raw6_hash(nexthdr, net)];
	int dif = raw6_skb_dif(skb), sdif = raw6_skb_sdif(skb);
	bool delivered = false;

	rcu_read_lock();
	for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		struct sock *sk = raw6_sk_of_node(n);

		if (!raw_v6_match(net, sk, (unsigned short)nexthdr, &hdr->daddr, &hdr->saddr, dif, sdif))
			continue;
		// A filtered socket still counts as a taker.
		delivered = true;
		if (nexthdr == NEXTHDR_ICMP && raw6_icmp_filtered(sk, skb))
			continue;
		// Runs inside the RCU read section, where sleeping is not allowed, hence the atomic
		// allocation. If it fails, this socket misses the packet and the walk goes on.
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
		if (clone)
			rawv6_rcv(sk, clone);
	}
	rcu_read_unlock();
	return delivered;
}

static bool raw6_csum_ok(const struct sk_buff *skb) { return skb->csum_valid || skb->ip_summed == CSUM_UNNECESSARY; }

// Takes over the buffer and returns 0 on every path. The checksum is verified before queueing if
// the socket asked for checksums or has a filter attached, so neither is given damaged data.
static int raw6_queue_rcv(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;

	if ((raw6_sk(sk)->csum_on || rcu_access_pointer(sk->sk_filter)) && !raw6_csum_ok(skb) &&
	    __skb_checksum_complete(skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb_reason(skb, DROP_REASON_SKB_CSUM);
		return 0;
	}
	// A queued packet may wait a long time for its reader and should not pin a route meanwhile.
	skb_dst_drop(skb);
	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		kfree_skb_reason(skb, reason);
		return 0;
	}
	return 0;
}

// Consumes the buffer on all paths and returns 0 even for a drop. It settles what is known about
// the checksum, and raw6_queue_rcv then does the full check where one is still needed.
int rawv6_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct raw6_socket *rp = raw6_sk(sk);
	const struct ipv6_header *hdr = ipv6_hdr(skb);

	if (!xfrm6_policy_check(skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb_reason(skb, DROP_REASON_XFRM_POLICY);
		return 0;
	}
	skb->nfct = 0;
	// With checksums off, the packet is marked as needing no check, so the tests further on let it
	// through whatever its contents.
	if (!rp->csum_on)
		skb->ip_summed = CSUM_UNNECESSARY;
	if (skb->ip_summed == CSUM_COMPLETE) {
		// The device's sum covers the packet from the network header on. The distance to the
		// transport header includes extension headers, and all of it must be taken out before the
		// pseudo-header is added. A folded result of zero means the checksum is right.
		unsigned int nhlen = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
		skb->csum = csum_sub(skb->csum, __csum_partial(skb_network_header(skb), (int)nhlen, 0));
		if (!csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, (u8)sk->skc_num, skb->csum))
			skb->ip_summed = CSUM_UNNECESSARY;
	}
	if (!raw6_csum_ok(skb)) {
		// A later full check then includes the pseudo-header.
		skb->csum = ~csum_unfold(csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, (u8)sk->skc_num, 0));
		skb->ip_summed = CSUM_NONE;
	}
	// Header-included sockets get the check here, even where raw6_queue_rcv would not ask for one.
	if (inet_test_bit(INET_FLAGS_HDRINCL, sk)) {
		if (!raw6_csum_ok(skb) && __skb_checksum_complete(skb)) {
			atomic_inc(&sk->sk_drops);
			kfree_skb_reason(skb, DROP_REASON_SKB_CSUM);
			return 0;
		}
	}
	return raw6_queue_rcv(sk, skb);
}

/* ---- ICMPv6 errors ---- */

static void raw6_err(struct sock *sk, struct sk_buff *skb, u8 type, u8 code, int offset, __be32 info)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
	int err;

	if (!np->err_queue_on && sk->skc_state != SK_ST_ESTABLISHED)
		return;
	bool harderr = icmpv6_err_convert(type, code, &err);
	if (type == ICMPV6_PKT_TOOBIG) {
		ip6_sk_update_pmtu(skb, sk, ntohl(info));
		// A too-big message normally just updates the path MTU; it becomes a hard error only for a
		// socket that insists on path MTU discovery.
		harderr = np->pmtu_mode == IP_PMTUDISC_DO;
	}
	// A redirect only changes the route, so it returns before an error is queued or reported.
	if (type == NDISC_REDIRECT) {
		ip6_sk_redirect(skb, sk);
		return;
	}
	if (np->err_queue_on) {
		// The queued payload normally starts past the quoted headers. A header-included socket
		// wrote the IPv6 header itself, so it gets the quoted packet from that header on.
		u8 *payload = skb->data;
		if (!hdrincl)
			payload += offset;
		ipv6_icmp_error(sk, skb, err, 0, ntohl(info), payload);
	}
	if (np->err_queue_on || harderr) {
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
	}
}

void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info)
{
	struct net_namespace *net = dev_net(skb->dev);
	// The data is the packet this host sent, so its source is the local address and its
	// destination the peer. They are passed to raw_v6_match in that order, the reverse of
	// raw6_local_deliver.
	const struct ipv6_header *quoted = (const struct ipv6_header *)skb->data;
	struct hlist_head *head = &raw_v6_hashinfo.ht[raw6_hash(nexthdr, net)];
	int dif = skb->dev ? skb->dev->ifindex : 0;

	rcu_read_lock();
	for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		struct sock *sk = raw6_sk_of_node(n);

		if (!raw_v6_match(net, sk, (unsigned short)nexthdr, &quoted->saddr, &quoted->daddr, dif, dif))
			continue;
		raw6_err(sk, skb, type, code, inner_offset, info);
	}
	rcu_read_unlock();
}

/* ---- Binding ---- */

int raw6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_namespace *net = sock_net(sk);
	int err = 0;

	// 24 bytes is the address structure without its trailing scope field, so the scope may be read
	// only when the full size was given.
	if (addr_len < 24 || addr->sin6_family != AF_INET6)
		return -EINVAL;
	if (udp6_addr_mapped(&addr->sin6_addr))
		return -EADDRNOTAVAIL;
	bool multicast = ipv6_addr_is_multicast(&addr->sin6_addr);

	lock_sock(sk);
	if (sk->skc_state != SK_ST_CLOSE) {
		err = -EINVAL;
		goto out;
	}
	if (!raw6_addr_any(&addr->sin6_addr)) {
		rcu_read_lock();
		// A scoped address means nothing without an interface. It comes from the scope field or
		// from an earlier device binding; with neither, the bind fails.
		if (udp6_addr_needs_scope(&addr->sin6_addr)) {
			if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
				sk->skc_bound_dev_if = (int)addr->sin6_scope_id;
			if (!sk->skc_bound_dev_if) {
				err = -EINVAL;
				goto out_unlock;
			}
		}
		struct net_device *dev = nullptr;
		if (sk->skc_bound_dev_if) {
			dev = dev_get_by_index_rcu(net, sk->skc_bound_dev_if);
			if (!dev) {
				err = -ENODEV;
				goto out_unlock;
			}
		}
		// A unicast address must belong to this host unless the sysctl, free binding or
		// transparent mode permits otherwise. Multicast addresses are exempt.
		if (!multicast && !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0) &&
		    !READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind) && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
		    !inet_test_bit(INET_FLAGS_TRANSPARENT, sk)) {
			err = -EADDRNOTAVAIL;
			goto out_unlock;
		}
		rcu_read_unlock();
		sk->skc_rcv_saddr = htonl(IPV6_BOUND_V4_MARKER);
		inet_sk(sk)->inet_saddr = htonl(IPV6_BOUND_V4_MARKER);
	}
	sk->skc_v6_rcv_saddr = addr->sin6_addr;
	// A group address may select what is received but cannot be the source of a packet, so
	// src_addr keeps its old value.
	if (!multicast)
		np->src_addr = addr->sin6_addr;
	goto out;
out_unlock:
	rcu_read_unlock();
out:
	release_sock(sk);
	return err;
}

/* ---- Options ---- */

#define ICMPV6_FILTER 1
#define IPV6_CHECKSUM 7
#define IPV6_HDRINCL 36
#define SOL_RAW 255

static int raw6_seticmpfilter(struct sock *sk, int optname, void *optval, unsigned int optlen)
{
	if (optname != ICMPV6_FILTER)
		return -ENOPROTOOPT;
	if (sk->skc_num != NEXTHDR_ICMP)
		return -EOPNOTSUPP;
	// Longer input is cut to the filter's size. Shorter input replaces only the leading bytes and
	// leaves the remaining types as they were.
	if (optlen > sizeof(struct icmp6_filter))
		optlen = sizeof(struct icmp6_filter);
	// The filter is kept in the order the caller's words have.
	if (copy_from_user(&raw6_sk(sk)->type_filter, (void __user *)optval, optlen))
		return -EFAULT;
	return 0;
}

static int raw6_geticmpfilter(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	int len;

	if (optname != ICMPV6_FILTER)
		return -ENOPROTOOPT;
	if (sk->skc_num != NEXTHDR_ICMP)
		return -EOPNOTSUPP;
	// The length is read as the room the caller has and written back as the number of bytes really
	// copied, at most the filter's size.
	if (copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(struct icmp6_filter))
		len = sizeof(struct icmp6_filter);
	if (copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	if (copy_to_user(optval, &raw6_sk(sk)->type_filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

// Serves both option levels; the level matters only for the ICMPv6 restriction below.
static int raw6_set_raw_opt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	struct raw6_socket *rp = raw6_sk(sk);
	int val;

	if (optname != IPV6_CHECKSUM && optname != IPV6_HDRINCL)
		return -ENOPROTOOPT;
	if (optlen < sizeof(int) || copy_from_user(&val, (void __user *)optval, sizeof(int)))
		return optlen < sizeof(int) ? -EINVAL : -EFAULT;
	if (optname == IPV6_HDRINCL) {
		if (sk->sk_type != SOCK_RAW)
			return -EINVAL;
		inet_assign_bit(INET_FLAGS_HDRINCL, sk, val != 0);
		return 0;
	}
	// ICMPv6 always carries its checksum at offset 2: level 41 may not change that.
	if (sk->skc_num == NEXTHDR_ICMP && level == SOL_IPV6)
		return -EINVAL;
	// A positive offset must be even, as the sum is built from 16-bit words. A negative value
	// turns checksums off, so -1 passes this test although it is odd.
	if (val > 0 && (val & 1))
		return -EINVAL;
	if (val < 0) {
		rp->csum_on = 0;
	} else {
		rp->csum_on = 1;
		rp->csum_offset = (u32)val;
	}
	return 0;
}

// Only the two raw options and the ICMPv6 filter are handled here; other options at the IPv6
// level, and unknown levels, fall through to the general IPv6 handler.
int raw6_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	switch (level) {
	case SOL_RAW:
		return raw6_set_raw_opt(sk, level, optname, optval, optlen);
	case SOL_IPV6:
		if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
			return raw6_set_raw_opt(sk, level, optname, optval, optlen);
		break;
	case NEXTHDR_ICMP:
		return raw6_seticmpfilter(sk, optname, optval, optlen);
	default:
		break;
	}
	return ipv6_setsockopt(sk, level, optname, ukptr_user((void __user *)optval), optlen);
}

static int raw6_get_raw_opt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct raw6_socket *rp = raw6_sk(sk);
	int val, len;

	if (optname != IPV6_CHECKSUM && optname != IPV6_HDRINCL)
		return -ENOPROTOOPT;
	if (copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (optname == IPV6_HDRINCL)
		val = inet_test_bit(INET_FLAGS_HDRINCL, sk);
	else
		val = rp->csum_on ? (int)rp->csum_offset : -1;
	// The unsigned comparison makes a negative length count as huge, so it becomes 4. A caller
	// with less room gets only the leading bytes of the value.
	len = (unsigned int)len < sizeof(int) ? len : (int)sizeof(int);
	if (copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int raw6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	switch (level) {
	case SOL_RAW:
		return raw6_get_raw_opt(sk, optname, optval, optlen);
	case SOL_IPV6:
		if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
			return raw6_get_raw_opt(sk, optname, optval, optlen);
		break;
	case NEXTHDR_ICMP:
		return raw6_geticmpfilter(sk, optname, optval, optlen);
	default:
		break;
	}
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

/* ---- ioctls ---- */

#define RAW6_SIOCOUTQ 0x40047473
#define RAW6_SIOCINQ 0x4004667f

int raw6_ioctl(struct sock *sk, int cmd, int *karg)
{
	switch ((unsigned int)cmd) {
	case RAW6_SIOCOUTQ:
		// The socket's own unit of send memory is already left out here.
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	case RAW6_SIOCINQ: {
		// The queue lock keeps a reader from taking and freeing the first packet while its length
		// is read. The answer covers that packet alone, not the whole queue.
		spin_lock_bh(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		*karg = skb ? (int)skb->len : 0;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return 0;
	}
	case IP6_MR_IOC_IF_COUNTERS:
	case IP6_MR_IOC_SG_COUNTERS:
		// The record itself, copied in by the socket layer.
		return ip6mr_ioctl(sk, cmd, karg);
	default:
		return -ENOIOCTLCMD;
	}
}

/* ---- Receiving ---- */

int raw6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct sk_buff *skb;
	size_t copied;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error_queue(sk, msg, (int)len, addr_len);
	if ((np->rx_opts & IPV6_RX_PMTU) && READ_ONCE(np->pmtu_notice))
		return ipv6_recv_pmtu_notice(sk, msg, (int)len, addr_len);

	skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb)
		return err;
	copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	if (raw6_csum_ok(skb)) {
		err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	} else if (msg->msg_flags & MSG_TRUNC) {
		// A truncated copy does not touch every byte, so the sum cannot be taken while copying.
		// The whole packet is verified first.
		if (__skb_checksum_complete(skb))
			goto csum_copy_err;
		err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	} else {
		// Copies and sums in one pass. Here -EINVAL stands for a bad checksum and leads to the
		// kill path; other errors just free the packet.
		err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (err)
		goto out_free;

	if (sin6) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = 0;
		sin6->sin6_addr = ipv6_hdr(skb)->saddr;
		sin6->sin6_flowinfo = 0;
		// The interface is filled in only for addresses that need a scope, so the result can be
		// used for a reply through the same link.
		sin6->sin6_scope_id = udp6_addr_needs_scope(&sin6->sin6_addr) ? (u32)IP6CB(skb)->iif : 0;
		*addr_len = sizeof(*sin6);
	}
	__sock_recv_cmsgs(msg, sk, skb);
	if (np->rx_opts)
		ip6_datagram_recv_ctl(sk, msg, skb);
	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)skb->len;
out_free:
	skb_free_datagram(sk, skb);
	return err;

csum_copy_err:
	skb_kill_datagram(sk, skb, (unsigned int)flags);
	// The bad packet is gone; the caller learns of it once.
	return (flags & MSG_DONTWAIT) ? -EAGAIN : -EHOSTUNREACH;
}

/* ---- Sending ---- */

/* The message and the leading data bytes already read from it for the flow key. */
struct raw6_send_vec {
	struct msghdr *msg;
	// Number of valid bytes in c: 2 for ICMPv6, 4 for the mobility header and 0 otherwise. The
	// message iterator has already moved past them, so raw6_getfrag has to supply them from here.
	int hlen;
	u8 c[4];
};

// Reads the type and code ahead of the route lookup, so that the flow key can carry them. A
// message shorter than the bytes wanted fails with -EFAULT.
static int raw6_probe_proto_opt(struct raw6_send_vec *rfv, struct flowi6 *fl6)
{
	switch (fl6->common.proto) {
	case NEXTHDR_ICMP:
		rfv->hlen = 2;
		break;
	case IPPROTO_MH:
		rfv->hlen = 4;
		break;
	default:
		return 0;
	}
	if (_copy_from_iter(rfv->c, (size_t)rfv->hlen, &rfv->msg->msg_iter) != (size_t)rfv->hlen)
		return -EFAULT;
	if (fl6->common.proto == NEXTHDR_ICMP) {
		fl6_icmp_type(fl6) = rfv->c[0];
		fl6_icmp_code(fl6) = rfv->c[1];
	}
	return 0;
}

static int raw6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct raw6_send_vec *rfv = (struct raw6_send_vec *)from;

	// Joins the saved bytes and the iterator into one stream. With hlen 2, offset 0 and len 100,
	// two bytes come from c and the other 98 from the iterator at offset 0; a request at offset 50
	// goes straight to the iterator at 48.
	if (offset < rfv->hlen) {
		int copy = rfv->hlen - offset;
		if (copy > len)
			copy = len;
		if (skb->ip_summed == CSUM_PARTIAL) {
			memcpy(to, rfv->c + offset, (size_t)copy);
		} else {
			__wsum csum = csum_partial_copy_generic(rfv->c + offset, to, copy);
			skb->csum = csum_block_add(skb->csum, csum, (unsigned int)odd);
		}
		odd = 0;
		offset += copy;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
	}
	offset -= rfv->hlen;
	return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

// Sums the corked data, writes the checksum at the socket's offset and sends.
static int raw6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct raw6_socket *rp)
{
	struct sk_buff_head *queue = &sk->sk_write_queue;
	struct inet_sock *inet = inet_sk(sk);
	struct sk_buff *skb;
	int err = 0;

	skb = skb_peek(queue);
	if (!skb)
		goto out;
	if (!rp->csum_on) {
		err = ip6_push_pending_frames(sk);
		goto out;
	}
	{
		struct ipv6_txoptions *opt = inet6_sk(sk)->send_cork.opt;
		int total_len = inet->cork.base.length - (opt ? opt->opt_flen : 0);
		int offset = (int)rp->csum_offset;

		// Both checksum bytes must lie inside the data. Offset 2 needs at least 4 bytes: a length
		// of 3 gives 2 >= 2 and fails, and the whole queue is dropped.
		if (offset >= total_len - 1) {
			ip6_flush_pending_frames(sk);
			err = -EINVAL;
			goto out;
		}
		__wsum csum = 0;
		int pos = 0;
		struct sk_buff *holder = nullptr;
		int holder_off = 0;
		for (skb = queue->next; skb != (struct sk_buff *)queue; skb = skb->next) {
			int start = skb_transport_offset(skb);
			int piece = (int)skb->len - start;
			csum = csum_block_add(csum, skb_checksum(skb, start, piece, 0), pos);
			// Finds the buffer that contains the offset. With pieces of 1400 and 600 bytes, offset
			// 1410 falls in the second, where pos is 1400, so the field is 10 bytes past that
			// buffer's transport start.
			if (!holder && offset < pos + piece) {
				holder = skb;
				holder_off = start + (offset - pos);
			}
			pos += piece;
		}
		__be16 existing;
		// The copy also fails if the two bytes are not both in this buffer; the send is then given
		// up with -EINVAL.
		if (!holder || skb_copy_bits(holder, holder_off, &existing, 2)) {
			ip6_flush_pending_frames(sk);
			err = -EINVAL;
			goto out;
		}
		// Whatever the caller left at the offset is not part of the sum.
		if (existing)
			csum = csum_block_sub(csum, csum_unfold((__sum16)existing), offset);
		__sum16 sum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)total_len, fl6->common.proto, csum);
		// In UDP a zero field means that no checksum was computed, so a computed zero is sent as
		// its equivalent, 0xffff.
		if (sum == 0 && fl6->common.proto == IPPROTO_UDP)
			sum = (__sum16)0xffff;
		if (skb_store_bits(holder, holder_off, &sum, 2))
			BUG();
		err = ip6_push_pending_frames(sk);
	}
out:
	return err;
}

// Sends a packet whose IPv6 header is part of the caller's data. It is not fragmented, so it must
// fit the device MTU, and it must hold at least a full IPv6 header. On success the route reference
// belongs to the buffer.
static int raw6_send_hdrinc(struct sock *sk, struct msghdr *msg, size_t length, struct flowi6 *fl6,
			    struct dst_entry **dstp, unsigned int flags, const struct ipcm6_cookie *ipc6)
{
	struct net_namespace *net = sock_net(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct rt6_info *rt = (struct rt6_info *)*dstp;
	struct net_device *dev = rt->dst.dev;
	int hlen = (int)LL_RESERVED_SPACE(dev);
	int tlen = (int)dev->extra_tailroom;
	struct sk_buff *skb;
	int err;

	if (length > dev->mtu) {
		ipv6_local_error(sk, EMSGSIZE, fl6, dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(struct ipv6_header))
		return -EINVAL;
	// A probe stops after the size checks without building a packet.
	if (flags & MSG_PROBE)
		return 0;

	skb = sock_alloc_send_pskb(sk, (unsigned long)(length + (size_t)hlen + (size_t)tlen + 15), 0,
				   flags & MSG_DONTWAIT, &err, 0);
	if (!skb)
		goto error;
	skb_reserve(skb, hlen);
	skb->protocol = htons(0x86DD);
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = ipc6->mark;
	skb->tstamp = ipc6->transmit_time;
	skb_put(skb, (unsigned int)length);
	skb_reset_network_header(skb);
	skb->ip_summed = CSUM_NONE;
	skb->transport_header = skb->network_header;
	if (_copy_from_iter(skb_network_header(skb), length, &msg->msg_iter) != length) {
		// The route has not been attached yet, so only the buffer is freed here and raw6_sendmsg
		// releases the route.
		err = -EFAULT;
		kfree_skb(skb);
		goto error;
	}
	// The caller's reference moves into the buffer. Clearing the caller's pointer keeps
	// raw6_sendmsg from releasing the same reference again at its end.
	skb_dst_set(skb, &rt->dst);
	*dstp = nullptr;

	// A device enslaved to a layer-3 master goes through the master's output hook.
	if (netif_is_l3_slave(dev)) {
		rcu_read_lock();
		struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
		if (master && master->l3_master_ops && master->l3_master_ops->l3_output)
			skb = master->l3_master_ops->l3_output(master, sk, skb, AF_INET6);
		rcu_read_unlock();
		// The hook may consume the packet; null then means there is nothing left to send, which is
		// no error.
		if (!skb)
			return 0;
	}
	ip6_stats_inc(net, rt->rt6i_idev, ipv6_mib::OutRequests);
	// A result of 1 means the hooks let the packet through and this function must output it
	// itself.
	err = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
	if (err == 1)
		err = dst_output(net, sk, skb);
	// Positive results are queueing codes: 2 counts as sent and the others become -ENOBUFS.
	if (err > 0)
		err = err == 2 ? 0 : -ENOBUFS;
	if (err)
		goto error;
	return 0;
error:
	ip6_stats_inc(net, rt->rt6i_idev, ipv6_mib::OutDiscards);
	// A full queue is reported only to sockets that enabled the error queue; for the others the
	// send appears to succeed.
	if (err == -ENOBUFS && !np->err_queue_on)
		err = 0;
	return err;
}

// The options can be replaced while a send runs. RCU keeps the record readable, and the reference
// is taken only if the count is not already zero, since a zero count means it is being freed. Each
// result goes back through raw6_sticky_put, which accepts null.
static struct ipv6_txoptions *raw6_sticky_get(struct ipv6_pinfo *np)
{
	rcu_read_lock();
	struct ipv6_txoptions *opt = rcu_dereference(np->sticky_opts);
	if (opt && !refcount_inc_not_zero(&opt->refcnt))
		opt = nullptr;
	rcu_read_unlock();
	return opt;
}

static void raw6_sticky_put(struct ipv6_txoptions *opt)
{
	if (opt && refcount_dec_and_test(&opt->refcnt))
		kfree_rcu(opt, rcu);
}

// Collects address, control data and options into a flow key, finds the route and picks one of the
// two send paths. Once options have been taken, failures leave through the label out, which gives
// back the route, the flow label and the sticky options.
int raw6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct ipv6_txoptions opt_space = {};
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct in6_addr *daddr, *final_p, final;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct raw6_socket *rp = raw6_sk(sk);
	struct ipv6_txoptions *opt = nullptr, *opt_to_free = nullptr;
	struct dst_entry *dst = nullptr;
	struct flow_label_entry *flowlabel = nullptr;
	struct raw6_send_vec rfv;
	struct flowi6 fl6;
	struct ipcm6_cookie ipc6;
	int addr_len = msg->msg_namelen;
	bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
	u16 proto;
	int err;

	if (len > 2147483647U)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	memset(&fl6, 0, sizeof(fl6));
	fl6.common.mark = READ_ONCE(sk->sk_mark);
	fl6.common.uid = sk->sk_uid;
	ipcm6_init(&ipc6);
	ipc6.tsflags = READ_ONCE(sk->sk_tsflags);
	ipc6.mark = fl6.common.mark;

	if (sin6) {
		if (addr_len < 24)
			return -EINVAL;
		if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		// The port field names the next header.
		proto = ntohs(sin6->sin6_port);
		// Zero means the socket's own protocol. Another number is accepted only on an IPPROTO_RAW
		// socket: a socket for protocol 58 refuses 17, while an IPPROTO_RAW socket sends with 17.
		if (!proto)
			proto = sk->skc_num;
		else if (proto != sk->skc_num && sk->skc_num != IPPROTO_RAW)
			return -EINVAL;
		if (proto > 255)
			return -EINVAL;
		daddr = &sin6->sin6_addr;
		if (np->send_flowinfo) {
			fl6.flowlabel = sin6->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);
			if ((fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)) && fl6_exclusive_in_use(sock_net(sk))) {
				flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
				if (!flowlabel)
					return -EINVAL;
			}
		}
		if (sk->skc_state == SK_ST_ESTABLISHED && ipv6_addr_same(daddr, &sk->skc_v6_daddr))
			daddr = &sk->skc_v6_daddr;
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
		    udp6_addr_needs_scope(daddr))
			fl6.common.oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->skc_state != SK_ST_ESTABLISHED)
			return -EDESTADDRREQ;
		proto = sk->skc_num;
		daddr = &sk->skc_v6_daddr;
		fl6.flowlabel = np->flowinfo_out;
	}
	if (!fl6.common.oif)
		fl6.common.oif = READ_ONCE(sk->skc_bound_dev_if);

	if (msg->msg_controllen) {
		opt = &opt_space;
		memset(opt, 0, sizeof(*opt));
		opt->tot_len = sizeof(*opt);
		ipc6.opt = opt;
		err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &ipc6);
		if (err < 0) {
			if (flowlabel)
				fl6_sock_release(flowlabel);
			return err;
		}
		// Control data may have brought in a flow label that the address did not have, so the
		// lookup is done again, but only if no label is held yet.
		if ((fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)) && !flowlabel && fl6_exclusive_in_use(sock_net(sk))) {
			flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
			if (!flowlabel)
				return -EINVAL;
		}
		// Control data without any extension headers does not override the socket's sticky
		// options, which are then used below.
		if (!(opt->opt_nflen | opt->opt_flen))
			opt = nullptr;
	}
	if (!opt) {
		opt = raw6_sticky_get(np);
		// Remembered separately because opt may be redirected to opt_space by the next steps,
		// while the reference to drop is still the one taken here.
		opt_to_free = opt;
	}
	if (flowlabel)
		opt = fl6_merge_options(&opt_space, flowlabel, opt);
	if (opt)
		opt = __ipv6_fixup_options(&opt_space, opt);

	fl6.common.proto = (u8)proto;
	fl6.common.mark = ipc6.mark;
	if (!hdrincl) {
		rfv.msg = msg;
		rfv.hlen = 0;
		err = raw6_probe_proto_opt(&rfv, &fl6);
		if (err)
			goto out;
	}

	fl6.daddr = *daddr;
	// An unspecified destination becomes ::1, the loopback address.
	if (raw6_addr_any(&fl6.daddr))
		fl6.daddr.s6_addr[15] = 0x1;
	if (raw6_addr_any(&fl6.saddr) && !raw6_addr_any(&np->src_addr))
		fl6.saddr = np->src_addr;
	final_p = fl6_update_dst(&fl6, opt, &final);
	// The interface is chosen in order of precision: scope or control data, then the device
	// binding, and last the socket's default for multicast or unicast.
	if (!fl6.common.oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.common.oif = READ_ONCE(np->mc_oif);
	else if (!fl6.common.oif)
		fl6.common.oif = READ_ONCE(np->uc_oif);
	if (hdrincl)
		fl6.common.flags |= FLOW_FLAG_OWN_NEXTHOP;
	if (ipc6.tclass < 0)
		ipc6.tclass = np->traffic_class;
	// Only the label bits of the earlier flow information are kept; the traffic class comes from
	// control data or, if that left it negative, from the socket.
	fl6.flowlabel = (__be32)(htonl((u32)ipc6.tclass << 20) | (fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)));

	dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		dst = nullptr;
		goto out;
	}
	// A negative limit means that control data set none. The socket's multicast or unicast value
	// is next, and if that is negative too, the route decides.
	if (ipc6.hlimit < 0) {
		int h = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_hops : np->uc_hops;
		ipc6.hlimit = (s16)(h >= 0 ? h : ip6_dst_hoplimit(dst));
	}
	if (ipc6.dontfrag < 0)
		ipc6.dontfrag = (s8)np->no_frag;
	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE)) {
		if (dst->ops->confirm_neigh)
			dst->ops->confirm_neigh(dst, &fl6.daddr);
		// An empty confirming probe has done its work by refreshing the neighbour entry, so no
		// packet is sent.
		if (!len) {
			err = 0;
			goto out;
		}
	}

	if (hdrincl) {
		err = raw6_send_hdrinc(sk, msg, len, &fl6, &dst, msg->msg_flags, &ipc6);
	} else {
		ipc6.opt = opt;
		// The write queue and cork are shared by all senders on the socket, so appending and
		// pushing happen under one lock. With MSG_MORE the data stays queued for a later call; a
		// failed append discards everything queued, including data from earlier calls.
		lock_sock(sk);
		err = ip6_append_data(sk, raw6_getfrag, &rfv, len, 0, &ipc6, &fl6, (struct rt6_info *)dst,
				      msg->msg_flags);
		if (err)
			ip6_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = raw6_push_pending_frames(sk, &fl6, rp);
		release_sock(sk);
	}
	(void)inet;
out:
	if (dst)
		dst_release(dst);
	if (flowlabel)
		fl6_sock_release(flowlabel);
	raw6_sticky_put(opt_to_free);
	return err < 0 ? err : (int)len;
}

/* ---- Socket life ---- */

static void raw6_close(struct sock *sk, long timeout)
{
	(void)timeout;
	if (sk->skc_num == IPPROTO_RAW)
		ipv6_ra_chain_control(sk, -1);
	else if (sk->skc_num == IPPROTO_ICMPV6)
		// A routing daemon's socket lets go of its tables.
		ip6mr_sk_done(sk);
	sk_common_release(sk);
}

// Data held back by MSG_MORE may still be queued when the socket dies, and this frees it.
static void raw6_sock_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip6_flush_pending_frames(sk);
	release_sock(sk);
}

// The IPv6 part and the filter sit behind the socket records, which the compiler calls non-standard.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct proto rawv6_prot = {
	.close = raw6_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = __udp_disconnect,
	.ioctl = raw6_ioctl,
	.init = raw6_sock_init,
	.destroy = raw6_sock_destroy,
	.setsockopt = raw6_setsockopt,
	.getsockopt = raw6_getsockopt,
	.sendmsg = raw6_sendmsg,
	.recvmsg = raw6_recvmsg,
	.bind = raw6_bind,
	.backlog_rcv = raw6_queue_rcv,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw6_socket),
	.ipv6_pinfo_offset = offsetof(struct raw6_socket, inet6),
	.useroffset = offsetof(struct raw6_socket, type_filter),
	.usersize = sizeof(struct icmp6_filter),
	.h = &raw_v6_hashinfo,
	.name = "RAWv6",
};
#pragma GCC diagnostic pop

// Ties SOCK_RAW sockets of the IPv6 family to the operations above; rawv6_init registers it and
// rawv6_exit must take it out again.
static struct inet_protosw rawv6_protosw = {
	.list = {},
	.type = SOCK_RAW,
	.protocol = IPPROTO_IP, // any protocol
	.prot = &rawv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

int rawv6_init(void)
{
	return inet6_register_protosw(&rawv6_protosw);
}

void rawv6_exit(void)
{
	inet6_unregister_protosw(&rawv6_protosw);
}

/* ---- /proc/net/raw6 ---- */

static int raw6_seq_show(struct seq_file *seq, void *v)
{
	// The iterator yields this token ahead of the first socket, so the header line appears once,
	// at the top.
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, IP6_DGRAM_SEQ_HEADER);
		return 0;
	}
	struct sock *sp = (struct sock *)v;
	// The shared iterator's state: the namespace record, then the bucket.
	int bucket = *(int *)((char *)seq->private_ + sizeof(struct seq_netns_state));
	ip6_dgram_sock_seq_line(seq, sp, sp->skc_num, 0, sk_rmem_alloc_get(sp), bucket);
	return 0;
}

static const struct seq_operations raw6_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw6_seq_show,
};

static int raw6_init_net(struct net_namespace *net)
{
	// Passing the hash table as the entry's data lets the shared raw iterator walk the IPv6
	// sockets.
	if (!proc_create_net_data("raw6", 0444, net->proc_dir, &raw6_seq_ops, sizeof(struct seq_netns_state) + 8,
				  &raw_v6_hashinfo))
		return -ENOMEM;
	return 0;
}

static void raw6_exit_net(struct net_namespace *net) { remove_proc_entry("raw6", net->proc_dir); }

static struct pernet_operations raw6_net_ops = {.init = raw6_init_net, .exit = raw6_exit_net};

int raw6_proc_init(void) { return register_pernet_subsys(&raw6_net_ops); }
void raw6_proc_exit(void) { unregister_pernet_subsys(&raw6_net_ops); }
