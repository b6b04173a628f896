/*
 * Fragmenting again before a traffic-control action hands a packet to a
 * device (net/sched/sch_frag.cpp): a packet that connection tracking
 * reassembled remembers its largest fragment (the MRU of its tc control
 * block) and leaves in pieces no larger.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct sk_buff;

/* What an action's transmit step calls for each packet (or fragment). */
typedef int (*tcf_xmit_fn)(struct sk_buff *skb);

/*
 * Sends skb through xmit, cut into fragments of at most the MRU when it
 * carries one and is longer than MRU plus the device's link-layer header.
 * The packet is always consumed: the transmit result, or -1 / -ENOMEM.
 */
int sch_frag_xmit_hook(struct sk_buff *skb, tcf_xmit_fn xmit);

/* Actions that may send reassembled packets; while any exists, sending goes through the hook. */
extern atomic_t tcf_frag_xmit_count;

/* How an action sends a packet to a device. */
static inline int tcf_dev_queue_xmit(struct sk_buff *skb, tcf_xmit_fn xmit)
{
	if (atomic_read(&tcf_frag_xmit_count) > 0)
		return sch_frag_xmit_hook(skb, xmit);
	return xmit(skb);
}
