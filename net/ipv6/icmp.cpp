// ICMPv6: errors about received and forwarded packets under two rate
// limits (a namespace-wide bucket and one per destination), reception with
// echo answers and the hand-over of received errors to the protocol that
// sent the quoted packet, and the net/ipv6/icmp settings. Every message
// leaves through the processor's control socket and the corked datagram
// path, which sums the quoted bytes while copying them.
#define pr_fmt(fmt) "IPv6: " fmt

#include <net/icmpv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/ipv6_startup.h>
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <net/icmp.h>
#include <net/ping.h>
#include <net/dst.h>
#include <net/l3mdev.h>
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/drop_reasons.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/checksum.h>
#include <zelvo/sysctl.h>
#include <zelvo/printk.h>
#include <zelvo/module.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/rcupdate.h>
#include <zelvo/interrupt.h>
#include <zelvo/skbuff.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

/* ---- Counters ---- */

static void icmp6_stats_inc(struct net_namespace *net, struct inet6_dev *idev, icmpv6_mib f)
{
	if (idev && idev->stats.icmpv6dev)
		snmp_add(&((struct icmpv6_mib_device *)idev->stats.icmpv6dev)->mibs[(int)f], 1);
	snmp_add(&net->ipv6.mib6.icmp6.mibs[(int)f], 1);
}

static void icmp6_in_type_inc(struct net_namespace *net, struct inet6_dev *idev, u8 type)
{
	if (idev && idev->stats.icmpv6msgdev)
		snmp_add(&((struct icmpv6msg_mib_device *)idev->stats.icmpv6msgdev)->mibs[type], 1);
	snmp_add(&net->ipv6.mib6.icmp6msg.mibs[type], 1);
}

static u32 icmp6_reply_mark(struct net_namespace *net, u32 mark)
{
	return READ_ONCE(net->ipv6.sysctl.fwmark_reflect) ? mark : 0;
}

/* ---- The control socket ---- */

// One processor: one socket. Bottom halves stay off while it is in use.
static struct sock *icmpv6_sk;

struct sock *icmpv6_ctl_sock(void) { return icmpv6_sk; }

static struct sock *icmpv6_xmit_lock(struct net_namespace *net)
{
	struct sock *sk = icmpv6_sk;

	if (sk)
		sk->skc_net = net;
	return sk;
}

static void icmpv6_xmit_unlock(struct sock *sk) { sk->skc_net = &init_net; }

/* ---- Eligibility ---- */

// Errors are never sent about errors; a later fragment without the header is eligible.
static bool icmpv6_is_ineligible(const struct sk_buff *skb)
{
	int ptr = (int)((u8 *)(ipv6_hdr(skb) + 1) - skb->data);
	int len = (int)skb->len - ptr;
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	__be16 frag_off;

	if (len < 0)
		return true;
	ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
	if (ptr < 0)
		return false;
	if (nexthdr == IPPROTO_ICMPV6) {
		u8 type;
		bool readable = !skb_copy_bits(skb, ptr, &type, sizeof(type));

		if (!readable && frag_off != 0)
			return false;
		if (!readable || !(type & ICMPV6_INFOMSG_MASK))
			return true;
	}
	return false;
}

// An unrecognised option whose type asks for an answer even to multicast (top bits 10).
static bool icmpv6_opt_unrec(struct sk_buff *skb, u32 offset)
{
	u8 optval;

	if (skb_copy_bits(skb, (int)offset + skb_network_offset(skb), &optval, 1))
		return true;
	return (optval & 0xC0) == 0x80;
}

// The arrival interface; for loopback and layer-3 masters that of the input route.
static int icmp6_iif(const struct sk_buff *skb)
{
	int iif = skb->dev->ifindex;

	if (iif == 1 || netif_is_l3_master(skb->dev)) {
		const struct rt6_info *rt = (const struct rt6_info *)skb_dst(skb);

		if (rt)
			iif = rt->rt6i_idev ? rt->rt6i_idev->dev->ifindex : rt->dst.dev->ifindex;
	}
	return iif;
}

// The device counters of a received message belong to.
static struct net_device *icmp6_dev(const struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	if (dev->ifindex == 1 || netif_is_l3_master(dev)) {
		const struct rt6_info *rt = (const struct rt6_info *)skb_dst(skb);

		if (rt && rt->rt6i_idev)
			dev = rt->rt6i_idev->dev;
	}
	return dev;
}

