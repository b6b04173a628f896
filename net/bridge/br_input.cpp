// Frames received on bridge ports. Until bridging of received frames
// exists, the port's handler hands every frame on to the host's protocols
// on the port device, as if the port were not bridged.
#include <zelvo/br_private.h>

static int br_rx_handler(struct sk_buff **)
{
	return RX_HANDLER_PASS;
}

rx_handler_func_t *br_rx_handler_select(const struct net_device *) { return br_rx_handler; }
