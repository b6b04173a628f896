// Settings of the network core.
#include <zelvo/skbuff.h>
#include <zelvo/module.h>

int sysctl_max_skb_frags = SKB_MAX_FRAGS;
EXPORT_SYMBOL(sysctl_max_skb_frags);
