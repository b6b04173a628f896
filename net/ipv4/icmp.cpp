// ICMP for IPv4: errors about received or unforwardable packets within
// their rate limits, echo and timestamp answers, the receive side with
// extended echo, and the extension structure of queued errors. Every
// message leaves through one kernel socket whose namespace is switched to
// the sender's for the time of one send.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/in_device.h>
#include <net/inetpeer.h>
#include <net/l3mdev.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/ping.h>
#include <net/raw.h>
#include <net/protocol.h>
#include <net/xfrm.h>
#include <net/drop_reasons.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/checksum.h>
#include <zelvo/bottom_half.h>
#include <zelvo/inet.h>
#include <zelvo/jiffies.h>
#include <zelvo/net.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <uapi/if.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/module.h>

#define ICMP_HDR_LEN 8
// An error fits the smallest datagram every host takes.
#define ICMP_ERROR_MAX 576u
// The source of an error when no address of ours fits (192.0.0.8).
#define ICMP_DUMMY_SADDR htonl(0xC0000008)
// Room for two 64 KiB packets with their buffer overhead.
#define ICMP_CTL_SNDBUF (2 * SK_TRUESIZE(64 * 1024))
static_assert(ICMP_CTL_SNDBUF == 131968);

int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;

/* ---- The system-wide bucket ---- */

static struct {
	atomic_t credit;
	u32 stamp;
} icmp_global;

bool icmp_global_allow(void)
{
	if (atomic_read(&icmp_global.credit) > 0)
		return true;
	u32 now = (u32)jiffies;
	u32 oldstamp = READ_ONCE(icmp_global.stamp);
	u32 delta = now - oldstamp;
	if (delta > HZ)
		delta = HZ;
	// Refills closer than 20 ms apart would add nothing but contention.
	if (delta < HZ / 50)
		return false;
	int incr = (int)((u32)READ_ONCE(sysctl_icmp_msgs_per_sec) * delta / HZ);
	if (!incr)
		return false;
	if (__atomic_compare_exchange_n(&icmp_global.stamp, &oldstamp, now, false, __ATOMIC_SEQ_CST,
					__ATOMIC_SEQ_CST)) {
		int old = atomic_read(&icmp_global.credit);
		int nw;
		do {
			nw = old + incr;
			int burst = READ_ONCE(sysctl_icmp_msgs_burst);
			if (nw > burst)
				nw = burst;
		} while (!atomic_try_cmpxchg(&icmp_global.credit, &old, nw));
	}
	return true;
}

void icmp_global_consume(void)
{
	u8 r;

	// 0, 1 or 2 with equal chances: a byte is redrawn while 3r lands on a multiple of 256.
	do
		r = (u8)get_random_u32();
	while (((3u * r) & 255u) == 0);
	u32 credits = (3u * r) / 256u;
	if (credits)
		atomic_sub((int)credits, &icmp_global.credit);
}

/* ---- Per destination ---- */

// Whether the global bucket must be asked about a message of type and code.
static bool icmpv4_mask_allow(struct net_namespace *net, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	// Fragmentation needed keeps path-MTU discovery working: never limited.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (!((1u << type) & (u32)READ_ONCE(net->ipv4.inet.sysctl_icmp_ratemask)))
		return true;
	return false;
}

static bool icmpv4_global_allow(struct net_namespace *net, int type, int code, bool *apply_ratelimit)
{
	if (icmpv4_mask_allow(net, type, code))
		return true;
	if (icmp_global_allow()) {
		*apply_ratelimit = true;
		return true;
	}
	icmp_stats_inc(net, icmp_mib::OutRateLimitGlobal);
	return false;
}

static bool icmpv4_xrlim_allow(struct net_namespace *net, struct ipv4_route *rt, struct flowi4 *fl4, int type,
			       int code, bool apply_ratelimit)
{
	(void)type;
	(void)code;
	if (!apply_ratelimit)
		return true;
	bool rc = true;
	struct net_device *dev = rt->dst.dev;
	if (!(dev->flags & IFFLAG_LOOPBACK)) {
		rcu_read_lock();
		int vif = l3mdev_master_ifindex_rcu(dev);
		struct inet_peer *peer = net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, fl4->daddr, vif) : nullptr;
		rc = inet_peer_xrlim_allow(peer, READ_ONCE(net->ipv4.inet.sysctl_icmp_ratelimit));
		rcu_read_unlock();
	}
	if (!rc)
		icmp_stats_inc(net, icmp_mib::OutRateLimitHost);
	else
		icmp_global_consume();
	return rc;
}

void icmp_out_count(struct net_namespace *net, u8 type)
{
	icmpmsg_stats_inc(net, type, true);
	icmp_stats_inc(net, icmp_mib::OutMsgs);
}

/* ---- The control socket ---- */

