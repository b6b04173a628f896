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
#include <net/sock.h>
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
#include <zelvo/filter.h>
#include <zelvo/minmax.h>
#include <uapi/rtnetlink.h>

// Keeps packet filters in blocks, chains and instances sorted by priority, runs packets through
// them and serves the netlink requests that change or dump them. A request is parsed into a
// tc_req, resolves its qdisc and block, takes references on a chain and an instance, and passes
// the element to the classifier kind. An instance holds its chain, and a block without binders is
// freed along with its last chain. Where locks nest, filter_chain_lock comes before block->lock
// and RTNL before cb_lock. Packets follow the links without these locks, so unlinked objects are
// freed through RCU.
static struct workqueue_struct *tc_filter_wq;

/* The classifier-kind registry. */

static LIST_HEAD(tcf_proto_base);
static DEFINE_RWLOCK(cls_mod_lock);

// The module reference is taken while the read lock still keeps the entry on the list, and the
// caller must drop it. A kind whose module is being removed is reported as not found.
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

// Three outcomes are possible: the ops with a module reference, -ENOENT, or -EAGAIN when loading a
// module brought the kind in. In the -EAGAIN case no reference is kept, although the kind is now
// registered. rtnl_held must state truly whether the caller holds RTNL, because the lock is
// released and taken again around the load.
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

// Kinds are told apart by their string, so a second registration under the same name gets -EEXIST
// and the first stays in place.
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
	// The order matters. Work from tcf_queue_work first waits for a grace period and reaches the
	// workqueue from an RCU callback. rcu_barrier lets those callbacks finish, and the flush then
	// runs what they queued. Flushing first would miss work still waiting for its grace period.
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

// func runs on the workqueue after a grace period, so it may sleep and may free what a packet was
// still reading when the work was queued. A false result means this work was already pending.
bool tcf_queue_work(struct rcu_work *rwork, work_func_t func)
{
	INIT_WORK(&rwork->work, func);
	return queue_rcu_work(tc_filter_wq, rwork);
}

/* Shared blocks: one index space per namespace. */

struct tcf_net {
	// Taken to insert and remove; tcf_block_lookup reads the idr without it.
	spinlock_t idr_lock;
	struct idr idr;
};
// Set when tcf_net_ops is registered; tcf_net_of cannot find the namespace's tcf_net before that.
static unsigned int tcf_net_id;

static struct tcf_net *tcf_net_of(struct net_namespace *net)
{
	return (struct tcf_net *)net_generic_ptr(net, tcf_net_id);
}

// Takes no lock and no reference. A caller that wants to keep the block goes through
// tcf_block_refcnt_get, which runs this under RCU and then raises the count.
struct tcf_block *tcf_block_lookup(struct net_namespace *net, u32 block_index)
{
	return (struct tcf_block *)idr_find(&tcf_net_of(net)->idr, block_index);
}

static int tcf_block_insert(struct tcf_block *block, struct net_namespace *net, struct netlink_ext_ack *extack)
{
	struct tcf_net *tn = tcf_net_of(net);
	u32 index = block->index;

	// The preload allocates while sleeping is still allowed, because under the spinlock the idr
	// can use GFP_NOWAIT at most. index is passed as both the first and the last number permitted,
	// so the block gets exactly its own index, or an error if that one is taken.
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

// Index 0 marks a private block, which is not in the namespace's idr; any other index is the
// block's number there.
static bool tcf_block_shared(const struct tcf_block *block) { return block->index != 0; }

static int tcf_block_offload_bind(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei,
				  struct netlink_ext_ack *extack);
static void tcf_block_offload_unbind(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei);

/* Chains. */

static void tc_chain_notify(struct tcf_chain *chain, int event, const struct tcf_proto_ops *tmplt_ops);

// Needs block->lock held. The chain starts with one reference, which belongs to the caller. Chain
// 0 is also remembered in chain0.chain, so a new binder finds it without a search.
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

// refcnt counts all holders and action_refcnt the actions among them. With 2 and 2 nobody but
// actions refers to the chain and the iterators skip it; with 3 and 2 it is visible.
static bool tcf_chain_held_by_acts_only(const struct tcf_chain *chain)
{
	return chain->refcnt == chain->action_refcnt;
}

// Null means that the chain is missing and create is false, or that memory ran out; a caller tells
// the two apart by the create it passed. The lookup and the creation share one hold of
// block->lock, so two requests cannot both create the same index.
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
	// A chain first created for an action has refcnt 1 and action_refcnt 1, and nothing is
	// announced. When a filter request takes it later, 2 - 1 == 1 marks the first reference of
	// another sort, and the new-chain message goes out then, once the lock is dropped.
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

// Creates a missing chain, so an action may point at a chain that has no filters yet.
struct tcf_chain *tcf_chain_get_by_act(struct tcf_block *block, u32 chain_index)
{
	return __tcf_chain_get(block, chain_index, true, true);
}

// tcf_block_refcnt_get may still be looking at the block under RCU, so the memory has to outlast a
// grace period.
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

// Drops one reference. by_act takes it off action_refcnt as well. explicitly_created stands for
// the reference that RTM_NEWCHAIN left behind and can be dropped once: if the flag is already
// clear, the call changes nothing. The last reference unlinks the chain, destroys its template,
// drops the template's module reference and may free the block.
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
	// Take a chain without actions. If it was created explicitly, the end of a request lowers
	// refcnt from 2 to 1, and 1 - 0 == 1: just the flag's reference is left, so the chain stays
	// and no delete message is sent. Without the flag, 1 goes to 0, 0 - 0 == 0, and the message is
	// due. In both cases flushing is cleared, so instances can be inserted again.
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
		// A block whose count reached zero lives on while it has chains, and the put that removes
		// the last of them frees it. __tcf_block_put makes the matching check under the same lock,
		// so exactly one of the two sides frees the block.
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
	// tp_head is null when chain 0 becomes empty or the binder leaves, so a callback must accept
	// null.
	void (*chain_head_change)(struct tcf_proto *tp_head, void *priv);
	void *chain_head_change_priv;
};

// Chains other than 0 have no binder slot, so their changes end at the first test. The callers
// hold the chain's filter_chain_lock, which keeps successive heads in order; block->lock is taken
// inside it and guards the list of binders.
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

	// If chain 0 exists, the new binder must learn its present head and join the list with no head
	// change in between, or it would keep a stale pointer. Holding filter_chain_lock across both
	// steps ensures this. That lock ranks before block->lock, so block->lock is dropped first, and
	// the extra reference keeps the chain alive meanwhile.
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
		// An ei with neither callback nor argument, such as tcf_block_put passes, takes the first
		// item on the list. Otherwise both must equal what was given at bind time.
		if ((!ei->chain_head_change && !ei->chain_head_change_priv) ||
		    (item->chain_head_change == ei->chain_head_change &&
		     item->chain_head_change_priv == ei->chain_head_change_priv)) {
			// The binder's slot is emptied while its item still exists, so its packets no longer
			// enter filters that may soon be freed.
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
	// Together with q this is the key of an entry, so one qdisc can bind the same block in more
	// than one role.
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

// keep_dst is stored as well as applied, because tcf_block_get_ext repeats the step for a binder
// that joins later.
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
	// A shared block may have several binders and so records no qdisc. A null q makes
	// tc_chain_fill_node name the block by its index instead of by a device.
	if (!tcf_block_shared(block))
		block->q = q;
	return block;
}

// __tcf_block_put takes a block out of the idr after its count has reached zero, so the lookup can
// still find a dying one. refcount_inc_not_zero turns it down, and the RCU section keeps its
// memory valid for that test.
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
		// The iterator's reference keeps the chain alive through both calls. The following
		// tcf_get_next_chain drops it, which can free the chain and, with the last one, the block,
		// so the block must not be touched after the loop.
		tcf_chain_put_explicitly_created(chain);
		tcf_chain_flush(chain, rtnl_held);
	}
}

// Just the last reference does any work. The drop to zero happens under block->lock, so
// __tcf_chain_put sees it when it decides who frees the block. With no chains left there is nobody
// else to free the block and it goes here; otherwise it goes with its last chain, at the latest
// when an action lets go of one.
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

// Binds q to the block with the given index, or to a new private block for index 0. The first
// binder of a nonzero index creates the block and later ones join it. Owner entry, head callback
// and driver binding follow in that order, and a failure undoes the finished ones in reverse. The
// last step of that path drops the reference, which frees a block created just now.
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
	err = tcf_block_offload_bind(block, q, ei, extack);
	if (err)
		goto err_offload_bind;
	*p_block = block;
	return 0;

err_offload_bind:
	tcf_chain0_head_change_cb_del(block, ei);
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

	// rcu_assign_pointer makes a packet that loads the new head also see the fields written to it
	// before.
	if (p_filter_chain)
		rcu_assign_pointer(*p_filter_chain, tp_head);
}

// Head changes are written through p_filter_chain for as long as the binding lasts, so the
// variable must outlive it.
int tcf_block_get(struct tcf_block **p_block, struct tcf_proto **p_filter_chain, struct Qdisc *q,
		  struct netlink_ext_ack *extack)
{
	struct tcf_block_ext_info ei = {};
	ei.chain_head_change = tcf_chain_head_change_dflt;
	ei.chain_head_change_priv = p_filter_chain;

	WARN_ON(!p_filter_chain);
	return tcf_block_get_ext(p_block, q, &ei, extack);
}

// ei must carry the callback, argument and binder type used to bind. The head callback goes first,
// so the binder's slot is cleared before the filters can be freed. The reference goes last, since
// the steps before it still use the block. A null block is accepted.
void tcf_block_put_ext(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei)
{
	if (!block)
		return;
	tcf_chain0_head_change_cb_del(block, ei);
	tcf_block_owner_del(block, q, ei->binder_type);
	if (q)
		tcf_block_offload_unbind(block, q, ei);
	__tcf_block_put(block, q, ei, true);
}

void tcf_block_put(struct tcf_block *block)
{
	struct tcf_block_ext_info ei = {};

	if (!block)
		return;
	tcf_block_put_ext(block, block->q, &ei);
}

