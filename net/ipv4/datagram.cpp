// connect() on IPv4 datagram sockets: route to the peer once, fix the
// source, cache the route; and the disconnect that undoes it.
#include <net/inet_sock.h>
#include <zelvo/bpf-cgroup.h>
#include <net/in_device.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/snmp.h>
#include <net/sock_reuseport.h>
#include <net/dst.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/random.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

// The route lookup's flag in the TOS byte: link scope only.
static constexpr u8 ROUTE_TOS_ONLINK = 0x01;
// Flow flag: the source need not be a local address.
static constexpr u8 ROUTE_FLOW_ANYSRC = 0x01;

// The 0x1e mask keeps bits 1 to 4 of the socket's tos and leaves bit 0 free for ROUTE_TOS_ONLINK.
// A tos of 0xb8 gives 0x18, or 0x19 when the socket is set to local routes.
static u8 ip_sock_route_tos(const struct sock *sk)
{
	return (u8)((inet_sk(sk)->tos & 0x1e) | (sock_flag(sk, SK_FLAG_LOCALROUTE) ? ROUTE_TOS_ONLINK : 0));
}

// The cork's flow key for a route from the socket to daddr:dport.
static struct flowi4 *ip_sock_flow(struct sock *sk, __be32 daddr, __be32 saddr, __be16 dport, int oif)
{
	struct inet_sock *inet = inet_sk(sk);
	// The key is built in place in the socket's cork, so a later call overwrites it. Callers pass
	// it to the route lookup, and the connect reads the chosen addresses back from it.
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;

	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = oif;
	fl4->flowi4_mark = sk->sk_mark;
	fl4->flowi4_tos = ip_sock_route_tos(sk);
	fl4->flowi4_proto = (u8)sk->sk_protocol;
	fl4->flowi4_flags = inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? ROUTE_FLOW_ANYSRC : 0;
	fl4->flowi4_uid = sk->sk_uid;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet->inet_sport;
	return fl4;
}

// The answer is a bool because the device pointer must not be used once the RCU section ends. A
// missing device counts as no master.
static bool ip_sock_oif_is_l3_master(struct net_namespace *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	bool master = dev && netif_is_l3_master(dev);
	rcu_read_unlock();
	return master;
}

int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *usin = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);

	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	// The old route goes first, so a connect that fails further down leaves the socket with no
	// cached route.
	sk_dst_reset(sk);

	int oif = sk->skc_bound_dev_if;
	__be32 saddr = inet->inet_saddr;
	if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
		// Multicast takes its device from mc_index when the socket is unbound or bound to a
		// layer-3 master. A binding to another device wins.
		if (!oif || ip_sock_oif_is_l3_master(sock_net(sk), oif))
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	} else if (!oif) {
		oif = inet->uc_index;
	}

	struct flowi4 *fl4 = ip_sock_flow(sk, usin->sin_addr.s_addr, saddr, usin->sin_port, oif);
	struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt)) {
		int err = (int)PTR_ERR(rt);
		if (err == -ENETUNREACH)
			ip_stats_inc(sock_net(sk), ip_mib::OutNoRoutes);
		return err;
	}

	if ((rt->rt_flags & IPV4_RT_BROADCAST) && !sock_flag(sk, SK_FLAG_BROADCAST)) {
		// This route will not be cached, so its reference is given back here.
		dst_release(&rt->dst);
		return -EACCES;
	}
	// The lookup has left its chosen source in fl4->saddr. Addresses set earlier are kept; a
	// receive address filled in here calls for a rehash, since the socket's place in the hash can
	// depend on it.
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4->saddr;
	if (!sk->skc_rcv_saddr) {
		sk->skc_rcv_saddr = fl4->saddr;
		if (sk->skc_prot->rehash)
			sk->skc_prot->rehash(sk);
	}
	sk->skc_daddr = fl4->daddr;
	sk->skc_dport = usin->sin_port;
	reuseport_has_conns_set(sk);
	sk->skc_state = SK_ST_ESTABLISHED;
	u32 txhash = get_random_u32();
	sk->sk_txhash = txhash ? txhash : 1;
	atomic_set(&inet->inet_id, get_random_u16());
	// The cache takes over the route's reference, so this path has no release.
	sk_dst_set(sk, &rt->dst);
	return 0;
}

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	lock_sock(sk);
	int res = __ip4_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}

void ip4_datagram_release_cb(struct sock *sk)
{
	struct dst_entry *dst = sk->sk_dst_cache;

	// A cached route stays while it is not obsolete or its check still accepts it. Otherwise the
	// lookup is repeated for the connected peer, and a failure leaves the cache empty.
	if (!dst || !dst->obsolete || dst->ops->check(dst, 0))
		return;

	struct inet_sock *inet = inet_sk(sk);
	__be32 daddr = sk->skc_daddr;
	struct ip_options_record *opt = rcu_dereference_protected(inet->inet_opt, 1);
	// With a source route the packet goes to the first hop, so that is the address to route to.
	if (opt && opt->opt.srr)
		daddr = opt->opt.first_hop;
	struct flowi4 *fl4 = ip_sock_flow(sk, daddr, inet->inet_saddr, sk->skc_dport, sk->skc_bound_dev_if);
	struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	sk_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
}

/* ---- UDP's side ---- */

int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	return cgroup_bpf_run_sock_addr_locked(sk, uaddr, &addr_len, cg_connect4, nullptr, nullptr);
}

int __udp_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);

	sk->skc_state = SK_ST_CLOSE;
	sk->skc_daddr = 0;
	sk->skc_dport = 0;
	sk->skc_bound_dev_if = 0;
	// An address bound by the user survives. One filled in by connect is cleared, and a socket
	// whose port the user bound is rehashed under the cleared address; with any other port it
	// leaves the hash below.
	if (!(sk->sk_userlocks & SK_USERLOCK_BINDADDR)) {
		inet->inet_saddr = 0;
		sk->skc_rcv_saddr = 0;
		if (sk->skc_family == AF_INET6) {
			memset(&sk->skc_v6_rcv_saddr, 0, sizeof(sk->skc_v6_rcv_saddr));
		}
		if ((sk->sk_userlocks & SK_USERLOCK_BINDPORT) && sk->skc_prot->rehash)
			sk->skc_prot->rehash(sk);
	}
	if (!(sk->sk_userlocks & SK_USERLOCK_BINDPORT)) {
		sk->skc_prot->unhash(sk);
		inet->inet_sport = 0;
	}
	sk_dst_reset(sk);
	return 0;
}

int udp_disconnect(struct sock *sk, int flags)
{
	lock_sock(sk);
	__udp_disconnect(sk, flags);
	release_sock(sk);
	return 0;
}

int udp_abort(struct sock *sk, int err)
{
	// A program that ends sockets runs with the lock already held.
	bool locked = current->bpf_ctx != nullptr;

	if (!locked)
		lock_sock(sk);
	// A socket being destroyed is left to its close.
	if (!sock_flag(sk, SK_FLAG_DEAD)) {
		// The error is set before the report, so that whoever is woken finds it.
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
		__udp_disconnect(sk, 0);
	}
	if (!locked)
		release_sock(sk);
	return 0;
}
