// IPv6 reassembly: the handler of the Fragment header (next header 44).
// Fragments addressed to this host are gathered per packet in the
// fragment-queue engine's "ip6-frags" family; the packet that completes a
// queue becomes the whole packet, with the Fragment header cut out of its
// header chain, and goes back to the input loop. Here: the key and its
// hash, the header checks with their ICMPv6 answers, rebuilding, expiry
// with Time Exceeded, and the settings.
#include <net/ipv6_frag.h>
#include <net/ipv6.h>
#include <net/ipv6_stats.h>
#include <net/dst.h>
#include <net/inet_frag.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/snmp.h>
#include <net/drop_reasons.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/jhash.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/timer.h>

#define ICMPV6_TIME_EXCEED 3
#define ICMPV6_EXC_FRAGTIME 1
#define ICMPV6_PARAMPROB 4
#define ICMPV6_HDR_FIELD 0
#define ICMPV6_HDR_INCOMP 3

#define IPV6_MAX_PAYLOAD 65535
#define NEXTHDR_AUTH 51

struct inet_frags ipv6_frags;
int ip6frag_secret_interval = 10 * 60 * HZ;

static struct frag6_queue *fq_of(struct inet_frag_queue *q) { return container_of(q, struct frag6_queue, q); }

static void frag6_stats_inc(struct net_namespace *net, ipv6_mib f) { ip6_stats_inc(net, nullptr, f); }

// The namespace of a packet: its device's, or its route's for one that has none.
static struct net_namespace *frag6_net(const struct sk_buff *skb)
{
	if (skb->dev)
		return dev_net(skb->dev);
	struct dst_entry *dst = skb_dst(skb);
	return dst && dst->dev ? dev_net(dst->dev) : &init_net;
}

// Parameter Problem about the packet; the packet goes with it.
static void frag6_param_prob(struct sk_buff *skb, u8 code, u32 pointer)
{
	icmp6_send(skb, ICMPV6_PARAMPROB, code, pointer, nullptr, IP6CB(skb));
	kfree_skb(skb);
}

/* ---- Queue callbacks ---- */

static u32 ipv6_frag_key_hash(const void *data, u32, u32 seed)
{
	return jhash2((const u32 *)data, sizeof(struct frag6_key) / sizeof(u32), seed);
}

static u32 ipv6_frag_obj_hash(const void *data, u32, u32 seed)
{
	const struct inet_frag_queue *q = (const struct inet_frag_queue *)data;

	return jhash2(q->key_words, sizeof(struct frag6_key) / sizeof(u32), seed);
}

static int ipv6_frag_obj_cmp(struct rhashtable_cmp_arg *arg, const void *ptr)
{
	const struct inet_frag_queue *q = (const struct inet_frag_queue *)ptr;

	return !!memcmp(q->key, arg->key, sizeof(struct frag6_key));
}

static void ipv6_frag_queue_init(struct inet_frag_queue *q, const void *a)
{
	memcpy(q->key, a, sizeof(struct frag6_key));
	fq_of(q)->ecn = 0;
}

void ipv6_frag_expire(struct timer_list *t)
{
	struct inet_frag_queue *q = container_of(t, struct inet_frag_queue, timer);
	struct frag6_queue *fq = fq_of(q);
	struct net_namespace *net = q->dir->net;
	struct sk_buff *head = nullptr;
	struct net_device *dev;

	rcu_read_lock();
	// A dying namespace's teardown owns the queue.
	if (READ_ONCE(q->dir->dead))
		goto out_rcu_unlock;
	spin_lock(&q->lock);
	if (q->flags & FRAG_COMPLETE)
		goto out;
	q->flags |= FRAG_DROP;
	inet_frag_kill(q);
	dev = dev_get_by_index_rcu(net, fq->iif);
	if (!dev)
		goto out;
	frag6_stats_inc(net, ipv6_mib::ReasmFails);
	frag6_stats_inc(net, ipv6_mib::ReasmTimeout);
	// Without the first fragment there is nothing the sender could recognise.
	if (!(q->flags & FRAG_FIRST_IN))
		goto out;
	head = inet_frag_pull_head(q);
	if (!head)
		goto out;
	head->dev = dev;
	spin_unlock(&q->lock);
	icmp6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0, nullptr, IP6CB(head));
	kfree_skb_reason(head, DROP_REASON_FRAG_REASM_TIMEOUT);
	goto out_rcu_unlock;
