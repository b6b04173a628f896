/*
 * Control-group programs (kernel/bpf/cgroup.cpp): the socket-option
 * filters, the protocol hook of socket creation, the packet filter and the
 * device check, with one enable counter per attach type. Nothing attaches
 * programs through bpf() yet, so in the image every counter stays 0 and
 * every hook lets the call through unchanged.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/jump_label.h>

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
/* Attach points of control-group programs: their numbers index the enable counters and effective arrays. */
enum cgroup_bpf_attach_type {
	CGROUP_INET_INGRESS = 0,
	CGROUP_INET_EGRESS,
	CGROUP_DEVICE = 4,
	MAX_CGROUP_BPF_ATTACH_TYPE
};

/*
 * One counter per attach type, positive while a program of that type is
 * attached to any group: a hook whose counter is not positive returns at
 * once, without looking at the task's group.
 */
extern struct static_key cgroup_bpf_type_users[MAX_CGROUP_BPF_ATTACH_TYPE];
static inline bool cgroup_bpf_type_in_use(enum cgroup_bpf_attach_type atype)
{
	return static_key_enabled(&cgroup_bpf_type_users[atype]);
}

/*
 * What a device program reads: the device type in bits 0-15 and the access
 * bits in bits 16-31 of the first word, then the major and minor numbers.
 */
struct bpf_cgroup_dev_ctx {
	u32 access_type;
	u32 major;
	u32 minor;
};

/*
 * Runs the current task's effective programs of atype on the device's
 * context: -EPERM when one of them answers 0, else 0.
 */
int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum cgroup_bpf_attach_type atype);
/* The socket's group's packet programs on skb: 0 or 2 let it pass, anything else refuses it. */
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum cgroup_bpf_attach_type atype);
