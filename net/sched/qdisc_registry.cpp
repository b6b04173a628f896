// The registry of qdisc kinds, looked up by id, and the start-up step that
// registers the built-in ones; then what kinds share: rate and size
// tables, the watchdog timer, the class hash, drop propagation up a tree,
// and the calls that offer a qdisc to a driver's offload.
#include <net/qdisc.h>
#include <net/netlink.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/netlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/module_ref.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// Registration order; ids are unique.
static struct Qdisc_ops *qdisc_base;
static DEFINE_RWLOCK(qdisc_mod_lock);

// A classful kind must let its classes be found, walked and read.
static bool qdisc_ops_consistent(const struct Qdisc_ops *qops)
{
	const struct Qdisc_class_ops *cops = qops->cl_ops;

	if (!qops->peek && qops->dequeue)
		return false;
	if (cops) {
		if (!(cops->find && cops->walk && cops->leaf))
			return false;
		if (cops->tcf_block && !(cops->bind_tcf && cops->unbind_tcf))
			return false;
	}
	return true;
}

int register_qdisc(struct Qdisc_ops *qops)
{
	struct Qdisc_ops *q, **qp;
	int rc = -EEXIST;

	write_lock(&qdisc_mod_lock);
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next)
		if (!strcmp(qops->id, q->id))
			goto out;
	rc = -EINVAL;
	if (!qdisc_ops_consistent(qops))
		goto out;
	if (!qops->enqueue)
		qops->enqueue = noop_qdisc_ops.enqueue;
	if (!qops->peek)
		qops->peek = noop_qdisc_ops.peek;
	if (!qops->dequeue)
		qops->dequeue = noop_qdisc_ops.dequeue;
	qops->next = nullptr;
	*qp = qops;
	rc = 0;
out:
	write_unlock(&qdisc_mod_lock);
	return rc;
}

int unregister_qdisc(struct Qdisc_ops *qops)
{
	struct Qdisc_ops *q, **qp;
	int rc = -ENOENT;

	write_lock(&qdisc_mod_lock);
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next) {
		if (q == qops) {
			*qp = q->next;
			q->next = nullptr;
			rc = 0;
			break;
		}
	}
	write_unlock(&qdisc_mod_lock);
	if (rc)
		pr_warn("unregister qdisc(%s) failed\n", qops->id);
	return rc;
}

const struct Qdisc_ops *qdisc_lookup_ops(const char *id)
{
	const struct Qdisc_ops *found = nullptr;

	read_lock(&qdisc_mod_lock);
	for (struct Qdisc_ops *q = qdisc_base; q; q = q->next) {
		if (!strcmp(id, q->id)) {
			if (try_module_get(q->owner))
				found = q;
			break;
		}
	}
	read_unlock(&qdisc_mod_lock);
	return found;
}

int pktsched_init(void)
{
	register_qdisc(&pfifo_fast_ops);
	register_qdisc(&mq_qdisc_ops);
	register_qdisc(&noqueue_qdisc_ops);
	return 0;
}
subsys_initcall(pktsched_init);

/* Finding an instance of a device by handle. */

static struct Qdisc *qdisc_match_tree(struct net_device *dev, struct Qdisc *root, u32 handle)
{
	if (!root)
		return nullptr;
	if (!(root->flags & QF_BUILTIN) && root->handle == handle)
		return root;
	struct Qdisc *q;
	hlist_for_each_entry_rcu(q, &dev->qdisc_table[qdisc_hash_bucket(handle)], hash)
		if (q->handle == handle)
			return q;
	return nullptr;
}

struct Qdisc *qdisc_find_rcu(struct net_device *dev, u32 handle)
{
	if (!handle)
		return nullptr;
	struct Qdisc *q = qdisc_match_tree(dev, READ_ONCE(dev->qdisc), handle);
	if (q)
		return q;
	struct netdev_queue *ingress = READ_ONCE(dev->ingress_queue);
	return ingress ? qdisc_match_tree(dev, READ_ONCE(ingress->qdisc_sleeping), handle) : nullptr;
}

/* The tree lock. */

spinlock_t *qdisc_tree_lock_of(struct Qdisc *sch)
{
	struct Qdisc *root = sch->dev_queue ? READ_ONCE(sch->dev_queue->qdisc_sleeping) : nullptr;

	if (!root || (root->flags & QF_MQ_ROOT))
		return qdisc_lock(sch);
	return qdisc_lock(root);
}

void sch_tree_lock(struct Qdisc *sch)
{
	ASSERT_RTNL();
	spin_lock_bh(qdisc_tree_lock_of(sch));
}

void sch_tree_unlock(struct Qdisc *sch)
{
	spin_unlock_bh(qdisc_tree_lock_of(sch));
}

/* Rate tables. */

