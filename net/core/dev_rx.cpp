// The receive path: the core that hands every received packet to taps,
// hooks, the device's receive handler and the protocol handlers; the
// backlog that netif_rx parks packets on; list receive; forwarding into
// another device and looping sent packets back.
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/etherdevice.h>
#include <zelvo/filter.h>
#include <zelvo/if_vlan.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netfilter.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>
#include <zelvo/bpf.h>
#include <zelvo/checksum.h>
#include <zelvo/dump_stack.h>
#include <net/dsa.h>
#include <net/dst.h>
#include <net/netstamp.h>
#include <net/pkt_cls.h>
#include <net/tcx.h>
#include <net/qdisc.h>
#include <net/sock.h>

// Carries received packets from drivers and the backlog to the handlers that want them. netif_rx
// and the forwarding functions park packets on an input queue, from which backlog_poll feeds them
// to receive_core; netif_receive_skb and the list functions go there directly. receive_core runs
// under the RCU read lock and delivers one step late: the latest match waits in pt_prev, earlier
// ones get an extra reference, and the last takes over the packet's own. A packet may be replaced,
// freed or given another device on the way.
int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
int dev_weight = 64;
int dev_weight_rx_bias = 1;
int dev_rx_weight = 64;
int dev_weight_tx_bias = 1;
// Packets one discipline run may send: "dev_weight" times "dev_weight_tx_bias".
int tx_run_quota = 64;

static inline void net_timestamp_check(bool cond, struct sk_buff *skb)
{
	// A stamp already present is kept. Callers pass opposite readings of netdev_tstamp_prequeue,
	// so a packet is stamped either on entry, before any queueing, or later in receive_core.
	if (cond && !skb->tstamp && net_timestamps_wanted())
		skb->tstamp = ktime_get_real();
}

// The memory-reserve state of a packet: only while reserve sockets exist.
static inline bool skb_reserve_state(const struct sk_buff *skb) { return sk_memalloc_socks() && skb->pfmemalloc; }

// Runs fn with the task allowed into the memory reserves when pfmemalloc says so.
template <typename Fn> static inline auto with_reserve(bool pfmemalloc, Fn fn)
{
	// Remembered so that a task which already had the flag keeps it afterwards. Only this one bit
	// is restored; changes fn makes to other flags survive.
	unsigned int saved = current->flags & PF_MEMALLOC;

	if (pfmemalloc)
		current->flags |= PF_MEMALLOC;
	auto ret = fn();
	if (pfmemalloc)
		current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	return ret;
}

// One delivery: the handler owns the reference it is given.
static inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	// Returns before the count is raised, so on failure this handler misses the packet and the
	// caller's reference stays intact.
	if (unlikely(skb_unshare_user_frags_rx(skb, GFP_ATOMIC)))
		return -ENOMEM;
	refcount_inc(&skb->users);
	return pt_prev->handler(skb, skb->dev, pt_prev, orig_dev);
}

