// Extended matches: the registry of match kinds, and the expression tree
// parsed from netlink into a flat array, evaluated with an explicit stack
// (containers only point forward, so it has no loops), dumped and freed.
#include <net/tc_ematch.h>
#include <net/tc_filter.h>
#include <net/netlink.h>
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// Stores boolean expressions over packets as flat arrays and evaluates them. tcf_em_tree_validate
// builds the array from netlink attributes, with tcf_em_validate filling one slot at a time, and
// __tcf_em_tree_match later walks it for a packet. A slot with null ops is a container, whose data
// is the index where its own sequence starts; a slot with ops is a leaf, which calls a registered
// kind. ematch_mod_lock guards the list of kinds, while the module reference taken at lookup keeps
// a leaf's kind in place until tcf_em_tree_destroy drops it.
static LIST_HEAD(ematch_ops);
static DEFINE_RWLOCK(ematch_mod_lock);

// A hit comes with a module reference that the caller must drop. A kind whose module is going away
// fails try_module_get and looks like an unknown one.
static const struct tcf_ematch_ops *tcf_em_lookup(u16 kind)
{
	const struct tcf_ematch_ops *found = nullptr;
	struct tcf_ematch_ops *e;

	read_lock(&ematch_mod_lock);
	list_for_each_entry(e, &ematch_ops, link) {
		if (e->kind == kind) {
			if (try_module_get(e->owner))
				found = e;
			break;
		}
	}
	read_unlock(&ematch_mod_lock);
	return found;
}

int tcf_em_register(struct tcf_ematch_ops *ops)
{
	struct tcf_ematch_ops *e;
	int err = 0;

	if (!ops->match)
		return -EINVAL;
	write_lock(&ematch_mod_lock);
	list_for_each_entry(e, &ematch_ops, link) {
		if (ops->kind == e->kind) {
			err = -EEXIST;
			break;
		}
	}
	if (!err)
		list_add_tail(&ops->link, &ematch_ops);
	write_unlock(&ematch_mod_lock);
	return err;
}

void tcf_em_unregister(struct tcf_ematch_ops *ops)
{
	write_lock(&ematch_mod_lock);
	list_del(&ops->link);
	write_unlock(&ematch_mod_lock);
}

static struct tcf_ematch *tcf_em_get_match(struct tcf_ematch_tree *tree, int index)
{
	return &tree->matches[index];
}

// Fills one zeroed slot. On failure ops may already be set; the caller's tcf_em_tree_destroy then
// drops that module reference.
static int tcf_em_validate(struct tcf_proto *tp, struct tcf_ematch_tree_hdr *tree_hdr, struct tcf_ematch *em,
			   struct nlattr *nla, int idx)
{
	struct tcf_ematch_hdr em_hdr;
	memcpy(&em_hdr, nla_data(nla), sizeof(em_hdr));
	int data_len = nla_len(nla) - (int)sizeof(em_hdr);
	void *data = (char *)nla_data(nla) + sizeof(em_hdr);
	struct net_namespace *net = tp->chain->block->net;

