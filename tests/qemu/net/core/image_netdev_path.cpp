// Test image: the packet path on the running system. Frames sent on
// "lo" come back through the backlog to a tap and a protocol handler, counted and checked; the context they are delivered
// in is the receive softirq, or the backlog thread when the boot asked
// for one. A NAPI context of a threaded device is polled in its thread.
// The instructions per frame are then measured (bench/).
#include <zelvo/init.h>
#include <zelvo/delay.h>
#include <zelvo/etherdevice.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>

#define PATH_TEST_TYPE 0x88b5
#define PATH_FRAMES 2000

static int path_image_fail;

#define CHECK(cond)                                                                   \
	do {                                                                          \
		if (!(cond)) {                                                        \
			pr_info("netdev-path: FAILED: %s (line %d)\n", #cond, __LINE__); \
			path_image_fail++;                                            \
		}                                                                     \
	} while (0)

struct path_counts {
	unsigned int tap_rx, tap_tx, handled, in_softirq, elsewhere, bad;
	char where[16];
};
static struct path_counts path_counts;

static int path_tap(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	if (skb->pkt_type == PKT_TYPE_OUTGOING)
		path_counts.tap_tx++;
	else
		path_counts.tap_rx++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

static int path_handler(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	path_counts.handled++;
	if (skb->len != 46 || skb->data[0] != 0x5a)
		path_counts.bad++;
	if (in_serving_softirq())
		path_counts.in_softirq++;
	else
		path_counts.elsewhere++;
	strscpy(path_counts.where, current->command_name, sizeof(path_counts.where));
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

static struct packet_type path_tap_pt = {.type = cpu_to_be16(PACKET_TYPE_ALL), .handler = path_tap};
static struct packet_type path_handler_pt = {.type = cpu_to_be16(PATH_TEST_TYPE), .handler = path_handler};

// A frame of the test type, addressed to the device itself.
struct sk_buff *path_image_frame(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memset(skb_put(skb, 46), 0x5a, 46);
	skb->dev = dev;
	dev->header_ops->create(skb, dev, PATH_TEST_TYPE, dev->dev_addr, nullptr, skb->len);
	skb_reset_network_header(skb);
	skb_pull(skb, 0);
	return skb;
}

// Waits until the backlog has delivered what was queued.
static void path_wait_backlog(void)
{
	for (int i = 0; i < 1000 && (skb_queue_len(&softnet_data.rx_input_queue) ||
				     test_bit(NAPI_BIT_SCHED, &softnet_data.backlog_napi.state)); i++)
		msleep(1);
}

void path_image_bench(struct net_device *dev);

// A NAPI context of a threaded device: where its poll runs.
static char path_poll_where[16];
static int path_poll_done;
static int path_threaded_poll(struct napi_struct *napi, int budget)
{
	strscpy(path_poll_where, current->command_name, sizeof(path_poll_where));
	path_poll_done++;
	napi_complete_done(napi, 0);
	return 0;
}

static void path_threaded_napi(void)
{
	static struct napi_struct napi;
	struct net_device *dev = alloc_netdev(0, "tst%d", NAME_ENUM, ether_setup);

	if (!dev) {
		CHECK(dev);
		return;
	}
	CHECK(register_netdev(dev) == 0);
	netif_napi_add(dev, &napi, path_threaded_poll);
	rtnl_lock();
	CHECK(dev_set_threaded(dev, true) == 0);
	rtnl_unlock();
	napi_enable(&napi);
	CHECK(napi_schedule(&napi));
	for (int i = 0; i < 1000 && !path_poll_done; i++)
		msleep(1);
	pr_info("netdev-path: threaded poll of %s in %s\n", dev->name, path_poll_where);
	napi_disable(&napi);
	netif_napi_del(&napi);
	unregister_netdev(dev);
	free_netdev(dev);
}

static int __init path_image_init(void)
{
	struct net_device *dev = init_net.loopback;
	int sent = 0;

	if (!dev) {
		pr_info("netdev-path: FAILED: no lo\n");
		return 0;
	}
	rtnl_lock();
	CHECK(dev_open(dev, nullptr) == 0);
	rtnl_unlock();
	dev_add_pack(&path_tap_pt);
	dev_add_pack(&path_handler_pt);

	for (int i = 0; i < PATH_FRAMES; i++) {
		struct sk_buff *skb = path_image_frame(dev);

		if (skb && dev_queue_xmit(skb) == 0)
			sent++;
		// A backlog thread runs only when this task lets it.
		if (i % 200 == 199)
			path_wait_backlog();
	}
	path_wait_backlog();
	pr_info("netdev-path: %s sent %d, tap saw %u sent and %u received, handler %u (%u malformed)\n", dev->name,
		sent, path_counts.tap_tx, path_counts.tap_rx, path_counts.handled, path_counts.bad);
	CHECK(sent == PATH_FRAMES && path_counts.tap_tx == PATH_FRAMES && path_counts.tap_rx == PATH_FRAMES &&
	      path_counts.handled == PATH_FRAMES && !path_counts.bad);
	pr_info("netdev-path: delivered %u in the receive softirq, %u in %s\n", path_counts.in_softirq,
		path_counts.elsewhere, path_counts.elsewhere ? path_counts.where : "no thread");
	pr_info("netdev-path: backlog dropped %u, processed %u rounds\n", softnet_data.dropped_count,
		softnet_data.processed_count);

	dev_remove_pack(&path_tap_pt);
	path_image_bench(dev);
	path_wait_backlog();
	dev_remove_pack(&path_handler_pt);

	path_threaded_napi();

	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	if (!path_image_fail)
		pr_info("netdev-path: ok\n");
	return 0;
}
late_initcall(path_image_init);
