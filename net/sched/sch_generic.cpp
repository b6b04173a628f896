// Queueing disciplines on every device: instances and their lifetime, a
// device's default qdiscs when it comes up and the shared no-op instance
// when it goes down, the transmit engine that feeds the driver in batches,
// the built-in kinds "noop", "noqueue" and "pfifo_fast", the transmit
// watchdog and carrier changes.
#include <net/qdisc.h>
#include <net/netlink.h>
#include <net/xfrm.h>
#include <zelvo/bottom_half.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/inet.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kmod.h>
#include <zelvo/mm.h>
#include <zelvo/module_ref.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/init.h>

// Attaches queueing disciplines to device queues and moves packets from them to the driver. A
// queue has two pointers: qdisc_sleeping is the attached instance, qdisc the one transmitters use,
// which is noop_qdisc while the device is down. Activation copies the first into the second;
// deactivation puts noop_qdisc back, waits for readers and resets the instances. For sending,
// qdisc_try_start_run admits one runner, __qdisc_run takes batches and sch_direct_xmit offers them
// to the driver; refused packets wait on gso_skb and leave first next time. Attachment changes
// rely on the RTNL lock, and teardown frees an instance only after an RCU grace period.
#define ARPHRD_CAN 280
// The watchdog's timeout when the driver gives none: 5 s.
#define WATCHDOG_DEFAULT_TIMEO (5 * HZ)
// Packets a batch takes beyond its first without a byte limit to go by.
#define SLOW_BULK_EXTRA 8

// A lockless instance admits its runner through seqlock and takes the qdisc lock only around its
// gso_skb and bad-queue lists. The others mark a run with QS2_RUNNING and are run with the qdisc
// lock already held.
static inline bool qdisc_is_lockless(const struct Qdisc *q) { return q->flags & QF_LOCKLESS; }

static inline struct netdev_queue *skb_tx_queue(const struct net_device *dev, const struct sk_buff *skb)
{
	return netdev_get_tx_queue(dev, skb->queue_mapping);
}

/* "noop": drops everything, holds nothing. */

static int noop_enqueue(struct sk_buff *skb, struct Qdisc *q, struct sk_buff **to_free)
{
	(void)q;
	qdisc_drop_list_add(skb, to_free);
	return QDISC_XMIT_CN;
}

static struct sk_buff *noop_dequeue(struct Qdisc *q)
{
	(void)q;
	return nullptr;
}

struct Qdisc_ops noop_qdisc_ops = {
	.id = "noop",
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
};

// The shared instance needs some queue to point to. No device is set here, so code that reaches a
// device through an instance must not be given noop_qdisc.
static struct netdev_queue noop_netdev_queue = {
	.qdisc = &noop_qdisc,
	.qdisc_sleeping = &noop_qdisc,
	.xmit_lock_owner = -1,
};

// One static instance serves all idle queues. QF_BUILTIN keeps the put functions from touching its
// count or freeing it, and the two list heads point at themselves because that is what an empty
// packet list looks like.
struct Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = QF_BUILTIN,
	.ops = &noop_qdisc_ops,
	.dev_queue = &noop_netdev_queue,
	.refcnt = {.refs = {1}},
	.gso_skb = {.next = (struct sk_buff *)&noop_qdisc.gso_skb, .prev = (struct sk_buff *)&noop_qdisc.gso_skb},
	.skb_bad_txq = {.next = (struct sk_buff *)&noop_qdisc.skb_bad_txq,
			.prev = (struct sk_buff *)&noop_qdisc.skb_bad_txq},
};

/* "noqueue": an instance without enqueue makes the transmit entry send directly. */

static int noqueue_init(struct Qdisc *q, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	(void)opt;
	(void)extack;
	// Allocation has already copied ops->enqueue into the instance, so the pointer has to be
	// cleared here, after that copy.
	q->enqueue = nullptr;
	return 0;
}

struct Qdisc_ops noqueue_qdisc_ops = {
	.id = "noqueue",
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
	.init = noqueue_init,
};

const struct Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

/* Instances. */

static void qdisc_free(struct Qdisc *q)
{
	if (q->flags & QF_PERCPU_STATS) {
		free_percpu(q->cpu_bstats);
		free_percpu(q->cpu_qstats);
	}
	// kfree needs the address that kzalloc returned, which lies alloc_pad bytes before the aligned
	// record.
	kfree((char *)q - q->alloc_pad);
}

static void qdisc_free_rcu(struct callback_head *head) { qdisc_free(container_of(head, struct Qdisc, rcu)); }

// Returns an instance with one reference, holding a reference on its device, or an ERR_PTR and
// never null. The module reference is the caller's business, and ops->init has not run yet.
struct Qdisc *qdisc_alloc_instance(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
				   struct netlink_ext_ack *extack)
{
	if (!dev_queue) {
		nl_set_err_msg(extack, "No device queue given");
		return (struct Qdisc *)ERR_PTR(-EINVAL);
	}
	// The record's size is a whole number of cache lines: the private area
	// behind it is aligned once the record is.
	void *p = kzalloc(sizeof(struct Qdisc) + ops->priv_size + QDISC_PRIV_ALIGN - 1, GFP_KERNEL);
	if (!p)
		return (struct Qdisc *)ERR_PTR(-ENOBUFS);
	// The extra QDISC_PRIV_ALIGN - 1 bytes leave room to round up. With an alignment of 64 and p
	// at 0x1010, sch becomes 0x1040 and alloc_pad 48, which qdisc_free later subtracts again.
	struct Qdisc *sch = (struct Qdisc *)ALIGN((unsigned long)p, QDISC_PRIV_ALIGN);
	sch->alloc_pad = (u16)((char *)sch - (char *)p);

	if (ops->static_flags & QF_PERCPU_STATS) {
		sch->cpu_bstats = (struct gnet_stats_basic_sync *)__alloc_percpu(sizeof(struct gnet_stats_basic_sync), 16);
		sch->cpu_qstats = alloc_percpu(struct gnet_stats_queue);
		// Either allocation may have failed alone. free_percpu accepts null, so both can be
		// released without asking which one it was.
		if (!sch->cpu_bstats || !sch->cpu_qstats) {
			free_percpu(sch->cpu_bstats);
			free_percpu(sch->cpu_qstats);
			kfree(p);
			return (struct Qdisc *)ERR_PTR(-ENOBUFS);
		}
		gnet_stats_basic_sync_init(sch->cpu_bstats);
		memset(sch->cpu_qstats, 0, sizeof(*sch->cpu_qstats));
	}
	__skb_queue_head_init(&sch->gso_skb);
	__skb_queue_head_init(&sch->skb_bad_txq);
	gnet_stats_basic_sync_init(&sch->bstats);
	spin_lock_init(&sch->busylock);
	spin_lock_init(&sch->seqlock);
	spin_lock_init(&sch->queue_lock);
	sch->ops = ops;
	sch->flags = ops->static_flags;
	sch->enqueue = ops->enqueue;
	sch->dequeue = ops->dequeue;
	sch->dev_queue = dev_queue;
	netdev_ref_hold(dev_queue->dev);
	refcount_set(&sch->refcnt, 1);
	return sch;
}

