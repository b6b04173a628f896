// Socket options of the IPv6 level (41) shared by every IPv6 transport:
// one table names each option with its length rule, its lock needs and
// how it is set and read, so the two directions cannot drift apart.
#include <uapi/seg6.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/addrconf.h>
#include <net/mld.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/ip6_route.h>
#include <net/l3mdev.h>
#include <net/nf_sockopt.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/xfrm.h>
#include <net/scm.h>
#include <net/net_namespace.h>
#include <zelvo/mroute6.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/igmp.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>

// Sticky option blocks keep their variable part directly behind this header, at opt + 1, so the
// header size enters the amount charged to the socket: 100 bytes of control data make a block of
// 136.
static_assert(sizeof(struct ipv6_txoptions) == 36);

// The chain and its lock live with the forwarding path that reads them.
extern rwlock_t ip6_ra_lock;

// Turned on once by the first socket asking for a minimum hop count; receive paths test it first.
static bool ipv6_min_hops_switch;
// Pairs with the WRITE_ONCE in set_min_hops; the flag is read without a lock.
bool ipv6_min_hops_enabled(void) { return READ_ONCE(ipv6_min_hops_switch); }

static int put_user_int(int v, int __user *p) { return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0; }
static int get_user_int(int *v, const int __user *p) { return copy_from_user(v, p, sizeof(*v)) ? -EFAULT : 0; }

// The cached route with a reference of the caller's, or null.
static struct dst_entry *ip6_sk_route_get(struct sock *sk)
{
	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	// A route whose reference can no longer be taken counts as no route at all, so callers need
	// only the null test. RCU covers the gap between loading the pointer and taking the reference.
	if (dst && !dst_hold_live(dst))
		dst = nullptr;
	rcu_read_unlock();
	return dst;
}

static bool ip6_sk_is_stream(const struct sock *sk) { return sk->sk_type == SOCK_STREAM; }

static bool ip6_sock_capable(const struct sock *sk, int cap)
{
	// The capability is checked in the user namespace that owns the socket's network namespace, so
	// an administrator of a container's own network passes without rights on the host.
	return sockopt_ns_capable(sock_net(sk)->owner_user_ns, cap);
}

/* ---- Option blocks ---- */

static void ipv6_txopt_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct ipv6_txoptions, rcu));
}

// Gives back the memory charge and one reference. tot_len must already be set, because the charge
// is returned on each call, even when another holder still keeps the block alive. Null is
// accepted, so the result of ipv6_swap_options can be passed in directly.
void ipv6_txopt_release(struct sock *sk, struct ipv6_txoptions *opt)
{
	if (!opt)
		return;
	atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
	// Senders may still read the block under RCU.
	if (refcount_dec_and_test(&opt->refcnt))
		call_rcu(&opt->rcu, ipv6_txopt_free_rcu);
}

// Installs opt as the socket's sticky block and hands the previous one back; the caller then owns
// that old block, which may be null, and has to release it. The setters do both in one expression.
struct ipv6_txoptions *ipv6_swap_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;

	// Only a connection-type socket that is past CLOSE, not listening and not talking to the IPv4
	// marker address has a segment size to correct. With opt_flen 8 and opt_nflen 24 each segment
	// loses 32 bytes to extension headers, so the length is stored before the MSS is worked out
	// again.
	if (inet_test_bit(INET_FLAGS_IS_ICSK, sk) && opt && sk->skc_state != SK_ST_LISTEN &&
	    sk->skc_state != SK_ST_CLOSE && sk->skc_daddr != htonl(IPV6_BOUND_V4_MARKER)) {
		struct inet_connection_sock *icsk = inet_csk(sk);

		icsk->icsk_ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
		if (icsk->icsk_sync_mss)
			icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
	}
	// An atomic exchange, because senders read this pointer under RCU without the socket lock and
	// must see either the old block or the new one.
	opt = xchg(&np->sticky_opts, opt);
	// The cached route was picked with the old options in force, so it is dropped and looked up
	// again on the next send.
	sk_dst_reset(sk);
	return opt;
}

/* ---- Router alerts ---- */

