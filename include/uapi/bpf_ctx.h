/*
 * The context records networking programs see through R1, as user programs
 * compile against them. The kernel never lays its own objects out this
 * way: the verifier rewrites every access into loads from the real packet,
 * socket or frame, so these layouts are a contract with user space only and
 * every offset is asserted.
 */
#pragma once

#include <zelvo/types.h>

/* ---- Socket buffers ---- */

/*
 * What socket filters, traffic-control, control-group packet, tunnel,
 * stream-parser and flow-dissector programs see of a packet. Pointer
 * slots hold 32-bit pointers; the 64-bit slots keep 8-byte alignment on
 * every build.
 */
struct __sk_buff {
	u32 len;
	u32 pkt_type;
	u32 mark;
	u32 queue_mapping;
	u32 protocol;
	u32 vlan_present;
	u32 vlan_tci;
	u32 vlan_proto;
	u32 priority;
	u32 ingress_ifindex;
	u32 ifindex;
	u32 tc_index;
	u32 cb[5];
	u32 hash;
	u32 tc_classid;
	u32 data;
	u32 data_end;
	u32 napi_id;
	u32 family;
	u32 remote_ip4;
	u32 local_ip4;
	u32 remote_ip6[4];
	u32 local_ip6[4];
	u32 remote_port;
	u32 local_port;
	u32 data_meta;
	alignas(8) u64 flow_keys;
	alignas(8) u64 tstamp;
	u32 wire_len;
	u32 gso_segs;
	alignas(8) u64 sk;
	u32 gso_size;
	u8 tstamp_type;
	u8 pad_tstamp_type[3];
	alignas(8) u64 hwtstamp;
};
#define SKB_CTX_OFF(f) __builtin_offsetof(struct __sk_buff, f)
static_assert(SKB_CTX_OFF(len) == 0 && SKB_CTX_OFF(pkt_type) == 4 && SKB_CTX_OFF(mark) == 8);
static_assert(SKB_CTX_OFF(queue_mapping) == 12 && SKB_CTX_OFF(protocol) == 16 && SKB_CTX_OFF(vlan_present) == 20);
static_assert(SKB_CTX_OFF(vlan_tci) == 24 && SKB_CTX_OFF(vlan_proto) == 28 && SKB_CTX_OFF(priority) == 32);
static_assert(SKB_CTX_OFF(ingress_ifindex) == 36 && SKB_CTX_OFF(ifindex) == 40 && SKB_CTX_OFF(tc_index) == 44);
static_assert(SKB_CTX_OFF(cb) == 48 && SKB_CTX_OFF(hash) == 68 && SKB_CTX_OFF(tc_classid) == 72);
static_assert(SKB_CTX_OFF(data) == 76 && SKB_CTX_OFF(data_end) == 80 && SKB_CTX_OFF(napi_id) == 84);
static_assert(SKB_CTX_OFF(family) == 88 && SKB_CTX_OFF(remote_ip4) == 92 && SKB_CTX_OFF(local_ip4) == 96);
static_assert(SKB_CTX_OFF(remote_ip6) == 100 && SKB_CTX_OFF(local_ip6) == 116 && SKB_CTX_OFF(remote_port) == 132);
static_assert(SKB_CTX_OFF(local_port) == 136 && SKB_CTX_OFF(data_meta) == 140 && SKB_CTX_OFF(flow_keys) == 144);
static_assert(SKB_CTX_OFF(tstamp) == 152 && SKB_CTX_OFF(wire_len) == 160 && SKB_CTX_OFF(gso_segs) == 164);
static_assert(SKB_CTX_OFF(sk) == 168 && SKB_CTX_OFF(gso_size) == 176 && SKB_CTX_OFF(tstamp_type) == 180);
static_assert(SKB_CTX_OFF(pad_tstamp_type) == 181 && SKB_CTX_OFF(hwtstamp) == 184);
static_assert(sizeof(struct __sk_buff) == 192);
#undef SKB_CTX_OFF

/* ---- XDP programs: the received frame ---- */

struct xdp_md {
	u32 data;
	u32 data_end;
	u32 data_meta;
	u32 ingress_ifindex;
	u32 rx_queue_index;
	/* Programs of device-map entries only. */
	u32 egress_ifindex;
};
static_assert(sizeof(struct xdp_md) == 24);
static_assert(__builtin_offsetof(struct xdp_md, data_meta) == 8);
static_assert(__builtin_offsetof(struct xdp_md, egress_ifindex) == 20);

