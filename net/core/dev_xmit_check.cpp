// Checks of a packet against the device's features before the driver
// sees it. The software fallbacks (segmentation, checksums, tag
// insertion) are not built: every packet goes on as it is.
#include <zelvo/netdevice.h>

struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	(void)dev, (void)again;
	return skb;
}

struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	(void)dev, (void)again;
	return skb;
}