int ipv6_ra_chain_control(struct sock *sk, int sel)
{
	// A sel of 0 or more registers the socket for that value, a negative one removes its entry.
	// rap points at the link rather than the entry, so unlinking the head needs no special case,
	// and after a full walk it rests on the terminating null link, where a new entry is appended.
	struct ip6_ra_chain *ra, *new_ra = nullptr, **rap;

	if (sk->sk_type != SOCK_RAW || sk->skc_num != IPPROTO_RAW)
		return -ENOPROTOOPT;
	if (sel >= 0) {
		// Allocated before the lock is taken: GFP_KERNEL may sleep, which is not allowed under
		// write_lock_bh.
		new_ra = (struct ip6_ra_chain *)kmalloc(sizeof(*new_ra), GFP_KERNEL);
		if (!new_ra)
			return -ENOMEM;
	}
	write_lock_bh(&ip6_ra_lock);
	for (rap = &ip6_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
		if (ra->sk != sk)
			continue;
		// A socket has at most one entry. A second registration fails, even with a different sel,
		// and the unused allocation is freed.
		if (sel >= 0) {
			write_unlock_bh(&ip6_ra_lock);
			kfree(new_ra);
			return -EADDRINUSE;
		}
		*rap = ra->next;
		write_unlock_bh(&ip6_ra_lock);
		// Drops the reference that was taken when the entry was added.
		sock_put(sk);
		kfree(ra);
		return 0;
	}
	// A removal that found no entry for this socket ends here.
	if (!new_ra) {
		write_unlock_bh(&ip6_ra_lock);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->sel = sel;
	new_ra->next = nullptr;
	*rap = new_ra;
	// The chain keeps its own reference, so the socket cannot be freed while forwarding may still
	// find it. It is taken before the lock is released, when the entry first becomes visible to
	// others.
	sock_hold(sk);
	write_unlock_bh(&ip6_ra_lock);
	return 0;
}

/* ---- Setting ---- */

struct v6opt_arg {
	// Handlers with V6_LEN_OWN must compare optlen themselves before copying from optval. val is
	// the leading int of the buffer, and 0 when there is no buffer or it is shorter than 4 bytes.
	struct ukptr optval;
	unsigned int optlen;
	int val;
	// False when the caller passed no buffer at all.
	bool has_arg;
};

// Setters run with the socket lock held, np non-null and the family still AF_INET6;
// ipv6_setsockopt_core ensures all three.
typedef int (*v6opt_set_fn)(struct sock *sk, struct ipv6_pinfo *np, int optname, const struct v6opt_arg &a);
// Readers run without the socket lock being taken for them, and get no option number. On a
// non-zero return the value is not used.
typedef int (*v6opt_get_fn)(struct sock *sk, struct ipv6_pinfo *np, int *val);

// What length a set accepts before its handler runs.
enum v6opt_len : u8 {
	// At least 4 bytes, else -EINVAL.
	V6_LEN_INT,
	// The handler checks the length itself (or takes any).
	V6_LEN_OWN,
};

struct v6opt {
	u8 num;
	v6opt_len len;
	// The routing-netlink lock is taken before the socket lock.
	bool rtnl;
	v6opt_set_fn set;
	// Integer-valued reads; null: a read of another shape (or -ENOPROTOOPT).
	v6opt_get_fn get;
};

// The receive-option bit of each option that sets one.
struct v6_rxopt {
	u8 num;
	u16 bit;
};
// The RFC 2292 options and their newer counterparts have separate bits, so a socket may ask for
// both forms of the same item at once; get_pktoptions then writes one control message for each.
static constexpr v6_rxopt v6_rxopts[] = {
	{IPV6_RFC2292_PKTINFO, IPV6_RX_PKTINFO_2292},
	{IPV6_RFC2292_HOPOPTS, IPV6_RX_HOPOPTS_2292},
	{IPV6_RFC2292_DSTOPTS, IPV6_RX_DSTOPTS_2292},
	{IPV6_RFC2292_RTHDR, IPV6_RX_RTHDR_2292},
	{IPV6_RFC2292_HOPLIMIT, IPV6_RX_HOPLIMIT_2292},
	{IPV6_FLOW_INFO, IPV6_RX_FLOWINFO},
	{IPV6_RECVPKTINFO, IPV6_RX_PKTINFO},
	{IPV6_RECVHOPLIMIT, IPV6_RX_HOPLIMIT},
	{IPV6_RECVHOPOPTS, IPV6_RX_HOPOPTS},
	{IPV6_RECVRTHDR, IPV6_RX_RTHDR},
	{IPV6_RECVDSTOPTS, IPV6_RX_DSTOPTS},
	{IPV6_RECVPATHMTU, IPV6_RX_PMTU},
	{IPV6_RECVTCLASS, IPV6_RX_TCLASS},
	{IPV6_RECV_ORIG_DST, IPV6_RX_ORIGDST},
	{IPV6_RECV_FRAG_SIZE, IPV6_RX_FRAGSIZE},
};

// An unknown option yields 0, which would make set_rxopt change nothing and get_rxopt read 0.
static constexpr u16 v6_rxopt_bit(int optname)
{
	for (const auto &r : v6_rxopts)
		if (r.num == optname)
			return r.bit;
	return 0;
}

// The caller's record; a missing buffer reads as a fault, as a null user address would.
static int v6opt_copy(void *dst, const struct v6opt_arg &a, size_t len)
{
	if (!a.has_arg)
		return -EFAULT;
	return copy_from_ukptr(dst, a.optval, len);
}

static int set_rxopt(struct sock *, struct ipv6_pinfo *np, int optname, const struct v6opt_arg &a)
{
	u16 bit = v6_rxopt_bit(optname);

	// With rx_opts 0x05 and bit 0x02, a non-zero value gives 0x07 and a zero value leaves 0x05;
	// the other options' bits stay as they were.
	np->rx_opts = (u16)(a.val ? (np->rx_opts | bit) : (np->rx_opts & ~bit));
	return 0;
}

// The option number is a template argument because the reader signature does not carry it; each
// table row thus gets its own instance.
template <int N> static int get_rxopt(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = (np->rx_opts & v6_rxopt_bit(N)) ? 1 : 0;
	return 0;
}

// One-bit fields of the record, set by the boolean form and read back as 0 or 1.
#define V6_PINFO_FLAG(field)                                                                           \
	[](struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a) -> int {             \
		np->field = a.val != 0;                                                                \
		return 0;                                                                              \
	},                                                                                             \
	[](struct sock *, struct ipv6_pinfo *np, int *val) -> int {                                  \
		*val = np->field;                                                                      \
		return 0;                                                                              \
	}

// Flags of the inet_sock flag word, changed atomically.
template <int BIT> static int get_inet_flag(struct sock *sk, struct ipv6_pinfo *, int *val)
{
	*val = inet_test_bit(BIT, sk) ? 1 : 0;
	return 0;
}

// Turns a connected IPv6 socket whose peer is an IPv4-mapped address into a plain IPv4 one. All
// checks come first, so a refused call changes nothing. Then the IPv6 memberships are closed, the
// protocol is exchanged, and the remaining IPv6 state is cleared last. The table row asks for the
// routing-netlink lock, which is held throughout.
static int set_convert_to_v4(struct sock *sk, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	struct net_namespace *net = sock_net(sk);
	struct proto *v4prot;

	if (a.val != AF_INET)
		return -EINVAL;
	if (sk->sk_type == SOCK_RAW)
		return -ENOPROTOOPT;
	if (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE) {
		// A datagram still being assembled from corked IPv6 sends cannot be finished by the IPv4
		// code, so the caller has to flush it first.
		if (READ_ONCE(udp_sk(sk)->pending) == AF_INET6)
			return -EBUSY;
		v4prot = sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_prot : &udp_prot;
	} else if (sk->sk_protocol == IPPROTO_TCP) {
		// If something has replaced the TCP protocol table on this socket, overwriting it would
		// lose that layer, so the conversion is refused.
		if (sk->skc_prot != &tcpv6_prot)
			return -EBUSY;
		v4prot = &tcp_prot;
	} else {
		return -ENOPROTOOPT;
	}
	if (sk->skc_state != SK_ST_ESTABLISHED)
		return -ENOTCONN;
	// Only a peer of the form ::ffff:a.b.c.d has an IPv4 equivalent, and a socket restricted to
	// IPv6 cannot have one.
	if (sk->skc_ipv6only || ipv6_addr_type(&sk->skc_v6_daddr) != IPV6_ADDR_MAPPED)
		return -EADDRNOTAVAIL;

	__ipv6_sock_mc_close(sk);
	__ipv6_sock_ac_close(sk);
	// The count moves with interrupts off so a reader never sees it in neither record.
	unsigned long flags;
	local_irq_save(flags);
	sock_prot_inuse_add(net, sk->skc_prot, -1);
	sock_prot_inuse_add(net, v4prot, 1);
	local_irq_restore(flags);
	// Written in one piece because other threads load the protocol pointer without the socket
	// lock. The same holds for the family and the socket operations below.
	WRITE_ONCE(sk->skc_prot, v4prot);
	if (sk->sk_protocol == IPPROTO_TCP) {
		struct inet_connection_sock *icsk = inet_csk(sk);

		if (sk->sk_socket)
			WRITE_ONCE(sk->sk_socket->ops, &inet_stream_ops);
		WRITE_ONCE(sk->skc_family, AF_INET);
		icsk->icsk_af_ops = &ipv4_specific;
		// Has to follow the change of icsk_af_ops: the segment size is computed again for the IPv4
		// header, which takes 20 bytes without options where IPv6 takes 40.
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	} else {
		if (sk->sk_socket)
			WRITE_ONCE(sk->sk_socket->ops, &inet_dgram_ops);
		WRITE_ONCE(sk->skc_family, AF_INET);
	}
	np->rx_opts = 0;
	inet6_cleanup_sock(sk);
	return 0;
}

static int set_uc_hops(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (a.val > 255 || a.val < -1)
		return -EINVAL;
	// -1 is stored as it is and means "decide when needed"; get_uc_mc_hops turns it into a number
	// on reading.
	np->uc_hops = (s16)a.val;
	return 0;
}

// Resolves a stored hop count in three steps: an explicit value from 0 to 255 is returned at once,
// a negative one is replaced by the hop limit of the cached route, and if that is missing or
// negative too, by the namespace-wide setting or the built-in default. A stored -1 with a cached
// route of limit 64 reads as 64.
static int get_uc_mc_hops(struct sock *sk, int hops)
{
	if (hops < 0) {
		struct dst_entry *dst = ip6_sk_route_get(sk);

		if (dst) {
			hops = ip6_dst_hoplimit(dst);
			dst_release(dst);
		}
	}
	if (hops < 0) {
		const struct ipv6_devconf *all = sock_net(sk)->ipv6.devconf_all;
		hops = all ? all->hop_limit : IPV6_DEFAULT_HOPLIMIT;
	}
	return hops;
}

static int get_uc_hops(struct sock *sk, struct ipv6_pinfo *np, int *val)
{
	*val = get_uc_mc_hops(sk, np->uc_hops);
	return 0;
}

static int get_mc_hops(struct sock *sk, struct ipv6_pinfo *np, int *val)
{
	*val = get_uc_mc_hops(sk, np->mc_hops);
	return 0;
}

// Whether a device may stand in for the socket's bound one: the bound device, or a device under it as layer-3 master.
static bool ip6_dev_fits_bound(struct net_device *dev, int bound)
{
	// Tests only the layer-3 master; callers compare the index with the bound device before they
	// get here. Device 3 under master 10 fits a socket bound to 10. The test for 0 keeps a device
	// without a master from matching. The caller must hold the RCU read lock.
	int midx = l3mdev_master_ifindex_rcu(dev);
	return midx && midx == bound;
}

static int set_mc_oif(struct sock *sk, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (ip6_sk_is_stream(sk))
		return -ENOPROTOOPT;
	// Index 0 removes the choice and needs no device lookup.
	if (!a.val) {
		np->mc_oif = 0;
		return 0;
	}
	// RCU keeps the device alive for the lookup and the master test. Only the index is stored, so
	// no reference is kept and the device may disappear later.
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), a.val);
	if (!dev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	int bound = sk->skc_bound_dev_if;
	if (bound && a.val != bound && !ip6_dev_fits_bound(dev, bound)) {
		rcu_read_unlock();
		return -EINVAL;
	}
	rcu_read_unlock();
	np->mc_oif = a.val;
	return 0;
}

