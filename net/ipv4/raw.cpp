// Raw IPv4 sockets: whole datagrams of one protocol number. Every socket
// of a protocol sees a clone of each matching packet it does not filter,
// ICMP errors about what it sent, and may send with or without its own
// IPv4 header.
#include <net/mroute.h>
#include <net/raw.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/in_device.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/datagram.h>
#include <net/udp.h>
#include <net/xfrm.h>
#include <net/l3mdev.h>
#include <net/drop_reasons.h>
#include <net/net_namespace.h>
#include <zelvo/igmp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/checksum.h>
#include <zelvo/hash.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/fs.h>
#include <arch/uaccess.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <uapi/sockios.h>
#include <zelvo/module.h>

#ifndef MSG_DONTROUTE
#define MSG_DONTROUTE 0x4
#endif
#ifndef MSG_PROBE
#define MSG_PROBE 0x10
#endif
#ifndef MSG_CONFIRM
#define MSG_CONFIRM 0x800
#endif
// Flow flags: the source need not be ours; the header names the next hop.
#define RAW_FLOW_ANYSRC 0x01
#define RAW_FLOW_KNOWN_NH 0x02
#define RAW_SIOCOUTQ 0x40047473
#define RAW_SIOCINQ 0x4004667f
#define IP_DF 0x4000

struct raw_hashinfo raw_v4_hashinfo;

void raw_hashinfo_init(struct raw_hashinfo *hashinfo)
{
	spin_lock_init(&hashinfo->lock);
	for (auto &h : hashinfo->ht)
		INIT_HLIST_HEAD(&h);
}

u32 raw_hashfunc(const struct net_namespace *net, u32 proto)
{
	return hash_32(net->hash_salt ^ proto, RAW_HTABLE_LOG);
}

int raw_hash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = (struct raw_hashinfo *)sk->skc_prot->h;
	struct hlist_head *head = &h->ht[raw_hashfunc(sock_net(sk), sk->skc_num)];

	spin_lock_bh(&h->lock);
	hlist_add_head_rcu(&sk->skc_node, head);
	sock_hold(sk);
	sock_set_flag(sk, SK_FLAG_RCU_FREE);
	sock_prot_inuse_add(sock_net(sk), sk->skc_prot, 1);
	spin_unlock_bh(&h->lock);
	return 0;
}

void raw_unhash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = (struct raw_hashinfo *)sk->skc_prot->h;

	spin_lock_bh(&h->lock);
	if (!hlist_unhashed(&sk->skc_node)) {
		hlist_del_init_rcu(&sk->skc_node);
		__sock_put(sk);
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
	}
	spin_unlock_bh(&h->lock);
}

static struct sock *raw_sk_of_node(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_node));
}

bool raw_v4_match(struct net_namespace *net, const struct sock *sk, unsigned short num, __be32 raddr,
		  __be32 laddr, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || sk->skc_num != num)
		return false;
	if (sk->skc_daddr && sk->skc_daddr != raddr)
		return false;
	if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != laddr)
		return false;
	int bound = sk->skc_bound_dev_if;
	if (bound)
		return bound == dif || bound == sdif;
	return !sdif || READ_ONCE(net->ipv4.inet.sysctl_raw_l3mdev_accept);
}

/* ---- Receive ---- */

static bool icmp_filter(const struct sock *sk, const struct sk_buff *skb)
{
	struct icmp_header hdr;

	// An unreadable header is hidden; types from 32 on are never filtered.
	if (skb_copy_bits(skb, skb_transport_offset(skb), &hdr, sizeof(hdr)))
		return true;
	if (hdr.type < 32)
		return (raw_sk(sk)->filter.data >> hdr.type) & 1;
	return false;
}