static bool ipv6_anycast_destination(const struct dst_entry *dst, const struct in6_addr *daddr)
{
	const struct rt6_info *rt = (const struct rt6_info *)dst;

	if (!rt)
		return false;
	return (rt->route_flags & RTF_ANYCAST) ||
	       (rt->dst_key.plen < 127 && !(rt->route_flags & (RTF_GATEWAY | RTF_NONEXTHOP)) &&
		ipv6_addr_same(&rt->dst_key.addr, daddr));
}

/* ---- Rate limits ---- */

static bool icmpv6_mask_allow(struct net_namespace *net, int type)
{
	if (type > 255)
		return true;
	const unsigned long *mask = net->ipv6.sysctl.icmpv6_ratemask;
	const unsigned int bits = 8 * sizeof(unsigned long);

	return !(mask[type / bits] & (1UL << (type % bits)));
}

bool icmpv6_global_allow(struct net_namespace *net, int type, bool *apply_ratelimit)
{
	if (icmpv6_mask_allow(net, type))
		return true;
	if (icmp_global_allow()) {
		*apply_ratelimit = true;
		return true;
	}
	icmp_stats_inc(net, icmp_mib::OutRateLimitGlobal);
	return false;
}

bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6, bool apply_ratelimit)
{
	struct net_namespace *net = sock_net(sk);
	bool res = false;

	(void)type;
	if (!apply_ratelimit)
		return true;

	struct rt6_info *rt = ip6_route_output_flags(net, sk, fl6, 0);
	if (rt->dst.error) {
		ip6_stats_inc(net, rt->rt6i_idev, ipv6_mib::OutNoRoutes);
	} else if (rt->dst.dev && (rt->dst.dev->flags & IFFLAG_LOOPBACK)) {
		res = true;
	} else {
		int tmo = READ_ONCE(net->ipv6.sysctl.icmpv6_time);

		// Wider routes share the budget among more destinations: less per destination.
		if (rt->dst_key.plen < 128)
			tmo >>= ((128 - rt->dst_key.plen) >> 5);
		rcu_read_lock();
		struct inet_peer *peer = net->ipv6.peers ? inet_getpeer_v6(net->ipv6.peers, &fl6->daddr) : nullptr;
		res = inet_peer_xrlim_allow(peer, tmo);
		rcu_read_unlock();
	}
	if (!res)
		icmp6_stats_inc(net, rt->rt6i_idev, icmpv6_mib::OutRateLimitHost);
	else
		icmp_global_consume();
	dst_release(&rt->dst);
	return res;
}

// Whether the route to the destination names its own source.
static bool icmpv6_rt_has_prefsrc(struct sock *sk, struct flowi6 *fl6)
{
	struct flowi6 fl2 = *fl6;
	struct rt6_info *rt = ip6_route_output_flags(sock_net(sk), sk, &fl2, 0);
	bool res = !rt->dst.error && rt->origin && rt->origin->prefsrc.plen;

	dst_release(&rt->dst);
	return res;
}

/* ---- Building messages ---- */

void icmpv6_flow_init(const struct sock *, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	fl6->saddr = *saddr;
	fl6->daddr = *daddr;
	fl6->common.proto = IPPROTO_ICMPV6;
	fl6_icmp_type(fl6) = type;
	fl6_icmp_code(fl6) = 0;
	fl6->common.oif = oif;
}

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct icmpv6_msg *msg = (struct icmpv6_msg *)from;
	struct sk_buff *org_skb = msg->skb;
	__wsum csum = skb_copy_and_csum_bits(org_skb, msg->offset + offset, (u8 *)to, len);

	skb->csum = csum_block_add(skb->csum, csum, (unsigned int)odd);
	if (!(msg->type & ICMPV6_INFOMSG_MASK))
		nf_ct_attach(skb, org_skb);
	return 0;
}

int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);

	if (!skb)
		return 0;
	struct icmp6hdr *icmp6h = icmp6_hdr(skb);
	memcpy(icmp6h, thdr, sizeof(struct icmp6hdr));
	icmp6h->icmp6_cksum = 0;

	// The data was summed while it was copied: only the header is added here.
	__wsum csum = 0;
	for (struct sk_buff *s = skb; s != (struct sk_buff *)&sk->sk_write_queue; s = s->next)
		csum = csum_add(csum, s->csum);
	csum = __csum_partial(icmp6h, sizeof(struct icmp6hdr), csum);
	if (skb_queue_len(&sk->sk_write_queue) == 1)
		skb->csum = csum;
	icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, fl6->common.proto, csum);
	return ip6_push_pending_frames(sk);
}

/*
 * The offending packet may have come through a transform: the policy of its
 * flow reversed, asked as for an ICMP error, decides the error's route. dst
 * is the first route (held) or null; it is given back when the reverse
 * lookup finds nothing better.
 */
