/*
 * Route lookup and MTU check for traffic-control and XDP programs: a
 * program that forwards packets itself asks the kernel's tables which
 * device and next hop a destination takes and which link-layer addresses
 * to write, and whether a packet of some size fits a device.
 *
 * The lookup reports its outcome as a small non-negative result the
 * program switches on; only a malformed question is an error. The record
 * is rewritten only on the paths that say so, so a program may retry with
 * other flags on the same record.
 */
#include <net/filter_fwd.h>
#include <net/arp.h>
#include <net/flow.h>
#include <net/if_inet6.h>
#include <net/in_device.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/ipv6_service.h>
#include <net/l3mdev.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/gso.h>
#include <net/xdp.h>
#include <uapi/bpf_ctx.h>
#include <uapi/if.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>

static inline void *PTR(u64 r) { return (void *)(unsigned long)r; }
// The widening through s64 keeps the sign, so -22 leaves as 0xffffffffffffffea and still reads as
// a negative 64-bit result.
static inline u64 ERR(int e) { return (u64)(s64)e; }

// Covers bits 0 to 4. A lookup flag defined above them is refused by bpf_fib_args_ok until this
// mask is widened.
#define BPF_FIB_LOOKUP_FLAGS 0x1fULL
// The routing part of an IPv4 TOS byte; the precedence and ECN bits do not choose routes.
#define FIB_TOS_MASK 0x1c
#define LOOPBACK_IFINDEX 1

// Every successful lookup ends here: the VLAN words belong to the input side, the MTU is what was checked.
static int bpf_fib_set_fwd_params(struct bpf_fib_lookup *params, u32 mtu)
{
	params->h_vlan_proto = 0;
	params->h_vlan_TCI = 0;
	// A zero mtu means the lookup skipped the length check. mtu_result then keeps its value, and
	// bpf_skb_fib_lookup fills it from the device.
	if (mtu)
		params->mtu_result = (u16)mtu;
	return BPF_FIB_LKUP_RET_SUCCESS;
}

// The neighbour's address as the destination MAC and the device's own as the source.
static int bpf_fib_fill_macs(struct bpf_fib_lookup *params, struct neigh_table *tbl, const void *key,
			     struct net_device *dev)
{
	// A missing table counts as a missing neighbour. A found entry comes back with a reference
	// held.
	struct neighbour *neigh = tbl ? neigh_lookup(tbl, key, dev) : nullptr;
	int ret = BPF_FIB_LKUP_RET_NO_NEIGH;

	// The hardware address is meaningful only in a valid state. Otherwise both MAC fields stay as
	// they were and the caller gets NO_NEIGH.
	if (neigh && (neigh->state & NUD_VALID)) {
		memcpy(params->dmac, neigh->ha, 6);
		memcpy(params->smac, dev->dev_addr, 6);
		ret = BPF_FIB_LKUP_RET_SUCCESS;
	}
	// Drops the lookup's reference whether or not the entry was usable.
	if (neigh)
		neigh_release(neigh);
	return ret;
}

// The one table of a direct lookup: the device's layer-3 master's, the main one, or the record's.
static u32 bpf_fib_direct_table(struct net_device *dev, struct bpf_fib_lookup *params, u32 flags)
{
	u32 tbid = l3mdev_fib_table_rcu(dev);

	if (!tbid)
		tbid = RT_TABLE_MAIN;
	// An explicit table wins over the other two. The id is zeroed once read, so a program that
	// asks again with this flag must set it again. Only direct lookups come here, so the flag has
	// no effect without BPF_FIB_LOOKUP_DIRECT.
	if (flags & BPF_FIB_LOOKUP_TBID) {
		tbid = params->tbid;
		params->tbid = 0;
	}
	return tbid;
}

