// "mq": the root of a device with several transmit queues. It owns one
// child per queue until attach hands each to its queue, and queues nothing
// itself: the transmit path uses each queue's child directly.
#include <net/qdisc.h>
#include <zelvo/slab.h>

struct mq_sched {
	// Children made at init, handed to their queues at attach.
	struct Qdisc **qdiscs;
};

static int mq_init(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = (struct mq_sched *)qdisc_priv(sch);

	(void)opt;
	if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
		return -EOPNOTSUPP;
	priv->qdiscs = (struct Qdisc **)kcalloc(dev->num_tx_queues, sizeof(struct Qdisc *), GFP_KERNEL);
	if (!priv->qdiscs)
		return -ENOMEM;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		// Queues beyond the active count get the kind that costs nothing while idle.
		const struct Qdisc_ops *ops = i < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
		struct Qdisc *child = qdisc_create_dflt(netdev_get_tx_queue(dev, i), ops,
							TC_H_MAKE(TC_H_MAJ(sch->handle), TC_H_MIN(i + 1)), extack);

		if (!child)
			return -ENOMEM;
		priv->qdiscs[i] = child;
		child->flags |= QF_ONE_TXQ | QF_NO_PARENT;
	}
	sch->flags |= QF_MQ_ROOT;
	return 0;
}

static void mq_destroy(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = (struct mq_sched *)qdisc_priv(sch);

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

		qdisc_put(dev_graft_qdisc(netdev_get_tx_queue(dev, i), child));
		if (i < dev->real_num_tx_queues)
			qdisc_hash_add(child, false);
	}
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

struct Qdisc_ops mq_qdisc_ops = {
	.id = "mq",
	.priv_size = sizeof(struct mq_sched),
	.init = mq_init,
	.destroy = mq_destroy,
	.attach = mq_attach,
	.change_real_num_tx = mq_change_real_num_tx,
};