// Offers classid and cl to the elements of those kinds that have both walk and bind_class; whether
// an element refers to that class is for the kind to decide. The walk needs RTNL, because
// tcf_get_next_proto asserts it.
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
				// Must stay the first member: the callback casts the walker pointer back to
				// bind_arg.
				struct tcf_walker w;
				u32 classid;
				unsigned long cl, base;
				struct Qdisc *q;
			} arg = {};
			arg.w.fn = [](struct tcf_proto *tp2, void *n, struct tcf_walker *w) -> int {
				struct bind_arg *a = (struct bind_arg *)w;
				if (n && tp2->ops->bind_class) {
					// Locked per element rather than around the walk, so the qdisc is held up for
					// one short step at a time.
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

// Hands the walk from one chain to the next: the new one is referenced before the old one is put.
// A loop that runs to the end leaves no reference behind, but one that stops early must put its
// current chain itself.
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
		// Say a walk stands on priority 0x10000 when that instance is deleted, and 0x20000 follows
		// it. The search starts again at the head, asks for 0x10001 or more, and lands on 0x20000.
		// Priorities are unique in a chain, so nothing is visited twice.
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

// Takes over the reference on tp. Dropping it may destroy the instance, and the kind is then told
// that RTNL is held, hence the assertion. Code that may run without RTNL uses __tcf_get_next_proto
// and tcf_proto_put directly.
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
	// The shift keeps the top TCF_DESTROY_HT_BITS bits of the 32-bit product, so the result is
	// below 1 << TCF_DESTROY_HT_BITS and indexes the table as it is.
	return (jhash2(key, 3, 0) * 0x61C88647U) >> (32 - TCF_DESTROY_HT_BITS);
}

// Marks an instance from the time it leaves its chain until the kind's destroy has returned.
// During that time tcf_chain_tp_insert_unique turns away a new instance with the same chain,
// priority and protocol, so a replacement cannot be linked while the old one is still being taken
// down. Callers hold filter_chain_lock, so the mark and the unlinking appear as one step to an
// insert.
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
	// An instance can be destroyed without having been marked, and its node is then unhashed and
	// must be left alone.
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
	// The instance takes over the caller's chain reference without raising the count, and
	// tcf_proto_destroy drops it later. If this function fails, the reference still belongs to the
	// caller.
	tp->chain = chain;
	INIT_HLIST_NODE(&tp->destroy_ht_node);
	refcount_set(&tp->refcnt, 1);
	int err = ops->init ? ops->init(tp) : 0;
	// destroy is not called after a failed init, so init has to undo its own partial work.
	if (err) {
		module_put(ops->owner);
		kfree(tp);
		return (struct tcf_proto *)ERR_PTR(err);
	}
	return tp;
}

// The kind frees its elements first, while chain and module are still held. The destroying mark is
// lifted next, because it lives in the chain's block, and the chain put after it may free both.
// The module is let go after the last use of ops. tp itself waits for a grace period, since a
// packet may still be reading it. sig_destroy is false for an instance that was never linked.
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

// A kind with delete_empty may refuse, for instance because another request has added an element
// meanwhile. Without that hook the instance is marked and goes. Runs under filter_chain_lock.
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
	// Priorities ascend and are unique, so the walk stops at the first one not below prio. With
	// 0x10000 and 0x30000 in the chain, asking for 0x20000 returns the next link of the first,
	// which is where an insert belongs, and *found stays null. At an equal priority, protocol 0
	// accepts whatever is there, another protocol is -EINVAL, and so is a hit while allocating.
	// *found carries a reference for the caller. Needs filter_chain_lock.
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

// Consumes tp_new in every case. It is linked, or destroyed when another request filled the same
// priority first, and then that request's instance is returned. A destroyed tp_new also gives up
// its chain reference. The result holds a reference for the caller: a linked tp_new goes from 1 to
// 2, one for the list and one for the caller. -EAGAIN means that a twin is still being destroyed
// or that the chain is being flushed.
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
			// next is filled in before tp_new can be reached, so a packet that enters through the
			// new instance finds the rest of the chain behind it.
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

// Unlinks tp if it is still on the chain and its kind agrees that it is empty; otherwise nothing
// changes. The put at the end drops the list's reference. The caller keeps its own, which is also
// what makes tp valid to compare while the list is searched.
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

// The instances are marked as being destroyed before the list is emptied, so a request that finds
// the chain empty still meets the marks and retries. flushing then turns away new instances until
// __tcf_chain_put clears it. The puts come after the unlock, because destroying an instance also
// puts the chain and takes block->lock. The caller needs a chain reference of its own.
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
		// Read before the put, which may give up the last reference on tp.
		struct tcf_proto *next = tp->next;
		tcf_proto_put(tp, rtnl_held, nullptr);
		tp = next;
	}
}

/* Chain notifications. */

// The device's qdisc, or the magic index with the block's for a shared block.
#define TCM_IFINDEX_MAGIC_BLOCK 0xFFFFFFFFU

/* Classification. */

int tcf_classify(struct sk_buff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
		 struct tcf_result *res, bool compat_mode)
{
	// limit is 0 at the first restart and 15 at the sixteenth, so sixteen are allowed. The
	// seventeenth finds 16 and drops the packet, which stops filters that reclassify or jump in a
	// circle.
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
			// Starts again at the head the caller passed in, even if a goto has since moved the
			// walk to another chain.
			first_tp = orig_tp;
			goto reset;
		}
		if (unlikely(TC_ACT_EXT_CMP(err, TC_ACT_GOTO_CHAIN))) {
			// The walk does not come back to the chain it leaves here. If the target has no
			// filter, or none of its filters decides, the result is TC_ACT_UNSPEC.
			first_tp = res->goto_tp;
			goto reset;
		}
		// A negative verdict means that this filter does not decide, and the next one is tried.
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
	// Room for TCA_ACT_MAX_PRIO pointers, all null at first. The list is packed from the front, so
	// a null entry ends it for the loops that walk it.
	exts->actions = (struct tc_action **)kcalloc(TCA_ACT_MAX_PRIO, sizeof(struct tc_action *), GFP_KERNEL);
	if (!exts->actions)
		return -ENOMEM;
	exts->action = action;
	exts->police = police;
	return 0;
}

// Leaves the array pointer null and the count zero, so a second call on the same exts finds
// nothing to release.
void tcf_exts_destroy(struct tcf_exts *exts)
{
	if (exts->actions) {
		tcf_action_list_release(exts->actions, 1);
		kfree(exts->actions);
		exts->actions = nullptr;
	}
	exts->nr_actions = 0;
}

// Moves the contents: afterwards the array belongs to dst, and src must not be destroyed or used
// as an owner any more. The old actions are kept aside in a copy and released once the new ones
// are in place.
void tcf_exts_change(struct tcf_exts *dst, struct tcf_exts *src)
{
	struct tcf_exts old = *dst;

	*dst = *src;
	tcf_exts_destroy(&old);
}

// Creates the actions a request carries and stores them in exts, which must have been set up by
// tcf_exts_init_ex so that the array exists. The police attribute wins if both are present. With
// neither, the call succeeds and exts stays without actions. exts->police and exts->action are the
// attribute numbers the kind uses, and 0 switches that form off.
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
		// The reference on the action kind was needed just for the creation and is dropped whether
		// or not it worked.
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
		// A result of zero or more is the number of actions created.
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

// On failure the whole nest is removed, so no half-written attribute stays in the message.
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

// Actions go back in the form they came in. A list is nested under exts->action, while the single
// police action of the old form is written by its own dump under exts->police. Having nothing to
// write counts as success.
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

// A pedit counts once for each of its keys and other actions count once. A plain action, a pedit
// with 3 keys and another plain action give 1 + 3 + 1 = 5.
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

/* Offload: driver callbacks bound to a block. */

static bool tcf_block_offload_in_use(struct tcf_block *block) { return atomic_read(&block->offloadcnt) != 0; }

static bool tc_can_offload(const struct net_device *dev) { return dev->features & NETDEV_FEAT(HW_TC_OFFLOAD); }

static void tcf_block_offload_init(struct flow_block_offload *bo, struct net_device *dev, struct Qdisc *sch,
				   enum flow_block_command command, enum tcf_block_binder_type binder_type,
				   struct flow_block *flow_block, bool shared, struct netlink_ext_ack *extack)
{
	bo->net = dev_net(dev);
	bo->command = command;
	bo->binder_type = (enum flow_block_binder_type)binder_type;
	bo->block = flow_block;
	bo->block_shared = shared;
	bo->extack = extack;
	bo->sch = sch;
	bo->cb_list_head = &flow_block->cb_list;
	// Starts empty. On a bind it receives the new callbacks and on an unbind those that are
	// leaving; tcf_block_setup then works through this list.
	INIT_LIST_HEAD(&bo->cb_list);
}

// Replays every filter (and template) of the block to one callback; a failed add is undone.
static int tcf_block_playback_offloads(struct tcf_block *block, flow_setup_cb_t *cb, void *cb_priv, bool add,
				       bool offload_in_use, struct netlink_ext_ack *extack)
{
	struct tcf_chain *chain, *chain_prev;
	struct tcf_proto *tp, *tp_prev;
	int err;

	// Both loops hold a reference on their current entry and take the next one before putting it.
	// A jump out of the inner loop skips that step, which is why err_playback_remove puts tp and
	// chain by hand.
	for (chain = __tcf_get_next_chain(block, nullptr); chain;
	     chain_prev = chain, chain = __tcf_get_next_chain(block, chain), tcf_chain_put(chain_prev)) {
		// A template is announced before the filters of its chain and withdrawn after them, at the
		// end of the loop body.
		if (chain->tmplt_ops && add)
			chain->tmplt_ops->tmplt_reoffload(chain, true, cb, cb_priv);
		for (tp = __tcf_get_next_proto(chain, nullptr); tp;
		     tp_prev = tp, tp = __tcf_get_next_proto(chain, tp), tcf_proto_put(tp_prev, true, nullptr)) {
			if (tp->ops->reoffload) {
				err = tp->ops->reoffload(tp, add, cb, cb_priv, extack);
				if (err && add)
					goto err_playback_remove;
			} else if (add && offload_in_use) {
				err = -EOPNOTSUPP;
				nl_set_err_msg(extack, "Filter HW offload failed - classifier without re-offloading support");
				goto err_playback_remove;
			}
		}
		if (chain->tmplt_ops && !add)
			chain->tmplt_ops->tmplt_reoffload(chain, false, cb, cb_priv);
	}
	return 0;

err_playback_remove:
	tcf_proto_put(tp, true, nullptr);
	tcf_chain_put(chain);
	// Goes over the whole block, including filters this callback has not been given yet, so a
	// kind's reoffload must cope with removing an element the callback does not have. With add
	// false no error leads back here, so the recursion is one level deep.
	tcf_block_playback_offloads(block, cb, cb_priv, false, offload_in_use, extack);
	return err;
}

// Gives the block's existing filters to each new callback and then adds the callbacks to the
// block. Needs cb_lock held for writing, so no classifier kind can change the offloaded state
// during the playback. lockeddevcnt counts the callbacks that need RTNL, and tc_cb_lock reads it.
static int tcf_block_bind(struct tcf_block *block, struct flow_block_offload *bo)
{
	struct flow_block_cb *block_cb, *next;
	int err, i = 0;

	list_for_each_entry(block_cb, &bo->cb_list, list) {
		err = tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, true,
						  tcf_block_offload_in_use(block), bo->extack);
		if (err)
			goto err_unroll;
		if (!bo->unlocked_driver_cb)
			block->lockeddevcnt++;
		i++;
	}
	// Done once all the callbacks have taken the filters, so the block does not gain some of them
	// and lack the rest.
	list_splice(&bo->cb_list, &block->flow_block.cb_list);
	return 0;