struct sock;

/* ---- Control-group device, sysctl and socket-option programs ---- */

/* A device access: type in bits 0-15 and access bits in 16-31 of the first word. */
struct cgroup_dev_ctx {
	u32 access_type;
	u32 major;
	u32 minor;
};
static_assert(sizeof(struct cgroup_dev_ctx) == 12);

/* A sysctl access: write is read-only; file_pos is the low half of the position. */
struct sysctl_ctx {
	u32 write;
	u32 file_pos;
};
static_assert(sizeof(struct sysctl_ctx) == 8);

/* A socket option: the three pointers take 8-byte slots. */
struct sockopt_ctx {
	union {
		struct sock *sk;
		u64 sk_slot;
	};
	union {
		void *optval;
		u64 optval_slot;
	};
	union {
		void *optval_end;
		u64 optval_end_slot;
	};
	s32 level;
	s32 optname;
	s32 optlen;
	s32 retval;
};
static_assert(sizeof(struct sockopt_ctx) == 40);
static_assert(__builtin_offsetof(struct sockopt_ctx, optval) == 8 && __builtin_offsetof(struct sockopt_ctx, level) == 24);
static_assert(__builtin_offsetof(struct sockopt_ctx, retval) == 36);

/* ---- Sockets ---- */

/*
 * A socket as control-group socket programs see it, and what every
 * socket pointer handed to a program reads as.
 */
struct bpf_sock {
	u32 bound_dev_if;
	u32 family;
	u32 type;
	u32 protocol;
	u32 mark;
	u32 priority;
	u32 src_ip4;
	u32 src_ip6[4];
	u32 src_port;
	__be16 dst_port;
	u16 zero_padding;
	u32 dst_ip4;
	u32 dst_ip6[4];
	u32 state;
	s32 rx_queue_mapping;
};
#define SOCK_CTX_OFF(f) __builtin_offsetof(struct bpf_sock, f)
static_assert(SOCK_CTX_OFF(bound_dev_if) == 0 && SOCK_CTX_OFF(family) == 4 && SOCK_CTX_OFF(type) == 8);
static_assert(SOCK_CTX_OFF(protocol) == 12 && SOCK_CTX_OFF(mark) == 16 && SOCK_CTX_OFF(priority) == 20);
static_assert(SOCK_CTX_OFF(src_ip4) == 24 && SOCK_CTX_OFF(src_ip6) == 28 && SOCK_CTX_OFF(src_port) == 44);
static_assert(SOCK_CTX_OFF(dst_port) == 48 && SOCK_CTX_OFF(zero_padding) == 50 && SOCK_CTX_OFF(dst_ip4) == 52);
static_assert(SOCK_CTX_OFF(dst_ip6) == 56 && SOCK_CTX_OFF(state) == 72 && SOCK_CTX_OFF(rx_queue_mapping) == 76);
static_assert(sizeof(struct bpf_sock) == 80);
#undef SOCK_CTX_OFF

/* The address a bind, connect, sendmsg, recvmsg or name query is about; the address parts may be rewritten. */
struct bpf_sock_addr {
	u32 user_family;
	u32 user_ip4;
	u32 user_ip6[4];
	u32 user_port;
	u32 family;
	u32 type;
	u32 protocol;
	u32 msg_src_ip4;
	u32 msg_src_ip6[4];
	alignas(8) u64 sk;
};
#define ADDR_CTX_OFF(f) __builtin_offsetof(struct bpf_sock_addr, f)
static_assert(ADDR_CTX_OFF(user_family) == 0 && ADDR_CTX_OFF(user_ip4) == 4 && ADDR_CTX_OFF(user_ip6) == 8);
static_assert(ADDR_CTX_OFF(user_port) == 24 && ADDR_CTX_OFF(family) == 28 && ADDR_CTX_OFF(type) == 32);
static_assert(ADDR_CTX_OFF(protocol) == 36 && ADDR_CTX_OFF(msg_src_ip4) == 40 && ADDR_CTX_OFF(msg_src_ip6) == 44);
static_assert(ADDR_CTX_OFF(sk) == 64 && sizeof(struct bpf_sock_addr) == 72);
#undef ADDR_CTX_OFF

