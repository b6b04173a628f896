// Allocation and freeing of network devices. One zeroed block holds the
// record, 32-byte aligned, and the driver's private area at the next
// 32-byte boundary after it; the shift of the record into the block is
// kept so that the block itself is what gets freed.
#include <zelvo/netdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/bitops.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <net/xdp.h>

// Charged to the caller's memory group; fails rather than retrying for ever.
#define NETDEV_GFP (GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL)
#define NETDEV_MAX_TX_QUEUES 65535
// A queue's byte limit holds its slack for a second.
#define NETDEV_DQL_HOLD_TIME HZ

void netdev_freemem(struct net_device *dev) { kvfree((char *)dev - dev->alloc_pad); }

static int netdev_alloc_tx_queues(struct net_device *dev, unsigned int count)
{
	if (count > NETDEV_MAX_TX_QUEUES)
		return -EINVAL;
	struct netdev_queue *tx = (struct netdev_queue *)kvcalloc(count, sizeof(*tx), NETDEV_GFP);
	if (!tx)
		return -ENOMEM;
	dev->tx_queues = tx;
	for (unsigned int i = 0; i < count; i++) {
		tx[i].dev = dev;
		tx[i].xmit_lock_owner = -1;
		dql_init(&tx[i].dql, NETDEV_DQL_HOLD_TIME);
	}
	return 0;
}

