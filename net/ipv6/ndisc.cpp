// Neighbour discovery: the five messages of one link, their options, the
// senders of solicitations, advertisements, router solicitations and
// redirects, the reception that learns from them, and the IPv6 neighbour
// table they keep.
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/inetpeer.h>
#include <net/netlink.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <zelvo/netfilter.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/ratelimit.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/net.h>
#include <zelvo/err.h>
#include <zelvo/checksum.h>
#include <zelvo/unaligned.h>
#include <zelvo/netlink.h>
#include <zelvo/compiler.h>
#include <net/ip.h>
#include <uapi/neighbour.h>
#include <uapi/netlink_numbers.h>
#include <zelvo/netdevice.h>
#include <zelvo/string.h>
#include <zelvo/module.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <net/if_inet6.h>
#include <uapi/rtnetlink.h>
#include <uapi/if.h>

int ndisc_opt_addr_space(const struct net_device *dev)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;

	return (dev->addr_len + pad + 2 + 7) & ~7;
}

const u8 *ndisc_opt_addr_data(const struct nd_opt_hdr *p, const struct net_device *dev)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;

	if (!p || p->nd_opt_len * 8 != ndisc_opt_addr_space(dev))
		return nullptr;
	return (const u8 *)(p + 1) + pad;
}

static bool ndisc_is_useropt(const struct net_device *dev, u8 type)
{
	if (type == ND_OPT_PREFIX_INFO || type == ND_OPT_RDNSS || type == ND_OPT_DNSSL ||
	    type == ND_OPT_CAPTIVE_PORTAL || type == ND_OPT_PREF64)
		return true;
	return dev->nd_ops && dev->nd_ops->is_useropt && dev->nd_ops->is_useropt(dev, type);
}

struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts)
{
	auto *nd_opt = (struct nd_opt_hdr *)opt;

	if (!nd_opt || opt_len < 0 || !ndopts)
		return nullptr;
	memset(ndopts, 0, sizeof(*ndopts));
	while (opt_len) {
		int l;

		if (opt_len < (int)sizeof(struct nd_opt_hdr))
			return nullptr;
		l = nd_opt->nd_opt_len << 3;
		if (opt_len < l || l == 0)
			return nullptr;
		if (dev->nd_ops && dev->nd_ops->parse_options && dev->nd_ops->parse_options(dev, nd_opt, ndopts))
			goto next;
		switch (nd_opt->nd_opt_type) {
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_MTU:
		case ND_OPT_NONCE:
		case ND_OPT_REDIRECT_HDR:
			// A repeated option is ignored: the first one counts.
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_PREFIX_INFO:
			ndopts->nd_opts_pi_end = nd_opt;
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		default:
			break;
		}
		if (ndisc_is_useropt(dev, nd_opt->nd_opt_type)) {
			ndopts->nd_useropts_end = nd_opt;
			if (!ndopts->nd_useropts)
				ndopts->nd_useropts = nd_opt;
		}
	next:
		opt_len -= l;
		nd_opt = (struct nd_opt_hdr *)((u8 *)nd_opt + l);
	}
	return ndopts;
}
EXPORT_SYMBOL(ndisc_parse_options);

void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts)
{
	neigh_update(neigh, lladdr, new_state, flags, 0);
	if (dev->nd_ops && dev->nd_ops->update)
		dev->nd_ops->update(dev, neigh, flags, icmp6_type, ndopts);
}

template <typename T> static inline void snmp_add1(T *c) { snmp_add(c, 1); }

/* ---- Control socket ---- */

static unsigned int ndisc_net_id;

struct sock *ndisc_ctl_sock(const struct net_namespace *net)
{
	if (!ndisc_net_id)
		return nullptr;
	auto **slot = (struct sock **)net_generic_ptr(net, ndisc_net_id);
	return slot ? *slot : nullptr;
}

// Every message takes the control socket's hop limit: 255, as receivers demand.
static u8 ndisc_hop_limit(const struct net_namespace *net)
{
	struct sock *sk = ndisc_ctl_sock(net);
	const struct ipv6_pinfo *np = sk ? inet6_sk(sk) : nullptr;

	return np && np->uc_hops >= 0 ? (u8)np->uc_hops : 255;
}

static unsigned int ndisc_src_prefs(const struct net_namespace *net)
{
	struct sock *sk = ndisc_ctl_sock(net);
	const struct ipv6_pinfo *np = sk ? inet6_sk(sk) : nullptr;

	return np ? np->src_prefs : 0;
}

static int ndisc_net_init(struct net_namespace *net)
{
	auto **slot = (struct sock **)net_generic_ptr(net, ndisc_net_id);
	struct sock *sk;
	int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, NEXTHDR_ICMP, net);

	if (err < 0) {
		pr_err_ratelimited("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
		return err;
	}
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (np) {
		np->uc_hops = 255;
		np->mc_loopback = 0;
	}
	*slot = sk;
	return 0;
}

static void ndisc_net_exit(struct net_namespace *net)
{
	auto **slot = (struct sock **)net_generic_ptr(net, ndisc_net_id);

	if (slot && *slot) {
		struct sock *sk = *slot;

		*slot = nullptr;
		if (sk->sk_socket)
			sock_release(sk->sk_socket);
	}
}

static struct pernet_operations ndisc_net_ops = {
	.init = ndisc_net_init,
	.exit = ndisc_net_exit,
	.id = &ndisc_net_id,
	.size = sizeof(struct sock *),
};

/* ---- Building and sending ---- */

static int ndisc_ops_opt_addr_space(const struct net_device *dev, u8 icmp6_type, struct neighbour *neigh,
				    u8 *ha_buf, u8 **ha)
{
	if (dev->nd_ops && dev->nd_ops->opt_addr_space)
		return dev->nd_ops->opt_addr_space(dev, icmp6_type, neigh, ha_buf, ha);
	return 0;
}

static void ndisc_ops_fill_addr_option(const struct net_device *dev, struct sk_buff *skb, u8 icmp6_type,
				       const u8 *ha)
{
	if (dev->nd_ops && dev->nd_ops->fill_addr_option)
		dev->nd_ops->fill_addr_option(dev, skb, icmp6_type, ha);
}

static int ndisc_addr_option_pad(unsigned short type) { return type == ARPHRD_INFINIBAND ? 2 : 0; }

static int ndisc_opt_space(int data_len, int pad) { return (data_len + pad + 2 + 7) & ~7; }

void __ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, int data_len, int pad)
{
	int space = ndisc_opt_space(data_len, pad);
	auto *opt = (u8 *)skb_put(skb, (unsigned int)space);

	opt[0] = (u8)type;
	opt[1] = (u8)(space >> 3);
	memset(opt + 2, 0, (size_t)pad);
	opt += pad + 2;
	space -= pad + 2;
	memcpy(opt, data, (size_t)data_len);
	opt += data_len;
	space -= data_len;
	if (space > 0)
		memset(opt, 0, (size_t)space);
}
EXPORT_SYMBOL(__ndisc_fill_addr_option);

