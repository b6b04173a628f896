// The eTSEC receive path: descriptor rings over page halves that are
// flipped and reused while the stack holds no other reference, frames
// spanning several descriptors assembled across polls, the controller's
// frame control block, time stamp, padding and FCS stripped, and checksum
// and VLAN results passed on to GRO.
#include "gianfar.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/byteorder.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/etherdevice.h>
#include <zelvo/gfp.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>

// A poll walks the ring from next_to_clean, turns each filled descriptor into an skb or a fragment
// of one, and refills the emptied slots. Three indices carry the state: next_to_clean is the
// descriptor to look at next, next_to_use the next to hand to the controller, next_to_alloc the
// slot that takes the next recycled page. A frame still missing its last descriptor waits in
// rx_queue->skb. Finished frames pass through gfar_process_frame before GRO; bad ones are freed
// and counted.
void gfar_rx_alloc_err(struct gfar_priv_rx_q *rx_queue)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(rx_queue->ndev);

	netdev_emerg(rx_queue->ndev, "Can't alloc RX buffers\n");
	atomic64_inc(&priv->extra_stats.rx_alloc_err);
}

// The whole page is mapped once and stays mapped while its halves are recycled, so dma is the
// page's start and page_offset picks the half. On failure the slot is left untouched, its page
// still null.
static bool gfar_new_page(struct gfar_priv_rx_q *rxq, struct gfar_rx_buff *rxb)
{
	struct page *page = alloc_page(GFP_ATOMIC | __GFP_COMP | __GFP_MEMALLOC | __GFP_NOWARN);
	dma_addr_t addr;

	if (unlikely(!page))
		return false;
	addr = dma_map_page(rxq->dev, page, 0, PAGE_SIZE, DMA_FROM_DEVICE);
	if (unlikely(dma_mapping_error(rxq->dev, addr))) {
		__free_page(page);
		return false;
	}
	rxb->dma = addr;
	rxb->page = page;
	rxb->page_offset = 0;
	return true;
}

// Recycled pages sit in the slots from next_to_use up, so they are armed before a new page is
// needed. When allocation fails, next_to_use stays on the unfilled slot and the next refill begins
// there.
void gfar_alloc_rx_buffs(struct gfar_priv_rx_q *rx_queue, int alloc_cnt)
{
	unsigned int i = rx_queue->next_to_use;
	struct rxbd8 *bdp = &rx_queue->rx_bd_base[i];
	struct gfar_rx_buff *rxb = &rx_queue->rx_buff[i];

	while (alloc_cnt--) {
		if (unlikely(!rxb->page)) {
			if (unlikely(!gfar_new_page(rx_queue, rxb))) {
				gfar_rx_alloc_err(rx_queue);
				break;
			}
		}
		// Built from nothing, which drops the previous frame's length and error bits. The wrap bit
		// goes too, so it is set again for the last slot.
		u32 lstatus = BD_LFLAG(RXBD_EMPTY | RXBD_INTERRUPT);
		bdp->bufPtr = cpu_to_be32((u32)(rxb->dma + rxb->page_offset + RXBUF_ALIGNMENT));
		if (unlikely(i == (unsigned int)rx_queue->rx_ring_size - 1))
			lstatus |= BD_LFLAG(RXBD_WRAP);
		// The controller may take the descriptor once it is empty.
		wmb();
		bdp->lstatus = cpu_to_be32(lstatus);
		bdp++;
		rxb++;
		if (unlikely(++i == rx_queue->rx_ring_size)) {
			i = 0;
			bdp = rx_queue->rx_bd_base;
			rxb = rx_queue->rx_buff;
		}
	}
	rx_queue->next_to_use = (u16)i;
	rx_queue->next_to_alloc = (u16)i;
}

