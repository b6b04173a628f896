/*
 * The UDP layer of segmentation and receive aggregation
 * (net/ipv4/udp_offload.cpp): cutting UDP segmentation packets into
 * datagrams, segmenting packets carried inside a UDP tunnel, and merging
 * received datagrams of one flow.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/netdev_features.h>

struct sk_buff;
struct sock;
struct list_head;
struct udphdr;
struct net_offload;

/* Merged datagrams per aggregate at most. */
#define UDP_GRO_CNT_MAX 64

/* Datagrams, null (the device takes the packet as it is) or an error pointer. */
struct sk_buff *__udp_gso_segment(struct sk_buff *gso_skb, netdev_features_t features, bool is_ipv6);
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6);
struct sk_buff *udp_gro_receive(struct list_head *head, struct sk_buff *skb, struct udphdr *uh, struct sock *sk);
typedef struct sock *(*udp_lookup_t)(const struct sk_buff *skb, __be16 sport, __be16 dport);
int udp_gro_complete(struct sk_buff *skb, int nhoff, udp_lookup_t lookup);

struct sk_buff *udp4_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *udp4_gro_receive(struct list_head *head, struct sk_buff *skb);
int udp4_gro_complete(struct sk_buff *skb, int nhoff);

extern const struct net_offload udpv4_offload;
/* Registers udpv4_offload for protocol 17. */
int udpv4_offload_init(void);