	if (!TCF_EM_REL_VALID(em_hdr.flags))
		return -EINVAL;
	if (em_hdr.kind == TCF_EM_CONTAINER) {
		// Only forward: the tree cannot loop.
		if (data_len < (int)sizeof(u32))
			return -EINVAL;
		u32 ref;
		memcpy(&ref, data, sizeof(ref));
		// With nmatches 4, a container at index 1 may refer to 2 or 3: index 1 is itself and 4
		// lies past the array.
		if (ref >= tree_hdr->nmatches || ref <= (u32)idx)
			return -EINVAL;
		em->data = ref;
	} else {
		em->ops = tcf_em_lookup(em_hdr.kind);
		if (!em->ops) {
			bool rtnl_held = rtnl_is_locked();
			if (rtnl_held)
				rtnl_unlock();
			request_module("ematch-kind-%u", em_hdr.kind);
			if (rtnl_held)
				rtnl_lock();
			em->ops = tcf_em_lookup(em_hdr.kind);
			if (em->ops) {
				// Loaded meanwhile: the request starts again.
				module_put(em->ops->owner);
				em->ops = nullptr;
				return -EAGAIN;
			}
			return -ENOENT;
		}
		if (em->ops->datalen && data_len < em->ops->datalen)
			return -EINVAL;
		if (em->ops->change) {
			if (em_hdr.flags & TCF_EM_SIMPLE)
				return -EINVAL;
			int err = em->ops->change(net, data, data_len, em);
			if (err < 0)
				return err;
		} else if (data_len > 0) {
			// A simple match keeps its u32 in data itself, the other form keeps the address of a
			// copy. The flag tells tcf_em_tree_destroy and tcf_em_tree_dump which of the two it
			// is.
			if (em_hdr.flags & TCF_EM_SIMPLE) {
				if (em->ops->datalen > 0 || data_len < (int)sizeof(u32))
					return -EINVAL;
				u32 v;
				memcpy(&v, data, sizeof(v));
				em->data = v;
			} else {
				void *v = kmemdup(data, data_len, GFP_KERNEL);
				if (!v)
					return -ENOBUFS;
				em->data = (unsigned long)v;
			}
			em->datalen = data_len;
		}
	}
	em->matchid = em_hdr.matchid;
	em->flags = em_hdr.flags;
	em->net = net;
	return 0;
}

static const struct nla_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
	{},
	{NLA_BINARY, NLA_VALIDATE_MIN, 0, {.min = sizeof(struct tcf_ematch_tree_hdr)}},
	{NLA_NESTED},
};

// A null nla is valid and gives an empty tree. After an error nothing stays allocated.
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree)
{
	struct nlattr *tb[TCA_EMATCH_TREE_MAX + 1];
	int err;

	memset(tree, 0, sizeof(*tree));
	if (!nla)
		return 0;
	err = __nla_parse(tb, TCA_EMATCH_TREE_MAX, (struct nlattr *)nla_data(nla), nla_len(nla), em_policy,
			  NL_VALIDATE_LIBERAL, nullptr);
	if (err < 0)
		return err;
	if (!tb[TCA_EMATCH_TREE_HDR] || !tb[TCA_EMATCH_TREE_LIST])
		return -EINVAL;
	if (nla_len(tb[TCA_EMATCH_TREE_HDR]) < sizeof(struct tcf_ematch_tree_hdr))
		return -EINVAL;
	memcpy(&tree->hdr, nla_data(tb[TCA_EMATCH_TREE_HDR]), sizeof(tree->hdr));
	struct nlattr *rt_list = tb[TCA_EMATCH_TREE_LIST];
	tree->matches = (struct tcf_ematch *)kcalloc(tree->hdr.nmatches, sizeof(struct tcf_ematch), GFP_KERNEL);
	if (tree->hdr.nmatches && !tree->matches) {
		memset(tree, 0, sizeof(*tree));
		return -EINVAL;
	}

	int idx = 0;
	int list_len = nla_len(rt_list);
	struct nlattr *rt_match = (struct nlattr *)nla_data(rt_list);
	err = 0;
	while (nla_ok(rt_match, list_len)) {
		// Attribute types count from 1 in array order, so slot 0 must arrive as type 1 and slot 1
		// as type 2.
		if (rt_match->nla_type != idx + 1 || idx >= tree->hdr.nmatches ||
		    nla_len(rt_match) < sizeof(struct tcf_ematch_hdr)) {
			err = -EINVAL;
			break;
		}
		err = tcf_em_validate(tp, &tree->hdr, tcf_em_get_match(tree, idx), rt_match, idx);
		if (err < 0)
			break;
		idx++;
		rt_match = nla_next(rt_match, &list_len);
	}
	// Too few attributes would leave zeroed slots, and such a slot reads as a container that
	// points back to index 0.
	if (!err && idx != tree->hdr.nmatches)
		err = -EINVAL;
	if (err < 0)
		tcf_em_tree_destroy(tree);
	return err;
}