static int netdev_alloc_rx_queues(struct net_device *dev, unsigned int count)
{
	struct dev_rx_queue *rx = (struct dev_rx_queue *)kvcalloc(count, sizeof(*rx), NETDEV_GFP);
	if (!rx)
		return -ENOMEM;
	dev->rx_queues = rx;
	for (unsigned int i = 0; i < count; i++) {
		rx[i].dev = dev;
		int err = __xdp_rxq_info_reg(&rx[i].xdp_rxq, dev, i, 0, 0);
		if (err) {
			while (i--)
				xdp_rxq_info_unreg(&rx[i].xdp_rxq);
			kvfree(rx);
			dev->rx_queues = nullptr;
			return err;
		}
	}
	return 0;
}

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *dev), unsigned int txqs, unsigned int rxqs)
{
	BUG_ON(strlen(name) >= IFNAMSIZ);
	if (txqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	if (rxqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
		return nullptr;
	}

	size_t alloc_size = sizeof(struct net_device);
	if (sizeof_priv)
		alloc_size = ALIGN(alloc_size, NETDEV_ALIGN) + sizeof_priv;
	alloc_size += NETDEV_ALIGN - 1;
	char *block = (char *)kvzalloc(alloc_size, NETDEV_GFP);
	if (!block)
		return nullptr;
	struct net_device *dev = PTR_ALIGN((struct net_device *)block, NETDEV_ALIGN);
	dev->alloc_pad = (u16)((char *)dev - block);
	refcount_set(&dev->refcnt, 1);
	if (dev_addr_list_init(dev)) {
		kvfree(block);
		return nullptr;
	}
	dev_mc_init(dev);
	dev_uc_init(dev);

	dev->nd_net = &init_net;
	INIT_LIST_HEAD(&dev->napi_contexts);
	INIT_LIST_HEAD(&dev->unreg_link);
	INIT_LIST_HEAD(&dev->close_link);
	INIT_LIST_HEAD(&dev->tap_list);
	INIT_LIST_HEAD(&dev->proto_list);
	INIT_LIST_HEAD(&dev->upper_adjacent);
	INIT_LIST_HEAD(&dev->lower_adjacent);
	INIT_LIST_HEAD(&dev->link_watch_link);
	INIT_LIST_HEAD(&dev->net_notifiers);
	for (auto &bucket : dev->qdisc_table)
		INIT_HLIST_HEAD(&bucket);
	dev->upper_depth = 1;
	dev->lower_depth = 1;
	dev->gso_max_size = dev->gro_max_size = dev->gro_ipv4_max_size = 65536;
	dev->gso_ipv4_max_size = dev->tso_max_size = 65536;
	dev->gso_max_segs = dev->tso_max_segs = 65535;
	dev->xdp_zc_max_segs = 1;
	dev->priv_flags = PRIV_XMIT_DST_RELEASE | PRIV_XMIT_DST_RELEASE_PERM;

	setup(dev);
	if (!dev->tx_queue_len) {
		dev->priv_flags |= PRIV_NO_QUEUE;
		dev->tx_queue_len = 1000;
	}

	dev->num_tx_queues = dev->real_num_tx_queues = txqs;
	if (netdev_alloc_tx_queues(dev, txqs))
		goto free;
	dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
	if (netdev_alloc_rx_queues(dev, rxqs))
		goto free;

	memcpy(dev->name, name, strlen(name) + 1);
	dev->name_assign_type = name_assign_type;
	dev->group = 0;
	if (!dev->ethtool_handlers)
		dev->ethtool_handlers = &default_ethtool_ops;
	dev->nf_ingress_hooks = nullptr;
	dev->nf_egress_hooks = nullptr;
	return dev;

free:
	free_netdev(dev);
	return nullptr;
}

void free_netdev(struct net_device *dev)
{
	// A failed registration is still unwinding: it finishes the free.
	if (dev->reg_state == REG_UNREGISTERING) {
		ASSERT_RTNL();
		dev->needs_free = true;
		return;
	}

	kvfree(dev->tx_queues);
	dev->tx_queues = nullptr;
	if (dev->rx_queues) {
		for (u32 i = 0; i < dev->num_rx_queues; i++)
			xdp_rxq_info_unreg(&dev->rx_queues[i].xdp_rxq);
		kvfree(dev->rx_queues);
		dev->rx_queues = nullptr;
	}
	kfree(rcu_dereference_protected(dev->ingress_queue, 1));
	RCU_INIT_POINTER(dev->ingress_queue, nullptr);

	dev_addr_list_flush(dev);
	free_percpu(dev->xdp_bulk_queues);
	dev->xdp_bulk_queues = nullptr;

	// Contexts leave with the NAPI core's deletion; readers may still hold one.
	struct napi_struct *napi, *next;
	list_for_each_entry_safe(napi, next, &dev->napi_contexts, dev_link) {
		list_del_init(&napi->dev_link);
		synchronize_net();
	}

	free_percpu(dev->core_drop_counters);
	dev->core_drop_counters = nullptr;
	free_percpu(dev->xdp_bulk_queues);
	dev->xdp_bulk_queues = nullptr;

	if (dev->reg_state == REG_UNINITIALIZED || dev->reg_state == REG_DUMMY) {
		netdev_freemem(dev);
		return;
	}
	BUG_ON(dev->reg_state != REG_UNREGISTERED);
	dev->reg_state = REG_RELEASED;
	// The device-model release frees the block once the last holder lets go.
	put_device(&dev->dev);
}

static void init_dummy_netdev_core(struct net_device *dev)
{
	dev->reg_state = REG_DUMMY;
	INIT_LIST_HEAD(&dev->napi_contexts);
	set_bit(STATE_PRESENT, &dev->state_bits);
	set_bit(STATE_RUNNING, &dev->state_bits);
	dev->nd_net = &init_net;
}

int init_dummy_netdev(struct net_device *dev)
{
	memset(dev, 0, sizeof(*dev));
	init_dummy_netdev_core(dev);
	return 0;
}

struct net_device *alloc_netdev_dummy(int sizeof_priv)
{
	// Never registered, so the name is never expanded.
	return alloc_netdev(sizeof_priv, "dummy#", NAME_UNKNOWN, init_dummy_netdev_core);
}

int netdev_refcnt_read(const struct net_device *dev) { return (int)refcount_read(&dev->refcnt); }

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
	if (dev->ethtool_handlers == &default_ethtool_ops)
		dev->ethtool_handlers = ops;
}

// One core per processor here, so the online processors are the cores.
int netif_get_num_default_rss_queues(void) { return (int)num_online_cpus(); }

void netdev_sw_irq_coalesce_default_on(struct net_device *dev)
{
	WARN_ON(dev->reg_state == REG_REGISTERED);
	dev->gro_flush_timeout = 20000;
	dev->napi_defer_hard_irqs = 1;
}
