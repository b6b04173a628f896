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