static struct qdisc_rate_table *qdisc_rtab_list;

static u8 rate_linklayer_detect(const struct tc_rate_spec *r, const u32 *rtab)
{
	if (r->rate > 12500000U || rtab[0] == 0)
		return TC_LINKLAYER_ETHERNET;
	unsigned int low = (r->mpu + 47U) / 48U * 48U;
	unsigned int high = low + 48;
	unsigned int cell_low = low >> r->cell_log;
	unsigned int cell_high = (high >> r->cell_log) - 1;

	// A 48-byte cell makes both ends of one cell cost the same.
	if (cell_low < cell_high && cell_high <= 255 && rtab[cell_low] == rtab[cell_high])
		return TC_LINKLAYER_ATM;
	return TC_LINKLAYER_ETHERNET;
}

struct qdisc_rate_table *qdisc_get_rtab(struct tc_rate_spec *r, struct nlattr *tab, struct netlink_ext_ack *extack)
{
	if (!tab || r->rate == 0 || r->cell_log == 0 || r->cell_log >= 32 || nla_len(tab) != TC_RTAB_SIZE) {
		nl_set_err_msg(extack, "Invalid rate table parameters for searching");
		return nullptr;
	}
	for (struct qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
		if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, nla_data(tab), TC_RTAB_SIZE)) {
			rtab->refcnt++;
			return rtab;
		}
	}
	struct qdisc_rate_table *rtab = (struct qdisc_rate_table *)kmalloc(sizeof(*rtab), GFP_KERNEL);
	if (!rtab) {
		nl_set_err_msg(extack, "Failed to allocate new qdisc rate table");
		return nullptr;
	}
	rtab->rate = *r;
	rtab->refcnt = 1;
	memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
	if (r->linklayer == TC_LINKLAYER_UNAWARE)
		r->linklayer = rate_linklayer_detect(r, rtab->data);
	rtab->next = qdisc_rtab_list;
	qdisc_rtab_list = rtab;
	return rtab;
}

void qdisc_put_rtab(struct qdisc_rate_table *tab)
{
	if (!tab || --tab->refcnt)
		return;
	for (struct qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
		if (*rtabp == tab) {
			*rtabp = tab->next;
			kfree(tab);
			return;
		}
	}
}

// The largest shift that keeps mult below 2^32 for this rate.
static void psched_mult_shift(u64 rate, u32 *mult, u8 *shift)
{
	u64 factor = 1000000000ULL;

	*mult = 1;
	*shift = 0;
	if (rate == 0)
		return;
	for (;;) {
		*mult = (u32)(factor / rate);
		if ((*mult & (1U << 31)) || (factor & (1ULL << 63)))
			break;
		factor <<= 1;
		(*shift)++;
	}
}

void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_rate_spec *conf, u64 rate64)
{
	memset(r, 0, sizeof(*r));
	r->overhead = conf->overhead;
	r->mpu = conf->mpu;
	r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
	r->linklayer = conf->linklayer & TC_LINKLAYER_MASK;
	psched_mult_shift(r->rate_bytes_ps, &r->mult, &r->shift);
}

void psched_ppscfg_precompute(struct psched_pktrate *r, u64 pktrate64)
{
	r->rate_pkts_ps = pktrate64;
	psched_mult_shift(pktrate64, &r->mult, &r->shift);
}

/* Size tables. */

static LIST_HEAD(qdisc_stab_list);

// TCA_STAB_BASE, TCA_STAB_DATA.
static const struct nla_policy stab_policy[TCA_STAB_MAX + 1] = {{}, {NLA_BINARY}, {NLA_BINARY}};

struct qdisc_size_table *qdisc_size_table_get(struct nlattr *opt, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[TCA_STAB_MAX + 1];
	int err = __nla_parse(tb, TCA_STAB_MAX, (struct nlattr *)nla_data(opt), nla_len(opt), stab_policy,
			      NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return (struct qdisc_size_table *)ERR_PTR(err);
	if (!tb[TCA_STAB_BASE]) {
		nl_set_err_msg(extack, "Size table base attribute is missing");
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
	}
	if (nla_len(tb[TCA_STAB_BASE]) < sizeof(struct tc_size_spec)) {
		nl_set_err_msg(extack, "Invalid size of size table");
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
	}
	struct tc_size_spec s;
	memcpy(&s, nla_data(tb[TCA_STAB_BASE]), sizeof(s));
	const u16 *tab = nullptr;
	if (s.tsize > 0) {
		if (!tb[TCA_STAB_DATA]) {
			nl_set_err_msg(extack, "Size table data attribute is missing");
			return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
		}
		tab = (const u16 *)nla_data(tb[TCA_STAB_DATA]);
	}
	unsigned int tsize = s.tsize;
	if (tsize > 0 && nla_len(tb[TCA_STAB_DATA]) / sizeof(u16) != tsize) {
		nl_set_err_msg(extack, "Invalid size of size table");
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
	}
	struct qdisc_size_table *stab;
	list_for_each_entry(stab, &qdisc_stab_list, list) {
		if (memcmp(&stab->szopts, &s, sizeof(s)))
			continue;
		if (tsize > 0 && memcmp(stab->data, tab, tsize * sizeof(u16)))
			continue;
		stab->refcnt++;
		return stab;
	}
	if (s.size_log > 30 || s.cell_log > 30) {
		nl_set_err_msg(extack, "Invalid logarithmic size of size table");
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
	}
	stab = (struct qdisc_size_table *)kmalloc(sizeof(*stab) + tsize * sizeof(u16), GFP_KERNEL);
	if (!stab)
		return (struct qdisc_size_table *)ERR_PTR(-ENOMEM);
	stab->refcnt = 1;
	stab->szopts = s;
	if (tsize > 0)
		memcpy(stab->data, tab, tsize * sizeof(u16));
	list_add_tail(&stab->list, &qdisc_stab_list);
	return stab;
}

static void stab_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct qdisc_size_table, rcu));
}