static int get_mc_oif(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->mc_oif;
	return 0;
}

static int set_mc_hops(struct sock *sk, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (ip6_sk_is_stream(sk))
		return -ENOPROTOOPT;
	if (a.val > 255 || a.val < -1)
		return -EINVAL;
	// Unlike set_uc_hops, -1 is not kept for later: it becomes 1 at once, which confines multicast
	// to the local link.
	np->mc_hops = (s16)(a.val == -1 ? 1 : a.val);
	return 0;
}

static int set_mc_loop(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (a.val != 0 && a.val != 1)
		return -EINVAL;
	np->mc_loopback = (u16)a.val;
	return 0;
}

static int get_mc_loop(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->mc_loopback;
	return 0;
}

// Joins or leaves a multicast group by interface index and address. A buffer longer than the
// record is accepted and the rest ignored. Streams get -EPROTO here, not the -ENOPROTOOPT of the
// other multicast options, so the packet-filter fallback in ipv6_setsockopt is not tried for them.
static int set_group(struct sock *sk, struct ipv6_pinfo *, int optname, const struct v6opt_arg &a)
{
	struct ipv6_mreq mreq;

	if (a.optlen < sizeof(mreq))
		return -EINVAL;
	if (ip6_sk_is_stream(sk))
		return -EPROTO;
	if (v6opt_copy(&mreq, a, sizeof(mreq)))
		return -EFAULT;
	if (optname == IPV6_JOIN_GROUP)
		return ipv6_sock_mc_join(sk, mreq.ipv6mr_interface, &mreq.ipv6mr_multiaddr);
	return ipv6_sock_mc_drop(sk, mreq.ipv6mr_interface, &mreq.ipv6mr_multiaddr);
}

static int set_ra_control(struct sock *sk, struct ipv6_pinfo *, int, const struct v6opt_arg &a)
{
	return ipv6_ra_chain_control(sk, a.val);
}

static int set_pmtu_mode(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (a.val < 0 || a.val > 5)
		return -EINVAL;
	np->pmtu_mode = (u16)a.val;
	return 0;
}

static int get_pmtu_mode(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->pmtu_mode;
	return 0;
}

static int set_frag_mtu(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	// 0 removes the limit. The cast keeps the comparison signed: against an unsigned constant, -1
	// would turn into a huge number and pass.
	if (a.val && a.val < (int)IPV6_MIN_MTU)
		return -EINVAL;
	np->frag_mtu = (u32)a.val;
	return 0;
}

// The MTU of the cached route, or -ENOTCONN without one.
static int ip6_sk_route_mtu(struct sock *sk)
{
	struct dst_entry *dst = ip6_sk_route_get(sk);
	u32 mtu = 0;

	if (dst) {
		mtu = dst->ops->mtu(dst);
		dst_release(dst);
	}
	// A route that reports an MTU of 0 is treated like a missing one.
	return mtu ? (int)mtu : -ENOTCONN;
}

// The table uses this for reading IPV6_FRAG_MTU, so that option returns the MTU of the cached
// route and not the frag_mtu stored by set_frag_mtu.
static int get_route_mtu(struct sock *sk, struct ipv6_pinfo *, int *val)
{
	int mtu = ip6_sk_route_mtu(sk);

	if (mtu < 0)
		return mtu;
	*val = mtu;
	return 0;
}

static int set_err_queue(struct sock *sk, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	np->err_queue_on = a.val != 0;
	// Switching the queue off also discards the errors already waiting in it.
	if (!a.val)
		skb_errqueue_purge(&sk->sk_error_queue);
	return 0;
}

static int get_err_queue(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->err_queue_on;
	return 0;
}

static int set_v6only(struct sock *sk, struct ipv6_pinfo *, int, const struct v6opt_arg &a)
{
	// Once the socket has a local port the choice is fixed, since port conflicts were judged with
	// the old setting.
	if (sk->skc_num)
		return -EINVAL;
	sk->skc_ipv6only = a.val != 0;
	return 0;
}

static int get_v6only(struct sock *sk, struct ipv6_pinfo *, int *val)
{
	*val = sk->skc_ipv6only;
	return 0;
}

static int set_anycast(struct sock *sk, struct ipv6_pinfo *, int optname, const struct v6opt_arg &a)
{
	struct ipv6_mreq mreq;

	if (a.optlen < sizeof(mreq))
		return -EINVAL;
	if (v6opt_copy(&mreq, a, sizeof(mreq)))
		return -EFAULT;
	if (optname == IPV6_ANYCAST_JOIN)
		return ipv6_sock_ac_join(sk, mreq.ipv6mr_interface, &mreq.ipv6mr_multiaddr);
	return ipv6_sock_ac_drop(sk, mreq.ipv6mr_interface, &mreq.ipv6mr_multiaddr);
}

static int set_err_queue_ext(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (a.val != 0 && a.val != 1)
		return -EINVAL;
	np->err_queue_ext = (u16)a.val;
	return 0;
}

static int get_err_queue_ext(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->err_queue_ext;
	return 0;
}

static int set_flowlabel(struct sock *sk, struct ipv6_pinfo *, int, const struct v6opt_arg &a)
{
	return fl6_manager_set(sk, a.optval, (int)a.optlen);
}

