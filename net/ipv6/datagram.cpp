// What every IPv6 datagram socket shares: connecting and keeping the
// cached route valid, the ancillary data of sends and receives, the error
// queue with path-MTU notices, and the line of the /proc socket tables.
// Ancillary data are laid out in the target's byte order (big-endian).
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/icmp.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/flow.h>
#include <net/l3mdev.h>
#include <net/datagram.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/net_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>
#include <zelvo/unaligned.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <uapi/errqueue.h>
#include <uapi/icmp.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>

// Connects datagram sockets and translates between packets, socket state and control messages. A
// connect stores the peer, and ip6_datagram_dst_update looks up a route for it and caches it with
// a cookie; ip6_datagram_release_cb repeats the lookup once that route is stale. Error and
// path-MTU reports are parked on the socket as buffers and fetched later by the two ipv6_recv
// calls. Received packets become control messages in ip6_datagram_recv_ctl, and those of a send
// are parsed by ip6_datagram_send_ctl. The shared state is the socket's ipv6_pinfo, whose option
// bits decide what is reported.
#define DGRAM6_ETHERTYPE_IPV6 0x86DD
#define DGRAM6_ETHERTYPE_IPV4 0x0800

static bool dgram6_addr_any(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

// Matches ::ffff:a.b.c.d for every IPv4 address, the wildcard included, as the last word is not
// looked at.
static bool dgram6_addr_mapped(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1]) && a->s6_addr32[2] == htonl(0x0000ffff);
}

// Unset, or the IPv4-mapped wildcard ::ffff:0.0.0.0.
static bool dgram6_addr_unset(const struct in6_addr *a)
{
	return dgram6_addr_any(a) || (dgram6_addr_mapped(a) && !a->s6_addr32[3]);
}

static void dgram6_set_mapped(struct in6_addr *a, __be32 v4)
{
	a->s6_addr32[0] = 0;
	a->s6_addr32[1] = 0;
	a->s6_addr32[2] = htonl(0x0000ffff);
	a->s6_addr32[3] = v4;
}

// Link-local addresses and interface- or link-scoped groups mean something on one link only.
static bool dgram6_needs_scope(int type)
{
	// For a group, IPV6_ADDR_LOOPBACK marks interface scope; a link-scoped group is already caught
	// by the link-local bit.
	return (type & IPV6_ADDR_LINKLOCAL) || ((type & IPV6_ADDR_MULTICAST) && (type & IPV6_ADDR_LOOPBACK));
}

/* ---- Connecting and the cached route ---- */

void ip6_datagram_flow_init(struct sock *sk, struct flowi6 *fl6)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	int oif = sk->skc_bound_dev_if;

	// Cleared as a whole, so the fields not set below enter the route lookup as zero and not as
	// stack contents.
	memset(fl6, 0, sizeof(*fl6));
	fl6->common.proto = (u8)sk->sk_protocol;
	fl6->daddr = sk->skc_v6_daddr;
	fl6->saddr = np->src_addr;
	fl6->common.mark = sk->sk_mark;
	fl6->dport = sk->skc_dport;
	fl6->sport = inet->inet_sport;
	// The traffic class sits above the 20-bit flow label: class 0x2e becomes 0x02e00000.
	// flowinfo_out is already in network order, so only the class is converted.
	fl6->flowlabel = htonl((u32)np->traffic_class << 20) | np->flowinfo_out;
	fl6->common.uid = (u32)sk->sk_uid;
	// The first nonzero choice wins: the bound device, then the sticky packet-info interface, then
	// the multicast or unicast default. If all are 0, the output interface is left to routing.
	if (!oif)
		oif = np->sticky_info.ifindex;
	if (!oif)
		oif = ipv6_addr_is_multicast(&fl6->daddr) ? np->mc_oif : np->uc_oif;
	fl6->common.oif = oif;
}

// Keeps the route with the addresses it was looked up for.
static void dgram6_route_store(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	// These point at the socket's own fields and are not copies. Null records that the lookup ran
	// for an address other than the socket's.
	np->route_daddr = ipv6_addr_same(&fl6->daddr, &sk->skc_v6_daddr) ? &sk->skc_v6_daddr : nullptr;
	np->route_saddr = ipv6_addr_same(&fl6->saddr, &np->src_addr) ? &np->src_addr : nullptr;
	// ip6_datagram_release_cb hands this cookie back to the route to learn whether it still holds.
	np->route_cookie = rt6_get_cookie((struct rt6_info *)dst);
	// Takes over the lookup's reference as the socket's cached route.
	sk_setup_caps(sk, dst);
}

