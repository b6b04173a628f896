// The scripted test device of the qdisc tests.
#include "support/fake_netdev.h"

#include <zelvo/bitops.h>
#include <zelvo/ethtool.h>
#include <zelvo/rtnetlink.h>
#include <net/qdisc.h>

#include "support/kboot.h"
#include "net/core/skb_env.h"
#include "support/krtnl.h"

namespace {

// The core allocates the net_device with this private area, while the fake_netdev is allocated
// separately, so the area holds just a pointer back to it.
struct fake_priv {
	struct fake_netdev *fd;
};

struct fake_netdev *fake_of(struct net_device *dev) { return ((struct fake_priv *)netdev_priv(dev))->fd; }

// A code that does not complete the packet returns early: nothing is recorded and the packet still
// belongs to the caller, which may send it again. With a script of one busy code, the first call
// returns busy and the second, finding the script empty, takes the packet with OK.
netdev_tx_t fake_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct fake_netdev *fd = fake_of(dev);
	int code = DRV_TX_OK;

	if (!fd->script.empty()) {
		code = fd->script.front();
		fd->script.pop_front();
	}
	if (!xmit_code_complete(code))
		return (netdev_tx_t)code;
	// The fields are copied out before consume_skb, after which the packet must not be touched.
	fd->sent.push_back({skb->mark, skb->queue_mapping, code});
	// Acts like a driver whose ring has just filled up. The queue stays stopped until
	// fake_netdev_wake_queue clears the bit.
	if (fd->stop_after_send)
		set_bit(QUEUE_STOPPED_BY_DRIVER, &dev->tx_queues[skb->queue_mapping].state);
	consume_skb(skb);
	return (netdev_tx_t)code;
}

void fake_tx_timeout(struct net_device *dev, unsigned int queue)
{
	struct fake_netdev *fd = fake_of(dev);
	bool frozen = true;

	// A single queue that is not frozen turns the result false.
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		frozen &= test_bit(QUEUE_FROZEN, &dev->tx_queues[i].state);
	fd->timeouts++;
	fd->timeout_queue = queue;
	fd->frozen_in_timeout = frozen;
}

int fake_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	struct fake_netdev *fd = fake_of(dev);

	// The values are filled in even when link_result is an error.
	cmd->base.speed = fd->link_speed;
	cmd->base.duplex = fd->link_duplex;
	return fd->link_result;
}

const struct ethtool_ops fake_link_ethtool_ops = {.get_link_ksettings = fake_get_link_ksettings};

const struct net_device_ops fake_ops = {.ndo_start_xmit = fake_xmit};
const struct net_device_ops fake_ops_watchdog = {.ndo_start_xmit = fake_xmit, .ndo_tx_timeout = fake_tx_timeout};

// fake_setup receives only the device, so its inputs travel through these two variables. They must
// be set before each alloc_netdev_mqs call, and two creations must not overlap.
unsigned int setup_queue_len;
unsigned short setup_type;

void fake_setup(struct net_device *dev)
{
	dev->type = setup_type;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->tx_queue_len = setup_queue_len;
}

} // namespace

void fake_netdev_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	skb_test_boot();
	// The qdisc start-up gives every namespace its "psched" file.
	ktest_seq_boot();
	ktest_proc_root_boot();
	ASSERT_EQ(pktsched_init(), 0);
}

struct fake_netdev *fake_netdev_create(const char *name, const fake_netdev_opts &opts)
{
	fake_netdev_boot();
	// A length of 0 at set-up would make the device queueless; the option means the ring length.
	setup_queue_len = opts.tx_queue_len ? opts.tx_queue_len : 1;
	setup_type = opts.type;
	struct net_device *dev = alloc_netdev_mqs(sizeof(struct fake_priv), name, NAME_USER, fake_setup, opts.txqs, 1);
	if (!dev)
		return nullptr;
	// Puts the requested length in place, 0 included, now that set-up has seen a non-zero one.
	dev->tx_queue_len = opts.tx_queue_len;
	if (opts.no_queue)
		dev->priv_flags |= PRIV_NO_QUEUE;
	dev->device_ops = opts.watchdog ? &fake_ops_watchdog : &fake_ops;
	if (opts.link_settings)
		dev->ethtool_handlers = &fake_link_ethtool_ops;
	auto *fd = new fake_netdev;
	fd->dev = dev;
	((struct fake_priv *)netdev_priv(dev))->fd = fd;
	// The back pointer and the operations are set by now, because the core may call the operations
	// as soon as the device is registered.
	if (register_netdev(dev)) {
		free_netdev(dev);
		delete fd;
		return nullptr;
	}
	return fd;
}

int fake_netdev_open(struct fake_netdev *fd)
{
	rtnl_lock();
	int ret = dev_open(fd->dev, nullptr);
	rtnl_unlock();
	return ret;
}

void fake_netdev_close(struct fake_netdev *fd)
{
	rtnl_lock();
	dev_close(fd->dev);
	rtnl_unlock();
}

void fake_netdev_destroy(struct fake_netdev *fd)
{
	if (!fd)
		return;
	// Comes before unregister_netdev, which takes RTNL itself.
	krtnl_release_after_failure();
	unregister_netdev(fd->dev);
	free_netdev(fd->dev);
	// Goes last: unregistering closes the device, and its operations reach fd through the private
	// area until then.
	delete fd;
}

// The id returns through fake_sent_ids once the driver takes the packet. The len data bytes are
// not filled in.
struct sk_buff *fake_skb(struct fake_netdev *fd, u32 id, u16 queue, u32 prio, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_put(skb, len);
	skb->dev = fd->dev;
	skb->mark = id;
	skb->queue_mapping = queue;
	skb->priority = prio;
	// Set by hand because the packet skips the transmit path that normally fills in the length the
	// qdiscs account with.
	qdisc_skb_cb(skb)->pkt_len = len;
	return skb;
}

void fake_netdev_stop_queue(struct fake_netdev *fd, unsigned int queue)
{
	struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, queue);

	// The watchdog measures a stopped queue's wait from this stamp, so the timeout starts counting
	// now.
	txq->trans_start = jiffies;
	set_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
}

void fake_netdev_wake_queue(struct fake_netdev *fd, unsigned int queue)
{
	struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, queue);

	// The bit must be cleared before scheduling, or the qdisc could run and find its queue still
	// stopped.
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	netif_schedule_queue(txq);
}

void fake_netdev_set_carrier(struct fake_netdev *fd, bool on)
{
	if (on)
		netif_carrier_on(fd->dev);
	else
		netif_carrier_off(fd->dev);
}

void fake_netdev_count(struct fake_netdev *fd, u64 rx_packets, u64 tx_packets)
{
	fd->dev->legacy_stats.rx_packets += (unsigned long)rx_packets;
	fd->dev->legacy_stats.tx_packets += (unsigned long)tx_packets;
}

std::vector<u32> fake_sent_ids(const struct fake_netdev *fd)
{
	std::vector<u32> ids;

	for (const auto &s : fd->sent)
		ids.push_back(s.id);
	return ids;
}
