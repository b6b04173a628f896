// Sockets for networking programs: finding one by its address and ports,
// holding and releasing it, steering a packet or a new connection to it,
// picking a member of a port-sharing group, and what a socket tells about
// its owner and control group.
#include <net/bpf_net_progs.h>
#include <net/inet6_hashtables.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/ipv6_service.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/xdp.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/bug.h>
#include <zelvo/cgroup.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/kernfs.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>

struct mptcp_sock;
struct mptcp_sock *mptcp_sock_from_subflow(struct sock *sk);

#define BPF_SOCK_TUPLE_V4_LEN 12
#define BPF_SOCK_TUPLE_V6_LEN 36
#define SK_LOOKUP_F_REPLACE 1ULL
#define SK_LOOKUP_F_NO_REUSEPORT 2ULL
#define REUSEPORT_SOCKARRAY_MAP 20

// ---- Socket kinds ----

// A request socket stands for its listener.
static struct sock *full_sk_of(struct sock *sk)
{
	if (sk && sk->skc_state == SK_ST_NEW_SYN_RECV)
		return inet_reqsk(sk)->rsk_listener;
	return sk;
}

// Sockets not freed after a grace period are handed out with a reference.
static bool sk_is_refcounted(const struct sock *sk)
{
	return !sk_fullsock(sk) || !sock_flag(sk, SK_FLAG_RCU_FREE);
}

// ---- Lookups ----

// The tuple's fields, in its family's layout.
struct sock_tuple {
	__be32 saddr4, daddr4;
	struct in6_addr saddr6, daddr6;
	__be16 sport, dport;
};

static void read_tuple(const u8 *t, int family, struct sock_tuple *out)
{
	if (family == AF_INET) {
		memcpy(&out->saddr4, t, 4);
		memcpy(&out->daddr4, t + 4, 4);
		memcpy(&out->sport, t + 8, 2);
		memcpy(&out->dport, t + 10, 2);
	} else {
		memcpy(&out->saddr6, t, 16);
		memcpy(&out->daddr6, t + 16, 16);
		memcpy(&out->sport, t + 32, 2);
		memcpy(&out->dport, t + 34, 2);
	}
}

static struct sock *sk_lookup_tuple(struct net_namespace *net, const struct sock_tuple *t, int family, u8 proto,
				    int dif, int sdif)
{
	struct inet_hashinfo *hinfo = net->ipv4.tcp_death_row.hashinfo;
	struct sock *sk = nullptr;
	bool refcounted = false;

	if (family == AF_INET && proto == IPPROTO_TCP) {
		sk = __inet_lookup_established(net, hinfo, t->saddr4, t->sport, t->daddr4, ntohs(t->dport), dif, sdif);
		refcounted = sk != nullptr;
		if (!sk)
			sk = __inet_lookup_listener(net, hinfo, nullptr, 0, t->saddr4, t->sport, t->daddr4, ntohs(t->dport),
						    dif, sdif);
	} else if (family == AF_INET) {
		sk = __udp4_lib_lookup(net, t->saddr4, t->sport, t->daddr4, t->dport, dif, sdif, net->ipv4.inet.udp_table,
				       nullptr);
	} else if (proto == IPPROTO_TCP) {
		sk = __inet6_lookup_established(net, hinfo, &t->saddr6, t->sport, &t->daddr6, ntohs(t->dport), dif, sdif);
		refcounted = sk != nullptr;
		if (!sk)
			sk = inet6_lookup_listener(net, hinfo, nullptr, 0, &t->saddr6, t->sport, &t->daddr6, ntohs(t->dport),
						   dif, sdif);
	} else {
		const struct ipv6_bpf_stub *stub = READ_ONCE(ipv6_bpf_stub);
		if (stub)
			sk = stub->udp6_lib_lookup(net, &t->saddr6, t->sport, &t->daddr6, t->dport, dif, sdif,
						   net->ipv4.inet.udp_table, nullptr);
	}
	// A socket without a reference is safe only while the grace period holds it.
	if (sk && !refcounted && !sock_flag(sk, SK_FLAG_RCU_FREE)) {
		WARN_ONCE(1, "Found non-RCU, unreferenced socket!");
		sk = nullptr;
	}
	return sk;
}

