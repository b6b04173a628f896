/*
 * TCP's socket options, the setters kernel code uses on TCP sockets, and
 * the connection-information record (net/ipv4/tcp_sockopt.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct sock;
struct sockopt_ptr;
struct tcp_conn_info;

int do_tcp_setsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, unsigned int optlen);
int do_tcp_getsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, struct sockopt_ptr optlen);
/* 0 only while CLOSED; else at least 1,120 bytes. */
int tcp_window_clamp_set(struct sock *sk, int val);
void tcp_get_info(struct sock *sk, struct tcp_conn_info *info);
struct sk_buff;
/* The TCP statistics a timestamp-only notification carries; ack_skb may be null. Null without memory. */
struct sk_buff *tcp_get_timestamping_opt_stats(const struct sock *sk, const struct sk_buff *orig_skb,
					       const struct sk_buff *ack_skb);

void tcp_sock_set_nodelay(struct sock *sk);
void tcp_sock_set_cork(struct sock *sk, bool on);
void tcp_sock_set_quickack(struct sock *sk, int val);
int tcp_sock_set_syncnt(struct sock *sk, int val);
int tcp_sock_set_user_timeout(struct sock *sk, int val);
int tcp_sock_set_keepidle(struct sock *sk, int val);
int tcp_sock_set_keepintvl(struct sock *sk, int val);
int tcp_sock_set_keepcnt(struct sock *sk, int val);
/* The same with the socket already locked by the caller. */
void tcp_sock_set_nodelay_locked(struct sock *sk, bool on);
void tcp_sock_set_cork_locked(struct sock *sk, bool on);
int tcp_sock_set_keepidle_value(struct sock *sk, int seconds);
