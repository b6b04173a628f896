/*
 * Socket diagnostics (net/core/sock_diag.cpp): the per-family handlers that
 * modules register, the helpers they report with, the privileged destroy,
 * and the multicast of destroyed sockets to listeners.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/sock_diag.h>
#include <uapi/socket_numbers.h>

struct sk_buff;
struct nlmsghdr;
struct sock;
struct module;

struct sock_diag_handler {
	struct module *owner;
	u8 family;
	int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
	int (*get_info)(struct sk_buff *skb, struct sock *sk);
	int (*destroy)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

/* What the inet diagnostics module registers for the legacy request types. */
struct sock_diag_inet_compat {
	struct module *owner;
	int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

/* 0; -EINVAL for a family of AF_MAX or more; -EBUSY when the family has one. */
[[nodiscard]] int sock_diag_register(const struct sock_diag_handler *h);
void sock_diag_unregister(const struct sock_diag_handler *h);
void sock_diag_register_inet_compat(const struct sock_diag_inet_compat *ptr);
void sock_diag_unregister_inet_compat(const struct sock_diag_inet_compat *ptr);

/* 0 when the cookie is the sock's or names none; -ESTALE otherwise. */
int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attr);
int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb, int attrtype);
/* -EPERM without CAP_NET_ADMIN over the sock's namespace, -EOPNOTSUPP without the protocol's destroy. */
int sock_diag_destroy(struct sock *sk, int err);

/* The group that hears of the sock's end (0: none). */
enum sock_diag_group sock_diag_destroy_group(const struct sock *sk);
/* Whether a listener of the sock's namespace hears of its end. */
bool sock_diag_has_destroy_listeners(const struct sock *sk);
/* Reports the sock's end from the diagnostics workqueue, which then destroys it. */
void sock_diag_broadcast_destroy(struct sock *sk);
