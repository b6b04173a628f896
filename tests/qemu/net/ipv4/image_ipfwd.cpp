// Test image: the IPv4 packet road between the two ports of a tp pair,
// both without ARP. A user program (ipfwd_ctl) gives tp0 10.1.0.1/24 and
// tp1 10.2.0.1/24 over routing netlink, turns forwarding on and sets tp1's
// MTU to 1280. Frames sent on tp1 arrive on tp0 through its NAPI context
// as if from 10.1.0.9: ten to 10.2.0.9 with TTL 5 are forwarded out of tp1
// with TTL 4 and a right checksum; one with TTL 1 is answered with time
// exceeded out of tp0; five to 10.1.0.1 for protocol 253 reach its
// handler. The program then sends one with a bad checksum and reads the
// header and checksum errors from /proc/net/snmp; and it asks for a
// 3000-byte datagram for 10.2.0.9, which leaves tp1 in three fragments,
// while three fragments it sends for 10.1.0.1 reach protocol 253 whole.
// A post-routing hook takes every packet that would leave, so none comes
// back round the pair; only the large datagram passes, to be fragmented,
// and a tap on tp1 counts its fragments, which the hook takes when they
// come round. Under -icount a thousand frames to 10.2.0.9 then time the
// forwarding road (bench/bench_ipfwd_image.cpp).
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/delay.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/checksum.h>
#include <zelvo/netfilter.h>
#include <zelvo/netlink.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/protocol.h>
#include <net/in_device.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <zelvo/workqueue.h>
#include <arch/reg.h>
#include "image_user_prog.h"
#include "tp_pair.h"

IMAGE_USER_PROG_EXTERN(ipfwd_ctl);

#define ADDR(a, b, c, d) htonl((u32)(a) << 24 | (u32)(b) << 16 | (u32)(c) << 8 | (d))

void ipfwd_image_bench(void);
struct sk_buff *ipfwd_bench_frame(void);
unsigned int ipfwd_bench_forwarded(void);
// The time base when the last packet forwarded to tp1 reached the hook.
u32 ipfwd_bench_last_tb;

static int ipfwd_fail;
static int ipfwd_out_tp1, ipfwd_out_tp1_good, ipfwd_time_exceeded_tp0, ipfwd_delivered;
// The data bytes of each fragment that left tp1, and the length of the
// largest datagram protocol 253 got.
static unsigned int ipfrag_sizes[8], ipfrag_count, ipfrag_whole;

