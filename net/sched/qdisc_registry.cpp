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
#include <zelvo/kmod.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <net/gen_stats.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/pkt_cls.h>
#include <uapi/rtnetlink.h>

// Registration order; ids are unique.
static struct Qdisc_ops *qdisc_base;
// Guards the qdisc_base list and the next links in it. Lookups take their module reference while
// holding it for reading, so a kind cannot be unlinked between being matched and being pinned.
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
		// A kind that exposes filter blocks must also let filters bind to its classes and unbind
		// from them. Without tcf_block neither callback is required.
		if (cops->tcf_block && !(cops->bind_tcf && cops->unbind_tcf))
			return false;
	}
	return true;
}

// Appends a kind to the registry. It returns -EEXIST when the id is taken and -EINVAL when the
// callbacks do not fit together. On success the structure itself becomes the list node, so it must
// stay in memory until unregister_qdisc has run.
int register_qdisc(struct Qdisc_ops *qops)
{
	struct Qdisc_ops *q, **qp;
	int rc = -EEXIST;

	write_lock(&qdisc_mod_lock);
	// The walk keeps the address of the link rather than the node. When no duplicate is found, qp
	// is left on the null link at the tail, and that is where the new entry is stored.
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next)
		if (!strcmp(qops->id, q->id))
			goto out;
	rc = -EINVAL;
	if (!qdisc_ops_consistent(qops))
		goto out;
	// The missing callbacks are written into the caller's own structure, so code that uses a
	// registered kind can call enqueue, peek and dequeue without testing them for null.
	if (!qops->enqueue)
		qops->enqueue = noop_qdisc_ops.enqueue;
	if (!qops->peek)
		qops->peek = noop_qdisc_ops.peek;
	if (!qops->dequeue)
		qops->dequeue = noop_qdisc_ops.dequeue;
	// The entry is terminated before it is linked, because a stale next pointer would join foreign
	// memory to the list.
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
	// The match is by address, not by id, so a different structure that carries the same id leaves
	// the registered one alone and yields -ENOENT.
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next) {
		if (q == qops) {
			*qp = q->next;
			// Clearing the link leaves the structure detached, with nothing in it that still
			// points into the list.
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

// Looks a kind up by the netlink attribute. A non-null result carries a reference on the owning
// module, which the caller must give back with module_put. Null means that no kind was named, that
// the kind is unknown, or that its module is on the way out.
const struct Qdisc_ops *qdisc_kind_find(struct nlattr *kind)
{
	const struct Qdisc_ops *found = nullptr;

	if (!kind)
		return nullptr;
	read_lock(&qdisc_mod_lock);
	for (struct Qdisc_ops *q = qdisc_base; q; q = q->next) {
		if (nla_strcmp(kind, q->id) == 0) {
			// The reference has to be taken before the read lock is dropped, or the module could
			// unregister and unload with the pointer still in our hands.
			if (try_module_get(q->owner))
				found = q;
			// Ids are unique, so the search ends at the match even if the module could not be
			// pinned.
			break;
		}
	}
	read_unlock(&qdisc_mod_lock);
	return found;
}

// The same lookup for a plain string. Here too the caller owns a module reference when the result
// is not null.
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

/* Finding an instance of a device by handle. */

static struct Qdisc *qdisc_match_tree(struct net_device *dev, struct Qdisc *root, u32 handle)
{
	// Without a root nothing is searched, not even the device's hash table.
	if (!root)
		return nullptr;
	// The root is compared directly before the table is tried. Built-in instances are passed over
	// here, so their handle cannot answer a request.
	if (!(root->flags & QF_BUILTIN) && root->handle == handle)
		return root;
	struct Qdisc *q;
	// The table belongs to the whole device, so a hit need not lie beneath the root that was
	// passed in.
	hlist_for_each_entry_rcu(q, &dev->qdisc_table[qdisc_hash_bucket(handle)], hash)
		if (q->handle == handle)
			return q;
	return nullptr;
}

// Finds an instance by its full handle, trying the transmit side first and then the ingress queue.
// The result carries no reference, so it is good for as long as the caller's RCU section or RTNL
// keeps it alive.
struct Qdisc *qdisc_find_rcu(struct net_device *dev, u32 handle)
{
	// Handle 0 means that no handle was assigned and would match nothing useful.
	if (!handle)
		return nullptr;
	struct Qdisc *q = qdisc_match_tree(dev, READ_ONCE(dev->qdisc), handle);
	if (q)
		return q;
	// The ingress queue is created on demand, see tc_qdisc_modify, so many devices have none.
	struct netdev_queue *ingress = READ_ONCE(dev->ingress_queue);
	return ingress ? qdisc_match_tree(dev, READ_ONCE(ingress->qdisc_sleeping), handle) : nullptr;
}

struct Qdisc *qdisc_find(struct net_device *dev, u32 handle)
{
	return qdisc_find_rcu(dev, handle);
}

/* The tree lock. */

spinlock_t *qdisc_tree_lock_of(struct Qdisc *sch)
{
	// The sleeping pointer names the configured root even while the device is down, so
	// configuration work picks the same lock whether or not the queue is active.
	struct Qdisc *root = sch->dev_queue ? READ_ONCE(sch->dev_queue->qdisc_sleeping) : nullptr;

	// Under a multi-queue root each transmit queue has a tree of its own. The root's lock would
	// not cover those, so the instance's own lock is used, as it is when there is no root at all.
	if (!root || (root->flags & QF_MQ_ROOT))
		return qdisc_lock(sch);
	return qdisc_lock(root);
}

void sch_tree_lock(struct Qdisc *sch)
{
	// The lock is worked out afresh on unlock, so the queue's root must be the same at both calls.
	// Holding RTNL across the pair keeps another configuration request from changing it.
	ASSERT_RTNL();
	// Bottom halves are off because packets are also queued from softirq context. A softirq on
	// this CPU that wanted the same lock would spin forever.
	spin_lock_bh(qdisc_tree_lock_of(sch));
}

void sch_tree_unlock(struct Qdisc *sch)
{
	spin_unlock_bh(qdisc_tree_lock_of(sch));
}

/* Rate tables. */

static struct qdisc_rate_table *qdisc_rtab_list;

// Guesses from the shape of a rate table whether its costs were computed for ATM cells. It is used
// when the request did not state a link layer.
static u8 rate_linklayer_detect(const struct tc_rate_spec *r, const u32 *rtab)
{
	// The rate is in bytes per second, so the limit of 12500000 is 100 Mbit/s. Anything faster, or
	// a table whose first entry is zero, is taken as Ethernet.
	if (r->rate > 12500000U || rtab[0] == 0)
		return TC_LINKLAYER_ETHERNET;
	// Rounds mpu up to a multiple of 48 to find the start of a cell. With mpu 60 and cell_log 3,
	// low is 96 and high is 144, so entries 12 and 17 are compared.
	unsigned int low = (r->mpu + 47U) / 48U * 48U;
	unsigned int high = low + 48;
	unsigned int cell_low = low >> r->cell_log;
	// With a large cell_log this can wrap: 48 >> 6 is 0, and 0 - 1 is the largest unsigned value.
	// The bound of 255 below rejects that and also keeps the index inside the table.
	unsigned int cell_high = (high >> r->cell_log) - 1;

	// A 48-byte cell makes both ends of one cell cost the same.
	if (cell_low < cell_high && cell_high <= 255 && rtab[cell_low] == rtab[cell_high])
		return TC_LINKLAYER_ATM;
	return TC_LINKLAYER_ETHERNET;
}

// Returns a table shared by content: an equal specification with equal data raises the count of
// the existing entry. The list and the counts have no lock of their own, so callers must be
// serialised. Each success must be paired with qdisc_put_rtab.
struct qdisc_rate_table *qdisc_get_rtab(struct tc_rate_spec *r, struct nlattr *tab, struct netlink_ext_ack *extack)
{
	// cell_log is used as a shift on 32-bit values, hence the limit below 32. The length must
	// match exactly because the compare and the copy below both read TC_RTAB_SIZE bytes.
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
	// The specification is stored as it was asked for, before the link layer is guessed below, so
	// a later request with the same bytes still compares equal.
	rtab->rate = *r;
	rtab->refcnt = 1;
	memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
	// The guess is written to the caller's specification and not to the shared entry.
	if (r->linklayer == TC_LINKLAYER_UNAWARE)
		r->linklayer = rate_linklayer_detect(r, rtab->data);
	rtab->next = qdisc_rtab_list;
	qdisc_rtab_list = rtab;
	return rtab;
}

// Drops one reference, and the last one unlinks and frees the table. Null is accepted, so error
// paths need not test for it.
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
	// mult / 2^shift approximates nanoseconds per unit, which replaces a division per packet by a
	// multiply and a shift. At 1000000 bytes per second the first mult is 1000; after 22 doublings
	// it is 4194304000, and 1000 bytes come to 1000000 ns.
	u64 factor = 1000000000ULL;

	*mult = 1;
	*shift = 0;
	// A rate of zero keeps mult 1 and shift 0, which avoids the division by zero.
	if (rate == 0)
		return;
	for (;;) {
		*mult = (u32)(factor / rate);
		// Once bit 31 is set another doubling could overflow 32 bits. The test on bit 63 of factor
		// ends the loop for very high rates, where mult never grows that large; shift then stops
		// at 34.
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
	// The larger of the two rates wins, so a caller without a 64-bit rate can pass 0 and
	// conf->rate is used.
	r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
	r->linklayer = conf->linklayer & TC_LINKLAYER_MASK;
	psched_mult_shift(r->rate_bytes_ps, &r->mult, &r->shift);
}

// Does the same for a rate counted in packets: mult / 2^shift is then nanoseconds per packet.
void psched_ppscfg_precompute(struct psched_pktrate *r, u64 pktrate64)
{
	r->rate_pkts_ps = pktrate64;
	psched_mult_shift(pktrate64, &r->mult, &r->shift);
}

/* Size tables. */

static LIST_HEAD(qdisc_stab_list);

// TCA_STAB_BASE, TCA_STAB_DATA.
static const struct nla_policy stab_policy[TCA_STAB_MAX + 1] = {{}, {NLA_BINARY}, {NLA_BINARY}};

// Builds or shares a size table from the nested TCA_STAB attribute. Failure comes back as an
// ERR_PTR and never as null, so callers test with IS_ERR. A success carries one reference for
// qdisc_put_stab.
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
	// The length is checked first because the copy below reads a whole tc_size_spec out of the
	// message.
	if (nla_len(tb[TCA_STAB_BASE]) < sizeof(struct tc_size_spec)) {
		nl_set_err_msg(extack, "Invalid size of size table");
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
	}
	struct tc_size_spec s;
	memcpy(&s, nla_data(tb[TCA_STAB_BASE]), sizeof(s));
	const u16 *tab = nullptr;
	// tsize 0 is valid: such a table has no entries and just adds its overhead to the packet
	// length.
	if (s.tsize > 0) {
		if (!tb[TCA_STAB_DATA]) {
			nl_set_err_msg(extack, "Size table data attribute is missing");
			return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
		}
		tab = (const u16 *)nla_data(tb[TCA_STAB_DATA]);
	}
	unsigned int tsize = s.tsize;
	// The entries are 16 bits wide, so tsize 512 needs 1024 bytes of data.
	if (tsize > 0 && nla_len(tb[TCA_STAB_DATA]) / sizeof(u16) != tsize) {
		nl_set_err_msg(extack, "Invalid size of size table");
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
	}
	struct qdisc_size_table *stab;
	list_for_each_entry(stab, &qdisc_stab_list, list) {
		// Both the parameters and the entries must be equal before a table is shared, since one
		// instance changing its settings swaps its pointer and leaves the shared contents alone.
		if (memcmp(&stab->szopts, &s, sizeof(s)))
			continue;
		if (tsize > 0 && memcmp(stab->data, tab, tsize * sizeof(u16)))
			continue;
		stab->refcnt++;
		return stab;
	}
	// Both values are used as shift counts for each packet. Checking after the search is enough,
	// because a table already on the list passed this test when it was added.
	if (s.size_log > 30 || s.cell_log > 30) {
		nl_set_err_msg(extack, "Invalid logarithmic size of size table");
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
	}
	// The entries sit directly behind the header in one block, so a single kfree releases both.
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

// Runs after the grace period, when no packet path that picked up the old pointer can still be
// reading it.
static void stab_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct qdisc_size_table, rcu));
}

