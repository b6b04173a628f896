/*
 * Classic filter programs (net/core/filter.cpp): user programs of 8-byte
 * instructions, checked and turned into a program the BPF runtime runs.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <net/bpf_redirect.h>

#ifndef __user
#define __user
#endif

#include <uapi/filter.h>

/* A kernel copy of a classic program. */
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

/*
 * The 64-bit instruction set on top of the classic encodings: classes,
 * sizes, modes, operations and the internal forms the loader adds.
 */
#define BPF_JMP32 0x06
#define BPF_ALU64 0x07
#define BPF_DW 0x18
#define BPF_MEMSX 0x80
#define BPF_ATOMIC 0xc0
#define BPF_PROBE_MEM 0x20
#define BPF_PROBE_MEMSX 0x40
#define BPF_NOSPEC 0xc0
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
struct bpf_insn;
struct sock;
struct sk_buff;
struct sock_reuseport;
struct sockopt_ptr;

/* A caller's own check of a copied program, run after the generic one (it may rewrite): 0 or an error. */
typedef int (*bpf_aux_classic_check_t)(struct sock_filter *filter, unsigned int flen);

/* Builds *pfp from classic instructions in kernel memory: 0, or -22, -12. */
int bpf_prog_create(struct bpf_prog **pfp, const struct sock_fprog_kern *fprog);
/*
 * Builds *pfp from the user's classic program (1 to 4096 instructions),
 * keeping the copy as written when save_orig is set and running trans
 * after the generic checks: 0, or -22, -14, -12, or trans's error.
 */
int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig);
/* Releases a program built by the two above (or a descriptor's program: one reference). */
void bpf_prog_destroy(struct bpf_prog *fp);
/* The generic checks of a classic program (codes, jumps, scratch words, the final return): 0, -22, -12. */
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);
/*
 * Rewrites a checked classic program as extended instructions. With a null
 * new_prog only *new_len is computed (and *seen_ld_abs set); with one, the
 * instructions are written into it: 0, -22, -12.
 */
int bpf_convert_filter(const struct sock_filter *prog, int len, struct bpf_prog *new_prog, int *new_len,
		       bool *seen_ld_abs);
/* The legacy packet loads of extended programs, rewritten into buf (7 slots): the count written. */
int bpf_gen_ld_abs(const struct bpf_insn *orig, struct bpf_insn *insn_buf);
/* Whether helper func_id may move or resize the packet. */
bool bpf_helper_changes_pkt_data(int func_id);

/* Packet loads of converted programs: the value, or -EFAULT as a 64-bit value. */
u64 bpf_skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 bpf_skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 bpf_skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 bpf_skb_load_helper_8_no_cache(u64 skb, u64 offset, u64, u64, u64);
u64 bpf_skb_load_helper_16_no_cache(u64 skb, u64 offset, u64, u64, u64);
u64 bpf_skb_load_helper_32_no_cache(u64 skb, u64 offset, u64, u64, u64);
/* The metadata loads that call out: payload offset, netlink attribute offsets (0: none). */
u64 bpf_skb_get_pay_offset(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_get_nlattr(u64 skb, u64 a, u64 x, u64, u64);
u64 bpf_skb_get_nlattr_nest(u64 skb, u64 a, u64 x, u64, u64);

/*
 * A filter attached to a sock; socks share it by reference, each charging
 * its size to its option memory.
 */
struct sk_filter {
	refcount_t refcnt;
	struct callback_head rcu;
	struct bpf_prog *prog;
};
/*
 * Runs prog on skb with the control block's 20-byte program area cleared
 * first when the program reads it: the program's result.
 */
unsigned int bpf_prog_run_clear_cb(const struct bpf_prog *prog, struct sk_buff *skb);
/* The sock's filter on skb: its result, or def without a filter. */
unsigned int sk_run_filter_or(struct sock *sk, struct sk_buff *skb, unsigned int def);

/* 0 to keep the packet (perhaps trimmed, never below cap), -EPERM, -ENOMEM or the hook's error to drop it. */
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);
/* Takes a reference charged to sk's option memory; false when the charge is refused. */
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);

