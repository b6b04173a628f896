/*
 * XDP redirects by interface index between two test devices: each poll
 * takes 64 received 64-byte frames, asks for the other device as a
 * program would (bpf_redirect), has the redirect core turn each buffer
 * into a frame and queue it, and flushes at the end of the poll; the
 * target's transmit operation gives the frames back to their memory. The
 * reference takes the same frames down the same path and drops them
 * (XDP_DROP: the buffer goes straight back), so the ratio is the cost of
 * the redirect itself.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/percpu.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/skbuff.h>
#include <net/net_namespace.h>
#include <net/xdp.h>
#include <net/xdp_maps.h>
#include <net/filter_xdp.h>

namespace {

constexpr int POLL = 64;
struct net_namespace bench_net;
struct net_device *rx_dev, *tx_dev;
struct xdp_rxq_info rxq;
unsigned long sent;

int tx_xdp_xmit(struct net_device *, int n, struct xdp_frame **frames, u32)
{
	for (int i = 0; i < n; i++)
		xdp_return_frame_rx_napi(frames[i]);
	sent += (unsigned long)n;
	return n;
}
netdev_tx_t tx_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops tx_ops = {.ndo_start_xmit = tx_xmit, .ndo_xdp_xmit = tx_xdp_xmit};

struct net_device *device(const char *name, const struct net_device_ops *ops, int ifindex)
{
	struct net_device *dev = alloc_netdev(0, name, NAME_USER, ether_setup);
	if (!dev || netdev_name_entry_alloc(dev))
		abort();
	dev->device_ops = ops;
	dev->nd_net = &bench_net;
	dev->ifindex = ifindex;
	dev->flags |= IFFLAG_UP;
	list_netdevice(dev);
	return dev;
}

void boot()
{
	bench_boot_memory(64UL << 20);
	skb_init();
	if (netdev_ns_init(&bench_net))
		abort();
	rtnl_lock();
	rx_dev = device("rx0", nullptr, 1);
	tx_dev = device("tx0", &tx_ops, 2);
	rtnl_unlock();
	// What registration's notifier gives a device with an XDP transmit operation.
	tx_dev->xdp_bulk_queues = alloc_percpu(struct xdp_dev_bulk_queue);
	struct xdp_dev_bulk_queue *bq = per_cpu_ptr(tx_dev->xdp_bulk_queues, 0);
	memset(bq, 0, sizeof(*bq));
	INIT_LIST_HEAD(&bq->flush_node);
	bq->dev = tx_dev;
	xdp_features_set_redirect_target(tx_dev, false);
	rxq.device = rx_dev;
	rxq.memory = {XDP_MEM_ORDER0, 0};
}

// A received 64-byte frame in a page of its own, as a driver hands one over.
void receive(struct xdp_buff *xdp)
{
	struct page *page = alloc_page(GFP_ATOMIC);
	u8 *start = (u8 *)page_address(page);
	xdp->hard_start = start;
	xdp->data = start + 256;
	xdp->meta = xdp->data;
	xdp->end = start + 256 + 64;
	xdp->rx_queue = &rxq;
	xdp->tx_queue = nullptr;
	xdp->buffer_size = PAGE_SIZE;
	xdp->flags = 0;
	memcpy(start + 256, tx_dev->dev_addr, 6);
	memset(start + 262, 0x5a, 58);
}

void BM_redirect(benchmark::State &state)
{
	unsigned long before = sent;
	struct xdp_buff xdp;
	for (auto _ : state) {
		rcu_read_lock();
		for (int i = 0; i < POLL; i++) {
			receive(&xdp);
			if (bpf_xdp_redirect((u32)tx_dev->ifindex, 0) != XDP_VERDICT_REDIRECT ||
			    xdp_do_redirect(rx_dev, &xdp, nullptr))
				state.SkipWithError("a redirect failed");
		}
		xdp_do_flush();
		rcu_read_unlock();
	}
	if (sent - before != (unsigned long)state.iterations() * POLL)
		state.SkipWithError("a frame was not sent");
	state.SetItemsProcessed(state.iterations() * POLL);
}

void BM_drop(benchmark::State &state)
{
	struct xdp_buff xdp;
	for (auto _ : state) {
		rcu_read_lock();
		for (int i = 0; i < POLL; i++) {
			receive(&xdp);
			xdp_return_buff(&xdp);
		}
		rcu_read_unlock();
	}
	state.SetItemsProcessed(state.iterations() * POLL);
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	benchmark::RegisterBenchmark("xdp/redirect_by_index", BM_redirect);
	benchmark::RegisterBenchmark("ref/xdp_drop", BM_drop);
	bench_compare("frames per second, redirected by index against dropped", "xdp/redirect_by_index", "XDP_DROP",
		      "ref/xdp_drop");
	return bench_main(argc, argv);
}