void qdisc_put_stab(struct qdisc_size_table *tab)
{
	if (!tab || --tab->refcnt)
		return;
	// The table leaves the list at once so that no new request can revive it at count zero. The
	// memory itself waits for RCU, because qdisc_size_table_apply may be reading it on another
	// CPU.
	list_del(&tab->list);
	call_rcu(&tab->rcu, stab_free_rcu);
}

// Sets the length a packet is charged for, which may differ from skb->len, in the qdisc control
// block.
void qdisc_size_table_apply(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	const struct tc_size_spec *s = &stab->szopts;
	// The sum is signed and 64 bits wide, since a negative overhead may exceed the length of a
	// short packet.
	s64 pkt_len = (s64)skb->len + s->overhead;

	if (s->tsize > 0) {
		// The aligned length picks the entry. With length 1000, overhead 24, cell_align 0 and
		// cell_log 4, the slot is 1024 and the cell is 64.
		s64 slot = pkt_len + s->cell_align;
		if (unlikely(slot < 0))
			slot = 0;
		// A cell past the end is extrapolated. With tsize 512, cell 1100 is charged twice the last
		// entry plus entry 76, because 1100 = 2 * 512 + 76.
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
	// Even a packet whose overhead cancels its length is charged one byte, so no packet passes for
	// free.
	if (unlikely(pkt_len < 1))
		pkt_len = 1;
	// Still needed without a table, where length plus overhead has not been through the saturation
	// above.
	if (unlikely(pkt_len > (s64)U32_MAX))
		pkt_len = U32_MAX;
	qdisc_skb_cb(skb)->pkt_len = (u32)pkt_len;
}

/* The watchdog. */

static enum hrtimer_restart qdisc_watchdog_fire(struct hrtimer *timer)
{
	// The timer is embedded in the watchdog, so its address leads back to the structure and from
	// there to the qdisc.
	struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);

	rcu_read_lock();
	// The root of the queue is scheduled, not wd->qdisc, because dequeueing starts at the root and
	// works its way down. RCU covers the read of the root pointer while a graft may be replacing
	// it.
	__netif_schedule(READ_ONCE(wd->qdisc->dev_queue->qdisc_sleeping));
	rcu_read_unlock();
	// The timer does not rearm itself. A qdisc that still has to wait asks again through
	// qdisc_watchdog_schedule_range_ns.
	return HRTIMER_NORESTART;
}

// Must run before the watchdog is scheduled or cancelled, as both use the timer set up here.
// Expiry times are absolute on the given clock.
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

// Asks for a wake-up between expires and expires + delta_ns, both in nanoseconds; a wider range
// lets the timer core merge expiries.
void qdisc_watchdog_schedule_range_ns(struct qdisc_watchdog *wd, u64 expires, u64 delta_ns)
{
	rcu_read_lock();
	// A deactivated root is being taken down, and arming the timer then would schedule a queue
	// that is meant to be quiet.
	bool deactivated = test_bit(QS_DEACTIVATED, &READ_ONCE(wd->qdisc->dev_queue->qdisc_sleeping)->state);
	rcu_read_unlock();
	if (deactivated)
		return;
	if (hrtimer_is_queued(&wd->timer)) {
		// The difference taken below is unsigned. With a timer due at 1000, a request for 900 with
		// delta 200 gives 100 and the timer is kept. With one due at 800 the difference wraps to a
		// huge value and the timer is started again.
		u64 softexpires = (u64)hrtimer_get_softexpires(&wd->timer);
		// Already due close enough to the asked time.
		if (softexpires - expires <= delta_ns)
			return;
	}
	hrtimer_start_range_ns(&wd->timer, (ktime_t)expires, delta_ns, HRTIMER_MODE_ABS_PINNED);
}

void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
	// hrtimer_cancel waits for a running callback to finish, so after it returns the callback no
	// longer touches the qdisc.
	hrtimer_cancel(&wd->timer);
}

/* The class hash. */

static struct hlist_head *qdisc_class_hash_alloc(unsigned int n)
{
	// Zeroed memory is already a row of empty list heads, so no further set-up is needed.
	return (struct hlist_head *)kcalloc(n, sizeof(struct hlist_head), GFP_KERNEL);
}

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash)
{
	// The size must be a power of two, since the mask derived from it selects the bucket. Growth
	// doubles it and so keeps that true.
	unsigned int size = 4;

	clhash->hash = qdisc_class_hash_alloc(size);
	if (!clhash->hash)
		return -ENOMEM;
	clhash->hashsize = size;
	clhash->hashmask = size - 1;
	clhash->hashelems = 0;
	return 0;
}

// Adds a class without looking for a duplicate id and without resizing; the caller checks with
// qdisc_class_find and calls qdisc_class_hash_grow itself.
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