// Allocates and initialises an instance without options. Failure is reported as null, unlike the
// ERR_PTR of qdisc_alloc_instance, so callers must test for null.
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, unsigned int parentid,
				struct netlink_ext_ack *extack)
{
	if (!try_module_get(ops->owner)) {
		nl_set_err_msg(extack, "Failed to increase module reference counter");
		return nullptr;
	}
	struct Qdisc *sch = qdisc_alloc_instance(dev_queue, ops, extack);
	if (IS_ERR(sch)) {
		module_put(ops->owner);
		return nullptr;
	}
	sch->parent = parentid;
	if (!ops->init || ops->init(sch, nullptr, extack) == 0)
		return sch;
	// Dropping the only reference runs the full teardown, including ops->reset and ops->destroy.
	// Both must therefore cope with an instance whose init stopped half way; the module and device
	// references go back there too.
	qdisc_put(sch);
	return nullptr;
}

// Empties the instance but keeps it usable. The kind drops its own packets first, then the
// engine's two side lists are purged and the shared counters cleared. Per-processor counters are
// left to the kind's reset.
void qdisc_reset(struct Qdisc *q)
{
	if (q->ops->reset)
		q->ops->reset(q);
	skb_queue_purge_reason(&q->gso_skb, DROP_REASON_QUEUE_PURGE);
	skb_queue_purge_reason(&q->skb_bad_txq, DROP_REASON_QUEUE_PURGE);
	q->q.qlen = 0;
	q->qstats.backlog = 0;
}

// Runs once, when the instance is given up. It leaves the hash first so that lookups stop finding
// it, and reset comes before destroy because a kind such as pfifo_fast drains its rings in the one
// and frees their arrays in the other.
static void qdisc_teardown(struct Qdisc *q)
{
	const struct Qdisc_ops *ops = q->ops;

	qdisc_hash_del(q);
	qdisc_put_stab(q->stab);
	gen_kill_estimator(&q->rate_est);
	qdisc_reset(q);
	if (ops->destroy)
		ops->destroy(q);
	module_put(ops->owner);
	netdev_ref_put(qdisc_dev(q));
	// Transmitters under RCU may still look at it.
	call_rcu(&q->rcu, qdisc_free_rcu);
}

// Frees at once, without an RCU grace period, so it suits only an instance no transmitter could
// have seen. It calls neither reset nor destroy and leaves the module reference to the caller.
void qdisc_free_instance(struct Qdisc *q)
{
	netdev_ref_put(qdisc_dev(q));
	qdisc_free(q);
}

// Tears down whatever the reference count says; the caller must be the sole owner.
void qdisc_destroy_instance(struct Qdisc *q)
{
	if (!(q->flags & QF_BUILTIN))
		qdisc_teardown(q);
}

// Accepts null and built-in instances and ignores both. The last put reaches qdisc_hash_del, which
// asserts the RTNL lock for hashable instances, so callers without that lock use
// qdisc_put_unlocked.
void qdisc_put(struct Qdisc *q)
{
	if (!q || (q->flags & QF_BUILTIN))
		return;
	if (refcount_dec_and_test(&q->refcnt))
		qdisc_teardown(q);
}

void qdisc_put_unlocked(struct Qdisc *q)
{
	if (!q || (q->flags & QF_BUILTIN))
		return;
	// The RTNL lock is taken only if this drops the last reference, and is then still held on
	// return, which is why it is released after the teardown.
	if (!refcount_dec_and_rtnl_lock(&q->refcnt))
		return;
	qdisc_teardown(q);
	rtnl_unlock();
}

// Returns the previous instance with its reference, which the caller has to put. A null qdisc
// means noop_qdisc. The new one is only parked in qdisc_sleeping: transmitters see noop_qdisc
// until dev_activate publishes it.
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
	struct Qdisc *old = dev_queue->qdisc_sleeping;
	spinlock_t *lock = qdisc_lock(old);

	spin_lock_bh(lock);
	dev_queue->qdisc_sleeping = qdisc ? qdisc : &noop_qdisc;
	rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
	spin_unlock_bh(lock);
	return old;
}

// A root is reached through dev->qdisc, so only instances below a root go in the device's table,
// and ingress ones stay out as well.
static inline bool qdisc_hashable(const struct Qdisc *q) { return q->parent != TC_H_ROOT && !(q->flags & QF_INGRESS); }

void qdisc_hash_add(struct Qdisc *q, bool invisible)
{
	if (!qdisc_hashable(q))
		return;
	ASSERT_RTNL();
	hlist_add_head_rcu(&q->hash, &qdisc_dev(q)->qdisc_table[qdisc_hash_bucket(q->handle)]);
	if (invisible)
		q->flags |= QF_INVISIBLE;
}

void qdisc_hash_del(struct Qdisc *q)
{
	if (!qdisc_hashable(q))
		return;
	ASSERT_RTNL();
	// The init form does nothing to a node that is not linked, so teardown may call this for an
	// instance that was never added or was already removed.
	hlist_del_init_rcu(&q->hash);
}

// Finds the most recent transmit start over the device's queues. time_after compares by signed
// difference, so the choice stays right when jiffies wraps.
unsigned long dev_trans_start(struct net_device *dev)
{
	unsigned long res = READ_ONCE(dev->tx_queues[0].trans_start);

	for (unsigned int i = 1; i < dev->num_tx_queues; i++) {
		unsigned long val = READ_ONCE(dev->tx_queues[i].trans_start);

		// 0 means no start was recorded, including on queue 0.
		if (val && (!res || time_after(val, res)))
			res = val;
	}
	return res;
}

/* Device activation and deactivation. */

static void attach_queue_default_qdisc(struct net_device *dev, struct netdev_queue *dev_queue)
{
	const struct Qdisc_ops *ops = default_qdisc_ops;

	if (dev->priv_flags & PRIV_NO_QUEUE)
		ops = &noqueue_qdisc_ops;
	else if (dev->type == ARPHRD_CAN)
		ops = &pfifo_fast_ops;
	struct Qdisc *qdisc = qdisc_create_dflt(dev_queue, ops, TC_H_ROOT, nullptr);
	// On failure the queue keeps the instance it had, which is noop_qdisc at this point;
	// attach_default_qdiscs notices that through dev->qdisc.
	if (!qdisc)
		return;
	// QF_ONE_TXQ tells the engine that the packets here share one queue, which lets it check that
	// queue before dequeuing and fill batches by the queue's byte limit.
	if (dev->num_tx_queues <= 1)
		qdisc->flags |= QF_ONE_TXQ | QF_NO_PARENT;
	dev_queue->qdisc_sleeping = qdisc;
}

