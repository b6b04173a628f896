// Sockets for networking programs: finding one by its address and ports,
// holding and releasing it, steering a packet or a new connection to it,
// picking a member of a port-sharing group, and what a socket tells about
// its owner and control group.
#include <net/bpf_net_progs.h>
#include <net/bpf_sock_helpers.h>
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
#include <zelvo/init.h>
#include <zelvo/filter.h>
#include <zelvo/kernfs.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/skmsg.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>

// Helpers that let BPF programs find, hold, inspect and steer sockets, edit TCP options, bind from
// a connect hook and work with SYN cookies. Arguments arrive as 64-bit values that the helpers
// cast back, and bpf_func_proto constants tell the verifier what may be passed. Lookup entries
// turn their context into a lookup_origin and go through __bpf_skc_lookup or, for a full socket,
// __bpf_sk_lookup. One ownership rule joins lookups, release and steering: sk_is_refcounted
// decides whether a socket carries a reference that must be given back. At start-up a filter for
// an iterator function is registered.
struct mptcp_sock;
struct mptcp_sock *mptcp_sock_from_subflow(struct sock *sk);

// The length alone tells the address family: 4 + 4 + 2 + 2 = 12 bytes for IPv4 addresses and
// ports, 16 + 16 + 2 + 2 = 36 for IPv6.
#define BPF_SOCK_TUPLE_V4_LEN 12
#define BPF_SOCK_TUPLE_V6_LEN 36
#define SK_LOOKUP_F_REPLACE 1ULL
#define SK_LOOKUP_F_NO_REUSEPORT 2ULL
#define REUSEPORT_SOCKARRAY_MAP 20

// ---- Socket kinds ----

// A request socket stands for its listener.
static struct sock *full_sk_of(struct sock *sk)
{
	// The listener pointer may itself be null, so callers test the result again even when they
	// passed a real socket.
	if (sk && sk->skc_state == SK_ST_NEW_SYN_RECV)
		return inet_reqsk(sk)->rsk_listener;
	return sk;
}

// Sockets not freed after a grace period are handed out with a reference.
static bool sk_is_refcounted(const struct sock *sk)
{
	// The order matters: sock_flag is consulted only for full sockets. Request and time-wait
	// sockets count as refcounted without looking at the flag.
	return !sk_fullsock(sk) || !sock_flag(sk, SK_FLAG_RCU_FREE);
}

// ---- Lookups ----

// The tuple's fields, in its family's layout.
struct sock_tuple {
	__be32 saddr4, daddr4;
	struct in6_addr saddr6, daddr6;
	__be16 sport, dport;
};

// Copies byte by byte because the program's buffer need not be aligned for these fields. Addresses
// and ports stay in network byte order, and only the members of the given family are filled.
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

// Finds a socket in one namespace. TCP tries established connections first and listeners second,
// so a live connection wins over the listener on the same port. Any protocol other than TCP takes
// the UDP branch, so callers must pass one of the two.
static struct sock *sk_lookup_tuple(struct net_namespace *net, const struct sock_tuple *t, int family, u8 proto,
				    int dif, int sdif)
{
	struct inet_hashinfo *hinfo = net->ipv4.tcp_death_row.hashinfo;
	struct sock *sk = nullptr;
	// Set only when the established table gave the socket, since that lookup returns it with a
	// reference. Listener and UDP results come without one and must pass the grace-period test
	// below.
	bool refcounted = false;

	if (family == AF_INET && proto == IPPROTO_TCP) {
		// The TCP lookups want the local port in host order, while the UDP ones take it as it is
		// in the packet. Port 80 is the bytes 00 50, which ntohs turns into the number 80 on any
		// machine.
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
		// IPv6 UDP is reached through a pointer that may be null, in which case nothing is found.
		// Reading it once makes the test and the call use the same value.
		const struct ipv6_bpf_stub *stub = READ_ONCE(ipv6_bpf_stub);
		if (stub)
			sk = stub->udp6_lib_lookup(net, &t->saddr6, t->sport, &t->daddr6, t->dport, dif, sdif,
						   net->ipv4.inet.udp_table, nullptr);
	}
	// A socket without a reference is safe only while the grace period holds it.
	if (sk && !refcounted && !sock_flag(sk, SK_FLAG_RCU_FREE)) {
		WARN_ONCE(1, "Found non-RCU, unreferenced socket!");
		// Handing this socket out would leave the program with a pointer that nothing keeps alive,
		// so it is reported as not found.
		sk = nullptr;
	}
	return sk;
}

// The VRF slave index a packet came in on, from its IP control block.
static int sdif_of_packet(const struct sk_buff *skb, int family)
{
	if (!skb)
		return 0;
	// The flag says whether the packet came through a VRF slave. Without it the interface number
	// in the control block is not a slave index, and 0 is returned.
	if (family == AF_INET)
		return (ip_cb(skb)->flags & IP_CB_L3SLAVE) ? ip_cb(skb)->iif : 0;
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
}

// Common lookup behind the entries. The result may be a request or time-wait socket, which suits
// only callers that accept a bare sock_common. A wrong tuple length, any flag or an unknown
// namespace id gives null, just like a miss.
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
	// The buffer is read only now, after len has been matched to one of the two layouts, so the
	// copies stay within the length given.
	read_tuple((const u8 *)tuple, family, &t);
	// A negative sdif asks for the value to be taken from the packet. Origins that already know it
	// pass 0 or an index.
	if (sdif < 0)
		sdif = sdif_of_packet(skb, family);
	// An id of 0xFFFFFFFF is -1 in its low half and means the caller's namespace. An id of 5 is
	// looked up by number, and 0x100000005 was refused above instead of being cut down to 5.
	if ((s32)netns_id < 0)
		return sk_lookup_tuple(caller_net, &t, family, proto, (int)ifindex, sdif);

	struct net_namespace *net = get_net_ns_by_id(caller_net, (int)netns_id);
	if (!net)
		return nullptr;
	struct sock *sk = sk_lookup_tuple(net, &t, family, proto, (int)ifindex, sdif);
	// The namespace reference was needed only for the search. The socket found is kept alive by
	// its own reference or by the grace period.
	net_release(net);
	return sk;
}