// Doubles the table when it is more than three quarters full. With 4 buckets, 3 classes leave it
// alone (12 <= 12) and the fourth (16 > 12) takes it to 8. Call it without the tree lock, which it
// takes itself.
void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash)
{
	// Load factor above 0.75.
	if ((u64)clhash->hashelems * 4 <= (u64)clhash->hashsize * 3)
		return;
	unsigned int nsize = clhash->hashsize * 2;
	// Rejects a size that wrapped round or whose byte count would not fit. The old table stays in
	// use.
	if (nsize < clhash->hashsize || nsize > (~0U) / sizeof(struct hlist_head))
		return;
	// Allocated before the lock because GFP_KERNEL may sleep. Failure is not reported: the old
	// table still works, just with longer chains.
	struct hlist_head *nhash = qdisc_class_hash_alloc(nsize);
	if (!nhash)
		return;
	struct hlist_head *ohash = clhash->hash;
	unsigned int osize = clhash->hashsize;

	// Packet processing looks classes up under this lock, so it sees either the old table or the
	// new one and never a half-moved chain.
	sch_tree_lock(sch);
	for (unsigned int i = 0; i < osize; i++) {
		struct Qdisc_class_common *cl;
		struct hlist_node *next;
		// Moving a class rewrites its node's links, so the next node has to be remembered
		// beforehand.
		hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
			hlist_del(&cl->hnode);
			hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash_bucket(cl->classid, nsize - 1)]);
		}
	}
	// Array, size and mask change together under the lock; a new mask with the old array would
	// index past its end.
	clhash->hash = nhash;
	clhash->hashsize = nsize;
	clhash->hashmask = nsize - 1;
	sch_tree_unlock(sch);
	kfree(ohash);
}

void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash)
{
	// Frees the buckets alone. The classes belong to the qdisc kind, which has to release them
	// itself.
	kfree(clhash->hash);
	clhash->hash = nullptr;
}

/* Drops propagated up a tree. */

void qdisc_tree_reduce_backlog(struct Qdisc *sch, int n, int len)
{
	// A negative n stands for packets added, for instance when one packet was split into several.
	// The ancestors' queue lengths then rise, but no drops are counted.
	u32 drops = n > 0 ? (u32)n : 0;

	rcu_read_lock();
	// Climbs one level per turn. The caller has already corrected the counters of sch itself, so
	// changes start with its parent.
	while (u32 parentid = sch->parent) {
		if (parentid == TC_H_ROOT || (sch->flags & QF_NO_PARENT))
			break;
		// An empty child means that its class in the parent has just gone idle, and the parent
		// must hear of it to take the class off its active list. This is tested afresh at each
		// level.
		bool notify = !qdisc_qlen(sch);
		// The parent id names a class, and its major part is the handle of the qdisc that owns it:
		// class 1:10 leads to qdisc 1:0.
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
		// Unsigned arithmetic makes a negative n add: with qlen 5 and n -2 the result is 7.
		parent->q.qlen -= (u32)n;
		qdisc_qstats(parent)->backlog -= (u32)len;
		qdisc_qstats(parent)->drops += drops;
		sch = parent;
	}
	rcu_read_unlock();
}

// Warns once per instance: the flag set at the end silences later calls, which could otherwise
// come with each packet.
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

	// Cleared before the driver is asked, so the flag reflects this answer and not an earlier one.
	sch->flags &= ~QF_OFFLOADED;
	if (!dev_can_offload_tc(dev))
		return 0;
	int err = dev->device_ops->ndo_setup_tc(dev, type, type_data);
	// A driver that does not handle this type is no error for a dump; the qdisc is simply reported
	// as not offloaded. Other errors are passed on.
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
	// A refusal does not stop the graft, as the qdisc works in software as well. The caller gets
	// at most a message.
	int err = dev->device_ops->ndo_setup_tc(dev, type, type_data);
	if (!err || !new_q || new_q == &noop_qdisc)
		return;
	// The user is told when one of the qdiscs involved was in hardware, because then the failure
	// changes how traffic is handled. With software qdiscs throughout, a refusal is expected.
	bool any_offloaded = (new_q->flags & QF_OFFLOADED) || (sch && (sch->flags & QF_OFFLOADED)) ||
			     (old && (old->flags & QF_OFFLOADED));
	if (any_offloaded)
		nl_set_err_msg(extack, "Offloading graft operation failed.");
}

void qdisc_offload_query_caps(struct net_device *dev, int type, void *caps, size_t caps_len)
{
	// Zeroed first, so that a driver without the callback, or one that ignores the query, reads as
	// having no capabilities.
	memset(caps, 0, caps_len);
	if (dev->device_ops && dev->device_ops->ndo_setup_tc) {
		struct tc_query_caps_base base = {.type = type, .caps = caps};
		dev->device_ops->ndo_setup_tc(dev, TC_QUERY_CAPS, &base);
	}
}

/* Configuration over routing netlink: qdiscs. */

// The attributes of qdisc and class requests, shared with filter requests.
static const struct nla_policy rtm_tca_policy[TCA_EXT_WARN_MSG + 1] = {
	{},
	{NLA_STRING},			 // TCA_KIND
	{},				 // TCA_OPTIONS
	{},				 // TCA_STATS
	{},				 // TCA_XSTATS
	{NLA_BINARY, 0, 2},		 // TCA_RATE
	{},				 // TCA_FCNT
	{},				 // TCA_STATS2
	{NLA_NESTED},			 // TCA_STAB
	{},				 // TCA_PAD
	{NLA_FLAG},			 // TCA_DUMP_INVISIBLE
	{NLA_U32},			 // TCA_CHAIN
	{},				 // TCA_HW_OFFLOAD
	{NLA_U32},			 // TCA_INGRESS_BLOCK
	{NLA_U32},			 // TCA_EGRESS_BLOCK
	{NLA_BITFIELD32, 0, 0, {.bitfield32_valid = 1}}, // TCA_DUMP_FLAGS
	{NLA_STRING},			 // TCA_EXT_WARN_MSG
};

int tc_parse_request(const struct nlmsghdr *n, struct nlattr **tca, struct netlink_ext_ack *extack)
{
	// The fixed tcmsg header must be present before anything behind it is parsed, and callers read
	// it without a check of their own. The resulting tca pointers lead into the message and last
	// as long as it does.
	if (n->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct tcmsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	return __nla_parse(tca, TCA_MAX_TYPE, nlmsg_attrdata(n, sizeof(struct tcmsg)),
			   nlmsg_attrlen(n, sizeof(struct tcmsg)), rtm_tca_policy, NL_VALIDATE_LIBERAL, extack);
}

static bool tc_kind_differs(const struct nlattr *kind, const struct Qdisc *q)
{
	// An absent kind counts as no difference, so a request may leave it out when it changes or
	// deletes an existing qdisc.
	return kind && nla_strcmp(kind, q->ops->id) != 0;
}

// Finds the qdisc attached to a class. There are three outcomes: a qdisc, null when leaf reports
// none, or an ERR_PTR when the parent is classless or the class does not exist.
struct Qdisc *qdisc_class_leaf(struct Qdisc *p, u32 classid, struct netlink_ext_ack *extack)
{
	const struct Qdisc_class_ops *cops = p->ops->cl_ops;

	if (!cops) {
		nl_set_err_msg(extack, "Parent qdisc is not classful");
		return (struct Qdisc *)ERR_PTR(-EOPNOTSUPP);
	}
	unsigned long cl = cops->find(p, classid);
	if (!cl) {
		nl_set_err_msg(extack, "Specified class not found");
		return (struct Qdisc *)ERR_PTR(-ENOENT);
	}
	return cops->leaf(p, cl);
}

struct check_loop_arg {
	// Must stay the first member, since check_loop_fn casts the walker pointer back to the whole
	// structure.
	struct qdisc_walker w;
	struct Qdisc *p;
	int depth;
};

static int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
	struct check_loop_arg *arg = (struct check_loop_arg *)w;
	struct Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);

	if (!leaf)
		return 0;
	// Besides a real loop this stops a tree that is too deep. Starting at depth 0, the check goes
	// down into leaves up to depth 8 and fails if one of those has a leaf itself, which also
	// bounds the recursion on the kernel stack.
	if (leaf == arg->p || arg->depth > 7)
		return -ELOOP;
	return qdisc_check_loop(leaf, arg->p, arg->depth + 1);
}

// Tells whether p can be reached from q through class leaves, in which case putting q below p
// would close a loop. The kind's walk has to set stop when the callback returns a negative value.
int qdisc_check_loop(struct Qdisc *q, struct Qdisc *p, int depth)
{
	if (!q->ops->cl_ops)
		return 0;
	struct check_loop_arg arg = {};
	arg.w.fn = check_loop_fn;
	arg.p = p;
	arg.depth = depth;
	q->ops->cl_ops->walk(q, &arg.w);
	return arg.w.stop ? -ELOOP : 0;
}

