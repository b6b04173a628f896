// Netfilter hook core: sorted hook arrays replaced as a whole under one
// mutex and walked by the packet path without locks; the connection-
// tracking gate; start-up.
#include <limits.h>
#include <zelvo/netfilter.h>
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rcupdate.h>
#include <net/drop_reasons.h>
#include <net/nf_hooks_lwtunnel.h>
#include <net/nf_log.h>
#include <net/nf_queue.h>
#include <net/net_namespace.h>

/* ---- Connection tracking gate ---- */

const struct nf_ct_hook *nf_ct_hook;

void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
	// The read section covers both the pointer read and the call, so a tracker that unregisters
	// and waits a grace period cannot go away in between. The pointer is read once into a local,
	// so the test and the call see the same value.
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	// An entry only a registered tracker could have made: say so every time.
	if (!WARN_ON(!ct_hook))
		ct_hook->destroy(nfct);
	rcu_read_unlock();
}

// Does nothing when skb carries no tracking entry, which keeps the common untracked case free of
// the RCU section. Without a registered tracker nskb is left as it was.
void nf_ct_attach(struct sk_buff *nskb, const struct sk_buff *skb)
{
	if (!skb->nfct)
		return;
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	if (ct_hook)
		ct_hook->attach(nskb, skb);
	rcu_read_unlock();
}

// False means either that no tracker is registered, in which case tuple is not written here, or
// that the tracker itself said no.
bool nf_ct_get_tuple_skb(struct nf_conntrack_tuple *tuple, const struct sk_buff *skb)
{
	bool ret = false;

	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	if (ct_hook)
		ret = ct_hook->get_tuple_skb(tuple, skb);
	rcu_read_unlock();
	return ret;
}

void nf_ct_set_closing(struct nf_conntrack *nfct)
{
	if (!nfct)
		return;
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	if (ct_hook)
		ct_hook->set_closing(nfct);
	rcu_read_unlock();
}

/* ---- Hook arrays ---- */

static DEFINE_MUTEX(nf_hook_mutex);

// What a removed entry becomes until the array shrinks.
static unsigned int nf_accept_all(void *, struct sk_buff *, const struct nf_hook_state *)
{
	return NF_VERDICT_ACCEPT;
}
// Removed entries are recognised by the address of this object, not by its fields. INT_MIN also
// keeps it clear of the equal-priority test in nf_hook_entries_grow for BPF links, since
// bpf_nf_check_pf_and_hooks refuses that priority.
static const struct nf_hook_ops nf_hook_dummy_ops = {
	.hook = nf_accept_all,
	.dev = nullptr,
	.priv = nullptr,
	.pf = 0,
	.kind = 0,
	.hooknum = 0,
	.priority = INT_MIN,
};

// The array's tail: what frees it after a grace period.
struct nf_hook_entries_tail {
	struct callback_head head;
	// Start of the whole block. The callback gets just the head inside the tail, and the distance
	// back to the start depends on the number of entries.
	void *allocation;
};

// One block holds the header, num hook entries, num ops pointers and the tail, in that order.
// Traversal reads the hook entries; the parallel ops pointers serve updates, so index i must mean
// the same hook in both.
static size_t nf_hook_entries_size(unsigned int num)
{
	return sizeof(struct nf_hook_entries) + num * sizeof(struct nf_hook_entry) +
	       num * sizeof(struct nf_hook_ops *) + sizeof(struct nf_hook_entries_tail);
}

// num must fit the u16 count. Grow checks NF_MAX_HOOK_ENTRIES before calling, and shrink asks for
// fewer entries than an existing array has.
static struct nf_hook_entries *nf_hook_entries_alloc(unsigned int num)
{
	struct nf_hook_entries *e = (struct nf_hook_entries *)kvzalloc(nf_hook_entries_size(num), GFP_KERNEL_ACCOUNT);

	if (e)
		e->num_hook_entries = (u16)num;
	return e;
}

static void nf_hook_entries_free_rcu(struct callback_head *h)
{
	kvfree(container_of(h, struct nf_hook_entries_tail, head)->allocation);
}