// Like __bpf_skc_lookup, but the result is a full socket or null. A request socket is exchanged
// for its listener, and the reference taken on the original is dropped on the way.
struct sock *__bpf_sk_lookup(struct sk_buff *skb, const void *tuple, u32 len, struct net_namespace *caller_net,
			     u32 ifindex, u8 proto, u64 netns_id, u64 flags, int sdif)
{
	struct sock *sk = __bpf_skc_lookup(skb, tuple, len, caller_net, ifindex, proto, netns_id, flags, sdif);

	if (!sk)
		return nullptr;
	struct sock *full = full_sk_of(sk);
	// A time-wait socket, or a request whose listener is gone, is nothing a program may hold.
	if (!full || !sk_fullsock(full)) {
		// Only the established table yields such sockets, and it gave a reference. The program
		// gets null and so cannot release it, which is why it must be dropped here.
		sock_gen_put(sk);
		return nullptr;
	}
	if (full != sk) {
		// The listener pointer was read before this put, because the request may be freed by it.
		// No reference is taken on the listener, so it has to be one that lives through the grace
		// period.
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
	// The VRF slave's interface index, 0 for none, or -1 to have __bpf_skc_lookup read it from the
	// packet.
	int sdif;
};

// For an enslaved device the slave index is the device's own index, so ifindex and sdif are then
// equal.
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
	// With no device the namespace comes from the socket and the interface is 0. The slave index
	// is still left to the packet's control block.
	return {sock_net(skb->sk), 0, -1};
}

// There is no sk_buff at this stage, so the slave index must be worked out from the receiving
// device here. Passing -1 would always end up as 0.
static struct lookup_origin xdp_origin(struct xdp_buff *xdp)
{
	struct net_device *dev = xdp->rx_queue->device;
	return {dev_net(dev), (u32)dev->ifindex, dev_sdif(dev)};
}

// There is no packet and no incoming device, so the search is tied to neither an interface nor a
// slave.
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
// Makes three entries for each context type. The sk_ forms return full sockets, while the skc_
// form may also return a request or time-wait socket, as the return types of their protos reflect.
// There is no skc_ form for UDP.
#define LOOKUP_SET(prefix, ctx_type, origin, skb_expr)                                                              \
	LOOKUP_ENTRY(prefix##_sk_lookup_tcp, ctx_type, origin, skb_expr, __bpf_sk_lookup, IPPROTO_TCP)              \
	LOOKUP_ENTRY(prefix##_sk_lookup_udp, ctx_type, origin, skb_expr, __bpf_sk_lookup, IPPROTO_UDP)              \
	LOOKUP_ENTRY(prefix##_skc_lookup_tcp, ctx_type, origin, skb_expr, __bpf_skc_lookup, IPPROTO_TCP)
// The fourth argument is an expression inside the generated function, where c is the typed
// context. Contexts that are not an sk_buff pass nullptr instead.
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

	// Uses the same test as the lookups, so a listener or UDP socket found without a reference is
	// left alone. Putting it anyway would take away a reference that someone else holds.
	if (sk_is_refcounted(sk))
		sock_gen_put(sk);
	return 0;
}
// OBJ_RELEASE tells the verifier that the argument is given up by this call, so the program may
// not use the pointer afterwards.
const struct bpf_func_proto bpf_sk_release_proto =
	SOCK_PROTO(bpf_sk_release, false, RET_INTEGER, (u32)ARG_PTR_TO_SOCK_COMMON | (u32)OBJ_RELEASE, 0, 0, 0, 0,
		   nullptr);

u64 bpf_get_listener_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = full_sk_of((struct sock *)(unsigned long)skp);

	// No reference is taken on the listener, so one that is not freed after a grace period is
	// refused. A request socket passes through its listener, and a connected socket gives 0.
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
	// The checks run before the packet is touched, so a refused call leaves its present socket and
	// destructor in place.
	if (!skb->tc_at_ingress)
		return (u64)-EOPNOTSUPP;
	if (dev_net(skb->dev) != sock_net(sk))
		return (u64)-ENETUNREACH;
	if (sk_unhashed(sk))
		return (u64)-EOPNOTSUPP;
	// The count may have reached zero while the socket was being looked at. Taking a reference
	// only when it is not zero avoids reviving a socket that is being freed.
	if (sk_is_refcounted(sk) && !refcount_inc_not_zero(&sk->skc_refcnt))
		return (u64)-ENOENT;
	// The old owner must be let go first, because its destructor works on the skb->sk that the
	// next line overwrites. The new destructor goes with the new socket, so the two are set
	// together.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_pfree;
	return 0;
}
const struct bpf_func_proto bpf_sk_assign_proto =
	SOCK_PROTO(bpf_sk_assign, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_SOCK_COMMON, ARG_ANYTHING, 0, 0, nullptr);

// The family test comes first because type and protocol numbers have this meaning only for
// internet sockets.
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
		// A TCP socket can take new connections only as a listener. UDP has no listening state,
		// and an unconnected UDP socket sits in the closed state, hence the different test below.
		if (sk_is_type(sk, SOCK_STREAM, IPPROTO_TCP) && sk->skc_state != SK_ST_LISTEN)
			return (u64)-ESOCKTNOSUPPORT;
		if (sk_is_type(sk, SOCK_DGRAM, IPPROTO_UDP) && sk->skc_state != SK_ST_CLOSE)
			return (u64)-ESOCKTNOSUPPORT;
		if (sk->sk_protocol != ctx->protocol)
			return (u64)-EPROTOTYPE;
		// An IPv6 socket may serve an IPv4 packet unless it is restricted to IPv6. An IPv4 socket
		// is refused for an IPv6 packet.
		if (sk->skc_family != ctx->family && (sk->skc_family == AF_INET || sk->skc_ipv6only))
			return (u64)-EAFNOSUPPORT;
	}
	// This applies to null as well: clearing an earlier choice needs SK_LOOKUP_F_REPLACE. It comes
	// after the checks on sk, so an unsuitable socket gets its own error even when a choice
	// already exists.
	if (ctx->selected_sk && !(flags & SK_LOOKUP_F_REPLACE))
		return (u64)-EEXIST;
	ctx->selected_sk = sk;
	// Rewritten by each successful call, so a replacement without the flag also cancels the flag
	// given with the earlier choice.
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
	// Depending on the kind of map, the socket may come back with a reference. The failure paths
	// therefore meet at the put at the end, while success passes the socket on through ctx.
	struct sock *selected = (struct sock *)map->ops->map_lookup_elem(map, (void *)(unsigned long)keyp);
	int err;

	if (!selected)
		return (u64)-ENOENT;
	struct sock_reuseport *reuse = READ_ONCE(selected->sk_reuseport_cb);
	// A socket outside any port-sharing group cannot be chosen. A socket array reports it as a
	// missing entry, and other maps as a wrong argument.
	if (!reuse) {
		err = map->map_type == REUSEPORT_SOCKARRAY_MAP ? -ENOENT : -EINVAL;
	} else if (reuse->reuseport_id != ctx->reuseport_id) {
		// The group ids differ, so the call fails in any case. These tests only pick the most
		// telling error: protocol first, then family, and -EBADFD when both match but the socket
		// belongs to another group.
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
	// Drops the reference from the map lookup after the last use of selected, freeing the socket
	// if that was the final one. A socket that is not refcounted is left untouched.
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

	// A packet with no usable socket reports the overflow user id, not an error. The same number
	// can also mean an owner with no mapping, so the two cases look alike to the program.
	if (!sk || !sk_fullsock(sk))
		return (u64)(u32)overflowuid;
	// The id is translated into the user namespace that owns the socket's network namespace, not
	// the one of the task running at the moment.
	return (u64)from_kuid_munged(sock_net(sk)->owner_user_ns, sk->sk_uid);
}
const struct bpf_func_proto bpf_get_socket_uid_proto =
	SOCK_PROTO(bpf_get_socket_uid, false, RET_INTEGER, ARG_PTR_TO_CTX, 0, 0, 0, 0, nullptr);