int raw_v4_input(struct net_namespace *net, struct sk_buff *skb, const struct ipv4_header *iph, int hash)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	int dif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
	int sdif = 0;
	bool delivered = false;
	struct hlist_head *head = &raw_v4_hashinfo.ht[raw_hashfunc(net, (u32)hash)];

	rcu_read_lock();
	for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		struct sock *sk = raw_sk_of_node(n);

		if (!raw_v4_match(net, sk, (unsigned short)iph->protocol, iph->saddr, iph->daddr, dif, sdif))
			continue;
		// A filtered socket still counts as a taker: no protocol-unreachable goes out.
		delivered = true;
		if (iph->protocol == IPPROTO_ICMP && icmp_filter(sk, skb))
			continue;
		if (!ip_mc_sf_allow(sk, iph->daddr, iph->saddr, skb->skb_iif, sdif))
			continue;
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
		if (clone)
			raw_rcv(sk, clone);
	}
	rcu_read_unlock();
	return delivered;
}

static int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;

	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		kfree_skb_reason(skb, reason);
		return 1;
	}
	return 0;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (!__xfrm_policy_check(sk, 0, skb, AF_INET)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb_reason(skb, DROP_REASON_XFRM_POLICY);
		return 1;
	}
	skb->nfct = 0;
	// Readers get the whole datagram from its IPv4 header on.
	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	return raw_rcv_skb(sk, skb);
}

/* ---- ICMP errors ---- */

static void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	const struct icmp_header *icmph = icmp_hdr(skb);
	int type = icmph->type;
	int code = icmph->code;
	bool recverr = inet_test_bit(INET_FLAGS_RECVERR, sk);
	int err = 0;
	bool harderr = false;

	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, sock_net(sk), info, sk->skc_bound_dev_if, sk->sk_protocol);
	else if (type == ICMP_REDIRECT) {
		ipv4_redirect(skb, sock_net(sk), sk->skc_bound_dev_if, sk->sk_protocol);
		return;
	}
	// Without IP_RECVERR only hard errors reach a connected socket.
	if (!recverr && sk->skc_state != SK_ST_ESTABLISHED)
		return;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		if (code > NR_ICMP_UNREACH)
			break;
		if (code == ICMP_FRAG_NEEDED) {
			harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		} else {
			err = icmp_err_convert[code].err;
			harderr = icmp_err_convert[code].fatal;
		}
	}
	if (recverr) {
		const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
		u8 *payload = skb->data + iph->ihl * 4;

		if (inet_test_bit(INET_FLAGS_HDRINCL, sk))
			payload = skb->data;
		ip_icmp_error(sk, skb, err, 0, info, payload);
	}
	if (recverr || harderr) {
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
	}
}

void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	struct net_namespace *net = dev_net(skb->dev);
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	int dif = skb->dev->ifindex;
	int sdif = 0;
	struct hlist_head *head = &raw_v4_hashinfo.ht[raw_hashfunc(net, (u32)protocol)];

	rcu_read_lock();
	for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		struct sock *sk = raw_sk_of_node(n);

		// The quoted datagram went from us to its destination.
		if (!raw_v4_match(net, sk, (unsigned short)iph->protocol, iph->daddr, iph->saddr, dif, sdif))
			continue;
		raw_err(sk, skb, info);
	}
	rcu_read_unlock();
}

/* ---- Send ---- */

static bool raw_index_is_l3_master(struct net_namespace *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	bool master = dev && netif_is_l3_master(dev);
	rcu_read_unlock();
	return master;
}

struct raw_frag_vec {
	struct msghdr *msg;
	union {
		struct icmp_header icmph;
		u8 c[1];
	} hdr;
	int hlen;
};

// The ICMP type and code the flow key carries are the message's first two bytes.
static int raw_probe_proto_opt(struct raw_frag_vec *rfv, struct flowi4 *fl4)
{
	if (fl4->flowi4_proto != IPPROTO_ICMP)
		return 0;
	rfv->hlen = 2;
	// Consumed here: raw_getfrag hands these bytes out first.
	if (_copy_from_iter(rfv->hdr.c, (size_t)rfv->hlen, &rfv->msg->msg_iter) != (size_t)rfv->hlen)
		return -EFAULT;
	fl4->uli.icmpt.type = rfv->hdr.icmph.type;
	fl4->uli.icmpt.code = rfv->hdr.icmph.code;
	return 0;
}

