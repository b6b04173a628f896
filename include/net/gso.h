/* Segmentation offload helpers of the device layer (net/core/gso.cpp). */
#pragma once

#include <zelvo/types.h>

struct sk_buff;

/*
 * The packet's network protocol, looking through up to seven VLAN tags
 * from data at the MAC header, with the bytes up to it made linear and
 * their count in *depth (when given); 0 when the packet is truncated.
 */
__be16 skb_network_protocol(struct sk_buff *skb, int *depth);
