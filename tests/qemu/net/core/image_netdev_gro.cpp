// Test image: receive aggregation and software segmentation on the
// running system. A test device's NAPI poll hands 64 frames of one flow to
// napi_gro_receive in each scheduled round; the protocol handler must see
// one packet per round standing for 64 segments. Then one 64-segment packet sent
// through a device that cannot segment reaches its driver as 64 frames.
#include <zelvo/init.h>
#include <net/addrconf.h>
#include <net/net_namespace.h>
#include <zelvo/delay.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <net/gro.h>
#include <net/gso.h>

// One late initcall drives two halves over a single temporary device and checks counters after
// each. In the first, gro_image_poll builds frames, the packet_offload callbacks merge them, and
// gro_image_handler counts what comes out. In the second, the same packet_offload splits one large
// packet and gro_image_xmit counts the pieces. The ethertype ties frames, offload and handler
// together, and gro_counts collects the results of both halves.
#define GRO_TEST_TYPE 0x88b5
#define GRO_TEST_FRAMES 64
#define GRO_TEST_POLLS 4
#define GRO_TEST_PAYLOAD 100
#define GRO_TEST_FLOW_LEN 4

static int gro_image_fail;

// A failed check is only counted, so the run goes on to its cleanup; the final "ok" needs the
// count to be zero.
#define CHECK(cond)                                                                  \
	do {                                                                         \
		if (!(cond)) {                                                       \
			pr_info("netdev-gro: FAILED: %s (line %d)\n", #cond, __LINE__); \
			gro_image_fail++;                                            \
		}                                                                    \
	} while (0)

// Frames of one flow share their first payload word.
static struct sk_buff *gro_image_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	const u8 *hdr = (const u8 *)skb_gro_header(skb, off + GRO_TEST_FLOW_LEN, off);
	struct sk_buff *p;

	if (!hdr)
		return nullptr;
	// A mismatch clears the flow mark on that held packet, so the core does not take it for this
	// frame's flow.
	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		if (memcmp(p->data + off, hdr, GRO_TEST_FLOW_LEN)) {
			gro_set_flow_match(p, false);
			continue;
		}
		// The flow word is pulled before merging so that only payload is appended. The merged
		// packet keeps one flow word: 4 + 64 * 100 = 6404 bytes, the length gro_image_handler
		// expects.
		skb_gro_pull(skb, GRO_TEST_FLOW_LEN);
		// A returned packet is one the core should finish now; nullptr after a successful merge
		// leaves it held for more frames.
		return skb_gro_receive(p, skb) ? p : nullptr;
	}
	skb_gro_pull(skb, GRO_TEST_FLOW_LEN);
	return nullptr;
}

static int gro_image_complete(struct sk_buff *skb, int nhoff)
{
	// The handler recognises a full merge by gso_segs, so the core's count of merged frames is
	// copied there.
	skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
	return 0;
}

// Cuts the payload behind the flow word at the segment size, each piece behind a copy of the headers.
static struct sk_buff *gro_image_segment(struct sk_buff *skb, netdev_features_t features)
{
	// The offset is negative because data lies behind the MAC header. With mac = -14, hdr is 18
	// and total is 6404 + 14 = 6418, so pieces start at 18, 118, up to 6318: 64 in all.
	int mac = skb_mac_offset(skb);
	unsigned int hdr = (unsigned int)-mac + GRO_TEST_FLOW_LEN;
	unsigned int total = skb->len + (unsigned int)-mac;
	unsigned int mss = skb_shinfo(skb)->gso_size;
	struct sk_buff *head = nullptr, **tail = &head, *last = nullptr;

	for (unsigned int off = hdr; off < total; off += mss) {
		unsigned int n = min(mss, total - off);
		struct sk_buff *seg = alloc_skb(hdr + n + 32, GFP_ATOMIC);
		if (!seg) {
			kfree_skb_list(head);
			return (struct sk_buff *)ERR_PTR(-ENOMEM);
		}
		skb_reserve(seg, 32);
		u8 *p = (u8 *)skb_put(seg, hdr + n);
		// Offsets in the loop count from the MAC header while skb_copy_bits counts from data,
		// hence the added mac.
		if (skb_copy_bits(skb, mac, p, (int)hdr) || skb_copy_bits(skb, mac + (int)off, p + hdr, (int)n)) {
			// This piece is not linked yet, so freeing the list alone would leak it.
			kfree_skb(seg);
			kfree_skb_list(head);
			return (struct sk_buff *)ERR_PTR(-EFAULT);
		}
		seg->dev = skb->dev;
		seg->protocol = skb->protocol;
		*tail = seg;
		tail = &seg->next;
		last = seg;
	}
	// The head's prev names the last segment, which lets the transmit path find the list's tail
	// without walking it.
	if (head)
		head->prev = last;
	return head;
}