static struct sock *icmp_ctl_sk;

// Bottom halves stay off for the whole send: the one socket and its pending queue serve one message at a time.
static struct sock *icmp_xmit_lock(struct net_namespace *net)
{
	struct sock *sk = icmp_ctl_sk;
	if (!sk)
		return nullptr;
	sk->skc_net = net;
	return sk;
}

static void icmp_xmit_unlock(struct sock *sk)
{
	sk->skc_net = &init_net;
}

// Copies bytes of the offending packet into the message, summing them as they go.
static int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct icmp_bxm *icmp_param = (struct icmp_bxm *)from;
	__wsum csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, (u8 *)to, len);
	skb->csum = csum_block_add(skb->csum, csum, (unsigned int)odd);
	if (icmp_param->data.icmph.type <= NR_ICMP_TYPES && icmp_pointers[icmp_param->data.icmph.type].error)
		nf_ct_attach(skb, icmp_param->skb);
	return 0;
}

// Queues the message on the control socket, then sums in its header part and sends it.
static void icmp_push_reply(struct sock *sk, struct icmp_bxm *icmp_param, struct flowi4 *fl4,
			    struct ipcm_params *ipc, struct ipv4_route **rt)
{
	struct sk_buff *skb;

	if (ip_append_data(sk, fl4, icmp_glue_bits, icmp_param, icmp_param->data_len + icmp_param->head_len,
			   icmp_param->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
		icmp_stats_inc(sock_net(sk), icmp_mib::OutErrors);
		ip_flush_pending_frames(sk);
	} else if ((skb = skb_peek(&sk->sk_write_queue)) != nullptr) {
		u8 *icmph = skb_transport_header(skb);
		__wsum csum = __csum_partial(&icmp_param->data, icmp_param->head_len, 0);

		memcpy(icmph, &icmp_param->data, (size_t)icmp_param->head_len);
		for (struct sk_buff *skb1 = skb; skb1 != (struct sk_buff *)&sk->sk_write_queue; skb1 = skb1->next)
			csum = csum_add(csum, skb1->csum);
		((struct icmp_header *)icmph)->checksum = csum_fold(csum);
		skb->ip_summed = CSUM_NONE;
		ip_push_pending_frames(sk, fl4);
	}
}

/* ---- Answers to echo and timestamp requests ---- */

static void icmp_reply(struct icmp_bxm *icmp_param, struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_namespace *net = dev_net(rt->dst.dev);
	bool apply_ratelimit = false;
	u32 mark = READ_ONCE(net->ipv4.inet.sysctl_fwmark_reflect) ? skb->mark : 0;

	if (ip_options_echo(net, &icmp_param->replyopts.rec.opt, skb, &ip_cb(skb)->opt))
		return;

	local_bh_disable();
	// The global bucket is asked even for loopback: replies are not exempt.
	if (!icmpv4_global_allow(net, icmp_param->data.icmph.type, icmp_param->data.icmph.code, &apply_ratelimit))
		goto out_bh_enable;
	{
		struct sock *sk = icmp_xmit_lock(net);
		if (!sk)
			goto out_bh_enable;
		icmp_param->data.icmph.checksum = 0;
		inet_sk(sk)->tos = ipv4_hdr(skb)->tos;

		struct ipcm_params ipc = {};
		ipc.tos = -1;
		ipc.sockc.mark = mark;
		__be32 daddr = ipv4_hdr(skb)->saddr;
		__be32 saddr = fib_compute_spec_dst(skb);
		ipc.addr = daddr;
		if (icmp_param->replyopts.rec.opt.optlen) {
			ipc.opt = &icmp_param->replyopts.rec;
			if (ipc.opt->opt.srr)
				daddr = icmp_param->replyopts.rec.opt.first_hop;
		}

		struct flowi4 fl4 = {};
		fl4.daddr = daddr;
		fl4.saddr = saddr;
		fl4.flowi4_mark = mark;
		fl4.flowi4_uid = GLOBAL_ROOT_UID;
		fl4.flowi4_tos = ipv4_hdr(skb)->tos & 0x1e;
		fl4.flowi4_proto = IPPROTO_ICMP;
		// The output counters read the type from the flow of a raw sender.
		fl4.uli.icmpt.type = icmp_param->data.icmph.type;
		fl4.uli.icmpt.code = icmp_param->data.icmph.code;
		rcu_read_lock();
		fl4.flowi4_oif = l3mdev_master_ifindex_rcu(skb->dev);
		rcu_read_unlock();
		struct ipv4_route *out = ip_route_output_key(net, &fl4);
		if (IS_ERR(out))
			goto out_unlock_sk;
		if (icmpv4_xrlim_allow(net, out, &fl4, icmp_param->data.icmph.type, icmp_param->data.icmph.code,
				       apply_ratelimit))
			icmp_push_reply(sk, icmp_param, &fl4, &ipc, &out);
		if (out)
			dst_release(&out->dst);
out_unlock_sk:
		icmp_xmit_unlock(sk);
	}
out_bh_enable:
	local_bh_enable();
}

/* ---- Errors ---- */

/*
 * The offending packet may have come through a transform: the policy of its
 * flow reversed, asked as for an ICMP error, decides the error's route. The
 * reverse flow is routed as the reply would travel: out from here when its
 * source is ours, else in through the device towards that source. rt is the
 * first route (held) or null; it is given back when the reverse lookup finds
 * nothing better.
 */
static struct ipv4_route *icmp_route_reverse(struct net_namespace *net, struct flowi4 *fl4, struct sk_buff *skb_in,
					     u8 tos, struct net_device *route_lookup_dev, struct ipv4_route *rt)
{
	struct flowi fl_dec;
	struct flowi4 *fl4_dec = &fl_dec.u.ip4;
	struct ipv4_route *rt2;
	struct dst_entry *dst;
	int err = __xfrm_decode_session(skb_in, &fl_dec, AF_INET, 1);

	if (err)
		goto relookup_failed;
	if (inet_addr_type_dev_table(net, route_lookup_dev, fl4_dec->saddr) == RTN_LOCAL) {
		rt2 = ip_route_output_key(net, fl4_dec);
		if (IS_ERR(rt2)) {
			err = (int)PTR_ERR(rt2);
			goto relookup_failed;
		}
	} else {
		struct flowi4 fl4_2 = {};
		unsigned long orefdst = skb_in->refdst;

		fl4_2.daddr = fl4_dec->saddr;
		rt2 = ip_route_output_key(net, &fl4_2);
		if (IS_ERR(rt2)) {
			err = (int)PTR_ERR(rt2);
			goto relookup_failed;
		}
		// The packet's own route is put back afterwards; the input route is kept with a reference.
		skb_in->refdst = 0;
		err = ip_route_input_noref(skb_in, fl4_dec->daddr, fl4_dec->saddr, tos, rt2->dst.dev);
		dst_release(&rt2->dst);
		dst = skb_dst(skb_in);
		if (dst && (skb_in->refdst & SKB_DST_NOREF) && !dst_hold_live(dst))
			dst = nullptr;
		skb_in->refdst = orefdst;
		if (!err && !dst)
			err = -ENETUNREACH;
		if (err) {
			if (dst)
				dst_release(dst);
			goto relookup_failed;
		}
		rt2 = (struct ipv4_route *)dst;
	}
	dst = xfrm_lookup(net, &rt2->dst, &fl_dec, nullptr, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(dst)) {
		if (rt)
			dst_release(&rt->dst);
		*fl4 = *fl4_dec;
		return (struct ipv4_route *)dst;
	}
	err = (int)PTR_ERR(dst);
	if (err == -EPERM) {
		if (rt)
			dst_release(&rt->dst);
		return (struct ipv4_route *)dst;
	}
relookup_failed:
	if (rt)
		return rt;
	return (struct ipv4_route *)ERR_PTR(err);
}

static struct ipv4_route *icmp_route_lookup(struct net_namespace *net, struct flowi4 *fl4, struct sk_buff *skb_in,
					    const struct ipv4_header *iph, __be32 saddr, u8 tos, u32 mark, int type,
					    int code, struct icmp_bxm *param)
{
	struct net_device *route_lookup_dev = skb_in->dev ? skb_in->dev : skb_dst(skb_in)->dev;

	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = param->replyopts.rec.opt.srr ? param->replyopts.rec.opt.first_hop : iph->saddr;
	fl4->saddr = saddr;
	fl4->flowi4_mark = mark;
	fl4->flowi4_uid = GLOBAL_ROOT_UID;
	fl4->flowi4_tos = tos & 0x1c;
	fl4->flowi4_proto = IPPROTO_ICMP;
	fl4->uli.icmpt.type = (u8)type;
	fl4->uli.icmpt.code = (u8)code;
	rcu_read_lock();
	fl4->flowi4_oif = route_lookup_dev ? l3mdev_master_ifindex_rcu(route_lookup_dev) : 0;
	rcu_read_unlock();

	struct ipv4_route *rt = ip_route_output_key_hash(net, fl4, skb_in);
	if (IS_ERR(rt))
		return rt;
	// A policy of the error's own flow gives its transformed route.
	struct dst_entry *dst = xfrm_lookup(net, &rt->dst, (const struct flowi *)(void *)fl4, nullptr, 0);
	if (!IS_ERR(dst)) {
		if (dst != &rt->dst)
			return (struct ipv4_route *)dst;
	} else if (PTR_ERR(dst) == -EPERM) {
		// Blocked, and the route went with the answer: the reverse flow may still allow it.
		rt = nullptr;
	} else {
		return (struct ipv4_route *)dst;
	}
	return icmp_route_reverse(net, fl4, skb_in, tos, route_lookup_dev, rt);
}

// Steps 11 to 16 of an error, on the taken control socket with the options echoed.
static void icmp_send_error(struct sock *sk, struct net_namespace *net, struct sk_buff *skb_in,
			    const struct ipv4_header *iph, struct icmp_bxm *icmp_param, int type, int code, __be32 info,
			    __be32 saddr, u8 tos, u32 mark, bool apply_ratelimit)
{
	icmp_param->data.icmph.type = (u8)type;
	icmp_param->data.icmph.code = (u8)code;
	icmp_param->data.icmph.un.gateway = info;
	icmp_param->data.icmph.checksum = 0;
	icmp_param->skb = skb_in;
	icmp_param->offset = skb_network_offset(skb_in);
	inet_sk(sk)->tos = tos;

	struct ipcm_params ipc = {};
	ipc.tos = -1;
	ipc.addr = iph->saddr;
	ipc.sockc.mark = mark;
	if (icmp_param->replyopts.rec.opt.optlen)
		ipc.opt = &icmp_param->replyopts.rec;

	struct flowi4 fl4;
	struct ipv4_route *out = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, mark, type, code, icmp_param);
	if (IS_ERR(out))
		return;
	if (icmpv4_xrlim_allow(net, out, &fl4, type, code, apply_ratelimit)) {
		// Room: what a 576-byte datagram (or a smaller path) leaves behind the headers.
		int room = (int)ipv4_mtu(&out->dst);
		if (room > (int)ICMP_ERROR_MAX)
			room = (int)ICMP_ERROR_MAX;
		room -= (int)sizeof(struct ipv4_header);
		room -= icmp_param->replyopts.rec.opt.optlen;
		room -= ICMP_HDR_LEN;
		// At least a whole IPv4 header must be quoted.
		if (room > (int)sizeof(struct ipv4_header)) {
			icmp_param->data_len = (int)skb_in->len - icmp_param->offset;
			if (icmp_param->data_len > room)
				icmp_param->data_len = room;
			icmp_param->head_len = ICMP_HDR_LEN;
			if (!fl4.saddr)
				fl4.saddr = ICMP_DUMMY_SADDR;
			icmp_push_reply(sk, icmp_param, &fl4, &ipc, &out);
		}
	}
	if (out)
		dst_release(&out->dst);
}

