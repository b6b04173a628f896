/*
 * Metadata route entries: a route entry that carries per-packet data
 * instead of a route: the tunnel a packet came from or goes to, the
 * hardware port it belongs to, its MACsec or IPsec information. They use
 * the blackhole operations and are never counted (net/core/dst.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/dst_cache.h>

/* What a tunnel packet's outer headers said. */
struct ip_tunnel_key {
	__be64 tun_id;
	union {
		struct {
			__be32 src;
			__be32 dst;
		} ipv4;
		struct {
			struct in6_addr src;
			struct in6_addr dst;
		} ipv6;
	} u;
	/* Host order: the tunnel flag bits, the option types among them. */
	u16 tun_flags;
	u8 tos;
	u8 ttl;
	__be32 label;
	u32 nhid;
	__be16 tp_src;
	__be16 tp_dst;
	u8 flow_flags;
};

/* The flag bits that name the kind of options a tunnel carries. */
#define TUNNEL_OPTIONS_PRESENT 0xd800

/* Mode bits. */
#define IP_TUNNEL_INFO_TX 0x01
#define IP_TUNNEL_INFO_IPV6 0x02

/* How the outer packet is encapsulated further (a UDP encapsulation's kind and ports). */
struct ip_tunnel_encap {
	u16 type;
	u16 flags;
	__be16 sport;
	__be16 dport;
};
static_assert(sizeof(struct ip_tunnel_encap) == 8);

/* A tunnel's key, mode and options; options_len bytes of options follow the record. */
struct ip_tunnel_info {
	struct ip_tunnel_key key;
	struct ip_tunnel_encap encap;
	/* The tunnel's outer route. */
	struct dst_cache dst_cache;
	u8 options_len;
	u8 mode;
};

static inline const void *ip_tunnel_info_opts(const struct ip_tunnel_info *info) { return info + 1; }

enum metadata_type : u32 {
	METADATA_IP_TUNNEL,
	METADATA_HW_PORT_MUX,
	METADATA_MACSEC,
	METADATA_XFRM,
};

/* IPsec information: the route the packet had before the transform (a reference held). */
struct xfrm_md_route {
	struct dst_entry *dst_orig;
};

struct metadata_dst {
	struct dst_entry dst;
	enum metadata_type type;
	union {
		struct ip_tunnel_info tun_info;
		u32 port_id;
		u64 macsec_info;
		struct xfrm_md_route xfrm_info;
	} u __attribute__((aligned(8)));
};
static_assert(offsetof(struct metadata_dst, type) == 80 && offsetof(struct metadata_dst, u) == 88);

/* An entry with optslen bytes of options behind its data, zeroed, or null. */
struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free(struct metadata_dst *md_dst);
/* One entry per processor, each set up as metadata_dst_alloc does. */
struct metadata_dst *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(struct metadata_dst *md_dst);

/* The metadata entry of a packet's route, or null. */
static inline const struct metadata_dst *skb_metadata_dst(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	if (dst && (dst->flags & DST_METADATA))
		return (const struct metadata_dst *)dst;
	return nullptr;
}

/* The tunnel a packet belongs to: from its metadata entry, else its route's IP or IPv6 tunnel state. */
static inline const struct ip_tunnel_info *skb_tunnel_info(const struct sk_buff *skb)
{
	const struct metadata_dst *md = skb_metadata_dst(skb);
	if (md)
		return md->type == METADATA_IP_TUNNEL ? &md->u.tun_info : nullptr;
	const struct dst_entry *dst = skb_dst(skb);
	if (dst && dst->lwt &&
	    (dst->lwt->type == LWTUNNEL_ENCAP_IP || dst->lwt->type == LWTUNNEL_ENCAP_IP6))
		return (const struct ip_tunnel_info *)dst->lwt->data;
	return nullptr;
}
