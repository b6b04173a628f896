// Settings of the network core.
#include <zelvo/skbuff.h>
#include <zelvo/module.h>

int sysctl_max_skb_frags = SKB_MAX_FRAGS;
EXPORT_SYMBOL(sysctl_max_skb_frags);

/* Timestamps that carry packet data go to sockets of unprivileged openers. */
int sysctl_tstamp_allow_data = 1;
EXPORT_SYMBOL(sysctl_tstamp_allow_data);