int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct raw_frag_vec *rfv = (struct raw_frag_vec *)from;

	if (offset < rfv->hlen) {
		int copy = rfv->hlen - offset;
		if (copy > len)
			copy = len;
		if (skb->ip_summed == CSUM_PARTIAL) {
			memcpy(to, rfv->hdr.c + offset, (size_t)copy);
		} else {
			__wsum csum = csum_partial_copy_generic(rfv->hdr.c + offset, to, copy);
			skb->csum = csum_block_add(skb->csum, csum, (unsigned int)odd);
		}
		odd = 0;
		offset += copy;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
	}
	offset -= rfv->hlen;
	return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

static int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct msghdr *msg, size_t length,
			   struct ipv4_route **rtp, unsigned int flags, const struct sock_tx_params *sockc)
{
	struct net_namespace *net = sock_net(sk);
	struct ipv4_route *rt = *rtp;
	int hlen = (int)LL_RESERVED_SPACE(rt->dst.dev);
	int tlen = (int)rt->dst.dev->extra_tailroom;
	int err;

	if (length > rt->dst.dev->mtu) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, sk->skc_dport, rt->dst.dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(struct ipv4_header))
		return -EINVAL;
	if (flags & MSG_PROBE)
		goto out;

	{
		struct sk_buff *skb = sock_alloc_send_pskb(sk, (unsigned long)(length + (size_t)hlen + (size_t)tlen + 15), 0,
							   flags & MSG_DONTWAIT, &err, 0);
		if (!skb)
			goto error;
		skb_reserve(skb, hlen);
		skb->protocol = htons(0x0800);
		skb->priority = READ_ONCE(sk->sk_priority);
		skb->mark = sockc->mark;
		skb->tstamp = sockc->transmit_time;
		skb_dst_set(skb, &rt->dst);
		*rtp = nullptr;

		skb_reset_network_header(skb);
		struct ipv4_header *iph = ipv4_hdr(skb);
		skb_put(skb, (unsigned int)length);
		skb->ip_summed = CSUM_NONE;
		skb_set_transport_header(skb, 0);
		if (_copy_from_iter(iph, length, &msg->msg_iter) != length) {
			err = -EFAULT;
			kfree_skb(skb);
			goto error;
		}
		unsigned int iphlen = iph->ihl * 4u;
		// A header length past the data is refused; a short one is sent as given.
		if (iphlen > length) {
			err = -EINVAL;
			kfree_skb(skb);
			goto error;
		}
		if (iphlen >= sizeof(*iph)) {
			if (!iph->saddr)
				iph->saddr = fl4->saddr;
			iph->check = 0;
			iph->tot_len = htons((u16)length);
			if (!iph->id) {
				if ((iph->frag_off & htons(IP_DF)) && !skb->ignore_df)
					iph->id = 0;
				else
					__ip_select_ident(net, iph, 1);
			}
			iph->check = ip_fast_csum(iph, iph->ihl);
			skb_set_transport_header(skb, (int)iphlen);
			if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(struct icmp_header))
				icmp_out_count(net, ((const struct icmp_header *)skb_transport_header(skb))->type);
		}
		err = nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, rt->dst.dev, ip_dst_output);
		if (err == 1)
			err = ip_dst_output(net, sk, skb);
		else if (err > 0)
			err = err == 2 ? 0 : -ENOBUFS;
		if (err)
			goto error;
	}
out:
	return 0;
error:
	ip_stats_inc(net, ip_mib::OutDiscards);
	if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk))
		err = 0;
	return err;
}