// Request sockets are answered for by their listener. Time-wait sockets are not full sockets and
// have no control group data to read, so they give null.
static struct cgroup *sk_cgroup_of(struct sock *sk)
{
	sk = full_sk_of(sk);
	if (!sk || !sk_fullsock(sk))
		return nullptr;
	return sk->sk_cgrp_data.cgroup.cgroup;
}

// Zero stands for no control group, which lets the callers pass on a null from sk_cgroup_of
// unchecked.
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

	// Bounds the index into ancestors. For a group at level 2 the levels 0, 1 and 2 are accepted
	// and 3 gives 0. A level of 0xFFFFFFFF becomes -1 in lvl and also gives 0.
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

// ---- Socket views ----

static bool sk_is_tcp(const struct sock *sk) { return sk->sk_protocol == IPPROTO_TCP; }

// Identifies TCP by its operations table, for sockets that are not full ones. Time-wait and
// request sockets have only the common skc_ fields, so sk_protocol must not be read from them.
static bool sk_has_tcp_ops(const struct sock *sk) { return sk->skc_prot == &tcp_prot || sk->skc_prot == &tcpv6_prot; }

// The pointer itself is returned with no new reference, so a view lives no longer than the socket
// it was made from. The caller works out keep beforehand, including any null test.
static u64 sk_or_null(struct sock *sk, bool keep) { return keep ? sk_result(sk) : 0; }

u64 bpf_sk_fullsock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk_fullsock(sk));
}

u64 bpf_tcp_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk_fullsock(sk) && sk_is_tcp(sk));
}

// Unlike bpf_tcp_sock this accepts null. The order of the tests matters: null first, then
// sk_fullsock, and only then fields that exist in full sockets alone.
u64 bpf_skc_to_tcp_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk && sk_fullsock(sk) && sk_is_tcp(sk));
}

u64 bpf_skc_to_tcp6_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk && sk_fullsock(sk) && sk_is_tcp(sk) && sk->skc_family == AF_INET6);
}

u64 bpf_skc_to_udp6_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_UDP && sk->sk_type == SOCK_DGRAM &&
				      sk->skc_family == AF_INET6);
}

u64 bpf_skc_to_unix_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk && sk_fullsock(sk) && sk->skc_family == AF_UNIX);
}

// sk_fullsock is left out on purpose here and in the request form below, since it would reject the
// very sockets these casts are for.
u64 bpf_skc_to_tcp_timewait_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk && sk_has_tcp_ops(sk) && sk->skc_state == SK_ST_TIME_WAIT);
}

u64 bpf_skc_to_tcp_request_sock(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk_or_null(sk, sk && sk_has_tcp_ops(sk) && sk->skc_state == SK_ST_NEW_SYN_RECV);
}

const struct bpf_func_proto bpf_sk_fullsock_proto =
	SOCK_PROTO(bpf_sk_fullsock, false, (u32)RET_PTR_TO_SOCKET | (u32)PTR_MAYBE_NULL, ARG_PTR_TO_SOCK_COMMON, 0, 0,
		   0, 0, nullptr);
const struct bpf_func_proto bpf_tcp_sock_proto =
	SOCK_PROTO(bpf_tcp_sock, false, (u32)RET_PTR_TO_TCP_SOCK | (u32)PTR_MAYBE_NULL, ARG_PTR_TO_SOCK_COMMON, 0, 0,
		   0, 0, nullptr);
// The casts are typed by the kernel's type information, which this build lacks.
#define SK_CAST_PROTO(fn)                                                                                          \
	const struct bpf_func_proto fn##_proto =                                                                   \
		SOCK_PROTO(fn, false, (u32)RET_PTR_TO_BTF_ID | (u32)PTR_MAYBE_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON, 0, 0, \
			   0, 0, (u32 *)BPF_PTR_POISON);
