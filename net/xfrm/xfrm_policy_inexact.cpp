// Inexact policies: selectors with prefixes shorter than the exact tables'
// thresholds. They live in bins, one per (namespace, if_id, family,
// direction, type), spread over prefix trees by destination and source so
// that a flow lookup evaluates only the few lists covering its addresses.
// Trees change with the bin's counter odd; nodes and bins are freed after a
// grace period, so lock-free readers may run alongside any change.
#include <net/xfrm.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/jhash.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rhashtable.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

/* ---- The shared bin table ---- */

static struct rhashtable xfrm_policy_bins_table;

static u32 xfrm_bin_key_hash(const struct xfrm_policy_bin_key *k, u32 seed)
{
	return jhash_3words((u32)k->type << 24 | (u32)k->dir << 16 | k->family, k->if_id, k->net->hash_salt, seed);
}

static u32 xfrm_bin_hashfn(const void *data, u32 len, u32 seed)
{
	(void)len;
	return xfrm_bin_key_hash((const struct xfrm_policy_bin_key *)data, seed);
}

static u32 xfrm_bin_obj_hashfn(const void *data, u32 len, u32 seed)
{
	(void)len;
	return xfrm_bin_key_hash(&((const struct xfrm_policy_bin *)data)->key, seed);
}

static int xfrm_bin_obj_cmpfn(struct rhashtable_cmp_arg *arg, const void *obj)
{
	return memcmp(arg->key, &((const struct xfrm_policy_bin *)obj)->key, sizeof(struct xfrm_policy_bin_key));
}

static const struct rhashtable_params xfrm_bin_params = {
	.key_len = sizeof(struct xfrm_policy_bin_key),
	.key_offset = offsetof(struct xfrm_policy_bin, key),
	.head_offset = offsetof(struct xfrm_policy_bin, hash_link),
	.automatic_shrinking = true,
	.hashfn = xfrm_bin_hashfn,
	.obj_hashfn = xfrm_bin_obj_hashfn,
	.obj_cmpfn = xfrm_bin_obj_cmpfn,
};
static_assert(offsetof(struct xfrm_policy_bin, hash_link) == sizeof(struct xfrm_policy_bin_key));

int xfrm_policy_bins_init(void) { return rhashtable_init(&xfrm_policy_bins_table, &xfrm_bin_params); }

struct xfrm_policy_bin *xfrm_policy_bin_lookup(struct net_namespace *net, u8 type, u16 family, u8 dir, u32 if_id)
{
	struct xfrm_policy_bin_key k;
	struct xfrm_policy_bin *bin;

	memset(&k, 0, sizeof(k));
	k.net = net;
	k.if_id = if_id;
	k.family = family;
	k.dir = dir;
	k.type = type;
	rcu_read_lock();
	bin = (struct xfrm_policy_bin *)rhashtable_lookup(&xfrm_policy_bins_table, &k, xfrm_bin_params);
	rcu_read_unlock();
	return bin;
}

static void xfrm_bin_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct xfrm_policy_bin, rcu)); }
static void xfrm_node_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct xfrm_policy_node, rcu)); }
static void xfrm_node_free(struct xfrm_policy_node *node) { call_rcu(&node->rcu, xfrm_node_free_rcu); }

static struct xfrm_policy_bin *xfrm_policy_bin_get(struct xfrm_policy *pol, u8 dir)
{
	struct net_namespace *net = pol->net;
	struct xfrm_policy_bin *bin, *prev;