// Looks up a route for the peer stored in the socket and makes it the cached one. A connect passes
// fix_source as true to fill unset local addresses with the source that routing chose; a refresh
// passes false and leaves them alone. On failure neither the addresses nor the cached route have
// been touched, which the rollback in __ip6_datagram_connect relies on.
int ip6_datagram_dst_update(struct sock *sk, bool fix_source)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct flow_label_entry *flowlabel = nullptr;
	struct in6_addr final, *final_p;
	struct flowi6 fl6;
	int err = 0;

	// The label is looked up only if the socket sends flow information, has a nonzero label and
	// the namespace has exclusive labels in use. A label the socket does not hold then fails the
	// call before anything needs releasing.
	if (np->send_flowinfo && (np->flowinfo_out & htonl(IPV6_FLOWLABEL_MASK)) && fl6_exclusive_in_use(net)) {
		flowlabel = __fl6_sock_lookup(sk, np->flowinfo_out);
		if (!flowlabel)
			return -EINVAL;
	}
	ip6_datagram_flow_init(sk, &fl6);

	rcu_read_lock();
	// The options of a flow label take the place of the sticky ones. The option block is used only
	// inside this read section; final is a local variable, so final_p stays usable for the lookup
	// after it.
	const struct ipv6_txoptions *opt = flowlabel ? flowlabel->options : rcu_dereference(np->sticky_opts);
	final_p = fl6_update_dst(&fl6, opt, &final);
	rcu_read_unlock();

	struct dst_entry *dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		goto out;
	}
	if (fix_source) {
		if (dgram6_addr_any(&np->src_addr))
			np->src_addr = fl6.saddr;
		// Only an unset receive address is replaced, so an explicit bind survives a connect. The
		// socket may already be hashed under the old address, hence the rehash.
		if (dgram6_addr_any(&sk->skc_v6_rcv_saddr)) {
			sk->skc_v6_rcv_saddr = fl6.saddr;
			sk->skc_rcv_saddr = htonl(IPV6_BOUND_V4_MARKER);
			if (sk->skc_prot->rehash)
				sk->skc_prot->rehash(sk);
		}
	}
	dgram6_route_store(sk, dst, &fl6);
out:
	// Success and failure both pass here, because the reference taken by __fl6_sock_lookup has to
	// be dropped either way.
	if (flowlabel)
		fl6_sock_release(flowlabel);
	return err;
}

// Acts only when a route is cached, marked obsolete and rejected by its own check. Sockets with an
// IPv4-mapped peer are left out, as this lookup is for IPv6 routes. A failed refresh is not
// reported, and the old route stays cached.
void ip6_datagram_release_cb(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np || dgram6_addr_mapped(&sk->skc_v6_daddr))
		return;
	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	if (!dst || !dst->obsolete || dst->ops->check(dst, np->route_cookie)) {
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	ip6_datagram_dst_update(sk, false);
}

// After an IPv4 connect: the IPv6 view of the same addresses, IPv4-mapped.
static int dgram6_connected_v4(struct sock *sk, int err)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	// Takes the IPv4 connect's result as an argument, so both callers can wrap that call directly;
	// on an error the IPv6 addresses stay as they were.
	if (err)
		return err;
	dgram6_set_mapped(&sk->skc_v6_daddr, sk->skc_daddr);
	// An address that was already set is kept. The mapped wildcard counts as unset here, so a
	// socket bound to it also gets the address the IPv4 connect settled on.
	if (dgram6_addr_unset(&np->src_addr))
		dgram6_set_mapped(&np->src_addr, inet_sk(sk)->inet_saddr);
	if (dgram6_addr_unset(&sk->skc_v6_rcv_saddr)) {
		dgram6_set_mapped(&sk->skc_v6_rcv_saddr, sk->skc_rcv_saddr);
		if (sk->skc_prot->rehash)
			sk->skc_prot->rehash(sk);
	}
	return 0;
}

// Expects the socket lock to be held, as ip6_datagram_connect arranges. AF_INET and IPv4-mapped
// peers are handed to the IPv4 connect, and other addresses are routed here. The caller's address
// may be changed: an unspecified destination is overwritten with a loopback address.
int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *usin = (struct sockaddr_in6 *)uaddr;
	struct ipv6_pinfo *np = inet6_sk(sk);
	__be32 fl6_flowlabel = 0;

	// Comes before the length check, because an IPv4 socket address has 16 bytes and would fail
	// the minimum of 24.
	if (usin->sin6_family == AF_INET) {
		if (sk->skc_ipv6only)
			return -EAFNOSUPPORT;
		return dgram6_connected_v4(sk, __ip4_datagram_connect(sk, uaddr, addr_len));
	}
	if (addr_len < 24)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	// Without send_flowinfo the stored flow information becomes 0, whatever the caller put in the
	// address.
	if (np->send_flowinfo)
		fl6_flowlabel = usin->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);

	// Connecting to the unspecified address means this host.
	if (dgram6_addr_any(&usin->sin6_addr)) {
		// A socket bound to an IPv4-mapped address gets the IPv4 loopback address, another one
		// gets ::1. Setting byte 15 is enough for that, as the other bytes are known to be zero.
		if (dgram6_addr_mapped(&sk->skc_v6_rcv_saddr))
			dgram6_set_mapped(&usin->sin6_addr, htonl(0x7f000001));
		else
			usin->sin6_addr.s6_addr[15] = 1;
	}
	int addr_type = ipv6_addr_type(&usin->sin6_addr);
	if (addr_type == IPV6_ADDR_MAPPED) {
		struct sockaddr_in sin = {};

		// An IPv6-only socket cannot reach an IPv4 peer. In this form the error is -ENETUNREACH,
		// while a plain AF_INET address gives -EAFNOSUPPORT above.
		if (sk->skc_ipv6only)
			return -ENETUNREACH;
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];
		sin.sin_port = usin->sin6_port;
		return dgram6_connected_v4(sk, __ip4_datagram_connect(sk, (struct sockaddr *)&sin, sizeof(sin)));
	}
	if (dgram6_needs_scope(addr_type)) {
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			int scope = (int)usin->sin6_scope_id;
			int bound = sk->skc_bound_dev_if;

			// A socket bound to an L3 master device may narrow down to one of its members: with
			// bound 5 and scope 7, the connect goes on only if 5 is the master of 7, and the
			// socket is then bound to 7.
			if (bound && bound != scope) {
				rcu_read_lock();
				struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), scope);
				bool fits = dev && l3mdev_master_ifindex_rcu(dev) == bound;
				rcu_read_unlock();
				if (!fits)
					return -EINVAL;
			}
			sk->skc_bound_dev_if = scope;
		}
		if (!sk->skc_bound_dev_if && (addr_type & IPV6_ADDR_MULTICAST))
			sk->skc_bound_dev_if = np->mc_oif;
		// A link-scoped peer without a link is ambiguous.
		if (!sk->skc_bound_dev_if)
			return -EINVAL;
	}

	// ip6_datagram_dst_update reads the peer from the socket, so the new values must be stored
	// before it runs. The old ones are kept to restore the previous peer if no route is found.
	struct in6_addr old_daddr = sk->skc_v6_daddr;
	__be32 old_flowinfo = np->flowinfo_out;
	__be16 old_dport = sk->skc_dport;

	sk->skc_v6_daddr = usin->sin6_addr;
	np->flowinfo_out = fl6_flowlabel;
	sk->skc_dport = usin->sin6_port;
	int err = ip6_datagram_dst_update(sk, true);
	if (err) {
		sk->skc_v6_daddr = old_daddr;
		np->flowinfo_out = old_flowinfo;
		sk->skc_dport = old_dport;
		return err;
	}
	reuseport_has_conns_set(sk);
	sk->skc_state = SK_ST_ESTABLISHED;
	u32 hash = get_random_u32();
	// A random 0 is replaced by 1, so the hash of a connected socket is nonzero.
	sk->sk_txhash = hash ? hash : 1;
	return 0;
}

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	lock_sock(sk);
	int err = __ip6_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return err;
}