static int set_xfrm_policy(struct sock *sk, struct ipv6_pinfo *, int optname, const struct v6opt_arg &a)
{
	if (!ip6_sock_capable(sk, CAP_NET_ADMIN))
		return -EPERM;
	if (!a.has_arg)
		return -EFAULT;
	return xfrm_user_policy(sk, optname, a.optval, (int)a.optlen);
}

// The 16-byte address of an AF_INET6 socket address inside 128-byte storage.
static void ip6_storage_addr(const u8 *storage, struct in6_addr *addr)
{
	// The address sits behind the family, port and flow information. It is copied bytewise, so the
	// storage needs no particular alignment.
	memcpy(addr, storage + offsetof(struct sockaddr_in6, sin6_addr), sizeof(*addr));
}

static int set_mcast_group(struct sock *sk, struct ipv6_pinfo *, int optname, const struct v6opt_arg &a)
{
	struct group_req greq;
	struct in6_addr group;

	if (a.optlen < sizeof(greq))
		return -EINVAL;
	if (v6opt_copy(&greq, a, sizeof(greq)))
		return -EFAULT;
	if (greq.gr_group_family != AF_INET6)
		return -EADDRNOTAVAIL;
	ip6_storage_addr((const u8 *)&greq.gr_group_family, &group);
	if (optname == MCAST_JOIN_GROUP)
		return ipv6_sock_mc_join(sk, (int)greq.gr_interface, &group);
	return ipv6_sock_mc_drop(sk, (int)greq.gr_interface, &group);
}

// Maps four options onto two flags of ip6_mc_source. omode 0 works on a list of blocked sources,
// omode 1 on a list of wanted ones; add says whether the source enters or leaves that list.
// Blocking is (0, 1), unblocking (0, 0), joining a source (1, 1), and leaving one, the default
// case, (1, 0).
static int set_mcast_source(struct sock *sk, struct ipv6_pinfo *, int optname, const struct v6opt_arg &a)
{
	struct group_source_req greqs;
	int omode, add;

	if (a.optlen < sizeof(greqs))
		return -EINVAL;
	if (v6opt_copy(&greqs, a, sizeof(greqs)))
		return -EFAULT;
	if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
		return -EADDRNOTAVAIL;
	switch (optname) {
	case MCAST_BLOCK_SOURCE:
		omode = 0;
		add = 1;
		break;
	case MCAST_UNBLOCK_SOURCE:
		omode = 0;
		add = 0;
		break;
	case MCAST_JOIN_SOURCE_GROUP: {
		struct in6_addr group;

		ip6_storage_addr((const u8 *)&greqs.gsr_group, &group);
		// The group has to be a member before a source can be added to it, so this option joins
		// first, already in the mode for wanted sources.
		int err = ipv6_sock_mc_join_mode(sk, (int)greqs.gsr_interface, &group, 1);
		// Already joined is fine: the source is added to that membership.
		if (err && err != -EADDRINUSE)
			return err;
		omode = 1;
		add = 1;
		break;
	}
	default:
		omode = 1;
		add = 0;
		break;
	}
	return ip6_mc_source(add, omode, sk, &greqs);
}

static int set_source_filter(struct sock *sk, struct ipv6_pinfo *, int, const struct v6opt_arg &a)
{
	if (a.optlen < sizeof(struct group_filter))
		return -EINVAL;
	// The length comes from the caller and decides how much kernel memory is allocated, so it is
	// capped before kmalloc.
	if (a.optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
		return -ENOBUFS;
	struct group_filter *gsf = (struct group_filter *)kmalloc(a.optlen, GFP_KERNEL);
	if (!gsf)
		return -ENOMEM;
	int err = 0;
	// The source count can be judged only after the copy. It must stay below both limits, and the
	// buffer must really hold that many entries, or the filter code would read past its end. The
	// 64-bit product cannot wrap, so a huge count cannot pass as a small size.
	if (v6opt_copy(gsf, a, a.optlen)) {
		err = -EFAULT;
	} else if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > (u32)READ_ONCE(sysctl_mld_max_msf)) {
		err = -ENOBUFS;
	} else if ((u64)a.optlen < sizeof(struct group_filter) + (u64)gsf->gf_numsrc * sizeof(struct mc_sockaddr_storage)) {
		err = -EINVAL;
	} else {
		err = ip6_mc_msfilter(sk, gsf, gsf->gf_slist);
	}
	kfree(gsf);
	return err;
}

static int set_pktinfo(struct sock *sk, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	struct in6_pktinfo pkt;

	if (a.optlen < sizeof(pkt) || !a.has_arg)
		return -EINVAL;
	if (v6opt_copy(&pkt, a, sizeof(pkt)))
		return -EFAULT;
	int bound = sk->skc_bound_dev_if;
	// On a bound socket the index must be the bound device or one whose layer-3 master it is; 0 is
	// refused as well. On an unbound socket the index is stored without a lookup.
	if (bound && pkt.ipi6_ifindex != bound) {
		if (!pkt.ipi6_ifindex)
			return -EINVAL;
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), pkt.ipi6_ifindex);
		bool ok = dev && ip6_dev_fits_bound(dev, bound);
		rcu_read_unlock();
		if (!ok)
			return -EINVAL;
	}
	// Both fields change together, after the last check, so an error leaves the previous source
	// choice in force.
	np->sticky_info.ifindex = pkt.ipi6_ifindex;
	np->sticky_info.addr = pkt.ipi6_addr;
	return 0;
}

// Replaces one header of the sticky block (options 54, 55, 57, 59); a length of 0 or less removes it.
static int set_sticky_header(struct sock *sk, struct ipv6_pinfo *np, int optname, const struct v6opt_arg &a)
{
	struct ipv6_opt_hdr *hdr = nullptr;
	int len = (int)a.optlen;

	// A routing header may be set by anyone, while the hop-by-hop and destination headers need
	// CAP_NET_RAW.
	if (optname != IPV6_RTHDR && !ip6_sock_capable(sk, CAP_NET_RAW))
		return -EPERM;
	if (len > 0) {
		if (!a.has_arg)
			return -EINVAL;
		// Extension headers come in units of 8 bytes, so 16 is accepted and 20 is not; the largest
		// length allowed is 8 * 255 = 2040.
		if (len == 1 || (len & 7) || len > 8 * 255)
			return -EINVAL;
		hdr = (struct ipv6_opt_hdr *)kmalloc((size_t)len, GFP_KERNEL);
		if (!hdr)
			return -ENOMEM;
		if (v6opt_copy(hdr, a, (size_t)len)) {
			kfree(hdr);
			return -EFAULT;
		}
		// The header states its own length. If it claims more than was copied, later users would
		// read beyond the buffer; for example 16 bytes supplied with a header that claims 24 are
		// refused.
		if (ipv6_optlen(hdr) > len) {
			kfree(hdr);
			return -EINVAL;
		}
	}
	// Builds a new block from the current one with this single header replaced, or removed when
	// hdr is null. The temporary copy is freed straight afterwards, so from here on only the
	// headers inside opt may be used. On failure the socket keeps its old block.
	struct ipv6_txoptions *opt = ipv6_renew_options(sk, np->sticky_opts, optname, hdr);
	kfree(hdr);
	if (IS_ERR(opt))
		return (int)PTR_ERR(opt);
	if (optname == IPV6_RTHDR && opt && opt->srcrt) {
		struct ipv6_rt_hdr *rthdr = opt->srcrt;

		// Checked inside the new block, before it is installed. A rejected routing header costs
		// only that new block; sticky_opts has not been touched yet.
		if (rthdr->type != IPV6_SRCRT_TYPE_4 ||
		    !seg6_validate_srh((struct seg6_srh *)rthdr, ipv6_optlen(rthdr), false)) {
			ipv6_txopt_release(sk, opt);
			return -EINVAL;
		}
	}
	ipv6_txopt_release(sk, ipv6_swap_options(sk, opt));
	return 0;
}