	bin = xfrm_policy_bin_lookup(net, pol->type, pol->family, dir, pol->if_id);
	if (bin)
		return bin;
	// Under the policy lock: no sleeping allocation.
	bin = (struct xfrm_policy_bin *)kzalloc(sizeof(*bin), GFP_ATOMIC);
	if (!bin)
		return nullptr;
	bin->key.net = net;
	bin->key.if_id = pol->if_id;
	bin->key.family = pol->family;
	bin->key.dir = dir;
	bin->key.type = pol->type;
	INIT_HLIST_HEAD(&bin->any);
	bin->dst_tree = RB_ROOT;
	bin->src_tree = RB_ROOT;
	seqcount_init(&bin->seq);
	prev = (struct xfrm_policy_bin *)__rhashtable_insert_fast(&xfrm_policy_bins_table, &bin->key, &bin->hash_link,
								 false);
	if (!prev) {
		list_add(&bin->net_link, &net->xfrm.bins);
		return bin;
	}
	kfree(bin);
	return IS_ERR(prev) ? nullptr : prev;
}

/* ---- Address comparison ---- */

static inline u32 xfrm_prefix_mask32(unsigned int bits)
{
	if (!bits)
		return 0;
	if (bits >= 32)
		return ~0u;
	return ~0u << (32 - bits);
}

static int xfrm_policy_addr_delta(const union xfrm_address *a, const union xfrm_address *b, u8 prefixlen, u16 family)
{
	switch (family) {
	case AF_INET: {
		u32 mask = xfrm_prefix_mask32(prefixlen);
		u32 ma = be32_to_cpu(a->a4) & mask, mb = be32_to_cpu(b->a4) & mask;

		return ma < mb ? -1 : ma > mb ? 1 : 0;
	}
	case AF_INET6: {
		unsigned int bits = prefixlen > 128 ? 128 : prefixlen;
		unsigned int words = bits / 32, rest = bits % 32;

		if (words) {
			int delta = memcmp(a->a6, b->a6, words * 4);
			if (delta)
				return delta;
		}
		if (rest) {
			u32 mask = xfrm_prefix_mask32(rest);
			u32 ma = be32_to_cpu(a->a6[words]) & mask, mb = be32_to_cpu(b->a6[words]) & mask;

			return ma < mb ? -1 : ma > mb ? 1 : 0;
		}
		return 0;
	}
	default:
		return 0;
	}
}

static bool xfrm_addr_any(const union xfrm_address *a, u16 family)
{
	if (family == AF_INET)
		return a->a4 == 0;
	return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
}

static bool xfrm_addr_wildcard(const union xfrm_address *a, u8 prefixlen, u16 family)
{
	return xfrm_addr_any(a, family) || prefixlen < (family == AF_INET ? 16 : 48);
}

/* ---- Re-inserting policies and nodes ---- */

static void xfrm_policy_mark_for_reinsert(struct hlist_head *list)
{
	struct xfrm_policy *pol;
	struct hlist_node *tmp;

	hlist_for_each_entry_safe(pol, tmp, list, bydst) {
		pol->reinsert = true;
		hlist_del_init_rcu(&pol->bydst);
	}
}

// Marked policies join the node's list in (priority, pos) order, oldest first.
static void xfrm_policy_reinsert(struct net_namespace *net, struct xfrm_policy_node *node, u16 family)
{
	struct xfrm_policy *policy;

	list_for_each_entry_reverse(policy, &net->xfrm.policy_all, walk.all) {
		struct hlist_node *prev = nullptr;
		struct xfrm_policy *p;
		bool in_s, in_d;

		if (policy->walk.dead || !policy->reinsert)
			continue;
		WARN_ON_ONCE(policy->family != family);
		policy->reinsert = false;
		hlist_for_each_entry(p, &node->policies, bydst) {
			if (p->priority < policy->priority ||
			    (p->priority == policy->priority && p->pos < policy->pos))
				prev = &p->bydst;
			else
				break;
		}
		if (prev && !xfrm_policy_is_packet_offload(policy))
			hlist_add_behind_rcu(&policy->bydst, prev);
		else
			hlist_add_head_rcu(&policy->bydst, &node->policies);

		in_s = !xfrm_policy_addr_delta(&policy->selector.saddr, &node->addr, node->prefixlen, family) &&
		       policy->selector.prefixlen_s >= node->prefixlen;
		in_d = !xfrm_policy_addr_delta(&policy->selector.daddr, &node->addr, node->prefixlen, family) &&
		       policy->selector.prefixlen_d >= node->prefixlen;
		WARN_ONCE(!in_s && !in_d, "xfrm: policy outside its node's prefix\n");
	}
}