void qdisc_put_stab(struct qdisc_size_table *tab)
{
	if (!tab || --tab->refcnt)
		return;
	list_del(&tab->list);
	call_rcu(&tab->rcu, stab_free_rcu);
}

void qdisc_size_table_apply(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	const struct tc_size_spec *s = &stab->szopts;
	s64 pkt_len = (s64)skb->len + s->overhead;

	if (s->tsize > 0) {
		s64 slot = pkt_len + s->cell_align;
		if (unlikely(slot < 0))
			slot = 0;
		u64 cell = (u64)slot >> s->cell_log;
		if (likely(cell < s->tsize))
			pkt_len = stab->data[cell];
		else
			pkt_len = (s64)stab->data[s->tsize - 1] * (s64)(cell / s->tsize) + stab->data[cell % s->tsize];
		// A length that does not fit the 32-bit count saturates instead of wrapping to a tiny one.
		if (pkt_len > (s64)(U32_MAX >> s->size_log))
			pkt_len = U32_MAX;
		else
			pkt_len <<= s->size_log;
	}
	if (unlikely(pkt_len < 1))
		pkt_len = 1;
	if (unlikely(pkt_len > (s64)U32_MAX))
		pkt_len = U32_MAX;
	qdisc_skb_cb(skb)->pkt_len = (u32)pkt_len;
}

/* The watchdog. */

static enum hrtimer_restart qdisc_watchdog_fire(struct hrtimer *timer)
{
	struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);

	rcu_read_lock();
	__netif_schedule(READ_ONCE(wd->qdisc->dev_queue->qdisc_sleeping));
	rcu_read_unlock();
	return HRTIMER_NORESTART;
}

void qdisc_watchdog_init_clockid(struct qdisc_watchdog *wd, struct Qdisc *qdisc, clockid_t clockid)
{
	hrtimer_init(&wd->timer, clockid, HRTIMER_MODE_ABS_PINNED);
	wd->timer.function = qdisc_watchdog_fire;
	wd->qdisc = qdisc;
}

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc)
{
	qdisc_watchdog_init_clockid(wd, qdisc, CLOCK_MONOTONIC);
}

void qdisc_watchdog_schedule_range_ns(struct qdisc_watchdog *wd, u64 expires, u64 delta_ns)
{
	rcu_read_lock();
	bool deactivated = test_bit(QS_DEACTIVATED, &READ_ONCE(wd->qdisc->dev_queue->qdisc_sleeping)->state);
	rcu_read_unlock();
	if (deactivated)
		return;
	if (hrtimer_is_queued(&wd->timer)) {
		u64 softexpires = (u64)hrtimer_get_softexpires(&wd->timer);
		// Already due close enough to the asked time.
		if (softexpires - expires <= delta_ns)
			return;
	}
	hrtimer_start_range_ns(&wd->timer, (ktime_t)expires, delta_ns, HRTIMER_MODE_ABS_PINNED);
}

void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
	hrtimer_cancel(&wd->timer);
}

/* The class hash. */

static struct hlist_head *qdisc_class_hash_alloc(unsigned int n)
{
	return (struct hlist_head *)kcalloc(n, sizeof(struct hlist_head), GFP_KERNEL);
}

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash)
{
	unsigned int size = 4;

	clhash->hash = qdisc_class_hash_alloc(size);
	if (!clhash->hash)
		return -ENOMEM;
	clhash->hashsize = size;
	clhash->hashmask = size - 1;
	clhash->hashelems = 0;
	return 0;
}