static void ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, u8 icmp6_type)
{
	__ndisc_fill_addr_option(skb, type, data, skb->dev->addr_len, ndisc_addr_option_pad(skb->dev->type));
	ndisc_ops_fill_addr_option(skb->dev, skb, icmp6_type, (const u8 *)data);
}

static void ndisc_fill_redirect_addr_option(struct sk_buff *skb, const void *ha, const u8 *ops_data)
{
	__ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, ha, skb->dev->addr_len,
				 ndisc_addr_option_pad(skb->dev->type));
	ndisc_ops_fill_addr_option(skb->dev, skb, NDISC_REDIRECT, ops_data);
}

struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
	int hlen = (int)LL_RESERVED_SPACE(dev);
	int tlen = dev->extra_tailroom;
	struct sock *sk = ndisc_ctl_sock(dev_net(dev));
	struct sk_buff *skb = alloc_skb((unsigned int)(hlen + (int)sizeof(struct ipv6_header) + len + tlen), GFP_ATOMIC);

	if (!skb)
		return nullptr;
	skb->protocol = htons(0x86DD);
	skb->dev = dev;
	skb_reserve(skb, hlen + (int)sizeof(struct ipv6_header));
	skb_reset_transport_header(skb);
	if (sk)
		skb_set_owner_w(skb, sk);
	return skb;
}

static void ip6_nd_hdr(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		       int hop_limit, int len)
{
	struct inet6_dev *idev;
	unsigned int tclass;

	rcu_read_lock();
	idev = __in6_dev_get(skb->dev);
	tclass = idev ? (unsigned int)READ_ONCE(idev->cnf.ndisc_tclass) : 0;
	rcu_read_unlock();

	skb_push(skb, sizeof(struct ipv6_header));
	skb_reset_network_header(skb);
	struct ipv6_header *hdr = ipv6_hdr(skb);
	hdr->vtc_flow = htonl(0x60000000 | ((tclass & 0xff) << 20));
	hdr->payload_len = htons((u16)len);
	hdr->nexthdr = NEXTHDR_ICMP;
	hdr->hop_limit = (u8)hop_limit;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;
}

static void ndisc_out_counted(struct net_namespace *net, struct inet6_dev *idev, u8 type)
{
	if (idev) {
		if (idev->stats.icmpv6msgdev)
			snmp_add1(&((unsigned long *)idev->stats.icmpv6msgdev)[256 + type]);
		if (idev->stats.icmpv6dev)
			snmp_add1(&((unsigned long *)idev->stats.icmpv6dev)[(int)icmpv6_mib::OutMsgs]);
	}
	snmp_add1(&net->ipv6.mib6.icmp6msg.mibs[256 + type]);
	snmp_add1(&net->ipv6.mib6.icmp6.mibs[(int)icmpv6_mib::OutMsgs]);
}

void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_namespace *net = dev_net(skb->dev);
	auto *icmp6h = (struct icmp6hdr *)skb_transport_header(skb);
	u8 type = icmp6h->icmp6_type;
	int err;

	if (!dst) {
		struct flowi6 fl6;
		int oif = skb->dev->ifindex;

		icmpv6_flow_init(ndisc_ctl_sock(net), &fl6, type, saddr, daddr, oif);
		dst = icmp6_dst_alloc(skb->dev, &fl6);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			return;
		}
		skb_dst_set(skb, dst);
	}

	icmp6h->icmp6_cksum = 0;
	icmp6h->icmp6_cksum = csum_ipv6_magic(saddr, daddr, skb->len, NEXTHDR_ICMP,
					      __csum_partial(icmp6h, (int)skb->len, 0));
	ip6_nd_hdr(skb, saddr, daddr, ndisc_hop_limit(net), (int)skb->len);

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dst->dev);
	ip6_stats_inc(net, idev, ipv6_mib::OutRequests);
	err = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, ndisc_ctl_sock(net), skb, nullptr, dst->dev, dst_output);
	// The hook took the packet over (or dropped it, which is not counted).
	if (err == 1)
		err = dst_output(net, ndisc_ctl_sock(net), skb);
	else if (err == 0)
		err = 0;
	else
		err = -1;
	if (!err)
		ndisc_out_counted(net, idev, type);
	rcu_read_unlock();
}
EXPORT_SYMBOL(ndisc_send_skb);

static bool ndisc_addr_unspecified(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

struct sk_buff *ndisc_ns_create(struct net_device *dev, const struct in6_addr *solicit,
				const struct in6_addr *saddr, u64 nonce)
{
	int inc_opt = dev->addr_len;
	int optlen = 0;
	struct sk_buff *skb;
	struct nd_msg *msg;

	if (!saddr)
		return nullptr;
	if (ndisc_addr_unspecified(saddr))
		inc_opt = false;
	if (inc_opt)
		optlen += ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, NDISC_NEIGHBOUR_SOLICITATION,
									       nullptr, nullptr, nullptr);
	if (nonce)
		optlen += 8;
	skb = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!skb)
		return nullptr;
	msg = (struct nd_msg *)skb_put(skb, sizeof(*msg));
	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
	msg->target = *solicit;
	if (inc_opt)
		ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_SOLICITATION);
	if (nonce) {
		auto *opt = (u8 *)skb_put(skb, 8);

		opt[0] = ND_OPT_NONCE;
		opt[1] = 1;
		memcpy(opt + 2, &nonce, 6);
	}
	return skb;
}
EXPORT_SYMBOL(ndisc_ns_create);

void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr, u64 nonce)
{
	struct in6_addr addr_buf;
	struct sk_buff *skb;

	if (!saddr) {
		if (ipv6_get_lladdr(dev, &addr_buf, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
			return;
		saddr = &addr_buf;
	}
	skb = ndisc_ns_create(dev, solicit, saddr, nonce);
	if (skb)
		ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_na(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt)
{
	struct net_namespace *net = dev_net(dev);
	struct in6_addr tmpaddr;
	const struct in6_addr *src_addr;
	struct inet6_ifaddr *ifp;
	struct sk_buff *skb;
	struct nd_msg *msg;
	int optlen = 0;

	ifp = ipv6_get_ifaddr(net, solicited_addr, dev, 1);
	if (ifp) {
		src_addr = solicited_addr;
		if (ifp->flags & IFA_F_OPTIMISTIC)
			override = false;
		inc_opt |= READ_ONCE(ifp->idev->cnf.force_tllao) != 0;
		in6_ifa_put(ifp);
	} else {
		if (ipv6_dev_get_saddr(net, dev, daddr, ndisc_src_prefs(net), &tmpaddr))
			return;
		src_addr = &tmpaddr;
	}
	if (!dev->addr_len)
		inc_opt = false;
	if (inc_opt)
		optlen += ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, NDISC_NEIGHBOUR_ADVERTISEMENT,
									       nullptr, nullptr, nullptr);
	skb = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!skb)
		return;
	msg = (struct nd_msg *)skb_put(skb, sizeof(*msg));
	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
	msg->icmph.icmp6_data32 = htonl((router ? ND_NA_FLAG_ROUTER : 0) | (solicited ? ND_NA_FLAG_SOLICITED : 0) |
					(override ? ND_NA_FLAG_OVERRIDE : 0));
	msg->target = *solicited_addr;
	if (inc_opt)
		ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_ADVERTISEMENT);
	ndisc_send_skb(skb, daddr, src_addr);
}

