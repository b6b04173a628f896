/*
 * What packet programs call on socket buffers (net/core/filter_skb.cpp):
 * reading and writing packet bytes, checksum repair, growing and
 * shrinking the packet, protocol and VLAN changes, hashes, the socket's
 * control-group facts, timestamps, IPsec state and event output; and the
 * redirect helpers of traffic-control programs with the code that carries
 * a redirect out (net/core/filter_redirect.cpp).
 *
 * Every helper takes five 64-bit arguments and returns one 64-bit value;
 * the packet and other pointers, and 32-bit values, sit in the low half.
 * A negative result is an error number, except for the redirect requests,
 * which answer with a traffic-control verdict.
 */
#pragma once

#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>

struct sk_buff;
struct net_device;

/* Flags of bpf_skb_store_bytes. */
#define BPF_F_RECOMPUTE_CSUM (1ULL << 0)
#define BPF_F_INVALIDATE_HASH (1ULL << 1)

/* Flags of the checksum-replace helpers: the field size in the low four bits, then these. */
#define BPF_F_HDR_FIELD_MASK 0xfULL
#define BPF_F_PSEUDO_HDR (1ULL << 4)
#define BPF_F_MARK_MANGLED_0 (1ULL << 5)
#define BPF_F_MARK_ENFORCE (1ULL << 6)
#define BPF_F_IPV6 (1ULL << 7)

/* Flags of bpf_skb_adjust_room; the inner link-layer length rides in bits 56-63. */
#define BPF_F_ADJ_ROOM_FIXED_GSO (1ULL << 0)
#define BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 (1ULL << 1)
#define BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 (1ULL << 2)
#define BPF_F_ADJ_ROOM_ENCAP_L4_GRE (1ULL << 3)
#define BPF_F_ADJ_ROOM_ENCAP_L4_UDP (1ULL << 4)
#define BPF_F_ADJ_ROOM_NO_CSUM_RESET (1ULL << 5)
#define BPF_F_ADJ_ROOM_ENCAP_L2_ETH (1ULL << 6)
#define BPF_F_ADJ_ROOM_DECAP_L3_IPV4 (1ULL << 7)
#define BPF_F_ADJ_ROOM_DECAP_L3_IPV6 (1ULL << 8)
#define BPF_ADJ_ROOM_ENCAP_L2_SHIFT 56
#define BPF_ADJ_ROOM_NET 0
#define BPF_ADJ_ROOM_MAC 1

/* Start headers of bpf_skb_load_bytes_relative. */
#define BPF_HDR_START_MAC 0
#define BPF_HDR_START_NET 1

/* Operations of bpf_csum_level. */
#define BPF_CSUM_LEVEL_QUERY 0
#define BPF_CSUM_LEVEL_INC 1
#define BPF_CSUM_LEVEL_DEC 2
#define BPF_CSUM_LEVEL_RESET 3

/* Timestamp types of bpf_skb_set_tstamp. */
#define BPF_SKB_TSTAMP_UNSPEC 0
#define BPF_SKB_TSTAMP_DELIVERY_MONO 1

/* The packet byte count of bpf_perf_event_output sits in the upper half of its flags. */
#define BPF_F_CTXLEN_SHIFT 32
#define BPF_F_CTXLEN_MAX 0xfffffULL

/* The largest packet the growing helpers make: a 16 KiB area less its shared record. */
#define BPF_SKB_MAX_LEN 16128u

/* Flags of the redirect helpers: only ingress comes from programs, the others are set by the helpers. */
#define BPF_F_INGRESS (1ULL << 0)
#define BPF_F_NEIGH (1U << 16)
#define BPF_F_PEER (1U << 17)
#define BPF_F_NEXTHOP (1U << 18)