// Turns away AF_INET, which ip6_datagram_connect would accept. An IPv4-mapped address in AF_INET6
// form still passes this test and is judged later by skc_ipv6only.
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (((struct sockaddr_in6 *)uaddr)->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	return ip6_datagram_connect(sk, uaddr, addr_len);
}

/* ---- The error queue and path-MTU notices ---- */

// A notice keeps its record in the control block.
static struct ip6_mtuinfo *dgram6_notice_info(struct sk_buff *skb) { return (struct ip6_mtuinfo *)skb->cb; }
// Stops the build if the record outgrows the control block; a larger one would overwrite the
// buffer fields behind it.
static_assert(sizeof(struct ip6_mtuinfo) <= sizeof(((struct sk_buff *)nullptr)->cb));
// The queued error keeps the IPv6 control block in the part of the record reserved for it.
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct sock_err_record *)nullptr)->header));

// Queues a report of a received ICMPv6 error if the socket asked for them. It works on a clone, so
// skb stays with the caller. The transport header must stand at the ICMPv6 header, and payload
// must point into the same data. When memory, the pull or the queue fails, the report is dropped
// without notice.
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np || !np->err_queue_on)
		return;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return;
	clone->protocol = htons(DGRAM6_ETHERTYPE_IPV6);

	const u8 *icmph = skb_transport_header(skb);
	struct sock_err_record *serr = SKB_EXT_ERR(clone);
	// Clears only the ee part. The header part still holds the packet's IPv6 control block, from
	// which ipv6_recv_error_queue later reads the arrival interface.
	memset(&serr->ee, 0, sizeof(serr->ee));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
	serr->ee.ee_type = icmph[0];
	serr->ee.ee_code = icmph[1];
	serr->ee.ee_info = info;
	// The quoted header follows the 8-byte ICMPv6 header; its destination is the offender's target.
	serr->addr_offset = (u16)(icmph + 8 + offsetof(struct ipv6_header, daddr) - skb_network_header(skb));
	serr->port = port;
	// Leaves the reader just the payload. The skipped bytes stay in the buffer, so addr_offset
	// still reaches the quoted header. A null result means payload lies beyond the packet's end.
	if (!skb_pull(clone, (unsigned int)(payload - skb->data))) {
		kfree_skb(clone);
		return;
	}
	if (np->err_queue_ext && (icmph[0] == ICMPV6_DEST_UNREACH || icmph[0] == ICMPV6_TIME_EXCEED)) {
		struct icmp_ext_report rep = {};

		// Byte 4 of the ICMPv6 header gives the length of the quoted datagram in 8-byte units, so
		// 16 there means 128 bytes.
		ip_icmp_error_rfc4884(clone, &rep, 8, icmph[4] * 8);
		// Packs length, flags and reserved byte into one word: length 128 with flags 1 and
		// reserved 0 gives 0x00800100.
		serr->ee.ee_data = ((u32)rep.len << 16) | ((u32)rep.flags << 8) | rep.reserved;
	}
	skb_reset_transport_header(clone);
	// The queue owns the clone once it accepts it; a nonzero result means it did not, and the
	// clone has to be freed here.
	if (sock_queue_err_skb(sk, clone))
		kfree_skb(clone);
}

// A bare IPv6 header toward daddr: the record a local report is read back with.
static struct sk_buff *dgram6_report_skb(const struct in6_addr *daddr)
{
	struct sk_buff *skb = alloc_skb(sizeof(struct ipv6_header), GFP_ATOMIC);

