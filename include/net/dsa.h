/*
 * Switch trees (net/dsa/): a managed switch reached through a conduit
 * device whose frames carry a switch tag. So far only what the packet
 * parsers ask of a conduit: whether a device is one, and its tagger.
 */
#pragma once

#include <zelvo/types.h>

struct sk_buff;
struct net_device;
struct dsa_switch;

/* The pseudo protocol of frames received on a conduit, tag still in front. */
#define ETH_P_SWITCH_TAG 0x00f8

/* A tagging protocol: adds the tag on transmit, removes it on receive. */
struct dsa_device_ops {
	struct sk_buff *(*xmit)(struct sk_buff *skb, struct net_device *dev);
	struct sk_buff *(*rcv)(struct sk_buff *skb, struct net_device *dev);
	/* Optional: the protocol behind the tag and the tag's length. */
	void (*flow_dissect)(const struct sk_buff *skb, __be16 *proto, int *offset);
	int (*connect)(struct dsa_switch *ds);
	void (*disconnect)(struct dsa_switch *ds);
	u32 needed_headroom;
	u32 needed_tailroom;
	const char *name;
	u32 proto;
	bool promisc_on_master;
};

/* Whether dev is the conduit of a switch tree whose tagger receives frames. */
bool dev_is_switch_conduit(const struct net_device *dev);
/* The tagger of a conduit, or null for any other device. */
const struct dsa_device_ops *dev_switch_tagger(const struct net_device *dev);
