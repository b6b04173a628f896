/* Link kinds: what the device core asks of a kind's operations. */
#pragma once

#include <zelvo/types.h>

struct net_device;
struct list_head;

struct rtnl_link_ops {
	const char *kind;
	/* Devices of the kind return to the initial namespace when theirs dies. */
	bool netns_refund;
	/* Queues the device on the kill list in the kind's own way. */
	void (*dellink)(struct net_device *dev, struct list_head *head);
};