	if (!skb)
		return nullptr;
	skb->protocol = htons(DGRAM6_ETHERTYPE_IPV6);
	skb_put(skb, sizeof(struct ipv6_header));
	skb_reset_network_header(skb);
	struct ipv6_header *iph = ipv6_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	// Sets version 6 in the top four bits, with traffic class and flow label zero.
	iph->vtc_flow = htonl(0x60000000);
	iph->daddr = *daddr;
	return skb;
}

// Reports an error found on this host, where there is no received packet to clone. The header
// built here only carries the destination, and pulling it off leaves a length of 0, so the reader
// gets the error record and address but no payload.
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np || !np->err_queue_on)
		return;
	struct sk_buff *skb = dgram6_report_skb(&fl6->daddr);
	if (!skb)
		return;
	struct sock_err_record *serr = SKB_EXT_ERR(skb);
	// Cleared in full, unlike in ipv6_icmp_error: there is no packet's control block to keep, and
	// the arrival interface then reads as 0.
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = offsetof(struct ipv6_header, daddr);
	serr->port = fl6->dport;
	skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

// Stores the notice in a slot that holds one buffer, apart from the error queue. The swap is
// atomic against ipv6_recv_pmtu_notice and inet6_cleanup_sock, so whoever takes a buffer out is
// the one to free it.
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np || !(np->rx_opts & IPV6_RX_PMTU))
		return;
	struct sk_buff *skb = dgram6_report_skb(&fl6->daddr);
	if (!skb)
		return;
	struct ip6_mtuinfo *mtu_info = dgram6_notice_info(skb);
	memset(mtu_info, 0, sizeof(*mtu_info));
	mtu_info->ip6m_addr.sin6_family = AF_INET6;
	mtu_info->ip6m_addr.sin6_scope_id = (u32)fl6->common.oif;
	mtu_info->ip6m_addr.sin6_addr = fl6->daddr;
	mtu_info->ip6m_mtu = mtu;
	skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);
	// Only the newest notice is worth reading.
	skb = xchg(&np->pmtu_notice, skb);
	// Frees the notice that was replaced; for the first one the slot was empty, and kfree_skb
	// accepts null.
	kfree_skb(skb);
}

// A socket address as ancillary data carry it: 28 bytes in the target's order.
static void dgram6_put_sockaddr(u8 *buf, __be16 port, __be32 flowinfo, const struct in6_addr *addr, u32 scope)
{
	// Port and flow information arrive in network order and are copied as they are, whereas family
	// and scope are host values and need converting. The fields lie at offsets 0, 2, 4, 8 and 24.
	put_unaligned_be16(AF_INET6, buf);
	memcpy(buf + 2, &port, 2);
	memcpy(buf + 4, &flowinfo, 4);
	memcpy(buf + 8, addr, 16);
	put_unaligned_be32(scope, buf + 24);
}

static bool dgram6_skb_is_v6(const struct sk_buff *skb) { return skb->protocol == htons(DGRAM6_ETHERTYPE_IPV6); }

// Returns the number of payload bytes copied, or -EAGAIN when nothing is queued. The name receives
// the destination of the packet that failed, and the control message carries the error followed by
// the address of the host that reported it. The entry is used up even if the copy fails or is cut
// short.
int ipv6_recv_error_queue(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb = sock_dequeue_err_skb(sk);

	if (!skb)
		return -EAGAIN;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	__sock_recv_timestamp(msg, sk, skb);

	struct sock_err_record *serr = SKB_EXT_ERR(skb);
	const u8 *nh = skb_network_header(skb);
	bool v6 = dgram6_skb_is_v6(skb);
	u8 origin = serr->ee.ee_origin;

	// ICMP and local reports fill the name in any case; other origins do so only if a port was
	// recorded.
	if (msg->msg_name && (origin == SO_EE_ORIGIN_LOCAL || origin == SO_EE_ORIGIN_ICMP ||
			      origin == SO_EE_ORIGIN_ICMP6 || serr->port)) {
		struct sockaddr_in6 *sin = (struct sockaddr_in6 *)msg->msg_name;

		sin->sin6_family = AF_INET6;
		sin->sin6_flowinfo = 0;
		sin->sin6_port = serr->port;
		if (v6) {
			// Steps back from the recorded destination address to the start of its own IPv6
			// header. For an ICMPv6 error that is the quoted header, not the one of the packet
			// that brought the error.
			const struct ipv6_header *ip6h = (const struct ipv6_header *)(nh + serr->addr_offset -
										      offsetof(struct ipv6_header, daddr));
			memcpy(&sin->sin6_addr, nh + serr->addr_offset, 16);
			if (np->send_flowinfo)
				sin->sin6_flowinfo = ip6h->vtc_flow & htonl(IPV6_FLOWINFO_MASK);
			sin->sin6_scope_id =
				dgram6_needs_scope(__ipv6_addr_type(&sin->sin6_addr)) ? (u32)IP6CB(skb)->iif : 0;
		} else {
			__be32 v4;
			memcpy(&v4, nh + serr->addr_offset, 4);
			dgram6_set_mapped(&sin->sin6_addr, v4);
			sin->sin6_scope_id = 0;
		}
		if (addr_len)
			*addr_len = (int)sizeof(*sin);
	}

	// Starts zeroed, so the offender address reads as all zeros when no other host reported the
	// error.
	u8 buf[sizeof(struct sock_extended_err) + sizeof(struct sockaddr_in6)] = {};
	put_unaligned_be32(serr->ee.ee_errno, buf);
	buf[4] = serr->ee.ee_origin;
	buf[5] = serr->ee.ee_type;
	buf[6] = serr->ee.ee_code;
	buf[7] = serr->ee.ee_pad;
	put_unaligned_be32(serr->ee.ee_info, buf + 8);
	put_unaligned_be32(serr->ee.ee_data, buf + 12);
	u8 *offender = buf + sizeof(struct sock_extended_err);
	bool icmp = origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6;
	bool has_iif = v6 ? IP6CB(skb)->iif != 0 : ip_skb_pktinfo(skb)->ipi_ifindex != 0;
	// Only a report that came in with a packet has an offender: one from ICMP, or one of another
	// non-local origin with a known arrival interface.
	if (icmp || (origin != SO_EE_ORIGIN_LOCAL && has_iif)) {
		if (np->rx_opts)
			ip6_datagram_recv_pktinfo(sk, msg, skb);
		if (v6) {
			const struct ipv6_header *ip6h = ipv6_hdr(skb);
			int type = __ipv6_addr_type(&ip6h->saddr);
			dgram6_put_sockaddr(offender, 0, 0, &ip6h->saddr,
					    dgram6_needs_scope(type) ? (u32)IP6CB(skb)->iif : 0);
			if (np->rx_opts)
				ip6_datagram_recv_header_ctl(sk, msg, skb);
		} else {
			struct in6_addr mapped;
			__be32 v4src;
			// The source address lies at offset 12 of an IPv4 header; it is shown to the IPv6
			// reader in mapped form.
			memcpy(&v4src, nh + 12, 4);
			dgram6_set_mapped(&mapped, v4src);
			dgram6_put_sockaddr(offender, 0, 0, &mapped, 0);
			if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
				ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
		}
	}
	put_cmsg(msg, SOL_IPV6, IPV6_ERROR_QUEUE, (int)sizeof(buf), buf);
	msg->msg_flags |= MSG_ERRQUEUE;
	kfree_skb(skb);
	return copied;
}

