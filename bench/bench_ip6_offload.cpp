/*
 * Packets per second through IPv6's receive aggregation and segmentation,
 * with IPv4's as the reference: a poll of 64 TCP segments of one flow
 * merged through napi_gro_receive (IPv6 over IPv4), and one 64 KiB TCP
 * send cut into 1400-byte segments by __skb_gso_segment for a device
 * without offloads (IPv6 over IPv4). No independent library does either,
 * so the ratios say what the IPv6 layer costs beside the IPv4 one (near
 * 1.0: the same). Both sides build their packets the same way inside the
 * timed loop.
 */
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/etherdevice.h>
#include <zelvo/bottom_half.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/rtnetlink.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/ipv6_offload.h>
#include <net/protocol.h>
#include <net/tcp.h>
#include <uapi/in.h>

// Builds TCP packets by hand and drives two paths with them, sharing one device that boot prepares
// on first use. On receive, run_polls feeds frames from segment_frame to the NAPI instance, and
// handler counts what comes out, which shows whether merging happened. On send, run_sends builds
// one large packet and has it cut. Both take their network and TCP headers from headers, which
// differs in how it fills the checksum.
#define POLL 64
// A whole poll carries 64 * 1000 = 64,000 payload bytes, which with headers still fits the 16-bit
// IP length, so it can become one packet.
#define PAYLOAD 1000
#define SEND 65536
#define MSS 1400

static struct net_device *bench_dev;
static struct napi_struct bench_napi;
// Only ever grows; run_polls compares it with a value saved at its start.
static unsigned long delivered;

static int handler(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	delivered++;
	kfree_skb(skb);
	return 0;
}
static struct packet_type v4_pt = {.type = cpu_to_be16(ETHERTYPE_IPV4), .handler = handler};
static struct packet_type v6_pt = {.type = cpu_to_be16(ETHERTYPE_IPV6), .handler = handler};

static void bench_setup(struct net_device *dev) { ether_setup(dev); }

static void boot(void)
{
	// The benchmark library may call a function several times, and four benchmarks share this
	// set-up.
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_dev = bench_netdev(bench_setup);
	// segment_frame copies this address into each frame's destination, so eth_type_trans sees
	// frames meant for this device.
	const u8 addr[6] = {0x02, 0, 0, 0, 0, 1};
	rtnl_lock();
	dev_addr_set(bench_dev, addr);
	rtnl_unlock();
	netif_napi_add_weight(bench_dev, &bench_napi, [](struct napi_struct *, int) { return 0; }, POLL);
	if (ipv4_offload_init() || ipv6_offload_init())
		abort();
	dev_add_pack(&v4_pt);
	dev_add_pack(&v6_pt);
}

// Adds big-endian 16-bit words without folding; an odd last byte would be left out, but the
// callers pass even lengths. The longest, 1020 bytes, is 510 words and cannot overflow 32 bits.
static u32 sum16(const u8 *p, size_t n, u32 s)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (u32)(p[i] << 8 | p[i + 1]);
	return s;
}
static u16 fold(u32 s)
{
	// One pass may carry again: 0x1ffff becomes 0x10000, then 1.
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}

// Network and TCP headers at p for payload bytes; the TCP checksum over payload
// when full, else the pseudo-header's sum alone (a send leaves the rest to the device).
static unsigned int headers(u8 *p, bool v6, u32 seq, unsigned int payload, bool full)
{
	unsigned int nh = v6 ? 40 : 20;
	memset(p, 0, nh + 20);
	u32 ps;
	if (v6) {
		p[0] = 0x60;
		p[4] = (u8)((20 + payload) >> 8);
		p[5] = (u8)(20 + payload);
		p[6] = IPPROTO_TCP;
		p[7] = 64;
		// The addresses are 2000::1 and 2000::2.
		p[8] = p[24] = 0x20;
		p[23] = 1;
		p[39] = 2;
		ps = sum16(p + 8, 32, 0);
	} else {
		auto *iph = (struct ipv4_header *)p;
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons((u16)(40 + payload));
		iph->frag_off = htons(0x4000);
		iph->ttl = 64;
		iph->protocol = IPPROTO_TCP;
		iph->saddr = htonl(0x0a000001);
		iph->daddr = htonl(0x0a000002);
		// Comes after the other IPv4 fields are set, because the header checksum covers them.
		ip_send_check(iph);
		ps = sum16(p + 12, 8, 0);
	}
	u8 *th = p + nh;
	th[0] = 6000 >> 8, th[1] = 6000 & 0xff;
	th[2] = 5000 >> 8, th[3] = 5000 & 0xff;
	th[4] = (u8)(seq >> 24), th[5] = (u8)(seq >> 16), th[6] = (u8)(seq >> 8), th[7] = (u8)seq;
	th[12] = 5 << 4;
	th[13] = 0x10;
	th[14] = 1;
	// Completes the pseudo-header, whose addresses are already in ps, with the protocol and TCP
	// length.
	ps += IPPROTO_TCP + 20 + payload;
	// The checksum field is still zero from the memset while it is summed. Only the full checksum
	// is complemented; the partial one stays a plain sum for CSUM_PARTIAL.
	u16 c = full ? (u16)~fold(sum16(th, 20 + payload, ps)) : fold(ps);
	th[16] = (u8)(c >> 8), th[17] = (u8)c;
	return nh;
}