static void count_errors(u32 lstatus, struct net_device *ndev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(ndev);
	struct legacy_device_stats *stats = &ndev->legacy_stats;
	struct gfar_extra_stats *estats = &priv->extra_stats;

	// Truncation ends the count; other bits set with it are not counted. The checks below can add
	// up.
	if (lstatus & BD_LFLAG(RXBD_TRUNCATED)) {
		stats->rx_length_errors++;
		atomic64_inc(&estats->rx_trunc);
		return;
	}
	if (lstatus & BD_LFLAG(RXBD_LARGE | RXBD_SHORT)) {
		stats->rx_length_errors++;
		if (lstatus & BD_LFLAG(RXBD_LARGE))
			atomic64_inc(&estats->rx_large);
		else
			atomic64_inc(&estats->rx_short);
	}
	if (lstatus & BD_LFLAG(RXBD_NONOCTET)) {
		stats->rx_frame_errors++;
		atomic64_inc(&estats->rx_nonoctet);
	}
	if (lstatus & BD_LFLAG(RXBD_CRCERR)) {
		atomic64_inc(&estats->rx_crcerr);
		stats->rx_crc_errors++;
	}
	if (lstatus & BD_LFLAG(RXBD_OVERRUN)) {
		atomic64_inc(&estats->rx_overrun);
		stats->rx_over_errors++;
	}
}

// Adds the buffer's data to the frame; false when its page must not be
// reused (an underflowing size took it out of the frame unreferenced).
static bool gfar_add_rx_frag(struct gfar_rx_buff *rxb, u32 lstatus, struct sk_buff *skb, bool first)
{
	int size = (int)(lstatus & BD_LENGTH_MASK);

	if (likely(first)) {
		skb_put(skb, (unsigned int)size);
		return true;
	}
	// The last descriptor carries the length of the whole frame. With 1536 bytes already in the
	// skb and a final length of 2000, this fragment is 464 bytes; a final length of 1500 gives -36
	// and is refused.
	if (lstatus & BD_LFLAG(RXBD_LAST))
		size -= (int)skb->len;
	if (WARN(size < 0, "gianfar: rx fragment size underflow"))
		return false;
	skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, rxb->page, (int)(rxb->page_offset + RXBUF_ALIGNMENT), size,
			GFAR_RXB_TRUESIZE);
	return true;
}

// Moves the page with its mapping to the slot at next_to_alloc, which trails next_to_clean because
// it advances at most once per cleaned descriptor. The caller has flipped the offset, so the sync
// covers the half to be filled next.
static void gfar_reuse_rx_page(struct gfar_priv_rx_q *rxq, const struct gfar_rx_buff *old_rxb)
{
	u16 nta = rxq->next_to_alloc;
	struct gfar_rx_buff *new_rxb = &rxq->rx_buff[nta];

	*new_rxb = *old_rxb;
	nta++;
	rxq->next_to_alloc = (nta < rxq->rx_ring_size) ? nta : 0;
	dma_sync_single_for_device(rxq->dev, old_rxb->dma + old_rxb->page_offset, GFAR_RXB_TRUESIZE,
				   DMA_FROM_DEVICE);
}

// Null means no skb could be built. The descriptor and its page are then untouched, and the caller
// leaves next_to_clean in place, so a later poll tries again.
static struct sk_buff *gfar_get_next_rxbuff(struct gfar_priv_rx_q *rx_queue, u32 lstatus, struct sk_buff *skb)
{
	struct gfar_rx_buff *rxb = &rx_queue->rx_buff[rx_queue->next_to_clean];
	struct page *page = rxb->page;
	bool first = false;
	bool reusable;

	if (likely(!skb)) {
		void *buff_addr = (u8 *)page_address(page) + rxb->page_offset;

		skb = build_skb(buff_addr, GFAR_RXB_TRUESIZE);
		if (unlikely(!skb)) {
			gfar_rx_alloc_err(rx_queue);
			return nullptr;
		}
		skb_reserve(skb, RXBUF_ALIGNMENT);
		first = true;
	}

	dma_sync_single_for_cpu(rx_queue->dev, rxb->dma + rxb->page_offset, GFAR_RXB_TRUESIZE, DMA_FROM_DEVICE);

	if (!gfar_add_rx_frag(rxb, lstatus, skb, first)) {
		// The page went into no frame: give back the driver's reference.
		dma_unmap_page(rx_queue->dev, rxb->dma, PAGE_SIZE, DMA_FROM_DEVICE);
		put_page(page);
		rxb->page = nullptr;
		return skb;
	}