err_unroll:
	// i is the number of callbacks that took the filters. If the second of three fails, i is 1:
	// the first has its filters withdrawn and its share of lockeddevcnt returned, the other two
	// have nothing to give back, and all three are unlinked from the driver's list and freed.
	list_for_each_entry_safe(block_cb, next, &bo->cb_list, list) {
		list_del(&block_cb->driver_list);
		if (i-- > 0) {
			list_del(&block_cb->list);
			tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, false,
						    tcf_block_offload_in_use(block), nullptr);
			if (!bo->unlocked_driver_cb)
				block->lockeddevcnt--;
		}
		flow_block_cb_free(block_cb);
	}
	return err;
}

// bo->cb_list holds the callbacks that are leaving. Each has the block's filters withdrawn while
// it can still be called, and is then unlinked and freed. lockeddevcnt goes down by what
// tcf_block_bind added.
static void tcf_block_unbind(struct tcf_block *block, struct flow_block_offload *bo)
{
	struct flow_block_cb *block_cb, *next;

	list_for_each_entry_safe(block_cb, next, &bo->cb_list, list) {
		tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, false, tcf_block_offload_in_use(block),
					    nullptr);
		list_del(&block_cb->list);
		flow_block_cb_free(block_cb);
		if (!bo->unlocked_driver_cb)
			block->lockeddevcnt--;
	}
}

static int tcf_block_setup(struct tcf_block *block, struct flow_block_offload *bo)
{
	switch (bo->command) {
	case FLOW_BLOCK_BIND:
		return tcf_block_bind(block, bo);
	case FLOW_BLOCK_UNBIND:
		tcf_block_unbind(block, bo);
		return 0;
	}
	WARN_ON_ONCE(1);
	return -EOPNOTSUPP;
}

// An indirect driver went away: its callback leaves the block as an unbind would take it.
static void tc_block_indr_cleanup(struct flow_block_cb *block_cb)
{
	struct tcf_block *block = (struct tcf_block *)block_cb->indr.data;
	struct net_device *dev = block_cb->indr.dev;
	struct flow_block_offload bo = {};

	tcf_block_offload_init(&bo, dev, block_cb->indr.sch, FLOW_BLOCK_UNBIND,
			       (enum tcf_block_binder_type)block_cb->indr.binder_type, &block->flow_block,
			       tcf_block_shared(block), nullptr);
	// RTNL is taken before cb_lock, the same order as in tc_cb_lock; the reverse order could
	// deadlock against it.
	rtnl_lock();
	down_write(&block->cb_lock);
	list_del(&block_cb->driver_list);
	list_move(&block_cb->list, &bo.cb_list);
	tcf_block_unbind(block, &bo);
	up_write(&block->cb_lock);
	rtnl_unlock();
}

// A device with ndo_setup_tc answers for itself. For one without it, registered indirect drivers
// are asked, and their callbacks are set up on the block, yet the result is still -EOPNOTSUPP.
// Both callers take that as a device without offload of its own and keep nooffloaddevcnt by it.
static int tcf_block_offload_cmd(struct tcf_block *block, struct net_device *dev, struct Qdisc *sch,
				 struct tcf_block_ext_info *ei, enum flow_block_command command,
				 struct netlink_ext_ack *extack)
{
	struct flow_block_offload bo = {};

	tcf_block_offload_init(&bo, dev, sch, command, ei->binder_type, &block->flow_block, tcf_block_shared(block),
			       extack);
	if (dev->device_ops && dev->device_ops->ndo_setup_tc) {
		int err = dev->device_ops->ndo_setup_tc(dev, TC_SETUP_BLOCK, &bo);
		if (err < 0) {
			if (err != -EOPNOTSUPP)
				nl_set_err_msg(extack, "Driver ndo_setup_tc failed");
			return err;
		}
		return tcf_block_setup(block, &bo);
	}
	flow_indr_dev_setup_offload(dev, sch, (enum tc_setup_type)TC_SETUP_BLOCK, block, &bo, tc_block_indr_cleanup);
	tcf_block_setup(block, &bo);
	return -EOPNOTSUPP;
}

static int tcf_block_offload_bind(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei,
				  struct netlink_ext_ack *extack)
{
	struct net_device *dev = qdisc_dev(q);
	int err;

	down_write(&block->cb_lock);
	// A device that cannot take the block's offloaded filters would make them lie about where they run.
	if (dev->device_ops && dev->device_ops->ndo_setup_tc && !tc_can_offload(dev) &&
	    tcf_block_offload_in_use(block)) {
		nl_set_err_msg(extack, "Bind to offloaded block failed as dev has offload disabled");
		err = -EOPNOTSUPP;
		goto out;
	}
	err = tcf_block_offload_cmd(block, dev, q, ei, FLOW_BLOCK_BIND, extack);
	// Not a failure as long as nothing on the block runs in hardware: the device is counted in
	// nooffloaddevcnt and the bind succeeds. From then on tc_setup_cb_add and tc_setup_cb_replace
	// refuse an element that comes with err_stop.
	if (err == -EOPNOTSUPP) {
		if (tcf_block_offload_in_use(block))
			goto out;
		err = 0;
		block->nooffloaddevcnt++;
	}
out:
	up_write(&block->cb_lock);
	return err;
}

static void tcf_block_offload_unbind(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei)
{
	down_write(&block->cb_lock);
	int err = tcf_block_offload_cmd(block, qdisc_dev(q), q, ei, FLOW_BLOCK_UNBIND, nullptr);
	// Gives back the count that the bind added when the device gave the same answer.
	if (err == -EOPNOTSUPP)
		WARN_ON(block->nooffloaddevcnt-- == 0);
	up_write(&block->cb_lock);
}

/* The callback helpers classifier kinds call. */

// Takes RTNL when a bound driver needs it and the caller lacks it, then cb_lock; true when RTNL was taken here.
static bool tc_cb_lock(struct tcf_block *block, bool rtnl_held)
{
	// RTNL ranks before cb_lock and cannot be taken once cb_lock is held. So lockeddevcnt is read
	// early as a guess and checked again under cb_lock, where a bind cannot change it. If it went
	// from 0 to nonzero in between, cb_lock is released and a second pass takes RTNL first. That
	// pass is the last, since take_rtnl is then true.
	bool take_rtnl = READ_ONCE(block->lockeddevcnt) && !rtnl_held;

	for (;;) {
		if (take_rtnl)
			rtnl_lock();
		down_read(&block->cb_lock);
		// A driver needing RTNL may have bound meanwhile.
		if (rtnl_held || take_rtnl || !READ_ONCE(block->lockeddevcnt))
			return take_rtnl;
		up_read(&block->cb_lock);
		take_rtnl = true;
	}
}

static void tc_cb_unlock(struct tcf_block *block, bool took_rtnl)
{
	up_read(&block->cb_lock);
	if (took_rtnl)
		rtnl_unlock();
}

// Returns how many callbacks accepted. With three callbacks of which one fails, the result is 2
// without err_stop. With err_stop the first error ends the walk and is returned, although
// callbacks earlier on the list have already accepted. Needs cb_lock.
static int __tc_setup_cb_call(struct tcf_block *block, enum tc_setup_type type, void *type_data, bool err_stop)
{
	struct flow_block_cb *block_cb;
	int ok_count = 0;

	list_for_each_entry(block_cb, &block->flow_block.cb_list, list) {
		int err = block_cb->cb(type, type_data, block_cb->cb_priv);
		if (err) {
			if (err_stop)
				return err;
		} else {
			ok_count++;
		}
	}
	return ok_count;
}

int tc_setup_cb_call(struct tcf_block *block, enum tc_setup_type type, void *type_data, bool err_stop,
		     bool rtnl_held)
{
	bool took = tc_cb_lock(block, rtnl_held);
	int ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
	tc_cb_unlock(block, took);
	return ok_count;
}

// offloadcnt counts elements, not callbacks. The flag kept with the element makes repeated calls
// harmless: one element is added once and taken off once.
static void tcf_block_offload_inc(struct tcf_block *block, u32 *flags)
{
	if (*flags & TCA_CLS_FLAGS_IN_HW)
		return;
	*flags |= TCA_CLS_FLAGS_IN_HW;
	atomic_inc(&block->offloadcnt);
}

static void tcf_block_offload_dec(struct tcf_block *block, u32 *flags)
{
	if (!(*flags & TCA_CLS_FLAGS_IN_HW))
		return;
	*flags &= ~TCA_CLS_FLAGS_IN_HW;
	atomic_dec(&block->offloadcnt);
}

// *cnt is the number of callbacks that hold the element. Going from 0 to 2 raises offloadcnt by
// one, 2 to 1 leaves it, and 1 to 0 lowers it. For that the zero test comes before the addition
// and after the subtraction. tp->lock keeps the count and the flag in step with each other.
static void tc_cls_offload_cnt_update(struct tcf_block *block, struct tcf_proto *tp, unsigned int *cnt,
				      u32 *flags, u32 diff, bool add)
{
	spin_lock(&tp->lock);
	if (add) {
		if (!*cnt)
			tcf_block_offload_inc(block, flags);
		*cnt += diff;
	} else {
		*cnt -= diff;
		if (!*cnt)
			tcf_block_offload_dec(block, flags);
	}
	spin_unlock(&tp->lock);
}

// Forgets all callbacks at once, whatever the count was, where tc_cls_offload_cnt_update goes by a
// difference.
static void tc_cls_offload_cnt_reset(struct tcf_block *block, struct tcf_proto *tp, unsigned int *cnt, u32 *flags)
{
	spin_lock(&tp->lock);
	tcf_block_offload_dec(block, flags);
	*cnt = 0;
	spin_unlock(&tp->lock);
}

int tc_setup_cb_add(struct tcf_block *block, struct tcf_proto *tp, enum tc_setup_type type, void *type_data,
		    bool err_stop, u32 *flags, unsigned int *in_hw_count, bool rtnl_held)
{
	bool took = tc_cb_lock(block, rtnl_held);
	int ok_count;

	// A device that cannot offload would miss the filter: with err_stop that is an error before anything runs.
	if (block->nooffloaddevcnt && err_stop) {
		ok_count = -EOPNOTSUPP;
		goto out;
	}
	ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
	if (ok_count < 0)
		goto out;
	if (tp->ops->hw_add)
		tp->ops->hw_add(tp, type_data);
	if (ok_count > 0)
		tc_cls_offload_cnt_update(block, tp, in_hw_count, flags, (u32)ok_count, true);
out:
	tc_cb_unlock(block, took);
	// Callers get 0 or a negative error; the number of callbacks that accepted is kept in
	// *in_hw_count.
	return min(ok_count, 0);
}

int tc_setup_cb_replace(struct tcf_block *block, struct tcf_proto *tp, enum tc_setup_type type, void *type_data,
			bool err_stop, u32 *old_flags, unsigned int *old_in_hw_count, u32 *new_flags,
			unsigned int *new_in_hw_count, bool rtnl_held)
{
	bool took = tc_cb_lock(block, rtnl_held);
	int ok_count;

	if (block->nooffloaddevcnt && err_stop) {
		ok_count = -EOPNOTSUPP;
		goto out;
	}
	// The old element stops counting before the callbacks run, because a single call puts the new
	// one in its place. If that call fails, the old element therefore no longer counts as
	// offloaded either.
	tc_cls_offload_cnt_reset(block, tp, old_in_hw_count, old_flags);
	if (tp->ops->hw_del)
		tp->ops->hw_del(tp, type_data);
	ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
	if (ok_count < 0)
		goto out;
	if (tp->ops->hw_add)
		tp->ops->hw_add(tp, type_data);
	if (ok_count > 0)
		tc_cls_offload_cnt_update(block, tp, new_in_hw_count, new_flags, (u32)ok_count, true);
out:
	tc_cb_unlock(block, took);
	return min(ok_count, 0);
}