static struct packet_offload gro_image_offload = {
	.type = cpu_to_be16(GRO_TEST_TYPE),
	.priority = 0,
	.callbacks = {
		.gso_segment = gro_image_segment,
		.gro_receive = gro_image_receive,
		.gro_complete = gro_image_complete,
	},
	.list = {},
};

struct gro_image_counts {
	unsigned int packets, merged64, bytes_ok;
	unsigned int polls;
	unsigned int sent_frames, sent_ok;
};
static struct gro_image_counts gro_counts;

static int gro_image_handler(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			     struct net_device *orig)
{
	gro_counts.packets++;
	if (skb_shinfo(skb)->gso_segs == GRO_TEST_FRAMES)
		gro_counts.merged64++;
	if (skb->len == GRO_TEST_FLOW_LEN + GRO_TEST_FRAMES * GRO_TEST_PAYLOAD)
		gro_counts.bytes_ok++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

static struct packet_type gro_image_pt = {.type = cpu_to_be16(GRO_TEST_TYPE), .handler = gro_image_handler};

// Builds a frame addressed from the device to itself, starting at the Ethernet header. Header
// offsets and skb->protocol are left to the caller. Atomic allocation is needed because the poll
// also calls this.
static struct sk_buff *gro_image_frame(struct net_device *dev, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(ETH_HDR_LEN + GRO_TEST_FLOW_LEN + payload + 64, GFP_ATOMIC);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + GRO_TEST_FLOW_LEN + payload);
	memcpy(p, dev->dev_addr, ETH_ADDR_LEN);
	memcpy(p + ETH_ADDR_LEN, dev->dev_addr, ETH_ADDR_LEN);
	p[12] = GRO_TEST_TYPE >> 8;
	p[13] = GRO_TEST_TYPE & 0xff;
	memcpy(p + ETH_HDR_LEN, "flow", GRO_TEST_FLOW_LEN);
	memset(p + ETH_HDR_LEN + GRO_TEST_FLOW_LEN, 0x5a, payload);
	return skb;
}

// Frames still to hand in before the current round completes.
static int gro_pending;

// A poll that used its whole budget must not complete: the core polls it
// again, and a round ends at the first poll with budget to spare.
static int gro_image_poll(struct napi_struct *napi, int budget)
{
	int done = 0;

	// With a budget of 64, the first poll hands in all 64 frames and returns 64; the next finds
	// none pending, returns 0 and ends the round. A failed allocation also ends it, with fewer
	// frames.
	for (; gro_pending > 0 && done < budget; done++) {
		struct sk_buff *skb = gro_image_frame(napi->dev, GRO_TEST_PAYLOAD);
		if (!skb)
			break;
		gro_pending--;
		// This also pulls the Ethernet header, so the flow word is the first thing
		// gro_image_receive sees.
		skb->protocol = eth_type_trans(skb, napi->dev);
		napi_gro_receive(napi, skb);
	}
	if (done < budget) {
		napi_complete_done(napi, done);
		// Counted after completion, which flushes held packets to the handler, because
		// gro_image_init takes a change here as the end of the round.
		gro_counts.polls++;
	}
	return done;
}

