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
};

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

struct btf_kfunc_id_set;
/* Kernel-function sets for programs: the image has no type information, so 0. */
int register_btf_kfunc_id_set(int prog_type, const struct btf_kfunc_id_set *kset);