	// A count of one is the reference now passing to the frame, so the other half is free. If an
	// earlier frame still holds that half the count is 2, and the page is unmapped and left to the
	// frames. Emergency reserve pages are not kept either.
	reusable = page_ref_count(page) == 1 && !page_is_pfmemalloc(page);
	if (reusable) {
		// The other half goes back to the controller.
		rxb->page_offset ^= GFAR_RXB_TRUESIZE;
		// One reference for the frame, one for the ring, taken before the stack can free the
		// frame.
		page_ref_inc(page);
		gfar_reuse_rx_page(rx_queue, rxb);
	} else {
		dma_unmap_page(rx_queue->dev, rxb->dma, PAGE_SIZE, DMA_FROM_DEVICE);
	}
	rxb->page = nullptr;
	return skb;
}

// The FCS ends the frame: in the last fragment when there are fragments.
// Non-zero when the buffer could not be trimmed.
static int gfar_trim_fcs(struct sk_buff *skb)
{
	struct skb_shared_info *sh = skb_shinfo(skb);

	// The three lengths must fall together. If the last fragment holds just 2 bytes, the FCS
	// straddles two buffers and the general trim below handles it.
	if (sh->nr_frags && sh->frags[sh->nr_frags - 1].len >= ETH_FCS_LEN) {
		sh->frags[sh->nr_frags - 1].len -= ETH_FCS_LEN;
		skb->data_len -= ETH_FCS_LEN;
		skb->len -= ETH_FCS_LEN;
		return 0;
	}
	return skb_trim_paged(skb, skb->len >= ETH_FCS_LEN ? skb->len - ETH_FCS_LEN : 0);
}

static int gfar_process_frame(struct net_device *ndev, struct sk_buff *skb)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(ndev);
	struct rxfcb fcb = {};
	bool have_fcb = false;

	if (priv->uses_rxfcb) {
		// A head too short for the block leaves have_fcb false, so no checksum or VLAN result is
		// taken.
		if (skb_headlen(skb) >= GFAR_FCB_SIZE) {
			memcpy(&fcb, skb->data, sizeof(fcb));
			have_fcb = true;
		}
		skb_pull(skb, min_t(unsigned int, GFAR_FCB_SIZE, skb_headlen(skb)));
	}

	// The stamp has no pull of its own: it leaves with the padding below, which therefore has to
	// include these 8 bytes while stamping is on.
	if (priv->hwts_rx_en && skb_headlen(skb) >= 8) {
		__be64 ns;

		memcpy(&ns, skb->data, sizeof(ns));
		skb_shinfo(skb)->hwtstamps = (s64)be64_to_cpu(ns);
	}

	if (priv->padding)
		skb_pull(skb, min_t(unsigned int, priv->padding, skb_headlen(skb)));

	if (gfar_trim_fcs(skb))
		return -ENOMEM;

	if ((ndev->features & NETDEV_FEAT(RX_CSUM)) && have_fcb &&
	    (be16_to_cpu(fcb.flags) & RXFCB_CSUM_MASK) == RXFCB_CSUM_OK)
		skb->ip_summed = CSUM_UNNECESSARY;
	else
		skb->ip_summed = CSUM_NONE;

	if ((ndev->features & NETDEV_FEAT(RX_VLAN_HW_PARSE)) && have_fcb && (be16_to_cpu(fcb.flags) & RXFCB_VLN)) {
		skb->vlan_proto = cpu_to_be16(ETHERTYPE_8021Q);
		skb->vlan_tci = be16_to_cpu(fcb.vlctl);
	}
	return 0;
}

void gfar_write_rfbptr(struct gfar_priv_rx_q *rx_queue)
{
	// The last descriptor handed over: index 4 when next_to_use is 5, the ring's final one when it
	// is 0.
	u32 idx = rx_queue->next_to_use ? rx_queue->next_to_use - 1u : rx_queue->rx_ring_size - 1u;

	gfar_write_ptr(rx_queue->rfbptr, (u32)(rx_queue->rx_bd_dma_base + idx * sizeof(struct rxbd8)));
}