// Handlers of type in the list, through the deferral: the last is left in *pt.
static inline void deliver_ptype_list(struct sk_buff *skb, struct packet_type **pt, struct net_device *orig_dev,
				      __be16 type, struct list_head *head)
{
	// If P is already pending and A and B match, P and A are called here with a reference each,
	// and B is handed back as the new pending handler.
	struct packet_type *ptype, *pt_prev = *pt;

	list_for_each_entry_rcu(ptype, head, link) {
		if (ptype->type != type)
			continue;
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	*pt = pt_prev;
}

// Only these protocols may use the memory reserves.
static bool reserve_protocol(const struct sk_buff *skb)
{
	switch (be16_to_cpu(skb->protocol)) {
	case ETHERTYPE_ARP:
	case ETHERTYPE_IPV4:
	case ETHERTYPE_IPV6:
	case ETHERTYPE_8021Q:
	case ETHERTYPE_8021AD:
		return true;
	default:
		return false;
	}
}

int tc_chain_run(struct bpf_mprog_entry *entry, struct sk_buff *skb)
{
	struct mini_Qdisc *miniq = READ_ONCE(tcx_entry(entry)->miniq);
	struct tc_skb_cb *cb = (struct tc_skb_cb *)skb->cb;
	struct tcf_result res;
	int ret;

	if (!miniq)
		return TC_VERDICT_NEXT;
	cb->mru = 0;
	cb->post_ct = 0;
	if (miniq->cpu_bstats)
		gnet_stats_basic_update(miniq->cpu_bstats, qdisc_pkt_len(skb), qdisc_pkt_segs(skb));
	ret = tcf_classify(skb, miniq->block, miniq->filter_list, &res, false);
	switch (ret) {
	case TC_VERDICT_SHOT:
		if (miniq->cpu_qstats)
			miniq->cpu_qstats->drops++;
		break;
	case TC_VERDICT_OK:
	case TC_VERDICT_RECLASSIFY:
		// Only the minor part, the low 16 bits of the class id, is kept: 0x10020 gives 0x20.
		skb->tc_index = (u16)TC_H_MIN(res.classid);
		break;
	default:
		break;
	}
	return ret;
}

// The attached programs in order until one says something other than "next".
int tc_progs_run(struct bpf_mprog_entry *entry, struct sk_buff *skb)
{
	int ret = TC_VERDICT_NEXT;

	bpf_compute_data_pointers(skb);
	for (struct bpf_prog **p = entry->progs; *p; p++) {
		ret = (int)bpf_prog_run(*p, skb);
		if (ret != TC_VERDICT_NEXT)
			break;
	}
	return ret;
}

// The ingress classification hook. Null: the packet is gone (*ret says how); *another: classify again.
static struct sk_buff *ingress_classify(struct sk_buff *skb, struct packet_type **pt_prev, int *ret,
					struct net_device *orig_dev, bool *another)
{
	struct bpf_mprog_entry *entry = READ_ONCE(skb->dev->tc_ingress_entry);
	int sch_ret;

	if (!entry)
		return skb;
	// A pending tap is served first, since classification may change, redirect or free the packet.
	if (*pt_prev) {
		*ret = deliver_skb(skb, *pt_prev, orig_dev);
		*pt_prev = nullptr;
	}
	skb->tc_at_ingress = 1;
	qdisc_skb_cb(skb)->pkt_len = skb->len;
	sch_ret = TC_VERDICT_NEXT;
	if (static_key_enabled(&tcx_needed_key)) {
		// The programs see the packet from its link header on, while the receive path keeps data
		// just past it. The pull afterwards restores that.
		skb_push(skb, skb->mac_len);
		sch_ret = tc_progs_run(entry, skb);
		skb_pull(skb, skb->mac_len);
		if (sch_ret == TC_VERDICT_OK)
			skb->tc_index = ((struct tc_skb_cb *)skb->cb)->bpf.tc_classid;
	}
	// Only OK, SHOT and REDIRECT from the programs are final. After any other answer the filter
	// chain runs and its verdict counts instead.
	if (sch_ret != TC_VERDICT_OK && sch_ret != TC_VERDICT_SHOT && sch_ret != TC_VERDICT_REDIRECT)
		sch_ret = tc_chain_run(entry, skb);
	switch (sch_ret) {
	case TC_VERDICT_SHOT:
		kfree_skb_reason(skb, DROP_REASON_TC_INGRESS);
		*ret = NET_RX_DROP;
		return nullptr;
	case TC_VERDICT_STOLEN:
	case TC_VERDICT_QUEUED:
	case TC_VERDICT_TRAP:
		consume_skb(skb);
		*ret = NET_RX_SUCCESS;
		return nullptr;
	case TC_VERDICT_REDIRECT:
		skb_push(skb, skb->mac_len);
		// -EAGAIN leaves the packet with this path, so the link header is pulled off again and
		// receive_core starts another round. With other results the packet is no longer ours.
		if (skb_do_redirect(skb) == -EAGAIN) {
			skb_pull(skb, skb->mac_len);
			*another = true;
			return skb;
		}
		*ret = NET_RX_SUCCESS;
		return nullptr;
	case TC_VERDICT_CONSUMED:
		*ret = NET_RX_SUCCESS;
		return nullptr;
	default:
		return skb;
	}
}

// The netfilter ingress hook: negative when the packet is gone.
static int ingress_netfilter(struct sk_buff *skb, struct packet_type **pt_prev, int *ret,
			     struct net_device *orig_dev)
{
	struct nf_hook_entries *e = READ_ONCE(skb->dev->nf_ingress_hooks);
	struct nf_hook_state state;
	int verdict;

	if (!e)
		return 0;
	if (*pt_prev) {
		*ret = deliver_skb(skb, *pt_prev, orig_dev);
		*pt_prev = nullptr;
	}
	state = {NF_NETDEV_INGRESS, NFPROTO_NETDEV, skb->dev, nullptr, nullptr, dev_net(skb->dev), nullptr};
	verdict = nf_hook_slow(skb, &state, e, 0);
	return verdict == NF_VERDICT_ACCEPT ? 0 : -1;
}

// On return *pskb may be a different packet, and it may be used only if *handler_out was set. That
// handler is still owed one call: receive_one makes it at once, receive_list_core gathers such
// packets into runs. The caller must set *handler_out to null beforehand, because it is written
// only on success.
int receive_core(struct sk_buff **pskb, bool pfmemalloc, struct packet_type **handler_out)
{
	struct packet_type *ptype, *pt_prev = nullptr;
	struct sk_buff *skb = *pskb;
	struct net_device *orig_dev = skb->dev;
	rx_handler_func_t *rx_handler;
	bool deliver_exact = false;
	int ret = NET_RX_DROP;
	__be16 type;

	net_timestamp_check(!READ_ONCE(netdev_tstamp_prequeue), skb);
	skb_reset_network_header(skb);
	if (!skb_has_transport_header(skb))
		skb_reset_transport_header(skb);
	skb_update_mac_len(skb);

// Each jump back here happens with pt_prev already delivered or empty, so no pending handler is
// lost. orig_dev is not set again: it stays the arrival device while skb->dev may change.
another_round:
	skb->skb_iif = skb->dev->ifindex;
	softnet_data.processed_count++;

	if (static_key_enabled(&generic_xdp_needed_key)) {
		if (do_xdp_generic(READ_ONCE(skb->dev->xdp_generic_prog), &skb) != XDP_PASS_VERDICT) {
			ret = NET_RX_DROP;
			goto out;
		}
	}

	if (ethertype_is_vlan(skb->protocol)) {
		skb = skb_vlan_untag(skb);
		if (unlikely(!skb))
			goto out;
	}

	// The flag works once and is cleared as it is used. The jump passes over the taps as well as
	// the ingress hooks.
	if (skb->tc_skip_classify) {
		skb->tc_skip_classify = 0;
		goto skip_classify;
	}

	// Reserve packets are kept from the taps, so that scarce emergency memory is not tied up by
	// packet capture.
	if (!pfmemalloc) {
		list_for_each_entry_rcu(ptype, &ptype_all, link) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
		list_for_each_entry_rcu(ptype, &skb->dev->tap_list, link) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
	}

	if (static_key_enabled(&ingress_needed_key)) {
		bool another = false;

		skb->nf_skip_egress = 1;
		skb = ingress_classify(skb, &pt_prev, &ret, orig_dev, &another);
		if (another)
			goto another_round;
		if (!skb)
			goto out;
		skb->nf_skip_egress = 0;
		if (ingress_netfilter(skb, &pt_prev, &ret, orig_dev) < 0) {
			skb = nullptr;
			goto out;
		}
	}
	skb->redirected = 0;

skip_classify:
	if (pfmemalloc && !reserve_protocol(skb))
		goto drop;

	if (skb_vlan_tag_present(skb)) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		// True means the packet has a new device and starts over there. False with a null packet
		// means it is gone; otherwise no VLAN device took it and the tag is still set.
		if (vlan_do_receive(&skb))
			goto another_round;
		if (unlikely(!skb))
			goto out;
	}

	rx_handler = READ_ONCE(skb->dev->rx_handler);
	if (rx_handler) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		switch (rx_handler(&skb)) {
		case RX_HANDLER_CONSUMED:
			ret = NET_RX_SUCCESS;
			goto out;
		case RX_HANDLER_ANOTHER:
			goto another_round;
		// Exact delivery leaves out the general ptype_base handlers. Those bound to a device still
		// get the packet, and if none does, it counts as having no handler rather than as dropped.
		case RX_HANDLER_EXACT:
			deliver_exact = true;
			break;
		case RX_HANDLER_PASS:
			break;
		default:
			BUG();
		}
	}

	if (unlikely(skb_vlan_tag_present(skb)) && !dev_is_switch_conduit(skb->dev)) {
	check_vlan_id:
		// Id 0 is a priority tag that names no VLAN, so the frame goes on as untagged once the tag
		// is cleared. A further tag found beneath it is examined by the same test.
		if (skb_vlan_tag_get_id(skb)) {
			// Nobody claimed this VLAN.
			skb->pkt_type = PKT_TYPE_OTHERHOST;
		} else if (ethertype_is_vlan(skb->protocol)) {
			// A priority tag in front of a real tag: look at the inner one.
			__vlan_hwaccel_clear_tag(skb);
			skb = skb_vlan_untag(skb);
			if (unlikely(!skb))
				goto out;
			if (vlan_do_receive(&skb))
				goto another_round;
			if (unlikely(!skb))
				goto out;
			if (skb_vlan_tag_present(skb))
				goto check_vlan_id;
		}
		__vlan_hwaccel_clear_tag(skb);
		pt_prev = nullptr;
	}

	type = skb->protocol;
	if (likely(!deliver_exact))
		deliver_ptype_list(skb, &pt_prev, orig_dev, type, &ptype_base[type & PTYPE_HASH_MASK]);
	deliver_ptype_list(skb, &pt_prev, orig_dev, type, &orig_dev->proto_list);
	// Without this test the device's own handlers would be called twice for a packet that never
	// changed device.
	if (unlikely(skb->dev != orig_dev))
		deliver_ptype_list(skb, &pt_prev, orig_dev, type, &skb->dev->proto_list);

	if (pt_prev) {
		if (unlikely(skb_unshare_user_frags_rx(skb, GFP_ATOMIC)))
			goto drop;
		*handler_out = pt_prev;
		goto out;
	}