out:
	spin_unlock(&q->lock);
out_rcu_unlock:
	rcu_read_unlock();
	inet_frag_put(q);
}

/* ---- Rebuilding ---- */

static u8 frag6_ecn_of(const struct ipv6_header *hdr)
{
	return (u8)(1u << ((ntohs(*(const __be16 *)hdr) >> 4) & 3));
}

// The completing packet becomes the whole packet: 1, or -1 with the queue killed.
static int frag6_reasm(struct frag6_queue *fq, struct sk_buff *skb, struct sk_buff *prev_tail, struct net_device *dev)
{
	struct net_namespace *net = fq->q.dir->net;
	unsigned int payload_len;
	void *reasm_data;
	u8 ecn;

	inet_frag_kill(&fq->q);
	ecn = ip_frag_ecn_table[fq->ecn];
	if (unlikely(ecn == 0xff))
		goto out_fail;
	reasm_data = inet_frag_reasm_prepare(&fq->q, skb, prev_tail);
	if (!reasm_data)
		goto out_fail;
	payload_len = (unsigned int)fq->q.len + (unsigned int)(skb->data - skb_network_header(skb)) -
		      IPV6_HDR_LEN - sizeof(struct frag6_hdr);
	if (payload_len > IPV6_MAX_PAYLOAD)
		goto out_fail;

	// The header that named the Fragment header now names what followed it.
	skb_network_header(skb)[fq->nhoffset] = skb_transport_header(skb)[0];
	// Everything before the Fragment header slides over it.
	memmove(skb->head + sizeof(struct frag6_hdr), skb->head,
		(size_t)(skb->data - skb->head) - sizeof(struct frag6_hdr));
	if (skb_has_mac_header(skb))
		skb->mac_header = (u16)(skb->mac_header + sizeof(struct frag6_hdr));
	skb->network_header = (u16)(skb->network_header + sizeof(struct frag6_hdr));
	skb_reset_transport_header(skb);

	inet_frag_reasm_finish(&fq->q, skb, reasm_data, true);

	skb->dev = dev;
	{
		struct ipv6_header *hdr = ipv6_hdr(skb);
		hdr->payload_len = htons((u16)payload_len);
		*(__be16 *)hdr |= htons((u16)(ecn << 4));
	}
	IP6CB(skb)->nhoff = fq->nhoffset;
	IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
	IP6CB(skb)->frag_max_size = fq->q.max_size;
	// The complete sum covers from the network header again, as the input loop expects.
	skb_rcsum_inserted(skb, skb_network_header(skb), (unsigned int)(skb->transport_header - skb->network_header), 0);

	frag6_stats_inc(net, ipv6_mib::ReasmOKs);
	// The fragments are the packet's now.
	fq->q.fragments = RB_ROOT;
	fq->q.tail = nullptr;
	fq->q.last_run_head = nullptr;
	return 1;

out_fail:
	frag6_stats_inc(net, ipv6_mib::ReasmFails);
	inet_frag_kill(&fq->q);
	return -1;
}

/* ---- Queueing ---- */