static void queue_release_qdisc(struct netdev_queue *dev_queue)
{
	struct Qdisc *qdisc = dev_queue->qdisc_sleeping;

	if (!qdisc)
		return;
	// Transmitters are moved to noop_qdisc before the reference is dropped, so no new reader can
	// pick up an instance on its way out.
	rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
	dev_queue->qdisc_sleeping = &noop_qdisc;
	qdisc_put(qdisc);
}

// Every queue gets its default; queue 0's becomes the root.
static void attach_each_queue_default(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		attach_queue_default_qdisc(dev, &dev->tx_queues[i]);
	struct Qdisc *root = dev->tx_queues[0].qdisc_sleeping;
	rcu_assign_pointer(dev->qdisc, root);
	// Queue 0 and dev->qdisc now both own the root, so its count goes from 1 to 2. dev_shutdown
	// gives both back: one when it releases queue 0, one when it puts dev->qdisc.
	if (!(root->flags & QF_BUILTIN))
		refcount_inc(&root->refcnt);
}

// Picks a layout by queue count: one queue, or a device marked as having none, gets an instance
// per queue, while several queues get an mq root that attaches its own children. If dev->qdisc is
// still noop_qdisc afterwards, the attempt is undone and repeated with noqueue.
static void attach_default_qdiscs(struct net_device *dev)
{
	if (dev->num_tx_queues == 1 || (dev->priv_flags & PRIV_NO_QUEUE)) {
		attach_each_queue_default(dev);
	} else {
		struct Qdisc *mq = qdisc_create_dflt(&dev->tx_queues[0], &mq_qdisc_ops, TC_H_ROOT, nullptr);

		if (mq) {
			rcu_assign_pointer(dev->qdisc, mq);
			mq->ops->attach(mq);
		}
	}
	if (dev->qdisc == &noop_qdisc) {
		pr_warn("default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id, noqueue_qdisc_ops.id);
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			queue_release_qdisc(&dev->tx_queues[i]);
		// Only a mark set here goes again: a device without a queue keeps its own.
		bool had_no_queue = dev->priv_flags & PRIV_NO_QUEUE;
		// attach_queue_default_qdisc chooses noqueue by this flag, so setting it for the retry is
		// what changes the kind.
		dev->priv_flags |= PRIV_NO_QUEUE;
		attach_each_queue_default(dev);
		if (!had_no_queue)
			dev->priv_flags &= ~PRIV_NO_QUEUE;
	}
	if (dev->qdisc != &noop_qdisc)
		qdisc_hash_add(dev->qdisc, false);
}

static void transition_one_qdisc(struct netdev_queue *dev_queue)
{
	struct Qdisc *qdisc = dev_queue->qdisc_sleeping;

	// QS_DEACTIVATED is cleared before the instance is published, so a transmitter that finds it
	// through the queue does not take it for a dead one. The shared built-in instances are never
	// marked.
	if (!(qdisc->flags & QF_BUILTIN))
		clear_bit(QS_DEACTIVATED, &qdisc->state);
	rcu_assign_pointer(dev_queue->qdisc, qdisc);
}

// Creates defaults only on the first activation or after a shutdown; later calls publish what
// qdisc_sleeping already holds. Without carrier the instances are attached, yet the queues go on
// pointing at noop_qdisc.
void dev_activate(struct net_device *dev)
{
	if (dev->qdisc == &noop_qdisc)
		attach_default_qdiscs(dev);
	// Without carrier the queues wait for the next carrier-on.
	if (!netif_carrier_ok(dev))
		return;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		transition_one_qdisc(&dev->tx_queues[i]);
		// Old start times are wiped so that the time spent down does not count towards a timeout.
		// Queue 0 then gets the current time, which gives dev_trans_start something to report.
		dev->tx_queues[i].trans_start = 0;
	}
	if (dev->ingress_queue)
		transition_one_qdisc(dev->ingress_queue);
	if (dev->tx_queues[0].trans_start != jiffies)
		WRITE_ONCE(dev->tx_queues[0].trans_start, jiffies);
	__netdev_watchdog_up(dev);
}

static void dev_deactivate_queue(struct netdev_queue *dev_queue)
{
	struct Qdisc *qdisc = rcu_dereference_protected(dev_queue->qdisc, rtnl_is_locked());

	if (!qdisc)
		return;
	if (!(qdisc->flags & QF_BUILTIN))
		set_bit(QS_DEACTIVATED, &qdisc->state);
	rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
}

static void queue_reset_qdisc(struct netdev_queue *dev_queue)
{
	struct Qdisc *qdisc = dev_queue->qdisc_sleeping;

	if (!qdisc)
		return;
	// Holding seqlock keeps a lockless runner out during the reset. The qdisc lock is taken inside
	// it, the same order a runner uses when it touches the side lists.
	bool lockless = qdisc_is_lockless(qdisc);
	if (lockless)
		spin_lock_bh(&qdisc->seqlock);
	spin_lock_bh(qdisc_lock(qdisc));
	qdisc_reset(qdisc);
	spin_unlock_bh(qdisc_lock(qdisc));
	if (lockless) {
		// The packets these marks stood for are gone. They are cleared while seqlock is still
		// held, before another run can start.
		clear_bit(QS_MISSED, &qdisc->state);
		clear_bit(QS_DRAINING, &qdisc->state);
		spin_unlock_bh(&qdisc->seqlock);
	}
}

static void dev_watchdog_down(struct net_device *dev)
{
	netif_tx_lock(dev);
	// del_timer is true only if the timer was pending, and a pending timer owns a device
	// reference. If the handler is already running, it settles that reference itself.
	if (del_timer(&dev->watchdog_timer))
		netdev_ref_put(dev);
	netif_tx_unlock(dev);
}

static bool some_qdisc_is_busy(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *q = dev->tx_queues[i].qdisc_sleeping;
		bool busy;

		spin_lock_bh(qdisc_lock(q));
		// A lockless instance does not use QS2_RUNNING, so only its scheduled bit counts here; its
		// running transmitter was already shut out by seqlock during the reset.
		busy = (!qdisc_is_lockless(q) && test_bit(QS2_RUNNING, &q->state2)) || test_bit(QS_SCHED, &q->state);
		spin_unlock_bh(qdisc_lock(q));
		if (busy)
			return true;
	}
	return false;
}

