/*
 * Trampolines: one per attach key, through which tracing programs run at
 * a function's entry or exit, or change its return value, and extension
 * programs replace a program's function. Dispatchers: a call site that
 * can be regenerated as a direct-branch table over up to 48 programs.
 * The processor supplies the generators and the text patcher.
 */
#pragma once

#include <zelvo/bpf.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/workqueue.h>

#define MAX_BPF_FUNC_ARGS 12
#define BPF_MAX_TRAMP_LINKS 38
#define TRAMPOLINE_HASH_BITS 10
#define TRAMPOLINE_TABLE_SIZE (1U << TRAMPOLINE_HASH_BITS)

/* How the traced function takes its arguments and returns. */
struct btf_func_model {
	u8 ret_size;
	u8 ret_flags;
	u8 nr_args;
	u8 arg_size[MAX_BPF_FUNC_ARGS];
	u8 arg_flags[MAX_BPF_FUNC_ARGS];
};

/* What the checker found out about an attach target. */
struct bpf_attach_target_info {
	struct btf_func_model fmodel;
	long tgt_addr;
	/* The function is one the function tracer manages. */
	bool ftrace_managed;
	/* The module holding the target, its name and its prototype (null for a static function). */
	struct module *tgt_mod;
	const char *tgt_name;
	const struct btf_type *tgt_type;
};

/* Program kinds on a trampoline; the first three have link lists. */
enum bpf_tramp_prog_type {
	BPF_TRAMP_FENTRY,
	BPF_TRAMP_FEXIT,
	BPF_TRAMP_MODIFY_RETURN,
	BPF_TRAMP_MAX,
	BPF_TRAMP_REPLACE = BPF_TRAMP_MAX,
};

/* Image flags handed to the generator. */
#define BPF_TRAMP_F_RESTORE_REGS 0x1
#define BPF_TRAMP_F_CALL_ORIG 0x2
#define BPF_TRAMP_F_SKIP_FRAME 0x4
#define BPF_TRAMP_F_IP_ARG 0x8
/* The target runs in a tail-call context. */
#define BPF_TRAMP_F_TAIL_CALL_CTX 0x80
/* Bits a trampoline keeps from one image to the next. */
#define BPF_TRAMP_F_KEPT 0xc0

struct bpf_tramp_image {
	void *image;
	struct bpf_ksym ksym;
	struct percpu_ref pcref;
	/* Set by a generator whose image calls the original function. */
	void *ip_after_call;
	void *ip_epilogue;
	union {
		struct callback_head rcu;
		struct work_struct work;
	};
};

struct bpf_trampoline {
	struct hlist_node hlist;
	u64 key;
	/* Under the global trampoline mutex. */
	int refcnt;
	struct mutex mutex;
	struct {
		struct btf_func_model model;
		void *addr;
		bool ftrace_managed;
	} func;
	struct bpf_prog *extension_prog;
	struct hlist_head progs_hlist[BPF_TRAMP_MAX];
	int progs_cnt[BPF_TRAMP_MAX];
	struct bpf_tramp_image *cur_image;
	u32 flags;
};

struct bpf_tramp_link {
	struct bpf_link link;
	struct hlist_node tramp_hlist;
	alignas(8) u64 cookie;
};

struct bpf_tramp_links {
	struct bpf_tramp_link *links[BPF_MAX_TRAMP_LINKS];
	int nr_links;
};

/* The run context a trampoline installs while a program runs. */
struct bpf_tramp_run_ctx {
	u64 bpf_cookie;
	void *saved_run_ctx;
};

u32 bpf_trampoline_hash(u64 key);
struct bpf_trampoline *bpf_trampoline_get(u64 key, const struct bpf_attach_target_info *tgt_info);
void bpf_trampoline_put(struct bpf_trampoline *tr);
/* The trampoline of a key, without a reference (for tests and the checker), or null. */
struct bpf_trampoline *bpf_trampoline_lookup_existing(u64 key);
int bpf_trampoline_link_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr);
int bpf_trampoline_unlink_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr);
enum bpf_tramp_prog_type bpf_attach_type_to_tramp(const struct bpf_prog *prog, const struct bpf_trampoline *tr);
bool bpf_prog_has_trampoline(const struct bpf_prog *prog);
/* Images released and not yet freed (for tests). */
int bpf_tramp_images_pending(void);

/* Called by generated trampolines around each program. */
u64 __bpf_prog_enter(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx);
void __bpf_prog_exit(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx);

/* Processor hooks: generated trampoline size or an error; patch result. */
enum bpf_text_poke_type { BPF_MOD_CALL, BPF_MOD_JUMP };
int arch_prepare_bpf_trampoline(struct bpf_tramp_image *im, void *image, void *image_end,
				const struct btf_func_model *m, u32 flags, struct bpf_tramp_links *tlinks,
				void *func_addr);
int bpf_arch_text_poke(void *ip, enum bpf_text_poke_type t, void *old_addr, void *new_addr);
int arch_prepare_bpf_dispatcher(void *image, void *buf, s64 *funcs, int num_funcs);

#define BPF_DISPATCHER_MAX 48

struct bpf_dispatcher_prog {
	struct bpf_prog *prog;
	int users;
};

typedef u32 (*bpf_dispatcher_fn)(const void *ctx, const struct bpf_insn *insnsi, bpf_func_t bpf_func);

struct bpf_dispatcher {
	struct mutex mutex;
	void *func;
	struct bpf_dispatcher_prog progs[BPF_DISPATCHER_MAX];
	int num_progs;
	void *image;
	void *rw_image;
	u32 image_off;
	struct bpf_ksym ksym;
	/* What callers reach: the default function until a table is live. */
	bpf_dispatcher_fn target;
};

void bpf_dispatcher_change_prog(struct bpf_dispatcher *d, struct bpf_prog *from, struct bpf_prog *to);
extern struct bpf_dispatcher bpf_dispatcher_xdp;