#define CHECK(cond)                                                              \
	do {                                                                     \
		if (!(cond)) {                                                   \
			pr_info("ipfwd: FAILED: %s (line %d)\n", #cond, __LINE__); \
			ipfwd_fail++;                                            \
		}                                                                \
	} while (0)

static unsigned int ipfwd_leaving(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	if (state->out == tp_device(1) && !ip_is_fragment(iph) && ntohs(iph->tot_len) > state->out->mtu) {
		// Too large for tp1: it leaves in fragments, which tp1's tap counts.
		return NF_VERDICT_ACCEPT;
	}
	if (state->out == tp_device(1) && ip_is_fragment(iph)) {
		// The fragments come round the pair and are forwarded again: they end here.
	} else if (state->out == tp_device(1)) {
		ipfwd_bench_last_tb = (u32)mfspr(SPRN_TBRL);
		ipfwd_out_tp1++;
		if (iph->ttl == 4 && ip_fast_csum(iph, iph->ihl) == 0 && iph->daddr == ADDR(10, 2, 0, 9))
			ipfwd_out_tp1_good++;
	} else if (state->out == tp_device(0) && iph->protocol == 1 &&
		   skb_transport_header(skb)[0] == 11 && iph->daddr == ADDR(10, 1, 0, 9)) {
		ipfwd_time_exceeded_tp0++;
	}
	kfree_skb(skb);
	return NF_VERDICT_STOLEN;
}

static const struct nf_hook_ops ipfwd_hook = {
	.hook = ipfwd_leaving,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_POST_ROUTING,
	.priority = 0,
};

// What tp1 transmits: the data bytes of each fragment for 10.2.0.9.
static int ipfwd_tp1_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	const u8 *eth = skb_mac_header(skb);
	const auto *iph = (const struct ipv4_header *)(eth + 14);

	if (skb->pkt_type == PKT_TYPE_OUTGOING && skb_tail_pointer(skb) - eth >= 34 && eth[12] == 0x08 &&
	    eth[13] == 0x00 && ip_is_fragment(iph) && iph->daddr == ADDR(10, 2, 0, 9)) {
		if (ipfrag_count < 8)
			ipfrag_sizes[ipfrag_count] = ntohs(iph->tot_len) - iph->ihl * 4u;
		ipfrag_count++;
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}
static struct packet_type ipfwd_tap_pt = {.type = htons(PACKET_TYPE_ALL), .handler = ipfwd_tp1_tap};

static int ipfwd_rcv253(struct sk_buff *skb)
{
	unsigned int len = ntohs(ipv4_hdr(skb)->tot_len);
	if (len > 46)
		ipfrag_whole = max(ipfrag_whole, len);
	else
		ipfwd_delivered++;
	consume_skb(skb);
	return 0;
}
static const struct net_protocol ipfwd_proto = {ipfwd_rcv253, nullptr, NET_PROTO_NO_POLICY};

// One Ethernet frame for tp0 to be sent from tp1, carrying an IPv4
// datagram of len bytes (header included).
static struct sk_buff *ipfwd_frame(__be32 daddr, u8 protocol, u8 ttl, bool bad_check, unsigned int len = 46,
				   unsigned int headroom = 0)
{
	struct net_device *from = tp_device(1), *to = tp_device(0);
	struct sk_buff *skb = alloc_skb(headroom + 14 + len + 16, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)headroom);
	u8 *eth = (u8 *)skb_put_zero(skb, 14 + len);
	memcpy(eth, to->dev_addr, ETH_ADDR_LEN);
	memcpy(eth + ETH_ADDR_LEN, from->dev_addr, ETH_ADDR_LEN);
	eth[12] = 0x08;
	eth[13] = 0x00;
	auto *iph = (struct ipv4_header *)(eth + 14);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)len);
	iph->ttl = ttl;
	iph->protocol = protocol;
	iph->saddr = ADDR(10, 1, 0, 9);
	iph->daddr = daddr;
	iph->check = ip_fast_csum(iph, 5);
	if (bad_check)
		iph->check ^= 0x0101;
	skb->dev = from;
	skb_reset_mac_header(skb);
	return skb;
}

static void ipfwd_send(__be32 daddr, u8 protocol, u8 ttl, bool bad_check, unsigned int len = 46)
{
	struct sk_buff *skb = ipfwd_frame(daddr, protocol, ttl, bad_check, len);

	CHECK(skb);
	if (skb)
		CHECK(dev_queue_xmit(skb) == 0);
}

// The timed frames have the 64 bytes of headroom a driver's receive buffer
// has, so that forwarding finds room for tp1's header as it would.
struct sk_buff *ipfwd_bench_frame(void) { return ipfwd_frame(ADDR(10, 2, 0, 9), 17, 5, false, 46, 64); }
unsigned int ipfwd_bench_forwarded(void) { return (unsigned int)ipfwd_out_tp1; }

static void ipfwd_settle(void)
{
	struct tp_counters c;
	u64 seen = ~0ull;

	for (int quiet = 0, tries = 0; quiet < 5 && tries < 200; tries++) {
		msleep(10);
		tp_counters_read(tp_device(0), &c);
		quiet = c.rx_frames == seen ? quiet + 1 : 0;
		seen = c.rx_frames;
	}
}