// The counter is shared by every device: handles come out 8001:, 8002:, ... FFFE:, 8000:.
static u32 qdisc_autohandle = 0x80000000U;

static u32 qdisc_next_autohandle(struct net_device *dev)
{
	// The bound covers the whole range of automatic majors once, so the search ends even when each
	// of them is taken on this device.
	for (int tries = 0x8000; tries > 0; tries--) {
		qdisc_autohandle += TC_H_MAKE(0x10000U, 0);
		// Major FFFF belongs to the ingress side, so the counter goes back to 8000: before
		// reaching it.
		if (qdisc_autohandle == TC_H_MAKE(TC_H_ROOT, 0))
			qdisc_autohandle = 0x80000000U;
		if (!qdisc_find(dev, qdisc_autohandle))
			return qdisc_autohandle;
		// The search may run through thousands of handles, so the CPU is offered to others between
		// tries.
		cond_resched();
	}
	return 0;
}

static bool tc_qdisc_dump_ignore(const struct Qdisc *q, bool dump_invisible)
{
	// Built-in instances are placeholders with no configuration, and they stay hidden even when
	// invisible qdiscs are asked for.
	if (q->flags & QF_BUILTIN)
		return true;
	return (q->flags & QF_INVISIBLE) && !dump_invisible;
}

static int qdisc_dump_stab(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	struct nlattr *nest = nla_open_nest(skb, TCA_STAB);
	if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts)) {
		// Removing the opened nest keeps a half-written attribute out of the message.
		if (nest)
			nla_drop_nest(skb, nest);
		return -1;
	}
	return nla_close_nest(skb, nest);
}

// Appends one message describing q to skb. It returns the buffer's total length, which is
// positive, or -1 when something did not fit, and then the buffer is back as it was.
static int tc_qdisc_fill(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event,
			 struct netlink_ext_ack *extack)
{
	// The start of this message, kept to compute its length at the end and to cut it off on
	// failure. The buffer may already hold earlier messages.
	unsigned char *b = skb_tail_pointer(skb);
	struct gnet_stats_basic_sync *cpu_bstats = nullptr;
	struct gnet_stats_queue *cpu_qstats = nullptr;
	struct gnet_dump d;

	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		goto out_trim;
	{
		struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
		memset(tcm, 0, sizeof(*tcm));
		tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
		tcm->tcm_parent = clid;
		tcm->tcm_handle = q->handle;
		tcm->tcm_info = refcount_read(&q->refcnt);
	}
	if (nla_put_string(skb, TCA_KIND, q->ops->id))
		goto out_trim;
	if (q->ops->ingress_block_get) {
		u32 block_index = q->ops->ingress_block_get(q);
		// Index 0 means no shared block, and the attribute is left out.
		if (block_index && nla_put_u32(skb, TCA_INGRESS_BLOCK, block_index))
			goto out_trim;
	}
	if (q->ops->egress_block_get) {
		u32 block_index = q->ops->egress_block_get(q);
		if (block_index && nla_put_u32(skb, TCA_EGRESS_BLOCK, block_index))
			goto out_trim;
	}
	if (q->ops->dump && q->ops->dump(q, skb) < 0)
		goto out_trim;
	if (nla_put_u8(skb, TCA_HW_OFFLOAD, !!(q->flags & QF_OFFLOADED)))
		goto out_trim;
	{
		u32 qlen = q->qstats.qlen;
		if (qdisc_is_percpu_stats(q)) {
			cpu_bstats = q->cpu_bstats;
			cpu_qstats = q->cpu_qstats;
			qlen += cpu_qstats->qlen;
		} else {
			qlen += q->q.qlen;
		}
		if (q->stab && qdisc_dump_stab(skb, q->stab) < 0)
			goto out_trim;
		// Writes the statistics in the nested form and also under the older attribute numbers, so
		// older readers still find them.
		if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0)
			goto out_trim;
		if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
			goto out_trim;
		if (gnet_stats_copy_basic(&d, cpu_bstats, &q->bstats, true) < 0 ||
		    gnet_stats_copy_rate_est(&d, &q->rate_est) < 0 ||
		    gnet_stats_copy_queue(&d, cpu_qstats, &q->qstats, qlen) < 0)
			goto out_trim;
		if (gnet_stats_finish_copy(&d) < 0)
			goto out_trim;
	}
	if (extack && extack->_msg && nla_put_string(skb, TCA_EXT_WARN_MSG, extack->_msg))
		goto out_trim;
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
out_trim:
	nlmsg_trim(skb, b);
	return -1;
}

// Building a message costs an allocation and a walk through the kind's dump, so it is skipped
// unless the sender asked for an echo or someone listens to the group.
bool tc_notify_wanted(struct net_namespace *net, const struct nlmsghdr *n)
{
	if (n && (n->nlmsg_flags & NLM_F_WANT_ECHO))
		return true;
	return net->rtnl_sock && netlink_has_listeners(net->rtnl_sock, RTNLGRP_TC);
}

static u32 tc_request_portid(const struct sk_buff *oskb) { return oskb ? NL_CB(oskb).portid : 0; }

static int tc_qdisc_notify(struct net_namespace *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid,
			   struct Qdisc *old, struct Qdisc *new_q, struct netlink_ext_ack *extack)
{
	u32 portid = tc_request_portid(oskb);
	u32 seq = n ? n->nlmsg_seq : 0;

	if (!tc_notify_wanted(net, n))
		return 0;
	struct sk_buff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// Old and new share one buffer, so listeners get the removal and its replacement together.
	// NLM_F_REPLACE on the second message marks that it took the place of something.
	if (old && !tc_qdisc_dump_ignore(old, false) &&
	    tc_qdisc_fill(skb, old, clid, portid, seq, 0, RTM_DELQDISC, extack) < 0)
		goto err_out;
	if (new_q && !tc_qdisc_dump_ignore(new_q, false) &&
	    tc_qdisc_fill(skb, new_q, clid, portid, seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC, extack) < 0)
		goto err_out;
	// When both instances are hidden from dumps the buffer stays empty; it is then freed on the
	// same path as a failed fill.
	if (skb->len)
		return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_WANT_ECHO));
err_out:
	kfree_skb(skb);
	return -EINVAL;
}

static void notify_and_destroy(struct net_namespace *net, struct sk_buff *skb, struct nlmsghdr *n, u32 clid,
			       struct Qdisc *old, struct Qdisc *new_q, struct netlink_ext_ack *extack)
{
	// The notification comes first because it reads the old instance, which the put below may
	// free.
	if (new_q || old)
		tc_qdisc_notify(net, skb, n, clid, old, new_q, extack);
	if (old)
		qdisc_put(old);
}

// A lockless child under a locked parent runs under the parent's lock: it keeps shared counters.
static void qdisc_clear_lockless(struct Qdisc *sch)
{
	sch->flags &= ~QF_LOCKLESS;
	// The pointers are cleared along with the flag, so code that chooses between per-CPU and
	// shared counters by either one gets the same answer.
	if (!(sch->flags & QF_PERCPU_STATS))
		return;
	free_percpu(sch->cpu_bstats);
	free_percpu(sch->cpu_qstats);
	sch->cpu_bstats = nullptr;
	sch->cpu_qstats = nullptr;
	sch->flags &= ~QF_PERCPU_STATS;
}

static void qdisc_offload_graft_root(struct net_device *dev, struct Qdisc *new_q, struct Qdisc *old,
				     struct netlink_ext_ack *extack)
{
	struct tc_root_qopt_offload opt = {};

	opt.command = TC_ROOT_GRAFT;
	// Handle 0 tells the driver that the root is being removed.
	opt.handle = new_q ? new_q->handle : 0;
	opt.ingress = (new_q && (new_q->flags & QF_INGRESS)) || (old && (old->flags & QF_INGRESS));
	qdisc_offload_graft_helper(dev, nullptr, new_q, old, TC_SETUP_ROOT_QDISC, &opt, extack);
}

// Puts new in place of old at parent's class classid, or at the root (parent none).
static int qdisc_graft_request(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb,
			       struct nlmsghdr *n, u32 classid, struct Qdisc *new_q, struct Qdisc *old,
			       struct netlink_ext_ack *extack)
{
	struct net_namespace *net = dev_net(dev);