// Frees an array no packet can reach any more once a grace period passed.
static void nf_hook_entries_free(struct nf_hook_entries *e)
{
	if (!e)
		return;
	// The tail is found from num_hook_entries, so that count must stay as allocated; retiring an
	// entry leaves it alone for this reason. Having the callback head inside the block means that
	// freeing needs no memory of its own.
	auto *tail = (struct nf_hook_entries_tail *)(nf_hook_entries_ops(e) + e->num_hook_entries);
	tail->allocation = e;
	call_rcu(&tail->head, nf_hook_entries_free_rcu);
}

// A new array: old's live entries with reg placed before the first of equal or higher priority.
static struct nf_hook_entries *nf_hook_entries_grow(const struct nf_hook_entries *old, const struct nf_hook_ops *reg)
{
	// Starts at 1 for reg itself and then counts live entries, so retired ones take no room in the
	// new array and do not count towards the limit.
	unsigned int alloc_entries = 1, old_entries = old ? old->num_hook_entries : 0;
	const struct nf_hook_ops **orig_ops = old ? nf_hook_entries_ops(old) : nullptr;

	for (unsigned int i = 0; i < old_entries; i++) {
		if (orig_ops[i] != &nf_hook_dummy_ops)
			alloc_entries++;
		// A BPF program's place in the order must be unambiguous.
		if (reg->kind == NF_HOOK_KIND_BPF && reg->priority == orig_ops[i]->priority)
			return (struct nf_hook_entries *)ERR_PTR(-EBUSY);
	}
	if (alloc_entries > NF_MAX_HOOK_ENTRIES)
		return (struct nf_hook_entries *)ERR_PTR(-E2BIG);
	struct nf_hook_entries *e = nf_hook_entries_alloc(alloc_entries);
	if (!e)
		return (struct nf_hook_entries *)ERR_PTR(-ENOMEM);
	const struct nf_hook_ops **new_ops = nf_hook_entries_ops(e);
	unsigned int n = 0;
	bool inserted = false;

	// i moves on when an old entry is copied or skipped, but not when reg is placed, so the entry
	// that stopped reg is copied on the next round. With old priorities -100, (removed), 50 and
	// reg at 50, alloc_entries is 3 and the result is -100, reg, 50: a newcomer goes before its
	// equals.
	for (unsigned int i = 0; i < old_entries;) {
		if (orig_ops[i] == &nf_hook_dummy_ops) {
			i++;
			continue;
		}
		if (inserted || reg->priority > orig_ops[i]->priority) {
			new_ops[n] = orig_ops[i];
			e->hooks[n] = old->hooks[i];
			i++;
		} else {
			new_ops[n] = reg;
			e->hooks[n] = {reg->hook, reg->priv};
			inserted = true;
		}
		n++;
	}
	// Reached with reg still unplaced when old is null, has no live entries, or holds just lower
	// priorities; reg then goes last.
	if (!inserted) {
		new_ops[n] = reg;
		e->hooks[n] = {reg->hook, reg->priv};
	}
	// The new array is not yet visible and old is unchanged. The caller publishes the one and then
	// frees the other.
	return e;
}

// Drops the removed entries: the array to free, or null when nothing changed.
static struct nf_hook_entries *nf_hook_entries_try_shrink(struct nf_hook_entries *old, struct nf_hook_entries **pp)
{
	unsigned int skip = 0, num = old->num_hook_entries;
	const struct nf_hook_ops **orig_ops = nf_hook_entries_ops(old);

	for (unsigned int i = 0; i < num; i++)
		skip += orig_ops[i] == &nf_hook_dummy_ops;
	if (!skip)
		return nullptr;
	// When every entry is retired, e stays null and null is published, so the hook point is empty
	// again. With 3 entries of which 1 is retired, a 2-entry array is filled in the old order.
	struct nf_hook_entries *e = nullptr;
	if (num > skip) {
		// Without memory the dummies stay: they accept.
		e = nf_hook_entries_alloc(num - skip);
		if (!e)
			return nullptr;
		const struct nf_hook_ops **new_ops = nf_hook_entries_ops(e);
		for (unsigned int i = 0, j = 0; i < num; i++) {
			if (orig_ops[i] == &nf_hook_dummy_ops)
				continue;
			e->hooks[j] = old->hooks[i];
			new_ops[j++] = orig_ops[i];
		}
	}
	// Published after the copy is complete, so a reader sees either the whole old array or the
	// whole new one. The caller must pass the returned array to nf_hook_entries_free, as readers
	// may still be in it.
	rcu_assign_pointer(*pp, e);
	return old;
}