static int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct ipcm_params ipc;
	struct ipv4_route *rt = nullptr;
	struct flowi4 fl4;
	u8 tos, scope;
	int free = 0;
	__be32 daddr, saddr;
	int uc_index, err;
	struct ip_options_record_buf opt_copy;
	struct raw_frag_vec rfv;
	bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);

	err = -EMSGSIZE;
	if (len > 0xFFFF)
		goto out;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		const struct sockaddr_in *usin = (const struct sockaddr_in *)msg->msg_name;

		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(*usin))
			goto out;
		// An unset family (0) is taken as AF_INET; any other is refused after one notice.
		if (usin->sin_family != AF_INET && usin->sin_family) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->command_name);
			}
			err = -EAFNOSUPPORT;
			goto out;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		err = -EDESTADDRREQ;
		if (sk->skc_state != SK_ST_ESTABLISHED)
			goto out;
		daddr = sk->skc_daddr;
	}

	ipcm_init_sk(&ipc, sk);
	// The header names the protocol: any is accepted on the wire.
	if (hdrincl)
		ipc.protocol = IPPROTO_RAW;
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		if (unlikely(err)) {
			kfree(ipc.opt);
			goto out;
		}
		if (ipc.opt)
			free = 1;
	}
	saddr = ipc.addr;
	ipc.addr = daddr;

	if (!ipc.opt) {
		rcu_read_lock();
		struct ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt) {
			memcpy(&opt_copy.rec.opt, &inet_opt->opt, sizeof(inet_opt->opt) + inet_opt->opt.optlen);
			ipc.opt = &opt_copy.rec;
		}
		rcu_read_unlock();
	}
	if (ipc.opt) {
		err = -EINVAL;
		// Options cannot be combined with a caller-built header.
		if (hdrincl)
			goto done;
		if (ipc.opt->opt.srr) {
			if (!daddr)
				goto done;
			daddr = ipc.opt->opt.first_hop;
		}
	}

	tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0x1e);
	scope = (sock_flag(sk, SK_FLAG_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
		 (ipc.opt && (ipc.opt->opt.flags & IP_OPTS_STRICT_ROUTE)))
			? RT_SCOPE_LINK
			: RT_SCOPE_UNIVERSE;

	uc_index = READ_ONCE(inet->uc_index);
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif || raw_index_is_l3_master(net, ipc.oif))
			ipc.oif = READ_ONCE(inet->mc_index);
		if (!saddr)
			saddr = READ_ONCE(inet->mc_addr);
	} else if (!ipc.oif) {
		ipc.oif = uc_index;
	} else if (ipv4_is_lbcast(daddr) && uc_index) {
		// A limited broadcast leaves through the unicast interface under the bound master.
		rcu_read_lock();
		if (l3mdev_master_upper_ifindex_by_index_rcu(net, uc_index) == ipc.oif)
			ipc.oif = uc_index;
		rcu_read_unlock();
	}

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = ipc.oif;
	fl4.flowi4_mark = ipc.sockc.mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = scope;
	fl4.flowi4_proto = hdrincl ? ipc.protocol : (u8)sk->sk_protocol;
	fl4.flowi4_flags = (u8)((inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? RAW_FLOW_ANYSRC : 0) |
				(hdrincl ? RAW_FLOW_ANYSRC | RAW_FLOW_KNOWN_NH : 0));
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_uid = (u32)sock_i_uid(sk);

	if (!hdrincl) {
		rfv.msg = msg;
		rfv.hlen = 0;
		err = raw_probe_proto_opt(&rfv, &fl4);
		if (err)
			goto done;
	}

	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		rt = nullptr;
		goto done;
	}
	err = -EACCES;
	if ((rt->rt_flags & IPV4_RT_BROADCAST) && !sock_flag(sk, SK_FLAG_BROADCAST))
		goto done;
	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && !len) {
		err = 0;
		goto done;
	}

	if (hdrincl) {
		err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags, &ipc.sockc);
	} else {
		if (!ipc.addr)
			ipc.addr = fl4.daddr;
		lock_sock(sk);
		err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, (int)len, 0, &ipc, &rt,
				     msg->msg_flags);
		if (err)
			ip_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE)) {
			err = ip_push_pending_frames(sk, &fl4);
			if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk))
				err = 0;
		}
		release_sock(sk);
	}
done:
	if (free)
		kfree(ipc.opt);
	if (rt)
		dst_release(&rt->dst);
out:
	if (err < 0)
		return err;
	return (int)len;
}

/* ---- Socket calls ---- */

static void raw_close(struct sock *sk, long timeout)
{
	(void)timeout;
	ip_ra_control(sk, 0, nullptr);
	sk_common_release(sk);
}

static void raw_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip_flush_pending_frames(sk);
	release_sock(sk);
}

