/*
 * IP tunnel helpers (net/ipv4/ip_tunnel_core.cpp): sending with an outer
 * IPv4 header, removing a tunnel header on receive, offload state before
 * encapsulation, path-MTU checks with "too big" replies built in place,
 * tunnel link attributes, and the "IP" and "IPv6" route encapsulations
 * that attach tunnel metadata to routes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <zelvo/gfp.h>
#include <zelvo/jump_label.h>
#include <net/dst_metadata.h>
#include <uapi/ip.h>

struct sk_buff;
struct sock;
struct nlattr;
struct net_namespace;
struct ipv4_route;
struct lwtunnel_encap_ops;
struct header_ops;

/* Tunnel flag bits (tun_flags, host order). */
#define TUNNEL_CSUM 0x01
#define TUNNEL_ROUTING 0x02
#define TUNNEL_KEY 0x04
#define TUNNEL_SEQ 0x08
#define TUNNEL_STRICT 0x10
#define TUNNEL_REC 0x20
#define TUNNEL_VERSION 0x40
#define TUNNEL_NO_KEY 0x80
#define TUNNEL_DONT_FRAGMENT 0x0100
#define TUNNEL_OAM 0x0200
#define TUNNEL_CRIT_OPT 0x0400
#define TUNNEL_GENEVE_OPT 0x0800
#define TUNNEL_VXLAN_OPT 0x1000
#define TUNNEL_NOCACHE 0x2000
#define TUNNEL_ERSPAN_OPT 0x4000
#define TUNNEL_GTP_OPT 0x8000
static_assert((TUNNEL_GENEVE_OPT | TUNNEL_VXLAN_OPT | TUNNEL_ERSPAN_OPT | TUNNEL_GTP_OPT) == TUNNEL_OPTIONS_PRESENT);
/* The flags a route's flags attribute may set: all but the option kinds. */
#define TUNNEL_FLAGS_SETTABLE 0x27ff

/* One Geneve option as stored behind the record: class, type, length in words (low 5 bits), data. */
struct geneve_opt {
	__be16 opt_class;
	u8 type;
	u8 length;
	u8 opt_data[];
};
static_assert(sizeof(struct geneve_opt) == 4);
static inline unsigned int geneve_opt_words(const struct geneve_opt *o) { return o->length & 0x1f; }

/* The VXLAN group-based-policy word; only these bits are kept. */
struct vxlan_metadata {
	u32 gbp;
};
#define VXLAN_GBP_KEPT_MASK 0x48FFFF

/* ERSPAN version 2: timestamp, security group tag, and a word with the hardware id (bits 9..4) and direction (bit 3). */
struct erspan_md2 {
	__be32 timestamp;
	__be16 sgt;
	__be16 hwid_dir;
};
static_assert(sizeof(struct erspan_md2) == 8);
static inline u8 erspan_md2_hwid(const struct erspan_md2 *m) { return (u8)((be16_to_cpu(m->hwid_dir) >> 4) & 0x3f); }
static inline u8 erspan_md2_dir(const struct erspan_md2 *m) { return (u8)((be16_to_cpu(m->hwid_dir) >> 3) & 1); }
static inline void erspan_md2_set(struct erspan_md2 *m, u8 hwid, u8 dir)
{
	m->hwid_dir = cpu_to_be16((u16)(((hwid & 0x3f) << 4) | ((dir & 1) << 3)));
}

struct erspan_metadata {
	int version;
	union {
		__be32 index;
		struct erspan_md2 md2;
	} u;
};
static_assert(sizeof(struct erspan_metadata) == 12 && __builtin_offsetof(struct erspan_metadata, u) == 4);

/* Route encapsulation attributes of the IPv4 (type 2) and IPv6 (type 4) kinds. */
enum {
	LWTUNNEL_IP_UNSPEC,
	LWTUNNEL_IP_ID,
	LWTUNNEL_IP_DST,
	LWTUNNEL_IP_SRC,
	LWTUNNEL_IP_TTL,
	LWTUNNEL_IP_TOS,
	LWTUNNEL_IP_FLAGS,
	LWTUNNEL_IP_PAD,
	LWTUNNEL_IP_OPTS,
	LWTUNNEL_IP_MAX = LWTUNNEL_IP_OPTS,
};
enum {
	LWTUNNEL_IP_OPTS_UNSPEC,
	LWTUNNEL_IP_OPTS_GENEVE,
	LWTUNNEL_IP_OPTS_VXLAN,
	LWTUNNEL_IP_OPTS_ERSPAN,
	LWTUNNEL_IP_OPTS_MAX = LWTUNNEL_IP_OPTS_ERSPAN,
};
enum {
	LWTUNNEL_IP_OPT_GENEVE_UNSPEC,
	LWTUNNEL_IP_OPT_GENEVE_CLASS,
	LWTUNNEL_IP_OPT_GENEVE_TYPE,
	LWTUNNEL_IP_OPT_GENEVE_DATA,
	LWTUNNEL_IP_OPT_GENEVE_MAX = LWTUNNEL_IP_OPT_GENEVE_DATA,
};
enum {
	LWTUNNEL_IP_OPT_VXLAN_UNSPEC,
	LWTUNNEL_IP_OPT_VXLAN_GBP,
	LWTUNNEL_IP_OPT_VXLAN_MAX = LWTUNNEL_IP_OPT_VXLAN_GBP,
};
enum {
	LWTUNNEL_IP_OPT_ERSPAN_UNSPEC,
	LWTUNNEL_IP_OPT_ERSPAN_VER,
	LWTUNNEL_IP_OPT_ERSPAN_INDEX,
	LWTUNNEL_IP_OPT_ERSPAN_DIR,
	LWTUNNEL_IP_OPT_ERSPAN_HWID,
	LWTUNNEL_IP_OPT_ERSPAN_MAX = LWTUNNEL_IP_OPT_ERSPAN_HWID,
};

