/*
 * Control-group programs (kernel/bpf/cgroup.cpp): programs attached to a
 * group of the unified hierarchy run for the packets, sockets, device
 * accesses, sysctl accesses and socket options of its tasks and of every
 * group below it. Each attach point has one enable counter; a hook whose
 * counter is 0 returns at once, without looking at any group.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/jump_label.h>
#include <zelvo/list.h>

#ifndef __user
#define __user
#endif

struct sock;
struct sk_buff;
struct sockaddr;
struct cgroup;
struct bpf_prog;
struct bpf_link;
struct bpf_prog_array_item;
struct ctl_table;
struct ctl_table_header;
struct seq_file;
union bpf_attr;

/* Attach points: their numbers index the enable counters, effective arrays and lists. */
enum cgroup_bpf_attach_type {
	CGROUP_BPF_ATTACH_TYPE_INVALID = -1,
	cg_ingress = 0,
	cg_egress,
	cg_sock_create,
	cg_sock_ops,
	cg_device,
	cg_bind4,
	cg_bind6,
	cg_connect4,
	cg_connect6,
	cg_post_bind4,
	cg_post_bind6,
	cg_sendmsg4,
	cg_sendmsg6,
	cg_sysctl,
	cg_recvmsg4,
	cg_recvmsg6,
	cg_getsockopt,
	cg_setsockopt,
	cg_getpeername4,
	cg_getpeername6,
	cg_getsockname4,
	cg_getsockname6,
	cg_sock_release,
	MAX_CGROUP_BPF_ATTACH_TYPE,
	/* The names the packet and device hooks were first written with. */
	CGROUP_INET_INGRESS = cg_ingress,
	CGROUP_INET_EGRESS = cg_egress,
	CGROUP_DEVICE = cg_device,
};
static_assert(MAX_CGROUP_BPF_ATTACH_TYPE == 23);

/* The attach point of a bpf() attach type, or CGROUP_BPF_ATTACH_TYPE_INVALID. */
enum cgroup_bpf_attach_type to_cgroup_bpf_attach_type(u32 attach_type);

/* Entries attached at each point over all groups: a hook runs programs only while its count is positive. */
extern struct static_key cgroup_bpf_enabled_key[MAX_CGROUP_BPF_ATTACH_TYPE];
static inline bool cgroup_bpf_enabled(enum cgroup_bpf_attach_type atype)
{
	return static_key_enabled(&cgroup_bpf_enabled_key[atype]);
}

/* Attach flags of bpf(): override allowed, multi, replace, pre-order. */
#define BPF_F_ALLOW_OVERRIDE 0x1U
#define BPF_F_ALLOW_MULTI 0x2U
#define BPF_F_REPLACE 0x4U
#define BPF_F_PREORDER 0x40U
#define BPF_F_QUERY_EFFECTIVE 0x1U
/* Live entries one group may hold at one attach point. */
#define BPF_CGROUP_MAX_PROGS 64

/* One attached program or link of a group at one attach point, in attach order. */
struct bpf_cgroup_storage;
struct bpf_cgroup_link;
struct cgroup_prog_entry {
	struct hlist_node node;
	struct bpf_prog *prog;
	struct bpf_cgroup_link *link;
	struct bpf_cgroup_storage *storage[2];
	u32 flags;
};

/* A link of kind "cgroup": the group is null once the link was detached. */
#include <zelvo/bpf.h>
struct bpf_cgroup_link {
	struct bpf_link link;
	struct cgroup *cgroup;
	u32 type;
};
#define BPF_LINK_TYPE_CGROUP 3

/* What is running now: the item (program and storages) and the value the run will return. */
struct cgroup_run_ctx {
	const struct bpf_prog_array_item *item;
	int retval;
};

/* The bpf() commands for control-group program types. */
int cgroup_bpf_prog_attach(const union bpf_attr *attr, u32 ptype, struct bpf_prog *prog);
int cgroup_bpf_prog_detach(const union bpf_attr *attr, u32 ptype);
int cgroup_bpf_link_attach(const union bpf_attr *attr, struct bpf_prog *prog);
int cgroup_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);

/* The attach and detach steps, with cgroup_config_mutex held. */
int __cgroup_bpf_attach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_prog *replace_prog,
			struct bpf_cgroup_link *link, u32 type, u32 flags);
int __cgroup_bpf_detach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_cgroup_link *link, u32 type);
/* The link's update: takes the caller's reference on new_prog on success. */
int cgroup_bpf_replace(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog);
extern const struct bpf_link_ops bpf_cgroup_link_lops;

/* Group creation and removal. */
int cgroup_bpf_inherit(struct cgroup *cgrp);
void cgroup_bpf_offline(struct cgroup *cgrp);

/* ---- Hook entry points: 0 goes on, a negative value is the caller's error ---- */

/* Ingress and egress packets of the socket's group; egress may also give 1 (drop, congestion) or 2 (sent, congestion). */
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum cgroup_bpf_attach_type atype);
int __cgroup_bpf_run_filter_sk(struct sock *sk, enum cgroup_bpf_attach_type atype);
int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, int *uaddrlen,
				      enum cgroup_bpf_attach_type atype, void *t_ctx, u32 *flags);
/* The address programs with the socket locked, and only while some are attached at atype. */
int cgroup_bpf_run_sock_addr_locked(struct sock *sk, struct sockaddr *uaddr, int *uaddrlen,
				    enum cgroup_bpf_attach_type atype, void *t_ctx, u32 *flags);
