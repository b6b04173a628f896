// Filter blocks and their chains, the filter instances on a chain, the
// registry of classifier kinds, the classification walk and the action
// lists of filter elements. A qdisc binds a block (private, or shared by
// index); chain 0's first filter is pushed to every binder, so the packet
// path reads one pointer and takes no lock.
#include <net/tc_filter.h>
#include <net/pkt_cls.h>
#include <net/act_api.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/qdisc.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/jhash.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <uapi/rtnetlink.h>

static struct workqueue_struct *tc_filter_wq;

/* The classifier-kind registry. */

static LIST_HEAD(tcf_proto_base);
static DEFINE_RWLOCK(cls_mod_lock);

static const struct tcf_proto_ops *tcf_proto_find(const char *kind)
{
	const struct tcf_proto_ops *found = nullptr;
	struct tcf_proto_ops *t;

	read_lock(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head) {
		if (!strcmp(kind, t->kind)) {
			if (try_module_get(t->owner))
				found = t;
			break;
		}
	}
	read_unlock(&cls_mod_lock);
	return found;
}

const struct tcf_proto_ops *tcf_proto_lookup_ops(const char *kind, bool rtnl_held, struct netlink_ext_ack *extack)
{
	const struct tcf_proto_ops *ops = tcf_proto_find(kind);
	if (ops)
		return ops;
	// The loader may sleep for long: configuration goes on meanwhile.
	if (rtnl_held)
		rtnl_unlock();
	request_module("cls_%s", kind);
	if (rtnl_held)
		rtnl_lock();
	ops = tcf_proto_find(kind);
	if (ops) {
		// Loaded meanwhile: what the caller looked at may have changed, so it starts again.
		module_put(ops->owner);
		return (const struct tcf_proto_ops *)ERR_PTR(-EAGAIN);
	}
	nl_set_err_msg(extack, "TC classifier not found");
	return (const struct tcf_proto_ops *)ERR_PTR(-ENOENT);
}

int register_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	struct tcf_proto_ops *t;
	int rc = 0;

	write_lock(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head) {
		if (!strcmp(ops->kind, t->kind)) {
			rc = -EEXIST;
			break;
		}
	}
	if (!rc)
		list_add_tail(&ops->head, &tcf_proto_base);
	write_unlock(&cls_mod_lock);
	return rc;
}

int unregister_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	struct tcf_proto_ops *t;
	int rc = -ENOENT;

	// Elements of the kind may still be waiting to be freed.
	rcu_barrier();
	if (tc_filter_wq)
		flush_workqueue(tc_filter_wq);
	write_lock(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head) {
		if (t == ops) {
			list_del(&t->head);
			rc = 0;
			break;
		}
	}
	write_unlock(&cls_mod_lock);
	WARN(rc, "unregister tc filter kind(%s) failed %d\n", ops->kind, rc);
	return rc;
}

bool tcf_queue_work(struct rcu_work *rwork, work_func_t func)
{
	INIT_WORK(&rwork->work, func);
	return queue_rcu_work(tc_filter_wq, rwork);
}

/* Shared blocks: one index space per namespace. */

struct tcf_net {
	spinlock_t idr_lock;
	struct idr idr;
};
static unsigned int tcf_net_id;

static struct tcf_net *tcf_net_of(struct net_namespace *net)
{
	return (struct tcf_net *)net_generic_ptr(net, tcf_net_id);
}

struct tcf_block *tcf_block_lookup(struct net_namespace *net, u32 block_index)
{
	return (struct tcf_block *)idr_find(&tcf_net_of(net)->idr, block_index);
}

static int tcf_block_insert(struct tcf_block *block, struct net_namespace *net, struct netlink_ext_ack *extack)
{
	struct tcf_net *tn = tcf_net_of(net);
	u32 index = block->index;

	idr_preload(GFP_KERNEL);
	spin_lock(&tn->idr_lock);
	int err = idr_alloc_u32(&tn->idr, block, &index, index, GFP_NOWAIT);
	spin_unlock(&tn->idr_lock);
	idr_preload_end();
	return err;
}

static void tcf_block_remove(struct tcf_block *block, struct net_namespace *net)
{
	struct tcf_net *tn = tcf_net_of(net);

	spin_lock(&tn->idr_lock);
	idr_remove(&tn->idr, block->index);
	spin_unlock(&tn->idr_lock);
}

static bool tcf_block_shared(const struct tcf_block *block) { return block->index != 0; }

/* Chains. */

static void tc_chain_notify(struct tcf_chain *chain, int event, const struct tcf_proto_ops *tmplt_ops);

static struct tcf_chain *tcf_chain_create(struct tcf_block *block, u32 chain_index)
{
	struct tcf_chain *chain = (struct tcf_chain *)kzalloc(sizeof(*chain), GFP_KERNEL);
	if (!chain)
		return nullptr;
	mutex_init(&chain->filter_chain_lock);
	list_add_tail_rcu(&chain->list, &block->chain_list);
	chain->block = block;
	chain->index = chain_index;
	chain->refcnt = 1;
	if (!chain_index)
		block->chain0.chain = chain;
	return chain;
}

