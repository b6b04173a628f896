// The eTSEC transmit path: one descriptor per buffer piece, a frame
// control block in front when checksum or VLAN offload or a hardware time
// stamp is wanted (with the errata that forbid the checksum offload), and
// the completion poll that frees sent frames and wakes the queue.
#include "gianfar.h"

#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/if_vlan.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/vmalloc.h>
#include <net/gso.h>
#include <net/sock.h>

// gfar_start_xmit lays a frame out as a run of descriptors from cur_tx and parks the skb in
// tx_skbuff. The poll's gfar_clean_tx_ring later walks the same run from dirty_tx, unmaps it,
// frees the skb and returns the descriptors through num_txbdfree. It steps by a descriptor count
// worked out from the skb, which must equal the one used for sending. The first descriptor is
// armed last, so the controller does not start on a half-built frame.
#define IPPROTO_UDP_NUM 17
#define GFAR_UDP_CHECK_OFFSET 6
#define GFAR_TCP_CHECK_OFFSET 16
#define GFAR_IP_PROTOCOL_OFFSET 9

// The frame's length at send time, counted again at completion.
struct gfar_skb_cb {
	// Saved before the control block is pushed and changes skb->len, because the queue limits need
	// the same number at queueing and at completion.
	unsigned int bytes_sent;
};
static_assert(sizeof(struct gfar_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static inline struct gfar_skb_cb *GFAR_CB(struct sk_buff *skb) { return (struct gfar_skb_cb *)skb->cb; }

static inline struct txbd8 *next_txbd(struct txbd8 *bdp, struct txbd8 *base, int ring_size)
{
	struct txbd8 *new_bd = bdp + 1;

	return (new_bd >= base + ring_size) ? base : new_bd;
}

// Wraps once at most, so stride must not exceed the ring size: index 254 plus 3 in a ring of 256
// is 257, which becomes 1.
static inline struct txbd8 *skip_txbd(struct txbd8 *bdp, int stride, struct txbd8 *base, int ring_size)
{
	struct txbd8 *new_bd = bdp + stride;

	return (new_bd >= base + ring_size) ? (new_bd - ring_size) : new_bd;
}

static inline bool gfar_csum_errata_12(struct gfar_private *priv, unsigned long fcb_addr)
{
	return (priv->errata & GFAR_ERRATA_12) && (fcb_addr % 0x20) > GFAR_FCB_ALIGN_LIMIT;
}

static inline bool gfar_csum_errata_76(struct gfar_private *priv, unsigned int len)
{
	return (priv->errata & GFAR_ERRATA_76) && len > GFAR_CSUM_MAX_FRAME;
}

static inline struct txfcb *gfar_add_fcb(struct sk_buff *skb)
{
	struct txfcb *fcb = (struct txfcb *)skb_push(skb, GFAR_FCB_SIZE);

	memset(fcb, 0, GFAR_FCB_SIZE);
	return fcb;
}

static inline void gfar_tx_checksum(struct sk_buff *skb, struct txfcb *fcb, int fcb_length)
{
	u8 *nh = skb_network_header(skb);
	u8 *th = skb_transport_header(skb);
	u8 flags = TXFCB_DEFAULT;

	// The stack has left the pseudo-header sum in the checksum field, and it is copied as it
	// stands. Anything but UDP is taken as TCP.
	if (nh[GFAR_IP_PROTOCOL_OFFSET] == IPPROTO_UDP_NUM) {
		flags |= TXFCB_UDP;
		memcpy(&fcb->phcs, th + GFAR_UDP_CHECK_OFFSET, sizeof(fcb->phcs));
	} else {
		memcpy(&fcb->phcs, th + GFAR_TCP_CHECK_OFFSET, sizeof(fcb->phcs));
	}
	// Offsets from the frame's start, not the block's.
	fcb->l3os = (u8)(skb_network_offset(skb) - fcb_length);
	// With a 14-byte Ethernet header and a 20-byte IPv4 header, l3os is 14 and l4os is 20, with or
	// without the stamp pad.
	fcb->l4os = (u8)(th - nh);
	fcb->flags = flags;
}

static inline void gfar_tx_vlan(struct sk_buff *skb, struct txfcb *fcb)
{
	// Ors into flags, so it has to run after gfar_tx_checksum, which assigns them outright.
	fcb->flags |= TXFCB_VLN;
	fcb->vlctl = cpu_to_be16(skb->vlan_tci);
}

static void gfar_sw_tstamp(struct sk_buff *skb)
{
	// The hardware mark must be set before this runs, or a frame could get both stamps.
	if ((skb_shinfo(skb)->tx_flags & SKB_TSTAMP_SW) && !(skb_shinfo(skb)->tx_flags & SKB_TSTAMP_HW_IN_PROGRESS))
		skb_tstamp_tx(skb, nullptr);
}

static dma_addr_t gfar_map_linear(struct device *dev, struct sk_buff *skb)
{
	if (unlikely(is_vmalloc_addr(skb->data))) {
		WARN_ONCE(1, "gianfar: transmit buffer in vmalloc memory\n");
		return DMA_MAPPING_ERROR;
	}
	return dma_map_single(dev, skb->data, skb_headlen(skb), DMA_TO_DEVICE);
}

// The skb is consumed on each path except NETDEV_TX_BUSY, even when the frame is dropped.
netdev_tx_t gfar_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	struct gfar_priv_tx_q *tx_queue;
	struct netdev_queue *txq;
	u32 *regs;
	struct txfcb *fcb = nullptr;
	struct txbd8 *txbdp, *txbdp_start, *base, *txbdp_tstamp = nullptr;
	u32 lstatus;
	dma_addr_t bufaddr;
	unsigned int nr_frags, nr_txbds, bytes_sent, fcb_len = 0;
	int i, rq;
	bool do_tstamp, do_csum, do_vlan, linear_mapped = false;

	rq = skb->queue_mapping;
	tx_queue = priv->tx_queue[rq];
	txq = netdev_get_tx_queue(dev, (unsigned int)rq);
	base = tx_queue->tx_bd_base;
	regs = tx_queue->grp->regs;

	do_csum = skb->ip_summed == CSUM_PARTIAL;
	do_vlan = skb_vlan_tag_present(skb);
	do_tstamp = (skb_shinfo(skb)->tx_flags & SKB_TSTAMP_HW) && priv->hwts_tx_en;

	if (do_csum || do_vlan)
		fcb_len = GFAR_FCB_SIZE;
	if (unlikely(do_tstamp))
		fcb_len = GFAR_FCB_SIZE + GFAR_TS_PAD;

	if (fcb_len) {
		if (unlikely(skb_own_head(skb, fcb_len))) {
			dev->legacy_stats.tx_errors++;
			dev_kfree_skb_any_reason(skb, DROP_REASON_NOMEM);
			return NETDEV_TX_OK;
		}
	}

	nr_frags = skb_shinfo(skb)->nr_frags;
	// A stamped frame splits its linear part over two descriptors: with three fragments it needs
	// five, a plain one four.
	nr_txbds = nr_frags + (do_tstamp ? 2 : 1);
	// Checked before anything is pushed, so a frame handed back for a retry carries no control
	// block yet.
	if (nr_txbds > tx_queue->num_txbdfree) {
		netif_tx_stop_queue(txq);
		dev->legacy_stats.tx_fifo_errors++;
		return NETDEV_TX_BUSY;
	}

	bytes_sent = skb->len;
	tx_queue->tx_bytes += bytes_sent;
	GFAR_CB(skb)->bytes_sent = bytes_sent;
	tx_queue->tx_packets++;

	txbdp = txbdp_start = tx_queue->cur_tx;
	// The cleanup leaves the wrap bit in place, and it must carry over into the new status.
	lstatus = be32_to_cpu(txbdp->lstatus);

	if (unlikely(do_tstamp)) {
		void *pad = skb_push(skb, GFAR_TS_PAD);
		memset(pad, 0, GFAR_TS_PAD);
	}
	if (fcb_len) {
		fcb = gfar_add_fcb(skb);
		lstatus |= BD_LFLAG(TXBD_TOE);
	}

	if (do_csum) {
		gfar_tx_checksum(skb, fcb, (int)fcb_len);
		if (unlikely(gfar_csum_errata_12(priv, (unsigned long)fcb)) ||
		    unlikely(gfar_csum_errata_76(priv, skb->len))) {
			// The block comes off for the software checksum, and a zeroed one goes back if the
			// VLAN tag or the stamp still needs it. Without a block the TOE bit has to go, or the
			// controller would read frame bytes as one.
			skb_pull(skb, GFAR_FCB_SIZE);
			skb_checksum_help(skb);
			if (do_vlan || do_tstamp) {
				fcb = gfar_add_fcb(skb);
			} else {
				lstatus &= ~BD_LFLAG(TXBD_TOE);
				fcb = nullptr;
			}
		}
	}
	if (do_vlan)
		gfar_tx_vlan(skb, fcb);

	bufaddr = gfar_map_linear(priv->dev, skb);
	if (unlikely(dma_mapping_error(priv->dev, bufaddr)))
		goto dma_map_err;
	txbdp_start->bufPtr = cpu_to_be32((u32)bufaddr);
	linear_mapped = true;

	if (unlikely(do_tstamp))
		txbdp_tstamp = txbdp = next_txbd(txbdp, base, tx_queue->tx_ring_size);

	if (likely(!nr_frags)) {
		if (likely(!do_tstamp))
			lstatus |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
	} else {
		u32 lstatus_start = lstatus;

		for (i = 0; i < (int)nr_frags; i++) {
			struct skb_frag *frag = &skb_shinfo(skb)->frags[i];
			unsigned int size = skb_frag_size(frag);

			txbdp = next_txbd(txbdp, base, tx_queue->tx_ring_size);
			lstatus = be32_to_cpu(txbdp->lstatus) | size | BD_LFLAG(TXBD_READY);
			if (i == (int)nr_frags - 1)
				lstatus |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);

			bufaddr = dma_map_page(priv->dev, skb_frag_page(frag), frag->offset, size, DMA_TO_DEVICE);
			if (unlikely(dma_mapping_error(priv->dev, bufaddr)))
				goto dma_map_err;
			txbdp->bufPtr = cpu_to_be32((u32)bufaddr);
			// Written once the mapping has succeeded, so the ready bit marks the fragments the
			// error path has to unmap. The controller does not get here while the first descriptor
			// is not ready.
			txbdp->lstatus = cpu_to_be32(lstatus);
		}
		lstatus = lstatus_start;
	}

	if (unlikely(do_tstamp)) {
		u32 lstatus_ts = be32_to_cpu(txbdp_tstamp->lstatus);

		// One mapping serves both descriptors: the first sends the block, the second starts beyond
		// block and pad. With 66 header bytes the second's length is 66, and the pad is left for
		// the stamp.
		bufaddr = be32_to_cpu(txbdp_start->bufPtr);
		bufaddr += fcb_len;
		lstatus_ts |= BD_LFLAG(TXBD_READY) | (skb_headlen(skb) - fcb_len);
		if (!nr_frags)
			lstatus_ts |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
		txbdp_tstamp->bufPtr = cpu_to_be32((u32)bufaddr);
		txbdp_tstamp->lstatus = cpu_to_be32(lstatus_ts);
		lstatus |= BD_LFLAG(TXBD_CRC | TXBD_READY) | GFAR_FCB_SIZE;

		skb_shinfo(skb)->tx_flags |= SKB_TSTAMP_HW_IN_PROGRESS;
		fcb->ptp = 1;
	} else {
		lstatus |= BD_LFLAG(TXBD_CRC | TXBD_READY) | skb_headlen(skb);
	}

	gfar_sw_tstamp(skb);
	dql_queued(&txq->dql, bytes_sent);

	// The descriptors after the first are complete before it is handed over.
	wmb();
	txbdp_start->lstatus = cpu_to_be32(lstatus);
	// The cleanup takes a non-null tx_skbuff entry as an armed frame. Seen before the ready bit, a
	// frame of one descriptor would look sent and be freed.
	wmb();

	tx_queue->tx_skbuff[tx_queue->skb_curtx] = skb;
	// One entry per frame, not per descriptor. The mask needs a ring size that is a power of two.
	tx_queue->skb_curtx = (u16)((tx_queue->skb_curtx + 1) & (tx_queue->tx_ring_size - 1));
	tx_queue->cur_tx = next_txbd(txbdp, base, tx_queue->tx_ring_size);

	local_bh_disable();
	tx_queue->num_txbdfree -= nr_txbds;
	local_bh_enable();
	if (!tx_queue->num_txbdfree) {
		netif_tx_stop_queue(txq);
		dev->legacy_stats.tx_fifo_errors++;
	}

	// Comes after arming, so a halted queue finds the new frame when it restarts. Each higher
	// queue index uses the next lower bit.
	gfar_write(regs, GFAR_TSTAT, TSTAT_CLEAR_THALT >> tx_queue->qindex);
	return NETDEV_TX_OK;

dma_map_err:
	// cur_tx and num_txbdfree have not moved, so the next frame starts at the same descriptor. The
	// walk over the fragments ends at the first one that was not armed.
	txbdp = next_txbd(txbdp_start, base, tx_queue->tx_ring_size);
	if (do_tstamp)
		txbdp = next_txbd(txbdp, base, tx_queue->tx_ring_size);
	for (i = 0; i < (int)nr_frags; i++) {
		lstatus = be32_to_cpu(txbdp->lstatus);
		if (!(lstatus & BD_LFLAG(TXBD_READY)))
			break;
		lstatus &= ~BD_LFLAG(TXBD_READY);
		txbdp->lstatus = cpu_to_be32(lstatus);
		bufaddr = be32_to_cpu(txbdp->bufPtr);
		dma_unmap_page(priv->dev, bufaddr, lstatus & BD_LENGTH_MASK, DMA_TO_DEVICE);
		txbdp = next_txbd(txbdp, base, tx_queue->tx_ring_size);
	}
	// A bounce buffer behind the linear part would otherwise stay taken.
	if (linear_mapped)
		dma_unmap_single(priv->dev, be32_to_cpu(txbdp_start->bufPtr), skb_headlen(skb), DMA_TO_DEVICE);
	wmb();
	dev_kfree_skb_any_reason(skb, DROP_REASON_NOT_SPECIFIED);
	return NETDEV_TX_OK;
}

