// "mq": the root of a device with several transmit queues. It owns one
// child per queue until attach hands each to its queue, and queues nothing
// itself: the transmit path uses each queue's child directly. Each queue
// is a class (class n is queue n - 1).
#include <net/qdisc.h>
#include <net/gen_stats.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

// Spreads one root over a device's transmit queues by hanging a separate child on each. mq_init
// builds the children into a private array, mq_attach grafts them onto the queues and frees the
// array, and mq_destroy puts them itself only if attach has not run. After attach, the class and
// dump methods reach a child through its queue's qdisc_sleeping. Class numbers start at one, which
// leaves zero to mean "no such class".
struct mq_sched {
	// Children made at init, handed to their queues at attach.
	struct Qdisc **qdiscs;
};

static int mq_offload(struct Qdisc *sch, enum tc_mq_command cmd)
{
	struct net_device *dev = qdisc_dev(sch);

	if (!(dev->features & NETDEV_FEAT(HW_TC_OFFLOAD)) || !dev->device_ops || !dev->device_ops->ndo_setup_tc)
		return -EOPNOTSUPP;
	struct tc_mq_qopt_offload opt = {};
	opt.command = cmd;
	opt.handle = sch->handle;
	return dev->device_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_MQ, &opt);
}

static int mq_offload_stats(struct Qdisc *sch)
{
	struct tc_mq_qopt_offload opt = {};

	opt.command = TC_MQ_STATS;
	opt.handle = sch->handle;
	// These point at the root's own counters, not at copies, so the call has to come after mq_dump
	// has reset and summed them.
	opt.stats.bstats = &sch->bstats;
	opt.stats.qstats = &sch->qstats;
	return qdisc_offload_dump_helper(sch, TC_SETUP_QDISC_MQ, &opt);
}

static int mq_init(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = (struct mq_sched *)qdisc_priv(sch);

	(void)opt;
	if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
		return -EOPNOTSUPP;
	// The zeroed array matters: if a later child cannot be created, the entries after the last
	// good one stay null and mq_destroy stops there.
	priv->qdiscs = (struct Qdisc **)kcalloc(dev->num_tx_queues, sizeof(struct Qdisc *), GFP_KERNEL);
	if (!priv->qdiscs)
		return -ENOMEM;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		// Queues beyond the active count get the kind that costs nothing while idle.
		const struct Qdisc_ops *ops = i < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
		// The parent id joins the root's major number to the class number: under root 8001:, queue
		// 2 gets a child with parent 8001:3.
		struct Qdisc *child = qdisc_create_dflt(netdev_get_tx_queue(dev, i), ops,
							TC_H_MAKE(TC_H_MAJ(sch->handle), TC_H_MIN(i + 1)), extack);

		if (!child)
			return -ENOMEM;
		priv->qdiscs[i] = child;
		child->flags |= QF_ONE_TXQ | QF_NO_PARENT;
	}
	sch->flags |= QF_MQ_ROOT;
	// The result is dropped, so a device without offload still gets a working mq in software.
	mq_offload(sch, TC_MQ_CREATE);
	return 0;
}

static void mq_destroy(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = (struct mq_sched *)qdisc_priv(sch);

	mq_offload(sch, TC_MQ_DESTROY);
	// A null array means either that its allocation failed or that attach gave the children away.
	// In the second case their references belong to the queues, and a put here would be one too
	// many.
	if (!priv->qdiscs)
		return;
	for (unsigned int i = 0; i < dev->num_tx_queues && priv->qdiscs[i]; i++)
		qdisc_put(priv->qdiscs[i]);
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

static void mq_attach(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = (struct mq_sched *)qdisc_priv(sch);

	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *child = priv->qdiscs[i];

		// Grafting returns the qdisc the queue had before, whose reference is dropped here, while
		// the child's own reference passes from the array to the queue.
		qdisc_put(dev_graft_qdisc(netdev_get_tx_queue(dev, i), child));
		if (i < dev->real_num_tx_queues)
			qdisc_hash_add(child, false);
	}
	kfree(priv->qdiscs);
	// Tells mq_destroy that the children are no longer its to release.
	priv->qdiscs = nullptr;
}