static struct dst_entry *icmpv6_route_reverse(struct net_namespace *net, struct sk_buff *skb, struct sock *sk,
					      struct dst_entry *dst)
{
	struct flowi fl2;
	struct dst_entry *dst2;
	int err = __xfrm_decode_session(skb, &fl2, AF_INET6, 1);

	if (err)
		goto relookup_failed;
	err = ip6_dst_lookup(net, sk, &dst2, &fl2.u.ip6);
	if (err)
		goto relookup_failed;
	dst2 = xfrm_lookup(net, dst2, &fl2, sk, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(dst2)) {
		if (dst)
			dst_release(dst);
		return dst2;
	}
	err = (int)PTR_ERR(dst2);
	if (err == -EPERM) {
		if (dst)
			dst_release(dst);
		return dst2;
	}
relookup_failed:
	if (dst)
		return dst;
	return (struct dst_entry *)ERR_PTR(err);
}

struct dst_entry *icmpv6_route_lookup(struct net_namespace *net, struct sk_buff *skb, struct sock *sk,
				      struct flowi6 *fl6)
{
	struct dst_entry *dst;
	// A tunnel's error about an encapsulated packet is sent from the mapped
	// form of the outer IPv4 source, which the sender lookup would refuse
	// towards a native destination: route without it, then put it back.
	bool mapped_src = (ipv6_addr_type(&fl6->saddr) & IPV6_ADDR_MAPPED) && !(ipv6_addr_type(&fl6->daddr) & IPV6_ADDR_MAPPED);
	struct in6_addr forced = fl6->saddr;

	if (mapped_src)
		memset(&fl6->saddr, 0, sizeof(fl6->saddr));
	int err = ip6_dst_lookup(net, sk, &dst, fl6);

	if (mapped_src)
		fl6->saddr = forced;
	if (err)
		return (struct dst_entry *)ERR_PTR(err);
	// An anycast group has no single member to tell.
	if (ipv6_anycast_destination(dst, &fl6->daddr) &&
	    !READ_ONCE(net->ipv6.sysctl.icmpv6_error_anycast_as_unicast)) {
		dst_release(dst);
		return (struct dst_entry *)ERR_PTR(-EINVAL);
	}
	// A policy of the error's own flow gives its transformed route.
	struct dst_entry *first = dst;
	dst = xfrm_lookup(net, dst, (const struct flowi *)fl6, sk, 0);
	if (!IS_ERR(dst)) {
		if (dst != first)
			return dst;
	} else if (PTR_ERR(dst) == -EPERM) {
		// Blocked, and the route went with the answer: the reverse flow may still allow it.
		dst = nullptr;
	} else {
		return dst;
	}
	return icmpv6_route_reverse(net, skb, sk, dst);
}

static int icmpv6_sk_hoplimit(const struct ipv6_pinfo *np, const struct flowi6 *fl6, struct dst_entry *dst)
{
	int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mc_hops : np->uc_hops;

	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	return hlimit;
}