static int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	struct net_namespace *net = sock_net(sk);
	int ret = -EINVAL;

	lock_sock(sk);
	if (sk->skc_state != SK_ST_CLOSE || addr_len < (int)sizeof(struct sockaddr_in))
		goto out;
	{
		u32 tb_id = RT_TABLE_LOCAL;
		if (sk->skc_bound_dev_if) {
			u32 t = l3mdev_fib_table_by_index(net, sk->skc_bound_dev_if);
			if (t)
				tb_id = t;
		}
		unsigned int chk_addr_ret = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
		ret = -EADDRNOTAVAIL;
		bool nonlocal = READ_ONCE(net->ipv4.inet.sysctl_ip_nonlocal_bind) ||
				inet_test_bit(INET_FLAGS_FREEBIND, sk) || inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
		if (!nonlocal && addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
		    chk_addr_ret != RTN_BROADCAST)
			goto out;
		sk->skc_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
		if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
			inet->inet_saddr = 0;
		sk_dst_reset(sk);
		ret = 0;
	}
out:
	release_sock(sk);
	return ret;
}

static int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	size_t copied = 0;
	int err = -EOPNOTSUPP;
	struct sk_buff *skb;

	if (flags & MSG_OOB)
		goto out;
	if (flags & MSG_ERRQUEUE) {
		err = ip_recv_error(sk, msg, (int)len, addr_len);
		goto out;
	}
	skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb)
		goto out;
	copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (err)
		goto done;
	__sock_recv_cmsgs(msg, sk, skb);
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ipv4_hdr(skb)->saddr;
		sin->sin_port = 0;
		memset(&sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = (int)sizeof(*sin);
	}
	if (flags & MSG_TRUNC)
		copied = skb->len;
done:
	skb_free_datagram(sk, skb);
out:
	if (err)
		return err;
	return (int)copied;
}

static int raw_sk_init(struct sock *sk)
{
	struct raw_sock *rp = raw_sk(sk);

	if (sk->skc_num == IPPROTO_ICMP)
		memset(&rp->filter, 0, sizeof(rp->filter));
	return 0;
}

static int raw_seticmpfilter(struct sock *sk, void *optval, unsigned int optlen)
{
	if (optlen > sizeof(struct icmp_filter))
		optlen = sizeof(struct icmp_filter);
	if (copy_from_user(&raw_sk(sk)->filter, (const void __user *)optval, optlen))
		return -EFAULT;
	return 0;
}