	if (!parent) {
		// Either side may be null, so the direction is taken from whichever instance is there.
		bool ingress = (old && (old->flags & QF_INGRESS)) || (new_q && (new_q->flags & QF_INGRESS));
		if (ingress) {
			if (!dev->ingress_queue) {
				nl_set_err_msg(extack, "Device does not have an ingress queue");
				return -ENOENT;
			}
			// Taking the count from 1 to 0 claims the last reference for this request, so no
			// filter request can pick the instance up afterwards. That is why it is destroyed
			// directly further down and not released with qdisc_put.
			struct Qdisc *cur = dev->ingress_queue->qdisc_sleeping;
			// Filter requests in flight hold the instance; they must finish first.
			if (!(cur->flags & QF_BUILTIN) && !refcount_dec_if_one(&cur->refcnt)) {
				nl_set_err_msg(extack, "Current ingress or clsact Qdisc has ongoing filter requests");
				return -EBUSY;
			}
		}
		// A running device is stopped for the swap and started again at the end, so packets do not
		// meet a half-changed set of queues.
		if (netif_running(dev))
			dev_deactivate(dev);
		qdisc_offload_graft_root(dev, new_q, old, extack);
		if (!ingress) {
			// A kind with an attach callback puts its own children on the queues, so the loop is
			// skipped for it.
			if (!(new_q && new_q->ops->attach)) {
				for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
					struct Qdisc *prev = dev_graft_qdisc(netdev_get_tx_queue(dev, i), new_q);
					// The caller's reference pays for queue 0 and each further queue needs its
					// own. With four queues, three are taken here and one more below for
					// dev->qdisc.
					if (new_q && i > 0)
						qdisc_refcount_inc(new_q);
					qdisc_put(prev);
				}
			}
			struct Qdisc *old_root = dev->qdisc;
			if (new_q && !new_q->ops->attach)
				qdisc_refcount_inc(new_q);
			// dev->qdisc is never left null: removing the root puts the noop instance there.
			rcu_assign_pointer(dev->qdisc, new_q ? new_q : &noop_qdisc);
			notify_and_destroy(net, skb, n, classid, old_root, new_q, extack);
			// Attach runs after dev->qdisc is set. For such a kind the caller's reference has
			// become the one held by dev->qdisc.
			if (new_q && new_q->ops->attach)
				new_q->ops->attach(new_q);
		} else {
			// The queue is emptied and the old instance destroyed before the new one goes in, so
			// the two are never in place together.
			struct Qdisc *prev = dev_graft_qdisc(dev->ingress_queue, nullptr);
			tc_qdisc_notify(net, skb, n, classid, prev, new_q, extack);
			qdisc_destroy_instance(prev);
			dev_graft_qdisc(dev->ingress_queue, new_q);
		}
		if (netif_running(dev))
			dev_activate(dev);
		return 0;
	}

	const struct Qdisc_class_ops *cops = parent->ops->cl_ops;
	// Must happen before the child carries traffic in its new place, as it changes which counters
	// are used.
	if (new_q && (new_q->flags & QF_LOCKLESS) && !(parent->flags & QF_LOCKLESS))
		qdisc_clear_lockless(new_q);
	if (!cops || !cops->graft)
		return -EOPNOTSUPP;
	unsigned long cl = cops->find(parent, classid);
	if (!cl) {
		nl_set_err_msg(extack, "Specified class not found");
		return -ENOENT;
	}
	if (new_q && new_q->ops == &noqueue_qdisc_ops) {
		nl_set_err_msg(extack, "Cannot assign noqueue to a class");
		return -EINVAL;
	}
	// Packet sizes are adjusted at the root of a queue, so a size table is allowed at the device
	// root or directly below a multi-queue root.
	if (new_q && new_q->stab && !(parent->flags & QF_MQ_ROOT)) {
		nl_set_err_msg(extack, "STAB not supported on a non root");
		return -EINVAL;
	}
	// The kind stores the displaced leaf in old, which replaces the value passed in; that instance
	// is then announced and released.
	int err = cops->graft(parent, cl, new_q, &old, extack);
	if (err)
		return err;
	notify_and_destroy(net, skb, n, classid, old, new_q, extack);
	return 0;
}

static int qdisc_block_indexes_set(struct Qdisc *sch, struct nlattr **tca, struct netlink_ext_ack *extack)
{
	if (tca[TCA_INGRESS_BLOCK]) {
		// Block index 0 is how tc_qdisc_fill recognises a qdisc without a shared block, so it
		// cannot be requested.
		u32 block_index = nla_get_u32(tca[TCA_INGRESS_BLOCK]);
		if (!block_index) {
			nl_set_err_msg(extack, "Ingress block index cannot be 0");
			return -EINVAL;
		}
		if (!sch->ops->ingress_block_set) {
			nl_set_err_msg(extack, "Ingress block sharing is not supported");
			return -EOPNOTSUPP;
		}
		sch->ops->ingress_block_set(sch, block_index);
	}
	if (tca[TCA_EGRESS_BLOCK]) {
		u32 block_index = nla_get_u32(tca[TCA_EGRESS_BLOCK]);
		if (!block_index) {
			nl_set_err_msg(extack, "Egress block index cannot be 0");
			return -EINVAL;
		}
		if (!sch->ops->egress_block_set) {
			nl_set_err_msg(extack, "Egress block sharing is not supported");
			return -EOPNOTSUPP;
		}
		sch->ops->egress_block_set(sch, block_index);
	}
	return 0;
}

// A new instance on dev_queue, or none with *errp set (-EAGAIN: a kind module was loaded, replay).
static struct Qdisc *qdisc_create_request(struct net_device *dev, struct netdev_queue *dev_queue, u32 parent,
					  u32 handle, struct nlattr **tca, int *errp, struct netlink_ext_ack *extack)
{
	struct nlattr *kind = tca[TCA_KIND];
	struct Qdisc *sch;
	int err;

	const struct Qdisc_ops *ops = qdisc_kind_find(kind);
	if (!ops && kind) {
		char name[QDISC_ID_LEN];

		nla_strscpy(name, kind, sizeof(name));
		// The loader may sleep for long; other configuration goes on meanwhile.
		rtnl_unlock();
		// For a kind called tbf this asks for the module sch_tbf.
		request_module("sch_%s", name);
		rtnl_lock();
		ops = qdisc_kind_find(kind);
		if (ops) {
			// RTNL was released, so the device, parent and queue found earlier may be gone. The
			// reference is dropped and the whole request starts over, which looks the kind up
			// again.
			module_put(ops->owner);
			*errp = -EAGAIN;
			return nullptr;
		}
	}
	if (!ops) {
		nl_set_err_msg(extack, "Specified qdisc kind is unknown");
		*errp = -ENOENT;
		return nullptr;
	}

	// From here on two things must be undone on failure, the instance and the module reference;
	// the labels at the end release them in reverse order.
	sch = qdisc_alloc_instance(dev_queue, ops, extack);
	if (IS_ERR(sch)) {
		err = (int)PTR_ERR(sch);
		goto err_module;
	}
	sch->parent = parent;
	// The ingress path passes its parent id as the handle, and this is how it is recognised here.
	// The instance ends up with handle ffff:0.
	if (handle == TC_H_INGRESS) {
		if (!(sch->flags & QF_INGRESS)) {
			nl_set_err_msg(extack, "Specified parent ID is reserved for ingress and clsact Qdiscs");
			err = -EINVAL;
			goto err_free;
		}
		handle = TC_H_MAKE(TC_H_INGRESS, 0);
	} else {
		if (handle == 0) {
			handle = qdisc_next_autohandle(dev);
			if (handle == 0) {
				nl_set_err_msg(extack, "Maximum number of qdisc handles was exceeded");
				err = -ENOSPC;
				goto err_free;
			}
		}
		if (dev->num_tx_queues <= 1)
			sch->flags |= QF_ONE_TXQ;
	}
	sch->handle = handle;
	// Corrected before ops->init, so that a kind which takes its limit from the device's queue
	// length does not start with a queue of zero packets.
	if ((dev->priv_flags & PRIV_NO_QUEUE) && dev->tx_queue_len == 0) {
		dev->tx_queue_len = 1000;
		netdev_info(dev, "Caught tx_queue_len zero misconfig\n");
	}
	err = qdisc_block_indexes_set(sch, tca, extack);
	if (err)
		goto err_free;
	if (tca[TCA_STAB]) {
		struct qdisc_size_table *stab = qdisc_size_table_get(tca[TCA_STAB], extack);
		if (IS_ERR(stab)) {
			err = (int)PTR_ERR(stab);
			goto err_free;
		}
		// Stored before init, so a failure from here on leaves through err_destroy, which releases
		// the table too. Earlier failures use err_free.
		rcu_assign_pointer(sch->stab, stab);
	}
	if (ops->init) {
		err = ops->init(sch, tca[TCA_OPTIONS], extack);
		if (err)
			goto err_destroy;
	}
	if (tca[TCA_RATE]) {
		if (sch->flags & QF_MQ_ROOT) {
			nl_set_err_msg(extack, "Cannot attach rate estimator to a multi-queue root qdisc");
			err = -EOPNOTSUPP;
			goto err_destroy;
		}
		err = gen_new_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, true, tca[TCA_RATE]);
		if (err) {
			nl_set_err_msg(extack, "Failed to generate new estimator");
			goto err_destroy;
		}
	}
	// Hashing comes last, so lookups by handle cannot find an instance that is still being set up.
	qdisc_hash_add(sch, false);
	return sch;

