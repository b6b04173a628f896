/*
 * The networking program types (net/core/filter_types.cpp) and the
 * context rules and rewriters of their packet context
 * (net/core/filter_ctx.cpp): what the verifier asks a type about helpers,
 * context fields and prologues.
 */
#pragma once

#include <zelvo/bpf.h>

struct bpf_func_proto;
struct bpf_insn;
struct bpf_insn_access_aux;
struct bpf_reg_state;
struct bpf_verifier_log;

/* One instruction of a rewrite or a prologue. */
static constexpr struct bpf_insn bpf_net_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i{};
	i.code = code;
	i.regs = (u8)(dst << 4 | (src & 0xf));
	i.off = off;
	i.imm = imm;
	return i;
}

/* ---- Program types and attach types these records tell apart ---- */

enum bpf_net_prog_type {
	BPF_NET_SOCKET_FILTER = 1,
	BPF_NET_SCHED_CLS = 3,
	BPF_NET_SCHED_ACT = 4,
	BPF_NET_XDP = 6,
	BPF_NET_CGROUP_SKB = 8,
	BPF_NET_CGROUP_SOCK = 9,
	BPF_NET_LWT_IN = 10,
	BPF_NET_LWT_OUT = 11,
	BPF_NET_LWT_XMIT = 12,
	BPF_NET_SOCK_OPS = 13,
	BPF_NET_SK_SKB = 14,
	BPF_NET_SK_MSG = 16,
	BPF_NET_CGROUP_SOCK_ADDR = 18,
	BPF_NET_LWT_SEG6LOCAL = 19,
	BPF_NET_SK_REUSEPORT = 21,
	BPF_NET_FLOW_DISSECTOR = 22,
	BPF_NET_SK_LOOKUP = 30,
	BPF_NET_NETFILTER = 32,
};

/* ---- Verifier and run operations ---- */

extern const struct bpf_verifier_ops sk_filter_verifier_ops;
extern const struct bpf_verifier_ops tc_cls_act_verifier_ops;
extern const struct bpf_verifier_ops xdp_verifier_ops;
extern const struct bpf_verifier_ops cg_skb_verifier_ops;
extern const struct bpf_verifier_ops cg_sock_verifier_ops;
extern const struct bpf_verifier_ops lwt_in_verifier_ops;
extern const struct bpf_verifier_ops lwt_out_verifier_ops;
extern const struct bpf_verifier_ops lwt_xmit_verifier_ops;
extern const struct bpf_verifier_ops sock_ops_verifier_ops;
extern const struct bpf_verifier_ops sk_skb_verifier_ops;
extern const struct bpf_verifier_ops sk_msg_verifier_ops;
extern const struct bpf_verifier_ops cg_sock_addr_verifier_ops;
extern const struct bpf_verifier_ops lwt_seg6local_verifier_ops;
extern const struct bpf_verifier_ops sk_reuseport_verifier_ops;
extern const struct bpf_verifier_ops flow_dissector_verifier_ops;
extern const struct bpf_verifier_ops sk_lookup_verifier_ops;

extern const struct bpf_prog_ops sk_filter_prog_ops;
extern const struct bpf_prog_ops tc_cls_act_prog_ops;
extern const struct bpf_prog_ops xdp_prog_ops;
extern const struct bpf_prog_ops cg_skb_prog_ops;
extern const struct bpf_prog_ops cg_sock_prog_ops;
extern const struct bpf_prog_ops lwt_in_prog_ops;
extern const struct bpf_prog_ops lwt_out_prog_ops;
extern const struct bpf_prog_ops lwt_xmit_prog_ops;
extern const struct bpf_prog_ops sock_ops_prog_ops;
extern const struct bpf_prog_ops sk_skb_prog_ops;
extern const struct bpf_prog_ops sk_msg_prog_ops;
extern const struct bpf_prog_ops cg_sock_addr_prog_ops;
extern const struct bpf_prog_ops lwt_seg6local_prog_ops;
extern const struct bpf_prog_ops sk_reuseport_prog_ops;
extern const struct bpf_prog_ops flow_dissector_prog_ops;
extern const struct bpf_prog_ops sk_lookup_prog_ops;

/* ---- Helper selection ---- */

/* The socket base set: casts with CAP_PERFMON or CAP_SYS_ADMIN, the coarse clock, then the generic base set. */
const struct bpf_func_proto *bpf_sk_base_func_proto(int func_id);
/* Address-hook attach types that may bind, and that may get and set socket options. */
bool sock_addr_bind_allowed(u32 attach_type);
bool sock_addr_sockopt_allowed(u32 attach_type);
/* Start-up: the networking kernel-function sets (late level). */
int bpf_kfunc_init(void);
/* The shared tunnel-metadata destination, set up on first use; null when that fails. */
const struct bpf_func_proto *bpf_get_skb_set_tunnel_proto(int func_id);
/* The destination the tunnel-setting helpers fill (null before first use). */
struct metadata_dst;
struct metadata_dst *bpf_skb_tunnel_md_dst(void);

/* ---- Prologues ---- */

/* The 11 instructions that give a cloned packet a private head before the program writes it. */
int bpf_unclone_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog, int drop_verdict);
#define BPF_UNCLONE_PROLOGUE_LEN 11

/* ---- Writes through type-described pointers ---- */

/* The connection-tracking check, when that support is present; null here. */
extern int (*nfct_btf_struct_access)(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off,
				     int size);