void __icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info, const struct ip_options *opt)
{
	// Only the table's types can be sent; its rows are read below.
	if ((unsigned int)type > NR_ICMP_TYPES)
		return;
	struct ipv4_route *rt = skb_ipv4_route(skb_in);
	if (!rt)
		return;
	struct net_namespace *net;
	if (rt->dst.dev)
		net = dev_net(rt->dst.dev);
	else if (skb_in->dev)
		net = dev_net(skb_in->dev);
	else
		return;

	const struct ipv4_header *iph = ipv4_hdr(skb_in);
	if ((u8 *)iph < skb_in->head || (u8 *)iph + sizeof(*iph) > skb_tail_pointer(skb_in))
		return;
	// Never about a frame not for us, a group or broadcast route, or a later fragment.
	if (skb_in->pkt_type != PKT_TYPE_HOST)
		return;
	if (rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST))
		return;
	if (iph->frag_off & htons(IP_FRAG_OFFSET))
		return;

	if (icmp_pointers[type].error && iph->protocol == IPPROTO_ICMP) {
		u8 inner_type;

		// No error about an error; unknown types count as errors.
		if (skb_copy_bits(skb_in, skb_network_offset(skb_in) + iph->ihl * 4, &inner_type, 1))
			return;
		if (inner_type > NR_ICMP_TYPES || icmp_pointers[inner_type].error)
			return;
	}

	local_bh_disable();
	bool apply_ratelimit = false;
	// A packet that came in on loopback is answered without the global limit.
	if (!(skb_in->dev && (skb_in->dev->flags & IFFLAG_LOOPBACK)) &&
	    !icmpv4_global_allow(net, type, code, &apply_ratelimit))
		goto out_bh_enable;
	{
		struct sock *sk = icmp_xmit_lock(net);
		if (!sk)
			goto out_bh_enable;

		__be32 saddr = 0;
		if (rt->rt_flags & IPV4_RT_LOCAL) {
			saddr = iph->daddr;
		} else if (rt->rt_is_input && READ_ONCE(net->ipv4.inet.sysctl_icmp_errors_use_inbound_ifaddr)) {
			rcu_read_lock();
			int iif = rt->rt_iif ? rt->rt_iif : skb_in->skb_iif;
			struct net_device *dev = dev_get_by_index_rcu(net, iif);
			if (dev)
				saddr = inet_select_addr(dev, iph->saddr, RT_SCOPE_LINK);
			rcu_read_unlock();
		}

		u8 tos = icmp_pointers[type].error ? (u8)((iph->tos & 0x1e) | 0xc0) : iph->tos;
		u32 mark = READ_ONCE(net->ipv4.inet.sysctl_fwmark_reflect) ? skb_in->mark : 0;

		struct icmp_bxm icmp_param;
		memset(&icmp_param, 0, sizeof(icmp_param));
		if (!ip_options_echo(net, &icmp_param.replyopts.rec.opt, skb_in, opt))
			icmp_send_error(sk, net, skb_in, iph, &icmp_param, type, code, info, saddr, tos, mark,
					apply_ratelimit);
		icmp_xmit_unlock(sk);
	}