/* Result flag of bind programs: the port needs no bind-service capability. */
#define BPF_RET_BIND_NO_CAP_NET_BIND_SERVICE 0x1U
/* A TCP event of the socket's group; the programs answer in sock_ops->reply. */
struct bpf_sock_ops_kern;
int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, struct bpf_sock_ops_kern *sock_ops,
				     enum cgroup_bpf_attach_type atype);
int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum cgroup_bpf_attach_type atype);
/* May replace *buf (the caller's kvmalloc'd buffer) and *pcount with the programs' new value. */
int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *head, const struct ctl_table *table, int write,
				   char **buf, size_t *pcount, loff_t *ppos, enum cgroup_bpf_attach_type atype);
/*
 * Runs the setsockopt programs on (level, optname, value, length); they may
 * replace them, the value into *kernel_optval (freed by the caller). The
 * value is a kernel or a user pointer, as its mark says.
 * <0: the error to return; 1: handled, return 0; 0: call the kernel handler.
 */
struct sockopt_ptr;
int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, struct sockopt_ptr optval,
				       int *optlen, char **kernel_optval);
/* Runs the getsockopt programs on the kernel handler's result ret: the result to return. */
int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval,
				       struct sockopt_ptr optlen, int max_optlen, int ret);
int __cgroup_bpf_run_filter_getsockopt_kern(struct sock *sk, int level, int optname, void *optval, int *optlen,
					    int retval);
/* The protocol socket() creates with, as the group's programs leave it. */
int sock_create_protocol_hook(int family, int type, int protocol);

/* ---- Program contexts ---- */

/* The kernel side of a sysctl run; programs see struct sysctl_ctx. */
struct sysctl_kern_ctx {
	struct ctl_table_header *head;
	const struct ctl_table *table;
	void *cur_val;
	size_t cur_len;
	void *new_val;
	size_t new_len;
	u32 new_updated;
	u32 write;
	loff_t *ppos;
	u64 tmp_reg;
};

/* The kernel side of a socket-option run; programs see struct sockopt_ctx. */
struct sockopt_kern_ctx {
	struct sock *sk;
	u8 *optval;
	u8 *optval_end;
	s32 level;
	s32 optname;
	s32 optlen;
	struct task_struct *current_task;
	u64 tmp_reg;
};


/* Copies a sysctl value for a program: its length, -E2BIG when cut (NUL-ended), -EINVAL when empty. */
int copy_sysctl_value(char *dst, size_t buf_len, const char *src, size_t src_len);

struct bpf_func_proto;
struct bpf_insn_access_aux;
struct bpf_insn;
const struct bpf_func_proto *cgroup_common_func_proto(int func_id, const struct bpf_prog *prog);
const struct bpf_func_proto *cgroup_current_func_proto(int func_id, const struct bpf_prog *prog);
/* The common set, then the current-task set. */
const struct bpf_func_proto *cgroup_shared_func_proto(int func_id, const struct bpf_prog *prog);
const struct bpf_func_proto *cgroup_dev_func_proto(int func_id, const struct bpf_prog *prog);
const struct bpf_func_proto *sysctl_func_proto(int func_id, const struct bpf_prog *prog);
const struct bpf_func_proto *cg_sockopt_func_proto(int func_id, const struct bpf_prog *prog);
bool cgroup_dev_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info);
bool sysctl_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
			    struct bpf_insn_access_aux *info);
bool cg_sockopt_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info);
u32 sysctl_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
			      struct bpf_prog *prog, u32 *target_size);
u32 cg_sockopt_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				  struct bpf_prog *prog, u32 *target_size);
int cg_sockopt_get_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog);
extern const struct bpf_verifier_ops cg_dev_verifier_ops;
extern const struct bpf_verifier_ops cg_sysctl_verifier_ops;
extern const struct bpf_verifier_ops cg_sockopt_verifier_ops;
extern const struct bpf_prog_ops cg_dev_prog_ops;
extern const struct bpf_prog_ops cg_sysctl_prog_ops;
extern const struct bpf_prog_ops cg_sockopt_prog_ops;

/* ---- Storage maps (kernel/bpf/cgroup_storage.cpp) ---- */

enum bpf_cgroup_storage_type {
	BPF_CGROUP_STORAGE_SHARED,
	BPF_CGROUP_STORAGE_PERCPU,
};
struct bpf_cgroup_storage_key {
	u64 cgroup_inode_id;
	u32 attach_type;
	u32 pad;
};
static_assert(sizeof(struct bpf_cgroup_storage_key) == 16);

/* A shared value: freed after a grace period when an update replaces it. */
struct bpf_storage_buffer {
	struct callback_head rcu;
	alignas(8) char data[];
};

struct bpf_cgroup_storage_map;
struct bpf_cgroup_storage {
	union {
		struct bpf_storage_buffer *buf;
		void *percpu_buf;
	};
	struct bpf_cgroup_storage_map *map;
	struct bpf_cgroup_storage_key key;
	struct list_head list_map;
	struct list_head list_cg;
	struct rb_node node;
	struct callback_head rcu;
};

int bpf_cgroup_storage_assign(struct bpf_prog_aux *aux, struct bpf_map *map);
void bpf_cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgroup, u32 type);
void bpf_cgroup_storage_unlink(struct bpf_cgroup_storage *storage);
/* The storage of (group id, attach type) in a storage map, or null. */
struct bpf_cgroup_storage *bpf_cgroup_storage_find(struct bpf_map *map, u64 cgroup_id, u32 attach_type);
int percpu_cgroup_storage_copy(struct bpf_map *map, void *key, void *value);
int percpu_cgroup_storage_update(struct bpf_map *map, void *key, void *value, u64 flags);
extern const struct bpf_map_ops cgroup_storage_map_ops;