drop:
	if (!deliver_exact)
		dev_core_stats_rx_dropped_inc(skb->dev);
	else
		dev_core_stats_rx_nohandler_inc(skb->dev);
	kfree_skb_reason(skb, DROP_REASON_UNHANDLED_PROTO);
	ret = NET_RX_DROP;
out:
	*pskb = skb;
	return ret;
}

int receive_one(struct sk_buff *skb, bool pfmemalloc)
{
	struct net_device *orig_dev = skb->dev;
	struct packet_type *pt_prev = nullptr;
	int ret;

	ret = receive_core(&skb, pfmemalloc, &pt_prev);
	if (pt_prev)
		ret = pt_prev->handler(skb, skb->dev, pt_prev, orig_dev);
	return ret;
}

int netif_receive_skb_core(struct sk_buff *skb)
{
	int ret;

	rcu_read_lock();
	ret = receive_one(skb, false);
	rcu_read_unlock();
	return ret;
}

// receive_one with the task's memory-reserve flag for reserve packets.
static int receive_reserve(struct sk_buff *skb)
{
	bool pfmemalloc = skb_reserve_state(skb);

	return with_reserve(pfmemalloc, [&] { return receive_one(skb, pfmemalloc); });
}

int netif_receive_skb(struct sk_buff *skb)
{
	int ret;

	net_timestamp_check(READ_ONCE(netdev_tstamp_prequeue), skb);
	rcu_read_lock();
	ret = receive_reserve(skb);
	rcu_read_unlock();
	return ret;
}