out_bh_enable:
	local_bh_enable();
}

void icmp_ndo_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
	// Without connection tracking no source was ever translated: a plain send.
	struct ip_options opts = {};
	__icmp_send(skb_in, type, code, info, &opts);
}

/* ---- Receive ---- */

// Hands an error (data at the quoted IPv4 header) to raw sockets and the quoted protocol.
static void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	int protocol = iph->protocol;

	// Transports read their ports (or the quoted ICMP header) behind the quoted header.
	if (!skb_may_pull(skb, iph->ihl * 4u + 8)) {
		icmp_stats_inc(dev_net(skb->dev), icmp_mib::InErrors);
		return;
	}
	raw_icmp_error(skb, protocol, info);
	const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, info);
}

static bool icmp_tag_validation(int proto)
{
	bool ok;

	rcu_read_lock();
	const struct net_protocol *ipprot = rcu_dereference(inet_protos[proto]);
	ok = ipprot ? (ipprot->flags & NET_PROTO_STRICT_ICMP) != 0 : false;
	rcu_read_unlock();
	return ok;
}

// Destination unreachable, source quench, time exceeded and parameter problem.
static int icmp_unreach(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb_dst(skb)->dev);
	const struct icmp_header *icmph = icmp_hdr(skb);
	u32 info = 0;

	if (!skb_may_pull(skb, sizeof(struct ipv4_header)))
		goto out_err;
	{
		const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
		if (iph->ihl < 5) {
			icmp_stats_inc(net, icmp_mib::InErrors);
			return DROP_REASON_IP_INHDR;
		}

		switch (icmph->type) {
		case ICMP_DEST_UNREACH:
			// Only the low four bits pick the code here.
			switch (icmph->code & 15) {
			case ICMP_FRAG_NEEDED:
				switch (READ_ONCE(net->ipv4.inet.sysctl_ip_no_pmtu_disc)) {
				default:
					break;
				case 2:
					goto out;
				case 3:
					if (!icmp_tag_validation(iph->protocol))
						goto out;
					fallthrough;
				case 0:
					info = icmp_hdr_mtu(icmph);
				}
				break;
			default:
				break;
			}
			if (icmph->code > NR_ICMP_UNREACH)
				goto out;
			break;
		case ICMP_PARAMETERPROB:
			info = icmph->un.pointer;
			break;
		case ICMP_TIME_EXCEEDED:
			// InTimeExcds is the type's input counter, already counted on arrival.
			if (icmph->code == ICMP_EXC_FRAGTIME)
				goto out;
			break;
		}

		if (!READ_ONCE(net->ipv4.inet.sysctl_icmp_ignore_bogus_error_responses) &&
		    inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
			if (net_ratelimit())
				pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
					&ipv4_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr,
					skb->dev->name);
			goto out;
		}
		icmp_socket_deliver(skb, info);
	}