SK_CAST_PROTO(bpf_skc_to_tcp_sock)
SK_CAST_PROTO(bpf_skc_to_tcp6_sock)
SK_CAST_PROTO(bpf_skc_to_udp6_sock)
SK_CAST_PROTO(bpf_skc_to_unix_sock)
SK_CAST_PROTO(bpf_skc_to_tcp_timewait_sock)
SK_CAST_PROTO(bpf_skc_to_tcp_request_sock)

// ---- Cookies ----

u64 bpf_get_socket_cookie(u64 skbp, u64, u64, u64, u64)
{
	struct sk_buff *skb = (struct sk_buff *)(unsigned long)skbp;
	// Zero tells the program that the packet has no socket.
	return skb->sk ? sock_gen_cookie(skb->sk) : 0;
}

u64 bpf_get_socket_cookie_sock(u64 skp, u64, u64, u64, u64)
{
	return sock_gen_cookie((struct sock *)(unsigned long)skp);
}

u64 bpf_get_socket_cookie_sock_addr(u64 ctxp, u64, u64, u64, u64)
{
	return sock_gen_cookie(((struct bpf_sock_addr_kern *)(unsigned long)ctxp)->sk);
}

u64 bpf_get_socket_cookie_sock_ops(u64 ctxp, u64, u64, u64, u64)
{
	return sock_gen_cookie(((struct bpf_sock_ops_kern *)(unsigned long)ctxp)->sk);
}

// The proto allows a null pointer, so null is answered with 0. The context forms above are
// declared without PTR_MAYBE_NULL and do no such test.
u64 bpf_get_socket_ptr_cookie(u64 skp, u64, u64, u64, u64)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	return sk ? sock_gen_cookie(sk) : 0;
}

// No socket means the initial namespace. The protos below accept a null context, so a program can
// pass null to learn that cookie and compare it with the one of its own context.
static u64 netns_cookie_of(const struct sock *sk_or_null)
{
	return sk_or_null ? sock_net(sk_or_null)->cookie : init_net.cookie;
}

u64 bpf_get_netns_cookie_sock(u64 skp, u64, u64, u64, u64)
{
	return netns_cookie_of((struct sock *)(unsigned long)skp);
}

u64 bpf_get_netns_cookie_sock_addr(u64 ctxp, u64, u64, u64, u64)
{
	struct bpf_sock_addr_kern *ctx = (struct bpf_sock_addr_kern *)(unsigned long)ctxp;
	return netns_cookie_of(ctx ? ctx->sk : nullptr);
}

u64 bpf_get_netns_cookie_sock_ops(u64 ctxp, u64, u64, u64, u64)
{
	struct bpf_sock_ops_kern *ctx = (struct bpf_sock_ops_kern *)(unsigned long)ctxp;
	return netns_cookie_of(ctx ? ctx->sk : nullptr);
}

u64 bpf_get_netns_cookie_sk_msg(u64 msgp, u64, u64, u64, u64)
{
	struct sk_msg *msg = (struct sk_msg *)(unsigned long)msgp;
	return netns_cookie_of(msg ? msg->sk : nullptr);
}

#define CTX_INT_PROTO(fn, a1)                                                                                      \
	const struct bpf_func_proto fn##_proto = SOCK_PROTO(fn, false, RET_INTEGER, a1, 0, 0, 0, 0, nullptr);
CTX_INT_PROTO(bpf_get_socket_cookie, ARG_PTR_TO_CTX)
CTX_INT_PROTO(bpf_get_socket_cookie_sock, ARG_PTR_TO_CTX)
CTX_INT_PROTO(bpf_get_socket_cookie_sock_addr, ARG_PTR_TO_CTX)
CTX_INT_PROTO(bpf_get_socket_cookie_sock_ops, ARG_PTR_TO_CTX)
CTX_INT_PROTO(bpf_get_socket_ptr_cookie, (u32)ARG_PTR_TO_BTF_ID_SOCK_COMMON | (u32)PTR_MAYBE_NULL)
CTX_INT_PROTO(bpf_get_netns_cookie_sock, (u32)ARG_PTR_TO_CTX | (u32)PTR_MAYBE_NULL)
CTX_INT_PROTO(bpf_get_netns_cookie_sock_addr, (u32)ARG_PTR_TO_CTX | (u32)PTR_MAYBE_NULL)
CTX_INT_PROTO(bpf_get_netns_cookie_sock_ops, (u32)ARG_PTR_TO_CTX | (u32)PTR_MAYBE_NULL)
CTX_INT_PROTO(bpf_get_netns_cookie_sk_msg, (u32)ARG_PTR_TO_CTX | (u32)PTR_MAYBE_NULL)

// ---- TCP header options ----

#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_EXP 254
#define TCPOPT_EXP_RFC6994 253
#define TCP_HDR_LEN 20

// 0 with *found at the option, or -ENOMSG (*eol when an end-of-list ended the walk) or -EFAULT.
int bpf_search_tcp_opt(const u8 *op, const u8 *opend, u8 search_kind, const u8 *magic, u8 magic_len, bool *eol,
		       const u8 **found)
{
	*eol = false;
	// At the top of each round op stands at the start of an option. In the bytes 2, 4, 5, 180, 1,
	// 3, 3, 7 a search for kind 3 skips four bytes, then the one-byte padding, and finds its
	// option at offset 5.
	while (op < opend) {
		u8 kind = op[0];
		// End-of-list and padding are single bytes with no length, so both must be handled before
		// op[1] is looked at.
		if (kind == TCPOPT_EOL) {
			*eol = true;
			return -ENOMSG;
		}
		if (kind == TCPOPT_NOP) {
			op++;
			continue;
		}
		// What is left cannot hold this option's length, or the length is bogus.
		if (opend - op < 2 || opend - op < op[1] || op[1] < 2)
			return -EFAULT;
		u8 kind_len = op[1];
		// Without a magic the first option of the kind matches. With one, an option of the same
		// kind but another magic is passed over and the walk goes on.
		if (search_kind == kind) {
			if (!magic_len) {
				*found = op;
				return 0;
			}
			// An option too short for its magic cannot be the one asked for.
			if (kind_len - 2 < magic_len)
				return -ENOMSG;
			if (!memcmp(&op[2], magic, magic_len)) {
				*found = op;
				return 0;
			}
		}
		// The length is at least 2 and no more than what is left, so the walk always moves forward
		// and stops at opend at the latest.
		op += kind_len;
	}
	return -ENOMSG;
}