// Adds one fragment under the queue's lock. A Parameter Problem pointer in
// *prob_offset means the caller answers and frees the packet.
static int frag6_queue_add(struct frag6_queue *fq, struct sk_buff *skb, struct frag6_hdr *fhdr, u16 nhoff,
			   u32 *prob_offset)
{
	struct net_namespace *net = fq->q.dir->net;
	u8 *nh = skb_network_header(skb);
	int offset, end, fragsize, err = -EINVAL;
	struct sk_buff *prev_tail;
	struct net_device *dev;
	u8 ecn;

	if (fq->q.flags & FRAG_COMPLETE) {
		kfree_skb_reason(skb, DROP_REASON_DUP_FRAG);
		return -ENOENT;
	}
	offset = ntohs(fhdr->frag_off) & IP6_FRAG_OFFSET_MASK;
	end = offset + (int)ntohs(ipv6_hdr(skb)->payload_len) -
	      (int)((u8 *)(fhdr + 1) - (nh + sizeof(struct ipv6_header)));
	if ((unsigned int)end > IPV6_MAX_PAYLOAD) {
		*prob_offset = (u32)((u8 *)&fhdr->frag_off - nh);
		return -1;
	}
	ecn = frag6_ecn_of(ipv6_hdr(skb));
	// The headers up to the Fragment header leave the summed data.
	skb_rcsum_removed(skb, nh, (unsigned int)((u8 *)(fhdr + 1) - nh), 0);

	if (!(fhdr->frag_off & htons(IP6_FRAG_MORE))) {
		// The last fragment fixes the length; nothing may reach past it.
		if (end < fq->q.len || ((fq->q.flags & FRAG_LAST_IN) && end != fq->q.len))
			goto discard_fq;
		fq->q.flags |= FRAG_LAST_IN;
		fq->q.len = end;
	} else {
		if (end & 7) {
			*prob_offset = (u32)offsetof(struct ipv6_header, payload_len);
			return -1;
		}
		if (end > fq->q.len) {
			if (fq->q.flags & FRAG_LAST_IN)
				goto discard_fq;
			fq->q.len = end;
		}
	}
	if (end == offset)
		goto discard_fq;

	err = -ENOMEM;
	if (!skb_pull_paged(skb, (unsigned int)((u8 *)(fhdr + 1) - skb->data)))
		goto discard_fq;
	err = skb_trim_rcsum(skb, (unsigned int)(end - offset));
	if (err)
		goto discard_fq;

	dev = skb->dev;
	prev_tail = fq->q.tail;
	err = inet_frag_queue_insert(&fq->q, skb, offset, end);
	if (err == FRAG_INSERT_DUP) {
		// An exact copy of what is held already: only this one goes.
		kfree_skb_reason(skb, DROP_REASON_DUP_FRAG);
		return -EINVAL;
	}
	if (err) {
		frag6_stats_inc(net, ipv6_mib::ReasmOverlaps);
		err = -EINVAL;
		goto discard_fq;
	}
	if (dev)
		fq->iif = dev->ifindex;
	fq->q.stamp = skb->tstamp;
	fq->q.mono_delivery_time = skb->mono_delivery_time;
	fq->q.received += (int)skb->len;
	fq->ecn |= ecn;
	atomic_add((int)skb->truesize, &fq->q.dir->mem);
	fragsize = -skb_network_offset(skb) + (int)skb->len;
	if (fragsize > fq->q.max_size)
		fq->q.max_size = (u16)fragsize;
	if (offset == 0) {
		fq->nhoffset = nhoff;
		fq->q.flags |= FRAG_FIRST_IN;
	}

	if (fq->q.flags == (FRAG_FIRST_IN | FRAG_LAST_IN) && fq->q.received == fq->q.len) {
		// The whole packet keeps no route of a fragment while it is rebuilt.
		unsigned long orefdst = skb->refdst;

		skb->refdst = 0;
		err = frag6_reasm(fq, skb, prev_tail, dev);
		skb->refdst = orefdst;
		return err;
	}
	skb_dst_drop(skb);
	return -EINPROGRESS;

discard_fq:
	inet_frag_kill(&fq->q);
	frag6_stats_inc(net, ipv6_mib::ReasmFails);
	kfree_skb(skb);
	return err;
}