int tc_setup_cb_destroy(struct tcf_block *block, struct tcf_proto *tp, enum tc_setup_type type, void *type_data,
			bool err_stop, u32 *flags, unsigned int *in_hw_count, bool rtnl_held)
{
	bool took = tc_cb_lock(block, rtnl_held);
	int ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);

	// Done whatever the callbacks returned, since the element is going away and must not keep the
	// block marked as offloaded.
	tc_cls_offload_cnt_reset(block, tp, in_hw_count, flags);
	if (tp->ops->hw_del)
		tp->ops->hw_del(tp, type_data);
	tc_cb_unlock(block, took);
	return min(ok_count, 0);
}

int tc_setup_cb_reoffload(struct tcf_block *block, struct tcf_proto *tp, bool add, flow_setup_cb_t *cb,
			  enum tc_setup_type type, void *type_data, void *cb_priv, u32 *flags,
			  unsigned int *in_hw_count)
{
	int err = cb(type, type_data, cb_priv);
	if (err) {
		// Only an element that must run in hardware fails the binding.
		if (add && tc_skip_sw(*flags))
			return err;
	} else {
		// This speaks to a single callback, so the count moves by one, up or down with add.
		tc_cls_offload_cnt_update(block, tp, in_hw_count, flags, 1, add);
	}
	return 0;
}

/* Flow action entries from actions. */

static u8 tc_act_hw_stats(u8 hw_stats)
{
	if (hw_stats == 0)
		return 4; // disabled
	if (hw_stats > TCA_ACT_HW_STATS_ANY) {
		WARN_ON_ONCE(1);
		return FLOW_ACTION_HW_STATS_DONT_CARE;
	}
	return hw_stats;
}

// Frees what the entries own, not the entries themselves. Each pointer is cleared after use, so a
// second call does not free it again.
void tc_cleanup_offload_action(struct flow_action *flow_action)
{
	for (unsigned int i = 0; i < flow_action->num_entries; i++) {
		struct flow_action_entry *entry = &flow_action->entries[i];
		flow_action_cookie_destroy(entry->user_cookie);
		entry->user_cookie = nullptr;
		if (entry->destructor)
			entry->destructor(entry->destructor_priv);
		entry->destructor = nullptr;
	}
}

// Entries not filled are zero, so a failure frees everything by cleaning all of them.
int tc_setup_action(struct flow_action *flow_action, struct tc_action *actions[], struct netlink_ext_ack *extack)
{
	unsigned int pos = 0;
	int err = 0;

	if (!actions)
		return 0;
	for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
		struct tc_action *act = actions[i];
		// One action may fill several entries, so pos moves by count and not by one. With 4
		// entries, an action that fills 3 leaves room for one more entry, and an action that comes
		// after that ends with -EINVAL.
		if (pos >= flow_action->num_entries) {
			err = -EINVAL;
			break;
		}
		struct flow_action_entry *entry = &flow_action->entries[pos];
		u32 count = 0;

		// The lock keeps the action's cookie and settings unchanged while they are copied. It is a
		// spinlock, so the cookie copy must be allocated with GFP_ATOMIC, and offload_act_setup
		// must not sleep.
		spin_lock_bh(&act->lock);
		if (act->user_cookie) {
			entry->user_cookie = flow_action_cookie_create(act->user_cookie->data, act->user_cookie->len,
								       GFP_ATOMIC);
			if (!entry->user_cookie)
				err = -ENOMEM;
		}
		if (!err && !act->ops->offload_act_setup) {
			nl_set_err_msg(extack, "Action does not support offload");
			err = -EOPNOTSUPP;
		}
		if (!err)
			err = act->ops->offload_act_setup(act, entry, &count, true, extack);
		spin_unlock_bh(&act->lock);
		if (err)
			break;
		if (count > flow_action->num_entries - pos) {
			err = -EINVAL;
			break;
		}
		for (u32 k = 0; k < count; k++) {
			struct flow_action_entry *e = &flow_action->entries[pos + k];
			e->hw_stats = (enum flow_action_hw_stats)tc_act_hw_stats(act->hw_stats);
			e->hw_index = act->index;
			e->cookie = (unsigned long)act;
			e->miss_cookie = 0;
		}
		pos += count;
	}
	if (err)
		tc_cleanup_offload_action(flow_action);
	return err;
}

int tc_setup_offload_action(struct flow_action *flow_action, const struct tcf_exts *exts,
			    struct netlink_ext_ack *extack)
{
	if (!exts)
		return 0;
	return tc_setup_action(flow_action, exts->actions, extack);
}

/* Qevents. */

int tcf_qevent_init(struct tcf_qevent *qe, struct Qdisc *sch, enum tcf_block_binder_type binder_type,
		    struct nlattr *block_index_attr, struct netlink_ext_ack *extack)
{
	// Without the attribute info.block_index is not set. The handle, destroy and dump calls read 0
	// there as a qevent without a block, which is why a request may not name block 0.
	if (!block_index_attr)
		return 0;
	u32 block_index = nla_get_u32(block_index_attr);
	if (!block_index) {
		nl_set_err_msg(extack, "Block number may not be zero");
		return -EINVAL;
	}
	qe->info.binder_type = binder_type;
	qe->info.chain_head_change = tcf_chain_head_change_dflt;
	// New heads of chain 0 are written straight into qe->filter_chain, where tcf_qevent_handle
	// reads them for each packet. The qevent must therefore stay in place until
	// tcf_qevent_destroy.
	qe->info.chain_head_change_priv = &qe->filter_chain;
	qe->info.block_index = block_index;
	return tcf_block_get_ext(&qe->block, sch, &qe->info, extack);
}

void tcf_qevent_destroy(struct tcf_qevent *qe, struct Qdisc *sch)
{
	if (qe->info.block_index)
		tcf_block_put_ext(qe->block, sch, &qe->info);
}

int tcf_qevent_validate_change(struct tcf_qevent *qe, struct nlattr *block_index_attr,
			       struct netlink_ext_ack *extack)
{
	if (!block_index_attr)
		return 0;
	u32 block_index = nla_get_u32(block_index_attr);
	if (!block_index) {
		nl_set_err_msg(extack, "Block number may not be zero");
		return -EINVAL;
	}
	// A qevent set up without a block has 0 here, so giving it one later is refused too.
	if (block_index != qe->info.block_index) {
		nl_set_err_msg(extack, "Change of blocks is not supported");
		return -EINVAL;
	}
	return 0;
}

// Returns skb if the caller is to go on with it, and *ret is then left as it was. Null means that
// the packet was dropped, taken over or redirected: *ret tells the caller which, and skb must not
// be touched again. Dropped and stolen packets are put on to_free rather than freed here, and just
// the dropped ones count in the qdisc's statistics.
struct sk_buff *tcf_qevent_handle(struct tcf_qevent *qe, struct Qdisc *sch, struct sk_buff *skb,
				  struct sk_buff **to_free, int *ret)
{
	struct tcf_result cl_res = {};

	if (!qe->info.block_index)
		return skb;
	struct tcf_proto *fl = rcu_dereference_bh(qe->filter_chain);
	switch (tcf_classify(skb, nullptr, fl, &cl_res, false)) {
	case TC_ACT_SHOT:
		qdisc_qstats_drop(sch);
		qdisc_drop_list_add(skb, to_free);
		*ret = TC_QEVENT_BYPASS;
		return nullptr;
	case TC_ACT_STOLEN:
	case TC_ACT_QUEUED:
	case TC_ACT_TRAP:
		qdisc_drop_list_add(skb, to_free);
		*ret = TC_QEVENT_STOLEN;
		return nullptr;
	case TC_ACT_REDIRECT:
		skb_do_redirect(skb);
		*ret = TC_QEVENT_STOLEN;
		return nullptr;
	}
	return skb;
}

int tcf_qevent_dump(struct sk_buff *skb, int attr_name, struct tcf_qevent *qe)
{
	if (!qe->info.block_index)
		return 0;
	return nla_put_u32(skb, attr_name, qe->info.block_index);
}

/* Filter and chain requests over routing netlink. */

// Notifications grow by this while the message does not fit, up to the largest netlink message.
#define TC_NOTIFY_MAX 65536

static struct sk_buff *tc_notify_alloc(size_t size)
{
	return alloc_skb(size, GFP_KERNEL);
}

static u32 tc_req_portid(const struct sk_buff *oskb) { return oskb ? NL_CB(oskb).portid : 0; }

// Writes one message: the instance alone if fh is null, otherwise that element too. On failure the
// buffer is cut back to where it began, so messages a dump wrote earlier stay whole. -EMSGSIZE
// stands for any failure to write and makes tfilter_build try a larger buffer, while -EOPNOTSUPP
// tells it to give up. Success returns the length of the whole buffer, which is above zero.
static int tcf_fill_node(struct net_namespace *net, struct sk_buff *skb, struct tcf_proto *tp,
			 struct tcf_block *block, struct Qdisc *q, u32 parent, void *fh, u32 portid, u32 seq,
			 u16 flags, int event, bool terse_dump, bool rtnl_held, struct netlink_ext_ack *extack)
{
	unsigned char *b = skb_tail_pointer(skb);
	int err = -EMSGSIZE;

	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		goto out_trim;
	{
		struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
		memset(tcm, 0, sizeof(*tcm));
		if (q) {
			tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
			tcm->tcm_parent = parent;
		} else {
			tcm->tcm_ifindex = (int)TCM_IFINDEX_MAGIC_BLOCK;
			tcm->tcm_parent = block->index;
		}
		// Priority fills the upper 16 bits and protocol the lower: 0x10000 and 0x0008 give
		// 0x10008. The request handlers take the two apart in the same way.
		tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol);
		if (nla_put_string(skb, TCA_KIND, tp->ops->kind))
			goto out_trim;
		if (nla_put_u32(skb, TCA_CHAIN, tp->chain->index))
			goto out_trim;
		if (!fh) {
			tcm->tcm_handle = 0;
		} else if (terse_dump) {
			if (!tp->ops->terse_dump) {
				err = -EOPNOTSUPP;
				goto out_trim;
			}
			if (tp->ops->terse_dump(net, tp, fh, skb, tcm, rtnl_held) < 0)
				goto out_trim;
		} else if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm, rtnl_held) < 0) {
			goto out_trim;
		}
	}
	if (extack && extack->_msg && nla_put_string(skb, TCA_EXT_WARN_MSG, extack->_msg))
		goto out_trim;
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
out_trim:
	nlmsg_trim(skb, b);
	return err;
}