static struct tcf_chain *tcf_chain_lookup(struct tcf_block *block, u32 chain_index)
{
	struct tcf_chain *chain;
	list_for_each_entry(chain, &block->chain_list, list)
		if (chain->index == chain_index)
			return chain;
	return nullptr;
}

static bool tcf_chain_held_by_acts_only(const struct tcf_chain *chain)
{
	return chain->refcnt == chain->action_refcnt;
}

static struct tcf_chain *__tcf_chain_get(struct tcf_block *block, u32 chain_index, bool create, bool by_act)
{
	bool is_first_reference = false;

	mutex_lock(&block->lock);
	struct tcf_chain *chain = tcf_chain_lookup(block, chain_index);
	if (chain) {
		chain->refcnt++;
	} else {
		if (!create) {
			mutex_unlock(&block->lock);
			return nullptr;
		}
		chain = tcf_chain_create(block, chain_index);
		if (!chain) {
			mutex_unlock(&block->lock);
			return nullptr;
		}
	}
	if (by_act)
		chain->action_refcnt++;
	else
		is_first_reference = chain->refcnt - chain->action_refcnt == 1;
	mutex_unlock(&block->lock);
	// The chain becomes visible with its first reference other than an action's.
	if (is_first_reference)
		tc_chain_notify(chain, RTM_NEWCHAIN, nullptr);
	return chain;
}

struct tcf_chain *tcf_chain_get(struct tcf_block *block, u32 chain_index, bool create)
{
	return __tcf_chain_get(block, chain_index, create, false);
}

struct tcf_chain *tcf_chain_get_by_act(struct tcf_block *block, u32 chain_index)
{
	return __tcf_chain_get(block, chain_index, true, true);
}

static void tcf_block_destroy(struct tcf_block *block)
{
	kfree_rcu(block, rcu);
}

static void tcf_chain_destroy(struct tcf_chain *chain, bool free_block)
{
	struct tcf_block *block = chain->block;

	kfree_rcu(chain, rcu);
	if (free_block)
		tcf_block_destroy(block);
}

static void __tcf_chain_put(struct tcf_chain *chain, bool by_act, bool explicitly_created)
{
	struct tcf_block *block = chain->block;
	bool free_block = false;

	mutex_lock(&block->lock);
	if (explicitly_created) {
		if (!chain->explicitly_created) {
			mutex_unlock(&block->lock);
			return;
		}
		chain->explicitly_created = false;
	}
	if (by_act)
		chain->action_refcnt--;
	unsigned int refcnt = --chain->refcnt;
	bool non_act_gone = !by_act && chain->refcnt - chain->action_refcnt == (unsigned int)chain->explicitly_created;
	bool notify = non_act_gone && !chain->explicitly_created;
	const struct tcf_proto_ops *tmplt_ops = chain->tmplt_ops;
	void *tmplt_priv = chain->tmplt_priv;
	if (non_act_gone)
		chain->flushing = false;
	if (refcnt == 0) {
		list_del_rcu(&chain->list);
		if (!chain->index)
			block->chain0.chain = nullptr;
		free_block = list_empty(&block->chain_list) && refcount_read(&block->refcnt) == 0;
	}
	mutex_unlock(&block->lock);
	if (notify)
		tc_chain_notify(chain, RTM_DELCHAIN, tmplt_ops);
	if (refcnt == 0) {
		if (tmplt_ops) {
			tmplt_ops->tmplt_destroy(tmplt_priv);
			module_put(tmplt_ops->owner);
		}
		tcf_chain_destroy(chain, free_block);
	}
}

void tcf_chain_put(struct tcf_chain *chain) { __tcf_chain_put(chain, false, false); }
void tcf_chain_put_by_act(struct tcf_chain *chain) { __tcf_chain_put(chain, true, false); }
static void tcf_chain_put_explicitly_created(struct tcf_chain *chain) { __tcf_chain_put(chain, false, true); }

/* Chain 0's head, pushed to every binder. */

struct tcf_filter_chain_list_item {
	struct list_head list;
	void (*chain_head_change)(struct tcf_proto *tp_head, void *priv);
	void *chain_head_change_priv;
};

static void tcf_chain0_head_change(struct tcf_chain *chain, struct tcf_proto *tp_head)
{
	struct tcf_block *block = chain->block;
	struct tcf_filter_chain_list_item *item;

	if (chain->index)
		return;
	mutex_lock(&block->lock);
	list_for_each_entry(item, &block->chain0.filter_chain_list, list)
		item->chain_head_change(tp_head, item->chain_head_change_priv);
	mutex_unlock(&block->lock);
}

