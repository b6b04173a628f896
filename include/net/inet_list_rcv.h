/*
 * Receiving a list of network-layer packets: the list is cut into runs
 * that share a device and namespace, each run going through the
 * pre-routing hook and the family's finish as one sublist. IPv4 and IPv6
 * differ only in their per-packet checks and their finish.
 */
#pragma once

#include <zelvo/list.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>

/* Runs a sublist of one device through the pre-routing hook (okfn per packet), then finish over what is left. */
template <typename Finish>
void inet_sublist_rcv(struct list_head *head, struct net_device *dev, struct net_namespace *net, u8 pf,
		      int (*okfn)(struct net_namespace *, struct sock *, struct sk_buff *), Finish finish)
{
	rcu_read_lock();
	const struct nf_hook_entries *e = nf_hook_entries_of(net, pf, NF_INET_PRE_ROUTING);
	if (e) {
		struct nf_hook_state state = {NF_INET_PRE_ROUTING, pf, dev, nullptr, nullptr, net, okfn};

		nf_hook_slow_list(head, &state, e);
	}
	rcu_read_unlock();
	finish(net, nullptr, head);
}

/* core(skb, dev, net) checks one packet and returns it, or null when it consumed it. */
template <typename Core, typename Sublist>
void inet_list_rcv_by_device(struct list_head *head, Core core, Sublist sublist_rcv)
{
	struct net_device *curr_dev = nullptr;
	struct net_namespace *curr_net = nullptr;
	struct sk_buff *skb, *next;
	struct list_head sublist;

	INIT_LIST_HEAD(&sublist);
	list_for_each_entry_safe(skb, next, head, list) {
		struct net_device *dev = skb->dev;
		struct net_namespace *net = dev_net(dev);

		skb_list_del_init(skb);
		skb = core(skb, dev, net);
		if (!skb)
			continue;
		if (curr_dev != dev || curr_net != net) {
			if (!list_empty(&sublist))
				sublist_rcv(&sublist, curr_dev, curr_net);
			INIT_LIST_HEAD(&sublist);
			curr_dev = dev;
			curr_net = net;
		}
		list_add_tail(&skb->list, &sublist);
	}
	if (!list_empty(&sublist))
		sublist_rcv(&sublist, curr_dev, curr_net);
}