// Emptying the slot means each notice is read once, and a further call returns -EAGAIN until
// another one arrives. ipv6_local_rxpmtu leaves no payload in the buffer, so the result is 0 and
// the news is in the name and the control message.
int ipv6_recv_pmtu_notice(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb = xchg(&np->pmtu_notice, (struct sk_buff *)nullptr);

	if (!skb)
		return -EAGAIN;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	__sock_recv_timestamp(msg, sk, skb);

	const struct ip6_mtuinfo *info = dgram6_notice_info(skb);
	if (msg->msg_name) {
		struct sockaddr_in6 *sin = (struct sockaddr_in6 *)msg->msg_name;

		sin->sin6_family = AF_INET6;
		sin->sin6_flowinfo = 0;
		sin->sin6_port = 0;
		sin->sin6_scope_id = info->ip6m_addr.sin6_scope_id;
		sin->sin6_addr = info->ip6m_addr.sin6_addr;
		if (addr_len)
			*addr_len = (int)sizeof(*sin);
	}
	// Written out field by field: 28 bytes of socket address followed by the 4-byte MTU, 32 in
	// all.
	u8 buf[sizeof(struct ip6_mtuinfo)];
	dgram6_put_sockaddr(buf, 0, 0, &info->ip6m_addr.sin6_addr, info->ip6m_addr.sin6_scope_id);
	put_unaligned_be32(info->ip6m_mtu, buf + sizeof(struct sockaddr_in6));
	put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, (int)sizeof(buf), buf);
	kfree_skb(skb);
	return copied;
}

/* ---- Receive ancillary data ---- */

static void dgram6_put_int(struct msghdr *msg, int type, u32 v)
{
	u8 buf[4];
	put_unaligned_be32(v, buf);
	put_cmsg(msg, SOL_IPV6, type, sizeof(buf), buf);
}

static void dgram6_put_pktinfo(struct msghdr *msg, int type, const struct in6_addr *addr, int ifindex)
{
	u8 buf[sizeof(struct in6_pktinfo)];
	memcpy(buf, addr, 16);
	put_unaligned_be32((u32)ifindex, buf + 16);
	put_cmsg(msg, SOL_IPV6, type, sizeof(buf), buf);
}

// Arrival interface and destination of an IPv6 packet, or of an IPv4 one on a dual-stack socket.
static void dgram6_arrival(struct sk_buff *skb, struct in6_addr *addr, int *ifindex)
{
	if (dgram6_skb_is_v6(skb)) {
		*ifindex = IP6CB(skb)->iif;
		*addr = ipv6_hdr(skb)->daddr;
	} else {
		__be32 v4dst;
		// Offset 16 of an IPv4 header holds the destination address.
		memcpy(&v4dst, skb_network_header(skb) + 16, 4);
		*ifindex = ip_skb_pktinfo(skb)->ipi_ifindex;
		dgram6_set_mapped(addr, v4dst);
	}
}

void ip6_datagram_recv_pktinfo(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np || !(np->rx_opts & IPV6_RX_PKTINFO))
		return;
	struct in6_addr addr;
	int ifindex;
	dgram6_arrival(skb, &addr, &ifindex);
	if (ifindex >= 0)
		dgram6_put_pktinfo(msg, IPV6_PKTINFO, &addr, ifindex);
}