static netdev_tx_t gro_image_xmit(struct sk_buff *skb, struct net_device *dev)
{
	gro_counts.sent_frames++;
	if (skb->len == ETH_HDR_LEN + GRO_TEST_FLOW_LEN + GRO_TEST_PAYLOAD && !skb_is_gso(skb))
		gro_counts.sent_ok++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops gro_image_ops = {
	.ndo_start_xmit = gro_image_xmit,
};

static void gro_image_setup(struct net_device *dev)
{
	ether_setup(dev);
	// Without a queue, dev_queue_xmit calls the driver directly, so the sent counters can be read
	// as soon as it returns.
	dev->priv_flags |= PRIV_NO_QUEUE;
}

static int __init gro_image_init(void)
{
	static struct napi_struct napi;
	// Only the test's own frames may cross the links: IPv6 would announce itself on each new device.
	addrconf_devconf_dflt(&init_net)->disable_ipv6 = 1;
	struct net_device *dev = alloc_netdev(0, "tst%d", NAME_ENUM, gro_image_setup);

	if (!dev) {
		CHECK(dev);
		return 0;
	}
	dev->device_ops = &gro_image_ops;
	CHECK(register_netdev(dev) == 0);
	const u8 addr[ETH_ADDR_LEN] = {0x02, 0, 0, 0, 0, 0x42};
	// Setting the address and opening the device need the RTNL lock; register_netdev takes it
	// itself and so stays outside.
	rtnl_lock();
	dev_addr_set(dev, addr);
	CHECK(dev_open(dev, nullptr) == 0);
	rtnl_unlock();
	// Receive aggregation on, segmentation offload off.
	dev->features |= NETDEV_FEAT(RX_GRO);
	dev->features &= ~NETDEV_FEAT_GSO_MASK;

	dev_add_offload(&gro_image_offload);
	dev_add_pack(&gro_image_pt);
	netif_napi_add(dev, &napi, gro_image_poll);
	napi_enable(&napi);
	for (int i = 0; i < GRO_TEST_POLLS; i++) {
		// The old count and the pending frames are set before scheduling, since the poll may run
		// at once. The wait is bounded, so a lost round fails the checks instead of hanging the
		// boot.
		unsigned int before = gro_counts.polls;
		gro_pending = GRO_TEST_FRAMES;
		CHECK(napi_schedule(&napi));
		for (int t = 0; t < 1000 && gro_counts.polls == before; t++)
			msleep(1);
	}
	pr_info("netdev-gro: %u polls of %d frames gave %u packets, %u of %d segments, %u of full length\n",
		gro_counts.polls, GRO_TEST_FRAMES, gro_counts.packets, gro_counts.merged64, GRO_TEST_FRAMES,
		gro_counts.bytes_ok);
	CHECK(gro_counts.polls == GRO_TEST_POLLS && gro_counts.packets == GRO_TEST_POLLS &&
	      gro_counts.merged64 == GRO_TEST_POLLS && gro_counts.bytes_ok == GRO_TEST_POLLS);
	// Waits for a running poll to finish before the context is removed.
	napi_disable(&napi);
	netif_napi_del(&napi);

	struct sk_buff *big = gro_image_frame(dev, GRO_TEST_FRAMES * GRO_TEST_PAYLOAD);
	CHECK(big);
	if (big) {
		big->dev = dev;
		big->protocol = cpu_to_be16(GRO_TEST_TYPE);
		// No receive path has parsed this frame, so its header offsets are set by hand;
		// segmentation needs them to find the 14 bytes before the flow word.
		skb_reset_mac_header(big);
		skb_set_network_header(big, ETH_HDR_LEN);
		big->ip_summed = CSUM_UNNECESSARY;
		// gro_image_segment cuts by gso_size: 6400 payload bytes at 100 each give 64 frames of 118
		// bytes.
		skb_shinfo(big)->gso_size = GRO_TEST_PAYLOAD;
		skb_shinfo(big)->gso_segs = GRO_TEST_FRAMES;
		skb_shinfo(big)->gso_type = SKB_GSO_UDP_L4;
		// The transmit call consumes the packet whatever it returns, so big is not touched or
		// freed afterwards.
		CHECK(dev_queue_xmit(big) == 0);
	}
	pr_info("netdev-gro: one packet of %d segments sent through %s arrived as %u frames (%u well formed)\n",
		GRO_TEST_FRAMES, dev->name, gro_counts.sent_frames, gro_counts.sent_ok);
	CHECK(gro_counts.sent_frames == GRO_TEST_FRAMES && gro_counts.sent_ok == GRO_TEST_FRAMES);

	dev_remove_pack(&gro_image_pt);
	dev_remove_offload(&gro_image_offload);
	unregister_netdev(dev);
	free_netdev(dev);
	if (!gro_image_fail)
		pr_info("netdev-gro: ok\n");
	return 0;
}
late_initcall(gro_image_init);