err_destroy:
	// A half-initialised kind cleans up after itself like one whose init succeeded.
	if (ops->destroy)
		ops->destroy(sch);
	// sch->stab is null when the request brought no table, which qdisc_put_stab accepts.
	qdisc_put_stab(sch->stab);
err_free:
	qdisc_free_instance(sch);
err_module:
	module_put(ops->owner);
	*errp = err;
	return nullptr;
}

static int qdisc_change_request(struct Qdisc *sch, struct nlattr **tca, struct netlink_ext_ack *extack)
{
	if (tca[TCA_OPTIONS]) {
		if (!sch->ops->change) {
			nl_set_err_msg(extack, "Change operation not supported by specified qdisc");
			return -EINVAL;
		}
		if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
			nl_set_err_msg(extack, "Change of blocks is not supported");
			return -EOPNOTSUPP;
		}
		int err = sch->ops->change(sch, tca[TCA_OPTIONS], extack);
		if (err)
			return err;
	}
	struct qdisc_size_table *stab = nullptr;
	if (tca[TCA_STAB]) {
		stab = qdisc_size_table_get(tca[TCA_STAB], extack);
		if (IS_ERR(stab))
			return (int)PTR_ERR(stab);
	}
	// No size table in the request removes the one there was.
	struct qdisc_size_table *ostab = sch->stab;
	// The new table is published before the old one is released. If the request repeats the same
	// table, the lookup added a reference and this put takes it away, so the count ends where it
	// began.
	rcu_assign_pointer(sch->stab, stab);
	qdisc_put_stab(ostab);
	if (tca[TCA_RATE] && !(sch->flags & QF_MQ_ROOT))
		gen_replace_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, true, tca[TCA_RATE]);
	return 0;
}

// Handles a request to create, change, replace or move a qdisc. The parent, handle and flags
// decide whether it ends in a change, in a graft of an existing instance, or in a new instance
// that is then grafted.
int tc_qdisc_modify(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX_TYPE + 1];
	int err;

replay:
	// Everything derived from the request is worked out again on a replay, since loading a module
	// released RTNL and the earlier pointers may be stale.
	err = tc_parse_request(n, tca, extack);
	if (err < 0)
		return err;
	struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);
	u32 clid = tcm->tcm_parent;
	u16 flags = n->nlmsg_flags;
	struct Qdisc *q = nullptr, *p = nullptr;
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;

	if (clid) {
		if (clid == TC_H_ROOT) {
			q = dev->qdisc;
		} else if (clid == TC_H_INGRESS) {
			if (ingress_queue_create(dev))
				q = dev->ingress_queue->qdisc_sleeping;
		} else {
			p = qdisc_find(dev, TC_H_MAJ(clid));
			if (!p) {
				nl_set_err_msg(extack, "Failed to find specified qdisc");
				return -ENOENT;
			}
			q = qdisc_class_leaf(p, clid, extack);
			if (IS_ERR(q))
				return (int)PTR_ERR(q);
		}
		// A handle of 0 marks a default instance that nobody configured, so the place counts as
		// free.
		if (q && q->handle == 0)
			q = nullptr;
		if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
			if (tcm->tcm_handle) {
				// Another qdisc already holds this place under a different handle, so taking it
				// over needs an explicit replace.
				if (q && !(flags & NLM_F_REPLACE)) {
					nl_set_err_msg(extack, "NLM_F_REPLACE needed to override");
					return -EEXIST;
				}
				// A qdisc handle has minor 0: 1:0 is accepted, while 1:10 would name a class.
				if (TC_H_MIN(tcm->tcm_handle)) {
					nl_set_err_msg(extack, "Invalid minor handle");
					return -EINVAL;
				}
				// The handle may belong to an instance elsewhere on the device. If it does not
				// exist yet it is created, otherwise the checks below decide whether it may be
				// grafted here.
				q = qdisc_find(dev, tcm->tcm_handle);
				if (!q)
					goto create_n_graft;
				if (q->parent != tcm->tcm_parent) {
					nl_set_err_msg(extack, "Cannot move an existing qdisc to a different parent");
					return -EINVAL;
				}
				if (flags & NLM_F_EXCL) {
					nl_set_err_msg(extack, "Exclusivity flag on, cannot override");
					return -EEXIST;
				}
				if (tc_kind_differs(tca[TCA_KIND], q)) {
					nl_set_err_msg(extack, "Invalid qdisc name");
					return -EINVAL;
				}
				if (q->flags & QF_INGRESS) {
					nl_set_err_msg(extack, "Cannot regraft ingress or clsact Qdiscs");
					return -EINVAL;
				}
				if (q == p || (p && qdisc_check_loop(q, p, 0))) {
					nl_set_err_msg(extack, "Qdisc parent/child loop detected");
					return -ELOOP;
				}
				if (clid == TC_H_INGRESS) {
					nl_set_err_msg(extack, "Ingress cannot graft directly");
					return -EINVAL;
				}
				// The graft uses up one reference, and this instance is already in use elsewhere.
				// If the graft fails the same reference is dropped at the end.
				qdisc_refcount_inc(q);
				goto graft;
			}
			if (!q)
				goto create_n_graft;
			if (tc_kind_differs(tca[TCA_KIND], q)) {
				// The handle fits but the kind does not. Create with replace or exclusive makes a
				// new instance, and so does a request with none of the three flags, which skips
				// the check for NLM_F_CREATE. Other combinations fall through to the change path
				// and fail there on the name.
				u16 how = flags & (NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL);
				if ((how & NLM_F_CREATE) && (how & (NLM_F_REPLACE | NLM_F_EXCL)))
					goto create_n_graft;
				if (!how)
					goto create_n_graft_unchecked;
			}
		}
	} else {
		if (!tcm->tcm_handle) {
			nl_set_err_msg(extack, "Handle cannot be zero");
			return -EINVAL;
		}
		q = qdisc_find(dev, tcm->tcm_handle);
	}

	// Change.
	if (!q) {
		nl_set_err_msg(extack, "Specified qdisc not found");
		return -ENOENT;
	}
	if (flags & NLM_F_EXCL) {
		nl_set_err_msg(extack, "Exclusivity flag on, cannot modify");
		return -EEXIST;
	}
	if (tc_kind_differs(tca[TCA_KIND], q)) {
		nl_set_err_msg(extack, "Invalid qdisc name");
		return -EINVAL;
	}
	err = qdisc_change_request(q, tca, extack);
	if (err == 0)
		tc_qdisc_notify(net, skb, n, clid, nullptr, q, extack);
	return err;

create_n_graft:
	if (!(flags & NLM_F_CREATE)) {
		nl_set_err_msg(extack, "Qdisc not found. To create specify NLM_F_CREATE flag");
		return -ENOENT;
	}
create_n_graft_unchecked:
	if (clid == TC_H_INGRESS) {
		if (!dev->ingress_queue) {
			nl_set_err_msg(extack, "Cannot find ingress queue for specified device");
			return -ENOENT;
		}
		// The ingress id is passed both as parent and as handle, which qdisc_create_request relies
		// on to tell the ingress case apart.
		q = qdisc_create_request(dev, dev->ingress_queue, clid, clid, tca, &err, extack);
	} else {
		struct netdev_queue *dev_queue;
		// A parent such as a multi-queue root can name the transmit queue its class stands for.
		// Other children share their parent's queue, and a root starts on queue 0.
		if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
			dev_queue = p->ops->cl_ops->select_queue(p, tcm);
		else if (p)
			dev_queue = p->dev_queue;
		else
			dev_queue = netdev_get_tx_queue(dev, 0);
		q = qdisc_create_request(dev, dev_queue, tcm->tcm_parent, tcm->tcm_handle, tca, &err, extack);
	}
	if (!q) {
		if (err == -EAGAIN)
			goto replay;
		return err;
	}

graft:
	// With p null the instance goes to the root, where the graft finds the previous one itself.
	err = qdisc_graft_request(dev, p, skb, n, clid, q, nullptr, extack);
	if (err) {
		qdisc_put(q);
		return err;
	}
	return 0;
}

