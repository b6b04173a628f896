// Test image: the loopback device on the running system. The boot
// namespace's "lo", brought up, gets three 100-byte frames through the
// transmit path; a packet handler sees each come back on "lo" with its
// type, and the device's counters read three each way with the bytes left
// after the Ethernet header. Then one frame goes to the blackhole device,
// which drops it with its warning.
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/etherdevice.h>
#include <zelvo/bottom_half.h>
#include <zelvo/delay.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <net/qdisc.h>
#include <net/net_namespace.h>

#define LOOPBACK_IMAGE_TYPE 0x88b5
#define LOOPBACK_IMAGE_FRAMES 3
#define LOOPBACK_IMAGE_LEN 100

static int loopback_image_seen;
static int loopback_image_wrong;

static int loopback_image_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			      struct net_device *orig_dev)
{
	if (dev == init_net.loopback && ntohs(skb->protocol) == LOOPBACK_IMAGE_TYPE &&
	    skb->len == LOOPBACK_IMAGE_LEN - ETH_HDR_LEN)
		loopback_image_seen++;
	else
		loopback_image_wrong++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

static struct packet_type loopback_image_pt = {
	.type = htons(LOOPBACK_IMAGE_TYPE),
	.handler = loopback_image_rcv,
};

static struct sk_buff *loopback_image_frame(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(LOOPBACK_IMAGE_LEN, GFP_KERNEL);

	if (!skb)
		return nullptr;
	u8 *data = (u8 *)skb_put(skb, LOOPBACK_IMAGE_LEN);
	memset(data, 0, LOOPBACK_IMAGE_LEN);
	data[12] = LOOPBACK_IMAGE_TYPE >> 8;
	data[13] = LOOPBACK_IMAGE_TYPE & 0xff;
	skb->dev = dev;
	skb_reset_mac_header(skb);
	return skb;
}

static int loopback_image_init(void)
{
	struct net_device *lo = init_net.loopback;

	if (!lo || lo->ifindex != 1) {
		pr_info("loopback: FAILED: no lo at index 1\n");
		return 0;
	}
	rtnl_lock();
	int err = dev_open(lo, nullptr);
	rtnl_unlock();
	if (err) {
		pr_info("loopback: FAILED: up %d\n", err);
		return 0;
	}
	dev_add_pack(&loopback_image_pt);
	for (int i = 0; i < LOOPBACK_IMAGE_FRAMES; i++) {
		struct sk_buff *skb = loopback_image_frame(lo);

		if (!skb || dev_queue_xmit(skb) != QDISC_XMIT_SUCCESS)
			pr_info("loopback: FAILED: frame %d not sent\n", i);
	}
	// The receive softirq runs on the way out of a bottom-half section, if not before.
	local_bh_disable();
	local_bh_enable();
	for (int tries = 0; loopback_image_seen + loopback_image_wrong < LOOPBACK_IMAGE_FRAMES && tries < 100; tries++)
		msleep(10);
	dev_remove_pack(&loopback_image_pt);

	struct rtnl_link_stats64 stats;
	dev_get_stats(lo, &stats);
	pr_info("loopback: %d frames back, rx %llu tx %llu bytes %llu\n", loopback_image_seen,
		(unsigned long long)stats.rx_packets, (unsigned long long)stats.tx_packets,
		(unsigned long long)stats.rx_bytes);
	if (loopback_image_wrong || stats.tx_bytes != stats.rx_bytes)
		pr_info("loopback: FAILED: %d frames came back wrong, tx bytes %llu\n", loopback_image_wrong,
			(unsigned long long)stats.tx_bytes);

	struct sk_buff *skb = loopback_image_frame(blackhole_netdev);
	if (skb)
		dev_queue_xmit(skb);
	return 0;
}
late_initcall(loopback_image_init);
