/*
 * Control-group programs on socket calls (kernel/bpf/cgroup.cpp): the
 * option filters and the protocol hook of socket creation. No program can
 * be attached yet, so every hook lets the call through unchanged.
 */
#pragma once

#include <zelvo/types.h>

#ifndef __user
#define __user
#endif

struct sock;

/*
 * Runs the setsockopt programs of the current group on (level, optname,
 * value, length); they may replace them, the value into *kernel_optval
 * (freed by the caller). <0: the error to return; 1: handled, return 0;
 * 0: call the kernel handler.
 */
int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, void __user *optval,
				       int *optlen, char **kernel_optval);
/* Runs the getsockopt programs on the kernel handler's result ret: the result to return. */
int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, void __user *optval,
				       int __user *optlen, int max_optlen, int ret);
/* The protocol socket() creates with, as the group's programs leave it. */
int sock_create_protocol_hook(int family, int type, int protocol);

struct sk_buff;
/* Attach points of packet filters. */
enum cgroup_bpf_attach_type {
	CGROUP_INET_INGRESS = 0,
	CGROUP_INET_EGRESS,
};
/* The socket's group's packet programs on skb: 0 or 2 let it pass, anything else refuses it. */
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum cgroup_bpf_attach_type atype);