// Delivers a collected run to its handler: the list function, else one by one.
static void deliver_sublist(struct list_head *head, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	if (!pt_prev || list_empty(head))
		return;
	if (pt_prev->list_handler) {
		pt_prev->list_handler(head, pt_prev, orig_dev);
		return;
	}
	while (!list_empty(head)) {
		struct sk_buff *skb = list_first_entry(head, struct sk_buff, list);

		skb_list_del_init(skb);
		pt_prev->handler(skb, skb->dev, pt_prev, orig_dev);
	}
}

static void receive_list_core(struct list_head *head, bool pfmemalloc)
{
	struct packet_type *pt_curr = nullptr;
	struct net_device *od_curr = nullptr;
	struct list_head sublist;

	INIT_LIST_HEAD(&sublist);
	while (!list_empty(head)) {
		struct sk_buff *skb = list_first_entry(head, struct sk_buff, list);
		struct net_device *orig_dev = skb->dev;
		struct packet_type *pt_prev = nullptr;

		skb_list_del_init(skb);
		receive_core(&skb, pfmemalloc, &pt_prev);
		if (!pt_prev)
			continue;
		// A run shares one handler and one arrival device. Packets for handlers A, A, B, A from
		// one device go out as runs of 2, 1 and 1, so their order is kept.
		if (pt_curr != pt_prev || od_curr != orig_dev) {
			deliver_sublist(&sublist, pt_curr, od_curr);
			INIT_LIST_HEAD(&sublist);
			pt_curr = pt_prev;
			od_curr = orig_dev;
		}
		list_add_tail(&skb->list, &sublist);
	}
	deliver_sublist(&sublist, pt_curr, od_curr);
}