// A filter message in a buffer that grows until it fits; an error pointer otherwise.
static struct sk_buff *tfilter_build(struct net_namespace *net, struct sk_buff *oskb, struct nlmsghdr *n,
				     struct tcf_proto *tp, struct tcf_block *block, struct Qdisc *q, u32 parent,
				     void *fh, int event, bool rtnl_held, struct netlink_ext_ack *extack)
{
	size_t size = n && n->nlmsg_len > TC_NOTIFY_SIZE ? n->nlmsg_len : TC_NOTIFY_SIZE;
	u16 flags = n ? (n->nlmsg_flags & NLM_F_WANT_ECHO) : 0;

	for (;;) {
		struct sk_buff *skb = tc_notify_alloc(size);
		if (!skb)
			return (struct sk_buff *)ERR_PTR(-ENOBUFS);
		int ret = tcf_fill_node(net, skb, tp, block, q, parent, fh, tc_req_portid(oskb), n ? n->nlmsg_seq : 0,
					flags, event, false, rtnl_held, extack);
		if (ret > 0)
			return skb;
		kfree_skb(skb);
		// A kind that fails at any size would make this grow for ever.
		if (ret != -EMSGSIZE || size >= TC_NOTIFY_MAX)
			return (struct sk_buff *)ERR_PTR(-EINVAL);
		// The buffer that was too small has been freed, and the next round builds the message
		// again from the start in a larger one.
		size += TC_NOTIFY_SIZE;
	}
}

// A unicast reply is built in any case, since a requester waits for it. A group message is not
// built unless someone wants it, and that is reported as success.
static int tfilter_notify(struct net_namespace *net, struct sk_buff *oskb, struct nlmsghdr *n, struct tcf_proto *tp,
			  struct tcf_block *block, struct Qdisc *q, u32 parent, void *fh, int event, bool unicast,
			  bool rtnl_held, struct netlink_ext_ack *extack)
{
	if (!unicast && !tc_notify_wanted(net, n))
		return 0;
	struct sk_buff *skb = tfilter_build(net, oskb, n, tp, block, q, parent, fh, event, rtnl_held, extack);
	if (IS_ERR(skb))
		return (int)PTR_ERR(skb);
	if (unicast)
		return rtnl_unicast(skb, net, tc_req_portid(oskb));
	return rtnetlink_send(skb, net, tc_req_portid(oskb), RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_WANT_ECHO));
}

// The message is built before the deletion, because fh may be gone afterwards, and sent after it,
// so a deletion that fails is not announced. If the message cannot be built, the element is not
// deleted. When nobody wants the message, this is just the deletion.
static int tfilter_del_notify(struct net_namespace *net, struct sk_buff *oskb, struct nlmsghdr *n,
			      struct tcf_proto *tp, struct tcf_block *block, struct Qdisc *q, u32 parent, void *fh,
			      bool *last, bool rtnl_held, struct netlink_ext_ack *extack)
{
	if (!tc_notify_wanted(net, n))
		return tp->ops->del(tp, fh, last, rtnl_held, extack);
	struct sk_buff *skb = tfilter_build(net, oskb, n, tp, block, q, parent, fh, RTM_DELTFILTER, rtnl_held, extack);
	if (IS_ERR(skb)) {
		nl_set_err_msg(extack, "Failed to build del event notification");
		return (int)PTR_ERR(skb);
	}
	int err = tp->ops->del(tp, fh, last, rtnl_held, extack);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	err = rtnetlink_send(skb, net, tc_req_portid(oskb), RTNLGRP_TC, n->nlmsg_flags & NLM_F_WANT_ECHO);
	if (err < 0)
		nl_set_err_msg(extack, "Failed to send filter delete notification");
	return err;
}

// Needs RTNL, which tcf_get_next_proto asserts. It has to run before tcf_chain_flush, while the
// instances are still on the chain, and sends one message per instance, not per element.
static void tfilter_notify_chain(struct net_namespace *net, struct sk_buff *oskb, struct nlmsghdr *n,
				 struct tcf_chain *chain, int event, struct netlink_ext_ack *extack)
{
	struct tcf_proto *tp;

	for (tp = tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp))
		tfilter_notify(net, oskb, n, tp, chain->block, nullptr, 0, nullptr, event, false, true, extack);
}

// Whether the kind lets its requests run without RTNL; an unknown kind (even one loaded just now) does not.
static bool tcf_proto_is_unlocked(const char *kind)
{
	if (!*kind)
		return false;
	const struct tcf_proto_ops *ops = tcf_proto_lookup_ops(kind, false, nullptr);
	if (IS_ERR(ops))
		return false;
	bool ret = ops->flags & TCF_PROTO_OPS_DOIT_UNLOCKED;
	module_put(ops->owner);
	return ret;
}

/* What one filter or chain request resolved, released in reverse order at its end. */
struct tc_req {
	struct net_namespace *net;
	struct nlattr *tca[TCA_MAX_TYPE + 1];
	// Points into the request message itself, so it is valid while the handler runs.
	struct tcmsg *t;
	char name[TCF_KIND_LEN];
	u32 parent;
	u32 chain_index;
	struct Qdisc *q;
	// Set when q was given a reference here. Builtin qdiscs are used without one, so there is none
	// to put.
	bool q_ref;
	// Stays 0 when the parent names the qdisc itself and not one of its classes.
	unsigned long cl;
	// Holds a reference whenever it is not null.
	struct tcf_block *block;
};

// Whether RTNL depends on the qdisc and the filter kind, or is taken regardless.
enum tc_lock_rule {
	TC_LOCK_BY_KIND,
	TC_LOCK_ALWAYS,
};

// Finds the qdisc a request names (with a reference) and decides on RTNL.
static int tc_req_find_qdisc(struct tc_req *r, bool *rtnl_held, enum tc_lock_rule rule,
			     struct netlink_ext_ack *extack)
{
	struct tcmsg *t = r->t;

	if (t->tcm_ifindex != (int)TCM_IFINDEX_MAGIC_BLOCK) {
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(r->net, t->tcm_ifindex);
		if (!dev) {
			rcu_read_unlock();
			return -ENODEV;
		}
		struct Qdisc *q;
		if (!r->parent) {
			q = READ_ONCE(dev->qdisc);
			r->parent = q->handle;
		} else {
			q = qdisc_find_rcu(dev, TC_H_MAJ(r->parent));
		}
		if (!q) {
			rcu_read_unlock();
			nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
			return -EINVAL;
		}
		if (!(q->flags & QF_BUILTIN)) {
			// RCU keeps the memory valid, but a qdisc whose count is already zero is being
			// destroyed, so it is reported as missing.
			if (!refcount_inc_not_zero(&q->refcnt)) {
				rcu_read_unlock();
				nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
				return -EINVAL;
			}
			r->q_ref = true;
		}
		rcu_read_unlock();
		r->q = q;
		const struct Qdisc_class_ops *cops = q->ops->cl_ops;
		if (!cops) {
			nl_set_err_msg(extack, "Qdisc not classful");
			return -EINVAL;
		}
		if (!cops->tcf_block) {
			nl_set_err_msg(extack, "Class doesn't support blocks");
			return -EOPNOTSUPP;
		}
	}
	if (r->tca[TCA_KIND] && nla_strscpy(r->name, r->tca[TCA_KIND], sizeof(r->name)) < 0) {
		nl_set_err_msg(extack, "Specified TC filter name too long");
		return -EINVAL;
	}
	// RTNL is left out when both the qdisc's class operations and the filter kind allow it; with a
	// shared block there is no qdisc and the kind alone decides. A request without a kind has an
	// empty name, for which tcf_proto_is_unlocked says no. On a replay RTNL is already held and is
	// not taken twice.
	if (!*rtnl_held &&
	    (rule == TC_LOCK_ALWAYS || (r->q && !(r->q->ops->cl_ops->flags & QDISC_CLASS_OPS_DOIT_UNLOCKED)) ||
	     !tcf_proto_is_unlocked(r->name))) {
		rtnl_lock();
		*rtnl_held = true;
	}
	return 0;
}

// The class and block of the request, and its chain index.
static int tc_req_find_block(struct tc_req *r, struct netlink_ext_ack *extack)
{
	struct tcmsg *t = r->t;

	// A nonzero minor part names a class: parent 0x10002 is class 2 of qdisc 0x10000, while
	// 0x10000 is the qdisc itself.
	if (r->q && TC_H_MIN(r->parent)) {
		r->cl = r->q->ops->cl_ops->find(r->q, r->parent);
		if (!r->cl) {
			nl_set_err_msg(extack, "Specified class doesn't exist");
			return -ENOENT;
		}
	}
	if (t->tcm_ifindex == (int)TCM_IFINDEX_MAGIC_BLOCK) {
		r->block = tcf_block_refcnt_get(r->net, t->tcm_parent);
		if (!r->block) {
			nl_set_err_msg(extack, "Block of given index was not found");
			return -EINVAL;
		}
	} else {
		struct tcf_block *block = r->q->ops->cl_ops->tcf_block(r->q, r->cl, extack);
		if (!block)
			return -EINVAL;
		// Tested before r->block is set, so tc_req_release has no reference to drop for a refused
		// block.
		if (tcf_block_shared(block)) {
			nl_set_err_msg(extack,
				       "This filter block is shared. Please use the block index to manipulate the filters");
			return -EOPNOTSUPP;
		}
		refcount_inc(&block->refcnt);
		r->block = block;
	}
	r->chain_index = r->tca[TCA_CHAIN] ? nla_get_u32(r->tca[TCA_CHAIN]) : 0;
	// A goto-chain verdict carries the chain index in its low bits, so no action could name an
	// index above this mask.
	if (r->chain_index > TC_ACT_EXT_VAL_MASK) {
		nl_set_err_msg(extack, "Specified chain index exceeds upper limit");
		return -EINVAL;
	}
	return 0;
}

// After an error r may be half filled, for instance with a qdisc but no block. The caller runs
// tc_req_release in either case, and *rtnl_held may have become true even on failure.
static int tc_req_resolve(struct tc_req *r, bool *rtnl_held, enum tc_lock_rule rule, struct netlink_ext_ack *extack)
{
	int err = tc_req_find_qdisc(r, rtnl_held, rule, extack);
	return err ? err : tc_req_find_block(r, extack);
}

static void tc_req_release(struct tc_req *r, bool rtnl_held)
{
	if (r->block)
		tcf_block_refcnt_put(r->block, rtnl_held);
	if (r->q_ref) {
		if (rtnl_held)
			qdisc_put(r->q);
		else
			qdisc_put_unlocked(r->q);
	}
}

// Clears r first, so tc_req_release can tell what was resolved, and a replay starts with nothing
// left from the pass before.
static int tc_req_parse(struct tc_req *r, struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	memset(r, 0, sizeof(*r));
	r->net = sock_net(skb->sk);
	int err = tc_parse_request(n, r->tca, extack);
	if (err < 0)
		return err;
	r->t = (struct tcmsg *)nlmsg_data(n);
	r->parent = r->t->tcm_parent;
	return 0;
}