// Moves node n into tree t, merging it with a node whose prefix overlaps.
static void xfrm_policy_node_reinsert(struct net_namespace *net, struct xfrm_policy_node *n, struct rb_root *t,
				      u16 family)
{
	struct rb_node **p, *parent;

	WARN_ON_ONCE(!RB_EMPTY_ROOT(&n->subtree));
restart:
	parent = nullptr;
	p = &t->node;
	while (*p) {
		struct xfrm_policy_node *node = rb_entry(*p, struct xfrm_policy_node, node);
		u8 prefixlen = node->prefixlen < n->prefixlen ? node->prefixlen : n->prefixlen;
		int delta = xfrm_policy_addr_delta(&n->addr, &node->addr, prefixlen, family);

		parent = *p;
		if (delta < 0) {
			p = &parent->left;
		} else if (delta > 0) {
			p = &parent->right;
		} else {
			bool same = node->prefixlen == n->prefixlen;

			xfrm_policy_mark_for_reinsert(&n->policies);
			node->prefixlen = prefixlen;
			xfrm_policy_reinsert(net, node, family);
			xfrm_node_free(n);
			if (same)
				return;
			rb_erase(*p, t);
			n = node;
			goto restart;
		}
	}
	rb_link_node_rcu(&n->node, parent, p);
	rb_insert_color(&n->node, t);
}

// Merges v (already out of its tree) into n.
static void xfrm_policy_node_merge(struct net_namespace *net, struct xfrm_policy_node *v, struct xfrm_policy_node *n,
				   u16 family)
{
	struct rb_node *rnode;

	while ((rnode = rb_first(&v->subtree)) != nullptr) {
		struct xfrm_policy_node *node = rb_entry(rnode, struct xfrm_policy_node, node);

		rb_erase(&node->node, &v->subtree);
		xfrm_policy_node_reinsert(net, node, &n->subtree, family);
	}
	xfrm_policy_mark_for_reinsert(&v->policies);
	xfrm_policy_reinsert(net, n, family);
}

static struct xfrm_policy_node *xfrm_policy_node_insert(struct net_namespace *net, struct rb_root *root,
							const union xfrm_address *addr, u8 prefixlen, u16 family)
{
	struct xfrm_policy_node *cached = nullptr, *node;
	struct rb_node **p, *parent;

restart:
	parent = nullptr;
	p = &root->node;
	while (*p) {
		int delta;

		node = rb_entry(*p, struct xfrm_policy_node, node);
		parent = *p;
		delta = xfrm_policy_addr_delta(addr, &node->addr, node->prefixlen, family);
		if (delta == 0 && prefixlen >= node->prefixlen) {
			WARN_ONCE(cached != nullptr, "xfrm: inexact policies lost\n");
			return node;
		}
		p = delta < 0 ? &parent->left : &parent->right;
		if (prefixlen < node->prefixlen) {
			if (xfrm_policy_addr_delta(addr, &node->addr, prefixlen, family))
				continue;
			// node lies inside the new, shorter prefix.
			rb_erase(&node->node, root);
			if (!cached) {
				node->addr = *addr;
				node->prefixlen = prefixlen;
				cached = node;
			} else {
				xfrm_policy_node_merge(net, node, cached, family);
				xfrm_node_free(node);
			}
			goto restart;
		}
	}
	node = cached;
	if (!node) {
		node = (struct xfrm_policy_node *)kzalloc(sizeof(*node), GFP_ATOMIC);
		if (!node)
			return nullptr;
		node->addr = *addr;
		node->prefixlen = prefixlen;
	}
	rb_link_node_rcu(&node->node, parent, p);
	rb_insert_color(&node->node, root);
	return node;
}