void icmp6_send(struct sk_buff *skb, u8 type, u8 code, u32 info, const struct in6_addr *force_saddr,
		const struct inet6_skb_parm *parm)
{
	struct ipv6_header *hdr = ipv6_hdr(skb);
	const struct in6_addr *saddr = nullptr;
	bool apply_ratelimit = false;
	struct net_namespace *net;
	struct icmp6hdr tmp_hdr;
	struct ipcm6_cookie ipc6;
	struct icmpv6_msg msg;
	struct flowi6 fl6;
	struct dst_entry *dst;
	struct ipv6_pinfo *np;
	struct sock *sk;
	int iif = 0, addr_type, len;
	u32 mark;

	if ((u8 *)hdr < skb->head || skb_network_header(skb) + sizeof(*hdr) > skb_tail_pointer(skb))
		return;
	if (!skb->dev)
		return;
	net = dev_net(skb->dev);
	mark = icmp6_reply_mark(net, skb->mark);

	// Answer from the address the packet was sent to when it is ours.
	addr_type = ipv6_addr_type(&hdr->daddr);
	if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))
		saddr = &hdr->daddr;

	if ((addr_type & IPV6_ADDR_MULTICAST) || skb->pkt_type != PKT_TYPE_HOST) {
		if (type != ICMPV6_PKT_TOOBIG &&
		    !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && icmpv6_opt_unrec(skb, info)))
			return;
		saddr = nullptr;
	}

	addr_type = ipv6_addr_type(&hdr->saddr);
	rcu_read_lock();
	if ((addr_type & IPV6_ADDR_LINKLOCAL) ||
	    ((addr_type & IPV6_ADDR_MULTICAST) &&
	     (ipv6_addr_mc_scope(&hdr->saddr) == 1 || ipv6_addr_mc_scope(&hdr->saddr) == 2)))
		iif = icmp6_iif(skb);
	else
		iif = l3mdev_master_ifindex_rcu(skb->dev);
	rcu_read_unlock();

	if (addr_type == IPV6_ADDR_ANY || (addr_type & IPV6_ADDR_MULTICAST))
		return;
	if (icmpv6_is_ineligible(skb))
		return;

	local_bh_disable();
	// Loopback traffic is this host talking to itself: no limit applies.
	if (!(skb->dev->flags & IFFLAG_LOOPBACK) && !icmpv6_global_allow(net, type, &apply_ratelimit))
		goto out_bh_enable;

	sk = icmpv6_xmit_lock(net);
	if (!sk)
		goto out_bh_enable;

	memset(&fl6, 0, sizeof(fl6));
	fl6.common.proto = IPPROTO_ICMPV6;
	fl6.daddr = hdr->saddr;
	if (force_saddr)
		saddr = force_saddr;
	if (saddr) {
		fl6.saddr = *saddr;
	} else if (!icmpv6_rt_has_prefsrc(sk, &fl6)) {
		// The address of the interface the packet came in on tells the sender most.
		rcu_read_lock();
		struct net_device *in_netdev = dev_get_by_index_rcu(net, parm->iif);
		if (in_netdev)
			ipv6_dev_get_saddr(net, in_netdev, &fl6.daddr, inet6_sk(sk)->src_prefs, &fl6.saddr);
		rcu_read_unlock();
	}
	fl6.common.mark = mark;
	fl6.common.oif = iif;
	fl6_icmp_type(&fl6) = type;
	fl6_icmp_code(&fl6) = code;
	fl6.common.uid = GLOBAL_ROOT_UID;
	fl6.common.multipath_hash = rt6_multipath_hash(net, &fl6, skb);

	np = inet6_sk(sk);
	if (!icmpv6_xrlim_allow(sk, type, &fl6, apply_ratelimit))
		goto out;

	tmp_hdr.icmp6_type = type;
	tmp_hdr.icmp6_code = code;
	tmp_hdr.icmp6_cksum = 0;
	tmp_hdr.icmp6_pointer = htonl(info);

	if (!fl6.common.oif)
		fl6.common.oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_oif : np->uc_oif;

	ipcm6_init(&ipc6);
	ipc6.tclass = np->traffic_class;
	ipc6.dontfrag = (s8)np->no_frag;
	ipc6.mark = mark;
	fl6.flowlabel = htonl((u32)np->traffic_class << 20) | fl6.flowlabel;

	dst = icmpv6_route_lookup(net, skb, sk, &fl6);
	if (IS_ERR(dst))
		goto out;
	ipc6.hlimit = (s16)icmpv6_sk_hoplimit(np, &fl6, dst);

	msg.skb = skb;
	msg.offset = skb_network_offset(skb);
	msg.type = type;
	// As much of the packet as fits a minimum-MTU message.
	len = (int)skb->len - msg.offset;
	if (len > ICMPV6_MAX_QUOTE)
		len = ICMPV6_MAX_QUOTE;
	if (len < 0)
		goto out_dst_release;

	rcu_read_lock();
	if (ip6_append_data(sk, icmpv6_getfrag, &msg, (size_t)len + sizeof(struct icmp6hdr), sizeof(struct icmp6hdr),
			    &ipc6, &fl6, (struct rt6_info *)dst, MSG_DONTWAIT)) {
		icmp6_stats_inc(net, __in6_dev_get(skb->dev), icmpv6_mib::OutErrors);
		ip6_flush_pending_frames(sk);
	} else {
		icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len + (int)sizeof(struct icmp6hdr));
	}
	rcu_read_unlock();
out_dst_release:
	dst_release(dst);
out:
	icmpv6_xmit_unlock(sk);
out_bh_enable:
	local_bh_enable();
}
EXPORT_SYMBOL(icmp6_send);

// Drivers answer with the packet's own addresses: with no address
// translation on this host there is no source to undo, so the error goes
// out as it is, with an empty option record.
void icmpv6_ndo_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	struct inet6_skb_parm parm = {};

	icmp6_send(skb, type, code, info, nullptr, &parm);
}

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
	icmp6_send(skb, type, code, info, nullptr, IP6CB(skb));
}

void icmpv6_param_prob_reason(struct sk_buff *skb, u8 code, int pos, enum skb_drop_reason reason)
{
	icmp6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos, nullptr, IP6CB(skb));
	kfree_skb_reason(skb, reason);
}