extern struct mutex nf_conn_btf_access_lock;

/* ---- The packet context (net/core/filter_ctx.cpp) ---- */

bool sk_filter_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info);
bool tc_cls_act_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info);
bool cg_skb_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			    struct bpf_insn_access_aux *info);
bool lwt_is_valid_access(int off, int size, int type, const struct bpf_prog *prog, struct bpf_insn_access_aux *info);
bool sk_skb_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			    struct bpf_insn_access_aux *info);
bool flow_dissector_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				    struct bpf_insn_access_aux *info);

/* The byte of a socket buffer that holds its cloned bit, and the bit. */
s16 bpf_skb_cloned_offset(void);
u8 bpf_skb_cloned_mask(void);

u32 bpf_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *prog,
			   u32 *target_size);
u32 tc_cls_act_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				  struct bpf_prog *prog, u32 *target_size);
u32 sk_skb_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *prog,
			      u32 *target_size);
u32 flow_dissector_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				      struct bpf_prog *prog, u32 *target_size);

/* ---- The socket contexts and socket views (net/core/filter_ctx.cpp) ---- */

typedef u32 bpf_net_convert_fn(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *prog,
			       u32 *target_size);
typedef bool bpf_net_sock_access_fn(int off, int size, int type, struct bpf_insn_access_aux *info);

/* The socket record every socket pointer reads as, and its forms for request, time-wait, TCP and XDP sockets. */
bpf_net_sock_access_fn bpf_sock_is_valid_access, bpf_sock_common_is_valid_access, bpf_tcp_sock_is_valid_access,
	bpf_xdp_sock_is_valid_access;
bpf_net_convert_fn bpf_sock_convert_ctx_access, bpf_tcp_sock_convert_ctx_access, bpf_xdp_sock_convert_ctx_access;

bool sock_filter_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				 struct bpf_insn_access_aux *info);
bool sock_addr_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info);
bool sock_ops_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			      struct bpf_insn_access_aux *info);
bool sk_msg_is_valid_access(int off, int size, int type, const struct bpf_prog *prog, struct bpf_insn_access_aux *info);
bool sk_reuseport_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				  struct bpf_insn_access_aux *info);
bool sk_lookup_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info);
bpf_net_convert_fn sock_addr_convert_ctx_access, sock_ops_convert_ctx_access, sk_msg_convert_ctx_access,
	sk_reuseport_convert_ctx_access, sk_lookup_convert_ctx_access;

/* ---- Socket lookup and socket helpers (net/core/filter_sock.cpp) ---- */

struct net_namespace;
struct sk_buff;
struct sock;
/*
 * The socket of a tuple (12 bytes: IPv4, 36: IPv6) in the caller's
 * namespace or the one netns_id names; sdif -1: from the packet. The
 * first may return a request or time-wait socket; the second only a full
 * one (a request's listener).
 */
struct sock *__bpf_skc_lookup(struct sk_buff *skb, const void *tuple, u32 len, struct net_namespace *caller_net,
			      u32 ifindex, u8 proto, u64 netns_id, u64 flags, int sdif);
struct sock *__bpf_sk_lookup(struct sk_buff *skb, const void *tuple, u32 len, struct net_namespace *caller_net,
			     u32 ifindex, u8 proto, u64 netns_id, u64 flags, int sdif);

/* The lookups of traffic-control, control-group and stream, XDP and address-hook programs. */
extern const struct bpf_func_proto bpf_tc_sk_lookup_tcp_proto, bpf_tc_sk_lookup_udp_proto, bpf_tc_skc_lookup_tcp_proto;
extern const struct bpf_func_proto bpf_skb_sk_lookup_tcp_proto, bpf_skb_sk_lookup_udp_proto,
	bpf_skb_skc_lookup_tcp_proto;
extern const struct bpf_func_proto bpf_xdp_sk_lookup_tcp_proto, bpf_xdp_sk_lookup_udp_proto,
	bpf_xdp_skc_lookup_tcp_proto;
extern const struct bpf_func_proto bpf_sock_addr_sk_lookup_tcp_proto, bpf_sock_addr_sk_lookup_udp_proto,
	bpf_sock_addr_skc_lookup_tcp_proto;
extern const struct bpf_func_proto bpf_sk_release_proto, bpf_get_listener_sock_proto, bpf_sk_assign_proto,
	bpf_sk_lookup_assign_proto, sk_select_reuseport_proto, bpf_get_socket_uid_proto, bpf_sk_cgroup_id_proto,
	bpf_sk_ancestor_cgroup_id_proto, bpf_skc_to_mptcp_sock_proto;
u64 bpf_sk_release(u64 sk, u64, u64, u64, u64);
u64 bpf_get_listener_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_sk_assign(u64 skb, u64 sk, u64 flags, u64, u64);
u64 bpf_sk_lookup_assign(u64 ctx, u64 sk, u64 flags, u64, u64);
u64 sk_select_reuseport(u64 ctx, u64 map, u64 key, u64 flags, u64);
u64 bpf_get_socket_uid(u64 skb, u64, u64, u64, u64);
u64 bpf_sk_cgroup_id(u64 sk, u64, u64, u64, u64);
u64 bpf_sk_ancestor_cgroup_id(u64 sk, u64 level, u64, u64, u64);
u64 bpf_skc_to_mptcp_sock(u64 sk, u64, u64, u64, u64);