out:
	return 0;
out_err:
	icmp_stats_inc(net, icmp_mib::InErrors);
	return DROP_REASON_NOT_SPECIFIED;
}

static int icmp_redirect(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct ipv4_header)) {
		icmp_stats_inc(dev_net(skb->dev), icmp_mib::InErrors);
		return DROP_REASON_PKT_TOO_SMALL;
	}
	if (!skb_may_pull(skb, sizeof(struct ipv4_header)))
		return DROP_REASON_NOMEM;
	icmp_socket_deliver(skb, ntohl(icmp_hdr(skb)->un.gateway));
	return 0;
}

static int icmp_echo(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb_dst(skb)->dev);

	if (READ_ONCE(net->ipv4.inet.sysctl_icmp_echo_ignore_all))
		return 0;
	struct icmp_bxm icmp_param;
	memset(&icmp_param, 0, sizeof(icmp_param));
	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = (int)skb->len;
	icmp_param.head_len = ICMP_HDR_LEN;
	if (icmp_param.data.icmph.type == ICMP_ECHO)
		icmp_param.data.icmph.type = ICMP_ECHOREPLY;
	else if (!icmp_build_probe(skb, &icmp_param.data.icmph))
		return 0;
	icmp_reply(&icmp_param, skb);
	return 0;
}