// The options follow the fixed 20 bytes of the TCP header, which starts at skb->data.
static const u8 *sock_ops_opt_start(const struct bpf_sock_ops_kern *ctx) { return ctx->skb->data + TCP_HDR_LEN; }

// Appends one option to the header being written, taking its size from the option's own length
// byte and not from len. An option already present is refused with -EEXIST.
u64 bpf_sock_ops_store_hdr_opt(u64 ctxp, u64 fromp, u64 len, u64 flags, u64)
{
	struct bpf_sock_ops_kern *ctx = (struct bpf_sock_ops_kern *)(unsigned long)ctxp;
	const u8 *from = (const u8 *)(unsigned long)fromp;
	u8 magic_len = 0;
	const u8 *found;
	bool eol;

	if (ctx->op != BPF_SOCK_OPS_WRITE_HDR_OPT_CB)
		return (u64)-EPERM;
	if (len < 2 || flags)
		return (u64)-EINVAL;
	// Both bytes may be read because len was found to be at least 2.
	u8 kind = from[0], kind_len = from[1];
	if (kind_len > len || kind == TCPOPT_EOL || kind == TCPOPT_NOP)
		return (u64)-EINVAL;
	if (kind_len > ctx->remaining_opt_len)
		return (u64)-ENOSPC;
	// Experimental kinds are shared by many users and told apart by the two bytes after the
	// length. Matching on them lets two such options with different magic stand in one header, and
	// needs at least 2 + 2 = 4 bytes.
	if (kind == TCPOPT_EXP || kind == TCPOPT_EXP_RFC6994) {
		if (kind_len < 4)
			return (u64)-EINVAL;
		magic_len = 2;
	}
	u8 *opend = (u8 *)ctx->skb_data_end;
	int err = bpf_search_tcp_opt(sock_ops_opt_start(ctx), opend, kind, from + 2, magic_len, &eol, &found);
	if (!err)
		return (u64)-EEXIST;
	// -ENOMSG is the good outcome here, since it means the option is not present yet. Anything
	// else means the options already written could not be parsed.
	if (err != -ENOMSG)
		return (u64)(s64)err;
	// Nothing may follow an end-of-list option.
	if (eol)
		return (u64)-ENOSPC;
	// The end pointer and the space left must move together, or the next store would overwrite
	// this option or miscount. With 12 bytes left, storing 4 moves the end by 4 and leaves 8.
	memcpy(opend, from, kind_len);
	ctx->remaining_opt_len = (u8)(ctx->remaining_opt_len - kind_len);
	ctx->skb_data_end = opend + kind_len;
	return 0;
}

// Runs in the earlier callback that only sizes the header: it sets space aside and writes nothing.
// bpf_sock_ops_store_hdr_opt fills the space in a later callback.
u64 bpf_sock_ops_reserve_hdr_opt(u64 ctxp, u64 len, u64 flags, u64, u64)
{
	struct bpf_sock_ops_kern *ctx = (struct bpf_sock_ops_kern *)(unsigned long)ctxp;

	if (ctx->op != BPF_SOCK_OPS_HDR_OPT_LEN_CB)
		return (u64)-EPERM;
	if (flags || len < 2)
		return (u64)-EINVAL;
	// Compared at full width before the narrowing below, so a len of 258 is refused and not taken
	// for 2.
	if (len > ctx->remaining_opt_len)
		return (u64)-ENOSPC;
	ctx->remaining_opt_len = (u8)(ctx->remaining_opt_len - len);
	return 0;
}

// Finds an option and copies it whole into buf, which first holds the search key: the kind, a
// length byte, and a magic for experimental kinds. Returns the option's length.
u64 bpf_sock_ops_load_hdr_opt(u64 ctxp, u64 bufp, u64 len, u64 flags, u64)
{
	struct bpf_sock_ops_kern *ctx = (struct bpf_sock_ops_kern *)(unsigned long)ctxp;
	u8 *buf = (u8 *)(unsigned long)bufp;
	const u8 *start, *end, *found;
	u8 magic_len;
	bool eol;

	if (len < 2 || (flags & ~(u64)BPF_LOAD_HDR_OPT_TCP_SYN))
		return (u64)-EINVAL;
	u8 search_kind = buf[0], search_len = buf[1];
	if (search_len > len || search_kind == TCPOPT_NOP || search_kind == TCPOPT_EOL)
		return (u64)-EINVAL;
	if (search_kind == TCPOPT_EXP || search_kind == TCPOPT_EXP_RFC6994) {
		// The magic after kind and length is 2 or 4 bytes.
		if (search_len != 4 && search_len != 6)
			return (u64)-EINVAL;
		// A search length of 4 leaves 2 bytes of magic, and 6 leaves 4. Because search_len is no
		// larger than len, the magic lies inside buf.
		magic_len = (u8)(search_len - 2);
	} else {
		// Ordinary kinds are searched by kind alone, so the length byte must be 0. To look for
		// kind 3 the buffer starts with 3, 0.
		if (search_len)
			return (u64)-EINVAL;
		magic_len = 0;
	}
	if (flags & BPF_LOAD_HDR_OPT_TCP_SYN) {
		int ret = bpf_sock_ops_get_syn(ctx, TCP_BPF_SYN, &start);
		if (ret < 0)
			return (u64)(s64)ret;
		// The end is computed before start moves past the fixed header. If ret is 40, end lies 40
		// bytes in and start moves to 20, leaving 20 bytes of options.
		end = start + ret;
		start += TCP_HDR_LEN;
	} else {
		// While the header is only being sized there are no written options to search. The saved
		// SYN does not depend on this and is handled above.
		if (!ctx->skb || ctx->op == BPF_SOCK_OPS_HDR_OPT_LEN_CB)
			return (u64)-EPERM;
		start = sock_ops_opt_start(ctx);
		end = (const u8 *)ctx->skb_data_end;
	}
	int err = bpf_search_tcp_opt(start, end, search_kind, buf + 2, magic_len, &eol, &found);
	if (err)
		return (u64)(s64)err;
	u8 copy_len = found[1];
	// The truncated copy still holds at least the kind and length bytes, so after -ENOSPC the
	// program can read from buf[1] how much room it needs.
	if (len < copy_len) {
		memcpy(buf, found, len);
		return (u64)-ENOSPC;
	}
	memcpy(buf, found, copy_len);
	return copy_len;
}

