// BPF programs on IPv4 and IPv6 netfilter hooks, held by links: the link
// registers a hook of the BPF kind whose verdict is the program's result,
// after enabling IP defragmentation for the family when asked to.
#include <net/netfilter/nf_bpf_link.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_test_run.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/netfilter.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <net/net_namespace.h>
#include <uapi/bpf.h>

#define BPF_PROG_TYPE_NETFILTER 32
// Where IP defragmentation hooks in.
#define NF_IP_PRI_CONNTRACK_DEFRAG (-400)

// Registered by the defragmentation modules; none is built into this system.
const struct nf_defrag_hook *nf_defrag_v4_hook;
// Null until a module sets it; bpf_nf_get_defrag_hook takes null as the sign to request that
// module.
const struct nf_defrag_hook *nf_defrag_v6_hook;

// hook_ops is embedded and its address goes into the hook arrays, so the link must not be freed
// while its hook is registered.
struct bpf_nf_link {
	struct bpf_link link;
	struct nf_hook_ops hook_ops;
	struct net_namespace *net;
	// Goes from 0 to 1 once, in bpf_nf_link_release, and is not reset.
	u32 dead;
	// Null unless defragmentation was enabled for this link; otherwise it stands for one module
	// reference and one enable to undo.
	const struct nf_defrag_hook *defrag_hook;
};

static inline struct bpf_nf_link *nf_link(const struct bpf_link *link)
{
	return container_of(link, struct bpf_nf_link, link);
}

// Gets the program through priv, and its result goes to nf_hook_slow as the verdict. The context
// lives on this stack frame and is valid for this one run.
unsigned int nf_hook_run_bpf(void *bpf_prog, struct sk_buff *skb, const struct nf_hook_state *s)
{
	const struct bpf_prog *prog = (const struct bpf_prog *)bpf_prog;
	struct bpf_nf_ctx ctx = {s, skb};

	return bpf_prog_run(prog, &ctx);
}

static const struct nf_defrag_hook *bpf_nf_get_defrag_hook(struct bpf_nf_link *link,
							   const struct nf_defrag_hook *const *ptr_global,
							   const char *mod)
{
	const struct nf_defrag_hook *hook;
	int err;

	hook = READ_ONCE(*ptr_global);
	if (!hook) {
		err = request_module("%s", mod);
		// A positive result from request_module is no errno and could not be told from a valid
		// pointer by IS_ERR, so it becomes -EINVAL.
		if (err)
			return (const struct nf_defrag_hook *)ERR_PTR(err < 0 ? err : -EINVAL);
		hook = READ_ONCE(*ptr_global);
		if (!hook) {
			WARN_ONCE(1, "%s has bad registration", mod);
			return (const struct nf_defrag_hook *)ERR_PTR(-ENOENT);
		}
	}
	// The module reference is taken before enable and kept while the link uses the hook, so the
	// module cannot unload under it. If enable fails the reference is dropped here, because the
	// caller stores nothing.
	if (!try_module_get(hook->owner))
		return (const struct nf_defrag_hook *)ERR_PTR(-ENOENT);
	err = hook->enable(link->net);
	if (err) {
		module_put(hook->owner);
		return (const struct nf_defrag_hook *)ERR_PTR(err);
	}
	return hook;
}

static int bpf_nf_enable_defrag(struct bpf_nf_link *link)
{
	const struct nf_defrag_hook *hook;

	switch (link->hook_ops.pf) {
	case NFPROTO_IPV4:
		hook = bpf_nf_get_defrag_hook(link, &nf_defrag_v4_hook, "nf_defrag_ipv4");
		break;
	case NFPROTO_IPV6:
		hook = bpf_nf_get_defrag_hook(link, &nf_defrag_v6_hook, "nf_defrag_ipv6");
		break;
	default:
		return -EAFNOSUPPORT;
	}
	if (IS_ERR(hook))
		return (int)PTR_ERR(hook);
	link->defrag_hook = hook;
	return 0;
}

// Also called on links that did not ask for defragmentation, where the null pointer makes it do
// nothing. The module is released after disable, which still runs its code.
static void bpf_nf_disable_defrag(struct bpf_nf_link *link)
{
	const struct nf_defrag_hook *hook = link->defrag_hook;

	if (!hook)
		return;
	hook->disable(link->net);
	module_put(hook->owner);
}

