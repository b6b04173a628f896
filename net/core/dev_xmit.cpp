// The transmit path: queueing length, egress hooks, queue selection, the
// hand-off to a queue's discipline or, on queueless devices, straight to
// the driver; the driver hand-off itself, the transmit softirq and the
// forward-path walk.
#include <zelvo/netdevice.h>
#include <net/dst_cache.h>
#include <zelvo/bug.h>
#include <zelvo/filter.h>
#include <zelvo/inet.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netfilter.h>
#include <zelvo/bpf.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/flow_dissector.h>
#include <net/pkt_cls.h>
#include <net/qdisc.h>
#include <net/sock.h>

// Segmentation kinds of gso_type (the device feature of each is 16 bits higher).
#define GSO_KIND_TCPV4 (1u << (NETDEV_FEAT_TX_TSO_BIT - NETDEV_FEAT_GSO_SHIFT))
#define GSO_KIND_TCPV6 (1u << (NETDEV_FEAT_TX_TSO6_BIT - NETDEV_FEAT_GSO_SHIFT))
#define GSO_KIND_UDP_L4 (1u << (NETDEV_FEAT_TX_GSO_UDP_L4_BIT - NETDEV_FEAT_GSO_SHIFT))
#define GSO_KIND_ROBUST (1u << (NETDEV_FEAT_TX_GSO_ROBUST_BIT - NETDEV_FEAT_GSO_SHIFT))
#define NO_SOCK_QUEUE 0xFFFF

void qdisc_len_init(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int hdr_len, segs;

	qdisc_skb_cb(skb)->pkt_len = skb->len;
	if (!shinfo->gso_size || !skb_has_transport_header(skb))
		return;
	hdr_len = (unsigned int)skb_transport_offset(skb);
	if (shinfo->gso_type & (GSO_KIND_TCPV4 | GSO_KIND_TCPV6)) {
		u8 doff;

		// The data offset's high nibble, in 4-byte words.
		if (skb_copy_bits(skb, (int)hdr_len + 12, &doff, 1) == 0)
			hdr_len += (doff >> 4) * 4u;
	} else if (shinfo->gso_type & GSO_KIND_UDP_L4) {
		if (skb->len >= hdr_len + 8)
			hdr_len += 8;
	}
	if (shinfo->gso_type & GSO_KIND_ROBUST) {
		// An untrusted source: count the segments from the payload.
		int payload = (int)skb->len - (int)hdr_len;

		if (payload <= 0)
			return;
		segs = DIV_ROUND_UP((unsigned int)payload, shinfo->gso_size);
	} else {
		segs = shinfo->gso_segs;
	}
	qdisc_skb_cb(skb)->pkt_len += (segs - 1) * hdr_len;
}

static void warn_bad_queue(struct net_device *dev, unsigned int queue_index)
{
	if (net_ratelimit())
		pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, queue_index,
			dev->real_num_tx_queues);
}

int netdev_txq_to_tc(struct net_device *dev, unsigned int txq)
{
	if (!dev->num_tc)
		return 0;
	for (int i = 0; i < 16; i++) {
		const struct netdev_tc_txq *tc = &dev->tc_to_txq[i];

		if (txq - tc->offset < tc->count)
			return i;
	}
	return -1;
}

