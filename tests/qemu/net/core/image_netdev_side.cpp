// Test image: traffic beside the IP stack on the running system. Netpoll
// is set up on lo from an option string and sends "hello"; a tap on lo
// sees the 47-byte frame with its ports. A spanning-tree application
// registered on the bridge-protocol SAP receives a UI frame sent out of
// lo to 01:80:c2:00:00:00. A GRO cell on lo takes a burst of one UDP flow
// in a softirq and its NAPI context hands it to the stack merged.
#include <zelvo/init.h>
#include <zelvo/bottom_half.h>
#include <zelvo/delay.h>
#include <zelvo/etherdevice.h>
#include <zelvo/irqflags.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <net/gro_cells.h>
#include <net/ip.h>
#include <net/udp.h>
#include <zelvo/checksum.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/netpoll.h>

static int side_fail;

#define CHECK(cond)                                                                    \
	do {                                                                           \
		if (!(cond)) {                                                         \
			pr_info("netdev-side: FAILED: %s (line %d)\n", #cond, __LINE__); \
			side_fail++;                                                   \
		}                                                                      \
	} while (0)

static unsigned int tap_len, tap_sport, tap_dport, tap_frames, tap_packets;

static int side_tap(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	const u8 *ip = skb->data;
	// The netpoll datagram: IPv4, UDP, from port 6665.
	if (skb->len >= 28 && ip[9] == 17 && (ip[20] << 8 | ip[21]) == 6665) {
		tap_len = skb->len + ETH_HDR_LEN;
		tap_sport = ip[20] << 8 | ip[21];
		tap_dport = ip[22] << 8 | ip[23];
	} else if (skb->len >= 28 && ip[9] == 17 && (ip[20] << 8 | ip[21]) == 7000) {
		// A merged packet stands for its segments.
		tap_frames += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
		tap_packets++;
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

static struct packet_type side_pt = {.type = htons(ETHERTYPE_IPV4), .handler = side_tap};

static unsigned int stp_got, stp_len;

static void side_stp_rcv(const struct stp_proto *proto, struct sk_buff *skb, struct net_device *dev)
{
	stp_got++;
	stp_len = skb->len;
	kfree_skb(skb);
}

static const struct stp_proto side_stp_app = {{0}, side_stp_rcv, nullptr};

static void side_netpoll(struct net_device *lo)
{
	static struct netpoll np;
	char opt[] = "6665@127.0.0.1/lo,6666@127.0.0.1/";

	np.name = "netdev-side";
	CHECK(netpoll_parse_options(&np, opt) == 0);
	CHECK(netpoll_setup(&np) == 0);
	unsigned long flags;
	local_irq_save(flags);
	netpoll_send_udp(&np, "hello", 5);
	local_irq_restore(flags);
	for (int i = 0; i < 100 && !tap_len; i++)
		msleep(10);
	pr_info("netdev-side: netpoll frame %u bytes, ports %u %u\n", tap_len, tap_sport, tap_dport);
	CHECK(tap_len == 47 && tap_sport == 6665 && tap_dport == 6666);
	netpoll_cleanup(&np);
}

static void side_stp(struct net_device *lo)
{
	CHECK(stp_proto_register(&side_stp_app) == 0);
	struct llc_sap *sap = llc_sap_find(LLC_SAP_BSPAN);
	CHECK(sap);
	if (!sap)
		return;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, 35), 0, 35);
	skb->dev = lo;
	const u8 group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
	llc_build_and_send_ui_pkt(sap, skb, group, LLC_SAP_BSPAN);
	llc_sap_put(sap);
	for (int i = 0; i < 100 && !stp_got; i++)
		msleep(10);
	pr_info("netdev-side: spanning tree got %u frame of %u bytes\n", stp_got, stp_len);
	CHECK(stp_got == 1 && stp_len == 35);
	stp_proto_unregister(&side_stp_app);
}

static void side_gro(struct net_device *lo)
{
	static struct gro_cells cells;
	// The cell merges what a decapsulating device's receive offload would: switched on for the burst.
	netdev_features_t saved = lo->features;
	lo->features |= NETDEV_FEAT(RX_GRO) | NETDEV_FEAT(RX_UDP_GRO_FORWARDING);
	CHECK(gro_cells_init(&cells, lo) == 0);
	local_bh_disable();
	for (int i = 0; i < 16; i++) {
		const unsigned int payload = 100;
		struct sk_buff *skb = alloc_skb(16 + 14 + 28 + payload, GFP_ATOMIC);
		skb_reserve(skb, 18);
		u8 *p = (u8 *)skb_put(skb, 14 + 28 + payload);
		memset(p, 0, 14 + 28 + payload);
		p[12] = 0x08;
		struct ipv4_header *iph = (struct ipv4_header *)(p + 14);
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons(28 + payload);
		iph->id = htons((u16)(100 + i));
		iph->frag_off = htons(0x4000);
		iph->ttl = 64;
		iph->protocol = 17;
		iph->saddr = htonl(0x0a000001);
		iph->daddr = htonl(0x0a000002);
		ip_send_check(iph);
		struct udphdr *uh = (struct udphdr *)(iph + 1);
		uh->source = htons(7000);
		uh->dest = htons(7001);
		uh->len = htons(8 + payload);
		memset(uh + 1, 0x5a, payload);
		uh->check = csum_ipv4_pseudo_header(iph->saddr, iph->daddr, 8 + payload, 17,
						    __csum_partial(uh, 8 + payload, 0));
		skb->protocol = eth_type_trans(skb, lo);
		CHECK(gro_cells_receive(&cells, skb) == 0);
	}
	local_bh_enable();
	for (int i = 0; i < 100 && tap_frames < 16; i++)
		msleep(10);
	pr_info("netdev-side: gro cell handed on %u of 16 in %u packet%s\n", tap_frames, tap_packets,
		tap_packets == 1 ? "" : "s");
	CHECK(tap_frames == 16 && tap_packets == 1);
	gro_cells_destroy(&cells);
	lo->features = saved;
}

static int netdev_side_run(void)
{
	rtnl_lock();
	struct net_device *lo = __dev_get_by_name(&init_net, "lo");
	CHECK(lo && dev_open(lo, nullptr) == 0);
	rtnl_unlock();
	if (!lo)
		return 0;
	dev_add_pack(&side_pt);
	side_netpoll(lo);
	side_stp(lo);
	side_gro(lo);
	dev_remove_pack(&side_pt);
	pr_info("netdev-side: %s\n", side_fail ? "FAILED" : "ok");
	return 0;
}
late_initcall(netdev_side_run);