static struct sk_buff *segment_frame(bool v6, u32 seq)
{
	unsigned int nh = v6 ? 40 : 20;
	struct sk_buff *skb = alloc_skb(ETH_HDR_LEN + nh + 20 + PAYLOAD + 32, GFP_ATOMIC);
	if (!skb)
		abort();
	// 18 bytes plus the 14-byte Ethernet header put the IP header at offset 32, keeping it
	// aligned.
	skb_reserve(skb, 18);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + nh + 20 + PAYLOAD);
	memcpy(p, bench_dev->dev_addr, 6);
	memset(p + 6, 0x02, 6);
	u16 type = v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4;
	p[12] = (u8)(type >> 8), p[13] = (u8)type;
	// The payload must be in place before headers sums it.
	memset(p + 14 + nh + 20, 0x5a, PAYLOAD);
	headers(p + 14, v6, seq, PAYLOAD, true);
	skb->protocol = eth_type_trans(skb, bench_dev);
	return skb;
}

static void run_polls(benchmark::State &state, bool v6)
{
	boot();
	bench_dev->features |= NETDEV_FEAT(RX_GRO);
	unsigned long before = delivered;
	// The receive path expects to run with bottom halves disabled, as in a NAPI poll.
	local_bh_disable();
	for (auto _ : state) {
		// Sequence numbers run 1000, 2000, up to 64,000, each starting where the previous payload
		// ended; a gap would keep segments from merging.
		for (int i = 0; i < POLL; i++)
			napi_gro_receive(&bench_napi, segment_frame(v6, 1000 + PAYLOAD * (u32)i));
		// Passing false flushes all held packets, not just old ones; the batch is then delivered,
		// so nothing carries over into the next poll.
		napi_gro_flush(&bench_napi, false);
		gro_batch_flush(&bench_napi);
	}
	local_bh_enable();
	if (delivered - before != (unsigned long)state.iterations())
		state.SkipWithError("a poll was not merged into one packet");
	state.SetItemsProcessed(state.iterations() * POLL);
}

static void run_sends(benchmark::State &state, bool v6)
{
	boot();
	unsigned int nh = v6 ? 40 : 20;
	// 65536 / 1400 rounds up to 47: 46 full segments and one of 1136 bytes.
	unsigned int nsegs = DIV_ROUND_UP(SEND, MSS);
	for (auto _ : state) {
		struct sk_buff *skb = alloc_skb(nh + 20 + SEND + 64, GFP_KERNEL);
		if (!skb)
			abort();
		skb_reserve(skb, 32);
		skb_reset_network_header(skb);
		u8 *p = (u8 *)skb_put(skb, nh + 20 + SEND);
		memset(p + nh + 20, 0x5a, SEND);
		headers(p, v6, 1000, SEND, false);
		skb_set_transport_header(skb, (int)nh);
		skb->ip_summed = CSUM_PARTIAL;
		// Relies on the transport header set just above; offset 16 is where headers stored the
		// partial checksum.
		skb->csum_start = skb->transport_header;
		skb->csum_offset = 16;
		skb->protocol = htons(v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
		skb->dev = bench_dev;
		skb_shinfo(skb)->gso_size = MSS;
		skb_shinfo(skb)->gso_type = v6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
		skb_shinfo(skb)->gso_segs = (u16)nsegs;
		struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
		if (IS_ERR_OR_NULL(segs)) {
			state.SkipWithError("the send was not segmented");
			kfree_skb(skb);
			break;
		}
		// The segments are a separate list, so the original packet is freed as well.
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
	// Counts segments produced, 47 per send, not sends.
	state.SetItemsProcessed(state.iterations() * nsegs);
}

static void BM_gro_tcp6(benchmark::State &state) { run_polls(state, true); }
BENCHMARK(BM_gro_tcp6);
static void BM_gro_tcp4(benchmark::State &state) { run_polls(state, false); }
BENCHMARK(BM_gro_tcp4);
static void BM_gso_tcp6(benchmark::State &state) { run_sends(state, true); }
BENCHMARK(BM_gso_tcp6);
static void BM_gso_tcp4(benchmark::State &state) { run_sends(state, false); }
BENCHMARK(BM_gso_tcp4);

int main(int argc, char **argv)
{
	bench_compare("64-segment TCP poll merged over IPv6", "BM_gro_tcp6", "the same over IPv4", "BM_gro_tcp4");
	bench_compare("64 KiB TCP send cut over IPv6", "BM_gso_tcp6", "the same over IPv4", "BM_gso_tcp4");
	return bench_main(argc, argv);
}