// The limit counts descriptors, so a frame over three buffers uses up three.
int gfar_clean_rx_ring(struct gfar_priv_rx_q *rx_queue, int rx_work_limit)
{
	struct net_device *ndev = rx_queue->ndev;
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(ndev);
	struct sk_buff *skb = rx_queue->skb;
	int cleaned_cnt = gfar_rxbd_unused(rx_queue);
	unsigned int total_bytes = 0, total_pkts = 0;
	int howmany = 0;

	while (likely(howmany < rx_work_limit)) {
		struct rxbd8 *bdp;
		u32 lstatus;

		if (cleaned_cnt >= GFAR_RX_BUFF_ALLOC) {
			gfar_alloc_rx_buffs(rx_queue, cleaned_cnt);
			cleaned_cnt = 0;
		}
		// Every descriptor the controller was given is taken: the one at
		// next_to_use was never given (or is consumed), whatever it holds.
		// Only rings of 16 or fewer get here before a refill.
		if (unlikely(rx_queue->next_to_clean == rx_queue->next_to_use))
			break;
		bdp = &rx_queue->rx_bd_base[rx_queue->next_to_clean];
		lstatus = be32_to_cpu(bdp->lstatus);
		if (lstatus & BD_LFLAG(RXBD_EMPTY))
			break;

		// The last descriptor of the frame under assembly was lost.
		if (unlikely(skb && (lstatus & BD_LFLAG(RXBD_FIRST)))) {
			kfree_skb(skb);
			skb = nullptr;
			rx_queue->rx_dropped++;
		}

		// Read the rest of the descriptor only after its status.
		rmb();

		skb = gfar_get_next_rxbuff(rx_queue, lstatus, skb);
		if (unlikely(!skb))
			break;

		cleaned_cnt++;
		howmany++;
		if (unlikely(++rx_queue->next_to_clean == rx_queue->rx_ring_size))
			rx_queue->next_to_clean = 0;

		if (!(lstatus & BD_LFLAG(RXBD_LAST)))
			continue;

		if (unlikely(lstatus & BD_LFLAG(RXBD_ERR))) {
			count_errors(lstatus, ndev);
			kfree_skb(skb);
			skb = nullptr;
			rx_queue->rx_dropped++;
			continue;
		}

		if (unlikely(gfar_process_frame(ndev, skb))) {
			kfree_skb(skb);
			skb = nullptr;
			rx_queue->rx_dropped++;
			continue;
		}
		total_pkts++;
		// Counted before eth_type_trans pulls the Ethernet header, so that header is included and
		// the FCS is not.
		total_bytes += skb->len;
		skb->queue_mapping = (u16)(rx_queue->qindex + 1);
		skb->protocol = eth_type_trans(skb, ndev);
		napi_gro_receive(&rx_queue->grp->napi_rx, skb);
		skb = nullptr;
	}

	// Parks an unfinished frame for the next poll; otherwise this stores null.
	rx_queue->skb = skb;
	rx_queue->rx_packets += total_pkts;
	rx_queue->rx_bytes += total_bytes;

	if (cleaned_cnt)
		gfar_alloc_rx_buffs(rx_queue, cleaned_cnt);

	if (unlikely(priv->tx_actual_en))
		gfar_write_rfbptr(rx_queue);
	return howmany;
}

int gfar_poll_rx_sq(struct napi_struct *napi, int budget)
{
	struct gfar_priv_grp *gfargrp = container_of(napi, struct gfar_priv_grp, napi_rx);
	u32 *regs = gfargrp->regs;
	struct gfar_priv_rx_q *rx_queue = gfargrp->rx_queue;
	int work_done;

	// Acknowledged before the ring is read, so a frame arriving during the walk raises the event
	// again instead of going unnoticed.
	gfar_write(regs, GFAR_IEVENT, IEVENT_RX_MASK);
	work_done = gfar_clean_rx_ring(rx_queue, budget);
	if (work_done < budget) {
		unsigned long flags;

		napi_complete_done(napi, work_done);
		gfar_write(regs, GFAR_RSTAT, gfargrp->rstat);
		// The transmit poll changes this register too; a local interrupt must not come between the
		// read and the write back.
		local_irq_save(flags);
		gfar_write(regs, GFAR_IMASK, gfar_read(regs, GFAR_IMASK) | IMASK_RX_DEFAULT);
		local_irq_restore(flags);
	}
	return work_done;
}
