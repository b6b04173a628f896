/*
 * The context records networking programs see through R1, as user programs
 * compile against them. The kernel never lays its own objects out this
 * way: the verifier rewrites every access into loads from the real packet,
 * socket or frame, so these layouts are a contract with user space only and
 * every offset is asserted.
 */
#pragma once

#include <zelvo/types.h>

/* ---- XDP programs: the received frame ---- */

struct xdp_md {
	u32 data;
	u32 data_end;
	u32 data_meta;
	u32 ingress_ifindex;
	u32 rx_queue_index;
	/* Programs of device-map entries only. */
	u32 egress_ifindex;
};
static_assert(sizeof(struct xdp_md) == 24);
static_assert(__builtin_offsetof(struct xdp_md, data_meta) == 8);
static_assert(__builtin_offsetof(struct xdp_md, egress_ifindex) == 20);