void ndisc_send_unsol_na(struct net_device *dev)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifa;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (!idev) {
		rcu_read_unlock();
		return;
	}
	read_lock_bh(&idev->lock);
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		// Addresses still proving themselves are not announced.
		if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
			continue;
		ndisc_send_na(dev, &in6addr_linklocal_allnodes, &ifa->addr, READ_ONCE(idev->cnf.forwarding) != 0,
			      false, true, true);
	}
	read_unlock_bh(&idev->lock);
	rcu_read_unlock();
}

void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	struct sk_buff *skb;
	struct rs_msg *msg;
	int send_sllao = dev->addr_len;
	int optlen = 0;

	if (send_sllao)
		optlen += ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, NDISC_ROUTER_SOLICITATION,
									       nullptr, nullptr, nullptr);
	skb = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!skb)
		return;
	msg = (struct rs_msg *)skb_put(skb, sizeof(*msg));
	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_ROUTER_SOLICITATION;
	if (send_sllao)
		ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_ROUTER_SOLICITATION);
	ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target)
{
	struct net_device *dev = skb->dev;
	struct net_namespace *net = dev_net(dev);
	u8 ha_buf[MAX_ADDR_LEN], *ha = nullptr;
	u8 ops_data_buf[MAX_ADDR_LEN], *ops_data = nullptr;
	struct in6_addr saddr_buf;
	struct dst_entry *dst;
	struct flowi6 fl6;
	struct sk_buff *buff;
	struct rd_msg *msg;
	int rd_len, optlen = 0;
	bool ret;

	if (netif_is_l3_master(dev)) {
		dev = dev_get_by_index_rcu(net, IP6CB(skb)->iif);
		if (!dev)
			return;
	}
	if (ipv6_get_lladdr(dev, &saddr_buf, IFA_F_TENTATIVE))
		return;
	if (!ipv6_addr_same(&ipv6_hdr(skb)->daddr, target) &&
	    (ipv6_addr_type(target) & (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) !=
		    (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
		return;

	icmpv6_flow_init(ndisc_ctl_sock(net), &fl6, NDISC_REDIRECT, &saddr_buf, &ipv6_hdr(skb)->saddr,
			 dev->ifindex);
	dst = (struct dst_entry *)ip6_route_output_flags(net, nullptr, &fl6, 0);
	if (dst->error) {
		dst_release(dst);
		return;
	}
	dst = xfrm_lookup(net, dst, (const struct flowi *)&fl6, nullptr, 0);
	if (IS_ERR(dst))
		return;
	// A source behind a gateway is not on this link: no redirect.
	if (((struct rt6_info *)dst)->route_flags & RTF_GATEWAY)
		goto release;

	{
		struct inetpeer_addr key = {};
		key.a6 = ipv6_hdr(skb)->saddr;
		key.family = AF_INET6;
		rcu_read_lock();
		struct inet_peer *peer = net->ipv6.peers ? inet_getpeer(net->ipv6.peers, &key) : nullptr;
		ret = inet_peer_xrlim_allow(peer, 1 * HZ);
		rcu_read_unlock();
	}
	if (!ret)
		goto release;

	if (dev->addr_len) {
		struct neighbour *neigh = neigh_lookup(&nd_tbl, target, dev);

		if (!neigh)
			goto release;
		if (READ_ONCE(neigh->state) & NUD_VALID) {
			unsigned int seq;

			do {
				seq = read_seqcount_begin(&neigh->ha_seq);
				memcpy(ha_buf, neigh->ha, dev->addr_len);
			} while (read_seqcount_retry(&neigh->ha_seq, seq));
			ha = ha_buf;
			optlen += ndisc_opt_addr_space(dev) +
				  ndisc_ops_opt_addr_space(dev, NDISC_REDIRECT, neigh, ops_data_buf, &ops_data);
		}
		neigh_release(neigh);
	}

	// The quoted packet fits the minimum MTU with both headers and the options.
	rd_len = min_t(int, IPV6_MIN_MTU - sizeof(struct ipv6_header) - sizeof(*msg) - optlen, skb->len + 8);
	rd_len &= ~0x7;
	optlen += rd_len;

	buff = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!buff)
		goto release;
	msg = (struct rd_msg *)skb_put(buff, sizeof(*msg));
	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_REDIRECT;
	msg->target = *target;
	msg->dest = ipv6_hdr(skb)->daddr;
	if (ha)
		ndisc_fill_redirect_addr_option(buff, ha, ops_data);
	if (rd_len) {
		auto *opt = (u8 *)skb_put(buff, (unsigned int)rd_len);

		memset(opt, 0, 8);
		opt[0] = ND_OPT_REDIRECT_HDR;
		opt[1] = (u8)(rd_len >> 3);
		if (skb_copy_bits(skb, skb_network_offset(skb), opt + 8, rd_len - 8))
			memset(opt + 8, 0, (size_t)(rd_len - 8));
	}
	skb_dst_set(buff, dst);
	ndisc_send_skb(buff, &ipv6_hdr(skb)->saddr, &saddr_buf);
	return;

release:
	dst_release(dst);
}

int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, const struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case 6: /* IEEE 802 */
	case ARPHRD_FDDI:
		buf[0] = 0x33;
		buf[1] = 0x33;
		memcpy(buf + 2, &addr->s6_addr[12], 4);
		return 0;
	case ARPHRD_INFINIBAND:
		buf[0] = 0;
		buf[1] = 0xff;
		buf[2] = 0xff;
		buf[3] = 0xff;
		buf[4] = 0xff;
		buf[5] = (u8)((dev->broadcast[5] & 0x0f) | 0x10);
		buf[6] = 0x60;
		buf[7] = 0x1b;
		buf[8] = dev->broadcast[8];
		buf[9] = dev->broadcast[9];
		memcpy(buf + 10, &addr->s6_addr[6], 10);
		return 0;
	case ARPHRD_ARCNET:
		buf[0] = 0;
		return 0;
	case ARPHRD_IPGRE:
		if (dev->broadcast[0] | dev->broadcast[1] | dev->broadcast[2] | dev->broadcast[3]) {
			memcpy(buf, dev->broadcast, 4);
			return 0;
		}
		if (!(addr->s6_addr32[0] | addr->s6_addr32[1]) && addr->s6_addr32[2] == htonl(0x0000ffff)) {
			memcpy(buf, &addr->s6_addr32[3], 4);
			return 0;
		}
		return -EINVAL;
	default:
		if (dir) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(ndisc_mc_map);

// A lookup that creates the entry when asked to; null when absent or not creatable.
static struct neighbour *ndisc_neigh_lookup(const void *key, struct net_device *dev, bool creat)
{
	struct neighbour *n = neigh_lookup(&nd_tbl, key, dev);

	if (n || !creat)
		return n;
	n = neigh_create(&nd_tbl, key, dev);
	return IS_ERR(n) ? nullptr : n;
}
#define __neigh_lookup(tbl, key, dev, creat) ndisc_neigh_lookup(key, dev, creat)

// The router flag of a proxy entry for the target on the device, or -1 without one.
static int pndisc_is_router(const void *pkey, struct net_device *dev)
{
	struct pneigh_node *n;
	int ret = -1;

	local_bh_disable();
	n = __pneigh_lookup(&nd_tbl, dev_net(dev), pkey, dev);
	if (n)
		ret = !!(n->flags & NTF_ROUTER);
	local_bh_enable();
	return ret;
}

static struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	int type;

	if (!cur || !end || cur >= end)
		return nullptr;
	type = cur->nd_opt_type;
	do {
		cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
	} while (cur < end && cur->nd_opt_type != type);
	return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

static struct nd_opt_hdr *ndisc_next_useropt(const struct net_device *dev, struct nd_opt_hdr *cur,
					     struct nd_opt_hdr *end)
{
	if (!cur || !end || cur >= end)
		return nullptr;
	do {
		cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
	} while (cur < end && !ndisc_is_useropt(dev, cur->nd_opt_type));
	return cur <= end && ndisc_is_useropt(dev, cur->nd_opt_type) ? cur : nullptr;
}

/* ---- Reception ---- */

static bool ndisc_suppress_frag_ndisc(struct sk_buff *skb)
{
	struct inet6_dev *idev = __in6_dev_get(skb->dev);

	if (!idev)
		return true;
	return (IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && READ_ONCE(idev->cnf.suppress_frag_ndisc);
}

static bool ndisc_addr_is_solict_mult(const struct in6_addr *a)
{
	return a->s6_addr32[0] == htonl(0xff020000) && a->s6_addr32[1] == 0 && a->s6_addr32[2] == htonl(1) &&
	       a->s6_addr[12] == 0xff;
}

static bool ndisc_addr_linklocal(const struct in6_addr *a) { return (a->s6_addr32[0] & htonl(0xffc00000)) == htonl(0xfe800000); }

static struct ipv6_devconf *ndisc_all_conf(struct net_namespace *net) { return net->ipv6.devconf_all; }

static enum skb_drop_reason ndisc_recv_ns(struct sk_buff *skb)
{
	auto *msg = (struct nd_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	u8 *lladdr = nullptr;
	u32 ndoptlen = (u32)(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(struct nd_msg, opt)));
	struct ndisc_options ndopts;
	struct net_device *dev = skb->dev;
	struct inet6_ifaddr *ifp;
	struct inet6_dev *idev = nullptr;
	struct neighbour *neigh;
	int dad = ndisc_addr_unspecified(saddr);
	bool inc;
	int is_router = -1;
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	u64 nonce = 0;

	if (skb->len < sizeof(struct nd_msg))
		return DROP_REASON_PKT_TOO_SMALL;
	if (ipv6_addr_is_multicast(&msg->target))
		return reason;
	// A duplicate-address probe goes to the target's solicited-node group only.
	if (dad && !ndisc_addr_is_solict_mult(daddr))
		return reason;
	if (!ndisc_parse_options(dev, msg->opt, (int)ndoptlen, &ndopts))
		return DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = (u8 *)ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
		if (!lladdr)
			return reason;
		// A probe from the unspecified address has no link-layer address to learn.
		if (dad)
			return reason;
	}
	if (ndopts.nd_opts_nonce && ndopts.nd_opts_nonce->nd_opt_len == 1)
		memcpy(&nonce, (u8 *)(ndopts.nd_opts_nonce + 1), 6);

	inc = ipv6_addr_is_multicast(daddr);

	ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, dev, 1);
	if (!ifp && netif_is_l3_slave(dev)) {
		struct net_device *mdev;

		rcu_read_lock();
		mdev = netdev_master_upper_dev_get_rcu(dev);
		if (mdev)
			ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, mdev, 1);
		rcu_read_unlock();
	}
	if (ifp) {
		if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
			if (dad) {
				// Our own probe, looped back by the link.
				if (nonce != 0 && ifp->dad_nonce == nonce)
					goto out;
				addrconf_dad_failure(skb, ifp);
				return reason;
			}
			if (!(ifp->flags & IFA_F_OPTIMISTIC))
				goto out;
		}
		idev = ifp->idev;
	} else {
		struct net_namespace *net = dev_net(dev);

		idev = __in6_dev_get(dev);
		if (!idev)
			return reason;
		in6_dev_hold(idev);
		if (ipv6_chk_acast_addr(net, dev, &msg->target) ||
		    (READ_ONCE(idev->cnf.forwarding) &&
		     ((ndisc_all_conf(net) && READ_ONCE(ndisc_all_conf(net)->proxy_ndp)) ||
		      READ_ONCE(idev->cnf.proxy_ndp)) &&
		     (is_router = pndisc_is_router(&msg->target, dev)) >= 0)) {
			if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && skb->pkt_type != PKT_TYPE_HOST && inc &&
			    NEIGH_VAR(idev->nd_parms, PROXY_DELAY) != 0) {
				// Proxied answers wait, so that the real owner answers first.
				struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);

				if (n)
					pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
				goto out;
			}
		} else {
			reason = DROP_REASON_IPV6_NDISC_NS_OTHERHOST;
			goto out;
		}
	}

	if (is_router < 0)
		is_router = READ_ONCE(idev->cnf.forwarding) != 0;

	if (dad) {
		ndisc_send_na(dev, &in6addr_linklocal_allnodes, &msg->target, !!is_router, false, (ifp != nullptr),
			      true);
		goto out;
	}

	if (inc)
		NEIGH_STAT_INC(&nd_tbl, rcv_probes_mcast);
	else
		NEIGH_STAT_INC(&nd_tbl, rcv_probes_ucast);

	// An entry is made when the sender can be reached: a unicast probe, a given address, or no addresses at all.
	neigh = __neigh_lookup(&nd_tbl, saddr, dev, !inc || lladdr || !dev->addr_len);
	if (neigh || !dev->header_ops) {
		if (neigh)
			ndisc_update(dev, neigh, lladdr, NUD_STALE,
				     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE, NDISC_NEIGHBOUR_SOLICITATION,
				     &ndopts);
		ndisc_send_na(dev, saddr, &msg->target, !!is_router, true, (ifp != nullptr && inc), inc);
		if (neigh)
			neigh_release(neigh);
		reason = DROP_REASON_CONSUMED;
	}