void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	INIT_HLIST_NODE(&cl->hnode);
	hlist_add_head(&cl->hnode, &clhash->hash[qdisc_class_hash_bucket(cl->classid, clhash->hashmask)]);
	clhash->hashelems++;
}

void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	hlist_del(&cl->hnode);
	clhash->hashelems--;
}

struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *clhash, u32 id)
{
	struct Qdisc_class_common *cl;
	hlist_for_each_entry(cl, &clhash->hash[qdisc_class_hash_bucket(id, clhash->hashmask)], hnode)
		if (cl->classid == id)
			return cl;
	return nullptr;
}

void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash)
{
	// Load factor above 0.75.
	if ((u64)clhash->hashelems * 4 <= (u64)clhash->hashsize * 3)
		return;
	unsigned int nsize = clhash->hashsize * 2;
	if (nsize < clhash->hashsize || nsize > (~0U) / sizeof(struct hlist_head))
		return;
	struct hlist_head *nhash = qdisc_class_hash_alloc(nsize);
	if (!nhash)
		return;
	struct hlist_head *ohash = clhash->hash;
	unsigned int osize = clhash->hashsize;

	sch_tree_lock(sch);
	for (unsigned int i = 0; i < osize; i++) {
		struct Qdisc_class_common *cl;
		struct hlist_node *next;
		hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
			hlist_del(&cl->hnode);
			hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash_bucket(cl->classid, nsize - 1)]);
		}
	}
	clhash->hash = nhash;
	clhash->hashsize = nsize;
	clhash->hashmask = nsize - 1;
	sch_tree_unlock(sch);
	kfree(ohash);
}

void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash)
{
	kfree(clhash->hash);
	clhash->hash = nullptr;
}

/* Drops propagated up a tree. */

void qdisc_tree_reduce_backlog(struct Qdisc *sch, int n, int len)
{
	u32 drops = n > 0 ? (u32)n : 0;

	rcu_read_lock();
	while (u32 parentid = sch->parent) {
		if (parentid == TC_H_ROOT || (sch->flags & QF_NO_PARENT))
			break;
		bool notify = !qdisc_qlen(sch);
		struct Qdisc *parent = qdisc_find_rcu(qdisc_dev(sch), TC_H_MAJ(parentid));
		if (!parent) {
			WARN_ON_ONCE(1);
			break;
		}
		const struct Qdisc_class_ops *cops = parent->ops->cl_ops;
		if (notify && cops && cops->qlen_notify) {
			unsigned long cl = cops->find(parent, parentid);
			cops->qlen_notify(parent, cl);
		}
		parent->q.qlen -= (u32)n;
		qdisc_qstats(parent)->backlog -= (u32)len;
		qdisc_qstats(parent)->drops += drops;
		sch = parent;
	}
	rcu_read_unlock();
}

void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc)
{
	if (qdisc->flags & QF_WARNED_NONWC)
		return;
	pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id, qdisc->handle >> 16);
	qdisc->flags |= QF_WARNED_NONWC;
}

/* Offload. */

static bool dev_can_offload_tc(struct net_device *dev)
{
	return (dev->features & NETDEV_FEAT(HW_TC_OFFLOAD)) && dev->device_ops && dev->device_ops->ndo_setup_tc;
}

int qdisc_offload_dump_helper(struct Qdisc *sch, int type, void *type_data)
{
	struct net_device *dev = qdisc_dev(sch);

	sch->flags &= ~QF_OFFLOADED;
	if (!dev_can_offload_tc(dev))
		return 0;
	int err = dev->device_ops->ndo_setup_tc(dev, type, type_data);
	if (err == -EOPNOTSUPP)
		return 0;
	if (!err)
		sch->flags |= QF_OFFLOADED;
	return err;
}

void qdisc_offload_graft_helper(struct net_device *dev, struct Qdisc *sch, struct Qdisc *new_q, struct Qdisc *old,
				int type, void *type_data, struct netlink_ext_ack *extack)
{
	if (!dev_can_offload_tc(dev))
		return;
	int err = dev->device_ops->ndo_setup_tc(dev, type, type_data);
	if (!err || !new_q || new_q == &noop_qdisc)
		return;
	bool any_offloaded = (new_q->flags & QF_OFFLOADED) || (sch && (sch->flags & QF_OFFLOADED)) ||
			     (old && (old->flags & QF_OFFLOADED));
	if (any_offloaded)
		nl_set_err_msg(extack, "Offloading graft operation failed.");
}

void qdisc_offload_query_caps(struct net_device *dev, int type, void *caps, size_t caps_len)
{
	memset(caps, 0, caps_len);
	if (dev->device_ops && dev->device_ops->ndo_setup_tc) {
		struct tc_query_caps_base base = {.type = type, .caps = caps};
		dev->device_ops->ndo_setup_tc(dev, TC_QUERY_CAPS, &base);
	}
}