// RFC 2292 packet options: a whole sticky block given as send control messages.
static int set_pktoptions(struct sock *sk, struct ipv6_pinfo *, int, const struct v6opt_arg &a)
{
	struct ipv6_txoptions *opt = nullptr;

	if (a.optlen > 65536)
		return -EINVAL;
	if (a.optlen) {
		// The caller's control data is placed behind the header in one allocation, so one release
		// frees both. 64 bytes of data give a size of 36 + 64 = 100.
		int size = (int)a.optlen + (int)sizeof(*opt);

		opt = (struct ipv6_txoptions *)sock_kmalloc(sk, size, GFP_KERNEL);
		if (!opt)
			return -ENOBUFS;
		// Only the header is cleared, because the copy below overwrites the rest. The reference
		// count and tot_len have to be set before that copy, since its error path already calls
		// ipv6_txopt_release.
		memset(opt, 0, sizeof(*opt));
		refcount_set(&opt->refcnt, 1);
		opt->tot_len = size;
		if (v6opt_copy(opt + 1, a, a.optlen)) {
			ipv6_txopt_release(sk, opt);
			return -EFAULT;
		}
		struct msghdr msg = {};
		struct flowi6 fl6 = {};
		struct ipcm6_cookie ipc6;

		// The data is parsed as if it had come with a sendmsg call, with ipc6.opt pointing at the
		// new block so that the headers found are recorded there. The flow is only a scratch
		// object for the parser and is dropped afterwards.
		msg.msg_controllen = a.optlen;
		msg.msg_control = (void *)(opt + 1);
		fl6.common.oif = sk->skc_bound_dev_if;
		fl6.common.mark = sk->sk_mark;
		ipcm6_init(&ipc6);
		ipc6.opt = opt;
		int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, &ipc6);
		if (err) {
			ipv6_txopt_release(sk, opt);
			return err;
		}
	}
	// With a length of 0 opt is still null here, which removes the sticky block altogether.
	ipv6_txopt_release(sk, ipv6_swap_options(sk, opt));
	return 0;
}

static int set_tclass(struct sock *sk, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (a.val < -1 || a.val > 255)
		return -EINVAL;
	// -1 restores the default class of 0. On a stream the two low bits are kept: with a current
	// class of 0x02, a request for 0xb9 stores 0xb8 | 0x02 = 0xba.
	int val = a.val == -1 ? 0 : a.val;
	// A stream's ECN bits belong to its congestion control, not to the caller.
	if (ip6_sk_is_stream(sk))
		val = (val & ~3) | (np->traffic_class & 3);
	// The route depends on the traffic class, so it is dropped, but only if the class really
	// changed.
	if (np->traffic_class != val) {
		np->traffic_class = (u8)val;
		sk_dst_reset(sk);
	}
	return 0;
}

static int get_tclass(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->traffic_class;
	return 0;
}

static int set_auto_label(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	// auto_label_set records that the socket has chosen for itself, so that an explicit 0 differs
	// from never having been asked.
	np->auto_label = a.val != 0;
	np->auto_label_set = 1;
	return 0;
}

static int get_auto_label(struct sock *sk, struct ipv6_pinfo *np, int *val)
{
	*val = ip6_autoflowlabel(sock_net(sk), np);
	return 0;
}

// src_prefs keeps the temporary (1), public (2) and care-of (4) preferences.
static int set_addr_prefs(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	u32 v = (u32)a.val;
	u32 prefs = np->src_prefs;

	// At most one of the three source preferences may be given; two together match no case and
	// fail. The work is done on a local copy, so a later error leaves src_prefs unchanged. With
	// none given the old choice stays, which lets a caller change only the home or care-of part.
	switch (v & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_ADDR_PREF_SYSDEFAULT)) {
	case 0:
		break;
	case IPV6_PREFER_SRC_TMP:
		prefs = (prefs & ~3U) | 1;
		break;
	case IPV6_PREFER_SRC_PUBLIC:
		prefs = (prefs & ~3U) | 2;
		break;
	case IPV6_ADDR_PREF_SYSDEFAULT:
		prefs &= ~3U;
		break;
	default:
		return -EINVAL;
	}
	switch (v & (IPV6_ADDR_PREF_CAREOF | IPV6_ADDR_PREF_HOME)) {
	case 0:
		break;
	case IPV6_ADDR_PREF_CAREOF:
		prefs |= 4;
		break;
	case IPV6_ADDR_PREF_HOME:
		prefs &= ~4U;
		break;
	default:
		return -EINVAL;
	}
	// These two flags contradict each other. Either one alone is accepted but not stored, so
	// get_addr_prefs does not report it.
	if ((v & IPV6_ADDR_PREF_NONCGA) && (v & IPV6_ADDR_PREF_CGA))
		return -EINVAL;
	np->src_prefs = (u16)prefs;
	return 0;
}

static int get_addr_prefs(struct sock *, struct ipv6_pinfo *np, int *val)
{
	// Both groups produce an answer in each case: a stored 5 reads as temporary plus care-of, and
	// a stored 0 as system default plus home.
	int v = (np->src_prefs & 1) ? IPV6_PREFER_SRC_TMP
		: (np->src_prefs & 2) ? IPV6_PREFER_SRC_PUBLIC
				      : IPV6_ADDR_PREF_SYSDEFAULT;
	v |= (np->src_prefs & 4) ? IPV6_ADDR_PREF_CAREOF : IPV6_ADDR_PREF_HOME;
	*val = v;
	return 0;
}

static int set_min_hops(struct sock *, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	// The unsigned cast refuses negative values with the same comparison, as -1 becomes a very
	// large number.
	if ((unsigned int)a.val > 255)
		return -EINVAL;
	// The global switch goes on before the socket's own minimum is stored, and setting the minimum
	// back to 0 does not turn it off, since other sockets may still depend on it.
	if (a.val)
		WRITE_ONCE(ipv6_min_hops_switch, true);
	np->min_hops = (u8)a.val;
	return 0;
}

static int get_min_hops(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->min_hops;
	return 0;
}

static int set_transparent(struct sock *sk, struct ipv6_pinfo *, int, const struct v6opt_arg &a)
{
	// Either capability is enough to switch this on; switching it off needs none.
	if (a.val && !ip6_sock_capable(sk, CAP_NET_RAW) && !ip6_sock_capable(sk, CAP_NET_ADMIN))
		return -EPERM;
	inet_assign_bit(INET_FLAGS_TRANSPARENT, sk, a.val != 0);
	return 0;
}

static int set_freebind(struct sock *sk, struct ipv6_pinfo *, int, const struct v6opt_arg &a)
{
	inet_assign_bit(INET_FLAGS_FREEBIND, sk, a.val != 0);
	return 0;
}