void receive_list_internal(struct list_head *head)
{
	struct list_head sublist;

	for (struct list_head *p = head->next; p != head; p = p->next)
		net_timestamp_check(READ_ONCE(netdev_tstamp_prequeue), list_entry(p, struct sk_buff, list));

	rcu_read_lock();
	while (!list_empty(head)) {
		bool pfmemalloc = skb_reserve_state(list_first_entry(head, struct sk_buff, list));

		// The longest run with the same reserve state.
		INIT_LIST_HEAD(&sublist);
		while (!list_empty(head)) {
			struct sk_buff *skb = list_first_entry(head, struct sk_buff, list);

			if (skb_reserve_state(skb) != pfmemalloc)
				break;
			list_move_tail(&skb->list, &sublist);
		}
		with_reserve(pfmemalloc, [&] {
			receive_list_core(&sublist, pfmemalloc);
			return 0;
		});
	}
	rcu_read_unlock();
}

void netif_receive_skb_list(struct list_head *head)
{
	if (list_empty(head))
		return;
	receive_list_internal(head);
}

// The backlog -----------------------------------------------------------

int backlog_enqueue(struct sk_buff *skb)
{
	struct softnet_data *sd = &softnet_data;
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	unsigned long flags;
	u32 qlen;

	net_timestamp_check(READ_ONCE(netdev_tstamp_prequeue), skb);
	// Interrupts off: the backlog's lock on one processor.
	local_irq_save(flags);
	if (!netif_running(skb->dev))
		goto drop;
	// Packets already moved to rx_process_queue are not counted. With the default limit of 1000, a
	// length of 1000 still accepts and 1001 refuses.
	qlen = skb_queue_len(&sd->rx_input_queue);
	reason = DROP_REASON_CPU_BACKLOG;
	// "Greater than": a queue at the limit still takes one more.
	if (qlen > (u32)READ_ONCE(netdev_max_backlog))
		goto drop;
	// Only a packet that finds the queue empty has to schedule the poll, because backlog_poll
	// gives up its scheduled state only when this queue is empty.
	if (!qlen && !__test_and_set_bit(NAPI_BIT_SCHED, &sd->backlog_napi.state))
		napi_sched_locked(sd, &sd->backlog_napi);
	__skb_queue_tail(&sd->rx_input_queue, skb);
	local_irq_restore(flags);
	return NET_RX_SUCCESS;

drop:
	sd->dropped_count++;
	local_irq_restore(flags);
	dev_core_stats_rx_dropped_inc(skb->dev);
	kfree_skb_reason(skb, reason);
	return NET_RX_DROP;
}

int __netif_rx(struct sk_buff *skb)
{
	return backlog_enqueue(skb);
}

int netif_rx(struct sk_buff *skb)
{
	// In process context bottom halves are disabled around the enqueue, so that enabling them
	// again runs the poll this packet raised. In interrupt or softirq context that happens on the
	// way out.
	bool need_bh_off = !(in_hardirq() || irqs_disabled() || in_softirq());
	int ret;

	if (need_bh_off)
		local_bh_disable();
	ret = __netif_rx(skb);
	if (need_bh_off)
		local_bh_enable();
	return ret;
}

int backlog_poll(struct napi_struct *napi, int quota)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog_napi);
	int work = 0;

	napi->weight = READ_ONCE(dev_rx_weight);
	for (;;) {
		struct sk_buff *skb;

		while ((skb = __skb_dequeue(&sd->rx_process_queue))) {
			rcu_read_lock();
			receive_reserve(skb);
			rcu_read_unlock();
			// Stopping at the quota leaves the scheduled bit set, since packets may remain on
			// either queue.
			if (++work >= quota)
				return work;
		}
		local_irq_disable();
		// The test and the clearing of the state share one stretch with interrupts off. Otherwise
		// an interrupt could queue a packet in between, find the poll still scheduled, and leave
		// the packet stranded.
		if (skb_queue_empty(&sd->rx_input_queue)) {
			// The backlog completes by itself: every state bit but "threaded" goes.
			napi->state &= NAPIF(THREADED);
			local_irq_enable();
			return work;
		}
		skb_queue_splice_tail_init(&sd->rx_input_queue, &sd->rx_process_queue);
		local_irq_enable();
	}
}

