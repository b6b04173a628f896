/*
 * XDP receive-queue registration (net/core/xdp.cpp): each receive queue a
 * driver posts buffers on is registered with its device, index, NAPI id
 * and buffer size, and with the memory model its buffers return through.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;

/* How a buffer's memory is returned: a type and, for allocators, their id. */
struct xdp_memory_model {
	u32 type;
	u32 id;
};

enum xdp_rxq_state {
	RXQ_STATE_NEW = 0,
	RXQ_STATE_REGISTERED = 1,
	RXQ_STATE_UNREGISTERED = 2,
	RXQ_STATE_UNUSED = 3,
};

/* One receive queue registered for XDP; a cache line of its own. */
struct alignas(32) xdp_rxq_info {
	struct net_device *dev;
	u32 queue_index;
	u32 reg_state;
	struct xdp_memory_model mem;
	u32 napi_id;
	u32 frag_size;
};
static_assert(sizeof(struct xdp_rxq_info) == 32);

/* 0, -ENODEV without a device, -EINVAL for a queue marked unused. */
int __xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index,
		       unsigned int napi_id, u32 frag_size);
void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq);
void xdp_rxq_info_unused(struct xdp_rxq_info *xdp_rxq);
bool xdp_rxq_info_is_reg(const struct xdp_rxq_info *xdp_rxq);