static int mq_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct net_device *dev = qdisc_dev(sch);

	(void)skb;
	// The totals are rebuilt from the children on each dump. Without this reset a second dump
	// would add the same traffic again.
	sch->q.qlen = 0;
	gnet_stats_basic_sync_init(&sch->bstats);
	memset(&sch->qstats, 0, sizeof(sch->qstats));
	// Goes over inactive queues too, so traffic they carried while active stays in the totals.
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *child = netdev_get_tx_queue(dev, i)->qdisc_sleeping;

		// One child is locked at a time, so each child's figures agree with each other but the
		// total is not a snapshot of a single moment.
		spin_lock_bh(qdisc_lock(child));
		gnet_stats_add_basic(&sch->bstats, child->cpu_bstats, &child->bstats);
		gnet_stats_add_queue(&sch->qstats, child->cpu_qstats, &child->qstats);
		sch->q.qlen += qdisc_qlen(child);
		spin_unlock_bh(qdisc_lock(child));
	}
	return mq_offload_stats(sch);
}

static struct netdev_queue *mq_queue_get(struct Qdisc *sch, unsigned long cl)
{
	struct net_device *dev = qdisc_dev(sch);
	unsigned long ntx = cl - 1;

	// With 4 queues, class 4 gives index 3 and class 5 gives index 4, which is refused.
	if (cl == 0 || ntx >= dev->num_tx_queues)
		return nullptr;
	return netdev_get_tx_queue(dev, (unsigned int)ntx);
}

static struct netdev_queue *mq_select_queue(struct Qdisc *sch, struct tcmsg *tcm)
{
	return mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
}

static int mq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old,
		    struct netlink_ext_ack *extack)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
	struct net_device *dev = qdisc_dev(sch);

	// Transmission is stopped before the swap so that no queue is running the old child while it
	// is replaced. A device that is down stays down.
	if (netif_running(dev))
		dev_deactivate(dev);
	*old = dev_graft_qdisc(dev_queue, new_q);
	if (new_q)
		new_q->flags |= QF_ONE_TXQ | QF_NO_PARENT;
	if (netif_running(dev))
		dev_activate(dev);

	struct tc_mq_qopt_offload opt = {};
	opt.command = TC_MQ_GRAFT;
	opt.handle = sch->handle;
	opt.graft_params.queue = cl - 1;
	// Handle 0 tells the driver that the queue was left without a replacement.
	opt.graft_params.child_handle = new_q ? new_q->handle : 0;
	qdisc_offload_graft_helper(dev, sch, new_q, *old, TC_SETUP_QDISC_MQ, &opt, extack);
	return 0;
}

static struct Qdisc *mq_leaf(struct Qdisc *sch, unsigned long cl)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);

	return dev_queue ? dev_queue->qdisc_sleeping : nullptr;
}

static unsigned long mq_find(struct Qdisc *sch, u32 classid)
{
	unsigned int ntx = TC_H_MIN(classid);

	// Returns the class number, not the queue index, since index 0 could not be told from "not
	// found".
	return mq_queue_get(sch, ntx) ? ntx : 0;
}

static int mq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm)
{
	(void)skb;
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);

	tcm->tcm_parent = TC_H_ROOT;
	// The OR adds only the minor number and keeps the major already in tcm_handle.
	tcm->tcm_handle |= TC_H_MIN(cl);
	tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
	return 0;
}

static int mq_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
	struct Qdisc *child = mq_queue_get(sch, cl)->qdisc_sleeping;

	if (gnet_stats_copy_basic(d, child->cpu_bstats, &child->bstats, true) < 0 ||
	    gnet_stats_copy_queue(d, child->cpu_qstats, &child->qstats, qdisc_qlen_sum(child)) < 0)
		return -1;
	return 0;
}

static void mq_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
	struct net_device *dev = qdisc_dev(sch);

	if (arg->stop)
		return;
	// Skipped classes count as visited: with skip 2, the first callback gets class 3 and count
	// starts at 2.
	arg->count = arg->skip;
	for (unsigned int ntx = (unsigned int)arg->skip; ntx < dev->num_tx_queues; ntx++) {
		if (arg->fn(sch, ntx + 1, arg) < 0) {
			// Leaves before count goes up, so count does not include the class whose callback
			// failed.
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

static const struct Qdisc_class_ops mq_class_ops = {
	.select_queue = mq_select_queue,
	.graft = mq_graft,
	.leaf = mq_leaf,
	.find = mq_find,
	.walk = mq_walk,
	.dump = mq_dump_class,
	.dump_stats = mq_dump_class_stats,
};

struct Qdisc_ops mq_qdisc_ops = {
	.cl_ops = &mq_class_ops,
	.id = "mq",
	.priv_size = sizeof(struct mq_sched),
	.init = mq_init,
	.destroy = mq_destroy,
	.attach = mq_attach,
	.change_real_num_tx = mq_change_real_num_tx,
	.dump = mq_dump,
};