bool icmp_build_probe(struct sk_buff *skb, struct icmp_header *icmphdr)
{
	struct net_namespace *net = dev_net(skb->dev);
	struct net_device *dev = nullptr;
	u8 status = 0;

	if (!READ_ONCE(net->ipv4.inet.sysctl_icmp_echo_enable_probe))
		return false;
	// Only probes of an interface of this node are answered.
	if (!(icmp_hdr_seq(icmphdr) & ICMP_EXT_ECHO_LOCAL))
		return false;
	icmp_hdr_set_seq(icmphdr, (u16)(icmp_hdr_seq(icmphdr) & 0xff00));
	icmphdr->type = icmphdr->type == ICMP_EXT_ECHO ? ICMP_EXT_ECHOREPLY : ICMPV6_EXT_ECHO_REPLY;

	struct icmp_ext_hdr ext;
	struct icmp_ext_echo_iio iio;
	if (skb_copy_bits(skb, 0, &ext, sizeof(ext)) ||
	    skb_copy_bits(skb, sizeof(ext), &iio.extobj_hdr, sizeof(iio.extobj_hdr)))
		goto send_mal_query;
	{
		u16 olen = icmp_extobj_len(&iio.extobj_hdr);
		if (olen < sizeof(iio.extobj_hdr) + ICMP_EXT_IIO_MIN || olen > sizeof(iio))
			goto send_mal_query;
		int ident_len = (int)olen - (int)sizeof(iio.extobj_hdr);
		if (skb_copy_bits(skb, (int)(sizeof(ext) + sizeof(iio.extobj_hdr)), &iio.ident, ident_len))
			goto send_mal_query;

		switch (iio.extobj_hdr.class_type) {
		case ICMP_EXT_ECHO_CTYPE_NAME: {
			char name[IFNAMSIZ];

			if (ident_len >= IFNAMSIZ)
				goto send_mal_query;
			memset(name, 0, sizeof(name));
			memcpy(name, iio.ident.name, (size_t)ident_len);
			dev = dev_get_by_name(net, name);
			break;
		}
		case ICMP_EXT_ECHO_CTYPE_INDEX:
			if (ident_len != (int)sizeof(iio.ident.ifindex))
				goto send_mal_query;
			dev = dev_get_by_index(net, (int)ntohl(iio.ident.ifindex));
			break;
		case ICMP_EXT_ECHO_CTYPE_ADDR: {
			const struct icmp_ext_echo_addr_hdr *ah = &iio.ident.addr.ctype3_hdr;
			if (ident_len < (int)sizeof(*ah) || ident_len != (int)sizeof(*ah) + ah->addrlen)
				goto send_mal_query;
			switch (icmp_ext_echo_afi(ah)) {
			case ICMP_AFI_IP:
				if (ah->addrlen != sizeof(__be32))
					goto send_mal_query;
				dev = ip_dev_find(net, iio.ident.addr.ip_addr.ipv4_addr);
				break;
			case ICMP_AFI_IP6:
				if (ah->addrlen != 16)
					goto send_mal_query;
				// No IPv6 address lookup exists here: the interface is not found.
				break;
			default:
				goto send_mal_query;
			}
			break;
		}
		default:
			goto send_mal_query;
		}
	}
	if (!dev) {
		icmphdr->code = ICMP_EXT_CODE_NO_IF;
		return true;
	}
	if (dev->flags & IFFLAG_UP)
		status |= ICMP_EXT_ECHOREPLY_ACTIVE;
	rcu_read_lock();
	{
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev && rcu_dereference(in_dev->ifa_list))
			status |= ICMP_EXT_ECHOREPLY_IPV4;
	}
	rcu_read_unlock();
	netdev_ref_put(dev);
	icmp_hdr_set_seq(icmphdr, (u16)(icmp_hdr_seq(icmphdr) | status));
	return true;
send_mal_query:
	icmphdr->code = ICMP_EXT_CODE_MAL_QUERY;
	return true;
}

static int icmp_timestamp(struct sk_buff *skb)
{
	if (skb->len < 4) {
		icmp_stats_inc(dev_net(skb_dst(skb)->dev), icmp_mib::InErrors);
		return DROP_REASON_PKT_TOO_SMALL;
	}
	struct icmp_bxm icmp_param;
	memset(&icmp_param, 0, sizeof(icmp_param));
	icmp_param.data.times[1] = inet_current_timestamp();
	icmp_param.data.times[2] = icmp_param.data.times[1];
	if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4))
		return DROP_REASON_PKT_TOO_SMALL;
	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	icmp_param.data.icmph.code = 0;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = 0;
	icmp_param.head_len = ICMP_HDR_LEN + 12;
	icmp_reply(&icmp_param, skb);
	return 0;
}

