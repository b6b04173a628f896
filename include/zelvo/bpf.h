/*
 * The BPF runtime (kernel/bpf/): programs and their interpreter.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>
#include <zelvo/atomic.h>

struct sock_filter;
struct sock_fprog_kern;
struct bpf_insn;

/* The rewritten classic load of a word of the seccomp call description. */
#define BPF_LDX_SECCOMP_WORD 0x21

struct net_device;

/* What the runtime keeps beside a program: its id and the device it is bound to. */
struct bpf_prog_aux {
	u32 id;
	/* Loaded to run on the device itself (hardware mode). */
	bool offload_requested;
	/* Loaded for one device only (offload_dev). */
	bool dev_bound;
	struct net_device *offload_dev;
};

/* A built program: the instructions it runs and the copy as written. */
struct bpf_prog {
	u32 len;
	struct sock_filter *insns;
	struct sock_fprog_kern *orig_prog;
	u64 run_count;
	u64 run_time_ns;
	/* What runs the program: called with the context and the first instruction. */
	u32 (*entry)(const void *ctx, const struct bpf_insn *insn);
	/* Its kind, what it was loaded to attach to, and whether it reads the buffer's control block. */
	u16 type;
	u16 expected_attach_type;
	u8 cb_access : 1;
	/* References: the loader's plus one per attachment; freed after a grace period at zero. */
	atomic_t refcnt;
	struct bpf_prog_aux aux;
	struct callback_head rcu;
};

/*
 * Program references. Until program descriptors exist the last put frees
 * the program as a socket-filter program is freed.
 */
void bpf_prog_inc(struct bpf_prog *prog);
void bpf_prog_put(struct bpf_prog *prog);
/* The program of descriptor ufd with a reference, or an error pointer (-EBADF: no program descriptors yet). */
struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, int type, bool attach_drv);
/* Whether a device-bound program may run on dev. */
bool bpf_offload_dev_match(struct bpf_prog *prog, struct net_device *dev);

/* The XDP dispatcher: runs prog's entry on an XDP context. */
u32 bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insnsi,
			    u32 (*bpf_func)(const void *, const struct bpf_insn *));
/* Tells the dispatcher that prev is replaced by prog. */
void bpf_prog_change_xdp(struct bpf_prog *prev, struct bpf_prog *prog);

/* Links: a kernel object that holds a program attached somewhere. */
struct bpf_link;
struct seq_file;
struct bpf_link_info;
struct bpf_link_ops {
	void (*release)(struct bpf_link *link);
	void (*dealloc)(struct bpf_link *link);
	void (*dealloc_deferred)(struct bpf_link *link);
	int (*detach)(struct bpf_link *link);
	int (*update_prog)(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog);
	void (*show_fdinfo)(const struct bpf_link *link, struct seq_file *seq);
	int (*fill_link_info)(const struct bpf_link *link, struct bpf_link_info *info);
};

struct bpf_link {
	atomic_t refcnt;
	u32 id;
	int type;
	const struct bpf_link_ops *ops;
	struct bpf_prog *prog;
};

/* A link between reserving its handle and handing it out. */
struct bpf_link_primer {
	struct bpf_link *link;
	u32 id;
};

/* What fill_link_info writes for an XDP link. */
struct bpf_link_info {
	u32 type;
	u32 id;
	u32 prog_id;
	struct {
		u32 ifindex;
	} xdp;
};

void bpf_link_init(struct bpf_link *link, int type, const struct bpf_link_ops *ops, struct bpf_prog *prog);
/* Reserves the link's handle: 0 or a negative error. */
int bpf_link_prime(struct bpf_link *link, struct bpf_link_primer *primer);
/* Hands the link out: its handle (its id until links get files). */
int bpf_link_settle(struct bpf_link_primer *primer);
/* Gives up a primed link: releases and frees it, and frees its handle. */
void bpf_link_cleanup(struct bpf_link_primer *primer);
/* Drops a reference; the last one releases the link and frees it. */
void bpf_link_put(struct bpf_link *link);

/* The part of a BPF call's attribute record that link creation reads. */
union bpf_attr {
	struct {
		u32 prog_fd;
		u32 target_ifindex;
		u32 attach_type;
		u32 flags;
	} link_create;
};

/* Program kinds and attach types that port-sharing groups tell apart. */
#define BPF_PROG_TYPE_SOCKET_FILTER 1
#define BPF_PROG_TYPE_SK_REUSEPORT 21
#define BPF_SK_REUSEPORT_SELECT_OR_MIGRATE 40

/*
 * Runs a program through its entry, adding to its run statistics while
 * they are collected.
 */
u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx);

/* One program of an attach point's array; the array ends with an item whose program is null. */
struct bpf_prog_array_item {
	struct bpf_prog *prog;
	void *cgroup_storage[2];
};

struct bpf_prog_array {
	struct callback_head rcu;
	struct bpf_prog_array_item items[];
};

/*
 * Runs the program over ctx (ctx_len bytes, read as big-endian words by
 * the call-description loads): the value its return instruction gives.
 */
u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx, unsigned int ctx_len);

/* Whether run statistics are collected (off unless asked for). */
extern bool bpf_stats_enabled;
/* "net.core.bpf_jit_*": the compiler switch, hardening, symbols, and the memory limit with its ceiling. */
extern int bpf_jit_enable, bpf_jit_harden, bpf_jit_kallsyms;
extern long bpf_jit_limit, bpf_jit_limit_max;

/*
 * Registrations of kernel-function sets, destructor tables and iterator
 * targets. The type-format registry that will check them is not built:
 * each call records what it was given and returns 0.
 */
/* A set of kernel functions offered to programs (the set itself stays empty until types exist). */
struct btf_kfunc_id_set {
	struct module *owner;
	const void *set;
};
/* A type with the function that releases it. */
struct btf_id_dtor_kfunc {
	u32 btf_id;
	u32 kfunc_btf_id;
};
struct bpf_iter_aux_info;
struct seq_operations;
struct module;

struct bpf_iter_seq_info {
	const struct seq_operations *seq_ops;
	int (*init_seq_private)(void *priv_data, struct bpf_iter_aux_info *aux);
	void (*fini_seq_private)(void *priv_data);
	u32 seq_priv_size;
};

struct bpf_iter_reg {
	const char *target;
	u32 ctx_arg_info_size;
	const struct bpf_iter_seq_info *seq_info;
};

int register_btf_kfunc_id_set(int prog_type, const struct btf_kfunc_id_set *kset);
int register_btf_fmodret_id_set(const struct btf_kfunc_id_set *kset);
int register_btf_id_dtor_kfuncs(const struct btf_id_dtor_kfunc *dtors, u32 add_cnt, struct module *owner);
int bpf_iter_reg_target(const struct bpf_iter_reg *reg_info);

/* What was registered, in order. */
enum bpf_registration_kind {
	BPF_REG_KFUNC_SET,
	BPF_REG_FMODRET_SET,
	BPF_REG_DTOR_KFUNCS,
	BPF_REG_ITER_TARGET,
};
struct bpf_registration {
	enum bpf_registration_kind kind;
	int prog_type;
	const void *what;
	u32 count;
};
/* The i-th registration, or null past the last. */
const struct bpf_registration *bpf_registration_at(unsigned int i);
/* The iterator target of that name, or null. */
const struct bpf_iter_reg *bpf_iter_target_find(const char *target);
