/*
 * Socket maps: the socket array (type 15) and the socket hash (type 18),
 * the bpf() paths that fill them and attach their programs, the protocol
 * operations a member socket runs, and the protocol hooks of TCP, UDP and
 * AF_UNIX that swap a member onto its socket-map operations.
 */
#pragma once

#include <zelvo/types.h>

struct bpf_map;
struct bpf_prog;
struct bpf_func_proto;
struct msghdr;
struct sk_buff;
struct sk_msg;
struct sk_psock;
struct sock;
struct proto;
union bpf_attr;

extern const struct bpf_map_ops sock_map_ops;
extern const struct bpf_map_ops sock_hash_ops;

int sock_map_update_elem_sys(struct bpf_map *map, void *key, void *value, u64 flags);
int sock_map_get_from_fd(const union bpf_attr *attr, struct bpf_prog *prog);
int sock_map_prog_detach(const union bpf_attr *attr, int ptype);
int sock_map_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);

void sock_map_close(struct sock *sk, long timeout);
void sock_map_unhash(struct sock *sk);
void sock_map_destroy(struct sock *sk);
bool sock_map_sk_state_allowed(const struct sock *sk);

/* Late start-up: the "sockmap" iterator target, the IPv4 TCP and UDP tables. */
int bpf_sockmap_iter_init(void);
int tcp_bpf_v4_build_proto(void);
int udp_bpf_v4_build_proto(void);

extern const struct bpf_func_proto bpf_sock_map_update_proto;
extern const struct bpf_func_proto bpf_sock_hash_update_proto;
extern const struct bpf_func_proto bpf_sk_redirect_map_proto;
extern const struct bpf_func_proto bpf_sk_redirect_hash_proto;
extern const struct bpf_func_proto bpf_msg_redirect_map_proto;
extern const struct bpf_func_proto bpf_msg_redirect_hash_proto;

/* The bodies of the redirect helpers, as the protos call them. */
u64 bpf_sk_redirect_map(struct sk_buff *skb, struct bpf_map *map, u32 key, u64 flags);
u64 bpf_msg_redirect_map(struct sk_msg *msg, struct bpf_map *map, u32 key, u64 flags);
u64 bpf_sk_redirect_hash(struct sk_buff *skb, struct bpf_map *map, void *key, u64 flags);
u64 bpf_msg_redirect_hash(struct sk_msg *msg, struct bpf_map *map, void *key, u64 flags);

/* ---- TCP ---- */

int tcp_bpf_update_proto(struct sock *sk, void *psock, bool restore);
int tcp_bpf_sendmsg_redir(struct sock *sk, bool ingress, struct sk_msg *msg, u32 bytes, int flags);
void tcp_bpf_clone(const struct sock *sk, struct sock *newsk);
/* The table a TCP socket of that family (0 IPv4, 1 IPv6) and configuration runs; for tests. */
const struct proto *tcp_bpf_prot(int family, int config);
enum { TCP_BPF_BASE, TCP_BPF_TX, TCP_BPF_RX, TCP_BPF_TXRX, TCP_BPF_NUM_CFGS };

/* ---- UDP and AF_UNIX ---- */

int udp_bpf_update_proto(struct sock *sk, void *psock, bool restore);
int unix_dgram_bpf_update_proto(struct sock *sk, void *psock, bool restore);
int unix_stream_bpf_update_proto(struct sock *sk, void *psock, bool restore);
void unix_bpf_build_proto(void);

/* ---- Swapping a socket's operations ---- */

#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/bitops.h>

/*
 * A socket's protocol changes with one store that cloning reads without
 * locks; zero-copy sends are off while the socket is in a map.
 */
static inline void sock_replace_proto(struct sock *sk, struct proto *proto)
{
	if (sk->sk_socket)
		clear_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
	WRITE_ONCE(sk->skc_prot, proto);
}