static bool tcf_proto_kind_differs(const struct nlattr *kind, const struct tcf_proto *tp)
{
	return kind && nla_strcmp(kind, tp->ops->kind);
}

// The filter a request names; *err set on a mismatch. Under the chain's filter lock.
static struct tcf_proto *tc_req_find_proto(struct tcf_chain *chain, u16 protocol, u32 *prio, bool prio_allocate,
					   int *err)
{
	struct tcf_proto *tp;
	struct tcf_proto **pprev = tcf_chain_tp_find(chain, &tp, protocol, *prio, prio_allocate, err);
	// The search asked for 0x80000000, so *pprev is the first instance above that. If it has
	// 0xC0000000, subtracting 1 gives 0xBFFFFFFF and TC_H_MAJ leaves 0xBFFF0000, the next lower
	// step of the upper 16 bits. With nothing above 0x80000000 the first automatic priority is
	// 0xC0000000.
	if (!*err && !tp && prio_allocate) {
		// Automatic priorities count down below the lowest one in use.
		struct tcf_proto *at = *pprev;
		*prio = at ? TC_H_MAJ(at->prio - 1) : TC_H_MAKE(0xC0000000U, 0U);
	}
	return tp;
}

// Creates or changes one element, along with the chain and instance it needs. The instance is
// looked up under filter_chain_lock but created outside it, because tcf_proto_create may sleep to
// load a module. tcf_chain_tp_insert_unique then settles the race with a request that did the
// same. Any -EAGAIN releases what was resolved and starts over.
static int tc_new_tfilter(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	bool rtnl_held = false;
	struct tc_req r;
	int err;

replay:;
	// chain_given: the request's chain reference went to a new instance.
	bool tp_created = false, chain_given = false;
	struct tcf_chain *chain = nullptr;
	struct tcf_proto *tp = nullptr;
	void *fh = nullptr;
	err = tc_req_parse(&r, skb, n, extack);
	if (err < 0)
		goto done;
	{
		u16 protocol = (u16)TC_H_MIN(r.t->tcm_info);
		u32 prio = TC_H_MAJ(r.t->tcm_info);
		bool prio_allocate = false;
		if (!prio) {
			if (!(n->nlmsg_flags & NLM_F_CREATE)) {
				nl_set_err_msg(extack, "Invalid filter command with priority of zero");
				err = -ENOENT;
				goto done;
			}
			// The lower bound for the search; tc_req_find_proto replaces it with the priority
			// really used.
			prio = TC_H_MAKE(0x80000000U, 0U);
			prio_allocate = true;
		}
		err = tc_req_resolve(&r, &rtnl_held, TC_LOCK_BY_KIND, extack);
		if (err)
			goto out;
		r.block->classid = r.parent;

		chain = tcf_chain_get(r.block, r.chain_index, true);
		if (!chain) {
			nl_set_err_msg(extack, "Cannot create specified filter chain");
			err = -ENOMEM;
			goto out;
		}
		mutex_lock(&chain->filter_chain_lock);
		tp = tc_req_find_proto(chain, protocol, &prio, prio_allocate, &err);
		if (err) {
			mutex_unlock(&chain->filter_chain_lock);
			nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
			goto out;
		}
		if (!tp) {
			const char *refusal = nullptr;
			if (chain->flushing) {
				err = -EAGAIN;
			} else if (!r.tca[TCA_KIND] || !protocol) {
				refusal = "Filter kind and protocol must be specified";
				err = -EINVAL;
			} else if (!(n->nlmsg_flags & NLM_F_CREATE)) {
				refusal = "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter";
				err = -ENOENT;
			}
			mutex_unlock(&chain->filter_chain_lock);
			if (err) {
				if (refusal)
					nl_set_err_msg(extack, refusal);
				goto out;
			}
			struct tcf_proto *tp_new = tcf_proto_create(r.name, protocol, prio, chain, rtnl_held, extack);
			if (IS_ERR(tp_new)) {
				err = (int)PTR_ERR(tp_new);
				goto out;
			}
			// From here on tp_new owns the chain reference, even if the insert fails, because
			// destroying tp_new puts it. Putting it again at out would drop a reference that
			// belongs to someone else.
			chain_given = true;
			tp = tcf_chain_tp_insert_unique(chain, tp_new, protocol, prio, rtnl_held);
			if (IS_ERR(tp)) {
				err = (int)PTR_ERR(tp);
				tp = nullptr;
				goto out;
			}
			// False if another request filled this priority first and its instance came back. That
			// one must not be removed if this request fails later.
			tp_created = tp == tp_new;
		} else {
			mutex_unlock(&chain->filter_chain_lock);
		}
	}

	if (tcf_proto_kind_differs(r.tca[TCA_KIND], tp)) {
		nl_set_err_msg(extack, "Specified filter kind does not match existing one");
		err = -EINVAL;
		goto out;
	}
	fh = tp->ops->get ? tp->ops->get(tp, r.t->tcm_handle) : nullptr;
	if (!fh) {
		if (!(n->nlmsg_flags & NLM_F_CREATE)) {
			nl_set_err_msg(extack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
			err = -ENOENT;
			goto out;
		}
	} else if (n->nlmsg_flags & NLM_F_EXCL) {
		if (tp->ops->put)
			tp->ops->put(tp, fh);
		nl_set_err_msg(extack, "Filter already exists");
		err = -EEXIST;
		goto out;
	}
	if (chain->tmplt_ops && chain->tmplt_ops != tp->ops) {
		if (fh && tp->ops->put)
			tp->ops->put(tp, fh);
		nl_set_err_msg(extack, "Chain template is set to a different filter kind");
		err = -EINVAL;
		goto out;
	}
	{
		u32 flags = 0;
		if (!(n->nlmsg_flags & NLM_F_CREATE))
			flags |= TCF_ACT_REPLACE;
		if (!rtnl_held)
			flags |= TCF_ACT_NO_RTNL;
		if (TC_H_MIN(r.parent) == 0xFFF2)
			flags |= TCF_ACT_AT_INGRESS;
		err = tp->ops->change(r.net, skb, tp, r.cl, r.t->tcm_handle, r.tca, &fh, flags, extack);
	}
	if (!err) {
		tfilter_notify(r.net, skb, n, tp, r.block, r.q, r.parent, fh, RTM_NEWTFILTER, false, rtnl_held, extack);
		if (tp->ops->put)
			tp->ops->put(tp, fh);
		// Now that a filter exists, packets may no longer pass this qdisc by on the way to the
		// device.
		if (r.q)
			r.q->flags &= ~QF_CAN_BYPASS;
	}

out:
	// An instance made for this request must not stay behind empty. tcf_chain_tp_delete_empty
	// leaves it alone if its kind reports that it is in use after all. It has to run before the
	// put below, while tp is still held.
	if (err && tp_created)
		tcf_chain_tp_delete_empty(chain, tp, rtnl_held, nullptr);
	if (tp)
		tcf_proto_put(tp, rtnl_held, nullptr);
	if (chain && !chain_given)
		tcf_chain_put(chain);
	tc_req_release(&r, rtnl_held);
	if (err == -EAGAIN) {
		// Something changed under the request (a kind loaded, a flush): run it again, locked.
		if (!rtnl_held) {
			rtnl_lock();
			rtnl_held = true;
		}
		// All references are gone by now and the lookups are made anew. rtnl_held carries over, so
		// RTNL stays held through the replay and is released once, at done.
		goto replay;
	}
done:
	if (rtnl_held)
		rtnl_unlock();
	return err;
}

// What the request names decides how much goes. Priority 0 flushes the chain, a priority with
// handle 0 removes that instance, and a priority with a handle removes one element, followed by
// the instance if it was the last one.
static int tc_del_tfilter(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	bool rtnl_held = false;
	struct tcf_chain *chain = nullptr;
	struct tcf_proto *tp = nullptr;
	struct tc_req r;

	int err = tc_req_parse(&r, skb, n, extack);
	if (err < 0)
		return err;
	u16 protocol = (u16)TC_H_MIN(r.t->tcm_info);
	u32 prio = TC_H_MAJ(r.t->tcm_info);
	if (!prio && (protocol || r.t->tcm_handle || r.tca[TCA_KIND])) {
		nl_set_err_msg(extack, "Cannot flush filters with protocol, handle or kind set");
		return -ENOENT;
	}
	// A flush goes through tfilter_notify_chain, which needs RTNL whatever the filter kinds allow,
	// and a flush names no kind to ask.
	err = tc_req_resolve(&r, &rtnl_held, prio ? TC_LOCK_BY_KIND : TC_LOCK_ALWAYS, extack);
	if (err)
		goto out;
	chain = tcf_chain_get(r.block, r.chain_index, false);
	if (!chain) {
		// A missing chain has nothing to flush.
		if (prio) {
			nl_set_err_msg(extack, "Cannot find specified filter chain");
			err = -ENOENT;
		}
		goto out;
	}
	if (!prio) {
		tfilter_notify_chain(r.net, skb, n, chain, RTM_DELTFILTER, extack);
		tcf_chain_flush(chain, rtnl_held);
		goto out;
	}
	mutex_lock(&chain->filter_chain_lock);
	{
		struct tcf_proto **pprev = tcf_chain_tp_find(chain, &tp, protocol, prio, false, &err);
		if (err || !tp) {
			mutex_unlock(&chain->filter_chain_lock);
			nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
			if (!err)
				err = -ENOENT;
			goto out;
		}
		if (tcf_proto_kind_differs(r.tca[TCA_KIND], tp)) {
			mutex_unlock(&chain->filter_chain_lock);
			nl_set_err_msg(extack, "Specified filter kind does not match existing one");
			err = -EINVAL;
			goto out;
		}
		if (!r.t->tcm_handle) {
			// The whole instance goes.
			tp->deleting = true;
			// The same steps as in tcf_chain_tp_delete_empty, without asking the kind whether the
			// instance is empty: mark it, give the binders the next head, then unlink it, all
			// under one hold of the lock.
			tcf_proto_signal_destroying(chain, tp);
			if (pprev == &chain->filter_chain)
				tcf_chain0_head_change(chain, tp->next);
			rcu_assign_pointer(*pprev, tp->next);
			mutex_unlock(&chain->filter_chain_lock);
			// Drops the list's reference. The one from tcf_chain_tp_find keeps tp usable for the
			// message below and is dropped at out, where the instance may then be destroyed.
			tcf_proto_put(tp, rtnl_held, nullptr);
			tfilter_notify(r.net, skb, n, tp, r.block, r.q, r.parent, nullptr, RTM_DELTFILTER, false, rtnl_held,
				       extack);
			goto out;
		}
	}
	mutex_unlock(&chain->filter_chain_lock);
	{
		void *fh = tp->ops->get ? tp->ops->get(tp, r.t->tcm_handle) : nullptr;
		if (!fh) {
			nl_set_err_msg(extack, "Specified filter handle not found");
			err = -ENOENT;
			goto out;
		}
		bool last = false;
		err = tfilter_del_notify(r.net, skb, n, tp, r.block, r.q, r.parent, fh, &last, rtnl_held, extack);
		if (err)
			goto out;
		// The kind reported that no element is left. The instance is not certain to go, since
		// tcf_chain_tp_delete_empty asks again under the lock.
		if (last)
			tcf_chain_tp_delete_empty(chain, tp, rtnl_held, extack);
	}
out:
	if (tp)
		tcf_proto_put(tp, rtnl_held, nullptr);
	if (chain)
		tcf_chain_put(chain);
	tc_req_release(&r, rtnl_held);
	if (rtnl_held)
		rtnl_unlock();
	return err;
}

// Looks up one element and sends it to the requester alone. Nothing is created on the way: a chain
// or instance that does not exist is an error. Priority 0 is refused because the lookup needs an
// exact priority.
static int tc_get_tfilter(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	bool rtnl_held = false;
	struct tcf_chain *chain = nullptr;
	struct tcf_proto *tp = nullptr;
	struct tc_req r;

	int err = tc_req_parse(&r, skb, n, extack);
	if (err < 0)
		return err;
	u16 protocol = (u16)TC_H_MIN(r.t->tcm_info);
	u32 prio = TC_H_MAJ(r.t->tcm_info);
	if (!prio) {
		nl_set_err_msg(extack, "Invalid filter command with priority of zero");
		return -ENOENT;
	}
	err = tc_req_resolve(&r, &rtnl_held, TC_LOCK_BY_KIND, extack);
	if (err)
		goto out;
	chain = tcf_chain_get(r.block, r.chain_index, false);
	if (!chain) {
		nl_set_err_msg(extack, "Cannot find specified filter chain");
		err = -EINVAL;
		goto out;
	}
	mutex_lock(&chain->filter_chain_lock);
	tcf_chain_tp_find(chain, &tp, protocol, prio, false, &err);
	mutex_unlock(&chain->filter_chain_lock);
	if (err || !tp) {
		nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
		if (!err)
			err = -ENOENT;
		goto out;
	}
	if (tcf_proto_kind_differs(r.tca[TCA_KIND], tp)) {
		nl_set_err_msg(extack, "Specified filter kind does not match existing one");
		err = -EINVAL;
		goto out;
	}
	{
		void *fh = tp->ops->get ? tp->ops->get(tp, r.t->tcm_handle) : nullptr;
		if (!fh) {
			nl_set_err_msg(extack, "Specified filter handle not found");
			err = -ENOENT;
			goto out;
		}
		err = tfilter_notify(r.net, skb, n, tp, r.block, r.q, r.parent, fh, RTM_NEWTFILTER, true, rtnl_held,
				     nullptr);
		if (err < 0)
			nl_set_err_msg(extack, "Failed to send filter notify message");
		else
			err = 0;
		if (tp->ops->put)
			tp->ops->put(tp, fh);
	}
out:
	if (tp)
		tcf_proto_put(tp, rtnl_held, nullptr);
	if (chain)
		tcf_chain_put(chain);
	tc_req_release(&r, rtnl_held);
	if (rtnl_held)
		rtnl_unlock();
	return err;
}

/* Dumps. */

static const struct nla_policy tcf_tfilter_dump_policy[TCA_MAX_TYPE + 1] = {
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
	{NLA_U32}, // TCA_CHAIN
	{}, {}, {},
	{NLA_BITFIELD32, 0, 0, {.bitfield32_valid = TCA_DUMP_FLAGS_TERSE}}, // TCA_DUMP_FLAGS
	{},
};
// The table above is filled by position, so its two entries must sit at these indexes. If the
// attributes are renumbered, the build stops here.
static_assert(TCA_CHAIN == 11 && TCA_DUMP_FLAGS == 15);

struct tcf_dump_args {
	// Must stay the first member: tcf_node_dump casts the walker back to tcf_dump_args.
	struct tcf_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
	struct tcf_block *block;
	struct Qdisc *q;
	u32 parent;
	bool terse_dump;
};

static int tcf_node_dump(struct tcf_proto *tp, void *n, struct tcf_walker *arg)
{
	struct tcf_dump_args *a = (struct tcf_dump_args *)arg;
	struct net_namespace *net = sock_net(a->cb->request->sk);

	return tcf_fill_node(net, a->skb, tp, a->block, a->q, a->parent, n, NL_CB(a->cb->request).portid,
			     a->cb->request_hdr->nlmsg_seq, NLM_F_MULTI_MSG, RTM_NEWTFILTER, a->terse_dump, true,
			     nullptr);
}

// One chain's filters from the cursor on; false when the message is full.
static bool tcf_chain_dump(struct tcf_chain *chain, struct Qdisc *q, u32 parent, struct sk_buff *skb,
			   struct netlink_callback *cb, long index_start, long *p_index, bool terse)
{
	struct net_namespace *net = sock_net(cb->request->sk);
	struct tcf_block *block = chain->block;
	const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(cb->request_hdr);
	struct tcf_proto *tp, *tp_prev;

	// *p_index counts the instances passed, including those the filters below skip and those of
	// earlier chains, so a number means the same position in each call as long as the chains do
	// not change. Instances below index_start were finished by earlier calls.
	for (tp = __tcf_get_next_proto(chain, nullptr); tp;
	     tp_prev = tp, tp = __tcf_get_next_proto(chain, tp), tcf_proto_put(tp_prev, true, nullptr), (*p_index)++) {
		if (*p_index < index_start)
			continue;
		if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
			continue;
		if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
			continue;
		// This instance comes after the one where the last call stopped, so the cursor within that
		// one no longer applies.
		if (*p_index > index_start)
			cb->words[1] = cb->words[2] = cb->words[3] = cb->words[4] = cb->words[5] = 0;
		if (cb->words[1] == 0) {
			if (tcf_fill_node(net, skb, tp, block, q, parent, nullptr, NL_CB(cb->request).portid,
					  cb->request_hdr->nlmsg_seq, NLM_F_MULTI_MSG, RTM_NEWTFILTER, false, true,
					  nullptr) <= 0)
				goto full;
			cb->words[1] = 1;
		}
		if (!tp->ops->walk)
			continue;
		struct tcf_dump_args arg = {};
		arg.w.fn = tcf_node_dump;
		arg.skb = skb;
		arg.cb = cb;
		arg.block = block;
		arg.q = q;
		arg.parent = parent;
		arg.terse_dump = terse;
		// words[1] is 0 until the instance's own message is out, and from then on the number of
		// elements done plus 1. If the buffer fills after 5 elements, count is 5 and words[1]
		// becomes 6. The next call leaves out the instance's message, skips 6 - 1 = 5 elements and
		// goes on with the sixth. words[2] hands the kind's own cookie back to it.
		arg.w.skip = (int)cb->words[1] - 1;
		arg.w.count = 0;
		arg.w.cookie = (unsigned long)cb->words[2];
		tp->ops->walk(tp, &arg.w, true);
		cb->words[2] = (long)arg.w.cookie;
		cb->words[1] = arg.w.count + 1;
		if (arg.w.stop)
			goto full;
	}
	return true;
full:
	// Leaving the loop early skips its step, so the reference is put here and *p_index still
	// points at the instance to resume.
	tcf_proto_put(tp, true, nullptr);
	return false;
}

// The block a dump names, with the qdisc and parent its messages carry; none ends the dump.
static struct tcf_block *tc_dump_find_block(struct net_namespace *net, const struct tcmsg *tcm, struct Qdisc **pq,
					    u32 *parent)
{
	*pq = nullptr;
	*parent = 0;
	// No reference is taken on the block; both callers assert RTNL and use it within the same
	// call.
	if (tcm->tcm_ifindex == (int)TCM_IFINDEX_MAGIC_BLOCK)
		return tcf_block_lookup(net, tcm->tcm_parent);
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return nullptr;
	struct Qdisc *q = !tcm->tcm_parent ? dev->qdisc : qdisc_find(dev, TC_H_MAJ(tcm->tcm_parent));
	if (!q)
		return nullptr;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops || !cops->tcf_block)
		return nullptr;
	unsigned long cl = 0;
	if (TC_H_MIN(tcm->tcm_parent)) {
		cl = cops->find(q, tcm->tcm_parent);
		if (!cl)
			return nullptr;
	}
	struct tcf_block *block = cops->tcf_block(q, cl, nullptr);
	if (!block)
		return nullptr;
	*parent = block->classid;
	// A shared block is dumped without its qdisc.
	if (!tcf_block_shared(block))
		*pq = q;
	return block;
}