static int tcf_chain0_head_change_cb_add(struct tcf_block *block, struct tcf_block_ext_info *ei,
					 struct netlink_ext_ack *extack)
{
	struct tcf_filter_chain_list_item *item =
		(struct tcf_filter_chain_list_item *)kmalloc(sizeof(*item), GFP_KERNEL);
	if (!item) {
		nl_set_err_msg(extack, "Memory allocation for head change callback item failed");
		return -ENOMEM;
	}
	item->chain_head_change = ei->chain_head_change;
	item->chain_head_change_priv = ei->chain_head_change_priv;

	mutex_lock(&block->lock);
	struct tcf_chain *chain0 = block->chain0.chain;
	if (chain0)
		chain0->refcnt++;
	else
		list_add(&item->list, &block->chain0.filter_chain_list);
	mutex_unlock(&block->lock);

	if (chain0) {
		mutex_lock(&chain0->filter_chain_lock);
		struct tcf_proto *tp_head = chain0->filter_chain;
		if (tp_head)
			item->chain_head_change(tp_head, item->chain_head_change_priv);
		mutex_lock(&block->lock);
		list_add(&item->list, &block->chain0.filter_chain_list);
		mutex_unlock(&block->lock);
		mutex_unlock(&chain0->filter_chain_lock);
		tcf_chain_put(chain0);
	}
	return 0;
}

static void tcf_chain0_head_change_cb_del(struct tcf_block *block, struct tcf_block_ext_info *ei)
{
	struct tcf_filter_chain_list_item *item;

	mutex_lock(&block->lock);
	list_for_each_entry(item, &block->chain0.filter_chain_list, list) {
		if ((!ei->chain_head_change && !ei->chain_head_change_priv) ||
		    (item->chain_head_change == ei->chain_head_change &&
		     item->chain_head_change_priv == ei->chain_head_change_priv)) {
			if (block->chain0.chain)
				item->chain_head_change(nullptr, item->chain_head_change_priv);
			list_del(&item->list);
			mutex_unlock(&block->lock);
			kfree(item);
			return;
		}
	}
	mutex_unlock(&block->lock);
	WARN_ON(1);
}

/* Owners. */

struct tcf_block_owner_item {
	struct list_head list;
	struct Qdisc *q;
	enum tcf_block_binder_type binder_type;
};

static void tcf_block_owner_netif_keep_dst(struct tcf_block *block, struct Qdisc *q,
					   enum tcf_block_binder_type binder_type)
{
	(void)block;
	if (binder_type == TCF_BLOCK_BINDER_TYPE_CLSACT_INGRESS || binder_type == TCF_BLOCK_BINDER_TYPE_CLSACT_EGRESS)
		return;
	// Actions may look at the route: transmission keeps it on the packet, for good.
	qdisc_dev(q)->priv_flags &= ~(PRIV_XMIT_DST_RELEASE | PRIV_XMIT_DST_RELEASE_PERM);
}

void tcf_block_netif_keep_dst(struct tcf_block *block)
{
	struct tcf_block_owner_item *item;

	block->keep_dst = true;
	list_for_each_entry(item, &block->owner_list, list)
		tcf_block_owner_netif_keep_dst(block, item->q, item->binder_type);
}

static int tcf_block_owner_add(struct tcf_block *block, struct Qdisc *q, enum tcf_block_binder_type binder_type)
{
	struct tcf_block_owner_item *item = (struct tcf_block_owner_item *)kmalloc(sizeof(*item), GFP_KERNEL);
	if (!item)
		return -ENOMEM;
	item->q = q;
	item->binder_type = binder_type;
	list_add(&item->list, &block->owner_list);
	return 0;
}

static void tcf_block_owner_del(struct tcf_block *block, struct Qdisc *q, enum tcf_block_binder_type binder_type)
{
	struct tcf_block_owner_item *item;

	list_for_each_entry(item, &block->owner_list, list) {
		if (item->q == q && item->binder_type == binder_type) {
			list_del(&item->list);
			kfree(item);
			return;
		}
	}
	WARN_ON(1);
}

/* Blocks. */

static struct tcf_block *tcf_block_create(struct net_namespace *net, struct Qdisc *q, u32 block_index,
					  struct netlink_ext_ack *extack)
{
	struct tcf_block *block = (struct tcf_block *)kzalloc(sizeof(*block), GFP_KERNEL);
	if (!block) {
		nl_set_err_msg(extack, "Memory allocation for block failed");
		return (struct tcf_block *)ERR_PTR(-ENOMEM);
	}
	mutex_init(&block->lock);
	mutex_init(&block->proto_destroy_lock);
	init_rwsem(&block->cb_lock);
	INIT_LIST_HEAD(&block->flow_block.cb_list);
	INIT_LIST_HEAD(&block->chain_list);
	INIT_LIST_HEAD(&block->owner_list);
	INIT_LIST_HEAD(&block->chain0.filter_chain_list);
	refcount_set(&block->refcnt, 1);
	block->net = net;
	block->index = block_index;
	if (!tcf_block_shared(block))
		block->q = q;
	return block;
}