static int raw_geticmpfilter(struct sock *sk, char __user *optval, int __user *optlen)
{
	int len;

	if (copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(struct icmp_filter))
		len = (int)sizeof(struct icmp_filter);
	if (copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	if (copy_to_user(optval, &raw_sk(sk)->filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

static int raw_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, ukptr_user((void __user *)optval), optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (sk->skc_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_seticmpfilter(sk, optval, optlen);
}

static int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (sk->skc_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_geticmpfilter(sk, optval, optlen);
}

static int raw_ioctl(struct sock *sk, int cmd, int *karg)
{
	switch (cmd) {
	case RAW_SIOCOUTQ:
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	case RAW_SIOCINQ: {
		spin_lock_bh(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		*karg = skb ? (int)skb->len : 0;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return 0;
	}
	default:
		// The multicast routing counters; anything else is not ours.
		return ipmr_counter_ioctl(sk, cmd, karg);
	}
}

int raw_abort(struct sock *sk, int err)
{
	lock_sock(sk);
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
	__udp_disconnect(sk, 0);
	release_sock(sk);
	return 0;
}

// The ICMP filter sits behind the socket records, which the compiler calls non-standard.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct proto raw_prot = {
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = __udp_disconnect,
	.ioctl = raw_ioctl,
	.init = raw_sk_init,
	.destroy = raw_destroy,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.bind = raw_bind,
	.backlog_rcv = raw_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw_sock),
	.useroffset = offsetof(struct raw_sock, filter),
	.usersize = sizeof(struct icmp_filter),
	.h = &raw_v4_hashinfo,
	.name = "RAW",
	.diag_destroy = raw_abort,
};
#pragma GCC diagnostic pop

/* ---- /proc/net/raw ---- */

struct raw_iter_state {
	struct seq_netns_state p;
	int bucket;
};

static struct raw_hashinfo *raw_seq_table(struct seq_file *seq)
{
	return (struct raw_hashinfo *)pde_data(file_inode(seq->file));
}

static struct net_namespace *raw_seq_net(struct seq_file *seq) { return ((struct raw_iter_state *)seq->private_)->p.net; }

static struct sock *raw_get_first(struct seq_file *seq, int bucket)
{
	struct raw_hashinfo *h = raw_seq_table(seq);
	auto *state = (struct raw_iter_state *)seq->private_;

	for (state->bucket = bucket; state->bucket < (int)RAW_HTABLE_SIZE; ++state->bucket) {
		for (struct hlist_node *n = rcu_dereference(h->ht[state->bucket].first); n;
		     n = rcu_dereference(n->next)) {
			struct sock *sk = raw_sk_of_node(n);
			if (net_eq(sock_net(sk), raw_seq_net(seq)))
				return sk;
		}
	}
	return nullptr;
}

static struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
	auto *state = (struct raw_iter_state *)seq->private_;

	for (struct hlist_node *n = rcu_dereference(sk->skc_node.next); n;
	     n = rcu_dereference(n->next)) {
		sk = raw_sk_of_node(n);
		if (net_eq(sock_net(sk), raw_seq_net(seq)))
			return sk;
	}
	return raw_get_first(seq, state->bucket + 1);
}

static struct sock *raw_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = raw_get_first(seq, 0);

	while (sk && pos && (sk = raw_get_next(seq, sk)))
		--pos;
	return pos ? nullptr : sk;
}

void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk = v == SEQ_START_TOKEN ? raw_get_first(seq, 0) : raw_get_next(seq, (struct sock *)v);

	++*pos;
	return sk;
}

void raw_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	rcu_read_unlock();
}

static int raw_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops\n");
		return 0;
	}
	struct sock *sp = (struct sock *)v;
	struct user_namespace *ns = seq->file ? seq->file->f_cred->user_ns : &init_user_ns;
	seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n",
		   ((struct raw_iter_state *)seq->private_)->bucket, (u32)sp->skc_rcv_saddr, sp->skc_num,
		   (u32)sp->skc_daddr, 0, sp->skc_state, (u32)sk_wmem_alloc_get(sp), (u32)sk_rmem_alloc_get(sp), 0,
		   0ul, 0u, from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   (int)refcount_read(&sp->skc_refcnt), sp, (u32)atomic_read(&sp->sk_drops));
	return 0;
}

static const struct seq_operations raw_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw_seq_show,
};

static int raw_init_net(struct net_namespace *net)
{
	if (!proc_create_net_data("raw", 0444, net->proc_dir, &raw_seq_ops, sizeof(struct raw_iter_state),
				  &raw_v4_hashinfo))
		return -ENOMEM;
	return 0;
}

static void raw_exit_net(struct net_namespace *net) { remove_proc_entry("raw", net->proc_dir); }

static struct pernet_operations raw_net_ops = {.init = raw_init_net, .exit = raw_exit_net};

int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }

void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }

/* ---- Start-up ---- */

static int raw_sysctl_init_net(struct net_namespace *net)
{
	net->ipv4.inet.sysctl_raw_l3mdev_accept = 1;
	return 0;
}

static struct pernet_operations raw_sysctl_ops = {.init = raw_sysctl_init_net};

void raw_init(void)
{
	raw_sysctl_init_net(&init_net);
	if (register_pernet_subsys(&raw_sysctl_ops))
		panic("RAW: failed to init sysctl parameters.\n");
}

EXPORT_SYMBOL(raw_v4_hashinfo);
EXPORT_SYMBOL(raw_hash_sk);
EXPORT_SYMBOL(raw_unhash_sk);
EXPORT_SYMBOL(raw_v4_match);
EXPORT_SYMBOL(raw_abort);
EXPORT_SYMBOL(raw_seq_start);
EXPORT_SYMBOL(raw_seq_next);
EXPORT_SYMBOL(raw_seq_stop);