// Replaces the socket's callback flags instead of adding to them. Bits that are not known are
// returned, so 0 means everything was accepted, and a positive result means the known bits were
// set all the same.
u64 bpf_sock_ops_cb_flags_set(u64 ctxp, u64 argval, u64, u64, u64)
{
	struct bpf_sock_ops_kern *ctx = (struct bpf_sock_ops_kern *)(unsigned long)ctxp;
	struct sock *sk = ctx->sk;
	int val = (int)argval;

	// tcp_sk views the socket as a full TCP one, so a request or time-wait socket must be turned
	// away before the store.
	if (!sk || !sk_fullsock(sk))
		return (u64)-EINVAL;
	tcp_sk(sk)->bpf_sock_ops_cb_flags = (u8)(val & BPF_SOCK_OPS_ALL_CB_FLAGS);
	return (u64)(s64)(val & ~BPF_SOCK_OPS_ALL_CB_FLAGS);
}

const struct bpf_func_proto bpf_sock_ops_store_hdr_opt_proto =
	SOCK_PROTO(bpf_sock_ops_store_hdr_opt, false, RET_INTEGER, ARG_PTR_TO_CTX,
		   (u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY, ARG_CONST_SIZE, ARG_ANYTHING, 0, nullptr);
const struct bpf_func_proto bpf_sock_ops_reserve_hdr_opt_proto =
	SOCK_PROTO(bpf_sock_ops_reserve_hdr_opt, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0, 0,
		   nullptr);
const struct bpf_func_proto bpf_sock_ops_load_hdr_opt_proto =
	SOCK_PROTO(bpf_sock_ops_load_hdr_opt, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
		   ARG_ANYTHING, 0, nullptr);
const struct bpf_func_proto bpf_sock_ops_cb_flags_set_proto =
	SOCK_PROTO(bpf_sock_ops_cb_flags_set, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, 0, 0, 0, nullptr);

// ---- Binding from a connect hook ----

u64 bpf_bind(u64 ctxp, u64 addrp, u64 addr_len, u64, u64)
{
	struct bpf_sock_addr_kern *ctx = (struct bpf_sock_addr_kern *)(unsigned long)ctxp;
	struct sockaddr *addr = (struct sockaddr *)(unsigned long)addrp;
	u32 flags = BIND_FROM_BPF;
	int len = (int)addr_len;

	// The family field must lie inside the buffer before it is read. The full length is then
	// checked against the structure of that family.
	if (len < (int)sizeof(addr->sa_family))
		return (u64)-EINVAL;
	if (addr->sa_family == AF_INET) {
		if (len < (int)sizeof(struct sockaddr_in))
			return (u64)-EINVAL;
		// With port 0 only the address is bound, and the choice of a port is left until the
		// connection is made.
		if (((struct sockaddr_in *)addr)->sin_port == 0)
			flags |= BIND_FORCE_ADDRESS_NO_PORT;
		return (u64)(s64)__inet_bind(ctx->sk, addr, len, flags);
	}
	if (addr->sa_family == AF_INET6) {
		if (len < (int)sizeof(struct sockaddr_in6))
			return (u64)-EINVAL;
		if (((struct sockaddr_in6 *)addr)->sin6_port == 0)
			flags |= BIND_FORCE_ADDRESS_NO_PORT;
		const struct ipv6_bpf_stub *stub = READ_ONCE(ipv6_bpf_stub);
		// With no IPv6 stub in place the family is unsupported, the same answer as for an unknown
		// one.
		if (!stub)
			return (u64)-EAFNOSUPPORT;
		return (u64)(s64)stub->inet6_bind(ctx->sk, addr, len, flags);
	}
	return (u64)-EAFNOSUPPORT;
}
const struct bpf_func_proto bpf_bind_proto =
	SOCK_PROTO(bpf_bind, false, RET_INTEGER, ARG_PTR_TO_CTX, (u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY, ARG_CONST_SIZE, 0,
		   0, nullptr);

// ---- SYN cookies ----

#define IPV6_MIN_MTU_MSS 1220U

// The size test comes first because tcp_hdrlen reads the header. A header whose length field says
// 6 words passes only with th_len 24.
static bool th_len_matches(const struct tcp_header *th, u32 th_len)
{
	return th_len >= sizeof(*th) && th_len == tcp_hdrlen(th);
}

// The cookie takes the low 32 bits and the segment size the 16 above. Cookie 0x12345678 with size
// 1460 (0x5B4) gives 0x5B412345678. The top bits stay clear, so a result cannot be mistaken for a
// negative error. The cast keeps the shift within the type's width.
static u64 cookie_and_mss(u32 cookie, u16 mss) { return cookie | ((u64)mss << 32); }

u64 bpf_tcp_raw_gen_syncookie_ipv4(u64 iphp, u64 thp, u64 th_len, u64, u64)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)(unsigned long)iphp;
	const struct tcp_header *th = (const struct tcp_header *)(unsigned long)thp;

	if (!th_len_matches(th, (u32)th_len))
		return (u64)-EINVAL;
	// Zero means the SYN carried no usable size option, and the protocol's default takes its
	// place.
	u16 mss = tcp_parse_mss_option(th, 0);
	if (!mss)
		mss = TCP_MSS_DEFAULT;
	// The size is passed by address, so what is packed into the result is the value as the cookie
	// code left it.
	u32 cookie = __cookie_v4_init_sequence(iph, th, &mss);
	return cookie_and_mss(cookie, mss);
}

