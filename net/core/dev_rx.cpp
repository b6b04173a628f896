// The receive path's reports about what drivers handed up.
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>

void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb)
{
	pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
	skb_dump(KERN_ERR, skb, true);
}