static int set_uc_oif(struct sock *sk, struct ipv6_pinfo *np, int, const struct v6opt_arg &a)
{
	if (a.optlen != sizeof(int))
		return -EINVAL;
	if (!a.val) {
		np->uc_oif = 0;
		return 0;
	}
	// The device is looked up only to prove that it exists, so the reference is returned at once
	// and just the index is kept. This lookup comes before the test for a bound device, so an
	// unknown index on a bound socket gives -EADDRNOTAVAIL.
	struct net_device *dev = dev_get_by_index(sock_net(sk), a.val);
	if (!dev)
		return -EADDRNOTAVAIL;
	netdev_ref_put(dev);
	if (sk->skc_bound_dev_if)
		return -EINVAL;
	np->uc_oif = a.val;
	return 0;
}

static int get_uc_oif(struct sock *, struct ipv6_pinfo *np, int *val)
{
	*val = np->uc_oif;
	return 0;
}

static int get_convert_to_v4(struct sock *sk, struct ipv6_pinfo *, int *val)
{
	if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE && sk->sk_protocol != IPPROTO_TCP)
		return -ENOPROTOOPT;
	if (sk->skc_state != SK_ST_ESTABLISHED)
		return -ENOTCONN;
	*val = sk->skc_family;
	return 0;
}

// The usual row for a receive option, with a length of at least 4 bytes. IPV6_RECV_FRAG_SIZE is
// written out by hand in the table because it takes any length; a buffer under 4 bytes then counts
// as 0.
#define V6_RX(n) {n, V6_LEN_INT, false, set_rxopt, get_rxopt<n>}

// Every option the IPv6 level knows; numbers not listed are refused with -ENOPROTOOPT.
static constexpr struct v6opt v6_opts[] = {
	{IPV6_CONVERT_TO_V4, V6_LEN_INT, true, set_convert_to_v4, get_convert_to_v4},
	V6_RX(IPV6_RFC2292_PKTINFO),
	V6_RX(IPV6_RFC2292_HOPOPTS),
	V6_RX(IPV6_RFC2292_DSTOPTS),
	V6_RX(IPV6_RFC2292_RTHDR),
	{IPV6_RFC2292_PKTOPTIONS, V6_LEN_OWN, false, set_pktoptions, nullptr},
	V6_RX(IPV6_RFC2292_HOPLIMIT),
	V6_RX(IPV6_FLOW_INFO),
	{IPV6_UNICAST_HOPS, V6_LEN_INT, false, set_uc_hops, get_uc_hops},
	{IPV6_MULTICAST_IF, V6_LEN_INT, false, set_mc_oif, get_mc_oif},
	{IPV6_MULTICAST_HOPS, V6_LEN_INT, false, set_mc_hops, get_mc_hops},
	{IPV6_MULTICAST_LOOP, V6_LEN_INT, false, set_mc_loop, get_mc_loop},
	{IPV6_JOIN_GROUP, V6_LEN_OWN, true, set_group, nullptr},
	{IPV6_LEAVE_GROUP, V6_LEN_OWN, true, set_group, nullptr},
	{IPV6_RA_CONTROL, V6_LEN_INT, false, set_ra_control, nullptr},
	{IPV6_PMTU_MODE, V6_LEN_INT, false, set_pmtu_mode, get_pmtu_mode},
	{IPV6_FRAG_MTU, V6_LEN_INT, false, set_frag_mtu, get_route_mtu},
	{IPV6_ERROR_QUEUE, V6_LEN_INT, false, set_err_queue, get_err_queue},
	{IPV6_V6ONLY, V6_LEN_INT, false, set_v6only, get_v6only},
	{IPV6_ANYCAST_JOIN, V6_LEN_OWN, true, set_anycast, nullptr},
	{IPV6_ANYCAST_LEAVE, V6_LEN_OWN, true, set_anycast, nullptr},
	{IPV6_MCAST_ALL_GROUPS, V6_LEN_INT, false, V6_PINFO_FLAG(mc_all_groups)},
	{IPV6_RA_ISOLATE, V6_LEN_INT, false, V6_PINFO_FLAG(ra_isolate)},
	{IPV6_ERROR_QUEUE_EXT, V6_LEN_INT, false, set_err_queue_ext, get_err_queue_ext},
	{IPV6_FLOWLABEL_REQUEST, V6_LEN_OWN, false, set_flowlabel, nullptr},
	{IPV6_SEND_FLOWINFO, V6_LEN_INT, false, V6_PINFO_FLAG(send_flowinfo)},
	{IPV6_IPSEC_SOCK_POLICY, V6_LEN_INT, false, set_xfrm_policy, nullptr},
	{IPV6_XFRM_SOCK_POLICY, V6_LEN_INT, false, set_xfrm_policy, nullptr},
	{MCAST_JOIN_GROUP, V6_LEN_OWN, true, set_mcast_group, nullptr},
	{MCAST_BLOCK_SOURCE, V6_LEN_OWN, true, set_mcast_source, nullptr},
	{MCAST_UNBLOCK_SOURCE, V6_LEN_OWN, true, set_mcast_source, nullptr},
	{MCAST_LEAVE_GROUP, V6_LEN_OWN, true, set_mcast_group, nullptr},
	{MCAST_JOIN_SOURCE_GROUP, V6_LEN_OWN, true, set_mcast_source, nullptr},
	{MCAST_LEAVE_SOURCE_GROUP, V6_LEN_OWN, true, set_mcast_source, nullptr},
	{MCAST_SOURCE_FILTER, V6_LEN_OWN, true, set_source_filter, nullptr},
	V6_RX(IPV6_RECVPKTINFO),
	{IPV6_PKTINFO, V6_LEN_OWN, false, set_pktinfo, nullptr},
	V6_RX(IPV6_RECVHOPLIMIT),
	V6_RX(IPV6_RECVHOPOPTS),
	{IPV6_HOPOPTS, V6_LEN_OWN, false, set_sticky_header, nullptr},
	{IPV6_RTHDRDSTOPTS, V6_LEN_OWN, false, set_sticky_header, nullptr},
	V6_RX(IPV6_RECVRTHDR),
	{IPV6_RTHDR, V6_LEN_OWN, false, set_sticky_header, nullptr},
	V6_RX(IPV6_RECVDSTOPTS),
	{IPV6_DSTOPTS, V6_LEN_OWN, false, set_sticky_header, nullptr},
	V6_RX(IPV6_RECVPATHMTU),
	{IPV6_DONTFRAG, V6_LEN_OWN, false, V6_PINFO_FLAG(no_frag)},
	V6_RX(IPV6_RECVTCLASS),
	{IPV6_TCLASS, V6_LEN_INT, false, set_tclass, get_tclass},
	{IPV6_AUTO_FLOWLABEL, V6_LEN_OWN, false, set_auto_label, get_auto_label},
	{IPV6_ADDR_PREFERENCES, V6_LEN_INT, false, set_addr_prefs, get_addr_prefs},
	{IPV6_MIN_HOP_COUNT, V6_LEN_INT, false, set_min_hops, get_min_hops},
	V6_RX(IPV6_RECV_ORIG_DST),
	{IPV6_TRANSPARENT_PROXY, V6_LEN_INT, false, set_transparent, get_inet_flag<INET_FLAGS_TRANSPARENT>},
	{IPV6_UNICAST_OIF, V6_LEN_OWN, false, set_uc_oif, get_uc_oif},
	{IPV6_RECV_FRAG_SIZE, V6_LEN_OWN, false, set_rxopt, get_rxopt<IPV6_RECV_FRAG_SIZE>},
	{IPV6_NONLOCAL_BIND, V6_LEN_INT, false, set_freebind, get_inet_flag<INET_FLAGS_FREEBIND>},
};
#undef V6_RX
#undef V6_PINFO_FLAG

