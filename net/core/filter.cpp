// Classic filter programs: a user's instructions copied in, checked and
// built into a program for the BPF runtime's interpreter; and the filters
// socks hold.
#include <zelvo/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <net/sock.h>
#include <net/xdp.h>
#include <zelvo/netdevice.h>
#include <zelvo/jump_label.h>
#include <zelvo/printk.h>

int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *ftest = &filter[pc];
		switch (ftest->code) {
		case BPF_ALU | 0x30 | BPF_K:
			// A constant zero divisor is refused here; a zero index is met at run time.
			if (ftest->k == 0)
				return -EINVAL;
			break;
		case BPF_ALU | 0x60 | BPF_K:
		case BPF_ALU | 0x70 | BPF_K:
			if (ftest->k >= 32)
				return -EINVAL;
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
			if (ftest->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JA:
			// Jumps only go forward and stay inside the program.
			if (ftest->k >= flen - pc - 1)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
				return -EINVAL;
			break;
		default:
			break;
		}
	}
	switch (filter[flen - 1].code) {
	case BPF_RET | BPF_K:
	case BPF_RET | BPF_A:
		return 0;
	default:
		return -EINVAL;
	}
}

void bpf_prog_destroy(struct bpf_prog *fp)
{
	if (!fp)
		return;
	if (fp->classic) {
		kvfree(fp->classic->filter);
		kfree(fp->classic);
		fp->classic = nullptr;
	}
	// Never given to the verifier: freed directly.
	__bpf_prog_free(fp);
}

int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig)
{
	unsigned int flen = fprog->len;
	size_t fsize = (size_t)flen * sizeof(struct sock_filter);
	int err;

	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;
	// Classic instructions are 8 bytes too: they sit in the instruction area.
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(flen), 0);
	if (!fp)
		return -ENOMEM;
	struct sock_filter *insns = bpf_prog_classic_insns(fp);
	fp->insn_count = flen;
	if (copy_from_user(insns, (const void __user *)(unsigned long)fprog->filter, fsize)) {
		err = -EFAULT;
		goto fail;
	}
	if (save_orig) {
		// The copy as written: a rewrite by trans must not reach it.
		fp->classic = (struct sock_fprog_kern *)kmalloc(sizeof(*fp->classic), GFP_KERNEL);
		if (!fp->classic) {
			err = -ENOMEM;
			goto fail;
		}
		fp->classic->len = (u16)flen;
		fp->classic->filter = (struct sock_filter *)kvmalloc(fsize, GFP_KERNEL);
		if (!fp->classic->filter) {
			kfree(fp->classic);
			fp->classic = nullptr;
			err = -ENOMEM;
			goto fail;
		}
		memcpy(fp->classic->filter, insns, fsize);
	}
	if (trans) {
		err = trans(insns, flen);
		if (err)
			goto fail;
	}
	err = bpf_check_classic(insns, flen);
	if (err)
		goto fail;
	*pfp = fp;
	return 0;
fail:
	bpf_prog_destroy(fp);
	return err;
}

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
	(void)cap;
	// Emergency reserves are kept for socks that serve memory reclaim.
	if (skb->pfmemalloc && !sock_flag(sk, SK_FLAG_MEMALLOC))
		return -ENOMEM;
	return 0;
}

static unsigned int sk_filter_size(const struct sk_filter *fp)
{
	return (unsigned int)(sizeof(*fp) + sizeof(struct bpf_prog) + (fp->prog ? fp->prog->insn_count : 0) * sizeof(struct sock_filter));
}

bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	unsigned int size = sk_filter_size(fp);
	int optmem_max = READ_ONCE(sysctl_optmem_max);

	if (size > (unsigned int)optmem_max || atomic_read(&sk->sk_omem_alloc) + (int)size >= optmem_max)
		return false;
	if (!refcount_inc_not_zero(&fp->refcnt))
		return false;
	atomic_add((int)size, &sk->sk_omem_alloc);
	return true;
}

static void sk_filter_release_rcu(struct callback_head *head)
{
	struct sk_filter *fp = container_of(head, struct sk_filter, rcu);

	bpf_prog_destroy(fp->prog);
	kfree(fp);
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
	atomic_sub((int)sk_filter_size(fp), &sk->sk_omem_alloc);
	// Receivers may still be running it.
	if (refcount_dec_and_test(&fp->refcnt))
		call_rcu(&fp->rcu, sk_filter_release_rcu);
}

// Socks carry no filters until the socket-filter layer lands: programs are
// refused, and there is never one to detach or read back.
int sk_attach_filter(const struct sock_fprog_user *, struct sock *) { return -EINVAL; }
int sk_attach_bpf(u32, struct sock *) { return -EINVAL; }
int sk_reuseport_attach_filter(const struct sock_fprog_user *, struct sock *) { return -EINVAL; }
int sk_reuseport_attach_bpf(u32, struct sock *) { return -EINVAL; }
int sk_detach_filter(struct sock *) { return -ENOENT; }

// Group selection programs cannot be loaded yet: none selects, so the group's
// hash decides, and no socket-array map refers to a sock.
struct sock *bpf_run_sk_reuseport(struct sock_reuseport *, struct sock *, struct bpf_prog *, struct sk_buff *,
				  struct sock *, u32)
{
	return nullptr;
}
void bpf_sk_reuseport_detach(struct sock *) {}
void sk_reuseport_prog_free(struct bpf_prog *prog) { bpf_prog_destroy(prog); }
int sk_get_filter(struct sock *, void __user *, unsigned int) { return 0; }

// The redirect action of programs: not built, the packet is dropped.
int skb_do_redirect(struct sk_buff *skb)
{
	kfree_skb(skb);
	return -EINVAL;
}

struct xdp_redirect_state xdp_redirect_state;
struct static_key xdp_master_redirect_users = STATIC_KEY_INIT_FALSE;

int xdp_do_generic_redirect(struct net_device *dev, struct sk_buff *skb, struct xdp_buff *xdp, struct bpf_prog *prog)
{
	(void)dev, (void)skb, (void)xdp, (void)prog;
	// The target a program named is used up whether or not it could be reached.
	xdp_redirect_state.map_id = 0;
	xdp_redirect_state.map_type = 0;
	return -EINVAL;
}

void bpf_warn_invalid_xdp_action(struct net_device *dev, struct bpf_prog *prog, u32 act)
{
	pr_warn_once("XDP: %s: program %u gave verdict %u, which no path knows; dropping\n",
		     dev ? dev->name : "", prog ? prog->aux->id : 0, act);
}

// No bonding master takes part yet: the program's own choice stands.
u32 xdp_master_redirect(struct xdp_buff *xdp)
{
	(void)xdp;
	return XDP_VERDICT_TX;
}
