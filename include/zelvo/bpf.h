/*
 * The BPF runtime (kernel/bpf/): programs and their interpreter.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>

struct sock_filter;
struct sock_fprog_kern;
struct bpf_insn;

/* The rewritten classic load of a word of the seccomp call description. */
#define BPF_LDX_SECCOMP_WORD 0x21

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