out:
	if (ifp)
		in6_ifa_put(ifp);
	else if (idev)
		in6_dev_put(idev);
	return reason;
}

static int accept_untracked_na(struct net_device *dev, const struct in6_addr *saddr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	switch (READ_ONCE(idev->cnf.accept_untracked_na)) {
	case 0:
		return 0;
	case 1:
		return 1;
	case 2:
		return ipv6_chk_prefix(saddr, dev);
	default:
		return 0;
	}
}

static enum skb_drop_reason ndisc_recv_na(struct sk_buff *skb)
{
	auto *msg = (struct nd_msg *)skb_transport_header(skb);
	struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	u8 *lladdr = nullptr;
	u32 ndoptlen = (u32)(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(struct nd_msg, opt)));
	struct ndisc_options ndopts;
	struct net_device *dev = skb->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct inet6_ifaddr *ifp;
	struct neighbour *neigh;
	u32 flags;
	bool new_state_reachable;

	if (skb->len < sizeof(struct nd_msg))
		return DROP_REASON_PKT_TOO_SMALL;
	flags = ntohl(msg->icmph.icmp6_data32);
	if (ipv6_addr_is_multicast(&msg->target))
		return DROP_REASON_NOT_SPECIFIED;
	if (ipv6_addr_is_multicast(daddr) && (flags & ND_NA_FLAG_SOLICITED))
		return DROP_REASON_NOT_SPECIFIED;
	// An unsolicited advertisement is refused on request.
	if (!(flags & ND_NA_FLAG_SOLICITED) && idev && READ_ONCE(idev->cnf.drop_unsolicited_na))
		return DROP_REASON_NOT_SPECIFIED;
	if (!ndisc_parse_options(dev, msg->opt, (int)ndoptlen, &ndopts))
		return DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	if (ndopts.nd_opts_tgt_lladdr) {
		lladdr = (u8 *)ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, dev);
		if (!lladdr)
			return DROP_REASON_NOT_SPECIFIED;
	}
	ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, dev, 1);
	if (ifp) {
		if (skb->pkt_type != PKT_TYPE_LOOPBACK && (ifp->flags & IFA_F_TENTATIVE)) {
			addrconf_dad_failure(skb, ifp);
			return DROP_REASON_NOT_SPECIFIED;
		}
		// Someone else claims an address of ours: it is a configuration fault worth a line.
		if (skb->pkt_type != PKT_TYPE_LOOPBACK)
			pr_warn_ratelimited("ICMPv6: NA: %pM advertised our address %pI6c on %s!\n",
					    skb_mac_header(skb) + 6, &ifp->addr, ifp->idev->dev->name);
		in6_ifa_put(ifp);
		return DROP_REASON_NOT_SPECIFIED;
	}

	new_state_reachable = (flags & ND_NA_FLAG_SOLICITED) != 0;
	neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
	if (!neigh && lladdr && idev && READ_ONCE(idev->cnf.forwarding)) {
		if (accept_untracked_na(dev, saddr)) {
			neigh = neigh_create(&nd_tbl, &msg->target, dev);
			if (IS_ERR(neigh))
				neigh = nullptr;
			new_state_reachable = false;
		}
	}
	if (!neigh)
		return DROP_REASON_NOT_SPECIFIED;

	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	u8 old_flags = (u8)neigh->flags;
	struct net_namespace *net = dev_net(dev);
	struct ipv6_devconf *all = ndisc_all_conf(net);

	if (neigh->state & NUD_FAILED)
		goto out;
	// Our own proxy answer, come back: nothing to learn from it.
	if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && all && READ_ONCE(all->forwarding) &&
	    READ_ONCE(all->proxy_ndp) && pneigh_lookup(&nd_tbl, net, &msg->target, dev, 0))
		goto out;

	ndisc_update(dev, neigh, lladdr, new_state_reachable ? NUD_REACHABLE : NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
			     ((flags & ND_NA_FLAG_OVERRIDE) ? NEIGH_UPDATE_F_OVERRIDE : 0) |
			     ((flags & ND_NA_FLAG_ROUTER) ? NEIGH_UPDATE_F_ISROUTER : 0),
		     NDISC_NEIGHBOUR_ADVERTISEMENT, &ndopts);
	if ((old_flags & ~neigh->flags) & NTF_ROUTER)
		rt6_clean_tohost(net, saddr);
	reason = DROP_REASON_CONSUMED;
