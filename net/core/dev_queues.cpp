// Queue counts, traffic classes, segmentation limits, device presence
// and the ingress queue.
#include <zelvo/netdevice.h>
#include <zelvo/bitops.h>
#include <zelvo/bottom_half.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/sch_generic.h>

// Sets how many queues a device uses, divides its transmit queues among traffic classes, caps
// segmentation sizes and marks the device present or absent. Changing queue counts on a listed
// device needs RTNL and also updates the queue kobjects. Class state lives in num_tc, tc_to_txq
// and prio_tc_map: a positive num_tc counts classes, while a negative one marks a subordinate
// device that borrows queues of another through their sb_dev pointers.
#define TC_MAX_CLASSES 16
#define TC_PRIO_COUNT 16
#define SB_CHANNEL_MAX 32767
#define TSO_HW_MAX_SIZE 524280
#define GSO_LEGACY_MAX_SIZE 65536

static bool dev_is_listed(const struct net_device *dev)
{
	return dev->reg_state == REG_REGISTERED || dev->reg_state == REG_UNREGISTERING;
}

// Classes whose queues no longer all exist lose their priorities.
static void netif_setup_tc(struct net_device *dev, unsigned int txq)
{
	struct netdev_tc_txq *tc = &dev->tc_to_txq[0];

	// Class 0 is the fallback for the other priorities, so if it no longer fits, classification
	// ends altogether. With offset 0, count 4 and txq 2, 4 > 2 switches it off.
	if (tc->offset + tc->count > txq) {
		netdev_warn(dev, "Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
		dev->num_tc = 0;
		return;
	}
	for (int prio = 1; prio < TC_PRIO_COUNT; prio++) {
		int c = dev->prio_tc_map[prio];

		// A priority whose class was cut falls back to class 0, which was just found to fit.
		tc = &dev->tc_to_txq[c];
		if (tc->offset + tc->count > txq) {
			netdev_warn(dev, "Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
				    prio, c);
			if (dev->num_tc > 0)
				dev->prio_tc_map[prio] = 0;
		}
	}
}

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
	unsigned int old = dev->real_num_tx_queues;
	int rc;

	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;
	if (!dev_is_listed(dev)) {
		dev->real_num_tx_queues = txq;
		return 0;
	}
	ASSERT_RTNL();
	// The step that can fail comes first, so an error leaves the count and the class mappings as
	// they were.
	rc = netdev_tx_queue_kobjects_update(dev, old, txq);
	if (rc)
		return rc;
	if (dev->num_tc)
		netif_setup_tc(dev, txq);
	dev_qdisc_resize_real_tx(dev, txq);
	dev->real_num_tx_queues = txq;
	// The lower count is stored before the wait, so senders that start later already see it. Going
	// from 8 to 4 resets the disciplines from queue 4 up to num_tx_queues.
	if (txq < old) {
		// No transmitter may still use a dropped queue when it is reset.
		synchronize_net();
		for (unsigned int i = txq; i < dev->num_tx_queues; i++) {
			struct Qdisc *q = dev->tx_queues[i].qdisc;

			if (q) {
				local_bh_disable();
				qdisc_reset(q);
				local_bh_enable();
			}
		}
	}
	return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	if (dev_is_listed(dev)) {
		int rc;

		ASSERT_RTNL();
		rc = netdev_rx_queue_kobjects_update(dev, dev->real_num_rx_queues, rxq);
		if (rc)
			return rc;
	}
	dev->real_num_rx_queues = rxq;
	return 0;
}

// Growing comes first, so a failure happens before anything shrinks.
int netif_set_real_num_queues(struct net_device *dev, unsigned int txq, unsigned int rxq)
{
	unsigned int old_rxq = dev->real_num_rx_queues;
	int err;

	// Both ranges are checked up front, because a failure while shrinking can only be warned
	// about, not undone.
	if (txq < 1 || txq > dev->num_tx_queues || rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	if (rxq > dev->real_num_rx_queues) {
		err = netif_set_real_num_rx_queues(dev, rxq);
		if (err)
			return err;
	}
	if (txq > dev->real_num_tx_queues) {
		err = netif_set_real_num_tx_queues(dev, txq);
		if (err) {
			// Takes back the receive growth made above. If the receive count did not grow, this
			// merely sets the same number again.
			WARN_ON(netif_set_real_num_rx_queues(dev, old_rxq));
			return err;
		}
	}
	if (rxq < dev->real_num_rx_queues)
		WARN_ON(netif_set_real_num_rx_queues(dev, rxq));
	if (txq < dev->real_num_tx_queues)
		WARN_ON(netif_set_real_num_tx_queues(dev, txq));
	return 0;
}

static void unbind_all_sb_channels(struct net_device *dev)
{
	for (unsigned int i = dev->num_tx_queues; i-- > 0;) {
		struct net_device *sb = dev->tx_queues[i].sb_dev;

		if (sb)
			netdev_unbind_sb_channel(dev, sb);
	}
}

int netdev_set_num_tc(struct net_device *dev, u8 num_tc)
{
	if (num_tc > TC_MAX_CLASSES)
		return -EINVAL;
	unbind_all_sb_channels(dev);
	dev->num_tc = num_tc;
	return 0;
}

void netdev_reset_tc(struct net_device *dev)
{
	unbind_all_sb_channels(dev);
	dev->num_tc = 0;
	memset(dev->tc_to_txq, 0, sizeof(dev->tc_to_txq));
	memset(dev->prio_tc_map, 0, sizeof(dev->prio_tc_map));
}

int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset)
{
	if (tc >= dev->num_tc)
		return -EINVAL;
	dev->tc_to_txq[tc].count = count;
	dev->tc_to_txq[tc].offset = offset;
	return 0;
}

