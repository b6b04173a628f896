// The IPv6 side of connection sockets: routing a request's SYN-ACK and
// a connected socket's segments (through its routing header), re-routing
// after a path-MTU change, and the peer's socket address.
#include <net/inet6_connection_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/request_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/sock.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <uapi/in.h>

struct dst_entry *inet6_csk_route_req(const struct sock *sk, struct flowi6 *fl6, const struct request_sock *req,
				      u8 proto)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr final;

	memset(fl6, 0, sizeof(*fl6));
	fl6->common.proto = proto;
	fl6->daddr = ireq->ir_v6_rmt_addr;
	rcu_read_lock();
	const struct in6_addr *final_p = fl6_update_dst(fl6, np ? rcu_dereference(np->sticky_opts) : nullptr, &final);
	rcu_read_unlock();
	fl6->saddr = ireq->ir_v6_loc_addr;
	fl6->common.oif = ireq->ir_iif;
	fl6->common.mark = ireq->ir_mark;
	fl6->dport = ireq->ir_rmt_port;
	fl6->sport = htons(ireq->ir_num);
	fl6->common.uid = (u32)sk->sk_uid;

	struct dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
	return IS_ERR(dst) ? nullptr : dst;
}

namespace {

// Fills the flow of a connected socket; the final destination goes to *final.
const struct in6_addr *inet6_csk_flow(struct sock *sk, struct flowi6 *fl6, struct in6_addr *final)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	memset(fl6, 0, sizeof(*fl6));
	fl6->common.proto = (u8)sk->sk_protocol;
	fl6->daddr = sk->skc_v6_daddr;
	fl6->saddr = np->src_addr;
	fl6->flowlabel = np->flowinfo_out & htonl(IPV6_FLOWLABEL_MASK);
	// An ECN-capable class puts ECT(0) into the key, as the header will carry it.
	if (np->traffic_class & 2)
		fl6->flowlabel |= htonl(0x00200000);
	fl6->common.oif = sk->skc_bound_dev_if;
	fl6->common.mark = sk->sk_mark;
	fl6->sport = inet_sk(sk)->inet_sport;
	fl6->dport = sk->skc_dport;
	fl6->common.uid = (u32)sk->sk_uid;
	rcu_read_lock();
	const struct in6_addr *final_p = fl6_update_dst(fl6, rcu_dereference(np->sticky_opts), final);
	rcu_read_unlock();
	return final_p;
}

} // namespace

struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr final;
	const struct in6_addr *final_p = inet6_csk_flow(sk, fl6, &final);

	struct dst_entry *dst = __sk_dst_check(sk, np->route_cookie);
	if (dst)
		return dst;
	dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
	if (IS_ERR(dst))
		return dst;
	// The socket keeps the route and the cookie that tells when it went stale.
	np->route_cookie = rt6_get_cookie((const struct rt6_info *)dst);
	sk_setup_caps(sk, dst);
	np->route_daddr = nullptr;
	np->route_saddr = nullptr;
	return dst;
}

int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 fl6;
	int res;

	(void)fl;
	rcu_read_lock();
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
	if (IS_ERR(dst)) {
		WRITE_ONCE(sk->sk_err_soft, -(int)PTR_ERR(dst));
		sk->sk_route_caps = 0;
		kfree_skb(skb);
		rcu_read_unlock();
		return (int)PTR_ERR(dst);
	}
	skb_dst_set_noref(skb, dst);
	// The route was looked up towards the first hop; the header names the real peer.
	fl6.daddr = sk->skc_v6_daddr;
	res = ip6_xmit(sk, skb, &fl6, sk->sk_mark, rcu_dereference(np->sticky_opts), np->traffic_class,
		       sk->sk_priority);
	rcu_read_unlock();
	return res;
}

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);

	if (IS_ERR(dst))
		return nullptr;
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
	dst = inet6_csk_route_socket(sk, &fl6);
	return IS_ERR(dst) ? nullptr : dst;
}

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	auto *sin6 = (struct sockaddr_in6 *)uaddr;
	const struct in6_addr *a = &sk->skc_v6_daddr;
	int type = ipv6_addr_type(a);

	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr = *a;
	sin6->sin6_port = sk->skc_dport;
	sin6->sin6_flowinfo = 0;
	bool scoped = (type & IPV6_ADDR_LINKLOCAL) ||
		      ((type & IPV6_ADDR_MULTICAST) && (ipv6_addr_mc_scope(a) == 1 || ipv6_addr_mc_scope(a) == 2));
	sin6->sin6_scope_id = scoped ? (u32)sk->skc_bound_dev_if : 0;
}