// The VRF slave index a packet came in on, from its IP control block.
static int sdif_of_packet(const struct sk_buff *skb, int family)
{
	if (!skb)
		return 0;
	if (family == AF_INET)
		return (ip_cb(skb)->flags & IP_CB_L3SLAVE) ? ip_cb(skb)->iif : 0;
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
}

struct sock *__bpf_skc_lookup(struct sk_buff *skb, const void *tuple, u32 len, struct net_namespace *caller_net,
			      u32 ifindex, u8 proto, u64 netns_id, u64 flags, int sdif)
{
	struct sock_tuple t = {};
	int family;

	if (len == BPF_SOCK_TUPLE_V4_LEN)
		family = AF_INET;
	else if (len == BPF_SOCK_TUPLE_V6_LEN)
		family = AF_INET6;
	else
		return nullptr;
	// Ids with the low half negative mean "here"; any other id has no upper half.
	if (flags || (!((s32)netns_id < 0) && (netns_id >> 32)))
		return nullptr;
	read_tuple((const u8 *)tuple, family, &t);
	if (sdif < 0)
		sdif = sdif_of_packet(skb, family);
	if ((s32)netns_id < 0)
		return sk_lookup_tuple(caller_net, &t, family, proto, (int)ifindex, sdif);

	struct net_namespace *net = get_net_ns_by_id(caller_net, (int)netns_id);
	if (!net)
		return nullptr;
	struct sock *sk = sk_lookup_tuple(net, &t, family, proto, (int)ifindex, sdif);
	net_release(net);
	return sk;
}

struct sock *__bpf_sk_lookup(struct sk_buff *skb, const void *tuple, u32 len, struct net_namespace *caller_net,
			     u32 ifindex, u8 proto, u64 netns_id, u64 flags, int sdif)
{
	struct sock *sk = __bpf_skc_lookup(skb, tuple, len, caller_net, ifindex, proto, netns_id, flags, sdif);

	if (!sk)
		return nullptr;
	struct sock *full = full_sk_of(sk);
	// A time-wait socket, or a request whose listener is gone, is nothing a program may hold.
	if (!full || !sk_fullsock(full)) {
		sock_gen_put(sk);
		return nullptr;
	}
	if (full != sk) {
		sock_gen_put(sk);
		if (!sock_flag(full, SK_FLAG_RCU_FREE)) {
			WARN_ONCE(1, "Found non-RCU, unreferenced socket!");
			return nullptr;
		}
	}
	return full;
}

// Where a program type's lookups start: namespace, interface and slave interface.
struct lookup_origin {
	struct net_namespace *net;
	u32 ifindex;
	int sdif;
};

static int dev_sdif(const struct net_device *dev) { return netif_is_l3_slave(dev) ? dev->ifindex : 0; }

// Traffic control: the packet's device.
static struct lookup_origin tc_origin(struct sk_buff *skb)
{
	return {dev_net(skb->dev), (u32)skb->dev->ifindex, dev_sdif(skb->dev)};
}

// Control-group and stream programs: the device if there is one, else the packet's socket.
static struct lookup_origin skb_origin(struct sk_buff *skb)
{
	if (skb->dev)
		return {dev_net(skb->dev), (u32)skb->dev->ifindex, -1};
	return {sock_net(skb->sk), 0, -1};
}

static struct lookup_origin xdp_origin(struct xdp_buff *xdp)
{
	struct net_device *dev = xdp->rx_queue->device;
	return {dev_net(dev), (u32)dev->ifindex, dev_sdif(dev)};
}

static struct lookup_origin sock_addr_origin(struct bpf_sock_addr_kern *ctx) { return {sock_net(ctx->sk), 0, 0}; }

static u64 sk_result(struct sock *sk) { return (u64)(unsigned long)sk; }