// Takes a list of devices so that they share one grace period. The order matters: unpublish
// everywhere, wait for readers, reset, then wait for scheduled runs. It sleeps, so it needs
// process context, and it uses close_link, which must not be on another list.
void dev_deactivate_many(struct list_head *head)
{
	struct net_device *dev;

	list_for_each_entry(dev, head, close_link) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			dev_deactivate_queue(&dev->tx_queues[i]);
		if (dev->ingress_queue)
			dev_deactivate_queue(dev->ingress_queue);
		dev_watchdog_down(dev);
	}
	// No transmitter may still hold an old qdisc when it is reset.
	synchronize_net();
	list_for_each_entry(dev, head, close_link) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			queue_reset_qdisc(&dev->tx_queues[i]);
		if (dev->ingress_queue)
			queue_reset_qdisc(dev->ingress_queue);
	}
	// A run in progress or a pending softirq run ends before the caller goes on.
	list_for_each_entry(dev, head, close_link)
		while (some_qdisc_is_busy(dev))
			schedule_timeout_uninterruptible(1);
}

void dev_deactivate(struct net_device *dev)
{
	LIST_HEAD(single);

	list_add(&dev->close_link, &single);
	dev_deactivate_many(&single);
	list_del_init(&dev->close_link);
}

static void netdev_watchdog_fire(struct timer_list *t);

static void init_scheduler_queue(struct netdev_queue *dev_queue)
{
	rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
	dev_queue->qdisc_sleeping = &noop_qdisc;
}

void dev_init_scheduler(struct net_device *dev)
{
	rcu_assign_pointer(dev->qdisc, &noop_qdisc);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		init_scheduler_queue(&dev->tx_queues[i]);
	if (dev->ingress_queue)
		init_scheduler_queue(dev->ingress_queue);
	// The timer is only prepared here. __netdev_watchdog_up arms it, after activation or when the
	// carrier comes on.
	timer_setup(&dev->watchdog_timer, netdev_watchdog_fire, 0);
}

// Expects the device to be deactivated already: the watchdog must not be pending, and packets in
// flight must have ended. dev_init_scheduler's state is restored, with noop_qdisc everywhere.
void dev_shutdown(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		queue_release_qdisc(&dev->tx_queues[i]);
	if (dev->ingress_queue)
		queue_release_qdisc(dev->ingress_queue);
	qdisc_put(dev->qdisc);
	rcu_assign_pointer(dev->qdisc, &noop_qdisc);
	WARN_ON(timer_pending(&dev->watchdog_timer));
}

void dev_qdisc_resize_real_tx(struct net_device *dev, unsigned int new_real_tx)
{
	struct Qdisc *root = dev->qdisc;

	if (root && root->ops->change_real_num_tx)
		root->ops->change_real_num_tx(root, new_real_tx);
}

// Must run while real_num_tx_queues still holds the old value. Going from 8 to 4, the first loop
// unhashes the instances of queues 4 to 7; going from 4 to 8, the second adds the same range.
// Instances with a handle are skipped.
void mq_change_real_num_tx(struct Qdisc *sch, unsigned int new_real_tx)
{
	struct net_device *dev = qdisc_dev(sch);

	// Queues going out of use leave the hash; queues coming into use join it.
	for (unsigned int i = new_real_tx; i < dev->real_num_tx_queues; i++) {
		struct Qdisc *q = dev->tx_queues[i].qdisc_sleeping;

		if (q != &noop_qdisc && !q->handle)
			qdisc_hash_del(q);
	}
	for (unsigned int i = dev->real_num_tx_queues; i < new_real_tx; i++) {
		struct Qdisc *q = dev->tx_queues[i].qdisc_sleeping;

		if (q != &noop_qdisc && !q->handle)
			qdisc_hash_add(q, false);
	}
}

// The device is taken down around the change because a kind may replace its packet store. The
// first error ends the loop and is returned; queues before it keep the new length, and a device
// that was up is activated again either way.
int dev_qdisc_apply_tx_queue_len(struct net_device *dev)
{
	bool up = dev->flags & IFFLAG_UP;
	int ret = 0;

	if (up)
		dev_deactivate(dev);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *q = dev->tx_queues[i].qdisc_sleeping;

		if (q->ops->change_tx_queue_len) {
			ret = q->ops->change_tx_queue_len(q, dev->tx_queue_len);
			if (ret)
				break;
		}
	}
	if (up)
		dev_activate(dev);
	return ret;
}

/* The system default kind. */

void qdisc_get_default_name(char *name, size_t len)
{
	strscpy(name, default_qdisc_ops->id, len < QDISC_ID_LEN ? len : QDISC_ID_LEN);
}

// Changes the kind for instances created later; existing ones keep their ops and their own module
// reference. An unknown name triggers one module load and a second lookup before -ENOENT.
int qdisc_default_set(const char *name)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	const struct Qdisc_ops *ops = qdisc_lookup_ops(name);
	if (!ops) {
		request_module("sch_%s", name);
		ops = qdisc_lookup_ops(name);
	}
	if (!ops)
		return -ENOENT;
	const struct Qdisc_ops *old = default_qdisc_ops;
	default_qdisc_ops = ops;
	module_put(old->owner);
	return 0;
}

// fq_codel registers earlier at this level (link order): every queue set up from now on gets it.
int default_qdisc_init(void)
{
	return qdisc_default_set(fq_codel_qdisc_ops.id);
}
// If the call fails, default_qdisc_ops still points to pfifo_fast_ops.
device_initcall(default_qdisc_init);

/* The mini qdisc pair. */

void mini_qdisc_pair_init(struct mini_Qdisc_pair *miniqp, struct Qdisc *qdisc, struct mini_Qdisc **p_miniq)
{
	// Both halves share the instance's per-processor counters, so a swap does not split the
	// statistics. The recorded RCU state gives the first swap a valid point to compare with.
	struct mini_Qdisc *minis[] = {&miniqp->miniq1, &miniqp->miniq2};

	for (struct mini_Qdisc *m : minis) {
		m->cpu_bstats = qdisc->cpu_bstats;
		m->cpu_qstats = qdisc->cpu_qstats;
		m->rcu_state = get_state_synchronize_rcu();
	}
	miniqp->p_miniq = p_miniq;
}

void mini_qdisc_pair_block_init(struct mini_Qdisc_pair *miniqp, struct tcf_block *block)
{
	miniqp->miniq1.block = block;
	miniqp->miniq2.block = block;
}