/* ---- Receiving ---- */

static bool frag6_is_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// Bytes at an offset from the network header: those before the data start lie in the head.
static int frag6_read(const struct sk_buff *skb, int nh_off, void *to, int len)
{
	int off = skb_network_offset(skb) + nh_off;
	u8 *out = (u8 *)to;

	if (off < 0) {
		int before = -off < len ? -off : len;

		memcpy(out, skb->data + off, (size_t)before);
		out += before;
		len -= before;
		off = 0;
		if (!len)
			return 0;
	}
	return skb_copy_bits(skb, off, out, len);
}

// Walks the extension headers after the fixed header: the upper layer's
// offset from the network header with its protocol in *nexthdr, or -1.
// *frag_off is the offset of a Fragment header met on the way (0 if none),
// where the walk stops when that offset is not 0.
static int frag6_upper_layer_offset(const struct sk_buff *skb, u8 *nexthdr, __be16 *frag_off)
{
	int start = (int)sizeof(struct ipv6_header);
	u8 nh = *nexthdr;

	*frag_off = 0;
	while (frag6_is_ext_hdr(nh)) {
		u8 hp[2];
		int hdrlen;

		if (nh == NEXTHDR_NONE)
			return -1;
		if (frag6_read(skb, start, hp, 2) < 0)
			return -1;
		if (nh == NEXTHDR_FRAGMENT) {
			struct frag6_hdr fh;

			if (frag6_read(skb, start, &fh, sizeof(fh)) < 0)
				return -1;
			*frag_off = (__be16)(fh.frag_off & htons(IP6_FRAG_OFFSET_MASK));
			if (*frag_off)
				break;
			hdrlen = 8;
		} else if (nh == NEXTHDR_AUTH) {
			hdrlen = (hp[1] + 2) << 2;
		} else {
			hdrlen = (hp[1] + 1) << 3;
		}
		nh = hp[0];
		start += hdrlen;
	}
	*nexthdr = nh;
	return start;
}

// A first fragment must hold the whole header chain and the start of the upper layer.
static bool frag6_first_truncated(const struct sk_buff *skb)
{
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	__be16 frag_off;
	int offset = frag6_upper_layer_offset(skb, &nexthdr, &frag_off);

	if (offset < 0 || frag_off)
		return false;
	switch (nexthdr) {
	case NEXTHDR_TCP:
		offset += 20;
		break;
	case NEXTHDR_UDP:
	case NEXTHDR_ICMP:
		offset += 8;
		break;
	default:
		offset += 1;
	}
	return (int)skb->len - skb_network_offset(skb) < offset;
}