/* The IPsec state bpf_skb_get_xfrm_state fills for a program. */
struct bpf_xfrm_state {
	u32 reqid;
	__be32 spi;
	u16 family;
	u16 ext;
	union {
		__be32 remote_ipv4;
		__be32 remote_ipv6[4];
	};
};
static_assert(sizeof(struct bpf_xfrm_state) == 28 && __builtin_offsetof(struct bpf_xfrm_state, family) == 8 &&
	      __builtin_offsetof(struct bpf_xfrm_state, remote_ipv4) == 12);

/* The next hop a program hands to bpf_redirect_neigh: family, then the address. */
struct bpf_redir_neigh {
	u32 nh_family;
	union {
		__be32 ipv4_nh;
		__be32 ipv6_nh[4];
	};
};
static_assert(sizeof(struct bpf_redir_neigh) == 20 && __builtin_offsetof(struct bpf_redir_neigh, ipv4_nh) == 4);

/* ---- Packet data ---- */

BPF_HELPER(bpf_skb_load_bytes);
BPF_HELPER(bpf_skb_load_bytes_relative);
BPF_HELPER(sk_reuseport_load_bytes);
BPF_HELPER(sk_reuseport_load_bytes_relative);
BPF_HELPER(bpf_skb_store_bytes);
BPF_HELPER(sk_skb_store_bytes);
BPF_HELPER(bpf_skb_pull_data);
BPF_HELPER(sk_skb_pull_data);
BPF_HELPER(bpf_l3_csum_replace);
BPF_HELPER(bpf_l4_csum_replace);
BPF_HELPER(bpf_csum_diff);
BPF_HELPER(bpf_csum_update);
BPF_HELPER(bpf_csum_level);
BPF_HELPER(bpf_skb_change_head);
BPF_HELPER(sk_skb_change_head);
BPF_HELPER(bpf_skb_change_tail);
BPF_HELPER(sk_skb_change_tail);
BPF_HELPER(bpf_skb_adjust_room);
BPF_HELPER(sk_skb_adjust_room);
BPF_HELPER(bpf_skb_change_proto);
BPF_HELPER(bpf_skb_change_type);
BPF_HELPER(bpf_skb_vlan_push);
BPF_HELPER(bpf_skb_vlan_pop);
BPF_HELPER(bpf_skb_ecn_set_ce);
BPF_HELPER(bpf_set_hash);
BPF_HELPER(bpf_set_hash_invalid);
BPF_HELPER(bpf_get_hash_recalc);
BPF_HELPER(bpf_get_route_realm);

/* The byte loads and stores of packet dynamic pointers: as the helpers, without the program's data pointers. */
int __bpf_skb_load_bytes(const struct sk_buff *skb, u32 offset, void *to, u32 len);
int __bpf_skb_store_bytes(struct sk_buff *skb, u32 offset, const void *from, u32 len, u64 flags);
/* The copy routine of packet event output: 0, or len when the range cannot be read. */
unsigned long bpf_skb_copy(void *dst_buff, const void *skb, unsigned long off, unsigned long len);
/* Inserts len zero bytes, or removes len bytes, off bytes into the packet; the first off bytes move. */
int bpf_skb_generic_push(struct sk_buff *skb, u32 off, u32 len);
int bpf_skb_generic_pop(struct sk_buff *skb, u32 off, u32 len);
/* A dynamic pointer over the whole packet: 0, or -EINVAL (pointer set to null) for non-zero flags. */
int bpf_dynptr_from_skb(struct sk_buff *skb, u64 flags, struct bpf_dynptr_kern *ptr);

/* ---- The packet's socket: control groups, timestamps, IPsec, encapsulation, events ---- */

BPF_HELPER(bpf_skb_under_cgroup);
BPF_HELPER(bpf_skb_get_cgroup_classid);
BPF_HELPER(bpf_get_cgroup_classid_curr);
BPF_HELPER(bpf_skb_cgroup_classid);
BPF_HELPER(bpf_skb_cgroup_id);
BPF_HELPER(bpf_skb_ancestor_cgroup_id);
BPF_HELPER(bpf_skb_set_tstamp);
BPF_HELPER(bpf_skb_get_xfrm_state);
BPF_HELPER(bpf_flow_dissector_load_bytes);
BPF_HELPER(bpf_lwt_xmit_push_encap);
BPF_HELPER(bpf_skb_event_output);