// Publishes a new filter list by filling the half that is not in use and switching the pointer.
// Successive heads A, B and C use miniq1, miniq2 and miniq1 again. A null head unpublishes both.
// The caller holds the RTNL lock.
void mini_qdisc_pair_swap(struct mini_Qdisc_pair *miniqp, struct tcf_proto *tp_head)
{
	struct mini_Qdisc *old = rcu_dereference_protected(*miniqp->p_miniq, rtnl_is_locked());

	if (!tp_head) {
		rcu_assign_pointer(*miniqp->p_miniq, nullptr);
	} else {
		struct mini_Qdisc *next = old != &miniqp->miniq1 ? &miniqp->miniq1 : &miniqp->miniq2;

		// Readers that saw next when it was last active must be done with it.
		if (!poll_state_synchronize_rcu(next->rcu_state))
			synchronize_rcu_expedited();
		next->filter_list = tp_head;
		rcu_assign_pointer(*miniqp->p_miniq, next);
	}
	// Remembers when the old half stopped being current, so that the next swap that reuses it
	// waits only if a grace period has not passed since.
	if (old)
		old->rcu_state = get_state_synchronize_rcu();
}

/* The transmit engine. */

bool qdisc_try_start_run(struct Qdisc *q)
{
	if (qdisc_is_lockless(q)) {
		if (spin_trylock(&q->seqlock))
			return true;
		// The holder sees QS_MISSED when it finishes and runs again.
		if (test_and_set_bit(QS_MISSED, &q->state))
			return false;
		// The holder may have released the lock between the first try and the setting of
		// QS_MISSED, without seeing the mark. The second try closes that gap; otherwise a packet
		// could sit with nobody to send it.
		return spin_trylock(&q->seqlock);
	}
	return !__test_and_set_bit(QS2_RUNNING, &q->state2);
}

void qdisc_finish_run(struct Qdisc *q)
{
	if (qdisc_is_lockless(q)) {
		// The lock is released before the mark is read, with a full barrier between. An enqueuer
		// sets the mark and then tries the lock, so either it gets the lock or this test sees its
		// mark.
		spin_unlock(&q->seqlock);
		smp_mb();
		if (test_bit(QS_MISSED, &q->state))
			__netif_schedule(q);
		return;
	}
	__clear_bit(QS2_RUNNING, &q->state2);
}

// Called when a queue cannot take packets. A stopped queue needs no rerun until the driver wakes
// it, so QS_MISSED is turned into QS_DRAINING, which still makes pfifo_fast_dequeue scan twice.
void qdisc_settle_missed(struct Qdisc *q, struct netdev_queue *txq)
{
	clear_bit(QS_MISSED, &q->state);
	smp_mb();
	// A wake-up between the caller's look at the queue and the clear above is kept.
	if (!netif_xmit_frozen_or_stopped(txq))
		set_bit(QS_MISSED, &q->state);
	else
		set_bit(QS_DRAINING, &q->state);
}

// Counts a packet back onto the instance.
static void qdisc_count_back(struct Qdisc *q, const struct sk_buff *skb)
{
	qdisc_backlog_inc(q, skb);
	qdisc_qlen_inc(q);
}

static void qdisc_count_off(struct Qdisc *q, const struct sk_buff *skb)
{
	qdisc_backlog_dec(q, skb);
	qdisc_qlen_dec(q);
}

// Takes a chain of unsent packets and counts each one back, since dequeue had counted it off. A
// run must follow: a lockless instance gets QS_MISSED, which qdisc_finish_run turns into a
// schedule, and the others are scheduled directly.
static void dev_requeue_skb(struct sk_buff *skb, struct Qdisc *q)
{
	spinlock_t *lock = nullptr;

	if (qdisc_is_lockless(q)) {
		lock = qdisc_lock(q);
		spin_lock(lock);
	}
	while (skb) {
		// Queueing the packet overwrites its next pointer, so the rest of the chain is saved
		// first.
		struct sk_buff *next = skb->next;

		__skb_queue_tail(&q->gso_skb, skb);
		qdisc_qstats(q)->requeues++;
		qdisc_count_back(q, skb);
		skb = next;
	}
	if (lock) {
		spin_unlock(lock);
		set_bit(QS_MISSED, &q->state);
	} else {
		__netif_schedule(q);
	}
}

static void enqueue_bad_txq(struct Qdisc *q, struct sk_buff *skb)
{
	spinlock_t *lock = qdisc_is_lockless(q) ? qdisc_lock(q) : nullptr;

	if (lock)
		spin_lock(lock);
	__skb_queue_tail(&q->skb_bad_txq, skb);
	qdisc_count_back(q, skb);
	if (lock)
		spin_unlock(lock);
}

// The head of the bad-queue list when its queue can take it; *stopped when it cannot.
static struct sk_buff *dequeue_bad_txq(struct Qdisc *q, bool *stopped)
{
	spinlock_t *lock = qdisc_is_lockless(q) ? qdisc_lock(q) : nullptr;
	struct sk_buff *skb;

	*stopped = false;
	if (lock)
		spin_lock(lock);
	skb = skb_peek(&q->skb_bad_txq);
	if (skb) {
		struct netdev_queue *txq = skb_tx_queue(qdisc_dev(q), skb);

		if (!netif_xmit_frozen_or_stopped(txq)) {
			__skb_unlink(skb, &q->skb_bad_txq);
			qdisc_count_off(q, skb);
		} else {
			qdisc_settle_missed(q, txq);
			*stopped = true;
			// Null together with *stopped tells the caller to end the run, whereas null alone
			// means the list is empty and the kind may be asked.
			skb = nullptr;
		}
	}
	if (lock)
		spin_unlock(lock);
	return skb;
}

// A single-queue instance takes as many bytes as the queue's byte limit has room for.
static void bulk_dequeue_one_txq(struct Qdisc *q, struct sk_buff *skb, const struct netdev_queue *txq, int *packets)
{
	// With 3000 bytes available and a first packet of 1000, the budget is 2000. Two more packets
	// of 1500 bring it to 500 and then -1000, so the batch has three packets: the last may
	// overshoot the limit.
	int budget = dql_avail(&txq->dql) - (int)skb->len;

	while (budget > 0) {
		struct sk_buff *nskb = q->dequeue(q);

		if (!nskb)
			break;
		budget -= (int)nskb->len;
		skb->next = nskb;
		skb = nskb;
		(*packets)++;
	}
	skb->next = nullptr;
}

// Otherwise up to 8 more for the same queue; one for another queue waits on the bad-queue list.
static void bulk_dequeue_slow(struct Qdisc *q, struct sk_buff *skb, int *packets)
{
	u16 mapping = skb->queue_mapping;
	int cnt;

	for (cnt = 0; cnt < SLOW_BULK_EXTRA; cnt++) {
		struct sk_buff *nskb = q->dequeue(q);

		if (!nskb)
			break;
		if (unlikely(nskb->queue_mapping != mapping)) {
			// The kind has already handed this packet over and counted it off, so it cannot go
			// back; the side list keeps it and counts it again. It is not part of cnt.
			enqueue_bad_txq(q, nskb);
			break;
		}
		skb->next = nskb;
		skb = nskb;
	}
	*packets += cnt;
	skb->next = nullptr;
}

