/*
 * Classic filter programs (net/core/filter.cpp): user programs of 8-byte
 * instructions, checked and turned into a program the BPF runtime runs.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>

#ifndef __user
#define __user
#endif

/* One classic instruction, as the user writes it. */
struct sock_filter {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(struct sock_filter) == 8);

/* The user's program descriptor: count and address of the instructions. */
struct sock_fprog {
	u16 len;
	u16 pad;
	u32 filter;
};
static_assert(sizeof(struct sock_fprog) == 8);
static_assert(__builtin_offsetof(struct sock_fprog, filter) == 4);

/* A kernel copy of a classic program. */
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16

/* Instruction classes, sizes, modes, operations and sources. */
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07
#define BPF_W 0x00
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_K 0x00
#define BPF_X 0x08
#define BPF_A 0x10
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40

/*
 * The 64-bit instruction set on top of the classic encodings: classes,
 * sizes, modes, operations and the internal forms the loader adds.
 */
#define BPF_OP(code) ((code) & 0xf0)
#define BPF_SRC(code) ((code) & 0x08)
#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_MODE(code) ((code) & 0xe0)
#define BPF_JMP32 0x06
#define BPF_ALU64 0x07
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_DW 0x18
#define BPF_IND 0x40
#define BPF_MEMSX 0x80
#define BPF_ATOMIC 0xc0
#define BPF_PROBE_MEM 0x20
#define BPF_PROBE_MEMSX 0x40
#define BPF_NOSPEC 0xc0
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_MOD 0x90
#define BPF_XOR 0xa0
#define BPF_MOV 0xb0
#define BPF_ARSH 0xc0
#define BPF_END 0xd0
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
#define BPF_JNE 0x50
#define BPF_JSGT 0x60
#define BPF_JSGE 0x70
#define BPF_CALL 0x80
#define BPF_EXIT 0x90
#define BPF_JLT 0xa0
#define BPF_JLE 0xb0
#define BPF_JSLT 0xc0
#define BPF_JSLE 0xd0
#define BPF_CALL_ARGS 0xe0
#define BPF_TAIL_CALL 0xf0
#define BPF_FETCH 0x01
#define BPF_XCHG (0xe0 | BPF_FETCH)
#define BPF_CMPXCHG (0xf0 | BPF_FETCH)

/* Registers R0-R10, then the scratch register of rewritten sequences. */
enum {
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	BPF_REG_AX,
	MAX_BPF_EXT_REG,
};
#define MAX_BPF_REG BPF_REG_AX
#define BPF_REG_FP BPF_REG_10

struct bpf_prog;

/* Checks (and may rewrite) a copied program before it is built: 0 or an error. */
typedef int (*bpf_aux_classic_check_t)(struct sock_filter *filter, unsigned int flen);

/*
 * Builds *pfp from the user's classic program (1 to 4096 instructions),
 * keeping the copy as written when save_orig is set and running trans over
 * it: 0, or -22, -14, -12.
 */
int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig);
void bpf_prog_destroy(struct bpf_prog *fp);
/* The generic checks of a classic program (jumps, scratch words, the final return): 0 or -22. */
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);

/*
 * A filter attached to a sock; socks share it by reference, each charging
 * its size to its option memory. Until filters run on socks, a sock's
 * receive only refuses emergency-reserve buffers unless the sock serves
 * memory reclaim.
 */
struct sock;
struct sk_buff;
struct sk_filter {
	refcount_t refcnt;
	struct callback_head rcu;
	struct bpf_prog *prog;
};
/* 0 to accept, a negative error to drop. */
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);
/* Takes a reference charged to sk's option memory; false when the charge is refused. */
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);

/* The classic program a SO_ATTACH_FILTER value describes. */
struct sock_fprog_user {
	unsigned short len;
	struct sock_filter __user *filter;
};
int sk_attach_filter(const struct sock_fprog_user *fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_reuseport_attach_filter(const struct sock_fprog_user *fprog, struct sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk);
struct sock_reuseport;
/* Runs a port-sharing group's selection program: a member, null, or an error pointer. */
struct sock *bpf_run_sk_reuseport(struct sock_reuseport *reuse, struct sock *sk, struct bpf_prog *prog,
				  struct sk_buff *skb, struct sock *migrating_sk, u32 hash);
/* Drops the sock from the socket-array map slot that refers to it. */
void bpf_sk_reuseport_detach(struct sock *sk);
/* Releases a group's program (null: nothing). */
void sk_reuseport_prog_free(struct bpf_prog *prog);
int sk_detach_filter(struct sock *sk);
/* Copies the attached classic program out: its length in instructions, 0 without one. */
int sk_get_filter(struct sock *sk, void __user *ubuf, unsigned int len);

/* Hands a packet to where a program's redirect pointed it: 0, -11 to classify again, or an error. */
int skb_do_redirect(struct sk_buff *skb);

/*
 * XDP redirection. No redirect maps exist yet, so a redirect finds no
 * target; the processor's redirect state is kept all the same, since the
 * XDP paths clear and read it.
 */
struct xdp_buff;
struct net_device;
struct static_key;
struct xdp_redirect_state {
	u32 map_id;
	u32 map_type;
	/* Set while frames must not be recycled straight into a pool's cache. */
	bool no_direct;
};
/* One processor: one state. */
extern struct xdp_redirect_state xdp_redirect_state;
/* Bonding masters that pick transmit ports for XDP (a usage counter). */
extern struct static_key xdp_master_redirect_users;

/* 0 when the buffer was taken, or a negative error with the buffer still the caller's. */
int xdp_do_generic_redirect(struct net_device *dev, struct sk_buff *skb, struct xdp_buff *xdp, struct bpf_prog *prog);
/* Warns, once, of a verdict outside the known five. */
void bpf_warn_invalid_xdp_action(struct net_device *dev, struct bpf_prog *prog, u32 act);
/* A bonding master's choice for a send-back verdict: the verdict to act on. */
u32 xdp_master_redirect(struct xdp_buff *xdp);
