/*
 * Datagrams per second out of UDP segmentation: one packet of 45 x 1400
 * payload bytes, as a socket with a segment size hands it down, cut by
 * __skb_gso_segment for a device without offloads (headers rewritten and
 * each datagram's checksum completed in software). The reference sends the
 * same bytes as 45 separate datagrams through the same steps a plain send
 * takes for each: a buffer, its headers and its own full checksum. No
 * independent library segments packets, so the ratio is what one large
 * send saves on this system (above 1.0: segmenting is faster).
 */
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/etherdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <uapi/in.h>

#define SEGS 45
#define MSS 1400

static struct net_device *bench_dev;

static void bench_setup(struct net_device *dev) { ether_setup(dev); }

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_dev = bench_netdev(bench_setup);
	if (ipv4_offload_init())
		abort();
}

// IPv4 and UDP headers at p for payload bytes, the UDP checksum left to the caller.
static void headers(u8 *p, unsigned int payload)
{
	struct ipv4_header *iph = (struct ipv4_header *)p;
	memset(p, 0, 28);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)(28 + payload));
	iph->frag_off = htons(0x4000);
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = htonl(0x0a000001);
	iph->daddr = htonl(0x0a000002);
	ip_send_check(iph);
	struct udphdr *uh = (struct udphdr *)(p + 20);
	uh->source = htons(6000);
	uh->dest = htons(5000);
	uh->len = htons((u16)(8 + payload));
}

static struct sk_buff *datagram(unsigned int payload, bool gso)
{
	struct sk_buff *skb = alloc_skb(64 + 28 + payload, GFP_ATOMIC);
	if (!skb)
		abort();
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *p = (u8 *)skb_put(skb, 28 + payload);
	headers(p, payload);
	memset(p + 28, 0x5a, payload);
	skb_set_transport_header(skb, 20);
	struct udphdr *uh = (struct udphdr *)(p + 20);
	const struct ipv4_header *iph = (const struct ipv4_header *)p;
	if (gso) {
		uh->check = (__sum16)~csum_ipv4_pseudo_header(iph->saddr, iph->daddr, 8 + payload, IPPROTO_UDP, 0);
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = skb->transport_header;
		skb->csum_offset = 6;
		skb_shinfo(skb)->gso_size = MSS;
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
		skb_shinfo(skb)->gso_segs = SEGS;
	} else {
		__wsum sum = __csum_partial(p + 20, (int)(8 + payload), 0);
		uh->check = csum_ipv4_pseudo_header(iph->saddr, iph->daddr, 8 + payload, IPPROTO_UDP, sum);
		if (!uh->check)
			uh->check = (__sum16)0xffff;
	}
	skb->protocol = htons(ETHERTYPE_IPV4);
	skb->dev = bench_dev;
	skb_push(skb, ETH_HDR_LEN);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HDR_LEN);
	return skb;
}

static void BM_udp_gso_segment(benchmark::State &state)
{
	boot();
	for (auto _ : state) {
		struct sk_buff *skb = datagram(SEGS * MSS, true);
		struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
		if (IS_ERR_OR_NULL(segs)) {
			state.SkipWithError("segmentation failed");
			break;
		}
		int n = 0;
		while (segs) {
			struct sk_buff *next = segs->next;
			kfree_skb(segs);
			segs = next;
			n++;
		}
		kfree_skb(skb);
		if (n != SEGS) {
			state.SkipWithError("wrong segment count");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * SEGS);
}
BENCHMARK(BM_udp_gso_segment);

static void BM_udp_separate(benchmark::State &state)
{
	boot();
	for (auto _ : state) {
		for (int i = 0; i < SEGS; i++) {
			struct sk_buff *skb = datagram(MSS, false);
			benchmark::DoNotOptimize(skb->data);
			kfree_skb(skb);
		}
	}
	state.SetItemsProcessed(state.iterations() * SEGS);
}
BENCHMARK(BM_udp_separate);

int main(int argc, char **argv)
{
	bench_compare("45 datagrams cut from one segmentation packet", "BM_udp_gso_segment",
		      "the same bytes sent as 45 separate datagrams", "BM_udp_separate");
	return bench_main(argc, argv);
}