static bool skb_has_ipsec_offload(const struct sk_buff *skb)
{
	const struct sec_path *sp = skb_sec_path(skb);

	return sp && sp->olen;
}

// Chooses what leaves next, oldest obligation first: requeued packets, then the bad-queue list,
// then the kind itself. Requeued packets leave one at a time, the others as a chain linked by
// next. Null ends the run, either because nothing is queued or because the target queue is
// stopped.
static struct sk_buff *qdisc_dequeue_batch(struct Qdisc *q, bool *validate, int *packets)
{
	const struct netdev_queue *txq = q->dev_queue;
	struct sk_buff *skb;
	bool stopped;

	*packets = 1;
	if (unlikely(!skb_queue_empty(&q->gso_skb))) {
		spinlock_t *lock = qdisc_is_lockless(q) ? qdisc_lock(q) : nullptr;

		if (lock)
			spin_lock(lock);
		// The emptiness test above was made without the lock, so the head is looked up again under
		// it and may turn out to be null.
		skb = skb_peek(&q->gso_skb);
		if (skb) {
			// Requeued packets were validated on their first way out.
			*validate = skb_has_ipsec_offload(skb);
			struct netdev_queue *own = skb_tx_queue(qdisc_dev(q), skb);
			if (!netif_xmit_frozen_or_stopped(own)) {
				__skb_unlink(skb, &q->gso_skb);
				qdisc_count_off(q, skb);
			} else {
				qdisc_settle_missed(q, own);
				skb = nullptr;
			}
			if (lock)
				spin_unlock(lock);
			return skb;
		}
		if (lock)
			spin_unlock(lock);
	}
	*validate = true;
	// With a single queue its state is known before dequeuing, which avoids taking packets out
	// merely to put them back.
	if ((q->flags & QF_ONE_TXQ) && netif_xmit_frozen_or_stopped(txq)) {
		qdisc_settle_missed(q, (struct netdev_queue *)txq);
		return nullptr;
	}
	skb = dequeue_bad_txq(q, &stopped);
	if (stopped)
		return nullptr;
	if (!skb) {
		skb = q->dequeue(q);
		if (!skb)
			return nullptr;
	}
	if (q->flags & QF_ONE_TXQ)
		bulk_dequeue_one_txq(q, skb, txq, packets);
	else
		bulk_dequeue_slow(q, skb, packets);
	return skb;
}

// The queue's transmit lock, unless the driver serialises its own sends.
static void txq_send_lock(struct net_device *dev, struct netdev_queue *txq)
{
	if (dev->features & NETDEV_FEAT(TX_LOCKLESS))
		return;
	spin_lock(&txq->xmit_lock);
	WRITE_ONCE(txq->xmit_lock_owner, smp_processor_id());
}

static void txq_send_unlock(struct net_device *dev, struct netdev_queue *txq)
{
	if (dev->features & NETDEV_FEAT(TX_LOCKLESS))
		return;
	WRITE_ONCE(txq->xmit_lock_owner, -1);
	spin_unlock(&txq->xmit_lock);
}

// Returns true if the run may go on and false if packets were requeued. When root_lock is given it
// is held on entry and on return, but released while the driver works. An instance with its own
// kind of locking passes null.
bool sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
		     spinlock_t *root_lock, bool validate)
{
	// Starts as busy so that a frozen or stopped queue, where the driver is never called, takes
	// the requeue path below.
	int ret = DRV_TX_BUSY;
	bool again = false;

	// Enqueuers need not wait while the driver works.
	if (root_lock)
		spin_unlock(root_lock);
	if (validate)
		skb = validate_xmit_skb_list(skb, dev, &again);
	if (!skb) {
		if (root_lock)
			spin_lock(root_lock);
		// Validation left no packet to send; that does not stop the run, as the next batch may
		// fare better.
		return true;
	}
	txq_send_lock(dev, txq);
	if (!netif_xmit_frozen_or_stopped(txq))
		skb = dev_hard_start_xmit(skb, dev, txq, &ret);
	else
		qdisc_settle_missed(q, txq);
	txq_send_unlock(dev, txq);
	if (root_lock)
		spin_lock(root_lock);
	if (xmit_code_complete(ret))
		return true;
	if (unlikely(ret != DRV_TX_BUSY) && net_ratelimit())
		pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, qdisc_qlen(q));
	// The driver's send returns the part of the chain it did not take, and that part is what goes
	// back.
	dev_requeue_skb(skb, q);
	return false;
}

static bool qdisc_transmit_one(struct Qdisc *q, int *packets)
{
	bool validate;
	struct sk_buff *skb = qdisc_dequeue_batch(q, &validate, packets);

	if (!skb)
		return false;
	struct net_device *dev = qdisc_dev(q);
	spinlock_t *root_lock = qdisc_is_lockless(q) ? nullptr : qdisc_lock(q);
	return sch_direct_xmit(skb, q, dev, skb_tx_queue(dev, skb), root_lock, validate);
}

// Runs until nothing can be sent or the quota is used up; the caller must have won
// qdisc_try_start_run. With a quota of 64 and batches of 9, seven batches leave 1 and the eighth
// brings it to -8, so 72 packets go out: a batch is never split.
void __qdisc_run(struct Qdisc *q)
{
	int quota = READ_ONCE(tx_run_quota);
	int packets;

	while (qdisc_transmit_one(q, &packets)) {
		quota -= packets;
		if (quota <= 0) {
			// One busy device does not keep the processor: the softirq does the rest.
			if (qdisc_is_lockless(q))
				set_bit(QS_MISSED, &q->state);
			else
				__netif_schedule(q);
			break;
		}
	}
}

void qdisc_run_if_idle(struct Qdisc *q)
{
	if (qdisc_try_start_run(q)) {
		__qdisc_run(q);
		qdisc_finish_run(q);
	}
}

/* "pfifo_fast": three lockless band rings, band 0 first. */

#define PFIFO_FAST_BANDS 3
// The largest ring the entry arrays may take.
#define PFIFO_RING_MAX 2097152U

// Indexed by the low bits of the packet priority. Priority 0 gives band 1, 2 gives band 2 and 6
// gives band 0, which is served first.
static const u8 prio2band[TC_PRIO_MAX + 1] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

// The producer writes only free entries; the consumer frees its entries in
// batches, so the producer never sees a slot half the consumer's.
struct band_ring {
	// producer is the next slot to fill and consumer_head the next to read. Slots from
	// consumer_tail up to consumer_head have been read but not yet cleared, so the producer still
	// takes them for full.
	u32 producer;
	u32 consumer_head;
	u32 consumer_tail;
	u32 size;
	u32 batch;
	struct sk_buff **queue;
};