u64 bpf_tcp_raw_gen_syncookie_ipv6(u64 iphp, u64 thp, u64 th_len, u64, u64)
{
	const struct ipv6_header *iph = (const struct ipv6_header *)(unsigned long)iphp;
	const struct tcp_header *th = (const struct tcp_header *)(unsigned long)thp;

	if (!th_len_matches(th, (u32)th_len))
		return (u64)-EINVAL;
	u16 mss = tcp_parse_mss_option(th, 0);
	// 1220 is the smallest IPv6 MTU of 1280 less 40 bytes of IPv6 header and 20 of TCP header.
	if (!mss)
		mss = IPV6_MIN_MTU_MSS;
	u32 cookie = __cookie_v6_init_sequence(iph, th, &mss);
	return cookie_and_mss(cookie, mss);
}

u64 bpf_tcp_raw_check_syncookie_ipv4(u64 iphp, u64 thp, u64, u64, u64)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)(unsigned long)iphp;
	const struct tcp_header *th = (const struct tcp_header *)(unsigned long)thp;

	// The cookie was sent as the sequence number of the SYN-ACK, and a SYN uses up one number, so
	// the client acknowledges cookie + 1. An acknowledgement of 1001 belongs to cookie 1000, and 0
	// wraps round to 0xFFFFFFFF.
	return __cookie_v4_check(iph, th, ntohl(th->ack_seq) - 1) ? 0 : (u64)-EACCES;
}

u64 bpf_tcp_raw_check_syncookie_ipv6(u64 iphp, u64 thp, u64, u64, u64)
{
	const struct ipv6_header *iph = (const struct ipv6_header *)(unsigned long)iphp;
	const struct tcp_header *th = (const struct tcp_header *)(unsigned long)thp;

	return __cookie_v6_check(iph, th, ntohl(th->ack_seq) - 1) ? 0 : (u64)-EACCES;
}

static bool is_tcp_listener(const struct sock *sk)
{
	return sk->sk_protocol == IPPROTO_TCP && sk->skc_state == SK_ST_LISTEN;
}

// Tells whether an ACK answers a SYN cookie of this listener. -EINVAL is for arguments or a setup
// that cannot work, and -ENOENT for a packet that simply carries no valid cookie.
u64 bpf_tcp_check_syncookie(u64 skp, u64 iphp, u64 iph_len, u64 thp, u64 th_len)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	const u8 *iph = (const u8 *)(unsigned long)iphp;
	const struct tcp_header *th = (const struct tcp_header *)(unsigned long)thp;

	if (!sk || (u32)th_len < sizeof(*th) || !is_tcp_listener(sk) ||
	    !READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies))
		return (u64)-EINVAL;
	u8 fl = tcp_hdr_flags(th);
	if (!(fl & TCPHDR_ACK) || (fl & (TCPHDR_RST | TCPHDR_SYN)))
		return (u64)-ENOENT;
	if ((u32)iph_len < sizeof(struct ipv4_header))
		return (u64)-EINVAL;
	// Cookies are answered only while the queue overflows, or shortly after.
	if (tcp_synq_no_recent_overflow(sk))
		return (u64)-ENOENT;
	u32 cookie = ntohl(th->ack_seq) - 1;
	int mss;
	// Both IP versions keep their number in the top four bits of the first byte: 0x45 gives 4 and
	// 0x60 gives 6. The 20-byte check above is enough to read it, and IPv6 then needs its own
	// larger one.
	switch (iph[0] >> 4) {
	case 4:
		// An IPv6 listener that is not restricted to IPv6 also takes IPv4 clients, so only the
		// restricted kind is refused.
		if (sk->skc_family == AF_INET6 && sk->skc_ipv6only)
			return (u64)-EINVAL;
		mss = __cookie_v4_check((const struct ipv4_header *)iph, th, cookie);
		break;
	case 6:
		if ((u32)iph_len < sizeof(struct ipv6_header) || sk->skc_family != AF_INET6)
			return (u64)-EINVAL;
		mss = __cookie_v6_check((const struct ipv6_header *)iph, th, cookie);
		break;
	default:
		return (u64)-EPROTONOSUPPORT;
	}
	return mss > 0 ? 0 : (u64)-ENOENT;
}

// Makes a cookie for a SYN sent to this listener, packed with the segment size. Cookies being
// switched off gives -ENOENT here, while bpf_tcp_check_syncookie answers the same setting with
// -EINVAL.
u64 bpf_tcp_gen_syncookie(u64 skp, u64 iphp, u64 iph_len, u64 thp, u64 th_len)
{
	struct sock *sk = (struct sock *)(unsigned long)skp;
	const u8 *iph = (const u8 *)(unsigned long)iphp;
	struct tcp_header *th = (struct tcp_header *)(unsigned long)thp;
	u32 cookie;
	u16 mss;

	if (!sk || !th_len_matches(th, (u32)th_len) || !is_tcp_listener(sk))
		return (u64)-EINVAL;
	if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies))
		return (u64)-ENOENT;
	u8 fl = tcp_hdr_flags(th);
	// Only a SYN that opens a connection qualifies. Bits other than the four tested here do not
	// matter.
	if (!(fl & TCPHDR_SYN) || (fl & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_FIN)))
		return (u64)-EINVAL;
	if ((u32)iph_len < sizeof(struct ipv4_header))
		return (u64)-EINVAL;
	switch (iph[0] >> 4) {
	case 4:
		if (sk->skc_family == AF_INET6 && sk->skc_ipv6only)
			return (u64)-EINVAL;
		mss = tcp_v4_syncookie_for_bpf(&tcp_v4_request_ops, sk, (struct ipv4_header *)iph, th, &cookie);
		break;
	case 6:
		if ((u32)iph_len < sizeof(struct ipv6_header) || sk->skc_family != AF_INET6)
			return (u64)-EINVAL;
		mss = tcp_get_syncookie_mss(&tcp_v6_request_ops, &tcp_v6_request_callbacks, sk, th);
		// A size of 0 means no cookie is to be sent, so none is made and no overflow is recorded.
		if (mss) {
			cookie = __cookie_v6_init_sequence((const struct ipv6_header *)iph, th, &mss);
			// Notes the overflow on the listener. Without it bpf_tcp_check_syncookie could find no
			// recent overflow and reject the ACK that answers this cookie.
			tcp_synq_overflow(sk);
		}
		break;
	default:
		return (u64)-EPROTONOSUPPORT;
	}
	// Must precede the packing below, because cookie has not been set on the IPv6 path when the
	// size is 0.
	if (!mss)
		return (u64)-ENOENT;
	return cookie_and_mss(cookie, mss);
}