// Each bit in rx_opts asks for one kind of message. The bits ending in 2292 use separate option
// numbers and are tested on their own, so one packet can yield both forms. The network header is
// read as IPv6 throughout, which is why ipv6_recv_error_queue calls this for IPv6 packets only.
void ip6_datagram_recv_header_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet6_skb_parm *opt = IP6CB(skb);
	u8 *nh = skb_network_header(skb);
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	u16 rx = np ? np->rx_opts : 0;

	if (rx & IPV6_RX_HOPLIMIT)
		dgram6_put_int(msg, IPV6_CMSG_HOPLIMIT, ip6h->hop_limit);
	if (rx & IPV6_RX_TCLASS)
		dgram6_put_int(msg, IPV6_TCLASS, ipv6_header_tclass(ip6h));
	if (rx & IPV6_RX_FLOWINFO) {
		__be32 fi = ip6h->vtc_flow & htonl(IPV6_FLOWINFO_MASK);
		if (fi)
			put_cmsg(msg, SOL_IPV6, IPV6_FLOW_INFO, sizeof(fi), &fi);
	}
	if ((rx & IPV6_RX_HOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
		// A hop-by-hop header directly follows the fixed header. Its length byte counts 8-byte
		// units after the first, so 0 means 8 bytes and 2 means 24.
		u8 *ptr = nh + sizeof(struct ipv6_header);
		put_cmsg(msg, SOL_IPV6, IPV6_HOPOPTS, (ptr[1] + 1) << 3, ptr);
	}
	if (opt->lastopt && (rx & (IPV6_RX_DSTOPTS | IPV6_RX_RTHDR))) {
		// lastopt is the offset of a header, not of its end, so the loop includes it: with headers
		// at 40 and 48 and lastopt 48, both are visited and the walk stops after the second.
		unsigned int off = sizeof(struct ipv6_header);
		u8 nexthdr = ip6h->nexthdr;

		// Every header up to the last one the receive path parsed, in wire order.
		while (off <= opt->lastopt) {
			u8 *ptr = nh + off;
			unsigned int len;

			switch (nexthdr) {
			case NEXTHDR_DEST:
				len = (ptr[1] + 1) << 3;
				if (rx & IPV6_RX_DSTOPTS)
					put_cmsg(msg, SOL_IPV6, IPV6_DSTOPTS, (int)len, ptr);
				break;
			case NEXTHDR_ROUTING:
				len = (ptr[1] + 1) << 3;
				if (rx & IPV6_RX_RTHDR)
					put_cmsg(msg, SOL_IPV6, IPV6_RTHDR, (int)len, ptr);
				break;
			case NEXTHDR_AUTH:
				// The authentication header counts 4-byte units less two, so a length byte of 4
				// means 24 bytes. Using the 8-byte rule here would put every later header at a
				// wrong offset.
				len = (ptr[1] + 2) << 2;
				break;
			default:
				len = (ptr[1] + 1) << 3;
				break;
			}
			// Byte 0 names the type of the following header, so it is taken before the offset
			// moves on.
			nexthdr = ptr[0];
			off += len;
		}
	}
	if (rx & IPV6_RX_PKTINFO_2292) {
		struct in6_addr addr;
		int ifindex;
		dgram6_arrival(skb, &addr, &ifindex);
		dgram6_put_pktinfo(msg, IPV6_RFC2292_PKTINFO, &addr, ifindex);
	}
	if (rx & IPV6_RX_HOPLIMIT_2292)
		dgram6_put_int(msg, IPV6_RFC2292_HOPLIMIT, ip6h->hop_limit);
	if ((rx & IPV6_RX_HOPOPTS_2292) && (opt->flags & IP6SKB_HOPBYHOP)) {
		u8 *ptr = nh + sizeof(struct ipv6_header);
		put_cmsg(msg, SOL_IPV6, IPV6_RFC2292_HOPOPTS, (ptr[1] + 1) << 3, ptr);
	}
	// dst0, srcrt and dst1 are offsets from the network header. 0 can stand for absent because the
	// fixed IPv6 header lies there.
	if ((rx & IPV6_RX_DSTOPTS_2292) && opt->dst0) {
		u8 *ptr = nh + opt->dst0;
		put_cmsg(msg, SOL_IPV6, IPV6_RFC2292_DSTOPTS, (ptr[1] + 1) << 3, ptr);
	}
	if ((rx & IPV6_RX_RTHDR_2292) && opt->srcrt) {
		u8 *ptr = nh + opt->srcrt;
		put_cmsg(msg, SOL_IPV6, IPV6_RFC2292_RTHDR, (ptr[1] + 1) << 3, ptr);
	}
	if ((rx & IPV6_RX_DSTOPTS_2292) && opt->dst1) {
		u8 *ptr = nh + opt->dst1;
		put_cmsg(msg, SOL_IPV6, IPV6_RFC2292_DSTOPTS, (ptr[1] + 1) << 3, ptr);
	}
	if (rx & IPV6_RX_ORIGDST) {
		__be16 ports[2];
		int toff = skb_transport_offset(skb);

		// The first four transport bytes are the source and destination ports, and ports[1] is the
		// destination. If the packet is too short for them, the message is left out.
		if (toff >= 0 && skb_copy_bits(skb, toff, ports, sizeof(ports)) == 0) {
			u8 buf[sizeof(struct sockaddr_in6)];
			int type = __ipv6_addr_type(&ip6h->daddr);
			dgram6_put_sockaddr(buf, ports[1], 0, &ip6h->daddr,
					    dgram6_needs_scope(type) ? (u32)opt->iif : 0);
			put_cmsg(msg, SOL_IPV6, IPV6_RECV_ORIG_DST, sizeof(buf), buf);
		}
	}
	if ((rx & IPV6_RX_FRAGSIZE) && opt->frag_max_size)
		dgram6_put_int(msg, IPV6_RECV_FRAG_SIZE, opt->frag_max_size);
}

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	ip6_datagram_recv_pktinfo(sk, msg, skb);
	ip6_datagram_recv_header_ctl(sk, msg, skb);
}

