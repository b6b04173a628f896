/*
 * Upper-layer protocols over TCP (net/ipv4/tcp_ulp.cpp): a protocol that
 * takes over a socket's operations registers by name; TCP_ULP attaches it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/gfp.h>

struct sock;
struct sk_buff;
struct module;
struct proto;
struct request_sock;

#define TCP_ULP_NAME_MAX 16

struct tcp_ulp_ops {
	struct list_head list;
	int (*init)(struct sock *sk);
	void (*update)(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk));
	void (*release)(struct sock *sk);
	int (*get_info)(struct sock *sk, struct sk_buff *skb);
	size_t (*get_info_size)(const struct sock *sk);
	void (*clone)(const struct request_sock *req, struct sock *newsk, gfp_t priority);
	char name[TCP_ULP_NAME_MAX];
	struct module *owner;
};

[[nodiscard]] int tcp_register_ulp(struct tcp_ulp_ops *ulp);
void tcp_unregister_ulp(struct tcp_ulp_ops *ulp);
/* The registered names in order, separated by single spaces. */
void tcp_ulp_list_available(char *buf, size_t maxlen);
void tcp_ulp_update(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk));
void tcp_ulp_cleanup(struct sock *sk);
/* Attaches the named ULP; the caller owns the socket lock. */
int tcp_set_ulp(struct sock *sk, const char *name);