/* A TCP event: the arguments in, the reply out, and the connection's counters. */
struct bpf_sock_ops {
	u32 op;
	union {
		u32 args[4];
		u32 reply;
		u32 replylong[4];
	};
	u32 family;
	u32 remote_ip4;
	u32 local_ip4;
	u32 remote_ip6[4];
	u32 local_ip6[4];
	u32 remote_port;
	u32 local_port;
	u32 is_fullsock;
	u32 snd_cwnd;
	u32 srtt_us;
	u32 bpf_sock_ops_cb_flags;
	u32 state;
	u32 rtt_min;
	u32 snd_ssthresh;
	u32 rcv_nxt;
	u32 snd_nxt;
	u32 snd_una;
	u32 mss_cache;
	u32 ecn_flags;
	u32 rate_delivered;
	u32 rate_interval_us;
	u32 packets_out;
	u32 retrans_out;
	u32 total_retrans;
	u32 segs_in;
	u32 data_segs_in;
	u32 segs_out;
	u32 data_segs_out;
	u32 lost_out;
	u32 sacked_out;
	u32 sk_txhash;
	alignas(8) u64 bytes_received;
	alignas(8) u64 bytes_acked;
	alignas(8) u64 sk;
	alignas(8) u64 skb_data;
	alignas(8) u64 skb_data_end;
	u32 skb_len;
	u32 skb_tcp_flags;
	alignas(8) u64 skb_hwtstamp;
};
#define OPS_CTX_OFF(f) __builtin_offsetof(struct bpf_sock_ops, f)
static_assert(OPS_CTX_OFF(op) == 0 && OPS_CTX_OFF(args) == 4 && OPS_CTX_OFF(reply) == 4 && OPS_CTX_OFF(replylong) == 4);
static_assert(OPS_CTX_OFF(family) == 20 && OPS_CTX_OFF(remote_ip4) == 24 && OPS_CTX_OFF(local_ip4) == 28);
static_assert(OPS_CTX_OFF(remote_ip6) == 32 && OPS_CTX_OFF(local_ip6) == 48 && OPS_CTX_OFF(remote_port) == 64);
static_assert(OPS_CTX_OFF(local_port) == 68 && OPS_CTX_OFF(is_fullsock) == 72 && OPS_CTX_OFF(snd_cwnd) == 76);
static_assert(OPS_CTX_OFF(srtt_us) == 80 && OPS_CTX_OFF(bpf_sock_ops_cb_flags) == 84 && OPS_CTX_OFF(state) == 88);
static_assert(OPS_CTX_OFF(rtt_min) == 92 && OPS_CTX_OFF(snd_ssthresh) == 96 && OPS_CTX_OFF(rcv_nxt) == 100);
static_assert(OPS_CTX_OFF(snd_nxt) == 104 && OPS_CTX_OFF(snd_una) == 108 && OPS_CTX_OFF(mss_cache) == 112);
static_assert(OPS_CTX_OFF(ecn_flags) == 116 && OPS_CTX_OFF(rate_delivered) == 120 && OPS_CTX_OFF(rate_interval_us) == 124);
static_assert(OPS_CTX_OFF(packets_out) == 128 && OPS_CTX_OFF(retrans_out) == 132 && OPS_CTX_OFF(total_retrans) == 136);
static_assert(OPS_CTX_OFF(segs_in) == 140 && OPS_CTX_OFF(data_segs_in) == 144 && OPS_CTX_OFF(segs_out) == 148);
static_assert(OPS_CTX_OFF(data_segs_out) == 152 && OPS_CTX_OFF(lost_out) == 156 && OPS_CTX_OFF(sacked_out) == 160);
static_assert(OPS_CTX_OFF(sk_txhash) == 164 && OPS_CTX_OFF(bytes_received) == 168 && OPS_CTX_OFF(bytes_acked) == 176);
static_assert(OPS_CTX_OFF(sk) == 184 && OPS_CTX_OFF(skb_data) == 192 && OPS_CTX_OFF(skb_data_end) == 200);
static_assert(OPS_CTX_OFF(skb_len) == 208 && OPS_CTX_OFF(skb_tcp_flags) == 212 && OPS_CTX_OFF(skb_hwtstamp) == 216);
static_assert(sizeof(struct bpf_sock_ops) == 224);
#undef OPS_CTX_OFF

/* ---- Messages, port-sharing groups and socket lookup ---- */