u16 netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	struct sock *sk = skb->sk;
	int queue_index = -1, new_index;

	if (!sb_dev)
		sb_dev = dev;
	if (sk && sk->skc_tx_queue_mapping != NO_SOCK_QUEUE)
		queue_index = sk->skc_tx_queue_mapping;
	if (queue_index >= 0 && !skb->ooo_okay && (unsigned int)queue_index < dev->real_num_tx_queues)
		return (u16)queue_index;

	u32 qoffset = 0, qcount = dev->real_num_tx_queues;
	if (dev->num_tc) {
		u8 tc = dev->prio_tc_map[skb->priority & 15] & 15;

		qoffset = sb_dev->tc_to_txq[tc].offset;
		qcount = sb_dev->tc_to_txq[tc].count;
		if (unlikely(!qcount)) {
			if (net_ratelimit())
				pr_warn("%s: invalid qcount, qoffset %u for tc %u\n", sb_dev->name, qoffset, tc);
			qoffset = 0;
			qcount = dev->real_num_tx_queues;
		}
	}
	if (skb->queue_mapping) {
		// A recorded receive queue maps onto the range.
		u32 hash = skb->queue_mapping - 1u;

		if (hash >= qoffset)
			hash -= qoffset;
		while (unlikely(hash >= qcount))
			hash -= qcount;
		new_index = (int)(hash + qoffset);
	} else {
		if (!skb->hash)
			__skb_get_hash(skb);
		new_index = (int)((u32)(((u64)skb->hash * qcount) >> 32) + qoffset);
	}

	if (new_index != queue_index && sk && sk_fullsock(sk) && READ_ONCE(sk->sk_dst_cache)) {
		if (!WARN_ON_ONCE(new_index == NO_SOCK_QUEUE))
			sk->skc_tx_queue_mapping = (u16)new_index;
	}
	return (u16)new_index;
}

u16 dev_pick_tx_zero(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	(void)dev, (void)skb, (void)sb_dev;
	return 0;
}

u16 dev_pick_tx_cpu_id(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	(void)dev, (void)skb, (void)sb_dev;
	return 0;
}

netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features)
{
	(void)skb, (void)dev;
	return features;
}

void netdev_xmit_skip_txqueue(bool skip) { softnet_data.xmit_skip_txq = skip; }

struct netdev_queue *pick_tx_queue(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	unsigned int queue_index = 0;

	if (dev->real_num_tx_queues != 1) {
		const struct net_device_ops *ops = dev->device_ops;

		if (ops && ops->ndo_select_queue)
			queue_index = ops->ndo_select_queue(dev, skb, sb_dev);
		else
			queue_index = netdev_pick_tx(dev, skb, sb_dev);
		if (unlikely(queue_index >= dev->real_num_tx_queues)) {
			warn_bad_queue(dev, queue_index);
			queue_index = 0;
		}
	}
	skb->queue_mapping = (u16)queue_index;
	return netdev_get_tx_queue(dev, queue_index);
}

// The packet goes to the discipline, or past it when it is empty and may be bypassed.
static int dev_xmit_via_qdisc(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
			      struct netdev_queue *txq)
{
	spinlock_t *root_lock = qdisc_lock(q);
	struct sk_buff *to_free = nullptr;
	int rc;

	if (q->flags & QF_LOCKLESS) {
		if ((q->flags & QF_CAN_BYPASS) && qdisc_is_empty(q) && qdisc_try_start_run(q)) {
			if (qdisc_is_empty(q)) {
				qdisc_bstats_update(q, skb);
				if (sch_direct_xmit(skb, q, dev, txq, nullptr, true) && !qdisc_is_empty(q))
					__qdisc_run(q);
				qdisc_finish_run(q);
				return QDISC_XMIT_SUCCESS;
			}
			rc = q->enqueue(skb, q, &to_free) & QDISC_XMIT_MASK;
			__qdisc_run(q);
			qdisc_finish_run(q);
		} else {
			rc = q->enqueue(skb, q, &to_free) & QDISC_XMIT_MASK;
			qdisc_run_if_idle(q);
		}
		goto free;
	}

	spin_lock(root_lock);
	if (unlikely(test_bit(QS_DEACTIVATED, &q->state))) {
		qdisc_drop_list_add(skb, &to_free);
		rc = QDISC_XMIT_DROP;
	} else if ((q->flags & QF_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_try_start_run(q)) {
		qdisc_bstats_update(q, skb);
		if (sch_direct_xmit(skb, q, dev, txq, root_lock, true))
			__qdisc_run(q);
		qdisc_finish_run(q);
		rc = QDISC_XMIT_SUCCESS;
	} else {
		rc = q->enqueue(skb, q, &to_free) & QDISC_XMIT_MASK;
		if (qdisc_try_start_run(q)) {
			__qdisc_run(q);
			qdisc_finish_run(q);
		}
	}
	spin_unlock(root_lock);
free:
	if (unlikely(to_free))
		kfree_skb_list_reason(to_free, DROP_REASON_QDISC_DROP);
	return rc;
}

// The egress hooks. Null: the packet is gone and *ret is the result.
static struct sk_buff *egress_hooks(struct sk_buff *skb, struct net_device *dev, int *ret)
{
	struct nf_hook_entries *e = READ_ONCE(dev->nf_egress_hooks);
	struct bpf_mprog_entry *entry;
	int verdict;

