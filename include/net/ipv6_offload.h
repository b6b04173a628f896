/*
 * IPv6 segmentation and receive aggregation (net/ipv6/ip6_offload.cpp,
 * tcpv6_offload.cpp, udp_offload.cpp): the IPv6 layer's handlers for
 * ether type 0x86DD and the transports' entries in the IPv6 offload table.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/netdev_features.h>

struct sk_buff;
struct list_head;

/* An offload-table entry of an extension header that the walkers step over. */
#define INET6_PROTO_GSO_EXTHDR 0x1

struct sk_buff *ipv6_packet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *ipv6_packet_gro_receive(struct list_head *head, struct sk_buff *skb);
int ipv6_packet_gro_complete(struct sk_buff *skb, int nhoff);

/* Steps of ipv6_offload_init: 0, or -1 when a slot held something else (then nothing of the step stays). */
int tcp6_offload_setup(void);
int ipv6_exthdrs_offload_setup(void);
/* The start-up call (fs level): registers TCP, the stepped-over headers, 0x86DD and the tunnels. */
int ipv6_offload_init(void);

struct sk_buff *tcp6_offload_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *tcp6_offload_gro_receive(struct list_head *head, struct sk_buff *skb);
int tcp6_offload_gro_complete(struct sk_buff *skb, int thoff);

struct sk_buff *udp6_offload_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *udp6_offload_gro_receive(struct list_head *head, struct sk_buff *skb);
int udp6_offload_gro_complete(struct sk_buff *skb, int nhoff);
