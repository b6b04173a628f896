/*
 * The BPF runtime (kernel/bpf/): programs and their interpreter.
 */
#pragma once

#include <zelvo/types.h>

struct sock_filter;
struct sock_fprog_kern;

/* The rewritten classic load of a word of the seccomp call description. */
#define BPF_LDX_SECCOMP_WORD 0x21

/* A built program: the instructions it runs and the copy as written. */
struct bpf_prog {
	u32 len;
	struct sock_filter *insns;
	struct sock_fprog_kern *orig_prog;
	u64 run_count;
	u64 run_time_ns;
};

/*
 * Runs the program over ctx (ctx_len bytes, read as big-endian words by
 * the call-description loads): the value its return instruction gives.
 */
u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx, unsigned int ctx_len);

/* Whether run statistics are collected (off unless asked for). */
extern bool bpf_stats_enabled;

struct btf_kfunc_id_set;
/* Kernel-function sets for programs: the image has no type information, so 0. */
int register_btf_kfunc_id_set(int prog_type, const struct btf_kfunc_id_set *kset);