static struct tcf_block *tcf_block_refcnt_get(struct net_namespace *net, u32 block_index)
{
	rcu_read_lock();
	struct tcf_block *block = tcf_block_lookup(net, block_index);
	if (block && !refcount_inc_not_zero(&block->refcnt))
		block = nullptr;
	rcu_read_unlock();
	return block;
}

static void tcf_block_flush_all_chains(struct tcf_block *block, bool rtnl_held)
{
	struct tcf_chain *chain;

	// The last chain reference frees the block.
	for (chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
		tcf_chain_put_explicitly_created(chain);
		tcf_chain_flush(chain, rtnl_held);
	}
}

static void __tcf_block_put(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei, bool rtnl_held)
{
	(void)q, (void)ei;
	if (!refcount_dec_and_mutex_lock(&block->refcnt, &block->lock))
		return;
	bool free_block = list_empty(&block->chain_list);
	mutex_unlock(&block->lock);
	if (tcf_block_shared(block))
		tcf_block_remove(block, block->net);
	if (free_block)
		tcf_block_destroy(block);
	else
		tcf_block_flush_all_chains(block, rtnl_held);
}

static void tcf_block_refcnt_put(struct tcf_block *block, bool rtnl_held)
{
	__tcf_block_put(block, nullptr, nullptr, rtnl_held);
}

int tcf_block_get_ext(struct tcf_block **p_block, struct Qdisc *q, struct tcf_block_ext_info *ei,
		      struct netlink_ext_ack *extack)
{
	struct net_namespace *net = dev_net(qdisc_dev(q));
	struct tcf_block *block = nullptr;
	int err;

	if (ei->block_index)
		block = tcf_block_refcnt_get(net, ei->block_index);
	if (!block) {
		block = tcf_block_create(net, q, ei->block_index, extack);
		if (IS_ERR(block))
			return (int)PTR_ERR(block);
		if (tcf_block_shared(block)) {
			err = tcf_block_insert(block, net, extack);
			if (err) {
				tcf_block_destroy(block);
				return err;
			}
		}
	}
	err = tcf_block_owner_add(block, q, ei->binder_type);
	if (err)
		goto err_owner_add;
	if (block->keep_dst)
		tcf_block_owner_netif_keep_dst(block, q, ei->binder_type);
	err = tcf_chain0_head_change_cb_add(block, ei, extack);
	if (err)
		goto err_head_change;
	// No device here offloads filters: nothing to bind.
	*p_block = block;
	return 0;

err_head_change:
	tcf_block_owner_del(block, q, ei->binder_type);
err_owner_add:
	tcf_block_refcnt_put(block, true);
	return err;
}

// Stores the new chain-0 head into the binder's slot, when it gave one.
static void tcf_chain_head_change_dflt(struct tcf_proto *tp_head, void *priv)
{
	struct tcf_proto **p_filter_chain = (struct tcf_proto **)priv;

	if (p_filter_chain)
		rcu_assign_pointer(*p_filter_chain, tp_head);
}

int tcf_block_get(struct tcf_block **p_block, struct tcf_proto **p_filter_chain, struct Qdisc *q,
		  struct netlink_ext_ack *extack)
{
	struct tcf_block_ext_info ei = {};
	ei.chain_head_change = tcf_chain_head_change_dflt;
	ei.chain_head_change_priv = p_filter_chain;

	WARN_ON(!p_filter_chain);
	return tcf_block_get_ext(p_block, q, &ei, extack);
}

void tcf_block_put_ext(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei)
{
	if (!block)
		return;
	tcf_chain0_head_change_cb_del(block, ei);
	tcf_block_owner_del(block, q, ei->binder_type);
	__tcf_block_put(block, q, ei, true);
}

void tcf_block_put(struct tcf_block *block)
{
	struct tcf_block_ext_info ei = {};

	if (!block)
		return;
	tcf_block_put_ext(block, block->q, &ei);
}

void tcf_block_bind_class(struct tcf_block *block, u32 classid, unsigned long cl, struct Qdisc *q,
			  unsigned long base)
{
	struct tcf_chain *chain;

	for (chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
		struct tcf_proto *tp;
		for (tp = tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp)) {
			if (!tp->ops->walk || !tp->ops->bind_class)
				continue;
			struct bind_arg {
				struct tcf_walker w;
				u32 classid;
				unsigned long cl, base;
				struct Qdisc *q;
			} arg = {};
			arg.w.fn = [](struct tcf_proto *tp2, void *n, struct tcf_walker *w) -> int {
				struct bind_arg *a = (struct bind_arg *)w;
				if (n && tp2->ops->bind_class) {
					sch_tree_lock(a->q);
					tp2->ops->bind_class(n, a->classid, a->cl, a->q, a->base);
					sch_tree_unlock(a->q);
				}
				return 0;
			};
			arg.classid = classid;
			arg.cl = cl;
			arg.base = base;
			arg.q = q;
			tp->ops->walk(tp, &arg.w, true);
		}
	}
}

/* The iterators. */

