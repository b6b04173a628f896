/*
 * Neighbour entries on the packet path: neigh_lookup of one of 1000
 * entries of a table of 4-byte keys, and neigh_resolve_output of a
 * reachable entry writing the Ethernet header and handing the packet to a
 * queueless driver that gives it straight back to a pool. No independent
 * library does this job, so the figures are nanoseconds per packet, not
 * ratios. The table is set up by hand as its start-up would, without its
 * work items and /proc file.
 */
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/err.h>
#include <net/neighbour.h>

#define ENTRIES 1000

static struct net_device *bench_dev;
static struct neigh_table bench_tbl;
static std::vector<struct sk_buff *> pool;

static netdev_tx_t pool_xmit(struct sk_buff *skb, struct net_device *dev)
{
	(void)dev;
	pool.push_back(skb);
	return NETDEV_TX_OK;
}
static const struct net_device_ops pool_ops = {.ndo_start_xmit = pool_xmit};

static u32 bench_hash(const void *key, const struct net_device *dev, u32 *rnd)
{
	u32 k;
	memcpy(&k, key, 4);
	return neigh_ipv4_hash(k, dev, rnd[0]);
}
static bool bench_key_eq(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }
static const struct neigh_ops bench_ops = {
	.family = 2,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};
static int bench_constructor(struct neighbour *n)
{
	n->ops = &bench_ops;
	n->output = neigh_resolve_output;
	return 0;
}

static void bench_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->tx_queue_len = 0;
}

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_dev = bench_netdev(bench_setup);
	bench_dev->device_ops = &pool_ops;
	bench_dev->priv_flags |= PRIV_NO_QUEUE;
	dev_init_scheduler(bench_dev);
	dev_activate(bench_dev);
	bench_dev->flags |= IFFLAG_UP | IFFLAG_RUNNING;

	struct neigh_table *t = &bench_tbl;
	const int values[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 500, 6000, 180224, 64, 100, 80, 100};
	memcpy(t->parms.values, values, sizeof(values));
	t->family = 2;
	t->key_len = 4;
	t->protocol = htons(0x0800);
	t->hash = bench_hash;
	t->key_eq = bench_key_eq;
	t->constructor = bench_constructor;
	t->name = "bench_cache";
	t->gc_thresh1 = 128;
	t->gc_thresh2 = 4096;
	t->gc_thresh3 = 8192;
	t->last_flush = jiffies;
	t->parms.table = t;
	t->parms.reachable_time = 3000;
	refcount_set(&t->parms.refcnt, 1);
	INIT_LIST_HEAD(&t->parms_head);
	list_add(&t->parms.link, &t->parms_head);
	INIT_LIST_HEAD(&t->gc_head);
	INIT_LIST_HEAD(&t->managed_head);
	t->stats = alloc_percpu(struct neigh_stats);
	auto *nht = (struct neigh_hashtab *)kzalloc(sizeof(struct neigh_hashtab), GFP_KERNEL);
	nht->shift = 3;
	nht->buckets = (struct neighbour **)kzalloc(sizeof(struct neighbour *) << 3, GFP_KERNEL);
	for (u32 &w : nht->rnd)
		w = 0x9e3779b9u;
	t->hashtab = nht;
	t->entry_size = (u32)ALIGN(offsetof(struct neighbour, key) + 4, 8);
	const u8 ha[6] = {0x02, 0, 0, 0, 0, 0x99};
	for (u32 i = 0; i < ENTRIES; i++) {
		u32 key = 0x0a000000u + i;
		struct neighbour *n = __neigh_create(t, &key, bench_dev, true);
		if (IS_ERR(n))
			abort();
		neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0);
		neigh_release(n);
	}
	for (int i = 0; i < 32; i++) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		if (!skb)
			abort();
		pool.push_back(skb);
	}
}

static void BM_neigh_lookup(benchmark::State &state)
{
	boot();
	u32 i = 0;
	for (auto _ : state) {
		u32 key = 0x0a000000u + (i++ % ENTRIES);
		struct neighbour *n = neigh_lookup(&bench_tbl, &key, bench_dev);
		if (!n) {
			state.SkipWithError("not found");
			break;
		}
		neigh_release(n);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_neigh_lookup);

static void BM_neigh_resolve_output(benchmark::State &state)
{
	boot();
	u32 key = 0x0a000007;
	struct neighbour *n = neigh_lookup(&bench_tbl, &key, bench_dev);
	for (auto _ : state) {
		struct sk_buff *skb = pool.back();
		pool.pop_back();
		// The packet as the network layer hands it over: 64 bytes from its network header.
		skb->data = skb->head + 64;
		skb->len = 64;
		skb->tail = skb->data + 64;
		skb_reset_network_header(skb);
		skb->protocol = htons(0x0800);
		skb->dev = bench_dev;
		if (neigh_resolve_output(n, skb) != 0 || pool.empty()) {
			state.SkipWithError("not sent");
			break;
		}
	}
	neigh_release(n);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_neigh_resolve_output);

int main(int argc, char **argv) { return bench_main(argc, argv); }
