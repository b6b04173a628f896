/*
 * GRO cells (net/core/gro_cells.cpp): a private NAPI context with a queue
 * per processor, for devices that decapsulate packets where no NAPI
 * context of their own runs, so that the inner packets are merged by GRO.
 */
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

struct gro_cell;

struct gro_cells {
	struct gro_cell *cells;
};

/* 0, or -12 when the cells cannot be allocated. */
int gro_cells_init(struct gro_cells *gcells, struct net_device *dev);
/* 0 queued, 1 dropped, or what netif_rx answered for a buffer the cell passes on. */
int gro_cells_receive(struct gro_cells *gcells, struct sk_buff *skb);
void gro_cells_destroy(struct gro_cells *gcells);