/* Data a socket sends, as a message program sees it. */
struct sk_msg_md {
	alignas(8) u64 data;
	alignas(8) u64 data_end;
	u32 family;
	u32 remote_ip4;
	u32 local_ip4;
	u32 remote_ip6[4];
	u32 local_ip6[4];
	u32 remote_port;
	u32 local_port;
	u32 size;
	alignas(8) u64 sk;
};
#define MSG_CTX_OFF(f) __builtin_offsetof(struct sk_msg_md, f)
static_assert(MSG_CTX_OFF(data) == 0 && MSG_CTX_OFF(data_end) == 8 && MSG_CTX_OFF(family) == 16);
static_assert(MSG_CTX_OFF(remote_ip4) == 20 && MSG_CTX_OFF(local_ip4) == 24 && MSG_CTX_OFF(remote_ip6) == 28);
static_assert(MSG_CTX_OFF(local_ip6) == 44 && MSG_CTX_OFF(remote_port) == 60 && MSG_CTX_OFF(local_port) == 64);
static_assert(MSG_CTX_OFF(size) == 68 && MSG_CTX_OFF(sk) == 72 && sizeof(struct sk_msg_md) == 80);
#undef MSG_CTX_OFF

/* A packet a port-sharing group picks a member for. */
struct sk_reuseport_md {
	alignas(8) u64 data;
	alignas(8) u64 data_end;
	u32 len;
	u32 eth_protocol;
	u32 ip_protocol;
	u32 bind_inany;
	u32 hash;
	u32 pad;
	alignas(8) u64 sk;
	alignas(8) u64 migrating_sk;
};
#define REUSE_CTX_OFF(f) __builtin_offsetof(struct sk_reuseport_md, f)
static_assert(REUSE_CTX_OFF(data) == 0 && REUSE_CTX_OFF(data_end) == 8 && REUSE_CTX_OFF(len) == 16);
static_assert(REUSE_CTX_OFF(eth_protocol) == 20 && REUSE_CTX_OFF(ip_protocol) == 24 && REUSE_CTX_OFF(bind_inany) == 28);
static_assert(REUSE_CTX_OFF(hash) == 32 && REUSE_CTX_OFF(pad) == 36 && REUSE_CTX_OFF(sk) == 40);
static_assert(REUSE_CTX_OFF(migrating_sk) == 48 && sizeof(struct sk_reuseport_md) == 56);
#undef REUSE_CTX_OFF

/* A connection or datagram looking for its socket before the tables are asked. */
struct bpf_sk_lookup {
	alignas(8) u64 sk;
	u32 family;
	u32 protocol;
	u32 remote_ip4;
	u32 remote_ip6[4];
	__be16 remote_port;
	u16 zero_padding;
	u32 local_ip4;
	u32 local_ip6[4];
	u32 local_port;
	u32 ingress_ifindex;
};
#define LOOKUP_CTX_OFF(f) __builtin_offsetof(struct bpf_sk_lookup, f)
static_assert(LOOKUP_CTX_OFF(sk) == 0 && LOOKUP_CTX_OFF(family) == 8 && LOOKUP_CTX_OFF(protocol) == 12);
static_assert(LOOKUP_CTX_OFF(remote_ip4) == 16 && LOOKUP_CTX_OFF(remote_ip6) == 20 && LOOKUP_CTX_OFF(remote_port) == 36);
static_assert(LOOKUP_CTX_OFF(zero_padding) == 38 && LOOKUP_CTX_OFF(local_ip4) == 40 && LOOKUP_CTX_OFF(local_ip6) == 44);
static_assert(LOOKUP_CTX_OFF(local_port) == 60 && LOOKUP_CTX_OFF(ingress_ifindex) == 64);
static_assert(sizeof(struct bpf_sk_lookup) == 72);
#undef LOOKUP_CTX_OFF

/* ---- Socket views ---- */

