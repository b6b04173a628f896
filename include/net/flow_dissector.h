/*
 * Flow keys and the flow hash (net/core/flow_dissector.cpp). A caller
 * describes which key records it wants and where each lies in its own
 * target structure (a flow_dissector description); one walk over the
 * packet's headers fills the requested records. The hash of a flow is
 * computed from the standard target, flow_keys, ordered so that both
 * directions of a connection hash alike.
 *
 * Multi-byte fields are in network byte order unless a comment says host.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/siphash.h>
#include <uapi/in6.h>

struct sk_buff;
struct net_namespace;
struct bpf_prog;
struct flowi6;

enum flow_dissector_key_id {
	FLOW_DISSECTOR_KEY_CONTROL = 0,
	FLOW_DISSECTOR_KEY_BASIC = 1,
	FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
	FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
	FLOW_DISSECTOR_KEY_PORTS = 4,
	FLOW_DISSECTOR_KEY_PORTS_RANGE = 5,
	FLOW_DISSECTOR_KEY_ICMP = 6,
	FLOW_DISSECTOR_KEY_ETH_ADDRS = 7,
	FLOW_DISSECTOR_KEY_TIPC = 8,
	FLOW_DISSECTOR_KEY_ARP = 9,
	FLOW_DISSECTOR_KEY_VLAN = 10,
	FLOW_DISSECTOR_KEY_FLOW_LABEL = 11,
	FLOW_DISSECTOR_KEY_GRE_KEYID = 12,
	FLOW_DISSECTOR_KEY_MPLS_ENTROPY = 13,
	FLOW_DISSECTOR_KEY_ENC_KEYID = 14,
	FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS = 15,
	FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS = 16,
	FLOW_DISSECTOR_KEY_ENC_CONTROL = 17,
	FLOW_DISSECTOR_KEY_ENC_PORTS = 18,
	FLOW_DISSECTOR_KEY_MPLS = 19,
	FLOW_DISSECTOR_KEY_TCP = 20,
	FLOW_DISSECTOR_KEY_IP = 21,
	FLOW_DISSECTOR_KEY_CVLAN = 22,
	FLOW_DISSECTOR_KEY_ENC_IP = 23,
	FLOW_DISSECTOR_KEY_ENC_OPTS = 24,
	FLOW_DISSECTOR_KEY_META = 25,
	FLOW_DISSECTOR_KEY_CT = 26,
	FLOW_DISSECTOR_KEY_HASH = 27,
	FLOW_DISSECTOR_KEY_NUM_OF_VLANS = 28,
	FLOW_DISSECTOR_KEY_PPPOE = 29,
	FLOW_DISSECTOR_KEY_L2TPV3 = 30,
	FLOW_DISSECTOR_KEY_CFM = 31,
	FLOW_DISSECTOR_KEY_IPSEC = 32,
	FLOW_DISSECTOR_KEY_MAX,
};
static_assert(FLOW_DISSECTOR_KEY_MAX == 33);

/* Input flags of a dissection. */
#define FLOW_DISSECTOR_F_PARSE_1ST_FRAG 1u
#define FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL 2u
#define FLOW_DISSECTOR_F_STOP_AT_ENCAP 4u
#define FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP 8u

/* Output flags, in the control record. */
#define FLOW_DIS_IS_FRAGMENT 1u
#define FLOW_DIS_FIRST_FRAG 2u
#define FLOW_DIS_ENCAPSULATION 4u

/* Re-entries of the header walk after the first pass; the next one ends it successfully. */
#define FLOW_DISSECTOR_MAX_HDRS 15
/* Label stack entries the MPLS record holds. */
#define FLOW_DIS_MPLS_MAX 7

/* ---- Key records ---------------------------------------------------------------- */

struct flow_dissector_key_control {
	/* Host order: transport offset, the key id of the address record filled, FLOW_DIS_ bits. */
	u16 thoff;
	u16 addr_type;
	u32 flags;
};

struct flow_dissector_key_basic {
	__be16 n_proto;
	u8 ip_proto;
	u8 padding;
};

struct flow_dissector_key_ipv4_addrs {
	__be32 src;
	__be32 dst;
};

struct flow_dissector_key_ipv6_addrs {
	struct in6_addr src;
	struct in6_addr dst;
};

