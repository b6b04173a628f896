// Network devices: the device core's start-up, the processor's
// packet-path state and the freeing of buffers from interrupt context.
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>

// Set by "thread_backlog_napi": the backlog is processed by threads.
bool use_backlog_threads;

// Until the core's start-up ends it, no namespace holds devices to replay.
bool boot_phase = true;

static int backlog_napi_setup(char *arg)
{
	use_backlog_threads = true;
	return 0;
}
boot_switch(thread_backlog_napi, backlog_napi_setup);

struct softnet_data softnet_data;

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

// The transmit softirq: buffers freed in interrupt context. Queueing
// disciplines waiting for it come with traffic control.
static void net_tx_softirq(struct softirq_action *h)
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

static struct pernet_operations netdev_ns_ops = {
	.ops_link = LIST_HEAD_INIT(netdev_ns_ops.ops_link),
	.init = netdev_ns_init,
	.exit = netdev_ns_exit,
};

int netdev_core_init(void)
{
	struct softnet_data *sd = &softnet_data;

	if (netdev_class_init())
		return -ENOMEM;
	if (register_pernet_subsys(&netdev_ns_ops))
		panic("netdev: cannot set up the namespaces' device tables");

	INIT_LIST_HEAD(&sd->pending_polls);
	__skb_queue_head_init(&sd->rx_process_queue);
	__skb_queue_head_init(&sd->rx_input_queue);
	sd->tx_sched_tail = &sd->tx_sched_head;
	INIT_LIST_HEAD(&sd->backlog_napi.sched_link);
	for (auto &bucket : sd->backlog_napi.gro_buckets)
		INIT_LIST_HEAD(&bucket.list);
	softirq_set_handler(NET_TX_SOFTIRQ, net_tx_softirq);
	boot_phase = false;
	return 0;
}
subsys_initcall(netdev_core_init);

// No NAPI instance is given an id yet, so no stamp can be traced back to a device.
struct net_device *dev_get_by_napi_id(unsigned int napi_id)
{
	(void)napi_id;
	return nullptr;
}
