/*
 * TCP Fast Open (net/ipv4/tcp_fastopen.cpp): the server's cookie keys per
 * namespace or listener, the client's cookie check and deferred connect,
 * and the namespace-wide pause of active Fast Open when middleboxes seem
 * to drop it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>
#include <net/tcp_metrics.h>

struct sock;
struct sk_buff;
struct net_namespace;

/* The "tcp_fastopen" bits. */
#define TFO_CLIENT_ENABLE 0x1
#define TFO_SERVER_ENABLE 0x2
#define TFO_CLIENT_NO_COOKIE 0x4
#define TFO_SERVER_NO_COOKIE 0x200

#define TCP_FASTOPEN_KEY_LENGTH 16
#define TCP_FASTOPEN_KEY_MAX 2
/* A server cookie: 8 bytes of SipHash over the SYN's addresses. */
#define TCP_FASTOPEN_COOKIE_SIZE 8

/* Keys as two 64-bit words each (read little-endian from the key bytes); never changed once published. */
struct tcp_fo_keyset {
	u64 key[TCP_FASTOPEN_KEY_MAX][2];
	int num;
	struct callback_head rcu;
};

struct msghdr;
struct ubuf_info;
/* An active open's Fast Open state: the cookie its SYN carries, and the data it wants to carry. */
struct tcp_fastopen_request {
	struct tcp_fo_cookie cookie;
	struct msghdr *data;
	size_t size;
	int copied;
	struct ubuf_info *uarg;
};

/* Publishes a new key set (primary, backup or null) on the listener or, without one, the namespace. */
int tcp_fastopen_reset_cipher(struct net_namespace *net, struct sock *sk, const void *primary, const void *backup);
/* Copies the keys (16 bytes each) of the listener's or the namespace's set; the number of keys. */
int tcp_fastopen_get_cipher(struct net_namespace *net, struct sock *sk, u64 *key);
/* A random key for a namespace that has none. */
void tcp_fo_key_init(struct net_namespace *net);
void tcp_fo_listener_keys_drop(struct sock *sk);
void tcp_fo_net_keys_drop(struct net_namespace *net);
/* The server cookie of a SYN (IPv4 or IPv6 header at its network header) under one key. */
void tcp_fo_cookie_make(const u64 key[2], const struct sk_buff *syn, struct tcp_fo_cookie *cookie);

/* Queues a Fast Open SYN's data (and FIN) on the child it made. */
void tcp_fo_syn_data_queue(struct sock *sk, struct sk_buff *skb);

/* The client side. */
bool tcp_fo_client_cookie(struct sock *sk, u16 *mss, struct tcp_fo_cookie *cookie);
bool tcp_fastopen_defer_connect(struct sock *sk, int *err);
void tcp_fastopen_req_free(struct sock *sk);

/* Blackhole detection. */
void tcp_fo_pause(struct sock *sk);
bool tcp_fo_paused(struct sock *sk);
void tcp_fo_ofo_check(struct sock *sk);
void tcp_fo_timeout_check(struct sock *sk, bool expired);