// Turns reg's entry into an accepting dummy in place: whether it was there.
static bool nf_hook_entry_retire(struct nf_hook_entries *old, const struct nf_hook_ops *reg)
{
	const struct nf_hook_ops **orig_ops = nf_hook_entries_ops(old);

	// Matching is by address, so the caller must pass the same ops object it registered, not an
	// equal copy. Just the first match is retired.
	for (unsigned int i = 0; i < old->num_hook_entries; i++) {
		if (orig_ops[i] != reg)
			continue;
		// A packet walking the array now runs either the old hook or the dummy.
		WRITE_ONCE(old->hooks[i].hook, nf_accept_all);
		// The ops slot marks the entry for the next grow or shrink. The entry's priv is left as it
		// was, which does no harm because nf_accept_all ignores it.
		WRITE_ONCE(orig_ops[i], &nf_hook_dummy_ops);
		return true;
	}
	return false;
}

// A null device gives false, so per-device hooks without a device are refused by the callers.
static bool dev_in_net(const struct net_device *dev, const struct net_namespace *net)
{
	return dev && net_eq(dev_net(dev), net);
}

// Where the array of a (family, hook, device) lives, or null.
static struct nf_hook_entries **nf_hook_entry_head(struct net_namespace *net, int pf, unsigned int hooknum,
						   struct net_device *dev)
{
	// The address returned is that of the array pointer, not of the array, so that callers can
	// replace the array. Protocol families keep theirs in the namespace, ingress and egress in the
	// device.
	switch (pf) {
	case NFPROTO_IPV4:
		if (hooknum < ARRAY_SIZE(net->nf.hooks_ipv4))
			return net->nf.hooks_ipv4 + hooknum;
		break;
	case NFPROTO_IPV6:
		if (hooknum < ARRAY_SIZE(net->nf.hooks_ipv6))
			return net->nf.hooks_ipv6 + hooknum;
		break;
	case NFPROTO_ARP:
		if (hooknum < ARRAY_SIZE(net->nf.hooks_arp))
			return net->nf.hooks_arp + hooknum;
		break;
	case NFPROTO_BRIDGE:
		if (hooknum < ARRAY_SIZE(net->nf.hooks_bridge))
			return net->nf.hooks_bridge + hooknum;
		break;
	// Ingress of the inet family and of the netdev family share one array per device, so hooks of
	// both are ordered together by priority.
	case NFPROTO_INET:
		if (hooknum == NF_INET_INGRESS && dev_in_net(dev, net))
			return &dev->nf_ingress_hooks;
		break;
	case NFPROTO_NETDEV:
		if (hooknum == NF_NETDEV_INGRESS && dev_in_net(dev, net))
			return &dev->nf_ingress_hooks;
		if (hooknum == NF_NETDEV_EGRESS && dev_in_net(dev, net))
			return &dev->nf_egress_hooks;
		break;
	}
	WARN_ON_ONCE(1);
	return nullptr;
}

static bool nf_ingress_point(int pf, unsigned int hooknum)
{
	return (pf == NFPROTO_NETDEV && hooknum == NF_NETDEV_INGRESS) ||
	       (pf == NFPROTO_INET && hooknum == NF_INET_INGRESS);
}

static bool nf_egress_point(int pf, unsigned int hooknum)
{
	return pf == NFPROTO_NETDEV && hooknum == NF_NETDEV_EGRESS;
}

static int nf_register_net_hook_family(struct net_namespace *net, int pf, const struct nf_hook_ops *reg)
{
	// Checked before the lookup so that a bad device or hook number gives a plain -EINVAL, without
	// the warning in nf_hook_entry_head.
	if (pf == NFPROTO_NETDEV) {
		if (reg->hooknum > NF_NETDEV_EGRESS || !dev_in_net(reg->dev, net))
			return -EINVAL;
	} else if (pf == NFPROTO_INET && !dev_in_net(reg->dev, net)) {
		return -EINVAL;
	}
	struct nf_hook_entries **pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);
	if (!pp)
		return -EINVAL;

	// Held from reading the old array to publishing the new one. Two registrations growing the
	// same old array at once would otherwise each publish a copy lacking the other's hook.
	mutex_lock(&nf_hook_mutex);
	struct nf_hook_entries *p = rcu_dereference_protected(*pp, true);
	struct nf_hook_entries *new_hooks = nf_hook_entries_grow(p, reg);
	if (!IS_ERR(new_hooks))
		rcu_assign_pointer(*pp, new_hooks);
	mutex_unlock(&nf_hook_mutex);
	if (IS_ERR(new_hooks))
		return (int)PTR_ERR(new_hooks);

	// Counted once the hook is in place, so the failure paths above have nothing to take back.
	// Unregistering lowers the count just when it really retired an entry.
	if (nf_ingress_point(pf, reg->hooknum))
		net_inc_ingress_queue();
	if (nf_egress_point(pf, reg->hooknum))
		net_inc_egress_queue();
	// p is null for the first hook at this point, which nf_hook_entries_free accepts.
	nf_hook_entries_free(p);
	return 0;
}