int ip6_err_gen_icmpv6_unreach(struct sk_buff *skb, int nhs, int type, unsigned int data_len)
{
	struct in6_addr temp_saddr;
	struct sk_buff *skb2;
	u32 info = 0;

	if (!skb_may_pull(skb, (unsigned int)nhs + sizeof(struct ipv6_header) + 8))
		return 1;
	// An extension length is trusted only when it is well formed and inside the packet.
	if (data_len < 128 || (data_len & 7) || skb->len < data_len)
		data_len = 0;

	skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
	if (!skb2)
		return 1;
	skb_dst_drop(skb2);
	skb_pull(skb2, (unsigned int)nhs);
	skb_reset_network_header(skb2);

	struct rt6_info *rt = rt6_lookup(dev_net(skb->dev), &ipv6_hdr(skb2)->saddr, nullptr, 0, skb, 0);
	if (rt && rt->dst.dev)
		skb2->dev = rt->dst.dev;

	// The outer IPv4 source, mapped: the inner sender learns which tunnel end complained.
	memset(&temp_saddr, 0, sizeof(temp_saddr));
	temp_saddr.s6_addr32[2] = htonl(0xffff);
	memcpy(&temp_saddr.s6_addr32[3], skb->data + 12, 4);

	if (data_len) {
		// The quoted inner packet moves to the front; the freed tail is zeroed.
		skb_push(skb2, (unsigned int)nhs);
		skb_reset_network_header(skb2);
		memmove(skb2->data, skb2->data + nhs, data_len - (unsigned int)nhs);
		memset(skb2->data + data_len - nhs, 0, (size_t)nhs);
		info = (data_len / 8) << 24;
	}
	if (type == 11)
		icmp6_send(skb2, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, info, &temp_saddr, IP6CB(skb2));
	else
		icmp6_send(skb2, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &temp_saddr, IP6CB(skb2));
	if (rt)
		dst_release(&rt->dst);
	kfree_skb(skb2);
	return 0;
}
EXPORT_SYMBOL(ip6_err_gen_icmpv6_unreach);

/* ---- Reception ---- */

bool xfrm6_policy_check_reverse(struct sk_buff *skb, int reverse)
{
	if (xfrm_policy_check_unneeded(dev_net(skb->dev), 0, skb))
		return true;
	// Route flag 4: no policy applies to packets of this route.
	struct dst_entry *dst = skb_dst(skb);
	if (dst && (dst->flags & 4))
		return true;
	return __xfrm_policy_check(nullptr, reverse ? 4 : 0, skb, AF_INET6);
}

enum skb_drop_reason icmpv6_echo_reply(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct icmp6hdr *icmph = icmp6_hdr(skb);
	const struct in6_addr *saddr;
	bool apply_ratelimit = false;
	struct icmp6hdr tmp_hdr;
	struct ipcm6_cookie ipc6;
	struct icmpv6_msg msg;
	struct ipv6_pinfo *np;
	struct dst_entry *dst;
	struct flowi6 fl6;
	struct sock *sk;
	u32 mark = icmp6_reply_mark(net, skb->mark);
	bool acast;
	u8 type;

	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) && READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_multicast))
		return reason;
	saddr = &ipv6_hdr(skb)->daddr;
	acast = ipv6_anycast_destination(skb_dst(skb), saddr);
	if (acast && READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_anycast))
		return reason;
	{
		const struct rt6_info *rt = (const struct rt6_info *)skb_dst(skb);
		bool local = rt && (rt->route_flags & RTF_LOCAL);

		if (!local && !(READ_ONCE(net->ipv6.sysctl.anycast_src_echo_reply) && acast))
			saddr = nullptr;
	}

	type = icmph->icmp6_type == ICMPV6_EXT_ECHO_REQUEST ? ICMPV6_EXT_ECHO_REPLY : ICMPV6_ECHO_REPLY;
	memcpy(&tmp_hdr, icmph, sizeof(tmp_hdr));
	tmp_hdr.icmp6_type = type;

	memset(&fl6, 0, sizeof(fl6));
	if (READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & 4)
		fl6.flowlabel = ipv6_hdr(skb)->vtc_flow & htonl(IPV6_FLOWLABEL_MASK);
	fl6.common.proto = IPPROTO_ICMPV6;
	fl6.daddr = ipv6_hdr(skb)->saddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.common.oif = icmp6_iif(skb);
	fl6_icmp_type(&fl6) = type;
	fl6.common.mark = mark;
	fl6.common.uid = GLOBAL_ROOT_UID;

	local_bh_disable();
	sk = icmpv6_xmit_lock(net);
	if (!sk)
		goto out_bh_enable;
	np = inet6_sk(sk);
	if (!fl6.common.oif)
		fl6.common.oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_oif : np->uc_oif;
	if (ip6_dst_lookup(net, sk, &dst, &fl6))
		goto out;

	if ((!(skb->dev->flags & IFFLAG_LOOPBACK) && !icmpv6_global_allow(net, ICMPV6_ECHO_REPLY, &apply_ratelimit)) ||
	    !icmpv6_xrlim_allow(sk, ICMPV6_ECHO_REPLY, &fl6, apply_ratelimit))
		goto out_dst_release;

	msg.skb = skb;
	msg.offset = 0;
	msg.type = type;
	ipcm6_init(&ipc6);
	ipc6.hlimit = (s16)icmpv6_sk_hoplimit(np, &fl6, dst);
	ipc6.tclass = ipv6_header_tclass(ipv6_hdr(skb));
	ipc6.dontfrag = (s8)np->no_frag;
	ipc6.mark = mark;

	if (icmph->icmp6_type == ICMPV6_EXT_ECHO_REQUEST &&
	    !icmp_build_probe(skb, (struct icmp_header *)&tmp_hdr))
		goto out_dst_release;

	rcu_read_lock();
	if (ip6_append_data(sk, icmpv6_getfrag, &msg, skb->len + sizeof(struct icmp6hdr), sizeof(struct icmp6hdr),
			    &ipc6, &fl6, (struct rt6_info *)dst, MSG_DONTWAIT)) {
		icmp6_stats_inc(net, __in6_dev_get(skb->dev), icmpv6_mib::OutErrors);
		ip6_flush_pending_frames(sk);
	} else {
		icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, (int)(skb->len + sizeof(struct icmp6hdr)));
		reason = DROP_REASON_CONSUMED;
	}
	rcu_read_unlock();