// One entry per program type and helper: the origin of the context, then the lookup.
#define LOOKUP_ENTRY(name, ctx_type, origin, skb_expr, lookup, proto)                                                \
	static u64 name(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags)                                       \
	{                                                                                                           \
		ctx_type *c = (ctx_type *)(unsigned long)ctx;                                                       \
		struct lookup_origin o = origin(c);                                                                 \
		return sk_result(lookup(skb_expr, (const void *)(unsigned long)tuple, (u32)len, o.net, o.ifindex,   \
					proto, netns_id, flags, o.sdif));                                           \
	}
#define LOOKUP_SET(prefix, ctx_type, origin, skb_expr)                                                              \
	LOOKUP_ENTRY(prefix##_sk_lookup_tcp, ctx_type, origin, skb_expr, __bpf_sk_lookup, IPPROTO_TCP)              \
	LOOKUP_ENTRY(prefix##_sk_lookup_udp, ctx_type, origin, skb_expr, __bpf_sk_lookup, IPPROTO_UDP)              \
	LOOKUP_ENTRY(prefix##_skc_lookup_tcp, ctx_type, origin, skb_expr, __bpf_skc_lookup, IPPROTO_TCP)
LOOKUP_SET(bpf_tc, struct sk_buff, tc_origin, c)
LOOKUP_SET(bpf_skb, struct sk_buff, skb_origin, c)
LOOKUP_SET(bpf_xdp, struct xdp_buff, xdp_origin, nullptr)
LOOKUP_SET(bpf_sock_addr, struct bpf_sock_addr_kern, sock_addr_origin, nullptr)

#define SOCK_PROTO(fn, pkt, ret, a1, a2, a3, a4, a5, ret_id)                                                        \
	{.func = fn, .pkt_access = pkt, .might_sleep = false, .ret_type = (u32)(ret), .arg1_type = (u32)(a1),      \
	 .arg2_type = (u32)(a2), .arg3_type = (u32)(a3), .arg4_type = (u32)(a4), .arg5_type = (u32)(a5),           \
	 .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr,            \
	 .arg5_btf_id = nullptr, .ret_btf_id = ret_id, .allowed = nullptr}
#define LOOKUP_PROTO(fn, ret)                                                                                      \
	SOCK_PROTO(fn, true, (u32)(ret) | (u32)PTR_MAYBE_NULL, ARG_PTR_TO_CTX, (u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY, \
		   ARG_CONST_SIZE, ARG_ANYTHING, ARG_ANYTHING, nullptr)
#define LOOKUP_PROTOS(prefix)                                                                                       \
	const struct bpf_func_proto prefix##_sk_lookup_tcp_proto = LOOKUP_PROTO(prefix##_sk_lookup_tcp, RET_PTR_TO_SOCKET); \
	const struct bpf_func_proto prefix##_sk_lookup_udp_proto = LOOKUP_PROTO(prefix##_sk_lookup_udp, RET_PTR_TO_SOCKET); \
	const struct bpf_func_proto prefix##_skc_lookup_tcp_proto =                                                 \
		LOOKUP_PROTO(prefix##_skc_lookup_tcp, RET_PTR_TO_SOCK_COMMON);
LOOKUP_PROTOS(bpf_tc)
LOOKUP_PROTOS(bpf_skb)
LOOKUP_PROTOS(bpf_xdp)
LOOKUP_PROTOS(bpf_sock_addr)

// ---- Holding and handing back ----

u64 bpf_sk_release(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;

	if (sk_is_refcounted(sk))
		sock_gen_put(sk);
	return 0;
}
const struct bpf_func_proto bpf_sk_release_proto =
	SOCK_PROTO(bpf_sk_release, false, RET_INTEGER, (u32)ARG_PTR_TO_SOCK_COMMON | (u32)OBJ_RELEASE, 0, 0, 0, 0,
		   nullptr);

u64 bpf_get_listener_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = full_sk_of((struct sock *)(unsigned long)skp);

	if (sk && sk->skc_state == SK_ST_LISTEN && sock_flag(sk, SK_FLAG_RCU_FREE))
		return sk_result(sk);
	return 0;
}
const struct bpf_func_proto bpf_get_listener_sock_proto =
	SOCK_PROTO(bpf_get_listener_sock, false, (u32)RET_PTR_TO_SOCKET | (u32)PTR_MAYBE_NULL, ARG_PTR_TO_SOCK_COMMON,
		   0, 0, 0, 0, nullptr);

// ---- Steering ----

// Traffic-control ingress: the packet is delivered to sk, which it holds until freed.
u64 bpf_sk_assign(u64 skbp, u64 skp, u64 flags, u64, u64)
{
	struct sk_buff *skb = (struct sk_buff *)(unsigned long)skbp;
	struct sock *sk = (struct sock *)(unsigned long)skp;

	if (!sk || flags)
		return (u64)-EINVAL;
	if (!skb->tc_at_ingress)
		return (u64)-EOPNOTSUPP;
	if (dev_net(skb->dev) != sock_net(sk))
		return (u64)-ENETUNREACH;
	if (sk_unhashed(sk))
		return (u64)-EOPNOTSUPP;
	if (sk_is_refcounted(sk) && !refcount_inc_not_zero(&sk->skc_refcnt))
		return (u64)-ENOENT;
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_pfree;
	return 0;
}
const struct bpf_func_proto bpf_sk_assign_proto =
	SOCK_PROTO(bpf_sk_assign, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_SOCK_COMMON, ARG_ANYTHING, 0, 0, nullptr);

static bool sk_is_type(const struct sock *sk, u16 type, u16 proto)
{
	return (sk->skc_family == AF_INET || sk->skc_family == AF_INET6) && sk->sk_type == type &&
	       sk->sk_protocol == proto;
}

// Socket lookup: the socket chosen for the connection or datagram (null clears the choice).
u64 bpf_sk_lookup_assign(u64 ctxp, u64 skp, u64 flags, u64, u64)
{
	struct bpf_sk_lookup_kern *ctx = (struct bpf_sk_lookup_kern *)(unsigned long)ctxp;
	struct sock *sk = (struct sock *)(unsigned long)skp;

	if (flags & ~(SK_LOOKUP_F_REPLACE | SK_LOOKUP_F_NO_REUSEPORT))
		return (u64)-EINVAL;
	if (sk) {
		// Held without a reference until the caller takes it: only grace-period freed sockets.
		if (sk_is_refcounted(sk))
			return (u64)-ESOCKTNOSUPPORT;
		if (sk_is_type(sk, SOCK_STREAM, IPPROTO_TCP) && sk->skc_state != SK_ST_LISTEN)
			return (u64)-ESOCKTNOSUPPORT;
		if (sk_is_type(sk, SOCK_DGRAM, IPPROTO_UDP) && sk->skc_state != SK_ST_CLOSE)
			return (u64)-ESOCKTNOSUPPORT;
		if (sk->sk_protocol != ctx->protocol)
			return (u64)-EPROTOTYPE;
		if (sk->skc_family != ctx->family && (sk->skc_family == AF_INET || sk->skc_ipv6only))
			return (u64)-EAFNOSUPPORT;
	}
	if (ctx->selected_sk && !(flags & SK_LOOKUP_F_REPLACE))
		return (u64)-EEXIST;
	ctx->selected_sk = sk;
	ctx->no_reuseport = flags & SK_LOOKUP_F_NO_REUSEPORT;
	return 0;
}
const struct bpf_func_proto bpf_sk_lookup_assign_proto =
	SOCK_PROTO(bpf_sk_lookup_assign, false, RET_INTEGER, ARG_PTR_TO_CTX,
		   (u32)ARG_PTR_TO_SOCKET | (u32)PTR_MAYBE_NULL, ARG_ANYTHING, 0, 0, nullptr);

// A port-sharing group's program picks the member the map holds under key.
u64 sk_select_reuseport(u64 ctxp, u64 mapp, u64 keyp, u64, u64)
{
	struct sk_reuseport_kern *ctx = (struct sk_reuseport_kern *)(unsigned long)ctxp;
	struct bpf_map *map = (struct bpf_map *)(unsigned long)mapp;
	struct sock *selected = (struct sock *)map->ops->map_lookup_elem(map, (void *)(unsigned long)keyp);
	int err;

	if (!selected)
		return (u64)-ENOENT;
	struct sock_reuseport *reuse = READ_ONCE(selected->sk_reuseport_cb);
	if (!reuse) {
		err = map->map_type == REUSEPORT_SOCKARRAY_MAP ? -ENOENT : -EINVAL;
	} else if (reuse->reuseport_id != ctx->reuseport_id) {
		struct sock *sk = ctx->sk;
		if (sk->sk_protocol != selected->sk_protocol)
			err = -EPROTOTYPE;
		else if (sk->skc_family != selected->skc_family)
			err = -EAFNOSUPPORT;
		else
			err = -EBADFD;
	} else {
		ctx->selected_sk = selected;
		return 0;
	}
	if (sk_is_refcounted(selected) && refcount_dec_and_test(&selected->skc_refcnt))
		sk_free(selected);
	return (u64)(s64)err;
}
const struct bpf_func_proto sk_select_reuseport_proto =
	SOCK_PROTO(sk_select_reuseport, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY,
		   ARG_ANYTHING, 0, nullptr);

// ---- Owner and control group ----

u64 bpf_get_socket_uid(u64 skbp, u64, u64, u64, u64)
{
	struct sk_buff *skb = (struct sk_buff *)(unsigned long)skbp;
	struct sock *sk = full_sk_of(skb->sk);

	if (!sk || !sk_fullsock(sk))
		return (u64)(u32)overflowuid;
	return (u64)from_kuid_munged(sock_net(sk)->owner_user_ns, sk->sk_uid);
}
const struct bpf_func_proto bpf_get_socket_uid_proto =
	SOCK_PROTO(bpf_get_socket_uid, false, RET_INTEGER, ARG_PTR_TO_CTX, 0, 0, 0, 0, nullptr);

static struct cgroup *sk_cgroup_of(struct sock *sk)
{
	sk = full_sk_of(sk);
	if (!sk || !sk_fullsock(sk))
		return nullptr;
	return sk->sk_cgrp_data.cgroup.cgroup;
}

static u64 cgroup_id_or_0(const struct cgroup *cgrp) { return cgrp && cgrp->kn ? cgrp->kn->id : 0; }

u64 bpf_sk_cgroup_id(u64 skp, u64, u64, u64, u64)
{
	return cgroup_id_or_0(sk_cgroup_of((struct sock *)(unsigned long)skp));
}
const struct bpf_func_proto bpf_sk_cgroup_id_proto =
	SOCK_PROTO(bpf_sk_cgroup_id, false, RET_INTEGER, ARG_PTR_TO_SOCK_COMMON, 0, 0, 0, 0, nullptr);

u64 bpf_sk_ancestor_cgroup_id(u64 skp, u64 level, u64, u64, u64)
{
	struct cgroup *cgrp = sk_cgroup_of((struct sock *)(unsigned long)skp);
	int lvl = (int)level;

	if (!cgrp || lvl < 0 || lvl > cgrp->level)
		return 0;
	return cgroup_id_or_0(cgrp->ancestors[lvl]);
}
const struct bpf_func_proto bpf_sk_ancestor_cgroup_id_proto =
	SOCK_PROTO(bpf_sk_ancestor_cgroup_id, false, RET_INTEGER, ARG_PTR_TO_SOCK_COMMON, ARG_ANYTHING, 0, 0, 0,
		   nullptr);

u64 bpf_skc_to_mptcp_sock(u64 skp, u64, u64, u64, u64)
{
	return (u64)(unsigned long)mptcp_sock_from_subflow((struct sock *)(unsigned long)skp);
}
// Typed by the kernel's type information, which this build lacks: the verifier refuses the call cleanly.
const struct bpf_func_proto bpf_skc_to_mptcp_sock_proto =
	SOCK_PROTO(bpf_skc_to_mptcp_sock, false, (u32)RET_PTR_TO_BTF_ID | (u32)PTR_MAYBE_NULL, ARG_PTR_TO_SOCK_COMMON, 0,
		   0, 0, 0, (u32 *)BPF_PTR_POISON);