/* ---- Redirects ---- */

BPF_HELPER(bpf_redirect);
BPF_HELPER(bpf_redirect_peer);
BPF_HELPER(bpf_redirect_neigh);
BPF_HELPER(bpf_clone_redirect);

/* The prototypes the program types' helper selectors hand out. */
extern const struct bpf_func_proto bpf_skb_load_bytes_proto;
extern const struct bpf_func_proto bpf_skb_load_bytes_relative_proto;
extern const struct bpf_func_proto sk_reuseport_load_bytes_proto;
extern const struct bpf_func_proto sk_reuseport_load_bytes_relative_proto;
extern const struct bpf_func_proto bpf_skb_store_bytes_proto;
extern const struct bpf_func_proto sk_skb_store_bytes_proto;
extern const struct bpf_func_proto bpf_skb_pull_data_proto;
extern const struct bpf_func_proto sk_skb_pull_data_proto;
extern const struct bpf_func_proto bpf_l3_csum_replace_proto;
extern const struct bpf_func_proto bpf_l4_csum_replace_proto;
extern const struct bpf_func_proto bpf_csum_diff_proto;
extern const struct bpf_func_proto bpf_csum_update_proto;
extern const struct bpf_func_proto bpf_csum_level_proto;
extern const struct bpf_func_proto bpf_skb_change_head_proto;
extern const struct bpf_func_proto sk_skb_change_head_proto;
extern const struct bpf_func_proto bpf_skb_change_tail_proto;
extern const struct bpf_func_proto sk_skb_change_tail_proto;
extern const struct bpf_func_proto bpf_skb_adjust_room_proto;
extern const struct bpf_func_proto sk_skb_adjust_room_proto;
extern const struct bpf_func_proto bpf_skb_change_proto_proto;
extern const struct bpf_func_proto bpf_skb_change_type_proto;
extern const struct bpf_func_proto bpf_skb_vlan_push_proto;
extern const struct bpf_func_proto bpf_skb_vlan_pop_proto;
extern const struct bpf_func_proto bpf_skb_ecn_set_ce_proto;
extern const struct bpf_func_proto bpf_set_hash_proto;
extern const struct bpf_func_proto bpf_set_hash_invalid_proto;
extern const struct bpf_func_proto bpf_get_hash_recalc_proto;
extern const struct bpf_func_proto bpf_get_route_realm_proto;
extern const struct bpf_func_proto bpf_skb_under_cgroup_proto;
extern const struct bpf_func_proto bpf_skb_get_cgroup_classid_proto;
extern const struct bpf_func_proto bpf_get_cgroup_classid_curr_proto;
extern const struct bpf_func_proto bpf_skb_cgroup_classid_proto;
extern const struct bpf_func_proto bpf_skb_cgroup_id_proto;
extern const struct bpf_func_proto bpf_skb_ancestor_cgroup_id_proto;
extern const struct bpf_func_proto bpf_skb_set_tstamp_proto;
extern const struct bpf_func_proto bpf_skb_get_xfrm_state_proto;
extern const struct bpf_func_proto bpf_flow_dissector_load_bytes_proto;
extern const struct bpf_func_proto bpf_lwt_xmit_push_encap_proto;
extern const struct bpf_func_proto bpf_skb_event_output_proto;
extern const struct bpf_func_proto bpf_redirect_proto;
extern const struct bpf_func_proto bpf_redirect_peer_proto;
extern const struct bpf_func_proto bpf_redirect_neigh_proto;
extern const struct bpf_func_proto bpf_clone_redirect_proto;