static void nf_unregister_net_hook_family(struct net_namespace *net, int pf, const struct nf_hook_ops *reg)
{
	struct nf_hook_entries **pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);

	if (!pp)
		return;
	mutex_lock(&nf_hook_mutex);
	struct nf_hook_entries *p = rcu_dereference_protected(*pp, true);
	if (WARN_ON_ONCE(!p)) {
		mutex_unlock(&nf_hook_mutex);
		return;
	}
	if (nf_hook_entry_retire(p, reg)) {
		if (nf_ingress_point(pf, reg->hooknum))
			net_dec_ingress_queue();
		if (nf_egress_point(pf, reg->hooknum))
			net_dec_egress_queue();
	} else {
		WARN_ONCE(1, "hook not found, pf %d num %d", pf, reg->hooknum);
	}
	// Runs even if reg was not found, and so also clears dummies left behind by an earlier shrink
	// that got no memory. From here p is the array to free, or null if the current one stays in
	// use.
	p = nf_hook_entries_try_shrink(p, pp);
	mutex_unlock(&nf_hook_mutex);
	if (!p)
		return;
	nf_queue_nf_hook_drop(net);
	nf_hook_entries_free(p);
}

// inet hooks other than ingress stand for the same hook on IPv4 and IPv6.
static bool nf_inet_pair(const struct nf_hook_ops *reg)
{
	return reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS;
}

// The arrays keep the pointer to reg, so it must stay valid and unmoved until it is unregistered.
// For an inet pair the same object sits in the IPv4 and IPv6 arrays, and a failure on IPv6 takes
// the IPv4 one out again, so the caller gets both or neither.
int nf_register_net_hook(struct net_namespace *net, const struct nf_hook_ops *reg)
{
	if (!nf_inet_pair(reg))
		return nf_register_net_hook_family(net, reg->pf, reg);
	int err = nf_register_net_hook_family(net, NFPROTO_IPV4, reg);
	if (err < 0)
		return err;
	err = nf_register_net_hook_family(net, NFPROTO_IPV6, reg);
	if (err < 0)
		nf_unregister_net_hook_family(net, NFPROTO_IPV4, reg);
	return err;
}

// A packet may still be running the hook when this returns, as the walk takes no lock. Whatever
// the hook uses must outlive a grace period.
void nf_unregister_net_hook(struct net_namespace *net, const struct nf_hook_ops *reg)
{
	if (nf_inet_pair(reg)) {
		nf_unregister_net_hook_family(net, NFPROTO_IPV4, reg);
		nf_unregister_net_hook_family(net, NFPROTO_IPV6, reg);
	} else {
		nf_unregister_net_hook_family(net, reg->pf, reg);
	}
}

int nf_register_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		int err = nf_register_net_hook(net, &reg[i]);
		if (err) {
			// i is the index that failed, so exactly the hooks before it are undone: a failure at
			// index 2 removes 0 and 1.
			nf_unregister_net_hooks(net, reg, i);
			return err;
		}
	}
	return 0;
}

void nf_unregister_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		nf_unregister_net_hook(net, &reg[i]);
}

// For arrays whose head the caller owns. nf_hook_mutex is not taken and no ingress or egress count
// is touched, so the caller must serialise updates of *pp itself.
int nf_hook_entries_insert_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg)
{
	struct nf_hook_entries *p = *pp, *new_hooks = nf_hook_entries_grow(p, reg);

	if (IS_ERR(new_hooks))
		return (int)PTR_ERR(new_hooks);
	rcu_assign_pointer(*pp, new_hooks);
	nf_hook_entries_free(p);
	return 0;
}

