/*
 * Forwarding helpers of packet programs: the route lookup and MTU check
 * (net/core/filter_fib.cpp), the segment-routing helpers of SRv6 local
 * programs with the segment-routing push (net/core/filter_seg6.cpp), and
 * the tunnel key and option helpers (net/core/filter_tunnel.cpp).
 */
#pragma once

#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_verifier.h>

struct sk_buff;

/* A helper prototype of these files: integer result, no packet access, five argument types. */
#define BPF_FWD_PROTO(fn, a1, a2, a3, a4, a5, s3)                                                            \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,              \
		.arg1_type = (a1), .arg2_type = (a2), .arg3_type = (a3), .arg4_type = (a4), .arg5_type = (a5), \
		.arg_size = {0, 0, (s3), 0, 0}, .ret_btf_id = nullptr, .allowed = nullptr,                   \
	}
#define BPF_FWD_MEM_RO ((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY)
#define BPF_FWD_MEM_WR ((u32)ARG_PTR_TO_MEM | (u32)MEM_UNINIT | ARG_MEM_WRITE)

/* ---- Route lookup and MTU check ---- */

BPF_HELPER(bpf_skb_fib_lookup);
BPF_HELPER(bpf_xdp_fib_lookup);
BPF_HELPER(bpf_skb_check_mtu);
BPF_HELPER(bpf_xdp_check_mtu);

/* ---- Segment routing ---- */

BPF_HELPER(bpf_lwt_seg6_store_bytes);
BPF_HELPER(bpf_lwt_seg6_adjust_srh);
BPF_HELPER(bpf_lwt_seg6_action);
BPF_HELPER(bpf_lwt_in_push_encap);
/* Pushes a segment routing header inline (type 1) or in a new outer header (type 0), then routes. */
int bpf_push_seg6_encap(struct sk_buff *skb, u32 type, void *hdr, u32 len);

/* ---- Tunnel metadata ---- */

BPF_HELPER(bpf_skb_get_tunnel_key);
BPF_HELPER(bpf_skb_set_tunnel_key);
BPF_HELPER(bpf_skb_get_tunnel_opt);
BPF_HELPER(bpf_skb_set_tunnel_opt);

extern const struct bpf_func_proto bpf_skb_fib_lookup_proto;
extern const struct bpf_func_proto bpf_xdp_fib_lookup_proto;
extern const struct bpf_func_proto bpf_skb_check_mtu_proto;
extern const struct bpf_func_proto bpf_xdp_check_mtu_proto;
extern const struct bpf_func_proto bpf_lwt_seg6_store_bytes_proto;
extern const struct bpf_func_proto bpf_lwt_seg6_adjust_srh_proto;
extern const struct bpf_func_proto bpf_lwt_seg6_action_proto;
extern const struct bpf_func_proto bpf_lwt_in_push_encap_proto;
extern const struct bpf_func_proto bpf_skb_get_tunnel_key_proto;
extern const struct bpf_func_proto bpf_skb_set_tunnel_key_proto;
extern const struct bpf_func_proto bpf_skb_get_tunnel_opt_proto;
extern const struct bpf_func_proto bpf_skb_set_tunnel_opt_proto;