// A plain search in table order. It is constexpr so that the assertions below can run it at
// compile time.
static constexpr const struct v6opt *v6opt_find(int optname)
{
	for (const auto &o : v6_opts)
		if (o.num == optname)
			return &o;
	return nullptr;
}

// The table stays in step with the receive-option bits: every bit has exactly one option.
static constexpr bool v6_rxopts_covered()
{
	for (const auto &r : v6_rxopts) {
		const struct v6opt *o = v6opt_find(r.num);
		if (!o || o->set != set_rxopt)
			return false;
	}
	return true;
}
// Fails the build when a row of v6_rxopts has no option in v6_opts, or has one that is not set
// through set_rxopt.
static_assert(v6_rxopts_covered());
// Neither of these can be set, so neither may have a row: IPV6_PATHMTU is read through its own
// case in ipv6_getsockopt_core, and IPV6_CMSG_HOPLIMIT serves as a control message type.
static_assert(v6opt_find(IPV6_CMSG_HOPLIMIT) == nullptr && v6opt_find(IPV6_PATHMTU) == nullptr);

static int ipv6_setsockopt_core(struct sock *sk, int level, int optname, struct ukptr optval, unsigned int optlen)
{
	// val starts at 0 and stays so for a buffer shorter than an int. Rows with V6_LEN_INT refuse
	// such a length later, while those with V6_LEN_OWN may reach their handler with it.
	struct v6opt_arg a = {optval, optlen, 0, optval.kernel != nullptr};
	(void)level;

	if (!a.has_arg) {
		a.val = 0;
	} else if (optlen >= sizeof(int)) {
		if (copy_from_ukptr(&a.val, optval, sizeof(int)))
			return -EFAULT;
	}
	// Multicast routing options leave before any lock is taken here.
	if (optname >= IPV6_MROUTE_OPT_FIRST && optname <= IPV6_MROUTE_OPT_LAST)
		return ip6_mroute_setsockopt(sk, optname, optval, optlen);

	const struct v6opt *o = optname >= 0 ? v6opt_find(optname) : nullptr;
	bool rtnl = o && o->rtnl;
	int err;

	// The routing-netlink lock always goes outside the socket lock. Handlers that change
	// memberships need both, and taking them in the opposite order could deadlock with another
	// thread. The table decides this up front because it is too late once the socket lock is held.
	if (rtnl)
		rtnl_lock();
	sockopt_lock_sock(sk);
	// Read only under the socket lock, as a conversion to IPv4 may have finished while this thread
	// was waiting for it.
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	// Another thread may have turned the socket into an IPv4 one meanwhile.
	if (sk->skc_family != AF_INET6 || !np || !o || !o->set)
		err = -ENOPROTOOPT;
	else if (o->len == V6_LEN_INT && optlen < sizeof(int))
		err = -EINVAL;
	else
		err = o->set(sk, np, optname, a);
	sockopt_release_sock(sk);
	if (rtnl)
		rtnl_unlock();
	return err;
}