/* The classic program a SO_ATTACH_FILTER value describes. */
struct sock_fprog_user {
	unsigned short len;
	struct sock_filter __user *filter;
};
static_assert(sizeof(void *) != 4 || sizeof(struct sock_fprog_user) == 8);
/* Reads the option's program descriptor: 0, -EINVAL unless len is 8, -EFAULT. */
int copy_bpf_fprog_from_user(struct sock_fprog_user *dst, struct sockopt_ptr src, int len);
int sk_attach_filter(const struct sock_fprog_user *fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_reuseport_attach_filter(const struct sock_fprog_user *fprog, struct sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk);

/* Verdicts of socket programs. */
enum sk_action {
	SK_DROP = 0,
	SK_PASS = 1,
};

/* What a group selection program runs on: built on the stack for one run. */
struct sk_reuseport_kern {
	struct sk_buff *skb;
	struct sock *sk;
	struct sock *selected_sk;
	struct sock *migrating_sk;
	void *data_end;
	u32 hash;
	u32 reuseport_id;
	u8 bind_inany;
};
/*
 * What an address hook's program runs on. The rewriter borrows a register
 * for stores into the address and parks its old value in tmp_reg.
 */
struct sockaddr;
struct in6_addr;
struct bpf_sock_addr_kern {
	struct sock *sk;
	struct sockaddr *uaddr;
	u64 tmp_reg;
	void *t_ctx;
	/* The address's length, for the hooks that may shorten it. */
	u32 uaddrlen;
};

/*
 * What a TCP event's program runs on. Only the fields before temp are
 * cleared before a run: temp is the rewriter's scratch slot.
 */
struct bpf_sock_ops_kern {
	struct sock *sk;
	union {
		u32 args[4];
		u32 reply;
		u32 replylong[4];
	};
	struct sk_buff *syn_skb;
	struct sk_buff *skb;
	void *skb_data_end;
	u8 op;
	u8 is_fullsock;
	u8 remaining_opt_len;
	u64 temp;
};
#define BPF_SOCK_OPS_KERN_CLEAR_LEN offsetof(struct bpf_sock_ops_kern, temp)

/* What a socket-lookup program runs on: the packet's addresses and the choice so far. */
struct bpf_sk_lookup_kern {
	u16 family;
	u16 protocol;
	__be16 sport;
	u16 dport;
	struct {
		__be32 saddr;
		__be32 daddr;
	} v4;
	struct {
		const struct in6_addr *saddr;
		const struct in6_addr *daddr;
	} v6;
	struct sock *selected_sk;
	u32 ingress_ifindex;
	bool no_reuseport;
};

/* Runs a port-sharing group's selection program: its chosen member, null, or ERR_PTR(-ECONNREFUSED). */
struct sock *bpf_run_sk_reuseport(struct sock_reuseport *reuse, struct sock *sk, struct bpf_prog *prog,
				  struct sk_buff *skb, struct sock *migrating_sk, u32 hash);
/* Drops the sock from the socket-array map slot that refers to it. */
void bpf_sk_reuseport_detach(struct sock *sk);
/* Releases a group's program (null: nothing). */
void sk_reuseport_prog_free(struct bpf_prog *prog);
/* 0, -ENOENT without a filter, -EPERM when the filter is locked. */
int sk_detach_filter(struct sock *sk);
/* The attached classic program: its length in instructions (len 0: only that), 0 without one, -13, -22, -14. */
int sk_get_filter(struct sock *sk, void __user *ubuf, unsigned int len);

/* Hands a packet to where a program's redirect pointed it: 0, -11 to classify again, or an error. */
int skb_do_redirect(struct sk_buff *skb);

/*
 * XDP redirection on socket buffers (generic mode), carried out from the
 * processor's redirect record (net/bpf_redirect.h); the native path and
 * the helpers are in net/filter_xdp.h.
 */
struct xdp_buff;
struct net_device;
struct static_key;
/* Bonding masters that pick transmit ports for XDP (a usage counter). */
extern struct static_key xdp_master_redirect_users;

/* 0 when the buffer was taken, or a negative error with the buffer still the caller's. */
int xdp_do_generic_redirect(struct net_device *dev, struct sk_buff *skb, struct xdp_buff *xdp, struct bpf_prog *prog);
/* Warns, once, of a verdict the caller cannot carry out. */
void bpf_warn_invalid_xdp_action(struct net_device *dev, struct bpf_prog *prog, u32 act);
/* A bonding master's choice for a send-back verdict: the verdict to act on. */
u32 xdp_master_redirect(struct xdp_buff *xdp);