// Answers in two stages: up to the tunnel check the addresses, ifindex and metric in the record
// are only read, and after it they are overwritten with the next hop's. Negative returns are
// errors, the others BPF_FIB_LKUP_RET_ codes.
static int bpf_ipv4_fib_lookup(struct net_namespace *net, struct bpf_fib_lookup *params, u32 flags, bool check_mtu)
{
	// No reference is taken, so the device is good only within the caller's RCU read section.
	struct net_device *dev = dev_get_by_index_rcu(net, (int)params->ifindex);
	struct fib_result res = {};
	struct flowi4 fl4 = {};
	u32 mtu = 0;
	int err;

	if (unlikely(!dev))
		return -ENODEV;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (unlikely(!in_dev || !IN_DEV_CONF_GET(in_dev, IN4CONF_FORWARDING)))
		return BPF_FIB_LKUP_RET_FWD_DISABLED;

	// An output lookup treats the packet as sent by this host through the given device. An input
	// lookup treats it as received there and leaves the egress open.
	if (flags & BPF_FIB_LOOKUP_OUTPUT) {
		fl4.flowi4_iif = LOOPBACK_IFINDEX;
		fl4.flowi4_oif = (int)params->ifindex;
	} else {
		fl4.flowi4_iif = (int)params->ifindex;
		fl4.flowi4_oif = 0;
	}
	// For example, a TOS of 0xb8 becomes 0x18.
	fl4.flowi4_tos = params->tos & FIB_TOS_MASK;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_flags = 0;
	fl4.flowi4_proto = params->l4_protocol;
	fl4.daddr = params->ipv4_dst;
	fl4.saddr = params->ipv4_src;
	fl4.fl4_sport = params->sport;
	fl4.fl4_dport = params->dport;
	fl4.flowi4_multipath_hash = 0;

	// A direct lookup asks one table and bypasses the policy rules; the other branch walks the
	// rules, which may also match on mark, tunnel id and uid, so those are given neutral values.
	if (flags & BPF_FIB_LOOKUP_DIRECT) {
		struct fib_table *tb = fib_table_get(net, bpf_fib_direct_table(dev, params, flags));

		if (!tb)
			return BPF_FIB_LKUP_RET_NOT_FWDED;
		err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
	} else {
		fl4.flowi4_mark = 0;
		fl4.__fl_common.security_id = 0;
		fl4.__fl_common.tunnel_id = 0;
		fl4.flowi4_uid = make_kuid(net->owner_user_ns, 0);
		err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_NOREF);
	}
	// The lookup reports blackhole, unreachable and prohibit routes as these error codes. Whatever
	// else fails, such as finding no route, is left to the stack as not forwarded.
	switch (err) {
	case 0:
		break;
	case -EINVAL:
		return BPF_FIB_LKUP_RET_BLACKHOLE;
	case -EHOSTUNREACH:
		return BPF_FIB_LKUP_RET_UNREACHABLE;
	case -EACCES:
		return BPF_FIB_LKUP_RET_PROHIBIT;
	default:
		return BPF_FIB_LKUP_RET_NOT_FWDED;
	}
	// Local and broadcast routes are also found with err 0, but such packets are for the stack and
	// not for a next hop.
	if (res.type != RTN_UNICAST)
		return BPF_FIB_LKUP_RET_NOT_FWDED;
	// Settles res on one path, so it has to run before the MTU and res.nhc are read.
	if (res.fi->fib_nhs > 1 || res.fi->nh)
		fib_select_path(net, &res, &fl4, nullptr);

	if (check_mtu) {
		// Uses the original destination, so it must stay ahead of the gateway overwriting
		// ipv4_dst. With tot_len 1500 and a path MTU of 1400, mtu_result becomes 1400 and the
		// route fields stay untouched.
		mtu = ip_mtu_from_fib_result(&res, params->ipv4_dst);
		if (params->tot_len > mtu) {
			params->mtu_result = (u16)mtu;
			return BPF_FIB_LKUP_RET_FRAG_NEEDED;
		}
	}
	struct fib_nh_common *nhc = res.nhc;
	// Two MAC addresses cannot express an encapsulating route, so it is refused while the record
	// still holds the question.
	if (nhc->nhc_lwtstate)
		return BPF_FIB_LKUP_RET_UNSUPP_LWT;

	// From here on the record is rewritten. A later NO_NEIGH therefore still hands back the egress
	// ifindex, metric and next hop, and repeating the call would take them as input.
	params->rt_metric = res.fi->fib_priority;
	params->ifindex = (u32)nhc->nhc_dev->ifindex;
	if (flags & BPF_FIB_LOOKUP_SRC)
		params->ipv4_src = fib_result_src(net, &res);
	if (nhc->nhc_gw_family == AF_INET) {
		params->ipv4_dst = nhc->nhc_gw.ipv4;
	} else if (nhc->nhc_gw_family == AF_INET6) {
		// An IPv4 route may have an IPv6 gateway. The family changes with the address so the
		// program reads the right field, and another call on this record would go to the IPv6
		// lookup.
		params->family = AF_INET6;
		memcpy(params->ipv6_dst, &nhc->nhc_gw.ipv6, sizeof(params->ipv6_dst));
	}
	if (!(flags & BPF_FIB_LOOKUP_SKIP_NEIGH)) {
		dev = nhc->nhc_dev;
		// The gateway's family picks the neighbour table, not the packet's. With no gateway,
		// ipv4_dst is still the packet's destination, which is then itself the neighbour.
		if (nhc->nhc_gw_family == AF_INET6) {
			err = bpf_fib_fill_macs(params, ipv6_stub->nd_tbl, params->ipv6_dst, dev);
		} else {
			// Loopback and point-to-point devices keep one neighbour, under address 0.
			__be32 key = (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT)) ? 0 : params->ipv4_dst;

			err = bpf_fib_fill_macs(params, &arp_tbl, &key, dev);
		}
		if (err)
			return err;
	}
	return bpf_fib_set_fwd_params(params, mtu);
}