// Serves both reading and deleting; the two differ only after the qdisc has been found and its
// handle and kind have been checked.
int tc_qdisc_get(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX_TYPE + 1];
	struct Qdisc *q = nullptr, *p = nullptr;

	int err = tc_parse_request(n, tca, extack);
	if (err < 0)
		return err;
	struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	u32 clid = tcm->tcm_parent;
	if (clid) {
		if (clid == TC_H_ROOT) {
			q = dev->qdisc;
		} else if (TC_H_MAJ(clid) == TC_H_MAJ(TC_H_INGRESS)) {
			if (dev->ingress_queue)
				q = dev->ingress_queue->qdisc_sleeping;
		} else {
			p = qdisc_find(dev, TC_H_MAJ(clid));
			if (!p) {
				nl_set_err_msg(extack, "Failed to find qdisc with specified classid");
				return -ENOENT;
			}
			q = qdisc_class_leaf(p, clid, extack);
		}
		// Null is tested before IS_ERR because a class without a leaf yields null, which IS_ERR
		// does not catch.
		if (!q) {
			nl_set_err_msg(extack, "Cannot find specified qdisc on specified device");
			return -ENOENT;
		}
		if (IS_ERR(q))
			return (int)PTR_ERR(q);
		if (tcm->tcm_handle && q->handle != tcm->tcm_handle) {
			nl_set_err_msg(extack, "Invalid handle");
			return -EINVAL;
		}
	} else {
		q = qdisc_find(dev, tcm->tcm_handle);
		if (!q) {
			nl_set_err_msg(extack, "Failed to find qdisc with specified handle");
			return -ENOENT;
		}
	}
	if (tc_kind_differs(tca[TCA_KIND], q)) {
		nl_set_err_msg(extack, "Invalid qdisc name");
		return -EINVAL;
	}
	if (n->nlmsg_type == RTM_DELQDISC) {
		if (!clid) {
			nl_set_err_msg(extack, "Classid cannot be zero");
			return -EINVAL;
		}
		// Default instances have handle 0. There is nothing configured to remove, and deleting one
		// would just bring up another default.
		if (q->handle == 0) {
			nl_set_err_msg(extack, "Cannot delete qdisc with handle of zero");
			return -ENOENT;
		}
		// Grafting null in place of q is what removes it; the graft also sends the notification
		// and drops the reference.
		return qdisc_graft_request(dev, p, skb, n, clid, nullptr, q, extack);
	}
	tc_qdisc_notify(net, skb, n, clid, nullptr, q, extack);
	return 0;
}

// One instance at or past the cursor; -1 when the message is full.
static int tc_dump_one_qdisc(struct Qdisc *q, struct sk_buff *skb, struct netlink_callback *cb, int *q_idx, int s_q_idx,
			     bool dump_invisible)
{
	if (*q_idx >= s_q_idx && !tc_qdisc_dump_ignore(q, dump_invisible) &&
	    tc_qdisc_fill(skb, q, q->parent, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, NLM_F_MULTI_MSG,
			  RTM_NEWQDISC, nullptr) <= 0)
		return -1;
	(*q_idx)++;
	return 0;
}

// Dumps the root and, if recur is set, the instances in the device's hash table. The ingress call
// passes false because the call for the transmit root has already covered that table.
static int tc_dump_qdisc_root(struct net_device *dev, struct Qdisc *root, struct sk_buff *skb,
			      struct netlink_callback *cb, int *q_idx, int s_q_idx, bool recur, bool dump_invisible)
{
	if (!root)
		return 0;
	if (tc_dump_one_qdisc(root, skb, cb, q_idx, s_q_idx, dump_invisible) < 0)
		return -1;
	if (!recur)
		return 0;
	for (unsigned int b = 0; b < ARRAY_SIZE(dev->qdisc_table); b++) {
		struct Qdisc *q;
		hlist_for_each_entry(q, &dev->qdisc_table[b], hash)
			if (tc_dump_one_qdisc(q, skb, cb, q_idx, s_q_idx, dump_invisible) < 0)
				return -1;
	}
	return 0;
}

int tc_qdisc_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX_TYPE + 1];
	// The cursor from the previous message: a device index and a qdisc index within that device.
	// If the buffer filled at the fifth qdisc of the third device, it holds 2 and 4, and the dump
	// resumes exactly there.
	long s_idx = cb->words[0];
	int s_q_idx = (int)cb->words[1];
	long idx = 0;
	int q_idx = 0;

	ASSERT_RTNL();
	int err = tc_parse_request(cb->request_hdr, tca, cb->extack);
	if (err < 0)
		return err;
	bool dump_invisible = tca[TCA_DUMP_INVISIBLE] != nullptr;
	struct net_device *dev;
	list_for_each_entry(dev, &net->dev_list, ns_link) {
		if (idx < s_idx) {
			idx++;
			continue;
		}
		// The saved qdisc index applies to the device where the dump stopped; later devices start
		// from their first qdisc.
		if (idx > s_idx)
			s_q_idx = 0;
		q_idx = 0;
		if (tc_dump_qdisc_root(dev, dev->qdisc, skb, cb, &q_idx, s_q_idx, true, dump_invisible) < 0)
			break;
		if (dev->ingress_queue && tc_dump_qdisc_root(dev, dev->ingress_queue->qdisc_sleeping, skb, cb, &q_idx,
							     s_q_idx, false, dump_invisible) < 0)
			break;
		// Reached only when the device is complete. A break leaves idx on the current device, so
		// the next call returns to it.
		idx++;
	}
	cb->words[0] = idx;
	cb->words[1] = q_idx;
	return (int)skb->len;
}

/* Configuration over routing netlink: classes. */

static int tc_class_fill(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags,
			 int event, struct netlink_ext_ack *extack)
{
	const struct Qdisc_class_ops *cl_ops = q->ops->cl_ops;
	unsigned char *b = skb_tail_pointer(skb);
	struct gnet_dump d;

	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		goto out_trim;
	{
		struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
		memset(tcm, 0, sizeof(*tcm));
		tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
		// Defaults that the kind's dump may overwrite through tcm, typically with the class's own
		// id and parent.
		tcm->tcm_parent = q->handle;
		tcm->tcm_handle = q->handle;
		if (nla_put_string(skb, TCA_KIND, q->ops->id))
			goto out_trim;
		if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
			goto out_trim;
	}
	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0)
		goto out_trim;
	if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
		goto out_trim;
	if (gnet_stats_finish_copy(&d) < 0)
		goto out_trim;
	if (extack && extack->_msg && nla_put_string(skb, TCA_EXT_WARN_MSG, extack->_msg))
		goto out_trim;
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
out_trim:
	nlmsg_trim(skb, b);
	return -1;
}

static int tclass_notify(struct net_namespace *net, struct sk_buff *oskb, struct nlmsghdr *n, struct Qdisc *q,
			 unsigned long cl, int event, struct netlink_ext_ack *extack)
{
	u32 portid = tc_request_portid(oskb);

	if (!tc_notify_wanted(net, n))
		return 0;
	struct sk_buff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tc_class_fill(skb, q, cl, portid, n->nlmsg_seq, 0, event, extack) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_WANT_ECHO);
}

static int tclass_del_notify(struct net_namespace *net, const struct Qdisc_class_ops *cops, struct sk_buff *oskb,
			     struct nlmsghdr *n, struct Qdisc *q, unsigned long cl, struct netlink_ext_ack *extack)
{
	u32 portid = tc_request_portid(oskb);

	if (!cops->del)
		return -EOPNOTSUPP;
	// Built before the class goes: afterwards there is nothing to describe.
	struct sk_buff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tc_class_fill(skb, q, cl, portid, n->nlmsg_seq, 0, RTM_DELTCLASS, extack) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	// If the kind refuses, the prepared message is thrown away and nobody hears of a deletion that
	// did not happen.
	int err = cops->del(q, cl, extack);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_WANT_ECHO);
	return 0;
}

struct tc_rebind_arg {
	struct qdisc_walker w;
	u32 classid;
	// The class that the request's parent id names, looked up once and handed on with each
	// binding.
	unsigned long base;
	unsigned long cl;
};

static int tc_rebind_class_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
	struct tc_rebind_arg *a = (struct tc_rebind_arg *)w;
	// Filters may sit on blocks of other classes than the one that changed, so the walk offers
	// each class's block for rebinding.
	struct tcf_block *block = q->ops->cl_ops->tcf_block(q, cl, nullptr);

	if (block)
		tcf_block_bind_class(block, a->classid, a->cl, q, a->base);
	return 0;
}

// Filters that named the class follow it to its new record (or to none).
static void tc_class_rebind(struct Qdisc *q, u32 portid, u32 clid, unsigned long new_cl)
{
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;

	if (!cops->tcf_block)
		return;
	struct tc_rebind_arg arg = {};
	arg.w.fn = tc_rebind_class_fn;
	arg.classid = clid;
	arg.base = cops->find(q, portid);
	arg.cl = new_cl;
	cops->walk(q, &arg.w);
}