int ipv6_frag_receive(struct sk_buff *skb)
{
	struct net_namespace *net = frag6_net(skb);
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	struct frag6_hdr *fhdr;
	u32 prob_offset = 0;
	u16 nhoff;
	int ret;

	if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED)
		goto fail_hdr;
	frag6_stats_inc(net, ipv6_mib::ReasmReqds);
	// A jumbogram cannot be fragmented.
	if (hdr->payload_len == 0)
		goto fail_hdr;
	if (!skb_may_pull(skb, (unsigned int)(skb_transport_offset(skb) + (int)sizeof(struct frag6_hdr))))
		goto fail_hdr;
	hdr = ipv6_hdr(skb);
	fhdr = (struct frag6_hdr *)skb_transport_header(skb);

	if (!(fhdr->frag_off & htons(IP6_FRAG_OFFSET_MASK | IP6_FRAG_MORE))) {
		// An atomic fragment: the packet is whole already.
		skb->transport_header = (u16)(skb->transport_header + sizeof(struct frag6_hdr));
		frag6_stats_inc(net, ipv6_mib::ReasmOKs);
		IP6CB(skb)->nhoff = (u16)((u8 *)fhdr - skb_network_header(skb));
		IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
		IP6CB(skb)->frag_max_size = (u16)(ntohs(hdr->payload_len) + sizeof(struct ipv6_header));
		return 1;
	}
	if (frag6_first_truncated(skb)) {
		frag6_stats_inc(net, ipv6_mib::InHdrErrors);
		frag6_param_prob(skb, ICMPV6_HDR_INCOMP, 0);
		return -1;
	}

	{
		struct frag6_key key;
		memset(&key, 0, sizeof(key));
		key.saddr = hdr->saddr;
		key.daddr = hdr->daddr;
		key.user = IP6_DEFRAG_LOCAL_DELIVER;
		key.id = fhdr->identification;
		// Fragments of a global packet meet whatever device they came in on.
		if (skb->dev && (ipv6_addr_type(&hdr->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)))
			key.iif = (u32)skb->dev->ifindex;

		struct fqdir *fqdir = net->ipv6.fqdir;
		struct inet_frag_queue *q = fqdir ? inet_frag_find(fqdir, &key) : nullptr;
		if (!q) {
			frag6_stats_inc(net, ipv6_mib::ReasmFails);
			kfree_skb(skb);
			return -1;
		}
		struct frag6_queue *fq = fq_of(q);
		nhoff = IP6CB(skb)->nhoff;
		spin_lock(&q->lock);
		fq->iif = skb->dev ? skb->dev->ifindex : 0;
		ret = frag6_queue_add(fq, skb, fhdr, nhoff, &prob_offset);
		spin_unlock(&q->lock);
		inet_frag_put(q);
	}
	if (prob_offset) {
		frag6_stats_inc(net, ipv6_mib::InHdrErrors);
		frag6_param_prob(skb, ICMPV6_HDR_FIELD, prob_offset);
	}
	return ret;

fail_hdr:
	frag6_stats_inc(net, ipv6_mib::InHdrErrors);
	frag6_param_prob(skb, ICMPV6_HDR_FIELD, (u32)(skb->transport_header - skb->network_header));
	return -1;
}

/* ---- Settings ---- */