// Addresses whose scope ends at this host or link are never forwarded.
static bool bpf_fib6_never_forwarded(const struct in6_addr *addr)
{
	return ipv6_addr_type(addr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// Follows the IPv4 lookup's stages, but the route type is read from the entry found instead of an
// error code, and the calls go through ipv6_stub because IPv6 may be a module.
static int bpf_ipv6_fib_lookup(struct net_namespace *net, struct bpf_fib_lookup *params, u32 flags, bool check_mtu)
{
	// Both pointers alias the record, so a write through them changes what the program sees. fl6
	// keeps its own copies of the original addresses.
	auto *src = (struct in6_addr *)params->ipv6_src;
	auto *dst = (struct in6_addr *)params->ipv6_dst;
	struct fib6_lookup_result res = {};
	struct flowi6 fl6 = {};
	int strict = 0, oif, err;
	u32 mtu = 0;

	// Runs before the device is looked up, so an address such as fe80::1 gives NOT_FWDED even with
	// an unknown ifindex.
	if (bpf_fib6_never_forwarded(dst) || bpf_fib6_never_forwarded(src))
		return BPF_FIB_LKUP_RET_NOT_FWDED;
	struct net_device *dev = dev_get_by_index_rcu(net, (int)params->ifindex);
	if (unlikely(!dev))
		return -ENODEV;
	struct inet6_dev *idev = rcu_dereference(dev->ipv6_data);
	if (unlikely(!idev || !READ_ONCE(idev->cnf.forwarding)))
		return BPF_FIB_LKUP_RET_FWD_DISABLED;

	if (flags & BPF_FIB_LOOKUP_OUTPUT) {
		fl6.common.iif = LOOPBACK_IFINDEX;
		oif = fl6.common.oif = (int)params->ifindex;
	} else {
		// oif is the interface argument of the lookup calls in both directions; here it carries
		// the ingress device while the key's own oif stays 0.
		oif = fl6.common.iif = (int)params->ifindex;
		fl6.common.oif = 0;
		strict = RT6_LOOKUP_F_HAS_SADDR;
	}
	fl6.flowlabel = params->flowinfo;
	fl6.common.scope = 0;
	fl6.common.flags = 0;
	fl6.path_hash = 0;
	fl6.common.proto = params->l4_protocol;
	fl6.daddr = *dst;
	fl6.saddr = *src;
	fl6.sport = params->sport;
	fl6.dport = params->dport;

	if (flags & BPF_FIB_LOOKUP_DIRECT) {
		struct fib6_table *tb = ipv6_stub->fib6_get_table(net, bpf_fib_direct_table(dev, params, flags));

		if (!tb)
			return BPF_FIB_LKUP_RET_NOT_FWDED;
		err = ipv6_stub->fib6_table_lookup(net, tb, oif, &fl6, &res, strict);
	} else {
		fl6.common.mark = 0;
		fl6.common.security_id = 0;
		fl6.common.tunnel_id = 0;
		fl6.common.uid = make_kuid(net->owner_user_ns, 0);
		err = ipv6_stub->fib6_lookup(net, oif, &fl6, &res, strict);
	}
	// The namespace's null entry stands for no route, so it is tested along with a missing one.
	if (unlikely(err || !res.f6i || res.f6i == net->ipv6.fib6_null_entry))
		return BPF_FIB_LKUP_RET_NOT_FWDED;
	switch (res.f6i->type) {
	case RTN_UNICAST:
		break;
	case RTN_BLACKHOLE:
		return BPF_FIB_LKUP_RET_BLACKHOLE;
	case RTN_UNREACHABLE:
		return BPF_FIB_LKUP_RET_UNREACHABLE;
	case RTN_PROHIBIT:
		return BPF_FIB_LKUP_RET_PROHIBIT;
	default:
		return BPF_FIB_LKUP_RET_NOT_FWDED;
	}
	ipv6_stub->fib6_select_path(net, &res, &fl6, fl6.common.oif, fl6.common.oif != 0, nullptr, strict);

	if (check_mtu) {
		// As for IPv4, this must precede the write to *dst.
		mtu = ipv6_stub->ip6_mtu_from_fib6(&res, dst, src);
		if (params->tot_len > mtu) {
			params->mtu_result = (u16)mtu;
			return BPF_FIB_LKUP_RET_FRAG_NEEDED;
		}
	}
	struct fib_nh_common *nhc = &res.nh->common;
	if (nhc->nhc_lwtstate)
		return BPF_FIB_LKUP_RET_UNSUPP_LWT;
	// The gateway replaces the destination and becomes the neighbour key below. Without one, the
	// destination is its own next hop.
	if (nhc->nhc_gw_family)
		*dst = nhc->nhc_gw.ipv6;
	dev = nhc->nhc_dev;
	params->rt_metric = res.f6i->metric;
	params->ifindex = (u32)dev->ifindex;
	if (flags & BPF_FIB_LOOKUP_SRC) {
		// A nonzero prefix length marks a preferred source on the route. Otherwise one is chosen
		// on the egress device for fl6.daddr, because *dst may already be the gateway.
		if (res.f6i->prefsrc.plen) {
			*src = res.f6i->prefsrc.addr;
		} else if (!ipv6_bpf_stub ||
			   ipv6_bpf_stub->ipv6_dev_get_saddr(net, dev, &fl6.daddr, 0, src)) {
			// The metric, ifindex and next hop are already in the record at this point.
			return BPF_FIB_LKUP_RET_NO_SRC_ADDR;
		}
	}
	if (!(flags & BPF_FIB_LOOKUP_SKIP_NEIGH)) {
		err = bpf_fib_fill_macs(params, ipv6_stub->nd_tbl, dst, dev);
		if (err)
			return err;
	}
	return bpf_fib_set_fwd_params(params, mtu);
}

static int bpf_fib_lookup_family(struct net_namespace *net, struct bpf_fib_lookup *params, u32 flags,
				 bool check_mtu)
{
	switch (params->family) {
	case AF_INET:
		return bpf_ipv4_fib_lookup(net, params, flags, check_mtu);
	case AF_INET6:
		return bpf_ipv6_fib_lookup(net, params, flags, check_mtu);
	default:
		return -EAFNOSUPPORT;
	}
}

// Flags are tested at 64 bits, before the helpers cut them to u32, so an unknown high bit is
// refused instead of silently lost.
static inline bool bpf_fib_args_ok(u32 plen, u64 flags)
{
	return plen >= sizeof(struct bpf_fib_lookup) && !(flags & ~BPF_FIB_LOOKUP_FLAGS);
}

BPF_HELPER(bpf_xdp_fib_lookup)
{
	const struct xdp_buff *xdp = (const struct xdp_buff *)PTR(r1);
	auto *params = (struct bpf_fib_lookup *)PTR(r2);

	(void)r5;
	if (unlikely(!bpf_fib_args_ok((u32)r3, r4)))
		return ERR(-EINVAL);
	// The route MTU is checked on each call. A tot_len of 0 exceeds no MTU, so the program can use
	// it just to learn the MTU.
	return ERR(bpf_fib_lookup_family(dev_net(xdp->rx_queue->device), params, (u32)r4, true));
}

BPF_HELPER(bpf_skb_fib_lookup)
{
	struct sk_buff *skb = (struct sk_buff *)PTR(r1);
	auto *params = (struct bpf_fib_lookup *)PTR(r2);
	struct net_namespace *net = dev_net(skb->dev);

	(void)r5;
	if (unlikely(!bpf_fib_args_ok((u32)r3, r4)))
		return ERR(-EINVAL);
	bool check_mtu = params->tot_len != 0;
	int rc = bpf_fib_lookup_family(net, params, (u32)r4, check_mtu);

	// Without a length to check, the packet in hand is what must fit the egress device.
	if (rc == BPF_FIB_LKUP_RET_SUCCESS && !check_mtu) {
		// The lookup has replaced ifindex with the egress device's. A FRAG_NEEDED from this check
		// therefore comes with a rewritten record, unlike one from the lookup itself.
		struct net_device *dev = dev_get_by_index_rcu(net, (int)params->ifindex);

		if (!dev)
			return ERR(-ENODEV);
		if (!is_skb_forwardable(dev, skb))
			rc = BPF_FIB_LKUP_RET_FRAG_NEEDED;
		params->mtu_result = (u16)dev->mtu;
	}
	return ERR(rc);
}

BPF_HELPER(bpf_skb_check_mtu)
{
	struct sk_buff *skb = (struct sk_buff *)PTR(r1);
	u32 ifindex = (u32)r2, *mtu_len = (u32 *)PTR(r3);
	s32 len_diff = (s32)r4;
	u64 flags = r5;

	if (unlikely(flags & ~(u64)BPF_MTU_CHK_SEGS))
		return ERR(-EINVAL);
	// Segments are checked as the packet is: no other length goes with them.
	if (unlikely((flags & BPF_MTU_CHK_SEGS) && (len_diff || *mtu_len)))
		return ERR(-EINVAL);
	// An ifindex of 0 means the packet's own device.
	struct net_device *dev = ifindex ? dev_get_by_index_rcu(dev_net(skb->dev), (int)ifindex) : skb->dev;
	if (unlikely(!dev))
		return ERR(-ENODEV);

	// Written back on success and on a failed check alike, but not on an error return. A program
	// that reuses the variable must set it again, or the MTU becomes the next length to check.
	u32 mtu = dev->mtu;
	s64 dev_len = (s64)mtu + dev->link_header_len;
	// A given length excludes the link header, while skb->len includes it. With MTU 1500, a
	// 14-byte header, *mtu_len 1480 and len_diff 40, len is 1534 against 1514 and does not fit.
	// Signed 64-bit sums keep a negative len_diff from wrapping.
	s64 len = (*mtu_len ? (s64)*mtu_len + dev->link_header_len : (s64)skb->len) + len_diff;
	int ret = BPF_MTU_CHK_RET_SUCCESS;

	if (len > dev_len) {
		// A GSO packet is cut up before it is sent, so its total length does not count against it.
		// Its segments are measured only when the flag asks.
		if (!skb_is_gso(skb))
			ret = BPF_MTU_CHK_RET_FRAG_NEEDED;
		else if ((flags & BPF_MTU_CHK_SEGS) && !skb_gso_validate_network_len(skb, mtu))
			ret = BPF_MTU_CHK_RET_SEGS_TOOBIG;
	}
	*mtu_len = mtu;
	return ERR(ret);
}

BPF_HELPER(bpf_xdp_check_mtu)
{
	const struct xdp_buff *xdp = (const struct xdp_buff *)PTR(r1);
	u32 ifindex = (u32)r2, *mtu_len = (u32 *)PTR(r3);
	s32 len_diff = (s32)r4;
	struct net_device *rx_dev = xdp->rx_queue->device;

	// There are no segments to check here, so even BPF_MTU_CHK_SEGS is refused.
	if (unlikely(r5))
		return ERR(-EINVAL);
	struct net_device *dev = ifindex ? dev_get_by_index_rcu(dev_net(rx_dev), (int)ifindex) : rx_dev;
	if (unlikely(!dev))
		return ERR(-ENODEV);

	u32 mtu = dev->mtu;
	// The span from data to end already includes the link header. A 1514-byte frame with len_diff
	// 4 makes 1518, too long for MTU 1500 with a 14-byte header.
	s64 frame = *mtu_len ? (s64)*mtu_len + dev->link_header_len : (s64)((u8 *)xdp->end - (u8 *)xdp->data);
	int ret = frame + len_diff > (s64)mtu + dev->link_header_len ? BPF_MTU_CHK_RET_FRAG_NEEDED
								      : BPF_MTU_CHK_RET_SUCCESS;
	*mtu_len = mtu;
	return ERR(ret);
}

// The verifier vouches for an aligned, writable buffer of the size given in the prototype, which
// is why the helpers dereference mtu_len without a check.
#define MTU_LEN_ARG (ARG_PTR_TO_MEM | ARG_MEM_FIXED_SIZE | ARG_MEM_ALIGNED | ARG_MEM_WRITE)

// The third argument is the size of the memory passed as the second, and bpf_fib_args_ok compares
// it with the record's size.
BPF_FWD_PROTO(bpf_skb_fib_lookup, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING, 0, 0);
BPF_FWD_PROTO(bpf_xdp_fib_lookup, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING, 0, 0);
BPF_FWD_PROTO(bpf_skb_check_mtu, ARG_PTR_TO_CTX, ARG_ANYTHING, MTU_LEN_ARG, ARG_ANYTHING, ARG_ANYTHING, sizeof(u32));
BPF_FWD_PROTO(bpf_xdp_check_mtu, ARG_PTR_TO_CTX, ARG_ANYTHING, MTU_LEN_ARG, ARG_ANYTHING, ARG_ANYTHING, sizeof(u32));