static int icmp_discard(struct sk_buff *skb)
{
	(void)skb;
	return 0;
}

// A device-verified message, or a complete sum that folds to zero, is not summed again.
static bool icmp_csum_ok(const struct sk_buff *skb)
{
	if (skb->ip_summed == CSUM_UNNECESSARY)
		return true;
	if (skb->ip_summed == CSUM_COMPLETE && !csum_fold(skb->csum))
		return true;
	return !csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
}

int icmp_rcv(struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_namespace *net = dev_net(rt->dst.dev);
	int reason = DROP_REASON_NOT_SPECIFIED;

	if (!__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET)) {
		const struct sec_path *sp = skb_sec_path(skb);
		int nh;
		bool pass;

		// An SA that lets ICMP in answers for the packet the error quotes: the policy
		// of that packet's flow, reversed, decides.
		if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP)) {
			reason = DROP_REASON_XFRM_POLICY;
			goto drop;
		}
		if (!skb_may_pull(skb, ICMP_HDR_LEN + sizeof(struct ipv4_header)))
			goto drop;
		nh = skb_network_offset(skb);
		skb_set_network_header(skb, ICMP_HDR_LEN);
		pass = __xfrm_policy_check(nullptr, XFRM_POLICY_IN | 4, skb, AF_INET);
		skb_set_network_header(skb, nh);
		if (!pass) {
			reason = DROP_REASON_XFRM_POLICY;
			goto drop;
		}
	}
	icmp_stats_inc(net, icmp_mib::InMsgs);

	if (!icmp_csum_ok(skb)) {
		reason = DROP_REASON_ICMP_CSUM;
		icmp_stats_inc(net, icmp_mib::InCsumErrors);
		goto error;
	}
	if (!skb_pull_paged(skb, ICMP_HDR_LEN))
		goto error;
	{
		const struct icmp_header *icmph = icmp_hdr(skb);
		icmpmsg_stats_inc(net, icmph->type, false);

		if (icmph->type == ICMP_EXT_ECHOREPLY) {
			reason = ping_rcv(skb);
			goto reason_check;
		}
		if (icmph->type == ICMP_EXT_ECHO) {
			reason = icmp_echo(skb);
			goto reason_check;
		}
		if (icmph->type > NR_ICMP_TYPES) {
			reason = DROP_REASON_UNHANDLED_PROTO;
			goto error;
		}
		if (rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST)) {
			// Echo and timestamp requests to a group may be answered; other types never are.
			if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
			    READ_ONCE(net->ipv4.inet.sysctl_icmp_echo_ignore_broadcasts)) {
				reason = DROP_REASON_INVALID_PROTO;
				goto error;
			}
			if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
			    icmph->type != ICMP_ADDRESSREPLY) {
				reason = DROP_REASON_INVALID_PROTO;
				goto error;
			}
		}
		reason = icmp_pointers[icmph->type].handler(skb);
	}
reason_check:
	if (!reason) {
		consume_skb(skb);
		return 0;
	}
drop:
	kfree_skb_reason(skb, (enum skb_drop_reason)reason);
	return 0;
error:
	icmp_stats_inc(net, icmp_mib::InErrors);
	goto drop;
}

int icmp_err(struct sk_buff *skb, u32 info)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	int offset = iph->ihl << 2;
	const struct icmp_header *icmph = (const struct icmp_header *)(skb->data + offset);
	int type = icmp_hdr(skb)->type;
	int code = icmp_hdr(skb)->code;
	struct net_namespace *net = dev_net(skb->dev);

	// Errors about requests belong to ping sockets; about replies only the route learns.
	if (icmph->type != ICMP_ECHOREPLY) {
		ping_err(skb, offset, info);
		return 0;
	}
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, net, info, 0, IPPROTO_ICMP);
	else if (type == ICMP_REDIRECT)
		ipv4_redirect(skb, net, 0, IPPROTO_ICMP);
	return 0;
}

const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	{ping_rcv, false},     /* echo reply */
	{icmp_discard, true},  /* unassigned */
	{icmp_discard, true},  /* unassigned */
	{icmp_unreach, true},  /* destination unreachable */
	{icmp_unreach, true},  /* source quench */
	{icmp_redirect, true}, /* redirect */
	{icmp_discard, true},  /* unassigned */
	{icmp_discard, true},  /* unassigned */
	{icmp_echo, false},    /* echo request */
	{icmp_discard, true},  /* router advertisement */
	{icmp_discard, true},  /* router solicitation */
	{icmp_unreach, true},  /* time exceeded */
	{icmp_unreach, true},  /* parameter problem */
	{icmp_timestamp, false}, /* timestamp request */
	{icmp_discard, false}, /* timestamp reply */
	{icmp_discard, false}, /* information request */
	{icmp_discard, false}, /* information reply */
	{icmp_discard, false}, /* address-mask request */
	{icmp_discard, false}, /* address-mask reply */
};

