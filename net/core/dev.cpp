// Network devices: the device core's start-up, the processor's
// packet-path state, the registries of protocol handlers and packet taps,
// a device's receive handler, taps of sent packets and the counters that
// switch the optional hooks.
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/inet.h>
#include <zelvo/preempt.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <net/net_namespace.h>
#include <net/netstamp.h>
#include <net/sock.h>

// Until the core's start-up ends it, no namespace holds devices to replay.
bool boot_phase = true;

struct static_key ingress_needed_key = STATIC_KEY_INIT_FALSE;
struct static_key egress_needed_key = STATIC_KEY_INIT_FALSE;
struct static_key tcx_needed_key = STATIC_KEY_INIT_FALSE;
struct static_key generic_xdp_needed_key = STATIC_KEY_INIT_FALSE;
// On from "thread_backlog_napi": the backlog is processed by threads.
struct static_key backlog_threads_key = STATIC_KEY_INIT_FALSE;

static int backlog_napi_setup(char *arg)
{
	(void)arg;
	static_key_fast_inc_not_disabled(&backlog_threads_key);
	return 0;
}
boot_switch(thread_backlog_napi, backlog_napi_setup);

struct softnet_data softnet_data;

struct list_head ptype_all = LIST_HEAD_INIT(ptype_all);
struct list_head ptype_base[PTYPE_HASH_MASK + 1];
// Writers of the registries; readers walk them under RCU.
static DEFINE_SPINLOCK(ptype_lock);

static struct list_head *ptype_head(const struct packet_type *pt)
{
	if (pt->type == cpu_to_be16(PACKET_TYPE_ALL))
		return pt->dev ? &pt->dev->tap_list : &ptype_all;
	return pt->dev ? &pt->dev->proto_list : &ptype_base[pt->type & PTYPE_HASH_MASK];
}

void dev_add_pack(struct packet_type *pt)
{
	spin_lock(&ptype_lock);
	list_add_rcu(&pt->link, ptype_head(pt));
	spin_unlock(&ptype_lock);
}

void __dev_remove_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);
	struct packet_type *pt1;

	spin_lock(&ptype_lock);
	list_for_each_entry(pt1, head, link) {
		if (pt == pt1) {
			list_del_rcu(&pt->link);
			spin_unlock(&ptype_lock);
			return;
		}
	}
	spin_unlock(&ptype_lock);
	pr_warn("dev_remove_pack: %p not found\n", pt);
}

void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data)
{
	ASSERT_RTNL();
	if (dev->rx_handler)
		return -EBUSY;
	if (dev->priv_flags & PRIV_NO_RX_HANDLER)
		return -EINVAL;
	// The data first: a reader that sees the handler finds its data.
	rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
	rcu_assign_pointer(dev->rx_handler, rx_handler);
	return 0;
}

void netdev_rx_handler_unregister(struct net_device *dev)
{
	ASSERT_RTNL();
	RCU_INIT_POINTER(dev->rx_handler, nullptr);
	// A reader still in the handler may use its data until the grace period ends.
	synchronize_net();
	RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}

bool netdev_is_rx_handler_busy(struct net_device *dev)
{
	ASSERT_RTNL();
	return dev && READ_ONCE(dev->rx_handler);
}

bool dev_nit_active(struct net_device *dev)
{
	return !list_empty(&ptype_all) || !list_empty(&dev->tap_list);
}

// Whether the tap belongs to the socket that sent the packet.
static bool tap_owns_packet(struct packet_type *ptype, struct sk_buff *skb)
{
	if (!ptype->owner_priv || !skb->sk)
		return false;
	if (ptype->owner_match)
		return ptype->owner_match(ptype, skb->sk);
	return ptype->owner_priv == (void *)skb->sk;
}

static inline int deliver_tap(struct sk_buff *skb, struct packet_type *pt, struct net_device *orig_dev)
{
	if (unlikely(skb_unshare_user_frags_rx(skb, GFP_ATOMIC)))
		return -ENOMEM;
	refcount_inc(&skb->users);
	return pt->handler(skb, skb->dev, pt, orig_dev);
}

void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	struct list_head *ptype_list = &ptype_all;
	struct packet_type *ptype, *pt_prev = nullptr;
	struct sk_buff *skb2 = nullptr;

	rcu_read_lock();
again:
	list_for_each_entry_rcu(ptype, ptype_list, link) {
		if (READ_ONCE(ptype->skip_outgoing))
			continue;
		if (tap_owns_packet(ptype, skb))
			continue;
		if (pt_prev) {
			deliver_tap(skb2, pt_prev, skb->dev);
			pt_prev = ptype;
			continue;
		}
		// One clone serves every tap.
		skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2)
			goto out_unlock;
		skb2->tstamp = 0;
		skb2->mono_delivery_time = 0;
		if (net_timestamps_wanted())
			skb2->tstamp = ktime_get_real();
		skb_reset_mac_header(skb2);
		if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
			if (net_ratelimit())
				pr_crit("protocol %04x is buggy, dev %s\n", be16_to_cpu(skb2->protocol), dev->name);
			skb_reset_network_header(skb2);
		}
		skb2->transport_header = skb2->network_header;
		skb2->pkt_type = PKT_TYPE_OUTGOING;
		pt_prev = ptype;
	}
	if (ptype_list == &ptype_all) {
		ptype_list = &dev->tap_list;
		goto again;
	}