void nf_hook_entries_delete_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg)
{
	struct nf_hook_entries *p = *pp;

	if (WARN_ON_ONCE(!p) || !nf_hook_entry_retire(p, reg))
		return;
	// When the shrink fails or has nothing to drop it returns null, and the free does nothing.
	nf_hook_entries_free(nf_hook_entries_try_shrink(p, pp));
}

/* ---- Traversal ---- */

int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int s)
{
	// Starts at s, so a walk can resume in the middle of the array. The result 1 means that the
	// hooks from s on let the packet pass and the caller still has it; otherwise the caller must
	// not touch skb again.
	for (; s < e->num_hook_entries; s++) {
		const struct nf_hook_entry *entry = &e->hooks[s];
		unsigned int verdict = READ_ONCE(entry->hook)(entry->priv, skb, state);
		int ret;

		switch (verdict & NF_VERDICT_MASK) {
		case NF_VERDICT_ACCEPT:
			break;
		case NF_VERDICT_DROP:
			kfree_skb_reason(skb, DROP_REASON_NETFILTER_DROP);
			// The verdict's upper part may carry an error number: 13 there returns -13. Zero
			// becomes -EPERM, so a drop is not mistaken for the 0 of a stolen packet.
			ret = -(int)(s16)(verdict >> NF_VERDICT_NUMBER_SHIFT);
			return ret ? ret : -EPERM;
		case NF_VERDICT_QUEUE:
			ret = nf_queue(skb, state, s, verdict);
			// 1 from nf_queue means carry on: the break leaves the switch and the loop goes to the
			// next hook.
			if (ret == 1)
				break;
			return ret;
		default:
			// Stolen, and what only reinjection gives a meaning: the hook has the packet.
			return 0;
		}
	}
	return 1;
}

void nf_hook_slow_list(struct list_head *head, struct nf_hook_state *state, const struct nf_hook_entries *e)
{
	struct sk_buff *skb, *next;
	LIST_HEAD(sublist);

	// next is fetched beforehand and skb unlinked before the hooks run, since they may free or
	// keep it. Every packet is taken off head, so splicing the survivors back leaves head with
	// just those, in their old order.
	list_for_each_entry_safe(skb, next, head, list) {
		skb_list_del_init(skb);
		if (nf_hook_slow(skb, state, e, 0) == 1)
			list_add_tail(&skb->list, &sublist);
	}
	list_splice(&sublist, head);
}

/* ---- Namespaces and start-up ---- */

static int netfilter_net_init(struct net_namespace *net)
{
	// Null is the empty state that grow and the unregister path expect.
	for (auto &p : net->nf.hooks_ipv4)
		p = nullptr;
	for (auto &p : net->nf.hooks_ipv6)
		p = nullptr;
	for (auto &p : net->nf.hooks_arp)
		p = nullptr;
	for (auto &p : net->nf.hooks_bridge)
		p = nullptr;
	// Looked up again each time, as every per-namespace directory is.
	net->nf.proc_netfilter = _proc_mkdir("netfilter", 0, net->proc_dir, net, true);
	if (!net->nf.proc_netfilter) {
		if (!net_eq(net, &init_net))
			pr_err("cannot create netfilter proc entry");
		return -ENOMEM;
	}
	return 0;
}

static void netfilter_net_exit(struct net_namespace *net)
{
	remove_proc_entry("netfilter", net->proc_dir);
	net->nf.proc_netfilter = nullptr;
}

static struct pernet_operations netfilter_net_ops = {
	.ops_link = LIST_HEAD_INIT(netfilter_net_ops.ops_link),
	.init = netfilter_net_init,
	.pre_exit = nullptr,
	.exit = netfilter_net_exit,
};

int netfilter_init(void)
{
	int ret = register_pernet_subsys(&netfilter_net_ops);

	if (ret < 0)
		return ret;
	ret = netfilter_lwtunnel_init();
	if (ret < 0)
		goto err_lwtunnel;
	ret = netfilter_log_init();
	if (ret < 0)
		goto err_log;
	return 0;

// The labels undo the steps in reverse and fall through: a failed log setup undoes the tunnel part
// and then the namespace operations, a failed tunnel setup just the latter.
err_log:
	netfilter_lwtunnel_fini();
err_lwtunnel:
	unregister_pernet_subsys(&netfilter_net_ops);
	return ret;
}