/* ---- Start-up ---- */

static int icmp_sk_init(struct net_namespace *net)
{
	struct netns_inet *in = &net->ipv4.inet;

	in->sysctl_icmp_echo_ignore_all = 0;
	in->sysctl_icmp_echo_enable_probe = 0;
	in->sysctl_icmp_echo_ignore_broadcasts = 1;
	in->sysctl_icmp_ignore_bogus_error_responses = 1;
	in->sysctl_icmp_ratelimit = HZ;
	// Destination unreachable, source quench, time exceeded, parameter problem.
	in->sysctl_icmp_ratemask = 0x1818;
	in->sysctl_icmp_errors_use_inbound_ifaddr = 0;
	return 0;
}

static struct pernet_operations icmp_sk_ops = {.init = icmp_sk_init};

int icmp_init(void)
{
	struct sock *sk;
	int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net);
	if (err < 0)
		return err;
	// Enough for two full-sized messages; never DF, so errors reach small-MTU paths.
	sk->sk_sndbuf = ICMP_CTL_SNDBUF;
	inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	sock_set_flag(sk, SK_FLAG_USE_WRITE_QUEUE);
	icmp_ctl_sk = sk;
	return register_pernet_subsys(&icmp_sk_ops);
}

/* ---- Destination-unreachable codes as socket errors ---- */

const struct icmp_err icmp_err_convert[] = {
	{ENETUNREACH, 0},  /* network unreachable */
	{EHOSTUNREACH, 0}, /* host unreachable */
	{ENOPROTOOPT, 1},  /* protocol unreachable */
	{ECONNREFUSED, 1}, /* port unreachable */
	{EMSGSIZE, 0},	   /* fragmentation needed */
	{EOPNOTSUPP, 0},   /* source route failed */
	{ENETUNREACH, 1},  /* network unknown */
	{EHOSTDOWN, 1},	   /* host unknown */
	{ENONET, 1},	   /* host isolated */
	{ENETUNREACH, 1},  /* network administratively prohibited */
	{EHOSTUNREACH, 1}, /* host administratively prohibited */
	{ENETUNREACH, 0},  /* network unreachable for TOS */
	{EHOSTUNREACH, 0}, /* host unreachable for TOS */
	{EHOSTUNREACH, 1}, /* communication administratively prohibited */
	{EHOSTUNREACH, 1}, /* host precedence violation */
	{EHOSTUNREACH, 1}, /* precedence cut-off */
};
static_assert(sizeof(icmp_err_convert) / sizeof(icmp_err_convert[0]) == 16);

/* ---- The extension structure behind a queued error's quote ---- */

// Shortest quoted datagram a sender padding for the structure must give.
#define ICMP_EXT_ORIG_DGRAM_MIN_LEN 128

void ip_icmp_error_rfc4884(const struct sk_buff *skb, struct icmp_ext_report *out, int thlen, int off)
{
	// The quoted headers already pulled sit between the ICMP header and the data.
	int hlen = (int)(skb->data - (skb_transport_header(skb) + thlen));
	if (off < ICMP_EXT_ORIG_DGRAM_MIN_LEN || off < hlen)
		return;
	off -= hlen;
	if (off + (int)sizeof(struct icmp_ext_hdr) > (int)skb->len)
		return;
	out->len = (u16)off;

	struct icmp_ext_hdr ext;
	if (skb_copy_bits(skb, off, &ext, sizeof(ext)))
		goto invalid;
	if (icmp_ext_version(&ext) != ICMP_EXT_VERSION_2)
		return;
	if (ext.checksum && csum_fold(skb_checksum(skb, off, (int)skb->len - off, 0)))
		goto invalid;
	off += (int)sizeof(ext);
	while (off < (int)skb->len) {
		struct icmp_extobj_hdr obj;

		if (skb_copy_bits(skb, off, &obj, sizeof(obj)))
			goto invalid;
		u16 olen = icmp_extobj_len(&obj);
		if (olen < sizeof(obj))
			goto invalid;
		off += olen;
		if (off > (int)skb->len)
			goto invalid;
	}
	return;
invalid:
	out->flags |= ICMP_EXT_REPORT_INVALID;
}

EXPORT_SYMBOL(icmp_global_allow);
EXPORT_SYMBOL(icmp_global_consume);
EXPORT_SYMBOL(__icmp_send);
EXPORT_SYMBOL(icmp_ndo_send);
EXPORT_SYMBOL(icmp_build_probe);
EXPORT_SYMBOL(icmp_err_convert);
EXPORT_SYMBOL(ip_icmp_error_rfc4884);