/* A TCP connection's counters, read through a TCP-socket pointer. */
struct bpf_tcp_sock {
	u32 snd_cwnd;
	u32 srtt_us;
	u32 rtt_min;
	u32 snd_ssthresh;
	u32 rcv_nxt;
	u32 snd_nxt;
	u32 snd_una;
	u32 mss_cache;
	u32 ecn_flags;
	u32 rate_delivered;
	u32 rate_interval_us;
	u32 packets_out;
	u32 retrans_out;
	u32 total_retrans;
	u32 segs_in;
	u32 data_segs_in;
	u32 segs_out;
	u32 data_segs_out;
	u32 lost_out;
	u32 sacked_out;
	alignas(8) u64 bytes_received;
	alignas(8) u64 bytes_acked;
	u32 dsack_dups;
	u32 delivered;
	u32 delivered_ce;
	u32 icsk_retransmits;
};
#define TCP_VIEW_OFF(f) __builtin_offsetof(struct bpf_tcp_sock, f)
static_assert(TCP_VIEW_OFF(snd_cwnd) == 0 && TCP_VIEW_OFF(srtt_us) == 4 && TCP_VIEW_OFF(rtt_min) == 8);
static_assert(TCP_VIEW_OFF(snd_ssthresh) == 12 && TCP_VIEW_OFF(rcv_nxt) == 16 && TCP_VIEW_OFF(snd_nxt) == 20);
static_assert(TCP_VIEW_OFF(snd_una) == 24 && TCP_VIEW_OFF(mss_cache) == 28 && TCP_VIEW_OFF(ecn_flags) == 32);
static_assert(TCP_VIEW_OFF(rate_delivered) == 36 && TCP_VIEW_OFF(rate_interval_us) == 40 && TCP_VIEW_OFF(packets_out) == 44);
static_assert(TCP_VIEW_OFF(retrans_out) == 48 && TCP_VIEW_OFF(total_retrans) == 52 && TCP_VIEW_OFF(segs_in) == 56);
static_assert(TCP_VIEW_OFF(data_segs_in) == 60 && TCP_VIEW_OFF(segs_out) == 64 && TCP_VIEW_OFF(data_segs_out) == 68);
static_assert(TCP_VIEW_OFF(lost_out) == 72 && TCP_VIEW_OFF(sacked_out) == 76 && TCP_VIEW_OFF(bytes_received) == 80);
static_assert(TCP_VIEW_OFF(bytes_acked) == 88 && TCP_VIEW_OFF(dsack_dups) == 96 && TCP_VIEW_OFF(delivered) == 100);
static_assert(TCP_VIEW_OFF(delivered_ce) == 104 && TCP_VIEW_OFF(icsk_retransmits) == 108);
static_assert(sizeof(struct bpf_tcp_sock) == 112);
#undef TCP_VIEW_OFF

/* An XDP socket: the queue it is bound to. */
struct bpf_xdp_sock {
	u32 queue_id;
};
static_assert(__builtin_offsetof(struct bpf_xdp_sock, queue_id) == 0 && sizeof(struct bpf_xdp_sock) == 4);

/* ---- Forwarding and tunnel records ---- */

/* The route question of bpf_fib_lookup and its answer; addresses and ports in network order. */
struct bpf_fib_lookup {
	u8 family;
	u8 l4_protocol;
	__be16 sport;
	__be16 dport;
	union {
		/* In: the layer-3 length to check (0: none); out: the MTU. */
		u16 tot_len;
		u16 mtu_result;
	};
	u32 ifindex;
	union {
		u8 tos;
		__be32 flowinfo;
		u32 rt_metric;
	};
	union {
		__be32 ipv4_src;
		u32 ipv6_src[4];
	};
	union {
		__be32 ipv4_dst;
		u32 ipv6_dst[4];
	};
	union {
		struct {
			__be16 h_vlan_proto;
			__be16 h_vlan_TCI;
		};
		u32 tbid;
	};
	u8 smac[6];
	u8 dmac[6];
};
#define FIB_LOOKUP_OFF(f) __builtin_offsetof(struct bpf_fib_lookup, f)
static_assert(FIB_LOOKUP_OFF(family) == 0 && FIB_LOOKUP_OFF(l4_protocol) == 1 && FIB_LOOKUP_OFF(sport) == 2);
static_assert(FIB_LOOKUP_OFF(dport) == 4 && FIB_LOOKUP_OFF(tot_len) == 6 && FIB_LOOKUP_OFF(mtu_result) == 6);
static_assert(FIB_LOOKUP_OFF(ifindex) == 8 && FIB_LOOKUP_OFF(tos) == 12 && FIB_LOOKUP_OFF(flowinfo) == 12);
static_assert(FIB_LOOKUP_OFF(rt_metric) == 12 && FIB_LOOKUP_OFF(ipv4_src) == 16 && FIB_LOOKUP_OFF(ipv6_src) == 16);
static_assert(FIB_LOOKUP_OFF(ipv4_dst) == 32 && FIB_LOOKUP_OFF(ipv6_dst) == 32 && FIB_LOOKUP_OFF(h_vlan_proto) == 48);
static_assert(FIB_LOOKUP_OFF(h_vlan_TCI) == 50 && FIB_LOOKUP_OFF(tbid) == 48 && FIB_LOOKUP_OFF(smac) == 52);
static_assert(FIB_LOOKUP_OFF(dmac) == 58 && sizeof(struct bpf_fib_lookup) == 64);
#undef FIB_LOOKUP_OFF

