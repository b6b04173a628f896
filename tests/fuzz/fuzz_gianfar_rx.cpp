// The eTSEC receive poll over what the controller writes: frames put into
// the ring by the register model (frame control block with any flags and
// VLAN word, padding, FCS, buffers of 256 to 1728 bytes, error
// bits), some with their last descriptor's length cut short or their last
// descriptor lost to an overrun, polled with any budget.
//
// Input: a set-up byte (bit 0 receive checksum offload, bit 1 VLAN
// extraction, bit 2 the parser block, bit 3 ten bytes of padding, bits 4-7
// the ring size, 8 << (bits & 3)); then per frame a control byte (bits 0-5
// error bits, bit 6 a cut last length, bit 7 a lost last descriptor), the
// block's flags and VLAN word (two bytes each), the buffer size (256 plus the
// value modulo 1473) and frame length (60 plus the value modulo 3000; two
// bytes each), the budget of the poll after it (0: no poll)
// and the frame's bytes (its type set to a local protocol). Invariants: the stack gets no more frames than
// went in, the driver counts every one it gave, frames grow by nothing
// the controller did not write, one descriptor always stays unused, and
// after the rings are taken down nothing leaks.
#include "fuzz.h"
#include "net/core/skb_env.h"
#include "sim/etsec.h"

#include <zelvo/dma-mapping.h>
#include <zelvo/etherdevice.h>
#include <zelvo/platform_device.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

#include "../../drivers/net/ethernet/freescale/gianfar.h"

namespace {

constexpr unsigned long regs_base = 0xe0024000;
const u8 own_addr[6] = {0x02, 0, 0, 0, 0, 0x01};

struct net_device *fuzz_dev;
struct gfar_private *priv;
struct gfar_priv_rx_q *rxq;
etsec_model *model;
unsigned long tapped, tapped_bytes;

int on_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	tapped++;
	tapped_bytes += skb->len;
	kfree_skb(skb);
	return 0;
}
struct packet_type tap = {.type = cpu_to_be16(PACKET_TYPE_ALL), .handler = on_tap};

void drain_napi_cache()
{
	struct napi_alloc_cache *nc = &napi_alloc_cache;
	if (nc->skb_count)
		kmem_cache_free_bulk(skbuff_head_cache, nc->skb_count, nc->skb_cache);
	nc->skb_count = 0;
}

// The rings as the driver's start leaves them.
void rings_up(unsigned int size)
{
	rxq->rx_ring_size = (u16)size;
	rxq->rx_bd_base = (struct rxbd8 *)dma_alloc_coherent(rxq->dev, size * sizeof(struct rxbd8), &rxq->rx_bd_dma_base,
							     GFP_KERNEL);
	rxq->rx_buff = (struct gfar_rx_buff *)kcalloc(size, sizeof(struct gfar_rx_buff), GFP_KERNEL);
	fuzz_check(rxq->rx_bd_base && rxq->rx_buff);
	memset(rxq->rx_bd_base, 0, size * sizeof(struct rxbd8));
	rxq->next_to_clean = rxq->next_to_use = rxq->next_to_alloc = 0;
	rxq->skb = nullptr;
	rxq->rx_packets = rxq->rx_bytes = rxq->rx_dropped = 0;
	gfar_alloc_rx_buffs(rxq, gfar_rxbd_unused(rxq));
	model->regs[GFAR_RBASE(0)] = (u32)rxq->rx_bd_dma_base;
	model->rings_restarted();
}

void rings_down()
{
	if (rxq->skb)
		kfree_skb(rxq->skb);
	rxq->skb = nullptr;
	for (unsigned int i = 0; i < rxq->rx_ring_size; i++) {
		struct gfar_rx_buff *rxb = &rxq->rx_buff[i];
		if (!rxb->page)
			continue;
		dma_unmap_page(rxq->dev, rxb->dma, PAGE_SIZE, DMA_FROM_DEVICE);
		__free_page(rxb->page);
	}
	kfree(rxq->rx_buff);
	dma_free_coherent(rxq->dev, rxq->rx_ring_size * sizeof(struct rxbd8), rxq->rx_bd_base, rxq->rx_bd_dma_base);
	rxq->rx_buff = nullptr;
	rxq->rx_bd_base = nullptr;
}

