/*
 * TCP segmentation and receive aggregation (net/ipv4/tcp_offload.cpp): the
 * IPv4 entries and the steps IPv6's offload shares.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/netdev_features.h>
#include <zelvo/unaligned.h>
#include <zelvo/byteorder.h>

struct sk_buff;
struct list_head;
struct tcp_header;

/* The 32-bit word at byte 12 of the header (data offset, flags, window), in host order. */
#define TCP_FLAG_FIN 0x00010000u
#define TCP_FLAG_SYN 0x00020000u
#define TCP_FLAG_RST 0x00040000u
#define TCP_FLAG_PSH 0x00080000u
#define TCP_FLAG_ACK 0x00100000u
#define TCP_FLAG_URG 0x00200000u
#define TCP_FLAG_ECE 0x00400000u
#define TCP_FLAG_CWR 0x00800000u
static inline u32 tcp_flag_word(const struct tcp_header *th) { return get_unaligned_be32((const u8 *)th + 12); }
static inline void tcp_flag_word_or(struct tcp_header *th, u32 bits)
{
	put_unaligned_be32(tcp_flag_word(th) | bits, (u8 *)th + 12);
}

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *tcp4_gso_entry(struct sk_buff *skb, netdev_features_t features);

/* The header made linear and pulled from the parsed data; null when short or its data offset is below 5. */
struct tcp_header *tcp_gro_pull_header(struct sk_buff *skb);
/* The first held packet of the same flow with these ports; others met on the way stop being the same flow. */
struct sk_buff *tcp_gro_flow_find(struct list_head *head, const struct tcp_header *th);
/* Merges skb into its flow's held packet: the held packet to pass up now, or null. */
struct sk_buff *tcp_gro_receive(struct list_head *head, struct sk_buff *skb, struct tcp_header *th);
void tcp_gro_complete(struct sk_buff *skb);
struct sk_buff *tcp4_gro_entry(struct list_head *head, struct sk_buff *skb);
int tcp4_gro_finish(struct sk_buff *skb, int thoff);