out_dst_release:
	dst_release(dst);
out:
	icmpv6_xmit_unlock(sk);
out_bh_enable:
	local_bh_enable();
	return reason;
}

enum skb_drop_reason icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct net_namespace *net = dev_net(skb->dev);
	enum skb_drop_reason reason;
	const struct inet6_protocol *ipprot;
	int inner_offset;
	__be16 frag_off;
	u8 nexthdr;

	if (skb->len < sizeof(struct ipv6_header)) {
		reason = DROP_REASON_PKT_TOO_SMALL;
		goto out;
	}
	if (!skb_may_pull(skb, sizeof(struct ipv6_header))) {
		reason = DROP_REASON_NOMEM;
		goto out;
	}

	nexthdr = ((struct ipv6_header *)skb->data)->nexthdr;
	if (ipv6_ext_hdr(nexthdr)) {
		inner_offset = ipv6_skip_exthdr(skb, sizeof(struct ipv6_header), &nexthdr, &frag_off);
		if (inner_offset < 0) {
			reason = DROP_REASON_IPV6_BAD_EXTHDR;
			goto out;
		}
	} else {
		inner_offset = sizeof(struct ipv6_header);
	}

	// The quoted upper-layer header's first 8 bytes name the sender's socket.
	if (skb->len < (unsigned int)inner_offset + 8) {
		reason = DROP_REASON_PKT_TOO_SMALL;
		goto out;
	}
	if (!skb_may_pull(skb, (unsigned int)inner_offset + 8)) {
		reason = DROP_REASON_NOMEM;
		goto out;
	}

	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, opt, type, code, inner_offset, info);
	raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
	return DROP_REASON_CONSUMED;

out:
	icmp6_stats_inc(net, __in6_dev_get(skb->dev), icmpv6_mib::InErrors);
	return reason;
}

int icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8, int offset, __be32 info)
{
	struct net_namespace *net = dev_net(skb->dev);

	if (type == ICMPV6_PKT_TOOBIG)
		ip6_update_pmtu(skb, net, ntohl(info), skb->dev->ifindex, 0, GLOBAL_ROOT_UID);
	else if (type == NDISC_REDIRECT)
		ip6_redirect(skb, net, skb->dev->ifindex, 0, GLOBAL_ROOT_UID);

	if (!(type & ICMPV6_INFOMSG_MASK)) {
		const struct icmp6hdr *icmp6 = (const struct icmp6hdr *)(skb->data + offset);

		if (icmp6->icmp6_type == ICMPV6_ECHO_REQUEST)
			ping_err(skb, offset, ntohl(info));
	}
	return 0;
}