void tcf_em_tree_destroy(struct tcf_ematch_tree *tree)
{
	if (!tree->matches)
		return;
	for (int i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = tcf_em_get_match(tree, i);
		if (!em->ops)
			continue;
		if (em->ops->destroy)
			em->ops->destroy(em);
		else if (!(em->flags & TCF_EM_SIMPLE))
			kfree((void *)em->data);
		module_put(em->ops->owner);
	}
	tree->hdr.nmatches = 0;
	kfree(tree->matches);
	tree->matches = nullptr;
}

int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv)
{
	struct nlattr *top_start = nla_open_nest(skb, tlv);
	if (!top_start)
		return -1;
	if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr))
		return -1;
	struct nlattr *list_start = nla_open_nest(skb, TCA_EMATCH_TREE_LIST);
	if (!list_start)
		return -1;
	for (int i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = tcf_em_get_match(tree, i);
		struct tcf_ematch_hdr em_hdr = {};
		em_hdr.kind = em->ops ? (u16)em->ops->kind : TCF_EM_CONTAINER;
		em_hdr.matchid = em->matchid;
		em_hdr.flags = em->flags;
		struct nlattr *match_start = (struct nlattr *)skb_tail_pointer(skb);
		if (nla_put(skb, i + 1, sizeof(em_hdr), &em_hdr))
			return -1;
		if (em->ops && em->ops->dump) {
			if (em->ops->dump(skb, em) < 0)
				return -1;
		} else if (!em->ops || (em->flags & TCF_EM_SIMPLE)) {
			u32 u = (u32)em->data;
			if (!nlmsg_append(skb, sizeof(u)))
				return -1;
			memcpy(skb_tail_pointer(skb) - sizeof(u), &u, sizeof(u));
		} else if (em->datalen > 0) {
			unsigned int padded = NLA_ALIGN(em->datalen);
			void *p = nlmsg_append(skb, padded);
			if (!p)
				return -1;
			memcpy(p, (void *)em->data, em->datalen);
		}
		// The data appended after the header is not in the length nla_put wrote, so it is computed
		// again from the tail.
		match_start->nla_len = (u16)(skb_tail_pointer(skb) - (u8 *)match_start);
	}
	nla_close_nest(skb, list_start);
	nla_close_nest(skb, top_start);
	return 0;
}

static int tcf_em_match(struct sk_buff *skb, struct tcf_ematch *em, struct tcf_pkt_info *info)
{
	int r = em->ops->match(skb, em, info);
	return (em->flags & TCF_EM_INVERT) ? !r : r;
}

// Whether the relation ends the sequence for this result.
static bool tcf_em_early_end(const struct tcf_ematch *em, int r)
{
	u16 rel = em->flags & TCF_EM_REL_MASK;
	// A zero before AND, or a nonzero result before OR, settles the sequence whatever follows.
	return rel == TCF_EM_REL_END || (r == 0 && rel == TCF_EM_REL_AND) || (r != 0 && rel == TCF_EM_REL_OR);
}

// For A AND (B OR C) the array is A, container to 2, B, C. If A gives 1, slot 1 is pushed and the
// walk jumps to 2; B gives 0, C gives 1 and ends the inner sequence. Slot 1 is then popped, its
// inversion and relation are applied to that 1, and the result is 1. Containers nested deeper than
// NET_EMATCH_STACK give -1.
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
	int stackp = 0, match_idx = 0, res = 0;
	int stack[NET_EMATCH_STACK];

proceed:
	while (match_idx < tree->hdr.nmatches) {
		struct tcf_ematch *cur_match = tcf_em_get_match(tree, match_idx);
		if (!cur_match->ops) {
			if (unlikely(stackp >= NET_EMATCH_STACK)) {
				pr_warn_ratelimited("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
				return -1;
			}
			stack[stackp++] = match_idx;
			match_idx = (int)cur_match->data;
			goto proceed;
		}
		res = tcf_em_match(skb, cur_match, info);
		if (tcf_em_early_end(cur_match, res))
			break;
		match_idx++;
	}
	while (stackp > 0) {
		match_idx = stack[--stackp];
		struct tcf_ematch *cur_match = tcf_em_get_match(tree, match_idx);
		if (cur_match->flags & TCF_EM_INVERT)
			res = !res;
		if (tcf_em_early_end(cur_match, res))
			continue;
		match_idx++;
		goto proceed;
	}
	return res;
}