	if (!skb->nf_skip_egress && e) {
		struct nf_hook_state state = {NF_NETDEV_EGRESS, NFPROTO_NETDEV, nullptr, dev, nullptr, dev_net(dev), nullptr};

		verdict = nf_hook_slow(skb, &state, e, 0);
		if (verdict != NF_VERDICT_ACCEPT) {
			*ret = verdict == NF_VERDICT_DROP ? 0 : NET_RX_DROP;
			return nullptr;
		}
	}
	softnet_data.xmit_skip_txq = false;
	skb->nf_skip_egress = 1;
	entry = READ_ONCE(dev->tc_egress_entry);
	if (entry) {
		verdict = TC_VERDICT_NEXT;
		if (static_key_enabled(&tcx_needed_key)) {
			verdict = tc_progs_run(entry, skb);
			if (verdict == TC_VERDICT_OK)
				skb->tc_index = ((struct tc_skb_cb *)skb->cb)->bpf.tc_classid;
		}
		if (verdict != TC_VERDICT_OK && verdict != TC_VERDICT_SHOT && verdict != TC_VERDICT_REDIRECT)
			verdict = tc_chain_run(entry, skb);
		switch (verdict) {
		case TC_VERDICT_SHOT:
			kfree_skb_reason(skb, DROP_REASON_TC_EGRESS);
			*ret = NET_RX_DROP;
			return nullptr;
		case TC_VERDICT_STOLEN:
		case TC_VERDICT_QUEUED:
		case TC_VERDICT_TRAP:
			consume_skb(skb);
			*ret = 0;
			return nullptr;
		case TC_VERDICT_REDIRECT:
			skb_do_redirect(skb);
			*ret = 0;
			return nullptr;
		case TC_VERDICT_CONSUMED:
			*ret = 0;
			return nullptr;
		default:
			break;
		}
	}
	skb->nf_skip_egress = 0;
	return skb;
}

int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev)
{
	struct net_device *dev = skb->dev;
	struct netdev_queue *txq = nullptr;
	struct Qdisc *q;
	int rc = -ENOMEM;
	bool again = false, lockless;

	skb_reset_mac_header(skb);
	if (unlikely(skb_shinfo(skb)->tx_flags & SKB_TSTAMP_SCHED))
		__skb_tstamp_tx(skb, nullptr, nullptr, skb->sk, SCM_TSTAMP_SCHED);

	local_bh_disable();
	qdisc_len_init(skb);
	skb->tc_at_ingress = 0;

	if (static_key_enabled(&egress_needed_key)) {
		skb = egress_hooks(skb, dev, &rc);
		if (!skb)
			goto out;
		if (softnet_data.xmit_skip_txq) {
			unsigned int index = skb->queue_mapping;

			if (index >= dev->real_num_tx_queues) {
				warn_bad_queue(dev, index);
				index = 0;
			}
			txq = netdev_get_tx_queue(dev, index);
		}
	}

	if (dev->priv_flags & PRIV_XMIT_DST_RELEASE)
		skb_dst_drop(skb);
	else
		skb_dst_force(skb);

	if (!txq)
		txq = pick_tx_queue(dev, skb, sb_dev);
	q = READ_ONCE(txq->qdisc);
	// A queue not yet given a discipline sends as a queueless one does.
	if (q && q->enqueue) {
		struct qdisc_size_table *stab = READ_ONCE(q->stab);

		if (unlikely(stab))
			qdisc_size_table_apply(skb, stab);
		rc = dev_xmit_via_qdisc(skb, q, dev, txq);
		goto out;
	}

	// A queueless device: loopback, tunnels and other virtual devices.
	if (dev->flags & IFFLAG_UP) {
		if (READ_ONCE(txq->xmit_lock_owner) == 0 || softnet_data.xmit_depth > XMIT_RECURSION_LIMIT) {
			if (net_ratelimit())
				pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
			goto drop;
		}
		skb = validate_xmit_skb(skb, dev, &again);
		if (!skb) {
			rc = -ENOMEM;
			goto out;
		}
		lockless = dev->features & NETDEV_FEAT(TX_LOCKLESS);
		if (!lockless)
			WRITE_ONCE(txq->xmit_lock_owner, 0);
		if (!netif_xmit_stopped(txq)) {
			softnet_data.xmit_depth++;
			skb = dev_hard_start_xmit(skb, dev, txq, &rc);
			softnet_data.xmit_depth--;
			if (dev_xmit_complete(rc)) {
				if (!lockless)
					WRITE_ONCE(txq->xmit_lock_owner, -1);
				goto out;
			}
		}
		if (!lockless)
			WRITE_ONCE(txq->xmit_lock_owner, -1);
		if (net_ratelimit())
			pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
	}
drop:
	rc = -ENETDOWN;
	local_bh_enable();
	dev_core_stats_tx_dropped_inc(dev);
	kfree_skb_list(skb);
	return rc;
out:
	local_bh_enable();
	return rc;
}

struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq,
				    int *ret)
{
	struct sk_buff *skb = first;
	int rc = NETDEV_TX_OK;

	while (skb) {
		struct sk_buff *next = skb->next;
		bool more = next != nullptr;

		skb_mark_not_on_list(skb);
		if (dev_nit_active(dev))
			dev_queue_xmit_nit(skb, dev);
		if (dev->tx_mangle_hook) {
			skb = dev->tx_mangle_hook(dev, skb);
			// The hook took the packet: as good as sent.
			if (!skb) {
				rc = NETDEV_TX_OK;
				goto next;
			}
		}
		softnet_data.xmit_more = more;
		rc = dev->device_ops->ndo_start_xmit(skb, dev);
		if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
			WRITE_ONCE(txq->trans_start, jiffies);
		if (unlikely(!dev_xmit_complete(rc))) {
			skb->next = next;
			goto out;
		}
	next:
		skb = next;
		if (skb && netif_tx_queue_stopped(txq)) {
			rc = NETDEV_TX_BUSY;
			break;
		}
	}
out:
	*ret = rc;
	return skb;
}

int __dev_direct_xmit(struct sk_buff *skb, u16 queue_id)
{
	struct net_device *dev = skb->dev;
	struct sk_buff *orig_skb = skb;
	struct netdev_queue *txq;
	int ret = NETDEV_TX_BUSY;
	bool again = false, lockless;

	if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
		goto drop;
	skb = validate_xmit_skb_list(skb, dev, &again);
	if (skb != orig_skb)
		goto drop;
	skb->queue_mapping = queue_id;
	txq = netdev_get_tx_queue(dev, queue_id);

	local_bh_disable();
	softnet_data.xmit_depth++;
	lockless = dev->features & NETDEV_FEAT(TX_LOCKLESS);
	if (!lockless)
		WRITE_ONCE(txq->xmit_lock_owner, 0);
	if (!netif_xmit_frozen_or_drv_stopped(txq)) {
		softnet_data.xmit_more = false;
		ret = dev->device_ops->ndo_start_xmit(skb, dev);
		if (ret == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
			WRITE_ONCE(txq->trans_start, jiffies);
	}
	if (!lockless)
		WRITE_ONCE(txq->xmit_lock_owner, -1);
	softnet_data.xmit_depth--;
	local_bh_enable();
	return ret;
drop:
	dev_core_stats_tx_dropped_inc(dev);
	kfree_skb_list(skb);
	return NET_RX_DROP;
}

void __netif_schedule(struct Qdisc *q)
{
	unsigned long flags;

	if (test_and_set_bit(QS_SCHED, &q->state))
		return;
	local_irq_save(flags);
	q->next_sched = nullptr;
	*softnet_data.tx_sched_tail = q;
	softnet_data.tx_sched_tail = &q->next_sched;
	softirq_raise_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}

void netif_schedule_queue(struct netdev_queue *txq)
{
	rcu_read_lock();
	if (!netif_xmit_stopped(txq))
		__netif_schedule(READ_ONCE(txq->qdisc));
	rcu_read_unlock();
}

void netif_tx_wake_queue(struct netdev_queue *txq)
{
	if (test_and_clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state)) {
		rcu_read_lock();
		__netif_schedule(READ_ONCE(txq->qdisc));
		rcu_read_unlock();
	}
}

