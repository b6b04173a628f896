/*
 * Helpers of networking programs that act on their socket
 * (net/core/filter_sock.cpp, net/core/filter_sockopt.cpp): socket views,
 * cookies, TCP header options, SYN cookies, binding, socket options and
 * the socket kernel functions.
 */
#pragma once

#include <zelvo/types.h>

struct bpf_func_proto;
struct bpf_prog;
struct bpf_sock_addr_kern;
struct bpf_sock_ops_kern;
struct sock;

/* Socket-operations callbacks that reserve and write TCP header options. */
#define BPF_SOCK_OPS_HDR_OPT_LEN_CB 14
#define BPF_SOCK_OPS_WRITE_HDR_OPT_CB 15
/* The callback flag that asks for both, and every flag a program may set. */
#define BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG 0x40
#define BPF_SOCK_OPS_ALL_CB_FLAGS 0x7f
/* bpf_load_hdr_opt: search the saved SYN instead of the current packet. */
#define BPF_LOAD_HDR_OPT_TCP_SYN 1ULL

/* Options programs set on TCP sockets beside the TCP option code's own, and the SYN's headers. */
#define TCP_BPF_IW 1001
#define TCP_BPF_SNDCWND_CLAMP 1002
#define TCP_BPF_DELACK_MAX 1003
#define TCP_BPF_RTO_MIN 1004
#define TCP_BPF_SYN 1005
#define TCP_BPF_SYN_IP 1006
#define TCP_BPF_SYN_MAC 1007

/* Views and casts: the socket when it is of that kind, else 0. */
u64 bpf_sk_fullsock(u64 sk, u64, u64, u64, u64);
u64 bpf_tcp_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp6_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_udp6_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_unix_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp_timewait_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp_request_sock(u64 sk, u64, u64, u64, u64);
extern const struct bpf_func_proto bpf_sk_fullsock_proto, bpf_tcp_sock_proto, bpf_skc_to_tcp_sock_proto,
	bpf_skc_to_tcp6_sock_proto, bpf_skc_to_udp6_sock_proto, bpf_skc_to_unix_sock_proto,
	bpf_skc_to_tcp_timewait_sock_proto, bpf_skc_to_tcp_request_sock_proto;

/* Cookies: of a packet's socket, a context's socket or a socket argument; of a context's namespace. */
u64 bpf_get_socket_cookie(u64 skb, u64, u64, u64, u64);
u64 bpf_get_socket_cookie_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_get_socket_cookie_sock_addr(u64 ctx, u64, u64, u64, u64);
u64 bpf_get_socket_cookie_sock_ops(u64 ctx, u64, u64, u64, u64);
u64 bpf_get_socket_ptr_cookie(u64 sk, u64, u64, u64, u64);
u64 bpf_get_netns_cookie_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_get_netns_cookie_sock_addr(u64 ctx, u64, u64, u64, u64);
u64 bpf_get_netns_cookie_sock_ops(u64 ctx, u64, u64, u64, u64);
u64 bpf_get_netns_cookie_sk_msg(u64 msg, u64, u64, u64, u64);
extern const struct bpf_func_proto bpf_get_socket_cookie_proto, bpf_get_socket_cookie_sock_proto,
	bpf_get_socket_cookie_sock_addr_proto, bpf_get_socket_cookie_sock_ops_proto, bpf_get_socket_ptr_cookie_proto,
	bpf_get_netns_cookie_sock_proto, bpf_get_netns_cookie_sock_addr_proto, bpf_get_netns_cookie_sock_ops_proto,
	bpf_get_netns_cookie_sk_msg_proto;

/*
 * The TCP option of kind search_kind (and magic) between op and opend:
 * 0 with *found at it, -ENOMSG when absent (*eol: an end-of-list option
 * stopped the walk), -EFAULT for a malformed list.
 */
int bpf_search_tcp_opt(const u8 *op, const u8 *opend, u8 search_kind, const u8 *magic, u8 magic_len, bool *eol,
		       const u8 **found);
u64 bpf_sock_ops_store_hdr_opt(u64 ctx, u64 from, u64 len, u64 flags, u64);
u64 bpf_sock_ops_reserve_hdr_opt(u64 ctx, u64 len, u64 flags, u64, u64);
u64 bpf_sock_ops_load_hdr_opt(u64 ctx, u64 buf, u64 len, u64 flags, u64);
u64 bpf_sock_ops_cb_flags_set(u64 ctx, u64 flags, u64, u64, u64);
extern const struct bpf_func_proto bpf_sock_ops_store_hdr_opt_proto, bpf_sock_ops_reserve_hdr_opt_proto,
	bpf_sock_ops_load_hdr_opt_proto, bpf_sock_ops_cb_flags_set_proto;

u64 bpf_bind(u64 ctx, u64 addr, u64 addr_len, u64, u64);
extern const struct bpf_func_proto bpf_bind_proto;

/* SYN cookies: raw forms on headers alone, and forms for a listener. */
u64 bpf_tcp_raw_gen_syncookie_ipv4(u64 iph, u64 th, u64 th_len, u64, u64);
u64 bpf_tcp_raw_gen_syncookie_ipv6(u64 iph, u64 th, u64 th_len, u64, u64);
u64 bpf_tcp_raw_check_syncookie_ipv4(u64 iph, u64 th, u64, u64, u64);
u64 bpf_tcp_raw_check_syncookie_ipv6(u64 iph, u64 th, u64, u64, u64);
u64 bpf_tcp_check_syncookie(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len);
u64 bpf_tcp_gen_syncookie(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len);
extern const struct bpf_func_proto bpf_tcp_raw_gen_syncookie_ipv4_proto, bpf_tcp_raw_gen_syncookie_ipv6_proto,
	bpf_tcp_raw_check_syncookie_ipv4_proto, bpf_tcp_raw_check_syncookie_ipv6_proto, bpf_tcp_check_syncookie_proto,
	bpf_tcp_gen_syncookie_proto;

/* ---- Socket options (net/core/filter_sockopt.cpp) ---- */

int __bpf_setsockopt(struct sock *sk, int level, int optname, const void *optval, int optlen);
int __bpf_getsockopt(struct sock *sk, int level, int optname, void *optval, int optlen);
/* The SYN's headers for option 1005-1007: their length with *start at them, or -ENOENT/-EINVAL. */
int bpf_sock_ops_get_syn(struct bpf_sock_ops_kern *ctx, int optname, const u8 **start);
u64 bpf_sock_ops_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_ops_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_addr_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_addr_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sk_setsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sk_getsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
extern const struct bpf_func_proto bpf_sock_ops_setsockopt_proto, bpf_sock_ops_getsockopt_proto,
	bpf_sock_addr_setsockopt_proto, bpf_sock_addr_getsockopt_proto, bpf_sk_setsockopt_proto,
	bpf_sk_getsockopt_proto;

/* ---- Socket kernel functions ---- */

/* Ends a TCP or UDP socket from an iterator program: the destroy result, or -EOPNOTSUPP. */
int bpf_sock_destroy(struct sock *sk);
/* Sets the AF_UNIX path an address hook rewrites: 0 or -EINVAL. */
int bpf_sock_addr_set_sun_path(struct bpf_sock_addr_kern *sa_kern, const u8 *sun_path, u32 sun_path__sz);
/* The iterator set's filter: its functions only for iterator programs. */
int tracing_iter_filter(const struct bpf_prog *prog, u32 kfunc_id);
/* Start-up: the socket-iterator kernel-function set (late level). */
int bpf_sk_iter_kfunc_init(void);