// One poll as the softirq would run it; the context stays ours while a full budget asks for more.
void poll(int budget)
{
	struct napi_struct *napi = &priv->gfargrp[0].napi_rx;

	local_bh_disable();
	if (!(napi->state & NAPIF(SCHED)))
		fuzz_check(napi_schedule_prep(napi));
	int done = gfar_poll_rx_sq(napi, budget);
	fuzz_check(done >= 0 && done <= budget, "%d of %d", done, budget);
	local_bh_enable();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	platform_core_init();
	struct platform_device *pdev = platform_device_register_simple("gfar-fuzz", 0, nullptr, 0);
	fuzz_check(pdev);
	fuzz_dev = alloc_etherdev_mqs(sizeof(struct gfar_private), 1, 1);
	fuzz_check(fuzz_dev && !register_netdev(fuzz_dev));
	rtnl_lock();
	dev_addr_set(fuzz_dev, own_addr);
	rtnl_unlock();
	priv = (struct gfar_private *)netdev_priv(fuzz_dev);
	priv->ndev = fuzz_dev;
	priv->dev = &pdev->dev;
	priv->num_rx_queues = 1;
	model = new etsec_model(regs_base, 1);
	rxq = (struct gfar_priv_rx_q *)kzalloc(sizeof(*rxq), GFP_KERNEL);
	rxq->ndev = fuzz_dev;
	rxq->dev = &pdev->dev;
	priv->rx_queue[0] = rxq;
	struct gfar_priv_grp *grp = &priv->gfargrp[0];
	grp->regs = (u32 *)regs_base;
	grp->priv = priv;
	grp->rx_queue = rxq;
	grp->rstat = RSTAT_CLEAR_RHALT;
	rxq->grp = grp;
	rxq->rfbptr = (u32 *)(regs_base + GFAR_RFBPTR(0));
	netif_napi_add_weight(fuzz_dev, &grp->napi_rx, gfar_poll_rx_sq, GFAR_DEV_WEIGHT);
	napi_enable(&grp->napi_rx);
	tap.dev = fuzz_dev;
	dev_add_pack(&tap);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 setup = in.u8();
	drain_napi_cache();
	fuzz::NoLeaks no_leaks;

	fuzz_dev->features &= ~(NETDEV_FEAT(RX_CSUM) | NETDEV_FEAT(RX_VLAN_HW_PARSE));
	if (setup & 1)
		fuzz_dev->features |= NETDEV_FEAT(RX_CSUM);
	if (setup & 2)
		fuzz_dev->features |= NETDEV_FEAT(RX_VLAN_HW_PARSE);
	priv->uses_rxfcb = (setup & 7) ? 1 : 0;
	priv->padding = (setup & 8) ? GFAR_TIMER_PADDING : 0;
	// What the controller puts ahead of the frame follows what the driver asked of it.
	model->regs[GFAR_RCTRL] = (priv->uses_rxfcb ? RCTRL_PRSDEP_INIT : 0) | ((u32)priv->padding << 16);
	rings_up(8u << ((setup >> 4) & 3));
	tapped = tapped_bytes = 0;
	unsigned long fed = 0, fed_bytes = 0;

	while (in.n) {
		u8 ctl = in.u8();
		etsec_model::rx_options o;
		o.fcb_flags = in.u16();
		o.vlan_tci = in.u16();
		o.error_bits = ctl & RXBD_ERR;
		// Buffers of at least 256 bytes: no frame needs more descriptors than a buffer has fragments.
		o.split = 256 + in.u16() % (etsec_model::max_buffer - 256 + 1);
		unsigned int len = 60 + in.u16() % 3000;
		int budget = in.u8() % 65;
		std::vector<u8> frame(len);
		for (auto &b : frame)
			b = in.u8();
		memcpy(frame.data(), own_addr, 6);
		// A protocol nothing aggregates or takes: every frame the driver passes on reaches the tap.
		frame[12] = 0x88;
		frame[13] = 0xb5;

		unsigned int first = model->rx_next[0];
		if (!model->receive(frame, o))
			continue;
		fed++;
		fed_bytes += len;
		unsigned int last = (model->rx_next[0] + rxq->rx_ring_size - 1) % rxq->rx_ring_size;
		struct rxbd8 *bd = &rxq->rx_bd_base[last];
		u32 lstatus = be32_to_cpu(bd->lstatus);
		if ((ctl & 0x80) && last != first) {
			// The last descriptor lost to an overrun: the next frame takes its place.
			bd->lstatus = cpu_to_be32(BD_LFLAG(RXBD_EMPTY | RXBD_INTERRUPT) | (lstatus & BD_LFLAG(RXBD_WRAP)));
			model->rx_next[0] = last;
		} else if (ctl & 0x40) {
			// A shorter last length, never below a minimal frame.
			u32 l = lstatus & BD_LENGTH_MASK;
			u32 cut = 64 + in.u16() % (l > 64 ? l - 64 + 1 : 1);
			bd->lstatus = cpu_to_be32((lstatus & ~BD_LENGTH_MASK) | (cut < l ? cut : l));
		}
		if (budget)
			poll(budget);
		fuzz_check(gfar_rxbd_unused(rxq) >= 0);
	}
	// Everything left is taken, whatever the budgets were.
	for (int i = 0; i < 64 && (priv->gfargrp[0].napi_rx.state & NAPIF(SCHED) || i == 0); i++)
		poll(GFAR_DEV_WEIGHT);
	fuzz_check(!(priv->gfargrp[0].napi_rx.state & NAPIF(SCHED)));

	fuzz_check(tapped <= fed, "%lu frames out of %lu", tapped, fed);
	fuzz_check(tapped == rxq->rx_packets, "%lu delivered, %llu counted", tapped,
		   (unsigned long long)rxq->rx_packets);
	fuzz_check(tapped_bytes <= fed_bytes, "%lu bytes out of %lu", tapped_bytes, fed_bytes);
	rings_down();
	drain_napi_cache();
	return 0;
}