struct flow_dissector_key_tipc {
	__be32 key;
};

struct flow_dissector_key_addrs {
	union {
		struct flow_dissector_key_ipv4_addrs v4addrs;
		struct flow_dissector_key_ipv6_addrs v6addrs;
		struct flow_dissector_key_tipc tipckey;
	};
};

/* One word as read from the packet: source port first. */
struct flow_dissector_key_ports {
	union {
		__be32 ports;
		struct {
			__be16 src;
			__be16 dst;
		};
	};
};

/* The ports word first; the bounds after it belong to the classifiers that match ranges. */
struct flow_dissector_key_ports_range {
	struct flow_dissector_key_ports word;
	struct flow_dissector_key_ports low;
	struct flow_dissector_key_ports high;
};

struct flow_dissector_key_icmp {
	u8 type;
	u8 code;
	/* Host order. */
	u16 id;
};

struct flow_dissector_key_eth_addrs {
	u8 dst[6];
	u8 src[6];
};

struct flow_dissector_key_arp {
	__be32 sip;
	__be32 tip;
	u8 op;
	u8 sha[6];
	u8 tha[6];
};

/*
 * A VLAN tag. The first word is host order and packs, from its most
 * significant bit, the 12-bit id, the drop-eligible bit and the 3-bit
 * priority: shifts rather than bit-fields, so both byte orders agree.
 */
struct flow_dissector_key_vlan {
	u16 vlan_bits;
	__be16 vlan_tpid;
	__be16 vlan_eth_type;
	u16 padding;
};
static inline u16 flow_vlan_id(const struct flow_dissector_key_vlan *v) { return v->vlan_bits >> 4; }
static inline u8 flow_vlan_dei(const struct flow_dissector_key_vlan *v) { return (v->vlan_bits >> 3) & 1; }
static inline u8 flow_vlan_priority(const struct flow_dissector_key_vlan *v) { return v->vlan_bits & 7; }
static inline void flow_vlan_set_id(struct flow_dissector_key_vlan *v, u16 id)
{
	v->vlan_bits = (u16)((v->vlan_bits & 0xf) | (id & 0xfff) << 4);
}
static inline void flow_vlan_set_priority(struct flow_dissector_key_vlan *v, u8 prio)
{
	v->vlan_bits = (u16)((v->vlan_bits & ~7u) | (prio & 7));
}

struct flow_dissector_key_tags {
	/* Host order, 20 bits. */
	u32 flow_label;
};

struct flow_dissector_key_keyid {
	__be32 keyid;
};

/*
 * One label stack entry, host order, packed from the most significant bit:
 * TTL 8 bits, bottom-of-stack 1, traffic class 3, label 20.
 */
struct flow_dissector_mpls_lse {
	u32 bits;
};
static inline u8 flow_mpls_ttl(const struct flow_dissector_mpls_lse *e) { return (u8)(e->bits >> 24); }
static inline u8 flow_mpls_bos(const struct flow_dissector_mpls_lse *e) { return (e->bits >> 23) & 1; }
static inline u8 flow_mpls_tc(const struct flow_dissector_mpls_lse *e) { return (e->bits >> 20) & 7; }
static inline u32 flow_mpls_label(const struct flow_dissector_mpls_lse *e) { return e->bits & 0xfffff; }

struct flow_dissector_key_mpls {
	struct flow_dissector_mpls_lse ls[FLOW_DIS_MPLS_MAX];
	/* Bit n: entry n was filled. */
	u8 used_lses;
};

struct flow_dissector_key_tcp {
	/* The 12 low bits of the flag word. */
	__be16 flags;
};

struct flow_dissector_key_ip {
	u8 tos;
	u8 ttl;
};

struct flow_dissector_key_enc_opts {
	u8 data[255];
	u8 len;
	/* Host order: the tunnel's option-type flags. */
	u16 dst_opt_type;
};

struct flow_dissector_key_meta {
	s32 ingress_ifindex;
};

struct flow_dissector_key_ct {
	/* Host order. */
	u16 ct_state;
	u16 ct_zone;
	u32 ct_mark;
	u32 ct_labels[4];
};

struct flow_dissector_key_hash {
	/* Host order. */
	u32 hash;
};