/* Tunnel link attributes. */
enum {
	IFLA_IPTUN_UNSPEC,
	IFLA_IPTUN_LINK,
	IFLA_IPTUN_LOCAL,
	IFLA_IPTUN_REMOTE,
	IFLA_IPTUN_TTL,
	IFLA_IPTUN_TOS,
	IFLA_IPTUN_ENCAP_LIMIT,
	IFLA_IPTUN_FLOWINFO,
	IFLA_IPTUN_FLAGS,
	IFLA_IPTUN_PROTO,
	IFLA_IPTUN_PMTUDISC,
	IFLA_IPTUN_6RD_PREFIX,
	IFLA_IPTUN_6RD_RELAY_PREFIX,
	IFLA_IPTUN_6RD_PREFIXLEN,
	IFLA_IPTUN_6RD_RELAY_PREFIXLEN,
	IFLA_IPTUN_ENCAP_TYPE,
	IFLA_IPTUN_ENCAP_FLAGS,
	IFLA_IPTUN_ENCAP_SPORT,
	IFLA_IPTUN_ENCAP_DPORT,
	IFLA_IPTUN_COLLECT_METADATA,
	IFLA_IPTUN_FWMARK,
	IFLA_IPTUN_MAX = IFLA_IPTUN_FWMARK,
};
static_assert(IFLA_IPTUN_PMTUDISC == 10 && IFLA_IPTUN_ENCAP_TYPE == 15 && IFLA_IPTUN_ENCAP_DPORT == 18);

/* A tunnel device's parameters. */
struct ip_tunnel_parm {
	char name[16];
	int link;
	__be16 i_flags;
	__be16 o_flags;
	__be32 i_key;
	__be32 o_key;
	struct ipv4_header iph;
};
static_assert(sizeof(struct ip_tunnel_parm) == 52 && __builtin_offsetof(struct ip_tunnel_parm, iph) == 32);

/*
 * A tunnel device's record as tunnel drivers hand it to the IPsec receive
 * path, which reads its input key; the drivers grow it.
 */
struct ip_tunnel {
	struct ip_tunnel_parm parms;
};

/* Encapsulation operation registries: eight slots each, filled by tunnel encapsulation modules. */
#define MAX_IPTUN_ENCAP_OPS 8
struct ip_tunnel_encap_ops;
extern const struct ip_tunnel_encap_ops *iptun_encaps[MAX_IPTUN_ENCAP_OPS];
extern const struct ip_tunnel_encap_ops *ip6tun_encaps[MAX_IPTUN_ENCAP_OPS];
extern const struct header_ops ip_tunnel_header_ops;

/* Users that want tunnel metadata kept on received packets. */
extern struct static_key ip_tunnel_metadata_cnt;
void ip_tunnel_need_metadata(void);
void ip_tunnel_unneed_metadata(void);
/* Whether some user wants the metadata. */
static inline bool ip_tunnel_metadata_needed(void) { return static_key_enabled(&ip_tunnel_metadata_cnt); }

/* Sends skb with a 20-byte outer header; always consumes it. */
void iptunnel_xmit(struct sock *sk, struct ipv4_route *rt, struct sk_buff *skb, __be32 src, __be32 dst, u8 proto,
		   u8 tos, u8 ttl, __be16 df, bool xnet);
/* Removes hdr_len bytes of tunnel header: 0 or -ENOMEM. */
int __iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet);
/* Records the inner headers and adds gso_type_mask to a segmentation packet: 0 or -ENOMEM. */
int iptunnel_handle_offloads(struct sk_buff *skb, int gso_type_mask);
/* The metadata route a reply to md's packet goes out with, or null. */
struct metadata_dst *iptunnel_metadata_reply(struct metadata_dst *md, gfp_t flags);
/* 0 (nothing built), the length of the "too big" reply now in skb, or an error. */
int skb_tunnel_check_pmtu(struct sk_buff *skb, struct dst_entry *encap_dst, int headroom, bool reply);
/* 0x0800, 0x86DD, or 0 by the network header's version. */
__be16 ip_tunnel_parse_protocol(const struct sk_buff *skb);
void ip_tunnel_netlink_parms(struct nlattr *data[], struct ip_tunnel_parm *parms);
bool ip_tunnel_netlink_encap_parms(struct nlattr *data[], struct ip_tunnel_encap *encap);

/* The route encapsulation kinds 2 and 4 (their build, fill, size and compare operations). */
extern const struct lwtunnel_encap_ops iptun_lwt_ops;
extern const struct lwtunnel_encap_ops iptun6_lwt_ops;
void iptun_lwt_register(void);