static int tc_dump_tfilter(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX_TYPE + 1];
	const struct nlmsghdr *n = cb->request_hdr;
	// words[0] is the position reached by the previous call. index starts at 0 each time while the
	// same chains are walked again, and tcf_chain_dump skips what lies before index_start.
	long index_start = cb->words[0], index = 0;
	bool terse = false;
	u32 parent;
	struct Qdisc *q;

	ASSERT_RTNL();
	if (n->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct tcmsg)))
		return (int)skb->len;
	int err = __nla_parse(tca, TCA_MAX_TYPE, nlmsg_attrdata(n, sizeof(struct tcmsg)),
			      nlmsg_attrlen(n, sizeof(struct tcmsg)), tcf_tfilter_dump_policy, NL_VALIDATE_LIBERAL,
			      cb->extack);
	if (err)
		return err;
	if (tca[TCA_DUMP_FLAGS]) {
		struct nla_bitfield32 bf;
		memcpy(&bf, nla_data(tca[TCA_DUMP_FLAGS]), sizeof(bf));
		terse = bf.value & TCA_DUMP_FLAGS_TERSE;
	}
	const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(n);
	struct tcf_block *block = tc_dump_find_block(net, tcm, &q, &parent);
	if (!block)
		return (int)skb->len;
	u32 chain_index = tca[TCA_CHAIN] ? nla_get_u32(tca[TCA_CHAIN]) : 0;
	struct tcf_chain *chain, *chain_prev;
	for (chain = __tcf_get_next_chain(block, nullptr); chain;
	     chain_prev = chain, chain = __tcf_get_next_chain(block, chain), tcf_chain_put(chain_prev)) {
		if (tca[TCA_CHAIN] && chain->index != chain_index)
			continue;
		// The chain reference is put by hand, because the break skips the loop's step.
		if (!tcf_chain_dump(chain, q, parent, skb, cb, index_start, &index, terse)) {
			tcf_chain_put(chain);
			err = -EMSGSIZE;
			break;
		}
	}
	cb->words[0] = index;
	// A full buffer with nothing in it is the error; otherwise the dump goes on next time.
	if (skb->len == 0 && err)
		return err;
	return (int)skb->len;
}

/* Chains. */

