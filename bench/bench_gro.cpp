/*
 * Frames per second through receive aggregation, 64 frames of one flow
 * per poll: each poll hands them to napi_gro_receive under a test offload
 * that merges on a flow word, flushes, and the protocol handler gets one
 * packet. The reference is the same frames through the same entry with
 * aggregation switched off on the device, delivered one by one through
 * the batch to list receive. No independent library aggregates received
 * packets, so the table's ratio is what merging saves on this system
 * (above 1.0: merging is faster). Both sides build their frames the same
 * way inside the timed loop.
 */
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/etherdevice.h>
#include <zelvo/bottom_half.h>
#include <zelvo/rtnetlink.h>
#include <net/gro.h>

#define POLL 64
#define BENCH_TYPE 0x88b5
// 64 payloads stay under the 64 KiB a non-TCP packet may grow to.
#define PAYLOAD 1000

static struct net_device *bench_dev;
static struct napi_struct bench_napi;
static unsigned long delivered;

static struct sk_buff *flow_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	const u8 *hdr = (const u8 *)skb_gro_header(skb, off + 4, off);
	struct sk_buff *p;

	if (!hdr)
		return nullptr;
	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		if (memcmp(p->data + off, hdr, 4)) {
			gro_set_flow_match(p, false);
			continue;
		}
		skb_gro_pull(skb, 4);
		return skb_gro_receive(p, skb) ? p : nullptr;
	}
	skb_gro_pull(skb, 4);
	return nullptr;
}

static int flow_complete(struct sk_buff *skb, int nhoff) { return 0; }

static struct packet_offload flow_offload = {.type = cpu_to_be16(BENCH_TYPE), .priority = 0,
					     .callbacks = {nullptr, flow_receive, flow_complete}, .list = {}};

static int handler(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	delivered++;
	kfree_skb(skb);
	return 0;
}
static struct packet_type bench_pt = {.type = cpu_to_be16(BENCH_TYPE), .handler = handler};

static void bench_setup(struct net_device *dev) { ether_setup(dev); }

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	// The receive path needs no registration: the device is only named.
	bench_dev = bench_netdev(bench_setup);
	const u8 addr[6] = {0x02, 0, 0, 0, 0, 1};
	rtnl_lock();
	dev_addr_set(bench_dev, addr);
	rtnl_unlock();
	netif_napi_add_weight(bench_dev, &bench_napi, [](struct napi_struct *, int) { return 0; }, POLL);
	dev_add_offload(&flow_offload);
	dev_add_pack(&bench_pt);
}

static struct sk_buff *frame(void)
{
	struct sk_buff *skb = alloc_skb(ETH_HDR_LEN + 4 + PAYLOAD + 32, GFP_ATOMIC);
	if (!skb)
		abort();
	skb_reserve(skb, 16);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + 4 + PAYLOAD);
	memcpy(p, bench_dev->dev_addr, 6);
	memset(p + 6, 0x02, 6);
	p[12] = BENCH_TYPE >> 8;
	p[13] = BENCH_TYPE & 0xff;
	memcpy(p + 14, "flow", 4);
	skb->protocol = eth_type_trans(skb, bench_dev);
	return skb;
}

static void run_polls(benchmark::State &state, bool gro)
{
	boot();
	if (gro)
		bench_dev->features |= NETDEV_FEAT(RX_GRO);
	else
		bench_dev->features &= ~NETDEV_FEAT(RX_GRO);
	unsigned long before = delivered;
	local_bh_disable();
	for (auto _ : state) {
		for (int i = 0; i < POLL; i++)
			napi_gro_receive(&bench_napi, frame());
		napi_gro_flush(&bench_napi, false);
		gro_batch_flush(&bench_napi);
	}
	local_bh_enable();
	unsigned long want = (unsigned long)state.iterations() * (gro ? 1 : POLL);
	if (delivered - before != want)
		state.SkipWithError("not every poll delivered as expected");
	state.SetItemsProcessed(state.iterations() * POLL);
}

static void BM_gro_merge(benchmark::State &state) { run_polls(state, true); }
BENCHMARK(BM_gro_merge);

static void BM_no_gro(benchmark::State &state) { run_polls(state, false); }
BENCHMARK(BM_no_gro);

int main(int argc, char **argv)
{
	bench_compare("64-frame polls merged", "BM_gro_merge", "the same frames without merging", "BM_no_gro");
	return bench_main(argc, argv);
}