int netdev_set_sb_channel(struct net_device *dev, u16 channel)
{
	if (dev->num_tx_queues > 1)
		return -ENODEV;
	if (channel > SB_CHANNEL_MAX)
		return -EINVAL;
	// The channel is stored negated: channel 3 gives -3, which netdev_bind_sb_channel_queue
	// accepts as a subordinate. Channel 0 gives 0, and binding such a device is refused.
	dev->num_tc = -(s16)channel;
	return 0;
}

int netdev_bind_sb_channel_queue(struct net_device *dev, struct net_device *sb_dev, u8 tc, u16 count, u16 offset)
{
	if (sb_dev->num_tc >= 0 || tc >= dev->num_tc)
		return -EINVAL;
	if ((unsigned int)offset + count > dev->real_num_tx_queues)
		return -EINVAL;
	sb_dev->tc_to_txq[tc].count = count;
	sb_dev->tc_to_txq[tc].offset = offset;
	for (unsigned int i = offset; i < (unsigned int)offset + count; i++)
		dev->tx_queues[i].sb_dev = sb_dev;
	return 0;
}

// Clears the subordinate's maps and every queue pointer to it, so unbind_all_sb_channels meets
// each bound device only once.
void netdev_unbind_sb_channel(struct net_device *dev, struct net_device *sb_dev)
{
	memset(sb_dev->tc_to_txq, 0, sizeof(sb_dev->tc_to_txq));
	memset(sb_dev->prio_tc_map, 0, sizeof(sb_dev->prio_tc_map));
	for (unsigned int i = dev->num_tx_queues; i-- > 0;)
		if (dev->tx_queues[i].sb_dev == sb_dev)
			dev->tx_queues[i].sb_dev = nullptr;
}

void netif_set_tso_max_size(struct net_device *dev, unsigned int size)
{
	dev->tso_max_size = size < TSO_HW_MAX_SIZE ? size : TSO_HW_MAX_SIZE;
	// A new general limit of 65536 or less is copied to the IPv4 limit. With size 100000,
	// gso_max_size 200000 and an IPv4 limit of 65536, the general limit drops to 100000 and the
	// IPv4 one stays.
	if (size < dev->gso_max_size) {
		dev->gso_max_size = size;
		if (size <= GSO_LEGACY_MAX_SIZE)
			dev->gso_ipv4_max_size = size;
	}
	if (size < dev->gso_ipv4_max_size)
		dev->gso_ipv4_max_size = size;
}

void netif_set_tso_max_segs(struct net_device *dev, unsigned int segs)
{
	dev->tso_max_segs = segs;
	if (segs < dev->gso_max_segs)
		dev->gso_max_segs = segs;
}

void netif_inherit_tso_max(struct net_device *to, const struct net_device *from)
{
	netif_set_tso_max_size(to, from->tso_max_size);
	netif_set_tso_max_segs(to, from->tso_max_segs);
}

void netif_tx_stop_all_queues(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		dev->tx_queues[i].trans_start = jiffies;
		set_bit(QUEUE_STOPPED_BY_DRIVER, &dev->tx_queues[i].state);
	}
}

void netif_device_detach(struct net_device *dev)
{
	// Testing and clearing in one atomic step makes a second detach do nothing.
	// netif_device_attach mirrors this, so queues are touched only when presence really changes.
	if (test_and_clear_bit(STATE_PRESENT, &dev->state_bits) && test_bit(STATE_RUNNING, &dev->state_bits))
		netif_tx_stop_all_queues(dev);
}

void netif_device_attach(struct net_device *dev)
{
	if (!test_and_set_bit(STATE_PRESENT, &dev->state_bits) && test_bit(STATE_RUNNING, &dev->state_bits)) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			clear_bit(QUEUE_STOPPED_BY_DRIVER, &dev->tx_queues[i].state);
		__netdev_watchdog_up(dev);
	}
}

struct netdev_queue *ingress_queue_create(struct net_device *dev)
{
	struct netdev_queue *q = dev->ingress_queue;

	if (q)
		return q;
	q = (struct netdev_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
	if (!q)
		return nullptr;
	q->dev = dev;
	q->xmit_lock_owner = -1;
	dql_init(&q->dql, 100);
	q->qdisc = &noop_qdisc;
	q->qdisc_sleeping = &noop_qdisc;
	// Published last, after the fields are filled in, so that an RCU reader cannot see a
	// half-built queue.
	rcu_assign_pointer(dev->ingress_queue, q);
	return q;
}