int ipv6_setsockopt(struct sock *sk, int level, int optname, struct ukptr optval, unsigned int optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.setsockopt(sk, level, optname, optval.kernel, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	// -ENOPROTOOPT from the core means "not handled here" and sends the call on to the packet
	// filters. That includes handlers that return it themselves, such as set_mc_oif on a stream.
	// The two policy options are excepted and keep their error.
	int err = ipv6_setsockopt_core(sk, level, optname, optval, optlen);
	// Packet filters have their own options at this level.
	if (err == -ENOPROTOOPT && optname != IPV6_IPSEC_SOCK_POLICY && optname != IPV6_XFRM_SOCK_POLICY)
		err = nf_setsockopt(sk, AF_INET6, optname, optval, optlen);
	return err;
}

/* ---- Reading ---- */

static int put_cmsg_be32(struct msghdr *msg, int type, u32 v)
{
	u8 buf[4];
	put_unaligned_be32(v, buf);
	return put_cmsg(msg, SOL_IPV6, type, sizeof(buf), buf);
}

static int put_cmsg_pktinfo(struct msghdr *msg, int type, const struct in6_addr *addr, int ifindex)
{
	u8 buf[sizeof(struct in6_pktinfo)];
	memcpy(buf, addr, 16);
	put_unaligned_be32((u32)ifindex, buf + 16);
	return put_cmsg(msg, SOL_IPV6, type, sizeof(buf), buf);
}

// RFC 2292 packet options of a stream: the saved packet's ancillary data, or the socket's own.
static int get_pktoptions(struct sock *sk, struct ipv6_pinfo *np, char __user *optval, int __user *optlen, int len)
{
	struct msghdr msg = {};

	if (!ip6_sk_is_stream(sk))
		return -ENOPROTOOPT;
	if (len < 0)
		len = 0;
	msg.msg_control_user = optval;
	msg.msg_control_is_user = true;
	msg.msg_controllen = (unsigned int)len;
	msg.msg_flags = 0;

	// The lock keeps saved_pkt from being replaced or freed while its data is copied out. After
	// the unlock skb serves only as a null test and must not be dereferenced.
	sockopt_lock_sock(sk);
	struct sk_buff *skb = np->saved_pkt;
	if (skb)
		ip6_datagram_recv_ctl(sk, &msg, skb);
	sockopt_release_sock(sk);
	if (!skb) {
		if (np->rx_opts & IPV6_RX_PKTINFO)
			put_cmsg_pktinfo(&msg, IPV6_PKTINFO, np->mc_oif ? &sk->skc_v6_daddr : &np->sticky_info.addr,
					 np->mc_oif ? np->mc_oif : np->sticky_info.ifindex);
		if (np->rx_opts & IPV6_RX_HOPLIMIT)
			put_cmsg_be32(&msg, IPV6_CMSG_HOPLIMIT, (u32)(int)np->mc_hops);
		// The class is the eight bits below the version field: a flow word of 0x0b812345 shifted
		// right by 20 gives 0xb8.
		if (np->rx_opts & IPV6_RX_TCLASS)
			put_cmsg_be32(&msg, IPV6_TCLASS, (ntohl(np->flowinfo_in) >> 20) & 0xff);
		if (np->rx_opts & IPV6_RX_PKTINFO_2292)
			put_cmsg_pktinfo(&msg, IPV6_RFC2292_PKTINFO,
					 np->mc_oif ? &sk->skc_v6_daddr : &np->sticky_info.addr,
					 np->mc_oif ? np->mc_oif : np->sticky_info.ifindex);
		if (np->rx_opts & IPV6_RX_HOPLIMIT_2292)
			put_cmsg_be32(&msg, IPV6_RFC2292_HOPLIMIT, (u32)(int)np->mc_hops);
		if (np->rx_opts & IPV6_RX_FLOWINFO) {
			__be32 fi = np->flowinfo_in;
			put_cmsg(&msg, SOL_IPV6, IPV6_FLOW_INFO, sizeof(fi), &fi);
		}
	}
	// put_cmsg lowers msg_controllen by the space it uses, so the difference is the number of
	// bytes written: a buffer of 128 with 88 left reports 40.
	len -= (int)msg.msg_controllen;
	return put_user_int(len, optlen);
}

static int get_flowlabel(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	struct ipv6_flowlabel_request freq;

	if (len < (int)sizeof(freq))
		return -EINVAL;
	if (copy_from_user(&freq, optval, sizeof(freq)))
		return -EFAULT;
	if (freq.action != IPV6_FL_A_TAKE)
		return -EINVAL;
	// The flags are saved before the record is cleared. Clearing it means the reply holds just
	// what the manager fills in, and none of the caller's input comes back.
	int flags = freq.flags;
	memset(&freq, 0, sizeof(freq));
	int err = fl6_manager_get(sk, &freq, flags);
	if (err < 0)
		return err;
	if (put_user_int((int)sizeof(freq), optlen) || copy_to_user(optval, &freq, sizeof(freq)))
		return -EFAULT;
	return 0;
}

static int get_source_filter(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	struct group_filter gsf;

	if (len < (int)sizeof(gsf))
		return -EINVAL;
	if (copy_from_user(&gsf, optval, sizeof(gsf)))
		return -EFAULT;
	if (gsf.gf_group.ss_family != AF_INET6)
		return -EADDRNOTAVAIL;
	// Keeps the number of entries the caller has room for, since the call below overwrites
	// gf_numsrc. With room for 2 and a result of 5, the returned length covers 2 entries while
	// gf_numsrc still says 5, which tells the caller to retry with a larger buffer.
	u32 num = gsf.gf_numsrc;
	sockopt_lock_sock(sk);
	int err = ip6_mc_msfget(sk, &gsf, optval, (int)offsetof(struct group_filter, gf_slist));
	sockopt_release_sock(sk);
	if (err)
		return err;
	u32 shown = num < gsf.gf_numsrc ? num : gsf.gf_numsrc;
	len = (int)(sizeof(gsf) + shown * sizeof(struct mc_sockaddr_storage));
	if (put_user_int(len, optlen) || copy_to_user(optval, &gsf, sizeof(gsf)))
		return -EFAULT;
	return 0;
}

static int get_sticky_header(struct sock *sk, struct ipv6_pinfo *np, int optname, char __user *optval,
			     int __user *optlen, int len)
{
	// Held across the copy to user space, because hdr points into the sticky block and a
	// concurrent set could otherwise replace and release it.
	sockopt_lock_sock(sk);
	struct ipv6_txoptions *opt = np->sticky_opts;
	const struct ipv6_opt_hdr *hdr = nullptr;
	if (opt) {
		switch (optname) {
		case IPV6_HOPOPTS:
			hdr = opt->hopopt;
			break;
		case IPV6_RTHDRDSTOPTS:
			hdr = opt->dst0opt;
			break;
		case IPV6_RTHDR:
			hdr = (const struct ipv6_opt_hdr *)opt->srcrt;
			break;
		default:
			hdr = opt->dst1opt;
			break;
		}
	}
	int n = 0;
	if (hdr && len > 0) {
		// A short buffer receives the beginning of the header, and the length written back is the
		// number of bytes copied. A header that is not set is no error: the length is then 0.
		n = len < ipv6_optlen(hdr) ? len : ipv6_optlen(hdr);
		if (copy_to_user(optval, hdr, (unsigned long)n)) {
			sockopt_release_sock(sk);
			return -EFAULT;
		}
	}
	sockopt_release_sock(sk);
	return put_user_int(n, optlen);
}

static int get_path_mtu(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	struct ip6_mtuinfo mtuinfo;

	if (len < (int)sizeof(mtuinfo))
		return -EINVAL;
	int mtu = ip6_sk_route_mtu(sk);
	if (mtu < 0)
		return mtu;
	// Clears the address part too, so that no leftover stack bytes reach user space.
	memset(&mtuinfo, 0, sizeof(mtuinfo));
	mtuinfo.ip6m_mtu = (u32)mtu;
	if (put_user_int((int)sizeof(mtuinfo), optlen) || copy_to_user(optval, &mtuinfo, sizeof(mtuinfo)))
		return -EFAULT;
	return 0;
}

static int ipv6_getsockopt_core(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	int len;

	if (optname >= IPV6_MROUTE_OPT_FIRST && optname <= IPV6_MROUTE_OPT_LAST)
		return ip6_mroute_getsockopt(sk, optname, optval, optlen);
	if (get_user_int(&len, optlen))
		return -EFAULT;
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	if (optname < 0 || optname > IPV6_NONLOCAL_BIND || !np)
		return -ENOPROTOOPT;

	// These options return something other than an int, so they are handled before the table. The
	// remaining ones share the integer path below.
	switch (optname) {
	case IPV6_RFC2292_PKTOPTIONS:
		return get_pktoptions(sk, np, optval, optlen, len);
	case IPV6_FLOWLABEL_REQUEST:
		return get_flowlabel(sk, optval, optlen, len);
	case MCAST_SOURCE_FILTER:
		return get_source_filter(sk, optval, optlen, len);
	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS:
		return get_sticky_header(sk, np, optname, optval, optlen, len);
	case IPV6_PATHMTU:
		return get_path_mtu(sk, optval, optlen, len);
	default:
		break;
	}
	const struct v6opt *o = v6opt_find(optname);
	if (!o || !o->get)
		return -ENOPROTOOPT;
	int val = 0;
	int err = o->get(sk, np, &val);
	if (err)
		return err;
	// A length of 2 copies the first two bytes of the int. A negative length becomes a large
	// unsigned number and is therefore cut down to 4.
	unsigned int n = (unsigned int)len < sizeof(int) ? (unsigned int)len : sizeof(int);
	if (put_user_int((int)n, optlen) || copy_to_user(optval, &val, n))
		return -EFAULT;
	return 0;
}

// The integer path for callers inside the kernel: no user copies, no packet-filter fallback, and
// -ENOPROTOOPT for options whose value is not an int. It takes no lock itself.
int ipv6_getsockopt_int(struct sock *sk, int optname, int *val)
{
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	const struct v6opt *o = optname >= 0 ? v6opt_find(optname) : nullptr;

	if (!np || !o || !o->get)
		return -ENOPROTOOPT;
	*val = 0;
	return o->get(sk, np, val);
}

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	int err = ipv6_getsockopt_core(sk, optname, optval, optlen);
	// As on the set side, an option unknown here is offered to the packet filters.
	// IPV6_RFC2292_PKTOPTIONS is excepted, so its refusal on a socket that is not a stream is
	// final.
	if (err == -ENOPROTOOPT && optname != IPV6_RFC2292_PKTOPTIONS) {
		int len;

		if (get_user_int(&len, optlen))
			return -EFAULT;
		// The filter code works on a kernel copy of the length, which is written back to the
		// caller only on success.
		err = nf_getsockopt(sk, AF_INET6, optname, optval, &len);
		if (err >= 0)
			err = put_user_int(len, optlen);
	}
	return err;
}
