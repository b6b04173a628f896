/*
 * Multipath TCP as a subflow's TCP sees it: the option planning and
 * writing hooks and the connection-level window. No multipath socket
 * exists yet, so none of them ever adds an option or changes a window.
 */
#pragma once

#include <zelvo/types.h>

struct sock;
struct sk_buff;
struct request_sock;
struct tcp_sock;
struct tcp_header;
struct mptcp_option_plan;

static inline bool mptcp_syn_option_plan(struct sock *sk, const struct sk_buff *skb, unsigned int *size,
					 struct mptcp_option_plan *opts)
{
	(void)sk, (void)skb, (void)opts;
	*size = 0;
	return false;
}
static inline bool mptcp_synack_option_plan(struct request_sock *req, unsigned int *size, struct mptcp_option_plan *opts)
{
	(void)req, (void)opts;
	*size = 0;
	return false;
}
static inline bool mptcp_established_options(struct sock *sk, struct sk_buff *skb, unsigned int *size,
					     unsigned int remaining, struct mptcp_option_plan *opts)
{
	(void)sk, (void)skb, (void)remaining, (void)opts;
	*size = 0;
	return false;
}
/* Writes the planned multipath options after the others (none are planned yet). */
static inline void mptcp_write_options(struct tcp_header *th, struct tcp_sock *tp, struct mptcp_option_plan *opts)
{
	(void)th, (void)tp, (void)opts;
}
static inline void mptcp_window_space(struct sock *sk, int *free_space, int *full_space)
{
	(void)sk, (void)free_space, (void)full_space;
}
