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

/* Segmentation-type bits a buffer's shared record carries. */
#define SKB_GSO_TCPV4 0x1
#define SKB_GSO_TCPV6 0x10
#define SKB_GSO_SCTP 0x4000
#define SKB_GSO_UDP_L4 0x20000
