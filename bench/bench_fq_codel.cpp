/*
 * Packets per second through fq_codel's enqueue and dequeue: 1024 packets
 * per iteration spread over 1 or 1024 flows (by their flow hash), all
 * queued, then all taken out. The reference is pfifo_fast, the old
 * default, given the same packets: the ratio is what flow queueing and
 * CoDel cost per packet against a plain FIFO (below 1.0: fq_codel is
 * slower). No independent library queues packets for a device. The boot
 * clock stands still, so CoDel never drops and every packet comes back to
 * the pool: no allocation is measured.
 */
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/timekeeping.h>
#include <net/qdisc.h>

#define PACKETS 1024

static struct net_device *bench_dev;
static struct Qdisc *fq_q, *pfifo_q;
static std::vector<struct sk_buff *> pool;

static void bench_setup(struct net_device *dev)
{
	dev->tx_queue_len = 2 * PACKETS;
	dev->mtu = 1500;
}

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_boot_skb();
	// CoDel stamps packets with the monotonic clock; the boot clock never moves here.
	timekeeping_init_boot();
	bench_dev = bench_netdev(bench_setup);
	dev_init_scheduler(bench_dev);
	struct netdev_queue *txq = netdev_get_tx_queue(bench_dev, 0);
	fq_q = qdisc_create_dflt(txq, &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
	pfifo_q = qdisc_create_dflt(txq, &pfifo_fast_ops, TC_H_ROOT, nullptr);
	if (!fq_q || !pfifo_q)
		abort();
	for (int i = 0; i < PACKETS; i++) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		if (!skb)
			abort();
		skb_put(skb, 64);
		skb->dev = bench_dev;
		skb->sw_hash = 1;
		qdisc_skb_cb(skb)->pkt_len = 64;
		pool.push_back(skb);
	}
}

static void run(benchmark::State &state, struct Qdisc *q)
{
	unsigned int flows = (unsigned int)state.range(0);
	// Flow i of 1024 equal slices of the hash space.
	for (unsigned int i = 0; i < PACKETS; i++)
		pool[i]->hash = (i % flows) << 22;
	std::vector<struct sk_buff *> out;
	out.reserve(PACKETS);
	for (auto _ : state) {
		for (struct sk_buff *skb : pool) {
			struct sk_buff *to_free = nullptr;
			skb->next = nullptr;
			if (q->enqueue(skb, q, &to_free) != QDISC_XMIT_SUCCESS)
				state.SkipWithError("dropped");
		}
		out.clear();
		while (struct sk_buff *skb = q->dequeue(q))
			out.push_back(skb);
		pool.swap(out);
		if (pool.size() != PACKETS) {
			fprintf(stderr, "%s: %zu came out\n", q->ops->id, pool.size());
			state.SkipWithError("not all came out");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * PACKETS);
}

static void BM_fq_codel(benchmark::State &state)
{
	boot();
	run(state, fq_q);
}
BENCHMARK(BM_fq_codel)->Arg(1)->Arg(1024);

static void BM_pfifo_fast(benchmark::State &state)
{
	boot();
	run(state, pfifo_q);
}
BENCHMARK(BM_pfifo_fast)->Arg(1)->Arg(1024);

int main(int argc, char **argv)
{
	bench_compare("1024 packets queued and taken", "BM_fq_codel", "pfifo_fast", "BM_pfifo_fast");
	return bench_main(argc, argv);
}