struct pfifo_fast_priv {
	struct band_ring band[PFIFO_FAST_BANDS];
};

// A batch never exceeds half the ring. Rings shorter than 32 entries clear each slot at once,
// since holding back 16 of them would leave the producer too little room.
static inline u32 ring_batch(u32 size) { return size >= 32 ? 16 : 1; }

// A size of zero also counts as empty, which covers a ring whose array was never allocated after a
// failed init.
static bool ring_empty(const struct band_ring *r) { return !r->size || !READ_ONCE(r->queue[r->consumer_head]); }

static int ring_produce(struct band_ring *r, struct sk_buff *skb)
{
	// A slot that is not null means full, without comparing indexes. In a full ring of 32, three
	// reads free nothing for the producer; the sixteenth read clears slots 0 to 15 together.
	if (unlikely(!r->size) || r->queue[r->producer])
		return -ENOSPC;
	WRITE_ONCE(r->queue[r->producer], skb);
	if (++r->producer >= r->size)
		r->producer = 0;
	return 0;
}

static void ring_discard_head(struct band_ring *r)
{
	int head = (int)r->consumer_head++;

	if (unlikely(r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size)) {
		// Cleared from the highest slot down. The producer waits on the lowest one, so it cannot
		// move on until the whole batch is free.
		while (head >= (int)r->consumer_tail)
			WRITE_ONCE(r->queue[head--], nullptr);
		r->consumer_tail = r->consumer_head;
	}
	// Batches do not span the end of the array: reaching it forces the clearing above, and both
	// indexes start again at 0.
	if (unlikely(r->consumer_head >= r->size)) {
		r->consumer_head = 0;
		r->consumer_tail = 0;
	}
}

static struct sk_buff *ring_consume(struct band_ring *r)
{
	if (ring_empty(r))
		return nullptr;
	struct sk_buff *skb = r->queue[r->consumer_head];
	ring_discard_head(r);
	return skb;
}

static int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *q, struct sk_buff **to_free)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(q);
	struct band_ring *r = &priv->band[prio2band[skb->priority & TC_PRIO_MAX]];
	// Read before the packet is published, because once it is in the ring a runner may dequeue it
	// and the driver may free it.
	unsigned int len = qdisc_pkt_len(skb);

	if (ring_produce(r, skb)) {
		qdisc_drop_list_add(skb, to_free);
		qdisc_qstats_drop(q);
		return QDISC_XMIT_DROP;
	}
	q->cpu_qstats->backlog += len;
	q->cpu_qstats->qlen++;
	return QDISC_XMIT_SUCCESS;
}

// Starts from band 0 each time, so a lower band is served only when the ones before it are empty.
static struct sk_buff *pfifo_fast_scan(struct pfifo_fast_priv *priv)
{
	for (auto &r : priv->band) {
		struct sk_buff *skb = ring_consume(&r);

		if (skb)
			return skb;
	}
	return nullptr;
}

static struct sk_buff *pfifo_fast_dequeue(struct Qdisc *q)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(q);
	struct sk_buff *skb = pfifo_fast_scan(priv);

	// Without a mark an empty scan is final. With one, the marks are cleared first and the rings
	// scanned after the barrier, so a packet added before the clearing is found now, and one added
	// later can set QS_MISSED afresh.
	if (!skb && (READ_ONCE(q->state) & ((1UL << QS_MISSED) | (1UL << QS_DRAINING)))) {
		// An enqueue that raced the marks being cleared is found by the second scan.
		clear_bit(QS_MISSED, &q->state);
		clear_bit(QS_DRAINING, &q->state);
		smp_mb();
		skb = pfifo_fast_scan(priv);
	}
	if (skb) {
		gnet_stats_basic_update(q->cpu_bstats, qdisc_pkt_len(skb), qdisc_pkt_segs(skb));
		q->cpu_qstats->backlog -= qdisc_pkt_len(skb);
		q->cpu_qstats->qlen--;
	}
	return skb;
}

static struct sk_buff *pfifo_fast_peek(struct Qdisc *q)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(q);

	for (auto &r : priv->band)
		if (!ring_empty(&r))
			return r.queue[r.consumer_head];
	return nullptr;
}

// Each band gets a ring of the full tx_queue_len, so the instance can hold three times that
// number. Arrays made before a failure are left for destroy to free.
static int pfifo_fast_init(struct Qdisc *q, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(q);
	unsigned int qlen = qdisc_dev(q)->tx_queue_len;

	(void)opt;
	(void)extack;
	if (!qlen)
		return -EINVAL;
	for (auto &r : priv->band) {
		if (qlen > PFIFO_RING_MAX)
			return -ENOMEM;
		r.queue = (struct sk_buff **)kvcalloc(qlen, sizeof(struct sk_buff *), GFP_KERNEL);
		if (!r.queue)
			return -ENOMEM;
		r.size = qlen;
		r.batch = ring_batch(qlen);
	}
	q->flags |= QF_CAN_BYPASS;
	return 0;
}

// Draining through ring_consume keeps the indexes consistent, so the rings can be used again at
// once. Rings that never got an array count as empty.
static void pfifo_fast_reset(struct Qdisc *q)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(q);

	for (auto &r : priv->band) {
		struct sk_buff *skb;

		while ((skb = ring_consume(&r)))
			kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
	}
	q->cpu_qstats->qlen = 0;
	q->cpu_qstats->backlog = 0;
}

static void pfifo_fast_destroy(struct Qdisc *q)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(q);

	for (auto &r : priv->band)
		kvfree(r.queue);
}