out:
	neigh_release(neigh);
	return reason;
}

static enum skb_drop_reason ndisc_recv_rs(struct sk_buff *skb)
{
	auto *rs_msg = (struct rs_msg *)skb_transport_header(skb);
	unsigned long ndoptlen = skb->len - sizeof(*rs_msg);
	struct net_device *dev = skb->dev;
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct ndisc_options ndopts;
	struct inet6_dev *idev;
	struct neighbour *neigh;
	u8 *lladdr = nullptr;

	if (skb->len < sizeof(*rs_msg))
		return DROP_REASON_PKT_TOO_SMALL;
	idev = __in6_dev_get(dev);
	if (!idev) {
		pr_err_ratelimited("ICMPv6: RS: can't find in6 device\n");
		return DROP_REASON_NOT_SPECIFIED;
	}
	// Only routers learn from solicitations, and only from senders with an address.
	if (!READ_ONCE(idev->cnf.forwarding) || ndisc_addr_unspecified(saddr))
		return DROP_REASON_NOT_SPECIFIED;
	if (!ndisc_parse_options(dev, rs_msg->opt, (int)ndoptlen, &ndopts))
		return DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = (u8 *)ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
		if (!lladdr)
			return DROP_REASON_NOT_SPECIFIED;
	}
	neigh = __neigh_lookup(&nd_tbl, saddr, dev, 1);
	if (!neigh)
		return DROP_REASON_NOT_SPECIFIED;
	ndisc_update(dev, neigh, lladdr, NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER,
		     NDISC_ROUTER_SOLICITATION, &ndopts);
	neigh_release(neigh);
	return DROP_REASON_CONSUMED;
}

static void ndisc_ra_useropt(struct sk_buff *ra, struct nd_opt_hdr *opt)
{
	auto *icmp6h = (struct icmp6hdr *)skb_transport_header(ra);
	struct net_namespace *net = dev_net(ra->dev);
	int base_size = (int)NLMSG_ALIGN(sizeof(struct nduseroptmsg) + (opt->nd_opt_len << 3));
	struct nduseroptmsg *ndmsg;
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	int err;

	skb = nlmsg_new(base_size + nla_total_size(sizeof(struct in6_addr)), GFP_ATOMIC);
	if (!skb) {
		err = -ENOBUFS;
		goto errout;
	}
	nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size, 0);
	if (!nlh)
		goto nla_put_failure;
	ndmsg = (struct nduseroptmsg *)nlmsg_data(nlh);
	ndmsg->nduseropt_family = AF_INET6;
	ndmsg->nduseropt_pad1 = 0;
	ndmsg->nduseropt_ifindex = ra->dev->ifindex;
	ndmsg->nduseropt_icmp_type = icmp6h->icmp6_type;
	ndmsg->nduseropt_icmp_code = icmp6h->icmp6_code;
	ndmsg->nduseropt_opts_len = (unsigned short)(opt->nd_opt_len << 3);
	ndmsg->nduseropt_pad2 = 0;
	ndmsg->nduseropt_pad3 = 0;
	memcpy(ndmsg + 1, opt, (size_t)(opt->nd_opt_len << 3));
	if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(struct in6_addr), &ipv6_hdr(ra)->saddr))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
	return;

nla_put_failure:
	nlmsg_free(skb);
	err = -EMSGSIZE;
errout:
	rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, err);
}