out_unlock:
	if (pt_prev) {
		if (!skb_unshare_user_frags_rx(skb2, GFP_ATOMIC))
			pt_prev->handler(skb2, skb2->dev, pt_prev, skb->dev);
		else
			kfree_skb(skb2);
	}
	rcu_read_unlock();
}

static void usage_inc(struct static_key *key) { static_key_fast_inc_not_disabled(key); }
static void usage_dec(struct static_key *key) { atomic_dec(&key->enabled); }
void net_inc_ingress_queue(void) { usage_inc(&ingress_needed_key); }
void net_dec_ingress_queue(void) { usage_dec(&ingress_needed_key); }
void net_inc_egress_queue(void) { usage_inc(&egress_needed_key); }
void net_dec_egress_queue(void) { usage_dec(&egress_needed_key); }
void tcx_inc(void) { usage_inc(&tcx_needed_key); }
void tcx_dec(void) { usage_dec(&tcx_needed_key); }

// A buffer waiting on tx_free_list keeps its reason in the control block.
struct dev_free_cb {
	enum skb_drop_reason reason;
};
static inline struct dev_free_cb *dev_free_cb(struct sk_buff *skb) { return (struct dev_free_cb *)skb->cb; }

void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	unsigned long flags;

	if (unlikely(!skb))
		return;
	if (likely(refcount_read(&skb->users) == 1)) {
		refcount_set(&skb->users, 0);
	} else if (!refcount_dec_and_test(&skb->users)) {
		// Other holders remain (or the count was already spent, which the check reported).
		return;
	}
	dev_free_cb(skb)->reason = reason;
	local_irq_save(flags);
	skb->next = softnet_data.tx_free_list;
	softnet_data.tx_free_list = skb;
	softirq_raise_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}

void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (in_hardirq() || irqs_disabled())
		dev_kfree_skb_irq_reason(skb, reason);
	else
		kfree_skb_reason(skb, reason);
}

// The buffers freed in interrupt context, for the transmit softirq.
void dev_free_list_run(void)
{
	if (!softnet_data.tx_free_list)
		return;
	local_irq_disable();
	struct sk_buff *clist = softnet_data.tx_free_list;
	softnet_data.tx_free_list = nullptr;
	local_irq_enable();
	while (clist) {
		struct sk_buff *skb = clist;

		clist = clist->next;
		WARN_ON(refcount_read(&skb->users));
		if (skb->fclone != SKB_FCLONE_PLAIN)
			__kfree_skb(skb);
		else
			__napi_kfree_skb(skb, dev_free_cb(skb)->reason);
	}
}

int softnet_cpu_dead(unsigned int oldcpu)
{
	// One processor: there is never another one's work to take over.
	(void)oldcpu;
	return 0;
}

static struct pernet_operations netdev_ns_ops = {
	.ops_link = LIST_HEAD_INIT(netdev_ns_ops.ops_link),
	.init = netdev_ns_init,
	.exit = netdev_ns_exit,
};

// Namespace teardown: the devices still in it go. Registered after the
// loopback's operations, so it runs before them on the way out.
static struct pernet_operations default_device_ops = {
	.ops_link = LIST_HEAD_INIT(default_device_ops.ops_link),
	.exit_batch = default_device_exit_list,
};

static void softnet_init(struct softnet_data *sd)
{
	struct napi_struct *napi = &sd->backlog_napi;

	memset(sd, 0, sizeof(*sd));
	INIT_LIST_HEAD(&sd->pending_polls);
	__skb_queue_head_init(&sd->rx_process_queue);
	__skb_queue_head_init(&sd->rx_input_queue);
	sd->tx_sched_tail = &sd->tx_sched_head;
	INIT_LIST_HEAD(&napi->sched_link);
	for (auto &bucket : napi->gro_buckets)
		INIT_LIST_HEAD(&bucket.list);
	INIT_LIST_HEAD(&napi->rx_batch);
	napi->poll = backlog_poll;
	napi->weight = dev_weight;
	napi->sched_cpu = -1;
	napi->netpoll_owner = -1;
}

int netdev_core_init(void)
{
	BUG_ON(!boot_phase);
	if (netdev_class_init())
		return -ENOMEM;
	INIT_LIST_HEAD(&ptype_all);
	for (auto &head : ptype_base)
		INIT_LIST_HEAD(&head);
	if (register_pernet_subsys(&netdev_ns_ops))
		return -ENOMEM;

	softnet_init(&softnet_data);
	if (static_key_enabled(&backlog_threads_key))
		backlog_threads_register();
	boot_phase = false;
	if (register_pernet_device(&loopback_namespace_ops) || register_pernet_device(&default_device_ops))
		return -ENOMEM;

	softirq_set_handler(NET_TX_SOFTIRQ, net_tx_softirq);
	softirq_set_handler(NET_RX_SOFTIRQ, net_rx_softirq);
	if (cpuhp_setup_state_nocalls(CPUHP_NET_DEV_DEAD, "net/dev:dead", nullptr, softnet_cpu_dead) < 0)
		WARN_ON(1);
	return 0;
}
subsys_initcall(netdev_core_init);