static void bpf_nf_link_release(struct bpf_link *link)
{
	struct bpf_nf_link *nf = nf_link(link);

	if (nf->dead)
		return;
	// Release and detach may race: only the one that marks the link unregisters.
	u32 alive = 0;
	if (!__atomic_compare_exchange_n(&nf->dead, &alive, 1U, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return;
	// The program's hook goes first, so that defragmentation is not switched off while the hook is
	// still registered. The namespace reference goes last because both steps before it use
	// nf->net.
	nf_unregister_net_hook(nf->net, &nf->hook_ops);
	bpf_nf_disable_defrag(nf);
	net_release(nf->net);
}

static void bpf_nf_link_dealloc(struct bpf_link *link) { kfree(nf_link(link)); }

// Takes the hook off but leaves the link object in place. A later release finds dead set and
// returns.
static int bpf_nf_link_detach(struct bpf_link *link)
{
	bpf_nf_link_release(link);
	return 0;
}

static void bpf_nf_link_show_info(const struct bpf_link *link, struct seq_file *seq)
{
	const struct bpf_nf_link *nf = nf_link(link);

	seq_printf(seq, "pf:\t%u\thooknum:\t%u\tprio:\t%d\n", nf->hook_ops.pf, nf->hook_ops.hooknum,
		   nf->hook_ops.priority);
}

static int bpf_nf_link_fill_link_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	const struct bpf_nf_link *nf = nf_link(link);

	info->netfilter.pf = nf->hook_ops.pf;
	info->netfilter.hooknum = nf->hook_ops.hooknum;
	info->netfilter.priority = nf->hook_ops.priority;
	// Derived from the stored pointer, as the flags given at attach are not kept.
	info->netfilter.flags = nf->defrag_hook ? BPF_F_NETFILTER_IP_DEFRAG : 0;
	return 0;
}

// Replacing the program is refused: priv is set at attach and copied into the hook array.
static int bpf_nf_link_update(struct bpf_link *, struct bpf_prog *, struct bpf_prog *) { return -EOPNOTSUPP; }

static const struct bpf_link_ops bpf_nf_link_lops = {
	.release = bpf_nf_link_release,
	.dealloc = bpf_nf_link_dealloc,
	.dealloc_deferred = nullptr,
	.detach = bpf_nf_link_detach,
	.update_prog = bpf_nf_link_update,
	.show_fdinfo = bpf_nf_link_show_info,
	.fill_link_info = bpf_nf_link_fill_link_info,
	.update_map = nullptr,
};

static int bpf_nf_check_pf_and_hooks(const union bpf_attr *attr)
{
	s32 prio = attr->link_create.netfilter.priority;

	switch ((u32)attr->link_create.netfilter.pf) {
	case NFPROTO_IPV4:
	case NFPROTO_IPV6:
		if (attr->link_create.netfilter.hooknum >= NF_INET_NUMHOOKS)
			return -EPROTO;
		break;
	default:
		return -EAFNOSUPPORT;
	}
	// Unknown bits are refused rather than ignored, so the caller learns that a flag has no effect
	// here.
	if (attr->link_create.netfilter.flags & ~BPF_F_NETFILTER_IP_DEFRAG)
		return -EOPNOTSUPP;
	// The extremes belong to the hook core's own first and last hooks.
	if (prio == (s32)0x80000000 || prio == 0x7fffffff)
		return -ERANGE;
	// Defragmentation runs at -400: the program must come after it.
	if ((attr->link_create.netfilter.flags & BPF_F_NETFILTER_IP_DEFRAG) && prio <= NF_IP_PRI_CONNTRACK_DEFRAG)
		return -ERANGE;
	return 0;
}

// The order is check, allocate, prime, enable defragmentation, register, settle. Each failure
// undoes the steps already taken, and settle comes last since it makes the link visible to user
// space.
int bpf_nf_link_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct bpf_link_primer primer;
	struct bpf_nf_link *link;
	int err;

	if (attr->link_create.flags)
		return -EINVAL;
	err = bpf_nf_check_pf_and_hooks(attr);
	if (err)
		return err;
	link = (struct bpf_nf_link *)kzalloc(sizeof(*link), GFP_USER);
	if (!link)
		return -ENOMEM;
	bpf_link_init(&link->link, BPF_LINK_TYPE_NETFILTER, &bpf_nf_link_lops, prog);
	link->hook_ops.hook = nf_hook_run_bpf;
	link->hook_ops.kind = NF_HOOK_KIND_BPF;
	link->hook_ops.priv = prog;
	link->hook_ops.pf = (u8)attr->link_create.netfilter.pf;
	link->hook_ops.priority = attr->link_create.netfilter.priority;
	link->hook_ops.hooknum = attr->link_create.netfilter.hooknum;
	link->net = current->nsproxy->net_ns;
	link->dead = 0;
	link->defrag_hook = nullptr;
	err = bpf_link_prime(&link->link, &primer);
	if (err) {
		// Before priming succeeds the link is plain memory and kfree is enough. Afterwards
		// bpf_link_cleanup has to dispose of it through the primer.
		kfree(link);
		return err;
	}
	// Done before the hook is registered, so the program does not see packets from before
	// defragmentation was enabled.
	if (attr->link_create.netfilter.flags & BPF_F_NETFILTER_IP_DEFRAG) {
		err = bpf_nf_enable_defrag(link);
		if (err) {
			bpf_link_cleanup(&primer);
			return err;
		}
	}
	err = nf_register_net_hook(link->net, &link->hook_ops);
	if (err) {
		bpf_nf_disable_defrag(link);
		bpf_link_cleanup(&primer);
		return err;
	}
	// Pairs with net_release in bpf_nf_link_release. It is taken after the last step that can fail
	// here, so the error paths have no reference to drop.
	get_net(link->net);
	return bpf_link_settle(&primer);
}

