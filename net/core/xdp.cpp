// XDP receive-queue registration. No allocator is registered yet, so a
// queue's memory model is only ever reset here; the allocator table and
// the memory returns arrive with the XDP memory models.
#include <net/xdp.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/netdevice.h>

static void xdp_rxq_mem_model_reset(struct xdp_rxq_info *xdp_rxq) { memset(&xdp_rxq->mem, 0, sizeof(xdp_rxq->mem)); }

int __xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index,
		       unsigned int napi_id, u32 frag_size)
{
	if (!dev) {
		WARN(1, "Missing net_device from driver");
		return -ENODEV;
	}
	if (xdp_rxq->reg_state == RXQ_STATE_UNUSED) {
		WARN(1, "Driver promised not to register this");
		return -EINVAL;
	}
	if (xdp_rxq->reg_state == RXQ_STATE_REGISTERED) {
		WARN(1, "Missing unregister, handled but fix driver");
		xdp_rxq_mem_model_reset(xdp_rxq);
	}
	memset(xdp_rxq, 0, sizeof(*xdp_rxq));
	xdp_rxq->dev = dev;
	xdp_rxq->queue_index = queue_index;
	xdp_rxq->napi_id = napi_id;
	xdp_rxq->frag_size = frag_size;
	xdp_rxq->reg_state = RXQ_STATE_REGISTERED;
	return 0;
}

void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq)
{
	if (xdp_rxq->reg_state == RXQ_STATE_UNUSED)
		return;
	if (xdp_rxq->reg_state == RXQ_STATE_REGISTERED)
		xdp_rxq_mem_model_reset(xdp_rxq);
	else
		WARN(1, "Missing register, driver bug");
	xdp_rxq->reg_state = RXQ_STATE_UNREGISTERED;
	xdp_rxq->dev = nullptr;
}

void xdp_rxq_info_unused(struct xdp_rxq_info *xdp_rxq) { xdp_rxq->reg_state = RXQ_STATE_UNUSED; }

bool xdp_rxq_info_is_reg(const struct xdp_rxq_info *xdp_rxq) { return xdp_rxq->reg_state == RXQ_STATE_REGISTERED; }
