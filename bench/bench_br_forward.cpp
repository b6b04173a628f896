/*
 * A frame received on one bridge port for a station known behind the
 * other: the receive handler learns the source (already known), looks up
 * the destination and queues the frame on the other port. The reference is
 * the transmit path alone: the same frame, built the same way, queued on
 * the same device. The ratio is what bridging adds per frame.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/br_private.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/workqueue.h>

// Sends one hand-built frame at a time through two paths that both end in port_xmit, which counts
// it in the shared counter sent and frees it. One path enters the bridge's receive handler on
// ports[0] and leaves by ports[1]; the other queues directly on ports[1]. boot must run first,
// since both loops use the devices and stations it sets up.
extern "C++" unsigned int workqueue_run_pending(void);

namespace {

struct net_bridge *br;
struct net_bridge_port ports[2];
unsigned long sent;
const u8 sta_a[6] = {0x02, 0, 0, 0, 0x0a, 1};
const u8 sta_b[6] = {0x02, 0, 0, 0, 0x0b, 1};

netdev_tx_t port_xmit(struct sk_buff *skb, struct net_device *)
{
	sent++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops port_ops = {.ndo_start_xmit = port_xmit};

void port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &port_ops;
	// Each benchmark compares sent right after its loop, so a frame left waiting in a queue would
	// count as missing.
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

void boot()
{
	bench_boot_memory(64UL << 20);
	skb_init();
	if (br_fdb_cache_init())
		abort();
	struct net_device *dev = alloc_netdev(sizeof(struct net_bridge), "br0", NAME_USER, br_device_setup);
	if (!dev)
		abort();
	br = (struct net_bridge *)netdev_priv(dev);
	if (br_fdb_table_init(br))
		abort();
	dev->flags |= IFFLAG_UP;
	for (int i = 0; i < 2; i++) {
		struct net_bridge_port *p = &ports[i];
		p->br = br;
		p->dev = alloc_netdev(0, "p%d", NAME_ENUM, port_setup);
		if (!p->dev)
			abort();
		p->dev->flags |= IFFLAG_UP;
		set_bit(STATE_RUNNING, &p->dev->state_bits);
		p->dev->rx_handler = br_rx_handler;
		p->dev->rx_handler_data = p;
		p->dev->priv_flags |= PRIV_BRIDGE_PORT;
		p->port_no = (u16)(i + 1);
		p->state = BR_STATE_FORWARDING;
		p->flags = BR_PORT_DEFAULT_FLAGS;
		list_add_tail(&p->list, &br->port_list);
	}
	// sta_a sits behind ports[0] and sta_b behind ports[1], so the destination lookup for a frame
	// from a to b finds ports[1].
	rcu_read_lock();
	br_fdb_learn(br, &ports[0], sta_a, 0, 0);
	br_fdb_learn(br, &ports[1], sta_b, 0, 0);
	rcu_read_unlock();
	// Work that learning deferred is finished here, so it does not run later alongside the timed
	// loops.
	while (workqueue_run_pending())
		;
}

struct sk_buff *frame(struct net_device *dev)
{
	// The 32 bytes of headroom and 60 of frame take 92 of the 128; the frame is a 14-byte Ethernet
	// header plus 46 bytes of payload.
	struct sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, 60);
	memcpy(p, sta_b, 6);
	memcpy(p + 6, sta_a, 6);
	p[12] = 0x88;
	p[13] = 0xb5;
	memset(p + 14, 0x5a, 46);
	skb->dev = dev;
	return skb;
}

void BM_bridged(benchmark::State &state)
{
	unsigned long before = sent;
	for (auto _ : state) {
		struct sk_buff *skb = frame(ports[0].dev);
		// Reads the type and moves the data start past the Ethernet header, as a driver does
		// before handing a frame up.
		skb->protocol = eth_type_trans(skb, ports[0].dev);
		rcu_read_lock();
		br_rx_handler(&skb);
		rcu_read_unlock();
	}
	if (sent - before != (unsigned long)state.iterations())
		state.SkipWithError("a frame was not bridged");
	state.SetItemsProcessed(state.iterations());
}

void BM_xmit_alone(benchmark::State &state)
{
	// The counter runs on across benchmarks and repeated calls, so only the difference counts:
	// from 1000, 500 iterations must end at 1500.
	unsigned long before = sent;
	for (auto _ : state) {
		struct sk_buff *skb = frame(ports[1].dev);
		rcu_read_lock();
		__dev_queue_xmit(skb, nullptr);
		rcu_read_unlock();
	}
	if (sent - before != (unsigned long)state.iterations())
		state.SkipWithError("a frame was not sent");
	state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	benchmark::RegisterBenchmark("br/bridged_known_station", BM_bridged);
	benchmark::RegisterBenchmark("ref/dev_queue_xmit", BM_xmit_alone);
	bench_compare("frames per second, bridged against transmit alone", "br/bridged_known_station",
		      "__dev_queue_xmit", "ref/dev_queue_xmit");
	return bench_main(argc, argv);
}