static int ndisc_jiffies_from_ms(u32 ms, int floor)
{
	u64 j = (u64)ms * HZ / 1000;

	if (j < (u64)floor)
		j = (u64)floor;
	return j > 0x7fffffff ? 0x7fffffff : (int)j;
}

static enum skb_drop_reason ndisc_router_discovery(struct sk_buff *skb)
{
	auto *ra_msg = (struct ra_msg *)skb_transport_header(skb);
	struct neighbour *neigh = nullptr;
	struct inet6_dev *in6_dev;
	struct fib6_info *rt = nullptr;
	struct net_namespace *net;
	bool send_ifinfo_notify = false;
	int lifetime;
	struct ndisc_options ndopts;
	int optlen;
	unsigned int pref = 0;
	u32 defrtr_usr_metric;
	bool accept;
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	u8 *opt = (u8 *)(ra_msg + 1);

	optlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb)) - (int)sizeof(struct ra_msg);

	if (!ndisc_addr_linklocal(&ipv6_hdr(skb)->saddr))
		return reason;
	if (optlen < 0)
		return DROP_REASON_PKT_TOO_SMALL;
	if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST)
		return reason;
	in6_dev = __in6_dev_get(skb->dev);
	if (!in6_dev) {
		pr_err_ratelimited("ICMPv6: RA: can't find inet6 device for %s\n", skb->dev->name);
		return reason;
	}
	if (!ndisc_parse_options(skb->dev, opt, optlen, &ndopts))
		return DROP_REASON_IPV6_NDISC_BAD_OPTIONS;

	net = dev_net(in6_dev->dev);
	// A router listens to other routers only when told to.
	accept = READ_ONCE(in6_dev->cnf.forwarding) ? READ_ONCE(in6_dev->cnf.accept_ra) == 2
						     : READ_ONCE(in6_dev->cnf.accept_ra) != 0;
	if (!accept || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
		goto skip_linkparms;

	{
		u32 old_if_flags = in6_dev->if_flags;

		if (in6_dev->if_flags & IF_RS_SENT)
			in6_dev->if_flags |= IF_RA_RCVD;
		in6_dev->if_flags = (in6_dev->if_flags & ~(IF_RA_MANAGED | IF_RA_OTHERCONF)) |
				    ((ra_flags(ra_msg) & ND_RA_FLAG_MANAGED) ? IF_RA_MANAGED : 0) |
				    ((ra_flags(ra_msg) & ND_RA_FLAG_OTHER) ? IF_RA_OTHERCONF : 0);
		if (old_if_flags != in6_dev->if_flags)
			send_ifinfo_notify = true;
	}

	if (!READ_ONCE(in6_dev->cnf.accept_ra_defrtr))
		goto skip_defrtr;

	lifetime = ra_lifetime(ra_msg);
	if (lifetime != 0 && lifetime < READ_ONCE(in6_dev->cnf.accept_ra_min_lft))
		goto skip_defrtr;
	if (!READ_ONCE(in6_dev->cnf.accept_ra_from_local) &&
	    ipv6_chk_addr(net, &ipv6_hdr(skb)->saddr, in6_dev->dev, 0))
		goto skip_defrtr;

	defrtr_usr_metric = READ_ONCE(in6_dev->cnf.ra_defrtr_metric);
	rt = rt6_get_dflt_router(net, &ipv6_hdr(skb)->saddr, skb->dev);
	if (rt) {
		neigh = ndisc_neigh_lookup(&ipv6_hdr(skb)->saddr, rt->fib6_nh->common.nhc_dev, true);
		if (!neigh) {
			pr_err_ratelimited("ICMPv6: RA: %s got default router without neighbour\n",
					   "ndisc_router_discovery");
			fib6_info_release(rt);
			return reason;
		}
	}
	if (rt && (lifetime == 0 || rt->metric != defrtr_usr_metric)) {
		// The deletion takes our reference along.
		ip6_del_rt(net, rt, false);
		rt = nullptr;
	}
	if (!rt && lifetime) {
		rt = rt6_add_dflt_router(net, &ipv6_hdr(skb)->saddr, skb->dev, pref, defrtr_usr_metric);
		if (!rt) {
			pr_err_ratelimited("ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
			if (neigh)
				neigh_release(neigh);
			return reason;
		}
		if (neigh)
			neigh_release(neigh);
		neigh = ndisc_neigh_lookup(&ipv6_hdr(skb)->saddr, rt->fib6_nh->common.nhc_dev, true);
		if (!neigh) {
			pr_err_ratelimited("ICMPv6: RA: %s got default router without neighbour\n",
					   "ndisc_router_discovery");
			fib6_info_release(rt);
			return reason;
		}
		neigh->flags |= NTF_ROUTER;
	} else if (rt && ((rt->flags & RTF_PREF_MASK) >> 27) != RT6_ROUTER_PREF_MEDIUM) {
		struct nl_info nlinfo = {};

		nlinfo.nl_net = net;
		rt->flags = (rt->flags & ~RTF_PREF_MASK) | ((u32)RT6_ROUTER_PREF_MEDIUM << 27);
		inet6_rt_notify(RTM_NEWROUTE, rt, &nlinfo, NLM_F_REPLACE);
	}
	if (rt) {
		rt->expires = jiffies + (unsigned long)HZ * (unsigned long)lifetime;
		rt->flags |= RTF_EXPIRES;
	}
	if (READ_ONCE(in6_dev->cnf.accept_ra_min_hop_limit) < 256 && ra_hop_limit(ra_msg)) {
		if (READ_ONCE(in6_dev->cnf.accept_ra_min_hop_limit) <= ra_hop_limit(ra_msg)) {
			WRITE_ONCE(in6_dev->cnf.hop_limit, ra_hop_limit(ra_msg));
			if (rt)
				fib6_metric_set(rt, RTAX_HOPLIMIT, ra_hop_limit(ra_msg));
		}
	}

skip_defrtr:
	if (in6_dev->nd_parms) {
		u32 rtime = ntohl(ra_msg->retrans_timer);

		if (rtime) {
			NEIGH_VAR_SET(in6_dev->nd_parms, RETRANS_TIME, ndisc_jiffies_from_ms(rtime, 1));
			in6_dev->tstamp = jiffies;
			send_ifinfo_notify = true;
		}
		rtime = ntohl(ra_msg->reachable_time);
		if (rtime) {
			int r = ndisc_jiffies_from_ms(rtime, 10);

			if (r != NEIGH_VAR(in6_dev->nd_parms, BASE_REACHABLE_TIME)) {
				NEIGH_VAR_SET(in6_dev->nd_parms, BASE_REACHABLE_TIME, r);
				NEIGH_VAR_SET(in6_dev->nd_parms, GC_STALE_TIME, 3 * r);
				in6_dev->nd_parms->reachable_time = (int)neigh_rand_reach_time((unsigned long)r);
				in6_dev->tstamp = jiffies;
				send_ifinfo_notify = true;
			}
		}
	}

skip_linkparms:
	if (!neigh)
		neigh = __neigh_lookup(&nd_tbl, &ipv6_hdr(skb)->saddr, skb->dev, 1);
	if (neigh) {
		u8 *lladdr = nullptr;

		if (ndopts.nd_opts_src_lladdr) {
			lladdr = (u8 *)ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, skb->dev);
			if (!lladdr)
				goto out;
		}
		ndisc_update(skb->dev, neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
				     NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER,
			     NDISC_ROUTER_ADVERTISEMENT, &ndopts);
		reason = DROP_REASON_CONSUMED;
	}

	if (!accept || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
		goto out;

	if (ndopts.nd_opts_pi && READ_ONCE(in6_dev->cnf.accept_ra_pinfo)) {
		struct nd_opt_hdr *p;

		for (p = ndopts.nd_opts_pi; p; p = ndisc_next_option(p, ndopts.nd_opts_pi_end))
			addrconf_prefix_rcv(skb->dev, (u8 *)p, (p->nd_opt_len) << 3, ndopts.nd_opts_src_lladdr != nullptr);
	}

	if (ndopts.nd_opts_mtu && READ_ONCE(in6_dev->cnf.accept_ra_mtu)) {
		u32 mtu = get_unaligned_be32((u8 *)ndopts.nd_opts_mtu + 4);

		if (in6_dev->ra_mtu != mtu) {
			in6_dev->ra_mtu = mtu;
			send_ifinfo_notify = true;
		}
		if (mtu >= IPV6_MIN_MTU && mtu <= skb->dev->mtu && (int)mtu != READ_ONCE(in6_dev->cnf.mtu)) {
			WRITE_ONCE(in6_dev->cnf.mtu, (int)mtu);
			if (rt)
				fib6_metric_set(rt, RTAX_MTU, mtu);
			rt6_mtu_change(skb->dev, mtu);
		}
	}

	if (ndopts.nd_useropts) {
		struct nd_opt_hdr *p;

		for (p = ndopts.nd_useropts; p; p = ndisc_next_useropt(skb->dev, p, ndopts.nd_useropts_end))
			ndisc_ra_useropt(skb, p);
	}

out:
	if (send_ifinfo_notify)
		inet6_ifinfo_notify(RTM_LINK_NEW, in6_dev);
	if (rt)
		fib6_info_release(rt);
	if (neigh)
		neigh_release(neigh);
	return reason;
}

static enum skb_drop_reason ndisc_redirect_rcv(struct sk_buff *skb)
{
	auto *msg = (struct rd_msg *)skb_transport_header(skb);
	u32 ndoptlen = (u32)(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(struct rd_msg, opt)));
	struct ndisc_options ndopts;
	u8 *hdr;

	switch (skb->ndisc_nodetype) {
	case NDISC_NODETYPE_HOST:
	case NDISC_NODETYPE_NODEFAULT:
		return DROP_REASON_NOT_SPECIFIED;
	}
	if (!ndisc_addr_linklocal(&ipv6_hdr(skb)->saddr))
		return DROP_REASON_NOT_SPECIFIED;
	if (skb->len < sizeof(struct rd_msg))
		return DROP_REASON_PKT_TOO_SMALL;
	if (!ndisc_parse_options(skb->dev, msg->opt, (int)ndoptlen, &ndopts))
		return DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	if (!ndopts.nd_opts_rh) {
		ip6_redirect_no_header(skb, dev_net(skb->dev), 0);
		return DROP_REASON_NOT_SPECIFIED;
	}
	hdr = (u8 *)ndopts.nd_opts_rh;
	hdr += 8;
	if (!skb_may_pull(skb, (unsigned int)(hdr - skb->data)))
		return DROP_REASON_PKT_TOO_SMALL;
	skb_pull(skb, (unsigned int)(hdr - skb->data));
	return icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

enum skb_drop_reason ndisc_rcv(struct sk_buff *skb)
{
	struct icmp6hdr *msg;

	if (ndisc_suppress_frag_ndisc(skb)) {
		if (__in6_dev_get(skb->dev))
			pr_warn_ratelimited("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
		return DROP_REASON_IPV6_NDISC_FRAG;
	}
	if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, (int)skb->data_len))
		return DROP_REASON_NOMEM;
	if (skb_has_frag_list(skb))
		return DROP_REASON_NOMEM;
	// Handlers read the message from the ICMPv6 header on.
	if (skb->data > skb_transport_header(skb))
		skb_push(skb, (unsigned int)(skb->data - skb_transport_header(skb)));
	msg = (struct icmp6hdr *)skb_transport_header(skb);

	// Only a message that never crossed a router counts.
	if (ipv6_hdr(skb)->hop_limit != 255)
		return DROP_REASON_IPV6_NDISC_HOP_LIMIT;
	if (msg->icmp6_code != 0)
		return DROP_REASON_IPV6_NDISC_BAD_CODE;

	switch (msg->icmp6_type) {
	case NDISC_NEIGHBOUR_SOLICITATION:
		memset(NEIGH_CB(skb), 0, sizeof(struct neigh_packet_cb));
		return ndisc_recv_ns(skb);
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		return ndisc_recv_na(skb);
	case NDISC_ROUTER_SOLICITATION:
		return ndisc_recv_rs(skb);
	case NDISC_ROUTER_ADVERTISEMENT:
		return ndisc_router_discovery(skb);
	case NDISC_REDIRECT:
		return ndisc_redirect_rcv(skb);
	}
	return DROP_REASON_NOT_SPECIFIED;
}