static struct tcf_chain *__tcf_get_next_chain(struct tcf_block *block, struct tcf_chain *chain)
{
	mutex_lock(&block->lock);
	if (chain)
		chain = list_is_last(&chain->list, &block->chain_list) ? nullptr : list_next_entry(chain, list);
	else
		chain = list_first_entry_or_null(&block->chain_list, struct tcf_chain, list);
	// Chains held only by actions are invisible.
	while (chain && tcf_chain_held_by_acts_only(chain))
		chain = list_is_last(&chain->list, &block->chain_list) ? nullptr : list_next_entry(chain, list);
	if (chain)
		chain->refcnt++;
	mutex_unlock(&block->lock);
	return chain;
}

struct tcf_chain *tcf_get_next_chain(struct tcf_block *block, struct tcf_chain *chain)
{
	struct tcf_chain *chain_next = __tcf_get_next_chain(block, chain);
	if (chain)
		tcf_chain_put(chain);
	return chain_next;
}

static struct tcf_proto *__tcf_get_next_proto(struct tcf_chain *chain, struct tcf_proto *tp)
{
	u32 prio = 0;

	mutex_lock(&chain->filter_chain_lock);
	if (!tp) {
		tp = chain->filter_chain;
	} else if (tp->deleting) {
		// Its link may be stale: go on at the first live filter after its priority.
		prio = tp->prio + 1;
		tp = chain->filter_chain;
		for (; tp; tp = tp->next)
			if (!tp->deleting && tp->prio >= prio)
				break;
	} else {
		tp = tp->next;
	}
	if (tp)
		refcount_inc(&tp->refcnt);
	mutex_unlock(&chain->filter_chain_lock);
	return tp;
}

struct tcf_proto *tcf_get_next_proto(struct tcf_chain *chain, struct tcf_proto *tp)
{
	ASSERT_RTNL();
	struct tcf_proto *tp_next = __tcf_get_next_proto(chain, tp);
	if (tp)
		tcf_proto_put(tp, true, nullptr);
	return tp_next;
}

/* Filters being destroyed, by chain, priority and protocol. */

static u32 destroy_obj_hashfn(const struct tcf_proto *tp)
{
	const u32 key[3] = {tp->chain->index, tp->prio, tp->protocol};
	return (jhash2(key, 3, 0) * 0x61C88647U) >> (32 - TCF_DESTROY_HT_BITS);
}

static void tcf_proto_signal_destroying(struct tcf_chain *chain, struct tcf_proto *tp)
{
	struct tcf_block *block = chain->block;

	mutex_lock(&block->proto_destroy_lock);
	hlist_add_head_rcu(&tp->destroy_ht_node, &block->proto_destroy_ht[destroy_obj_hashfn(tp)]);
	mutex_unlock(&block->proto_destroy_lock);
}

static bool tcf_proto_cmp(const struct tcf_proto *tp1, const struct tcf_proto *tp2)
{
	return tp1->chain->index == tp2->chain->index && tp1->prio == tp2->prio && tp1->protocol == tp2->protocol;
}