// Verifies the message sum: hardware's word, a complete sum, or software.
static bool icmpv6_csum_ok(struct sk_buff *skb)
{
	const struct ipv6_header *h = ipv6_hdr(skb);

	if (skb->ip_summed == CSUM_UNNECESSARY) {
		if (skb->csum_level)
			skb->csum_level--;
		else
			skb->ip_summed = CSUM_NONE;
		return true;
	}
	__wsum pseudo = (__wsum)(u16)~csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, IPPROTO_ICMPV6, 0);
	if (skb->ip_summed == CSUM_COMPLETE) {
		if (!csum_fold(csum_add(skb->csum, pseudo))) {
			skb->csum_valid = 1;
			return true;
		}
		if (skb->csum_complete_sw)
			return false;
		skb->ip_summed = CSUM_NONE;
	}
	skb->csum = pseudo;
	return __skb_checksum_complete(skb) == 0;
}

int icmpv6_rcv(struct sk_buff *skb)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct net_namespace *net = dev_net(skb->dev);
	struct net_device *dev = icmp6_dev(skb);
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct icmp6hdr *hdr;
	u8 type;

	if (!xfrm6_policy_check_reverse(skb, 0)) {
		const struct sec_path *sp = skb_sec_path(skb);
		int nh;
		bool pass;

		// An SA that lets ICMP in answers for the packet the error quotes: the policy
		// of that packet's flow, reversed, decides.
		if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP)) {
			kfree_skb_reason(skb, DROP_REASON_XFRM_POLICY);
			return 0;
		}
		if (!skb_may_pull(skb, sizeof(struct icmp6hdr) + sizeof(struct ipv6_header))) {
			kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
			return 0;
		}
		nh = skb_network_offset(skb);
		skb_set_network_header(skb, sizeof(struct icmp6hdr));
		pass = xfrm6_policy_check_reverse(skb, 1);
		skb_set_network_header(skb, nh);
		if (!pass) {
			kfree_skb_reason(skb, DROP_REASON_XFRM_POLICY);
			return 0;
		}
	}

	icmp6_stats_inc(net, idev, icmpv6_mib::InMsgs);

	if (!icmpv6_csum_ok(skb)) {
		icmp6_stats_inc(net, idev, icmpv6_mib::InCsumErrors);
		reason = DROP_REASON_ICMP_CSUM;
		goto discard_it;
	}
	if (!skb_pull_paged(skb, sizeof(*hdr)))
		goto discard_it;

	hdr = icmp6_hdr(skb);
	type = hdr->icmp6_type;
	icmp6_in_type_inc(net, idev, type);

	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		if (!READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_all))
			reason = icmpv6_echo_reply(skb);
		break;
	case ICMPV6_EXT_ECHO_REQUEST:
		if (!READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_all) &&
		    READ_ONCE(net->ipv4.inet.sysctl_icmp_echo_enable_probe))
			reason = icmpv6_echo_reply(skb);
		break;
	case ICMPV6_ECHO_REPLY:
	case ICMPV6_EXT_ECHO_REPLY:
		reason = (enum skb_drop_reason)ping_rcv(skb);
		break;
	case ICMPV6_PKT_TOOBIG:
		// The quoted header carries the path the new MTU belongs to.
		if (!skb_may_pull(skb, sizeof(struct ipv6_header)))
			goto discard_it;
		hdr = icmp6_hdr(skb);
		reason = icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
		break;
	case ICMPV6_MGM_QUERY:
		igmp6_event_query(skb);
		return 0;
	case ICMPV6_MGM_REPORT:
		igmp6_event_report(skb);
		return 0;
	case 133:
	case 134:
	case 135:
	case 136:
	case 137:
		reason = ndisc_rcv(skb);
		break;
	default:
		if (type & ICMPV6_INFOMSG_MASK)
			reason = DROP_REASON_CONSUMED;
		else
			reason = icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
		break;
	}

	if (reason == DROP_REASON_NOT_DROPPED_YET || reason == DROP_REASON_CONSUMED)
		consume_skb(skb);
	else
		kfree_skb_reason(skb, reason);
	return 0;

discard_it:
	icmp6_stats_inc(net, idev, icmpv6_mib::InErrors);
	kfree_skb_reason(skb, reason);
	return 0;
}