static struct xfrm_policy_node *xfrm_bin_node_insert(struct xfrm_policy_bin *bin, struct rb_root *root,
						     const union xfrm_address *addr, u8 prefixlen, u16 family)
{
	struct xfrm_policy_node *n;

	write_seqcount_begin(&bin->seq);
	n = xfrm_policy_node_insert(bin->key.net, root, addr, prefixlen, family);
	write_seqcount_end(&bin->seq);
	return n;
}

static struct hlist_head *xfrm_policy_bin_chain(struct xfrm_policy_bin *bin, const struct xfrm_policy *policy)
{
	const struct xfrm_selector *sel = &policy->selector;
	u16 family = policy->family;
	bool dst_wild = xfrm_addr_wildcard(&sel->daddr, sel->prefixlen_d, family);
	bool src_wild = xfrm_addr_wildcard(&sel->saddr, sel->prefixlen_s, family);
	struct xfrm_policy_node *n;

	if (dst_wild && src_wild)
		return &bin->any;
	if (dst_wild) {
		n = xfrm_bin_node_insert(bin, &bin->src_tree, &sel->saddr, sel->prefixlen_s, family);
		return n ? &n->policies : nullptr;
	}
	n = xfrm_bin_node_insert(bin, &bin->dst_tree, &sel->daddr, sel->prefixlen_d, family);
	if (!n)
		return nullptr;
	if (src_wild)
		return &n->policies;
	n = xfrm_bin_node_insert(bin, &n->subtree, &sel->saddr, sel->prefixlen_s, family);
	return n ? &n->policies : nullptr;
}

static void xfrm_policy_inexact_list_insert(struct xfrm_policy *policy, u8 dir)
{
	struct hlist_head *chain = &policy->net->xfrm.inexact[dir];
	struct hlist_node *after = nullptr;
	struct xfrm_policy *pol, *delpol = nullptr;
	u32 i = 0;

	hlist_for_each_entry(pol, chain, inexact_link) {
		if (xfrm_policy_same(pol, policy)) {
			if (delpol) {
				WARN_ON_ONCE(1);
			} else {
				delpol = pol;
				if (policy->priority > pol->priority)
					continue;
				break;
			}
		}
		if (policy->priority >= pol->priority)
			after = &pol->inexact_link;
		else if (delpol)
			break;
	}
	if (after && !xfrm_policy_is_packet_offload(policy))
		hlist_add_behind_rcu(&policy->inexact_link, after);
	else
		hlist_add_head_rcu(&policy->inexact_link, chain);
	hlist_for_each_entry(pol, chain, inexact_link)
		pol->pos = i++;
}

struct xfrm_policy *xfrm_policy_inexact_insert(struct xfrm_policy *policy, u8 dir, int excl)
{
	struct xfrm_policy_bin *bin;
	struct xfrm_policy *delpol;
	struct hlist_head *chain;

	bin = xfrm_policy_bin_get(policy, dir);
	if (!bin)
		return (struct xfrm_policy *)ERR_PTR(-ENOMEM);
	chain = xfrm_policy_bin_chain(bin, policy);
	if (!chain) {
		xfrm_policy_bin_prune(bin, false);
		return (struct xfrm_policy *)ERR_PTR(-ENOMEM);
	}
	delpol = xfrm_policy_chain_insert(chain, policy, excl);
	if (IS_ERR(delpol)) {
		xfrm_policy_bin_prune(bin, false);
		return delpol;
	}
	xfrm_policy_inexact_list_insert(policy, dir);
	if (delpol)
		xfrm_policy_bin_prune(bin, false);
	return delpol;
}

/* ---- Pruning ---- */