/* ---- Send ancillary data ---- */

#define DGRAM6_CMSG_HDR 12u

// An extension header carried in a message of len bytes: checked, else an error.
static int dgram6_cmsg_header(struct net_namespace *net, const u8 *data, u32 len, struct ipv6_opt_hdr **hdr)
{
	// len includes the 12-byte message header, so the two bytes holding the option's type and
	// length exist only from 14 on. On success hdr points into the caller's buffer, which must
	// outlive the option block that refers to it.
	if (len < DGRAM6_CMSG_HDR + 2)
		return -EINVAL;
	*hdr = (struct ipv6_opt_hdr *)data;
	// The header states its own size: a length byte of 1 means 16 bytes and so needs a message of
	// at least 28.
	if ((u32)ipv6_optlen(*hdr) + DGRAM6_CMSG_HDR > len)
		return -EINVAL;
	if (!ns_capable(net->owner_user_ns, CAP_NET_RAW))
		return -EPERM;
	return 0;
}

// The flow's source from a packet-info message, checked against the host's addresses.
static int dgram6_cmsg_pktinfo(struct net_namespace *net, struct sock *sk, const u8 *data, struct flowi6 *fl6)
{
	struct in6_addr addr;
	memcpy(&addr, data, 16);
	int ifindex = (int)get_unaligned_be32(data + 16);
	int bound = sk->skc_bound_dev_if;
	int err = 0;

	// The devices found below carry no reference, so every use of them, the address check
	// included, stays inside this read section.
	rcu_read_lock();
	if (ifindex) {
		// A message may move the flow off its interface only if that is the socket's bound device
		// and the L3 master of the one named: with both at 5, naming 7 is accepted when 5 is the
		// master of 7.
		if (fl6->common.oif && ifindex != fl6->common.oif) {
			struct net_device *dev = bound == fl6->common.oif ? dev_get_by_index_rcu(net, ifindex) : nullptr;
			if (!dev || (ifindex != bound && l3mdev_master_ifindex_rcu(dev) != bound)) {
				err = -EINVAL;
				goto out;
			}
		}
		fl6->common.oif = ifindex;
	}
	{
		int addr_type = __ipv6_addr_type(&addr);
		struct net_device *dev = nullptr;

		if (fl6->common.oif) {
			dev = dev_get_by_index_rcu(net, fl6->common.oif);
			if (!dev) {
				err = -ENODEV;
				goto out;
			}
		} else if ((addr_type & 0xffff) & IPV6_ADDR_LINKLOCAL) {
			err = -EINVAL;
			goto out;
		}
		if ((addr_type & 0xffff) != IPV6_ADDR_ANY) {
			// The upper half of the type holds the scope, with 2 for link scope. Up to there the
			// address must belong to dev itself; wider ones may sit on another interface.
			bool strict = ((unsigned int)addr_type >> 16) <= 2;
			bool nonlocal = READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind) ||
					inet_test_bit(INET_FLAGS_FREEBIND, sk) || inet_test_bit(INET_FLAGS_TRANSPARENT, sk);

			if (!nonlocal && !ipv6_chk_addr_and_flags(net, &addr, dev, !strict, 0, IFA_F_TENTATIVE) &&
			    !ipv6_chk_acast_addr_src(net, dev, &addr)) {
				err = -EINVAL;
				goto out;
			}
			// Not reached for the unspecified address, so a message can choose the interface alone
			// and leave the source as it was.
			fl6->saddr = addr;
		}
	}
out:
	rcu_read_unlock();
	return err;
}