static bool tcf_proto_exists_destroying(struct tcf_chain *chain, struct tcf_proto *tp)
{
	u32 hash = destroy_obj_hashfn(tp);
	struct tcf_proto *iter;
	bool found = false;

	rcu_read_lock();
	hlist_for_each_entry_rcu(iter, &chain->block->proto_destroy_ht[hash], destroy_ht_node) {
		if (tcf_proto_cmp(tp, iter)) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

static void tcf_proto_signal_destroyed(struct tcf_chain *chain, struct tcf_proto *tp)
{
	struct tcf_block *block = chain->block;

	mutex_lock(&block->proto_destroy_lock);
	if (!hlist_unhashed(&tp->destroy_ht_node))
		hlist_del_init_rcu(&tp->destroy_ht_node);
	mutex_unlock(&block->proto_destroy_lock);
}

/* Filter instances. */

struct tcf_proto *tcf_proto_create(const char *kind, u16 protocol, u32 prio, struct tcf_chain *chain,
				   bool rtnl_held, struct netlink_ext_ack *extack)
{
	struct tcf_proto *tp = (struct tcf_proto *)kzalloc(sizeof(*tp), GFP_KERNEL);
	if (!tp)
		return (struct tcf_proto *)ERR_PTR(-ENOBUFS);
	const struct tcf_proto_ops *ops = tcf_proto_lookup_ops(kind, rtnl_held, extack);
	if (IS_ERR(ops)) {
		kfree(tp);
		return (struct tcf_proto *)ops;
	}
	tp->ops = ops;
	tp->classify = ops->classify;
	tp->protocol = protocol;
	tp->prio = prio;
	tp->chain = chain;
	INIT_HLIST_NODE(&tp->destroy_ht_node);
	refcount_set(&tp->refcnt, 1);
	int err = ops->init ? ops->init(tp) : 0;
	if (err) {
		module_put(ops->owner);
		kfree(tp);
		return (struct tcf_proto *)ERR_PTR(err);
	}
	return tp;
}

static void tcf_proto_destroy(struct tcf_proto *tp, bool rtnl_held, bool sig_destroy,
			      struct netlink_ext_ack *extack)
{
	tp->ops->destroy(tp, rtnl_held, extack);
	if (sig_destroy)
		tcf_proto_signal_destroyed(tp->chain, tp);
	tcf_chain_put(tp->chain);
	module_put(tp->ops->owner);
	kfree_rcu(tp, rcu);
}

void tcf_proto_put(struct tcf_proto *tp, bool rtnl_held, struct netlink_ext_ack *extack)
{
	if (refcount_dec_and_test(&tp->refcnt))
		tcf_proto_destroy(tp, rtnl_held, true, extack);
}

static bool tcf_proto_check_delete(struct tcf_proto *tp)
{
	if (tp->ops->delete_empty)
		return tp->ops->delete_empty(tp);
	tp->deleting = true;
	return tp->deleting;
}

// The link that points, or would point, at a filter of priority prio; *found when one of that priority exists.
static struct tcf_proto **tcf_chain_tp_find(struct tcf_chain *chain, struct tcf_proto **found, u16 protocol,
					    u32 prio, bool prio_allocate, int *err)
{
	struct tcf_proto **pprev;
	struct tcf_proto *tp;

	*found = nullptr;
	*err = 0;
	for (pprev = &chain->filter_chain; (tp = *pprev) != nullptr; pprev = &tp->next) {
		if (tp->prio >= prio) {
			if (tp->prio == prio) {
				if (prio_allocate || (tp->protocol != protocol && protocol)) {
					*err = -EINVAL;
					return pprev;
				}
				*found = tp;
				refcount_inc(&tp->refcnt);
			}
			break;
		}
	}
	return pprev;
}

struct tcf_proto *tcf_chain_tp_insert_unique(struct tcf_chain *chain, struct tcf_proto *tp_new, u16 protocol,
					     u32 prio, bool rtnl_held)
{
	struct tcf_proto *tp;
	int err;

	mutex_lock(&chain->filter_chain_lock);
	if (tcf_proto_exists_destroying(chain, tp_new)) {
		mutex_unlock(&chain->filter_chain_lock);
		tcf_proto_destroy(tp_new, rtnl_held, false, nullptr);
		return (struct tcf_proto *)ERR_PTR(-EAGAIN);
	}
	struct tcf_proto **pprev = tcf_chain_tp_find(chain, &tp, protocol, prio, false, &err);
	if (!err && !tp) {
		if (chain->flushing) {
			err = -EAGAIN;
		} else {
			tp_new->next = *pprev;
			if (pprev == &chain->filter_chain)
				tcf_chain0_head_change(chain, tp_new);
			// The chain's list holds the instance.
			refcount_inc(&tp_new->refcnt);
			rcu_assign_pointer(*pprev, tp_new);
			tp = tp_new;
		}
	}
	mutex_unlock(&chain->filter_chain_lock);
	if (tp != tp_new)
		tcf_proto_destroy(tp_new, rtnl_held, false, nullptr);
	if (err)
		return (struct tcf_proto *)ERR_PTR(err);
	return tp;
}

void tcf_chain_tp_delete_empty(struct tcf_chain *chain, struct tcf_proto *tp, bool rtnl_held,
			       struct netlink_ext_ack *extack)
{
	struct tcf_proto **pprev, *tp_iter;

	mutex_lock(&chain->filter_chain_lock);
	for (pprev = &chain->filter_chain; (tp_iter = *pprev) != nullptr; pprev = &tp_iter->next)
		if (tp_iter == tp)
			break;
	// Someone else unlinked it already.
	if (!tp_iter) {
		mutex_unlock(&chain->filter_chain_lock);
		return;
	}
	WARN_ON(tp->deleting);
	if (!tcf_proto_check_delete(tp)) {
		mutex_unlock(&chain->filter_chain_lock);
		return;
	}
	tcf_proto_signal_destroying(chain, tp);
	struct tcf_proto *next = tp->next;
	if (pprev == &chain->filter_chain)
		tcf_chain0_head_change(chain, next);
	rcu_assign_pointer(*pprev, next);
	mutex_unlock(&chain->filter_chain_lock);
	tcf_proto_put(tp, rtnl_held, extack);
}

void tcf_chain_flush(struct tcf_chain *chain, bool rtnl_held)
{
	mutex_lock(&chain->filter_chain_lock);
	struct tcf_proto *tp = chain->filter_chain;
	for (struct tcf_proto *t = tp; t; t = t->next)
		tcf_proto_signal_destroying(chain, t);
	chain->filter_chain = nullptr;
	tcf_chain0_head_change(chain, nullptr);
	chain->flushing = true;
	mutex_unlock(&chain->filter_chain_lock);
	while (tp) {
		struct tcf_proto *next = tp->next;
		tcf_proto_put(tp, rtnl_held, nullptr);
		tp = next;
	}
}

/* Chain notifications. */

// The device's qdisc, or the magic index with the block's for a shared block.
#define TCM_IFINDEX_MAGIC_BLOCK 0xFFFFFFFFU

static void tc_chain_notify(struct tcf_chain *chain, int event, const struct tcf_proto_ops *tmplt_ops)
{
	struct tcf_block *block = chain->block;
	struct net_namespace *net = block->net;

	if (!net->rtnl_sock || !netlink_has_listeners(net->rtnl_sock, RTNLGRP_TC))
		return;
	struct sk_buff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
	if (!skb)
		return;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, event, sizeof(struct tcmsg), event == RTM_NEWCHAIN ?
				(NLM_F_CREATE | NLM_F_EXCL) : 0);
	if (!nlh)
		goto fail;
	{
		struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
		memset(tcm, 0, sizeof(*tcm));
		if (block->q) {
			tcm->tcm_ifindex = qdisc_dev(block->q)->ifindex;
			tcm->tcm_parent = block->q->handle;
		} else {
			tcm->tcm_ifindex = (int)TCM_IFINDEX_MAGIC_BLOCK;
			tcm->tcm_parent = block->index;
		}
	}
	if (tmplt_ops && nla_put_string(skb, TCA_KIND, tmplt_ops->kind))
		goto fail;
	if (nla_put_u32(skb, TCA_CHAIN, chain->index))
		goto fail;
	nlmsg_end(skb, nlh);
	rtnetlink_send(skb, net, 0, RTNLGRP_TC, 0);
	return;
fail:
	kfree_skb(skb);
}

/* Classification. */

int tcf_classify(struct sk_buff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
		 struct tcf_result *res, bool compat_mode)
{
	const int max_reclassify_loop = 16;
	const struct tcf_proto *orig_tp = tp;
	const struct tcf_proto *first_tp;
	int limit = 0;

	(void)block;
reclassify:
	for (; tp; tp = READ_ONCE(tp->next)) {
		u16 protocol = skb->vlan_all ? skb->vlan_proto : skb->protocol;

		if (tp->protocol != protocol && tp->protocol != cpu_to_be16(TC_PROTO_ALL))
			continue;
		int err = tp->classify(skb, tp, res);
		if (unlikely(err == TC_ACT_RECLASSIFY && !compat_mode)) {
			first_tp = orig_tp;
			goto reset;
		}
		if (unlikely(TC_ACT_EXT_CMP(err, TC_ACT_GOTO_CHAIN))) {
			first_tp = res->goto_tp;
			goto reset;
		}
		if (err >= 0)
			return err;
	}
	return TC_ACT_UNSPEC;

reset:
	if (unlikely(limit++ >= max_reclassify_loop)) {
		pr_notice_ratelimited("%u: reclassify loop, rule prio %u, protocol %02x\n", tp->chain->block->index,
				      tp->prio >> 16, be16_to_cpu(tp->protocol));
		return TC_ACT_SHOT;
	}
	tp = first_tp;
	goto reclassify;
}

/* Filter extensions: the actions of one filter element. */

int tcf_exts_init_ex(struct tcf_exts *exts, struct net_namespace *net, int action, int police, struct tcf_proto *tp,
		     u32 handle, bool use_action_miss)
{
	(void)tp, (void)handle, (void)use_action_miss;
	exts->type = 0;
	exts->nr_actions = 0;
	exts->miss_cookie_node = nullptr;
	exts->net = net;
	exts->actions = (struct tc_action **)kcalloc(TCA_ACT_MAX_PRIO, sizeof(struct tc_action *), GFP_KERNEL);
	if (!exts->actions)
		return -ENOMEM;
	exts->action = action;
	exts->police = police;
	return 0;
}

void tcf_exts_destroy(struct tcf_exts *exts)
{
	if (exts->actions) {
		tcf_action_list_release(exts->actions, 1);
		kfree(exts->actions);
		exts->actions = nullptr;
	}
	exts->nr_actions = 0;
}

void tcf_exts_change(struct tcf_exts *dst, struct tcf_exts *src)
{
	struct tcf_exts old = *dst;

	*dst = *src;
	tcf_exts_destroy(&old);
}

int tcf_exts_validate_ex(struct net_namespace *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
			 struct tcf_exts *exts, u32 flags, u32 fl_flags, struct netlink_ext_ack *extack)
{
	if (exts->police && tb[exts->police]) {
		// The old form: one police action given as its own attribute.
		const struct tc_action_ops *a_o =
			tcf_action_kind_load(tb[exts->police], flags | TCF_ACT_POLICE, !(flags & TCF_ACT_NO_RTNL), extack);
		if (IS_ERR(a_o))
			return (int)PTR_ERR(a_o);
		flags |= TCF_ACT_POLICE | TCF_ACT_BIND;
		struct tc_action *act = tcf_action_create_one(net, tp, tb[exts->police], rate_tlv, a_o, nullptr, flags, extack);
		module_put(a_o->owner);
		if (IS_ERR(act))
			return (int)PTR_ERR(act);
		act->type = exts->type = TCA_OLD_COMPAT;
		exts->actions[0] = act;
		exts->nr_actions = 1;
		tcf_idr_publish_list(exts->actions);
	} else if (exts->action && tb[exts->action]) {
		flags |= TCF_ACT_BIND;
		int err = tcf_action_list_create(net, tp, tb[exts->action], rate_tlv, exts->actions, nullptr, nullptr, flags,
						 fl_flags, extack);
		if (err < 0)
			return err;
		exts->nr_actions = err;
	}
	return 0;
}

int tcf_exts_validate(struct net_namespace *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
		      struct tcf_exts *exts, u32 flags, struct netlink_ext_ack *extack)
{
	return tcf_exts_validate_ex(net, tp, tb, rate_tlv, exts, flags, 0, extack);
}

static bool tcf_exts_has_actions(const struct tcf_exts *exts)
{
	return exts->nr_actions > 0 && exts->actions && exts->actions[0];
}

static int tcf_exts_dump_nest(struct sk_buff *skb, struct tcf_exts *exts, bool terse)
{
	struct nlattr *nest = nla_open_nest(skb, exts->action);
	if (!nest)
		return -1;
	if (tcf_action_list_dump(skb, exts->actions, 0, 0, terse) < 0) {
		nla_drop_nest(skb, nest);
		return -1;
	}
	nla_close_nest(skb, nest);
	return 0;
}

int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts)
{
	if (!exts->action || !tcf_exts_has_actions(exts))
		return 0;
	if (exts->type != TCA_OLD_COMPAT)
		return tcf_exts_dump_nest(skb, exts, false);
	if (!exts->police)
		return 0;
	struct tc_action *act = exts->actions[0];
	struct nlattr *nest = nla_open_nest(skb, exts->police);
	if (!nest)
		return -1;
	if (act->ops->dump(skb, act, 0, 0) < 0) {
		nla_drop_nest(skb, nest);
		return -1;
	}
	nla_close_nest(skb, nest);
	return 0;
}