static void xfrm_policy_tree_gc(struct rb_root *root, bool net_exit)
{
	struct rb_node *rn = rb_first(root);

	while (rn) {
		struct xfrm_policy_node *node = rb_entry(rn, struct xfrm_policy_node, node);

		xfrm_policy_tree_gc(&node->subtree, net_exit);
		rn = rb_next(rn);
		if (!hlist_empty(&node->policies) || !RB_EMPTY_ROOT(&node->subtree)) {
			WARN_ON_ONCE(net_exit);
			continue;
		}
		rb_erase(&node->node, root);
		xfrm_node_free(node);
	}
}

void xfrm_policy_bin_prune(struct xfrm_policy_bin *bin, bool net_exit)
{
	write_seqcount_begin(&bin->seq);
	xfrm_policy_tree_gc(&bin->dst_tree, net_exit);
	xfrm_policy_tree_gc(&bin->src_tree, net_exit);
	write_seqcount_end(&bin->seq);

	if (!RB_EMPTY_ROOT(&bin->dst_tree) || !RB_EMPTY_ROOT(&bin->src_tree) || !hlist_empty(&bin->any)) {
		WARN_ON_ONCE(net_exit);
		return;
	}
	if (rhashtable_remove_fast(&xfrm_policy_bins_table, &bin->hash_link, xfrm_bin_params) == 0) {
		list_del(&bin->net_link);
		call_rcu(&bin->rcu, xfrm_bin_free_rcu);
	}
}

void xfrm_policy_bin_prune_locked(struct xfrm_policy_bin *bin)
{
	struct net_namespace *net = bin->key.net;

	spin_lock_bh(&net->xfrm.policy_lock);
	xfrm_policy_bin_prune(bin, false);
	spin_unlock_bh(&net->xfrm.policy_lock);
}

void xfrm_policy_bins_prune_net(struct net_namespace *net, bool net_exit)
{
	struct xfrm_policy_bin *bin, *t;

	list_for_each_entry_safe(bin, t, &net->xfrm.bins, net_link)
		xfrm_policy_bin_prune(bin, net_exit);
}

void xfrm_policy_bins_flush(struct net_namespace *net) { xfrm_policy_bins_prune_net(net, false); }

/* ---- Candidates for a flow ---- */

static struct xfrm_policy_node *xfrm_policy_tree_lookup(const struct rb_root *root, const seqcount_t *seq,
							const union xfrm_address *addr, u16 family)
{
	unsigned int s;
	struct rb_node *rn;

again:
	s = read_seqcount_begin(seq);
	rn = rcu_dereference(root->node);
	while (rn) {
		struct xfrm_policy_node *node = rb_entry(rn, struct xfrm_policy_node, node);
		int delta = xfrm_policy_addr_delta(addr, &node->addr, node->prefixlen, family);

		if (delta < 0)
			rn = rcu_dereference(rn->left);
		else if (delta > 0)
			rn = rcu_dereference(rn->right);
		else
			return node;
	}
	if (read_seqcount_retry(seq, s))
		goto again;
	return nullptr;
}

bool xfrm_policy_find_candidates(struct xfrm_policy_candidates *cand, struct xfrm_policy_bin *bin,
				 const union xfrm_address *saddr, const union xfrm_address *daddr)
{
	struct xfrm_policy_node *n;
	u16 family;

	memset(cand, 0, sizeof(*cand));
	if (!bin)
		return false;
	family = bin->key.family;
	cand->lists[XFRM_CAND_ANY] = &bin->any;
	n = xfrm_policy_tree_lookup(&bin->dst_tree, &bin->seq, daddr, family);
	if (n) {
		cand->lists[XFRM_CAND_DST] = &n->policies;
		n = xfrm_policy_tree_lookup(&n->subtree, &bin->seq, saddr, family);
		if (n)
			cand->lists[XFRM_CAND_BOTH] = &n->policies;
	}
	n = xfrm_policy_tree_lookup(&bin->src_tree, &bin->seq, saddr, family);
	if (n)
		cand->lists[XFRM_CAND_SRC] = &n->policies;
	return true;
}

/* ---- Threshold rebuild ---- */