// Applies the messages in order to the flow, the cookie and its option block. Messages at other
// levels are skipped, while an unknown IPv6 type is an error. A failure does not take back what
// earlier messages changed, so the caller should not send with these values afterwards.
int ip6_datagram_send_ctl(struct net_namespace *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipcm6_cookie *ipc6)
{
	const u8 *p = (const u8 *)msg->msg_control;
	unsigned int left = msg->msg_controllen;
	struct ipv6_txoptions *opt = ipc6->opt;

	if (!p || left < DGRAM6_CMSG_HDR)
		return 0;
	while (left >= DGRAM6_CMSG_HDR) {
		u32 len = get_unaligned_be32(p);
		int level = (int)get_unaligned_be32(p + 4);
		int type = (int)get_unaligned_be32(p + 8);
		const u8 *data = p + DGRAM6_CMSG_HDR;
		int err = 0;

		// Keeps the reads inside the buffer. The lower bound also makes the loop advance, since a
		// length of 0 would leave it on the same message.
		if (len < DGRAM6_CMSG_HDR || len > left)
			return -EINVAL;
		if (level == SOL_SOCKET) {
			struct sock_tx_params params = {ipc6->transmit_time, ipc6->mark, ipc6->tsflags};

			err = __sock_cmsg_send(sk, p, &params);
			ipc6->transmit_time = params.transmit_time;
			ipc6->mark = params.mark;
			ipc6->tsflags = params.tsflags;
			if (err)
				return err;
		} else if (level == SOL_IPV6) {
			struct ipv6_opt_hdr *hdr;

			switch (type) {
			case IPV6_RFC2292_PKTINFO:
			case IPV6_PKTINFO:
				if (len < DGRAM6_CMSG_HDR + sizeof(struct in6_pktinfo))
					return -EINVAL;
				err = dgram6_cmsg_pktinfo(net, sk, data, fl6);
				break;
			case IPV6_FLOW_INFO: {
				if (len < DGRAM6_CMSG_HDR + 4)
					return -EINVAL;
				__be32 info;
				memcpy(&info, data, 4);
				if ((fl6->flowlabel & htonl(IPV6_FLOWINFO_MASK)) &&
				    ((fl6->flowlabel ^ info) & ~htonl(IPV6_FLOWINFO_MASK)))
					return -EINVAL;
				fl6->flowlabel = info & htonl(IPV6_FLOWINFO_MASK);
				break;
			}
			case IPV6_RFC2292_HOPOPTS:
			case IPV6_HOPOPTS:
				// A null option block means the caller gives extension headers no place to go. A
				// second hop-by-hop header is refused.
				if (!opt || opt->hopopt)
					return -EINVAL;
				err = dgram6_cmsg_header(net, data, len, &hdr);
				if (err)
					return err;
				// opt_nflen totals the headers that stay in front of every fragment, opt_flen
				// those that are fragmented with the payload. Each total has to match the headers
				// attached to the block.
				opt->opt_nflen = (u16)(opt->opt_nflen + ipv6_optlen(hdr));
				opt->hopopt = hdr;
				break;
			case IPV6_RFC2292_DSTOPTS:
				if (!opt)
					return -EINVAL;
				err = dgram6_cmsg_header(net, data, len, &hdr);
				if (err)
					return err;
				// This older form refuses a second header, whereas IPV6_DSTOPTS below replaces the
				// first.
				if (opt->dst1opt)
					return -EINVAL;
				opt->opt_flen = (u16)(opt->opt_flen + ipv6_optlen(hdr));
				opt->dst1opt = hdr;
				break;
			case IPV6_RTHDRDSTOPTS:
			case IPV6_DSTOPTS:
				if (!opt)
					return -EINVAL;
				err = dgram6_cmsg_header(net, data, len, &hdr);
				if (err)
					return err;
				// A second one replaces the first, whose length leaves the block with it.
				if (type == IPV6_DSTOPTS) {
					if (opt->dst1opt)
						opt->opt_flen = (u16)(opt->opt_flen - ipv6_optlen(opt->dst1opt));
					opt->opt_flen = (u16)(opt->opt_flen + ipv6_optlen(hdr));
					opt->dst1opt = hdr;
				} else {
					if (opt->dst0opt)
						opt->opt_nflen = (u16)(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
					opt->opt_nflen = (u16)(opt->opt_nflen + ipv6_optlen(hdr));
					opt->dst0opt = hdr;
				}
				break;
			case IPV6_RFC2292_RTHDR:
			case IPV6_RTHDR:
				// Routing headers are sticky options only.
				return -EINVAL;
			case IPV6_RFC2292_HOPLIMIT:
			case IPV6_CMSG_HOPLIMIT: {
				if (len != DGRAM6_CMSG_HDR + 4)
					return -EINVAL;
				int h = (int)get_unaligned_be32(data);
				// -1 is allowed besides the 8-bit range and means that no value is chosen for this
				// send.
				if (h < -1 || h > 255)
					return -EINVAL;
				ipc6->hlimit = (s16)h;
				break;
			}
			case IPV6_TCLASS: {
				if (len != DGRAM6_CMSG_HDR + 4)
					return -EINVAL;
				int v = (int)get_unaligned_be32(data);
				if (v < -1 || v > 255)
					return -EINVAL;
				ipc6->tclass = (s16)v;
				break;
			}
			case IPV6_DONTFRAG: {
				if (len != DGRAM6_CMSG_HDR + 4)
					return -EINVAL;
				int v = (int)get_unaligned_be32(data);
				if (v < 0 || v > 1)
					return -EINVAL;
				ipc6->dontfrag = (s8)v;
				break;
			}
			default:
				return -EINVAL;
			}
			if (err)
				return err;
		}
		// The next message starts at an aligned offset. The last one may come without its padding,
		// so a step that reaches or passes the end finishes the loop; subtracting it would wrap
		// the unsigned count.
		u32 step = CMSG_ALIGN(len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

/* ---- /proc socket tables ---- */

void ip6_dgram_sock_seq_line(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int rqueue, int bucket)
{
	const struct in6_addr *dest = &sp->skc_v6_daddr;
	const struct in6_addr *src = &sp->skc_v6_rcv_saddr;
	// User ids are shown as the opener of the file sees them; without a file, the initial
	// namespace is used.
	struct user_namespace *ns = seq->file ? seq->file->f_cred->user_ns : &init_user_ns;

	// Addresses are printed as four stored 32-bit words without conversion. The constant zeros
	// fill columns for which nothing is reported here, so the later columns keep their positions.
	seq_printf(seq,
		   "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
		   "%u\n",
		   bucket, src->s6_addr32[0], src->s6_addr32[1], src->s6_addr32[2], src->s6_addr32[3], srcp,
		   dest->s6_addr32[0], dest->s6_addr32[1], dest->s6_addr32[2], dest->s6_addr32[3], destp, sp->skc_state,
		   sk_wmem_alloc_get(sp), rqueue, 0, 0UL, 0, from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   (int)refcount_read(&sp->skc_refcnt), sp, (unsigned int)atomic_read(&sp->sk_drops));
}
