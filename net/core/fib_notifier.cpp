// FIB notifiers: a per-namespace atomic chain of listeners and the
// families' replay operations. A late listener first gets the existing
// state replayed (as an RCU reader, without RTNL); the sum of the
// families' change sequences, read under RTNL before and after, tells
// whether a change slipped in meanwhile, and then the attempt is redone.
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/module_ref.h>
#include <zelvo/bug.h>

// Keeps, per network namespace, a chain of listeners and a list of the families' operations, in a
// state block found through the id that the pernet registration fills in. register_fib_notifier
// joins the two: it feeds the families' state to the new listener and then puts it on the chain,
// where call_fib_notifiers delivers later changes. Every function that looks up the state needs
// fib_notifier_init to have run first.
static unsigned int fib_notifier_net_id;

static struct fib_notify_state *fib_notify_state_of(struct net_namespace *net)
{
	return (struct fib_notify_state *)net_generic_ptr(net, fib_notifier_net_id);
}

int call_fib_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_event_info *info)
{
	return notifier_to_errno(nb->notifier_call(nb, event_type, info));
}

int call_fib_notifiers(struct net_namespace *net, enum fib_event_type event_type, struct fib_event_info *info)
{
	struct fib_notify_state *st = fib_notify_state_of(net);

	return notifier_to_errno(atomic_notifier_call_chain(&st->listener_chain, event_type, info));
}

static unsigned int fib_change_seq_sum(struct net_namespace *net)
{
	struct fib_notify_state *st = fib_notify_state_of(net);
	struct fib_notifier_ops *ops;
	unsigned int sum = 0;

	// The lock is taken here, so register_fib_notifier must be called without RTNL, or it would
	// deadlock.
	rtnl_lock();
	list_for_each_entry(ops, &st->notifier_ops_list, ops_link) {
		if (!try_module_get(ops->owner))
			continue;
		sum += ops->read_change_seq(net);
		module_put(ops->owner);
	}
	rtnl_unlock();
	return sum;
}

static int fib_replay_all(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	struct fib_notify_state *st = fib_notify_state_of(net);
	struct fib_notifier_ops *ops;
	int err = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &st->notifier_ops_list, ops_link) {
		if (!try_module_get(ops->owner))
			continue;
		// Runs inside an RCU read section, so a family's replay must not sleep.
		err = ops->replay_state(net, nb, extack);
		module_put(ops->owner);
		if (err)
			break;
	}
	rcu_read_unlock();
	return err;
}

// The attempts a registration makes before giving up on a namespace that keeps changing.
#define FIB_DUMP_MAX_RETRIES 5

int register_fib_notifier(struct net_namespace *net, struct notifier_block *nb,
			  void (*cb)(struct notifier_block *nb), struct netlink_ext_ack *extack)
{
	struct fib_notify_state *st = fib_notify_state_of(net);

	for (int tries = 0; tries < FIB_DUMP_MAX_RETRIES; tries++) {
		unsigned int seq = fib_change_seq_sum(net);
		int err = fib_replay_all(net, nb, extack);

		if (err)
			return err;
		// Listed before the second sum is read: a later change reaches the listener through the
		// chain, and an earlier one shows up as a different sum.
		err = atomic_notifier_chain_register(&st->listener_chain, nb);
		if (err)
			return err;
		// With a sum of 7 before and 8 after, one change fell in between: the listener leaves the
		// chain, cb can discard what was replayed, and the next round starts afresh.
		if (fib_change_seq_sum(net) == seq)
			return 0;
		atomic_notifier_chain_unregister(&st->listener_chain, nb);
		if (cb)
			cb(nb);
	}
	return -EBUSY;
}

int unregister_fib_notifier(struct net_namespace *net, struct notifier_block *nb)
{
	struct fib_notify_state *st = fib_notify_state_of(net);

	// The chain's removal waits for the callbacks still running.
	return atomic_notifier_chain_unregister(&st->listener_chain, nb);
}

struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net_namespace *net)
{
	struct fib_notify_state *st = fib_notify_state_of(net);
	struct fib_notifier_ops *o;

	// The caller's template is only copied. The returned copy is what fib_notifier_ops_unregister
	// takes; failures come back as error pointers, not as null.
	struct fib_notifier_ops *ops = (struct fib_notifier_ops *)kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL);
	if (!ops)
		return (struct fib_notifier_ops *)ERR_PTR(-ENOMEM);
	list_for_each_entry(o, &st->notifier_ops_list, ops_link) {
		if (o->family == ops->family) {
			kfree(ops);
			return (struct fib_notifier_ops *)ERR_PTR(-EEXIST);
		}
	}
	list_add_tail_rcu(&ops->ops_link, &st->notifier_ops_list);
	return ops;
}

void fib_notifier_ops_unregister(struct fib_notifier_ops *ops)
{
	list_del_rcu(&ops->ops_link);
	// fib_replay_all may still be walking over this entry under RCU, so the memory outlives the
	// unlinking by a grace period.
	kfree_rcu(ops, rcu);
}

static int fib_notifier_net_init(struct net_namespace *net)
{
	struct fib_notify_state *st = fib_notify_state_of(net);

	INIT_LIST_HEAD(&st->notifier_ops_list);
	spin_lock_init(&st->listener_chain.lock);
	ATOMIC_INIT_NOTIFIER_HEAD(&st->listener_chain);
	return 0;
}

static void fib_notifier_net_exit(struct net_namespace *net)
{
	struct fib_notify_state *st = fib_notify_state_of(net);

	// Families must have unregistered their operations by the time a namespace exits.
	WARN_ON_ONCE(!list_empty(&st->notifier_ops_list));
}

static struct pernet_operations fib_notifier_net_ops = {
	.init = fib_notifier_net_init,
	.exit = fib_notifier_net_exit,
	.id = &fib_notifier_net_id,
	.size = sizeof(struct fib_notify_state),
};

int fib_notifier_init(void) { return register_pernet_subsys(&fib_notifier_net_ops); }
subsys_initcall(fib_notifier_init);