// Creates, changes, deletes or reads one class. Most of the work lies in completing the ids, since
// a request may leave out the major part of the parent or of the class.
int tc_class_ctl(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX_TYPE + 1];
	unsigned long cl = 0, new_cl;

	int err = tc_parse_request(n, tca, extack);
	if (err < 0)
		return err;
	struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	u32 portid = tcm->tcm_parent;
	u32 clid = tcm->tcm_handle;
	u32 qid = TC_H_MAJ(clid);

	if (portid != TC_H_ROOT) {
		u32 qid1 = TC_H_MAJ(portid);
		// If both ids carry a major number they must agree, since a class and its parent live in
		// the same qdisc. Otherwise the one given is used, and with neither the device's root.
		// Parent 1:0 with class 0:10 gives qdisc 1:0 and class 1:10.
		if (qid && qid1) {
			if (qid != qid1)
				return -EINVAL;
		} else if (qid1) {
			qid = qid1;
		} else if (qid == 0) {
			qid = dev->qdisc->handle;
		}
		// A parent of 0 is left as it is, so the kind can tell that none was named.
		if (portid)
			portid = TC_H_MAKE(qid, portid);
	} else if (qid == 0) {
		qid = dev->qdisc->handle;
	}
	struct Qdisc *q = qdisc_find(dev, qid);
	if (!q)
		return -ENOENT;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;
	// Without a class id and with the root as parent, the qdisc's own handle is used. With any
	// other parent the id stays 0, no class is looked up, and the kind's change callback receives
	// 0.
	if (clid == 0) {
		if (portid == TC_H_ROOT)
			clid = qid;
	} else {
		clid = TC_H_MAKE(qid, clid);
	}
	if (clid)
		cl = cops->find(q, clid);

	// A class that does not exist is acceptable just for a create request; reading or deleting it
	// fails.
	if (cl == 0) {
		if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTCLASS:
			if (n->nlmsg_flags & NLM_F_EXCL)
				return -EEXIST;
			break;
		case RTM_DELTCLASS:
			err = tclass_del_notify(net, cops, skb, n, q, cl, extack);
			if (err == 0)
				tc_class_rebind(q, portid, clid, 0);
			return err;
		case RTM_GETTCLASS:
			tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS, extack);
			return 0;
		default:
			return -EINVAL;
		}
	}
	if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
		nl_set_err_msg(extack, "Shared blocks are not supported for classes");
		return -EOPNOTSUPP;
	}
	if (clid == TC_H_ROOT) {
		nl_set_err_msg(extack, "Cannot create traffic class with classid TC_H_ROOT");
		return -EINVAL;
	}
	// Starts out as the existing class, so a kind that edits in place can leave it alone. A
	// different value afterwards means a new record, to which the filters are then rebound.
	new_cl = cl;
	err = -EOPNOTSUPP;
	if (cops->change)
		err = cops->change(q, clid, portid, tca, &new_cl, extack);
	if (err == 0) {
		tclass_notify(net, skb, n, q, new_cl, RTM_NEWTCLASS, extack);
		if (cl != new_cl)
			tc_class_rebind(q, portid, clid, new_cl);
	}
	return err;
}

struct tc_class_dump_arg {
	struct qdisc_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

static int tc_class_dump_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
	struct tc_class_dump_arg *a = (struct tc_class_dump_arg *)w;

	// The result is the buffer length on success, so a kind's walk must take a negative value, and
	// not any non-zero one, as the signal to stop.
	return tc_class_fill(a->skb, q, cl, NL_CB(a->cb->request).portid, a->cb->request_hdr->nlmsg_seq,
			     NLM_F_MULTI_MSG, RTM_NEWTCLASS, nullptr);
}

static int tc_class_dump_qdisc(struct Qdisc *q, struct sk_buff *skb, const struct tcmsg *tcm,
			       struct netlink_callback *cb, int *t_p, int s_t)
{
	// Skipped qdiscs still advance the position, so the numbering is the same in each call of the
	// dump and the cursor keeps its meaning.
	if (tc_qdisc_dump_ignore(q, false) || *t_p < s_t || !q->ops->cl_ops ||
	    (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
		(*t_p)++;
		return 0;
	}
	// A new qdisc starts its class walk from the beginning.
	if (*t_p > s_t)
		memset(&cb->words[1], 0, sizeof(cb->words) - sizeof(cb->words[0]));
	struct tc_class_dump_arg arg = {};
	arg.w.fn = tc_class_dump_fn;
	arg.skb = skb;
	arg.cb = cb;
	// Classes sent in an earlier message are passed over by count; the new count is saved after
	// the walk as the place to continue from.
	arg.w.skip = (int)cb->words[1];
	q->ops->cl_ops->walk(q, &arg.w);
	cb->words[1] = arg.w.count;
	// The message is full. The position stays on this qdisc so that the next call finishes its
	// classes first.
	if (arg.w.stop)
		return -1;
	(*t_p)++;
	return 0;
}

static int tc_class_dump_root(struct net_device *dev, struct Qdisc *root, struct sk_buff *skb,
			      const struct tcmsg *tcm, struct netlink_callback *cb, int *t_p, int s_t, bool recur)
{
	if (!root)
		return 0;
	if (tc_class_dump_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
		return -1;
	if (!recur)
		return 0;
	// A request for one parent needs no walk over the table. The root was handled above, so it is
	// left out here to avoid listing its classes twice.
	if (tcm->tcm_parent) {
		struct Qdisc *q = qdisc_match_tree(dev, root, TC_H_MAJ(tcm->tcm_parent));
		if (q && q != root && tc_class_dump_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
			return -1;
		return 0;
	}
	for (unsigned int b = 0; b < ARRAY_SIZE(dev->qdisc_table); b++) {
		struct Qdisc *q;
		hlist_for_each_entry(q, &dev->qdisc_table[b], hash)
			if (tc_class_dump_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
				return -1;
	}
	return 0;
}

int tc_class_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(cb->request_hdr);
	struct net_namespace *net = sock_net(skb->sk);

	// A request too short to name a device ends as an empty dump and not as an error.
	if (nlmsg_len(cb->request_hdr) < (int)sizeof(*tcm))
		return 0;
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return 0;
	netdev_ref_hold(dev);
	int s_t = (int)cb->words[0];
	int t = 0;
	// The ingress side is visited if the transmit side was completed; after a full buffer it would
	// move the position past what is still owed.
	if (tc_class_dump_root(dev, dev->qdisc, skb, tcm, cb, &t, s_t, true) == 0 && dev->ingress_queue)
		tc_class_dump_root(dev, dev->ingress_queue->qdisc_sleeping, skb, tcm, cb, &t, s_t, false);
	cb->words[0] = t;
	netdev_ref_put(dev);
	return (int)skb->len;
}

/* The per-namespace "psched" file and start-up. */

static int psched_show(struct seq_file *seq, void *v)
{
	(void)v;
	// The values are printed in hexadecimal. The last is the number of timer ticks in a second: a
	// resolution of 1 ns gives 3b9aca00.
	seq_printf(seq, "%08x %08x %08x %08x\n", 1000U, 64U, 1000000U, (u32)(1000000000U / hrtimer_resolution));
	return 0;
}

static int psched_net_init(struct net_namespace *net)
{
	if (!proc_create_net_single("psched", 0, net->proc_dir, psched_show, nullptr))
		return -ENOMEM;
	return 0;
}

static void psched_net_exit(struct net_namespace *net)
{
	remove_proc_entry("psched", net->proc_dir);
}

static struct pernet_operations psched_net_ops = {
	.init = psched_net_init,
	.exit = psched_net_exit,
};

int pktsched_init(void)
{
	// Done first, so that a failure leaves nothing behind to undo: no kinds and no request
	// handlers have been registered yet.
	int err = register_pernet_subsys(&psched_net_ops);
	if (err) {
		pr_err("pktsched_init: cannot initialize per netns operations\n");
		return err;
	}
	register_qdisc(&pfifo_fast_ops);
	register_qdisc(&pfifo_qdisc_ops);
	register_qdisc(&bfifo_qdisc_ops);
	register_qdisc(&pfifo_head_drop_qdisc_ops);
	register_qdisc(&mq_qdisc_ops);
	register_qdisc(&noqueue_qdisc_ops);

	// The handlers come after the built-in kinds, so the first request that arrives can already
	// find them.
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWQDISC, tc_qdisc_modify, nullptr, 0);
	// Delete and get share one handler, which tells them apart by the message type. Only the get
	// registrations carry a dump function.
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELQDISC, tc_qdisc_get, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETQDISC, tc_qdisc_get, tc_qdisc_dump, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWTCLASS, tc_class_ctl, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELTCLASS, tc_class_ctl, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETTCLASS, tc_class_ctl, tc_class_dump, 0);
	return 0;
}
subsys_initcall(pktsched_init);