// The program asks for the large datagram with a frame of this type: its
// 3000 bytes cannot pass tp1's 1280-byte MTU from a packet socket.
#define IPFWD_TRIGGER_TYPE 0x88b5

static void ipfwd_send_large(struct work_struct *)
{
	ipfwd_send(ADDR(10, 2, 0, 9), 17, 5, false, 3000);
}
static DECLARE_WORK(ipfwd_large_work, ipfwd_send_large);

static int ipfwd_trigger(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if (dev == tp_device(0) && skb->len >= 4 && !memcmp(skb->data, "frag", 4))
		schedule_work(&ipfwd_large_work);
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}
static struct packet_type ipfwd_trigger_pt = {.type = htons(IPFWD_TRIGGER_TYPE), .handler = ipfwd_trigger};

static void ipfwd_ctl(const char *step)
{
	const char *argv[] = {"ipfwd_ctl", step, nullptr};
	const char *envp[] = {nullptr};
	const struct image_user_prog prog = {"ipfwd_ctl", IMAGE_USER_PROG_BYTES(ipfwd_ctl), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	if (err || status)
		pr_info("ipfwd: FAILED: ipfwd_ctl %s: %d, status %d\n", step, err, status);
	ipfwd_fail += err || status;
}

static int ipfwd_init(void)
{
	CHECK(tp_pair_create(1) == 0);
	struct net_device *tp0 = tp_device(0), *tp1 = tp_device(1);
	if (!tp0 || !tp1)
		return 0;
	rtnl_lock();
	tp0->flags |= IFFLAG_NOARP;
	tp1->flags |= IFFLAG_NOARP;
	rtnl_unlock();
	CHECK(nf_register_net_hook(&init_net, &ipfwd_hook) == 0);
	dev_add_pack(&ipfwd_trigger_pt);
	ipfwd_tap_pt.dev = tp1;
	dev_add_pack(&ipfwd_tap_pt);
	// Addresses (with their local, broadcast and prefix routes), forwarding and tp1's MTU.
	ipfwd_ctl("setup");
	CHECK(inet_add_protocol(&ipfwd_proto, 253) == 0);

	for (int i = 0; i < 10; i++)
		ipfwd_send(ADDR(10, 2, 0, 9), 17, 5, false);
	ipfwd_settle();
	if (ipfwd_out_tp1 == 10 && ipfwd_out_tp1_good == 10)
		pr_info("ipfwd: 10 forwarded ttl 4 csum ok\n");
	else
		pr_info("ipfwd: %d forwarded, %d with ttl 4 and a right checksum\n", ipfwd_out_tp1, ipfwd_out_tp1_good);

	ipfwd_send(ADDR(10, 2, 0, 9), 17, 1, false);
	ipfwd_settle();
	if (ipfwd_time_exceeded_tp0 == 1)
		pr_info("ipfwd: time exceeded back on tp0\n");
	else
		pr_info("ipfwd: %d time exceeded back on tp0\n", ipfwd_time_exceeded_tp0);

	for (int i = 0; i < 5; i++)
		ipfwd_send(ADDR(10, 1, 0, 1), 253, 64, false);
	ipfwd_settle();
	pr_info("ipfwd: %d delivered\n", ipfwd_delivered);

	ipfwd_ctl("counters");

	ipfwd_ctl("frag");
	ipfwd_settle();
	if (ipfrag_count == 3)
		pr_info("ipfrag: 3 fragments %u %u %u\n", ipfrag_sizes[0], ipfrag_sizes[1], ipfrag_sizes[2]);
	else
		pr_info("ipfrag: %u fragments\n", ipfrag_count);
	pr_info("ipfrag: reassembled %u\n", ipfrag_whole);
	// A router has no packet tap: tp1's would clone every timed frame.
	dev_remove_pack(&ipfwd_tap_pt);
	ipfwd_image_bench();
	pr_info("ipfwd: %s\n", ipfwd_fail ? "FAILED" : "done");
	return 0;
}
late_initcall(ipfwd_init);