struct flow_dissector_key_num_of_vlans {
	u8 num_of_vlans;
};

struct flow_dissector_key_pppoe {
	__be16 session_id;
	__be16 ppp_proto;
	__be16 type;
};

struct flow_dissector_key_l2tpv3 {
	__be32 session_id;
};

struct flow_dissector_key_cfm {
	u8 mdl_ver;
	u8 opcode;
};

struct flow_dissector_key_ipsec {
	__be32 spi;
};

/* ---- Descriptions and the standard target ------------------------------------------------ */

/* Which keys a caller wants, and where each record lies in its target structure. */
struct flow_dissector {
	u64 used_keys;
	u16 offset[FLOW_DISSECTOR_KEY_MAX];
};
static_assert(offsetof(struct flow_dissector, offset) == 8 && sizeof(((struct flow_dissector *)nullptr)->offset) == 66);

/* One (key id, record offset) pair of a description being built. */
struct flow_dissector_key {
	u32 key_id;
	size_t offset;
};

/*
 * The standard target. The hash covers it from basic onwards, so the
 * records keep this order and addrs stays last.
 */
struct alignas(8) flow_keys {
	struct flow_dissector_key_control control;
	struct flow_dissector_key_basic basic;
	struct flow_dissector_key_tags tags;
	struct flow_dissector_key_vlan vlan;
	struct flow_dissector_key_vlan cvlan;
	struct flow_dissector_key_keyid keyid;
	struct flow_dissector_key_ports ports;
	struct flow_dissector_key_icmp icmp;
	struct flow_dissector_key_addrs addrs;
};
static_assert(sizeof(struct flow_keys) == 80 && alignof(struct flow_keys) == 8);
static_assert(offsetof(struct flow_keys, control) == 0);
static_assert(offsetof(struct flow_keys, basic) == 8);
static_assert(offsetof(struct flow_keys, tags) == 12);
static_assert(offsetof(struct flow_keys, vlan) == 16);
static_assert(offsetof(struct flow_keys, cvlan) == 24);
static_assert(offsetof(struct flow_keys, keyid) == 32);
static_assert(offsetof(struct flow_keys, ports) == 36);
static_assert(offsetof(struct flow_keys, icmp) == 40);
static_assert(offsetof(struct flow_keys, addrs) == 44 && sizeof(struct flow_dissector_key_addrs) == 32);
static_assert(sizeof(struct flow_dissector_key_control) == 8 && sizeof(struct flow_dissector_key_basic) == 4);
static_assert(sizeof(struct flow_dissector_key_vlan) == 8 && sizeof(struct flow_dissector_key_icmp) == 4);
static_assert(sizeof(struct flow_dissector_key_ports) == 4 && sizeof(struct flow_dissector_key_mpls) == 32);
static_assert(offsetof(struct flow_dissector_key_arp, op) == 8 && offsetof(struct flow_dissector_key_arp, tha) == 15);
static_assert(offsetof(struct flow_dissector_key_enc_opts, len) == 255 &&
	      offsetof(struct flow_dissector_key_enc_opts, dst_opt_type) == 256);
static_assert(sizeof(struct flow_dissector_key_ct) == 24 && sizeof(struct flow_dissector_key_pppoe) == 6);

/* The hashed start of the keys. */
#define FLOW_KEYS_HASH_OFFSET offsetof(struct flow_keys, basic)

struct flow_keys_digest {
	u8 data[16];
};

/* A flow-dissector program's verdicts: the keys are its answer, or the built-in walk takes over. */
#define FLOW_DISSECTOR_PROG_OK 0u
#define FLOW_DISSECTOR_PROG_CONTINUE 129u