static void xfrm_rebuild_bits(const struct xfrm_policy_thresholds *t, int dir, u16 family, u8 *dbits, u8 *sbits)
{
	// Outbound selectors name the remote end as destination.
	bool out = dir == XFRM_POLICY_OUT;

	if (family == AF_INET) {
		*dbits = out ? t->rbits4 : t->lbits4;
		*sbits = out ? t->lbits4 : t->rbits4;
	} else {
		*dbits = out ? t->rbits6 : t->lbits6;
		*sbits = out ? t->lbits6 : t->rbits6;
	}
}

void xfrm_policy_rebuild_work(struct work_struct *work)
{
	struct net_namespace *net = container_of(work, struct net_namespace, xfrm.thresholds.work);
	struct xfrm_policy_thresholds th;
	struct xfrm_policy *policy;
	unsigned int seq;

	mutex_lock(&xfrm_policy_table_mutex);
	do {
		seq = read_seqbegin(&net->xfrm.thresholds.lock);
		th.lbits4 = net->xfrm.thresholds.lbits4;
		th.rbits4 = net->xfrm.thresholds.rbits4;
		th.lbits6 = net->xfrm.thresholds.lbits6;
		th.rbits6 = net->xfrm.thresholds.rbits6;
	} while (read_seqretry(&net->xfrm.thresholds.lock, seq));

	spin_lock_bh(&net->xfrm.policy_lock);
	write_seqcount_begin(&net->xfrm.hash_generation);

	// Allocate before anything moves, so that a failure leaves every policy in place.
	list_for_each_entry(policy, &net->xfrm.policy_all, walk.all) {
		struct xfrm_policy_bin *bin;
		int dir;
		u8 dbits, sbits;

		if (policy->walk.dead)
			continue;
		dir = xfrm_policy_id2dir(policy->index);
		if (dir >= XFRM_POLICY_MAX)
			continue;
		xfrm_rebuild_bits(&th, dir, policy->family, &dbits, &sbits);
		if (policy->selector.prefixlen_d < dbits || policy->selector.prefixlen_s < sbits)
			continue;
		bin = xfrm_policy_bin_get(policy, (u8)dir);
		if (!bin || !xfrm_policy_bin_chain(bin, policy))
			goto out_unlock;
	}

	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy_exact_table *t = &net->xfrm.exact[dir];
		struct hlist_node *n;

		hlist_for_each_entry_safe(policy, n, &net->xfrm.inexact[dir], inexact_link) {
			hlist_del_init_rcu(&policy->bydst);
			hlist_del_init(&policy->inexact_link);
		}
		for (int i = (int)t->hmask; i >= 0; i--)
			hlist_for_each_entry_safe(policy, n, &t->table[i], bydst)
				hlist_del_init_rcu(&policy->bydst);
		if (dir == XFRM_POLICY_OUT) {
			t->dbits4 = th.rbits4;
			t->sbits4 = th.lbits4;
			t->dbits6 = th.rbits6;
			t->sbits6 = th.lbits6;
		} else {
			t->dbits4 = th.lbits4;
			t->sbits4 = th.rbits4;
			t->dbits6 = th.lbits6;
			t->sbits6 = th.rbits6;
		}
	}

	list_for_each_entry_reverse(policy, &net->xfrm.policy_all, walk.all) {
		struct hlist_node *prev = nullptr;
		struct hlist_head *chain;
		struct xfrm_policy *p;
		int dir;

		if (policy->walk.dead)
			continue;
		dir = xfrm_policy_id2dir(policy->index);
		if (dir >= XFRM_POLICY_MAX)
			continue;
		chain = xfrm_policy_hash_bysel(net, &policy->selector, policy->family, dir);
		if (!chain) {
			void *p2 = xfrm_policy_inexact_insert(policy, (u8)dir, 0);

			WARN_ONCE(IS_ERR(p2), "reinsert: %ld\n", PTR_ERR(p2));
			continue;
		}
		hlist_for_each_entry(p, chain, bydst) {
			if (policy->priority >= p->priority)
				prev = &p->bydst;
			else
				break;
		}
		if (prev && !xfrm_policy_is_packet_offload(policy))
			hlist_add_behind_rcu(&policy->bydst, prev);
		else
			hlist_add_head_rcu(&policy->bydst, chain);
	}