static const struct inet6_protocol icmpv6_protocol = {
	.handler = icmpv6_rcv,
	.err_handler = icmpv6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

/* ---- Errors as socket error numbers ---- */

struct icmp6_err_entry {
	int err;
	bool fatal;
};

static constexpr struct icmp6_err_entry icmp6_unreach_conv[] = {
	{ENETUNREACH, false}, /* no route */
	{EACCES, true},	      /* administratively prohibited */
	{EHOSTUNREACH, false}, /* beyond the scope of the source */
	{EHOSTUNREACH, false}, /* address unreachable */
	{ECONNREFUSED, true}, /* port unreachable */
	{EACCES, true},	      /* source address failed policy */
	{EACCES, true},	      /* reject route */
};
static_assert(sizeof(icmp6_unreach_conv) / sizeof(icmp6_unreach_conv[0]) == 7);

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
	int fatal = 0;

	*err = EPROTO;
	switch (type) {
	case ICMPV6_DEST_UNREACH:
		fatal = 1;
		if (code < sizeof(icmp6_unreach_conv) / sizeof(icmp6_unreach_conv[0])) {
			*err = icmp6_unreach_conv[code].err;
			fatal = icmp6_unreach_conv[code].fatal;
		}
		break;
	case ICMPV6_PKT_TOOBIG:
		*err = EMSGSIZE;
		break;
	case ICMPV6_PARAMPROB:
		*err = EPROTO;
		fatal = 1;
		break;
	case ICMPV6_TIME_EXCEED:
		*err = EHOSTUNREACH;
		break;
	}
	return fatal;
}
EXPORT_SYMBOL(icmpv6_err_convert);

/* ---- Settings ---- */

// The bounds of the byte entries are read as unsigned ints.
static const unsigned int icmp6_u8_one = 1;

#define ICMP6_NS_FIELD(f) ((void *)&init_net.ipv6.sysctl.f)
static const struct ctl_table ipv6_icmp_table_template[] = {
	{.procname = "ratelimit", .data = ICMP6_NS_FIELD(icmpv6_time), .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_ms_jiffies},
	{.procname = "echo_ignore_all", .data = ICMP6_NS_FIELD(icmpv6_echo_ignore_all), .maxlen = sizeof(u8),
	 .mode = 0644, .proc_handler = proc_dou8vec_minmax},
	{.procname = "echo_ignore_multicast", .data = ICMP6_NS_FIELD(icmpv6_echo_ignore_multicast),
	 .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax},
	{.procname = "echo_ignore_anycast", .data = ICMP6_NS_FIELD(icmpv6_echo_ignore_anycast), .maxlen = sizeof(u8),
	 .mode = 0644, .proc_handler = proc_dou8vec_minmax},
	{.procname = "ratemask", .data = ICMP6_NS_FIELD(icmpv6_ratemask_ptr), .maxlen = 256, .mode = 0644,
	 .proc_handler = proc_do_large_bitmap},
	{.procname = "error_anycast_as_unicast", .data = ICMP6_NS_FIELD(icmpv6_error_anycast_as_unicast),
	 .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax, .extra1 = SYSCTL_ZERO,
	 .extra2 = (void *)&icmp6_u8_one},
	{},
};
#undef ICMP6_NS_FIELD

size_t ipv6_icmp_sysctl_table_size(void)
{
	return sizeof(ipv6_icmp_table_template) / sizeof(ipv6_icmp_table_template[0]);
}

struct ctl_table *ipv6_icmp_sysctl_init(struct net_namespace *net)
{
	struct ctl_table *table =
		(struct ctl_table *)kmemdup(ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template), GFP_KERNEL);

	if (!table)
		return nullptr;
	net->ipv6.sysctl.icmpv6_ratemask_ptr = net->ipv6.sysctl.icmpv6_ratemask;
	// The template points at the initial namespace's fields: move each onto net's.
	for (size_t i = 0; i + 1 < ipv6_icmp_sysctl_table_size(); i++)
		table[i].data = (char *)table[i].data + ((char *)net - (char *)&init_net);
	return table;
}

/* ---- Start-up ---- */

// Room for two 64 KiB messages with their buffer overhead.
#define ICMPV6_CTL_SNDBUF 131968

int icmpv6_setup(void)
{
	struct sock *sk;
	int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &init_net);

	if (err < 0) {
		pr_err("Failed to initialize the ICMP6 control socket (err %d)\n", err);
		return err;
	}
	sk->sk_sndbuf = ICMPV6_CTL_SNDBUF;
	icmpv6_sk = sk;

	if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0) {
		pr_err("Failed to register ICMP6 protocol\n");
		icmpv6_sk = nullptr;
		sock_release(sk->sk_socket);
		return -EAGAIN;
	}
	return 0;
}

void icmpv6_cleanup(void)
{
	inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
	if (icmpv6_sk) {
		struct sock *sk = icmpv6_sk;

		icmpv6_sk = nullptr;
		sock_release(sk->sk_socket);
	}
}