/* Flags of bpf_fib_lookup. */
#define BPF_FIB_LOOKUP_DIRECT (1U << 0)
#define BPF_FIB_LOOKUP_OUTPUT (1U << 1)
#define BPF_FIB_LOOKUP_SKIP_NEIGH (1U << 2)
#define BPF_FIB_LOOKUP_TBID (1U << 3)
#define BPF_FIB_LOOKUP_SRC (1U << 4)

/* Results of bpf_fib_lookup. */
enum {
	BPF_FIB_LKUP_RET_SUCCESS,
	BPF_FIB_LKUP_RET_BLACKHOLE,
	BPF_FIB_LKUP_RET_UNREACHABLE,
	BPF_FIB_LKUP_RET_PROHIBIT,
	BPF_FIB_LKUP_RET_NOT_FWDED,
	BPF_FIB_LKUP_RET_FWD_DISABLED,
	BPF_FIB_LKUP_RET_UNSUPP_LWT,
	BPF_FIB_LKUP_RET_NO_NEIGH,
	BPF_FIB_LKUP_RET_FRAG_NEEDED,
	BPF_FIB_LKUP_RET_NO_SRC_ADDR,
};

/* bpf_check_mtu: its flag, and its results. */
#define BPF_MTU_CHK_SEGS (1U << 0)
enum {
	BPF_MTU_CHK_RET_SUCCESS,
	BPF_MTU_CHK_RET_FRAG_NEEDED,
	BPF_MTU_CHK_RET_SEGS_TOOBIG,
};

/* A packet's tunnel key as programs read and set it; host order unless stated. */
struct bpf_tunnel_key {
	u32 tunnel_id;
	union {
		u32 remote_ipv4;
		u32 remote_ipv6[4];
	};
	u8 tunnel_tos;
	u8 tunnel_ttl;
	union {
		/* Read: the tunnel flags; set: must be 0. */
		u16 tunnel_ext;
		u16 tunnel_flags;
	};
	u32 tunnel_label;
	union {
		u32 local_ipv4;
		u32 local_ipv6[4];
	};
};
#define TUNNEL_KEY_OFF(f) __builtin_offsetof(struct bpf_tunnel_key, f)
static_assert(TUNNEL_KEY_OFF(tunnel_id) == 0 && TUNNEL_KEY_OFF(remote_ipv4) == 4 && TUNNEL_KEY_OFF(remote_ipv6) == 4);
static_assert(TUNNEL_KEY_OFF(tunnel_tos) == 20 && TUNNEL_KEY_OFF(tunnel_ttl) == 21 && TUNNEL_KEY_OFF(tunnel_ext) == 22);
static_assert(TUNNEL_KEY_OFF(tunnel_flags) == 22 && TUNNEL_KEY_OFF(tunnel_label) == 24);
static_assert(TUNNEL_KEY_OFF(local_ipv4) == 28 && TUNNEL_KEY_OFF(local_ipv6) == 28 && sizeof(struct bpf_tunnel_key) == 44);
#undef TUNNEL_KEY_OFF

/* Flags of the tunnel key helpers. */
#define BPF_F_TUNINFO_IPV6 (1U << 0)
#define BPF_F_ZERO_CSUM_TX (1U << 1)
#define BPF_F_DONT_FRAGMENT (1U << 2)
#define BPF_F_SEQ_NUMBER (1U << 3)
#define BPF_F_NO_TUNNEL_KEY (1U << 4)
#define BPF_F_TUNINFO_FLAGS (1U << 4)

/* The encapsulations of bpf_lwt_push_encap. */
#define BPF_LWT_ENCAP_SEG6 0
#define BPF_LWT_ENCAP_SEG6_INLINE 1