// The raw forms read fixed-size IP and TCP headers from program memory.
#define RAW_COOKIE_PROTO(fn, ip_size, a3)                                                                          \
	const struct bpf_func_proto fn##_proto = {                                                                 \
		.func = fn, .pkt_access = true, .might_sleep = false, .ret_type = RET_INTEGER,                      \
		.arg1_type = ARG_PTR_TO_FIXED_SIZE_MEM_RDONLY, .arg2_type = ARG_PTR_TO_FIXED_SIZE_MEM_RDONLY,         \
		.arg3_type = (u32)(a3), .arg4_type = 0, .arg5_type = 0, .arg1_size = (ip_size),                      \
		.arg2_size = sizeof(struct tcp_header), .arg3_size = 0, .arg4_size = 0, .arg5_size = 0,              \
		.ret_btf_id = nullptr, .allowed = nullptr,                                                           \
	};
// RAW_COOKIE_PROTO above already names this, which works because the name is expanded only where
// the macro is used, further down.
#define ARG_PTR_TO_FIXED_SIZE_MEM_RDONLY ((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY | ARG_MEM_FIXED_SIZE)
#define IPV4_HDR_SIZE 20
#define IPV6_HDR_SIZE 40
RAW_COOKIE_PROTO(bpf_tcp_raw_gen_syncookie_ipv4, IPV4_HDR_SIZE, ARG_CONST_SIZE)
RAW_COOKIE_PROTO(bpf_tcp_raw_gen_syncookie_ipv6, IPV6_HDR_SIZE, ARG_CONST_SIZE)
RAW_COOKIE_PROTO(bpf_tcp_raw_check_syncookie_ipv4, IPV4_HDR_SIZE, 0)
RAW_COOKIE_PROTO(bpf_tcp_raw_check_syncookie_ipv6, IPV6_HDR_SIZE, 0)
#define SOCK_COOKIE_PROTO(fn, ret)                                                                                 	const struct bpf_func_proto fn##_proto =                                                                   		SOCK_PROTO(fn, true, ret, ARG_PTR_TO_BTF_ID_SOCK_COMMON, (u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY,       			   ARG_CONST_SIZE, (u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY, ARG_CONST_SIZE, nullptr);
SOCK_COOKIE_PROTO(bpf_tcp_check_syncookie, RET_INTEGER)
SOCK_COOKIE_PROTO(bpf_tcp_gen_syncookie, RET_INTEGER)

// ---- Socket kernel functions ----

#define ECONNABORTED_ERR 103
#define UNIX_PATH_MAX 108

int bpf_sock_destroy(struct sock *sk)
{
	// Only the protocols whose destroy is written for a caller that holds the lock already.
	if (!sk->skc_prot->diag_destroy || (sk->sk_protocol != IPPROTO_TCP && sk->sk_protocol != IPPROTO_UDP))
		return -EOPNOTSUPP;
	// The connection ends with this error code, and the protocol's own result is passed back to
	// the program.
	return sk->skc_prot->diag_destroy(sk, ECONNABORTED_ERR);
}

// Replaces the path in a Unix socket address. The size must be from 1 to 108 bytes, and no
// terminator is added.
int bpf_sock_addr_set_sun_path(struct bpf_sock_addr_kern *sa_kern, const u8 *sun_path, u32 sun_path__sz)
{
	if (sa_kern->sk->skc_family != AF_UNIX || sun_path__sz < 1 || sun_path__sz > UNIX_PATH_MAX)
		return -EINVAL;
	memcpy((u8 *)sa_kern->uaddr + sizeof(sa_kern->uaddr->sa_family), sun_path, sun_path__sz);
	// The address length covers the family field and the path: with a two-byte family, a path of
	// 10 bytes gives 12. It has to change with the path, or readers would use the old length.
	sa_kern->uaddrlen = sun_path__sz + sizeof(sa_kern->uaddr->sa_family);
	return 0;
}

// The iterator set's ids, sorted. Without the kernel's type information its one function resolves to id 0.
static const struct {
	u32 cnt, flags;
	struct {
		u32 id, flags;
	} pairs[1];
} bpf_sk_iter_kfunc_ids = {1, 0, {{0, 0}}};

// Binary search over the half-open range from lo to hi, which relies on the ids being sorted. With
// the single id 0, a search for 0 hits at once, while 7 moves lo to 1 and ends with false.
static bool sk_iter_set_contains(u32 id)
{
	u32 lo = 0, hi = bpf_sk_iter_kfunc_ids.cnt;

	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		u32 v = bpf_sk_iter_kfunc_ids.pairs[mid].id;
		if (v == id)
			return true;
		if (v < id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return false;
}

// Returning 0 lets the call through. Ids outside the set are none of this filter's concern, and
// those in it are allowed only for programs attached as iterators.
int tracing_iter_filter(const struct bpf_prog *prog, u32 kfunc_id)
{
	if (sk_iter_set_contains(kfunc_id) && prog->expected_attach_type != BPF_TRACE_ITER)
		return -EACCES;
	return 0;
}

// Without type information there are no ids to register: the set goes in empty.
static const struct btf_kfunc_id_set bpf_sk_iter_kfunc_set = {
	.owner = nullptr, .set = nullptr, .filter = tracing_iter_filter};

// Ties the filter to tracing programs, the type that iterator programs belong to, and returns the
// registration's result as the init status.
int __init bpf_sk_iter_kfunc_init(void)
{
	return register_btf_kfunc_id_set(BPF_PROG_TYPE_TRACING, &bpf_sk_iter_kfunc_set);
}
late_initcall(bpf_sk_iter_kfunc_init);