// Moves the queued packets to new arrays in their order. Shrinking keeps the oldest new_len
// packets of each band and drops the rest.
static int pfifo_fast_change_tx_queue_len(struct Qdisc *q, unsigned int new_len)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(q);
	struct sk_buff **arrays[PFIFO_FAST_BANDS] = {};
	struct sk_buff *extra = nullptr;

	// Every array exists before any ring changes: a failure leaves them all as they were.
	for (auto &a : arrays) {
		a = new_len > PFIFO_RING_MAX ? nullptr
					     : (struct sk_buff **)kvcalloc(new_len, sizeof(struct sk_buff *), GFP_KERNEL);
		// kvfree accepts null, so the clean-up may walk the whole array whether or not its later
		// entries were filled.
		if (!a) {
			for (auto &b : arrays)
				kvfree(b);
			return -ENOMEM;
		}
	}
	for (int b = 0; b < PFIFO_FAST_BANDS; b++) {
		struct band_ring *r = &priv->band[b];
		struct sk_buff *skb;
		unsigned long flags;
		u32 n = 0;

		local_irq_save(flags);
		while ((skb = ring_consume(r))) {
			if (n < new_len) {
				arrays[b][n++] = skb;
			} else {
				// Freed once interrupts are back; they leave the counts now.
				q->cpu_qstats->qlen--;
				q->cpu_qstats->backlog -= qdisc_pkt_len(skb);
				skb->next = extra;
				extra = skb;
			}
		}
		struct sk_buff **old = r->queue;
		r->queue = arrays[b];
		// If three packets move into a ring of 3, producer wraps to 0, whose slot is occupied, so
		// the ring reads as full. With two packets it is 2, the first free slot.
		r->producer = n == new_len ? 0 : n;
		r->consumer_head = 0;
		r->consumer_tail = 0;
		r->size = new_len;
		r->batch = ring_batch(new_len);
		// The old array takes the new one's place in the table, so the loop after this one frees
		// the old arrays outside the section with interrupts off.
		arrays[b] = old;
		local_irq_restore(flags);
	}
	for (auto &a : arrays)
		kvfree(a);
	while (extra) {
		struct sk_buff *next = extra->next;

		extra->next = nullptr;
		kfree_skb_reason(extra, DROP_REASON_NOT_SPECIFIED);
		extra = next;
	}
	return 0;
}

static int pfifo_fast_dump(struct Qdisc *q, struct sk_buff *skb)
{
	struct tc_prio_qopt opt = {.bands = PFIFO_FAST_BANDS};

	(void)q;
	memcpy(opt.priomap, prio2band, sizeof(opt.priomap));
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return (int)skb->len;
}

struct Qdisc_ops pfifo_fast_ops = {
	.id = "pfifo_fast",
	.priv_size = sizeof(struct pfifo_fast_priv),
	.static_flags = QF_LOCKLESS | QF_PERCPU_STATS,
	.enqueue = pfifo_fast_enqueue,
	.dequeue = pfifo_fast_dequeue,
	.peek = pfifo_fast_peek,
	.init = pfifo_fast_init,
	.reset = pfifo_fast_reset,
	.destroy = pfifo_fast_destroy,
	.change_tx_queue_len = pfifo_fast_change_tx_queue_len,
	.dump = pfifo_fast_dump,
};

/* Transmit queues frozen as one, the watchdog and the carrier. */

void netif_tx_lock(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = &dev->tx_queues[i];

		// Under the queue's transmit lock: no send is half way when the bit lands.
		txq_send_lock(dev, txq);
		set_bit(QUEUE_FROZEN, &txq->state);
		txq_send_unlock(dev, txq);
	}
}

void netif_tx_unlock(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = &dev->tx_queues[i];

		clear_bit(QUEUE_FROZEN, &txq->state);
		// Senders that met the frozen bit left their packets queued, so the queue is scheduled to
		// get them moving again.
		netif_schedule_queue(txq);
	}
}

// Drivers without a timeout handler get no watchdog. Calling it again on a running timer only
// moves the deadline and takes no second reference.
void __netdev_watchdog_up(struct net_device *dev)
{
	if (!dev->device_ops || !dev->device_ops->ndo_tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = WATCHDOG_DEFAULT_TIMEO;
	// A pending timer holds one device reference.
	if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo)))
		netdev_ref_hold(dev);
}

static bool qdisc_tx_is_noop(const struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		if (rcu_access_pointer(dev->tx_queues[i].qdisc) != &noop_qdisc)
			return false;
	return true;
}

// Entered with the reference of the timer that fired. If the device is down, absent or without
// carrier, the timer is not re-armed and the reference is dropped.
static void netdev_watchdog_fire(struct timer_list *t)
{
	struct net_device *dev = from_timer(dev, t, watchdog_timer);
	bool release = true;

	if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
		unsigned long oldest = jiffies;
		unsigned int timedout_ms = 0;
		unsigned int i;

		for (i = 0; i < dev->num_tx_queues; i++) {
			struct netdev_queue *txq = &dev->tx_queues[i];

			// Only a stopped queue can time out; an idle one may have an old start time for the
			// harmless reason that nothing was sent.
			if (!netif_xmit_stopped(txq))
				continue;
			unsigned long start = READ_ONCE(txq->trans_start);
			if (time_after(jiffies, start + dev->watchdog_timeo)) {
				timedout_ms = jiffies_to_msecs(jiffies - start);
				atomic_long_inc(&txq->trans_timeout);
				break;
			}
			// With a timeout of 5 s and a queue stopped 2 s ago, the timer is set for about 3 s
			// from now, when that queue would be due. With no stopped queue it is a full timeout
			// away.
			if (time_after(oldest, start))
				oldest = start;
		}
		if (i < dev->num_tx_queues) {
			netdev_crit(dev, "NETDEV WATCHDOG: CPU: %d: transmit queue %u timed out %u ms\n",
				    raw_smp_processor_id(), i, timedout_ms);
			// The driver's recovery never runs beside a send.
			netif_tx_lock(dev);
			dev->device_ops->ndo_tx_timeout(dev, i);
			netif_tx_unlock(dev);
		}
		// Re-armed from the oldest stopped queue; an idle timer keeps the reference it had.
		if (!mod_timer(&dev->watchdog_timer, round_jiffies(oldest + dev->watchdog_timeo)))
			release = false;
	}
	if (release)
		netdev_ref_put(dev);
}

// Does nothing unless the state really changes, so repeated calls do not inflate the counter.
// Before registration only the bit is updated, with no event sent.
void netif_carrier_on(struct net_device *dev)
{
	if (!test_and_clear_bit(STATE_NOCARRIER, &dev->state_bits))
		return;
	if (dev->reg_state == REG_UNINITIALIZED)
		return;
	atomic_inc(&dev->carrier_up_count);
	linkwatch_fire_event(dev);
	if (netif_running(dev))
		__netdev_watchdog_up(dev);
}

// Leaves the watchdog timer alone; the handler itself stops re-arming once it finds the carrier
// gone.
void netif_carrier_off(struct net_device *dev)
{
	if (test_and_set_bit(STATE_NOCARRIER, &dev->state_bits))
		return;
	if (dev->reg_state == REG_UNINITIALIZED)
		return;
	atomic_inc(&dev->carrier_down_count);
	linkwatch_fire_event(dev);
}

// Reports a link that went down and came back without changing STATE_NOCARRIER, hence one count in
// each direction.
void netif_carrier_event(struct net_device *dev)
{
	if (dev->reg_state == REG_UNINITIALIZED)
		return;
	atomic_inc(&dev->carrier_up_count);
	atomic_inc(&dev->carrier_down_count);
	linkwatch_fire_event(dev);
}