int tcf_exts_terse_dump(struct sk_buff *skb, struct tcf_exts *exts)
{
	if (!exts->action || !tcf_exts_has_actions(exts))
		return 0;
	return tcf_exts_dump_nest(skb, exts, true);
}

int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts)
{
	if (!exts->actions || !exts->actions[0])
		return 0;
	return tcf_action_stats_dump(skb, exts->actions[0], 1) < 0 ? -1 : 0;
}

int tcf_exts_num_actions(struct tcf_exts *exts)
{
	int n = 0;

	for (int i = 0; i < TCA_ACT_MAX_PRIO && exts->actions && exts->actions[i]; i++) {
		const struct tc_action *a = exts->actions[i];
		n += a->ops->id == TCA_ID_PEDIT ? tcf_pedit_nkeys(a) : 1;
	}
	return n;
}

int tc_skb_ext_tc;

void tc_skb_ext_tc_enable(void)
{
	if (tc_skb_ext_tc >= 0 && tc_skb_ext_tc < INT_MAX)
		tc_skb_ext_tc++;
}

void tc_skb_ext_tc_disable(void)
{
	tc_skb_ext_tc--;
}

/* The filter and chain requests: not built yet, each is refused. */

static int tc_new_tfilter(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	(void)skb, (void)n, (void)extack;
	return -EOPNOTSUPP;
}