/* What a flow-dissector program fills; part of that program type's context. */
struct bpf_flow_keys {
	u16 nhoff;
	u16 thoff;
	__be16 addr_proto;
	u8 is_frag;
	u8 is_first_frag;
	u8 is_encap;
	u8 ip_proto;
	__be16 n_proto;
	__be16 sport;
	__be16 dport;
	union {
		struct {
			__be32 ipv4_src;
			__be32 ipv4_dst;
		};
		struct {
			__be32 ipv6_src[4];
			__be32 ipv6_dst[4];
		};
	};
	u32 flags;
	__be32 flow_label;
};
static_assert(offsetof(struct bpf_flow_keys, addr_proto) == 4 && offsetof(struct bpf_flow_keys, is_frag) == 6);
static_assert(offsetof(struct bpf_flow_keys, ip_proto) == 9 && offsetof(struct bpf_flow_keys, n_proto) == 10);
static_assert(offsetof(struct bpf_flow_keys, sport) == 12 && offsetof(struct bpf_flow_keys, ipv4_src) == 16);
static_assert(offsetof(struct bpf_flow_keys, flags) == 48 && sizeof(struct bpf_flow_keys) == 56);

/* A flow-dissector program's context: the keys it fills, the bytes it may read, the packet or none. */
struct bpf_flow_dissector {
	struct bpf_flow_keys *flow_keys;
	const struct sk_buff *skb;
	const void *data;
	const void *data_end;
};

/* ---- Dissection ---------------------------------------------------------------------- */

extern struct flow_dissector flow_keys_dissector;
extern struct flow_dissector flow_keys_dissector_symmetric;
extern struct flow_dissector flow_keys_basic_dissector;

/* Builds a description; a repeated key, an offset above 16 bits or no CONTROL or BASIC stops the system. */
void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count);

static inline bool dissector_uses_key(const struct flow_dissector *d, enum flow_dissector_key_id key_id)
{
	return d->used_keys & (1ULL << key_id);
}

static inline void *skb_flow_dissector_target(const struct flow_dissector *d, enum flow_dissector_key_id key_id,
					      void *target)
{
	return (char *)target + d->offset[key_id];
}

/*
 * Walks the headers into target's requested records: true when the walk
 * ended cleanly. With data null the packet supplies data, protocol
 * (network order), network offset and header length; with net null and a
 * packet, the namespace comes from its device or socket.
 */
bool __skb_flow_dissect(struct net_namespace *net, const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			void *target_container, const void *data, __be16 proto, int nhoff, int hlen,
			unsigned int flags);

void skb_flow_dissect_meta(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container);
void skb_flow_dissect_hash(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container);
/* ctinfo_map translates the entry's state; post_ct and zone speak for a packet without one. */
void skb_flow_dissect_ct(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container,
			 const u16 *ctinfo_map, size_t mapsize, bool post_ct, u16 zone);
void skb_flow_dissect_tunnel_info(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				  void *target_container);

/* Type, code and (host order, 1 for 0) the echo id of an ICMP or ICMPv6 header at thoff. */
void skb_flow_get_icmp_tci(const struct sk_buff *skb, struct flow_dissector_key_icmp *key_icmp, const void *data,
			   int thoff, int hlen);
/* The ports word of the transport header at thoff, 0 for a protocol without ports or when unreadable. */
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen);

/* Where the payload starts after the transport header. */
u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys *keys, int hlen);
u32 skb_get_poff(const struct sk_buff *skb);

/* Refuses (-EEXIST) a program beside one in the initial namespace, or in the initial one beside others'. */
[[nodiscard]] int flow_dissector_bpf_prog_attach_check(struct net_namespace *net, struct bpf_prog *prog);
/* Runs a flow-dissector program over ctx: its verdict, with ctx->flow_keys filled and clamped. */
u32 bpf_flow_dissect(struct bpf_prog *prog, struct bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
		     unsigned int flags);

__be32 flow_get_u32_src(const struct flow_keys *flow);
__be32 flow_get_u32_dst(const struct flow_keys *flow);
void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow);

/* ---- Hashing ------------------------------------------------------------------------- */

/* Orders the keys (both directions alike) and hashes them under the boot's secret; never 0. */
u32 flow_hash_from_keys(struct flow_keys *keys);
/* The same under a key of the caller's. */
u32 flow_hash_from_keys_keyed(struct flow_keys *keys, const siphash_key_t *key);
/* Dissects and stores the packet's hash with its L4 and software bits. */
void __skb_get_hash(struct sk_buff *skb);
u32 __skb_get_hash_symmetric(const struct sk_buff *skb);
u32 skb_get_hash_perturb(const struct sk_buff *skb, const siphash_key_t *perturb);
u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_keys *keys);