/* ---- The neighbour-discovery table ---- */

u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	const u32 *k = (const u32 *)pkey;

	return (k[0] ^ (u32)(unsigned long)dev) * hash_rnd[0] + k[1] * hash_rnd[1] + k[2] * hash_rnd[2] +
	       k[3] * hash_rnd[3];
}

static bool ndisc_key_eq(const struct neighbour *n, const void *pkey) { return !memcmp(n->key, pkey, 16); }

static int ndisc_is_multicast(const void *pkey) { return ((const u8 *)pkey)[0] == 0xff; }

static void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct in6_addr *saddr = nullptr;
	struct in6_addr mcaddr;
	struct net_device *dev = neigh->dev;
	auto *target = (struct in6_addr *)&neigh->key;
	int probes = atomic_read(&neigh->probes);

	// The source of the waiting packet is used when it is a settled address of this device.
	if (skb && ipv6_chk_addr_and_flags(dev_net(dev), &ipv6_hdr(skb)->saddr, dev, false, 1,
					   IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
		saddr = &ipv6_hdr(skb)->saddr;
	probes -= NEIGH_VAR(neigh->parms, UCAST_SOLICIT);
	if (probes < 0) {
		ndisc_send_ns(dev, target, target, saddr, 0);
	} else if ((probes -= NEIGH_VAR(neigh->parms, APP_SOLICIT)) < 0) {
		neigh_app_ns(neigh);
	} else {
		addrconf_addr_solict_mult(target, &mcaddr);
		ndisc_send_ns(dev, target, &mcaddr, saddr, 0);
	}
}

static void ndisc_error_report(struct neighbour *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

static const struct neigh_ops ndisc_generic_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

static const struct neigh_ops ndisc_hh_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

static const struct neigh_ops ndisc_direct_ops = {
	.family = AF_INET6,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

int ndisc_constructor(struct neighbour *neigh)
{
	auto *addr = (const struct in6_addr *)neigh->key;
	struct net_device *dev = neigh->dev;
	bool is_multicast = addr->s6_addr[0] == 0xff;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (idev->nd_parms && idev->nd_parms != neigh->parms) {
		struct neigh_parms *old = neigh->parms;

		refcount_inc(&idev->nd_parms->refcnt);
		neigh->parms = idev->nd_parms;
		neigh_parms_release(&nd_tbl, old);
	}
	rcu_read_unlock();

	neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		neigh->state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (is_multicast) {
		neigh->state = NUD_NOARP;
		ndisc_mc_map(addr, neigh->ha, dev, 1);
	} else if (dev->flags & (IFFLAG_NOARP | IFFLAG_LOOPBACK)) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
		if (dev->flags & IFFLAG_LOOPBACK)
			neigh->type = RTN_LOCAL;
	} else if (dev->flags & IFFLAG_POINTOPOINT) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
	neigh->output = (neigh->state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

int pndisc_constructor(struct pneigh_node *n)
{
	auto *addr = (struct in6_addr *)&n->key;
	struct in6_addr maddr;
	struct net_device *dev = n->dev;

	if (!dev || !__in6_dev_get(dev))
		return -EINVAL;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
	return 0;
}

void pndisc_destructor(struct pneigh_node *n)
{
	auto *addr = (struct in6_addr *)&n->key;
	struct in6_addr maddr;
	struct net_device *dev = n->dev;

	if (!dev || !__in6_dev_get(dev))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_dec(dev, &maddr);
}

static void pndisc_redo(struct sk_buff *skb)
{
	enum skb_drop_reason reason = ndisc_recv_ns(skb);

	kfree_skb_reason(skb, reason);
}

bool ndisc_allow_add(const struct net_device *dev, struct netlink_ext_ack *extack)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev || READ_ONCE(idev->cnf.disable_ipv6)) {
		nl_set_err_msg(extack, "IPv6 is disabled on this device");
		return false;
	}
	return true;
}

struct neigh_table nd_tbl = {
	.family = AF_INET6,
	.key_len = 16,
	.protocol = htons(0x86DD),
	.hash = ndisc_hash,
	.key_eq = ndisc_key_eq,
	.constructor = ndisc_constructor,
	.proxy_constructor = pndisc_constructor,
	.proxy_destructor = pndisc_destructor,
	.proxy_redo = pndisc_redo,
	.key_is_multicast = ndisc_is_multicast,
	.may_add = ndisc_allow_add,
	.name = "ndisc_cache",
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};
EXPORT_SYMBOL(nd_tbl);

// Default parameters, by index: probes, times in ticks, queue lengths.
static const int nd_parms_defaults[NEIGH_VAR_DATA_MAX] = {
	3,	       /* multicast probes */
	3,	       /* unicast probes */
	0,	       /* application probes */
	0,	       /* multicast re-probes */
	1 * HZ,	       /* retransmission time */
	30 * HZ,       /* base reachable time */
	5 * HZ,	       /* delay before the first probe */
	5 * HZ,	       /* probe interval of managed entries */
	60 * HZ,       /* stale entry collection time */
	180224,	       /* queue bytes */
	64,	       /* proxy queue length */
	1 * HZ,	       /* anycast delay */
	(8 * HZ) / 10, /* proxy delay */
	0,	       /* lock time */
};

void ndisc_table_start(void)
{
	if (neigh_tables[NEIGH_ND_TABLE])
		return;
	memcpy(nd_tbl.parms.values, nd_parms_defaults, sizeof(nd_parms_defaults));
	nd_tbl.parms.table = &nd_tbl;
	nd_tbl.parms.reachable_time = (int)neigh_rand_reach_time(30 * HZ);
	neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
}

/* ---- Device events ---- */

int ndisc_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct net_namespace *net = dev_net(dev);
	struct ipv6_devconf *all = net->ipv6.devconf_all;
	struct inet6_dev *idev;

	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		fallthrough;
	case NETDEV_UP:
		idev = __in6_dev_get(dev);
		if (idev && (READ_ONCE(idev->cnf.ndisc_notify) || (all && READ_ONCE(all->ndisc_notify))))
			ndisc_send_unsol_na(dev);
		break;
	case NETDEV_CHANGE: {
		auto *info = (struct dev_notifier_change_info *)ptr;
		bool evict;

		if (info->flags_changed & IFFLAG_NOARP)
			neigh_changeaddr(&nd_tbl, dev);
		idev = __in6_dev_get(dev);
		evict = !idev || (READ_ONCE(idev->cnf.ndisc_evict_nocarrier) && all &&
				  READ_ONCE(all->ndisc_evict_nocarrier));
		if (evict && !netif_carrier_ok(dev))
			neigh_carrier_down(&nd_tbl, dev);
		break;
	}
	case NETDEV_DOWN:
		neigh_ifdown(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		break;
	case NETDEV_NOTIFY_PEERS:
		ndisc_send_unsol_na(dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ndisc_netdev_notifier = {
	.notifier_call = ndisc_netdev_event,
	.next = nullptr,
	.priority = -5,
};

/* ---- Settings ---- */

static void ndisc_warn_deprecated_sysctl(const struct ctl_table *ctl, const char *dev_name)
{
	static char warncomm[16];
	static int warned;

	if (strcmp(warncomm, current->command_name) && warned < 5) {
		strscpy(warncomm, current->command_name, sizeof(warncomm));
		pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use net.ipv6.neigh.%s.%s_ms instead\n",
			warncomm, "syscall", dev_name, ctl->procname, dev_name, ctl->procname);
		warned++;
	}
}

int ndisc_ifinfo_sysctl_change(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *dev = (struct net_device *)ctl->extra1;
	struct inet6_dev *idev;
	int ret;

	if (!strcmp(ctl->procname, "retrans_time") || !strcmp(ctl->procname, "base_reachable_time"))
		ndisc_warn_deprecated_sysctl(ctl, dev ? dev->name : "default");

	if (!strcmp(ctl->procname, "retrans_time"))
		ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "retrans_time_ms") || !strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;

	if (write && ret == 0 && dev && (idev = __in6_dev_get(dev)) != nullptr) {
		if (idev->nd_parms && ctl->data == &NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME))
			idev->nd_parms->reachable_time =
				(int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME));
		WRITE_ONCE(idev->tstamp, jiffies);
		inet6_ifinfo_notify(RTM_LINK_NEW, idev);
	}
	return ret;
}

/* ---- Start-up ---- */

int ndisc_init(void)
{
	int err = register_pernet_subsys(&ndisc_net_ops);

	if (err)
		return err;
	ndisc_table_start();
	err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
	if (err) {
		unregister_pernet_subsys(&ndisc_net_ops);
		return err;
	}
	return 0;
}

int ndisc_late_init(void) { return register_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_late_cleanup(void) { unregister_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_cleanup(void)
{
	neigh_sysctl_unregister(&nd_tbl.parms);
	neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
	unregister_pernet_subsys(&ndisc_net_ops);
}