static int tc_dump_tfilter(struct sk_buff *skb, struct netlink_callback *cb)
{
	(void)skb, (void)cb;
	return -EOPNOTSUPP;
}

/* Start-up. */

static int tcf_net_init(struct net_namespace *net)
{
	struct tcf_net *tn = tcf_net_of(net);

	spin_lock_init(&tn->idr_lock);
	idr_init(&tn->idr);
	return 0;
}

static void tcf_net_exit(struct net_namespace *net)
{
	idr_destroy(&tcf_net_of(net)->idr);
}

static struct pernet_operations tcf_net_ops = {
	.init = tcf_net_init,
	.exit = tcf_net_exit,
	.id = &tcf_net_id,
	.size = sizeof(struct tcf_net),
};

int tc_filter_init(void)
{
	// One element freed at a time, in order.
	tc_filter_wq = alloc_ordered_workqueue("tc_filter_workqueue", WQF_UNBOUND);
	if (!tc_filter_wq)
		return -ENOMEM;
	int err = register_pernet_subsys(&tcf_net_ops);
	if (err) {
		destroy_workqueue(tc_filter_wq);
		tc_filter_wq = nullptr;
		return err;
	}
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWTFILTER, tc_new_tfilter, nullptr, RTNL_DOIT_UNLOCKED);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELTFILTER, tc_new_tfilter, nullptr, RTNL_DOIT_UNLOCKED);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETTFILTER, tc_new_tfilter, tc_dump_tfilter, RTNL_DOIT_UNLOCKED);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWCHAIN, tc_new_tfilter, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELCHAIN, tc_new_tfilter, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETCHAIN, tc_new_tfilter, tc_dump_tfilter, 0);
	return 0;
}
subsys_initcall(tc_filter_init);