static const struct bpf_func_proto *bpf_nf_func_proto(int func_id, const struct bpf_prog *)
{
	return bpf_base_func_proto(func_id);
}

// The context's two pointers are typed by the kernel's type information.
static bool nf_ptr_to_btf_id(struct bpf_insn_access_aux *info, const char *name)
{
	struct btf *btf = bpf_get_kernel_btf();
	s32 type_id;

	if (!btf)
		return false;
	type_id = btf_find_by_name_kind(btf, name, BTF_KIND_STRUCT);
	if (WARN_ON_ONCE(type_id < 0))
		return false;
	info->btf = btf;
	info->btf_id = (u32)type_id;
	info->reg_type = (u32)PTR_TO_BTF_ID | (u32)PTR_TRUSTED;
	return true;
}

// Allows just reads of a whole pointer at the start of a field. A 4-byte read at offset 0 passes
// the alignment test but fails the size comparison where pointers take 8 bytes; an aligned read
// inside a field ends in the default case.
static bool nf_is_valid_access(int off, int size, int type, const struct bpf_prog *,
			       struct bpf_insn_access_aux *info)
{
	if (off < 0 || off >= (int)sizeof(struct bpf_nf_ctx))
		return false;
	if (type == BPF_WRITE)
		return false;
	if (off % size != 0)
		return false;
	switch (off) {
	case __builtin_offsetof(struct bpf_nf_ctx, skb):
		if (size != sizeof(struct sk_buff *))
			return false;
		return nf_ptr_to_btf_id(info, "sk_buff");
	case __builtin_offsetof(struct bpf_nf_ctx, state):
		if (size != sizeof(struct nf_hook_state *))
			return false;
		return nf_ptr_to_btf_id(info, "nf_hook_state");
	default:
		return false;
	}
}

// There is no convert_ctx_access, so the offsets a program loads from are those of the real struct
// bpf_nf_ctx built in nf_hook_run_bpf. Changing its layout changes what programs read.
const struct bpf_verifier_ops netfilter_verifier_ops = {
	.get_func_proto = bpf_nf_func_proto,
	.is_valid_access = nf_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
	.btf_struct_access = nullptr,
};

const struct bpf_prog_ops netfilter_prog_ops = {
	.test_run = bpf_prog_test_run_nf,
};
