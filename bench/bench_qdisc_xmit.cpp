/*
 * Packets per second through a device's queueing, 32 packets per
 * iteration: enqueued into a single-queue device's pfifo_fast, then one
 * run of the engine dequeues them and hands them to a driver that only
 * takes them. The reference is the same device without a queue (the
 * "noqueue" road): each packet goes straight to the driver under the
 * queue's transmit lock. No independent library queues packets for a
 * driver, so the table's ratio is the cost of queueing on this system
 * (below 1.0: queueing is slower than sending directly). The driver hands
 * the buffers back to a pool, so no allocation is measured.
 */
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <net/qdisc.h>

#define BATCH 32

static struct net_device *bench_dev;
static struct Qdisc *bench_q;
static std::vector<struct sk_buff *> pool;
static unsigned long taken;

static netdev_tx_t null_xmit(struct sk_buff *skb, struct net_device *dev)
{
	(void)dev;
	pool.push_back(skb);
	taken++;
	return NETDEV_TX_OK;
}

static const struct net_device_ops null_ops = {.ndo_start_xmit = null_xmit};

static void bench_setup(struct net_device *dev)
{
	dev->tx_queue_len = 1000;
	dev->mtu = 1500;
}

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_dev = bench_netdev(bench_setup);
	bench_dev->device_ops = &null_ops;
	dev_init_scheduler(bench_dev);
	// What a single-queue device gets when it comes up.
	bench_q = qdisc_create_dflt(netdev_get_tx_queue(bench_dev, 0), &pfifo_fast_ops, TC_H_ROOT, nullptr);
	if (!bench_q)
		abort();
	bench_q->flags |= QF_ONE_TXQ | QF_NO_PARENT;
	for (int i = 0; i < BATCH; i++) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		if (!skb)
			abort();
		skb_put(skb, 64);
		skb->dev = bench_dev;
		qdisc_skb_cb(skb)->pkt_len = 64;
		pool.push_back(skb);
	}
}

static void BM_pfifo_fast_run(benchmark::State &state)
{
	boot();
	std::vector<struct sk_buff *> batch;
	for (auto _ : state) {
		batch.swap(pool);
		pool.clear();
		for (struct sk_buff *skb : batch) {
			struct sk_buff *to_free = nullptr;
			skb->next = nullptr;
			if (bench_q->enqueue(skb, bench_q, &to_free) != QDISC_XMIT_SUCCESS)
				state.SkipWithError("dropped");
		}
		qdisc_run_if_idle(bench_q);
		if (pool.size() != BATCH)
			state.SkipWithError("not all sent");
	}
	state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_pfifo_fast_run);

static void BM_noqueue_send(benchmark::State &state)
{
	boot();
	struct netdev_queue *txq = netdev_get_tx_queue(bench_dev, 0);
	std::vector<struct sk_buff *> batch;
	for (auto _ : state) {
		batch.swap(pool);
		pool.clear();
		for (struct sk_buff *skb : batch) {
			int rc;
			skb->next = nullptr;
			spin_lock(&txq->xmit_lock);
			txq->xmit_lock_owner = 0;
			struct sk_buff *left = dev_hard_start_xmit(skb, bench_dev, txq, &rc);
			txq->xmit_lock_owner = -1;
			spin_unlock(&txq->xmit_lock);
			if (left || rc != NETDEV_TX_OK)
				state.SkipWithError("refused");
		}
	}
	state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_noqueue_send);

int main(int argc, char **argv)
{
	bench_compare("32 packets queued and run", "BM_pfifo_fast_run", "direct send (noqueue)", "BM_noqueue_send");
	return bench_main(argc, argv);
}