static void gfar_clean_tx_ring(struct gfar_priv_tx_q *tx_queue)
{
	struct net_device *dev = tx_queue->dev;
	struct netdev_queue *txq;
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	struct txbd8 *bdp, *next = nullptr;
	struct txbd8 *lbdp = nullptr;
	struct txbd8 *base = tx_queue->tx_bd_base;
	struct sk_buff *skb;
	int skb_dirtytx;
	int tx_ring_size = tx_queue->tx_ring_size;
	int frags = 0, nr_txbds = 0;
	int i;
	int howmany = 0;
	int tqi = tx_queue->qindex;
	unsigned int bytes_sent = 0;
	u32 lstatus;
	size_t buflen;

	txq = netdev_get_tx_queue(dev, (unsigned int)tqi);
	bdp = tx_queue->dirty_tx;
	skb_dirtytx = tx_queue->skb_dirtytx;

	while ((skb = tx_queue->tx_skbuff[skb_dirtytx])) {
		bool do_tstamp;

		do_tstamp = (skb_shinfo(skb)->tx_flags & SKB_TSTAMP_HW_IN_PROGRESS) && priv->hwts_tx_en;
		frags = skb_shinfo(skb)->nr_frags;
		// Must match the count gfar_start_xmit used, or bdp loses step with the frames.
		nr_txbds = frags + (do_tstamp ? 2 : 1);

		lbdp = skip_txbd(bdp, nr_txbds - 1, base, tx_ring_size);
		lstatus = be32_to_cpu(lbdp->lstatus);

		// Only the last descriptor tells whether the frame left.
		if ((lstatus & BD_LFLAG(TXBD_READY)) && (lstatus & BD_LENGTH_MASK))
			break;

		if (unlikely(do_tstamp)) {
			next = next_txbd(bdp, base, tx_ring_size);
			// The first descriptor holds just the block's length, but the mapping covered the
			// whole linear part; this sum gives that size back.
			buflen = (be32_to_cpu(next->lstatus) & BD_LENGTH_MASK) + GFAR_FCB_SIZE + GFAR_TS_PAD;
		} else {
			buflen = be32_to_cpu(bdp->lstatus) & BD_LENGTH_MASK;
		}
		dma_unmap_single(priv->dev, be32_to_cpu(bdp->bufPtr), buflen, DMA_TO_DEVICE);

		if (unlikely(do_tstamp)) {
			// The controller wrote the stamp into the pad after the block.
			unsigned long ns_addr = ((unsigned long)skb->data + 0x10) & ~0x7ul;
			// Data at an address ending in 0x2 gives 0x12, rounded down to 0x10; one ending in 0x8
			// gives 0x18.
			s64 ns = (s64)get_unaligned_be64((const void *)ns_addr);

			skb_pull(skb, GFAR_FCB_SIZE + GFAR_TS_PAD);
			skb_tstamp_tx(skb, &ns);
			bdp->lstatus &= cpu_to_be32(BD_LFLAG(TXBD_WRAP));
			bdp = next;
		}

		// Clears all but the wrap bit, since gfar_start_xmit ors its flags and length into what is
		// left here.
		bdp->lstatus &= cpu_to_be32(BD_LFLAG(TXBD_WRAP));
		bdp = next_txbd(bdp, base, tx_ring_size);

		for (i = 0; i < frags; i++) {
			dma_unmap_page(priv->dev, be32_to_cpu(bdp->bufPtr), be32_to_cpu(bdp->lstatus) & BD_LENGTH_MASK,
				       DMA_TO_DEVICE);
			bdp->lstatus &= cpu_to_be32(BD_LFLAG(TXBD_WRAP));
			bdp = next_txbd(bdp, base, tx_ring_size);
		}

		bytes_sent += GFAR_CB(skb)->bytes_sent;
		dev_kfree_skb_any_reason(skb, DROP_REASON_CONSUMED);
		// The null entry is what ends this loop once the cleanup has caught up with the sender.
		tx_queue->tx_skbuff[skb_dirtytx] = nullptr;
		skb_dirtytx = (skb_dirtytx + 1) & (tx_ring_size - 1);
		howmany++;
		local_bh_disable();
		tx_queue->num_txbdfree += (unsigned int)nr_txbds;
		local_bh_enable();
	}

	// Wake only a queue the driver stopped and that is not going down.
	if (tx_queue->num_txbdfree && netif_tx_queue_stopped(txq) && !test_bit(GFAR_DOWN, &priv->state))
		netif_tx_wake_queue(txq);

	tx_queue->skb_dirtytx = (u16)skb_dirtytx;
	tx_queue->dirty_tx = bdp;
	(void)howmany;
	if (bytes_sent)
		dql_completed(&txq->dql, bytes_sent);
}

int gfar_poll_tx_sq(struct napi_struct *napi, int budget)
{
	struct gfar_priv_grp *gfargrp = container_of(napi, struct gfar_priv_grp, napi_tx);
	u32 *regs = gfargrp->regs;
	struct gfar_priv_tx_q *tx_queue = gfargrp->tx_queue;
	unsigned long flags;

	(void)budget;
	// Acknowledged first, so a frame completed during the walk raises the event again.
	gfar_write(regs, GFAR_IEVENT, IEVENT_TX_MASK);
	if (tx_queue->tx_skbuff)
		gfar_clean_tx_ring(tx_queue);

	// Completed before the interrupt is unmasked, so that the next one can schedule the poll. The
	// budget does not limit the walk, and zero is returned however many frames were freed.
	napi_complete(napi);
	local_irq_save(flags);
	gfar_write(regs, GFAR_IMASK, gfar_read(regs, GFAR_IMASK) | IMASK_TX_DEFAULT);
	local_irq_restore(flags);
	return 0;
}