out_unlock:
	xfrm_policy_bins_flush(net);
	write_seqcount_end(&net->xfrm.hash_generation);
	spin_unlock_bh(&net->xfrm.policy_lock);
	mutex_unlock(&xfrm_policy_table_mutex);
}

/* ---- Selector match ---- */

static bool xfrm_addr4_match(__be32 a, __be32 b, u8 prefixlen)
{
	if (!prefixlen)
		return true;
	return !((be32_to_cpu(a) ^ be32_to_cpu(b)) & xfrm_prefix_mask32(prefixlen));
}

static bool xfrm_addr6_match(const struct in6_addr *a, const union xfrm_address *b, u8 prefixlen)
{
	unsigned int bits = prefixlen > 128 ? 128 : prefixlen;
	unsigned int words = bits / 32, rest = bits % 32;

	if (words && memcmp(a->s6_addr32, b->a6, words * 4))
		return false;
	if (rest)
		return !((be32_to_cpu(a->s6_addr32[words]) ^ be32_to_cpu(b->a6[words])) & xfrm_prefix_mask32(rest));
	return true;
}

// What stands for the ports of a flow whose protocol has none.
static void xfrm_flow_ports(const u8 *uli, u8 proto, __be16 *dport, __be16 *sport)
{
	switch (proto) {
	case 6:	  // TCP
	case 17:  // UDP
	case 132: // SCTP
	case 136: // UDP-Lite
		memcpy(dport, uli, 2);
		memcpy(sport, uli + 2, 2);
		break;
	case 1:	 // ICMP
	case 58: // ICMPv6: type first, then code
		*dport = cpu_to_be16(uli[1]);
		*sport = cpu_to_be16(uli[0]);
		break;
	case 47: { // GRE: the key's halves
		__be32 key;

		memcpy(&key, uli, 4);
		*dport = cpu_to_be16((u16)(be32_to_cpu(key) & 0xffff));
		*sport = cpu_to_be16((u16)(be32_to_cpu(key) >> 16));
		break;
	}
	case 135: // mobility header: its message type
		*dport = 0;
		*sport = cpu_to_be16(uli[0]);
		break;
	default:
		*dport = 0;
		*sport = 0;
		break;
	}
}

bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family)
{
	const struct flowi_common *c = &fl->u.__fl_common;
	__be16 dport, sport;

	switch (family) {
	case AF_INET: {
		const struct flowi4 *fl4 = &fl->u.ip4;

		if (!xfrm_addr4_match(fl4->daddr, sel->daddr.a4, sel->prefixlen_d) ||
		    !xfrm_addr4_match(fl4->saddr, sel->saddr.a4, sel->prefixlen_s))
			return false;
		xfrm_flow_ports((const u8 *)&fl4->uli, c->proto, &dport, &sport);
		break;
	}
	case AF_INET6: {
		const struct flowi6 *fl6 = &fl->u.ip6;

		if (!xfrm_addr6_match(&fl6->daddr, &sel->daddr, sel->prefixlen_d) ||
		    !xfrm_addr6_match(&fl6->saddr, &sel->saddr, sel->prefixlen_s))
			return false;
		xfrm_flow_ports((const u8 *)&fl6->dport, c->proto, &dport, &sport);
		break;
	}
	default:
		return false;
	}
	return !((dport ^ sel->dport) & sel->dport_mask) && !((sport ^ sel->sport) & sel->sport_mask) &&
	       (sel->proto == 0 || sel->proto == c->proto) && (sel->ifindex == 0 || sel->ifindex == c->oif);
}
EXPORT_SYMBOL(xfrm_selector_match);