void dev_free_list_run(void);

void net_tx_softirq(struct softirq_action *h)
{
	struct softnet_data *sd = &softnet_data;

	(void)h;
	dev_free_list_run();
	if (!sd->tx_sched_head)
		return;

	local_irq_disable();
	struct Qdisc *head = sd->tx_sched_head;
	sd->tx_sched_head = nullptr;
	sd->tx_sched_tail = &sd->tx_sched_head;
	local_irq_enable();

	rcu_read_lock();
	while (head) {
		struct Qdisc *q = head;

		head = head->next_sched;
		if (q->flags & QF_LOCKLESS) {
			if (test_bit(QS_DEACTIVATED, &q->state)) {
				clear_bit(QS_SCHED, &q->state);
				continue;
			}
			clear_bit(QS_SCHED, &q->state);
			qdisc_run_if_idle(q);
		} else {
			spinlock_t *root_lock = qdisc_lock(q);

			spin_lock(root_lock);
			clear_bit(QS_SCHED, &q->state);
			qdisc_run_if_idle(q);
			spin_unlock(root_lock);
		}
	}
	rcu_read_unlock();
}

int dev_fill_metadata_dst(struct net_device *dev, struct sk_buff *skb)
{
	const struct net_device_ops *ops = dev->device_ops;
	const struct metadata_dst *md;

	if (!ops || !ops->ndo_fill_metadata_dst)
		return -EINVAL;
	md = skb_metadata_dst(skb);
	if (!md || md->type != METADATA_IP_TUNNEL)
		return -ENOMEM;
	// The driver fills the information in: it works on a copy of the
	// packet's own, never on an entry other packets share.
	const struct ip_tunnel_info *shared = &md->u.tun_info;
	struct metadata_dst *copy = metadata_dst_alloc(shared->options_len, METADATA_IP_TUNNEL, GFP_ATOMIC);
	if (!copy)
		return -ENOMEM;
	struct ip_tunnel_info *info = &copy->u.tun_info;
	memcpy(info, shared, sizeof(*info) + shared->options_len);
	info->dst_cache = {};
	if (shared->dst_cache.cache && dst_cache_init(&info->dst_cache, GFP_ATOMIC)) {
		metadata_dst_free(copy);
		return -ENOMEM;
	}
	skb_dst_drop(skb);
	skb_dst_set(skb, &copy->dst);
	if (!(info->mode & IP_TUNNEL_INFO_TX))
		return -EINVAL;
	return ops->ndo_fill_metadata_dst(dev, skb);
}

int dev_fill_forward_path(const struct net_device *dev, const u8 *daddr, struct net_device_path_stack *stack)
{
	const struct net_device *last_dev;
	struct net_device_path_ctx ctx = {};
	struct net_device_path *path;
	int ret = 0;

	ctx.dev = dev;
	memcpy(ctx.daddr, daddr, sizeof(ctx.daddr));
	last_dev = ctx.dev;
	stack->num_paths = 0;
	while (ctx.dev && ctx.dev->device_ops && ctx.dev->device_ops->ndo_fill_forward_path) {
		last_dev = ctx.dev;
		if (WARN_ON_ONCE(stack->num_paths >= NET_DEVICE_PATH_STACK_MAX))
			return -1;
		path = &stack->path[stack->num_paths++];
		memset(path, 0, sizeof(*path));
		ret = ctx.dev->device_ops->ndo_fill_forward_path(&ctx, path);
		if (ret < 0)
			return -1;
		if (WARN_ON_ONCE(last_dev == ctx.dev))
			return -1;
	}
	if (!ctx.dev)
		return ret;
	if (WARN_ON_ONCE(stack->num_paths >= NET_DEVICE_PATH_STACK_MAX))
		return -1;
	path = &stack->path[stack->num_paths++];
	memset(path, 0, sizeof(*path));
	path->type = DEV_PATH_ETHERNET;
	path->dev = ctx.dev;
	return ret;
}