static int tc_chain_fill_node(const struct tcf_proto_ops *tmplt_ops, void *tmplt_priv, u32 chain_index,
			      struct net_namespace *net, struct sk_buff *skb, struct tcf_block *block, u32 portid,
			      u32 seq, u16 flags, int event, struct netlink_ext_ack *extack)
{
	unsigned char *b = skb_tail_pointer(skb);

	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		goto out_trim;
	{
		struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
		memset(tcm, 0, sizeof(*tcm));
		if (block->q) {
			tcm->tcm_ifindex = qdisc_dev(block->q)->ifindex;
			tcm->tcm_parent = block->q->handle;
		} else {
			tcm->tcm_ifindex = (int)TCM_IFINDEX_MAGIC_BLOCK;
			tcm->tcm_parent = block->index; // the block index, beside the magic device index
		}
	}
	if (nla_put_u32(skb, TCA_CHAIN, chain_index))
		goto out_trim;
	if (tmplt_ops) {
		if (nla_put_string(skb, TCA_KIND, tmplt_ops->kind))
			goto out_trim;
		if (tmplt_ops->tmplt_dump(skb, net, tmplt_priv) < 0)
			goto out_trim;
	}
	if (extack && extack->_msg && nla_put_string(skb, TCA_EXT_WARN_MSG, extack->_msg))
		goto out_trim;
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
out_trim:
	nlmsg_trim(skb, b);
	return -EMSGSIZE;
}

static int tc_chain_notify_ex(const struct tcf_proto_ops *tmplt_ops, void *tmplt_priv, u32 chain_index,
			      struct tcf_block *block, struct sk_buff *oskb, u32 seq, u16 flags, int event,
			      bool unicast, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = block->net;
	u32 portid = tc_req_portid(oskb);

	if (!unicast && !(net->rtnl_sock && netlink_has_listeners(net->rtnl_sock, RTNLGRP_TC)) &&
	    !(flags & NLM_F_WANT_ECHO))
		return 0;
	// One fixed size, unlike tfilter_build: a chain message whose template does not fit ends as
	// -EINVAL.
	struct sk_buff *skb = tc_notify_alloc(TC_NOTIFY_SIZE);
	if (!skb)
		return -ENOBUFS;
	if (tc_chain_fill_node(tmplt_ops, tmplt_priv, chain_index, net, skb, block, portid, seq, flags, event,
			       extack) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	if (unicast)
		return rtnl_unicast(skb, net, portid);
	return rtnetlink_send(skb, net, portid, RTNLGRP_TC, flags & NLM_F_WANT_ECHO);
}

static void tc_chain_notify(struct tcf_chain *chain, int event, const struct tcf_proto_ops *tmplt_ops)
{
	// Chains coming and going on their own: no requester, no flags.
	tc_chain_notify_ex(tmplt_ops, tmplt_ops ? chain->tmplt_priv : nullptr, chain->index, chain->block, nullptr, 0,
			   event == RTM_NEWCHAIN ? (NLM_F_CREATE | NLM_F_EXCL) : 0, event, false, nullptr);
}

// Without TCA_KIND the chain has no template, which is fine. With one, all four template hooks are
// required, because the code that drops, dumps and replays a chain calls them without a check.
// -EAGAIN from the lookup sends tc_ctl_chain round again.
static int tc_chain_tmplt_add(struct tcf_chain *chain, struct net_namespace *net, struct nlattr **tca,
			      struct netlink_ext_ack *extack)
{
	char name[TCF_KIND_LEN];

	if (!tca[TCA_KIND])
		return 0;
	if (nla_strscpy(name, tca[TCA_KIND], sizeof(name)) < 0) {
		nl_set_err_msg(extack, "Specified TC chain template name too long");
		return -EINVAL;
	}
	const struct tcf_proto_ops *ops = tcf_proto_lookup_ops(name, true, extack);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	if (!ops->tmplt_create || !ops->tmplt_destroy || !ops->tmplt_dump || !ops->tmplt_reoffload) {
		nl_set_err_msg(extack, "Chain templates are not supported with specified classifier");
		module_put(ops->owner);
		return -EOPNOTSUPP;
	}
	void *tmplt_priv = ops->tmplt_create(net, chain, tca, extack);
	if (IS_ERR(tmplt_priv)) {
		module_put(ops->owner);
		return (int)PTR_ERR(tmplt_priv);
	}
	// The kind's module reference stays with the chain.
	chain->tmplt_ops = ops;
	chain->tmplt_priv = tmplt_priv;
	return 0;
}

// Handles creating, deleting and reading a chain. The first part finds or creates it under
// block->lock and takes one reference for this request, which is put at out. The second part does
// the work and sends the messages without that lock. It is registered without RTNL_DOIT_UNLOCKED
// and so runs with RTNL held from the start, and rtnl_held begins as true.
static int tc_ctl_chain(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	bool rtnl_held = true;
	struct tcf_chain *chain;
	struct tc_req r;
	int err;

replay:
	chain = nullptr;
	err = tc_req_parse(&r, skb, n, extack);
	if (err < 0)
		return err;
	ASSERT_RTNL();
	err = tc_req_resolve(&r, &rtnl_held, TC_LOCK_ALWAYS, extack);
	if (err)
		goto out;
	{
		struct tcf_block *block = r.block;
		mutex_lock(&block->lock);
		chain = tcf_chain_lookup(block, r.chain_index);
		if (n->nlmsg_type == RTM_NEWCHAIN) {
			if (chain) {
				// A chain held by actions alone counts as missing. Creating it takes over the
				// existing one instead of failing with -EEXIST.
				if (tcf_chain_held_by_acts_only(chain)) {
					chain->refcnt++;
				} else {
					mutex_unlock(&block->lock);
					// No reference was taken, so out must not put this chain.
					chain = nullptr;
					nl_set_err_msg(extack, "Filter chain already exists");
					err = -EEXIST;
					goto out;
				}
			} else {
				if (!(n->nlmsg_flags & NLM_F_CREATE)) {
					mutex_unlock(&block->lock);
					nl_set_err_msg(extack, "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain");
					err = -ENOENT;
					goto out;
				}
				chain = tcf_chain_create(block, r.chain_index);
				if (!chain) {
					mutex_unlock(&block->lock);
					nl_set_err_msg(extack, "Failed to create filter chain");
					err = -ENOMEM;
					goto out;
				}
			}
			// The chain stays until deleted explicitly.
			chain->refcnt++;
			// A chain created just now has refcnt 2, one for this request and one for the flag.
			// The put at out leaves 1, and in __tcf_chain_put 1 - 0 == 1 then means that the chain
			// stays without a delete message.
			chain->explicitly_created = true;
		} else {
			if (!chain || tcf_chain_held_by_acts_only(chain)) {
				mutex_unlock(&block->lock);
				chain = nullptr;
				nl_set_err_msg(extack, "Cannot find specified filter chain");
				err = -EINVAL;
				goto out;
			}
			chain->refcnt++;
		}
		mutex_unlock(&block->lock);
	}

	switch (n->nlmsg_type) {
	case RTM_NEWCHAIN:
		err = tc_chain_tmplt_add(chain, r.net, r.tca, extack);
		if (err) {
			// Takes back the flag's reference. The put at out drops the request's own, which
			// removes a new chain again unless actions hold it.
			tcf_chain_put_explicitly_created(chain);
			goto out;
		}
		tc_chain_notify_ex(chain->tmplt_ops, chain->tmplt_priv, chain->index, chain->block, skb, n->nlmsg_seq,
				   NLM_F_CREATE | NLM_F_EXCL | (n->nlmsg_flags & NLM_F_WANT_ECHO), RTM_NEWCHAIN, false,
				   extack);
		break;
	case RTM_DELCHAIN:
		// The instances are announced while they can still be found, and then flushed. The flag's
		// reference goes next, if the chain has one. Once the last reference other than an
		// action's is put, at out or by a request still using the chain, __tcf_chain_put sends
		// RTM_DELCHAIN.
		tfilter_notify_chain(r.net, skb, n, chain, RTM_DELTFILTER, extack);
		tcf_chain_flush(chain, true);
		tcf_chain_put_explicitly_created(chain);
		break;
	case RTM_GETCHAIN:
		err = tc_chain_notify_ex(chain->tmplt_ops, chain->tmplt_priv, chain->index, chain->block, skb,
					 n->nlmsg_seq, n->nlmsg_flags & NLM_F_WANT_ECHO, RTM_NEWCHAIN, true, extack);
		if (err < 0)
			nl_set_err_msg(extack, "Failed to send chain notify message");
		else
			err = 0;
		break;
	default:
		nl_set_err_msg(extack, "Unsupported message type");
		err = -EOPNOTSUPP;
		break;
	}
out:
	if (chain)
		tcf_chain_put(chain);
	tc_req_release(&r, true);
	if (err == -EAGAIN)
		goto replay;
	return err;
}

static int tc_dump_chain(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX_TYPE + 1];
	const struct nlmsghdr *n = cb->request_hdr;
	long index_start = cb->words[0], index = 0;
	u32 parent;
	struct Qdisc *q;

	ASSERT_RTNL();
	if (n->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct tcmsg)))
		return (int)skb->len;
	int err = tc_parse_request(n, tca, cb->extack);
	if (err)
		return err;
	const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(n);
	struct tcf_block *block = tc_dump_find_block(net, tcm, &q, &parent);
	if (!block)
		return (int)skb->len;
	struct tcf_chain *chain;
	// Held for the whole walk, so the chains need no references of their own and none can be
	// unlinked meanwhile.
	mutex_lock(&block->lock);
	list_for_each_entry(chain, &block->chain_list, list) {
		if (tca[TCA_CHAIN] && nla_get_u32(tca[TCA_CHAIN]) != chain->index)
			continue;
		if (index < index_start) {
			index++;
			continue;
		}
		if (tcf_chain_held_by_acts_only(chain))
			continue;
		if (tc_chain_fill_node(chain->tmplt_ops, chain->tmplt_priv, chain->index, net, skb, block,
				       NL_CB(cb->request).portid, n->nlmsg_seq, NLM_F_MULTI_MSG, RTM_NEWCHAIN,
				       nullptr) <= 0) {
			err = -EMSGSIZE;
			break;
		}
		index++;
	}
	mutex_unlock(&block->lock);
	cb->words[0] = index;
	if (skb->len == 0 && err)
		return err;
	return (int)skb->len;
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
	// The workqueue is made first, since tcf_queue_work depends on it. If this step fails it is
	// destroyed, and the pointer is cleared because unregister_tcf_proto_ops tests it.
	int err = register_pernet_subsys(&tcf_net_ops);
	if (err) {
		destroy_workqueue(tc_filter_wq);
		tc_filter_wq = nullptr;
		return err;
	}
	// The three filter handlers are called without RTNL and take it themselves when the qdisc or
	// the kind needs it. The chain handlers below have no such flag and assert that RTNL is held.
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWTFILTER, tc_new_tfilter, nullptr, RTNL_DOIT_UNLOCKED);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELTFILTER, tc_del_tfilter, nullptr, RTNL_DOIT_UNLOCKED);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETTFILTER, tc_get_tfilter, tc_dump_tfilter, RTNL_DOIT_UNLOCKED);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWCHAIN, tc_ctl_chain, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELCHAIN, tc_ctl_chain, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETCHAIN, tc_ctl_chain, tc_dump_chain, 0);
	return 0;
}
subsys_initcall(tc_filter_init);
