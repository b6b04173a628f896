// Timing program of a reachable neighbour entry's output, linked into the
// neighbour test image and run under -icount shift=0, where guest time
// counts instructions: at the 400 MHz time base one tick is 2.5
// instructions. 10000 packets go through neigh_resolve_output to tp0,
// whose peer takes them in. The figures are printed, never checked.
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <net/neighbour.h>
#include <arch/reg.h>

struct sk_buff *neigh_image_packet(struct net_device *dev);
void neigh_image_bench(struct neighbour *n);

#define NEIGH_BENCH_PACKETS 10000

static u32 tb_now(void) { return (u32)mfspr(SPRN_TBRL); }

void neigh_image_bench(struct neighbour *n)
{
	u32 build = 0, total;
	u32 start = tb_now();
	int bad = 0;

	// Building the packets is timed apart, so that it can be taken off.
	for (int i = 0; i < NEIGH_BENCH_PACKETS; i++) {
		u32 t0 = tb_now();
		struct sk_buff *skb = neigh_image_packet(n->dev);
		build += tb_now() - t0;
		if (skb && neigh_resolve_output(n, skb) != 0)
			bad++;
	}
	total = tb_now() - start;
	u32 per_packet = (total - build) / NEIGH_BENCH_PACKETS;
	pr_info("bench neigh: %d packets, %u timebase ticks per packet through neigh_resolve_output (about %u "
		"instructions), %u to build one, %d refused\n",
		NEIGH_BENCH_PACKETS, per_packet, per_packet * 5 / 2, build / NEIGH_BENCH_PACKETS, bad);
}