static struct ctl_table ip6_frags_ns_ctl_table[] = {
	{.procname = "ip6frag_high_thresh", .data = nullptr, .maxlen = sizeof(long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ip6frag_low_thresh", .data = nullptr, .maxlen = sizeof(long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ip6frag_time", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
};
#define IP6_FRAGS_NS_ENTRIES (sizeof(ip6_frags_ns_ctl_table) / sizeof(ip6_frags_ns_ctl_table[0]))

static struct ctl_table ip6_frags_ctl_table[] = {
	{.procname = "ip6frag_secret_interval", .data = &ip6frag_secret_interval, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
};
static struct ctl_table_header *ip6_ctl_header;

static int ip6_frags_ns_sysctl_register(struct net_namespace *net)
{
	struct ctl_table *table = ip6_frags_ns_ctl_table;

	if (net != &init_net) {
		table = (struct ctl_table *)kmemdup(table, sizeof(ip6_frags_ns_ctl_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	struct fqdir *fqdir = net->ipv6.fqdir;
	// Each threshold is bounded by the other.
	table[0].data = &fqdir->high_thresh;
	table[0].extra1 = &fqdir->low_thresh;
	table[1].data = &fqdir->low_thresh;
	table[1].extra2 = &fqdir->high_thresh;
	table[2].data = &fqdir->timeout;
	net->ipv6.frags_hdr = register_net_sysctl_sz(net, "net/ipv6", table, IP6_FRAGS_NS_ENTRIES);
	if (!net->ipv6.frags_hdr) {
		if (net != &init_net)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

static void ip6_frags_ns_sysctl_unregister(struct net_namespace *net)
{
	struct ctl_table *table = net->ipv6.frags_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv6.frags_hdr);
	net->ipv6.frags_hdr = nullptr;
	if (table != ip6_frags_ns_ctl_table)
		kfree(table);
}

static int ipv6_frags_net_init(struct net_namespace *net)
{
	int res = fqdir_init(&net->ipv6.fqdir, &ipv6_frags, net);

	if (res < 0)
		return res;
	struct fqdir *fqdir = net->ipv6.fqdir;
	fqdir->high_thresh = 4 * 1024 * 1024;
	fqdir->low_thresh = 3 * 1024 * 1024;
	fqdir->timeout = 60 * HZ;
	res = ip6_frags_ns_sysctl_register(net);
	if (res < 0) {
		fqdir_exit(fqdir);
		net->ipv6.fqdir = nullptr;
	}
	return res;
}

// No new queue from here on, and pending timers leave their queues to the teardown.
static void ipv6_frags_net_pre_exit(struct net_namespace *net)
{
	WRITE_ONCE(net->ipv6.fqdir->high_thresh, 0);
	WRITE_ONCE(net->ipv6.fqdir->dead, true);
}

static void ipv6_frags_net_exit(struct net_namespace *net)
{
	ip6_frags_ns_sysctl_unregister(net);
	fqdir_exit(net->ipv6.fqdir);
	net->ipv6.fqdir = nullptr;
}

static struct pernet_operations ip6_frags_ops = {
	.ops_link = LIST_HEAD_INIT(ip6_frags_ops.ops_link),
	.init = ipv6_frags_net_init,
	.pre_exit = ipv6_frags_net_pre_exit,
	.exit = ipv6_frags_net_exit,
};

static const struct inet6_protocol frag_protocol = {
	.handler = ipv6_frag_receive,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};

/* ---- Start-up ---- */

int ipv6_frag_setup(void)
{
	int ret;

	ipv6_frags.constructor = ipv6_frag_queue_init;
	ipv6_frags.destructor = nullptr;
	ipv6_frags.queue_size = sizeof(struct frag6_queue);
	ipv6_frags.expire = ipv6_frag_expire;
	ipv6_frags.cache_name = "ip6-frags";
	ipv6_frags.hash_params.key_len = 0;
	ipv6_frags.hash_params.key_offset = offsetof(struct inet_frag_queue, key);
	ipv6_frags.hash_params.head_offset = offsetof(struct inet_frag_queue, node);
	ipv6_frags.hash_params.automatic_shrinking = true;
	ipv6_frags.hash_params.hashfn = ipv6_frag_key_hash;
	ipv6_frags.hash_params.obj_hashfn = ipv6_frag_obj_hash;
	ipv6_frags.hash_params.obj_cmpfn = ipv6_frag_obj_cmp;
	ret = inet_frags_init(&ipv6_frags);
	if (ret)
		return ret;
	// Dying namespaces hand their queues to the engine's workqueue.
	if (!inet_frag_wq) {
		ret = inet_frag_wq_setup();
		if (ret)
			goto err_protocol;
	}
	ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	if (ret)
		goto err_protocol;
	ret = -ENOMEM;
	ip6_ctl_header = register_net_sysctl_sz(&init_net, "net/ipv6", ip6_frags_ctl_table,
						 sizeof(ip6_frags_ctl_table) / sizeof(ip6_frags_ctl_table[0]));
	if (!ip6_ctl_header)
		goto err_sysctl;
	ret = register_pernet_subsys(&ip6_frags_ops);
	if (ret)
		goto err_pernet;
	return 0;

err_pernet:
	unregister_net_sysctl_table(ip6_ctl_header);
	ip6_ctl_header = nullptr;
err_sysctl:
	inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
err_protocol:
	inet_frags_fini(&ipv6_frags);
	return ret;
}

void ipv6_frag_teardown(void)
{
	unregister_net_sysctl_table(ip6_ctl_header);
	ip6_ctl_header = nullptr;
	unregister_pernet_subsys(&ip6_frags_ops);
	inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	inet_frags_fini(&ipv6_frags);
}