void backlog_flush_work(void)
{
	struct softnet_data *sd = &softnet_data;
	struct sk_buff *skb, *tmp;

	local_bh_disable();
	local_irq_disable();
	// Interrupt handlers add to this queue, hence interrupts off and the irq variant of free. The
	// process queue is used only by the poll, so disabled bottom halves suffice for it.
	skb_queue_walk_safe(&sd->rx_input_queue, skb, tmp) {
		if (skb->dev->reg_state == REG_UNREGISTERING) {
			__skb_unlink(skb, &sd->rx_input_queue);
			dev_kfree_skb_irq_reason(skb, DROP_REASON_NOT_SPECIFIED);
		}
	}
	local_irq_enable();
	skb_queue_walk_safe(&sd->rx_process_queue, skb, tmp) {
		if (skb->dev->reg_state == REG_UNREGISTERING) {
			__skb_unlink(skb, &sd->rx_process_queue);
			kfree_skb(skb);
		}
	}
	local_bh_enable();
}

// Forwarding and loopback ------------------------------------------------

bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb)
{
	if (!(dev->flags & IFFLAG_UP))
		return false;
	// Leaves room for one VLAN tag: with an MTU of 1500 and a 14-byte header, 1518 bytes pass and
	// 1519 do not.
	if (skb->len <= dev->mtu + dev->link_header_len + VLAN_HDR_LEN)
		return true;
	// Segmentation offload packets are cut to size later.
	return skb_is_gso(skb);
}

static int forward_prepare(struct net_device *dev, struct sk_buff *skb, bool check_mtu)
{
	if (skb_unshare_user_frags(skb, GFP_ATOMIC))
		goto drop;
	if (check_mtu ? !is_skb_forwardable(dev, skb) : !(dev->flags & IFFLAG_UP))
		goto drop;
	// Must come before eth_type_trans, which sets skb->dev to dev; after it the two namespaces
	// would compare equal.
	skb_scrub_packet(skb, skb->dev && dev_net(dev) != dev_net(skb->dev));
	skb->priority = 0;
	skb->protocol = eth_type_trans(skb, dev);
	// The link header has just been pulled off, so its bytes must leave a complete checksum too. A
	// partial checksum that would start before the remaining data is given up.
	if (skb->ip_summed == CSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, __csum_partial(skb_mac_header(skb), ETH_HDR_LEN, 0));
	else if (skb->ip_summed == CSUM_PARTIAL && skb->head + skb->csum_start < skb->data)
		skb->ip_summed = CSUM_NONE;
	return NET_RX_SUCCESS;
drop:
	dev_core_stats_rx_dropped_inc(dev);
	kfree_skb(skb);
	return NET_RX_DROP;
}

int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb) { return forward_prepare(dev, skb, true); }

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	int ret = forward_prepare(dev, skb, true);

	return ret ? ret : backlog_enqueue(skb);
}

int dev_forward_skb_unchecked(struct net_device *dev, struct sk_buff *skb)
{
	int ret = forward_prepare(dev, skb, false);

	return ret ? ret : backlog_enqueue(skb);
}

int dev_loopback_xmit(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net, (void)sk;
	skb_reset_mac_header(skb);
	BUG_ON((int)(skb->len - skb->data_len) < skb_network_offset(skb));
	// The length is reduced before data moves, because the offset is measured from data. The check
	// above ensures that the skipped bytes lie in the linear part.
	skb->len -= (unsigned int)skb_network_offset(skb);
	skb->data = skb_network_header(skb);
	skb->pkt_type = PKT_TYPE_LOOPBACK;
	// The packet never crossed a wire, so a missing checksum is accepted instead of being verified
	// on receipt.
	if (skb->ip_summed == CSUM_NONE)
		skb->ip_summed = CSUM_UNNECESSARY;
	skb_dst_force(skb);
	netif_rx(skb);
	return 0;
}

void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb)
{
	// One flag for all devices: only the first fault is reported, so a faulty card cannot flood
	// the log.
	static bool reported;

	if (reported)
		return;
	reported = true;
	netdev_err(dev, "hw csum failure\n");
	skb_dump(KERN_ERR, skb, true);
	dump_stack();
}
